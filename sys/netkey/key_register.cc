// Registrations of key sockets for SA types, and the algorithms a
// registration is told about.

#include "crypto/esp_core.h"
#include "netkey/ah_core.h"
#include "netkey/key_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/queue.h"
#include "sys/socketvar.h"

namespace {

constexpr int kSatypeMax = 12;

// One socket's registration for one SA type. A socket registered for three types has three of
// these, and its kp_registered is 3.
struct secreg {
  list_entry<struct secreg> link;
  struct socket *so;
};
using reg_list = list<struct secreg, &secreg::link>;
// Indexed directly by SA type, hence the extra slot. Slot 0 stays empty, because key_register
// links nothing for type 0.
list_head<struct secreg> regtree[kSatypeMax + 1];

// One entry of a supported-algorithm list: number, IV length and key
// bounds in bits.
struct supported_alg {
  uint8_t num;
  uint8_t ivlen;
  uint16_t keymin;
  uint16_t keymax;
};

bool auth_alg(int num, supported_alg *a) {
  const struct ah_algorithm *algo = ah_algorithm_lookup(num);
  if (algo == nullptr) return false;
  *a = {static_cast<uint8_t>(num), 0, static_cast<uint16_t>(algo->keymin), static_cast<uint16_t>(algo->keymax)};
  return true;
}

bool enc_alg(int num, supported_alg *a) {
  const struct esp_algorithm *algo = esp_algorithm_lookup(num);
  if (algo == nullptr) return false;
  // An algorithm without an IV length function is listed with length 0.
  const int ivlen = algo->ivlen != nullptr ? algo->ivlen(nullptr) : 0;
  *a = {static_cast<uint8_t>(num), static_cast<uint8_t>(ivlen), static_cast<uint16_t>(algo->keymin),
        static_cast<uint16_t>(algo->keymax)};
  return true;
}

// Appends the list of `type` for every algorithm number from 1 to 255 that
// `known` describes, in ascending order; nothing when it knows none.
void add_supported(struct mbuf *m, uint16_t type, bool (*known)(int, supported_alg *), bool *ok) {
  supported_alg a;
  // Counted in 8-byte units, starting at 1 for the header. Three known algorithms give 4, or 32
  // bytes. The length precedes the entries, so the algorithms are walked once to count and once to
  // write.
  uint16_t len = 1;
  for (int num = 1; num <= 255; num++)
    if (known(num, &a)) len++;
  if (len == 1) return;
  uint8_t head[8] = {};
  memcpy(head, &len, 2);
  memcpy(head + 2, &type, 2);
  if (m_append(m, sizeof head, head) == 0) *ok = false;
  for (int num = 1; num <= 255 && *ok; num++) {
    if (!known(num, &a)) continue;
    uint8_t e[8] = {a.num, a.ivlen};
    memcpy(e + 2, &a.keymin, 2);
    memcpy(e + 4, &a.keymax, 2);
    if (m_append(m, sizeof e, e) == 0) *ok = false;
  }
}

}  // namespace

extern "C" {

int key_register(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint8_t satype = mhp->msg->sadb_msg_satype;
  // Bounds the index into regtree used below.
  if (satype > kSatypeMax) return key_senderror(so, m, EINVAL);
  auto *kp = static_cast<struct keycb *>(so->so_pcb);
  if (satype != 0) {
    // A socket may appear once per type. A second entry would raise kp_registered again for the
    // same type.
    for (struct secreg *r = reg_list::of(regtree[satype]).first(); r != nullptr; r = reg_list::next(r))
      if (r->so == so) {
        key_dprintf("key_register: socket exists already.\n");
        return key_senderror(so, m, EEXIST);
      }
    auto *r = static_cast<struct secreg *>(malloc(sizeof(struct secreg), M_SECA, M_NOWAIT | M_ZERO));
    if (r == nullptr) {
      key_dprintf("key_register: No more memory.\n");
      return key_senderror(so, m, ENOBUFS);
    }
    r->so = so;
    reg_list::of(regtree[satype]).insert_head(r);
    kp->kp_registered++;
  }
  struct mbuf *n = m_gethead(M_NOWAIT, MT_DATA);
  bool ok = n != nullptr;
  // The reply starts as a copy of the request's header; its error and length are overwritten once
  // the lists are in place.
  if (ok && m_append(n, sizeof(struct sadb_msg), mhp->msg) == 0) ok = false;
  if (ok) add_supported(n, SADB_EXT_SUPPORTED_AUTH, auth_alg, &ok);
  if (ok) add_supported(n, SADB_EXT_SUPPORTED_ENCRYPT, enc_alg, &ok);
  if (ok && n->m_pkthdr.len > KEY_MSG_MAX) ok = false;
  // mtod below needs the whole header in the first mbuf. m_pullup frees the chain when it fails,
  // so n is then null and the error path frees nothing twice.
  if (ok && n->m_len < static_cast<int>(sizeof(struct sadb_msg))) {
    n = m_pullup(n, sizeof(struct sadb_msg));
    ok = n != nullptr;
  }
  // The header has been copied by now, so the request is released on success and failure alike.
  m_freem(m);
  if (!ok) {
    if (n != nullptr) m_freem(n);
    return ENOBUFS;
  }
  auto *h = mtod(n, struct sadb_msg *);
  h->sadb_msg_errno = 0;
  h->sadb_msg_len = static_cast<uint16_t>(n->m_pkthdr.len / 8);
  // The registered sockets get it: the writer only when it is one of them.
  return key_sendup_mbuf(kp->kp_registered != 0 ? so : nullptr, n, KEY_SENDUP_REGISTERED);
}

void key_freereg(struct socket *so) {
  auto *kp = static_cast<struct keycb *>(so->so_pcb);
  for (auto &h : regtree)
    for (struct secreg *r = reg_list::of(h).first(), *next; r != nullptr; r = next) {
      // Read before r is freed, since the link lives inside r.
      next = reg_list::next(r);
      if (r->so != so) continue;
      reg_list::remove(r);
      free(r, M_SECA);
      if (kp != nullptr && kp->kp_registered > 0) kp->kp_registered--;
    }
}

}  // extern "C"
