// Class of service through routing sockets over the interface layer's
// test hierarchy: the store's order and binding rules, the messages'
// checks and replies, policies and their device limits, RED profiles
// answered by the store or by an engine the cases play, clean-up of a unit,
// registration of the ten listener kinds, and the replication records an
// asynchronous reader sees (delete messages, parents before children).
#include "rts_fixture.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "idl/rts_idl.h"
#include "idl/stats_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_cos.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_cos.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_cos.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/kernel.h"
#include "sys/errno.h"

namespace rtst {
namespace {
// While set, registrations of interface-state types are recorded, not made.
std::vector<uint32_t> *registered;
}  // namespace
}  // namespace rtst

extern "C" {
int __real_rts_ifstate_register(uint32_t type, const struct rts_ifstate_methods *m, uint8_t nflags);
int __wrap_rts_ifstate_register(uint32_t type, const struct rts_ifstate_methods *m, uint8_t nflags) {
  if (rtst::registered == nullptr) return __real_rts_ifstate_register(type, m, nflags);
  rtst::registered->push_back(type);
  return 0;
}
}

namespace rtst {
namespace {

template <typename T>
void put_at(bytes &b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}
template <typename T>
T get_at(const bytes &b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}

bytes base(int type, int op, uint32_t fixlen, uint32_t extra = 0, int version = -1) {
  bytes b = legacy(type, op, fixlen + extra, version, 77);
  put_at<uint16_t>(b, 20, static_cast<uint16_t>(fixlen));
  return b;
}

// Forwarding classes: entries are {code point, 0, 0}.
bytes class_msg(int op, uint32_t unit, uint16_t id, uint16_t type, std::vector<uint16_t> codes = {},
                uint16_t sel = 0, uint16_t value = 0) {
  bytes b = base(RTM_COS_CLASS, op, COS_CLASS_LEN, static_cast<uint32_t>(4 * codes.size()));
  put_at<uint32_t>(b, 28, unit);
  put_at<uint16_t>(b, 32, id);
  put_at<uint16_t>(b, 34, type);
  put_at<uint16_t>(b, 36, value);
  put_at<uint16_t>(b, 38, sel);
  put_at<uint16_t>(b, 40, static_cast<uint16_t>(codes.size()));
  put_at<uint16_t>(b, 42, static_cast<uint16_t>(4 * codes.size()));
  for (size_t i = 0; i < codes.size(); i++) put_at<uint16_t>(b, COS_CLASS_LEN + 4 * i, codes[i]);
  return b;
}

bytes rewrt_msg(int op, uint32_t unit, uint16_t id, uint16_t type, uint16_t proto, uint16_t n = 0) {
  bytes b = base(RTM_COS_REWRT, op, COS_REWRT_LEN, 10u * n);
  put_at<uint32_t>(b, 28, unit);
  put_at<uint16_t>(b, 32, id);
  put_at<uint16_t>(b, 34, type);
  put_at<uint16_t>(b, 36, proto);
  put_at<uint16_t>(b, 42, n);
  put_at<uint16_t>(b, 44, static_cast<uint16_t>(10 * n));
  return b;
}

bytes red_msg(int op, uint16_t id, uint16_t points = 1) {
  bytes b = base(RTM_COS_RED, op, COS_RED_LEN, 2u * points);
  put_at<uint16_t>(b, 28, id);
  put_at<uint16_t>(b, 30, points);
  put_at<uint16_t>(b, 32, static_cast<uint16_t>(2 * points));
  for (uint16_t i = 0; i < points; i++) b[COS_RED_LEN + 2 * i] = static_cast<uint8_t>(10 + i);
  return b;
}

bytes policer_msg(int type, int op, uint32_t ifl, uint32_t bw = 1000, uint32_t burst = 50) {
  bytes b = base(type, op, COS_POLICER_LEN);
  put_at<uint32_t>(b, 28, ifl);
  put_at<uint32_t>(b, 32, bw);
  put_at<uint32_t>(b, 36, burst);
  return b;
}

// A policy whose entries name these drop profiles (eight per entry).
bytes policy_msg(int op, uint32_t id, uint32_t ifd, uint32_t ifl, uint32_t count, uint32_t st = 0,
                 std::vector<std::vector<uint16_t>> reds = {}) {
  bytes b = base(RTM_COS_POLICY, op, COS_POLICY_LEN, COS_POLICY_ENTRY_LEN * count);
  put_at<uint32_t>(b, 28, id);
  put_at<uint32_t>(b, 36, ifd);
  put_at<uint32_t>(b, 40, ifl);
  put_at<uint32_t>(b, 44, COS_NONE);
  put_at<uint32_t>(b, 48, st);
  put_at<uint64_t>(b, 60, 123456789ull);
  put_at<uint32_t>(b, 128, count);
  put_at<uint32_t>(b, 136, COS_POLICY_ENTRY_LEN * count);
  for (size_t i = 0; i < reds.size() && i < count; i++)
    for (size_t j = 0; j < reds[i].size() && j < COS_DROP_PROFILES; j++)
      put_at<uint16_t>(b, COS_POLICY_LEN + COS_POLICY_ENTRY_LEN * i + 34 + 2 * j, reds[i][j]);
  return b;
}

std::vector<uint16_t> class_keys() {
  std::vector<uint16_t> k;
  for (const cos_tbl *t = cos_class_list; t != nullptr; t = t->next) k.push_back(t->key);
  return k;
}

// One engine, played here: the requests reach the real senders (which,
// with no peer connected, send nothing), and the engine's replies are
// built byte for byte and handed to the real reply handler as from
// listener 63, now, later (the request then waits for that listener) or
// never.
constexpr int kEngine = 63;
int answer_mode;  // 0 now, EWOULDBLOCK later, ETIMEDOUT never
int answers_asked;
struct owed_t {
  uint16_t id;
  int msgtype;
  uint32_t key;
};
std::vector<owed_t> owed;

void be_at(bytes &b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
// A reply of major 15 as it leaves the receive path: header in host order.
int engine_reply(uint16_t subtype, const bytes &body) {
  bytes m(sizeof(struct ipc_msg_hdr) + body.size());
  struct ipc_msg_hdr h = {15, subtype, static_cast<uint16_t>(body.size()), 0xa1, 0};
  memcpy(m.data(), &h, sizeof h);
  memcpy(m.data() + sizeof h, body.data(), body.size());
  return rt_pfe_cos_msg_handler(reinterpret_cast<struct ipc_msg_hdr *>(m.data()), kEngine);
}
void policy_answer(uint16_t id, uint32_t ifd) {
  bytes b(COS_POLICY_HDR_LEN + COS_POLICY_QUEUE_LEN, 0);
  be_at(b, 8, ifd, 4);
  be_at(b, 12, COS_NONE, 4);
  be_at(b, 16, COS_NONE, 4);
  be_at(b, 24, 1, 4);  // one queue
  be_at(b, 46, 9, 2);  // the engines' flags
  be_at(b, 52, id, 2);
  memset(b.data() + COS_POLICY_HDR_LEN, 0x55, COS_POLICY_QUEUE_LEN);
  EXPECT_EQ(engine_reply(COS_IPC_POLICY_STATS, b), 0);
}
void red_answer(uint16_t id, uint16_t profile) {
  bytes b(COS_RED_HDR_LEN + 3 * COS_RED_ENTRY_LEN, 0);
  be_at(b, 0, profile, 2);
  be_at(b, 4, 3, 2);  // three drop points
  be_at(b, 12, id, 2);
  for (int i = 0; i < 3; i++) memset(b.data() + COS_RED_HDR_LEN + COS_RED_ENTRY_LEN * i, 0xee, 2);
  EXPECT_EQ(engine_reply(COS_IPC_RED_STATS, b), 0);
}
int fq_asked;
int fq_mode;  // as answer_mode
// The engine's fabric-queue counters of the question's selectors, counter
// i of refresh n being 1000 n + i; then its last block (the router's last
// FPC, nothing more to come).
void fq_answer(struct cos_fq_req *q) {
  for (int last = 0; last < 2; last++) {
    bytes b(COS_FQSTATS_REPLY_LEN + 3, 0);
    be_at(b, 0, last ? static_cast<uint32_t>(qrv_router_max_fpc_slots - 1) : q->sel[0], 4);
    be_at(b, 4, q->sel[1], 4);
    for (int i = 0; i < COS_FQSTATS_COUNTERS; i++) be_at(b, 8 + 8 * i, 1000u * fq_asked + i, 8);
    b[392] = last ? 0 : q->sel[2];
    be_at(b, 394, 1, 2);
    be_at(b, 396, q->head.id, 2);
    EXPECT_EQ(engine_reply(COS_IPC_FQSTATS, b), 0);
  }
}
void answer(const owed_t &o) {
  if (o.msgtype == RTM_COS_POLICY) policy_answer(o.id, o.key);
  else if (o.msgtype == RTM_COS_RED) red_answer(o.id, static_cast<uint16_t>(o.key));
  else if (struct pfestat_req *r = pfestat_req_lookup(o.id)) fq_answer(reinterpret_cast<struct cos_fq_req *>(r));
}
int engine_asked(struct pfestat_req *r, int msgtype, uint32_t key, int mode, uint16_t subtype, uint32_t uniq) {
  const owed_t o = {r->id, msgtype, key};
  EXPECT_EQ(pfestat_req_expect(r, 15, subtype, uniq, 0, 1u << (kEngine - 32)), 0);
  if (mode == 0) answer(o);
  else if (mode == EWOULDBLOCK) owed.push_back(o);
  return 0;
}
// The engine gives the answers it owes: the requests still there to take one.
int engine_deliver() {
  int n = 0;
  std::vector<owed_t> now;
  now.swap(owed);
  for (const owed_t &o : now)
    if (pfestat_req_lookup(o.id) != nullptr) {
      n++;
      answer(o);
    }
  return n;
}

}  // namespace
}  // namespace rtst

extern "C" {
int __real_cos_msg_policy_req_to_pfe(struct pfestat_req *r, uint32_t ifd);
int __wrap_cos_msg_policy_req_to_pfe(struct pfestat_req *r, uint32_t ifd) {
  if (int e = __real_cos_msg_policy_req_to_pfe(r, ifd); e != 0) return e;
  rtst::answers_asked++;
  return rtst::engine_asked(r, RTM_COS_POLICY, ifd, rtst::answer_mode, COS_IPC_POLICY_STATS, 0);
}
int __real_cos_msg_red_drop_req_to_pfe(struct pfestat_req *r, uint16_t profile, int op);
int __wrap_cos_msg_red_drop_req_to_pfe(struct pfestat_req *r, uint16_t profile, int op) {
  if (int e = __real_cos_msg_red_drop_req_to_pfe(r, profile, op); e != 0) return e;
  rtst::answers_asked++;
  return rtst::engine_asked(r, RTM_COS_RED, profile, rtst::answer_mode, COS_IPC_RED_STATS, 0);
}
int __real_cos_msg_fqstats_get(struct pfestat_req *r);
int __wrap_cos_msg_fqstats_get(struct pfestat_req *r) {
  if (int e = __real_cos_msg_fqstats_get(r); e != 0) return e;
  rtst::fq_asked++;
  return rtst::engine_asked(r, RTM_COS_FQSTATS, 0, rtst::fq_mode, COS_IPC_FQSTATS, 1);
}
}

namespace rtst {
namespace {

class rtsock_cos : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_COS_FABRIC) == nullptr) rts_cos_ifstate_init(nullptr);
    rts_cos_msg_init(nullptr);
    answer_mode = 0;
    answers_asked = 0;
    owed.clear();
    dev_ = h_.device("ge-1/0/0", 21);
    dev_->ifd_cos_max_sched = 4;
    dev_->ifd_media.ifm_fpc_slot = 1;
    unit_ = h_.unit(dev_, 0, 310);
    unit2_ = h_.unit(dev_, 1, 311);
    w_ = rts();
  }
  void TearDown() override {
    owed.clear();
    rts_cos_clear(0);
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }
  int sub(uint64_t kinds, pid_t pid = 0) {
    int fd = rts(true, pid);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  // Interface-state reader of the class-of-service kinds; in the writer's
  // process, so the listener reports pass it by.
  int reader() {
    int fd = sub(1ull << RTS_KIND_COS);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    records(fd);
    return fd;
  }
  // Class-of-service messages waiting on fd.
  std::vector<bytes> cos_records(int fd) {
    std::vector<bytes> out;
    for (auto &r : records(fd)) {
      const int t = hdr_of(r).rtm_type;
      if ((t >= 31 && t <= 39) || t == 55 || t == 71) out.push_back(r);
    }
    return out;
  }
  int req(const bytes &m) { return put_msg(w_, m); }
  bytes reply(const bytes &m) {
    EXPECT_EQ(req(m), 0);
    auto got = records(w_);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? bytes{} : got[0];
  }

  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr, *unit2_ = nullptr;
  int w_ = -1;
  std::vector<int> fds_;
};

