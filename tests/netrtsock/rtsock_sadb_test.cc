// Security associations through routing sockets over the IPsec layer's
// stand-in store: the type-41 layout and its block checks, replies and
// reports that carry keys only to privileged sockets, the type-50
// counters of logical units, and the interface-state records that hold an
// SA's index until every client has read its delete.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rts_fixture.h"
#include "../net/ifnet_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netkey/ipsec_sadb.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "netrtsock/rtsock_svcobj.h"
#include "support/kmem_hooks.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace rtst {
namespace {

constexpr uint64_t kSadbKind = 1ull << RTS_KIND_SADB;

struct sa_spec {
  uint16_t index = 5;
  std::string name = "tun-a";
  int auth_bits = 160, auth_field = -1;  // -1: the key's own length
  int enc_bits = 192;
  int iv = 8;
  uint32_t iv_count = 0xFFFFFFFF;  // 0xFFFFFFFF: the vector's own length
  uint8_t local0 = 8;              // first byte of the local address
  uint8_t local1 = 0x0a;           // and the byte after it
  uint16_t type = 1, dir = 1;  // manual: no card download
  uint32_t spi = 0x11223344;
};

uint32_t r4(uint32_t n) { return (n + 3) & ~3u; }

bytes sa_msg(int op, const sa_spec &s = {}) {
  bytes blocks;
  auto blk = [&](const bytes &b) {
    bytes p = b;
    p.resize(r4(static_cast<uint32_t>(b.size())), 0);
    blocks.insert(blocks.end(), p.begin(), p.end());
  };
  bytes name(s.name.begin(), s.name.end());
  if (!name.empty()) name.push_back(0);
  blk(name);
  auto key = [](int bits, uint8_t fillv) {
    bytes k(4 + bits / 8, fillv);
    rts_svc_set<uint16_t>(k.data(), 0, 7);
    rts_svc_set<uint16_t>(k.data(), 2, static_cast<uint16_t>(bits));
    return k;
  };
  bytes auth = s.auth_bits != 0 ? key(s.auth_bits, 0xa1) : bytes{};
  if (s.auth_field >= 0) auth.resize(static_cast<size_t>(s.auth_field));
  blk(auth);
  bytes iv;
  if (s.iv != 0) {
    iv.assign(4 + s.iv, 0x1f);
    rts_svc_set<uint32_t>(iv.data(), 0, s.iv_count == 0xFFFFFFFF ? s.iv : s.iv_count);
  }
  blk(iv);
  bytes enc = s.enc_bits != 0 ? key(s.enc_bits, 0xe1) : bytes{};
  blk(enc);
  bytes local(8, 0x0a), remote(8, 0x0b);
  local[0] = s.local0;
  local[1] = s.local1;
  remote[0] = 8;
  blk(local);
  blk(remote);
  bytes m = legacy(41, op, 88 + static_cast<uint32_t>(blocks.size()), 97, 33);
  uint8_t *b = m.data();
  rts_svc_set<uint16_t>(b, 20, 88);
  rts_svc_set<uint16_t>(b, 28, s.index);
  rts_svc_set<uint32_t>(b, 36, 310);
  b[44] = 2;
  rts_svc_set<uint16_t>(b, 48, s.type);
  rts_svc_set<uint16_t>(b, 50, 2);
  rts_svc_set<uint16_t>(b, 52, s.dir);
  rts_svc_set<uint32_t>(b, 56, s.spi);
  b[68] = 50;
  b[69] = static_cast<uint8_t>(name.size());
  rts_svc_set<uint16_t>(b, 70, static_cast<uint16_t>(auth.size()));
  rts_svc_set<uint16_t>(b, 72, static_cast<uint16_t>(iv.size()));
  rts_svc_set<uint16_t>(b, 74, static_cast<uint16_t>(enc.size()));
  b[76] = 8;
  b[77] = 8;
  memcpy(b + 88, blocks.data(), blocks.size());
  return m;
}

class rtsock_sadb : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_SADB) == nullptr) rts_ipsec_ifstate_init(nullptr);
    rts_sadb_msg_init(nullptr);
    dev_ = h_.device("sp-1/0/0", 21);
    unit_ = h_.unit(dev_, 0, 310);
    unit2_ = h_.unit(dev_, 1, 311);
    iff_ = h_.family(unit_, 2);  // tunnel-mode SAs bind to it
    w_ = rts();
    allow(w_);
  }
  // Rights to add and delete, as the daemon's mode option gives them.
  void allow(int fd) {
    rtcb_of(fd)->rtcb_slave_perms = 0xf;
    rtcb_of(fd)->rtcb_master_perms = 0xf;
  }
  void TearDown() override {
    ipsec_sadb_flush();
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    for (uint16_t i = 0; i < SADB_INDEX_MAX; i++) sadb_iftable_remove(i);
    if (qrv_cap_p != nullptr) qrv_cap_p->replica = 0;
    Rts::TearDown();
  }
  int sock(bool root, uint64_t kinds, pid_t pid = 0, bool async = false) {
    int fd = rts(root, pid);
    if (async) EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<bytes> sa_records(int fd) {
    std::vector<bytes> out;
    for (auto &r : records(fd))
      if (hdr_of(r).rtm_type == 41) out.push_back(r);
    return out;
  }
  int req(const bytes &m, int fd = -1) { return put_msg(fd < 0 ? w_ : fd, m); }
  bytes reply(const bytes &m) {
    EXPECT_EQ(req(m), 0);
    auto got = records(w_);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? bytes{} : got[0];
  }
  struct ipsec_sa *sa(uint16_t index) {
    struct ipsec_sa *s = nullptr;
    const struct sadb_request q = {};
    return ipsec_sadb_request(4, index, 0, "", &q, &s) == 0 ? s : nullptr;
  }

  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr, *unit2_ = nullptr;
  iff_t *iff_ = nullptr;
  int w_ = -1;
  std::vector<int> fds_;
};

