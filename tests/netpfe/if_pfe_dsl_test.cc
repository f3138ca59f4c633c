// ADSL and SHDSL lines: alarm words, configuration TLVs, the line
// information asked of the test peer's engine and its answers folded into
// the records (a short answer changes nothing), and the SHDSL parameter
// pushes. The per-PIC code these routines serve is this file's driver: it
// registers the two replies at device level and hands them over with its
// records.

#include "pfestat_fixture.h"

#include "../net/ifnet_fixture.h"
#include "peer/line_stats.h"

#include "net/if_pic.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_dsl.h"
#include "netpfe/pfestat.h"
#include "netpfe/if_pfe_stats.h"
#include "sys/errno.h"
#include "sys/syslog.h"

#include <string>
#include <vector>

namespace tnpt {
namespace {

// What the per-PIC code keeps of its line.
struct line_records {
  struct if_pfe_dsl_stats adsl_stats;
  struct if_pfe_dsl_line adsl_line;
  struct if_pfe_shdsl_stats shdsl_stats;
  struct if_pfe_shdsl_line shdsl_line;
  // The handlers run inside the reply path, so a test can't see their return value directly; it
  // reads it here after the wait or the clock advance.
  int last_result;
};
// File-wide because the driver callback receives just the device, reply and index, with no way to
// reach the fixture object. SetUp() clears it so that one test's results can't pass for another's.
line_records rec;

// Picks the routine by the reply's subtype and hands over the matching pair of records. Whatever
// isn't IFM_DSL_INFO is treated as SHDSL, which holds because kDslBlock registers just these two
// subtypes; a third entry there would need its own branch here.
int dsl_ifdstat(ifd_t *ifd, void *reply, int index) {
  auto *h = static_cast<struct ipc_msg_hdr *>(reply);
  rec.last_result = h->subtype == IFM_DSL_INFO
                        ? if_pfe_dsl_ifdstat_ipc(ifd, &rec.adsl_stats, &rec.adsl_line, h, index)
                        : if_pfe_shdsl_ifdstat_ipc(ifd, &rec.shdsl_stats, &rec.shdsl_line, h, index);
  return rec.last_result;
}
constexpr struct if_pfe_driver kDslDriver = {nullptr, dsl_ifdstat, nullptr};
// The registration call gets no count, so the entry with the null name has to stay last.
constexpr struct if_pfe_msg_block_entry kDslBlock[] = {
    {IFM_DSL_INFO, 1, "DSL info"}, {IFM_SHDSL_INFO, 1, "SHDSL info"}, {0, 0, nullptr}};

class if_pfe_dsl : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    if_pfe_msg_init();
    ASSERT_EQ(if_pfe_msg_register(kDslBlock), 0);
    peer_type_of(10, PEERTYPE_CAPAB_STATS, 16);
    h_ = std::make_unique<iftest::hierarchy>();
    rec = {};
    tnp_peer::line_stats_config() = {};
    // Marks where the log stands after setup, so logged() and the no-report check ignore whatever
    // was written earlier.
    log_from_ = kmem::log().size();
  }
  void TearDown() override {
    // The contexts hang off devices that the hierarchy made, so they are freed while those devices
    // still exist and before h_ is reset.
    for (ifd_t *d : devs_) if_pfe_ifd_context_free(d);
    h_.reset();
    PfeStat::TearDown();
  }
  // Makes a present device in slot 1 and ties it to kDslDriver through its context, which is how
  // replies come back to dsl_ifdstat(). All devices of a test share the one pic_, so a later call
  // with another pic_type also changes the type seen through earlier devices.
  ifd_t *line(const char *name, uint16_t index, uint16_t pic_type = 1550, uint16_t porttype = 75) {
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_media.ifm_fpc_slot = 1;
    d->ifd_porttype = porttype;
    pic_.pic_id = pic_type;
    d->ifd_pic = &pic_;
    struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(d);
    c->driver = &kDslDriver;
    // Remembered for TearDown(). A test that frees the context itself must take the device out of
    // this list first.
    devs_.push_back(d);
    return d;
  }
  engine &dsl_engine() {
    engine &e = add_engine(10, 0);
    // Matches the ifm_fpc_slot of 1 that line() gives its devices; the two must change together.
    e.p->peer_slot = 1;
    // Fills the receive-table entries for the four subtypes these tests send, at the base
    // PFE_RCV_IFM_CODES plus the subtype.
    for (uint16_t st : {IFM_DSL_INFO, IFM_SHDSL_SET_BOOLEAN, IFM_SHDSL_SET_BYTE, IFM_SHDSL_INFO})
      e.p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    return e;
  }
  // The commands of a subtype the engine has read.
  static std::vector<bytes> seen(const engine &e, uint16_t subtype) {
    // Payloads are copied out, so the result is a snapshot: commands read later need a new call,
    // as the last test makes after its second push.
    std::vector<bytes> out;
    for (const auto &c : e.s.seen)
      if (c.type == 3 && c.subtype == subtype) out.push_back(c.payload);
    return out;
  }
  // Looks for an exact match of priority and text from log_from_ onwards. Trailing spaces and the
  // newline count, so expected strings must carry them.
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  // Builds a TLV in host byte order: two bytes of type, two of length, then the words. The length
  // includes the 4-byte header, so two words give 8, whereas the routines' warnings quote the
  // payload alone: three words are reported as 6.
  static bytes tlv(uint16_t type, const std::vector<uint16_t> &words) {
    bytes b(4 + 2 * words.size(), 0);
    const uint16_t len = static_cast<uint16_t>(b.size());
    memcpy(b.data(), &type, 2);
    memcpy(b.data() + 2, &len, 2);
    memcpy(b.data() + 4, words.data(), 2 * words.size());
    return b;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  struct pic pic_ = {};
  size_t log_from_ = 0;
};

// ---- alarms ----

struct alarm_row {
  const char *name;
  bool shdsl;
  uint16_t porttype;
  // The alarm word before the call, and the bits handed in to be set or cleared.
  uint32_t start, bits;
  int assert;
  uint32_t want;
  // Null means that nothing at all may be logged, not merely that the text doesn't matter.
  const char *line;  // the warning, or none
};
class if_pfe_dsl_alarms : public if_pfe_dsl, public ::testing::WithParamInterface<alarm_row> {};

TEST_P(if_pfe_dsl_alarms, masked_and_reported) {
  const alarm_row &r = GetParam();
  ifd_t *d = line("dsl-1/0/0", 30, 1550, r.porttype);
  uint32_t word = r.start;
  if (r.shdsl)
    if_pfe_shdsl_adjust_alarms(d, &word, r.bits, r.assert, "test");
  else
    if_pfe_dsl_adjust_alarms(d, &word, r.bits, r.assert, "test");
  EXPECT_EQ(word, r.want);
  if (r.line != nullptr) {
    EXPECT_TRUE(logged(LOG_WARNING, r.line)) << r.line;
  } else {
    EXPECT_EQ(kmem::log().size(), log_from_) << "no change, no report";
  }
}

// In adsl_assert, bits 7, 15 and 8 are raised over a word holding bit 2: bit 8 is masked off, bits
// 7 and 15 join bit 2, and the warning names the two new ones but not the old. In shdsl_2wire,
// 0x13 is cut to 0x3. In shdsl_4wire, clearing 0x4 from 0xf leaves 0xb, and port type 76 brings
// the LINE1 naming.
INSTANTIATE_TEST_SUITE_P(
    rows, if_pfe_dsl_alarms,
    ::testing::Values(
        alarm_row{"adsl_bit8_outside_the_mask", false, 0, 0, 1u << 8, 1, 0, nullptr},
        alarm_row{"adsl_assert", false, 0, 1u << 2, 1u << 7 | 1u << 15 | 1u << 8, 1, 1u << 2 | 1u << 7 | 1u << 15,
                  "dsl-1/0/0: Asserting DSL alarm(s) LOS FAR_LOS \n"},
        alarm_row{"adsl_clear", false, 0, 1u << 2 | 1u << 11, 1u << 11, 0, 1u << 2,
                  "dsl-1/0/0: Clearing DSL alarm(s) FAR_LOCDI \n"},
        alarm_row{"shdsl_2wire", true, 75, 0, 0x13, 1, 0x3, "dsl-1/0/0: Asserting SHDSL alarm(s) LOSD LOSW \n"},
        alarm_row{"shdsl_4wire", true, 76, 0xf, 0x4, 0, 0xb, "dsl-1/0/0: Clearing SHDSL alarm(s) LINE1_LOSD  \n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- configuration TLVs ----

TEST_F(if_pfe_dsl, adsl_modes_follow_the_pic_annex) {
  struct row {
    uint16_t pic, mode;
    bool ok;
  };
  // Goes up with each row, giving every device its own index and name; the name is also part of
  // the expected error text.
  uint16_t index = 50;
  // Type 1550 takes modes 1 and 9 but refuses 4; type 1551 takes 4 and 6 but refuses 1 and 8.
  for (const row r : {row{1550, 1, true}, row{1551, 1, false}, row{1550, 4, false}, row{1551, 4, true},
                      row{1551, 6, true}, row{1550, 9, true}, row{1551, 8, false}}) {
    const std::string name = "dsl-1/0/" + std::to_string(index);
    ifd_t *d = line(name.c_str(), index++, r.pic);
    struct if_pfe_dsl_cfg cfg = {};
    // A marker that no row uses as its mode, so a refused mode that was stored anyway would show.
    cfg.mode = 77;
    const bytes t = tlv(121, {301, r.mode});
    log_from_ = kmem::log().size();
    EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(121, d, &cfg, t.data()), r.ok ? 0 : EINVAL) << r.pic << " " << r.mode;
    EXPECT_EQ(cfg.mode, r.ok ? r.mode : 77);
    if (!r.ok)
      EXPECT_TRUE(logged(LOG_ERR, "if_pfe_dsl_ifdconfig_tlv: ADSL mode and PIC annex mismatch (" + name + ")\n"));
    // Taken off the list because the context is freed right here; left on, TearDown() would free
    // it a second time.
    devs_.pop_back();
    if_pfe_ifd_context_free(d);
  }
}

TEST_F(if_pfe_dsl, adsl_tlvs_store_what_is_valid) {
  ifd_t *d = line("dsl-1/0/2", 32);
  struct if_pfe_dsl_cfg cfg = {};
  // Type 121 carries option and value pairs. The unknown 400 comes first on purpose: 301 and 51
  // behind it must still be handled. Option 51 keeps the low byte, so 0x1234 is stored as 0x34.
  const bytes t = tlv(121, {400, 1, 301, 3, 51, 0x1234});
  EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(121, d, &cfg, t.data()), EINVAL) << "the unknown option";
  EXPECT_EQ(cfg.mode, 3) << "the valid mode is stored all the same";
  EXPECT_EQ(cfg.opt51, 0x34);
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_dsl_ifdconfig_tlv: Unknown DSL TLV opcode 400 (dsl-1/0/2)\n"));

  // Type 122 replaces the whole record at once: a 16-bit mode, then two single bytes. On a
  // little-endian host 0x0705 lies in memory as 05 07, which gives opt51 5 and spare 7.
  const bytes whole = tlv(122, {9, 0x0705});
  EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(122, d, &cfg, whole.data()), 0);
  EXPECT_EQ(cfg.mode, 9);
  EXPECT_EQ(cfg.opt51, 5);
  EXPECT_EQ(cfg.spare, 7);
  const bytes longer = tlv(122, {2, 0, 0});
  EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(122, d, &cfg, longer.data()), EINVAL);
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_dsl_ifdconfig_tlv: tlv type 122: invalid len 6, expected 4 (dsl-1/0/2)\n"));
  EXPECT_EQ(cfg.mode, 9);
  // Type 123 is neither the pair form nor the whole record, so it is refused whatever it carries.
  EXPECT_EQ(if_pfe_dsl_ifdconfig_tlv(123, d, &cfg, longer.data()), EINVAL);
}

