// Fuzz target for the configuration TLVs and point changes of
// forwarding-engine devices and units, on a booted kernel.
//
// The kernel boots once in this process; its init has the kernel add test
// devices ("tst" type) through the interface requests a daemon sends: a
// plain port, the channels tst1:0, tst1:1, tst1:3 and tst1:12 of one
// channelised port, and a third port, each with unit 0 (the plain port
// also unit 1, and unit 0 an IPv4 family), and gives each device a
// forwarding context whose driver takes every TLV the parsers hand it.
//
// An aggregated-Ethernet device ae0 with unit 0 stands beside them: on
// it the device parser hands what it does not know to the driver's TLV
// handler, and the point changes are the driver's own. A redundant
// link-services bundle rlsq0 (over the multilink stand-in's table) takes
// the device parser's and its own driver's TLVs the same way.
//
// Input: six bytes of settings (the routine, the device, its link and port
// type, the driver's answer, the unit's encapsulation and kind, the change
// masks and switches), a count and that many decoded option items, each a
// type picked from the types the routines know and the bytes of its value,
// and the rest as a raw TLV block. The routine is one of the device and
// unit parsers (over the raw block, or over the items with the raw block
// in their carrier), the unit configuration step, and the unit, family,
// device and APS point changes. The raw block and every array an item
// points at are host allocations of their exact size, so that the
// sanitizer sees any byte read past one. After each input the devices and
// units are put back as they were. A panic or a stopped board is a
// finding, with the input's bytes; the sanitizers see the rest.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target; otherwise its
// main replays its built-in seeds, each with a fixed number of seeded
// mutations, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_boot.h"
#include "fuzz_replay.h"
#include "idl/ifopt_demux_idl.h"
#include "idl/rts_idl.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "kernel_names.h"
#include "net/if_link_tlv_calls.h"
#include "../netpfe/ml_recording_table.h"
#include "net/if_ml_platform.h"
#include "net/if_pointchange.h"
#include "net/if_pred.h"
#include "net/if_var_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_dsl.h"
#include "netpfe/if_pfe_tdm.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_rlsq.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kSetupRow = 223, kNextRow = 224, kFailRow = 225;
constexpr size_t kHead = 6;
constexpr uint32_t kMaxItems = 12;

// ---- the kernel side ----

using fuzzboot::finding;
using fuzzboot::input;

const char *const kDevices[] = {"tst0", "tst1:0", "tst1:1", "tst1:3", "tst1:12", "tst2"};
constexpr size_t kNdev = sizeof kDevices / sizeof kDevices[0];
ifd_t *devs[kNdev];
ifl_t *units[kNdev];
ifl_t *second;  // tst0.1
iff_t *family;
struct if_pfe_ifd_context ctxs[kNdev];
uint16_t flags_at_setup[kNdev];
int driver_answer;
uint64_t parsed;  // inputs whose routine returned 0
ifd_t *ae;          // ae0
ifl_t *ae_unit;     // ae0.0
uint16_t ae_stp;
ifd_t *rlsq;  // rlsq0
uint32_t rlsq_status;

int driver_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item) {
  // A driver reads its own TLV's value: the whole TLV must be in the block.
  if (raw != nullptr) {
    const auto *t = static_cast<const uint8_t *>(raw);
    uint16_t len;
    memcpy(&len, t + 2, sizeof len);
    volatile uint8_t sink = 0;
    for (uint16_t i = 0; i < len; i++) sink = sink + t[i];
    (void)sink;
  }
  // The DSL lines' code keeps its configuration beside the device.
  static struct if_pfe_dsl_cfg dsl_cfg;
  static struct if_pfe_shdsl_parms shdsl_parms;
  if (raw != nullptr && (type == 121 || type == 122))
    (void)if_pfe_dsl_ifdconfig_tlv(static_cast<int>(type), ifd, &dsl_cfg, static_cast<const uint8_t *>(raw));
  if (raw != nullptr && (type == 148 || type == 149))
    (void)if_pfe_shdsl_ifdconfig_tlv(static_cast<int>(type), ifd, &shdsl_parms, static_cast<const uint8_t *>(raw));
  // The TDM driver's option TLV, in either form, goes to a TDM device of
  // its own (the test devices are not TDM devices).
  if ((type & 0xffffff) == IF_PFE_TDM_OPTION_TLV || type == 212) {
    static ifd_t tdm_dev;
    if (if_pfe_tdm_ce_data(&tdm_dev) == nullptr) {
      strcpy(tdm_dev.ifd_name, "ce1-0/0/0");
      tdm_dev.ifd_media.ifm_class = IF_PFE_TDM_MEDIA_KIND;
      tdm_dev.ifd_media.ifd_link = 73;
      tdm_dev.ifd_media.ifm_porttype = IF_PFE_TDM_PORT_E1;
      (void)if_pfe_tdm_alloc(&tdm_dev);
    }
    (void)if_pfe_tdm_handle_option(&tdm_dev, nullptr, static_cast<const uint8_t *>(raw),
                                   raw == nullptr ? static_cast<const struct rts_msg_info *>(item) : nullptr);
  }
  return driver_answer;
}
const struct if_pfe_driver kDriver = {driver_tlv, nullptr, nullptr};

