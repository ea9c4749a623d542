#pragma once
// Rules a family of records may add to the reader's own, for the readers of
// one thread while a ReadRulesScope lives: some protocols count what was
// read where others name a position, and some apply the nesting limit to
// values that are only stepped over.

namespace corvinthal::json {

struct ReadRules {
  // "invalid length" names the elements read, not the position of the first
  // missing field without a default.
  bool length_counts_elements = false;
  // Skipped values count towards the nesting limit.
  bool limit_skipped_depth = false;
};

namespace detail {
// The rules the readers of this thread follow now.
const ReadRules& read_rules() noexcept;
ReadRules exchange_read_rules(const ReadRules& next) noexcept;
}  // namespace detail

class ReadRulesScope {
 public:
  explicit ReadRulesScope(const ReadRules& rules) noexcept : previous_(detail::exchange_read_rules(rules)) {}
  ~ReadRulesScope() { detail::exchange_read_rules(previous_); }
  ReadRulesScope(const ReadRulesScope&) = delete;
  ReadRulesScope& operator=(const ReadRulesScope&) = delete;

 private:
  ReadRules previous_;
};

}  // namespace corvinthal::json
