// The kernel side of the change queue: what a routing-socket client may
// see (socket rights, next-hop subscription bits, filter programs), client
// acknowledgement masks and the backup engine, the daemons' shared
// acknowledgement memory with its kqueue filter and release sysctl, the
// mapping of subscriptions to interests, the sysctls and the dump
// interlock.

#include <gtest/gtest.h>

#include <set>

#include "ifstate_fixture.h"
#include "kmem_hooks.h"
#include "../netpfe/peer_records.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/livedump.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"

using namespace ifst;

namespace {

// Stand-ins for the routing socket's rights, its filter programs, the
// next-hop handlers and the process table, steered by each case.
int rights = 1;
// One recorded call of the rights check, so that a test can see which arguments the queue passed
// and not merely the outcome.
struct rights_call {
  int priv;
  int op;
};
std::vector<rights_call> rights_calls;
// An object that is not listed passes. A listed 0 rejects it, and -1 plays a malformed program
// result.
std::map<int, int> filter_result;  // object id -> program result
std::set<int> composite_ids;
// A process table of at most one entry; null means that no pid is found.
struct proc *the_proc;

}  // namespace

// The __wrap_ prefix follows the linker's --wrap convention: calls to rts_rtcb_op_ok arrive here,
// are recorded, and get the answer the test has set in rights.
extern "C" int __wrap_rts_rtcb_op_ok(const struct rtcb *, int priv, int op) {
  rights_calls.push_back({priv, op});
  return rights;
}
extern "C" int __wrap_rts_filter(void *obj, void *, struct rtcb *) {
  // The object pointer is what filter_object returned, the address of the record's id. The program
  // argument is ignored, so results depend on the id alone.
  auto it = filter_result.find(*static_cast<int *>(obj));
  return it == filter_result.end() ? 1 : it->second;
}
extern "C" int __wrap_rts_rnh_ifstate_nh_type(struct rts_ifstate *ifs) {
  return composite_ids.count(rec_of(ifs)->id) ? RTS_NH_COMPOSITE : 0;
}
extern "C" struct proc *__wrap_pfind(pid_t pid) {
  if (the_proc == nullptr || the_proc->p_pid != pid) return nullptr;
  // A successful lookup returns with the process locked, and the caller has to unlock it. A failed
  // lookup takes no lock.
  PROC_LOCK(the_proc);
  return the_proc;
}

namespace {

constexpr uint8_t kNextHop = 6;
constexpr uint8_t kFiltered = 4;  // route tables: filter kind 13
constexpr int kFilterKind = 13;

// A kind whose objects are filtered on their id.
void *filter_object(rts_ifstate *ifs, int *kind) {
  *kind = kFilterKind;
  // The id comes from the record, not from the object, because a delete is filtered after the
  // object has been detached.
  return &rec_of(ifs)->id;
}
rts_ifstate_methods filtered_methods;

// A routing socket's control block, as far as the queue reads it.
struct socket_cb {
  struct rtcb rp = {};
  rts_filter_set filters = {};
  rts_policy_set policy_set = {};
  rts_policy_t policy = {};
  client c;  // reads go through the control block's client slot
};

class ifstate_kern : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // These variables are shared by the whole file, so settings from an earlier test would change
    // what the next one's clients may see.
    rights = 1;
    rights_calls.clear();
    filter_result.clear();
    composite_ids.clear();
    // The copy must be complete, hook included, before the kind is registered below. The log is
    // cleared last so that tests see just the messages they cause.
    filtered_methods = test_methods;
    filtered_methods.filter_object = filter_object;
    ASSERT_EQ(rts_ifstate_register(kNextHop, &test_methods, 0), 0);
    ASSERT_EQ(rts_ifstate_register(kFiltered, &filtered_methods, 0), 0);
    kmem::log().clear();
  }
  void TearDown() override {
    // The clients of these sockets were opened directly and are not in Engine's list, so they are
    // closed here, before the engine goes down.
    for (auto &s : sockets)
      if (s->rp.rtcb_client != nullptr) rts_ifstate_client_close(s->rp.rtcb_client);
    peer_records::reset();
    Engine::TearDown();
  }

 public:
  socket_cb *daemon(uint64_t rtcb_flags, uint64_t interests) {
    // Held by pointer because the engine is given the address of rtcb_client: growing the vector
    // must not move the control block.
    sockets.push_back(std::make_unique<socket_cb>());
    socket_cb *s = sockets.back().get();
    s->rp.rtcb_flags = rtcb_flags;
    // An EXPECT and not an ASSERT, since a fatal assertion can be used just in functions that
    // return void.
    EXPECT_EQ(rts_ifstate_client_open(&s->rp.rtcb_client, IFSTATE_CLIENT_USER_DAEMON, interests, 0, 0, 0, "d"), 0);
    return s;
  }
  // Reads everything pending for a socket's client.
  std::vector<read_event> drain(socket_cb *s) {
    s->c.cl = s->rp.rtcb_client;
    // Clearing first makes the result the events since the previous drain, so tests can compare it
    // with a short exact list.
    s->c.got.clear();
    read(&s->c);
    return s->c.got;
  }
  void filter_kind(socket_cb *s) {
    // A program counts when both its mask bit and its pointer are set. The pointer just has to be
    // non-null, as the wrapped rts_filter does not look at it.
    s->filters.rfs_mask = 1ull << kFilterKind;
    s->filters.rfs_prog[kFilterKind] = reinterpret_cast<rts_filter_prog *>(&s->filters);
    s->rp.rtcb_filters = &s->filters;
  }
  std::vector<std::unique_ptr<socket_cb>> sockets;
};

