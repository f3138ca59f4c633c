// Flow aggregation towards the aggregator cards: the aggregator objects of
// the routing socket (records of type 40) sent as IPC major 28, the list
// of aggregator interfaces that follows their devices' state, and instance
// statistics queries gathered per card and answered in one routing-socket
// reply: for every card, the field-by-field sum of their answers; for one
// named card, its answer.

#include "netpfe/pfe_aggr.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/pfe_cp.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_query_table.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Carries three jobs for the aggregator cards: pushing configuration records, tracking which
// aggregator interfaces are up, and running statistics queries. aggr_pfe_update picks a sender by
// record kind; the sender gets a zeroed body from begin(), fills it in big-endian at fixed offsets
// and hands it to peer_send. The device watcher keeps the interface list, which a query without a
// device walks to ask the cards. A query parks its request in a slot of aggr_queries;
// aggr_pfe_msg_handler finds that slot again by the slot and tag in the reply, stores the answer,
// and replies once the received count reaches the sent count.
MALLOC_DEFINE(M_AGGREGATOR_PFE, "aggregator_pfe", "flow-aggregator queries and interfaces");

// Must equal the length of the agp_head list: the all-interface query sizes its client array from
// this count and then fills one element per list entry.
int agp_num_entries;

namespace {

// ---- the interface list ----

struct agp_entry {
  // Holds at most 59 characters and a terminator; the add and remove lookups compare the same 59,
  // so a longer name still matches its shortened entry.
  char name[AGGR_IFNAME_LEN];
  agp_entry *prev, *next;
};
agp_entry *agp_head;

// ---- the query table ----

struct client {
  char name[AGGR_IFNAME_LEN];
  uint8_t queried;
  // Set when this card's block has been stored; aggr_stats_sum skips clients without it, whose
  // block is still zeros.
  uint8_t answered;
  // Kept in host byte order, as the receive handler converts the counters before storing them.
  uint8_t block[AGGR_REPLY_LEN];
};
struct query_extra {
  // Cards asked and replies counted so far; the query is answered when received reaches sent.
  uint32_t sent, received;
  // Non-null marks the all-interface form: both the handler and aggr_stats_sum choose their path
  // by this pointer.
  client *clients;  // the all-interface query's, M_AGGREGATOR_PFE
  int nclients;
  uint8_t *single;  // the one-interface query's answer
};
// Installed as the table's hook for freeing what a slot owns. Resetting the struct afterwards
// clears the pointers and counts, so a second call frees nothing twice.
void release_extra(query_extra *x) {
  if (x->clients != nullptr) free(x->clients, M_AGGREGATOR_PFE);
  if (x->single != nullptr) free(x->single, M_AGGREGATOR_PFE);
  *x = {};
}
pfe_query::table<query_extra> aggr_queries{M_AGGREGATOR_PFE, "aggr_query_alloc", AGGR_QUERY_EXPIRE};

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The high half is widened before the shift, so a top byte of 0x80 or more does not shift into the
// sign bit of an int.
uint32_t get32(const uint8_t *p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
uint64_t get64(const uint8_t *p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }
// Keeps only the low 16 bits of v; put32 relies on this when it passes the whole word for its
// second half.
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
// Host-order words at `at` to big-endian in place.
void be_words(uint8_t *b, size_t at, int n) {
  // Goes through memcpy because the offset need not suit a 32-bit load. On a little-endian host
  // the value 0x01020304, stored as 04 03 02 01, becomes 01 02 03 04. Running it twice over the
  // same words there would undo the conversion.
  for (int i = 0; i < n; i++) {
    uint32_t v;
    memcpy(&v, b + at + 4 * i, 4);
    put32(b + at + 4 * i, v);
  }
}
// A name in at most 255 characters, terminated.
void put_name(uint8_t *b, const char *s) { memcpy(b, s, strnlen(s, AGGR_NAME_ROOM - 1)); }

bool aggregator_device(const ifd_t *ifd) {
  const uint8_t t = ifd->ifd_media_type;
  return t == 19 || t == 21 || t == 25;
}
uint32_t fpc_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }
uint32_t pic_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_pic; }

// Steps back from the embedded ifs member to the object that contains it. A null owner stays null
// instead of becoming a bogus address, which is what lets the senders test their object against
// null.
template <class T>
T *object_of(void *owner) {
  return owner != nullptr ? reinterpret_cast<T *>(static_cast<char *>(owner) - offsetof(T, ifs)) : nullptr;
}

