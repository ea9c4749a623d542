#pragma once
// URL pieces shared by every service client: one path segment, the
// application/x-www-form-urlencoded query form, and the redacted form of a
// URL that may appear in error texts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.hpp"

namespace corvinthal::url {

// Percent-encodes `value` as one path segment: A-Z a-z 0-9 "-" "." "_" "~"
// stay, every other byte becomes "%XX" (upper-case hex). A "/" becomes %2F.
std::string encode_path_segment(std::string_view value);

// encode_path_segment for values that must address exactly one resource:
// an empty value, "." and ".." are refused (the server or any proxy would
// resolve them against their neighbours) with SdkError::Usage.
SdkResult<std::string> path_segment(std::string_view value);
// The same for a value the caller named: the refusal reads "{name} must not
// be empty, "." or "..".
SdkResult<std::string> path_segment(std::string_view name, std::string_view value);
bool addresses_neighbour(std::string_view value) noexcept;
std::string neighbour_refusal(std::string_view name);

// The application/x-www-form-urlencoded byte serializer: A-Z a-z 0-9 "*" "-"
// "." "_" stay, a space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view value);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y": the pairs in order, each name and value form-urlencoded.
// Empty for no pairs.
std::string encode_query(const QueryPairs& pairs);

// The URL without user-info, query and fragment: what error texts may show.
// A signed URL's query and credentials in the authority never leak this way.
std::string redact(std::string_view url);

// scheme://host[:port] in lower case, the default port dropped; empty when
// `url` has no authority. Two URLs with the same origin may share credentials
// on a redirect.
std::string origin(std::string_view url);

}  // namespace corvinthal::url
