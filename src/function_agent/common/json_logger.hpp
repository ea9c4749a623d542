#pragma once
// The function agent core's log: one process-wide logger, installed by the
// first FunctionAgentCore, that writes each event as one compact JSON line
// to standard error:
//
//   {"timestamp":"2026-01-02T03:04:05.000678Z","level":"INFO",
//    "message":"...",<fields in call-site order>,"target":"..."}
//
// Events below INFO are dropped at the call site, before any formatting;
// events before installation reach nothing.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace corvinthal::function_agent::logging {

enum class Level : unsigned char { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view kAgentTarget = "corvinthal_function_agent_core::agent";
inline constexpr std::string_view kRuntimeTarget = "corvinthal_function_agent_core::runtime";
inline constexpr std::string_view kBindingTarget = "_cloud_sdk::function_agent";

// One named field: text, an integer or a flag.
struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, std::uint64_t v) : name(n), value(v) {}
  Field(std::string_view n, std::int64_t v) : name(n), value(v) {}
  Field(std::string_view n, int v) : name(n), value(std::int64_t{v}) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}

  std::string_view name;
  std::variant<std::string_view, std::uint64_t, std::int64_t, bool> value;
};

// Installs the logger once per process; later calls do nothing.
void install_json_logger();

// Whether an event of this level would be written.
bool enabled(Level level) noexcept;

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Error, target, message, fields);
}

// Appends one line, line feed included, as the logger writes it.
void format_line(std::string& out, std::chrono::system_clock::time_point at, Level level,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// UTC as YYYY-MM-DDTHH:MM:SS.ffffffZ, microseconds truncated; years past
// 9999 as "+" and the number, years before 0 with their sign and at least
// four digits.
std::string utc_timestamp(std::chrono::system_clock::time_point at);
void append_utc_timestamp(std::string& out, std::chrono::system_clock::time_point at);

}  // namespace corvinthal::function_agent::logging
