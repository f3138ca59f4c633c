// IPv4 over ATM units: the header of every routed encapsulation behind
// the unit's VC header, the family MTU, the ATM next hop that carries one
// circuit's header (the shared one of a point-to-point unit and those of
// the neighbours of a multipoint unit), outputs, rewrite reports and the
// reaction to unit and device changes; then the virtual-circuit routes of
// multipoint units and the address requests of every ATM family.

#include "netinet/in_atm.h"

#include "net/if_atm.h"
#include "net/if_family.h"
#include "net/if_sppp.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_sppp.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettag/tag_atm.h"
#include "nettag/tag_nh.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

// Turns the configuration of an ATM unit into ready-made link headers that the output paths then
// just prepend. A family add builds a template header and cookie in the family record.
// Point-to-point next hops copy that template, while each circuit route of a multipoint unit
// builds its own header from its link address. Next hops that transmit or belong to a circuit
// route sit on in_atmnh_list and must leave it before they are detached. A unit change rebuilds
// the template first and then refreshes the next hops that copied it.
int atm_max_linkhdr_len = 12;
struct atmnh *in_atmnh_list;
int in_atminit_done;

namespace {

constexpr uint32_t kMinMtu = 68;
constexpr uint32_t kBigDeviceMtu = 4482, kBigFamilyMtu = 4470;
// With this flag and a nonzero request, family_mtu takes the requested MTU as it stands and merely
// checks that it fits. Without the flag the value is derived from the device or cut to fit.
constexpr uint32_t kFlagMtuConfigured = 0x800;
constexpr int kEoaHdrForMtu = 28;
constexpr int kZero32Len = 32;
constexpr uint8_t kAfLink = 18;
// A link address starts with its total length in byte 0 and its family in byte 1; bytes 9, 10 and
// 11 give the lengths of the name, address and selector, which follow in that order from byte 12.
constexpr int kSdlHead = 12;  // bytes in front of the name
constexpr int kSdlMin = 14;
constexpr int kAlenMin = 4, kAlenMax = 156;
constexpr uint8_t kRttIf = 7, kRttHost = 9, kRttHostDown = 12;
// An add stores one bit more (0x10) than the change mask below covers, so a change request leaves
// that bit of the address record as it finds it.
constexpr uint16_t kIfaKeepFlags = 0xd13;
constexpr uint16_t kIfaRequestFlags = 0xd03;
constexpr int kVcNotifyAdd = 6, kVcNotifyDelete = 7;
constexpr uint8_t kNhDead = 0x02;

// The routed encapsulations: the bytes after the VC header.
struct encap_row {
  uint8_t code;
  uint8_t len;
  uint8_t bytes[8];
};
// A row of length 0 is still a match: the header is then the VC header alone. Encapsulations whose
// size depends on the unit or device have no row and are handled by in_atm_setrewrite and
// in_atm_getrewrite_len, which must agree on every code.
constexpr encap_row kEncaps[] = {
    {IN_ATM_ENCAP_SNAP, 8, {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}},
    {IN_ATM_ENCAP_NLPID, 4, {0xfe, 0xfe, 0x03, 0xcc}},
    {IN_ATM_ENCAP_VCMUX, 0, {}},
    {IN_ATM_ENCAP_PPP_VCMUX, 2, {0x00, 0x21}},
    {IN_ATM_ENCAP_PPP_LLC, 6, {0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x21}},
    {IN_ATM_ENCAP_UI_NLPID, 2, {0x03, 0xcc}},
};

const encap_row *encap_of(uint8_t code) {
  for (const encap_row &r : kEncaps)
    if (r.code == code) return &r;
  return nullptr;
}

ifd_t *dev_of(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_dev : nullptr; }
ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
// The cast relies on iai_iff being the first member of in_atm_iff. family_delete relies on it too
// when it frees the whole record through the iff pointer.
in_atm_iff *rec_of(iff_t *iff) { return reinterpret_cast<in_atm_iff *>(iff); }
// Holds for next hops made by in_atm_nhalloc. Other next hops can turn up on the same routes, so
// code that walks routes compares the output function before it reads atmnh fields such as
// anh_sdl.
atmnh *anh_of(rnh_t *nh) { return reinterpret_cast<atmnh *>(nh); }
bool is_eoa(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_encap == IN_ATM_ENCAP_EOA; }
bool is_p2p(const ifl_t *ifl) { return ifl != nullptr && (ifl->ifl_status & IN_ATM_IFL_P2P); }
bool is_ppp_over_atm(const ifl_t *ifl) {
  return ifl != nullptr && (ifl->ifl_encap == IN_ATM_ENCAP_PPP_VCMUX || ifl->ifl_encap == IN_ATM_ENCAP_PPP_LLC ||
                            ifl->ifl_encap == IN_ATM_ENCAP_MLPPP);
}
const char *dev_name(const ifl_t *ifl) { return dev_of(ifl) != nullptr ? dev_of(ifl)->ifd_name : ""; }

int vc_hdr_len(ifl_t *ifl) { return in_atm_vc_hdr_len(ifl); }

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Copies instead of dereferencing, so the bytes need no alignment, and keeps network order, unlike
// be32. Results may be compared with s_addr but not with a cookie from be32.
uint32_t word_of(const void *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}


void list_link(atmnh *a) {
  a->anh_next = in_atmnh_list;
  in_atmnh_list = a;
}
// An entry that is not on the list simply runs off the end, so a caller may unlink a next hop
// without knowing whether it was ever linked.
void list_unlink(atmnh *a) {
  for (atmnh **pp = &in_atmnh_list; *pp != nullptr; pp = &(*pp)->anh_next)
    if (*pp == a) {
      *pp = a->anh_next;
      a->anh_next = nullptr;
      return;
    }
}

// A header's first word: the whole VC header word, or its first two bytes
// on a device that keeps only those.
void set_first_word(ifl_t *ifl, uint8_t *rw, const uint8_t word[4]) {
  // The length is 0 to 4, so the copy stays inside the four bytes of word. On a device that keeps
  // two bytes, a 4-byte header retains in bytes 2 and 3 the zeros that in_atm_setrewrite put
  // there.
  int n = vc_hdr_len(ifl);
  if (n > 2 && !atm_hdr_full(dev_of(ifl), ifl, 0)) n = 2;
  memcpy(rw, word, static_cast<size_t>(n));
}

int send_device(void *arg, struct mbuf *m) {
  ifd_t *ifd = static_cast<ifd_t *>(arg);
  return ifd_output(ifd, m);
}

// Step 1 of the outputs: a blocked device first (counted), then a device
// or unit that is down.
int output_refused(const iff_t *iff) {
  // The blocked test comes before the down test, so a device that is both gives ENOBUFS. The
  // callers compare the result with ENOBUFS to tell in_pseudo::drop which kind of loss it was.
  const ifl_t *ifl = unit_of(iff);
  const ifd_t *ifd = dev_of(ifl);
  if (ifd == nullptr) return ENETDOWN;
  if (ifd->ifd_flags & IFDF_TXBLOCKED) return ENOBUFS;
  if ((ifd->ifd_status & 0xb) || (ifl->ifl_status & 0x3)) return ENETDOWN;
  return 0;
}

// ---- the family MTU ----

// The family MTU for a request, or E2BIG when it cannot fit the device.
int family_mtu(ifl_t *ifl, uint32_t requested, uint32_t flags0, uint32_t *out) {
  ifd_t *ifd = dev_of(ifl);
  int hdr = in_atm_getrewrite_len(ifl);
  (void)atm_encap_build(ifd, ifl, 0, nullptr, 1, &hdr);
  uint32_t devmtu = ifd->ifd_mtu;
  uint32_t mtu = requested;
  // Without a configured value, a device MTU of 4482 picks a fixed family MTU whatever was
  // requested: 4470 leaves exactly the 12 bytes of a 4-byte VC header plus an 8-byte
  // encapsulation. On other devices a nonzero request is kept and 0 means the device MTU less the
  // header.
  if (!(requested != 0 && (flags0 & kFlagMtuConfigured))) {
    uint8_t code = ifl->ifl_encap;
    if (devmtu == kBigDeviceMtu) {
      mtu = code == IN_ATM_ENCAP_EOA || code == IN_ATM_ENCAP_ZERO32 ? 1500 : kBigFamilyMtu;
    } else {
      uint32_t hl = code == IN_ATM_ENCAP_EOA ? kEoaHdrForMtu : static_cast<uint32_t>(hdr);
      if (mtu == 0) mtu = devmtu > hl ? devmtu - hl : 0;
    }
    // Cuts an unconfigured value to what fits: with a device MTU of 1500 and a 12-byte header, a
    // request of 1495 becomes 1488. A header larger than the device MTU gives 0 instead of
    // wrapping around.
    if (mtu + static_cast<uint32_t>(hdr) > devmtu) mtu = devmtu > static_cast<uint32_t>(hdr) ? devmtu - hdr : 0;
  }
  // A value cut above can fail here only when the header alone exceeds the device MTU. A
  // configured value fails as soon as it and the header do not fit together.
  if (mtu + static_cast<uint32_t>(hdr) > devmtu) {
    kern_log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%d ifr=(%d + %d)\n", "in_atm_iffconfig", ifd->ifd_name,
             static_cast<int>(devmtu), static_cast<int>(mtu), hdr);
    return E2BIG;
  }
  *out = mtu;
  return 0;
}

