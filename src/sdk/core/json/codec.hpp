#pragma once
// Codec<T>: how one C++ type is read, written and turned into a generic
// value. The record and union tables (record.hpp, union.hpp) call these for
// their members; records and unions have codecs of their own that run the
// tables.
//
// Every codec has
//   static bool read(Reader&, T& out);    // out is freshly default-made
//   static void write(std::string&, const T&);
//   static Value to_value(const T&);
// and may have
//   static void write_sorted(std::string&, const T&);
// which writes exactly write(to_value(v)) without building the value: the
// keys of every record inside in byte order. A codec without it gets that
// text through to_value (see sorted_write below).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/types.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/core/json/writer.hpp"

namespace corvinthal::json {

struct RecordInfo;
struct UnionInfo;

template <class T>
struct Codec;

// A record declares `static const json::RecordInfo& json_record();`, a union
// `static const json::UnionInfo& json_union();`, an enumeration (a C++ enum
// class with values 0..N-1) a free function `const json::UnionInfo&
// json_enum(E)` found by argument-dependent lookup.
template <class T>
concept JsonRecord = requires {
  { T::json_record() } -> std::same_as<const RecordInfo&>;
};
template <class T>
concept JsonUnion = requires {
  { T::json_union() } -> std::same_as<const UnionInfo&>;
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T t) {
  { json_enum(t) } -> std::same_as<const UnionInfo&>;
};

// The table engines (record.cpp, union.cpp).
bool read_record(Reader& r, const RecordInfo& info, void* obj);
void write_record(std::string& out, const RecordInfo& info, const void* obj);
void write_record_sorted(std::string& out, const RecordInfo& info, const void* obj);
Value record_to_value(const RecordInfo& info, const void* obj);
bool read_union(Reader& r, const UnionInfo& info, void* obj);
void write_union(std::string& out, const UnionInfo& info, const void* obj);
void write_union_sorted(std::string& out, const UnionInfo& info, const void* obj);
Value union_to_value(const UnionInfo& info, const void* obj);

// The text of write(to_value(v)).
template <class T>
void sorted_write(std::string& out, const T& v) {
  if constexpr (requires { Codec<T>::write_sorted(out, v); })
    Codec<T>::write_sorted(out, v);
  else
    write_value(out, Codec<T>::to_value(v));
}

// --- scalars ------------------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(std::string& out, bool v) { write_bool(out, v); }
  static void write_sorted(std::string& out, bool v) { write(out, v); }
  static Value to_value(bool v) { return Value(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static void write_sorted(std::string& out, const std::string& v) { write(out, v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static constexpr std::string_view name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  static bool read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!r.read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), name()))
        return false;
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!r.read_u64(v, std::numeric_limits<I>::max(), name())) return false;
      out = static_cast<I>(v);
    }
    return true;
  }
  static void write(std::string& out, I v) {
    if constexpr (std::is_signed_v<I>)
      write_i64(out, v);
    else
      write_u64(out, v);
  }
  static void write_sorted(std::string& out, I v) { write(out, v); }
  static Value to_value(I v) {
    if constexpr (std::is_signed_v<I>)
      return Value(static_cast<long long>(v));
    else
      return Value(static_cast<unsigned long long>(v));
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static void write(std::string& out, double v) { write_f64(out, v); }
  static void write_sorted(std::string& out, double v) { write(out, v); }
  static Value to_value(double v) { return std::isfinite(v) ? Value(v) : Value(); }
};

// Any JSON value, kept as the generic value.
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.parse_value(out); }
  static void write(std::string& out, const Value& v) { write_value(out, v); }
  static void write_sorted(std::string& out, const Value& v) { write(out, v); }
  static Value to_value(const Value& v) { return v; }
};

// Standard base64 text. The decoding error is placed by the enclosing
// container, as a check after the string was read.
template <>
struct Codec<Bytes> {
  static bool read(Reader& r, Bytes& out) {
    std::string_view s;
    if (!r.read_str(s)) return false;
    std::string error;
    if (!base64_decode(s, out.data, error)) return r.fail_data(std::move(error));
    return true;
  }
  static void write(std::string& out, const Bytes& v) { write_string(out, base64_encode(v.view())); }
  static void write_sorted(std::string& out, const Bytes& v) { write(out, v); }
  static Value to_value(const Bytes& v) { return Value(base64_encode(v.view())); }
};

