/*
 * Moves bytes through an in-memory connection, with one mutex-guarded Pipe per direction. A poll
 * either completes at once or stores a wake callback and returns not ready; a change in the pipe
 * takes the stored callbacks out, and the woken operations poll again. A write that meets a
 * waiting read on an empty pipe skips the queue and fills the reader's buffers. Callbacks are
 * collected under the lock and run after its release, so they can use the pipe themselves.
 */
#include "duplex/duplex_stream.hpp"

#include <algorithm>
#include <cstring>

namespace tovra::duplex_test {

namespace {
void run(std::vector<Pipe::Wake>& wakes) {
  for (auto& w : wakes) w();
}
}  // namespace

void Pipe::wake_locked(std::vector<Wake>& out) {
  // A wake works once: exchange() empties the slot, and an operation that polls again and still
  // has to wait stores a new one. pending_read_ goes too, as its reader is about to poll by
  // itself.
  if (reader_) out.push_back(std::exchange(reader_, nullptr));
  pending_read_.reset();
  if (writer_) out.push_back(std::exchange(writer_, nullptr));
}

Pipe::Poll Pipe::poll_read(std::span<const std::span<uint8_t>> buffers, bool& done, Wake wake, Deliver deliver) {
  std::vector<Wake> wakes;
  Poll r;
  {
    std::lock_guard lk(mu_);
    if (done) return r;
    const std::size_t avail = data_.size() - head_;
    std::size_t want = 0;
    for (auto b : buffers) want += b.size();
    if (want == 0) {
      r = {true, {}, 0};
    } else if (avail > 0) {
      std::size_t n = 0;
      for (auto b : buffers) {
        std::size_t k = std::min(b.size(), avail - n);
        std::memcpy(b.data(), data_.data() + head_ + n, k);
        n += k;
        if (n == avail) break;
      }
      head_ += n;
      if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
      } else if (head_ > 65536 && head_ * 2 > data_.size()) {
        // Dropping the read prefix only once it is over half the vector keeps the move smaller
        // than what was read. With 200000 bytes stored, head_ at 100000 changes nothing and 100001
        // moves the other 99999 down.
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      r = {true, {}, n};
      wake_locked(wakes);
    } else if (error_) {
      r = {true, error_, 0};
    } else if (write_closed_) {
      r = {true, boost::asio::error::eof, 0};
    } else {
      reader_ = std::move(wake);
      // `done` lives in the operation, so `deliver` has to keep that operation alive for the
      // pointer to stay valid.
      pending_read_ = PendingRead{{buffers.begin(), buffers.end()}, want, &done, std::move(deliver)};
      return r;
    }
    done = true;
  }
  run(wakes);
  return r;
}

Pipe::Poll Pipe::poll_write(std::span<const std::span<const uint8_t>> buffers, bool& done, Wake wake) {
  std::vector<Wake> wakes;
  Deliver handed;  // the waiting read that this write filled
  Poll r;
  {
    std::lock_guard lk(mu_);
    if (done) return r;
    std::size_t want = 0;
    for (auto b : buffers) want += b.size();
    const std::size_t queued = data_.size() - head_;
    const std::size_t room = limit_ > queued ? limit_ - queued : 0;
    if (error_) {
      r = {true, error_, 0};
    } else if (read_closed_ || write_closed_) {
      r = {true, boost::asio::error::broken_pipe, 0};
    } else if (want == 0) {
      r = {true, {}, 0};
    } else if (pending_read_ && queued == 0 && want <= std::min(limit_, pending_read_->space) &&
               !*pending_read_->done) {
      // A reader waits on an empty pipe with room for the whole write: straight into its buffers.
      PendingRead reader = std::move(*pending_read_);
      // A cancelled read leaves its entry behind with done set, hence the check above: bytes
      // copied to it would be lost. A write over the limit goes to the queue as well; with limit
      // 4, a 6-byte write is taken as 4 even if 10 bytes of read space wait.
      pending_read_.reset();
      reader_ = nullptr;
      std::size_t n = 0;
      auto from = buffers.begin();
      std::size_t from_at = 0;
      for (auto to : reader.buffers) {
        std::size_t to_at = 0;
        // The two buffer lists need not line up: writes of 3 and 5 bytes into reads of 4 and 4
        // copy 3, 1 and 4.
        while (to_at < to.size() && from != buffers.end()) {
          std::size_t k = std::min(to.size() - to_at, from->size() - from_at);
          std::memcpy(to.data() + to_at, from->data() + from_at, k);
          to_at += k;
          from_at += k;
          n += k;
          if (from_at == from->size()) {
            ++from;
            from_at = 0;
          }
        }
      }
      *reader.done = true;
      writes_.push_back(n);
      r = {true, {}, n};
      handed = std::move(reader.deliver);
    } else if (room > 0) {
      std::size_t n = std::min(want, room);
      std::size_t copied = 0;
      for (auto b : buffers) {
        std::size_t k = std::min(b.size(), n - copied);
        data_.insert(data_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
        copied += k;
        if (copied == n) break;
      }
      writes_.push_back(n);
      r = {true, {}, n};
      wake_locked(wakes);
    } else {
      writer_ = std::move(wake);
      return r;
    }
    done = true;
  }
  run(wakes);
  if (handed) handed({}, r.n);
  return r;
}

bool Pipe::withdraw(bool& done) {
  std::lock_guard lk(mu_);
  // done changes under the lock, so completion and cancellation cannot both win. A stored wake may
  // stay behind; when it fires, the poll returns at its done check.
  if (done) return false;
  done = true;
  return true;
}

void Pipe::close_write() {
  std::vector<Wake> wakes;
  {
    std::lock_guard lk(mu_);
    write_closed_ = true;
    wake_locked(wakes);
  }
  run(wakes);
}

void Pipe::close_read() {
  std::vector<Wake> wakes;
  {
    std::lock_guard lk(mu_);
    read_closed_ = true;
    wake_locked(wakes);
  }
  run(wakes);
}

void Pipe::fail(boost::system::error_code ec) {
  std::vector<Wake> wakes;
  {
    std::lock_guard lk(mu_);
    error_ = ec;
    wake_locked(wakes);
  }
  run(wakes);
}

void Pipe::set_limit(std::size_t limit) {
  std::vector<Wake> wakes;
  {
    std::lock_guard lk(mu_);
    limit_ = limit;
    wake_locked(wakes);
  }
  run(wakes);
}

void Pipe::note_flush() {
  std::lock_guard lk(mu_);
  ++flushes_;
}

std::size_t Pipe::flushes() const {
  std::lock_guard lk(mu_);
  return flushes_;
}

std::vector<std::size_t> Pipe::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::size_t Pipe::queued() const {
  std::lock_guard lk(mu_);
  return data_.size() - head_;
}

DuplexStream::~DuplexStream() {
  // A moved-from stream has null pipes and closes nothing.
  if (out_) out_->close_write();
  if (in_) in_->close_read();
}

std::pair<DuplexStream, DuplexStream> make_duplex(const Executor& ex, std::size_t limit) {
  auto a_to_b = std::make_shared<Pipe>(limit);
  auto b_to_a = std::make_shared<Pipe>(limit);
  return {DuplexStream(ex, b_to_a, a_to_b), DuplexStream(ex, a_to_b, b_to_a)};
}

DuplexStream make_loopback(const Executor& ex, std::size_t limit) {
  auto pipe = std::make_shared<Pipe>(limit);
  return DuplexStream(ex, pipe, pipe);
}

}  // namespace tovra::duplex_test
