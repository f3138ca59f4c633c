// The dispatcher of interface-management replies from the forwarding
// engines: it finds the object a reply speaks about, checks the reply's
// fixed layout against its length, converts the payload to host order in
// place and then accounts statistics to their tracker requests, applies
// media and data-unit events to the device records, unpacks the bulk
// messages, or hands the reply to the device's driver.

#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_stats.h"

#include "idl/idl_runtime.h"
#include "idl/idl_wire.h"
#include "idl/peer_idl.h"
#include "net/if_dev.h"
#include "net/if_atm.h"
#include "net/if_fr.h"
#include "net/if_link_reply_calls.h"
#include "net/if_pred.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_controller_op.h"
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

namespace {

// Replies enter through if_pfe_msg_if_reply, which looks up the subtype's row, lets resolve() fill
// a reply_ctx with the device or unit, and hands that context to one handler. A statistics handler
// first claims its tracker request with the id still in network order, then converts the payload
// in place, adds to or overwrites the local counters, and last reports the reply to the request.
// Media handlers change the device's status marks first and then tell the other layers. The be
// readers belong before a conversion and the h readers after it. Handlers rely on length checks
// made in the dispatcher or in resolve().
constexpr const char kFn[] = "if_pfe_msg_if_reply";
constexpr uint32_t kHoldBit = 0x4000;      // device-state bits: a down controller holds the device
constexpr uint32_t kMediaDown = 0x1;       // flags word
constexpr uint32_t kDataIflsDown = 0x20000;  // flags word
constexpr uint8_t kClassController = 38, kClassMfrLink = 39;
constexpr uint8_t kLinkEthernet = 3;
// In the child field of a device queue reply, this value says that the queues are the device's own
// and not those of a child device.
constexpr uint32_t kNoChild = 0xffff;
// Byte offset of the first per-queue entry: a 32-byte header, then one totals entry, whose spans
// in kQEntry cover 200 bytes.
constexpr int kQEntries = 232;

// The message header is eight bytes. Its subtype and length are read as host-order 16-bit words,
// while the payload behind it starts out big-endian.
uint8_t *payload_of(struct ipc_msg_hdr *msg) { return reinterpret_cast<uint8_t *>(msg) + 8; }
uint16_t subtype_of(const struct ipc_msg_hdr *msg) { return reinterpret_cast<const uint16_t *>(msg)[1]; }
uint16_t length_of(const struct ipc_msg_hdr *msg) { return reinterpret_cast<const uint16_t *>(msg)[2]; }
// Reads a field that has not been converted yet. After flip() has run over the field, the h
// readers below must be used instead, or a little-endian host sees the bytes swapped.
uint32_t be32(const uint8_t *p) { return idl_wld32(p, true); }
uint16_t be16(const uint8_t *p) { return idl_wld16(p, true); }
uint32_t h32(const uint8_t *p) { return idl_wld32(p, false); }
uint64_t h64(const uint8_t *p) { return idl_wld64(p, false); }
uint16_t h16(const uint8_t *p) { return idl_wld16(p, false); }

// A run of `count` big-endian fields of `width` bytes at `at`.
struct span {
  // Byte offset from the start of the payload or entry. The span {8, 4, 30}, for example, covers
  // thirty words in bytes 8 to 127.
  uint16_t at;
  uint8_t width;
  uint8_t count;
};
// Rewrites each named field from big-endian to host order where it lies. On a little-endian host a
// second pass over the same field would swap it back, so a payload must go through once. Bytes
// outside the spans, and widths other than 2, 4 and 8, stay as sent.
void flip(uint8_t *p, const span *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    for (int k = 0; k < s[i].count; k++) {
      uint8_t *f = p + s[i].at + k * s[i].width;
      switch (s[i].width) {
        case 2: idl_wst16(f, idl_wld16(f, true), false); break;
        case 4: idl_wst32(f, idl_wld32(f, true), false); break;
        case 8: idl_wst64(f, idl_wld64(f, true), false); break;
      }
    }
}
// Takes the count from the array, which also lets callers pass a braced list of spans directly.
template <size_t N>
void flip(uint8_t *p, const span (&s)[N]) {
  flip(p, s, N);
}

// Fixed layouts of the statistics replies: length, request-id offset
// (the peer index follows it) and the fields converted.
struct stats_layout {
  uint16_t subtype;
  // A minimum: the dispatcher refuses shorter replies and accepts longer ones.
  uint16_t len;
  // Two 16-bit fields start here. For device statistics the request id is at 296 and the peer
  // index at 298.
  uint16_t id_at;
  span spans[6];
  // Says how many of the six slots are in use; the rest are zero-filled.
  uint8_t nspans;
};
// The id fields are among the converted spans, which is why take() has to run before flip(). Gaps
// between spans are bytes left as sent: path_stats, for one, reads bytes 6 and 7 of its reply one
// at a time, and no span covers them.
constexpr stats_layout kLayouts[] = {
    // The error values before the traffic counters are 32-bit words.
    {IF_MSG_IFD_STATS, IF_REPLY_IFD_STATS_LEN, 296,
     {{0, 4, 1}, {8, 4, 30}, {128, 8, 8}, {192, 4, 2}, {200, 8, 12}, {296, 2, 2}}, 6},
    {IF_MSG_IFL_STATS, IF_REPLY_IFL_STATS_LEN, 96,
     {{0, 4, 1}, {8, 8, 8}, {72, 4, 2}, {80, 8, 2}, {96, 2, 2}}, 5},
    {IF_MSG_IFD_BCHIP_STATS, IF_REPLY_BCHIP_LEN, 116,
     {{0, 4, 1}, {4, 4, 13}, {56, 8, 7}, {112, 4, 1}, {116, 2, 2}}, 5},
    {IF_MSG_IFVC_STATS, IF_REPLY_IFVC_LEN, 40, {{0, 4, 2}, {8, 8, 4}, {40, 2, 2}}, 3},
    {IF_MSG_IFVP_STATS, IF_REPLY_IFVP_LEN, 72, {{0, 4, 1}, {8, 8, 8}, {72, 2, 2}}, 3},
    {IF_MSG_IFF_VPLS_STATS, IF_REPLY_IFF_LEN, 8, {{0, 4, 2}, {8, 2, 2}, {16, 8, 8}, {80, 4, 1}}, 4},
    {IF_MSG_IFL_L2POL_STATS, IF_REPLY_L2POL_LEN, 88, {{0, 4, 1}, {8, 8, 10}, {88, 2, 2}}, 3},
};
// A null result means the subtype has no fixed statistics layout, and the dispatcher goes on to
// its second switch.
const stats_layout *layout_of(uint16_t subtype) {
  for (const stats_layout &l : kLayouts)
    if (l.subtype == subtype) return &l;
  return nullptr;
}

// The header of a queue-statistics reply; word 28 stays as sent.
constexpr span kQHead[] = {{0, 4, 3}, {12, 2, 2}, {16, 4, 1}, {20, 2, 2}, {24, 4, 1}};
// One queue entry of the reply (`if_pfe_q_stats_entry`).
constexpr span kQEntry[] = {{0, 8, 2}, {16, 4, 16}, {80, 8, 15}};

// The object context of a reply.
struct reply_ctx {
  struct ipc_msg_hdr *msg;
  uint8_t *p;
  uint16_t subtype, len;
  // Listener index the reply came in on. The peer, its type and its own index are all derived from
  // it.
  int index;
  // The row's level tells what the payload leads with: 0 for no single object, 1 for a device
  // index, 2 for a unit index.
  const struct if_pfe_msg_block_entry *row;
  // Null for level 0 messages, whose handlers look up a device for each entry instead.
  ifd_t *ifd;
  // Set for level 2 rows alone, so a handler that uses it depends on the subtype being registered
  // at that level.
  ifl_t *ifl;
  struct pfe_peer *peer;
  uint32_t peer_type, peer_index;
  // Queue counts that replies are checked against. The ingress count is either the egress count or
  // 0.
  uint32_t egress, ingress;
};

// A device without forwarding context counts as having no queues, so a reply that names a queue on
// it fails the range check.
uint32_t egress_count(const ifd_t *ifd) {
  const struct if_pfe_ifd_context *c = ifd->ifd_pfe;
  return c != nullptr ? c->queues : 0;
}

// Index 0 and indexes above 0xffff name no device, and the record found must itself carry the
// index asked for. Callers need to handle null.
ifd_t *ifd_by_index(uint32_t index) {
  if (index > 0xffff) return nullptr;
  ifd_t *ifd = ifd_lookup_index(index);
  return ifd != nullptr && ifd->ifd_index == index && index != 0 ? ifd : nullptr;
}

// A relayed request is one made for somebody else. Most handlers leave the local counters alone
// for it but still report the reply to the tracker.
bool is_relay(struct pfestat_req *req) { return req->cflags & PFESTAT_CF_RELAY; }

bool relay_product() {
  const int t = if_pfe_product_type();
  return t == 7 || t == 8 || t == 10 || t == 12 || t == 21 || t == 33 || t == 48;
}

// The request of a statistics reply: false (and the reply dropped with
// 0) when there is none to account it to.
bool take(reply_ctx &c, uint16_t id_at, struct pfestat_req **req, bool vp_line = false) {
  // The helper gets pointers to the id and to the peer index right behind it, both in network
  // order. The trace below reads the id with be16 for the same reason, so this has to come before
  // the payload is converted.
  uint8_t *idf = c.p + id_at;
  if (if_pfestat_ntoh_get_and_relay(idf, idf + 2, c.index, c.msg, req) == 0) return true;
  if (if_pfe_ifd_trace(c.ifd))
    kern_log(LOG_DEBUG,
             vp_line ? "%s: IF_MSG_IFVP_STATS Could not get req for id=%d ifdname=%s ifd_index=%d\n"
                     : "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n",
             kFn, be16(idf), c.ifd->ifd_name, c.ifd->ifd_index);
  return false;
}

// The key in uniq depends on the caller: the unit's index for unit statistics, the low bit of a
// payload byte for paths, and 0 for circuits and families.
void account(struct pfestat_req *req, uint32_t uniq, const reply_ctx &c) {
  (void)pfestat_req_receive(req, uniq, c.msg, static_cast<uint32_t>(c.index));
}

template <typename T>
T *record(T **slot, size_t size) {
  // Allocates on first use and does not wait for memory, so the result can be null; callers then
  // skip the counters but still account the reply. Zero-filled memory lets the first addition
  // start from 0. The size counts only on that first call, so a slot has to be used with one size
  // throughout.
  if (*slot == nullptr) *slot = static_cast<T *>(malloc(size, M_IFSTAT, M_NOWAIT | M_ZERO));
  return *slot;
}

// Counter numbers are in units of eight bytes, so counter 3 is bytes 24 to 31 of the record. The
// copies through a local avoid any demand on the record's alignment, and the sum wraps at 64 bits.
void add64(uint8_t *rec, int counter, uint64_t v) {
  uint64_t x;
  memcpy(&x, rec + 8 * counter, 8);
  x += v;
  memcpy(rec + 8 * counter, &x, 8);
}
// Overwrites where add64 accumulates, for replies that carry the complete value.
void set64(uint8_t *rec, int counter, uint64_t v) { memcpy(rec + 8 * counter, &v, 8); }
// Here the position is a byte offset and not a counter number: offset 32 is the word just behind
// counters 0 to 3.
void or32(uint8_t *rec, size_t at, uint32_t v) {
  uint32_t x;
  memcpy(&x, rec + at, 4);
  x |= v;
  memcpy(rec + at, &x, 4);
}

// ---- statistics ----

int per_object_stats(reply_ctx &c, const stats_layout &l) {
  struct pfestat_req *req;
  // No request means no accounting, and the reply is dropped as handled. The order with the
  // conversion below is fixed, since the id must be claimed in network order.
  if (!take(c, l.id_at, &req)) return 0;
  flip(c.p, l.spans, l.nspans);
  if (if_pfe_ifd_trace(c.ifd)) {
    if (c.subtype == IF_MSG_IFD_STATS)
      kern_log(LOG_DEBUG, "if_msg_ifd_stats(%s #%d) - reply(idx=%d) reqidx = %d peerid = %d\n", c.ifd->ifd_name,
               c.ifd->ifd_index, h32(c.p), h16(c.p + 296), h16(c.p + 298));
    else if (c.subtype == IF_MSG_IFD_BCHIP_STATS)
      kern_log(LOG_DEBUG, "if_msg_ifd_bchip_stats(%s #%d) - reply(idx=%d)\n", c.ifd->ifd_name, c.ifd->ifd_index,
               h32(c.p));
  }
  const bool relay = is_relay(req);
  // Unit statistics test the unit's own device, which may not be its
  // layer-2 device.
  const ifd_t *owner = c.subtype == IF_MSG_IFL_STATS && c.ifl->ifl_dev != nullptr ? c.ifl->ifl_dev : c.ifd;
  const uint16_t dev = owner->ifd_media_type;
  // A relayed reply on one of the listed product types skips the device and unit handlers unless
  // the media type is 29 or 30. On other product types those two handlers run for relayed replies
  // as well.
  const bool skip_relayed = relay && relay_product() && dev != 29 && dev != 30;
  uint32_t uniq = 0;
  switch (c.subtype) {
    case IF_MSG_IFD_STATS:
      if (!skip_relayed) if_msg_ifd_stats_ipc_handler(c.msg, c.index, c.ifd, c.peer_type, c.peer_index, req);
      break;
    case IF_MSG_IFL_STATS:
      if (!skip_relayed) if_msg_ifl_stat_ipc_handler(c.ifl, c.p, c.peer, req);
      uniq = c.ifl->ifl_index;
      break;
    // Unlike the two cases above, these statistics are left out for a relayed request whatever the
    // product or media type.
    case IF_MSG_IFD_BCHIP_STATS:
      if (!relay) if_msg_ifd_bchip_stats_ipc_handler(c.msg, c.index, c.ifd, c.peer_type, c.peer_index, req);
      break;
    case IF_MSG_IFL_L2POL_STATS:
      if (!relay) if_msg_ifl_l2pol_stat_ipc_handler(c.ifl, c.p);
      uniq = c.ifl->ifl_index;
      break;
  }
  // Reported even when the local handler was skipped, so the request still learns that this peer
  // has answered.
  account(req, uniq, c);
  return 0;
}

// Adds one circuit's counters to its in-progress record. An unknown circuit returns EINVAL after
// the request was claimed but before it is told of the reply.
int circuit_stats(reply_ctx &c, const stats_layout &l) {
  struct pfestat_req *req;
  if (!take(c, l.id_at, &req, true)) return 0;
  flip(c.p, l.spans, l.nspans);
  const uint32_t circuit = h32(c.p + 4);
  // A frame-relay unit on a device that keeps a channel table is answered
  // by channel; any other by its circuit identifier.
  const bool by_channel = c.ifl->ifl_encap == 2 && c.ifl->ifl_dev != nullptr && c.ifl->ifl_dev->ifc != nullptr;
  // The same payload word is a channel number or a circuit identifier, depending on the test
  // above, so a wrong choice here would credit another circuit.
  struct ifvc *vc = by_channel ? fr_ifvc_get_from_channel(c.ifl, circuit, 1) : ifvc_find(c.ifl, circuit);
  if (vc == nullptr) return EINVAL;
  if (!is_relay(req)) {
    // Replies fold into the round's record, which post-processing publishes.
    struct if_pfe_ifvc_ctx *x = if_pfe_ifvc_ctx_get(vc);
    if (uint8_t *r = x != nullptr ? record(&x->vc_inprog, IFVC_STATS_SIZE) : nullptr) {
      // The record's order differs from the wire's: counters 0 to 3 come from payload offsets 16,
      // 32, 8 and 24. The flag word behind them, at byte 32, gets the bits 0x5.
      add64(r, 0, h64(c.p + 16));
      add64(r, 1, h64(c.p + 32));
      add64(r, 2, h64(c.p + 8));
      add64(r, 3, h64(c.p + 24));
      or32(r, 32, 0x5);
    }
    // The hook is optional. It runs even if no record could be allocated, and it sees the payload
    // already in host order.
    if (if_pfe_ifvc_stats_reply_callback != nullptr) if_pfe_ifvc_stats_reply_callback(vc, c.peer, c.msg);
  }
  account(req, 0, c);
  return 0;
}

// Writes straight into the published record and replaces its values, whereas circuits and families
// add to an in-progress one. A second reply for the same path therefore overwrites the first.
int path_stats(reply_ctx &c, const stats_layout &l) {
  struct pfestat_req *req;
  if (!take(c, l.id_at, &req)) return 0;
  flip(c.p, l.spans, l.nspans);
  // A single byte needs no conversion, and the layout's spans leave bytes 4 to 7 alone.
  const uint8_t vpi = c.p[6];
  struct ifvp *vp = atmvp_get(c.ifd, vpi);
  if (vp == nullptr) return EINVAL;
  if (!is_relay(req)) {
    kern_log(LOG_DEBUG, "%s Received IFVP_STATS, vpi:%d atm_vpinode:%x\n", kFn, vpi,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(vp)));
    struct if_pfe_ifvp_ctx *x = if_pfe_ifvp_ctx_get(vp);
    if (uint8_t *r = x != nullptr ? record(&x->vp_published, IFVC_STATS_SIZE) : nullptr) {
      // Counters 0 to 3 come from payload offsets 16, 48, 8 and 40.
      set64(r, 0, h64(c.p + 16));
      set64(r, 1, h64(c.p + 48));
      set64(r, 2, h64(c.p + 8));
      set64(r, 3, h64(c.p + 40));
      or32(r, 32, 0x5);
      kern_log(LOG_DEBUG, "%s Received IFVP_STATS, vpi:%d opackets:%dipackets:%d\n", kFn, vpi,
               static_cast<int>(h64(c.p + 48)), static_cast<int>(h64(c.p + 16)));
    }
  }
  // The low bit of byte 7 becomes the key, so a byte of 3 reports 1 and a byte of 2 reports 0.
  account(req, c.p[7] & 1, c);
  return 0;
}