TEST_F(rtsock_sadb, AddedSaReadsBackWithItsBlocks) {
  ASSERT_EQ(req(sa_msg(1)), 0) << log_text();
  const bytes r = reply(sa_msg(4));
  // name 6 -> 8, auth 24, iv 12, enc 28, two addresses of 8
  ASSERT_EQ(r.size(), 88u + 8 + 24 + 12 + 28 + 8 + 8);
  auto h = hdr_of(r);
  EXPECT_EQ(h.rtm_op, 4);
  EXPECT_EQ(h.rtm_seq, 33u);
  EXPECT_EQ(h.rtm_fixlen, 88);
  EXPECT_EQ(r[7], 0) << "header flags only for private SAs";
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 28), 5);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 56), __builtin_bswap32(0x11223344u)) << "the SPI as the store holds it";
  EXPECT_EQ(r[69], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 88)), "tun-a");
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 70), 24);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 72), 12);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 74), 28);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 96 + 2), 160) << "the key's bit count";
  EXPECT_EQ(r[96 + 4], 0xa1);
  EXPECT_EQ(r[96 + 24 + 12 + 4], 0xe1);

  // A private SA without keys: only the name block, flag 1 in the header.
  sa_spec bare;
  bare.index = 6;
  bare.name = "bare";
  bare.auth_bits = bare.enc_bits = bare.iv = 0;
  bare.type = 4;
  ASSERT_EQ(req(sa_msg(1, bare)), 0);
  const bytes g = reply(sa_msg(4, bare));
  EXPECT_EQ(g.size(), 88u + 8 + 8 + 8);
  EXPECT_EQ(g[7], 1);
  EXPECT_EQ(rts_svc_get<uint16_t>(g.data(), 70), 0);
  EXPECT_EQ(rts_svc_get<uint16_t>(g.data(), 74), 0);
  // get-next walks up the indexes and ends with ENOENT.
  EXPECT_EQ(rts_svc_get<uint16_t>(reply(sa_msg(5)).data(), 28), 6);
  EXPECT_EQ(req(sa_msg(5, bare)), -ENOENT);
}

TEST_F(rtsock_sadb, LayoutErrorsLeaveTheStoreAlone) {
  struct row {
    const char *what;
    bytes msg;
    int err;
  };
  sa_spec k;
  k.auth_bits = 256;
  k.auth_field = 20;
  sa_spec iv;
  iv.iv_count = 0xFFFFFFFC;
  sa_spec addr;
  addr.local0 = 0;
  sa_spec addr2;
  addr2.local0 = 9;
  bytes fix = sa_msg(1);
  rts_svc_set<uint16_t>(fix.data(), 20, 84);
  bytes over = sa_msg(1);
  rts_svc_set<uint16_t>(over.data(), 82, 4);  // a replication block the message lacks
  const row rows[] = {
      {"20-byte field for a 256-bit key", sa_msg(1, k), EMSGSIZE},
      {"vector count 0xFFFFFFFC", sa_msg(1, iv), EMSGSIZE},
      {"address of length 0", sa_msg(1, addr), EMSGSIZE},
      {"address longer than its field", sa_msg(1, addr2), EMSGSIZE},
      {"fixed length 84", fix, EINVAL},
      {"blocks past the total", over, EMSGSIZE},
      {"op 8", sa_msg(8), EOPNOTSUPP},
  };
  for (const row &r : rows) EXPECT_EQ(req(r.msg), -r.err) << r.what;
  EXPECT_TRUE(logged("rts_sadbmproc(660): SADB Msg len is not equal to the lengths of the fields combined"));
  EXPECT_EQ(sa(5), nullptr);
  EXPECT_FALSE(sadb_iftable_reserved(5));
}

