// Binds the generic interface-state engine to the kernel: sizes it at
// start-up, decides what a routing-socket client may see (socket rights,
// next-hop subscription options, the socket's filter programs), keeps the
// per-object masks of clients whose acknowledgement is awaited, maps a
// socket's subscriptions to object types, and publishes the engine's
// sysctls and its interlock with ifstate-sensitive live dumps.

#include "netrtsock/rtsock_ifstate_kern.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rtsock.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/livedump.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int rts_ifs_client_ack_enabled = 1;
int rts_ifstate_dump_in_progress;
struct rts_ifsds_stats_t rts_ifsds_stats;
char rts_ifstate_error_log[RTS_IFSTATE_ERROR_LOG_LEN];
int rts_ifs_dump_wait_time = 50;

#define IFS_ASSERT(ex, what)                                                              \
  do {                                                                                    \
    if (__predict_false(!(ex))) panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__); \
  } while (0)

namespace {

// Subscription bit -> the object types it selects.
struct interest_row {
  uint8_t flag_bit;
  uint64_t types;
};
constexpr uint64_t T(int t) { return 1ull << t; }
constexpr interest_row kInterestRows[] = {
    {0, T(0)},   {1, T(1)},   {2, T(2)},   {3, T(3)},   {6, T(6)},   {7, T(5)},   {12, T(25)},
    {13, T(4)},  {15, T(7)},
    {16, T(9) | T(10) | T(11) | T(12) | T(13) | T(14) | T(15) | T(16) | T(17) | T(29) | T(37) | T(38)},
    {18, T(24)}, {19, T(18)}, {20, T(19)}, {21, T(8)},  {22, T(22)}, {26, T(23)}, {29, T(33)},
    {30, T(34)}, {31, T(35)}, {32, T(39)}, {33, T(40)}, {34, T(28)}, {38, T(41)}, {40, T(42)},
    {42, T(44)}, {43, T(45)}, {44, T(46)}, {45, T(47)}, {46, T(48)}, {48, T(49)},
};

uint64_t *ack_mask(struct rts_ifstate *ifs) {
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m == nullptr || m->get_handle == nullptr) return nullptr;
  return static_cast<uint64_t *>(m->get_handle(ifs, IFS_HANDLE_ACKMASK));
}

bool wants_type(const rts_ifcl *cl, uint8_t type) {
  return type < 64 && (cl->rts_ifcl_interests & (1ull << type)) != 0;
}

bool socket_has_filters(const struct rtcb *rp) {
  bool kinds = rp->rtcb_filters != nullptr && rp->rtcb_filters->rfs_mask != 0;
  bool policy = rp->rtcb_policy != nullptr && rp->rtcb_policy->rp_set != nullptr;
  return kinds || policy;
}

void both_notifications(struct rts_ifstate *ifs) {
  ifstate_ack_notify(ifs);
  ifstate_mnh_ack_notify(ifs);
}

}  // namespace

// ---- start-up ----

void rts_ifstate_kern_init(void *) { rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES); }
SYSINIT(rts_ifstate_kern, SI_SUB_RTS_IFSTATE, SI_ORDER_FIRST, rts_ifstate_kern_init, nullptr);

