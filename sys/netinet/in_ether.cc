// IPv4 over Ethernet: the family of an Ethernet unit (plain, demultiplexing,
// PPPoE and logical-tunnel forms), the link header ARP caches in each
// neighbour next hop and the outputs that frame unicast, broadcast,
// multicast and ARP packets with it, the rewrite queries and replication
// record, the driver's next-hop notices with their hardware tokens, and the
// unnumbered records of family requests and replies.

#include "netinet/in_ether.h"

#include "net/ether_link.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_family.h"
#include "net/if_lt.h"
#include "net/if_pred.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/rt_resolve.h"
#include "net/nh_request.h"
#include "net/raw_if.h"
#include "netinet/if_arp.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_var.h"
#include "netpfe/if_ae.h"
#include "nettag/tag_nh.h"
#include "netvpls/vpls_irb.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/qrv_ratelimit.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

using namespace ether_link;

namespace {

// Request-owned bits of the two flag words, and the kernel's own bits a
// change keeps.
constexpr uint32_t kReqFlags0 = 0x29fff93bu, kReqFlags0Replica = 0x29fff93fu, kReqFlags1 = 0x3641feu;

// Smallest MTU a request may name; 1 to 63 are refused, while 0 asks for the unit's own limit.
constexpr uint32_t kMinMtu = 64;
// Bit of the output flags that marks a packet being forwarded: it tries ip_forward first and
// selects the forwarding mode of fragmentation.
constexpr int kOutForwarded = 0x1;
constexpr uint32_t kPktBcast = 0x100;
// The packet already carries its link header, so in_ether_output adds none.
constexpr uint32_t kPktHasL2 = 0x400;
constexpr uint8_t kTypeUnicast = 2, kTypeOwn = 0, kTypeBcast = 11;
// Set on a next hop that pushes a label over a neighbour; an_base then leads to the next hop
// holding the neighbour's MAC.
constexpr uint8_t kNhLabelled = 0x80;
constexpr uint8_t kAfLink = 18, kIftEther = 6;
constexpr int kMaxHdr = 64;  // tunnel prefix, two tags and the header, with room

constexpr uint8_t kBroadcast[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Logical-tunnel encapsulations whose units have a MAC address of their own.
constexpr uint8_t kLtOwnMacEncaps[] = {14, 27, 39, 45, 46, 49, 50, 57};

// ---- what a family, unit or device is ----

ifl_t *unit_of(const iff_t *iff) { return iff->iff_ifl; }

bool lt_has_own_mac(const ifl_t *ifl) {
  for (uint8_t e : kLtOwnMacEncaps)
    if (ifl->ifl_encap == e) return true;
  return false;
}

uint32_t family_mtu(const ifl_t *ifl, uint32_t requested) {
  uint32_t limit = mtu_limit(ifl);
  // These two kinds take the requested MTU as it is, others are capped. With a limit of 1500, a
  // request for 9000 stays 9000 here but becomes 1500 on a plain unit; 0 gives 1500 on both.
  if (is_irb(ifl) || is_demux(ifl)) return requested != 0 ? requested : limit;
  return requested != 0 && requested <= limit ? requested : limit;
}

// Tells in_ether_driver_nh whether a numbered family also needs its next hops kept in the
// unnumbered next-hop table.
bool has_host_addresses(const iff_t *iff) {
  for (const ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
    if (ifa->ifa_plen == IN_HOST_PLEN) return true;
  return false;
}

// Holds only for next hops allocated as arpnh.
arpnh *an_of(rnh_t *nh) { return reinterpret_cast<arpnh *>(nh); }

uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  // Copied because records in a request need not be aligned. No byte swap is done, so the words
  // are in host order.
  memcpy(&v, p, 4);
  return v;
}

uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The VRRP virtual MAC of a group (RFC 3768).
void vrrp_mac(uint8_t vrid, uint8_t out[ETHER_ADDR_LEN]) {
  const uint8_t mac[ETHER_ADDR_LEN] = {0x00, 0x00, 0x5e, 0x00, 0x01, vrid};
  memcpy(out, mac, sizeof mac);
}

// The source MAC of a family's frames; for a neighbour resolved on a VRRP
// address, the group's virtual MAC when ARP answers with it.
const uint8_t *source_mac(iff_t *iff, const arpnh *an, uint8_t vbuf[ETHER_ADDR_LEN]) {
  // The result may point into vbuf, so the caller's buffer has to outlive its use. Callers without
  // a neighbour pass a null an and skip the VRRP case.
  if (an != nullptr && an->an_vrrp_resolved && arp_get_vrrp_aware()) {
    vrrp_mac(an->an_vrid, vbuf);
    return vbuf;
  }
  // Going through the table gives logical tunnels their own address; the point-to-point table has
  // no getenaddr and takes the fallback below.
  if (iff->iff_procs != nullptr && iff->iff_procs->getenaddr != nullptr) return iff->iff_procs->getenaddr(iff);
  return in_ether_getenaddr(iff);
}

// ---- sending ----

int send_device(void *arg, struct mbuf *m) {
  // Takes a void pointer because ip_flush calls it once per packet of a chain with the argument it
  // was given.
  ifd_t *ifd = static_cast<ifd_t *>(arg);
  return ifd_output(ifd, m);
}

// The link features; true when the output ends here with *result.
bool features_end(iff_t *iff, struct mbuf *m, int arg, int *result) {
  int consumed = 0;
  int error = ip_output_features(iff, m, arg, &consumed);
  // Consumed means the features took the packet, so it must not be freed here; an error without
  // consumption leaves it with us, to be freed. Only after a false result does the caller still
  // own m.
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

// Sends one framed packet or a fragment chain: through the layer-2 unit's
// virtual-Ethernet interface when it has one, else to the device. The
// unit's counters take what left.
int send_out(ifl_t *ifl, ifl_t *l2, struct mbuf *chain, int flags, int hdrlen, rnh_t *nh) {
  // Measured before sending, since the chain is gone afterwards. The next hop's counters take the
  // attempt even if it fails, while the unit's counters move only on success.
  uint32_t packets = 0, bytes = chain_bytes(chain, &packets);
  if (nh != nullptr) {
    nh->rnh_opackets += packets;
    nh->rnh_obytes += bytes;
  }
  int error;
  if (via_ve(l2)) error = vpls_iff_ve_interface_fwd(l2->ifl_index, chain, flags, hdrlen);
  else if (chain->m_nextpkt != nullptr) error = ip_flush(chain, 0, send_device, dev_of(ifl));
  else error = send_device(dev_of(ifl), chain);
  if (error == 0) count_unit(ifl, bytes, packets);
  return error;
}

// Frames a packet with hdr: cut to the family MTU when it is longer, else
// the header put in front. The chain to send, or NULL with *error set.
struct mbuf *frame(iff_t *iff, struct mbuf *m, int fragflags, const uint8_t *hdr, int hdrlen, int *error) {
  // Marks the packet with its outgoing unit before the split; the fragments are marked again
  // below, as each is a packet of its own.
  RAW_IF_OUT_IFL(m) = unit_of(iff)->ifl_index;
  // The link header does not count against the MTU: with an MTU of 1500 and a 14-byte header, a
  // 1500-byte packet leaves whole as 1514 bytes, and one of 1501 bytes is cut.
  if (static_cast<uint32_t>(m->m_pkthdr.len) > iff->iff_mtu) {
    struct mbuf *chain = nullptr;
    *error = ip_fragment(m, fragflags, static_cast<int>(iff->iff_mtu), static_cast<uint8_t>(hdrlen), hdr, &chain);
    if (*error != 0) return nullptr;
    for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) RAW_IF_OUT_IFL(f) = unit_of(iff)->ifl_index;
    return chain;
  }
  // On failure the packet is already gone, which is why the callers hand drop a null mbuf after a
  // null result.
  if ((m = prepend(m, hdrlen, hdr)) == nullptr) *error = ENOBUFS;
  return m;
}

// ---- logging a neighbour's new MAC ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

bool neighbour_text(const arpnh *an, char *buf, size_t size) {
  // Without a usable address the callers log the line with no neighbour in it rather than print
  // 0.0.0.0.
  if (an->an_dst.sin_family != AF_INET || an->an_dst.sin_addr.s_addr == 0) return false;
  const auto *a = reinterpret_cast<const uint8_t *>(&an->an_dst.sin_addr);
  snprintf(buf, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return true;
}

// A neighbour's MAC changes when a peer says so: any host on the link can
// make these lines, one per frame, so they pass a limiter.
struct qrv_ratelimit mac_change_log_limit = QRV_RATELIMIT_BURST_INITIALIZER;

void log_mac_change(const arpnh *an, const uint8_t *old, const uint8_t *mac) {
  // Asked first, so that a suppressed line costs no formatting.
  if (!qrv_ratelimit_throttle_allows(&mac_change_log_limit)) return;
  char who[16];
  if (neighbour_text(an, who, sizeof who))
    kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %6D to %6D\n", who, old, ":", mac,
             ":");
  else
    kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten from %6D to %6D\n", old, ":", mac, ":");
}

#pragma GCC diagnostic pop

// The tunnel variant prints bytes without leading zeros, so 0a appears as a. It draws on the same
// limiter as log_mac_change, and the two together stay within one allowance.
void log_lt_mac_change(const arpnh *an, const uint8_t *o, const uint8_t *n) {
  if (!qrv_ratelimit_throttle_allows(&mac_change_log_limit)) return;
  char who[16];
  if (neighbour_text(an, who, sizeof who))
    kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %x:%x:%x:%x:%x:%x to %x:%x:%x:%x:%x:%x\n",
             who, o[0], o[1], o[2], o[3], o[4], o[5], n[0], n[1], n[2], n[3], n[4], n[5]);
  else
    kern_log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten from %x:%x:%x:%x:%x:%x to %x:%x:%x:%x:%x:%x\n",
             o[0], o[1], o[2], o[3], o[4], o[5], n[0], n[1], n[2], n[3], n[4], n[5]);
}

