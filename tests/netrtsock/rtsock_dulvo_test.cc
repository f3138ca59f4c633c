// Services-card configuration blobs through routing sockets: the size
// limit, key rules and walks of the store, blobs copied in and out of the
// daemon's memory, delete data for the cards, the reports to subscribers
// and what an interface-state reader of the cards' kind sees.
#include "rts_fixture.h"
#include "rts_daemon_region.h"

#include <cstring>
#include <memory>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"


namespace rtst {
namespace {

// Above the fixture's user memory: a daemon region that reads as 0x5a.
constexpr uint32_t kBig = kDaemonRegion;
constexpr uint32_t kBlob = 0x18000;       // inside the fixture's own user memory
constexpr uint32_t kOut = 0x1c000;

class rtsock_dulvo : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_DULVO_CFG) == nullptr) rts_dulvo_cfg_ifstate_init(nullptr);
    rts_dulvo_msg_init(nullptr);
    dulvo_clear();
    w_ = rts();
  }
  void TearDown() override {
    dulvo_clear();
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }

  static bytes msg(int op, uint16_t type, uint16_t id, uint32_t len, uint32_t addr, uint16_t slot = 0,
                   uint16_t word = 0) {
    bytes b = legacy(RTM_DULVO_CFG, op, DULVO_MSG_LEN, -1, 33);
    rts_svc_set<uint16_t>(b.data(), 20, DULVO_MSG_LEN);
    rts_svc_set<uint32_t>(b.data(), 24, len);
    rts_svc_set<uint32_t>(b.data(), 28, addr);
    rts_svc_set<uint16_t>(b.data(), 32, slot);
    rts_svc_set<uint16_t>(b.data(), 34, type);
    rts_svc_set<uint16_t>(b.data(), 36, id);
    rts_svc_set<uint16_t>(b.data(), 38, word);
    return b;
  }
  // A blob of n bytes with a recognisable pattern in the fixture's memory.
  uint32_t blob(uint32_t n, uint8_t seed = 1) {
    for (uint32_t i = 0; i < n; i++) mem(kBlob)[i] = static_cast<uint8_t>(seed + i);
    return ua(kBlob);
  }
  int add(uint16_t type, uint16_t id, uint32_t n = 8, uint16_t slot = 0) {
    return put_msg(w_, msg(RTM_OP_ADD, type, id, n, blob(n), slot));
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

// The size limit, duplicate keys and length checks of the request.
TEST_F(rtsock_dulvo, AddLimitsKeysAndLengthChecks) {
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_ADD, 1, 1, DULVO_BLOB_MAX, kBig)), 0);
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_ADD, 1, 2, DULVO_BLOB_MAX + 1, kBig)), -E2BIG);
  ASSERT_NE(dulvo_first(), nullptr);
  EXPECT_EQ(dulvo_first()->len, DULVO_BLOB_MAX);
  EXPECT_EQ(static_cast<uint8_t *>(dulvo_first()->blob)[DULVO_BLOB_MAX - 1], 0x5a);
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_CHANGE, 1, 1, DULVO_BLOB_MAX + 1, kBig)), -E2BIG);

  EXPECT_EQ(add(1, 1), -EEXIST);
  EXPECT_EQ(add(1, 3), 0) << "same type, another id";
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_ADD, 2, 1, 16, 0x7ff00000)), -EFAULT) << "blob outside the daemon's memory";
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_CHANGE, 9, 9, 4, blob(4))), -ENOENT);
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_DELETE, 9, 9, 0, 0)), -ENOENT);
  EXPECT_EQ(put_msg(w_, msg(6, 1, 1, 0, 0)), -EOPNOTSUPP);

  bytes shortm = msg(RTM_OP_ADD, 3, 3, 4, blob(4));
  shortm.resize(39);
  rts_svc_set<uint32_t>(shortm.data(), 8, 39);
  EXPECT_EQ(put_msg(w_, shortm), -EMSGSIZE);
  bytes badfix = msg(RTM_OP_ADD, 3, 3, 4, blob(4));
  rts_svc_set<uint16_t>(badfix.data(), 20, 36);
  EXPECT_EQ(put_msg(w_, badfix), -EINVAL);
  // A longer fixed part is only "not below 40".
  bytes longfix = msg(RTM_OP_ADD, 3, 3, 4, blob(4));
  longfix.resize(44, 0);
  rts_svc_set<uint32_t>(longfix.data(), 8, 44);
  rts_svc_set<uint16_t>(longfix.data(), 20, 44);
  EXPECT_EQ(put_msg(w_, longfix), 0);
}

