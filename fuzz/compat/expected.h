/*
 * Supplies std::unexpected, std::unexpect, std::bad_expected_access and std::expected (plus a
 * void-value form) only when the library's own <expected> leaves __cpp_lib_expected undefined.
 * expected keeps either a T or an E in an anonymous union, and has_ records which one is alive.
 * Constructors build exactly one member in place with construct_at. Every assignment ends the live
 * member through destroy() before building the new one. value() throws bad_expected_access<E>
 * holding a copy of the error, while operator* and error() check nothing, so callers test
 * has_value() first.
 */
#pragma once

// std::expected for the fuzzing build. Debian's clang 14 with libstdc++ 12 compiles the library
// code fine but gets no <expected>: libstdc++ offers it only to compilers that announce C++20's
// final concepts, which clang 14 does not. This header is forced in front of every unit of that
// build only (the option in the top CMakeLists.txt); with any compiler that has std::expected it
// adds nothing.
//
// It covers what the tree uses: construction from a value or from std::unexpected, the
// observers, value_or, and equality. Special members are never trivial here; nothing relies on
// that.

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // The constraints keep this constructor away from copies of unexpected and from the in_place_t
  // tag, so those reach their own overloads; unexpected<std::string>(std::string("x")) lands here
  // and forwards the string into e_.
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           !is_same_v<remove_cvref_t<Err>, in_place_t> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : e_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : e_(std::forward<Args>(args)...) {}

  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  // The rvalue overloads move the error out, so std::move(u).error() hands over ownership rather
  // than copying.
  constexpr const E&& error() const&& noexcept { return std::move(e_); }
  constexpr E&& error() && noexcept { return std::move(e_); }

  // E2 may differ from E as long as the two errors compare with ==, e.g. unexpected<int>(1) ==
  // unexpected<long>(1L) is true.
  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E e_;
};

// The by-value parameter decays its argument, so unexpected("x") deduces unexpected<const char*>
// and unexpected(42) deduces unexpected<int>.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  // The explicit default constructor keeps a bare {} from converting into the tag, so an argument
  // list such as ({}) cannot quietly pick the unexpect_t constructors.
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access;

// Every bad_expected_access<E> derives from this, so one handler catches the exception whatever
// the error type is.
template <>
class bad_expected_access<void> : public exception {
 public:
  const char* what() const noexcept override {
    return "bad access to std::expected without expected value";
  }
};

template <class E>
class bad_expected_access : public bad_expected_access<void> {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const E& error() const& noexcept { return e_; }
  E& error() & noexcept { return e_; }

 private:
  E e_;
};

template <class T, class E>
class expected;

