// Substructure lists of interface-state records and the queue's trace log.
// Substructure nodes are sub-objects replicated with masks of their own, or
// completion nodes whose callback runs once every client is done with the
// record. The trace log writes producer and consumer lines and keeps a
// bounded list of trace records, held apart while a sensitive dump runs.

#include "lib/libifstate/rtsock_ifstate.h"

#include "netrtsock/rtsock.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Keeps masks of clients on each substructure node: a request sets the bits of interested clients,
// an update sends pending nodes to one client and clears its bits, and a release runs callbacks
// and frees nodes without an owner. The nodes hang on a list that the methods of the record's kind
// hand out. The logging half filters by level, id and type before it formats. Trace records sit on
// two singly linked lists whose tail pointers must be kept in step with their heads.
int rts_ifstate_log_level;
// -1 lets every process through; any other value limits producer lines and records to that pid.
int rts_ifstate_log_producer_id = -1;
int rts_ifstate_log_consumer_id = -1;
// One bit per record type modulo 32, so type 33 is silenced together with type 1.
int rts_ifstate_log_suppress_type;
int rts_ifstate_trace_enabled;
int rts_ifstate_tracerec_max = 100000;
// Counts the main list only; records on the dump list are counted when they move over.
uint32_t rts_ifstate_tracerec_count;
struct rts_ifs_tracerec *rts_ifstate_tracerec_head;
struct rts_ifs_tracerec *rts_ifstate_tracerec_head_dump;
int rts_ifstate_tracerec_dump_marked;

#define IFS_ASSERT(ex, what)                                                              \
  do {                                                                                    \
    if (__predict_false(!(ex))) panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__); \
  } while (0)

namespace {

constexpr int kLogText = 100;  // the caller's text of one log line
constexpr int kLogLine = 200;  // one line in the kernel log

// Each tail points at the link to fill next: the head while the list is empty, otherwise the last
// record's next field.
struct rts_ifs_tracerec **main_tail = &rts_ifstate_tracerec_head;
struct rts_ifs_tracerec **dump_tail = &rts_ifstate_tracerec_head_dump;

// The id must be below 64, the width of the masks; client 3 owns bit 0x8.
uint64_t client_bit(const rts_ifcl *cl) { return 1ull << cl->rts_ifcl_id; }

// A deletion outranks an addition, and an addition a change, so a client with several bits set
// gets a single op.
int node_op(const rts_ifs_subs *n, uint64_t bit) {
  if (n->del & bit) return IFS_MSG_DEL;
  if (n->add & bit) return IFS_MSG_ADD;
  if (n->chg & bit) return IFS_MSG_CHG;
  return 0;
}

// The list of a record whose kind must have the handle slot.
rts_ifs_subs_list *required_list(rts_ifstate *ifs) {
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  IFS_ASSERT(m != nullptr && m->get_handle != nullptr, "RTS_IFS_GET_HANDLE(ifstype) != NULL");
  return static_cast<rts_ifs_subs_list *>(m->get_handle(ifs, IFS_HANDLE_SUBS));
}

// Holds because unlink_node clears tqe_prev again; a new node must arrive with it null.
bool linked(const rts_ifs_subs *n) { return n->list.tqe_prev != nullptr; }

void unlink_node(rts_ifs_subs_list *l, rts_ifs_subs *n) {
  l->remove(n);
  n->list.tqe_next = nullptr;
  n->list.tqe_prev = nullptr;
}

void trace(const char *fmt, ...) __printflike(1, 2);
void trace(const char *fmt, ...) {
  if (!rts_ifstate_trace_enabled) return;
  va_list ap;
  va_start(ap, fmt);
  logv(LOG_DEBUG, fmt, ap);
  va_end(ap);
}

void append_main(rts_ifs_tracerec *r) {
  r->next = nullptr;
  *main_tail = r;
  main_tail = &r->next;
  rts_ifstate_tracerec_count++;
}

// Frees the oldest records first. A negative maximum counts as 0, which removes even the record
// just appended.
void trim_main() {
  uint32_t cap = rts_ifstate_tracerec_max < 0 ? 0 : static_cast<uint32_t>(rts_ifstate_tracerec_max);
  while (rts_ifstate_tracerec_count > cap && rts_ifstate_tracerec_head != nullptr) {
    rts_ifs_tracerec *r = rts_ifstate_tracerec_head;
    rts_ifstate_tracerec_head = r->next;
    // The tail points into the record about to be freed, so it goes back to the head.
    if (rts_ifstate_tracerec_head == nullptr) main_tail = &rts_ifstate_tracerec_head;
    rts_ifstate_tracerec_count--;
    free(r, M_IFSTATE);
  }
}

// Writes one line of at most kLogLine bytes to the kernel log.
void log_line(const char *fmt, ...) __printflike(1, 2);
void log_line(const char *fmt, ...) {
  char line[kLogLine];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  kern_log(LOG_DEBUG, "%s", line);
}

// What the trace record says of the request in progress.
void request_context(rts_ifs_tracerec *r) {
  // The record arrives zeroed, so context stays 0 for rtsid 1 or when no request is in progress.
  // Interrupt work gets 1 and never reads current_rtcb.
  struct thread *td = curthread;
  if (td != nullptr && (td->td_intr_nesting_level > 0 || (td->td_pflags & TDP_ITHREAD))) {
    r->context = 1;
    return;
  }
  struct rtcb *rp = current_rtcb;
  if (rp == nullptr) return;
  r->rtcb_type = rp->rtcb_type;
  r->rtcb_op = rp->rtcb_op;
  if (rp->rtcb_rtsid != 1) r->context = 2;
}

}  // namespace

