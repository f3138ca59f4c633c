// A PRO/1000 port's bring-up on the board's model: the controller's PCI
// identity, hardware initialisation with its flow-control watermarks and
// first link state, the interrupt masks and stopping the port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "em_port.h"
#include "dev/em/if_emvar.h"
#include "machine/pci_cfgreg.h"
#include "sys/errno.h"

using em_fixture::Port;
using em_fixture::port_spec;

namespace {

// A port record over a plugged controller, as attach leaves it before the
// hardware is initialised.
struct Adapter {
  explicit Adapter(const port_spec &s) : port(s) {
    a = std::make_unique<em_adapter>();
    memset(a.get(), 0, sizeof(em_adapter));
    a->osdep = *port.hw.back;
    a->hw = port.hw;
    a->hw.back = &a->osdep;
    callout_init(&a->timer, 1);
    callout_init(&a->tx_fifo_timer, 1);
    callout_init(&a->tnp_purge_timer, 1);
    em_hw_defaults(a.get());
  }
  Port port;
  std::unique_ptr<em_adapter> a;
};

TEST(EmPort, IdentifyReadsTheFunctionAndRestoresTheCommandBits) {
  const struct {
    uint16_t device;
    uint8_t revision;
    uint16_t command;
    uint32_t mac;
    const char *message;
    uint32_t init_script;
  } cases[] = {
      {0x100E, 0, 0x7, em_82540, "", 0},
      {0x100E, 0, 0x1, em_82540, "em0: Memory Access and/or Bus Master bits were not set!\n", 0},
      {0x100E, 0, 0x3, em_82540, "em0: Memory Access and/or Bus Master bits were not set!\n", 0},
      {0x1013, 0, 0x7, em_82541, "", 1},
      {0x1019, 0, 0x7, em_82547, "", 1},
      {0x1000, 2, 0x7, em_82542_rev2_0, "", 0},
      {0x1000, 4, 0x7, em_undefined, "em0: Unknown MAC Type\n", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << " rev " << int(c.revision));
    Adapter ad({c.device, c.revision});
    pci_cfgregwrite(0, em_fixture::kSlot, 0, 4, c.command, 2);
    ad.a->hw.mac_type = em_undefined;
    ad.a->hw.phy_init_script = 0;
    console_capture cap;
    em_identify_hardware(ad.a.get());
    EXPECT_EQ(cap.text(), c.message);
    EXPECT_EQ(ad.a->hw.mac_type, c.mac);
    EXPECT_EQ(ad.a->hw.vendor_id, 0x8086);
    EXPECT_EQ(ad.a->hw.device_id, c.device);
    EXPECT_EQ(ad.a->hw.revision_id, c.revision);
    EXPECT_EQ(ad.a->hw.phy_init_script, c.init_script);
    EXPECT_EQ(pci_cfgregread(0, em_fixture::kSlot, 0, 4, 2) & 0x6, 0x6u);
    EXPECT_EQ(ad.a->hw.pci_cmd_word & 0x6, 0x6);
  }
}

TEST(EmPort, HardwareInitSetsFlowControlAndReadsTheLink) {
  const struct {
    uint16_t device;
    bool link;
    uint16_t high_water;
  } cases[] = {
      {0x100E, true, 48 * 1024 - 2048},   // 82540: 48 of 64 KB for reception
      {0x100E, false, 48 * 1024 - 2048},
      {0x1019, true, 30 * 1024 - 2048},   // 82547: 30 of 40 KB
      {0x105E, true, 32 * 1024 - 2048},   // 82571
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << " link " << c.link);
    Adapter ad({c.device});
    ad.port.model->link_up = c.link;
    ad.port.model->speed = 1000;
    ad.port.model->full_duplex = true;
    em_adapter *a = ad.a.get();
    a->ec.ed_ifd.ifd_flags = EM_IFD_SETUP;
    a->ec.ed_ifd.ifd_status = c.link ? EM_IFD_LINKDOWN | EM_IFD_ADMINDOWN : EM_IFD_ADMINDOWN;
    console_capture cap;
    ASSERT_EQ(em_hardware_init(a), 0) << cap.text();
    EXPECT_EQ(a->hw.fc_high_water, c.high_water);
    EXPECT_EQ(a->hw.fc_low_water, c.high_water - 1500);
    EXPECT_EQ(a->hw.fc_pause_time, 0x1000);
    EXPECT_EQ(a->hw.fc_send_xon, 1u);
    EXPECT_EQ(a->hw.fc, em_fc_full);
    EXPECT_EQ(a->hw_initialized, 1);
    EXPECT_EQ(a->link_active, c.link ? 1 : 0);
    EXPECT_EQ(a->link_speed, c.link ? 1000 : 0);
    EXPECT_EQ(a->link_duplex, c.link ? 2 : 0);
    const uint16_t flags = a->ec.ed_ifd.ifd_flags;
    EXPECT_EQ(flags, EM_IFD_SETUP | EM_IFD_RUNNING | (c.link ? 0 : EM_IFD_NOLINK));
    EXPECT_EQ(a->ec.ed_ifd.ifd_status, EM_IFD_ADMINDOWN | (c.link ? 0 : EM_IFD_LINKDOWN));
  }
}

