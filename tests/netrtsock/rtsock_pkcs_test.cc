// PKCS offload through routing sockets: a request's layout checks, the
// hand-off to the IPsec layer (its test switch answering in the kernel
// with filler bytes), and the replies built from the hardware's answers
// for the sockets subscribed to them.
#include <cstring>
#include <numeric>
#include <vector>

#include "rts_fixture.h"
#include "netinet/ipsec_pkcs.h"
#include "netrtsock/rtsock_pkcs_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"


namespace rtst {
namespace {

constexpr uint64_t kPkcsKind = 1ull << 17;

// A request with the given operand blocks.
bytes pkcs_req(uint32_t optype, const std::vector<bytes> &blocks, uint32_t id = 0x1234, int op = 1,
               uint16_t fixlen = 68, int version = 97) {
  uint32_t len = fixlen;
  for (const bytes &b : blocks) len += (static_cast<uint32_t>(b.size()) + 3) & ~3u;
  bytes m = legacy(42, op, len, version, 9);
  rts_svc_set<uint16_t>(m.data(), 20, fixlen);
  rts_svc_set<uint32_t>(m.data(), 24, id);
  rts_svc_set<uint32_t>(m.data(), 28, optype);
  uint32_t off = fixlen;
  for (size_t i = 0; i < blocks.size(); i++) {
    rts_svc_set<uint16_t>(m.data(), 40 + 2 * i, static_cast<uint16_t>(blocks[i].size()));
    memcpy(m.data() + off, blocks[i].data(), blocks[i].size());
    off += (static_cast<uint32_t>(blocks[i].size()) + 3) & ~3u;
  }
  return m;
}

bytes seq_bytes(size_t n, uint8_t first = 1) {
  bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// An RSA sign request the IPsec layer takes: factors, exponents and
// input of 8 bytes.
bytes rsa_sign_req(uint32_t id = 0x1234, int op = 1) {
  std::vector<bytes> b(11);
  for (int i = 2; i <= 6; i++) b[i] = seq_bytes(8, static_cast<uint8_t>(16 * i));
  b[10] = seq_bytes(8);
  return pkcs_req(2, b, id, op);
}

bytes block_of(const bytes &reply, int i) {  // result block i (1-based)
  uint32_t off = 68;
  for (int k = 1; k < i; k++) off += (rts_svc_get<uint16_t>(reply.data(), 40 + 2 * (k - 1)) + 3u) & ~3u;
  const uint16_t n = rts_svc_get<uint16_t>(reply.data(), 40 + 2 * (i - 1));
  return bytes(reply.begin() + off, reply.begin() + off + n);
}

class rtsock_pkcs : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    pkcs_testing = 1;
    rts_pkcs_msg_init(nullptr);
  }
  void TearDown() override {
    pkcs_testing = 0;
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    Rts::TearDown();
  }
  // The test switch answers inside the request, from the requester's own
  // process: its subscribers see their process's messages.
  int sock(bool root = true, uint64_t kinds = 0) {
    int fd = rts(root);
    if (kinds != 0) EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    rtcb_of(fd)->rtcb_flags |= RTCB_F_SEEOWN;
    fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

TEST_F(rtsock_pkcs, RequestLayoutChecksAnswerAndLogTheirLine) {
  int fd = sock();
  int sub = sock(true, kPkcsKind);
  struct row {
    const char *what;
    bytes msg;
    int err;
    const char *line;
  };
  bytes short_total = pkcs_req(2, {});
  short_total.resize(64);
  rts_svc_set<uint32_t>(short_total.data(), 8, 64);
  rts_svc_set<uint16_t>(short_total.data(), 20, 64);
  bytes over = pkcs_req(2, {seq_bytes(8)});
  rts_svc_set<uint16_t>(over.data(), 42, 1);  // a second block the message lacks
  bytes old = pkcs_req(3, {seq_bytes(3), seq_bytes(16), {}, {}, {}, {}, {}, {}, {}, {}, seq_bytes(16), seq_bytes(16)},
                       5, 1, 68, 96);
  const row rows[] = {
      {"total 64 of the current version", short_total, EMSGSIZE, "rts_pkcsreqmproc(1040): 97, 64, 64"},
      {"fixed length 64", pkcs_req(2, {seq_bytes(8)}, 1, 1, 64), EINVAL, "rts_pkcsreqmproc(1048): 97, 72, 64"},
      {"blocks past the total", over, EMSGSIZE, "rts_pkcsreqmproc(1070): 97, 76, 68"},
      {"op 8", pkcs_req(2, {}, 1, 8), EOPNOTSUPP, nullptr},
      {"type 4 refused by the IPsec layer", pkcs_req(4, {}), EINVAL, nullptr},
      {"older version, fixed length 68", old, 0, nullptr},
  };
  for (const row &r : rows) {
    log_start_ = kmem::log().size();
    EXPECT_EQ(put_msg(fd, r.msg), -r.err) << r.what;
    if (r.line != nullptr) EXPECT_TRUE(logged(r.line)) << r.what << ": " << log_text();
  }
  EXPECT_EQ(records(sub).size(), 1u) << "only the accepted request was answered";
}

// The two ops an ordinary user's socket may send reach no engine from it.
TEST_F(rtsock_pkcs, AnOrdinaryUsersSocketSubmitsNoRequest) {
  int sub = sock(true, kPkcsKind);
  int user = sock(false);
  for (int op : {RTM_OP_GET, RTM_OP_GETNEXT, RTM_OP_ADD})
    EXPECT_EQ(put_msg(user, rsa_sign_req(7, op)), -EPERM) << "op " << op;
  EXPECT_TRUE(records(sub).empty());
  EXPECT_EQ(put_msg(sock(), rsa_sign_req(7, RTM_OP_GET)), 0);
  EXPECT_EQ(records(sub).size(), 1u);
}

// The answer's value comes back in the daemon's byte order, to every
// privileged subscriber and no other socket.
TEST_F(rtsock_pkcs, RepliesReachPrivilegedSubscribersOnly) {
  int req = sock();
  int sub = sock(true, kPkcsKind);
  int user = sock(false, kPkcsKind);
  EXPECT_EQ(rtcb_of(user)->rtcb_flags & kPkcsKind, 0u) << "an unprivileged socket is not subscribed";
  EXPECT_TRUE(logged("unsupported rtsock type (17) ignored"));

  // The test switch's 256 bytes i = i, least significant first.
  bytes value(256);
  for (int i = 0; i < 256; i++) value[i] = static_cast<uint8_t>(255 - i);
  ASSERT_EQ(put_msg(req, rsa_sign_req(0xabcd)), 0);
  auto got = records(sub);
  ASSERT_EQ(got.size(), 1u);
  const bytes &r = got[0];
  ASSERT_EQ(r.size(), 68u + 256u);
  auto h = hdr_of(r);
  EXPECT_EQ(h.rtm_type, 45);
  EXPECT_EQ(h.rtm_version, 97);
  EXPECT_EQ(h.rtm_op, 1);
  EXPECT_EQ(h.rtm_fixlen, 68);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 24), 0xabcdu);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 28), 2u);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 32), 0u);
  EXPECT_EQ(block_of(r, 12), value);
  for (int i = 1; i <= 11; i++) EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 40 + 2 * (i - 1)), 0) << i;
  EXPECT_TRUE(records(user).empty());
  EXPECT_TRUE(records(req).empty());
  EXPECT_TRUE(logged("Dumping PKCS reply"));
  // The dump names lengths, never the value.
  EXPECT_FALSE(logged(" 1 2 3 4 5 6 7 8"));
}

