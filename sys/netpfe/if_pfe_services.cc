// The services-card driver. Devices of the services prefixes are made
// here for the port types the cards announce; the multiservice layer
// keeps their options, this driver their card status (alarm bits and
// health), the control unit the card is told of, and what units and
// statistics report.

#include "netpfe/if_pfe_services.h"

#include <initializer_list>

#include "net/if_services.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pfe_peer.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// One row for each port type a services card can announce. The name only appears in the trace
// line, while the media type, link type and speed are written into the new device.
struct port_kind {
  uint16_t porttype;
  const char *name;
  uint8_t media_type;
  uint8_t link_type;
  uint64_t speed;
};
constexpr port_kind kPorts[] = {
    {53, "SERVICES", 21, 45, 800000000ull},   {65, "SERVICES", 21, 45, 800000000ull},
    {72, "SERVICES", 21, 45, 800000000ull},   {55, "GGSNI", 22, 51, 800000000ull},
    {56, "COLLECTOR", 23, 53, 800000000ull},  {58, "AGGREGATOR", 25, 54, 800000000ull},
    {71, "DFC", 21, 59, 2488320000ull},       {102, "KORRIN", 21, 45, 800000000ull},
};
// This list does not follow kPorts: 38 and 78 stand here without a row there, and 102 has a row
// there but is not listed here. A new port type has to be considered for both tables.
constexpr uint16_t kControlIflPorts[] = {38, 53, 55, 56, 58, 65, 71, 72, 78};

// Matches the port type exactly, so 55 gives the GGSNI row with media type 22 and link type 51. A
// null result makes the add fail with EINVAL.
const port_kind *port_kind_of(uint16_t porttype) {
  for (const port_kind &p : kPorts)
    if (p.porttype == porttype) return &p;
  return nullptr;
}

// While this holds, device creation leaves the down bits out of both the device's status and the
// request.
bool replaying() { return qrv_cap_p->replica != 0; }
// A device without a forwarding context counts as having no trace flags, so callers need no null
// check of their own.
uint32_t trace_flags(const ifd_t *ifd) { return ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0; }

// Adapts the untyped slot to the typed routine. The slot carries no operation, so it is fixed to
// IFOP_GET here.
int linfo_slot(ifl_t *ifl, void *buf) {
  return if_pfe_services_linfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}

// Runs from if_pfe_card_ifd_create before the device is attached, so the device is never attached
// with empty slots. Configuration and device information go to the multiservice layer, while
// units, statistics and unit information come back to this driver.
void install_slots(ifd_t *ifd) {
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = if_pfe_multiservice_ifdconfig;
  o.iflconfig = services_iflconfig;
  o.pfe_iflconfig = if_pfe_services_iflconfig;
  o.iffconfig = services_iffconfig;
  o.iffinfo = if_pfe_services_iffinfo;
  o.devinfo = if_pfe_multiservice_devinfo;
  o.iflinfo = linfo_slot;
  o.output = if_pfe_ttp_output;
  o.stat = if_pfe_services_stat;
  o.input = nullptr;
  // The two update slots are untyped pointers. The compiler cannot notice when a handler's
  // signature no longer fits what the caller casts the slot back to.
  o.ifdupdate = reinterpret_cast<void *>(if_pfe_multiservice_ifdupdate);
  o.iflupdate = reinterpret_cast<void *>(if_pfe_services_iflupdate);
}

// The device is embedded in the allocation, so its context has to go first, while the device is
// still readable. An attached device must be detached before this is called.
void release(struct if_pfe_services_dev *d) {
  if_pfe_ifd_context_free(&d->sd_ifd);
  free(d, M_IFDEVICE);
}

// The services alarm of an alarm record: the value of the first of its
// seven kinds that is 10, or 0. The record's words are big-endian, as the
// cards send them.
uint32_t services_alarm(const uint8_t *body) {
  // The kinds are the bytes 4 to 10 of the body and their values the words from byte 12 on. A
  // match at i = 2 is byte 6, with its value in bytes 20 to 23.
  for (int i = 0; i < 7; i++)
    if (body[4 + i] == IF_PFE_SERVICES_ALARM_KIND) {
      uint32_t v;
      memcpy(&v, body + 12 + 4 * i, 4);
      return ntohl(v);
    }
  // Zero also comes back for a matching kind whose value is zero, and the caller treats both as no
  // alarm.
  return 0;
}

