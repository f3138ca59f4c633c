// ISO over Ethernet units (plain, tagged, IRB and logical-tunnel units)
// and FDDI units: the family with its MTU and group addresses, on
// Ethernet one neighbour next hop per (unit, MAC) kept in a patricia tree
// (FDDI families carry ES-IS and IS-IS PDUs only), the 802.3 or FDDI
// header with its LLC octets in front of CLNP, ES-IS and IS-IS PDUs (CLNP
// segmentation for longer PDUs), and the sender's record of received
// frames.

#include "netiso/iso_link.h"

#include "libkern/patricia.h"
#include "net/ether_link.h"
#include "net/if_ether.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_lt.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/raw_if.h"
#include "net/rt_nexthop.h"
#include "netiso/clnp.h"
#include "netiso/iso_lt.h"
#include "netiso/iso_var.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "netvpls/vpls_irb.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

using namespace ether_link;

namespace {

// Request-owned bits of the two flag words, and the kernel's own bits a
// change keeps.
constexpr uint32_t kReqFlags0 = 0x29fff93bu, kReqFlags0Replica = 0x29fff93fu, kReqFlags1 = 0x3641feu;
constexpr uint32_t kKeep0 = 0xd60006c4u, kKeep0Replica = 0xd60006c0u, kKeep1 = 0xffc9be01u;

constexpr uint32_t kMinMtu = 64;
constexpr uint32_t kMaxLengthMtu = 1497;  // the largest PDU an 802.3 length field carries with LLC
constexpr int kLlcLen = 3;
constexpr uint8_t kLlc[kLlcLen] = {0xfe, 0xfe, 0x03};
constexpr uint16_t kJumboLlc = 0x8870;
constexpr uint16_t kMaxLength = 1500;
constexpr int kMaxHdr = LT_PREFIX_LEN + 2 * ETHER_ADDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN + 2 + kLlcLen;
constexpr uint32_t kPktMcast = 0x100;
constexpr uint16_t kNoEtherDevKind = 29;
constexpr uint8_t kNhFlags = 0x05;
constexpr int kNhRecordLen = 18;
constexpr int kKeyLen = 12;

// The encapsulations of logical-tunnel units that carry their own MAC.
constexpr uint8_t kLtOwnMac[] = {14, 27, 39, 45, 46, 49, 50, 57};

struct iso_ether_nh {
  rnh_t ien_rnh;
  uint8_t ien_sdl[kNhRecordLen];  // the request's record: length, family 13, ..., the MAC at 12
};

struct nh_node {
  struct patnode nn_node;
  uint8_t nn_key[kKeyLen];  // unit index, MAC, two zero octets
  rnh_t *nn_nh;
};

struct patroot iso_ether_nhroot;
bool nhroot_ready;

uint32_t req_mask0() { return qrv_cap_p->replica ? kReqFlags0Replica : kReqFlags0; }
uint32_t keep_mask0() { return qrv_cap_p->replica ? kKeep0Replica : kKeep0; }

void make_key(uint8_t *key, uint32_t ifl_index, const uint8_t *mac) {
  memset(key, 0, kKeyLen);
  memcpy(key, &ifl_index, sizeof ifl_index);
  if (mac != nullptr) memcpy(key + sizeof ifl_index, mac, ETHER_ADDR_LEN);
}

nh_node *node_of(struct patnode *pn) { return reinterpret_cast<nh_node *>(pn); }

uint32_t key_unit(const nh_node *n) {
  uint32_t u;
  memcpy(&u, n->nn_key, sizeof u);
  return u;
}

iso_ether_nh *ether_nh(rnh_t *nh) { return reinterpret_cast<iso_ether_nh *>(nh); }
const uint8_t *nh_mac(rnh_t *nh) { return ether_nh(nh)->ien_sdl + ISO_SDL_DATA; }

bool lt_has_own_mac(const ifl_t *ifl) {
  for (uint8_t e : kLtOwnMac)
    if (ifl->ifl_encap == e) return true;
  return false;
}

// The source MAC of a unit's frames: the device's, or on logical-tunnel
// units the unit's own where its encapsulation gives it one. A tunnel
// unit without one sends with the device's.
const uint8_t *source_mac(const ifl_t *ifl) {
  if (is_lt(ifl) && lt_has_own_mac(ifl))
    if (const uint8_t *own = lt_ifl_mac(ifl)) return own;
  return device_mac(dev_of(ifl));
}

// The tags a unit's frames carry behind the addresses: the VLAN record's
// (one tag, or both of a doubly tagged unit) or the bridge domain's on IRB
// units. Their length.
int unit_tags(uint8_t *p, const ifl_t *ifl) {
  if (is_irb(ifl)) return write_tags(p, ifl);
  const ether_vlan_rec *v = ether_ifl_vlan(tagging_unit(ifl));
  if (v == nullptr) return 0;
  if (v->evr_ntags < 2) {
    put16(p, v->evr_tpid);
    put16(p + 2, v->evr_vid);
    return ETHER_VLAN_ENCAP_LEN;
  }
  put16(p, v->evr_tpid);
  put16(p + 2, v->evr_vid);
  put16(p + 4, v->evr_tpid2);
  put16(p + 6, v->evr_vid2);
  return 2 * ETHER_VLAN_ENCAP_LEN;
}

uint16_t length_value(int pdu_len) {
  return pdu_len + kLlcLen <= kMaxLength ? static_cast<uint16_t>(pdu_len + kLlcLen) : kJumboLlc;
}

// The MTU of an IRB unit (its own, else its device's room) less the LLC.
uint32_t irb_family_mtu(const ifl_t *ifl) {
  uint32_t unit = ether_ifl_mtu(ifl);
  if (unit == 0xffffffffu) unit = dev_of(ifl) != nullptr ? dev_of(ifl)->ifd_mtu : 0;
  return unit > kLlcLen ? unit - kLlcLen : 0;
}

// The room a PDU has on a plain unit's device: its MTU less the link
// header and the LLC.
uint32_t device_room(const ifl_t *ifl) {
  const ifd_t *ifd = dev_of(ifl);
  uint32_t hdr = link_hdr_len(ifd) + kLlcLen;
  return ifd->ifd_mtu > hdr ? ifd->ifd_mtu - hdr : 0;
}

// An add takes the device's room, or the request when smaller; a change
// without a request, or with one above the room, takes the room up to
// what an 802.3 length carries.
uint32_t family_mtu(const ifl_t *ifl, uint32_t requested, bool change) {
  if (is_irb(ifl)) return requested != 0 ? requested : irb_family_mtu(ifl);
  uint32_t room = device_room(ifl);
  if (!change) return requested != 0 && requested < room ? requested : room;
  if (requested == 0 || requested > room) return room < kMaxLengthMtu ? room : kMaxLengthMtu;
  return requested;
}

int nh_detach_from_node(nh_node *n) {
  rnh_t *nh = n->nn_nh;
  if (!patricia_delete(&iso_ether_nhroot, &n->nn_node)) panic("%s: node not found\n", "iso_ether_nh_node_delete");
  free(n, M_ISONH);
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
  return 0;
}

// Calls fn on every neighbour node of a unit, in key order; fn may delete
// the node it is given.
template <typename Fn>
void iff_nh_walker(uint32_t ifl_index, Fn fn) {
  uint8_t key[kKeyLen];
  make_key(key, ifl_index, nullptr);
  struct patnode *pn = patricia_getnext(&iso_ether_nhroot, kKeyLen, key, true);
  while (pn != nullptr && key_unit(node_of(pn)) == ifl_index) {
    struct patnode *next = patricia_find_next(&iso_ether_nhroot, pn);
    fn(node_of(pn));
    pn = next;
  }
}

int family_add(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter,
               const struct iso_link_procs *procs, uint32_t mtu) {
  auto *iff = static_cast<iff_t *>(malloc(sizeof(iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
  if (iff == nullptr) return ENOMEM;
  iff->iff_procs = &procs->ilp_procs;
  iff->iff_af = AF_ISO;
  iff->iff_flags = uint64_t{req->ifr_flags[1] & kReqFlags1} << 32 | (req->ifr_flags[0] & req_mask0());
  iff->iff_rtb_id = req->ifr_rtb_id;
  iff->iff_ifl = ifl;
  iff->iff_mtu = mtu;
  int error = iso_i802_filter_add(ifl);
  if (error != 0) {
    free(iff, M_IFFAMILY);
    return error;
  }
  bool changed = false;
  if (filter != nullptr) error = iff_copy_filter(iff, filter, &changed);
  if (error == 0) error = iff_attach(ifl, iff);
  if (error != 0) {
    iff_free_filter(iff);
    iso_i802_filter_remove(ifl);
    free(iff, M_IFFAMILY);
    return error;
  }
  *out = iff;
  return 0;
}

int family_change(iff_t *iff, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter, uint32_t mtu) {
  *out = iff;
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
  uint32_t mask0 = req_mask0();
  uint32_t f0 = req->ifr_flags[0] & mask0, f1 = req->ifr_flags[1] & kReqFlags1;
  uint32_t old0 = static_cast<uint32_t>(iff->iff_flags), old1 = static_cast<uint32_t>(iff->iff_flags >> 32);
  if (!changed && mtu == iff->iff_mtu && (old0 & mask0) == f0 && (old1 & kReqFlags1) == f1) return 0;
  return iso_iffchange(iff, mtu, f0 | (old0 & keep_mask0()), f1 | (old1 & kKeep1));
}

int family_delete(ifl_t *ifl, iff_t *iff, iff_t **out) {
  iff_nh_walker(ifl->ifl_index, nh_detach_from_node);
  iff_detach(iff);
  iff_free_filter(iff);
  free(iff, M_IFFAMILY);
  iso_i802_filter_remove(ifl);
  *out = nullptr;
  return 0;
}

int send_one(ifd_t *ifd, struct mbuf *m) { return ifd_output(ifd, m); }

// A PDU behind its link header hdr (of hdrlen octets; the 802.3 length
// field at length_at, or none when negative): whole, or CLNP segments each
// behind the header with its own length, to the device; the unit counts
// what left.
int lan_send(iff_t *iff, struct mbuf *m, const uint8_t *hdr, int hdrlen, bool group, int length_at) {
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = dev_of(ifl);
  struct mbuf *list = nullptr;
  if (static_cast<uint32_t>(m->m_pkthdr.len) > iff->iff_mtu) {
    static uint8_t seg_hdr[kMaxHdr];
    memcpy(seg_hdr, hdr, static_cast<size_t>(hdrlen));
    if (int e = clnp_fragment(m, 0, static_cast<int>(iff->iff_mtu), hdrlen, seg_hdr, &list); e != 0) return e;
    for (struct mbuf *s = list; s != nullptr; s = s->m_nextpkt) {
      if (length_at >= 0) {
        uint8_t len[2];
        put16(len, length_value(s->m_pkthdr.len - hdrlen));
        m_copyback(s, length_at, 2, len);
      }
      RAW_IF_OUT_IFL(s) = ifl->ifl_index;
      if (group) s->m_flags |= kPktMcast;
    }
  } else {
    if ((m = prepend(m, hdrlen, hdr)) == nullptr) return drop(ifd, nullptr, ENOBUFS);
    m->m_nextpkt = nullptr;
    list = m;
  }
  uint32_t packets = 0, bytes = chain_bytes(list, &packets);
  int error = list->m_nextpkt != nullptr ? clnp_flush(list, 0, reinterpret_cast<int (*)(void *, struct mbuf *)>(send_one), ifd)
                                         : ifd_output(ifd, list);
  if (error == 0) {
    count_unit(ifl, bytes, packets);
    if (group) ifd->ifd_output_mcasts++;
  }
  return error;
}

// The destination MAC of a link-level address record, NULL (the packet
// freed) when the record names none.
const uint8_t *record_mac(struct mbuf *m, const uint8_t *sdl) {
  if (sdl == nullptr || (sdl[1] != ISO_SDL_AF_LINK && sdl[1] != ISO_SDL_AF_DAEMON) ||
      sdl[ISO_SDL_ALEN] != ETHER_ADDR_LEN) {
    m_freem(m);
    return nullptr;
  }
  return sdl + ISO_SDL_DATA + sdl[ISO_SDL_NLEN];
}

// The sender's record of a received frame: the receiving unit, the
// device's link type and the 6-octet address at offset mac_at.
void sender_record(const ifl_t *ifl, struct mbuf *m, int mac_at, uint8_t *sdl) {
  memset(sdl, 0, ISO_SDL_LEN);
  sdl[0] = ISO_SDL_LEN;
  sdl[1] = ISO_SDL_AF_LINK;
  uint32_t unit = m->m_pkthdr.rcvif;
  memcpy(sdl + 4, &unit, sizeof unit);
  if (const ifd_t *d = dev_of(ifl)) sdl[ISO_SDL_TYPE] = d->ifd_media.ifd_link;
  sdl[ISO_SDL_ALEN] = ETHER_ADDR_LEN;
  m_copydata(m, mac_at, ETHER_ADDR_LEN, sdl + ISO_SDL_DATA);
}

// FDDI: frame control, destination, source, then the LLC octets.
constexpr int kFddiHdrLen = 1 + 2 * ETHER_ADDR_LEN + kLlcLen;
constexpr uint8_t kFddiFrameControl = 0x54;

uint32_t fddi_room(const ifl_t *ifl) {
  const ifd_t *ifd = dev_of(ifl);
  return ifd != nullptr && ifd->ifd_mtu > kFddiHdrLen ? ifd->ifd_mtu - kFddiHdrLen : 0;
}

uint32_t fddi_family_mtu(const ifl_t *ifl, uint32_t requested) {
  uint32_t room = fddi_room(ifl);
  return requested != 0 && requested < room ? requested : room;
}

}  // namespace

// ---- the tables ----

// The plain and logical-tunnel tables differ in their change routine only.
#define ISO_ETHER_PROCS(change)                                                                                \
  {                                                                                                            \
    .ilp_procs =                                                                                               \
        {                                                                                                      \
            .nhresolve = nullptr,                                                                              \
            .nhrequest = iso_ether_nhrequest,                                                                  \
            .rtrequest = iso_rtrequest,                                                                        \
            .moutput = nullptr,                                                                                \
            .ifarequest = iso_ifarequest,                                                                      \
            .nhfree = iso_ether_nhfree,                                                                        \
            .getrewrite = iso_ether_getrewrite,                                                                \
            .mfilter = iso_mfilter,                                                                            \
            .ifchange = change,                                                                                \
            .stats = nullptr,                                                                                  \
            .spare = nullptr,                                                                                  \
            .output = nullptr,                                                                                 \
            .arpoutput = nullptr,                                                                              \
            .setrewrite = nullptr,                                                                             \
            .setlocal = nullptr,                                                                               \
            .arpoffset = nullptr,                                                                              \
            .driver_nh = nullptr,                                                                              \
            .getenaddr = nullptr,                                                                              \
            .getl2len = nullptr,                                                                               \
        },                                                                                                     \
    .ilp_output = iso_ether_output, .ilp_sdl = iso_ether_sdl,                                                  \
  }

const struct iso_link_procs iso_ether_linkprocs = ISO_ETHER_PROCS(iso_ether_ifchange);
const struct iso_link_procs iso_lt_ether_linkprocs = ISO_ETHER_PROCS(lt_iff_ifchange);

// FDDI families take no next hops.
const struct iso_link_procs iso_fddi_linkprocs = ISO_NO_NH_LINKPROCS(iso_fddi_ifchange, iso_fddi_output, iso_fddi_sdl);

void iso_ether_nhinit(void) {
  if (nhroot_ready) return;
  patricia_root_init(&iso_ether_nhroot, 0, kKeyLen, 0);
  nhroot_ready = true;
}

// ---- configuration ----

int iso_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op != IFOP_DELETE && req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  switch (op) {
    case IFOP_ADD: return family_add(ifl, req, out, filter, &iso_ether_linkprocs, family_mtu(ifl, req->ifr_mtu, false));
    case IFOP_CHANGE: return family_change(iff, req, out, filter, family_mtu(ifl, req->ifr_mtu, true));
    default: return family_delete(ifl, iff, out);
  }
}

int iso_fddi_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  if (op != IFOP_DELETE && req->ifr_mtu >= 1 && req->ifr_mtu < kMinMtu) return EINVAL;
  switch (op) {
    case IFOP_ADD: return family_add(ifl, req, out, filter, &iso_fddi_linkprocs, fddi_family_mtu(ifl, req->ifr_mtu));
    case IFOP_CHANGE: return family_change(iff, req, out, filter, fddi_family_mtu(ifl, req->ifr_mtu));
    default: return family_delete(ifl, iff, out);
  }
}

int iso_fddi_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  if (ifd_change & 0x8) iso_ifaddrchange(iff);
  if (ifd_change & 0x4) {
    uint32_t room = fddi_room(iff->iff_ifl);
    if (room < iff->iff_mtu)
      (void)iso_iffchange(iff, room, static_cast<uint32_t>(iff->iff_flags), static_cast<uint32_t>(iff->iff_flags >> 32));
  }
  return 0;
}

