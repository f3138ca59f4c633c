// Device, unit and family statistics (types 15, 16, 70), device alarms
// (type 20) and device types (type 17) through a routing socket: the length,
// header, op and option checks of every type as one table, reply layouts
// worked out by hand, and a long device reply that travels as a chain with
// the bytes of the single-buffer form.
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "net/if_dev.h"
#include "net/if_stats.h"
#include "netrtsock/rts_ifstats.h"
#include "rts_fixture.h"

namespace rtst {
namespace {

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

// Engine statistics a device's stat slot hands back (block 7).
std::vector<uint8_t> engine_tlvs;
int stat_calls;
int stat_slot(ifd_t *, int op, ifl_t *, int, void *reply) {
  stat_calls++;
  // A failure here means no engine data, so replies carry the kernel's counters alone. Tests that
  // want block 7 fill engine_tlvs first.
  if (op == IFOP_CLEAR || reply == nullptr || engine_tlvs.empty()) return -1;
  auto *r = static_cast<struct ifallstats *>(reply);
  // Only the pointer is handed over, so engine_tlvs must not be resized until the reply has been
  // built.
  r->ias_tlv = engine_tlvs.data();
  r->ias_tlv_len = static_cast<uint16_t>(engine_tlvs.size());
  return 0;
}

int family_stats(iff_t *, int, void *reply) {
  auto *b = static_cast<uint8_t *>(reply);
  // The bytes run from 0x40 to 0x40 + 67, so both ends of the 68-byte block can be recognised in a
  // reply.
  for (int i = 0; i < RTS_IFFS_BLOCK; i++) b[i] = static_cast<uint8_t>(0x40 + i);
  return 0;
}
// All other members stay null; statistics are the one routine this family offers.
const struct iff_procs kFamilyProcs = [] {
  struct iff_procs p = {};
  p.stats = family_stats;
  return p;
}();

// Creates nothing and leaves the output pointer alone. The tests look the type up by name and do
// not add a device through it.
int type_add(void *, int, unsigned, const char *, struct ifdconfig_req *, ifd_t **) { return 0; }

// A request of one of the five types with its type's own version and fixed
// part, name at rtm_fixlen.
struct req {
  int type;
  int op = 4;
  // Here and in the next two fields, -1 picks the value that fits the type and the name; anything
  // else is used as given.
  int version = -1;
  int fixlen = -1;
  int len = -1;
  std::string name;
};

int own_fixlen(int type) {
  switch (type) {
    case 15: return RTS_IFDS_FIXLEN;
    case 16: return RTS_IFLS_FIXLEN;
    case 70: return RTS_IFFS_FIXLEN;
    case 20: return RTS_IFDALM_FIXLEN;
    default: return RTS_IFDA_FIXLEN;
  }
}
int own_version(int type) { return type == 15 || type == 17 ? 97 : type == 20 ? 99 : 98; }

// Builds a request in a roomy buffer, lets the caller change fields, and cuts it to length last. A
// case can therefore set a field and still send a message too short to hold it.
bytes build(const req &r, const std::function<void(bytes &)> &fields = {}) {
  const uint32_t fl = r.fixlen < 0 ? own_fixlen(r.type) : r.fixlen;
  const uint32_t nl = r.name.empty() ? 0 : static_cast<uint32_t>(r.name.size() + 1);
  const uint32_t need = fl + ((nl + 3) & ~3u);
  const uint32_t l = r.len < 0 ? need : static_cast<uint32_t>(r.len);
  // The 96 spare bytes keep the field offsets valid even when the case asks for a small fixed
  // part.
  bytes b = legacy(r.type, r.op, 96 + need, r.version < 0 ? own_version(r.type) : r.version, 0x99);
  wr<uint16_t>(b, 20, static_cast<uint16_t>(fl));
  // The name length sits at a different offset in each type. Type 70 names its target by unit
  // index and family, so it has no such field here.
  switch (r.type) {
    case 15: b[31] = static_cast<uint8_t>(nl); break;
    case 16: b[41] = static_cast<uint8_t>(nl); break;
    case 20: wr<uint16_t>(b, 36, static_cast<uint16_t>(nl)); break;
    case 17: b[23] = static_cast<uint8_t>(nl); break;
  }
  if (nl != 0) memcpy(&b[fl], r.name.c_str(), nl);
  // Runs after the defaults so that a case can override them, but before the length word, which is
  // always taken from l.
  if (fields) fields(b);
  b.resize(l);
  wr<uint32_t>(b, 8, l);
  return b;
}

class rtsock_ifmsg_stats : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    stat_calls = 0;
    engine_tlvs.clear();
    d = h.device("ge-0/0/0", 5, 0x11, 0xabcd1234);
    // Each block gets its own pattern, counting bytes, 0x22 or 0x33, so a reply shows which block
    // landed where.
    for (int i = 0; i < IFD_STATS_SIZE; i++) d->ifd_stats[i] = static_cast<uint8_t>(i);
    memset(d->ifd_stats2, 0x22, sizeof d->ifd_stats2);
    memset(d->ifd_stats3, 0x33, sizeof d->ifd_stats3);
    memset(&d->ifd_media, 0x5a, sizeof d->ifd_media);
    d->ifd_ops.stat = stat_slot;
    u = h.unit(d, 3, 70);
    memset(unit_stats, 0x61, sizeof unit_stats);
    // The unit points into the fixture, so these arrays must live as long as the unit is used.
    u->ifl_stats = unit_stats;
    u->ifl_stats2 = unit_stats2;
    f = h.family(u, IFF_STATS_FAMILY);
    f->iff_procs = &kFamilyProcs;
    memset(&type_entry, 0, sizeof type_entry);
    strcpy(type_entry.iae_name, "abcd");
    type_entry.iae_add = type_add;
    ifd_add_register(&type_entry);
    fd = rts();
  }
  void TearDown() override {
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    // The registered entry is a member of the fixture, so it has to leave the list before the
    // fixture is destroyed.
    ifd_add_unregister(&type_entry);
    free_bases();
    // A test may have pointed this at an array on its own stack, which is gone by now. The link is
    // dropped before the base teardown runs.
    u->ifl_polstats = nullptr;
    Rts::TearDown();
  }
  void free_bases();

