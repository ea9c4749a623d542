#pragma once

#include <string>
#include <string_view>

#include "sdk/core/json/json.hpp"

namespace corvinthal::json::testing {

// "ok: <the record written back>" or "<path>: <error text>" (no path prefix
// when the path is empty), so one table row states a whole outcome.
template <class T>
std::string outcome(std::string_view text, Mode mode = Mode::Strict) {
  auto r = decode<T>(text, mode);
  if (r.ok()) return "ok: " + encode(*r);
  std::string path = format_field_path(r.error().path);
  return (path.empty() ? "" : path + ": ") + r.error().error.text();
}

struct Row {
  std::string input;
  std::string expected;
};

}  // namespace corvinthal::json::testing
