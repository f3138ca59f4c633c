// Serial ids and internal MAC addresses: the type-2 board's 1-Wire serial
// number read off the hosted board's chip, the chassis serial id's
// writer check, and the internal ports' names and addresses.
#include <gtest/gtest.h>

#include <cstring>

#include "board_fixture.h"
#include "board_wdog.h"
#include "nettnp/tnp.h"
#include "platform/qrv_remac.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

namespace {

template <typename F>
std::string console(F f) {
  // The capture lasts as long as this object, so text printed before or after the call to f stays
  // out of the result.
  console_capture cap;
  f();
  return cap.text();
}

// The example ROM of the chip maker's CRC note: family 0x02, CRC 0xa2.
constexpr const char *kExampleRom = "0x021cb801000000";

TEST_F(Board, DallasCrcOfThePublishedExample) {
  const uint8_t rom[8] = {0x02, 0x1c, 0xb8, 0x01, 0x00, 0x00, 0x00, 0xa2};
  // The CRC byte is stored last, so running the CRC over all eight bytes, 0xa2 included, leaves
  // zero for an intact id. A reader can therefore check an id without splitting the CRC off.
  EXPECT_EQ(dallas_crc(rom), 0);
  uint8_t bad[8];
  memcpy(bad, rom, 8);
  // One flipped bit turns 0x01 into 0x11. A CRC catches any single-bit error, so the remainder
  // can't be zero.
  bad[3] ^= 0x10;
  EXPECT_NE(dallas_crc(bad), 0);
}

TEST_F(Board, TypeTwoReadsItsSerialNumberChip) {
  identify({{"clock", "virtual"}, {"re.profile", "2"}, {"serial.id", kExampleRom}});
  ASSERT_EQ(qrv_re_type, 2);
  init_re_serialid(nullptr);
  // The string lists the ROM bytes last to first: the CRC a2 leads and the family code 02 ends it.
  // The configured ROM has seven bytes, so the a2 is not part of the configuration.
  EXPECT_STREQ(re_serialid_str, "a200000001b81c02");
  EXPECT_EQ(board_serial_resets(), 1);
  // The other bits of the line's port are as they were.
  EXPECT_EQ(board_wdog_port(0x193) & ~0x08, 0x05);
}

// One row: how many reads are spoiled, how many bus resets that costs, the resulting string and
// whether the failure is logged. Each attempt starts with one reset, so 3 faults take 4 resets and
// 9 take 10. With 10 faults the tenth attempt is the last, and the string becomes an error text
// instead of an id.
struct crc_case {
  const char *faults;
  int resets;
  const char *want;
  bool logged;
};

TEST_F(Board, SerialNumberRetriesBadCrcsTenTimes) {
  const crc_case cases[] = {
      {"3", 4, "a200000001b81c02", false},
      {"9", 10, "a200000001b81c02", false},
      {"10", 10, "CRC Failed", true},
  };
  for (const crc_case &c : cases) {
    identify({{"clock", "virtual"}, {"re.profile", "2"}, {"serial.id", kExampleRom}, {"serial.crcfault", c.faults}});
    init_re_serialid(nullptr);
    EXPECT_STREQ(re_serialid_str, c.want) << c.faults;
    EXPECT_EQ(board_serial_resets(), c.resets) << c.faults;
    // The log names the slot and the last id read (its CRC byte spoiled).
    EXPECT_EQ(logged().find("Routing Engine Slot 0 FAILED CRC on Serial ID = f800000001b81c02\n") !=
                  std::string::npos,
              c.logged)
        << logged();
    // Each row needs a freshly identified board, so the fixture is taken down by hand. The
    // framework calls TearDown once more after the last row, so it has to tolerate a second run.
    TearDown();
  }
}

TEST_F(Board, OtherBoardsLeaveTheSerialIdEmpty) {
  identify({{"re.profile", "3"}});
  // Old text is planted first, so an empty string afterwards proves that the call clears it and
  // doesn't merely leave it alone.
  strcpy(re_serialid_str, "stale");
  init_re_serialid(nullptr);
  EXPECT_STREQ(re_serialid_str, "");
  EXPECT_EQ(board_serial_resets(), 0);
  char buf[32] = "x";
  size_t len = sizeof buf, got = 99;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.serialid", buf, &len, nullptr, 0, &got, 0), 0);
  // An empty id is not an error: the read succeeds with a count of 0. The 99 put in got beforehand
  // shows that the count was really written.
  EXPECT_EQ(got, 0u) << "nothing while empty";
  strcpy(re_serialid_str, "a200000001b81c02");
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "hw.re.serialid", buf, &len, nullptr, 0, &got, 0), 0);
  // Sixteen hex digits and the terminating NUL.
  EXPECT_EQ(got, 17u);
  EXPECT_STREQ(buf, "a200000001b81c02");
}

