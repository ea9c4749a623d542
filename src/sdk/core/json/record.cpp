// The record engine: object form, array form and flattened members, all
// driven by a RecordInfo table.

#include "sdk/core/json/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "sdk/core/json/read_rules.hpp"
#include "sdk/core/json/union.hpp"

namespace corvinthal::json {

namespace {
// The list is a function-local static, so it is constructed on first use and exists before any
// other file's static initialiser can register into it.
std::vector<void (*)()>& primers() {
  static std::vector<void (*)()> all;
  return all;
}
}  // namespace

// The bool result lets a registration be the initialiser of a namespace-scope variable, so it runs
// at load. Duplicate registrations are kept and run again.
bool register_primer(void (*prime)()) {
  primers().push_back(prime);
  return true;
}

// Runs the primers in the order they were registered.
void prime_records() {
  for (auto* prime : primers()) prime();
}

// Only one predicate is consulted, chosen by skip. The builder sets each predicate pointer only
// for member types that support it and asserts that it is present when a skip mode is chosen.
bool FieldInfo::skipped(const void* obj) const {
  switch (skip) {
    case Skip::Never:
      return false;
    case Skip::IfNone:
      return is_none(obj);
    case Skip::IfEmpty:
      return is_empty(obj);
    case Skip::IfDefault:
      return is_default(obj);
  }
  return false;
}

// Walks every field once, starting at hint and wrapping around. Flattened fields never match, and
// a field's name is tried before its aliases. With n = 5 and hint = 3, the order is 3, 4, 0, 1, 2.
int RecordInfo::find(std::string_view key, std::size_t hint) const {
  const std::size_t n = fields.size();
  for (std::size_t k = 0; k < n; ++k) {
    // hint may equal n (one past the last field), and then the walk starts at 0. For hint = 5 and
    // n = 5, k = 0 gives i = 0.
    std::size_t i = hint + k < n ? hint + k : hint + k - n;
    const FieldInfo& f = fields[i];
    if (f.flattened()) continue;
    if (f.name == key) return static_cast<int>(i);
    for (auto a : f.aliases)
      if (a == key) return static_cast<int>(i);
  }
  return -1;
}

namespace detail {

// The 64-field limit matches the uint64_t `seen` bitmask in read_object and keeps field indexes
// within the uint8_t `sorted` entries. Only non-flattened fields get a written key (quoted name
// plus ':') and a place in names.
void finish_record(RecordInfo& info) {
  assert(info.fields.size() <= 64 && "a record holds at most 64 fields");
  info.names.clear();
  std::size_t count = 0;
  for (auto& f : info.fields) {
    if (f.flattened()) continue;
    ++count;
    f.key.clear();
    write_string(f.key, f.name);
    f.key.push_back(':');
    // A field with aliases lists all its keys, in byte order.
    std::vector<std::string_view> keys{f.name};
    keys.insert(keys.end(), f.aliases.begin(), f.aliases.end());
    // The sort is only among one field's own keys; the fields themselves stay in declared order. A
    // field "b" with alias "a" adds "a", "b".
    if (keys.size() > 1) std::sort(keys.begin(), keys.end());
    info.names.insert(info.names.end(), keys.begin(), keys.end());
  }
  // Flattened members are merged from the object form only, so the array form is turned off even
  // when the builder left it on.
  if (info.has_flatten) info.array_form = false;

  info.sorted.clear();
  for (std::size_t i = 0; i < info.fields.size(); ++i)
    info.sorted.push_back(static_cast<std::uint8_t>(i));
  auto by_name = [&](std::uint8_t a, std::uint8_t b) {
    return info.fields[a].name < info.fields[b].name;
  };
  // Flattened fields are indexed here as well. stable_sort keeps declared order among equal names.
  std::stable_sort(info.sorted.begin(), info.sorted.end(), by_name);
  // The direct sorted write is allowed only with no flattened field and no name used twice;
  // otherwise write_record_sorted takes the collect-and-merge path.
  info.sorted_direct =
      !info.has_flatten &&
      std::adjacent_find(info.sorted.begin(), info.sorted.end(), [&](std::uint8_t a, std::uint8_t b) {
        return info.fields[a].name == info.fields[b].name;
      }) == info.sorted.end();
  // count excludes flattened fields. "struct X" with one field gives "struct X with 1 element".
  info.array_expecting =
      fmt::format("{} with {} element{}", info.expecting, count, count == 1 ? "" : "s");
}

std::string expected_in_seq(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// A key inside the reader's input (base to end, inclusive) stays valid. Any other key lives in
// scratch space that reading the value may overwrite.
bool stable_key(const Reader& r, std::string_view key) {
  return key.data() >= r.base() && key.data() <= r.end();
}

// The union's tag is checked first. Then every key the owner defines itself is excluded, and so
// are the keys of flattened records placed before owner_before. Flattened unions are not
// consulted.
bool KeyFilter::excludes(std::string_view key) const {
  if (has_skip_key && key == skip_key) return true;
  if (!owner) return false;
  for (std::size_t i = 0; i < owner->fields.size(); ++i) {
    const FieldInfo& f = owner->fields[i];
    if (!f.flattened()) {
      if (f.name == key) return true;
      for (auto a : f.aliases)
        if (a == key) return true;
    } else if (i < owner_before && f.flat_record && f.flat_record->find(key) >= 0) {
      return true;
    }
  }
  return false;
}

namespace {

// The path segment of a member whose value failed; the key may sit in the
// scratch space that the value's own strings reused, so take it from the
// table when it does.
PathSegment key_segment(const Reader& r, std::string_view key, const std::string& saved) {
  // An unstable key was copied into saved before its value was read. If saved is empty while the
  // key is unstable, the key itself was empty, so saved still equals it.
  if (!saved.empty() || !stable_key(r, key)) return PathSegment::field(saved);
  return PathSegment::field(std::string(key));
}

// The members of a flattened field, read from the whole object again in
// content mode, skipping what belongs to the enclosing record.
bool read_flattened(Reader& r, const RecordInfo& info, std::size_t i, void* obj,
                    const char* begin, const char* end) {
  // The sub-reader covers the whole object text again, from '{' through the closing brace.
  // owner_before = i hides keys already claimed by flattened records declared earlier. On failure
  // the result is whatever r.adopt(sub) returns.
  const FieldInfo& f = info.fields[i];
  KeyFilter filter;
  filter.owner = &info;
  filter.owner_before = i;
  Reader sub(r.base(), begin, end);
  bool ok;
  if (f.flat_record) {
    // The flattened record sees the parent's other members, so only_known stops its deny_unknown
    // from refusing them.
    filter.only_known = true;
    ok = read_record_with(sub, *f.flat_record, f.member(obj), &filter, false);
  } else {
    ok = read_merged_union(sub, *f.flat_union, f.member(obj), filter);
  }
  return ok || r.adopt(sub);
}

// The object form after '{': the members up to the closing brace (not
// consumed).
bool read_object(Reader& r, const RecordInfo& info, void* obj, const KeyFilter* filter,
                 const char* begin) {
  // Bit i of seen marks field i as read. hint is the index where the next key is expected if the
  // body follows declared order.
  std::uint64_t seen = 0;
  bool first = true;
  std::size_t hint = 0;
  // Leftover members are collected for flattened fields only when reading text; in content mode
  // they are always skipped.
  const bool collect = info.has_flatten && !r.content_mode();
  for (;;) {
    bool more = false;
    std::string_view key;
    // No key was read, so the error path gets an unknown segment.
    if (!r.next_key(first, more, key)) {
      r.push_path(PathSegment::unknown());
      return false;
    }
    if (!more) break;
    std::string saved;
    // The key is copied before its value is read, since the value may reuse the scratch space that
    // holds the key.
    if (!stable_key(r, key)) saved.assign(key);
    // -2 marks a filtered key, so it can never trigger deny_unknown; -1 is a key no field defines.
    int idx = (filter && filter->excludes(key)) ? -2 : info.find(key, hint);
    if (idx == -1 && info.deny_unknown && !(filter && filter->only_known)) {
      std::string k(key);
      r.fail_unknown_field(k, info.names);
      r.push_path(PathSegment::field(std::move(k)));
      return false;
    }
    if (idx < 0) {
      // Members left for flattened fields are read as any value is, the
      // others merely stepped over.
      bool ok = r.parse_colon() && (collect && idx == -1 ? r.scan_value() : r.skip_value());
      if (!ok) {
        r.push_path(key_segment(r, key, saved));
        return false;
      }
      continue;
    }
    const FieldInfo& f = info.fields[static_cast<std::size_t>(idx)];
    const std::uint64_t bit = std::uint64_t{1} << idx;
    // After a key at index 0 of fields a, b, c, hint becomes 1, so "b" is found on the first
    // comparison.
    if (seen & bit) return r.fail_duplicate_field(f.name);
    seen |= bit;
    hint = static_cast<std::size_t>(idx) + 1;
    if (!r.parse_colon() || !f.read(r, obj)) {
      r.push_path(key_segment(r, key, saved));
      return false;
    }
  }
  // Absent keys are checked only after the closing brace is reached. Optional, defaulted and
  // flattened fields may be missing.
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    if (!f.flattened() && !f.absent_ok && !(seen >> i & 1)) return r.fail_missing_field(f.name);
  }
  if (info.has_flatten) {
    // begin is the '{' recorded before it was eaten. With end one past the closing brace, each
    // flattened field re-reads the complete object, in declared order, after the own members have
    // been validated.
    const char* end = r.pos() + 1;  // at the closing brace
    for (std::size_t i = 0; i < info.fields.size(); ++i)
      if (info.fields[i].flattened() && !read_flattened(r, info, i, obj, begin, end)) return false;
  }
  return true;
}

// The array form after '[': the fields in declared order, up to the closing
// bracket (not consumed).
bool read_array(Reader& r, const RecordInfo& info, void* obj, bool skip_first) {
  bool first = true, more = false, exhausted = false;
  if (skip_first) {
    // If the array is empty, the tag element is absent and every field meets an exhausted array.
    if (!r.next_element(first, more)) return false;
    if (more && !r.skip_value()) return false;
    exhausted = !more;
  }
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    if (!exhausted) {
      if (!r.next_element(first, more)) return false;
      exhausted = !more;
    }
    if (exhausted) {
      if (f.array_default) continue;
      // Once the array runs out, each remaining field must be defaulted. With fields a, b
      // (defaulted), c and the array [1], the failure happens at c with consumed = 1 and i = 2;
      // read_rules picks which count is reported.
      return r.fail_invalid_length(detail::read_rules().length_counts_elements ? consumed : i, info.array_expecting);
    }
    if (!f.read(r, obj)) {
      r.push_path(PathSegment::element(i));
      return false;
    }
    ++consumed;
  }
  // From a set-aside value, elements past the fields are counted and
  // refused here; from the text the closing bracket refuses them.
  if (r.content_mode() && !exhausted) {
    std::size_t extra = 0;
    for (;;) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      if (!r.skip_value()) return false;
      ++extra;
    }
    // With 2 fields and [1,2,3,4], extra = 2, so the error reports length 4 against "2 elements in
    // sequence".
    if (extra) return r.fail_invalid_length(consumed + extra, expected_in_seq(consumed));
  }
  return true;
}

}  // namespace