// ---- the family ----

// The unit's template and cookie, unless the unit has no broadcast.
void build_template(iff_t *iff) {
  ifl_t *ifl = unit_of(iff);
  in_atm_iff *f = rec_of(iff);
  // The record then keeps what it held, which is zeros after family_add. in_atm_moutput refuses
  // such units before it reads the template.
  if (ifl->ifl_status & IN_ATM_IFL_NOBCAST) return;
  in_atm_setrewrite(ifl, f->iai_rw);
  put_be32(f->iai_cookie, ifl->ifl_atm_cookie);
}

const struct iff_procs *procs_for(const ifl_t *ifl) { return is_eoa(ifl) ? &in_atm_eoa_linkprocs : &in_atm_procs; }

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  uint32_t mtu = 0;
  // The MTU is settled before anything is allocated, so E2BIG leaves nothing to undo.
  if (int e = family_mtu(ifl, req->ifr_mtu, req->ifr_flags[0], &mtu)) return e;
  auto *f = static_cast<in_atm_iff *>(malloc(sizeof(in_atm_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  iff_t *iff = &f->iai_iff;
  iff->iff_procs = procs_for(ifl);
  iff->iff_mtu = mtu;
  iff->iff_flags = in_pseudo::request_flags(req, 0);
  iff->iff_af = AF_INET_CODE;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  // The template has to exist before the family is attached, because next hop and address requests
  // on an attached family copy it as it is.
  build_template(iff);
  bool changed = false;
  int error = filter != nullptr ? iff_copy_filter(iff, filter, &changed) : 0;
  if (error == 0) error = is_eoa(ifl) ? arp_iffattach(ifl, iff) : iff_attach(ifl, iff);
  // Reached both by a failed filter copy and by a failed attach. The filter is released through
  // the record, so it goes before the block.
  if (error != 0) {
    iff_free_filter(iff);
    free(f, M_IFFAMILY);
    return error;
  }
  if (!is_eoa(ifl)) in_atm_ifinit();
  *out = iff;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter) {
  *out = iff;
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed)) return e;
  uint32_t mtu = 0;
  if (int e = family_mtu(ifl, req->ifr_mtu, req->ifr_flags[0], &mtu)) return e;
  uint64_t flags = in_pseudo::request_flags(req, iff->iff_flags);
  // The request may repeat the current state, and then nothing is touched. A replaced filter alone
  // is enough to go on, even with the same MTU and flags.
  if (!changed && mtu == iff->iff_mtu && flags == iff->iff_flags) return 0;
  if (is_eoa(ifl))
    return arp_iffchange(iff, mtu, static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32));
  return in_iffchange(iff, mtu, flags, iff->iff_change_word);
}

int family_delete(iff_t *iff, iff_t **out) {
  // The family's own next hop goes while the record still exists: in_atm_nhfree follows rnh_iff
  // back to it and clears iff_own_nh. Detaching or freeing the family first would leave that
  // pointer dangling.
  if (rnh_t *nh = iff->iff_own_nh) {
    if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE))
      rnh_noref(nh);
    else
      in_atm_nhfree(nh);
  }
  tag_iff_nhdelete(iff);
  if (is_eoa(unit_of(iff))) arp_iffdetach(iff);
  else iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

}  // namespace

// ---- the tables ----

const struct iff_procs in_atm_procs = {
    .nhresolve = tag_atmnhresolve,
    .nhrequest = in_atm_nhrequest,
    .rtrequest = in_atm_rtrequest,
    .moutput = in_atm_moutput,
    .ifarequest = in_atm_ifarequest,
    .nhfree = in_atm_nhfree,
    .getrewrite = in_atm_getrewrite,
    .mfilter = nullptr,
    .ifchange = in_atm_ifchange,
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

// ---- headers ----

void in_atm_setrewrite(ifl_t *ifl, uint8_t *place) {
  // Writes the VC header, then the encapsulation bytes, and stores the total length in the byte at
  // index IN_ATM_RW_MAX, so the place needs one byte beyond that maximum. A 4-byte VC header with
  // an 8-byte encapsulation fills bytes 0 to 11 and records 12, which the output functions read
  // back as the header length.
  ifd_t *ifd = dev_of(ifl);
  int vh = vc_hdr_len(ifl);
  memcpy(place, ifl->ifl_atm_vchdr, static_cast<size_t>(vh));
  if (vh > 2 && !atm_hdr_full(ifd, ifl, 0)) memset(place + 2, 0, static_cast<size_t>(vh - 2));
  uint8_t code = ifl->ifl_encap;
  // Stays -1 when no encapsulation was written, and the length byte is then left alone. Length 0
  // is different: it is a valid encapsulation without bytes, and the VC header length is still
  // recorded.
  int extra = -1;
  if (const encap_row *r = encap_of(code)) {
    memcpy(place + vh, r->bytes, r->len);
    extra = r->len;
  } else if (code == IN_ATM_ENCAP_EOA) {
    int n = 0;
    (void)atm_encap_build(ifd, ifl, 0, place + vh, 2, &n);
    extra = n;
  } else if (code == IN_ATM_ENCAP_ZERO32 && atm_encap61_ok(ifl)) {
    memset(place + vh, 0, kZero32Len);
    extra = kZero32Len;
  } else if (code == IN_ATM_ENCAP_ZERO32) {
    kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported on dorv\n", "in_atm_setrewrite", code);
  } else {
    kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "in_atm_setrewrite", code);
  }
  if (extra >= 0) place[IN_ATM_RW_MAX] = static_cast<uint8_t>(vh + extra);
}

// Makes the same choice as in_atm_setrewrite without writing a header, so that MTU checks can run
// before a template exists. For a code that is not supported it logs and counts the VC header
// alone.
int in_atm_getrewrite_len(ifl_t *ifl) {
  int vh = vc_hdr_len(ifl);
  uint8_t code = ifl->ifl_encap;
  if (const encap_row *r = encap_of(code)) return vh + r->len;
  if (code == IN_ATM_ENCAP_EOA) return vh + get_eoa_llc_hdr_len(ifl);
  if (code == IN_ATM_ENCAP_ZERO32 && atm_encap61_ok(ifl)) return vh + kZero32Len;
  if (code == IN_ATM_ENCAP_ZERO32)
    kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported on dorv\n", "in_atm_getrewrite_len", code);
  else
    kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "in_atm_getrewrite_len", code);
  return vh;
}

uint32_t in_atm_iff_cookie(iff_t *iff) { return be32(rec_of(iff)->iai_cookie); }

int in_atm_vc_hdr_len(ifl_t *ifl) {
  // A negative length counts as 0 and a long one as 4. The header copies in this file depend on
  // that bound, since the word they copy from has four bytes.
  int n = atm_hdr_len(dev_of(ifl));
  return n < 0 ? 0 : (n > 4 ? 4 : n);
}

// ---- output ----

int in_atm_send(iff_t *iff, struct mbuf *m, int fragflags, const uint8_t *hdr, int hdrlen, uint32_t cookie) {
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = dev_of(ifl);
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  struct mbuf *chain = nullptr;
  // The family MTU covers the IPv4 packet without its link header. A packet that is too large goes
  // to ip_fragment together with the header and its length, so only the other branch prepends the
  // header by hand.
  if (static_cast<uint32_t>(m->m_pkthdr.len) > iff->iff_mtu) {
    if (int e = ip_fragment(m, fragflags, static_cast<int>(iff->iff_mtu), static_cast<uint8_t>(hdrlen), hdr, &chain))
      return e;
    for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) RAW_IF_OUT_IFL(f) = ifl->ifl_index;
  } else {
    // Asks for more room than the header needs and then gives the device's part back as headroom.
    // With a 12-byte header, 24 bytes are prepended, the data start moves forward by 12 and both
    // lengths shrink by 12, so the packet grows by just the header. When no room can be had the
    // old mbuf pointer is lost, hence the null given to drop.
    if ((m = m_prepend_room(m, hdrlen + atm_max_linkhdr_len, M_NOWAIT)) == nullptr)
      return in_pseudo::drop(iff, nullptr, ENOBUFS, true);
    // The device's share of headroom stays free in front of the header.
    m->m_data += atm_max_linkhdr_len;
    m->m_len -= atm_max_linkhdr_len;
    m->m_pkthdr.len -= atm_max_linkhdr_len;
    memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
    chain = m;
  }
  // Bytes and packets are counted before the send, because the mbufs may no longer be read once
  // they have been handed to the device. The totals reach the statistics only if the whole send
  // succeeds.
  uint32_t bytes = 0, packets = 0;
  for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) {
    bytes += static_cast<uint32_t>(f->m_pkthdr.len);
    packets++;
  }
  int error = chain->m_nextpkt != nullptr ? ip_flush(chain, 0, send_device, ifd) : send_device(ifd, chain);
  if (error == 0) atm_incr_local_output_stats(ifl, cookie, bytes, packets);
  return error;
}

