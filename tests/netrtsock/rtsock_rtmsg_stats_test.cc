// Statistics requests of routes and route classes through routing
// sockets. Routes live in one IPv4 table the test installs (its counters
// moved by lookups); the route-class cases find their units in a small
// stand-in unit table and their counters at a stand-in engine that
// records each query and answers what the case gave it.
#include <map>
#include <string>

#include "idl/ifmsg_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var_req.h"
#include "net/nh_index.h"
#include "net/nh_unilist.h"
#include "net/rt_nexthop.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_request.h"
#include "net/route_table.h"
#include "netpfe/rt_pfestat.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_nhstats.h"
#include "netrtsock/rts_rtclassstats.h"
#include "netrtsock/rts_rtstatsreq.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ntbl.h"
#include "rts_fixture.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "nettag/tag_stats.h"

extern "C" {
// Process-wide switch that the chassis cases set to 5. The fixtures that touch it put it back to 0
// in TearDown, so a later test starts again on a board without engines.
extern uint32_t qrv_re_type;
// With the linker's symbol wrapping, calls to rt_table_get land in the __wrap_ function below, and
// this name reaches the real one.
struct rtb *__real_rt_table_get(int af, uint16_t id);
}

namespace {
// Points at the running fixture's own table_ member, so TearDown must set it back to null before
// that object goes away.
struct rtb *g_table;

// ---- the stand-in units ----
struct test_unit {
  // ifl_dev and ifl_iffs are set to point back into this same block, so a unit must stay where it
  // was allocated. That is why the map holds pointers and not values.
  ifd_t ifd;
  ifl_t ifl;
  iff_t iff[2];
};
// Keyed by unit index. The map owns the units: the fixture's TearDown deletes them and then clears
// it.
std::map<uint32_t, test_unit *> g_units;

// ---- the stand-in engine of route-class counters ----
struct rtcs_query {
  // The cases see 10 here for destination classes and 11 for reverse-path checks.
  int code;
  uint16_t index;
  // Index of the unit, not its SNMP index: 70 and not 501 in these cases.
  uint32_t ifl;
  uint8_t af;
  bool clear;
};
std::vector<rtcs_query> g_queries;
std::vector<std::pair<uint16_t, uint8_t>> g_answer;  // (class index, counter fill byte)
int g_answer_error;
}  // namespace

extern "C" {
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  // Just the one family and id pair is answered here. Other lookups go on to the real function, so
  // a request for table 5 or for family 6 still ends in ENOPROTOOPT.
  if (g_table != nullptr && af == g_table->rtb_af && id == g_table->rtb_id) return g_table;
  return __real_rt_table_get(af, id);
}

int __wrap_ifl_request(int op, struct ifl_msg *msg, struct iflconfig_req *req, ifl_t **out) {
  if (op != IFOP_GET) return EOPNOTSUPP;
  *out = nullptr;
  for (auto &[index, u] : g_units) {
    // A nonzero index decides alone. The name counts only when the index is 0, and then the
    // subunit must match too, so "ge-0/0/0" with unit 3 finds the unit of index 70.
    const bool by_index = msg->ifl.idx != 0 && msg->ifl.idx == index;
    const bool by_name = msg->ifl.idx == 0 && msg->ifd_name != nullptr &&
                         strcmp(reinterpret_cast<char *>(msg->ifd_name), u->ifd.ifd_name) == 0 &&
                         req->ilr_subunit == u->ifl.ifl_subunit;
    if (by_index || by_name) *out = &u->ifl;
  }
  // A unit that is not found is still a success, with a null *out. The handler has to turn that
  // null into the ENOENT that the request for unit 71 expects.
  return 0;
}

int __wrap_dfw_pfe_rt_stats_get(int code, uint16_t index, uint32_t ifl, uint8_t af, uint8_t, struct mbuf **answer,
                         struct iff *) {
  // Recorded before the checks below, so deferred and failing queries count as well. The deferred
  // case relies on this when it expects a third query.
  g_queries.push_back({code, index, ifl, af, false});
  *answer = nullptr;
  // The handler must have its query published on the current control block while it calls the
  // engines. If it is absent or carries another message type, EFAULT comes back and the case
  // fails.
  auto *q = static_cast<const rts_pfe_query *>(current_rtcb->rtcb_pfestati);
  if (q == nullptr || q->pq_msgtype != 29) return EFAULT;
  // Bit 0 of the query options asks for a deferred answer. The handler is expected to report
  // success to the daemon here and send no record.
  if (q->pq_options & 0x01) return EAGAIN;  // the engines answer later
  if (g_answer_error != 0) return g_answer_error;
  // Twenty records a packet, as the engines' replies arrive.
  struct mbuf **tail = answer;
  // 40 answers make two packets, records 0 to 19 and 20 to 39, chained through m_nextpkt. With no
  // answers the loop does not run and the caller gets success with a null chain.
  for (size_t i = 0; i < g_answer.size(); i += 20) {
    struct mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    // Both lengths start at 0 because m_copyback below appends at the current packet length and
    // raises it by one record per call.
    m->m_len = m->m_pkthdr.len = 0;
    for (size_t j = i; j < g_answer.size() && j < i + 20; j++) {
      uint8_t rec[RTCS_ANSWER_REC] = {};
      // The index is copied as it lies in memory, in the same byte order that ntbl_request
      // returned it, so the handler can match it to its class entry.
      memcpy(rec + RTCS_ANSWER_INDEX, &g_answer[j].first, 2);
      // One repeated byte fills all 24 counter bytes, so a reply shows by any byte of its counters
      // which class they came from.
      memset(rec + RTCS_ANSWER_COUNTERS, g_answer[j].second, 24);
      m_copyback(m, m->m_pkthdr.len, RTCS_ANSWER_REC, rec);
    }
    *tail = m;
    // Moves on to the link of the packet just stored, so the next one is appended and the engines'
    // order is kept.
    tail = &m->m_nextpkt;
  }
  return 0;
}

// The engines' next-hop query: what it was handed; it answers at once
// with the kernel's counts plus what the case adds.
struct nh_query {
  struct socket *so;
  uint32_t seq;
  // The indexes are copied out of the caller's array, so the test can compare them after the
  // handler has returned.
  std::vector<uint32_t> indexes;
  uint64_t packets, bytes;
} g_nh_query;
// Reset by the fixture's SetUp. The chassis case uses it to tell a reply sent by the kernel alone
// from one that went through the engines.
int g_nh_queries;
// Added to the packet count only; the byte count goes back as it came.
uint64_t g_engine_packets;

int __wrap_rt_pfe_nh_get_stats(struct socket *so, uint32_t seq, uint32_t count, struct rnh *first,
                               const uint32_t *indexes, uint64_t packets, uint64_t bytes) {
  g_nh_queries++;
  g_nh_query = {so, seq, std::vector<uint32_t>(indexes, indexes + count), packets, bytes};
  // The reply is sent from inside the query, so it is already in the socket when the handler
  // returns. With 7 kernel packets and 1000 added here the daemon reads 1007.
  rts_rnhsm_reply(so, first, packets + g_engine_packets, bytes, seq);
  return 0;
}

// What the next-hop lookup by unit and gateway saw of the request.
struct index_obj {  // one entry of the request's replication set
  // Laid over the entries of rtcb_addi, so its size and field order must match what the handler
  // stores there. Otherwise reading entry 6 would pick up the wrong bytes.
  uint32_t kind, slot, value;
};
// A copy of the control block's state at the moment of the lookup. It has to be a copy, because
// the handler clears those pointers before it returns.
struct lookup_view {
  uint8_t type;
  uint8_t addi_valid;
  index_obj slot6;
  uint16_t qflags, qtype;
};
std::vector<lookup_view> g_lookups;
int __real_rt_nhfind(struct rtb *, uint32_t, const void *, uint8_t, uint8_t, nh_idx_t, uint8_t, const void *,
                     rnh_t **, const uint8_t *, uint8_t, int);
