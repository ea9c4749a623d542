#pragma once
// Object stores in processes of their own, for the tests of upload stall
// limits: tests/fakes/paced_store.py (HTTP/1.1, a small receive buffer, so
// that the pace at which it reads sets the pace of an upload) and
// tests/fakes/h2_store.py (HTTP/2 over TLS, each stream's window given back
// at the pace its path asks). Segments of a request's path pick how it is
// served; each store says what each request came to. And
// tests/fakes/mute_store.py, which accepts connections and never sends a
// byte (a TLS handshake that never ends), and says when each came and went.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "sdk/core/json/json.hpp"
#include "support/process.hpp"
#include "support/processes.hpp"

namespace cvt_test {

namespace detail {
// Starts `argv` (whose port file is `port_file`) and waits for the ports it
// writes there.
inline std::string start_store(Child& child, const TempDir& dir, const std::vector<std::string>& argv,
                               const std::string& port_file) {
  child = Child::spawn(argv, dir.file("log"));
  std::string ports;
  for (int i = 0; i < 600 && (ports = read_file(port_file)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (ports.empty()) throw std::runtime_error("the store did not start: " + read_file(dir.file("log")));
  return ports;
}
}  // namespace detail

class PacedStore {
 public:
  explicit PacedStore(int rcvbuf) {
    const std::string port_file = dir_.file("port");
    const std::string port = detail::start_store(
        child_, dir_,
        {"python3", std::string(CVT_TEST_SOURCE_DIR) + "/tests/fakes/paced_store.py", "--port-file", port_file,
         "--rcvbuf", std::to_string(rcvbuf)},
        port_file);
    url_ = "http://127.0.0.1:" + port;
    log_ = url_ + "/__log__";
  }
  const std::string& url() const { return url_; }
  // What each request came to, in the order they came.
  corvinthal::json::Value requests() const {
    return corvinthal::json::parse(plain_request("GET", log_).body).value();
  }

 protected:
  PacedStore() = default;
  TempDir dir_;
  Child child_;
  std::string url_;
  std::string log_;
};

// `ca_file` is the CA to trust for it.
class H2Store : public PacedStore {
 public:
  struct Options {
    int ping_ms = 0;
    int window = 65535;
  };
  explicit H2Store(Options o) {
    if (!make_certificate(dir_, "store-ca", "store")) throw std::runtime_error("openssl could not make certificates");
    ca_file = dir_.file("store-ca.pem");
    const std::string port_file = dir_.file("port");
    const std::string ports = detail::start_store(
        child_, dir_,
        {"python3", std::string(CVT_TEST_SOURCE_DIR) + "/tests/fakes/h2_store.py", "--port-file", port_file, "--cert",
         dir_.file("store.pem"), "--key", dir_.file("store.key"), "--ping-ms", std::to_string(o.ping_ms), "--window",
         std::to_string(o.window)},
        port_file);
    const auto space = ports.find(' ');
    url_ = "https://127.0.0.1:" + ports.substr(0, space);
    log_ = "http://127.0.0.1:" + ports.substr(space + 1) + "/__log__";
  }
  std::string ca_file;
  // What each request came to, once every stream has ended or a few
  // seconds have passed: curl tells the store of a stream given up only
  // when the connection is next used, or closed.
  corvinthal::json::Value requests_once_ended() const {
    for (int i = 0;; ++i) {
      corvinthal::json::Value log = requests();
      const auto& all = log.as_array();
      const bool open = std::any_of(all.begin(), all.end(), [](const corvinthal::json::Value& r) {
        return r.find("ended")->is_null();
      });
      if (!open || i == 100) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

// Its origin is https: no handshake ever ends, so no certificate is needed.
class MuteStore : public PacedStore {
 public:
  MuteStore() {
    const std::string port_file = dir_.file("port");
    const std::string ports = detail::start_store(
        child_, dir_, {"python3", std::string(CVT_TEST_SOURCE_DIR) + "/tests/fakes/mute_store.py", "--port-file", port_file},
        port_file);
    const auto space = ports.find(' ');
    url_ = "https://127.0.0.1:" + ports.substr(0, space);
    log_ = "http://127.0.0.1:" + ports.substr(space + 1) + "/__log__";
  }
  // When each connection was accepted and closed, once all are closed or a
  // few seconds have passed.
  corvinthal::json::Value connections_once_closed() const {
    for (int i = 0;; ++i) {
      corvinthal::json::Value log = requests();
      const auto& all = log.as_array();
      const bool open = std::any_of(all.begin(), all.end(), [](const corvinthal::json::Value& c) {
        return c.find("closed")->is_null();
      });
      if (!open || i == 100) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

}  // namespace cvt_test
