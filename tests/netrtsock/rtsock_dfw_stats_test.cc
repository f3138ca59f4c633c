// Filter counters and the filter log through routing sockets: the length
// checks of both requests, the source chosen, and replies too long for
// one message coming as trains that begin alike.
#include "rtsock_dfw_support.h"
#include "nettnp/tnp.h"
#include "platform/qrv_re.h"
#include "netrtsock/rts_ifstats.h"
#include "sys/mbuf.h"

namespace {
// The engines' answers: `n` log entries or counter records, in buffers of
// whole records.
uint32_t pfe_log_entries = 0;
uint32_t pfe_counters = 0;
// Zero lets the counter query answer with records. Any other value is returned as the error, with
// no chain.
int pfe_counter_result = 0;
// The pending-statistics record the engines saw on the requesting socket.
struct rts_pfe_query pfe_seen = {};
// The queries the store was asked, and the engines' per-service selector.
std::vector<struct dfwstats_req> store_queries;
uint32_t psa_selector = 0;
// The clock, when a case fixes it: boot at kBootSecond on the wall clock.
constexpr time_t kBootSecond = 1000000;
// While this is set, both clock wrappers answer from fixed_uptime. TearDown clears it, so a case
// that ends early does not freeze the clock for the next one.
bool clock_fixed = false;
struct timeval fixed_uptime = {};

// Builds a chain of n records with at most per_buf in a buffer, so that no record is split between
// two. The callers' 13 records of 152 bytes (1976) and 30 of 68 bytes (2040) each fit a 2048-byte
// cluster. With n of 0 the result is null.
template <typename R, typename Fill>
struct mbuf *records_chain(uint32_t n, uint32_t per_buf, Fill fill) {
  // tail points at the link to fill next, first head and then the last buffer's m_next, so the
  // first buffer needs no special case.
  struct mbuf *head = nullptr, **tail = &head;
  for (uint32_t done = 0; done < n;) {
    struct mbuf *m = m_getclust(M_WAITOK, MT_DATA, 0);
    for (uint32_t i = 0; i < per_buf && done < n; i++, done++) {
      R r = {};
      fill(r, done);
      // m_len doubles as the write position, so it must grow after each copy.
      memcpy(mtod(m, uint8_t *) + m->m_len, &r, sizeof r);
      m->m_len += static_cast<int>(sizeof r);
    }
    *tail = m;
    tail = &m->m_next;
  }
  return head;
}
}  // namespace

// The linker's wrap option sends calls of dfw_pfe_counter_get here. The pending record is copied
// during the call because the socket's pointer to it is null again once the request returns.
extern "C" int __wrap_dfw_pfe_counter_get(int, uint32_t, const char *, uint32_t, uint32_t, int, struct mbuf **chain) {
  if (current_rtcb != nullptr && current_rtcb->rtcb_pfestati != nullptr)
    pfe_seen = *static_cast<const struct rts_pfe_query *>(current_rtcb->rtcb_pfestati);
  if (pfe_counter_result != 0) {
    *chain = nullptr;
    // The tests use two errors: EWOULDBLOCK, which the request treats as an answer to come later,
    // and ENXIO, which goes back to the caller.
    return pfe_counter_result;
  }
  *chain = records_chain<struct dfw_counter_reply>(pfe_counters, 13, [](struct dfw_counter_reply &r, uint32_t i) {
    snprintf(r.dcr_name, sizeof r.dcr_name, "c%u", i);
  });
  return 0;
}

