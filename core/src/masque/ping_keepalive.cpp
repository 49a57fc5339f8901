/*
 * Watches one connection in a loop that wakes on stop, on a probe request or on a tick, sends a
 * PING when one is due and waits for its answer. Silence comes from the shared last-receive time
 * on the wall clock, the answer's age from the steady clock, so PINGs still fall due after the
 * wall clock is set back.
 */
#include "masque/ping_keepalive.hpp"

#include <limits>

#include "base/time.hpp"
#include "rt/select.hpp"

namespace tovra {

// Subtracts the smaller from the larger so the unsigned values cannot wrap: now 1000 and last 1500
// give -500.
int64_t silence_ms(uint64_t now, uint64_t last) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (now >= last) return static_cast<int64_t>(std::min(now - last, kMax));
  return -static_cast<int64_t>(std::min(last - now, kMax));
}

// By default a silence of 9999 ms is not yet due but 10000 is, while an age of exactly 30000 ms
// already is.
bool ping_due(int64_t silence, std::chrono::milliseconds since_answer, const KeepaliveTimings& t) {
  return silence > t.quiet_limit.count() || since_answer >= t.max_ping_age;
}

boost::asio::awaitable<void> ping_keepalive_task(h2::PingPong ping, std::shared_ptr<rt::Notify> probe_request,
                                                 std::shared_ptr<std::atomic<uint64_t>> last_receive_ms,
                                                 std::shared_ptr<std::atomic<uint32_t>> ping_rtt_ms,
                                                 rt::WatchSender<bool> stop_tx, rt::WatchReceiver<bool> stop_rx,
                                                 KeepaliveTimings t) {
  using Clock = std::chrono::steady_clock;
  // Counts the start as an answer, so age alone makes no PING due before 30 s.
  Clock::time_point last_answered = Clock::now();
  for (;;) {
    if (stop_rx.borrow()) co_return;
    auto woke =
        co_await rt::select_biased(rt::on_changed(stop_rx), rt::on_notified(*probe_request), rt::on_sleep(t.tick));
    if (woke.index() == 0) co_return;
    std::chrono::milliseconds limit = t.probe_answer;
    // Only a tick asks ping_due; a requested probe goes out regardless, with the shorter answer
    // limit.
    if (woke.index() == 2) {
      int64_t silence = silence_ms(now_unix_ms(), last_receive_ms->load(std::memory_order_relaxed));
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_answered);
      if (!ping_due(silence, age, t)) continue;
      limit = t.tick_answer;
    }

    Clock::time_point sent_at = Clock::now();
    if (!ping.send_ping()) {
      stop_tx.send(true);
      co_return;
    }
    auto answer = co_await rt::select_biased(rt::on_changed(stop_rx), ping.on_pong(), rt::on_sleep(limit));
    if (answer.index() == 0) co_return;
    // Either the limit passed or on_pong completed with a failure; both stop the session.
    if (answer.index() == 2 || !std::get<1>(answer)) {
      stop_tx.send(true);
      co_return;
    }
    last_answered = Clock::now();
    // The answer counts as received traffic, so the silence starts again from here.
    last_receive_ms->store(now_unix_ms(), std::memory_order_relaxed);
    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(last_answered - sent_at).count();
    // At least 1, so an answer within the same millisecond does not read as 0.
    ping_rtt_ms->store(static_cast<uint32_t>(std::clamp<int64_t>(rtt, 1, std::numeric_limits<uint32_t>::max())),
                       std::memory_order_relaxed);
  }
}

}  // namespace tovra
