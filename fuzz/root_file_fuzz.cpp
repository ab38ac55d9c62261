// Fuzz target over the ROOT reader: opening a file image, walking its keys and reading
// every histogram and tree column it names, plus the histogram and tree record readers
// and the block decoder fed directly. Any input must give a value or a RootError: never a crash,
// an exception or an endless loop.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "root/decompress.hpp"
#include "root/file.hpp"
#include "root/objects/th1.hpp"
#include "root/objects/ttree.hpp"

namespace {

void read_tree_columns(const kr::root::RootFile& file, const std::string& name, int& budget) {
  auto tree = file.get_tree(name);
  if (!tree) return;
  for (const auto& b : tree->branches) {
    if (--budget < 0) return;
    (void)file.branch_data(*tree, b.name);
    (void)file.branch_data_jagged(*tree, b.name);
    (void)file.branch_data(*tree, b.name + "[1]");
  }
}

void walk_file(std::span<const std::uint8_t> data) {
  auto file = kr::root::RootFile::from_datasource(
      kr::root::DataSource::from_bytes(std::vector<std::uint8_t>(data.begin(), data.end())), "fuzz.root");
  if (!file) return;
  auto keys = file->top_keys();
  if (!keys) return;
  int budget = 64;  // bound the work per input
  for (const auto& key : *keys) {
    if (--budget < 0) break;
    if (key.class_name == "TDirectory" || key.class_name == "TDirectoryFile") {
      auto sub = file->read_subdirectory(key);
      if (!sub) continue;
      for (const auto& inner : *sub) {
        if (--budget < 0) break;
        (void)file->get_histogram_with_flows(key.name + "/" + inner.name);
      }
      continue;
    }
    if (key.class_name == "TTree") {
      read_tree_columns(*file, key.name, budget);
      continue;
    }
    (void)file->get_histogram_with_flows(key.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      walk_file(rest);
      break;
    case 1:
      (void)kr::root::objects::read_histogram_with_flows(rest, (data[0] & 4) ? "TH1F" : "TH1D");
      break;
    case 2: {
      // Expected length from the next two bytes, blocks after them.
      if (rest.size() < 2) break;
      const std::uint64_t expected = (std::uint64_t{rest[0]} << 8 | rest[1]) * 16;
      (void)kr::root::decompress(rest.subspan(2), expected);
      break;
    }
    case 3:
      (void)kr::root::objects::read_tree(rest, (data[0] & 8) ? std::optional<std::uint64_t>(60) : std::nullopt);
      break;
    default:
      walk_file(std::span<const std::uint8_t>(data, size));
      break;
  }
  return 0;
}
