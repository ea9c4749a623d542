// The union engine: tag inside (and merged into a record), named by key,
// untagged. A tag-inside union first reads its object or array through,
// checking every member as a generic value would and picking out the tag;
// the variant's fields are then read from the same text again in content
// mode, where their errors carry no position of their own until decode()
// gives them the place where reading stopped.

#include "sdk/core/json/union.hpp"

#include <fmt/format.h>

namespace corvinthal::json {

// A linear search returns the first variant with this wire name, or -1.
int UnionInfo::find(std::string_view wire) const {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i].wire == wire) return static_cast<int>(i);
  return -1;
}

namespace detail {

// Fills the fields that error texts read, copied from variants. It must run again whenever
// variants change, because the copies are not kept in step.
void finish_union(UnionInfo& info) {
  info.wire_names.clear();
  for (const auto& v : info.variants) info.wire_names.push_back(v.wire);
  switch (info.form) {
    case UnionInfo::Form::TagInside:
      info.expecting = "internally tagged enum " + info.name;
      break;
    case UnionInfo::Form::Untagged:
      info.expecting = "untagged enum " + info.name;
      break;
    case UnionInfo::Form::Keyed:
      info.expecting = "enum " + info.name;
      break;
  }
  // Three variants give "variant index 0 <= i < 3".
  info.index_expecting = fmt::format("variant index 0 <= i < {}", info.variants.size());
}

namespace {

// The variant named by the value at the reader: a wire name, or (from a
// set-aside value) the variant's position.
bool read_variant_id(Reader& r, const UnionInfo& u, int& idx) {
  int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    std::string_view s;
    if (!r.parse_str(s)) return false;
    idx = u.find(s);
    if (idx >= 0) return true;
    r.fail_unknown_variant(s, u.wire_names);
    r.fix_position();
    return false;
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  // Numeric ids are accepted only in content mode. With three variants, 2 picks index 2; 3 fails
  // against index_expecting; a number not read as U64 is a type error.
  if (r.content_mode() && (c == '-' || (c >= '0' && c <= '9'))) {
    Number n;
    if (!r.parse_number(n)) return false;
    if (n.kind != Number::Kind::U64) return r.fail_invalid_type(describe_number(n), "variant identifier");
    if (n.u >= u.variants.size()) return r.fail_invalid_value(describe_number(n), u.index_expecting);
    idx = static_cast<int>(n.u);
    return true;
  }
  return r.invalid_type_here("variant identifier");
}

// The set-aside fields of variant `idx`, from the union's object or array
// [begin, end) in content mode.
bool read_variant(Reader& r, const UnionInfo& u, std::size_t idx, void* obj, const char* begin,
                  const char* end, const KeyFilter& filter) {
  const VariantInfo& v = u.variants[idx];
  // The chosen alternative is constructed first, and then a sub-reader re-reads the union's whole
  // object or array from [begin, end).
  void* alt = u.emplace(obj, idx);
  Reader sub(r.base(), begin, end);
  bool ok = true;
  if (v.record) {
    // The filter keeps the tag key out of field matching, so the tag already read is not taken as
    // a field.
    ok = read_record_with(sub, *v.record, alt, &filter, /*skip_first=*/true);
  } else if (*begin == '[') {
    // A variant without fields takes no elements after its tag.
    sub.eat();
    bool first = true, more = false;
    std::size_t extra = 0;
    // The first element is the tag and is skipped; each later element is counted. ["Unit",1,2]
    // gives extra = 2 and an invalid-length error.
    if (sub.next_element(first, more) && more && sub.skip_value()) {
      while (sub.next_element(first, more) && more && sub.skip_value()) ++extra;
    }
    if (extra) ok = sub.fail_invalid_length(extra, expected_in_seq(0));
  }
  // On failure the sub-reader's error is handed to r.
  return ok || r.adopt(sub);
}

bool read_tagged(Reader& r, const UnionInfo& u, void* obj, const KeyFilter* outer) {
  int c = r.peek_ws();
  const bool content = r.content_mode();
  if (c == '{') {
    // begin is taken at the opening brace so that read_variant can re-read the same text.
    const char* begin = r.pos();
    if (!r.enter()) return false;
    r.eat();
    int idx = -1;
    bool ok = true, first = true;
    for (;;) {
      bool more = false;
      std::string_view key;
      if (!r.next_key(first, more, key)) {
        r.push_path(PathSegment::unknown());
        ok = false;
        break;
      }
      if (!more) break;
      // Keys that the enclosing record excludes through the outer filter are passed over without a
      // check.
      if (outer && outer->excludes(key)) {
        ok = r.parse_colon() && r.skip_value();
        if (!ok) break;
        continue;
      }
      if (key == u.tag) {
        if (idx >= 0) {
          // A second tag key is a duplicate-field error even if it names the same variant.
          ok = r.fail_duplicate_field(u.tag);
          break;
        }
        if (!r.parse_colon() || !read_variant_id(r, u, idx)) {
          r.push_path(PathSegment::field(std::string(u.tag)));
          ok = false;
          break;
        }
        continue;
      }
      std::string saved;
      // When the key is not stable, its text is copied before the value is read, so the path
      // segment still names the right key.
      if (!stable_key(r, key)) saved.assign(key);
      // A set-aside value is only skipped; text is checked as a generic value would be.
      if (!r.parse_colon() || !(content ? r.skip_value() : r.scan_value())) {
        r.push_path(PathSegment::field(saved.empty() ? std::string(key) : saved));
        ok = false;
        break;
      }
    }
    // A missing tag is reported only after the whole object has been read.
    if (ok && idx < 0) ok = r.fail_missing_field(u.tag);
    // r is at the closing brace here, so end takes it in.
    const char* end = r.pos() + 1;
    if (!close_map(r, ok)) return false;
    KeyFilter filter = outer ? *outer : KeyFilter{};
    // The copy keeps the outer exclusions and adds the tag as the key to skip.
    filter.has_skip_key = true;
    filter.skip_key = u.tag;
    return read_variant(r, u, static_cast<std::size_t>(idx), obj, begin, end, filter);
  }
  if (c == '[') {
    const char* begin = r.pos();
    if (!r.enter()) return false;
    r.eat();
    int idx = -1;
    bool first = true, more = false;
    bool ok = r.next_element(first, more);
    // An empty array has no tag and reports the tag field as missing.
    if (ok && !more) ok = r.fail_missing_field(u.tag);
    if (ok && !read_variant_id(r, u, idx)) {
      r.push_path(PathSegment::element(0));
      ok = false;
    }
    // The remaining elements are checked with their index, counting from 1, in the path.
    for (std::size_t i = 1; ok; ++i) {
      if (!r.next_element(first, more)) {
        ok = false;
        break;
      }
      if (!more) break;
      if (!(content ? r.skip_value() : r.scan_value())) {
        r.push_path(PathSegment::element(i));
        ok = false;
      }
    }
    const char* end = r.pos() + 1;
    if (!close_seq(r, ok)) return false;
    // The array form uses an empty filter, so the outer filter does not apply.
    return read_variant(r, u, static_cast<std::size_t>(idx), obj, begin, end, KeyFilter{});
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.invalid_type_here(u.expecting);
}

// Named by key, read straight from the text.
bool read_keyed_text(Reader& r, const UnionInfo& u, void* obj) {
  int c = r.peek_ws();
  if (c == '"') {
    int idx = -1;
    if (!read_variant_id(r, u, idx)) return false;
    // A bare string may name only a variant without fields.
    if (u.variants[static_cast<std::size_t>(idx)].record)
      return r.fail_invalid_type("unit variant", "struct variant");
    u.emplace(obj, static_cast<std::size_t>(idx));
    return true;
  }
  if (c != '{') {
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    return r.fail_peek("expected value");
  }
  if (!r.enter()) return false;
  r.eat();
  int idx = -1;
  if (!read_variant_id(r, u, idx) || !r.parse_colon()) return false;
  const VariantInfo& v = u.variants[static_cast<std::size_t>(idx)];
  void* alt = u.emplace(obj, static_cast<std::size_t>(idx));
  bool ok;
  if (v.record) {
    ok = read_record(r, *v.record, alt);
  } else {
    int d = r.peek_ws();
    // In the map form, a unit variant's value must be null, as in {"A":null}.
    if (d == 'n') {
      r.eat();
      ok = r.parse_ident("ull");
    } else {
      ok = d < 0 ? r.fail_peek("EOF while parsing a value") : r.invalid_type_here("unit");
    }
  }
  if (!ok) {
    r.push_path(PathSegment::field(std::string(v.wire)));
    return false;
  }
  // leave pairs with enter. Exactly one key is allowed, so a comma here gives "expected value".
  r.leave();
  int e = r.peek_ws();
  if (e == '}') {
    r.eat();
    return true;
  }
  return r.fail_here(e < 0 ? "EOF while parsing an object" : "expected value");
}

// Named by key, read from a set-aside value: a string, or a map with a
// single key whose value is null or an empty map (no fields) or the fields.
bool read_keyed_content(Reader& r, const UnionInfo& u, void* obj) {
  int c = r.peek_ws();
  if (c == '"') return read_keyed_text(r, u, obj);
  if (c != '{') return r.invalid_type_here("string or map");
  r.eat();
  bool first = true, more = false;
  std::string_view key;
  if (!r.next_key(first, more, key)) return false;
  if (!more) return r.fail_invalid_value("map", "map with a single key");
  std::string name(key);
  if (!r.parse_colon()) return false;
  // Skipping whitespace first puts value_begin on the value's first byte.
  r.peek_ws();
  const char* value_begin = r.pos();
  if (!r.skip_value()) return false;
  const char* value_end = r.pos();
  std::string_view next;
  if (!r.next_key(first, more, next)) return false;
  // A second key makes the map invalid even before the name is looked up.
  if (more) return r.fail_invalid_value("map", "map with a single key");
  r.eat();
  int idx = u.find(name);
  // The name is looked up only after the map's shape has been checked, so shape errors come first.
  if (idx < 0) return r.fail_unknown_variant(name, u.wire_names);
  const VariantInfo& v = u.variants[static_cast<std::size_t>(idx)];
  void* alt = u.emplace(obj, static_cast<std::size_t>(idx));
  Reader sub(r.base(), value_begin, value_end);
  int d = sub.peek_ws();
  bool ok;
  if (!v.record) {
    if (d == 'n') {
      // skip_value has already checked the token, so 'n' can only start null.
      ok = true;
    } else if (d == '{') {
      sub.eat();
      bool f = true, m = false;
      std::string_view k;
      // An empty map counts as a unit; a map with any key is a type error.
      ok = sub.next_key(f, m, k) && (!m || sub.fail_invalid_type("map", "unit"));
    } else {
      ok = sub.invalid_type_here("unit");
    }
  } else if (d == '{' || d == '[') {
    // A variant with fields accepts either its map or its array form.
    ok = read_record(sub, *v.record, alt);
  } else {
    ok = sub.invalid_type_here("struct variant");
  }
  return ok || r.adopt(sub);
}

bool read_untagged(Reader& r, const UnionInfo& u, void* obj) {
  r.peek_ws();
  const char* begin = r.pos();
  // The value is captured once. Each variant is tried in order on a fresh sub-reader, and the
  // first that reads wins; earlier attempts' errors are dropped.
  if (!(r.content_mode() ? r.skip_value() : r.scan_value())) return false;
  const char* end = r.pos();
  for (std::size_t i = 0; i < u.variants.size(); ++i) {
    Reader sub(r.base(), begin, end);
    if (u.variants[i].read(sub, u.emplace(obj, i))) return true;
  }
  return r.fail_data("data did not match any variant of untagged enum " + u.name);
}

void write_tag(std::string& out, const UnionInfo& u, const VariantInfo& v) {
  // Writes "tag":"wire" with no braces, for use inside an open object.
  write_string(out, u.tag);
  out.push_back(':');
  write_string(out, v.wire);
}

}  // namespace

bool read_merged_union(Reader& r, const UnionInfo& info, void* obj, const KeyFilter& filter) {
  // Reads a union merged into a record; the filter carries the keys the record itself owns.
  return read_tagged(r, info, obj, &filter);
}

void write_union_members(std::string& out, const UnionInfo& u, const void* obj, bool& first) {
  std::size_t i = u.index(obj);
  const VariantInfo& v = u.variants[i];
  // first is shared with the enclosing record's writer, so the tag and the variant's members join
  // its member list.
  if (!first) out.push_back(',');
  first = false;
  write_tag(out, u, v);
  if (v.record) write_members(out, *v.record, u.get(obj, i), first);
}

void collect_union_members(std::vector<SortedMember>& out, const UnionInfo& u, const void* obj) {
  std::size_t i = u.index(obj);
  const VariantInfo& v = u.variants[i];
  out.push_back(SortedMember{u.tag, nullptr, nullptr, v.wire});
  if (v.record) collect_members(out, *v.record, u.get(obj, i));
}

void union_members_to_value(Object& out, const UnionInfo& u, const void* obj) {
  std::size_t i = u.index(obj);
  const VariantInfo& v = u.variants[i];
  // insert_or_assign lets the tag replace any member already stored under the same key.
  out.insert_or_assign(std::string(u.tag), Value(v.wire));
  if (v.record) members_to_value(out, *v.record, u.get(obj, i));
}

// A keyed variant: its bare name when it has no members, else
// {"name":{members}} with the members written by `write_members`.
void write_keyed(std::string& out, const VariantInfo& v, const void* value,
                 void (*write_members)(std::string&, const RecordInfo&, const void*)) {
  if (!v.record) {
    write_string(out, v.wire);
    return;
  }
  out.push_back('{');
  write_string(out, v.wire);
  out.push_back(':');
  write_members(out, *v.record, value);
  out.push_back('}');
}

}  // namespace detail

bool read_union(Reader& r, const UnionInfo& info, void* obj) {
  switch (info.form) {
    case UnionInfo::Form::TagInside:
      return detail::read_tagged(r, info, obj, nullptr);
    case UnionInfo::Form::Keyed:
      return r.content_mode() ? detail::read_keyed_content(r, info, obj)
                              : detail::read_keyed_text(r, info, obj);
    case UnionInfo::Form::Untagged:
      return detail::read_untagged(r, info, obj);
  }
  return false;
}

void write_union(std::string& out, const UnionInfo& u, const void* obj) {
  std::size_t i = u.index(obj);
  const VariantInfo& v = u.variants[i];
  switch (u.form) {
    // Writes {"tag":"wire",members...}.
    case UnionInfo::Form::TagInside: {
      out.push_back('{');
      bool first = true;
      detail::write_union_members(out, u, obj, first);
      out.push_back('}');
      return;
    }
    case UnionInfo::Form::Keyed:
      detail::write_keyed(out, v, u.get(obj, i), write_record);
      return;
    case UnionInfo::Form::Untagged:
      // The untagged form writes the variant's own form with no name, so reading it back depends
      // on variant order.
      v.write(out, u.get(obj, i));
      return;
  }
}

void write_union_sorted(std::string& out, const UnionInfo& u, const void* obj) {
  std::size_t i = u.index(obj);
  const VariantInfo& v = u.variants[i];
  switch (u.form) {
    case UnionInfo::Form::TagInside: {
      // The tag is collected as an ordinary member, so it is sorted among the variant's fields.
      std::vector<detail::SortedMember> members;
      detail::collect_union_members(members, u, obj);
      detail::write_sorted_members(out, members);
      return;
    }
    case UnionInfo::Form::Keyed:
      detail::write_keyed(out, v, u.get(obj, i), write_record_sorted);
      return;
    case UnionInfo::Form::Untagged:
      v.write_sorted(out, u.get(obj, i));
      return;
  }
}

Value union_to_value(const UnionInfo& u, const void* obj) {
  std::size_t i = u.index(obj);
  const VariantInfo& v = u.variants[i];
  switch (u.form) {
    case UnionInfo::Form::TagInside: {
      Object o;
      detail::union_members_to_value(o, u, obj);
      return Value(std::move(o));
    }
    case UnionInfo::Form::Keyed: {
      // A keyed variant without fields becomes a plain string; otherwise it becomes a one-key
      // object.
      if (!v.record) return Value(v.wire);
      Object o;
      o.emplace(std::string(v.wire), record_to_value(*v.record, u.get(obj, i)));
      return Value(std::move(o));
    }
    case UnionInfo::Form::Untagged:
      return v.to_value(u.get(obj, i));
  }
  return Value();
}

void debug_union(std::string& out, const UnionInfo& info, const void* obj) {
  const std::size_t i = info.index(obj);
  const VariantInfo& variant = info.variants[i];
  const void* alt = info.get(obj, i);
  // Falls back to the wire name when there is no alternative pointer or no debug writer.
  if (alt && variant.debug)
    variant.debug(out, alt);
  else
    out += variant.wire;
}

}  // namespace corvinthal::json
