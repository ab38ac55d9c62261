#pragma once
// Logging facade for non-fatal diagnostics, with levels and a target per module
// (for example "kr_inference::mle"). The library installs no sink: by default every
// message is dropped. An embedding application or a test may install a sink.

#include <functional>
#include <string_view>

namespace kr::platform::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4 };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the process-wide sink; an empty sink restores the default (drop all).
// Safe to call from any thread, also from inside a sink.
void set_sink(Sink sink);

// Hands the message to the sink, if one is installed. Safe from any thread; the
// sink is called on the calling thread, without any lock of the facade held.
void write(Level level, std::string_view target, std::string_view message);

inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

}  // namespace kr::platform::log
