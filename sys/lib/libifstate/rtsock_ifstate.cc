// The interface-state change queue. Every replicated object has one record
// on a single chain ordered by its last change; a change moves the record to
// the tail and marks, per client, which operation is pending. Clients walk
// the chain through their own cursor, so a client that falls behind costs
// the producer nothing more than the bits in three 64-bit masks, and many
// changes to one object between two reads reach the client as one message.
//
// Everything here runs under the one big kernel lock and never sleeps; kind
// methods may call back into the engine, and bit 63 of the add mask and
// IFS_RELEASING guard those recursions.

#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

uint32_t ifstate_num_types;
uint32_t ifstate_max_client_types;
uint64_t ifstate_all_clients_mask;
struct rts_ifstate *rts_ifstate_head;
struct rts_ifstate **rts_ifstate_tail = &rts_ifstate_head;
struct rts_ifcl *rts_ifs_client_head;
uint64_t rts_clients_reserved;
int rts_ifstate_walk_inprogress;
struct rts_ifstate_registry_entry *rts_ifstate_registry;
const struct rts_ifstate_client_methods **client_methods;
struct rts_ifs_stats_t rts_ifs_stats;

// Always-on assertion in the kernel's assertion form.
#define IFS_ASSERT(ex, what)                                                              \
  do {                                                                                    \
    if (__predict_false(!(ex))) panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__); \
  } while (0)

namespace {

uint64_t client_bit(const rts_ifcl *cl) { return 1ull << cl->rts_ifcl_id; }

uint64_t &mask_of(rts_ifstate *ifs, int op) {
  switch (op) {
    case IFS_OP_ADD: return ifs->rts_ifs_add;
    case IFS_OP_CHG: return ifs->rts_ifs_chg;
    default: return ifs->rts_ifs_del;
  }
}

bool wants_type(const rts_ifcl *cl, uint8_t type) {
  return type < 64 && (cl->rts_ifcl_interests & (1ull << type)) != 0;
}

bool type_mask_selects(uint64_t client_type_mask, const rts_ifcl *cl) {
  return client_type_mask == ifstate_all_clients_mask ||
         (client_type_mask & (1ull << cl->rts_ifcl_type)) != 0;
}

bool permitted(rts_ifcl *cl, rts_ifstate *ifs, int op) {
  return (rts_ifstate_op_ok(cl, ifs, op) & 0xff) != 0;
}

bool is_commit_type(uint8_t type) { return type == IFS_TYPE_COMMIT || type == IFS_TYPE_COMMIT_PROPOSAL; }

uint64_t any_bits(const rts_ifstate *ifs) {
  return (ifs->rts_ifs_add & ~RTS_IFS_DEPEND_BIT) | ifs->rts_ifs_chg | ifs->rts_ifs_del;
}

bool add_or_chg_pending(const rts_ifstate *ifs) {
  return ((ifs->rts_ifs_add & ~RTS_IFS_DEPEND_BIT) | ifs->rts_ifs_chg) != 0;
}

void hold(rts_ifstate *ifs) { ifs->rts_ifs_refcnt++; }

// Drops a hold without trying to release the record.
void unhold(rts_ifstate *ifs) {
  if (ifs->rts_ifs_refcnt == 0) panic("ifstate client refcount is zero");
  ifs->rts_ifs_refcnt--;
}

void wakeup_client(rts_ifcl *cl) {
  const rts_ifstate_client_methods *m = client_methods[cl->rts_ifcl_type];
  if (m != nullptr && m->client_wakeup != nullptr) m->client_wakeup(cl->rts_ifcl_owner);
}

void count_record(rts_ifstate *ifs, int delta) {
  uint8_t t = ifs->rts_ifs_ident.type;
  if (is_commit_type(t)) return;
  bool live = ifs->rts_ifs_ptr != nullptr;
  (live ? rts_ifs_stats.with_object : rts_ifs_stats.without_object) += delta;
  uint32_t *per = live ? rts_ifs_stats.type_with : rts_ifs_stats.type_without;
  if (per != nullptr && t < ifstate_num_types) per[t] += delta;
}

rts_ifs_subs_list *subs_list(rts_ifstate *ifs) {
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m == nullptr || m->get_handle == nullptr) return nullptr;
  return static_cast<rts_ifs_subs_list *>(m->get_handle(ifs, IFS_HANDLE_SUBS));
}

// The client masks of an interest-flag block; the block's layout does not
// depend on the number of flags.
uint64_t *flag_masks(void *block) {
  return reinterpret_cast<uint64_t *>(static_cast<char *>(block) + offsetof(rts_ifs_flag_block<1>, mask));
}

// The flag block of a record, or NULL for kinds without flags.
void *flag_block(rts_ifstate *ifs, uint8_t *nflags) {
  uint8_t t = ifs->rts_ifs_ident.type;
  if (t >= ifstate_num_types) return nullptr;
  *nflags = rts_ifstate_registry[t].nflags;
  const rts_ifstate_methods *m = rts_ifstate_registry[t].methods;
  if (*nflags == 0 || m == nullptr) return nullptr;
  IFS_ASSERT(m->get_handle != nullptr, "RTS_IFS_GET_HANDLE(ifstype)");
  return m->get_handle(ifs, IFS_HANDLE_FLAGS);
}