// ---- substructures ----

int rts_ifstate_substruct_request(struct rts_ifstate *ifs, struct rts_ifs_subs *node, int op) {
  rts_ifs_subs_list *l = required_list(ifs);
  if (l == nullptr) return 0;
  trace("%s: ifs = %p ifss = %p node = %p op = %d\n", __func__, ifs, l, node, op);
  uint8_t t = ifs->rts_ifs_ident.type;
  uint64_t clients = t < ifstate_num_types ? rts_ifstate_registry[t].clients : 0;
  switch (op) {
    case IFS_MSG_ADD:
      node->add = clients;
      // Inserting a linked node again would corrupt the list, so this panics first.
      IFS_ASSERT(node->list.tqe_prev == nullptr, "node->list.tqe_prev == NULL");
      l->insert_tail(node);
      break;
    case IFS_MSG_CHG:
      node->chg = clients;
      if (!linked(node)) l->insert_tail(node);
      break;
    case IFS_MSG_DEL:
      // Clients that have yet to consume the add drop out of the delete: with clients 0x7 and add
      // still 0x4, del becomes 0x3 and client 2 hears of neither.
      node->del = clients;
      if (linked(node)) {
        // A client that never saw the add sees nothing.
        node->del ^= node->add;
        node->add = 0;
        node->chg = 0;
      } else {
        // A node that is not on the list is queued just to carry the deletion.
        l->insert_tail(node);
      }
      // A null owner marks the node as deleted: set_interesting skips it and release frees it.
      node->owner = nullptr;
      break;
    default:
      break;
  }
  // Runs once masks and owner are settled; neither ifs nor node is touched afterwards.
  rts_ifstate_try_release(ifs);
  return 0;
}

