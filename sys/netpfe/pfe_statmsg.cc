// Statistics requests to the forwarding engines and what their replies do:
// each sender asks every engine that may hold counters of an object under
// one tracker request and names the replies it waits for; each handler
// folds one engine's reply (already in host order) into the object's
// in-progress record; post-processing publishes the record when the last
// reply is in.

#include "netpfe/if_pfe_optics.h"
#include "netpfe/if_pfe_stats.h"

#include "idl/idl_wire.h"
#include "net/if_dev.h"
#include "net/if_link_reply_calls.h"
#include "net/if_sul.h"
#include "net/if_pred.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netpfe/if_pfe_objctx.h"
#include "netpfe/pfe_platform.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

#include <initializer_list>

// Carries each statistics round through three steps that must run in order. A sender readies the
// object's in-progress record, writes a `payload` and passes it to `send_expect`, which picks the
// peers, sends and registers the awaited replies. The handlers add into that same record, and
// post-processing copies it to where readers look and pulls down any saved baseline that the
// counters have fallen below. In-progress records stay allocated between rounds, so each kind
// needs its reset, by the sender in most cases and by post-processing for families.
struct ifd *(*agg_member_ifd)(struct ifd *agg, int link);

namespace {

constexpr int kIfMajor = 3;
// Fills the member word of a queue request that is not made for a member of an aggregate.
constexpr uint32_t kNoMember = 65535;
constexpr size_t kIffStatsLen = 68;
constexpr size_t kVcStatsLen = IFVC_STATS_SIZE;

// Replies are already in host order, so these loads pass false where `payload` passes true for
// big-endian.
uint32_t ld32(const uint8_t *p) { return idl_wld32(p, false); }
uint64_t ld64(const uint8_t *p) { return idl_wld64(p, false); }

// A request payload, written big-endian.
class payload {
 public:
  // The whole buffer is zeroed, so reserved bytes and gaps that no setter touches go out as zero.
  // The setters check no bounds: an offset plus its width must stay within `len`, and `len` within
  // the buffer.
  explicit payload(size_t len) : len_(len) { memset(b_, 0, sizeof b_); }
  payload &u16(size_t at, uint32_t v) {
    idl_wst16(b_ + at, static_cast<uint16_t>(v), true);
    return *this;
  }
  payload &u32(size_t at, uint32_t v) {
    idl_wst32(b_ + at, v, true);
    return *this;
  }
  payload &u64(size_t at, uint64_t v) {
    idl_wst64(b_ + at, v, true);
    return *this;
  }
  payload &u8(size_t at, uint8_t v) {
    b_[at] = v;
    return *this;
  }
  const uint8_t *data() const { return b_; }
  size_t size() const { return len_; }

