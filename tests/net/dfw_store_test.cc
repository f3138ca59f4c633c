// The filter store: requests, counters across changes, shared policers,
// the filter log, statistics queries and clears.

#include <gtest/gtest.h>

#include <functional>

#include "kmem_hooks.h"
#include "dfw_support.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/dfw_store.h"
#include "platform/qrv_syscaps.h"
#include "netrtsock/rtsock.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "support/kernel_threads.h"

using namespace dfwb;
using dfwt::ld32;

namespace {

// Builds the smallest program the store tests need: one terminal word and its action. Only the
// first digest byte varies, and two versions of a filter need different digests to count as a
// change when their lengths are equal.
Program filter(const std::string &name, std::vector<std::string> counters, uint8_t digest = 1,
               std::vector<std::string> shared = {}) {
  Program p;
  p.name = name;
  p.digest[0] = digest;
  p.code = {term(0)};
  p.actions = {{.code = 0, .term_word = 0}};
  for (auto &c : counters) p.counters.push_back({c});
  for (auto &s : shared) p.policers.push_back({s, 1000, 1000, 0, DFW_POL_SHARED});
  return p;
}

// The caller owns the returned image until the store accepts it; a refused or never added one is
// released with dfw_image_free.
uint8_t *image(const Program &p) {
  uint8_t *img;
  EXPECT_EQ(dfwt::check(p, &img), 0);
  return img;
}

// Writes into the live image, as if packets had been counted. The counts start at 132, after three
// zero bytes, the length byte and the 128-byte name.
void set_counter(uint8_t *img, uint32_t i, uint32_t packets, uint32_t bytes) {
  uint32_t off = dfwt::counter_offset(img, i);
  memcpy(img + off + 132, &packets, 4);
  memcpy(img + off + 136, &bytes, 4);
}

uint32_t counter_packets(const uint8_t *img, uint32_t i) {
  return ld32(img + dfwt::counter_offset(img, i) + 132);
}

// Adding at an index already in use acts as a change of that filter. A null image is passed with
// length 0.
int add(uint32_t index, uint8_t *img, uint8_t **out = nullptr) {
  uint32_t oi, ol;
  uint8_t *op;
  int e = dfw_request(DFW_OP_ADD, 2, index, img ? dfw_program_length(img) : 0, img, &oi, &ol, &op);
  if (out) *out = op;
  return e;
}

void del(uint32_t index) { EXPECT_EQ(dfw_request(DFW_OP_DELETE, 2, index, 0, nullptr, nullptr, nullptr, nullptr), 0); }

dfw_t *lookup(uint32_t index) { return static_cast<dfw_t *>(itable32_lookup(dfw_tables, &index)); }

class dfwStore : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_threads_start();  // the store's pauses sleep as thread 0
    dfwt::replication_start();
    dfw_init();
    // Cleared after dfw_init so that tests comparing the whole call list or log see only what they
    // caused themselves.
    kmem::log().clear();
    dfwt::engine().calls.clear();
    kernel_threads_on_idle(nullptr);
    dfwt::set_uptime(100, 0);
  }
  void TearDown() override {
    // The hook goes first, so that no test's callback can run during the deletes below.
    kernel_threads_on_idle(nullptr);
    // The walk resumes from an index and not from a record, so the filter just found can be
    // deleted inside the loop. Emptying the table keeps filters out of the next test.
    uint32_t i = 0;
    while (itable32_getnext(dfw_tables, nullptr, &i, ITABLE_WALK_ALL) != nullptr) del(i);
  }
};