// ---- unnumbered records ----

struct unnum_request {
  // Set of IN_ETHER_UNNUM_ bits saying which values were present. The other fields are zero until
  // a record fills them, so a preferred byte of 0 that was sent can be told from one that was not.
  unsigned found;
  uint32_t donor;
  uint8_t addr[4];
  uint16_t plen;
  uint8_t preferred;
};

// The record walk of a request's info block: each record's type, length
// and start to fn, which may stop the walk with an error.
template <typename Fn>
int walk_records(const struct iffconfig_req *req, Fn fn) {
  const struct ifd_devinfo_buf *b = req != nullptr ? req->ifr_info : nullptr;
  // A request with no block, or with a block of another kind, simply has no records; that is not
  // an error.
  if (b == nullptr || b->idb_kind != IFINFO_TLVS || b->idb_data == nullptr) return 0;
  const auto *p = static_cast<const uint8_t *>(b->idb_data);
  uint32_t remain = b->idb_len;
  while (remain >= 4) {
    // The top byte of the first word is the record's length in 4-byte units and the low 24 bits
    // are its type: 0x02000005 is a type 5 record of 8 bytes.
    uint32_t head = ld32(p), len = (head >> 24) * 4u;
    // A length of 0 would never advance and one beyond remain would read past the block, so either
    // ends the walk. Records already handed to fn stay in effect and the result is still 0.
    if (len < 4 || len > remain) break;
    if (int e = fn(head & 0xffffff, p, len); e != 0) return e;
    p += len;
    remain -= len;
  }
  return 0;
}

