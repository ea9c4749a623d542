#pragma once
// Records: a struct declared once as a table of fields. The reader, the
// writer and the conversion to a generic value all run from that table.
//
//   struct GpuResources {
//     std::uint32_t count = 0;
//     std::string model;
//     static const json::RecordInfo& json_record();
//   };
//
//   const json::RecordInfo& GpuResources::json_record() {
//     static const json::RecordInfo& info =
//         json::record<GpuResources>("struct GPUResources")
//             .field<&GpuResources::count>("count")
//             .field<&GpuResources::model>("model")
//             .build();
//     return info;
//   }
//
// Each field() may be followed by modifiers that apply to it:
//   .alias("id")          a second key read into the same field (never written)
//   .required()           the key must be present (the default for types that
//                         are not std::optional / Tristate)
//   .defaulted()          an absent key, or a missing trailing element of the
//                         array form, leaves the member as the struct's
//                         initialiser made it; null is still refused unless
//                         the type is optional
//   .skip_if_none()       writer leaves the key out when the optional is empty
//                         (Tristate fields: when not mentioned, the default)
//   .skip_if_empty()      ... when the string / list / map / bytes is empty, or
//                         the nested record would write no member ("{}")
//   .skip_if_default()    ... when equal to the struct's initial value (scalars,
//                         texts, bytes and UUIDs)
// A std::optional member takes null and an absent key as none; in the array
// form its element is still needed unless the field is .defaulted().
//
// Record options: .deny_unknown_fields() refuses keys the table does not
// define; .no_array_form() refuses the array form. flatten<&T::m>() merges a
// record or a tag-inside union member into this object (the record then has
// no array form). The expecting text is given whole ("struct X", or "struct
// variant U::V" for a union variant); the array form's text adds "with N
// elements".

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/core/json/codec.hpp"
#include "sdk/core/json/debug.hpp"

namespace corvinthal::json {

// Record tables are built on first use, behind a guard; one a runtime thread
// is building when the process forks stays half-built in the child, whose
// first use then waits for ever. Each file of tables registers a function
// that builds them (at load, one thread), and the module runs them all before
// it starts the runtime's threads.
bool register_primer(void (*prime)());
void prime_records();

struct FieldInfo {
  enum class Skip : std::uint8_t { Never, IfNone, IfEmpty, IfDefault };

  std::string_view name;
  std::string key;  // name as written before the value: "name":
  std::vector<std::string_view> aliases;
  bool absent_ok = false;      // an absent key leaves the member as it is
  bool array_default = false;  // so does a missing element of the array form
  Skip skip = Skip::Never;

  // Operations on the member of a record `obj`.
  bool (*read)(Reader&, void* obj) = nullptr;
  void (*write)(std::string&, const void* obj) = nullptr;
  void (*write_sorted)(std::string&, const void* obj) = nullptr;
  Value (*to_value)(const void* obj) = nullptr;
  void (*debug)(std::string&, const void* obj) = nullptr;
  bool (*is_none)(const void* obj) = nullptr;
  bool (*is_empty)(const void* obj) = nullptr;
  bool (*is_default)(const void* obj) = nullptr;

  // Flattened members: the member's own table and its address.
  const RecordInfo* flat_record = nullptr;
  const UnionInfo* flat_union = nullptr;
  void* (*member)(void* obj) = nullptr;
  const void* (*cmember)(const void* obj) = nullptr;

  bool flattened() const noexcept { return flat_record || flat_union; }
  bool skipped(const void* obj) const;
};

struct RecordInfo {
  RecordInfo() = default;
  RecordInfo(RecordInfo&&) = default;
  // Tables are referred to, never copied: a copy in a function-local static
  // would be destroyed at exit while other threads still read it.
  RecordInfo(const RecordInfo&) = delete;
  RecordInfo& operator=(const RecordInfo&) = delete;