TEST_F(dfwStore, AddChangeDeleteGetAndReports) {
  // The lowest and the highest 16-bit index are both refused, and the refused image is still the
  // test's to free.
  for (uint32_t bad : {0u, 0xffffu}) {
    uint8_t *img = image(filter("f", {}));
    EXPECT_EQ(add(bad, img), EINVAL);
    dfw_image_free(img);
  }
  EXPECT_EQ(add(7, nullptr), EINVAL);
  EXPECT_EQ(dfw_request(9, 2, 7, 0, nullptr, nullptr, nullptr, nullptr), EOPNOTSUPP);

  uint8_t *a = image(filter("one", {"x", "y"}, 1));
  uint32_t oi = 0, ol = 0;
  uint8_t *op = nullptr;
  ASSERT_EQ(dfw_request(DFW_OP_ADD, 99, 7, 0, a, &oi, &ol, &op), 0);
  EXPECT_EQ(oi, 7u);
  EXPECT_EQ(op, a);
  // Header, one action, two counters and one code word: 344 + 52 + 288 + 4 = 688, the length the
  // report shows too.
  EXPECT_EQ(ol, 344u + 52 + 2 * 144 + 4);
  dfw_t *rec = lookup(7);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->dfw_af, 2);  // an out-of-range family is taken as 2
  uint32_t gen = rec->dfw_gen;
  EXPECT_EQ(gen, dfw_generation_number);
  EXPECT_EQ(dfwt::engine().calls, (std::vector<std::string>{"report 1 af 2 index 7 len 688"}));
  // The filter is replicated as an interface-state record of type 7.
  auto *ifs = static_cast<struct rts_ifstate *>(rec->dfw_ifstate);
  ASSERT_NE(ifs, nullptr);
  EXPECT_EQ(ifs->rts_ifs_ident.type, 7);
  // The replication record points back at the field that holds it, so the two must stay linked
  // both ways.
  EXPECT_EQ(ifs->rts_ifs_ptr, reinterpret_cast<struct rts_ifstate **>(&rec->dfw_ifstate));

  // Same length and digest: nothing changes and nothing is reported.
  dfwt::engine().calls.clear();
  // A separate buffer with equal content, so an unchanged dfw_program shows that the store
  // compared length and digest and not pointers.
  uint8_t *same = image(filter("one", {"x", "y"}, 1));
  ASSERT_EQ(dfw_request(DFW_OP_CHANGE, 2, 7, 0, same, &oi, &ol, &op), 0);
  EXPECT_EQ(op, nullptr);
  EXPECT_EQ(ol, 0u);
  EXPECT_EQ(lookup(7)->dfw_gen, gen);
  EXPECT_EQ(lookup(7)->dfw_program, a);
  EXPECT_TRUE(dfwt::engine().calls.empty());

  // A change keeps the record and the counts of counters that keep their
  // names; a renamed counter starts from zero.
  set_counter(a, 0, 11, 110);
  set_counter(a, 1, 22, 220);
  // x and y trade places around the new z: y brings 22 to slot 0, z starts at 0 and x brings 11 to
  // slot 2. One more counter makes the length 688 + 144 = 832.
  uint8_t *b = image(filter("one", {"y", "z", "x"}, 2));
  ASSERT_EQ(add(7, b), 0);
  EXPECT_EQ(lookup(7), rec);
  EXPECT_EQ(rec->dfw_program, b);
  EXPECT_GT(rec->dfw_gen, gen);
  EXPECT_EQ(counter_packets(b, 0), 22u);
  EXPECT_EQ(counter_packets(b, 1), 0u);
  EXPECT_EQ(counter_packets(b, 2), 11u);
  EXPECT_EQ(dfwt::engine().calls, (std::vector<std::string>{"report 2 af 2 index 7 len 832"}));
  EXPECT_EQ(rec->dfw_ifstate, ifs) << "a change keeps the replication record";

  uint8_t *c = image(filter("two", {}, 3));
  ASSERT_EQ(add(9, c), 0);
  ASSERT_EQ(dfw_request(DFW_OP_GET, 2, 9, 0, nullptr, &oi, &ol, &op), 0);
  EXPECT_EQ(op, c);
  // Getnext looks for the next higher index, so 7 leads to 9, and 9 has no successor.
  ASSERT_EQ(dfw_request(DFW_OP_GETNEXT, 2, 7, 0, nullptr, &oi, &ol, &op), 0);
  EXPECT_EQ(oi, 9u);
  EXPECT_EQ(dfw_request(DFW_OP_GETNEXT, 2, 9, 0, nullptr, &oi, &ol, &op), ENOENT);

  uint32_t idx;
  EXPECT_EQ(dfw_get_by_name("two", 3, &idx), lookup(9));
  EXPECT_EQ(idx, 9u);
  // A name must match in full: "tw" does not find "two", and the index is then set to 0.
  EXPECT_EQ(dfw_get_by_name("tw", 2, &idx), nullptr);
  EXPECT_EQ(idx, 0u);
  // One byte more than the longest name, for the terminator.
  char name[DFW_NAMELEN_MAX + 1];
  dfw_get_filter_name(7, name);
  EXPECT_STREQ(name, "one");
  dfw_get_filter_name(8, name);
  EXPECT_STREQ(name, "Unknown");

  dfwt::engine().calls.clear();
  del(9);
  EXPECT_EQ(dfwt::engine().calls, (std::vector<std::string>{"report 3 af 2 index 9 len 400"}));
  // A second delete and a get both answer ENOENT, which shows that the record has left the table.
  EXPECT_EQ(dfw_request(DFW_OP_DELETE, 2, 9, 0, nullptr, nullptr, nullptr, nullptr), ENOENT);
  EXPECT_EQ(dfw_request(DFW_OP_GET, 2, 9, 0, nullptr, nullptr, nullptr, nullptr), ENOENT);
}

