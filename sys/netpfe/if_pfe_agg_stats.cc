// Statistics of bundle units: each engine that carries a bundle unit holds
// its share of the unit's and its members' counters; the aggregate get-info
// exchange gathers the shares into the unit's collecting block, the
// kernel's own counts are added when the last engine has answered, and the
// result becomes the reported block, which a clear copies to the baseline.
// Also the unit configuration of the generic bundle kinds that makes the
// statistics area, their unit information and their statistics operation.

#include "idl/idl_runtime.h"
#include "idl/idl_wire.h"
#include "net/if_pointchange.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_ci.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_agg_stats.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "netpfe/pfestat.h"
#include "netpfe/if_sa.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kIfMajor = 3;
constexpr int kOpAdd = 1, kOpChange = 2, kOpDelete = 3, kOpNone = 4;
constexpr int kGet = 4, kGetNext = 5, kClear = 6;
constexpr uint16_t kRelayFlag = 0x2;
// On these product types the per-peer arrays are kept up to date, and a request that carries
// kRelayFlag also sends the additional rstats message.
constexpr int kRelayProducts[] = {7, 8, 10, 12, 21, 33, 48};
// Engines of a type with this capability keep per-peer shares of bundle units.
constexpr uint32_t kPerPeerCapab = 0x80;

// Offsets of the get-info reply.
constexpr size_t kReplyCounters = 8;
// The reply is 8 bytes of index and second word, 56 bytes of bundle counters, then 16 member
// entries of 64 bytes: 64 + 16 * 64 = 1088, where the request id begins. Id and relay word take 2
// bytes each, which gives AGG_GET_INFO_REPLY_LEN, 1092.
constexpr size_t kReplyEntries = 64;
constexpr size_t kReplyId = 1088;
constexpr size_t kReplyRelay = 1090;

uint32_t be32(const uint8_t *p) { return idl_wld32(p, true); }
uint64_t be64(const uint8_t *p) { return idl_wld64(p, true); }

bool trace(const ifd_t *ifd) { return ifd != nullptr && if_pfe_ifd_trace(ifd) != 0; }
bool relay_product() {
  const int t = if_pfe_product_type();
  for (int p : kRelayProducts)
    if (p == t) return true;
  return false;
}
// Clamps the tunable to 0..AGG_MAX_SLOTS, so that loops bounded by it stay inside the reply's
// entries whatever value it holds.
int links() { return agg_max_links < AGG_MAX_SLOTS ? (agg_max_links > 0 ? agg_max_links : 0) : AGG_MAX_SLOTS; }

// The six u64 and two u32 counters of a reply record, added to a counter record.
void add_counters(struct agg_counter_rec *r, const uint8_t *p) {
  // Adds instead of storing, because several engines each report a share. The record must
  // therefore be zeroed before a round begins. The counters are big-endian on the wire and take 6
  // * 8 + 2 * 4 = 56 bytes.
  r->ipackets += be64(p);
  r->ibytes += be64(p + 8);
  r->counter3 += be64(p + 16);
  r->opackets += be64(p + 24);
  r->obytes += be64(p + 32);
  r->counter6 += be64(p + 40);
  r->counter7 += be32(p + 48);
  r->counter8 += be32(p + 52);
}

// The length in the header counts the 4 header bytes too: a value of 2516 bytes gives 2520.
// Nothing is padded, and the returned size is what the caller advances by. The caller must have
// checked that the room is there.
uint32_t put_tlv(uint8_t *at, uint16_t type, const void *value, uint32_t len) {
  const uint16_t head[2] = {type, static_cast<uint16_t>(len + 4)};
  memcpy(at, head, sizeof head);
  memcpy(at + 4, value, len);
  return len + 4;
}

// The unit's per-peer array entry that a reply from this engine fills, or
// NULL.
struct if_pfe_ifstats *peer_entry(ifl_t *ifl, const struct pfe_peer *peer) {
  if (peer == nullptr) return nullptr;
  struct if_pfe_ifstats ***addr = if_pfe_aggr_get_stats_addr(ifl);
  if (addr == nullptr || *addr == nullptr) return nullptr;
  // The slot translation is an optional hook; without it the peer's slot number serves directly as
  // the index.
  const uint32_t i = if_stats_slot_to_index != nullptr ? if_stats_slot_to_index(peer->peer_slot) : peer->peer_slot;
  // An index outside the array gives NULL, as does an entry that was never made, so callers need
  // just one test.
  return i < nstats_peers ? (*addr)[i] : nullptr;
}

