#pragma once
// The process's interrupt and termination signals as the agent hears them:
// beside the handlers the process already has, never instead of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace corvinthal::function_agent::agent {

// One agent's listener for SIGINT and SIGTERM, from construction to
// destruction. While any listener lives, each of the two signals is noted
// for every listener and then handed to the handler the process had before
// (unless that is the default action, which would end the process, or
// "ignore"), even when the last listener has gone meanwhile. The listener
// takes that handler's flags and mask, so that a blocking call the signal
// lands in ends or goes on as it did before. When the last listener goes,
// the process's own handlers are put back as they were; in the child of a
// fork they are back at once, and the parent's listeners hear nothing of
// the child's signals. A signal that arrives while the agent is busy stays
// noted until the agent looks. A signal that cannot be listened to is
// reported as the agent's warning and never heard.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(const boost::asio::any_io_executor& executor);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Whether either signal has arrived since construction; stays true.
  bool received();
  // False when no signal could be listened to at all.
  bool listening() const noexcept { return reader_.is_open(); }
  // Completes when a signal may have arrived (received() tells); only
  // while listening.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::posix::stream_descriptor reader_;
  int writer_ = -1;
  bool received_ = false;
};

}  // namespace corvinthal::function_agent::agent
