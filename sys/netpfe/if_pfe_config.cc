// The configuration change and delete that every forwarding-engine driver
// shares. A change applies the requested device flags and the media
// record (scheduler kinds, encapsulation, keepalives, port type, speed,
// MTU and the remaining media settings), installs the link layer's
// operations when the encapsulation changes, parses the configuration
// TLVs and reports what changed; a delete releases what the forwarding
// side and the link layer kept of a device or unit. The device checks the
// change uses and the small predicates other layers ask live here too.
//
// Everything here runs under Giant in the configuring daemon's thread.

#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_config.h"

#include "netpfe/if_pfe_optics.h"
#include "netpfe/if_pfe_subifd.h"

#include "idl/ifmsg_idl.h"
#include "net/bpf_tap.h"
#include "net/if_dev.h"
#include "net/if_fr.h"
#include "net/if_link_dev_calls.h"
#include "net/if_mfr_bl.h"
#include "net/if_sul.h"
#include "net/if_link_reply_calls.h"
#include "net/if_pic.h"
#include "net/if_pred.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netccc/ccc_ppp.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_media_list.h"
#include "netpfe/if_pfe_tdm.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_controller_op.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock.h"
#include "netvpls/stp_idx.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

// The device's media description and a request's media record are read
// as the message record they are.
static_assert(sizeof(struct ifmedia) == sizeof(ifmedia_t));
static_assert(offsetof(ifmedia_t, ifd_link) == offsetof(struct ifmedia, link_type));
static_assert(offsetof(ifmedia_t, ifm_class) == offsetof(struct ifmedia, clock_sel));
static_assert(offsetof(ifmedia_t, ifm_porttype) == offsetof(struct ifmedia, port_type));

namespace {

// A link type change refused while the device still has units.
constexpr int kEUnitsPresent = EISCONN;  // 56
constexpr uint8_t kMediaBpfLink = 6;
constexpr uint8_t kMediaDialer = 27;
constexpr uint8_t kMediaTdm = 35;
constexpr uint16_t kPortContainer = 108;
constexpr uint8_t kCircuitDlci = 2;
constexpr uint32_t kTracePortType = 0x4;
constexpr uint8_t kLinkFfr = 50, kLinkXfrCcc = 48, kLinkXfrTcc = 49, kLinkMfrBundle = 18;
constexpr uint64_t kOc3 = 155520000, kOc12 = 622080000;

constexpr uint8_t kPppKinds[] = {4, 6, 17, 27, 29};
constexpr uint8_t kFrKinds[] = {5, 10, 18, 28, 48, 49, 50, 65, 66, 67};
// Circuit cross-connect over PPP: keepalive resets, no keepalive routine.
constexpr uint8_t kCccKinds[] = {9, 15, 47};
// Link types whose keepalives stay when a change carries no media record.
constexpr uint8_t kKeptKaKinds[] = {4, 5, 6, 9, 10, 15, 17, 18, 27, 28, 29, 47, 48, 49, 50, 65, 66, 67};
// Port types whose PIC decides the speed.
constexpr uint16_t kPicSpeedPorts[] = {1, 2, 3, 4, 5, 15, 16, 69, 70};
// Port types that take flexible frame relay, and the PICs that also take
// the extended frame-relay cross-connects.
constexpr uint16_t kFfrPorts[] = {39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 54, 66, 74, 85, 121, 122};
constexpr uint16_t kXfrPics[] = {1537, 1538, 1539, 1540, 1541, 1542, 1544, 1545, 1546, 1547, 1557,
                                 1558, 1559, 1560, 1561, 1562, 1563, 1564, 1565, 1566};
constexpr uint16_t kXfrRefusedPorts[] = {14,  17,  24,  25,  26,  32,  33,  34,  35,  39,  40,  41,  42,  43,
                                         44,  45,  48,  74,  91,  92,  93,  94,  95,  109, 110, 111, 112, 113,
                                         114, 115, 123, 124};
constexpr uint16_t kMultiStreamPorts[] = {8, 9, 14};
constexpr uint16_t kChannelisedPorts[] = {39, 40, 41, 42, 43, 44, 45,  46,  47,  48,  49,  54,  59,  60,  61,  66,
                                          74, 85, 91, 92, 93, 94, 95,  109, 110, 111, 112, 113, 114, 115, 121, 122,
                                          123, 124};
constexpr uint16_t kFragPics[] = {619, 635, 657, 660, 663, 678, 679, 680, 724};

template <typename T, size_t N>
bool one_of(T v, const T (&set)[N]) {
  for (T x : set)
    if (x == v) return true;
  return false;
}

struct ifmedia *media_of(ifmedia_t *m) { return reinterpret_cast<struct ifmedia *>(m); }
struct ifmedia *media_of(ifd_t *ifd) { return reinterpret_cast<struct ifmedia *>(&ifd->ifd_media); }
uint8_t link_of(const ifd_t *ifd) { return ifd->ifd_media.ifd_link; }
uint16_t pic_type(const ifd_t *ifd) { return ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_id : 0; }
uint32_t trace_flags(const ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0; }
bool has_units(ifd_t *ifd) { return ifl_findnext(ifd, nullptr) != nullptr; }
bool is_channel_name(const ifd_t *ifd) { return if_pfe_ifd_name_colon(ifd) != nullptr; }

// The keepalive routine of a device and the least length of its address.
struct keepalive {
  if_pfe_ka_func_t *fn = nullptr;
  uint32_t size = 0;
  bool kept = false;  // keepalives stay without a routine chosen
  bool on() const { return fn != nullptr || kept; }
};
constexpr keepalive kPppKa = {sppp_ka_config, 4, false};
constexpr keepalive kFrKa = {fr_ka_config, 8, false};

// The keepalives a device's current link type has when the change does
// not set a new one.
keepalive current_keepalive(const ifd_t *ifd) {
  const uint8_t link = link_of(ifd);
  if (one_of(link, kPppKinds)) return kPppKa;
  if (one_of(link, kFrKinds)) return kFrKa;
  if (link == IFD_LINK_MFR) return ifd->ifd_porttype == kPortContainer ? kFrKa : keepalive{};
  return {};
}

// ---- the operations installed on a link type change ----

using input_fn = void (*)(ifd_t *, struct mbuf *);
using iflconfig_fn = int (*)(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **);
using iflpc_fn = int (*)(ifd_t *, ifl_t *, struct iflconfig_req *);
using iffconfig_fn = int (*)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t);
using iffpc_fn = int (*)(ifl_t *, iff_t *, struct iffconfig_req *);
using reset_fn = int (*)(ifd_t *, uint32_t);

