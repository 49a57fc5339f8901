// For tests that need root: network namespaces, TUN devices, private mounts, files handed to other users.
//
//   TEST(LinuxTun, ...) {
//     TOVRA_NEEDS_ROOT("network namespaces");
//     ...
//   }
//
// Run by another user, such a test is skipped with a one-line reason instead of failing. Put it first in the
// test's body, or in its fixture's SetUp (a skip there skips the test body too).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#define TOVRA_NEEDS_ROOT(what) \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (" what ")"
