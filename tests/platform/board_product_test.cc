// The board's SMBus through the PIIX4 host model and the chassis targets,
// and product identification over it: chassis EEPROM products, the RE
// EEPROM's refinement of the board type, simulations, clustering and the
// chassis's segment selection and bus recovery.
#include <gtest/gtest.h>

#include <cstring>

#include "board_fixture.h"
#include "dev/smbus/smb_ctlr.h"
#include "sys/errno.h"

namespace {

// --- The controller --------------------------------------------------------------

TEST_F(Board, SmbusTransfersAndTheirErrors) {
  identify(with_smbus({{"re.profile", "2"}, {"chassis.product", "0x502"}, {"smb.0x27", "0x5a"}}));
  uint8_t buf[116] = {};
  EXPECT_EQ(smb_ctlr_read(0x57, 0, 0, 4, buf), ENXIO) << "before attach";
  EXPECT_NE(logged().find("piix_smb_ctlr_read: read requested when controller not initialized\n"), std::string::npos);
  kmem::log().clear();
  EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_F_QUIET, 4, buf), ENXIO);
  EXPECT_EQ(logged(), "") << "quiet";
  smb_ctlr_stats st;
  EXPECT_EQ(smb_ctlr_get_stats(&st), EIO);

  attach_smbus();
  ASSERT_EQ(smb_ctlr_read(0x57, 0, 0, sizeof buf, buf), 0);
  EXPECT_EQ(buf[4] << 8 | buf[5], 0x502);
  uint64_t before = board_smb_transactions();
  EXPECT_EQ(smb_ctlr_read(0x57, 0, 0, 0, buf), 0);
  EXPECT_EQ(board_smb_transactions(), before) << "a count of 0 touches nothing";
  uint8_t b = 0;
  EXPECT_EQ(smb_ctlr_read(0x27, 0, SMB_F_BYTE, 1, &b), 0);
  EXPECT_EQ(b, 0x5a);
  uint8_t w[3] = {1, 2, 3};
  kmem::log().clear();
  EXPECT_EQ(smb_ctlr_write(0x58, 0x10, SMB_F_FIXED, 3, w), 1);
  EXPECT_EQ(logged(), "piix_smb_ctlr_write: \"send command\" with > 2 bytes of data illegal\n");
  kmem::log().clear();
  EXPECT_EQ(smb_ctlr_write(0x58, 0x10, SMB_F_FIXED | SMB_F_QUIET, 3, w), 1);
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(smb_ctlr_read(0x50, 0, SMB_F_QUIET, 2, buf), EIO) << "nobody answers";
  ASSERT_EQ(smb_ctlr_get_stats(&st), 0);
  EXPECT_EQ(st.bytes_read, sizeof buf + 1);
  EXPECT_EQ(st.ack_timeouts, 1u);
}

TEST_F(Board, SmbusFaults) {
  struct fault_case {
    const char *fault;
    int want;
    const char *message;
  };
  const fault_case kFaults[] = {
      {"0x57:nack", EIO, "SMB device error (bus_addr 0xaf, index 0)\n"},
      {"0x57:timeout", EIO, "SMB busy timeout\n"},
      {"0x57:collision", 0, "SMB bus collision (bus_addr 0xaf, index 0)\n"},
  };
  for (const fault_case &c : kFaults) {
    identify(with_smbus({{"re.profile", "2"}, {"chassis.product", "0x502"}, {"smb.fault", c.fault}}));
    attach_smbus();
    uint8_t buf[2];
    EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_F_FIXED, 1, buf), c.want) << c.fault;
    EXPECT_NE(logged().find(c.message), std::string::npos) << c.fault << ": " << logged();
    TearDown();
  }
}

TEST_F(Board, ControllerThatDoesNotTakeItsParameterStaysDown) {
  settings_t s = with_smbus({{"re.profile", "2"}});
  s.back().second = "0:7.3 8086:7113 0c0500";  // no I/O base
  identify(s);
  attach_smbus();
  uint8_t b;
  EXPECT_EQ(smb_ctlr_read(0x27, 0, SMB_F_BYTE | SMB_F_QUIET, 1, &b), ENXIO);
}

