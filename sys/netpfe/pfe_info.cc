// Questions routing-socket clients ask about the forwarding-engine peers.
// Peer information selects one peer by type and index (or the next one).
// Statistics of a forwarding engine come from the kernel's cache of the
// engine's last answer or from the engines themselves, collected with a
// multi-peer request; in a multi-chassis system the line-card chassis
// routing engines ask their own engines and relay every answer. The
// down-map probe hands a client's probe to one engine and its answer, an
// error or a time-out after two seconds back to the client; at most one
// probe waits per engine.

#include "netpfe/pfe_info.h"

#include "netpfe/pfe_peer.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/re_msg.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_pfeinfo.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
// Peer selection feeds both the peer-information and the statistics queries. A statistics query
// attaches a context to a request, sends commands and waits; the reply handler stores what arrives
// in that context, and postprocessing picks one reply, refreshes the peer's cache and, when nobody
// waits, answers the socket. Down-map probes live on one global list and are found by id. A probe
// ends through its reply, its time-out, the loss of its engine or the departure of its client, and
// each of these paths unlinks the record before freeing it.
uint32_t pfe_dwn_next_request_id = 1;
// In seconds; dwn_pend multiplies it by hz. A change affects probes sent afterwards, not timers
// already running.
int pfe_dwn_map_reply_timeout = 2;
}

