#pragma once
// Compiles the records of an unbinned specification into an UnbinnedModel: loads each
// channel's events (ROOT tree or Parquet), builds one shared density per process, resolves
// shape, yield and modifier parameters by name, and stops at the first fault, reported as
// a message over its cause.

#include <expected>
#include <filesystem>

#include "unbinned/model/unbinned_model.hpp"
#include "unbinned/spec/chained_error.hpp"
#include "unbinned/spec/records.hpp"

namespace kr::unbinned::model {

// `spec_path` locates relative data files (joined to its parent directory).
std::expected<UnbinnedModel, spec::ChainedError> compile_unbinned_model(const spec::UnbinnedSpecV0& spec,
                                                                        const std::filesystem::path& spec_path);

}  // namespace kr::unbinned::model