// Donor record: header, donor unit index, donor name, prefix length, the
// number of address bytes, the bytes.
constexpr uint32_t kDonorIndexOff = 4, kDonorNameOff = 8, kDonorPlenOff = 68, kDonorCountOff = 70,
                   kDonorAddrOff = 72;

// Returns 0 with an empty found when there are no records. A preferred record that is too short is
// passed over, while a bad donor record fails the whole request.
int read_unnum(const struct iffconfig_req *req, unnum_request *u) {
  *u = {};
  return walk_records(req, [u](uint32_t type, const uint8_t *p, uint32_t len) {
    if (type == IN_ETHER_TLV_PREFERRED && len >= IN_ETHER_PREFERRED_TLV_LEN) {
      u->preferred = p[4];
      u->found |= IN_ETHER_UNNUM_PREFERRED;
    } else if (type == IN_ETHER_TLV_DONOR) {
      if (len < kDonorAddrOff) return EINVAL;
      uint16_t plen = ld16(p + kDonorPlenOff), count = ld16(p + kDonorCountOff);
      // A prefix longer than an address, or bytes beyond the record, make
      // the record unusable: nothing of it is taken.
      if (plen > 32 || kDonorAddrOff + count > len) return EINVAL;
      u->donor = ld32(p + kDonorIndexOff);
      u->plen = plen;
      memset(u->addr, 0, sizeof u->addr);
      // Takes at most 4 bytes, and the memset leaves the missing ones zero: three bytes 10, 1, 2
      // become 10.1.2.0.
      memcpy(u->addr, p + kDonorAddrOff, count < 4 ? count : 4);
      // A donor index of 0 counts as no donor, even though the record was well formed.
      if (u->donor != 0) u->found |= IN_ETHER_UNNUM_DONOR;
      if (plen != 0) u->found |= IN_ETHER_UNNUM_PLEN;
    }
    return 0;
  });
}

// The donor's address of the requested prefix length whose leading bytes
// are the requested ones, NULL when it has none.
ifa_t *donor_address(iff_t *donor, const uint8_t *addr, uint16_t plen) {
  // Compares whole bytes: a prefix length of 20 gives 3 bytes, so the bits of the third byte
  // beyond the prefix must match as well.
  unsigned n = (plen + 7u) / 8u;
  for (ifa_t *ifa = donor->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
    struct in_addr a;
    // The prefix length must be equal, not merely cover the address: a /24 request does not find
    // the donor's /32.
    if (ifa->ifa_plen != plen || !in_ifa_local(ifa, &a)) continue;
    if (memcmp(&a, addr, n) == 0) return ifa;
  }
  return nullptr;
}

const struct iff_procs *procs_for(const ifl_t *ifl) {
  // PPPoE is tested first, so a demultiplexing unit with that encapsulation still gets the
  // point-to-point table.
  if (ifl->ifl_encap == IN_ETHER_ENCAP_PPPOE) return &in_ether_p2p_procs;
  if (is_demux(ifl)) return &in_ether_demux_procs;
  return &in_ether_linkprocs;
}

uint32_t req_flags0(const struct iffconfig_req *req) {
  // Drops bits a request may not set. On a replica system the mask admits one bit more, 0x4.
  return req->ifr_flags[0] & (qrv_cap_p->replica ? kReqFlags0Replica : kReqFlags0);
}
uint32_t req_flags1(const struct iffconfig_req *req) { return req->ifr_flags[1] & kReqFlags1; }