// The whole request is copied for the store to read; that copy holds the
// SA's keys and is wiped before it is freed, whether the request is taken
// or refused after the copy.
TEST_F(rtsock_sadb, TheRequestsCopyOfTheKeysIsWipedBeforeItIsFreed) {
  static int kept;  // freed temporary blocks that still held a key
  kept = 0;
  kmem::on_free(M_TEMP, [](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    const bytes auth(20, 0xa1), enc(24, 0xe1);
    for (const bytes *k : {&auth, &enc})
      if (n >= k->size() && std::search(b, b + n, k->begin(), k->end()) != b + n) kept++;
  });
  EXPECT_EQ(req(sa_msg(1)), 0) << log_text();
  sa_spec refused;
  refused.index = 7;
  refused.local0 = 0;
  EXPECT_EQ(req(sa_msg(1, refused)), -EMSGSIZE);
  kmem::on_free(M_TEMP, nullptr);
  EXPECT_EQ(kept, 0);
  ASSERT_NE(sa(5), nullptr);
}

// A local address of one byte is its length alone: the byte after it in
// the field does not make it an IPv6 address, and an inbound SA with it is
// refused for its length.
TEST_F(rtsock_sadb, OneByteAddressNamesNoFamily) {
  sa_spec s;
  s.local0 = 1;
  s.local1 = AF_INET6;
  EXPECT_EQ(req(sa_msg(1, s)), -EINVAL);
  EXPECT_TRUE(logged("CRYPTO:ipsec_sadb_add_entry: Invalid Src addr len.")) << log_text();
  EXPECT_EQ(sa(5), nullptr);
  EXPECT_FALSE(sadb_iftable_reserved(5));
}

// Keys reach privileged sockets only: reads, reports and interface-state
// records alike.
TEST_F(rtsock_sadb, KeysReachPrivilegedSocketsOnly) {
  int user = sock(false, 0);
  int user_sub = sock(false, kSadbKind, 4242);
  EXPECT_EQ(rtcb_of(user_sub)->rtcb_flags & kSadbKind, 0u);
  int user_async = sock(false, kSadbKind, 4243, true);
  int root_sub = sock(true, kSadbKind, 4244);
  int root_async = sock(true, kSadbKind, 4245, true);
  records(root_async);
  records(user_async);

  ASSERT_EQ(req(sa_msg(1)), 0);
  EXPECT_EQ(req(sa_msg(4), user), -EPERM);
  EXPECT_EQ(req(sa_msg(5), user), -EPERM);
  EXPECT_TRUE(records(user).empty());
  EXPECT_TRUE(sa_records(user_sub).empty());
  EXPECT_TRUE(sa_records(user_async).empty()) << "no interest in SA records without privilege";
  auto rep = sa_records(root_sub);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(hdr_of(rep[0]).rtm_op, 1);
  EXPECT_EQ(rep[0][96 + 4], 0xa1);
  auto ifs = sa_records(root_async);
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_EQ(ifs[0].size(), rep[0].size());
}

// The index is held from the delete until the last client has read it.
TEST_F(rtsock_sadb, DeletedIndexHeldUntilTheDeleteIsRead) {
  int reader = sock(true, kSadbKind, 4250, true);
  records(reader);
  ASSERT_EQ(req(sa_msg(1)), 0);
  ASSERT_EQ(sa_records(reader).size(), 1u);
  ASSERT_EQ(req(sa_msg(3)), 0);
  EXPECT_EQ(sa(5), nullptr);
  EXPECT_TRUE(sadb_iftable_reserved(5));
  EXPECT_EQ(req(sa_msg(1)), -ENOMEM) << "the index is still held";
  auto del = sa_records(reader);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(hdr_of(del[0]).rtm_op, 3);
  EXPECT_EQ(del[0].size(), 88u + 8);
  EXPECT_EQ(rts_svc_get<uint16_t>(del[0].data(), 28), 5);
  EXPECT_EQ(rts_svc_get<uint16_t>(del[0].data(), 52), 1);
  EXPECT_EQ(rts_svc_get<uint32_t>(del[0].data(), 56), __builtin_bswap32(0x11223344u));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(del[0].data() + 88)), "tun-a");
  EXPECT_EQ(rts_svc_get<uint16_t>(del[0].data(), 70), 0) << "no key in a delete";
  EXPECT_FALSE(sadb_iftable_reserved(5));
  EXPECT_EQ(req(sa_msg(1)), 0);
}

