/*
 * Runs each agent I/O task inside a wrapper that posts how it ended, normally or by exception, on
 * an unbounded channel the set owns. spawn counts each task, and try_next uncounts one for each
 * end taken. Handles are kept only so tasks can be aborted, and finished ones are pruned on each
 * spawn.
 */
#include "function_agent/agent/io_tasks.hpp"

#include <algorithm>
#include <exception>

#include <boost/system/system_error.hpp>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal::function_agent {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> report_end(asio::awaitable<void> task, BoundedChannel<IoTaskEnd>::Sender ends) {
  IoTaskEnd end;
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    // Cancellation is told apart from other system errors by the operation_aborted code.
    end.failure = e.code() == asio::error::operation_aborted ? std::string("task was cancelled")
                                                              : std::string("task failed: ") + e.what();
  } catch (const std::exception& e) {
    end.failure = std::string("task panicked: ") + e.what();
  } catch (...) {
    end.failure = "task panicked";
  }
  // The channel has no bound, so the end is never held back.
  ends.try_send(end);
}

}  // namespace

void IoTaskSet::spawn(asio::awaitable<void> task) {
  // Pruning here keeps running_ from growing with handles of tasks that already ended.
  std::erase_if(running_, [](const TaskHandle& t) { return t.is_finished(); });
  running_.push_back(TaskHandle::spawn(runtime::Runtime::get().io(), report_end(std::move(task), sender_)));
  ++unfinished_;
}

std::optional<IoTaskEnd> IoTaskSet::try_next() {
  std::optional<IoTaskEnd> end = ends_.try_receive();
  // The count never goes below zero, even if more ends are taken than tasks were counted.
  if (end && unfinished_ > 0) --unfinished_;
  return end;
}

void IoTaskSet::abort_all() {
  for (const TaskHandle& t : running_) t.abort();
  running_.clear();
}

}  // namespace corvinthal::function_agent
