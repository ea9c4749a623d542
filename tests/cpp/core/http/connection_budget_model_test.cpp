// The client's connection budget against a model of its drivers and calls,
// driven through seeded random steps. The fakes hold the truth (the sockets
// curl has open, established and idle; where each call is) and every step
// checks the budget's decisions against that truth, never against its own
// counts. A failure names its seed and step and prints the steps that led
// there; CORVINTHAL_BUDGET_SEED=<seed> runs that seed alone with its whole
// trace, CORVINTHAL_BUDGET_SEEDS=<n> runs n seeds from it.

#include "sdk/core/http/connection_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace corvinthal::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSeeds = 60;
constexpr int kSteps = 2500;
// Calls alive at once: enough to keep the bound busy, few enough that a
// check of every call after every step stays cheap.
constexpr std::size_t kMaxCalls = 48;
// Origins every run has; more come and go.
constexpr std::size_t kServers = 5;

// An origin's server, as the fake curl meets it.
struct Server {
  std::string key;
  bool h2 = false;   // answers over HTTP/2 (over TLS only)
  long streams = 1;  // streams it allows on one connection
  BudgetOrigin* ref = nullptr;  // the budget's record, once a call to it was admitted
  bool learnt = false;          // an answer told the budget its protocol
  bool seen_full = false;       // the budget saw curl find its HTTP/2 connections full
  bool forgettable = false;     // nothing was held of it at some point since `ref` was seen

  bool tls() const { return key.starts_with("https:"); }
  // Calls curl puts on one connection.
  long per_connection() const { return h2 ? std::min(streams, kStreamsPerConnection) : 1; }
  // What the budget can know: cleartext is HTTP/1.1, TLS is known once answered.
  bool known_h2() const { return learnt && h2; }
  bool known_h1() const { return !tls() || (learnt && !h2); }
};

enum class Phase {
  asking,    // inside ConnectionBudget::start
  waiting,   // in line
  admitted,  // handed to its driver, not started there yet
  again,     // refused a socket by the budget, about to ask again
  opening,   // a connection of its own being set up
  active,    // on an established connection
};

struct Call {
  int server = 0;
  std::uint64_t seq = 0;
  Phase phase = Phase::asking;
  bool own = false;
  bool hurried = false;  // waits for no connection being set up (a stall-limited call)
  std::optional<Clock::time_point> deadline;
  std::weak_ptr<BudgetWaiting> place;
  BudgetHold hold;
  std::vector<int> attempts;  // sockets being opened for it
  int socket = -1;            // the established connection it is on
  bool answered = false;
};

struct Socket {
  int server = 0;
  unsigned driver = 0;
  bool established = false;
  long users = 0;
  int opener = -1;  // the call it is being opened for
  SocketState state() const {
    if (!established) return SocketState::opening;
    return users > 0 ? SocketState::busy : SocketState::idle;
  }
};

struct RetireRequest {
  unsigned driver;
  int server;
};

class Model;

class FakeCall final : public BudgetCall {
 public:
  FakeCall(Model& m, int id) : model_(m), id_(id) {}
  void admitted(const std::shared_ptr<BudgetDriver>& driver, BudgetHold hold, bool waited,
                std::optional<Clock::time_point>) override;
  void failed(HttpError why) override;

 private:
  Model& model_;
  const int id_;
};

class FakeDriver final : public BudgetDriver {
 public:
  FakeDriver(Model& m, unsigned index) : model_(m), index_(index) {}
  void retire_idle(BudgetOrigin& origin) override;

 private:
  Model& model_;
  const unsigned index_;
};

class Model {
 public:
  explicit Model(std::uint64_t seed) : rng_(seed) {
    const unsigned drivers = 1 + static_cast<unsigned>(below(kMaxRuntimeDrivers));
    limit_ = 2 + static_cast<long>(below(9));
    budget_ = std::make_shared<ConnectionBudget>(limit_, io_.get_executor());
    for (unsigned d = 0; d < drivers; ++d) {
      drivers_.push_back(std::make_shared<FakeDriver>(*this, d));
      budget_->add_driver(d, drivers_.back());
    }
    // Stream limits from the smallest (one call per connection, HTTP/2 in
    // name only) to more than curl puts on one.
    constexpr long kStreams[] = {1, 2, 3, 5, 100, 128};
    auto streams = [&] {
      return chance(0.8) ? kStreams[below(std::size(kStreams))] : 1 + static_cast<long>(below(128));
    };
    servers_.push_back({.key = "http://a.test"});
    servers_.push_back({.key = "http://b.test:8080"});
    servers_.push_back({.key = "https://c.test", .h2 = true, .streams = streams()});
    servers_.push_back({.key = "https://d.test", .h2 = chance(0.7), .streams = streams()});
    servers_.push_back({.key = "https://e.test"});
    trace_.push_back(fmt::format("limit {}, {} drivers, servers:", limit_, drivers));
    for (const Server& s : servers_)
      trace_.back() += fmt::format(" {} ({}{})", s.key, s.h2 ? "HTTP/2, streams " : "HTTP/1.1",
                                   s.h2 ? std::to_string(s.streams) : "");
  }