 private:
  // Sized for the largest request here, the 1168 bytes of `if_msg_get_ifdmacdb`.
  uint8_t b_[1168];
  size_t len_;
};

// The wire field holds 16 bits, so only the low half of a longer id would travel.
uint16_t id_of(struct pfestat_req *req) { return static_cast<uint16_t>(pfestat_req_id(req)); }

// The common 12-byte request: ifd index, request id, reserved.
payload common(const ifd_t *ifd, struct pfestat_req *req) {
  payload p(12);
  p.u32(0, ifd->ifd_index).u16(4, id_of(req));
  return p;
}

// Selects both the mask lookup and the message builder in `send_expect`; the two must match.
enum mask_kind { kStatsMask, kSlotSyncMask };

// Builds the message, sends it to every peer of its mask and tells the
// tracker to wait for one reply per peer. With `acc` the mask is added
// there and the flush is left to the caller.
int send_expect(struct pfestat_req *req, int subtype, const payload &p, int slot, int class_mask,
                struct rts_ifstate *object, uint32_t uniq, ifd_t *refuse_for, uint64_t *acc = nullptr,
                mask_kind kind = kStatsMask, bool expect = true) {
  // The mask is worked out before the message is built, so a failed lookup returns with nothing
  // allocated.
  uint64_t mask = 0;
  int e = kind == kStatsMask ? peer_get_multi_stats_ifs_mask(kIfMajor, subtype, slot, class_mask, &mask, object)
                             : peer_get_slot_sync_send_ifs_mask(kIfMajor, subtype, slot, class_mask, &mask, object);
  if (e != 0) return e;
  // Lets the device's own rules adjust the mask. It has to come before the split below, since
  // sending, flushing and expecting all use the two halves.
  if (refuse_for != nullptr) peer_update_mask_need_send_ifd_ipc(&mask, refuse_for);
  void *m = kind == kStatsMask
                ? peer_build_ipc_stats_msg(kIfMajor, subtype, static_cast<int>(p.size()), slot, class_mask)
                : peer_build_ipc_slot_multi_msg(kIfMajor, subtype, static_cast<int>(p.size()), slot, class_mask);
  if (m == nullptr) return ENOMEM;
  memcpy(m, p.data(), p.size());
  // The peer calls take the mask as two words: bit 33 of `mask` becomes bit 1 of `hi`.
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if ((e = peer_send_multi(lo, hi, m)) != 0) return e;
  // The mask is added only after a successful send, so the caller flushes just those peers that
  // have something queued.
  if (acc != nullptr)
    *acc |= mask;
  else if ((e = peer_flush_multi(lo, hi)) != 0)
    return e;
  // `uniq` keeps apart several expectations of one subtype under the same request, such as one for
  // each member of an aggregate.
  return expect ? pfestat_req_expect(req, kIfMajor, static_cast<uint16_t>(subtype), uniq, lo, hi) : 0;
}

// A device without a context has no remaining-queue counters, and none is created here.
bool has_remaining(const ifd_t *ifd) {
  const struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return c != nullptr && (c->qflags & IF_PFE_QF_REMAINING);
}
bool is_aggregate(const ifd_t *ifd) {
  const uint8_t m = ifd->ifd_media_type;
  return m == 29 || m == 30 || m == 104 || m == 108;
}

// A zeroed record of `size` bytes in *slot, allocated on first use.
template <typename T>
T *record(T **slot, size_t size = sizeof(T)) {
  // The allocation does not wait, so it can fail and callers must test for null. A record that
  // already exists comes back with its old contents, not zeroed.
  if (*slot == nullptr) *slot = static_cast<T *>(malloc(size, M_IFSTAT, M_NOWAIT | M_ZERO));
  return *slot;
}

// A round starts from the residual counters, or from zero.
void seed(void *inprog, const void *resid, size_t size) {
  if (resid != nullptr)
    memcpy(inprog, resid, size);
  else
    memset(inprog, 0, size);
}

// The destination's queue count decides. It is cleared first, so with 8 queues and a source of 4,
// queues 0-3 are copied and 4-7 read zero; a longer source is cut off. A null source just clears,
// and a null destination is skipped.
void copy_block(struct if_pfe_q_counter_block *dst, const struct if_pfe_q_counter_block *src) {
  if (dst == nullptr) return;
  const uint16_t n = dst->qb_count;
  memset(dst->qb_q, 0, n * sizeof(struct if_pfe_q_counter_vars));
  if (src != nullptr)
    memcpy(dst->qb_q, src->qb_q, (src->qb_count < n ? src->qb_count : n) * sizeof(struct if_pfe_q_counter_vars));
}

// The counter record a bchip or chassis-queue round fills.
struct if_pfe_counters *counters_inprog(const ifd_t *ifd, struct if_pfe_ifd_context *c) {
  // Both kinds of round share one record, so whichever comes second finds the first one's blocks
  // already there.
  if (c->tmp_counters != nullptr) return c->tmp_counters;
  const uint16_t n = c->queues;
  const bool ingress = (c->qflags & IF_PFE_QF_INGRESS) || ifd->ifd_media_type == IF_PFE_MEDIA_AE;
  const bool remaining = c->qflags & IF_PFE_QF_REMAINING;
  // The four sizes are egress, egress remaining, ingress and ingress remaining. With 8 queues,
  // ingress on and remaining off they are 8, 0, 8, 0.
  if (if_pfe_ifd_tmp_counter_alloc(c, n, remaining ? n : 0, ingress ? n : 0, ingress && remaining ? n : 0) != 0)
    return nullptr;
  if (c->lsi_stats && if_pfe_counters_lsi_stats_alloc(c->tmp_counters) != 0) return nullptr;
  return c->tmp_counters;
}

void zero_block(struct if_pfe_q_counter_block *b) { copy_block(b, nullptr); }

// The counters of the last completed round: the current record, once it
// has its queue blocks.
const struct if_pfe_counters *completed(const struct if_pfe_ifd_context *c) {
  // The egress block serves as the sign that a round has been copied into the current record.
  return c->stats.pc_egress != nullptr ? &c->stats : nullptr;
}

// Folds one reply's counters into a record: a 64-bit or a 32-bit reply
// field at `at` into the record's field at `to`.
struct fold {
  uint16_t at;
  uint16_t to;
  // 8 selects the 64-bit path in `add_all`; any other value is treated as 32-bit.
  uint8_t width;
};
template <size_t N>
void add_all(struct if_pfe_ifstats *s, const uint8_t *p, const fold (&f)[N]) {
  // Both sides are read and written by byte offset, so one loop serves every table and neither
  // side has to be aligned.
  auto *r = reinterpret_cast<uint8_t *>(s);
  for (const fold &x : f) {
    if (x.width == 8) {
      idl_wst64(r + x.to, idl_wld64(r + x.to, false) + ld64(p + x.at), false);
    } else {
      idl_wst32(r + x.to, idl_wld32(r + x.to, false) + ld32(p + x.at), false);
    }
  }
}
#define IS(f) static_cast<uint16_t>(offsetof(struct if_pfe_ifstats, f))
// Offsets count from the payload, after the 8-byte message header. The first entry adds the 64-bit
// word at byte 128 to `is_ipackets`. Replies add up, so the order in which engines answer does not
// matter.
constexpr fold kIfdFold[] = {
    {128, IS(is_ipackets), 8}, {136, IS(is_opackets), 8}, {144, IS(is_ibytes), 8}, {152, IS(is_obytes), 8},
    {160, IS(is_s3), 8},       {168, IS(is_s1), 8},       {176, IS(is_s4), 8},     {184, IS(is_s2), 8},
    {192, IS(is_s7), 4},       {196, IS(is_s8), 4},       {200, IS(is_s5), 8},     {208, IS(is_s6), 8},
    {248, IS(is_imcast), 8},   {256, IS(is_omcast), 8},
};
// The unit reply has its own layout and holds no multicast counters, so those two fields keep
// their seeded values.
constexpr fold kIflFold[] = {
    {8, IS(is_ipackets), 8}, {16, IS(is_ibytes), 8}, {24, IS(is_opackets), 8}, {32, IS(is_obytes), 8},
    {40, IS(is_s3), 8},      {48, IS(is_s1), 8},     {56, IS(is_s4), 8},      {64, IS(is_s2), 8},
    {72, IS(is_s7), 4},      {76, IS(is_s8), 4},     {80, IS(is_s5), 8},      {88, IS(is_s6), 8},
};
#undef IS

// Subtracts but stops at zero, so 5 less 7 gives 0 instead of wrapping to a huge count. The
// comparison uses the full 64-bit amount, even when the counter has only 32 bits.
template <typename T>
T clamp_sub(T v, uint64_t by) {
  return by >= v ? 0 : static_cast<T>(v - by);
}

// Media types whose engines count traffic they correct afterwards.
bool corrected_media(uint8_t m) { return m == 81 || m == 82 || m == 83 || m == 84 || m == 90 || m == 99; }

// An unknown peer or one without a type gives 0, which turns off every part of a handler that
// depends on these bits.
uint8_t stats_bits_of(int index) {
  struct pfe_peer *p = pfe_listener_index_to_peer(index);
  return p != nullptr && p->peer_ptype != nullptr ? p->peer_ptype->pt_stats_bits : 0;
}

// Uptime in tenths of a second without a division by 100000.
uint32_t uptime_tenths() {
  // Multiplying by 1.3125 and shifting right by 17 divides by roughly 99864. For 500000
  // microseconds the sum is 656250, and the shift gives 5 tenths.
  struct timeval tv;
  getmicrouptime(&tv);
  const uint32_t us = static_cast<uint32_t>(tv.tv_usec);
  return static_cast<uint32_t>(tv.tv_sec) * 10 + ((us + us / 4 + us / 16) >> 17);
}

// Records kept in the interface layer's own byte blocks.
struct if_pfe_ifstats load_stats(const uint8_t *p) {
  // Copied through a local record because the byte block promises no alignment. Anything in the
  // record beyond `IF_PFE_IFSTATS_LEN` stays zero.
  struct if_pfe_ifstats s = {};
  memcpy(&s, p, IF_PFE_IFSTATS_LEN);
  return s;
}
void store_stats(uint8_t *p, const struct if_pfe_ifstats &s) { memcpy(p, &s, IF_PFE_IFSTATS_LEN); }

// A baseline pair (a, b) follows the published counters down when the
// first of them fell below the baseline's.
void lower_pair(struct if_pfe_ifstats *base, const struct if_pfe_ifstats &pub, uint64_t if_pfe_ifstats::*a,
                uint64_t if_pfe_ifstats::*b, bool either) {
  // Both halves move together, so packets and bytes keep describing the same moment. A baseline of
  // (100, 80) against published (40, 90) becomes (40, 90). With `either` false, a fall of the
  // second counter alone changes nothing.
  struct if_pfe_ifstats r = *base;
  if (pub.*a < r.*a || (either && pub.*b < r.*b)) {
    r.*a = pub.*a;
    r.*b = pub.*b;
  }
  *base = r;
}

}  // namespace