int __wrap_rt_nhfind(struct rtb *rtb, uint32_t ifl, const void *gw, uint8_t flags, uint8_t extra, nh_idx_t index,
                     uint8_t kind, const void *detail, rnh_t **out, const uint8_t *tag, uint8_t af, int host) {
  struct rtcb *rp = current_rtcb;
  // Zeroed first, so a lookup made without a current control block is still recorded, but with
  // zeros that the bracket test would reject.
  lookup_view v = {};
  if (rp != nullptr) {
    v.type = rp->rtcb_type;
    v.addi_valid = rp->rtcb_addi_valid;
    if (rp->rtcb_addi != nullptr) v.slot6 = static_cast<index_obj *>(rp->rtcb_addi)[6];
    // The comma joins both assignments into one statement, so both depend on the query pointer
    // being set.
    if (auto *q = static_cast<const rts_pfe_query *>(rp->rtcb_pfestati)) v.qflags = q->pq_options, v.qtype = q->pq_msgtype;
  }
  g_lookups.push_back(v);
  // The wrapper only observes: the real lookup gets the arguments unchanged and its result decides
  // the request.
  return __real_rt_nhfind(rtb, ifl, gw, flags, extra, index, kind, detail, out, tag, af, host);
}

// Per-label next hops of a label: those the case lists for its word.
std::map<uint32_t, std::vector<uint32_t>> g_label_nhs;
extern "C" unsigned __wrap_tag_find_aggregate_stats_nhs(uint32_t label, uint32_t *indexes, unsigned capacity, rnh_t *nh) {
  // A label the case did not list gets an empty entry from operator[], so its expansion holds at
  // most the next hop that carries it.
  std::vector<uint32_t> v = g_label_nhs[label];
  if (nh != nullptr) v.push_back(nh->rnh_index);
  // Writing stops at the capacity and is skipped for a null array, yet the return value is the
  // full count. A caller can therefore ask for the size first and fetch the indexes in a second
  // call.
  for (unsigned i = 0; i < v.size() && i < capacity && indexes != nullptr; i++) indexes[i] = v[i];
  return static_cast<unsigned>(v.size());
}

int __wrap_dfw_pfe_rt_stats_clear(int code, uint16_t index, uint32_t ifl, uint8_t af, struct iff *) {
  // The clear flag tells this record from a get in the shared query list. A clear has no answer
  // packets to hand back.
  g_queries.push_back({code, index, ifl, af, true});
  return 0;
}
}