// What a row installs beside its slots.
enum row_extra : uint8_t {
  kNone = 0,
  kDialerOnKind27 = 0x1,    // media kind 27: dialer unit configuration, no keepalive reset
  kNoKaOnKind27 = 0x2,      // media kind 27: no keepalive either
  kFrState = 0x4,           // frame-relay state and circuit slots
  kMfr = 0x8,               // multilink frame relay: by device class
  kTdm = 0x10,              // TDM media kind, record and cookies
  kSubIfd = 0x20,           // dialer sub-device: unit configuration only
};

struct link_row {
  uint8_t links[10];
  uint8_t extra;
  input_fn input;
  iflconfig_fn iflconfig;
  iflpc_fn iflpointchange;
  iffconfig_fn iffconfig;
  iffpc_fn iffpointchange;
  reset_fn reset_ka;
  keepalive ka;
};

int tdm_iflinfo(ifl_t *ifl, void *buf) {
  return if_pfe_tdm_linfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}

constexpr link_row kLinkRows[] = {
    {{17}, kNone, mlppp_bl_input, sppp_iflconfig, if_pfe_iflpointchange, sppp_iffconfig, if_pfe_iffpointchange,
     sppp_reset_ka, kPppKa},
    {{4, 27}, kDialerOnKind27 | kNoKaOnKind27, sppp_input, sppp_iflconfig, if_pfe_iflpointchange, sppp_iffconfig,
     if_pfe_iffpointchange, sppp_reset_ka, kPppKa},
    {{6, 29}, kDialerOnKind27, ciscohdlc_input, sppp_iflconfig, if_pfe_iflpointchange, sppp_iffconfig,
     if_pfe_iffpointchange, sppp_reset_ka, kPppKa},
    {{5, 10, 18, 28, 48, 49, 50, 65, 66, 67}, kFrState, fr_input_op, fr_iflconfig, if_pfe_iflpointchange, fr_iffconfig,
     if_pfe_iffpointchange, fr_reset_ka, kFrKa},
    {{39}, kMfr, mfr_bl_input_op, mfr_bl_iflconfig, nullptr, mfr_bl_iffconfig, nullptr, nullptr, {}},
    {{9, 15, 47}, kNone, ccc_ppp_input, ccc_ppp_iflconfig, if_pfe_iflpointchange, sppp_iffconfig,
     if_pfe_iffpointchange, ccc_reset_ka, {nullptr, 0, true}},
    {{73, 74}, kTdm, tdm_input, tdm_iflconfig, if_pfe_iflpointchange, tdm_iffconfig, if_pfe_iffpointchange, nullptr,
     {nullptr, 0, true}},
    {{57, 58}, kSubIfd, nullptr, subifd_iflconfig, nullptr, nullptr, nullptr, nullptr, {}},
};

