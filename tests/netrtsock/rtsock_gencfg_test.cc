// Generic configuration through routing sockets: the type-72 operations
// and their answers, private nodes, the delete message built from the
// record's snapshot, and the type-86 statistics answer and its checks.
#include "idl/gencfg_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_gencfg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "kernel_names.h"
#include "rts_fixture.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace rtst {
namespace {

// The engines' side is wrapped out of this program: a case's script fills
// the node's record as the engines' replies would.
int (*gencfg_stats_script)(int selector, gencfg_t *node);


// The defaults describe a valid keyed add of "key" with blob "blob" under major 2, minor 1, so a
// case changes just the fields it is about. One object is often reused for several requests, and
// whatever an earlier step set stays set.
struct g72 {
  int op = RTM_OP_ADD;
  uint32_t flags = GENCFG_F_KEY;
  uint16_t major = 2, minor = 1, attr = 0;
  std::string key = "key", blob = "blob";
  std::vector<gencfg_peerinfo> ifs;
  uint32_t seq = 5;
};

// Fills the type-72 message from g and encodes it into one flat buffer ready for put_msg. An empty
// key, blob or interface list leaves its pointer null and its count zero.
bytes req72(const g72 &g) {
  gencfg_msg m = {};
  m.hdr.version = RTS_GENCFG_VERSION;
  m.hdr.type = RTM_GENCFG;
  m.hdr.op = static_cast<uint8_t>(g.op);
  m.hdr.seqno = g.seq;
  m.major = g.major;
  m.minor = g.minor;
  m.word6 = g.attr;
  m.flags = g.flags;
  // g is const but the message holds plain pointers, so they aim at these copies. The copies must
  // stay alive until the encoder at the end has read them.
  std::string key = g.key, blob = g.blob;
  std::vector<gencfg_peerinfo> ifs = g.ifs;
  if (!key.empty()) {
    m.key = reinterpret_cast<uint8_t *>(key.data());
    m.key_len = static_cast<uint32_t>(key.size());
  }
  if (!blob.empty()) {
    m.blob = reinterpret_cast<uint8_t *>(blob.data());
    m.blob_len = static_cast<uint32_t>(blob.size());
  }
  if (!ifs.empty()) {
    m.peers = ifs.data();
    m.peers_count = static_cast<uint32_t>(ifs.size());
  }
  struct rts_msg msg = {};
  msg.type = RTM_GENCFG;
  msg.u.gencfg_msg = &m;
  bytes out(1024);
  // The encoder's return value becomes the request's length; 1024 is just the room it is given.
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), 1024));
  return out;
}

// What a case checks of one decoded record. The strings own their bytes, because the decoded
// message is released before the case looks.
struct seen {
  int op;
  uint32_t seq;
  uint8_t hflags;
  uint32_t flags;
  std::string key, blob;
  uint32_t nifs, ndeps;
};

