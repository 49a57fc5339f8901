/*
 * Carries packets to and from a TUN device on two dedicated threads. Producers append to a queue
 * under a mutex; the writer thread swaps it for its own empty batch, so device writes happen
 * outside the lock. The reader thread polls the device together with an eventfd and passes what it
 * drained to the callback.
 */
#include "tun_threads.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace tovra::lab {

void PacketBatch::append(ByteView packet) {
  bytes_.insert(bytes_.end(), packet.begin(), packet.end());
  // Only end offsets are kept: packets of 60 and 1500 bytes give 60 and 1560, so the second one
  // starts at 60.
  ends_.push_back(bytes_.size());
}

void PacketBatch::clear() {
  bytes_.clear();
  ends_.clear();
}

TunWriter::TunWriter(const cli::LinuxTun& tun) : tun_(tun), writer_([this] { write_loop(); }) {}

TunWriter::~TunWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  room_.notify_all();
  writer_.join();
}

bool TunWriter::push(ByteView packet) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    while (queued_.size() >= kMaxQueued && !stopping_) {
      // Set again on every pass, since the writer clears the flag when it takes the queue.
      full_ = true;
      room_.wait(lock);
    }
    if (stopping_) return false;
    queued_.append(packet);
    // Only the first push after the writer went to sleep sees true and pays for a notify.
    wake = std::exchange(asleep_, false);
  }
  if (wake) wake_.notify_one();
  return true;
}

void TunWriter::write_loop() {
  PacketBatch writing;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      while (queued_.empty() && !stopping_) {
        asleep_ = true;
        wake_.wait(lock);
      }
      asleep_ = false;
      // Checked before the swap, so a batch already taken is still written out in full before the
      // thread ends.
      if (stopping_) return;
      std::swap(writing, queued_);
      if (std::exchange(full_, false)) room_.notify_all();
    }
    for (size_t i = 0; i < writing.size(); ++i) {
      if (!tun_.write(writing[i])) dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    writing.clear();
  }
}

Result<std::unique_ptr<TunReader>> TunReader::start(const cli::LinuxTun& tun, Deliver deliver) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(Error::from_errno(errno).context("eventfd"));
  std::unique_ptr<TunReader> reader(new TunReader(tun, wake, std::move(deliver)));
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the thread
  // before the object goes.
  reader->reader_ = std::thread([raw = reader.get()] { raw->read_loop(); });
  return reader;
}

TunReader::~TunReader() {
  const uint64_t one = 1;
  // Nothing reads the counter back, so the eventfd stays readable until the loop sees it.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(wake_fd_);
}

void TunReader::read_loop() {
  Bytes packet(65535);
  PacketBatch batch;
  pollfd fds[2] = {{.fd = tun_.fd(), .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("tun reader: poll");
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      std::fprintf(stderr, "tun reader: TUN device %s gone; no more packets from it\n", tun_.name().c_str());
      return;
    }
    // Everything waiting, up to a batch: the device is non-blocking, so the last read says "would block".
    while (batch.size() < kMaxBatch) {
      // With 100 packets waiting, this round takes 64 and the next poll returns at once for the
      // other 36.
      const auto n = tun_.read(packet);
      if (!n) break;
      batch.append(ByteView(packet.data(), *n));
    }
    if (batch.empty()) continue;  // nothing but other protocols' frames were waiting
    deliver_(batch);
    batch.clear();
  }
}

}  // namespace tovra::lab
