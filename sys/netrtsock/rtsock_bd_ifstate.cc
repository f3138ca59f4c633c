// Replication of bridge domains. A deleted domain's record keeps its
// index, table, names and tokens: the delete message is built from them,
// and the index and the RE token go back only when the record is freed.

#include <cstddef>

#include "idl/bridge_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw_store.h"
#include "net/route_table.h"
#include "libkern/itable.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/vpls_bd.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// core has to stay the first member: rec() casts the bare rts_ifstate pointer to bd_rec, so
// anything placed before it would shift saved and ackmask. Readers ask live() for the domain first
// and turn to saved only when that gives null.
struct bd_rec {
  struct rts_ifstate core;
  struct bd_saved *saved;  // set at delete
  uint64_t ackmask;
};

bd_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<bd_rec *>(ifs); }
// Gets from the record back to its domain through the offset of the bd_ifstate slot inside
// bridge_domain. Callers take null to mean that the domain is gone, so the result has to be tested
// before use.
const bridge_domain *live(struct rts_ifstate *ifs) {
  return rts_svc_owner<bridge_domain>(ifs, offsetof(bridge_domain, bd_ifstate));
}

// Index 0 and a table that does not exist give null before any lookup. The 16-bit index is widened
// into a local because itable32_lookup takes a pointer to its key; the address of index itself
// would offer only two valid bytes.
struct rts_ifstate *filter_record(uint16_t index) {
  if (index == 0 || dfw_tables == nullptr) return nullptr;
  uint32_t i = index;
  auto *f = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &i));
  return f != nullptr ? static_cast<struct rts_ifstate *>(f->dfw_ifstate) : nullptr;
}

}  // namespace

extern "C" {

// The initializers are positional, so each function must keep its slot; the null entries hold the
// places of operations that domains do not supply.
const struct rts_ifstate_methods rts_bd_methods = {
    rts_bd_asyncmsg,   rts_bd_get_parent, nullptr, rts_bd_ifstate_free, rts_bd_ifstate_info, nullptr,
    rts_bd_get_handle, rts_bd_log,        nullptr};

void rts_bd_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_BD, &rts_bd_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_bd_ifstate", __LINE__);
}

void rts_bd_ifstate_attach(struct bridge_domain *bd) {
  // A domain without its record would never be replicated.
  (void)rts_svc_ifs_new(sizeof(bd_rec), RTS_IFS_BD, &bd->bd_ifstate, M_WAITOK);
}

void rts_bd_ifstate_change(struct bridge_domain *bd) {
  if (bd->bd_ifstate != nullptr) rts_svc_ifs_chg(bd->bd_ifstate);
}

void rts_bd_ifstate_selective_change(struct bridge_domain *bd, uint64_t client_mask) {
  if (bd->bd_ifstate != nullptr) rts_svc_ifs_selective_chg(bd->bd_ifstate, client_mask, RTS_IFS_BD);
}

// Must run while bd is still whole, since everything needed later is copied out of it here. The
// copy is built on the stack and handed over with its size and the address of the record's saved
// pointer, where later calls look for it.
void rts_bd_ifstate_detach(struct bridge_domain *bd) {
  if (bd->bd_ifstate == nullptr) return;
  struct bd_saved s = {};
  s.index = bd->bd_index;
  s.table_id = bd->bd_rtb_id;
  s.value_d = bd->bd_generation;
  memcpy(s.name, bd->bd_name, sizeof s.name);
  memcpy(s.long_name, bd->bd_descr, sizeof s.long_name);
  s.token_re = bd->bd_re_token;
  s.token_mlp = bd->bd_mlp_token;
  if (bd_kern_log) kern_log(LOG_DEBUG, "%s: Deleting Bridge Domain index %u\n", "rts_bd_ifstate_detach", s.index);
  bd_rec *r = rec(bd->bd_ifstate);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->saved), &s, sizeof s);
}

// Waiting until now keeps a new domain from getting the same index while a client still has the
// old delete to read. Both values are taken from saved before rts_svc_ifs_free gets the record and
// the copy. Token 0 is not given back.
void rts_bd_ifstate_free(struct rts_ifstate *ifs) {
  if (const bd_saved *s = rec(ifs)->saved) {
    if (bd_kern_log) kern_log(LOG_DEBUG, "%s: Deleting Bridge Domain index %u\n", "rts_bd_ifstate_free", s->index);
    if (s->token_re != 0) vpls_token_free(s->token_re);
    bd_remove_index(s->index);
  }
  rts_svc_ifs_free(ifs, rec(ifs)->saved);
}

