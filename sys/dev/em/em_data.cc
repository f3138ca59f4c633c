// A PRO/1000 port's data path: ring memory, the buffers and maps of both
// rings, the send queue and output, descriptor mapping with VLAN tags and
// the PCI-X split, the receive loop, the interrupt handler, and bringing the
// port up with its filters.

#include "dev/em/if_emvar.h"

#include "machine/bus_dma.h"
#include "machine/clock.h"
#include "net/bpf_tap.h"
#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_dl.h"
#include "net/if_stats.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Moves packets between the interface layer and the two descriptor rings. em_devoutput queues a
// packet, and em_start_locked feeds the queue to em_encap, which maps it into descriptors. em_intr
// drives the receive loop, the transmit reclaim and link changes. em_init_locked stops the port
// and rebuilds both rings and the filters. The port mutex guards the rings and is let go only
// while a received frame goes up. This flag makes em_devoutput refuse packets on all ports.
int em_in_diags;

namespace {

constexpr uint32_t kQueueMaxBytes = 12500000;
constexpr uint32_t kQueueMaxPackets = 41666;
// Both the transmit tag's segment limit and the size of the segment array in em_encap, so a load
// cannot return more segments than the array holds.
constexpr int kMaxScatter = 64;
constexpr uint32_t kRxBufferLen = 2048;
constexpr uint16_t kWatchdogSeconds = 5;
constexpr uint32_t kVlanTagCookie = 1035328035;  // 0x3DB5DA23
constexpr int kEtherHeader = 14, kVlanHeader = 18;
constexpr uint32_t kMaxMulticast = 128;
constexpr uint32_t kCrcLen = 4, kEtherMtu = 1500;
constexpr uint32_t kIcrLinkChange = 0x4, kIcrRxSeq = 0x8, kIcrRxOverrun = 0x40, kIcrAsserted = 0x80000000;

bus_dma_tag_t tag_of(void *t) { return static_cast<bus_dma_tag_t>(t); }
bus_dmamap_t map_of(void *m) { return static_cast<bus_dmamap_t>(m); }

void add64(uint8_t *stats, unsigned off, uint64_t n) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  v += n;
  memcpy(stats + off, &v, sizeof v);
}

bool diag_mode(const em_adapter *a) { return em_is_mode(a, 3); }

// Clears before it sets, so a bit given in both arguments ends up set.
void set_flags(ifd_t *ifd, uint16_t set, uint16_t clear) {
  ifd->ifd_flags = static_cast<uint16_t>((ifd->ifd_flags & ~clear) | set);
}

void ring_address(void *arg, bus_dma_segment_t *segs, int nseg, int error) {
  // On an error or a split mapping the target is left alone; em_dma_malloc starts it at 0 and
  // treats 0 as failure.
  if (error != 0 || nseg != 1) return;
  *static_cast<bus_addr_t *>(arg) = segs[0].ds_addr;
}

}  // namespace

// Allocates one contiguous, 128-byte aligned ring and records it in dma. Each failure undoes the
// earlier steps and leaves dma_tag null, which em_dma_free takes as nothing to free.
extern "C" int em_dma_malloc(struct em_adapter *adapter, bus_size_t size, struct em_dma_alloc *dma, int mapflags) {
  bus_dma_tag_t tag = nullptr;
  int r = bus_dma_tag_create(nullptr, 128, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, size, 1, size,
                             DMA_ALLOCATE_NOW, nullptr, nullptr, &tag);
  if (r != 0) {
    printf("em%d: em_dma_malloc: bus_dma_tag_create failed; error %u\n", adapter->unit, r);
    dma->dma_tag = nullptr;
    return r;
  }
  bus_dmamap_t map = nullptr;
  void *vaddr = nullptr;
  r = bus_dmamem_alloc(tag, &vaddr, DMA_NOWAIT, &map);
  if (r != 0) {
    printf("em%d: em_dma_malloc: bus_dmammem_alloc failed; size %ju, error %d\n", adapter->unit,
           static_cast<uintmax_t>(size), r);
    (void)bus_dma_tag_destroy(tag);
    dma->dma_tag = nullptr;
    return r;
  }
  bus_addr_t paddr = 0;
  r = bus_dmamap_load(tag, map, vaddr, size, ring_address, &paddr, mapflags | DMA_NOWAIT);
  // A load can return 0 and still give no usable address, because the address arrives through
  // ring_address. In that case the map is loaded and has to be unloaded first, and ENOMEM stands
  // in for the missing error.
  if (r != 0 || paddr == 0) {
    printf("em%d: em_dma_malloc: bus_dmamap_load failed; error %u\n", adapter->unit, r);
    if (r == 0) {
      bus_dmamap_unload(tag, map);
      r = ENOMEM;
    }
    bus_dmamem_free(tag, vaddr, map);
    (void)bus_dma_tag_destroy(tag);
    dma->dma_tag = nullptr;
    return r;
  }
  // The record is filled in only after the last step has succeeded.
  dma->dma_tag = tag;
  dma->dma_map = map;
  dma->dma_vaddr = vaddr;
  dma->dma_paddr = paddr;
  dma->dma_size = size;
  return 0;
}