// One table over both hosts: what each makes of the same requests.
TEST_F(Board, BothHostsTheSameRequests) {
  struct host_case {
    const char *host;
    const char *fault;  // of target 0x57, or ""
    int flags, count;
    int want;
    const char *log;      // a kern_log line, or ""
    const char *console;  // a console line, or ""
  };
  const host_case kHosts[] = {
      {"piix", "", 0, 116, 0, "", ""},
      {"ich", "", 0, 116, 0, "", ""},
      {"piix", "", SMB_F_FIXED, 0, 0, "", ""},
      {"ich", "", SMB_F_FIXED, 0, 0, "", ""},
      {"piix", "", SMB_F_FIXED, 3, 1, "piix_smb_ctlr_read: \"send command\" with > 2 bytes of data illegal\n", ""},
      {"ich", "", SMB_F_FIXED, 3, 1, "ichsmb_ctlr_read: \"send command\" with > 2 bytes of data illegal\n", ""},
      {"ich", "", SMB_F_FIXED | SMB_F_QUIET, 3, 1, "", ""},
      {"piix", "0x57:nack", SMB_F_FIXED, 2, EIO, "SMB device error", ""},
      {"ich", "0x57:nack", SMB_F_FIXED, 2, SMB_ENOACK, "", ""},
      {"ich", "0x57:collision", 0, 4, SMB_ECOLLI, "", ""},
      {"ich", "0x57:timeout", SMB_F_FIXED, 1, SMB_ETIMEOUT, "", "device timeout, status=0x01\n"},
  };
  for (const host_case &c : kHosts) {
    settings_t s = with_smbus({{"re.profile", "2"}, {"chassis.product", "0x502"}}, c.host);
    if (c.fault[0] != '\0') s.push_back({"smb.fault", c.fault});
    identify(s);
    cold = 1;
    if (strcmp(c.host, "ich") == 0)
      ASSERT_EQ(ichsmb_attach_io(0x1020), 0);
    else
      attach_smbus();
    kmem::log().clear();
    uint8_t buf[116] = {};
    uint64_t before = board_smb_transactions();
    EXPECT_EQ(smb_ctlr_read(0x57, 0, c.flags, c.count, buf), c.want) << c.host << " " << c.fault << " " << c.count;
    if (c.count == 0 || c.want == 1) EXPECT_EQ(board_smb_transactions(), before) << c.host << ": nothing on the bus";
    if (c.want == 0 && c.count == 116) EXPECT_EQ(buf[4] << 8 | buf[5], 0x502) << c.host;
    if (c.log[0] != '\0')
      EXPECT_NE(logged().find(c.log), std::string::npos) << c.host << ": " << logged();
    else if (c.want == 1)
      EXPECT_EQ(logged(), "") << c.host;
    if (c.console[0] != '\0') EXPECT_NE(msgbuf_text().find(c.console), std::string::npos) << c.host;
    TearDown();
  }
  // The ICH statistics count the protocol errors.
  identify(with_smbus({{"re.profile", "2"}, {"smb.fault", "0x57:nack"}}, "ich"));
  cold = 1;
  ASSERT_EQ(ichsmb_attach_io(0x1020), 0);
  uint8_t b;
  EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_F_FIXED, 1, &b), SMB_ENOACK);
  smb_ctlr_stats st;
  ASSERT_EQ(smb_ctlr_get_stats(&st), 0);
  EXPECT_EQ(st.ack_timeouts, 1u);
}

// --- Segments and recovery --------------------------------------------------------