int setup_row(struct thread *td, void *) {
  tst::start();
  for (size_t i = 0; i < kNdev; i++) {
    devs[i] = tst::add_device(kDevices[i], static_cast<uint16_t>(60 + i));
    if (devs[i] == nullptr) {
      td->td_retval[0] = 100 + static_cast<int>(i);
      return 0;
    }
    units[i] = tst::add_unit(devs[i], 0, static_cast<uint32_t>(600 + i));
    ctxs[i].driver = &kDriver;
    devs[i]->ifd_pfe = &ctxs[i];
    flags_at_setup[i] = devs[i]->ifd_flags;
  }
  second = tst::add_unit(devs[0], 1, 650);
  family = tst::add_family(units[0], 2);
  // ae0 and its unit 0.
  ifmedia_t m = {};
  m.ifm_fpc_slot = IFM_FPC_NONE;
  m.ifm_porttype = AE_PORTTYPE_AE;
  uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0, 5, 0x85, 1, 2, 3};
  struct ifdconfig_req dreq = {};
  dreq.idr_media = &m;
  dreq.idr_addr1 = reinterpret_cast<struct sockaddr *>(sdl);
  dreq.idr_index = 70;
  if (ae_ifd_add(nullptr, IFOP_ADD, 3, "ae0", &dreq, &ae) != 0) {
    td->td_retval[0] = 300;
    return 0;
  }
  ae_stp = ae->ifd_stp_index;
  struct iflconfig_req lreq = {};
  lreq.ilr_index = 700;
  if (ae_iflconfig(ae, nullptr, IFOP_ADD, &lreq, &ae_unit) != 0) {
    td->td_retval[0] = 301;
    return 0;
  }
  // rlsq0, a multilink PPP bundle.
  (void)if_pfe_drv_ml_set_apis(&ml_recording_apis);
  ifmedia_t rm = {};
  rm.ifm_fpc_slot = IFM_FPC_NONE;
  rm.ifm_porttype = IFDP_RLSQ;
  struct ifdconfig_req rreq = {};
  rreq.idr_media = &rm;
  rreq.idr_index = 71;
  if (rlsq_ifd_add(nullptr, IFOP_ADD, 5, "rlsq0", &rreq, &rlsq) != 0) {
    td->td_retval[0] = 302;
    return 0;
  }
  rlsq_status = rlsq->ifd_status;
  td->td_retval[0] = second != nullptr && family != nullptr ? 0 : 200;
  return 0;
}

int fail_row(struct thread *, void *args) {
  auto *a = static_cast<const int32_t *>(args);
  finding("init could not set up its devices", a[0], a[1]);
}

// The values that steer the routines' branches.
constexpr uint8_t kLinks[] = {1, 8, 9, 10, 27, 38, 44, 47, 67, 73, 2, 15};
constexpr uint16_t kPorts[] = {1, 6, 14, 25, 29, 107, 3, 7};
constexpr int kAnswers[] = {0, 0, EINVAL, EOPNOTSUPP};
constexpr uint8_t kEncaps[] = {0, 10, 11, 14, 15, 16, 13, 50};
constexpr uint32_t kItemTypes[] = {1,   2,   3,   4,   104, 237, 300, 0x5000007, 132, 133, 143, 145, 147,
                                   161, 175, 185, 210, 217, 239, 240, 241, 245,  82,  206, 0x70000FF,
                                   32,  69,  70,  106, 113, 138, 246};

// Everything an input builds, held until the input is done.
struct built {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<std::unique_ptr<struct rts_msg_info>> items;
  std::vector<struct rts_msg_info *> ptrs;
  struct rts_hdr hdr = {};
  uint8_t *raw = nullptr;
  uint16_t rawlen = 0;
  struct sul_ifd_rec sul_rec = {};
  struct sul_ifl_state sul_state = {};
  struct ifl_storm_ctl storm = {};

  // An exact-size copy of n input bytes.
  uint8_t *copy(const uint8_t *p, size_t n) {
    blocks.push_back(std::make_unique<uint8_t[]>(n != 0 ? n : 1));
    if (n != 0) memcpy(blocks.back().get(), p, n);
    return blocks.back().get();
  }
};

