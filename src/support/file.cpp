/*
 * Reads a whole file into a string through raw descriptor calls, closing the descriptor on every
 * return after a successful open.
 */
#include "support/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvane::support {

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(concat("open ", path, ": ", std::strerror(errno)));
  std::string contents;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      contents.append(buf, static_cast<std::size_t>(n));
      // Checked after each chunk, so reading stops within one buffer past the limit; exactly
      // maxBytes still passes.
      if (maxBytes != 0 && contents.size() > maxBytes) {
        ::close(fd);
        return fail(concat("read ", path, ": longer than ", std::to_string(maxBytes), " bytes"));
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close() may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return fail(concat("read ", path, ": ", std::strerror(err)));
    }
  }
  ::close(fd);
  return contents;
}

}  // namespace morvane::support