// Tables are kept in key order; duplicates, get and get-next as the
// daemon's walks need them.
TEST_F(rtsock_cos, TablesKeepKeyOrderAndGetNextNeverAnswersKeyZero) {
  for (uint16_t k : {7, 3, 5}) ASSERT_EQ(req(class_msg(1, 0, k, 2, {1, 2})), 0);
  EXPECT_EQ(class_keys(), (std::vector<uint16_t>{3, 5, 7}));
  EXPECT_EQ(req(class_msg(1, 0, 5, 2, {9})), -EEXIST);
  EXPECT_EQ(class_keys(), (std::vector<uint16_t>{3, 5, 7}));
  EXPECT_EQ(cos_tbl_get(&cos_class_kind, 5)->count, 2) << "the duplicate left the table alone";

  // A table with key 0 is never what a walk from 0 finds.
  ASSERT_EQ(cos_tbl_create(&cos_class_kind, 0, 2, 0, nullptr, nullptr), 0);
  std::vector<uint16_t> walk;
  for (uint16_t k = 0; walk.size() < 5;) {
    const int e = req(class_msg(5, 0, k, 2, {}, 1));
    if (e == -ENOENT) break;
    ASSERT_EQ(e, 0);
    auto got = records(w_);
    ASSERT_EQ(got.size(), 1u);
    k = get_at<uint16_t>(got[0], 32);
    walk.push_back(k);
  }
  EXPECT_EQ(walk, (std::vector<uint16_t>{3, 5, 7}));
  EXPECT_EQ(req(class_msg(5, 0, 7, 2, {}, 1)), -ENOENT) << "nothing after the largest key";
  EXPECT_EQ(cos_tbl_getnext(&cos_class_kind, 7), nullptr);

  // An update with fewer entries keeps its array; with more it grows.
  const uint8_t *before = cos_tbl_get(&cos_class_kind, 3)->entries;
  ASSERT_EQ(req(class_msg(2, 0, 3, 2, {4})), 0);
  EXPECT_EQ(cos_tbl_get(&cos_class_kind, 3)->entries, before);
  EXPECT_EQ(cos_tbl_get(&cos_class_kind, 3)->count, 1);
  ASSERT_EQ(req(class_msg(2, 0, 3, 2, {4, 5, 6})), 0);
  EXPECT_EQ(cos_tbl_get(&cos_class_kind, 3)->alloc, 3);
  const bytes got = reply(class_msg(4, 0, 3, 2, {}, 1));
  ASSERT_EQ(got.size(), static_cast<size_t>(COS_CLASS_LEN + 12));
  EXPECT_EQ(get_at<uint16_t>(got, 40), 3);
  EXPECT_EQ(get_at<uint16_t>(got, COS_CLASS_LEN + 8), 6);
  cos_tbl_delete(&cos_class_kind, 0);
}