int family_stats(reply_ctx &c, const stats_layout &l) {
  struct pfestat_req *req;
  if (!take(c, l.id_at, &req)) return 0;
  flip(c.p, l.spans, l.nspans);
  // The family record is found by its unit's index, through the table kept for this one family; a
  // table that does not exist is treated like a failed lookup.
  const uint32_t ifl_index = h32(c.p);
  iff_t *iff = iftable[IFF_STATS_FAMILY] != nullptr
                   ? static_cast<iff_t *>(itable32_lookup(iftable[IFF_STATS_FAMILY], &ifl_index))
                   : nullptr;
  if (iff == nullptr) return EINVAL;
  if (!is_relay(req)) {
    // As for circuits, replies fold into the round's record, which
    // post-processing copies over the published one.
    struct if_pfe_iff_ctx *x = if_pfe_iff_ctx_get(iff);
    // The 68 bytes are eight 64-bit counters followed by a flag word at byte 64.
    if (uint8_t *r = x != nullptr ? record(&x->xc_inprog, 68) : nullptr) {
      // Record counters 2 to 5 take payload offsets 32, 40, 48 and 56 from every reply.
      for (int i = 0; i < 4; i++) add64(r, 2 + i, h64(c.p + 32 + 8 * i));
      or32(r, 64, 0x1);
      // Bit 0x2 of the word at 80 announces four more counters. They go to record positions 0, 1,
      // 6 and 7, and the flag word then shows both groups as present.
      if (h32(c.p + 80) & 0x2) {
        const int into[] = {0, 1, 6, 7};
        const uint16_t from[] = {16, 24, 64, 72};
        for (int i = 0; i < 4; i++) add64(r, into[i], h64(c.p + from[i]));
        or32(r, 64, 0x3);
      }
    }
  }
  account(req, 0, c);
  return 0;
}