// Checks the donor first, then allocates, then attaches. Each failure after the allocation undoes
// the steps before it, so that an error leaves no family behind and *out unset.
int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  unnum_request u;
  if (int e = read_unnum(req, &u); e != 0) return e;
  if (u.found & IN_ETHER_UNNUM_DONOR) {
    // Done before the allocation, so these failures have nothing to clean up. A donor address that
    // was named must exist on the donor now; later, arp_iff_preferred_source looks it up afresh.
    iff_t *donor = rt_iff_lookup(IF_AF_INET, u.donor);
    if (donor == nullptr) return ENXIO;
    if ((u.found & IN_ETHER_UNNUM_PLEN) && donor_address(donor, u.addr, u.plen) == nullptr) return ENXIO;
  }
  // Zeroed memory matters: the donor fields, the preferred byte and iei_respond_any all rely on
  // starting at 0. M_NOWAIT makes a shortage come back as ENOMEM.
  auto *f = static_cast<in_ether_iff *>(malloc(sizeof(in_ether_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  iff_t *iff = &f->iei_iff;
  bool unnumbered = u.found & IN_ETHER_UNNUM_DONOR;
  iff->iff_procs = procs_for(ifl);
  iff->iff_mtu = family_mtu(ifl, req->ifr_mtu);
  // The two request words share one 64-bit field: word 0 in the low half, word 1 in the high half.
  // family_change and in_ether_ifchange split it the same way.
  iff->iff_flags = uint64_t{req_flags1(req)} << 32 | req_flags0(req);
  iff->iff_af = IF_AF_INET;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  if (unnumbered) {
    // The flag is derived from the donor record and added after masking. Later code tests it
    // before using the donor fields.
    iff->iff_flags |= IFFF_UNNUMBERED;
    f->iei_unnum.iffu_donor = u.donor;
    f->iei_preferred = u.preferred;
    memcpy(f->iei_donor_addr, u.addr, sizeof u.addr);
    f->iei_donor_plen = u.plen;
    f->iei_has_donor_addr = (u.found & IN_ETHER_UNNUM_PLEN) != 0;
  }
  bool changed = false;
  int error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
  if (error == 0) error = arp_iffattach(ifl, iff);
  if (error != 0) {
    iff_free_filter(iff);
    free(f, M_IFFAMILY);
    return error;
  }
  if (unnumbered) {
    // Comes last because it needs an attached family. Its failure therefore has to detach ARP as
    // well, before the filter and the memory go.
    if ((error = iff_unnum_attach(iff, arp_handle_donor_ifa_update)) != 0) {
      arp_iffdetach(iff);
      iff_free_filter(iff);
      free(f, M_IFFAMILY);
      return error;
    }
  }
  *out = iff;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  *out = iff;
  // Only the preferred byte can change on an existing borrower; the donor and its address stay as
  // they were at creation. An unreadable record here is ignored and does not fail the change.
  if (iff->iff_flags & IFFF_UNNUMBERED) {
    unnum_request u;
    if (read_unnum(req, &u) == 0 && (u.found & IN_ETHER_UNNUM_PREFERRED))
      in_ether_iff_of(iff)->iei_preferred = u.preferred;
  }
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
  uint32_t mtu = family_mtu(ifl, req->ifr_mtu);
  uint32_t f0 = req_flags0(req), f1 = req_flags1(req);
  uint32_t mask0 = qrv_cap_p->replica ? kReqFlags0Replica : kReqFlags0;
  // Only request-owned bits are compared, so bits the kernel keeps outside the masks never make an
  // unchanged request look like a change.
  bool same_flags = (static_cast<uint32_t>(iff->iff_flags) & mask0) == f0 &&
                    (static_cast<uint32_t>(iff->iff_flags >> 32) & kReqFlags1) == f1;
  // Repeating the same configuration ends here without disturbing ARP. A new filter alone is
  // enough to go on.
  if (!changed && mtu == iff->iff_mtu && same_flags) return 0;
  return arp_iffchange(iff, mtu, f0, f1);
}

int family_delete(iff_t *iff, iff_t **out) {
  // Dependents go first: tag next hops, then the borrower's next-hop table and its tie to the
  // donor, then ARP's state. Each step still reads the family, so the memory is freed last.
  tag_iff_nhdelete(iff);
  if (iff->iff_flags & IFFF_UNNUMBERED) {
    (void)arp_cleanup_iff_unnum_nhs_table(iff);
    (void)iff_unnum_detach(iff);
  }
  arp_iffdetach(iff);
  iff_free_filter(iff);
  // The allocation was an in_ether_iff, so iei_iff has to stay its first member for this pointer
  // to be the allocated one.
  free(iff, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

}  // namespace

// ---- the tables ----

const struct iff_procs in_ether_linkprocs = {
    .nhresolve = arp_nhresolve,
    .nhrequest = arp_nhrequest,
    .rtrequest = arp_rtrequest,
    .moutput = in_ether_moutput,
    .ifarequest = arp_ifarequest,
    .nhfree = arp_nhfree,
    .getrewrite = in_ether_getrewrite,
    .mfilter = arp_mfilter,
    .ifchange = in_ether_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = in_ether_output,
    .arpoutput = in_ether_arpoutput,
    .setrewrite = in_ether_setrewrite,
    .setlocal = in_ether_setlocal,
    .arpoffset = in_ether_arpoffset,
    .driver_nh = in_ether_driver_nh,
    .getenaddr = in_ether_getenaddr,
    .getl2len = in_ether_getl2len,
};

// Same as in_ether_linkprocs but for the multicast filter hook, which is absent. It is a separate
// object because is_ether_family recognises families by the address of their table.
const struct iff_procs in_ether_demux_procs = {
    .nhresolve = arp_nhresolve,
    .nhrequest = arp_nhrequest,
    .rtrequest = arp_rtrequest,
    .moutput = in_ether_moutput,
    .ifarequest = arp_ifarequest,
    .nhfree = arp_nhfree,
    .getrewrite = in_ether_getrewrite,
    .mfilter = nullptr,
    .ifchange = in_ether_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = in_ether_output,
    .arpoutput = in_ether_arpoutput,
    .setrewrite = in_ether_setrewrite,
    .setlocal = in_ether_setlocal,
    .arpoffset = in_ether_arpoffset,
    .driver_nh = in_ether_driver_nh,
    .getenaddr = in_ether_getenaddr,
    .getl2len = in_ether_getl2len,
};

// Only the rewrite query is present. Code that calls through a family's table has to test for null
// first, as source_mac does with getenaddr.
const struct iff_procs in_ether_p2p_procs = {
    .nhresolve = nullptr,
    .nhrequest = nullptr,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = nullptr,
    .nhfree = nullptr,
    .getrewrite = in_ether_p2p_getrewrite,
    .mfilter = nullptr,
    .ifchange = nullptr,
    .stats = nullptr,
    .spare = nullptr,
    .output = nullptr,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

// Logical tunnels share ARP and the outputs but have their own header builder, local address,
// header length and change handler, because a tunnel prefix stands in front of their Ethernet
// header.
const struct iff_procs in_lt_ether_linkprocs = {
    .nhresolve = arp_nhresolve,
    .nhrequest = arp_nhrequest,
    .rtrequest = arp_rtrequest,
    .moutput = in_ether_moutput,
    .ifarequest = arp_ifarequest,
    .nhfree = arp_nhfree,
    .getrewrite = in_ether_getrewrite,
    .mfilter = nullptr,
    .ifchange = lt_iff_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = in_ether_output,
    .arpoutput = in_ether_arpoutput,
    .setrewrite = in_lt_ether_setrewrite,
    .setlocal = in_lt_ether_setlocal,
    .arpoffset = in_ether_arpoffset,
    .driver_nh = in_ether_driver_nh,
    .getenaddr = in_lt_ether_getenaddr,
    .getl2len = in_lt_getl2len,
};

// ---- configuration ----

int in_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  // The delete test comes first so that req is not read for a delete. An MTU of 0 passes and later
  // becomes the unit's limit.
  if (op != IFOP_DELETE && req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  switch (op) {
    case IFOP_ADD: return family_add(ifl, req, out, filter);
    case IFOP_CHANGE: return family_change(ifl, iff, req, out, filter);
    default: return family_delete(iff, out);
  }
}

// Bit 0x8 passes a changed device address on to ARP; bit 0x4 reacts to a changed MTU.
int in_ether_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (ifd_change & 0x8) arp_ifaddrchange(iff);
  if (ifd_change & 0x4) {
    uint32_t limit = mtu_limit(unit_of(iff));
    // The family MTU is only ever lowered here: when the limit drops from 1500 to 1400 the family
    // follows, but a rise to 9000 leaves it at 1500.
    if (limit < iff->iff_mtu)
      (void)arp_iffchange(iff, limit, static_cast<uint32_t>(iff->iff_flags), static_cast<uint32_t>(iff->iff_flags >> 32));
  }
  return 0;
}

// ---- output ----

int in_ether_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = dev_of(ifl);
  if (int e = output_refused(ifl); e != 0) return drop(ifd, m, e);
  ifl_t *l2 = nullptr;
  if (is_irb(ifl)) {
    // An IRB unit has no wire of its own: the neighbour records the layer-2 unit it was learned
    // on, and the frame leaves there. If that unit is gone or has lost its VPLS family the packet
    // is dropped.
    l2 = an_of(nh)->an_l2ifl != 0 ? ifl_lookup_index(an_of(nh)->an_l2ifl) : nullptr;
    if (l2 == nullptr || iff_find(l2, IN_ETHER_VPLS_AF) == nullptr) return drop(ifd, m, 0);
    m->m_pkthdr.rcvif = l2->ifl_index;
  }
  // A zero result means ip_forward finished the job and m is gone; any other value sends the
  // packet down the path below.
  if ((flags & kOutForwarded) && ip_forward(nh, m) == 0) return 0;
  if (int result; features_end(iff, m, flags, &result)) return result;
  arpnh *an = an_of(nh);
  // With a length of 0 the cached rewrite is still passed along, but none of it is put in front.
  int hdrlen = (m->m_flags & kPktHasL2) ? 0 : an->an_l2len;
  int error = 0;
  struct mbuf *chain = frame(iff, m, (flags & kOutForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL, an->an_rewrite,
                             hdrlen, &error);
  if (chain == nullptr) return drop(ifd, nullptr, error);
  return send_out(ifl, l2, chain, flags, hdrlen, nh);
}

int in_ether_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = dev_of(ifl);
  if (int e = output_refused(ifl); e != 0) return drop(ifd, m, e);
  if (int result; features_end(iff, m, 0, &result)) return result;
  // The destination is read in place below, so the IP header must lie in the first mbuf. On
  // failure m_pullup has freed the packet.
  if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
    return ENOBUFS;
  uint8_t hdr[kMaxHdr], eth[kMaxHdr];
  if (nh != nullptr && nh->rnh_type == kTypeBcast) {
    memcpy(eth, kBroadcast, ETHER_ADDR_LEN);
  } else {
    const auto *dst = reinterpret_cast<const uint8_t *>(&mtod(m, struct ip *)->ip_dst);
    const uint8_t group[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, static_cast<uint8_t>(dst[1] & 0x7f), dst[2], dst[3]};
    memcpy(eth, group, sizeof group);
  }
  uint8_t vbuf[ETHER_ADDR_LEN];
  // The destination is already in eth; this adds what follows it. No neighbour is involved, so the
  // source is the family's own address.
  int hdrlen = finish_header(eth, ifl, source_mac(iff, nullptr, vbuf), ETHERTYPE_IP);
  // Two buffers are needed because the tunnel prefix goes in front of the finished Ethernet
  // header; hdr receives the two together and hdrlen grows to match.
  if (is_lt(ifl)) hdrlen = lt_ifl_l2hdr_compute(ifl, nullptr, eth, hdrlen, hdr);
  else memcpy(hdr, eth, static_cast<size_t>(hdrlen));
  m->m_flags |= kPktBcast;
  int error = 0;
  struct mbuf *chain = frame(iff, m, IP_FRAG_LOCAL, hdr, hdrlen, &error);
  if (chain == nullptr) return drop(ifd, nullptr, error);
  return send_out(ifl, nullptr, chain, 0, hdrlen, nullptr);
}

int in_ether_arpoutput(iff_t *iff, struct mbuf *m, int hdrlen, const void *dst) {
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = dev_of(ifl);
  if (int e = output_refused(ifl); e != 0) return drop(ifd, m, e);
  ifl_t *out_unit = ifl, *l2 = nullptr;
  // A caller with no header length has no destination either, and the request goes out as
  // broadcast.
  if (hdrlen <= 0) dst = nullptr;
  if (is_irb(ifl)) {
    l2 = irb_get_l2ifl_from_mbuf(m);
    // Without both a known layer-2 unit and a destination, the frame is sent as broadcast and l2
    // is cleared, so send_out is not steered to a single layer-2 unit.
    if (l2 == nullptr || dst == nullptr) {
      m->m_flags |= kPktBcast;
      l2 = nullptr;
    } else {
      m->m_flags &= ~kPktBcast;
      m->m_pkthdr.rcvif = l2->ifl_index;
    }
  } else if (is_demux(ifl) && ether_demux_underlying(ifl) == nullptr) {
    return drop(ifd, m, ENETDOWN);
  }
  // The sender hardware address of the ARP packet (bytes 8-13).
  uint8_t sha[ETHER_ADDR_LEN] = {};
  // Fails on a packet shorter than 14 bytes; the source then falls back to the family's address.
  bool have_sha = m_copydata_nopanic(m, 8, ETHER_ADDR_LEN, sha) == 0;
  uint8_t eth[kMaxHdr], hdr[kMaxHdr];
  const auto *d = static_cast<const uint8_t *>(dst);
  if (d == nullptr) {
    memcpy(eth, kBroadcast, ETHER_ADDR_LEN);
    m->m_flags |= kPktBcast;
  } else {
    // dst is a cached header image, and on a logical tunnel the destination MAC comes after the
    // prefix.
    memcpy(eth, is_lt(ifl) ? d + LT_PREFIX_LEN : d, ETHER_ADDR_LEN);
  }
  uint8_t vbuf[ETHER_ADDR_LEN];
  // Demultiplexing units and tunnels use the unit's address. Elsewhere the frame takes the sender
  // address inside the ARP packet, so that the two agree, for instance when ARP answers with a
  // VRRP virtual MAC.
  const uint8_t *src;
  if (is_demux(ifl)) src = in_ether_getenaddr(iff);
  else if (is_lt(ifl)) src = in_lt_ether_getenaddr(iff);
  else src = have_sha ? sha : source_mac(iff, nullptr, vbuf);
  int len = finish_header(eth, ifl, src, ETHERTYPE_ARP);
  // The prefix comes from the unit itself when it is a tunnel, or from the layer-2 unit when an
  // IRB frame leaves through one.
  if (is_lt(ifl)) len = lt_ifl_l2hdr_compute(ifl, nullptr, eth, len, hdr);
  else if (l2 != nullptr && is_lt(l2)) len = lt_ifl_l2hdr_compute(l2, nullptr, eth, len, hdr);
  else memcpy(hdr, eth, static_cast<size_t>(len));
  // ARP packets get their header directly and skip frame, since they are never fragmented.
  if ((m = prepend(m, len, hdr)) == nullptr) return drop(ifd, nullptr, ENOBUFS);
  RAW_IF_OUT_IFL(m) = out_unit->ifl_index;
  return send_out(out_unit, l2, m, 2, len, nullptr);
}

// ---- the cached rewrite ----

int in_ether_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *) {
  arpnh *an = an_of(nh);
  ifl_t *ifl = unit_of(iff);
  bool irb = is_irb(ifl);
  ifl_t *l2 = irb && an->an_l2ifl != 0 ? ifl_lookup_index(an->an_l2ifl) : nullptr;
  const auto *mac = static_cast<const uint8_t *>(lladdr);
  // First resolution: an_macoff records where the Ethernet header starts, 0 normally and after the
  // prefix when an IRB neighbour sits behind a logical tunnel. The later code relies on it to find
  // the MAC.
  if (an->an_l2len == 0) {
    an->an_macoff = 0;
    if (l2 != nullptr && is_lt(l2))
      an->an_macoff = static_cast<uint8_t>(lt_ifl_l2hdr_compute(l2, nullptr, nullptr, 0, an->an_rewrite));
    memcpy(an->an_rewrite + an->an_macoff, mac, ETHER_ADDR_LEN);
  } else {
    uint8_t *old = an->an_rewrite + an->an_macoff;
    if (memcmp(old, mac, ETHER_ADDR_LEN) == 0) {
      // A plain unit is finished when the MAC is unchanged. An IRB neighbour goes on, because its
      // source address depends on the layer-2 unit as well and is written again; the result is
      // then 1 even for the same MAC.
      if (!irb) return 0;
    } else {
      log_mac_change(an, old, mac);
      memcpy(old, mac, ETHER_ADDR_LEN);
      if (!irb) return 1;
    }
  }
  uint8_t vbuf[ETHER_ADDR_LEN];
  // An IRB frame leaving through a tunnel that has its own MAC uses that MAC; otherwise source_mac
  // decides, with the neighbour passed so that a VRRP group's address can apply.
  const uint8_t *src = l2 != nullptr && is_lt(l2) && lt_has_own_mac(l2) && lt_ifl_mac(l2) != nullptr
                           ? lt_ifl_mac(l2)
                           : source_mac(iff, an, vbuf);
  int len = finish_header(an->an_rewrite + an->an_macoff, ifl, src, ETHERTYPE_IP);
  // The length covers the prefix too: an_macoff 0 and a 14-byte header give 14. A nonzero value
  // also marks the rewrite as built for the calls that follow.
  an->an_l2len = static_cast<uint8_t>(an->an_macoff + len);
  return 1;
}

int in_lt_ether_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *) {
  arpnh *an = an_of(nh);
  ifl_t *ifl = unit_of(iff);
  const auto *mac = static_cast<const uint8_t *>(lladdr);
  if (an->an_l2len == 0) {
    an->an_macoff = static_cast<uint8_t>(lt_ifl_l2hdr_compute(ifl, nullptr, nullptr, 0, an->an_rewrite));
    int n = lt_ether_hdr_build(an->an_rewrite + an->an_macoff, ifl, mac);
    // The Ethertype is the last two bytes of the built header: for n = 14 it goes to bytes 12 and
    // 13 after the prefix.
    put16(an->an_rewrite + an->an_macoff + n - 2, ETHERTYPE_IP);
    an->an_l2len = static_cast<uint8_t>(an->an_macoff + n);
    return 1;
  }
  uint8_t *old = an->an_rewrite + an->an_macoff;
  if (memcmp(old, mac, ETHER_ADDR_LEN) == 0) return 0;
  log_lt_mac_change(an, old, mac);
  // Only the destination is replaced; the prefix, source address and type remain from the first
  // build.
  memcpy(old, mac, ETHER_ADDR_LEN);
  return 1;
}