class rtsock_gencfg : public Rts {
 protected:
  // The type and client tables outlive a case, so each step first looks whether an earlier case
  // has done it already.
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    // The first case registers the kind and the line after saves the resulting registration. Later
    // cases find the methods in place and put the saved registration back instead of initialising
    // again.
    if (rts_ifstate_methods_of(RTS_IFSTATE_GENCFG) == nullptr) rts_gencfg_ifstate_init(nullptr);
    else rts_kind_reg_set(RTS_GENCFG_KIND, saved_reg);
    if (saved_reg == nullptr) saved_reg = rts_kind_reg_get(RTS_GENCFG_KIND);
    gencfg_reset();
    gencfg_stats_script = nullptr;
  }
  void TearDown() override {
    // Everything the case added goes before the sockets are checked.
    for (int pass = 0; pass < 4; pass++)
      while (struct patnode *p = patricia_find_next(&gencfg_root, nullptr)) {
        // The tree links nodes through the gencfg_keynode member, so stepping back by its offset
        // gives the record that contains it.
        auto *n = reinterpret_cast<gencfg_t *>(reinterpret_cast<char *>(p) - offsetof(gencfg_t, gencfg_keynode));
        gencfg_req r = {};
        r.gr_op = RTM_OP_DELETE;
        r.gr_flags = GENCFG_F_KEY;
        r.gr_major = n->gencfg_major_type;
        r.gr_minor = n->gencfg_minor_type;
        // The stored key has four bytes in front of the caller's key; they are skipped, and
        // gencfg_keylen is passed as the length of what follows.
        r.gr_key = n->gencfg_key + 4;
        r.gr_key_len = n->gencfg_keylen;
        gencfg_t *o = nullptr;
        // The search starts from the root each time, so carrying on after a refused delete could
        // ask for the same node without end. The failure ends just this pass.
        if (gencfg_request(&r, &o, nullptr) != 0) break;
      }
    gencfg_stats_script = nullptr;
    Rts::TearDown();
  }
  // Takes the records waiting on fd, decodes each and keeps those of type RTM_GENCFG in order of
  // arrival. Reading empties the socket, so a call whose result is dropped serves to clear it.
  std::vector<seen> gencfgs(int fd) {
    std::vector<seen> out;
    for (const bytes &r : records(fd)) {
      struct rts_msg got = {};
      struct mbuf *mem = nullptr;
      EXPECT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
      if (got.type == RTM_GENCFG && got.u.gencfg_msg != nullptr) {
        const gencfg_msg *g = got.u.gencfg_msg;
        // A null key or blob pointer counts as empty, whatever length came with it.
        out.push_back({g->hdr.op, g->hdr.seqno, g->hdr.flags, g->flags,
                       std::string(reinterpret_cast<const char *>(g->key), g->key != nullptr ? g->key_len : 0),
                       std::string(reinterpret_cast<const char *>(g->blob), g->blob != nullptr ? g->blob_len : 0),
                       g->peers_count, g->deps_count});
      }
      // The key and blob bytes live in mem, so it is released only after they have been copied
      // into out.
      rtsm_mbuf_free(mem);
    }
    return out;
  }
  // Static because the test framework builds a new fixture object for each case, while the saved
  // registration has to last across them.
  static inline rts_kind_reg_t saved_reg = nullptr;
  int async_socket() {
    int fd = rts();
    // Option 1 takes a 64-bit mask with one bit per kind. The 1ull keeps the shift as wide as the
    // option.
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, 1ull << RTS_GENCFG_KIND), 0);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    return fd;
  }
};

// The steps build on each other: "key" comes from the plain add and "second" from the add-get, and
// the later errors depend on which of them exist.
TEST_F(rtsock_gencfg, OperationsAndTheirAnswers) {
  int fd = rts();
  g72 g;
  EXPECT_EQ(put_msg(fd, req72(g)), 0);
  EXPECT_TRUE(gencfgs(fd).empty()) << "a plain add gets no answer";
  // Both operations are refused although the request carries a good key. put_msg gives the error
  // back negated.
  for (int op : {RTM_OP_CLEAR, RTM_OP_DELETEALL}) {
    g.op = op;
    EXPECT_EQ(put_msg(fd, req72(g)), -EOPNOTSUPP) << op;
  }
  // Each row holds the operation sent, the one expected in the answer, and the key. The order
  // matters: RTM_OP_ADDGET creates "second", which RTM_OP_CHANGEGET then changes. The answers name
  // the plain operation, without the get.
  const struct {
    int op;
    int answer;
    const char *key;
  } answered[] = {{RTM_OP_ADDGET, RTM_OP_ADD, "second"}, {RTM_OP_CHANGEGET, RTM_OP_CHANGE, "second"},
                  {RTM_OP_GET, RTM_OP_GET, "key"}};
  for (auto &a : answered) {
    g.op = a.op;
    g.key = a.key;
    // A different number for each row shows that the answer carries its own request's sequence
    // number.
    g.seq = 40 + a.op;
    g.blob = "v" + std::to_string(a.op);
    ASSERT_EQ(put_msg(fd, req72(g)), 0) << a.op;
    auto r = gencfgs(fd);
    ASSERT_EQ(r.size(), 1u) << a.op;
    EXPECT_EQ(r[0].op, a.answer);
    EXPECT_EQ(r[0].seq, g.seq);
    EXPECT_EQ(r[0].key, a.key);
  }
  g.op = RTM_OP_ADD;
  g.key = "second";
  EXPECT_EQ(put_msg(fd, req72(g)), -EEXIST);
  g.op = RTM_OP_DELETE;
  g.key = "missing";
  EXPECT_EQ(put_msg(fd, req72(g)), -ENOENT);
  // The key is still "missing", yet the error is no longer ENOENT, so the major type is refused
  // ahead of the key lookup.
  g.major = 24;
  EXPECT_EQ(put_msg(fd, req72(g)), -EOPNOTSUPP);
}