// The common steps of the configuration senders: the operation check, a
// zeroed body for a peer that takes the subtype (*out NULL when it does
// not), or the errno.
int begin(struct pfe_peer *peer, const char *who, int op, int subtype, uint32_t len, uint8_t **out) {
  *out = nullptr;
  if (op != IFS_MSG_ADD && op != IFS_MSG_CHG && op != IFS_MSG_DEL) {
    kern_log(LOG_ERR, "%s(): op (%s) is not supported\n", who, rtm_op_str(op));
    return EOPNOTSUPP;
  }
  // Returning 0 with *out still null means there is nothing to send and no error, so callers must
  // test the pointer as well as the errno.
  if (!peer_need_send(peer, AGGR_MAJOR, subtype, 255, 0, 0)) return 0;
  *out = static_cast<uint8_t *>(peer_build_ipc(peer, AGGR_MAJOR, subtype, static_cast<int>(len)));
  if (*out == nullptr) return ENOMEM;
  // Senders write only the fields they have; the clearing gives names their terminator and keeps
  // stale buffer contents out of the gaps.
  memset(*out, 0, len);
  return 0;
}
// What a deleted object's record kept: its key and name.
bool saved_of(struct rts_ifstate *ifs, uint32_t *key, const char **name) {
  const uint8_t *s = rts_aggr_cfg_saved(ifs);
  if (s == nullptr) return false;
  memcpy(key, s, 4);
  *name = reinterpret_cast<const char *>(s + AGGR_INFO_KEY);
  return true;
}

// The one answer block of a query: the field-by-field sum of the answers
// (38 u64, 45 u32), the rest of the first answer.
void stats_sum(uint8_t *out, const uint8_t *block, bool first) {
  // The first answer is copied whole, which also supplies the bytes after the counters, from 484
  // (38 * 8 + 45 * 4) up to 799, including the interface name.
  if (first) {
    memcpy(out, block, AGGR_REPLY_LEN);
    return;
  }
  // Three cards reporting 10, 20 and 5 in one field leave 10, then 30, then 35. The sums are
  // unsigned and wrap on overflow; in the 32-bit fields 0xffffffff plus 2 gives 1.
  for (int i = 0; i < 38; i++) {
    uint64_t a, b;
    memcpy(&a, out + 8 * i, 8);
    memcpy(&b, block + 8 * i, 8);
    a += b;
    memcpy(out + 8 * i, &a, 8);
  }
  for (int i = 0; i < 45; i++) {
    uint32_t a, b;
    memcpy(&a, out + 304 + 4 * i, 4);
    memcpy(&b, block + 304 + 4 * i, 4);
    a += b;
    memcpy(out + 304 + 4 * i, &a, 4);
  }
}

// Returns a new block that the caller must free, or null when memory is short. The block starts
// zeroed, so a query with no stored answer yields zeros.
uint8_t *aggr_stats_sum(const query_extra &q) {
  auto *out = static_cast<uint8_t *>(malloc(AGGR_REPLY_LEN, M_AGGREGATOR_PFE, M_NOWAIT | M_ZERO));
  if (out == nullptr) return nullptr;
  if (q.clients == nullptr) {
    if (q.single != nullptr) memcpy(out, q.single, AGGR_REPLY_LEN);
    return out;
  }
  // Follows the first client that answered, not index 0: if client 0 is silent, client 1's block
  // is the one copied whole.
  bool first = true;
  for (int i = 0; i < q.nclients; i++)
    if (q.clients[i].answered) {
      stats_sum(out, q.clients[i].block, first);
      first = false;
    }
  return out;
}