// The request's per-peer records.
struct if_pfestat_ext *peer_records(struct pfestat_req *req) {
  struct if_pfestat_ext *x = req != nullptr ? if_pfestat_ext_of(req) : nullptr;
  return x != nullptr && x->ps_slots != nullptr ? x : nullptr;
}

void trace_pair(const ifd_t *ifd, const char *fmt, const char *routine, uint32_t i, const struct if_pfe_ifstats *s,
                bool device) {
  // The flag device must agree with fmt: the device formats have two more conversions, for the
  // multicast counts, and kern_log takes its arguments as the format dictates.
  if (!trace(ifd)) return;
  if (device)
    kern_log(LOG_DEBUG, fmt, routine, static_cast<int>(i), s->is_ipackets, s->is_opackets, s->is_ibytes, s->is_obytes,
             s->is_imcast, s->is_omcast);
  else
    kern_log(LOG_DEBUG, fmt, routine, static_cast<int>(i), s->is_ipackets, s->is_opackets, s->is_ibytes,
             s->is_obytes);
}

void agg_post_proc(struct ifl *ifl, struct pfestat_req *req) { if_pfe_agg_iflstat_post_proc(ifl, req); }
void agg_ifd_post_proc(struct ifd *ifd, struct pfestat_req *req) {
  agg_ifdstat_post_proc_of(ifd, req, "if_pfe_agg_ifdstat_post_proc");
}

// The three null slots are optional hooks: more request messages for a unit, and more TLVs at the
// end of a unit's or a device's reply. The shared routines test each one before calling it.
constexpr struct agg_stat_kind kAggKind = {agg_post_proc,
                                           agg_stat_destroy_proc,
                                           agg_ifd_post_proc,
                                           agg_stat_destroy_proc,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           "if_pfe_agg_iflstat: timed out\n",
                                           "if_pfe_agg_ifdstat: timed out\n",
                                           "if_pfe_agg_ifdstat"};

// Device statistics TLVs.
constexpr uint16_t kTlvCounters = 6, kTlvCountersSaved = 7, kTlvEgress = 110, kTlvEgressSaved = 111;
constexpr uint16_t kTlvChassis = 171, kTlvChassisSaved = 172, kTlvLsi = 154, kTlvLsiSaved = 155;
// A counter record as daemons read it (the i386 image): the traffic
// counters, four block references, the queue totals, one more reference,
// the peer mask and the label-switched-interface reference; references
// read as 0.
constexpr size_t kCountersImage = 356, kLsiImage = 28;

size_t counters_image(uint8_t *out, const struct if_pfe_counters *c) {
  // Clearing the whole image first is what makes the block references read as 0, since just the
  // three plain parts are copied in afterwards and no kernel pointer reaches the reader.
  memset(out, 0, kCountersImage);
  memcpy(out, c->pc_traffic, sizeof c->pc_traffic);
  memcpy(out + 104, &c->pc_totals, sizeof c->pc_totals);
  memcpy(out + 348, &c->pc_peer_mask, sizeof c->pc_peer_mask);
  return kCountersImage;
}
size_t lsi_image(uint8_t *out, const struct if_pfe_counters_lsi_stats *l) {
  memset(out, 0, kLsiImage);
  memcpy(out, l->lsi_counter, sizeof l->lsi_counter);
  memcpy(out + 24, &l->lsi_word, sizeof l->lsi_word);
  return kLsiImage;
}
uint32_t put_block(uint8_t *at, uint16_t type, const struct if_pfe_q_counter_block *b) {
  return put_tlv(at, type, b, IF_PFE_QBLOCK_SIZE(b->qb_count));
}
// A missing block counts as zero queues, so a missing block and an empty one compare as equal.
uint16_t queues_of(const struct if_pfe_q_counter_block *b) { return b != nullptr ? b->qb_count : 0; }

// The request that a reply too short to name its own belongs to: the
// unit's pending one.
struct pfestat_req *pending_of(ifl_t *ifl) {
  struct pfestat_req *req = nullptr;
  return ifl != nullptr && ifl_pfestat_req_pending(ifl, &req) ? req : nullptr;
}

}  // namespace

