// Multicast routing daemons and the routing socket. Group entries of a
// route table are read and changed with type-13 messages through the
// table family's multicast-group operation, and the kernel reports group
// changes with the same message. A multicast packet that arrives on an
// unexpected unit is reported with a short legacy message. A socket can
// ask for multicast reception on logical units; it keeps the units in a
// sorted set of indexes, each holding a reference on its unit index, and
// gives them back when it closes.

#include "netrtsock/rts_mcast.h"

#include "idl/mgr_idl.h"
#include "idl/small_idl.h"
#include "net/if_var.h"
#include "net/route.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr int kMgrMaxAf = 61;
constexpr int kAddiEntries = 42;
constexpr uint32_t kAddiKindGroupNh = 9;
constexpr int kIfMultiDisable = 3, kIfMultiEnable = 1;
constexpr int kAfInet6 = 28;

unsigned prefix_bytes(unsigned plen) { return RTS_PREFIX_WORDS(plen) * 4; }

struct rtb *default_table(int af) { return af > 0 && af <= kMgrMaxAf ? rt_table_get(af, 0) : nullptr; }

iff_t *family_of(int af, uint32_t index) {
  if (af <= 0 || af >= IF_NAF || iftable[af] == nullptr) return nullptr;
  return static_cast<iff_t *>(itable32_lookup(iftable[af], &index));
}

bool unit_private(const iff_t *iff) { return iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl); }

// A backup engine leaves multicast programming of public units to the
// state its master replicates.
bool programs_unit(const iff_t *iff) { return !if_re_is_backup() || unit_private(iff); }

// ---- the socket's set ----

uint32_t *slots(struct mbuf *m) { return mtod(m, uint32_t *); }
int count(const struct mbuf *m) { return m->m_len / 4; }

// The mbuf that holds or should hold index (the first whose last index is
// not below it, else the last one), or NULL for an empty set.
struct mbuf *home_of(struct mbuf *set, uint32_t index, struct mbuf **prevp) {
  struct mbuf *prev = nullptr;
  for (struct mbuf *m = set; m != nullptr; prev = m, m = m->m_next)
    if (m->m_next == nullptr || slots(m)[count(m) - 1] >= index) {
      *prevp = prev;
      return m;
    }
  *prevp = nullptr;
  return nullptr;
}

int position_in(struct mbuf *m, uint32_t index) {
  int i = 0;
  while (i < count(m) && slots(m)[i] < index) i++;
  return i;
}

bool set_has(struct mbuf *set, uint32_t index) {
  struct mbuf *prev;
  struct mbuf *m = home_of(set, index, &prev);
  if (m == nullptr) return false;
  int i = position_in(m, index);
  return i < count(m) && slots(m)[i] == index;
}

bool home_full(struct mbuf *set, uint32_t index) {
  struct mbuf *prev;
  struct mbuf *m = home_of(set, index, &prev);
  return m == nullptr || count(m) == RTS_IFMULTI_PER_MBUF;
}

// Inserts a new index in order; `spare` is an empty mbuf for the case that
// the home mbuf is full (or the set empty) and is consumed then. An index
// above every one of a full last mbuf starts the next mbuf; otherwise the
// full mbuf gives its upper half to the spare.
void set_insert(struct rtcb *rp, uint32_t index, struct mbuf *spare) {
  auto *set = static_cast<struct mbuf *>(rp->rtcb_mcast);
  struct mbuf *prev;
  struct mbuf *m = home_of(set, index, &prev);
  if (m == nullptr) {
    spare->m_len = 0;
    rp->rtcb_mcast = m = spare;
  } else if (count(m) == RTS_IFMULTI_PER_MBUF) {
    spare->m_next = m->m_next;
    m->m_next = spare;
    if (slots(m)[count(m) - 1] < index) {
      spare->m_len = 0;
      m = spare;
    } else {
      const int keep = RTS_IFMULTI_PER_MBUF / 2;
      memcpy(slots(spare), slots(m) + keep, (RTS_IFMULTI_PER_MBUF - keep) * 4);
      spare->m_len = (RTS_IFMULTI_PER_MBUF - keep) * 4;
      m->m_len = keep * 4;
      if (slots(m)[keep - 1] < index) m = spare;
    }
  } else if (spare != nullptr) {
    m_freeone(spare);
  }
  const int i = position_in(m, index);
  memmove(slots(m) + i + 1, slots(m) + i, (count(m) - i) * 4);
  slots(m)[i] = index;
  m->m_len += 4;
}

