#pragma once
// Splits text into words by POSIX shell quoting rules, without any expansion:
// no variables, globs, tildes or command substitution. Used where a command
// line or an instruction's arguments are given as one text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvinthal {

// Words are separated by space, tab and newline; "#" at the start of a word
// comments out the rest of the line; single quotes are literal; inside
// double quotes a backslash escapes only $ ` " \ and newline; outside quotes
// it escapes any character, and a backslash-newline pair vanishes. nullopt
// for an unterminated quote or a trailing backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace corvinthal
