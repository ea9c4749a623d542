/*
 * Starts and stops long-running server processes, holds loopback listening sockets, and provides
 * port, program, environment, certificate and plain-HTTP helpers for tests. Child::spawn sends the
 * child's output to a log, and stop() asks it to end before forcing it.
 */
#include "support/processes.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cvt_test {

Child Child::spawn(const std::vector<std::string>& argv, const std::string& log_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null; stdout and stderr are both opened for appending to the one log
  // file, so neither overwrites the other's output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  Child c;
  c.pid_ = pid;
  return c;
}

// The child already held is stopped first; the source is left with pid -1 so its own stop does
// nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// SIGTERM, then up to 100 checks 20 ms apart (about two seconds), then SIGKILL and a blocking
// wait, so the child is reaped either way.
void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// The port is left zero, so the kernel picks a free one; getsockname then reads it back.
LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (filler_ >= 0) ::close(filler_);
  ::close(fd_);
}

// Shuts the socket down without closing it; the destructor still closes the descriptor.
void LoopbackListener::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

// Connects one socket that nothing here accepts, so it takes a place in the listener's queue; it
// stays open until the listener is destroyed.
void LoopbackListener::fill_backlog() {
  filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("the connection that fills a listener's backlog failed");
}

// Counts client-side connections to `port`, matched on the remote address of each IPv4 row; the
// first getline skips the header. For remote 0100007F:1F90 the port is 0x1F90, which is 8080.
std::size_t open_connections_to(int port) {
  // Lines of "sl local rem st ...", addresses as HEX_IP:HEX_PORT; the states
  // counted are ESTABLISHED (01) and SYN_SENT (02).
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "01" || state == "02") ++n;
  }
  return n;
}

// Binds port 0, reads the number the kernel chose and closes the socket, so the port is free when
// returned and is bound later by the caller.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tries a fresh connection every 25 ms until one succeeds or `limit` passes.
bool wait_for_port(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The sbin and bin directories are searched after PATH, so a program such as nginx is found even
  // when PATH lacks them; the first executable match wins.
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin";
  std::stringstream ss(dirs);
  std::string d;
  while (std::getline(ss, d, ':')) {
    if (d.empty()) continue;
    std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// An unset variable and an empty one are told apart, so the destructor restores exactly the
// earlier state.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

bool make_certificate(const TempDir& dir, const std::string& ca, const std::string& name) {
  const std::string d = dir.path();
  write_file(d + "/" + name + ".ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  std::string cmd =
      "cd " + d + " && " +
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + ca +
      " -keyout " + ca + ".key -out " + ca + ".pem && " +
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + name +
      ".key -out " + name + ".csr && " + "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " +
      ca + ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem";
  return run_shell("(" + cmd + ") >/dev/null 2>&1");
}

namespace {
// Returning the full byte count tells libcurl all the data was taken.
size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}
}  // namespace

PlainResponse plain_request(const std::string& method, const std::string& url, const std::string& body) {
  PlainResponse r;
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  // NOPROXY "*" keeps proxy environment variables from rerouting requests meant for the local
  // fake.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.body);
  curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(e);
  return r;
}

}  // namespace cvt_test