  ~Model() {
    budget_.reset();
    io_.poll();
  }

  // The step kinds, each as likely as its weight.
  struct StepKind {
    const char* name;
    int weight;
    bool (Model::*run)();
  };
  static const std::vector<StepKind>& steps();

  // Runs `n` steps and the end; false at the first failure.
  bool run(std::uint64_t seed, int n) {
    int total = 0;
    for (const StepKind& k : steps()) total += k.weight;
    for (int i = 0; i < n; ++i) {
      int roll = static_cast<int>(below(static_cast<std::size_t>(total)));
      const StepKind* kind = &steps().front();
      for (const StepKind& k : steps())
        if ((roll -= k.weight) < 0) {
          kind = &k;
          break;
        }
      SCOPED_TRACE(fmt::format("seed {} step {} ({})", seed, i, kind->name));
      trace_.push_back(fmt::format("{}: {}", i, kind->name));
      if (!(this->*kind->run)()) {
        trace_.pop_back();
        continue;
      }
      after_step();
      if (::testing::Test::HasFailure()) return false;
    }
    SCOPED_TRACE(fmt::format("seed {} at the end", seed));
    trace_.push_back("end");
    finish();
    return !::testing::Test::HasFailure();
  }

  const std::vector<std::string>& trace() const { return trace_; }

  // What the fakes hold, and the budget's counts beside them.
  std::string state() const {
    static constexpr const char* kPhases[] = {"asking", "waiting", "admitted", "again", "opening", "active"};
    std::string out;
    for (const auto& [k, s] : sockets_)
      out += fmt::format("socket {}: {} on {}, {}, {} users\n", k, servers_[s.server].key, s.driver,
                         s.established ? "established" : "opening", s.users);
    for (const auto& [id, c] : calls_)
      out += fmt::format("call #{}: {} seq {}, {}{}{}{}{}\n", id, servers_[c.server].key, c.seq,
                         kPhases[static_cast<int>(c.phase)], c.own ? ", own" : "", c.hurried ? ", hurried" : "",
                         c.hold ? fmt::format(", on {}", c.hold.driver) : "",
                         c.hold.ticket ? ", ticket" : c.hold.claim ? ", claim" : "");
    for (const RetireRequest& r : retires_) out += fmt::format("retire: {} on {}\n", servers_[r.server].key, r.driver);
    const std::vector<bool> held_now = held_origins();
    for (int i = 0; i < static_cast<int>(servers_.size()); ++i) {
      const Server& s = servers_[i];
      const bool held = held_now[i];
      if (i >= static_cast<int>(kServers) && !held) continue;
      const BudgetOrigin::AtDriver a = budget_->totals(s.key);
      out += fmt::format("budget {}: sockets {} ready {} idle {} calls {} opening {} tickets {} claims {} retiring {}",
                         s.key, a.sockets, a.ready, a.idle, a.calls, a.opening, a.tickets, a.claims, a.retiring);
      // Its record is the budget's to forget once nothing is held of it.
      if (held && s.ref) out += fmt::format(", {} streams a connection", s.ref->streams_per_connection);
      out += "\n";
    }
    return out;
  }

  // --- from the budget

  void on_admitted(int id, const std::shared_ptr<BudgetDriver>& driver, BudgetHold hold, bool waited) {
    auto it = calls_.find(id);
    if (it == calls_.end()) {
      ADD_FAILURE() << "call #" << id << " admitted after it ended";
      return;
    }
    Call& c = it->second;
    Server& s = servers_[c.server];
    note(" [#{} admitted on {} with {}{}]", id, hold.driver, hold.ticket ? "a socket reserved" : "a claim",
         waited ? " after waiting" : "");
    EXPECT_TRUE(c.phase == Phase::asking || c.phase == Phase::waiting) << "#" << id;
    EXPECT_TRUE(waited || c.phase == Phase::asking) << "#" << id << " waited but was told it did not";
    // An origin is forgotten (past so many) only once nothing is left of
    // it, and what was learnt of it goes with it.
    if (s.ref && !s.forgettable) {
      EXPECT_EQ(hold.origin, s.ref) << s.key << " was forgotten while in use";
    } else if (s.ref && (hold.origin != s.ref ||
                         (s.learnt && hold.origin->protocol.load() == BudgetOrigin::Protocol::unknown))) {
      note(" [{} was forgotten]", s.key);
      s.learnt = s.seen_full = false;
    }
    if (!s.ref || s.forgettable) watched_.push_back(c.server);
    s.ref = hold.origin;
    s.forgettable = false;
    ASSERT_LT(hold.driver, drivers_.size());
    EXPECT_EQ(driver.get(), drivers_[hold.driver].get());
    EXPECT_NE(hold.ticket, hold.claim) << "#" << id << " admitted with neither a socket nor a connection";
    EXPECT_TRUE(!c.own || hold.ticket) << "#" << id << " asked for a socket of its own";
    EXPECT_EQ(hold.seq, c.seq);
    // Calls to one origin start in the order they asked; one that never
    // waited passed nobody of its origin. An older one whose time is up
    // was taken out of line in the same turn, and is told so once the
    // budget's lock is released.
    const auto now = Clock::now();
    for (const auto& [other, o] : calls_) {
      if (other != id && o.server == c.server && o.phase == Phase::waiting && !(o.deadline && *o.deadline <= now)) {
        EXPECT_TRUE(waited && o.seq > c.seq) << "#" << id << " (seq " << c.seq << ") admitted before #" << other
                                             << " (seq " << o.seq << ") of its origin, which waits";
      }
    }
    // A socket goes to the oldest call, across the lines, that can use it:
    // an older one of another origin waits only for room coming to it.
    if (hold.ticket && waited) {
      const HeldMap at = held();
      for (const auto& [server, head] : heads()) {
        const Call& h = calls_.at(head);
        if (server == c.server || h.seq > c.seq) continue;
        EXPECT_TRUE(!h.own && !hurried_line(server, now) && !servers_[server].known_h1() && room_coming(at, server))
            << "#" << id << " (seq " << c.seq << ") given a socket before #" << head << " (seq " << h.seq << ")";
      }
    }
    c.hold = hold;
    c.phase = Phase::admitted;
  }

