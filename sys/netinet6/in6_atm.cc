// IPv6 over ATM units. The header of a circuit is the unit's VC header
// followed by the bytes of its encapsulation; a point-to-point unit sends
// everything behind the family's header, a multipoint unit has a static
// /128 neighbour route per neighbour whose link socket address names the
// circuit, which is opened with the route and closed with it. Addresses
// are those of frame relay too (in6_circuit.h).

#include "netinet6/in6_atm.h"

#include "net/if_atm.h"
#include "net/if_family.h"
#include "net/if_ml.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_vc.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netinet/in_atm.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_circuit.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_var.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettag/tag_atm.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Next hops are put here by nh_alloc and taken off by release_vc_nh, or by family_delete when it
// drops the last reference itself. The links run through the next hops, so one must leave the list
// before its memory can go.
struct in6_atmnh *in6_atmnh_list;
int in6_atminit_done;

namespace {

constexpr int kAf = AF_INET6_CODE;
constexpr uint64_t kHardDown = 0x4;
constexpr uint32_t kMtuConfigured = 0x800;
constexpr uint32_t kBigDeviceMtu = 4482, kBigFamilyMtu = 4470;
constexpr uint8_t kEncapEoa = 41, kEncapZero32 = 61;
constexpr uint8_t kEncapPppVcmux = 6, kEncapPppLlc = 7, kEncapMlppp = 55;
constexpr int kEoaHdrForMtu = 28;
constexpr uint8_t kAfLink = 18;
constexpr int kSdlHead = 12, kSdlMin = 14;
// An address starts with a four-byte circuit key in network order; whatever follows it is the
// circuit's parameter block. A length of exactly kAlenMin therefore means a key without
// parameters.
constexpr int kAlenMin = 4, kAlenMax = 156;
constexpr uint8_t kRttHost = 9, kRttHostDown = 12;
constexpr uint16_t kHostBits = 128;
constexpr int kVcNotifyAdd = 6, kVcNotifyDelete = 7;
constexpr int kParamEncapByte = 41;  // of the VC parameter block

// One supported encapsulation: len says how many of the bytes go behind the VC header. A row with
// len 0, such as code 4, is still supported and merely adds nothing, unlike a code that has no
// row.
struct encap_row {
  uint8_t code;
  uint8_t len;
  uint8_t bytes[8];
};
constexpr encap_row kEncaps[] = {
    {2, 8, {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x86, 0xdd}},
    {3, 4, {0xfe, 0xfe, 0x03, 0x8e}},
    {4, 0, {}},
    {kEncapPppVcmux, 2, {0x00, 0x57}},
    {kEncapPppLlc, 6, {0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x57}},
    {26, 2, {0x03, 0x8e}},
};

// Codes without a row (41, 55 and 61 among the constants above) give nullptr. Callers then log a
// warning and go on with the VC header alone instead of failing.
const encap_row *encap_of(uint8_t code) {
  for (const encap_row &r : kEncaps)
    if (r.code == code) return &r;
  return nullptr;
}

ifd_t *dev_of(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_dev : nullptr; }
ifl_t *unit_of(const iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }
// Valid only while a6i_iff is the first member of in6_atm_iff. family_delete relies on the same
// layout when it frees the whole record through the iff_t pointer.
in6_atm_iff *rec_of(iff_t *iff) { return reinterpret_cast<in6_atm_iff *>(iff); }
// The cast holds because nh_alloc allocates sizeof(in6_atmnh) for the generic next hop. Tag next
// hops do not come from nh_alloc, which is why in6_atm_nhfree sorts them out before it casts.
in6_atmnh *anh_of(rnh_t *nh) { return reinterpret_cast<in6_atmnh *>(nh); }
// The unit's first VC, NULL when it has none.
struct vpci_node *first_vc(ifl_t *ifl) { return ifl != nullptr ? atm_vcnode_of(ifvc_findnext(ifl, nullptr)) : nullptr; }
bool multipoint(const ifl_t *ifl) { return in6_circuit_multipoint(ifl); }
bool ppp_over_atm(const ifl_t *ifl) {
  return ifl->ifl_encap == kEncapPppVcmux || ifl->ifl_encap == kEncapPppLlc || ifl->ifl_encap == kEncapMlppp;
}
const char *dev_name(const ifl_t *ifl) { return dev_of(ifl) != nullptr ? dev_of(ifl)->ifd_name : ""; }
int vc_hdr_len(ifl_t *ifl) { return in_atm_vc_hdr_len(ifl); }
struct rtb *table6_of(const iff_t *iff) { return rt_table_get(kAf, iff->iff_rtb_id); }

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void list_link(in6_atmnh *a) {
  a->a6nh_next = in6_atmnh_list;
  in6_atmnh_list = a;
}
// Walks the links rather than the nodes, so removing the head needs no special case. An entry that
// is not on the list is left alone.
void list_unlink(in6_atmnh *a) {
  for (in6_atmnh **pp = &in6_atmnh_list; *pp != nullptr; pp = &(*pp)->a6nh_next)
    if (*pp == a) {
      *pp = a->a6nh_next;
      a->a6nh_next = nullptr;
      return;
    }
}

// A header's first word: the VC header word, or its first two bytes on a
// device that keeps only those.
void set_first_word(ifl_t *ifl, uint8_t *rw, const uint8_t word[4]) {
  int n = vc_hdr_len(ifl);
  // The bytes past the second stay as the caller left them, so in6_atm_setrewrite has to have
  // filled the header first. The word has four bytes, which also bounds the VC header length that
  // may be copied here.
  if (n > 2 && !atm_hdr_full(dev_of(ifl), ifl, 0)) n = 2;
  memcpy(rw, word, static_cast<size_t>(n));
}

// ---- the family MTU ----

int family_mtu(ifl_t *ifl, uint32_t requested, uint32_t flags0, uint32_t *out) {
  ifd_t *ifd = dev_of(ifl);
  // This length is the starting value; atm_encap_build gets its address and may replace it, and
  // the sums below use whatever it leaves there.
  int hdr = in6_atm_getrewrite_len(ifl);
  (void)atm_encap_build(ifd, ifl, 0, nullptr, 1, &hdr);
  uint32_t devmtu = ifd->ifd_mtu;
  uint32_t mtu = requested;
  // A nonzero MTU with the configured flag is taken as it stands and is only checked at the end.
  // Any other request is a wish that may be replaced or cut to fit.
  if (!(requested != 0 && (flags0 & kMtuConfigured))) {
    uint8_t code = ifl->ifl_encap;
    // On this device MTU the requested value is ignored. With a 4-byte VC header and encapsulation
    // 2 the header is 12 bytes, and 4470 + 12 is exactly 4482, so the cut below leaves it alone.
    if (devmtu == kBigDeviceMtu) {
      mtu = code == kEncapEoa || code == kEncapZero32 ? 1500 : kBigFamilyMtu;
    } else if (mtu == 0) {
      // With this encapsulation the fixed 28 bytes stand in for the computed header: a device MTU
      // of 1500 gives 1472, where a 12-byte header would give 1488. The replacement also counts in
      // the two checks that follow.
      if (code == kEncapEoa) hdr = kEoaHdrForMtu;
      mtu = devmtu > static_cast<uint32_t>(hdr) ? devmtu - hdr : 0;
    }
    // Cuts an unconfigured request down instead of refusing it: 1500 asked for on a 1500-byte
    // device with a 12-byte header becomes 1488. A header as long as the device MTU or longer
    // gives 0.
    if (mtu + static_cast<uint32_t>(hdr) > devmtu) mtu = devmtu > static_cast<uint32_t>(hdr) ? devmtu - hdr : 0;
  }
  // After the cut above, an unconfigured MTU fails here only when the header alone exceeds the
  // device MTU; otherwise this refuses a configured value that is too large.
  if (mtu + static_cast<uint32_t>(hdr) > devmtu) {
    kern_log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%d ifr=(%d + %d)\n", "atm_check_inet_mtu", ifd->ifd_name,
             static_cast<int>(devmtu), static_cast<int>(mtu), hdr);
    return E2BIG;
  }
  *out = mtu;
  return 0;
}

