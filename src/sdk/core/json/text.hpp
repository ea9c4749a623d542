#pragma once
// Text helpers of the JSON layer: UTF-8 checking and the quoted debug form
// that error texts use for strings.

#include <string>
#include <string_view>

namespace corvinthal::json {

bool valid_utf8(std::string_view s) noexcept;

// The text in double quotes with \" \\ \t \r \n \0 escaped and every other
// character that does not print (controls, format characters, combining
// marks) as \u{hex}: string "a\"b".
std::string debug_quote(std::string_view s);

}  // namespace corvinthal::json
