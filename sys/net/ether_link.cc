// What the IP families of Ethernet units share: unit kinds, MTU limits,
// link-header pieces and the output checks and counters.

#include "net/ether_link.h"

#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ethersubr.h"
#include "net/if_pred.h"
#include "net/if_stats.h"
#include "netpfe/if_ae.h"
#include "netvpls/vpls_irb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/mbuf.h"

namespace ether_link {

// Answers what an output path of an Ethernet unit needs before it sends: whether the unit may
// send, how large a family packet it takes, and which addresses and tags go in front. A unit is
// sorted by its device's kind first, because IRB units take tags from the bridge domain and
// demultiplexing units borrow them from the unit beneath. finish_header builds on write_tags, and
// the MTU and MAC helpers at the end serve units that have values of their own. Nothing here keeps
// state; the drop and output counters live in the device and the unit.
bool is_irb(const ifl_t *ifl) { return dev_of(ifl) != nullptr && dev_of(ifl)->ifd_kind == kIrbKind; }
bool is_demux(const ifl_t *ifl) { return dev_of(ifl) != nullptr && dev_of(ifl)->ifd_kind == kDemuxKind; }
bool is_lt(const ifl_t *ifl) { return dev_of(ifl) != nullptr && dev_of(ifl)->ifd_media_type == kLtMedia; }

// Looks only at the device's first address slot. An address that is not exactly 6 bytes long
// counts as none.
const uint8_t *device_mac(const ifd_t *ifd) {
  unsigned alen = 0;
  const uint8_t *a = ifd != nullptr ? sdl_addr_bytes(ifd->ifd_addrs[0], &alen) : nullptr;
  return a != nullptr && alen == ETHER_ADDR_LEN ? a : nullptr;
}

// A demultiplexing unit whose underlying unit is not found falls back to itself, so callers get
// null only when they pass null.
const ifl_t *tagging_unit(const ifl_t *ifl) {
  if (is_demux(ifl)) {
    const ifl_t *under = ether_demux_underlying(ifl);
    return under != nullptr ? under : ifl;
  }
  return ifl;
}

uint32_t link_hdr_len(const ifd_t *ifd) { return ifd->ifd_l2hdr_len != 0 ? ifd->ifd_l2hdr_len : ETHER_HDR_LEN; }

// The all-ones answer of ether_ifl_mtu means the unit has no MTU of its own, and the device
// decides. A device MTU of 1514 with a 14-byte header leaves 1500; a device MTU no larger than its
// header gives 0, as the unsigned difference would wrap.
uint32_t mtu_limit(const ifl_t *ifl) {
  if (is_irb(ifl) || is_demux(ifl)) {
    uint32_t own = ether_ifl_mtu(ifl);
    if (own != 0xffffffffu) return own;
  }
  const ifd_t *ifd = dev_of(ifl);
  if (ifd == nullptr) return 0;
  uint32_t hdr = link_hdr_len(ifd);
  return ifd->ifd_mtu > hdr ? ifd->ifd_mtu - hdr : 0;
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Writes 0, 4 or 8 bytes, so p needs room for two tags on an IRB unit. Other units get at most
// one.
int write_tags(uint8_t *p, const ifl_t *ifl) {
  if (is_irb(ifl)) {
    int count = 0;
    const vpls_bridge_vtag *t = vpls_get_bridge_vtag_from_irb(ifl, &count);
    if (t == nullptr || count <= 0) return 0;
    put16(p, t->vbt_tpid1);
    put16(p + 2, t->vbt_tag1);
    if (count < 2) return ETHER_VLAN_ENCAP_LEN;
    put16(p + 4, t->vbt_tpid2);
    put16(p + 6, t->vbt_tag2);
    return 2 * ETHER_VLAN_ENCAP_LEN;
  }
  const ether_vlan_rec *v = ether_ifl_vlan(tagging_unit(ifl));
  if (v == nullptr) return 0;
  put16(p, v->evr_ntags < 2 ? v->evr_tpid : v->evr_tpid2);
  put16(p + 2, v->evr_ntags < 2 ? v->evr_vid : v->evr_vid2);
  return ETHER_VLAN_ENCAP_LEN;
}

int ether_hdr_len(const ifl_t *ifl) {
  if (is_irb(ifl)) return irb_get_ether_hdr_len(ifl);
  return ether_ifl_vlan(tagging_unit(ifl)) != nullptr ? ETHER_VLAN_HDR_LEN : ETHER_HDR_LEN;
}

// The destination must already fill the first 6 bytes. The length is 12 for the addresses, plus
// the tags, plus 2 for the type: 14 untagged, 18 with one tag, 22 with two. Without a source MAC
// its place is zeroed, so no stale bytes go out.
int finish_header(uint8_t *p, const ifl_t *ifl, const uint8_t *src, uint16_t type) {
  if (src != nullptr) memcpy(p + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
  else memset(p + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
  int n = 2 * ETHER_ADDR_LEN + write_tags(p + 2 * ETHER_ADDR_LEN, ifl);
  put16(p + n, type);
  return n + 2;
}

// Blocking is tested before the down bits, so a device that is both blocked and down answers
// ENOBUFS.
int output_refused(const ifl_t *ifl) {
  const ifd_t *ifd = dev_of(ifl);
  if (ifd == nullptr) return ENETDOWN;
  if (ifd->ifd_flags & IFDF_TXBLOCKED) return ENOBUFS;
  if ((ifd->ifd_status & 0x3) || (ifl->ifl_status & 0x3)) return ENETDOWN;
  return 0;
}

int drop(ifd_t *ifd, struct mbuf *m, int error) {
  if (ifd != nullptr) ifd->ifd_output_drops++;
  m_freem(m);
  return error;
}

struct mbuf *prepend(struct mbuf *m, int len, const uint8_t *hdr) {
  if (len == 0) return m;
  if ((m = m_prepend_room(m, len, M_NOWAIT)) == nullptr) return nullptr;
  memcpy(mtod(m, uint8_t *), hdr, static_cast<size_t>(len));
  return m;
}

bool via_ve(const ifl_t *l2) { return l2 != nullptr && vpls_ve_device(dev_of(l2)); }

// A unit without a statistics record counts nothing, not even for its bundle.
void count_unit(ifl_t *ifl, uint32_t bytes, uint32_t packets) {
  if (ifl->ifl_stats == nullptr) return;
  if (is_aggregate_ether_ifl(ifl)) ae_incr_local_output_stats(ifl, bytes);
  ifl_count_output(ifl, bytes, packets);
}

uint32_t chain_bytes(const struct mbuf *m, uint32_t *packets) {
  uint32_t bytes = 0;
  *packets = 0;
  for (; m != nullptr; m = m->m_nextpkt) {
    bytes += static_cast<uint32_t>(m->m_pkthdr.len);
    (*packets)++;
  }
  return bytes;
}

// The buffer must hold at least SDL_DATA plus 6 bytes, as the room for the name is what remains
// after those.
int l2_record(uint8_t *rec, size_t len, const ifl_t *ifl, uint32_t l2, const uint8_t *mac) {
  constexpr uint8_t kAfLink = 18, kIftEther = 6;
  memset(rec, 0, len);
  char name[64] = "";
  size_t room = len - SDL_DATA - ETHER_ADDR_LEN;
  if (room > sizeof name - 1) room = sizeof name - 1;
  int namelen = 0;
  if (ifl != nullptr && is_irb(ifl) && l2 != 0) {
    if (const ifl_t *u = ifl_lookup_index(l2); u != nullptr && dev_of(u) != nullptr) {
      namelen = snprintf(name, room + 1, "%.*s.%d", IFD_NAMELEN, dev_of(u)->ifd_name, static_cast<int>(u->ifl_subunit));
      // snprintf answers the length the whole name would have had, so a cut name needs its length
      // brought back to what was stored.
      if (namelen > static_cast<int>(room)) namelen = static_cast<int>(room);
    }
  }
  rec[0] = static_cast<uint8_t>(SDL_DATA + ETHER_ADDR_LEN + namelen);
  rec[1] = kAfLink;
  rec[8] = kIftEther;
  rec[SDL_NLEN] = static_cast<uint8_t>(namelen);
  // The address length is set even when no MAC is given; the six bytes then stay zero from the
  // memset.
  rec[SDL_ALEN] = ETHER_ADDR_LEN;
  memcpy(rec + SDL_DATA, name, static_cast<size_t>(namelen));
  if (mac != nullptr) memcpy(rec + SDL_DATA + namelen, mac, ETHER_ADDR_LEN);
  return rec[0];
}

}  // namespace ether_link

// What demultiplexing and IRB units keep of their own: the MTU their unit
// request gave (the device's when it gave none), and for a demultiplexing
// unit the hardware address of its underlying unit's device, which its
// frames carry. Other units have neither.
extern "C" uint32_t ether_ifl_mtu(const struct ifl *ifl) {
  if (ifl == nullptr || !(ether_link::is_irb(ifl) || ether_link::is_demux(ifl)) || ifl->ifl_mtu == 0)
    return 0xffffffffu;
  return ifl->ifl_mtu;
}

extern "C" const uint8_t *ether_ifl_enaddr(const struct ifl *ifl) {
  if (ifl == nullptr || !ether_link::is_demux(ifl)) return nullptr;
  const ifl_t *under = ether_demux_underlying(ifl);
  return under != nullptr ? ether_link::device_mac(ether_link::dev_of(under)) : nullptr;
}
