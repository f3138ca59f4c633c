// The L2TP hierarchy through routing sockets: the header checks, the
// hierarchy's order of making and tearing down, blobs copied in and out of
// the daemon's memory with their limits, walks in key order, the replies'
// layouts, the tunnels' shared flow routes in the services unit's table,
// what the services cards' reader draws from the change queue (parents
// first, deletion records with their delete blobs) and the cards'
// asynchronous messages to the daemon.
//
// The services unit "sp-0/0/0" unit 0 (index 70) has an IPv4 family in
// table 0, whose local unit is .local. unit 0 (index 90); the test family
// makes one next hop per unit; "sp-1/0/0" has no IPv4 family and
// "ms-2/0/0" no unit 0.
#include "rts_fixture.h"
#include "rts_daemon_region.h"
#include "support/kernel_threads.h"

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_family.h"
#include "net/nh_index.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"

namespace {
struct rtb *g_table;
std::map<uint32_t, rnh_t *> g_unit_nh;
bool g_no_nhrequest;
}  // namespace

extern "C" {
struct rtb *__real_rt_table_get(int af, uint16_t id);
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (g_table != nullptr && af == g_table->rtb_af && id == g_table->rtb_id) return g_table;
  return __real_rt_table_get(af, id);
}
// The test family: one unicast next hop per unit, made on the first request.
bool rt_iff_has_nhrequest(const struct iff *) { return !g_no_nhrequest; }
int rt_iff_nhrequest(struct iff *iff, struct rtb *, int type, const void *, uint8_t, nh_idx_t index,
                     const uint8_t *, rnh_t **out) {
  const uint32_t u = iff->iff_ifl->ifl_index;
  if (auto it = g_unit_nh.find(u); it != g_unit_nh.end()) return *out = it->second, 0;
  rnh_t *nh = rnh_alloc2(sizeof(struct rnh), index, 0);
  if (nh == nullptr) return ENOMEM;
  nh->rnh_type = static_cast<uint8_t>(type);
  nh->rnh_iff = iff;
  rnh_attach(nh);
  g_unit_nh[u] = nh;
  *out = nh;
  return 0;
}
}