// The type-3 board shares the SMBus wires with its bit-banged I2C: the host
// is switched off and on through configuration byte 0xd2, and recovery
// retries the request once after the lines were released.
TEST_F(Board, PiixHostSwitchedOffForTheSharedWires) {
  settings_t s = with_smbus({{"re.profile", "3"}, {"chassis.product", "0x502"}});
  s.back().second += " cfg=0xd1:0xaf cfg=0xd3:0x55";
  identify(s);
  attach_smbus();
  auto cfg = [](int reg) { return pci_cfgregread(0, 7, 3, reg, 1); };
  uint8_t buf[8] = {};
  cfg_smb_interface(0);
  EXPECT_EQ(cfg(0xd2), 2u);
  EXPECT_EQ(cfg(0xd1), 0xa0u) << "bits 8-11 cleared";
  EXPECT_EQ(cfg(0xd3), 0u);
  EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_F_QUIET, sizeof buf, buf), ENXIO) << "off";
  cfg_smb_interface(1);
  EXPECT_EQ(cfg(0xd2), 3u);
  EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_F_QUIET, sizeof buf, buf), 0);

  struct recovery_case {
    int flags;
    const char *log;
  };
  for (const recovery_case &c : {recovery_case{0, "Attempting SMB bus recovery\n"}, recovery_case{SMB_F_QUIET, ""}}) {
    memset(buf, 0, sizeof buf);
    kmem::log().clear();
    uint64_t before = board_smb_transactions();
    smb_request req = {0x57, static_cast<uint8_t>(c.flags)};
    EXPECT_EQ(piix_smb_error_recovery(&req, 4, 2, buf, 1), 0);
    EXPECT_EQ(buf[0] << 8 | buf[1], 0x502) << "the request, retried from its command";
    EXPECT_EQ(board_smb_transactions(), before + 2) << "once";
    EXPECT_EQ(cfg(0xd2), 3u) << "on again";
    EXPECT_EQ(logged(), c.log);
  }
  // A board whose host owns its wires has nothing to recover.
  identify(with_smbus({{"re.profile", "2"}, {"chassis.product", "0x502"}}));
  attach_smbus();
  uint64_t before = board_smb_transactions();
  smb_request req = {0x57, 0};
  EXPECT_EQ(piix_smb_error_recovery(&req, 4, 2, buf, 1), 0);
  cfg_smb_interface(0);
  EXPECT_EQ(board_smb_transactions(), before);
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(smb_ctlr_read(0x57, 0, SMB_F_QUIET, sizeof buf, buf), 0) << "still on";
}

TEST_F(Board, MultiplexerGroups) {
  // A type-8 board: the eight-segment table; segment 1 is 0x01.
  identify(with_smbus({{"re.profile", "8"}, {"smb.0x77", "0x01"}}));
  attach_smbus();
  uint64_t before = board_smb_transactions();
  EXPECT_EQ(brennic_set_group(1), 0);
  EXPECT_EQ(board_smb_transactions(), before + 1) << "read once, nothing written";
  EXPECT_EQ(brennic_set_group(1), 0);
  EXPECT_EQ(board_smb_transactions(), before + 1) << "cached";
  EXPECT_EQ(brennic_set_group(7), 0);
  EXPECT_EQ(board_smb_byte(0x77), 0x40);
  EXPECT_EQ(brennic_set_group(8), EINVAL);
  // A kelmar board has seven segments: 7 is refused without the bus.
  identify(with_smbus({{"re.profile", "14"}, {"smb.0x77", "0x80"}}));
  attach_smbus();
  before = board_smb_transactions();
  EXPECT_EQ(brennic_set_group(7), EINVAL);
  EXPECT_EQ(board_smb_transactions(), before);
  EXPECT_EQ(brennic_set_group(3), 0);
  EXPECT_EQ(board_smb_byte(0x77), 0x01);
}

TEST_F(Board, ExpanderGroups) {
  identify(with_smbus({{"re.profile", "5"}, {"smb.0x27", "0xa3"}}));
  attach_smbus();
  EXPECT_EQ(chsmb_set_group(5), 0);
  EXPECT_EQ(board_smb_byte(0x27), 0xa5);
  uint64_t before = board_smb_transactions();
  EXPECT_EQ(chsmb_set_group(5), 0);
  EXPECT_EQ(board_smb_transactions(), before);
  EXPECT_EQ(chsmb_set_group(16), EINVAL);
}

TEST_F(Board, ChassisRecovery) {
  // A hang the chassis logic's bit 2 clears: recovered and retried.
  identify(with_smbus({{"re.profile", "5"}, {"chassis.logic", "1"}, {"chassis.product", "0x502"},
                       {"smb.fault", "0x57:hang"}}));
  attach_smbus();
  uint8_t buf[8];
  ASSERT_EQ(smb_ctlr_read(0x57, 0, SMB_F_QUIET, sizeof buf, buf), EIO);
  smb_request req = {0x57, 0};
  EXPECT_EQ(chsmb_error_recovery(&req, 0, sizeof buf, buf, 1), 0);
  EXPECT_TRUE(board_smb_hang_cleared());
  EXPECT_EQ(buf[5], 0x02);
  EXPECT_NE(logged().find("SMB bus hang was detected. Some device on the SMB bus failed\n"), std::string::npos);
  // With the bit already set there is nothing to clear: no retry.
  identify(with_smbus({{"re.profile", "5"}, {"chassis.logic", "1"}, {"smb.fault", "0x57:hang"}}));
  attach_smbus();
  board_smb_reg_set(0x58, 0x1e, 0x04);
  uint64_t before = board_smb_transactions();
  EXPECT_EQ(chsmb_error_recovery(&req, 0, sizeof buf, buf, 1), EIO);
  EXPECT_EQ(board_smb_transactions(), before + 1) << "the logic's register only";
  EXPECT_NE(logged().find("SMB device not present?\n"), std::string::npos);
}