// ---- media and data-unit events ----

bool media_down(const ifd_t *ifd) { return (ifd->ifd_status & kMediaDown) || (ifd->ifd_flags & IFDF_HARDDOWN); }
bool fully_down(const ifd_t *ifd) { return (ifd->ifd_status & kMediaDown) && (ifd->ifd_flags & IFDF_HARDDOWN); }
// Yields the controller only if it is of the controller class, so the hold handling does not touch
// devices below any other kind of parent.
ifd_t *controller_parent(const ifd_t *ifd) {
  ifd_t *p = ifd->ifd_controller;
  return p != nullptr && p->ifd_media.ifm_class == kClassController ? p : nullptr;
}
// The media-change time the engines' events set: uptime plus boot time.
void stamp(ifd_t *ifd) {
  getmicrouptime(&ifd->ifd_change_time);
  timevaladd(&ifd->ifd_change_time, &boottime);
}
// Sets both marks that fully_down tests, which lets a repeated bulk down entry be recognised as no
// change.
void set_down(ifd_t *ifd) {
  ifd->ifd_status |= kMediaDown;
  ifd->ifd_flags |= IFDF_HARDDOWN;
}
// The cast narrows the promoted result back to the 16-bit flags field.
void clear_hold(ifd_t *ifd) { ifd->ifd_flags &= static_cast<uint16_t>(~kHoldBit); }

