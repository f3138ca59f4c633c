// Flow collection towards the services cards: the collector configuration
// objects of the routing socket (records of type 33) sent as IPC major 25
// (the input-interface-to-collector map as monitoring subtype 19),
// statistics queries towards the card of a collector interface, and what
// the cards send: answers, notices and alarms for the routing socket's
// listeners.

#include "netpfe/pfe_cp.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_query_table.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_COLLECTOR_QUERY, "collector_query", "flow-collector statistics queries");

namespace {

struct no_extra {};
// Collector queries need no data of their own per slot, so the table gets an empty type. The
// lifetime is 0 here and is filled in by cp_query_alloc.
pfe_query::table<no_extra> cp_queries{M_COLLECTOR_QUERY, "cp_query_alloc", 0};

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
uint64_t get64(const uint8_t *p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }
// Stores the low 16 bits of v, which is why put32 can pass the whole word for its second half.
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
// n big-endian words of `width` bytes at `at` to host order in place.
void host_words(uint8_t *b, size_t at, int n, int width) {
  for (int i = 0; i < n; i++) {
    uint8_t *p = b + at + static_cast<size_t>(width) * i;
    if (width == 8) {
      // The value goes through a local and memcpy because the buffer is a byte array with no
      // alignment promise.
      const uint64_t v = get64(p);
      memcpy(p, &v, 8);
    } else {
      const uint32_t v = get32(p);
      memcpy(p, &v, 4);
    }
  }
}
// Copies at most room - 1 bytes and writes no terminator. It relies on the builders having zeroed
// the body; in an unzeroed buffer the text would run on.
void put_text(uint8_t *b, const char *s, size_t room) { memcpy(b, s, strnlen(s, room - 1)); }

template <class T>
T *object_of(void *owner) {
  // The chain hands over a pointer to the ifs member inside the object, so its offset is
  // subtracted to reach the object. Null is kept as null instead of becoming a bogus address.
  return owner != nullptr ? reinterpret_cast<T *>(static_cast<char *>(owner) - offsetof(T, ifs)) : nullptr;
}

int unsupported(const char *who, int op) {
  kern_log(LOG_ERR, "%s(): op (%s) is not supported\n", who, rtm_op_str(op));
  return EOPNOTSUPP;
}

// A zeroed body for every PIC that takes the subtype (*out NULL when the
// peer does not): 0 or ENOMEM.
int build_any(struct pfe_peer *peer, int type, int subtype, uint32_t len, uint8_t **out) {
  *out = nullptr;
  // A peer that does not take the subtype is no error: the result is 0 with *out null, and the
  // senders then return without sending.
  if (!peer_need_send(peer, type, subtype, 255, 0, 0)) return 0;
  *out = static_cast<uint8_t *>(peer_build_ipc(peer, type, subtype, static_cast<int>(len)));
  if (*out == nullptr) return ENOMEM;
  memset(*out, 0, len);
  return 0;
}
// The same for the peer that hosts FPC slot `fpc`, PIC `pic` only.
int build_hosted(struct pfe_peer *peer, int type, int subtype, uint32_t len, uint32_t fpc, uint32_t pic,
                 uint8_t **out) {
  *out = nullptr;
  // A PIC peer is addressed by slot and PIC packed together, others by slot alone. Slot 3, PIC 1
  // gives 13 for a PIC peer and 3 otherwise. The PIC number has two bits, so it must be 0 to 3.
  const uint32_t byte = peer->peer_class == PFE_PEER_CLASS_PIC ? (fpc << 2) | pic : fpc;
  if (!peer_need_send(peer, type, subtype, static_cast<int>(byte), 0, 1 << peer->peer_class)) return 0;
  *out = static_cast<uint8_t *>(peer_build_ipc(peer, type, subtype, static_cast<int>(len)));
  if (*out == nullptr) return ENOMEM;
  memset(*out, 0, len);
  return 0;
}
// A null body means there is nothing to send and counts as success.
int send_built(struct pfe_peer *peer, uint8_t *b) { return b != nullptr ? peer_send(peer, b) : 0; }

uint32_t fpc_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }
uint32_t pic_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_pic; }