// ---- the family ----

void build_header(iff_t *iff) {
  ifl_t *ifl = unit_of(iff);
  in6_atm_iff *f = rec_of(iff);
  // A multipoint unit has no single circuit to describe, so its family header stays unbuilt and
  // neighbour_add builds one per next hop. in6_atm_moutput refuses such units for that reason.
  if (multipoint(ifl)) return;
  in6_atm_setrewrite(ifl, f->a6i_rw);
  put_be32(f->a6i_cookie, ifl->ifl_atm_cookie);
}

// The MTU is checked before anything is allocated, and the filter is copied before the family
// becomes visible on the unit. On failure the record is freed here and out is not written; on
// success the attached family owns it until family_delete.
int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out) {
  uint32_t mtu = 0;
  if (int e = family_mtu(ifl, req->ifr_mtu, req->ifr_flags[0], &mtu)) return e;
  auto *f = static_cast<in6_atm_iff *>(malloc(sizeof(in6_atm_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (f == nullptr) return ENOMEM;
  iff_t *iff = &f->a6i_iff;
  iff->iff_procs = &in6_atm_procs;
  iff->iff_mtu = mtu;
  iff->iff_flags = in_pseudo::request_flags(req, 0);
  if (ppp_over_atm(ifl) && !qrv_cap_p->replica) iff->iff_flags |= kHardDown;
  iff->iff_af = kAf;
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  bool changed = false;
  int error = req->ifr_filter != nullptr ? iff_copy_filter(iff, req->ifr_filter, &changed) : 0;
  if (error != 0) {
    free(f, M_IFFAMILY);
    return error;
  }
  build_header(iff);
  // The PPP step runs only once the attach has succeeded, so its failure is the one that must
  // detach again. A failed attach skips both and goes straight to freeing the filter and the
  // record.
  if ((error = iff_attach(ifl, iff)) == 0 && ppp_over_atm(ifl) && (error = uppp_iff_add_handle_tlvs(ifl, iff, req)) != 0)
    iff_detach(iff);
  if (error != 0) {
    iff_free_filter(iff);
    free(f, M_IFFAMILY);
    return error;
  }
  in6_atm_ifinit();
  *out = iff;
  return 0;
}

int family_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, iff_t **out) {
  *out = iff;
  bool ppp_changed = false;
  uint32_t mtu = 0;
  bool negotiated = false;
  if (ppp_over_atm(ifl)) {
    if (int e = uppp_iff_change(ifl, iff, req, &ppp_changed)) return e;
    // Bit 0 of this word ends the request after the PPP part: MTU, filter and flags are not looked
    // at, and the family is announced as changed only if PPP changed something.
    if (req->ifr_word_c & 1) {
      if (ppp_changed) iff_change(iff);
      return 0;
    }
    // With no MTU requested now or configured earlier, the PPP link's pp_mru becomes the family
    // MTU and family_mtu is bypassed. With a pp_mru of 1492 the family gets 1492; a pp_mru of 0
    // falls back to the device-based sum.
    if (req->ifr_mtu == 0 && !(iff->iff_flags & kMtuConfigured))
      if (const struct ppp_ifl *pp = ppp_ifl_of(ifl); pp != nullptr && pp->pp_mru != 0) {
        mtu = pp->pp_mru;
        negotiated = true;
      }
  }
  if (!negotiated)
    if (int e = family_mtu(ifl, req->ifr_mtu, req->ifr_flags[0], &mtu)) return e;
  bool changed = false;
  if (req->ifr_filter != nullptr)
    if (int e = iff_copy_filter(iff, req->ifr_filter, &changed)) return e;
  uint64_t flags = in_pseudo::request_flags(req, iff->iff_flags);
  // A request that changes nothing returns before in_iffchange. The filter needs its own flag
  // because iff_copy_filter has already put it in place by now.
  if (!changed && !ppp_changed && mtu == iff->iff_mtu && flags == iff->iff_flags) return 0;
  return in_iffchange(iff, mtu, flags, req->ifr_word_c);
}

int family_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  if (rnh_t *nh = iff->iff_own_nh) {
    // Drops the reference in6_atm_nhrequest took for the family. The decrement happens only with a
    // positive count, and this branch is entered only when it reaches zero on a next hop already
    // marked RNHF_RELEASE.
    if (nh->rnh_refcnt > 0 && --nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) {
      // Released already (detached while the family held it): the last
      // reference frees or parks it, so nothing here may point at it after.
      iff->iff_own_nh = nullptr;
      if (struct vpci_node *vn = first_vc(ifl); vn != nullptr && vn->vn_nh6 == nh) vn->vn_nh6 = nullptr;
      list_unlink(anh_of(nh));
      rnh_noref(nh);
    } else {
      in6_atm_nhfree(nh);
    }
  }
  // The teardown goes from what depends on the family to the family itself: tag next hops, PPP
  // state, the attachment, the filter and finally the memory, since each earlier step still uses
  // iff.
  tag_iff_nhdelete(iff);
  if (ppp_over_atm(ifl)) uppp_iff_cleanup(iff);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

// Returns a next hop that is on the ATM list but not attached; the caller fills in header and
// cookie, then calls rnh_attach. An unknown type or a failed allocation gives nullptr.
rnh_t *nh_alloc(int type, iff_t *iff, const uint8_t *dst, uint16_t plen, uint32_t index) {
  rnh_output_t output;
  switch (type) {
    case RNH_DISCARD: output = ifoutput_discard; break;
    case RNH_REJECT: output = in6_reject_output; break;
    case RNH_UNICAST: output = in6_atm_output; break;
    case RNH_RECEIVE: output = in6_recv_output; break;
    case RNH_BCAST: output = discard_output; break;  // type 11 discards
    default: return nullptr;
  }
  bool priv = unit_of(iff) != nullptr && ifl_is_private(unit_of(iff));
  rnh_t *nh = rnh_alloc2(sizeof(in6_atmnh), index, priv);
  if (nh == nullptr) return nullptr;
  in6_atmnh *a = anh_of(nh);
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_output = output;
  nh->rnh_iff = iff;
  // Without a destination rnh_addr is not set, and in6_atm_nhfree uses a null rnh_addr to
  // recognise the family's own next hop.
  if (dst != nullptr) {
    a->a6nh_dst.sin6_len = sizeof a->a6nh_dst;
    a->a6nh_dst.sin6_family = kAf;
    // Copies whole bytes, rounding the prefix up: /64 takes 8 bytes, /57 also 8, /128 all 16. plen
    // must not exceed 128, or the copy would run past the address.
    memcpy(a->a6nh_dst.sin6_addr.s6_addr, dst, (plen + 7u) / 8u);
    nh->rnh_addr = &a->a6nh_dst;
  }
  list_link(a);
  return nh;
}

void p2p_dest(iff_t *iff, rnh_t *nh) {
  in6_atmnh *a = anh_of(nh);
  // The whole array is copied, including the length byte at IN6_ATM_RW_MAX that output reads. As
  // this is a copy, a later change of the family header reaches the next hop only through
  // in6_atm_ifchange.
  memcpy(a->a6nh_rw, rec_of(iff)->a6i_rw, sizeof a->a6nh_rw);
  memcpy(a->a6nh_cookie, rec_of(iff)->a6i_cookie, 4);
}

// ---- static neighbours ----

struct sdl_view {
  // Points into the caller's link address without owning it. The bytes there are a 12-byte head,
  // then nlen bytes of name, alen of address and slen of selector; len is the length the address
  // claims for itself.
  const uint8_t *p;
  int len, nlen, alen, slen;
};

// Checks only that there is a link address with a full head. The three inner lengths are still
// unchecked afterwards, so sdl_wellformed must pass before name, address or selector is used.
int sdl_present(const void *lladdr, sdl_view *v) {
  const auto *p = static_cast<const uint8_t *>(lladdr);
  if (p == nullptr || p[1] != kAfLink || p[0] < kSdlMin) return EDESTADDRREQ;
  *v = {p, p[0], p[9], p[10], p[11]};
  return 0;
}

int sdl_wellformed(const sdl_view &v) {
  // The parts must fit in the claimed length: a name of 3, an address of 4 and a selector of 8
  // need 12 + 3 + 4 + 8 = 27 bytes.
  if (kSdlHead + v.nlen + v.alen + v.slen > v.len) return EINVAL;
  if (v.alen < kAlenMin || v.alen > kAlenMax) return EINVAL;
  // In replicated mode the selector carries the start of the circuit's header word, which
  // neighbour_add reads from it, so it must be there in full.
  if (rt_is_replicated() && v.slen != IN6_ATM_SEL_LEN) return EINVAL;
  return 0;
}

// The copy a next hop keeps: zero-filled, with the master's 8-byte
// selector behind the address. A record with a name too long for the
// copy's fixed room is refused (E2BIG), not cut.
int store_sdl(in6_atmnh *a, const sdl_view &v) {
  // Outside replicated mode room for the selector is added whether or not the request had one:
  // name 3 and address 4 are stored as 27 bytes. Both this length and the given one must fit the
  // fixed array.
  int stored = rt_is_replicated() ? v.len : kSdlHead + v.nlen + v.alen + IN6_ATM_SEL_LEN;
  if (stored > IN6_ATM_SDL_MAX || v.len > IN6_ATM_SDL_MAX) {
    kern_log(LOG_ERR, "%s sdl_len (%u) too big, maximum %zu", "in6_atm_rtrequest", static_cast<unsigned>(stored),
             static_cast<size_t>(IN6_ATM_SDL_MAX));
    return E2BIG;
  }
  memset(a->a6nh_sdl, 0, sizeof a->a6nh_sdl);
  // Outside replicated mode the caller's selector is dropped and its place stays zero;
  // in6_atm_getrewrite fills it when the address is asked for. The length bytes copied from the
  // request then no longer match, hence the two stores that follow.
  memcpy(a->a6nh_sdl, v.p, static_cast<size_t>(rt_is_replicated() ? v.len : kSdlHead + v.nlen + v.alen));
  if (!rt_is_replicated()) {
    a->a6nh_sdl[0] = static_cast<uint8_t>(stored);
    a->a6nh_sdl[11] = IN6_ATM_SEL_LEN;
  }
  return 0;
}

const uint8_t *stored_addr(const in6_atmnh *a) { return a->a6nh_sdl + kSdlHead + a->a6nh_sdl[9]; }
// The first four address bytes as a number: 00 05 00 64 gives 0x00050064. This is the value
// vc_of_key compares with ifvc_vcdlci, so it ties a next hop to its circuit.
uint32_t stored_key(const in6_atmnh *a) { return be32(stored_addr(a)); }

// The VC parameters of the stored copy, zeros past what the request gave.
void stored_params(const in6_atmnh *a, uint8_t out[ATM_VC_PARAMS_LEN]) {
  memset(out, 0, ATM_VC_PARAMS_LEN);
  int alen = a->a6nh_sdl[10];
  if (alen <= kAlenMin) return;
  // Parameters start right behind the key, so a name of 3 puts them at 12 + 3 + 4 = 19. An address
  // length of 20 gives 16 bytes of them, and the limits below keep the copy inside both the stored
  // array and the output block.
  int off = kSdlHead + a->a6nh_sdl[9] + kAlenMin;
  int room = IN6_ATM_SDL_MAX - off;
  int n = alen - kAlenMin;
  if (n > room) n = room;
  if (n > ATM_VC_PARAMS_LEN) n = ATM_VC_PARAMS_LEN;
  if (n > 0) memcpy(out, a->a6nh_sdl + off, static_cast<size_t>(n));
}

int vc_notify(ifl_t *ifl, const uint8_t cookie[4], int op) {
  const struct atm_ifd_ops *o = dev_of(ifl)->ifd_atm_ops;
  // A device without ATM operations or without this hook counts as success, so neighbour_add does
  // not fail for lack of anyone to notify.
  return o != nullptr && o->vc_notify != nullptr ? o->vc_notify(ifl, dev_of(ifl), 0, cookie, 0, 0, op) : 0;
}

struct vpci_node *vc_of_key(ifl_t *ifl, uint32_t key) {
  // A VC with the right key but no node is passed over and the search goes on, so a non-null
  // result can be used for its cookie at once.
  for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc))
    if (vc->ifvc_vcdlci == key)
      if (struct vpci_node *vn = atm_vcnode_of(vc)) return vn;
  return nullptr;
}

