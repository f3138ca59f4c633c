// TDM units: a channelised circuit carries at most one unit, used for
// circuit cross-connect. Its frames go to the cross-connect layer and its
// only family is the cross-connect family.

#include "net/if_link_tlv_calls.h"
#include "netccc/ccc.h"
#include "net/if_link_dev_calls.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_tdm.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"


namespace {

// Configures the single unit of a TDM device and feeds its received frames to the cross-connect
// layer. tdm_iflconfig hands add, change and delete to the unit functions, which keep the driver's
// hooks, the interface tree and the unit's memory in step. Family requests pass through only for
// the cross-connect family. On input the unit is found by the index in the packet header, and its
// encapsulation decides whether the frame is handed on or dropped.
constexpr uint32_t kMasterMask = 0xf91eacd6u, kBackupMask = 0xf97ebcdfu;
constexpr uint32_t kCccDown = 0x1000;
constexpr uint8_t kDefaultLinkType = 50;
constexpr uint8_t kCccEncap1 = 73, kCccEncap2 = 74;
constexpr uint8_t kAfCcc = 40;
constexpr uint32_t kChangeFlags = 0x1, kChangeSnmp = 0x20, kChangeSpeed = 0x40;

// The status bits a request may set. The backup mask adds 0x601009, which includes kCccDown; with
// the other mask a request's kCccDown bit is ignored.
uint32_t flag_mask() { return qrv_backup_replicated() ? kBackupMask : kMasterMask; }

// Word 1 is the upper half: words 5 and 1 give 0x100000005.
uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

// The TDM data the device's driver hung on it: its unit hooks. A device
// gets its TDM operations only together with that data.
const struct ce_data *conf_of(const ifd_t *ifd) {
  const struct ce_data *c = if_pfe_tdm_ce_data(ifd);
  if (c == nullptr) panic("Assertion %s (file %s, line %d) failed!", "tconf != NULL", __FILE__, __LINE__);
  return c;
}

// A TDM unit and the route-node block the cross-connect layer may hang on it.
struct tdm_ifl {
  // Must stay the first member: release and tdm_ifl_rnode cast the unit's pointer back to tdm_ifl.
  ifl_t ti_ifl;
  void *ti_rnode;
};

// Frees only what hangs on the unit. Detaching it and calling the driver's delete hook are left to
// the callers and have to come first.
void release(ifl_t *ifl) {
  auto *t = reinterpret_cast<tdm_ifl *>(ifl);
  // The forwarding-side context the driver's hook gave the unit goes with it.
  if (ifl->ifl_pfe != nullptr) (void)if_pfe_iflconfig_delete(ifl);
  if (t->ti_rnode != nullptr) free(t->ti_rnode, M_RNODE);
  if (ifl->ifl_stats != nullptr) free(ifl->ifl_stats, M_IFSTAT);
  free(t, M_IFLOGICAL);
}

// The record is a byte array, so memcpy avoids relying on its alignment. A negative v subtracts by
// unsigned wrap-around: 100 with -64 added becomes 36.
void add64(uint8_t *stats, unsigned off, int64_t v) {
  uint64_t x;
  memcpy(&x, stats + off, sizeof x);
  x += static_cast<uint64_t>(v);
  memcpy(stats + off, &x, sizeof x);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (ifl_findnext(ifd, nullptr) != nullptr) return EEXIST;
  auto *t = static_cast<tdm_ifl *>(malloc(sizeof(tdm_ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
  if (t == nullptr) return ENOMEM;
  ifl_t *ifl = &t->ti_ifl;
  const struct ifl_encap_rec *e = req->ilr_encap;
  ifl->ifl_dev = ifd;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_status = req->ilr_status & flag_mask();
  ifl->ifl_lrid = req->ilr_lrid;
  // A zero in the encapsulation record means "not given", here and for the link type and
  // encapsulation below.
  ifl->ifl_mtu = e != nullptr && e->ier_mtu != 0 ? e->ier_mtu : ifd->ifd_mtu;
  ifl->ifl_link_type = e != nullptr && e->ier_link_type != 0 ? e->ier_link_type : kDefaultLinkType;
  const uint8_t own = ifd->ifd_encap;
  // The device's encapsulation is inherited only when it is 73 or 74. Otherwise the unit gets 0,
  // and tdm_input_packet drops its frames as an unsupported protocol.
  ifl->ifl_encap = e != nullptr && e->ier_encap != 0 ? e->ier_encap
                   : own == kCccEncap1 || own == kCccEncap2 ? own
                                                            : uint8_t{0};
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  const struct ce_data *c = conf_of(ifd);
  if (c->add_ifl != nullptr)
    if (int err = c->add_ifl(ifl); err != 0) {
      // The driver refused the unit, so its delete hook is not called, unlike in undo below.
      release(ifl);
      return err;
    }
  // A unit that is not made after all is taken back from the driver too.
  auto undo = [&](int err) {
    if (c->delete_ifl != nullptr) (void)c->delete_ifl(ifl);
    release(ifl);
    return err;
  };
  if (int err = ifl_attach(ifd, ifl); err != 0) return undo(err);
  if (ifl->ifl_stats == nullptr) {
    ifl->ifl_stats = static_cast<uint8_t *>(malloc(IFD_STATS_SIZE, M_IFSTAT, M_NOWAIT | M_ZERO));
    if (ifl->ifl_stats == nullptr) {
      // The unit is already in the tree here and has to leave it before undo frees it.
      ifl_detach(ifl);
      return undo(ENOMEM);
    }
  }
  *out = ifl;
  return 0;
}

// Gathers what changed and reports it in one ifl_change call, or makes no call when the request
// alters nothing.
int unit_change(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req) {
  uint32_t change = 0;
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= kChangeSnmp;
  }
  const uint64_t dev_speed = device_speed(ifd);
  // A requested speed of 0 means "follow the device": a unit at 64000 on a device at 1536000 is
  // set to 1536000.
  if (req->ilr_speed == 0 ? ifl->ifl_speed != dev_speed : req->ilr_speed != ifl->ifl_speed) {
    ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : dev_speed;
    change |= kChangeSpeed;
  }
  if (const uint32_t differ = (ifl->ifl_status ^ req->ilr_status) & flag_mask(); differ != 0) {
    // Flips just the differing bits under the mask: status 0x6 with request 0x2 differs in 0x4 and
    // becomes 0x2. Bits outside the mask keep their value.
    ifl->ifl_status ^= differ;
    change |= kChangeFlags;
  }
  if (qrv_backup_replicated() && tdm_ifl_is_ccc(ifl)) {
    uint32_t c = 0;
    (void)tdm_ifl_ccc_status_change(ifd, ifl, req->ilr_status & kCccDown, &c);
    change |= c;
  }
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

int unit_delete(ifd_t *ifd, ifl_t *ifl) {
  // A unit with families still attached is not deleted. After this check the driver lets go first,
  // then the tree, and the memory is freed last.
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  const struct ce_data *c = conf_of(ifd);
  if (c->delete_ifl != nullptr) (void)c->delete_ifl(ifl);
  ifl_detach(ifl);
  release(ifl);
  return 0;
}

}  // namespace

extern "C" {

// Gives the address of the slot so that the caller can set or clear it. A block left there is
// freed with type M_RNODE by release.
void **tdm_ifl_rnode(ifl_t *ifl) { return &reinterpret_cast<tdm_ifl *>(ifl)->ti_rnode; }

int tdm_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && req == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD:
      if (out == nullptr) return EINVAL;
      *out = nullptr;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (ifl == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifd, ifl, req);
    case IFOP_DELETE:
      if (ifl == nullptr) return EINVAL;
      return unit_delete(ifd, ifl);
    default: return EOPNOTSUPP;
  }
}

int tdm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  // The request's family wins over that of the existing iff. With neither, 0 is refused like any
  // other family.
  const uint8_t af = req != nullptr ? req->ifr_af : iff != nullptr ? iff->iff_af : 0;
  if (af != kAfCcc) return EPFNOSUPPORT;
  return ccc_tdm_iffconfig(ifl, iff, op, req, out, extra);
}

bool tdm_ifl_is_ccc(ifl_t *ifl) {
  return ifl != nullptr && (ifl->ifl_encap == kCccEncap1 || ifl->ifl_encap == kCccEncap2);
}

// Sets *change only on a real transition, so a repeated down or up reports nothing. Telling others
// of the change is left to the caller.
int tdm_ifl_ccc_status_change(ifd_t *, ifl_t *ifl, uint32_t down, uint32_t *change) {
  if (change == nullptr) panic("Assertion %s (file %s, line %d) failed!", "change != NULL", __FILE__, __LINE__);
  *change = 0;
  if (down != 0 && !(ifl->ifl_status & kCccDown)) {
    ifl->ifl_status |= kCccDown;
    *change = kChangeFlags;
  } else if (down == 0 && (ifl->ifl_status & kCccDown)) {
    ifl->ifl_status &= ~kCccDown;
    *change = kChangeFlags;
  }
  return 0;
}

// Takes over the packet: each path frees it or hands it to the cross-connect layer, so the caller
// must not touch it afterwards.
int tdm_input_packet(ifd_t *ifd, struct mbuf *m) {
  if (ifd->ifd_status & 0x3) {
    m_freem(m);
    return 0;
  }
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  if (ifl == nullptr || ifl->ifl_dev != ifd || (ifl->ifl_status & (0x2 | 0x8))) {
    m_freem(m);
    return ENETDOWN;
  }
  // Kept in a local so that the same amount can be taken back below.
  const int len = m->m_pkthdr.len;
  if (ifl->ifl_stats != nullptr) {
    add64(ifl->ifl_stats, IFSTAT_IBYTES, len);
    add64(ifl->ifl_stats, IFSTAT_IPACKETS, 1);
  }
  m->m_pkthdr.rcvif = ifl->ifl_index;
  m->m_pkthdr.nh_idx = 0;
  if (tdm_ifl_is_ccc(ifl)) return ccc_tdm_input(ifl, m, 50);
  // The frame was counted before the encapsulation check. A 64-byte frame that is not handed on
  // leaves the unit's counters unchanged and shows only in the device's ifd_input_noproto.
  if (ifl->ifl_stats != nullptr) {
    add64(ifl->ifl_stats, IFSTAT_IBYTES, -len);
    add64(ifl->ifl_stats, IFSTAT_IPACKETS, -1);
  }
  ifd->ifd_input_noproto++;
  m_freem(m);
  return EPROTONOSUPPORT;
}

void tdm_input(ifd_t *ifd, struct mbuf *m) { (void)tdm_input_packet(ifd, m); }

}  // extern "C"
