// A lab server's TUN I/O on threads of its own, apart from the thread that runs its connections (TLS, HTTP/2,
// frames). A write to a TUN device carries the packet through the kernel's forwarding on the writing thread (in
// the lab often into the receiving socket's TCP too), which costs about as much CPU as the server's TLS; a read
// gives one packet per system call. With these threads the connections' thread hands packets over in batches.
//
//   TunWriter writer(tun);                       // tun outlives the writer
//   writer.push(packet);                         // from any thread: queued, written by the writer's thread
//   TunReader reader(tun, [&](PacketBatch& batch) { /* on the reader's thread */ });
//
// Guarantees:
// - TunWriter writes the packets in the order they were pushed. It sleeps while nothing is queued, and push()
//   wakes it only then: one wake per batch, not per packet. While kMaxQueued packets wait, push() waits for room,
//   so the producer slows to the device's pace (as a write of its own would make it) instead of losing packets;
//   a packet the device refuses is dropped (dropped() counts them).
// - TunReader reads what is waiting, up to kMaxBatch packets, for every wake of the device and hands it over in
//   one call; the callback may take the batch's packets (move the batch away); the batch is emptied after it.
//   Frames that are not IPv4 are passed over (cli::LinuxTun::read).
// - Destroying either stops its thread and joins it; the writer drops what it has not written yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "tun/tun_linux.hpp"

namespace tovra::lab {

// Packets one after another in one buffer.
class PacketBatch {
 public:
  void append(ByteView packet);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<uint8_t> operator[](size_t i) {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::span(bytes_).subspan(begin, ends_[i] - begin);
  }
  // Empties the batch and keeps its room.
  void clear();

 private:
  Bytes bytes_;
  std::vector<size_t> ends_;
};

class TunWriter {
 public:
  static constexpr size_t kMaxQueued = 4096;

  explicit TunWriter(const cli::LinuxTun& tun);
  ~TunWriter();
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // False only when the writer is being destroyed.
  bool push(ByteView packet);
  uint64_t dropped() const { return dropped_; }

 private:
  void write_loop();

  const cli::LinuxTun& tun_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;
  PacketBatch queued_;
  bool asleep_ = false;
  bool full_ = false;  // a producer waits for room
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread writer_;
};

class TunReader {
 public:
  static constexpr size_t kMaxBatch = 64;
  using Deliver = std::function<void(PacketBatch& batch)>;

  // Fails when the reader's stop signal cannot be made.
  static Result<std::unique_ptr<TunReader>> start(const cli::LinuxTun& tun, Deliver deliver);
  ~TunReader();
  TunReader(const TunReader&) = delete;
  TunReader& operator=(const TunReader&) = delete;

 private:
  TunReader(const cli::LinuxTun& tun, int wake_fd, Deliver deliver)
      : tun_(tun), wake_fd_(wake_fd), deliver_(std::move(deliver)) {}
  void read_loop();

  const cli::LinuxTun& tun_;
  int wake_fd_;  // eventfd that stops the reader
  Deliver deliver_;
  std::thread reader_;
};

}  // namespace tovra::lab
