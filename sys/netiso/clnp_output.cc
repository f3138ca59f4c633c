// CLNP output of the PDUs the system originates (raw-socket sends, echo
// replies): the header from its template, the source from the table's
// primary address unless the sender names one, and the route to the next
// hop whose output routine takes it. No options are ever written.

#include "netiso/clnp.h"

#include "net/route_table.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

uint32_t clnp_id;

namespace {

constexpr uint8_t kDtTemplate = 0xbc, kRawTemplate = 0xbd, kEchoTemplate = 0xbe, kEchoRTemplate = 0xbf;
constexpr uint8_t kLifetime = 30;  // 15 seconds
constexpr int kMaxHeader = 254;

void trace(const char *s) {
  if (iso_debug[D_OUTPUT]) printf("%s", s);
}

int fail(struct mbuf *m, int error, const char *why, bool noroute = false) {
  trace(why);
  if (noroute) clnp_stat[cns_noroute]++;
  if (m != nullptr) m_freem(m);
  return error;
}

uint8_t type_octet(int flags) {
  if (flags & CLNP_SEND_RAW) return kRawTemplate;
  if (flags & CLNP_ECHO) return kEchoTemplate;
  if (flags & CLNP_ECHOR) return kEchoRTemplate;
  return kDtTemplate;
}

void put16(uint8_t *p, int v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The longest match of a destination in the table, whatever unit it is
// bound to.
rtentry_t *route_of(struct rtb *rtb, const struct iso_addr *dst) {
  uint8_t key[ISO_MAXADDRLEN] = {};
  memcpy(key, dst->isoa_genaddr, dst->isoa_len);
  return rtb->rtb_ops != nullptr ? rtb->rtb_ops->rn_lookup(rtb, key) : nullptr;
}

int output(struct mbuf *m, const struct clnp_ctlrec *ctl, int len, int flags, struct rtb *rtb) {
  if (rtb == nullptr) rtb = iso_rtb_lookup(ctl, m->m_pkthdr.rcvif, 0);
  if (rtb == nullptr) return fail(m, EINVAL, "clnp_output: packet dropped - no rtb\n");
  iff_t *local = iso_local_iff(rtb);
  if (local == nullptr) return fail(m, EAFNOSUPPORT, "clnp_output: address family not supported\n");
  const struct iso_addr *dst = &ctl->co_dst->siso_addr;
  struct iso_addr src;
  if (ctl->co_src != nullptr) {
    src = ctl->co_src->siso_addr;
  } else {
    if (route_of(rtb, dst) == nullptr) return fail(m, EHOSTUNREACH, "clnp_output: no route\n", true);
    const struct iso_addr *primary = iso_primary(rtb);
    // A 20-octet primary leaves no room for the selector.
    if (primary->isoa_len == 0 || primary->isoa_len >= ISO_MAXADDRLEN) return fail(m, EADDRNOTAVAIL, "");
    src = *primary;
    src.isoa_genaddr[src.isoa_len++] = 0;
    if (iso_debug[D_OUTPUT]) printf("Found src, len : %d\n", src.isoa_len);
  }
  if (flags & ~CLNP_VFLAGS) return fail(m, EINVAL, "clnp_output: flags not supported\n");
  // An address longer than 20 octets would run past its place in the header.
  if (dst->isoa_len > ISO_MAXADDRLEN || src.isoa_len > ISO_MAXADDRLEN) return fail(m, EINVAL, "");

  uint8_t type = type_octet(flags);
  if (flags & CLNP_NO_SEG) type &= static_cast<uint8_t>(~CNF_SEG_OK);
  if (flags & CLNP_NO_ER) type &= static_cast<uint8_t>(~CNF_ERR_OK);
  int hlen = CLNP_FIXLEN + 1 + dst->isoa_len + 1 + src.isoa_len + ((type & CNF_SEG_OK) ? CLNP_SEGPART_LEN : 0);
  if (hlen > kMaxHeader) return fail(m, EMSGSIZE, "");
  int total = len + hlen;
  if (iso_debug[D_OUTPUT]) printf("total_len: %d, hdrlen: %d\n", total, hlen);
  uint32_t rcvif = m->m_pkthdr.rcvif;
  nh_idx_t outunit = m->m_pkthdr.nh_idx;
  m = m_prepend_room(m, hlen, M_NOWAIT);
  if (m == nullptr) return fail(nullptr, ENOBUFS, "clnp_output: no mbufs!\n");
  m->m_pkthdr.rcvif = rcvif;
  m->m_pkthdr.nh_idx = outunit;
  uint8_t *h = mtod(m, uint8_t *);
  h[0] = ISO8473_CLNP;
  h[CLNP_LI] = static_cast<uint8_t>(hlen);
  h[CLNP_VERS] = 1;
  h[CLNP_TTL] = ctl->co_ttl != 0 ? ctl->co_ttl : kLifetime;
  h[CLNP_TYPE] = type;
  int at = CLNP_DST;
  h[at++] = dst->isoa_len;
  memcpy(h + at, dst->isoa_genaddr, dst->isoa_len);
  at += dst->isoa_len;
  h[at++] = src.isoa_len;
  memcpy(h + at, src.isoa_genaddr, src.isoa_len);
  at += src.isoa_len;
  if (type & CNF_SEG_OK) {
    put16(h + at, static_cast<int>(clnp_id++ & 0xffff));
    put16(h + at + 2, 0);
    put16(h + at + 4, total);
  }
  put16(h + CLNP_SEGLEN, total);
  m->m_pkthdr.len = total;
  h[CLNP_CKSUM] = h[CLNP_CKSUM + 1] = 0;
  if (!(flags & CLNP_NO_CKSUM)) iso_gen_csum(m, CLNP_CKSUM, hlen);

  uint8_t key[CLNP_KEY_LEN] = {};
  clnp_key_extract(key, local, h);
  if (iso_debug[D_DUMPOUT]) {
    printf("clnp_output: sending dg:\n");
    for (struct mbuf *n = m; n != nullptr; n = n->m_next) Dump_buf(n->m_data, n->m_len);
    printf("clnp_output: clnp_key:\n");
    Dump_buf(key, CLNP_KEY_LEN);
  }
  rtentry_t *rt = nullptr;
  rnh_t *nh = rtb_rt_lookup(rtb, key, &rt);
  if (rt != nullptr && (rt->rt_flags & ISO_RTF_IFBOUND)) {
    if (rt->rt_ifindex != m->m_pkthdr.rcvif)
      return fail(m, EHOSTUNREACH, "clnp_output: packet dropped rt_ifindex not eq rcvidx\n", true);
    nh = rt->rt_nh;
  }
  if (nh == nullptr) return fail(m, EHOSTUNREACH, "clnp_output: packet dropped - no route\n", true);
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(total);
  if (nh->rnh_type == RNH_LOCAL && m->m_pkthdr.rcvif == null_ifl_idx) {
    if (local->iff_ifl == nullptr) return fail(m, ENOENT, "clnp_output: local_ifl not present\n", true);
    m->m_pkthdr.rcvif = local->iff_ifl->ifl_index;
  }
  return nh->rnh_output(nh, m, ISO_NH_LOCAL);
}

}  // namespace

int clnp_output(struct mbuf *m, const struct clnp_ctlrec *ctl, int len, int flags, struct rtb *rtb) {
  clnp_stat[cns_sent]++;
  int error = output(m, ctl, len, flags, rtb);
  if (error != 0) {
    if (iso_debug[D_OUTPUT]) printf("clnp_output: error: %d\n", error);
    clnp_stat[cns_sent]--;
    clnp_stat[cns_odropped]++;
  }
  return error;
}