void media_up(reply_ctx &c) {
  ifd_t *ifd = c.ifd;
  if (ifd_t *parent = controller_parent(ifd)) {
    // The hold is lifted even if the controller is still down. In that case the device keeps its
    // own down marks and nobody is notified.
    clear_hold(ifd);
    if (media_down(parent)) return;
  }
  // Both marks and the time are updated before any notification, because the layers called below
  // work from the device's state.
  ifd->ifd_status &= ~kMediaDown;
  ifd->ifd_flags &= static_cast<uint16_t>(~IFDF_HARDDOWN);
  stamp(ifd);
  peer_set_ifd_mstate_peer(ifd, c.peer, 0);
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "ifd %s #%d MARKED UP (not HARDDOWN) TIME %lu %lu\n", ifd->ifd_name, ifd->ifd_index,
             static_cast<unsigned long>(ifd->ifd_change_time.tv_sec),
             static_cast<unsigned long>(ifd->ifd_change_time.tv_usec));
  ifd_change(ifd, 2);
  // Only a member of a bundle has a bundle to inform. Here that comes before the post-change
  // callback; in media_mdown it is the last step.
  if (ifd->ifd_bundle != nullptr) agg_linkstate_ifd_change(ifd);
  if_pfe_ifd_change_post_callback(ifd, 2);
  mfr_bl_linkstate_ifd_change(ifd);
  if_pfe_ctlr_mup(ifd, c.peer);
  if (ifd->ifd_media.ifd_link == kLinkEthernet) ether_ifchange(ifd, 2);
}

// Has no test for a controller or for a device already down: each such event marks, stamps and
// announces again, unlike the entries of a bulk message.
void media_mdown(reply_ctx &c) {
  ifd_t *ifd = c.ifd;
  set_down(ifd);
  peer_set_ifd_mstate_peer(ifd, c.peer, 0);
  stamp(ifd);
  if (if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "ifd %s #%d MARKED HARDDOWN\n", ifd->ifd_name, ifd->ifd_index);
  ifd_change(ifd, 2);
  if_pfe_ifd_change_post_callback(ifd, 2);
  mfr_bl_linkstate_ifd_change(ifd);
  if_pfe_ctlr_mdown(ifd, c.peer);
  if (ifd->ifd_bundle != nullptr) agg_linkstate_ifd_change(ifd);
}

// The decoding form of a bulk message: TLV from the backup routing engine
// inside the upgrade window, IDR otherwise.
bool bulk_in_tlv(const reply_ctx &c) { return pfe_master_in_issu_window() && c.peer != nullptr && peer_is_slave(c.peer); }

// Does not wait for memory, so a decode can run out half-way and leave a partly filled record for
// the caller to release.
void *idl_alloc(uint32_t len, void *) { return malloc(len, M_TEMP, M_NOWAIT | M_ZERO); }
// The malloc type has to match the one in idl_alloc.
void idl_free(void *p, void *) { free(p, M_TEMP); }

// One entry of a bulk media message: whether the device changed.
bool bulk_media_entry(reply_ctx &c, uint32_t n, const struct if_msg_ifd_mup_down &e) {
  // Applies one entry to the device's marks and returns true only if they were changed. The
  // notifications are the caller's job, and a false result suppresses them.
  ifd_t *ifd = ifd_by_index(e.ifd_index);
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "IF_MSG_IFD_BULK_MUP_DOWN: IFD[%u] idx %u is NULL; peer type %d index %d ignored\n", n,
             e.ifd_index, c.peer_type, c.peer_index);
    return false;
  }
  // With both capabilities present, a peer may report only devices that are local to it; an entry
  // for another card's device is logged and ignored.
  if (peertype_is_capab(c.peer_type, 2) && peertype_is_capab(c.peer_type, 4) &&
      ifd_is_not_local_to_fpc(c.peer_type, ifd, static_cast<int>(c.peer_index))) {
    kern_log(LOG_ERR, "Received IF_MSG_IFD_BULK_MUP_DOWN for ifd %d(%s) from FPC %d\n", ifd->ifd_index,
             ifd->ifd_name, c.peer_index);
    return false;
  }
  ifd_t *parent = controller_parent(ifd);
  // Down is tested first, so an entry with both bits set is treated as down.
  if (e.flags & 0x2) {
    if (!fully_down(ifd)) {
      set_down(ifd);
      stamp(ifd);
      if (if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "ifd %s #%d MARKED HARDDOWN\n", ifd->ifd_name, ifd->ifd_index);
      return true;
    }
    // The device was already fully down, so nothing is announced, but below a controller the hold
    // bit is set.
    if (parent != nullptr) ifd->ifd_flags |= kHoldBit;
    return false;
  }
  if (e.flags & 0x1) {
    // A device with neither down mark gains nothing from an up entry, which keeps repeats from
    // being announced.
    if (!media_down(ifd)) return false;
    if (ifd->ifd_media.ifm_class == kClassMfrLink) {
      if (parent != nullptr) clear_hold(ifd);
      // For this class the status mark is left to the bundle-link code; only the hard-down flag is
      // cleared here, further down.
      mfr_bl_ifd_change(ifd, 1, ifd->ifd_status);
    } else {
      if (parent != nullptr) {
        clear_hold(ifd);
        const struct if_pfe_ifd_context *x = ifd->ifd_pfe;
        // A down controller keeps its child down unless the child's context has a non-zero
        // hold_word. The hold bit is gone by then either way.
        if (media_down(parent) && (x == nullptr || x->hold_word == 0)) return false;
      }
      ifd->ifd_status &= ~kMediaDown;
    }
    ifd->ifd_flags &= static_cast<uint16_t>(~IFDF_HARDDOWN);
    stamp(ifd);
    if (if_pfe_ifd_trace(ifd)) kern_log(LOG_DEBUG, "%s #%d MARKED UP (not HARDDOWN)\n", ifd->ifd_name, ifd->ifd_index);
    return true;
  }
  kern_log(LOG_ERR, "IF_MSG_IFD_BULK_MUP_DOWN: bad flag 0x%x on %s\n", e.flags, ifd->ifd_name);
  return false;
}

