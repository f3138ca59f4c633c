#pragma once
// The common module of the Yukon controllers: hardware access below the
// driver. It brings the chip up in levels, keeps each port's addresses,
// multicast list and promiscuous mode, reads the MAC counters, watches the
// ports' links, and runs an event queue whose driver events reach the
// driver through SkDrvEvent. Every call takes the adapter context and the
// register window first; results are 0 for success.

#include "sys/cdefs.h"

#include <cstdint>

struct sk_ac;
struct mbuf;

// The register window: a physical address on the hosted board, a mapped
// address on the machine.
typedef uintptr_t yk_ioc_t;

union sk_ev_para {
  uint64_t u64;
  uint32_t u32[2];
  void *ptr;
};

// Event classes and the events the driver and the module trade.
inline constexpr uint32_t SK_CLASS_DRV = 1, SK_CLASS_RLMT = 2, SK_CLASS_HW = 3;
inline constexpr uint32_t SK_EV_PORT_RESET = 1, SK_EV_LINK_UP = 2, SK_EV_LINK_DOWN = 3, SK_EV_SWITCH_SOFT = 4,
                          SK_EV_SWITCH_HARD = 5, SK_EV_RLMT_SEND = 6, SK_EV_MASK_OFF = 7, SK_EV_PORT_NEITHER = 8,
                          SK_EV_SWITCH_OTHER = 9, SK_EV_RECOVER = 100;
inline constexpr uint32_t SK_EV_RLMT_START = 2001, SK_EV_RLMT_STOP = 2002, SK_EV_RLMT_FRAME = 2003,
                          SK_EV_RLMT_PREF_PORT = 2006, SK_EV_RLMT_MODE = 2007, SK_EV_RLMT_NETS = 2008;
inline constexpr uint32_t SK_EV_HW_LINK = 3001;

inline constexpr int SK_MAX_MACS = 2;
inline constexpr int SK_MAX_MC = 64;
inline constexpr int SK_EVENT_SLOTS = 64;

// Chip ids.
inline constexpr uint8_t YK_CHIP_XL = 179, YK_CHIP_EC_U = 180, YK_CHIP_EX = 181,
                         YK_CHIP_EC = 182, YK_CHIP_FE = 183;

// The multicast addresses the module takes for itself: its own link-check
// frames and the bridge group address.
inline constexpr uint8_t SK_MODULE_MC_ADDR[6] = {0x01, 0x00, 0x5a, 0x00, 0x00, 0x00};
inline constexpr uint8_t SK_BRIDGE_ADDR[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};

// A port as the module sees it.
struct sk_kit_port {
  uint8_t HwAddr[6];       // the address the chip was made with
  uint8_t PermanentAddr[6];
  uint8_t CurrentAddr[6];  // what the port answers to
  uint8_t Mc[SK_MAX_MC][6];
  int McCount;
  uint32_t PromMode;
  // Link: what the driver configured (speed in Mb/s, 0 automatic; duplex
  // 0 automatic, 1 half, 2 full) and what the MAC last reported.
  int CfgSpeed, CfgDuplex;
  bool LinkUp, Started;
  int LinkSpeed;  // Mb/s
  bool FullDuplex;
  uint32_t RxFrames;  // frames the driver counted for the module
};

struct sk_kit_event {
  uint32_t Class, Event;
  union sk_ev_para Para;
};

// The module's own state inside the adapter context.
struct sk_kit {
  int InitLevel;
  uint8_t ChipId;
  int MacsFound;
  int ActivePort;
  int NumNets;         // 2: each port a network of its own
  uint32_t RlmtMode;   // last mode change
  uint32_t PrefPortCheck;
  struct sk_kit_port Port[SK_MAX_MACS];
  struct sk_kit_event Queue[SK_EVENT_SLOTS];
  int QHead, QCount;
  uint64_t QOverflows;
  int Dispatching;
};