extern "C" {

// Applies the same test as `counters_inprog`, so ingress replies are asked for exactly when
// ingress blocks are allocated.
int if_pfe_ifd_ingress_queues(const ifd_t *ifd) {
  const struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return (c != nullptr && (c->qflags & IF_PFE_QF_INGRESS)) || ifd->ifd_media_type == IF_PFE_MEDIA_AE;
}

// ---- senders ----

int if_msg_ifd_stats(ifd_t *ifd, struct pfestat_req *req) {
  // A nonzero answer ends the request with success and no expectation registered, so the tracker
  // waits for nothing. The other senders that make this check do the same.
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(ifd);
  if (c == nullptr || record(&c->stats_inprog) == nullptr) return ENOMEM;
  seed(c->stats_inprog, c->stats_resid, sizeof(struct if_pfe_ifstats));
  // Set after seeding, which overwrites the whole record including its flags.
  c->stats_inprog->is_flags = c->stat_attr;
  int slot = get_peer_index_by_pic_type(ifd);
  // Slot 255 replaces the peer index here, the same value the `all` form of the unit and family
  // requests uses.
  if (ifd->ifd_owner != nullptr && !sul_is_ifd_owner(ifd) && sul_non_ifd_owner_msg_bcast(3, IF_MSG_IFD_STATS)) slot = 255;
  return send_expect(req, IF_MSG_IFD_STATS, common(ifd, req), slot, get_peer_class_mask(ifd, nullptr),
                     ifd->ifd_ifstate, 0, ifd);
}

// Sends the chip request and then the queue requests under one tracker request. The record starts
// from the last completed round, because the handler adds to what it finds there.
int if_msg_ifd_bchip_stats(ifd_t *ifd, struct pfestat_req *req) {
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(ifd);
  struct if_pfe_counters *t = c != nullptr ? counters_inprog(ifd, c) : nullptr;
  if (t == nullptr) return ENOMEM;
  if (const struct if_pfe_counters *done = completed(c)) {
    memcpy(t->pc_traffic, done->pc_traffic, sizeof t->pc_traffic);
    copy_block(t->pc_egress, done->pc_egress);
    copy_block(t->pc_chassis, done->pc_chassis);
    // Only the egress and chassis blocks carry over from the completed round; the remaining and
    // ingress blocks begin at zero.
    for (struct if_pfe_q_counter_block *b : {t->pc_egress_rem, t->pc_ingress, t->pc_ingress_rem}) zero_block(b);
    if (t->pc_lsi != nullptr) {
      if (done->pc_lsi != nullptr)
        *t->pc_lsi = *done->pc_lsi;
      else
        *t->pc_lsi = {};
    }
  } else {
    // With no completed round everything starts from zero, and only here are the totals cleared
    // too.
    memset(t->pc_traffic, 0, sizeof t->pc_traffic);
    for (struct if_pfe_q_counter_block *b :
         {t->pc_egress, t->pc_chassis, t->pc_egress_rem, t->pc_ingress, t->pc_ingress_rem})
      zero_block(b);
    memset(&t->pc_totals, 0, sizeof t->pc_totals);
    if (t->pc_lsi != nullptr) *t->pc_lsi = {};
  }
  int e = send_expect(req, IF_MSG_IFD_BCHIP_STATS, common(ifd, req), ifd->ifd_media.ifm_fpc_slot, 1,
                      ifd->ifd_ifstate, 0, nullptr);
  // A failed chip request returns before any queue request goes out.
  if (e != 0) return e;
  uint32_t lo = 0, hi = 0;
  return if_msg_ifd_qstats(ifd, req, &lo, &hi);
}

// Queues messages for each member's peers and adds those peers to `mask`, but never flushes; the
// caller has to do that, even after an error.
int if_msg_agg_ifd_queue_stats(ifd_t *agg, struct pfestat_req *req, uint64_t *mask) {
  if (!is_aggregate(agg)) return EINVAL;
  // Without a member hook the loop body never runs, and the result is 0 with nothing sent.
  for (int link = 0; link < agg_max_links && agg_member_ifd != nullptr; link++) {
    ifd_t *m = agg_member_ifd(agg, link);
    // Link numbers may have gaps, so an empty one is skipped and does not end the walk.
    if (m == nullptr) continue;
    for (int subtype : {IF_MSG_IFD_Q_STATS, IF_MSG_IFD_INGRESS_Q_STATS}) {
      if (subtype == IF_MSG_IFD_INGRESS_Q_STATS && !if_pfe_ifd_ingress_queues(m)) continue;
      payload p(12);
      // The aggregate's index leads and the member's goes in the last word, so a reply names both.
      // The member index also serves as the tracker's distinguishing value.
      p.u32(0, agg->ifd_index).u16(4, id_of(req)).u16(6, 0).u32(8, m->ifd_index);
      if (int e = send_expect(req, subtype, p, get_peer_index_by_pic_type(m), get_peer_class_mask(m, nullptr),
                              m->ifd_ifstate, m->ifd_index, nullptr, mask);
          e != 0)
        return e;
    }
  }
  return 0;
}

// The masks go both in and out: the caller's peers are kept, those reached here are added, and all
// of them are flushed together at the end.
int if_msg_ifd_qstats(ifd_t *ifd, struct pfestat_req *req, uint32_t *mask_low, uint32_t *mask_high) {
  uint64_t mask = uint64_t{*mask_high} << 32 | *mask_low;
  int e = 0;
  if (is_aggregate(ifd)) {
    e = if_msg_agg_ifd_queue_stats(ifd, req, &mask);
  } else {
    // Up to four requests, with set 0 for the ordinary queues and set 1 for the remaining ones. A
    // device with neither ingress nor remaining queues gets just the first.
    const struct {
      int subtype;
      uint16_t set;
      bool wanted;
    } steps[] = {
        {IF_MSG_IFD_Q_STATS, 0, true},
        {IF_MSG_IFD_INGRESS_Q_STATS, 0, if_pfe_ifd_ingress_queues(ifd) != 0},
        {IF_MSG_IFD_Q_STATS, 1, has_remaining(ifd)},
        {IF_MSG_IFD_INGRESS_Q_STATS, 1, if_pfe_ifd_ingress_queues(ifd) && has_remaining(ifd)},
    };
    for (const auto &s : steps) {
      if (!s.wanted) continue;
      if (if_pfe_ifd_trace(ifd)) {
        if (s.set == 0)
          kern_log(LOG_DEBUG, "if_msg_ifd_qstats(%s #%d)\n", ifd->ifd_name, ifd->ifd_index);
        else
          kern_log(LOG_DEBUG, "if_msg_ifd_qstats(%s #%d %0x)\n", ifd->ifd_name, ifd->ifd_index, s.set);
      }
      payload p(12);
      p.u32(0, ifd->ifd_index).u16(4, id_of(req)).u16(6, s.set).u32(8, kNoMember);
      // Sets 0 and 1 share a subtype, so they are registered under 1 and 2 to be awaited
      // separately.
      e = send_expect(req, s.subtype, p, get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr),
                      ifd->ifd_ifstate, s.set == 0 ? 1 : 2, nullptr, &mask);
      // Breaks instead of returning, so messages queued by the earlier steps still get flushed
      // below.
      if (e != 0) break;
    }
  }
  *mask_low = static_cast<uint32_t>(mask);
  *mask_high = static_cast<uint32_t>(mask >> 32);
  const int f = peer_flush_multi(*mask_low, *mask_high);
  // A send error takes precedence over a flush error.
  return e != 0 ? e : f;
}

