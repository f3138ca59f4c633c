// Shared pieces of the IPv4 families of the pseudo units: flag words,
// destination next hops with their own socket address and route, the
// indexes of replicated requests, and the common output steps.

#include "netinet/in_pseudo.h"

#include "net/if_family.h"
#include "net/if_stats.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "netinet/in.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_var.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

#include <initializer_list>

namespace in_pseudo {

namespace {

// Carries the common work of the pseudo units' IPv4 families in three strands. Family and address
// requests build records, next hops and routes in a fixed order and undo them in reverse when a
// step fails. The output steps are meant to run in sequence: test the device, try forwarding and
// the features, then frame, fragment and send. The next-hop sets hold one shared next hop and a
// list of separate ones, whose attachments last until the family releases them. Route tables are
// looked up by the family's table id at each request and not cached.
constexpr uint32_t kReqFlags0 = 0x29fff93bu, kReqFlags0Replica = 0x29fff93fu, kReqFlags1 = 0x3641feu;
constexpr uint32_t kAddiNhKind = 1;  // index object of a next hop

// The two masks differ in bit 0x4 alone: a request can change that bit just when the replica
// capability is set.
uint32_t mask0() { return qrv_cap_p->replica ? kReqFlags0Replica : kReqFlags0; }

// Answers an index only while a replicated request of the same record type is being handled and it
// carries a next-hop object for this slot. The 0 returned otherwise leaves the choice of index to
// the allocator.
nh_idx_t replicated_index(int rtcb_type, uint32_t slot) {
  struct rt_request_view *rq = rt_current_request();
  if (!rt_is_replicated() || rq == nullptr || !rq->addi_valid || rq->type != rtcb_type || rq->addi == nullptr)
    return 0;
  for (unsigned i = 0; i < rq->naddi; i++)
    if (rq->addi[i].kind == kAddiNhKind && rq->addi[i].slot == slot) return rq->addi[i].value;
  return 0;
}

// Adapts ifd_output to the callback form ip_flush takes, with the device passed as the untyped
// argument.
int send_device(void *arg, struct mbuf *m) {
  ifd_t *ifd = static_cast<ifd_t *>(arg);
  return ifd_output(ifd, m);
}

}  // namespace

// Word 1 of the request lands in bits 32 to 63. Without the replica capability the low mask byte
// is 0x3b, so an old value of 0x44 and a request of 0x07 give 0x44 | 0x03 = 0x47: bit 0x4 stays as
// the kernel had it.
uint64_t request_flags(const struct iffconfig_req *req, uint64_t old) {
  uint64_t mask = uint64_t{kReqFlags1} << 32 | mask0();
  uint64_t want = uint64_t{req->ifr_flags[1]} << 32 | req->ifr_flags[0];
  return (old & ~mask) | (want & mask);
}

// Bits outside the masks are copied from cur, so a difference there does not count as a change.
bool same_request_flags(const struct iffconfig_req *req, uint64_t cur) {
  return request_flags(req, cur) == cur;
}

void *sin_alloc(const void *addr) {
  auto *sin = static_cast<struct sockaddr_in *>(malloc(sizeof(struct sockaddr_in), M_SOCKET, M_NOWAIT | M_ZERO));
  if (sin == nullptr) return nullptr;
  sin->sin_len = sizeof(struct sockaddr_in);
  sin->sin_family = AF_INET;
  // Without an address the zeroed allocation stands as 0.0.0.0. The copy also accepts a source
  // that is not aligned.
  if (addr != nullptr) memcpy(&sin->sin_addr, addr, 4);
  return sin;
}

void sin_free(void *sin) {
  if (sin != nullptr) free(sin, M_SOCKET);
}

nh_idx_t ifa_dest_index() { return replicated_index(RTCB_TYPE_IFA, 0); }
nh_idx_t ifa_slot_index(uint32_t slot) { return replicated_index(RTCB_TYPE_IFA, slot); }
nh_idx_t iff_nh_index() { return replicated_index(RTCB_TYPE_IFF, 0); }

struct rtb *table_of(const iff_t *iff) { return iff != nullptr ? rt_table_get(AF_INET_CODE, iff->iff_rtb_id) : nullptr; }

bool ifroute_exists(struct rtb *rtb, uint16_t plen, const void *prefix) {
  uint32_t net;
  memcpy(&net, prefix, 4);
  if (plen < 32) net &= plen == 0 ? 0 : htonl(~0u << (32 - plen));
  // A prefix's chain is sorted by route type: the first route at or after
  // type 0 starts it.
  for (rtentry_t *rt = rn_findnext(rtb, plen, &net, 0, 0, 0, 0); rt != nullptr; rt = rt->rt_chain) {
    // The search may land on a later prefix when this one has no route, so a mismatch means there
    // is none.
    if (rt->rt_plen != plen || memcmp(rt->rt_prefix, &net, 4) != 0) return false;
    if (rt->rt_type == kRttIf || rt->rt_type == kRttIfDown) return true;
  }
  return false;
}

// The next hop comes back neither attached nor routed; dest_route does both. The socket address is
// allocated first, so a failed next-hop allocation has just that to free.
rnh_t *dest_nh(int type, iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa, rnh_output_t output,
               uint32_t size) {
  void *sin = sin_alloc(addr);
  if (sin == nullptr) return nullptr;
  bool priv = iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl);
  rnh_t *nh = rnh_alloc2(size, index, priv);
  if (nh == nullptr) {
    sin_free(sin);
    return nullptr;
  }
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  nh->rnh_ifa = ifa;
  nh->rnh_addr = sin;
  return nh;
}