// Goes in reverse order of em_dma_malloc: sync, unload, free the memory, destroy the tag. The null
// tag left behind makes a second call do nothing.
extern "C" void em_dma_free(struct em_adapter *, struct em_dma_alloc *dma) {
  if (dma->dma_tag == nullptr) return;
  bus_dma_tag_t tag = tag_of(dma->dma_tag);
  bus_dmamap_t map = map_of(dma->dma_map);
  if (dma->dma_vaddr != nullptr) {
    bus_dmamap_sync(tag, map, DMA_SYNC_POST_READ | DMA_SYNC_POST_WRITE);
    bus_dmamap_unload(tag, map);
    bus_dmamem_free(tag, dma->dma_vaddr, map);
    dma->dma_vaddr = nullptr;
  }
  (void)bus_dma_tag_destroy(tag);
  dma->dma_tag = nullptr;
  dma->dma_map = nullptr;
}

// ---- Transmit structures ----

namespace {

// Releases a ring's buffers: every recorded packet synced, unloaded and
// freed, every map destroyed, the array freed and the tag destroyed.
void free_buffers(em_buffer **areap, uint32_t count, void **tagp, int sync) {
  bus_dma_tag_t tag = tag_of(*tagp);
  // Any part may be missing: no array, a slot without a packet or map, or no tag. That lets the
  // setup functions call this after stopping at any step.
  if (em_buffer *area = *areap) {
    for (uint32_t i = 0; i < count; i++) {
      em_buffer *b = &area[i];
      // The packet's map must be synced and unloaded before the packet is freed, and before the
      // map itself is destroyed.
      if (b->m_head != nullptr) {
        bus_dmamap_sync(tag, map_of(b->map), sync);
        bus_dmamap_unload(tag, map_of(b->map));
        m_freem(b->m_head);
        b->m_head = nullptr;
      }
      if (b->map != nullptr) {
        (void)bus_dmamap_destroy(tag, map_of(b->map));
        b->map = nullptr;
      }
    }
    free(area, M_DEVBUF);
    *areap = nullptr;
  }
  if (tag != nullptr) {
    (void)bus_dma_tag_destroy(tag);
    *tagp = nullptr;
  }
}

}  // namespace

extern "C" void em_free_transmit_structures(struct em_adapter *adapter) {
  free_buffers(&adapter->tx_buffer_area, adapter->num_tx_desc, &adapter->txtag, DMA_SYNC_POST_WRITE);
}

extern "C" int em_setup_transmit_structures(struct em_adapter *adapter) {
  // Rounds the largest frame up to whole 2048-byte units: 1518 gives 2048, and 9234 gives 10240.
  const bus_size_t size = (adapter->hw.max_frame_size + 2047u) & ~2047u;
  bus_dma_tag_t tag = nullptr;
  if (bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, size, kMaxScatter,
                         size, 0, nullptr, nullptr, &tag) != 0) {
    printf("em%d: Unable to allocate TX DMA tag\n", adapter->unit);
    return ENOMEM;
  }
  adapter->txtag = tag;
  // M_ZERO matters: free_buffers tells unused slots by their null map and packet pointers.
  adapter->tx_buffer_area =
      static_cast<em_buffer *>(malloc(sizeof(em_buffer) * adapter->num_tx_desc, M_DEVBUF, M_NOWAIT | M_ZERO));
  if (adapter->tx_buffer_area == nullptr) {
    printf("em%d: Unable to allocate tx_buffer memory\n", adapter->unit);
    em_free_transmit_structures(adapter);
    return ENOMEM;
  }
  // Only the descriptors are cleared here. The ring memory itself comes from em_attach and lasts
  // across restarts.
  memset(adapter->tx_desc_base, 0, sizeof(em_tx_desc) * adapter->num_tx_desc);
  for (uint32_t i = 0; i < adapter->num_tx_desc; i++) {
    bus_dmamap_t map = nullptr;
    if (bus_dmamap_create(tag, 0, &map) != 0) {
      printf("em%d: Unable to create TX DMA map\n", adapter->unit);
      em_free_transmit_structures(adapter);
      return ENOMEM;
    }
    // Stored at once, so that a failure on a later slot still frees this map.
    adapter->tx_buffer_area[i].map = map;
  }
  adapter->next_avail_tx_desc = 0;
  adapter->oldest_used_tx_desc = 0;
  // All descriptors start out free. em_encap takes from this count.
  adapter->num_tx_desc_avail = adapter->num_tx_desc;
  bus_dmamap_sync(tag_of(adapter->txdma.dma_tag), map_of(adapter->txdma.dma_map),
                  DMA_SYNC_PRE_READ | DMA_SYNC_PRE_WRITE);
  return 0;
}