namespace rtst {
namespace {

// Goes through memcpy because the offsets need not suit the type: the 64-bit counter at offset 52
// is not a multiple of 8. There is no bounds check, so the tests assert the record's size before
// they read from it.
template <typename T>
T at(const bytes &b, size_t off) {
  T v{};
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// ---------------------------------------------------------------- routes

struct rtsm_req {
  int version = RTS_RTSM_VERSION;
  int op = RTM_OP_GET;
  uint32_t len = 0;  // 0: exactly what the parts need
  uint16_t fixlen = RTS_RTSM_FIXLEN;
  uint8_t af = 2;
  uint16_t table = 0;
  uint8_t type = RTT_USER;
  uint16_t plen = 24;
  // Held in host order; rtsm() swaps it when it writes the prefix word.
  uint32_t prefix = 0x0a010200;
  uint8_t source = RT_STATS_KERNEL;
  uint16_t qflags = 0, qparam = 0;
};

bytes rtsm(const rtsm_req &r) {
  // Prefix bits rounded up to whole 32-bit words: /24 gives (24 + 31) / 32 = 1 word, and /0 gives
  // 31 / 32 = 0.
  const uint32_t words = (r.plen + 31u) / 32u;
  const uint32_t need = r.fixlen + 4 * words;
  // The length does not fall below the full fixed size unless a case sets it. A 24-byte fixed part
  // with a /0 needs 24 bytes but is sent padded to the full size.
  const uint32_t len = r.len != 0 ? r.len : (need > RTS_RTSM_FIXLEN ? need : RTS_RTSM_FIXLEN);
  bytes b = legacy(4, r.op, len, r.version, 31);
  rts_rtsm_msg m = {};
  // The header that legacy() wrote is read into the struct first, so that writing the struct back
  // below keeps it. Both copies stop at the shorter of message and struct, which lets a case ask
  // for a 40-byte message.
  memcpy(&m, b.data(), len < sizeof m ? len : sizeof m);
  m.rtm_fixlen = r.fixlen;
  m.rtsm_source = r.source;
  m.rtsm_table_id = r.table;
  m.rtsm_af = r.af;
  m.rtsm_rt_type = r.type;
  m.rtsm_plen = r.plen;
  m.rtsm_qflags = r.qflags;
  m.rtsm_qparam = r.qparam;
  memcpy(b.data(), &m, len < sizeof m ? len : sizeof m);
  // Words that would pass the end of the message are left out. With a length of 48 and a /24 the
  // header still announces a prefix that the message does not hold, which is what the EMSGSIZE row
  // needs.
  for (uint32_t w = 0; w < words && r.fixlen + 4 * (w + 1) <= len; w++) {
    // The prefix fills the first word, which is enough for IPv4; further words are zero.
    const uint32_t be = w == 0 ? __builtin_bswap32(r.prefix) : 0;
    memcpy(b.data() + r.fixlen + 4 * w, &be, 4);
  }
  return b;
}

// Installs one IPv4 table with id 0 that the wrapped table lookup finds, and undoes the global
// settings the cases make.
class rtmsg_stats : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    table_.rtb_af = 2;
    table_.rtb_id = 0;
    // The table is set up with a permanent /0 route. On failure the assertion leaves SetUp early,
    // so g_table stays null and no handler meets a half-made table.
    ASSERT_EQ(rn_init(&table_, 0, rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr)), 0);
    g_table = &table_;
  }
  void TearDown() override {
    // The callback frees the routes still in the table, so a test does not free what it added.
    rn_free(&table_, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    g_table = nullptr;
    table_ = {};
    // This setting and the statistics function below belong to the process and not to the fixture.
    // Left in place, they would send the next test's requests to engines it does not expect.
    qrv_re_type = 0;
    rt_table_register_stats(2, nullptr);
    Rts::TearDown();
  }
  // A counted route carrying `packets` lookups of 100 bytes each.
  rtentry_t *route(uint32_t key, uint16_t plen, int packets, uint8_t type = RTT_USER) {
    // The key is spelled out most significant byte first, the order the table and the lookup
    // record share.
    uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    rtentry_t *rt = rt_alloc(plen, k, type, 0, RTF_COUNTERS, nullptr, nullptr);
    EXPECT_EQ(rn_add(&table_, rt), 0);
    for (int i = 0; i < packets; i++) {
      // A minimal packet record whose destination is the route's own prefix address. The lookup
      // therefore lands on this route, unless a longer prefix also covers that address.
      uint8_t rec[RT_LOOKUP_KEY_OFF + 4] = {};
      // Puts 100 in the second byte of the length field, so three lookups leave 3 packets and 300
      // bytes on the route.
      rec[RT_LOOKUP_LEN_OFF + 1] = 100;
      memcpy(rec + RT_LOOKUP_KEY_OFF, k, 4);
      (void)rt_lookup_internal(&table_, rec, nullptr);
    }
    // The table owns the route; the pointer is for changing fields or comparing.
    return rt;
  }
  struct rtb table_ = {};
};

TEST_F(rtmsg_stats, RouteRequestErrors) {
  route(0x0a010200, 24, 0);
  // Without RTF_COUNTERS the route is found but has nothing to report, which must give
  // EPROTONOSUPPORT and not ENOENT.
  rtentry_t *plain = rt_alloc(24, "\x0a\x01\x03", RTT_USER, 0, 0, nullptr, nullptr);
  ASSERT_EQ(rn_add(&table_, plain), 0);
  struct row {
    const char *what;
    rtsm_req r;
    int error;
  };
  // Starts from the valid default request and applies one change, so the error can be put down to
  // that change.
  auto with = [](auto f) {
    rtsm_req r;
    f(r);
    return r;
  };
  // Two limits apply to the fixed part: version 99 needs 48 bytes, while version 98 is refused at
  // 20 and accepted at 24 in the next test. In the parameter row, 0x400 has its low 10 bits clear,
  // whereas 0x401 passes in the next test.
  const row rows[] = {
      {"a version-99 request shorter than 48 bytes", with([](rtsm_req &r) { r.len = 40; r.fixlen = 24; r.plen = 0; }),
       EMSGSIZE},
      {"a version-99 fixed part below 48", with([](rtsm_req &r) { r.fixlen = 44; }), EINVAL},
      {"a fixed part below the header", with([](rtsm_req &r) { r.version = 98; r.fixlen = 20; r.plen = 0; }), EINVAL},
      {"a length short of the prefix", with([](rtsm_req &r) { r.len = 48; }), EMSGSIZE},
      {"a family above 61", with([](rtsm_req &r) { r.af = 62; }), ENOPROTOOPT},
      {"a missing table", with([](rtsm_req &r) { r.table = 5; }), ENOPROTOOPT},
      {"an add", with([](rtsm_req &r) { r.op = RTM_OP_ADD; }), EOPNOTSUPP},
      {"a parameter without its low 10 bits", with([](rtsm_req &r) { r.qflags = 2; r.qparam = 0x400; }), EINVAL},
      {"no such route", with([](rtsm_req &r) { r.prefix = 0x0a010400; }), ENOENT},
      {"a route without counters", with([](rtsm_req &r) { r.prefix = 0x0a010300; }), EPROTONOSUPPORT},
      {"engines asked on a board without engines", with([](rtsm_req &r) { r.source = RT_STATS_PFE; }), EOPNOTSUPP},
  };
  int fd = rts();
  for (const row &c : rows) {
    // put_msg returns a negative errno, hence the sign.
    EXPECT_EQ(put_msg(fd, rtsm(c.r)), -c.error) << c.what;
    EXPECT_TRUE(records(fd).empty()) << c.what;
  }
  // Refused requests have to clean up like successful ones: neither the current control block nor
  // its query pointer may stay set.
  EXPECT_EQ(rts_current_rtcb(), nullptr);
  EXPECT_EQ(rtcb_of(fd)->rtcb_pfestati, nullptr);
}

TEST_F(rtmsg_stats, KernelCountersAnswerAtOnce) {
  route(0x0a010200, 24, 3);
  route(0x0a010000, 16, 0);
  int fd = rts();
  rtsm_req r;
  // Bit 1 makes the handler look at the parameter, and 0x401 & 0x3ff = 1 is accepted. The reply
  // shows these flags as 0x02 | 0x01 = 0x03.
  r.qflags = 0x02;
  r.qparam = 0x401;
  bytes q = rtsm(r);
  q[26] = 0;  // table id 0, as the request's bytes the reply keeps
  q[46] = 0x5a;
  ASSERT_EQ(put_msg(fd, q), 0);
  auto got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  const bytes &a = got[0];
  // 48 + 4 + 28 = 80, so the statistics block starts at offset 52.
  ASSERT_EQ(a.size(), 80u) << "48 + one prefix word + one block";
  EXPECT_EQ(at<uint32_t>(a, 8), 80u);
  EXPECT_EQ(a[4], 99);
  EXPECT_EQ(a[5], 4);
  EXPECT_EQ(a[6], RTM_OP_GET);
  EXPECT_EQ(at<uint32_t>(a, 12), 31u) << "the request's sequence";
  EXPECT_EQ(at<uint32_t>(a, 16), 0u);
  EXPECT_EQ(at<uint16_t>(a, 20), 48);
  EXPECT_EQ(a[23], RT_STATS_KERNEL);
  EXPECT_EQ(a[28], 2);
  EXPECT_EQ(a[29], RTT_USER);
  EXPECT_EQ(at<uint16_t>(a, 34), 24);
  // Length of the statistics block alone, the 80 bytes of the record less the 52 before it.
  EXPECT_EQ(a[40], 28);
  EXPECT_EQ(at<uint16_t>(a, 44), 0x03) << "the request's query flags, bit 0 forced on";
  EXPECT_EQ(a[46], 0x5a) << "bytes the reply does not write keep the request's";
  EXPECT_EQ(at<uint32_t>(a, 48), __builtin_bswap32(0x0a010200u));
  EXPECT_EQ(at<uint64_t>(a, 52), 300u) << "bytes";
  EXPECT_EQ(at<uint64_t>(a, 60), 3u) << "packets";
  EXPECT_EQ(a[68], 1);
  EXPECT_EQ(a[69], 3);

  // A get-next from the /16 answers the route after it.
  r.op = RTM_OP_GETNEXT;
  r.plen = 16;
  r.prefix = 0x0a010000;
  r.qflags = 0;
  // The /16 exists too, so a reply with prefix length 24 shows that get-next steps past the route
  // it is given.
  ASSERT_EQ(put_msg(fd, rtsm(r)), 0);
  got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][6], RTM_OP_GETNEXT);
  EXPECT_EQ(at<uint16_t>(got[0], 34), 24);

  // An old layout with a 24-byte fixed part is still read.
  route(0, 0, 1);
  r = {};
  r.version = 98;
  r.fixlen = 24;
  r.plen = 0;
  ASSERT_EQ(put_msg(fd, rtsm(r)), 0);
  got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  // The reply has the full 48-byte fixed part although the request's was 24: 48 + 28 = 76. Without
  // a prefix word the block starts at 48 and its packet count is at 56.
  EXPECT_EQ(got[0].size(), 76u) << "no prefix word for /0";
  EXPECT_EQ(at<uint64_t>(got[0], 56), 1u);
}

// The engines' statistics function of the family: it keeps the request
// and the socket the way the engines' query does, and says the answer
// follows.
struct rt_pfestat_req g_pending;
rtentry_t *g_pending_rt;
// Runs inside the handler, while current_rtcb and the message are still valid, and keeps what a
// later reply needs.
int keep_query(struct rtb *, rtentry_t *rt, void *) {
  g_pending.rpr_so = current_rtcb->rtcb_socket;
  // m_copypacket makes a second packet over the same data, so the request outlives the handler's
  // own release of it. The test frees this copy at its end.
  g_pending.rpr_req = m_copypacket(current_rtcb->rtcb_curmsg, M_NOWAIT);
  g_pending_rt = rt;
  auto *q = static_cast<const rts_pfe_query *>(current_rtcb->rtcb_pfestati);
  // Success needs a published query of message type 4 with option bit 0 set. Otherwise EFAULT
  // comes back through put_msg, so the check needs no assertion here.
  return q != nullptr && q->pq_msgtype == 4 && (q->pq_options & 1) ? 0 : EFAULT;
}

