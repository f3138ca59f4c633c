// 8255x management ports on the board's controller model: the probe table
// row by row, the probe-time attach with its EEPROM repairs, late attach
// with and without the board's port map, and the control device.
#include "fxp_rig.h"

#include "user_memory.h"

#include "platform/qrv_mcluster.h"
#include "nettnp/tnp.h"
#include "platform/qrv_prodinfo.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

using namespace fxp_rig;

// A test's sleep: the frames it sent come back through the interrupt.
fxp_softc *sleeping_port;
extern "C" int __real_msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo);
// Linked in place of msleep, it acts only while a test has set sleeping_port and the wait message
// is "diag_sleep"; any other sleep goes to the real function. The null check comes first because
// fxp_intr below needs a port.
extern "C" int __wrap_msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo) {
  if (sleeping_port == nullptr || strcmp(wmesg, "diag_sleep") != 0) return __real_msleep(chan, mtx, pri, wmesg, timo);
  // The caller holds the mutex, as msleep requires, while the tests run fxp_intr without it. So it
  // is dropped for the interrupt and retaken before returning, which is also what the caller
  // expects of a sleep.
  mtx_unlock(mtx);
  fxp_intr(sleeping_port);
  mtx_lock(mtx);
  // A count that reached zero reads as a wakeup. Frames still outstanding read as a timeout, so a
  // lost frame ends the wait with an error instead of hanging the test.
  return sleeping_port->diag.expected == 0 ? 0 : EWOULDBLOCK;
}

namespace {

// For id 0x1229 the rows take both ends of each revision band, such as 4 and 5 or 6 and 8, because
// an off-by-one in a bound shows only there. Revisions 0, 10, 11 and 17 lie outside the bands and
// fall through to the general 82557/8/9 name.
TEST(fxp_probe, TheTableMatchesByIdAndRevisionFirstRowWins) {
  const struct {
    uint16_t id;
    int rev;
    const char *name;  // null: not claimed
  } rows[] = {
      {0x1229, 1, "Intel 82557 Pro/100 Ethernet"},     {0x1229, 3, "Intel 82557 Pro/100 Ethernet"},
      {0x1229, 4, "Intel 82558 Pro/100 Ethernet"},     {0x1229, 5, "Intel 82558 Pro/100 Ethernet"},
      {0x1229, 6, "Intel 82559 Pro/100 Ethernet"},     {0x1229, 8, "Intel 82559 Pro/100 Ethernet"},
      {0x1229, 9, "Intel 82559ER Pro/100 Ethernet"},   {0x1229, 10, "Intel 82557/8/9 Pro/100 Ethernet"},
      {0x1229, 11, "Intel 82557/8/9 Pro/100 Ethernet"}, {0x1229, 12, "Intel 82550 Pro/100 Ethernet"},
      {0x1229, 14, "Intel 82550 Pro/100 Ethernet"},    {0x1229, 15, "Intel 82551 Pro/100 Ethernet"},
      {0x1229, 16, "Intel 82551 Pro/100 Ethernet"},    {0x1229, 0, "Intel 82557/8/9 Pro/100 Ethernet"},
      {0x1229, 17, "Intel 82557/8/9 Pro/100 Ethernet"}, {0x1029, 0, "Intel 82559 PCI/CardBus Pro/100"},
      {0x1038, 5, "Intel 82801CAM (ICH3) Pro/100 VM Ethernet"}, {0x103a, 0, "Intel 82801DB (ICH4) Pro/100 Ethernet"},
      {0x1209, 0, "Intel 82559ER Embedded 10/100 Ethernet"}, {0x2449, 3, "Intel 82801BA/CAM (ICH2/3) Pro/100 Ethernet"},
      {0x27dc, 0, "Intel 82801GB (ICH7) 10/100 Ethernet"}, {0x1051, 0, nullptr},  // the ICH5 LAN is not this driver's
      {0x1000, 0, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.id << " rev " << r.rev);
    const fxp_ident *id = fxp_find_ident(r.id, r.rev);
    if (r.name == nullptr) {
      EXPECT_EQ(id, nullptr);
      // A null name means no row may claim the id, so there is no entry whose name could be
      // compared.
      continue;
    }
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id->name, r.name);
  }
}

using fxp_attach = Board;