  void on_failed(int id, const HttpError& why) {
    auto it = calls_.find(id);
    if (it == calls_.end()) {
      ADD_FAILURE() << "call #" << id << " failed after it ended";
      return;
    }
    const Call& c = it->second;
    note(" [#{} failed: {}]", id, why.text);
    // Only in line; inside its own start only when its time was up as it asked.
    EXPECT_TRUE(c.phase == Phase::waiting || (c.phase == Phase::asking && why.timeout))
        << "#" << id << " failed while not in line";
    if (why.timeout) {
      EXPECT_TRUE(c.deadline && *c.deadline <= Clock::now()) << "#" << id << " timed out early";
    }
    calls_.erase(it);
  }

  void on_retire(unsigned driver, BudgetOrigin& origin) {
    const int server = server_of(origin);
    note(" [retire an idle connection to {} on {}]", origin.key, driver);
    retires_.push_back({driver, server});
  }

 private:
  // --- steps

  // A new call asks for a connection.
  bool ask() {
    if (calls_.size() >= kMaxCalls) return false;
    ask_to(static_cast<int>(below(kServers)));
    return true;
  }

  // Calls to origins never seen, enough of them over a run for the budget
  // to forget those it holds nothing of.
  bool ask_elsewhere() {
    if (calls_.size() > kMaxCalls) return false;
    for (int i = 0; i < 16; ++i) {
      const bool tls = chance(0.5);
      servers_.push_back({.key = fmt::format("{}://n{}.test", tls ? "https" : "http", servers_.size()),
                          .h2 = tls && chance(0.5),
                          .streams = 1 + static_cast<long>(below(3))});
      ask_to(static_cast<int>(servers_.size() - 1));
    }
    return true;
  }

  void ask_to(int server) {
    const int id = next_call_++;
    Call& c = calls_[id];
    c.server = server;
    c.seq = budget_->next_seq();
    // A time limit runs out at the next "time passes" if the call still
    // waits then, or not within the run: when it runs out is the real
    // clock's, whether it ran out before being admitted is the seed's.
    if (chance(0.15)) c.deadline = Clock::now() + std::chrono::hours(chance(0.5) ? 1 : 0);
    c.hurried = chance(0.2);
    note(" #{} to {}, seq {}{}{}", id, servers_[c.server].key, c.seq, c.deadline ? ", with a time limit" : "",
         c.hurried ? ", hurried" : "");
    submit(id);
  }

  // A call refused a socket asks again, with its place in line.
  bool ask_again() {
    const int id = pick([](const Call& c) { return c.phase == Phase::again; });
    if (id < 0) return false;
    note(" #{}", id);
    submit(id);
    return true;
  }

  // The driver starts an admitted call's transfer.
  bool start() {
    const int id = pick([](const Call& c) { return c.phase == Phase::admitted; });
    if (id < 0) return false;
    Call& c = calls_.at(id);
    const Server& s = servers_[c.server];
    const unsigned d = c.hold.driver;
    note(" #{} on {}", id, d);
    // curl is told to open a fresh connection for a reserved socket only
    // where the origin is known to be HTTP/1.1; elsewhere it takes room on
    // an established connection when it finds some, reservation or not.
    if (!(c.hold.ticket && s.known_h1())) {
      if (const int k = with_room(c.server, d); k >= 0) {
        board(id, k);
        return true;
      }
    }
    // Over TLS, where it may multiplex, curl has a call that is not hurried
    // wait for a connection its driver is setting up to the origin, socket
    // reserved or not: it starts once that one is up or gone.
    if (!c.hurried && !s.known_h1() && std::any_of(sockets_.begin(), sockets_.end(), [&](const auto& e) {
          return e.second.server == c.server && e.second.driver == d && !e.second.established;
        }))
      return false;
    // A call sent to the established connections that curl finds full: the
    // budget learns how many streams the server allows.
    if (c.hold.claim && s.known_h2() && std::any_of(sockets_.begin(), sockets_.end(), [&](const auto& e) {
          return e.second.server == c.server && e.second.driver == d && e.second.established;
        }))
      servers_[c.server].seen_full = true;
    if (budget_->open_socket(c.hold)) {
      open_for(id);
      return true;
    }
    EXPECT_FALSE(c.hold.ticket);
    EXPECT_TRUE(c.hold.claim) << "#" << id << " refused a socket it had reserved";
    // Nothing was sent: it waits again, for a socket of its own.
    note(": refused a socket");
    c.phase = Phase::again;
    c.own = true;
    budget_->release(c.hold);
    return true;
  }

