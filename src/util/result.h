// Result<T, E>: a value or an error, never both. Errors are values in this code base: nothing
// throws across subsystem boundaries, and the success path costs no more than the value itself.
#pragma once

#include <cassert>
#include <new>
#include <type_traits>
#include <utility>

namespace tovik {

template <class E>
struct Err {
  // A constructor, not aggregate initialisation: `Err(e)` must also compile where parenthesised
  // aggregate initialisation is missing (clang before 16, which builds the fuzz targets).
  Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : ok_(true) { new (&value_) T(std::move(value)); }
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> err) : ok_(false) {
    new (&error_) E(std::move(err.error));
  }
  Result(const Result& o) : ok_(o.ok_) {
    if (ok_) new (&value_) T(o.value_);
    else new (&error_) E(o.error_);
  }
  Result(Result&& o) noexcept : ok_(o.ok_) {
    if (ok_) new (&value_) T(std::move(o.value_));
    else new (&error_) E(std::move(o.error_));
  }
  Result& operator=(Result o) noexcept {
    destroy();
    ok_ = o.ok_;
    if (ok_) new (&value_) T(std::move(o.value_));
    else new (&error_) E(std::move(o.error_));
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  T& value() & { assert(ok_); return value_; }
  const T& value() const& { assert(ok_); return value_; }
  T&& value() && { assert(ok_); return std::move(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok_); return error_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  void destroy() {
    if (ok_) value_.~T();
    else error_.~E();
  }
  union {
    T value_;
    E error_;
  };
  bool ok_;
};

// Result<void, E>: success carries nothing.
// The error is constructed only on failure, so a success costs no more than its flag.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() : ok_(true) {}
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> err) : ok_(false) {
    new (&error_) E(std::move(err.error));
  }
  Result(const Result& o) : ok_(o.ok_) {
    if (!ok_) new (&error_) E(o.error_);
  }
  Result(Result&& o) noexcept : ok_(o.ok_) {
    if (!ok_) new (&error_) E(std::move(o.error_));
  }
  Result& operator=(Result o) noexcept {
    destroy();
    ok_ = o.ok_;
    if (!ok_) new (&error_) E(std::move(o.error_));
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  E& error() & { assert(!ok_); return error_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  void destroy() {
    if (!ok_) error_.~E();
  }
  bool ok_;
  union {
    E error_;
  };
};

}  // namespace tovik

// Propagates the error of an expression yielding a Result; evaluates to nothing on success.
#define TOVIK_TRY(expr)                                          \
  do {                                                           \
    auto _tovik_r = (expr);                                      \
    if (!_tovik_r.ok()) return ::tovik::make_err(std::move(_tovik_r).error()); \
  } while (0)

#define TOVIK_CONCAT_INNER(a, b) a##b
#define TOVIK_CONCAT(a, b) TOVIK_CONCAT_INNER(a, b)
// Binds the value of a Result-yielding expression to `lhs`, or returns its error.
#define TOVIK_ASSIGN_OR_RETURN(lhs, expr) \
  TOVIK_ASSIGN_OR_RETURN_IMPL(TOVIK_CONCAT(_tovik_r_, __LINE__), lhs, expr)
#define TOVIK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                \
  auto tmp = (expr);                                               \
  if (!tmp.ok()) return ::tovik::make_err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