// Two of the four devices are claimed. The other two must leave no softc and use up no interface
// index, which is why slots 5 and 6 get 1 and 2 and the count ends at 2.
TEST_F(fxp_attach, AttachBringsTheControllerUpWithoutAnInterface) {
  attach({{5, 0x1229, 1}, {6, 0x1229, 12}, {7, 0x1234, 0}, {8, 0x1051, 0}});
  const struct {
    int slot;
    bool attached;
    const char *desc;
    uint32_t flags;
    int rfa;
    uint16_t tx_cmd;
    int segs;
    uint16_t index;
  } rows[] = {
      {5, true, "Intel 82557 Pro/100 Ethernet", FXP_FLAG_SAVE_BAD, 16, FXP_CB_COMMAND_XMIT, 32, 1},
      {6, true, "Intel 82550 Pro/100 Ethernet", FXP_FLAG_EXT_TXCB | FXP_FLAG_LONG_PKT_EN | FXP_FLAG_EXT_RFA, 32,
       FXP_CB_COMMAND_IPCBXMIT, 31, 2},
      {7, false, nullptr, 0, 0, 0, 0, 0},
      {8, false, nullptr, 0, 0, 0, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.slot);
    fxp_softc *sc = port(r.slot);
    ASSERT_EQ(sc != nullptr, r.attached) << out;
    if (!r.attached) continue;
    EXPECT_STREQ(device_get_desc(at(r.slot)), r.desc);
    // The whole flag word is compared, so a flag set by mistake fails the row just as a missing
    // one does.
    EXPECT_EQ(sc->flags, r.flags);
    EXPECT_EQ(sc->rfa_size, r.rfa);
    EXPECT_EQ(sc->tx_cmd, r.tx_cmd);
    // Controllers with extended transmit blocks have room for one segment less: 31 for revision 12
    // against 32 for revision 1.
    EXPECT_EQ(sc->maxtxseg, r.segs);
    EXPECT_FALSE(sc->csr_is_io);  // memory first
    EXPECT_EQ(sc->eeprom_size, 6);
    EXPECT_EQ(sc->ec.ed_ifd.ifd_index, r.index);
    EXPECT_EQ(sc->ec.ed_ifd.ifd_gennum, r.index + 1u);
    EXPECT_EQ(sc->ec.ed_ifd.ifd_status, FXP_IFS_ADMINDOWN);
    EXPECT_EQ(sc->phy_addr, 1);
    EXPECT_EQ(sc->phy_type, 7);
    // 128 clusters on the receive list, end of list on the last only.
    int n = 0;
    // The walk also proves that the list ends: a lost terminator would run on or loop instead of
    // giving FXP_NRFABUFS.
    for (fxp_rx *rx = sc->rx_head; rx != nullptr; rx = rx->rx_next) n++;
    EXPECT_EQ(n, FXP_NRFABUFS);
    EXPECT_EQ(model(r.slot)->phy_writes.front(), 0x8000u);  // the PHY was reset
  }
  EXPECT_EQ(fxp_count, 2);
  EXPECT_EQ(scs, port(6));  // newest first
  EXPECT_EQ(scs->next, port(5));
}

TEST_F(fxp_attach, ThePreferIoHintMapsTheIoWindowFirst) {
  attach({{5, 0x1229, 8}}, {{"hint.fxp.0.prefer_iomap", "1"}});
  ASSERT_NE(port(5), nullptr) << out;
  EXPECT_TRUE(port(5)->csr_is_io);
  // The registers answer in that window too: the EEPROM read the address.
  bring_up(port(5));
  // One configure command seen by the model shows that commands written through the I/O window
  // arrive, not just that the window was mapped.
  EXPECT_EQ(model(5)->configures, 1);
}

TEST_F(fxp_attach, DynamicStandbyIsClearedAndTheChecksumRewritten) {
  // The callback sets bit 1 of word 10 in both EEPROM images. It must be there before the driver
  // reads them, since the repair is part of attach and late() is not called here.
  attach({{5, 0x1229, 8}, {6, 0x1229, 6}}, {}, [] {
    for (int slot : {5, 6}) {
      board_fxp *m = board_fxp_at(0, slot, 0);
      m->words[10] = 0x0002;
    }
  });
  board_fxp *m = model(5);
  EXPECT_EQ(m->words[10], 0);
  // The checksum rule is that all words add up to 0xBABA modulo 65536. The sum is kept in 32 bits
  // and masked afterwards, so carries out of the low half drop away.
  uint32_t sum = 0;
  for (uint16_t w : m->words) sum += w;
  EXPECT_EQ(sum & 0xFFFF, 0xBABAu);
  EXPECT_TRUE(port(5)->flags & FXP_FLAG_EEPROM_WRITTEN);
  // Word 0x3f is 63, the last of a 64-word EEPROM. The expected text stops after "0x" because the
  // checksum itself depends on the rest of the image.
  EXPECT_NE(out.find("Disabling dynamic standby mode in EEPROM\nNew EEPROM ID: 0x0\nEEPROM checksum @ 0x3f: 0x"),
            std::string::npos)
      << out;
  // Revision 6 is below 8: its word stays.
  EXPECT_EQ(model(6)->words[10], 0x0002);
  EXPECT_FALSE(port(6)->flags & FXP_FLAG_EEPROM_WRITTEN);
}

