/*
 * Turns a process reference text into a PID or a name, and that into the process path.
 * process_path is what the proxy client's per-process calls use, so a refused name fails before
 * any request is sent.
 */
#include "sdk/sandboxes/process_ref.hpp"

#include <fmt/format.h>

#include "sdk/sandboxes/path_values.hpp"
#include "sdk/sandboxes/record_io.hpp"

namespace corvinthal::sandboxes {

ProcessRef ProcessRef::parse(std::string text) {
  if (text.empty()) return ProcessRef(Name{std::move(text)});
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return ProcessRef(Name{std::move(text)});
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying. At value 1844674407370955161 a digit 6 would pass UINT64_MAX, so
    // the whole text stays a name, while a digit 5 gives UINT64_MAX exactly.
    if (value > (UINT64_MAX - digit) / 10) return ProcessRef(Name{std::move(text)});
    value = value * 10 + digit;
  }
  return ProcessRef(Pid{value});
}

SdkResult<std::string> ProcessRef::path_segment() const {
  if (const auto* pid = std::get_if<Pid>(&ref_)) return fmt::format("{}", pid->value);
  return path_value("process", std::get<Name>(ref_).value);
}

SdkResult<json::Value> parse_payload_json(std::string_view text) {
  return detail::read_request_json<json::Value>(text);
}

SdkResult<std::string> process_path(std::string_view process, std::string_view suffix) {
  CVT_TRY_ASSIGN(auto segment, ProcessRef::parse(std::string(process)).path_segment());
  return fmt::format("/api/v1/processes/{}{}", segment, suffix);
}

}  // namespace corvinthal::sandboxes