// Class type 5 binds a code point, not a table; the slot reads 0xFFFF
// unbound; the last binding of a unit takes its record with it.
TEST_F(rtsock_cos, CodeBindingsAndTheUnitRecordsLifetime) {
  EXPECT_EQ(req(class_msg(1, 310, 0, 5, {0x2e, 0x30})), -EINVAL) << "type 5 takes exactly one entry";
  ASSERT_EQ(req(class_msg(1, 310, 0, 5, {0x2e})), 0);
  EXPECT_EQ(cos_class_list, nullptr) << "no table for type 5";
  struct cosinfo *ci = rts_cos_get_cosinfo(310);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->class_map[5].id, 0x2e);
  EXPECT_EQ(req(class_msg(1, 310, 0, 5, {0x10})), -EEXIST);

  bytes got = reply(class_msg(4, 310, 0, 5));
  EXPECT_EQ(get_at<uint16_t>(got, 40), 1);
  EXPECT_EQ(get_at<uint16_t>(got, COS_CLASS_LEN), 0x2e);
  got = reply(class_msg(4, 311, 0, 5));
  EXPECT_EQ(get_at<uint16_t>(got, COS_CLASS_LEN), COS_UNBOUND_CODE) << "an unbound code still answers";

  // A binding of type 2 to table 8 beside it.
  EXPECT_EQ(req(class_msg(1, 310, 8, 2)), -EINVAL) << "no table 8 yet";
  ASSERT_EQ(req(class_msg(1, 310, 8, 2, {1, 2, 3})), 0) << "defines table 8 and binds it";
  ASSERT_NE(cos_tbl_get(&cos_class_kind, 8), nullptr);
  EXPECT_EQ(rts_cos_get_cosinfo(310)->class_map[2].id, 8);

  ASSERT_EQ(req(class_msg(3, 310, 0, 5, {0x2e})), 0);
  EXPECT_EQ(rts_cos_get_cosinfo(310)->class_map[5].id, COS_UNBOUND_CODE);
  ASSERT_EQ(req(class_msg(3, 310, 8, 2)), 0);
  EXPECT_EQ(rts_cos_get_cosinfo(310), nullptr) << "released with its last binding";
  EXPECT_NE(cos_tbl_get(&cos_class_kind, 8), nullptr) << "the table stays";
  EXPECT_EQ(req(class_msg(3, 310, 8, 2)), -ENOENT);
}

