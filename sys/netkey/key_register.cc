// Registrations of key sockets for SA types, and the algorithms a
// registration is told about.

#include "netkey/key_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/queue.h"
#include "sys/socketvar.h"

namespace {

constexpr int kSatypeMax = 12;

struct secreg {
  list_entry<struct secreg> link;
  struct socket *so;
};
using reg_list = list<struct secreg, &secreg::link>;
list_head<struct secreg> regtree[kSatypeMax + 1];

// interim: the authentication and encryption algorithm tables are not
// built; these are their numbers, IV lengths and key bounds in bits.
struct alg_bounds {
  uint8_t num;
  uint8_t ivlen;
  uint16_t keymin;
  uint16_t keymax;
};
constexpr alg_bounds kAuth[] = {
    {2, 0, 128, 128},   {3, 0, 160, 160},   {5, 0, 256, 256}, {6, 0, 384, 384},
    {7, 0, 512, 512},   {8, 0, 160, 160},   {9, 0, 128, 128}, {249, 0, 128, 128},
    {250, 0, 160, 160}, {251, 0, 0, 2048},  {252, 0, 1, 80},
};
constexpr alg_bounds kEnc[] = {
    {2, 8, 64, 64}, {3, 8, 192, 192}, {6, 8, 40, 128}, {7, 8, 40, 448}, {8, 8, 40, 2040}, {11, 0, 0, 2048},
};

void add_supported(struct mbuf *m, uint16_t type, const alg_bounds *algs, size_t n, bool *ok) {
  uint8_t head[8] = {};
  const uint16_t len = static_cast<uint16_t>(1 + n);
  memcpy(head, &len, 2);
  memcpy(head + 2, &type, 2);
  if (m_append(m, sizeof head, head) == 0) *ok = false;
  for (size_t i = 0; i < n; i++) {
    uint8_t a[8] = {algs[i].num, algs[i].ivlen};
    memcpy(a + 2, &algs[i].keymin, 2);
    memcpy(a + 4, &algs[i].keymax, 2);
    if (m_append(m, sizeof a, a) == 0) *ok = false;
  }
}

}  // namespace

extern "C" {

int key_register(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const uint8_t satype = mhp->msg->sadb_msg_satype;
  if (satype > kSatypeMax) return key_senderror(so, m, EINVAL);
  auto *kp = static_cast<struct keycb *>(so->so_pcb);
  if (satype != 0) {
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
  if (ok && m_append(n, sizeof(struct sadb_msg), mhp->msg) == 0) ok = false;
  if (ok) add_supported(n, SADB_EXT_SUPPORTED_AUTH, kAuth, sizeof kAuth / sizeof kAuth[0], &ok);
  if (ok) add_supported(n, SADB_EXT_SUPPORTED_ENCRYPT, kEnc, sizeof kEnc / sizeof kEnc[0], &ok);
  if (ok && n->m_pkthdr.len > KEY_MSG_MAX) ok = false;
  if (ok && n->m_len < static_cast<int>(sizeof(struct sadb_msg))) {
    n = m_pullup(n, sizeof(struct sadb_msg));
    ok = n != nullptr;
  }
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
      next = reg_list::next(r);
      if (r->so != so) continue;
      reg_list::remove(r);
      free(r, M_SECA);
      if (kp != nullptr && kp->kp_registered > 0) kp->kp_registered--;
    }
}

}  // extern "C"
