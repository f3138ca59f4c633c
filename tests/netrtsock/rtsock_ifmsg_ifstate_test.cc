// Replication records of devices, units, families and addresses: which
// clients a change reaches, the interest flags and accumulated reasons it
// leaves, the order an asynchronous reader is given the hierarchy in, the
// per-client alarm bits, logical routers, snapshots and their info.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_ift.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_multiservice.h"
#include "idl/dfwinfo_idl.h"
#include "net/dfw_store.h"
#include "net/if_pic.h"
#include "net/route_table.h"
#include "netrtsock/rts_if_ifstate.h"
#include "sys/malloc.h"
#include "netpfe/if_pfe_services_chan.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netrtsock/rts_ifdmsg.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "rts_fixture.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "sys/socketvar.h"

namespace rtst {
namespace {

// What replication and the reporters asked the message builders for, in
// order; a nonzero `build_error` is what the builders then return.
std::vector<std::string> built;
// Just the four put wrappers look at it; the four delete wrappers go on to the real builder
// whatever its value. SetUp and TearDown both set it back to 0.
int build_error;

}  // namespace
}  // namespace rtst

extern "C" {
// These pairs follow the linker's --wrap convention: a reference to the plain name lands in the
// __wrap_ function, and the __real_ name reaches the genuine builder. C linkage keeps both names
// unmangled, which the convention depends on.
int __real_rts_ifdmput(int op, uint32_t seq, struct ifd *ifd, uint32_t flags, struct mbuf **list);
int __wrap_rts_ifdmput(int op, uint32_t seq, struct ifd *ifd, uint32_t flags, struct mbuf **list) {
  rtst::built.push_back("ifd " + std::string(ifd->ifd_name) + " op " + std::to_string(op) + " flags " +
                        std::to_string(flags));
  // The log entry is already made, so a build forced to fail is still counted. Returning here
  // leaves *list as the caller passed it.
  if (rtst::build_error != 0) return rtst::build_error;
  return __real_rts_ifdmput(op, seq, ifd, flags, list);
}
int __real_rts_ifddelmput(struct rts_ifstate *ifs, struct mbuf **list);
// A delete is built from the record, as the device may already be gone; the name therefore comes
// from the record's snapshot and not from a struct ifd.
int __wrap_rts_ifddelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  rtst::built.push_back("ifd del " + std::string(rts_ifd_snapshot(ifs)->name));
  return __real_rts_ifddelmput(ifs, list);
}
int __real_rts_iflmput(int op, uint32_t seq, struct ifl *ifl, uint32_t flags, struct mbuf **list);
int __wrap_rts_iflmput(int op, uint32_t seq, struct ifl *ifl, uint32_t flags, struct mbuf **list) {
  // The entry names the unit by its subunit number, not its interface index, and prints the flags
  // in decimal. A unit 4 reported with op 2 and flags 0x10 reads "ifl 4 op 2 flags 16".
  rtst::built.push_back("ifl " + std::to_string(ifl->ifl_subunit) + " op " + std::to_string(op) + " flags " +
                        std::to_string(flags));
  if (rtst::build_error != 0) return rtst::build_error;
  return __real_rts_iflmput(op, seq, ifl, flags, list);
}
int __real_rts_ifldelmput(struct rts_ifstate *ifs, struct mbuf **list);
int __wrap_rts_ifldelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  rtst::built.push_back("ifl del " + std::to_string(rts_ifl_snapshot(ifs)->unit));
  return __real_rts_ifldelmput(ifs, list);
}
int __real_rts_iffmput(int op, uint32_t seq, struct iff *iff, uint32_t flags, uint32_t r, struct mbuf **list);
int __wrap_rts_iffmput(int op, uint32_t seq, struct iff *iff, uint32_t flags, uint32_t r, struct mbuf **list) {
  // Neither the flags nor r is logged, so a test can check a family's operation and address family
  // here but not what it was built with.
  rtst::built.push_back("iff " + std::to_string(iff->iff_af) + " op " + std::to_string(op));
  if (rtst::build_error != 0) return rtst::build_error;
  return __real_rts_iffmput(op, seq, iff, flags, r, list);
}
int __real_rts_iffdelmput(struct rts_ifstate *ifs, struct mbuf **list);
int __wrap_rts_iffdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  rtst::built.push_back("iff del " + std::to_string(rts_iff_snapshot(ifs)->af));
  return __real_rts_iffdelmput(ifs, list);
}
int __real_rts_ifamput(int op, uint32_t seq, struct ifa *ifa, uint32_t nhopt, struct mbuf **list);
int __wrap_rts_ifamput(int op, uint32_t seq, struct ifa *ifa, uint32_t nhopt, struct mbuf **list) {
  // An address entry carries the operation alone. Tests that compare it rely on having a single
  // address in play.
  rtst::built.push_back("ifa op " + std::to_string(op));
  if (rtst::build_error != 0) return rtst::build_error;
  return __real_rts_ifamput(op, seq, ifa, nhopt, list);
}
int __real_rts_ifadelmput(struct rts_ifstate *ifs, struct mbuf **list);
int __wrap_rts_ifadelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  rtst::built.push_back("ifa del");
  return __real_rts_ifadelmput(ifs, list);
}
}

