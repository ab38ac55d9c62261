#include "root/file.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "root/decompress.hpp"
#include "root/objects/ttree.hpp"
#include "root/rbuffer.hpp"
#include "root/try.hpp"

namespace kr::root {

RootResult<RootFile> RootFile::open(const std::string& path) {
  auto ds = DataSource::map_file(path);
  KR_TRY(ds);
  return from_datasource(std::move(*ds), path);
}

RootResult<RootFile> RootFile::from_datasource(DataSource data_source, std::string path) {
  const auto img = data_source.bytes();
  if (img.size() < 64 || !std::equal(img.begin(), img.begin() + 4, "root")) {
    return root_fail(RootError::bad_magic());
  }
  // The version is compared as ROOT stores it, a signed number: some ROOT releases write
  // a negative fVersion (for example -937600) into files of the small layout.
  const auto version = static_cast<std::int32_t>(load_be32(img.data() + 4));
  const bool large = version >= 1000000;
  const std::uint32_t begin = load_be32(img.data() + 8);
  const std::uint32_t nbytes_name = load_be32(img.data() + (large ? 36 : 28));
  // fSeekInfo and fNbytesInfo lie inside the first 64 bytes; they are not needed.
  auto top = parse_top_directory(img, begin, nbytes_name);
  KR_TRY(top);
  RootFile f(std::move(data_source), std::move(path));
  f.begin_ = begin;
  f.nbytes_name_ = nbytes_name;
  f.is_large_ = large;
  f.seek_keys_ = top->first;
  f.nbytes_keys_ = top->second;
  return f;
}

RootResult<std::pair<std::uint64_t, std::uint32_t>> RootFile::parse_top_directory(
    std::span<const std::uint8_t> image, std::uint64_t begin, std::uint32_t nbytes_name) {
  const std::uint64_t a = begin + nbytes_name;
  if (a >= image.size()) return root_fail(RootError::deserialization("TDirectory offset past end of file"));
  RBuffer r(image, a);
  auto version = r.read_u16();
  KR_TRY(version);
  KR_TRY(r.read_u32());  // fDatimeC
  KR_TRY(r.read_u32());  // fDatimeM
  auto nbytes_keys = r.read_u32();
  KR_TRY(nbytes_keys);
  KR_TRY(r.read_u32());  // fNbytesName
  std::uint64_t seek_keys;
  if (*version > 1000) {
    for (int i = 0; i < 2; ++i) {
      KR_TRY(r.read_u64());
    }
    auto sk = r.read_u64();
    KR_TRY(sk);
    seek_keys = *sk;
  } else {
    for (int i = 0; i < 2; ++i) {
      KR_TRY(r.read_u32());
    }
    auto sk = r.read_u32();
    KR_TRY(sk);
    seek_keys = *sk;
  }
  return std::pair{seek_keys, *nbytes_keys};
}

RootResult<std::vector<Key>> RootFile::top_keys() const {
  return Directory::read_key_list(image(), seek_keys_);
}

RootResult<std::vector<std::uint8_t>> RootFile::read_key_payload(std::span<const std::uint8_t> image,
                                                                 const Key& key) {
  const std::uint64_t L = image.size();
  const std::uint64_t start = key.seek_key;
  if (start > L || key.nbytes > L - start) {
    return root_fail(RootError::buffer_underflow(start, key.nbytes, start <= L ? L - start : 0));
  }
  if (key.nbytes < key.key_len) {
    return root_fail(RootError::deserialization("key '" + key.name + "' has fNbytes " + std::to_string(key.nbytes) +
                                                " smaller than its header length " + std::to_string(key.key_len)));
  }
  const auto stored = image.subspan(start + key.key_len, key.nbytes - key.key_len);
  if (stored.size() == key.obj_len) return std::vector<std::uint8_t>(stored.begin(), stored.end());
  return decompress(stored, key.obj_len);
}

RootResult<std::vector<Key>> RootFile::read_subdirectory(const Key& key) const {
  auto payload = read_key_payload(image(), key);
  KR_TRY(payload);
  return Directory::read_from_payload(*payload, image());
}

RootFile::Listing::Listing(std::vector<Key> list) : keys(std::move(list)) {
  by_name.reserve(keys.size());
  for (const Key& k : keys) {
    auto [it, added] = by_name.try_emplace(k.name, &k);
    if (!added && k.cycle >= it->second->cycle) it->second = &k;
  }
}

const Key* RootFile::Listing::find(std::string_view name) const {
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

RootResult<RootFile::KeyList> RootFile::key_list(const Key* dir) const {
  KeyLists& lists = *key_lists_;
  {
    std::lock_guard lock(lists.mutex);
    if (dir == nullptr && lists.top) return lists.top;
    if (dir != nullptr) {
      if (auto it = lists.subdirectories.find(dir->seek_key); it != lists.subdirectories.end()) return it->second;
    }
  }
  // Read outside the lock; a list read twice at once is kept once.
  auto keys = dir == nullptr ? top_keys() : read_subdirectory(*dir);
  KR_TRY(keys);
  auto list = std::make_shared<const Listing>(std::move(*keys));
  std::lock_guard lock(lists.mutex);
  if (dir == nullptr) {
    if (!lists.top) lists.top = std::move(list);
    return lists.top;
  }
  return lists.subdirectories.try_emplace(dir->seek_key, std::move(list)).first->second;
}

RootResult<std::pair<RootFile::KeyList, std::string>> RootFile::walk_to_last(std::string_view path_in_file) const {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path_in_file.size()) {
    const std::size_t j = std::min(path_in_file.find('/', i), path_in_file.size());
    if (j > i) segments.push_back(path_in_file.substr(i, j - i));
    i = j + 1;
  }
  if (segments.empty()) return root_fail(RootError::key_not_found(std::string(path_in_file)));
  KR_TRY_ASSIGN(current, key_list(nullptr));
  for (std::size_t s = 0; s + 1 < segments.size(); ++s) {
    const Key* k = current->find(segments[s]);
    if (k == nullptr) {
      return root_fail(RootError::key_not_found(std::string(segments[s]) + " (in path " + std::string(path_in_file) +
                                                ")"));
    }
    if (k->class_name != "TDirectory" && k->class_name != "TDirectoryFile") {
      return root_fail(RootError::deserialization("'" + std::string(segments[s]) + "' is not a directory (class: " +
                                                  k->class_name + ")"));
    }
    KR_TRY_ASSIGN(sub, key_list(k));
    current = std::move(sub);
  }
  return std::pair{std::move(current), std::string(segments.back())};
}

RootResult<HistogramWithFlows> RootFile::read_histogram_from_dir_with_flows(const std::vector<Key>& keys,
                                                                            std::string_view name) const {
  const Key* k = resolve_key(keys, name);
  if (k == nullptr) return root_fail(RootError::key_not_found(std::string(name)));
  return read_histogram_of_key(*k);
}

RootResult<HistogramWithFlows> RootFile::read_histogram_of_key(const Key& key) const {
  auto payload = read_key_payload(image(), key);
  KR_TRY(payload);
  return objects::read_histogram_with_flows(*payload, key.class_name);
}

RootResult<Histogram> RootFile::read_histogram_from_dir(const std::vector<Key>& keys, std::string_view name) const {
  auto h = read_histogram_from_dir_with_flows(keys, name);
  KR_TRY(h);
  return std::move(*h).without_flows();
}

RootResult<HistogramWithFlows> RootFile::get_histogram_with_flows(std::string_view path_in_file) const {
  auto walk = walk_to_last(path_in_file);
  KR_TRY(walk);
  const Key* k = walk->first->find(walk->second);
  if (k == nullptr) return root_fail(RootError::key_not_found(walk->second));
  return read_histogram_of_key(*k);
}

RootResult<Histogram> RootFile::get_histogram(std::string_view path_in_file) const {
  auto h = get_histogram_with_flows(path_in_file);
  KR_TRY(h);
  return std::move(*h).without_flows();
}

RootResult<Tree> RootFile::get_tree(std::string_view name) const {
  KR_TRY_ASSIGN(keys, key_list(nullptr));
  const Key* k = keys->find(name);
  if (k == nullptr) return root_fail(RootError::tree_not_found(std::string(name)));
  if (k->class_name != "TTree") {
    return root_fail(RootError::tree_not_found("'" + std::string(name) + "' is " + k->class_name + " not TTree"));
  }
  auto payload = read_key_payload(image(), *k);
  KR_TRY(payload);
  return objects::read_tree(*payload, k->key_len);
}

namespace {
// "base[k]": the base and k when the index is an unsigned decimal (one leading "+" allowed).
std::optional<std::pair<std::string_view, std::uint64_t>> parse_indexed(std::string_view name) {
  if (!name.ends_with(']')) return std::nullopt;
  const std::string_view body = name.substr(0, name.size() - 1);
  const auto open = body.rfind('[');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  std::string_view digits = body.substr(open + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t k = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (k > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    k = k * 10 + d;
  }
  return std::pair{body.substr(0, open), k};
}
}  // namespace

RootResult<std::vector<double>> RootFile::branch_data(const Tree& tree, std::string_view name) const {
  if (const BranchInfo* b = tree.find_branch(name)) {
    BranchReader reader(image(), *b, cache_.get());
    return reader.as_f64();
  }
  if (auto indexed = parse_indexed(name)) {
    const BranchInfo* b = tree.find_branch(indexed->first);
    if (b == nullptr) return root_fail(RootError::branch_not_found(std::string(indexed->first)));
    BranchReader reader(image(), *b, cache_.get());
    return reader.as_f64_indexed(indexed->second, 0.0);
  }
  return root_fail(RootError::branch_not_found(std::string(name)));
}

std::vector<RootResult<std::vector<double>>> RootFile::branch_data_many(const Tree& tree,
                                                                        std::span<const std::string> names) const {
  std::vector<const BranchInfo*> plain;
  for (const std::string& name : names) {
    if (const BranchInfo* b = tree.find_branch(name)) plain.push_back(b);
  }
  auto read = read_plain_columns(image(), plain, cache_.get());
  std::vector<RootResult<std::vector<double>>> out;
  out.reserve(names.size());
  std::size_t next = 0;
  for (const std::string& name : names) {
    if (tree.find_branch(name) != nullptr) {
      out.push_back(std::move(read[next++]));
    } else {
      out.push_back(branch_data(tree, name));
    }
  }
  return out;
}

RootResult<JaggedCol> RootFile::branch_data_jagged(const Tree& tree, std::string_view name) const {
  const BranchInfo* b = tree.find_branch(name);
  if (b == nullptr) return root_fail(RootError::branch_not_found(std::string(name)));
  BranchReader reader(image(), *b, cache_.get());
  return reader.as_jagged_f64();
}

}  // namespace kr::root