using events = std::vector<read_event>;

TEST_F(ifstate_kern, SocketRightsDecideWhatADaemonSeesPeersSeeEverything) {
  socket_cb *s = daemon(0, 1ull << kType);
  client *peer = open(IFSTATE_CLIENT_PFE_PEER, 1ull << kType);
  make();
  make(kType, nullptr, IFS_PRIVATE);
  // Events read as id, operation, version: objects 1 and 2 were added at version 0. With rights at
  // 1 the private object arrives too.
  EXPECT_EQ(drain(s), (events{{1, 1, 0}, {2, 1, 0}}));
  ASSERT_FALSE(rights_calls.empty());
  EXPECT_EQ(rights_calls[0].op, RTM_OP_GET);
  bool saw_private = false;
  for (auto &c : rights_calls) saw_private |= c.priv == 1;
  EXPECT_TRUE(saw_private) << "the private flag reaches the rights check";
  // The third object is hidden from the daemon alone. The peer has no socket whose rights could be
  // checked, so it still reads three.
  rights = 0;
  make();
  EXPECT_EQ(drain(s), events{});
  read(peer);
  EXPECT_EQ(peer->got.size(), 3u);
}

TEST_F(ifstate_kern, NextHopsNeedTheirSubscriptionBitCompositesTheirOwn) {
  socket_cb *plain = daemon(1ull << 6, 1ull << kNextHop);
  socket_cb *comp = daemon(1ull << 39, 1ull << kNextHop);
  socket_cb *both = daemon((1ull << 6) | (1ull << 39), 1ull << kNextHop);
  // Ids count up from 1, so the second next hop is the composite one. Bit 6 shows the daemon
  // ordinary next hops and bit 39 composite ones; neither bit implies the other.
  composite_ids = {2};
  make(kNextHop);
  make(kNextHop);
  EXPECT_EQ(drain(plain), (events{{1, 1, 0}}));
  EXPECT_EQ(drain(comp), (events{{2, 1, 0}}));
  EXPECT_EQ(drain(both).size(), 2u);
}