// What runs while the counter copy pauses: nothing else can run, so the
// idle thread does it.
std::function<void()> on_sleep;
int sleep_calls;
// The idle hook is a plain function, so each case passes its action through on_sleep. The count
// shows how often the store paused.
void test_sleep() {
  sleep_calls++;
  if (on_sleep) on_sleep();
}

// Replaces a filter that has counters, lets the store pause during the counter copy, and uses the
// pause to leave the filter alone, change it or delete it. The outer change may succeed only if
// the filter is still the one it started from.
TEST_F(dfwStore, CounterCopyThatSleepsRechecksTheFilter) {
  struct Case {
    const char *what;
    std::function<void()> during;
    int error;
    const char *log;
  };
  const Case cases[] = {
      {"timeout", [] {}, 0, nullptr},
      {"changed",
       [] {
         // Digest 9 makes this a real change. It must finish without pausing itself, since exactly
         // one sleep is expected for the whole case.
         uint8_t *q = image(filter("f", {"a"}, 9));
         EXPECT_EQ(add(5, q), 0);
       },
       EINVAL, "dfw_local_counter_copy:Filter num=5 af = 2 deleted/changed\n"},
      {"deleted", [] { del(5); }, EINVAL,
       "dfw_local_counter_copy:Filter num=5 af = 2 deleted/changed\n"},
  };
  // Starts far beyond the uptime of 100 set in SetUp and grows with each case, so the clock never
  // runs backwards.
  int64_t t = 1000;
  for (const Case &c : cases) {
    // Installed before the hook is set, so that only the replacement below can trigger it.
    uint8_t *old = image(filter("f", {"a", "b"}, 1));
    ASSERT_EQ(add(5, old), 0);
    kernel_threads_on_idle(test_sleep);
    on_sleep = c.during;
    sleep_calls = 0;
    t += 10;
    dfwt::set_uptime(t, 0);  // well past the last pause
    kmem::log().clear();
    uint8_t *nw = image(filter("f", {"a", "b"}, 2));
    int e = add(5, nw);
    EXPECT_EQ(e, c.error) << c.what;
    EXPECT_EQ(sleep_calls, 1) << c.what;
    if (c.log != nullptr) {
      // Other lines may be logged as well, so the whole log is searched for the message.
      bool found = false;
      for (auto &l : kmem::log()) found |= l.second == c.log;
      EXPECT_TRUE(found) << c.what;
      EXPECT_TRUE(lookup(5) == nullptr || lookup(5)->dfw_program != nw) << c.what;
      dfw_image_free(nw);  // refused: the caller still owns it
    } else {
      EXPECT_EQ(lookup(5)->dfw_program, nw);
    }
    kernel_threads_on_idle(nullptr);
    // The "deleted" case has already removed the filter, and del expects success.
    if (lookup(5) != nullptr) del(5);
  }
  on_sleep = nullptr;
}

