#pragma once
// The fake platform (tests/fakes/server.py) in a child process, for C++
// tests: scripted answers in, recorded requests out.

#include <string>

#include "support/processes.hpp"

namespace cvt_test {

class FakePlatform {
 public:
  // Starts the server on a free loopback port; throws when it does not come up.
  FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // One fake for the whole test binary, started on first use and left to the
  // end of the process; each test resets it before use.
  static FakePlatform& shared();

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  int port() const { return port_; }

  // Queues one answer object or {"answers": [...]} (JSON text).
  void script(const std::string& json);
  void reset();
  int request_count();
  // Fields of recorded request `i` (negative: from the end).
  std::string method(int i = -1);
  std::string path(int i = -1);
  std::string query(int i = -1);
  std::string body(int i = -1);
  // The body read back by Python's MIME parser: {"parts": [{"name",
  // "filename", "headers", "content_b64"}], "defects": [...]}.
  std::string form(int i = -1);
  // The header's values joined by "\n", or nullopt when absent.
  std::optional<std::string> header(const std::string& name, int i = -1);
  std::string headers(int i = -1);

  // The TCP tunnel's scripts: queue one (a JSON array of steps, as
  // tests/fakes/services/tcp_tunnel.py documents them) for the next tunnel;
  // what every scripted tunnel received, as that module's JSON text.
  void tunnel_script(const std::string& steps_json);
  std::string tunnel_received();

 private:
  std::string control(const std::string& what);

  TempDir dir_;
  Child child_;
  int port_ = 0;
  std::string url_;
};

}  // namespace cvt_test
