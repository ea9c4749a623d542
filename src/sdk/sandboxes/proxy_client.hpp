#pragma once
// SandboxProxyClient: the client of one sandbox's in-sandbox API, reached
// through the sandbox proxy. An ApiClient on the routed base URL plus the
// values that name the sandbox to the proxy; every operation builds its
// request with request(), which adds them.
//
// Operations make one request each (a stream operation reads one event
// stream to its end). They never retry, sleep or print; each returns its
// answer with the request's trace id, or one SdkError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/async/channel.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/http/sse.hpp"
#include "sdk/sandboxes/output_events.hpp"
#include "sdk/sandboxes/process_records.hpp"
#include "sdk/sandboxes/proxy_records.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"

namespace corvinthal::sandboxes {

struct BlobSignRequest;

// Upload progress: cumulative byte counts handed to the request body.
using ProgressChannel = UnboundedChannel<std::uint64_t>;
using ProgressSender = ProgressChannel::Sender;
using ProgressReceiver = ProgressChannel::Receiver;

// Finishes a builder that a chain of its setters returned by reference.

// The output line events of one event stream, in arrival order. Events
// whose data is not an OutputEvent are skipped; a failure of the stream is
// its last item.
class OutputEventStream {
 public:
  OutputEventStream(std::string trace_id, EventStream events)
      : trace_id_(std::move(trace_id)), events_(std::move(events)) {}
  OutputEventStream(OutputEventStream&&) noexcept = default;
  OutputEventStream& operator=(OutputEventStream&&) noexcept = default;

  const std::string& trace_id() const noexcept { return trace_id_; }
  // The next event; nullopt once the daemon ended the stream or after a
  // failure was returned.
  asio::awaitable<std::optional<SdkResult<OutputEvent>>> next();

 private:
  std::string trace_id_;
  EventStream events_;
  bool done_ = false;
};

// What a client with a connection pool of its own is made from. Nothing is
// sent.
struct SandboxProxyOptions {
  std::string proxy_url;
  std::string sandbox_id;
  ClientCredentials credentials;
  std::optional<std::string> routing_hint;
  std::optional<std::chrono::nanoseconds> request_timeout;
};

class SandboxProxyClient {
 public:
  // A client with a pool of its own on the route of the options' proxy URL
  // for their sandbox. The route is checked first (route_sandbox_proxy).
  static SdkResult<SandboxProxyClient> create(SandboxProxyOptions options);
  // A client on `parent`'s pool and default headers, routed for
  // `sandbox_id`, with `request_timeout` (none when absent: the parent's is
  // not inherited). Every sandbox reached this way shares the connections.
  static SdkResult<SandboxProxyClient> on_pool(
      const ApiClient& parent, std::string_view proxy_url, std::string_view sandbox_id,
      std::optional<std::string> routing_hint,
      std::optional<std::chrono::nanoseconds> request_timeout);
  // Every routing value must be a valid header value
  // (SdkError::InvalidHeaderValue otherwise).
  static SdkResult<SandboxProxyClient> create(ApiClient api_client,
                                              std::optional<std::string> host_override,
                                              std::optional<std::string> routing_hint,
                                              std::optional<std::string> sandbox_id);
  // A client on the route: its base URL must be the api client's.
  static SdkResult<SandboxProxyClient> from_route(ApiClient api_client, ProxyRoute route,
                                                  std::optional<std::string> routing_hint);

  const ApiClient& api_client() const noexcept { return api_client_; }
  const std::optional<std::string>& host_override() const noexcept { return host_override_; }
  const std::optional<std::string>& routing_hint() const noexcept { return routing_hint_; }
  const std::optional<std::string>& sandbox_id() const noexcept { return sandbox_id_; }

  // A request on base URL + path with "Host", "X-Corvinthal-Sandbox-Id" and
  // "X-Corvinthal-Route-Hint", each when set, in that order.
  RequestBuilder request(Method method, std::string_view path) const;