// Reads the items at *at, as many as the input holds.
void read_items(built &b, const uint8_t *data, size_t size, size_t *at) {
  if (*at >= size) return;
  const uint32_t n = data[(*at)++] % (kMaxItems + 1);
  for (uint32_t k = 0; k < n && *at + 2 <= size; k++) {
    auto item = std::make_unique<struct rts_msg_info>();
    memset(item.get(), 0, sizeof(struct rts_msg_info));
    item->type = kItemTypes[data[(*at)++] % (sizeof kItemTypes / sizeof kItemTypes[0])];
    const size_t vlen = std::min<size_t>(data[(*at)++] % 48, size - *at);
    const uint8_t *v = data + *at;
    *at += vlen;
    switch (item->type & IFINFO_TYPE_MASK) {
      case 1: case 2: case 3: case AE_TLV_OPTIONS: {
        const uint32_t pairs = static_cast<uint32_t>(vlen / sizeof(struct iftlv_opcode));
        auto *ops = reinterpret_cast<struct iftlv_opcode *>(b.copy(v, pairs * sizeof(struct iftlv_opcode)));
        item->u.if_opcode.ops = pairs != 0 ? ops : nullptr;
        item->u.if_opcode.ops_count = pairs;
        break;
      }
      case 4:
        memcpy(&item->u.if_pfe_options, v, std::min(vlen, sizeof item->u.if_pfe_options));
        break;
      case 237:
        memcpy(&item->u.if_pfe_sul_info, v, std::min(vlen, sizeof item->u.if_pfe_sul_info));
        break;
      case 239:
        memcpy(&item->u.if_pfe_sul_tunnel_token, v, std::min(vlen, sizeof item->u.if_pfe_sul_tunnel_token));
        break;
      case 240:
        memcpy(&item->u.if_sul_ifl_status, v, std::min(vlen, sizeof item->u.if_sul_ifl_status));
        break;
      case 241:
        memcpy(&item->u.if_sul_ifl_vc_status, v, std::min(vlen, sizeof item->u.if_sul_ifl_vc_status));
        break;
      case 217:
        memcpy(&item->u.ifl_st_ctl_struct, v, std::min(vlen, sizeof item->u.ifl_st_ctl_struct));
        break;
      case AE_TLV_REPLICATED_OPTIONS:
        memcpy(&item->u.if_pfe_ae_options, v, std::min(vlen, sizeof item->u.if_pfe_ae_options));
        break;
      case AE_TLV_AGG_CONFIG:
        memcpy(&item->u.agg_parent_options, v, std::min(vlen, sizeof item->u.agg_parent_options));
        break;
      case AE_TLV_TPID:
        memcpy(&item->u.esw_tpid_data, v, std::min(vlen, sizeof item->u.esw_tpid_data));
        break;
      case AE_TLV_LACP:
        memcpy(&item->u.lacp_aggr_options, v, std::min(vlen, sizeof item->u.lacp_aggr_options));
        break;
      case AE_TLV_LINK_PROT_CMD:
        memcpy(&item->u.if_pfe_redundancy_options, v, std::min(vlen, sizeof item->u.if_pfe_redundancy_options));
        break;
      case AE_TLV_LACP_STATE:
        memcpy(&item->u.lacp_aggr_lp_switch, v, std::min(vlen, sizeof item->u.lacp_aggr_lp_switch));
        break;
      case 210: {  // demultiplexing options: the value is the underlying name; bytes 5 and 6 the set counts
        b.blocks.push_back(std::make_unique<uint8_t[]>(sizeof(struct if_pfe_demux_options)));
        auto *o = reinterpret_cast<struct if_pfe_demux_options *>(b.blocks.back().get());
        memset(o, 0, sizeof *o);
        o->ifd_name = vlen != 0 ? b.copy(v, vlen) : nullptr;
        o->ifd_name_len = static_cast<uint32_t>(vlen);
        o->inet.count = vlen > 5 ? v[5] : 0;
        o->inet6.count = vlen > 6 ? v[6] : 0;
        item->u.if_pfe_demux_options = o;
        break;
      }
      case 255: {  // a second carrier: its own exact block
        item->u.iftlv_generic.data = b.copy(v, vlen);
        item->u.iftlv_generic.data_len = static_cast<uint32_t>(vlen);
        break;
      }
      default:
        break;  // items whose values the routines hand on untouched
    }
    b.ptrs.push_back(item.get());
    b.items.push_back(std::move(item));
  }
}

