// Runs test code as another user than root, in a child process:
//
//   std::string text = as_nobody([&] { return describe(try_something()); });
//   std::string text = as_nobody(f, [&](auto fork_child) { return ns->run(fork_child); });  // in a namespace
//
// The child becomes group and user 65534 (nobody; it keeps the supplementary groups), runs f and hands back
// the text f returned. `start` makes the fork: here by default, or on another thread whose network namespace
// the child is to start in. The test fails unless the child ends with status 0.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace tovra::testing {

template <class F, class Start>
std::string as_nobody(F f, Start start) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return "";
  }
  pid_t pid = start([&] {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      std::string text = f();
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    return child;
  });
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return text;
}

template <class F>
std::string as_nobody(F f) {
  return as_nobody(f, [](auto fork_child) { return fork_child(); });
}

}  // namespace tovra::testing