// Sends one client its pending nodes of one kind. A failing send ends the walk with that node's
// bits still set, so a later call offers it again without repeating those already sent. With no
// send function the bits are simply cleared.
int rts_ifstate_substruct_update(struct rts_ifcl *client, void *context, struct rts_ifstate *ifs, uint8_t kind,
                                 rts_ifs_subs_send_t *send) {
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifs->rts_ifs_ident.type);
  if (m == nullptr || m->get_handle == nullptr) {
    kern_log(LOG_WARNING, "substruc update is passed an ifstype %d which does not have proper handle",
             ifs->rts_ifs_ident.type);
    return 0;
  }
  auto *l = static_cast<rts_ifs_subs_list *>(m->get_handle(ifs, IFS_HANDLE_SUBS));
  if (l == nullptr) return 0;
  trace("%s: client = %p ifs = %p ifss = %p \n", __func__, client, ifs, l);
  uint64_t bit = client_bit(client);
  for (rts_ifs_subs *n = l->first(), *next; n != nullptr; n = next) {
    next = rts_ifs_subs_list::next(n);
    if (n->kind != kind) continue;
    int op = node_op(n, bit);
    if (op == 0) continue;
    trace("%s: Calling rts_subs_update for node %p op %d\n", __func__, n, op);
    if (send != nullptr) {
      int r = send(context, n, op);
      if (r != 0) return r;
    }
    // All three bits go although one op was sent, since a delete makes an older add or change
    // pointless.
    n->add &= ~bit;
    n->chg &= ~bit;
    n->del &= ~bit;
  }
  return 0;
}

// Shows the visitor each node of the kind, even with op 0, and leaves the masks alone. A null
// client has no bit, so its op is 0 throughout.
int rts_ifstate_substruct_list_walk(struct rts_ifcl *client, struct rts_ifstate *ifs, uint8_t kind,
                                    rts_ifs_subs_visit_t *visit, int stop_on_error) {
  rts_ifs_subs_list *l = required_list(ifs);
  if (l == nullptr) return 0;
  uint64_t bit = client != nullptr ? client_bit(client) : 0;
  for (rts_ifs_subs *n = l->first(), *next; n != nullptr; n = next) {
    next = rts_ifs_subs_list::next(n);
    if (n->kind != kind) continue;
    int r = visit(client, n, node_op(n, bit));
    if (stop_on_error && r != 0) return r;
  }
  return 0;
}

// Makes the next update send each owned node to this client as an add, unless a delete is pending
// for it too.
void rts_ifstate_substruct_set_interesting(struct rts_ifcl *client, rts_ifs_subs_list *list) {
  for (rts_ifs_subs *n = list->first(); n != nullptr; n = rts_ifs_subs_list::next(n))
    if (n->owner != nullptr) n->add |= client_bit(client);
}

// A node stays only if it has an owner, is not marked free_when_done and the release is not final.
// Nodes must be allocated from M_IFSTATE, as they are freed to it here.
void rts_ifstate_substruct_release(rts_ifs_subs_list *list, int final) {
  trace("%s: ifss = %p\n", __func__, list);
  for (rts_ifs_subs *n = list->first(), *next; n != nullptr; n = next) {
    next = rts_ifs_subs_list::next(n);
    if (n->done != nullptr) {
      trace("%s: Calling rts_subs_op_done for node %p \n", __func__, n);
      n->done(n, n->owner != nullptr ? IFS_MSG_ADD : IFS_MSG_DEL, final);
    }
    // The owner is read again after the callback, so a callback that clears it gets the node freed
    // in this pass. The callback must not free the node itself.
    if (n->owner != nullptr && !n->free_when_done && !final) continue;
    if (rts_ifstate_dump_active())
      kern_log(LOG_DEBUG, "IFS_SUBS_REL:ifss=%p,next=%p,prev=%p\n", n, n->list.tqe_next, n->list.tqe_prev);
    unlink_node(list, n);
    free(n, M_IFSTATE);
  }
}

// Moves the node with its masks unchanged. If either record lacks a list, it returns -1 before
// anything has moved. A linked node must be on from's list.
int rts_ifstate_substruct_replace_parent(struct rts_ifstate *from, struct rts_ifs_subs *node, struct rts_ifstate *to) {
  rts_ifs_subs_list *fl = required_list(from);
  rts_ifs_subs_list *tl = required_list(to);
  if (fl == nullptr || tl == nullptr) return -1;
  if (linked(node)) unlink_node(fl, node);
  tl->insert_tail(node);
  rts_ifstate_try_release(to);
  return 0;
}