void set_remove(struct rtcb *rp, uint32_t index) {
  auto *set = static_cast<struct mbuf *>(rp->rtcb_mcast);
  struct mbuf *prev;
  struct mbuf *m = home_of(set, index, &prev);
  const int i = position_in(m, index);
  memmove(slots(m) + i, slots(m) + i + 1, (count(m) - i - 1) * 4);
  m->m_len -= 4;
  if (m->m_len != 0) return;
  if (prev != nullptr)
    prev->m_next = m->m_next;
  else
    rp->rtcb_mcast = m->m_next;
  m_freeone(m);
}

int ifmulticast(struct rtb *rtb, iff_t *iff, int op) { return rtb->rtb_procs->rp_ifmulticast(rtb, iff, op); }

// A unit whose family went away keeps the count the family's operation
// kept for it; the socket takes its user back directly.
void drop_unit_user(int af, uint32_t index) {
  ifl_t *ifl = ifl_lookup_index(index);
  if (ifl == nullptr) return;
  uint16_t &users = ifl->ifl_mcast_users[af == kAfInet6 ? 1 : 0];
  if (users != 0) users--;
}

int disable(struct rtcb *rp, struct rtb *rtb, uint32_t index) {
  if (!set_has(static_cast<struct mbuf *>(rp->rtcb_mcast), index)) return 0;
  iff_t *iff = family_of(rp->rtcb_proto, index);
  if (iff == nullptr) {
    drop_unit_user(rp->rtcb_proto, index);
  } else if (programs_unit(iff)) {
    int error = ifmulticast(rtb, iff, kIfMultiDisable);
    if (error > 0) return error;
  }
  (void)itable32_dereference_dep(iftable_refs, &index);
  set_remove(rp, index);
  return 0;
}

int enable(struct rtcb *rp, struct rtb *rtb, uint32_t index) {
  iff_t *iff = family_of(rp->rtcb_proto, index);
  if (iff == nullptr) return EADDRNOTAVAIL;
  auto *set = static_cast<struct mbuf *>(rp->rtcb_mcast);
  if ((if_re_is_backup() && !unit_private(iff)) || set_has(set, index)) return 0;
  // The buffer comes first, so that nothing needs undoing when none is left.
  struct mbuf *spare = nullptr;
  if (home_full(set, index)) {
    spare = m_getone(M_NOWAIT, MT_DATA);
    if (spare == nullptr) return ENOMEM;
  }
  int error = itable32_reference_dep(iftable_refs, &index);
  if (error == 0) {
    error = ifmulticast(rtb, iff, kIfMultiEnable);
    if (error < 0) error = 0;
    if (error != 0) (void)itable32_dereference_dep(iftable_refs, &index);
  }
  if (error != 0) {
    if (spare != nullptr) m_freeone(spare);
    return error;
  }
  set_insert(rp, index, spare);
  return 0;
}

// ---- group messages ----

void copy_prefix(uint8_t *dst, unsigned plen, const uint8_t *src) {
  const unsigned whole = plen / 8, rest = plen % 8;
  memcpy(dst, src, whole);
  if (rest != 0) dst[whole] = static_cast<uint8_t>(src[whole] & (0xff00u >> rest));
}

}  // namespace

