// Monitoring through routing sockets: the length rules of both request
// types, the variable part of a configuration message, the sizes of the
// engines' state answers, and the delete message of a monitoring object.
#include "rts_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_ift.h"
#include "netpfe/pfe_monitor.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"

namespace rtst {
namespace {

struct mon_args {
  int op;
  std::string name = "mo-1/0/0";
  uint32_t unit = 0;
  std::vector<uint32_t> ebits = {};
  uint16_t bmbits = 0;
  std::string str = "";
  uint16_t gi = 0;
};

class rtsock_monitor : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_MON) == nullptr) rts_monitor_ifstate_init(nullptr);
    rts_monitor_msg_init(nullptr);
    pfe_monitor_clear();
    w_ = rts();
  }
  void TearDown() override {
    pfe_monitor_clear();
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }
  static uint32_t pad(uint32_t n) { return (n + 3) & ~3u; }
  static bytes msg(const mon_args &a) {
    const uint32_t nl = a.name.empty() ? 0 : static_cast<uint32_t>(a.name.size() + 1);
    const uint32_t sl = a.str.empty() ? 0 : static_cast<uint32_t>(a.str.size() + 1);
    bytes var(pad(nl), 0);
    memcpy(var.data(), a.name.data(), a.name.size());
    for (uint32_t b : a.ebits) var.resize(var.size() + ((b + 31) / 32) * 4, 0xab);
    var.resize(var.size() + ((a.bmbits + 31) / 32) * 4, 0xcd);
    const size_t s0 = var.size();
    var.resize(s0 + pad(sl), 0);
    memcpy(var.data() + s0, a.str.data(), a.str.size());
    bytes b = legacy(RTM_MON, a.op, MON_FIXLEN + static_cast<uint32_t>(var.size()), -1, 44);
    rts_svc_set<uint16_t>(b.data(), 20, MON_FIXLEN);
    rts_svc_set<uint32_t>(b.data(), 28, a.unit);
    rts_svc_set<uint16_t>(b.data(), 34, a.gi);
    rts_svc_set<uint32_t>(b.data(), 80, static_cast<uint32_t>(a.ebits.size()));
    rts_svc_set<uint16_t>(b.data(), 84, static_cast<uint16_t>(nl));
    for (size_t i = 0; i < a.ebits.size(); i++) rts_svc_set<uint32_t>(b.data(), 216 + 4 * i, a.ebits[i]);
    rts_svc_set<uint16_t>(b.data(), 272, a.bmbits);
    rts_svc_set<uint16_t>(b.data(), 274, static_cast<uint16_t>(sl));
    memcpy(b.data() + MON_FIXLEN, var.data(), var.size());
    return b;
  }
  static bytes state(int op, uint32_t id, uint8_t s0 = 0, uint8_t s1 = 0) {
    bytes b = legacy(RTM_MON_STATE, op, MON_STATE_FIXLEN, -1, 45);
    rts_svc_set<uint16_t>(b.data(), 20, MON_STATE_FIXLEN);
    rts_svc_set<uint32_t>(b.data(), 32, id);
    b[39] = s0;
    b[40] = s1;
    return b;
  }
  int sub(uint64_t kinds, pid_t pid = 0) {
    int fd = rts(true, pid);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<bytes> of_type(int fd, int type) {
    std::vector<bytes> out;
    for (auto &r : records(fd))
      if (hdr_of(r).rtm_type == type) out.push_back(r);
    return out;
  }

  int w_ = -1;
  std::vector<int> fds_;
};

