/*
 * Lists a namespace's secrets and reshapes them into one page of JSON. list_secrets_json fetches
 * the whole array. secrets_page_json keeps the first page_size elements and rewrites each one as
 * createdAt, id and name. rfc3339_from_millis renders the creation time through floor division and
 * a days-to-date conversion.
 */
#include "sdk/platform/secrets.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/platform/platform_requests.hpp"

namespace corvinthal::platform {

namespace {

// Rounds toward negative infinity, whereas C++ division truncates toward zero; e.g. floor_div(-1,
// 1000) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days), exact over the whole 64-bit millisecond range.
CivilDate civil_from_days(std::int64_t z) {
  // Moves the day count's origin to 0000-03-01, so each 400-year era of 146097 days ends on a
  // February.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March; e.g. mp 10 is January, and the year is raised by one below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Years outside this window are printed as the raw millisecond count instead of a date.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

std::int64_t created_at_ms(const json::Value& element) {
  const json::Value* v = element.find("created_at_ms");
  // A missing or non-integer created_at_ms reads as 0, which renders as the epoch.
  return v && v->is_i64() ? v->as_i64() : 0;
}

json::Value member_or_null(const json::Value& element, std::string_view key) {
  const json::Value* v = element.find(key);
  return v ? *v : json::Value();
}

}  // namespace

std::string rfc3339_from_millis(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  // Floor division keeps millis and in_day non-negative. For example, ms = -1 gives secs -1,
  // millis 999, days -1 and in_day 86399, which renders as "1969-12-31T23:59:59.999+00:00".
  const auto millis = static_cast<unsigned>(ms - secs * 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const auto in_day = static_cast<unsigned>(secs - days * 86400);
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return fmt::format("{}", ms);
  // Years 0 to 9999 get exactly four digits. Other years get a sign and at least four digits; e.g.
  // 10000 gives "+10000" and -1 gives "-0001".
  std::string out = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                         : fmt::format("{:+05}", date.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day,
                 in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (millis != 0) fmt::format_to(std::back_inserter(out), ".{:03}", millis);
  out += "+00:00";
  return out;
}

std::string secrets_page_json(const json::Array& answer, std::int32_t page_size) {
  // A negative page_size keeps nothing. For example, page_size 2 on a five-element answer keeps 2
  // items and reports a total of 5.
  const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(std::max(page_size, 0)), answer.size());
  json::Array items;
  items.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const json::Value& element = answer[i];
    items.push_back(json::Value::object({
        {"createdAt", rfc3339_from_millis(created_at_ms(element))},
        {"id", member_or_null(element, "id")},
        {"name", member_or_null(element, "name")},
    }));
  }
  json::Value page = json::Value::object({
      {"items", json::Value(std::move(items))},
      {"pagination", json::Value::object({{"next", nullptr}, {"prev", nullptr}, {"total", answer.size()}})},
  });
  return json::write(page);
}

asio::awaitable<SdkResult<std::string>> list_secrets_json(const ApiClient& api, std::string_view namespace_name,
                                                          std::int32_t page_size) {
  CVT_CO_TRY_ASSIGN(std::string path, namespace_path(namespace_name));
  CVT_CO_TRY_ASSIGN(Request request, api.request(Method::Get, path + "/secrets").build());
  CVT_CO_TRY_ASSIGN(Response response, co_await api.send(std::move(request)));
  CVT_CO_TRY_ASSIGN(std::string body, co_await response.bytes());
  auto parsed = json::parse(body, json::Mode::Strict);
  // Any answer that is not an array, an object for example, fails as an HTTP decode error rather
  // than a JSON error.
  if (!parsed || !parsed->is_array())
    co_return fail(SdkError::http(HttpError::make("error decoding response body")));
  co_return secrets_page_json(parsed->as_array(), page_size);
}

}  // namespace corvinthal::platform
