#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).

#include <string>
#include <string_view>

#include "sdk/core/result.hpp"

namespace corvinthal::base64 {

std::string encode(std::string_view bytes);

// Strict decoding: only the alphabet, padding only at the end and only as
// much as the length calls for, and no stray bits in the last symbol. The
// error text names the first fault and its offset.
Result<std::string, std::string> decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding: an
// "=" is refused like any other foreign symbol.
Result<std::string, std::string> decode_url_unpadded(std::string_view text);

}  // namespace corvinthal::base64
