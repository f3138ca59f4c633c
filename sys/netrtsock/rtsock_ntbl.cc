// Name tables. Each of the four tables keeps its entries in two patricia
// trees, by name (the name with its NUL) and by index, and draws indexes
// from a range of its own. Entries are type-8 objects on the change
// queue; a deleted entry's record keeps a snapshot of its index and name,
// and the index goes back to the table only when that record is freed.

#include "netrtsock/rtsock_ntbl.h"

#include <cstddef>

#include "idl/route_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_rtclass.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unr.h"

struct ntbl_table name_tables[NTBL_MAX_TABLES];

namespace {

struct range {
  uint32_t base, count;
};
constexpr range kRanges[NTBL_MAX_TABLES] = {{129, 126}, {1, 126}, {1, 15}, {1025, 1024}};

struct ntbl_rec {
  struct rts_ifstate core;
  uint8_t table;
  uint16_t snap_index;
  char *snap_name;  // set once the entry is gone
  uint64_t handle;
};

ntbl_rec *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<ntbl_rec *>(ifs); }
struct ntbl_entry *entry_of_slot(struct rts_ifstate **slot) {
  return reinterpret_cast<struct ntbl_entry *>(reinterpret_cast<char *>(slot) - offsetof(struct ntbl_entry, ne_ifs));
}
struct ntbl_entry *entry_of_name(struct patnode *n) {
  return reinterpret_cast<struct ntbl_entry *>(reinterpret_cast<char *>(n) -
                                               offsetof(struct ntbl_entry, ne_name_node));
}

bool used(const ntbl_table &t) { return t.nt_bucket != nullptr; }

// The requesting socket's identity, as on every other kind's records.
void stamp(struct rts_ifstate *ifs) {
  ifs->rts_ifs_ident.pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ifs->rts_ifs_ident.rtsid = rts_ifstate_sender_rtsid();
}

void entry_free(struct ntbl_entry *e) {
  free(const_cast<char *>(e->ne_name), M_IFLIST);
  free(e, M_IFLIST);
}

struct ntbl_entry *lookup_name(ntbl_table &t, const char *name, uint32_t len) {
  struct patnode *n = patricia_get(&t.nt_names, static_cast<uint16_t>(len + 1), name);
  return n != nullptr ? entry_of_name(n) : nullptr;
}

struct ntbl_entry *lookup_index(ntbl_table &t, uint16_t index) {
  struct patnode *n = patricia_get(&t.nt_indexes, 2, &index);
  return n != nullptr ? ntbl_entry_from_node_index(n) : nullptr;
}

// Index keys compare as bytes; the tree keeps them big-endian so that its
// order is numeric order.
uint16_t key_of(uint16_t index) { return static_cast<uint16_t>(index << 8 | index >> 8); }

const char *name_of(struct rts_ifstate *ifs) {
  struct ntbl_rec *r = rec_of(ifs);
  if (ifs->rts_ifs_ptr != nullptr) return entry_of_slot(ifs->rts_ifs_ptr)->ne_name;
  return r->snap_name != nullptr ? r->snap_name : "";
}
uint16_t index_of(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ptr != nullptr) return key_of(entry_of_slot(ifs->rts_ifs_ptr)->ne_index);
  return rec_of(ifs)->snap_index;
}

// ---- the interface-state kind ----

int ntbl_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  (void)slot;
  const char *name = name_of(ifs);
  size_t n = strlen(name);
  if (out != nullptr) {
    auto *b = static_cast<uint8_t *>(out);
    uint16_t table = rec_of(ifs)->table, index = index_of(ifs);
    memcpy(b, &table, 2);
    memcpy(b + 2, &index, 2);
    memcpy(b + 4, name, n + 1);
  }
  return static_cast<int>(n + 5);
}

int ntbl_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  return snprintf(buf, size, "%s  NTBL: tableid %d idx %d name %s\n", prefix, rec_of(ifs)->table, index_of(ifs),
                  name_of(ifs));
}

void *ntbl_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec_of(ifs)->handle : nullptr;
}

void ntbl_ifstate_free(struct rts_ifstate *ifs) {
  struct ntbl_rec *r = rec_of(ifs);
  ntbl_bucket_index_return(r->table, r->snap_index, r->snap_name != nullptr ? r->snap_name : "");
  if (r->snap_name != nullptr) free(r->snap_name, M_IFSTATE);
  free(r, M_IFSTATE);
}