TEST_F(fxp_attach, AnEightBitEepromIsSized) {
  attach({{5, 0x1229, 8, {{"eeprom.bits", "8"}}}});
  // The size is the number of address bits, not of words: 8 bits reach 256 words, the usual 6
  // reach 64.
  EXPECT_EQ(port(5)->eeprom_size, 8);
  uint16_t w[3];
  mtx_lock(&port(5)->sc_mtx);
  // Reading real words back shows that the detected width is used for addressing and not merely
  // stored. The softc mutex is held around the read.
  fxp_read_eeprom(port(5), w, 0, 3);
  mtx_unlock(&port(5)->sc_mtx);
  EXPECT_EQ(w[0], model(5)->words[0]);
  EXPECT_EQ(w[2], model(5)->words[2]);
}

TEST_F(fxp_attach, ABlankEepromIsInitialisedAtTheFirstAddressRead) {
  attach({{5, 0x1229, 5, {{"eeprom.blank", "1"}}}});
  fxp_softc *sc = port(5);
  ASSERT_NE(sc, nullptr) << out;
  // Word 6 was blank too: PHY 1 of type 7.
  EXPECT_EQ(sc->phy_addr, 1);
  EXPECT_EQ(sc->phy_type, 7);
  late();
  board_fxp *m = model(5);
  // Initialising writes zeros to words 0 to 62, so the last word alone must supply the checksum: 0
  // + 0xBABA. The station address comes from the first words and is therefore zero as well.
  for (int i = 0; i < 63; i++) EXPECT_EQ(m->words[static_cast<size_t>(i)], 0) << i;
  EXPECT_EQ(m->words[63], 0xBABA);
  const uint8_t zero[6] = {};
  EXPECT_EQ(memcmp(sc->ec.ed_hwaddr + SDL_DATA, zero, 6), 0);
  EXPECT_NE(late_out.find("fxp: Could not derive MAC address from EEPROM\n"), std::string::npos) << late_out;
}

TEST_F(fxp_attach, WithoutAMapPortsTakeUnitsInAttachOrder) {
  attach({{5, 0x1229, 8, {{"mac", "00:a0:c9:00:00:05"}}}, {6, 0x1229, 8, {{"mac", "00:a0:c9:00:00:06"}}}});
  late();
  EXPECT_STREQ(port(5)->ec.ed_ifd.ifd_name, "fxp0");
  EXPECT_STREQ(port(6)->ec.ed_ifd.ifd_name, "fxp1");
  EXPECT_EQ(port(5)->ec.ed_ifd.ifd_index, 1);
  EXPECT_EQ(port(6)->ec.ed_ifd.ifd_index, 2);
  EXPECT_NE(ifd_find("fxp0", 4), nullptr);
  EXPECT_NE(late_out.find("fxp0: Ethernet address 00:a0:c9:00:00:05\n"), std::string::npos) << late_out;
  // The hint carries the address of fxp0, the first unit, and not that of fxp1. Its 17 characters
  // and the terminator fit in the 24 bytes.
  char hint[24] = {};
  size_t len = sizeof hint;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.linklocal_hint", hint, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(hint, "00:a0:c9:00:00:05");
  // Late attach leaves the port disabled, its tick in state 0.
  EXPECT_EQ(port(5)->tick_state, 0);
  EXPECT_FALSE(port(5)->initialized);
  EXPECT_NE(port(5)->cdev, nullptr);
}

