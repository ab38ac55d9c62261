#pragma once
// Logging facade for non-fatal diagnostics. The default sink drops every message;
// a sink can be installed (tests, embedding applications).

#include <functional>
#include <string_view>

namespace kr::platform::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4 };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the process-wide sink; an empty sink restores the default (drop all).
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }

}  // namespace kr::platform::log