void in_ether_setlocal(rnh_t *nh, const void *lladdr) {
  arpnh *an = an_of(nh);
  // A header not yet built needs no patch, since it takes the current address when setrewrite
  // builds it.
  if (an->an_l2len == 0) return;
  memcpy(an->an_rewrite + an->an_macoff + ETHER_ADDR_LEN, lladdr, ETHER_ADDR_LEN);
}

void in_lt_ether_setlocal(rnh_t *nh, const void *lladdr) {
  arpnh *an = an_of(nh);
  if (an->an_l2len == 0) return;
  uint8_t prefix[kMaxHdr];
  // Called only for the length it returns; the prefix written to the scratch buffer is discarded.
  // The source MAC then sits 6 bytes into the Ethernet header.
  int plen = lt_ifl_l2hdr_compute(unit_of(nh->rnh_iff), nullptr, nullptr, 0, prefix);
  memcpy(an->an_rewrite + plen + ETHER_ADDR_LEN, lladdr, ETHER_ADDR_LEN);
}

// ---- rewrite queries ----

int in_ether_getrewrite(rnh_t *nh, int op, void **out) {
  if (op != IFFP_GETREPLICATION) return arp_getrewrite(an_of(nh), op, out);
  // One record, shared by every query: the caller copies it first.
  static uint8_t record[IN_ETHER_REPL_LEN];
  *out = nullptr;
  arpnh *an = an_of(nh);
  // The MAC and the type to test belong to the base next hop when this one only adds a label.
  if ((nh->rnh_flags & kNhLabelled) && an->an_base != nullptr) an = an->an_base;
  rnh_t *base = &an->an_rnh;
  // Other types have no single neighbour MAC to report, so they return 0 with *out null.
  if (base->rnh_type != kTypeUnicast && base->rnh_type != kTypeOwn) return 0;
  iff_t *iff = base->rnh_iff;
  ifl_t *ifl = iff != nullptr ? unit_of(iff) : nullptr;
  unsigned macoff = ifl != nullptr && is_lt(ifl) ? LT_PREFIX_LEN : an->an_macoff;
  (void)ether_link::l2_record(record, sizeof record, ifl, an->an_l2ifl, an->an_rewrite + macoff);
  *out = record;
  return record[0];
}

