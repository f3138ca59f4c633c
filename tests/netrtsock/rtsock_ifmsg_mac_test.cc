// MAC database (type 51) and MAC statistics (type 52) requests through a
// routing socket: the header and query-flag checks of both types as one
// table, answers built from what the device routine left, the query record
// the routine sees, and the clears handed to the device layer.
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "net/if_stats.h"
#include "mbuf_zones.h"
#include "netrtsock/rts_mac.h"
#include "sys/mbuf.h"
#include "rts_fixture.h"

namespace rtst {
namespace {

// Laid over the start of the record behind rtcb_pfestati by a raw copy, so the order and width of
// these fields must match that record.
struct pfe_query_seen {
  uint16_t qflags, selector, msgtype;
};

// What the device routines saw and what they answer.
struct mac_device {
  // One line per device routine run. An empty list therefore proves that a request was refused
  // before it reached the device.
  std::vector<std::string> calls;
  bool had_query = false;
  pfe_query_seen query = {};
  uint16_t options_in = 0;
  // How many entries macdb_slot claims to have found. A test may set it above the 12 that an
  // answer can hold.
  uint16_t count = 2;
  uint8_t block_in[8] = {};
} dev;

// Copies the query record while the device routine runs. The request's pointer is null again once
// the write has returned, so a test could not read it afterwards.
void note_query() {
  struct rtcb *rp = current_rtcb;
  dev.had_query = rp != nullptr && rp->rtcb_pfestati != nullptr;
  if (dev.had_query) memcpy(&dev.query, rp->rtcb_pfestati, sizeof dev.query);
}

int macdb_slot(ifd_t *ifd, int op, ifl_t *, int kind, void *reply) {
  note_query();
  auto *a = static_cast<struct rts_mac_answer *>(reply);
  // The request's options arrive in the same field that carries the answer's, so they are saved
  // before being overwritten below.
  dev.options_in = a->ma_options;
  dev.calls.push_back(std::string("macdb ") + ifd->ifd_name + " " + std::to_string(op) + " " + std::to_string(kind));
  a->ma_options = 0x0bee;
  a->ma_count = dev.count;
  // Both arrays are filled to the end whatever the count says, so the length of the answer depends
  // on ma_count alone. The patterns wrap at 256: byte 300 is 44 in the first array and 211 in the
  // second.
  for (int i = 0; i < RTS_MAC_DB_ENTRIES * RTS_MAC_ENTRY_LEN; i++) {
    a->ma_first[i] = static_cast<uint8_t>(i);
    a->ma_second[i] = static_cast<uint8_t>(0xff - i);
  }
  return 0;
}

int macstat_slot(ifd_t *, int op, ifl_t *ifl, int kind, void *reply) {
  note_query();
  auto *b = static_cast<uint8_t *>(reply);
  memcpy(dev.block_in, b, 8);
  dev.calls.push_back("macstat " + std::to_string(op) + " " + std::to_string(ifl->ifl_index) + " " +
                      std::to_string(kind));
  // The first 8 bytes are left as the request supplied them, so a test can see them come back
  // unchanged in the answer.
  for (int i = 8; i < RTS_MAC_STATS_BLOCK; i++) b[i] = static_cast<uint8_t>(i);
  return 0;
}

int clearmacdb_slot(ifd_t *ifd, ifl_t *ifl, uint32_t w1, uint32_t w2, uint8_t kind, int devflag) {
  note_query();
  // The unit part appears only for a non-null unit, which keeps device-wide clears and unit clears
  // apart in the log.
  dev.calls.push_back(std::string("clearmacdb ") + ifd->ifd_name + (ifl ? " unit " + std::to_string(ifl->ifl_index) : "") +
                      " " + std::to_string(w1) + " " + std::to_string(w2) + " " + std::to_string(kind) + " " +
                      std::to_string(devflag));
  return 0;
}

int clearmacstats_slot(ifd_t *ifd, ifl_t *ifl, int devflag) {
  dev.calls.push_back(std::string("clearmacstats ") + ifd->ifd_name +
                      (ifl ? " unit " + std::to_string(ifl->ifl_index) : "") + " " + std::to_string(devflag));
  return 0;
}

// The copy allows any alignment and uses the host's byte order. There is no bounds check, so the
// buffer must already reach at + sizeof v.
template <typename T>
void wr(bytes &b, size_t at, T v) {
  memcpy(&b[at], &v, sizeof v);
}
template <typename T>
T rd(const bytes &b, size_t at) {
  T v;
  memcpy(&v, &b[at], sizeof v);
  return v;
}

// A request of either type: the fixed record, then the name and (type 51)
// the two arrays, each padded to 4.
struct mac_req {
  int type = 51;
  int op = 4;
  int version = 99;
  int fixlen = -1;  // the type's own
  int len = -1;     // what the parts need
  std::string name;
  uint16_t len1 = 0, len2 = 0;
  uint32_t qflags = 0;
  uint16_t pfe_selector = 0;