TEST_F(ifstate_kern, FiltersPassRejectRememberAndNeverDeleteWhatTheyHid) {
  socket_cb *s = daemon(0, 1ull << kFiltered);
  filter_kind(s);
  // Object 1 is unlisted and passes, 2 is rejected, and 3 gets a malformed result. The malformed
  // case lets the object through, so a broken filter does not hide state.
  filter_result = {{2, 0}, {3, -1}};
  obj *a = make(kFiltered);
  obj *hidden = make(kFiltered);
  obj *broken = make(kFiltered);
  EXPECT_EQ(drain(s), (events{{1, 1, 0}, {3, 1, 0}}));
  // filter_pass holds one bit per client id, which records that this client has been shown the
  // object.
  uint64_t bit = 1ull << s->rp.rtcb_client->rts_ifcl_id;
  EXPECT_EQ(a->ifs->rts_ifs_ident.filter_pass & bit, bit);
  EXPECT_EQ(broken->ifs->rts_ifs_ident.filter_pass & bit, 0u) << "a malformed result is not remembered";
  bool logged = false;
  for (auto &[pri, line] : kmem::log())
    logged |= pri == 3 && line.find("rts_ifstate_op_ok Malformed filter. ifstate type 4. Client id 0") == 0;
  EXPECT_TRUE(logged);
  // Once passed, the object stays visible whatever the program now says.
  filter_result[1] = 0;
  change(a);
  EXPECT_EQ(drain(s), (events{{1, 2, 1}}));
  // A delete reaches the socket only for what passed.
  change(hidden);
  EXPECT_EQ(drain(s), events{});
  // Both objects are deleted, but the daemon was not told of the hidden one, so a delete for it
  // would name something unknown. Just object 1's delete arrives, at version 1.
  remove(a);
  remove(hidden);
  EXPECT_EQ(drain(s), (events{{1, 3, 1}}));
}

TEST_F(ifstate_kern, APolicyWithoutAFilterForAKindHidesTheKind) {
  socket_cb *open_socket = daemon(0, 1ull << kFiltered);
  socket_cb *policed = daemon(0, 1ull << kFiltered);
  // The policy starts with no kinds set, which hides filtered kinds, unlike a socket that has no
  // policy at all.
  policed->policy.rp_set = &policed->policy_set;
  policed->rp.rtcb_policy = &policed->policy;
  make(kFiltered);
  EXPECT_EQ(drain(open_socket).size(), 1u);
  EXPECT_EQ(drain(policed), events{});
  policed->policy_set.rpset_kinds = 1ull << kFilterKind;
  policed->policy_set.rpset_kind_prog[kFilterKind] = reinterpret_cast<rts_filter_prog *>(&policed->policy);
  make(kFiltered);
  // Object 1 was passed over while the policy hid it, and it does not come back once a program is
  // set; just the new object 2 is seen.
  EXPECT_EQ(drain(policed), (events{{2, 1, 0}}));
}

TEST_F(ifstate_kern, TheLastAcknowledgementReleasesTheRecord) {
  client *peer = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 0, 1);
  EXPECT_EQ(peer->cl->rts_ifcl_flags & IFCL_FLAG_ACK, IFCL_FLAG_ACK);
  obj *o = make();
  // Kept in a local because removing the object detaches it from its record, while the record
  // itself is still needed below.
  rts_ifstate *ifs = o->ifs;
  // The bit is set when the record is made, before the peer has read anything. It accounts for the
  // one reference that survives the read.
  EXPECT_EQ(rec_of(ifs)->ackmask, 1ull << peer->cl->rts_ifcl_id);
  read(peer);
  EXPECT_EQ(ifs->rts_ifs_refcnt, 1) << "the mask's hold";
  remove(o);
  read(peer);
  EXPECT_EQ(records(), 1u) << "the deleted record waits for the acknowledgement";
  // The delete has been read and the peer's bit was the last hold, so this acknowledgement frees
  // the record at once; ifs must not be used afterwards.
  rts_ifstate_try_release_resources(peer->cl, ifs);
  EXPECT_EQ(records(), 0u);
}

TEST_F(ifstate_kern, ClosingPeerClearsItsAcknowledgementsOnTheWholeChain) {
  client *peer = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 0, 1);
  obj *a = make();
  make();
  read(peer);
  remove(a);
  // Object a's record moved behind b's when it was deleted, so b's record is now at the head. The
  // call drops the peer's bit on both but does not move its read position.
  rts_ifstate_clear_client_ack(peer->cl, nullptr, 1);
  EXPECT_EQ(rts_ifstate_head->rts_ifs_refcnt, 0) << "b lost the mask's hold";
  EXPECT_EQ(records(), 2u) << "the peer's cursor still holds a's record";
  close(peer);
  EXPECT_EQ(records(), 1u);
  // The death check runs in a child process, so the failed assertion does not disturb the queue
  // here.
  EXPECT_DEATH(rts_ifstate_clear_client_ack(nullptr, nullptr, 0), "Assertion client != NULL");
}

// ---- acknowledgement memory ----

