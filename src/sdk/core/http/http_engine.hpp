#pragma once
// The HTTP engine under ApiClient: one curl multi handle (one connection
// pool) driven by Asio socket waits and a timer on the shared runtime. Every
// curl call runs on the engine's strand; tasks talk to it through
// completion handlers, so no thread waits per request. Service clients never
// see this header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// Sends `request` (following redirects as configured) and completes with the
// final answer's head; its body is read through the Response.
asio::awaitable<Result<Response, HttpError>> execute(std::shared_ptr<Engine> engine,
                                                     Request request);

// The next piece of a body: data, its end (nullopt), or the failure that
// cut it.
asio::awaitable<Result<std::optional<std::string>, HttpError>> read_body(
    const std::shared_ptr<Transfer>& transfer);

// Gives up a transfer whose answer is no longer wanted.
void abandon(const std::shared_ptr<Transfer>& transfer);

// Why `url` cannot be sent (not an absolute http or https URL with a host),
// or nullopt when it can.
std::optional<std::string> check_url(const std::string& url);

// TCP connections opened by the engine so far.
std::uint64_t connections_opened(const Engine& engine);

}  // namespace corvinthal::http