  // -- processes ------------------------------------------------------------
  // A payload object whose "name" is a string has it checked as a managed
  // name first (nothing is sent when it fails).
  asio::awaitable<SdkResult<Traced<ProcessInfo>>> start_process(json::Value payload) const;
  asio::awaitable<SdkResult<Traced<ListProcessesResponse>>> list_processes() const;
  asio::awaitable<SdkResult<Traced<ProcessInfo>>> get_process(std::string process) const;
  asio::awaitable<SdkResult<std::string>> kill_process(std::string process) const;
  asio::awaitable<SdkResult<Traced<ProcessInfo>>> restart_process(std::string process) const;
  asio::awaitable<SdkResult<Traced<SendSignalResponse>>> send_signal(std::string process,
                                                                     std::int64_t signal) const;
  asio::awaitable<SdkResult<std::string>> write_stdin(std::string process, std::string data) const;
  asio::awaitable<SdkResult<std::string>> close_stdin(std::string process) const;
  asio::awaitable<SdkResult<Traced<OutputResponse>>> get_stdout(std::string process) const;
  asio::awaitable<SdkResult<Traced<OutputResponse>>> get_stderr(std::string process) const;
  asio::awaitable<SdkResult<Traced<OutputResponse>>> get_output(std::string process) const;
  asio::awaitable<SdkResult<Traced<json::Value>>> create_pty_session(json::Value payload) const;

  // -- output streams and runs ----------------------------------------------
  // Opens the event stream at `path` (e.g. "/api/v1/processes/7/output/follow").
  asio::awaitable<SdkResult<OutputEventStream>> output_events(std::string path) const;
  // Every output event until the daemon ends the stream; a stream failure
  // drops what was gathered.
  asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> follow_output(
      std::string process) const;
  asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> follow_stdout(
      std::string process) const;
  asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> follow_stderr(
      std::string process) const;
  // Starts a process and hands each kept event of its run to `on_event` as
  // it arrives (undecodable events and exits with neither code nor signal
  // are dropped). Returns the trace id.
  asio::awaitable<SdkResult<std::string>> run_process_stream(
      json::Value payload, std::function<void(RunProcessEvent)> on_event) const;
  asio::awaitable<SdkResult<Traced<std::vector<RunProcessEvent>>>> run_process(
      json::Value payload) const;

  // -- health and information ------------------------------------------------
  asio::awaitable<SdkResult<Traced<HealthResponse>>> health() const;
  asio::awaitable<SdkResult<Traced<DaemonInfo>>> info() const;

  // -- files ---------------------------------------------------------------------
  // `path` is the in-sandbox path, sent as the query pair "path".
  asio::awaitable<SdkResult<Traced<std::string>>> read_file(std::string path) const;
  asio::awaitable<SdkResult<std::string>> write_file(std::string path, std::string content) const;
  asio::awaitable<SdkResult<std::string>> delete_file(std::string path) const;
  asio::awaitable<SdkResult<Traced<ListDirectoryResponse>>> list_directory(std::string path) const;
  // Streams the local file in pieces of at most 4096 bytes with its length
  // as Content-Length; the file is opened and measured on the blocking pool
  // before anything is sent.
  asio::awaitable<SdkResult<std::string>> upload_file(std::string path,
                                                      std::string local_path) const;
  // As upload_file; after each piece the running total goes to `progress`.
  // The sender is dropped (closing the channel) when the upload is over.
  asio::awaitable<SdkResult<std::string>> upload_file_with_progress(std::string path,
                                                                    std::string local_path,
                                                                    ProgressSender progress) const;

  // -- blob signing ----------------------------------------------------------------
  asio::awaitable<SdkResult<Traced<json::Value>>> sign_blob_url(const BlobSignRequest& request) const;

 private:
  SandboxProxyClient(ApiClient api_client, std::optional<std::string> host_override,
                     std::optional<std::string> routing_hint, std::optional<std::string> sandbox_id)
      : api_client_(std::move(api_client)),
        host_override_(std::move(host_override)),
        routing_hint_(std::move(routing_hint)),
        sandbox_id_(std::move(sandbox_id)) {}

  asio::awaitable<SdkResult<Traced<OutputResponse>>> buffered_output(std::string process,
                                                                     std::string_view which) const;
  asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> follow(std::string process,
                                                                      std::string_view which) const;
  // Sends a request for an event stream and checks that one came back.
  asio::awaitable<SdkResult<Traced<EventStream>>> open_event_stream(Method method,
                                                                    std::string path,
                                                                    std::optional<json::Value> payload) const;
  asio::awaitable<SdkResult<std::string>> upload(std::string path, std::string local_path,
                                                 std::optional<ProgressSender> progress) const;

  ApiClient api_client_;
  std::optional<std::string> host_override_;
  std::optional<std::string> routing_hint_;
  std::optional<std::string> sandbox_id_;
};

// The content-type rule of event streams: the first Content-Type, empty
// when missing or holding a byte other than tab and 32-126, lower-cased in
// ASCII; it must contain "text/event-stream", else SdkError::Client
// "expected text/event-stream response from {path}, got content-type: {}".
SdkResult<void> check_event_stream_content_type(std::optional<std::string_view> content_type,
                                                std::string_view path);

}  // namespace corvinthal::sandboxes