// Filters naming the same shared policer use one state, which lasts until the last of them is
// deleted. The name p10 checks that p1 is not matched as a mere prefix.
TEST_F(dfwStore, SharedPolicersOneStatePerName) {
  uint8_t *a = image(filter("a", {}, 1, {"p1"}));
  uint8_t *b = image(filter("b", {}, 2, {"p1", "p10"}));
  ASSERT_EQ(add(20, a), 0);
  ASSERT_EQ(add(21, b), 0);
  auto policer = [](uint8_t *img, uint32_t i) {
    // Policers come after the header, actions, routing instances and counters, whose sizes are at
    // 284, 288 and 304. In image a that is 344 + 52 = 396.
    return img + 344 + ld32(img + 284) + ld32(img + 288) + ld32(img + 304) + 176 * i;
  };
  dfw_policer_state *s1 = dfw_get_shared_policer_state(policer(a, 0));
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(dfw_get_shared_policer_state(policer(b, 0)), s1);
  dfw_policer_state *s10 = dfw_get_shared_policer_state(policer(b, 1));
  ASSERT_NE(s10, nullptr);
  EXPECT_NE(s10, s1);
  // The lookup takes a policer record, so one is copied out while filter 20 still holds its image.
  std::vector<uint8_t> keep(policer(a, 0), policer(a, 0) + 176);
  del(20);
  EXPECT_EQ(dfw_get_shared_policer_state(keep.data()), s1);
  del(21);
  EXPECT_EQ(dfw_get_shared_policer_state(keep.data()), nullptr);
}

TEST_F(dfwStore, LogRingNewestFirstWithFilters) {
  Program p = filter("f", {});
  uint8_t *img = image(p);
  uint8_t key[29];
  // One entry more than the ring's 400, so entry 0 is overwritten. Time, action, tag and key byte
  // all follow from i, which lets the checks below tell entries apart.
  for (int i = 0; i < 401; i++) {
    dfwt::set_uptime(200 + i, 0);
    memset(key, 0, sizeof key);
    key[11] = static_cast<uint8_t>(i);  // key word at entry byte 24
    dfw_log(img, i % 3, static_cast<uint16_t>(i % 2 ? 0x1234 : 0x5678), key, sizeof key, 0x77);
  }
  EXPECT_EQ(dfw_log_n_entries, 400u);
  uint32_t count;
  mbuf *chain;
  uint64_t boot;
  // Each successful query hands over an mbuf chain that the caller must free.
  ASSERT_EQ(dfw_log_get(0, 0, 0, 0, &count, &chain, &boot), 0);
  EXPECT_EQ(count, 400u);
  EXPECT_EQ(boot, 1000000u * 1000);
  dfw_log_entry first;
  m_copydata(chain, 0, sizeof first, &first);
  EXPECT_EQ(first.dle_proto, 2);
  // The newest entry comes first, and that is i = 400.
  EXPECT_EQ(first.dle_action, 400 % 3);
  EXPECT_EQ(first.dle_key[0], 0x77);
  uint64_t ms = first.dle_ms[0] | static_cast<uint64_t>(first.dle_ms[1]) << 32;
  EXPECT_EQ(ms, (200 + 400) * 1000ull + boot);
  EXPECT_EQ(first.dle_key[8], 400 % 256);  // the key word in network order
  dfw_log_entry last;
  // Entries are 68 bytes each, so the 400th starts at 399 * 68; it is i = 1, logged at 201
  // seconds.
  m_copydata(chain, 399 * 68, sizeof last, &last);
  EXPECT_EQ(last.dle_ms[0], static_cast<uint32_t>((200 + 1) * 1000ull + boot));  // the oldest was overwritten
  m_freem(chain);
  // Entries newer than a time, and of one tag.
  ASSERT_EQ(dfw_log_get(0, (200 + 390) * 1000ull, 0, 0, &count, &chain, &boot), 0);
  // The limit is exclusive: i = 390 was logged exactly at it, which leaves 391 to 400.
  EXPECT_EQ(count, 10u);
  m_freem(chain);
  ASSERT_EQ(dfw_log_get(0, (200 + 390) * 1000ull, 0x1234, 0, &count, &chain, &boot), 0);
  // Odd entries carry tag 0x1234: 391, 393, 395, 397 and 399.
  EXPECT_EQ(count, 5u);
  m_freem(chain);
  // key[11] is the top byte of its word when loaded on a little-endian host. As i is cut to eight
  // bits, 139 matches both i = 139 and i = 395.
  ASSERT_EQ(dfw_log_get(0, 0, 0, 139u << 24, &count, &chain, &boot), 0);
  EXPECT_EQ(count, 2u);
  m_freem(chain);
  EXPECT_EQ(dfw_log_get(2, 0, 0, 0, &count, &chain, &boot), ENOENT);
  dfw_image_free(img);
}

