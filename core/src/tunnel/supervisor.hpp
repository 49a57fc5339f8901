// The exit stream supervisor: keeps a session at its target of 1 or 2 exit streams.
//
// The connect sequence opens slot 0. supervisor_task joins the other slot at the start (join_slot_task), then
// replaces any stream that ends: a stream's tasks report their slot on the closed-slot queue (mark_closed), or
// the registry shows a slot missing. A repair opens a new exit stream through the session's MASQUE stack,
// joins it to the session with the session token and registers it, with up to three attempts after waits of
// 100, 400 and 1000 ms. Between failed repairs of a session that still has a stream it waits 4, 8, 16, 30, 30 ...
// seconds (30 at once after a refused join); a success resets the wait, and with no stream left a repair
// starts at once.
//
// Guarantees:
// - One repair at a time, one slot per repair; no second stream is opened in parallel after the start.
// - When a repair fails and no stream is left, the host hears "All Tovra exit streams were lost." once,
//   unless the session is stopping or a loss was reported already (ClientCounters::begin_loss_report); then
//   the supervisor ends. It also ends when the session stops, the underlay closes, or the stack is no longer
//   alive at a repair. It never tears the session down, reports no error otherwise, and never sets the stop.
// - Streams are opened through an ExitOpener (the MASQUE stack in the engine, in-memory streams in tests);
//   timings come from SupervisorTimings, whose defaults are the engine's.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "rt/rt.hpp"
#include "tunnel/active_session.hpp"
#include "tunnel/callback_gate.hpp"
#include "tunnel/callbacks.hpp"
#include "tunnel/conn_tasks.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/session_tasks.hpp"

namespace tovra {

struct SupervisorTimings {
  // A start-phase join of slot s begins s × this after the start.
  rt::Clock::duration join_stagger = std::chrono::milliseconds(45);
  // The waits before the three attempts of one repair.
  std::array<rt::Clock::duration, 3> attempt_delays = {std::chrono::milliseconds(100), std::chrono::milliseconds(400),
                                                       std::chrono::milliseconds(1000)};
  // The limit of one join exchange.
  rt::Clock::duration join_limit = std::chrono::seconds(6);
  // One unit of RepairBackoff.
  rt::Clock::duration backoff_unit = std::chrono::seconds(1);
};

// The wait before the next repair of a missing slot, in units (seconds in the engine).
class RepairBackoff {
 public:
  static constexpr uint32_t kAfterStart = 4;
  static constexpr uint32_t kMax = 30;
  static constexpr uint32_t kAfterRefusedJoin = 30;

  uint32_t units() const { return units_; }
  // A repair succeeded or nothing is missing: the next loss is repaired without a wait.
  void reset() { units_ = 1; }
  bool skips_wait() const { return units_ <= 1; }
  // A repair failed: 30 after a refused join, else 1 → 4 → 8 → 16 → 30 → 30 ...
  void grow(bool join_refused) {
    if (join_refused) {
      units_ = kAfterRefusedJoin;
    } else if (2 * units_ < 5) {
      units_ = kAfterStart;
    } else {
      units_ = std::min(2 * units_, kMax);
    }
  }

