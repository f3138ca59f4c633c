// Spanning-tree index entries through routing sockets: the requests by
// op with their replies, the group deletes, the acknowledgement summary
// of a message, reports to subscribers, and the interface-state records
// that hold an STP index until every client has read the delete.
#include <cstring>
#include <string>
#include <vector>

#include "svc_idl_fixture.h"
#include "idl/l2_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_stp.h"
#include "netvpls/stp_idx.h"
#include "sys/errno.h"

namespace rtst {
namespace {

struct stp_args {
  int op;
  const char *name = "ge-0/0/1";
  uint16_t instance = 1;
  uint16_t index = 0;
  bool ifr = true;
  uint8_t state = 2;
  uint8_t action = 0;
  uint8_t epoch = 3;
  uint8_t inclusive = 0;
  uint8_t ack_req = 0;
  uint32_t seq = 0;
};

class rtsock_stp : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    start(RTS_IFS_STP, rts_stp_ifstate_init);
    rts_stp_msg_init(nullptr);
  }
  void TearDown() override {
    qrv_cap_p->replica = 0;
    EXPECT_EQ(stp_destroy(1), 0);
    close_all();
    for (uint16_t i = 0; i < STP_INDEX_MAX; i++) stp_remove_idx(i);
    Rts::TearDown();
  }
  static bytes msg(const stp_args &a) {
    stp_msg m = {};
    m.hdr.version = RTS_STP_VERSION;
    m.hdr.type = RTM_STP;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 71;
    m.index = a.index;
    m.state = a.state;
    m.action = a.action;
    m.byte8 = a.epoch;
    m.byte12 = a.inclusive;
    m.byte13 = a.ack_req;
    m.word15 = a.seq;
    if (a.ifr) {
      m.inst_size = RTS_STP_IFRLEN;
      strncpy(reinterpret_cast<char *>(m.inst.name), a.name, sizeof m.inst.name);
      m.inst.instance = a.instance;
    }
    return encode(RTM_STP, &m);
  }
  int req(const stp_args &a) { return put_msg(w_, msg(a)); }
  std::vector<stp_msg> got(int fd) {
    std::vector<stp_msg> out;
    decode<stp_msg>(fd, RTM_STP, [&](const stp_msg &m) {
      out.push_back(m);
      out.back().hdr.info = nullptr;
    });
    return out;
  }
  struct stp_entry *entry(const char *name, uint16_t instance) {
    struct stp_ifr k = {};
    strncpy(k.name, name, sizeof k.name);
    k.instance = instance;
    return stp_get_idx(&k);
  }
};

std::string name_of(const stp_msg &m) { return std::string(reinterpret_cast<const char *>(m.inst.name), 16).c_str(); }