// ---- trace log ----

void rts_ifstate_log_set(int level) { rts_ifstate_log_level = level & 0x7; }

// Writes one short line, or with full set up to three: the text, the kind's own line and the
// pending masks. A null ident counts as type 0 for suppression.
void rts_ifstate_log(int id, const char *tag, struct ifs_ident *ident, int full, const char *fmt, va_list ap) {
  uint8_t type = ident != nullptr ? ident->type : 0;
  if (rts_ifstate_log_suppress_type & (1u << (type % 32))) return;
  char text[kLogText];
  vsnprintf(text, sizeof(text), fmt, ap);
  rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : nullptr;
  if (!full) {
    log_line("%s:%d:%s:%p\n", tag, id, text, ifs);
    return;
  }
  log_line("%s:%d:%s\n", tag, id, text);
  if (ifs == nullptr) return;
  const rts_ifstate_methods *m = rts_ifstate_methods_of(type);
  if (m != nullptr && m->log != nullptr) {
    char kind_line[kLogLine];
    // Terminated at both ends, so a log method that writes nothing or fills the buffer still
    // leaves a proper string.
    kind_line[0] = '\0';
    m->log(ifs, tag, kind_line, sizeof(kind_line));
    kind_line[sizeof(kind_line) - 1] = '\0';
    log_line("%s", kind_line);
  }
  char masks[kLogLine];
  int n = snprintf(masks, sizeof(masks), "%s %p ", tag, ifs);
  uint64_t add = ifs->rts_ifs_add & ~RTS_IFS_DEPEND_BIT;
  // snprintf returns the length it wanted, so n can pass the end after truncation; room() is then
  // 0 and later fields are skipped.
  auto room = [&] { return n < kLogLine ? sizeof(masks) - n : 0; };
  if (add != 0 && room()) n += snprintf(masks + n, room(), "add %#llx ", (unsigned long long)add);
  if (ifs->rts_ifs_chg != 0 && room())
    n += snprintf(masks + n, room(), "chg %#llx ", (unsigned long long)ifs->rts_ifs_chg);
  if (ifs->rts_ifs_del != 0 && room())
    n += snprintf(masks + n, room(), "del %#llx", (unsigned long long)ifs->rts_ifs_del);
  log_line("%s\n", masks);
}

// An active dump lets lines through whatever the level. Errors never become producer lines; they
// are kept as trace records holding the formatted text, or dropped when that level bit is off.
void rts_ifstate_log_producer(int kind, struct ifs_ident *ident, const char *fmt, ...) {
  int dump = rts_ifstate_dump_active();
  if (!dump && !(rts_ifstate_log_level & (IFS_LOGLVL_PRODUCER | IFS_LOGLVL_TRACEREC))) return;
  pid_t pid = rts_ifstate_sender_pid();
  if (rts_ifstate_log_producer_id != -1 && pid != rts_ifstate_log_producer_id) return;
  va_list ap;
  if (rts_ifstate_log_level & IFS_LOGLVL_TRACEREC) {
    if (kind == IFS_LOG_ERROR) {
      char text[kLogLine];
      va_start(ap, fmt);
      vsnprintf(text, sizeof(text), fmt, ap);
      va_end(ap);
      rts_ifstate_tracerec_add(kind, text);
    } else {
      rts_ifstate_tracerec_add(kind, ident);
    }
  }
  if (kind != IFS_LOG_ERROR && (dump || (rts_ifstate_log_level & IFS_LOGLVL_PRODUCER))) {
    va_start(ap, fmt);
    rts_ifstate_log(static_cast<int>(pid), "IFS_P", ident, !dump, fmt, ap);
    va_end(ap);
  }
}