extern "C" {

// ---- unit configuration and information ----

int if_pfe_agg_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  switch (op) {
    case kOpAdd: {
      // The common configuration comes first, and its failure ends the add before anything is
      // allocated here.
      if (int e = if_pfe_iflconfig_change(ifl, kOpAdd, req); e != 0) return e;
      if (ifl->ifl_pfe == nullptr)
        if (int e = if_pfe_ifl_add(ifl); e != 0) return e;
      // An area that already exists is kept, so a repeated add loses neither the reported nor the
      // baseline block. A new one starts zeroed, which makes both read as no traffic.
      if (ifl->ifl_agg.stats == nullptr) {
        ifl->ifl_agg.stats =
            static_cast<struct agg_stats_area *>(malloc(sizeof(struct agg_stats_area), M_IFLOGICAL, M_WAITOK | M_ZERO));
        if (ifl->ifl_agg.stats == nullptr) return ENOMEM;
      }
      // Room for the reported and the baseline TLV together, 2 * 2520 bytes, as agg_iflstat_of
      // writes them.
      if (ifl->ifl_pfe != nullptr) ifl->ifl_pfe->tlv_stat_size = AGG_STATS_TLV_SIZE;
      return 0;
    }
    case kOpChange: return if_pfe_iflconfig_change(ifl, kOpChange, req);
    case kOpDelete:
      if (ifl->ifl_agg.stats != nullptr) free(ifl->ifl_agg.stats, M_IFLOGICAL);
      // The statistics routines take a NULL area to mean that the unit has none, so the pointer
      // must not outlive the memory. A second delete then frees nothing.
      ifl->ifl_agg.stats = nullptr;
      return if_pfe_iflconfig_delete(ifl);
    case kOpNone: return 0;
    default: return EOPNOTSUPP;
  }
}

// The third member is bit 2 of ifl_byte_d: 0x04 gives 1 and 0x03 gives 0.
int if_pfe_agg_ifl_rep_info(ifl_t *ifl, struct if_idx_obj *out) {
  *out = {4, 25, (ifl->ifl_byte_d >> 2) & 1u};
  return 1;
}

int if_pfe_agg_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  if (op == kOpDelete) return 0;
  // In append mode the common information goes in first and the item is then added as an indexed
  // object. The TLV path below is not used.
  if (info != nullptr && info->idb_kind == IFINFO_APPEND) {
    (void)if_pfe_linfo(op, ifl, info);
    struct if_idx_obj item;
    (void)if_pfe_agg_ifl_rep_info(ifl, &item);
    return if_info_obj_index_idl(info, &item, 1);
  }
  int len;
  if (info == nullptr) {
    len = if_pfe_linfo(op, ifl, nullptr);
  } else {
    // The common routine works on a copy whose kind is 0, so a kind it sets can be told from the
    // one the caller passed in. The data pointer is shared, so the bytes still land in the
    // caller's buffer.
    struct ifd_devinfo_buf copy = *info;
    copy.idb_kind = 0;
    len = if_pfe_linfo(op, ifl, &copy);
    if (copy.idb_kind != 0) info->idb_kind = copy.idb_kind;
  }
  // A negative length is an error from the common routine and is passed on unchanged, before it
  // can be used as an offset.
  if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_porttype != AE_PORTTYPE_AE || len < 0) return len;
  // The redundancy TLVs of an aggregated-Ethernet unit follow, when the
  // buffer holds them.
  const int more = if_pfe_ae_ifl_info_tail(ifl, nullptr);
  // The tail is written whole or not at all. With len 100, more 24 and a buffer of 110 bytes
  // nothing is added, yet 124 is returned, so the caller learns the size it needs.
  if (more > 0 && info != nullptr && info->idb_data != nullptr &&
      info->idb_len >= static_cast<uint32_t>(len) + static_cast<uint32_t>(more)) {
    (void)if_pfe_ae_ifl_info_tail(ifl, static_cast<uint8_t *>(info->idb_data) + len);
    info->idb_kind = IFINFO_TLVS;
  }
  return len + more;
}

int if_pfe_agg_iflinfo_slot(ifl_t *ifl, void *buf) {
  return if_pfe_agg_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}

// ---- the get-info exchange ----

int if_msg_agg_get_info(ifd_t *ifd, ifl_t *ifl, struct pfestat_req *req) {
  if (trace(ifd)) kern_log(LOG_DEBUG, "if_msg_agg_get_info: %s #%u\n", ifd->ifd_name, ifl->ifl_index);
  // A nonzero answer ends this step as a success with nothing sent, and the caller goes on to its
  // other messages.
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct agg_stats_area *s = ifl->ifl_agg.stats;
  if (s == nullptr) return EINVAL;
  // Replies add to this block, so what an earlier round left in it would be counted again.
  s->collecting = {};
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(kIfMajor, IF_MSG_AGG_GET_INFO, 255, 0, &mask, ifl->ifl_ifstate); e != 0)
    return e;
  auto *m = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kIfMajor, IF_MSG_AGG_GET_INFO, AGG_GET_INFO_REQ_LEN, 255, 0));
  if (m == nullptr) return ENOMEM;
  idl_wst32(m, ifl->ifl_index, true);
  idl_wst16(m + 4, 0, true);
  // The reply brings this 16-bit id back at kReplyId, which is how agg_iflstat_ipc_of finds the
  // request again.
  idl_wst16(m + 6, static_cast<uint16_t>(pfestat_req_id(req)), true);
  // The peer routines take the 64-bit engine mask as two words. The same pair goes to send, flush
  // and expect, so the request waits for just the engines that were asked.
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if (int e = peer_send_multi(lo, hi, m); e != 0) return e;
  if (int e = peer_flush_multi(lo, hi); e != 0) return e;
  return pfestat_req_expect(req, kIfMajor, IF_MSG_AGG_GET_INFO, 0, lo, hi);
}

}  // extern "C"