  // Writes a request; the error and the one answer, if any.
  int ask(const bytes &b, bytes *answer = nullptr) {
    // The write returns a negative error, turned positive here so that rows can name the plain
    // errno.
    int e = -put_msg(fd, b);
    auto r = records(fd);
    EXPECT_LE(r.size(), 1u);
    if (answer != nullptr) *answer = r.empty() ? bytes{} : r[0];
    return e;
  }

  iftest::hierarchy h;
  ifd_t *d = nullptr;
  ifl_t *u = nullptr;
  iff_t *f = nullptr;
  struct ifd_add_entry type_entry;
  uint8_t unit_stats[IFD_STATS_SIZE], unit_stats2[IFD_STATS_SIZE] = {};
  int fd = -1;
};

// The device, unit and family each request names when its fields allow.
void aim(bytes &b, int type) {
  if (b.size() < 40) return;
  // Called from build, this works on the buffer before it is cut, so a short request simply loses
  // the fields beyond its length.
  switch (type) {
    case 15: wr<uint16_t>(b, 26, 5); break;
    case 16: wr<uint32_t>(b, 32, 70); break;
    case 70: wr<uint32_t>(b, 32, 70), b[38] = IFSTATS_DEVICE, b[41] = IFF_STATS_FAMILY; break;
    case 20: wr<uint16_t>(b, 24, 5); break;
  }
}

