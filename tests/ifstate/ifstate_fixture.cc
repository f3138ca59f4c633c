/*
 * Drives the interface-state engine with small test objects and records what clients read from it.
 * An obj stands for the owner and holds the slot that points to its rec, the record on the
 * engine's chain; the engine calls back through the method tables, which find the obj or client
 * again from the address of its slot. Engine creates, changes and removes objects, opens clients
 * and turns their reads into events. engine_start() must run before any of this, and TearDown
 * closes the clients before it removes the objects.
 */
#include "ifstate_fixture.h"

#include <algorithm>
#include <cstddef>

#include "kmem_hooks.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/malloc.h"

extern "C" int __real_rts_ifstate_op_ok(rts_ifcl *, rts_ifstate *, int);
// Relies on the linker's --wrap option, which sends calls to the plain name here and leaves the
// engine's own function under the __real_ name. C linkage keeps the names unmangled so that they
// match.
extern "C" int __wrap_rts_ifstate_op_ok(rts_ifcl *cl, rts_ifstate *ifs, int op) {
  // An empty std::function tests false, so without an override the real check decides.
  if (ifst::op_ok_override) return ifst::op_ok_override(cl, ifs, op);
  return __real_rts_ifstate_op_ok(cl, ifs, op);
}
extern "C" void __real_ifstate_ack_notify(rts_ifstate *);
extern "C" void __wrap_ifstate_ack_notify(rts_ifstate *ifs) {
  ifst::ack_notifications++;
  __real_ifstate_ack_notify(ifs);
}

namespace ifst {

// Zeroed memory matters: make() fills in only the id and the parent, and the version has to start
// at 0.
void *kalloc(size_t size) { return kern_malloc(size, M_IFSTATE, M_WAITOK | M_ZERO); }

std::function<int(rts_ifcl *, rts_ifstate *, int)> op_ok_override;
int ack_notifications;

std::ostream &operator<<(std::ostream &os, const read_event &e) {
  return os << "{" << e.id << " op " << e.op << " v" << e.version << "}";
}

// Valid only while core is the first member of rec and the record came from a rec allocation.
rec *rec_of(rts_ifstate *ifs) { return reinterpret_cast<rec *>(ifs); }

// Steps back from the slot to the object around it, so the argument must be the address of the ifs
// member itself, not of a copied pointer.
obj *obj_of(rts_ifstate **slot) {
  return reinterpret_cast<obj *>(reinterpret_cast<char *>(slot) - offsetof(obj, ifs));
}

namespace {

client *client_of(rts_ifcl **slot) {
  return reinterpret_cast<client *>(reinterpret_cast<char *>(slot) - offsetof(client, cl));
}

// Returns the first record that must be read before this one, trying the parent and then deps in
// order, or null if nothing stands in the way.
rts_ifstate *depend(rts_ifcl *cl, rts_ifstate **slot) {
  obj *o = obj_of(slot);
  if (o->parent != nullptr)
    if (rts_ifstate *r = rts_ifstate_chk_if_interesting(cl, o->parent->ifs, 1)) return r;
  for (obj *d : o->deps)
    if (rts_ifstate *r = rts_ifstate_chk_if_interesting(cl, d->ifs, 1)) return r;
  return nullptr;
}

// Uses the parent record stored in the rec, not the obj, because an object's slot is cleared when
// it is deleted while its record may still be on the chain.
rts_ifstate *get_suppress(ifs_ident *ident) { return rec_of(rts_ifstate_of(ident))->parent; }

int info(rts_ifstate **, ifs_ident *ident, void *out) {
  rec *r = rec_of(rts_ifstate_of(ident));
  // A null out asks for the size alone.
  if (out != nullptr) memcpy(out, &r->id, sizeof(r->id));
  return sizeof(r->id);
}

void *get_handle(rts_ifstate *ifs, int which) {
  rec *r = rec_of(ifs);
  switch (which) {
    case IFS_HANDLE_FLAGS: return &r->flags;
    case IFS_HANDLE_SUBS: return &r->subs;
    case IFS_HANDLE_ACKMASK: return &r->ackmask;
    default: return nullptr;
  }
}

int log_line(rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  // The result is snprintf's: the full length of the line, which can exceed size when the text was
  // cut.
  return snprintf(buf, size, "%s TEST: id %d", prefix, rec_of(ifs)->id);
}

int asyncmsg(int, ifs_ident *, rts_ifcl **, rts_ifstate **) { return 0; }

void client_wakeup(rts_ifcl **slot) { client_of(slot)->wakeups++; }
void client_open(rts_ifcl **, uint64_t *) {}
void client_close(rts_ifcl **) {}

}  // namespace

const rts_ifstate_client_methods test_client_methods = {client_wakeup, client_open, client_close};
// Daemon clients may live in a routing socket's control block: nothing is
// written through their slot.
const rts_ifstate_client_methods daemon_client_methods = {nullptr, client_open, client_close};

// Filled by position, so the order must follow the struct. The plain table below has no
// dependency, suppress or handle method.
const rts_ifstate_methods test_methods = {asyncmsg, depend, get_suppress, nullptr, info, nullptr,
                                          get_handle, log_line, nullptr};
const rts_ifstate_methods plain_methods = {asyncmsg, nullptr, nullptr, nullptr, info, nullptr,
                                           nullptr, nullptr, nullptr};

void engine_start() {
  op_ok_override = nullptr;
  ack_notifications = 0;
  rts_ifstate_log_level = 0;
  rts_ifstate_trace_enabled = 0;
  // Has to come before the registrations. The 4 allows client types 0 to 3, which are registered
  // below.
  rts_ifstate_init(50, 4);
  // ASSERT_EQ returns from the function on failure, which is why engine_start() returns void.
  for (uint8_t t : {kType, kLeafType}) ASSERT_EQ(rts_ifstate_register(t, &test_methods, 0), 0);
  ASSERT_EQ(rts_ifstate_register(kFlagType, &test_methods, 3), 0);
  ASSERT_EQ(rts_ifstate_register(kPlainType, &plain_methods, 0), 0);
  rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &daemon_client_methods);
  for (uint32_t t = 1; t < 4; t++) rts_ifstate_client_type_register(t, &test_client_methods);
}