int in_atm_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e = output_refused(iff)) return in_pseudo::drop(iff, m, e, e == ENOBUFS);
  // A true return means the packet has been dealt with and result is the value to pass on. Only a
  // false return leaves the mbuf to be sent here.
  if (int result; in_pseudo::forward_and_features(nh, iff, m, flags, &result)) return result;
  int fragflags = (flags & in_pseudo::kOutForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL;
  // On such a unit the next hop is an arpnh, not an atmnh, so header and length come from the ARP
  // layout and the cookie from the family record. Reading it through anh_of would pick up
  // unrelated bytes.
  if (is_eoa(unit_of(iff))) {
    auto *an = reinterpret_cast<struct arpnh *>(nh);
    return in_atm_send(iff, m, fragflags, an->an_rewrite, an->an_l2len, in_atm_iff_cookie(iff));
  }
  atmnh *a = anh_of(nh);
  return in_atm_send(iff, m, fragflags, a->anh_rw, a->anh_rw[IN_ATM_RW_MAX], be32(a->anh_cookie));
}

// Has no next hop to take a header from, so it sends with the family's template and cookie. A unit
// without broadcast has no template and is refused before the device state is even looked at.
int in_atm_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  ifl_t *ifl = unit_of(iff);
  if (ifl->ifl_status & IN_ATM_IFL_NOBCAST) return in_pseudo::drop(iff, m, EPROTONOSUPPORT, false);
  if (int e = output_refused(iff)) return in_pseudo::drop(iff, m, e, e == ENOBUFS);
  if (int result; in_pseudo::forward_and_features(nullptr, iff, m, 0, &result)) return result;
  in_atm_iff *f = rec_of(iff);
  return in_atm_send(iff, m, IP_FRAG_LOCAL, f->iai_rw, f->iai_rw[IN_ATM_RW_MAX], in_atm_iff_cookie(iff));
}

// ---- next hops ----

rnh_t *in_atm_nhalloc(int type, iff_t *iff, const void *addr, nh_idx_t index) {
  // The type fixes the output function, and later code recognises next hops by that function. NULL
  // means either a type with no case here or no memory. The result is neither attached nor on
  // in_atmnh_list; both steps are the caller's, as is setting the route.
  rnh_output_t output;
  switch (type) {
    case RNH_DISCARD: output = ifoutput_discard; break;
    case RNH_REJECT: output = in_reject_output; break;
    case RNH_UNICAST: output = in_atm_output; break;
    case RNH_RECEIVE: output = in_recv_output; break;
    case RNH_BCAST: output = in_bmcast_output; break;
    default: return nullptr;
  }
  bool priv = unit_of(iff) != nullptr && ifl_is_private(unit_of(iff));
  rnh_t *nh = rnh_alloc2(sizeof(atmnh), index, priv);
  if (nh == nullptr) return nullptr;
  atmnh *a = anh_of(nh);
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  if (addr != nullptr) {
    // The socket address lives inside the next hop itself, so rnh_addr stays valid as long as the
    // next hop does. Without an address, as for a unit's own next hop, rnh_addr is not set.
    in_sockaddr_set(&a->anh_dst, addr);
    nh->rnh_addr = &a->anh_dst;
  }
  return nh;
}

int in_atm_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *gateway, uint32_t index,
                     uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST || gateway != nullptr || !is_p2p(unit_of(iff))) return EOPNOTSUPP;
  if (tag_flag != 0) return EINVAL;
  // Created at the first request and handed out again to later ones, so an unnumbered
  // point-to-point unit has one shared next hop. in_atm_nhfree clears the pointer, after which the
  // next request builds a fresh one.
  if (iff->iff_own_nh == nullptr) {
    rnh_t *nh = in_atm_nhalloc(RNH_UNICAST, iff, nullptr, rnh_addi_nhindex_or(index));
    if (nh == nullptr) return ENOMEM;
    atmnh *a = anh_of(nh);
    a->anh_state |= 1;
    // This reference belongs to the family record and is dropped in family_delete. It is not one
    // for the caller who receives the next hop.
    if (nh->rnh_refcnt++ == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
    nh->rnh_kflags |= RNHKF_IFNH;
    list_link(a);
    in_atm_iff *f = rec_of(iff);
    memcpy(a->anh_rw, f->iai_rw, sizeof a->anh_rw);
    memcpy(a->anh_cookie, f->iai_cookie, 4);
    a->anh_ifl = unit_of(iff);
    iff->iff_own_nh = nh;
    rnh_attach(nh);
  }
  // A real tag gets a next hop built on top of the unit's own one, which is why the plain next hop
  // must exist by now. A missing tag or null_tag returns the plain one.
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0)
    return tag_atmnhrequest(rtb, iff->iff_own_nh, out, tag);
  *out = iff->iff_own_nh;
  return 0;
}

void in_atm_nhfree(rnh_t *nh) {
  // Tag next hops go to their own free routine before any atmnh field is read here.
  if (nh->rnh_kflags & RNHKF_IS_TAG) {
    tag_atm_nhfree(nh);
    return;
  }
  atmnh *a = anh_of(nh);
  iff_t *iff = nh->rnh_iff;
  // A stored link length of 0 means the next hop does not belong to a circuit route, as store_sdl
  // sets it above 0. If it is the family's own next hop, the family must forget it before it is
  // detached.
  if (a->anh_lldlen == 0 && iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  list_unlink(a);
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// Returns the length of what out points at. A return of 0 with a null out means the next hop has
// nothing of the requested kind.
int in_atm_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  atmnh *a = anh_of(nh);
  ifl_t *ifl = unit_of(nh->rnh_iff);
  switch (op) {
    case IFFP_GETREWRITE:
      if (nh->rnh_type != RNH_UNICAST) return 0;
      *out = a->anh_rw;
      return a->anh_rw[IN_ATM_RW_MAX];
    case IFFP_GETLINKADDR:
      if (nh->rnh_type != RNH_UNICAST || ifl == nullptr) return 0;
      *out = a->anh_rw;
      return vc_hdr_len(ifl) + (ifl->ifl_encap == IN_ATM_ENCAP_ZERO32 ? kZero32Len : 0);
    case IFFP_GETREPLICATION: {
      if ((nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD) || ifl == nullptr || a->anh_sdl[0] == 0)
        return 0;
      uint8_t *sdl = a->anh_sdl;
      // The selector starts behind name and address: with no name and an 8-byte address it is at
      // byte 20, and the stored length must reach at least 28. An entry without room for it yields
      // nothing.
      int at = kSdlHead + sdl[9] + sdl[10];
      if (sdl[11] < IN_ATM_SEL_LEN || at + IN_ATM_SEL_LEN > sdl[0]) return 0;
      uint8_t *sel = sdl + at;
      // Fills in the selector that a backup engine decodes. replicated_word takes bytes 0 and 1 as
      // the circuit identifier. Where the device handles circuit next hops, byte 3 tells unicast
      // (1) from discard (0) and bytes 4 to 7 carry the cookie.
      memset(sel, 0, IN_ATM_SEL_LEN);
      (void)atm_vc_id(dev_of(ifl), 0, 0, sdl + kSdlHead + sdl[9], 3, sel);
      if (atm_capable(dev_of(ifl), ATM_CAP_VC_NH)) {
        sel[3] = nh->rnh_type == RNH_UNICAST ? 1 : 0;
        memcpy(sel + 4, a->anh_cookie, 4);
      }
      *out = sdl;
      return sdl[0];
    }
    default: return 0;
  }
}

// Moves a circuit next hop from discard to forwarding; vc_route_add creates it as discard on a
// device with ATM_CAP_VC_NH. Type and output function change together, because other code in this
// file identifies next hops by both.
int in_atm_nhchange(rnh_t *nh, int type) {
  if (type != RNH_UNICAST) return EINVAL;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = in_atm_output;
  rnh_change(nh);
  if (nh->rnh_rt != nullptr)
    rts_rt_ifstate_change_for_type(in_pseudo::table_of(nh->rnh_iff), nh->rnh_rt, 1);
  return 0;
}

// ---- configuration ----

void in_atm_ifinit() {
  // Runs after every family add that does not use Ethernet encapsulation. Without the guard a
  // second family would empty a list that already holds the next hops of the first.
  if (in_atminit_done) return;
  in_atmnh_list = nullptr;
  in_atminit_done = 1;
}

int in_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                     struct iff_filter *filter) {
  // The check rejects every operation except add, change and delete, so the default case below is
  // a delete. It also fills in the request's filter when the caller passed none.
  if (int e = in_iffconfig_check(op, req, kMinMtu, &filter); e != 0) return e;
  switch (op) {
    case IFOP_ADD: return family_add(ifl, req, out, filter);
    case IFOP_CHANGE: return family_change(ifl, iff, req, out, filter);
    default: return family_delete(iff, out);
  }
}

