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
typedef uintptr_t SK_IOC;

union sk_ev_para {
  uint64_t Para64;
  uint32_t Para32[2];
  void *pParaPtr;
};

// Event classes and the events the driver and the module trade.
inline constexpr uint32_t SKGE_DRV = 1, SKGE_RLMT = 2, SKGE_HWAC = 3;
inline constexpr uint32_t SK_DRV_PORT_RESET = 1, SK_DRV_NET_UP = 2, SK_DRV_NET_DOWN = 3, SK_DRV_SWITCH_SOFT = 4,
                          SK_DRV_SWITCH_HARD = 5, SK_DRV_RLMT_SEND = 6, SK_DRV_TIMER = 7, SK_DRV_ADAP_FAIL = 8,
                          SK_DRV_SWITCH_INTERN = 9, SK_DRV_RECOVER = 100;
inline constexpr uint32_t SK_RLMT_START = 2001, SK_RLMT_STOP = 2002, SK_RLMT_PACKET_RECEIVED = 2003,
                          SK_RLMT_PREFPORT_CHANGE = 2006, SK_RLMT_MODE_CHANGE = 2007, SK_RLMT_SET_NETS = 2008;
inline constexpr uint32_t SK_HWEV_LINK_CHANGE = 3001;

inline constexpr int SK_MAX_MACS = 2;
inline constexpr int SK_MAX_MC = 64;
inline constexpr int SK_EVENT_SLOTS = 64;

// Chip ids.
inline constexpr uint8_t CHIP_ID_YUKON_XL = 179, CHIP_ID_YUKON_EC_U = 180, CHIP_ID_YUKON_EX = 181,
                         CHIP_ID_YUKON_EC = 182, CHIP_ID_YUKON_FE = 183;

// The multicast addresses the module takes for itself: its own link-check
// frames and the bridge group address.
inline constexpr uint8_t SK_RLMT_MC_ADDR[6] = {0x01, 0x00, 0x5a, 0x00, 0x00, 0x00};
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
int SkDrvEvent(struct sk_ac *pAC, SK_IOC IoC, uint32_t Event, union sk_ev_para Param);
struct sk_rlmt_mbuf *SkDrvAllocRlmtMbuf(struct sk_ac *pAC, SK_IOC IoC, unsigned BufferSize);
void SkDrvFreeRlmtMbuf(struct sk_ac *pAC, SK_IOC IoC, struct sk_rlmt_mbuf *pMbuf);

// ---- The module ----
int SkGeInit(struct sk_ac *pAC, SK_IOC IoC, int Level);
int SkEventInit(struct sk_ac *pAC, SK_IOC IoC, int Level);
int SkAddrInit(struct sk_ac *pAC, SK_IOC IoC, int Level);
int SkRlmtInit(struct sk_ac *pAC, SK_IOC IoC, int Level);
int SkTimerInit(struct sk_ac *pAC, SK_IOC IoC, int Level);
void SkGeYellowLED(struct sk_ac *pAC, SK_IOC IoC, int On);
void SkGeDeInit(struct sk_ac *pAC, SK_IOC IoC);
int SkGmMacStatistic(struct sk_ac *pAC, SK_IOC IoC, int Port, uint32_t Reg, uint32_t *pVal);
int SkGmResetCounter(struct sk_ac *pAC, SK_IOC IoC, int Port);
int SkAddrOverride(struct sk_ac *pAC, SK_IOC IoC, int Port, const uint8_t *pNewAddr, int Flags);
int SkAddrPromiscuousChange(struct sk_ac *pAC, SK_IOC IoC, int Port, uint32_t NewPromMode);
int SkAddrMcClear(struct sk_ac *pAC, SK_IOC IoC, int Port, int Flags);
int SkAddrMcAdd(struct sk_ac *pAC, SK_IOC IoC, int Port, const uint8_t *pMc, int Flags);
int SkAddrMcUpdate(struct sk_ac *pAC, SK_IOC IoC, int Port);
int SkAddrSwap(struct sk_ac *pAC, SK_IOC IoC, int FromPort, int ToPort);
void SkEventQueue(struct sk_ac *pAC, uint32_t Class, uint32_t Event, union sk_ev_para Para);
int SkEventDispatcher(struct sk_ac *pAC, SK_IOC IoC);
// Hardware set-up of the data path.
int SkGeInitAssignRamToQueues(struct sk_ac *pAC, int ActivePort, int DualNet);
int SkGeInitPort(struct sk_ac *pAC, SK_IOC IoC, int Port);
void SkGeStopPort(struct sk_ac *pAC, SK_IOC IoC, int Port, int Dir);
void SkMacRxTxEnable(struct sk_ac *pAC, SK_IOC IoC, int Port);
void SkGeY2InitStatBmu(struct sk_ac *pAC, SK_IOC IoC, uint32_t ListAddr, int Elements);
void SkYuk2RestartRxBmu(struct sk_ac *pAC, SK_IOC IoC, int Port);
bool SkYuk2RxBmuNeedsRestart(struct sk_ac *pAC);
// The special interrupt sources (everything but the status list).
void SkGeSirqIsr(struct sk_ac *pAC, SK_IOC IoC, uint32_t Istatus);
// A port's link as the MAC reports it: speed in Mb/s and duplex.
void SkGeLinkStatus(struct sk_ac *pAC, SK_IOC IoC, int Port, bool *pUp, int *pSpeed, bool *pFull);
// The 16-bit one's-complement sum of a buffer (a header whose checksum is
// right sums to 0xffff).
uint16_t SkCsCalculateChecksum(const void *pData, unsigned Length);

// Register access of the driver and the module.
uint32_t sk_read32(SK_IOC IoC, uint32_t Reg);
void sk_write32(SK_IOC IoC, uint32_t Reg, uint32_t Value);
__END_DECLS