namespace rtst {
namespace {

constexpr uint32_t kBig = kDaemonRegion;
constexpr uint32_t kBlob = 0x18000;    // inside the fixture's own user memory
constexpr uint32_t kOut = 0x1c000;
constexpr uint32_t kBad = 0x7ff00000;  // no memory there
constexpr uint32_t kServices = 70, kLocalUnit = 90;
constexpr uint64_t kL2tpTypes = (1ull << RTS_IFS_L2TP_TUNNEL) | (1ull << RTS_IFS_L2TP_SESSION) |
                                (1ull << RTS_IFS_L2TP_TUN_GROUP) | (1ull << RTS_IFS_L2TP_GLOBAL);

void no_wakeup(rts_ifcl **) {}
void no_open(rts_ifcl **, uint64_t *) {}
void no_close(rts_ifcl **) {}
const rts_ifstate_client_methods kCardMethods = {no_wakeup, no_open, no_close};

// A tunnel as a request names it.
struct tunnel {
  uint16_t pic = 1, group = 1, id = 7;
  uint32_t la = 0x0a000001, ra = 0x0a000002;  // 10.0.0.1, 10.0.0.2
  uint16_t lp = 1701, rp = 1701;
  const char *dev = "sp-0/0/0";
};

void put_sa(bytes &b, size_t at, uint32_t addr, uint16_t port) {
  b[at] = 16;
  b[at + 1] = 2;
  b[at + 2] = static_cast<uint8_t>(port >> 8);
  b[at + 3] = static_cast<uint8_t>(port);
  for (int i = 0; i < 4; i++) b[at + 4 + i] = static_cast<uint8_t>(addr >> (24 - 8 * i));
}

class rtsock_l2tp : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_PIC_PEER] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_PIC_PEER, &kCardMethods);
    if (rts_ifstate_methods_of(RTS_IFS_L2TP_GLOBAL) == nullptr) rts_l2tp_ifstate_init(nullptr);
    rts_l2tp_msg_init(nullptr);
    if (rnhtable == nullptr) if_nh_tables_init(nhid_reserved_size(4), 192);

    ifd_t *sp0 = h_.device("sp-0/0/0", 9);
    h_.family(h_.unit(sp0, 0, kServices), 2, 0);
    h_.unit(h_.device("sp-1/0/0", 10), 0, 71);
    h_.unit(h_.device("ms-2/0/0", 11), 1, 72);
    h_.unit(&ifd_local, 0, kLocalUnit);
    table_.rtb_af = 2;
    table_.rtb_id = 0;
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    ASSERT_EQ(rn_init(&table_, 0, defrt_), 0);
    table_nh_ = rnh_alloc2(sizeof(struct rnh), 0, 0);
    ASSERT_NE(table_nh_, nullptr);
    table_nh_->rnh_type = RNH_TABLE;
    rnh_attach(table_nh_);
    table_.rtb_table_nh = table_nh_;
    g_table = &table_;
    w_ = rts();
  }
  void TearDown() override {
    for (rts_ifcl *cl : cards_) rts_ifstate_client_close(cl);
    l2tp_cfg_clear();
    EXPECT_EQ(flow(tunnel{}), nullptr) << "the last tunnel took its route along";
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    rn_free(&table_, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    for (auto &[u, nh] : g_unit_nh) rnh_free(nh);
    g_unit_nh.clear();
    rnh_free(table_nh_);
    g_table = nullptr;
    g_no_nhrequest = false;
    Rts::TearDown();
  }

  static bytes base(int op, uint8_t kind, uint16_t pic, uint32_t len = L2TPM_FIXLEN) {
    bytes b = legacy(RTM_L2TP, op, len, -1, 33);
    rts_svc_set<uint16_t>(b.data(), 20, L2TPM_FIXLEN);
    b[L2TPM_KIND] = kind;
    b[L2TPM_AF] = 2;
    rts_svc_set<uint16_t>(b.data(), L2TPM_PIC_ID, pic);
    return b;
  }
  static void blob_of(bytes &b, uint32_t len, uint32_t addr) {
    rts_svc_set<uint32_t>(b.data(), L2TPM_BLOB_LEN, len);
    rts_svc_set<uint32_t>(b.data(), L2TPM_BLOB_ADDR, addr);
  }
  static bytes global(int op, uint16_t pic, uint32_t len = 0, uint32_t addr = 0) {
    bytes b = base(op, L2TP_KIND_GLOBAL, pic);
    blob_of(b, len, addr);
    return b;
  }
  static bytes group(int op, uint16_t pic, uint16_t idx, uint32_t len = 0, uint32_t addr = 0) {
    bytes b = base(op, L2TP_KIND_TUN_GROUP, pic);
    rts_svc_set<uint16_t>(b.data(), L2TPM_GROUP, idx);
    blob_of(b, len, addr);
    return b;
  }
  // A tunnel request; an add carries both socket addresses and the name.
  static bytes tun(int op, const tunnel &t, uint32_t len = 0, uint32_t addr = 0) {
    const bool add = op == RTM_OP_ADD;
    const uint32_t total = L2TPM_FIXLEN + (add ? 32 + static_cast<uint32_t>(strlen(t.dev)) + 1 : 16);
    bytes b = base(op, L2TP_KIND_TUNNEL, t.pic, total);
    rts_svc_set<uint16_t>(b.data(), L2TPM_GROUP, t.group);
    rts_svc_set<uint16_t>(b.data(), L2TPM_TUN_ID, t.id);
    blob_of(b, len, addr);
    put_sa(b, L2TPM_FIXLEN, t.la, t.lp);
    if (add) {
      b[L2TPM_NAME_FLAG] = 1;
      put_sa(b, L2TPM_FIXLEN + 16, t.ra, t.rp);
      memcpy(&b[L2TPM_FIXLEN + 32], t.dev, strlen(t.dev) + 1);
    }
    return b;
  }
  static bytes ses(int op, const tunnel &t, uint16_t sid, uint32_t len = 0, uint32_t addr = 0) {
    bytes b = base(op, L2TP_KIND_SESSION, t.pic, L2TPM_FIXLEN + 16);
    rts_svc_set<uint16_t>(b.data(), L2TPM_GROUP, t.group);
    rts_svc_set<uint16_t>(b.data(), L2TPM_TUN_ID, t.id);
    rts_svc_set<uint16_t>(b.data(), L2TPM_SES_ID, sid);
    blob_of(b, len, addr);
    put_sa(b, L2TPM_FIXLEN, t.la, t.lp);
    return b;
  }

  // A blob of n bytes with a recognisable pattern in the fixture's memory.
  uint32_t blob(uint32_t n, uint8_t seed = 1) {
    for (uint32_t i = 0; i < n; i++) mem(kBlob)[i] = static_cast<uint8_t>(seed + i);
    return ua(kBlob);
  }
  // The global node and group a tunnel lives under.
  void parents(uint16_t pic = 1, uint16_t idx = 1) {
    if (l2tp_get_global_node_from_idx(pic) == nullptr) ASSERT_EQ(put_msg(w_, global(RTM_OP_ADD, pic)), 0);
    ASSERT_EQ(put_msg(w_, group(RTM_OP_ADD, pic, idx)), 0);
  }
  // The one reply a request got.
  bytes reply(const bytes &req) {
    EXPECT_EQ(put_msg(w_, req), 0);
    auto got = records(w_);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? bytes{} : got[0];
  }
  static l2tp_tun_node *node(const tunnel &t) {
    tun_group_node *g = l2tp_get_tunnel_group_node_from_idx(t.pic, t.group);
    return g != nullptr ? l2tp_get_tunnel_node_from_key(g->tun_root, t.id, &t.la) : nullptr;
  }
  rtentry_t *flow(const tunnel &t) {
    l2tp_tun_node n = {};
    n.local_addr = t.la;
    n.remote_addr = t.ra;
    n.local_port = t.lp;
    uint8_t prefix[L2TP_FLOW_PREFIX_LEN];
    uint16_t plen = 0;
    l2tp_build_tun_rt_prefix(&n, prefix, &plen);
    return rn_find(&table_, plen, prefix, 167, kServices, L2TP_RT_KIND, 0);
  }
  static uint16_t refs(rtentry_t *rt) { return reinterpret_cast<l2tp_rt_priv *>(rt->rt_data)->refcnt; }

  // A services card's reader of the change queue.
  rts_ifcl *card() {
    cards_.push_back(nullptr);
    EXPECT_EQ(rts_ifstate_client_open(&cards_.back(), IFSTATE_CLIENT_PIC_PEER, kL2tpTypes, 0, 0, 0, "card"), 0);
    return cards_.back();
  }
  // What the reader draws, one line per record: "<level> <key>", and for
  // a delete "del" and the delete blob's length.
  template <typename N, typename D>
  static std::string line(const char *level, rts_ifstate *r, bool del, size_t slot_offset, uint16_t N::*key,
                          uint16_t D::*del_key) {
    if (del) {
      const auto *d = static_cast<const D *>(rts_l2tp_del_record(r));
      return std::string(level) + " " + std::to_string(d->*del_key) + " del " + std::to_string(d->del_len);
    }
    const auto *n = reinterpret_cast<const N *>(reinterpret_cast<char *>(r->rts_ifs_ptr) - slot_offset);
    return std::string(level) + " " + std::to_string(n->*key);
  }
  std::vector<std::string> read(rts_ifcl *cl) {
    std::vector<std::string> out;
    while (rts_ifstate *r = rts_ifstate_get_next(cl)) {
      const bool del = (rts_ifstate_ops(r, cl) & IFS_OPS_DEL) != 0;
      switch (r->rts_ifs_ident.type) {
        case RTS_IFS_L2TP_GLOBAL:
          out.push_back(line("global", r, del, offsetof(l2tp_global_node, ifs), &l2tp_global_node::pic_id,
                             &l2tp_del_global::pic_id));
          break;
        case RTS_IFS_L2TP_TUN_GROUP:
          out.push_back(line("group", r, del, offsetof(tun_group_node, ifs), &tun_group_node::group_idx,
                             &l2tp_del_tun_group::group_idx));
          break;
        case RTS_IFS_L2TP_TUNNEL:
          out.push_back(line("tunnel", r, del, offsetof(l2tp_tun_node, ifs), &l2tp_tun_node::tun_id,
                             &l2tp_del_tunnel::tun_id));
          break;
        case RTS_IFS_L2TP_SESSION:
          out.push_back(line("session", r, del, offsetof(l2tp_ses_node, ifs), &l2tp_ses_node::ses_id,
                             &l2tp_del_session::ses_id));
          break;
        default:
          out.push_back("other");
      }
      rts_ifstate_dispose(r, cl);
    }
    return out;
  }

  // What the cases break and mend.
 public:
  iftest::hierarchy h_;
  struct rtb table_ {};
  rtentry_t *defrt_ = nullptr;
  rnh_t *table_nh_ = nullptr;
  int w_ = -1;
  std::vector<int> fds_;
  std::deque<rts_ifcl *> cards_;  // the engine keeps each client's slot
};