  // A connection attempt succeeds; its call's other attempt, if any, is
  // closed by curl.
  bool connect() {
    const int k = pick_socket([](const Socket& s) { return !s.established; });
    if (k < 0) return false;
    const int id = sockets_.at(k).opener;
    Call& c = calls_.at(id);
    for (int other : c.attempts)
      if (other != k) close_socket(other);
    c.attempts.clear();
    Socket& sock = sockets_.at(k);
    sock.established = true;
    sock.users = 1;
    sock.opener = -1;
    c.socket = k;
    c.phase = Phase::active;
    note(" socket {} of #{}", k, id);
    const SocketMove move{servers_[c.server].ref, SocketState::opening, SocketState::busy};
    budget_->connected(c.hold, {&move, 1});
    // Over TLS the handshake may tell the protocol before any answer.
    if (Server& s = servers_[c.server]; s.tls() && !s.learnt && chance(0.5)) {
      note(", {} learnt", s.h2 ? "HTTP/2" : "HTTP/1.1");
      budget_->learn(*s.ref, s.h2);
      s.learnt = true;
    }
    return true;
  }

  // A connection attempt fails. Closed inside curl, its place is kept for
  // the driver's transfers until curl returns: curl may try the next address.
  bool connect_fails() {
    const int k = pick_socket([](const Socket& s) { return !s.established; });
    if (k < 0) return false;
    const Socket sock = sockets_.at(k);
    const int id = sock.opener;
    Call& c = calls_.at(id);
    const bool inside = chance(0.5);
    note(" socket {} of #{}{}", k, id, inside ? ", inside curl" : "");
    close_socket(k, inside);
    std::erase(c.attempts, k);
    if (inside && c.attempts.empty() && chance(0.5)) {
      note(", the next address");
      EXPECT_TRUE(budget_->open_socket(c.hold)) << "a place kept for the driver was refused";
      open_for(id);
    }
    if (inside) budget_->release_kept(sock.driver);
    if (c.attempts.empty()) end_call(id, false);
    return true;
  }

  // curl races a second connection attempt for a call (another address).
  bool second_attempt() {
    const int id = pick([](const Call& c) { return c.phase == Phase::opening && c.attempts.size() == 1; });
    if (id < 0) return false;
    note(" for #{}", id);
    if (budget_->open_socket(calls_.at(id).hold))
      open_for(id);
    else
      note(": refused, the first goes on");
    return true;
  }

  // The first answer on a call: over TLS, the budget learns the protocol.
  bool answer() {
    const int id = pick([](const Call& c) { return c.phase == Phase::active && !c.answered; });
    if (id < 0) return false;
    Call& c = calls_.at(id);
    Server& s = servers_[c.server];
    c.answered = true;
    note(" #{} from {}", id, s.key);
    if (s.tls()) {
      budget_->learn(*s.ref, s.h2);
      s.learnt = true;
    }
    return true;
  }

  // A call on a connection ends (answer read, error, cancellation, body
  // dropped). An error on HTTP/1.1 may close its connection first.
  bool end() {
    const int id = pick([](const Call& c) { return c.phase == Phase::active; });
    if (id < 0) return false;
    Call& c = calls_.at(id);
    const int k = c.socket;
    if (!servers_[c.server].h2 && chance(0.15)) {
      note(" #{} with an error that closes socket {}", id, k);
      close_socket(k);
      end_call(id, false);
      return true;
    }
    Socket& sock = sockets_.at(k);
    note(" #{} on socket {}", id, k);
    end_call(id, --sock.users == 0);
    return true;
  }

  // A reused HTTP/1.1 connection ends before its answer: curl closes it and
  // sends the request once more on a new one, the place kept for it.
  bool resend() {
    const int id = pick([&](const Call& c) {
      return c.phase == Phase::active && !c.answered && !servers_[c.server].h2 && sockets_.at(c.socket).users == 1;
    });
    if (id < 0) return false;
    Call& c = calls_.at(id);
    const unsigned d = c.hold.driver;
    note(" #{}, socket {} closed", id, c.socket);
    close_socket(c.socket, true);
    c.socket = -1;
    EXPECT_TRUE(budget_->open_socket(c.hold)) << "a place kept for the driver was refused";
    open_for(id);
    budget_->release_kept(d);
    return true;
  }

  // The peer closes an idle connection.
  bool peer_closes_idle() {
    const int k = pick_socket([](const Socket& s) { return s.established && s.users == 0; });
    if (k < 0) return false;
    note(" socket {}", k);
    close_socket(k);
    return true;
  }