const link_row *row_of(uint8_t link) {
  for (const link_row &r : kLinkRows)
    for (uint8_t l : r.links)
      if (l != 0 && l == link) return &r;
  return nullptr;
}

void install_slots(ifd_t *ifd, const link_row &r) {
  ifd->ifd_ops.input = r.input;
  ifd->ifd_ops.iflconfig = r.iflconfig;
  ifd->ifd_ops.iflpointchange = r.iflpointchange;
  ifd->ifd_ops.iffconfig = r.iffconfig;
  ifd->ifd_ops.iffpointchange = r.iffpointchange;
  ifd->ifd_reset_ka = r.reset_ka;
}

// Installs the operations of the link layer of the device's new link
// type; the keepalives that link type has are returned in *ka.
int install_link_ops(ifd_t *ifd, struct ifmedia *m, keepalive *ka) {
  const link_row *r = row_of(link_of(ifd));
  *ka = {};
  if (r == nullptr) return 0;
  const bool dialer = ifd->ifd_media.ifm_class == kMediaDialer;
  if (r->extra & kSubIfd) {
    ifd->ifd_ops.iflconfig = r->iflconfig;
    ifd->ifd_ops.input = nullptr;
    ifd->ifd_ops.iffconfig = nullptr;
    ifd->ifd_reset_ka = nullptr;
    return 0;
  }
  if (r->extra & kMfr) {
    if (fr_alloc_ifd_state(ifd) != 0) return ENOMEM;
    if (ifd->ifd_porttype == kPortContainer) {
      ifd->ifd_reset_ka = fr_reset_ka;
      ifd->ifd_circuit_kind = kCircuitDlci;
      *ka = kFrKa;
      return 0;
    }
    ifd->ifd_ops.input = r->input;
    ifd->ifd_ops.iflconfig = r->iflconfig;
    ifd->ifd_ops.iffconfig = r->iffconfig;
    ifd->ifd_reset_ka = nullptr;
    return 0;
  }
  if ((r->extra & kFrState) && !(ifd->ifd_status & IFDS_APS_DISABLE) && fr_alloc_ifd_state(ifd) != 0) return ENOMEM;
  install_slots(ifd, *r);
  *ka = r->ka;
  if (dialer && (r->extra & kDialerOnKind27)) {
    ifd->ifd_ops.iflconfig = dialer_iflconfig;
    ifd->ifd_reset_ka = nullptr;
    if (r->extra & kNoKaOnKind27) *ka = {};
  }
  if (r->extra & kFrState) {
    if (link_of(ifd) == kLinkMfrBundle) ifd->ifd_ops.input = mlfr_bl_input;
    ifd->ifd_ops.dlcistats = if_pfe_fr_dlcistats;
    ifd->ifd_ops.dlciinfo = fr_dlciinfo;
    ifd->ifd_mpt_send = if_pfe_mpt_send_msg;
    ifd->ifd_circuit_kind = kCircuitDlci;
  }
  if (r->extra & kTdm) {
    ifd->ifd_ops.iflinfo = tdm_iflinfo;
    m->clock_sel = kMediaTdm;
    ifd->ifd_media.ifm_class = kMediaTdm;
    if (int e = if_pfe_tdm_alloc(ifd); e != 0) return e;
    if (int e = if_pfe_tdm_initialize_cookiedb(ifd); e != 0) return e;
  }
  return 0;
}

// ---- the steps of a change ----