// --- Products ---------------------------------------------------------------------------

struct product_case {
  const char *name;
  settings_t settings;
  std::vector<std::string> env;
  int product;
  int re_type;
  const char *model;
};

const product_case kProducts[] = {
    {"software-only router", {}, {}, 1, 0, "tavvel"},
    {"unreadable chassis EEPROM, no expander bit", {{"re.profile", "2"}}, {}, 5, 2, "q10"},
    {"0x502", {{"re.profile", "2"}, {"chassis.product", "0x502"}}, {}, 5, 2, "q10"},
    {"unrecognised id", {{"re.profile", "2"}, {"chassis.product", "0x5ff"}}, {}, 0, 2, "unknown"},
    {"0x50f keeps type 8", {{"re.profile", "8"}, {"chassis.product", "0x50f"}, {"re.assembly", "0x19e"}, {"smb.0x77", "0x80"}}, {}, 17, 8,
     "s3400"},
    {"0x50f with the type-9 RE", {{"re.profile", "8"}, {"chassis.product", "0x50f"}, {"re.assembly", "0x1a1"}, {"smb.0x77", "0x80"}}, {},
     18, 9, "s3600"},
    {"0x513 with 0x1c1 becomes type 13",
     {{"re.profile", "14"}, {"chassis.product", "0x513"}, {"re.assembly", "0x1c1"}, {"smb.0x77", "0x80"}}, {}, 22, 13, "s4300"},
    {"0x513 with 0x1bf stays type 14",
     {{"re.profile", "14"}, {"chassis.product", "0x513"}, {"re.assembly", "0x1bf"}, {"smb.0x77", "0x80"}}, {}, 23, 14, "s4350"},
    {"0x513 with another RE", {{"re.profile", "14"}, {"chassis.product", "0x513"}, {"re.assembly", "0x111"}, {"smb.0x77", "0x80"}}, {}, 0,
     14, "unknown"},
    {"0x518", {{"re.profile", "17"}, {"chassis.product", "0x518"}}, {}, 29, 17, "s5200"},
    {"model 19 on type 7 is ignored", {{"re.profile", "7"}, {"chassis.product", "0x502"}}, {"model=19"}, 5, 7, "q10"},
    {"model 17 on type 7 simulates", {{"re.profile", "7"}, {"chassis.product", "0x502"}}, {"model=17"}, 17, 7,
     "s3400"},
    {"the expander tells older products apart", {{"re.profile", "5"}, {"smb.0x27", "0xa0"}, {"chassis.logic", "1"}},
     {}, 15, 5, "q7"},
    {"the 0x1bf board without an EEPROM is 0x513", {{"re.profile", "14"}, {"re.assembly", "0x1bf"}, {"smb.0x77", "0x80"}}, {}, 23, 14,
     "s4350"},
};

TEST_F(Board, ProductsFromTheChassisEeprom) {
  for (const product_case &c : kProducts) {
    identify(with_smbus(c.settings), c.env);
    attach_smbus();
    qrv_set_prodinfo(nullptr);
    EXPECT_EQ(qrv_product_type, c.product) << c.name;
    EXPECT_EQ(qrv_re_type, c.re_type) << c.name;
    EXPECT_EQ(this_re, qrv_re_data[c.re_type]) << c.name;
    EXPECT_STREQ(product_model, c.model) << c.name;
    EXPECT_NE(pavrin_cap_p, nullptr) << c.name << ": the default capabilities";
    TearDown();
  }
}