TEST_F(rtsock_sadb, RecordsOnABackupAndKeyReplacement) {
  ASSERT_NE(qrv_cap_p, nullptr);
  qrv_cap_p->replica = 1;
  ASSERT_EQ(req(sa_msg(1)), 0);
  auto *r = reinterpret_cast<struct rts_sadb_ifstate *>(sa(5)->sa_ifs);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mask, (1ull << 48) - 1) << "every listener slot";
  for (uint16_t s : r->slots) EXPECT_EQ(s, 5);
  EXPECT_EQ(r->inbound, 1);
  qrv_cap_p->replica = 0;

  sa_spec other;
  other.index = 7;
  other.name = "tun-b";
  ASSERT_EQ(req(sa_msg(1, other)), 0);
  auto *o = reinterpret_cast<struct rts_sadb_ifstate *>(sa(7)->sa_ifs);
  EXPECT_EQ(o->mask, 0u);
  EXPECT_EQ(o->slots[0], 0xFFFF);

  // Flags 5 are logged and act as 1: the old keys get a delete identity.
  EXPECT_EQ(rts_sadb_ifstate_change(sa(7), 5), 0);
  EXPECT_TRUE(logged("rts_sadb_ifstate_change: Unexpected flags 0x5"));
  ASSERT_NE(o->del_ident, nullptr);
  EXPECT_EQ(o->replaced, 1);
  EXPECT_EQ(o->inbound, 0);
  // A second replacement before anyone read the first does not stop the system.
  EXPECT_EQ(rts_sadb_ifstate_change(sa(7), 1), 0);
  char line[160];
  rts_sadb_log(sa(7)->sa_ifs, "x", line, sizeof line);
  EXPECT_STREQ(line, "x  SADB: idx 7 spi  1144201745 name tun-b direction 1 satype 1\n");
}

bytes stats_msg(std::vector<uint32_t> idx, uint16_t bytes_len = 0xFFFF, uint16_t count = 0) {
  const uint16_t bl = bytes_len == 0xFFFF ? static_cast<uint16_t>(4 * idx.size()) : bytes_len;
  bytes m = legacy(50, 4, 32 + r4(bl), 97, 12);
  rts_svc_set<uint16_t>(m.data(), 20, 32);
  rts_svc_set<uint16_t>(m.data(), 24, count != 0 ? count : static_cast<uint16_t>(idx.size()));
  rts_svc_set<uint16_t>(m.data(), 26, bl);
  for (size_t i = 0; i < idx.size() && 4 * i + 4 <= r4(bl); i++)
    rts_svc_set<uint32_t>(m.data(), 32 + 4 * i, idx[i]);
  return m;
}

TEST_F(rtsock_sadb, CountersOfLogicalUnits) {
  uint64_t a1 = 1000, a2 = 25, b1 = 7;
  unit_->ifl_stats = reinterpret_cast<uint8_t *>(&a1);
  unit_->ifl_stats2 = reinterpret_cast<uint8_t *>(&a2);
  unit2_->ifl_stats = reinterpret_cast<uint8_t *>(&b1);
  const bytes r = reply(stats_msg({310, 999, 311}));
  ASSERT_EQ(r.size(), 32u + 12 + 24);
  EXPECT_EQ(hdr_of(r).rtm_type, 50);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), 28), 24);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 32 + 4), 999u) << "the list as received";
  EXPECT_EQ(rts_svc_get<uint64_t>(r.data(), 44), 1025u);
  EXPECT_EQ(rts_svc_get<uint64_t>(r.data(), 52), 0u) << "unknown unit";
  EXPECT_EQ(rts_svc_get<uint64_t>(r.data(), 60), 7u);

  // A 6-byte list is padded to 8; its second index is incomplete, so unknown.
  const bytes p = reply(stats_msg({310, 311}, 6));
  ASSERT_EQ(p.size(), 32u + 8 + 16);
  EXPECT_EQ(rts_svc_get<uint64_t>(p.data(), 40), 1025u);
  EXPECT_EQ(rts_svc_get<uint64_t>(p.data(), 48), 0u);

  std::vector<uint32_t> many(151, 310);
  EXPECT_EQ(req(stats_msg(many)), -EINVAL);
  EXPECT_EQ(req(stats_msg({}, 0, 0)), -EMSGSIZE);
  EXPECT_EQ(req(stats_msg({310}, 4, 3)), 0) << "more indexes than the list holds count as unknown";
  records(w_);
  bytes shortlist = stats_msg({310, 311});
  rts_svc_set<uint16_t>(shortlist.data(), 26, 12);
  EXPECT_EQ(req(shortlist), -EMSGSIZE);
  EXPECT_TRUE(logged("rts_sadbsmproc(860): SADB Stats Msg len"));
  unit_->ifl_stats = unit_->ifl_stats2 = unit2_->ifl_stats = nullptr;
}

}  // namespace
}  // namespace rtst