int if_msg_ifd_chassis_q_stats(ifd_t *ifd, struct pfestat_req *req) {
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(ifd);
  struct if_pfe_counters *t = c != nullptr ? counters_inprog(ifd, c) : nullptr;
  if (t == nullptr) return ENOMEM;
  const struct if_pfe_counters *done = completed(c);
  // Resets the chassis block alone; the rest of the shared record may belong to a chip round and
  // is left as it is.
  copy_block(t->pc_chassis, done != nullptr ? done->pc_chassis : nullptr);
  return send_expect(req, IF_MSG_IFD_CHASSIS_Q_STATS, common(ifd, req), ifd->ifd_media.ifm_fpc_slot, 1,
                     ifd->ifd_ifstate, 1, nullptr);
}

// Sends up to three kinds of request for one unit: queue, policer and plain counters. The request
// id lies at byte 8, 4 and 6 of their payloads respectively, so the layouts cannot be swapped.
int if_msg_ifl_stats(ifl_t *ifl, struct pfestat_req *req, int all) {
  ifd_t *ifd = ifl->ifl_dev, *l2 = ifl_get_l2ifd(ifl), *phy = ifl_get_phy_ifd(ifl);
  if (ifd == nullptr || l2 == nullptr || phy == nullptr) return ENODEV;
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct if_pfe_ifl_context *c = if_pfe_ifl_context_get(ifl);
  if (c == nullptr || record(&c->stats_inprog) == nullptr) return ENOMEM;
  seed(c->stats_inprog, c->stats_resid, sizeof(struct if_pfe_ifstats));
  const uint16_t id = id_of(req);
  int e = 0;
  if (if_pfe_ifl_generic_q_stats_needed(ifd, ifl)) {
    for (int subtype : {IF_MSG_IFL_Q_STATS, IF_MSG_IFL_INGRESS_Q_STATS}) {
      if (subtype == IF_MSG_IFL_INGRESS_Q_STATS && !if_pfe_ifd_ingress_queues(l2)) continue;
      payload p(12);
      // The payload names the layer 2 device, while slot and class come from the physical one,
      // where the message has to go.
      p.u32(0, l2->ifd_index).u32(4, ifl->ifl_index).u16(8, id);
      if ((e = send_expect(req, subtype, p, get_peer_index_by_pic_type(phy), get_peer_class_mask(phy, nullptr),
                           ifl->ifl_ifstate, ifl->ifl_index, nullptr)) != 0)
        return e;
    }
  }
  // Bit 0 stands for the input policer and bit 1 for the output one: a value of 2 logs in = 0, out
  // = 1. Zero skips the request.
  if (c->l2pol != 0) {
    if (if_pfe_ifd_trace(ifd))
      kern_log(LOG_DEBUG, "Get Layer policer stats in = %d out = %d\n", c->l2pol & 1, (c->l2pol >> 1) & 1);
    payload p(8);
    p.u32(0, ifl->ifl_index).u16(4, id);
    if ((e = send_expect(req, IF_MSG_IFL_L2POL_STATS, p, get_peer_index_by_pic_type(ifd),
                         get_peer_class_mask(ifd, nullptr), ifl->ifl_ifstate, ifl->ifl_index, nullptr)) != 0)
      return e;
  }
  int slot, class_mask;
  if (ifl->ifl_subtype == 63 && if_pfe_product_type() == 20) {
    // Numbers four positions per slot: slot 2, position 3 gives 11.
    slot = phy->ifd_media.ifm_fpc_slot * 4 + phy->ifd_media.ifm_pic;
    class_mask = 4;
  } else if (ifd->ifd_media_type == 107 || ifd->ifd_owner != nullptr) {
    slot = ifd->ifd_media.ifm_fpc_slot;
    class_mask = 1;
  } else {
    slot = get_peer_index_by_pic_type(ifd);
    class_mask = all ? 1 : get_peer_class_mask(ifd, nullptr);
  }
  // Overrides only the slot; the class mask chosen above still applies.
  if (all) slot = 255;
  payload p(8);
  p.u32(0, ifl->ifl_index).u16(6, id);
  return send_expect(req, IF_MSG_IFL_STATS, p, slot, class_mask, ifl->ifl_ifstate, ifl->ifl_index, ifd);
}