// Puts ae0 and its unit back as the setup left them.
void restore_ae() {
  aeifd_t *a = aeifd_of(ae);
  memset(ae->ifd_pfe->drv_state, 0, AE_DRV_STATE_LEN);
  ae->ifd_pfe->opts = {};
  memset(a->ae_agg_config, 0, sizeof a->ae_agg_config);
  a->aeifd_lacp.options = {AE_LACP_OFF, 1, 0, 0x7FFF, 0, 0};
  a->ae_lacp = {};
  a->ae_lp_state = LINK_PROT_STATE_WAIT_FOR_PRIMARY;
  a->ae_reth = a->ae_rg = a->ae_active_chassis = 0;
  memset(a->ae_remote_chassis, 0, sizeof a->ae_remote_chassis);
  ae->ifd_stp_index = ae_stp;
  ae->ifd_status = 1;
  ae->ifd_flags = 3;
  ae->ifd_mtu = 1514;
  dfw_free_apply_info(&ae->ifd_apply_info);
  auto &s = aeifl_of(ae_unit)->ael_reth_tlvs;
  if (s.buf != nullptr) kern_free(s.buf, M_DEVBUF);
  s = {};
}

// Puts rlsq0 back as the setup left it.
void restore_rlsq() {
  struct agg_ifd *a = agg_ifd_of(rlsq);
  memset(rlsq->ifd_pfe->drv_state, 0, sizeof(struct rlsq_trigger_links));
  rlsq->ifd_pfe->opts = {};
  memset(a->config, 0, sizeof a->config);
  memset(a->redundancy_opts, 0, sizeof a->redundancy_opts);
  a->redundancy_state = RLSQ_STATE_WAIT_FOR_PRIMARY;
  rlsq->ifd_status = rlsq_status;
  rlsq->ifd_flags = 3;
  rlsq->ifd_mtu = 4474;
  dfw_free_apply_info(&rlsq->ifd_apply_info);
}

// An input for rlsq0: the device parser, or its driver's TLV handler on
// every TLV of the block and every item.
int run_rlsq(const uint8_t *data, size_t size) {
  built b;
  const uint8_t op = data[0] & 0x7, sw = data[0];
  qrv_cap_p->replica = (sw & 0x08) ? 1 : 0;
  if (sw & 0x10) rlsq->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG | IF_PFE_TRACE_CREATE;
  size_t at = kHead;
  read_items(b, data, size, &at);
  b.rawlen = static_cast<uint16_t>(std::min<size_t>(size - at, 0xffff));
  b.raw = b.copy(data + at, b.rawlen);
  b.hdr.info = b.ptrs.empty() ? nullptr : b.ptrs.data();
  b.hdr.info_count = static_cast<uint32_t>(b.ptrs.size());
  struct ifd_devinfo_buf raw = {b.raw, b.rawlen, IFINFO_TLVS};
  struct ifd_devinfo_buf dmsg = {&b.hdr, 4, IF_PFE_IFI_IFD_MSG};
  if (op % 2 == 0) return if_pfe_ifdconfig_tlv(rlsq, b.hdr.info_count != 0 ? &dmsg : &raw);
  int r = 0;
  const uint8_t *p = b.raw;
  uint32_t remain = b.rawlen;
  while (const uint8_t *t = iftlv_getnext(rlsq, nullptr, &p, &remain)) {
    uint16_t type;
    memcpy(&type, t, 2);
    r |= if_pfe_rlsq_ifdconfig_tlv(type, rlsq, t, nullptr);
  }
  for (struct rts_msg_info *it : b.ptrs) r |= if_pfe_rlsq_ifdconfig_tlv(it->type & IFINFO_TYPE_MASK, rlsq, nullptr, it);
  return r;
}

// Puts a device and its units back as the setup left them.
void restore() {
  restore_ae();
  restore_rlsq();
  for (size_t i = 0; i < kNdev; i++) {
    ifd_t *d = devs[i];
    d->ifd_status = 0;
    d->ifd_flags = flags_at_setup[i];
    d->ifd_sul = nullptr;
    d->ifd_media.ifd_link = 0;
    d->ifd_porttype = 0;
    dfw_free_apply_info(&d->ifd_apply_info);
    ctxs[i] = {};
    ctxs[i].driver = &kDriver;
  }
  for (ifl_t *l : {units[0], units[1], units[2], units[3], units[4], units[5], second, ae_unit}) {
    ifl_free_redundancy_state(l);
    if (struct if_pfe_ifl_context *c = l->ifl_pfe) {
      if (struct if_pfe_ifl_qstats *q = c->qstats) {
        for (auto *blk : {q->egress, q->egress_saved, q->ingress, q->ingress_saved})
          if (blk != nullptr) kern_free(blk, M_IFL_QSTAT);
        kern_free(q, M_IFLOGICAL);
      }
      kern_free(c, M_DEVBUF);
      l->ifl_pfe = nullptr;
    }
    l->ifl_status = 0;
    l->ifl_encap = 0;
    l->ifl_subtype = 0;
    l->ifl_svc_options = 0;
    l->ifl_sul = nullptr;
    l->ifl_pfe_attr.ipl_storm = l->ifl_pfe_attr.ipl_agg_storm = nullptr;
    dfw_free_apply_info(&l->ifl_apply_info);
  }
}