TEST_F(rtsock_ifmsg_stats, LengthHeaderOpAndOptionChecksOfEveryType) {
  struct row {
    const char *what;
    req r;
    std::function<void(bytes &)> fields;
    int error;
  };
  // The options word directly follows the selector, so one offset places both: 46 and 48 in type
  // 15, 56 and 58 in type 16.
  auto opt = [](size_t sel_at, uint16_t options, uint16_t selector) {
    return [=](bytes &b) {
      wr<uint16_t>(b, sel_at, selector);
      wr<uint16_t>(b, sel_at + 2, options);
    };
  };
  // As long as nothing else is wrong, a short total gives EMSGSIZE and a bad fixed part EINVAL.
  // Several rows claim a variable part that the message does not hold: type 15 with "ge-0/0/0"
  // needs 52 + 9 = 61 bytes but is sent with 56.
  const row rows[] = {
      {"15 current shorter than 52", {.type = 15, .fixlen = 24, .len = 48}, {}, EMSGSIZE},
      {"15 current fixed part 48", {.type = 15, .fixlen = 48, .len = 52}, {}, EINVAL},
      {"15 older fixed part 24", {.type = 15, .version = 96, .fixlen = 24, .len = 56}, {}, 0},
      {"15 older fixed part 20", {.type = 15, .version = 96, .fixlen = 20, .len = 56}, {}, EINVAL},
      {"15 shorter than its fixed part", {.type = 15, .version = 96, .fixlen = 40, .len = 36}, {}, EMSGSIZE},
      {"15 variable parts beyond the length", {.type = 15}, [](bytes &b) { b[32] = 1; }, EMSGSIZE},
      {"15 a name beyond the length", {.type = 15, .len = 56, .name = "ge-0/0/0"}, {}, EMSGSIZE},
      {"15 op 6 is served", {.type = 15, .op = 6}, {}, 0},
      {"15 op 3", {.type = 15, .op = 3}, {}, EOPNOTSUPP},
      {"15 option 2 alone", {.type = 15}, opt(46, 2, 1), EINVAL},
      {"15 options 3 selector 0x400", {.type = 15}, opt(46, 3, 0x400), EINVAL},
      {"15 options 3 selector 0x401", {.type = 15}, opt(46, 3, 0x401), 0},
      {"15 option 1 alone", {.type = 15}, opt(46, 1, 1), EINVAL},
      {"16 current fixed part 64", {.type = 16, .fixlen = 64, .len = 68}, {}, EINVAL},
      {"16 current shorter than 68", {.type = 16, .fixlen = 24, .len = 64}, {}, EMSGSIZE},
      {"16 variable part beyond the length", {.type = 16}, [](bytes &b) { b[43] = 4; }, EMSGSIZE},
      {"16 op 6 is served", {.type = 16, .op = 6}, {}, 0},
      {"16 option 2 alone", {.type = 16}, opt(56, 2, 1), EINVAL},
      {"70 current fixed part 44", {.type = 70, .fixlen = 44, .len = 48}, {}, EINVAL},
      {"70 variable part beyond the length", {.type = 70}, [](bytes &b) { b[40] = 1; }, EMSGSIZE},
      {"70 op 6", {.type = 70, .op = 6}, {}, EOPNOTSUPP},
      {"70 has no option check", {.type = 70}, opt(42, 2, 0), 0},
      {"20 current fixed part 44", {.type = 20, .fixlen = 44, .len = 48}, {}, EINVAL},
      {"20 media bits beyond the length", {.type = 20}, [](bytes &b) { wr<uint16_t>(b, 38, 1); }, EMSGSIZE},
      {"20 op 6", {.type = 20, .op = 6}, {}, EOPNOTSUPP},
      {"20 option 2 alone", {.type = 20}, opt(44, 2, 1), EINVAL},
      {"17 a name beyond the length", {.type = 17, .len = 24, .name = "abcd"}, {}, EMSGSIZE},
      {"17 op 6", {.type = 17, .op = 6, .name = "abcd"}, {}, EOPNOTSUPP},
      {"17 found", {.type = 17, .name = "abcd"}, {}, 0},
  };
  for (const auto &rw : rows) {
    SCOPED_TRACE(rw.what);
    // The valid target is filled in first and the case's own change second, so the change is the
    // one thing wrong with the request.
    bytes b = build(rw.r, [&](bytes &x) {
      aim(x, rw.r.type);
      if (rw.fields) rw.fields(x);
    });
    bytes a;
    EXPECT_EQ(ask(b, &a), rw.error);
    // Op 6 is a clear: it succeeds without an answer, so an empty result is expected there.
    const bool answered = rw.error == 0 && rw.r.op != 6;
    EXPECT_EQ(a.empty(), !answered);
    if (answered) EXPECT_EQ(hdr_of(a).rtm_type, rw.r.type);
  }
}

