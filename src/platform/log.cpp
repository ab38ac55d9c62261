#include "platform/log.hpp"

#include <memory>
#include <mutex>

namespace kr::platform::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace kr::platform::log