void link_at_tail(rts_ifstate *ifs) {
  ifs->rts_ifs_next = nullptr;
  ifs->rts_ifs_prev = rts_ifstate_tail;
  *rts_ifstate_tail = ifs;
  rts_ifstate_tail = &ifs->rts_ifs_next;
}

void link_at_head(rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.type != IFS_TYPE_COMMIT)
    panic("rts_ifstate_enqueue_at_head: unsupported ifstate type %d\n", ifs->rts_ifs_ident.type);
  ifs->rts_ifs_next = rts_ifstate_head;
  ifs->rts_ifs_prev = &rts_ifstate_head;
  if (rts_ifstate_head != nullptr)
    rts_ifstate_head->rts_ifs_prev = &ifs->rts_ifs_next;
  else
    rts_ifstate_tail = &ifs->rts_ifs_next;
  rts_ifstate_head = ifs;
  count_record(ifs, 1);
  rts_ifstate_log_producer(IFS_LOG_ENQ_HEAD, &ifs->rts_ifs_ident, "Enq Head");
}

}  // namespace

// ---- start-up and registration ----

const struct rts_ifstate_methods *rts_ifstate_methods_of(uint8_t type) {
  if (type >= ifstate_num_types || rts_ifstate_registry == nullptr) return nullptr;
  return rts_ifstate_registry[type].methods;
}

void rts_ifstate_init(uint32_t num_types, uint32_t num_client_types) {
  ifstate_num_types = num_types;
  ifstate_max_client_types = num_client_types;
  ifstate_all_clients_mask = (1ull << num_client_types) - 1;
  rts_ifstate_head = nullptr;
  rts_ifstate_tail = &rts_ifstate_head;
  rts_ifs_client_head = nullptr;
  rts_clients_reserved = 0;
  rts_ifstate_walk_inprogress = 0;
  rts_ifs_stats.with_object = rts_ifs_stats.without_object = 0;
  rts_ifs_stats.resolve_interests = 0;
  rts_ifs_stats.rt_delayed_unref_req = rts_ifs_stats.rt_delayed_unref_done = 0;
  rts_ifs_stats.rnh_delayed_unref_req = rts_ifs_stats.rnh_delayed_unref_done = 0;
  rts_ifstate_tracerec_reset();
  if (client_methods != nullptr) free(client_methods, M_IFSTATE);
  client_methods = static_cast<const rts_ifstate_client_methods **>(
      malloc(num_client_types * sizeof(*client_methods), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (client_methods == nullptr) panic("%s No memory!\n", "rts_ifstate_init");
  rts_ifs_env_init();
}

int rts_ifstate_register(uint32_t type, const struct rts_ifstate_methods *methods, uint8_t nflags) {
  if (type >= ifstate_num_types || methods == nullptr) return EINVAL;
  rts_ifstate_registry_entry &e = rts_ifstate_registry[type];
  if (e.methods != nullptr) return EBUSY;
  e.methods = methods;
  e.nflags = nflags;
  e.clients = 0;
  return 0;
}

void rts_ifstate_client_type_register(uint32_t type, const struct rts_ifstate_client_methods *methods) {
  if (type >= ifstate_max_client_types || client_methods[type] != nullptr)
    panic("%s : Invalid client type %d\n", "rts_ifstate_client_type_register", type);
  client_methods[type] = methods;
}

// ---- pending operations ----

int rts_ifstate_ops(struct rts_ifstate *ifs, struct rts_ifcl *client) {
  uint64_t bit = client_bit(client);
  bool add = ifs->rts_ifs_add & bit, chg = ifs->rts_ifs_chg & bit, del = ifs->rts_ifs_del & bit;
  if (add && del) {
    uint8_t f = ifs->rts_ifs_ident.flags;
    bool keep_del = (client->rts_ifcl_flags & IFCL_FLAG_DEL_ALWAYS) ||
                    (client->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER && (f & IFS_NO_ADD_DEL_CANCEL_PFE)) ||
                    (client->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER && (f & IFS_NO_ADD_DEL_CANCEL_RE));
    return keep_del ? IFS_OPS_DEL : 0;
  }
  return (add ? IFS_OPS_ADD : 0) | (chg ? IFS_OPS_CHG : 0) | (del ? IFS_OPS_DEL : 0);
}

int rts_ifsops_to_op(struct rts_ifstate *ifs, struct rts_ifcl *client) {
  uint64_t bit = client_bit(client);
  if (ifs->rts_ifs_del & bit) return IFS_MSG_DEL;
  if (ifs->rts_ifs_add & bit) return IFS_MSG_ADD;
  if (ifs->rts_ifs_chg & bit) return IFS_MSG_CHG;
  return 0;
}

void rts_ifstate_clear_ops(struct rts_ifstate *ifs, struct rts_ifcl *client) {
  uint64_t bit = client_bit(client);
  ifs->rts_ifs_add &= ~bit;
  ifs->rts_ifs_chg &= ~bit;
  ifs->rts_ifs_del &= ~bit;
  rts_ifstate_flags_unset_interesting(client, ifs, ~0u);
}

void rts_ifstate_selective_clear_ops(struct rts_ifstate *ifs, uint64_t client_type_mask) {
  for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
    if (type_mask_selects(client_type_mask, cl)) rts_ifstate_clear_ops(ifs, cl);
}

int rts_ifstate_ops_overall(struct rts_ifstate *ifs, int op, int except_id, uint64_t client_type_mask) {
  uint64_t m = mask_of(ifs, op) & ~RTS_IFS_DEPEND_BIT;
  if (except_id >= 0 && except_id < 64) m &= ~(1ull << except_id);
  if (client_type_mask == ifstate_all_clients_mask) return m != 0;
  for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
    if ((client_type_mask & (1ull << cl->rts_ifcl_type)) && (m & client_bit(cl))) return 1;
  return 0;
}

int rts_ifstate_ops_per_client(struct rts_ifstate *ifs, int op, uint32_t id) {
  return (mask_of(ifs, op) >> id) & 1;
}

int rts_ifstate_client_seen_add(struct rts_ifstate *ifs, struct rts_ifcl *client) {
  uint64_t add = ifs->rts_ifs_add & ~RTS_IFS_DEPEND_BIT;
  return add == 0 || (add & client_bit(client)) == 0;
}

uint64_t rts_ifstate_interest_mask(uint8_t type, uint64_t client_type_mask) {
  if (type >= ifstate_num_types) return 0;
  uint64_t ids = rts_ifstate_registry[type].clients;
  if (client_type_mask == ifstate_all_clients_mask) return ids;
  uint64_t out = 0;
  for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
    if ((client_type_mask & (1ull << cl->rts_ifcl_type)) && (ids & client_bit(cl))) out |= client_bit(cl);
  return out;
}

void rts_ifstate_copy_ifstate_ops(struct rts_ifstate *from, struct rts_ifstate *to, uint64_t client_type_mask,
                                  int op) {
  uint64_t sel = 0;
  for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
    if (type_mask_selects(client_type_mask, cl)) sel |= client_bit(cl);
  uint64_t &dst = mask_of(to, op);
  dst = (dst & ~sel) | (mask_of(from, op) & sel);
}

void rts_ifstate_set_ack_expected_for_clients(struct rts_ifstate *ifs) {
  for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
    if (!wants_type(cl, ifs->rts_ifs_ident.type) || !permitted(cl, ifs, IFS_OP_ADD)) continue;
    if (rts_ifstate_ops(ifs, cl) != 0 && (cl->rts_ifcl_flags & IFCL_FLAG_ACK))
      rts_ifstate_set_ack_expected(ifs, cl, 0);
  }
}

int rts_ifstate_is_private(struct ifs_ident *ident) {
  return ident == nullptr || (ident->flags & IFS_PRIVATE) != 0;
}

int rts_ifstate_info(struct rts_ifstate *ifs, void *out) {
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m == nullptr || m->ifstate_info == nullptr) return 0;
  return m->ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, out);
}