extern "C" {
int __real_dfwstats_request(const struct dfwstats_req *req, struct dfwstats_reply *reply);
// The query is copied before it is passed on, and the real store still answers. Tests thus see the
// exact request without changing the result.
int __wrap_dfwstats_request(const struct dfwstats_req *req, struct dfwstats_reply *reply) {
  store_queries.push_back(*req);
  return __real_dfwstats_request(req, reply);
}
// Keeps only the selector and answers with success and no records, which is enough to show what
// the store passed down.
int __wrap_dfw_pfe_psa_counter_get(int, uint32_t, const char *, uint32_t, uint32_t, uint32_t selector, int,
                            struct mbuf **chain) {
  psa_selector = selector;
  *chain = nullptr;
  return 0;
}
void __real_getmicrouptime(struct timeval *tv);
void __real_microtime(struct timeval *tv);
// With the clock fixed, uptime is returned as it stands and the wall clock adds kBootSecond to it.
// The two differ by exactly the boot time, so an uptime of 100 reads as 1000100 on the wall clock.
void __wrap_getmicrouptime(struct timeval *tv) {
  if (!clock_fixed) return __real_getmicrouptime(tv);
  *tv = fixed_uptime;
}
void __wrap_microtime(struct timeval *tv) {
  if (!clock_fixed) return __real_microtime(tv);
  *tv = fixed_uptime;
  tv->tv_sec += kBootSecond;
}
}

// The engines' boot time, as their log reader gives it.
constexpr uint32_t kPfeBootTime[2] = {1700000000, 250000};
// The boot time is filled in whether or not there are entries. An empty log is reported as ENOENT,
// and each entry's tag is its position, which lets a test check the order across replies.
extern "C" int __wrap_dfw_pfe_log_get(int, uint32_t, uint32_t, uint32_t *, struct mbuf **chain, uint32_t time[2]) {
  time[0] = kPfeBootTime[0];
  time[1] = kPfeBootTime[1];
  *chain = records_chain<struct dfw_log_entry>(pfe_log_entries, 30,
                                               [](struct dfw_log_entry &e, uint32_t i) { e.dle_tag = i; });
  return *chain != nullptr ? 0 : ENOENT;
}