struct daemon_proc {
  struct ucred cred = {};  // the superuser: releasing is privileged, as enabling is
  struct proc p = {};
  struct thread td = {};
  vm_offset_t region;
  daemon_proc(pid_t pid) {
    p.p_pid = pid;
    mtx_init(&p.p_mtx, "daemon", nullptr, MTX_DEF);
    knlist_init(&p.p_klist, &p.p_mtx, nullptr, nullptr, nullptr);
    td.td_proc = &p;
    td.td_ucred = &cred;
    // The region is a zero-filled array of 8-byte entries. The base must be stored in the process
    // before kuackmem_init, and the entries are later addressed as offsets from it.
    region = reinterpret_cast<vm_offset_t>(kalloc(KUACK_MEM_SIZE));
    p.p_ack_base = region;
    kuackmem_init(&p, region, KUACK_MEM_SIZE);
  }
  ~daemon_proc() {
    // The cleanup still works on entries in the region, so it has to come before the free. The
    // memory type must match the one kalloc allocates from.
    clean_ack_mem(&p);
    kern_free(reinterpret_cast<void *>(region), M_IFSTATE);
  }
  kuack_entry &entry(uint32_t i) { return reinterpret_cast<kuack_entry *>(region)[i]; }
  // The sysctl's new value is a plain array of 32-bit entry indexes, so its size is four bytes
  // times their number. It runs as this daemon's thread, whose process owns the region.
  int release(std::vector<uint32_t> idx) {
    return kernel_sysctlbyname(&td, "vm.kuackmemrel", nullptr, nullptr, idx.data(), idx.size() * 4, nullptr, 0);
  }
};

class ifstate_ackmem : public ifstate_kern {
 protected:
  void SetUp() override {
    ifstate_kern::SetUp();
    // Zeroed counters let the tests compare with absolute numbers.
    memset(&ku_ack_stats, 0, sizeof ku_ack_stats);
    d = std::make_unique<daemon_proc>(321);
    the_proc = &d->p;
  }
  void TearDown() override {
    // The engine goes first: a record freed during its teardown may still write to its entry, so
    // the region and the process must exist until then.
    ifstate_kern::TearDown();
    the_proc = nullptr;
    d.reset();
  }

 public:
  // A request of the daemon: the object, stamped with its pid, awaiting.
  obj *request(uint8_t type = kType) {
    obj *o = make(type);
    // The pid in the record is how the queue finds the process whose entry it has to mark, so it
    // is set before the wait is requested.
    o->ifs->rts_ifs_ident.pid = 321;
    EXPECT_EQ(set_ack_expected(&d->p, o->ifs), 0);
    return o;
  }
  std::unique_ptr<daemon_proc> d;
};

TEST_F(ifstate_ackmem, EntriesAreHandedOutFromTheTopAndZeroNever) {
  EXPECT_EQ(d->entry(0).state, KUACK_RESERVED);
  EXPECT_EQ(d->entry(1).link, 0) << "entry 1 ends the list";
  // Links and offsets are in bytes: entry 8191 sits at 65528, which still fits 16 bits, and links
  // to 8190 at 65520. Offset 0 means "none" in both a link and a record, which is why entry 0 is
  // reserved.
  EXPECT_EQ(d->entry(8191).link, 8190 * 8);
  open();  // somebody still has to read the object
  obj *o = request();
  EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 8191 * 8);
  EXPECT_EQ(ifstate_ack_index_get(&o->ifs->rts_ifs_ident), 8191u);
  EXPECT_EQ(ku_ack_stats.ku_acks_ind_sent, 1u);
  EXPECT_EQ(d->entry(8191).state, KUACK_AWAITING);
  EXPECT_EQ(d->entry(8191).ref, 8191u) << "a token, never a kernel address";
  EXPECT_EQ(kuackmem_entry_object(&d->p, 8191), o->ifs);
  // Exhaust the list: entry 0 is never among them.
  std::set<uint16_t> offsets;
  // One of the 8191 usable entries went to o, so exactly 8190 allocations succeed before the list
  // is empty.
  for (int i = 0; i < 8190; i++) {
    kuack_entry *e = kuackmem_ackentry_alloc(&d->p);
    ASSERT_NE(e, nullptr);
    offsets.insert(static_cast<uint16_t>(reinterpret_cast<vm_offset_t>(e) - d->region));
  }
  EXPECT_EQ(offsets.count(0), 0u);
  EXPECT_EQ(kuackmem_ackentry_alloc_check(&d->p), 1);
  obj *late = make();
  // Done by hand because request() expects success; with the list empty the call returns 2.
  late->ifs->rts_ifs_ident.pid = 321;
  EXPECT_EQ(set_ack_expected(&d->p, late->ifs), 2);
}