namespace {

// ---- byte order of the wire layouts ----

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Writing byte by byte gives big-endian order on any host and puts no alignment demand on the
// destination.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
// The copies through a local variable allow fields at unaligned addresses.
void swap16(uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  v = ntohs(v);
  memcpy(p, &v, 2);
}
void swap32(uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  v = ntohl(v);
  memcpy(p, &v, 4);
}
void swap64(uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}
// The count is in elements, not bytes. A width other than 2 or 4 is handled as 8.
void swap_run(uint8_t *p, int width, int count) {
  for (int i = 0; i < count; i++, p += width) {
    if (width == 2) swap16(p);
    else if (width == 4) swap32(p);
    else swap64(p);
  }
}
// Host and network order are each other's swap: one routine converts both ways.
void probe_reply_swap(uint8_t *payload, uint32_t words) {
  // The word count must be passed in host order, because the copy of it in the payload changes
  // form during the swap. The caller has to have checked that 8 + 4 * words bytes are there.
  swap32(payload);
  swap_run(payload + 4, 2, 2);
  swap_run(payload + 8, 4, static_cast<int>(words));
}

// ---- the statistics kinds ----

struct stats_kind {
  uint8_t type;
  // The command's subtype and the subtype its answer carries; pfe_msg_pfestats_cmd sends the first
  // and registers the second as expected.
  uint16_t cmd, reply;
  uint16_t len;    // the reply payload; 0 for remote objects
  // Byte offsets in the reply of the request id, the peer index and the one-byte peer type. They
  // let the reply handler treat the differing layouts alike.
  uint16_t id_off, index_off, type_off;
  // Fills a block from what the kernel holds for the peer. Null for remote objects, which
  // pfestats_request therefore refuses to answer from the cache.
  void (*fill)(const struct pfe_peer *peer, void *dst, size_t len);
  void (*to_host)(uint8_t *payload);
  uint8_t *(*cache)(struct pfe_peer *peer);
};

void traffic_to_host(uint8_t *p) {
  // The 25 counters of 8 bytes end at byte 200, where 31 words begin. The bytes at 324 to 327 and
  // 364 to 387 are left as they came; 388 and 390 hold the request id and peer index.
  swap_run(p, 8, 25);
  swap_run(p + 200, 4, 31);
  swap_run(p + 328, 4, 9);
  swap_run(p + 388, 2, 2);
}
void option_to_host(uint8_t *p) {
  // The request id and peer index come first here, then a word and 16 counters that end at byte
  // 136, where the one-byte peer type needs no swap.
  swap_run(p, 2, 2);
  swap32(p + 4);
  swap_run(p + 8, 8, 16);
}
void icmp_to_host(uint8_t *p) {
  swap_run(p, 2, 2);
  swap_run(p + 8, 8, 20);
}
void remote_to_host(uint8_t *p) {
  // Only the leading 12 bytes are converted, apart from the type byte at 4 and its neighbour; the
  // objects behind them stay as received.
  swap_run(p, 2, 2);
  swap16(p + 6);
  swap32(p + 8);
}

// These accessors return storage inside the peer, which pfestats_request_postprocess overwrites
// with the chosen reply.
uint8_t *traffic_cache(struct pfe_peer *p) { return p->peer_traffic_stats; }
uint8_t *option_cache(struct pfe_peer *p) { return p->peer_option_stats; }
uint8_t *icmp_cache(struct pfe_peer *p) { return p->peer_icmp_stats; }
uint8_t *icmp6_cache(struct pfe_peer *p) { return p->peer_icmp6_stats; }

// A length of 0 marks remote objects, whose replies vary in size and take the pfe_remote_objs_copy
// path. Type 5 has no row, so a query for it ends in EOPNOTSUPP.
constexpr stats_kind kKinds[] = {
    {1, 3, 4, PFE_STATS_TRAFFIC_LEN, 388, 390, 392, pfe_peer_fill_traffic_stats, traffic_to_host, traffic_cache},
    {2, 5, 6, PFE_STATS_OPTION_LEN, 0, 2, 136, pfe_peer_fill_option_stats, option_to_host, option_cache},
    {3, 7, 8, PFE_STATS_ICMP_LEN, 0, 2, 4, pfe_peer_fill_icmp_stats, icmp_to_host, icmp_cache},
    {4, 15, 16, PFE_STATS_ICMP_LEN, 0, 2, 4, pfe_peer_fill_icmp6_stats, icmp_to_host, icmp6_cache},
    {6, 35, 36, 0, 0, 2, 4, nullptr, remote_to_host, nullptr},
};

const stats_kind *kind_of_type(uint8_t type) {
  for (const stats_kind &k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}
const stats_kind *kind_of_reply(uint16_t subtype) {
  for (const stats_kind &k : kKinds)
    if (k.reply == subtype) return &k;
  return nullptr;
}
const stats_kind *kind_of_cmd(uint16_t subtype) {
  for (const stats_kind &k : kKinds)
    if (k.cmd == subtype) return &k;
  return nullptr;
}

// Never 0, because the result serves as a divisor and as the number of reply slots and selection
// entries.
uint32_t lcc_slots() { return qrv_router_max_lcc_slots > 0 ? static_cast<uint32_t>(qrv_router_max_lcc_slots) : 1; }

uint32_t pfe_per_lcc() {
  if (sys_platform_max_pfe_per_lcc != nullptr) return sys_platform_max_pfe_per_lcc();
  // Without a platform hook the slots are divided evenly: 8 slots over 4 chassis give 2 each. With
  // 2 slots over 4 chassis the division gives 0, which is raised to 1 because pfe_get divides by
  // it.
  const uint32_t per = static_cast<uint32_t>(qrv_router_max_fpc_slots) / lcc_slots();
  return per != 0 ? per : 1;
}

int peer_index_of(const struct pfe_peer *p) { return peer_index(p); }

struct pfe_peer *peer_at(uint32_t type, uint32_t index) {
  // Type and index are both range-checked before the table is touched, so callers can pass values
  // taken from a message. A null result can also mean an empty slot.
  if (type >= PFE_PEER_NUM_TYPES || pfe_peers[type] == nullptr || index >= pfe_type_max_index(type)) return nullptr;
  return pfe_peers[type][index];
}

// ---- contexts ----

// A context of `size` bytes as counted on the wire side, data behind it.
struct pfe_stats_ctx *ctx_alloc(uint32_t size) {
  // The size counts the header as PFES_HDR_LEN, while the structure in memory has its own size, so
  // the header part is exchanged here. The size must not be below PFES_HDR_LEN, or the subtraction
  // would wrap.
  auto *c = static_cast<struct pfe_stats_ctx *>(
      malloc(sizeof(struct pfe_stats_ctx) + (size - PFES_HDR_LEN), M_PFESTAT, M_NOWAIT | M_ZERO));
  if (c == nullptr) return nullptr;
  c->bufsize = static_cast<uint16_t>(size);
  c->block = reinterpret_cast<uint8_t *>(c + 1);
  return c;
}
// A slot begins with a 16-bit peer index in host order and the peer type in byte 2; the reply data
// follows at PFES_SLOT_DATA.
uint8_t *ctx_slot(struct pfe_stats_ctx *c, uint32_t i) { return reinterpret_cast<uint8_t *>(c + 1) + PFES_SLOT_LEN * i; }

// ---- the answer of a request that did not wait ----

void answer_socket(struct socket *so, struct mbuf *m) {
  // The room is measured and the record appended under one hold of the lock, so no other record
  // can take the space in between.
  SOCKBUF_LOCK(&so->so_rcv);
  const long room = sbspace(&so->so_rcv);
  // An answer that does not fit is dropped without notice to the client; nobody waits here who
  // could be given an error.
  if (m->m_pkthdr.len != 0 && m->m_pkthdr.len > room) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(m);
    return;
  }
  sbappendrecord_locked(&so->so_rcv, m);
  // This call releases the buffer's lock, which is why no unlock follows.
  sorwakeup_locked(so);
}

// ---- down-map probes ----

struct dwn_map_req {
  struct rtcb_release rel;  // first: the control block's detach finds it by this
  struct dwn_map_req *next, *prev;
  // Carried in the probe and returned in the reply. Timer and reply both find the record by this
  // number and not by its address.
  uint32_t id;
  // The client's own value, handed back with the answer so that the client can match it.
  uint32_t value;
  struct rtcb *rp;
  struct pfe_peer *peer;
  struct callout_handle timo;
};
struct dwn_map_req *dwn_map_head, *dwn_map_tail;  // in the order sent

// The record must be on the list: for one that is not, the null links would make it overwrite the
// head and the tail.
void dwn_unlink(struct dwn_map_req *r) {
  if (r->prev != nullptr) r->prev->next = r->next;
  else dwn_map_head = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  else dwn_map_tail = r->prev;
  r->next = r->prev = nullptr;
}

void dwn_release_hook(struct dwn_map_req *r) {
  if (r->rp == nullptr) return;
  // Walking by the address of each link lets the first entry and later ones be removed in the same
  // way.
  for (struct rtcb_release **pp = &r->rp->rtcb_release; *pp != nullptr; pp = &(*pp)->rr_next)
    if (*pp == &r->rel) {
      *pp = r->rel.rr_next;
      break;
    }
}

// Expects a record already off the pending list, with its timer stopped or fired; only the control
// block's hook is undone here.
void dwn_free(struct dwn_map_req *r) {
  dwn_release_hook(r);
  free(r, M_PFEIPC);
}

struct dwn_map_req *dwn_find(uint32_t id) {
  for (struct dwn_map_req *r = dwn_map_head; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

void dwn_cancel(struct dwn_map_req *r) {
  // The argument has to equal the one given to timeout, the id cast to a pointer, or the timer
  // would not be matched. A timer that still fires after the record is freed looks up the id and
  // finds nothing.
  untimeout(pfe_dwn_map_reply_timo, reinterpret_cast<void *>(static_cast<uintptr_t>(r->id)), r->timo);
}

// The client's socket closes: its probes go without an answer.
void dwn_client_gone(struct rtcb_release *rr, struct rtcb *) {
  // The cast works only while rel is the first member.
  auto *r = reinterpret_cast<struct dwn_map_req *>(rr);
  dwn_unlink(r);
  // Clears the mark so that the engine can be probed again.
  if (r->peer != nullptr) r->peer->peer_dwn_map_pending = 0;
  dwn_cancel(r);
  free(r, M_PFEIPC);  // the detaching control block drops its list itself
}

void dwn_pend(struct dwn_map_req *r, bool mark) {
  if (mark) r->peer->peer_dwn_map_pending = 1;
  r->timo = timeout(pfe_dwn_map_reply_timo, reinterpret_cast<void *>(static_cast<uintptr_t>(r->id)),
                    pfe_dwn_map_reply_timeout * hz);
  r->prev = dwn_map_tail;
  if (dwn_map_tail != nullptr) dwn_map_tail->next = r;
  else dwn_map_head = r;
  dwn_map_tail = r;
  // Without a control block there is no hook, and the probe ends by reply, time-out or loss of the
  // engine.
  if (r->rp != nullptr) {
    r->rel.rr_release = dwn_client_gone;
    r->rel.rr_next = r->rp->rtcb_release;
    r->rp->rtcb_release = &r->rel;
  }
}

// Sends one probe of `len` bytes, copied from the chain and put in the
// engine's order by `to_wire` (handed the buffer and the probe's id), and
// keeps it pending; `mark` marks the engine as probed.
template <typename ToWire>
int dwn_send(struct pfe_peer *peer, struct mbuf *m, uint32_t len, uint32_t value, bool mark, ToWire to_wire) {
  if (!peer_need_send(peer, PFE_DWN_MAP_MSG_TYPE, PFE_DWN_MAP_SUBTYPE, PFE_NO_SLOT, 0, 0)) return EOPNOTSUPP;
  // The record is allocated before the message is built and sent, so that no probe goes out that
  // could not be tracked.
  auto *r = static_cast<struct dwn_map_req *>(malloc(sizeof(struct dwn_map_req), M_PFEIPC, M_NOWAIT | M_ZERO));
  if (r == nullptr) return ENOMEM;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, PFE_DWN_MAP_MSG_TYPE, PFE_DWN_MAP_SUBTYPE,
                                                  static_cast<int>(len)));
  if (b == nullptr) {
    free(r, M_PFEIPC);
    return ENOMEM;
  }
  r->id = pfe_dwn_next_request_id++;
  r->value = value;
  r->rp = current_rtcb;
  r->peer = peer;
  // Zeroes the last, partly used word before the copy so that no stale bytes go out as padding:
  // with a length of 58, bytes 56 to 59 are cleared and the copy then fills 56 and 57.
  memset(b + (len & ~3u), 0, (len & 3) != 0 ? 4 : 0);
  m_copydata(m, 0, static_cast<int>(len), b);
  // Runs after the copy, since it overwrites fields of the copied probe, among them the place of
  // the id.
  to_wire(b, r->id);
  if (int error = peer_send(peer, b); error != 0) {
    // The record is on no list, has no timer and no hook yet, so a plain free is enough.
    free(r, M_PFEIPC);
    return error;
  }
  dwn_pend(r, mark);
  return 0;
}

// The answer without a payload.
void dwn_answer(struct dwn_map_req *r, int error) {
  // On a replica nothing is sent from here, so a time-out or the loss of an engine passes without
  // an answer.
  if (!qrv_cap_p->replica) rts_pfe_dwn_map_send_rsp(r->value, r->rp, static_cast<uint8_t>(error), nullptr);
}

}  // namespace

