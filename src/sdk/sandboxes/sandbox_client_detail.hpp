#pragma once
// Steps shared by the operations of SandboxClient.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/http/request.hpp"

namespace corvinthal::sandboxes::detail {

// A POST without a body still says how long its body is.
inline RequestBuilder& empty_body(RequestBuilder& builder) {
  return builder.header("Content-Length", "0");
}

// Sends and keeps only the trace id: the answer body is never read.
inline asio::awaitable<SdkResult<std::string>> send_for_trace(const ApiClient& client,
                                                              RequestBuilder builder) {
  CVT_CO_TRY_ASSIGN(Request request, std::move(builder).build());
  CVT_CO_TRY_ASSIGN(auto sent, co_await client.send_traced(std::move(request)));
  co_return std::move(sent.trace_id);
}

template <class T, class Decode>
asio::awaitable<SdkResult<Traced<T>>> send_decoded(const ApiClient& client, RequestBuilder builder,
                                                   Decode decode) {
  CVT_CO_TRY_ASSIGN(Request request, std::move(builder).build());
  co_return co_await client.send_json<T>(std::move(request), std::move(decode));
}

template <class T, class Decode>
asio::awaitable<SdkResult<Traced<T>>> send_accepting(const ApiClient& client,
                                                     RequestBuilder builder,
                                                     std::vector<std::uint16_t> accepted,
                                                     Decode decode) {
  CVT_CO_TRY_ASSIGN(Request request, std::move(builder).build());
  co_return co_await client.send_and_decode<T>(std::move(request), std::move(accepted),
                                               std::move(decode));
}

// A GET on `path` (or the failure that made it), decoded.
template <class T, class Decode>
asio::awaitable<SdkResult<Traced<T>>> get_decoded(const ApiClient& client, SdkResult<std::string> path,
                                                  Decode decode) {
  CVT_CO_TRY_ASSIGN(std::string p, std::move(path));
  co_return co_await send_decoded<T>(client, client.request(Method::Get, p), std::move(decode));
}

// A DELETE on `path` (or the failure that made it); only the trace id comes
// back.
inline asio::awaitable<SdkResult<std::string>> delete_for_trace(const ApiClient& client,
                                                                SdkResult<std::string> path) {
  CVT_CO_TRY_ASSIGN(std::string p, std::move(path));
  co_return co_await send_for_trace(client, client.request(Method::Delete, p));
}

// A POST without a body on `path` (or the failure that made it); only the
// trace id comes back.
inline asio::awaitable<SdkResult<std::string>> post_empty_for_trace(const ApiClient& client,
                                                                    SdkResult<std::string> path) {
  CVT_CO_TRY_ASSIGN(std::string p, std::move(path));
  auto builder = client.request(Method::Post, p);
  empty_body(builder);
  co_return co_await send_for_trace(client, std::move(builder));
}

}  // namespace corvinthal::sandboxes::detail