TEST_F(rtmsg_stats, EngineCountersFollowLater) {
  rtentry_t *rt = route(0x0a010200, 24, 2);
  qrv_re_type = 5;
  rt_table_register_stats(2, keep_query);
  int fd = rts();
  rtsm_req r;
  r.source = RT_STATS_BOTH;
  ASSERT_EQ(put_msg(fd, rtsm(r)), 0);
  EXPECT_TRUE(records(fd).empty()) << "no reply until the engines answer";
  // The rest of the test writes through rt and expects the saved request to belong to it, so going
  // on without this match would make no sense.
  ASSERT_EQ(g_pending_rt, rt);

  struct {
    uint8_t statfam;
    // The two values of the statistics family byte differ by one more 28-byte block: 80 + 28 =
    // 108.
    size_t len;
  } cases[] = {{2, 80}, {27, 108}};
  for (auto c : cases) {
    rt->rt_statfam = c.statfam;
    struct rt_pfestat_req q = g_pending;
    // The reply consumes the packet it is given, so each round works on its own copy and g_pending
    // stays usable for the next.
    q.rpr_req = m_copypacket(g_pending.rpr_req, M_NOWAIT);
    q.rpr_flags = 0x01;
    // Both counter pairs are filled in each round. The second pair shows up only in the 108-byte
    // reply.
    q.rpr_bytes[0] = 1000, q.rpr_packets[0] = 10;
    q.rpr_bytes[1] = 2000, q.rpr_packets[1] = 20;
    rt_pfe_rts_reply(rt, &q);
    EXPECT_EQ(q.rpr_req, nullptr) << "the saved request became the reply";
    auto got = records(fd);
    ASSERT_EQ(got.size(), 1u);
    const bytes &a = got[0];
    ASSERT_EQ(a.size(), c.len) << "family byte " << int(c.statfam);
    EXPECT_EQ(at<uint32_t>(a, 8), c.len);
    EXPECT_EQ(at<uint32_t>(a, 12), 31u);
    EXPECT_EQ(a[23], RT_STATS_BOTH);
    EXPECT_EQ(a[40], c.len == 80 ? 28 : 56);
    EXPECT_EQ(at<uint64_t>(a, 52), 1000u);
    EXPECT_EQ(at<uint64_t>(a, 60), 10u);
    EXPECT_EQ(a[68], 0x03) << "the engines' flags with bit 1";
    EXPECT_EQ(a[69], 3);
    // The second block starts at 52 + 28 = 80 and its packet count is 8 bytes further on.
    if (c.len == 108) EXPECT_EQ(at<uint64_t>(a, 88), 20u);
  }

  // No room in the socket: the reply is dropped. No socket: nothing.
  struct socket *so = rtcb_of(fd)->rtcb_socket;
  const u_int hiwat = so->so_rcv.sb_hiwat;
  // A limit of 40 bytes is below either reply size, so the record cannot be queued. The old limit
  // is put back before the next check, which would otherwise pass for the wrong reason.
  so->so_rcv.sb_hiwat = 40;
  struct rt_pfestat_req q = g_pending;
  q.rpr_req = m_copypacket(g_pending.rpr_req, M_NOWAIT);
  rt_pfe_rts_reply(rt, &q);
  so->so_rcv.sb_hiwat = hiwat;
  EXPECT_TRUE(records(fd).empty());
  q = g_pending;
  // This call is handed g_pending's own packet and not a copy. The test frees that packet just
  // afterwards, so it relies on the path without a socket leaving it alone.
  q.rpr_so = nullptr;
  rt_pfe_rts_reply(rt, &q);
  EXPECT_TRUE(records(fd).empty());
  m_freem(g_pending.rpr_req);
  g_pending = {};
}

// ---------------------------------------------------------------- route classes

struct rtcsm_req {
  // Unlike the route request, these defaults name no unit, so a case must set the unit's index or
  // its name and subunit.
  int op = RTM_OP_GET;
  uint8_t kind = RTCS_KIND_DEST;
  uint32_t ifl = 0;
  uint16_t cls = 0;
  uint32_t unit = 0;
  uint8_t af = 2;
  std::string classname, unitname;
  uint16_t qflags = 0;
  uint32_t len = 0;  // 0: what the parts need
  uint16_t fixlen = RTS_RTCSM_FIXLEN;
};

bytes rtcsm(const rtcsm_req &r) {
  // Rounds up to a multiple of 4: the 9 bytes of "ge-0/0/0" with its NUL take 12.
  auto pad = [](size_t n) { return (n + 3) & ~size_t{3}; };
  // A name's length includes its NUL, while an empty name has length 0 and takes no space.
  const size_t cl = r.classname.empty() ? 0 : r.classname.size() + 1;
  const size_t ul = r.unitname.empty() ? 0 : r.unitname.size() + 1;
  const uint32_t len = r.len != 0 ? r.len : static_cast<uint32_t>(r.fixlen + pad(cl) + pad(ul));
  bytes b = legacy(29, r.op, len, 98, 44);
  rts_rtcsm_msg m = {};
  memcpy(&m, b.data(), len < sizeof m ? len : sizeof m);
  m.rtm_fixlen = r.fixlen;
  m.rtcs_ifl_index = r.ifl;
  m.rtcs_class = r.cls;
  m.rtcs_unit = r.unit;
  m.rtcs_af = r.af;
  m.rtcs_classlen = static_cast<uint8_t>(cl);
  m.rtcs_unitlen = static_cast<uint8_t>(ul);
  m.rtcs_kind = r.kind;
  m.rtcs_qflags = r.qflags;
  memcpy(b.data(), &m, len < sizeof m ? len : sizeof m);
  // Names are copied only when both fit. With a length of 52 and "ge-0/0/0" the parts need 48 + 12
  // = 60, so the message announces a 9-byte name it does not carry, for the EMSGSIZE row.
  if (r.fixlen + pad(cl) + pad(ul) <= len) {
    memcpy(b.data() + r.fixlen, r.classname.c_str(), cl);
    // The unit name follows the padded class name, so it starts on a 4-byte boundary.
    memcpy(b.data() + r.fixlen + pad(cl), r.unitname.c_str(), ul);
  }
  return b;
}

// Provides one unit with an IPv4 and an IPv6 family, plus helpers that fill and empty the class
// name tables. Those tables are global, so TearDown has to empty them.
class rtmsg_class_stats : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // This state lives as long as the process, so it is set up for the first test that finds it
    // absent and reused by later ones.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFSTATE_NTBL) == nullptr) rts_ntbl_ifstate_init(nullptr);
    // ge-0 unit 3 (index 70, SNMP index 501): IPv4 counting source
    // classes and reverse-path checks, IPv6 counting destination classes.
    auto *u = new test_unit{};
    strcpy(u->ifd.ifd_name, "ge-0/0/0");
    u->ifl.ifl_index = 70;
    u->ifl.ifl_subunit = 3;
    u->ifl.ifl_snmp_index = 501;
    u->ifl.ifl_dev = &u->ifd;
    u->iff[0] = {};
    u->iff[0].iff_af = 2;
    u->iff[0].iff_flags = IFFF_CLASS1 | IFFF_RPF;
    u->iff[0].iff_next = &u->iff[1];
    u->iff[1].iff_af = 6;
    u->iff[1].iff_flags = IFFF_CLASS2;
    u->ifl.ifl_iffs = &u->iff[0];
    g_units[70] = u;
    // The recorded queries and prepared answers are globals and would otherwise carry over from
    // the previous test.
    g_queries.clear();
    g_answer.clear();
    g_answer_error = 0;
  }
  void TearDown() override {
    // Table 1 holds the source class names and table 2 the destination class names.
    for (uint8_t t : {1, 2})
      while (ntbl_entry *e = ntbl_find(t, nullptr)) {
        // The entry stores its index with the two bytes the other way round from what ntbl_request
        // takes: 0x0001 becomes 0x0100. Without the swap the delete would name another class.
        uint16_t idx = static_cast<uint16_t>(e->ne_index << 8 | e->ne_index >> 8);
        uint32_t len = 0;
        const char *n = nullptr;
        // A failed delete leaves TearDown through the assertion; otherwise the loop would find the
        // same entry again without end.
        ASSERT_EQ(ntbl_request(RTM_OP_DELETE, t, &idx, &len, &n, nullptr, nullptr), 0);
      }
    for (auto &[i, u] : g_units) delete u;
    g_units.clear();
    Rts::TearDown();
  }
  // Passes index 0 in and returns the one the table wrote back. The value keeps the byte order of
  // the messages, so tests compare it with reply bytes directly.
  uint16_t add_class(uint8_t table, const std::string &name) {
    uint16_t idx = 0;
    uint32_t len = static_cast<uint32_t>(name.size());
    const char *n = name.c_str();
    EXPECT_EQ(ntbl_request(RTM_OP_ADD, table, &idx, &len, &n, nullptr, nullptr), 0);
    return idx;
  }
  void drop_class(uint8_t table, uint16_t idx) {
    uint32_t len = 0;
    // With no name given, the entry to delete is chosen by its index.
    const char *n = nullptr;
    ASSERT_EQ(ntbl_request(RTM_OP_DELETE, table, &idx, &len, &n, nullptr, nullptr), 0);
  }
};