TEST_F(ifstate_ackmem, ASecondRequestReusesItsEntryAndLogs) {
  open();
  obj *o = request();
  EXPECT_EQ(set_ack_expected(&d->p, o->ifs), 0);
  EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 8191 * 8);
  // The next entry on the list is untouched, which shows that the second request took no new one.
  EXPECT_EQ(d->entry(8190).state, KUACK_FREE);
  bool logged = false;
  for (auto &[pri, line] : kmem::log()) logged |= line.find("already requested ACK") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(ku_ack_stats.ku_acks_req, 1u);
}

// A change requested while the entry of the object's earlier request is
// acknowledged but not handed back: the entry waits again, for the change.
TEST_F(ifstate_ackmem, ARequestOnAnAcknowledgedEntryWaitsAgain) {
  client *a = open();
  obj *o = request();
  read(a);
  ASSERT_EQ(d->entry(8191).state, KUACK_ACKED);
  // The change makes the record unread again, so the entry's acknowledgement no longer covers the
  // object's current state.
  change(o);
  EXPECT_EQ(set_ack_expected(&d->p, o->ifs), 0);
  EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 8191 * 8) << "the same entry";
  EXPECT_EQ(d->entry(8191).state, KUACK_AWAITING) << "the change is not read yet";
  read(a);
  EXPECT_EQ(d->entry(8191).state, KUACK_ACKED);
  // One entry was acknowledged twice, once for the add and once for the change.
  EXPECT_EQ(ku_ack_stats.ku_acks_ack, 2u);
}

TEST_F(ifstate_ackmem, ReadingByEveryClientAcknowledgesAndReleasingFrees) {
  client *a = open();
  client *b = open();
  obj *o = request();
  read(a);
  EXPECT_EQ(d->entry(8191).state, KUACK_AWAITING) << "b has not read it";
  read(b);
  EXPECT_EQ(d->entry(8191).state, KUACK_ACKED);
  EXPECT_EQ(ku_ack_stats.ku_acks_ack, 1u);
  EXPECT_EQ(d->release({8191}), 0);
  EXPECT_EQ(d->entry(8191).state, KUACK_FREE);
  EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 0) << "the object forgets its entry";
  EXPECT_EQ(kuackmem_entry_object(&d->p, 8191), nullptr);
  // Freed entries are reused last in, first out, so the next allocation returns the entry just
  // released.
  EXPECT_EQ(kuackmem_ackentry_alloc(&d->p), &d->entry(8191)) << "back at the head of the list";
}

// The daemon reading its own changes is found as the running process;
// once it is exiting only the process table can name it (here: nobody).
TEST_F(ifstate_ackmem, TheReaderThatAskedIsFoundUnlessExiting) {
  struct row {
    const char *name;
    int p_flag;
    int want;
  };
  for (const row &r : {row{"running", 0, KUACK_ACKED}, row{"exiting", P_WEXIT, KUACK_AWAITING}}) {
    SCOPED_TRACE(r.name);
    d = std::make_unique<daemon_proc>(321);
    d->p.p_state = PRS_NORMAL;
    d->p.p_flag = r.p_flag;
    // With the table empty, the running thread is the one way left to find the daemon.
    the_proc = nullptr;  // not in the process table
    client *a = open();
    request();
    struct thread *saved = curthread;
    // The daemon's thread is current just for the read. The saved thread goes back at once because
    // curthread is shared by everything that runs afterwards.
    PCPU_SET(curthread, &d->td);
    read(a);
    PCPU_SET(curthread, saved);
    EXPECT_EQ(d->entry(8191).state, r.want);
    // A client left open would be one more reader in the next row, and its entry would then wait
    // for both.
    close(a);
  }
  // The daemon is put back in the table so that the teardown can look it up by pid.
  the_proc = &d->p;
}