void Engine::SetUp() { engine_start(); }

void Engine::TearDown() {
  // Closed clients have a null slot and are skipped. Closing the rest first drops their holds, so
  // the removals below can free the records.
  for (auto &c : clients)
    if (c->cl != nullptr) rts_ifstate_client_close(c->cl);
  op_ok_override = nullptr;
  // Every object still alive goes; then nothing may be left on the chain.
  for (auto it = objs.rbegin(); it != objs.rend(); ++it)
    if ((*it)->ifs != nullptr) remove(it->get());
  EXPECT_EQ(records(), 0u) << "records outlived every client";
  EXPECT_EQ(rts_ifs_stats.with_object + rts_ifs_stats.without_object, 0u);
}

obj *Engine::make(uint8_t type, obj *parent, uint8_t flags) {
  // Allocated on the heap because the engine keeps the address of o->ifs; growth of objs moves the
  // pointers, not the objects.
  auto o = std::make_unique<obj>();
  o->id = static_cast<int>(objs.size()) + 1;
  o->parent = parent;
  auto *r = static_cast<rec *>(kalloc(sizeof(rec)));
  // The record is filled in before it is announced, since the callbacks read the id and parent
  // from it.
  r->id = o->id;
  r->parent = parent != nullptr ? parent->ifs : nullptr;
  rts_ifstate_new(&r->core, type, &o->ifs, nullptr, flags, IFS_ENQ_TAIL);
  objs.push_back(std::move(o));
  return objs.back().get();
}

void Engine::change(obj *o, uint32_t interest_flags) {
  o->version++;
  // Written through the slot, so the object must not have been removed.
  rec_of(o->ifs)->version = o->version;
  rts_ifstate_chg(o->ifs, nullptr, interest_flags);
}

bool Engine::remove(obj *o) {
  rts_ifstate *ifs = o->ifs;
  // A null result means the record is gone; otherwise it remains until its readers are done, and
  // false is returned.
  return rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1) == nullptr;
}

client *Engine::open(uint32_t type, uint64_t interests, int suppress_del, int resync, int ack, const char *name) {
  auto c = std::make_unique<client>();
  int e = rts_ifstate_client_open(&c->cl, type, interests, suppress_del, resync, ack, name);
  // A client that fails to open is destroyed here and does not enter clients.
  if (e != 0) return nullptr;
  clients.push_back(std::move(c));
  return clients.back().get();
}

// The client stays in clients, so its events can still be examined.
void Engine::close(client *c) { rts_ifstate_client_close(c->cl); }

int Engine::read(client *c, int n) {
  int done = 0;
  // A negative n reads until the engine has nothing more for the client.
  while (n < 0 || done < n) {
    rts_ifstate *r = rts_ifstate_get_next(c->cl);
    if (r == nullptr) break;
    int ops = rts_ifstate_ops(r, c->cl);
    // Delete outranks add, and add outranks change: a record with both add and change set counts
    // as 1.
    int op = (ops & IFS_OPS_DEL) ? 3 : (ops & IFS_OPS_ADD) ? 1 : 2;
    // Copied before the dispose, which may free the record.
    c->got.push_back({rec_of(r)->id, op, rec_of(r)->version});
    rts_ifstate_dispose(r, c->cl);
    done++;
  }
  return done;
}

std::vector<int> Engine::chain() const {
  std::vector<int> ids;
  for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
    const rts_ifstate_methods *m = rts_ifstate_methods_of(r->rts_ifs_ident.type);
    // Only records with the test methods are known to be a rec; others show as -1.
    ids.push_back(m == &test_methods || m == &plain_methods ? rec_of(r)->id : -1);
  }
  return ids;
}

size_t Engine::records() const {
  size_t n = 0;
  for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) n++;
  return n;
}

}  // namespace ifst
