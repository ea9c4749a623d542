#pragma once
// The errors of the function agent core: message chains. An operation puts
// its context phrase in front of the cause; the chain is shown as one line
// with ": " between the phrases. Two kinds are told apart by type rather
// than text: a replay that went another way than its history (it ends one
// attempt, not the runtime) and the agent being fenced by the Function
// Service (it ends the agent).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvinthal::function_agent {

class AgentError {
 public:
  enum class Kind : unsigned char { Other, ReplayEventHistoryMismatch, Fenced };

  explicit AgentError(std::string message, Kind kind = Kind::Other)
      : kind_(kind), chain_{std::move(message)} {}

  // The terminal fencing error: displayed as "function agent was terminally
  // fenced: {message}".
  static AgentError fenced(std::string_view message);

  // `phrase` in front of this error, which becomes its cause. The kind of
  // the outermost error is kept, so a wrapped fencing is still a fencing.
  AgentError context(std::string phrase) && {
    chain_.insert(chain_.begin(), std::move(phrase));
    return std::move(*this);
  }
  AgentError with_cause(std::string cause) && {
    chain_.push_back(std::move(cause));
    return std::move(*this);
  }

  Kind kind() const noexcept { return kind_; }
  bool is_fenced() const noexcept { return kind_ == Kind::Fenced; }
  bool is_replay_mismatch() const noexcept { return kind_ == Kind::ReplayEventHistoryMismatch; }

  // The outermost message, without its causes.
  const std::string& message() const noexcept { return chain_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The chain on one line: "outer: inner: innermost".
  std::string full_text() const;

 private:
  Kind kind_;
  std::vector<std::string> chain_;
};

}  // namespace corvinthal::function_agent