// The checks of the map types and the small types, each refusing a
// request before anything changes.
TEST_F(rtsock_cos, RequestChecksOfTheTypes) {
  ASSERT_EQ(req(class_msg(1, 0, 4, 2, {1})), 0);
  struct row {
    const char *what;
    bytes msg;
    int error;
  };
  bytes info32 = base(RTM_COS_INFO, 3, COS_INFO_LEN, 4);
  bytes info_old = base(RTM_COS_INFO, 4, COS_INFO_LEN, 4, 95);
  bytes short_entries = class_msg(1, 0, 9, 2, {1, 2});
  put_at<uint16_t>(short_entries, 42, 4);
  bytes policer_long = policer_msg(RTM_COS_POLICER, 1, 310);
  policer_long.resize(44);
  put_at<uint32_t>(policer_long, 8, 44);
  const row rows[] = {
      {"rewrite protocol 3, add", rewrt_msg(1, 310, 1, 2, 3), -EINVAL},
      {"rewrite protocol 3, get", rewrt_msg(4, 310, 1, 2, 3), -EINVAL},
      {"rewrite protocol 3, op 7", rewrt_msg(7, 310, 1, 2, 3), -EINVAL},
      {"information of 32 bytes", info32, -EMSGSIZE},
      {"entry bytes not count times 4", short_entries, -EINVAL},
      {"class type 14", class_msg(1, 310, 4, 14), -EINVAL},
      {"class add of a missing unit", class_msg(1, 999, 4, 2), -EINVAL},
      {"class delete of a missing unit", class_msg(3, 999, 4, 2), 0},
      {"class delete of table 0", class_msg(3, 0, 0, 2), -EINVAL},
      {"class delete of an absent table", class_msg(3, 0, 6, 2), -EINVAL},
      {"class add without entries or unit", class_msg(1, 0, 6, 2), -EINVAL},
      {"fabric get-next", base(RTM_COS_FABRIC, 5, COS_FABRIC_LEN), -EOPNOTSUPP},
      {"fabric add without entries", base(RTM_COS_FABRIC, 1, COS_FABRIC_LEN), -EINVAL},
      {"RED add without drop points", red_msg(1, 4, 0), -EINVAL},
      {"policer of 44 bytes", policer_long, -EMSGSIZE},
      {"policer delete of unit 0", policer_msg(RTM_COS_POLICER, 3, 0), -EINVAL},
      {"policer of a missing unit", policer_msg(RTM_COS_SHAPER, 1, 999), -EINVAL},
      {"global get-next", base(RTM_COS_GLOBAL, 5, COS_GLOBAL_LEN, 4), -EOPNOTSUPP},
      {"global add without a table", base(RTM_COS_GLOBAL, 1, COS_GLOBAL_LEN, 4), -EINVAL},
      {"policy of service type 4", policy_msg(1, 1, COS_NONE, 310, 1, 4), -EINVAL},
      {"information add", base(RTM_COS_INFO, 1, COS_INFO_LEN), -EOPNOTSUPP},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(req(r.msg), r.error);
  }
  EXPECT_EQ(req(info_old), 0) << "older information requests are not length-checked";
  EXPECT_EQ(class_keys(), (std::vector<uint16_t>{4}));
  EXPECT_EQ(rts_cos_get_cosinfo(310), nullptr);
}

// Policers: one per unit, replies carry what the store holds.
TEST_F(rtsock_cos, PolicersAndShapersPerUnit) {
  ASSERT_EQ(req(policer_msg(RTM_COS_POLICER, 1, 310, 8000, 90)), 0);
  EXPECT_EQ(req(policer_msg(RTM_COS_POLICER, 1, 310)), -EEXIST);
  ASSERT_EQ(req(policer_msg(RTM_COS_SHAPER, 1, 311, 7000, 80)), 0);
  EXPECT_EQ(rts_cos_get_shaping_rate_for_ifl(311), 7000u);
  EXPECT_EQ(rts_cos_get_shaping_rate_for_ifl(310), 0u);
  EXPECT_TRUE(logged("rts_cos_get_shaping_rate_for_ifl(): Shaper not configured for IFL 310 in cos ifl table"));
  bytes got = reply(policer_msg(RTM_COS_POLICER, 5, 0));
  EXPECT_EQ(get_at<uint32_t>(got, 28), 310u);
  EXPECT_EQ(get_at<uint32_t>(got, 32), 8000u);
  EXPECT_EQ(get_at<uint32_t>(got, 36), 90u);
  EXPECT_EQ(req(policer_msg(RTM_COS_POLICER, 5, 310)), -ENOENT);
  ASSERT_EQ(req(policer_msg(RTM_COS_POLICER, 3, 310)), 0);
  EXPECT_EQ(rts_cos_get_cosinfo(310), nullptr);
  EXPECT_EQ(req(policer_msg(RTM_COS_POLICER, 3, 310)), -ENOENT);
}