// ---- device statistics ----

constexpr uint32_t kTlvHead = 4;

// The length in the head counts the head itself, so a 4-byte value is announced as 8. The return
// value is that same total, by which callers advance. The head is in host order and its length has
// 16 bits, so len may be at most 65531. Copying by bytes lets a record start at an odd address.
uint32_t put_tlv(uint8_t *at, uint16_t kind, const void *value, uint32_t len) {
  const uint16_t head[2] = {kind, static_cast<uint16_t>(len + kTlvHead)};
  memcpy(at, head, sizeof head);
  memcpy(at + kTlvHead, value, len);
  return len + kTlvHead;
}

// A counter record in the layout daemons read: the traffic counters, the
// queue totals and the peer mask where they sit on i386. The block
// pointers between them mean nothing outside the kernel and go as zero.
uint32_t put_counters(uint8_t *at, uint16_t kind, const struct if_pfe_counters *c) {
  // Zeroing the whole value first is what turns the pointer gaps into zeros.
  uint8_t v[IF_PFE_STAT_COUNTERS_LEN] = {};
  memcpy(v, c->pc_traffic, sizeof c->pc_traffic);
  // On i386 the eleven traffic counters take 88 bytes and four block pointers 16, which puts the
  // totals at 104. They end at 344, one more pointer follows, and the peer mask lands at 348. The
  // offsets are literals, so a change to the record has to be carried over by hand.
  memcpy(v + 104, &c->pc_totals, sizeof c->pc_totals);
  memcpy(v + 348, &c->pc_peer_mask, sizeof c->pc_peer_mask);
  return put_tlv(at, kind, v, sizeof v);
}

// A missing block has length 0, not the 8 bytes of an empty one. Four queues give 8 + 4 * 240 =
// 968.
uint32_t block_len(const struct if_pfe_q_counter_block *b) { return b != nullptr ? IF_PFE_QBLOCK_SIZE(b->qb_count) : 0; }

// Step 2: counters older than the refresh interval are asked of the
// engines, and the answer awaited.
int refresh(ifd_t *ifd, const struct if_pfe_card_ifdstat_kind *kind) {
  // Counters that are still recent enough are served as they are, with no message sent and no
  // wait.
  if (!stats_need_refresh(ifd->ifd_pfe->stats_stamp)) return 0;
  struct pfestat_req *req = nullptr;
  // A request already under way is shared: the caller skips the sending and only waits for the
  // same answer.
  if (!ifd_pfestat_req_pending(ifd, &req)) {
    if (int e = ifd_pfestat_req_alloc(&req, IF_PFESTAT_MIN_SIZE, 0, nullptr, ifd); e != 0) return e;
    // All the messages belong to one request, and the first that fails stops the rest. The request
    // is then freed here, because nothing will wait for it.
    int e = if_msg_ifd_bchip_stats(ifd, req);
    if (e == 0 && kind->request != nullptr) e = kind->request(ifd, req);
    if (e == 0) e = if_msg_ifd_stats(ifd, req);
    if (e == 0) e = if_msg_ifd_lcc_stats(ifd, req);
    if (e != 0) {
      ifd_pfestat_req_free(req, ifd);
      return e;
    }
  }
  const int e = ifd_pfestat_req_wait(ifd, "ifdstat", req);
  // Only these two errors reach the caller. After any other failed wait the reader gets the
  // counters kept so far, with a debug message if tracing is on.
  if (e == ENOENT || e == EWOULDBLOCK) return e;
  if (e != 0 && (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)) kern_log(LOG_DEBUG, "%s", kind->timed_out);
  return 0;
}

// The FPC-mask record of the second group.
uint32_t put_fpc_mask(uint8_t *at, const struct if_pfe_ifd_context *c) {
  // Bytes 0 and 1 hold the mask in the network order it was stored in, 2 and 3 the channel bytes,
  // 4 the cookie length, and byte 5 stays zero. With its head the record takes 10 bytes, which the
  // size sums count as kTlvHead + 6.
  uint8_t mask[6] = {};
  memcpy(mask, &c->sched_cookie, 2);
  memcpy(mask + 2, c->sched_chan, 2);
  mask[4] = c->cookie_len;
  return put_tlv(at, IF_PFE_STAT_TLV_FPC_MASK, mask, sizeof mask);
}

