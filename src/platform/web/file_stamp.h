#pragma once
// What a stat says about a file, enough to tell that it changed: replaced (inode), rewritten
// (size, modification and change times to the nanosecond) or gone.

#include <sys/types.h>

#include <ctime>
#include <string>

namespace marlquist::platform::web {

struct FileStamp {
  int error = 0;  // errno of a failed stat; the other fields are then zero
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& o) const;
};

// Follows symbolic links, so a link switched to another file counts as a change.
FileStamp StampOf(const std::string& path);

}  // namespace marlquist::platform::web
