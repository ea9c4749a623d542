/*
 * Resolves image references for Image Service builds: the service's base URL, the cas: reference
 * scheme, the mapping of corvinthal/ names into the CAS namespace, and name lookups over HTTP.
 * resolve_dockerfile_parents ties these together. It collects the Dockerfile's base and referenced
 * images and takes any CAS id directly; otherwise it looks up the mapped name. It returns the
 * pinned parents and emits a status line for each. ImageServiceParent's JSON record is registered
 * to be built while the module loads.
 */
#include "sdk/images/service/references.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/images/service/service_http.hpp"
#include "sdk/platform/service_path.hpp"

namespace corvinthal::images::service {

namespace {

constexpr std::string_view kCorvinthalPrefix = "corvinthal/";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool iequals_scratch(std::string_view s) {
  // The comparison is case-insensitive, so "Scratch" and "SCRATCH" also count as scratch.
  if (s.size() != 7) return false;
  for (std::size_t i = 0; i < 7; ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))) != "scratch"[i]) return false;
  return true;
}

// These are the RFC 3986 unreserved characters, which the lookup path keeps as they are.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string image_service_base_url(std::string_view api_url) {
  // The environment value wins only when it is valid UTF-8 and non-empty after trimming whitespace
  // and trailing slashes. Otherwise the default sits under the API URL.
  if (const char* env = std::getenv(std::string(kImageServiceUrlEnv).c_str());
      env && utf8::is_valid(env)) {
    std::string_view configured = platform::trim_trailing_slashes(utf8::trim(env));
    if (!configured.empty()) return std::string(configured);
  }
  // All trailing slashes are removed from api_url first, so an API URL ending in "/" still yields
  // a single slash before "images/v4".
  return fmt::format("{}/images/v4", platform::trim_trailing_slashes(api_url));
}

CasParse parse_cas_image_id(std::string_view reference) {
  // Without the scheme, the reference is not a CAS reference at all. monostate tells the caller to
  // look the name up instead.
  if (!reference.starts_with(kCasScheme)) return std::monostate{};
  std::string_view id = reference.substr(kCasScheme.size());
  // An id must be exactly 64 lowercase hex characters. Uppercase or a wrong length yields
  // CasIdError, not monostate, so a malformed cas reference fails instead of falling back to a
  // lookup.
  bool valid = id.size() == 64;
  for (char c : id) valid = valid && is_lower_hex(c);
  if (valid) return std::string(id);
  return CasIdError{fmt::format("reference '{}' uses the reserved {} scheme but is not a 64-lowercase-hex image id",
                                reference, kCasScheme)};
}

std::string cas_registry_reference(std::string_view reference) {
  // Only corvinthal/ names are rewritten. For example, "corvinthal/python:3" becomes
  // "corvinthal/cas/python:3", while "corvinthal/cas/python" and "ubuntu" pass through unchanged.
  if (!reference.starts_with(kCorvinthalPrefix)) return std::string(reference);
  std::string_view rest = reference.substr(kCorvinthalPrefix.size());
  if (rest == "cas" || rest.starts_with("cas/") || rest.starts_with("cas:")) return std::string(reference);
  return fmt::format("{}cas/{}", kCorvinthalPrefix, rest);
}