// ---- what every bundle kind shares ----

int agg_iflstat_ipc_of(ifd_t *ifd, ifl_t *ifl, void *reply, int index, const char *reply_trace,
                       const char *routine) {
  struct agg_stats_area *s = ifl != nullptr ? ifl->ifl_agg.stats : nullptr;
  if (s == nullptr) return EINVAL;
  auto *msg = static_cast<struct ipc_msg_hdr *>(reply);
  // Replies of another subtype are not for this routine and are passed over without an error.
  if (msg->subtype != IF_MSG_AGG_GET_INFO) return 0;
  if (trace(ifd)) kern_log(LOG_DEBUG, reply_trace, ifd->ifd_name, ifl->ifl_index);
  auto *p = reinterpret_cast<uint8_t *>(msg + 1);
  // A reply too short for its layout is not read at all; the engine has
  // still answered.
  if (msg->length < AGG_GET_INFO_REPLY_LEN) {
    if (struct pfestat_req *req = pending_of(ifl)) (void)pfestat_req_receive(req, 0, msg, static_cast<uint32_t>(index));
    return EINVAL;
  }
  struct pfestat_req *req = nullptr;
  // No request matches the id, for instance because it has already ended. The counters are
  // dropped, since there is no round they could belong to.
  if (if_pfestat_ntoh_get_and_relay(p + kReplyId, p + kReplyRelay, index, msg, &req) != 0) {
    if (trace(ifd))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d iflname=%s ifl_index=%d\n", routine,
               static_cast<int>(idl_wld16(p + kReplyId, true)), ifd->ifd_name, static_cast<int>(ifl->ifl_index));
    return 0;
  }
  // The index is checked before it selects a listener. A NULL peer is allowed from here on and
  // merely skips the per-peer entry.
  struct pfe_peer *peer = index >= 0 && index < PFE_MAX_PEERS ? pfe_listeners[index] : nullptr;
  // A relayed reply is kept out of the collecting block and updates just the per-peer entry below.
  if (!(req->flags & kRelayFlag)) {
    struct agg_stats_block &c = s->collecting;
    // The two header words are stored crossed over, the reply's first in word1, and are
    // overwritten by each reply, while the counters accumulate.
    c.bundle.word0 = be32(p + 4);
    c.bundle.word1 = be32(p);
    add_counters(&c.bundle, p + kReplyCounters);
    for (int i = 0; i < links(); i++) {
      // Entry i starts at 64 + 64 * i: entry 2 is at offset 192, its counters at 200, after its
      // index and present word.
      const uint8_t *e = p + kReplyEntries + AGG_GET_INFO_ENTRY_LEN * static_cast<size_t>(i);
      const uint32_t member_index = be32(e), present = be32(e + 4);
      if (present == 0) continue;
      int slot = -1;
      // The member is looked up by unit index because an entry's position in the reply need not be
      // its slot in the bundle. A unit that is no longer in the member table is skipped.
      for (int k = 0; k < AGG_MAX_SLOTS && slot < 0; k++)
        if (ifl->ifl_agg.members[k] != nullptr && ifl->ifl_agg.members[k]->ifl_index == member_index) slot = k;
      if (slot < 0) continue;
      // The present word is nonzero here, and post-processing relies on that to tell which members
      // an engine reported in this round.
      c.member[slot].word0 = present;
      c.member[slot].word1 = member_index;
      add_counters(&c.member[slot], e + 8);
      // The hook is optional, and it is called only while the index still resolves to a unit.
      if (if_pfe_agg_link_ifl_stats_reply_callback != nullptr)
        if (ifl_t *mu = ifl_lookup_index(member_index)) if_pfe_agg_link_ifl_stats_reply_callback(mu, peer, e);
    }
  }
  // Runs for relayed replies too, and before the answer is counted as received, so the per-peer
  // entry is in place by the time the request learns of it.
  if_pfe_agg_stats_handle(ifl, peer, p);
  (void)pfestat_req_receive(req, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

void agg_iflstat_post_proc_of(ifl_t *ifl, struct pfestat_req *req, void (*before_copy)(ifl_t *ifl),
                              const char *routine) {
  struct agg_stats_area *s = ifl->ifl_agg.stats;
  if (s == nullptr) return;
  struct agg_stats_block &c = s->collecting;
  // A unit's traffic counters (ifl_stats) are the engines' own, summed from
  // the same replies: adding them again would count the traffic twice. What
  // the engines never see is the kernel's own output through the members.
  c.bundle.opackets += ifl->ifl_agg.local_total.packets;
  // If two engines reported 1000 and 500 output bytes and the kernel itself sent 70, the bundle
  // ends at 1570. This must run once per round, since it adds to the block in place.
  c.bundle.obytes += ifl->ifl_agg.local_total.bytes;
  for (int i = 0; i < AGG_MAX_SLOTS; i++) {
    // Skips slots that no engine reported in this round and members whose unit has gone. Collected
    // counters and local counts share the same slot number.
    if (c.member[i].word0 == 0 || ifl_lookup_index(c.member[i].word1) == nullptr) continue;
    c.member[i].opackets += ifl->ifl_agg.local_out[i].packets;
    c.member[i].obytes += ifl->ifl_agg.local_out[i].bytes;
  }
  // The last chance for a bundle kind to adjust the collecting block before it is published.
  if (before_copy != nullptr) before_copy(ifl);
  // The reported block changes only here, in one copy after all additions, so a half-gathered
  // round never shows in it.
  s->reported = c;
  // The per-peer records the round gathered replace the unit's.
  if (!relay_product()) return;
  struct if_pfe_ifstats ***addr = if_pfe_aggr_get_stats_addr(ifl);
  struct if_pfestat_ext *x = peer_records(req);
  if (addr == nullptr || *addr == nullptr || x == nullptr) return;
  // The request's array and the unit's may differ in length, so the loop stops at the shorter one.
  // Either side may also have empty entries, which are skipped.
  for (uint32_t i = 0; i < x->ps_nslots && i < nstats_peers; i++) {
    struct if_pfe_ifstats *dst = (*addr)[i], *src = x->ps_slots[i];
    if (dst == nullptr || src == nullptr) continue;
    trace_pair(ifl->ifl_dev, "%s: dst - ifls(peer_index=%d) ip %qu, op %qu, ib %quob %qu\n", routine, i, dst, false);
    trace_pair(ifl->ifl_dev, "%s: src - ifls(peer_index=%d) ip %qu, op %qu, ib %quob %qu\n", routine, i, src, false);
    // Values are copied and pointers are not, because the source records are freed with the
    // request. Each value replaces the old one, so nothing accumulates across rounds.
    dst->is_ibytes = src->is_ibytes;
    dst->is_obytes = src->is_obytes;
    dst->is_ipackets = src->is_ipackets;
    dst->is_opackets = src->is_opackets;
    dst->is_s1 = src->is_s1;
    dst->is_s2 = src->is_s2;
    dst->is_s3 = src->is_s3;
    dst->is_s4 = src->is_s4;
  }
}

void agg_ifdstat_post_proc_of(ifd_t *ifd, struct pfestat_req *req, const char *routine) {
  // Does for a device what the unit routine does with its per-peer records. There is no block to
  // publish here, so on other products nothing remains to be done.
  if (!relay_product() || ifd == nullptr || ifd->ifd_pfe == nullptr) return;
  struct if_pfestat_ext *x = peer_records(req);
  if (ifd->ifd_plat_peers == nullptr || x == nullptr) return;
  for (uint32_t i = 0; i < x->ps_nslots && i < nstats_peers; i++) {
    struct if_pfe_ifstats *dst = ifd->ifd_plat_peers[i], *src = x->ps_slots[i];
    if (dst == nullptr || src == nullptr) continue;
    trace_pair(ifd, "%s: dst - ifds(peer_index=%d) ip %qu, op %qu, ib %quob %qu, im %qu, om %qu\n", routine, i, dst,
               true);
    trace_pair(ifd, "%s: src - ifds(peer_index=%d) ip %qu, op %qu, ib %quob %qu, im %qu, om %qu\n", routine, i, src,
               true);
    dst->is_ibytes = src->is_ibytes;
    dst->is_obytes = src->is_obytes;
    dst->is_ipackets = src->is_ipackets;
    dst->is_opackets = src->is_opackets;
    dst->is_s1 = src->is_s1;
    dst->is_s2 = src->is_s2;
    dst->is_s3 = src->is_s3;
    dst->is_s4 = src->is_s4;
    // A device's records carry multicast counts as well, which the copy for units does not take.
    dst->is_imcast = src->is_imcast;
    dst->is_omcast = src->is_omcast;
  }
}

void agg_stat_destroy_proc(struct pfestat_req *req) {
  struct if_pfestat_ext *x = if_pfestat_ext_of(req);
  // The per-peer records live as long as the request, so post-processing must have copied what it
  // needs before this runs.
  if (x->ps_slots != nullptr) if_pfe_peer_ifstats_free(x->ps_nslots, &x->ps_slots);
}

int agg_iflstat_of(const struct agg_stat_kind *k, ifd_t *ifd, int kind, ifl_t *ifl, struct ifallstats *out) {
  struct agg_stats_area *s = ifl->ifl_agg.stats;
  if (s == nullptr) return -1;
  if (kind < kGet) return 0;
  struct pfestat_req *req = nullptr;
  // If a round is already under way the caller joins it and waits. Starting another would clear
  // the collecting block while replies are still being added to it.
  if (!ifl_pfestat_req_pending(ifl, &req)) {
    if (int e = ifl_ae_pfestat_req_alloc(&req, AGG_STATS_REPLY_SIZE, 0, k->ifl_post, k->ifl_destroy, ifl); e != 0)
      return e;
    // The messages go out in turn and the first failure stops the rest. The request is then freed
    // and the error returned, so nobody waits for a round that was only partly sent.
    int e = if_msg_agg_get_info(ifd, ifl, req);
    if (e == 0 && k->ifl_more != nullptr) e = k->ifl_more(req, ifl);
    if (e == 0) e = if_msg_ifl_stats(ifl, req, 1);
    if (e == 0 && relay_product() && (req->flags & kRelayFlag)) e = if_msg_scc_ifl_rstats(ifl, req);
    if (e == 0) e = if_msg_ifl_lcc_stats(ifl, req);
    if (e != 0) {
      ifl_pfestat_req_free(req, ifl);
      return e;
    }
  }
  const int e = ifl_pfestat_req_wait(ifl, "iflaggstat", req);
  // These two results go back without the timeout trace; other failures are logged below when
  // tracing is on.
  if (e == ENOENT || e == EWOULDBLOCK) return e;
  // A unit's collection that did not complete is no answer: the caller
  // is told, not given the blocks of an earlier round (a device's reply is
  // still made from what it holds).
  if (e != 0) {
    if (trace(ifd)) kern_log(LOG_DEBUG, k->ifl_timeout);
    return e;
  }
  // A clear first gathers a fresh round and then moves the baseline up to it; the counters
  // themselves are not reset. With 1000 in the baseline and 1200 reported later, 200 were counted
  // since the clear.
  if (kind == kClear) {
    s->baseline = s->reported;
    return 0;
  }
  if (kind != kGet && kind != kGetNext) return 0;
  if (out == nullptr) return 0;
  out->ias_counters = ifl->ifl_stats;
  out->ias_counters2 = ifl->ifl_stats2;
  // Without a buffer the caller gets just the plain counters and no TLVs.
  if (auto *buf = static_cast<uint8_t *>(out->ias_block)) {
    // The reported TLV fills bytes 0 to 2519, the baseline TLV starts at 2520, and a kind's own
    // tail follows at 5040.
    uint32_t len = put_tlv(buf, AGG_STATS_TLV_REPORTED, &s->reported, sizeof s->reported);
    len += put_tlv(buf + len, AGG_STATS_TLV_BASELINE, &s->baseline, sizeof s->baseline);
    if (k->ifl_tail != nullptr) len += k->ifl_tail(ifl, buf + len);
    out->ias_tlv = buf;
    out->ias_tlv_len = static_cast<uint16_t>(len);
  }
  return 0;
}

int agg_ifdstat_of(const struct agg_stat_kind *k, ifd_t *ifd, int kind, struct ifallstats *out) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr) return -1;
  if (kind < kGet) return 0;
  // Engines are asked only when the stored counters are due for a refresh; otherwise the reply is
  // made from what the device already holds.
  if (stats_need_refresh(c->stats_stamp)) {
    struct pfestat_req *req = nullptr;
    if (!ifd_pfestat_req_pending(ifd, &req)) {
      if (int e = ifd_ae_pfestat_req_alloc(&req, AGG_STATS_REPLY_SIZE, 0, k->ifd_post, k->ifd_destroy, ifd); e != 0)
        return e;
      int e = if_msg_ifd_bchip_stats(ifd, req);
      if (e == 0) e = if_msg_ifd_stats(ifd, req);
      if (e == 0 && relay_product() && (req->flags & kRelayFlag)) e = if_msg_scc_ifd_rstats(ifd, req);
      if (e == 0) e = if_msg_ifd_lcc_stats(ifd, req);
      if (e != 0) {
        ifd_pfestat_req_free(req, ifd);
        return e;
      }
    }
    // Reached both by the caller that started the round and by one that found it pending.
    const int e = ifd_pfestat_req_wait(ifd, "ifdstat", req);
    if (e == ENOENT || e == EWOULDBLOCK) return e;
    // What the device holds is still reported.
    if (e != 0 && trace(ifd)) kern_log(LOG_DEBUG, k->ifd_timeout);
  }
  if (kind == kClear) {
    // As for units, a clear just saves the current counters as the point of comparison and leaves
    // the running ones alone.
    if_pfe_copy_counters(ifd, &c->stats, &c->saved_stats);
    return 0;
  }
  if (kind != kGet && kind != kGetNext) return 0;
  auto *buf = out != nullptr ? static_cast<uint8_t *>(out->ias_block) : nullptr;
  // Unlike the unit operation, a device reply consists of TLVs alone, so a missing buffer is an
  // error.
  if (buf == nullptr) return -1;
  const struct if_pfe_counters &cur = c->stats, &saved = c->saved_stats;
  // Current and saved egress blocks must have the same queue count, because the size computed
  // below doubles the current one. A block present on one side only passes just when it holds no
  // queues.
  if (queues_of(cur.pc_egress) != queues_of(saved.pc_egress)) {
    kern_log(LOG_CRIT, "inconsistent number of queues in PFE statistics, %d, %d\n", queues_of(cur.pc_egress),
             queues_of(saved.pc_egress));
    return -1;
  }
  // The whole reply is measured and checked against the device's reply
  // buffer before anything is written, so that none is written past it.
  auto pair = [](const void *a, const void *b) { return a != nullptr && b != nullptr; };
  // The two counter TLVs are present in every reply: 2 * (4 + 356) = 720 bytes. Each optional pair
  // adds to this under the same condition that later writes it, so a change to one place must be
  // made in the other.
  uint32_t need = 2 * (4 + kCountersImage);
  if (pair(cur.pc_egress, saved.pc_egress)) need += 2 * (4 + IF_PFE_QBLOCK_SIZE(queues_of(cur.pc_egress)));
  if (pair(cur.pc_chassis, saved.pc_chassis))
    need += 4 + IF_PFE_QBLOCK_SIZE(cur.pc_chassis->qb_count) + 4 + IF_PFE_QBLOCK_SIZE(saved.pc_chassis->qb_count);
  if (pair(cur.pc_lsi, saved.pc_lsi)) need += 2 * (4 + kLsiImage);
  if (k->ifd_tail != nullptr) need += 2 * 36;  // the spanning-tree statistics TLVs
  if_pfe_check_tlv_buffer_overflow(k->ifd_name, c, static_cast<int>(need));
  uint8_t image[kCountersImage];
  // The image is built while the arguments are evaluated, before put_tlv copies it into the reply.
  // One local buffer can therefore serve each TLV in turn.
  uint32_t len = put_tlv(buf, kTlvCounters, image, static_cast<uint32_t>(counters_image(image, &cur)));
  len += put_tlv(buf + len, kTlvCountersSaved, image, static_cast<uint32_t>(counters_image(image, &saved)));
  if (pair(cur.pc_egress, saved.pc_egress)) {
    len += put_block(buf + len, kTlvEgress, cur.pc_egress);
    len += put_block(buf + len, kTlvEgressSaved, saved.pc_egress);
  }
  if (pair(cur.pc_chassis, saved.pc_chassis)) {
    len += put_block(buf + len, kTlvChassis, cur.pc_chassis);
    len += put_block(buf + len, kTlvChassisSaved, saved.pc_chassis);
  }
  if (pair(cur.pc_lsi, saved.pc_lsi)) {
    len += put_tlv(buf + len, kTlvLsi, image, static_cast<uint32_t>(lsi_image(image, cur.pc_lsi)));
    len += put_tlv(buf + len, kTlvLsiSaved, image, static_cast<uint32_t>(lsi_image(image, saved.pc_lsi)));
  }
  // The hook gets the first free byte and adds what it writes to len; its size must fit the
  // allowance made above.
  if (k->ifd_tail != nullptr) k->ifd_tail(ifd, buf + len, &len);
  out->ias_tlv = buf;
  out->ias_tlv_len = static_cast<uint16_t>(len);
  return 0;
}

