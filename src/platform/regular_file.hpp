#pragma once
// Files named by users are opened only when they are regular files: a directory fails
// at once instead of on the first read, and a FIFO or device never blocks the caller.

#include <cstddef>
#include <expected>
#include <string>

namespace kr::platform {

// A read-only descriptor (close-on-exec, blocking) of the regular file at `path`, or the
// reason it cannot be one: the system's text for the failed open, "Is a directory", or
// "not a regular file" for a FIFO, socket or device.
// Where the system refused (the open, or a directory), its error number goes to `os_error`
// when given.
std::expected<int, std::string> open_regular_file(const std::string& path, int* os_error = nullptr);

// A write-only descriptor (close-on-exec, blocking) of the regular file at `path`, created
// (mode 0666 before the umask) when absent and emptied when present, or the reason it cannot
// be one, as open_regular_file gives it: a directory, FIFO, socket or device is refused
// without being opened for writing or changed (a FIFO would block until a reader came).
std::expected<int, std::string> create_regular_file(const std::string& path);

// The whole content of the regular file at `path`, or the reason as above (a read
// error gives the system's text). The file is read in slices that look for a cancel
// between them. A length that memory cannot hold is refused by name before anything is
// read: the reader's need is `bytes_held_per_byte` times the length (the text and what the
// caller makes of it while the text is held, a parsed tree or a copy). Where the system
// refused (an open, a read, a directory), its error number goes to `os_error` when given.
std::expected<std::string, std::string> read_regular_file(const std::string& path,
                                                          std::size_t bytes_held_per_byte = 1,
                                                          int* os_error = nullptr);

}  // namespace kr::platform
