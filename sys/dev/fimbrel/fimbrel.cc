// The DX switch: register and PHY access through the board's programmable
// logic, the one start-up of the switch and its three ports (9 towards the
// ICH5 controller, 2 management, 3 high availability), and the commands
// the ICH5 driver's ports send it.

#include "dev/fimbrel/fimbrel.h"

#include "dev/fimbrel/vorline_mgmt.h"
#include "machine/clock.h"
#include "platform/qrv_gpio_board.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_re.h"
#include "platform/qrv_re_ops.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

int g_fimbrel_driver_inited;
uint16_t phy_addr[10];
int fimbrel_timeo_calls;

namespace {

constexpr uint32_t kStartup = 0x58, kSmi = 0x04004054, kVlanData = 0x0a000000, kVlanCmd = 0x0a00000c;
constexpr uint32_t kEdgeCtl = 0x0b800320, kEdgeAddr = 0x0b800324, kEdgeData = 0x0b800328;
constexpr uint32_t kSmiRead = 1u << 26, kSmiValid = 1u << 27, kSmiBusy = 1u << 28;
constexpr int kSmiTries = 8, kStartupPolls = 20, kRetries = 10;
constexpr int kIch5Port = 9, kMgmtPort = 2, kHaPort = 3;

uint32_t port_word(int port, uint32_t off) { return 0x0a800000 + static_cast<uint32_t>(port) * 0x100 + off; }

// Read, change, write.
int modify(uint32_t addr, uint32_t clear, uint32_t set) {
  uint32_t v;
  if (int e = fimbrel_read_reg(addr, &v); e != 0) return e;
  return fimbrel_write_reg(addr, (v & ~clear) | set);
}

int modify_phy(int port, uint16_t page, uint16_t reg, uint16_t clear, uint16_t set) {
  uint16_t v = 0;
  if (int e = fimbrel_read_phy_reg(port, phy_addr[port], page, reg, &v); e != 0) return e;
  return fimbrel_write_phy_reg(port, phy_addr[port], page, reg, static_cast<uint16_t>((v & ~clear) | set));
}

void setup_88e1149(int port) {
  (void)modify_phy(port, 2, 21, 0, 1 << 12);
  (void)modify_phy(port, 0, 16, 0, 1 << 2);
  DELAY(20);
  (void)modify_phy(port, 0, 16, 1 << 2, 0);
  (void)modify_phy(port, 0, 0, 1 << 11, 1 << 15 | 1 << 12);
  DELAY(20);
  (void)modify_phy(port, 3, 19, 0x00FF, 0x04);
  (void)modify_phy(port, 3, 16, 0x0F00, 0);
  (void)modify_phy(port, 0, 26, 0, 1 << 15);
}

void setup_88e1112(int port) {
  (void)modify_phy(port, 2, 0, 1 << 11, 1 << 15 | 1 << 12);
  (void)modify_phy(port, 0, 9, 1 << 8, 0);
  (void)modify_phy(port, 0, 0, 1 << 11 | 1 << 6 | 1 << 12, 1 << 13 | 1 << 8 | 1 << 15);
  (void)modify_phy(port, 0, 26, 0, 1 << 15);
}

int vlan_edge_enable(int port) {
  const uint32_t c = 0x02000000 + static_cast<uint32_t>(port) * 0x1000;
  uint32_t g, old;
  if (int e = fimbrel_read_reg(kStartup, &g); e != 0) return e;
  if (int e = fimbrel_read_reg(c, &old); e != 0) return e;
  const uint32_t word = ((((old & 0x007FFFFF) | 0x12800000) & ~1u) | 0x8000) & 0xFFF8FFFF;
  if (int e = fimbrel_write_reg(c, word); e != 0) return e;
  return modify(c + 0x10, 0x1F, (g >> 4) & 0x1F);
}

int vlan_edge_setup(int port) {
  const uint32_t vid = static_cast<uint32_t>(port) + 1;
  uint32_t members;
  if (int e = fimbrel_write_reg(kVlanCmd, vid | 0x8000); e != 0) return e;
  DELAY(20);
  if (int e = fimbrel_read_reg(kVlanData + 8, &members); e != 0) return e;
  members = (members & 0x00FFFFFF) | 1u << (2 * port + 24);
  const struct {
    uint32_t addr, value;
  } writes[] = {{kVlanData, 0}, {kVlanData + 4, 0xC00}, {kVlanData + 8, members | 3}, {kVlanCmd, vid | 0x9000}};
  for (const auto &w : writes)
    if (int e = fimbrel_write_reg(w.addr, w.value); e != 0) return e;
  DELAY(20);
  if (int e = modify(kEdgeCtl, 0, 1u << 24); e != 0) return e;
  if (int e = fimbrel_write_reg(kEdgeAddr, vid | 0x8000); e != 0) return e;
  if (int e = fimbrel_write_reg(kEdgeData, static_cast<uint32_t>(port) << 2 | 0x403); e != 0) return e;
  DELAY(20);
  return 0;
}

int start_port(int port) {
  if (int e = modify(port_word(port, 0), 0, 0x8001); e != 0) return e;
  const uint32_t ctl = port == kIch5Port ? 0x04804020 : 0x04004020;
  uint32_t v;
  if (int e = fimbrel_read_reg(ctl, &v); e != 0) return e;
  return (v & 0x10) ? 0 : fimbrel_write_reg(ctl, v | 0x10);
}

int stop_port(int port) { return modify(port_word(port, 0), 1, 0); }

}  // namespace