extern "C" {

int if_pfe_agg_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *reply, int index) {
  return agg_iflstat_ipc_of(ifd, ifl, reply, index, "if_msg_agg_get_info:(%s #%u) - reply\n",
                            "if_pfe_agg_iflstat_ipc");
}

// Device statistics send no get-info request, so there is no reply to take in.
int if_pfe_agg_ifdstat_ipc(ifd_t *, void *, int) { return 0; }

void if_pfe_agg_iflstat_post_proc(ifl_t *ifl, struct pfestat_req *req) {
  agg_iflstat_post_proc_of(ifl, req, nullptr, "if_pfe_agg_iflstat_post_proc");
}

void if_pfe_aggr_save_ifl_stats(struct if_pfe_ifstats *entry, const uint8_t *counters) {
  // Stores instead of adding, since an entry belongs to one engine and its latest reply holds the
  // whole share. The offsets 16 and 40, counter3 and counter6 of the full record, are passed over.
  entry->is_ipackets = be64(counters);
  entry->is_ibytes = be64(counters + 8);
  entry->is_opackets = be64(counters + 24);
  entry->is_obytes = be64(counters + 32);
}

void if_pfe_agg_stats_handle(ifl_t *ifl, struct pfe_peer *peer, const uint8_t *reply) {
  // Entries are updated only on the listed products and for engine types that have the per-peer
  // capability; a reply without a known peer is ignored.
  if (!relay_product() || peer == nullptr || !peertype_is_capab(peer->peer_type, kPerPeerCapab)) return;
  if (struct if_pfe_ifstats *entry = peer_entry(ifl, peer)) if_pfe_aggr_save_ifl_stats(entry, reply + kReplyCounters);
}

