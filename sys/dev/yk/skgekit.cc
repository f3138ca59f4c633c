// The Yukon common module: the chip's start-up levels, the ports'
// addresses, multicast hash and receive modes, the MAC counters, link
// watching from the port interrupts, the redundant-link bookkeeping that
// turns link changes into driver events, and the event queue.

#include "dev/yk/skgekit.h"

#include "dev/yk/if_ykvar.h"
#include "machine/clock.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#if defined(HALVERN_HOSTED)
#include "machine/mmio.h"
#endif

namespace {

// Registers the module owns.
constexpr uint32_t CTST = 0x0004, HWADDR = 0x0100, CHIP_ID = 0x0118, PORTS = 0x011C, ST_CTRL = 0x0E80,
                   ST_LAST = 0x0E84, ST_ADDR_LO = 0x0E88, ST_ADDR_HI = 0x0E8C;
constexpr uint32_t CTST_RESET = 0x1, CTST_RESET_CLR = 0x2, CTST_LED_ON = 0x10, CTST_LED_OFF = 0x20;
constexpr uint32_t PF_RESET_SET = 0x1, PF_RESET_CLR = 0x2, PF_OP_ON = 0x8;
// A MAC's registers.
constexpr uint32_t MAC_BASE = 0x2800, MAC_STRIDE = 0x1000;
constexpr uint32_t MAC_STATUS = 0x00, MAC_CONTROL = 0x04, MAC_RX_MODE = 0x08, MAC_COMMAND = 0x0C,
                   MAC_ADDR_LO = 0x10, MAC_ADDR_HI = 0x14, MAC_HASH_LO = 0x18, MAC_HASH_HI = 0x1C;
constexpr uint32_t MAC_RX_ON = 0x1, MAC_TX_ON = 0x2, MAC_AUTONEG = 0x4, MAC_FULL = 0x8;
constexpr uint32_t SRC_PHY[SK_MAX_MACS] = {0x1, 0x100};

uint32_t mac_reg(int port, uint32_t reg) { return MAC_BASE + MAC_STRIDE * static_cast<uint32_t>(port) + reg; }

bool valid_port(const sk_ac *ac, int port) { return port >= 0 && port < ac->kit.MacsFound; }

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void write_station(sk_ac *ac, yk_ioc_t ioc, int port) {
  const uint8_t *a = ac->kit.Port[port].CurrentAddr;
  sk_write32(ioc, mac_reg(port, MAC_ADDR_LO), le32(a));
  sk_write32(ioc, mac_reg(port, MAC_ADDR_HI), static_cast<uint32_t>(a[4] | a[5] << 8));
}

// The MAC's link bits from the configured speed and duplex.
uint32_t link_mode(const sk_kit_port &p) {
  if (p.CfgSpeed == 0 && p.CfgDuplex == 0) return MAC_AUTONEG;
  const uint32_t code = p.CfgSpeed == 10 ? 0 : p.CfgSpeed == 100 ? 1 : 2;
  return code << 4 | (p.CfgDuplex != 1 ? MAC_FULL : 0);
}

int hash_bit(const uint8_t *addr) {
  uint32_t crc = 0xFFFFFFFF;
  for (int i = 0; i < 6; i++) {
    crc ^= addr[i];
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return static_cast<int>(~crc & 63);
}

void queue_drv(sk_ac *ac, uint32_t event, uint32_t port, uint32_t other = 0) {
  sk_ev_para p = {};
  p.u32[0] = port;
  p.u32[1] = other;
  SkEventQueue(ac, SK_CLASS_DRV, event, p);
}

// ---- Redundant-link bookkeeping ----

bool single_net_pair(const sk_ac *ac) { return ac->kit.MacsFound == 2 && ac->kit.NumNets != 2; }

void link_up(sk_ac *ac, int port) {
  sk_kit &k = ac->kit;
  if (single_net_pair(ac)) {
    const int other = 1 - port;
    // The net is up already through the other port.
    if (k.Port[other].LinkUp && k.Port[other].Started && k.ActivePort == other) return;
  }
  queue_drv(ac, SK_EV_LINK_UP, static_cast<uint32_t>(port));
}

void link_down(sk_ac *ac, int port) {
  sk_kit &k = ac->kit;
  if (single_net_pair(ac)) {
    const int other = 1 - port;
    if (port != k.ActivePort) return;
    if (k.Port[other].LinkUp && k.Port[other].Started) {
      queue_drv(ac, SK_EV_SWITCH_SOFT, static_cast<uint32_t>(port), static_cast<uint32_t>(other));
      return;
    }
  }
  queue_drv(ac, SK_EV_LINK_DOWN, static_cast<uint32_t>(port));
}

void read_link(sk_ac *ac, yk_ioc_t ioc, int port) {
  sk_kit_port &p = ac->kit.Port[port];
  bool up, full;
  int speed;
  SkGeLinkStatus(ac, ioc, port, &up, &speed, &full);
  p.LinkSpeed = speed;
  p.FullDuplex = full;
  if (!p.Started || up == p.LinkUp) return;
  p.LinkUp = up;
  if (up)
    link_up(ac, port);
  else
    link_down(ac, port);
}

void rlmt_event(sk_ac *ac, yk_ioc_t ioc, uint32_t event, sk_ev_para para) {
  sk_kit &k = ac->kit;
  const int port = static_cast<int>(para.u32[0]);
  switch (event) {
    case SK_EV_RLMT_START:
      if (!valid_port(ac, port)) return;
      k.Port[port].Started = true;
      k.Port[port].LinkUp = false;
      SkMacRxTxEnable(ac, ioc, port);
      read_link(ac, ioc, port);
      break;
    case SK_EV_RLMT_STOP:
      if (!valid_port(ac, port)) return;
      k.Port[port].Started = false;
      k.Port[port].LinkUp = false;
      break;
    case SK_EV_RLMT_FRAME:
      // The module keeps no link-check state of its frames: they are done with.
      SkDrvFreeRlmtMbuf(ac, ioc, static_cast<sk_rlmt_mbuf *>(para.ptr));
      break;
    case SK_EV_RLMT_PREF_PORT: k.PrefPortCheck = para.u32[0]; break;
    case SK_EV_RLMT_MODE: k.RlmtMode = para.u32[0]; break;
    case SK_EV_RLMT_NETS: k.NumNets = static_cast<int>(para.u32[0]); break;
    default: break;
  }
}

}  // namespace

extern "C" {

uint32_t sk_read32(yk_ioc_t ioc, uint32_t reg) {
#if defined(HALVERN_HOSTED)
  return board_mmio_read32(ioc + reg);
#else
  return *reinterpret_cast<volatile uint32_t *>(ioc + reg);
#endif
}

void sk_write32(yk_ioc_t ioc, uint32_t reg, uint32_t value) {
#if defined(HALVERN_HOSTED)
  board_mmio_write32(ioc + reg, value);
#else
  *reinterpret_cast<volatile uint32_t *>(ioc + reg) = value;
#endif
}

// ---- Start-up levels ----

int SkGeInit(struct sk_ac *ac, yk_ioc_t ioc, int level) {
  sk_kit &k = ac->kit;
  switch (level) {
    case 0:
      memset(&k, 0, sizeof k);
      return 0;
    case 1: {
      const uint32_t chip = sk_read32(ioc, CHIP_ID);
      if (chip == 0xFFFFFFFF) return 1;  // nothing answers
      k.ChipId = static_cast<uint8_t>(chip);
      const uint32_t macs = sk_read32(ioc, PORTS) & 0xFF;
      k.MacsFound = macs >= 2 ? 2 : 1;
      sk_write32(ioc, CTST, CTST_RESET);
      sk_write32(ioc, CTST, CTST_RESET_CLR);
      for (int p = 0; p < k.MacsFound; p++) {
        const uint32_t lo = sk_read32(ioc, HWADDR + 8 * p), hi = sk_read32(ioc, HWADDR + 8 * p + 4);
        uint8_t *a = k.Port[p].HwAddr;
        for (int i = 0; i < 4; i++) a[i] = static_cast<uint8_t>(lo >> (8 * i));
        a[4] = static_cast<uint8_t>(hi), a[5] = static_cast<uint8_t>(hi >> 8);
        memcpy(k.Port[p].PermanentAddr, a, 6);
      }
      k.InitLevel = 1;
      return 0;
    }
    case 2:
      if (k.InitLevel < 1) return 1;
      k.InitLevel = 2;
      return 0;
    default: return 1;
  }
}

int SkEventInit(struct sk_ac *ac, yk_ioc_t, int level) {
  if (level == 0) ac->kit.QHead = ac->kit.QCount = 0;
  return 0;
}

int SkAddrInit(struct sk_ac *ac, yk_ioc_t, int level) {
  if (level == 1)
    for (int p = 0; p < ac->kit.MacsFound; p++) memcpy(ac->kit.Port[p].CurrentAddr, ac->kit.Port[p].HwAddr, 6);
  return 0;
}

int SkRlmtInit(struct sk_ac *ac, yk_ioc_t, int level) {
  if (level == 1) {
    ac->kit.ActivePort = 0;
    ac->kit.NumNets = 1;
  }
  return 0;
}

int SkTimerInit(struct sk_ac *, yk_ioc_t, int) { return 0; }

void SkGeYellowLED(struct sk_ac *, yk_ioc_t ioc, int on) { sk_write32(ioc, CTST, on ? CTST_LED_ON : CTST_LED_OFF); }

void SkGeDeInit(struct sk_ac *ac, yk_ioc_t ioc) {
  sk_write32(ioc, CTST, CTST_RESET);
  sk_write32(ioc, CTST, CTST_RESET_CLR);
  for (int p = 0; p < SK_MAX_MACS; p++) ac->kit.Port[p].Started = ac->kit.Port[p].LinkUp = false;
}

// ---- Counters and addresses ----

int SkGmMacStatistic(struct sk_ac *ac, yk_ioc_t ioc, int port, uint32_t reg, uint32_t *val) {
  if (!valid_port(ac, port) || reg < 0x100 || reg >= 0x300 || reg % 4 != 0) return 1;
  *val = sk_read32(ioc, mac_reg(port, reg));
  return 0;
}

int SkGmResetCounter(struct sk_ac *ac, yk_ioc_t ioc, int port) {
  if (!valid_port(ac, port)) return 1;
  sk_write32(ioc, mac_reg(port, MAC_COMMAND), 1);
  return 0;
}

int SkAddrOverride(struct sk_ac *ac, yk_ioc_t ioc, int port, const uint8_t *addr, int flags) {
  if (!valid_port(ac, port) || addr == nullptr || (addr[0] & 1)) return 1;
  sk_kit_port &p = ac->kit.Port[port];
  if (flags == 0) memcpy(p.HwAddr, addr, 6);
  memcpy(p.CurrentAddr, addr, 6);
  write_station(ac, ioc, port);
  return 0;
}

int SkAddrPromiscuousChange(struct sk_ac *ac, yk_ioc_t ioc, int port, uint32_t mode) {
  if (!valid_port(ac, port) || (mode & ~3u) != 0) return 1;
  ac->kit.Port[port].PromMode = mode;
  sk_write32(ioc, mac_reg(port, MAC_RX_MODE), mode);
  return 0;
}

int SkAddrMcClear(struct sk_ac *ac, yk_ioc_t, int port, int) {
  if (!valid_port(ac, port)) return 1;
  ac->kit.Port[port].McCount = 0;
  return 0;
}

int SkAddrMcAdd(struct sk_ac *ac, yk_ioc_t, int port, const uint8_t *mc, int) {
  if (!valid_port(ac, port) || mc == nullptr || !(mc[0] & 1)) return 1;
  sk_kit_port &p = ac->kit.Port[port];
  for (int i = 0; i < p.McCount; i++)
    if (memcmp(p.Mc[i], mc, 6) == 0) return 0;
  if (p.McCount == SK_MAX_MC) return 2;  // the table is full
  memcpy(p.Mc[p.McCount++], mc, 6);
  return 0;
}

int SkAddrMcUpdate(struct sk_ac *ac, yk_ioc_t ioc, int port) {
  if (!valid_port(ac, port)) return 1;
  sk_kit_port &p = ac->kit.Port[port];
  uint64_t hash = 0;
  for (int i = 0; i < p.McCount; i++) hash |= 1ull << hash_bit(p.Mc[i]);
  // The module's own frames always pass.
  hash |= 1ull << hash_bit(SK_MODULE_MC_ADDR);
  hash |= 1ull << hash_bit(SK_BRIDGE_ADDR);
  sk_write32(ioc, mac_reg(port, MAC_HASH_LO), static_cast<uint32_t>(hash));
  sk_write32(ioc, mac_reg(port, MAC_HASH_HI), static_cast<uint32_t>(hash >> 32));
  return 0;
}

int SkAddrSwap(struct sk_ac *ac, yk_ioc_t ioc, int from, int to) {
  if (!valid_port(ac, from) || !valid_port(ac, to)) return 1;
  uint8_t tmp[6];
  memcpy(tmp, ac->kit.Port[from].CurrentAddr, 6);
  memcpy(ac->kit.Port[from].CurrentAddr, ac->kit.Port[to].CurrentAddr, 6);
  memcpy(ac->kit.Port[to].CurrentAddr, tmp, 6);
  write_station(ac, ioc, from);
  write_station(ac, ioc, to);
  return 0;
}

// ---- Events ----

void SkEventQueue(struct sk_ac *ac, uint32_t cls, uint32_t event, union sk_ev_para para) {
  sk_kit &k = ac->kit;
  if (k.QCount == SK_EVENT_SLOTS) {
    k.QOverflows++;
    printf("%s: event queue full, event %u dropped\n", "fxp", event);
    return;
  }
  k.Queue[(k.QHead + k.QCount) % SK_EVENT_SLOTS] = {cls, event, para};
  k.QCount++;
}

int SkEventDispatcher(struct sk_ac *ac, yk_ioc_t ioc) {
  sk_kit &k = ac->kit;
  // Events queued by the handlers run in the same pass, after the others.
  if (k.Dispatching) return 0;
  k.Dispatching = 1;
  while (k.QCount > 0) {
    const sk_kit_event e = k.Queue[k.QHead];
    k.QHead = (k.QHead + 1) % SK_EVENT_SLOTS;
    k.QCount--;
    if (e.Class == SK_CLASS_DRV)
      (void)SkDrvEvent(ac, ioc, e.Event, e.Para);
    else if (e.Class == SK_CLASS_RLMT)
      rlmt_event(ac, ioc, e.Event, e.Para);
    else if (e.Class == SK_CLASS_HW && e.Event == SK_EV_HW_LINK && valid_port(ac, static_cast<int>(e.Para.u32[0])))
      read_link(ac, ioc, static_cast<int>(e.Para.u32[0]));
  }
  k.Dispatching = 0;
  return 0;
}

// ---- Data-path set-up ----

int SkGeInitAssignRamToQueues(struct sk_ac *ac, int active, int dual) {
  if (!valid_port(ac, active) || (dual && ac->kit.MacsFound < 2)) return 1;
  ac->kit.ActivePort = active;
  return 0;
}

int SkGeInitPort(struct sk_ac *ac, yk_ioc_t ioc, int port) {
  if (!valid_port(ac, port)) return 1;
  sk_kit_port &p = ac->kit.Port[port];
  sk_write32(ioc, mac_reg(port, MAC_CONTROL), link_mode(p));
  write_station(ac, ioc, port);
  sk_write32(ioc, mac_reg(port, MAC_RX_MODE), p.PromMode);
  return SkAddrMcUpdate(ac, ioc, port);
}

void SkGeStopPort(struct sk_ac *ac, yk_ioc_t ioc, int port, int dir) {
  if (!valid_port(ac, port)) return;
  uint32_t control = sk_read32(ioc, mac_reg(port, MAC_CONTROL));
  if (dir & 1) {
    control &= ~MAC_RX_ON;
    sk_write32(ioc, YK_PREF_RX[port] + YK_PREF_CTRL, PF_RESET_SET);
  }
  if (dir & 2) {
    control &= ~MAC_TX_ON;
    sk_write32(ioc, YK_PREF_TX[port] + YK_PREF_CTRL, PF_RESET_SET);
  }
  sk_write32(ioc, mac_reg(port, MAC_CONTROL), control);
}

void SkMacRxTxEnable(struct sk_ac *ac, yk_ioc_t ioc, int port) {
  if (!valid_port(ac, port)) return;
  const uint32_t control = link_mode(ac->kit.Port[port]) | MAC_RX_ON | MAC_TX_ON;
  sk_write32(ioc, mac_reg(port, MAC_CONTROL), control);
}

void SkGeY2InitStatBmu(struct sk_ac *, yk_ioc_t ioc, uint32_t list, int elements) {
  sk_write32(ioc, ST_CTRL, PF_RESET_SET);
  sk_write32(ioc, ST_CTRL, PF_RESET_CLR);
  sk_write32(ioc, ST_ADDR_LO, list);
  sk_write32(ioc, ST_ADDR_HI, 0);
  sk_write32(ioc, ST_LAST, static_cast<uint32_t>(elements - 1));
  sk_write32(ioc, ST_CTRL, PF_OP_ON);
}

bool SkYuk2RxBmuNeedsRestart(struct sk_ac *ac) { return ac->kit.ChipId == YK_CHIP_XL; }

void SkYuk2RestartRxBmu(struct sk_ac *ac, yk_ioc_t ioc, int port) {
  if (!valid_port(ac, port)) return;
  sk_write32(ioc, YK_PREF_RX[port] + YK_PREF_CTRL, PF_RESET_SET);
  sk_write32(ioc, YK_PREF_RX[port] + YK_PREF_CTRL, PF_RESET_CLR);
}

void SkGeSirqIsr(struct sk_ac *ac, yk_ioc_t ioc, uint32_t istatus) {
  for (int p = 0; p < ac->kit.MacsFound; p++) {
    if (!(istatus & SRC_PHY[p])) continue;
    sk_ev_para para = {};
    para.u32[0] = static_cast<uint32_t>(p);
    SkEventQueue(ac, SK_CLASS_HW, SK_EV_HW_LINK, para);
  }
}

void SkGeLinkStatus(struct sk_ac *ac, yk_ioc_t ioc, int port, bool *up, int *speed, bool *full) {
  *up = false, *speed = 0, *full = false;
  if (!valid_port(ac, port)) return;
  const uint32_t s = sk_read32(ioc, mac_reg(port, MAC_STATUS));
  if (s == 0xFFFFFFFF) return;
  *up = (s & 1) != 0;
  *full = (s & 2) != 0;
  const uint32_t code = (s >> 2) & 3;
  *speed = code == 0 ? 10 : code == 1 ? 100 : 1000;
}

uint16_t SkCsCalculateChecksum(const void *data, unsigned len) {
  const auto *b = static_cast<const uint8_t *>(data);
  uint32_t sum = 0;
  for (unsigned i = 0; i < len; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | (i + 1 < len ? b[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // extern "C"