using strings = std::vector<std::string>;

// ---- the configuration messages ----

// The checks of the header and of the body every kind reads, before any
// handler runs.
TEST_F(rtsock_l2tp, HeaderChecks) {
  struct row {
    const char *what;
    int version;
    uint32_t len;
    uint16_t fixlen;
    uint8_t kind, af, op;
    int error;
  } rows[] = {
      {"total below 60", 100, 59, 24, 4, 2, 4, EMSGSIZE},
      {"total below the fixed length", 100, 60, 64, 4, 2, 4, EMSGSIZE},
      {"old version, body beyond the request", 99, 40, 24, 4, 2, 4, EMSGSIZE},
      {"fixed length below 60", 100, 60, 56, 4, 2, 4, EINVAL},
      {"old version, fixed length below 24", 99, 60, 20, 4, 2, 4, EINVAL},
      {"kind 0", 100, 60, 60, 0, 2, 4, EINVAL},
      {"kind 5", 100, 60, 60, 5, 2, 4, EINVAL},
      {"family 28, global", 100, 60, 60, 4, 28, 1, EINVAL},
      {"family 0, group", 100, 60, 60, 3, 0, 1, EINVAL},
      {"family 3, tunnel", 100, 76, 60, 1, 3, 4, EINVAL},
      {"family 1, session", 100, 76, 60, 2, 1, 4, EINVAL},
      {"op 6", 100, 60, 60, 4, 2, 6, EOPNOTSUPP},
      {"op 9", 100, 60, 60, 3, 2, 9, EOPNOTSUPP},
      {"old version with its own fixed length", 99, 64, 32, 4, 2, 4, ENOENT},
      {"a larger fixed length", 100, 64, 64, 4, 2, 4, ENOENT},
  };
  for (const row &r : rows) {
    bytes b = legacy(RTM_L2TP, r.op, r.len, r.version, 3);
    rts_svc_set<uint16_t>(b.data(), 20, r.fixlen);
    if (r.len > L2TPM_KIND) b[L2TPM_KIND] = r.kind;
    if (r.len > L2TPM_AF) b[L2TPM_AF] = r.af;
    EXPECT_EQ(put_msg(w_, b), -r.error) << r.what;
    EXPECT_TRUE(records(w_).empty()) << r.what;
  }
  EXPECT_EQ(l2tp_get_global_node_from_idx(0), nullptr);
}

// The hierarchy is made top-down and torn down bottom-up; parents count
// their children.
TEST_F(rtsock_l2tp, HierarchyOrder) {
  const tunnel t;
  EXPECT_EQ(put_msg(w_, group(RTM_OP_ADD, 1, 1)), -ENXIO) << "no global node yet";
  EXPECT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), -ENXIO) << "no group";
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 3)), -ENXIO) << "no group";
  ASSERT_EQ(put_msg(w_, global(RTM_OP_ADD, 1)), 0);
  EXPECT_EQ(put_msg(w_, global(RTM_OP_ADD, 1)), -EEXIST);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 3)), -ENXIO) << "no group";
  ASSERT_EQ(put_msg(w_, group(RTM_OP_ADD, 1, 1)), 0);
  EXPECT_EQ(put_msg(w_, group(RTM_OP_ADD, 1, 1)), -EEXIST);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 3)), -ENXIO) << "no tunnel";
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), 0);
  EXPECT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), -EEXIST);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 3)), 0);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 4)), 0);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 4)), -EEXIST);
  EXPECT_TRUE(records(w_).empty()) << "adds answer with their result alone";

  l2tp_global_node *g = l2tp_get_global_node_from_idx(1);
  tun_group_node *grp = l2tp_get_tunnel_group_node_from_idx(1, 1);
  ASSERT_NE(g, nullptr);
  ASSERT_NE(grp, nullptr);
  l2tp_tun_node *tn = l2tp_get_tunnel_node_from_key(grp->tun_root, t.id, &t.la);
  ASSERT_NE(tn, nullptr);
  EXPECT_EQ(g->tun_group_cnt, 1);
  EXPECT_EQ(grp->tun_cnt, 1);
  EXPECT_EQ(tn->ses_cnt, 2);
  EXPECT_EQ(grp->global, g);
  EXPECT_EQ(tn->group, grp);
  EXPECT_EQ(tn->local_port, 1701);
  EXPECT_EQ(tn->remote_addr, 0x0a000002u);

  EXPECT_EQ(put_msg(w_, global(RTM_OP_DELETE, 1)), -ENOTEMPTY);
  EXPECT_EQ(put_msg(w_, group(RTM_OP_DELETE, 1, 1)), -ENOTEMPTY);
  EXPECT_EQ(put_msg(w_, tun(RTM_OP_DELETE, t)), -ENOTEMPTY);
  EXPECT_NE(flow(t), nullptr) << "a tunnel that keeps its sessions keeps its route";
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_DELETE, t, 3)), 0);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_DELETE, t, 3)), -ENOENT);
  EXPECT_EQ(tn->ses_cnt, 1);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_DELETE, t, 4)), 0);
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_DELETE, t)), 0);
  EXPECT_EQ(grp->tun_cnt, 0);
  EXPECT_EQ(put_msg(w_, tun(RTM_OP_DELETE, t)), -ENOENT);
  ASSERT_EQ(put_msg(w_, group(RTM_OP_DELETE, 1, 1)), 0);
  EXPECT_EQ(g->tun_group_cnt, 0);
  ASSERT_EQ(put_msg(w_, global(RTM_OP_DELETE, 1)), 0);
  EXPECT_EQ(put_msg(w_, global(RTM_OP_DELETE, 1)), -ENOENT);
  EXPECT_EQ(l2tp_get_global_node_from_idx(1), nullptr);
  EXPECT_TRUE(records(w_).empty());
}