// ---- chain placement ----

void rts_ifstate_enqueue_at_tail(struct rts_ifstate *ifs) {
  link_at_tail(ifs);
  count_record(ifs, 1);
  rts_ifstate_log_producer(IFS_LOG_ENQ_TAIL, &ifs->rts_ifs_ident, "Enq Tail");
}

void rts_ifstate_enqueue_after(struct rts_ifstate *ifs, struct rts_ifstate *anchor) {
  uint8_t t = ifs->rts_ifs_ident.type;
  if (!is_commit_type(t)) panic("rts_ifstate_enqueue_after: unsupported ifstate type %d\n", t);
  ifs->rts_ifs_next = anchor->rts_ifs_next;
  ifs->rts_ifs_prev = &anchor->rts_ifs_next;
  if (anchor->rts_ifs_next != nullptr)
    anchor->rts_ifs_next->rts_ifs_prev = &ifs->rts_ifs_next;
  else
    rts_ifstate_tail = &ifs->rts_ifs_next;
  anchor->rts_ifs_next = ifs;
  count_record(ifs, 1);
  rts_ifstate_log_producer(IFS_LOG_ENQ_AFTER, &ifs->rts_ifs_ident, "Enq After %p", anchor);
}

void rts_ifstate_selective_enqueue(struct rts_ifstate *ifs, int op, uint64_t client_type_mask,
                                   uint8_t interest_type, int mode, struct rts_ifstate *anchor) {
  IFS_ASSERT(ifs->rts_ifs_prev == nullptr, "!ifstate->rts_ifs_prev");
  uint8_t type = ifs->rts_ifs_ident.type;
  bool at_tail = false;
  if (mode == IFS_ENQ_HEAD) {
    link_at_head(ifs);
  } else if (mode == IFS_ENQ_AFTER) {
    rts_ifstate_enqueue_after(ifs, anchor);
  } else {
    rts_ifstate_enqueue_at_tail(ifs);
    at_tail = true;
  }
  if (rts_ifstate_dump_active()) rts_ifstate_count_dump_event(3);
  hold(ifs);
  for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
    uint64_t bit = client_bit(cl);
    bool ok = permitted(cl, ifs, op);
    bool interested = interest_type < 64 && (cl->rts_ifcl_interests & (1ull << interest_type));
    if (interested && ok) {
      if (type_mask_selects(client_type_mask, cl)) {
        mask_of(ifs, op) |= bit;
        if (!(cl->rts_ifcl_flags & IFCL_FLAG_ACK) && rts_ifstate_ops(ifs, cl) == 0) {
          // An add and a delete the client never saw cancel out.
          rts_ifstate_clear_ops(ifs, cl);
          if (ifs->rts_ifs_refcnt == 1) ifstate_ack_notify(ifs);
          continue;
        }
        if (cl->rts_ifcl_flags & IFCL_FLAG_ACK) rts_ifstate_set_ack_expected(ifs, cl, 0);
        rts_pfe_client_has_new_state(cl, ifs);
      }
      if (cl->rts_ifcl_cursor == nullptr && at_tail) {
        cl->rts_ifcl_cursor = ifs;
        hold(ifs);
        wakeup_client(cl);
      }
    } else if (interest_type != type && cl->rts_ifcl_cursor == nullptr && at_tail &&
               rts_ifstate_ops(ifs, cl) != 0) {
      cl->rts_ifcl_cursor = ifs;
      hold(ifs);
      rts_pfe_client_has_new_state(cl, ifs);
      wakeup_client(cl);
    } else if (type == IFS_TYPE_KSYNC && at_tail) {
      // The synchronisation marker stays in the path of clients that are
      // behind, whether or not they asked for it.
      if (ok && !interested && cl->rts_ifcl_cursor != nullptr)
        mask_of(ifs, op) |= bit;
      else
        rts_ifstate_clear_ops(ifs, cl);
    }
    if (ok && ifs->rts_ifs_ptr == nullptr && !(ifs->rts_ifs_del & bit) &&
        ((ifs->rts_ifs_add | ifs->rts_ifs_chg) & bit))
      panic("ADD or CHANGE bits set for a deleted ifstate!\n");
  }
  unhold(ifs);
  if (at_tail || (mode == IFS_ENQ_AFTER && type == IFS_TYPE_COMMIT_PROPOSAL)) rts_set_slave_ack_ptr(ifs);
}