// Entry counts are bounded by the device; a unit's policy is answered
// with its device's index.
TEST_F(rtsock_cos, PolicyCountsAgainstTheDeviceAndReplyIndexes) {
  EXPECT_EQ(req(policy_msg(1, 1, COS_NONE, 310, 0)), -EINVAL) << "count 0";
  EXPECT_EQ(req(policy_msg(1, 1, COS_NONE, 310, 5)), -EINVAL) << "above the device's 4";
  EXPECT_EQ(req(policy_msg(1, 0, COS_NONE, 310, 1)), -EINVAL) << "policy id 0";
  ASSERT_EQ(req(policy_msg(1, 6, COS_NONE, 310, 4)), 0);
  EXPECT_EQ(req(policy_msg(1, 6, COS_NONE, 310, 4)), -EEXIST);
  bytes got = reply(policy_msg(4, 0, COS_NONE, 310, 0));
  ASSERT_EQ(got.size(), static_cast<size_t>(COS_POLICY_LEN + 4 * COS_POLICY_ENTRY_LEN));
  EXPECT_EQ(get_at<uint32_t>(got, 36), 21u) << "the unit's device";
  EXPECT_EQ(get_at<uint32_t>(got, 28), 6u);
  EXPECT_EQ(get_at<uint64_t>(got, 60), 123456789ull);

  // A device-level policy and the fabric policy with indexes corrected.
  ASSERT_EQ(req(policy_msg(1, 7, 21, COS_NONE, 2, 3)), 0);
  EXPECT_NE(rts_ifd_policy_lookup(21, 3), nullptr);
  EXPECT_EQ(req(policy_msg(1, 7, 99, COS_NONE, 2, 3)), -EINVAL) << "no device 99";
  EXPECT_EQ(req(policy_msg(1, 7, 21, COS_NONE, 2, 1)), 0) << "another service type, another home";
  cos_ifd_clean(21);
  EXPECT_EQ(rts_ifd_policy_lookup(21, 3), nullptr) << "gone with its device";
  EXPECT_EQ(rts_ifd_policy_lookup(21, 1), nullptr);
  EXPECT_NE(rts_cos_get_cosinfo(310), nullptr) << "the unit's policy is the unit's";
  ASSERT_EQ(req(policy_msg(1, 8, 5, COS_NONE, 1, 2)), 0);
  EXPECT_TRUE(logged("cos_fabric_policy_request: correcting caller supplied indices, ifd 5 ifl 4294967295"));
  ASSERT_NE(rts_cos_fabric_policy, nullptr);
  EXPECT_EQ(rts_cos_fabric_policy->ifd_index, COS_NONE);
  // It keeps its id, count and entries; the request's rates are not its.
  got = reply(policy_msg(4, 0, COS_NONE, COS_NONE, 0, 2));
  ASSERT_EQ(got.size(), static_cast<size_t>(COS_POLICY_LEN + COS_POLICY_ENTRY_LEN));
  EXPECT_EQ(get_at<uint32_t>(got, 28), 8u);
  EXPECT_EQ(get_at<uint32_t>(got, 48), 2u);
  EXPECT_EQ(get_at<uint64_t>(got, 60), 0u);
  // A change is refused except on a backup engine receiving replicated
  // state: being a backup engine is not enough.
  EXPECT_EQ(req(policy_msg(2, 8, COS_NONE, COS_NONE, 1, 2)), -EOPNOTSUPP);
  const int32_t sys_backup = qrv_cap_p->sys_backup;
  qrv_cap_p->sys_backup = 1;
  EXPECT_EQ(req(policy_msg(2, 8, COS_NONE, COS_NONE, 1, 2)), -EOPNOTSUPP) << "a backup engine of its own";
  qrv_cap_p->sys_backup = sys_backup;

  // Get-next over units: the unit policy, then the next unit.
  ASSERT_EQ(req(policy_msg(1, 9, COS_NONE, 311, 1)), 0);
  got = reply(policy_msg(5, 0, COS_NONE, 310, 0));
  EXPECT_EQ(get_at<uint32_t>(got, 40), 311u);
  EXPECT_EQ(req(policy_msg(5, 0, COS_NONE, 311, 0)), -ENOENT);
}

// Profiles 1000-3048 come from the engines unless the class-of-service
// daemon asks; a failed engine answer falls back to the store; a no-wait
// request answers nothing now.
TEST_F(rtsock_cos, RedProfilesFromTheStoreOrTheEngines) {
  ASSERT_EQ(req(red_msg(1, 999, 2)), 0);
  ASSERT_EQ(req(red_msg(1, 1000, 2)), 0);
  bytes got = reply(red_msg(4, 999, 0));
  EXPECT_EQ(answers_asked, 0);
  EXPECT_EQ(get_at<uint16_t>(got, 30), 2);
  EXPECT_EQ(got.size(), static_cast<size_t>(COS_RED_LEN + 4));

  got = reply(red_msg(4, 1000, 0));
  EXPECT_EQ(answers_asked, 1);
  EXPECT_EQ(get_at<uint16_t>(got, 30), 3) << "the engines' three drop points";
  EXPECT_EQ(got[COS_RED_LEN], 0xee);

  bytes cosd = red_msg(4, 1000, 0);
  put_at<uint32_t>(cosd, 16, 12);
  got = reply(cosd);
  EXPECT_EQ(answers_asked, 1) << "originator 12 reads the store";
  EXPECT_EQ(get_at<uint16_t>(got, 30), 2);

  answer_mode = ETIMEDOUT;
  got = reply(red_msg(4, 1000, 0));
  EXPECT_EQ(get_at<uint16_t>(got, 30), 2) << "falls back to the store";
  EXPECT_TRUE(logged("rts_cos_red_drop_get_from_remote: after wait err 0x3c, profile 1000"));

  answer_mode = EWOULDBLOCK;
  bytes nowait = red_msg(4, 1000, 0);
  put_at<uint16_t>(nowait, 34, 0x55);  // relay id
  put_at<uint16_t>(nowait, 36, 1);
  EXPECT_EQ(req(nowait), 0);
  EXPECT_TRUE(records(w_).empty()) << "the answer comes later";
  answer_mode = 0;
  EXPECT_EQ(engine_deliver(), 1);
  auto later = records(w_);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(hdr_of(later[0]).rtm_type, RTM_COS_RED);
  EXPECT_EQ(hdr_of(later[0]).rtm_op, 4);
  EXPECT_EQ(get_at<uint16_t>(later[0], 28), 1000);
  EXPECT_EQ(get_at<uint16_t>(later[0], 30), 3) << "the engines' drop points";
  EXPECT_EQ(get_at<uint16_t>(later[0], 34), 0x55) << "the relay id tells which question it answers";
  EXPECT_EQ(get_at<uint16_t>(later[0], 36), 1);
}