TEST_F(rtsock_monitor, LengthSectionAndIdentifierChecks) {
  bytes shortm = msg({RTM_OP_ADD});
  shortm.resize(275);
  rts_svc_set<uint32_t>(shortm.data(), 8, 275);
  rts_svc_set<uint16_t>(shortm.data(), 84, 0);
  EXPECT_EQ(put_msg(w_, shortm), -EMSGSIZE);
  bytes fix = msg({RTM_OP_ADD});
  rts_svc_set<uint16_t>(fix.data(), 20, 272);
  EXPECT_EQ(put_msg(w_, fix), -EINVAL);
  fix[4] = 98;  // an older version: its fixed part is checked all the same
  EXPECT_EQ(put_msg(w_, fix), -EINVAL);
  fix.resize(272);
  rts_svc_set<uint32_t>(fix.data(), 8, 272);
  EXPECT_EQ(put_msg(w_, fix), -EINVAL) << "an older short request is refused by its fixed part";
  EXPECT_EQ(put_msg(w_, msg({6})), -EOPNOTSUPP);
  EXPECT_EQ(put_msg(w_, msg({RTM_OP_GET})), -ENOENT);
  mon_args nine{RTM_OP_ADD};
  nine.ebits.assign(9, 8);
  EXPECT_EQ(put_msg(w_, msg(nine)), -EINVAL) << "at most eight entries";

  struct {
    bytes m;
    int want;
  } st[] = {
      {state(RTM_OP_GET, 7, 24), -EINVAL}, {state(RTM_OP_GET, 7, 0, 40), -EINVAL},
      {state(RTM_OP_GET, 0), -EINVAL},     {state(RTM_OP_ADD, 7), -EOPNOTSUPP},
      // Well formed, but they name no device (index 0, no name).
      {state(RTM_OP_GET, 7), -EINVAL},     {state(6, 9), -EINVAL},
  };
  for (auto &c : st) EXPECT_EQ(put_msg(w_, c.m), c.want);
  bytes s = state(RTM_OP_GET, 7);
  s.resize(43);
  rts_svc_set<uint32_t>(s.data(), 8, 43);
  EXPECT_EQ(put_msg(w_, s), -EMSGSIZE);
  s[4] = 96;  // older: no total check, but a fixed part of 44 the request cannot hold
  EXPECT_EQ(put_msg(w_, s), -EMSGSIZE);
  rts_svc_set<uint16_t>(s.data(), 20, 40);
  EXPECT_EQ(put_msg(w_, s), -EINVAL) << "a fixed part below 44 in any version";
}

// Entries of 100, 32 and 1 bits take 16, 4 and 4 bytes after the name; the
// reply's texts are sized to their NUL.
TEST_F(rtsock_monitor, GetReplyCarriesTheVariablePart) {
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_ADD, "mo-2/0/0", 5, {100, 32, 1}, 40, "exp", 3})), 0);
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_GET, "mo-2/0/0", 5})), 0);
  auto got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  const uint32_t want = MON_FIXLEN + 12 + 16 + 4 + 4 + 8 + 4;
  EXPECT_EQ(r.size(), want);
  EXPECT_EQ(hdr_of(r).rtm_len, want);
  EXPECT_EQ(hdr_of(r).rtm_seq, 44u);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 84), 9);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 80), 3u);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 274), 4);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 34), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data()) + MON_FIXLEN), "mo-2/0/0");
  EXPECT_EQ(r[MON_FIXLEN + 12], 0xab);
  EXPECT_EQ(r[MON_FIXLEN + 12 + 13], 0) << "bits past the entry's length are zero";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data()) + want - 4), "exp");

  // A name shorter than its stated length is sized by its NUL.
  mon_args a{RTM_OP_ADD, "mo-3", 1};
  bytes odd = msg(a);
  rts_svc_set<uint16_t>(odd.data(), 84, 8);
  rts_svc_set<uint32_t>(odd.data(), 8, static_cast<uint32_t>(odd.size()));
  ASSERT_EQ(put_msg(w_, odd), 0);
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_GET, "mo-3", 1})), 0);
  got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), MON_FIXLEN + 8u);
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 84), 5);
}

// State answers reach the state subscribers sized by their sections.
TEST_F(rtsock_monitor, StateAnswersAreSizedBySections) {
  const int listener = sub(1ull << RTS_KIND_MON_STATE, 4242);
  mon_state_answer a = {};
  a.id = 77;
  a.flags = 0x9;
  memset(a.sec[0], 1, 24);
  memset(a.sec[3], 4, 48);
  EXPECT_EQ(mon_state_msg_len(&a), 116u);
  rts_mon_state_report(RTM_OP_GET, &a);
  auto got = of_type(listener, RTM_MON_STATE);
  ASSERT_EQ(got.size(), 1u);
  const bytes &m = got[0];
  ASSERT_EQ(m.size(), 116u);
  EXPECT_EQ(bytes(m.begin() + 39, m.begin() + 44), (bytes{24, 0, 0, 48, 0}));
  EXPECT_EQ(rts_svc_get<uint32_t>(m.data(), 32), 77u);
  EXPECT_EQ(m[44], 1);
  EXPECT_EQ(m[44 + 24], 4);
}