// A kernel whose version text names the services router takes the -sr
// product of each row.
TEST_F(Board, ServicesRouterKernelsTakeTheirOwnProducts) {
  struct plev_case {
    settings_t settings;
    int product;
  };
  const plev_case kPlev[] = {
      {{{"re.profile", "8"}, {"chassis.product", "0x50f"}, {"re.assembly", "0x19e"}, {"smb.0x77", "0x80"}}, 25},
      {{{"re.profile", "8"}, {"chassis.product", "0x50f"}, {"re.assembly", "0x1a1"}, {"smb.0x77", "0x80"}}, 26},
      {{{"re.profile", "14"}, {"chassis.product", "0x513"}, {"re.assembly", "0x1c1"}, {"smb.0x77", "0x80"}}, 27},
      {{{"re.profile", "14"}, {"chassis.product", "0x516"}}, 28},
      {{{"re.profile", "17"}, {"chassis.product", "0x518"}}, 31},
      {{{"re.profile", "2"}, {"chassis.product", "0x50e"}}, 24},
  };
  char saved[sizeof version];
  memcpy(saved, version, sizeof version);
  strncat(version, " PLEV", sizeof version - strlen(version) - 1);
  for (const plev_case &c : kPlev) {
    identify(with_smbus(c.settings));
    attach_smbus();
    qrv_set_prodinfo(nullptr);
    EXPECT_EQ(qrv_product_type, c.product) << c.settings[1].second;
    TearDown();
  }
  memcpy(version, saved, sizeof version);
  identify(with_smbus({{"re.profile", "17"}, {"chassis.product", "0x518"}}));
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(qrv_product_type, 29) << "the plain kernel";
}

// The rows that ask the chassis's expanders and logic, and the limits each
// row sets (chassis FPC slots / router FPC slots / engines per FPC).
TEST_F(Board, EveryProductRowAndItsLimits) {
  struct row_case {
    const char *name;
    settings_t settings;
    int product, re_type, chassis, router, pfe, slot;
  };
  const row_case kRows[] = {
      {"0x503, RE slot 1", {{"re.profile", "2"}, {"chassis.product", "0x503"}, {"smb.0x21", "0x02"}}, 4, 2, 8, 8, 2, 1},
      {"0x503 without the dual-RE logic", {{"re.profile", "2"}, {"chassis.product", "0x503"}}, 0, 2, 8, 8, 2, 0},
      {"0x504", {{"re.profile", "2"}, {"chassis.product", "0x504"}}, 6, 2, 8, 8, 2, 0},
      {"0x505", {{"re.profile", "2"}, {"chassis.product", "0x505"}}, 3, 2, 8, 8, 2, 0},
      {"0x506", {{"re.profile", "2"}, {"chassis.product", "0x506"}}, 2, 2, 8, 8, 2, 0},
      {"0x507, expander 8", {{"re.profile", "2"}, {"chassis.product", "0x507"}, {"smb.0x27", "0x08"}}, 8, 2, 8, 8, 2, 0},
      {"0x507, expander 64", {{"re.profile", "2"}, {"chassis.product", "0x507"}, {"smb.0x27", "0x40"}}, 10, 2, 32, 32, 2, 0},
      {"0x507, expander 72", {{"re.profile", "2"}, {"chassis.product", "0x507"}, {"smb.0x27", "0x48"}}, 7, 2, 8, 8, 2, 0},
      {"0x507, expander 0", {{"re.profile", "2"}, {"chassis.product", "0x507"}, {"smb.0x27", "0x00"}}, 0, 2, 8, 8, 2, 0},
      {"0x50a", {{"re.profile", "2"}, {"chassis.product", "0x50a"}}, 0, 2, 8, 8, 2, 0},
      {"0x50e", {{"re.profile", "2"}, {"chassis.product", "0x50e"}}, 16, 2, 1, 8, 2, 0},
      {"0x510", {{"re.profile", "2"}, {"chassis.product", "0x510"}}, 19, 2, 8, 8, 2, 0},
      {"0x511", {{"re.profile", "2"}, {"chassis.product", "0x511"}}, 20, 2, 6, 6, 1, 0},
      {"0x512, chassis 1", {{"re.profile", "2"}, {"chassis.product", "0x512"}, {"smb.0x27", "0xf1"}}, 21, 2, 12, 12, 4, 0},
      {"0x512, chassis 2", {{"re.profile", "2"}, {"chassis.product", "0x512"}, {"smb.0x27", "0x02"}}, 33, 2, 6, 6, 4, 0},
      {"0x512, chassis 4", {{"re.profile", "2"}, {"chassis.product", "0x512"}, {"smb.0x27", "0x04"}}, 48, 2, 3, 3, 4, 0},
      {"0x512, chassis 3", {{"re.profile", "2"}, {"chassis.product", "0x512"}, {"smb.0x27", "0x03"}}, 0, 2, 8, 8, 2, 0},
      {"0x51a, chassis 1", {{"re.profile", "2"}, {"chassis.product", "0x51a"}, {"smb.0x27", "0x01"}}, 34, 2, 12, 12, 4, 0},
      {"0x51a, chassis 2", {{"re.profile", "2"}, {"chassis.product", "0x51a"}, {"smb.0x27", "0x02"}}, 47, 2, 6, 6, 4, 0},
      {"0x52c, configuration 2", {{"re.profile", "2"}, {"chassis.product", "0x52c"}, {"smb.0x26", "0x02"}}, 49, 2, 128, 128, 2, 0},
      {"0x52c, configuration 5", {{"re.profile", "2"}, {"chassis.product", "0x52c"}, {"smb.0x26", "0x05"}}, 49, 2, 32, 32, 2, 0},
      {"0x515", {{"re.profile", "14"}, {"chassis.product", "0x515"}, {"smb.0x77", "0x80"}}, 22, 13, 7, 8, 2, 0},
      {"0x519", {{"re.profile", "17"}, {"chassis.product", "0x519"}}, 30, 18, 6, 8, 2, 0},
  };
  for (const row_case &c : kRows) {
    identify(with_smbus(c.settings));
    attach_smbus();
    qrv_set_prodinfo(nullptr);
    EXPECT_EQ(qrv_product_type, c.product) << c.name;
    EXPECT_EQ(qrv_re_type, c.re_type) << c.name;
    EXPECT_EQ(this_re, qrv_re_data[c.re_type]) << c.name;
    EXPECT_EQ(qrv_chassis_max_fpc_slots, c.chassis) << c.name;
    EXPECT_EQ(qrv_router_max_fpc_slots, c.router) << c.name;
    EXPECT_EQ(qrv_router_max_pfe_per_fpc, c.pfe) << c.name;
    EXPECT_EQ(qrv_re_slotid, c.slot) << c.name;
    if (c.product == 0) EXPECT_STREQ(product_model, "unknown") << c.name;
    TearDown();
  }
}