// A null out asks only for the size. The 132 bytes are the name at 0, the index at 128 and the
// table at 130. Zeroing them first means that no record gives all zeros, and a deleted domain with
// index 7 gives 7 at offset 128 and an empty name.
int rts_bd_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_BD_INFO_LEN;
  struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
  auto *b = static_cast<uint8_t *>(out);
  memset(b, 0, RTS_BD_INFO_LEN);
  if (ifs == nullptr) return RTS_BD_INFO_LEN;
  if (const bridge_domain *bd = live(ifs)) {
    memcpy(b, bd->bd_name, BD_NAMESIZ);
    memcpy(b + 128, &bd->bd_index, 2);
    memcpy(b + 130, &bd->bd_rtb_id, 2);
  } else if (const bd_saved *s = rec(ifs)->saved) {
    memcpy(b + 128, &s->index, 2);
  }
  return RTS_BD_INFO_LEN;
}

uint32_t rts_bddelmlen(void) { return RTS_BD_MSGLEN; }

int rts_bddelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const bd_saved *s = rec(ifs)->saved;
  if (s == nullptr) return EINVAL;
  struct mbuf *m = nullptr;
  auto *msg = static_cast<bd_msg *>(rts_svc_idl_new(&m, sizeof(bd_msg), RTS_BD_VERSION, RTM_BD, RTM_OP_DELETE, 0,
                                                    rts_bddelmlen(), static_cast<uint16_t>(rts_bddelmlen())));
  if (msg == nullptr) return ENOBUFS;
  msg->idx = s->index;
  msg->table = s->table_id;
  msg->bd_f17 = s->value_d;
  msg->name = rts_svc_idl_string(&m, s->name, sizeof s->name, &msg->name_len);
  msg->text = rts_svc_idl_string(&m, s->long_name, sizeof s->long_name, &msg->text_len);
  if (bd_kern_log) kern_log(LOG_DEBUG, "%s: Bridge Domain index %u\n", "rts_bddelmput", s->index);
  rts_svc_idl_append(list, m);
  return 0;
}

// A delete is built from the saved copy; any other operation needs the live domain and fails with
// EINVAL without it. Sequence 0 is used because no request is being answered. A build error goes
// to rts_ifstate_deliver together with the list.
int rts_bd_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *list = nullptr;
  int error;
  if (op == RTM_OP_DELETE) {
    error = rts_bddelmput(ifs, &list);
  } else {
    const bridge_domain *bd = live(ifs);
    if (bd == nullptr) return EINVAL;
    error = rts_bdmput(op, 0, bd, &list);
  }
  return rts_ifstate_deliver(list, ifs, owner, error);
}

// Tries the domain's routing table first, then each filter, and returns the first record that
// rts_svc_pending hands back for this client. A deleted domain has no parent here, as saved keeps
// no filter indexes.
struct rts_ifstate *rts_bd_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  const bridge_domain *bd = live(*slot);
  if (bd == nullptr) return nullptr;
  if (auto *rtb = static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[AF_VPLS], bd->bd_rtb_id)))
    if (struct rts_ifstate *p = rts_svc_pending(client, rtb->rtb_ifstate, 1)) return p;
  for (uint16_t f : bd->bd_filter_index)
    if (struct rts_ifstate *p = rts_svc_pending(client, filter_record(f), 1)) return p;
  return nullptr;
}

int rts_bd_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  if (const bridge_domain *bd = live(ifs))
    return snprintf(buf, size, "%s BD: idx %d name %s rtb id %d flags %d\n", prefix, bd->bd_index, bd->bd_name,
                    bd->bd_rtb_id, bd->bd_cfg_flags);
  const bd_saved *s = rec(ifs)->saved;
  return snprintf(buf, size, "%s: Bridge Domain index %u\n", prefix, s != nullptr ? s->index : 0u);
}

// The type is checked before the cast because ackmask lies past core: in a record of another type
// that offset would hold other data or fall outside the allocation.
uint64_t *rts_bd_get_client_ack_mask(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.type != RTS_IFS_BD)
    panic("%s: Unknown bridge domain ifs type %d\n", "rts_bd_get_client_ack_mask", ifs->rts_ifs_ident.type);
  return &rec(ifs)->ackmask;
}

void *rts_bd_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? rts_bd_get_client_ack_mask(ifs) : nullptr;
}

}  // extern "C"

SYSINIT(rts_bd_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_bd_ifstate_init, nullptr);