// Scheduler data of service type 1 come from the engines unless the
// class-of-service daemon asks or the engines fail; a question that does
// not wait is answered later, and not at all once its socket is gone.
TEST_F(rtsock_cos, PoliciesFromTheEnginesNowOrLater) {
  dev_->ifd_flags |= IFDF_PRESENT;  // the engines hold the device
  ASSERT_EQ(req(policy_msg(1, 6, COS_NONE, 310, 1, 1)), 0);
  const bytes get = policy_msg(4, 0, COS_NONE, 310, 0, 1);
  bytes got = reply(get);
  EXPECT_EQ(answers_asked, 1);
  ASSERT_EQ(got.size(), static_cast<size_t>(COS_POLICY_LEN + COS_POLICY_ENTRY_LEN));
  EXPECT_EQ(get_at<uint32_t>(got, 28), 0u) << "no policy id in the engines' data";
  EXPECT_EQ(get_at<uint32_t>(got, 36), 21u);
  EXPECT_EQ(get_at<uint32_t>(got, 124), 9u) << "the engines' flags";
  EXPECT_EQ(got[COS_POLICY_LEN], 0) << "the first three words of an engine entry are 0";
  EXPECT_EQ(got[COS_POLICY_LEN + 12], 0x55);
  EXPECT_EQ(got[COS_POLICY_LEN + 54], 1);
  EXPECT_TRUE(logged("cos_policy_request: scheduler from PFE for ifd 21"));

  bytes cosd = get;
  put_at<uint32_t>(cosd, 16, 12);
  EXPECT_EQ(get_at<uint32_t>(reply(cosd), 28), 6u) << "originator 12 reads the store";
  EXPECT_EQ(answers_asked, 1);
  answer_mode = ETIMEDOUT;
  EXPECT_EQ(get_at<uint32_t>(reply(get), 28), 6u) << "falls back to the store";
  EXPECT_TRUE(logged("cos_policy_request: use kernel database for ifd 21"));

  answer_mode = EWOULDBLOCK;
  bytes nowait = get;
  put_at<uint16_t>(nowait, 144, 0x321);  // relay id
  put_at<uint16_t>(nowait, 146, 1);      // do not wait
  EXPECT_EQ(req(nowait), 0);
  EXPECT_TRUE(records(w_).empty());
  const int gone = rts();
  EXPECT_EQ(put_msg(gone, nowait), 0);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(gone)}), 0);
  answer_mode = 0;
  EXPECT_EQ(engine_deliver(), 1) << "the closed socket's question went with it";
  auto later = records(w_);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(hdr_of(later[0]).rtm_type, RTM_COS_POLICY);
  EXPECT_EQ(hdr_of(later[0]).rtm_op, 4);
  EXPECT_EQ(later[0].size(), static_cast<size_t>(COS_POLICY_LEN + COS_POLICY_ENTRY_LEN));
  EXPECT_EQ(get_at<uint32_t>(later[0], 36), 21u);
  EXPECT_EQ(get_at<uint32_t>(later[0], 124), 9u);
  EXPECT_EQ(get_at<uint16_t>(later[0], 144), 0x321);
  EXPECT_EQ(get_at<uint16_t>(later[0], 146), 1);
  EXPECT_EQ(later[0][COS_POLICY_LEN + 54], 1);
  EXPECT_EQ(engine_deliver(), 0) << "nothing is owed twice";
}

// Deleting a unit reports each binding's delete and leaves nothing.
TEST_F(rtsock_cos, UnitCleanUpReportsAndRemovesEachBinding) {
  const int other = sub(1ull << RTS_KIND_COS, 4242);
  ASSERT_EQ(req(class_msg(1, 310, 0, 5, {0x2e})), 0);
  ASSERT_EQ(req(class_msg(1, 310, 8, 2, {1})), 0);
  ASSERT_EQ(req(rewrt_msg(1, 310, 4, 3, 2, 1)), 0);
  ASSERT_EQ(req(policer_msg(RTM_COS_POLICER, 1, 310)), 0);
  ASSERT_EQ(req(policy_msg(1, 6, COS_NONE, 310, 1)), 0);
  records(other);
  ASSERT_EQ(cos_ifl_clean(310), 0);
  std::vector<std::pair<int, int>> seen;
  for (auto &r : cos_records(other)) seen.push_back({hdr_of(r).rtm_type, hdr_of(r).rtm_op});
  // Per type: the forwarding-class binding, then the rewrites of the type.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{RTM_COS_CLASS, 3},
                                                    {RTM_COS_REWRT, 3},
                                                    {RTM_COS_CLASS, 3},
                                                    {RTM_COS_POLICY, 3},
                                                    {RTM_COS_POLICER, 3}}));
  EXPECT_EQ(rts_cos_get_cosinfo(310), nullptr);
  EXPECT_NE(cos_tbl_get(&cos_class_kind, 8), nullptr) << "tables are not the unit's";
}

// The ten listener kinds register together; one full kind stops the
// registration there.
TEST_F(rtsock_cos, RegistrationOfTheTenKindsStopsAtAFullOne) {
  int dummy[8];
  for (auto &d : dummy) ASSERT_EQ(rts_cos_policy_register(0, rts_cos_policy_reporter, &d), 1);
  int list;
  EXPECT_EQ(rts_cosregister(0, nullptr, &list), 0);
  const std::vector<int> want = {1, 1, 1, 1, 8, 0, 0, 0, 0, 0};
  std::vector<int> have;
  for (int k = 0; k < 10; k++) have.push_back(rts_cos_listener_count(k));
  EXPECT_EQ(have, want) << "info, fabric, class and fragmap before the full policy kind";
  EXPECT_EQ(rts_cosregister(1, nullptr, &list), 0) << "the policy kind never took it";
  for (auto &d : dummy) ASSERT_EQ(rts_cos_policy_register(1, rts_cos_policy_reporter, &d), 1);
  for (int k = 0; k < 10; k++) EXPECT_EQ(rts_cos_listener_count(k), 0) << k;
}

// A reader of the records: a type-5 binding's delete carries the code, a
// binding comes after its table, a policy after its drop profiles in
// ascending order.
TEST_F(rtsock_cos, ReplicationDeletesAndParents) {
  const int rd = reader();
  ASSERT_EQ(req(class_msg(1, 310, 0, 5, {0x2e})), 0);
  records(rd);
  ASSERT_EQ(req(class_msg(3, 310, 0, 5, {0x2e})), 0);
  auto got = cos_records(rd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hdr_of(got[0]).rtm_op, 3);
  EXPECT_EQ(got[0].size(), 48u);
  EXPECT_EQ(get_at<uint32_t>(got[0], 28), 310u);
  EXPECT_EQ(get_at<uint16_t>(got[0], 32), 0);
  EXPECT_EQ(get_at<uint16_t>(got[0], 34), 5);
  EXPECT_EQ(get_at<uint16_t>(got[0], 40), 1);
  EXPECT_EQ(get_at<uint16_t>(got[0], 42), 4);
  EXPECT_EQ(get_at<uint16_t>(got[0], COS_CLASS_LEN), 0x2e);

  // Table 8, then a binding to it, then a change that moves the table
  // behind the binding on the chain: the reader still gets the table first.
  ASSERT_EQ(req(class_msg(1, 0, 8, 2, {1})), 0);
  ASSERT_EQ(req(class_msg(1, 311, 8, 2)), 0);
  ASSERT_EQ(req(class_msg(2, 0, 8, 2, {1, 2})), 0);
  got = cos_records(rd);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(get_at<uint32_t>(got[0], 28), 0u) << "the table";
  EXPECT_EQ(get_at<uint16_t>(got[0], 40), 2);
  EXPECT_EQ(get_at<uint32_t>(got[1], 28), 311u) << "then the binding";

  // Profiles 7 and 3, a policy naming 7, 3, 7 and 0, then both profiles
  // moved behind it.
  ASSERT_EQ(req(red_msg(1, 7)), 0);
  ASSERT_EQ(req(red_msg(1, 3)), 0);
  ASSERT_EQ(req(policy_msg(1, 6, COS_NONE, 310, 1, 0, {{7, 3, 7, 0}})), 0);
  ASSERT_EQ(req(red_msg(2, 7, 2)), 0);
  ASSERT_EQ(req(red_msg(2, 3, 2)), 0);
  std::vector<std::pair<int, int>> order;
  for (auto &r : cos_records(rd))
    order.push_back({hdr_of(r).rtm_type, hdr_of(r).rtm_type == RTM_COS_RED ? get_at<uint16_t>(r, 28) : 0});
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{RTM_COS_RED, 3}, {RTM_COS_RED, 7}, {RTM_COS_POLICY, 0}}));
}