void rts_ifstate_enqueue(struct rts_ifstate *ifs, int op, int mode, struct rts_ifstate *anchor) {
  rts_ifstate_selective_enqueue(ifs, op, ifstate_all_clients_mask, ifs->rts_ifs_ident.type, mode, anchor);
}

void rts_ifstate_delink(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_prev == nullptr) return;
  if (is_slave_next_ack_ptr(ifs)) rts_advance_slave_ack_ptr(ifs);
  if (rts_ifstate_walk_inprogress > 0)
    for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
      if (cl->rts_ifcl_walk_next == ifs) cl->rts_ifcl_walk_next = ifs->rts_ifs_next;
  *ifs->rts_ifs_prev = ifs->rts_ifs_next;
  if (ifs->rts_ifs_next != nullptr)
    ifs->rts_ifs_next->rts_ifs_prev = ifs->rts_ifs_prev;
  else
    rts_ifstate_tail = ifs->rts_ifs_prev;
  ifs->rts_ifs_next = nullptr;
  ifs->rts_ifs_prev = nullptr;
  ifs->rts_ifs_ident.flags &= ~IFS_SLAVE_SEEN;
  count_record(ifs, -1);
  rts_ifstate_log_producer(IFS_LOG_DEQ, &ifs->rts_ifs_ident, "Deq");
}

void rts_ifstate_dequeue(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_refcnt != 0)
    for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
      if (cl->rts_ifcl_cursor == ifs) rts_ifstate_nudge_client(cl, 0);
  rts_ifstate_delink(ifs);
}

// ---- producers ----

void rts_ifstate_selective_add_with_mode(struct rts_ifstate *ifs, uint8_t type, struct rts_ifstate **owner_slot,
                                         struct ifs_ident **ident_out, uint64_t client_type_mask, int is_new,
                                         uint8_t flags, int mode) {
  const rts_ifstate_methods *m = rts_ifstate_methods_of(type);
  if (m == nullptr) panic("%s: add called for %d without any methods!\n", __func__, type);
  if (is_new) {
    if (owner_slot == nullptr || *owner_slot != nullptr)
      panic("%s: parent structure %p null or in ifstate chain!\n", __func__, owner_slot);
    ifs->rts_ifs_ptr = owner_slot;
    ifs->rts_ifs_ident.type = type;
    ifs->rts_ifs_ident.flags |= flags;
    *owner_slot = ifs;
    if (rts_ifs_subs_list *l = subs_list(ifs)) l->init();
  } else {
    if (ifs->rts_ifs_ptr == nullptr) panic("%s: expected ifstate %p to have a parent, found none!\n", __func__, ifs);
    rts_ifstate_dequeue(ifs);
  }
  if (ident_out != nullptr) *ident_out = &ifs->rts_ifs_ident;
  if (mode == IFS_ENQ_TAIL || mode == IFS_ENQ_HEAD)
    rts_ifstate_selective_enqueue(ifs, IFS_OP_ADD, client_type_mask, type, mode, nullptr);
  rts_ifstate_log_producer(IFS_LOG_ADD, &ifs->rts_ifs_ident, "Sel Add %llx", (unsigned long long)client_type_mask);
  if (ifs->rts_ifs_ptr == nullptr) panic("%s: null ifstate->rts_ifs_ptr\n", __func__);
}

void rts_ifstate_new(struct rts_ifstate *ifs, uint8_t type, struct rts_ifstate **owner_slot,
                     struct ifs_ident **ident_out, uint8_t flags, int mode) {
  if (rts_ifstate_methods_of(type) == nullptr)
    panic("%s: ifstate_add called for %d without any methods!\n", __func__, type);
  if (owner_slot != nullptr && *owner_slot != nullptr)
    panic("%s: parent structure %p is already in ifstate chain!\n", __func__, owner_slot);
  rts_ifstate_selective_add_with_mode(ifs, type, owner_slot, ident_out, ifstate_all_clients_mask, 1, flags, mode);
}