// With nobody left to read an object, the wait ends at once.
TEST_F(ifstate_ackmem, AnAwaitedObjectNoClientWantsIsAcknowledgedAtOnce) {
  // No client is open, so reading is complete before it starts.
  request();
  EXPECT_EQ(d->entry(8191).state, KUACK_ACKED);
}

TEST_F(ifstate_ackmem, DeletingAnAwaitedObjectAcknowledgesIt) {
  open();
  obj *o = request();
  struct thread *saved = curthread;
  // The clear is made on behalf of the running process, so the daemon's thread must be current.
  PCPU_SET(curthread, &d->td);
  ku_ackentry_clear(&o->ifs->rts_ifs_ident);
  PCPU_SET(curthread, saved);
  EXPECT_EQ(d->entry(8191).state, KUACK_ACKED);
  EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 0);
  EXPECT_EQ(d->entry(8191).ref, 0u);
}

// A record freed while its entry still names it (a delete nobody had to
// hear) ends the wait, and the entry keeps no reference to freed memory.
TEST_F(ifstate_ackmem, AFreedRecordLeavesNoReferenceInItsEntry) {
  open();
  obj *o = request();
  // The client had not read the add, so the delete cancels it and the record is freed at once,
  // which remove reports as true.
  EXPECT_TRUE(remove(o));
  EXPECT_EQ(d->entry(8191).state, KUACK_ACKED);
  EXPECT_EQ(d->entry(8191).ref, 0u);
  EXPECT_EQ(kuackmem_entry_object(&d->p, 8191), nullptr);
  // The daemon can hand the entry back in the normal way although the object behind it is gone.
  EXPECT_EQ(d->release({8191}), 0);
  EXPECT_EQ(d->entry(8191).state, KUACK_FREE);
}

TEST_F(ifstate_ackmem, OnlyTheBackupEngineLeftReleasesTheDaemon) {
  client *fe = open(IFSTATE_CLIENT_PFE_PEER, kAllTypes, 0, 0, 1);
  // The backup engine's peer reads through the client its registration
  // opened, served by the peers' own client methods.
  struct methods_guard {
    // The destructor runs on each way out, failed ASSERTs included. It closes the peers while the
    // methods that served them are still installed, then restores the table.
    const rts_ifstate_client_methods *saved = client_methods[IFSTATE_CLIENT_RE_PEER];
    methods_guard() { client_methods[IFSTATE_CLIENT_RE_PEER] = &peer_client_methods; }
    ~methods_guard() {
      peer_records::reset();
      client_methods[IFSTATE_CLIENT_RE_PEER] = saved;
    }
  } guard;
  pfe_peer *bp = peer_records::add(
      {.type = PFE_PEER_TYPE_SLAVE, .cls = PFE_PEER_CLASS_RE, .interests = kAllTypes, .session = true});
  ASSERT_NE(bp, nullptr);
  ASSERT_TRUE(pfe_peer_ifclient_is_slave(bp->peer_ifs_client));
  ASSERT_TRUE(bp->peer_ifs_client->rts_ifcl_flags & IFCL_FLAG_ACK) << "a backup engine acknowledges";
  client backup_reader;
  // The local wrapper lets read() work on a client the peer record owns. It is not in the
  // fixture's list, so the client is not closed twice.
  backup_reader.cl = bp->peer_ifs_client;
  client *backup = &backup_reader;
  obj *o = request();
  read(fe);
  read(backup);
  // For clients that acknowledge, reading does not count as done; each has to clear its bit in the
  // mask.
  EXPECT_EQ(d->entry(8191).state, KUACK_AWAITING) << "both still have to commit";
  rts_ifstate_clear_client_ack_mask(o->ifs, fe->cl);
  EXPECT_EQ(d->entry(8191).state, KUACK_ACKED) << "the daemon does not wait for the backup engine";
  EXPECT_EQ(o->ifs->rts_ifs_refcnt, 1) << "the backup engine still holds it";
  // The daemon's wait and the record's hold end separately: the entry was acknowledged one step
  // earlier, and the reference goes just now.
  rts_ifstate_clear_client_ack_mask(o->ifs, backup->cl);
  EXPECT_EQ(o->ifs->rts_ifs_refcnt, 0);
}

struct release_row {
  const char *name;
  std::vector<uint32_t> idx;
  int error;
  int state_8191;  // what the awaited entry is left in
};