void rts_ifstate_log_consumer(int id, struct ifs_ident *ident, const char *fmt, ...) {
  if (!(rts_ifstate_log_level & IFS_LOGLVL_CONSUMER)) return;
  if (rts_ifstate_log_consumer_id != -1 && id != rts_ifstate_log_consumer_id) return;
  va_list ap;
  va_start(ap, fmt);
  rts_ifstate_log(id, "IFS_C", ident, 1, fmt, ap);
  va_end(ap);
}

// Takes a terminated string for IFS_LOG_ERROR and an ifs_ident for other kinds. A missing ident,
// an oversized payload or a failed allocation drops the record silently.
void rts_ifstate_tracerec_add(int kind, const void *ident_or_text) {
  bool error = kind == IFS_LOG_ERROR;
  const char *text = error ? static_cast<const char *>(ident_or_text) : nullptr;
  auto *ident = error ? nullptr : const_cast<ifs_ident *>(static_cast<const ifs_ident *>(ident_or_text));
  if (!error && ident == nullptr) return;
  rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : nullptr;
  // Without a buffer rts_ifstate_info reports the size; the filling call below must return the
  // same number or the kernel panics.
  int len = error ? static_cast<int>(strlen(text)) + 1 : rts_ifstate_info(ifs, nullptr);
  if (len < 0 || len > 0xffff) return;
  auto *r = static_cast<rts_ifs_tracerec *>(malloc(sizeof(rts_ifs_tracerec) + len, M_IFSTATE, M_NOWAIT | M_ZERO));
  if (r == nullptr) return;
  r->time = static_cast<uint32_t>(time_second);
  r->kind = static_cast<uint8_t>(kind);
  r->len = static_cast<uint16_t>(len);
  if (error) {
    memcpy(r->data, text, len);
  } else {
    r->type = ident->type;
    r->rtsid = ident->rtsid;
    r->reqno = rts_ifstate_sender_global();
    request_context(r);
    if (len > 0 && rts_ifstate_info(ifs, r->data) != len) panic("%s: info length mismatch\n", "rts_ifstate_tracerec_add");
  }
  // Records made during a dump are neither counted nor trimmed, so the main list does not change
  // meanwhile.
  if (rts_ifstate_dump_active()) {
    r->next = nullptr;
    *dump_tail = r;
    dump_tail = &r->next;
    rts_ifstate_tracerec_dump_marked = 1;
    return;
  }
  // The first record after a dump brings the parked ones over before itself, which keeps time
  // order. With a maximum of 3, three records on the main list and two parked, this one makes six
  // and trim_main frees the three oldest.
  if (rts_ifstate_tracerec_dump_marked) {
    while (rts_ifs_tracerec *d = rts_ifstate_tracerec_head_dump) {
      // The head moves on first, because append_main overwrites d->next.
      rts_ifstate_tracerec_head_dump = d->next;
      append_main(d);
    }
    dump_tail = &rts_ifstate_tracerec_head_dump;
    rts_ifstate_tracerec_dump_marked = 0;
  }
  append_main(r);
  trim_main();
}

// Empties both trace lists (engine start-up).
void rts_ifstate_tracerec_reset(void) {
  while (rts_ifs_tracerec *r = rts_ifstate_tracerec_head) {
    rts_ifstate_tracerec_head = r->next;
    free(r, M_IFSTATE);
  }
  while (rts_ifs_tracerec *r = rts_ifstate_tracerec_head_dump) {
    rts_ifstate_tracerec_head_dump = r->next;
    free(r, M_IFSTATE);
  }
  // The tails may still point into freed records, where the next append would write.
  main_tail = &rts_ifstate_tracerec_head;
  dump_tail = &rts_ifstate_tracerec_head_dump;
  rts_ifstate_tracerec_count = 0;
  rts_ifstate_tracerec_dump_marked = 0;
}