namespace rtst {
namespace {

// Subscriptions to devices, units, families, addresses and device alarms,
// and the replication types they stand for.
constexpr uint64_t kIfKinds = 0xf | (1ull << 12);
// The first mask is what a socket sets through option 1, the second what rts_ifstate_client_open
// takes. Their low four bits agree, but the fifth subscription is bit 12 in one and bit 25 in the
// other, so they can't be swapped.
constexpr uint64_t kIfTypes = 0xf | (1ull << 25);

void quiet_open(struct rts_ifcl **, uint64_t *) {}
void quiet_close(struct rts_ifcl **) {}
// Lets client types 1 to 3 be opened with nothing behind them. The open hook does nothing, so
// whatever its arguments point at stays as the caller set it.
const rts_ifstate_client_methods quiet_methods = {nullptr, quiet_open, quiet_close};

// Builds interface objects through h_ and attaches a replication record to each one made by dev,
// unit, fam or addr. The lists remember what is attached, so TearDown can detach children before
// parents. A test that detaches an object itself has to take it off its list with forget.
class rtsock_ifmsg_ifstate : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    built.clear();
    build_error = 0;
    // The method tables and registrations are global and outlive a test, so each step runs only
    // where an earlier test or suite has not done it. This check comes first because the next ones
    // index client_methods.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    rts_iflisteners_init(nullptr);
    for (uint32_t t = 1; t < 4; t++)
      if (client_methods[t] == nullptr) rts_ifstate_client_type_register(t, &quiet_methods);
  }
  void TearDown() override {
    // Addresses go first, then families, units and devices, so no record is detached while a
    // record below it in the hierarchy is still attached.
    for (ifa_t *a : addrs_) rts_ifa_ifstate_detach(a);
    for (iff_t *f : fams_) rts_iff_ifstate_detach(f);
    for (ifl_t *u : units_) rts_ifl_ifstate_detach(u);
    for (ifd_t *d : devs_) {
      rts_ifd_ifstate_detach(d);
      // Frees the index for later tests, which reuse some: 70 serves both the dependency test and
      // the alarm test.
      ift_invalidate(&ifdevtable, d->ifd_index);
    }
    // These are just the clients peer and the tests opened in peers_. A daemon's client belongs to
    // its socket's control block and is not in this list.
    for (auto &c : peers_) rts_ifstate_client_close(c.rtcb_client);
    build_error = 0;  // the builders serve the binary's other suites too
    Rts::TearDown();
  }

  // An asynchronous routing socket that takes the interface kinds.
  int async_socket(uint64_t kinds = kIfKinds) {
    int fd = rts();
    // Option 1 sets the subscription mask and takes 64 bits; option 7 takes 32 bits and makes the
    // socket an asynchronous reader of replication records.
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    return fd;
  }
  // A client of the given type, never read: a daemon's is an asynchronous
  // socket's, a peer's sits in a control block of its own.
  struct rts_ifcl *peer(uint32_t type) {
    if (type == IFSTATE_CLIENT_USER_DAEMON) return rtcb_of(async_socket())->rtcb_client;
    // Adding at the end of a deque leaves existing elements where they are, so the &cb.rtcb_client
    // given to earlier clients stays valid. A growing vector would move the blocks away from under
    // them.
    peers_.emplace_back();
    struct rtcb &cb = peers_.back();
    cb = {};
    EXPECT_EQ(rts_ifstate_client_open(&cb.rtcb_client, type, kIfTypes, 0, 0, 0, "peer"), 0);
    return cb.rtcb_client;
  }
  ifd_t *dev(const std::string &name, uint16_t index) {
    ifd_t *d = h_.device(name, index);
    rts_ifd_ifstate_attach(d);
    // Inserted at the front, so that TearDown walks from the newest object to the oldest. The
    // other three helpers do the same.
    devs_.insert(devs_.begin(), d);
    return d;
  }
  // sub is the unit number seen in messages and snapshots, index the interface index: unit(d, 3,
  // 800) shows up as unit 3 with ifl_index 800.
  ifl_t *unit(ifd_t *d, uint32_t sub, uint32_t index) {
    ifl_t *u = h_.unit(d, sub, index);
    rts_ifl_ifstate_attach(d, u);
    units_.insert(units_.begin(), u);
    return u;
  }
  iff_t *fam(ifl_t *u, uint8_t af) {
    iff_t *f = h_.family(u, af);
    rts_iff_ifstate_attach(u, f);
    fams_.insert(fams_.begin(), f);
    return f;
  }
  ifa_t *addr(iff_t *f) {
    ifa_t *a = h_.address(f, nullptr);
    rts_ifa_ifstate_attach(a);
    addrs_.insert(addrs_.begin(), a);
    return a;
  }
  template <typename T>
  void forget(std::vector<T *> &v, T *o) {
    // Without this, TearDown would detach the same object a second time. It erases the pointer
    // alone; the object stays with h_.
    std::erase(v, o);
  }
  // True if at least one of the given operation bits is queued on the record for this client; ops
  // may combine several.
  static bool pending(struct rts_ifstate *ifs, struct rts_ifcl *cl, int ops) {
    return (rts_ifstate_ops(ifs, cl) & ops) != 0;
  }

  iftest::hierarchy h_;
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> units_;
  std::vector<iff_t *> fams_;
  std::vector<ifa_t *> addrs_;
  std::deque<struct rtcb> peers_;  // clients keep pointers into their blocks
};

// The flag count is that of the interest flags a kind can raise per client. Seven for devices
// covers bits 0 to 6, which is why the highest reason in the next test still fits: 70 is 0x46.
TEST_F(rtsock_ifmsg_ifstate, KindsAreRegisteredWithTheirFlagCounts) {
  const struct {
    int type;
    uint8_t nflags;
  } rows[] = {{RTS_IFSTATE_IFD, 7}, {RTS_IFSTATE_IFL, 0}, {RTS_IFSTATE_IFF, 0}, {RTS_IFSTATE_IFA, 0}};
  for (auto &r : rows) {
    ASSERT_NE(rts_ifstate_methods_of(r.type), nullptr) << r.type;
    EXPECT_EQ(rts_ifstate_registry[r.type].nflags, r.nflags) << r.type;
  }
  const rts_ifstate_methods *f = rts_ifstate_methods_of(RTS_IFSTATE_IFF);
  EXPECT_EQ(f->retrospect, nullptr) << "families have no retrospect method";
  EXPECT_NE(rts_ifstate_methods_of(RTS_IFSTATE_IFL)->retrospect, nullptr);
}

