// SPDX-License-Identifier: Apache-2.0
// CSingleton<T>: the process-wide registration of the one object of a class.
//
// A class T derives publicly from CSingleton<T> as its only base. Building a
// T registers it; GetInstance() answers the registered object or null and
// never creates one; NewInstance() creates a T on its first call and counts
// every call.
//
// Header-only. The class and its two statics have default visibility, so the
// dynamic linker binds every module of the process (host, libovrelConfig,
// libzaqUtil, plugins) to one pair of variables per T: there is exactly one
// registration per T in the process, provided T itself has default
// visibility.
//
// Thread rule: no lock is taken. GetInstance() may run on any thread while
// no T is being built or destroyed; building, destroying and the first
// NewInstance() are the host's to order before other threads use T.

#ifndef OVREL_SINGLETON_H_
#define OVREL_SINGLETON_H_

template <typename T>
class __attribute__((visibility("default"))) CSingleton {
 public:
  // The registered object, or null while none is registered. Never creates.
  static T* GetInstance() { return m_pInstance; }

  // Creates a T with new when none is registered (its constructor registers
  // it), adds one to m_nRef on every call, and returns the registered object.
  // The created object is never deleted by the holder. If T's constructor
  // throws, the exception reaches the caller and nothing stays registered.
  static T* NewInstance() {
    if (m_pInstance == nullptr) {
      m_pInstance = new T();
    }
    ++m_nRef;
    return m_pInstance;
  }

  // The registered object; null at load time and after the registered
  // object was destroyed.
  static T* m_pInstance;
  // Number of NewInstance() calls; only grows.
  static int m_nRef;

  // Withdraws the registration when it still names this object, so that
  // GetInstance() never answers a destroyed object. A registration that a
  // later T has taken over is left alone. Virtual: deleting a T through a
  // CSingleton<T>* runs T's destructor first.
  virtual ~CSingleton() {
    if (m_pInstance == Self()) {
      m_pInstance = nullptr;
    }
  }

 protected:
  // Registers the object under construction, replacing any earlier one.
  CSingleton() { m_pInstance = Self(); }

  CSingleton(const CSingleton&) = delete;
  CSingleton& operator=(const CSingleton&) = delete;

 private:
  // T derives from CSingleton<T> as its only base, so both share one
  // address. The conversion goes through void* because the T part is not
  // alive yet (constructor) or any more (destructor); a class-to-class cast
  // would name an object that does not exist at that moment.
  T* Self() { return static_cast<T*>(static_cast<void*>(this)); }
};

template <typename T>
T* CSingleton<T>::m_pInstance = nullptr;

template <typename T>
int CSingleton<T>::m_nRef = 0;

#endif  // OVREL_SINGLETON_H_