TEST_F(rtmsg_class_stats, RequestErrors) {
  // One destination class exists, so the unknown name in the rows fails by comparison and not
  // because the table is empty.
  add_class(2, "gold");
  struct row {
    const char *what;
    rtcsm_req r;
    int error;
  };
  // Unit 70 with family 6 and the default destination kind is a valid combination, so each row
  // fails by its own change.
  auto with = [](auto f) {
    rtcsm_req r;
    r.ifl = 70;
    r.af = 6;
    f(r);
    return r;
  };
  const row rows[] = {
      {"a request over 2048 bytes", with([](rtcsm_req &r) { r.len = 2052; }), EMSGSIZE},
      {"a request below 48 bytes", with([](rtcsm_req &r) { r.len = 44; r.fixlen = 24; }), EMSGSIZE},
      {"a fixed part below the header", with([](rtcsm_req &r) { r.fixlen = 20; r.len = 48; }), EINVAL},
      {"names past the length", with([](rtcsm_req &r) { r.unitname = "ge-0/0/0"; r.len = 52; }), EMSGSIZE},
      {"a get-next", with([](rtcsm_req &r) { r.op = RTM_OP_GETNEXT; }), EOPNOTSUPP},
      {"class kind 4", with([](rtcsm_req &r) { r.kind = 4; }), EINVAL},
      {"no unit named", with([](rtcsm_req &r) { r.ifl = 0; }), EINVAL},
      {"a missing unit", with([](rtcsm_req &r) { r.ifl = 71; }), ENOENT},
      {"a family without destination classes", with([](rtcsm_req &r) { r.af = 2; }), ENOENT},
      {"an unknown class name", with([](rtcsm_req &r) { r.classname = "lead"; }), ENOENT},
      {"source classes of a family counting only destinations", with([](rtcsm_req &r) { r.kind = 1; }), ENOENT},
  };
  int fd = rts();
  for (const row &c : rows) {
    EXPECT_EQ(put_msg(fd, rtcsm(c.r)), -c.error) << c.what;
    EXPECT_TRUE(records(fd).empty()) << c.what;
  }
  EXPECT_TRUE(g_queries.empty()) << "no refused request reached the engines";
  EXPECT_EQ(rtcb_of(fd)->rtcb_pfestati, nullptr);
}

TEST_F(rtmsg_class_stats, AllDestinationClassesLeaveOutDeletedOnes) {
  const uint16_t gold = add_class(2, "gold");
  const uint16_t gone = add_class(2, "bronze");
  const uint16_t silver = add_class(2, "silver-plated");
  drop_class(2, gone);
  // The engine still reports counters for the dropped class, so leaving it out of the reply has to
  // come from the name table.
  g_answer = {{gold, 0x11}, {gone, 0x22}, {silver, 0x33}};
  int fd = rts();
  rtcsm_req r;
  // The unit is given by name and subunit with index 0, yet the engines must be asked for index
  // 70.
  r.unitname = "ge-0/0/0";
  r.unit = 3;
  r.af = 6;
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  ASSERT_EQ(g_queries.size(), 1u);
  EXPECT_EQ(g_queries[0].code, 10);
  EXPECT_EQ(g_queries[0].ifl, 70u);
  EXPECT_EQ(g_queries[0].af, 6);
  auto got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  const bytes &a = got[0];
  // 48, "ge-0/0/0\0" in 12, then entries of (4 + 32) & ~3 = 36 and
  // (13 + 32) & ~3 = 44 bytes.
  ASSERT_EQ(a.size(), 48u + 12 + 36 + 44);
  EXPECT_EQ(at<uint32_t>(a, 8), a.size());
  EXPECT_EQ(a[4], 98);
  EXPECT_EQ(a[5], 29);
  EXPECT_EQ(at<uint32_t>(a, 12), 44u);
  EXPECT_EQ(at<uint16_t>(a, 20), 48);
  EXPECT_EQ(at<uint32_t>(a, 24), 501u) << "the unit's SNMP index";
  EXPECT_EQ(at<uint16_t>(a, 28), 0) << "no single class";
  EXPECT_EQ(at<uint32_t>(a, 32), 3u);
  // Length of the class name, 0 because no single class was asked for. The byte after it is the
  // unit name's length with its NUL.
  EXPECT_EQ(a[37], 0);
  EXPECT_EQ(a[38], 9);
  EXPECT_EQ(a[39], RTCS_REPORT_DEST_ALL);
  // Length of the entries alone, 36 + 44.
  EXPECT_EQ(at<uint16_t>(a, 40), 80);
  EXPECT_STREQ(reinterpret_cast<const char *>(a.data() + 48), "ge-0/0/0");
  // An entry is its length in byte 0, the class index at 2, 24 counter bytes from 4 to 27 and the
  // name from 28. For "gold" that is 28 + 5 = 33, rounded up to 36.
  const uint8_t *e = a.data() + 60;
  EXPECT_EQ(e[0], 36);
  EXPECT_EQ(at<uint16_t>(a, 62), gold);
  EXPECT_EQ(e[4], 0x11);
  EXPECT_EQ(e[27], 0x11);
  EXPECT_STREQ(reinterpret_cast<const char *>(e + 28), "gold");
  e += 36;
  EXPECT_EQ(e[0], 44);
  // The second entry starts at 60 + 36 = 96, so its class index is at 98.
  EXPECT_EQ(at<uint16_t>(a, 98), silver);
  EXPECT_EQ(e[4], 0x33);
  EXPECT_STREQ(reinterpret_cast<const char *>(e + 28), "silver-plated");

  // The engines' layer finds the entry behind an answered index.
  EXPECT_NE(rtcs_get_ifs_for_stats_request(10, silver), nullptr);
  EXPECT_EQ(rtcs_get_ifs_for_stats_request(9, silver), nullptr) << "not a source class";
  EXPECT_EQ(rtcs_get_ifs_for_stats_request(11, silver), nullptr) << "reverse-path checks have no names";
}

TEST_F(rtmsg_class_stats, AllClassesContinueOverFurtherPackets) {
  std::vector<uint16_t> idx;
  for (int i = 0; i < 40; i++) {
    // The 50 filler characters make the reply long: 48 + 12 + 3520 = 3580 bytes.
    std::string name = "class-" + std::to_string(100 + i) + std::string(50, 'x');  // 59 characters
    idx.push_back(add_class(1, name));
    // The loop number serves as fill byte, so a lost, repeated or reordered entry shows at its
    // position in the reply. 40 answers span two of the engine's packets.
    g_answer.push_back({idx.back(), static_cast<uint8_t>(i)});
  }
  int fd = rts();
  rtcsm_req r;
  r.kind = RTCS_KIND_SOURCE;
  r.ifl = 70;
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  auto got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  const bytes &a = got[0];
  ASSERT_EQ(a.size(), 48u + 12 + 40 * 88) << "each entry (59 + 32) & ~3 bytes";
  EXPECT_EQ(at<uint32_t>(a, 8), a.size());
  EXPECT_EQ(a[39], RTCS_REPORT_SOURCE_ALL);
  EXPECT_EQ(at<uint16_t>(a, 40), 40 * 88);
  for (int i = 0; i < 40; i++) {
    const size_t off = 60 + 88 * static_cast<size_t>(i);
    ASSERT_EQ(a[off], 88) << i;
    EXPECT_EQ(at<uint16_t>(a, off + 2), idx[i]) << i;
    EXPECT_EQ(a[off + 4], i) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data() + off + 28)).substr(0, 9),
              "class-" + std::to_string(100 + i)) << i;
  }
}