// ---- peer selection ----

extern "C" struct pfe_get_result *pfe_get_result_alloc(void) {
  // The structure already holds the first entry, hence one less than the slot count. The
  // allocation may sleep and does not return null, so callers do not test the result.
  const size_t n = sizeof(struct pfe_get_result) + sizeof(struct pfe_peer *) * (lcc_slots() - 1);
  return static_cast<struct pfe_get_result *>(malloc(n, M_PFESTAT, M_WAITOK | M_ZERO));
}

extern "C" void pfe_get_result_free(struct pfe_get_result *result) { free(result, M_PFESTAT); }

extern "C" int pfe_get(int op, uint32_t peer_type, uint32_t index, uint32_t flags, struct pfe_get_result *result) {
  const uint32_t room = lcc_slots();
  result->count = 0;
  // A get-next starts one past the given index; later types start at 0 through the loop's idx = 0.
  uint32_t idx = op == PFE_OP_GETNEXT ? index + 1 : index;
  auto passes = [flags](const struct pfe_peer *p) {
    if (p == nullptr) return false;
    // With the attached flag the state must be exactly attached; without it any state other than 0
    // will do.
    if (flags & PFE_GET_ATTACHED ? p->peer_attach_state != PFE_ATTACH_ATTACHED : p->peer_attach_state == 0)
      return false;
    return !(flags & PFE_GET_ACTIVE) || if_pfe_state_active(p);
  };
  for (uint32_t t = peer_type; t < PFE_PEER_NUM_TYPES; t++, idx = 0) {
    // Types that cannot be selected are passed over, as are types without statistics when the
    // caller asks for statistics types.
    if (!peertype_is_capab(t, PEERTYPE_CAPAB_NO_SELECT) &&
        !((flags & PFE_GET_STATS_TYPES) && !peertype_is_capab(t, PEERTYPE_CAPAB_STATS))) {
      uint32_t st = t, si = idx;
      const bool all_lcc = (flags & PFE_GET_ALL_LCC) && pfe_peers[PFE_PEER_TYPE_LCC_RE] != nullptr;
      // Engines behind line-card chassis are reached through the chassis routing engine, so the
      // selection moves to that peer type. With 2 engines per chassis, engine index 5 becomes
      // chassis 2.
      if (all_lcc && peertype_is_capab(t, PEERTYPE_CAPAB_LCC_RELAYED)) {
        st = PFE_PEER_TYPE_LCC_RE;
        si = idx / pfe_per_lcc();
      }
      if (pfe_peers[st] != nullptr) {
        const uint8_t limit = static_cast<uint8_t>(pfe_type_max_index(st));
        for (;;) {
          struct pfe_peer *p = peer_at(st, si);
          // The result never holds more than the entries pfe_get_result_alloc made room for;
          // further matches are passed over.
          if (passes(p) && result->count < room) result->peers[result->count++] = p;
          if (op != PFE_OP_GETNEXT) break;
          // A get-next normally stops at its first match. When all chassis are asked for, it goes
          // on and gathers the other matching peers of the same type.
          if (result->count != 0 && !all_lcc) break;
          if (++si >= limit) break;
        }
      }
      if (result->count != 0) break;
    }
    if (op != PFE_OP_GETNEXT) break;
  }
  return result->count;
}

