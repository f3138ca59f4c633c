// Statistics of aggregated-Ethernet devices and units: the bundle rounds
// of the generic kinds, with the member units asked with every unit, each
// member record carrying its link's LACP state and counters, the unit's
// queue counters summed over its members, and the spanning-tree traffic
// of the device.

#include <initializer_list>

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "net/if_lacp.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_agg_stats.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_stats.h"
#include "netvpls/ifd_stp.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

constexpr uint16_t kQueueOptions = 0x4410;
constexpr uint16_t kTlvQueueWord = 179, kTlvEgress = 107, kTlvEgressSaved = 108;
constexpr uint16_t kTlvIngress = 173, kTlvIngressSaved = 174;

// Bounds indexes into the per-slot member arrays of a unit; a negative limit counts as no links.
int links() { return agg_max_links < AGG_MAX_SLOTS ? (agg_max_links > 0 ? agg_max_links : 0) : AGG_MAX_SLOTS; }

struct ifmedia *media_of(ifd_t *ifd) { return reinterpret_cast<struct ifmedia *>(&ifd->ifd_media); }

// Null for a unit without platform data or without queue statistics, and callers must allow for
// both.
struct if_pfe_ifl_qstats *qstats_of(ifl_t *ifl) { return ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->qstats : nullptr; }

// The length field counts its own 4-byte header: an 8-byte value is stored with length 12, and 12
// is returned for advancing the write position. Nothing is padded, and the caller must provide the
// room.
uint32_t put_tlv(uint8_t *at, uint16_t type, const void *value, uint32_t len) {
  const uint16_t head[2] = {type, static_cast<uint16_t>(len + 4)};
  memcpy(at, head, sizeof head);
  memcpy(at + 4, value, len);
  return len + 4;
}
// A missing block writes nothing and returns 0, so the next TLV closes the gap.
uint32_t put_block(uint8_t *at, uint16_t type, const struct if_pfe_q_counter_block *b) {
  return b != nullptr ? put_tlv(at, type, b, IF_PFE_QBLOCK_SIZE(b->qb_count)) : 0;
}

// Copies bytes rather than storing through a cast pointer, so offsets need no alignment.
template <typename T>
void put(uint8_t *rec, size_t at, T v) {
  memcpy(rec + at, &v, sizeof v);
}

// The LACP part of a member record (bytes 64 to 146) from the member's
// link-table entry, as the LACP machine holds it now.
void lacp_extension(struct agg_counter_rec *r, const aeifd_t *ae, const struct ae_child &c) {
  auto *rec = reinterpret_cast<uint8_t *>(r);
  const uint16_t mode = ae->aeifd_lacp.options.mode;
  memset(rec + 64, 0, sizeof r->unused);
  // Counters 0 to 7 fill bytes 64 to 95 in every mode. Counters 8 to 11 follow at 96 to 111, but
  // only with LACP on; otherwise the memset above leaves them 0.
  for (int i = 0; i < 8; i++) put<uint32_t>(rec, 64 + 4 * static_cast<size_t>(i), c.aec_lacp_counters[i]);
  rec[112] = static_cast<uint8_t>(mode);
  if (mode == AE_LACP_OFF) {
    // As if the port were current and collecting and distributing.
    rec[144] = 5;
    rec[146] = AE_MUX_COLLECTING_DISTRIBUTING;
    return;
  }
  for (int i = 0; i < 4; i++) put<uint32_t>(rec, 96 + 4 * static_cast<size_t>(i), c.aec_lacp_counters[8 + i]);
  // The port state is held in the entry as raw bytes, so it is copied into a typed local before
  // its fields are read.
  struct lacp_port_options port;
  memcpy(&port, c.aec_lacp, sizeof port);
  put<uint16_t>(rec, 114, static_cast<uint16_t>(lacp_system_vars.prio));
  memcpy(rec + 116, lacp_system_vars.addr, 6);
  put<uint16_t>(rec, 122, c.aec_actor_port);
  put<uint16_t>(rec, 124, c.aec_actor_port_prio);
  put<uint16_t>(rec, 126, c.aec_actor_key);
  put<uint16_t>(rec, 128, port.partner_sys_prio);
  memcpy(rec + 130, port.partner_sys, 6);
  put<uint16_t>(rec, 136, port.partner_port);
  put<uint16_t>(rec, 138, port.partner_port_prio);
  put<uint16_t>(rec, 140, port.partner_key);
  rec[142] = port.actor_state;
  rec[143] = port.partner_state;
  rec[144] = static_cast<uint8_t>(port.rx_state);
  rec[145] = static_cast<uint8_t>(port.periodic_state);
  rec[146] = static_cast<uint8_t>(c.aec_mux_state);
}