int iso_fddi_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl) {
  ifl_t *ifl = iff->iff_ifl;
  const uint8_t *dst = record_mac(m, sdl);
  if (dst == nullptr) return EDESTADDRREQ;
  const bool group = (dst[0] & 0x1) != 0;
  if (group) m->m_flags |= kPktMcast;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  uint8_t hdr[kFddiHdrLen];
  hdr[0] = kFddiFrameControl;
  memcpy(hdr + 1, dst, ETHER_ADDR_LEN);
  if (const uint8_t *src = device_mac(dev_of(ifl))) memcpy(hdr + 1 + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
  else memset(hdr + 1 + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
  memcpy(hdr + 1 + 2 * ETHER_ADDR_LEN, kLlc, kLlcLen);
  return lan_send(iff, m, hdr, kFddiHdrLen, group, -1);
}

// The sender is the frame's source address, behind the frame control and
// the destination.
int iso_fddi_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl) {
  if (m->m_pkthdr.len < kFddiHdrLen) return -1;
  sender_record(iff->iff_ifl, m, 1 + ETHER_ADDR_LEN, sdl);
  return kFddiHdrLen;
}

int iso_ether_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t) {
  ifl_t *ifl = iff->iff_ifl;
  if (ifd_change & 0x8) iso_ether_ifaddrchange(iff);
  if (ifd_change & 0x4) {
    uint32_t mtu;
    if (is_irb(ifl)) {
      mtu = irb_family_mtu(ifl);
    } else {
      uint32_t less = ETHER_HDR_LEN + kLlcLen + (ether_ifl_vlan(tagging_unit(ifl)) != nullptr ? 4 : 0);
      mtu = dev_of(ifl)->ifd_mtu > less ? dev_of(ifl)->ifd_mtu - less : 0;
    }
    if (mtu != iff->iff_mtu)
      (void)iso_iffchange(iff, mtu, static_cast<uint32_t>(iff->iff_flags), static_cast<uint32_t>(iff->iff_flags >> 32));
  }
  return 0;
}

