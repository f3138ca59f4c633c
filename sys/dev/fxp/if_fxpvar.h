#pragma once
// A management port on an 8255x controller: the record of one controller
// and its interface device, the controller engine's operations (registers,
// EEPROM, PHY, command and receive units) and the port's life cycle.

#include "dev/fxp/fxp_diag.h"
#include "dev/fxp/if_fxpreg.h"
#include "machine/bus_dma.h"
#include "net/if_ethersubr.h"
#include "net/if_local.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"

#include <cstdint>

struct device;
struct cdev;
struct rman_resource;
struct mbuf;
struct re_port_map_entry;

inline constexpr int FXP_NTXCB = 256, FXP_NRFABUFS = 128;
inline constexpr uint32_t FXP_TXCB_SZ = FXP_NTXCB * sizeof(struct fxp_cb_tx);

// Controller feature flags.
inline constexpr uint32_t FXP_FLAG_MWI_ENABLE = 0x1, FXP_FLAG_EXT_TXCB = 0x8, FXP_FLAG_LONG_PKT_EN = 0x20,
                          FXP_FLAG_EEPROM_WRITTEN = 0x80, FXP_FLAG_EXT_RFA = 0x400, FXP_FLAG_SAVE_BAD = 0x800;

// The interface device's state word (ifd_flags) and flags word (ifd_status)
// bits the port keeps.
inline constexpr uint16_t FXP_IFD_SETUP = 0x0001, FXP_IFD_RUNNING = 0x0002, FXP_IFD_NOLINK = 0x0010,
                          FXP_IFD_OACTIVE = 0x0200, FXP_IFD_ALLMULTI = 0x0400, FXP_IFD_PROMISC = 0x0800;
inline constexpr uint32_t FXP_IFS_LINKDOWN = 0x1, FXP_IFS_ADMINDOWN = 0x2, FXP_IFS_PROMISC = 0x100,
                          FXP_IFS_ALLMULTI = 0x200;

// The device counters: 64-bit traffic counters at IFSTAT_*, then the 32-bit
// input errors, input drops, output errors and collisions.
inline constexpr unsigned FXP_STAT_IERRORS = 40, FXP_STAT_IQDROPS = 44, FXP_STAT_OERRORS = 48,
                          FXP_STAT_COLLISIONS = 52;
inline void fxp_stat_add64(uint8_t *stats, unsigned off, uint64_t n) {
  uint64_t v;
  __builtin_memcpy(&v, stats + off, sizeof v);
  v += n;
  __builtin_memcpy(stats + off, &v, sizeof v);
}
inline void fxp_stat_add32(uint8_t *stats, unsigned off, uint32_t n) {
  uint32_t v;
  __builtin_memcpy(&v, stats + off, sizeof v);
  v += n;
  __builtin_memcpy(stats + off, &v, sizeof v);
}

struct fxp_tx {
  struct fxp_tx *tx_next;
  struct fxp_cb_tx *tx_cb;
  struct mbuf *tx_mbuf;
  bus_dmamap_t tx_map;
};

struct fxp_rx {
  struct fxp_rx *rx_next;
  struct mbuf *rx_mbuf;
  bus_addr_t rx_addr;
  bus_dmamap_t rx_map;
};