void dest_nh_release(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr && rtb != nullptr) rt_delete(rtb, nh->rnh_rt);
  // The address pointer is saved because nh must not be read once rnh_detach has given up the
  // reference.
  void *sin = nh->rnh_addr;
  nh->rnh_rt = nullptr;
  rnh_detach(nh);
  sin_free(sin);
}

bool dest_route(struct rtb *rtb, iff_t *iff, uint16_t plen, const void *addr, rnh_t *nh, uint16_t rt_flags) {
  // Attaching before rt_add means that a caller whose route fails can still use dest_nh_release:
  // its rnh_detach has an attachment to undo, and rnh_rt was not set.
  rnh_attach(nh);
  uint32_t ifindex = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
  rtentry_t *rt = rt_add(rtb, plen, addr, 0, kRttIf, ifindex, rt_flags, nh, nullptr);
  if (rt == nullptr) return false;
  nh->rnh_rt = rt;
  return true;
}

// A family with a larger record, such as one that embeds iff_t, passes its own size; iff_t must be
// its first member, and the extra bytes start as zero. The fields are filled before the attach,
// which makes the record reachable from the unit.
int family_make(ifl_t *ifl, size_t size, const struct iff_procs *procs, uint32_t mtu, struct iffconfig_req *req,
                struct iff_filter *filter, int af, iff_t **out) {
  auto *iff = static_cast<iff_t *>(malloc(size, M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = procs;
  iff->iff_mtu = mtu;
  iff->iff_flags = request_flags(req, 0);
  iff->iff_af = static_cast<uint8_t>(af);
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  int error = iff_attach_filtered(ifl, iff, filter);
  if (error != 0) {
    iff_free_filter(iff);
    free(iff, M_IFFAMILY);
    return error;
  }
  *out = iff;
  return 0;
}

// Filters are copied first, so an error there returns with the flags and MTU untouched.
int family_store(iff_t *iff, uint32_t mtu, struct iffconfig_req *req, struct iff_filter *filter) {
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
  uint64_t flags = request_flags(req, iff->iff_flags);
  if (!changed && flags == iff->iff_flags && mtu == iff->iff_mtu) return 0;
  iff->iff_flags = flags;
  iff->iff_mtu = mtu;
  iff_change(iff);
  return 0;
}

// Decides only: the packet is not touched, and the caller still has to free it. A unit without a
// device counts as down, and the down test wins over the blocked test.
int output_refused(const iff_t *iff) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) return ENETDOWN;
  if ((ifd->ifd_status & 0xb) || (ifl->ifl_status & 0x3)) return ENETDOWN;
  if (ifd->ifd_flags & IFDF_TXBLOCKED) return ENOBUFS;
  return 0;
}