// Get copies the blob out when the daemon gave room for it; get-next
// walks in key order and starts over only from type 0.
TEST_F(rtsock_dulvo, GetCopiesOutAndGetNextWalksInKeyOrder) {
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_ADD, 4, 2, 100, blob(100, 7), 3, 0x4444)), 0);
  ASSERT_EQ(add(2, 9, 4), 0);
  ASSERT_EQ(add(4, 1, 4), 0);

  EXPECT_EQ(put_msg(w_, msg(RTM_OP_GET, 4, 2, 10, ua(kOut))), -E2BIG);
  EXPECT_TRUE(records(w_).empty());
  memset(mem(kOut), 0, 100);
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_GET, 4, 2, 100, ua(kOut))), 0);
  auto got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  EXPECT_EQ(r.size(), 40u);
  EXPECT_EQ(hdr_of(r).rtm_version, 99);
  EXPECT_EQ(hdr_of(r).rtm_seq, 33u);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 24), 100u);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 32), 3);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 38), 0x4444) << "the further word from the add";
  for (int i = 0; i < 100; i++) ASSERT_EQ(mem(kOut)[i], static_cast<uint8_t>(7 + i)) << i;
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_GET, 4, 2, 100, 0x7ff00000)), -EFAULT);
  EXPECT_TRUE(records(w_).empty()) << "no reply after a failed copy";

  auto walk = [&](uint16_t type, uint16_t id) {
    std::vector<std::pair<int, int>> seen;
    for (int e; (e = put_msg(w_, msg(RTM_OP_GETNEXT, type, id, 1000, ua(kOut)))) == 0;) {
      auto g = records(w_);
      if (g.size() != 1) break;
      type = rts_svc_get<uint16_t>(g[0].data(), 34);
      id = rts_svc_get<uint16_t>(g[0].data(), 36);
      seen.push_back({type, id});
    }
    return seen;
  };
  using v = std::vector<std::pair<int, int>>;
  EXPECT_EQ(walk(0, 77), (v{{2, 9}, {4, 1}, {4, 2}})) << "type 0 and an unknown id start from the first";
  EXPECT_EQ(walk(2, 9), (v{{4, 1}, {4, 2}}));
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_GETNEXT, 7, 1, 1000, ua(kOut))), -ENOENT);
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_GETNEXT, 4, 2, 1000, ua(kOut))), -ENOENT);

  // A change replaces the blob and keeps the further word.
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_CHANGE, 4, 2, 5, blob(5, 50), 8)), 0);
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_GET, 4, 2, 5, ua(kOut))), 0);
  got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 24), 5u);
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 32), 8);
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 38), 0x4444);
  EXPECT_EQ(mem(kOut)[4], 54);
}

// Subscribers hear adds, changes and deletes; the cards' reader draws the
// blob's record and, after the delete, a message with the delete data's
// length though the entry is gone.
TEST_F(rtsock_dulvo, ReportsAndReplicationCarryDeleteData) {
  const int listener = sub(1ull << RTS_KIND_DULVO_CFG, 4242);
  const int reader = sub(1ull << RTS_KIND_DULVO_CFG);
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  records(reader);

  ASSERT_EQ(add(5, 6, 12, 2), 0);
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_CHANGE, 5, 6, 20, blob(20), 2)), 0);
  auto rep = of_type(listener, RTM_DULVO_CFG);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(hdr_of(rep[0]).rtm_op, RTM_OP_ADD);
  EXPECT_EQ(rts_svc_get<uint32_t>(rep[1].data(), 24), 20u);
  auto seen = of_type(reader, RTM_DULVO_CFG);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(rts_svc_get<uint16_t>(seen.back().data(), 34), 5);

  // A delete whose data cannot be copied leaves the entry and tells no one.
  EXPECT_EQ(put_msg(w_, msg(RTM_OP_DELETE, 5, 6, 16, 0x7ff00000)), -EFAULT);
  EXPECT_NE(dulvo_first(), nullptr);
  EXPECT_TRUE(of_type(listener, RTM_DULVO_CFG).empty());

  struct rts_ifstate *ifs = dulvo_first()->ifs;
  ASSERT_NE(ifs, nullptr);
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_DELETE, 5, 6, 16, blob(16, 0x30))), 0);
  EXPECT_EQ(dulvo_first(), nullptr);
  rep = of_type(listener, RTM_DULVO_CFG);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(hdr_of(rep[0]).rtm_op, RTM_OP_DELETE);

  seen = of_type(reader, RTM_DULVO_CFG);
  ASSERT_EQ(seen.size(), 1u);
  const bytes &d = seen[0];
  EXPECT_EQ(hdr_of(d).rtm_op, RTM_OP_DELETE);
  EXPECT_EQ(d.size(), 40u);
  EXPECT_EQ(rts_svc_get<uint32_t>(d.data(), 24), 16u) << "the delete data's length";
  EXPECT_EQ(rts_svc_get<uint16_t>(d.data(), 32), 2);
  EXPECT_EQ(rts_svc_get<uint16_t>(d.data(), 34), 5);
  EXPECT_EQ(rts_svc_get<uint16_t>(d.data(), 36), 6);
}