TEST(EmPort, HardwareInitFailsOnABadChecksum) {
  {
    Adapter ad({0x100E});
    ad.port.model->words[0x3F] ^= 1;
    console_capture cap;
    EXPECT_EQ(em_hardware_init(ad.a.get()), EIO);
    EXPECT_EQ(cap.text(), "em0: The EEPROM Checksum Is Not Valid\n");
    EXPECT_EQ(ad.a->hw_initialized, 0);
    EXPECT_EQ(ad.a->ec.ed_ifd.ifd_flags & EM_IFD_RUNNING, 0);
  }
}

TEST(EmPort, InterruptMasksAndStop) {
  const struct {
    uint16_t device;
    uint8_t revision;
    uint32_t left_enabled;
  } cases[] = {{0x100E, 0, 0}, {0x1000, 2, 0x08}, {0x1000, 3, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.device << " rev " << int(c.revision));
    Adapter ad({c.device, c.revision});
    em_adapter *a = ad.a.get();
    em_enable_intr(a);
    EXPECT_EQ(ad.port.model->regs[EM_IMS / 4], EM_IMS_ENABLE_MASK);
    em_disable_intr(a);
    EXPECT_EQ(ad.port.model->regs[EM_IMS / 4], c.left_enabled);
  }
  Adapter ad({0x100E});
  em_adapter *a = ad.a.get();
  ad.port.model->link_up = true;
  ASSERT_EQ(em_hardware_init(a), 0);
  em_enable_intr(a);
  a->ec.ed_ifd.ifd_flags |= EM_IFD_SETUP | EM_IFD_OACTIVE | EM_IFD_NOLINK;
  a->ec.ed_ifd.ifd_status = EM_IFD_PROMISC;
  const int resets = ad.port.model->resets_io + ad.port.model->resets_ctrl + ad.port.model->resets_dup;
  em_stop(a);
  EXPECT_EQ(ad.port.model->regs[EM_IMS / 4], 0u);
  EXPECT_EQ(ad.port.model->resets_io + ad.port.model->resets_ctrl + ad.port.model->resets_dup, resets + 1);
  EXPECT_EQ(a->ec.ed_ifd.ifd_flags, EM_IFD_SETUP);
  EXPECT_EQ(a->ec.ed_ifd.ifd_status, EM_IFD_PROMISC | EM_IFD_LINKDOWN);
}

TEST(EmPort, AdapterListIsNewestFirst) {
  em_adapter x = {}, y = {}, z = {};
  em_adapter_list = nullptr;
  em_adapter_link(&x);
  em_adapter_link(&y);
  em_adapter_link(&z);
  EXPECT_EQ(em_adapter_list, &z);
  EXPECT_EQ(z.next, &y);
  EXPECT_EQ(y.next, &x);
  em_adapter_unlink(&y);
  EXPECT_EQ(z.next, &x);
  EXPECT_EQ(x.prev, &z);
  em_adapter_unlink(&z);
  EXPECT_EQ(em_adapter_list, &x);
  EXPECT_EQ(x.prev, nullptr);
  em_adapter_unlink(&x);
  EXPECT_EQ(em_adapter_list, nullptr);
}

}  // namespace
