#pragma once
// The management ports on a Yukon controller: the controller record with
// its adapter context, the record of each port (an interface device
// "fxp"), and the Yukon-2 data path: rings of 8-byte list elements, the
// status list, the message blocks that carry a frame's buffers, and the
// chip family's function table.

#include "dev/fimbrel/vorline_mgmt.h"
#include "dev/yk/skgekit.h"
#include "machine/bus_dma.h"
#include "net/if_ethersubr.h"
#include "net/if_local.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"

#include <cstdint>
#include <initializer_list>

struct device;
struct rman_resource;
struct mbuf;
struct mbpool;

// The interface device's state word and flags word bits the ports use.
inline constexpr uint16_t YK_IFD_SETUP = 0x0001, YK_IFD_RUNNING = 0x0002, YK_IFD_NOLINK = 0x0010,
                          YK_IFD_OACTIVE = 0x0200, YK_IFD_ALLMULTI = 0x0400, YK_IFD_PROMISC = 0x0800;
inline constexpr uint32_t YK_IFS_LINKDOWN = 0x1, YK_IFS_ADMINDOWN = 0x2, YK_IFS_PROMISC = 0x100,
                          YK_IFS_ALLMULTI = 0x200, YK_IFS_RLMT_CHECK = 0x1000, YK_IFS_RLMT_SEG = 0x2000,
                          YK_IFS_RLMT_PREF = 0x4000;

// Ring geometry.
inline constexpr int YK_RING_ELEMENTS = 128, YK_STATUS_ELEMENTS = 2048, YK_RX_MAX_BUFS = 127;
inline constexpr int YK_TX_MAX_SEGS = 16, YK_PKT_MAX_SEGS = 64, YK_RLMT_BUFS = 64;
inline constexpr uint32_t YK_RX_BUF_SIZE = 2048;

// List-element opcodes; bit 7 marks an element the hardware owns.
inline constexpr uint8_t YK_OP_UPPER_ADDR = 0xA1, YK_OP_BUFFER = 0xC1, YK_OP_BUFFER_NEXT = 0xC0, YK_OP_TX_CSUM_POS = 0x9F,
                         YK_OP_RX_CSUM_START = 0x92, YK_OP_RX_FRAME = 0x60, YK_OP_RX_STAMP = 0x61, YK_OP_RX_CSUMS = 0x64,
                         YK_OP_TX_DONE = 0x68, YK_HW_OWNED = 0x80;

// Registers of the controller's window.
inline constexpr uint32_t YK_B0_CTST = 0x0004, YK_B0_ISRC = 0x0008, YK_B0_IMSK = 0x000C, YK_B0_HWE_IMSK = 0x0014,
                          YK_B0_Y2_SP_ISRC = 0x001C, YK_B0_Y2_SP_ICR = 0x002C, YK_RX_FIFO_WP = 0x0D60,
                          YK_RX_FIFO_RP = 0x0D70, YK_STAT_RESTART = 0x0E18, YK_STAT_CTRL = 0x0E80,
                          YK_STAT_PUT_IDX = 0x0E94, YK_STAT_ISR_TIMER = 0x0EC0;
inline constexpr uint32_t YK_IMSK_Y2 = 0xEF001F1F, YK_HWE_IMSK_Y2 = 0x3F003F3F;
inline constexpr uint32_t YK_IS_STAT_BMU = 0x40000000;
// The prefetch units: control, last index, table address, get and put.
inline constexpr uint32_t YK_PREF_RX[2] = {0x0450, 0x04D0}, YK_PREF_TX[2] = {0x06D0, 0x07D0};
inline constexpr uint32_t YK_PREF_CTRL = 0x00, YK_PREF_LAST = 0x04, YK_PREF_ADDR_LO = 0x08, YK_PREF_ADDR_HI = 0x0C,
                          YK_PREF_PUT = 0x14;

// The device's counters: 64-bit traffic counters, then 32-bit error counts.
inline void yk_stat_add64(ifd_t *ifd, unsigned off, uint64_t n) {
  uint64_t v;
  __builtin_memcpy(&v, ifd->ifd_stats + off, sizeof v);
  v += n;
  __builtin_memcpy(ifd->ifd_stats + off, &v, sizeof v);
}
inline void yk_stat_add32(ifd_t *ifd, unsigned off, uint32_t n) {
  uint32_t v;
  __builtin_memcpy(&v, ifd->ifd_stats + off, sizeof v);
  v += n;
  __builtin_memcpy(ifd->ifd_stats + off, &v, sizeof v);
}

