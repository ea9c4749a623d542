#pragma once
// Whole lines to the process's standard output and standard error, each
// written under a process-wide lock of its stream so that lines from
// different threads and writers never interleave.

#include <mutex>
#include <string_view>

namespace corvinthal::std_streams {

std::mutex& stdout_lock();
std::mutex& stderr_lock();

// Writes all of `text` to `fd` (short writes continued, EINTR restarted);
// the caller holds the stream's lock. 0, or the errno of the failed write.
int write_all(int fd, std::string_view text);

// write_all under the stream's lock (fd 1 or 2).
int write_stdout(std::string_view text);
int write_stderr(std::string_view text);

}  // namespace corvinthal::std_streams