int in_atm_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  ifl_t *ifl = unit_of(iff);
  if (ifl_change & 0x2) {
    // The template is rebuilt first, since the loops below copy from it into the next hops.
    build_template(iff);
    in_atm_iff *f = rec_of(iff);
    for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
      rnh_t *nh = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
      // Picks the destination next hops that transmit. A multipoint subnet's destination is a
      // reject next hop and is skipped, and circuit routes do not hang off an address record, so
      // their own cookies stay untouched.
      if (nh == nullptr || nh->rnh_output != in_atm_output) continue;
      atmnh *a = anh_of(nh);
      // Replaces the VC header word and keeps the encapsulation bytes behind it. Addresses that
      // share a destination bring the same next hop round again, which just repeats the same
      // write.
      set_first_word(ifl, a->anh_rw, f->iai_rw);
      memcpy(a->anh_cookie, f->iai_cookie, 4);
      kern_log(LOG_DEBUG, "%s: NH: anh_rw=0x%x ifa=0x%p rnh=%p\n", "in_atm_ifchange", be32(a->anh_rw),
               static_cast<void *>(ifa), static_cast<void *>(nh));
      rnh_change(nh);
    }
    if (rnh_t *nh = iff->iff_own_nh) {
      atmnh *a = anh_of(nh);
      if (memcmp(a->anh_rw, f->iai_rw, 4) != 0) {
        kern_log(LOG_INFO, "%s.%d: unnumbered nexthop cookie change from %x to %x\n", dev_name(ifl),
                 static_cast<int>(ifl->ifl_subunit), be32(a->anh_rw), be32(f->iai_rw));
        set_first_word(ifl, a->anh_rw, f->iai_rw);
        memcpy(a->anh_cookie, f->iai_cookie, 4);
        rnh_change(nh);
      }
    }
  }
  if (ifd_change & 0x4) {
    // Counts the encapsulation without the VC header: a 12-byte header with a 4-byte VC part gives
    // 8, so a device MTU of 1500 gives a family MTU of 1492. A device MTU below that overhead
    // gives 0.
    uint32_t over = static_cast<uint32_t>(in_atm_getrewrite_len(ifl) - vc_hdr_len(ifl));
    uint32_t devmtu = dev_of(ifl)->ifd_mtu;
    uint32_t mtu = devmtu > over ? devmtu - over : 0;
    if (mtu != iff->iff_mtu) (void)in_iffchange(iff, mtu, iff->iff_flags, iff->iff_change_word);
  }
  return 0;
}

// ---- virtual-circuit routes ----

namespace {

// The fields of a link socket address.
struct sdl_view {
  const uint8_t *p;
  int len, nlen, alen, slen;
  const uint8_t *addr() const { return p + kSdlHead + nlen; }
  uint32_t cookie() const { return be32(addr()); }
  const uint8_t *params() const { return alen > kAlenMin ? addr() + kAlenMin : nullptr; }
  uint16_t paramlen() const {
    int n = alen - kAlenMin;
    return static_cast<uint16_t>(n > ATM_VC_PARAMS_LEN ? ATM_VC_PARAMS_LEN : (n < 0 ? 0 : n));
  }
  // The encapsulation code the parameters carry, 0 without any.
  uint8_t encap() const { return alen > kAlenMin ? addr()[kAlenMin] : 0; }
  // What a next hop stores: the master appends its 8-byte selector.
  int stored_len() const { return rt_is_replicated() ? len : len + IN_ATM_SEL_LEN; }
};

// Present with family 18 and at least 14 bytes: else EDESTADDRREQ.
int sdl_present(const void *lladdr, sdl_view *v) {
  const auto *p = static_cast<const uint8_t *>(lladdr);
  if (p == nullptr || p[1] != kAfLink || p[0] < kSdlMin) return EDESTADDRREQ;
  *v = {p, p[0], p[9], p[10], p[11]};
  return 0;
}

// Its name, address and selector within its length, an address of 4 to
// 156 bytes and, on a backup engine, an 8-byte selector: else EINVAL.
int sdl_wellformed(const sdl_view &v) {
  if (kSdlHead + v.nlen + v.alen + v.slen > v.len) return EINVAL;
  if (v.alen < kAlenMin || v.alen > kAlenMax) return EINVAL;
  if (rt_is_replicated() && v.slen != IN_ATM_SEL_LEN) return EINVAL;
  return 0;
}

// Must pass before store_sdl, which copies without a bound of its own. The stored form is what
// counts: a 20-byte request needs 28 bytes on a master, which appends the selector.
bool store_fits(const sdl_view &v) {
  if (v.stored_len() <= IN_ATM_SDL_MAX) return true;
  kern_log(LOG_ERR, "%s sdl_len (%u) too big, maximum %zu", "in_atm_rtrequest", static_cast<unsigned>(v.stored_len()),
           static_cast<size_t>(IN_ATM_SDL_MAX));
  return false;
}

void store_sdl(atmnh *a, const sdl_view &v) {
  // A backup engine keeps the request as it came, selector included. A master turns a 20-byte
  // request with no name and an 8-byte address into 28 bytes with zeros from byte 20 on. Those
  // zeros are filled in when the entry is replicated.
  memset(a->anh_sdl, 0, sizeof a->anh_sdl);
  memcpy(a->anh_sdl, v.p, static_cast<size_t>(v.len));
  if (!rt_is_replicated()) {
    a->anh_sdl[0] = static_cast<uint8_t>(v.len + IN_ATM_SEL_LEN);
    a->anh_sdl[11] = IN_ATM_SEL_LEN;
    // The selector follows the address wherever the request put its own.
    memset(a->anh_sdl + kSdlHead + v.nlen + v.alen, 0, static_cast<size_t>(a->anh_sdl[0] - kSdlHead - v.nlen - v.alen));
  }
  a->anh_lldlen = static_cast<uint16_t>(sizeof(struct sockaddr_in) + a->anh_sdl[0]);
}

// Finds the cookie again from the stored link address. This is the value circuits are looked up
// by, whereas anh_cookie holds the word that goes into the header.
uint32_t stored_cookie(const atmnh *a) { return be32(a->anh_sdl + kSdlHead + a->anh_sdl[9]); }

// The replicated identifier of a backup engine's request, from its selector.
void replicated_word(const sdl_view &v, uint8_t word[4]) {
  // Reading the selector is valid because sdl_wellformed demands all 8 bytes of it on a backup
  // engine.
  const uint8_t *sel = v.addr() + v.alen;
  memset(word, 0, 4);
  word[0] = sel[0];
  word[1] = sel[1];
}

void tell_replicated(ifl_t *ifl, const sdl_view &v, struct ifvc *vc) {
  in_atm_vc_replicated(ifl, v.addr() + v.alen, vc);
}

int vc_notify(ifl_t *ifl, const uint8_t cookie[4], int op, bool *present) {
  // A device without this operation counts as success, with present set to false. An add therefore
  // fails only when the driver is there and refuses.
  const struct atm_ifd_ops *o = dev_of(ifl)->ifd_atm_ops;
  *present = o != nullptr && o->vc_notify != nullptr;
  return *present ? o->vc_notify(ifl, dev_of(ifl), 0, cookie, 0, 0, op) : 0;
}

// The ATM layer's node of the unit's circuit of that VPCI, or NULL.
struct vpci_node *vc_of_vpci(ifl_t *ifl, uint32_t vpci) {
  for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc))
    if (vc->ifvc_vcdlci == vpci)
      if (struct vpci_node *vn = atm_vcnode_of(vc)) return vn;
  return nullptr;
}