TEST_F(ifstate_ackmem, ReleasesRefuseWhatIsNotAcknowledged) {
  open();
  obj *o = request();  // entry 8191, awaiting
  const release_row rows[] = {
      {"an awaited entry", {8191}, 0, KUACK_AWAITING},
      {"an entry never handed out", {5}, 0, KUACK_AWAITING},
      {"the reserved entry", {0}, 0, KUACK_AWAITING},
      {"an index past the region refuses the whole write", {8191, 8192}, EINVAL, KUACK_AWAITING},
  };
  uint32_t errors = 0;
  for (const release_row &r : rows) {
    SCOPED_TRACE(r.name);
    // A refused index is counted as an error but the call still returns 0. The row with 8192
    // differs: it fails as a whole, and the valid index beside it is not processed, so three
    // errors result from four rows.
    uint32_t before = ku_ack_stats.ku_acks_errors;
    EXPECT_EQ(d->release(r.idx), r.error);
    EXPECT_EQ(d->entry(8191).state & KUACK_STATE_MASK, r.state_8191);
    EXPECT_EQ(o->ifs->rts_ifs_ident.ack_offset, 8191 * 8) << "the object keeps its entry";
    EXPECT_EQ(kuackmem_entry_object(&d->p, 8191), o->ifs);
    if (r.error == 0) EXPECT_EQ(ku_ack_stats.ku_acks_errors, before + 1);
    errors = ku_ack_stats.ku_acks_errors;
  }
  EXPECT_EQ(errors, 3u);
  EXPECT_EQ(d->entry(5).state, KUACK_FREE);
  EXPECT_NE(d->release({}), 0);
  // Each index here is valid, so it is the number of them, one more than the region has entries,
  // that is refused.
  std::vector<uint32_t> too_many(8193, 1);
  EXPECT_EQ(d->release(too_many), EINVAL);
}

// The filter's count: acknowledgements raise it, releases lower it, never
// below zero, and not at all for a note that clears itself on delivery.
TEST_F(ifstate_ackmem, KnoteCountsWithAndWithoutClear) {
  const filterops *ops = &ack_filtops;
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "EV_CLEAR" : "plain");
    struct kqueue kq = {};
    mtx_init(&kq.kq_mutex, "kqueue", nullptr, MTX_DEF);
    struct knote kn = {};
    kn.kn_queue = &kq;
    kn.kn_flags = clear ? EV_CLEAR : 0;
    struct thread *saved = curthread;
    // Attaching takes the target from the running thread's process, so the daemon's thread must be
    // current for this one call.
    PCPU_SET(curthread, &d->td);
    ASSERT_EQ(ops->f_attach(&kn), 0);
    PCPU_SET(curthread, saved);
    EXPECT_EQ(kn.kn_target, &d->p);
    EXPECT_EQ(ops->f_event(&kn, KUACK_HINT_ACK), 1);
    EXPECT_EQ(ops->f_event(&kn, KUACK_HINT_ACK), 1);
    EXPECT_EQ(kn.kn_data, 2);
    uint32_t errors = ku_ack_stats.ku_acks_errors;
    // The low 16 bits carry a signed amount, here -3 as 0xfffd. A plain note goes from 2 to -1, is
    // held at 0, counts an error and does not fire. With EV_CLEAR the release is ignored and the
    // count stays 2.
    int fired = ops->f_event(&kn, KUACK_HINT | (-3 & 0xffff));
    EXPECT_EQ(kn.kn_data, clear ? 2 : 0);
    EXPECT_EQ(fired, clear ? 1 : 0);
    EXPECT_EQ(ku_ack_stats.ku_acks_errors, errors + (clear ? 0 : 1)) << "below zero is an error";
    EXPECT_EQ(ops->f_event(&kn, 0x80000000L), clear ? 1 : 0) << "other hints leave the count";
    // The note is a local variable, so it has to be off the process's list before the next round.
    ops->f_detach(&kn);
    EXPECT_EQ(kn.kn_target, nullptr);
    mtx_destroy(&kq.kq_mutex);
  }
}

// ---- mapping, sysctls and dumps ----