// An input for ae0: the device parser (whose unknown TLVs and items reach
// the driver), the driver's TLV handler on every TLV of the block and
// every item, and the device and unit point changes.
int run_ae(const uint8_t *data, size_t size) {
  built b;
  const uint8_t op = data[0] & 0x7, sw = data[0];
  qrv_cap_p->replica = (sw & 0x08) ? 1 : 0;
  if (sw & 0x10) ae->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG | IF_PFE_TRACE_CREATE;
  lacp_in_userspace = (sw & 0x20) ? 0 : 1;
  size_t at = kHead;
  read_items(b, data, size, &at);
  b.rawlen = static_cast<uint16_t>(std::min<size_t>(size - at, 0xffff));
  b.raw = b.copy(data + at, b.rawlen);
  b.hdr.info = b.ptrs.empty() ? nullptr : b.ptrs.data();
  b.hdr.info_count = static_cast<uint32_t>(b.ptrs.size());
  struct ifd_devinfo_buf raw = {b.raw, b.rawlen, IFINFO_TLVS};
  struct ifd_devinfo_buf dmsg = {&b.hdr, 4, IF_PFE_IFI_IFD_MSG};
  int r = 0;
  switch (op % 4) {
    case 0:
      r = if_pfe_ifdconfig_tlv(ae, b.hdr.info_count != 0 ? &dmsg : &raw);
      break;
    case 1: {
      const uint8_t *p = b.raw;
      uint32_t remain = b.rawlen;
      while (const uint8_t *t = iftlv_getnext(ae, nullptr, &p, &remain)) {
        uint16_t type;
        memcpy(&type, t, 2);
        r |= if_pfe_ae_ifdconfig_tlv(type, ae, t, nullptr);
      }
      for (struct rts_msg_info *it : b.ptrs) r |= if_pfe_ae_ifdconfig_tlv(it->type & IFINFO_TYPE_MASK, ae, nullptr, it);
      break;
    }
    case 2: {
      struct ifdconfig_req req = {};
      req.idr_change = static_cast<uint16_t>(data[5] & 0xfe);
      req.idr_info = &raw;
      req.idr_msg = reinterpret_cast<struct ifdev_msg *>(&b.hdr);
      r = if_pfe_ae_ifdpointchange(ae, &req);
      break;
    }
    default: {
      struct iflconfig_req req = {};
      req.ilr_info = &raw;
      req.ilr_msg = reinterpret_cast<struct ifl_msg *>(&b.hdr);
      r = if_pfe_ae_iflpointchange(ae, ae_unit, &req);
      break;
    }
  }
  lacp_in_userspace = 1;
  return r;
}