void rts_ifstate_selective_chg(struct rts_ifstate *ifs, struct ifs_ident **ident_out, uint64_t client_type_mask,
                               uint32_t interest_flags, uint8_t interest_type) {
  if (ifs == nullptr) panic("%s: null ifstate\n", __func__);
  if (ifs->rts_ifs_ptr == nullptr) panic("%s: null ifstate->rts_ifs_ptr\n", __func__);
  if (interest_flags != 0) {
    uint8_t nflags = 0;
    if (void *block = flag_block(ifs, &nflags))
      rts_ifstate_selective_flags_set_interesting(block, nflags, interest_flags, interest_type, client_type_mask);
  }
  rts_ifstate_dequeue(ifs);
  rts_ifstate_selective_enqueue(ifs, IFS_OP_CHG, client_type_mask, interest_type, IFS_ENQ_TAIL, nullptr);
  rts_ifstate_log_producer(IFS_LOG_CHG, &ifs->rts_ifs_ident, "Sel Chg %llx", (unsigned long long)client_type_mask);
  if (ident_out != nullptr) *ident_out = &ifs->rts_ifs_ident;
}

void rts_ifstate_chg(struct rts_ifstate *ifs, struct ifs_ident **ident_out, uint32_t interest_flags) {
  if (ifs == nullptr) panic("%s: null ifstate: possible change called before add\n", __func__);
  rts_ifstate_selective_chg(ifs, ident_out, ifstate_all_clients_mask, interest_flags, ifs->rts_ifs_ident.type);
}

struct rts_ifstate *rts_ifstate_selective_del(struct rts_ifstate *ifs, uint64_t client_type_mask, int detach) {
  if (ifs == nullptr) panic("%s: null ifstate\n", __func__);
  if (ifs->rts_ifs_ptr == nullptr) panic("%s: null ifstate->rts_ifs_ptr\n", __func__);
  ifs->rts_ifs_ident.flags |= IFS_DELETED;
  rts_ifstate_dequeue(ifs);
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m != nullptr && m->get_suppress != nullptr)
    if (rts_ifstate *parent = m->get_suppress(&ifs->rts_ifs_ident)) parent->rts_ifs_child_refcnt++;
  if (detach) {
    *ifs->rts_ifs_ptr = nullptr;
    ifs->rts_ifs_ptr = nullptr;
  }
  rts_ifstate_selective_enqueue(ifs, IFS_OP_DEL, client_type_mask, ifs->rts_ifs_ident.type, IFS_ENQ_TAIL, nullptr);
  rts_ifstate_log_producer(IFS_LOG_DEL, &ifs->rts_ifs_ident, "Sel Del %llx", (unsigned long long)client_type_mask);
  return rts_ifstate_try_release(ifs);
}

void rts_ifstate_replace_parent(struct rts_ifstate *ifs, struct rts_ifstate **new_owner_slot) {
  if (ifs == nullptr) panic("%s: null ifstate: possible change called before add\n", __func__);
  if (*new_owner_slot != nullptr)
    panic("%s: new parent structure %p is already in ifstate chain!\n", __func__, new_owner_slot);
  if (ifs->rts_ifs_ptr != nullptr) *ifs->rts_ifs_ptr = nullptr;
  ifs->rts_ifs_ptr = new_owner_slot;
  *new_owner_slot = ifs;
}

// ---- release ----

struct rts_ifstate *rts_ifstate_try_release(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_refcnt == 0) {
    ifstate_ack_notify(ifs);
    if (ifs->rts_ifs_refcnt == 0 && any_bits(ifs) == 0) {
      rts_ifs_subs_list *l = subs_list(ifs);
      if (l != nullptr && !l->empty())
        rts_ifstate_substruct_release(l, ifs->rts_ifs_ptr == nullptr || (ifs->rts_ifs_ident.flags & IFS_DELETED));
    }
  }
  if (ifs->rts_ifs_ptr != nullptr || ifs->rts_ifs_refcnt != 0 || ifs->rts_ifs_child_refcnt != 0 ||
      ifs->rts_ifs_del != 0)
    return ifs;
  rts_ifstate_log_producer(IFS_LOG_FREE, &ifs->rts_ifs_ident, "Free");
  rts_ifstate_delink(ifs);
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  rts_ifstate *parent = (m != nullptr && m->get_suppress != nullptr) ? m->get_suppress(&ifs->rts_ifs_ident) : nullptr;
  if (ifs->rts_ifs_ident.ack_offset != 0) ifstate_ack_forget(ifs);
  if (m != nullptr && m->ifstate_free != nullptr)
    m->ifstate_free(ifs);
  else
    free(ifs, M_IFSTATE);
  if (parent != nullptr) {
    if (parent->rts_ifs_child_refcnt == 0) panic("ifstate child refcount is zero");
    parent->rts_ifs_child_refcnt--;
    rts_ifstate_try_release(parent);
  }
  return nullptr;
}