bool short_msg(const struct ipc_msg_hdr *msg, uint32_t want) {
  // Longer messages are accepted and their extra bytes ignored; only a short one is logged and
  // refused.
  if (msg->length >= want) return false;
  kern_log(LOG_ERR, "COLLECTOR: short message %u (%s): %u bytes, %u expected\n", msg->subtype,
           cp_ipc_get_subtype_string(msg->subtype), msg->length, want);
  return true;
}

}  // namespace

extern "C" {

const char *rtm_op_str(int op) {
  static const char *const kNames[] = {"",         "add",   "change",     "delete",      "get",
                                       "get-next", "clear", "delete-all", "add-and-get", "change-and-get"};
  // The names are indexed by operation number, 0 being the empty string. Numbers outside 0 to 9
  // give "unknown", so the result can go straight into a log format.
  return op >= 0 && op <= 9 ? kNames[op] : "unknown";
}

const char *cp_ipc_get_subtype_string(int subtype) {
  switch (subtype) {
    case 1: return "Config add";
    case 2: return "Config change";
    case 3: return "Config delete";
    case 4: return "File spec update";
    case 5: return "Input intf to file map add";
    case 6: return "Input intf to file map delete";
    case 9: return "SNMP dest unavailable";
    case 10: return "SNMP file transfer fail";
    case 11: return "SNMP generic overload";
    case 12: return "SNMP mem overload";
    case 14: return "Query PIC stats";
    case 15: return "Reply PIC stats";
    case 16: return "Query file stats";
    case 17: return "Reply file stats";
    default: return "Unknown";
  }
}

int cp_check_ifd_ifl(const char *name, ifd_t **ifdp, ifl_t **iflp) {
  // An empty name is not looked up and ends as ENOENT. The length is bounded by CP_IFNAME_LEN, so
  // a name that fills its field needs no terminator.
  ifd_t *ifd = name[0] != '\0' ? ifd_find(name, static_cast<unsigned>(strnlen(name, CP_IFNAME_LEN))) : nullptr;
  if (ifd == nullptr) {
    kern_log(LOG_DEBUG, "%s(): ifd for %s doesnt exist\n", "cp_check_ifd_ifl", name);
    return ENOENT;
  }
  ifl_t *ifl = nullptr;
  // Unit 0 is required only of interfaces whose name starts with "cp". Others succeed with a null
  // unit, which callers that need a collector interface must test for.
  if (strncmp(name, "cp", 2) == 0 && (ifl = ifl_find(ifd, 0)) == nullptr) {
    kern_log(LOG_DEBUG, "%s(): ifl for %s.%d doesnt exist\n", "cp_check_ifd_ifl", name, 0);
    return ENOENT;
  }
  // The outputs are written only on success, so after ENOENT the caller's variables keep their old
  // values.
  if (ifdp != nullptr) *ifdp = ifd;
  if (iflp != nullptr) *iflp = ifl;
  return 0;
}

// ---- the configuration senders ----

int cp_params_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  if (op != IFS_MSG_ADD && op != IFS_MSG_CHG && op != IFS_MSG_DEL) return unsupported("cp_params_pfe_update", op);
  const auto *p = static_cast<const cp_params_t *>(obj);
  const cp_delrec *d = op == IFS_MSG_DEL ? rts_cp_cfg_delrec(ifs) : nullptr;
  // A delete works from the delete record alone and may come with a null object; add and change
  // need the object. If the needed one is missing, nothing is sent and 0 is returned.
  if (op == IFS_MSG_DEL ? d == nullptr : p == nullptr) return 0;
  uint8_t *b;
  // The chain operation doubles as the IPC subtype, so its values must match the subtypes the
  // cards expect.
  if (int e = build_any(peer, CP_MAJOR, op, CP_PARAMS_MSG_LEN, &b); e != 0 || b == nullptr) return e;
  if (op == IFS_MSG_DEL) {
    // A delete has the same length as an add, but only the index at offset 8 is set and the rest
    // stays zero.
    put32(b + 8, d->index);
  } else {
    put32(b, p->v1);
    put32(b + 4, p->v2);
    put32(b + 8, p->index);
    for (int i = 0; i < 3; i++) put32(b + 12 + 4 * i, p->v3[i]);
    put_text(b + 24, p->sstr, CP_SSTR_LEN);
    put_text(b + 88, p->str, CP_STR_LEN);
    // Two destination blocks follow at offset 344. Each is 772 bytes, a word and three texts
    // spaced 256 apart (4 + 3 * 256), so the second starts at 1116.
    for (int i = 0; i < 2; i++) {
      uint8_t *dst = b + 344 + 772 * i;
      put32(dst, p->dst_value[i]);
      put_text(dst + 4, p->dst_s1[i], CP_STR_LEN);
      put_text(dst + 260, p->dst_s2[i], CP_STR_LEN);
      put_text(dst + 516, p->dst_s3[i], CP_STR_LEN);
    }
  }
  return send_built(peer, b);
}

