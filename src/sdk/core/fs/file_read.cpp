/*
 * Opens the path read-only and appends 8 KiB reads until end of file, retrying any read that a
 * signal interrupts.
 */
#include "sdk/core/fs/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sdk/core/fs/unique_fd.hpp"

namespace corvinthal {

Result<std::string, IoError> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program that is exec'd.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(IoError::from_errno(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace corvinthal