int check_schedulers(ifd_t *ifd, uint16_t flags) {
  static constexpr struct {
    uint16_t flag;
    int (*legal)(ifd_t *);
    const char *fmt;
  } kinds[] = {
      {IFD_OPT_PER_UNIT_SCHED, if_pfe_check_scheduler_legal, "%s (porttype %d) doesn't support per-unit-scheduler\n"},
      {IFD_OPT_SHARED_SCHED, if_pfe_check_shared_scheduler_legal, "%s (porttype %d) doesn't support shared-scheduler\n"},
      {IFD_OPT_HIER_SCHED, if_pfe_check_hier_scheduler_legal, "%s (porttype %d) doesn't support hierarchical-scheduler\n"},
  };
  for (const auto &k : kinds)
    if ((flags & k.flag) && !k.legal(ifd)) {
      kern_log(LOG_WARNING, k.fmt, ifd->ifd_name, ifd->ifd_porttype);
      return EINVAL;
    }
  return 0;
}

// The keepalive change bits of a media record against the device's.
uint32_t ka_change_bits(uint16_t now, uint16_t req) {
  uint32_t bits = 0;
  if ((req & IFM_KA_ON) && !(now & IFM_KA_ON)) bits |= 0x01;
  if ((now & IFM_KA_ON) && !(req & IFM_KA_ON)) bits |= 0x10;
  if ((now ^ req) & IFM_KA_0080) bits |= 0x80;
  if ((now ^ req) & IFM_KA_0100) bits |= 0x100;
  if (now != req) bits |= IFD_CFG_CHG_KA;
  return bits;
}

// Whether the request being replayed on a backup is a unit's: a DLCI
// group's scheduler is chosen with it.
bool replaying_dlci_group() {
  struct rtcb *rp = current_rtcb;
  return if_re_is_backup() && rp != nullptr && rp->rtcb_type == RTCB_TYPE_IFL;
}

// On a backup, a replayed DLCI group whose scheduler group differs from
// the device's gets its scheduler again, off and then on.
int replay_scheduler_group(ifd_t *ifd, uint16_t flags) {
  uint8_t mine = 0xff, theirs = 0xff;
  uint32_t chan = 0;
  const uint16_t own_chan = ifd->ifd_pfe != nullptr
                                ? static_cast<uint16_t>((ifd->ifd_pfe->sched_chan[0] << 8 | ifd->ifd_pfe->sched_chan[1]) >> 6)
                                : 0;
  (void)if_pfe_get_sched_grp_num(ifd, own_chan, &mine);
  if_pfe_queued_ifl_rep_info(&chan, &theirs);
  if (mine == theirs) return 0;
  int e = if_pfe_change_scheduler(ifd, static_cast<uint16_t>(flags & ~IFD_OPT_PER_UNIT_SCHED), 0);
  if (e == 0) e = if_pfe_change_scheduler(ifd, flags, 0);
  if (e != 0)
    kern_log(LOG_ERR,
             "%s:Replicated RE, dlci grp_num changed  from %d to %d, but cannot disable scheduler  on %s\n",
             "if_pfe_ifdconfig_change", mine, theirs, ifd->ifd_name);
  return e;
}

// Keepalive flags of a media record with a keepalive reset operation:
// the scheduler follows the per-unit flag, the device takes the record's
// flags and the link layer hears which keepalive bits changed.
int apply_ka_flags(ifd_t *ifd, const struct ifdconfig_req *req, const struct ifmedia *m, const keepalive &ka,
                   uint32_t *change) {
  if (ka.fn != nullptr) (void)if_pfe_set_ka_func(ifd, req->idr_addr3, ka.fn, ka.size);
  const uint32_t bits = ka_change_bits(ifd->ifd_options, m->link_flags);
  if ((ifd->ifd_options ^ m->link_flags) & IFD_OPT_PER_UNIT_SCHED) {
    if (int e = if_pfe_change_scheduler(ifd, m->link_flags, 0); e != 0) return e;
  } else if ((ifd->ifd_options & m->link_flags & IFD_OPT_PER_UNIT_SCHED) && replaying_dlci_group()) {
    if (int e = replay_scheduler_group(ifd, m->link_flags); e != 0) return e;
  }
  ifd->ifd_options = m->link_flags;
  *change |= (bits & IFD_CFG_CHG_KA) | static_cast<uint32_t>(ifd->ifd_reset_ka(ifd, bits));
  return 0;
}

