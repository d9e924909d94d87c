#include "platform/web/read_web_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/sys_error.h"

namespace marlquist::platform::web {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> ReadWebFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return base::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxWebConfigFileBytes) {
    return base::Error(path + " is larger than 1 MiB");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  // The file may grow while it is read: the bound holds on what is read, not on the stat.
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxWebConfigFileBytes) {
      return base::Error(path + " is larger than 1 MiB");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace marlquist::platform::web