  std::string expecting;        // "struct X"
  std::string array_expecting;  // "struct X with N elements"
  std::vector<FieldInfo> fields;
  std::vector<std::string_view> names;  // own keys in declared order
  bool deny_unknown = false;
  bool array_form = true;
  bool has_flatten = false;
  // Indexes of the fields in the byte order of their names, for writing
  // keys sorted; usable only when no member is flattened and no name is
  // given twice (the general path merges members as they come).
  std::vector<std::uint8_t> sorted;
  bool sorted_direct = false;

  // Index of the field with this key (or alias), -1 when none; the search
  // starts at `hint`, where the next key of a body in declared order is.
  int find(std::string_view key, std::size_t hint = 0) const;
};

namespace detail {

template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

template <class T>
inline constexpr bool is_optional_like = false;
template <class T>
inline constexpr bool is_optional_like<std::optional<T>> = true;
template <class T>
inline constexpr bool is_optional_like<Tristate<T>> = true;
template <class T>
inline constexpr bool is_tristate = false;
template <class T>
inline constexpr bool is_tristate<Tristate<T>> = true;

// Whether every member of the record would be left out by its writer.
bool record_writes_nothing(const RecordInfo& info, const void* obj);

template <class T, auto Member>
struct FieldOps {
  using M = typename MemberOf<decltype(Member)>::Type;
  static M& get(void* o) { return static_cast<T*>(o)->*Member; }
  static const M& cget(const void* o) { return static_cast<const T*>(o)->*Member; }
  static void* member(void* o) { return &get(o); }
  static const void* cmember(const void* o) { return &cget(o); }
  static bool read(Reader& r, void* o) { return Codec<M>::read(r, get(o)); }
  static void write(std::string& out, const void* o) { Codec<M>::write(out, cget(o)); }
  static void write_sorted(std::string& out, const void* o) { sorted_write(out, cget(o)); }
  static Value to_value(const void* o) { return Codec<M>::to_value(cget(o)); }
  static void debug(std::string& out, const void* o) { debug_to(out, cget(o)); }
  static bool is_none(const void* o) {
    if constexpr (is_tristate<M>)
      return cget(o).absent();
    else
      return !cget(o).has_value();
  }
  static bool is_empty(const void* o) {
    if constexpr (JsonRecord<M>)
      return record_writes_nothing(M::json_record(), &cget(o));
    else
      return cget(o).empty();
  }
  static bool is_default(const void* o) {
    static const T& initial = *new T{};  // never destroyed, like the tables
    return cget(o) == initial.*Member;
  }
};

// Finishes a table: key list, array-form text.
void finish_record(RecordInfo& info);

}  // namespace detail

template <class T>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string_view expecting) { info_.expecting = std::string(expecting); }

  template <auto Member>
  RecordBuilder& field(std::string_view name) {
    using Ops = detail::FieldOps<T, Member>;
    using M = typename Ops::M;
    static_assert(std::is_base_of_v<typename detail::MemberOf<decltype(Member)>::Class, T>,
                  "the member must belong to the record");
    FieldInfo f;
    f.name = name;
    f.read = &Ops::read;
    f.write = &Ops::write;
    f.write_sorted = &Ops::write_sorted;
    f.to_value = &Ops::to_value;
    f.debug = &Ops::debug;
    if constexpr (detail::is_optional_like<M>) {
      f.absent_ok = true;
      f.is_none = &Ops::is_none;
    }
    if constexpr (detail::is_tristate<M>) f.skip = FieldInfo::Skip::IfNone;
    if constexpr (JsonRecord<M> || requires(const M& m) { m.empty(); }) f.is_empty = &Ops::is_empty;
    // Default markers are scalars and texts (-1, a content type); containers
    // compare through members that need not be comparable.
    if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M> || std::is_same_v<M, std::string> ||
                  std::is_same_v<M, Bytes> || std::is_same_v<M, Uuid>)
      f.is_default = &Ops::is_default;
    info_.fields.push_back(std::move(f));
    return *this;
  }

  template <auto Member>
  RecordBuilder& flatten() {
    using Ops = detail::FieldOps<T, Member>;
    using M = typename Ops::M;
    FieldInfo f;
    if constexpr (JsonRecord<M>)
      f.flat_record = &M::json_record();
    else if constexpr (JsonUnion<M>)
      f.flat_union = &M::json_union();
    else
      static_assert(JsonRecord<M> || JsonUnion<M>, "only records and unions can be flattened");
    f.member = &Ops::member;
    f.cmember = &Ops::cmember;
    f.write = &Ops::write;
    info_.fields.push_back(std::move(f));
    info_.has_flatten = true;
    return *this;
  }

  RecordBuilder& alias(std::string_view a) {
    last().aliases.push_back(a);
    return *this;
  }
  RecordBuilder& required() {
    last().absent_ok = false;
    last().array_default = false;
    return *this;
  }
  RecordBuilder& defaulted() {
    last().absent_ok = true;
    last().array_default = true;
    return *this;
  }
  RecordBuilder& skip_if_none() {
    assert(last().is_none && "skip_if_none needs an optional member");
    last().skip = FieldInfo::Skip::IfNone;
    return *this;
  }
  RecordBuilder& skip_if_empty() {
    assert(last().is_empty && "skip_if_empty needs a record or a member with empty()");
    last().skip = FieldInfo::Skip::IfEmpty;
    return *this;
  }
  RecordBuilder& skip_if_default() {
    assert(last().is_default && "skip_if_default needs a comparable member");
    last().skip = FieldInfo::Skip::IfDefault;
    return *this;
  }
  RecordBuilder& deny_unknown_fields() {
    info_.deny_unknown = true;
    return *this;
  }
  RecordBuilder& no_array_form() {
    info_.array_form = false;
    return *this;
  }

  // The finished table, made once per record and never destroyed: runtime
  // threads and threads the interpreter abandons may still read it while
  // the process runs its exit handlers.
  const RecordInfo& build() {
    detail::finish_record(info_);
    return *new RecordInfo(std::move(info_));
  }

 private:
  FieldInfo& last() {
    assert(!info_.fields.empty() && !info_.fields.back().flattened());
    return info_.fields.back();
  }
  RecordInfo info_;
};