void apply_speed(ifd_t *ifd, const struct ifmedia *m) {
  if (m->speed == 0) return;
  struct ifmedia *dm = media_of(ifd);
  if (!one_of(ifd->ifd_porttype, kPicSpeedPorts)) {
    dm->speed = m->speed;
    return;
  }
  const uint16_t pic = pic_type(ifd);
  if (pic >= 683 && pic <= 688) {
    if_pfe_ifdconfig_ngs_speed(ifd, reinterpret_cast<const ifmedia_t *>(m));
  } else if (pic != 0 && m->speed != dm->speed) {
    kern_log(LOG_ERR, "%s: speed is not configurable for this pic.\n", ifd->ifd_name);
  }
}

// The media settings left after the checked ones: the two hold times and
// the link header length always, the others when the record sets them.
void copy_remaining(ifd_t *ifd, const struct ifmedia *m) {
  struct ifmedia *dm = media_of(ifd);
  auto set = [](auto &to, auto from) {
    if (from != 0) to = from;
  };
  set(dm->phys_sel, m->phys_sel);
  set(dm->clock_sel, m->clock_sel);
  set(dm->link_sel, m->link_sel);
  set(dm->med_f6, m->med_f6);
  set(dm->med_f7, m->med_f7);
  dm->link_hdr_len = m->link_hdr_len;
  set(dm->min_links, m->min_links);
  set(dm->min_bw, m->min_bw);
  dm->up_hold = m->up_hold;
  dm->down_hold = m->down_hold;
  set(dm->med_f22, m->med_f22);
  set(dm->med_f23, m->med_f23);
  set(dm->med_f24, m->med_f24);
  set(dm->med_f25, m->med_f25);
  set(dm->med_f26, m->med_f26);
}

// Step 5: the media record. *ka gets the keepalives the device has.
int apply_media(ifd_t *ifd, struct ifdconfig_req *req, struct ifmedia *m, uint32_t r, uint32_t *change,
                keepalive *ka) {
  if (m->link_type != 0 && m->link_type != link_of(ifd)) {
    if (has_units(ifd)) return kEUnitsPresent;
    char name[32];
    if (!if_pfe_check_encap_legal(ifd, m->link_type, name, sizeof name)) {
      kern_log(LOG_CRIT, "%s: encap %s not allowed ifd(%s)\n", "if_pfe_ifdconfig_change", name, ifd->ifd_name);
      return EINVAL;
    }
    ifd->ifd_media.ifd_link = m->link_type;
    if (ifd->ifd_media.ifm_class == kMediaBpfLink) bpfifdchange(ifd);
    if (int e = install_link_ops(ifd, m, ka); e != 0) return e;
  } else {
    *ka = current_keepalive(ifd);
    if (one_of(link_of(ifd), kFrKinds) && (*change & IFD_CFG_CHG_FLAGS) && (ifd->ifd_status & IFDS_APS_DISABLE)) {
      *change |= static_cast<uint32_t>(if_pfe_fr_lsrha_ka_reset(ifd, r));
      fr_disable_ka_for_ifd(ifd);
      *ka = {};
    }
    if (one_of(link_of(ifd), kCccKinds)) *ka = {nullptr, 0, true};
  }
  if (ka->on() && ifd->ifd_reset_ka != nullptr) {
    if (int e = apply_ka_flags(ifd, req, m, *ka, change); e != 0) return e;
  } else {
    ifd->ifd_options = m->link_flags;
  }
  if (ka->fn != nullptr) {
    if (int e = if_pfe_set_ka_func(ifd, req->idr_addr3, ka->fn, ka->size); e != 0) return e;
  }
  if (m->port_type != 0 && m->port_type != ifd->ifd_porttype) {
    if (trace_flags(ifd) & kTracePortType)
      kern_log(LOG_CRIT, "if_pfe: %s - Can't change port type from %d to %d\n", ifd->ifd_name, ifd->ifd_porttype,
               m->port_type);
    return EINVAL;
  }
  apply_speed(ifd, m);
  if (m->mtu != 0) {
    if (if_pfe_ifd_mtu_invalid(ifd, m->mtu)) return EINVAL;
    media_of(ifd)->mtu = m->mtu;
    ifd->ifd_mtu = m->mtu;
  }
  copy_remaining(ifd, m);
  return 0;
}