TEST_F(rtsock_ifmsg_ifstate, DeviceReasonsChooseClientTypesAndFlags) {
  struct rts_ifcl *cl[4];
  for (uint32_t t = 0; t < 4; t++) cl[t] = peer(t);
  const struct {
    uint32_t reason;
    uint32_t flags;    // interest flags raised
    // Bit t stands for client type t: 0x3 is types 0 and 1, 0xe is types 1, 2 and 3, 0xf is all
    // four.
    unsigned reached;  // client types with a pending change
  } rows[] = {
      {32, 32, 0x3},       // alarms: daemons and the backup engine, under the alarm interest
      {16, 16, 0xe},       // peers only
      {5, 5, 0xf},         // others as they are
      {70, 0x46, 0xf},     // 64 and above: the low six bits and bit 6
  };
  int n = 0;
  for (auto &r : rows) {
    // A new device for each row, so flags raised by one reason can't show up in the next row's
    // result.
    ifd_t *d = dev("ge-0/0/" + std::to_string(n), static_cast<uint16_t>(20 + n));
    n++;
    // Attaching queued an add for the clients. Clearing it means that what is found below comes
    // from the change and nothing else.
    for (auto *c : cl) rts_ifstate_clear_ops(d->ifd_ifstate, c);
    uint32_t alarm[2] = {1, 5};
    rts_ifd_ifstate_change(d, r.reason, alarm);
    for (uint32_t t = 0; t < 4; t++) {
      EXPECT_EQ(pending(d->ifd_ifstate, cl[t], IFS_OPS_CHG), ((r.reached >> t) & 1) != 0)
          << "reason " << r.reason << " client type " << t;
      // Flags are compared just for the types the reason reaches. For the others the check above
      // has already shown that no change is pending.
      if ((r.reached >> t) & 1)
        EXPECT_EQ(rts_ifstate_flags_get(cl[t], d->ifd_ifstate), r.flags) << "reason " << r.reason << " type " << t;
    }
  }
}

TEST_F(rtsock_ifmsg_ifstate, UnitReasonsAndTheAccumulatedWord) {
  struct rts_ifcl *cl[4];
  for (uint32_t t = 0; t < 4; t++) cl[t] = peer(t);
  ifd_t *d = dev("ge-1/0/0", 30);
  ifl_t *u = unit(d, 0, 300);
  struct rts_ifstate *rec = u->ifl_ifstate;
  // A new unit's word does not start at zero but at RTS_IFL_CHANGES_INIT; later reasons are or-ed
  // into it until it restarts.
  EXPECT_EQ(rts_ifl_ifstate_changes(rec), RTS_IFL_CHANGES_INIT);
  for (auto *c : cl) rts_ifstate_clear_ops(rec, c);
  // This reason splits the two effects: it queues a change for all four client types yet leaves
  // the word as it was.
  rts_ifl_ifstate_change(u, 128);
  for (uint32_t t = 0; t < 4; t++) EXPECT_TRUE(pending(rec, cl[t], IFS_OPS_CHG)) << t;
  EXPECT_EQ(rts_ifl_ifstate_changes(rec), RTS_IFL_CHANGES_INIT) << "reason 128 is not accumulated";
  rts_ifl_ifstate_change(u, 0x10000);
  EXPECT_EQ(rts_ifl_ifstate_changes(rec), RTS_IFL_CHANGES_INIT | 0x10000);
  // Retrospect restarts the word as a new unit's.
  struct rts_ifstate *slot = rec;
  // Called straight through the method table, with an array of one record and the daemon's client,
  // so the reset can be seen without opening a new client.
  rts_ifstate_methods_of(RTS_IFSTATE_IFL)->retrospect(1, &slot, &rec->rts_ifs_ident, cl[0]);
  EXPECT_EQ(rts_ifl_ifstate_changes(rec), RTS_IFL_CHANGES_INIT);
}

TEST_F(rtsock_ifmsg_ifstate, TheWordRestartsEmptyOnceEveryClientReadTheChange) {
  int fd = async_socket();
  ifd_t *d = dev("ge-1/1/0", 31);
  ifl_t *u = unit(d, 2, 301);
  // Takes the adds off the queue. Reading an add does not restart the unit's word: the first
  // change below still carries RTS_IFL_CHANGES_INIT beside its own 0x10.
  records(fd);
  built.clear();
  rts_ifl_ifstate_change(u, 0x10);
  records(fd);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0], "ifl 2 op 2 flags " + std::to_string(RTS_IFL_CHANGES_INIT | 0x10));
  // Delivery of a change leaves zero, not RTS_IFL_CHANGES_INIT. The next message therefore reports
  // just what happened since: after reason 0x4 it says flags 4, with no trace of the earlier 0x10.
  EXPECT_EQ(rts_ifl_ifstate_changes(u->ifl_ifstate), 0u);
  built.clear();
  rts_ifl_ifstate_change(u, 0x4);
  records(fd);
  EXPECT_EQ(built, std::vector<std::string>{"ifl 2 op 2 flags 4"});
}

TEST_F(rtsock_ifmsg_ifstate, TheWordWaitsForEveryClientThatStillHasTheChange) {
  int first = async_socket(), second = async_socket();
  ifd_t *d = dev("ge-1/2/0", 32);
  ifl_t *u = unit(d, 4, 302);
  records(first);
  records(second);
  built.clear();
  rts_ifl_ifstate_change(u, 0x10);
  // The word is shared by the clients, not kept per client. Were it cleared at this first read,
  // the second socket would be handed a change without its reasons; it restarts once both have
  // read, and both messages show the same flags.
  records(first);
  EXPECT_EQ(rts_ifl_ifstate_changes(u->ifl_ifstate), RTS_IFL_CHANGES_INIT | 0x10) << "the second has not read it";
  records(second);
  EXPECT_EQ(built, (std::vector<std::string>{"ifl 4 op 2 flags " + std::to_string(RTS_IFL_CHANGES_INIT | 0x10),
                                             "ifl 4 op 2 flags " + std::to_string(RTS_IFL_CHANGES_INIT | 0x10)}));
  EXPECT_EQ(rts_ifl_ifstate_changes(u->ifl_ifstate), 0u);
}

TEST_F(rtsock_ifmsg_ifstate, AddressReasonsChooseClientTypes) {
  struct rts_ifcl *cl[4];
  for (uint32_t t = 0; t < 4; t++) cl[t] = peer(t);
  ifd_t *d = dev("ge-2/0/0", 40);
  iff_t *f = fam(unit(d, 0, 400), 2);
  const struct {
    int reason;
    unsigned reached;
  } rows[] = {{1, 0x2}, {2 | 4, 0xd}, {2, 0xf}};
  for (auto &r : rows) {
    // As with devices, each row has its own address, and the add from attaching is cleared before
    // the change is made.
    ifa_t *a = addr(f);
    for (auto *c : cl) rts_ifstate_clear_ops(a->ifa_ifstate, c);
    rts_ifa_ifstate_change(a, r.reason);
    for (uint32_t t = 0; t < 4; t++)
      EXPECT_EQ(pending(a->ifa_ifstate, cl[t], IFS_OPS_CHG), ((r.reached >> t) & 1) != 0)
          << "reason " << r.reason << " type " << t;
  }
}