int bulk_media(reply_ctx &c) {
  // Asked before decoding, so the message is seen as it arrived. No device is passed because the
  // message speaks of many.
  if (if_pfe_ifd_status_drop_or_forward(nullptr, c.msg, c.peer_type, c.index)) return 0;
  struct if_msg_ifd_bulk_mup_down rec = {};
  const int32_t n = bulk_in_tlv(c) ? tlv_decode_if_msg_ifd_bulk_mup_down_0(&rec, nullptr, c.p, c.len, idl_alloc,
                                                                          nullptr)
                                   : idr_decode_if_msg_ifd_bulk_mup_down_0(&rec, c.p, c.len, idl_alloc, nullptr);
  if (n < 0) {
    kern_log(LOG_WARNING, "if_pfe_msg: IF_MSG_IFD_BULK_MUP_DOWN decode failed\n");
    // What a decode that failed half-way allocated.
    if (bulk_in_tlv(c))
      tlv_release_if_msg_ifd_bulk_mup_down_0(&rec, nullptr, idl_free, nullptr);
    else
      idr_release_if_msg_ifd_bulk_mup_down_0(&rec, idl_free, nullptr);
    return EINVAL;
  }
  // Entries beyond the fixed maximum are ignored.
  const uint32_t count = rec.devs_count < IF_BULK_MAX_MEDIA ? rec.devs_count : IF_BULK_MAX_MEDIA;
  for (uint32_t i = 0; i < count; i++) {
    if (!bulk_media_entry(c, i, rec.devs[i])) continue;
    // The entry returned true, so the same index has just been looked up successfully.
    ifd_t *ifd = ifd_by_index(rec.devs[i].ifd_index);
    peer_set_ifd_mstate_peer(ifd, c.peer, 0);
    ifd_change(ifd, 2);
    if (ifd->ifd_bundle != nullptr) agg_linkstate_ifd_change(ifd);
    if_pfe_ifd_change_post_callback(ifd, 2);
    // The direction is read back from the status mark, not from the entry's flags, because
    // bulk_media_entry has already applied them.
    if (ifd->ifd_status & kMediaDown)
      if_pfe_ctlr_mdown(ifd, c.peer);
    else
      if_pfe_ctlr_mup(ifd, c.peer);
    mfr_bl_linkstate_ifd_change(ifd);
    if (ifd->ifd_media.ifd_link == kLinkEthernet) ether_ifchange(ifd, 2);
  }
  if (bulk_in_tlv(c))
    tlv_release_if_msg_ifd_bulk_mup_down_0(&rec, nullptr, idl_free, nullptr);
  else
    idr_release_if_msg_ifd_bulk_mup_down_0(&rec, idl_free, nullptr);
  return 0;
}

// Unpacks the bulk message and replays each entry to its device's driver as a single alarm
// message, so drivers see one alarm format.
int bulk_alarms(reply_ctx &c) {
  if (if_pfe_ifd_status_drop_or_forward(nullptr, c.msg, c.peer_type, c.index)) return 0;
  struct if_msg_ifd_bulk_alarm_cmd rec = {};
  // Chosen once and kept, since the release must be of the same form as the decoder that filled
  // the record.
  const bool tlv = bulk_in_tlv(c);
  const int32_t n = tlv ? tlv_decode_if_msg_ifd_bulk_alarm_cmd_0(&rec, nullptr, c.p, c.len, idl_alloc, nullptr)
                        : idr_decode_if_msg_ifd_bulk_alarm_cmd_0(&rec, c.p, c.len, idl_alloc, nullptr);
  auto release = [&] {
    if (tlv)
      tlv_release_if_msg_ifd_bulk_alarm_cmd_0(&rec, nullptr, idl_free, nullptr);
    else
      idr_release_if_msg_ifd_bulk_alarm_cmd_0(&rec, idl_free, nullptr);
  };
  if (n < 0) {
    kern_log(LOG_WARNING, "if_pfe_msg: if_msg_ifd_bulk_alarm_cmd_t (%u) decode failed\n", c.subtype);
    release();  // what a decode that failed half-way allocated
    return EINVAL;
  }
  // One buffer, an eight-byte header plus one entry, is reused for every device in the message.
  auto *one = static_cast<uint8_t *>(malloc(8 + IF_ALARM_ENTRY_LEN, M_TEMP, M_NOWAIT | M_ZERO));
  if (one == nullptr) {
    release();
    return ENOMEM;
  }
  // Header words in host order, as subtype_of and length_of read them: the first word of the bulk
  // message, the single-alarm subtype that matches it, and the length of one entry. The last two
  // header bytes are copied separately below.
  const uint16_t head[3] = {reinterpret_cast<const uint16_t *>(c.msg)[0],
                            static_cast<uint16_t>(c.subtype == IF_MSG_IFD_BULK_ALARM_ASSERT ? IF_MSG_IFD_ALARM_ASSERT
                                                                                           : IF_MSG_IFD_ALARM_CLEAR),
                            IF_ALARM_ENTRY_LEN};
  memcpy(one, head, sizeof head);
  memcpy(one + 6, reinterpret_cast<const uint8_t *>(c.msg) + 6, 2);
  const uint32_t count = rec.devs_count < IF_BULK_MAX_ALARMS ? rec.devs_count : IF_BULK_MAX_ALARMS;
  for (uint32_t i = 0; i < count; i++) {
    const struct if_msg_ifd_alarm_cmd &e = rec.devs[i];
    ifd_t *ifd = ifd_by_index(e.ifd_index);
    if (ifd == nullptr) {
      kern_log(LOG_ERR, "IF_MSG_IFD_BULK_ALARM: IFD is NULL (%u/%u); ignored\n", i, e.ifd_index);
      // An unknown device costs only its own entry; the others are still delivered.
      continue;
    }
    // The entry as the engines send it: index, the seven bytes, the words.
    uint8_t *p = one + 8;
    // Cleared for each entry, so nothing from the previous device or from its driver's handling
    // remains.
    memset(p, 0, IF_ALARM_ENTRY_LEN);
    // Goes back to big-endian because the drivers are given payloads in wire order.
    idl_wst32(p, e.ifd_index, true);
    memcpy(p + 4, e.alarm8, sizeof e.alarm8);
    // The index takes bytes 0 to 3 and the seven alarm bytes 4 to 10, byte 11 stays zero, and the
    // seven words fill 12 to 39.
    for (int w = 0; w < 7; w++) idl_wst32(p + 12 + 4 * w, e.alarm32[w], true);
    (void)if_pfe_driver_ifdstat_ipc(ifd, reinterpret_cast<struct ipc_msg_hdr *>(one), c.index);
  }
  release();
  free(one, M_TEMP);
  return 0;
}

int data_ifls(reply_ctx &c) {
  ifd_t *ifd = c.ifd;
  const uint16_t dev = ifd->ifd_media_type;
  // Devices of these two media types ignore the event altogether, before it can be dropped or
  // forwarded.
  if (dev == 64 || dev == 73) return 0;
  if (if_pfe_ifd_status_drop_or_forward(ifd, c.msg, c.peer_type, c.index)) return 0;
  // No length check is needed here: resolve() has already required the four index bytes.
  flip(c.p, {{0, 4, 1}});
  int up = c.subtype == IF_MSG_IFD_DATA_IFLS_UP ? 1 : 0;
  if (up)
    ifd->ifd_status &= ~kDataIflsDown;
  else
    ifd->ifd_status |= kDataIflsDown;
  // The walk takes a plain function, so the lambda captures nothing and the direction travels
  // through the argument pointer. It points to a local, which is valid because the walk ends
  // before this function returns.
  ifl_walk(
      ifd,
      [](void *arg, ifl_t *ifl) {
        ifd_data_ifl_updown(ifl, static_cast<int *>(arg));
        return 0;
      },
      &up);
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, up ? "ifd %s #%d DATA IFLs UP\n" : "ifd %s #%d DATA IFLs DOWN\n", ifd->ifd_name,
             ifd->ifd_index);
  // Announced last, once the device flag and all its units reflect the new state.
  ifd_change(ifd, 2);
  return 0;
}