int run_one(const uint8_t *data, size_t size) {
  if (size < kHead) return 0;
  built b;
  const uint8_t op = data[0] & 0x7, sw = data[0];
  const size_t di = data[1] % (kNdev + 2);
  if (di == kNdev) return run_ae(data, size);
  if (di == kNdev + 1) return run_rlsq(data, size);
  ifd_t *ifd = devs[di];
  ifl_t *ifl = units[di];
  ifd->ifd_media.ifd_link = kLinks[data[2] % sizeof kLinks];
  ifd->ifd_porttype = kPorts[data[3] % (sizeof kPorts / sizeof kPorts[0])];
  driver_answer = kAnswers[data[4] & 3];
  ifl->ifl_encap = kEncaps[(data[4] >> 2) & 7];
  ifl->ifl_subtype = static_cast<uint8_t>((data[4] >> 5) & 7);
  const uint8_t masks = data[5];
  qrv_cap_p->replica = (sw & 0x08) ? 1 : 0;
  if (sw & 0x10) ifd->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  if (sw & 0x20) {
    ifd->ifd_sul = &b.sul_rec;
    ifl->ifl_sul = &b.sul_state;
  }
  if (sw & 0x40) ifl->ifl_pfe_attr.ipl_storm = ifl->ifl_pfe_attr.ipl_agg_storm = &b.storm;
  size_t at = kHead;
  read_items(b, data, size, &at);
  b.rawlen = static_cast<uint16_t>(std::min<size_t>(size - at, 0xffff));
  b.raw = b.copy(data + at, b.rawlen);
  // The carrier of the raw block, when the routine reads decoded items.
  auto carrier = std::make_unique<struct rts_msg_info>();
  memset(carrier.get(), 0, sizeof(struct rts_msg_info));
  carrier->type = IFINFO_TYPE_GENERIC;
  carrier->u.iftlv_generic.data = b.raw;
  carrier->u.iftlv_generic.data_len = b.rawlen;
  if (sw & 0x80) b.ptrs.insert(b.ptrs.begin(), carrier.get());
  b.hdr.info = b.ptrs.empty() ? nullptr : b.ptrs.data();
  b.hdr.info_count = static_cast<uint32_t>(b.ptrs.size());
  struct ifd_devinfo_buf raw = {b.raw, b.rawlen, IFINFO_TLVS};
  struct ifd_devinfo_buf dmsg = {&b.hdr, 4, IF_PFE_IFI_IFD_MSG};
  struct ifd_devinfo_buf lmsg = {&b.hdr, 4, IF_PFE_IFI_IFL_MSG};
  const bool items = b.hdr.info_count != 0;
  switch (op) {
    case 0:
      return if_pfe_ifdconfig_tlv(ifd, items ? &dmsg : &raw);
    case 1:
      return if_pfe_iflconfig_tlv(ifd, ifl, items ? &lmsg : &raw);
    case 2: {
      struct iflconfig_req req = {};
      req.ilr_info = &raw;
      req.ilr_msg = reinterpret_cast<struct ifl_msg *>(&b.hdr);
      return if_pfe_iflconfig_change(ifl, 0, &req);
    }
    case 3: {
      struct iflconfig_req req = {};
      req.ilr_word_g = masks & 0x7;
      req.ilr_word_h = (masks >> 3) & 0xf;
      req.ilr_info = &raw;
      req.ilr_msg = reinterpret_cast<struct ifl_msg *>(&b.hdr);
      return if_pfe_iflpointchange(ifd, ifl, &req);
    }
    case 4: {
      struct iffconfig_req req = {};
      req.ifr_info = &raw;
      req.ifr_infos = b.ptrs.empty() ? nullptr : b.ptrs.data();
      req.ifr_ninfos = static_cast<uint8_t>(b.ptrs.size());
      return if_pfe_iffpointchange(units[0], family, &req);
    }
    case 5: {
      struct ifdconfig_req req = {};
      req.idr_word_a = masks & 0x1;
      req.idr_word_b = (masks >> 1) & 0x7f;
      req.idr_info = &raw;
      req.idr_msg = reinterpret_cast<struct ifdev_msg *>(&b.hdr);
      return if_pfe_ifdpointchange(ifd, &req);
    }
    case 6: {
      struct ifdconfig_req req = {};
      req.idr_info = &raw;
      return if_pfe_aps_ifdpointchange(ifd, &req);
    }
    default: {
      const uint8_t enable = masks & 1;
      if_pfe_set_iff_aps_disable(&enable, ifd);
      return if_pfe_check_iff_aps_disable(ifd);
    }
  }
}

// Waits (on the fuzzer's side) for the next input and runs it.
int next_row(struct thread *td, void *) {
  fuzzboot::wait_for_input();
  const int r = run_one(input.data(), input.size());
  parsed += r == 0;
  restore();
  qrv_cap_p->replica = 0;
  td->td_retval[0] = 0;
  return 0;
}

// ---- init (hosted user code) ----

void fuzz_init_main() {
  if (int32_t e = usys::call(kSetupRow, {}); e != 0) usys::call(kFailRow, {1, e});
  for (;;) (void)usys::call(kNextRow, {});
}

