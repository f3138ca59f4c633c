#pragma once
// A PRO/1000 port: the record of one controller and its interface device,
// and the steps of the port's life cycle that bring the controller up and
// take it down.

#include "dev/em/if_em_hw.h"
#include "dev/em/if_em_ring.h"
#include "dev/fxp/fxp_diag.h"
#include "net/if_ethersubr.h"
#include "net/if_local.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "machine/bus_dma.h"
#include "sys/cdefs.h"
#include "sys/mutex.h"

#include <cstdint>

struct device;
struct cdev;
struct rman_resource;

// The interface device's state flags (ifd_flags) and device flags
// (ifd_status) the port keeps.
inline constexpr uint16_t EM_IFD_SETUP = 0x0001, EM_IFD_RUNNING = 0x0002, EM_IFD_NOLINK = 0x0010,
                          EM_IFD_OACTIVE = 0x0200;
inline constexpr uint32_t EM_IFD_LINKDOWN = 0x0001, EM_IFD_ADMINDOWN = 0x0002, EM_IFD_PROMISC = 0x0100,
                          EM_IFD_ALLMULTI = 0x0200;
// The interrupt causes the port enables.
inline constexpr uint32_t EM_IMS_ENABLE_MASK = 0xDD;

struct mbuf;
struct eventhandler_entry;

// The interface device's media record as the port uses it: speed in bit/s
// (64 bits), MTU, seven bytes, then the 16-bit media word.
inline constexpr unsigned EM_MEDIA_SPEED = 0, EM_MEDIA_MTU = 8, EM_MEDIA_BYTES = 12, EM_MEDIA_WORD = 19;
inline uint8_t *em_media_bytes(ifmedia_t *m) { return reinterpret_cast<uint8_t *>(m); }

// An interrupt-delay setting: its register and the value the registers
// take at initialisation (units of 1.024 us).
struct em_int_delay_info {
  struct em_adapter *adapter;
  int offset;
  int value;
};

// One ring's memory.
struct em_dma_alloc {
  uint32_t dma_paddr;
  void *dma_vaddr;
  void *dma_tag;
  void *dma_map;
  uint32_t dma_size;
};

// A descriptor's packet (the last descriptor of a sent packet, or the
// buffer a receive descriptor fills) and its DMA map.
struct em_buffer {
  struct mbuf *m_head;
  void *map;
};

struct em_adapter {
  struct ether_ifd ec;  // first: the record and its interface device share one address
  struct em_adapter *next, *prev;  // em_adapter_list
  struct em_hw hw;
  struct em_bus_access osdep;  // the register and I/O windows, the PCI location
  struct device *dev;
  struct cdev *cdev;
  struct rman_resource *res_memory, *res_ioport, *res_interrupt;
  void *int_handler_tag;
  struct callout timer, tx_fifo_timer, tnp_purge_timer;
  int io_rid;
  uint8_t unit;
  struct mtx mtx;
  uint32_t sw_vlan_insert;
  uint32_t part_num;
  uint8_t link_active;
  uint16_t link_speed, link_duplex;
  uint32_t smartspeed;
  struct em_int_delay_info tx_int_delay, tx_abs_int_delay, rx_int_delay, rx_abs_int_delay;
  // Transmit ring.
  struct em_dma_alloc txdma;
  struct em_tx_desc *tx_desc_base;
  uint32_t next_avail_tx_desc, oldest_used_tx_desc;
  uint16_t num_tx_desc_avail, num_tx_desc;
  uint32_t txd_cmd;
  struct em_buffer *tx_buffer_area;
  void *txtag;
  // Receive ring.
  struct em_dma_alloc rxdma;
  struct em_rx_desc *rx_desc_base;
  uint32_t next_rx_desc_to_check;
  uint16_t num_rx_desc;
  struct em_buffer *rx_buffer_area;
  void *rxtag;
  uint32_t rx_buffer_len;
  struct mbuf *fmp, *lmp;  // the chain being assembled
  struct ifqueue snd;       // the send queue, under its own mutex inside the port's
  // Driver counters.
  uint32_t dropped_pkts, mbuf_alloc_failed, mbuf_cluster_failed, no_tx_desc_avail1, no_tx_desc_avail2,
      no_tx_dma_setup, watchdog_events, rx_overruns;
  struct em_82547_fifo tx_fifo;
  uint8_t pcix_82544;
  uint8_t in_detach;
  struct em_hw_stats stats;
  struct iftimer timer_rec;  // the watchdog's countdown
  uint32_t diag_flags;  // bit 0: loopback
  struct fxp_diag_state diag;
  uint8_t hw_initialized;
  uint8_t late_attached;
  struct eventhandler_entry *shutdown_tag;  // the shutdown handler late attach registers
};

