// Circuits and paths as routing sockets see them: the circuit (kind 18)
// and path (kind 22) reporters over subscribed sockets, their loop test
// and sequence rules when a message cannot be built, and the replication
// records read by an asynchronous client: deletes that ignore the
// client's logical router and a circuit's parents sent before it.
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "idl/ifvc_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "rts_fixture.h"
#include "sys/errno.h"
#include "sys/socketvar.h"

namespace rtst {
namespace {
// Nonzero: what the circuit and path builders return instead of a message.
int vc_build_error;
}  // namespace
}  // namespace rtst

extern "C" {
int __real_rts_ifvcmput(int op, uint32_t seq, uint8_t reqopt, struct ifvc *vc, struct mbuf **list);
int __wrap_rts_ifvcmput(int op, uint32_t seq, uint8_t reqopt, struct ifvc *vc, struct mbuf **list) {
  if (rtst::vc_build_error != 0) return rtst::vc_build_error;
  return __real_rts_ifvcmput(op, seq, reqopt, vc, list);
}
int __real_rts_ifvpmput(int op, uint32_t seq, uint8_t reqopt, struct ifvp *vp, struct mbuf **list);
int __wrap_rts_ifvpmput(int op, uint32_t seq, uint8_t reqopt, struct ifvp *vp, struct mbuf **list) {
  if (rtst::vc_build_error != 0) return rtst::vc_build_error;
  return __real_rts_ifvpmput(op, seq, reqopt, vp, list);
}
}

namespace rtst {
namespace {

constexpr int kTypeIfvc = 27, kTypeIfvp = 46;
constexpr int kKindIfvc = 18, kKindIfvp = 22;

// What a daemon reads: type, op and sequence of each message.
struct seen {
  int type, op;
  uint32_t seq;
  uint32_t key;  // circuit identifier or path identifier
  bool operator==(const seen &o) const = default;
};
std::ostream &operator<<(std::ostream &os, const seen &s) {
  return os << "{" << s.type << " op " << s.op << " seq " << s.seq << " key " << s.key << "}";
}

class rtsock_ifmsg_vc : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    vc_build_error = 0;
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    rts_iflisteners_init(nullptr);
    dev_ = h_.device("at-1/0/0", 61);
    unit_ = h_.unit(dev_, 5, 610);
    vc_.ifvc_vcdlci = 0x20031;
    vc_.ifvc_ip_dst = 0x0a000002;
    ifvc_add(unit_, &vc_, 49);
    vp_ = {dev_, 3, 0x11, nullptr};
  }
  void TearDown() override {
    vc_build_error = 0;
    if (vc_.ifvc_ifstate != nullptr) rts_ifvc_ifstate_detach(&vc_);
    if (vp_.ifvp_ifstate != nullptr) rts_ifvp_ifstate_detach(&vp_);
    if (unit_->ifl_ifstate != nullptr) rts_ifl_ifstate_detach(unit_);
    if (dev_->ifd_ifstate != nullptr) rts_ifd_ifstate_detach(dev_);
    ifvc_free_stats(&vc_);
    ifvc_remove(&vc_);
    ift_invalidate(&ifdevtable, dev_->ifd_index);
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    Rts::TearDown();
  }

