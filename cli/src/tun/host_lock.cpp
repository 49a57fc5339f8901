/*
 * Keeps one client in charge through an exclusive flock on a file whose bytes also name the holder
 * and the tool groups it started. acquire() opens and checks the file, polls for the flock and,
 * while refused, reads the record to choose between failing, waiting and killing. Once it has the
 * flock it empties the file and writes its own pid. After that, enter_tool() and erase_tool() fill
 * and clear tool records under a mutex. A ToolEntry keeps a bare pointer to its HostLock, so the
 * lock must outlive it.
 */
#include "tun/host_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tovra::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Record i lies at i * kRecordSize: a decimal number right-aligned in 15 characters and a line feed, 0 for a
// free tool record. Records never cross a page, so one write puts each down whole.
constexpr size_t kRecordSize = 16;
constexpr size_t kRecords = 256;  // the holder's and 255 tools'
constexpr auto kNap = std::chrono::milliseconds(20);

void write_record(int fd, size_t slot, pid_t value) {
  // Pid 1234 becomes 11 spaces, 4 digits and the line feed: 16 bytes, so neighbouring records stay
  // untouched.
  std::string text = fmt::format("{:>15}\n", value);
  (void)::pwrite(fd, text.data(), text.size(), static_cast<off_t>(slot * kRecordSize));
}

// A failed read counts as an empty file, which gives no holder and no groups.
HostLockRecord read_record(int fd) {
  std::array<char, kRecordSize * kRecords> bytes;
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  return parse_host_lock_record(std::string_view(bytes.data(), n > 0 ? static_cast<size_t>(n) : 0));
}

std::optional<pid_t> parse_number(std::string_view record) {
  if (record.size() != kRecordSize || record.back() != '\n') return std::nullopt;
  record.remove_suffix(1);
  while (!record.empty() && record.front() == ' ') record.remove_prefix(1);
  pid_t value = 0;
  auto [end, ec] = std::from_chars(record.data(), record.data() + record.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "12 4" instead of reading it
  // as 12.
  if (ec != std::errc() || end != record.data() + record.size() || record.empty()) return std::nullopt;
  return value;
}

// Signal 0 only tests for existence; EPERM means the process exists but belongs to another user.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

HostLockRecord parse_host_lock_record(std::string_view bytes) {
  HostLockRecord record;
  // A cut-off last record is ignored: 40 bytes give slots 0 and 1, and the last 8 bytes are
  // dropped.
  for (size_t slot = 0; slot < kRecords && (slot + 1) * kRecordSize <= bytes.size(); ++slot) {
    auto value = parse_number(bytes.substr(slot * kRecordSize, kRecordSize));
    if (!value || *value <= 0) continue;
    if (slot == 0) {
      record.holder = *value;
    } else {
      record.tool_groups.push_back(*value);
    }
  }
  return record;
}

Result<std::shared_ptr<HostLock>> HostLock::acquire(const std::filesystem::path& file, HostLockWaits waits,
                                                    const OnWait& on_wait) {
  // Opened without O_TRUNC, because the file may still carry the record of a client that holds the
  // lock.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::from_errno(errno).context(fmt::format("open lock file {}", file.string())));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno).context(fmt::format("stat {}", file.string())));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return fail("lock file {} is not a regular file of user {} with one link", file.string(), ::geteuid());
  }

  std::optional<Clock::time_point> waiting_since;
  std::optional<Clock::time_point> killed_at;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(Error::from_errno(errno).context(fmt::format("lock {}", file.string())));

    HostLockRecord record = read_record(fd.get());
    // A new holder's file is briefly empty between its ftruncate and its write. Such a look only
    // starts the wait, and a later one sees the pid.
    if (record.holder && *record.holder != ::getpid() && alive(*record.holder)) {
      return fail("another tovra-client is running (pid {})", *record.holder);
    }
    // Held, and not by a client that lives: by the tools of one that ended.
    const auto now = Clock::now();
    if (!waiting_since) {
      waiting_since = now;
      // With the default waits, the groups are killed once about 10 s after this first look, and
      // acquire() gives up about 2 s later.
      if (on_wait) on_wait(record.holder);
    } else if (!killed_at && now - *waiting_since >= waits.stray_tools) {
      for (pid_t group : record.tool_groups) {
        // kill(-1) would signal every process this one may signal, and our own group includes this
        // client.
        if (group > 1 && group != ::getpgrp()) (void)::kill(-group, SIGKILL);
      }
      killed_at = now;
    } else if (killed_at && now - *killed_at >= waits.after_kill) {
      std::string client = record.holder ? fmt::format(" (pid {})", *record.holder) : "";
      return fail("the tools of a tovra-client that ended{} still hold the lock file {}", client, file.string());
    }
    std::this_thread::sleep_for(kNap);
  }

  // Drops the ended client's groups, whose numbers the system may since have given to other
  // processes.
  if (::ftruncate(fd.get(), 0) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("truncate lock file {}", file.string())));
  }
  write_record(fd.get(), 0, ::getpid());
  auto lock = std::shared_ptr<HostLock>(new HostLock(std::move(fd)));
  lock->used_.assign(kRecords, false);
  lock->used_[0] = true;
  return lock;
}

HostLock::ToolEntry HostLock::enter_tool(pid_t group) {
  std::lock_guard lk(mu_);
  // Takes the lowest free slot, starting at 1 because slot 0 holds the client's pid.
  for (size_t slot = 1; slot < used_.size(); ++slot) {
    if (used_[slot]) continue;
    used_[slot] = true;
    write_record(fd_.get(), slot, group);
    return ToolEntry(this, slot);
  }
  return ToolEntry();
}

void HostLock::erase_tool(size_t slot) {
  std::lock_guard lk(mu_);
  // The zero goes in before the slot is freed, under one lock, so it cannot overwrite the record
  // of the slot's next tool.
  write_record(fd_.get(), slot, 0);
  used_[slot] = false;
}

HostLock::ToolEntry::ToolEntry(ToolEntry&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), slot_(other.slot_) {}

HostLock::ToolEntry& HostLock::ToolEntry::operator=(ToolEntry&& other) noexcept {
  if (this != &other) {
    // The record held so far is cleared before the other's is taken over; a default-made entry has
    // none to clear.
    if (lock_) lock_->erase_tool(slot_);
    lock_ = std::exchange(other.lock_, nullptr);
    slot_ = other.slot_;
  }
  return *this;
}

HostLock::ToolEntry::~ToolEntry() {
  if (lock_) lock_->erase_tool(slot_);
}

}  // namespace tovra::cli