TEST_F(rtsock_gencfg, PrivateNodesAndTheDeleteMessageFromTheSnapshot) {
  int a = async_socket();
  // Clears whatever the new subscription has queued, so the counts below cover this case's changes
  // alone.
  gencfgs(a);
  int fd = rts();
  g72 g;
  g.flags = GENCFG_F_KEY | GENCFG_F_PRIVATE;
  g.ifs = {{12, GENCFG_IF_IFL}, {3, GENCFG_IF_IFD}};
  g.blob = "payload";
  ASSERT_EQ(put_msg(fd, req72(g)), 0);
  gencfg_t *n = nullptr;
  {
    // Asks for the node directly, to look at the kernel's own record. The key flag is enough to
    // find it; the private flag is not part of the lookup.
    gencfg_req r = {};
    r.gr_op = RTM_OP_GET;
    r.gr_flags = GENCFG_F_KEY;
    r.gr_major = 2;
    r.gr_minor = 1;
    r.gr_key = reinterpret_cast<const uint8_t *>("key");
    r.gr_key_len = 3;
    ASSERT_EQ(gencfg_request(&r, &n, nullptr), 0);
  }
  // The private flag of the request has to reach the ifstate entry, since subscribers are told of
  // it through the message header, checked next.
  EXPECT_TRUE(n->gencfg_ifs->rts_ifs_ident.flags & IFS_PRIVATE);
  auto adds = gencfgs(a);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].op, RTM_OP_ADD);
  EXPECT_TRUE(adds[0].hflags & RTM_F_PRIVATE);
  g.op = RTM_OP_DELETE;
  ASSERT_EQ(put_msg(fd, req72(g)), 0);
  auto dels = gencfgs(a);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].op, RTM_OP_DELETE);
  EXPECT_EQ(dels[0].blob, "payload") << "the node no longer holds it; the snapshot does";
  EXPECT_EQ(dels[0].key, "key");
  EXPECT_EQ(dels[0].nifs, 2u);
  EXPECT_EQ(dels[0].ndeps, 0u);
  EXPECT_TRUE(dels[0].hflags & RTM_F_PRIVATE);
}

// Three sockets take part: sub belongs to another process, while own and fd share one. This
// separates what others hear from what the requester's own process hears.
TEST_F(rtsock_gencfg, SubscribersHearEveryChangeOnce) {
  int sub = rts(true, 4242);  // another process: its own requests' rule does not apply
  ASSERT_EQ(setopt_v<uint64_t>(sub, 1, 1ull << RTS_GENCFG_KIND), 0);
  int own = rts();
  ASSERT_EQ(setopt_v<uint64_t>(own, 1, 1ull << RTS_GENCFG_KIND), 0);
  int fd = rts();
  g72 g;
  g.key = "target";
  ASSERT_EQ(put_msg(fd, req72(g)), 0);
  // A blob that depends on the first by key.
  gencfg_msg m = {};
  m.hdr.version = RTS_GENCFG_VERSION;
  m.hdr.type = RTM_GENCFG;
  m.hdr.op = RTM_OP_ADD;
  m.major = 2;
  m.minor = 1;
  m.flags = GENCFG_F_KEY | GENCFG_F_DEPS;
  uint8_t key[] = {'d'}, tkey[] = {'t', 'a', 'r', 'g', 'e', 't'};
  m.key = key;
  m.key_len = 1;
  // The dependency names its target by kind, major 2, minor 1 and the six key bytes of "target",
  // which match the node added just above.
  gencfg_depinfo dep = {GENCFG_DEP_RESOLVED | GENCFG_DEP_BY_KEY, GENCFG_KIND_BLOB, 2, 1, 0, tkey, sizeof tkey};
  m.deps = &dep;
  m.deps_count = 1;
  struct rts_msg msg = {};
  msg.type = RTM_GENCFG;
  msg.u.gencfg_msg = &m;
  bytes dm(512);
  dm.resize(idr_encode_rts_msg_0(&msg, dm.data(), 512));
  ASSERT_EQ(put_msg(fd, dm), 0);
  // g.key is still "target", which "d" depends on. The delete succeeds, but the node stays with
  // GENCFG_F_DELPEND set until the dependent goes.
  g.op = RTM_OP_DELETE;
  ASSERT_EQ(put_msg(fd, req72(g)), 0);  // pending: reported as a change
  auto r = gencfgs(sub);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].op, RTM_OP_ADD);
  EXPECT_EQ(r[1].op, RTM_OP_ADD);
  EXPECT_EQ(r[1].ndeps, 1u);
  EXPECT_EQ(r[2].op, RTM_OP_CHANGE);
  EXPECT_TRUE(r[2].flags & GENCFG_F_DELPEND);
  EXPECT_TRUE(gencfgs(own).empty()) << "the requesting process's sockets see their own only with loop bit 8";
  ASSERT_EQ(setopt_v<uint64_t>(own, 6, 1ull << 8), 0);
  // Removing the last dependent also completes the pending delete, so one request yields two
  // messages, first "d" and then "target".
  g.key = "d";
  ASSERT_EQ(put_msg(fd, req72(g)), 0);
  auto d = gencfgs(sub);
  ASSERT_EQ(d.size(), 2u) << "the dependent and its pending target";
  EXPECT_EQ(d[0].op, RTM_OP_DELETE);
  EXPECT_EQ(d[1].op, RTM_OP_DELETE);
  EXPECT_EQ(d[1].key, "target");
  EXPECT_EQ(gencfgs(own).size(), 2u);
}