TEST_F(dfwStore, StatisticsQueries) {
  std::vector<std::string> many;
  // Fourteen counters exceed the ten that one reply holds, so the rest must be fetched with a
  // start record.
  for (int i = 0; i < 14; i++) many.push_back("k" + std::to_string(i));
  uint8_t *a = image(filter("alpha", many, 1));
  Program hidden = filter("hidden", {"h"}, 2);
  hidden.flags = DFW_HDR_NOSTATS;
  uint8_t *h = image(hidden);
  uint8_t *c = image(filter("gamma", {"g"}, 3));
  ASSERT_EQ(add(30, a), 0);
  ASSERT_EQ(add(31, h), 0);
  ASSERT_EQ(add(32, c), 0);
  set_counter(a, 3, 33, 330);

  dfwstats_req rq{};
  rq.op = DFW_OP_GET;
  rq.kind = 1;
  rq.index = 30;
  dfwstats_reply rp;
  ASSERT_EQ(dfwstats_request(&rq, &rp), 0);
  EXPECT_STREQ(rp.name, "alpha");
  EXPECT_EQ(rp.count, 10u);  // at most ten without a name
  dfw_counter_reply r;
  // Reply records are 152 bytes each, so this is the fourth, k3, whose counts were set above.
  m_copydata(rp.chain, 3 * 152, sizeof r, &r);
  EXPECT_STREQ(r.dcr_name, "k3");
  EXPECT_EQ(r.dcr_packets[0], 33u);
  EXPECT_EQ(r.dcr_bytes[0], 330u);
  m_freem(rp.chain);
  // By name, from a start record.
  rq.index = 0;
  rq.fname = "gamma";
  rq.fnamelen = 5;
  ASSERT_EQ(dfwstats_request(&rq, &rp), 0);
  EXPECT_EQ(rp.index, 32u);
  EXPECT_EQ(rp.count, 1u);
  m_freem(rp.chain);
  rq.fname = "alpha";
  rq.fnamelen = 5;
  rq.start = 12;
  ASSERT_EQ(dfwstats_request(&rq, &rp), 0);
  // Starting at record 12 of 14 leaves k12 and k13.
  EXPECT_EQ(rp.count, 2u);
  m_freem(rp.chain);
  // Getnext skips filters hidden from statistics walks.
  rq = dfwstats_req{};
  rq.op = DFW_OP_GETNEXT;
  rq.kind = 1;
  rq.index = 30;
  rq.ctrkind = DFW_CTR_NONE;
  ASSERT_EQ(dfwstats_request(&rq, &rp), 0);
  // Filter 31 follows 30 but carries DFW_HDR_NOSTATS, so the walk goes on to 32.
  EXPECT_EQ(rp.index, 32u);
  rq.index = 32;
  EXPECT_EQ(dfwstats_request(&rq, &rp), ENOENT);
  rq.index = 0;
  rq.fname = "nope";
  rq.fnamelen = 4;
  // An unknown name is EINVAL, unlike the ENOENT above for a walk that has reached its end.
  EXPECT_EQ(dfwstats_request(&rq, &rp), EINVAL);
  rq.op = 3;
  EXPECT_EQ(dfwstats_request(&rq, &rp), EOPNOTSUPP);
  rq.op = DFW_OP_GET;
  rq.kind = 3;
  EXPECT_EQ(dfwstats_request(&rq, &rp), EOPNOTSUPP);
  rq.kind = 2;
  rq.index = 30;
  // The engines are asked only on behalf of a routing-socket request.
  EXPECT_EQ(dfwstats_request(&rq, &rp), ENOMEM);
}