// Step 6: a change without a media record.
void keepalive_without_media(ifd_t *ifd, keepalive *ka) {
  if (link_of(ifd) == IFD_LINK_MFR && ifd->ifd_porttype != kPortContainer) ifd->ifd_reset_ka = nullptr;
  *ka = {};
  if (one_of(link_of(ifd), kKeptKaKinds)) {
    *ka = current_keepalive(ifd);
    ka->kept = true;
  }
}

// Step 7: the flags changed. A backup follows the master's APS disable of
// a frame-relay device; the link layer hears of the down bits.
int flags_changed(ifd_t *ifd, struct ifdconfig_req *req, uint32_t old, uint32_t r, const keepalive &ka,
                  uint32_t *change) {
  if (if_re_is_backup() && ((old ^ ifd->ifd_status) & IFDS_APS_DISABLE) && one_of(link_of(ifd), kFrKinds)) {
    if (ifd->ifd_status & IFDS_APS_DISABLE) {
      *change |= static_cast<uint32_t>(if_pfe_fr_lsrha_ka_reset(ifd, r));
      fr_disable_ka_for_ifd(ifd);
    } else {
      if (int e = fr_enable_ka_for_ifd(ifd); e != 0) return e;
      (void)if_pfe_set_ka_func(ifd, req->idr_addr3, fr_ka_config, 8);
    }
  }
  if (ka.on() && ifd->ifd_reset_ka != nullptr) *change |= static_cast<uint32_t>(ifd->ifd_reset_ka(ifd, r & 0x6));
  return 0;
}

// Step 8: the configuration TLVs, decoded or raw.
int parse_tlvs(ifd_t *ifd, struct ifdconfig_req *req, uint32_t *change, int *result) {
  struct ifd_devinfo_buf desc = {};
  if (req->idr_msg != nullptr && req->idr_msg->hdr.info_count != 0)
    desc = {req->idr_msg, 4, 2};
  else if (req->idr_info != nullptr)
    desc = *req->idr_info;
  else
    return 0;
  *change |= IFD_CFG_CHG_TLV;
  *result = if_pfe_ifdconfig_tlv(ifd, &desc);
  return *result;
}

void free_if(void *p, struct malloc_type *type) {
  if (p != nullptr) free(p, type);
}

}  // namespace

extern "C" void if_pfe_ifd_context_free(ifd_t *ifd) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr) return;
  ifd_q_stats_free(c);
  if_pfe_lsi_stats_free(c);
  if_pfe_counters_free(c->tmp_counters);
  if_pfe_counters_free(c->remote_counters);
  free_if(c->stats_inprog, M_IFSTAT);
  free_if(c->stats_resid, M_IFSTAT);
  if_pfe_media_free(c->media);
  free(c, M_DEVBUF);
  ifd->ifd_pfe = nullptr;
}