TEST_F(rtsock_ifmsg_ifstate, AReaderGetsTheHierarchyInDependencyOrder) {
  int fd = async_socket();
  records(fd);
  ifd_t *d = dev("ge-3/0/0", 50);
  ifl_t *u = unit(d, 7, 500);
  iff_t *f = fam(u, 2);
  addr(f);
  // The device changes last, yet its unit needs it first.
  rts_ifd_ifstate_change(d, 1, nullptr);
  built.clear();
  // Nothing was read between the attach and the change, so the change folds into the waiting add:
  // the device comes once, with op 1 and the raised interest flag 1, instead of as an add followed
  // by a change.
  records(fd);
  EXPECT_EQ(built, (std::vector<std::string>{"ifd ge-3/0/0 op 1 flags 1", "ifl 7 op 1 flags " +
                                                                             std::to_string(RTS_IFL_CHANGES_INIT),
                                              "iff 2 op 1", "ifa op 1"}));
}

// A device waits for its PIC and for the filters applied to it, a unit for
// its applied filters: each record of the test's own kind, queued after
// the object, reaches an engine first.
TEST_F(rtsock_ifmsg_ifstate, DevicesAndUnitsFollowTheirPicAndAppliedFilters) {
  // Static because the registration stays in the global registry after the test ends. The tests
  // below use the same type number and skip their own registration when it is already there.
  static const rts_ifstate_methods stand_in = {};
  constexpr uint8_t kStandIn = 45;  // a type no kind of this kernel takes
  if (rts_ifstate_methods_of(kStandIn) == nullptr) ASSERT_EQ(rts_ifstate_register(kStandIn, &stand_in, 0), 0);
  peers_.emplace_back();
  struct rtcb &cb = peers_.back();
  cb = {};
  ASSERT_EQ(rts_ifstate_client_open(&cb.rtcb_client, IFSTATE_CLIENT_PFE_PEER, kIfTypes | (1ull << kStandIn), 0, 0, 0,
                                    "peer"),
            0);
  struct rts_ifcl *cl = cb.rtcb_client;
  // Empties the client's queue and returns the record types in the order they were handed out. The
  // type is copied before the dispose, because once a deleted record has been taken by its last
  // reader it may be gone.
  auto read_types = [cl] {
    std::vector<int> types;
    while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
      types.push_back(r->rts_ifs_ident.type);
      rts_ifstate_dispose(r, cl);
    }
    return types;
  };
  read_types();
  auto stand_in_record = [](struct rts_ifstate **slot) {
    auto *rec = static_cast<rts_ifstate *>(kern_malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
    rts_ifstate_new(rec, kStandIn, slot, nullptr, 0, IFS_ENQ_TAIL);
    return rec;
  };
  // The filter table is global and may already exist from another suite, so it is created only
  // when absent.
  if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
  uint32_t index = 7;
  dfw_t filter{};
  filter.dfw_index = index;
  ASSERT_EQ(itable32_insert(dfw_tables, &filter, &index), 0);
  // The 7 is the index the filter was inserted under; that is how the binding leads from the
  // device to the filter and on to its record.
  struct dfw_bind bind = {0, 7};
  struct dfw_apply_info applied = {};
  applied.binds = &bind;
  applied.binds_count = 1;

  ifd_t *d = dev("ge-5/0/0", 70);
  // Set after the device was attached and queued. The order still comes out right, so dependencies
  // are looked up when a record is read, not when it is queued.
  d->ifd_apply_info = &applied;
  struct rts_ifstate *rec = stand_in_record(reinterpret_cast<rts_ifstate **>(&filter.dfw_ifstate));
  EXPECT_EQ(read_types(), (std::vector<int>{kStandIn, RTS_IFSTATE_IFD})) << "the device's filter";
  // applied, filter and card live on this test's stack, so each pointer to them is cleared as soon
  // as its step is done and before later steps or TearDown can follow it.
  d->ifd_apply_info = nullptr;
  rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
  read_types();

  struct pic card {};
  ifd_t *e = dev("ge-5/0/1", 71);
  e->ifd_pic = &card;
  rec = stand_in_record(&card.pic_ifs);
  EXPECT_EQ(read_types(), (std::vector<int>{kStandIn, RTS_IFSTATE_IFD})) << "the device's PIC";
  e->ifd_pic = nullptr;
  rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
  read_types();

  ifl_t *u = unit(d, 3, 710);
  u->ifl_apply_info = &applied;
  rec = stand_in_record(reinterpret_cast<rts_ifstate **>(&filter.dfw_ifstate));
  EXPECT_EQ(read_types(), (std::vector<int>{kStandIn, RTS_IFSTATE_IFL})) << "the unit's filter";
  u->ifl_apply_info = nullptr;
  rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
  read_types();
  // The table holds a pointer to a filter on this stack and outlives the test, so the entry must
  // go before the function returns.
  itable32_remove(dfw_tables, &index);
}