// Blob limits at every level, and what a get copies out.
TEST_F(rtsock_l2tp, BlobLimitsAndCopies) {
  parents();
  const tunnel t;
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), 0);
  // Sessions and tunnels keep 32-bit lengths up to 512,000 bytes.
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 1, L2TP_BLOB_MAX, kBig)), 0);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 2, L2TP_BLOB_MAX + 1, kBig)), -E2BIG);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_CHANGE, t, 1, L2TP_BLOB_MAX + 1, kBig)), -E2BIG);
  EXPECT_EQ(put_msg(w_, tun(RTM_OP_CHANGE, t, L2TP_BLOB_MAX, kBig)), 0);
  l2tp_tun_node *tn = node(t);
  ASSERT_NE(tn, nullptr);
  EXPECT_EQ(tn->cfg_len, L2TP_BLOB_MAX);
  EXPECT_EQ(static_cast<uint8_t *>(tn->cfg)[L2TP_BLOB_MAX - 1], 0x5a);
  bytes g = ses(RTM_OP_GET, t, 1, L2TP_BLOB_MAX - 1, ua(kOut));
  EXPECT_EQ(put_msg(w_, g), -E2BIG) << "a buffer one byte short";
  EXPECT_TRUE(records(w_).empty());

  // Group and global blobs, like every delete blob, have 16-bit lengths:
  // longer ones are refused and nothing changes.
  EXPECT_EQ(put_msg(w_, global(RTM_OP_ADD, 2, 65536, kBig)), -E2BIG);
  EXPECT_EQ(l2tp_get_global_node_from_idx(2), nullptr);
  EXPECT_EQ(put_msg(w_, global(RTM_OP_ADD, 2, 65535, kBig)), 0);
  EXPECT_EQ(l2tp_get_global_node_from_idx(2)->cfg_len, 65535);
  EXPECT_EQ(put_msg(w_, global(RTM_OP_CHANGE, 2, 65536, kBig)), -E2BIG);
  EXPECT_EQ(put_msg(w_, group(RTM_OP_ADD, 2, 9, 70000, kBig)), -E2BIG);
  EXPECT_EQ(l2tp_get_tunnel_group_node_from_idx(2, 9), nullptr);
  EXPECT_EQ(put_msg(w_, group(RTM_OP_ADD, 2, 9, 100, blob(100))), 0);
  EXPECT_EQ(put_msg(w_, group(RTM_OP_CHANGE, 2, 9, 65536, kBig)), -E2BIG);
  EXPECT_EQ(l2tp_get_tunnel_group_node_from_idx(2, 9)->cfg_len, 100);
  EXPECT_EQ(put_msg(w_, group(RTM_OP_DELETE, 2, 9, 65536, kBig)), -E2BIG) << "delete blob";
  EXPECT_NE(l2tp_get_tunnel_group_node_from_idx(2, 9), nullptr);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_DELETE, t, 1, 65536, kBig)), -E2BIG);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_GET, t, 1, L2TP_BLOB_MAX, kBad)), -EFAULT) << "no memory to copy out to";
  EXPECT_EQ(put_msg(w_, tun(RTM_OP_DELETE, t, 70000, kBig)), -ENOTEMPTY);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_DELETE, t, 1)), 0);
  EXPECT_EQ(put_msg(w_, tun(RTM_OP_DELETE, t, 70000, kBig)), -E2BIG);
  EXPECT_NE(flow(t), nullptr) << "the refused delete kept the route";

  // A blob of 0 stores nothing; a get copies nothing out.
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 5)), 0);
  memset(mem(kOut), 0xee, 8);
  bytes r = reply(ses(RTM_OP_GET, t, 5, 0, ua(kOut)));
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), L2TPM_BLOB_LEN), 0u);
  EXPECT_EQ(mem(kOut)[0], 0xee);

  // A change replaces the blob; a get copies it out with room to spare.
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_CHANGE, t, 5, 40, blob(40, 9))), 0);
  r = reply(ses(RTM_OP_GET, t, 5, 1000, ua(kOut)));
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), L2TPM_BLOB_LEN), 40u);
  for (int i = 0; i < 40; i++) ASSERT_EQ(mem(kOut)[i], static_cast<uint8_t>(9 + i)) << i;
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_CHANGE, t, 5, 40, kBad)), -EFAULT);
  r = reply(ses(RTM_OP_GET, t, 5, 40, ua(kOut)));
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), L2TPM_BLOB_LEN), 40u) << "a failed change keeps the old blob";
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 6, 40, kBad)), -EFAULT);
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_GET, t, 6)), -ENOENT) << "a failed copy makes nothing";
  EXPECT_EQ(put_msg(w_, global(RTM_OP_GET, 2, 65535, kBad)), -EFAULT);
  EXPECT_TRUE(records(w_).empty()) << "no reply after a failed copy";
}

