#pragma once
// How the function agent's records travel: each text is one JSON value with
// white space around it, read strictly; writers produce compact JSON in the
// order of each record's table. The JSON layer's record tables do the work.

#include <string>
#include <string_view>
#include <utility>

#include "sdk/core/error.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/json/read_rules.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::function_agent {

// The content type a value has when its record leaves it unsaid.
inline constexpr std::string_view default_content_type = "application/octet-stream";

// A record read from a whole text. The error is the reader's message with
// the position where reading stopped; nothing of the record survives it.
// A short array form names how many elements it held, and values that are
// only stepped over nest no deeper than the rest.
inline constexpr json::ReadRules kAgentReadRules{.length_counts_elements = true, .limit_skipped_depth = true};

template <class T>
Result<T, JsonError> from_json(std::string_view text) {
  json::ReadRulesScope rules(kAgentReadRules);
  auto r = json::decode<T>(text, json::Mode::Strict);
  if (!r.ok()) return fail(std::move(r).error().error);
  return Result<T, JsonError>(std::move(r).value());
}

template <class T>
void append_json(std::string& out, const T& v) {
  json::encode_to(out, v);
}

template <class T>
std::string to_json(const T& v) {
  return json::encode(v);
}

}  // namespace corvinthal::function_agent