extern "C" int fimbrel_read_reg(uint32_t addr, uint32_t *value) {
  cpld_req r = {addr, 0};
  const int e = dunsel_fimbrel_cpld_read32(&r);
  if (e != 0) {
    printf("failed to read dx register 0x%08x\n", addr);
    return e;
  }
  *value = r.data;
  return 0;
}

extern "C" int fimbrel_write_reg(uint32_t addr, uint32_t value) {
  cpld_req r = {addr, value};
  const int e = dunsel_fimbrel_cpld_write32(&r);
  if (e != 0) printf("failed to write dx register 0x%08x\n", addr);
  return e;
}

extern "C" int fimbrel_phy_smi_ready(int valid) {
  for (int i = 0; i < kSmiTries; i++) {
    uint32_t v;
    if (fimbrel_read_reg(kSmi, &v) != 0) continue;
    if (valid ? (v & kSmiValid) != 0 : (v & kSmiBusy) == 0) return 1;
  }
  printf("Failed to read smi status even after %d attemps\n", kSmiTries);
  return 0;
}

extern "C" int fimbrel_set_phy_page(uint16_t phy, uint16_t page) {
  if (!fimbrel_phy_smi_ready(0)) return -1;
  return fimbrel_write_reg(kSmi, 0x02C00000 | static_cast<uint32_t>(phy) << 16 | page);
}

extern "C" int fimbrel_read_phy_reg(int, uint16_t phy, uint16_t page, uint16_t reg, uint16_t *value) {
  if (int e = fimbrel_set_phy_page(phy, page); e != 0) return e;
  if (!fimbrel_phy_smi_ready(0)) return -1;
  if (int e = fimbrel_write_reg(kSmi, static_cast<uint32_t>(phy) << 16 | static_cast<uint32_t>(reg) << 21 | kSmiRead);
      e != 0)
    return e;
  if (!fimbrel_phy_smi_ready(1)) return -1;
  uint32_t v;
  if (int e = fimbrel_read_reg(kSmi, &v); e != 0) return e;
  *value = static_cast<uint16_t>(v);
  return 0;
}

extern "C" int fimbrel_write_phy_reg(int, uint16_t phy, uint16_t page, uint16_t reg, uint16_t value) {
  if (int e = fimbrel_set_phy_page(phy, page); e != 0) return e;
  if (!fimbrel_phy_smi_ready(0)) return -1;
  return fimbrel_write_reg(kSmi, value | static_cast<uint32_t>(phy) << 16 | static_cast<uint32_t>(reg) << 21);
}

extern "C" int fimbrel_port_mtu_set(int port, uint32_t mtu) {
  uint32_t v;
  if (int e = fimbrel_read_reg(port_word(port, 0), &v); e != 0) return e;
  return fimbrel_write_reg(port_word(port, 0), (v & 0xFFFF8003) + ((mtu >> 1) & 0x1FFF) * 4);
}

extern "C" int fimbrel_init_port(int port) {
  const struct {
    uint32_t off, value;
  } first[] = {{0x34, 0x8600}, {0x28, 0x601E}, {0x04, static_cast<uint32_t>(port) * 128 + 5}, {0x24, 0}};
  for (const auto &w : first)
    if (int e = fimbrel_write_reg(port_word(port, w.off), w.value); e != 0) return e;
  if (int e = modify(port_word(port, 0x00), 1u << 1, 0); e != 0) return e;
  if (int e = modify(port_word(port, 0x08), 0, 1); e != 0) return e;
  if (port == kIch5Port) {
    const struct {
      uint32_t addr, value;
    } edge[] = {{kEdgeCtl, 0x00400000}, {kEdgeAddr, 0}, {kEdgeData, 0x427}};
    for (const auto &w : edge)
      if (int e = fimbrel_write_reg(w.addr, w.value); e != 0) return e;
    DELAY(20);
    if (int e = fimbrel_write_reg(0x0780001c, 0x200); e != 0) return e;
    if (int e = modify(0x0a800914, 0xF, 0xC); e != 0) return e;
    if (int e = fimbrel_port_mtu_set(port, 9018); e != 0) return e;
    if (int e = fimbrel_write_reg(port_word(port, 0x0C), 0x9134); e != 0) return e;
    return start_port(port);
  }
  if (int e = modify(port_word(port, 0x0C), 0, 0xA894); e != 0) return e;
  if (int e = modify(port_word(port, 0x0C), 1u << 3, 0); e != 0) return e;
  if (int e = vlan_edge_enable(port); e != 0) return e;
  if (int e = vlan_edge_setup(port); e != 0) return e;
  if (int e = fimbrel_port_mtu_set(port, 1518); e != 0) return e;
  return start_port(port);
}