// ---- statistics operations ----

int if_pfe_agg_iflstat(ifd_t *ifd, int kind, ifl_t *ifl, int, struct ifallstats *out) {
  return agg_iflstat_of(&kAggKind, ifd, kind, ifl, out);
}

int if_pfe_agg_ifdstat(ifd_t *ifd, int kind, int, struct ifallstats *out) {
  return agg_ifdstat_of(&kAggKind, ifd, kind, out);
}

int agg_ifd_get_traffic_stats(int kind, int cls, struct ifallstats *out, ifd_t *ifd) {
  (void)kind;
  // Other classes are refused here, although if_pfe_agg_stat itself calls this for IFSTATS_FIRST
  // alone.
  if (cls != IFSTATS_FIRST) return EOPNOTSUPP;
  return ifd_get_traffic_stats(nullptr, cls, out, ifd);
}

int if_pfe_agg_stat(ifd_t *ifd, int kind, ifl_t *ifl, int cls, struct ifallstats *out) {
  switch (cls) {
    case IFSTATS_ALL:
    case IFSTATS_DEVICE:
      // The presence of a unit decides between unit and device statistics; both classes are
      // treated alike.
      return ifl != nullptr ? if_pfe_agg_iflstat(ifd, kind, ifl, cls, out) : if_pfe_agg_ifdstat(ifd, kind, cls, out);
    case IFSTATS_FIRST: return agg_ifd_get_traffic_stats(kind, cls, out, ifd);
    default: return -1;
  }
}