TEST_F(if_pfe_dsl, shdsl_tlvs) {
  ifd_t *d = line("shdsl-1/0/0", 33);
  // An arbitrary starting speed, which lets the test tell "kept" from "set to zero".
  d->ifd_media.ifm_words[0] = 1000;
  d->ifd_flags |= 0x2000;
  struct if_pfe_shdsl_parms p = {};
  p.b[0] = 1;
  p.b[6] = 8;
  // Byte 6 of 0 keeps the speed; byte 0 going off clears the up flag.
  bytes whole(14, 0);
  // The length is the 4-byte header plus the ten parameter bytes. The TLV is put together by hand
  // because tlv() takes 16-bit words and this payload is addressed by byte.
  const uint16_t type = 149, len = 14;
  memcpy(whole.data(), &type, 2);
  memcpy(whole.data() + 2, &len, 2);
  whole[4 + 5] = 0x42;
  EXPECT_EQ(if_pfe_shdsl_ifdconfig_tlv(149, d, &p, whole.data()), 0);
  EXPECT_EQ(d->ifd_media.ifm_words[0], 1000u) << "byte 6 of 0 keeps the speed";
  EXPECT_EQ(d->ifd_flags & 0x2000, 0);
  EXPECT_EQ(p.b[5], 0x42);
  EXPECT_EQ(p.b[6], 0);
  // Byte 6 counts units of 64000, so 32 yields 2048000.
  whole[4 + 6] = 32;
  EXPECT_EQ(if_pfe_shdsl_ifdconfig_tlv(149, d, &p, whole.data()), 0);
  EXPECT_EQ(d->ifd_media.ifm_words[0], 32u * 64000u);

  // Option 101 lands in byte 0 and 205 in byte 9, where 0x1ff is cut to 0xff. Options 206 and 300
  // are warned about and skipped, yet the call returns 0, unlike the ADSL routine, which answers
  // EINVAL for an unknown option.
  const bytes pairs = tlv(148, {101, 1, 205, 0x1ff, 206, 3, 300, 1});
  EXPECT_EQ(if_pfe_shdsl_ifdconfig_tlv(148, d, &p, pairs.data()), 0);
  EXPECT_EQ(p.b[0], 1);
  EXPECT_EQ(p.b[9], 0xff);
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_shdsl: Unknown u_int8 TLV opcode 206 (shdsl-1/0/0)\n"));
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_shdsl: Unknown SHDSL TLV opcode 300 (shdsl-1/0/0)\n"));
  // One word is a payload of 2 where 10 is expected. This too is reported by a warning while the
  // result stays 0, so callers can't detect it from the return value.
  const bytes bad = tlv(149, {1});
  EXPECT_EQ(if_pfe_shdsl_ifdconfig_tlv(149, d, &p, bad.data()), 0);
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_shdsl: tlv type 149: invalid len 2, expected 10 (shdsl-1/0/0)\n"));
  EXPECT_EQ(p.b[0], 1) << "a wrong length changes nothing";
}