template <class T>
RecordBuilder<T> record(std::string_view expecting) {
  return RecordBuilder<T>(expecting);
}

namespace detail {

// What an object read skips because it belongs to someone else: the tag of
// the union being read, the keys of the record a union or record is merged
// into, and those already taken by flattened records before it.
struct KeyFilter {
  bool has_skip_key = false;
  std::string_view skip_key;
  const RecordInfo* owner = nullptr;
  std::size_t owner_before = 0;  // owner's fields before the flattened member
  bool only_known = false;       // a flattened record takes only its own keys

  bool excludes(std::string_view key) const;
};

// The object or array form of a record at the reader's position (after
// white space). `skip_first` steps over the first array element (a union's
// tag) before the fields.
bool read_record_with(Reader& r, const RecordInfo& info, void* obj, const KeyFilter* filter,
                      bool skip_first);
void write_members(std::string& out, const RecordInfo& info, const void* obj, bool& first);

// A member as the generic value would hold it: its key and what writes its
// value sorted (a union's tag has no field and writes `tag_value`).
struct SortedMember {
  std::string_view key;
  const FieldInfo* field = nullptr;
  const void* obj = nullptr;
  std::string_view tag_value;
};
// Appends the members the generic value would get, in declared order.
void collect_members(std::vector<SortedMember>& out, const RecordInfo& info, const void* obj);
// Writes collected members as one object: byte order, the last of equal
// keys winning as it does in the generic value.
void write_sorted_members(std::string& out, std::vector<SortedMember>& members);
void members_to_value(Object& out, const RecordInfo& info, const void* obj);
std::string expected_in_seq(std::size_t n);

}  // namespace detail

}  // namespace corvinthal::json