  // The peer closes a connection with calls on it: they fail.
  bool peer_closes_busy() {
    const int k = pick_socket([](const Socket& s) { return s.established && s.users > 0; });
    if (k < 0) return false;
    const unsigned d = sockets_.at(k).driver;
    const bool inside = chance(0.5);
    note(" socket {}{}", k, inside ? ", inside curl" : "");
    close_socket(k, inside);
    if (inside) budget_->release_kept(d);
    std::vector<int> on;
    for (const auto& [id, c] : calls_)
      if (c.phase == Phase::active && c.socket == k) on.push_back(id);
    for (int id : on) end_call(id, false);
    return true;
  }

  // A driver gets to a request to close an idle connection.
  bool retire() {
    if (retires_.empty()) return false;
    const std::size_t i = below(retires_.size());
    const RetireRequest r = retires_[i];
    retires_.erase(retires_.begin() + static_cast<std::ptrdiff_t>(i));
    const int k = pick_socket([&](const Socket& s) {
      return s.server == r.server && s.driver == r.driver && s.established && s.users == 0;
    });
    note(" {} on {}: {}", servers_[r.server].key, r.driver, k < 0 ? "none idle" : fmt::format("socket {}", k));
    if (k >= 0) {
      close_socket(k);
      budget_->retired(*servers_[r.server].ref, r.driver);
      return true;
    }
    // None idle: the driver tells what it holds of the origin.
    SocketCounts truth;
    for (const auto& [n, s] : sockets_) {
      if (s.server != r.server || s.driver != r.driver) continue;
      ++truth.sockets;
      truth.ready += s.established;
      truth.idle += s.state() == SocketState::idle;
    }
    budget_->retired(*servers_[r.server].ref, r.driver, &truth);
    return true;
  }

  // The caller cancels a call before its transfer started: out of line, or
  // admitted already, when its transfer is dropped with what it holds.
  bool cancel() {
    const int id = pick([](const Call& c) {
      return c.phase == Phase::waiting || c.phase == Phase::admitted || c.phase == Phase::again;
    });
    if (id < 0) return false;
    Call& c = calls_.at(id);
    note(" #{}", id);
    if (c.phase == Phase::again) {
      calls_.erase(id);
      return true;
    }
    const bool waiting = c.phase == Phase::waiting;
    const auto place = c.place;
    const bool out = budget_->cancel(place);
    EXPECT_EQ(out, waiting) << "#" << id;
    if (waiting) {
      EXPECT_FALSE(calls_.contains(id)) << "#" << id << " taken out of line without failing";
    } else {
      end_call(id, false);
    }
    return true;
  }