// A kind without counters: an empty first group, then the FPC mask and
// the driver's TLV.
int write_second_only(ifd_t *ifd, struct ifallstats *rec, uint8_t *buf, const struct if_pfe_card_ifdstat_kind *kind) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  // The driver's TLV is counted at its declared length, so its callback must not write more than
  // counters_tlv_len.
  const uint32_t need = kTlvHead + 6 + kind->counters_tlv_len;
  // A buffer size of 0 means that no limit is recorded, and the check is skipped.
  if (c->tlv_stat_size != 0 && need > c->tlv_stat_size) {
    kern_log(LOG_CRIT, "%s: %s statistics of %u bytes exceed the buffer of %u\n", kind->name, ifd->ifd_name, need,
             c->tlv_stat_size);
    return -1;
  }
  // Both groups point at the start of the buffer. That works because the first has length 0.
  rec->ias_tlv = buf;
  rec->ias_tlv_len = 0;
  uint32_t len2 = put_fpc_mask(buf, c);
  if (kind->counters_tlv != nullptr) len2 += kind->counters_tlv(ifd, buf + len2, 0);
  rec->ias_tlv2 = buf;
  rec->ias_tlv2_len = static_cast<uint16_t>(len2);
  if_pfe_check_tlv_buffer_overflow(kind->name, c, static_cast<int>(len2));
  return 0;
}

