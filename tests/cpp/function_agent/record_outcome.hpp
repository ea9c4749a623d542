#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "function_agent/records/json_io.hpp"
#include "support/secret_release.hpp"

namespace corvinthal::function_agent::testing {

// "ok: <the record written back>" or the reader's error text, so that one
// table row states a whole outcome.
template <class T>
std::string outcome(std::string_view text) {
  auto r = from_json<T>(text);
  if (r.ok()) return "ok: " + to_json(*r);
  return r.error().text();
}

template <class T>
T read_ok(std::string_view text) {
  auto r = from_json<T>(text);
  if (!r.ok()) ADD_FAILURE() << r.error().text() << "\n  reading " << text;
  return r.ok() ? std::move(r).value() : T{};
}

struct Row {
  std::string input;
  std::string expected;
};

using cvt_test::ReleaseWatch;

}  // namespace corvinthal::function_agent::testing
