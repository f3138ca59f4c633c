/*
 * Plants a ready-made SA in the key engine's store by building the PF_KEY ADD message that a key
 * manager would send and handing it to the engine's own routines. key_sa_install lays the message
 * out in a local buffer, with put recording each extension in the key_msghdr that key_newsav
 * reads. It then finds or makes the head for the destination, adds the SA and sets its state.
 * key_sa_remove undoes one install by taking the returned SA out again.
 */
#include "support/key_sa_fill.h"

#include <cstring>
#include <initializer_list>

#include "netkey/key_var.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace {

// Appends an extension of `len` bytes (a multiple of 8) to `b` and notes it.
void put(uint8_t *b, int *off, struct key_msghdr *mh, const void *ext, int len) {
  memcpy(b + *off, ext, static_cast<size_t>(len));
  const int type = reinterpret_cast<const struct sadb_ext *>(ext)->sadb_ext_type;
  // The recorded pointer leads into b, not to ext, so b must stay alive as long as mh is used,
  // while ext may be a short-lived local.
  mh->ext[type] = reinterpret_cast<struct sadb_ext *>(b + *off);
  mh->extoff[type] = *off;
  mh->extlen[type] = len;
  *off += len;
}

}  // namespace

struct secasvar *key_sa_install(const struct key_sa_tmpl *t) {
  key_init();
  alignas(8) uint8_t buf[1024] = {};
  struct key_msghdr mh = {};
  auto *msg = reinterpret_cast<struct sadb_msg *>(buf);
  msg->sadb_msg_version = PF_KEY_V2;
  msg->sadb_msg_type = SADB_ADD;
  msg->sadb_msg_satype = SADB_X_SATYPE_TCPSIGNATURE;
  msg->sadb_msg_keytype = SADB_KEYTYPE_ENGINE;
  msg->sadb_msg_keykind = t->kind;
  mh.msg = msg;
  int off = sizeof(struct sadb_msg);
  struct sadb_sa sa = {};
  sa.sadb_sa_len = sizeof sa / 8;
  sa.sadb_sa_exttype = SADB_EXT_SA;
  sa.sadb_sa_spi = t->spi;
  sa.sadb_sa_auth = t->alg_auth;
  sa.sadb_sa_flags = SADB_SAFLAGS_NOREPLAY;
  memcpy(sa.sadb_sa_name, t->rtb_name, sizeof sa.sadb_sa_name - 1);
  put(buf, &off, &mh, &sa, sizeof sa);
  if (t->key_auth != nullptr) {
    alignas(8) uint8_t k[8 + SADB_AKEY_MAX + 8] = {};
    const int bytes = t->key_auth->sadb_key_bits / 8;
    // Extension lengths count 8-byte units, header included and rounded up. An 80-bit key has 10
    // bytes, so the length is (8 + 10 + 7) / 8 = 3 and put appends 24 bytes, the last 6 of them
    // zero padding.
    struct sadb_key h = {static_cast<uint16_t>((8 + bytes + 7) / 8), SADB_EXT_KEY_AUTH, t->key_auth->sadb_key_bits, 0};
    memcpy(k, &h, sizeof h);
    memcpy(k + 8, t->key_auth->sadb_key_data, static_cast<size_t>(bytes));
    put(buf, &off, &mh, k, h.sadb_key_len * 8);
  }
  struct secasindex idx = {};
  const bool v6 = t->af == AF_INET6;
  for (uint8_t *sa_bytes : {idx.src, idx.dst}) {
    sa_bytes[0] = v6 ? 28 : 16;
    sa_bytes[1] = v6 ? AF_INET6 : AF_INET;
  }
  // The address follows length, family and port in an IPv4 socket address (offset 4), and the flow
  // label too in an IPv6 one (offset 8). The source keeps an all-zero address.
  memcpy(idx.dst + (v6 ? 8 : 4), t->dst, v6 ? 16 : 4);
  idx.proto = t->proto != 0 ? t->proto : 6;
  memcpy(idx.name, t->rtb_name, sizeof idx.name - 1);
  msg->sadb_msg_len = static_cast<uint16_t>(off / 8);
  struct secashead *sah = key_getsah(&idx);
  if (sah == nullptr) sah = key_newsah(&idx);
  if (sah == nullptr) return nullptr;
  int error = 0;
  struct secasvar *sav = key_newsav(nullptr, &mh, sah, &error);
  if (sav == nullptr) return nullptr;
  // Made MATURE without the maturity check, so that the cases can also
  // plant what a key manager could not (unknown algorithms, chains that
  // do not exist yet) and see TCP refuse it.
  key_sa_chgstate(sav, SADB_SASTATE_MATURE);
  // For a chain, the key bytes are its name, so bits / 8 is the name's length. An unknown name is
  // no error here, and the SA is still returned.
  if (sav->keykind == SADB_KIND_KEYCHAIN && sav->key_auth != nullptr) {
    struct keychain *kc = nullptr;
    (void)keychain_get(sadb_key_bytes(sav->key_auth), sav->key_auth->sadb_key_bits / 8, &kc);
    if (kc != nullptr) sav->kc = keychain_ref(kc);
  }
  return sav;
}

void key_sa_remove(struct secasvar *sav) {
  key_sa_chgstate(sav, SADB_SASTATE_DEAD);
  key_sa_kill(sav);
}
