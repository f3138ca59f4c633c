// Board identification over the firmware of each kind of board: the type
// chosen, the strings recorded, the OEM information records behind the
// boot settings and the control-system blade's blade-bay data.
#include <gtest/gtest.h>

#include <cstring>

#include "board_fixture.h"
#include "board.h"
#include "board_dev.h"
#include "machine/md_var.h"

namespace {

// One board to identify and what must come of it. settings and env go into identify(); the fields
// after them are compared with the globals that identification leaves behind.
struct ident_case {
  const char *name;
  settings_t settings;
  std::vector<std::string> env;
  int type;
  const char *biosversion;          // nullptr: not checked
  const pavrin_bootdev *table;      // the active boot-device table
};

// Where a row adds a setting to a profile, it changes one value of it. Type 0 does not mean that
// nothing was recorded: FORCE with an unlisted product still leaves version 1.0, while INTEL with
// one leaves default. Profiles 11 and 15 give types 12 and 16 because the processor is not brand
// 22. retype=3 gives type 7, so its numbers are not type numbers.
const ident_case kIdent[] = {
    {"a board nothing matches is the software-only type", {}, {}, 0, "default", pavrin_std_bootdevs},
    {"Series-773 block", {{"re.profile", "1"}}, {}, 1, nullptr, pavrin_std_bootdevs},
    {"teknor block with a third version byte", {{"re.profile", "2"}}, {}, 2, "3.12", pavrin_std_bootdevs},
    {"FORCE CPCI-765", {{"re.profile", "3"}}, {}, 3, "F3.1", pavrin_std_bootdevs},
    {"FORCE CPCI-766", {{"re.profile", "4"}}, {}, 4, "F4.1", pavrin_re_type4_bootdevs},
    {"FORCE with another product keeps type 0",
     {{"smbios.board_maker", "FORCE COMPUTERS"}, {"smbios.board_product", "CPCI-999"}},
     {},
     0,
     "1.0",
     pavrin_std_bootdevs},
    {"Kontron block, other part", {{"re.profile", "5"}}, {}, 5, "K1.05", pavrin_std_bootdevs},
    {"CELESTICA", {{"re.profile", "7"}}, {}, 7, "C7.2", pavrin_vorline_bootdevs},
    {"INTEL S845ERD", {{"re.profile", "8"}}, {}, 8, "I8.3", pavrin_vorline_bootdevs},
    {"INTEL with another product falls through",
     {{"smbios.board_maker", "INTEL"}, {"smbios.board_product", "S999"}},
     {},
     0,
     "default",
     pavrin_std_bootdevs},
    {"Kontron T2018AA", {{"re.profile", "10"}}, {}, 10, "K1.05", pavrin_std_bootdevs},
    {"Kontron T2019AA, other processor", {{"re.profile", "11"}}, {}, 12, "K1.05", pavrin_re_type11_bootdevs},
    {"Kontron T2021AA, other processor", {{"re.profile", "15"}}, {}, 16, "K1.05", pavrin_re_type11_bootdevs},
    {"Kontron block without QVL is no Kontron board", {{"re.profile", "11"}, {"bios.qvl", "0"}}, {}, 0, "default",
     pavrin_std_bootdevs},
    {"QUORVAL other product", {{"re.profile", "14"}}, {}, 14, "Q14.1", pavrin_kelmar_bootdevs},
    {"QUORVAL MELKIS", {{"re.profile", "17"}}, {}, 17, "Q17.1", pavrin_dunsel_bootdevs},
    {"control-system blade", {{"re.profile", "19"}}, {}, 19, "-[LJE124A]-", pavrin_re_type19_bootdevs},
    {"an IBM board that is no blade goes on", {{"re.profile", "19"}, {"smbios.product", "x3650"}}, {}, 0,
     "-[LJE124A]-", pavrin_std_bootdevs},
    {"retype 3 chooses type 7 and records nothing", {{"re.profile", "8"}}, {"retype=3"}, 7, "default",
     pavrin_std_bootdevs},
    {"retype 0 counts as absent", {{"re.profile", "8"}}, {"retype=0"}, 8, "I8.3", pavrin_vorline_bootdevs},
};

TEST_F(Board, EachBoardsFirmwareChoosesItsType) {
  for (const ident_case &c : kIdent) {
    identify(c.settings, c.env);
    // The brand-22 boards are told apart by the processor, not firmware.
    EXPECT_EQ(qrv_re_type, c.type) << c.name;
    EXPECT_EQ(this_re, qrv_re_data[c.type]) << c.name;
    EXPECT_EQ(pavrin_bootdevs, c.table) << c.name;
    if (c.biosversion != nullptr) EXPECT_STREQ(re_biosversion, c.biosversion) << c.name;
    // Run by hand to undo one row before the next. gtest calls TearDown() again after the body, so
    // the fixture's version has to bear running twice in succession.
    TearDown();
  }
}

TEST_F(Board, RetypeRecordsNoName) {
  identify({{"re.profile", "8"}}, {"retype=3"});
  EXPECT_STREQ(re_name, "");
  identify({{"re.profile", "8"}}, {}, RB_VERBOSE);
  EXPECT_STREQ(re_name, "RE-I8");
  EXPECT_NE(msgbuf_text().find("RE_NAME: RE-I8\n"), std::string::npos);
}

TEST_F(Board, SoftwareOnlyBoardAnnouncesItself) {
  identify();
  EXPECT_NE(msgbuf_text().find("Tavvel CPU\n"), std::string::npos);
  EXPECT_STREQ(re_name, "RE-SW");
}

TEST_F(Board, KontronBrand22PicksTheFirstOfEachPair) {
  for (auto [profile, type] : {std::pair{"11", 11}, std::pair{"15", 15}}) {
    identify({{"re.profile", profile}, {"cmos.0x5f", "0x03"}});
    cpu_procinfo = (cpu_procinfo & ~0xffu) | 22;
    // Drops the decision made inside identify() and takes it again with the same firmware but a
    // brand byte of 22: profile 11, which gives type 12 in the table above, now has to give 11.
    qrv_re_reset();
    qrv_set_re_type();
    EXPECT_EQ(qrv_re_type, type) << profile;
    // The extended memory test is switched off, checksum kept.
    EXPECT_EQ(board_cmos_byte(0x5f), 0x02) << profile;
    TearDown();
  }
}

// Clearing bit 0 turns 0x81 into 0x80, so the sum has to drop by one. The checksum is kept high
// byte first; starting from 0x0100 makes the subtraction borrow across both bytes and give 0x00ff,
// which a change to the low byte alone would get wrong.
TEST_F(Board, KontronOtherPartClearsItsMemoryTestWithTheChecksum) {
  identify({{"re.profile", "5"}, {"cmos.0x4e", "0x81"}, {"cmos.0x7d", "0x01"}, {"cmos.0x7e", "0x00"}});
  EXPECT_EQ(board_cmos_byte(0x4e), 0x80);
  EXPECT_EQ(board_cmos_byte(0x7d) << 8 | board_cmos_byte(0x7e), 0x100 - 1);
}

TEST_F(Board, TeknorVersionBytesAreSigned) {
  struct v {
    int8_t b[4];
    const char *want;
  };
  // The first byte is the major number and the second adds 65536 times its value: {4, 1} gives 4 +
  // 65536 = 65540. After the dot come the third byte and, unless it is zero, the fourth. Read as
  // unsigned, the -2 of the last row would print as 254.
  const v kVersions[] = {{{3, 0, 1, 2}, "3.12"}, {{3, 0, 1, 0}, "3.1"}, {{4, 1, 7, 0}, "65540.7"},
                         {{-2, 0, 5, 9}, "-2.59"}};
  identify({{"re.profile", "2"}});
  for (const v &x : kVersions) {
    memcpy(board_phys(0xf4000 + 14, 4), x.b, 4);
    qrv_re_reset();
    qrv_set_re_type();
    EXPECT_STREQ(re_biosversion, x.want);
  }
}

// A Kontron block without its "QVL" mark is passed over: the blocks the
// later tests look for decide.
TEST_F(Board, UnmarkedKontronBlockFallsThroughToTheLaterBlocks) {
  struct later_case {
    const char *signature;
    int type;
  };
  const later_case kLater[] = {{"rOnKeT", 2}, {"Series-773", 1}};
  for (const later_case &c : kLater) {
    identify({{"re.profile", "11"}, {"bios.qvl", "0"}});
    // The first fourteen bytes hold the signature and zero padding, the last four the version.
    // Byte 17 stays zero, so 3 and 1 come out as 3.1 with no further digit.
    uint8_t block[18] = {};
    memcpy(block, c.signature, strlen(c.signature));
    block[14] = 3, block[16] = 1;
    memcpy(board_phys(0xf4800, sizeof block), block, sizeof block);
    qrv_re_reset();
    qrv_set_re_type();
    EXPECT_EQ(qrv_re_type, c.type) << c.signature;
    EXPECT_STREQ(re_biosversion, c.type == 2 ? "3.1" : "default") << c.signature;
    TearDown();
  }
}

TEST_F(Board, QuorvalBoardsRecordTheirBiosId) {
  identify({{"re.profile", "14"}, {"smbios.bios_date", "05/06/2007"}});
  EXPECT_STREQ(re_biosid, "0.86B.0042");
  EXPECT_STREQ(re_biosdate, "05/06/2007");
  identify({{"re.profile", "17"}});
  EXPECT_STREQ(re_biosid, "0.86B.0017");
}

// The second run boots from ad0 after the flag was set for ad2, so it also checks that the flag
// returns to 0.
TEST_F(Board, AlternateRootOfTheFirstBoard) {
  identify({{"re.profile", "1"}}, {"vfs.root.mountfrom=ufs:/dev/ad2s1a"});
  EXPECT_EQ(cpv5000_altroot, 1);
  identify({{"re.profile", "1"}}, {"vfs.root.mountfrom=ufs:/dev/ad0s1a"});
  EXPECT_EQ(cpv5000_altroot, 0);
}

TEST_F(Board, ModelStringFollowsTheReasonAndAMissingOnePanics) {
  identify({{"re.profile", "8"}});
  qrv_set_re_model(nullptr);
  EXPECT_STREQ(re_model, "intel");
  // EXPECT_DEATH runs the block in a child process, so the type and descriptor changed in it do
  // not reach this process or later tests.
  EXPECT_DEATH(
      {
        qrv_re_type = 6;
        this_re = qrv_re_data[6];
        qrv_set_re_model(nullptr);
      },
      "qrv_re_type unknown: 6");
}

TEST_F(Board, OemRecordsLocateTheBiosSettings) {
  // Both records: each reads its own index.
  identify({{"re.profile", "8"}});
  board_oem_set(0x10, 0x11);
  board_oem_set(0x20, 0x22);
  EXPECT_EQ(qrv_biosinfo_get(0), 0x11);
  EXPECT_EQ(qrv_biosinfo_get(1), 0x22);
  // The second argument is the mask of bits to replace and the third their new value: 0x11 with
  // its low four bits replaced by 5 becomes 0x15, and the high four stay.
  qrv_biosinfo_set(0, 0x0f, 0x05);
  EXPECT_EQ(board_oem_reg(0x10), 0x15);
  // A control record alone: the access record is its copy one index up.
  identify({{"re.profile", "8"}, {"bios.oem", "control"}});
  board_oem_set(0x11, 0x5a);
  EXPECT_EQ(qrv_biosinfo_get(1), 0x5a);
  // No block: the fixed answer, and writes go nowhere.
  identify({{"re.profile", "8"}, {"bios.oem", "none"}});
  EXPECT_EQ(qrv_biosinfo_get(0), 0x68);
  size_t before = board_platform_writes().size();
  qrv_biosinfo_set(0, 0xff, 0);
  EXPECT_EQ(board_platform_writes().size(), before);
}

TEST_F(Board, ControlSystemBladeFillsItsSlotData) {
  identify({{"re.profile", "19"}});
  EXPECT_EQ(qrv_re_drovik_blade, 1);
  // Entry 2 tells which of the pair this blade is, 0 here and 1 for bay 4. Entry 3 is its own bay
  // and entry 4 the other one, so the bay 4 run below finds 3 in entry 4.
  const uint32_t want[9] = {0, 7, 0, 3, 4, 2, 5, 1, 1};
  for (int i = 0; i < 9; i++) EXPECT_EQ(drovik_slot_data[i], want[i]) << i;
  // The other bay of the pair is RE1.
  identify({{"re.profile", "19"}, {"smbios.board_location", "Bay 04"}});
  EXPECT_EQ(drovik_slot_data[2], 1u);
  EXPECT_EQ(drovik_slot_data[4], 3u);
  // A bay the data does not name leaves the record as it was.
  identify({{"re.profile", "19"}, {"smbios.board_location", "Bay 09"}});
  EXPECT_EQ(drovik_slot_data[3], 0u);
  EXPECT_NE(msgbuf_text().find("Physical slot 9 does not match slots (3 or 4) in BBD\n"), std::string::npos);
}

struct bbd_case {
  const char *text;
  int result;
  uint8_t bytes[8];  // when valid
  const char *error;  // when invalid
};

// The dashed form accepts either letter case and numbers without leading zeros. The rows mark the
// limits: PSD30 passes and PSD31 fails, REP12 passes and REB13 fails, and REB may be 0 but REP may
// not. A missing PRDT field is reported as prdt0. In the hex form the last digit is the REP slot
// and the one before it the REB slot, so 43 gives 3 and 4, and 33 is refused as identical.
const bbd_case kBbd[] = {
    {"V01-DROVIK02-SD01-PSD05-REP03-REB04-PRDT960", 1, {1, 2, 1, 7, 5, 3, 4, 1}, ""},
    {"v1-drovik2-sd1-psd5-rep3-reb0-prdt640", 1, {1, 2, 1, 7, 5, 3, 0, 0}, ""},
    {"V1-DROVIK4-SD3-PSD30-REP12-REB11-PRDT320", 1, {1, 4, 3, 8, 30, 12, 11, 0}, ""},
    {"V01-DROVIK02-SD01-PSD05-REP03-REB03-PRDT960", -1, {}, "Identical RE0 & RE1 slot (rep03-reb03)"},
    {"V01-DROVIK02-SD01-PSD05-REP03-REB04-PRDT960-", -1, {}, "Failed to parse ()"},
    {"V01-DROVIK02-XX01", -1, {}, "Failed to parse (XX01)"},
    {"V02-DROVIK02-SD01-PSD05-REP03-REB04-PRDT960", -1, {}, "Invalid version (v02)"},
    {"V01-DROVIK05-SD01-PSD05-REP03-REB04-PRDT960", -1, {}, "Invalid control system id (drovik5)"},
    {"V01-DROVIK02-SD04-PSD05-REP03-REB04-PRDT960", -1, {}, "Invalid root system domain id (sd4)"},
    {"V01-DROVIK02-SD01-PSD31-REP03-REB04-PRDT960", -1, {}, "Invalid protected system domain id (psd31)"},
    {"V01-DROVIK02-SD01-PSD05-REP00-REB04-PRDT960", -1, {}, "Invalid RE0 slot (rep00)"},
    {"V01-DROVIK02-SD01-PSD05-REP03-REB13-PRDT960", -1, {}, "Invalid RE1 slot (reb13)"},
    {"V01-DROVIK02-SD01-PSD05-REP03-REB04-PRDT123", -1, {}, "Invalid RSD product type (prdt123)"},
    {"V01-DROVIK02-SD01-PSD05-REP03-REB04", -1, {}, "Invalid RSD product type (prdt0)"},
    {"29070543", 1, {1, 2, 1, 7, 5, 3, 4, 0}, ""},
    {"28070543", -1, {}, "Invalid version (0)"},
    {"29090543", -1, {}, "Invalid RSD product type (9)"},
    {"29070533", -1, {}, "Identical RE0 & RE1 slot (3)"},
    {"ffffffff", -1, {}, "HEX value out of range"},
    {"", 0, {}, ""},
};

TEST_F(Board, BladeBayStrings) {
  for (const bbd_case &c : kBbd) {
    // 0xee is no expected byte value, so neither a previous row's result nor an unwritten byte can
    // pass as parsed data.
    memset(pollix_data, 0xee, sizeof pollix_data);
    EXPECT_EQ(drovik_parse_bbd_string(c.text), c.result) << c.text;
    // Checked for each row, also after a rejected one, so the parser has to empty the message
    // itself when it succeeds or gets an empty string.
    EXPECT_STREQ(BBD_error_msg, c.error) << c.text;
    if (c.result == 1)
      for (int i = 0; i < 8; i++) EXPECT_EQ(pollix_data[i], c.bytes[i]) << c.text << " byte " << i;
    else
      EXPECT_EQ(pollix_data[0], 0xee) << c.text << ": a failure leaves the data";
  }
}

}  // namespace