  // A call ends while its connection is being set up: curl closes the
  // attempts, or (as the driver counts them) the one left stays open as an
  // idle connection.
  bool drop_opening() {
    const int id = pick([](const Call& c) { return c.phase == Phase::opening; });
    if (id < 0) return false;
    Call& c = calls_.at(id);
    const bool keep = chance(0.5);
    note(" #{}{}", id, keep ? ", its connection kept" : "");
    const std::vector<int> attempts = std::exchange(c.attempts, {});
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (keep && i + 1 == attempts.size()) {
        Socket& s = sockets_.at(attempts[i]);
        s.established = true;
        s.opener = -1;
        const SocketMove move{servers_[s.server].ref, SocketState::opening, SocketState::idle};
        budget_->moved(s.driver, {&move, 1}, false);
      } else {
        close_socket(attempts[i]);
      }
    }
    end_call(id, false);
    return true;
  }

  // Time passes: the time limits due run out for the calls still in line.
  bool time_passes() {
    const auto now = Clock::now();
    auto overdue = [&] {
      auto it = std::find_if(calls_.begin(), calls_.end(), [&](const auto& e) {
        return e.second.phase == Phase::waiting && e.second.deadline && *e.second.deadline < now;
      });
      return it == calls_.end() ? -1 : it->first;
    };
    // The timer may fire a little after its time (the kernel's timer slack);
    // waiting for it keeps a seed's steps the same from run to run.
    for (io_.poll(); overdue() >= 0 && Clock::now() < now + std::chrono::seconds(1);) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      io_.poll();
    }
    const int late = overdue();
    EXPECT_LT(late, 0) << "#" << late << " still waits past its time limit";
    return true;
  }

  // --- the fake driver's acts

  void submit(int id) {
    Call& c = calls_.at(id);
    c.phase = Phase::asking;
    const Server& s = servers_[c.server];
    const auto open_on = static_cast<unsigned>(below(drivers_.size()));
    auto place = budget_->start(std::make_shared<FakeCall>(*this, id), s.key, s.key + "/x", c.seq, c.own, c.hurried,
                                open_on, c.deadline);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;  // failed: on_failed said whether it may
    if (it->second.phase == Phase::admitted) {
      EXPECT_TRUE(place.expired()) << "#" << id << " admitted, but given a place in line";
      return;
    }
    EXPECT_FALSE(place.expired()) << "#" << id << " neither admitted nor in line";
    it->second.phase = Phase::waiting;
    it->second.place = place;
    note(" [#{} waits]", id);
  }

  // An established connection of `server`'s on `driver` with room for one
  // more call, as curl sees it.
  int with_room(int server, unsigned driver) {
    const long per = servers_[server].per_connection();
    return pick_socket([&](const Socket& s) {
      return s.server == server && s.driver == driver && s.established && s.users < per;
    });
  }

  void board(int id, int k) {
    Call& c = calls_.at(id);
    Socket& sock = sockets_.at(k);
    const long before = sock.users++;
    c.socket = k;
    c.phase = Phase::active;
    note(": onto socket {}{}", k, before == 0 ? " (idle)" : "");
    const SocketMove move{servers_[c.server].ref, SocketState::idle, SocketState::busy};
    budget_->connected(c.hold, before == 0 ? SocketMoves(&move, 1) : SocketMoves());
  }

  void open_for(int id) {
    Call& c = calls_.at(id);
    const int k = next_socket_++;
    sockets_[k] = Socket{.server = c.server, .driver = c.hold.driver, .opener = id};
    c.attempts.push_back(k);
    c.phase = Phase::opening;
    note(": opens socket {}", k);
  }

  void close_socket(int k, bool inside_curl = false) {
    const Socket s = sockets_.at(k);
    sockets_.erase(k);
    const SocketMove move{servers_[s.server].ref, s.state(), SocketState::none};
    budget_->moved(s.driver, {&move, 1}, inside_curl);
  }

  // `freed`: the call left the connection it was on idle.
  void end_call(int id, bool freed) {
    Call& c = calls_.at(id);
    const SocketMove move{servers_[c.server].ref, SocketState::busy, SocketState::idle};
    budget_->release(c.hold, freed ? SocketMoves(&move, 1) : SocketMoves());
    calls_.erase(id);
  }

  // What the driver does once curl returns.
  void after_step() {
    budget_->serve_if_changed();
    check();
  }

  // --- the invariants, from the fakes' truth

  // The oldest call waiting for each origin.
  std::map<int, int> heads() const {
    std::map<int, int> out;
    for (const auto& [id, c] : calls_) {
      if (c.phase != Phase::waiting) continue;
      auto [it, fresh] = out.emplace(c.server, id);
      if (!fresh && c.seq < calls_.at(it->second).seq) it->second = id;
    }
    return out;
  }

  // Whether a hurried call waits for `server` (its time not up at `now`):
  // then none of its line waits for a connection being set up.
  bool hurried_line(int server, Clock::time_point now) const {
    return std::any_of(calls_.begin(), calls_.end(), [&](const auto& e) {
      const Call& c = e.second;
      return c.server == server && c.phase == Phase::waiting && c.hurried && !(c.deadline && *c.deadline <= now);
    });
  }

  // What the fakes hold of one origin on one driver.
  struct Held {
    long established = 0;  // connections
    long idle = 0;         // of those, with no call on them
    long free = 0;         // calls they have room for, as curl sees it
    long calls = 0;        // admitted there and not ended
    long claims = 0;       // of those, sent to the established connections, not started
    long coming = 0;       // of those, with a socket reserved or opening
    long retiring = 0;     // requests to close an idle connection, not handled
    // Idle connections no admitted call is headed to and no driver is asked to close.
    long spare_idle() const { return idle - claims - retiring; }
  };
  using HeldMap = std::map<std::pair<int, unsigned>, Held>;

  HeldMap held() const {
    HeldMap at;
    for (const auto& [k, s] : sockets_) {
      if (!s.established) continue;
      Held& h = at[{s.server, s.driver}];
      ++h.established;
      h.idle += s.users == 0;
      h.free += servers_[s.server].per_connection() - s.users;
    }
    for (const auto& [id, c] : calls_) {
      if (!c.hold) continue;
      Held& h = at[{c.server, c.hold.driver}];
      ++h.calls;
      h.claims += c.phase == Phase::admitted && c.hold.claim;
      h.coming += c.hold.ticket || !c.attempts.empty();
    }
    for (const RetireRequest& r : retires_) ++at[{r.server, r.driver}].retiring;
    return at;
  }

  // Whether the established connections of `server`'s have room for one
  // more call, by what the budget can know of its protocol.
  bool has_room(const HeldMap& at, int server) const {
    const Server& srv = servers_[server];
    for (auto it = at.lower_bound({server, 0}); it != at.end() && it->first.first == server; ++it) {
      const Held& h = it->second;
      const long room = srv.known_h2()
                            ? h.free - h.claims - std::min(h.idle, h.retiring) * srv.per_connection()
                            : h.spare_idle();
      if (room > 0) return true;
    }
    return false;
  }

  // Whether connections being set up for an origin that may multiplex (a
  // socket reserved or opening) will carry more calls than those sent to
  // them. How many more, the budget knows once it saw curl find them full.
  bool room_coming(const HeldMap& at, int server) const {
    const Server& srv = servers_[server];
    for (auto it = at.lower_bound({server, 0}); it != at.end() && it->first.first == server; ++it) {
      const Held& h = it->second;
      if (h.coming > 0 && (!srv.seen_full || (h.established + h.coming) * srv.per_connection() > h.calls))
        return true;
    }
    return false;
  }

  // The origins the fakes hold anything of that the budget keeps a record
  // for: a socket, a call in line or admitted, a request to close.
  std::vector<bool> held_origins() const {
    std::vector<bool> held(servers_.size());
    for (const auto& [k, s] : sockets_) held[s.server] = true;
    for (const auto& [id, c] : calls_) held[c.server] = held[c.server] || c.phase != Phase::again;
    for (const RetireRequest& r : retires_) held[r.server] = true;
    return held;
  }

  // An origin the fakes hold nothing of is the budget's to forget.
  void note_forgettable() {
    const std::vector<bool> held = held_origins();
    std::erase_if(watched_, [&](int server) {
      if (held[server]) return false;
      servers_[server].forgettable = true;
      return true;
    });
  }

  void check() {
    note_forgettable();
    long tickets = 0;
    std::size_t waiting = 0;
    for (const auto& [id, c] : calls_) {
      tickets += c.hold.ticket;
      waiting += c.phase == Phase::waiting;
    }
    const long open = static_cast<long>(sockets_.size());
    EXPECT_EQ(budget_->self_check(), "");
    // The budget counts each driver's sockets as the driver holds them.
    for (unsigned d = 0; d < drivers_.size(); ++d) {
      std::map<std::string, SocketCounts> truth, counted;
      for (const auto& [k, sock] : sockets_) {
        if (sock.driver != d) continue;
        SocketCounts& t = truth[servers_[sock.server].key];
        ++t.sockets;
        t.ready += sock.established;
        t.idle += sock.state() == SocketState::idle;
      }
      for (const auto& [o, n] : budget_->sockets_of(d)) counted[o->key] = n;
      auto text = [](const std::map<std::string, SocketCounts>& m) {
        std::string out;
        for (const auto& [key, n] : m) out += fmt::format(" {}: {}/{}/{}", key, n.sockets, n.ready, n.idle);
        return out;
      };
      EXPECT_EQ(text(counted), text(truth)) << "driver " << d << " (sockets/ready/idle), the budget's vs the fakes'";
    }
    EXPECT_LE(open + tickets, limit_) << open << " sockets open and " << tickets << " reserved";
    EXPECT_EQ(budget_->in_use(), open + tickets) << open << " sockets open and " << tickets << " reserved";
    EXPECT_EQ(budget_->waiting(), waiting);

    // Nobody waits for nothing: the oldest call of each origin waits only
    // for what its origin lacks, and at the bound, idle connections no call
    // is headed to are asked to close.
    const bool at_bound = open + tickets >= limit_;
    bool need_socket = false;
    const HeldMap at = held();
    for (const auto& [server, head_id] : heads()) {
      const Call* head = &calls_.at(head_id);
      const Server& s = servers_[server];
      EXPECT_FALSE(!head->own && has_room(at, server))
          << "#" << head_id << " waits while the connections to " << s.key << " have room";
      const bool coming = !head->own && !hurried_line(server, Clock::now()) && !s.known_h1() && room_coming(at, server);
      if (coming) continue;
      need_socket = true;
      EXPECT_TRUE(at_bound) << "#" << head_id << " waits for a socket below the bound";
    }
    if (!need_socket || !retires_.empty()) return;
    for (const auto& [where, h] : at) {
      EXPECT_LE(h.spare_idle(), 0) << "calls wait at the bound while a connection to " << servers_[where.first].key
                                   << " on " << where.second << " is idle and none is asked to close";
    }
  }

  // Every call ended, every connection closed, every request handled: the
  // budget is back to nothing.
  void finish() {
    for (int round = 0; !calls_.empty() || !sockets_.empty() || !retires_.empty(); ++round) {
      ASSERT_LT(round, 10000) << "the end does not settle";
      auto first = [&](Phase p) {
        return std::find_if(calls_.begin(), calls_.end(), [&](const auto& e) { return e.second.phase == p; });
      };
      if (auto it = first(Phase::waiting); it != calls_.end()) {
        note("\nend: cancel #{}", it->first);
        EXPECT_TRUE(budget_->cancel(it->second.place));
      } else if (auto it = first(Phase::again); it != calls_.end()) {
        calls_.erase(it);
      } else if (auto it = first(Phase::admitted); it != calls_.end()) {
        note("\nend: drop #{}", it->first);
        EXPECT_FALSE(budget_->cancel(it->second.place));
        end_call(it->first, false);
      } else if (auto it = first(Phase::opening); it != calls_.end()) {
        note("\nend: drop #{} while it connects", it->first);
        for (int k : std::exchange(it->second.attempts, {})) close_socket(k);
        end_call(it->first, false);
      } else if (auto it = first(Phase::active); it != calls_.end()) {
        note("\nend: #{} ends", it->first);
        const Call& c = it->second;
        end_call(it->first, --sockets_.at(c.socket).users == 0);
      } else if (!retires_.empty()) {
        note("\nend: retire");
        retire();
      } else {
        note("\nend: close socket {}", sockets_.begin()->first);
        close_socket(sockets_.begin()->first);
      }
      after_step();
      if (::testing::Test::HasFailure()) return;
    }
    io_.poll();
    EXPECT_EQ(budget_->in_use(), 0);
    EXPECT_EQ(budget_->waiting(), 0u);
    for (const Server& s : servers_) {
      const BudgetOrigin::AtDriver a = budget_->totals(s.key);
      EXPECT_EQ(a.sockets, 0) << s.key;
      EXPECT_EQ(a.ready, 0) << s.key;
      EXPECT_EQ(a.idle, 0) << s.key;
      EXPECT_EQ(a.calls, 0) << s.key;
      EXPECT_EQ(a.opening, 0) << s.key;
      EXPECT_EQ(a.tickets, 0) << s.key;
      EXPECT_EQ(a.claims, 0) << s.key;
      EXPECT_EQ(a.retiring, 0) << s.key;
    }
  }

  // --- helpers

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  template <class Pred>
  int pick(Pred pred) {
    std::vector<int> ids;
    for (const auto& [id, c] : calls_)
      if (pred(c)) ids.push_back(id);
    return ids.empty() ? -1 : ids[below(ids.size())];
  }

  template <class Pred>
  int pick_socket(Pred pred) {
    std::vector<int> ks;
    for (const auto& [k, s] : sockets_)
      if (pred(s)) ks.push_back(k);
    return ks.empty() ? -1 : ks[below(ks.size())];
  }

  int server_of(const BudgetOrigin& o) const {
    for (int i = 0; i < static_cast<int>(servers_.size()); ++i)
      if (servers_[i].key == o.key) return i;
    ADD_FAILURE() << "an origin no call asked for: " << o.key;
    return 0;
  }

  template <class... Args>
  void note(fmt::format_string<Args...> f, Args&&... args) {
    trace_.back() += fmt::format(f, std::forward<Args>(args)...);
  }

  std::mt19937_64 rng_;
  boost::asio::io_context io_;
  // poll() would stop it for good whenever no time limit is armed.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  long limit_ = 0;
  std::shared_ptr<ConnectionBudget> budget_;
  std::vector<std::shared_ptr<FakeDriver>> drivers_;
  std::vector<Server> servers_;
  std::map<int, Call> calls_;
  std::map<int, Socket> sockets_;
  std::vector<RetireRequest> retires_;
  std::vector<int> watched_;  // origins whose record the budget must keep
  int next_call_ = 1;
  int next_socket_ = 1;
  std::vector<std::string> trace_;
};