namespace rtst {
namespace {

uint32_t ld32(const uint8_t *p) {
  // Copied bytewise because the fields are read at offsets that need not be aligned.
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// No bounds are checked, so the caller must know that the record reaches past off plus the size of
// T.
template <typename T>
T at(const bytes &b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <typename T>
void put_at(bytes &b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

// The defaults form a valid read of filter 7 from the kernel. A test changes only the fields it is
// about, and fixlen can be set apart from the real size to exercise the length checks.
struct s22 {
  int op = RTM_OP_GET;
  int version = 99;
  uint16_t fixlen = 52;
  uint8_t kind = 0, source = 1;
  uint32_t index = 7;
  std::string name;
  uint32_t seq = 11;
  uint16_t flags = 0, relay = 0;
  uint32_t policer = 0;
};

bytes req22(const s22 &s) {
  // The name length counts the terminating zero, and an absent name has length 0. For "ck" it is
  // 3, padded to 4, which makes a message of 56 bytes.
  const uint32_t nl = s.name.empty() ? 0 : static_cast<uint32_t>(s.name.size() + 1);
  bytes b = legacy(22, s.op, s.fixlen + ((nl + 3) & ~3u), s.version, s.seq);
  // The fixed fields are written up to byte 49, so a request with a fixed part of 20 or 40 bytes
  // must be enlarged first.
  if (b.size() < 52) b.resize(52);
  put_at<uint16_t>(b, 20, s.fixlen);
  b[22] = s.kind;
  b[23] = s.source;
  b[24] = 2;
  put_at<uint32_t>(b, 28, s.index);
  b[33] = static_cast<uint8_t>(nl);
  put_at<uint32_t>(b, 40, s.policer);
  put_at<uint16_t>(b, 46, s.flags);
  put_at<uint16_t>(b, 48, s.relay);
  // The name starts where the announced fixed part ends, not at a constant offset.
  if (nl) memcpy(b.data() + s.fixlen, s.name.c_str(), nl);
  // A short fixed part is padded to the reply's, as daemons send it.
  b.resize(std::max<uint32_t>(at<uint32_t>(b, 8), 52));
  // The header's length follows the padding while the field at byte 20 keeps fixlen. A fixed part
  // of 40 thus arrives in a message of 52 bytes, and only the announced length is short.
  put_at<uint32_t>(b, 8, static_cast<uint32_t>(b.size()));
  return b;
}

struct s23 {
  int op = RTM_OP_GET;
  int version = 99;
  uint16_t fixlen = 52;
  uint8_t source = 1;
  uint32_t index = 7;
  uint8_t tflag = 0;
  uint32_t sec = 0, usec = 0;
};

bytes req23(const s23 &s) {
  // The buffer never drops below 52 bytes, so the writes below stay inside it even when a shorter
  // fixed part is announced at byte 20.
  bytes b = legacy(23, s.op, s.fixlen < 52 ? 52 : s.fixlen, s.version);
  put_at<uint16_t>(b, 20, s.fixlen);
  b[23] = s.source;
  b[24] = s.tflag;
  put_at<uint32_t>(b, 28, s.sec);
  put_at<uint32_t>(b, 32, s.usec);
  put_at<uint32_t>(b, 40, s.index);
  b[46] = 2;
  return b;
}

class rtsock_dfw_stats : public RtsDfw {
 protected:
  void SetUp() override {
    RtsDfw::SetUp();
    // The engine type and chassis number are globals that the tests overwrite, so they are saved
    // here and put back in TearDown.
    saved_re_type = qrv_re_type;
    saved_chassis = tnp_chassis_id;
    pfe_log_entries = 0;
    pfe_counters = 0;
    pfe_counter_result = 0;
    pfe_seen = {};
    store_queries.clear();
    psa_selector = 0;
  }
  void TearDown() override {
    // The real clock returns first, so the base fixture's teardown does not run on a frozen one.
    clock_fixed = false;
    qrv_re_type = saved_re_type;
    tnp_chassis_id = saved_chassis;
    pfe_log_entries = 0;
    RtsDfw::TearDown();
  }
  // Every record waiting on the socket, each up to the longest reply.
  std::vector<bytes> replies(int fd) {
    // Serves as both the buffer's address in the simulated user memory and its length. At 65536 it
    // is one byte more than the 65535 allowed for a reply, so a longer one would still show up as
    // too long.
    constexpr uint32_t kBig = 0x10000;
    std::vector<bytes> out;
    for (;;) {
      int n = sc(sys_recvfrom, {static_cast<uint32_t>(fd), ua(kBig), kBig, MSG_DONTWAIT, 0, 0});
      // With MSG_DONTWAIT an empty socket returns an error instead of blocking, and that ends the
      // loop.
      if (n < 0) break;
      out.emplace_back(mem(kBig), mem(kBig) + n);
    }
    return out;
  }
  int saved_re_type = 0, saved_chassis = 0;
};

TEST_F(rtsock_dfw_stats, CountersComeInATrainOfRepliesThatBeginAlike) {
  int fd = rts();
  ASSERT_EQ(upload(fd, 7, program("many", 0, 0, 4).image(), 20000), 0);
  ASSERT_EQ(upload(fd, 8, program("none").image(), 60000), 0);
  // The engines answer 461 records of 152 bytes: 70,072 bytes, more than
  // one reply holds.
  qrv_re_type = 1;
  // At most 430 records (65,360 bytes) fit under 65,535 beside the 60 bytes in front of them, so
  // 461 need a second reply.
  pfe_counters = 461;
  s22 s;
  s.seq = 31;
  s.source = 2;
  ASSERT_EQ(put_msg(fd, req22(s)), 0);
  auto r = replies(fd);
  ASSERT_EQ(r.size(), 2u);
  uint32_t sum = 0;
  for (size_t i = 0; i < r.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i][4], 99);
    EXPECT_EQ(r[i][5], 22);
    EXPECT_EQ(at<uint32_t>(r[i], 12), 31u);
    EXPECT_EQ(at<uint16_t>(r[i], 20), 52);
    // Byte 32 is 1 on a reply that has a successor and 2 on the last of a train. A reply that
    // stands alone has 0, as the empty answer below shows.
    EXPECT_EQ(r[i][32], i == 0 ? 1 : 2);
    EXPECT_EQ(r[i][33], 5);
    EXPECT_STREQ(reinterpret_cast<const char *>(r[i].data() + 52), "many");
    EXPECT_EQ(at<uint32_t>(r[i], 28), 7u);
    EXPECT_EQ(r[i][50], 4) << "the flavour";
    const uint32_t n = at<uint16_t>(r[i], 34);
    EXPECT_EQ(n % 152, 0u) << "whole records";
    // The fixed part takes 52 bytes and the name "many" 5 with its zero, padded to 8, so records
    // start at byte 60 in both replies.
    EXPECT_EQ(at<uint32_t>(r[i], 8), 52 + 8 + n);
    EXPECT_LE(r[i].size(), 65535u);
    EXPECT_EQ(r[i].size(), 60 + n);
    sum += n;
  }
  EXPECT_EQ(sum, 461u * 152);
  // The first record of the second reply follows the last of the first.
  const uint32_t first = at<uint16_t>(r[0], 34) / 152;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r[1].data() + 60)), "c" + std::to_string(first));