  int sub(uint64_t kinds, pid_t pid = 0) {
    int fd = rts(true, pid);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  int async_reader(uint64_t kinds) {
    int fd = sub(kinds);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    return fd;
  }
  std::vector<seen> read(int fd) {
    std::vector<seen> out;
    for (auto &r : records(fd)) {
      struct rts_msg msg = {};
      struct mbuf *mem = nullptr;
      EXPECT_GT(idr_decode_rts_msg_0(&msg, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
      auto *h = static_cast<struct rts_hdr *>(msg.u.ptr);
      uint32_t key = 0;
      if (h->type == kTypeIfvc) key = msg.u.ifvc_msg->vc;
      if (h->type == kTypeIfvp) key = msg.u.ifvp_msg->vpi;
      out.push_back({h->type, h->op, h->seqno, key});
      rtsm_mbuf_free(mem);
    }
    return out;
  }

 public:  // the cases' tables reach the objects
  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  struct ifvc vc_ {};
  struct ifvp vp_ {};
  std::vector<int> fds_;
};

// Both reporters: the change reaches subscribers of the kind, the causing
// process only with its loop bit; a circuit that cannot be built leaves a
// sequence gap, a path does not.
TEST_F(rtsock_ifmsg_vc, ReportersReachSubscribersWithTheirLoopAndSequenceRules) {
  rts_ifvc_ifstate_attach(&vc_);
  struct row {
    const char *what;
    int kind, type;
    uint32_t key;
    void (*attached)(rtsock_ifmsg_vc *);
    void (*changed)(rtsock_ifmsg_vc *);
    void (*detaching)(rtsock_ifmsg_vc *);
    bool gap;  // a failed build advances the sequence
  };
  const row rows[] = {
      {"circuits", kKindIfvc, kTypeIfvc, 0x20031, [](rtsock_ifmsg_vc *t) { ifvc_attached(&t->vc_); },
       [](rtsock_ifmsg_vc *t) { ifvc_changed(&t->vc_); }, [](rtsock_ifmsg_vc *t) { ifvc_detaching(&t->vc_); },
       true},
      {"paths", kKindIfvp, kTypeIfvp, 3, [](rtsock_ifmsg_vc *t) { ifvp_attached(&t->vp_); },
       [](rtsock_ifmsg_vc *t) { ifvp_changed(&t->vp_); }, [](rtsock_ifmsg_vc *t) { ifvp_detaching(&t->vp_); },
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const int other = sub(1ull << r.kind, 4242), own = sub(1ull << r.kind);
    const int neither = sub((1ull << kKindIfvc | 1ull << kKindIfvp) & ~(1ull << r.kind), 4243);
    rts_set_current_rtcb(rtcb_of(own));
    r.attached(this);
    rts_set_current_rtcb(nullptr);
    EXPECT_EQ(read(other), (std::vector<seen>{{r.type, 1, 1, r.key}}));
    EXPECT_TRUE(read(own).empty()) << "the causing process needs its loop bit";
    EXPECT_TRUE(read(neither).empty()) << "subscribed to the other kind only";

    rtcb_of(own)->rtcb_loopmask |= 1ull << r.type;
    rts_set_current_rtcb(rtcb_of(own));
    r.changed(this);
    rts_set_current_rtcb(nullptr);
    EXPECT_EQ(read(own), (std::vector<seen>{{r.type, 2, 1, r.key}}));
    EXPECT_EQ(read(other), (std::vector<seen>{{r.type, 2, 2, r.key}}));

    // The message cannot be built.
    vc_build_error = ENOBUFS;
    r.changed(this);
    vc_build_error = 0;
    EXPECT_TRUE(read(other).empty());
    const uint32_t next = r.gap ? 4 : 3;
    r.detaching(this);
    EXPECT_EQ(read(other), (std::vector<seen>{{r.type, 3, next, r.key}}));
    EXPECT_EQ(read(own), (std::vector<seen>{{r.type, 3, next - 1, r.key}}));
    EXPECT_TRUE(read(neither).empty());
    for (int fd : {other, own, neither}) ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 0), 0);
  }
  EXPECT_EQ(rts_ifvcreporters.count, 0) << "gone with the last subscriber";
  EXPECT_EQ(rts_ifvpreporters.count, 0);
}

// A reader bound to logical router 4 never hears of a unit of router 9,
// yet the circuit and path deletes reach it.
TEST_F(rtsock_ifmsg_vc, CircuitAndPathDeletesIgnoreTheLogicalRouter) {
  unit_->ifl_lrid = 9;
  const int fd = async_reader(1ull << 0 | 1ull << 1 | 1ull << kKindIfvc | 1ull << kKindIfvp);
  so_of(fd)->so_lrid = 4;
  read(fd);
  rts_ifd_ifstate_attach(dev_);
  rts_ifl_ifstate_attach(dev_, unit_);
  rts_ifvc_ifstate_attach(&vc_);
  rts_ifvp_ifstate_attach(&vp_);
  std::vector<int> types;
  for (const seen &s : read(fd)) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<int>{5, kTypeIfvc, kTypeIfvp})) << "no unit of another router";

