#pragma once
// A heap-held value with value semantics (deep copy), for recursive records. A moved-from box is
// empty until assigned; copying it gives a default value.
#include <memory>
#include <utility>

namespace corvane::metadata {

template <typename T>
class Box {
  public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : std::make_unique<T>()) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : std::make_unique<T>();
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) {
        if (!a.p_ || !b.p_) return a.p_ == b.p_;
        return *a.p_ == *b.p_;
    }

  private:
    std::unique_ptr<T> p_;
};

}  // namespace corvane::metadata
