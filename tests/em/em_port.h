#pragma once
// One PRO/1000 controller of the board's model on a board with the early
// page tables, and the hardware context the driver keeps for it.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "board_em.h"
#include "board_pci.h"
#include "pmap_fixture.h"
#include "dev/em/if_em_hw.h"
#include "machine/clock.h"
#include "machine/pci_cfgreg.h"

extern "C" void pci_cfgregopen_reset(void);

namespace em_fixture {

constexpr uint32_t kMemBase = 0xfebe0000;
constexpr uint32_t kIoBase = 0xe000;
constexpr int kSlot = 5;

struct port_spec {
  uint16_t device;
  uint8_t revision = 0;
  int func = 0;
  std::vector<std::pair<std::string, std::string>> extra = {};  // em.* settings, without the prefix
  std::vector<std::string> env = {};
  std::vector<std::pair<std::string, std::string>> board = {};  // other board settings
};

// One plugged controller and its em_hw, set up as the driver does before a
// reset: ids, MAC type, bus and NVM parameters.
class Port {
 public:
  explicit Port(const port_spec &s) {
    std::vector<std::pair<std::string, std::string>> settings = {{"clock", "virtual"}};
    char dev[256];
    snprintf(dev, sizeof dev,
             "0:%d.%d 8086:%04x 020000 pin=A cfg=8:%u mem=0x10:mem:0x20000 cfgw=0x10:0x%x io=0x18:0x%x:64 cmd=7",
             kSlot, s.func, s.device, s.revision, kMemBase, kIoBase + 0x40 * s.func);
    settings.push_back({"pci.dev.0", dev});
    std::string prefix = "em.0:" + std::to_string(kSlot) + "." + std::to_string(s.func) + ".";
    for (auto &[k, v] : s.extra) settings.push_back({prefix + k, v});
    settings.insert(settings.end(), s.board.begin(), s.board.end());
    k_ = new early_kernel(settings, s.env);
    board_em_dma = board_phys;  // the model reaches the board's memory until a test says otherwise
    startrtclock();
    pci_cfgregopen_reset();
    EXPECT_EQ(pci_cfgregopen(), 1);
    bus_ = {kMemBase, kIoBase + 0x40u * s.func, false, nullptr, 0, kSlot, s.func};
    hw.back = &bus_;
    hw.device_id = s.device;
    hw.revision_id = s.revision;
    mac_rc = em_set_mac_type(&hw);
    model = board_em_at(0, kSlot, s.func);
    if (mac_rc == EM_SUCCESS) {
      em_get_bus_info(&hw);
      params_rc = em_init_eeprom_params(&hw);
    }
  }
  ~Port() { delete k_; }
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  uint16_t word(int i) const { return model->words[static_cast<size_t>(i)]; }

  em_hw hw = {};
  board_em *model = nullptr;
  int mac_rc = 0, params_rc = 0;

 private:
  early_kernel *k_;
  em_bus_access bus_ = {};
};

}  // namespace em_fixture