// The '{' position is taken before eat() so flattened fields can re-read the object from its
// start. In both forms, close_map or close_seq receives the body's result.
bool read_record_with(Reader& r, const RecordInfo& info, void* obj, const KeyFilter* filter,
                      bool skip_first) {
  int c = r.peek_ws();
  if (c == '{') {
    const char* begin = r.pos();
    if (!r.enter()) return false;
    r.eat();
    bool ok = read_object(r, info, obj, filter, begin);
    return close_map(r, ok);
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool ok = info.array_form ? read_array(r, info, obj, skip_first)
                              : r.fail_invalid_type("sequence", info.expecting);
    return close_seq(r, ok);
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.invalid_type_here(info.expecting);
}

// first is shared across the recursion, so members of flattened records get commas as if they were
// declared in place. Flattened fields themselves are never subject to skip rules.
void write_members(std::string& out, const RecordInfo& info, const void* obj, bool& first) {
  for (const FieldInfo& f : info.fields) {
    if (f.flat_record) {
      write_members(out, *f.flat_record, f.cmember(obj), first);
      continue;
    }
    if (f.flat_union) {
      write_union_members(out, *f.flat_union, f.cmember(obj), first);
      continue;
    }
    if (f.skipped(obj)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(f.key);
    f.write(out, obj);
  }
}

// Each entry keeps the object of the record that owns the field, so nested flattened members write
// from their own struct.
void collect_members(std::vector<SortedMember>& out, const RecordInfo& info, const void* obj) {
  for (const FieldInfo& f : info.fields) {
    if (f.flat_record) {
      collect_members(out, *f.flat_record, f.cmember(obj));
      continue;
    }
    if (f.flat_union) {
      collect_union_members(out, *f.flat_union, f.cmember(obj));
      continue;
    }
    if (f.skipped(obj)) continue;
    out.push_back(SortedMember{f.name, &f, obj, {}});
  }
}

// stable_sort keeps declared order within equal keys, and the loop writes only the last entry of
// each run. If an outer "a" is followed by a flattened "a", the flattened one is written.
void write_sorted_members(std::string& out, std::vector<SortedMember>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const SortedMember& a, const SortedMember& b) { return a.key < b.key; });
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const SortedMember& m = members[i];
    if (i + 1 < members.size() && members[i + 1].key == m.key) continue;
    if (!first) out.push_back(',');
    first = false;
    write_string(out, m.key);
    out.push_back(':');
    if (m.field)
      m.field->write_sorted(out, m.obj);
    else
      write_string(out, m.tag_value);
  }
  out.push_back('}');
}