// Requests by op: op 8 adds and answers op 8, a second add of the key
// and reads without interface record are EINVAL, unknown indexes ENOENT.
TEST_F(rtsock_stp, RequestsByOperation) {
  ASSERT_EQ(req({8, "ge-0/0/1", 4}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hdr.op, 8);
  EXPECT_EQ(r[0].hdr.seqno, 71u);
  EXPECT_EQ(r[0].hdr.msglen, 80u);
  EXPECT_EQ(r[0].hdr.reserved9, 80);
  EXPECT_EQ(r[0].inst_size, 20);
  EXPECT_EQ(name_of(r[0]), "ge-0/0/1");
  EXPECT_EQ(r[0].inst.instance, 4);
  EXPECT_EQ(r[0].state, 2);
  EXPECT_EQ(r[0].byte8, 3);
  const uint16_t idx = r[0].index;
  EXPECT_NE(idx, 0);

  struct {
    const char *what;
    stp_args a;
    int want;
  } cases[] = {
      {"the same key again", {RTM_OP_ADD, "ge-0/0/1", 4}, -EINVAL},
      {"a 16-character device name", {RTM_OP_ADD, "ge-0/0/1.1234567", 4}, -EINVAL},
      {"a get of a 16-character name", {RTM_OP_GET, "ge-0/0/1.1234567", 4}, -EINVAL},
      {"a get-next of one", {RTM_OP_GETNEXT, "ge-0/0/1.1234567", 4}, -EINVAL},
      {"add without interface record", {RTM_OP_ADD, "ge-0/0/2", 4, 0, false}, -EINVAL},
      {"get without interface record", {RTM_OP_GET, "ge-0/0/1", 4, 0, false}, -EINVAL},
      {"get-next without interface record", {RTM_OP_GETNEXT, "ge-0/0/1", 4, 0, false}, -EINVAL},
      {"get of an absent key", {RTM_OP_GET, "ge-0/0/1", 5}, -ENOENT},
      {"change of an unknown index", {RTM_OP_CHANGE, "", 0, 77}, -ENOENT},
      {"delete of an unknown index", {RTM_OP_DELETE, "", 0, 77}, -ENOENT},
      {"op 9", {9, "ge-0/0/3", 4}, -EOPNOTSUPP},
      {"op 6", {6, "ge-0/0/3", 4}, -EOPNOTSUPP},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.a), c.want) << c.what;
  EXPECT_TRUE(got(w_).empty());
  EXPECT_EQ(entry("ge-0/0/3", 4), nullptr);
  ASSERT_EQ(req({8, "ge-0/0/1.123456", 4}), 0) << "15 characters fit";
  EXPECT_EQ(got(w_).size(), 1u);

  // A change of state 255 keeps the state; the other fields follow.
  ASSERT_EQ(req({RTM_OP_CHANGE, "", 0, idx, false, 255, 1, 9}), 0);
  ASSERT_EQ(req({RTM_OP_GET, "ge-0/0/1", 4}), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hdr.op, RTM_OP_GET);
  EXPECT_EQ(r[0].state, 2);
  EXPECT_EQ(r[0].action, 1);
  EXPECT_EQ(r[0].byte8, 9);
}

// Get-next walks in (name, instance) order; the inclusive flag also
// answers the key's own entry.
TEST_F(rtsock_stp, GetNextInKeyOrder) {
  for (auto [n, i] : std::vector<std::pair<const char *, uint16_t>>{{"ge-0/0/2", 1}, {"ge-0/0/1", 7}, {"ge-0/0/1", 2}})
    ASSERT_EQ(req({RTM_OP_ADD, n, i}), 0);
  struct {
    const char *name;
    uint16_t instance;
    uint8_t inclusive;
    int want;
    const char *next;
    uint16_t next_instance;
  } cases[] = {
      {"", 0, 0, 0, "ge-0/0/1", 2},         {"ge-0/0/1", 2, 0, 0, "ge-0/0/1", 7},
      {"ge-0/0/1", 2, 1, 0, "ge-0/0/1", 2}, {"ge-0/0/1", 7, 0, 0, "ge-0/0/2", 1},
      {"ge-0/0/2", 1, 0, -ENOENT, "", 0},
  };
  for (const auto &c : cases) {
    stp_args a{RTM_OP_GETNEXT, c.name, c.instance};
    a.inclusive = c.inclusive;
    EXPECT_EQ(req(a), c.want) << c.name << "/" << c.instance;
    auto r = got(w_);
    if (c.want != 0) {
      EXPECT_TRUE(r.empty());
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].hdr.op, RTM_OP_GETNEXT);
    EXPECT_EQ(name_of(r[0]), c.next);
    EXPECT_EQ(r[0].inst.instance, c.next_instance);
  }
}

// Index 8191 deletes every entry but the global ones; index 0 every one.
TEST_F(rtsock_stp, GroupDeletes) {
  ASSERT_EQ(req({RTM_OP_ADD, "ge-0/0/1", 1}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "ge-0/0/2", 3}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "global", STP_INSTANCE_GLOBAL}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "global2", STP_INSTANCE_GLOBAL}), 0);
  ASSERT_EQ(req({RTM_OP_DELETE, "", 0, STP_INDEX_ALL_BUT_GLOBAL, false}), 0);
  EXPECT_EQ(entry("ge-0/0/1", 1), nullptr);
  EXPECT_EQ(entry("ge-0/0/2", 3), nullptr);
  EXPECT_NE(entry("global", STP_INSTANCE_GLOBAL), nullptr);
  EXPECT_NE(entry("global2", STP_INSTANCE_GLOBAL), nullptr);
  ASSERT_EQ(req({RTM_OP_DELETE, "", 0, STP_INDEX_ALL, false}), 0);
  EXPECT_EQ(entry("global", STP_INSTANCE_GLOBAL), nullptr);
  EXPECT_EQ(entry("global2", STP_INSTANCE_GLOBAL), nullptr);
}

