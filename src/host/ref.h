// Counted references to host objects.
//
//   Ref<IMap> map = doc->FocusMap();       // shared ownership
//   map->LayerCount();                     // empty reference: throws Error 91, never crashes
//   if (Is<IFeatureLayer>(layer)) ...      // a type test never fails
//   auto fl = As<IFeatureLayer>(layer);    // conversion: Error 13 when the object lacks it
//   SameObject(a, b);                      // identity, whatever interface each is held through
//
// Every host interface derives virtually from Object, so one object can be reached through any
// of the interfaces it implements.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "host/error.h"

namespace host {

class Object {
 public:
  virtual ~Object() = default;
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: empty is written as nullptr, like Nothing
  Ref(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT: implicit, as a plain Set would be
  template <class U>
  requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& other) : p_(other.Shared()) {}  // NOLINT
  template <class U>
  requires std::is_convertible_v<U*, T*> Ref(std::shared_ptr<U> p) : p_(std::move(p)) {}  // NOLINT

  T* operator->() const {
    if (!p_) throw Error::ObjectNotSet();
    return p_.get();
  }
  T& operator*() const {
    if (!p_) throw Error::ObjectNotSet();
    return *p_;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(p_); }
  bool IsEmpty() const noexcept { return !p_; }
  T* Get() const noexcept { return p_.get(); }
  const std::shared_ptr<T>& Shared() const noexcept { return p_; }
  void Reset() noexcept { p_.reset(); }

 private:
  std::shared_ptr<T> p_;
};

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

// The address of the whole object, whatever interface it is seen through.
template <class T>
const void* Identity(const Ref<T>& r) noexcept {
  return r ? dynamic_cast<const void*>(r.Get()) : nullptr;
}

template <class A, class B>
bool SameObject(const Ref<A>& a, const Ref<B>& b) noexcept {
  return Identity(a) == Identity(b);
}

template <class U, class T>
bool Is(const Ref<T>& r) noexcept {
  return r && dynamic_cast<U*>(r.Get()) != nullptr;
}

// Empty stays empty, as a conversion of Nothing does.
template <class U, class T>
Ref<U> As(const Ref<T>& r) {
  if (!r) return {};
  auto p = std::dynamic_pointer_cast<U>(r.Shared());
  if (!p) throw Error::TypeMismatch();
  return Ref<U>(std::move(p));
}

}  // namespace host