void vc_release(ifl_t *ifl, uint32_t key) {
  // Does nothing when no circuit has the key. The cookie comes from the circuit's own node, not
  // from the copy in the next hop.
  if (struct vpci_node *vn = vc_of_key(ifl, key)) atm_vpci_delete(ifl, atm_cookie_word(vn->vn_cookie));
}

// Opens the circuit of the stored copy; the header's first word and the
// next hop's cookie take the word the ATM layer chose.
int vc_open(ifl_t *ifl, in6_atmnh *a, uint8_t word[4], struct ifvc **out = nullptr) {
  uint8_t params[ATM_VC_PARAMS_LEN];
  stored_params(a, params);
  bool with_params = a->a6nh_sdl[10] > kAlenMin;
  struct ifvc *vc = nullptr;
  uint32_t key = stored_key(a);
  // An error is returned only if no VC came back with it; when one did, the circuit is treated as
  // open. Parameters are passed as absent, not as a block of zeros, when the address held only a
  // key.
  if (int e = atm_vpci_add(ifl, &vc, key, word, with_params ? params : nullptr,
                           with_params ? ATM_VC_PARAMS_LEN : 0);
      e != 0 && vc == nullptr)
    return e;
  // Replaces just the first word, so the encapsulation bytes and the length byte must already be
  // in place from in6_atm_setrewrite. The cookie is then read back from the header and so agrees
  // with what is sent, even where only two bytes were taken.
  set_first_word(ifl, a->a6nh_rw, word);
  memcpy(a->a6nh_cookie, a->a6nh_rw, 4);
  if (vc != nullptr) {
    ifvc_attached(vc);
    // The second argument is the low 12 bits of the key's upper half: 5 for the key 0x00050064.
    atm_set_ifvc_state(dev_of(ifl), static_cast<uint16_t>((key >> 16) & 0xfff), vc);
  }
  if (out != nullptr) *out = vc;
  return 0;
}