int ntbl_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *list = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    error = rts_ntbldelmput(ifs, &list);
  } else {
    if (slot == nullptr || *slot == nullptr || ifs->rts_ifs_ptr == nullptr) return EINVAL;
    struct ntbl_entry *e = entry_of_slot(ifs->rts_ifs_ptr);
    error = rts_ntblmput(op, 0, rec_of(ifs)->table, key_of(e->ne_index), e->ne_name, e->ne_datalen, e->ne_data, &list);
  }
  if (error != 0) {
    if (list != nullptr) rtsm_mbuf_free(list);
    return error;
  }
  struct rtcb *rp = rtcb_of_owner(owner);
  return rts_inputifstate_idl(list, ifs, rp);
}

constexpr rts_ifstate_methods rts_ntbl_methods = {ntbl_asyncmsg, nullptr, nullptr, ntbl_ifstate_free, ntbl_info,
                                                  nullptr, ntbl_get_handle, ntbl_log, nullptr};

void ifstate_attach(uint8_t table, struct ntbl_entry *e) {
  auto *r = static_cast<ntbl_rec *>(malloc(sizeof(ntbl_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  r->table = table;
  r->snap_index = key_of(e->ne_index);
  rts_ifstate_new(&r->core, RTS_IFSTATE_NTBL, &e->ne_ifs, nullptr, 0, IFS_ENQ_TAIL);
  stamp(&r->core);
}

void ifstate_detach(struct ntbl_entry *e) {
  struct rts_ifstate *ifs = e->ne_ifs;
  if (ifs == nullptr) return;
  struct ntbl_rec *r = rec_of(ifs);
  r->snap_index = key_of(e->ne_index);
  size_t n = strlen(e->ne_name);
  r->snap_name = static_cast<char *>(malloc(n + 1, M_IFSTATE, M_WAITOK));
  memcpy(r->snap_name, e->ne_name, n + 1);
  stamp(ifs);
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

void attach(uint8_t table, struct ntbl_entry *e) {
  if (rts_rtclass_listeners > 0) rts_rtclass_report(RTM_OP_ADD, table, e);
  ifstate_attach(table, e);
}

void detach(uint8_t table, struct ntbl_entry *e) {
  if (rts_rtclass_listeners > 0) rts_rtclass_report(RTM_OP_DELETE, table, e);
  ifstate_detach(e);
}

void append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}

}  // namespace

void rts_ntbl_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFSTATE_NTBL, &rts_ntbl_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
}
SYSINIT(rts_ntbl_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_ntbl_ifstate_init, nullptr);

struct ntbl_entry *ntbl_entry_from_node_index(struct patnode *node) {
  return reinterpret_cast<struct ntbl_entry *>(reinterpret_cast<char *>(node) -
                                               offsetof(struct ntbl_entry, ne_index_node));
}

void ntbl_bucket_index_return(uint8_t table, uint16_t index, const char *name) {
  if (table < 1 || table > NTBL_MAX_TABLES) return;
  struct index_bucket *b = name_tables[table - 1].nt_bucket;
  if (b == nullptr || index_bucket_return(b, index) != 0)
    kern_log(LOG_ERR, "name table %d entry for \"%s\" failed index free %d\n", table, name, index);
}

struct ntbl_entry *ntbl_find(uint8_t table, struct ntbl_entry *after) {
  if (table < 1 || table > NTBL_MAX_TABLES || !used(name_tables[table - 1])) return nullptr;
  ntbl_table &t = name_tables[table - 1];
  struct patnode *n =
      after == nullptr ? patricia_find_next(&t.nt_names, nullptr) : patricia_find_next(&t.nt_names, &after->ne_name_node);
  return n != nullptr ? entry_of_name(n) : nullptr;
}

struct rts_ifstate *ntbl_get_ifstate(uint8_t table, uint16_t index) {
  if (table < 1 || table > NTBL_MAX_TABLES || !used(name_tables[table - 1])) return nullptr;
  struct ntbl_entry *e = lookup_index(name_tables[table - 1], key_of(index));
  return e != nullptr ? e->ne_ifs : nullptr;
}

int ntbl_request(int op, uint8_t table, uint16_t *index, uint32_t *namelen, const char **name, uint16_t *datalen,
                 const uint8_t **data) {
  if (table < 1 || table > NTBL_MAX_TABLES) return EINVAL;
  ntbl_table &t = name_tables[table - 1];
  if (!used(t) && op != RTM_OP_ADD) return ENOENT;
  const char *nm = name != nullptr ? *name : nullptr;
  uint32_t nlen = namelen != nullptr ? *namelen : 0;
  if (nm == nullptr) nlen = 0;
  struct ntbl_entry *e = nullptr;
  if (op != RTM_OP_ADD && op != RTM_OP_GETNEXT) {
    e = (*index != 0 || nlen == 0) ? lookup_index(t, key_of(*index)) : lookup_name(t, nm, nlen);
    if (e == nullptr) return ENOENT;
  }
  switch (op) {
    case RTM_OP_ADD: {
      // The name with its NUL is the name tree's key, which holds at most
      // 256 bytes: a longer name would be cut and collide with another.
      if (nlen == 0 || nlen > NTBL_MAX_NAME || nm == nullptr) return EINVAL;
      uint16_t dlen = (data != nullptr && *data != nullptr && datalen != nullptr) ? *datalen : 0;
      e = static_cast<struct ntbl_entry *>(malloc(sizeof(struct ntbl_entry) + dlen, M_IFLIST, M_NOWAIT | M_ZERO));
      if (e == nullptr) return ENOMEM;
      char *copy = static_cast<char *>(malloc(nlen + 1, M_IFLIST, M_NOWAIT));
      if (copy == nullptr) {
        free(e, M_IFLIST);
        return ENOMEM;
      }
      memcpy(copy, nm, nlen);
      copy[nlen] = '\0';
      e->ne_name = copy;
      if (dlen != 0) memcpy(e->ne_data, *data, dlen);
      e->ne_datalen = dlen;
      if (!used(t)) {
        t.nt_bucket = index_bucket_init(kRanges[table - 1].base, kRanges[table - 1].count);
        if (t.nt_bucket == nullptr) {
          entry_free(e);
          return ENOMEM;
        }
        patricia_root_init(&t.nt_names, 1, 0, 0);
        patricia_root_init(&t.nt_indexes, 0, 2, 0);
      }
      patricia_node_init_length(&e->ne_name_node, static_cast<uint16_t>(nlen + 1));
      if (!patricia_add(&t.nt_names, &e->ne_name_node)) {
        entry_free(e);
        return EEXIST;
      }
      uint32_t idx = *index;
      if (idx != 0) {
        int error = index_bucket_get_specific(t.nt_bucket, idx);
        if (error != 0) {
          patricia_delete(&t.nt_names, &e->ne_name_node);
          entry_free(e);
          return error;
        }
      } else if ((idx = index_bucket_get(t.nt_bucket)) == 0) {
        patricia_delete(&t.nt_names, &e->ne_name_node);
        entry_free(e);
        return ENOSPC;
      }
      e->ne_index = key_of(static_cast<uint16_t>(idx));
      patricia_node_init_length(&e->ne_index_node, 2);
      if (!patricia_add(&t.nt_indexes, &e->ne_index_node)) {
        patricia_delete(&t.nt_names, &e->ne_name_node);
        index_bucket_return(t.nt_bucket, idx);
        entry_free(e);
        return EEXIST;
      }
      *index = static_cast<uint16_t>(idx);
      attach(table, e);
      return 0;
    }
    case RTM_OP_CHANGE:
      return qrv_backup_replicated() ? 0 : EOPNOTSUPP;
    case RTM_OP_DELETE: {
      if (!patricia_delete(&t.nt_names, &e->ne_name_node))
        kern_log(LOG_ERR, "name table %d entry for \"%s\" not in patricia tree\n", table, e->ne_name);
      if (!patricia_delete(&t.nt_indexes, &e->ne_index_node))
        kern_log(LOG_ERR, "name table %d entry for \"%s\" not in patricia tree\n", table, e->ne_name);
      detach(table, e);
      entry_free(e);
      return 0;
    }
    case RTM_OP_GETNEXT: {
      struct patnode *n;
      if (nlen != 0) {
        n = patricia_getnext(&t.nt_names, static_cast<uint16_t>(nlen + 1), nm, false);
        e = n != nullptr ? entry_of_name(n) : nullptr;
      } else {
        uint16_t key = key_of(*index);
        n = *index == 0 ? patricia_find_next(&t.nt_indexes, nullptr) : patricia_getnext(&t.nt_indexes, 2, &key, false);
        e = n != nullptr ? ntbl_entry_from_node_index(n) : nullptr;
      }
      if (e == nullptr) return ENOENT;
      [[fallthrough]];
    }
    case RTM_OP_GET:
      *index = key_of(e->ne_index);
      if (name != nullptr) *name = e->ne_name;
      if (namelen != nullptr) *namelen = static_cast<uint32_t>(strlen(e->ne_name));
      if (datalen != nullptr) *datalen = e->ne_datalen;
      if (data != nullptr) *data = e->ne_data;
      return 0;
  }
  return EOPNOTSUPP;
}

void ntbl_reset(void) {
  for (ntbl_table &t : name_tables) {
    if (t.nt_bucket != nullptr) index_bucket_destroy(t.nt_bucket);
    t = {};
  }
}

// ---- messages ----

int rts_ntblmlen(uint32_t namelen, uint32_t datalen) {
  return static_cast<int>(60 + (namelen & ~3u) + ((datalen + 3) & ~3u));
}

int rts_ntbldelmlen(struct rts_ifstate *ifs) { return rts_ntblmlen(static_cast<uint32_t>(strlen(name_of(ifs))), 0); }

int rts_ntblmput(int op, uint32_t seq, uint8_t table, uint16_t index, const char *name, uint16_t datalen,
                 const uint8_t *data, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<ntbl_msg *>(rtsm_mbuf_alloc(&m, sizeof(ntbl_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_NTBL_VERSION;
  msg->hdr.type = RTM_NTBL;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.msglen = RTS_NTBL_MSGLEN;
  msg->hdr.reserved9 = RTS_NTBL_MSGLEN;
  msg->hdr.seqno = seq;
  msg->idx = index;
  msg->tbl = table;
  if (name != nullptr) {
    size_t n = strlen(name);
    if (n > NTBL_MAX_NAME - 1) n = NTBL_MAX_NAME - 1;
    if (auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, static_cast<uint32_t>(n + 1), 0))) {
      memcpy(p, name, n);
      p[n] = 0;
      msg->name = p;
      msg->name_len = static_cast<uint32_t>(n + 1);
    }
  }
  if (data != nullptr && datalen != 0)
    if (auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, datalen, 0))) {
      memcpy(p, data, datalen);
      msg->data = p;
      msg->data_len = datalen;
    }
  append(list, m);
  return 0;
}