extern "C" int pfeinfo_request(int op, uint8_t peer_type, uint8_t peer_index, uint8_t *record) {
  struct pfe_get_result *res = pfe_get_result_alloc();
  int error = 0;
  const int n = pfe_get(op, peer_type, peer_index, 0, res);
  if (n == 0) {
    error = ENOENT;
  } else if (n > 1) {
    // Cannot arise with flags of 0, where at most one peer is selected; the check guards the use
    // of the first entry alone.
    kern_log(LOG_ERR, "%s: pfe_get returned multiple matches (%d): unexpected\n", "pfeinfo_request", n);
    error = EINVAL;
  } else {
    struct pfe_peer *p = res->peers[0];
    pfe_peer_fill_info(p, record);
    if (p->peer_attach_state == PFE_ATTACH_ATTACHED) {
      pfe_peer_fill_counters(p, record);
    } else {
      // For a peer that is not attached, the identity stays but the counter areas are zeroed
      // instead of filled. The record must reach at least byte 67556, where the last of these
      // areas ends (67204 + 2 * 176).
      memset(record + 4, 0, PFE_PEER_RCV_TABLE_LEN);
      memset(record + 1864, 0, 4);
      memset(record + 1888, 0, 4);
      memset(record + 1924, 0, PFE_IPC_STAT_TYPES * PFE_IPC_STAT_SUBTYPES * 8);
      memset(record + 67204, 0, 2 * 176);
    }
  }
  pfe_get_result_free(res);
  return error;
}

// ---- statistics queries ----

extern "C" struct pfestats_req *pfestats_request_lookup(uint16_t id) {
  // The cast depends on the generic request head being the first member of pfestats_req.
  return reinterpret_cast<struct pfestats_req *>(pfestat_req_lookup(id));
}

extern "C" void pfestats_request_destroy(struct pfestat_req *head, void *) {
  auto *req = reinterpret_cast<struct pfestats_req *>(head);
  if ((head->cflags & PFESTAT_CF_RELAY) && (head->flags & PFESTAT_STATE_MASK) != PFESTAT_STATE_COMPLETE)
    (void)re_msg_pfestat_close(head);
  // The request owns its context until someone takes it and sets the field to null, as
  // pfestats_request and the postprocessing do; otherwise it is freed here.
  if (req->ctx != nullptr) free(req->ctx, M_PFESTAT);
  req->ctx = nullptr;
}

extern "C" void pfestats_request_postprocess(struct pfestat_req *head, void *) {
  auto *req = reinterpret_cast<struct pfestats_req *>(head);
  struct pfe_stats_ctx *c = req->ctx;
  // With no stored reply there is nothing to choose, and the count of 0 later makes a waiting
  // caller return ENOENT.
  if (c == nullptr || c->nreplies == 0) return;
  uint32_t best = 0;
  for (uint32_t i = 1; i < c->nreplies; i++) {
    const uint8_t *s = ctx_slot(c, i), *b = ctx_slot(c, best);
    uint16_t si, bi;
    memcpy(&si, s, 2);
    memcpy(&bi, b, 2);
    // Replies arrive in any order, so the lowest type and then the lowest index wins, which keeps
    // get-next in order: of (2, 4), (2, 1) and (3, 0) the second is chosen.
    if (s[2] < b[2] || (s[2] == b[2] && si < bi)) best = i;
  }
  const uint8_t *slot = ctx_slot(c, best);
  uint16_t index;
  memcpy(&index, slot, 2);
  c->peer_index = index;
  c->peer_type = slot[2];
  // The context now describes the winning slot; its data stays in place and only the pointer
  // moves.
  c->block = ctx_slot(c, best) + PFES_SLOT_DATA;
  if (c->peer_type < 1 || c->peer_type > 26 || c->peer_index > pfe_type_max_index(c->peer_type)) {
    kern_log(LOG_ERR, "%s: %d replies recvd, but min peer type %d index %d is invalid\n",
             "pfestats_request_postprocess", c->nreplies, c->peer_type, c->peer_index);
    // Dropping the count turns an invalid winner into "no reply" for the caller that waits.
    c->nreplies = 0;
    return;
  }
  const stats_kind *k = kind_of_type(c->type);
  if (struct pfe_peer *p = peer_at(c->peer_type, c->peer_index); p != nullptr && k != nullptr && k->cache != nullptr)
    memcpy(k->cache(p), c->block, c->len);
  if ((head->cflags & PFESTAT_CF_NOWAIT) && req->so != nullptr) {
    struct mbuf *m = nullptr;
    // Detaching the context first keeps pfestats_request_destroy from freeing it a second time.
    req->ctx = nullptr;  // the answer consumes it
    if (rts_pfesmput(&m, c) == 0 && m != nullptr) answer_socket(req->so, m);
  }
}

