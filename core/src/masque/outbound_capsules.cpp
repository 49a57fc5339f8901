/*
 * Collects outgoing packets in large batch buffers and passes each buffer on without copying it.
 * push writes into the open batch under mu_; a full batch moves to waiting_, and take wraps the
 * oldest one in a shared owner. When the last holder drops that owner, its deleter and allocator
 * return the buffer and the control block to Buffers, which later pushes and takes draw from.
 * Buffers has its own mutex, taken inside mu_ by push and alone by the deleter, so Buffers must
 * never call back into the queue.
 */
#include "masque/outbound_capsules.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "masque/capsule.hpp"

namespace tovra {

struct OutboundCapsules::Batch {
  std::size_t size = 0;
  std::size_t packets = 0;
  std::array<uint8_t, kWriterBatchCapacity> bytes;  // left unwritten until a capsule fills it
};

// The batch buffers not in use, and the memory of the shared owners of taken batches. A taken batch's owner
// gives both back when its last piece goes, on whichever thread drops it; they keep this object alive
// until then.
struct OutboundCapsules::Buffers {
  std::mutex mu;
  std::vector<std::unique_ptr<Batch>> free;
  std::vector<void*> owners;  // freed control blocks, all of one size
  // Zero until the first control block comes back, whose size then becomes the only one kept.
  std::size_t owner_size = 0;

  ~Buffers() {
    for (void* block : owners) ::operator delete(block);
  }

  std::unique_ptr<Batch> take() {
    {
      std::lock_guard lk(mu);
      if (!free.empty()) {
        std::unique_ptr<Batch> batch = std::move(free.back());
        free.pop_back();
        batch->size = batch->packets = 0;
        return batch;
      }
    }
    // Skips zeroing the 16384 bytes; size and packets still start at 0 through their initializers.
    return std::make_unique_for_overwrite<Batch>();
  }

  void give(Batch* batch) {
    // Declared before the lock, so a buffer the full pool turns down is freed after the mutex is
    // released.
    std::unique_ptr<Batch> owned(batch);
    std::lock_guard lk(mu);
    if (free.size() < kBatchBuffersKept) free.push_back(std::move(owned));
  }

  void* take_owner(std::size_t size) {
    {
      std::lock_guard lk(mu);
      if (size == owner_size && !owners.empty()) {
        void* block = owners.back();
        owners.pop_back();
        return block;
      }
    }
    return ::operator new(size);
  }

  void give_owner(void* block, std::size_t size) {
    {
      std::lock_guard lk(mu);
      if (owner_size == 0) owner_size = size;
      if (size == owner_size && owners.size() < kBatchBuffersKept) {
        owners.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

  // The deleter of a taken batch: its buffer comes back.
  struct GiveBack {
    std::shared_ptr<Buffers> buffers;
    void operator()(Batch* batch) const { buffers->give(batch); }
  };

  // Where the shared owner of a taken batch lives.
  template <class T>
  struct OwnerAllocator {
    using value_type = T;
    std::shared_ptr<Buffers> buffers;
    explicit OwnerAllocator(std::shared_ptr<Buffers> b) : buffers(std::move(b)) {}
    template <class U>
    OwnerAllocator(const OwnerAllocator<U>& o) : buffers(o.buffers) {}
    // shared_ptr rebinds this allocator to its control block type, so T here is that block and not
    // Batch.
    T* allocate(std::size_t n) { return static_cast<T*>(buffers->take_owner(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { buffers->give_owner(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const OwnerAllocator<U>& o) const {
      return buffers == o.buffers;
    }
  };
};

OutboundCapsules::OutboundCapsules(std::size_t slots) : slots_(slots), buffers_(std::make_shared<Buffers>()) {}

OutboundCapsules::~OutboundCapsules() = default;

bool OutboundCapsules::push(std::size_t len, netstack::PacketWriter write) {
  uint8_t header[kMaxDatagramCapsuleHeader];
  const std::size_t header_len = put_datagram_capsule_header(header, len);
  const std::size_t need = header_len + len;
  // Checked before any batch is touched, so a capsule that passes is sure to fit an empty one.
  if (need > kWriterBatchCapacity) return false;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    const std::size_t queued = queued_.load(std::memory_order_relaxed);
    if (closed_.load(std::memory_order_relaxed) || queued >= slots_) return false;
    // With 14799 bytes in the batch, a 1700-byte capsule would end at 16499, past 16384, so it
    // starts a new batch. An empty batch never closes here, so waiting_ holds only batches with
    // packets.
    if (open_ && open_->size + need > kWriterBatchCapacity) close_open();
    if (!open_) open_ = buffers_->take();
    Batch& batch = *open_;
    uint8_t* at = batch.bytes.data() + batch.size;
    std::memcpy(at, header, header_len);
    const std::span<uint8_t> packet(at + header_len, len);
    // Runs with mu_ held, so the callback must not call back into this object.
    write(packet);
    if (!prepare_outgoing_ipv4(packet)) return false;  // nothing counted: the next capsule overwrites it
    batch.size += need;
    ++batch.packets;
    first = queued == 0;
    queued_.store(queued + 1, std::memory_order_release);
    if (batch.size >= kWriterBatchBytes) close_open();
  }
  // Only the push that turns an empty queue non-empty notifies, and it does so after unlocking, so
  // the woken writer need not wait for mu_.
  if (first) ready_.notify_one();
  return true;
}

bool OutboundCapsules::push(ByteView packet) {
  auto copy = [packet](std::span<uint8_t> out) { std::memcpy(out.data(), packet.data(), packet.size()); };
  return push(packet.size(), copy);
}

void OutboundCapsules::close_open() {
  if (open_) waiting_.push_back(std::move(open_));
}

std::optional<h2::SharedBytes> OutboundCapsules::take() {
  std::unique_ptr<Batch> batch;
  {
    std::lock_guard lk(mu_);
    if (!waiting_.empty()) {
      batch = std::move(waiting_.front());
      waiting_.pop_front();
    } else if (open_ && open_->packets > 0) {
      // The open batch may hold no packets, when the first one written into it was refused; it
      // then stays open for the next push.
      batch = std::move(open_);
    } else {
      return std::nullopt;
    }
    // A plain load and store suffice because queued_ changes only under mu_; the atomic serves the
    // lock-free readers.
    queued_.store(queued_.load(std::memory_order_relaxed) - batch->packets, std::memory_order_release);
  }
  // Read before release() below empties the pointer.
  const uint8_t* data = batch->bytes.data();
  const std::size_t size = batch->size;
  std::shared_ptr<const void> owner(batch.release(), Buffers::GiveBack{buffers_},
                                    Buffers::OwnerAllocator<Batch>(buffers_));
  return h2::SharedBytes{std::move(owner), data, size};
}

void OutboundCapsules::close() {
  {
    // The lock lets a push in progress finish first, so no packet is added once close returns.
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_release);
  }
  ready_.notify_one();
}

std::size_t OutboundCapsules::batches() const {
  std::lock_guard lk(mu_);
  return waiting_.size() + (open_ ? 1 : 0);
}

}  // namespace tovra
