// The host lock: one client at a time changes the host's routes and DNS. The connect command holds it for its
// whole life and cleanup while it runs; a second one is refused with the pid of the first.
//
// Guarantees:
// - The lock is an flock on HostStateFiles::lock_file, a file of root's in a directory only root writes to,
//   opened without following a symlink and refused unless it is a regular file of this user with one link.
//   An flock lives with the open file: it ends when the last process that holds it ends, so a client that
//   was killed leaves nothing that blocks the next run.
// - Every tool the holder runs inherits the lock (ProcessRunner), so a tool that still runs after its client
//   died keeps the lock held: the next holder never starts to put the host back while such a tool can still
//   change it.
// - The file records the holder's pid and the process group of each tool it runs at the moment, each in a
//   fixed record of its own written by one write, so a client killed at any moment leaves a record that
//   reads whole.
// - acquire() takes a free lock at once. A lock whose recorded holder is alive is refused: "another
//   tovra-client is running (pid N)". A lock held while its recorded holder is gone is held by tools that
//   client left running: acquire() waits for them up to `waits.stray_tools` (as long as the client itself
//   would have let a tool run), then kills the tool groups on record and waits up to `waits.after_kill`; a
//   lock still held then is an error. The record is read afresh on every look, so a client that takes the
//   lock meanwhile is refused as any other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tun/unique_fd.hpp"

namespace tovra::cli {

struct HostLockWaits {
  std::chrono::milliseconds stray_tools{10'000};
  std::chrono::milliseconds after_kill{2'000};
};

// What the lock file says: the holder's pid and the process groups of its running tools.
struct HostLockRecord {
  std::optional<pid_t> holder;
  std::vector<pid_t> tool_groups;
};

class HostLock {
 public:
  // Called once, with the pid of the client that ended, when acquire() starts to wait for its tools.
  using OnWait = std::function<void(std::optional<pid_t> ended_client)>;

  static Result<std::shared_ptr<HostLock>> acquire(const std::filesystem::path& file, HostLockWaits waits = {},
                                                   const OnWait& on_wait = nullptr);
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

  // The descriptor a tool inherits to hold the lock while it runs.
  int fd() const { return fd_.get(); }

  // A running tool's process group on record, until the entry is destroyed.
  class ToolEntry {
   public:
    ToolEntry() = default;
    ToolEntry(ToolEntry&& other) noexcept;
    ToolEntry& operator=(ToolEntry&& other) noexcept;
    ~ToolEntry();

   private:
    friend class HostLock;
    ToolEntry(HostLock* lock, size_t slot) : lock_(lock), slot_(slot) {}
    HostLock* lock_ = nullptr;
    size_t slot_ = 0;
  };
  // Puts a tool's process group on record. Without a free record the tool runs unrecorded (the lock it
  // inherits still makes the next holder wait for it).
  ToolEntry enter_tool(pid_t group);

 private:
  explicit HostLock(UniqueFd fd) : fd_(std::move(fd)) {}
  void erase_tool(size_t slot);

  UniqueFd fd_;
  std::mutex mu_;
  std::vector<bool> used_;  // tool records in use, by slot (record 0 is the holder's)
};

// The record in a lock file's bytes; records that do not read as a number are passed over.
HostLockRecord parse_host_lock_record(std::string_view bytes);

}  // namespace tovra::cli