  rts_ifvc_ifstate_detach(&vc_);
  rts_ifvp_ifstate_detach(&vp_);
  rts_ifl_ifstate_detach(unit_);
  std::vector<std::pair<int, int>> got;
  for (const seen &s : read(fd)) got.emplace_back(s.type, s.op);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{kTypeIfvc, 3}, {kTypeIfvp, 3}}))
      << "the deletes come, the unit's does not";
}

// Records queued child first: the reader is handed each circuit's unit
// and device before it, and a circuit of a unit with state byte 1 its
// path as well.
TEST_F(rtsock_ifmsg_vc, ACircuitUnderAFreshUnitComesAfterItsParents) {
  struct {
    const char *what;
    uint8_t state_byte;
    bool with_path;
    std::vector<int> want;
  } cases[] = {
      {"plain unit", 0, true, {5, 6, kTypeIfvc, kTypeIfvp}},
      {"unit of state 1, circuit on a path", 1, true, {5, 6, kTypeIfvp, kTypeIfvc}},
      {"unit of state 1, no path", 1, false, {5, 6, kTypeIfvc, kTypeIfvp}},
  };
  const int fd = async_reader(1ull << 0 | 1ull << 1 | 1ull << kKindIfvc | 1ull << kKindIfvp);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    read(fd);
    unit_->ifl_byte_d = c.state_byte;
    vc_.ifvc_vp = c.with_path ? &vp_ : nullptr;
    rts_ifvc_ifstate_attach(&vc_);
    rts_ifvp_ifstate_attach(&vp_);
    rts_ifl_ifstate_attach(dev_, unit_);
    rts_ifd_ifstate_attach(dev_);
    std::vector<int> types;
    for (const seen &s : read(fd)) {
      types.push_back(s.type);
      EXPECT_EQ(s.op, 1);
    }
    EXPECT_EQ(types, c.want);
    rts_ifvc_ifstate_detach(&vc_);
    rts_ifvp_ifstate_detach(&vp_);
    rts_ifl_ifstate_detach(unit_);
    rts_ifd_ifstate_detach(dev_);
    read(fd);
  }
  vc_.ifvc_vp = nullptr;
}

// A unit of state 1 on a running device reaches a reader after the paths
// its circuits are on.
TEST_F(rtsock_ifmsg_vc, AUnitOfStateOneComesAfterItsCircuitsPaths) {
  struct {
    const char *what;
    uint8_t state_byte;
    uint16_t dev_flags;
    std::vector<int> want;
  } cases[] = {
      {"a running device", 1, IFDF_RUNNING, {5, kTypeIfvp, 6}},
      {"a device not running", 1, 0, {5, 6, kTypeIfvp}},
      {"a plain unit", 0, IFDF_RUNNING, {5, 6, kTypeIfvp}},
  };
  const int fd = async_reader(1ull << 0 | 1ull << 1 | 1ull << kKindIfvp);
  const uint16_t flags = dev_->ifd_flags;
  vc_.ifvc_vp = &vp_;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    read(fd);
    unit_->ifl_byte_d = c.state_byte;
    dev_->ifd_flags = c.dev_flags;
    rts_ifd_ifstate_attach(dev_);
    rts_ifl_ifstate_attach(dev_, unit_);
    rts_ifvp_ifstate_attach(&vp_);  // queued behind the unit
    std::vector<int> types;
    for (const seen &s : read(fd)) types.push_back(s.type);
    EXPECT_EQ(types, c.want);
    rts_ifvp_ifstate_detach(&vp_);
    rts_ifl_ifstate_detach(unit_);
    rts_ifd_ifstate_detach(dev_);
    read(fd);
  }
  dev_->ifd_flags = flags;
  unit_->ifl_byte_d = 0;
  vc_.ifvc_vp = nullptr;
}

}  // namespace
}  // namespace rtst
