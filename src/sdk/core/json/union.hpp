#pragma once
// Unions: a type derived from (or equal to) std::variant<...> whose
// alternatives are records (variants with fields) or empty structs
// (variants without). Three JSON forms:
//
//   tagged_union   the tag inside the object: {"type":"data","data":...}, or
//                  an array [tag, field values...]; merged into a record when
//                  the record flattens it
//   keyed_union    named by key: "active" or {"pinned":{...}}
//   untagged_union the first alternative that reads the value
//
// and enumerations (C++ enum class, values 0..N-1) as keyed unions whose
// variants have no fields:
//
//   struct FunctionArgument : std::variant<RunOutputArg, DataArg> {
//     using variant::variant;
//     static const json::UnionInfo& json_union();
//   };
//   const json::UnionInfo& FunctionArgument::json_union() {
//     static const json::UnionInfo& info =
//         json::tagged_union<FunctionArgument>("FunctionArgument", "source")
//             .variant<RunOutputArg>("function_run_output")
//             .variant<DataArg>("data")
//             .build();
//     return info;
//   }
//
//   enum class FailureReason { internal_error, function_error };
//   const json::UnionInfo& json_enum(FailureReason) {
//     static const json::UnionInfo& info =
//         json::enumeration<FailureReason>("FailureReason", {"internal_error", "function_error"});
//     return info;
//   }
//
// Variants are declared in the order of the std::variant's alternatives;
// .unit<V>() declares one without fields (V an empty struct).

#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/core/json/record.hpp"

namespace corvinthal::json {

struct VariantInfo {
  std::string_view wire;
  const RecordInfo* record = nullptr;  // null: no fields
  // Any codec, for untagged unions.
  bool (*read)(Reader&, void* alt) = nullptr;
  void (*write)(std::string&, const void* alt) = nullptr;
  void (*write_sorted)(std::string&, const void* alt) = nullptr;
  Value (*to_value)(const void* alt) = nullptr;
  void (*debug)(std::string&, const void* alt) = nullptr;
};

struct UnionInfo {
  UnionInfo() = default;
  UnionInfo(UnionInfo&&) = default;
  UnionInfo(const UnionInfo&) = delete;  // referred to, never copied (see RecordInfo)
  UnionInfo& operator=(const UnionInfo&) = delete;

  enum class Form : std::uint8_t { TagInside, Keyed, Untagged };

  Form form = Form::TagInside;
  std::string name;
  std::string expecting;  // "internally tagged enum X" / "untagged enum X"
  std::string_view tag;
  std::vector<VariantInfo> variants;
  std::vector<std::string_view> wire_names;
  std::string index_expecting;  // "variant index 0 <= i < N"

  std::size_t (*index)(const void* u) = nullptr;
  // Makes alternative i current (freshly made) and returns it; nullptr for
  // enumerations.
  void* (*emplace)(void* u, std::size_t i) = nullptr;
  const void* (*get)(const void* u, std::size_t i) = nullptr;

  int find(std::string_view wire) const;
};

namespace detail {

template <class... Ts>
std::variant<Ts...>* as_variant(std::variant<Ts...>* v) {
  return v;
}
template <class U>
using VariantOf = std::remove_pointer_t<decltype(as_variant(static_cast<U*>(nullptr)))>;

template <class V, class Alt, std::size_t I = 0>
constexpr std::size_t index_of() {
  static_assert(I < std::variant_size_v<V>, "the type is no alternative of the union");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, Alt>)
    return I;
  else
    return index_of<V, Alt, I + 1>();
}

template <class U>
struct UnionOps {
  using V = VariantOf<U>;
  static V& var(void* u) { return *static_cast<U*>(u); }
  static const V& cvar(const void* u) { return *static_cast<const U*>(u); }
  static std::size_t index(const void* u) { return cvar(u).index(); }
  template <std::size_t... I>
  static void* emplace_at(void* u, std::size_t i, std::index_sequence<I...>) {
    void* out = nullptr;
    ((i == I ? (out = &var(u).template emplace<I>(), 0) : 0), ...);
    return out;
  }
  static void* emplace(void* u, std::size_t i) {
    return emplace_at(u, i, std::make_index_sequence<std::variant_size_v<V>>{});
  }
  template <std::size_t... I>
  static const void* get_at(const void* u, std::size_t i, std::index_sequence<I...>) {
    const void* out = nullptr;
    ((i == I ? (out = &std::get<I>(cvar(u)), 0) : 0), ...);
    return out;
  }
  static const void* get(const void* u, std::size_t i) {
    return get_at(u, i, std::make_index_sequence<std::variant_size_v<V>>{});
  }
};

template <class A>
struct AltOps {
  static bool read(Reader& r, void* a) { return Codec<A>::read(r, *static_cast<A*>(a)); }
  static void write(std::string& out, const void* a) {
    Codec<A>::write(out, *static_cast<const A*>(a));
  }
  static void write_sorted(std::string& out, const void* a) {
    sorted_write(out, *static_cast<const A*>(a));
  }
  static Value to_value(const void* a) { return Codec<A>::to_value(*static_cast<const A*>(a)); }
  static void debug(std::string& out, const void* a) { debug_to(out, *static_cast<const A*>(a)); }
};

void finish_union(UnionInfo& info);

}  // namespace detail