// Step 5: the TLVs of levels 4 and 5, in two groups.
int write_tlvs(ifd_t *ifd, int level, struct ifallstats *rec, const struct if_pfe_card_ifdstat_kind *kind) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  auto *buf = rec != nullptr ? static_cast<uint8_t *>(rec->ias_block) : nullptr;
  if (buf == nullptr) return -1;
  if (kind->second_only) return write_second_only(ifd, rec, buf, kind);
  const struct if_pfe_q_counter_block *eq = c->stats.pc_egress, *eq_saved = c->saved_stats.pc_egress;
  // Live and saved counters are read as pairs, queue by queue, so differing counts refuse the
  // whole report. A block present on one side only passes and is written alone.
  if (eq != nullptr && eq_saved != nullptr && eq->qb_count != eq_saved->qb_count) {
    kern_log(LOG_CRIT, "inconsistent number of queues in PFE statistics, %d, %d\n", eq->qb_count, eq_saved->qb_count);
    return -1;
  }
  // The level goes in as the operation. Only 4 and 5 get this far, so this call never takes the
  // clearing path of operation 6.
  const void *encap = kind->held ? nullptr : if_pfe_encap_stats(ifd, level);
  // Without an egress block the count is 0, and ingress_len shrinks to the 8-byte block head.
  const uint16_t queues = eq != nullptr ? eq->qb_count : 0;
  const struct if_pfe_q_counter_block *iq = kind->ingress ? c->stats.pc_ingress : nullptr;
  const struct if_pfe_q_counter_block *iq_saved = kind->ingress ? c->saved_stats.pc_ingress : nullptr;
  struct if_pfe_services_pic_status *st = kind->card_status ? if_pfe_services_pic_status_of(ifd) : nullptr;
  // What the groups take, so that nothing is written past the buffer.
  const uint32_t ingress_len = IF_PFE_QBLOCK_SIZE(queues);
  // This sum has to mirror the writes below, condition for condition. A record added there but not
  // here could run past the buffer, since nothing checks the size between writes.
  uint32_t need = 2 * (kTlvHead + IF_PFE_STAT_COUNTERS_LEN) + (encap != nullptr ? kTlvHead + 24 : 0);
  for (const struct if_pfe_q_counter_block *b : {eq, eq_saved})
    if (b != nullptr) need += kTlvHead + block_len(b);
  // With 4 egress queues ingress_len is 968. An ingress block of 2 queues, 488 bytes, is left out,
  // and one of 8 queues is written only up to byte 968.
  for (const struct if_pfe_q_counter_block *b : {iq, iq_saved})
    if (b != nullptr && block_len(b) >= ingress_len) need += kTlvHead + ingress_len;
  need += kTlvHead + 6 + (st != nullptr ? 2 * (kTlvHead + 4) : 0);
  // Doubled because the callback runs twice, once for the live counters and once for the saved
  // ones.
  if (kind->counters_tlv != nullptr) need += 2 * kind->counters_tlv_len;
  if (c->tlv_stat_size != 0 && need > c->tlv_stat_size) {
    kern_log(LOG_CRIT, "%s: %s statistics of %u bytes exceed the buffer of %u\n", kind->name, ifd->ifd_name, need,
             c->tlv_stat_size);
    return -1;
  }

  uint32_t len = put_counters(buf, IF_PFE_STAT_TLV_COUNTERS, &c->stats);
  if (kind->counters_tlv != nullptr) len += kind->counters_tlv(ifd, buf + len, 0);
  len += put_counters(buf + len, IF_PFE_STAT_TLV_COUNTERS_SAVED, &c->saved_stats);
  // The last argument picks the set: 0 asks the driver for its live counters, 1 for the saved
  // ones.
  if (kind->counters_tlv != nullptr) len += kind->counters_tlv(ifd, buf + len, 1);
  if (encap != nullptr) len += put_tlv(buf + len, IF_PFE_STAT_TLV_ENCAP, encap, 24);
  if (eq != nullptr) len += put_tlv(buf + len, IF_PFE_STAT_TLV_EGRESS_Q, eq, block_len(eq));
  if (eq_saved != nullptr) len += put_tlv(buf + len, IF_PFE_STAT_TLV_EGRESS_Q_SAVED, eq_saved, block_len(eq_saved));
  // The ingress blocks are as long as the egress queue count says.
  if (iq != nullptr && block_len(iq) >= ingress_len) len += put_tlv(buf + len, IF_PFE_STAT_TLV_INGRESS_Q, iq, ingress_len);
  if (iq_saved != nullptr && block_len(iq_saved) >= ingress_len)
    len += put_tlv(buf + len, IF_PFE_STAT_TLV_INGRESS_Q_SAVED, iq_saved, ingress_len);
  rec->ias_tlv = buf;
  rec->ias_tlv_len = static_cast<uint16_t>(len);

  // The second group starts right where the first ends, so both share one buffer and one size
  // limit.
  uint8_t *second = buf + len;
  uint32_t len2 = put_fpc_mask(second, c);
  if (st != nullptr) {
    // The alarm word was turned to host order when its message came in. The health word below is
    // passed on in the byte order the card sent.
    len2 += put_tlv(second + len2, IF_PFE_STAT_TLV_ALARMS, &st->alarms, 4);
    len2 += put_tlv(second + len2, IF_PFE_STAT_TLV_HEALTH, &st->health, 4);
  }
  rec->ias_tlv2 = second;
  rec->ias_tlv2_len = static_cast<uint16_t>(len2);
  // This runs after the bytes are written, so it is the earlier comparison with need that keeps
  // the writes inside the buffer.
  if_pfe_check_tlv_buffer_overflow(kind->name, c, static_cast<int>(len + len2));
  return 0;
}

// The entries go by position and must follow the order of the struct. With the callbacks null,
// services devices add no request, TLV or clear step of their own.
constexpr struct if_pfe_card_ifdstat_kind kServicesStat = {
    "if_pfe_services_ifdstat", "if_pfe_services_ifdstat: timed out\n", 0, 1, nullptr, nullptr, 0, nullptr};

}  // namespace