// Builds a type-86 request in the legacy layout: header and fixed part, then the key. The defaults
// ask without query flags or selector.
bytes stats_req(int op, uint16_t major, const std::string &key, uint32_t flags, uint16_t qflags = 0,
                uint16_t sel = 0, int version = RTS_GENCFG_VERSION) {
  // The key is padded to a multiple of four, so the five bytes of "abcde" take eight in the
  // message while key_len stays 5.
  uint32_t len = RTS_GENCFG_STATS_FIXLEN + static_cast<uint32_t>((key.size() + 3) & ~size_t{3});
  bytes b = legacy(RTM_GENCFG_STATS, op, len, version, 9);
  rts_gencfg_stats_msg m;
  // The header made by legacy() is kept and only its rtm_fixlen is patched. Copying through local
  // structs avoids any need for the byte buffer to be aligned.
  memcpy(&m, b.data(), sizeof m);
  rts_hdr_legacy h;
  memcpy(&h, b.data(), sizeof h);
  h.rtm_fixlen = RTS_GENCFG_STATS_FIXLEN;
  memcpy(m.hdr, &h, sizeof h);
  m.major = major;
  m.minor = 1;
  m.flags = flags;
  m.key_len = static_cast<uint16_t>(key.size());
  m.key_off = RTS_GENCFG_STATS_FIXLEN;
  m.query_flags = qflags;
  m.pfe_selector = sel;
  memcpy(b.data(), &m, sizeof m);
  memcpy(b.data() + RTS_GENCFG_STATS_FIXLEN, key.data(), key.size());
  return b;
}

// Gives the node ten bytes of first data and leaves the rest zero, hence the data2_len of 0 in the
// answer. The node owns both allocations. A node that already has statistics is left alone, so
// repeated queries do not replace them.
int fill_stats(int, gencfg_t *node) {
  if (node->gencfg_stats != nullptr) return 0;
  auto *s = static_cast<gencfg_stats_rec *>(kern_malloc(sizeof(gencfg_stats_rec), M_GENCFG, M_WAITOK | M_ZERO));
  s->gs_data1 = static_cast<uint8_t *>(kern_malloc(10, M_GENCFG, M_WAITOK));
  memcpy(s->gs_data1, "0123456789", 10);
  s->gs_len1 = 10;
  node->gencfg_stats = s;
  return 0;
}

