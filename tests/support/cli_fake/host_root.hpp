// A throw-away directory that stands for the host's /var/db, /var/run and /etc for the client's state files; removed
// with everything in it on destruction.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tun/host_state_files.hpp"

namespace tovra::cli::testing {

class HostRoot {
 public:
  // Creates root/var/db and root/var/run (root/etc/resolver is left to the code under test).
  HostRoot();
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;
  ~HostRoot();

  const std::filesystem::path& path() const { return root_; }
  const HostStateFiles& files() const { return files_; }

  // The file's content, absent when it does not exist.
  static std::optional<std::string> read(const std::filesystem::path& file);
  static void write(const std::filesystem::path& file, const std::string& content);
  // The permission bits of the file.
  static mode_t mode(const std::filesystem::path& file);
  // The names of the entries in a directory, sorted.
  static std::vector<std::string> entries(const std::filesystem::path& dir);

 private:
  std::filesystem::path root_;
  HostStateFiles files_;
};

}  // namespace tovra::cli::testing