void release_vc_nh(rnh_t *nh) {
  // rnh_detach comes last because the two steps before it still read the next hop. The caller must
  // not use nh afterwards.
  list_unlink(anh_of(nh));
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int neighbour_add(struct rtb *rtb, iff_t *iff, const uint8_t *prefix, const void *lladdr, struct rtentry **out) {
  ifl_t *ifl = unit_of(iff);
  // The covering route on this unit supplies the local address the neighbour is tied to, so
  // without one there is nothing to add to. If the best match is already a /128, the address is
  // taken and the add is refused.
  rtentry_t *cover = ip6_rtmatch(IP6_RTM_IFROUTE, prefix, ifl->ifl_index, rtb);
  if (cover == nullptr || cover->rt_nh == nullptr) return ENOENT;
  if (cover->rt_plen == kHostBits) return EEXIST;
  if (in6_circuit_group_has_local(iff, cover->rt_nh, prefix)) return EEXIST;
  sdl_view v;
  if (int e = sdl_present(lladdr, &v)) return e;
  int hdr = in6_atm_getrewrite_len(ifl), vh = vc_hdr_len(ifl);
  uint32_t devmtu = dev_of(ifl)->ifd_mtu;
  // Counts the family MTU plus the encapsulation bytes without the VC header: 4470 + 12 - 4 = 4478
  // fits a device MTU of 4482. The sum is done in signed 64 bits so it cannot wrap.
  if (static_cast<int64_t>(devmtu) < static_cast<int64_t>(hdr) + iff->iff_mtu - vh) {
    kern_log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%d iff=(%d + %d - %d)\n", "in6_atm_rtrequest", dev_name(ifl),
             static_cast<int>(devmtu), static_cast<int>(iff->iff_mtu), hdr, vh);
    return E2BIG;
  }
  if (int e = sdl_wellformed(v)) return e;
  rnh_t *nh = nh_alloc(RNH_UNICAST, iff, prefix, kHostBits, rnh_addi_nhindex_or(0));
  if (nh == nullptr) return ENOMEM;
  in6_atmnh *a = anh_of(nh);
  // From here on the next hop is on the list, so each failure has to undo what was done so far:
  // first just the next hop, later the circuit too, and after the notification also a delete
  // notice.
  if (int e = store_sdl(a, v)) {
    release_vc_nh(nh);
    return e;
  }
  nh->rnh_ifa = cover->rt_nh->rnh_ifa;
  // Lays down the complete header for the unit; vc_open then overwrites its first word with the
  // one chosen for this circuit.
  in6_atm_setrewrite(ifl, a->a6nh_rw);
  uint8_t word[4] = {};
  memcpy(word, a->a6nh_rw, 4);
  const uint8_t *sel = v.p + kSdlHead + v.nlen + v.alen;
  // A replicated unit starts from the first two bytes of the given selector instead of the unit's
  // own header. sdl_wellformed has made sure in this mode that they exist.
  if (rt_is_replicated()) {
    word[0] = sel[0];
    word[1] = sel[1];
    word[2] = word[3] = 0;
  }
  struct ifvc *vc = nullptr;
  if (int e = vc_open(ifl, a, word, &vc)) {
    release_vc_nh(nh);
    return e;
  }
  if (int e = vc_notify(ifl, a->a6nh_cookie, kVcNotifyAdd)) {
    vc_release(ifl, stored_key(a));
    release_vc_nh(nh);
    return e;
  }
  const ifa_t *cifa = nh->rnh_ifa;
  // The route type follows the address the neighbour hangs on: 12 when it carries
  // IN6_IFAF_ROUTE12, otherwise 9.
  uint8_t rtt = cifa != nullptr && (cifa->ifa_flags & IN6_IFAF_ROUTE12) ? kRttHostDown : kRttHost;
  rtentry_t *rt = rt_add(rtb, kHostBits, prefix, 0, rtt, ifl->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    (void)vc_notify(ifl, a->a6nh_cookie, kVcNotifyDelete);
    vc_release(ifl, stored_key(a));
    release_vc_nh(nh);
    return ENOMEM;
  }
  // The back pointer is set before rnh_attach, so the next hop already knows its route when it is
  // attached. in6_atm_rtdelete clears it again.
  nh->rnh_rt = rt;
  rnh_attach(nh);
  in_atm_vc_replicated(ifl, sel, vc);
  *out = rt;
  return 0;
}

