// PRO/1000 controllers on the PCI bus: probe by the id table, the
// probe-time attach that brings each controller up silently, the late
// attach of the ports the board's map names, frames through an attached
// port, and detach taking back what late attach registered.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_em.h"
#include "board_pci.h"
#include "console.h"
#include "em_dma.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "pci_test_bridge.h"
#include "pmap_fixture.h"
#include "dev/em/if_emvar.h"
#include "dev/pci/pcib_private.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "machine/pci_cfgreg.h"
#include "net/if_dl.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "platform/qrv_re.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"

extern "C" void pci_cfgregopen_reset(void);
extern struct kobj_class em_driver;

namespace {

using namespace pci_test_bridge;

struct plug {
  int slot;
  uint16_t vendor, device;
  std::vector<std::pair<std::string, std::string>> extra = {};  // em.* settings of the function
};

// A board with the given functions, enumerated by a fresh PCI bus with the
// PRO/1000 driver; the console of the bus's attach is in `out`.
class EmAttach : public ::testing::Test {
 protected:
  void SetUp() override { saved_re_ = this_re; }
  void TearDown() override {
    pci_test_bridge::remove(bridge_);
    this_re = saved_re_;
    em_adapter_list = nullptr;
    __pcpu.pc_curthread = nullptr;
    delete k_;
    k_ = nullptr;
  }
  void attach(const std::vector<plug> &plugs, const std::function<void()> &before = {}) {
    std::vector<std::pair<std::string, std::string>> s = {{"clock", "virtual"}};
    for (size_t i = 0; i < plugs.size(); i++) {
      const plug &p = plugs[i];
      char dev[200];
      snprintf(dev, sizeof dev, "0:%d.0 %04x:%04x 020000 pin=A mem=0x10:mem:0x20000 io=0x18:0x0:64 cmd=7", p.slot,
               p.vendor, p.device);
      s.push_back({"pci.dev." + std::to_string(i), dev});
      for (auto &[k, v] : p.extra) s.push_back({"em.0:" + std::to_string(p.slot) + ".0." + k, v});
    }
    delete k_;
    k_ = new early_kernel(s, {});
    kernel_locks_start();
    startrtclock();
    td_.td_proc = &p_;
    __pcpu.pc_curthread = &td_;
    pci_cfgregopen_reset();
    ASSERT_EQ(pci_cfgregopen(), 1);
    if (before) before();
    inet_start();
    em_dma::use();
    pci_test_bridge::make(&bridge_, &bus_, &em_driver);
    console_capture cap;
    (void)DEVICE_ATTACH(bus_);
    out = cap.text();
  }
  static device_t at(int slot) { return pci_find_bsf(0, slot, 0); }
  static em_adapter *port(int slot) {
    device_t d = at(slot);
    return d != nullptr && device_get_driver(d) == &em_driver ? static_cast<em_adapter *>(device_get_softc(d))
                                                               : nullptr;
  }
  static bool timer_listed(const struct iftimer *t) {
    for (const struct iftimer *i = iftimer_list; i != nullptr; i = i->ift_link)
      if (i == t) return true;
    return false;
  }

  void expect_failed_attach(bool bad_checksum, bool refuse, const char *message);

  std::string out;
  device_t bridge_ = nullptr, bus_ = nullptr;
  early_kernel *k_ = nullptr;

 private:
  const re_data *saved_re_ = nullptr;
  struct proc p_ = {};

 protected:
  struct thread td_ = {};