int negotiated_media(reply_ctx &c) {
  // The count can be read only after the head is known to be there. It is then capped before being
  // multiplied, so a huge announced value cannot wrap the length check that follows. Entries above
  // the cap are neither checked nor used.
  if (c.len < IF_REPLY_NEG_MEDIA_HEAD) return EINVAL;
  const uint32_t announced = be32(c.p);
  const uint32_t n = announced < IF_BULK_MAX_MEDIA ? announced : IF_BULK_MAX_MEDIA;
  if (c.len < IF_REPLY_NEG_MEDIA_HEAD + IF_REPLY_NEG_MEDIA_ENTRY * n) return EINVAL;
  if (if_pfe_ifd_status_drop_or_forward(nullptr, c.msg, c.peer_type, c.index)) return 0;
  // Conversion waits until the drop-or-forward decision, so that call sees the payload as sent.
  flip(c.p, {{0, 4, 1}});
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *e = c.p + IF_REPLY_NEG_MEDIA_HEAD + IF_REPLY_NEG_MEDIA_ENTRY * i;
    // An entry is a 32-bit device index followed directly by a 64-bit media value at byte 4, which
    // need not be aligned.
    flip(e, {{0, 4, 1}, {4, 8, 1}});
    ifd_t *ifd = ifd_by_index(h32(e));
    if (ifd == nullptr) continue;
    struct if_pfe_ifd_context *x = if_pfe_ifd_context_get(ifd);
    // Without a context there is nowhere to keep the value, yet the change is still announced.
    if (x != nullptr) x->negotiated_media = h64(e + 4);
    ifd_change(ifd, 4);
  }
  return 0;
}

// ---- queue statistics ----

const struct if_pfe_q_stats_entry *q_entry(const uint8_t *p, uint32_t i) {
  // Entry 0 is the first queue, behind the totals entry. The pointer may be misaligned for the
  // type, so it is meant to be passed to entry_at and not dereferenced.
  return reinterpret_cast<const struct if_pfe_q_stats_entry *>(p + kQEntries + IF_PFE_Q_STATS_ENTRY_LEN * i);
}
// Entries of the reply, each copied out whole: the payload need not be
// aligned for the entry's 64-bit fields.
struct if_pfe_q_stats_entry entry_at(const uint8_t *p) {
  struct if_pfe_q_stats_entry e;
  memcpy(&e, p, sizeof e);
  return e;
}

// Converts the header, the totals entry and the n entries that the
// length check has already found inside the payload.
void flip_q(uint8_t *p) {
  flip(p, kQHead);
  // Read with h16 because the header has just been converted. The loop below includes n, as index
  // 0 is the totals entry: with n = 8 it converts nine entries.
  const uint32_t n = h16(p + 22);
  for (uint32_t i = 0; i <= n; i++) flip(p + 32 + IF_PFE_Q_STATS_ENTRY_LEN * i, kQEntry);
}

// Can return null when the chosen block does not exist; the caller tests for that before adding.
struct if_pfe_q_counter_block *q_block(struct if_pfe_counters *t, bool ingress, bool remaining) {
  if (ingress) return remaining ? t->pc_ingress_rem : t->pc_ingress;
  return remaining ? t->pc_egress_rem : t->pc_egress;
}

// Queue numbers start at first: with first = 8 and n = 4 the entries are added to queues 8 to 11.
// The caller must have checked that first + n fits the block. Because values are added, replies
// from several engines sum up.
void add_entries(struct if_pfe_q_counter_block *b, const uint8_t *p, uint32_t first, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    const struct if_pfe_q_stats_entry e = entry_at(reinterpret_cast<const uint8_t *>(q_entry(p, i)));
    if_add_q_counters(&b->qb_q[first + i], &e);
  }
}

}  // namespace

extern "C" {

int if_pfe_msg_flip_ifd_q_stats(struct ipc_msg_hdr *msg, ifd_t *ifd, int index, uint32_t *child,
                                struct pfestat_req **out) {
  // The child index is read before conversion and stored even when no request is found. A result
  // of 1 tells the caller to drop the reply; 0 means the payload is now in host order.
  uint8_t *p = payload_of(msg);
  *child = be32(p + 16);
  if (if_pfestat_ntoh_get_and_relay(p + 12, p + 14, index, msg, out) != 0) {
    if (if_pfe_ifd_trace(ifd))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d cifd_index=%d\n",
               "if_pfe_msg_flip_ifd_q_stats", be16(p + 12), ifd->ifd_name, ifd->ifd_index, *child);
    return 1;
  }
  flip_q(p);
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "if_pfe_msg_ifd_q_stats(%s #%d #%d) - reply(idx=%d)\n", ifd->ifd_name, ifd->ifd_index,
             *child, h32(p));
  return 0;
}

int if_pfe_msg_ifd_q_stats(struct ipc_msg_hdr *msg, int index, ifd_t *ifd, struct pfestat_req *req, uint32_t child,
                           struct pfe_peer *peer, uint32_t count, int ingress, int remaining) {
  struct if_pfe_ifd_context *x = ifd->ifd_pfe;
  if (x == nullptr) return 0;
  const uint8_t *p = payload_of(msg);
  // For a child's queues the caller's count is replaced by the child's own, which is 0 for ingress
  // on a child without ingress queues.
  if (child != kNoChild) {
    ifd_t *ch = ifd_by_index(child);
    if (ch == nullptr) return EINVAL;
    count = ingress ? (if_pfe_ifd_ingress_queues(ch) ? egress_count(ch) : 0) : egress_count(ch);
  }
  const bool local = !is_relay(req);
  struct if_pfe_counters *t = x->tmp_counters;
  if (local) {
    // With no temporary counters there is nothing to add to, and the request is not told of the
    // reply either.
    if (t == nullptr) return 0;
    t->pc_peer_mask |= h32(p + 8);
  }
  // One past the last queue named. It is both the range check and the sign of completeness: a part
  // with first = 8 and n = 8 gives 16.
  const uint32_t first = h16(p + 20), n = h16(p + 22), accumulated = first + n;
  struct if_pfe_q_counter_block *b = local ? q_block(t, ingress, remaining) : nullptr;
  // The block must also hold every queue the reply names.
  if (count < accumulated || (local && (b == nullptr || b->qb_count < accumulated))) {
    kern_log(LOG_WARNING,
             "%s: inconsistent number of %s %s queues in IFD queue statistics, device %d, message %d, accumulated "
             "%d\n",
             ifd->ifd_name, ingress ? "ingress" : "egress", remaining ? "remaining" : "aggregate", count, n,
             accumulated);
    return EINVAL;
  }
  if (local) {
    add_entries(b, p, first, n);
    // The totals accompany every part of a split answer. Taking them just from the egress part
    // that starts at queue 0 keeps them from being added once per part.
    if (!ingress && first == 0) {
      const struct if_pfe_q_stats_entry tot = entry_at(p + 32);
      if_add_q_counters(&t->pc_totals, &tot);
    }
    if (if_pfe_ifd_stats_reply_callback != nullptr) if_pfe_ifd_stats_reply_callback(ifd, peer, msg, req);
  }
  // On a 16-queue device the part for queues 0 to 7 gives 8 and is incomplete, and the part for 8
  // to 15 gives 16 and completes it. This takes the part with the highest queues as the final one.
  const bool complete = accumulated == count;
  // For the device's own queues an incomplete part is reported with key 0, a complete one with 1
  // for aggregate or 2 for remaining queues. For a child nothing is reported until its answer is
  // complete, and then the key is the child's index.
  if (child == kNoChild)
    (void)pfestat_req_receive(req, complete ? (remaining ? 2 : 1) : 0, msg, static_cast<uint32_t>(index));
  else if (complete)
    (void)pfestat_req_receive(req, child, msg, static_cast<uint32_t>(index));
  return 0;
}