int if_msg_iff_stats(iff_t *iff, struct pfestat_req *req, int all) {
  // Another family gets -1 rather than an errno, so a caller can tell it from a real failure.
  if (iff->iff_af != IFF_STATS_FAMILY) return -1;
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) return ENODEV;
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct if_pfe_iff_ctx *c = if_pfe_iff_ctx_get(iff);
  // Not seeded here as in the other senders: the record is new and zeroed, or was cleared when the
  // last round was published.
  if (c == nullptr || record(&c->xc_inprog, kIffStatsLen) == nullptr) return ENOMEM;
  payload p(12);
  p.u32(0, ifl->ifl_index).u32(4, static_cast<uint32_t>(iff->iff_flags)).u16(8, id_of(req));
  return send_expect(req, IF_MSG_IFF_VPLS_STATS, p, all ? 255 : ifd->ifd_media.ifm_fpc_slot, 1, iff->iff_ifstate,
                     0, nullptr);
}

int if_msg_ifvc_stats(ifl_t *ifl, struct ifvc *vc, struct pfestat_req *req) {
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0) return 0;
  struct if_pfe_ifvc_ctx *c = if_pfe_ifvc_ctx_get(vc);
  if (c == nullptr || record(&c->vc_inprog, kVcStatsLen) == nullptr) return ENOMEM;
  seed(c->vc_inprog, c->vc_resid, kVcStatsLen);
  // The packing drops bits 0-1 and 8-11 and moves bits 12-15 to the bottom. Identifier 0x1025
  // gives 0x24 << 2 = 0x90, plus 1, so index 0x91.
  const uint32_t id = vc->ifvc_num;
  // Without an ATM configuration record in index mode, the engines know
  // the circuit by its identifier's packed bits.
  const uint32_t index = c->vc_index != 0 ? c->vc_index : ((id & 0xfc) << 2) | ((id >> 12) & 0x0f);
  if (if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "if_msg_ifvc_stats(%u) ifvc_index(%d)\n", id, index);
  payload p(44);
  p.u32(0, ifl->ifl_index).u32(4, index).u16(40, id_of(req));
  return send_expect(req, IF_MSG_IFVC_STATS, p, 255, 0, vc->ifvc_ifstate, 0, nullptr);
}