// A subscriber's program for the cards' kind decides which entries it
// hears of; a subscriber without one hears every change.
TEST_F(rtsock_dulvo, ReportsPassTheSubscribersKindFilter) {
  const int plain = sub(1ull << RTS_KIND_DULVO_CFG, 4242);
  const int filtered = sub(1ull << RTS_KIND_DULVO_CFG, 4243);
  prog_builder never;
  never.integer(0);
  const bytes p = never.done();
  put(kProgBuf, p.data(), p.size());
  uint32_t a[55] = {};
  const uint64_t kinds = 1ull << RTS_KIND_DULVO_CFG;
  memcpy(&a[0], &kinds, 8);
  memcpy(&a[2], &kinds, 8);
  a[6 + RTS_KIND_DULVO_CFG] = ua(kProgBuf);
  ASSERT_EQ(setopt(filtered, 10, a, sizeof a), 0);

  ASSERT_EQ(add(4, 4), 0);
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_DELETE, 4, 4, 0, 0)), 0);
  EXPECT_EQ(of_type(plain, RTM_DULVO_CFG).size(), 2u);
  EXPECT_TRUE(of_type(filtered, RTM_DULVO_CFG).empty()) << "its program refuses every entry";
}

// The kernel keeps the delete data for the cards with the record.
TEST_F(rtsock_dulvo, DeleteIdentityHoldsTheDataForTheCards) {
  const int reader = sub(1ull << RTS_KIND_DULVO_CFG);
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  ASSERT_EQ(add(1, 1), 0);
  ASSERT_EQ(of_type(reader, RTM_DULVO_CFG).size(), 1u) << "the reader has the add";
  struct rts_ifstate *ifs = dulvo_first()->ifs;
  ASSERT_NE(ifs, nullptr);
  ASSERT_EQ(put_msg(w_, msg(RTM_OP_DELETE, 1, 1, 6, blob(6, 0x40))), 0);
  const dulvo_del_ident *id = rts_dulvo_del_ident(ifs);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->len, 6);
  ASSERT_NE(id->data, nullptr);
  EXPECT_EQ(static_cast<const uint8_t *>(id->data)[5], 0x45);
  EXPECT_EQ(of_type(reader, RTM_DULVO_CFG).size(), 1u) << "the delete";
}

// The cards' IPsec messages reach their subscribers padded to words.
TEST_F(rtsock_dulvo, IpsecMessagesArePaddedAndOnlyAdds) {
  const int listener = sub(1ull << RTS_KIND_DULVO_IPSEC, 4242);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(rts_dulvo_ipsecreport(RTM_OP_CHANGE, data, 5), EINVAL);
  EXPECT_EQ(rts_dulvo_ipsecreport(RTM_OP_ADD, data, 5), 0);
  auto got = of_type(listener, RTM_DULVO_IPSEC);
  ASSERT_EQ(got.size(), 1u);
  const bytes &m = got[0];
  ASSERT_EQ(m.size(), 36u);
  EXPECT_EQ(hdr_of(m).rtm_fixlen, 28);
  EXPECT_EQ(rts_svc_get<uint16_t>(m.data(), 24), 5);
  EXPECT_EQ(bytes(m.begin() + 28, m.end()), (bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

}  // namespace
}  // namespace rtst
