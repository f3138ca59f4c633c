// interim: the SA database of key management is not built, nor the SA
// messages of key sockets that fill it: SAs live in a small table that the
// tests fill, are looked up by a walk rather than the SPI hash, every
// installed SA is mature, and no SA state is preferred.
// The definitions are weak so that key management replaces them.

#include "netkey/keydb.h"

#include "sys/cdefs.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

namespace {

constexpr int kMaxSas = 64;

struct secasvar *sas[kMaxSas];

}  // namespace

extern "C" {

__weak struct secasvar *key_allocsa(int af, const void *src, const void *dst, int proto, uint32_t spi,
                                    const char *rtb_name) {
  if (src == nullptr || dst == nullptr) panic("key_allocsa: NULL pointer is passed.");
  const size_t alen = af == 28 ? 16 : 4;
  for (struct secasvar *sav : sas) {
    if (sav == nullptr || sav->state != SADB_SASTATE_MATURE) continue;
    if (sav->spi != spi || sav->proto != proto || sav->af != af) continue;
    if (memcmp(sav->dst, dst, alen) != 0) continue;
    if (strncmp(sav->rtb_name, rtb_name, SADB_RTBNAME_LEN) != 0) continue;
    sav->refcnt++;
    return sav;
  }
  return nullptr;
}

__weak struct secasvar *key_dupsav(struct secasvar *sav) {
  if (sav == nullptr || sav->refcnt == 0) panic("key_dupsav: reference to a released SA");
  sav->refcnt++;
  return sav;
}

__weak void key_freesav(struct secasvar *sav) {
  if (sav == nullptr) panic("key_freesav: NULL pointer is passed.");
  if (--sav->refcnt != 0) return;
  for (struct secasvar *&slot : sas)
    if (slot == sav) slot = nullptr;
  OPENSSL_cleanse(sav, sizeof *sav);
  free(sav, M_TEMP);
}

__weak struct secasvar *key_sa_install(const struct secasvar *tmpl) {
  keychain_init();
  for (struct secasvar *&slot : sas) {
    if (slot != nullptr) continue;
    auto *sav = static_cast<struct secasvar *>(malloc(sizeof(struct secasvar), M_TEMP, M_WAITOK | M_ZERO));
    *sav = *tmpl;
    if (tmpl->key_auth != nullptr) {
      sav->key_store = *tmpl->key_auth;
      sav->key_auth = &sav->key_store;
    }
    sav->refcnt = 1;
    sav->state = SADB_SASTATE_MATURE;
    slot = sav;
    return sav;
  }
  return nullptr;
}

__weak void key_sa_remove(struct secasvar *sav) {
  sav->state = SADB_SASTATE_DYING;
  key_freesav(sav);
}

}  // extern "C"