// The card of an aggregator interface: the PIC of its FPC slot and PIC.
int stats_target(ifd_t *ifd, uint64_t *mask) {
  *mask = 0;
  // FPC slot 2 with PIC 1 gives 2 << 2 | 1 = 9. The PIC number has two bits here, so it must be 0
  // to 3 to stay clear of the slot bits. send_query computes the same value and the two must
  // agree.
  const int target = static_cast<int>((fpc_of(ifd) << 2) | pic_of(ifd));
  if (int e = peer_get_multi_stats_ifs_mask(AGGR_MAJOR, AGGR_IPC_STATS_QUERY, target, 1 << PFE_PEER_CLASS_PIC, mask,
                                            nullptr);
      e != 0)
    return e;
  // A lookup that succeeds but selects no peer is turned into ENOENT, so the caller does not wait
  // for an answer nobody will send.
  if (*mask != 0) return 0;
  kern_log(LOG_ERR, "%s: no pfe peer found for %s:%d\n", "send_pfe_aggr_stats_query_msg", ifd->ifd_name,
           ifd->ifd_index);
  return ENOENT;
}

}  // namespace

extern "C" {

// ---- the interface list ----

void pfe_agp_ifd_add(const char *name) {
  // A device is listed once however often it comes up, so that a query
  // for every card asks each card once.
  for (agp_entry *e = agp_head; e != nullptr; e = e->next)
    if (strncmp(e->name, name, AGGR_IFNAME_LEN - 1) == 0) return;
  // When memory is short the device is silently left off the list, and a query for all cards will
  // not ask it. M_ZERO also provides the null prev that the new head needs.
  auto *e = static_cast<agp_entry *>(malloc(sizeof(agp_entry), M_AGGREGATOR_PFE, M_NOWAIT | M_ZERO));
  if (e == nullptr) return;
  strlcpy(e->name, name, sizeof e->name);
  e->next = agp_head;
  if (agp_head != nullptr) agp_head->prev = e;
  agp_head = e;
  agp_num_entries++;
}

void pfe_agp_ifd_remove(const char *name) {
  for (agp_entry *e = agp_head; e != nullptr; e = e->next)
    if (strncmp(e->name, name, AGGR_IFNAME_LEN - 1) == 0) {
      // An entry without a predecessor is the head, so agp_head itself moves on.
      if (e->prev != nullptr) e->prev->next = e->next;
      else agp_head = e->next;
      if (e->next != nullptr) e->next->prev = e->prev;
      // The caller may have passed this entry's own name, as the loops that empty the list do, so
      // name must not be read after this point.
      free(e, M_AGGREGATOR_PFE);
      agp_num_entries--;
      return;
    }
}

// Returns 0 on every path, so a device it ignores or cannot list is never reported as an error.
int pfe_aggr_ifd_watcher(void *, int op, void *obj, uint32_t flags) {
  auto *ifd = static_cast<ifd_t *>(obj);
  if (ifd == nullptr || !aggregator_device(ifd)) return 0;
  // A deleted device leaves the list whatever state it was in.
  if (op == RTM_OP_DELETE) {
    pfe_agp_ifd_remove(ifd->ifd_name);
    return 0;
  }
  if (op != RTM_OP_CHANGE || !(flags & 0x2)) return 0;
  // Any one of the down bits takes the device off the list. Repeated changes in the same state are
  // harmless, since adding a listed name and removing an absent one both do nothing.
  if (ifd->ifd_flags & IFDF_DOWNMASK)
    pfe_agp_ifd_remove(ifd->ifd_name);
  else
    pfe_agp_ifd_add(ifd->ifd_name);
  return 0;
}

void aggr_query_clear(void) {
  aggr_queries.clear();
  while (agp_head != nullptr) pfe_agp_ifd_remove(agp_head->name);
}

void pfe_aggr_init(void) {
  // Set before the watcher is registered and before any query can be made through this setup, so
  // slots released later free their answer blocks.
  aggr_queries.release_extra = release_extra;
  if (!rts_ifdregister(0, pfe_aggr_ifd_watcher, nullptr))
    kern_log(LOG_CRIT, "couldn't register callback for IFD changes");
  while (agp_head != nullptr) pfe_agp_ifd_remove(agp_head->name);
}

// ---- the configuration senders ----

const char *aggr_ipc_get_subtype_string(int subtype) {
  switch (subtype) {
    case 1: return "Aggr. histogram";
    case 2: return "Aggr. instance";
    case 3: return "Aggr. filter";
    case 4: return "Aggr. filter fast";
    case 5: return "Aggr. config";
    case 6: return "Aggr. instance stats query";
    case 7: return "Aggr. instance stats reply";
    default: return "Unknown";
  }
}

// The body is 2320 bytes: 16 of header words, a 256-byte name field, then 256 buckets of 8 bytes
// from offset 272.
int aggr_hist_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  const auto *h = static_cast<const aggr_hist *>(obj);
  uint32_t key = 0;
  const char *name = nullptr;
  // A delete works from the saved key and name, the other two operations from the live object;
  // without its source the update is skipped with 0. An unsupported op passes this test on purpose
  // of reaching begin(), which logs it and returns EOPNOTSUPP.
  if (op == IFS_MSG_DEL ? !saved_of(ifs, &key, &name) : (op == IFS_MSG_ADD || op == IFS_MSG_CHG) && h == nullptr)
    return 0;
  uint8_t *b;
  if (int e = begin(peer, "aggr_hist_pfe_update", op, 1, 2320, &b); e != 0 || b == nullptr) return e;
  put32(b, static_cast<uint32_t>(op));
  if (op == IFS_MSG_DEL) {
    put32(b + 4, key);
    put_name(b + 16, name);
  } else {
    put32(b + 4, h->id);
    put32(b + 8, h->attr);
    put32(b + 12, h->nbuckets);
    put_name(b + 16, h->name);
    memcpy(b + 272, h->buckets, 256 * 8);
    // Each 8-byte bucket is converted as two separate 32-bit words, hence 512 words for 256
    // buckets.
    be_words(b, 272, 512);
  }
  return peer_send(peer, b);
}