  // No counters: one reply with none.
  s.index = 8;
  s.source = 1;
  ASSERT_EQ(put_msg(fd, req22(s)), 0);
  r = replies(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][32], 0);
  EXPECT_EQ(at<uint16_t>(r[0], 34), 0);
  EXPECT_EQ(at<uint32_t>(r[0], 8), 52u + 8);

  // By name, and from the engines on a routing engine of type 0 outside
  // chassis 16: the kernel's counters answer.
  qrv_re_type = 0;
  // Both settings matter for the fallback: engine type 0 and a chassis other than 16. pfe_counters
  // is still 461, so a single reply shows that the engines' records were not used.
  tnp_chassis_id = 3;
  s = {};
  // Index 0 leaves the lookup to the name, and the reply must carry the index found, 8.
  s.index = 0;
  s.name = "none";
  s.source = 2;
  ASSERT_EQ(put_msg(fd, req22(s)), 0);
  r = replies(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][23], 1) << "served from the kernel";
  EXPECT_EQ(at<uint32_t>(r[0], 28), 8u);
  EXPECT_EQ(rtcb_of(fd)->rtcb_pfestati, nullptr);
}

TEST_F(rtsock_dfw_stats, LaterAnswersAndResets) {
  int fd = rts();
  ASSERT_EQ(upload(fd, 7, program("later", 2).image(), 60000), 0);
  // The engines will answer later: the request is done, with no reply, and
  // they saw who asked.
  qrv_re_type = 1;
  pfe_counter_result = EWOULDBLOCK;
  s22 s;
  s.source = 2;
  s.flags = 1;
  s.relay = 9;
  EXPECT_EQ(put_msg(fd, req22(s)), 0);
  EXPECT_TRUE(replies(fd).empty());
  // The request's flags and relay fields reach the engines as the options and selector of the
  // pending record.
  EXPECT_EQ(pfe_seen.pq_options, 1);
  EXPECT_EQ(pfe_seen.pq_selector, 9);
  EXPECT_EQ(pfe_seen.pq_msgtype, 22);
  EXPECT_EQ(rtcb_of(fd)->rtcb_pfestati, nullptr) << "the record lives only during the request";
  // Unlike EWOULDBLOCK, this error is not held back: the request fails with it.
  pfe_counter_result = ENXIO;
  EXPECT_EQ(put_msg(fd, req22(s)), -ENXIO);

  // A reset clears the kernel's counters of the filter.
  uint8_t *img = installed(7)->dfw_program;
  // The counter's offset is computed from the installed image: the 344-byte head, two values read
  // from that head, and 132 more. It depends on the image's contents and must be worked out after
  // the upload.
  const uint32_t c0 = 344 + ld32(img + 284) + ld32(img + 288) + 132;
  const uint32_t five = 5;
  // The store's own copy is written directly, since a counter that was already 0 could not show
  // that the reset worked.
  memcpy(img + c0, &five, 4);
  s22 r;
  r.op = 6;
  EXPECT_EQ(put_msg(fd, req22(r)), 0);
  EXPECT_TRUE(replies(fd).empty()) << "a reset is not answered";
  EXPECT_EQ(ld32(img + c0), 0u);
}