TEST_F(rtsock_pkcs, NoSubscriberNoMessageAndFailuresCarryNoBlocks) {
  int req = sock();
  std::vector<bytes> dh(10);
  dh[1] = seq_bytes(64);
  dh[8] = seq_bytes(20);
  dh[9] = seq_bytes(64);
  ASSERT_EQ(put_msg(req, pkcs_req(10, dh)), 0);
  EXPECT_FALSE(logged("Dumping PKCS reply")) << "nothing built without listeners";

  int sub = sock(true, kPkcsKind);
  bytes a(PKCS_ANSWER_LEN, 0);
  rts_svc_set<uint32_t>(a.data(), PKCS_ANS_ID, 3);
  rts_svc_set<uint32_t>(a.data(), PKCS_ANS_STATUS, 17);
  rts_svc_set<uint16_t>(a.data(), PKCS_ANS_DATA, 512);
  ipsec_pkcs_reply(100, a.data());
  auto got = records(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 68u);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 32), 17u);
  EXPECT_TRUE(logged("DH Computation operation failed in hardware with error 17"));
}

// The reply descriptor from hardware answers, one per operation.
TEST(rtsock_pkcs_reply, DescriptorsByOperation) {
  auto answer = [](uint32_t id, uint32_t status) {
    bytes a(PKCS_ANSWER_LEN, 0);
    rts_svc_set<uint32_t>(a.data(), PKCS_ANS_ID, id);
    rts_svc_set<uint32_t>(a.data(), PKCS_ANS_STATUS, status);
    return a;
  };
  {  // DSA sign: each 20-byte half reversed on its own
    bytes a = answer(1, 0);
    bytes sig = seq_bytes(40);
    memcpy(a.data() + 12, sig.data(), 40);
    pkcs_reply_desc d = {};
    EXPECT_EQ(rts_pkcsreplymlen(7, a.data(), &d), 68u + 40u);
    ASSERT_EQ(d.blk[11].len, 40u);
    bytes want;
    for (int i = 20; i >= 1; i--) want.push_back(static_cast<uint8_t>(i));
    for (int i = 40; i >= 21; i--) want.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(bytes(d.blk[11].ptr, d.blk[11].ptr + 40), want);
  }
  {  // Diffie-Hellman generate: 1024 and 160 bits give 128 and 20 bytes
    bytes a = answer(2, 0);
    rts_svc_set<uint16_t>(a.data(), 12, 1024);
    rts_svc_set<uint16_t>(a.data(), 14, 160);
    a[16] = 0xaa;
    a[144] = 0xbb;
    pkcs_reply_desc d = {};
    EXPECT_EQ(rts_pkcsreplymlen(9, a.data(), &d), 68u + 128u + 20u);
    EXPECT_EQ(d.blk[8].len, 128u);
    EXPECT_EQ(d.blk[9].len, 20u);
    EXPECT_EQ(d.blk[8].ptr[127], 0xaa);
    EXPECT_EQ(d.blk[9].ptr[19], 0xbb);
    bytes out(68 + 148, 0xee);
    EXPECT_EQ(rts_pkcsreplymput(1, 9, &d, out.data()), 68u + 148u);
    EXPECT_EQ(rts_svc_get<uint16_t>(out.data(), 40 + 2 * 8), 128);
    EXPECT_EQ(rts_svc_get<uint16_t>(out.data(), 40 + 2 * 9), 20);
    EXPECT_EQ(out[68 + 127], 0xaa);
    EXPECT_EQ(out[68 + 128 + 19], 0xbb);
  }
  {  // Diffie-Hellman compute: the value behind the bit count's word
    bytes a = answer(5, 0);
    rts_svc_set<uint16_t>(a.data(), 12, 32);
    for (int i = 0; i < 4; i++) a[16 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    pkcs_reply_desc d = {};
    EXPECT_EQ(rts_pkcsreplymlen(10, a.data(), &d), 68u + 4u);
    ASSERT_EQ(d.blk[11].len, 4u);
    EXPECT_EQ(bytes(d.blk[11].ptr, d.blk[11].ptr + 4), (bytes{0x44, 0x33, 0x22, 0x11}));
  }
  {  // verify: the result at 36 and no block
    bytes a = answer(3, 0);
    rts_svc_set<uint32_t>(a.data(), 12, 1);
    pkcs_reply_desc d = {};
    EXPECT_EQ(rts_pkcsreplymlen(3, a.data(), &d), 68u);
    bytes out(68, 0xee);
    EXPECT_EQ(rts_pkcsreplymput(1, 3, &d, out.data()), 68u);
    EXPECT_EQ(rts_svc_get<uint32_t>(out.data(), 36), 1u);
    EXPECT_EQ(rts_svc_get<uint32_t>(out.data(), 64), 0u);
  }
  {  // a first value that would run into the second is not sent
    bytes a = answer(4, 0);
    rts_svc_set<uint16_t>(a.data(), 12, 2048);
    pkcs_reply_desc d = {};
    EXPECT_EQ(rts_pkcsreplymlen(9, a.data(), &d), 0u);
  }
  pkcs_reply_desc d = {};
  EXPECT_EQ(rts_pkcsreplymlen(2, nullptr, &d), 0u);
}

TEST_F(rtsock_pkcs, UnsupportedAnswerTypeLogsAndSendsNoBlock) {
  int sub = sock(true, kPkcsKind);
  bytes a(PKCS_ANSWER_LEN, 0);
  rts_svc_set<uint32_t>(a.data(), PKCS_ANS_ID, 8);
  ipsec_pkcs_reply(4, a.data());  // a card code outside 99-104 is type 0
  auto got = records(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 68u);
  EXPECT_TRUE(logged("rts_pkcsreplymlen(372): Unsupported crypto operation 0"));
}

}  // namespace
}  // namespace rtst
