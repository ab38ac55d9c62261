/*
 * Turns a RenderError into readable text: its kind picks a fixed prefix and the payload follows
 * unchanged.
 */
#include "viz_render/error.hpp"

namespace kr::viz_render {

std::string RenderError::display() const {
  std::string_view prefix;
  // Kind Font with payload "InvalidFont" gives "font error: InvalidFont".
  switch (kind) {
    case RenderErrorKind::UnknownKind: prefix = "unknown artifact kind: "; break;
    case RenderErrorKind::Deserialization: prefix = "deserialization error: "; break;
    case RenderErrorKind::Config: prefix = "config error: "; break;
    case RenderErrorKind::Font: prefix = "font error: "; break;
    case RenderErrorKind::Layout: prefix = "layout error: "; break;
    case RenderErrorKind::Io: prefix = "io error: "; break;
    case RenderErrorKind::Png: prefix = "PNG encoding error: "; break;
    case RenderErrorKind::Pdf: prefix = "PDF conversion error: "; break;
    // No colon or space ends this prefix, so an empty payload reads as plain "cancelled".
    case RenderErrorKind::Cancelled: prefix = "cancelled"; break;
  }
  return std::string(prefix) + payload;
}

}  // namespace kr::viz_render