int in_ether_p2p_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  iff_t *iff = nh->rnh_iff;
  ifl_t *ifl = iff != nullptr ? unit_of(iff) : nullptr;
  const char *name = ifl != nullptr && dev_of(ifl) != nullptr ? dev_of(ifl)->ifd_name : "";
  // Checked before the next hop is used, because the link area read below exists in this form only
  // for PPPoE.
  if (ifl == nullptr || ifl->ifl_encap != IN_ETHER_ENCAP_PPPOE) {
    kern_log(LOG_ERR, "%s  Valid only for pppoe encap \n", name);
    return 0;
  }
  if (op == IFFP_GETLINKADDR && nh->rnh_type == kTypeUnicast) {
    *out = nh + 1;  // the next hop's link area
    // A VLAN unit's header is 4 bytes longer, the size of its tag.
    return ether_ifl_vlan(ifl) != nullptr ? 26 : 22;
  }
  if (op == IFFP_GETREPLICATION) kern_log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", name);
  return 0;
}

int in_ether_arpoffset(iff_t *iff) { return ether_hdr_len(unit_of(iff)); }

int in_ether_getl2len(iff_t *iff) { return is_irb(unit_of(iff)) ? 26 : 18; }

int in_lt_getl2len(iff_t *) { return 22; }