// Returns the error it was given, so an output routine can free, count and return in one
// statement.
int drop(const iff_t *iff, struct mbuf *m, int error, bool count) {
  ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  if (count && ifd != nullptr) ifd->ifd_output_drops++;
  m_freem(m);
  return error;
}

// A nonzero return from ip_forward lets the packet continue through the features. False means the
// caller still owns the packet and must send it.
bool forward_and_features(rnh_t *nh, iff_t *iff, struct mbuf *m, int flags, int *result) {
  if (nh != nullptr && (flags & kOutForwarded) && ip_forward(nh, m) == 0) {
    *result = 0;
    return true;
  }
  int consumed = 0;
  int error = ip_output_features(iff, m, flags, &consumed);
  // Tested before the error because a consumed packet no longer belongs here and must not be freed
  // again.
  if (consumed) {
    *result = 0;
    return true;
  }
  if (error != 0) {
    m_freem(m);
    *result = error;
    return true;
  }
  return false;
}

// The unit and its device are used without a test, so output_refused has to have returned 0 first.
// hdrlen must fit in 8 bits, as it is narrowed for ip_fragment.
int frame_and_send(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen) {
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = ifl->ifl_dev;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  struct mbuf *chain = nullptr;
  // The MTU excludes the link header: with an MTU of 1500 and an 8-byte header, a 1500-byte packet
  // is not fragmented and leaves as 1508 bytes.
  if (static_cast<uint32_t>(m->m_pkthdr.len) > iff->iff_mtu) {
    int fragflags = (flags & kOutForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL;
    if (int e = ip_fragment(m, fragflags, static_cast<int>(iff->iff_mtu), static_cast<uint8_t>(hdrlen), hdr, &chain))
      return e;
    for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) RAW_IF_OUT_IFL(f) = ifl->ifl_index;
  } else {
    if (hdrlen > 0) {
      // m is already null here, so drop only counts the loss and passes the error on.
      if ((m = m_prepend_room(m, hdrlen, M_NOWAIT)) == nullptr) return drop(iff, nullptr, ENOBUFS, true);
      memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
    }
    chain = m;
  }
  // Totals are taken before the send, since the chain belongs to the device afterwards.
  uint32_t bytes = 0, packets = 0;
  for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) {
    bytes += static_cast<uint32_t>(f->m_pkthdr.len);
    packets++;
  }
  int error = chain->m_nextpkt != nullptr ? ip_flush(chain, 0, send_device, ifd) : send_device(ifd, chain);
  if (error == 0 && ifl->ifl_stats != nullptr) ifl_count_output(ifl, bytes, packets);
  return error;
}

}  // namespace in_pseudo

// ---- address requests ----

#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "sys/syslog.h"