extern "C" {

int if_pfe_fr_lsrha_ka_reset(ifd_t *ifd, uint32_t flags) {
  const ifl_t *unit0 = ifl_find(ifd, 0);
  if (unit0 == nullptr || !is_mlfr_lsrha_link(unit0) || ifd->ifd_reset_ka == nullptr) return 0;
  return ifd->ifd_reset_ka(ifd, flags & 0x6);
}

int if_pfe_ifdconfig_change(ifd_t *ifd, void *, struct ifdconfig_req *req) {
  const bool master = pfe_engine_is_master();
  uint32_t canset = ifd_canset_flags_get(ifd);
  const uint32_t r = req->idr_status & canset;
  struct ifmedia *m = req->idr_media != nullptr ? media_of(req->idr_media) : nullptr;
  uint32_t change = 0;
  if ((ifd->ifd_status & canset) != r) change |= IFD_CFG_CHG_FLAGS;
  if (m != nullptr) change |= IFD_CFG_CHG_MEDIA;
  if (req->idr_word_b != 0 && req->idr_word_b != ifd->ifd_config_word) change |= IFD_CFG_CHG_KEPT;

  const bool aps = if_pfe_check_iff_aps_disable(ifd) != 0;
  if (!(aps && master)) (void)if_pfe_ifd_change_callback(ifd, change, r);

  if (m != nullptr) {
    if (int e = check_schedulers(ifd, m->link_flags); e != 0) return e;
  }

  const uint32_t old = ifd->ifd_status;
  bool notify_bundle = false;
  if (change & IFD_CFG_CHG_FLAGS) {
    if (master && aps && ((r ^ old) & IFDS_ADMIN_DOWN)) canset &= ~IFDS_ADMIN_DOWN;
    ifd->ifd_status = (old & ~canset) | (r & canset);
    const uint32_t moved = old ^ ifd->ifd_status;
    notify_bundle = ifd->ifd_bundle != nullptr && is_container_ifd(ifd->ifd_bundle) && (moved & 0xb);
    if (link_of(ifd) == IFD_LINK_MFR && (moved & 0x3)) mfr_bl_ifd_change(ifd, static_cast<int>(r), old);
  }

  keepalive ka;
  int result = 0;
  if (m != nullptr) {
    if ((result = apply_media(ifd, req, m, r, &change, &ka)) != 0) return result;
    if_pfe_ifd_record_fill(ifd);
  } else {
    keepalive_without_media(ifd, &ka);
  }
  if (change & IFD_CFG_CHG_FLAGS) {
    if ((result = flags_changed(ifd, req, old, r, ka, &change)) != 0) return result;
  }
  (void)parse_tlvs(ifd, req, &change, &result);
  if (change & IFD_CFG_CHG_REPORTED) {
    if (change & IFD_CFG_CHG_KEPT) ifd->ifd_config_word = req->idr_word_b;
    ifd_change(ifd, change & IFD_CFG_CHG_REPORTED);
  }
  if (notify_bundle) agg_linkstate_ifd_change(ifd);
  return result;
}

int if_pfe_ifdconfig_delete(ifd_t *ifd) {
  if (has_units(ifd)) {
    if (trace_flags(ifd) & IF_PFE_TRACE_CREATE)
      kern_log(LOG_CRIT, "if_pfe: Delete of %s with IFLs present\n", ifd->ifd_name);
    return EBUSY;
  }
  ifd_detach(ifd);
  if (pfe_engine_is_master() && ifd->ifd_stp_index != 0) (void)stp_delete_idx(ifd->ifd_stp_index);
  fr_free_ifd_state(ifd);
  free_if(ifd->ifd_stats_base, M_IFSTAT);
  ifd->ifd_stats_base = nullptr;
  (void)if_pfe_free_ifc(ifd);
  if_pfe_tdm_dealloc(ifd);
  if_pfe_ifd_context_free(ifd);
  if (ifd->ifd_sul != nullptr) sul_ifd_free(ifd);
  free_if(ifd->ifd_ka_addr, M_IFDEVICE);
  free(ifd, M_IFDEVICE);
  return 0;
}

int if_pfe_iflconfig_delete(ifl_t *ifl) {
  struct if_pfe_ifl_context *c = ifl->ifl_pfe;
  if (c == nullptr) return 0;
  if_pfe_tdm_ifl_free(ifl);
  if_pfe_ifl_qstats_free(c);
  free_if(c->stats_inprog, M_IFSTAT);
  free_if(c->stats_resid, M_IFSTAT);
  free(c, M_DEVBUF);
  ifl->ifl_pfe = nullptr;
  return 0;
}

int if_pfe_check_encap_legal(const ifd_t *ifd, uint8_t link, char *name, size_t namelen) {
  const uint16_t port = ifd->ifd_porttype;
  bool legal = true;
  const char *what = nullptr;
  if (link == kLinkFfr) {
    what = "Flexible-frame-relay";
    legal = one_of(port, kFfrPorts);
  } else if (link == kLinkXfrCcc || link == kLinkXfrTcc) {
    what = "Extended FR CCC/TCC";
    if (one_of(port, kFfrPorts) || one_of(pic_type(ifd), kXfrPics))
      legal = true;
    else if (one_of(port, kXfrRefusedPorts))
      legal = false;
    else
      legal = one_of(port, kPicSpeedPorts);
  }
  if (!legal && name != nullptr && namelen != 0) strlcpy(name, what, namelen);
  return legal;
}

int if_pfe_pic_is_multistream(uint16_t porttype) { return one_of(porttype, kMultiStreamPorts); }

int if_pfe_ifd_mtu_invalid(const ifd_t *ifd, uint32_t mtu) {
  const uint32_t limit = static_cast<uint32_t>(qrv_ifd_max_mtu_multi_stream());
  if ((qrv_product_type == 9 && pic_type(ifd) == 518) || mtu <= limit || !if_pfe_pic_is_multistream(ifd->ifd_porttype))
    return 0;
  kern_log(LOG_ERR, "%s: requested mtu (%u) exceeds the max (%u) allowed \n", ifd->ifd_name, mtu, limit);
  kern_log(LOG_ERR, "%s: Previous MTU is retained.\n", ifd->ifd_name);
  return 1;
}

void if_pfe_ifdconfig_ngs_speed(ifd_t *ifd, const ifmedia_t *media) {
  const uint64_t s = reinterpret_cast<const struct ifmedia *>(media)->speed;
  struct ifmedia *dm = media_of(ifd);
  const uint16_t pic = pic_type(ifd);
  auto discard = [ifd] { kern_log(LOG_ERR, "%s: %s\n", ifd->ifd_name, "invalid speed setting. Discard the change."); };
  if (pic == 683 || pic == 684) {
    dm->speed = s;
  } else if (pic == 688) {
    dm->speed = kOc3;
    if (s != kOc3) discard();
  } else if (s == kOc3) {
    dm->speed = kOc3;
  } else if (dm->med_f16 == 0 && !is_channel_name(ifd)) {
    dm->speed = kOc12;
    if (s != kOc12)
      kern_log(LOG_ERR, "%s: %s %llu.\n", ifd->ifd_name, "invalid speed setting, reset it to",
               static_cast<unsigned long long>(kOc12));
  } else {
    dm->speed = kOc3;
    discard();
  }
}

int if_pfe_ifh_setup(ifd_t *ifd, uint8_t *rec, uint16_t parent_index) {
  if (!one_of(ifd->ifd_porttype, kChannelisedPorts)) {
    kern_log(LOG_CRIT, "if_pfe_ifh_setup: %s: Illegal port-type %d\n", ifd->ifd_name, ifd->ifd_porttype);
    return EINVAL;
  }
  if (parent_index != 0) {
    ifd_t *parent = ifd_lookup_index(parent_index);
    if (parent == nullptr) return EINVAL;
    ifd->ifd_controller = parent;
    ifd->ifd_level = static_cast<uint8_t>(parent->ifd_level + 1);
    media_of(ifd)->pic = media_of(parent)->pic;
  } else {
    ifd->ifd_level = 0;
  }
  uint16_t chan = 0, index_in_ctlr = 0;
  if (int e = if_pfe_ctlr_ifd_chan_add(ifd, &chan, &index_in_ctlr); e != 0) return e;
  ifd->ifd_chan_id = chan;
  ifd->ifd_index_in_ctlr = index_in_ctlr;
  rec[62] = static_cast<uint8_t>(chan >> 2);
  rec[63] = static_cast<uint8_t>(chan << 6);
  rec[64] = 4;
  return 0;
}

int if_pfe_if_hw_present(const ifd_t *ifd) {
  if (ifd == nullptr) return 0;
  while (ifd->ifd_controller != nullptr) ifd = ifd->ifd_controller;
  return (ifd->ifd_flags & IFDF_PRESENT) != 0;
}

int if_pic_can_frag(const ifd_t *ifd) { return one_of(pic_type(ifd), kFragPics); }

int ifd_supports_aps_preserve_interface(const ifd_t *ifd) {
  return ifd->ifd_level == 0 && link_of(ifd) == IFD_LINK_CONTROLLER && ifd->ifd_pfe != nullptr &&
         ifd->ifd_pfe->media != nullptr && if_pfe_media_svcs_avail(ifd->ifd_pfe->media, 0);
}

int if_pfe_ifd_needs_ifl_update(const ifd_t *ifd) { return attrib_pic_needs_ppp_info(pic_type(ifd)); }

int if_pfe_ifd_channel_number(const ifd_t *ifd) {
  if (ifd == nullptr) return -1;
  const size_t len = strnlen(ifd->ifd_name, IFD_NAMELEN);
  const char *colon = if_pfe_ifd_name_colon(ifd);
  if (colon == nullptr) return -1;
  int n = 0;
  for (const char *p = colon + 1; p < ifd->ifd_name + len && *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
  return static_cast<int8_t>(n);
}

}  // extern "C"