TEST_F(fxp_attach, TheMapChoosesUnitsAndLeavesUnmappedControllersOut) {
  // Slots are listed out of order so that units following the map differ from units following
  // attach order: slot 7 attaches last but becomes fxp0. Only the pointer is passed on, so the
  // 0xFF row marks the end.
  static re_port_map_entry map[] = {
      {0, 1, {0, 7}, 0, 0},  // slot 7 is fxp0
      {1, 1, {0, 5}, 0, 1},  // slot 5 is fxp1
      {2, 0, {0, 6}, 0, 2},  // slot 6: not present
      {0xFF, 0, {0, 0}, 0, 0},
  };
  attach({{5, 0x1229, 8}, {6, 0x1229, 8}, {7, 0x1229, 8}});
  // This name is global: it has to be set before late() runs and is cleared straight after, or
  // later tests would inherit it.
  strcpy(qrv_re_to_pfe_ifd_name, "fxp1");
  late(map, true);
  qrv_re_to_pfe_ifd_name[0] = '\0';
  EXPECT_STREQ(port(7)->ec.ed_ifd.ifd_name, "fxp0");
  EXPECT_STREQ(port(5)->ec.ed_ifd.ifd_name, "fxp1");
  EXPECT_FALSE(port(6)->late_attached);
  EXPECT_EQ(ifd_find("fxp2", 4), nullptr);
  // fxp0 reads its EEPROM; fxp1 takes the formed address.
  const uint8_t *a0 = port(7)->ec.ed_hwaddr + SDL_DATA, *a1 = port(5)->ec.ed_hwaddr + SDL_DATA;
  // Each EEPROM word holds two address bytes, the lower one first: an address starting 00:a0 is
  // stored as 0xA000.
  EXPECT_EQ(a0[0] | a0[1] << 8, model(7)->words[0]);
  // The leading 0x02 marks a locally administered address. Slot 0 in chassis 1, for example, gives
  // 02:00:00:01:00:04, and a nonzero slot ends in 05, so two routing engines in one chassis
  // differ.
  const uint8_t formed[6] = {0x02, static_cast<uint8_t>(qrv_re_slotid), 0, static_cast<uint8_t>(tnp_chassis_id), 0,
                             static_cast<uint8_t>(qrv_re_slotid == 0 ? 4 : 5)};
  EXPECT_EQ(memcmp(a1, formed, 6), 0);
}

// Failing to form an address is not fatal: fxp1 is still late-attached, with a zero address and a
// log line.
TEST_F(fxp_attach, AFormedAddressThatFailsLeavesZeros) {
  attach({{5, 0x1229, 8}, {6, 0x1229, 8}});
  late(nullptr, true);
  const uint8_t zero[6] = {};
  EXPECT_EQ(memcmp(port(6)->ec.ed_hwaddr + SDL_DATA, zero, 6), 0);
  EXPECT_NE(late_out.find("fxp1: Unable to form MAC address !\n"), std::string::npos) << late_out;
  EXPECT_TRUE(port(6)->late_attached);
}

TEST_F(fxp_attach, TheControlDeviceChecksItsRequests) {
  attach({{5, 0x1229, 8}});
  late();
  fxp_softc *sc = port(5);
  struct cdev *dev = sc->cdev;
  struct thread *td = curthread;
  fxp_reg_access r = {0, 0};
  auto ioctl = [&](unsigned long cmd, void *data) { return dev->si_devsw->d_ioctl(dev, cmd, static_cast<caddr_t>(data), 0, td); };
  // Offset 0 is valid, as the table below shows, so the error comes from the port's state and not
  // from the request.
  EXPECT_EQ(ioctl(FXP_IOC_CFG_READ, &r), ENXIO);  // never initialised
  bring_up(sc);
  // Configuration offsets must be multiples of 4 below 256, so 252 passes while 256 and 2 fail.
  // For registers, 4 and 36 pass while 0 and 40 fail. The one write uses a misaligned offset and
  // is refused, so no row changes a register.
  const struct {
    unsigned long cmd;
    uint32_t offset;
    int error;
  } rows[] = {
      {FXP_IOC_CFG_READ, 0, 0},     {FXP_IOC_CFG_READ, 252, 0},  {FXP_IOC_CFG_READ, 256, EINVAL},
      {FXP_IOC_CFG_READ, 2, EINVAL}, {FXP_IOC_REG_READ, 4, 0},    {FXP_IOC_REG_READ, 36, 0},
      {FXP_IOC_REG_READ, 0, EINVAL}, {FXP_IOC_REG_READ, 40, EINVAL}, {FXP_IOC_REG_WRITE, 6, EINVAL},
      {0x20007A7F, 0, EOPNOTSUPP},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.cmd << " " << row.offset);
    r = {row.offset, 0};
    EXPECT_EQ(ioctl(row.cmd, &r), row.error);
  }
  r = {0, 0};
  ASSERT_EQ(ioctl(FXP_IOC_CFG_READ, &r), 0);
  // The first configuration word has the vendor id in its low half, 0x8086, and the device id in
  // its high half, 0x1229.
  EXPECT_EQ(r.value, 0x12298086u);
  // Diagnostic mode 2 sets the promiscuous bit; command 9 leaves every mode.
  int on = 1;
  EXPECT_EQ(ioctl(FXP_DIAG_EXTERNAL, &on), 0);
  EXPECT_EQ(is_fxp_mode(sc, 2), 1);
  EXPECT_TRUE(sc->ec.ed_ifd.ifd_status & FXP_IFS_PROMISC);
  // While one diagnostic mode is on, entering another is refused, and so is ordinary output.
  EXPECT_EQ(ioctl(FXP_DIAG_LOOPBACK, &on), EBUSY);
  EXPECT_EQ(fxp_devoutput(&sc->ec.ed_ifd, packet(frame(60, model(5)->ia))), EBUSY);
  EXPECT_EQ(ioctl(FXP_IOC_DIAG_OFF, nullptr), 0);
  EXPECT_EQ(is_fxp_mode(sc, 3), 0);
  EXPECT_FALSE(sc->ec.ed_ifd.ifd_status & FXP_IFS_PROMISC);
}