// The control-system blade takes its product and domain from the blade-bay
// data (protected domain 5, RE0 in bay 3 and RE1 in bay 4, the large
// chassis), which the loader's settings may override; its host name follows.
TEST_F(Board, ControlSystemBladeProduct) {
  struct blade_case {
    const char *what;
    std::vector<std::string> env;
    int psd, slot, tnp_cid, ore_present;
    const char *message, *hostname;
    int product = 7;
    const char *model = "q1600-scc";
  };
  const blade_case kBlades[] = {
      {"the blade-bay data", {}, 5, 0, 62, 1, "Initializing DROVIK RE blade with psd id 5\n", "psd5-re0"},
      {"RE1 by the loader", {"psdre=1", "psdid=7"}, 7, 1, 62, 1, "Got PSD ID 7 from file /boot/loader.conf\n",
       "psd7-re1"},
      {"an invalid domain", {"psdid=31"}, 0, 0, 0, -1, "Read Invalid PSD ID 31. Intializing DROVIK RE blade in non-PSD mode.\n",
       "re0"},
      {"another product by the loader", {"psdmodel=3"}, 5, 0, 62, 1, "DROVIK blade: Setting model type to Tavvel \n",
       "psd5-re0", 3, "tavvel"},
  };
  for (const blade_case &c : kBlades) {
    identify({{"re.profile", "19"}}, c.env);
    qrv_ore_present = -1;
    qrv_set_prodinfo(nullptr);
    EXPECT_EQ(qrv_product_type, c.product) << c.what;
    EXPECT_STREQ(product_model, c.model) << c.what;
    EXPECT_EQ(sctl_sd_psd_id, c.psd) << c.what;
    EXPECT_EQ(qrv_re_slotid, c.slot) << c.what;
    EXPECT_EQ(tnp_chassis_id, c.tnp_cid) << c.what;
    EXPECT_EQ(sctl_sd_mode, c.psd != 0 ? 1 : 0) << c.what;
    EXPECT_EQ(qrv_ore_present, c.ore_present) << c.what;
    EXPECT_NE(msgbuf_text().find(c.message), std::string::npos) << c.what << "\n" << msgbuf_text();
    EXPECT_NE(msgbuf_text().find("DROVIK blade: Setting model type to "), std::string::npos) << c.what;
    qrv_set_re_misc_properties(nullptr);
    EXPECT_STREQ(qrv_hostname, c.hostname) << c.what;
    TearDown();
  }
}

