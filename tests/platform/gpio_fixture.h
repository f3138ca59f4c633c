#pragma once
// A router board with its GPIO chips: the board fixture, the LPC bridge at
// 0:31.0 with its power-management block at 0x400 and GPIO block at 0x500,
// and the bridge recorded as the board's PCI-to-ISA bridge.

#include "board_fixture.h"
#include "board_gpio.h"
#include "board_pci.h"
#include "dev/gpio/gpio.h"
#include "dev/gpio/gpio_chips.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pci_isab.h"
#include "sys/bus.h"
#include "sys/module.h"

namespace gpio_test {

constexpr uint16_t kGpioBase = 0x500, kPmBase = 0x400, kSioBase = 0x800;

inline uint32_t lpc_read(device_t, device_t, int reg, int width) { return pci_cfgregread(0, 31, 0, reg, width); }
inline void lpc_write(device_t, device_t, int reg, uint32_t v, int width) { pci_cfgregwrite(0, 31, 0, reg, v, width); }
inline const kobj_method_entry lpcbus_methods[] = {KOBJMETHOD(pci_read_config, lpc_read),
                                                   KOBJMETHOD(pci_write_config, lpc_write), KOBJMETHOD_END};
inline kobj_class lpcbus_driver = {"gpiolpcbus", lpcbus_methods, 0, nullptr, 0, nullptr};

inline device_t lpc_bridge() {
  static device_t dev;
  if (dev == nullptr) {
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    device_t bus = device_add_child(root_bus, "gpiolpcbus", 0);
    EXPECT_EQ(device_set_driver(bus, &lpcbus_driver), 0);
    dev = device_add_child(bus, "isab", 0);
  }
  return dev;
}

// The bridge's function with the two bases; id is its device word.
inline settings_t lpc(settings_t s, const char *id = "8086:24c0") {
  s.push_back({"pci.dev.0", std::string("0:31.0 ") + id +
                                " 060100 cfg=0x40:0x01 cfg=0x41:0x04 cfg=0x58:0x01 cfg=0x59:0x05 cfg=0x48:0x01 cfg=0x49:0x05"});
  return s;
}

class GpioBoard : public Board {
 protected:
  // Identifies board type `type` with the bridge, and records the bridge.
  void boot(int type, settings_t s = {}, const char *id = "8086:24c0", uint32_t howto = 0) {
    s.push_back({"re.profile", std::to_string(type)});
    identify(lpc(s, id), {}, howto);
    gpio_reset();
    gpio_chips_reset();
    ASSERT_NE(pci_cfgregopen(), 0);
    bios_dev = lpc_bridge();
    board_gpio_poweroff_exits(false);
  }
  void TearDown() override {
    gpio_reset();
    gpio_chips_reset();
    bios_dev = nullptr;
    Board::TearDown();
  }
  static uint8_t gpio_reg(int off) { return board_gpio_reg(0, off); }
  static uint8_t pm_reg(int off) { return board_gpio_reg(1, off); }
  static uint8_t sio_reg(int off) { return board_gpio_reg(2, off); }
};

// What a call prints on the console.
template <typename F>
std::string console(F f) {
  console_capture cap;
  f();
  return cap.text();
}

}  // namespace gpio_test