 private:
  uint32_t units_ = kAfterStart;
};

// How a session opens further exit streams.
template <class O>
concept ExitOpener = requires(O& o, typename O::Stream& stream) {
  // A fresh stream to the exit server, ready for its first exchange (TCP and TLS in the engine).
  { o.connect() } -> std::same_as<boost::asio::awaitable<Result<std::shared_ptr<typename O::Stream>>>>;
  // The join exchange with the session token; an error means the exit server refused it.
  { o.join(stream) } -> std::same_as<boost::asio::awaitable<Status>>;
  // Whether the underlay can still carry a new stream.
  { o.alive() } -> std::convertible_to<bool>;
  // Turns true when the underlay closes.
  { o.subscribe_closed() } -> std::same_as<rt::WatchReceiver<bool>>;
};

// What every stream of a session is attached to.
struct SessionLinks {
  rt::WatchSender<bool> stop_tx;  // only to subscribe to the session stop
  rt::Sender<Packet> inbound;
  std::shared_ptr<ConnRegistry> registry;
  rt::UnboundedSender<uint32_t> closed_tx;
  std::shared_ptr<ConnTaskList> conn_tasks;
};

template <ExitOpener Opener>
struct Supervision {
  std::shared_ptr<Opener> opener;
  SessionLinks links;
  rt::Receiver<uint32_t> closed_rx;
  std::shared_ptr<ClientCounters> counters;
  SessionCallbacks callbacks;
  uint32_t target = 2;
  SupervisorTimings timings;
};

using StreamTasks = std::array<rt::JoinHandle<void>, 2>;

namespace detail {

template <class Stream>
StreamTasks attach_stream(const rt::Executor& ex, uint32_t slot, std::shared_ptr<Stream> stream,
                          const SessionLinks& links) {
  return spawn_connection(ex, slot, std::move(stream), links.inbound, links.registry, links.stop_tx.subscribe(),
                          links.closed_tx);
}

inline bool holds_slot(const ConnRegistry& registry, uint32_t slot) {
  return registry.read([&](std::span<const ConnPtr> conns) {
    return std::ranges::any_of(conns, [&](const ConnPtr& c) { return c->slot == slot; });
  });
}

}  // namespace detail

// Opens and joins one extra stream during the start, slot × join_stagger after it begins. Fails with
// "cancelled" when the session stops first, "join auth timeout" when the join takes longer than its limit,
// or the opener's error.
template <ExitOpener Opener>
boost::asio::awaitable<Result<StreamTasks>> join_slot_task(uint32_t slot, std::shared_ptr<Opener> opener,
                                                           SessionLinks links, SupervisorTimings timings) {
  rt::WatchReceiver<bool> stop = links.stop_tx.subscribe();
  auto staggering = rt::select(rt::on_changed(stop), rt::on_sleep(timings.join_stagger * slot));
  auto staggered = co_await std::move(staggering);
  if (staggered.index() == 0) co_return fail("cancelled");
  auto connecting = opener->connect();
  Result<std::shared_ptr<typename Opener::Stream>> stream = co_await std::move(connecting);
  if (!stream) co_return fail(std::move(stream).error());
  auto joining = rt::timeout(timings.join_limit, opener->join(**stream));
  std::expected<Status, rt::TimedOut> joined = co_await std::move(joining);
  if (!joined) co_return fail("join auth timeout");
  if (!*joined) co_return fail(std::move(*joined).error());
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  co_return detail::attach_stream(ex, slot, std::move(*stream), links);
}

namespace detail {

template <ExitOpener Opener>
class Supervisor {
 public:
  explicit Supervisor(Supervision<Opener> s) : s_(std::move(s)), stop_(s_.links.stop_tx.subscribe()) {}

  boost::asio::awaitable<void> run() {
    ex_ = co_await boost::asio::this_coro::executor;
    auto starting = start_phase();
    if (!co_await std::move(starting)) co_return;
    closed_.emplace(s_.opener->subscribe_closed());
    for (;;) {
      auto passing = pass();
      if (!co_await std::move(passing)) co_return;
    }
  }

 private:
  enum class Outcome { pass, end };

  // Joins slots 1 .. target-1 at once; false when the session stopped meanwhile.
  boost::asio::awaitable<bool> start_phase() {
    if (s_.target < 2) co_return true;
    rt::TaskSet<Result<StreamTasks>> joins;
    for (uint32_t slot = 1; slot < s_.target; ++slot) {
      joins.spawn(ex_, join_slot_task(slot, s_.opener, s_.links, s_.timings));
    }
    for (;;) {
      auto waiting = rt::select(rt::on_changed(stop_), rt::on_join_next(joins));
      auto next = co_await std::move(waiting);
      if (next.index() == 0) {
        joins.abort_all();
        co_return false;
      }
      auto& joined = std::get<1>(next);
      if (!joined) co_return true;  // every join has ended
      if (*joined && **joined) s_.links.conn_tasks->append(std::move(***joined));
    }
  }

