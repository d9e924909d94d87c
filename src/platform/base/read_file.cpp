/*
 * Reads a file whole into a string through a 16 KiB stack buffer, retrying any read that a signal
 * interrupted.
 */
#include "platform/base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/sys_error.h"

namespace marlquist::platform::base {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    // A read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace marlquist::platform::base