extern "C" {

// Every services device's context points at this one table. The second entry takes the card's
// alarm messages, and the third ignores what it is given.
const struct if_pfe_driver if_pfe_services_driver = {if_pfe_multiservice_ifdconfig_tlv, if_pfe_services_ifdstat_ipc,
                                                     if_pfe_services_iflstat_ipc};

// All seven prefixes lead to the same add routine, where the port type and not the prefix selects
// the kind. The name matters once more there, as "rsp" devices are exempt from starting with the
// down bits.
struct ifd_add_entry ifd_add_if_pfe_services = {{}, "sp-", if_pfe_services_ifd_add};
struct ifd_add_entry ifd_add_if_pfe_rsp = {{}, "rsp", if_pfe_services_ifd_add};
struct ifd_add_entry ifd_add_if_pfe_ggsni = {{}, "gi", if_pfe_services_ifd_add};
struct ifd_add_entry ifd_add_if_pfe_collector = {{}, "cp", if_pfe_services_ifd_add};
struct ifd_add_entry ifd_add_if_pfe_aggregator = {{}, "ap", if_pfe_services_ifd_add};
struct ifd_add_entry ifd_add_if_pfe_dfc = {{}, "dfc", if_pfe_services_ifd_add};
struct ifd_add_entry ifd_add_if_pfe_korrin = {{}, "ms-", if_pfe_services_ifd_add};

int if_pfe_services_ifds_using_control_ifl(uint16_t porttype) {
  for (uint16_t p : kControlIflPorts)
    if (p == porttype) return 1;
  return 0;
}

// The cast holds only while sd_ifd is the first member, and only for devices made by
// if_pfe_card_ifd_create.
struct if_pfe_services_dev *if_pfe_services_dev_of(ifd_t *ifd) {
  return reinterpret_cast<struct if_pfe_services_dev *>(ifd);
}

// A new prefix needs its entry in this list too, otherwise it is never registered and no device of
// that name reaches the add routine.
void if_pfe_services_attach(void) {
  for (struct ifd_add_entry *e : {&ifd_add_if_pfe_services, &ifd_add_if_pfe_rsp, &ifd_add_if_pfe_ggsni,
                                  &ifd_add_if_pfe_collector, &ifd_add_if_pfe_aggregator, &ifd_add_if_pfe_dfc,
                                  &ifd_add_if_pfe_korrin})
    ifd_add_register(e);
  if_pfe_services_init();
}

int if_pfe_services_modevent(struct module *, int event, void *) {
  switch (event) {
    case MOD_LOAD:
      if_pfe_services_attach();
      return 0;
    // Unloading is refused because the registered entries and the slots of existing devices point
    // into this module.
    case MOD_UNLOAD:
      printf("if_pfe_services module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

// if_pfe_card_ifd_create shifts by the slot number without checking it, so its callers have to run
// this first.
int if_pfe_card_check_slots(const char *module, const ifmedia_t *m) {
  if (m->ifm_fpc_slot >= qrv_router_max_fpc_slots) {
    kern_log(LOG_CRIT, "%s: Add attempted with bad nic %d/n", module, m->ifm_fpc_slot);
    return EINVAL;
  }
  if (m->ifm_pic > 3) {
    kern_log(LOG_CRIT, "%s: Add attempted with bad pic %d/n", module, m->ifm_pic);
    return EINVAL;
  }
  return 0;
}

// The caller must have checked that the request and its media are present. On failure everything
// made here is released and *out is left untouched. On success the attached device is handed over
// through *out.
int if_pfe_card_ifd_create(const struct if_pfe_card_device *spec, unsigned namelen, const char *name,
                           struct ifdconfig_req *req, ifd_t **out) {
  const ifmedia_t *m = req->idr_media;
  const uint8_t fpc = m->ifm_fpc_slot;
  auto *d = static_cast<struct if_pfe_services_dev *>(
      malloc(sizeof(struct if_pfe_services_dev), M_IFDEVICE, M_NOWAIT | M_ZERO));
  // The caller chooses the error for a failed allocation; services devices report EAGAIN.
  if (d == nullptr) return spec->nomem;
  // The frame releases the context on its own at the device delete, so
  // the context is an allocation of its own.
  auto *ctx = static_cast<struct if_pfe_ifd_context *>(
      malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ctx == nullptr) {
    free(d, M_IFDEVICE);
    return spec->nomem;
  }
  ifd_t *ifd = &d->sd_ifd;
  ifd->ifd_pfe = ctx;
  ctx->driver = spec->driver;
  // Both state pointers lead into the device's own allocation, so they are valid only as long as
  // the device is. A kind without card status gets null for the second.
  ctx->drv_state = &d->sd_area;
  ctx->drv_state2 = spec->card_status ? &d->sd_status : nullptr;
  ctx->tlv_stat_size = IF_PFE_SERVICES_TLV_STAT_SIZE;
  // Slot 3 gives 1 << 3 = 0x0008, kept in network order and later copied unchanged into the
  // FPC-mask record.
  ctx->sched_cookie = htons(static_cast<uint16_t>(1u << fpc));  // the FPC mask

  // The announced media is copied whole first, and the lines below then replace single fields. In
  // the other order the copy would wipe them out.
  ifd->ifd_media = *m;
  ifd->ifd_media.ifm_byte0 = 2;
  ifd->ifd_media.ifm_class = 1;
  ifd->ifd_media_type = spec->media_type;
  ifd->ifd_media.ifd_link = spec->link_type;
  ifd->ifd_media.ifm_media_link[0] = spec->type_byte;
  ifd->ifd_status = IFDS_P2P;
  ifd->ifd_mtu = spec->mtu;
  ifd->ifd_flags = IFDF_PRESENT | IFDF_RUNNING;
  spec->install_slots(ifd);
  ifd->ifd_index = req->idr_index;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  // The copy brings no terminator; for a name shorter than the field it comes from the zeroed
  // allocation.
  memcpy(ifd->ifd_name, name, namelen < IFD_NAMELEN ? namelen : IFD_NAMELEN);
  d->sd_rate = IF_PFE_SERVICES_RATE;
  // The send queue may hold a quarter of the system's mbufs, up to the fixed maximum. With 4000
  // mbufs that is 1000 packets, or the maximum if it is lower.
  const uint32_t quarter = static_cast<uint32_t>(nmbufs) / 4;
  d->sd_snd.ifq_maxpkts = quarter < IF_PFE_SERVICES_QUEUE_MAX ? quarter : IF_PFE_SERVICES_QUEUE_MAX;
  d->sd_speed = spec->speed;
  if (!replaying() && !spec->down_exempt) ifd->ifd_status |= spec->down_bits;

  // A queued device gets its queue-counter blocks; the count is the
  // context's, and a device without queues keeps none.
  if (ctx->queues != 0) {
    if (int e = ifd_q_stats_alloc(ifd); e != 0) {
      release(d);
      return e;
    }
  }
  if_pfe_ifd_record_fill(ifd);
  // Whatever the attach reports, the caller sees ENOMEM. The device is not attached at this point,
  // so releasing it is enough.
  if (ifd_attach(ifd) != 0) {
    release(d);
    return ENOMEM;
  }
  if (!replaying()) req->idr_status |= spec->down_bits;
  // The device's first configuration goes through the same path as a later change. It is attached
  // by now, so a failure has to detach it before its memory is freed.
  if (int e = if_pfe_multiservice_ifdconfig(ifd, IFOP_CHANGE, req); e != 0) {
    ifd_detach(ifd);
    release(d);
    return e;
  }
  // The context began zeroed, so this prints only if one of the steps above has set the trace
  // flag.
  if (ctx->opts.trace_flags & IF_PFE_TRACE_CREATE)
    kern_log(LOG_DEBUG, "%s: Added nic %d, pic %dport %d, chan %d, type %d(%s)\n", spec->module, fpc, m->ifm_pic,
             ifd->ifd_port, ifd->ifd_chan_id, m->ifm_porttype, spec->type_name);
  *out = ifd;
  return 0;
}

int if_pfe_services_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  if (req == nullptr || req->idr_media == nullptr) return EINVAL;
  const ifmedia_t *m = req->idr_media;
  if (int e = if_pfe_card_check_slots("if_pfe_services", m); e != 0) return e;
  const port_kind *kind = port_kind_of(m->ifm_porttype);
  if (kind == nullptr) {
    kern_log(LOG_CRIT, "if_pfe_services: Add attempted with unknown port type 0x%x\n", m->ifm_porttype);
    return EINVAL;
  }
  // The description lives on this stack. Creation copies its values and keeps only the driver
  // pointer, which refers to a static table.
  const struct if_pfe_card_device spec = {
      .module = "if_pfe_services",
      .driver = &if_pfe_services_driver,
      .install_slots = install_slots,
      .type_name = kind->name,
      .media_type = kind->media_type,
      .link_type = kind->link_type,
      .type_byte = 8,
      .card_status = 1,
      .mtu = IF_PFE_SERVICES_MTU,
      .speed = kind->speed,
      .down_bits = IF_PFE_SERVICES_DOWN_BITS,
      .down_exempt = namelen >= 3 && memcmp(name, "rsp", 3) == 0,
      .nomem = EAGAIN,
  };
  return if_pfe_card_ifd_create(&spec, namelen, name, req, out);
}

void if_pfe_services_adjust_alarms(ifd_t *ifd, struct if_pfe_services_pic_status *st, uint32_t value, int assert,
                                   const char *source) {
  // Bits outside the services alarms are dropped, so a message can neither set nor clear them.
  const uint32_t bits = value & IF_PFE_SERVICES_ALARM_BITS;
  const uint32_t old = st->alarms;
  const uint32_t now = assert ? old | bits : old & ~bits;
  const char *what = assert ? "Assert" : "Clear";
  if (trace_flags(ifd) & IF_PFE_TRACE_CREATE)
    kern_log(LOG_DEBUG, "%s: Alarm %s %s #%d:%x (%x => %x)\n", source, what, ifd->ifd_name, ifd->ifd_index, bits, old,
             now);
  kern_log(LOG_DEBUG, "SERVICES %s: Alarm %s %s #%d:%x (%x => %x)\n", source, what, ifd->ifd_name, ifd->ifd_index,
           bits, old, now);
  st->alarms = now;
  // With alarms at 5, asserting 2 gives 7 and reports 2 as changed; asserting 2 again is logged
  // but not reported. The new value is stored first, so whoever is told of the change already
  // finds it in the status.
  if (now != old) ifdalarm_change(ifd, IF_PFE_SERVICES_ALARM_REPORT, now, now ^ old);
}

int if_pfe_services_ifdstat_ipc(ifd_t *ifd, void *msg, int) {
  const auto *h = static_cast<const struct ipc_msg_hdr *>(msg);
  // Other messages are ignored with 0, the same answer a handled alarm gives.
  if (h == nullptr || (h->subtype != IF_MSG_IFD_ALARM_ASSERT && h->subtype != IF_MSG_IFD_ALARM_CLEAR)) return 0;
  // A record shorter than one alarm entry carries no alarm.
  if (h->length < IF_ALARM_ENTRY_LEN) return 0;
  struct if_pfe_services_pic_status *st = if_pfe_services_pic_status_of(ifd);
  // The alarm record follows the message header directly.
  const uint32_t value = services_alarm(reinterpret_cast<const uint8_t *>(h + 1));
  if (st == nullptr || value == 0) return 0;
  if_pfe_services_adjust_alarms(ifd, st, value, h->subtype == IF_MSG_IFD_ALARM_ASSERT, "if_pfe_services");
  return 0;
}

int if_pfe_services_iflstat_ipc(ifd_t *, ifl_t *, void *, int) { return 0; }

int if_pfe_services_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *, struct if_idx_obj *out) {
  return if_pfe_multiservice_iffinfo(op, iff, out, AF_TAG);
}

void if_pfe_services_health_status(struct ifd *ifd, const uint8_t *payload) {
  struct if_pfe_services_pic_status *st = if_pfe_services_pic_status_of(ifd);
  // The caller must supply at least 8 bytes, of which the first four are skipped. The health word
  // is kept in the order received.
  if (st != nullptr) memcpy(&st->health, payload + 4, 4);
}

void ifd_data_ifl_updown(struct ifl *ifl, int *up) {
  // The control unit's status does not follow the state of the data units.
  if (ifl->ifl_subunit == IF_PFE_SERVICES_CONTROL_SUBUNIT) return;
  if (*up)
    ifl->ifl_status &= ~static_cast<uint32_t>(IFF_HARDDOWN);
  else
    ifl->ifl_status |= IFF_HARDDOWN;
  // The change is announced even if the flag already had this value.
  ifl_change(ifl, 1);
}

int if_pfe_services_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  switch (op) {
    case IFOP_ADD:
      if (ifl->ifl_subunit == IF_PFE_SERVICES_CONTROL_SUBUNIT) {
        struct if_pfe_multiservice_area *area = if_pfe_multiservice_area_of(ifl->ifl_dev);
        if (area == nullptr) return EINVAL;
        // The control unit's index is kept in the multiservice area, which
        // if_pfe_services_iflupdate later passes on when it tells a peer of the unit.
        area->ms.ifl.idx = ifl->ifl_index;
      }
      return if_pfe_iflconfig_change(ifl, op, req);
    case IFOP_CHANGE: return if_pfe_iflconfig_change(ifl, op, req);
    case IFOP_DELETE: return if_pfe_iflconfig_delete(ifl);
    case IFOP_GET: return 0;
    default: return EOPNOTSUPP;
  }
}

// Sends a peer the control-unit bundle when that unit is added. Other operations and other units
// succeed without a message, but an add with a null peer or unit panics.
int if_pfe_services_iflupdate(ifl_t *ifl, int op, struct pfe_peer *peer) {
  if (op != IFOP_ADD) return 0;
  if (peer == nullptr || ifl == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifl != NULL", __FILE__, __LINE__);
  if (ifl->ifl_subunit != IF_PFE_SERVICES_CONTROL_SUBUNIT) return 0;
  struct if_pfe_multiservice_area *area = if_pfe_multiservice_area_of(ifl->ifl_dev);
  if (area == nullptr) return EINVAL;
  return if_pfe_multiservice_sendmsg_bundle(ifl->ifl_dev, &area->ms, IF_PFE_MS_BUNDLE_CONTROL_IFL, peer);
}

int if_pfe_card_ifdstat(ifd_t *ifd, int level, struct ifallstats *rec, const struct if_pfe_card_ifdstat_kind *kind) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr) return -1;
  // The refresh comes before the level is looked at, so a clear also saves recent counters. Held
  // kinds skip it and report what they have.
  if (!kind->held)
    if (int e = refresh(ifd, kind); e != 0) return e;
  // Levels below 4 only refresh, 4 and 5 write the TLVs, 6 clears, and higher ones do nothing.
  if (level < 4) return 0;
  if (level == 6) {
    // A clear leaves the live counters running and remembers their values. If a counter stands at
    // 1000 now and at 1200 later, the difference of 200 is what came since the clear. The
    // encapsulation counters have no saved copy in this record and are set to zero in place.
    if_pfe_copy_counters(ifd, &ifd->ifd_pfe->stats, &ifd->ifd_pfe->saved_stats);
    if (kind->clear != nullptr) kind->clear(ifd);
    (void)if_pfe_encap_stats(ifd, 6);
    return 0;
  }
  if (level > 6) return 0;
  return write_tlvs(ifd, level, rec, kind);
}

