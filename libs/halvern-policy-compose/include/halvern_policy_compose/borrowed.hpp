#pragma once

namespace halvern_policy_compose {

// A read-only borrow of a value that must outlive the holder. It binds only to lvalues, so a
// temporary that would die at the end of the statement can never be borrowed.
template <class T>
class Borrowed {
  public:
    Borrowed(const T& value) : value_(&value) {}  // NOLINT(google-explicit-constructor)
    Borrowed(const T&&) = delete;

    const T& get() const { return *value_; }
    const T* operator->() const { return value_; }
    const T& operator*() const { return *value_; }

  private:
    const T* value_;
};

}  // namespace halvern_policy_compose
