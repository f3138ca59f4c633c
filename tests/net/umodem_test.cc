// USB modem ports over the serial-port driver's record list and port
// table: attach takes the port from the terminal layer and creates
// "umd<port>", the first write opens the port's device through its own
// open routine, writes are cut to the port's buffer, the port's events
// reach the modem, and the last delete gives the port back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_modem.h"
#include "net/if_tree.h"
#include "net/if_umodem.h"
#include "netpfe/if_pfe_modem_port.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/mbuf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/tty.h"
#include "sys/uio.h"

namespace {

int opens, closes;
std::vector<uint8_t> port_bytes;
int last_ioflag;

int port_open(struct cdev *, int, int, struct thread *) { return ++opens, 0; }
int port_close(struct cdev *, int, int, struct thread *) { return ++closes, 0; }
int port_write(struct cdev *, struct uio *uio, int ioflag) {
  last_ioflag = ioflag;
  auto *p = static_cast<uint8_t *>(uio->vectors[0].base);
  port_bytes.insert(port_bytes.end(), p, p + uio->remaining);
  return 0;
}

class umodem : public ::testing::Test {
 protected:
  void SetUp() override {
    opens = closes = 0;
    port_bytes.clear();
    kmem::log().clear();
    ucom_devm_reset();
    usb_modem_methods.attached = 0;
    sw_.d_open = port_open;
    sw_.d_close = port_close;
    sw_.d_write = port_write;
    for (uint32_t p = 0; p < 2; p++) {
      dev_[p].si_devsw = &sw_;
      sc_[p].sc_dev = &dev_[p];
      sc_[p].sc_tty = &tty_[p];
      sc_[p].sc_obufsize = 64;
      sc_[p].sc_port = p;
    }
    // Two modem ports at most, named "umd<port>".
    struct port_attr_modem pa = {};
    pa.pam_max_devices = 2;
    pa.pam_speed = 57600;
    pa.pam_prefix = "umd";
    ASSERT_EQ(attrib_port_store(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM, sizeof pa, &pa), 0);
    // Devices replicate their state records.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if_pfe_modem_attach();
    if_register_umodem_methods();
  }
  void TearDown() override {
    for (uint32_t p = 0; p < 2; p++)
      if (ifd_t *d = ifd("umd" + std::to_string(p)); d != nullptr) {
        if (modem_softc_of(d) != nullptr) modem_ifd_delete(d);
        struct ifdconfig_req req = {};
        EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, &req), 0);
      }
    ucom_open_refcnt = 0;
    saved_ucom_open = nullptr;
    ucom_devm_reset();
    (void)attrib_port_delete(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM);
  }
  ifd_t *ifd(const std::string &name) { return ifd_find(name.c_str(), static_cast<unsigned>(name.size())); }
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }

  iftest::hierarchy h_;
  struct cdevsw sw_{};
  struct cdev dev_[2]{};
  struct tty tty_[2]{};
  struct ucom_softc sc_[2]{};
};

TEST_F(umodem, AttachTakesThePortAndTheLastDeleteGivesItBack) {
  ASSERT_EQ(umodem_ifd_add(0, &sc_[0]), 0);
  ASSERT_EQ(umodem_ifd_add(1, &sc_[1]), 0);
  EXPECT_NE(modem_softc_of(ifd("umd0")), nullptr);
  EXPECT_EQ(sw_.d_open, ucom_nonumodem_open);
  EXPECT_EQ(saved_ucom_open, port_open);
  EXPECT_EQ(ucom_open_refcnt, 2);
  EXPECT_EQ(ucom_open_bitmap[1].opened_by_modem, 1);
  EXPECT_EQ(ucom_open_bitmap[1].devm, &usb_modem_methods);
  // The terminal layer's opens still reach the driver.
  EXPECT_EQ(sw_.d_open(&dev_[0], 0, 0, nullptr), 0);
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(umodem_ifd_delete(1), 0);
  EXPECT_EQ(sw_.d_open, ucom_nonumodem_open);
  EXPECT_EQ(ucom_open_bitmap[1].opened_by_modem, 0);
  ASSERT_EQ(umodem_ifd_delete(0), 0);
  EXPECT_EQ(sw_.d_open, port_open);
  EXPECT_EQ(ucom_open_refcnt, 0);
  EXPECT_EQ(umodem_ifd_delete(0), EINVAL);
  EXPECT_TRUE(logged("umodem_ifd_delete: delete attempted with bad port number 0"));
}

TEST_F(umodem, AttachRefusals) {
  struct ucom_softc nodev = sc_[0];
  nodev.sc_dev = nullptr;
  EXPECT_EQ(umodem_ifd_add(0, nullptr), EINVAL);
  EXPECT_TRUE(logged("umodem_ifd_add: called with softc = NULL, port=0"));
  EXPECT_EQ(umodem_ifd_add(0, &nodev), EINVAL);
  EXPECT_TRUE(logged("umodem_ifd_add: called with sc->dev = NULL, port=0"));
  ucom_devm_reset();
  EXPECT_EQ(umodem_ifd_add(0, &sc_[0]), EINVAL);
  EXPECT_TRUE(logged("umodem_ifd_add: NULL device methods!! "));
  // Another port type is refused once its attributes are read.
  struct port_attr_modem pa = {};
  pa.pam_prefix = "umd";
  ASSERT_EQ(attrib_port_store(0, 7, ATTRIB_PORT_MODEM, sizeof pa, &pa), 0);
  EXPECT_EQ(modem_ifd_add(7, 0, &sc_[0], nullptr), EINVAL);
  EXPECT_TRUE(logged("modem_ifd_add: Add attempted with unknown port type 7"));
  (void)attrib_port_delete(0, 7, ATTRIB_PORT_MODEM);
}

