#pragma once
// The static description of a method's parameters, derived at compile time
// from the same text signature that its doc string shows, so the two cannot
// drift apart.
//
//   "sandbox_id, sandbox_url=None"  ->  names {sandbox_id, sandbox_url},
//                                       required 1
//
// Every parameter may be given by position or by keyword; the leading
// parameters without a default are required. A parameter that was not
// given reaches its conversion as absent, and the conversion applies the
// default the signature shows (methods.hpp checks at compile time that each
// conversion can).

#include <array>
#include <cstddef>
#include <string_view>

namespace corvinthal::py {

// What argument matching reads; one per method (and form) and per
// constructor, in static storage.
struct ArgSpec {
  std::string_view class_name;  // "CloudSandboxClient"; empty for module functions
  std::string_view function;    // "get_sandbox_json", "__new__"
  std::string_view suffix;      // "" or "_async": the awaitable form's name
  const std::string_view* params;
  std::size_t count;
  std::size_t required;
};

namespace detail {

constexpr std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace detail

constexpr std::size_t param_count(std::string_view signature) {
  if (detail::trim_blanks(signature).empty()) return 0;
  std::size_t n = 1;
  for (char c : signature)
    if (c == ',') ++n;
  return n;
}

template <std::size_t N>
struct ParamList {
  std::array<std::string_view, N> names{};
  // Where the default each parameter shows ("None", "False", "1000") sits
  // in the signature: offset and size, 0 and 0 for a parameter without.
  // (Positions rather than views: g++ 12 cannot copy views out of this
  // table in a constant expression.)
  std::array<std::size_t, N> default_offset{};
  std::array<std::size_t, N> default_size{};
  std::size_t required = 0;
};

template <std::size_t N>
constexpr ParamList<N> parse_params(std::string_view signature) {
  ParamList<N> out;
  const char* const start = signature.data();
  bool defaults_started = false;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t comma = signature.find(',');
    std::string_view item = detail::trim_blanks(signature.substr(0, comma));
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (!defaults_started) ++out.required;
    } else {
      defaults_started = true;
      const std::string_view shown = detail::trim_blanks(item.substr(eq + 1));
      out.default_offset[i] = static_cast<std::size_t>(shown.data() - start);
      out.default_size[i] = shown.size();
      item = detail::trim_blanks(item.substr(0, eq));
    }
    out.names[i] = item;
    if (comma == std::string_view::npos) break;
    signature.remove_prefix(comma + 1);
  }
  return out;
}

// The parameter list of a method or constructor definition `D` (a type with
// `static constexpr std::string_view signature`).
template <class D>
inline constexpr auto params_of = parse_params<param_count(D::signature)>(D::signature);

}  // namespace corvinthal::py