int neighbour_change(struct rtb *rtb, iff_t *iff, const uint8_t *prefix, const void *lladdr, struct rtentry **out) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *rt = in6_circuit_host_route(rtb, prefix, ifl->ifl_index);
  if (rt == nullptr || rt->rt_nh == nullptr) return ENOENT;
  if (rt->rt_nh->rnh_type != RNH_UNICAST) return EINVAL;
  sdl_view v;
  if (int e = sdl_present(lladdr, &v)) return e;
  if (int e = sdl_wellformed(v)) return e;
  rnh_t *nh = rt->rt_nh;
  in6_atmnh *a = anh_of(nh);
  // Must be read before the stored copy is overwritten, since the old key is the only way to find
  // the circuit now open.
  uint32_t old_key = stored_key(a);
  struct vpci_node *vn = vc_of_key(ifl, old_key);
  if (vn == nullptr) return EINVAL;
  kern_log(LOG_DEBUG, "%s: ocookie=%x\n", "in6_atm_rtrequest", atm_cookie_word(vn->vn_cookie));
  // A scratch copy that is never listed or attached. A link address that store_sdl refuses thus
  // leaves the next hop and its circuit untouched.
  in6_atmnh fresh;
  memset(&fresh, 0, sizeof fresh);
  if (int e = store_sdl(&fresh, v)) return e;
  uint8_t oldp[ATM_VC_PARAMS_LEN], newp[ATM_VC_PARAMS_LEN];
  stored_params(a, oldp);
  stored_params(&fresh, newp);
  *out = rt;
  // With the same key and the same encapsulation byte the circuit stays open and only its
  // parameters change. Anything else needs the old circuit closed and a new one opened.
  if (stored_key(&fresh) == old_key && oldp[kParamEncapByte] == newp[kParamEncapByte]) {
    // A backup's request without parameters leaves the circuit's and the
    // stored copy's as they are.
    bool given = fresh.a6nh_sdl[10] > kAlenMin;
    if (rt_is_replicated() && !given) return 0;
    // The circuit is changed before the stored copy, so on failure the copy still describes what
    // is running. The header does not change on this path, so no rnh_change is needed.
    if (int e = atm_vpci_info_change(ifl, atm_cookie_word(vn->vn_cookie), old_key, newp, ATM_VC_PARAMS_LEN))
      return e;
    memcpy(a->a6nh_sdl, fresh.a6nh_sdl, sizeof a->a6nh_sdl);
    return 0;
  }
  atm_vpci_delete(ifl, atm_cookie_word(vn->vn_cookie));
  memcpy(a->a6nh_sdl, fresh.a6nh_sdl, sizeof a->a6nh_sdl);
  // Rebuilds the header from the unit, so that vc_open starts from the unit's word and not from
  // the one the closed circuit used.
  in6_atm_setrewrite(ifl, a->a6nh_rw);
  uint8_t word[4] = {};
  memcpy(word, a->a6nh_rw, 4);
  if (int e = vc_open(ifl, a, word)) return e;
  rnh_change(nh);
  return 0;
}

int neighbour_delete(struct rtb *rtb, iff_t *iff, const uint8_t *prefix) {
  ifl_t *ifl = unit_of(iff);
  rtentry_t *rt = in6_circuit_host_route(rtb, prefix, ifl->ifl_index);
  if (rt == nullptr || rt->rt_nh == nullptr) return ENOENT;
  if (rt->rt_nh->rnh_type != RNH_UNICAST) return EINVAL;
  kern_log(LOG_DEBUG, "%s: ocookie=%x\n", "in6_atm_rtrequest", be32(anh_of(rt->rt_nh)->a6nh_cookie));
  in6_atm_rtdelete(ifl, rt);
  return 0;
}

// ---- output ----