// Clears the queues but keeps qb_count, which add_block() needs to judge whether a member's block
// fits.
void clear_block(struct if_pfe_q_counter_block *b) {
  if (b != nullptr) memset(b->qb_q, 0, size_t{b->qb_count} * sizeof b->qb_q[0]);
}

// A member's block is added only where the bundle's has room for every
// queue it holds.
void add_block(struct if_pfe_q_counter_block *to, const struct if_pfe_q_counter_block *from) {
  if (to != nullptr && from != nullptr && from->qb_count <= to->qb_count)
    if_add_pfe_q_counters_sum(to, from, nullptr, 1);
}

// Before the collection becomes the reported block: the LACP part of
// every member record and the queue counters summed afresh.
void before_copy(ifl_t *ifl) {
  struct agg_stats_block &c = ifl->ifl_agg.stats->collecting;
  struct if_pfe_ifl_qstats *q = qstats_of(ifl);
  if (q != nullptr)
    for (struct if_pfe_q_counter_block *b : {q->egress, q->egress_saved, q->ingress, q->ingress_saved}) clear_block(b);
  const aeifd_t *ae = aeifd_of(ifl->ifl_dev);
  for (int i = 0; i < links() && i < AE_LINK_SLOTS; i++) {
    struct agg_counter_rec &r = c.member[i];
    // A zero first word means that no member reported in this slot during the round.
    if (r.word0 == 0) continue;
    lacp_extension(&r, ae, ae->ae_links[i]);
    // The record names the member unit by index, which may no longer resolve. The LACP part is
    // already written by then, and just the queue sums go without this member.
    ifl_t *m = ifl_lookup_index(r.word1);
    struct if_pfe_ifl_qstats *mq = m != nullptr ? qstats_of(m) : nullptr;
    if (q == nullptr || mq == nullptr) continue;
    add_block(q->egress, mq->egress);
    add_block(q->egress_saved, mq->egress_saved);
    add_block(q->ingress, mq->ingress);
    add_block(q->ingress_saved, mq->ingress_saved);
  }
}

void ifl_post(ifl_t *ifl, struct pfestat_req *req) { if_pfe_ae_iflstat_post_proc(ifl, req); }
void ifd_post(ifd_t *ifd, struct pfestat_req *req) { if_pfe_ae_ifdstat_post_proc(ifd, req); }

// The queue TLVs of a unit whose device keeps queue statistics.
uint32_t ifl_tail(ifl_t *ifl, uint8_t *at) {
  struct if_pfe_ifl_qstats *q = qstats_of(ifl);
  if (q == nullptr || !(ifl->ifl_dev->ifd_options & kQueueOptions)) return 0;
  uint32_t len = put_tlv(at, kTlvQueueWord, &q->flags, sizeof q->flags);
  len += put_block(at + len, kTlvEgress, q->egress);
  len += put_block(at + len, kTlvEgressSaved, q->egress_saved);
  if (if_pfe_ae_ingress_q_supported(ifl->ifl_dev)) {
    len += put_block(at + len, kTlvIngress, q->ingress);
    len += put_block(at + len, kTlvIngressSaved, q->ingress_saved);
  }
  return len;
}

void ifd_tail(ifd_t *ifd, uint8_t *at, uint32_t *len) { get_stp_traffic_stats(ifd, at, len); }

int child_stats(struct pfestat_req *req, ifl_t *bundle) { return if_pfe_ae_child_iflstat(req, bundle); }

