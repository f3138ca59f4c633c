#pragma once
// Key chains filled directly, for tests of their users.

#include "netkey/keychain.h"
#include "sys/libkern.h"

namespace kcfill {

// The chain of that name with that tolerance, made when missing.
inline struct keychain *chain(const char *name, uint32_t tolerance) {
  const int len = static_cast<int>(strlen(name));
  struct keychain *kc = nullptr;
  (void)keychain_get(reinterpret_cast<const uint8_t *>(name), len, &kc);
  if (kc == nullptr && keychain_add(name, len, tolerance, &kc) != 0) return nullptr;
  kc->tolerance = tolerance;
  return kc;
}

inline int key(struct keychain *kc, uint16_t id, uint32_t start, const uint8_t *bytes, uint8_t len) {
  return keychain_elem_add_single(kc, id, start, bytes, len, nullptr);
}

inline void clear() { (void)keychain_flush(); }

}  // namespace kcfill