namespace compat_detail {
// These traits constrain the operator== and value overloads below, so that an expected or
// unexpected argument never reaches the overload meant for plain values.
template <class T>
inline constexpr bool isExpected = false;
template <class T, class E>
inline constexpr bool isExpected<expected<T, E>> = true;
template <class T>
inline constexpr bool isUnexpected = false;
template <class E>
inline constexpr bool isUnexpected<unexpected<E>> = true;
}  // namespace compat_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // construct_at with no arguments value-initialises, so expected<int, E>() holds the value 0 and
  // not garbage.
  constexpr expected() requires is_default_constructible_v<T> : has_(true) {
    std::construct_at(std::addressof(v_));
  }
  constexpr expected(const expected& o) : has_(o.has_) {
    if (has_)
      std::construct_at(std::addressof(v_), o.v_);
    else
      std::construct_at(std::addressof(e_), o.e_);
  }
  // Only o's live member is moved, and o keeps its state, so a moved-from expected still reports
  // has_value() as before.
  constexpr expected(expected&& o) noexcept(
      is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_)
      std::construct_at(std::addressof(v_), std::move(o.v_));
    else
      std::construct_at(std::addressof(e_), std::move(o.e_));
  }
  // This converts from expected<U, G>, and it is explicit when either member's conversion is not
  // implicit. The same-type exclusion leaves plain copies to the copy constructor.
  template <class U, class G>
  requires(
      is_constructible_v<T, const U&>&& is_constructible_v<E, const G&> &&
      !is_same_v<expected<U, G>, expected>) constexpr explicit(!is_convertible_v<const U&, T> ||
                                                               !is_convertible_v<const G&, E>)
      expected(const expected<U, G>& o)
      : has_(o.has_value()) {
    if (has_)
      std::construct_at(std::addressof(v_), *o);
    else
      std::construct_at(std::addressof(e_), o.error());
  }
  template <class U, class G>
  requires(is_constructible_v<T, U>&& is_constructible_v<E, G> &&
           !is_same_v<expected<U, G>, expected>) constexpr explicit(!is_convertible_v<U, T> ||
                                                                    !is_convertible_v<G, E>)
      expected(expected<U, G>&& o)
      : has_(o.has_value()) {
    if (has_)
      std::construct_at(std::addressof(v_), std::move(*o));
    else
      std::construct_at(std::addressof(e_), std::move(o.error()));
  }
  // For expected<long, std::string> x = 5, the value 5L is built in v_. Tags, expected and
  // unexpected are excluded, so they go to their own constructors instead.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, expected> &&
           !compat_detail::isUnexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& v)
      : has_(true) {
    std::construct_at(std::addressof(v_), std::forward<U>(v));
  }
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : has_(false) {
    std::construct_at(std::addressof(e_), u.error());
  }
  template <class G>
  requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(std::addressof(e_), std::move(u.error()));
  }
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : has_(true) {
    std::construct_at(std::addressof(v_), std::forward<Args>(args)...);
  }
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(std::addressof(e_), std::forward<Args>(args)...);
  }

  // Only the member named by has_ is destroyed; the union never runs either member's destructor
  // itself.
  constexpr ~expected() { destroy(); }

  constexpr expected& operator=(const expected& o) {
    // Without this guard, destroy() would end o's member (the same object) before it is copied
    // from.
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_)
        std::construct_at(std::addressof(v_), o.v_);
      else
        std::construct_at(std::addressof(e_), o.e_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(
      is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_)
        std::construct_at(std::addressof(v_), std::move(o.v_));
      else
        std::construct_at(std::addressof(e_), std::move(o.e_));
    }
    return *this;
  }
  // When a value is already held, it is assigned into directly. Otherwise the error is destroyed
  // first, the value is built, and has_ flips only after construction.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> &&
           !compat_detail::isUnexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U>) constexpr expected&
  operator=(U&& v) {
    if (has_) {
      v_ = std::forward<U>(v);
    } else {
      destroy();
      std::construct_at(std::addressof(v_), std::forward<U>(v));
      has_ = true;
    }
    return *this;
  }
  // This is unconstrained and never short-cuts. The current member is always destroyed, even when
  // it is already an error, and a fresh error is built from u.
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    destroy();
    std::construct_at(std::addressof(e_), u.error());
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    destroy();
    std::construct_at(std::addressof(e_), std::move(u.error()));
    has_ = false;
    return *this;
  }

  // Whatever was held is ended first, so emplace works the same from the error state as from the
  // value state, and it returns the new value.
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    destroy();
    std::construct_at(std::addressof(v_), std::forward<Args>(args)...);
    has_ = true;
    return v_;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }

  // No state check is made here. Reading through these while an error is held touches the inactive
  // union member.
  constexpr const T* operator->() const noexcept { return std::addressof(v_); }
  constexpr T* operator->() noexcept { return std::addressof(v_); }
  constexpr const T& operator*() const& noexcept { return v_; }
  constexpr T& operator*() & noexcept { return v_; }
  constexpr const T&& operator*() const&& noexcept { return std::move(v_); }
  constexpr T&& operator*() && noexcept { return std::move(v_); }

  // Each overload throws a bad_expected_access carrying a copy of the error, or the moved error
  // for the rvalue form, and otherwise returns the value.
  constexpr const T& value() const& {
    if (!has_) throw bad_expected_access<E>(e_);
    return v_;
  }
  constexpr T& value() & {
    if (!has_) throw bad_expected_access<E>(e_);
    return v_;
  }
  constexpr T&& value() && {
    if (!has_) throw bad_expected_access<E>(std::move(e_));
    return std::move(v_);
  }

  // error() is only meaningful while has_ is false; nothing here checks that.
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr const E&& error() const&& noexcept { return std::move(e_); }
  constexpr E&& error() && noexcept { return std::move(e_); }

  // An error-holding expected<int, E> with value_or(7) returns 7. A value-holding one returns a
  // copy of v_, or moves it out in the rvalue overload.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_ ? v_ : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_ ? std::move(v_) : static_cast<T>(std::forward<U>(d));
  }

  // Objects in different states are unequal. Two values compare through *x == *y and two errors
  // through error(). Requiring a non-void T2 leaves void-to-void comparison to the specialisation.
  template <class T2, class E2>
  requires(!is_void_v<T2>) friend constexpr bool operator==(const expected& x,
                                                            const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // A plain value compares equal only when a value is held and it matches, so an error-holding
  // expected never equals any T2.
  template <class T2>
  requires(!compat_detail::isExpected<T2>) friend constexpr bool operator==(const expected& x,
                                                                            const T2& v) {
    return x.has_value() && *x == v;
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // This relies on has_ still naming the live member, which is why the assignments change has_
  // only after building the new member.
  constexpr void destroy() {
    if (has_)
      std::destroy_at(std::addressof(v_));
    else
      std::destroy_at(std::addressof(e_));
  }

  // Neither member is constructed by the union itself; each constructor picks one with
  // construct_at.
  union {
    T v_;
    E e_;
  };
  bool has_;
};

// The requires clause selects this partial specialisation whenever T is void. Success carries no
// object, so only the error needs storage.
template <class T, class E>
requires is_void_v<T>
class expected<T, E> {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  // Success needs no member built, so this leaves the union untouched.
  constexpr expected() noexcept : has_(true) {}
  constexpr expected(const expected& o) : has_(o.has_) {
    if (!has_) std::construct_at(std::addressof(e_), o.e_);
  }
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) : has_(o.has_) {
    if (!has_) std::construct_at(std::addressof(e_), std::move(o.e_));
  }
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
      : has_(false) {
    std::construct_at(std::addressof(e_), u.error());
  }
  template <class G>
  requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(std::addressof(e_), std::move(u.error()));
  }
  // Like the default constructor, this marks success without building anything.
  constexpr explicit expected(in_place_t) noexcept : has_(true) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(std::addressof(e_), std::forward<Args>(args)...);
  }

  constexpr ~expected() {
    if (!has_) std::destroy_at(std::addressof(e_));
  }

  // Only an existing error needs ending, and an error is copied only when o holds one.
  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      if (!has_) std::destroy_at(std::addressof(e_));
      has_ = o.has_;
      if (!has_) std::construct_at(std::addressof(e_), o.e_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      if (!has_) std::destroy_at(std::addressof(e_));
      has_ = o.has_;
      if (!has_) std::construct_at(std::addressof(e_), std::move(o.e_));
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    if (!has_) std::destroy_at(std::addressof(e_));
    std::construct_at(std::addressof(e_), u.error());
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    if (!has_) std::destroy_at(std::addressof(e_));
    std::construct_at(std::addressof(e_), std::move(u.error()));
    has_ = false;
    return *this;
  }

  // This returns to the success state, ending any held error.
  constexpr void emplace() noexcept {
    if (!has_) std::destroy_at(std::addressof(e_));
    has_ = true;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // It does nothing and exists so generic code can write *x for every expected.
  constexpr void operator*() const noexcept {}
  constexpr void value() const& {
    if (!has_) throw bad_expected_access<E>(e_);
  }
  constexpr void value() && {
    if (!has_) throw bad_expected_access<E>(std::move(e_));
  }

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr const E&& error() const&& noexcept { return std::move(e_); }
  constexpr E&& error() && noexcept { return std::move(e_); }

  // Two successes are always equal. Two errors compare their error(), and mixed states are
  // unequal.
  template <class T2, class E2>
  requires is_void_v<T2>
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || x.error() == y.error();
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // With E as the only member, a successful void expected constructs nothing at all.
  union {
    E e_;
  };
  bool has_;
};

}  // namespace std

#endif