// Drops the unit's reference to its circuit of that VPCI.
void vc_release(ifl_t *ifl, uint32_t vpci) {
  // Two identifiers are involved: the circuit is found by VPCI but deleted by the channel word in
  // its node. Nothing happens if the circuit has already gone.
  if (struct vpci_node *vn = vc_of_vpci(ifl, vpci)) atm_vpci_delete(ifl, atm_cookie_word(vn->vn_cookie));
}

// The circuit of a next hop: created with the cookie, its node told the
// neighbour and its path's state; the header's first word and the next
// hop's cookie take the word the ATM layer chose.
int vc_create(ifl_t *ifl, atmnh *a, uint32_t cookie, const uint8_t *params, uint16_t paramlen, uint8_t word[4],
              struct ifvc **out) {
  struct ifvc *vc = nullptr;
  // A unit that holds the circuit already shares it (the count comes back).
  if (int e = atm_vpci_add(ifl, &vc, cookie, word, params, paramlen); e != 0 && vc == nullptr) return e;
  set_first_word(ifl, a->anh_rw, word);
  // Taken from the header, not from word, so cookie and header agree even when the device keeps
  // just two bytes of the word.
  memcpy(a->anh_cookie, a->anh_rw, 4);
  if (vc != nullptr) {
    vc->ifvc_ip_dst = a->anh_dst.sin_addr.s_addr;
    ifvc_attached(vc);
    // Bits 16 to 27 of the cookie are the path: a cookie of 0x00640020 gives 0x064, path 100.
    atm_set_ifvc_state(dev_of(ifl), static_cast<uint16_t>((cookie >> 16) & 0xfff), vc);
  }
  *out = vc;
  return 0;
}

// A host route of the unit: the neighbour's, or NULL.
rtentry_t *host_route(struct rtb *rtb, const void *prefix, uint32_t ifindex) {
  // The match can return a shorter route that merely covers the address, so length and prefix are
  // checked. The chain is then searched for a host route, up or down, that belongs to this unit,
  // since the same prefix may have other routes.
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, 32, prefix, 0);
  for (; rt != nullptr; rt = rt->rt_chain) {
    if (rt->rt_plen != 32 || memcmp(rt->rt_prefix, prefix, 4) != 0) return nullptr;
    if ((rt->rt_type == kRttHost || rt->rt_type == kRttHostDown) && rt->rt_ifindex == ifindex) return rt;
  }
  return nullptr;
}

bool is_local_of_subnet(iff_t *iff, const rnh_t *subnet_nh, uint32_t addr) {
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
    // Comparing pointers is enough: addresses on one subnet share the same destination next hop,
    // as ifa_add copies it from the sharer.
    if (ifa->ifa_nh[IFA_NH_DEST] != subnet_nh) continue;
    struct in_addr l;
    if (in_ifa_local(ifa, &l) && l.s_addr == addr) return true;
  }
  return false;
}

void release_vc_nh(rnh_t *nh) {
  atmnh *a = anh_of(nh);
  list_unlink(a);
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int vc_route_add(struct rtb *rtb, iff_t *iff, const void *prefix, const void *lladdr, struct rtentry **out) {
  ifl_t *ifl = unit_of(iff);
  struct in_addr dst = {word_of(prefix)};
  // A neighbour must lie inside a subnet already configured on this unit. A /32 found here means
  // the address is already taken as a host, and the unit's own address in that subnet is refused
  // next.
  rtentry_t *cover = ip_rtmatch(IP_RTM_IFROUTE, dst, ifl->ifl_index, rtb);
  if (cover == nullptr || cover->rt_nh == nullptr) return ENOENT;
  if (cover->rt_plen == 32) return EEXIST;
  if (is_local_of_subnet(iff, cover->rt_nh, dst.s_addr)) return EEXIST;
  sdl_view v;
  if (int e = sdl_present(lladdr, &v)) return e;
  int hdr = in_atm_getrewrite_len(ifl), vh = vc_hdr_len(ifl);
  uint32_t devmtu = dev_of(ifl)->ifd_mtu;
  // Signed 64-bit arithmetic keeps the subtraction from wrapping. The VC header is left out of the
  // sum: a header of 12 with 4 VC bytes and a family MTU of 4470 needs 4478, which fits a device
  // MTU of 4482.
  if (static_cast<int64_t>(devmtu) < static_cast<int64_t>(hdr) + iff->iff_mtu - vh) {
    kern_log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%d iff=(%d + %d - %d)\n", "in_atm_rtrequest", dev_name(ifl),
             static_cast<int>(devmtu), static_cast<int>(iff->iff_mtu), hdr, vh);
    return E2BIG;
  }
  if (int e = sdl_wellformed(v)) return e;
  // On a device that handles circuit next hops itself, the next hop starts as discard and begins
  // to forward once in_atm_nhchange is called.
  int type = atm_capable(dev_of(ifl), ATM_CAP_VC_NH) ? RNH_DISCARD : RNH_UNICAST;
  rnh_t *nh = in_atm_nhalloc(type, iff, prefix, rnh_addi_nhindex_or(0));
  if (nh == nullptr) return ENOMEM;
  if (!store_fits(v)) {
    rnh_detach(nh);
    return E2BIG;
  }
  atmnh *a = anh_of(nh);
  store_sdl(a, v);
  a->anh_state |= 1;
  // The circuit is tied to the address that currently represents the subnet. When that address
  // changes or goes, repoint_subnet moves every circuit below the subnet to its successor.
  nh->rnh_ifa = cover->rt_nh->rnh_ifa;
  a->anh_ifl = ifl;
  // The full header goes in before the circuit exists, because vc_create overwrites no more than
  // its first word.
  in_atm_setrewrite(ifl, a->anh_rw);
  uint8_t word[4] = {};
  memcpy(word, a->anh_rw, 4);
  if (rt_is_replicated()) replicated_word(v, word);
  struct ifvc *vc = nullptr;
  // From here each failure undoes exactly what came before it: the bare next hop, then also the
  // circuit, and after the list and attach steps release_vc_nh in place of a plain detach.
  if (int e = vc_create(ifl, a, v.cookie(), v.params(), v.paramlen(), word, &vc)) {
    rnh_detach(nh);
    return e;
  }
  bool present = false;
  if (int e = vc_notify(ifl, a->anh_cookie, kVcNotifyAdd, &present)) {
    vc_release(ifl, v.cookie());
    rnh_detach(nh);
    return e;
  }
  list_link(a);
  rnh_attach(nh);
  const ifa_t *cifa = nh->rnh_ifa;
  uint8_t rtt = cifa != nullptr && (cifa->ifa_flags & IFAF_DEST_DOWN) ? kRttHostDown : kRttHost;
  rtentry_t *rt = rt_add(rtb, 32, prefix, 0, rtt, ifl->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    vc_release(ifl, v.cookie());
    release_vc_nh(nh);
    return ENOMEM;
  }
  nh->rnh_rt = rt;
  if (struct vpci_node *vn = atm_vcnode_of(vc)) vn->vn_nh = nh;
  tell_replicated(ifl, v, vc);
  *out = rt;
  return 0;
}

