#pragma once
// Reading the "code" member of a failed answer's body, for the retry decision.

#include <optional>
#include <string>
#include <string_view>

namespace corvinthal::retry {

// The body read as a JSON record with one optional text member "code" (other
// members ignored). nullopt when the text is not such a record or has no code.
std::optional<std::string> read_error_body_code(std::string_view body);

}  // namespace corvinthal::retry
