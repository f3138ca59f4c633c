// Sampling towards the engines: the parameter records of each instance,
// class and protocol, the operations' normalisation, the walk across
// instances, and the 88-byte messages the test peer reads as an engine
// over a real reliable-datagram connection.

#include "peer_ipc_fixture.h"

#include "../support/kmem_hooks.h"
#include "idl/sample_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_sample.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "sys/errno.h"

#include <string>
#include <vector>

namespace tnpt {
namespace {

uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[at + i];
  return v;
}

sample_msg req(int op, uint16_t inst, uint16_t cls, uint8_t proto, uint32_t clip = 0) {
  sample_msg m = {};
  m.hdr.op = static_cast<uint8_t>(op);
  m.inst_id = inst;
  m.sample_class = cls;
  m.proto = proto;
  m.clip_size = clip;
  m.rate = 0x1234;
  m.word5 = 0x5678;
  m.pps = 0x9abc;
  m.nh_id = 0xdef0;
  m.run_len = 3;
  m.pkt_cap = 4;
  memcpy(m.inst_name, "inst-a", 6);
  return m;
}

class sample_channel : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_SAMPLE) == nullptr) rts_sample_ifstate_init(nullptr);
    pfe_sample_clear();
  }
  void TearDown() override {
    pfe_sample_clear();
    PeerIpc::TearDown();
  }
  int apply(sample_msg m) { return pfe_sample_request(&m); }
  // The sub-messages the engine read since the last look.
  std::vector<std::pair<int, bytes>> read() {
    std::vector<std::pair<int, bytes>> out;
    std::vector<bytes> all = received();
    for (size_t i = seen_; i < all.size(); i++)
      for (size_t at = 8; at + 8 <= all[i].size();) {
        const uint32_t len = be(all[i], at + 4, 2);
        EXPECT_EQ(be(all[i], at, 2), 13u);
        out.emplace_back(be(all[i], at + 2, 2),
                         bytes(all[i].begin() + static_cast<long>(at + 8),
                               all[i].begin() + static_cast<long>(at + 8 + len)));
        at += 8 + len;
      }
    seen_ = all.size();
    return out;
  }
  size_t seen_ = 0;
};

// Add over an active record is a change, a change of a missing one an
// add; the last record of an instance takes its block with it, class 0
// included; out-of-range classes and protocols are refused.
TEST_F(sample_channel, OperationsOnTheRecords) {
  struct {
    sample_msg m;
    int want;
    int state;  // of (inst, class, proto) afterwards, -1 none
  } steps[] = {
      {req(RTM_OP_ADD, 7, 1, 2, 100), 0, SAMPLE_STATE_ADDED},
      {req(RTM_OP_ADD, 7, 1, 2, 200), 0, SAMPLE_STATE_CHANGED},
      {req(RTM_OP_CHANGE, 7, 0, 0, 300), 0, SAMPLE_STATE_ADDED},
      {req(RTM_OP_CHANGE, 7, 0, 0, 400), 0, SAMPLE_STATE_CHANGED},
      {req(RTM_OP_GET, 7, 2, 2), ENOENT, -1},
      {req(RTM_OP_DELETE, 7, 3, 0), ENOENT, -1},
      {req(RTM_OP_ADD, 7, 6, 0), EINVAL, -1},
      {req(RTM_OP_ADD, 7, 5, 5), EINVAL, -1},
      {req(6, 7, 1, 2), EOPNOTSUPP, SAMPLE_STATE_CHANGED},
  };
  for (auto &s : steps) {
    EXPECT_EQ(apply(s.m), s.want) << "op " << int(s.m.hdr.op) << " class " << s.m.sample_class;
    sample_set *r = pfe_sample_find(s.m.inst_id, s.m.sample_class, s.m.proto);
    EXPECT_EQ(r != nullptr ? r->state : -1, s.state) << "op " << int(s.m.hdr.op) << " class " << s.m.sample_class;
  }
  EXPECT_EQ(pfe_sample_find(7, 1, 2)->p.clip_size, 200u);
  EXPECT_EQ(pfe_sample_find(7, 0, 0)->p.clip_size, 400u);
  EXPECT_EQ(pfe_sample_blocks(), 1);
  ASSERT_EQ(apply(req(RTM_OP_DELETE, 7, 1, 2)), 0);
  EXPECT_EQ(pfe_sample_blocks(), 1) << "class 0 still holds the block";
  ASSERT_EQ(apply(req(RTM_OP_DELETE, 7, 0, 0)), 0);
  EXPECT_EQ(pfe_sample_blocks(), 0) << "the last record, in class 0, took the block";
  EXPECT_EQ(apply(req(RTM_OP_GET, 7, 0, 0)), ENOENT);
}