int vc_route_change(struct rtb *rtb, iff_t *iff, const void *prefix, const void *lladdr, struct rtentry **out) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *rt = host_route(rtb, prefix, ifl->ifl_index);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff != iff) return ENOENT;
  sdl_view v;
  if (int e = sdl_present(lladdr, &v)) return e;
  if (int e = sdl_wellformed(v)) return e;
  rnh_t *nh = rt->rt_nh;
  atmnh *a = anh_of(nh);
  // The old circuit is found by the cookie stored in the next hop, since the request may already
  // name a new one. Without a circuit behind it there is nothing to change.
  uint32_t old_cookie = stored_cookie(a);
  struct vpci_node *vn = vc_of_vpci(ifl, old_cookie);
  if (vn == nullptr) return EINVAL;
  uint32_t old_chan = atm_cookie_word(vn->vn_cookie);
  // A request that carries only the cookie brings no parameters: the
  // circuit keeps its encapsulation and its parameters.
  bool cookie_only = v.params() == nullptr;
  // A circuit without parameters counts as encapsulation 0, so naming a nonzero code for it is a
  // change. A cookie-only request never counts as one.
  bool encap_changed = !cookie_only && (vn->vn_paramlen != 0 ? vn->vn_params[0] != v.encap() : v.encap() != 0);
  // With the same cookie and encapsulation the circuit stays up and only its parameters are
  // updated. Anything else deletes it and builds another under the same route and next hop.
  if (old_cookie == v.cookie() && !encap_changed) {
    if (!cookie_only) {
      if (!rt_is_replicated() || v.params() != nullptr)
        if (int e = atm_vpci_info_change(ifl, old_chan, old_cookie, v.params(), v.paramlen())) return e;
      uint8_t *stored = a->anh_sdl + kSdlHead + a->anh_sdl[9] + kAlenMin;
      // The stored address keeps its length: if it has room for 4 parameter bytes and the request
      // brings 6, four are copied. With no parameters stored the room is 0 and nothing is written.
      int room = a->anh_sdl[10] - kAlenMin;
      memcpy(stored, v.params(), static_cast<size_t>(room < v.paramlen() ? room : v.paramlen()));
    }
  } else {
    // Tested before the old circuit is deleted, so a link address that is too long leaves the
    // route working as before.
    if (!cookie_only && !store_fits(v)) return E2BIG;
    // Only a new cookie: the new circuit takes the old one's parameters,
    // and the stored address keeps them behind the new cookie.
    uint8_t params[ATM_VC_PARAMS_LEN];
    uint16_t paramlen = cookie_only ? vn->vn_paramlen : v.paramlen();
    // The parameters may come from the old circuit's node, so they are copied to the stack before
    // atm_vpci_delete can take that node away.
    if (paramlen != 0) memcpy(params, cookie_only ? vn->vn_params : v.params(), paramlen);
    atm_vpci_delete(ifl, old_chan);
    uint8_t word[4] = {};
    if (rt_is_replicated()) replicated_word(v, word);
    // Overwrites the four cookie bytes and leaves the parameters behind them. The new circuit is
    // therefore found under the new cookie with the old parameters.
    if (cookie_only) put_be32(a->anh_sdl + kSdlHead + a->anh_sdl[9], v.cookie());
    else store_sdl(a, v);
    in_atm_setrewrite(ifl, a->anh_rw);
    struct ifvc *vc = nullptr;
    if (int e = vc_create(ifl, a, v.cookie(), paramlen != 0 ? params : nullptr, paramlen, word, &vc)) return e;
    if (struct vpci_node *nvn = atm_vcnode_of(vc)) nvn->vn_nh = nh;
    rnh_change(nh);
    tell_replicated(ifl, v, vc);
    *out = rt;
    return 0;
  }
  tell_replicated(ifl, v, &vn->vn_vc);
  *out = rt;
  return 0;
}

}  // namespace

// The route leaves the table first, so no lookup can reach a next hop whose circuit is going down.
// The driver is told while the circuit still exists, then the circuit is released, and the next
// hop goes last because both steps read their cookies from it.
void in_atm_rtdelete(ifl_t *ifl, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  struct rtb *rtb = in_pseudo::table_of(nh != nullptr ? nh->rnh_iff : nullptr);
  if (rtb != nullptr) rt_delete(rtb, rt);
  if (nh == nullptr) return;
  nh->rnh_rt = nullptr;
  atmnh *a = anh_of(nh);
  if (a->anh_sdl[0] != 0 && ifl != nullptr) {
    bool present = false;
    (void)vc_notify(ifl, a->anh_cookie, kVcNotifyDelete, &present);
    vc_release(ifl, stored_cookie(a));
  }
  release_vc_nh(nh);
}

// Gives a circuit next hop a new address record. Everything else returns 0 unchanged, which also
// lets the tree walk of repoint_subnet carry on. The output test has to precede the anh_sdl test,
// as other next hops lack that field.
int in_atm_rtchange(ifa_t *ifa, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  if (nh == nullptr || nh->rnh_type == RNH_LOCAL || (nh->rnh_flags & kNhDead)) return 0;
  if (nh->rnh_output != in_atm_output && nh->rnh_output != ifoutput_discard) return 0;
  if (anh_of(nh)->anh_sdl[0] == 0) return 0;
  nh->rnh_ifa = ifa;
  rnh_change(nh);
  return 0;
}

void in_atm_vc_replicated(ifl_t *ifl, const uint8_t *sel, struct ifvc *vc) {
  if (!rt_is_replicated()) return;
  const struct atm_ifd_ops *o = dev_of(ifl)->ifd_atm_ops;
  // The device is told only when bytes 2 or 3 of the selector are set. The identifier is the first
  // two bytes, most significant first: 0x00 0x64 gives 100.
  if (o != nullptr && o->vc_replicated != nullptr && (sel[2] | sel[3]) != 0)
    (void)o->vc_replicated(ifl, static_cast<uint32_t>(sel[0]) << 8 | sel[1], vc);
}