namespace in_pseudo {

// Checks come before allocations, and the record joins the family's list last, so a failed add is
// never visible there. A request without a destination gets no destination next hop or route.
int ifa_add(iff_t *iff, const addr_spec &spec, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
            uint16_t bcastlen, const void *bcast, uint16_t plen, uint16_t flags, ifa_t **out) {
  struct rtb *rtb = table_of(iff);
  if (rtb == nullptr) return ENOENT;
  if (in_ifaget(iff, dst, dstlen, local, locallen) != nullptr) return spec.exists_error;
  const char *devname = iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "";
  if (spec.log_name != nullptr) kern_log(LOG_DEBUG, "%s: %s\n", spec.log_name, devname);
  struct in_addr ob, ob2;
  if (int e = in_chkaddrs(spec.ifclass, spec.group_first ? iff->iff_addrs : nullptr, plen, dstlen, dst, locallen, local, bcastlen, bcast, &ob, &ob2)) {
    if (spec.log_name != nullptr) kern_log(LOG_INFO, "%s: in_chkaddrs() err %d\n", spec.log_name, e);
    return e;
  }
  auto *ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  if (ifa == nullptr) return ENOMEM;
  ifa->ifa_plen = plen;
  ifa->ifa_flags = static_cast<uint16_t>(flags & spec.flag_mask);
  ifa->ifa_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  rnh_t *lnh = nullptr;
  if (local != nullptr && locallen != 0) {
    if (int e = spec.nhlocal(local, iff, &lnh)) {
      if (spec.log_name != nullptr) kern_log(LOG_DEBUG, "%s: in_rhlocal err\n", spec.log_name);
      free(ifa, M_IFADDR);
      return e;
    }
    ifa->ifa_nh[IFA_NH_LOCAL] = lnh;
  }
  if (dstlen != 0 && dst != nullptr) {
    int error = 0;
    rnh_t *dnh = nullptr;
    // The existing route is looked for first, so a duplicate prefix gives EADDRINUSE with nothing
    // allocated. In that case dnh is still null, which dest_nh_release accepts.
    if (ifroute_exists(rtb, dstlen, dst)) error = EADDRINUSE;
    else if ((dnh = spec.dest_alloc(iff, dst, ifa_dest_index(), ifa)) == nullptr) error = ENOMEM;
    else if (!dest_route(rtb, iff, dstlen, dst, dnh, spec.rt_flags)) error = ENOMEM;
    if (error != 0) {
      dest_nh_release(rtb, dnh);
      if (lnh != nullptr) in_nhfree(lnh);
      free(ifa, M_IFADDR);
      return error;
    }
    ifa->ifa_nh[IFA_NH_DEST] = dnh;
  }
  (void)in_ifaadd(iff, ifa);
  *out = ifa;
  return 0;
}

// The record leaves the family's list first, so lookups stop finding it while its parts go. Slots
// that were never filled are null and are skipped; the record is freed last because the slots are
// read from it.
void ifa_remove(iff_t *iff, ifa_t *ifa) {
  struct rtb *rtb = table_of(iff);
  (void)in_ifadelete(iff, ifa);
  if (rnh_t *l = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])) in_nhfree(l);
  for (int slot : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2}) dest_nh_release(rtb, static_cast<rnh_t *>(ifa->ifa_nh[slot]));
  free(ifa, M_IFADDR);
}

int subnet_broadcast_check(const rnh_t *dest, uint16_t dstlen, const void *dst, uint16_t locallen,
                           const void *local, uint16_t bcastlen, const void *bcast, uint16_t plen,
                           struct in_addr *ob, struct in_addr *ob2) {
  if (dstlen == 0 && dest != nullptr && dest->rnh_rt != nullptr) {
    dstlen = dest->rnh_rt->rt_plen;
    dst = dest->rnh_rt->rt_prefix;
  }
  return in_chkaddrs(IN_IFCLASS_SUBNET, nullptr, plen, dstlen, dst, locallen, local, bcastlen, bcast, ob, ob2);
}

// Bits outside 0xd03 survive: a record with 0x005 and a request of 0x102 give 0x004 | 0x102 =
// 0x106. The new value is stored before the two notifications so that they see it, and an equal
// value sends none.
void ifa_change_flags(iff_t *iff, ifa_t *ifa, uint16_t flags) {
  uint16_t want = static_cast<uint16_t>(flags & kIfaRequestFlags);
  if (want == (ifa->ifa_flags & kIfaRequestFlags)) return;
  ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaRequestFlags) | want);
  (void)in_ifachangef(iff, ifa);
  ifa_changed(ifa);
}