const std::vector<Model::StepKind>& Model::steps() {
  static const std::vector<StepKind> table = {
      {"ask", 12, &Model::ask},
      {"ask elsewhere", 1, &Model::ask_elsewhere},
      {"ask again", 3, &Model::ask_again},
      {"start", 12, &Model::start},
      {"connect", 8, &Model::connect},
      {"connect fails", 2, &Model::connect_fails},
      {"second attempt", 1, &Model::second_attempt},
      {"answer", 8, &Model::answer},
      {"end", 10, &Model::end},
      {"resend", 1, &Model::resend},
      {"peer closes idle", 2, &Model::peer_closes_idle},
      {"peer closes busy", 1, &Model::peer_closes_busy},
      {"retire", 6, &Model::retire},
      {"cancel", 2, &Model::cancel},
      {"drop while connecting", 1, &Model::drop_opening},
      {"time passes", 2, &Model::time_passes},
  };
  return table;
}

void FakeCall::admitted(const std::shared_ptr<BudgetDriver>& driver, BudgetHold hold, bool waited,
                        std::optional<Clock::time_point>) {
  model_.on_admitted(id_, driver, hold, waited);
}

void FakeCall::failed(HttpError why) { model_.on_failed(id_, why); }

void FakeDriver::retire_idle(BudgetOrigin& origin) { model_.on_retire(index_, origin); }

std::uint64_t from_env(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

TEST(ConnectionBudgetModel, SeededSteps) {
  const bool one = std::getenv("CORVINTHAL_BUDGET_SEED") != nullptr;
  const std::uint64_t first = from_env("CORVINTHAL_BUDGET_SEED", 1);
  const std::uint64_t seeds = from_env("CORVINTHAL_BUDGET_SEEDS", one ? 1 : kSeeds);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    Model model(seed);
    if (model.run(seed, kSteps)) continue;
    // The steps that led there (every one of them when the seed runs alone).
    const auto& trace = model.trace();
    const std::size_t from = one || trace.size() < 60 ? 0 : trace.size() - 60;
    std::cerr << "seed " << seed << " failed; its " << (from ? "last steps" : "steps") << ":\n";
    if (from) std::cerr << trace.front() << "\n...\n";
    for (std::size_t i = from; i < trace.size(); ++i) std::cerr << trace[i] << "\n";
    std::cerr << "and then:\n" << model.state();
    return;
  }
}

}  // namespace
}  // namespace corvinthal::http