// A thread of a process with a name and credentials.
struct caller {
  struct ucred cred = {};
  struct proc p = {};
  struct thread td = {};
  // The thread points at the process and credentials inside this same object, so a caller must not
  // be copied or outlive its scope. All three user ids are set alike, so a row doesn't depend on
  // which one the check looks at.
  caller(const char *comm, uid_t uid) {
    cred.cr_uid = cred.cr_ruid = cred.cr_svuid = uid;
    strlcpy(p.p_comm, comm, sizeof p.p_comm);
    td.td_proc = &p;
    td.td_ucred = &cred;
  }
};

TEST_F(Board, ChassisSerialIdIsWrittenOnlyByTheChassisDaemon) {
  identify();
  // The rows run in order on one shared chassis_serialid, so a refused write must leave the value
  // of the last accepted row, S5678. A write needs both uid 0 and a process name that starts with
  // chassisd, which is why chassisd-x passes.
  struct row {
    const char *comm;
    uid_t uid;
    const char *value;
    int want;
    const char *after;
  } rows[] = {
      {"chassisd", 0, "S1234", 0, "S1234"},
      {"chassisd-x", 0, "S5678", 0, "S5678"},
      {"init", 0, "EVIL", EPERM, "S5678"},
      {"chassisd", 1001, "EVIL", EPERM, "S5678"},
  };
  for (const row &r : rows) {
    caller c(r.comm, r.uid);
    EXPECT_EQ(kernel_sysctlbyname(&c.td, "hw.chassis.serialid", nullptr, nullptr, r.value, strlen(r.value) + 1,
                                  nullptr, 0),
              r.want)
        << r.comm << " uid " << r.uid;
    EXPECT_STREQ(chassis_serialid, r.after) << r.comm;
  }
  // Reading needs the superuser as well.
  char buf[20];
  size_t len = sizeof buf;
  caller user("chassisd", 1001);
  EXPECT_EQ(kernel_sysctlbyname(&user.td, "hw.chassis.serialid", buf, &len, nullptr, 0, nullptr, 0), EPERM);
  // The name rule covers writes alone: cli may read because its uid is 0, while chassisd with uid
  // 1001 was just refused.
  caller root("cli", 0);
  len = sizeof buf;
  ASSERT_EQ(kernel_sysctlbyname(&root.td, "hw.chassis.serialid", buf, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(buf, "S5678");
}

TEST_F(Board, InternalPortAddressesComeFromSlotAndChassis) {
  identify();
  strcpy(qrv_re_to_pfe_ifd_name, "fxp1");
  strcpy(qrv_re_to_ore_ifd_name, "em0");
  // The first byte, 0x02, marks a locally administered unicast address. The chassis id is the
  // fourth byte, as the change from 3 to 7 between the two fxp1-style rows shows. A want of 0
  // means the name belongs to neither internal port, and then the address is not compared.
  struct row {
    int slot, chassis;
    const char *ifname;
    int want;
    uint8_t mac[6];
  } rows[] = {
      {1, 3, "em0", 1, {0x02, 0x01, 0x01, 0x03, 0x00, 0x05}},
      {0, 3, "fxp1", 1, {0x02, 0x00, 0x00, 0x03, 0x00, 0x04}},
      {0, 7, "fxp10", 1, {0x02, 0x00, 0x00, 0x07, 0x00, 0x04}},  // a prefix match
      {0, 3, "fxp0", 0, {}},
      {0, 3, "bge0", 0, {}},
  };
  // The chassis id is a global that the rows overwrite, so it is put back after the loop.
  int saved = tnp_chassis_id;
  for (const row &r : rows) {
    qrv_re_slotid = r.slot;
    tnp_chassis_id = r.chassis;
    uint8_t mac[6] = {};
    EXPECT_EQ(qrv_form_re_mac_addr(r.ifname, mac), r.want) << r.ifname;
    if (r.want) EXPECT_EQ(memcmp(mac, r.mac, 6), 0) << r.ifname;
  }
  tnp_chassis_id = saved;
  // Names match by prefix, so with fxp for one role and fxp1 for the other, the interface fxp1
  // fits both and the call panics rather than choose. The death checks run in a child process, so
  // this test goes on after each panic.
  strcpy(qrv_re_to_ore_ifd_name, "fxp");
  uint8_t mac[6];
  EXPECT_DEATH(qrv_form_re_mac_addr("fxp1", mac), "panic: qrv_form_re_mac_addr: IFD fxp1 name matches both");
  EXPECT_DEATH(qrv_form_re_mac_addr("", mac), "panic: qrv_form_re_mac_addr: invalid arguments");
  EXPECT_DEATH(qrv_form_re_mac_name("fxp", 0, 2), "panic: qrv_form_re_mac_name: Unsupported cplane 2");
}

TEST_F(Board, PortMapClaimsAndUnitIncrements) {
  identify({{"re.profile", "4"}});
  // Location 2 then 4 of the fxp map; the claimed entry is not given twice.
  qrv_re_mac_lun_incr(4, QRV_MAC_FXP);
  // The last argument picks the role to fill: 1 names the port towards the other engine, 0 the one
  // towards the PFE. The unit is 2 because of the increment made just before.
  EXPECT_EQ(console([] { qrv_re_set_ifd_mac(4, QRV_MAC_FXP, 1); }), "");
  EXPECT_STREQ(qrv_re_to_ore_ifd_name, "fxp2");
  // Asking for the same location in the other role still fails, so a claim uses up the map entry
  // itself, not just one role of it.
  EXPECT_EQ(console([] { qrv_re_set_ifd_mac(4, QRV_MAC_FXP, 0); }),
            "Error: Could not find entry for MAC loc 4 in fxp map \nError: Could not set RE's IFD MAC for cplane 0 \n");
  EXPECT_EQ(console([] { qrv_re_mac_lun_incr(1, QRV_MAC_EM); }), "Error: RE does not have MAC map for mac type 2 (em)\n");
  // Arguments out of range panic, whereas a missing map or entry prints an error and returns.
  EXPECT_DEATH(qrv_re_set_ifd_mac(7, QRV_MAC_FXP, 0),
               "panic: qrv_re_set_ifd_mac: invoked with invalid arguments loc=7, type=0, cplane=0");
  EXPECT_DEATH(qrv_re_mac_lun_incr(1, 6), "panic: qrv_re_mac_lun_incr: invoked with invalid arguments loc=1, type=6");
}

// What the start-up call (7, 6, 2, dual) leaves on each kind of board.
struct etherinfo_case {
  int type;
  int dual;
  const char *to_pfe;
  const char *to_ore;
  const char *printed;  // the start of what it prints, "" for nothing
};

TEST_F(Board, SetEtherinfoOfEachBoardType) {
  const etherinfo_case cases[] = {
      {1, 0, "fxp1", "", ""},
      {2, 0, "fxp1", "", ""},
      {3, 0, "fxp1", "", ""},
      {5, 0, "fxp1", "", ""},
      {10, 0, "fxp1", "", ""},
      {4, 0, "", "", "Error: RE does not have MAC map for mac type 2 (em)"},
      {11, 0, "", "", "Error: RE does not have MAC map for mac type 2 (em)"},
      {12, 0, "", "", "Error: RE does not have MAC map for mac type 2 (em)"},
      {5, 1, "", "", "Error: RE plugged in an unsupported chassis 0x0, loc=7, type=6, cplane=2 dual=1 \n"},
      {15, 0, "", "", "Error: RE plugged in an unsupported chassis 0x0, loc=7, type=6, cplane=2 dual=0 \n"},
      {1, 1, "", "", "Error: RE plugged in an unsupported chassis 0x0, loc=7, type=6, cplane=2 dual=1 \n"},
      {2, 1, "", "", "Error: RE plugged in an unsupported chassis"},
      {4, 1, "", "", "Error: RE plugged in an unsupported chassis"},
      {15, 1, "", "", "Error: RE does not have MAC map for mac type 2 (em)"},
      {0, 0, "", "", ""},
  };
  for (const etherinfo_case &c : cases) {
    identify();
    // The board type is swapped in by hand after identify, so the table can reach each type's
    // handler without a hardware profile for it. The pointer and the number must be changed
    // together.
    this_re = qrv_re_data[c.type];
    qrv_re_type = c.type;
    std::string out = console([&] { this_re->set_etherinfo(7, 6, 2, c.dual); });
    EXPECT_STREQ(qrv_re_to_pfe_ifd_name, c.to_pfe) << c.type << "/" << c.dual;
    EXPECT_STREQ(qrv_re_to_ore_ifd_name, c.to_ore) << c.type << "/" << c.dual;
    EXPECT_EQ(out.substr(0, strlen(c.printed)), c.printed) << c.type << "/" << c.dual << ": " << out;
    // An empty prefix matches any output, so rows that expect silence need this separate check.
    if (c.printed[0] == '\0') EXPECT_EQ(out, "") << c.type;
    TearDown();
  }
}

TEST_F(Board, DualControlPlaneClaimsBothRoles) {
  identify();
  this_re = qrv_re_data[4];
  // Towards the engines from location 2; the other engine's location 1 has
  // no entry in this map.
  EXPECT_EQ(console([] { re_type2_set_etherinfo(2, QRV_MAC_FXP, 0, 1); }),
            "Error: Could not find entry for MAC loc 1 in fxp map \nError: Could not set RE's IFD MAC for cplane 1 \n");
  EXPECT_STREQ(qrv_re_to_pfe_ifd_name, "fxp1");
  EXPECT_STREQ(qrv_re_to_ore_ifd_name, "");
  // 38 is the length of the expected text; the rest of the message is left unchecked. With the
  // dual flag set, asking for control plane 1 is refused.
  EXPECT_EQ(console([] { re_type2_set_etherinfo(2, QRV_MAC_FXP, 1, 1); }).substr(0, 38),
            "Error: RE only supports re_to_pfe MAC ");
  // On a type-2 board location 1 moves to unit 2 before it is claimed.
  TearDown();
  identify();
  this_re = qrv_re_data[2];
  (void)console([] { re_type2_set_etherinfo(1, QRV_MAC_FXP, 0, 1); });
  // Without the move to unit 2 the name would end in a lower unit, as it does for the type-4 board
  // above, which got fxp1 from location 2.
  EXPECT_STREQ(qrv_re_to_pfe_ifd_name, "fxp2");
}

}  // namespace