// The MAC senders serve loadable modules; the selectors are theirs.
int if_msg_get_ifdmacstats(ifd_t *ifd, struct pfestat_req *req, uint64_t sel64, uint16_t sel16) {
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  payload p(312);
  p.u32(0, ifd->ifd_index).u16(4, id_of(req)).u64(8, sel64).u16(18, sel16);
  // Goes through the slot-sync mask and builder, unlike the counter requests above, and awaits one
  // reply per peer.
  return send_expect(req, 126, p, get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr),
                     ifd->ifd_ifstate, 0, nullptr, nullptr, kSlotSyncMask);
}
int if_msg_get_ifdmacdb(ifd_t *ifd, struct pfestat_req *req, uint16_t sel16) {
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  payload p(1168);
  p.u32(0, ifd->ifd_index).u16(4, id_of(req)).u16(10, sel16);
  return send_expect(req, 125, p, get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr),
                     ifd->ifd_ifstate, 0, nullptr, nullptr, kSlotSyncMask);
}
int if_msg_clear_ifdmacdb(ifd_t *ifd, ifl_t *ifl, struct pfestat_req *req, uint8_t sel, int whole, uint64_t key) {
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  payload p(24);
  // The first word is a unit's index only when a unit is given and `whole` is zero; otherwise it
  // is the device's.
  p.u32(0, whole || ifl == nullptr ? ifd->ifd_index : ifl->ifl_index).u16(4, id_of(req)).u8(8, sel);
  p.u8(9, whole ? 1 : 0).u64(16, key);
  // The last argument is false: the request id travels with the message, but the tracker is not
  // told to wait for a reply.
  return send_expect(req, 170, p, get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr),
                     ifd->ifd_ifstate, 0, nullptr, nullptr, kSlotSyncMask, false);
}
int if_msg_clear_ifdmacstats(ifd_t *ifd, ifl_t *ifl, struct pfestat_req *req, int whole) {
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  payload p(16);
  // Picks the index like the clear above, but the `whole` mark sits at byte 8 because this request
  // has no selector.
  p.u32(0, whole || ifl == nullptr ? ifd->ifd_index : ifl->ifl_index).u16(4, id_of(req)).u8(8, whole ? 1 : 0);
  return send_expect(req, 171, p, get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr),
                     ifd->ifd_ifstate, 0, nullptr, nullptr, kSlotSyncMask, false);
}

// ---- reply handlers ----

void if_msg_ifd_stats_ipc_handler(struct ipc_msg_hdr *msg, int index, ifd_t *ifd, uint32_t, uint32_t,
                                  struct pfestat_req *req) {
  // Skips the message header; the offsets below count from the payload.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(msg) + 8;
  const uint8_t bits = stats_bits_of(index);
  if (bits & 0x01) {
    uint32_t err[IFD_STATS2_SIZE / 4];
    memcpy(err, ifd->ifd_stats2, sizeof err);
    // Entry i names the reply offset for word i + 1, and 0 means leave that word alone, so word 6
    // keeps its old value. Word 0 is the sum of three reply counters. These words are replaced,
    // not added, so the last engine to answer decides them.
    const size_t from[] = {16, 24, 32, 40, 48, 0, 72, 80, 88, 96, 56};
    err[0] = ld32(p + 8) + ld32(p + 40) + ld32(p + 48);
    for (size_t i = 0; i < 11; i++)
      if (from[i] != 0) err[i + 1] = ld32(p + from[i]);
    memcpy(ifd->ifd_stats2, err, sizeof err);
  }
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if ((bits & 0x02) && c != nullptr && c->stats_inprog != nullptr) {
    struct if_pfe_ifstats *s = c->stats_inprog;
    add_all(s, p, kIfdFold);
    // Takes the engine's own correction off the running sum right after its counters were added,
    // stopping at zero.
    if (corrected_media(ifd->ifd_media_type)) {
      struct if_pfe_ifstats r = *s;
      r.is_ipackets = clamp_sub(r.is_ipackets, ld64(p + 264));
      r.is_ibytes = clamp_sub(r.is_ibytes, ld64(p + 272));
      r.is_s7 = clamp_sub(r.is_s7, ld64(p + 280));
      r.is_s5 = clamp_sub(r.is_s5, ld64(p + 288));
      *s = r;
    }
    if (if_pfe_ifd_trace(ifd) && c->stats_resid != nullptr) {
      const struct if_pfe_ifstats r = *c->stats_resid;
      kern_log(LOG_DEBUG, "%s: ifd_name %s residual stats ip %qu, op %qu, ib %quob %qu, im %qu, om %qu\n",
               "if_msg_ifd_stats_ipc_handler", ifd->ifd_name, static_cast<unsigned long long>(r.is_ipackets),
               static_cast<unsigned long long>(r.is_opackets), static_cast<unsigned long long>(r.is_ibytes),
               static_cast<unsigned long long>(r.is_obytes), static_cast<unsigned long long>(r.is_imcast),
               static_cast<unsigned long long>(r.is_omcast));
    }
    // Four 64-bit words from bytes 216 to 247, passed on as eight 32-bit ones, the same count as
    // `kZero` in post-processing.
    uint64_t stp[4];
    for (int i = 0; i < 4; i++) stp[i] = ld64(p + 216 + 8 * i);
    ifd_stp_traffic_stats_update(ifd, reinterpret_cast<const uint32_t *>(stp), 1);
  }
  // Runs for every reply, even when the peer's bits left both parts above out.
  if (if_pfe_ifd_stats_reply_callback != nullptr)
    if_pfe_ifd_stats_reply_callback(ifd, pfe_listener_index_to_peer(index), msg, req);
}