// Get-next walks the slots of one instance in class-major order, then
// crosses to the first used slot of the next instance, class 0 protocol 0
// included, and ends with ENOENT.
TEST_F(sample_channel, GetNextCrossesInstances) {
  ASSERT_EQ(apply(req(RTM_OP_ADD, 3, 2, 4)), 0);
  ASSERT_EQ(apply(req(RTM_OP_ADD, 3, 1, 1)), 0);
  ASSERT_EQ(apply(req(RTM_OP_ADD, 9, 0, 0)), 0);
  ASSERT_EQ(apply(req(RTM_OP_ADD, 9, 5, 4)), 0);
  std::vector<std::vector<int>> walk;
  sample_msg at = req(RTM_OP_GETNEXT, 1, 0, 0);
  while (pfe_sample_request(&at) == 0) {
    walk.push_back({at.inst_id, at.sample_class, at.proto});
    at.hdr.op = RTM_OP_GETNEXT;
    ASSERT_LT(walk.size(), 6u);
  }
  EXPECT_EQ(walk, (std::vector<std::vector<int>>{{3, 1, 1}, {3, 2, 4}, {9, 0, 0}, {9, 5, 4}}));
}

// The engine reads subtype 1 for an add, 3 for a change and 2 for a
// delete, each 88 bytes, field by field; an engine that does not take
// sampling gets nothing.
TEST_F(sample_channel, MessagesTheEngineReads) {
  struct pfe_peer *p = online_peer();
  for (int st = 1; st <= 3; st++) p->peer_rcv_table[PFE_RCV_CODES + 41 * 13 + st] = PFE_RCV_ALWAYS;
  ASSERT_EQ(apply(req(RTM_OP_ADD, 0x0102, 4, 3, 0x0a0b0c0d)), 0);
  sample_set *s = pfe_sample_find(0x0102, 4, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sample_pfe_update(p, IFS_MSG_ADD, s->ifs, &s->ifs), 1);
  EXPECT_EQ(sample_pfe_update(p, IFS_MSG_CHG, s->ifs, &s->ifs), 1);
  sample_params gone = s->p;
  EXPECT_EQ(send_pfe_sample_delete(p, &gone), 0);
  EXPECT_EQ(peer_flush(p), 0);
  auto got = read();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, 1);
  EXPECT_EQ(got[1].first, 3);
  EXPECT_EQ(got[2].first, 2);
  for (auto &[subtype, m] : got) {
    ASSERT_EQ(m.size(), 88u);
    struct {
      size_t off;
      int width;
      uint32_t want;
    } fields[] = {
        {0, 4, 0xdef0}, {4, 4, 0x0a0b0c0d}, {8, 2, 0x1234}, {10, 2, 0x5678}, {12, 2, 0x9abc}, {14, 2, 3},
        {16, 1, 4},     {17, 1, 3},         {18, 1, 4},     {19, 1, 0},      {20, 2, 0x0102}, {86, 2, 0},
    };
    for (auto &f : fields) EXPECT_EQ(be(m, f.off, f.width), f.want) << "subtype " << subtype << " offset " << f.off;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.data()) + 22), "inst-a");
  }
  // A record that is gone by the time its change is offered, or out of range.
  EXPECT_EQ(send_pfe_sample_parms(1, p, 4, 2, 0x0102), EINVAL);
  EXPECT_EQ(send_pfe_sample_parms(1, p, 6, 0, 0x0102), EINVAL);
  EXPECT_EQ(send_pfe_sample_parms(1, p, 4, 5, 0x0102), EINVAL);
  p->peer_rcv_table[PFE_RCV_CODES + 41 * 13 + 1] = PFE_RCV_NO;
  EXPECT_EQ(sample_pfe_update(p, IFS_MSG_ADD, s->ifs, &s->ifs), 1);
  EXPECT_EQ(peer_flush(p), 0);
  EXPECT_TRUE(read().empty());
}

}  // namespace
}  // namespace tnpt