void rts_ifstate_decrement_client_refcount(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_refcnt == 0) panic("ifstate client refcount is zero");
  ifs->rts_ifs_refcnt--;
  if (ifs->rts_ifs_ident.flags & IFS_RELEASING) {
    kern_log(LOG_DEBUG, "%s Loop detected on ifstate %p\n", "rts_ifstate_decrement_client_refcount", ifs);
    return;
  }
  ifs->rts_ifs_ident.flags |= IFS_RELEASING;
  if (rts_ifstate_try_release(ifs) != nullptr) ifs->rts_ifs_ident.flags &= ~IFS_RELEASING;
}

// ---- reading ----

struct rts_ifstate *rts_ifstate_nudge_client(struct rts_ifcl *client, int notify) {
  while (rts_ifstate *old = client->rts_ifcl_cursor) {
    rts_ifstate *next = old->rts_ifs_next;
    if (next != nullptr) hold(next);
    client->rts_ifcl_cursor = next;
    if (notify && old->rts_ifs_refcnt == 1 && !add_or_chg_pending(old)) ifstate_ack_notify(old);
    rts_ifstate_decrement_client_refcount(old);
    if (next == nullptr) break;
    if (wants_type(client, next->rts_ifs_ident.type) && permitted(client, next, IFS_OP_ADD)) break;
    rts_ifstate_clear_ops(next, client);
  }
  return client->rts_ifcl_cursor;
}

struct rts_ifstate *rts_ifstate_advance_client(struct rts_ifcl *client) {
  if (client->rts_ifcl_cursor != nullptr) rts_ifstate_clear_ops(client->rts_ifcl_cursor, client);
  return rts_ifstate_nudge_client(client, 1);
}

void rts_ifstate_dispose(struct rts_ifstate *ifs, struct rts_ifcl *client) {
  if (ifs == client->rts_ifcl_cursor) {
    rts_ifstate_advance_client(client);
    return;
  }
  rts_ifstate_clear_ops(ifs, client);
  if (ifs->rts_ifs_refcnt == 1) ifstate_ack_notify(ifs);
  rts_ifstate_try_release(ifs);
}

struct rts_ifstate *rts_ifstate_chk_if_interesting(struct rts_ifcl *client, struct rts_ifstate *ifs, int adds_only) {
  if (ifs == nullptr) return nullptr;
  if (ifs->rts_ifs_add & RTS_IFS_DEPEND_BIT) panic("%s:ifstate=0x%p already in dependency chain!\n", __func__, ifs);
  if (!wants_type(client, ifs->rts_ifs_ident.type)) return nullptr;
  int ops = rts_ifstate_ops(ifs, client);
  if (ops == 0 || (adds_only && !(ops & IFS_OPS_ADD))) return nullptr;
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m == nullptr) return ifs;
  if (ops & IFS_OPS_DEL) {
    if (client->rts_ifcl_suppress_del && m->get_suppress != nullptr) {
      rts_ifstate *parent = m->get_suppress(&ifs->rts_ifs_ident);
      if (parent != nullptr && (rts_ifstate_ops(parent, client) & IFS_OPS_DEL)) return nullptr;
    }
    return ifs;
  }
  rts_ifstate *first = nullptr;
  if (m->depend != nullptr) {
    ifs->rts_ifs_add |= RTS_IFS_DEPEND_BIT;
    first = m->depend(client, ifs->rts_ifs_ptr);
    ifs->rts_ifs_add &= ~RTS_IFS_DEPEND_BIT;
  }
  return first != nullptr ? first : ifs;
}

struct rts_ifstate *rts_ifstate_get_next(struct rts_ifcl *client) {
  if (client == nullptr) return nullptr;
  if (rts_ifstate_dump_active()) rts_ifstate_count_dump_event(2);
  while (rts_ifstate *cur = client->rts_ifcl_cursor) {
    rts_ifstate *r = rts_ifstate_chk_if_interesting(client, cur, 0);
    if (r == nullptr) {
      rts_ifstate_advance_client(client);
      continue;
    }
    if (permitted(client, r, IFS_OP_ADD)) return r;
    rts_ifstate_dispose(r, client);
  }
  return nullptr;
}

int rts_ifstate_asyncmsg(void *, struct rts_ifstate *ifs, struct rts_ifcl *client) {
  int ops = rts_ifstate_ops(ifs, client);
  int op = (ops & IFS_OPS_DEL) ? IFS_MSG_DEL : (ops & IFS_OPS_ADD) ? IFS_MSG_ADD : (ops & IFS_OPS_CHG) ? IFS_MSG_CHG : 0;
  if (op == 0) return 0;
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m == nullptr || m->asyncmsg == nullptr) return EINVAL;
  return m->asyncmsg(op, &ifs->rts_ifs_ident, client->rts_ifcl_owner, ifs->rts_ifs_ptr);
}

// ---- clients ----

