// CUBIC congestion control (RFC 9438) with slow start and the Reno-friendly region; windows in
// bytes, time in microseconds.
#pragma once

#include <cstdint>

namespace tovra::netstack {

class CongestionControl {
 public:
  static constexpr uint32_t initial_segments = 10;  // RFC 6928

  // Starts (or restarts) with the initial window for this segment size.
  void init(uint32_t smss);
  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  bool in_slow_start() const { return cwnd_ < ssthresh_; }

  // New data acknowledged. cwnd_limited: the sender was held back by the window, so growth is
  // earned (an application-limited sender does not grow it).
  void on_ack(int64_t now, uint32_t acked, int64_t srtt_us, bool cwnd_limited);
  // Loss found by duplicate ACKs or SACK: the window shrinks by the CUBIC factor.
  void on_congestion(int64_t now);
  // Retransmission timeout: one segment, slow start up to the reduced threshold.
  void on_timeout(int64_t now);
  // After an idle period the window restarts from the initial window (RFC 5681 4.1).
  void on_idle_restart();

 private:
  double w_cubic(double t_seconds) const;

  uint32_t smss_ = 1240;
  uint32_t cwnd_ = 0;
  uint32_t ssthresh_ = UINT32_MAX;
  double w_max_ = 0;          // segments
  double w_est_ = 0;          // segments (Reno-friendly estimate)
  double k_ = 0;              // seconds
  double cwnd_epoch_ = 0;     // segments at the start of the epoch
  int64_t epoch_start_ = -1;  // microseconds; -1 = a new epoch begins with the next ACK
  double cwnd_frac_ = 0;      // fractional byte growth carried between ACKs
};

}  // namespace tovra::netstack
