#pragma once
// The agent's I/O tasks (preparations, result fetches, output uploads): a
// set that the main loop awaits in completion order, counts, and aborts as
// a whole when the agent ends. Tasks return nothing; their outcomes travel
// on the runtime message queue, so the set only learns how each one ended.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/async/bounded_channel.hpp"
#include "sdk/core/async/task_handle.hpp"

namespace corvinthal::function_agent {

// How one task ended: normally, or with the text of what stopped it.
struct IoTaskEnd {
  std::optional<std::string> failure;
};

class IoTaskSet {
  using EndChannel = BoundedChannel<IoTaskEnd>;

 public:
  IoTaskSet() : IoTaskSet(EndChannel::make(std::numeric_limits<std::size_t>::max())) {}

  // Starts `task` on a strand of its own on the shared runtime.
  void spawn(boost::asio::awaitable<void> task);

  // Tasks started whose end has not been taken yet.
  std::size_t size() const noexcept { return unfinished_; }
  bool empty() const noexcept { return unfinished_ == 0; }

  // The end of a finished task, if one is waiting.
  std::optional<IoTaskEnd> try_next();

  // Completes once a finished task waits to be taken.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return ends_.async_wait_ready(std::forward<Token>(token));
  }

  // Cancels every task still running at its next suspension point.
  void abort_all();

 private:
  explicit IoTaskSet(std::pair<EndChannel::Sender, EndChannel::Receiver> ends)
      : sender_(std::move(ends.first)), ends_(std::move(ends.second)) {}

  EndChannel::Sender sender_;  // kept, so the set never reads as closed
  EndChannel::Receiver ends_;
  std::vector<TaskHandle> running_;
  std::size_t unfinished_ = 0;
};

}  // namespace corvinthal::function_agent
