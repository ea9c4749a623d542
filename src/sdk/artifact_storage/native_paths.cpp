#include "sdk/artifact_storage/native_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "sdk/core/encoding/blake3.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/http/whatwg_url.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage {

namespace {

bool refused_segment(std::string_view segment) {
  return segment.empty() || segment == "." || segment == ".." ||
         segment.find(':') != std::string_view::npos;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Calls `each` with every "/"-separated segment of `path`, without copying;
// stops at the first segment for which it returns false.
template <class Each>
bool for_each_segment(std::string_view path, Each each) {
  for (std::string_view rest = path;;) {
    const auto slash = rest.find('/');
    if (!each(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

SdkResult<void> validate_native_path(std::string_view path) {
  const bool ok = !path.empty() && path.front() != '/' && path.back() != '/' &&
                  path.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos &&
                  for_each_segment(path, [](std::string_view s) { return !refused_segment(s); });
  if (ok) return {};
  return fail(SdkError::client(fmt::format("invalid native filesystem path {}", json::debug_quote(path))));
}

std::string encode_native_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool first = true;
  for_each_segment(path, [&](std::string_view s) {
    if (!std::exchange(first, false)) out += '/';
    out += url::encode_path_segment(s);
    return true;
  });
  return out;
}

bool is_main_head_ref(std::string_view ref) noexcept {
  return ref.empty() || ref == "main" || ref == "refs/heads/main";
}

SdkResult<std::optional<std::string_view>> parse_native_version(std::string_view version) {
  if (is_main_head_ref(version)) return std::optional<std::string_view>();
  if (version.size() == 64 && std::all_of(version.begin(), version.end(), is_hex))
    return std::optional<std::string_view>(version);
  return fail(SdkError::client(fmt::format(
      "native filesystems support the current head or a 64-character snapshot id, not {}",
      json::debug_quote(version))));
}

SdkError read_response_error(std::string_view message) {
  return SdkError::client(fmt::format("invalid native filesystem read response: {}", message));
}

SdkResult<void> validate_signed_blob_url(std::string_view url) {
  auto parsed = whatwg_url::parse(url);
  if (!parsed) return fail(read_response_error("server returned an invalid signed blob URL"));
  if ((parsed->scheme != "https" && parsed->scheme != "http") || !parsed->nonempty_host())
    return fail(read_response_error("server returned an unsupported signed blob URL"));
  return {};
}

SdkResult<void> verify_logical_content(std::string_view content, std::uint64_t expected_len,
                                       std::string_view content_id, std::string_view hash_algorithm) {
  if (content.size() != expected_len)
    return fail(read_response_error(
        fmt::format("logical content is {} bytes, expected {}", content.size(), expected_len)));
  std::string computed;
  if (hash_algorithm == kBlake3Algorithm) {
    blake3::Hasher hasher;
    hasher.update(kBlake3ContentPrefix);
    hasher.update_parallel(content);
    computed = hasher.finalize_hex();
  } else if (hash_algorithm == kSha256Algorithm) {
    computed = digest::hex_lower(digest::Sha256::of(content));
  } else if (hash_algorithm == kRecipeRootAlgorithm) {
    return {};
  } else {
    return fail(read_response_error(
        fmt::format("unsupported content hash algorithm {}", json::debug_quote(hash_algorithm))));
  }
  if (computed != content_id) return fail(read_response_error("logical filesystem content checksum mismatch"));
  return {};
}

SdkResult<void> check_read_plan_entry(std::string_view content, std::uint64_t expected_len,
                                      const std::optional<std::string>& content_id,
                                      const std::optional<std::string>& hash_algorithm) {
  if (!content_id) return fail(read_response_error("content ID is missing"));
  if (!hash_algorithm) return fail(read_response_error("hash algorithm is missing"));
  if (*hash_algorithm == kRecipeRootAlgorithm)
    return fail(read_response_error("a leaf read-plan entry used a recipe-root hash algorithm"));
  return verify_logical_content(content, expected_len, *content_id, *hash_algorithm);
}

}  // namespace corvinthal::artifact_storage