__BEGIN_DECLS
// ---- Calls of the module into the driver ----
uint64_t SkOsGetTime(struct sk_ac *pAC);
int SkDrvEvent(struct sk_ac *pAC, yk_ioc_t io, uint32_t Event, union sk_ev_para Param);
struct sk_rlmt_mbuf *SkDrvAllocRlmtMbuf(struct sk_ac *pAC, yk_ioc_t io, unsigned BufferSize);
void SkDrvFreeRlmtMbuf(struct sk_ac *pAC, yk_ioc_t io, struct sk_rlmt_mbuf *pMbuf);

// ---- The module ----
int SkGeInit(struct sk_ac *pAC, yk_ioc_t io, int Level);
int SkEventInit(struct sk_ac *pAC, yk_ioc_t io, int Level);
int SkAddrInit(struct sk_ac *pAC, yk_ioc_t io, int Level);
int SkRlmtInit(struct sk_ac *pAC, yk_ioc_t io, int Level);
int SkTimerInit(struct sk_ac *pAC, yk_ioc_t io, int Level);
void SkGeYellowLED(struct sk_ac *pAC, yk_ioc_t io, int On);
void SkGeDeInit(struct sk_ac *pAC, yk_ioc_t io);
int SkGmMacStatistic(struct sk_ac *pAC, yk_ioc_t io, int Port, uint32_t Reg, uint32_t *pVal);
int SkGmResetCounter(struct sk_ac *pAC, yk_ioc_t io, int Port);
int SkAddrOverride(struct sk_ac *pAC, yk_ioc_t io, int Port, const uint8_t *pNewAddr, int Flags);
int SkAddrPromiscuousChange(struct sk_ac *pAC, yk_ioc_t io, int Port, uint32_t NewPromMode);
int SkAddrMcClear(struct sk_ac *pAC, yk_ioc_t io, int Port, int Flags);
int SkAddrMcAdd(struct sk_ac *pAC, yk_ioc_t io, int Port, const uint8_t *pMc, int Flags);
int SkAddrMcUpdate(struct sk_ac *pAC, yk_ioc_t io, int Port);
int SkAddrSwap(struct sk_ac *pAC, yk_ioc_t io, int FromPort, int ToPort);
void SkEventQueue(struct sk_ac *pAC, uint32_t Class, uint32_t Event, union sk_ev_para Para);
int SkEventDispatcher(struct sk_ac *pAC, yk_ioc_t io);
// Hardware set-up of the data path.
int SkGeInitAssignRamToQueues(struct sk_ac *pAC, int ActivePort, int DualNet);
int SkGeInitPort(struct sk_ac *pAC, yk_ioc_t io, int Port);
void SkGeStopPort(struct sk_ac *pAC, yk_ioc_t io, int Port, int Dir);
void SkMacRxTxEnable(struct sk_ac *pAC, yk_ioc_t io, int Port);
void SkGeY2InitStatBmu(struct sk_ac *pAC, yk_ioc_t io, uint32_t ListAddr, int Elements);
void SkYuk2RestartRxBmu(struct sk_ac *pAC, yk_ioc_t io, int Port);
bool SkYuk2RxBmuNeedsRestart(struct sk_ac *pAC);
// The special interrupt sources (everything but the status list).
void SkGeSirqIsr(struct sk_ac *pAC, yk_ioc_t io, uint32_t Istatus);
// A port's link as the MAC reports it: speed in Mb/s and duplex.
void SkGeLinkStatus(struct sk_ac *pAC, yk_ioc_t io, int Port, bool *pUp, int *pSpeed, bool *pFull);
// The 16-bit one's-complement sum of a buffer (a header whose checksum is
// right sums to 0xffff).
uint16_t SkCsCalculateChecksum(const void *data, unsigned Length);

// Register access of the driver and the module.
uint32_t sk_read32(yk_ioc_t io, uint32_t Reg);
void sk_write32(yk_ioc_t io, uint32_t Reg, uint32_t Value);
__END_DECLS