// A deleted policer's record still tells its key; the start-up
// registration refuses to run twice.
TEST_F(rtsock_cos, DeletedRecordsKeepTheirKeysAndStartUpRegistersOnce) {
  const int rd = reader();
  ASSERT_EQ(req(policer_msg(RTM_COS_POLICER, 1, 310, 5000, 70)), 0);
  struct rts_ifstate *ifs = rts_cos_get_policer_table(COS_POLICER, 310)->ifs;
  ASSERT_NE(ifs, nullptr);
  ASSERT_EQ(cos_records(rd).size(), 1u) << "the add, read before the delete";
  ASSERT_EQ(req(policer_msg(RTM_COS_POLICER, 3, 310)), 0);
  uint8_t info[16] = {};
  ASSERT_EQ(rts_ifstate_info(ifs, info), 16);
  uint32_t w[3];
  memcpy(w, info, sizeof w);
  EXPECT_EQ(w[0], 310u);
  EXPECT_EQ(w[1], 5000u);
  EXPECT_EQ(w[2], 70u);
  EXPECT_EQ(rts_svc_get<uint16_t>(info, 12), 21) << "the device location kept at delete";
  char line[160];
  rts_ifstate_methods_of(RTS_IFS_COS_POLICER)->log(ifs, "t", line, sizeof line);
  EXPECT_STREQ(line, "t  COS_POLICER: iflidx 310 ibwidth 5000 iburst 70\n");
  auto got = cos_records(rd);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(hdr_of(got.back()).rtm_op, 3);
  EXPECT_EQ(get_at<uint32_t>(got.back(), 32), 5000u);

  EXPECT_DEATH(rts_cos_ifstate_init(nullptr), "ret == 0");

  // The start-up record and the order of the twelve types.
  std::vector<uint32_t> types;
  registered = &types;
  rts_cos_ifstate_init(nullptr);
  registered = nullptr;
  EXPECT_EQ(types, (std::vector<uint32_t>{9, 14, 15, 16, 17, 11, 10, 12, 13, 29, 37, 38}));
  const struct sysinit *rec = nullptr;
  struct sysinit **sipp;
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->func == sysinit_func<rts_cos_ifstate_init>()) rec = *sipp;
  }
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->subsystem, 0x3800000u);
  EXPECT_EQ(rec->order, 0u);
}

bytes fqstats_req(int op, uint8_t s1, uint8_t s2, uint8_t pfe, uint16_t flags) {
  struct rt_cos_fqstats_msg q = {};
  q.hdr.version = 97;
  q.hdr.type = RTM_COS_FQSTATS;
  q.hdr.op = static_cast<uint8_t>(op);
  q.hdr.seqno = 31;
  q.slot1 = s1;
  q.slot2 = s2;
  q.pfe = pfe;
  q.word6 = flags;
  struct rts_msg msg = {};
  msg.type = RTM_COS_FQSTATS;
  msg.u.rt_cos_fqstats_msg = &q;
  bytes out(512);
  out.resize(idr_encode_rts_msg_0(&msg, out.data(), 512));
  return out;
}

// The first counter of each reply, which tells which refresh it came from.
std::vector<uint64_t> fq_firsts(const std::vector<bytes> &recs) {
  std::vector<uint64_t> out;
  for (auto &r : recs) {
    struct rts_msg got = {};
    struct mbuf *mem = nullptr;
    EXPECT_GT(idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem), 0);
    if (got.type == RTM_COS_FQSTATS && got.u.rt_cos_fqstats_msg->stats_count == 1)
      out.push_back(got.u.rt_cos_fqstats_msg->stats[0].c1);
    rtsm_mbuf_free(mem);
  }
  return out;
}

