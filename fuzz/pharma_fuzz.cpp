// libFuzzer harnesses for the pharmacometric data files. Built twice by fuzz/pharma_fuzz.sh:
// with KR_FUZZ_XPT the input is a transport file, which must read or fail with a message,
// and whatever reads must write and read back to the same rows; otherwise the input is
// NONMEM CSV text, which must read or fail, and a dataset read must give observations
// indexed within its subjects.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pharma/nonmem/nonmem.hpp"
#include "pharma/xpt/xpt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef KR_FUZZ_XPT
  using namespace kr::pharma::xpt;
  auto read = read_xpt_bytes(std::span<const std::uint8_t>(data, size));
  if (!read) return 0;
  auto written = write_xpt_bytes(*read);
  if (!written) return 0;  // e.g. a text that holds "HEADER RECORD" is refused
  auto again = read_xpt_bytes(*written);
  if (!again || again->size() != read->size()) std::abort();
#else
  using kr::pharma::nonmem::NonmemDataset;
  auto ds = NonmemDataset::from_csv(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ds) return 0;
  const auto obs = ds->observation_data();
  for (auto i : obs.subject_idx)
    if (i >= ds->subject_ids.size()) std::abort();
#endif
  return 0;
}
