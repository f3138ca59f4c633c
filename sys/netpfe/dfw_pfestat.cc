// Firewall counters, policers, PSA counters and logs, and route-class
// statistics, asked of every engine that holds the object and answered
// once all have replied. A reply may be larger than one message: each peer
// sends it in numbered blocks, which are reassembled per peer and request;
// the post-processing then puts the peers' answers together (logs one after
// the other, counters added record by record) and either leaves the result
// for the waiting caller or answers the asking socket itself. A route-class
// clear keeps the engines' counts as a baseline that later queries subtract.
// Resets go to the same engines and are not answered.

#include "netpfe/dfw_pfestat.h"

#include "libkern/itable.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "netpfe/dfw_pfe.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netpfe/re_relay.h"
#include "netpfe/rt_pfe_proto.h"
#include "netpfe/rt_pfestat.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rts_rtclassstats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/unaligned.h"

namespace {

// Runs firewall statistics queries as pfestat requests. A getter allocates a dfw_pfe_req, writes
// its 16-bit id into the message, sends that to a mask of peers and waits. Replies find the
// request again by that id and collect as chains on dq_assembly; the post-process callback turns
// those into dq_result, which the getter hands to its caller. A getter destroys its request on
// every way out except EAGAIN, where the request lives on and must not be touched. Whatever
// post-processing reads from the request has to be set before the query is sent.
constexpr uint16_t kFw = DFW_PFE_MSG_TYPE;
constexpr uint16_t kLogs = 5, kCounters = 6, kReset = 7, kRtSource = 9, kRtDest = 10, kRtRpf = 11, kPsa = 12,
                   kPsaReset = 13;
constexpr uint8_t kErrNotExist = 7;
constexpr uint8_t kTargetNoEngine = 2;  // a program that lives on no engine
constexpr uint32_t kTargetOffset = 4;
// Length of the fields read_head decodes, 2+2+4+4+4+2+2+4 bytes; the block's data starts right
// behind them.
constexpr uint32_t kBlockHead = 24;
// Records are addressed by byte offset throughout. The route-class record is the largest, so
// buffers of kRtClassRec bytes hold a record of any of the three kinds.
constexpr uint32_t kLogRec = 68, kCounterRec = 152, kRtClassRec = 168;
// The lengths leave room for a full 128-byte name behind the fixed fields: 28 + 128 = 156 for a
// counter query, 19 + 128 = 147 padded to 148 for PSA, and 7 + 128 = 135 padded to 136 for a
// reset.
constexpr uint32_t kQueryLen = 156, kPsaQueryLen = 148, kRtQueryLen = 20, kResetLen = 136, kNameMax = 128;
constexpr int kAnySlot = 255;
constexpr int kAnyClass = 0;
constexpr uint16_t kAsyncFlags = PFESTAT_CF_NOWAIT;  // asynchronous and not relayed
// Masking with both bits and comparing with kAsyncFlags picks requests that have NOWAIT set and
// RELAY clear; a relayed NOWAIT request does not match.
constexpr uint16_t kFlagBits = PFESTAT_CF_NOWAIT | PFESTAT_CF_RELAY;

// The get and put helpers work on network order at any alignment. The local rd and wr helpers
// further down use host order, so a field must pass through one of the host converters before rd
// may read it.
uint16_t get16(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }
uint32_t get32(const uint8_t *p) { return ntohl(unaligned::rd32(p)); }
uint64_t get64(const uint8_t *p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }
void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }
void put32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }
// The peer calls take a 64-bit peer mask as two 32-bit halves, low half first.
uint32_t lo(uint64_t m) { return static_cast<uint32_t>(m); }
uint32_t hi(uint64_t m) { return static_cast<uint32_t>(m >> 32); }

// A reply block's head in host order.
struct block_head {
  uint16_t id;
  uint16_t peer;
  uint32_t block;
  uint32_t total;
  uint32_t word12;
  uint16_t len;
  uint16_t raw18;  // not converted
  uint32_t reply_id;
};

block_head read_head(const uint8_t *b) {
  block_head h;
  h.id = get16(b);
  h.peer = get16(b + 2);
  h.block = get32(b + 4);
  h.total = get32(b + 8);
  h.word12 = get32(b + 12);
  h.len = get16(b + 16);
  memcpy(&h.raw18, b + 18, 2);
  h.reply_id = get32(b + 20);
  return h;
}

}  // namespace

// One peer's reassembly of its reply to one request.
struct dfw_pfe_asm {
  // Tail of the chain, so that a block is appended without walking it; meaningful only once first
  // is set.
  struct mbuf *last;
  struct mbuf *first;
  uint16_t rcvd;
  // Tells the peers of one request apart: the listener index, or the peer number from the block
  // head where one index carries several peers.
  uint16_t key;
  // Head of the last block accepted, which the next block is checked against.
  block_head head;
  struct dfw_pfe_asm *next;
};