void iso_ether_ifaddrchange(iff_t *iff) {
  if (iff == nullptr || iff->iff_ifl == nullptr || !nhroot_ready) return;
  iff_nh_walker(iff->iff_ifl->ifl_index, [](nh_node *n) { rnh_change(n->nn_nh); });
}

// ---- next hops ----

rnh_t *iso_ether_nhfind(uint32_t ifl_index, const uint8_t mac[6]) {
  if (!nhroot_ready) return nullptr;
  uint8_t key[kKeyLen];
  make_key(key, ifl_index, mac);
  struct patnode *pn = patricia_get(&iso_ether_nhroot, kKeyLen, key);
  return pn != nullptr ? node_of(pn)->nn_nh : nullptr;
}

int iso_ether_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *gateway, uint32_t,
                        uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  const auto *sdl = static_cast<const uint8_t *>(gateway);
  if (tag_flag != 0 || type != RNH_UNICAST || sdl == nullptr || sdl[0] != kNhRecordLen ||
      sdl[1] != ISO_SDL_AF_DAEMON || sdl[ISO_SDL_ALEN] != ETHER_ADDR_LEN)
    return EINVAL;
  ifl_t *ifl = iff->iff_ifl;
  if (dev_of(ifl) != nullptr && dev_of(ifl)->ifd_kind == kNoEtherDevKind) return EOPNOTSUPP;
  const uint8_t *mac = sdl + ISO_SDL_DATA;  // an 18-octet record has no room for a name
  rnh_t *nh = iso_ether_nhfind(ifl->ifl_index, mac);
  if (nh == nullptr) {
    nh_idx_t index = 0;
    uint32_t aux = 0;
    rnh_addi_get_nhindex(&index, &aux);
    nh = rnh_alloc2(sizeof(iso_ether_nh), index, ifl_is_private(ifl));
    if (nh == nullptr) return ENOMEM;
    auto *n = static_cast<nh_node *>(malloc(sizeof(nh_node), M_ISONH, M_NOWAIT | M_ZERO));
    if (n == nullptr) {
      rnh_free(nh);
      return ENOMEM;
    }
    make_key(n->nn_key, ifl->ifl_index, mac);
    n->nn_nh = nh;
    patricia_node_init_length(&n->nn_node, kKeyLen);
    if (!patricia_add(&iso_ether_nhroot, &n->nn_node)) panic("%s: Node add failed\n", "iso_ether_nh_node_add");
    iso_ether_nh *en = ether_nh(nh);
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_output = iso_ether_nhoutput;
    nh->rnh_iff = iff;
    nh->rnh_af = AF_ISO;
    nh->rnh_flags = kNhFlags;
    nh->rnh_ifl_index = ifl->ifl_index;
    nh->rnh_rtb_id = rtb != nullptr ? rtb->rtb_id : iff->iff_rtb_id;
    en->ien_sdl[0] = kNhRecordLen;
    en->ien_sdl[1] = ISO_SDL_AF_DAEMON;
    en->ien_sdl[ISO_SDL_ALEN] = ETHER_ADDR_LEN;
    memcpy(en->ien_sdl + 4, &ifl->ifl_index, sizeof ifl->ifl_index);
    memcpy(en->ien_sdl + ISO_SDL_DATA, mac, ETHER_ADDR_LEN);
    nh->rnh_addr = en->ien_sdl;
    rnh_attach(nh);
  }
  if (tag != nullptr) return tag_if_nhrequest_iso(rtb, nh, out, tag);
  *out = nh;
  return 0;
}