// A family reaches a client after the route table it is bound to (the
// table's record here of the test's own kind).
TEST_F(rtsock_ifmsg_ifstate, AFamilyFollowsItsRouteTable) {
  static const rts_ifstate_methods stand_in = {};
  constexpr uint8_t kStandIn = 45;
  if (rts_ifstate_methods_of(kStandIn) == nullptr) ASSERT_EQ(rts_ifstate_register(kStandIn, &stand_in, 0), 0);
  peers_.emplace_back();
  struct rtcb &cb = peers_.back();
  cb = {};
  ASSERT_EQ(rts_ifstate_client_open(&cb.rtcb_client, IFSTATE_CLIENT_PFE_PEER, kIfTypes | (1ull << kStandIn), 0, 0,
                                    0, "peer"),
            0);
  struct rts_ifcl *cl = cb.rtcb_client;
  auto read_types = [cl] {
    std::vector<int> types;
    while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
      types.push_back(r->rts_ifs_ident.type);
      rts_ifstate_dispose(r, cl);
    }
    return types;
  };
  read_types();
  // The family finds its table by this number within the list for its address family. The number
  // must match in rtb_id, in the insert and in iff_rtb_id, and the list index must match the
  // family's 2.
  constexpr uint16_t kTable = 77;
  struct rtb table {};
  table.rtb_af = 2;
  table.rtb_id = kTable;
  ASSERT_EQ(rt_ift_insert(&rt_table_list[2], &table, kTable), 0);
  ifd_t *d = dev("ge-5/1/0", 72);
  iff_t *f = fam(unit(d, 1, 720), 2);
  f->iff_rtb_id = kTable;
  auto *rec = static_cast<rts_ifstate *>(kern_malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
  rts_ifstate_new(rec, kStandIn, &table.rtb_ifstate, nullptr, 0, IFS_ENQ_TAIL);  // queued behind the family
  EXPECT_EQ(read_types(), (std::vector<int>{RTS_IFSTATE_IFD, RTS_IFSTATE_IFL, kStandIn, RTS_IFSTATE_IFF}));
  f->iff_rtb_id = 0;
  rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
  read_types();
  // The table structure is a local, so its entry in the global list is removed before it goes out
  // of scope.
  rt_ift_remove(&rt_table_list[2], kTable);
}

// A family reaches a client after the filters and policers its filter
// block names: its input filter, the filters of its filter-list blob and
// the eight references after the input filter; later references name no
// filter.
TEST_F(rtsock_ifmsg_ifstate, AFamilyFollowsTheFiltersAndPolicersItNames) {
  static const rts_ifstate_methods stand_in = {};
  constexpr uint8_t kStandIn = 45;
  if (rts_ifstate_methods_of(kStandIn) == nullptr) ASSERT_EQ(rts_ifstate_register(kStandIn, &stand_in, 0), 0);
  peers_.emplace_back();
  struct rtcb &cb = peers_.back();
  cb = {};
  ASSERT_EQ(rts_ifstate_client_open(&cb.rtcb_client, IFSTATE_CLIENT_PFE_PEER, kIfTypes | (1ull << kStandIn), 0, 0,
                                    0, "peer"),
            0);
  struct rts_ifcl *cl = cb.rtcb_client;
  auto read_types = [cl] {
    std::vector<int> types;
    while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
      types.push_back(r->rts_ifs_ident.type);
      rts_ifstate_dispose(r, cl);
    }
    return types;
  };
  if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
  uint32_t index = 9;
  dfw_t filter{};
  filter.dfw_index = index;
  ASSERT_EQ(itable32_insert(dfw_tables, &filter, &index), 0);
  iff_t *f = fam(unit(dev("ge-5/2/0", 73), 1, 730), 2);
  read_types();
  uint8_t blob[8] = {0, 3, 0, 4, 0, 0, 0, 9};  // field 3: filter 9
  struct row {
    const char *what;
    int ref;  // the filter-block reference set to 9, -1 for the blob
    bool waits;
  };
  // Reference 0 is the input filter and 1 to 8 are the eight after it. The rows sit on both sides
  // of that limit: a 9 stored at reference 8 makes the family wait, the same 9 stored at reference
  // 9 does not.
  for (const row r : {row{"input filter", 0, true}, row{"output filter", 1, true}, row{"ninth reference", 8, true},
                      row{"tenth reference", 9, false}, row{"filter-list blob", -1, true}}) {
    SCOPED_TRACE(r.what);
    if (r.ref >= 0) f->iff_filter.iffl_u16[r.ref] = 9;
    if (r.ref < 0) {
      f->iff_filter.iffl_blob = blob;
      f->iff_filter.iffl_bloblen = sizeof blob;
    }
    rts_iff_ifstate_change(f);
    auto *rec = static_cast<rts_ifstate *>(kern_malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
    rts_ifstate_new(rec, kStandIn, reinterpret_cast<rts_ifstate **>(&filter.dfw_ifstate), nullptr, 0,
                    IFS_ENQ_TAIL);  // queued behind the family
    EXPECT_EQ(read_types(), r.waits ? (std::vector<int>{kStandIn, RTS_IFSTATE_IFF})
                                    : (std::vector<int>{RTS_IFSTATE_IFF, kStandIn}));
    // Clears the references and the blob together, so each row has one source of dependency and
    // nothing points at the local blob after the loop.
    f->iff_filter = {};
    rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
    read_types();
  }
  itable32_remove(dfw_tables, &index);
}