// ---- Receive structures ----

extern "C" void em_free_receive_structures(struct em_adapter *adapter) {
  free_buffers(&adapter->rx_buffer_area, adapter->num_rx_desc, &adapter->rxtag, DMA_SYNC_POST_READ);
  // A chain half assembled when the port stopped goes too.
  if (adapter->fmp != nullptr) m_freem(adapter->fmp);
  adapter->fmp = adapter->lmp = nullptr;
}

// Gives receive slot i a buffer. With mp null it allocates a fresh cluster; otherwise it puts mp
// back to its full size and uses it again. The slot's map must already be unloaded. The slot and
// descriptor are written only after the mapping has worked.
extern "C" int em_get_buf(int i, struct em_adapter *adapter, struct mbuf *mp) {
  ifd_t *ifd = &adapter->ec.ed_ifd;
  struct mbuf *m = mp;
  if (m == nullptr) {
    m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    if (m == nullptr) {
      adapter->mbuf_cluster_failed++;
      return ENOBUFS;
    }
    m->m_len = m->m_pkthdr.len = MCLSIZE;
  } else {
    m->m_len = m->m_pkthdr.len = MCLSIZE;
    // Earlier trimming may have moved the data pointer, so it goes back to the start of the
    // cluster.
    m->m_data = m->m_ext.ext_buf;
    m->m_next = nullptr;
  }
  // Two bytes plus the 14-byte Ethernet header make 16, which puts the IP header on a 4-byte
  // boundary.
  if (ifd->ifd_mtu <= kEtherMtu) m_adj(m, 2);
  em_buffer *b = &adapter->rx_buffer_area[i];
  bus_dma_segment_t seg;
  int nsegs = 0;
  bus_dma_tag_t tag = tag_of(adapter->rxtag);
  int error = bus_dmamap_load_mbuf_sg(tag, map_of(b->map), m, &seg, &nsegs, DMA_NOWAIT);
  // A receive descriptor holds one address, so a buffer mapped in several pieces cannot be used.
  if (error == 0 && nsegs != 1) {
    bus_dmamap_unload(tag, map_of(b->map));
    error = EFBIG;
  }
  if (error != 0) {
    // Frees only a buffer allocated here; one passed in still belongs to the caller.
    if (mp == nullptr) m_freem(m);
    return error;
  }
  b->m_head = m;
  adapter->rx_desc_base[i].buffer_addr = seg.ds_addr;
  bus_dmamap_sync(tag, map_of(b->map), DMA_SYNC_PRE_READ);
  return 0;
}

extern "C" int em_allocate_receive_structures(struct em_adapter *adapter) {
  // Assigned before anything else can fail, so em_free_receive_structures can release whatever has
  // been built by then.
  adapter->rx_buffer_area =
      static_cast<em_buffer *>(malloc(sizeof(em_buffer) * adapter->num_rx_desc, M_DEVBUF, M_NOWAIT | M_ZERO));
  if (adapter->rx_buffer_area == nullptr) {
    printf("em%d: Unable to allocate rx_buffer memory\n", adapter->unit);
    return ENOMEM;
  }
  bus_dma_tag_t tag = nullptr;
  int error = bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, MCLSIZE, 1,
                                 MCLSIZE, 0, nullptr, nullptr, &tag);
  if (error != 0) {
    printf("em%d: em_allocate_receive_structures: bus_dma_tag_create failed; error %u\n", adapter->unit, error);
    em_free_receive_structures(adapter);
    return error;
  }
  adapter->rxtag = tag;
  for (uint32_t i = 0; i < adapter->num_rx_desc; i++) {
    bus_dmamap_t map = nullptr;
    error = bus_dmamap_create(tag, 0, &map);
    if (error != 0) {
      printf("em%d: em_allocate_receive_structures: bus_dmamap_create failed; error %u\n", adapter->unit, error);
      em_free_receive_structures(adapter);
      return error;
    }
    adapter->rx_buffer_area[i].map = map;
  }
  // Runs after all maps exist, since em_get_buf loads each buffer into its slot's map.
  for (uint32_t i = 0; i < adapter->num_rx_desc; i++) {
    error = em_get_buf(static_cast<int>(i), adapter, nullptr);
    if (error != 0) {
      em_free_receive_structures(adapter);
      return error;
    }
  }
  bus_dmamap_sync(tag_of(adapter->rxdma.dma_tag), map_of(adapter->rxdma.dma_map),
                  DMA_SYNC_PRE_READ | DMA_SYNC_PRE_WRITE);
  return 0;
}

extern "C" int em_setup_receive_structures(struct em_adapter *adapter) {
  memset(adapter->rx_desc_base, 0, sizeof(em_rx_desc) * adapter->num_rx_desc);
  if (em_allocate_receive_structures(adapter) != 0) return ENOMEM;
  // The controller fills from the start of a fresh ring, so the receive loop has to start at slot
  // 0 as well.
  adapter->next_rx_desc_to_check = 0;
  return 0;
}