int atm_send(iff_t *iff, struct mbuf *m, int flags, const uint8_t *hdr, int hdrlen, uint32_t cookie) {
  ifl_t *ifl = unit_of(iff);
  ifd_t *ifd = dev_of(ifl);
  bool fragment = false;
  uint32_t mtu = ip6_getpmtu(iff, m, &fragment);
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  uint32_t bytes = 0, packets = 0;
  int error;
  // Fragments when the path lookup asks for it or the packet is larger than the MTU; a packet of
  // exactly the MTU goes out whole.
  if (fragment || static_cast<uint32_t>(m->m_pkthdr.len) > mtu) {
    struct mbuf *chain = nullptr;
    if ((error = ip6_fragment(m, flags, mtu, hdr, hdrlen, &chain)) != 0) return error;
    for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) {
      // Each fragment is a packet of its own and needs the unit's index again. The totals are
      // taken here because ip6_flush hands the chain on.
      RAW_IF_OUT_IFL(f) = ifl->ifl_index;
      bytes += static_cast<uint32_t>(f->m_pkthdr.len);
      packets++;
    }
    error = ip6_flush(chain, 0, ifd);
  } else {
    // Asks for the header and the device's headroom together, then gives the headroom back by
    // moving the start forward. With a 12-byte header the packet ends up exactly 12 bytes longer,
    // and the free space in front remains.
    if ((m = m_prepend_room(m, hdrlen + atm_max_linkhdr_len, M_NOWAIT)) == nullptr) return ENOBUFS;
    // The device's share of headroom stays free in front of the header.
    m->m_data += atm_max_linkhdr_len;
    m->m_len -= atm_max_linkhdr_len;
    m->m_pkthdr.len -= atm_max_linkhdr_len;
    memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(hdrlen));
    // Read before the packet is handed to ifd_output, after which m must not be touched. It
    // includes the header just written.
    bytes = static_cast<uint32_t>(m->m_pkthdr.len);
    packets = 1;
    error = ifd_output(ifd, m);
  }
  // Counts only successful sends; the cookie tells the ATM layer which circuit to credit.
  if (error == 0) atm_incr_local_output_stats(ifl, cookie, bytes, packets);
  return error;
}

}  // namespace

namespace {
// Filled by position, so the order must match the members of in6_circuit_ops.
// in6_circuit_ifarequest gets this table and through it creates and removes next hops with the
// functions here.
const struct in6_circuit_ops kOps = {nh_alloc, p2p_dest, in6_atm_output, in6_atm_nhfree, in6_atm_rtdelete,
                                     in6_atm_rtchange};
}  // namespace

const struct iff_procs in6_atm_procs = {
    .nhresolve = tag_atmnhresolve_v6,
    .nhrequest = in6_atm_nhrequest,
    .rtrequest = in6_atm_rtrequest,
    .moutput = in6_atm_moutput,
    .ifarequest = in6_atm_ifarequest,
    .nhfree = in6_atm_nhfree,
    .getrewrite = in6_atm_getrewrite,
    .mfilter = nullptr,
    .ifchange = in6_atm_ifchange,
};

// Writes the VC header, the encapsulation bytes behind it, and the total length at index
// IN6_ATM_RW_MAX, so place needs at least one byte more than that. A 4-byte VC header with
// encapsulation 2 stores a length of 12.
void in6_atm_setrewrite(ifl_t *ifl, uint8_t *place) {
  ifd_t *ifd = dev_of(ifl);
  int vh = vc_hdr_len(ifl);
  memcpy(place, ifl->ifl_atm_vchdr, static_cast<size_t>(vh));
  // Where only the first two bytes of the VC header count, the rest are cleared so that no part of
  // the unit's word remains in them.
  if (vh > 2 && !atm_hdr_full(ifd, ifl, 0)) memset(place + 2, 0, static_cast<size_t>(vh - 2));
  int extra = 0;
  if (const encap_row *r = encap_of(ifl->ifl_encap)) {
    memcpy(place + vh, r->bytes, r->len);
    extra = r->len;
  } else {
    kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "in6_atm_setrewrite", ifl->ifl_encap);
  }
  place[IN6_ATM_RW_MAX] = static_cast<uint8_t>(vh + extra);
  kern_log(LOG_DEBUG, "%s: rwlen=%d rwdata= %02x %02x %02x %02x %02x %02x %02x %02x cookie_len=%d\n",
           "in6_atm_setrewrite", vh + extra, place[0], place[1], place[2], place[3], place[4], place[5], place[6],
           place[7], vh);
}

// Has to give the same sum that in6_atm_setrewrite stores, because MTU checks use this value while
// output uses the stored one.
int in6_atm_getrewrite_len(ifl_t *ifl) {
  int vh = vc_hdr_len(ifl);
  if (const encap_row *r = encap_of(ifl->ifl_encap)) return vh + r->len;
  kern_log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "in6_atm_getrewrite_len", ifl->ifl_encap);
  return vh;
}

void in6_atm_ifinit(void) {
  // family_add calls this after every successful add. Without the guard the second family would
  // empty a list that still holds the first one's next hops.
  if (in6_atminit_done) return;
  in6_atmnh_list = nullptr;
  in6_atminit_done = 1;
}

int in6_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  if (out != nullptr) *out = op == IFOP_CHANGE ? iff : nullptr;
  switch (op) {
    case IFOP_ADD: return req != nullptr ? family_add(ifl, req, out) : EINVAL;
    case IFOP_CHANGE: return req != nullptr ? family_change(ifl, iff, req, out) : EINVAL;
    case IFOP_DELETE: return family_delete(ifl, iff, out);
    default: return EOPNOTSUPP;
  }
}

int in6_atm_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  if (int e = in6_circuit_output_refused(iff)) return in_pseudo::drop(iff, m, e, e == ENOBUFS);
  // The checks get the packet by address and may replace it. A true return means they have settled
  // its fate, and result is then the answer even when it is 0.
  if (int result; in6_tun_checks_end(nh, iff, &m, flags, true, &result)) return result;
  in6_atmnh *a = anh_of(nh);
  return atm_send(iff, m, flags, a->a6nh_rw, a->a6nh_rw[IN6_ATM_RW_MAX], be32(a->a6nh_cookie));
}