// Get-next walks a level in the order of its keys' bytes; an absent key
// starts the level, the last node ends it.
TEST_F(rtsock_l2tp, GetNextWalksInKeyByteOrder) {
  for (uint16_t pic : {0x0100, 0x0002, 0x0003}) ASSERT_EQ(put_msg(w_, global(RTM_OP_ADD, pic)), 0);
  auto walk = [&](bytes b, size_t field) {
    std::vector<int> seen;
    while (put_msg(w_, b) == 0) {
      auto got = records(w_);
      if (got.size() != 1) break;
      const uint16_t k = rts_svc_get<uint16_t>(got[0].data(), field);
      seen.push_back(k);
      rts_svc_set<uint16_t>(b.data(), field, k);
    }
    return seen;
  };
  using v = std::vector<int>;
  EXPECT_EQ(walk(global(RTM_OP_GETNEXT, 0x7777), L2TPM_PIC_ID), (v{0x0100, 0x0002, 0x0003}))
      << "low byte first; an absent key starts the tree";
  EXPECT_EQ(walk(global(RTM_OP_GETNEXT, 0x0002), L2TPM_PIC_ID), (v{0x0003}));
  EXPECT_EQ(put_msg(w_, global(RTM_OP_GETNEXT, 0x0003)), -ENOENT);

  for (uint16_t idx : {5, 1, 0x200}) ASSERT_EQ(put_msg(w_, group(RTM_OP_ADD, 2, idx)), 0);
  EXPECT_EQ(walk(group(RTM_OP_GETNEXT, 2, 77), L2TPM_GROUP), (v{0x200, 1, 5}));
  EXPECT_EQ(put_msg(w_, group(RTM_OP_GETNEXT, 3, 77)), -ENOENT) << "a global node without groups";

  // Tunnels of a group by (address, id); sessions of a tunnel by id.
  tunnel a, b, c;
  a.pic = b.pic = c.pic = 2;
  a.group = b.group = c.group = 5;
  a.la = 0x0a000002;
  b.la = 0x0b000001;
  c.la = 0x0a000002;
  c.id = 8;
  for (const tunnel *t : {&a, &b, &c}) ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, *t)), 0);
  tunnel probe = a;
  probe.id = 99;
  std::vector<std::pair<uint32_t, int>> seen;
  bytes q = tun(RTM_OP_GETNEXT, probe, 100, ua(kOut));
  while (put_msg(w_, q) == 0) {
    auto got = records(w_);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 92u);
    memcpy(&q[L2TPM_FIXLEN], &got[0][L2TPM_FIXLEN], 16);
    memcpy(&q[L2TPM_TUN_ID], &got[0][L2TPM_TUN_ID], 2);
    uint32_t la = static_cast<uint32_t>(got[0][64]) << 24 | got[0][65] << 16 | got[0][66] << 8 | got[0][67];
    seen.push_back({la, rts_svc_get<uint16_t>(got[0].data(), L2TPM_TUN_ID)});
  }
  using tv = std::vector<std::pair<uint32_t, int>>;
  EXPECT_EQ(seen, (tv{{0x0b000001, 7}, {0x0a000002, 7}, {0x0a000002, 8}}))
      << "the address's low byte first";
  for (uint16_t sid : {9, 0x100}) ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, c, sid)), 0);
  EXPECT_EQ(walk(ses(RTM_OP_GETNEXT, c, 1), L2TPM_SES_ID), (v{0x100, 9}));
  EXPECT_EQ(put_msg(w_, ses(RTM_OP_GETNEXT, a, 1)), -ENOENT) << "a tunnel without sessions";
}

