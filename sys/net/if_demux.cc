// Demultiplexing units over Ethernet. A demultiplexing unit keeps the index
// of its underlying unit and that unit's generation number as the
// demultiplexing driver took them; a unit that was deleted and made again
// under the same index is not taken for the old one.

#include "net/if_demux.h"

#include <cstddef>

#include "libkern/patricia.h"
#include "net/if_ether.h"
#include "net/if_ethersubr.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "netinet/if_arp.h"
#include "netinet/ip_recv.h"
#include "netinet6/ip6_recv.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/syslog.h"

namespace {

constexpr uint32_t kMasterFlagMask = 0xF91EACD6u;
constexpr uint32_t kBackupFlagMask = 0xF97EBCDFu;
constexpr uint32_t kAdminDown = 0x2, kDown = 0x3;
constexpr uint16_t kPortNoDemux = 107;
constexpr uint8_t kEncapDemuxLow = 14, kEncapDemuxHigh = 16;
constexpr uint32_t kChangeFlags = 0x1, kChangeAttr = 0x20;
constexpr uint32_t kGroupFlag = M_PROTO5;  // destination is a group address
// The device's 64-bit count of frames of a protocol it does not carry.
constexpr unsigned kIfdStatNoProto = 32;

constexpr uint16_t kTypeIp = 0x0800, kTypeArp = 0x0806, kTypeIpv6 = 0x86DD, kTypeTnp = 0x8850,
                   kTypeLlcJumbo = 0x8870, kMaxLength = 1500;

// A demultiplexing unit: the unit and its own statistics block.
struct demux_ifl {
  ifl_t ifl;
  uint8_t stats[IFD_STATS_SIZE];
};

uint32_t flag_mask() { return if_re_is_backup() ? kBackupFlagMask : kMasterFlagMask; }

void add64(uint8_t *stats, unsigned off, uint64_t v) {
  uint64_t c;
  memcpy(&c, stats + off, sizeof c);
  c += v;
  memcpy(stats + off, &c, sizeof c);
}

uint16_t type_at(const struct mbuf *m, int off) {
  const uint8_t *p = mtod(m, const uint8_t *) + off;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}


void queue_arp(struct mbuf *m) {
  netisr_schedule(NETISR_ARP);
  if (!mtx_initialized(&arpintrq.ifq_mtx) || ifq_enqueue(&arpintrq, m) != 0) {
    arpintrq.ifq_drops++;
    m_freem(m);
  }
}

void free_demux_unit(ifl_t *ifl) {
  if (ifl->ifl_demux_inet != nullptr) free(ifl->ifl_demux_inet, M_IFDEVICE);
  if (ifl->ifl_demux_inet6 != nullptr) free(ifl->ifl_demux_inet6, M_IFDEVICE);
  ifl->ifl_demux_inet = nullptr;
  ifl->ifl_demux_inet6 = nullptr;
  free(reinterpret_cast<demux_ifl *>(ifl), M_IFLOGICAL);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, uint32_t flags, ifl_t **out) {
  auto *d = static_cast<demux_ifl *>(malloc(sizeof(demux_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (d == nullptr) return ENOMEM;
  ifl_t *ifl = &d->ifl;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_status = flags;
  ifl->ifl_byte_d = req->ilr_byte_d;
  const uint32_t mtu = req->ilr_encap != nullptr ? req->ilr_encap->ier_mtu : 0;
  ifl->ifl_mtu = mtu != 0 ? mtu : ifd->ifd_mtu;
  ifl->ifl_attr_e = req->ilr_word_g;
  ifl->ifl_attr_a = req->ilr_word_h;
  ifl->ifl_channel = req->ilr_channel;
  ifl->ifl_stats = d->stats;
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    free_demux_unit(ifl);
    return e;
  }
  *out = ifl;
  return 0;
}

int unit_change(ifl_t *ifl, struct iflconfig_req *req, uint32_t flags, ifl_t **out) {
  uint32_t mask = 0;
  if (req->ilr_word_h != 0 && req->ilr_word_h != ifl->ifl_attr_a) {
    ifl->ifl_attr_a = req->ilr_word_h;
    mask |= kChangeAttr;
  }
  const uint32_t m = flag_mask();
  if ((ifl->ifl_status & m) != (flags & m)) {
    ifl->ifl_status = (ifl->ifl_status & ~m) | (flags & m);
    mask |= kChangeFlags;
  }
  if (mask != 0) ifl_change(ifl, mask);
  if (out != nullptr) *out = ifl;
  return 0;
}

}  // namespace

extern "C" {

void demux_uintf_find(ifl_t *ifl, ifd_t **ifd, ifl_t **uifl) {
  ifl_t *u = nullptr;
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s: difl is NULL, returning\n", "demux_uintf_find");
  } else if (ifl->ifl_demux_uindex != 0) {
    u = ifl_lookup_index(ifl->ifl_demux_uindex);
    if (u != nullptr && u->ifl_gennum != ifl->ifl_demux_ugen) u = nullptr;
  }
  if (ifd != nullptr) *ifd = u != nullptr ? u->ifl_dev : nullptr;
  if (uifl != nullptr) *uifl = u;
}

struct ifl *ether_demux_underlying(const struct ifl *ifl) {
  ifl_t *u = nullptr;
  demux_uintf_find(const_cast<ifl_t *>(ifl), nullptr, &u);
  return u;
}

int demux_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  const uint32_t flags = req != nullptr ? req->ilr_status & flag_mask() : 0;
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return unit_add(ifd, req, flags, out);
    case IFOP_CHANGE:
      if (ifl == nullptr || req == nullptr) return EINVAL;
      return unit_change(ifl, req, flags, out);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      ifl_detach(ifl);
      free_demux_unit(ifl);
      if (out != nullptr) *out = nullptr;
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

int demux_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  static const char kFn[] = "demux_iffconfig";
  ifd_t *uifd = nullptr;
  demux_uintf_find(ifl, &uifd, nullptr);
  if (uifd == nullptr || uifd->ifd_ops.iffconfig == nullptr) {
    kern_log(LOG_ERR, "%s: uintf not found\n", kFn);
    return ENOENT;
  }
  const int e = uifd->ifd_ops.iffconfig(ifl, iff, op, req, out, extra);
  kern_log(LOG_DEBUG, "%s: primary iff config, error %d\n", kFn, e);
  return e;
}

int demux_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs) {
  static const char kFn[] = "demux_iffinfo";
  ifd_t *uifd = nullptr;
  demux_uintf_find(iff != nullptr ? iff->iff_ifl : nullptr, &uifd, nullptr);
  if (uifd == nullptr || uifd->ifd_ops.iffinfo == nullptr) {
    kern_log(LOG_ERR, "%s: uintf not found\n", kFn);
    return ENOENT;
  }
  const int e = uifd->ifd_ops.iffinfo(op, iff, win, objs);
  kern_log(LOG_DEBUG, "%s: primary iff config, error %d\n", kFn, e);
  return e;
}