TEST_F(rtmsg_class_stats, OneClassAndReversePathCounters) {
  // Longer than the reply has room for. The class must be found by its full 100 characters, while
  // the reply carries the first 63.
  const std::string longname(100, 'n');
  const uint16_t cls = add_class(1, longname);
  g_answer = {{cls, 0x44}};
  int fd = rts();
  rtcsm_req r;
  r.kind = RTCS_KIND_SOURCE;
  r.ifl = 70;
  r.classname = longname;
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  ASSERT_EQ(g_queries.size(), 1u);
  EXPECT_EQ(g_queries[0].index, cls) << "the class found by its name";
  auto got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  bytes a = got[0];
  // The class name is at 48, the unit name at 48 + 64 = 112 and the counters at 124 to 147. The
  // unit name is there although the request gave just an index.
  ASSERT_EQ(a.size(), 48u + 64 + 12 + 24);
  EXPECT_EQ(a[39], RTCS_REPORT_SOURCE);
  EXPECT_EQ(at<uint16_t>(a, 28), cls);
  EXPECT_EQ(a[37], 64) << "63 characters and a NUL";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data() + 48)), std::string(63, 'n'));
  EXPECT_STREQ(reinterpret_cast<const char *>(a.data() + 112), "ge-0/0/0");
  EXPECT_EQ(a[124], 0x44);
  EXPECT_EQ(a[147], 0x44);

  g_queries.clear();
  r = {};
  r.kind = RTCS_KIND_RPF;
  r.ifl = 70;
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  ASSERT_EQ(g_queries.size(), 1u);
  EXPECT_EQ(g_queries[0].code, 11);
  got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  a = got[0];
  ASSERT_EQ(a.size(), 48u + 12 + 24);
  EXPECT_EQ(a[39], RTCS_REPORT_RPF);
  EXPECT_EQ(a[60], 0x44);
  EXPECT_EQ(a[75], 0x44);
  // The engine filled 24 bytes with 0x44, so the zeros show that only the first 16 were taken
  // over.
  EXPECT_EQ(a[76], 0) << "16 bytes of counters, then 8 zero bytes";
  EXPECT_EQ(a[83], 0);

  // Without an answer record the statistics area is empty.
  g_answer.clear();
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  // The fixed part and the unit name, 48 + 12, are still sent.
  EXPECT_EQ(got[0].size(), 60u);
  EXPECT_EQ(at<uint16_t>(got[0], 40), 0);
}

TEST_F(rtmsg_class_stats, ClearsAndDeferredAnswersSendNothing) {
  const uint16_t cls = add_class(1, "gold");
  int fd = rts();
  rtcsm_req r;
  r.op = RTM_OP_CLEAR;
  r.kind = RTCS_KIND_RPF;
  r.ifl = 70;
  // Set for both clears; the reverse-path one must drop it, as the recorded index 0 shows.
  r.cls = cls;
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  r.kind = RTCS_KIND_SOURCE;
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  EXPECT_TRUE(records(fd).empty());
  ASSERT_EQ(g_queries.size(), 2u);
  EXPECT_TRUE(g_queries[0].clear);
  EXPECT_EQ(g_queries[0].code, 11);
  EXPECT_EQ(g_queries[0].index, 0) << "reverse-path counters have no class";
  EXPECT_EQ(g_queries[1].index, cls);

  // Query flag bit 0: the engines answer later, so nothing now.
  r.op = RTM_OP_GET;
  r.qflags = 0x01;
  ASSERT_EQ(put_msg(fd, rtcsm(r)), 0);
  EXPECT_TRUE(records(fd).empty());
  // The engines were asked even though the daemon got no reply.
  EXPECT_EQ(g_queries.size(), 3u);
  // An engine error reaches the daemon.
  r.qflags = 0;
  // The kind is still the source one from above, so this request differs from the deferred one
  // just by its flag and the engine's result.
  g_answer_error = ETIMEDOUT;
  EXPECT_EQ(put_msg(fd, rtcsm(r)), -ETIMEDOUT);
  EXPECT_EQ(rts_current_rtcb(), nullptr);
}

// ---------------------------------------------------------------- next hops

class rtmsg_nh_stats : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // The global next-hop index table is made once per process. Later tests reuse it, which is why
    // TearDown removes their entries one by one.
    if (rnhtable == nullptr) nhid_init(nhid_reserved_size(4), NHID_PRIVATE_SIZE);
    table_.rtb_af = 2;
    table_.rtb_id = 0;
    g_table = &table_;
    iff_.iff_af = 2;
    g_nh_queries = 0;
    g_engine_packets = 0;
    g_label_nhs.clear();
  }
  void TearDown() override {
    for (rnh_t *nh : nhs_) {
      // The index entry goes before the memory does, or the global table would point at a freed
      // next hop.
      nhid_remove_idx(nh->rnh_index);
      free(nh);
    }
    g_table = nullptr;
    qrv_re_type = 0;
    Rts::TearDown();
  }
  // A unicast next hop counted with `packets` packets of 10 bytes.
  rnh_t *nh(nh_idx_t index, uint32_t packets, uint8_t type = RNH_UNICAST) {
    // Released with free() in TearDown, and zeroed so that a next hop starts without an engine
    // slot, since rnh_pfe is 0.
    auto *n = static_cast<rnh_t *>(calloc(1, sizeof(struct rnh)));
    n->rnh_type = type;
    n->rnh_iff = &iff_;
    n->rnh_opackets = packets;
    n->rnh_obytes = 10ull * packets;
    n->rnh_flags = 0x40;
    EXPECT_EQ(nhid_insert_idx(n, index), 0);
    n->rnh_index = index;
    nhs_.push_back(n);
    return n;
  }
  // Runs the handler as dispatch does: its result and the replies.
  int run(int fd, struct rnhs_msg *m, std::vector<struct rnhs_msg> *replies = nullptr) {
    struct mbuf *answers = nullptr;
    // Called directly, so errors come back as positive errno values, unlike those of put_msg.
    int e = rts_rnhsmproc(m, &answers, rtcb_of(fd));
    // These three pointers must be clear after each call, whether the handler succeeded or failed.
    EXPECT_EQ(rts_current_rtcb(), nullptr);
    EXPECT_EQ(rtcb_of(fd)->rtcb_addi, nullptr);
    EXPECT_EQ(rtcb_of(fd)->rtcb_pfestati, nullptr);
    while (answers != nullptr) {
      struct mbuf *next = answers->m_nextpkt;
      // Unlinked from the chain first, because each reply is decoded and freed on its own.
      answers->m_nextpkt = nullptr;
      struct rts_msg msg;
      rtsm_msg(answers, &msg);
      // This is a shallow copy, and the packet is freed right after, so callers read plain values
      // from it. Replies are appended, so a vector used again has to be cleared.
      if (replies != nullptr && msg.type == 21) replies->push_back(*msg.u.rnhs_msg);
      rtsm_mbuf_free(answers);
      answers = next;
    }
    return e;
  }
  static struct rnhs_msg req(nh_idx_t index, uint8_t mode = RNHS_MODE_KERNEL) {
    struct rnhs_msg m = {};
    m.hdr.version = RTS_RNHSM_VERSION;
    m.hdr.type = 21;
    m.hdr.op = RTM_OP_GET;
    m.hdr.seqno = 61;
    m.nh.idx = index;
    m.req_flags = mode;
    m.af = 2;
    m.type = RNH_UNICAST;
    return m;
  }
  // A list detail whose members name these next hops by index.
  struct list_detail {
    std::vector<struct rnhlist_info> members;
    void set(struct rnhs_msg *m, uint16_t len = 0xffff) {
      m->info.type = RNH_DATA_KIND_UNILIST;
      m->info.u.rnh_info_unilist.members = members.data();
      m->info.u.rnh_info_unilist.members_count = static_cast<uint32_t>(members.size());
      // 0xffff stands for no length given; otherwise the length is the entry size times the number
      // of members. Cases pass another value to make the length disagree with the members.
      m->rnhs_f12 = len != 0xffff ? len : static_cast<uint16_t>(RNHL_ENTRY_LEN * members.size());
    }
    void add(nh_idx_t index, uint8_t type = RNH_UNICAST, uint8_t label = 0, uint32_t word = 0) {
      struct rnhlist_info e = {};
      e.len = RNHL_ENTRY_LEN;
      e.type = type;
      e.nh.idx = index;
      e.tag.tag.op = label;
      e.tag.tag.tag_f11 = word;
      members.push_back(e);
    }
  };
  // The packets a list request over the detail answers with (its length
  // given, or the whole detail); 0 when it fails or answers otherwise.
  uint64_t list_packets(int fd, list_detail &d, uint16_t len = 0xffff) {
    struct rnhs_msg m = req(0);
    m.type = RNH_UNILIST;
    d.set(&m, len);
    std::vector<struct rnhs_msg> got;
    EXPECT_EQ(run(fd, &m, &got), 0);
    EXPECT_EQ(got.size(), 1u);
    return got.size() == 1 ? got[0].count2 : 0;
  }
  struct rtb table_ = {};
  iff_t iff_ = {};
  std::vector<rnh_t *> nhs_;
};

