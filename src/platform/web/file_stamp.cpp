/*
 * Takes a FileStamp from a single stat call and compares two stamps field by field, with both
 * timestamps compared to the nanosecond.
 */
#include "platform/web/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>

namespace marlquist::platform::web {

namespace {

bool Same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& o) const {
  return error == o.error && dev == o.dev && ino == o.ino && size == o.size &&
         Same(mtime, o.mtime) && Same(ctime, o.ctime);
}

FileStamp StampOf(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // On failure only error is set, so two stamps of a file that stays missing with the same errno
    // compare equal.
    s.error = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

}  // namespace marlquist::platform::web
