/*
 * Each standard stream has one function-local mutex, created on first use; write_stdout and
 * write_stderr hold it for a whole write_all, which takes no lock itself.
 */
#include "sdk/core/std_streams.hpp"

#include <cerrno>

#include <unistd.h>

namespace corvinthal::std_streams {

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

int write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write only advances; the loop sends the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_stdout(std::string_view text) {
  std::lock_guard lock(stdout_lock());
  return write_all(1, text);
}

int write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_lock());
  return write_all(2, text);
}

}  // namespace corvinthal::std_streams