const uint8_t *in_ether_getenaddr(iff_t *iff) {
  const ifl_t *ifl = unit_of(iff);
  // An address configured on the unit wins over the device's.
  if (const uint8_t *own = ether_ifl_enaddr(ifl); own != nullptr) return own;
  return device_mac(dev_of(ifl));
}

const uint8_t *in_lt_ether_getenaddr(iff_t *iff) {
  const ifl_t *ifl = unit_of(iff);
  if (lt_has_own_mac(ifl))
    if (const uint8_t *own = lt_ifl_mac(ifl); own != nullptr) return own;
  // Other encapsulations have no address of their own: frames carry the
  // device's.
  return device_mac(dev_of(ifl));
}

// ---- the driver's next-hop notices ----

int in_ether_driver_nh(int op, rnh_t *nh) {
  iff_t *iff = nh->rnh_iff;
  int error = 0;
  // Borrowers and families with host addresses keep their next hops in a table, which is updated
  // whether or not the hardware takes tokens.
  if (iff != nullptr && ((iff->iff_flags & IFFF_UNNUMBERED) || has_host_addresses(iff)))
    error = iff_unnum_nh_table_op(op, nh, iff);
  if (hw_token_procs == nullptr || nh->rnh_type != kTypeUnicast) return error;
  uint32_t token = 0;
  switch (op) {
    case IFOP_ADD:
      // The token is stored only if both the table step and the driver succeed; on failure the
      // next hop keeps the value it had.
      if (error == 0 && hw_token_procs->htp_add != nullptr && (error = hw_token_procs->htp_add(nh, &token)) == 0)
        nh->rnh_token = token;
      break;
    case IFOP_CHANGE:
      if (error == 0 && hw_token_procs->htp_change != nullptr &&
          (error = hw_token_procs->htp_change(nh, &token)) == 0)
        nh->rnh_token = token;
      break;
    case IFOP_DELETE:
      // Runs even after a table error, so that the hardware entry is not left behind. The driver's
      // result then replaces that error.
      if (hw_token_procs->htp_delete != nullptr) error = hw_token_procs->htp_delete(nh, &token);
      break;
  }
  return error;
}

// ---- unnumbered state ARP reads ----

namespace {

// The families this layer makes (the logical-tunnel layer's among them):
// they carry the unnumbered part and the donor fields after it.
bool is_ether_family(const iff_t *iff) {
  // The address of the table is the type test: a match means the record is an in_ether_iff and its
  // extra fields may be read. A new table for such families has to be added here.
  return iff->iff_procs == &in_ether_linkprocs || iff->iff_procs == &in_ether_demux_procs ||
         iff->iff_procs == &in_ether_p2p_procs || iff->iff_procs == &in_lt_ether_linkprocs;
}

bool is_ether_borrower(const iff_t *iff) {
  return iff != nullptr && (iff->iff_flags & IFFF_UNNUMBERED) && is_ether_family(iff);
}

}  // namespace