// Without message memory nothing is appended and the result is ENOBUFS,
// as for every message builder: a group get must not answer 0 with no reply.
extern "C" int rts_mgrmput(int op, uint32_t seq, int family, struct rtentry *group, struct mbuf **chain) {
  struct mbuf *mem = nullptr;
  auto *msg = static_cast<struct mgr_msg *>(rtsm_mbuf_alloc(&mem, sizeof(struct mgr_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (mem != nullptr) rtsm_mbuf_free(mem);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof(*msg));
  const unsigned plen = group->rt_plen;
  msg->hdr.version = RTS_MGR_VERSION;
  msg->hdr.type = RTM_MGR;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.msglen = RTS_MGR_FIXLEN + prefix_bytes(plen);
  msg->hdr.seqno = seq;
  msg->af = static_cast<uint8_t>(family);
  msg->table = group->rt_table_id;
  msg->nh.idx = group->rt_nh != nullptr ? group->rt_nh->rnh_index : 0;
  struct prefix p = {};
  if (rts_prefix_fill(&p, plen, nullptr, &mem) != 0) {
    rtsm_mbuf_free(mem);
    return ENOBUFS;
  }
  if (plen != 0) copy_prefix(p.addr, plen, reinterpret_cast<const uint8_t *>(group->rt_prefix));
  msg->nbits = p.plen;
  msg->bitmap = p.addr;
  msg->bitmap_len = p.addr_len;
  rts_msg_append(chain, mem);
  return 0;
}

extern "C" int rts_mgrmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct mgr_msg *>(body);
  if (msg->af > kMgrMaxAf) return ENOPROTOOPT;
  struct rtb *rtb = rt_table_get(msg->af, msg->table);
  if (rtb == nullptr || rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_mgroup == nullptr) return ENOPROTOOPT;
  const uint8_t op = msg->hdr.op;
  if (op < RTM_OP_ADD || op > RTM_OP_GETNEXT) return EOPNOTSUPP;
  struct prefix group = {msg->nbits, msg->bitmap, msg->bitmap_len};
  if (rts_prefix_check(&group) != 0) return EINVAL;

  struct rtcb *saved = rtcb_enter(rp, RTM_MGR, op);
  if (rp->rtcb_addi != nullptr) panic("Assertion %s failed", "current_rtcb->rtcb_addi == NULL");
  struct if_idx_obj addi[kAddiEntries] = {};
  addi[0] = {kAddiKindGroupNh, 0, msg->nh.idx};
  rp->rtcb_addi = addi;
  rp->rtcb_addi_valid = 1;
  struct rtentry *entry = nullptr;
  int error = rtb->rtb_procs->rp_mgroup(rtb, op, msg->nbits, msg->bitmap, &entry);
  if (error == 0 && (op == RTM_OP_GET || op == RTM_OP_GETNEXT))
    error = rts_mgrmput(op, msg->hdr.seqno, rtb->rtb_af, entry, answers);
  rtcb_leave(rp, saved);
  return error;
}

// ---- interface mismatches ----

extern "C" int rts_ifmmlen(unsigned plen) { return RTS_IFMM_FIXLEN + static_cast<int>(prefix_bytes(plen)); }

extern "C" int rts_ifmmput(int family, uint32_t ifl_index, unsigned plen, const uint8_t *prefix, uint8_t *buf) {
  const int len = rts_ifmmlen(plen);
  memset(buf, 0, len);
  auto *h = reinterpret_cast<struct rts_hdr_legacy *>(buf);
  h->rtm_version = RTS_MGR_VERSION;
  h->rtm_type = RTM_IFMISMATCH;
  h->rtm_op = RTM_OP_ADD;
  h->rtm_len = static_cast<uint32_t>(len);
  h->rtm_sender = 1;
  h->rtm_fixlen = RTS_IFMM_FIXLEN;
  buf[24] = static_cast<uint8_t>(family);
  memcpy(buf + 32, &ifl_index, 4);
  const uint16_t bits = static_cast<uint16_t>(plen);
  memcpy(buf + 38, &bits, 2);
  if (plen != 0) copy_prefix(buf + RTS_IFMM_FIXLEN, plen, prefix);
  return len;
}

// ---- the socket's multicast units ----

extern "C" int rts_setifmulti(struct rtcb *rp, const void *arg) {
  struct rts_ifmulti_opt opt;
  memcpy(&opt, arg, sizeof opt);
  struct rtb *rtb = default_table(rp->rtcb_proto);
  if (rtb == nullptr || rtb->rtb_procs == nullptr || rtb->rtb_procs->rp_ifmulticast == nullptr) return ENOPROTOOPT;
  if (opt.rim_index == 0 || opt.rim_op > 1) return EINVAL;
  return opt.rim_op == 0 ? disable(rp, rtb, opt.rim_index) : enable(rp, rtb, opt.rim_index);
}

extern "C" void rts_delifmulti(struct rtcb *rp) {
  auto *set = static_cast<struct mbuf *>(rp->rtcb_mcast);
  rp->rtcb_mcast = nullptr;
  const int af = rp->rtcb_proto;
  for (struct mbuf *m = set; m != nullptr; m = m->m_next)
    for (int i = 0; i < count(m); i++) {
      uint32_t index = slots(m)[i];
      iff_t *iff = family_of(af, index);
      if (iff != nullptr && programs_unit(iff)) {
        struct rtb *rtb = rt_table_get(af, iff->iff_rtb_id == 0xffff ? 0 : iff->iff_rtb_id);
        if (rtb != nullptr && rtb->rtb_procs != nullptr && rtb->rtb_procs->rp_ifmulticast != nullptr)
          (void)ifmulticast(rtb, iff, kIfMultiDisable);
      }
      (void)itable32_dereference_dep(iftable_refs, &index);
    }
  while (set != nullptr) set = m_freeone(set);
}