SdkResult<std::string> name_lookup_path(std::string_view name) {
  std::string path = "/names/";
  std::string_view rest = name;
  // Every slash-separated segment is checked, first and last included, so "a/../b", ".." and "a/."
  // are refused before any encoding. An empty segment, as in "a//b", passes.
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..")
      return fail(SdkError::usage(
          fmt::format("image reference '{}' has a '.' or '..' path segment", name)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  // Slashes and colons stay literal, so the name keeps its path and tag shape. Every other byte
  // outside the unreserved set becomes %XX with uppercase hex; a space becomes %20 and "@" becomes
  // %40. Multibyte UTF-8 is encoded byte by byte.
  for (unsigned char c : name) {
    if (is_unreserved(c) || c == '/' || c == ':') {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  return path;
}

asio::awaitable<SdkResult<std::optional<std::string>>> lookup_image_service_name(
    const ApiClient& client, std::string name) {
  CVT_CO_TRY_ASSIGN(std::string path, name_lookup_path(name));
  CVT_CO_TRY_ASSIGN(Response response, co_await send_once(client, client.request(Method::Get, path)));
  // 400 and 404 both mean the name is not registered. They are returned as an empty optional, not
  // an error.
  if (response.status() == 400 || response.status() == 404) co_return std::optional<std::string>();
  if (!is_success(response))
    co_return fail(co_await refusal(response, fmt::format("Image Service name lookup for '{}' failed", name)));
  CVT_CO_TRY_ASSIGN(json::Value answer, co_await read_json_body(response));
  const json::Value* id = answer.find("image_id");
  if (!id || !id->is_string())
    co_return fail(SdkError::failed(
        fmt::format("Image Service name lookup for '{}' returned no image_id", name)));
  co_return std::optional<std::string>(id->as_string());
}

const json::RecordInfo& ImageServiceParent::json_record() {
  // The function-local static is built once, and C++ guarantees its initialisation runs on a
  // single thread; the load-time primer below makes that first call early.
  static const json::RecordInfo& info = json::record<ImageServiceParent>("struct ImageServiceParent")
                                           .field<&ImageServiceParent::image_id>("image_id")
                                           .field<&ImageServiceParent::reference>("reference")
                                           .build();
  return info;
}

asio::awaitable<SdkResult<std::vector<ImageServiceParent>>> resolve_dockerfile_parents(
    const ApiClient& client, const ParsedDockerfile& input, const Emit& emit) {
  std::vector<std::string> candidates;
  const std::string& base = input.base_image;
  // The base image is a candidate only when it is not an earlier build stage, not scratch, and
  // contains neither '$' nor '@'.
  if (!input.base_is_stage && !iequals_scratch(base) && base.find_first_of("$@") == std::string::npos)
    candidates.push_back(base);
  // Referenced images follow the base, so the base, when kept, is the first parent.
  candidates.insert(candidates.end(), input.referenced_images.begin(), input.referenced_images.end());

  std::vector<ImageServiceParent> parents;
  for (const std::string& candidate : candidates) {
    const std::string name = cas_registry_reference(candidate);
    std::optional<std::string> image_id;
    CasParse cas = parse_cas_image_id(candidate);
    // A malformed cas reference stops the whole resolution, including candidates not yet visited.
    if (auto* error = std::get_if<CasIdError>(&cas)) co_return fail(SdkError::failed(error->message));
    if (auto* id = std::get_if<std::string>(&cas)) {
      image_id = *id;
    } else {
      // A cas id skips the network. Every other candidate is looked up under its mapped name, not
      // as written.
      CVT_CO_TRY_ASSIGN(image_id, co_await lookup_image_service_name(client, name));
    }
    if (!image_id) {
      // When the name was rewritten into the CAS namespace, failing to find it is an error. An
      // unrewritten name that is not registered is skipped and adds no parent.
      if (name != candidate)
        co_return fail(SdkError::failed(fmt::format(
            "CAS base image '{}' was not found while resolving Dockerfile reference '{}'. Publish the CAS "
            "base first or use an existing corvinthal/cas image.",
            name, candidate)));
      continue;
    }
    emit_event(emit, ImageBuildEvent::status(
                         name != candidate
                             ? fmt::format("Resolved '{}' through CAS image '{}' to {}{}", candidate, name,
                                           kCasScheme, *image_id)
                             : fmt::format("Resolved '{}' to registered image {}{}", candidate, kCasScheme,
                                           *image_id)));
    // The parent keeps the reference as written in the Dockerfile, not the mapped name.
    parents.push_back(ImageServiceParent{std::move(*image_id), candidate});
  }
  // The limit is checked only after every candidate is resolved, so the error can list all of
  // them, e.g. "a, b, c".
  if (parents.size() > kMaxPinnedParents) {
    std::string pinned;
    for (const auto& p : parents) pinned += (pinned.empty() ? "" : ", ") + p.reference;
    co_return fail(SdkError::failed(
        fmt::format("the Dockerfile references {} registered images ({}) but a build may pin at most {}",
                    parents.size(), pinned, kMaxPinnedParents)));
  }
  co_return parents;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)ImageServiceParent::json_record();
});

}  // namespace corvinthal::images::service
