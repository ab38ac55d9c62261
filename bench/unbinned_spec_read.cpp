// Reading time of ~10 MB unbinned specifications: one kde whose centres are a long flow
// list of numbers (the most nodes per byte), and many block-style parameters and
// processes. Writes the documents for the Python peers; run through
// bench/unbinned_spec_read.sh.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "unbinned/spec/spec.hpp"

namespace {
// Adds centres until the text reaches `bytes`, then closes the list, so the result runs over by at
// most one entry and the closing brackets.
std::string centres_document(std::size_t bytes) {
  std::string s =
      "schema_version: korvalis_unbinned_spec_v0\nmodel: {parameters: [{name: n, init: 1, bounds: [0, 10]}]}\n"
      "channels:\n  - name: c\n    data: {file: d.root, tree: t}\n    observables: [{name: x, bounds: [0, 100]}]\n"
      "    processes:\n      - name: p\n        yield: {type: parameter, name: n}\n"
      "        pdf: {type: kde, observable: x, bandwidth: 0.5, centers: [";
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    if (i) s += ", ";
    // to_string prints six decimals and the cut to 7 characters keeps at least four: i = 12345
    // gives "12.3450". The modulus holds values at or below 99.999, inside the observable's bounds
    // of 0 to 100.
    s += std::to_string(static_cast<double>(i % 100000) / 1000.0).substr(0, 7);
  }
  return s + "]}\n";
}

// Parameters fill the text up to half of `bytes` and processes the rest. Size is tested only
// between records, so no record is cut short.
std::string records_document(std::size_t bytes) {
  std::string s = "schema_version: korvalis_unbinned_spec_v0\nmodel:\n  poi: mu\n  parameters:\n";
  std::size_t i = 0;
  for (; s.size() < bytes / 2; ++i)
    s += "    - name: p" + std::to_string(i) + "\n      init: 0.5\n      bounds: [-5, 5]\n"
         "      constraint: {type: gaussian, mean: 0, sigma: 1}\n";
  s += "channels:\n  - name: sr\n    data: {file: sr.root, tree: events}\n    observables:\n"
       "      - {name: mass, bounds: [100, 150]}\n    processes:\n";
  // The index restarts, so process names count from proc0 whatever the number of parameters.
  for (i = 0; s.size() < bytes; ++i)
    s += "      - name: proc" + std::to_string(i) +
         "\n        pdf: {type: gaussian, observable: mass, params: [m, s]}\n        yield:\n"
         "          type: scaled\n          base_yield: 120\n          scale: mu\n          modifiers:\n"
         "            - {type: normsys, param: lumi, lo: 0.98, hi: 1.02}\n";
  return s;
}

// Returns the fastest of `repeats` reads, in seconds; a failed read ends the program.
double seconds_to_read(const std::string& text, int repeats) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // `spec` lives until the end of the iteration, past t1, so freeing the parsed result is not
    // timed.
    auto spec = kr::unbinned::spec::read_unbinned_spec_text(text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!spec) {
      std::fprintf(stderr, "read failed: %s\n", spec.error().display().c_str());
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  const std::size_t bytes = 10u << 20;
  // Both texts are built before the first read is timed.
  const std::pair<const char*, std::string> docs[] = {{"centres", centres_document(bytes)},
                                                      {"records", records_document(bytes)}};
  for (const auto& [name, text] : docs) {
    // The temporary stream closes at the end of this statement, so writing is finished before
    // timing starts; the timed read parses the string in memory, not the file.
    std::ofstream(dir + "/unbinned_" + name + ".yaml") << text;
    std::printf("korvalis %-8s %5.1f MB  %.3f s\n", name, text.size() / 1048576.0, seconds_to_read(text, 3));
  }
}
