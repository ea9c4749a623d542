/*
 * Follows a build's log stream and turns each log event into text pieces for display.
 * follow_build_logs opens the event stream under the build's logs path and hands each JSON event
 * to the caller's action in arrival order. build_log_event_pieces picks the text, and whether a
 * newline is added, from the event's stream. build_log_text_pieces then splits that text into
 * lines, each carrying the optional, possibly colored, prefix.
 */
#include "sdk/platform/build_logs.hpp"

#include <array>
#include <utility>

#include "sdk/core/http/sse.hpp"
#include "sdk/platform/build_service.hpp"

namespace corvinthal::platform {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kColors{{
    {"red", "\x1b[31m"},
    {"green", "\x1b[32m"},
    {"yellow", "\x1b[33m"},
    {"blue", "\x1b[34m"},
    {"magenta", "\x1b[35m"},
    {"cyan", "\x1b[36m"},
    {"white", "\x1b[37m"},
    {"bright_red", "\x1b[91m"},
    {"bright_green", "\x1b[92m"},
    {"bright_yellow", "\x1b[93m"},
    {"bright_blue", "\x1b[94m"},
    {"bright_magenta", "\x1b[95m"},
    {"bright_cyan", "\x1b[96m"},
    {"bright_white", "\x1b[97m"},
}};

std::string line_prefix(const BuildLogPrefix* prefix) {
  if (!prefix) return {};
  // Without a color the prefix is plain; with one, the code comes before the prefix and a fixed
  // escape sequence follows the colon, ahead of the space.
  if (!prefix->color_code) return prefix->prefix + ": ";
  std::string out(*prefix->color_code);
  out += prefix->prefix;
  out += ":\x1b[0m ";
  return out;
}

// A member that is a string, else nothing.
std::optional<std::string_view> string_member(const json::Value& event, std::string_view key) {
  const json::Value* v = event.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

}  // namespace

asio::awaitable<SdkResult<void>> follow_build_logs(const ApiClient& api, std::string_view build_service_path,
                                                   std::string_view build_id,
                                                   std::function<void(json::Value)> action) {
  CVT_CO_TRY_ASSIGN(std::string path, build_path(api, build_service_path, build_id));
  CVT_CO_TRY_ASSIGN(JsonEventStream events, co_await api.open_stream(path + "/logs"));
  while (auto item = co_await events.next()) {
    // The first stream error ends the follow with that error; events already handed to action stay
    // handled.
    if (!*item) co_return fail(std::move(*item).error());
    action(std::move(**item));
  }
  // A stream that ends without an error is a success.
  co_return SdkResult<void>();
}

// Linear exact match over kColors; an unknown or differently cased name gives none.
std::optional<std::string_view> color_code_for_name(std::string_view name) noexcept {
  for (const auto& [color, code] : kColors)
    if (color == name) return code;
  return std::nullopt;
}

std::vector<std::string> build_log_text_pieces(std::string_view text, const BuildLogPrefix* prefix,
                                               bool add_newline) {
  const std::string head = line_prefix(prefix);
  std::vector<std::string> pieces;
  std::string_view rest = text;
  // Cuts after each '\n' and keeps it in its piece: "a\nb" with prefix "P" gives "P: a\n" and "P:
  // b". Empty text still yields one piece holding only the prefix.
  do {
    const std::size_t end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    pieces.push_back(head + std::string(rest.substr(0, length)));
    rest.remove_prefix(length);
  } while (!rest.empty());
  // The newline joins the last piece: a notice written between them would
  // otherwise split the line.
  if (add_newline && (text.empty() || text.back() != '\n')) pieces.back() += '\n';
  return pieces;
}

std::vector<std::string> build_log_event_pieces(const json::Value& event, const BuildLogPrefix* prefix) {
  if (!event.is_object() || event.as_object().empty()) return {};
  if (string_member(event, "build_status") == "pending")
    return build_log_text_pieces("Build waiting in queue...", prefix, true);
  const std::string_view message = string_member(event, "message").value_or("");
  const std::optional<std::string_view> stream = string_member(event, "stream");
  // Info lines get the timestamp in front when it is non-empty: "T" and "started" give "T:
  // started".
  if (stream == "info") {
    const std::string_view timestamp = string_member(event, "timestamp").value_or("");
    if (timestamp.empty()) return build_log_text_pieces(message, prefix, true);
    std::string line(timestamp);
    line += ": ";
    line += message;
    return build_log_text_pieces(line, prefix, true);
  }
  // stdout text is passed on as sent, with no newline added; stderr and info lines always end in
  // one, even when the message is empty.
  if (stream == "stdout") return build_log_text_pieces(message, prefix, false);
  if (stream == "stderr") return build_log_text_pieces(message, prefix, true);
  // An event from any other stream, or with no stream, prints only when it has a message.
  if (message.empty()) return {};
  return build_log_text_pieces(message, prefix, true);
}

}  // namespace corvinthal::platform