// The replies' layouts: header, kind, keys, blob length, and the socket
// addresses in network byte order with their zero padding.
TEST_F(rtsock_l2tp, RepliesCarryNetworkOrderSocketAddresses) {
  ASSERT_EQ(put_msg(w_, global(RTM_OP_ADD, 0x21, 12, blob(12))), 0);
  ASSERT_EQ(put_msg(w_, group(RTM_OP_ADD, 0x21, 4, 3, blob(3))), 0);
  tunnel t;
  t.pic = 0x21;
  t.group = 4;
  t.la = 0xc0a80101;  // 192.168.1.1
  t.ra = 0xc0a80202;
  t.lp = 1701;
  t.rp = 0x1234;
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t, 5, blob(5))), 0);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 0x55, 6, blob(6))), 0);

  bytes r = reply(global(RTM_OP_GET, 0x21, 12, ua(kOut)));
  ASSERT_EQ(r.size(), 60u);
  EXPECT_EQ(hdr_of(r).rtm_version, 100);
  EXPECT_EQ(hdr_of(r).rtm_type, 56);
  EXPECT_EQ(hdr_of(r).rtm_op, RTM_OP_GET);
  EXPECT_EQ(hdr_of(r).rtm_seq, 33u);
  EXPECT_EQ(hdr_of(r).rtm_fixlen, 60);
  EXPECT_EQ(hdr_of(r).rtm_len, 60u);
  EXPECT_EQ(r[L2TPM_KIND], L2TP_KIND_GLOBAL);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), L2TPM_BLOB_LEN), 12u);

  r = reply(group(RTM_OP_GETNEXT, 0x21, 0, 3, ua(kOut)));
  ASSERT_EQ(r.size(), 60u);
  EXPECT_EQ(hdr_of(r).rtm_op, RTM_OP_GETNEXT);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), L2TPM_GROUP), 4);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), L2TPM_PIC_ID), 0x21);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), L2TPM_BLOB_LEN), 3u);

  r = reply(tun(RTM_OP_GET, t, 5, ua(kOut)));
  ASSERT_EQ(r.size(), 92u);
  EXPECT_EQ(hdr_of(r).rtm_len, 92u);
  EXPECT_EQ(hdr_of(r).rtm_fixlen, 60);
  EXPECT_EQ(r[L2TPM_KIND], L2TP_KIND_TUNNEL);
  EXPECT_EQ(r[L2TPM_AF], 2);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), L2TPM_GROUP), 4);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), L2TPM_TUN_ID), 7);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), L2TPM_BLOB_LEN), 5u);
  EXPECT_EQ(bytes(r.begin() + 60, r.end()),
            (bytes{16, 2, 0x06, 0xa5, 192, 168, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,    //
                   16, 2, 0x12, 0x34, 192, 168, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0}));

  r = reply(ses(RTM_OP_GET, t, 0x55, 6, ua(kOut)));
  ASSERT_EQ(r.size(), 76u);
  EXPECT_EQ(r[L2TPM_KIND], L2TP_KIND_SESSION);
  EXPECT_EQ(r[L2TPM_AF], 2);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), L2TPM_GROUP), 4);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), L2TPM_TUN_ID), 7);
  EXPECT_EQ(rts_svc_get<uint16_t>(r.data(), L2TPM_SES_ID), 0x55);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), L2TPM_BLOB_LEN), 6u);
  EXPECT_EQ(bytes(r.begin() + 60, r.end()), (bytes{16, 2, 0x06, 0xa5, 192, 168, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "the tunnel's local socket address";
}

// A tunnel add names its services device; the socket addresses and the
// name are read only inside the request, the name ended there.
TEST_F(rtsock_l2tp, TunnelAddNamesItsDeviceInsideTheRequest) {
  parents();
  tunnel t;
  bytes b = tun(RTM_OP_ADD, t);
  b[L2TPM_NAME_FLAG] = 0;
  EXPECT_EQ(put_msg(w_, b), -ENXIO) << "no device name";
  struct {
    const char *dev;
    int error;
  } names[] = {{"sp-9/0/0", ENOENT}, {"ms-2/0/0", ENOENT}, {"sp-1/0/0", ENOENT}};
  for (const auto &n : names) {
    t.dev = n.dev;
    EXPECT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), -n.error) << n.dev;
  }
  EXPECT_EQ(l2tp_get_tunnel_group_node_from_idx(1, 1)->tun_cnt, 0) << "nothing made";
  t.dev = "sp-0/0/0";

  bytes unended = tun(RTM_OP_ADD, t);
  unended.pop_back();
  rts_svc_set<uint32_t>(unended.data(), 8, static_cast<uint32_t>(unended.size()));
  EXPECT_EQ(put_msg(w_, unended), -EMSGSIZE) << "the name does not end in the request";
  bytes noname = tun(RTM_OP_ADD, t);
  noname.resize(92);
  rts_svc_set<uint32_t>(noname.data(), 8, 92);
  EXPECT_EQ(put_msg(w_, noname), -EMSGSIZE) << "no byte of the name";
  bytes noremote = tun(RTM_OP_ADD, t);
  noremote.resize(80);
  rts_svc_set<uint32_t>(noremote.data(), 8, 80);
  EXPECT_EQ(put_msg(w_, noremote), -EMSGSIZE) << "the remote address cut";
  bytes nolocal = tun(RTM_OP_GET, t);
  nolocal.resize(70);
  rts_svc_set<uint32_t>(nolocal.data(), 8, 70);
  EXPECT_EQ(put_msg(w_, nolocal), -EMSGSIZE) << "a get without the local address";
  bytes seslocal = ses(RTM_OP_ADD, t, 1);
  seslocal.resize(60);
  rts_svc_set<uint32_t>(seslocal.data(), 8, 60);
  EXPECT_EQ(put_msg(w_, seslocal), -EMSGSIZE) << "a session without its tunnel's address";
  // A fixed length beyond the type's moves the addresses with it.
  bytes moved = tun(RTM_OP_ADD, t);
  moved.insert(moved.begin() + 60, 8, 0);
  rts_svc_set<uint16_t>(moved.data(), 20, 68);
  rts_svc_set<uint32_t>(moved.data(), 8, static_cast<uint32_t>(moved.size()));
  EXPECT_EQ(put_msg(w_, moved), 0);
  EXPECT_NE(node(t), nullptr);
  EXPECT_TRUE(records(w_).empty());
}

// The console dumps walk the trees from the top, each level under its
// own heading.
TEST_F(rtsock_l2tp, ConsoleDumpsOfTheTrees) {
  take_kout();
  dump_global_cfg_tree(1);
  EXPECT_EQ(take_kout(), "Global tree empty\n");
  parents();
  const tunnel t;
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t, 6, blob(6))), 0);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 3, 2, blob(2))), 0);
  take_kout();
  dump_global_cfg_tree(1);
  EXPECT_EQ(take_kout(),
            "Global PIC 0x01, tun group cnt 1, cfg len 0\n"
            "  Tunnel group config tree:\n"
            "Tun grp Idx 1, PIC 0x01, tun cnt 1, cfg len 0\n"
            "  Tunnel Config tree:\n"
            "    Id 7, la 0xa000001, ra 0xa000002 lp 1701, rp 1701\n"
            "    AF 2, cfg Len 6, ses cnt 1\n"
            "      Session Config tree:\n"
            "          SID 3, cfg Len 2\n");
  dump_session_cfg_tree(1, 1, 8, t.la, "> ");
  dump_session_cfg_tree(1, 2, 7, t.la, "> ");
  dump_tunnel_group_cfg_tree(9, 0, "> ");
  EXPECT_EQ(take_kout(), "> Tunnel ID not found\nTunnel group tree is empty\nGlobal tree empty\n");
}