// Any flattened union counts as writing something, whatever it holds.
bool record_writes_nothing(const RecordInfo& info, const void* obj) {
  for (const FieldInfo& f : info.fields) {
    if (f.flat_record) {
      if (!record_writes_nothing(*f.flat_record, f.cmember(obj))) return false;
      continue;
    }
    if (f.flat_union || !f.skipped(obj)) return false;
  }
  return true;
}

void members_to_value(Object& out, const RecordInfo& info, const void* obj) {
  for (const FieldInfo& f : info.fields) {
    if (f.flat_record) {
      members_to_value(out, *f.flat_record, f.cmember(obj));
      continue;
    }
    if (f.flat_union) {
      union_members_to_value(out, *f.flat_union, f.cmember(obj));
      continue;
    }
    if (f.skipped(obj)) continue;
    // insert_or_assign lets a later duplicate name overwrite an earlier one, matching the sorted
    // writer.
    out.insert_or_assign(std::string(f.name), f.to_value(obj));
  }
}

}  // namespace detail

bool read_record(Reader& r, const RecordInfo& info, void* obj) {
  return detail::read_record_with(r, info, obj, nullptr, false);
}

void write_record(std::string& out, const RecordInfo& info, const void* obj) {
  out.push_back('{');
  bool first = true;
  detail::write_members(out, info, obj, first);
  out.push_back('}');
}

