#pragma once
// A temporary file created exclusively (O_EXCL, mode 0600) under a random
// name in the system's temporary directory, open for reading and writing,
// and removed when its owner drops it. Callers read it back through the
// descriptor that created it rather than reopening the name, which someone
// else could have replaced meanwhile.

#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal {

class TempFile {
 public:
  // "{temp dir}/{prefix}XXXXXX{suffix}" with six random characters from
  // A-Z, a-z and 0-9. The temporary directory is TMPDIR when set and not
  // empty, else /tmp.
  static Result<TempFile, IoError> create(std::string_view prefix, std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }

 private:
  TempFile(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
  void reset() noexcept;

  int fd_ = -1;
  std::string path_;
};

std::string temp_directory();

}  // namespace corvinthal
