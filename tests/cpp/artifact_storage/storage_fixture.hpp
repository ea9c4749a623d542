#pragma once
// The artifact storage client against the fake storage service of the fake
// platform (tests/fakes/services/artifact_storage): one client per test,
// the storage road on the platform's own URL as a local platform has it,
// the retry waits recorded instead of slept, and the git environment
// variables cleared around every test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/json.hpp"
#include "support/fake_platform.hpp"

namespace corvinthal::artifact_storage::testing {

using runtime::block_on;

inline cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

struct SleepLog {
  std::mutex mutex;
  std::vector<long> waits_ms;

  std::vector<long> take() {
    std::lock_guard lk(mutex);
    return std::exchange(waits_ms, {});
  }
};

inline asio::awaitable<void> record_wait(std::shared_ptr<SleepLog> log, std::chrono::milliseconds d) {
  {
    std::lock_guard lk(log->mutex);
    log->waits_ms.push_back(static_cast<long>(d.count()));
  }
  co_return;
}

// Bytes that FastCDC cuts at content-defined places (a fixed LCG stream).
inline std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

template <class T>
std::string outcome(const SdkResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// {"status":..,"body":..} plus optional matching and headers, queued on the fake.
inline void answer(int status, std::string_view body, std::string_view method = {},
                   std::string_view path = {}, std::string_view headers_json = {}) {
  std::string script = "{\"status\":" + std::to_string(status) + ",\"body\":" + json::write(json::Value(body));
  if (!method.empty()) script += ",\"method\":\"" + std::string(method) + "\"";
  if (!path.empty()) script += ",\"path\":" + json::write(json::Value(path));
  if (!headers_json.empty()) script += ",\"headers\":" + std::string(headers_json);
  script += "}";
  fake().script(script);
}

inline void storage_control(const std::string& what, const std::string& json_body) {
  auto r = cvt_test::plain_request("POST", fake().url() + "/__fake__/storage/" + what, json_body);
  if (r.status != 200) throw std::runtime_error("storage control " + what + ": " + r.body);
}

inline int minted() {
  return std::stoi(cvt_test::plain_request("GET", fake().url() + "/__fake__/storage/minted").body);
}

// A PUT to `url` of a streamed body (19 bytes) whose second piece comes
// `late` after its first: all that time our own side holds the upload back.
inline SdkResult<Response> send_late_stream(const ArtifactStorageClient& c, const std::string& url,
                                            std::chrono::milliseconds late) {
  auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"first piece, ", "second"});
  BodyStream stream{19, [pieces, late]() -> asio::awaitable<SdkResult<std::string>> {
                      if (pieces->empty()) co_return std::string();
                      if (pieces->size() == 1) {
                        asio::steady_timer pause(co_await asio::this_coro::executor, late);
                        co_await pause.async_wait(asio::use_awaitable);
                      }
                      std::string p = std::move(pieces->front());
                      pieces->erase(pieces->begin());
                      co_return p;
                    }};
  PreparedRequest put = c.storage_request(Method::Put, url, "u", "t");
  put.builder.stream_body(std::move(stream));
  return block_on(c.send_upload(std::move(put.builder)));
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CORVINTHAL_GIT_TOKEN");
    ::unsetenv("CORVINTHAL_GIT_USERNAME");
    fake().reset();
    sleeps = std::make_shared<SleepLog>();
    client = make_client(fake().url());
  }
  void TearDown() override {
    ::unsetenv("CORVINTHAL_GIT_TOKEN");
    ::unsetenv("CORVINTHAL_GIT_USERNAME");
  }

  ArtifactStorageClient make_client(std::string endpoint) {
    ClientConfig platform(fake().url());
    platform.api_key = "platform-key";
    platform.user_agent = "caller-agent/1";
    auto made = ArtifactStorageClient::create(std::move(endpoint), ApiClient::create(platform).value());
    return made.value().with_retry_sleep(
        [log = sleeps](std::chrono::milliseconds d) { return record_wait(log, d); });
  }

  void seed(const std::string& repo_json) { storage_control("repos", repo_json); }

  std::shared_ptr<SleepLog> sleeps;
  ArtifactStorageClient client = ArtifactStorageClient::create("http://unused", std::nullopt).value();
};

}  // namespace corvinthal::artifact_storage::testing
