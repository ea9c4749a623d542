/*
 * Creates a uniquely named temporary file with mkostemps and ties the file's lifetime to a
 * TempFile. The descriptor and path move together between owners. reset unlinks the name, then
 * closes the descriptor, so a moved-from or reset object owns nothing.
 */
#include "sdk/core/fs/temp_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace corvinthal {

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<TempFile, IoError> TempFile::create(std::string_view prefix, std::string_view suffix) {
  std::string name = temp_directory();
  // temp_directory never returns an empty string, so back() is defined. A TMPDIR already ending in
  // "/" gets no second slash; "/tmp" becomes "/tmp/".
  if (name.back() != '/') name += '/';
  name.append(prefix);
  name += "XXXXXX";
  name.append(suffix);
  // mkostemps opens with O_RDWR | O_CREAT | O_EXCL and mode 0600.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno, "cannot create a temporary file in " + temp_directory()));
  return TempFile(fd, std::move(name));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { reset(); }

void TempFile::reset() noexcept {
  // A negative descriptor is the empty state left by moves and reset. Nothing is unlinked then,
  // even if a path were set.
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  fd_ = -1;
  path_.clear();
}

}  // namespace corvinthal