TEST_F(fxp_attach, ALoopbackTestGetsItsBufferBack) {
  attach({{5, 0x1229, 8}});
  late();
  fxp_softc *sc = port(5);
  bring_up(sc);
  user_memory um(2u << 20, 0x10000000);
  constexpr uint32_t kBack = 512u << 10;
  // Since 13 is odd, any 256 consecutive bytes are all different (5, 18, 31 and so on). A piece
  // returned at the wrong offset is thus noticed unless it is off by a multiple of 256.
  for (uint32_t i = 0; i < 3000; i++) um.bytes()[i] = static_cast<uint8_t>(i * 13 + 5);
  auto ioctl = [&](unsigned long cmd, void *data) {
    // The buffer addresses in the request belong to this thread's user memory, so the call is made
    // as that thread and not as curthread.
    return sc->cdev->si_devsw->d_ioctl(sc->cdev, cmd, static_cast<caddr_t>(data), 0, um.thread());
  };
  int on = 1;
  ASSERT_EQ(ioctl(FXP_DIAG_LOOPBACK, &on), 0);
  EXPECT_EQ(model(5)->config[10] & 0xC0, 0x40);  // the controller loops frames back now
  sleeping_port = sc;
  fxp_diag_buf b = {um.base(), um.base() + kBack, 3000};
  const uint64_t before = model(5)->tx_count;
  // A non-fatal check is used so that the next line runs even on failure; otherwise sleeping_port
  // would stay set for later tests.
  EXPECT_EQ(ioctl(FXP_DIAG_LOOPBACK_SEND, &b), 0);
  sleeping_port = nullptr;
  // 3000 bytes exceed one Ethernet frame, so the data goes out as two and must be put together
  // again in order.
  EXPECT_EQ(model(5)->tx_count - before, 2u);
  EXPECT_EQ(memcmp(um.bytes(), um.bytes() + kBack, 3000), 0);
  EXPECT_TRUE(delivered.empty());  // nothing reached the input routine
  on = 0;
  ASSERT_EQ(ioctl(FXP_DIAG_LOOPBACK, &on), 0);
  EXPECT_EQ(model(5)->config[10] & 0xC0, 0);
}

TEST_F(fxp_attach, RegisterAccessIsRefusedThroughTheIoWindow) {
  attach({{5, 0x1229, 8}}, {{"hint.fxp.0.prefer_iomap", "1"}});
  late();
  // The port is brought up first, because an uninitialised one also answers ENXIO and would hide
  // the reason tested here.
  bring_up(port(5));
  fxp_reg_access r = {4, 0};
  // Offset 4 is accepted when the registers are mapped through memory, so only the I/O window can
  // cause this refusal.
  EXPECT_EQ(port(5)->cdev->si_devsw->d_ioctl(port(5)->cdev, FXP_IOC_REG_READ, reinterpret_cast<caddr_t>(&r), 0,
                                             curthread),
            ENXIO);
}

}  // namespace