// Requests within a second share one refresh unless one asks for fresh
// data; selectors past the platform's slots find nothing.
TEST_F(rtsock_cos, QueueStatisticsShareARefreshWithinASecond) {
  fq_asked = 0;
  fq_mode = 0;
  // A platform of 4 FPC slots with 2 engines each (start-up of the
  // platform layer does not run here).
  const int slots0 = qrv_router_max_fpc_slots, pfes0 = qrv_router_max_pfe_per_fpc;
  qrv_router_max_fpc_slots = 4;
  qrv_router_max_pfe_per_fpc = 2;
  fqstats_last_update = 0;
  ASSERT_EQ(put_msg(w_, fqstats_req(4, 1, 2, 0, 0)), 0);
  ASSERT_EQ(put_msg(w_, fqstats_req(4, 1, 2, 0, 0)), 0);
  EXPECT_EQ(fq_asked, 1) << "the second within the second reads the table";
  ASSERT_EQ(put_msg(w_, fqstats_req(4, 1, 2, 0, 2)), 0);
  EXPECT_EQ(fq_asked, 2) << "flag bit 1 forces a request";
  EXPECT_EQ(fq_firsts(records(w_)), (std::vector<uint64_t>{1000, 1000, 1000}))
      << "bit 1 also marks a relayed request, whose engines' counters go to the asking chassis, not the table";
  const uint8_t slots = static_cast<uint8_t>(qrv_router_max_fpc_slots);
  EXPECT_EQ(put_msg(w_, fqstats_req(4, slots, 0, 0, 2)), -ENOENT);
  EXPECT_EQ(put_msg(w_, fqstats_req(4, 1, 2, 2, 2)), -ENOENT) << "engine 2 of 2";
  EXPECT_EQ(put_msg(w_, fqstats_req(1, 1, 2, 0, 0)), -EOPNOTSUPP);

  // A request that does not wait answers nothing now; its reply follows
  // with the engines' counters, and the refresh is over.
  fq_mode = EWOULDBLOCK;
  fqstats_last_update = 0;
  ASSERT_EQ(put_msg(w_, fqstats_req(4, 1, 2, 1, 1)), 0);
  EXPECT_TRUE(records(w_).empty());
  EXPECT_NE(fqstats_request_pending, 0u);
  fq_mode = 0;
  EXPECT_EQ(engine_deliver(), 1);
  const uint64_t fresh = 1000u * static_cast<uint64_t>(fq_asked);
  auto later = records(w_);
  EXPECT_EQ(fq_firsts(later), (std::vector<uint64_t>{fresh}));
  ASSERT_EQ(later.size(), 1u);
  struct rts_msg got = {};
  struct mbuf *mem = nullptr;
  ASSERT_GT(idr_decode_rts_msg_0(&got, later[0].data(), static_cast<uint32_t>(later[0].size()), rts_idl_alloc, &mem), 0);
  EXPECT_EQ(got.u.rt_cos_fqstats_msg->hdr.seqno, 31u) << "the asker's sequence";
  EXPECT_EQ(got.u.rt_cos_fqstats_msg->pfe, 1);
  rtsm_mbuf_free(mem);
  EXPECT_EQ(fqstats_request_pending, 0u);
  EXPECT_NE(fqstats_last_update, 0u);
  ASSERT_EQ(put_msg(w_, fqstats_req(4, 1, 2, 1, 0)), 0);
  EXPECT_EQ(fq_firsts(records(w_)), (std::vector<uint64_t>{fresh})) << "within the second: the table";
  qrv_router_max_fpc_slots = slots0;
  qrv_router_max_pfe_per_fpc = pfes0;
}

// The capabilities come later from the engines; a delete clears the
// store, tells the engines when the daemon asks, and reports the value.
TEST_F(rtsock_cos, InformationCapabilitiesAndClear) {
  bytes get = base(RTM_COS_INFO, 4, COS_INFO_LEN);
  ASSERT_EQ(req(get), 0);
  EXPECT_TRUE(records(w_).empty());
  ASSERT_EQ(cos_msg_info_status.requester, so_of(w_));
  EXPECT_EQ(cos_msg_info_status.sequence, 77u);
  // No engine is connected; one of listener 63 is owed and answers.
  cos_msg_info_status.peer_mask[1] = 1u << (kEngine - 32);
  bytes value(4, 0);
  be_at(value, 0, 0xabc, 4);
  EXPECT_EQ(engine_reply(COS_IPC_GET_CAPABILITIES, value), 0);
  auto got = records(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hdr_of(got[0]).rtm_op, 4);
  EXPECT_EQ(hdr_of(got[0]).rtm_seq, 77u);
  EXPECT_EQ(get_at<uint32_t>(got[0], 24), 0xabcu);
  EXPECT_EQ(engine_reply(COS_IPC_GET_CAPABILITIES, value), 0);
  EXPECT_TRUE(records(w_).empty()) << "a peer that owed nothing answers nobody";

  const int other = sub(1ull << RTS_KIND_COS, 4242);
  ASSERT_EQ(req(class_msg(1, 310, 8, 2, {1})), 0);
  ASSERT_EQ(req(red_msg(1, 4)), 0);
  records(other);
  // The engine side of a device drops its RED options.
  struct if_pfe_ifd_context engine = {};
  memset(engine.opts.red_opts, 7, sizeof engine.opts.red_opts);
  dev_->ifd_pfe = &engine;
  bytes del = base(RTM_COS_INFO, 3, COS_INFO_LEN);
  put_at<uint32_t>(del, 16, 12);
  put_at<uint32_t>(del, 24, 0x77);
  const int deleted = req(del);
  dev_->ifd_pfe = nullptr;
  ASSERT_EQ(deleted, 0);
  EXPECT_EQ(cos_class_list, nullptr);
  EXPECT_EQ(cos_red_list, nullptr);
  EXPECT_EQ(rts_cos_get_cosinfo(310), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(engine.opts.red_opts, engine.opts.red_opts + 8), std::vector<uint8_t>(8, 0))
      << "originator 12 clears the engines too";
  got = cos_records(other);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(hdr_of(got.back()).rtm_type, RTM_COS_INFO);
  EXPECT_EQ(get_at<uint32_t>(got.back(), 24), 0x77u);
}

// The global container: one at a time, its table checked, and without
// it every parent lookup says so.
TEST_F(rtsock_cos, GlobalContainerAndItsAbsence) {
  bytes add = base(RTM_COS_GLOBAL, 1, COS_GLOBAL_LEN, 4 + 16);
  put_at<uint32_t>(add, 28, 4 + 16);
  add[32] = 1;
  add[33] = 1;
  put_at<uint16_t>(add, 36, 2);
  ASSERT_EQ(req(add), 0);
  EXPECT_EQ(req(add), -EEXIST);
  bytes got = reply(base(RTM_COS_GLOBAL, 4, COS_GLOBAL_LEN, 4));
  EXPECT_EQ(got.size(), 56u);
  EXPECT_EQ(get_at<uint16_t>(got, 36), 2);
  bytes bad = add;
  put_at<uint32_t>(bad, 28, 4 + 8);
  bad[6] = 2;
  EXPECT_EQ(req(bad), -EINVAL) << "byte count not 4 + 8 x count";
  bytes del = add;
  del[6] = 3;
  ASSERT_EQ(req(del), 0);
  EXPECT_EQ(cos_global_cont, nullptr);

  const int rd = reader();
  ASSERT_EQ(req(red_msg(1, 4)), 0);
  EXPECT_EQ(cos_records(rd).size(), 1u);
  EXPECT_TRUE(logged("rts_cos_global_depend: Missing forwarding class to queue container!"));
}

}  // namespace
}  // namespace rtst
