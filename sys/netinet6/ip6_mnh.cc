// IPv6 multiple next hops: the family's request, release and lookup entry
// points over the route layer's multicast next hops, and the output
// routine that copies a packet to every member unit and, when the list
// asks for it, to the host. A member whose MTU is below the packet's length
// stops the packet with a too-big report: IPv6 routers do not fragment.

#include "net/if_var.h"
#include "net/nh_mcast.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_resolve.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kAf = AF_INET6_CODE;
constexpr int kMnhMainList = 0x4;  // always use the primary member list
constexpr int kHostCopyPullup = 40;
constexpr uint32_t kMtuStart = 9192;
constexpr int kTooBigCopy = 1232;
constexpr int kIcmp6PacketTooBig = 2;
constexpr unsigned kNxtOff = 6;
// Next headers that keep a packet on the primary list: extension headers,
// IPv6 in IPv6 and ICMPv6, which the engines hand to the host.
constexpr uint8_t kHostHeaders[] = {0, 41, 43, 44, 50, 51, 58, 60};

struct members {
  const uint32_t *index;
  uint32_t count;
};

bool host_header(uint8_t nxt) {
  for (uint8_t h : kHostHeaders)
    if (h == nxt) return true;
  return false;
}

// Step 2: plain IPv6 packets arriving on a device of a media type that the
// engines forward go by the secondary list.
bool pick_members(const rnh_t *nh, const ifl_t *rcv, struct mbuf *m, int flags, members *out) {
  const struct iflist *list = mnh_iflist(nh);
  if (list == nullptr) return false;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  bool v6 = m->m_len > static_cast<int>(kNxtOff) && (ip6[0] >> 4) == 6;
  if (rcv->ifl_dev != nullptr && rcv->ifl_dev->ifd_media_type != 0 && v6 && !host_header(ip6[kNxtOff]) &&
      !(flags & kMnhMainList)) {
    if (list->ifle_fwd == nullptr) return false;
    *out = {list->ifle_fwd->iff_index, list->ifle_fwd->iff_count};
  } else {
    *out = {list->ifle_members, list->ifle_count};
  }
  return true;
}

iff_t *usable_member(uint32_t index) {
  iff_t *iff = rt_iff_lookup(kAf, index);
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr) return nullptr;
  return iff;
}

// Step 3: the smallest member MTU below the packet's length, 0 when every
// member takes the packet.
uint32_t smallest_short_mtu(members list, uint32_t len) {
  uint32_t smallest = kMtuStart, found = 0;
  for (uint32_t i = 0; i < list.count; i++) {
    iff_t *iff = usable_member(list.index[i]);
    if (iff != nullptr && iff->iff_mtu < len && iff->iff_mtu < smallest) found = smallest = iff->iff_mtu;
  }
  return found;
}

struct mbuf *host_copy(struct mbuf *m) {
  struct mbuf *c = m_copypacket(m, M_NOWAIT);
  if (c != nullptr && (c->m_flags & M_EXT)) c = m_pullup(c, kHostCopyPullup);
  return c;
}

// Step 7: every usable member but the last gets a copy, the last the
// packet itself.
void to_members(rnh_t *nh, struct mbuf *m, members list) {
  iff_t *pending = nullptr;
  for (uint32_t i = 0; i < list.count; i++) {
    iff_t *iff = usable_member(list.index[i]);
    if (iff == nullptr) continue;
    if (pending != nullptr)
      if (struct mbuf *c = m_copypacket(m, M_NOWAIT)) (void)pending->iff_procs->moutput(pending, c, nh);
    pending = iff;
  }
  if (pending != nullptr)
    (void)pending->iff_procs->moutput(pending, m, nh);
  else
    m_freem(m);
}

void to_host(struct mbuf *m, struct rtb *rtb) {
  rnh_t *local = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_LOCAL) : nullptr;
  if (local == nullptr) {
    m_freem(m);
    return;
  }
  (void)ip6_local_input(m, local);
}

}  // namespace

int ip6_multirt_output(rnh_t *nh, struct mbuf *m, int flags) {
  ifl_t *rcv = ifl_lookup_index(m->m_pkthdr.rcvif);
  members list{};
  if (rcv == nullptr || !pick_members(nh, rcv, m, flags, &list)) {
    ip6stat.ip6s_mnhdrop++;
    m_freem(m);
    return 0;
  }
  bool local = list.count > 0 && list.index[0] == 0;
  if (local) {
    list.index++;
    list.count--;
  }
  if (uint32_t mtu = smallest_short_mtu(list, static_cast<uint32_t>(m->m_pkthdr.len))) {
    int len = m->m_pkthdr.len < kTooBigCopy ? m->m_pkthdr.len : kTooBigCopy;
    struct mbuf *copy = m_copym(m, 0, len, M_NOWAIT);
    if (copy == nullptr) {
      kern_log(LOG_ERR, "%s: Unable to get mbuf for ICMP6_PACKET_TOO_BIG\n", "ip6_multirt_output");
      m_freem(m);
      return 0;
    }
    icmp6_error(copy, kIcmp6PacketTooBig, 0, mtu);
    m_freem(m);
    return EMSGSIZE;
  }
  struct rtb *rtb = in_ifl_rtb(kAf, m->m_pkthdr.rcvif);
  struct mbuf *host = nullptr;
  if (local) {
    host = list.count > 0 ? host_copy(m) : nullptr;
    if (host == nullptr) {
      to_host(m, rtb);
      return 0;
    }
  }
  to_members(nh, m, list);
  if (host != nullptr) to_host(host, rtb);
  return 0;
}

extern "C" {

int ip6_mnhrequest(nh_idx_t index, uint8_t op, void *req, rnh_t **out, uint8_t lrid) {
  return mnh_mnhrequest(IF_AF_INET6, static_cast<const mnh_req *>(req), op, index, lrid, ip6_multirt_output, out);
}

void ip6_mnhfree(rnh_t *nh) { mnh_mnhfree(nh); }

struct mnh *ip6_getmnh(uint16_t index) { return mnh_getmnh(index, kAf, 2); }

}  // extern "C"
