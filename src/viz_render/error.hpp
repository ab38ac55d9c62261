#pragma once
// The renderer's one error type: a kind and its payload text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kr::viz_render {

enum class RenderErrorKind : std::uint8_t {
  UnknownKind,
  Deserialization,
  Config,
  Font,
  Layout,
  Io,
  Png,
  Pdf,
  Cancelled,
};

struct RenderError {
  RenderErrorKind kind;
  std::string payload;

  // "unknown artifact kind: {}", "config error: {}", ... with the payload in place.
  std::string display() const;
};

template <class T>
using RenderResult = std::expected<T, RenderError>;

inline std::unexpected<RenderError> render_error(RenderErrorKind kind, std::string payload) {
  return std::unexpected(RenderError{kind, std::move(payload)});
}

}  // namespace kr::viz_render
