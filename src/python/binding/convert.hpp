#pragma once
// The argument conversions. Each is a tag type with the C++ type it yields
// and a `convert` that reads one matched argument (nullptr when the caller
// did not give it). A TypeError of a conversion is raised again as a
// TypeError naming the argument around the conversion's own text; any other
// error (OverflowError of a count, UnicodeEncodeError of a lone surrogate)
// passes unchanged. A value of the wrong type reads "'{type}' object is not
// an instance of '{str|bool|dict|tuple|Sequence}'" (raise_not_an_instance),
// the same for every class.
//
//   Text      str                                  -> std::string
//   OptText   omitted or None: absent; else str    -> std::optional<std::string>
//   Flag      True/False or a NumPy bool; omitted: False  -> bool
//   Count     int or index conversion, 0..2^64-1   -> std::uint64_t
//   Int       int or index conversion, signed 64-bit -> std::int64_t
//   OptCount  omitted or None: absent; else Count  -> std::optional<std::uint64_t>
//   CountOr<D> omitted: D; else Count (None refused) -> std::uint64_t
//   Seconds   omitted or None: absent; else float conversion
//                                                  -> std::optional<double>
//             (then checked by positive_duration_secs in the method)
//   U16       int 0..65535 (index conversion; outside: OverflowError)
//                                                  -> std::uint16_t
//   I32       int in the signed 32-bit range (likewise) -> std::int32_t
//   Real      float or int (float conversion; None refused) -> double
//   TextSeq   a sequence of str; a str itself refused -> std::vector<std::string>
//   Defaulted<Conv, D>  omitted: D::value; else Conv (None as Conv takes it)
//   OptInt    omitted or None: absent; else Int    -> std::optional<std::int64_t>
//   OptFloat  omitted or None: absent; else Real   -> std::optional<double>
//   OptStrMap omitted or None: absent; else a dict (or subclass) whose keys
//             and values are str, as pairs in the dict's iteration order
//                                     -> std::optional<std::vector<std::pair<std::string, std::string>>>
//   Object    omitted or None: empty; else the object itself -> Ref (owned)
//   ByteSeq   bytes, bytearray or a sequence of ints 0..255 (read in
//             iteration order; an int outside it is an OverflowError);
//             str refused
//                                                  -> std::vector<std::uint8_t>
//   ByteText  as ByteSeq                           -> std::string (bytes)
//   TupleSeq<C...>  a sequence (not str) of tuples of exactly sizeof...(C)
//             items, each item converted by its C
//                                                  -> std::vector<std::tuple<...>>
//
// A conversion that takes an omitted argument says which default text of
// the signature it stands for, as `static constexpr bool takes_default(text)`;
// the others serve only parameters without a default.
//
// Python str may hold NUL: texts keep their length and never go through C
// strings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "python/binding/py.hpp"
#include "python/binding/signature.hpp"

namespace corvinthal::py {

struct Text {
  using type = std::string;
  static bool convert(PyObject* o, type& out);
};
struct Flag {
  using type = bool;
  static constexpr bool takes_default(std::string_view text) { return text == "False"; }
  static bool convert(PyObject* o, type& out);
};
struct Count {
  using type = std::uint64_t;
  static bool convert(PyObject* o, type& out);
};
struct Int {
  using type = std::int64_t;
  static bool convert(PyObject* o, type& out);
};
struct ByteSeq {
  using type = std::vector<std::uint8_t>;
  static bool convert(PyObject* o, type& out);
};
// Large archives are taken once, straight into the text that is sent.
struct ByteText {
  using type = std::string;
  static bool convert(PyObject* o, type& out);
};

namespace detail {
// True for a sequence that is not a str; false with the TypeError set (a
// str is refused as "a text, not '{wanted}'").
bool require_sequence(PyObject* o, std::string_view wanted);
// The length of a sequence that is not a str; false with a TypeError set.
bool sequence_length(PyObject* o, Py_ssize_t& length);
// How a tuple of another length is refused: a TypeError, which the caller
// names with its argument, or a ValueError left unnamed, for the methods
// whose contract fixes that one.
enum class TupleLengthError { Type, Value };
// Checks that `o` is a tuple of `length` items; false with the TypeError
// of another type or "expected tuple of length {}, but got tuple of length
// {}" set.
bool check_tuple(PyObject* o, Py_ssize_t length, TupleLengthError kind = TupleLengthError::Type);

// Makes room for the items a sequence says it holds, at most about 1 MiB of
// them ahead: a length is the object's own claim (a __len__ may say 10**12),
// and past the bound the vector grows with the items actually read.
template <class Vector>
void reserve_for_length(Vector& out, Py_ssize_t claimed) {
  constexpr std::size_t kAhead =
      std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(typename Vector::value_type));
  if (claimed > 0) out.reserve(std::min(static_cast<std::size_t>(claimed), kAhead));
}
}  // namespace detail