void rts_ifs_env_init(void) {
  static bool listener_registered;
  if (rts_ifs_stats.type_with != nullptr) free(rts_ifs_stats.type_with, M_IFSTATE);
  if (rts_ifs_stats.type_without != nullptr) free(rts_ifs_stats.type_without, M_IFSTATE);
  if (rts_ifstate_registry != nullptr) free(rts_ifstate_registry, M_IFSTATE);
  size_t n = ifstate_num_types;
  rts_ifs_stats.type_with = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t), M_IFSTATE, M_NOWAIT | M_ZERO));
  rts_ifs_stats.type_without = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t), M_IFSTATE, M_NOWAIT | M_ZERO));
  rts_ifstate_registry = static_cast<rts_ifstate_registry_entry *>(
      malloc(n * sizeof(rts_ifstate_registry_entry), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (rts_ifs_stats.type_with == nullptr || rts_ifs_stats.type_without == nullptr || rts_ifstate_registry == nullptr)
    panic("%s No memory!\n", "rts_ifs_env_init");
  if (!listener_registered) {
    dump_listener_register(rts_ifstate_dump_listener);
    listener_registered = true;
  }
}

// ---- what a routing-socket client may see ----

struct rtcb *rts_ifcl_rtcb(struct rts_ifcl *client) {
  if (client->rts_ifcl_owner == nullptr) return nullptr;
  return rtcb_of_owner(client->rts_ifcl_owner);
}

int rts_rtcb_rtsock_msg_interesting(struct rts_ifcl *, struct rts_ifstate *ifs, int, struct rtcb *rp) {
  if (ifs->rts_ifs_ident.type != RTS_KIND_NEXTHOP) return 1;
  int bit = rts_rnh_ifstate_nh_type(ifs) == RTS_NH_COMPOSITE ? RTS_KIND_COMPOSITE_NH : RTS_KIND_NEXTHOP;
  return (rp->rtcb_flags >> bit) & 1;
}

int rts_ifs_filter(struct rts_ifstate *ifs, struct rtcb *rp) {
  int kind = RTS_NO_FILTER;
  void *obj = nullptr;
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m != nullptr && m->filter_object != nullptr) obj = m->filter_object(ifs, &kind);
  bool known_kind = kind >= 0 && kind < RTS_NO_FILTER;
  rts_filter_prog *prog = nullptr;
  if (rp->rtcb_filters != nullptr && known_kind && ((rp->rtcb_filters->rfs_mask >> kind) & 1))
    prog = rp->rtcb_filters->rfs_prog[kind];
  rts_policy_set *policy = rp->rtcb_policy != nullptr ? rp->rtcb_policy->rp_set : nullptr;
  if (prog == nullptr && policy == nullptr) return 1;
  if (obj == nullptr) return 0;
  int result = 1;
  if (policy != nullptr) {
    rts_filter_prog *pp = known_kind && ((policy->rpset_kinds >> kind) & 1) ? policy->rpset_kind_prog[kind] : nullptr;
    if (pp == nullptr) return 0;  // a policy hides every kind it does not name
    result = rts_filter(obj, pp, rp);
    if (result <= 0) return result;
  }
  if (prog != nullptr) return rts_filter(obj, prog, rp);
  return result;
}

int rts_ifstate_op_ok(struct rts_ifcl *client, struct rts_ifstate *ifs, int op) {
  if (client->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON) return 1;
  struct rtcb *rp = rts_ifcl_rtcb(client);
  if (rp == nullptr) return 0;
  if (!rts_rtcb_op_ok(rp, rts_ifstate_is_private(&ifs->rts_ifs_ident), RTM_OP_GET)) return 0;
  if (!rts_rtcb_rtsock_msg_interesting(client, ifs, op, rp)) return 0;
  uint64_t bit = 1ull << client->rts_ifcl_id;
  if ((ifs->rts_ifs_ident.filter_pass & bit) || !socket_has_filters(rp)) return 1;
  if (op == IFS_OP_DEL) return 0;  // the client never saw the object
  int r = rts_ifs_filter(ifs, rp);
  if (r > 0) {
    ifs->rts_ifs_ident.filter_pass |= bit;
  } else if (r < 0) {
    kern_log(LOG_ERR, "%s Malformed filter. ifstate type %d. Client id %d\n", "rts_ifstate_op_ok",
             ifs->rts_ifs_ident.type, client->rts_ifcl_id);
  }
  return r;
}

void rts_ifstate_interests_init(uint32_t lo, uint32_t hi, uint64_t *out) {
  uint64_t flags = (static_cast<uint64_t>(hi) << 32) | lo;
  for (const interest_row &r : kInterestRows)
    if (flags & (1ull << r.flag_bit)) *out |= r.types;
}

// ---- acknowledgement masks ----

void rts_ifstate_set_ack_expected(struct rts_ifstate *ifs, struct rts_ifcl *client, int verbose) {
  IFS_ASSERT(ifs != nullptr && client != nullptr, "ifs && client");
  uint64_t *mask = ack_mask(ifs);
  if (mask == nullptr) {
    if (verbose)
      kern_log(LOG_WARNING, "ifstate %p type %d does not have client mask handle\n", ifs, ifs->rts_ifs_ident.type);
    return;
  }
  if (*mask == 0) ifs->rts_ifs_refcnt++;
  *mask |= 1ull << client->rts_ifcl_id;
  if (rts_ifstate_trace_enabled)
    kern_log(LOG_DEBUG, "%s: Set ifs %p, type %d, cl_mask 0x%llx, refc 0x%x, client %d\n",
             "rts_ifstate_set_ack_expected", ifs, ifs->rts_ifs_ident.type, (unsigned long long)*mask,
             ifs->rts_ifs_refcnt, client->rts_ifcl_id);
}