// All acknowledged is 1 with the kept sequence only while no engine owes
// an acknowledgement.
TEST_F(rtsock_stp, AllAcknowledgedOnlyWithNoEngineOwing) {
  stp_args a{RTM_OP_ADD};
  a.ack_req = 1;
  a.seq = 0x1234;
  ASSERT_EQ(req(a), 0);
  struct stp_entry *e = entry("ge-0/0/1", 1);
  ASSERT_NE(e, nullptr);
  for (uint64_t pending : {0ull, 1ull, 1ull << 63}) {
    e->ack_pending = pending;
    ASSERT_EQ(req({RTM_OP_GET}), 0);
    auto r = got(w_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].byte13, 1);
    EXPECT_EQ(r[0].epoch_clear, pending == 0 ? 1u : 0u) << pending;
    EXPECT_EQ(r[0].word15, pending == 0 ? 0x1234u : 0u) << pending;
  }
}

// Reports reach subscribers with the interface record; a reader of the
// interface-state chain gets add, change and a delete that carries only
// the index, and the index stays taken until that delete was read.
TEST_F(rtsock_stp, IndexHeldUntilTheDeleteIsRead) {
  const int listener = sock(1ull << RTS_KIND_STP, 4242);
  const int reader = sock(1ull << RTS_KIND_STP, 4243, 0, true);
  records(reader);
  ASSERT_EQ(req({RTM_OP_ADD, "ge-0/0/1", 6}), 0);
  struct stp_entry *e = entry("ge-0/0/1", 6);
  ASSERT_NE(e, nullptr);
  const uint16_t idx = e->index;
  struct rts_ifstate *ifs = e->ifs;
  ASSERT_NE(ifs, nullptr);
  uint8_t info[6];
  EXPECT_EQ(rts_stp_ifstate_info(&e->ifs, nullptr, info), 6);
  EXPECT_EQ(info[0] | info[1] << 8, idx);
  EXPECT_EQ(info[2], 2);
  auto seen = got(reader);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hdr.op, RTM_OP_ADD);
  EXPECT_EQ(seen[0].inst_size, 0) << "interface-state clients get no interface record";

  ASSERT_EQ(req({RTM_OP_DELETE, "", 0, idx, false}), 0);
  EXPECT_EQ(entry("ge-0/0/1", 6), nullptr);
  EXPECT_TRUE(stp_idx_taken(idx));
  char line[128];
  rts_stp_log(ifs, "x", line, sizeof line);
  EXPECT_EQ(std::string(line), "x:  STP index " + std::to_string(idx) + "\n");
  EXPECT_EQ(rts_stp_ifstate_info(nullptr, &ifs->rts_ifs_ident, info), 6);
  EXPECT_EQ(info[0] | info[1] << 8, idx);
  EXPECT_EQ(info[2], 0);
  // A backup inserting the held index is refused.
  qrv_cap_p->replica = 1;
  struct stp_ifr other = {"ge-0/0/9", 1, 0, 0};
  const struct stp_params p = {};
  struct stp_entry *made = nullptr;
  EXPECT_EQ(stp_alloc_idx(&other, 1, 0, &p, idx, &made), EEXIST);

  auto rep = got(listener);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].hdr.op, RTM_OP_ADD);
  EXPECT_EQ(rep[0].inst_size, 20);
  EXPECT_EQ(rep[1].hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(rep[1].index, idx);

  seen = got(reader);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(seen[0].index, idx);
  EXPECT_EQ(seen[0].hdr.msglen, 80u);
  EXPECT_EQ(seen[0].state, 0);
  EXPECT_FALSE(stp_idx_taken(idx));
  ASSERT_EQ(stp_alloc_idx(&other, 1, 0, &p, idx, &made), 0);
  EXPECT_EQ(made->index, idx);
}

}  // namespace
}  // namespace rtst