int if_pfe_msg_ifl_q_stats(struct ipc_msg_hdr *msg, int index, ifd_t *ifd, ifl_t *, uint32_t count, int ingress) {
  uint8_t *p = payload_of(msg);
  // A driver that does its own queue statistics gets the message unconverted, hence be32 for the
  // unit index.
  if (if_pfe_driver_handles_ifd_q_stats(ifd)) {
    ifl_t *ifl = ifl_lookup_index(be32(p + 4));
    if (ifl == nullptr) return EINVAL;
    (void)if_pfe_driver_iflstat_ipc(ifd, ifl, msg, 0);
    return 0;
  }
  struct pfestat_req *req;
  if (if_pfestat_ntoh_get_and_relay(p + 12, p + 14, index, msg, &req) != 0) {
    if (if_pfe_ifd_trace(ifd))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_msg_ifl_q_stats",
               be16(p + 12), ifd->ifd_name, ifd->ifd_index);
    return 0;
  }
  flip_q(p);
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "if_pfe_msg_ifl_q_stats(%s #%d ifl #%d) - reply(idx=%d)\n", ifd->ifd_name, ifd->ifd_index,
             h32(p + 4), h32(p));
  // From here on, a device or unit that keeps no generic queue statistics ends the work with 0 and
  // without telling the request.
  if (!if_pfe_ifd_generic_q_stats_needed(ifd)) return 0;
  ifl_t *ifl = ifl_lookup_index(h32(p + 4));
  if (ifl == nullptr) return EINVAL;
  struct if_pfe_ifl_qstats *q = ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->qstats : nullptr;
  if (q == nullptr) return 0;
  const uint32_t first = h16(p + 20), n = h16(p + 22), accumulated = first + n;
  if (count < accumulated) {
    kern_log(LOG_WARNING,
             "%s.%d: inconsistent number of %s queues in IFL queue statistics, device %d, message %d, accumulated "
             "%d\n",
             ifd->ifd_name, ifl->ifl_subunit, ingress ? "ingress" : "egress", count, n, accumulated);
    return EINVAL;
  }
  if (!is_relay(req)) {
    struct if_pfe_q_counter_block **slot = ingress ? &q->ingress : &q->egress;
    // Allocated at the first reply in this direction and sized for all the device's queues, so
    // later parts fit as well.
    if (*slot == nullptr) *slot = if_pfe_q_counter_block_alloc(static_cast<uint16_t>(count));
    struct if_pfe_q_counter_block *b = *slot;
    // Covers a failed allocation and also an older block too small for the queues named.
    if (b == nullptr || b->qb_count < accumulated) return ENOMEM;
    // Replaced by each reply, whereas the device path gathers this word with OR.
    q->flags = h32(p + 8);
    // The block word goes to the egress block's head, whichever direction
    // the reply is for; it travels beside the count, which it must not
    // replace.
    if (q->egress != nullptr) memcpy(q->egress->qb_pad + 2, p + 24, 4);
    // Clearing each queue before adding makes the reply replace the old values. Device queues
    // accumulate instead, because several engines contribute to them.
    for (uint32_t i = 0; i < n; i++) {
      memset(&b->qb_q[first + i], 0, sizeof b->qb_q[0]);
      const struct if_pfe_q_stats_entry e = entry_at(reinterpret_cast<const uint8_t *>(q_entry(p, i)));
      if_add_q_counters(&b->qb_q[first + i], &e);
    }
  }
  (void)pfestat_req_receive(req, accumulated == count ? ifl->ifl_index : 0, msg, static_cast<uint32_t>(index));
  return 0;
}

}  // extern "C"

namespace {

// Works like the device queue path without child, direction or remaining queues: the range is
// checked against the device's egress count, and the counters go to the chassis block.
int chassis_queue_stats(reply_ctx &c) {
  uint8_t *p = c.p;
  struct pfestat_req *req;
  if (!take(c, 12, &req)) return 0;
  flip_q(p);
  if (if_pfe_ifd_trace(c.ifd))
    kern_log(LOG_DEBUG, "if_msg_ifd_chassis_queue_stats(%s #%d) - reply(idx=%d)\n", c.ifd->ifd_name,
             c.ifd->ifd_index, h32(p));
  struct if_pfe_ifd_context *x = c.ifd->ifd_pfe;
  if (x == nullptr) return 0;
  const bool local = !is_relay(req);
  struct if_pfe_counters *t = x->tmp_counters;
  if (local) {
    if (t == nullptr) return 0;
    t->pc_peer_mask |= h32(p + 8);
  }
  const uint32_t first = h16(p + 20), n = h16(p + 22), accumulated = first + n;
  if (accumulated > c.egress || (local && (t->pc_chassis == nullptr || t->pc_chassis->qb_count < accumulated))) {
    kern_log(LOG_WARNING,
             "%s: inconsistent number of queues in IFD queue statistics, device %d, message %d, accumulated %d\n",
             c.ifd->ifd_name, c.egress, n, accumulated);
    return EINVAL;
  }
  if (local) {
    add_entries(t->pc_chassis, p, first, n);
    if (if_pfe_ifd_stats_reply_callback != nullptr) if_pfe_ifd_stats_reply_callback(c.ifd, c.peer, c.msg, req);
  }
  // Key 1 marks the part that reaches the last queue, 0 an earlier one.
  account(req, accumulated == c.egress ? 1 : 0, c);
  return 0;
}

constexpr uint32_t kEsSaInfo = 106;

// The queue-statistics layout announces n entries after 232 bytes.
bool q_fits(const reply_ctx &c) {
  // The count at byte 22 may be read only once the fixed part is known to be present, and it is
  // still big-endian here. With 200-byte entries, n = 3 needs 232 + 600 = 832 bytes. The
  // conversion and the adders loop over n without looking at the length again.
  if (c.len < kQEntries) return false;
  const uint32_t n = be16(c.p + 22);
  return c.len >= kQEntries + IF_PFE_Q_STATS_ENTRY_LEN * n;
}

int resolve(reply_ctx &c) {
  // Level 0 messages name no single object, so the device and unit stay null.
  if (c.row->level == 0) return 0;
  // The card's SA statistics lead with the device index, then the unit's.
  const uint32_t at = c.row->level == 2 && c.subtype == kEsSaInfo ? 4 : 0;
  // Guards the index read below, and is the only length check for subtypes that go straight to a
  // driver.
  if (c.len < at + 4) return EINVAL;
  const uint32_t index = be32(c.p + at);
  if (c.row->level == 1) {
    c.ifd = ifd_by_index(index);
    if (c.ifd == nullptr) return EINVAL;
  } else {
    c.ifl = ifl_lookup_index(index);
    if (c.ifl == nullptr) return EINVAL;
    // This is the unit's layer-2 device, which can differ from the unit's own ifl_dev.
    c.ifd = ifl_get_l2ifd(c.ifl);
    if (c.ifd == nullptr) return EINVAL;
  }
  c.egress = egress_count(c.ifd);
  // An ingress reply is held to the ingress queues the device has, as a
  // queue child's is: a device without them refuses it, not accounts it.
  c.ingress = if_pfe_ifd_ingress_queues(c.ifd) ? c.egress : 0;
  return 0;
}

}  // namespace