namespace {

// The cast relies on dq_head being the first member and on the request having been made by create,
// which allocates the larger struct.
struct dfw_pfe_req *fw_req(struct pfestat_req *r) { return reinterpret_cast<struct dfw_pfe_req *>(r); }

bool relayed(const struct pfestat_req *r) { return r->cflags & PFESTAT_CF_RELAY; }
bool asynchronous(const struct pfestat_req *r) { return r->cflags & PFESTAT_CF_NOWAIT; }
bool completed(const struct pfestat_req *r) {
  return (r->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_COMPLETE;
}

void release_asm(struct dfw_pfe_asm *a) {
  // Post-processing sets first to null before calling this when it wants to keep the chain.
  if (a->first != nullptr) m_freem(a->first);
  free(a, M_PFESTAT);
}

void unlink_asm(struct dfw_pfe_req *q, struct dfw_pfe_asm *a) {
  // Walking the links instead of the nodes lets the first entry be removed like any other.
  for (struct dfw_pfe_asm **pp = &q->dq_assembly; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == a) {
      *pp = a->next;
      return;
    }
}

// Fixed-size records read and rewritten in place, wherever the chain's
// buffers cut them.
template <typename Fn>
void each_record(struct mbuf *chain, uint32_t size, Fn fn) {
  if (chain == nullptr) return;
  const uint32_t total = m_length(chain, nullptr);
  uint8_t rec[kRtClassRec];
  // Whole records only: with 300 bytes and a size of 152, the record at 0 is visited, and the 148
  // bytes after it are left as they came because 152 + 152 exceeds 300.
  for (uint32_t off = 0; off + size <= total; off += size) {
    m_copydata(chain, static_cast<int>(off), static_cast<int>(size), rec);
    fn(rec, off);
    // The record is written back after each call, so fn changes the chain simply by changing rec.
    m_copyback(chain, static_cast<int>(off), static_cast<int>(size), rec);
  }
}

void host16(uint8_t *p) {
  // Goes through memcpy because fields such as the one at offset 142 are not aligned for their
  // size. Converting a field twice would swap it back on a little-endian machine, so each chain is
  // converted once.
  const uint16_t v = get16(p);
  memcpy(p, &v, 2);
}
void host32(uint8_t *p) {
  const uint32_t v = get32(p);
  memcpy(p, &v, 4);
}
void host64(uint8_t *p) {
  const uint64_t v = get64(p);
  memcpy(p, &v, 8);
}
uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void wr64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void log_to_host(uint8_t *r) {
  // Only these four fields are converted; the other bytes of the record stay as the engine sent
  // them.
  host16(r + 4);
  host64(r + 8);
  host16(r + 18);
  host32(r + 24);
}
void counter_to_host(uint8_t *r) {
  host64(r + 136);
  host64(r + 144);
}
void rtclass_to_host(uint8_t *r) {
  // The class number is at 4, two 64-bit counts at 142 and 150, and two 32-bit counts at 158 and
  // 162.
  host32(r);
  host16(r + 4);
  host64(r + 142);
  host64(r + 150);
  host32(r + 158);
  host32(r + 162);
}

// The record at `off` of a host-order chain, added into from `from`.
void add_counter(uint8_t *into, const uint8_t *from) {
  // Both records must already be in host order. Bytes 0 to 135 stay those of the first peer.
  wr64(into + 136, rd64(into + 136) + rd64(from + 136));
  wr64(into + 144, rd64(into + 144) + rd64(from + 144));
}
void add_rtclass(uint8_t *into, const uint8_t *from) {
  wr64(into + 142, rd64(into + 142) + rd64(from + 142));
  wr64(into + 150, rd64(into + 150) + rd64(from + 150));
  wr32(into + 158, rd32(into + 158) + rd32(from + 158));
  wr32(into + 162, rd32(into + 162) + rd32(from + 162));
}

// Logs: every peer's entries, one chain after the other.
void dfw_pfe_log_postprocess(struct dfw_pfe_req *q) {
  struct mbuf *result = nullptr;
  uint32_t entries = 0, bytes = 0;
  for (struct dfw_pfe_asm *a = q->dq_assembly, *next; a != nullptr; a = next) {
    // Read before release_asm frees the node.
    next = a->next;
    struct mbuf *c = a->first;
    // Detached so that release_asm frees the node but not the chain, which becomes part of the
    // result.
    a->first = nullptr;
    release_asm(a);
    if (c == nullptr) continue;
    each_record(c, kLogRec, [&](uint8_t *r, uint32_t) {
      log_to_host(r);
      entries++;
    });
    bytes += m_length(c, nullptr);
    if (result == nullptr) result = c;
    else m_cat(result, c);
  }
  q->dq_assembly = nullptr;
  // m_cat does not update the packet header's length, so the total is set once the chains are
  // joined.
  if (result != nullptr) result->m_pkthdr.len = static_cast<int>(bytes);
  q->dq_result = result;
  q->dq_count = static_cast<uint16_t>(entries);
}

// Counters and route classes: the first peer's records, with every later
// peer's added in, record by record.
void sum_postprocess(struct dfw_pfe_req *q, uint32_t size, void (*to_host)(uint8_t *),
                     void (*add)(uint8_t *, const uint8_t *)) {
  struct mbuf *result = nullptr;
  for (struct dfw_pfe_asm *a = q->dq_assembly, *next; a != nullptr; a = next) {
    next = a->next;
    struct mbuf *c = a->first;
    a->first = nullptr;
    release_asm(a);
    if (c == nullptr) continue;
    // Each chain is converted before it is added or kept, because the additions are done in host
    // order.
    each_record(c, size, [&](uint8_t *r, uint32_t) { to_host(r); });
    if (result == nullptr) {
      result = c;
      continue;
    }
    const uint32_t have = m_length(result, nullptr);
    uint8_t from[kRtClassRec];
    // Records are matched by position, not by name, and the first peer's answer sets the length:
    // if it has three records and a later peer two, records 0 and 1 are summed and record 2 stands
    // alone. Further records of a later peer are dropped.
    for (uint32_t off = 0; off + size <= have && off + size <= m_length(c, nullptr); off += size) {
      uint8_t into[kRtClassRec];
      m_copydata(result, static_cast<int>(off), static_cast<int>(size), into);
      m_copydata(c, static_cast<int>(off), static_cast<int>(size), from);
      add(into, from);
      m_copyback(result, static_cast<int>(off), static_cast<int>(size), into);
    }
    m_freem(c);
  }
  q->dq_assembly = nullptr;
  q->dq_result = result;
}

// The route-class baseline of the family, when it still is the one asked.
uint8_t *baseline_of(const struct dfw_pfe_req *q) {
  if (q->dq_family < 1 || q->dq_family > 61 || q->dq_family >= IF_NAF || iftable[q->dq_family] == nullptr)
    return nullptr;
  // The family may have gone or been replaced during the wait, so it is looked up again and
  // compared by address with the one noted at the start. dq_iff itself is not dereferenced.
  uint32_t key = q->dq_ifl_index;
  auto *now = static_cast<iff_t *>(itable32_lookup(iftable[q->dq_family], &key));
  if (now == nullptr || now != q->dq_iff) return nullptr;
  return now->iff_classstat;
}

// Maps a subtype's classes to its part of the baseline, an array of 16-byte slots that the three
// subtypes share without overlapping.
struct rtclass_range {
  uint16_t first_class, classes, first_slot;
};
rtclass_range range_of(uint16_t subtype) {
  switch (subtype) {
    // Source classes 129 to 254 use slots 0 to 125, destination classes 0 to 125 use slots 126 to
    // 251, and the remaining subtype uses slot 252 for its single class 0.
    case kRtSource: return {129, 126, 0};
    case kRtDest: return {0, 126, 126};
    default: return {0, 1, 252};
  }
}

void rtclass_baseline(struct dfw_pfe_req *q, uint16_t subtype) {
  // A relayed request neither stores nor subtracts a baseline, and neither does one whose family
  // is gone or has no baseline memory.
  uint8_t *base = relayed(&q->dq_head) ? nullptr : baseline_of(q);
  if (base == nullptr || q->dq_result == nullptr) return;
  const rtclass_range r = range_of(subtype);
  uint32_t walked = 0;
  each_record(q->dq_result, kRtClassRec, [&](uint8_t *rec, uint32_t) {
    if (walked++ >= r.classes) return;
    uint16_t cls;
    memcpy(&cls, rec + 4, 2);
    // A class below the range wraps to a large number, so the one comparison rejects both sides:
    // for source, class 128 gives 65535 and is skipped.
    const uint16_t d = static_cast<uint16_t>(cls - r.first_class);
    if (d >= r.classes) return;
    // Destination class 3, for example, gives slot 126 + 3 = 129, at byte 2064.
    uint8_t *slot = base + 16u * (r.first_slot + d);
    if (q->dq_rc_flags & DFW_RC_SET_BASELINE) {
      // Copies both 64-bit counts, at 142 and 150, in host order. The 32-bit counts behind them
      // have no baseline.
      memcpy(slot, rec + 142, 16);
    } else if (q->dq_rc_flags & DFW_RC_SUB_BASELINE) {
      // If a clear stored 500 and the engines now report 620, the caller sees 120.
      wr64(rec + 142, rd64(rec + 142) - rd64(slot));
      wr64(rec + 150, rd64(rec + 150) - rd64(slot + 8));
    }
  });
}

// The answer of an asynchronous counter request, to its socket.
void counters_answer(struct dfw_pfe_req *q) {
  // Only dfw_pfe_async_request_alloc fills in dq_so, and only for an asynchronous request that is
  // not relayed; a waiting caller takes dq_result itself.
  if (q->dq_so == nullptr) return;
  // The generation noted when the request was made must still match, or the socket is no longer
  // the one that asked. The unsent result then stays in dq_result, where the destroy callback
  // frees it.
  if (q->dq_so->so_gen != q->dq_so_gen) {
    kern_log(LOG_ERR, "dfw_pfe_request_postprocess: lost our socket");
    return;
  }
  struct mbuf *reply = nullptr;
  struct mbuf *chain = q->dq_result;
  q->dq_result = nullptr;  // the answer consumes it, built or not
  if (rts_dfwsmput(q->dq_msgtype, q->dq_seq, 2, q->dq_family, q->dq_targets, q->dq_filter_index, 0, nullptr, &reply,
                   chain) == 0)
    dfw_sm_reply(q->dq_so, q->dq_seq, reply);
}

void dfw_pfe_counter_postprocess(struct dfw_pfe_req *q) {
  sum_postprocess(q, kCounterRec, counter_to_host, add_counter);
  counters_answer(q);
}

void dfw_pfe_rt_class_stats_postprocess(struct dfw_pfe_req *q, uint16_t subtype) {
  // The baseline step works on host-order sums over the peers, so the summing has to come first.
  sum_postprocess(q, kRtClassRec, rtclass_to_host, add_rtclass);
  rtclass_baseline(q, subtype);
}

// A waited-for request's result goes to the caller's output, or, without
// one (a failed wait, a clear), is released.
void take_result(struct dfw_pfe_req *q, struct mbuf **out) {
  if (out != nullptr) *out = q->dq_result;
  else if (q->dq_result != nullptr) m_freem(q->dq_result);
  // Cleared so that the destroy callback cannot free a chain the caller now owns.
  q->dq_result = nullptr;
}

int fail(struct pfestat_req *req, int error) {
  // The request is gone after this. An error of 0 is valid too and means there was nothing to ask,
  // leaving the caller with an empty result.
  pfestat_req_destroy(req);
  return error;
}

struct dfw_t *filter_lookup(uint32_t index) {
  if (dfw_tables == nullptr) return nullptr;
  return static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
}

// The replication record a query or reset of `index` is decided by: the
// filter's, or the routing socket's filter head's. 0, ENOENT, or -1 when a
// program of target 2 is asked (nothing to do).
int filter_record(uint32_t index, struct dfw_t **found, struct rts_ifstate **ifs) {
  *found = filter_lookup(index);
  *ifs = nullptr;
  if (*found != nullptr) {
    if ((*found)->dfw_program != nullptr && (*found)->dfw_program[kTargetOffset] == kTargetNoEngine) return -1;
    *ifs = static_cast<struct rts_ifstate *>((*found)->dfw_ifstate);
    return 0;
  }
  gencfg_t *head = dfw_get_filter_head(index);
  if (head == nullptr) return ENOENT;
  *ifs = head->gencfg_ifs;
  return 0;
}

// Sends a built query to the mask, flushes it and expects the final blocks.
int send_query(struct pfestat_req *req, uint16_t subtype, void *msg, uint64_t mask) {
  if (int e = peer_send_multi(lo(mask), hi(mask), msg); e != 0) return e;
  if (int e = peer_flush_multi(lo(mask), hi(mask)); e != 0) return e;
  // The 1 is the same value dfw_pfe_common_handler passes to pfestat_req_receive when a peer's
  // reply has ended.
  return pfestat_req_expect(req, kFw, subtype, 1, lo(mask), hi(mask));
}

// The counter and PSA queries' common steps after the request is made.
struct counter_query {
  uint16_t subtype;
  uint32_t index;
  const char *name;
  uint32_t namelen;
  uint32_t start;
  // Goes only into the PSA message; counter queries pass 0.
  uint32_t selector;
  int kind;
};

void fill_name(uint8_t *at, const char *name, uint32_t namelen) {
  // A name longer than 128 bytes is cut and gets no terminator, so the reader depends on the
  // length field sent with it. Callers zero the message first, which clears the bytes behind a
  // shorter name.
  if (name != nullptr && namelen != 0) memcpy(at, name, namelen < kNameMax ? namelen : kNameMax);
}

int counter_query_run(struct dfw_pfe_req *q, const counter_query &c, struct mbuf **chain) {
  struct pfestat_req *req = &q->dq_head;
  const bool psa = c.subtype == kPsa;
  struct dfw_t *filter;
  struct rts_ifstate *ifs;
  // A replica answers success with no data. For counters this is decided before the index is
  // looked up, for PSA after it, so an unknown index on a replica gives 0 for counters but ENOENT
  // for PSA.
  if (!psa && qrv_cap_p->replica) return fail(req, 0);
  const int found = filter_record(c.index, &filter, &ifs);
  if (found == -1) return fail(req, 0);
  if (found != 0) return fail(req, found);
  if (psa && qrv_cap_p->replica) return fail(req, 0);
  // The filter's replication record decides which peers are asked.
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(kFw, c.subtype, kAnySlot, kAnyClass, &mask, ifs); e != 0)
    return fail(req, e);
  const uint32_t len = psa ? kPsaQueryLen : kQueryLen;
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kFw, c.subtype, static_cast<int>(len), kAnySlot, kAnyClass));
  if (b == nullptr) return fail(req, ENOMEM);
  memset(b, 0, len);
  const uint16_t id = static_cast<uint16_t>(pfestat_req_id(req));
  const uint16_t namelen = static_cast<uint16_t>(c.namelen < kNameMax ? c.namelen : kNameMax);
  // The two layouts differ throughout: PSA has the request id at 0 and the name at 19, the counter
  // query has them at 8 and 28.
  if (psa) {
    put16(b, id);
    put32(b + 4, c.start);
    put32(b + 8, c.selector);
    put32(b + 12, c.index);
    put16(b + 16, namelen);
    b[18] = static_cast<uint8_t>(c.kind);
    fill_name(b + 19, c.name, namelen);
  } else {
    put16(b + 8, id);
    put32(b + 16, c.start);
    put32(b + 20, c.index);
    b[24] = static_cast<uint8_t>(c.kind);
    put16(b + 26, namelen);
    fill_name(b + 28, c.name, namelen);
  }
  if (int e = send_query(req, c.subtype, b, mask); e != 0) return fail(req, e);
  if (int e = dfw_re_fwstats_get(req, ifs); e != 0) return fail(req, e);
  // PSA passes no filter, so a filter changed during the wait is noticed for counter queries only.
  const int e = dfw_pfe_request_wait(psa ? nullptr : filter, q);
  // The request is still pending and will be finished by its callbacks; destroying it here would
  // pull it from under the replies.
  if (e == EAGAIN) return EAGAIN;
  take_result(q, e == 0 ? chain : nullptr);
  pfestat_req_destroy(req);
  return e;
}