TEST_F(umodem, WritesOpenThePortFirstAndAreCutToItsBuffer) {
  ASSERT_EQ(umodem_ifd_add(0, &sc_[0]), 0);
  ifd_t *d = ifd("umd0");
  uint32_t accepted = 99;
  const std::vector<uint8_t> big(150, 0x41);
  // Before the port table marks the port as the modem's, nothing is taken.
  ucom_open_bitmap[0].opened_by_modem = 0;
  EXPECT_EQ(umodem_write(d, big.data(), 150, &accepted), 0);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(port_bytes.empty());
  ucom_open_bitmap[0].opened_by_modem = 1;
  EXPECT_EQ(umodem_write(d, big.data(), 150, &accepted), 0);
  EXPECT_EQ(accepted, 64u);
  EXPECT_EQ(port_bytes.size(), 64u);
  EXPECT_EQ(last_ioflag, 0x80);
  EXPECT_EQ(opens, 1);
  EXPECT_NE(tty_[0].t_termios.c_cflag & 0x8000, 0u);
  EXPECT_NE(tty_[0].t_init_in.c_cflag & 0x8000, 0u) << "the dial-in open copies these: no wait for carrier";
  EXPECT_EQ(umodem_write(d, big.data(), 10, &accepted), 0);
  EXPECT_EQ(accepted, 10u);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(umodem_close(d), 0);
  EXPECT_EQ(closes, 1);
}

TEST_F(umodem, AFrameLongerThanThePortBufferGoesOutOverTransmitDone) {
  ASSERT_EQ(umodem_ifd_add(0, &sc_[0]), 0);
  ifd_t *d = ifd("umd0");
  std::vector<uint8_t> pkt(200, 0x61);
  pkt[0] = 0xFF, pkt[1] = 0x03;
  ASSERT_EQ(modem_output(d, m_devget(pkt.data(), 200, 0, 0, nullptr)), 0);
  EXPECT_EQ(port_bytes.size(), 64u);
  int rounds = 0;
  while (modem_softc_of(d)->tx_left != 0 && rounds++ < 10) ASSERT_EQ(umodem_tx_done(0), 0);
  uint8_t framed[MODEM_TXBUF_SIZE];
  const uint32_t n = modem_ppp_output_framing(m_devget(pkt.data(), 200, 0, 0, nullptr), framed);
  EXPECT_EQ(port_bytes, std::vector<uint8_t>(framed, framed + n));
}

TEST_F(umodem, PortEventsReachTheModemUnlessTooManyAreAttached) {
  ASSERT_EQ(umodem_ifd_add(0, &sc_[0]), 0);
  struct modem_softc *m = modem_softc_of(ifd("umd0"));
  m->cfg.direction = MODEM_DIR_IN;
  EXPECT_EQ(umodem_call_connect(0, UCOM_MSR_DCD), 0);
  EXPECT_EQ(m->expect, MODEM_EXPECT_INCOMING);
  const char connect[] = "\r\nCONNECT 57600\r\n";
  EXPECT_EQ(umodem_readcb(0, reinterpret_cast<const uint8_t *>(connect), sizeof connect - 1), 0);
  EXPECT_EQ(m->call.speed, 57600u);
  EXPECT_EQ(umodem_tx_done(0), 0);
  EXPECT_EQ(umodem_readcb(3, reinterpret_cast<const uint8_t *>("x"), 1), EINVAL);
  EXPECT_TRUE(logged("umodem_readcb: pkts received on bad port number 3"));
  EXPECT_EQ(umodem_call_connect(3, 0), EINVAL);
  EXPECT_TRUE(logged("umodem_call_connect: ifd not found for the port=3"));
  usb_modem_methods.attached = 2;
  kmem::log().clear();
  EXPECT_EQ(umodem_readcb(0, reinterpret_cast<const uint8_t *>("x"), 1), EINVAL);
  EXPECT_EQ(umodem_tx_done(0), EINVAL);
  EXPECT_EQ(umodem_call_connect(0, 0), EINVAL);
  EXPECT_TRUE(logged("umodem_readcb: Exceeded max usb modem count on port =0"));
  EXPECT_TRUE(logged("umodem_tx_done: Exceeded max usb modem count on port =0"));
  // Without a device each callback also says why it could not go on.
  EXPECT_TRUE(logged("umodem_readcb: pkts received on bad port number 0"));
  EXPECT_TRUE(logged("umodem_tx_done: called with bad port number 0"));
  EXPECT_TRUE(logged("umodem_call_connect: ifd not found for the port=0"));
  usb_modem_methods.attached = 0;
}

}  // namespace