struct fxp_softc {
  struct ether_ifd ec;  // first: the softc and its interface device share one address
  struct ifqueue snd;   // the send queue, under its own mutex inside the softc's
  // Registers and interrupt.
  struct rman_resource *mem;
  int rtp, rgd;  // resource type and id of the register window
  struct rman_resource *irq;
  void *ih;
  struct mtx sc_mtx;  // guards everything below
  uintptr_t csr_base;  // the window's base: a port number or a memory address
  bool csr_is_io;
  struct device *dev;
  // DMA areas and rings.
  bus_dma_tag_t fxp_mtag, fxp_stag, cbl_tag, mcs_tag;
  bus_dmamap_t fxp_smap, cbl_map, mcs_map, spare_map;
  struct fxp_stats *fxp_stats;
  bus_addr_t stats_addr;
  struct fxp_cb_tx *fxp_desc_cbl;  // the 256 transmit blocks
  bus_addr_t cbl_addr;
  struct fxp_cb_mcs *mcsp;
  bus_addr_t mcs_addr;
  struct fxp_tx tx_list[FXP_NTXCB];
  struct fxp_rx rx_list[FXP_NRFABUFS];
  struct fxp_rx *rx_head, *rx_tail;
  struct fxp_tx mcs_tx;  // the multicast set-up as a transmit node
  struct fxp_tx *tx_first, *tx_last;
  int tx_queued;
  int need_mcsetup;
  struct callout stat_ch;  // the tick, bound to sc_mtx
  uint32_t rnr;
  int eeprom_size;  // address bits
  int suspended;
  int revision;
  uint32_t flags;
  int rfa_size;
  uint16_t tx_cmd;
  int maxtxseg;
  // The tick and the link.
  int tick_state;
  int link_wait;
  int rx_idle_secs;
  uint64_t cfg_speed;
  uint8_t cfg_duplex;
  uint16_t cfg_media;
  int initialized;
  int loopback_mode, diag_mode;
  struct fxp_diag_state diag;
  struct fxp_softc *next;  // scs
  struct iftimer timer_rec;
  int phy_addr, phy_type;
  uint32_t last_ipackets;
  int multi_addr;
  int sw_filter;  // destinations are checked against the 802 filter in software
  int promisc_active, allmulti_active;
  struct cdev *cdev;
  int late_attached;
  // The ICH5 LAN variant: the controller behind the DX switch, whose two
  // ports are interfaces of their own.
  int ich5;
  void (*tick_fn)(void *);
  struct device *port_dev[2];
  struct pseudo_fimbrel_softc *ports[2];
};

// The marks a port's 802 filter gives its receive set-up.
struct fxp_filter_marks {
  int multi_addr;
  int promisc_active, allmulti_active;
  int sw_filter;  // destinations are checked against the filter in software
};

// Device identity of the probe table.
struct fxp_ident {
  uint16_t devid;
  int16_t revid;  // -1 any
  const char *name;
};

__BEGIN_DECLS
extern struct fxp_softc *scs;
extern int fxp_count;
extern int fxp_shutdown_free_mbufs_on_panic;
extern const struct fxp_ident fxp_ident_table[];
extern const uint8_t fxp_cb_config_template[30];
extern const struct fxp_diag_ops fxp_diag_callbacks;
extern struct cdevsw fxp_cdevsw;

// The probe table's row for a device and revision, first match wins; null
// when none.
const struct fxp_ident *fxp_find_ident(uint16_t devid, int revid);

// ---- The controller engine ----
uint8_t fxp_csr_read_1(struct fxp_softc *sc, uint32_t off);
uint16_t fxp_csr_read_2(struct fxp_softc *sc, uint32_t off);
uint32_t fxp_csr_read_4(struct fxp_softc *sc, uint32_t off);
void fxp_csr_write_1(struct fxp_softc *sc, uint32_t off, uint8_t v);
void fxp_csr_write_2(struct fxp_softc *sc, uint32_t off, uint16_t v);
void fxp_csr_write_4(struct fxp_softc *sc, uint32_t off, uint32_t v);
void fxp_scb_wait(struct fxp_softc *sc);
void fxp_scb_cmd(struct fxp_softc *sc, uint8_t cmd);
void fxp_dma_wait(struct fxp_softc *sc, volatile uint16_t *status, bus_dma_tag_t tag, bus_dmamap_t map);
void fxp_eeprom_shiftin(struct fxp_softc *sc, int data, int length);
uint16_t fxp_eeprom_getword(struct fxp_softc *sc, int offset, int autosize);
void fxp_eeprom_putword(struct fxp_softc *sc, int offset, uint16_t data);
void fxp_eraseop_eeprom(struct fxp_softc *sc, int value);
void fxp_autosize_eeprom(struct fxp_softc *sc);
void fxp_read_eeprom(struct fxp_softc *sc, uint16_t *data, int offset, int words);
void fxp_write_eeprom(struct fxp_softc *sc, const uint16_t *data, int offset, int words);
int fxp_miibus_readreg(struct device *dev, int phy, int reg);
void fxp_miibus_writereg(struct device *dev, int phy, int reg, int value);
int fxp_phy_read(struct fxp_softc *sc, int reg);
void fxp_phy_write(struct fxp_softc *sc, int reg, int value);
// Attach-time set-up after the windows: reset, EEPROM checks, revision and
// flags, DMA areas and rings. 0 or an errno (resources left for release).
int fxp_hw_attach(struct fxp_softc *sc, uint16_t device, int pci_revision, uint32_t pci_command, int cachelnsz);
void fxp_release(struct fxp_softc *sc);
int fxp_add_rfabuf(struct fxp_softc *sc, struct fxp_rx *rxp, struct mbuf *m);
void fxp_intr(void *arg);
void fxp_intr_body(struct fxp_softc *sc, uint8_t statack);
void fxp_txeof(struct fxp_softc *sc);
void fxp_start(struct fxp_softc *sc);
void fxp_start_body(struct fxp_softc *sc);
int fxp_encap(struct fxp_softc *sc, struct mbuf *m);
void fxp_mc_setup(struct fxp_softc *sc);
void fxp_init(void *arg);
void fxp_init_body(struct fxp_softc *sc);
void fxp_stop(struct fxp_softc *sc);
void fxp_stop_nofree(struct fxp_softc *sc);
void fxp_dma_map_addr(void *arg, bus_dma_segment_t *segs, int nseg, int error);
// The statistics dump request of the tick: the next state (3 or 4).
int fxp_stats_request(struct fxp_softc *sc);