struct sk_ac;
struct yk_softc;
struct ykc_softc;

// A message block: one frame's buffers and DMA map on a ring.
struct sk_packet {
  struct sk_packet *next;
  struct mbuf *m;
  bus_dmamap_t map;
  int port;
  int elements;    // list elements the frame's buffers took
  uint32_t end;    // the put index after its last element
  uint32_t len;    // receive: the buffer's length
};

struct sk_packet_queue {
  struct sk_packet *head, *tail;
  int count;
};

// A ring of list elements (receive, transmit, or the status list).
struct sk_le_table {
  uint8_t *va;
  bus_addr_t pa;
  bus_dma_tag_t tag;
  bus_dmamap_t map;
  uint32_t count;  // a power of two
  uint32_t put, done;
  uint32_t used;  // elements the hardware owns
  uint32_t last_upper;
  int bufs;  // buffers given to the hardware
  struct sk_packet_queue working, waiting, free;
  struct sk_packet *blocks;  // one per element
  uint32_t pref;             // prefetch unit
  bool active;
  // Checksum positions of the last 0x9f element (transmit).
  uint16_t csum_pos, csum_start;
  struct mtx mtx;
};

// An RLMT buffer: a frame the module sends or receives.
struct sk_rlmt_mbuf {
  struct sk_rlmt_mbuf *next_buf;
  uint8_t *data;
  unsigned size, length;
  int port_index;
  struct mbuf *frame;
  uint64_t Time;  // when it came from another station
};

// The chip family's operations.
struct sk_ge_family {
  int (*BoardInitMem)(struct sk_ac *);
  void (*BoardFreeMem)(struct sk_ac *);
  int (*SkGeDrvInit)(struct ykc_softc *);
  void (*SkGeDrvUnInit)(struct ykc_softc *);
  int (*SkGeStart)(struct ykc_softc *);
  void (*SkGeStop)(struct ykc_softc *);
  void (*SkGeClear)(struct sk_ac *);
  int (*SkGeSpecialTx)(struct sk_ac *, int port, struct sk_rlmt_mbuf *);
  int (*SkGeDrvEvent)(struct sk_ac *, yk_ioc_t, uint32_t, union sk_ev_para);
  int (*SkGeTxQueueLevel)(struct sk_ac *, int port);
  void (*SkGePortRecover)(struct sk_ac *);
  void (*SkGeCsSetReceiveFlags)(struct sk_ac *, int port);
};

typedef int (*sk_xmit_fn)(struct sk_ac *, int port, struct mbuf *, int flags);
typedef void (*sk_fill_fn)(struct sk_ac *, int port);

struct sk_mc_list {
  uint8_t (*addr)[6];
  int count;
};

// The adapter context: the module's state and what the driver keeps for
// the chip.
struct sk_ac {
  struct sk_kit kit;
  yk_ioc_t IoBase;
  int NumPorts;
  int DualNet;
  int ChipFactor;  // the status timer's units per microsecond
  sk_xmit_fn XmitFrame[SK_MAX_MACS];
  sk_fill_fn RxFill[SK_MAX_MACS];
  const struct sk_ge_family *Family;
  struct mbpool *JumboPool;
  bus_dma_tag_t ParentTag, PktTag, JumboTag, LeTag;
  struct sk_mc_list Mc[SK_MAX_MACS];
  uint32_t PromState[SK_MAX_MACS];
  int IntModRate;
  struct mtx AdapterLock;  // "interrupt service routine"
  int StartupWords[SK_MAX_MACS][5];
  int Speed[SK_MAX_MACS];  // Mb/s from the MAC interface setting
  struct yk_softc *PortSc[SK_MAX_MACS];
  struct ykc_softc *Ctl;
  // The Yukon-2 data path.
  struct sk_le_table RxLe[SK_MAX_MACS], TxLe[SK_MAX_MACS], StatusLe;
  struct mtx StatusLock;  // "LE Status"
  uint32_t PortRegs[SK_MAX_MACS][3];
  int RxMode[SK_MAX_MACS];
  bool RxCsum[SK_MAX_MACS], RxCsumStartWritten[SK_MAX_MACS];
  uint16_t RxChecksum[SK_MAX_MACS][2];
  bool HasReceived[SK_MAX_MACS];
  int SyncCheck;       // the IP checksums of received frames are checked
  int SpecialIrqs;     // special interrupts seen
  int Recovering;
  bool PendingAddrOverride;
  uint32_t RecoverCount;  // recoveries requested since the last one
  uint64_t Recoveries;
  uint64_t RxEvents, TxIndexEvents, InvalidStatus;
  struct sk_rlmt_mbuf RlmtBufs[YK_RLMT_BUFS];
  struct sk_rlmt_mbuf *RlmtFree;
  // Port state of the module's view: up, down or neither.
  int PortState[SK_MAX_MACS];
  int BoardMemReady;
};