TEST_F(rtmsg_nh_stats, RequestErrors) {
  nh(300, 1);
  nh(301, 1, RNH_UNILIST);
  struct row {
    const char *what;
    void (*edit)(struct rnhs_msg *);
    int error;
  };
  const row rows[] = {
      {"family 0", [](rnhs_msg *m) { m->af = 0; }, ENOPROTOOPT},
      {"family 62", [](rnhs_msg *m) { m->af = 62; }, ENOPROTOOPT},
      {"a family without its default table", [](rnhs_msg *m) { m->af = 6; }, ENOPROTOOPT},
      {"a get-next", [](rnhs_msg *m) { m->hdr.op = RTM_OP_GETNEXT; }, EOPNOTSUPP},
      {"detail kind 2", [](rnhs_msg *m) { m->info.type = 2; }, EINVAL},
      {"an indexed detail of a unicast request", [](rnhs_msg *m) { m->info.type = 4; }, EINVAL},
      {"mode 0x20", [](rnhs_msg *m) { m->req_flags = 0x20; }, EINVAL},
      {"mode 0x04", [](rnhs_msg *m) { m->req_flags = 0x05; }, EINVAL},
      {"engines only on a standalone engine", [](rnhs_msg *m) { m->req_flags = RNHS_MODE_PFE; }, EOPNOTSUPP},
      {"a query parameter without its low 10 bits",
       [](rnhs_msg *m) { m->req_flags2 = 2, m->rnhs_f17 = 0x400; }, EINVAL},
      {"an indexed request collects no entries",
       [](rnhs_msg *m) { m->type = RNH_INDEXED, m->info.type = 4; }, ENOENT},
      {"a next-hop type the lookup does not know", [](rnhs_msg *m) { m->type = 7; }, EINVAL},
  };
  int fd = rts();
  for (const row &c : rows) {
    // Unedited, this asks for the existing next hop 300 with kernel counters, so the row's edit is
    // what makes it fail.
    struct rnhs_msg m = req(300);
    c.edit(&m);
    std::vector<struct rnhs_msg> got;
    EXPECT_EQ(run(fd, &m, &got), c.error) << c.what;
    EXPECT_TRUE(got.empty()) << c.what;
  }
  // A gateway whose length byte is 0 names no address.
  uint8_t empty_sa[16] = {};
  struct sockaddr_idl gw = {};
  gw.addr = reinterpret_cast<struct sockaddr *>(empty_sa);
  struct rnhs_msg m = req(0);
  m.gw = &gw;
  m.gw_count = 1;
  EXPECT_EQ(run(fd, &m), EDESTADDRREQ);
  // An index naming nothing ends quietly.
  m = req(333);
  std::vector<struct rnhs_msg> got;
  EXPECT_EQ(run(fd, &m, &got), 0);
  EXPECT_TRUE(got.empty());
  // A list detail longer than the members it carried is refused.
  list_detail d;
  d.add(300);
  m = req(0);
  m.type = RNH_UNILIST;
  // The length claims four bytes more than the one member holds.
  d.set(&m, RNHL_ENTRY_LEN + 4);
  EXPECT_EQ(run(fd, &m), EINVAL);
}

TEST_F(rtmsg_nh_stats, StandaloneAnswersAtOnceThroughTheSocket) {
  rnh_t *n = nh(300, 7);
  int fd = rts();
  struct rnhs_msg r = req(300, 0x13);
  struct rts_msg msg = {};
  msg.type = 21;
  msg.u.rnhs_msg = &r;
  bytes q(512);
  // The buffer starts with room to spare and is cut to the size the encoder returned.
  q.resize(idr_encode_rts_msg_0(&msg, q.data(), 512));
  ASSERT_EQ(put_msg(fd, q), 0);
  auto recs = records(fd);
  ASSERT_EQ(recs.size(), 1u);
  struct rts_msg got = {};
  struct mbuf *mem = nullptr;
  // The decoder takes its memory from mem, so got and the pointers in it are valid until mem is
  // freed at the end.
  ASSERT_GT(idr_decode_rts_msg_0(&got, recs[0].data(), static_cast<uint32_t>(recs[0].size()), rts_idl_alloc, &mem), 0);
  ASSERT_EQ(got.type, 21u);
  const struct rnhs_msg *a = got.u.rnhs_msg;
  EXPECT_EQ(a->hdr.version, RTS_RNHSM_VERSION);
  EXPECT_EQ(a->hdr.op, RTM_OP_GET);
  EXPECT_EQ(a->hdr.seqno, 61u);
  EXPECT_EQ(a->hdr.msglen, 176u);
  EXPECT_EQ(a->hdr.reserved9, 176);
  EXPECT_EQ(a->nh.idx, 300u);
  EXPECT_EQ(a->ifl.idx, 0u);
  EXPECT_EQ(a->count1, 70u) << "bytes";
  EXPECT_EQ(a->count2, 7u) << "packets";
  EXPECT_EQ(a->req_flags, 0x13) << "the mode the request stored";
  // The request's mode is written into the next hop itself, so it outlasts the reply.
  EXPECT_EQ(n->rnh_xflags, 0x13);
  EXPECT_EQ(a->af, 2);
  EXPECT_EQ(a->type, RNH_UNICAST);
  EXPECT_EQ(a->flags, 0x40);
  rtsm_mbuf_free(mem);
}