int aggr_inst_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  const auto *in = static_cast<const aggr_inst *>(obj);
  uint32_t key = 0;
  const char *name = nullptr;
  if (op == IFS_MSG_DEL ? !saved_of(ifs, &key, &name) : (op == IFS_MSG_ADD || op == IFS_MSG_CHG) && in == nullptr)
    return 0;
  uint8_t *b;
  if (int e = begin(peer, "aggr_inst_pfe_update", op, 2, 1388, &b); e != 0 || b == nullptr) return e;
  put32(b, static_cast<uint32_t>(op));
  if (op == IFS_MSG_DEL) {
    // The key goes to offset 8, where an add or change puts the id; offset 4 belongs to the filter
    // id and stays zero in a delete.
    put32(b + 8, key);
    put_name(b + 32, name);
  } else {
    put32(b + 4, in->filter_id);
    put32(b + 8, in->id);
    put32(b + 12, in->nvalues);
    put16(b + 16, in->set16[0]);
    put16(b + 18, in->set16[1]);
    b[20] = in->set8[0];
    b[21] = in->set8[1];
    put32(b + 24, in->values[0]);
    put32(b + 28, in->values[1]);
    put_name(b + 32, in->name);
    put_name(b + 288, in->fspec_name);
    // This name field is shorter than the other two: it runs from 544 to 608, where the next block
    // begins.
    memcpy(b + 544, in->flt_name, strnlen(in->flt_name, AGGR_FLTNAME_ROOM - 1));
    memcpy(b + 608, in->block2, AGGR_INST_BLOCK2);
    // 192 words are 768 bytes, so the block ends at 1376, exactly where the last three words
    // start; those bring the body to 1388.
    be_words(b, 608, 64 * 3);
    memcpy(b + 1376, in->block1, AGGR_INST_BLOCK1);
    be_words(b, 1376, 3);
  }
  return peer_send(peer, b);
}

int aggr_flt_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  const auto *f = static_cast<const aggr_flt *>(obj);
  uint32_t key = 0;
  const char *name = nullptr;
  if (op == IFS_MSG_DEL ? !saved_of(ifs, &key, &name) : (op == IFS_MSG_ADD || op == IFS_MSG_CHG) && f == nullptr)
    return 0;
  uint8_t *b;
  if (int e = begin(peer, "aggr_flt_pfe_update", op, 3, 268, &b); e != 0 || b == nullptr) return e;
  put32(b, static_cast<uint32_t>(op));
  // Both forms share one layout here, with the source of id and name chosen by op; f may be null
  // in a delete and is not touched then.
  put32(b + 4, op == IFS_MSG_DEL ? key : f->id);
  put_name(b + 12, op == IFS_MSG_DEL ? name : f->name);
  return peer_send(peer, b);
}

