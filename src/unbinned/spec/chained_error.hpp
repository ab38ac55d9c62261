#pragma once
// The failure of reading and compiling an unbinned specification: a message and, where
// there is one, the error that caused it. Each step wraps the error it met in a message
// of its own; `message` is the outermost text alone, `chain()` the whole story.

#include <cstdint>
#include <memory>
#include <string>

namespace kr::unbinned::spec {

struct ChainedError {
  std::string message;
  std::shared_ptr<const ChainedError> cause = nullptr;
  // For a cause that is a document reader's error: where reading stopped (0: unknown).
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  static ChainedError wrap(std::string message, ChainedError cause) {
    return ChainedError{std::move(message), std::make_shared<const ChainedError>(std::move(cause))};
  }
  // The same with the cause's text after `message` ("message: cause"), for a message that
  // names only the step that failed: the text says why, and the cause stays the cause.
  static ChainedError explain(std::string message, ChainedError cause) {
    message += ": " + cause.message;
    return wrap(std::move(message), std::move(cause));
  }
  // "message: cause: cause of the cause ..."
  std::string chain() const {
    std::string out = message;
    for (const ChainedError* c = cause.get(); c != nullptr; c = c->cause.get()) out += ": " + c->message;
    return out;
  }
};

}  // namespace kr::unbinned::spec
