/*
 * Opens server-sent event streams through the sandbox proxy and turns them into output lines or
 * process-run events. open_event_stream sends the request with an event-stream Accept header and
 * refuses a response whose Content-Type lacks text/event-stream. OutputEventStream::next skips
 * events that are not output lines and ends once the stream ends or fails. follow collects every
 * line of one process stream. run_process_stream passes each run event to a callback, and
 * run_process gathers those events into a vector.
 */
#include <fmt/format.h>

#include "sdk/sandboxes/process_ref.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::sandboxes {

namespace {

constexpr std::string_view kEventStream = "text/event-stream";

}  // namespace

SdkResult<void> check_event_stream_content_type(std::optional<std::string_view> content_type,
                                                std::string_view path) {
  std::string type;
  if (content_type) {
    for (char c : *content_type) {
      const auto b = static_cast<unsigned char>(c);
      // A header holding any byte other than tab or printable ASCII is treated as empty, so the
      // check fails and the message shows an empty type.
      if (b != '\t' && (b < 32 || b > 126)) {
        type.clear();
        break;
      }
      // The text is lowercased, and the test below looks for a substring, so "Text/Event-Stream;
      // charset=utf-8" is still accepted.
      type += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  if (type.find(kEventStream) == std::string::npos)
    return fail(SdkError::client(fmt::format(
        "expected text/event-stream response from {}, got content-type: {}", path, type)));
  return {};
}

asio::awaitable<SdkResult<Traced<EventStream>>> SandboxProxyClient::open_event_stream(
    Method method, std::string path, std::optional<json::Value> payload) const {
  RequestBuilder b = request(method, path);
  b.header("Accept", kEventStream);
  if (payload) b.json_body(json::write(*payload));
  CVT_CO_TRY_ASSIGN(auto sent, co_await api_client_.call_response(std::move(b)));
  CVT_CO_TRY(check_event_stream_content_type(sent.value.header("Content-Type"), path));
  co_return Traced<EventStream>{std::move(sent.trace_id), EventStream(std::move(sent.value))};
}

asio::awaitable<std::optional<SdkResult<OutputEvent>>> OutputEventStream::next() {
  while (!done_) {
    auto item = co_await events_.next();
    if (!item) break;
    if (!*item) {
      // Once done_ is set, later calls return nullopt instead of reading from a stream that has
      // already failed.
      done_ = true;
      co_return std::optional<SdkResult<OutputEvent>>(fail(std::move(*item).error()));
    }
    // The daemon may interleave events of its own; only line events count.
    auto event = read_output_event((*item)->data);
    // An event whose data does not read as an output line is skipped, and the loop reads the next
    // one.
    if (event) co_return std::optional<SdkResult<OutputEvent>>(std::move(event).value());
  }
  done_ = true;
  co_return std::nullopt;
}

asio::awaitable<SdkResult<OutputEventStream>> SandboxProxyClient::output_events(
    std::string path) const {
  CVT_CO_TRY_ASSIGN(auto opened, co_await open_event_stream(Method::Get, path, std::nullopt));
  co_return OutputEventStream(std::move(opened.trace_id), std::move(opened.value));
}

asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> SandboxProxyClient::follow(
    std::string process, std::string_view which) const {
  CVT_CO_TRY_ASSIGN(auto path, process_path(process, which));
  CVT_CO_TRY_ASSIGN(auto stream, co_await output_events(std::move(path)));
  std::vector<OutputEvent> events;
  while (auto item = co_await stream.next()) {
    // The first stream error discards the lines collected so far.
    if (!*item) co_return fail(std::move(*item).error());
    events.push_back(std::move(*item).value());
  }
  co_return Traced<std::vector<OutputEvent>>{stream.trace_id(), std::move(events)};
}

asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> SandboxProxyClient::follow_output(
    std::string process) const {
  return follow(std::move(process), "/output/follow");
}

asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> SandboxProxyClient::follow_stdout(
    std::string process) const {
  return follow(std::move(process), "/stdout/follow");
}

asio::awaitable<SdkResult<Traced<std::vector<OutputEvent>>>> SandboxProxyClient::follow_stderr(
    std::string process) const {
  return follow(std::move(process), "/stderr/follow");
}

asio::awaitable<SdkResult<std::string>> SandboxProxyClient::run_process_stream(
    json::Value payload, std::function<void(RunProcessEvent)> on_event) const {
  CVT_CO_TRY_ASSIGN(auto opened, co_await open_event_stream(Method::Post, "/api/v1/processes/run",
                                                            std::move(payload)));
  EventStream& events = opened.value;
  while (auto item = co_await events.next()) {
    if (!*item) co_return fail(std::move(*item).error());
    auto event = json::decode<RunProcessEvent>((*item)->data, json::Mode::Strict);
    // Data that fits none of the variants is skipped silently.
    if (!event) continue;
    // Every field of an exit may be absent, so any unrelated object reads as
    // one; only an exit that says how the process ended is an exit.
    if (const auto* exited = std::get_if<RunProcessExited>(&*event);
        exited && !exited->exit_code && !exited->signal)
      continue;
    on_event(std::move(*event));
  }
  // Only the trace id is returned, because every event has already gone to on_event.
  co_return std::move(opened.trace_id);
}

asio::awaitable<SdkResult<Traced<std::vector<RunProcessEvent>>>> SandboxProxyClient::run_process(
    json::Value payload) const {
  std::vector<RunProcessEvent> events;
  CVT_CO_TRY_ASSIGN(auto trace_id,
                    co_await run_process_stream(std::move(payload), [&events](RunProcessEvent e) {
                      events.push_back(std::move(e));
                    }));
  co_return Traced<std::vector<RunProcessEvent>>{std::move(trace_id), std::move(events)};
}

}  // namespace corvinthal::sandboxes
