// interim: the SA database and the key-chain store of key management and
// their PF_KEY sockets are not built: SAs and key chains live in two small
// tables that the tests fill, SAs are looked up by a walk rather than the
// SPI hash, every installed SA is mature, and no SA state is preferred.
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

__weak uint32_t key_digestlen[256];

namespace {

constexpr int kMaxSas = 64;
constexpr int kMaxChains = 16;

struct secasvar *sas[kMaxSas];
struct keychain *chains[kMaxChains];

void digestlen_init() {
  key_digestlen[SADB_AALG_TCPMD5] = 16;
  key_digestlen[SADB_AALG_SHA1HMAC] = 12;
  key_digestlen[SADB_AALG_AES_CMAC] = 12;
}

struct keychain *chain_of(const uint8_t *name, int namelen) {
  if (namelen > KEYCHAIN_NAME_MAX) namelen = KEYCHAIN_NAME_MAX;
  for (struct keychain *c : chains)
    if (c != nullptr && strlen(c->name) == static_cast<size_t>(namelen) && memcmp(c->name, name, namelen) == 0)
      return c;
  return nullptr;
}

void chain_text(const uint8_t *name, int namelen, char out[KEYCHAIN_NAME_MAX + 1]) {
  if (namelen > KEYCHAIN_NAME_MAX) namelen = KEYCHAIN_NAME_MAX;
  if (namelen < 0) namelen = 0;
  memcpy(out, name, static_cast<size_t>(namelen));
  out[namelen] = '\0';
}

// The chain of a name, its text written for the caller's log lines; an
// unknown one is logged.
struct keychain *chain_named(const uint8_t *name, int namelen, char text[KEYCHAIN_NAME_MAX + 1], const char *fn,
                             int line) {
  chain_text(name, namelen, text);
  struct keychain *c = chain_of(name, namelen);
  if (c == nullptr) kern_log(LOG_ERR, "%s(%d): keychain %s not found\n", fn, line, text);
  return c;
}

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
  digestlen_init();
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

__weak struct keychain *keychain_install(const char *name, uint32_t tolerance) {
  digestlen_init();
  size_t len = strlen(name);
  if (len > KEYCHAIN_NAME_MAX) return nullptr;
  if (struct keychain *c = chain_of(reinterpret_cast<const uint8_t *>(name), static_cast<int>(len))) {
    c->tolerance = tolerance;
    return c;
  }
  for (struct keychain *&slot : chains) {
    if (slot != nullptr) continue;
    slot = static_cast<struct keychain *>(malloc(sizeof *slot, M_TEMP, M_WAITOK | M_ZERO));
    memcpy(slot->name, name, len);
    slot->tolerance = tolerance;
    return slot;
  }
  return nullptr;
}

__weak int keychain_elem_add(struct keychain *chain, uint16_t id, uint32_t start, const uint8_t *key,
                             uint8_t keylen) {
  if (keylen > KEYCHAIN_KEY_MAX) return EINVAL;
  if (chain->nelems == KEYCHAIN_ELEM_MAX) return ENOSPC;
  int at = 0;
  for (int i = 0; i < chain->nelems; i++) {
    if (chain->elems[i].id == id) return EEXIST;
    if (ntohl(chain->elems[i].start) <= start) at = i + 1;
  }
  memmove(&chain->elems[at + 1], &chain->elems[at], sizeof(struct keychain_elem) * (chain->nelems - at));
  struct keychain_elem *e = &chain->elems[at];
  memset(e, 0, sizeof *e);
  e->start = htonl(start);
  e->id = id;
  e->keylen = keylen;
  memcpy(e->key, key, keylen);
  chain->nelems++;
  return 0;
}

__weak void keychain_remove_all(void) {
  for (struct keychain *&slot : chains) {
    if (slot == nullptr) continue;
    OPENSSL_cleanse(slot, sizeof *slot);
    free(slot, M_TEMP);
    slot = nullptr;
  }
}

__weak int keychain_elem_get_byid(const uint8_t *name, int namelen, uint16_t id, struct keychain_elem **elem,
                                  struct keychain **chain) {
  char text[KEYCHAIN_NAME_MAX + 1];
  struct keychain *c = chain_named(name, namelen, text, __func__, __LINE__);
  if (c == nullptr) return ENOENT;
  for (int i = 0; i < c->nelems; i++) {
    if (c->elems[i].id != id) continue;
    *elem = &c->elems[i];
    *chain = c;
    return 0;
  }
  kern_log(LOG_ERR, "%s(%d): keychain element with id %d doesn't exists in kychain %s\n", __func__, __LINE__, id,
           text);
  return ENOENT;
}

__weak int keychain_elem_get_bytime(const uint8_t *name, int namelen, uint32_t now, struct keychain_elem **elem,
                                    struct keychain **chain) {
  char text[KEYCHAIN_NAME_MAX + 1];
  struct keychain *c = chain_named(name, namelen, text, __func__, __LINE__);
  if (c == nullptr) return 0;
  struct keychain_elem *best = nullptr;
  for (int i = 0; i < c->nelems; i++)
    if (ntohl(c->elems[i].start) <= now) best = &c->elems[i];
  if (best == nullptr) {
    kern_log(LOG_ERR, "%s(%d): keychain element with time %u doesn't exist in keychain %s\n", __func__, __LINE__,
             now, text);
    return -1;
  }
  *elem = best;
  *chain = c;
  return 0;
}

__weak struct keychain_elem *keychain_elem_time_next(struct keychain *chain, struct keychain_elem *elem) {
  ptrdiff_t i = elem - chain->elems;
  return i >= 0 && i + 1 < chain->nelems ? &chain->elems[i + 1] : nullptr;
}

}  // extern "C"
