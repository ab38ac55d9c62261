#include "platform/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace kr::platform::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
// Lets the default (no sink) path skip the lock.
std::atomic<bool> g_has_sink{false};
}  // namespace

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::shared_ptr<const Sink> previous;  // destroyed after the lock is released
  std::lock_guard lock(g_mutex);
  previous = std::exchange(g_sink, std::move(next));
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!g_has_sink.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace kr::platform::log