void if_msg_ifd_bchip_stats_ipc_handler(struct ipc_msg_hdr *msg, int index, ifd_t *ifd, uint32_t, uint32_t,
                                        struct pfestat_req *req) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(msg) + 8;
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  struct if_pfe_counters *t = c != nullptr ? c->tmp_counters : nullptr;
  if (t != nullptr) {
    // Paired with `into`: the word at byte 12 goes to counter 1 and the one at 16 to counter 0,
    // then the order is straight. Byte 40 is passed over.
    const size_t at32[] = {12, 16, 20, 24, 28, 32, 36, 44, 48};
    const int into[] = {1, 0, 2, 3, 4, 5, 6, 7, 8};
    uint64_t traffic[IF_PFE_TRAFFIC_COUNTERS];
    memcpy(traffic, t->pc_traffic, sizeof traffic);
    for (int i = 0; i < 9; i++) traffic[into[i]] += ld32(p + at32[i]);
    traffic[9] += ld64(p + 72);
    traffic[10] += ld64(p + 80);
    memcpy(t->pc_traffic, traffic, sizeof traffic);
    if (t->pc_lsi != nullptr) {
      struct if_pfe_counters_lsi_stats l = *t->pc_lsi;
      for (int i = 0; i < 3; i++) l.lsi_counter[i] += ld64(p + 88 + 8 * i);
      l.lsi_word += ld32(p + 112);
      *t->pc_lsi = l;
    }
  }
  if (if_pfe_ifd_stats_reply_callback != nullptr)
    if_pfe_ifd_stats_reply_callback(ifd, pfe_listener_index_to_peer(index), msg, req);
}

void if_msg_ifl_stat_ipc_handler(ifl_t *ifl, const uint8_t *p, struct pfe_peer *peer, struct pfestat_req *req) {
  struct if_pfe_ifl_context *c = if_pfe_ifl_context_get(ifl);
  // Creates the record if it is missing, so a reply is still counted when no sender has prepared
  // one.
  if (c == nullptr || record(&c->stats_inprog) == nullptr) return;
  struct if_pfe_ifstats *s = c->stats_inprog;
  add_all(s, p, kIflFold);
  struct if_pfe_ifstats r = *s;
  r.is_flags |= 0x85;
  const uint8_t bits = peer != nullptr && peer->peer_ptype != nullptr ? peer->peer_ptype->pt_stats_bits : 0;
  // Only engines with bit 0x04 have the unit's baseline taken off here; for others the sums stay
  // as added.
  if (ifl->ifl_stats_base != nullptr && (bits & 0x04)) {
    const struct if_pfe_ifstats base = load_stats(ifl->ifl_stats_base);
    const struct {
      uint64_t if_pfe_ifstats::*packets, if_pfe_ifstats::*bytes;
    } sides[] = {{&if_pfe_ifstats::is_ipackets, &if_pfe_ifstats::is_ibytes},
                 {&if_pfe_ifstats::is_opackets, &if_pfe_ifstats::is_obytes}};
    for (const auto &side : sides) {
      // Packets below the baseline mean the counter restarted, so both values of that side become
      // zero instead of wrapping.
      if (r.*side.packets < base.*side.packets) {
        r.*side.packets = 0;
        r.*side.bytes = 0;
        continue;
      }
      r.*side.packets -= base.*side.packets;
      // Takes 4 bytes for each packet left after the baseline, so it must follow the packet
      // subtraction. With 120 packets over a baseline of 100, that is 80 bytes.
      if (bits & 0x08) r.*side.bytes -= 4 * base.*side.packets;
      // A byte count below its baseline is left unreduced, since subtracting would wrap.
      if (r.*side.bytes >= base.*side.bytes) r.*side.bytes -= base.*side.bytes;
    }
  }
  *s = r;
  if (if_pfe_ifl_stats_reply_callback != nullptr) if_pfe_ifl_stats_reply_callback(ifl, peer, p, req);
}

void if_msg_ifl_l2pol_stat_ipc_handler(ifl_t *ifl, const uint8_t *p) {
  // The counters are copied over the old ones, not added, so the latest reply stands.
  if (record(&ifl->ifl_polstats, IFL_POLSTATS_SIZE) == nullptr) return;
  // Ten counters: the request id and peer index follow them.
  memcpy(ifl->ifl_polstats, p + 8, 80);
  if (if_pfe_ifd_trace(ifl->ifl_dev))
    kern_log(LOG_DEBUG, "low= %llu mlow = %llu mhigh=%llu high = %llu drop = %llu\n",
             static_cast<unsigned long long>(ld64(p + 8)), static_cast<unsigned long long>(ld64(p + 16)),
             static_cast<unsigned long long>(ld64(p + 24)), static_cast<unsigned long long>(ld64(p + 32)),
             static_cast<unsigned long long>(ld64(p + 40)));
}