// An IRB unit reaches a client after its bridge domain's route table, or
// after the domain itself when the domain has no table.
TEST_F(rtsock_ifmsg_ifstate, AnIrbUnitFollowsItsBridgeDomain) {
  static const rts_ifstate_methods stand_in = {};
  constexpr uint8_t kStandIn = 45;
  if (rts_ifstate_methods_of(kStandIn) == nullptr) ASSERT_EQ(rts_ifstate_register(kStandIn, &stand_in, 0), 0);
  peers_.emplace_back();
  struct rtcb &cb = peers_.back();
  cb = {};
  ASSERT_EQ(rts_ifstate_client_open(&cb.rtcb_client, IFSTATE_CLIENT_PFE_PEER, kIfTypes | (1ull << kStandIn), 0, 0,
                                    0, "peer"),
            0);
  struct rts_ifcl *cl = cb.rtcb_client;
  auto read_types = [cl] {
    std::vector<int> types;
    while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
      types.push_back(r->rts_ifs_ident.type);
      rts_ifstate_dispose(r, cl);
    }
    return types;
  };
  bdt::clear();
  struct bridge_domain *bd = bdt::domain(12, 33);
  ASSERT_NE(bd, nullptr);
  ifd_t *d = dev("irb", 74);
  d->ifd_porttype = 80;
  ifl_t *u = unit(d, 12, 740);
  read_types();
  for (bool own_table : {true, false}) {
    SCOPED_TRACE(own_table ? "the domain's table" : "the domain");
    // The domain names its unit by interface index. It is set for the length of one round and
    // cleared at the end of it.
    bd->bd_irb = u->ifl_index;
    const uint16_t saved = bd->bd_rtb_id;
    // With the table number at 0 the dependency falls back to the domain's own record. The number
    // is kept in saved and restored, as the domain outlives the round.
    if (!own_table) bd->bd_rtb_id = 0;
    struct rts_ifstate **slot = own_table ? &bdt::table(33)->rtb_ifstate : &bd->bd_ifstate;
    struct rts_ifstate *kept = *slot;
    *slot = nullptr;
    rts_ifl_ifstate_change(u, 1);
    auto *rec = static_cast<rts_ifstate *>(kern_malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
    rts_ifstate_new(rec, kStandIn, slot, nullptr, 0, IFS_ENQ_TAIL);  // queued behind the unit
    EXPECT_EQ(read_types(), (std::vector<int>{kStandIn, RTS_IFSTATE_IFL}));
    bd->bd_irb = 0;
    bd->bd_rtb_id = saved;
    rts_ifstate_selective_del(rec, ifstate_all_clients_mask, 1);
    read_types();
    *slot = kept;
  }
  bdt::clear();

  // A demultiplexing unit after the unit it runs over.
  ifd_t *under_dev = dev("ge-5/3/0", 75);
  ifl_t *under = unit(under_dev, 0, 750);
  ifd_t *demux = dev("demux0", 76);
  demux->ifd_kind = 107;
  ifl_t *x = unit(demux, 1, 760);
  // Ties the two units by interface index: x runs over the unit with index 750.
  x->ifl_demux_uindex = under->ifl_index;
  read_types();
  // x is changed before the unit beneath it, so it is queued first. The expected order is the
  // reverse, which queue order alone would not give.
  rts_ifl_ifstate_change(x, 1);
  rts_ifl_ifstate_change(under, 1);
  // Both records are of the unit type, so a list of types could not tell them apart; the records
  // themselves are compared.
  std::vector<struct rts_ifstate *> got;
  while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
    got.push_back(r);
    rts_ifstate_dispose(r, cl);
  }
  EXPECT_EQ(got, (std::vector<struct rts_ifstate *>{under->ifl_ifstate, x->ifl_ifstate}));
  x->ifl_demux_uindex = 0;
}

TEST_F(rtsock_ifmsg_ifstate, OtherLogicalRoutersNeverSeeUnitsFamiliesOrAddresses) {
  int fd = async_socket();
  // The socket takes on logical router 4 before it reads. The units get their routers after being
  // attached but before that read, so the value found at delivery decides.
  so_of(fd)->so_lrid = 4;
  records(fd);
  ifd_t *d = dev("ge-4/0/0", 60);
  ifl_t *mine = unit(d, 1, 601), *other = unit(d, 2, 602);
  mine->ifl_lrid = 4;
  other->ifl_lrid = 9;
  iff_t *f = fam(other, 2);
  ifa_t *a = addr(f);
  built.clear();
  records(fd);
  // The device has no such restriction and is delivered. Unit 1 shares router 4; unit 2 is on
  // router 9 and is held back together with the family and address beneath it.
  EXPECT_EQ(built, (std::vector<std::string>{"ifd ge-4/0/0 op 1 flags 0",
                                              "ifl 1 op 1 flags " + std::to_string(RTS_IFL_CHANGES_INIT)}));
  built.clear();
  // Detached from the bottom up, as TearDown would do. Had the foreign deletes been delivered, the
  // log would also hold "ifa del", "iff del 2" and "ifl del 2".
  rts_ifa_ifstate_detach(a);
  forget(addrs_, a);
  rts_iff_ifstate_detach(f);
  forget(fams_, f);
  rts_ifl_ifstate_detach(other);
  forget(units_, other);
  rts_ifl_ifstate_detach(mine);
  forget(units_, mine);
  records(fd);
  EXPECT_EQ(built, std::vector<std::string>{"ifl del 1"}) << "only the own router's delete";
}

TEST_F(rtsock_ifmsg_ifstate, AlarmBitsChangedAreCountedPerClient) {
  int a = async_socket();
  ifd_t *d = dev("ge-5/0/0", 70);
  records(a);
  uint32_t first[2] = {3, 0x5};
  rts_ifd_ifstate_change(d, 32, first);
  // Reads the socket and returns the changed-alarms word of each message of type 20, skipping
  // other messages such as the device's add. The word is copied out with memcpy because the byte
  // buffer promises no alignment.
  auto changed_of = [&](int fd) {
    std::vector<uint32_t> out;
    for (auto &r : records(fd)) {
      auto h = hdr_of(r);
      if (h.rtm_type != 20) continue;
      uint32_t c = 0;
      memcpy(&c, r.data() + 32, 4);
      out.push_back(c);
    }
    return out;
  };
  EXPECT_EQ(changed_of(a), std::vector<uint32_t>{0x5});
  uint32_t second[2] = {3, 0x4};
  rts_ifd_ifstate_change(d, 32, second);
  // The result is the difference from what this client last saw: 0x5 against 0x4 leaves 0x1. A
  // client starts from no alarms, so the first read gave 0x5; a new client gets 0x4 for the same
  // state, and repeating it gives the first client 0.
  EXPECT_EQ(changed_of(a), std::vector<uint32_t>{0x1}) << "0x5 then 0x4";
  int b = async_socket();
  changed_of(b);  // the new client's first read is the device's add
  rts_ifd_ifstate_change(d, 32, second);
  EXPECT_EQ(changed_of(b), std::vector<uint32_t>{0x4}) << "a client that never saw any";
  EXPECT_EQ(changed_of(a), std::vector<uint32_t>{0}) << "nothing new for the first";
}

