#include "root/objects/th1.hpp"
#include "root/try.hpp"

#include <algorithm>
#include <utility>

namespace kr::root {

Histogram HistogramWithFlows::without_flows() && {
  Histogram h;
  h.name = std::move(name);
  h.title = std::move(title);
  h.bin_edges = std::move(bin_edges);
  h.bin_content = std::move(bin_content);
  h.sumw2 = std::move(sumw2);
  h.n_bins = n_bins;
  h.x_min = x_min;
  h.x_max = x_max;
  h.integral = integral;
  return h;
}

namespace objects {

namespace {

struct VersionHeader {
  std::uint16_t version = 0;
  std::optional<std::uint64_t> end;  // record end when a byte count was given
};

// Reads a version header: a byte count (bit 0x40000000 of the first word) then a version,
// or a bare version.
RootResult<VersionHeader> read_version_header(RBuffer& r) {
  KR_TRY(r.need(4));
  const std::uint64_t start = r.pos();
  const std::uint32_t word = load_be32(r.data().data() + start);
  VersionHeader h;
  if (word & 0x40000000u) {
    r.set_pos(start + 4);
    KR_TRY_ASSIGN(v, r.read_u16());
    h.version = v;
    h.end = std::min<std::uint64_t>(start + 4 + (word & ~0x40000000u), r.len());
  } else {
    KR_TRY_ASSIGN(v, r.read_u16());
    h.version = v;
  }
  return h;
}

// Moves forward to a record's end when the reader is still before it.
void finish_record(RBuffer& r, const VersionHeader& h) {
  if (h.end && r.pos() < *h.end) r.set_pos(*h.end);
}

struct Axis {
  std::int32_t n_bins = 0;
  double x_min = 0.0;
  double x_max = 0.0;
  std::vector<double> edges;
};

RootResult<Axis> read_taxis(RBuffer& r) {
  KR_TRY_ASSIGN(h, read_version_header(r));
  KR_TRY(r.read_tnamed());
  KR_TRY(skip_versioned_object(r));  // TAttAxis
  Axis a;
  KR_TRY_ASSIGN(nb, r.read_i32());
  KR_TRY_ASSIGN(xmin, r.read_f64());
  KR_TRY_ASSIGN(xmax, r.read_f64());
  KR_TRY_ASSIGN(k, r.read_u32());
  KR_TRY_ASSIGN(edges, r.read_array_f64(k));
  a.n_bins = nb;
  a.x_min = xmin;
  a.x_max = xmax;
  a.edges = std::move(edges);
  finish_record(r, h);
  return a;
}

struct Th1Base {
  std::string name;
  std::string title;
  std::int32_t n_cells = 0;
  Axis x;
  std::vector<double> sumw2;
};

RootResult<Th1Base> read_th1_base(RBuffer& r) {
  KR_TRY_ASSIGN(h, read_version_header(r));
  const std::uint16_t v = h.version;
  Th1Base b;
  KR_TRY_ASSIGN(named, r.read_tnamed());
  b.name = std::move(named.first);
  b.title = std::move(named.second);
  for (int i = 0; i < 3; ++i) KR_TRY(skip_versioned_object(r));  // TAttLine, TAttFill, TAttMarker
  KR_TRY_ASSIGN(ncells, r.read_i32());
  b.n_cells = ncells;
  KR_TRY_ASSIGN(x, read_taxis(r));
  b.x = std::move(x);
  KR_TRY(skip_versioned_object(r));  // fYaxis
  KR_TRY(skip_versioned_object(r));  // fZaxis
  KR_TRY(r.read_u16());  // fBarOffset
  KR_TRY(r.read_u16());  // fBarWidth
  for (int i = 0; i < 5; ++i) KR_TRY(r.read_f64());  // fEntries, fTsumw, fTsumw2, fTsumwx, fTsumwx2
  if (v >= 2) {
    KR_TRY(r.read_f64());  // fMaximum
    KR_TRY(r.read_f64());  // fMinimum
  }
  if (v >= 3) KR_TRY(r.read_f64());  // fNormFactor
  KR_TRY_ASSIGN(ncontour, r.read_u32());
  if (ncontour > 0) {
    const std::uint64_t bytes = 8ull * ncontour;
    if (bytes > r.remaining()) return root_fail(RootError::buffer_underflow(r.pos(), bytes, r.remaining()));
    r.set_pos(r.pos() + bytes);
  }
  KR_TRY_ASSIGN(nsumw2, r.read_u32());
  KR_TRY_ASSIGN(sumw2, r.read_array_f64(nsumw2));
  b.sumw2 = std::move(sumw2);
  KR_TRY(r.read_string());            // fOption
  KR_TRY(skip_versioned_object(r));   // fFunctions
  if (v >= 4) {
    KR_TRY_ASSIGN(buffer_size, r.read_i32());
    if (buffer_size > 0) {
      const std::uint64_t bytes = 8ull * static_cast<std::uint64_t>(buffer_size);
      if (bytes > r.remaining()) return root_fail(RootError::buffer_underflow(r.pos(), bytes, r.remaining()));
      r.set_pos(r.pos() + bytes);
    }
  }
  if (v >= 7) KR_TRY(r.read_u32());  // fBinStatErrOpt
  if (v >= 8) KR_TRY(r.read_u32());  // fStatOverflows
  finish_record(r, h);
  return b;
}

RootResult<HistogramWithFlows> build_histogram_with_flows(Th1Base base, std::vector<double> cells) {
  const std::int64_t n_cells = base.n_cells;
  const std::int64_t n = base.x.n_bins;
  if (n_cells != n + 2) {
    return root_fail(RootError::deserialization("unexpected fNcells for TH1: n_cells=" + std::to_string(n_cells) +
                                                " n_bins=" + std::to_string(n) + " (expected n_bins+2)"));
  }
  if (n < 0) {
    return root_fail(RootError::deserialization("negative fNbins for TH1: n_bins=" + std::to_string(n)));
  }
  const auto N = static_cast<std::uint64_t>(n);
  HistogramWithFlows h;
  h.name = std::move(base.name);
  h.title = std::move(base.title);
  h.bin_content.assign(cells.begin() + 1, cells.begin() + 1 + static_cast<std::ptrdiff_t>(N));
  h.underflow = cells[0];
  h.overflow = cells[N + 1];
  if (!base.sumw2.empty()) {
    if (base.sumw2.size() == cells.size()) {
      h.sumw2 = std::vector<double>(base.sumw2.begin() + 1, base.sumw2.begin() + 1 + static_cast<std::ptrdiff_t>(N));
      h.underflow_sumw2 = base.sumw2[0];
      h.overflow_sumw2 = base.sumw2[N + 1];
    } else {
      h.sumw2 = std::move(base.sumw2);
    }
  }
  double integral = -0.0;
  for (double c : h.bin_content) integral += c;
  h.integral = integral;
  h.n_bins = N;
  h.x_min = base.x.x_min;
  h.x_max = base.x.x_max;
  if (!base.x.edges.empty()) {
    h.bin_edges = std::move(base.x.edges);
  } else {
    const double w = (h.x_max - h.x_min) / static_cast<double>(N);
    h.bin_edges.resize(N + 1);
    for (std::uint64_t i = 0; i <= N; ++i) {
      const double step = static_cast<double>(i) * w;
      h.bin_edges[i] = h.x_min + step;
    }
  }
  return h;
}

RootResult<HistogramWithFlows> read_th1_with_flows(std::span<const std::uint8_t> payload, bool is_double) {
  RBuffer r(payload);
  const char* cls = is_double ? "TH1D" : "TH1F";
  KR_TRY_ASSIGN(h, read_version_header(r));
  if (h.version == 0) {
    return root_fail(RootError::deserialization(std::string("unsupported ") + cls + " version: 0"));
  }
  KR_TRY_ASSIGN(base, read_th1_base(r));
  KR_TRY_ASSIGN(fn, r.read_u32());
  if (static_cast<std::int64_t>(fn) != static_cast<std::int64_t>(base.n_cells)) {
    return root_fail(RootError::deserialization(std::string(cls) + " array size " + std::to_string(fn) +
                                                " != fNcells " + std::to_string(base.n_cells)));
  }
  std::vector<double> cells;
  if (is_double) {
    KR_TRY_ASSIGN(v, r.read_array_f64(fn));
    cells = std::move(v);
  } else {
    KR_TRY_ASSIGN(v, r.read_array_f32(fn));
    cells.assign(v.begin(), v.end());
  }
  return build_histogram_with_flows(std::move(base), std::move(cells));
}

}  // namespace

RootResult<void> skip_versioned_object(RBuffer& r) {
  KR_TRY(r.need(4));
  const std::uint64_t p = r.pos();
  const std::uint32_t word = load_be32(r.data().data() + p);
  if (!(word & 0x40000000u)) {
    r.set_pos(p + 2);
    return {};
  }
  if (r.len() - p < 6) return root_fail(RootError::buffer_underflow(p + 4, 2, r.len() - p - 4));
  const std::uint64_t end = p + 4 + (word & ~0x40000000u);
  r.set_pos(std::min<std::uint64_t>(end, r.len()));
  return {};
}

RootResult<HistogramWithFlows> read_histogram_with_flows(std::span<const std::uint8_t> payload,
                                                         std::string_view class_name) {
  if (class_name == "TH1D") return read_th1_with_flows(payload, true);
  if (class_name == "TH1F") return read_th1_with_flows(payload, false);
  return root_fail(RootError::unsupported_class(std::string(class_name)));
}

RootResult<Histogram> read_histogram(std::span<const std::uint8_t> payload, std::string_view class_name) {
  auto h = read_histogram_with_flows(payload, class_name);
  KR_TRY(h);
  return std::move(*h).without_flows();
}

}  // namespace objects
}  // namespace kr::root
