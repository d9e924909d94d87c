#pragma once
// FileRotator: the log file of the file configuration. Before each line it checks whether the
// current file has grown past maxSize bytes or outlived maxAge (both strictly), and if so moves
// it to "<base>.1", shifting ".1" to ".3" up by one and deleting ".4"; ".5" and above are never
// touched. The file is opened lazily by the first line, and an existing file is taken over
// with its size and last-modification time. Each line is one write call, unbuffered.
//
// Before each line the base path is looked up again: when the open file is no longer there (the
// file or its directory was removed, or something else took its place) the descriptor is
// dropped and the path opened afresh, so logging resumes by itself instead of going into an
// unlinked file. A write that fails part-way is cut back, so the file never holds half a line.
//
// No lock of its own: the logger calls Write under its mutex, one line at a time. Not safe
// for concurrent use on its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logger/output.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"

namespace marlquist::logger {

class FileRotator : public Output {
 public:
  // Creates the log directory (with parents, mode 0755) when it does not exist; a failure to
  // do so shows later, at the first line. Opens no file.
  FileRotator(std::string basePath, int64_t maxSize, platform::base::Duration maxAge);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes one line, rotating first when due. Errors name the operation, the path and the
  // system's reason ("open /x/y.log: not a directory").
  platform::base::Result<size_t> Write(std::string_view line) override;

  // Closes the current file, if any. Nothing in the program calls it.
  platform::base::Status Close();

  // "<base>.<i>".
  std::string LogPath(int i) const;

 private:
  platform::base::Status SetupCurrent();
  bool ShouldRotate() const;
  platform::base::Status Rotate();
  platform::base::Status CreateBase();
  // Marks the current file as started now.
  void StartNow();
  // Whether the open file is still the one at basePath_.
  bool StillAtBase() const;
  // Remembers which file the descriptor refers to.
  void NoteIdentity();

  std::string basePath_;
  int64_t maxSize_;
  platform::base::Duration maxAge_;
  int fd_ = -1;    // -1: no file open
  dev_t dev_ = 0;  // identity of the open file
  ino_t ino_ = 0;
  int64_t size_ = 0;
  // Start of the current file's age: its last write when taken over, else its creation. A
  // file created by this process also measures its age on the steady clock, so wall-clock
  // steps do not rotate it early or late.
  std::chrono::system_clock::time_point startTime_;
  std::optional<std::chrono::steady_clock::time_point> startSteady_;
  const int keepFiles_;
};

// The number of files kept: the current one plus at most four numbered ones.
inline constexpr int kKeepLogFiles = 5;

std::shared_ptr<FileRotator> NewFileRotator(std::string basePath, int64_t maxSize,
                                            platform::base::Duration maxAge);

}  // namespace marlquist::logger