// The generic aggregate code reaches this driver through this table. The entries are positional,
// so their order must match the declaration of agg_stat_kind.
constexpr struct agg_stat_kind kAeKind = {ifl_post,
                                          if_pfe_ae_iflstat_destroy_proc,
                                          ifd_post,
                                          if_pfe_ae_ifdstat_destroy_proc,
                                          child_stats,
                                          ifl_tail,
                                          ifd_tail,
                                          "if_pfe_ae_iflstat: timed out\n",
                                          "if_pfe_ae_ifdstat: timed out\n",
                                          "if_pfe_ae_ifdstat"};

}  // namespace

extern "C" {

// For the first two classes a null unit selects the device's statistics. IFSTATS_FIRST ignores the
// unit, and an unlisted class returns -1.
int if_pfe_ae_stat(ifd_t *ifd, int kind, ifl_t *ifl, int cls, void *reply) {
  auto *out = static_cast<struct ifallstats *>(reply);
  switch (cls) {
    case IFSTATS_ALL:
    case IFSTATS_DEVICE:
      return ifl != nullptr ? if_pfe_ae_iflstat(ifd, kind, ifl, cls, out) : if_pfe_ae_ifdstat(ifd, kind, cls, out);
    case IFSTATS_FIRST:
      return ae_ifd_get_traffic_stats(kind, cls, out, ifd);
    default:
      return -1;
  }
}

int if_pfe_ae_iflstat(ifd_t *ifd, int kind, ifl_t *ifl, int, struct ifallstats *out) {
  return agg_iflstat_of(&kAeKind, ifd, kind, ifl, out);
}

int if_pfe_ae_ifdstat(ifd_t *ifd, int kind, int, struct ifallstats *out) {
  return agg_ifdstat_of(&kAeKind, ifd, kind, out);
}

int ae_ifd_get_traffic_stats(int kind, int cls, struct ifallstats *out, ifd_t *ifd) {
  return agg_ifd_get_traffic_stats(kind, cls, out, ifd);
}

// Asks each member unit in slot order and skips empty slots. The first error ends the loop and is
// returned, but members asked before it have already been sent their request.
int if_pfe_ae_child_iflstat(struct pfestat_req *req, ifl_t *bundle) {
  for (int i = 0; i < links(); i++)
    if (ifl_t *m = bundle->ifl_agg.members[i])
      if (int e = if_msg_ifl_stats(m, req, 0); e != 0) return e;
  return 0;
}

int if_pfe_ae_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *reply, int index) {
  return agg_iflstat_ipc_of(ifd, ifl, reply, index, "if_msg_ae_get_info:(%s #%d) - reply\n", "if_pfe_ae_iflstat_ipc");
}

// Supplies before_copy(), so the LACP fields and queue sums are filled in before the collected
// block is reported. The device variant below has no such step.
void if_pfe_ae_iflstat_post_proc(ifl_t *ifl, struct pfestat_req *req) {
  agg_iflstat_post_proc_of(ifl, req, before_copy, "if_pfe_ae_iflstat_post_proc");
}

void if_pfe_ae_ifdstat_post_proc(ifd_t *ifd, struct pfestat_req *req) {
  agg_ifdstat_post_proc_of(ifd, req, "if_pfe_ae_ifdstat_post_proc");
}

void if_pfe_ae_iflstat_destroy_proc(struct pfestat_req *req) { agg_stat_destroy_proc(req); }
void if_pfe_ae_ifdstat_destroy_proc(struct pfestat_req *req) { agg_stat_destroy_proc(req); }

// One suitable member is enough for the whole bundle; a bundle without members answers 0.
int if_pfe_ae_ingress_q_supported(ifd_t *ifd) {
  aeifd_t *ae = aeifd_of(ifd);
  for (int i = 0; i < agg_max_links && i < AE_LINK_SLOTS; i++) {
    ifd_t *m = ae->ae_links[i].aec_ifd;
    if (m != nullptr && ((media_of(m)->med_f25 & 0x10) || m->ifd_porttype == AE_PORTTYPE_AE)) return 1;
  }
  return 0;
}

// Returns the address of the unit's pointer field, not its value, so the caller can replace the
// pointer as well as read it.
struct if_pfe_ifstats ***if_pfe_ae_get_stats_addr(ifl_t *ifl) {
  return reinterpret_cast<struct if_pfe_ifstats ***>(&ifl->ifl_platform_data);
}

}  // extern "C"
