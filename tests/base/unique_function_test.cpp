#include "base/unique_function.hpp"

#include <array>
#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// Counts the copies of a callable alive, and whether a call ran inside the UniqueFunction's own bytes.
struct Probe {
  int alive = 0;
  const void* called_at = nullptr;
};

template <std::size_t Pad, bool NothrowMove = true>
struct Counted {
  Probe* probe;
  std::unique_ptr<int> value;  // move-only
  std::array<char, Pad> pad{};

  Counted(Probe* p, int v) : probe(p), value(std::make_unique<int>(v)) { ++probe->alive; }
  Counted(Counted&& o) noexcept(NothrowMove) : probe(o.probe), value(std::move(o.value)), pad(o.pad) { ++probe->alive; }
  ~Counted() { --probe->alive; }
  int operator()(int add) {
    probe->called_at = this;
    return *value + add;
  }
};

using Fn = UniqueFunction<int(int)>;

bool inside(const void* p, const Fn& f) {
  auto at = static_cast<const char*>(p);
  auto self = reinterpret_cast<const char*>(&f);
  return at >= self && at < self + sizeof f;
}

template <class F>
void check_holds_and_hands_over(bool want_inline) {
  Probe probe;
  {
    Fn f = F(&probe, 40);
    ASSERT_TRUE(f);
    EXPECT_EQ(probe.alive, 1);
    EXPECT_EQ(f(2), 42);
    EXPECT_EQ(inside(probe.called_at, f), want_inline);
    EXPECT_EQ(Fn::stored_inline<F>, want_inline);

    Fn g(std::move(f));  // the callable moves along; the source is left empty
    EXPECT_FALSE(f);
    EXPECT_TRUE(f == nullptr);
    EXPECT_EQ(probe.alive, 1);
    EXPECT_EQ(g(1), 41);
    EXPECT_EQ(inside(probe.called_at, g), want_inline);

    Fn h;
    h = std::move(g);
    EXPECT_FALSE(g);
    EXPECT_EQ(h(0), 40);
    EXPECT_EQ(probe.alive, 1);

    Fn& same = h;
    h = std::move(same);  // a self-move keeps the callable
    EXPECT_EQ(h(0), 40);

    h = F(&probe, 7);  // assigning destroys the callable held before
    EXPECT_EQ(probe.alive, 1);
    EXPECT_EQ(h(0), 7);

    h = nullptr;
    EXPECT_FALSE(h);
    EXPECT_EQ(probe.alive, 0);

    f = F(&probe, 1);
    EXPECT_EQ(probe.alive, 1);
  }
  EXPECT_EQ(probe.alive, 0);  // the destructor ends the last one
}

TEST(UniqueFunction, SmallCallablesLiveInsideAndOthersOnTheHeap) {
  check_holds_and_hands_over<Counted<1>>(true);
  // A pointer, a unique_ptr and the padding fill the inline bytes exactly.
  check_holds_and_hands_over<Counted<Fn::kInlineSize - 2 * sizeof(void*)>>(true);
  check_holds_and_hands_over<Counted<Fn::kInlineSize - 2 * sizeof(void*) + 1>>(false);  // one byte too many
  check_holds_and_hands_over<Counted<1, false>>(false);                                 // a move that may throw
}

TEST(UniqueFunction, ResultsConvertAndArgumentsForward) {
  UniqueFunction<std::string(std::unique_ptr<std::string>, const std::string&)> join =
      [](std::unique_ptr<std::string> a, const std::string& b) { return *a + b; };
  EXPECT_EQ(join(std::make_unique<std::string>("ab"), "cd"), "abcd");

  UniqueFunction<long(int&)> bump = [n = 0](int& x) mutable { return x += ++n; };  // keeps its state
  int x = 10;
  bump(x);
  EXPECT_EQ(bump(x), 13);
  EXPECT_EQ(x, 13);

  UniqueFunction<void(int)> drop = [](int v) { return v; };  // a result nobody wants is dropped
  drop(1);

  int (*twice)(int) = [](int v) { return 2 * v; };
  EXPECT_EQ(Fn(twice)(21), 42);
  int (*none)(int) = nullptr;
  EXPECT_FALSE(Fn(none));  // a null function pointer makes an empty function
  EXPECT_FALSE(Fn());
  EXPECT_FALSE(Fn(nullptr));
}

// The child is forked, not started again: a test binary started again runs GoogleTest's own start-up, whose
// vectors the sanitizer build sees half annotated (the library is built without the annotations) and reports.
TEST(UniqueFunctionDeathTest, CallingAnEmptyOneEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Fn f;
  EXPECT_EXIT(f(1), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace tovra