int reset(uint16_t subtype, uint32_t index, const char *name, uint32_t namelen) {
  struct rts_ifstate *ifs = nullptr;
  // A given index goes by that filter's record. Index 0 names no filter, so the first filter in
  // the table, or failing that the first filter head, supplies the record that selects the peers;
  // with neither there is nothing to reset.
  if (index != 0) {
    struct dfw_t *filter;
    const int found = filter_record(index, &filter, &ifs);
    if (found == -1) return 0;
    if (found != 0) return found;
  } else {
    uint32_t first = 0;
    auto *f = dfw_tables != nullptr
                  ? static_cast<struct dfw_t *>(itable32_getnext(dfw_tables, nullptr, &first, ITABLE_WALK_ALL))
                  : nullptr;
    if (f != nullptr) {
      ifs = static_cast<struct rts_ifstate *>(f->dfw_ifstate);
    } else {
      gencfg_t *head = dfw_get_next_filter_head(0);
      if (head == nullptr) return 0;
      ifs = head->gencfg_ifs;
    }
  }
  uint64_t mask = 0;
  if (int e = peer_get_multi_slot_ifs_mask(kFw, subtype, kAnySlot, kAnyClass, &mask, ifs); e != 0) return e;
  auto *b = static_cast<uint8_t *>(peer_build_ipc_slot_multi_msg(kFw, subtype, kResetLen, kAnySlot, kAnyClass));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, kResetLen);
  // No name gives 0, a 20-byte name 20 and a 200-byte name 128.
  const uint16_t nl = static_cast<uint16_t>(name != nullptr && namelen < kNameMax ? namelen : name != nullptr ? kNameMax : 0);
  put32(b, index);
  put16(b + 4, nl);
  // Set only when neither a filter nor a name was given; index 0 with a name leaves it 0.
  b[6] = index == 0 && nl == 0 ? 1 : 0;
  fill_name(b + 7, name, nl);
  if (int e = peer_send_multi(lo(mask), hi(mask), b); e != 0) return e;
  // No request is created and nothing is waited for, so 0 means that the reset was sent, not that
  // an engine carried it out.
  return peer_flush_multi(lo(mask), hi(mask));
}

