// The two rules of a data source: its tree name and its effective format.
#include <string_view>

#include "unbinned/spec/records.hpp"

namespace kr::unbinned::spec {

std::expected<std::string_view, ChainedError> DataSpec::tree_name() const {
  if (tree) return std::string_view(*tree);
  return std::unexpected(ChainedError{"data.tree is required for ROOT files (file: " + file + ")", nullptr});
}

DataFormat DataSpec::effective_format() const {
  if (format) return *format;
  // Extension of the final component: the text after its last '.', unless that '.' is
  // the name's first character; "." and ".." and a trailing '/' have none.
  std::string_view f = file;
  for (;;) {  // trailing separators and "." components do not make a component
    if (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
    else if (f.size() > 2 && f.ends_with("/.")) f.remove_suffix(2);
    else break;
  }
  const std::size_t slash = f.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? f : f.substr(slash + 1);
  if (name == "." || name == "..") return DataFormat::Root;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return DataFormat::Root;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "parquet" || ext == "pq" ? DataFormat::Parquet : DataFormat::Root;
}

}  // namespace kr::unbinned::spec