// ---- Output ----

extern "C" void em_setup_send_queue(struct em_adapter *adapter) {
  ifqueue *q = &adapter->snd;
  q->ifq_maxlen = kQueueMaxBytes;
  // A quarter of the system's mbufs, capped at 41666: 25600 mbufs allow 6400 packets, and 200000
  // would give 50000 and are cut to the cap.
  uint32_t pkts = static_cast<uint32_t>(nmbufs / 4);
  q->ifq_maxpkts = pkts > kQueueMaxPackets ? kQueueMaxPackets : pkts;
  // The mutex is made once, so a later call can set the limits again without initialising it
  // twice.
  if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, "fxp_snd_q", nullptr, MTX_DEF);
}

namespace {

// Rebuilds a tagged frame as a standard 802.1Q frame: the tag goes between
// the source address and the type. Null (the chain released) on shortage.
mbuf *insert_vlan_tag(mbuf *m, uint16_t vtag) {
  // The header must be contiguous before it is copied out. m_pullup frees the chain when it fails,
  // so returning null is enough.
  if (m->m_len < kEtherHeader && (m = m_pullup(m, kEtherHeader)) == nullptr) return nullptr;
  uint8_t header[kEtherHeader];
  memcpy(header, mtod(m, uint8_t *), kEtherHeader);
  // Opens 4 bytes in front, which are filled by moving the two addresses forward.
  m = m_prepend_room(m, 4, M_NOWAIT);
  if (m == nullptr) return nullptr;
  if (m->m_len < kVlanHeader && (m = m_pullup(m, kVlanHeader)) == nullptr) return nullptr;
  uint8_t *p = mtod(m, uint8_t *);
  memcpy(p, header, 12);
  // 0x8100 is the 802.1Q type. Tag 0x0064 gives the bytes 81 00 00 64, followed by the frame's own
  // type from header bytes 12 and 13.
  p[12] = 0x81;
  p[13] = 0x00;
  p[14] = static_cast<uint8_t>(vtag >> 8);
  p[15] = static_cast<uint8_t>(vtag);
  memcpy(p + 16, header + 12, 2);
  return m;
}

}  // namespace