// ---- flow routes ----

TEST_F(rtsock_l2tp, FlowPrefixOfATunnel) {
  l2tp_tun_node n = {};
  n.local_addr = 0x0a000001;
  n.remote_addr = 0x0a000002;
  n.local_port = 1701;
  n.remote_port = 9;
  uint8_t p[12];
  memset(p, 0xee, sizeof p);
  uint16_t plen = 0;
  l2tp_build_tun_rt_prefix(&n, p, &plen);
  EXPECT_EQ(bytes(p, p + 12), (bytes{0x0a, 0, 0, 1, 0x0a, 0, 0, 2, 0x11, 0x06, 0xa5, 0xee}));
  EXPECT_EQ(plen, 88);
  plen = 5;
  l2tp_build_tun_rt_prefix(nullptr, p, &plen);
  EXPECT_EQ(plen, 5) << "nothing written without a tunnel";
}

// Tunnels of one flow share a route, the route's list leads to the
// services unit and the table's local unit, and the last delete removes it.
TEST_F(rtsock_l2tp, TunnelsOfOneFlowShareARoute) {
  parents();
  tunnel a, b, c, d;
  b.id = 8;         // another tunnel id on the same flow
  c.id = 9;
  c.rp = 4000;      // the remote port is not part of the flow
  d.id = 10;
  d.lp = 1702;      // another local port is another flow
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, a)), 0);
  rtentry_t *rt = flow(a);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_plen, 88);
  EXPECT_EQ(rt->rt_type, 7);
  EXPECT_EQ(rt->rt_ifindex, kServices);
  EXPECT_EQ(rt->rt_flags, 0x800);
  EXPECT_EQ(refs(rt), 1);
  rnh_t *list = rt->rt_nh;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->rnh_type, RNH_UNILIST);
  auto *l = reinterpret_cast<rnhlist *>(list);
  ASSERT_EQ(l->rnhl_nhops, 2);
  EXPECT_EQ(l->rnhl_members[0].rlm_nh, g_unit_nh.at(kServices)) << "the services family's own next hop";
  EXPECT_EQ(l->rnhl_members[1].rlm_nh, table_nh_) << "the table's own next hop";

  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, b)), 0);
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, c)), 0);
  EXPECT_EQ(flow(b), rt);
  EXPECT_EQ(refs(rt), 3);
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, d)), 0);
  rtentry_t *other = flow(d);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, rt);
  EXPECT_EQ(other->rt_nh, list) << "the same members make the same list";
  EXPECT_EQ(refs(rt), 3);

  ASSERT_EQ(put_msg(w_, tun(RTM_OP_DELETE, a)), 0);
  EXPECT_EQ(flow(a), rt);
  EXPECT_EQ(refs(rt), 2);
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_DELETE, c)), 0);
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_DELETE, b)), 0);
  EXPECT_EQ(flow(a), nullptr) << "the last tunnel of the flow removed the route";
  EXPECT_EQ(flow(d), other);
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_DELETE, d)), 0);
  EXPECT_EQ(flow(d), nullptr);
}

// What a flow route needs must all be there; nothing is made otherwise.
TEST_F(rtsock_l2tp, FlowRouteNeedsFamilyTableAndNextHops) {
  parents();
  const tunnel t;
  struct {
    const char *what;
    void (*breakit)(rtsock_l2tp *);
    void (*mend)(rtsock_l2tp *);
  } rows[] = {
      {"no next-hop request", [](rtsock_l2tp *) { g_no_nhrequest = true; },
       [](rtsock_l2tp *) { g_no_nhrequest = false; }},
      {"no table next hop", [](rtsock_l2tp *f) { f->table_.rtb_table_nh = nullptr; },
       [](rtsock_l2tp *f) { f->table_.rtb_table_nh = f->table_nh_; }},
      {"no table", [](rtsock_l2tp *) { g_table = nullptr; }, [](rtsock_l2tp *f) { g_table = &f->table_; }},
  };
  for (const auto &r : rows) {
    r.breakit(this);
    EXPECT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), -ENOENT) << r.what;
    r.mend(this);
    EXPECT_EQ(flow(t), nullptr) << r.what;
    EXPECT_EQ(l2tp_get_tunnel_group_node_from_idx(1, 1)->tun_cnt, 0) << r.what;
  }
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), 0);
  EXPECT_NE(flow(t), nullptr);
  // A tunnel without route, or of another family, gives nothing back.
  l2tp_tun_node bare = {};
  bare.af = 2;
  EXPECT_EQ(l2tp_tun_delete_routes(&bare), EINVAL);
  l2tp_tun_node *tn = node(t);
  tn->af = 28;
  EXPECT_EQ(l2tp_tun_delete_routes(tn), EINVAL);
  tn->af = 2;
  EXPECT_EQ(refs(flow(t)), 1);
}

// ---- replication ----

// A card's reader gets the global node before its groups, a group before
// its tunnels and a tunnel before its sessions, whatever the chain's order.
TEST_F(rtsock_l2tp, ReplicationDeliversParentsFirst) {
  rts_ifcl *cl = card();
  parents();
  const tunnel t;
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), 0);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 3)), 0);
  // Changes move the parents behind their children on the chain.
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_CHANGE, t, 4, blob(4))), 0);
  ASSERT_EQ(put_msg(w_, group(RTM_OP_CHANGE, 1, 1, 4, blob(4))), 0);
  ASSERT_EQ(put_msg(w_, global(RTM_OP_CHANGE, 1, 4, blob(4))), 0);
  EXPECT_EQ(read(cl), (strings{"global 1", "group 1", "tunnel 7", "session 3"}));

  // A second card that joins later starts with what changes next.
  rts_ifcl *late = card();
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_CHANGE, t, 3, 2, blob(2))), 0);
  EXPECT_EQ(read(late), (strings{"session 3"}));
  EXPECT_EQ(read(cl), (strings{"session 3"}));
}