// Takes the message with its payload in network order and changes it in place. Subtypes that are
// out of range or unregistered are logged and dropped with 0; a short payload or an unknown object
// gives EINVAL.
extern "C" int if_pfe_msg_if_reply(struct ipc_msg_hdr *msg, int index) {
  reply_ctx c = {};
  c.msg = msg;
  c.p = payload_of(msg);
  c.subtype = subtype_of(msg);
  c.len = length_of(msg);
  c.index = index;
  if (c.subtype > IF_PFE_MSG_MAX_SUBTYPE) {
    kern_log(LOG_WARNING, "if_pfe_msg: msg subtype out of bounds (%d)\n", c.subtype);
    return 0;
  }
  c.row = if_pfe_msg_lookup(c.subtype);
  if (c.row == nullptr) {
    kern_log(LOG_WARNING, "if_pfe_msg: Nothing registered for msg subtype (%d)\n", c.subtype);
    return 0;
  }
  // Must come before the handlers, which use the device, unit and queue counts without testing
  // that they were set.
  if (int e = resolve(c); e != 0) return e;
  c.peer = pfe_listener_index_to_peer(index);
  c.peer_type = pfe_listener_index_to_type(index);
  c.peer_index = pfe_listener_index_to_peer_index(index);

  // A reply shorter than its fixed layout is refused before anything is
  // converted or counted.
  if (const stats_layout *l = layout_of(c.subtype)) {
    // This one test covers every fixed offset the four statistics handlers read.
    if (c.len < l->len) return EINVAL;
    switch (c.subtype) {
      case IF_MSG_IFVC_STATS: return circuit_stats(c, *l);
      case IF_MSG_IFVP_STATS: return path_stats(c, *l);
      case IF_MSG_IFF_VPLS_STATS: return family_stats(c, *l);
      default: return per_object_stats(c, *l);
    }
  }
  switch (c.subtype) {
    case IF_MSG_IFD_MUP:
    case IF_MSG_IFD_MDOWN:
      if (if_pfe_ifd_status_drop_or_forward(c.ifd, msg, c.peer_type, index)) return 0;
      if (c.subtype == IF_MSG_IFD_MUP)
        media_up(c);
      else
        media_mdown(c);
      return 0;
    // The reply is only length-checked and converted; nothing in this dispatcher acts on it.
    case IF_MSG_SCB_RESTART:
      if (c.len < 8) return EINVAL;
      flip(c.p, {{0, 8, 1}});
      return 0;
    case IF_MSG_IFD_BULK_MUP_DOWN: return bulk_media(c);
    case IF_MSG_IFD_BULK_ALARM_ASSERT:
    case IF_MSG_IFD_BULK_ALARM_CLEAR: return bulk_alarms(c);
    case IF_MSG_IFD_Q_STATS:
    case IF_MSG_IFD_INGRESS_Q_STATS: {
      // Has to precede the conversion, which runs over as many entries as the payload announces.
      if (!q_fits(c)) return EINVAL;
      uint32_t child;
      struct pfestat_req *req;
      if (if_pfe_msg_flip_ifd_q_stats(msg, c.ifd, index, &child, &req)) return 0;
      const bool ingress = c.subtype == IF_MSG_IFD_INGRESS_Q_STATS;
      // The flag word at byte 8 is read with h32 because the call above has converted the header.
      // Its bit 0x100 selects the remaining-queue counters over the aggregate ones.
      return if_pfe_msg_ifd_q_stats(msg, index, c.ifd, req, child, c.peer, ingress ? c.ingress : c.egress, ingress,
                                    (h32(c.p + 8) & 0x100) != 0);
    }
    case IF_MSG_IFL_Q_STATS:
    case IF_MSG_IFL_INGRESS_Q_STATS: {
      if (!q_fits(c)) return EINVAL;
      const bool ingress = c.subtype == IF_MSG_IFL_INGRESS_Q_STATS;
      return if_pfe_msg_ifl_q_stats(msg, index, c.ifd, c.ifl, ingress ? c.ingress : c.egress, ingress);
    }
    case IF_MSG_IFD_DATA_IFLS_UP:
    case IF_MSG_IFD_DATA_IFLS_DOWN: return data_ifls(c);
    case IF_MSG_IFD_CHASSIS_Q_STATS:
      if (!q_fits(c)) return EINVAL;
      return chassis_queue_stats(c);
    case IF_MSG_IFD_HEALTH_STATUS:
      if (c.len < IF_REPLY_HEALTH_LEN) return EINVAL;
      return if_msg_ifd_health_status_handler(c.ifd, msg, c.peer_type, index);
    case IF_MSG_IFD_BULK_NEG_MEDIA: return negotiated_media(c);
  }
  // Reached by subtypes that no case above has claimed. Their payloads are still as sent, both for
  // this forwarding and for the drivers below.
  if (c.row->level == 1 && c.subtype == IF_MSG_IFVC_OPEN_REPLY && if_pfe_is_lcc_master()) {
    (void)if_pfe_message_forward_to_scc(c.peer, msg, index);
    return 0;
  }
  if (c.row->level == 1) return if_pfe_driver_ifdstat_ipc(c.ifd, msg, index);
  if (c.row->level == 2) return if_pfe_driver_iflstat_ipc(c.ifd, c.ifl, msg, index);
  // A level 0 subtype without a case of its own has no driver to go to and is dropped as handled.
  return 0;
}