int cp_params_cmtmkr_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  // Markers can be added or deleted but not changed. A change is logged and refused.
  if (op != IFS_MSG_ADD && op != IFS_MSG_DEL) return unsupported("cp_params_cmtmkr_pfe_update", op);
  const auto *m = static_cast<const cmt_marker_t *>(obj);
  const cp_delrec *d = op == IFS_MSG_DEL ? rts_cp_cfg_delrec(ifs) : nullptr;
  if (op == IFS_MSG_DEL ? d == nullptr : m == nullptr) return 0;
  uint8_t *b;
  const int subtype = op == IFS_MSG_ADD ? CP_IPC_CMT_MARKER : CP_IPC_CFG_DELETE;
  if (int e = build_any(peer, CP_MAJOR, subtype, 4, &b); e != 0 || b == nullptr) return e;
  // One word is the whole message: the marker's value when added, the recorded index when deleted.
  put32(b, op == IFS_MSG_ADD ? m->value : d->index);
  return send_built(peer, b);
}

int cp_fspec_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  if (op != IFS_MSG_ADD && op != IFS_MSG_CHG && op != IFS_MSG_DEL) return unsupported("cp_fspec_pfe_update", op);
  const auto *f = static_cast<const fspec_params_t *>(obj);
  const cp_delrec *d = op == IFS_MSG_DEL ? rts_cp_cfg_delrec(ifs) : nullptr;
  if (op == IFS_MSG_DEL ? d == nullptr : f == nullptr) return 0;
  uint32_t n = 0;
  // The entry count is the smaller of the stated count and the whole entries that fit the table's
  // length, so the copy below stays inside the table. Without a table, or on delete, n is 0 and
  // just the 8-byte head is sent.
  if (op != IFS_MSG_DEL && f->table != nullptr) n = f->count < f->length / CP_FSPEC_ENTRY ? f->count : f->length / CP_FSPEC_ENTRY;
  uint8_t *b;
  if (int e = build_any(peer, CP_MAJOR, CP_IPC_FSPEC, 8 + CP_FSPEC_ENTRY * n, &b); e != 0 || b == nullptr) return e;
  put32(b, op == IFS_MSG_DEL ? d->index : f->index);
  put32(b + 4, n);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *r = b + 8 + CP_FSPEC_ENTRY * i;
    memcpy(r, f->table + CP_FSPEC_ENTRY * i, CP_FSPEC_ENTRY);
    // The first three words of the copied entry are turned to network order in place; the bytes
    // after them go out as stored.
    for (int w = 0; w < 3; w++) {
      uint32_t v;
      memcpy(&v, r + 4 * w, 4);
      put32(r + 4 * w, v);
    }
  }
  return send_built(peer, b);
}