TEST_F(rtsock_ifmsg_ifstate, SnapshotsServeInfoOnceTheObjectIsGone) {
  int fd = async_socket();
  ifd_t *d = dev("ge-6/0/0", 80);
  d->ifd_gennum = 11;
  d->ifd_snmp_index = 512;
  ifl_t *u = unit(d, 3, 800);
  iff_t *f = fam(u, 2);
  f->iff_gennum = 44;
  f->iff_flags = 0x12345;
  f->iff_rtb_id = 6;
  // Detaching sets the object's pointer to null, so the records have to be remembered beforehand
  // to be examined afterwards.
  struct rts_ifstate *frec = f->iff_ifstate, *drec = d->ifd_ifstate;
  records(fd);  // the reader has seen the adds: the deletes wait for it
  uint8_t live[RTS_IFF_INFO_LEN], gone[RTS_IFF_INFO_LEN];
  ASSERT_EQ(rts_ifstate_info(frec, live), RTS_IFF_INFO_LEN);
  rts_iff_ifstate_detach(f);
  forget(fams_, f);
  EXPECT_EQ(f->iff_ifstate, nullptr);
  ASSERT_EQ(rts_ifstate_info(frec, gone), RTS_IFF_INFO_LEN) << "the record waits for the reader";
  // The first copy was made from the live family and the second from the snapshot; a caller must
  // not be able to tell which source served it.
  EXPECT_EQ(memcmp(live, gone, RTS_IFF_INFO_LEN), 0) << "same layout from the snapshot";
  struct rts_iff_info fi;
  memcpy(&fi, gone, sizeof fi);
  EXPECT_EQ(fi.gennum, 44u);
  EXPECT_EQ(fi.ifl_index, 800u);
  EXPECT_EQ(fi.dev_index, 80u);
  EXPECT_EQ(fi.unit, 3u);
  // The information keeps the low 16 bits of the flags, so 0x12345 is reported as 0x2345.
  EXPECT_EQ(fi.flags, 0x2345);
  EXPECT_EQ(fi.rtb, 6);
  EXPECT_EQ(fi.af, 2);

  rts_ifl_ifstate_detach(u);
  forget(units_, u);
  rts_ifd_ifstate_detach(d);
  // The device is about to leave devs_, so TearDown will no longer release its index; that has to
  // be done here.
  ift_invalidate(&ifdevtable, d->ifd_index);
  forget(devs_, d);
  struct rts_ifd_info di;
  // The reader has not read since the detach, so the device's record still waits with its snapshot
  // and can answer.
  ASSERT_EQ(rts_ifstate_info(drec, &di), RTS_IFD_INFO_LEN);
  EXPECT_EQ(di.gennum, 11u);
  EXPECT_EQ(di.index, 80);
  EXPECT_STREQ(di.name, "ge-6/0/0");
  EXPECT_EQ(di.snmp_index, 512u);
  char line[200];
  rts_ifstate_methods_of(RTS_IFSTATE_IFD)->log(drec, "x", line, sizeof line);
  EXPECT_STREQ(line, "x  IFD: idx 80 name ge-6/0/0 slot 0 snmpid 512\n");
}

// A deleted unit's snapshot notes every part the engines were told of, so
// the delete tells them to drop each: the sub-structures queued on the
// unit's record, its filter bindings and its tunnel token.
TEST_F(rtsock_ifmsg_ifstate, ADeletedUnitNotesThePartsTheEnginesMustDrop) {
  int fd = async_socket();
  ifd_t *d = dev("ge-6/1/0", 81);
  int filters = 0, token = 0;  // stand for a unit's filter binding and tunnel token
  // Each row gives what is set up on a new unit and the part bits its snapshot must then show. A
  // tunnel token counts either as a queued record or as a pointer on the unit, and a services
  // channel alone sets no bit.
  const struct {
    const char *what;
    std::vector<uint8_t> kinds;  // sub-structures queued on the unit's record
    bool filtered, tokened;
    uint32_t parts;
  } cases[] = {
      {"nothing", {}, false, false, 0},
      {"multipoint circuits", {IF_SUBS_MULTIPOINT}, false, false, IFL_PART_MULTIPOINT},
      {"channels", {IF_SUBS_CHANNEL}, false, false, IFL_PART_CHANNEL},
      {"a MAC filter", {17}, false, false, IFL_PART_EMAC_FILTER},
      {"multilink and link services", {6, 7}, false, false, IFL_PART_MULTILINK | IFL_PART_LINK_SERVICES},
      {"a tunnel token record", {IF_SUBS_TUNNEL_TOKEN}, false, false, IFL_PART_TUNNEL_TOKEN},
      {"a tunnel token", {}, false, true, IFL_PART_TUNNEL_TOKEN},
      {"filter bindings", {}, true, false, IFL_PART_FILTER},
      {"services channels only", {SVC_SUBS_IALIAS}, false, false, 0},
      {"all at once", {IF_SUBS_MULTIPOINT, IF_SUBS_CHANNEL, 17, 6, 7}, true, true,
       IFL_PART_MULTIPOINT | IFL_PART_CHANNEL | IFL_PART_EMAC_FILTER | IFL_PART_MULTILINK | IFL_PART_LINK_SERVICES |
           IFL_PART_FILTER | IFL_PART_TUNNEL_TOKEN},
  };
  uint32_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ifl_t *u = unit(d, n, 810 + n);
    n++;
    for (uint8_t k : c.kinds) {
      // Allocated with the records' own malloc type and handed over by the request below; the test
      // does not free it.
      auto *node = static_cast<struct rts_ifs_subs *>(kern_malloc(sizeof(struct rts_ifs_subs), M_IFSTATE,
                                                                  M_WAITOK | M_ZERO));
      node->kind = k;
      node->owner = u;  // a live sub-object, kept after every reader has it
      ASSERT_EQ(rts_ifstate_substruct_request(u->ifl_ifstate, node, IFS_MSG_ADD), 0);
    }
    // The reader must have the add before the unit goes, so that the record stays behind for its
    // delete and the snapshot can still be read through rec.
    records(fd);
    // Only their presence is read when the unit goes.
    u->ifl_apply_info = c.filtered ? &filters : nullptr;
    u->ifl_tunnel_token = c.tokened ? &token : nullptr;
    struct rts_ifstate *rec = u->ifl_ifstate;
    rts_ifl_ifstate_detach(u);
    // The two pointers lead to locals of this test, so they are cleared right after the detach.
    u->ifl_apply_info = u->ifl_tunnel_token = nullptr;
    forget(units_, u);
    const struct rts_ifl_snap *snap = rts_ifl_snapshot(rec);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(rts_ifl_snap_parts(snap), c.parts);
    records(fd);  // the reader takes the delete and the record goes
  }
}