struct if_pfe_ifstats ***if_pfe_agg_get_stats_addr(ifl_t *ifl) {
  // Returns the address of the unit's field, not its content, so a caller can also install an
  // array there. A caller that reads must check that the pointer found there is not NULL.
  return reinterpret_cast<struct if_pfe_ifstats ***>(&ifl->ifl_platform_data);
}

struct if_pfe_ifstats ***if_pfe_aggr_get_stats_addr(ifl_t *ifl) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  // A missing unit or device counts as port type 0 and takes the default branch, which logs the
  // failure and returns NULL.
  switch (ifd != nullptr ? ifd->ifd_porttype : 0) {
    case SA_PORTTYPE:
    // These two kinds keep the array in the unit's platform data, whereas aggregated Ethernet has
    // its own accessor.
    case CI_PORTTYPE: return if_pfe_agg_get_stats_addr(ifl);
    case AE_PORTTYPE_AE: return if_pfe_ae_get_stats_addr(ifl);
    default:
      kern_log(LOG_ERR, "%s: stats_addr not found for ifl %s\n", "if_pfe_aggr_get_stats_addr",
               ifd != nullptr ? ifd->ifd_name : "");
      return nullptr;
  }
}

struct if_pfe_ifstats *if_pfe_aggr_get_residual_src(ifl_t *ifl, struct pfe_peer *peer) { return peer_entry(ifl, peer); }

}  // extern "C"
