// Error values shared by every module.
//
// An `Error` is a text with an identity. Package error values are constants
// built once (`inline const Error& kErrX = ErrorConstant("text")`); every
// copy of a constant shares its identity, so callers compare them with `==`
// the way they would compare sentinel values. Errors made at run time
// (wrapping a system error's text) have an identity of their own and never
// equal a constant.
//
// `Error` is an immutable value: safe to copy and share between threads.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace utils {

class Error {
 public:
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit Error(const char* text) : Error(std::string(text)) {}
  // An error that wraps `cause`: `text` already prints the cause's text, and
  // Is() still finds the cause (and whatever it wraps).
  Error(std::string text, const Error& cause)
      : text_(std::make_shared<const std::string>(std::move(text))), cause_(std::make_shared<const Error>(cause)) {}

  const std::string& message() const { return *text_; }

  // Identity, not text: two run-time errors with equal texts differ.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

  // For tests and log lines that care about the text only.
  bool SameText(const Error& other) const { return *text_ == *other.text_; }

  // This error, or one it wraps, is `target`.
  bool Is(const Error& target) const {
    for (const Error* e = this; e; e = e->cause_.get()) {
      if (*e == target) return true;
    }
    return false;
  }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const Error> cause_;  // none unless wrapping
};

// A package constant that is never destroyed: `inline const Error& kErrX =
// ErrorConstant("text");`. Detached threads (the pool's, the I/O threads)
// may still copy a constant while the process's statics go away at exit.
template <typename... A>
const Error& ErrorConstant(A&&... args) {
  return *new const Error(std::forward<A>(args)...);
}

namespace detail {
template <typename U>
concept ExpectedLike = requires {
  typename U::value_type;
  typename U::error_type;
} && std::derived_from<U, std::expected<typename U::value_type, typename U::error_type>>;

// T's copies and moves, void standing for a value that has them all and
// never throws.
template <typename T>
struct ValueOps {
  static constexpr bool kCopy = std::is_copy_constructible_v<T>;
  static constexpr bool kNothrowCopy = std::is_nothrow_copy_constructible_v<T>;
  static constexpr bool kMove = std::is_move_constructible_v<T>;
  static constexpr bool kNothrowMove = std::is_nothrow_move_constructible_v<T>;
  static constexpr bool kCopyAssign = std::is_copy_assignable_v<T>;
  static constexpr bool kNothrowCopyAssign = std::is_nothrow_copy_assignable_v<T>;
  static constexpr bool kMoveAssign = std::is_move_assignable_v<T>;
  static constexpr bool kNothrowMoveAssign = std::is_nothrow_move_assignable_v<T>;
};
template <>
struct ValueOps<void> {
  static constexpr bool kCopy = true, kNothrowCopy = true, kMove = true, kNothrowMove = true;
  static constexpr bool kCopyAssign = true, kNothrowCopyAssign = true, kMoveAssign = true, kNothrowMoveAssign = true;
};

// Which copies and moves std::expected<T, E> has and which of them may
// throw, read on T and E: an assignment must be able to restore the old
// alternative, so one of the two moves without throwing.
template <typename T, typename E>
struct ExpectedOps {
  using V = ValueOps<T>;
  using G = ValueOps<E>;
  static constexpr bool kCopy = V::kCopy && G::kCopy;
  static constexpr bool kNothrowCopy = V::kNothrowCopy && G::kNothrowCopy;
  static constexpr bool kMove = V::kMove && G::kMove;
  static constexpr bool kNothrowMove = V::kNothrowMove && G::kNothrowMove;
  static constexpr bool kCopyAssign =
      kCopy && V::kCopyAssign && G::kCopyAssign && (V::kNothrowMove || G::kNothrowMove);
  static constexpr bool kNothrowCopyAssign = kNothrowCopy && V::kNothrowCopyAssign && G::kNothrowCopyAssign;
  static constexpr bool kMoveAssign =
      kMove && V::kMoveAssign && G::kMoveAssign && (V::kNothrowMove || G::kNothrowMove);
  static constexpr bool kNothrowMoveAssign = kNothrowMove && V::kNothrowMoveAssign && G::kNothrowMoveAssign;
};
}  // namespace detail

// A value or the error that kept it from being made. [[nodiscard]] so that a
// dropped error is a compiler diagnostic: a caller either looks at it or
// casts it to void with a word on why it may go. Otherwise it is a
// std::expected (same layout, same constructors, same comparisons), and a
// std::expected<T, Error> converts to it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Ops = detail::ExpectedOps<T, Error>;

 public:
  using Base = std::expected<T, Error>;
  using Base::Base;

  // Written out rather than left implicit: an implicit copy constructor is
  // declared with the class, and for Result<std::any> clang then resolves
  // the base's copy against its converting constructor, whose constraint
  // asks whether std::any can be made from the base, which asks the same
  // again (so the constraints below are read on T, not on the base). Each
  // member is there, and throws, exactly when the std::expected's is and
  // does: containers and generic code read those traits.
  constexpr Result() = default;
  constexpr Result(const Result& r) noexcept(Ops::kNothrowCopy)
    requires Ops::kCopy
      : Base(static_cast<const Base&>(r)) {}
  constexpr Result(Result&& r) noexcept(Ops::kNothrowMove)
    requires Ops::kMove
      : Base(static_cast<Base&&>(r)) {}
  constexpr Result(const Base& b) noexcept(Ops::kNothrowCopy)
    requires Ops::kCopy
      : Base(b) {}
  constexpr Result(Base&& b) noexcept(Ops::kNothrowMove)
    requires Ops::kMove
      : Base(std::move(b)) {}
  constexpr Result& operator=(const Result& r) noexcept(Ops::kNothrowCopyAssign)
    requires Ops::kCopyAssign
  {
    Base::operator=(static_cast<const Base&>(r));
    return *this;
  }
  constexpr Result& operator=(Result&& r) noexcept(Ops::kNothrowMoveAssign)
    requires Ops::kMoveAssign
  {
    Base::operator=(static_cast<Base&&>(r));
    return *this;
  }

  // Compares as the std::expected would. One exact-match comparison for
  // every right-hand side: the base's own ones need a derived-to-base step,
  // so they tie with each other's reversed forms, and its value comparison
  // would take a second Result for a value.
  template <typename U>
  friend constexpr bool operator==(const Result& a, const U& b) {
    const Base& x = a;
    if constexpr (detail::ExpectedLike<U>) {
      return x == static_cast<const std::expected<typename U::value_type, typename U::error_type>&>(b);
    } else {
      return x == b;
    }
  }
};

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace utils