TEST_F(rtsock_ifmsg_ifstate, ReportersBuildForTheirKindsAndSkipWhatTheyMust) {
  int fd = rts(true, 4242);  // another process's socket
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 0x3f), 0);
  // Taken from h_ directly, so these objects have no replication records and are on none of the
  // fixture's lists. The reporters under test write to listening sockets and do not need them.
  ifd_t *d = h_.device("ge-7/0/0", 90);
  ifl_t *u = h_.unit(d, 4, 900);
  iff_t *f = h_.family(u, 2);
  ifa_t *a = h_.address(f, nullptr);
  ifl_t *local = h_.unit(&ifd_local, 5, 901);
  iff_t *lf = h_.family(local, 2);
  // Zeroed, so it has no unit to report under; the address family is set so that the missing unit
  // is the one thing wrong with it.
  iff_t orphan = {};
  orphan.iff_af = 2;
  rts_ifdreport(2, d, 0x305);
  // A unit's report drops the high flags: 0x310 is built as 16, which is 0x10, while the device's
  // 0x305 goes through whole as 773.
  rts_iflreport(2, u, 0x310);
  rts_iflreport(2, local, 1);
  rts_iffreport(2, f);
  rts_iffreport(2, &orphan);
  rts_ifflreport(1, lf);
  rts_ifareport(3, a);
  rts_ifalreport(1, a);
  EXPECT_EQ(built, (std::vector<std::string>{"ifd ge-7/0/0 op 2 flags 773", "ifl 4 op 2 flags 16", "iff 2 op 2",
                                              "ifa op 3", "ifa op 1"}))
      << "units and families on .local. and families without a unit are skipped";
}

TEST_F(rtsock_ifmsg_ifstate, AFailedBuildAdvancesEveryInterestedSequence) {
  int fd = rts(true, 4242), other = rts(true, 4243);
  // Bits 2 and 3 are families and addresses, the two kinds reported below; the other socket takes
  // devices alone and so has no stake in either report.
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 0xc), 0);
  ASSERT_EQ(setopt_v<uint64_t>(other, 1, 0x1), 0);
  ifd_t *d = h_.device("ge-8/0/0", 91);
  iff_t *f = h_.family(h_.unit(d, 0, 910), 2);
  ifa_t *a = h_.address(f, nullptr);
  uint32_t seq = rtcb_of(fd)->rtcb_seq, other_seq = rtcb_of(other)->rtcb_seq;
  build_error = ENOBUFS;
  rts_iffreport(2, f);
  rts_ifareport(2, a);
  // Each of the two failed reports uses up one sequence number although nothing is delivered. The
  // reader can then tell from the gap before the next message that it missed something.
  EXPECT_EQ(rtcb_of(fd)->rtcb_seq, seq + 2);
  EXPECT_EQ(rtcb_of(other)->rtcb_seq, other_seq) << "a socket of other kinds keeps its sequence";
  EXPECT_TRUE(records(fd).empty());
}

// A services card's password in the device's information: a socket with
// modify rights reads it, any other socket zeroes of its length.
TEST_F(rtsock_ifmsg_ifstate, ACardPasswordReachesOnlySocketsWithModifyRights) {
  int root = async_socket(), user = rts(false);
  ASSERT_EQ(setopt_v<uint64_t>(user, 1, kIfKinds), 0);
  ASSERT_EQ(setopt_v<uint32_t>(user, 7, RTS_ASYNC_IFSTATE), 0);
  // The test means nothing unless this socket really lacks the right, so that is asserted before
  // going on.
  ASSERT_EQ(rtcb_of(user)->rtcb_flags & RTCB_F_PRIV, 0u);
  records(root);
  records(user);
  ifd_t *d = dev("sp-6/0/0", 90);
  struct if_pfe_ifd_context ctx = {};
  struct if_pfe_multiservice_area area = {};
  area.ms.password.len = 8;
  memcpy(area.ms.password.text, "c4rdpass", 8);
  // The device information is reached through a chain: the devinfo method finds the area through
  // the context hung on the device. Context and area are locals, so the links are undone at the
  // end of the test.
  ctx.drv_state = &area;
  d->ifd_pfe = &ctx;
  d->ifd_ops.devinfo = if_pfe_multiservice_devinfo;
  // Looks for the text anywhere in the raw bytes of each message, so the check does not depend on
  // where the layout puts the password.
  auto carries = [](const std::vector<bytes> &recs) {
    const std::string secret = "c4rdpass";
    for (const bytes &r : recs)
      if (std::search(r.begin(), r.end(), secret.begin(), secret.end()) != r.end()) return true;
    return false;
  };
  rts_ifd_ifstate_change(d, 1, nullptr);  // the full device message
  const std::vector<bytes> to_root = records(root), to_user = records(user);
  EXPECT_FALSE(to_root.empty());
  // Without this, the check that the user's messages do not carry the password would also pass if
  // no message had arrived.
  EXPECT_FALSE(to_user.empty());
  EXPECT_TRUE(carries(to_root));
  EXPECT_FALSE(carries(to_user));
  // A listener's report goes by the same rule.
  int root_listener = rts(true), user_listener = rts(false);
  ASSERT_EQ(setopt_v<uint64_t>(root_listener, 1, kIfKinds), 0);
  ASSERT_EQ(setopt_v<uint64_t>(user_listener, 1, kIfKinds), 0);
  records(root_listener);
  records(user_listener);
  ASSERT_EQ(rts_ifdreporter(&rts_lists[0], RTM_OP_CHANGE, d, RTS_IFD_REPLY_FLAGS), 0);
  const std::vector<bytes> heard_root = records(root_listener), heard_user = records(user_listener);
  ASSERT_FALSE(heard_root.empty());
  ASSERT_FALSE(heard_user.empty());
  EXPECT_TRUE(carries(heard_root)) << "a report to a socket with modify rights";
  EXPECT_FALSE(carries(heard_user));
  // The zeroing has to happen in the message built for the socket. If it touched the device's own
  // area, the next entitled reader would get zeroes too.
  EXPECT_EQ(memcmp(area.ms.password.text, "c4rdpass", 8), 0) << "the device keeps it";
  // Undone before TearDown detaches the device, which would otherwise still lead to locals that no
  // longer exist.
  d->ifd_pfe = nullptr;
  d->ifd_ops.devinfo = nullptr;
}

}  // namespace
}  // namespace rtst
