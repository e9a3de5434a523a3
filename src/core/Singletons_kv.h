// The program's named singletons: each is created on first use by its
// accessor and freed, in the reverse order of creation, by FreeSingletons at
// the end of the program (while the event loop's application object still
// exists, so services can still save and broadcast).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/Classes_kv.h"

namespace kvdetail {
// Finds the instance for key or, when there is none, makes one with create
// and records destroy for FreeSingletons. Creation may nest (a singleton whose
// constructor uses another); the inner one is then freed after the outer.
void* SingletonInstance(const void* key, const std::function<void*()>& create,
                        const std::function<void(void*)>& destroy);
bool SingletonExists(const void* key);
template <class T>
struct SingletonKey {
  static constexpr char tag = 0;
};
}  // namespace kvdetail

template <class T>
T& SingletonOf() {
  void* instance = kvdetail::SingletonInstance(
      &kvdetail::SingletonKey<T>::tag,
      []() -> void* {
        if constexpr (std::is_base_of_v<TKivoObject, T>)
          return TKivoObject::Create<T>().release();
        else
          return new T();
      },
      [](void* p) {
        if constexpr (std::is_base_of_v<TKivoObject, T>)
          TkvObjectDeleter()(static_cast<T*>(p));
        else
          delete static_cast<T*>(p);
      });
  return *static_cast<T*>(instance);
}

template <class T>
bool SingletonExists() {
  return kvdetail::SingletonExists(&kvdetail::SingletonKey<T>::tag);
}

// Frees every singleton, the last created first.
void FreeSingletons();

namespace kvdetail {
void FreeSingleton(const void* key);
}
// Frees one singleton now (a later use creates it again).
template <class T>
void FreeSingleton() {
  kvdetail::FreeSingleton(&kvdetail::SingletonKey<T>::tag);
}