int rts_ntbldelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  return rts_ntblmput(RTM_OP_DELETE, 0, rec_of(ifs)->table, index_of(ifs), name_of(ifs), 0, nullptr, list);
}

int rts_ntblmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<ntbl_msg *>(body);
  uint8_t op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_NTBL, op);
  uint16_t index = msg->idx;
  const char *name = reinterpret_cast<const char *>(msg->name);
  uint32_t namelen = 0;
  int error = 0;
  if (name != nullptr && msg->name_len != 0) {
    namelen = msg->name_len - 1;
    // The name's length counts its NUL; a name without one is refused.
    if (name[namelen] != '\0' || strlen(name) != namelen) error = EINVAL;
  } else {
    name = nullptr;
  }
  uint16_t datalen = static_cast<uint16_t>(msg->data_len);
  const uint8_t *data = msg->data;
  if (msg->data_len > 0xffff) error = EINVAL;
  if (error == 0) error = ntbl_request(op, msg->tbl, &index, &namelen, &name, &datalen, &data);
  if (error == 0 && (op == RTM_OP_GET || op == RTM_OP_GETNEXT))
    error = rts_ntblmput(op, msg->hdr.seqno, msg->tbl, index, name, datalen, data, answers);
  rtcb_leave(rp, saved);
  return error;
}

// ---- routing-engine replication ----

uint8_t rts_ntbl_ifstate_table(struct rts_ifstate *ifs) { return rec_of(ifs)->table; }
uint16_t rts_ntbl_ifstate_index(struct rts_ifstate *ifs) { return index_of(ifs); }
const char *rts_ntbl_ifstate_name(struct rts_ifstate *ifs) { return name_of(ifs); }