template <>
struct Codec<Uuid> {
  static bool read(Reader& r, Uuid& out) {
    std::string_view s;
    if (!r.read_str(s, "a formatted UUID string")) return false;
    std::string error;
    if (Uuid::parse(s, out, error)) return true;
    r.fail_data("UUID parsing failed: " + error);
    r.fix_position();
    return false;
  }
  static void write(std::string& out, const Uuid& v) { write_string(out, v.to_string()); }
  static void write_sorted(std::string& out, const Uuid& v) { write(out, v); }
  static Value to_value(const Uuid& v) { return Value(v.to_string()); }
};

namespace detail {
inline thread_local bool mask_secrets = false;
}

// While one lives, the writers of this thread put a mask of the same length
// where secret text would go (see encode_secret_to).
class MaskSecrets {
 public:
  MaskSecrets() noexcept : previous_(detail::mask_secrets) { detail::mask_secrets = true; }
  ~MaskSecrets() { detail::mask_secrets = previous_; }
  MaskSecrets(const MaskSecrets&) = delete;
  MaskSecrets& operator=(const MaskSecrets&) = delete;

 private:
  bool previous_;
};

// Secret text: an invalid type names only the kind of value found, and the
// scratch space that held an escaped secret is wiped whatever the outcome.
template <>
struct Codec<SecretString> {
  static bool read(Reader& r, SecretString& out) {
    std::string_view s;
    bool ok = r.read_str(s, "a string", /*redact=*/true);
    if (ok) out.assign(s);
    r.scratch().wipe();
    return ok;
  }
  static void write(std::string& out, const SecretString& v) {
    if (detail::mask_secrets)
      write_masked_string(out, v.view());
    else
      write_string(out, v.view());
  }
  // The generic value holds the text itself, masked or not.
  static void write_sorted(std::string& out, const SecretString& v) { write_string(out, v.view()); }
  static Value to_value(const SecretString& v) { return Value(v.view()); }
};

// --- wrappers -----------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    bool null = false;
    if (!r.try_null(null)) return false;
    if (null) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      write_null(out);
  }
  static void write_sorted(std::string& out, const std::optional<T>& v) {
    if (v)
      sorted_write(out, *v);
    else
      write_null(out);
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

template <class T>
struct Codec<Tristate<T>> {
  static bool read(Reader& r, Tristate<T>& out) {
    bool null = false;
    if (!r.try_null(null)) return false;
    if (null) {
      out.set_null();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static void write(std::string& out, const Tristate<T>& v) {
    if (v.present())
      Codec<T>::write(out, v.value());
    else
      write_null(out);
  }
  static void write_sorted(std::string& out, const Tristate<T>& v) {
    if (v.present())
      sorted_write(out, v.value());
    else
      write_null(out);
  }
  static Value to_value(const Tristate<T>& v) {
    return v.present() ? Codec<T>::to_value(v.value()) : Value();
  }
};

// --- containers ---------------------------------------------------------------

namespace detail {
// A container's closing after its elements: step over the closing, then
// give an unplaced error of the elements the current position.
inline bool close_seq(Reader& r, bool ok) {
  r.leave();
  ok = r.end_seq(ok);
  if (!ok) r.fix_position();
  return ok;
}
inline bool close_map(Reader& r, bool ok) {
  r.leave();
  ok = r.end_map(ok);
  if (!ok) r.fix_position();
  return ok;
}
// Steps to the opening bracket; false with the invalid-type error when the
// value is something else.
inline bool open(Reader& r, char bracket, std::string_view expected) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != bracket) return r.invalid_type_here(expected);
  if (!r.enter()) return false;
  r.eat();
  return true;
}
bool stable_key(const Reader& r, std::string_view key);
}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (!detail::open(r, '[', "a sequence")) return false;
    bool first = true, ok = true;
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      if (!r.next_element(first, more)) {
        ok = false;
        break;
      }
      if (!more) break;
      if (!Codec<T>::read(r, out.emplace_back())) {
        r.push_path(PathSegment::element(i));
        ok = false;
        break;
      }
    }
    return detail::close_seq(r, ok);
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
  static void write_sorted(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      sorted_write(out, v[i]);
    }
    out.push_back(']');
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return Value(std::move(a));
  }
};