// The post-process pointer also serves as a type mark: dfw_pfe_request_lookup compares it before
// casting a request to dfw_pfe_req.
const struct pfestat_callbacks kCallbacks = {nullptr, dfw_pfe_request_postprocess, nullptr, dfw_pfe_request_destroy};

// Both allocators' start: the info block of the request being served.
struct pfestat_req *create(const char *who, uint16_t subtype, bool sync_only) {
  struct pfestat_info info;
  // Works only while a routing-socket request is being served, because the flags come from its
  // info block.
  if (current_rtcb == nullptr || pfestat_info_current(&info) != 0) {
    kern_log(LOG_ERR, "%s: pfestat info block not present\n", who);
    return nullptr;
  }
  // Callers that have no way to answer a socket later refuse asynchronous requests here. The
  // public getters turn the null into ENOMEM, whatever the reason was.
  if (sync_only && (info.cflags & kFlagBits) == kAsyncFlags) {
    kern_log(LOG_ERR, "%s: pfestat flags 0x%x unsupported\n", who, info.cflags);
    return nullptr;
  }
  info.subtype = subtype;
  return pfestat_req_create(sizeof(struct dfw_pfe_req), &info, &kCallbacks);
}

}  // namespace

extern "C" {

struct dfw_pfe_req *dfw_pfe_request_alloc(uint16_t subtype) {
  return fw_req(create("dfw_pfe_request_alloc", subtype, true));
}

struct dfw_pfe_req *dfw_pfe_async_request_alloc(uint16_t subtype, struct socket *so, uint32_t seq, uint8_t msgtype,
                                                uint8_t targets, uint32_t index) {
  constexpr const char *kWho = "dfw_pfe_async_request_alloc";
  struct pfestat_req *req = create(kWho, subtype, false);
  if (req == nullptr) return nullptr;
  struct dfw_pfe_req *q = fw_req(req);
  const bool no_cb = so == nullptr || so->so_pcb == nullptr;
  if (no_cb) kern_log(LOG_ERR, "%s: sotoroutecb(reply_socket) returned NULL\n", kWho);
  // Only a request that will answer its socket itself records where to send the answer; the others
  // leave dq_so alone.
  if ((req->cflags & kFlagBits) == kAsyncFlags) {
    if (no_cb) kern_log(LOG_ERR, "%s: sotoroutecb(reply_socket) returned NULL\n", kWho);
    q->dq_so = so;
    q->dq_so_gen = so != nullptr ? so->so_gen : 0;
    q->dq_seq = seq;
    q->dq_msgtype = msgtype;
    q->dq_targets = targets;
    q->dq_filter_index = index;
  }
  return q;
}

struct dfw_pfe_req *dfw_pfe_request_lookup(uint16_t id) {
  // Ids come from messages, so one may be stale; the null result becomes ENOENT in the reply
  // handlers.
  struct pfestat_req *r = pfestat_req_lookup(id);
  // An id of another kind of request names none of ours.
  return r != nullptr && r->cb.postprocess == dfw_pfe_request_postprocess ? fw_req(r) : nullptr;
}

int dfw_pfe_request_wait(struct dfw_t *filter, struct dfw_pfe_req *q) {
  // What the filter was when its engines were asked: it may be gone when
  // the wait ends.
  const uint32_t index = filter != nullptr ? filter->dfw_index : 0;
  // The generation catches a filter that was replaced at the same address and index, which
  // comparing pointers alone would miss.
  const uint32_t gen = filter != nullptr ? filter->dfw_gen : 0;
  const int af = filter != nullptr ? filter->dfw_af : 0;
  const int e = pfestat_req_wait(&q->dq_head);
  if (e != 0 || filter == nullptr) return e;
  // The address is compared first, so a filter that has left the table is not dereferenced. ENOENT
  // makes the caller discard counts that belong to the old program.
  if (filter_lookup(index) != filter || filter->dfw_gen != gen) {
    kern_log(LOG_DEBUG, "%s:Filter num=%d, af=%d got deleted/changed\n", "dfw_pfe_request_wait",
             static_cast<int>(index), af);
    return ENOENT;
  }
  return 0;
}

void dfw_pfe_request_postprocess(struct pfestat_req *req, void *) {
  struct dfw_pfe_req *q = fw_req(req);
  switch (req->subtype) {
    case kLogs: dfw_pfe_log_postprocess(q); break;
    case kCounters:
    case kPsa: dfw_pfe_counter_postprocess(q); break;
    case kRtSource:
    case kRtDest:
    case kRtRpf: dfw_pfe_rt_class_stats_postprocess(q, req->subtype); break;
    default:
      // The peers' chains stay on dq_assembly here, and the destroy callback frees them.
      kern_log(LOG_ERR, "%s: dfw request %d subtype %d not supported for post process\n",
               "dfw_pfe_request_postprocess", req->id, req->subtype);
      break;
  }
}

void dfw_pfe_request_destroy(struct pfestat_req *req, void *) {
  struct dfw_pfe_req *q = fw_req(req);
  // Frees the replies that post-processing did not consume, such as those of a request given up
  // half way.
  while (struct dfw_pfe_asm *a = q->dq_assembly) {
    q->dq_assembly = a->next;
    release_asm(a);
  }
  // In these three cases no waiting caller will collect the result, so it is freed here. After
  // take_result the pointer is null and nothing happens.
  if (q->dq_result != nullptr && (relayed(req) || asynchronous(req) || !completed(req))) {
    m_freem(q->dq_result);
    q->dq_result = nullptr;
  }
}

void dfw_sm_reply(struct socket *so, uint32_t, struct mbuf *m) {
  if (m == nullptr) return;
  auto *rp = so != nullptr ? static_cast<struct rtcb *>(so->so_pcb) : nullptr;
  // The control block must point back at the socket, otherwise it does not belong to the one that
  // asked.
  if (rp == nullptr || rp->rtcb_socket != so) {
    kern_log(LOG_ERR, "dfw_sm_reply: lost our socket");
    // Frees the whole train linked through m_nextpkt; m_freem would free just the first message.
    m_freem_list(m);
    return;
  }
  // A long answer is a train of messages, each appended on its own.
  while (m != nullptr) {
    struct mbuf *next = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    (void)rts_sockappendmsg_non_idl(m, nullptr, rp);
    m = next;
  }
}

// ---- queries ----

int dfw_pfe_counter_get(int, uint32_t index, const char *name, uint32_t namelen, uint32_t start, int kind,
                        struct mbuf **chain) {
  *chain = nullptr;
  struct rtcb *rp = current_rtcb;
  struct dfw_t *filter = filter_lookup(index);
  // An index known only through a filter head has no program here, so its targets are reported as
  // 0.
  const uint8_t targets = filter != nullptr && filter->dfw_program != nullptr ? filter->dfw_program[kTargetOffset] : 0;
  struct dfw_pfe_req *q =
      dfw_pfe_async_request_alloc(kCounters, rp != nullptr ? rp->rtcb_socket : nullptr, rp != nullptr ? rp->rtcb_seq : 0,
                                  rp != nullptr ? rp->rtcb_op : 0, targets, index);
  if (q == nullptr) return ENOMEM;
  return counter_query_run(q, {kCounters, index, name, namelen, start, 0, kind}, chain);
}

int dfw_pfe_psa_counter_get(int, uint32_t index, const char *name, uint32_t namelen, uint32_t start,
                            uint32_t selector, int kind, struct mbuf **chain) {
  *chain = nullptr;
  struct dfw_pfe_req *q = dfw_pfe_request_alloc(kPsa);
  if (q == nullptr) return ENOMEM;
  return counter_query_run(q, {kPsa, index, name, namelen, start, selector, kind}, chain);
}

int dfw_pfe_log_get(int, uint32_t index, uint32_t selector, uint32_t *count, struct mbuf **chain,
                    uint32_t time[2]) {
  *count = 0;
  *chain = nullptr;
  // Zeroed up front, so the early error returns leave defined values.
  time[0] = time[1] = 0;
  struct dfw_pfe_req *q = dfw_pfe_request_alloc(kLogs);
  if (q == nullptr) return ENOMEM;
  struct pfestat_req *req = &q->dq_head;
  uint64_t mask = 0;
  // No replication record is passed, so unlike a counter query the choice of peers does not depend
  // on the filter.
  if (int e = peer_get_multi_stats_ifs_mask(kFw, kLogs, kAnySlot, kAnyClass, &mask, nullptr); e != 0)
    return fail(req, e);
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kFw, kLogs, kQueryLen, kAnySlot, kAnyClass));
  if (b == nullptr) return fail(req, ENOMEM);
  memset(b, 0, kQueryLen);
  put16(b + 8, static_cast<uint16_t>(pfestat_req_id(req)));
  put32(b + 12, selector);
  put32(b + 20, index);
  if (int e = send_query(req, kLogs, b, mask); e != 0) return fail(req, e);
  if (int e = dfw_re_fwlog_get(req); e != 0) return fail(req, e);
  const int e = dfw_pfe_request_wait(nullptr, q);
  // Returns before dq_count is read, since post-processing may not have run yet.
  if (e == EAGAIN) return EAGAIN;
  *count = q->dq_count;
  // The engines stamp their entries from boot, as the kernel's log does.
  time[0] = static_cast<uint32_t>(boottime.tv_sec);
  time[1] = static_cast<uint32_t>(boottime.tv_usec);
  // The count was copied first because the request, and dq_count with it, is destroyed next.
  take_result(q, e == 0 ? chain : nullptr);
  pfestat_req_destroy(req);
  return e;
}

