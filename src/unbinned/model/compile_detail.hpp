#pragma once
// Pieces shared by the compile step of unbinned model documents and its densities trained
// on tree events: the name indices, the process's context, and the built density record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "unbinned/event_store.hpp"
#include "unbinned/model/yield_expr.hpp"
#include "unbinned/pdf/unbinned_pdf.hpp"
#include "unbinned/spec/chained_error.hpp"
#include "unbinned/spec/records.hpp"

namespace kr::unbinned::model::detail {

template <class T>
using Compiled = std::expected<T, spec::ChainedError>;
using NameIndex = std::unordered_map<std::string, std::uint64_t>;
// A channel's observables by name (a later observable of the same name wins).
using ObservableIndex = std::unordered_map<std::string, ObservableSpec>;

inline std::unexpected<spec::ChainedError> refuse(std::string message) {
  return std::unexpected(spec::ChainedError{std::move(message)});
}
inline std::unexpected<spec::ChainedError> refuse(std::string message, spec::ChainedError cause) {
  return std::unexpected(spec::ChainedError::wrap(std::move(message), std::move(cause)));
}
// A density constructor's refusal, passed on with its own message.
inline std::unexpected<spec::ChainedError> refuse(const Error& error) { return refuse(error.message()); }

// A leading "/" keeps the text; anything else is joined to the document's directory.
std::string resolve_path(const std::string& file, const std::filesystem::path& spec_path);

struct ProcessContext {
  const spec::ProcessSpec& process;
  const spec::ChannelSpec& channel;
  const ObservableIndex& observables;
  const NameIndex& params;
  const std::filesystem::path& spec_path;
};

// A process's density with the names of its shape parameters (density order), the
// observable it is checked against, and rate modifiers it derives for the yield.
struct BuiltPdf {
  std::shared_ptr<const pdf::UnbinnedPdf> pdf;
  std::string observable;
  std::vector<std::string> params;
  std::vector<RateModifier> extra_modifiers;
};

Compiled<BuiltPdf> build_histogram_from_tree(const spec::HistogramFromTreePdfSpec& rec, const ProcessContext& ctx);
Compiled<BuiltPdf> build_kde_from_tree(const spec::KdeFromTreePdfSpec& rec, const ProcessContext& ctx);

}  // namespace kr::unbinned::model::detail