TEST_F(rtsock_ifmsg_stats, DeviceReplyCarriesNameAndPresentBlocks) {
  d->ifd_kflags |= IFDK_PRIVATE;
  bytes a;
  ASSERT_EQ(ask(build({.type = 15}, [](bytes &b) { aim(b, 15); b[28] = 0; }), &a), 0);
  // Kernel counters only: blocks 1, 3 and 5; no baselines, no engine data.
  ASSERT_EQ(a.size(), 52u + 12 + 140 + 48 + 24);
  auto hh = hdr_of(a);
  EXPECT_EQ(hh.rtm_version, 97);
  EXPECT_EQ(hh.rtm_op, 4);
  EXPECT_EQ(hh.rtm_flags, RTM_F_PRIVATE);
  EXPECT_EQ(hh.rtm_len, a.size());
  EXPECT_EQ(hh.rtm_seq, 0x99u);
  EXPECT_EQ(hh.rtm_fixlen, 52);
  EXPECT_EQ(rd<uint16_t>(a, 26), 5);
  EXPECT_EQ(a[28], 1) << "the local-only byte";
  EXPECT_EQ(a[31], 9);
  // One length byte per block, 1 to 6. Counters and their baselines alternate, and a missing
  // baseline has length 0.
  EXPECT_EQ((std::vector<uint8_t>(a.begin() + 32, a.begin() + 38)), (std::vector<uint8_t>{140, 0, 48, 0, 24, 0}));
  for (int i = 38; i < 52; i++) EXPECT_EQ(a[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a[52])), "ge-0/0/0");
  // The name part ends at 52 + 12 = 64, where block 1 begins. Blocks 3 and 5 follow at 204 and
  // 252.
  for (int i = 0; i < 140; i++) ASSERT_EQ(a[64 + i], i);
  EXPECT_EQ(a[64 + 140], 0x22);
  EXPECT_EQ(a[64 + 140 + 48], 0x33);

  // A clear leaves a baseline, which the next get carries as block 2.
  ASSERT_EQ(ask(build({.type = 15, .op = 6}, [](bytes &b) { aim(b, 15); })), 0);
  ASSERT_NE(d->ifd_stats_base, nullptr);
  ASSERT_EQ(ask(build({.type = 15}, [](bytes &b) { aim(b, 15); }), &a), 0);
  EXPECT_EQ((std::vector<uint8_t>(a.begin() + 32, a.begin() + 38)),
            (std::vector<uint8_t>{140, 140, 48, 48, 24, 24}));
  // Each of the three blocks now appears twice: 64 + 2 * 212 = 488 bytes.
  EXPECT_EQ(a.size(), 52u + 12 + 2 * (140 + 48 + 24));
}

TEST_F(rtsock_ifmsg_stats, LongDeviceReplyIsAChainWithTheSingleBufferBytes) {
  for (bool priv : {false, true}) {
    SCOPED_TRACE(priv);
    d->ifd_kflags = priv ? IFDK_PRIVATE : 0;
    // An odd length on purpose: 2001 is padded to 2004 in the message, while the length field
    // keeps 2001.
    engine_tlvs.assign(2001, 0);
    for (size_t i = 0; i < engine_tlvs.size(); i++) engine_tlvs[i] = static_cast<uint8_t>(i * 7);
    bytes a;
    ASSERT_EQ(ask(build({.type = 15}, [](bytes &b) { aim(b, 15); }), &a), 0);
    const uint32_t want = 52 + 12 + 140 + 48 + 24 + 2004;
    ASSERT_EQ(a.size(), want);
    // Keeps the test honest if a size changes: the total is 2280 now, and a reply of 2048 or less
    // would no longer be the long case.
    ASSERT_GT(want, 2048u);
    EXPECT_EQ(rd<uint16_t>(a, 38), 2001);
    // What the single-buffer builder writes for the same result.
    struct ifallstats s = {};
    s.ias_counters = d->ifd_stats;
    s.ias_counters2 = d->ifd_stats2;
    s.ias_counters3 = d->ifd_stats3;
    s.ias_tlv = engine_tlvs.data();
    s.ias_tlv_len = 2001;
    EXPECT_EQ(rts_ifdsmlen(d, &s), static_cast<int>(want));
    // The fill is neither zero nor the expected padding, so a byte the builder failed to write
    // would show up as a difference.
    bytes flat(want, 0xee);
    ASSERT_EQ(rts_ifdsmput(4, 0x99, 0, d, 0, &s, flat.data()), static_cast<int>(want));
    EXPECT_EQ(a, flat);
    EXPECT_EQ(hdr_of(a).rtm_flags, priv ? RTM_F_PRIVATE : 0);
  }
}