int dfw_pfe_rt_stats_get_internal(int subtype, uint16_t class_index, uint32_t ifl_index, uint8_t af, uint8_t flags,
                                  struct mbuf **answer, struct iff *iff) {
  if (answer != nullptr) *answer = nullptr;
  const auto st = static_cast<uint16_t>(subtype);
  struct dfw_pfe_req *q = dfw_pfe_request_alloc(st);
  if (q == nullptr) return ENOMEM;
  struct pfestat_req *req = &q->dq_head;
  struct rts_ifstate *family_ifs = iff != nullptr ? iff->iff_ifstate : nullptr;
  uint64_t mask_a = 0;
  if (int e = peer_get_multi_stats_ifs_mask(kFw, st, kAnySlot, kAnyClass, &mask_a, family_ifs); e != 0)
    return fail(req, e);
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kFw, st, kRtQueryLen, kAnySlot, kAnyClass));
  if (b == nullptr) return fail(req, ENOMEM);
  struct rts_ifstate *class_ifs = rtcs_get_ifs_for_stats_request(subtype, class_index);
  if (class_ifs != nullptr) {
    uint64_t mask_b = 0;
    int e = peer_get_multi_stats_ifs_mask(kFw, st, kAnySlot, kAnyClass, &mask_b, class_ifs);
    // The class table must live on the very engines the family does.
    if (e == 0 && mask_b != mask_a) e = ENOMEM;
    if (e != 0) {
      // The message has not been handed to peer_send_multi yet, so it must be freed by hand.
      peer_free_ipc(b);
      return fail(req, e);
    }
  }
  // Set before sending, because rtclass_baseline reads these four fields once the replies are in.
  q->dq_ifl_index = ifl_index;
  q->dq_family = af;
  q->dq_rc_flags = flags;
  q->dq_iff = iff;
  memset(b, 0, kRtQueryLen);
  put16(b + 8, static_cast<uint16_t>(pfestat_req_id(req)));
  put32(b + 12, ifl_index);
  put16(b + 16, class_index);
  b[18] = rt_pfe_af_to_proto(af);
  if (int e = send_query(req, st, b, mask_a); e != 0) return fail(req, e);
  if (int e = dfw_re_rt_class_stats_get(req, class_ifs, family_ifs); e != 0) return fail(req, e);
  const int e = dfw_pfe_request_wait(nullptr, q);
  if (e == EAGAIN) return EAGAIN;
  // A clear passes no answer pointer, so its sums are freed here after the baseline has been
  // stored.
  take_result(q, e == 0 ? answer : nullptr);
  pfestat_req_destroy(req);
  return e;
}

