#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kr::platform {
namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::expected<int, std::string> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL byte"));
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? os_text(EISDIR) : std::string("not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, std::string> read_regular_file(const std::string& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(*fd);
      return std::unexpected(os_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

}  // namespace kr::platform