  // Lays out a request from the parts. A negative fixlen or len means the value that fits; an
  // explicit one is written as given, so a case can contradict its own contents.
  bytes build() const {
    const uint32_t own = type == 51 ? RTS_MAC_DB_FIXLEN : RTS_MAC_STATS_FIXLEN;
    const uint32_t fl = fixlen < 0 ? own : static_cast<uint32_t>(fixlen);
    // The length counts the terminating null, so "ge-0/0/0" gives 9. An empty name gives 0, which
    // means no name at all.
    const uint32_t nl = name.empty() ? 0 : static_cast<uint32_t>(name.size() + 1);
    // Each part is rounded up to 4. With a 64-byte fixed record, "ge-0/0/0" and arrays of 48 and 2
    // bytes this is 64 + 12 + 48 + 4 = 128.
    const uint32_t need = fl + ((nl + 3) & ~3u) + ((len1 + 3u) & ~3u) + ((len2 + 3u) & ~3u);
    // The default length does not drop below the type's own fixed record. A case with fixlen 60 is
    // still 64 bytes long, so it fails on the fixed length and not on the total.
    const uint32_t l = len < 0 ? (need > own ? need : own) : static_cast<uint32_t>(len);
    // At least 64 bytes are built even for a shorter request, so the field writes below stay
    // inside the buffer. The final resize cuts it to the length asked for.
    bytes b = legacy(type, op, l < 64 ? 64 : l, version, 0x4242);
    wr<uint32_t>(b, 8, l);
    wr<uint16_t>(b, 20, static_cast<uint16_t>(fl));
    if (type == 51) {
      b[29] = static_cast<uint8_t>(nl);
      wr<uint16_t>(b, 42, len1);
      wr<uint16_t>(b, 44, len2);
      wr<uint16_t>(b, 46, pfe_selector);
      wr<uint32_t>(b, 48, qflags);
    } else {
      // Type 52 has fields up to byte 352, far beyond the buffer made above for a short request,
      // so it grows before they are written.
      b.resize(l > RTS_MAC_STATS_FIXLEN ? l : RTS_MAC_STATS_FIXLEN);
      b[38] = static_cast<uint8_t>(nl);
      wr<uint16_t>(b, 348, pfe_selector);
      wr<uint16_t>(b, 350, static_cast<uint16_t>(qflags));
    }
    // A name that does not fit is not copied, but its length byte still claims it. With length 68
    // and "ge-0/0/0" the name would end at 64 + 9 = 73, which is what the length check has to
    // catch.
    if (nl != 0 && fl + nl <= b.size()) memcpy(&b[fl], name.c_str(), nl);
    b.resize(l);
    return b;
  }
};

// With its null this is 61 bytes, padded to 64 in a message.
const std::string kLongName(60, 'x');

class rtsock_ifmsg_mac : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    dev = {};
    d = h.device("ge-0/0/0", 5);
    u = h.unit(d, 3, 70);
    longd = h.device(kLongName, 9);
    // The .local. device gets the routines too, because a type 51 request too short to hold an
    // index ends up there.
    for (ifd_t *x : {d, longd, &ifd_local}) {
      x->ifd_ops.macdb = macdb_slot;
      x->ifd_ops.macstat = macstat_slot;
      x->ifd_ops.clearmacdb = clearmacdb_slot;
      x->ifd_ops.clearmacstats = clearmacstats_slot;
    }
    (void)h.unit(longd, 0, 71);
    fd = rts();
  }
  void TearDown() override {
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    Rts::TearDown();
  }

