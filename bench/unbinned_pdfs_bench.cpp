// Driver of bench/unbinned_pdfs.py: times log_prob_grad_batch (and log_prob_batch) of one
// pdf over the events of a float64 file, single thread, best of `repeats`, and writes
// ln p and the gradient for the script's agreement check.
//
// usage: unbinned_pdfs_bench KIND X.bin LOW HIGH REPEATS OUT.bin [P0 P1 ...]
// prints: "<logp ms> <logp+grad ms>"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "unbinned/pdf/argus.hpp"
#include "unbinned/pdf/chebyshev.hpp"
#include "unbinned/pdf/crystal_ball.hpp"
#include "unbinned/pdf/exponential.hpp"
#include "unbinned/pdf/gaussian.hpp"
#include "unbinned/pdf/histogram.hpp"
#include "unbinned/pdf/kde.hpp"
#include "unbinned/pdf/spline.hpp"
#include "unbinned/pdf/voigtian.hpp"

using namespace kr::unbinned;

// Exits with 2 when an argument is missing and with 1 when the store or a batch call fails.
// OUT.bin is opened only after both timings, so a failed run leaves an earlier output file as it
// was.
int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const std::string kind = argv[1];
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  // Opening with `ate` puts the read position at the end, so tellg gives the size; the seek back
  // to 0 must come before the read.
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<double> x(bytes / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(bytes));
  const double low = std::strtod(argv[3], nullptr);
  const double high = std::strtod(argv[4], nullptr);
  const int repeats = std::atoi(argv[5]);
  std::vector<double> params;
  // Parameters follow OUT.bin, which is argument 6. With argc == 7 the vector stays empty, as for
  // the shapes built from the bounds.
  for (int i = 7; i < argc; ++i) params.push_back(std::strtod(argv[i], nullptr));

  std::unique_ptr<pdf::UnbinnedPdf> p;
  if (kind == "gaussian") p = std::make_unique<pdf::GaussianPdf>("x");
  else if (kind == "exponential") p = std::make_unique<pdf::ExponentialPdf>("x");
  else if (kind == "crystal_ball") p = std::make_unique<pdf::CrystalBallPdf>("x");
  // The parameter-free shapes are made here from the bounds, as the script makes them:
  // 50 bins with contents 1 + k mod 7, 20 knots with y = 1.5 + sin(i), 1000 kernel
  // centres spread evenly with bandwidth (high - low) / 200.
  else if (kind == "histogram" || kind == "spline" || kind == "kde") {
    const int m = kind == "histogram" ? 50 : kind == "spline" ? 20 : 1000;
    // A histogram needs one edge more than it has bins, so 50 bins take 51 edges; knots and
    // centres are one per grid point.
    std::vector<double> grid(m + (kind == "histogram" ? 1 : 0)), y;
    // Dividing by size - 1 puts the last point on `high`: bounds 0 and 100 give histogram edges 0,
    // 2, ..., 100.
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = low + (high - low) * static_cast<double>(i) / (grid.size() - 1);
    if (kind == "histogram") {
      // Contents cycle through 1 to 7; the last bin, k = 49, is back at 1.
      for (int k = 0; k < m; ++k) y.push_back(1.0 + k % 7);
      p = std::make_unique<pdf::HistogramPdf>(pdf::HistogramPdf::from_edges_and_contents("x", grid, y, 0.0).value());
    } else if (kind == "spline") {
      for (int i = 0; i < m; ++i) y.push_back(1.5 + std::sin(static_cast<double>(i)));
      p = std::make_unique<pdf::SplinePdf>(pdf::SplinePdf::from_knots("x", grid, y).value());
    } else {
      // With bounds 0 and 100 the bandwidth is 0.5 and the centres lie about 0.1 apart, so
      // neighbouring kernels overlap heavily.
      p = std::make_unique<pdf::KdePdf>(pdf::KdePdf::from_samples("x", grid, std::nullopt, low, high, (high - low) / 200).value());
    }
  }
  else if (kind == "voigtian") p = std::make_unique<pdf::VoigtianPdf>("x");
  else if (kind == "argus") p = std::make_unique<pdf::ArgusPdf>("x");
  else if (kind == "chebyshev") p = std::make_unique<pdf::ChebyshevPdf>(pdf::ChebyshevPdf::create("x", params.size()).value());
  else p = std::make_unique<pdf::DoubleCrystalBallPdf>("x");

  std::vector<ObservableSpec> obs{ObservableSpec::branch("x", low, high)};
  std::vector<EventStore::Column> cols;
  // `x` is moved from here on, so the event count below is taken from the store.
  cols.emplace_back("x", std::move(x));
  auto store = EventStore::from_columns(std::move(obs), std::move(cols), std::nullopt);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().display().c_str());
    return 1;
  }
  const std::size_t n = store->n_events();
  const std::size_t k = p->n_params();
  std::vector<double> lp(n), g(n * k);
  using clock = std::chrono::steady_clock;
  // Keeps the smallest time in milliseconds. The success test sits inside the timed span, and a
  // failed pass ends the process before any output is written.
  const auto best_of = [&](auto&& run) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = clock::now();
      if (!run()) std::exit(1);
      best = std::min(best, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    return best;
  };
  const double t_lp = best_of([&] { return bool(p->log_prob_batch(*store, params, lp)); });
  // Fills `lp` again, so the ln p values written below come from this call and not from the
  // log_prob_batch passes.
  const double t_grad = best_of([&] { return bool(p->log_prob_grad_batch(*store, params, lp, g)); });
  std::ofstream out(argv[6], std::ios::binary);
  // Raw doubles without a header: n values of ln p, then n * k of the gradient. For n = 1000 and k
  // = 2 that is 8000 bytes followed by 16000; with k = 0 the second part is empty.
  out.write(reinterpret_cast<const char*>(lp.data()), static_cast<std::streamsize>(n * sizeof(double)));
  out.write(reinterpret_cast<const char*>(g.data()), static_cast<std::streamsize>(n * k * sizeof(double)));
  std::printf("%.4f %.4f\n", t_lp, t_grad);
  return 0;
}
