/*
 * Keeps a session's list of live streams and copies packets into pooled buffers. Readers share the
 * mutex and writers hold it alone. Entries taken out move to a local vector declared before the
 * lock, so their last references are dropped only after the mutex is free. mark_closed builds on
 * remove() to report a lost slot.
 */
#include "tunnel/registry.hpp"

#include <algorithm>
#include <mutex>

namespace tovra {

Packet pooled_copy(PacketPool& pool, ByteView bytes) {
  if (bytes.size() > pool.packet_capacity()) return Packet(bytes.begin(), bytes.end());
  Packet packet = pool.take();
  packet.assign(bytes.begin(), bytes.end());
  return packet;
}

std::vector<uint32_t> ConnRegistry::missing_slots(uint32_t target) const {
  std::shared_lock lk(mu_);
  std::vector<uint32_t> missing;
  for (uint32_t slot = 0; slot < target; ++slot) {
    bool held = std::any_of(conns_.begin(), conns_.end(), [&](const ConnPtr& c) { return c->slot == slot; });
    if (!held) missing.push_back(slot);
  }
  return missing;
}

std::vector<ConnPtr> ConnRegistry::snapshot() const {
  std::shared_lock lk(mu_);
  // Copies the pointers, so a caller can go on using an entry after it has left the registry.
  return conns_;
}

void ConnRegistry::activate(ConnPtr conn) {
  std::vector<ConnPtr> replaced;  // released after the lock
  std::unique_lock lk(mu_);
  auto same_slot = [&](const ConnPtr& c) { return c->slot == conn->slot; };
  std::copy_if(conns_.begin(), conns_.end(), std::back_inserter(replaced), same_slot);
  std::erase_if(conns_, same_slot);
  // same_slot reads conn, so conn may be moved from only after the erase.
  conns_.push_back(std::move(conn));
  std::stable_sort(conns_.begin(), conns_.end(), [](const ConnPtr& a, const ConnPtr& b) { return a->slot < b->slot; });
}

bool ConnRegistry::remove(uint32_t slot) {
  std::vector<ConnPtr> removed;
  std::unique_lock lk(mu_);
  auto same_slot = [&](const ConnPtr& c) { return c->slot == slot; };
  std::copy_if(conns_.begin(), conns_.end(), std::back_inserter(removed), same_slot);
  std::erase_if(conns_, same_slot);
  lk.unlock();
  return !removed.empty();
}

void ConnRegistry::clear() {
  std::vector<ConnPtr> removed;
  std::unique_lock lk(mu_);
  removed.swap(conns_);
}

std::size_t ConnRegistry::size() const {
  std::shared_lock lk(mu_);
  return conns_.size();
}

void mark_closed(uint32_t slot, ConnRegistry& registry, const rt::WatchReceiver<bool>& session_stop,
                 const rt::UnboundedSender<uint32_t>& closed_slots) {
  // The removal is decided under the write lock, so when two tasks race for one entry, one of them
  // sees true and reports it. The entry goes even while the session stops; only the notice is held
  // back.
  if (!registry.remove(slot)) return;
  if (!session_stop.borrow()) closed_slots.send(slot);
}

}  // namespace tovra