// A pair as a JSON array of exactly two values ("a tuple of size 2"); a
// short array fails with its length, a longer one at the extra element.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view kExpected = "a tuple of size 2";
  static bool read(Reader& r, std::pair<A, B>& out) {
    if (!detail::open(r, '[', kExpected)) return false;
    bool first = true;
    bool ok = element<A>(r, first, 0, out.first) && element<B>(r, first, 1, out.second);
    return detail::close_seq(r, ok);
  }
  static void write(std::string& out, const std::pair<A, B>& v) {
    out.push_back('[');
    Codec<A>::write(out, v.first);
    out.push_back(',');
    Codec<B>::write(out, v.second);
    out.push_back(']');
  }
  static void write_sorted(std::string& out, const std::pair<A, B>& v) {
    out.push_back('[');
    sorted_write(out, v.first);
    out.push_back(',');
    sorted_write(out, v.second);
    out.push_back(']');
  }
  static Value to_value(const std::pair<A, B>& v) {
    return Value(Array{Codec<A>::to_value(v.first), Codec<B>::to_value(v.second)});
  }

 private:
  template <class E>
  static bool element(Reader& r, bool& first, std::size_t i, E& out) {
    bool more = false;
    if (!r.next_element(first, more)) return false;
    if (!more) return r.fail_invalid_length(i, kExpected);
    if (Codec<E>::read(r, out)) return true;
    r.push_path(PathSegment::element(i));
    return false;
  }
};

// Text keys in byte order; a key given twice keeps its last value.
template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
  using Map = std::map<std::string, T, Cmp>;
  static bool read(Reader& r, Map& out) {
    if (!detail::open(r, '{', "a map")) return false;
    bool first = true, ok = true;
    for (;;) {
      bool more = false;
      std::string_view k;
      if (!r.next_key(first, more, k)) {
        r.push_path(PathSegment::unknown());
        ok = false;
        break;
      }
      if (!more) break;
      std::string key(k);
      T item{};
      if (!r.parse_colon() || !Codec<T>::read(r, item)) {
        r.push_path(PathSegment::field(std::move(key)));
        ok = false;
        break;
      }
      out.insert_or_assign(std::move(key), std::move(item));
    }
    return detail::close_map(r, ok);
  }
  static void write(std::string& out, const Map& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      Codec<T>::write(out, v);
    }
    out.push_back('}');
  }
  // Maps in another key order go through the generic value.
  static void write_sorted(std::string& out, const Map& m)
    requires(std::is_same_v<Cmp, std::less<std::string>> || std::is_same_v<Cmp, std::less<>>)
  {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      sorted_write(out, v);
    }
    out.push_back('}');
  }
  static Value to_value(const Map& m) {
    Object o;
    for (const auto& [k, v] : m) o.emplace(k, Codec<T>::to_value(v));
    return Value(std::move(o));
  }
};

// --- tables ---------------------------------------------------------------------

template <class T>
  requires JsonRecord<T>
struct Codec<T> {
  static bool read(Reader& r, T& out) { return read_record(r, T::json_record(), &out); }
  static void write(std::string& out, const T& v) { write_record(out, T::json_record(), &v); }
  static void write_sorted(std::string& out, const T& v) {
    write_record_sorted(out, T::json_record(), &v);
  }
  static Value to_value(const T& v) { return record_to_value(T::json_record(), &v); }
};

template <class T>
  requires JsonUnion<T>
struct Codec<T> {
  static bool read(Reader& r, T& out) { return read_union(r, T::json_union(), &out); }
  static void write(std::string& out, const T& v) { write_union(out, T::json_union(), &v); }
  static void write_sorted(std::string& out, const T& v) {
    write_union_sorted(out, T::json_union(), &v);
  }
  static Value to_value(const T& v) { return union_to_value(T::json_union(), &v); }
};

template <class T>
  requires JsonEnum<T>
struct Codec<T> {
  static bool read(Reader& r, T& out) { return read_union(r, json_enum(T{}), &out); }
  static void write(std::string& out, const T& v) { write_union(out, json_enum(T{}), &v); }
  static void write_sorted(std::string& out, const T& v) { write(out, v); }
  static Value to_value(const T& v) { return union_to_value(json_enum(T{}), &v); }
};

}  // namespace corvinthal::json