// Maps one packet onto the transmit ring and starts it. On failure the ring counters are as before
// and *m_headp still holds the packet for requeueing, except when the tag rebuild ran out of
// memory and the pointer is null.
extern "C" int em_encap(struct em_adapter *adapter, struct mbuf **m_headp) {
  em_hw *hw = &adapter->hw;
  // Reclaims finished descriptors once an eighth or less are free: with 256 descriptors, at 32. If
  // that does not help, the packet is refused.
  if (adapter->num_tx_desc_avail <= adapter->num_tx_desc / 8) {
    em_clean_transmit_interrupts(adapter);
    if (adapter->num_tx_desc_avail <= adapter->num_tx_desc / 8) {
      adapter->no_tx_desc_avail1++;
      return ENOBUFS;
    }
  }
  mbuf *m_head = *m_headp;
  // The VLAN tag of the packet, inserted by hand in promiscuous mode (the
  // controller keeps tags in received frames then, and sends as it is told).
  // The rebuild comes before the DMA load, so the segments cover the new chain.
  bool has_tag = false;
  uint16_t vtag = 0;
  if (m_head->m_pkthdr.tags != nullptr) {
    if (m_tag *t = m_tag_locate(m_head, kVlanTagCookie, 0, nullptr)) {
      has_tag = true;
      // The tag value lies directly after the m_tag header.
      memcpy(&vtag, t + 1, sizeof vtag);
      if (adapter->sw_vlan_insert) {
        // The record goes once the tag is written into the frame. If the packet is requeued after
        // a later shortage, the next try finds no record and does not insert the tag twice.
        m_tag_delete(m_head, t);
        m_head = insert_vlan_tag(m_head, vtag);
        *m_headp = m_head;
        if (m_head == nullptr) return ENOBUFS;
        has_tag = false;
      }
    }
  }
  const uint32_t first = adapter->next_avail_tx_desc;
  em_buffer *tx_first = &adapter->tx_buffer_area[first];
  bus_dma_tag_t tag = tag_of(adapter->txtag);
  bus_dmamap_t map = map_of(tx_first->map);
  bus_dma_segment_t segs[kMaxScatter];
  int nsegs = 0;
  int error = bus_dmamap_load_mbuf_sg(tag, map, m_head, segs, &nsegs, DMA_NOWAIT);
  if (error != 0) {
    adapter->no_tx_dma_setup++;
    return error;
  }
  // An early test, before any descriptor is written. It counts segments, and an 82544 on PCI-X may
  // need more descriptors than that, so the loop tests again.
  if (static_cast<uint32_t>(nsegs) > adapter->num_tx_desc_avail) {
    adapter->no_tx_desc_avail2++;
    bus_dmamap_unload(tag, map);
    return ENOBUFS;
  }
  uint32_t i = first, last = first, used = 0;
  for (int j = 0; j < nsegs; j++) {
    // Room for two pieces per segment, which is the most that em_fill_descriptors may return.
    em_desc_segment parts[2];
    uint32_t n = 1;
    if (adapter->pcix_82544)
      n = em_fill_descriptors(segs[j].ds_addr, segs[j].ds_len, parts);
    else
      parts[0] = {segs[j].ds_addr, segs[j].ds_len};
    for (uint32_t k = 0; k < n; k++) {
      // Giving up here needs no repair of the ring: the free count is lowered only after the loop
      // and the tail register has not moved, so the descriptors written so far are not seen by the
      // controller.
      if (used == adapter->num_tx_desc_avail) {
        adapter->next_avail_tx_desc = first;
        adapter->no_tx_desc_avail2++;
        bus_dmamap_unload(tag, map);
        return ENOBUFS;
      }
      em_tx_desc *d = &adapter->tx_desc_base[i];
      d->buffer_addr = parts[k].address;
      d->lower = adapter->txd_cmd | parts[k].length;
      d->upper = 0;
      adapter->tx_buffer_area[i].m_head = nullptr;
      last = i;
      used++;
      // The ring wraps: with 256 descriptors, a packet of three that starts at 255 uses 255, 0 and
      // 1.
      if (++i == adapter->num_tx_desc) i = 0;
    }
  }
  adapter->next_avail_tx_desc = i;
  adapter->num_tx_desc_avail = static_cast<uint16_t>(adapter->num_tx_desc_avail - used);
  em_tx_desc *ld = &adapter->tx_desc_base[last];
  if (has_tag) {
    // The tag goes into the upper 16 bits, so 0x0064 is stored as 0x00640000, and the VLE bit
    // tells the controller to insert it.
    ld->upper = static_cast<uint32_t>(vtag) << 16;
    ld->lower |= EM_TXD_CMD_VLE;
  }
  // The packet and the map it was loaded into stay with its last
  // descriptor until the reclaim; the last descriptor's map moves to the
  // first so every descriptor keeps one.
  em_buffer *tx_last = &adapter->tx_buffer_area[last];
  tx_first->map = tx_last->map;
  tx_last->map = map;
  tx_last->m_head = m_head;
  // Both syncs, of the packet and of the ring, must come before the tail moves, or the controller
  // could fetch stale data.
  bus_dmamap_sync(tag, map, DMA_SYNC_PRE_WRITE);
  ld->lower |= EM_TXD_CMD_EOP;
  bus_dmamap_sync(tag_of(adapter->txdma.dma_tag), map_of(adapter->txdma.dma_map),
                  DMA_SYNC_PRE_READ | DMA_SYNC_PRE_WRITE);
  const bool is_82547 = hw->mac_type == em_82547 || hw->mac_type == em_82547_rev_2;
  // On an 82547 at half duplex the tail is moved by em_82547_move_tail_locked. At full duplex it
  // moves at once, and only the FIFO position is tracked.
  if (is_82547 && adapter->link_duplex == 1) {
    em_82547_move_tail_locked(adapter);
  } else {
    // The tail points one past the last descriptor used; writing it hands the packet to the
    // controller.
    em_write_reg(hw, EM_TDT, i);
    if (is_82547) em_82547_update_fifo_head(&adapter->tx_fifo, static_cast<uint32_t>(m_head->m_pkthdr.len));
  }
  return 0;
}

// Sends from the queue until it is empty or em_encap refuses a packet. The caller holds the port
// mutex; the queue mutex is taken just for the dequeue.
extern "C" void em_start_locked(ifd_t *ifd) {
  auto *adapter = reinterpret_cast<em_adapter *>(ifd);
  ifqueue *q = &adapter->snd;
  // With the link down the packets stay queued.
  if (!adapter->link_active) return;
  for (;;) {
    mbuf *m;
    {
      mtx_guard g(&q->ifq_mtx);
      m = ifq_dequeue_locked(q);
      if (!ifq_full(q)) set_flags(ifd, 0, EM_IFD_OACTIVE);
    }
    if (m == nullptr) break;
    if (em_encap(adapter, &m) != 0) {
      // Goes back to the front to keep the order. The pointer is null when em_encap has already
      // lost the packet.
      if (m != nullptr) ifq_prepend(q, m);
      break;
    }
    if (!diag_mode(adapter) && ifd->ifd_bpf != nullptr) bpf_ifdmtap(ifd, m, 0);
    // Each packet handed over sets the watchdog back to 5 seconds.
    adapter->timer_rec.ift_countdown = kWatchdogSeconds;
  }
}