void rts_ifstate_clear_client_ack_mask(struct rts_ifstate *ifs, struct rts_ifcl *client) {
  IFS_ASSERT(ifs != nullptr && client != nullptr, "ifs && client");
  if (!wants_type(client, ifs->rts_ifs_ident.type)) return;
  uint64_t *mask = ack_mask(ifs);
  uint64_t bit = 1ull << client->rts_ifcl_id;
  if (mask == nullptr || !(*mask & bit)) return;
  *mask &= ~bit;
  auto trace = [&] {
    if (rts_ifstate_trace_enabled)
      kern_log(LOG_DEBUG, "%s: Cl ifs %p, type %d, cl_m 0x%llx, refc %d\n", "rts_ifstate_clear_client_ack_mask", ifs,
               ifs->rts_ifs_ident.type, (unsigned long long)*mask, ifs->rts_ifs_refcnt);
  };
  if (*mask == 0) {
    if (ifs->rts_ifs_refcnt == 0) panic("ifstate client refcount is zero");
    ifs->rts_ifs_refcnt--;
    if (ifs->rts_ifs_refcnt == 1) both_notifications(ifs);
    trace();
    rts_ifstate_try_release(ifs);
    return;
  }
  // A waiting daemon does not wait for the backup engine.
  if (get_slave_peer() != nullptr && ifs->rts_ifs_ident.ack_offset != 0 && only_slave_ack_is_pending(*mask))
    both_notifications(ifs);
  trace();
}

void rts_ifstate_try_release_resources(struct rts_ifcl *client, struct rts_ifstate *ifs) {
  rts_ifstate_clear_client_ack_mask(ifs, client);
}

void rts_ifstate_clear_client_ack(struct rts_ifcl *client, struct rts_ifstate *start, int also_clear_ops) {
  IFS_ASSERT(client != nullptr, "client != NULL");
  // A walk, so that records freed on the way (and their parents) do not
  // break it.
  rts_ifstate_walk_init(client, start != nullptr ? start : rts_ifstate_head);
  while (rts_ifstate *r = rts_ifstate_walk_get_next(client)) {
    if (also_clear_ops) rts_ifstate_clear_ops(r, client);
    rts_ifstate_clear_client_ack_mask(r, client);
  }
  rts_ifstate_walk_done(client);
}

int only_slave_ack_is_pending(uint64_t mask) {
  for (uint32_t id = 0; id < RTS_IFS_MAX_CLIENTS; id++) {
    if (!(mask & (1ull << id))) continue;
    rts_ifcl *cl = rts_ifs_client_head;
    while (cl != nullptr && cl->rts_ifcl_id != id) cl = cl->rts_ifcl_next;
    if (cl == nullptr || !pfe_peer_ifclient_is_slave(cl)) return 0;
  }
  return 1;
}

void rts_ifstate_ack(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.type == RTS_KIND_NEXTHOP) rts_rnh_ifstate_process_ack(ifs);
}

void ifstate_mnh_ack_notify(struct rts_ifstate *ifs) {
  if (ifs->rts_ifs_ident.type != RTS_KIND_NEXTHOP || ifs->rts_ifs_ptr == nullptr) return;
  if (rts_ifstate_ops_overall(ifs, IFS_OP_ADD, -1, ifstate_all_clients_mask) ||
      rts_ifstate_ops_overall(ifs, IFS_OP_CHG, -1, ifstate_all_clients_mask))
    return;
  rts_rnh_ifstate_mnh_ack(ifs);
}

// ---- read readiness ----

struct rts_ifstate *rts_ifstate_cursor_of(struct rtcb *rp) {
  if (rp == nullptr || rp->rtcb_client == nullptr) return nullptr;
  return rp->rtcb_client->rts_ifcl_cursor;
}

// Weak so that the socket layer's own tests can stand in for it.
extern "C" __attribute__((weak)) int rts_ifstate_ready(struct socket *so) {
  return rts_ifstate_cursor_of(static_cast<struct rtcb *>(so->so_pcb)) != nullptr;
}

// ---- live dumps ----

