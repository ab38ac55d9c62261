#pragma once
// Programming errors of a caller (a broken precondition that no user input can
// reach) stop the operation with an InternalFault. It is not an Error: core code
// reports every input problem through Result; an InternalFault is the safety net
// that the binding layer turns into its panic exception instead of crashing the
// interpreter.

#include <stdexcept>
#include <string>

namespace kr::core {

class InternalFault : public std::logic_error {
 public:
  InternalFault(const std::string& where, const std::string& what)
      : std::logic_error(where + ": " + what), where_(where) {}
  const std::string& where() const noexcept { return where_; }

 private:
  std::string where_;
};

[[noreturn]] inline void internal_fault(const char* where, const std::string& what) {
  throw InternalFault(where, what);
}

}  // namespace kr::core

// Checks a caller's precondition; `where` names the module, `what` the broken rule.
#define KR_ASSERT(cond, where, what)                                  \
  do {                                                                \
    if (!(cond)) [[unlikely]] ::kr::core::internal_fault(where, what); \
  } while (false)