TEST_F(rtmsg_nh_stats, ListMembersAreCountedOnce) {
  nh(300, 1);
  nh(302, 2);
  nh(305, 4);
  int fd = rts();
  list_detail d;
  // 305 is listed twice and out of order. Counted once, the sum is 1 + 2 + 4 = 7; counted twice it
  // would be 11.
  for (nh_idx_t i : {305u, 300u, 305u, 302u}) d.add(i);
  d.add(0, RNH_INDEXED);  // not a unicast member: counts nothing
  struct rnhs_msg m = req(0);
  m.type = RNH_UNILIST;
  d.set(&m);
  std::vector<struct rnhs_msg> got;
  ASSERT_EQ(run(fd, &m, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].nh.idx, 300u) << "the lowest index answers";
  EXPECT_EQ(got[0].count2, 7u) << "305 counted once";
  EXPECT_EQ(got[0].count1, 70u);

  // Past 16 entries nothing is read; a unicast request reads none.
  list_detail many;
  // The same next hop fills the 16 places and counts once, giving 2. If the 17th entry were read
  // the sum would be 6.
  for (int i = 0; i < 16; i++) many.add(302);
  many.add(305);
  EXPECT_EQ(list_packets(fd, many), 2u);
  m = req(0);
  many.set(&m);
  EXPECT_EQ(run(fd, &m), ENOENT);

  // Members with gateways, and a length that covers only two of three.
  uint8_t family_only[2] = {2, 2};
  struct sockaddr_idl gw = {};
  gw.addr = reinterpret_cast<struct sockaddr *>(family_only);
  list_detail with_gw;
  for (nh_idx_t i : {300u, 302u, 305u}) with_gw.add(i);
  for (auto &e : with_gw.members) {
    e.gw = &gw;
    e.gw_count = 1;
  }
  EXPECT_EQ(list_packets(fd, with_gw), 7u) << "the gateway records are no entries";
  // The first two members count 1 + 2 = 3; the third, with 4 packets, is left out.
  EXPECT_EQ(list_packets(fd, with_gw, 2 * RNHL_ENTRY_LEN), 3u) << "only the entries the length covers";
  m = req(0);
  m.type = RNH_UNILIST;
  with_gw.set(&m, 2 * RNHL_ENTRY_LEN + 4);
  EXPECT_EQ(run(fd, &m), EINVAL) << "a length that cuts an entry";

  // A member naming no next hop fails the whole request.
  list_detail bad;
  bad.add(300);
  bad.add(399);
  m = req(0);
  m.type = RNH_UNILIST;
  bad.set(&m);
  EXPECT_EQ(run(fd, &m), ENOENT);
}

TEST_F(rtmsg_nh_stats, LabelsExpandToTheirNextHops) {
  nh(300, 1);
  nh(310, 10);
  nh(311, 100);
  g_label_nhs[77] = {311, 310};
  int fd = rts();
  struct rnhs_msg m = req(300);
  m.tag.tag.op = 3;  // a valid label
  m.tag.tag.tag_f11 = 77;
  m.rnhs_f16 = 0x1234;
  std::vector<struct rnhs_msg> got;
  ASSERT_EQ(run(fd, &m, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count2, 111u) << "the label's next hops and the one that carries it";

  m.req_flags = RNHS_MODE_KERNEL | RNHS_MODE_NO_LABELS;
  got.clear();
  ASSERT_EQ(run(fd, &m, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count2, 1u) << "no per-label expansion";

  // A labelled list member expands the same way.
  list_detail d;
  d.add(300, RNH_UNICAST, 3, 77);
  d.add(310);
  // Counting 310 both as a member and through the label would give 121.
  EXPECT_EQ(list_packets(fd, d), 111u) << "310 appears twice and counts once";
}

TEST_F(rtmsg_nh_stats, LookupsRunInsideTheRequestBracket) {
  nh(300, 1);
  int fd = rts();
  // The list is shared by the whole process and no fixture clears it, so lookups of earlier tests
  // have to go first.
  g_lookups.clear();
  struct rnhs_msg m = req(0);
  // This word must turn up in slot 6 of the replication set while the lookup runs.
  m.rnhs_f16 = 0x1234;
  m.ifl.idx = 70;  // a unit no family stands for
  EXPECT_EQ(run(fd, &m), ENOENT);
  ASSERT_EQ(g_lookups.size(), 1u);
  EXPECT_EQ(g_lookups[0].type, 2);
  EXPECT_EQ(g_lookups[0].addi_valid, 1);
  EXPECT_EQ(g_lookups[0].slot6.kind, 2u);
  EXPECT_EQ(g_lookups[0].slot6.slot, 6u);
  EXPECT_EQ(g_lookups[0].slot6.value, 0x1234u);
  EXPECT_EQ(g_lookups[0].qflags, 0x01) << "query flag bit 0 is forced on";
  EXPECT_EQ(g_lookups[0].qtype, 21);

  // A labelled list member records its own word in the same slot.
  g_lookups.clear();
  list_detail d;
  d.add(300, RNH_UNICAST, 3, 77);
  // The request's own word is 0 here, so finding 0x4321 shows that it came from the member.
  d.members[0].attr = 0x4321;
  m = req(0);
  m.type = RNH_UNILIST;
  d.set(&m);
  std::vector<struct rnhs_msg> got;
  ASSERT_EQ(run(fd, &m, &got), 0);
  ASSERT_FALSE(g_lookups.empty());
  EXPECT_EQ(g_lookups[0].slot6.value, 0x4321u);
  ASSERT_EQ(got.size(), 1u);
}

TEST_F(rtmsg_nh_stats, ChassisAsksTheEngines) {
  rnh_t *a = nh(300, 1);
  rnh_t *b = nh(301, 2);
  nh(302, 4);
  // A nonzero rnh_pfe marks a next hop the engines hold. 302 keeps 0 and must stay out of the
  // query.
  a->rnh_pfe = 1;
  b->rnh_pfe = 1;
  qrv_re_type = 5;
  g_engine_packets = 1000;
  int fd = rts();
  list_detail d;
  for (nh_idx_t i : {300u, 301u, 302u}) d.add(i);

  struct rnhs_msg m = req(0, RNHS_MODE_KERNEL);
  m.type = RNH_UNILIST;
  d.set(&m);
  std::vector<struct rnhs_msg> got;
  ASSERT_EQ(run(fd, &m, &got), 0);
  EXPECT_TRUE(got.empty()) << "kernel counters alone get no reply on a chassis";
  EXPECT_EQ(g_nh_queries, 0);

  m.req_flags = RNHS_MODE_KERNEL | RNHS_MODE_PFE;
  ASSERT_EQ(run(fd, &m, &got), 0);
  EXPECT_TRUE(got.empty()) << "the reply follows the engines' answer";
  ASSERT_EQ(g_nh_queries, 1);
  EXPECT_EQ(g_nh_query.so, rtcb_of(fd)->rtcb_socket);
  EXPECT_EQ(g_nh_query.seq, 61u);
  EXPECT_EQ(g_nh_query.indexes, (std::vector<uint32_t>{300, 301})) << "only next hops the engines hold";
  // This sum still includes the 4 packets of 302, although the engines are not asked about it: 1 +
  // 2 + 4 = 7.
  EXPECT_EQ(g_nh_query.packets, 7u) << "the kernel's counts travel with the query";
  auto recs = records(fd);
  ASSERT_EQ(recs.size(), 1u);
  struct rts_msg r = {};
  struct mbuf *mem = nullptr;
  ASSERT_GT(idr_decode_rts_msg_0(&r, recs[0].data(), static_cast<uint32_t>(recs[0].size()), rts_idl_alloc, &mem), 0);
  EXPECT_EQ(r.u.rnhs_msg->count2, 1007u);
  EXPECT_EQ(r.u.rnhs_msg->nh.idx, 300u);
  rtsm_mbuf_free(mem);

  // Private next hops and those without an engine slot are not asked for:
  // with none left the kernel answers at once.
  a->rnh_pfe = b->rnh_pfe = 0;
  ASSERT_EQ(run(fd, &m, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count2, 7u);
  // The count is unchanged from before, so this reply came without another query.
  EXPECT_EQ(g_nh_queries, 1);

  // A reply to a socket that has lost its control block is dropped.
  struct socket so = {};
  rts_rnhsm_reply(&so, a, 1, 1, 1);
  rts_rnhsm_reply(nullptr, a, 1, 1, 1);
}

}  // namespace
}  // namespace rtst