int rts_ifstate_dump_active(void) { return rts_ifstate_dump_in_progress; }

void rts_ifstate_count_dump_event(int which) {
  uint32_t *counters[] = {&rts_ifsds_stats.opens, &rts_ifsds_stats.closes, &rts_ifsds_stats.getnext,
                          &rts_ifsds_stats.enqueues, &rts_ifsds_stats.vetoed};
  if (which >= 0 && which < 5) (*counters[which])++;
}

void rts_ifstate_dump_listener(int event, int flags) {
  if (!(flags & LIVE_DUMP_IFSTATE)) return;
  if (event == LIVE_DUMP_RUNNING) {
    kern_log(LOG_DEBUG, "%s: Ifstate sensitive kernel dump starting..\n", "rts_ifstate_dump_listener");
    rts_ifstate_dump_in_progress = 1;
    memset(&rts_ifsds_stats, 0, sizeof(rts_ifsds_stats));
    return;
  }
  kern_log(LOG_DEBUG, "%s: Ifstate sensitive kernel dump ending..\n", "rts_ifstate_dump_listener");
  kern_log(LOG_DEBUG, "%s:during dump open=0x%x, close=0x%x, getnext=0x%x, enq=0x%x, vetoed=0x%x\n",
           "rts_ifstate_dump_listener", rts_ifsds_stats.opens, rts_ifsds_stats.closes, rts_ifsds_stats.getnext,
           rts_ifsds_stats.enqueues, rts_ifsds_stats.vetoed);
  rts_ifstate_dump_in_progress = 0;
  wakeup(&rts_ifstate_dump_in_progress);
}

void rts_ifstate_wait_dump_end(void) {
  while (rts_ifstate_dump_in_progress)
    tsleep(&rts_ifstate_dump_in_progress, 0, "ifstate_dump_end", rts_ifs_dump_wait_time);
}

// ---- sysctls ----

namespace {

int sysctl_ifcl_dump(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  char line[RTS_IFCL_DUMP_LINE];
  for (rts_ifcl *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
    int n = snprintf(line, sizeof(line), "client num %d type %d name %.20s del %d resync %d interests 0x%llx\n",
                     cl->rts_ifcl_id, cl->rts_ifcl_type, cl->rts_ifcl_name, cl->rts_ifcl_suppress_del,
                     cl->rts_ifcl_resync, (unsigned long long)cl->rts_ifcl_interests);
    if (n >= static_cast<int>(sizeof(line))) n = sizeof(line) - 1;
    int error = SYSCTL_OUT(req, line, n);
    if (error != 0) return error;
  }
  return SYSCTL_OUT(req, "", 1);
}

int sysctl_ifstate_log_error(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_string(oidp, arg1, arg2, req);
  if (error != 0 || req->newptr == nullptr) return error;
  rts_ifstate_log_producer(IFS_LOG_ERROR, nullptr, "%s", rts_ifstate_error_log);
  return 0;
}

}  // namespace

SYSCTL_PROC(_net, OID_AUTO, ifstate_clients, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_ifcl_dump, "A", "");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_trace_enable, CTLFLAG_RW, &rts_ifstate_trace_enabled, 0,
           "Enable debug tracing of ifstate");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_tracerec_max, CTLFLAG_RW, &rts_ifstate_tracerec_max, 0,
           "Max ifstate trace records");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_consumer_id, CTLFLAG_RW, &rts_ifstate_log_consumer_id, 0,
           "ifstate consumer id to log");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_producer_id, CTLFLAG_RW, &rts_ifstate_log_producer_id, 0,
           "ifstate producer id to log");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_level, CTLFLAG_RW, &rts_ifstate_log_level, 0, "ifstate logging level");
SYSCTL_INT(_net, OID_AUTO, rts_ifstate_log_suppress_type, CTLFLAG_RW, &rts_ifstate_log_suppress_type, 0,
           "ifstate logging suppress types");
SYSCTL_INT(_net, OID_AUTO, rts_ifs_dump_wait_time, CTLFLAG_RW, &rts_ifs_dump_wait_time, 0,
           "Time to poll for dump to finish");
SYSCTL_PROC(_net, OID_AUTO, rts_ifstate_log_error, CTLTYPE_STRING | CTLFLAG_RW, rts_ifstate_error_log,
            sizeof(rts_ifstate_error_log), sysctl_ifstate_log_error, "A", "Log error on replication error");