TEST_F(rtsock_gencfg, StatisticsAnswerAndItsChecks) {
  int fd = rts();
  g72 g;
  g.major = 10;
  g.key = "abcde";
  g.ifs = {{12, GENCFG_IF_IFL}, {3, GENCFG_IF_IFD}};
  ASSERT_EQ(put_msg(fd, req72(g)), 0);
  gencfg_stats_script = fill_stats;
  ASSERT_EQ(put_msg(fd, stats_req(RTM_OP_GET, 10, "abcde", GENCFG_F_KEY)), 0);
  auto recs = records(fd);
  ASSERT_EQ(recs.size(), 1u);
  const bytes &r = recs[0];
  // The 92 bytes are the fixed part of 64, two interface entries of 4 each up to 72, the five-byte
  // key padded to 80, and ten data bytes padded to 12.
  ASSERT_EQ(r.size(), 92u);
  rts_gencfg_stats_msg m;
  memcpy(&m, r.data(), sizeof m);
  rts_hdr_legacy h = hdr_of(r);
  EXPECT_EQ(h.rtm_len, 92u);
  EXPECT_EQ(h.rtm_seq, 9u);
  EXPECT_EQ(h.rtm_version, RTS_GENCFG_VERSION);
  EXPECT_EQ(h.rtm_fixlen, RTS_GENCFG_STATS_FIXLEN);
  EXPECT_EQ(m.nifs, 2);
  EXPECT_EQ(m.ifs_off, 64);
  EXPECT_EQ(m.key_off, 72);
  EXPECT_EQ(m.key_len, 5);
  EXPECT_EQ(m.data1_off, 80);
  EXPECT_EQ(m.data1_len, 10u);
  EXPECT_EQ(m.data2_len, 0);
  EXPECT_EQ(m.query_flags, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 72), 5), "abcde");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 80), 10), "0123456789");
  EXPECT_EQ(r[77], 0) << "padding is zero";

  // Each message departs from a good request in one respect. The patched offsets are 8 for
  // rtm_len, 20 for rtm_fixlen and 30 for key_off. A key at 70 with five bytes would end at 75,
  // past the 72-byte message.
  const struct {
    const char *what;
    bytes msg;
    int error;
  } refused[] = {
      {"rtm_len 60", [] { bytes b = stats_req(RTM_OP_GET, 10, "abcde", GENCFG_F_KEY); uint32_t l = 60; memcpy(b.data() + 8, &l, 4); return b; }(), EINVAL},
      {"rtm_fixlen 63", [] { bytes b = stats_req(RTM_OP_GET, 10, "abcde", GENCFG_F_KEY); uint16_t l = 63; memcpy(b.data() + 20, &l, 2); return b; }(), EINVAL},
      {"major 24", stats_req(RTM_OP_GET, 24, "abcde", GENCFG_F_KEY), EINVAL},
      {"op 5", stats_req(RTM_OP_GETNEXT, 10, "abcde", GENCFG_F_KEY), EOPNOTSUPP},
      {"query flags 2 alone", stats_req(RTM_OP_GET, 10, "abcde", GENCFG_F_KEY, 2), EINVAL},
      {"query flag 1 without a selector", stats_req(RTM_OP_GET, 10, "abcde", GENCFG_F_KEY, 3, 0), EINVAL},
      {"key past the message", [] { bytes b = stats_req(RTM_OP_GET, 10, "abcde", GENCFG_F_KEY); uint16_t o = 70; memcpy(b.data() + 30, &o, 2); return b; }(), EINVAL},
      {"no such node", stats_req(RTM_OP_GET, 10, "zzzzz", GENCFG_F_KEY), ENOENT},
      {"major 0x8000 passes the checks", stats_req(RTM_OP_GET, 0x8000, "abcde", GENCFG_F_KEY), ENOENT},
  };
  for (auto &c : refused) EXPECT_EQ(put_msg(fd, c.msg), -c.error) << c.what;
  EXPECT_EQ(put_msg(fd, stats_req(RTM_OP_GET, 10, "abcde", GENCFG_F_KEY, 3, 5)), 0) << "a selector with flag 1";
  // Drops the answer to the selector query, so that the emptiness check below speaks for op 3
  // alone.
  records(fd);
  EXPECT_EQ(put_msg(fd, stats_req(RTM_OP_DELETE, 10, "abcde", GENCFG_F_KEY)), 0);
  EXPECT_TRUE(records(fd).empty()) << "op 3 is not answered";
}

}  // namespace
}  // namespace rtst

// With the linker's wrap option, calls to gencfg_stats_request land in the __wrap_ function and
// the __real_ name reaches the wrapped one. Both need C linkage for the symbol names to match.
extern "C" int __real_gencfg_stats_request(int op, int selector, const struct rts_gencfg_stats_msg *req,
                                           gencfg_t **node_out);
extern "C" int __wrap_gencfg_stats_request(int op, int selector, const struct rts_gencfg_stats_msg *req,
                                           gencfg_t **node_out) {
  // Without a script, for op 3 or without a request, the real function runs, so the delete in the
  // statistics case is not scripted.
  if (rtst::gencfg_stats_script == nullptr || op == 3 || req == nullptr)
    return __real_gencfg_stats_request(op, selector, req, node_out);
  gencfg_t *node = gencfg_stats_get_node(req);
  if (node == nullptr) return ENOENT;
  // Only major 10 is answered from the script. node_out is written on success alone, so on an
  // error the caller's pointer stays as it was.
  if (node->gencfg_major_type != 10) return EOPNOTSUPP;
  const int error = rtst::gencfg_stats_script(selector, node);
  if (error == 0) *node_out = node;
  return error;
}