int rts_ifstate_client_open(struct rts_ifcl **owner_slot, uint32_t type, uint64_t interests, int suppress_del,
                            int resync, int ack, const char *name) {
  if (type >= ifstate_max_client_types) panic("%s: Invalid client type %d\n", "rts_ifstate_client_open", type);
  if (client_methods[type] == nullptr)
    panic("%s: Client type has not been registered yet!\n", "rts_ifstate_client_open");
  uint64_t free_ids = ~rts_clients_reserved & ((1ull << RTS_IFS_MAX_CLIENTS) - 1);
  if (free_ids == 0) return EAGAIN;
  uint32_t id = __builtin_ctzll(free_ids);
  rts_clients_reserved |= 1ull << id;
  auto *cl = static_cast<rts_ifcl *>(malloc(sizeof(rts_ifcl), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (cl == nullptr) {
    rts_clients_reserved &= ~(1ull << id);
    return ENOMEM;
  }
  cl->rts_ifcl_owner = owner_slot;
  *owner_slot = cl;
  cl->rts_ifcl_id = id;
  cl->rts_ifcl_interests = interests;
  cl->rts_ifcl_suppress_del = suppress_del ? 1 : 0;
  cl->rts_ifcl_resync = resync ? 1 : 0;
  cl->rts_ifcl_type = type;
  if (name != nullptr) strncpy(cl->rts_ifcl_name, name, IFCL_NAME_LEN);
  for (uint32_t t = 0; t < ifstate_num_types; t++)
    if (interests & (1ull << t)) rts_ifstate_registry[t].clients |= 1ull << id;
  cl->rts_ifcl_next = rts_ifs_client_head;
  cl->rts_ifcl_prev = &rts_ifs_client_head;
  if (rts_ifs_client_head != nullptr) rts_ifs_client_head->rts_ifcl_prev = &cl->rts_ifcl_next;
  rts_ifs_client_head = cl;
  if (ack && rts_ifs_client_ack_enabled) cl->rts_ifcl_flags |= IFCL_FLAG_ACK;
  if (client_methods[type]->handle_client_open != nullptr) {
    uint64_t wanted = interests;
    client_methods[type]->handle_client_open(owner_slot, &wanted);
  }
  if (resync) rts_ifstate_retrospective(rts_ifstate_head, nullptr, cl, 0);
  if (rts_ifstate_dump_active()) {
    rts_ifstate_count_dump_event(0);
    kern_log(LOG_DEBUG, "IFS_OPEN:Opened client=%p,num=%d\n", cl, id);
  }
  return 0;
}

void rts_ifstate_client_close(struct rts_ifcl *client) {
  if (rts_ifstate_dump_active()) {
    rts_ifstate_count_dump_event(1);
    kern_log(LOG_DEBUG, "IFS_CLOSE:Closing client=%p,num=%d\n", client, client->rts_ifcl_id);
  }
  uint64_t bit = client_bit(client);
  for (uint32_t t = 0; t < ifstate_num_types; t++) rts_ifstate_registry[t].clients &= ~bit;
  if (wants_type(client, IFS_TYPE_COMMIT_PROPOSAL)) rts_clear_all_commit_proposal_ops(client);
  const rts_ifstate_client_methods *m = client_methods[client->rts_ifcl_type];
  if (m != nullptr && m->handle_client_close != nullptr) m->handle_client_close(client->rts_ifcl_owner);
  while (client->rts_ifcl_cursor != nullptr) rts_ifstate_advance_client(client);
  IFS_ASSERT(!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next,
             "!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next");
  *client->rts_ifcl_prev = client->rts_ifcl_next;
  if (client->rts_ifcl_next != nullptr) client->rts_ifcl_next->rts_ifcl_prev = client->rts_ifcl_prev;
  rts_clients_reserved &= ~bit;
  if (client->rts_ifcl_owner != nullptr) *client->rts_ifcl_owner = nullptr;
  client->rts_ifcl_owner = nullptr;
  free(client, M_IFSTATE);
}

struct rts_ifstate *rts_ifstate_retrospective(struct rts_ifstate *start, struct rts_ifstate *stop,
                                              struct rts_ifcl *client, int include_deleted) {
  uint64_t bit = client_bit(client);
  rts_ifstate *first = nullptr;
  for (rts_ifstate *r = start; r != nullptr && r != stop; r = r->rts_ifs_next) {
    uint8_t t = r->rts_ifs_ident.type;
    bool wanted = wants_type(client, t);
    if (wanted && permitted(client, r, IFS_OP_ADD)) {
      bool marked = false;
      if (r->rts_ifs_ptr != nullptr) {
        r->rts_ifs_add |= bit;
        if (rts_ifs_subs_list *l = subs_list(r)) rts_ifstate_substruct_set_interesting(client, l);
        uint8_t nflags = 0;
        if (t < ifstate_num_types && rts_ifstate_registry[t].nflags != 0) {
          void *block = flag_block(r, &nflags);
          if (block != nullptr)
            rts_ifstate_flags_set_interesting(block, nflags, *static_cast<uint32_t *>(block), bit);
        }
        const rts_ifstate_methods *m = rts_ifstate_methods_of(t);
        if (m != nullptr && m->retrospect != nullptr) m->retrospect(1, r->rts_ifs_ptr, &r->rts_ifs_ident, client);
        if ((r->rts_ifs_add & bit) && (client->rts_ifcl_flags & IFCL_FLAG_ACK)) rts_ifstate_set_ack_expected(r, client, 0);
        marked = true;
      } else if (include_deleted) {
        r->rts_ifs_del |= bit;
        if (client->rts_ifcl_flags & IFCL_FLAG_ACK) rts_ifstate_set_ack_expected(r, client, 0);
        marked = true;
      }
      if (marked && first == nullptr) first = r;
    } else if (!wanted && t == IFS_TYPE_KSYNC && r->rts_ifs_ptr != nullptr && first != nullptr &&
               permitted(client, r, IFS_OP_ADD)) {
      r->rts_ifs_chg |= bit;
    }
  }
  if (client->rts_ifcl_cursor != nullptr) unhold(client->rts_ifcl_cursor);
  client->rts_ifcl_cursor = first;
  if (first != nullptr) hold(first);
  return first;
}

void rts_ifstate_set_interesting(struct rts_ifcl *client, uint64_t types) {
  if (client == nullptr) return;
  client->rts_ifcl_interests |= types;
  for (uint32_t t = 0; t < ifstate_num_types; t++)
    if (types & (1ull << t)) rts_ifstate_registry[t].clients |= client_bit(client);
}

void rts_ifstate_del_interesting(struct rts_ifcl *client, uint64_t types) {
  IFS_ASSERT(client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON,
             "client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON");
  for (uint32_t t = 0; t < ifstate_num_types; t++)
    if (types & (1ull << t)) rts_ifstate_registry[t].clients &= ~client_bit(client);
  uint64_t removed = types & client->rts_ifcl_interests;
  rts_ifstate_walk_init(client, client->rts_ifcl_cursor);
  while (rts_ifstate *r = rts_ifstate_walk_get_next(client))
    if (r->rts_ifs_ident.type < 64 && (removed & (1ull << r->rts_ifs_ident.type))) rts_ifstate_dispose(r, client);
  rts_ifstate_walk_done(client);
  client->rts_ifcl_interests &= ~types;
}

void rts_ifstate_client_suppress_del(struct rts_ifcl *client, int value) {
  client->rts_ifcl_suppress_del = value ? 1 : 0;
}

void rts_ifstate_client_update_flags(struct rts_ifcl *client, uint8_t enable, uint8_t disable) {
  IFS_ASSERT(!((enable | disable) & ~IFCL_FLAG_MASK), "!((enable|disable) & ~IFCL_FLAG_MASK)");
  if (!rts_ifs_client_ack_enabled) enable &= ~(IFCL_FLAG_ACK | IFCL_FLAG_DEL_ALWAYS);
  client->rts_ifcl_flags = (client->rts_ifcl_flags | enable) & ~disable;
}

// ---- walks ----

void rts_ifstate_walk_init(struct rts_ifcl *client, struct rts_ifstate *start) {
  IFS_ASSERT(!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next,
             "!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next");
  client->rts_ifcl_walk_curr = nullptr;
  client->rts_ifcl_walk_next = start;
  rts_ifstate_walk_inprogress++;
}

struct rts_ifstate *rts_ifstate_walk_get_next(struct rts_ifcl *client) {
  if (client->rts_ifcl_walk_curr != nullptr) rts_ifstate_decrement_client_refcount(client->rts_ifcl_walk_curr);
  rts_ifstate *cur = client->rts_ifcl_walk_next;
  client->rts_ifcl_walk_curr = cur;
  if (cur != nullptr) {
    hold(cur);
    client->rts_ifcl_walk_next = cur->rts_ifs_next;
  } else {
    client->rts_ifcl_walk_next = nullptr;
  }
  return cur;
}

void rts_ifstate_walk_done(struct rts_ifcl *client) {
  IFS_ASSERT(rts_ifstate_walk_inprogress > 0, "rts_ifstate_walk_inprogress > 0");
  rts_ifstate *cur = client->rts_ifcl_walk_curr;
  client->rts_ifcl_walk_curr = nullptr;
  client->rts_ifcl_walk_next = nullptr;
  rts_ifstate_walk_inprogress--;
  if (cur != nullptr) rts_ifstate_decrement_client_refcount(cur);
}

// ---- interest flags ----

void rts_ifstate_selective_flags_set_interesting(void *block, uint8_t nflags, uint32_t flags, uint8_t interest_type,
                                                 uint64_t client_type_mask) {
  uint64_t ids = rts_ifstate_interest_mask(interest_type, client_type_mask);
  *static_cast<uint32_t *>(block) |= flags;
  uint64_t *masks = flag_masks(block);
  for (uint32_t i = 0; i < nflags && i < 32; i++)
    if (flags & (1u << i)) masks[i] |= ids;
}

void rts_ifstate_flags_set_interesting(void *block, uint8_t nflags, uint32_t flags, uint64_t client_mask) {
  uint64_t *masks = flag_masks(block);
  for (uint32_t i = 0; i < nflags && i < 32; i++)
    if (flags & (1u << i)) masks[i] |= client_mask;
}

void rts_ifstate_flags_unset_interesting(struct rts_ifcl *client, struct rts_ifstate *ifs, uint32_t which) {
  uint8_t nflags = 0;
  void *block = flag_block(ifs, &nflags);
  if (block == nullptr) return;
  uint64_t *masks = flag_masks(block);
  for (uint32_t i = 0; i < nflags && i < 32; i++)
    if (which & (1u << i)) masks[i] &= ~client_bit(client);
}

uint32_t rts_ifstate_flags_get(struct rts_ifcl *client, struct rts_ifstate *ifs) {
  uint8_t nflags = 0;
  void *block = flag_block(ifs, &nflags);
  if (block == nullptr) return 0;
  uint64_t *masks = flag_masks(block);
  uint32_t out = 0;
  for (uint32_t i = 0; i < nflags && i < 32; i++)
    if (masks[i] & client_bit(client)) out |= 1u << i;
  return out;
}
