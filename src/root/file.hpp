#pragma once
// An open ROOT file: one immutable image (memory map or bytes), its header fields, the
// top directory's key list position, the basket cache and the key lists read so far. Any
// number of threads may read one RootFile at once; only the caches change, each under its
// own lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "root/branch_reader.hpp"
#include "root/cache.hpp"
#include "root/datasource.hpp"
#include "root/error.hpp"
#include "root/key.hpp"
#include "root/objects/th1.hpp"
#include "root/tree.hpp"

namespace kr::root {

class RootFile {
 public:
  static RootResult<RootFile> open(const std::string& path);
  static RootResult<RootFile> from_datasource(DataSource data_source, std::string path);

  RootFile(RootFile&&) noexcept = default;
  RootFile& operator=(RootFile&&) noexcept = default;

  const std::string& path() const noexcept { return path_; }
  std::span<const std::uint8_t> image() const noexcept { return data_source_.bytes(); }
  std::uint64_t begin() const noexcept { return begin_; }
  std::uint64_t seek_keys() const noexcept { return seek_keys_; }
  std::uint32_t nbytes_name() const noexcept { return nbytes_name_; }
  std::uint32_t nbytes_keys() const noexcept { return nbytes_keys_; }
  bool is_large() const noexcept { return is_large_; }
  BasketCache& cache() const noexcept { return *cache_; }

  // The histogram at a slash-separated path of key names.
  RootResult<Histogram> get_histogram(std::string_view path_in_file) const;
  RootResult<HistogramWithFlows> get_histogram_with_flows(std::string_view path_in_file) const;

  // The tree called `name` in the top directory.
  RootResult<Tree> get_tree(std::string_view name) const;
  // Every value of a branch (or, for "name[k]", element k of every entry).
  RootResult<std::vector<double>> branch_data(const Tree& tree, std::string_view name) const;
  RootResult<JaggedCol> branch_data_jagged(const Tree& tree, std::string_view name) const;
  // branch_data of each name, in order; the plain columns among them are read together
  // (read_plain_columns), so that the pool works on the baskets of all of them at once.
  std::vector<RootResult<std::vector<double>>> branch_data_many(const Tree& tree,
                                                                std::span<const std::string> names) const;

  // The top directory's key list.
  RootResult<std::vector<Key>> top_keys() const;
  // A key's payload, copied when stored plainly, else decompressed.
  static RootResult<std::vector<std::uint8_t>> read_key_payload(std::span<const std::uint8_t> image, const Key& key);
  // The key list of the subdirectory that `key` stores.
  RootResult<std::vector<Key>> read_subdirectory(const Key& key) const;
  // fSeekKeys and fNbytesKeys of the top directory.
  static RootResult<std::pair<std::uint64_t, std::uint32_t>> parse_top_directory(std::span<const std::uint8_t> image,
                                                                                 std::uint64_t begin,
                                                                                 std::uint32_t nbytes_name);
  RootResult<Histogram> read_histogram_from_dir(const std::vector<Key>& keys, std::string_view name) const;
  RootResult<HistogramWithFlows> read_histogram_from_dir_with_flows(const std::vector<Key>& keys,
                                                                    std::string_view name) const;

 private:
  RootFile(DataSource ds, std::string path) : path_(std::move(path)), data_source_(std::move(ds)) {}
  // A directory's keys with the key each name resolves to (resolve_key), so that a lookup
  // does not scan the list.
  struct Listing {
    std::vector<Key> keys;
    std::unordered_map<std::string_view, const Key*> by_name;  // views of the names in `keys`
    explicit Listing(std::vector<Key> list);
    Listing(const Listing&) = delete;  // by_name points into this object's keys
    Listing& operator=(const Listing&) = delete;
    const Key* find(std::string_view name) const;
  };
  using KeyList = std::shared_ptr<const Listing>;
  // Walks the directories of `path_in_file`; gives the key list holding the last segment
  // and that segment.
  RootResult<std::pair<KeyList, std::string>> walk_to_last(std::string_view path_in_file) const;
  // The key list of the top directory (dir null) or of the subdirectory that `dir`
  // stores, read once and then kept.
  RootResult<KeyList> key_list(const Key* dir) const;
  RootResult<HistogramWithFlows> read_histogram_of_key(const Key& key) const;

  // Key lists already read, by their directory's position: a file that many histograms
  // are looked up in has each list parsed once, not once per histogram.
  struct KeyLists {
    std::mutex mutex;
    KeyList top;
    std::unordered_map<std::uint64_t, KeyList> subdirectories;  // by the position of their key
  };

  std::string path_;
  DataSource data_source_;
  std::uint64_t begin_ = 0;
  std::uint64_t seek_keys_ = 0;
  std::uint32_t nbytes_name_ = 0;
  std::uint32_t nbytes_keys_ = 0;
  bool is_large_ = false;
  std::unique_ptr<BasketCache> cache_ = std::make_unique<BasketCache>();
  std::unique_ptr<KeyLists> key_lists_ = std::make_unique<KeyLists>();
};

}  // namespace kr::root