extern "C" int fimbrel_init(void) {
  if (!vorline_mgmt_port_driver_enabled()) return 0;
  (void)fimbrel_write_reg(kStartup, 0x00010000);
  for (int i = 0; i < kStartupPolls; i++) {
    uint32_t v = 0;
    if (fimbrel_read_reg(kStartup, &v) == 0 && (v & 0x00060000) == 0x00060000) break;
    DELAY(100);
  }
  const struct {
    uint32_t addr, value;
  } writes[] = {{0x108, 0x40}, {0x0b800000, 0x8241}, {kStartup, 0x00184013}};
  for (const auto &w : writes)
    if (int e = fimbrel_write_reg(w.addr, w.value); e != 0) return e;
  if (int e = modify(0x06000000, 0, 1u << 3); e != 0) return e;
  if (int e = modify(0x02040000, 0, 1u << 30); e != 0) return e;
  phy_addr[kMgmtPort] = kMgmtPort;
  phy_addr[kHaPort] = kHaPort;
  if (int e = fimbrel_write_reg(0x04004030, 0x18800); e != 0) return e;
  phy_addr[kIch5Port] = kIch5Port;
  setup_88e1112(kIch5Port);
  setup_88e1149(kMgmtPort);
  setup_88e1149(kHaPort);
  const struct {
    int port;
    const char *failed;
  } ports[] = {{kIch5Port, "fimbrel module - failed to initialize ICH5 port\n"},
               {kMgmtPort, "fimbrel module - failed to initialize mgmt port\n"},
               {kHaPort, "fimbrel module - failed to initialize HA port\n"}};
  for (const auto &p : ports)
    if (int e = fimbrel_init_port(p.port); e != 0) {
      printf("%s", p.failed);
      return e;
    }
  g_fimbrel_driver_inited = 1;
  return 0;
}

extern "C" int fimbrel_deinit(void) { return 0; }

extern "C" void fimbrel_timeo_callback(void *) {
  const int call = fimbrel_timeo_calls++;
  if (g_dunsel_gpio_inited == 1) {
    (void)fimbrel_init();
    return;
  }
  if (call <= kRetries) (void)timeout(fimbrel_timeo_callback, nullptr, hz);
}

extern "C" int fimbrel_get_link_status(int port, struct fimbrel_link_status *st) {
  if (st == nullptr) {
    printf("fimbrel - Null status structure passed\n");
    return EINVAL;
  }
  uint32_t v;
  if (int e = fimbrel_read_reg(port_word(port, 0x10), &v); e != 0) return e;
  st->link = v & 1;
  uint16_t r17 = 0;
  if (int e = fimbrel_read_phy_reg(port, phy_addr[port], 0, 17, &r17); e != 0) return e;
  constexpr uint64_t kSpeeds[3] = {10000000ull, 100000000ull, 1000000000ull};
  const unsigned code = (r17 >> 14) & 3;
  if (code < 3) st->speed = kSpeeds[code];
  st->duplex = (r17 >> 13) & 1;
  return 0;
}

extern "C" void fimbrel_ich5_cmd_handler(int index, int cmd, struct fimbrel_link_status *st) {
  const int port = index + 2;
  switch (cmd) {
    case FIMBREL_CMD_START: (void)start_port(port); break;
    case FIMBREL_CMD_STOP: (void)stop_port(port); break;
    case FIMBREL_CMD_LINK: (void)fimbrel_get_link_status(port, st); break;
    default: printf("fimbrel - unknown command received for fxp%d\n", index); break;
  }
}

extern "C" int fimbrel_module_event(struct module *, int what, void *) {
  switch (what) {
    case MOD_LOAD: (void)timeout(fimbrel_timeo_callback, nullptr, hz); return 0;
    case MOD_UNLOAD: return fimbrel_deinit();
    default: return EINVAL;
  }
}

extern "C" void fimbrel_reset(void) {
  g_fimbrel_driver_inited = 0;
  fimbrel_timeo_calls = 0;
  for (uint16_t &a : phy_addr) a = 0;
}

namespace {
moduledata_t fimbrel_mod = {"fimbrel", fimbrel_module_event, nullptr};
}  // namespace
DECLARE_MODULE(fimbrel, fimbrel_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