void install(void *) {
  hosted_program_register("tlvfuzz", fuzz_init_main);
  sysent[kSetupRow] = {0, setup_row, 0};
  sysent[kNextRow] = {0, next_row, 0};
  sysent[kFailRow] = {2 | SYF_MPSAFE, fail_row, 0};
}
SYSINIT(if_pfe_tlv_fuzz_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the host side: one boot for every input ----

void run(const uint8_t *data, size_t size) {
  fuzzboot::target_name = "if_pfe_tlv_fuzz";
  fuzzboot::run_input(data, size, [](board_config &cfg) { return fuzzboot::root_image_config(cfg, "tlvfuzz"); });
}

// ---- seeds ----

void tlv(fuzz::Input &b, uint16_t type, const fuzz::Input &value, int len = -1) {
  const uint16_t l = len >= 0 ? static_cast<uint16_t>(len) : static_cast<uint16_t>(4 + value.size());
  b.insert(b.end(), {uint8_t(type), uint8_t(type >> 8), uint8_t(l), uint8_t(l >> 8)});
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
}
// An item: its index in kItemTypes and its value.
void item(fuzz::Input &b, uint8_t type_index, const fuzz::Input &value) {
  b.push_back(type_index);
  b.push_back(static_cast<uint8_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  {  // the device parser over a raw block
    fuzz::Input b = {0x00, 0, 0, 0, 0, 0, 0};
    tlv(b, 104, {1, 0, 0, 0});
    tlv(b, 300, {1, 2, 3, 4});
    tlv(b, 301, {}, 2);
    out.push_back(b);
  }
  {  // the device parser over items, with the raw block in the carrier
    fuzz::Input b = {0x90, 0, 0, 0, 0, 0, 4};
    item(b, 0, {0, 0, 5, 0, 12, 0, 1, 0});
    item(b, 1, {1, 0, 9, 0});
    item(b, 3, fuzz::Input(40, 3));
    item(b, 6, {});
    tlv(b, 300, {7});
    out.push_back(b);
  }
  {  // the unit parser: pairs, option records, services, redundancy, switchover
    fuzz::Input b = {0x01, 0, 0, 0, 0, 0, 0};
    tlv(b, 1, {11, 0, 7, 0, 12, 0, 8, 0});
    tlv(b, 4, fuzz::Input(20, 1));
    tlv(b, 180, {0x55, 0, 0, 0});
    fuzz::Input red(68, 0);
    memcpy(red.data(), "tst0", 4);
    red[60] = 1;
    red[64] = 2;
    tlv(b, 167, red);
    tlv(b, 175, {1, 0, 0, 0});
    tlv(b, 82, {1, 0, 3, 0});
    out.push_back(b);
  }
  {  // the unit parser's items: shared uplink, storm control, PPP
    fuzz::Input b = {0xe1, 0, 0, 0, 0x0c, 0, 5};
    item(b, 18, {1, 7, 0, 0, 0, 2, 0});
    item(b, 19, {4, 0, 0, 0});
    item(b, 20, {2, 0});
    item(b, 17, {20, 30, 1});
    item(b, 10, {});
    tlv(b, 1, {8, 0, 1, 0});
    out.push_back(b);
  }
  {  // a unit point change with fields, flags and TLVs
    fuzz::Input b = {0x03, 0, 4, 0, 0, 0x49, 2};
    item(b, 12, {});
    item(b, 14, {1, 0, 0, 0});
    tlv(b, 175, {1, 0, 0, 0});
    tlv(b, 82, {1, 0, 2, 0});
    tlv(b, 225, {1, 1});
    out.push_back(b);
  }
  {  // family and device point changes
    fuzz::Input b = {0x04, 0, 0, 0, 0, 0, 3};
    item(b, 12, {});
    item(b, 13, {});
    item(b, 24, {});
    tlv(b, 300, {});
    out.push_back(b);
    fuzz::Input d = {0x05, 0, 0, 0, 0, 0x07, 1};
    item(d, 21, {});
    tlv(d, 245, {});
    out.push_back(d);
  }
  {  // APS on a channel and on the controller, and the disable walk
    fuzz::Input b = {0x06, 1, 0, 6, 0, 0, 0};
    tlv(b, 206, {0x80, 1, 2, 0});
    tlv(b, 206, {0x00, 1}, 6);
    out.push_back(b);
    out.push_back({0x06, 5, 5, 0, 0, 0, 0, 206, 0, 8, 0, 0x80, 0, 0, 0});
    out.push_back({0x07, 1, 0, 6, 0, 0, 0});
    out.push_back({0x07, 3, 0, 2, 0, 1, 0});
  }
  {  // demultiplexing options of a demux unit: raw (whole, cut short, a set of
     // 17), and as items naming a device, none, and sets above 16
    fuzz::Input whole(8 + 132 + 324, 0);
    whole[0] = 5;  // the name's length with its NUL
    whole[8] = 1, whole[10] = 2;  // the IPv4 set: operation 1, two prefixes
    for (char c : std::string("tst0")) whole.push_back(static_cast<uint8_t>(c));
    whole.push_back(0);
    fuzz::Input b = {0x01, 0, 0, 5, 0, 0, 0};
    tlv(b, 210, whole);
    out.push_back(b);
    fuzz::Input shortb = {0x01, 0, 0, 5, 0, 0, 0};
    tlv(shortb, 210, fuzz::Input(whole.begin(), whole.begin() + 100));
    out.push_back(shortb);
    fuzz::Input big = whole;
    big[10] = 17;
    fuzz::Input bb = {0x01, 0, 0, 5, 0, 0, 0};
    tlv(bb, 210, big);
    out.push_back(bb);
    fuzz::Input it = {0x01, 0, 0, 5, 0, 0, 3};
    item(it, 16, {'t', 's', 't', '0', 0, 2, 0});
    item(it, 16, {});
    item(it, 16, {'t', 's', 't', '2', 0, 17, 40});
    out.push_back(it);
  }
  {  // the unit configuration step with a decoded message
    fuzz::Input b = {0x02, 0, 0, 0, 0, 0, 1};
    item(b, 17, {10, 10, 0});
    tlv(b, 1, {13, 0, 2, 0});
    out.push_back(b);
  }
  {  // ae0: option opcodes, LACP options and the raw redundancy TLVs
    fuzz::Input b = {0x00, 6, 0, 0, 0, 0, 2};
    item(b, 25, {101, 0, 1, 0, 0xe7, 3, 0, 0, 115, 0, 7, 0});
    item(b, 29, {2, 0, 2, 0, 0x55, 0, 9, 0});
    tlv(b, 197, {4});
    tlv(b, 198, {1});
    tlv(b, 202, {1, 2, 3, 4, 5, 6, 7, 8});
    tlv(b, 181, {}, 5);
    out.push_back(b);
    fuzz::Input d = {0x01, 6, 0, 0, 0, 0, 1};
    item(d, 26, {0x80, 0});
    tlv(d, 202, {1, 2, 3}, 7);
    out.push_back(d);
  }
  {  // ae0 point changes: the LACP state of two members, options, reth TLVs
    fuzz::Input b = {0x02, 6, 0, 0, 0, 0x02, 2};
    item(b, 31, fuzz::Input(40, 'g'));
    item(b, 25, {110, 0, 1, 0, 116, 0, 2, 0});
    out.push_back(b);
    fuzz::Input u = {0x03, 6, 0, 0, 0, 0, 0};
    tlv(u, 197, {1});
    tlv(u, 198, {2});
    tlv(u, 197, {3, 4}, 6);
    out.push_back(u);
  }
  {  // rlsq0: trigger links (two, nine, entries past the TLV, none), the
     // aggregate configuration and the redundancy state as items
    fuzz::Input b = {0x01, 7, 0, 0, 0, 0, 2};
    item(b, 27, fuzz::Input(20, 2));
    item(b, 30, {2, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    fuzz::Input two = {1, 0, 2, 0};
    two.resize(4 + 64, 0x5a);
    tlv(b, 146, two);
    fuzz::Input nine = {0, 0, 9, 0};
    nine.resize(4 + 9 * 32, 0x77);
    tlv(b, 146, nine);
    tlv(b, 146, {0, 0, 3, 0, 1, 2, 3, 4});
    tlv(b, 146, {0, 0, 0, 0});
    tlv(b, 138, {1});
    out.push_back(b);
    fuzz::Input d = {0x18, 7, 0, 0, 0, 0, 1};
    item(d, 30, {4, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9});
    tlv(d, 146, {1, 0, 1, 0}, 40);
    out.push_back(d);
  }
  {  // the DSL lines' TLVs handed to the driver: modes, a wrong length each
    fuzz::Input b = {0x00, 0, 0, 0, 0, 0, 0};
    tlv(b, 121, {0x2d, 0x01, 4, 0, 0x33, 0, 0x12, 0, 0x90, 0x01, 0, 0});
    tlv(b, 122, {9, 0, 1, 2});
    tlv(b, 122, {9, 0}, 6);
    tlv(b, 148, {101, 0, 0, 0, 202, 0, 32, 0, 206, 0, 1, 0});
    tlv(b, 149, {1, 0, 0, 0, 0, 0, 40, 0, 0, 0});
    tlv(b, 149, {1, 0, 0, 0}, 8);
    out.push_back(b);
  }
  {  // the TDM option block: whole, a byte short of the block, another type
    fuzz::Input b = {0x00, 0, 0, 0, 0, 0, 0};
    fuzz::Input block(24, 0);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i + 1);
    tlv(b, 213, block);
    tlv(b, 213, fuzz::Input(block.begin(), block.begin() + 23));
    tlv(b, 212, block);
    out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // if_pfe_tlv_fuzz [mutations per seed], or --write-seeds <directory>
  if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0) {
    fuzz::write_seeds(argv[2], seeds());
    return 0;
  }
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  size_t runs = 0;
  fuzz::replay(all, rounds, x, [&runs](const uint8_t *d, size_t n) { run(d, n), runs++; },
               [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 256); });
  printf("if_pfe_tlv_fuzz: %zu inputs, %llu accepted, no finding\n", runs, static_cast<unsigned long long>(parsed));
  fuzzboot::remove_root_image();
  return parsed == 0 ? 1 : 0;
}
#endif
