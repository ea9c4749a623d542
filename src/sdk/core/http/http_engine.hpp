#pragma once
// The HTTP engine under ApiClient: one connection pool per client (a curl
// share), served by curl multi handles driven by Asio socket waits and
// timers: the runtime's, and the own loop of each thread that makes blocking
// calls (curl_driver.hpp). Tasks talk to a driver through completion
// handlers, so no thread waits per request. Service clients never see this
// header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/request.hpp"

namespace corvinthal::http {

struct EngineOptions {
  // Sent with every request unless the request sets the same name;
  // Authorization and the scope headers are dropped after a redirect to
  // another origin.
  HeaderMap default_headers;
  // Sent unless the request sets its own; none at all when absent.
  std::optional<std::string> user_agent;
  bool follow_redirects = true;
};

inline constexpr int kMaxRedirects = 10;

class Engine;
struct Transfer;

std::shared_ptr<Engine> make_engine(EngineOptions options);

// Sets up libcurl, and OpenSSL through it, for the process; once. The module
// does it while it loads, before the runtime's threads start: done later on
// one of them, a fork meanwhile would leave the child OpenSSL's set-up
// half made. Engines made without the module do it themselves.
void prime_transport();

// Sends `request` (following redirects as configured) and completes with the
// final answer's head; its body is read through the Response. With
// ReadScope::ThisTask, a task running on a blocking call's own loop has the
// transfer served on that loop, by the calling thread.
asio::awaitable<Result<Response, HttpError>> execute(std::shared_ptr<Engine> engine, Request request,
                                                     ReadScope scope = ReadScope::Anywhere);

// The next piece of a body: data, its end (nullopt), or the failure that
// cut it.
asio::awaitable<Result<std::optional<std::string>, HttpError>> read_body(
    const std::shared_ptr<Transfer>& transfer);

// Gives up a transfer whose answer is no longer wanted.
void abandon(const std::shared_ptr<Transfer>& transfer);

// Why `url` cannot be sent (not an absolute http or https URL with a host),
// or nullopt when it can.
std::optional<std::string> check_url(const std::string& url);

// The usage error of a client used in the child of a fork it was made before
// (its connections and the runtime that drives them are the parent's).
HttpError forked_client_error();

// TCP connections opened by the engine so far.
std::uint64_t connections_opened(const Engine& engine);
// The sockets each runtime driver has open now, as the connection budget
// counts them (tests and probes).
std::vector<long> connections_by_driver(const Engine& engine);

}  // namespace corvinthal::http