// Takes the packet over in all cases: it is queued, or freed with an error returned.
extern "C" int em_devoutput(ifd_t *ifd, struct mbuf *m) {
  auto *adapter = reinterpret_cast<em_adapter *>(ifd);
  mtx_guard g(&adapter->mtx);
  if (em_in_diags || diag_mode(adapter)) {
    m_freem(m);
    return EBUSY;
  }
  // Sends first, so that a full queue gets a chance to drain before the test below.
  if (ifd->ifd_flags & EM_IFD_RUNNING) em_start_locked(ifd);
  ifqueue *q = &adapter->snd;
  // The first packet to meet a full queue is still queued and sets OACTIVE. Later ones are dropped
  // and counted until em_start_locked finds room and clears the flag.
  if (ifq_full(q)) {
    if (ifd->ifd_flags & EM_IFD_OACTIVE) {
      {
        mtx_guard qg(&q->ifq_mtx);
        q->ifq_drops++;
      }
      m_freem(m);
      return ENOBUFS;
    }
    set_flags(ifd, EM_IFD_OACTIVE, 0);
  }
  ifq_append(q, m);
  if (ifd->ifd_flags & EM_IFD_RUNNING) em_start_locked(ifd);
  return 0;
}

// ---- Receive ----

extern "C" void em_process_receive_interrupts(struct em_adapter *adapter, int count) {
  ifd_t *ifd = &adapter->ec.ed_ifd;
  em_hw *hw = &adapter->hw;
  bus_dma_tag_t ring_tag = tag_of(adapter->rxdma.dma_tag);
  bus_dmamap_t ring_map = map_of(adapter->rxdma.dma_map);
  bus_dmamap_sync(ring_tag, ring_map, DMA_SYNC_POST_READ);
  uint32_t i = adapter->next_rx_desc_to_check;
  em_rx_desc *d = &adapter->rx_desc_base[i];
  // DD marks a descriptor the controller has finished with. RUNNING is tested on every turn
  // because the mutex is let go below, and the port may be stopped meanwhile.
  while ((d->status & EM_RXD_STAT_DD) && count != 0 && (ifd->ifd_flags & EM_IFD_RUNNING)) {
    em_buffer *b = &adapter->rx_buffer_area[i];
    mbuf *mp = b->m_head;
    bus_dmamap_sync(tag_of(adapter->rxtag), map_of(b->map), DMA_SYNC_POST_READ);
    bus_dmamap_unload(tag_of(adapter->rxtag), map_of(b->map));
    uint32_t len = d->length;
    uint32_t prev_len_adj = 0;
    const bool eop = (d->status & EM_RXD_STAT_EOP) != 0;
    if (eop) {
      // Counts whole frames, not descriptors. A count of -1 never reaches 0 and so means no limit.
      if (count > 0) count--;
      // The 4-byte checksum is cut off, even when it spans two buffers. With 2048 bytes in the
      // first and 2 in the last, len becomes 0 and the earlier buffer loses 2, leaving 2046 of the
      // 2050 bytes.
      if (len < kCrcLen) {
        prev_len_adj = kCrcLen - len;
        len = 0;
      } else {
        len -= kCrcLen;
      }
    }
    bool accept = true;
    if (d->errors & EM_RXD_ERR_FRAME_ERR_MASK) {
      const uint32_t so_far = adapter->fmp != nullptr ? static_cast<uint32_t>(adapter->fmp->m_pkthdr.len) : 0;
      // The accept test needs the length of the whole frame, so the buffers already chained are
      // added in.
      const uint32_t whole = so_far + d->length;
      const uint8_t last_byte = d->length > 0 ? mtod(mp, uint8_t *)[d->length - 1] : 0;
      accept = d->length > 0 && em_tbi_accept(hw, d->status, d->errors, whole, last_byte);
      if (accept) {
        em_tbi_adjust_stats(hw, &adapter->stats, whole, mtod(adapter->fmp != nullptr ? adapter->fmp : mp, uint8_t *));
        // A frame accepted in spite of its error carries one extra byte at the end, which is
        // dropped too.
        if (len > 0) len--;
      }
    }
    mbuf *done = nullptr;
    if (accept) {
      // The replacement is fetched before the filled buffer is let go, so a slot is not left empty
      // when memory runs short.
      if (em_get_buf(static_cast<int>(i), adapter, nullptr) != 0) {
        // No fresh buffer: the frame is lost, the descriptor keeps its
        // buffer and is looked at again on the next pass.
        adapter->dropped_pkts++;
        (void)em_get_buf(static_cast<int>(i), adapter, mp);
        if (adapter->fmp != nullptr) m_freem(adapter->fmp);
        adapter->fmp = adapter->lmp = nullptr;
        break;
      }
      mp->m_len = static_cast<int32_t>(len);
      if (adapter->fmp == nullptr) {
        mp->m_pkthdr.len = static_cast<int32_t>(len);
        adapter->fmp = adapter->lmp = mp;
      } else {
        // Only the first buffer of a chain keeps a packet header.
        mp->m_flags &= ~M_PKTHDR;
        // The FCS began in the previous buffer: its last bytes go too.
        if (prev_len_adj > 0) {
          adapter->lmp->m_len -= static_cast<int32_t>(prev_len_adj);
          adapter->fmp->m_pkthdr.len -= static_cast<int32_t>(prev_len_adj);
        }
        adapter->lmp->m_next = mp;
        adapter->lmp = mp;
        adapter->fmp->m_pkthdr.len += static_cast<int32_t>(len);
      }
      if (eop) {
        done = adapter->fmp;
        done->m_pkthdr.rcvif = null_ifl_idx;
        // These counts last until the next em_update_stats_counters, which overwrites both with
        // the controller's totals.
        add64(ifd->ifd_stats, IFSTAT_IPACKETS, 1);
        add64(ifd->ifd_stats, IFSTAT_IBYTES, static_cast<uint64_t>(done->m_pkthdr.len));
        adapter->fmp = adapter->lmp = nullptr;
      }
    } else {
      adapter->dropped_pkts++;
      (void)em_get_buf(static_cast<int>(i), adapter, mp);
      if (adapter->fmp != nullptr) m_freem(adapter->fmp);
      adapter->fmp = adapter->lmp = nullptr;
    }
    // Must be cleared before the slot goes back, or its old DD bit would pass for a new frame when
    // the ring comes round.
    d->status = 0;
    bus_dmamap_sync(ring_tag, ring_map, DMA_SYNC_PRE_READ | DMA_SYNC_PRE_WRITE);
    em_write_reg(hw, EM_RDT, i);
    if (++i == adapter->num_rx_desc) i = 0;
    // Saved before the mutex is let go, so that another pass starts at the right slot.
    adapter->next_rx_desc_to_check = i;
    // A test takes its frames before the mutex is let go, so its slots
    // and its count change only under the port mutex.
    if (done != nullptr && !fxp_diag_recv(adapter, &adapter->diag, &em_diag_callbacks, done)) {
      // The frame goes up without the port mutex; another pass may have
      // moved the ring on meanwhile.
      mtx_unlock(&adapter->mtx);
      if (ifd->ifd_bpf != nullptr) bpf_ifdmtap(ifd, done, BPF_DIR_IN);
      if (ifd->ifd_ops.input != nullptr)
        ifd->ifd_ops.input(ifd, done);
      else
        m_freem(done);
      mtx_lock(&adapter->mtx);
      // The saved position is read again, because the local copy may be out of date after the
      // unlock.
      i = adapter->next_rx_desc_to_check;
    }
    d = &adapter->rx_desc_base[i];
  }
  adapter->next_rx_desc_to_check = i;
}