  // One pass: look for missing slots, wait as the backoff says, repair. False: the supervisor ends.
  boost::asio::awaitable<bool> pass() {
    const std::vector<uint32_t> missing = s_.links.registry->missing_slots(s_.target);
    std::optional<uint32_t> slot;
    if (missing.empty()) {
      backoff_.reset();
      auto waiting = rt::select_biased(rt::on_changed(stop_), detail::on_true(*closed_), rt::on_recv(s_.closed_rx));
      auto woke = co_await std::move(waiting);
      if (woke.index() != 2 || !std::get<2>(woke)) co_return false;
      slot = *std::get<2>(woke);
    } else {
      while (s_.closed_rx.try_recv()) {
      }
      if (s_.links.registry->size() == 0 || backoff_.skips_wait()) {
        slot = missing.front();
      } else {
        auto waiting = rt::select_biased(rt::on_changed(stop_), detail::on_true(*closed_), rt::on_recv(s_.closed_rx),
                                         rt::on_sleep(s_.timings.backoff_unit * backoff_.units()));
        auto woke = co_await std::move(waiting);
        if (woke.index() < 2) co_return false;
        if (woke.index() == 2) {
          if (!std::get<2>(woke)) co_return false;
          slot = *std::get<2>(woke);
        } else {
          slot = missing.front();
        }
      }
    }
    auto repairing = repair(*slot);
    co_return co_await std::move(repairing) == Outcome::pass;
  }

  bool stopping() const { return stop_.borrow() || !s_.opener->alive(); }

  boost::asio::awaitable<Outcome> repair(uint32_t slot) {
    s_.links.conn_tasks->prune();
    if (stopping()) co_return Outcome::end;
    if (detail::holds_slot(*s_.links.registry, slot)) co_return Outcome::pass;
    bool succeeded = false;
    bool refused = false;
    for (const rt::Clock::duration delay : s_.timings.attempt_delays) {
      if (stopping()) break;
      auto delaying = rt::select_biased(rt::on_changed(stop_), detail::on_true(*closed_), rt::on_sleep(delay));
      auto delayed = co_await std::move(delaying);
      if (delayed.index() < 2) break;
      if (stopping() || detail::holds_slot(*s_.links.registry, slot)) break;

      auto connect = rt::on_op(s_.opener->connect());
      auto connecting = rt::select_biased(rt::on_changed(stop_), detail::on_true(*closed_), std::move(connect));
      auto connected = co_await std::move(connecting);
      if (connected.index() < 2) break;
      auto& stream = std::get<2>(connected);
      if (!stream) continue;

      auto join = rt::on_op(rt::timeout(s_.timings.join_limit, s_.opener->join(**stream)));
      auto joining = rt::select_biased(rt::on_changed(stop_), detail::on_true(*closed_), std::move(join));
      auto joined = co_await std::move(joining);
      if (joined.index() < 2) break;
      std::expected<Status, rt::TimedOut>& outcome = std::get<2>(joined);
      if (!outcome) continue;  // no answer in time: the stream goes, the next attempt follows
      if (!*outcome) {
        refused = true;
        break;
      }
      s_.links.conn_tasks->append(detail::attach_stream(ex_, slot, std::move(*stream), s_.links));
      succeeded = true;
      backoff_.reset();
      break;
    }
    if (succeeded) co_return Outcome::pass;
    if (s_.links.registry->size() == 0 && !stop_.borrow() && s_.counters->begin_loss_report()) {
      s_.callbacks.emit_disconnected(kAllStreamsLostReason);
      co_return Outcome::end;
    }
    backoff_.grow(refused);
    co_return Outcome::pass;
  }

  Supervision<Opener> s_;
  rt::WatchReceiver<bool> stop_;
  std::optional<rt::WatchReceiver<bool>> closed_;  // from the end of the start phase
  RepairBackoff backoff_;
  rt::Executor ex_;
};

}  // namespace detail

template <ExitOpener Opener>
boost::asio::awaitable<void> supervisor_task(Supervision<Opener> supervision) {
  detail::Supervisor<Opener> supervisor(std::move(supervision));
  auto running = supervisor.run();
  co_await std::move(running);
}

}  // namespace tovra