// Delete leaves *out alone, while a failed get or get next sets it to null.
int ifa_lookup_request(iff_t *iff, int op, uint16_t dstlen, const void *dst, uint16_t locallen, const void *local,
                       ifa_t **out) {
  switch (op) {
    case IFOP_DELETE: {
      ifa_t *ifa = in_ifaget(iff, dst, dstlen, local, locallen);
      if (ifa == nullptr) return ENOENT;
      ifa_remove(iff, ifa);
      return 0;
    }
    case IFOP_GET:
    case IFOP_GETNEXT:
      *out = op == IFOP_GET ? in_ifaget(iff, dst, dstlen, local, locallen)
                            : in_ifagetnext(iff, dst, dstlen, local, locallen);
      return *out != nullptr ? 0 : ENOENT;
    default: return EOPNOTSUPP;
  }
}

// The loop ends because ifa_remove unlinks the head through in_ifadelete; the head is read anew on
// each pass.
void ifa_remove_all(iff_t *iff) {
  while (iff->iff_addrs != nullptr) ifa_remove(iff, iff->iff_addrs);
}

int nh_set_request(nh_set *set, iff_t *iff, uint8_t tag_flag, nh_idx_t index, bool priv, rnh_output_t output,
                   rnh_t **out) {
  *out = nullptr;
  if (tag_flag != kTagShared && tag_flag != kTagNew) return EINVAL;
  // An existing shared next hop is returned as it is: index, priv and output are ignored, and no
  // further attachment is taken.
  if (tag_flag == kTagShared && set->ns_shared != nullptr) {
    *out = set->ns_shared;
    return 0;
  }
  // The cast relies on ln_head being the first member of listed_nh.
  auto *n = reinterpret_cast<listed_nh *>(rnh_alloc2(sizeof(listed_nh), index, priv));
  if (n == nullptr) return ENOMEM;
  rnh_t *nh = &n->ln_head;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  if (tag_flag == kTagShared) {
    nh->rnh_kflags |= RNHKF_IFNH;
    set->ns_shared = nh;
  } else {
    nh->rnh_flags |= RNHF_RELEASE;
    n->ln_next = set->ns_list;
    set->ns_list = n;
  }
  rnh_attach(nh);
  *out = nh;
  return 0;
}

// Unlinks without detaching or freeing. Walking by the address of each link removes the head in
// the same way as a later entry.
void nh_set_forget(nh_set *set, rnh_t *nh) {
  if (set->ns_shared == nh) set->ns_shared = nullptr;
  for (listed_nh **p = &set->ns_list; *p != nullptr; p = &(*p)->ln_next)
    if (&(*p)->ln_head == nh) {
      *p = (*p)->ln_next;
      return;
    }
}

void nh_set_release(nh_set *set) {
  if (rnh_t *nh = set->ns_shared) {
    // The set lets go of a next hop before detaching it, here and in the loop below, so a free
    // handler that calls nh_set_forget finds nothing left to unlink.
    set->ns_shared = nullptr;
    rnh_detach(nh);
  }
  while (listed_nh *n = set->ns_list) {
    set->ns_list = n->ln_next;
    if (!(n->ln_head.rnh_flags & RNHF_DETACHED)) rnh_detach(&n->ln_head);
  }
}

// Counting continues past max: with five listed and max 3, three are stored and 5 is returned, so
// a result above max tells the caller that the array was too small.
unsigned nh_set_listed(const nh_set *set, rnh_t **out, unsigned max) {
  unsigned n = 0;
  for (const listed_nh *p = set->ns_list; p != nullptr; p = p->ln_next, n++)
    if (n < max) out[n] = const_cast<rnh_t *>(&p->ln_head);
  return n;
}

}  // namespace in_pseudo