// A node's record is taken waiting for memory: with every no-wait
// allocation refused while the requests run, the nodes still reach the card.
TEST_F(rtsock_l2tp, RecordsWaitForMemory) {
  rts_ifcl *cl = card();
  parents();
  const tunnel t;
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), 0);
  kmem::fail_nowait(true);
  const int global_add = put_msg(w_, global(RTM_OP_ADD, 2));
  const int session_add = put_msg(w_, ses(RTM_OP_ADD, t, 3));
  kmem::fail_nowait(false);
  ASSERT_EQ(global_add, 0);
  ASSERT_EQ(session_add, 0);
  EXPECT_EQ(read(cl), (strings{"global 1", "group 1", "tunnel 7", "global 2", "session 3"}));
}

// The deletion records keep each node's identity and the delete blob the
// daemon gave; a blob that cannot be read is logged and replicated empty.
TEST_F(rtsock_l2tp, DeletionRecordsCarryDeleteBlobs) {
  rts_ifcl *cl = card();
  parents(0x31, 6);
  tunnel t;
  t.pic = 0x31;
  t.group = 6;
  t.la = 0x0a000005;
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_ADD, t)), 0);
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_ADD, t, 3)), 0);
  read(cl);
  auto *s = reinterpret_cast<l2tp_ses_node *>(patricia_find_next(&node(t)->l2tp_tun_session_root, nullptr));
  ASSERT_NE(s, nullptr);
  rts_ifstate *sr = s->ifs;
  ASSERT_EQ(put_msg(w_, ses(RTM_OP_DELETE, t, 3, 9, blob(9, 0x40))), 0);
  const auto *ds = static_cast<const l2tp_del_session *>(rts_l2tp_del_record(sr));
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->ses_id, 3);
  EXPECT_EQ(ds->tun_id, 7);
  EXPECT_EQ(ds->group_idx, 6);
  EXPECT_EQ(ds->pic_id, 0x31);
  EXPECT_EQ(ds->local_addr, 0x0a000005u);
  ASSERT_EQ(ds->del_len, 9);
  ASSERT_NE(ds->del_cfg, nullptr);
  EXPECT_EQ(static_cast<const uint8_t *>(ds->del_cfg)[8], 0x48);

  rts_ifstate *tr = node(t)->ifs;
  ASSERT_EQ(put_msg(w_, tun(RTM_OP_DELETE, t, 16, kBad)), 0) << "the delete goes on";
  EXPECT_TRUE(logged("rts_l2tp_tunnel_ifstate_detach: Error copying del cfg"));
  const auto *dt = static_cast<const l2tp_del_tunnel *>(rts_l2tp_del_record(tr));
  ASSERT_NE(dt, nullptr);
  EXPECT_EQ(dt->del_len, 0);
  EXPECT_EQ(dt->del_cfg, nullptr);
  EXPECT_EQ(dt->tun_id, 7);
  EXPECT_EQ(dt->local_addr, 0x0a000005u);
  EXPECT_EQ(dt->group_idx, 6);
  EXPECT_EQ(dt->pic_id, 0x31);
  EXPECT_EQ(flow(t), nullptr);

  ASSERT_EQ(put_msg(w_, group(RTM_OP_DELETE, 0x31, 6)), 0);
  ASSERT_EQ(put_msg(w_, global(RTM_OP_DELETE, 0x31, 65535, kBig)), 0);
  EXPECT_EQ(read(cl), (strings{"session 3 del 9", "tunnel 7 del 0", "group 6 del 0", "global 49 del 65535"}));
}

// ---- the cards' messages to the daemon ----

TEST_F(rtsock_l2tp, CardMessagesArePaddedAndOnlyAdds) {
  const int listener = rts(true, 4242);
  fds_.push_back(listener);
  ASSERT_EQ(setopt_v<uint64_t>(listener, 1, 1ull << RTS_KIND_L2TP), 0);
  records(listener);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(rts_l2tp_report(RTM_OP_CHANGE, data, 5), 0);
  EXPECT_TRUE(records(listener).empty()) << "only operation 1 is passed on";
  EXPECT_EQ(rts_l2tp_report(RTM_OP_ADD, data, 5), 0);
  auto got = records(listener);
  ASSERT_EQ(got.size(), 1u);
  const bytes &m = got[0];
  ASSERT_EQ(m.size(), 36u);
  EXPECT_EQ(hdr_of(m).rtm_version, 98);
  EXPECT_EQ(hdr_of(m).rtm_type, 57);
  EXPECT_EQ(hdr_of(m).rtm_op, 1);
  EXPECT_EQ(hdr_of(m).rtm_len, 36u);
  EXPECT_EQ(hdr_of(m).rtm_fixlen, 28);
  EXPECT_EQ(rts_svc_get<uint32_t>(m.data(), 24), 5u);
  EXPECT_EQ(bytes(m.begin() + 28, m.end()), (bytes{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(rts_l2tp_async_mlen(1, 0), 28u);
  EXPECT_EQ(rts_l2tp_async_mlen(1, 8), 36u);

  // Every listener hears it, whatever an earlier one answered.
  static int calls;
  calls = 0;
  auto failing = [](void *, int, const void *, uint32_t) { return ++calls, EIO; };
  ASSERT_EQ(rts_l2tp_register(0, failing, nullptr), 1);
  ASSERT_EQ(rts_l2tp_register(0, failing, this), 1);
  EXPECT_EQ(rts_l2tp_report(RTM_OP_ADD, data, 5), EIO);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(records(listener).size(), 1u);
  EXPECT_EQ(rts_l2tp_register(1, failing, nullptr), 1);
  EXPECT_EQ(rts_l2tp_register(1, failing, nullptr), 0) << "no such pair left";
}

}  // namespace
}  // namespace rtst
