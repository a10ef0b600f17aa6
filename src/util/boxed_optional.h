// BoxedOptional<T>: an optional value kept on the heap, one pointer wide.
//
// It reads like std::optional (test, *, ->, emplace, reset, comparison with nullopt) and copies
// deeply, but an absent value costs 8 bytes instead of sizeof(T). The delta's node records carry
// three optional containers that most records never fill; boxed, a record is a quarter of the
// size, so a bulk load touches and moves far less memory.
//
// A type that is itself one pointer wide and has a state of its own for "absent" (InlineOptional:
// FlatMap) is held in place instead of in a box: the same 8 bytes, and one allocation fewer once
// it holds a value.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace tovik {

template <class T>
concept InlineOptional = requires(const T& t) {
  T(typename T::AbsentTag{});
  { t.is_absent() } -> std::same_as<bool>;
};

template <class T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(const BoxedOptional& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

// Held in place: `v_` in its absent state stands for "no value". A moved-from optional is empty,
// as a moved-from box is.
template <InlineOptional T>
class BoxedOptional<T> {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(const BoxedOptional& other) = default;
  BoxedOptional(BoxedOptional&& other) noexcept : v_(std::move(other.v_)) { other.reset(); }
  BoxedOptional& operator=(const BoxedOptional& other) = default;
  BoxedOptional& operator=(BoxedOptional&& other) noexcept {
    if (this != &other) {
      v_ = std::move(other.v_);
      other.reset();
    }
    return *this;
  }
  BoxedOptional& operator=(std::nullopt_t) {
    reset();
    return *this;
  }

  bool has_value() const { return !v_.is_absent(); }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return v_; }
  const T& operator*() const { return v_; }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return v_;
  }
  T& value() {
    if (!has_value()) throw std::bad_optional_access();
    return v_;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    v_ = T(std::forward<Args>(args)...);
    return v_;
  }
  void reset() { v_ = T(typename T::AbsentTag{}); }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
    return a.v_ == b.v_;
  }
  friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return !a.has_value(); }

 private:
  T v_{typename T::AbsentTag{}};
};

}  // namespace tovik