int dfw_pfe_rt_stats_get(int code, uint16_t class_index, uint32_t ifl_index, uint8_t af, uint8_t flags,
                         struct mbuf **answer, struct iff *iff) {
  return dfw_pfe_rt_stats_get_internal(code, class_index, ifl_index, af, flags, answer, iff);
}

int dfw_pfe_rt_stats_clear(int code, uint16_t class_index, uint32_t ifl_index, uint8_t af, struct iff *iff) {
  // Nothing is reset on the engines: this is an ordinary query whose summed counts become the new
  // baseline.
  return dfw_pfe_rt_stats_get_internal(code, class_index, ifl_index, af, DFW_RC_SET_BASELINE, nullptr, iff);
}

int dfw_pfe_counter_reset(int, uint32_t index, const char *name, uint32_t namelen) {
  return reset(kReset, index, name, namelen);
}

int dfw_pfe_psa_reset(int, uint32_t index, const char *name, uint32_t namelen) {
  return reset(kPsaReset, index, name, namelen);
}

// ---- replies ----

int dfw_pfe_rt_class_stats_error_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->length < kRtQueryLen) return EINVAL;
  // The id is read at byte 8, where the query put it, and not at byte 0 as in a reply block.
  const uint8_t *b = reinterpret_cast<const uint8_t *>(msg + 1);
  struct dfw_pfe_req *q = dfw_pfe_request_lookup(get16(b + 8));
  if (q == nullptr) return ENOENT;
  (void)pfestat_req_receive(&q->dq_head, 1, msg, static_cast<uint32_t>(index));
  return 0;
}