template <detail::TupleLengthError kLengthError, class... Conv>
struct TupleSeqOf {
  using type = std::vector<std::tuple<typename Conv::type...>>;
  static bool convert(PyObject* o, type& out) {
    if (!o) return false;
    Py_ssize_t n = 0;
    if (!detail::sequence_length(o, n)) return false;
    out.clear();
    detail::reserve_for_length(out, n);
    // Read to the end of the items, whatever the length said.
    Ref it(PyObject_GetIter(o));
    if (!it) return false;
    while (Ref item{PyIter_Next(it.get())}) {
      if (!detail::check_tuple(item.get(), sizeof...(Conv), kLengthError)) return false;
      auto& converted = out.emplace_back();
      const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (Conv::convert(PyTuple_GetItem(item.get(), I), std::get<I>(converted)) && ...);
      }(std::index_sequence_for<Conv...>{});
      if (!ok) return false;
    }
    return !PyErr_Occurred();
  }
};
template <class... Conv>
using TupleSeq = TupleSeqOf<detail::TupleLengthError::Type, Conv...>;
template <class... Conv>
using TupleSeqLengthValueError = TupleSeqOf<detail::TupleLengthError::Value, Conv...>;

struct U16 {
  using type = std::uint16_t;
  static bool convert(PyObject* o, type& out);
};
struct I32 {
  using type = std::int32_t;
  static bool convert(PyObject* o, type& out);
};
using Int32 = I32;
struct Real {
  using type = double;
  static bool convert(PyObject* o, type& out);
};
struct StrMap {
  using type = std::vector<std::pair<std::string, std::string>>;
  static bool convert(PyObject* o, type& out);
};
struct Object {
  using type = Ref;
  static bool convert(PyObject* o, type& out) {
    out = (o == nullptr || o == Py_None) ? Ref() : Ref::borrowed(o);
    return true;
  }
};
struct TextSeq {
  using type = std::vector<std::string>;
  static bool convert(PyObject* o, type& out);
};

// Omitted: the default `D::value`; otherwise the conversion `Conv`.
template <class Conv, class D>
struct Defaulted {
  using type = typename Conv::type;
  static constexpr bool takes_default(std::string_view text) { return !text.empty(); }
  static bool convert(PyObject* o, type& out) {
    if (!o) {
      out = type(D::value);
      return true;
    }
    return Conv::convert(o, out);
  }
};

// Omitted or None: absent; otherwise the conversion `Conv`.
template <class Conv>
struct Optional {
  using type = std::optional<typename Conv::type>;
  // "None", or the value the method puts in place of an absent one.
  static constexpr bool takes_default(std::string_view text) { return !text.empty(); }
  static bool convert(PyObject* o, type& out) {
    if (!o || o == Py_None) {
      out.reset();
      return true;
    }
    return Conv::convert(o, out.emplace());
  }
};
using OptText = Optional<Text>;
using OptCount = Optional<Count>;
using Seconds = Optional<Real>;
using OptInt = Optional<Int>;
using OptFloat = Optional<Real>;
using OptStrMap = Optional<StrMap>;

// Omitted: the default the signature shows; anything given, None included,
// goes through Count.
template <std::uint64_t Default>
struct CountOr {
  using type = std::uint64_t;
  static constexpr bool takes_default(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return !text.empty() && n == Default;
  }
  static bool convert(PyObject* o, type& out) {
    if (!o) {
      out = Default;
      return true;
    }
    return Count::convert(o, out);
  }
};

// A str as UTF-8 bytes with its length; false with the error set.
bool text_of(PyObject* o, std::string& out);

// Re-raises a TypeError in flight as "argument '{name}': {text}", keeping
// the original's cause; other errors are left as they are.
void name_argument_in_type_error(std::string_view name);

// The converted arguments of one call, as a tuple in signature order; the
// first failure ends the conversion with its error set.
template <class... Conv>
std::optional<std::tuple<typename Conv::type...>> convert_args(const ArgSpec& spec,
                                                               PyObject* const* values) {
  std::optional<std::tuple<typename Conv::type...>> out(std::in_place);
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      if (Conv::convert(values[I], std::get<I>(*out))) return true;
      name_argument_in_type_error(spec.params[I]);
      return false;
    }() && ...);
  }(std::index_sequence_for<Conv...>{});
  if (!ok) out.reset();
  return out;
}

// `convert_args` for a tuple of conversion tags.
template <class Tuple>
struct ArgConversions;
template <class... Conv>
struct ArgConversions<std::tuple<Conv...>> {
  using type = std::tuple<typename Conv::type...>;
  static constexpr std::size_t size = sizeof...(Conv);
  static std::optional<type> convert(const ArgSpec& spec, PyObject* const* values) {
    return convert_args<Conv...>(spec, values);
  }
};

}  // namespace corvinthal::py