// ---- Interrupts ----

extern "C" void em_intr(void *arg) {
  auto *adapter = static_cast<em_adapter *>(arg);
  ifd_t *ifd = &adapter->ec.ed_ifd;
  em_hw *hw = &adapter->hw;
  mtx_lock(&adapter->mtx);
  // Until late attach has finished there is no interface to deliver to, so the registers are left
  // untouched.
  if (!adapter->late_attached) {
    mtx_unlock(&adapter->mtx);
    return;
  }
  uint32_t change = 0;
  for (;;) {
    // Reading this register also clears the causes, so each value must be handled completely. The
    // loop goes on until no cause is left.
    const uint32_t icr = em_read_reg(hw, EM_ICR);
    // All ones is what a read returns when the device no longer answers on the bus.
    if (icr == 0xFFFFFFFF) break;
    if (diag_mode(adapter)) {
      if (icr == 0) break;
    } else if (icr == 0 || (hw->mac_type >= em_82571 && (icr & kIcrAsserted) == 0)) {
      break;
    }
    if (ifd->ifd_flags & EM_IFD_RUNNING) {
      em_process_receive_interrupts(adapter, -1);
      em_clean_transmit_interrupts(adapter);
    }
    // The timer is stopped and started again around the link check, so the next periodic check
    // comes a full second later.
    if (icr & (kIcrLinkChange | kIcrRxSeq)) {
      (void)callout_stop(&adapter->timer);
      hw->get_link_status = 1;
      (void)em_check_for_link(hw);
      change |= em_print_link_status(adapter);
      (void)callout_reset(&adapter->timer, hz, em_local_timer, adapter);
    }
    if (icr & kIcrRxOverrun) adapter->rx_overruns++;
  }
  // Packets that found no free descriptors earlier are tried again now that the reclaim has run.
  if ((ifd->ifd_flags & EM_IFD_RUNNING) && adapter->snd.ifq_head != nullptr) em_start_locked(ifd);
  mtx_unlock(&adapter->mtx);
  // The reports are collected over the whole loop and delivered once, after the mutex is released.
  if (change != 0) ifd_change(ifd, change);
}

// ---- Filters ----