int cp_iif_fspec_map_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  if (op != IFS_MSG_ADD && op != IFS_MSG_CHG && op != IFS_MSG_DEL)
    return unsupported("cp_iif_fspec_map_pfe_update", op);
  const auto *t = static_cast<const iif_fspec_table_t *>(obj);
  const cp_delrec *d = op == IFS_MSG_DEL ? rts_cp_cfg_delrec(ifs) : nullptr;
  if (op == IFS_MSG_DEL ? d == nullptr : t == nullptr) return 0;
  uint32_t fpc, pic;
  if (op == IFS_MSG_DEL) {
    // A delete takes slot and PIC from its record, so it can be sent even if the interface can no
    // longer be looked up.
    fpc = d->fpc;
    pic = d->pic;
  } else {
    // The collector interface and its unit 0: only "cp" interfaces qualify.
    ifd_t *ifd;
    ifl_t *ifl = nullptr;
    // An unresolved interface, or one that is not a collector interface, is skipped with 0 instead
    // of being reported as an error.
    if (cp_check_ifd_ifl(t->cp_name, &ifd, &ifl) != 0 || ifl == nullptr) return 0;
    fpc = fpc_of(ifd);
    pic = pic_of(ifd);
  }
  const int subtype = op == IFS_MSG_DEL ? CP_IPC_FSMAP_DELETE : CP_IPC_FSMAP_ADD;
  uint8_t *b;
  if (int e = build_hosted(peer, CP_MAJOR, subtype, CP_FSMAP_MSG_LEN, fpc, pic, &b); e != 0 || b == nullptr) return e;
  put32(b, op == IFS_MSG_DEL ? d->value : t->value);
  put_text(b + 4, op == IFS_MSG_DEL ? d->iif_name : t->iif_name, CP_IFNAME_LEN);
  put_text(b + 64, op == IFS_MSG_DEL ? d->fspec_name : t->fspec_name, CP_FSPEC_NAME_LEN);
  return send_built(peer, b);
}

int cp_iif_cp_map_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *obj) {
  if (op != IFS_MSG_ADD && op != IFS_MSG_CHG && op != IFS_MSG_DEL) return unsupported("cp_iif_cp_map_pfe_update", op);
  const auto *t = static_cast<const icpmap_table_t *>(obj);
  const cp_delrec *d = op == IFS_MSG_DEL ? rts_cp_cfg_delrec(ifs) : nullptr;
  if (op == IFS_MSG_DEL ? d == nullptr : t == nullptr) return 0;
  uint32_t fpc, pic, index, n = 0;
  if (op == IFS_MSG_DEL) {
    fpc = d->fpc;
    pic = d->pic;
    index = d->ifd_index;
  } else {
    char dev[CP_IFNAME_LEN];
    strlcpy(dev, t->name, sizeof dev);
    // The device is looked up without its unit, so "cp-1/0/0.0" becomes "cp-1/0/0". This is done
    // on a local copy because the message below carries the full name.
    if (char *dot = strchr(dev, '.'); dot != nullptr) *dot = '\0';
    ifd_t *ifd;
    if (cp_check_ifd_ifl(dev, &ifd, nullptr) != 0) return 0;
    fpc = fpc_of(ifd);
    pic = pic_of(ifd);
    index = ifd->ifd_index;
    // A map without an entry array is sent with a count of 0, which keeps the loop below from
    // reading a null pointer.
    n = t->entries != nullptr ? t->count : 0;
  }
  uint8_t *b;
  if (int e = build_hosted(peer, 19, CP_IPC_CP_MAP, CP_MAP_MSG_FIXLEN + CP_MAP_ENTRY * n, fpc, pic, &b);
      e != 0 || b == nullptr)
    return e;
  // Add, change and delete share one subtype. A delete carries only the interface index, with
  // value, count and name left at zero.
  put32(b + 8, index);
  if (op != IFS_MSG_DEL) {
    put32(b, t->value);
    put32(b + 4, n);
    put_text(b + 12, t->name, CP_IFNAME_LEN);
    for (uint32_t i = 0; i < n; i++) {
      uint8_t *e = b + CP_MAP_MSG_FIXLEN + CP_MAP_ENTRY * i;
      memcpy(e, t->entries + CP_MAP_ENTRY * i, CP_MAP_ENTRY);
      // Only the first two words of an entry are converted to network order; the rest is copied as
      // it is.
      for (int w = 0; w < 2; w++) {
        uint32_t v;
        memcpy(&v, e + 4 * w, 4);
        put32(e + 4 * w, v);
      }
    }
  }
  return send_built(peer, b);
}