TEST_F(rtsock_dfw_stats, LengthChecksAndOperations) {
  int fd = rts();
  ASSERT_EQ(upload(fd, 7, program("ck", 1).image(), 60000), 0);
  s22 old;
  // The accepted length depends on the version: a fixed part of 40 bytes passes at 102 and fails
  // at 103, and 20 bytes are too few even at 102.
  old.version = 102;
  old.fixlen = 40;
  EXPECT_EQ(put_msg(fd, req22(old)), 0);
  EXPECT_EQ(records(fd).size(), 1u) << "an older request with a short fixed part";
  s22 cur = old;
  cur.version = 103;
  EXPECT_EQ(put_msg(fd, req22(cur)), -EINVAL);
  s22 tiny;
  tiny.version = 102;
  tiny.fixlen = 20;
  EXPECT_EQ(put_msg(fd, req22(tiny)), -EINVAL);
  bytes cut = req22(s22{.name = "ck"});
  // The header's length is cut along with the buffer, so the two agree. What fails is the name,
  // which claims 3 bytes from offset 52 while only one is left.
  put_at<uint32_t>(cut, 8, 53);
  cut.resize(53);
  EXPECT_EQ(put_msg(fd, cut), -EMSGSIZE) << "a name beyond the message";
  s22 add;
  add.op = RTM_OP_ADD;
  EXPECT_EQ(put_msg(fd, req22(add)), -EOPNOTSUPP);
  s22 missing;
  missing.index = 99;
  EXPECT_EQ(put_msg(fd, req22(missing)), -ENOENT);

  s23 l99;
  l99.fixlen = 48;
  EXPECT_EQ(put_msg(fd, req23(l99)), -EINVAL);
  // The same 48-byte fixed part that version 99 refuses is accepted at version 98.
  s23 l98 = l99;
  l98.version = 98;
  EXPECT_EQ(put_msg(fd, req23(l98)), 0);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][5], 22) << "log replies are statistics messages";
  EXPECT_EQ(r[0][47], 0);
  s23 clr;
  // Operation 6 resets counters in a statistics request but is refused for the log.
  clr.op = 6;
  EXPECT_EQ(put_msg(fd, req23(clr)), -EOPNOTSUPP);
}

TEST_F(rtsock_dfw_stats, ALongLogComesAsTwoRepliesCountingEveryEntry) {
  int fd = rts();
  // 1000 entries of 68 bytes make 68,000 bytes, more than one reply of up to 65,535 can carry.
  pfe_log_entries = 1000;
  s23 s;
  s.source = 2;
  // The request leaves its time filter off, so these values must neither select entries nor come
  // back in the replies.
  s.sec = 12345;
  s.usec = 678;
  ASSERT_EQ(put_msg(fd, req23(s)), 0);
  auto r = replies(fd);
  ASSERT_EQ(r.size(), 2u);
  uint32_t entries = 0;
  for (size_t i = 0; i < r.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at<uint32_t>(r[i], 28), kPfeBootTime[0]) << "the engines' reader's time, not the request's";
    EXPECT_EQ(at<uint32_t>(r[i], 32), kPfeBootTime[1]);
    const uint32_t n = at<uint16_t>(r[i], 44);
    EXPECT_EQ(r[i][47], i == 0 ? 1 : 2);
    EXPECT_EQ(at<uint16_t>(r[i], 26), n / 68);
    EXPECT_EQ(n % 68, 0u);
    EXPECT_EQ(r[i].size(), 52 + n);
    EXPECT_LE(r[i].size(), 65535u);
    entries += at<uint16_t>(r[i], 26);
  }
  EXPECT_EQ(entries, 1000u);
  // The tag is the entry's position in the log, so the second reply's first tag must equal the
  // number of entries in the first reply.
  EXPECT_EQ(at<uint32_t>(r[1], 52 + 4), at<uint16_t>(r[0], 26)) << "the train keeps the log's order";
}