  // Writes (or only reads, without v) a node of the device's sysctl tree.
  int node(const std::string &name, const int *v, int *read = nullptr) {
    int old = 0;
    size_t len = sizeof old;
    int e = kernel_sysctlbyname(nullptr, name.c_str(), &old, &len, v, v != nullptr ? sizeof *v : 0, nullptr, 0);
    if (read != nullptr) *read = old;
    return e;
  }
};

TEST_F(EmAttach, ProbeTakesTheTableAndAttachBringsControllersUpSilently) {
  attach({{5, 0x8086, 0x1004}, {6, 0x8086, 0x1008}, {7, 0x8086, 0x1234}, {8, 0x1234, 0x100E}});
  const struct {
    int slot;
    bool attached;
    bool io_window;
    uint16_t index;
  } rows[] = {{5, true, false, 8}, {6, true, true, 9}, {7, false, false, 0}, {8, false, false, 0}};  // 82543, 82544
  for (const auto &r : rows) {
    SCOPED_TRACE(r.slot);
    em_adapter *a = port(r.slot);
    ASSERT_EQ(a != nullptr, r.attached) << out;
    if (!r.attached) continue;
    EXPECT_STREQ(device_get_desc(at(r.slot)), "Intel(R) PRO/1000 Network Connection Version - 3.2.18");
    EXPECT_EQ(a->hw_initialized, 1);
    EXPECT_EQ(a->late_attached, 0);
    EXPECT_EQ(a->res_ioport != nullptr, r.io_window);
    EXPECT_EQ(a->ec.ed_ifd.ifd_index, r.index);
    EXPECT_EQ(a->ec.ed_ifd.ifd_status, EM_IFD_LINKDOWN | EM_IFD_ADMINDOWN);
    EXPECT_TRUE(em_is_valid_ether_addr(a->ec.ed_hwaddr + SDL_DATA));
    // No interface device yet, and the handler does nothing.
    EXPECT_EQ(ifd_find(a->ec.ed_ifd.ifd_name, static_cast<unsigned>(strlen(a->ec.ed_ifd.ifd_name))), nullptr);
  }
  // Newest first.
  ASSERT_NE(em_adapter_list, nullptr);
  EXPECT_EQ(em_adapter_list, port(6));
  EXPECT_EQ(em_adapter_list->next, port(5));
  EXPECT_EQ(hb->handlers.size(), 2u);
  EXPECT_EQ(out.find("Unable"), std::string::npos) << out;
}

// An attach that fails gives back every window, the interrupt and its
// handler, and leaves no port.
void EmAttach::expect_failed_attach(bool bad_checksum, bool refuse, const char *message) {
  refuse_handler = refuse;
  attach({{5, 0x8086, 0x100E}}, [&] {
    if (bad_checksum) board_em_at(0, 5, 0)->words[0x3F] ^= 1;
  });
  refuse_handler = false;
  EXPECT_EQ(port(5), nullptr);
  EXPECT_EQ(em_adapter_list, nullptr);
  EXPECT_NE(out.find(message), std::string::npos) << out;
  struct rman_resource *irq = rman_reserve_resource(&hb->irq, 11, 11, 1, 0, nullptr);
  EXPECT_NE(irq, nullptr);
  if (irq != nullptr) EXPECT_EQ(rman_release_resource(irq), 0);
  for (const auto &h : hb->handlers) EXPECT_EQ(h.first, nullptr);
}

TEST_F(EmAttach, ABadChecksumFailsTheAttach) {
  expect_failed_attach(true, false, "em0: The EEPROM Checksum Is Not Valid\nem0: Unable to initialize the hardware\n");
}

TEST_F(EmAttach, ARefusedHandlerFailsTheAttach) {
  expect_failed_attach(false, true,
                       "em0: Error registering interrupt handler!\nem0: Allocation of PCI resources failed\n");
}

TEST_F(EmAttach, LateAttachNamesTheMappedPortsAndDetachUnregistersThem) {
  static re_port_map_entry two_of_three[] = {
      {0, 1, {0, 7}, 0, 4},  // slot 7
      {1, 1, {0, 5}, 0, 5},  // slot 5
      {2, 0, {0, 6}, 0, 6},  // slot 6, not present
      {0xFF, 0, {0, 0}, 0, 0},
  };
  static re_data board = {};
  board.port_map[2] = two_of_three;
  attach({{5, 0x8086, 0x100E, {{"link", "up@0"}}}, {6, 0x8086, 0x100E}, {7, 0x8086, 0x100E}});
  this_re = &board;
  std::string late;
  {
    console_capture cap;
    em_late_attaches(nullptr);
    late = cap.text();
  }
  em_adapter *a5 = port(5), *a6 = port(6), *a7 = port(7);
  ASSERT_TRUE(a5 && a6 && a7);
  // Board units name the interfaces, controller units the indexes and the
  // control devices; the unnamed controller stays silent.
  EXPECT_STREQ(a7->ec.ed_ifd.ifd_name, "em4");
  EXPECT_STREQ(a5->ec.ed_ifd.ifd_name, "em5");
  EXPECT_EQ(a5->ec.ed_ifd.ifd_index, 8);
  EXPECT_EQ(a6->late_attached, 0);
  EXPECT_EQ(a6->cdev, nullptr);
  ASSERT_NE(a5->cdev, nullptr);
  EXPECT_STREQ(devtoname(a5->cdev), ("em" + std::to_string(a5->unit)).c_str());
  EXPECT_STREQ(devtoname(a7->cdev), ("em" + std::to_string(a7->unit)).c_str());
  EXPECT_NE(ifd_find("em5", 3), nullptr);
  EXPECT_NE(ifd_find("em4", 3), nullptr);
  EXPECT_EQ(ifd_find("em6", 3), nullptr);
  EXPECT_NE(late.find("em4: bus=0, device=7, func=0, Ethernet address "), std::string::npos) << late;
  EXPECT_NE(late.find("em5: bus=0, device=5, func=0, Ethernet address "), std::string::npos) << late;
  EXPECT_EQ(a5->ec.ed_ifd.ifd_flags & EM_IFD_RUNNING, EM_IFD_RUNNING);
  EXPECT_TRUE(timer_listed(&a5->timer_rec));
  EXPECT_EQ(a5->diag.snd, &a5->snd);
  EXPECT_EQ(a5->diag.mtx, &a5->mtx);

  // A frame through the attached port and its interrupt line.
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 9};
  std::vector<uint8_t> f(64, 0x5A);
  memcpy(f.data(), dst, 6);
  memcpy(f.data() + 6, a5->ec.ed_hwaddr + SDL_DATA, 6);
  struct mbuf *m = m_devget(f.data(), 64, 0, 0, nullptr);
  ASSERT_EQ(a5->ec.ed_ifd.ifd_ops.output(&a5->ec.ed_ifd, m), 0);
  board_em *model = board_em_at(0, 5, 0);
  ASSERT_FALSE(model->tx_frames.empty());
  EXPECT_EQ(model->tx_frames.back(), f);