int cp_cfg_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  int error;
  const int kind = rts_cp_cfg_kind(ifs);
  switch (kind) {
    case CP_CFG_PARAMS:
      error = cp_params_pfe_update(peer, op, ifs, object_of<cp_params_t>(owner));
      break;
    case CP_CFG_CMT_MARKER:
      error = cp_params_cmtmkr_pfe_update(peer, op, ifs, object_of<cmt_marker_t>(owner));
      break;
    case CP_CFG_FSPEC:
      error = cp_fspec_pfe_update(peer, op, ifs, object_of<fspec_params_t>(owner));
      break;
    case CP_CFG_FSPEC_MAP:
      error = cp_iif_fspec_map_pfe_update(peer, op, ifs, object_of<iif_fspec_table_t>(owner));
      break;
    case CP_CFG_CP_MAP:
      error = cp_iif_cp_map_pfe_update(peer, op, ifs, object_of<icpmap_table_t>(owner));
      break;
    default:
      kern_log(LOG_ERR, "%s(): Unknown collector cfg type (%d) \n", "cp_cfg_pfe_update", kind);
      return 0;
  }
  // The result is reversed for the caller: 1 when the sender reported no error, 0 on failure. An
  // object that was skipped because the peer does not take it also gives 1.
  return error == 0 ? 1 : 0;
}

// ---- statistics queries ----

int cp_query_alloc(int *slot) {
  // The lifetime is set to one second's worth of ticks before each allocation, since the table was
  // constructed with 0.
  cp_queries.expire = hz;
  return cp_queries.alloc(slot);
}
int cp_query_lookup(uint32_t slot, uint16_t tag) { return cp_queries.lookup(slot, tag); }
void cp_query_free(int slot, int free_chain) { cp_queries.release(slot, free_chain != 0); }
int cp_query_busy(void) { return cp_queries.busy(); }
void cp_query_clear(void) { cp_queries.clear(); }

// The cards a query for the device goes to: the PIC of its FPC slot and
// PIC number that has seen its record. ENOENT, with the line, for none.
static int cp_query_target(ifd_t *ifd, int subtype, uint64_t *mask) {
  // The same packed slot and PIC number as in build_hosted: slot 2, PIC 3 gives 11.
  const int target = static_cast<int>((fpc_of(ifd) << 2) | pic_of(ifd));
  *mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(CP_MAJOR, subtype, target, 1 << PFE_PEER_CLASS_PIC, mask,
                                            ifd->ifd_ifstate);
      e != 0)
    return e;
  // An empty mask with no error means no matching PIC has seen the interface's record, and it is
  // turned into ENOENT here.
  if (*mask != 0) return 0;
  kern_log(LOG_ERR, "%s: no pfe peer found for %s:%d\n",
           subtype == CP_IPC_PIC_STATS_QUERY ? "send_pfe_cp_stats_query_msg" : "send_pfe_cp_file_stats_query_msg",
           ifd->ifd_name, ifd->ifd_index);
  return ENOENT;
}

static int cp_query_send(const uint8_t *msg, ifd_t *ifd, int subtype, uint32_t len, int slot, int tag,
                         uint64_t mask = 0) {
  // Byte 6 of the routing message is its operation, and only a get can become a query.
  if (msg[6] != RTM_OP_GET) return EINVAL;
  if (ifd == nullptr) return ENOENT;
  if (mask == 0)
    if (int e = cp_query_target(ifd, subtype, &mask); e != 0) return e;
  const int target = static_cast<int>((fpc_of(ifd) << 2) | pic_of(ifd));
  auto *b = static_cast<uint8_t *>(
      peer_build_ipc_stats_msg(CP_MAJOR, subtype, static_cast<int>(len), target, 1 << PFE_PEER_CLASS_PIC));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, len);
  if (subtype == CP_IPC_PIC_STATS_QUERY) {
    // Index, slot and tag sit at 512, 516 and 520. The reply handler reads slot and tag back from
    // the same offsets to find the waiting query.
    put32(b + 512, ifd->ifd_index);
    put32(b + 516, static_cast<uint32_t>(slot));
    put32(b + 520, static_cast<uint32_t>(tag));
  } else {
    put32(b + 24, static_cast<uint32_t>(tag));
    put32(b + 72, static_cast<uint32_t>(slot));
  }
  // The 64-bit peer mask is split into two words for the multi-peer calls. The flush runs only if
  // the send succeeded.
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if (int e = peer_send_multi(lo, hi, b); e != 0) return e;
  return peer_flush_multi(lo, hi);
}