TEST_F(Board, RefinedBoardsAreRenamed) {
  identify(with_smbus({{"re.profile", "14"}, {"chassis.product", "0x513"}, {"re.assembly", "0x1c1"}, {"smb.0x77", "0x80"}}));
  attach_smbus();
  ASSERT_STREQ(re_name, "RE-Q14");
  qrv_set_prodinfo(nullptr);
  EXPECT_STREQ(re_name, "RE-Q13");
  EXPECT_STREQ(re_model, "QUORVAL NETWORKS");
  EXPECT_EQ(qrv_chassis_max_fpc_slots, 7);
}

TEST_F(Board, UnrecognisedProductSaysSo) {
  identify(with_smbus({{"re.profile", "2"}, {"chassis.product", "0x5ff"}}));
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_NE(msgbuf_text().find("\nError: Unrecognized Quorval Product ID (0x5ff)\n\n"), std::string::npos);
}

TEST_F(Board, ChassisIdFromTheBootArgument) {
  struct cid_case {
    const char *env;
    int chassis_slots, tnp_cid;
    const char *message;
  };
  const cid_case kCid[] = {
      {"cid=17", 8, 0, "Illegal chassis ID 17 in boot arg, using default 0\n"},
      {"cid=16", 32, 16, "INFO: Got chassis ID 16 from boot arg\n"},
      {"cid=3", 8, 3, "INFO: Got chassis ID 3 from boot arg\n"},
  };
  for (const cid_case &c : kCid) {
    identify({}, {c.env});
    qrv_set_prodinfo(nullptr);
    EXPECT_EQ(qrv_product_simulation, 1) << c.env;
    EXPECT_EQ(qrv_chassis_max_fpc_slots, c.chassis_slots) << c.env;
    EXPECT_EQ(qrv_router_max_fpc_slots, 32) << c.env;
    EXPECT_EQ(tnp_chassis_id, c.tnp_cid) << c.env;
    EXPECT_NE(msgbuf_text().find(c.message), std::string::npos) << c.env;
    EXPECT_EQ(route_private_rnh, 1);
    // The system state follows the chassis: only chassis 0 is the
    // system's own routing engine.
    EXPECT_EQ(qrv_cap_p->sys_re, c.tnp_cid == 0 ? 1 : 0) << c.env;
    EXPECT_EQ(qrv_cap_p->not_sys_re, c.tnp_cid == 0 ? 0 : 1) << c.env;
    EXPECT_EQ(qrv_cap_p->sys_backup, c.tnp_cid == 0 ? 1 : 0) << c.env << ": no mastership yet";
    TearDown();
  }
  identify();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(qrv_product_simulation, 0);
  EXPECT_EQ(qrv_router_max_fpc_slots, 8);
  EXPECT_EQ(qrv_cap_p->sys_backup, 1) << "derived for the software-only router too";
  // A chassis whose type cannot be read never asks for the boot argument.
  identify(with_smbus({{"re.profile", "2"}, {"chassis.product", "0x507"}, {"smb.0x27", "0x00"}}), {"cid=3"});
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(qrv_product_type, 0);
  EXPECT_EQ(qrv_product_simulation, 0);
  EXPECT_EQ(msgbuf_text().find("INFO: Got chassis ID"), std::string::npos) << msgbuf_text();
  TearDown();
  identify(with_smbus({{"re.profile", "2"}, {"chassis.product", "0x507"}, {"smb.0x27", "0x48"}}), {"cid=3"});
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(qrv_product_type, 7);
  EXPECT_EQ(qrv_product_simulation, 1);
  EXPECT_EQ(tnp_chassis_id, 3);
  EXPECT_EQ(qrv_router_max_fpc_slots, 32);
}