void write_record_sorted(std::string& out, const RecordInfo& info, const void* obj) {
  // Flattening or a repeated name forces the general path: collect the members, sort them, then
  // merge equal keys.
  if (!info.sorted_direct) {
    std::vector<detail::SortedMember> members;
    detail::collect_members(members, info, obj);
    detail::write_sorted_members(out, members);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (std::uint8_t i : info.sorted) {
    const FieldInfo& f = info.fields[i];
    if (f.skipped(obj)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(f.key);
    f.write_sorted(out, obj);
  }
  out.push_back('}');
}

Value record_to_value(const RecordInfo& info, const void* obj) {
  Object o;
  detail::members_to_value(o, info, obj);
  return Value(std::move(o));
}

namespace {

// "struct X" names X, "struct variant U::V" names V.
std::string_view record_name(std::string_view expecting) {
  // rfind takes the last "::", so "A::B::C" gives "C". Text matching neither pattern is returned
  // unchanged.
  if (const std::size_t colons = expecting.rfind("::"); colons != std::string_view::npos)
    return expecting.substr(colons + 2);
  if (expecting.starts_with("struct ")) return expecting.substr(7);
  return expecting;
}

// Each field as " name: value" or ", name: value"; flattened members show
// their own fields in place.
void debug_fields(std::string& out, const RecordInfo& info, const void* obj) {
  for (const FieldInfo& f : info.fields) {
    if (f.flat_record) {
      debug_fields(out, *f.flat_record, f.cmember(obj));
      continue;
    }
    if (f.flat_union) {
      const UnionInfo& u = *f.flat_union;
      const void* member = f.cmember(obj);
      const std::size_t i = u.index(member);
      // Only a variant that has a record table shows fields; any other variant adds nothing.
      if (const RecordInfo* variant = u.variants[i].record) debug_fields(out, *variant, u.get(member, i));
      continue;
    }
    // The separator depends on out being empty, so the caller must pass a fresh string. The first
    // field then starts with a space.
    out += out.empty() ? " " : ", ";
    out += f.name;
    out += ": ";
    f.debug(out, obj);
  }
}

}  // namespace

void debug_record(std::string& out, const RecordInfo& info, const void* obj) {
  out += record_name(info.expecting);
  std::string fields;
  debug_fields(fields, info, obj);
  // A record with no fields prints its name alone, such as "X"; otherwise it prints "X { a: 1, b:
  // 2 }".
  if (fields.empty()) return;
  out += " {";
  out += fields;
  out += " }";
}

}  // namespace corvinthal::json