extern "C" struct pfestats_req *pfestats_request_alloc(uint8_t stats_type, struct pfe_stats_ctx *ctx) {
  struct pfestat_info info;
  if (pfestat_info_current(&info) != 0) {
    kern_log(LOG_ERR, "%s: pfestat info block not present\n", "pfestats_request_alloc");
    return nullptr;
  }
  info.subtype = stats_type;
  // Remote objects get no postprocessing: their context holds one block and not slots, and
  // pfe_remote_objs_copy has already kept the lowest peer.
  const struct pfestat_callbacks cb = {nullptr, stats_type != 6 ? pfestats_request_postprocess : nullptr, nullptr,
                                       pfestats_request_destroy};
  auto *req = reinterpret_cast<struct pfestats_req *>(pfestat_req_create(sizeof(struct pfestats_req), &info, &cb));
  if (req == nullptr) return nullptr;
  // The request owns the context from here on. On the null returns above it does not, and the
  // caller frees the context itself.
  req->ctx = ctx;
  // A relayed request comes from another routing engine, so there is no local client socket to
  // answer or to watch.
  if (!(info.cflags & PFESTAT_CF_RELAY)) {
    req->so = current_rtcb->rtcb_socket;
    // Closing the socket aborts the request, which then answers nothing.
    pfestat_req_track_socket(&req->head, req->so);
  }
  return req;
}

extern "C" int pfe_msg_pfestats_cmd(struct pfe_peer *peer, struct pfestats_req *req, int subtype,
                                    const uint8_t *selector, uint32_t len) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, PFE_STATS_MSG_TYPE, subtype, static_cast<int>(8 + len)));
  if (b == nullptr) return ENOMEM;
  // The selector's last word is cleared along with the header: a selector of 5 bytes clears 16, so
  // the padding behind it goes out as zeros.
  memset(b, 0, 8 + ((len + 3) & ~3u));
  put16(b, req->head.id);
  put32(b + 4, len);
  if (len != 0) memcpy(b + 8, selector, len);
  if (int error = peer_send(peer, b); error != 0) return error;
  if (int error = peer_flush(peer); error != 0) return error;
  uint16_t reply = static_cast<uint16_t>(subtype);
  if (const stats_kind *k = kind_of_cmd(static_cast<uint16_t>(subtype)); k != nullptr)
    reply = k->reply;
  else
    kern_log(LOG_ERR, "%s: unexpected ipc_subtype %d\n", "pfe_msg_pfestats_cmd", subtype);
  // One bit per peer in a 64-bit mask, passed on as two halves: peer index 35 gives a low half of
  // 0 and a high half of 8.
  const uint64_t bit = uint64_t{1} << peer_index(peer);
  return pfestat_req_expect(&req->head, PFE_STATS_MSG_TYPE, reply, 0, static_cast<uint32_t>(bit),
                            static_cast<uint32_t>(bit >> 32));
}

extern "C" int pfe_msg_re_pfestats(struct pfe_peer *peer, struct pfestats_req *req) {
  struct rtcb *rp = current_rtcb;
  struct mbuf *m = rp != nullptr ? rp->rtcb_curmsg : nullptr;
  if (m == nullptr) {
    kern_log(LOG_ERR, "%s: req id %d type %d subtype %d: no rtsock mbuf\n", "pfe_msg_re_pfestats", req->head.id,
             req->head.type, req->head.subtype);
    return EINVAL;
  }
  // The client's own routing message is relayed whole, so the other routing engine can run the
  // same query on its engines.
  const int len = m->m_pkthdr.len;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, PFE_STATS_MSG_TYPE, PFE_STATS_RELAYED_REQ, len));
  if (b == nullptr) return ENOMEM;
  m_copydata(m, 0, len, b);
  // Bytes 28 to 31 are overwritten only if the message reaches that far. They tell the other side
  // not to wait, mark the request as relayed and give the id under which its answers are matched.
  if (len >= 32) {
    const uint16_t cflags = PFESTAT_CF_NOWAIT | PFESTAT_CF_RELAY, id = req->head.id;
    memcpy(b + 28, &cflags, 2);
    memcpy(b + 30, &id, 2);
  }
  if (int error = peer_send(peer, b); error != 0) return error;
  if (int error = peer_flush(peer); error != 0) return error;
  const uint64_t bit = uint64_t{1} << peer_index(peer);
  return pfestat_req_expect(&req->head, 20, 7, 0, static_cast<uint32_t>(bit), static_cast<uint32_t>(bit >> 32));
}

