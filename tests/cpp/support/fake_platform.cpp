/*
 * Runs the Python fake server as a child process and talks to it over plain HTTP. The constructor
 * waits for the port the server writes to a file; scripting, reset and every recorded-request read
 * then go to the server's /__fake__/ endpoints. Script, tunnel-script and control reads throw
 * std::runtime_error carrying the server's reply when it does not answer 200.
 */
#include "support/fake_platform.hpp"

#include <stdexcept>
#include <thread>

namespace cvt_test {

FakePlatform::FakePlatform() {
  const std::string port_file = dir_.file("port");
  child_ = Child::spawn({"python3", std::string(CVT_TEST_SOURCE_DIR) + "/tests/fakes/server.py",
                         "--port-file", port_file},
                        dir_.file("log"));
  // Polls the port file up to 600 times, 25 ms apart, so about 15 seconds; an empty file means the
  // server has not written its port yet.
  for (int i = 0; i < 600 && port_ == 0; ++i) {
    std::string text = read_file(port_file);
    if (!text.empty()) port_ = std::stoi(text);
    else std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port_ == 0) throw std::runtime_error("the fake platform did not start: " + read_file(dir_.file("log")));
  url_ = "http://127.0.0.1:" + std::to_string(port_);
}

FakePlatform& FakePlatform::shared() {
  // Allocated once and never deleted, so no destructor runs for it at process exit.
  static FakePlatform* f = new FakePlatform();
  return *f;
}

void FakePlatform::script(const std::string& json) {
  auto r = plain_request("POST", url_ + "/__fake__/script", json);
  if (r.status != 200) throw std::runtime_error("script refused: " + r.body);
}

void FakePlatform::reset() { plain_request("POST", url_ + "/__fake__/reset"); }

std::string FakePlatform::control(const std::string& what) {
  auto r = plain_request("GET", url_ + "/__fake__/" + what);
  if (r.status != 200) throw std::runtime_error("fake control " + what + ": " + r.body);
  return r.body;
}

int FakePlatform::request_count() { return std::stoi(control("requests/count")); }
std::string FakePlatform::method(int i) { return control("requests/" + std::to_string(i) + "/method"); }
std::string FakePlatform::path(int i) { return control("requests/" + std::to_string(i) + "/path"); }
std::string FakePlatform::query(int i) { return control("requests/" + std::to_string(i) + "/query"); }
std::string FakePlatform::body(int i) { return control("requests/" + std::to_string(i) + "/body"); }
std::string FakePlatform::form(int i) { return control("requests/" + std::to_string(i) + "/form"); }
std::string FakePlatform::headers(int i) { return control("requests/" + std::to_string(i) + "/headers"); }

void FakePlatform::tunnel_script(const std::string& steps_json) {
  auto r = plain_request("POST", url_ + "/__fake__/tunnel/script", "{\"steps\": " + steps_json + "}");
  if (r.status != 200) throw std::runtime_error("tunnel script refused: " + r.body);
}

std::string FakePlatform::tunnel_received() { return control("tunnel/received"); }

// Unlike control(), a 404 here is an answer meaning the header is absent, not an error; any other
// status returns the body as it is.
std::optional<std::string> FakePlatform::header(const std::string& name, int i) {
  auto r = plain_request("GET", url_ + "/__fake__/requests/" + std::to_string(i) + "/header/" + name);
  if (r.status == 404) return std::nullopt;
  return r.body;
}

}  // namespace cvt_test
