/*
 * Keeps a private directory tree for one test and offers small helpers to read, write and inspect
 * files. The constructor makes the root first, derives the state file paths from it, then creates
 * their parent directories.
 */
#include "cli_fake/host_root.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovra::cli::testing {

HostRoot::HostRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovra-host-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern holds the real path only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  files_ = HostStateFiles::under(root_);
  std::filesystem::create_directories(files_.restore_file.parent_path());
  std::filesystem::create_directories(files_.lock_file.parent_path());
}

HostRoot::~HostRoot() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::optional<std::string> HostRoot::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void HostRoot::write(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

mode_t HostRoot::mode(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> HostRoot::entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // A missing directory yields an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tovra::cli::testing