int aggr_flft_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  const auto *f = static_cast<const aggr_flft *>(obj);
  uint32_t key = 0;
  const char *name = nullptr;
  if (op == IFS_MSG_DEL ? !saved_of(ifs, &key, &name) : (op == IFS_MSG_ADD || op == IFS_MSG_CHG) && f == nullptr)
    return 0;
  uint8_t *b;
  if (int e = begin(peer, "aggr_flft_pfe_update", op, 4, 520, &b); e != 0 || b == nullptr) return e;
  put32(b, static_cast<uint32_t>(op));
  // A delete carries only the operation, the rest of the body staying zero. The saved record must
  // still exist for it to be sent, although its key and name are not used.
  if (op != IFS_MSG_DEL) {
    put32(b + 4, f->count);
    memcpy(b + 8, f->entries, sizeof f->entries);
    be_words(b, 8, 128);
  }
  return peer_send(peer, b);
}

int aggr_cfg_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  const auto *c = static_cast<const aggr_cfg *>(obj);
  uint32_t key = 0;
  const char *name = nullptr;
  if (op == IFS_MSG_DEL ? !saved_of(ifs, &key, &name) : (op == IFS_MSG_ADD || op == IFS_MSG_CHG) && c == nullptr)
    return 0;
  uint8_t *b;
  if (int e = begin(peer, "aggr_cfg_pfe_update", op, 5, 272, &b); e != 0 || b == nullptr) return e;
  put32(b, static_cast<uint32_t>(op));
  if (op == IFS_MSG_DEL) {
    put32(b + 4, key);
    put_name(b + 16, name);
  } else {
    put32(b + 4, c->pic_id);
    put32(b + 8, c->words[0]);
    put32(b + 12, c->words[1]);
    put_name(b + 16, c->name);
  }
  return peer_send(peer, b);
}

// Owner is the address of the record's embedded ifs member, not of the object itself; object_of
// converts it for the kind found.
int aggr_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  int error;
  const int kind = rts_aggr_cfg_kind(ifs);
  switch (kind) {
    case AGGR_HIST:
      error = aggr_hist_pfe_update(peer, op, ifs, object_of<aggr_hist>(owner));
      break;
    case AGGR_INST:
      error = aggr_inst_pfe_update(peer, op, ifs, object_of<aggr_inst>(owner));
      break;
    case AGGR_FLT:
      error = aggr_flt_pfe_update(peer, op, ifs, object_of<aggr_flt>(owner));
      break;
    case AGGR_FLFT:
      error = aggr_flft_pfe_update(peer, op, ifs, object_of<aggr_flft>(owner));
      break;
    case AGGR_CFG:
      error = aggr_cfg_pfe_update(peer, op, ifs, object_of<aggr_cfg>(owner));
      break;
    default:
      kern_log(LOG_ERR, "%s(): No PFE update for cfg type (%d) \n", "aggr_pfe_update", kind);
      return 0;
  }
  // Turns the errno convention around: 1 for success, 0 for failure. A sender that had nothing to
  // send returned 0 and so also counts as success.
  return error == 0 ? 1 : 0;
}

// ---- statistics queries ----

int aggr_query_alloc(int *slot) {
  // Set here as well, so that a slot taken without pfe_aggr_init having run still releases its
  // answer blocks.
  aggr_queries.release_extra = release_extra;
  return aggr_queries.alloc(slot);
}
int aggr_query_lookup(uint32_t slot, uint16_t tag) { return aggr_queries.lookup(slot, tag); }
void aggr_query_free(int slot, int free_chain) { aggr_queries.release(slot, free_chain != 0); }
int aggr_query_busy(void) { return aggr_queries.busy(); }

static int send_query(const uint8_t *msg, ifd_t *ifd, int slot, int tag, uint64_t mask) {
  const int target = static_cast<int>((fpc_of(ifd) << 2) | pic_of(ifd));
  auto *b = static_cast<uint8_t *>(
      peer_build_ipc_stats_msg(AGGR_MAJOR, AGGR_IPC_STATS_QUERY, 16, target, 1 << PFE_PEER_CLASS_PIC));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, 16);
  // The card has to return the slot and tag in its reply, since the receive handler finds the
  // waiting query by them alone.
  put32(b + 4, static_cast<uint32_t>(slot));
  put32(b + 8, static_cast<uint32_t>(tag));
  // The peer mask is passed as two 32-bit halves: bit 33 becomes bit 1 of hi, with lo zero.
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if (int e = peer_send_multi(lo, hi, b); e != 0) return e;
  return peer_flush_multi(lo, hi);
}

