/*
 * Sizes the send window in bytes, while the cubic curve is computed in segments. on_ack adds acked
 * bytes directly below ssthresh_ and follows the curve from there on. Loss, timeout and idle
 * restart clear epoch_start_, so the next growth in avoidance anchors a new curve. init comes
 * first, as the window is 0 until then.
 */
#include "netstack/congestion.hpp"

#include <algorithm>
#include <cmath>

namespace tovra::netstack {

namespace {
constexpr double beta = 0.7;  // multiplicative decrease
constexpr double c = 0.4;     // scaling constant (segments / s^3)
constexpr double alpha_reno = 3.0 * (1.0 - beta) / (1.0 + beta);
constexpr uint32_t max_cwnd = 1u << 30;
}  // namespace

void CongestionControl::init(uint32_t smss) {
  smss_ = smss;
  // RFC 6928: min(10 * MSS, max(2 * MSS, 14600)).
  cwnd_ = std::min(initial_segments * smss, std::max(2 * smss, 14600u));
  ssthresh_ = UINT32_MAX;
  w_max_ = 0;
  epoch_start_ = -1;
  cwnd_frac_ = 0;
}

double CongestionControl::w_cubic(double t) const { return c * std::pow(t - k_, 3.0) + w_max_; }

void CongestionControl::on_ack(int64_t now, uint32_t acked, int64_t srtt_us, bool cwnd_limited) {
  if (!cwnd_limited || acked == 0) return;
  if (in_slow_start()) {
    // Byte counting without the per-ACK cap: ACKs arrive in batches, and a cap would stall growth.
    uint64_t grown = uint64_t(cwnd_) + acked;
    // With cwnd_ 10000, ssthresh_ 12000 and 3000 bytes acked, the window stops at 12000 and 1000
    // bytes go on to avoidance.
    if (grown < ssthresh_) {
      cwnd_ = static_cast<uint32_t>(std::min<uint64_t>(grown, max_cwnd));
      return;
    }
    acked = static_cast<uint32_t>(grown - ssthresh_);  // the rest grows the window as in avoidance
    cwnd_ = ssthresh_;
    if (acked == 0) return;
  }
  double cwnd_seg = double(cwnd_) / smss_;
  if (epoch_start_ < 0) {
    epoch_start_ = now;
    cwnd_epoch_ = cwnd_seg;
    w_est_ = cwnd_seg;
    if (w_max_ < cwnd_seg) {
      w_max_ = cwnd_seg;
      k_ = 0;
    } else {
      // The curve is back at w_max_ after k_ seconds: from 70 segments towards 100, cbrt(30 / 0.4)
      // is about 4.2.
      k_ = std::cbrt((w_max_ - cwnd_seg) / c);
    }
  }
  double acked_seg = double(acked) / smss_;
  double t = double(now - epoch_start_) / 1e6;
  double rtt = double(std::max<int64_t>(srtt_us, 1000)) / 1e6;
  // Aims one round trip ahead; the clamp keeps the target from falling below the current window or
  // exceeding it by more than half.
  double target = std::clamp(w_cubic(t + rtt), cwnd_seg, 1.5 * cwnd_seg);
  // Reno-friendly estimate (RFC 9438 4.3).
  w_est_ += (w_est_ >= w_max_ ? 1.0 : alpha_reno) * acked_seg / cwnd_seg;
  double next;
  if (w_cubic(t) < w_est_)
    next = std::max(w_est_, cwnd_seg);
  else
    next = cwnd_seg + (target - cwnd_seg) / cwnd_seg * acked_seg;
  double bytes = next * smss_ + cwnd_frac_;
  double whole = std::floor(bytes);
  // An ACK may earn less than one byte, which rounding down would lose each time.
  cwnd_frac_ = bytes - whole;
  cwnd_ = static_cast<uint32_t>(std::min(whole, double(max_cwnd)));
}

void CongestionControl::on_congestion(int64_t) {
  double cwnd_seg = double(cwnd_) / smss_;
  // Fast convergence: release bandwidth sooner when the window keeps shrinking.
  w_max_ = cwnd_seg < w_max_ ? cwnd_seg * (1.0 + beta) / 2.0 : cwnd_seg;
  ssthresh_ = std::max<uint32_t>(static_cast<uint32_t>(cwnd_ * beta), 2 * smss_);
  cwnd_ = ssthresh_;
  epoch_start_ = -1;
  cwnd_frac_ = 0;
}

void CongestionControl::on_timeout(int64_t now) {
  // Runs before the window collapses, because w_max_ and ssthresh_ are derived from the old cwnd_.
  on_congestion(now);
  cwnd_ = smss_;
}

void CongestionControl::on_idle_restart() {
  uint32_t iw = std::min(initial_segments * smss_, std::max(2 * smss_, 14600u));
  cwnd_ = std::min(cwnd_, iw);
  epoch_start_ = -1;
}

}  // namespace tovra::netstack