__BEGIN_DECLS
// Ports, newest first.
extern struct em_adapter *em_adapter_list;
// Reads the controller's PCI identity and sets its MAC type; turns on
// memory access and bus mastering when either is off.
void em_identify_hardware(struct em_adapter *adapter);
// The hardware defaults a port starts from before its first reset.
void em_hw_defaults(struct em_adapter *adapter);
extern int em_txd, em_rxd, em_tx_int_delay_dflt, em_rx_int_delay_dflt, em_tx_abs_int_delay_dflt,
    em_rx_abs_int_delay_dflt;
// The ring sizes the tunables ask for, or 256 with a message when the MAC
// cannot take them.
void em_descriptor_counts(struct em_adapter *adapter);
// The four interrupt-delay records with their registers and the tunables'
// values.
void em_int_delay_defaults(struct em_adapter *adapter);
// The packet buffer's split between reception and transmission (and the
// 82547's transmit FIFO), and the station address to program.
void em_split_packet_buffer(struct em_adapter *adapter);
// Resets and initialises the controller, sets flow control and reads the
// link: 0 or EIO.
int em_hardware_init(struct em_adapter *adapter);
void em_enable_intr(struct em_adapter *adapter);
void em_disable_intr(struct em_adapter *adapter);
// Stops the port: interrupts off, the MAC reset, its timers stopped, the
// device down (the TNP-purge timer keeps running).
void em_stop(struct em_adapter *adapter);
// Points the transmit and receive units at their rings and starts them.
void em_initialize_transmit_unit(struct em_adapter *adapter);
void em_initialize_receive_unit(struct em_adapter *adapter);
void em_enable_vlans(struct em_adapter *adapter);
// 82547 in half duplex: moves the hardware tail over every queued packet
// the transmit FIFO can take; a packet that must wait arms the FIFO timer.
void em_82547_move_tail_locked(struct em_adapter *adapter);
// The FIFO timer's entry: the same under the port mutex.
void em_82547_move_tail(void *adapter);
// Frees what the controller has sent and counts the descriptors free.
void em_clean_transmit_interrupts(struct em_adapter *adapter);
// Names a port by the board's unit, forms its station address when the
// board asks for internal addresses, and prints where it sits and its
// address.
void em_name_port(struct em_adapter *adapter, int unit);
// Calls attach for every port of em_adapter_list that the board uses, in
// list order, with the unit the board gives it: its own without a port map,
// else that of every present map entry at its PCI location.
void em_each_board_port(void (*attach)(struct em_adapter *adapter, int unit));
// Ring memory: one segment of size bytes, aligned to 128, with its bus
// address; 0 or an errno, with a message.
int em_dma_malloc(struct em_adapter *adapter, bus_size_t size, struct em_dma_alloc *dma, int mapflags);
void em_dma_free(struct em_adapter *adapter, struct em_dma_alloc *dma);
// The buffers and maps of each ring, made by init and freed by stop.
int em_setup_transmit_structures(struct em_adapter *adapter);
void em_free_transmit_structures(struct em_adapter *adapter);
int em_allocate_receive_structures(struct em_adapter *adapter);
int em_setup_receive_structures(struct em_adapter *adapter);
void em_free_receive_structures(struct em_adapter *adapter);
// Gives receive descriptor i a buffer: mp again when given, else a fresh
// cluster; 0, or ENOBUFS or the load's error with the descriptor as it was.
int em_get_buf(int i, struct em_adapter *adapter, struct mbuf *mp);
// The send queue's limits for a port: 12,500,000 bytes and a quarter of
// the kernel's packet buffers, at most 41,666 packets.
void em_setup_send_queue(struct em_adapter *adapter);
// The interface device's output: 0, EBUSY or ENOBUFS; m is always taken.
int em_devoutput(ifd_t *ifd, struct mbuf *m);
// Moves queued packets into the transmit ring while the link is up.
void em_start_locked(ifd_t *ifd);
// Puts one packet into the transmit ring: 0 or an errno (the chain may be
// replaced; *m_headp is null when it was released).
int em_encap(struct em_adapter *adapter, struct mbuf **m_headp);
// Takes received frames off the ring, at most count (-1: all) frames.
void em_process_receive_interrupts(struct em_adapter *adapter, int count);
// The interrupt handler: every cause until the controller has none left.
void em_intr(void *arg);
// Set while any port runs a diagnostic test: output is refused.
extern int em_in_diags;
// Once a second: the link, its reporting and SmartSpeed.
void em_local_timer(void *adapter);
// Brings the port up: packet buffer, hardware, rings, filters, interrupts.
void em_init_locked(struct em_adapter *adapter);
void em_init(void *adapter);
// The multicast filter and the promiscuous setting of the interface device
// as the controller takes them.
void em_set_multi(struct em_adapter *adapter);
void em_set_promisc(struct em_adapter *adapter);
// Reports a link that came up or went down: the log line, link state and
// flags, the TNP purge armed when it went down on a running port; the
// change mask for ifd_change (0 when nothing changed or the port is not
// running), reported by the caller once the port mutex is released.
uint32_t em_print_link_status(struct em_adapter *adapter);
inline constexpr uint32_t kLinkReport = 0x4002;
// The interface device's callbacks.
int em_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int em_mfilter(ifd_t *ifd, void *arg);
int em_stat(ifd_t *ifd, int op, struct ifl *ifl, int kind, void *reply);
void em_watchdog(ifd_t *ifd);
void em_install_callbacks(struct em_adapter *adapter);
// Adds the controller's counters and sets the device counters from them.
void em_update_stats_counters(struct em_adapter *adapter);
void em_disable_promisc(struct em_adapter *adapter);
// The TNP-purge timer: deletes the TNP neighbours of the device's first
// unit while its link stays down.
void em_tnp_neighbor_delete(void *adapter);
// Diagnostic modes: the callbacks the framework calls, and the loopback.
extern const struct fxp_diag_ops em_diag_callbacks;
int em_is_mode(const struct em_adapter *adapter, int mode);
void em_set_loopback(struct em_adapter *adapter);
void em_disable_loopback(struct em_adapter *adapter);
// Probe-time attach's PCI resources.
int em_allocate_pci_resources(struct em_adapter *adapter);
void em_free_pci_resources(struct em_adapter *adapter);
void em_setup_interface(struct device *dev, struct em_adapter *adapter);
// Late attach of one port with the board's unit, and of all.
void em_late_attach(struct em_adapter *adapter, int unit);
void em_late_attaches(void *);
void em_diags(struct em_adapter *adapter);
// The control device and the sysctl nodes.
struct cdev *em_make_control_device(struct em_adapter *adapter);
void em_add_device_sysctls(struct em_adapter *adapter);
void em_add_int_delay_sysctls(struct em_adapter *adapter);
extern int em_display_debug_stats;
void em_print_hw_stats(struct em_adapter *adapter);
void em_print_debug_info(struct em_adapter *adapter);
// Puts a port at the head of em_adapter_list, or takes it out.
void em_adapter_link(struct em_adapter *adapter);
void em_adapter_unlink(struct em_adapter *adapter);
__END_DECLS