// ---- line information ----

uint32_t rec16(const uint8_t *p) {
  // Copied rather than read through a cast pointer, since the callers pass places inside byte
  // arrays that need not be aligned for a 16-bit load.
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

TEST_F(if_pfe_dsl, adsl_line_information) {
  engine &e = dsl_engine();
  ifd_t *d = line("dsl-1/0/3", 34);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_dsl_get_info(d, r), 0);
  EXPECT_EQ(pfestat_req_wait(r), 0);
  const std::vector<bytes> cmds = seen(e, IFM_DSL_INFO);
  ASSERT_EQ(cmds.size(), 1u);
  tnp_peer::line_info_cmd cmd;
  ASSERT_TRUE(tnp_peer::line_info_decode(cmds[0], cmd));
  EXPECT_EQ(cmd.ifd, 34u);
  // The command has room for 16 bits of the request id, hence the cast before comparing.
  EXPECT_EQ(cmd.id, static_cast<uint16_t>(pfestat_req_id(r)));
  // Twelve bytes: the device index 34 in big-endian order, the two id bytes, then zeros. The id
  // bytes are taken from the command itself because their value was checked just above.
  EXPECT_EQ(cmds[0], (bytes{0, 0, 0, 34, cmds[0][4], cmds[0][5], 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rec.last_result, 0);

  // Each field names its reply offset.
  const struct if_pfe_dsl_stats &s = rec.adsl_stats;
  // The expected values show the peer's pattern: a 32-bit field holds 0x10000 plus its offset, a
  // 64-bit one 2^32 plus the offset, a 16-bit one 0x100 plus the offset, and a byte the offset's
  // low eight bits. Entry 21 sits at 8 + 21 * 4 = 92, so a field read from the wrong place or with
  // the wrong width gives another number.
  EXPECT_EQ(s.c32[0], 0x10000u + 8);
  EXPECT_EQ(s.c32[21], 0x10000u + 92);
  EXPECT_EQ(s.c64a[3], (1ull << 32) + 120);
  EXPECT_EQ(s.low32[0], 128u) << "the low half of the counter at 128";
  EXPECT_EQ(s.low32[3], 152u);
  // The offsets fit 8-byte counters running from 160 and dealt out in turn: 176 is number 2, so
  // even64[1], and 248 is number 11, so odd64[5].
  EXPECT_EQ(s.even64[1], (1ull << 32) + 176);
  EXPECT_EQ(s.odd64[5], (1ull << 32) + 248);
  EXPECT_EQ(s.last, 0x10000u + 276);
  const struct if_pfe_dsl_line &l = rec.adsl_line;
  EXPECT_EQ(l.w280, 0x10000u + 280);
  // Offset 293 doesn't fit a byte, so the stored value is 293 - 256 = 37.
  EXPECT_EQ(l.b284[9], 293 & 0xff);
  EXPECT_EQ(l.b260, 260 & 0xff);
  EXPECT_EQ(l.b261, 261 & 0xff);
  EXPECT_EQ(l.w256, 0x100 + 256);
  EXPECT_EQ(l.w258, 0x100 + 258);
  EXPECT_EQ(l.b262[5], 267 & 0xff);
  EXPECT_EQ(l.w268[3], 0x100 + 274);
  EXPECT_EQ(l.s8a[0], 294 & 0xff);
  EXPECT_EQ(l.s32[0], (294 + 24) & 0xff);
  EXPECT_EQ(l.s9b[8], 391 & 0xff);
  EXPECT_EQ(l.b392[3], 395 & 0xff);
  EXPECT_EQ(l.b396[2], 398 & 0xff);
  EXPECT_EQ(l.w400, 0x100u + 400);
  pfestat_req_destroy(r);
}

TEST_F(if_pfe_dsl, shdsl_line_information) {
  engine &e = dsl_engine();
  ifd_t *d = line("shdsl-1/0/1", 35);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_shdsl_get_info(d, r), 0);
  EXPECT_EQ(pfestat_req_wait(r), 0);
  ASSERT_EQ(seen(e, IFM_SHDSL_INFO).size(), 1u);
  const struct if_pfe_shdsl_stats &s = rec.shdsl_stats;
  EXPECT_EQ(s.c32[13], 0x10000u + 60);
  EXPECT_EQ(s.c64[1], (1ull << 32) + 80);
  EXPECT_EQ(s.w88, 0x10000u + 88);
  EXPECT_EQ(s.w92, 0x10000u + 92);
  EXPECT_EQ(s.w64, 0x10000u + 64);
  EXPECT_EQ(s.w68, 0x10000u + 68);
  EXPECT_EQ(s.w228, 0x10000u + 228);
  const struct if_pfe_shdsl_line &l = rec.shdsl_line;
  EXPECT_EQ(l.b186[0], 186);
  // Entry 30 of 16-bit words starting at 98 lies at 98 + 30 * 2 = 158.
  EXPECT_EQ(l.w98[30], 0x100 + 158);
  // Each 16-bit half is converted by itself. Converting the four bytes as one number would swap
  // the halves, and the values at 160 and 170 would no longer be found where they are read.
  EXPECT_EQ(rec16(l.f160), 0x100u + 160) << "the 4-byte fields carry the converted halves";
  EXPECT_EQ(rec16(l.f168 + 2), 0x100u + 170);
  EXPECT_EQ(l.w172, 0x100 + 172);
  EXPECT_EQ(rec16(l.b174), 0x100u + 174);
  EXPECT_EQ(rec16(l.b178 + 6), 0x100u + 184);
  EXPECT_EQ(l.w96, 0x100 + 96);
  EXPECT_EQ(l.b200, 200);
  EXPECT_EQ(l.b201, 201);
  EXPECT_EQ(l.b203, 203);
  EXPECT_EQ(l.b204[6], 210);
  EXPECT_EQ(l.b211, 211);
  EXPECT_EQ(l.w212[3], 0x100 + 218);
  EXPECT_EQ(rec16(l.b220 + 4), 0x100u + 224) << "converted halves too";
  EXPECT_EQ(l.w226, 0x100 + 226);
  pfestat_req_destroy(r);
}

// A reply shorter than its layout is refused before anything is found or
// converted: the records keep their contents and the request still waits.
// A relayed request's reply fills nothing but is counted.
TEST_F(if_pfe_dsl, short_and_relayed_replies) {
  struct row {
    uint16_t subtype;
    size_t short_len;
  };
  engine &e = dsl_engine();
  ifd_t *d = line("dsl-1/0/4", 36);
  // The first two lengths are one byte under the full layout, which pins the limit exactly; the
  // third stops far earlier.
  for (const row c : {row{IFM_DSL_INFO, IF_PFE_DSL_REPLY_LEN - 1}, row{IFM_SHDSL_INFO, IF_PFE_SHDSL_REPLY_LEN - 1},
                      row{IFM_DSL_INFO, 8}}) {
    // Clearing first sets last_result to 0, so the EINVAL below must come from this round. The
    // 0xab fill then makes any write to the counters visible, even a write of zero.
    rec = {};
    memset(&rec.adsl_stats, 0xab, sizeof rec.adsl_stats);
    memset(&rec.shdsl_stats, 0xab, sizeof rec.shdsl_stats);
    tnp_peer::line_stats_config().short_len = c.short_len;
    const uint32_t answered = pfestat_stats.expects_answered;
    struct pfestat_req *r;
    ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
    ASSERT_EQ(c.subtype == IFM_DSL_INFO ? if_msg_dsl_get_info(d, r) : if_msg_shdsl_get_info(d, r), 0);
    // Advances the clock instead of waiting on the request, because a refused reply never
    // completes it.
    advance(100);
    EXPECT_EQ(rec.last_result, EINVAL) << c.short_len;
    EXPECT_EQ(rec.adsl_stats.c32[0], 0xababababu);
    EXPECT_EQ(rec.shdsl_stats.c32[0], 0xababababu);
    EXPECT_EQ(pfestat_stats.expects_answered, answered) << "nothing accounted";
    pfestat_req_destroy(r);
  }

  // Back to full-length replies, so that the relay flag alone explains why the records stay
  // untouched.
  tnp_peer::line_stats_config().short_len = 0;
  rec = {};
  memset(&rec.adsl_stats, 0xab, sizeof rec.adsl_stats);
  const uint32_t answered = pfestat_stats.expects_answered;
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  // Set after the allocation but before the send, so the request already carries it when the reply
  // is matched.
  r->cflags |= PFESTAT_CF_RELAY;
  ASSERT_EQ(if_msg_dsl_get_info(d, r), 0);
  advance(100);
  EXPECT_EQ(rec.last_result, 0);
  EXPECT_EQ(rec.adsl_stats.c32[0], 0xababababu) << "a relayed request's reply fills nothing";
  EXPECT_EQ(pfestat_stats.expects_answered, answered + 1) << "but counts";
  pfestat_req_destroy(r);
}

TEST_F(if_pfe_dsl, shdsl_parameters_reach_the_engine) {
  engine &e = dsl_engine();
  ifd_t *d = line("shdsl-1/0/2", 38);
  d->ifd_media.ifd_link = 9;
  struct if_pfe_shdsl_parms p = {};
  // Every byte gets its own value, so the value that arrives tells which parameter was read:
  // option 103 sends byte 2 (0x12) and option 202 sends byte 6 (0x16).
  for (int i = 0; i < 10; i++) p.b[i] = static_cast<uint8_t>(0x10 + i);
  EXPECT_EQ(if_pfe_shdsl_update_parm(d, &p, 103, e.p), 0);
  EXPECT_EQ(if_pfe_shdsl_update_parm(d, &p, 202, e.p), 0);
  // The refused option must not reach the engine either; the counts of one command per subtype
  // below confirm that.
  EXPECT_EQ(if_pfe_shdsl_update_parm(d, &p, 206, e.p), EINVAL);
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_shdsl_update_parm: Invalid SHDSL TLV for ifd shdsl-1/0/2, ignored 206\n"));
  (void)peer_flush(e.p);
  advance(50);
  const std::vector<bytes> b = seen(e, IFM_SHDSL_SET_BOOLEAN), y = seen(e, IFM_SHDSL_SET_BYTE);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(y.size(), 1u);
  tnp_peer::shdsl_set s;
  ASSERT_TRUE(tnp_peer::shdsl_set_decode(b[0], s));
  EXPECT_EQ(s.ifd, 38u);
  EXPECT_EQ(s.option, 103u);
  EXPECT_EQ(s.value, 0x12);
  ASSERT_TRUE(tnp_peer::shdsl_set_decode(y[0], s));
  EXPECT_EQ(s.option, 202u);
  EXPECT_EQ(s.value, 0x16);
  EXPECT_EQ(bytes(b[0].begin() + 9, b[0].end()), (bytes{0, 0, 0})) << "the bytes after the value are zero";

  // A link-type 9 device on another port type sends nothing.
  d->ifd_porttype = 80;
  // Returns 0 although nothing is sent, so success here doesn't mean that a command went out. The
  // count of 1 checked afterwards is the earlier push of option 103.
  EXPECT_EQ(if_pfe_shdsl_update_parm(d, &p, 101, e.p), 0);
  (void)peer_flush(e.p);
  advance(50);
  EXPECT_EQ(seen(e, IFM_SHDSL_SET_BOOLEAN).size(), 1u);
}

}  // namespace
}  // namespace tnpt
