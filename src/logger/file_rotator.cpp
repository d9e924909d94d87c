#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/sys_error.h"

namespace marlquist::logger {

namespace {

using platform::base::Error;
using platform::base::LinkError;
using platform::base::PathError;
using platform::base::Status;

// The directory part of a path: everything before the last '/', "/" for a file at the root
// and "." when there is no '/'.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents with mode 0755 (before the umask).
bool MakeDirs(const std::string& dir) {
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

// Removes a file or an empty directory.
Status RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  const int rmdirErr = errno;
  return PathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

// Removes the first `done` bytes of a line that could not be written whole (a full disk), so
// that the next line does not run on from half of this one. A file the rotator created is not
// in append mode, so its offset is moved back too.
void CutPartialLine(int fd, size_t done) {
  struct stat st;
  if (done == 0 || ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(done)) return;
  const off_t whole = st.st_size - static_cast<off_t>(done);
  if (::ftruncate(fd, whole) == 0) ::lseek(fd, whole, SEEK_SET);
}

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  const auto ns =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

}  // namespace

FileRotator::FileRotator(std::string basePath, int64_t maxSize, platform::base::Duration maxAge)
    : basePath_(std::move(basePath)),
      maxSize_(maxSize),
      maxAge_(maxAge),
      keepFiles_(kKeepLogFiles) {
  const std::string dir = DirOf(basePath_);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirs(dir);
}

FileRotator::~FileRotator() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileRotator::LogPath(int i) const {
  return fmt::format("{}.{}", basePath_, i);
}

platform::base::Result<size_t> FileRotator::Write(std::string_view line) {
  if (fd_ >= 0 && !StillAtBase()) ::close(std::exchange(fd_, -1));
  if (auto s = SetupCurrent(); !s) return s.error();
  if (ShouldRotate()) {
    if (auto s = Rotate(); !s) return s.error();
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CutPartialLine(fd_, done);
      return PathError("write", basePath_, err);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

Status FileRotator::Close() {
  if (fd_ < 0) return {};
  // Dropped even when close fails: the descriptor is gone either way, and the next line
  // opens the file again.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
    return PathError("close", basePath_, errno);
  return {};
}

Status FileRotator::SetupCurrent() {
  if (fd_ >= 0) return {};
  struct stat st;
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", basePath_, errno);
    return CreateBase();
  }
  fd_ = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return PathError("open", basePath_, errno);
  NoteIdentity();
  size_ = static_cast<int64_t>(st.st_size);
  startTime_ = ModTime(st);
  startSteady_.reset();
  return {};
}

bool FileRotator::ShouldRotate() const {
  if (size_ > maxSize_) return true;
  const platform::base::Duration elapsed =
      startSteady_ ? std::chrono::steady_clock::now() - *startSteady_
                   : std::chrono::duration_cast<platform::base::Duration>(
                         std::chrono::system_clock::now() - startTime_);
  return elapsed > maxAge_;
}

Status FileRotator::Rotate() {
  // Whatever happens below, the old descriptor is never used again: dropping it lets the next
  // line open the base path afresh, so logging resumes by itself once the cause is gone.
  const int old = std::exchange(fd_, -1);
  if (old >= 0 && ::close(old) != 0 && errno != EINTR) return PathError("close", basePath_, errno);

  for (int i = keepFiles_ - 1; i >= 1; --i) {
    const std::string path = LogPath(i);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    if (i == keepFiles_ - 1) {
      if (auto s = RemovePath(path); !s) return s;
      continue;
    }
    const std::string next = LogPath(i + 1);
    if (::rename(path.c_str(), next.c_str()) != 0) return LinkError("rename", path, next, errno);
  }
  const std::string first = LogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    return LinkError("rename", basePath_, first, errno);
  }
  return CreateBase();
}

Status FileRotator::CreateBase() {
  constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  fd_ = ::open(basePath_.c_str(), kFlags, 0666);
  int err = errno;
  // A log directory removed while running is made again rather than silencing the log.
  if (fd_ < 0 && err == ENOENT && MakeDirs(DirOf(basePath_))) {
    fd_ = ::open(basePath_.c_str(), kFlags, 0666);
    err = errno;
  }
  if (fd_ < 0) return PathError("open", basePath_, err);
  NoteIdentity();
  StartNow();
  return {};
}

bool FileRotator::StillAtBase() const {
  struct stat st;
  return ::stat(basePath_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void FileRotator::NoteIdentity() {
  struct stat st;
  if (::fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

void FileRotator::StartNow() {
  size_ = 0;
  startTime_ = std::chrono::system_clock::now();
  startSteady_ = std::chrono::steady_clock::now();
}

std::shared_ptr<FileRotator> NewFileRotator(std::string basePath, int64_t maxSize,
                                            platform::base::Duration maxAge) {
  return std::make_shared<FileRotator>(std::move(basePath), maxSize, maxAge);
}

}  // namespace marlquist::logger