  iftest::hierarchy h;
  // Device d has index 5 and a unit numbered 3 with index 70. Device longd has index 9 and a unit
  // numbered 0 with index 71.
  ifd_t *d = nullptr, *longd = nullptr;
  ifl_t *u = nullptr;
  int fd = -1;
};

struct check_case {
  const char *what;
  mac_req req;
  int error;  // 0: the device routine ran
};

TEST_F(rtsock_ifmsg_mac, HeaderAndQueryChecksOfBothTypes) {
  // Takes the request by value, so each case changes its own copy and the two defaults stay as
  // they are.
  auto with = [](mac_req r, auto f) {
    f(r);
    return r;
  };
  const mac_req db{}, st{.type = 52};
  // Where a version 99 request is short both in total and in its fixed record, the answer is
  // EMSGSIZE, so the total is checked first. Version 98 accepts a fixed record down to 24. For the
  // query, flags 1 and 2 must come together and the selector needs a bit below 0x400: 0x400 is
  // refused, 0x401 passes.
  const check_case cases[] = {
      {"51 v99 fixed record 60", with(db, [](mac_req &r) { r.fixlen = 60; }), EINVAL},
      {"51 v99 shorter than 64", with(db, [](mac_req &r) { r.fixlen = 40; r.len = 60; }), EMSGSIZE},
      {"51 shorter than its fixed record", with(db, [](mac_req &r) { r.version = 98; r.fixlen = 40; r.len = 36; }),
       EMSGSIZE},
      {"51 v98 fixed record 24", with(db, [](mac_req &r) { r.version = 98; r.fixlen = 24; r.len = 64; }), 0},
      {"51 v98 fixed record 24 alone", with(db, [](mac_req &r) { r.version = 98; r.fixlen = 24; r.len = 24; }),
       0},
      {"51 v98 fixed record 20", with(db, [](mac_req &r) { r.version = 98; r.fixlen = 20; r.len = 24; }), EINVAL},
      {"51 name beyond the length", with(db, [](mac_req &r) { r.name = "ge-0/0/0"; r.len = 68; }), EMSGSIZE},
      {"51 arrays beyond the length", with(db, [](mac_req &r) { r.len1 = 48; r.len2 = 2; r.len = 112; }), EMSGSIZE},
      {"51 arrays covered", with(db, [](mac_req &r) { r.len1 = 48; r.len2 = 2; }), 0},
      {"51 op 3", with(db, [](mac_req &r) { r.op = 3; }), EOPNOTSUPP},
      {"51 op 1", with(db, [](mac_req &r) { r.op = 1; }), EOPNOTSUPP},
      {"51 op 5", with(db, [](mac_req &r) { r.op = 5; }), 0},
      {"51 flags 2 alone", with(db, [](mac_req &r) { r.qflags = 2; }), EINVAL},
      {"51 flags 1 alone", with(db, [](mac_req &r) { r.qflags = 1; r.pfe_selector = 1; }), EINVAL},
      {"51 flags 3 selector 0x400", with(db, [](mac_req &r) { r.qflags = 3; r.pfe_selector = 0x400; }), EINVAL},
      {"51 flags 3 selector 0x401", with(db, [](mac_req &r) { r.qflags = 3; r.pfe_selector = 0x401; }), 0},
      {"52 v99 fixed record 348", with(st, [](mac_req &r) { r.fixlen = 348; }), EINVAL},
      {"52 v99 shorter than 352", with(st, [](mac_req &r) { r.fixlen = 300; r.len = 348; }), EMSGSIZE},
      {"52 v98 fixed record 24", with(st, [](mac_req &r) { r.version = 98; r.fixlen = 24; r.len = 352; }), 0},
      {"52 name beyond the length", with(st, [](mac_req &r) { r.name = "ge"; r.len = 352; }), EMSGSIZE},
      {"52 op 5", with(st, [](mac_req &r) { r.op = 5; }), EOPNOTSUPP},
      {"52 op 3", with(st, [](mac_req &r) { r.op = 3; }), EOPNOTSUPP},
      {"52 flags 2 alone", with(st, [](mac_req &r) { r.qflags = 2; }), EINVAL},
      {"52 flags 3 selector 0", with(st, [](mac_req &r) { r.qflags = 3; }), EINVAL},
      {"52 flags 3 selector 0x401", with(st, [](mac_req &r) { r.qflags = 3; r.pfe_selector = 0x401; }), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dev.calls.clear();
    bytes b = c.req.build();
    // Type 52's index names unit 70 wherever the request is long enough.
    // Type 51 names device 5 where it is long enough; a shorter one names
    // index 0 without a name, which is the .local. device.
    if (c.req.type == 51 && b.size() >= 34) wr<uint16_t>(b, 32, 5);
    if (c.req.type == 52 && b.size() >= 32) wr<uint32_t>(b, 28, 70);
    EXPECT_EQ(put_msg(fd, b), -c.error);
    // A refused request must not have touched the device, and an accepted one must have called it
    // exactly once.
    EXPECT_EQ(dev.calls.size(), c.error == 0 ? 1u : 0u);
    // Reading also empties the socket, so an answer from one case is not counted in the next.
    auto r = records(fd);
    EXPECT_EQ(r.size(), c.error == 0 ? 1u : 0u);
  }
}

TEST_F(rtsock_ifmsg_mac, DatabaseGetIsAnsweredWithTheDeviceAnswer) {
  struct row {
    const char *what;
    std::string name;   // asked by name ("" by index)
    uint16_t index;
    uint16_t count;     // entries the device reports
    // The name with its null, padded to 4: 8 + 1 becomes 12, and 60 + 1 becomes 64.
    uint32_t name_part;
    const char *device;
  } rows[] = {
      {"by index", "", 5, 2, 12, "ge-0/0/0"},
      {"by name", "ge-0/0/0", 0, 0, 12, "ge-0/0/0"},
      {"a 60-character name", kLongName, 0, 12, 64, kLongName.c_str()},
      // An answer never carries more than the record holds.
      {"too many entries", "", 9, 40, 64, kLongName.c_str()},
  };
  for (const auto &rw : rows) {
    SCOPED_TRACE(rw.what);
    dev = {};
    dev.count = rw.count;
    mac_req q;
    q.op = 5;
    q.name = rw.name;
    q.qflags = 3;
    q.pfe_selector = 0x7401;
    bytes b = q.build();
    b[28] = 0x21;  // selector
    wr<uint16_t>(b, 30, 0x1234);
    wr<uint16_t>(b, 32, rw.index);
    ASSERT_EQ(put_msg(fd, b), 0);
    // The 5 is the op, and 33 is the selector byte 0x21 passed through as the kind.
    ASSERT_EQ(dev.calls, std::vector<std::string>{std::string("macdb ") + rw.device + " 5 33"});
    EXPECT_EQ(dev.options_in, 0x1234);
    EXPECT_TRUE(dev.had_query);
    EXPECT_EQ(dev.query.qflags, 3);
    EXPECT_EQ(dev.query.selector, 0x7401);
    EXPECT_EQ(dev.query.msgtype, 51);
    EXPECT_EQ(rtcb_of(fd)->rtcb_pfestati, nullptr);

    auto r = records(fd);
    ASSERT_EQ(r.size(), 1u);
    const bytes &a = r[0];
    const uint16_t n = rw.count > 12 ? 12 : rw.count;
    // Each entry adds 48 bytes to both arrays, hence 96. The last row reports 40 entries, is cut
    // to 12 and gives 64 + 64 + 1152 = 1280.
    const uint32_t want = 64 + rw.name_part + 96u * n;
    ASSERT_EQ(a.size(), want);
    auto hh = hdr_of(a);
    EXPECT_EQ(hh.rtm_version, 99);
    EXPECT_EQ(hh.rtm_type, 51);
    EXPECT_EQ(hh.rtm_op, 5);
    EXPECT_EQ(hh.rtm_len, want);
    EXPECT_EQ(hh.rtm_seq, 0x4242u);
    EXPECT_EQ(hh.rtm_sender, 0u);
    EXPECT_EQ(hh.rtm_fixlen, 64);
    EXPECT_EQ(a[28], 0x21);
    EXPECT_EQ(rd<uint16_t>(a, 30), 0x0bee);
    // This compares pointers, which works because the rows store kLongName.c_str() itself.
    EXPECT_EQ(rd<uint16_t>(a, 32), rw.device == kLongName.c_str() ? 9 : 5);
    EXPECT_EQ(rd<uint16_t>(a, 40), n);
    EXPECT_EQ(rd<uint16_t>(a, 42), 48 * n);
    EXPECT_EQ(rd<uint16_t>(a, 44), 48 * n);
    // The request carried query flags 3 here; the answer does not echo them.
    EXPECT_EQ(rd<uint32_t>(a, 48), 0u);
    const std::string dn = rw.device;
    EXPECT_EQ(a[29], dn.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a[64]), dn.size()), dn);
    for (uint32_t i = dn.size(); i < rw.name_part; i++) EXPECT_EQ(a[64 + i], 0) << i;
    // The second array follows the entries actually sent, not a full array of 12. With two entries
    // and a 12-byte name part, the arrays start at 76 and 172.
    const size_t first = 64 + rw.name_part, second = first + 48u * n;
    for (size_t i = 0; i < 48u * n; i++) {
      ASSERT_EQ(a[first + i], static_cast<uint8_t>(i));
      ASSERT_EQ(a[second + i], static_cast<uint8_t>(0xff - i));
    }
  }
}

