#pragma once
// The log of one build on the build service, followed as an event stream
// until the service closes it, and the rules by which its events become
// lines of text. Writing the text is the caller's: these functions only say
// what goes out, piece by piece.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/core/json/value.hpp"

namespace corvinthal::platform {

namespace asio = boost::asio;

// GET {prefix}/builds/{id}/logs as an event stream; `action` gets each
// event's data, decoded as JSON, before the next event is read. Succeeds
// when the service ends the stream; fails with the first error (an answer
// outside 2xx, a broken or malformed stream, data that is not JSON).
asio::awaitable<SdkResult<void>> follow_build_logs(const ApiClient& api, std::string_view build_service_path,
                                                   std::string_view build_id,
                                                   std::function<void(json::Value)> action);

// What heads every printed line of a prefixed log.
struct BuildLogPrefix {
  std::string prefix;
  // A terminal colour escape, from color_code_for_name.
  std::optional<std::string_view> color_code;
};

// "\x1b[31m" for "red" ... "\x1b[97m" for "bright_white"; nothing for any
// other name (matched exactly, lower case).
std::optional<std::string_view> color_code_for_name(std::string_view name) noexcept;

// The pieces by which `text` is written: one per line (each keeping its
// "\n"; an empty text is one empty line), each behind the line prefix, and
// with `add_newline` a final "\n" unless the text already ends with one.
std::vector<std::string> build_log_text_pieces(std::string_view text, const BuildLogPrefix* prefix,
                                               bool add_newline);

// The pieces that print one event: "Build waiting in queue..." for a
// pending build; for the streams "info" (behind "{timestamp}: " when it has
// one), "stderr" and "stdout" (no newline of its own) the message even when
// empty; for any other event its message when not empty; nothing for an
// event that is not a non-empty object.
std::vector<std::string> build_log_event_pieces(const json::Value& event, const BuildLogPrefix* prefix);

}  // namespace corvinthal::platform
