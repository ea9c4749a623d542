#pragma once

namespace corvinthal::tls {

// Held around every call into libcurl, through which libcrypto runs on the
// runtime's and the calling threads. fork() waits, before it forks, until
// no other thread holds it, and none takes it again until fork() returns:
// libcrypto's global locks (its random generator, its method stores and
// decoders) are taken by TLS work and would stay locked in a child forked
// midway, where a thread making its first TLS connection would wait for
// them for ever. A thread may hold it more than once (curl's callbacks call
// back into curl). Costs two atomic operations when no fork is waiting.
//
// fork() waits only for sections that end on their own: every call into
// curl made under it is short, and none waits on a peer or a name server
// (a transfer still resolving leaves curl's resolver thread behind rather
// than join it).
class ForkGate {
 public:
  ForkGate() noexcept;
  ~ForkGate();
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;
};

namespace detail {
// The fork handlers, registered when the module loads (visible for tests).
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();
}  // namespace detail

}  // namespace corvinthal::tls