int send_pfe_aggr_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int slot, int tag) {
  if (msg[6] != RTM_OP_GET) return EINVAL;
  if (ifd == nullptr) return ENOENT;
  uint64_t mask;
  if (int e = stats_target(ifd, &mask); e != 0) return e;
  return send_query(msg, ifd, slot, tag, mask);
}

int aggr_inst_stats_query_proc(ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg) {
  if (msg == nullptr || req == nullptr) return EINVAL;
  if (msg[6] != RTM_OP_GET) return EINVAL;
  int slot;
  if (int e = aggr_query_alloc(&slot); e != 0) return e;
  auto &q = aggr_queries.slots[slot];
  // The slot keeps its own copy because the answer can come after the caller is done with req.
  q.chain = m_dup(req, M_NOWAIT);
  if (q.chain == nullptr) {
    aggr_queries.release(slot, true);
    return ENOMEM;
  }
  // Recorded before any card is asked, since the handler refuses a reply whose query has no asker.
  pfe_asker_hold(&q.asker, so != nullptr ? static_cast<struct rtcb *>(so->so_pcb) : nullptr);
  // Only the low 16 bits of the sequence number are kept: 0x12345 becomes 0x2345. The handler cuts
  // the returned tag to the same width before comparing.
  q.tag = static_cast<uint16_t>(reinterpret_cast<const rts_hdr_legacy *>(msg)->rtm_seq);
  // Remembered so that the error path below can tell whether the slot still holds this query.
  const uint32_t gen = aggr_queries.gen[slot];
  int error = 0;
  if (ifd != nullptr) {
    error = send_pfe_aggr_stats_query_msg(msg, ifd, slot, q.tag);
    if (error == 0) q.x.sent = 1;
  } else if (agp_num_entries == 0) {
    // A query that reaches no card would only wait for its timeout.
    error = ENOENT;
  } else {
    // One element per listed interface; the loop below fills them without a bounds check, relying
    // on agp_num_entries matching the list.
    q.x.clients = static_cast<client *>(
        malloc(sizeof(client) * static_cast<size_t>(agp_num_entries), M_AGGREGATOR_PFE, M_NOWAIT | M_ZERO));
    if (q.x.clients == nullptr) {
      aggr_queries.release(slot, true);
      return ENOMEM;
    }
    for (agp_entry *e = agp_head; e != nullptr; e = e->next) {
      client &c = q.x.clients[q.x.nclients++];
      strlcpy(c.name, e->name, sizeof c.name);
      ifd_t *d = ifd_find(c.name, static_cast<unsigned>(strlen(c.name)));
      // A listed name with no device keeps its element but is not counted in sent, so the query
      // does not wait for it.
      if (d == nullptr) continue;
      uint64_t mask;
      // The first failure gives up the whole query, even if earlier cards were already asked; the
      // slot is then released below and the errno returned.
      if ((error = stats_target(d, &mask)) != 0 || (error = send_query(msg, d, slot, q.tag, mask)) != 0) break;
      c.queried = 1;
      q.x.sent++;
    }
    if (error == 0 && q.x.sent == 0) error = ENOENT;  // no card asked: as above
  }
  if (error != 0) {
    // Releases the slot only if it is in use under the same generation; otherwise it may already
    // belong to another query, which must not be dropped.
    if (aggr_queries.slots[slot].in_use && aggr_queries.gen[slot] == gen) aggr_queries.release(slot, true);
    return error;
  }
  // The slot stays occupied after this return, and the receive handler delivers the answer later.
  if (pfe_query::nonblocking(so)) return 0;
  // Read before sleeping, because the device may be gone on waking. The check passed to sleep()
  // looks the index up and compares pointers, never reading through ifd; without a device it
  // always returns false.
  const uint32_t index = ifd != nullptr ? ifd->ifd_index : 0;
  return aggr_queries.sleep(slot, "get-aggregator-stats", AGGR_QUERY_EXPIRE, "aggr_inst_stats_query_proc",
                            [&] { return ifd != nullptr && ifd_lookup_index(index) != ifd; });
}

// ---- the receive handler ----