extern "C" int pfestats_request(int op, uint32_t seq, uint8_t who, uint8_t type, uint8_t peer_index,
                                uint8_t peer_type, struct pfe_stats_ctx **out, const uint8_t *data, uint32_t len) {
  const stats_kind *k = kind_of_type(type);
  if (k == nullptr) return EOPNOTSUPP;
  // Room for one slot per chassis, since in a multi-chassis system each one may answer; remote
  // objects use one block of fixed size instead.
  const uint32_t size = type != 6 ? PFES_HDR_LEN + PFES_SLOT_LEN * lcc_slots() : PFES_REMOTE_SIZE;
  struct pfe_stats_ctx *c = ctx_alloc(size);
  if (c == nullptr) return ENOMEM;
  struct pfestats_req *req = pfestats_request_alloc(type, c);
  if (req == nullptr) {
    free(c, M_PFESTAT);
    return ENOMEM;
  }
  struct pfe_get_result *sel = pfe_get_result_alloc();
  int n = 0;
  // A value of 1 reads the cache, 2 asks the engines, and 3 asks them but falls back to the cache
  // when no attached, active engine is selected.
  if (who == 2 || who == 3) {
    uint32_t flags = PFE_GET_ATTACHED | PFE_GET_ACTIVE | PFE_GET_STATS_TYPES;
    if (qrv_multichassis_state > 0) flags |= PFE_GET_ALL_LCC;
    n = pfe_get(op, peer_type, peer_index, flags, sel);
  }
  if ((who == 3 && n == 0) || who == 1) {
    // Recording the fallback as 1 makes the context tell the client that the data came from the
    // cache.
    who = 1;
    n = pfe_get(op, peer_type, peer_index, PFE_GET_STATS_TYPES, sel);
  }
  int error = 0;
  if (n == 0) {
    error = ENOENT;
  } else if (n > 1 && (op == PFE_OP_GET || who == 1)) {
    kern_log(LOG_ERR, "%s: pfe_get returned %d matches, op %d who %d: expected one match\n", "pfestats_request", n,
             op, who);
    error = EINVAL;
  }
  if (error == 0) {
    c->op = static_cast<uint8_t>(op);
    c->seq = seq;
    c->kind = who;
    c->type = type;
    c->len = k->len;
    if (who == 1) {
      // Remote objects have no cached form and no fill routine, so this test must come before the
      // call through k->fill.
      if (type == 6) {
        error = EINVAL;
      } else {
        struct pfe_peer *p = sel->peers[0];
        c->peer_type = static_cast<uint16_t>(p->peer_type);
        c->peer_index = static_cast<uint16_t>(p->peer_index);
        // The cache counts as the stored reply, so that a request that does
        // not wait is answered from it too.
        uint8_t *slot = ctx_slot(c, 0);
        memcpy(slot, &c->peer_index, 2);
        slot[2] = static_cast<uint8_t>(c->peer_type);
        c->block = slot + PFES_SLOT_DATA;
        k->fill(p, c->block, k->len);
        c->nreplies = 1;
        error = pfestat_req_wait(&req->head);
      }
    } else {
      // The first failed send ends the loop, and the request is destroyed below even if other
      // peers were already asked.
      for (int i = 0; i < n && error == 0; i++) {
        struct pfe_peer *p = sel->peers[i];
        error = peer_class(p) == PFE_PEER_CLASS_RE ? pfe_msg_re_pfestats(p, req)
                                                   : pfe_msg_pfestats_cmd(p, req, k->cmd, data, len);
      }
      if (error == 0) error = pfestat_req_wait(&req->head);
      // The request may be gone when it runs on.
      if (error == 0 && req->ctx->nreplies == 0) error = ENOENT;
    }
  }
  // EAGAIN means that the request lives on without this caller and will answer the socket itself,
  // so neither it nor its context may be touched.
  if (error != EAGAIN) {
    if (error == 0) {
      *out = req->ctx;
      // The caller takes over the context. It is read from the request and not from c, because
      // pfe_remote_objs_copy may have replaced it with a larger one.
      req->ctx = nullptr;
    }
    pfestat_req_destroy(&req->head);
  }
  pfe_get_result_free(sel);
  return error;
}

// ---- statistics replies ----

extern "C" void pfestats_msg_relay_private(uint16_t *id_field, uint16_t *peer_field, uint32_t peer_index,
                                           uint8_t *type_field, uint8_t peer_type, struct ipc_msg_hdr *msg) {
  struct pfestat_req *req = nullptr;
  // Works on fields still in network order, hence the ntohs, and must run before the handler
  // converts the payload. Requests that were not relayed are left alone.
  if (pfestat_req_get(ntohs(*id_field), &req) != 0 || !(req->cflags & PFESTAT_CF_RELAY)) return;
  // The raw values are kept and restored after the forward, because the local handler still needs
  // the original id to find its request.
  const uint16_t id = *id_field, index = *peer_field;
  const uint8_t type = *type_field;
  *id_field = htons(req->relay_id);
  *peer_field = htons(static_cast<uint16_t>(peer_index));
  *type_field = peer_type;
  struct pfe_peer *peer = peer_at(peer_type, peer_index);
  // The forward turns the header to network order only once it has a
  // frame to send; the local handler gets it back as it was either way.
  const struct ipc_msg_hdr head = *msg;
  (void)if_pfe_message_forward_to_scc(peer, msg, peer != nullptr ? peer_index_of(peer) : 0);
  *msg = head;
  *id_field = id;
  *peer_field = index;
  *type_field = type;
}

extern "C" int pfe_remote_objs_copy(struct ipc_msg_hdr *msg, struct pfestats_req *req, uint16_t peer_index,
                                    uint8_t peer_type) {
  struct pfe_stats_ctx *c = req->ctx;
  if (c == nullptr) return 0;
  const uint8_t *payload = reinterpret_cast<const uint8_t *>(msg + 1);
  const uint8_t t = payload[4];
  uint16_t i;
  memcpy(&i, payload + 2, 2);
  // Only the lowest peer is kept: with (2, 3) held, a reply from (2, 1) replaces it and one from
  // (2, 5) is ignored without an error.
  if (c->nreplies != 0 && !(t < c->peer_type || (t == c->peer_type && i < c->peer_index))) return 0;
  // On the system master a chassis routing engine only relays, so the identity in the payload is
  // used. Otherwise the peer that delivered the message is the source.
  if (qrv_cap_p->sys_master_mc && peer_type == PFE_PEER_TYPE_LCC_RE) {
    c->peer_type = t;
    c->peer_index = i;
  } else {
    c->peer_type = peer_type;
    c->peer_index = peer_index;
  }
  const uint32_t need = msg->length + PFES_HDR_LEN;
  if (c->bufsize < need) {
    if (need > PFES_REMOTE_SIZE) {
      kern_log(LOG_ERR, "size %d unsupported for remote stateless messages \n", static_cast<int>(need));
      return ENOMEM;
    }
    struct pfe_stats_ctx *n = ctx_alloc(PFES_REMOTE_SIZE);
    if (n == nullptr) return ENOMEM;
    // Copies the fields before the block pointer; the pointer itself must refer to the new
    // allocation, and the old data is about to be replaced anyway.
    memcpy(n, c, offsetof(struct pfe_stats_ctx, block));
    n->bufsize = PFES_REMOTE_SIZE;
    free(c, M_PFESTAT);
    // Both references have to move to the new context, as the old one has just been freed.
    req->ctx = c = n;
  }
  c->block = reinterpret_cast<uint8_t *>(c + 1);
  memcpy(c->block, payload, msg->length);
  c->len = msg->length;
  c->nreplies++;
  return 0;
}