template <class U>
class UnionBuilder {
 public:
  UnionBuilder(UnionInfo::Form form, std::string_view name, std::string_view tag) {
    info_.form = form;
    info_.name = std::string(name);
    info_.tag = tag;
    using Ops = detail::UnionOps<U>;
    info_.index = &Ops::index;
    info_.emplace = &Ops::emplace;
    info_.get = &Ops::get;
  }

  // A variant with fields (a record), or for untagged unions any type with
  // a codec.
  template <class A>
  UnionBuilder& variant(std::string_view wire = {}) {
    check_order<A>();
    VariantInfo v;
    v.wire = wire;
    if constexpr (JsonRecord<A>) v.record = &A::json_record();
    v.read = &detail::AltOps<A>::read;
    v.write = &detail::AltOps<A>::write;
    v.write_sorted = &detail::AltOps<A>::write_sorted;
    v.to_value = &detail::AltOps<A>::to_value;
    v.debug = &detail::AltOps<A>::debug;
    info_.variants.push_back(v);
    return *this;
  }
  // A variant without fields.
  template <class A>
  UnionBuilder& unit(std::string_view wire) {
    static_assert(std::is_empty_v<A>, "a variant without fields is an empty struct");
    check_order<A>();
    VariantInfo v;
    v.wire = wire;
    info_.variants.push_back(v);
    return *this;
  }

  // Made once per union and never destroyed, as RecordBuilder::build.
  const UnionInfo& build() {
    detail::finish_union(info_);
    return *new UnionInfo(std::move(info_));
  }

 private:
  template <class A>
  void check_order() {
    [[maybe_unused]] constexpr std::size_t i = detail::index_of<detail::VariantOf<U>, A>();
    assert(i == info_.variants.size() && "declare variants in the order of the alternatives");
  }
  UnionInfo info_;
};

template <class U>
UnionBuilder<U> tagged_union(std::string_view name, std::string_view tag) {
  return UnionBuilder<U>(UnionInfo::Form::TagInside, name, tag);
}
template <class U>
UnionBuilder<U> keyed_union(std::string_view name) {
  return UnionBuilder<U>(UnionInfo::Form::Keyed, name, {});
}
template <class U>
UnionBuilder<U> untagged_union(std::string_view name) {
  return UnionBuilder<U>(UnionInfo::Form::Untagged, name, {});
}

namespace detail {
template <class E>
struct EnumOps {
  static std::size_t index(const void* e) {
    return static_cast<std::size_t>(*static_cast<const E*>(e));
  }
  static void* emplace(void* e, std::size_t i) {
    *static_cast<E*>(e) = static_cast<E>(i);
    return nullptr;
  }
  static const void* get(const void*, std::size_t) { return nullptr; }
};
}  // namespace detail

// An enum class whose values 0..N-1 travel as these wire names.
template <class E>
const UnionInfo& enumeration(std::string_view name, std::initializer_list<std::string_view> wire_names) {
  UnionInfo& info = *new UnionInfo;  // never destroyed, as RecordBuilder::build
  info.form = UnionInfo::Form::Keyed;
  info.name = std::string(name);
  for (auto w : wire_names) info.variants.push_back(VariantInfo{w});
  info.index = &detail::EnumOps<E>::index;
  info.emplace = &detail::EnumOps<E>::emplace;
  info.get = &detail::EnumOps<E>::get;
  detail::finish_union(info);
  return info;
}

// The wire name of an enumeration value.
template <class E>
  requires JsonEnum<E>
std::string_view wire_name(E e) {
  return json_enum(e).variants[static_cast<std::size_t>(e)].wire;
}

namespace detail {
// A tag-inside union read from the members of an object (a merged record's
// set-aside keys), in content mode.
bool read_merged_union(Reader& r, const UnionInfo& info, void* obj, const KeyFilter& filter);
void write_union_members(std::string& out, const UnionInfo& info, const void* obj, bool& first);
void union_members_to_value(Object& out, const UnionInfo& info, const void* obj);
void collect_union_members(std::vector<SortedMember>& out, const UnionInfo& info, const void* obj);
}  // namespace detail

}  // namespace corvinthal::json
