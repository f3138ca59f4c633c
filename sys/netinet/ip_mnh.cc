// IPv4 multicast next hops: the family's request, release and lookup entry
// points over the route layer's multicast next hops, and the output routine
// that replicates a packet to the member units and, when the list asks for
// it, to the host.

#include "net/if_var.h"
#include "net/nh_mcast.h"
#include "net/route.h"
#include "net/rt_iflist.h"
#include "net/rt_resolve.h"
#include "netinet/in.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"

namespace {

constexpr int kMnhForwarding = 0x1;  // a received packet being forwarded
constexpr int kMnhMainList = 0x4;    // always use the main member list
constexpr int kHostCopyPullup = 20;

struct members {
  const uint32_t *index;
  uint32_t count;
};

// Step 2: packets without options that a forwarding engine already
// forwards at layer 3 go by the list of the members it does not reach.
bool pick_members(const rnh_t *nh, const ifl_t *rcv, struct mbuf *m, int flags, members *out) {
  const struct iflist *list = mnh_iflist(nh);
  if (list == nullptr) return false;
  bool l3 = rcv->ifl_dev != nullptr && rcv->ifl_dev->ifd_l3_fwd != 0;
  if (l3 && mtod(m, const uint8_t *)[0] == 0x45 && !(flags & kMnhMainList)) {
    if (list->ifle_fwd == nullptr) return false;
    *out = {list->ifle_fwd->iff_index, list->ifle_fwd->iff_count};
  } else {
    *out = {list->ifle_members, list->ifle_count};
  }
  return true;
}

// A copy for the host; one in cluster storage gets its header into the
// first buffer.
struct mbuf *host_copy(struct mbuf *m) {
  struct mbuf *c = m_copypacket(m, M_NOWAIT);
  if (c != nullptr && (c->m_flags & M_EXT)) c = m_pullup(c, kHostCopyPullup);
  return c;
}

iff_t *usable_member(uint32_t index) {
  iff_t *iff = rt_iff_lookup(AF_INET_CODE, index);
  if (iff == nullptr || iff->iff_procs == nullptr || iff->iff_procs->moutput == nullptr) return nullptr;
  return iff;
}

// Step 5: every usable member but the last gets a copy, the last the
// packet itself.
void to_members(rnh_t *nh, struct mbuf *m, members list) {
  iff_t *pending = nullptr;
  for (uint32_t i = 0; i < list.count; i++) {
    iff_t *iff = usable_member(list.index[i]);
    if (iff == nullptr) continue;
    if (pending != nullptr) {
      struct mbuf *c = m_copypacket(m, M_NOWAIT);
      if (c != nullptr)
        (void)pending->iff_procs->moutput(pending, c, nh);
      else
        ipstat.ips_mnhdrop++;
    }
    pending = iff;
  }
  if (pending != nullptr)
    (void)pending->iff_procs->moutput(pending, m, nh);
  else
    m_freem(m);
}

// Step 6: the host's copy goes up through the local next hop of the
// packet's table.
void to_host(struct mbuf *m, struct rtb *rtb) {
  rnh_t *local = rtb != nullptr ? rt_table_perm_nh(rtb, RNH_LOCAL) : nullptr;
  if (local == nullptr) {
    m_freem(m);
    return;
  }
  (void)ip_local_input(m, local);
}

}  // namespace

int ip_multirt_output(rnh_t *nh, struct mbuf *m, int flags) {
  ifl_t *rcv = ifl_lookup_index(m->m_pkthdr.rcvif);
  members list{};
  if (rcv == nullptr || !pick_members(nh, rcv, m, flags, &list)) {
    ipstat.ips_mnhdrop++;
    m_freem(m);
    return 0;
  }
  struct rtb *rtb = in_ifl_rtb(AF_INET_CODE, m->m_pkthdr.rcvif);
  struct mbuf *host = nullptr;
  if (list.count > 0 && list.index[0] == 0) {
    list.index++;
    list.count--;
    host = list.count > 0 ? host_copy(m) : nullptr;
    if (host == nullptr) {
      to_host(m, rtb);
      return 0;
    }
  }
  if (!(flags & kMnhForwarding) || ip_forward(nh, m)) to_members(nh, m, list);
  if (host != nullptr) to_host(host, rtb);
  return 0;
}

extern "C" {

int ip_mnhrequest(nh_idx_t index, uint8_t op, void *req, rnh_t **out, uint8_t lrid) {
  return mnh_mnhrequest(IF_AF_INET, static_cast<const mnh_req *>(req), op, index, lrid, ip_multirt_output, out);
}

void ip_mnhfree(rnh_t *nh) { mnh_mnhfree(nh); }

uint32_t ip_mnh_minmtu(rnh_t *nh) { return mnh_minmtu(nh); }

struct mnh *ip_getmnh(uint16_t index) { return mnh_getmnh(index, AF_INET_CODE, MNH_KIND_ANY); }

}  // extern "C"