int if_pfe_services_ifdstat(ifd_t *ifd, int level, int, void *out) {
  return if_pfe_card_ifdstat(ifd, level, static_cast<struct ifallstats *>(out), &kServicesStat);
}

int if_pfe_services_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out) {
  auto *rec = static_cast<struct ifallstats *>(out);
  switch (type) {
    case 0:
    case 2:
      // Types 0 and 2 serve both devices and units, and a null unit means the device itself.
      if (ifl == nullptr) return if_pfe_services_ifdstat(ifd, level, type, out);
      return if_pfe_iflstat(ifd, level, ifl, type, rec);
    case 3: return ifd_get_traffic_stats(nullptr, level, rec, ifd);
    default: return -1;
  }
}

int if_pfe_services_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  const int len = if_pfe_linfo(op, ifl, info);
  // For an append request the result is 0, not a length, and the options record is not added.
  if (info != nullptr && info->idb_kind == IFINFO_APPEND) return 0;
  if (op == IFOP_DELETE) return len;
  // Without a buffer this is a size query, so the 8 bytes of the options record are counted in.
  if (info == nullptr) return len + 8;
  // If the record does not fit, it is left out and the shorter length returned. With 40 bytes
  // used, a buffer of 44 gives 40 and one of 48 gives 48.
  if (info->idb_data == nullptr || static_cast<uint32_t>(len) + 8 > info->idb_len) return len;
  const uint16_t head[2] = {180, 8};
  auto *at = static_cast<uint8_t *>(info->idb_data) + len;
  memcpy(at, head, sizeof head);
  memcpy(at + 4, &ifl->ifl_svc_options, 4);
  // On entry this field is the room in the buffer; from here on it is the number of bytes used.
  info->idb_len = static_cast<uint16_t>(len + 8);
  return len + 8;
}

}  // extern "C"

namespace {
// Ties the module's name to its event handler, which gets no argument of its own.
moduledata_t if_pfe_services_mod = {"if_pfe_services", if_pfe_services_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_services, if_pfe_services_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
