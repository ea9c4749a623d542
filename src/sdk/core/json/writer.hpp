#pragma once
// Compact JSON output. Everything appends to a std::string; nothing here can
// fail. Records are written by their field tables (record.hpp); these are
// the pieces they and the generic value share.

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/json/value.hpp"

namespace corvinthal::json {

// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r for
// those controls, \u00xx (lower-case hex) for the other controls, every
// other byte (0x7F and non-ASCII included) as it is.
void write_string(std::string& out, std::string_view s);
// The length of what write_string writes for s.
std::size_t string_size(std::string_view s) noexcept;
// A JSON string of the same length as write_string(s), holding none of s:
// stands in for secret text where only the size matters.
void write_masked_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
// The shortest text that reads back to the same double, always with a
// decimal point or an exponent (2.0, 1e20, 1.5e-7, 0.0001); null when the
// value is not finite.
void write_f64(std::string& out, double v);
void write_bool(std::string& out, bool v);
inline void write_null(std::string& out) { out.append("null", 4); }

// The float text of write_f64 for a finite value (also used by error texts).
std::string format_f64(double v);

// Generic objects come out in their byte order.
void write_value(std::string& out, const Value& v);
std::string write(const Value& v);
// One member or element per line, `indent` spaces per level, ": " after
// keys, no newline after the last bracket; keys in byte order.
std::string write_indented(const Value& v, std::size_t indent = 2);

}  // namespace corvinthal::json
