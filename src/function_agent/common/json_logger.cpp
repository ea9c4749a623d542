/*
 * Formats log events and writes each one as a JSON line. log first checks enabled, which requires
 * Info or higher and a prior install_json_logger. format_line then builds the line in a per-thread
 * buffer using the timestamp helpers, and the finished line goes to standard error in a single
 * write.
 */
#include "function_agent/common/json_logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "sdk/core/json/writer.hpp"
#include "sdk/core/std_streams.hpp"

namespace corvinthal::function_agent::logging {

namespace {

// Set once by install_json_logger with release ordering and read with acquire ordering in enabled.
std::atomic<bool> g_installed{false};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only if the level holds a value outside the enumerators.
  return "ERROR";
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), valid for every day a time_point can name.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The count is shifted to start at 0000-03-01, so each leap day falls at the end of a computed
  // year; 146097 is the number of days in a 400-year Gregorian cycle.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March here, so mp 10 and 11 are January and February of the following
  // year, which is why the year is then incremented.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

void append_utc_timestamp(std::string& out, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const std::int64_t us = duration_cast<microseconds>(at.time_since_epoch()).count();
  // Example: one microsecond before the epoch gives days 0 and rest -1, which is corrected to day
  // -1 and rest 86399999999, printing 1969-12-31T23:59:59.999999Z.
  std::int64_t days = us / 86'400'000'000;
  std::int64_t rest = us % 86'400'000'000;
  if (rest < 0) {  // truncation towards the past, not towards 1970
    rest += 86'400'000'000;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  const std::int64_t secs = rest / 1'000'000;
  // Only years 0 to 9999 print unsigned; year -1 prints as -0001 and year 10000 as +10000.
  if (year > 9999)
    fmt::format_to(std::back_inserter(out), "+{}", year);
  else if (year < 0)
    fmt::format_to(std::back_inserter(out), "-{:04}", -year);
  else
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", month, day, secs / 3600,
                 secs / 60 % 60, secs % 60, rest % 1'000'000);
}

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  std::string out;
  append_utc_timestamp(out, at);
  return out;
}

void format_line(std::string& out, std::chrono::system_clock::time_point at, Level level,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  out += "{\"timestamp\":\"";
  append_utc_timestamp(out, at);
  out += "\",\"level\":\"";
  out += level_name(level);
  out += "\",\"message\":";
  json::write_string(out, message);
  // Fields follow the message in call order, and their names are not checked, so a repeated name
  // appears twice in the line.
  for (const Field& f : fields) {
    out += ',';
    json::write_string(out, f.name);
    out += ':';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Int fields were widened to int64_t by the Field constructor, so they land in the final
          // branch.
          if constexpr (std::is_same_v<V, std::string_view>)
            json::write_string(out, v);
          else if constexpr (std::is_same_v<V, bool>)
            json::write_bool(out, v);
          else if constexpr (std::is_same_v<V, std::uint64_t>)
            json::write_u64(out, v);
          else
            json::write_i64(out, v);
        },
        f.value);
  }
  out += ",\"target\":";
  json::write_string(out, target);
  out += "}\n";
}

void install_json_logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The colour setting of the writer: JSON lines carry no colour codes,
    // so it is read for parity with other writers and changes nothing.
    [[maybe_unused]] const bool no_color = std::getenv("NO_COLOR") != nullptr;
    g_installed.store(true, std::memory_order_release);
  });
}

bool enabled(Level level) noexcept {
  return level >= Level::Info && g_installed.load(std::memory_order_acquire);
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  // Reused for each call on a thread, so a line needs no fresh allocation and concurrent log calls
  // never share a buffer.
  thread_local std::string buffer;
  buffer.clear();
  format_line(buffer, std::chrono::system_clock::now(), level, target, message, fields);
  // A closed standard error swallows the line; any other failure has
  // nowhere to be reported.
  (void)std_streams::write_stderr(buffer);
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);  // one huge event keeps no huge buffer
}

}  // namespace corvinthal::function_agent::logging