int send_pfe_cp_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int slot, int tag) {
  return cp_query_send(msg, ifd, CP_IPC_PIC_STATS_QUERY, CP_PIC_STATS_LEN, slot, tag);
}
int send_pfe_cp_file_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int slot, int tag) {
  return cp_query_send(msg, ifd, CP_IPC_FILE_STATS_QUERY, CP_FILE_QUERY_LEN, slot, tag);
}

int cp_query_proc(int type, ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg) {
  if ((type != RTM_CP_STATS && type != RTM_CP_FILE_STATS) || msg == nullptr || req == nullptr) return EINVAL;
  if (msg[6] != RTM_OP_GET) return EINVAL;
  if (ifd == nullptr) return ENOENT;
  int slot;
  if (int e = cp_query_alloc(&slot); e != 0) return e;
  auto &q = cp_queries.slots[slot];
  // The slot keeps its own copy of the request to build the answer from, leaving the caller's
  // chain alone. The copy can fail because it does not wait for memory.
  q.chain = m_dup(req, M_NOWAIT);
  if (q.chain == nullptr) {
    cp_query_free(slot, 1);
    return ENOMEM;
  }
  pfe_asker_hold(&q.asker, so != nullptr ? static_cast<struct rtcb *>(so->so_pcb) : nullptr);
  // Only the low 16 bits of the sequence number serve as the tag: 0x00012345 becomes 0x2345. The
  // reply's tag is cut to the same width before it is compared.
  q.tag = static_cast<uint16_t>(reinterpret_cast<const rts_hdr_legacy *>(msg)->rtm_seq);
  // Slot generation and interface index are noted before sending, so that later steps can tell
  // whether either has been replaced in the meantime.
  const uint32_t gen = cp_queries.gen[slot];
  const uint32_t index = ifd->ifd_index;
  if (send_pfe_cp_stats_query_msg(msg, ifd, slot, q.tag) != 0) {
    // The slot is released only if it still belongs to this query. If it was freed and taken again
    // during the send, the generation differs and the new owner keeps it. The caller sees ENOENT
    // for whatever send error occurred.
    if (cp_queries.slots[slot].in_use && cp_queries.gen[slot] == gen) cp_query_free(slot, 1);
    return ENOENT;
  }
  // A nonblocking socket returns at once and gets its answer when the card's reply arrives.
  if (pfe_query::nonblocking(so)) return 0;
  // The wait gives up when the index no longer leads to the same interface. The check compares
  // pointers without following ifd, which may be gone by then.
  return cp_queries.sleep(slot, "get-collector-stats", hz, "cp_query_proc",
                          [&] { return ifd_lookup_index(index) != ifd; });
}

// ---- the receive handler ----