int in_atm_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                     uint8_t nh_type, uint8_t, const void *lladdr, struct rtentry **out) {
  bool backup = rt_is_replicated();
  // A backup engine also accepts the down host type and the discard next hop, the two variants
  // vc_route_add can itself produce from the subnet's state and the device's abilities.
  bool rt_ok = rt_type == kRttHost || (backup && rt_type == kRttHostDown);
  bool nh_ok = nh_type == RNH_UNICAST || (backup && nh_type == RNH_DISCARD);
  if (plen != 32 || !rt_ok || !nh_ok || prefix == nullptr) return EINVAL;
  iff_t *iff = rt_iff_lookup(AF_INET_CODE, ifl_index);
  if (iff == nullptr) return ENOENT;
  if (is_p2p(unit_of(iff))) return EOPNOTSUPP;
  if (rtb == nullptr) rtb = in_pseudo::table_of(iff);
  if (rtb == nullptr) return ENOENT;
  struct rtentry *dummy = nullptr;
  // Lets the helpers store their result without testing for a caller that does not want it.
  if (out == nullptr) out = &dummy;
  switch (op) {
    case IFOP_ADD: return vc_route_add(rtb, iff, prefix, lladdr, out);
    case IFOP_CHANGE: return vc_route_change(rtb, iff, prefix, lladdr, out);
    case IFOP_DELETE: {
      rtentry_t *rt = host_route(rtb, prefix, ifl_index);
      if (rt == nullptr || rt->rt_nh == nullptr) return ENOENT;
      // A device that handles circuit next hops itself has them made as
      // discard next hops: those are the route's own and go with it too.
      rnh_t *nh = rt->rt_nh;
      bool own_discard =
          nh->rnh_type == RNH_DISCARD && nh->rnh_output == ifoutput_discard && anh_of(nh)->anh_sdl[0] != 0;
      if ((nh->rnh_type != RNH_UNICAST && !own_discard) || nh->rnh_iff != iff) return EINVAL;
      in_atm_rtdelete(unit_of(iff), rt);
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

// ---- address requests ----

namespace {

// What an add has built, undone in reverse.
struct add_state {
  struct rtb *rtb;
  iff_t *iff;
  ifa_t *ifa = nullptr;
  rnh_t *dest = nullptr, *bcast = nullptr, *recv = nullptr, *local = nullptr;
};

void drop_nh_route(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  if (nh->rnh_rt != nullptr) rt_delete(rtb, nh->rnh_rt);
  nh->rnh_rt = nullptr;
  // Only transmitting next hops are put on the list by the address code; the reject, broadcast and
  // receive ones are not.
  if (nh->rnh_output == in_atm_output) list_unlink(anh_of(nh));
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

// The circuit node's pointer is cleared before its next hop goes. The address record is freed
// last, since the next hops refer to it through rnh_ifa.
void undo_add(add_state &s) {
  struct vpci_node *vn = s.dest != nullptr ? atm_vcnode_of(ifvc_findnext(unit_of(s.iff), nullptr)) : nullptr;
  if (vn != nullptr && vn->vn_nh == s.dest) vn->vn_nh = nullptr;
  if (s.local != nullptr) in_nhfree(s.local);
  drop_nh_route(s.rtb, s.recv);
  drop_nh_route(s.rtb, s.bcast);
  drop_nh_route(s.rtb, s.dest);
  if (s.ifa != nullptr) free(s.ifa, M_IFADDR);
}

// Makes a next hop with its own /32 route for one of the two broadcast forms. It is attached only
// once the route is in, so a NULL return leaves nothing behind.
rnh_t *host_nh(add_state &s, int type, struct in_addr addr) {
  rnh_t *nh = in_atm_nhalloc(type, s.iff, &addr, rnh_addi_nhindex_or(0));
  if (nh == nullptr) return nullptr;
  nh->rnh_ifa = s.ifa;
  if (type == RNH_RECEIVE) nh->rnh_rtb_id = static_cast<uint16_t>(s.rtb->rtb_id);
  rtentry_t *rt = rt_add(s.rtb, 32, &addr, 0, kRttHost, unit_of(s.iff)->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    rnh_detach(nh);
    return nullptr;
  }
  nh->rnh_rt = rt;
  rnh_attach(nh);
  return nh;
}

// Another address whose destination is the same subnet.
ifa_t *subnet_sharer(iff_t *iff, uint16_t dstlen, uint32_t prefix, const ifa_t *except) {
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    const rnh_t *d = static_cast<const rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
    if (a == except || d == nullptr || d->rnh_rt == nullptr) continue;
    if (d->rnh_rt->rt_plen == dstlen && word_of(d->rnh_rt->rt_prefix) == prefix) return a;
  }
  return nullptr;
}

struct repoint_arg {
  ifa_t *ifa;
};
int repoint_step(void *arg, rtentry_t *rt) {
  if (rt->rt_plen != 32) return 0;
  return in_atm_rtchange(static_cast<repoint_arg *>(arg)->ifa, rt);
}
void repoint_subnet(struct rtb *rtb, iff_t *iff, rnh_t *dest, ifa_t *owner) {
  if (dest == nullptr || dest->rnh_rt == nullptr) return;
  repoint_arg a = {owner};
  (void)rtb->rtb_ops->rn_walk(rtb, dest->rnh_rt, RNW_IFROUTES, unit_of(iff)->ifl_index, nullptr, repoint_step, &a);
}

// Stops at the first circuit route under a subnet.
int first_vc_route(void *arg, rtentry_t *rt) {
  // A nonzero return ends the walk with the route stored in arg; returning 0 moves on to the next
  // one.
  rnh_t *nh = rt->rt_nh;
  if (rt->rt_plen != 32 || nh == nullptr || (nh->rnh_output != in_atm_output && nh->rnh_output != ifoutput_discard) ||
      anh_of(nh)->anh_sdl[0] == 0)
    return 0;
  *static_cast<rtentry_t **>(arg) = rt;
  return 1;
}

// The route of exactly that prefix, of any type.
bool exact_route(struct rtb *rtb, uint16_t plen, const void *prefix) {
  rtentry_t *rt = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, plen, prefix, 0);
  return rt != nullptr && rt->rt_plen == plen && memcmp(rt->rt_prefix, prefix, 4) == 0;
}

void first_vc_nh(iff_t *iff, rnh_t *nh, bool add) {
  ifl_t *ifl = unit_of(iff);
  // The destination next hop is recorded on the unit's first circuit. A unit without one is logged
  // and not treated as an error.
  struct vpci_node *vn = atm_vcnode_of(ifvc_findnext(ifl, nullptr));
  if (vn == nullptr) {
    if (add) kern_log(LOG_DEBUG, "atm_ifarequest:(%s) ADD vn->vn_nh vpcinode not found \n", dev_name(ifl));
    else kern_log(LOG_DEBUG, "%s:(%s) DELETE vpcinode not found \n", "in_atm_ifarequest", dev_name(ifl));
    return;
  }
  vn->vn_nh = add ? nh : nullptr;
  if (add)
    kern_log(LOG_DEBUG, "%s: nh added : vn(0x%p) vn->vn_nh(%p)\n", "in_atm_ifarequest", static_cast<void *>(vn),
             static_cast<void *>(nh));
}

int ifa_add(iff_t *iff, int ifclass, uint16_t dstlen, void *dst, uint16_t locallen, void *local, uint16_t bcastlen,
            void *bcast, uint16_t plen, uint16_t flags, ifa_t **out) {
  add_state s = {in_pseudo::table_of(iff), iff};
  if (s.rtb == nullptr) return ENOENT;
  ifl_t *ifl = unit_of(iff);
  uint32_t ifindex = ifl->ifl_index;
  bool has_dst = dstlen != 0 && dst != nullptr, has_local = locallen != 0 && local != nullptr;
  // Host bits in the destination are cleared for the sharer search and the route. The index is in
  // range because in_atm_ifarequest rejects lengths above 32 before it comes here.
  uint32_t prefix = has_dst ? word_of(dst) & in_netmask[dstlen] : 0;
  ifa_t *sharer = has_dst ? subnet_sharer(iff, dstlen, prefix, nullptr) : nullptr;
  if (has_dst && dstlen == 32 && exact_route(s.rtb, 32, dst)) return EADDRINUSE;
  rtentry_t *vc_route = nullptr;
  if (has_dst && has_local) {
    struct in_addr laddr = {word_of(local)};
    // The new local address may already be a neighbour on this unit. A circuit route for it is
    // remembered and replaced below; a host route whose next hop is not unicast makes the address
    // unusable.
    if (rtentry_t *rt = ip_rtmatch(IP_RTM_IFROUTE, laddr, ifindex, s.rtb); rt != nullptr && rt->rt_plen == 32) {
      if (rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_UNICAST) return EADDRINUSE;
      if (rt->rt_nh->rnh_iff == iff && anh_of(rt->rt_nh)->anh_sdl[0] != 0) vc_route = rt;
    }
    if (sharer != nullptr && is_local_of_subnet(iff, static_cast<rnh_t *>(sharer->ifa_nh[IFA_NH_DEST]), laddr.s_addr))
      return EADDRINUSE;
  }
  struct in_addr ob = {0}, ob2 = {0};
  // Without a broadcast address in the request, ob and ob2 are still worked out: for a /24 subnet
  // they are the all-ones host and the zero host.
  if (int e = in_chkaddrs(ifclass, sharer, plen, dstlen, dst, locallen, local, bcastlen, bcast, &ob, &ob2)) return e;
  s.ifa = static_cast<ifa_t *>(malloc(sizeof(ifa_t), M_IFADDR, M_NOWAIT | M_ZERO));
  if (s.ifa == nullptr) return ENOMEM;
  ifa_t *ifa = s.ifa;
  ifa->ifa_plen = plen;
  ifa->ifa_flags = static_cast<uint16_t>(flags & kIfaKeepFlags);
  ifa->ifa_rtb_id = static_cast<uint16_t>(s.rtb->rtb_id);
  ifa->ifa_iff = iff;
  if (has_local) {
    if (int e = in_nhlocal(local, iff, &s.local)) {
      s.local = nullptr;
      undo_add(s);
      return e;
    }
    ifa->ifa_nh[IFA_NH_LOCAL] = s.local;
  }
  // The subnet already has its routes, so the new record borrows the three next hops and creates
  // none. It also takes over the down state, which belongs to the destination and not to one
  // address.
  if (sharer != nullptr) {
    for (int i : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2}) ifa->ifa_nh[i] = sharer->ifa_nh[i];
    ifa->ifa_flags = static_cast<uint16_t>(ifa->ifa_flags | (sharer->ifa_flags & IFAF_DEST_DOWN));
  } else if (has_dst) {
    // A multipoint subnet's own route rejects: packets reach a neighbour through its /32 circuit
    // route, and an address without one falls through to the reject. On a point-to-point unit the
    // destination itself transmits, with a copy of the family's template.
    int type = ifclass == IN_IFCLASS_P2P ? RNH_UNICAST : RNH_REJECT;
    s.dest = in_atm_nhalloc(type, iff, dst, in_pseudo::ifa_dest_index());
    if (s.dest == nullptr) {
      undo_add(s);
      return ENOMEM;
    }
    s.dest->rnh_ifa = ifa;
    if (type == RNH_UNICAST) {
      atmnh *a = anh_of(s.dest);
      in_atm_iff *f = rec_of(iff);
      memcpy(a->anh_rw, f->iai_rw, sizeof a->anh_rw);
      memcpy(a->anh_cookie, f->iai_cookie, 4);
      a->anh_state |= 1;
      a->anh_ifl = ifl;
      list_link(a);
    }
    rtentry_t *rt = rt_add(s.rtb, dstlen, &prefix, 0, kRttIf, ifindex, 0, s.dest, nullptr);
    if (rt == nullptr) {
      if (type == RNH_UNICAST) list_unlink(anh_of(s.dest));
      rnh_detach(s.dest);
      s.dest = nullptr;
      undo_add(s);
      return ENOMEM;
    }
    s.dest->rnh_rt = rt;
    rnh_attach(s.dest);
    ifa->ifa_nh[IFA_NH_DEST] = s.dest;
    if (type == RNH_UNICAST) first_vc_nh(iff, s.dest, true);
    // The pair of host routes needs an explicit broadcast address, and on a point-to-point unit
    // also a prefix of 1 to 30 bits.
    bool bcast_wanted = bcastlen != 0 && bcast != nullptr &&
                        (ifclass == IN_IFCLASS_SUBNET || (dstlen >= 1 && dstlen <= 30));
    if (bcast_wanted) {
      // A unit that cannot broadcast still accepts packets for the address but does not send to
      // it.
      int btype = ifclass == IN_IFCLASS_SUBNET && (ifl->ifl_status & IN_ATM_IFL_NOBCAST) ? RNH_RECEIVE : RNH_BCAST;
      s.bcast = host_nh(s, btype, ob);
      s.recv = s.bcast != nullptr ? host_nh(s, RNH_RECEIVE, ob2) : nullptr;
      if (s.recv == nullptr) {
        undo_add(s);
        return ENOMEM;
      }
      ifa->ifa_nh[IFA_NH_BCAST] = s.bcast;
      ifa->ifa_nh[IFA_NH_BCAST2] = s.recv;
    }
  }
  // The neighbour's route is removed only now, when no later step can fail. An add that is refused
  // therefore leaves the circuit in place.
  if (vc_route != nullptr) in_atm_rtdelete(ifl, vc_route);
  ifa_t *owner = in_ifaadd(iff, ifa);
  if (sharer != nullptr && owner != nullptr) {
    rnh_t *d = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
    if (d != nullptr && d->rnh_ifa != owner) {
      // The circuits below the subnet are moved to the new owner along with the shared
      // destination, so that both name the same address record.
      if (ifclass == IN_IFCLASS_SUBNET) repoint_subnet(s.rtb, iff, d, owner);
      d->rnh_ifa = owner;
      rnh_change(d);
    }
  }
  *out = ifa;
  return 0;
}

void ifa_withdraw(iff_t *iff, int ifclass, ifa_t *ifa) {
  struct rtb *rtb = in_pseudo::table_of(iff);
  // The record leaves the list first, so the loop below finds only other addresses. Their use of
  // the destination decides whether the subnet's next hops go or merely change hands.
  ifa_t *owner = in_ifadelete(iff, ifa);
  rnh_t *dest = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
  ifa_t *sharer = nullptr;
  for (ifa_t *a = iff->iff_addrs; a != nullptr && dest != nullptr; a = a->ifa_next)
    if (a->ifa_nh[IFA_NH_DEST] == dest) sharer = a;
  if (dest != nullptr && sharer == nullptr) {
    if (ifclass == IN_IFCLASS_SUBNET && dest->rnh_rt != nullptr) {
      // The circuits of the subnet go with it.
      for (rtentry_t *rt = nullptr;; rt = nullptr) {
        (void)rtb->rtb_ops->rn_walk(rtb, dest->rnh_rt, RNW_IFROUTES, unit_of(iff)->ifl_index, nullptr, first_vc_route,
                                    &rt);
        if (rt == nullptr) break;
        // The walk starts over after each deletion, since the route it stopped at no longer
        // exists. It ends when no circuit is left below the subnet, before the subnet's own route
        // is dropped.
        in_atm_rtdelete(unit_of(iff), rt);
      }
    }
    if (dest->rnh_output == in_atm_output) first_vc_nh(iff, nullptr, false);
    drop_nh_route(rtb, static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST2]));
    drop_nh_route(rtb, static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]));
    drop_nh_route(rtb, dest);
  } else if (dest != nullptr) {
    // in_ifadelete names an owner only when the departing address held that mark; otherwise some
    // remaining address on the subnet serves. The next hops must stop pointing at this record
    // before it is freed below.
    ifa_t *to = owner != nullptr ? owner : sharer;
    if (ifclass == IN_IFCLASS_SUBNET) repoint_subnet(rtb, iff, dest, to);
    for (int i : {IFA_NH_DEST, IFA_NH_BCAST, IFA_NH_BCAST2})
      if (rnh_t *nh = static_cast<rnh_t *>(ifa->ifa_nh[i]); nh != nullptr && nh->rnh_ifa == ifa) nh->rnh_ifa = to;
    rnh_change(dest);
  }
  if (rnh_t *l = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])) in_nhfree(l);
  free(ifa, M_IFADDR);
}