namespace {

// Addresses are packed 6 bytes apart with no gaps, the form em_set_multi hands to
// em_mc_addr_list_update.
struct mc_list {
  uint8_t addrs[kMaxMulticast * 6];
  uint32_t count;
};

int take_multicast(void *arg, struct i802_filter *e) {
  auto *l = static_cast<mc_list *>(arg);
  if (!(e->if8_flags & I802FF_MCAST)) return 0;
  if (l->count == kMaxMulticast) return 1;
  memcpy(l->addrs + 6 * l->count, e->if8_addr, 6);
  l->count++;
  // A nonzero result ends the walk, so it stops as soon as the list is full.
  return l->count == kMaxMulticast ? 1 : 0;
}

}  // namespace

extern "C" void em_set_multi(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  const bool rev2_0 = hw->mac_type == em_82542_rev2_0;
  // The 82542 revision 2.0 has its receiver held in reset, with memory-write-invalidate off, while
  // the filter is changed. Both are undone at the end.
  if (rev2_0) {
    em_write_reg(hw, EM_RCTL, em_read_reg(hw, EM_RCTL) | EM_RCTL_RST);
    if (hw->pci_cmd_word & 0x10) em_pci_clear_mwi(hw);
    DELAY(5000);
  }
  // Allocated rather than put on the stack, since the addresses alone take 128 * 6 = 768 bytes.
  auto *list = static_cast<mc_list *>(malloc(sizeof(mc_list), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (list != nullptr) {
    if (adapter->ec.ed_802_filters != nullptr) (void)i802_filter_walk(adapter->ec.ed_802_filters, take_multicast, list);
    // A full list may have cut groups off, so the controller is told to pass all multicast
    // instead. Exactly 128 groups count as full.
    if (list->count == kMaxMulticast)
      em_write_reg(hw, EM_RCTL, em_read_reg(hw, EM_RCTL) | EM_RCTL_MPE);
    else
      em_mc_addr_list_update(hw, list->addrs, list->count, 0, 1);
    free(list, M_DEVBUF);
  } else {
    // Without room for the list every group passes.
    em_write_reg(hw, EM_RCTL, em_read_reg(hw, EM_RCTL) | EM_RCTL_MPE);
  }
  if (rev2_0) {
    em_write_reg(hw, EM_RCTL, em_read_reg(hw, EM_RCTL) & ~EM_RCTL_RST);
    DELAY(5000);
    if (hw->pci_cmd_word & 0x10) em_pci_set_mwi(hw);
  }
}

extern "C" void em_set_promisc(struct em_adapter *adapter) {
  em_hw *hw = &adapter->hw;
  const uint32_t status = adapter->ec.ed_ifd.ifd_status;
  uint32_t rctl = em_read_reg(hw, EM_RCTL);
  if (status & EM_IFD_PROMISC) {
    em_write_reg(hw, EM_RCTL, rctl | EM_RCTL_UPE | EM_RCTL_MPE);
    // With VME off the controller leaves tags in received frames, so a capture sees them. It also
    // stops inserting tags on transmit, which is why em_encap does it by hand.
    em_write_reg(hw, EM_CTRL, em_read_reg(hw, EM_CTRL) & ~EM_CTRL_VME);
    adapter->sw_vlan_insert = 1;
  } else if (status & EM_IFD_ALLMULTI) {
    em_write_reg(hw, EM_RCTL, (rctl | EM_RCTL_MPE) & ~EM_RCTL_UPE);
    adapter->sw_vlan_insert = 0;
  } else {
    adapter->sw_vlan_insert = 0;
  }
}

// ---- Bring-up ----

extern "C" void em_init_locked(struct em_adapter *adapter) {
  // Everything is rebuilt from a stopped port, so this serves for a first start and for a restart
  // alike. The caller holds the port mutex.
  em_stop(adapter);
  em_split_packet_buffer(adapter);
  if (em_hardware_init(adapter) != 0) {
    printf("em%d: Unable to initialize the hardware\n", adapter->unit);
    return;
  }
  em_enable_vlans(adapter);
  if (em_setup_transmit_structures(adapter) != 0) {
    printf("em%d: Could not setup transmit structures\n", adapter->unit);
    // em_stop is called again to undo the part of the bring-up already done.
    em_stop(adapter);
    return;
  }
  em_initialize_transmit_unit(adapter);
  em_set_multi(adapter);
  if (em_setup_receive_structures(adapter) != 0) {
    printf("em%d: Could not setup receive structures\n", adapter->unit);
    em_stop(adapter);
    return;
  }
  em_initialize_receive_unit(adapter);
  // Comes after the receive unit setup, because it reads the receive control register and adds its
  // bits to what is there.
  em_set_promisc(adapter);
  (void)callout_reset(&adapter->timer, hz, em_local_timer, adapter);
  em_clear_hw_cntrs(&adapter->hw);
  // Interrupts are enabled only once both rings and the filters are ready.
  em_enable_intr(adapter);
  adapter->hw.phy_reset_disable = 1;
}

extern "C" void em_init(void *arg) {
  auto *adapter = static_cast<em_adapter *>(arg);
  // For callers that do not hold the port mutex; those that do call em_init_locked directly.
  mtx_guard g(&adapter->mtx);
  em_init_locked(adapter);
}