int if_msg_ifd_health_status_handler(ifd_t *ifd, struct ipc_msg_hdr *msg, uint32_t peer_type, int index) {
  if (if_pfe_ifd_status_drop_or_forward(ifd, msg, peer_type, index)) return 0;
  uint8_t *p = reinterpret_cast<uint8_t *>(msg) + 8;
  // Unlike the statistics replies, these two words are still big-endian. They are converted in
  // place, so the services handler below reads host order, and a second pass over the same message
  // would swap them back.
  for (int i = 0; i < 2; i++) idl_wst32(p + 4 * i, idl_wld32(p + 4 * i, true), false);
  const uint32_t status = ld32(p + 4);
  const uint8_t m = ifd->ifd_media_type;
  const uint16_t port = ifd->ifd_porttype;
  if (port == 53 || port == 72 || port == 102) {
    if_pfe_services_health_status(ifd, p);
  } else if (m == 64 || m == 73) {
    struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(ifd);
    // Link 39 uses the second callback, any other link the first. A missing context or callback
    // skips the call, but the change below is still announced.
    auto cb = c != nullptr ? c->health[ifd->ifd_media.ifd_link == 39 ? 1 : 0] : nullptr;
    if (cb != nullptr) cb(ifd, status);
  } else {
    // Other devices stop here, with no log line and no change announced.
    return 0;
  }
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "ifd %s #%d HEALTH STATUS %s\n", ifd->ifd_name, ifd->ifd_index, status == 1 ? "UP" : "DOWN");
  ifd_change(ifd, 3);
  return 0;
}

// ---- post-processing ----

void if_msg_ifd_stats_post_process(ifd_t *ifd) {
  struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  if (c == nullptr || c->stats_inprog == nullptr) return;
  // Works on a copy, so the adjustments below do not reach the in-progress record.
  struct if_pfe_ifstats pub = *c->stats_inprog;
  // For this link type the byte count is derived from packets at 52 bytes each: 10 packets publish
  // as 520 bytes.
  if (ifd->ifd_media.ifd_link == 22) pub.is_obytes = 52 * pub.is_opackets;
  pub.is_flags |= 0x83;
  store_stats(ifd->ifd_stats, pub);
  static const uint32_t kZero[8] = {};
  ifd_stp_traffic_stats_update(ifd, kZero, 0);
  if (c->tmp_counters != nullptr) {
    // Filling the current record is what makes `completed` find a base for the next round.
    if_pfe_copy_counters(ifd, c->tmp_counters, &c->stats);
    if (c->stats_callback != nullptr) c->stats_callback(ifd);
  }
  if (ifd->ifd_stats_base != nullptr) {
    struct if_pfe_ifstats base = load_stats(ifd->ifd_stats_base);
    // Either counter of a pair falling resets both, which is stricter than the rule for units.
    lower_pair(&base, pub, &if_pfe_ifstats::is_s1, &if_pfe_ifstats::is_s3, true);
    lower_pair(&base, pub, &if_pfe_ifstats::is_s2, &if_pfe_ifstats::is_s4, true);
    store_stats(ifd->ifd_stats_base, base);
  }
  // Stamped last, so the time marks a round whose counters are already stored.
  c->stats_stamp = uptime_tenths();
}

void if_msg_ifl_stats_post_process(ifl_t *ifl) {
  struct if_pfe_ifl_context *c = if_pfe_ifl_context_get(ifl);
  if (c == nullptr || c->stats_inprog == nullptr) return;
  if (record(&ifl->ifl_stats, IF_PFE_IFSTATS_LEN) == nullptr) return;
  const struct if_pfe_ifstats pub = *c->stats_inprog;
  store_stats(ifl->ifl_stats, pub);
  if (ifl->ifl_stats_base == nullptr) return;
  struct if_pfe_ifstats base = load_stats(ifl->ifl_stats_base);
  // Bytes are the tested half here, so a fall in packets alone leaves the pair as it was.
  lower_pair(&base, pub, &if_pfe_ifstats::is_ibytes, &if_pfe_ifstats::is_ipackets, false);
  lower_pair(&base, pub, &if_pfe_ifstats::is_obytes, &if_pfe_ifstats::is_opackets, false);
  lower_pair(&base, pub, &if_pfe_ifstats::is_s1, &if_pfe_ifstats::is_s3, false);
  lower_pair(&base, pub, &if_pfe_ifstats::is_s2, &if_pfe_ifstats::is_s4, false);
  store_stats(ifl->ifl_stats_base, base);
}

void if_msg_iff_stats_post_process(iff_t *iff) {
  struct if_pfe_iff_ctx *c = if_pfe_iff_ctx_get(iff);
  if (c == nullptr || c->xc_inprog == nullptr || record(&c->xc_published, kIffStatsLen) == nullptr) return;
  memcpy(c->xc_published, c->xc_inprog, kIffStatsLen);
  // Takes the place of seeding: without it the next round would begin with this one's counters.
  memset(c->xc_inprog, 0, kIffStatsLen);
}

void if_msg_ifvc_stats_post_process(struct ifvc *vc) {
  struct if_pfe_ifvc_ctx *c = if_pfe_ifvc_ctx_get(vc);
  if (c == nullptr || record(&c->vc_published, kVcStatsLen) == nullptr) return;
  // With no round in progress, the published record is still created and reads zero on first use.
  // The in-progress one is not cleared, since the sender seeds it.
  if (c->vc_inprog != nullptr) memcpy(c->vc_published, c->vc_inprog, kVcStatsLen);
}

void if_msg_ifvp_stats_post_process(struct ifvp *vp) {
  struct if_pfe_ifvp_ctx *c = if_pfe_ifvp_ctx_get(vp);
  // Paths have no in-progress record, so this only makes sure that a zeroed published one exists
  // for readers.
  if (c != nullptr) (void)record(&c->vp_published, kVcStatsLen);
}

}  // extern "C"
