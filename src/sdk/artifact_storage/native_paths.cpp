/*
 * Checks the two inputs every native file-system call takes, before anything is sent. A relative
 * path is split on "/" and each segment is tested. A version text becomes either the head or a
 * 64-digit hexadecimal snapshot id. Failures are client errors that quote the input.
 */
#include "sdk/artifact_storage/native_paths.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage {

namespace {

// Leading and trailing slashes are refused earlier, so an empty segment here comes from "a//b".
bool refused_segment(std::string_view segment) {
  return segment.empty() || segment == "." || segment == ".." ||
         segment.find(':') != std::string_view::npos;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

SdkResult<void> validate_native_path(std::string_view path) {
  auto refuse = [&] {
    return fail(SdkError::client(fmt::format("invalid native filesystem path {}", json::debug_quote(path))));
  };
  if (path.empty() || path.front() == '/' || path.back() == '/') return refuse();
  // The explicit length 2 puts the NUL byte into the set; a plain literal would end at it.
  if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return refuse();
  // For "a/b", the first pass checks "a" and strips "a/". The second pass checks "b", finds no
  // slash and ends.
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    if (refused_segment(rest.substr(0, slash))) return refuse();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

bool is_main_head_ref(std::string_view ref) noexcept {
  return ref.empty() || ref == "main" || ref == "refs/heads/main";
}

// Returns an empty optional for the head, or the caller's own text viewed in place for a snapshot
// id.
SdkResult<std::optional<std::string_view>> parse_native_version(std::string_view version) {
  if (is_main_head_ref(version)) return std::optional<std::string_view>();
  if (version.size() == 64 && std::all_of(version.begin(), version.end(), is_hex))
    return std::optional<std::string_view>(version);
  return fail(SdkError::client(fmt::format(
      "native filesystems support the current head or a 64-character snapshot id, not {}",
      json::debug_quote(version))));
}

}  // namespace corvinthal::artifact_storage