void demux_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *difl = ifl_lookup_index(m->m_pkthdr.rcvif);
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  if (difl != nullptr) demux_uintf_find(difl, &uifd, &uifl);
  if (difl == nullptr || uifl == nullptr || uifd->ifd_porttype == kPortNoDemux || uifl->ifl_encap < kEncapDemuxLow ||
      uifl->ifl_encap > kEncapDemuxHigh) {
    m_freem(m);
    return;
  }
  (void)demux_ether_input(uifd, uifl, difl, ifd, m);
}

int demux_ether_input(ifd_t *uifd, ifl_t *uifl, ifl_t *difl, ifd_t *difd, struct mbuf *m) {
  if ((difl->ifl_status & kAdminDown) || (difd->ifd_status & kAdminDown) || (uifl->ifl_status & kDown) ||
      (uifd->ifd_status & kDown)) {
    m_freem(m);
    return ENETDOWN;
  }
  if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) return 0;
  uint16_t type = type_at(m, 12);
  int hlen = ETHER_HDR_LEN;
  if (const int tags = ether_ifl_vlan_tags(uifl); tags == 1 || tags == 2) {
    hlen = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN * tags;
    if (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr) return 0;
    type = type_at(m, hlen - 2);
  }
  m->m_pkthdr.nh_idx = null_nh_idx;
  if (mtod(m, const uint8_t *)[0] & 1) m->m_flags |= kGroupFlag;
  m->m_pkthdr.rcvif = difl->ifl_index;
  if (difl->ifl_stats != nullptr) {
    add64(difl->ifl_stats, IFSTAT_IBYTES, static_cast<uint64_t>(m->m_pkthdr.len));
    add64(difl->ifl_stats, IFSTAT_IPACKETS, 1);
  }
  if (type > kMaxLength && type != kTypeLlcJumbo && type != kTypeTnp && ether_cluster_shortage()) {
    mbstat.ms_clshortdrops++;
    mb_reclaim_soon();
    m_freem(m);
    return 0;
  }
  switch (type) {
    case kTypeArp:
      if (iff_find(difl, IF_AF_INET) == nullptr) break;
      queue_arp(m);
      return 0;
    case kTypeIp:
      if (iff_find(difl, IF_AF_INET) == nullptr) break;
      ether_strip_header(m, hlen);
      ip_recv_input(m);
      return 0;
    case kTypeIpv6:
      if (iff_find(difl, IF_AF_INET6) == nullptr) break;
      ether_strip_header(m, hlen);
      ip6_recv_input(m);
      return 0;
    default:
      break;
  }
  add64(difd->ifd_stats, kIfdStatNoProto, 1);
  m_freem(m);
  return 0;
}

}  // extern "C"
