#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>

#include "platform/cancel.hpp"
#include "platform/memory.hpp"

namespace kr::platform {
namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr std::size_t kReadSlice = std::size_t{32} << 20;

// A large buffer about to be filled is backed by huge pages where the system offers them on
// request: one fault per 2 MiB instead of one per page. Only a hint; a refusal changes
// nothing.
void ask_for_huge_pages(char* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::size_t kFrom = std::size_t{8} << 20;
  if (size < kFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

namespace {

std::string refusal(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? os_text(EISDIR) : std::string("not a regular file");
}

// The descriptor `fd` (opened non-blocking) when it is a regular file, made blocking; else it
// is closed and the reason given. `prepare`, when given, runs on it first (false: its errno).
// The system's error number of a refusal goes to `os_error` when given.
template <class Prepare>
std::expected<int, std::string> keep_if_regular(int fd, Prepare&& prepare, int* os_error) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && !prepare(fd))) {
    const int err = errno;
    ::close(fd);
    if (os_error != nullptr) *os_error = err;
    return std::unexpected(os_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (os_error != nullptr && S_ISDIR(st.st_mode)) *os_error = EISDIR;
    return std::unexpected(refusal(st));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<int, std::string> open_regular(const std::string& path, int* os_error) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL byte"));
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (os_error != nullptr) *os_error = err;
    return std::unexpected(os_text(err));
  }
  return keep_if_regular(fd, [](int) { return true; }, os_error);
}

}  // namespace

std::expected<int, std::string> open_regular_file(const std::string& path, int* os_error) {
  return open_regular(path, os_error);
}

std::expected<int, std::string> create_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL byte"));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected(refusal(st));
  // Non-blocking, so that a FIFO put in its place meanwhile fails at once (no reader) or is
  // refused; emptied only once it is known to be a regular file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::unexpected(errno == ENXIO ? std::string("not a regular file") : os_text(errno));
  return keep_if_regular(fd, [](int f) { return ::ftruncate(f, 0) == 0; }, nullptr);
}

std::expected<std::string, std::string> read_regular_file(const std::string& path, std::size_t bytes_held_per_byte,
                                                          int* os_error) {
  auto fd = open_regular(path, os_error);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } const closing{*fd};
  // Read straight into the string, sized once from the file's length (one byte more, so
  // that the end shows without growing); a file that grows meanwhile doubles the room. A
  // length that memory cannot hold is refused before anything is read.
  struct stat st{};
  const std::size_t expected = ::fstat(*fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  const std::uint64_t available = available_memory_bytes();
  const std::uint64_t per_byte = std::max<std::size_t>(bytes_held_per_byte, 1);
  auto too_large = [&](std::size_t bytes) {
    const std::string tail = " bytes, more than the " + std::to_string(available) + " bytes of memory available";
    if (per_byte == 1) return std::unexpected("the file holds " + std::to_string(bytes) + tail);
    const std::uint64_t need = bytes > UINT64_MAX / per_byte ? UINT64_MAX : bytes * per_byte;
    return std::unexpected("the file holds " + std::to_string(bytes) + " bytes, and reading it needs about " +
                           std::to_string(need) + tail);
  };
  const auto fits = [&](std::size_t bytes) { return bytes < available / per_byte; };
  if (!fits(expected)) return too_large(expected);
  std::string out;
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      const std::size_t room = len == 0 ? std::max<std::size_t>(expected + 1, std::size_t{1} << 16) : 2 * len;
      if (len != 0 && !fits(room)) return too_large(len);
      try {
        // The new bytes are written by read() before anything reads them.
        out.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
      } catch (const std::bad_alloc&) {
        return std::unexpected("out of memory for the " + std::to_string(room) + " bytes of the file");
      }
      ask_for_huge_pages(out.data(), out.size());
    }
    // In slices, looking for a cancel between them: a file of gigabytes on a slow disk
    // reads for many seconds.
    if (cancel::cancelled()) return std::unexpected(cancel::cancelled_error().display());
    const ssize_t n = ::read(*fd, out.data() + len, std::min(out.size() - len, kReadSlice));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (os_error != nullptr) *os_error = err;
      return std::unexpected(os_text(err));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return out;
}

}  // namespace kr::platform