// A chassis that cannot tell which of its two large models it is stops
// there, before the system state is derived; the smaller family's chassis
// goes on to derive it.
TEST_F(Board, UnidentifiedLargeChassisStopsBeforeTheSystemState) {
  struct stop_case {
    const char *product;
    int sys_backup;
  };
  for (const stop_case &c : {stop_case{"0x51a", 0}, stop_case{"0x512", 1}}) {
    identify(with_smbus({{"re.profile", "2"}, {"chassis.product", c.product}, {"smb.0x27", "0x03"}}));
    attach_smbus();
    qrv_set_prodinfo(nullptr);
    EXPECT_EQ(qrv_product_type, 0) << c.product;
    EXPECT_EQ(qrv_cap_p->sys_backup, c.sys_backup) << c.product;
    EXPECT_EQ(qrv_cap_p->master_copy, 1 - c.sys_backup) << c.product;
    TearDown();
  }
}

TEST_F(Board, ClusterFromTheChassisRecord) {
  // No valid record: single chassis.
  identify(with_smbus({{"re.profile", "14"}, {"chassis.product", "0x516"}}));
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(nmchassis_cluster_is_enabled(), 0);
  EXPECT_EQ(mcluster_context.node_count, 1);
  EXPECT_EQ(mcluster_context.cluster_id, 0);
  // Node 1 of cluster 2 with 7 slots per chassis.
  identify(with_smbus({{"re.profile", "14"}, {"chassis.product", "0x516"}, {"chassis.cluster", "1:2"}}));
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(nmchassis_cluster_is_enabled(), 1);
  EXPECT_EQ(qrv_router_max_fpc_slots, 14);
  EXPECT_EQ(pavrin_caps_update, pavrin_mcluster_cap_update);
  EXPECT_EQ(mcluster_context.cluster_id, 3);
  EXPECT_EQ(mcluster_context.node_id, 2);
  EXPECT_EQ(mcluster_context.node_count, 2);
  EXPECT_EQ(mcluster_context.presence, 2u);
  // Records that name no cluster: a wrong mark or format, node 3, cluster 15.
  struct record_case {
    const char *what;
    const char *cluster;
    uint8_t reg, value;  // then written over the record
  };
  const record_case kRecords[] = {
      {"byte 62 is not 0xae", "1:2", 62, 0xaf},
      {"byte 63 is not 1", "1:2", 63, 2},
      {"node 3", "3:2", 64, 0x23},
      {"cluster 15", "1:15", 64, 0xf1},
  };
  for (const record_case &c : kRecords) {
    identify(with_smbus({{"re.profile", "14"}, {"chassis.product", "0x516"}, {"chassis.cluster", c.cluster}}));
    board_smb_reg_set(0x57, c.reg, c.value);
    attach_smbus();
    qrv_set_prodinfo(nullptr);
    EXPECT_EQ(nmchassis_cluster_is_enabled(), 0) << c.what;
    EXPECT_EQ(mcluster_context.node_count, 1) << c.what;
    EXPECT_EQ(mcluster_context.cluster_id, 0) << c.what;
    EXPECT_EQ(qrv_router_max_fpc_slots, 8) << c.what;
    EXPECT_EQ(pavrin_caps_update, nullptr) << c.what;
    TearDown();
  }
  // The chassis's own number of slots forms the cluster even when its
  // routing engine was not identified.
  identify(with_smbus({{"re.profile", "14"}, {"chassis.product", "0x513"}, {"re.assembly", "0x111"}, {"smb.0x77", "0x80"},
                       {"chassis.cluster", "1:2"}}));
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(qrv_product_type, 0);
  EXPECT_EQ(qrv_chassis_max_fpc_slots, 8);
  EXPECT_EQ(nmchassis_cluster_is_enabled(), 1);
  EXPECT_EQ(qrv_router_max_fpc_slots, 14);
}

TEST_F(Board, OlderChassisLightsItsLed) {
  identify(with_smbus({{"re.profile", "5"}, {"smb.0x27", "0x20"}, {"chassis.logic", "1"}}));
  attach_smbus();
  qrv_set_prodinfo(nullptr);
  EXPECT_EQ(qrv_product_type, 14);
  EXPECT_EQ(board_smb_reg(0x58, 0x24), 4);
  EXPECT_EQ(smb_hw_group_select_vector, chsmb_set_group);
  EXPECT_EQ(smb_hw_error_recovery_vector, chsmb_error_recovery);
}

}  // namespace
