/*
 * Runs a credential helper, the prefixed program name with the argument "get". It writes the
 * server name to the helper's stdin and returns the helper's stdout if the helper exits with
 * status 0. Errors are returned as plain strings. Stdin is a pipe filled and closed before
 * spawning, stdout is a second pipe drained until end of file, and stderr goes to /dev/null. The
 * read buffer is always wiped, and the answer is wiped on failure.
 */
#include "sdk/images/credential_helper.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/core/wipe.hpp"

// Passed to posix_spawnp so the helper inherits this process's environment.
extern char** environ;

namespace corvinthal::images {

namespace {

// The server address is written into the pipe before the helper starts, so
// it must fit the pipe's buffer; registry names are far shorter.
constexpr std::size_t kMaxServerBytes = 4096;

}  // namespace

Result<std::string, std::string> run_credential_helper(std::string_view helper,
                                                       std::string_view server) {
  // Without '/', posix_spawnp searches only the PATH directories and never runs an arbitrary path.
  // A NUL would cut the name short in c_str.
  if (helper.empty() || helper.find('/') != std::string_view::npos ||
      helper.find('\0') != std::string_view::npos)
    return fail(fmt::format("refusing credential helper name '{}'", helper));
  if (server.size() > kMaxServerBytes) return fail(std::string("registry name too long"));
  const std::string program = fmt::format("docker-credential-{}", helper);

  int in[2], out[2];
  // O_CLOEXEC keeps every pipe end out of spawned processes. The child receives its two ends only
  // through the dup2 actions, and the duplicates on 0 and 1 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno).text);
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno).text);
  UniqueFd out_read(out[0]), out_write(out[1]);
  // Writing before the child exists means a helper that exits without
  // reading cannot make the write raise SIGPIPE.
  for (std::size_t done = 0; done < server.size();) {
    ssize_t n = ::write(in_write.get(), server.data() + done, server.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno).text);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing the write end lets the helper see end of file right after the name.
  in_write.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string get = "get";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), get.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of out_write, or the read loop below would never see end of
  // file.
  in_read.reset();
  out_write.reset();
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return fail(fmt::format("cannot run {}: {}", program, IoError::from_errno(rc).text));

  std::string answer;
  answer.reserve(64 * 1024);  // growing would leave copies of the secret behind
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error ends reading, and the exit status alone then decides the result.
      break;
    }
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  int status = 0;
  // Retries only on EINTR and reaps the child so that no zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Failure covers death by a signal as well as a nonzero exit, and any partial answer is wiped
  // before returning.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    wipe_string(answer);
    return fail(fmt::format("{} failed", program));
  }
  return answer;
}

}  // namespace corvinthal::images