// ---- The port (interface side) ----
// Queues a packet on the controller's send queue (mutex held) and starts
// the transmit unless the PHY is still settling: the first packet past a
// limit is queued and blocks the queue, later ones are dropped (ENOBUFS).
// The packet is always consumed.
int fxp_queue_packet(struct fxp_softc *sc, struct mbuf *m);
// A controller list, newest first, turned into attach order.
struct fxp_softc *fxp_attach_order(struct fxp_softc *list);
extern char ipv6_linklocal_hint[24];
// The probe-time attach both controller drivers share: mutex, windows,
// interrupt, the engine's set-up, the PHY, the handler. 0 or an errno
// (everything released).
int fxp_attach_controller(struct device *dev, int ich5);
void fxp_release_resources(struct fxp_softc *sc);
// A send queue's limits: bytes, and a quarter of the packet buffers but
// big_packets once there are big_nmbufs of them.
void fxp_queue_limits(struct ifqueue *q, uint32_t bytes, uint32_t big_packets, int big_nmbufs);
int fxp_shutdown(struct device *dev);
// Calls fn with every unit that a present entry of the management-port map
// gives the controller at dev's PCI location.
void fxp_each_mapped_unit(const struct re_port_map_entry *map, struct device *dev,
                          void (*fn)(void *arg, int port, int unit), void *arg);
int fxp_suspend(struct device *dev);
int fxp_resume(struct device *dev);
int fxp_devoutput(ifd_t *ifd, struct mbuf *m);
int fxp_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int fxp_mfilter(ifd_t *ifd, void *arg);
// Fills the multicast set-up block from the 802 filter: the entries.
int fxp_addr_filter(struct fxp_softc *sc, int max);
// The marks of a device's 802 filter, and (out, when not null) up to max of
// its addresses but the broadcast one and own: their count. The state
// word's promiscuous and all-multicast bits follow.
int fxp_filter_marks(ifd_t *ifd, void *filter, const uint8_t *own, int max, struct fxp_filter_marks *marks,
                     uint8_t (*out)[6]);
// Whether a destination passes a device's 802 filter.
bool fxp_filter_wants(void *filter, const uint8_t *dst);
// Gives a frame of the management port its packet tag: false (the frame
// released, an input drop counted) when no tag could be had.
bool fxp_mgmt_tag(ifd_t *ifd, struct mbuf *m);
// The link check of the tick: the media and link of the PHY; a change is
// logged and, with report, told to the interface layer. True when up.
bool fxp_link_check(struct fxp_softc *sc, bool report);
// A good frame from the receive loop (mutex held; dropped and retaken).
void fxp_deliver(struct fxp_softc *sc, struct mbuf *m);
void fxp_tick(void *arg);
void fxp_watchdog(ifd_t *ifd);
void fxp_phylog(struct fxp_softc *sc, uint32_t mask);
void fxp_late_attach(struct fxp_softc *sc, int unit);
void fxp_late_attaches(void *arg);
int is_fxp_mode(void *port, int type);
void set_fxp_mode(void *port, int type, int on);
void fxp_diag_start(void *port);

// ---- The ICH5 LAN variant (if_ich5_lan.cc) ----
void ich5_lan_deliver(struct fxp_softc *sc, struct mbuf *m);
// The port index a tagged frame of the controller's queue belongs to, or -1.
int ich5_lan_port_index(const struct mbuf *m);
// Counts a frame handed to the controller (ok) or refused on its port.
void ich5_lan_count_tx(struct fxp_softc *sc, int index, int len, bool ok);
__END_DECLS
