#pragma once
// The agent's own HTTP clients: each has its own connection pool and an
// overall time limit, and sends no default headers and no User-Agent (the
// agent talks to the Function Service, object stores and the Secret
// Service, not to the platform API). The Secret Service's client refuses
// every URL that is not https.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "function_agent/common/millis.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/http/request.hpp"

namespace corvinthal::function_agent {

class AgentHttpClient {
 public:
  static AgentHttpClient create(Millis timeout, bool https_only = false);

  // The client's time limit applies unless the request has its own. A
  // failed exchange is SdkError::Http; a refused scheme is SdkError::Client.
  boost::asio::awaitable<SdkResult<Response>> send(Request request) const;

  Millis timeout() const noexcept { return timeout_; }
  bool https_only() const noexcept { return https_only_; }

 private:
  std::shared_ptr<http::Engine> engine_;
  Millis timeout_{0};
  bool https_only_ = false;
};

}  // namespace corvinthal::function_agent
