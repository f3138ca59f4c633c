#pragma once
// Packet capture descriptors: the per-open state of a capture device, the
// record stored before each captured packet, the statistics record, and
// the buffer operations the tap path and the device share.

#include <cstddef>
#include <cstdint>

#include "net/bpf_filter.h"
#include "sys/callout.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/types.h"

MALLOC_DECLARE(M_BPF);

struct capture_tap;
struct sigio;

// cd_state
#define BPF_IDLE 0
#define BPF_WAITING 1
#define BPF_TIMED_OUT 2

#define BPF_MINBUFSIZE 32
#define BPF_PRIORITY 26  // sleep and select priority of readers (network)
#define BPF_COMM_LEN 20

struct capture_desc {
  list_entry<struct capture_desc> cd_link;  // on the tap's list, under its lock
  // Fields below are guarded by cd_mtx.
  uint8_t *cd_store;  // being filled
  uint8_t *cd_hold;   // full, waiting for the reader; null when none
  uint8_t *cd_free;   // null while the reader holds it
  int32_t cd_storelen;
  int32_t cd_holdlen;
  int32_t cd_bufsize;
  struct capture_tap *cd_tap;  // null when not attached
  uint32_t cd_timeout;         // read timeout in ticks; 0 = none
  struct bpf_insn *cd_rfilter;
  struct bpf_insn *cd_wfilter;
  uint32_t cd_seen;
  uint32_t cd_dropped;
  uint8_t cd_promisc;
  uint8_t cd_state;
  uint8_t cd_immediate;
  int32_t cd_hdrcmplt;
  int32_t cd_seesent;
  int32_t cd_async;
  int32_t cd_sig;
  struct sigio *cd_sigio;
  struct selinfo cd_sel;
  struct mtx cd_mtx;
  struct callout cd_timer;
  uint32_t cd_matched;
  pid_t cd_pid;
  char cd_comm[BPF_COMM_LEN];
  int32_t cd_locked;
};

// A tap: the descriptors listening on one device or one logical unit.
struct capture_tap {
  list_entry<struct capture_tap> ct_link;  // on bpf_iflist, under bpf_mtx
  list_head<struct capture_desc> ct_descs;  // under ct_mtx
  uint32_t ct_dlt;
  uint32_t ct_hdrlen;
  struct mtx ct_mtx;
  uint8_t ct_isunit;
  void *ct_ifp;  // the ifl_t when ct_isunit, else the ifd_t
};
using capture_desc_list = list<struct capture_desc, &capture_desc::cd_link>;

// The record before each packet in a buffer (little-endian, 4-byte aligned).
struct capture_hdr {
  uint32_t ch_sec;
  uint32_t ch_usec;
  uint32_t ch_caplen;
  uint32_t ch_datalen;
  uint16_t ch_hdrlen;
};
#define CAPTURE_HDR_WRITTEN 18  // bytes of the record the kernel writes
#define BPF_WORDALIGN(x) (((x) + 3u) & ~3u)

// One record of the statistics sysctl, per attached descriptor.
struct capture_stat {
  uint8_t cs_promisc;
  uint8_t cs_immediate;
  uint16_t cs_pad;
  int32_t cs_hdrcmplt;
  int32_t cs_seesent;
  int32_t cs_async;
  uint32_t cs_seen;
  uint32_t cs_dropped;
  uint32_t cs_matched;
  int32_t cs_sig;
  int32_t cs_storelen;
  int32_t cs_holdlen;
  int32_t cs_bufsize;
  int32_t cs_pid;
  char cs_ifname[60];
  char cs_comm[BPF_COMM_LEN];
  int32_t cs_locked;
};
static_assert(sizeof(struct capture_stat) == 132);
static_assert(offsetof(struct capture_stat, cs_ifname) == 48);
static_assert(offsetof(struct capture_stat, cs_comm) == 108);
#define CAPTURE_STAT_LEN 132

// Copies len bytes of a packet (a flat buffer or an mbuf chain) to dst.
typedef void (*bpf_copy_t)(const void *src, void *dst, size_t len);

extern int bpf_bufsize;
extern int bpf_maxbufsize;
extern int bpf_maxinsns;

__BEGIN_DECLS
// Sets up a zeroed descriptor as open does: defaults, lock, timer, notes.
void bpf_desc_init(struct capture_desc *d, const char *devname);
// Frees the buffers and filters and tears down the lock (bpf_freed).
void bpf_freed(struct capture_desc *d);
// The free and store buffers, cd_bufsize each; ENOBUFS when they cannot be had.
[[nodiscard]] int bpf_allocbufs(struct capture_desc *d);
// Under cd_mtx: the hold buffer becomes free, lengths and counters clear.
void reset_d(struct capture_desc *d);
// Under cd_mtx: stores one accepted packet; hdrlen is the tap's header length.
void catchpacket(struct capture_desc *d, const void *pkt, u_int pktlen, u_int snaplen, u_int hdrlen,
                 bpf_copy_t cpfn);
// Under cd_mtx: wakes sleepers, the signal owner, selectors and notes.
void bpf_wakeup(struct capture_desc *d);
// The read timer.
void bpf_timed_out(void *arg);
// Under cd_mtx: fills one statistics record.
void bpf_fill_stat(const struct capture_desc *d, const char *ifname, struct capture_stat *out);
// Offers one packet to every descriptor of the tap: counts it seen, runs
// the read filter and stores what it accepts. pkt is a flat buffer of
// buflen bytes or, when buflen is 0, an mbuf chain; sent packets (received
// false) reach only descriptors that see sent packets.
void bpf_deliver(struct capture_tap *tp, const void *pkt, u_int pktlen, u_int buflen, bool received,
                 bpf_copy_t cpfn);
// A flat buffer on the tap, as a link layer without mbufs hands it over.
void bpf_tap(struct capture_tap *tp, const u_char *pkt, u_int pktlen);
// Copy routines for flat buffers and for mbuf chains.
void bpf_bcopy(const void *src, void *dst, size_t len);
void bpf_mcopy(const void *src, void *dst, size_t len);
__END_DECLS

// Moves the store buffer to hold and the free buffer to store.
inline void bpf_rotate_buffers(struct capture_desc *d) {
  d->cd_hold = d->cd_store;
  d->cd_holdlen = d->cd_storelen;
  d->cd_store = d->cd_free;
  d->cd_storelen = 0;
  d->cd_free = nullptr;
}