  // Detach takes the timer record, the shutdown handler, the control
  // device and the interface device away before the record goes.
  struct cdev *c = a5->cdev;
  const std::string name = devtoname(c);
  const struct iftimer *record = &a5->timer_rec;
  ASSERT_EQ(device_delete_child(bus_, at(5)), 0);
  EXPECT_EQ(dev_lookup_name(name.c_str()), nullptr);
  EXPECT_EQ(ifd_find("em5", 3), nullptr);
  EXPECT_FALSE(timer_listed(record));
  EXPECT_TRUE(timer_listed(&port(7)->timer_rec));
  EVENTHANDLER_INVOKE(shutdown_post_sync, 0);  // the remaining ports stop; a freed one would be touched here
  EXPECT_EQ(port(7)->ec.ed_ifd.ifd_flags & EM_IFD_RUNNING, 0);
}

TEST_F(EmAttach, InterruptDelayNodesConvertMicrosecondsAndPrintNodesPrintOnOne) {
  attach({{5, 0x8086, 0x100E}, {6, 0x8086, 0x1004}});
  em_adapter *a = port(5);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(device_get_sysctl_tree(at(5)), nullptr);
  const std::string dev = "dev.em." + std::to_string(a->unit) + ".";
  const struct {
    const char *node;
    int reg;  // 0 TIDV, 1 RDTR, 2 RADV, 3 TADV
    int usecs;
    int rc;
    uint32_t low, high_bits;
  } rows[] = {
      {"tx_int_delay", 0, 100, 0, 98, 0},  // (100 * 1000 + 512) / 1024
      {"tx_int_delay", 0, 0, 0, 1, 0},     // never 0, and no delay bit
      {"tx_int_delay", 0, 67109, EINVAL, 1, 0},
      {"rx_int_delay", 1, 67108, 0, 65535, 0x80000000},
      {"rx_abs_int_delay", 2, 1, 0, 1, 0},
      {"tx_abs_int_delay", 3, 1024, 0, 1000, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.node << " " << r.usecs);
    EXPECT_EQ(node(dev + r.node, &r.usecs), r.rc);
    const uint32_t regs[] = {em_reg_off(&a->hw, EM_TIDV), em_reg_off(&a->hw, EM_RDTR), EM_RADV, EM_TADV};
    const uint32_t v = em_read_reg(&a->hw, regs[r.reg]);
    EXPECT_EQ(v & 0xFFFF, r.low);
    EXPECT_EQ(v & 0x80000000, r.high_bits);
    if (r.rc == 0) {
      int back = -1;
      EXPECT_EQ(node(dev + r.node, nullptr, &back), 0);
      EXPECT_EQ(back, r.usecs);
    }
  }
  EXPECT_EQ(a->txd_cmd & EM_TXD_CMD_IDE, 0u);
  // The 82543 has no absolute delays.
  EXPECT_EQ(node("dev.em." + std::to_string(port(6)->unit) + ".tx_abs_int_delay", nullptr), ENOENT);
  int shown = 0;
  EXPECT_EQ(node(dev + "stats", nullptr, &shown), 0);
  EXPECT_EQ(shown, -1);
  for (int v : {2, 1}) {
    console_capture cap;
    EXPECT_EQ(node(dev + "stats", &v), 0);
    if (v == 2)
      EXPECT_EQ(cap.text(), "");
    else
      EXPECT_NE(cap.text().find("em" + std::to_string(a->unit) + ": Good Packets Xmtd = "), std::string::npos);
  }
  console_capture cap;
  const int one = 1;
  EXPECT_EQ(node(dev + "debug_info", &one), 0);
  EXPECT_NE(cap.text().find(": Num Tx descriptors avail = "), std::string::npos) << cap.text();
}

}  // namespace
