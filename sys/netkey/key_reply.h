#pragma once
// Replies of the key engine built piece by piece into one packet-header
// chain: the header every message it builds starts with and the address
// extensions of its records.

#include "netkey/key_spd.h"
#include "netkey/key_var.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace key_msg {

constexpr int roundup8(int n) { return (n + 7) & ~7; }

// A reply built piece by piece into one packet-header chain.
struct reply {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  bool ok = m != nullptr;
  void add(const void *p, int len) {
    if (ok && len > 0 && m_append(m, len, p) == 0) ok = false;
  }
  void ext_of(const struct key_msghdr *mhp, int type) {
    if (mhp->ext[type] != nullptr) add(mhp->ext[type], mhp->extlen[type]);
  }
  // Sets the header's length; null when any piece failed.
  struct mbuf *done() {
    if (!ok) {
      if (m != nullptr) m_freem(m);
      return nullptr;
    }
    if (m->m_len < static_cast<int>(sizeof(struct sadb_msg))) m = m_pullup(m, sizeof(struct sadb_msg));
    if (m == nullptr) return nullptr;
    auto *h = mtod(m, struct sadb_msg *);
    h->sadb_msg_len = static_cast<uint16_t>(m->m_pkthdr.len / 8);
    h->sadb_msg_errno = 0;
    return m;
  }
};

inline void add_header(reply &r, uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid, uint16_t reserved) {
  struct sadb_msg h = {};
  h.sadb_msg_version = PF_KEY_V2;
  h.sadb_msg_type = type;
  h.sadb_msg_satype = satype;
  h.sadb_msg_seq = seq;
  h.sadb_msg_pid = pid;
  h.sadb_msg_reserved = reserved;
  h.sadb_msg_keytype = SADB_KEYTYPE_ENGINE;
  r.add(&h, sizeof h);
}

inline void add_address(reply &r, uint16_t type, const uint8_t *sa, uint8_t prefix, uint16_t proto) {
  uint8_t buf[8 + KEY_SA_STORAGE] = {};
  const int salen = sa[0];
  const int len = 8 + roundup8(salen);
  auto *a = reinterpret_cast<struct sadb_address *>(buf);
  a->sadb_address_len = static_cast<uint16_t>(len / 8);
  a->sadb_address_exttype = type;
  a->sadb_address_proto = static_cast<uint8_t>(proto);
  if (prefix == 255) prefix = sa[1] == AF_INET ? 32 : sa[1] == AF_INET6 ? 128 : 255;
  a->sadb_address_prefixlen = prefix;
  memcpy(buf + 8, sa, static_cast<size_t>(salen));
  r.add(buf, len);
}

}  // namespace key_msg