extern "C" bool in_ether_iff_borrows_address(const iff_t *iff) {
  if (iff == nullptr) return false;
  if (iff->iff_flags & IFFF_UNNUMBERED) return true;
  // The donor field is read only after the family test, since other families' records do not have
  // it.
  return is_ether_family(iff) && in_ether_iff_of(const_cast<iff_t *>(iff))->iei_unnum.iffu_donor != 0;
}

// A borrower whose request named a donor address and set the preferred
// byte uses that address of the donor as its own source, for as long as
// the donor holds it.
extern "C" bool arp_iff_preferred_source(iff_t *iff, struct in_addr *addr) {
  if (!is_ether_borrower(iff)) return false;
  in_ether_iff *f = in_ether_iff_of(iff);
  if (f->iei_preferred == 0 || !f->iei_has_donor_addr) return false;
  // Looked up on each call, so the answer turns false as soon as the donor or its address
  // disappears, with no state here to update.
  iff_t *donor = rt_iff_lookup(IF_AF_INET, f->iei_unnum.iffu_donor);
  ifa_t *ifa = donor != nullptr ? donor_address(donor, f->iei_donor_addr, f->iei_donor_plen) : nullptr;
  return ifa != nullptr && in_ifa_local(ifa, addr);
}

// The preferred source goes with the donor address: the byte the family's
// information replies carry says so from now on.
extern "C" void arp_iff_clear_preferred_source(iff_t *iff) {
  if (is_ether_borrower(iff)) in_ether_iff_of(iff)->iei_preferred = 0;
}

// Answering for any local address is a state of the family no request
// sets: a borrower answers for its donor's addresses only.
extern "C" bool arp_iff_respond_any(iff_t *iff) {
  return is_ether_borrower(iff) && in_ether_iff_of(iff)->iei_respond_any != 0;
}

// ---- unnumbered records ----

int in_ether_unnum_address(const struct iffconfig_req *req, uint32_t *donor, uint8_t *addr, uint16_t *plen,
                           uint8_t *preferred) {
  unnum_request u;
  // Errors are negative so that they cannot be mistaken for found bits. The outputs are untouched
  // on an error, and each may be null; a result of 0 means that the request had no usable records.
  if (read_unnum(req, &u) != 0) return -EINVAL;
  if (donor != nullptr) *donor = u.donor;
  if (addr != nullptr) memcpy(addr, u.addr, sizeof u.addr);
  if (plen != nullptr) *plen = u.plen;
  if (preferred != nullptr) *preferred = u.preferred;
  return static_cast<int>(u.found);
}

int in_ether_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *reply) {
  constexpr int kLen = IN_ETHER_DONOR_TLV_LEN + IN_ETHER_PREFERRED_TLV_LEN;
  if (op == IFOP_DELETE || !(iff->iff_flags & IFFF_UNNUMBERED)) return 0;
  // Callers ask twice: first with no block to learn the size, then with a block that must have
  // this much room after idb_len.
  if (reply == nullptr) return kLen;  // the room a reply needs
  // A block not yet given a kind is claimed for records; one already holding another kind is left
  // as it is.
  if (reply->idb_kind == 0 || reply->idb_kind == 255) reply->idb_kind = IFINFO_TLVS;
  // The records travel in the block; the append pass adds nothing more.
  if (reply->idb_kind != IFINFO_TLVS || reply->idb_data == nullptr) return 0;
  uint8_t *rec = static_cast<uint8_t *>(reply->idb_data) + reply->idb_len;
  memset(rec, 0, kLen);
  in_ether_iff *f = in_ether_iff_of(iff);
  // The same head word walk_records decodes: the length in 4-byte units in the top byte, the type
  // below it.
  uint32_t head = IN_ETHER_TLV_DONOR | (IN_ETHER_DONOR_TLV_LEN / 4u) << 24;
  memcpy(rec, &head, 4);
  uint32_t donor = f->iei_unnum.iffu_donor;
  memcpy(rec + kDonorIndexOff, &donor, 4);
  // If the donor unit no longer exists the name stays all zero, while its index is still reported.
  // Otherwise the text is the device name and the subunit, such as em0.5.
  if (const ifl_t *dl = ifl_lookup_index(donor); dl != nullptr && dev_of(dl) != nullptr)
    snprintf(reinterpret_cast<char *>(rec + kDonorNameOff), IN_ETHER_DONOR_NAMELEN, "%.*s.%u", IFD_NAMELEN,
             dev_of(dl)->ifd_name, dl->ifl_subunit);
  // A prefix length of 20 reports 3 address bytes, and 0 reports none; the rest of the field stays
  // zero from the memset.
  uint16_t plen = f->iei_donor_plen, count = static_cast<uint16_t>((plen + 7u) / 8u);
  memcpy(rec + kDonorPlenOff, &plen, 2);
  memcpy(rec + kDonorCountOff, &count, 2);
  memcpy(rec + kDonorAddrOff, f->iei_donor_addr, count);
  uint8_t *pref = rec + IN_ETHER_DONOR_TLV_LEN;
  head = IN_ETHER_TLV_PREFERRED | (IN_ETHER_PREFERRED_TLV_LEN / 4u) << 24;
  memcpy(pref, &head, 4);
  pref[4] = f->iei_preferred;
  // Appends: the records already in the block are kept and the next writer continues after these.
  reply->idb_len = static_cast<uint16_t>(reply->idb_len + kLen);
  return kLen;
}

// The change line of a neighbour's MAC, for the other families that
// cache Ethernet headers.
void in_ether_log_mac_change(const struct arpnh *an, const uint8_t *old, const uint8_t *mac) {
  // These lines count against the same limiter as Ethernet's own.
  log_mac_change(an, old, mac);
}