int dfw_pfe_stats_error(struct ipc_msg_hdr *msg, int index) {
  // Other errors return 0, and dfw_pfe_msg_handler logs them. For these two, the peer counts as
  // having answered with no records, so the wait does not hang on it.
  if (msg->error != kErrNotExist || (msg->subtype != kRtSource && msg->subtype != kRtDest)) return 0;
  (void)dfw_pfe_rt_class_stats_error_handler(msg, index);
  return 1;
}

int dfw_pfe_msg_relay(struct ipc_msg_hdr *msg, int index) {
  switch (msg->subtype) {
    case kLogs:
    case kCounters:
    case kRtSource:
    case kRtDest:
    case kRtRpf:
    case kPsa: {
      // Covers the two leading 16-bit fields, id and peer, which are passed on as pointers into
      // the message.
      if (msg->length < 4) return EINVAL;
      auto *b = reinterpret_cast<uint16_t *>(msg + 1);
      return pfestat_msg_relay(b, b + 1, static_cast<uint32_t>(index), msg);
    }
    default:
      kern_log(LOG_ERR, "%s: msg subtype %d not supported for relay\n", "dfw_pfe_msg_relay", msg->subtype);
      return EOPNOTSUPP;
  }
}

int dfw_pfe_block_handler(struct dfw_pfe_req *q, const uint8_t *block, uint32_t avail, uint16_t key) {
  // Returns -1 while more blocks are due, 0 when the peer's reply is whole, and otherwise an
  // error. The caller must have checked that the 24 head bytes are there.
  const block_head h = read_head(block);
  struct dfw_pfe_asm *a = nullptr;
  for (struct dfw_pfe_asm *i = q->dq_assembly; i != nullptr; i = i->next)
    if (i->key == key) {
      a = i;
      break;
    }
  int error = 0;
  // A block that claims more data than it carries or than one cluster
  // holds, or that would pass the announced total, is refused like one
  // out of order.
  const bool fits = h.len <= avail && h.len <= MCLSIZE;
  if (a != nullptr) {
    // Blocks must come in order without gaps: after block 2 only block 3 of the same reply is
    // accepted, so a repeated block is an error as well.
    if (h.id != a->head.id || h.reply_id != a->head.reply_id || h.total != a->head.total ||
        h.block != a->head.block + 1)
      error = EINVAL;
  } else if (h.block != 0) {
    // No assembly exists yet, so there is nothing to undo. Late blocks of a reply that was already
    // dropped end here too.
    return EINVAL;
  } else {
    a = static_cast<struct dfw_pfe_asm *>(malloc(sizeof *a, M_PFESTAT, M_NOWAIT | M_ZERO));
    if (a == nullptr) return ENOMEM;
    a->key = key;
    // New peers go to the front, so post-processing meets the peer that started last first, and
    // its record count bounds the sums.
    a->next = q->dq_assembly;
    q->dq_assembly = a;
  }
  // With 2000 of 3000 bytes received, a block of 1200 would make 3200 and is refused.
  if (error == 0 && (!fits || uint32_t{a->rcvd} + h.len > h.total)) error = EINVAL;
  struct mbuf *m = nullptr;
  if (error == 0) {
    a->head = h;
    m = m_getclust(M_NOWAIT, MT_DATA, 0);
    if (m == nullptr) error = ENOMEM;
  }
  if (error != 0) {
    // One bad block discards everything collected from this peer; the other peers' assemblies are
    // not affected.
    unlink_asm(q, a);
    release_asm(a);
    return error;
  }
  memcpy(mtod(m, uint8_t *), block + kBlockHead, h.len);
  // Each block fills its own cluster, which is why its length is limited to MCLSIZE.
  m->m_len = h.len;
  if (a->first == nullptr) a->first = m;
  else a->last->m_next = m;
  a->last = m;
  a->rcvd = static_cast<uint16_t>(a->rcvd + h.len);
  // A reply that announces 0 bytes is complete with its first, empty block.
  if (a->rcvd != h.total) return -1;
  a->first->m_pkthdr.len = static_cast<int>(h.total);
  return 0;
}