struct ykc_softc {
  int unit;
  struct device *dev;
  struct device *port_dev[SK_MAX_MACS];
  struct yk_softc *ports[SK_MAX_MACS];
  struct yk_softc *primary;
  uint32_t flags;
  struct sk_ac ac;
  struct rman_resource *mem, *irq;
  int mem_rid;
  void *ih;
};
inline constexpr uint32_t YKC_ATTACHED = 0x1, YKC_RUNNING = 0x2, YKC_INTR_HOOKED = 0x8;

struct yk_softc {
  struct ether_ifd ec;  // first: the softc and its interface device share one address
  struct ifqueue snd;
  // Configured media.
  uint64_t cfg_speed;
  uint8_t cfg_duplex;
  uint16_t cfg_media;
  uint8_t cfg_mode;
  struct device *dev;
  uint8_t unit;
  struct ykc_softc *owner;
  int index;
  struct sk_ac *ac;
  struct yk_softc *next;
  struct iftimer timer_rec;
  int initialized;
  int late_attached;
};

__BEGIN_DECLS
extern struct yk_softc *gsc_first, *gsc_last;
extern const struct sk_ge_family SkGeYukon2;

// ---- The driver (if_yk.cc) ----
int qrv_yk_devoutput(ifd_t *ifd, struct mbuf *m);
int qrv_yk_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int qrv_yk_mfilter(ifd_t *ifd, void *arg);
void qrv_yk_late_attaches(void *arg);
void qrv_yk_stats_update(void *arg);
void SkGeOutput(struct yk_softc *sc);
void YkInit(struct yk_softc *sc);
void YkWatchdog(ifd_t *ifd);
// The management-port address hook: the port with the record's device
// index takes the address (ENXIO with no port at all, 0 when none matches).
int qrv_set_yukon_fxp_mac_addr(struct vorline_fxp_mac rec);
// The port's multicast list rebuilt from its 802 filter and loaded into
// the module (adapter mutex held).
void qrv_yk_addr_filter(struct yk_softc *sc);
// Pushes the port's configured media to the module.
void qrv_yk_media_to_kit(struct yk_softc *sc);

// ---- The Yukon-2 data path (sky2le.cc) ----
int BoardInitMem(struct sk_ac *pAC);
void BoardFreeMem(struct sk_ac *pAC);
int SkGeDrvInit(struct ykc_softc *ykc);
void SkGeDrvUnInit(struct ykc_softc *ykc);
int SkGeStart(struct ykc_softc *ykc);
void SkGeStop(struct ykc_softc *ykc);
void SkGeClear(struct sk_ac *pAC);
int SkGeDrvEvent(struct sk_ac *pAC, yk_ioc_t io, uint32_t Event, union sk_ev_para Param);
void SkGePortRecover(struct sk_ac *pAC);
void SkGePortReset(struct sk_ac *pAC, int Port);
void RequestRecover(struct sk_ac *pAC);
int XmitFrame(struct sk_ac *pAC, int Port, struct mbuf *m, int Flags);
int NoXmitFrame(struct sk_ac *pAC, int Port, struct mbuf *m, int Flags);
void FillRxLeTable(struct sk_ac *pAC, int Port);
void CsumRxLeTable(struct sk_ac *pAC, int Port);
void Yk2IntServiceRoutine(void *arg);
void ProcessStatusList(struct sk_ac *pAC);
void LoadPortLeTable(struct sk_ac *pAC, struct sk_le_table *t);
struct sk_rlmt_mbuf *SkDrvGetRlmtMbuf(struct sk_ac *pAC, struct mbuf *m, int Port);
__END_DECLS