int aggr_pfe_msg_handler(struct ipc_msg_hdr *msg, int) {
  const uint8_t *body = reinterpret_cast<const uint8_t *>(msg + 1);
  // A failed operation is only logged and reported as handled; it neither counts as an answer nor
  // touches a waiting query.
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "AGGREGATOR: op %u (%s) failed; err %u (%s)\n", msg->subtype,
             aggr_ipc_get_subtype_string(msg->subtype), msg->error, pfe_ipc_get_error_string(msg->error));
    return 0;
  }
  if (msg->type != AGGR_MAJOR) {
    kern_log(LOG_ALERT, "AGGREGATOR: Got unexpected message type %u\n", msg->type);
    return 0;
  }
  if (msg->subtype != AGGR_IPC_STATS_REPLY) return EOPNOTSUPP;
  // Checked before the copy below, which reads the full 800 bytes of the body.
  if (msg->length < AGGR_REPLY_LEN) {
    kern_log(LOG_ERR, "AGGREGATOR: short message %u (%s): %u bytes, %u expected\n", msg->subtype,
             aggr_ipc_get_subtype_string(msg->subtype), msg->length, AGGR_REPLY_LEN);
    return EINVAL;
  }
  uint8_t r[AGGR_REPLY_LEN];
  // Works on a local copy, so the byte order is converted without altering the received message.
  // The text past the counters is left as it came.
  memcpy(r, body, sizeof r);
  for (int i = 0; i < 38; i++) {
    const uint64_t v = get64(r + 8 * i);
    memcpy(r + 8 * i, &v, 8);
  }
  for (int i = 0; i < 45; i++) {
    const uint32_t v = get32(r + 304 + 4 * i);
    memcpy(r + 304 + 4 * i, &v, 4);
  }
  uint32_t s32, t32;
  // These are two of the 32-bit words converted just above, at 304 + 4 * 8 = 336 and 304 + 4 * 11
  // = 348, so they must be read after that loop.
  memcpy(&s32, r + 336, 4);
  memcpy(&t32, r + 348, 4);
  const uint16_t slot = static_cast<uint16_t>(s32), tag = static_cast<uint16_t>(t32);
  if (!aggr_queries.lookup(slot, tag)) {
    kern_log(LOG_INFO, "AGGREGATOR: state reply id (%u) out of range\n", slot);
    return ENOENT;
  }
  auto &q = aggr_queries.slots[slot];
  if (q.asker.rp == nullptr) {
    kern_log(LOG_INFO, "AGGREGATOR: socket invalid at state reply id (%u)\n", slot);
    return ENOENT;
  }
  // The name field fills the last 60 bytes, 740 to 799, and may lack a terminator; the compare and
  // the log format below are both bounded for that reason.
  const char *name = reinterpret_cast<const char *>(r + AGGR_REPLY_NAME);
  if (q.x.clients != nullptr) {
    client *c = nullptr;
    for (int i = 0; i < q.x.nclients && c == nullptr; i++)
      if (strncmp(q.x.clients[i].name, name, AGGR_IFNAME_LEN) == 0)
        c = &q.x.clients[i];
    if (c == nullptr) {
      kern_log(LOG_ERR, "Unable to find matching client (%.*s)\n", AGGR_IFNAME_LEN, name);
    } else {
      // A later answer under the same name replaces the earlier block.
      memcpy(c->block, r, sizeof r);
      c->answered = 1;
    }
  } else if (q.x.single == nullptr &&
             (q.x.single = static_cast<uint8_t *>(malloc(AGGR_REPLY_LEN, M_AGGREGATOR_PFE, M_NOWAIT))) != nullptr) {
    // Only the first answer is kept for a one-interface query; single being set blocks any later
    // one.
    memcpy(q.x.single, r, sizeof r);
  }
  // With three cards asked, the first two replies stop here and the third goes on to build the
  // answer.
  if (++q.x.received < q.x.sent) return 0;
  uint8_t *answer = aggr_stats_sum(q.x);
  // The callback takes over the request chain: it goes to the reply, or is freed when no sum could
  // be allocated. The sum itself stays owned by this function and is freed afterwards.
  aggr_queries.answer(slot, [&](struct rtcb *rp, struct mbuf *chain, query_extra &) {
    if (answer != nullptr)
      aggr_inst_stats_reply(rp, chain, answer);
    else if (chain != nullptr)
      m_freem(chain);
  });
  if (answer != nullptr) free(answer, M_AGGREGATOR_PFE);
  return 0;
}

}  // extern "C"