// Sends with the family's header and cookie instead of those of a next hop, which works only where
// the unit has a single circuit.
int in6_atm_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh) {
  if (multipoint(unit_of(iff))) return in_pseudo::drop(iff, m, EPROTONOSUPPORT, false);
  if (int e = in6_circuit_output_refused(iff)) return in_pseudo::drop(iff, m, e, e == ENOBUFS);
  if (int result; in6_tun_checks_end(nh, iff, &m, 0, false, &result)) return result;
  in6_atm_iff *f = rec_of(iff);
  return atm_send(iff, m, 0, f->a6i_rw, f->a6i_rw[IN6_ATM_RW_MAX], be32(f->a6i_cookie));
}

// Hands out one shared next hop per family, created on the first request; index matters only then.
// A tag other than null_tag gets a tag next hop built on top of the shared one.
int in6_atm_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *gateway, uint32_t index,
                      uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST || gateway != nullptr || multipoint(unit_of(iff))) return EOPNOTSUPP;
  if (tag_flag != 0) return EINVAL;
  if (iff->iff_own_nh == nullptr) {
    rnh_t *nh = nh_alloc(RNH_UNICAST, iff, nullptr, 0, rnh_addi_nhindex_or(index));
    if (nh == nullptr) return ENOMEM;
    // This is the family's own reference, dropped again in family_delete. The first-reference step
    // is needed when the count leaves zero on a next hop marked RNHF_RELEASE.
    if (nh->rnh_refcnt++ == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_firstref(nh);
    nh->rnh_kflags |= RNHKF_IFNH;
    // Header and cookie are filled in before rnh_attach, so the next hop is complete when it is
    // attached.
    p2p_dest(iff, nh);
    iff->iff_own_nh = nh;
    rnh_attach(nh);
  }
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_atmnhrequest_v6(rtb, iff->iff_own_nh, out, tag);
  *out = iff->iff_own_nh;
  return 0;
}

void in6_atm_nhfree(rnh_t *nh) {
  if (nh->rnh_kflags & RNHKF_IS_TAG) {
    tag_atm_nhfree(nh);
    return;
  }
  iff_t *iff = nh->rnh_iff;
  // Only the family's own next hop has no destination. Clearing the pointer lets a later request
  // create a new one instead of returning one that is gone.
  if (nh->rnh_addr == nullptr && iff != nullptr && iff->iff_own_nh == nh) iff->iff_own_nh = nullptr;
  // The unit's VC never keeps a next hop that is gone.
  if (struct vpci_node *vn = iff != nullptr ? first_vc(unit_of(iff)) : nullptr; vn != nullptr && vn->vn_nh6 == nh)
    vn->vn_nh6 = nullptr;
  release_vc_nh(nh);
}

// Returns a length and sets out to bytes inside the next hop, which the caller must not free.
// Operation 0 gives the whole header, 2 its VC part and 3 the stored link address; 0 with a null
// pointer means there is nothing to give.
int in6_atm_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  in6_atmnh *a = anh_of(nh);
  ifl_t *ifl = unit_of(nh->rnh_iff);
  switch (op) {
    case 0:
      if (nh->rnh_type != RNH_UNICAST) return 0;
      *out = a->a6nh_rw;
      return a->a6nh_rw[IN6_ATM_RW_MAX];
    case 2:
      if (nh->rnh_type != RNH_UNICAST || ifl == nullptr) return 0;
      *out = a->a6nh_rw;
      return vc_hdr_len(ifl);
    case 3: {
      // A stored length of 0 marks a next hop that never got a neighbour address, as on a
      // point-to-point unit.
      if ((nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD) || ifl == nullptr || a->a6nh_sdl[0] == 0)
        return 0;
      uint8_t *sdl = a->a6nh_sdl;
      int at = kSdlHead + sdl[9] + sdl[10];
      // The selector must lie inside the stored length before it is written: with name 3 and
      // address 4 it starts at 19, so the address must be at least 27 bytes long.
      if (sdl[11] < IN6_ATM_SEL_LEN || at + IN6_ATM_SEL_LEN > sdl[0]) return 0;
      uint8_t *sel = sdl + at;
      // The selector is rebuilt on each call from the current state, so what was stored there
      // earlier does not survive. Where the device has ATM_CAP_VC_NH, byte 3 tells unicast from
      // discard and the last four bytes carry the cookie.
      memset(sel, 0, IN6_ATM_SEL_LEN);
      (void)atm_vc_id(dev_of(ifl), 0, 0, stored_addr(a), 3, sel);
      if (atm_capable(dev_of(ifl), ATM_CAP_VC_NH)) {
        sel[2] = 0;
        sel[3] = nh->rnh_type == RNH_UNICAST ? 1 : 0;
        memcpy(sel + 4, a->a6nh_cookie, 4);
      }
      sdl[1] = kAfLink;
      *out = sdl;
      return sdl[0];
    }
    default: return 0;
  }
}

int in6_atm_nhchange(rnh_t *nh, int type) {
  if (type != RNH_UNICAST) return EINVAL;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = in6_atm_output;
  rnh_change(nh);
  // The route is reported only when the next hop has one and a family through which to find its
  // table.
  if (nh->rnh_rt != nullptr && nh->rnh_iff != nullptr)
    rts_rt_ifstate_change_for_type(table6_of(nh->rnh_iff), nh->rnh_rt, 1);
  return 0;
}

