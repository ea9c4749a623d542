#include "python/binding/notice.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvinthal::py {

void write_stderr_locked(std::string_view text) {
  static std::mutex m;
  std::lock_guard lk(m);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void WriteRetryNotice::operator()(const retry::RetryEvent& event) const {
  write_stderr_locked(retry::retry_notice(event.label, event.delay, event.retry_count, event.error));
}

}  // namespace corvinthal::py