int cp_pfe_msg_handler(struct ipc_msg_hdr *msg, int) {
  const uint8_t *body = reinterpret_cast<const uint8_t *>(msg + 1);
  // An error reported by the card is logged and consumed, whatever the subtype. A waiting query is
  // not answered here and is left to its lifetime.
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "COLLECTOR: op %u (%s) failed; err %u (%s)\n", msg->subtype,
             cp_ipc_get_subtype_string(msg->subtype), msg->error, pfe_ipc_get_error_string(msg->error));
    return 0;
  }
  if (msg->type != CP_MAJOR) {
    kern_log(LOG_ALERT, "COLLECTOR: Got unexpected message type %u\n", msg->type);
    return 0;
  }
  switch (msg->subtype) {
    case CP_IPC_PIC_STATS_REPLY: {
      if (short_msg(msg, CP_PIC_STATS_LEN)) return EINVAL;
      uint8_t a[CP_PIC_STATS_LEN];
      memcpy(a, body, sizeof a);
      // The body is 48 counters of 8 bytes, up to offset 384, then 35 words of 4 bytes, up to 524.
      // Slot and tag at 516 and 520 are the last two of these words, so they are read after the
      // conversion.
      host_words(a, 0, 48, 8);
      host_words(a, 384, 35, 4);
      uint32_t s32, t32;
      memcpy(&s32, a + 516, 4);
      memcpy(&t32, a + 520, 4);
      const uint16_t slot = static_cast<uint16_t>(s32), tag = static_cast<uint16_t>(t32);
      // Slot and tag must both match a live query. This drops a late reply whose slot has since
      // gone to a query with another tag.
      if (!cp_query_lookup(slot, tag)) {
        kern_log(LOG_INFO, "COLLECTOR: state reply id (%u) out of range\n", slot);
        return ENOENT;
      }
      // The asker is gone, so there is no socket to answer. ENOENT is returned without building a
      // reply.
      if (cp_queries.slots[slot].asker.rp == nullptr) {
        kern_log(LOG_INFO, "COLLECTOR: socket invalid at state reply id (%u)\n", slot);
        return ENOENT;
      }
      cp_queries.answer(slot, [&](struct rtcb *rp, struct mbuf *chain, no_extra &) { cp_stats_reply(rp, chain, a); });
      return 0;
    }
    case CP_IPC_DST_UNAVAIL: {
      if (short_msg(msg, 12)) return EINVAL;
      cp_dst_unavail_rec r = {};
      r.a = get32(body);
      r.b = get32(body + 4);
      memcpy(&r.c, body + 8, 4);  // an address, kept in network order
      // The report is made only when someone listens for this kind of event. Both outcomes return
      // 0, as the message itself was handled.
      return rts_cp_pic_listeners(0) ? (rts_cp_dst_unavail_report(1, &r), 0) : 0;
    }
    case CP_IPC_FILE_FAIL: {
      if (short_msg(msg, 16)) return EINVAL;
      cp_file_fail_rec r = {};
      r.a = get32(body);
      // This field is copied without conversion, so unlike its neighbours it stays in network
      // order.
      memcpy(&r.b, body + 4, 4);
      r.c = get32(body + 8);
      r.d = get32(body + 12);
      return rts_cp_pic_listeners(1) ? (rts_cp_file_fail_report(1, &r), 0) : 0;
    }
    case CP_IPC_OVLOAD:
    case CP_IPC_MEM_OVLOAD: {
      if (short_msg(msg, 20)) return EINVAL;
      cp_ovload_rec r = {get32(body), get32(body + 4), get32(body + 8), get32(body + 12), get32(body + 16), 0};
      // Both overload messages share one five-word layout and differ only in the listener group, 2
      // or 3, and the report function.
      if (msg->subtype == CP_IPC_OVLOAD) return rts_cp_pic_listeners(2) ? (rts_cp_ovload_report(1, &r), 0) : 0;
      return rts_cp_pic_listeners(3) ? (rts_cp_mem_ovload_report(1, &r), 0) : 0;
    }
    case CP_IPC_FILE_STATS_REPLY: {
      if (short_msg(msg, 76)) return EINVAL;
      uint8_t r[CP_FILE_STATS_BLOCK] = {};
      memcpy(r, body, 76);
      // Three 8-byte counters and thirteen 4-byte words make exactly the 76 bytes copied (24 +
      // 52). What remains of the block stays zero.
      host_words(r, 0, 3, 8);
      host_words(r, 24, 13, 4);
      return rts_cp_pic_listeners(5) ? (rts_cp_file_stats_report(1, r), 0) : 0;
    }
    case CP_IPC_FILE_STATS_NOTICE: {
      if (short_msg(msg, 12)) return EINVAL;
      uint8_t r[CP_FILE_STATS_BLOCK] = {};
      // The notice is reported in the same block as a full reply: its third word goes to offset
      // 68, a 1 to offset 72, and the counters stay zero. Its first two words are not passed on.
      const uint32_t third = get32(body + 8), one = 1;
      memcpy(r + 68, &third, 4);
      memcpy(r + 72, &one, 4);
      return rts_cp_pic_listeners(5) ? (rts_cp_file_stats_report(1, r), 0) : 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

}  // extern "C"