int in6_atm_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change) {
  ifl_t *ifl = unit_of(iff);
  if (ifl_change & 0x2) {
    build_header(iff);
    in6_atm_iff *f = rec_of(iff);
    for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
      rnh_t *nh = static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]);
      // Touches only subnet next hops that send through in6_atm_output; others do not use the
      // circuit header.
      if (nh == nullptr || nh->rnh_output != in6_atm_output) continue;
      in6_atmnh *a = anh_of(nh);
      // The encapsulation bytes and the length byte of the copy stay as they were; just the first
      // word and the cookie follow the family. rnh_change then announces the new header.
      set_first_word(ifl, a->a6nh_rw, f->a6i_rw);
      memcpy(a->a6nh_cookie, f->a6i_cookie, 4);
      kern_log(LOG_DEBUG, "%s: NH: a6nh_rw=0x%x ifa=0x%p rnh=%p\n", "in6_atm_ifchange", be32(a->a6nh_rw),
               static_cast<void *>(ifa), static_cast<void *>(nh));
      rnh_change(nh);
    }
  }
  if (ifd_change & 0x4) {
    uint32_t over = static_cast<uint32_t>(in6_atm_getrewrite_len(ifl) - vc_hdr_len(ifl));
    uint32_t devmtu = dev_of(ifl)->ifd_mtu;
    uint32_t mtu = devmtu > over ? devmtu - over : 0;
    // Only ever lowers the MTU. With 8 encapsulation bytes, a device that drops to 1500 takes a
    // family at 4470 down to 1492, while a device that grows leaves the family as it is.
    if (mtu < iff->iff_mtu) (void)in_iffchange(iff, mtu, iff->iff_flags, iff->iff_change_word);
  }
  return 0;
}

int in6_atm_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                      uint8_t nh_type, uint8_t, const void *lladdr, struct rtentry **out) {
  if (plen != kHostBits || prefix == nullptr) return EINVAL;
  // Replicated requests may leave the next-hop type at 0 and may carry route type 12; otherwise
  // only a unicast next hop and route type 9 are accepted.
  if (!(nh_type == RNH_UNICAST || (rt_is_replicated() && nh_type == 0))) return EINVAL;
  if (rt_type != kRttHost && !(rt_is_replicated() && rt_type == kRttHostDown)) return EINVAL;
  iff_t *iff = rt_iff_lookup(kAf, ifl_index);
  if (iff == nullptr || iff->iff_ifl == nullptr) return ENOENT;
  if (!multipoint(iff->iff_ifl)) return EOPNOTSUPP;
  if (rtb == nullptr) rtb = table6_of(iff);
  if (rtb == nullptr) return ENOENT;
  const auto *p = static_cast<const uint8_t *>(prefix);
  switch (op) {
    case IFOP_ADD: return neighbour_add(rtb, iff, p, lladdr, out);
    case IFOP_CHANGE: return neighbour_change(rtb, iff, p, lladdr, out);
    case IFOP_DELETE: return neighbour_delete(rtb, iff, p);
    default: return EOPNOTSUPP;
  }
}

// A point-to-point unit's VC records the next hop of the family's subnet
// while an address has one.
int in6_atm_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                       void *p3, uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  ifl_t *ifl = unit_of(iff);
  // Gives the address's subnet next hop only when the unit is point-to-point and the next hop is
  // unicast; the add and delete sides share this test so that both act on the same addresses.
  auto p2p_subnet = [ifl](const ifa_t *ifa) -> rnh_t * {
    auto *nh = ifa != nullptr ? static_cast<rnh_t *>(ifa->ifa_nh[IN6_IFA_SUBNET_NH]) : nullptr;
    return nh != nullptr && !multipoint(ifl) && nh->rnh_type == RNH_UNICAST ? nh : nullptr;
  };
  bool had_subnet = false;
  // The lookup must come before the request, which removes the address. The lengths are checked
  // here because in6_circuit_ifarequest has not seen them yet.
  if (op == IFOP_DELETE && dlen <= kHostBits && llen <= kHostBits)
    had_subnet = p2p_subnet(in6_ifaget(iff, dlen != 0 ? static_cast<const uint8_t *>(dst) : nullptr, dlen,
                                       llen != 0 ? static_cast<const uint8_t *>(local) : nullptr, llen)) != nullptr;
  const int e = in6_circuit_ifarequest(&kOps, iff, op, dlen, dst, llen, local, len3, p3, plen, flags, out);
  if (e != 0) return e;
  if (op == IFOP_ADD) {
    rnh_t *nh = p2p_subnet(*out);
    if (nh == nullptr) return 0;
    struct vpci_node *vn = first_vc(ifl);
    // A missing VC is only logged; the address has been added by then and the request still
    // succeeds.
    if (vn == nullptr) {
      kern_log(LOG_DEBUG, "atm_ifarequest:(%s) ADD vn vpcinode not found \n", dev_name(ifl));
      return 0;
    }
    vn->vn_nh6 = nh;
    kern_log(LOG_DEBUG, "%s: nh added: vn(%p) vn->vn_nh6(%p)\n", "in6_atm_ifarequest", static_cast<void *>(vn),
             static_cast<void *>(nh));
  } else if (op == IFOP_DELETE && had_subnet) {
    struct vpci_node *vn = first_vc(ifl);
    if (vn == nullptr) kern_log(LOG_ALERT, "%s:(%s) DELETE vpcinode not found \n", "in6_atm_ifarequest", dev_name(ifl));
    else vn->vn_nh6 = nullptr;
  }
  return 0;
}

void in6_atm_rtdelete(ifl_t *ifl, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  // The route is taken out of the next hop's own table, or of table 0 when the family is unknown.
  // It goes first, so that lookups stop reaching the next hop before its circuit is closed.
  struct rtb *rtb = nh != nullptr && nh->rnh_iff != nullptr ? table6_of(nh->rnh_iff) : rt_table_get(kAf, 0);
  if (rtb != nullptr) rt_delete(rtb, rt);
  if (nh == nullptr) return;
  nh->rnh_rt = nullptr;
  in6_atmnh *a = anh_of(nh);
  // A stored link address means this next hop opened a circuit. The notice is sent while the
  // circuit still exists, and the key is read before release_vc_nh lets go of the next hop.
  if (a->a6nh_sdl[0] != 0 && ifl != nullptr) {
    (void)vc_notify(ifl, a->a6nh_cookie, kVcNotifyDelete);
    vc_release(ifl, stored_key(a));
  }
  release_vc_nh(nh);
}

void in6_atm_rtchange(ifa_t *ifa, struct rtentry *rt) {
  rnh_t *nh = rt->rt_nh;
  // Leaves alone receive next hops, detached ones and those already tied to this address, so
  // rnh_change is called only for a real move.
  if (nh == nullptr || nh->rnh_type == RNH_RECEIVE || (nh->rnh_flags & RNHF_DETACHED) || nh->rnh_ifa == ifa) return;
  nh->rnh_ifa = ifa;
  rnh_change(nh);
}