void iso_ether_nhfree(rnh_t *nh) {
  if (rnh_has_valid_tag(nh)) {
    tag_nhfree1(nh);
    return;
  }
  if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr) {
    uint8_t key[kKeyLen];
    make_key(key, nh->rnh_iff->iff_ifl->ifl_index, nh_mac(nh));
    struct patnode *pn = patricia_get(&iso_ether_nhroot, kKeyLen, key);
    if (pn == nullptr) panic("%s: node not found\n", "iso_ether_nh_node_delete");
    if (node_of(pn)->nn_nh == nh) {
      (void)patricia_delete(&iso_ether_nhroot, pn);
      free(node_of(pn), M_ISONH);
    }
  }
  tag_rnh_detach(nh->rnh_index);
  rnh_detach(nh);
}

int iso_ether_nhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  if (int e = output_refused(ifl); e != 0) return drop(dev_of(ifl), m, e);
  if ((flags & ISO_NH_FORWARDED) && !clnp_forward(nh, m)) return 0;
  return iso_ether_output(iff, m, ether_nh(nh)->ien_sdl);
}

int iso_ether_getrewrite(rnh_t *nh, int op, void **out) {
  static uint8_t hdr[kMaxHdr];
  *out = nullptr;
  if (rnh_has_valid_tag(nh))
    if (rnh_t *base = tag_ipnhfind(nh)) nh = base;
  if (nh->rnh_output != iso_ether_nhoutput) return 0;
  ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
  if (ifl == nullptr) return 0;
  switch (op) {
    case 0: {
      *out = hdr;
      return iso_ether_l2hdr_build(hdr, ifl, nh_mac(nh), -static_cast<int>(kLlcLen));
    }
    case 2:
    case 3:
      if (is_lt(ifl)) {
        *out = hdr;
        return iso_ether_l2hdr_build(hdr, ifl, nh_mac(nh), -static_cast<int>(kLlcLen)) - kLlcLen;
      }
      *out = const_cast<uint8_t *>(nh_mac(nh));
      return ETHER_ADDR_LEN;
    default: return 0;
  }
}