extern "C" int pfe_stats_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "PFE stats msg op %u failed (err %u)\n", msg->subtype, msg->error);
    return EINVAL;
  }
  struct pfe_peer *peer = pfe_listener_index_to_peer(index);
  if (peer == nullptr) {
    kern_log(LOG_ALERT, "PFE stats msg subtype %d idx %d: null peer\n", msg->subtype, index);
    return EINVAL;
  }
  const stats_kind *k = kind_of_reply(msg->subtype);
  if (k == nullptr) {
    kern_log(LOG_ALERT, "PFE stats msg subtype %u unsupported\n", msg->subtype);
    return EOPNOTSUPP;
  }
  // A reply shorter than its layout is refused before anything reads it.
  const uint32_t need = k->len != 0 ? k->len : PFE_STATS_REMOTE_HDR;
  if (msg->length < need) {
    kern_log(LOG_ERR, "PFE stats msg subtype %u: %u bytes, %u expected\n", msg->subtype, msg->length, need);
    return EINVAL;
  }
  uint8_t *payload = reinterpret_cast<uint8_t *>(msg + 1);
  const uint16_t pindex = static_cast<uint16_t>(peer->peer_index);
  const uint8_t ptype = static_cast<uint8_t>(peer->peer_type);
  // The relay comes first because it sends the payload on in network order; to_host then changes
  // it in place.
  pfestats_msg_relay_private(reinterpret_cast<uint16_t *>(payload + k->id_off),
                             reinterpret_cast<uint16_t *>(payload + k->index_off), pindex, payload + k->type_off, ptype,
                             msg);
  k->to_host(payload);
  uint16_t id;
  memcpy(&id, payload + k->id_off, 2);
  struct pfestats_req *req = pfestats_request_lookup(id);
  if (req != nullptr && k->len == 0) {
    // An error here returns before the request is told of the reply, so this peer still counts as
    // outstanding.
    if (int error = pfe_remote_objs_copy(msg, req, pindex, ptype); error != 0) return error;
  } else if (req != nullptr) {
    struct pfe_stats_ctx *c = req->ctx;
    // The reply is stored only if it is of the kind asked for, fits the slot data and finds a free
    // slot. One that is not stored still counts as received below.
    if (c != nullptr && c->type == k->type && c->len >= k->len && c->nreplies < lcc_slots()) {
      uint8_t *slot = ctx_slot(c, c->nreplies++);
      uint16_t si = pindex;
      uint8_t st = ptype;
      // As for remote objects, a reply relayed by a chassis routing engine is filed under the
      // engine named in the payload.
      if (qrv_cap_p->sys_master_mc && ptype == PFE_PEER_TYPE_LCC_RE) {
        memcpy(&si, payload + k->index_off, 2);
        st = payload[k->type_off];
      }
      memcpy(slot, &si, 2);
      slot[2] = st;
      memcpy(slot + PFES_SLOT_DATA, payload, k->len);
    }
  }
  // Reached for a request that has already ended, such as one whose client closed; the reply is
  // dropped.
  if (req == nullptr) return ENOENT;
  (void)pfestat_req_receive(&req->head, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

// ---- down-map probes ----

extern "C" int pfe_dwn_map_pending_count(void) {
  int n = 0;
  for (struct dwn_map_req *r = dwn_map_head; r != nullptr; r = r->next) n++;
  return n;
}

extern "C" int pfe_dwn_map_request(struct pfe_peer *peer, struct mbuf **mp, uint32_t body_len, uint32_t value) {
  if (!if_pfe_state_open(peer)) return EHOSTUNREACH;
  // The mark is set by dwn_pend and cleared wherever a probe ends, which limits an engine to one
  // probe at a time.
  if (peer->peer_dwn_map_pending) {
    kern_log(LOG_DEBUG, "%s: NHDB probe request already pending on fpc-slot %d\n", "pfe_dwn_map_request",
             static_cast<int>(peer->peer_slot));
    return EBUSY;
  }
  // On failure m_pullup frees the chain and *mp becomes null, so the caller must go by *mp
  // afterwards and not by an earlier copy.
  if ((*mp)->m_len < PFE_DWN_MAP_CONTIG && (*mp = m_pullup(*mp, PFE_DWN_MAP_CONTIG)) == nullptr) return ENOBUFS;
  uint8_t *body = mtod(*mp, uint8_t *);
  // The words to convert must lie inside the probe.
  const uint32_t words = body[47];
  // With 3 words the probe needs at least 56 + 12 = 68 bytes. The chain must also hold body_len
  // bytes, since m_copydata copies that many.
  if (56 + 4 * words > body_len || body_len > m_length(*mp, nullptr)) return EINVAL;
  return dwn_send(peer, *mp, body_len, value, true, [words](uint8_t *b, uint32_t id) {
    // Only the outgoing copy is changed; the client's message keeps its host order. The id goes in
    // first in host order and is then swapped with the other fields.
    memcpy(b + 32, &id, 4);
    swap32(b + 32);
    swap32(b + 36);
    swap_run(b + 40, 2, 3);
    swap_run(b + 56, 4, static_cast<int>(words));
  });
}

extern "C" int pfe_dwn_map_lcc_request(struct pfe_peer *peer, struct mbuf **mp, uint32_t len, uint32_t value) {
  if (peer == nullptr || peer->peer_type != PFE_PEER_TYPE_LCC_RE) {
    kern_log(LOG_DEBUG, "%s: lcc request called on non-lcc (type %d) peer\n", "pfe_dwn_map_lcc_request",
             peer != nullptr ? static_cast<int>(peer->peer_type) : -1);
    return EINVAL;
  }
  if (!if_pfe_state_open(peer)) return EHOSTUNREACH;
  if ((*mp)->m_len < PFE_DWN_MAP_LCC_CONTIG && (*mp = m_pullup(*mp, PFE_DWN_MAP_LCC_CONTIG)) == nullptr)
    return ENOBUFS;
  if (len > m_length(*mp, nullptr)) return EINVAL;
  // The chassis peer is not marked as probed, so several relayed probes can be pending on it at
  // once.
  return dwn_send(peer, *mp, len, value, false, [](uint8_t *b, uint32_t id) { memcpy(b + 28, &id, 4); });
}

extern "C" void pfe_dwn_map_process_pfe_rsp(struct pfe_peer *peer, uint8_t *payload, uint32_t len, uint8_t error) {
  if (len < 4) return;  // not even the probe's id
  uint32_t id;
  memcpy(&id, payload, 4);
  id = ntohl(id);
  uint32_t words = 0, extra = 0;
  bool whole = len >= 8;
  if (whole) {
    words = get16(payload + 4);
    extra = get16(payload + 6);
    // The reply must hold its 8-byte head, the words and the extra bytes: 2 words and 5 extra
    // bytes need a length of 21.
    whole = 8 + 4 * words + extra <= len;
  }
  struct dwn_map_req *r = dwn_find(id);
  // A reply after the time-out finds no record and is dropped, as the client has already had its
  // answer.
  if (r == nullptr) return;
  dwn_unlink(r);
  if (r->peer != nullptr) r->peer->peer_dwn_map_pending = 0;
  dwn_cancel(r);
  // Engine code 6 becomes ENOMEM and other non-zero codes EINVAL, so the client sees errno values
  // and not the engine's own.
  int mapped = error == 0 ? 0 : error == 6 ? ENOMEM : EINVAL;
  // A reply from a peer other than the one probed ends the probe with EINVAL.
  if (r->peer != peer) mapped = EINVAL;
  // A reply that announces more than it carries is refused.
  if (error == 0 && !whole) mapped = EINVAL;
  // Only a complete, successful reply is converted, since the swap touches every word the reply
  // announces.
  const bool convert = error == 0 && whole;
  if (convert) probe_reply_swap(payload, words);
  if (qrv_cap_p->replica) {
    // The master chassis applies its own time-out to a reply refused here.
    if (error != 0 || whole) {
      // The master knows the probe by the client's value and not by the local id, so the value
      // replaces the id before the reply is forwarded.
      const uint32_t v = htonl(r->value);
      memcpy(payload, &v, 4);
      if (convert) {
        // The payload is in host order at this point, so the value is written in host order too
        // and the second swap returns the whole reply to network order.
        memcpy(payload, &r->value, 4);
        probe_reply_swap(payload, words);
      }
      (void)if_pfe_message_forward_ipc_data_to_scc(peer, payload);
    }
  } else if (mapped != 0) {
    rts_pfe_dwn_map_send_rsp(r->value, r->rp, static_cast<uint8_t>(mapped), nullptr);
  } else {
    struct pfe_dwn_map_answer a;
    memcpy(&a.w0, payload, 2);
    memcpy(&a.w1, payload + 2, 2);
    a.count = static_cast<uint16_t>(words);
    a.extra_len = static_cast<uint16_t>(extra);
    // Both pointers lead into the received payload, so they hold only for the duration of the call
    // below.
    a.idx = reinterpret_cast<const uint32_t *>(payload + 8);
    a.extra = payload + 8 + 4 * words;
    rts_pfe_dwn_map_send_rsp(r->value, r->rp, 0, &a);
  }
  // Comes last because the answer still uses the record's control block and value.
  dwn_free(r);
}

extern "C" void pfe_dwn_map_reply_timo(void *arg) {
  // The argument is the probe's id. If the probe ended while the timer was on its way, the lookup
  // fails and nothing happens.
  struct dwn_map_req *r = dwn_find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
  if (r == nullptr) return;
  dwn_unlink(r);
  if (r->peer != nullptr) r->peer->peer_dwn_map_pending = 0;
  kern_log(LOG_DEBUG, "%s: Pending dwn map req (id %u) timed out\n", "pfe_dwn_map_reply_timo", r->id);
  // No cancel is needed, as the timer has just fired; the answer goes out before the record is
  // freed.
  dwn_answer(r, ETIMEDOUT);
  dwn_free(r);
}

extern "C" void pfe_dwn_map_pfe_down(struct pfe_peer *peer) {
  peer->peer_dwn_map_pending = 0;
  struct dwn_map_req *gone = nullptr;
  for (struct dwn_map_req *r = dwn_map_head, *next; r != nullptr; r = next) {
    // Saved first, because unlinking clears the record's links.
    next = r->next;
    if (r->peer != peer) continue;
    dwn_unlink(r);
    // The records are gathered on a private list, reusing their next link, so that no walk of the
    // pending list is under way while answers are sent. The list is built from the front, so the
    // latest probe is answered first.
    r->next = gone;
    gone = r;
  }
  while (gone != nullptr) {
    struct dwn_map_req *r = gone;
    gone = r->next;
    kern_log(LOG_INFO, "%s: Cancelling pending dwn map req (id %u) since PFE is down", "pfe_dwn_map_pfe_down", r->id);
    dwn_cancel(r);
    dwn_answer(r, ENOENT);
    dwn_free(r);
  }
}

extern "C" void pfe_dwn_map_delete_pending_req(struct rtcb *rp) {
  for (struct dwn_map_req *r = dwn_map_head, *next; r != nullptr; r = next) {
    next = r->next;
    if (r->rp != rp) continue;
    dwn_unlink(r);
    if (r->peer != nullptr) r->peer->peer_dwn_map_pending = 0;
    dwn_cancel(r);
    // Ends the control block's probes without an answer. Unlike dwn_client_gone, it also takes
    // each hook off the control block's list, which here is not being torn down by the caller's
    // walk.
    dwn_free(r);
  }
}
