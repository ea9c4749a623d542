/*
 * Out-of-line leaf overloads for the templates in debug_render.hpp: text goes through
 * json::debug_quote, each byte-string element and each 64-bit number is written with fmt's "{}",
 * and byte strings are bracketed and comma-separated.
 */
#include "function_agent/records/debug_render.hpp"

#include <fmt/format.h>

#include "sdk/core/json/text.hpp"

namespace corvinthal::function_agent {

void render_to(std::string& out, std::string_view text) { out += json::debug_quote(text); }

// An empty byte string writes "[]"; the ", " goes before every element but the first, so a byte
// string with two elements writes both with one separator between them.
void render_to(std::string& out, const json::Bytes& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.data.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", bytes.data[i]);
  }
  out += ']';
}

void render_to(std::string& out, std::uint64_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }

}  // namespace corvinthal::function_agent