// ---- the header ----

int iso_ether_l2len(const ifl_t *ifl) {
  if (is_irb(ifl)) return irb_get_ether_hdr_len(ifl);
  const ether_vlan_rec *v = ether_ifl_vlan(tagging_unit(ifl));
  if (v == nullptr) return ETHER_HDR_LEN;
  return v->evr_ntags < 2 ? ETHER_VLAN_HDR_LEN : ETHER_VLAN_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
}

// Writes the header of a PDU of pdu_len octets (the length value; a
// negative length writes 0 there) and answers its length, LLC included.
int iso_ether_l2hdr_build(uint8_t *buf, ifl_t *ifl, const uint8_t dst[6], int pdu_len) {
  int at = is_lt(ifl) ? LT_PREFIX_LEN : 0;
  uint8_t *p = buf + at;
  memcpy(p, dst, ETHER_ADDR_LEN);
  if (const uint8_t *src = source_mac(ifl)) memcpy(p + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
  else memset(p + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
  int n = 2 * ETHER_ADDR_LEN + unit_tags(p + 2 * ETHER_ADDR_LEN, ifl);
  put16(p + n, pdu_len < 0 ? 0 : length_value(pdu_len));
  memcpy(p + n + 2, kLlc, kLlcLen);
  int len = n + 2 + kLlcLen;
  if (at != 0) (void)lt_ifl_l2hdr_compute(ifl, nullptr, p, len, buf);
  return at + len;
}

// ---- output ----

int iso_ether_output(iff_t *iff, struct mbuf *m, const uint8_t *sdl) {
  ifl_t *ifl = iff->iff_ifl;
  const uint8_t *dst = record_mac(m, sdl);
  if (dst == nullptr) return EDESTADDRREQ;
  bool group = (dst[0] & 0x1) != 0;
  if (group) m->m_flags |= kPktMcast;
  RAW_IF_OUT_IFL(m) = ifl->ifl_index;
  uint8_t hdr[kMaxHdr];
  int hdrlen = iso_ether_l2hdr_build(hdr, ifl, dst, m->m_pkthdr.len);
  return lan_send(iff, m, hdr, hdrlen, group, hdrlen - kLlcLen - 2);
}

// ---- received frames ----

int iso_ether_sdl(iff_t *iff, struct mbuf *m, uint8_t *sdl) {
  ifl_t *ifl = iff->iff_ifl;
  int hlen = iso_ether_l2len(ifl);
  if (m->m_pkthdr.len < hlen + kLlcLen) return -1;
  // A short frame comes padded to the Ethernet minimum: its 802.3 length
  // says where the PDU ends.
  uint8_t lv[2];
  m_copydata(m, hlen - 2, 2, lv);
  int len = lv[0] << 8 | lv[1];
  if (len >= kLlcLen && len <= kMaxLength && hlen + len < m->m_pkthdr.len) m_adj(m, hlen + len - m->m_pkthdr.len);
  sender_record(ifl, m, ETHER_ADDR_LEN, sdl);
  return hlen + kLlcLen;
}