// Subscribers hear the changes of an entry whose unit exists; the
// reader's delete message comes from the saved copy, with the name,
// bitmap and string but no entries.
TEST_F(rtsock_monitor, DeleteMessageFromTheSavedCopy) {
  const int listener = sub(1ull << RTS_KIND_MON, 4242);
  const int reader = sub(1ull << RTS_KIND_MON);
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  records(reader);
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_ADD, "mo-6/0/0", 2})), 0);
  EXPECT_TRUE(of_type(listener, RTM_MON).empty()) << "no unit: subscribers hear nothing";
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_DELETE, "mo-6/0/0", 2})), 0);
  records(reader);
  iftest::hierarchy h;
  ifd_t *dev = h.device("mo-4/0/0", 44);
  h.unit(dev, 2, 440);
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_ADD, "mo-4/0/0", 2, {64}, 32, "s", 6})), 0);
  ASSERT_EQ(of_type(reader, RTM_MON).size(), 1u);
  struct rts_ifstate *ifs = pfe_monitor_first()->ifs;
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_DELETE, "mo-4/0/0", 2})), 0);
  EXPECT_EQ(pfe_monitor_first(), nullptr);
  auto rep = of_type(listener, RTM_MON);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].size(), MON_FIXLEN + 12u + 8 + 4 + 4);

  char line[256];
  rts_mon_log(ifs, "x", line, sizeof line);
  EXPECT_NE(std::string(line).find("MON: unit 2 "), std::string::npos) << line;
  EXPECT_EQ(rts_monitor_methods.ifstate_info(nullptr, &ifs->rts_ifs_ident, nullptr), MON_INFO_LEN);

  auto seen = of_type(reader, RTM_MON);
  ASSERT_EQ(seen.size(), 1u);
  const bytes &d = seen[0];
  EXPECT_EQ(hdr_of(d).rtm_op, RTM_OP_DELETE);
  EXPECT_EQ(d.size(), MON_FIXLEN + 12u + 4 + 4);
  EXPECT_EQ(rts_svc_get<uint32_t>(d.data(), 80), 0u) << "no entries";
  EXPECT_EQ(rts_svc_get<uint32_t>(d.data(), 28), 2u);
  EXPECT_EQ(rts_svc_get<uint16_t>(d.data(), 34), 6);
  ift_invalidate(&ifdevtable, dev->ifd_index);
}

// An interface-state reader that has not yet received the monitoring
// interface's logical unit gets the unit before the monitoring object,
// even when the unit's record lies behind the object's on the chain.
TEST_F(rtsock_monitor, TheUnitComesBeforeItsMonitoringObject) {
  if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
  rts_iflisteners_init(nullptr);
  const int reader = sub((1ull << RTS_KIND_MON) | 0x3);  // monitoring, devices and units
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  records(reader);
  iftest::hierarchy h;
  ifd_t *d = h.device("mo-5/0/0", 40);
  rts_ifd_ifstate_attach(d);
  ifl_t *u = h.unit(d, 3, 400);
  rts_ifl_ifstate_attach(d, u);
  ifl_t *other = h.unit(d, 4, 401);
  rts_ifl_ifstate_attach(d, other);

  ASSERT_EQ(put_msg(w_, msg({RTM_OP_ADD, "mo-5/0/0", 3})), 0);
  rts_ifl_ifstate_change(u, 0x10);      // the unit's record moves behind the object's
  rts_ifl_ifstate_change(other, 0x10);  // a unit the object does not name stays behind it
  std::vector<std::string> order;
  for (const bytes &r : records(reader)) {
    const bool mon = hdr_of(r).rtm_type == RTM_MON && hdr_of(r).rtm_version == 99;
    order.push_back(mon ? "mon" : "if");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"if", "if", "mon", "if"}))
      << "the device, the named unit, the object, the other unit";

  // Once the reader has the unit, the object no longer waits for it.
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_CHANGE, "mo-5/0/0", 3, {}, 0, "", 9})), 0);
  rts_ifl_ifstate_change(u, 0x10);
  order.clear();
  for (const bytes &r : records(reader)) order.push_back(hdr_of(r).rtm_type == RTM_MON ? "mon" : "if");
  EXPECT_EQ(order, (std::vector<std::string>{"mon", "if"}));

  ASSERT_EQ(put_msg(w_, msg({RTM_OP_DELETE, "mo-5/0/0", 3})), 0);
  rts_ifl_ifstate_detach(other);
  rts_ifl_ifstate_detach(u);
  rts_ifd_ifstate_detach(d);
  ift_invalidate(&ifdevtable, d->ifd_index);
  records(reader);
}

}  // namespace
}  // namespace rtst