TEST_F(rtsock_ifmsg_stats, UnitFamilyAlarmAndTypeReplies) {
  uint8_t pol[IFL_POLSTATS_SIZE];
  memset(pol, 0x77, sizeof pol);
  // The unit borrows this stack array for the length of the test; TearDown takes the pointer away
  // again.
  u->ifl_polstats = pol;
  bytes a;
  ASSERT_EQ(ask(build({.type = 16}, [](bytes &b) { aim(b, 16); b[38] = 0; }), &a), 0);
  ASSERT_EQ(a.size(), 68u + 12 + 140 + 88);
  EXPECT_EQ(hdr_of(a).rtm_version, 98);
  EXPECT_EQ(rd<uint32_t>(a, 28), 3u);
  EXPECT_EQ(rd<uint32_t>(a, 32), 70u);
  EXPECT_EQ(rd<uint16_t>(a, 36), 5);
  EXPECT_EQ(a[41], 9);
  EXPECT_EQ(a[42], 140);
  EXPECT_EQ(a[43], 0);
  EXPECT_EQ(rd<uint16_t>(a, 48), 88);
  EXPECT_EQ(rd<uint16_t>(a, 50), 0);
  EXPECT_EQ(a[68 + 12], 0x61) << "the unit's own counters";
  EXPECT_EQ(a[68 + 12 + 140], 0x77);
  // Without a result the 140-byte counters block is left out, but the 88 bytes come from the unit
  // itself and still count.
  EXPECT_EQ(rts_iflsmlen(u, nullptr), 68 + 12 + 88);

  ASSERT_EQ(ask(build({.type = 70}, [](bytes &b) { aim(b, 70); }), &a), 0);
  ASSERT_EQ(a.size(), 116u);
  EXPECT_EQ(rd<uint32_t>(a, 28), 3u);
  EXPECT_EQ(rd<uint16_t>(a, 36), 5);
  EXPECT_EQ(a[38], IFSTATS_DEVICE);
  EXPECT_EQ(a[40], 68);
  EXPECT_EQ(a[41], IFF_STATS_FAMILY);
  EXPECT_EQ(a[48], 0x40);
  EXPECT_EQ(a[115], 0x40 + 67);
  EXPECT_EQ(rts_iffsmlen(f, nullptr), 48);

  // No engine answer: the alarm word and kind are 0.
  ASSERT_EQ(ask(build({.type = 20}, [](bytes &b) { aim(b, 20); }), &a), 0);
  // This is 48 fixed bytes, 12 for the name and 108 of media bits, which therefore fill bytes 60
  // to 167.
  ASSERT_EQ(a.size(), 168u);
  EXPECT_EQ(rts_ifdalmlen(d), 168);
  EXPECT_EQ(rd<uint16_t>(a, 24), 5);
  EXPECT_EQ(rd<uint16_t>(a, 36), 9);
  EXPECT_EQ(rd<uint16_t>(a, 38), 108);
  EXPECT_EQ(rd<uint16_t>(a, 40), 0x11);
  // The device was created with 0xabcd1234; the field is 16 bits wide and carries the low half.
  EXPECT_EQ(rd<uint16_t>(a, 42), 0x1234);
  EXPECT_EQ(a[60], 0x5a);
  EXPECT_EQ(a[167], 0x5a);
  ifd_t *longd = h.device(std::string(60, 'y'), 9);
  // A 60-character name takes 64 bytes, so the length is 48 + 64 + 108 = 220.
  EXPECT_EQ(rts_ifdalmlen(longd), 220);

  ASSERT_EQ(ask(build({.type = 17, .name = "abcd"}), &a), 0);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(hdr_of(a).rtm_flags, 0);
  EXPECT_EQ(a[23], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a[24])), "abcd");
  // Differs from the registered name in the last letter alone, so a match on a shorter prefix
  // would be caught.
  EXPECT_EQ(ask(build({.type = 17, .name = "abce"})), ENOENT);
}

}  // namespace
}  // namespace rtst

#include "kernel_names.h"

namespace rtst {
namespace {
// Frees the baselines that clears leave on the device and unit, and nulls the pointers so that
// nothing later uses or frees them again. Tests without a clear leave them null, and those are
// skipped.
void rtsock_ifmsg_stats::free_bases() {
  for (uint8_t **p : {&d->ifd_stats_base, &u->ifl_stats_base, &u->ifl_stats2_base}) {
    if (*p != nullptr) kern_free(*p, M_IFSTAT);
    *p = nullptr;
  }
  // Freed apart from the loop because this baseline has its own allocation type, and the type
  // given on release has to match.
  if (u->ifl_polstats_base != nullptr) kern_free(u->ifl_polstats_base, M_IFLPOLSTAT);
  u->ifl_polstats_base = nullptr;
}
}  // namespace
}  // namespace rtst
