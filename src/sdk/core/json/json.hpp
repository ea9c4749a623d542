#pragma once
// The JSON layer in one include: generic values, the reader and writer,
// record and union tables, and the entry points below.
//
// Declaring a record (see record.hpp for every modifier, union.hpp for
// unions and enumerations):
//
//   struct BlobReference {
//     std::string uri;
//     std::uint64_t size_bytes = 0;
//     std::optional<std::string> sha256;
//     static const json::RecordInfo& json_record();
//   };
//   const json::RecordInfo& BlobReference::json_record() {
//     static const json::RecordInfo& info =
//         json::record<BlobReference>("struct BlobReference")
//             .field<&BlobReference::uri>("uri")
//             .field<&BlobReference::size_bytes>("size_bytes")
//             .field<&BlobReference::sha256>("sha256").skip_if_none()
//             .build();
//     return info;
//   }
//
// Using it:
//
//   auto r = json::decode<BlobReference>(body, json::Mode::Lenient);
//   if (!r) return fail(r.error().to_sdk_error());   // SdkError::decode(path, error)
//   SdkResult<BlobReference> s = json::decode_sdk<BlobReference>(body, json::Mode::Lenient);
//   std::string text = json::encode(*r);             // compact, declared key order
//   json::Value v = json::to_value(*r);              // keys in byte order
//   std::string sorted = json::encode_sorted(*r);    // json::write(v), without v
//   std::string line = json::debug_text(*r);        // BlobReference { uri: "...", ... }
//
// Records, unions, enumerations, std::optional, Tristate, std::vector,
// std::map<std::string, T>, Value, Bytes, Uuid, SecretString, bool, double
// and the integer types all work as top-level types and as members.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/codec.hpp"
#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/record.hpp"
#include "sdk/core/json/types.hpp"
#include "sdk/core/json/union.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/core/json/writer.hpp"

namespace corvinthal::json {

// Why a decode failed: the path of the member being read (outermost first)
// and the reader's error.
struct DecodeFailure {
  std::vector<PathSegment> path;
  JsonError error;

  SdkError to_sdk_error() const& { return SdkError::decode(path, error); }
  SdkError to_sdk_error() && { return SdkError::decode(std::move(path), std::move(error)); }
  bool operator==(const DecodeFailure&) const = default;
};

// Reads one T from the reader's position (for composing readers, e.g. over
// a stream event's data).
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}

template <class T>
Result<T, DecodeFailure> decode(std::string_view text, Mode mode = Mode::Strict) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || (mode == Mode::Strict && !r.finish())) {
    // Errors raised while a union re-reads what it set aside have no place
    // of their own; every error text still names where reading stopped.
    r.fix_position();
    std::vector<PathSegment> path = r.take_path();
    return fail(DecodeFailure{std::move(path), r.take_error()});
  }
  return Result<T, DecodeFailure>(std::move(out));
}

template <class T>
SdkResult<T> decode_sdk(std::string_view text, Mode mode = Mode::Strict) {
  auto r = decode<T>(text, mode);
  if (!r.ok()) return fail(std::move(r).error().to_sdk_error());
  return SdkResult<T>(std::move(r).value());
}

// Reads a T from a generic value, as from a value set aside by an enclosing
// union: errors carry neither position nor path.
template <class T>
Result<T, JsonError> decode_value(const Value& v) {
  std::string text = write(v);
  Reader r(text.data(), text.data(), text.data() + text.size());
  T out{};
  if (!Codec<T>::read(r, out)) return fail(r.take_error());
  return Result<T, JsonError>(std::move(out));
}

template <class T>
void encode_to(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}

// Appends v's text to out without letting go of any block that held secret
// text on the way: a first pass with the secrets masked grows out to its
// final size, the second writes the real text into that room. What out held
// before is the caller's to look after.
template <class T>
void encode_secret_to(std::string& out, const T& v) {
  const std::size_t start = out.size();
  {
    MaskSecrets mask;
    Codec<T>::write(out, v);
  }
  [[maybe_unused]] const std::size_t size = out.size();
  [[maybe_unused]] const std::size_t capacity = out.capacity();
  out.resize(start);
  Codec<T>::write(out, v);
  assert(out.size() == size && out.capacity() == capacity);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

// Appends the text of write(to_value(v)), written straight from v: every
// record's keys in byte order, skipped members left out, secrets in clear.
template <class T>
void encode_sorted_to(std::string& out, const T& v) {
  sorted_write(out, v);
}

template <class T>
std::string encode_sorted(const T& v) {
  std::string out;
  sorted_write(out, v);
  return out;
}

template <class T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace corvinthal::json
