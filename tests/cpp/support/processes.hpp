#pragma once
// Helpers for tests that start real peers: child processes, free ports,
// temporary directories and a small blocking HTTP client for control calls.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace cvt_test {


// A child process, terminated (SIGTERM, then SIGKILL) and reaped when the
// object goes away.
class Child {
 public:
  Child() = default;
  static Child spawn(const std::vector<std::string>& argv, const std::string& log_file = "/dev/null");
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A TCP socket listening on 127.0.0.1 on a port of the system's choice,
// closed with the object. Connections wait in its backlog until accepted:
// up to `backlog` of them complete and then hear nothing.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Wakes a thread blocked in accept() on it (which then fails).
  void shut_down();
  // Makes every later connection hang in its handshake: the listener's
  // backlog must be 0, and one connection of its own then fills the accept
  // queue, so the kernel drops the SYNs of the next ones.
  void fill_backlog();

 private:
  int fd_ = -1;
  int port_ = 0;
  int filler_ = -1;
};

// Connections of this machine to 127.0.0.1:port that are established or
// still connecting (a client that closed its side is not counted).
std::size_t open_connections_to(int port);

int free_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds limit = std::chrono::seconds(15));
std::optional<std::string> find_program(const std::string& name);
void write_file(const std::string& path, const std::string& text);
// Runs a command through /bin/sh; true when it exits 0.
bool run_shell(const std::string& command);

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// In `dir`, a CA of its own ({ca}.pem, {ca}.key) and a certificate it
// signed for localhost and 127.0.0.1 ({name}.pem, {name}.key), by openssl;
// true when they were made.
bool make_certificate(const TempDir& dir, const std::string& ca, const std::string& name);

// A blocking request through a plain easy handle (control calls to fakes,
// never the code under test).
struct PlainResponse {
  long status = 0;
  std::string body;
};
PlainResponse plain_request(const std::string& method, const std::string& url,
                            const std::string& body = "");

}  // namespace cvt_test