TEST_F(rtsock_dfw_stats, TheLogsTimeFilterReadsTheDaemonsClock) {
  int fd = rts();
  // Three entries logged 100, 101 and 102 seconds after boot.
  const bytes img = program("logged").image();
  clock_fixed = true;
  // The log is global, so it is emptied before the entries are written and again at the end;
  // otherwise the expected counts would include entries of other tests.
  dfw_log_n_entries = 0;
  uint8_t key[16] = {};
  for (time_t t : {100, 101, 102}) {
    fixed_uptime = {t, 0};
    dfw_log(img.data(), 1, 0, key, sizeof key, 0);
  }
  // The requests come well after the last entry, so the current time cannot be mistaken for an
  // entry's time.
  fixed_uptime = {200, 0};
  // The daemon gives its times on the clock of the entries it was sent:
  // seconds and microseconds of the wall clock.
  struct {
    const char *name;
    uint8_t tflag;
    uint32_t sec, usec;
    // Only entries strictly later than the given time are returned: 100.0 seconds after boot drops
    // the first of the three, and 101.5 leaves only the last. A time before boot returns all three
    // rather than wrapping round.
    uint16_t want;
  } cases[] = {
      {"no time filter", 0, kBootSecond + 101, 0, 3},
      {"before every entry", 1, kBootSecond + 99, 999999, 3},
      {"at the oldest entry", 1, kBootSecond + 100, 0, 2},
      {"between the newer two", 1, kBootSecond + 101, 500000, 1},
      {"at the newest entry", 1, kBootSecond + 102, 0, 0},
      {"a time before boot", 1, 5, 0, 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    s23 q;
    q.tflag = c.tflag;
    q.sec = c.sec;
    q.usec = c.usec;
    ASSERT_EQ(put_msg(fd, req23(q)), 0);
    auto r = replies(fd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][24], c.tflag);
    EXPECT_EQ(at<uint32_t>(r[0], 28), static_cast<uint32_t>(kBootSecond)) << "the log's time: boot, not the request's";
    EXPECT_EQ(at<uint32_t>(r[0], 32), 0u);
    EXPECT_EQ(at<uint16_t>(r[0], 26), c.want);
    EXPECT_EQ(at<uint16_t>(r[0], 44), c.want * 68u);
    if (c.want != 0) {
      // The newest entry first, its time on the daemon's clock.
      const uint64_t ms = at<uint32_t>(r[0], 52 + 8) | static_cast<uint64_t>(at<uint32_t>(r[0], 52 + 12)) << 32;
      // The entry's time is in milliseconds, split into a low word at 8 and a high word at 12. For
      // the newest entry it is 1,000,102 seconds times 1000.
      EXPECT_EQ(ms, (kBootSecond + 102) * 1000ull);
    }
  }
  dfw_log_n_entries = 0;
}

TEST_F(rtsock_dfw_stats, ThePolicerParameterReachesTheStoresQuery) {
  int fd = rts();
  ASSERT_EQ(upload(fd, 7, program("pol", 0, 2).image(), 60000), 0);
  struct {
    const char *name;
    uint32_t index;
    uint32_t policer;
    int want;
  } cases[] = {
      {"a filter's policers", 7, 0x5a5a0102, 0},
      {"no policer parameter", 7, 0, 0},
      {"a filter that is not installed", 99, 77, -ENOENT},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the count of one below covers this request alone.
    store_queries.clear();
    s22 s;
    s.kind = DFW_CTR_POLICER;
    s.index = c.index;
    s.policer = c.policer;
    EXPECT_EQ(put_msg(fd, req22(s)), c.want);
    // The query reaches the store even for the missing filter, so the -ENOENT comes back after the
    // store was asked.
    ASSERT_EQ(store_queries.size(), 1u);
    EXPECT_EQ(store_queries[0].policer, c.policer);
    EXPECT_EQ(store_queries[0].ctrkind, DFW_CTR_POLICER);
    if (c.want == 0) {
      auto r = replies(fd);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(at<uint16_t>(r[0], 34), 2 * 152u) << "the filter's two policers";
    }
  }
  // The store hands it on to the engines' per-service query.
  struct dfwstats_req q = {};
  q.op = DFW_OP_GET;
  q.kind = 2;
  q.index = 7;
  q.ctrkind = DFW_CTR_POLICER;
  // The psa field sends this query to the per-service reader, whose wrapper records the selector.
  // The store is called directly here, with no socket involved.
  q.psa = 1;
  q.policer = 0x1234;
  struct dfwstats_reply a = {};
  EXPECT_EQ(dfwstats_request(&q, &a), 0);
  EXPECT_EQ(psa_selector, 0x1234u);
}

}  // namespace
}  // namespace rtst