// A change of the broadcast address of a multipoint subnet: its two host
// next hops exchange roles.
int change_broadcast(iff_t *iff, ifa_t *ifa, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                     uint16_t bcastlen, void *bcast, uint16_t plen) {
  rnh_t *d = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
  struct in_addr ob = {0}, ob2 = {0};
  if (int e = in_pseudo::subnet_broadcast_check(d, dstlen, dst, locallen, local, bcastlen, bcast, plen, &ob, &ob2))
    return e;
  rnh_t *b = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]);
  rnh_t *r = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST2]);
  if (b == nullptr || r == nullptr || b->rnh_rt == nullptr) return 0;
  // The address is already the active broadcast form, so the request changes nothing here.
  if (word_of(b->rnh_rt->rt_prefix) == ob.s_addr) return 0;
  bool nobcast = unit_of(iff)->ifl_status & IN_ATM_IFL_NOBCAST;
  struct rtb *rtb = in_pseudo::table_of(iff);
  // The next hop whose route holds the new broadcast address becomes it.
  rnh_t *nb = r->rnh_rt != nullptr && word_of(r->rnh_rt->rt_prefix) == ob.s_addr ? r : b;
  rnh_t *nr = nb == r ? b : r;
  nb->rnh_type = nobcast ? RNH_RECEIVE : RNH_BCAST;
  nb->rnh_output = nobcast ? in_recv_output : in_bmcast_output;
  nr->rnh_type = RNH_RECEIVE;
  nr->rnh_output = in_recv_output;
  nr->rnh_rtb_id = static_cast<uint16_t>(rtb->rtb_id);
  // Addresses on one subnet hold copies of the same pointers, so each of them has to see the swap.
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (a->ifa_nh[IFA_NH_DEST] == d) {
      a->ifa_nh[IFA_NH_BCAST] = nb;
      a->ifa_nh[IFA_NH_BCAST2] = nr;
    }
  rnh_change(nb);
  rnh_change(nr);
  return 0;
}

}  // namespace

int in_atm_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                      uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *p5, uint16_t plen,
                      uint16_t flags, ifa_t **out) {
  ifl_t *ifl = unit_of(iff);
  int ifclass = is_p2p(ifl) ? IN_IFCLASS_P2P : IN_IFCLASS_SUBNET;
  // PPP over ATM units carry the PPP destination profile in the fifth
  // pair, as PPP serial units do; other units have none.
  const bool ppp = is_ppp_over_atm(ifl);
  if (len5 != 0 && !ppp) return EINVAL;
  // Has to come before any use of a prefix length, as the lengths index in_netmask, which ends at
  // 32.
  if (int e = in_ifareq_lengths(plen, dstlen, locallen, bcastlen, 0, 0)) return e;
  ifa_t *ifa = in_ppp_ifa_named(iff, dstlen, dst, locallen, local);
  const bool profile = ppp && in_ppp_profile_applies(ifl, flags, false);
  switch (op) {
    case IFOP_ADD: {
      if (ifa != nullptr) return EEXIST;
      // The profile is installed before the address and taken away again if the address cannot be
      // added, so a failed add leaves neither.
      if (profile)
        if (int e = uppp_add_dest_profile(ifl, iff, p5, len5)) return e;
      int e = ifa_add(iff, ifclass, dstlen, dst, locallen, local, bcastlen, bcast, plen, flags, out);
      if (e != 0 && profile) uppp_del_dest_profile(ifl);
      return e;
    }
    case IFOP_CHANGE: {
      if (locallen != 32 || local == nullptr) return EDESTADDRREQ;
      if (ifa == nullptr) return ENOENT;
      if (ifclass == IN_IFCLASS_SUBNET && bcastlen != 0 && bcast != nullptr)
        if (int e = change_broadcast(iff, ifa, dstlen, dst, locallen, local, bcastlen, bcast, plen)) return e;
      uint16_t want = static_cast<uint16_t>(flags & kIfaRequestFlags);
      // Compares just the bits a request may set, so marks such as subnet owner, kept by the
      // address list code, cannot make equal requests look different.
      if (want != (ifa->ifa_flags & kIfaRequestFlags)) {
        ifa->ifa_flags = static_cast<uint16_t>((ifa->ifa_flags & ~kIfaRequestFlags) | want);
        // Returns a record only if the owner mark moved. The circuits and the shared destination
        // then follow it, as they do after an add.
        ifa_t *owner = in_ifachangef(iff, ifa);
        rnh_t *d = static_cast<rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
        if (owner != nullptr && d != nullptr && d->rnh_ifa != owner) {
          if (ifclass == IN_IFCLASS_SUBNET) repoint_subnet(in_pseudo::table_of(iff), iff, d, owner);
          d->rnh_ifa = owner;
          rnh_change(d);
        }
        ifa_changed(ifa);
      }
      *out = ifa;
      return 0;
    }
    case IFOP_DELETE:
      if (ifa == nullptr) return EINVAL;
      ifa_withdraw(iff, ifclass, ifa);
      if (profile) uppp_del_dest_profile(ifl);
      return 0;
    case IFOP_GET:
    case IFOP_GETNEXT: return in_pseudo::ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
    default: return EOPNOTSUPP;
  }
}
