/*
 * Tracks which sockets need an egress turn and which socket takes a segment. Events put an entry
 * in a queue and drop its timer; due timers move entries into the same queue. Cancelled timers
 * stay in the heap until they surface or a sweep removes them, and the slot's time decides which
 * are live. Connection lookups go through a map whose hits are rechecked, with a scan of the
 * entries as fallback.
 */
#include "netstack/socket_set.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace tovra::netstack {

// ---- ReadyList

ReadyList::Slot& ReadyList::slot(std::size_t entry) {
  if (entry >= slots_.size()) slots_.resize(entry + 1);
  return slots_[entry];
}

void ReadyList::push(std::size_t entry) {
  Slot& s = slot(entry);
  if (!s.queued) {
    s.queued = true;
    queue_.push_back(entry);
  }
  set_timer(entry, 0);
}

void ReadyList::pop_front() {
  slots_[queue_.front()].queued = false;
  queue_.pop_front();
}

// Zero marks an unarmed slot, so never is stored as 0 and adds nothing to the heap.
void ReadyList::arm(std::size_t entry, int64_t at) { set_timer(entry, at == never ? 0 : at); }

void ReadyList::set_timer(std::size_t entry, int64_t at) {
  Slot& s = slot(entry);
  if (s.timer_at == at) return;
  s.timer_at = at;
  if (at != 0) {
    // The entry's earlier pair may still be in the heap; it went stale when timer_at changed.
    timers_.emplace_back(at, entry);
    std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
  }
  drop_stale();
}

void ReadyList::take_due(int64_t now) {
  while (!timers_.empty() && timers_.front().first <= now) {
    const std::size_t entry = timers_.front().second;
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    timers_.pop_back();
    // push() drops the timer, which is this one.
    push(entry);
  }
}

void ReadyList::forget(std::size_t entry) {
  Slot& s = slot(entry);
  if (s.queued) std::erase(queue_, entry);
  s = Slot{};
  drop_stale();
}

void ReadyList::drop_stale() {
  auto live = [this](const Timer& t) { return slots_[t.second].timer_at == t.first; };
  // With 10 slots the sweep starts at 85 timers, which bounds the dead ones buried under a live
  // top.
  if (timers_.size() > 2 * slots_.size() + 64) {
    std::erase_if(timers_, [&](const Timer& t) { return !live(t); });
    std::make_heap(timers_.begin(), timers_.end(), std::greater<>());
  }
  while (!timers_.empty() && !live(timers_.front())) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    timers_.pop_back();
  }
}

// ---- SocketSet

SocketHandle SocketSet::add(TcpSocket socket) {
  std::size_t i;
  if (free_.empty()) {
    i = entries_.size();
    // Growth may relocate the sockets, so references from get() can dangle after an add, while
    // handles stay valid.
    entries_.emplace_back(std::move(socket));
  } else {
    i = free_.back();
    free_.pop_back();
    entries_[i].emplace(std::move(socket));
  }
  ++live_;
  TcpSocket& s = *entries_[i];
  s.ready_ = ready_.get();
  s.entry_ = i;
  if (s.is_active()) by_connection_[connection_key(s.remote_address(), s.remote_port(), s.local_port())] = i;
  // A wake() before this point had no list to reach, so a connect made before the add gets its
  // turn here.
  ready_->push(i);
  return SocketHandle{i};
}

TcpSocket SocketSet::remove(SocketHandle handle) {
  const std::size_t i = handle.index;
  TcpSocket out = std::move(*entries_[i]);
  entries_[i].reset();
  --live_;
  free_.push_back(i);
  auto known = by_connection_.find(connection_key(out.remote_address(), out.remote_port(), out.local_port()));
  // Another entry may have taken over this key since, and its mapping must stay.
  if (known != by_connection_.end() && known->second == i) by_connection_.erase(known);
  ready_->forget(i);
  out.ready_ = nullptr;
  return out;
}

std::optional<std::size_t> SocketSet::find(Ipv4 src, uint16_t src_port, Ipv4 dst, uint16_t dst_port) {
  const uint64_t key = connection_key(src, src_port, dst_port);
  if (auto known = by_connection_.find(key); known != by_connection_.end()) {
    const auto& entry = entries_[known->second];
    // The key omits the local address, and the socket may have closed or reconnected, so the full
    // match is repeated.
    if (entry && entry->accepts(src, src_port, dst, dst_port)) return known->second;
    by_connection_.erase(known);
  }
  // A socket that connected while in the set, or a segment for no socket.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i] && entries_[i]->accepts(src, src_port, dst, dst_port)) {
      by_connection_[key] = i;
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace tovra::netstack