TEST_F(dfwStore, CounterRepliesSpanClustersAndFreeOnShortage) {
  // Twenty counters with one name let a single query by name return enough records to need a
  // second cluster.
  std::vector<std::string> same(20, "c");
  uint8_t *img = image(filter("f", same));
  mbuf *chain;
  uint32_t count;
  ASSERT_EQ(dfw_counter_get(img, 64, "c", 1, 0, DFW_CTR_COUNTER, &chain, &count), 0);
  EXPECT_EQ(count, 20u);
  ASSERT_NE(chain->m_next, nullptr);
  // The 64 leading bytes and 13 records come to 2040 bytes. The other seven records go into the
  // next mbuf, and the packet length of 3040 leaves out the leading bytes.
  EXPECT_EQ(chain->m_len, 64 + 13 * 152);  // a new cluster once 151 bytes or fewer are left
  EXPECT_EQ(chain->m_pkthdr.len, 20 * 152);
  m_freem(chain);
  // Read after the first chain is freed, so the failed call must bring the count back to exactly
  // this value.
  uint32_t mbufs = mbstat.ms_mbufs;
  mbuf_zones_fail_nth(2, zone_pack);  // the second cluster
  EXPECT_EQ(dfw_counter_get(img, 64, "c", 1, 0, DFW_CTR_COUNTER, &chain, &count), ENOBUFS);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(mbstat.ms_mbufs, mbufs) << "the first cluster was freed";
  // Turns the forced failure off again, so the calls below can allocate.
  mbuf_zones_fail_nth(0);
  kmem::log().clear();
  EXPECT_EQ(dfw_counter_get(img, 0, nullptr, 0, 0, 7, &chain, &count), EINVAL);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].second, "dfw_counter_get: Unknown counter type. ");
  // A name that matches no counter is a success with a null chain, so there is nothing to free.
  ASSERT_EQ(dfw_counter_get(img, 0, "d", 1, 0, DFW_CTR_COUNTER, &chain, &count), 0);
  EXPECT_EQ(chain, nullptr);
  dfw_image_free(img);
}

int clear_inside_result;
// Runs as the idle hook while another clear is paused. It cannot return a value, so the result
// goes into a global that the test reads afterwards.
void clear_during_sleep() { clear_inside_result = dfwstats_reset(1, 0, nullptr, 0, 0); }

TEST_F(dfwStore, ClearsByNameAllAndWhileSleeping) {
  uint8_t *a = image(filter("a", {"x", "y"}, 1));
  ASSERT_EQ(add(40, a), 0);
  set_counter(a, 0, 5, 50);
  set_counter(a, 1, 6, 60);
  // Clearing by name touches only y; the 5 packets of x must survive until the clear of everything
  // below.
  EXPECT_EQ(dfwstats_reset(1, 40, "y", 1, 0), 0);
  EXPECT_EQ(counter_packets(a, 0), 5u);
  EXPECT_EQ(counter_packets(a, 1), 0u);
  EXPECT_EQ(dfwstats_reset(1, 0, "nothing", 7, 0), ENOENT);
  EXPECT_EQ(dfwstats_reset(1, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(counter_packets(a, 0), 0u);
  // The engines' bit asks the engines; an ENOENT answer is tolerated. The
  // master clears without asking the other routing engines.
  dfwt::engine().reset_calls = 0;
  EXPECT_EQ(dfwstats_reset(2, 40, nullptr, 0, 2), 0);
  EXPECT_EQ(dfwt::engine().reset_calls, 1);
  // A backup first takes the master's statistics, through the
  // routing-socket request being served.
  qrv_cap_p->replica = 1;
  EXPECT_EQ(dfwstats_reset(2, 40, nullptr, 0, 2), EINVAL) << "no request to relay";
  EXPECT_EQ(dfwt::engine().reset_calls, 1);
  // A stand-alone control block with a zeroed 64-byte message plays the request being served,
  // which the backup needs to reach the master.
  struct rtcb rp = {};
  struct mbuf *rq = m_gethead(M_NOWAIT, MT_DATA);
  memset(mtod(rq, uint8_t *), 0, 64);
  rq->m_len = rq->m_pkthdr.len = 64;
  rp.rtcb_curmsg = rq;
  rts_set_current_rtcb(&rp);
  EXPECT_EQ(dfwstats_reset(2, 40, nullptr, 0, 2), 0);
  // The current request is unset before its message is freed and rp goes out of scope, so no
  // pointer to either remains.
  rts_set_current_rtcb(nullptr);
  qrv_cap_p->replica = 0;
  m_freem(rq);
  EXPECT_EQ(dfwt::engine().reset_calls, 2);

  // With more than 256 filters the clear pauses; a clear meanwhile returns 0.
  for (uint32_t i = 0; i < 300; i++) ASSERT_EQ(add(1000 + i, image(filter("m", {"x"}, 7))), 0);
  kernel_threads_on_idle(clear_during_sleep);
  // -1 is not the expected answer, so a hook that never ran cannot pass for a clear that returned
  // 0.
  clear_inside_result = -1;
  EXPECT_EQ(dfwstats_reset(1, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(clear_inside_result, 0);
}

}  // namespace