TEST_F(ifstate_kern, SubscriptionBitsMapToObjectTypes) {
  struct row {
    int bit;
    uint64_t types;
  };
  // Most rows map one bit to one type, with different numbers: bit 7 gives type 5. Bit 16 gives
  // twelve types, 9 to 17 together with 29, 37 and 38. The last four rows select nothing.
  const row rows[] = {
      {0, 1ull << 0},   {7, 1ull << 5},   {13, 1ull << 4}, {31, 1ull << 35}, {48, 1ull << 49},
      {16, (0x1ffull << 9) | (1ull << 29) | (1ull << 37) | (1ull << 38)},
      {4, 0},           {36, 0},          {37, 0},         {47, 0},
  };
  for (const row &r : rows) {
    uint64_t out = 0;
    uint64_t flags = 1ull << r.bit;
    // The 64 subscription bits are passed as two halves, low first, so bit 48 arrives as bit 16 of
    // the second argument.
    rts_ifstate_interests_init(static_cast<uint32_t>(flags), static_cast<uint32_t>(flags >> 32), &out);
    EXPECT_EQ(out, r.types) << "bit " << r.bit;
  }
  uint64_t out = 1ull << 60;
  // Bit 0 selects type 0 and bit 32 selects type 39. Bit 60 was set beforehand and must survive,
  // so a caller has to start from a cleared value if it wants just these types.
  rts_ifstate_interests_init(1, 1, &out);  // bits 0 and 32
  EXPECT_EQ(out, (1ull << 60) | 1 | (1ull << 39)) << "ORed into what is there";
}

TEST_F(ifstate_kern, ClientListAndErrorLogSysctls) {
  // The name has 20 characters and must be printed whole. Interests 0x21 are types 0 and 5.
  open(IFSTATE_CLIENT_RE_PEER, 0x21, 1, 1, 0, "exactly-twenty-chars");
  char buf[512] = {};
  size_t len = sizeof buf;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.ifstate_clients", buf, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(buf, "client num 0 type 1 name exactly-twenty-chars del 1 resync 1 interests 0x21\n");
  // At this level the error text goes into a trace record, where it can be inspected. The level is
  // global, so it is set back to 0 at the end.
  rts_ifstate_log_level = IFS_LOGLVL_TRACEREC;
  const char text[] = "peer 3 lost state";
  // The size includes the terminating zero, so the stored bytes can be compared as a string below.
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.rts_ifstate_log_error", nullptr, nullptr, text, sizeof text, nullptr, 0),
            0);
  ASSERT_NE(rts_ifstate_tracerec_head, nullptr);
  EXPECT_EQ(rts_ifstate_tracerec_count, 1u);
  EXPECT_EQ(rts_ifstate_tracerec_head->kind, IFS_LOG_ERROR);
  EXPECT_STREQ(reinterpret_cast<char *>(rts_ifstate_tracerec_head->data), text);
  rts_ifstate_log_level = 0;
}

TEST_F(ifstate_kern, IfstateSensitiveDumpsAreCountedAndAnnounced) {
  rts_ifstate_dump_listener(LIVE_DUMP_RUNNING, 0);
  EXPECT_EQ(rts_ifstate_dump_in_progress, 0) << "only ifstate-sensitive dumps count";
  rts_ifstate_dump_listener(LIVE_DUMP_RUNNING, LIVE_DUMP_IFSTATE);
  EXPECT_EQ(rts_ifstate_dump_in_progress, 1);
  // One open and one close while the dump is marked as running; these are the numbers the closing
  // message has to report.
  client *c = open();
  make();
  read(c);
  close(c);
  EXPECT_EQ(rts_ifsds_stats.opens, 1u);
  EXPECT_EQ(rts_ifsds_stats.closes, 1u);
  kmem::log().clear();
  rts_ifstate_dump_listener(LIVE_DUMP_DONE, LIVE_DUMP_IFSTATE);
  EXPECT_EQ(rts_ifstate_dump_in_progress, 0);
  // A fatal check, because the next lines index both entries.
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[0].second, "rts_ifstate_dump_listener: Ifstate sensitive kernel dump ending..\n");
  // Comparing the position with 0 checks just the start of the line, so the counters that follow
  // may have any value.
  EXPECT_EQ(kmem::log()[1].second.find("rts_ifstate_dump_listener:during dump open=0x1, close=0x1,"), 0u);
  rts_ifstate_wait_dump_end();  // returns at once with no dump running
}

}  // namespace