int dfw_pfe_common_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->length < kBlockHead) return EINVAL;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(msg + 1);
  const block_head h = read_head(b);
  struct dfw_pfe_req *q = dfw_pfe_request_lookup(h.id);
  if (q == nullptr) return ENOENT;
  // Normally the listener index stands for the peer. On a multi-chassis master, several peers can
  // reply through one index, so the number in the block head keeps their blocks apart.
  uint16_t key = static_cast<uint16_t>(index);
  if (qrv_cap_p->sys_master_mc && pfe_listener_index_to_type(index) == PFE_PEER_TYPE_LCC_RE) key = h.peer;
  // Any result but -1 ends the peer's part, including an error: a refused reply adds no data but
  // does not keep the caller waiting.
  const int r = dfw_pfe_block_handler(q, b, msg->length - kBlockHead, key);
  (void)pfestat_req_receive(&q->dq_head, r == -1 ? 0 : 1, msg, static_cast<uint32_t>(index));
  return 0;
}

int dfw_pfe_stats_reply(struct ipc_msg_hdr *msg, int index) {
  (void)dfw_pfe_msg_relay(msg, index);
  // The relay's result is ignored, so a failed relay does not stop the local assembly. An unknown
  // subtype has already been logged there.
  switch (msg->subtype) {
    case kLogs:
    case kCounters:
    case kRtSource:
    case kRtDest:
    case kRtRpf:
    case kPsa: return dfw_pfe_common_handler(msg, index);
    default: return EOPNOTSUPP;
  }
}

}  // extern "C"
