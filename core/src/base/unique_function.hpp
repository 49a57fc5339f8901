// UniqueFunction<R(Args...)>: a move-only owner of one callable, for callbacks that are stored once and called
// later (a parked coroutine's resumption, a stream's waker, a blocking job). It takes callables that cannot be
// copied (lambdas holding a unique_ptr or an Asio completion handler), and it builds with every standard library
// the client is built with.
//
// - A callable of at most kInlineSize bytes, aligned to no more than a pointer, whose move constructor does not
//   throw, is stored inside the UniqueFunction: making, moving and destroying it allocate nothing. Any other
//   callable is moved into one heap block when the UniqueFunction is made; moving the UniqueFunction then only
//   hands that block over.
// - Moving never throws and leaves the source empty. Assigning (a callable, another UniqueFunction or nullptr)
//   first destroys the callable held before.
// - An empty UniqueFunction (default-made, made from nullptr or from a null function pointer, moved from)
//   compares equal to nullptr and converts to false; calling one ends the process (std::abort).
// - operator() calls the callable as a non-const lvalue with the arguments forwarded, and returns its result
//   converted to R. The callable is destroyed exactly once, when the UniqueFunction is destroyed or assigned.
// - Not copyable; not thread-safe (one owner at a time, like any value).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace tovra {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  static constexpr std::size_t kInlineSize = 3 * sizeof(void*);

  // Whether a callable of type F is kept inside the UniqueFunction (no allocation).
  template <class F>
  static constexpr bool stored_inline = sizeof(F) <= kInlineSize &&
                                        alignof(F) <= alignof(void*) && std::is_nothrow_move_constructible_v<F>;

  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>>
  requires(!std::is_same_v<D, UniqueFunction> && std::is_constructible_v<D, F> && std::is_invocable_r_v<R, D&, Args...>)
      UniqueFunction(F&& f) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<F>> || std::is_member_pointer_v<std::remove_cvref_t<F>>) {
      if (f == nullptr) return;
    }
    if constexpr (stored_inline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      invoke_ = &invoke_inline<D>;
      manage_ = &manage_inline<D>;
    } else {
      heap() = new D(std::forward<F>(f));
      invoke_ = &invoke_heap<D>;
      manage_ = &manage_heap<D>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { take(other); }

  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }

  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  template <class F>
  requires std::is_constructible_v<UniqueFunction, F> UniqueFunction& operator=(F&& f) {
    UniqueFunction made(std::forward<F>(f));
    reset();
    take(made);
    return *this;
  }

  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return invoke_ != nullptr; }
  friend bool operator==(const UniqueFunction& f, std::nullptr_t) noexcept { return !f; }

  R operator()(Args... args) {
    if (!invoke_) std::abort();
    return invoke_(storage_, std::forward<Args>(args)...);
  }

 private:
  // Moves the callable at `from` to the empty storage `to` and ends it at `from`; with `to` null, destroys it.
  using Manage = void (*)(unsigned char* from, unsigned char* to) noexcept;
  using Invoke = R (*)(unsigned char* storage, Args&&... args);

  template <class D>
  static D* inline_target(unsigned char* storage) noexcept {
    return std::launder(reinterpret_cast<D*>(storage));
  }
  void*& heap() noexcept { return *reinterpret_cast<void**>(storage_); }
  static void* heap_target(unsigned char* storage) noexcept { return *reinterpret_cast<void**>(storage); }

  template <class D>
  static R invoke_inline(unsigned char* storage, Args&&... args) {
    return std::invoke_r<R>(*inline_target<D>(storage), std::forward<Args>(args)...);
  }
  template <class D>
  static R invoke_heap(unsigned char* storage, Args&&... args) {
    return std::invoke_r<R>(*static_cast<D*>(heap_target(storage)), std::forward<Args>(args)...);
  }
  template <class D>
  static void manage_inline(unsigned char* from, unsigned char* to) noexcept {
    D* target = inline_target<D>(from);
    if (to) ::new (static_cast<void*>(to)) D(std::move(*target));
    target->~D();
  }
  template <class D>
  static void manage_heap(unsigned char* from, unsigned char* to) noexcept {
    if (to)
      *reinterpret_cast<void**>(to) = heap_target(from);
    else
      delete static_cast<D*>(heap_target(from));
  }

  void reset() noexcept {
    if (manage_) manage_(storage_, nullptr);
    invoke_ = nullptr;
    manage_ = nullptr;
  }

  // Moves other's callable into this empty UniqueFunction and leaves other empty.
  void take(UniqueFunction& other) noexcept {
    if (!other.manage_) return;
    other.manage_(other.storage_, storage_);
    invoke_ = std::exchange(other.invoke_, nullptr);
    manage_ = std::exchange(other.manage_, nullptr);
  }

  alignas(void*) unsigned char storage_[kInlineSize];
  Invoke invoke_ = nullptr;
  Manage manage_ = nullptr;
};

}  // namespace tovra