// The database answer over a buffer chain carries the same bytes as the
// flat one, whether the chain is new or a request's reused; without buffers
// it is ENOBUFS and the caller's chain stays its own.
TEST_F(rtsock_ifmsg_mac, AChainedDatabaseAnswerHoldsTheFlatAnswer) {
  struct rts_mac_answer a = {};
  a.ma_options = 0x0bee;
  for (int i = 0; i < RTS_MAC_DB_ENTRIES * RTS_MAC_ENTRY_LEN; i++) {
    a.ma_first[i] = static_cast<uint8_t>(i);
    a.ma_second[i] = static_cast<uint8_t>(0xff - i);
  }
  struct row {
    const char *what;
    ifd_t *ifd;
    uint16_t count;
    bool reuse;
  } rows[] = {
      {"a short name, two entries, a new chain", d, 2, false},
      {"a 60-character name, every entry, a reused chain", longd, 12, true},
      {"no entries", d, 0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    a.ma_count = r.count;
    const int len = rts_mac_dbmlen(r.ifd, &a);
    // The buffer is 8 bytes longer than the answer and is cut back after the build, so the
    // comparison covers exactly len bytes.
    bytes flat(static_cast<size_t>(len) + 8, 0xcc);
    ASSERT_EQ(rts_mac_dbmput(5, 77, 0x21, r.ifd, 3, &a, flat.data()), len);
    flat.resize(static_cast<size_t>(len));
    struct mbuf *m = nullptr;
    if (r.reuse) {
      m = m_gethead(M_NOWAIT, MT_DATA);
      ASSERT_NE(m, nullptr);
      // Stale bytes and a stale length of 40 stand in for a used request. The builder has to
      // replace both, which the length and byte comparisons below check.
      memset(m->m_data, 0xcc, MHDRLEN);
      m->m_len = m->m_pkthdr.len = 40;
    }
    ASSERT_EQ(rts_mac_dbmput_chain(5, 77, 0x21, r.ifd, 3, &a, len, &m), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->m_pkthdr.len, len);
    bytes chained(static_cast<size_t>(len));
    m_copydata(m, 0, len, chained.data());
    EXPECT_EQ(chained, flat);
    // After success the chain belongs to the test, whether it was passed in or newly made.
    m_freem(m);
  }
  a.ma_count = 2;
  struct mbuf *none = nullptr;
  mbuf_zones_fail_nth(1);
  EXPECT_EQ(rts_mac_dbmput_chain(5, 77, 0x21, d, 3, &a, rts_mac_dbmlen(d, &a), &none), ENOBUFS);
  // Failure injection is global, so it is switched off before anything else allocates.
  mbuf_zones_fail_nth(0);
  EXPECT_EQ(none, nullptr);
}

TEST_F(rtsock_ifmsg_mac, ClearsReachTheDeviceLayerAndAnswerNothing) {
  // Device-wide by index, one unit by unit index, one unit by name and number.
  auto clear_db = [&](const std::string &name, uint16_t index, uint32_t unit, uint8_t devflag) {
    mac_req q;
    q.op = 6;
    q.name = name;
    bytes b = q.build();
    wr<uint16_t>(b, 32, index);
    wr<uint32_t>(b, 36, unit);
    wr<uint16_t>(b, 52, 0x5252);
    // Set to 1 for a clear of the whole device and 0 for a single unit.
    b[54] = devflag;
    b[55] = 7;
    wr<uint32_t>(b, 56, 11);
    wr<uint32_t>(b, 60, 12);
    return put_msg(fd, b);
  };
  EXPECT_EQ(clear_db("", 5, 0, 1), 0);
  EXPECT_TRUE(dev.had_query);
  EXPECT_EQ(clear_db("", 0, 70, 0), 0);
  EXPECT_EQ(clear_db("ge-0/0/0", 0, 3, 0), 0);
  // The device has no unit 4, and below no unit has index 72. Both fail before the device layer,
  // so neither leaves a line in the log compared at the end.
  EXPECT_EQ(clear_db("ge-0/0/0", 0, 4, 0), -ENOENT);
  EXPECT_EQ(clear_db("", 0, 72, 0), -ENOENT);

  auto clear_stats = [&](const std::string &name, uint16_t index, uint32_t unit_index, uint32_t unit,
                         uint8_t devflag) {
    mac_req q;
    q.type = 52;
    q.op = 6;
    q.name = name;
    bytes b = q.build();
    wr<uint16_t>(b, 26, index);
    wr<uint32_t>(b, 28, unit_index);
    wr<uint32_t>(b, 32, unit);
    b[36] = devflag;
    return put_msg(fd, b);
  };
  EXPECT_EQ(clear_stats("", 9, 0, 0, 1), 0);
  EXPECT_EQ(clear_stats("", 0, 70, 0, 0), 0);
  EXPECT_EQ(clear_stats("ge-0/0/0", 0, 0, 3, 0), 0);
  // The exact list also proves the order. Finding the unit by index 70 or by name and number 3
  // must lead to the same call.
  EXPECT_EQ(dev.calls, (std::vector<std::string>{
                           "clearmacdb ge-0/0/0 11 12 7 1",
                           "clearmacdb ge-0/0/0 unit 70 11 12 7 0",
                           "clearmacdb ge-0/0/0 unit 70 11 12 7 0",
                           "clearmacstats " + kLongName + " 1",
                           "clearmacstats ge-0/0/0 unit 70 0",
                           "clearmacstats ge-0/0/0 unit 70 0",
                       }));
  EXPECT_TRUE(records(fd).empty());
  EXPECT_EQ(rtcb_of(fd)->rtcb_pfestati, nullptr);
}

TEST_F(rtsock_ifmsg_mac, StatisticsGetCarriesTheBlockAndTheName) {
  for (auto [unit, name_part, device] :
       {std::tuple{70u, 12u, std::string("ge-0/0/0")}, std::tuple{71u, 64u, kLongName}}) {
    SCOPED_TRACE(device);
    dev = {};
    mac_req q;
    q.type = 52;
    q.qflags = 3;
    q.pfe_selector = 0x3ff;
    bytes b = q.build();
    wr<uint32_t>(b, 28, unit);
    b[37] = 9;
    // The block fills bytes 44 to 347, just before the query selector at 348. Only its first 8
    // bytes should survive into the answer, so the rest must not come back.
    for (int i = 0; i < 304; i++) b[44 + i] = static_cast<uint8_t>(0xa0 + i);
    ASSERT_EQ(put_msg(fd, b), 0);
    ASSERT_EQ(dev.calls, std::vector<std::string>{"macstat 4 " + std::to_string(unit) + " 9"});
    for (int i = 0; i < 8; i++) EXPECT_EQ(dev.block_in[i], 0xa0 + i);
    EXPECT_EQ(dev.query.msgtype, 52);
    EXPECT_EQ(dev.query.selector, 0x3ff);
    auto r = records(fd);
    ASSERT_EQ(r.size(), 1u);
    const bytes &a = r[0];
    ASSERT_EQ(a.size(), 352 + name_part);
    EXPECT_EQ(rts_mac_statsmlen(unit == 70 ? d : longd), static_cast<int>(352 + name_part));
    auto hh = hdr_of(a);
    EXPECT_EQ(hh.rtm_version, 99);
    EXPECT_EQ(hh.rtm_type, 52);
    EXPECT_EQ(hh.rtm_op, 4);
    EXPECT_EQ(hh.rtm_fixlen, 352);
    EXPECT_EQ(hh.rtm_len, 352 + name_part);
    EXPECT_EQ(hh.rtm_seq, 0x4242u);
    EXPECT_EQ(a[37], 9);
    EXPECT_EQ(a[38], device.size() + 1);
    // The block: the request's first 8 bytes, then what the device wrote.
    for (int i = 0; i < 8; i++) EXPECT_EQ(a[44 + i], 0xa0 + i);
    for (int i = 8; i < 304; i++) ASSERT_EQ(a[44 + i], static_cast<uint8_t>(i));
    // The request had 0x3ff here, so a 0 shows that the query fields are cleared in the answer.
    EXPECT_EQ(rd<uint16_t>(a, 348), 0);
    // The string is read up to its null, so this checks the terminator as well as the name.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a[352])), device);
  }
}

TEST_F(rtsock_ifmsg_mac, ADeviceWithoutTheRoutineAnswersNothing) {
  // The requests below are otherwise well formed and name an existing unit and device, so the
  // missing routine is what makes them fail.
  d->ifd_ops.macstat = nullptr;
  d->ifd_ops.macdb = nullptr;
  mac_req st{.type = 52};
  bytes b = st.build();
  wr<uint32_t>(b, 28, 70);
  EXPECT_EQ(put_msg(fd, b), -EOPNOTSUPP);
  b = mac_req{}.build();
  wr<uint16_t>(b, 32, 5);
  EXPECT_EQ(put_msg(fd, b), -EOPNOTSUPP);
  EXPECT_TRUE(records(fd).empty());
  EXPECT_TRUE(dev.calls.empty());
}

}  // namespace
}  // namespace rtst
