// The Yukon-2 data path: the descriptor memory, receive and transmit rings
// of 8-byte list elements, the board-wide status list through which the
// chip reports received frames and finished transmissions, the interrupt
// handler, start and stop of the adapter, the driver events of the common
// module and the recovery of stuck ports.

#include "dev/yk/if_ykvar.h"

#include "net/bpf_tap.h"
#include "net/if_dev.h"
#include "net/if_stats.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mbpool.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Moves frames between mbufs and the chip through circular lists of 8-byte elements in DMA memory.
// A packet block goes from a ring's free queue to its working queue when elements are written for
// a frame or buffer, and back when the status list reports on it. The interrupt handler works
// under the adapter lock: it walks the status list, restarts output, dispatches module events and
// refills the receive rings, then delivers received frames once that lock is released. Each ring
// has its own lock, taken after the status lock where both are held. Recovery empties the rings
// and the status list and starts them again.
MALLOC_DECLARE(M_YKMEM);

namespace {

constexpr uint32_t kPrefResetSet = 0x1, kPrefResetClr = 0x2, kPrefOpOn = 0x8, kStatClrIrq = 0x10;
constexpr int kTxInFlight = 128;
constexpr uint16_t kTpid = 0x8100, kEtherIp = 0x0800;
// Lengths here exclude the frame check sequence: 14 header bytes plus 1500 of payload make 1514.
// DoReceive allows 4 more for a tagged frame.
constexpr uint32_t kMaxFrame = 1514, kMinFrame = 60;
constexpr uint32_t kRxOk = 0x100, kRxErrors = 0x18FB;
constexpr unsigned kStatIerrors = 40, kStatOerrors = 48;
constexpr int kPortUp = 1, kPortDown = 2, kPortNeither = 0;


// The device that carries a port's frames: its own in dual-net mode, else
// the primary port's.
yk_softc *port_device(sk_ac *ac, int port) { return ac->PortSc[ac->DualNet ? port : 0]; }

// Stores the low byte first whatever the host's own order: 0x12345678 becomes 78 56 34 12.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }
// The top byte is widened before its shift because p[3] << 24 on a promoted int would reach the
// sign bit for bytes of 0x80 and up.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// ---- Message-block queues ----

void q_put(sk_packet_queue *q, sk_packet *p) {
  // Appending at the tail keeps the working queue in the order the elements were written, which
  // the completion code relies on when it matches reports to blocks.
  p->next = nullptr;
  if (q->tail != nullptr)
    q->tail->next = p;
  else
    q->head = p;
  q->tail = p;
  q->count++;
}

// Removes the oldest block, or returns null when the queue is empty.
sk_packet *q_take(sk_packet_queue *q) {
  sk_packet *p = q->head;
  if (p == nullptr) return nullptr;
  q->head = p->next;
  // A tail left pointing at the removed block would make the next q_put link behind it and lose
  // the new block.
  if (q->head == nullptr) q->tail = nullptr;
  q->count--;
  p->next = nullptr;
  return p;
}

// ---- Tables ----

struct load_result {
  bus_addr_t pa;
  int nseg;
};

// Callers load with DMA_NOWAIT, so this has run by the time the load returns. Just the first
// segment's address is kept; callers compare nseg with 1 to learn whether that address covers the
// whole buffer.
void load_cb(void *arg, bus_dma_segment_t *segs, int nseg, int error) {
  auto *r = static_cast<load_result *>(arg);
  r->nseg = error == 0 ? nseg : 0;
  if (error == 0 && nseg > 0) r->pa = segs[0].ds_addr;
}

// The count must be a power of two, because the indexes wrap by masking with count - 1. Nothing is
// undone here on failure: the table keeps what it has got, and BoardInitMem releases it through
// BoardFreeMem.
int alloc_table(sk_ac *ac, sk_le_table *t, uint32_t count, uint32_t pref, const char *lock_name, bool blocks) {
  t->count = count;
  t->pref = pref;
  if (bus_dmamem_alloc(ac->LeTag, reinterpret_cast<void **>(&t->va), DMA_NOWAIT | DMA_ZERO_FILL, &t->map) != 0) {
    t->va = nullptr;
    return ENOMEM;
  }
  t->tag = ac->LeTag;
  load_result r = {};
  if (bus_dmamap_load(ac->LeTag, t->map, t->va, count * 8, load_cb, &r, DMA_NOWAIT) != 0 || r.nseg == 0) {
    printf("dmamap load failed\n");
    return ENOMEM;
  }
  // The chip is given one base address and a last index for the list, so the memory must form a
  // single segment.
  if (r.nseg != 1) {
    printf("%s: LET memory non-contiguous\n", "fxp");
    return ENOMEM;
  }
  t->pa = r.pa;
  mtx_init(&t->mtx, lock_name, nullptr, MTX_DEF);
  // The status list is written by the chip and owns no frames, so it needs no packet blocks.
  if (!blocks) return 0;
  t->blocks = static_cast<sk_packet *>(malloc(sizeof(sk_packet) * count, M_YKMEM, M_NOWAIT | M_ZERO));
  if (t->blocks == nullptr) return ENOMEM;
  for (uint32_t i = 0; i < count; i++) {
    // Each block keeps its map until the table is freed, so the data path loads and unloads maps
    // without creating any.
    if (bus_dmamap_create(ac->PktTag, 0, &t->blocks[i].map) != 0) return ENOMEM;
    q_put(&t->free, &t->blocks[i]);
  }
  return 0;
}

// The block must already be off its queue. The map is unloaded before the mbuf is freed, so the
// memory is not given back while still mapped for the device. A block without an mbuf is just put
// back.
void release_packet(sk_ac *ac, sk_le_table *t, sk_packet *p) {
  if (p->m != nullptr) {
    bus_dmamap_unload(ac->PktTag, p->map);
    m_freem(p->m);
    p->m = nullptr;
  }
  q_put(&t->free, p);
}

// Releases every frame of a ring and forgets its indexes.
void clear_ring(sk_ac *ac, sk_le_table *t) {
  // A table that was not allocated has no element memory, and there is nothing to clear.
  if (t->va == nullptr) return;
  while (sk_packet *p = q_take(&t->working)) release_packet(ac, t, p);
  while (sk_packet *p = q_take(&t->waiting)) release_packet(ac, t, p);
  // The indexes return to 0 here while the chip still holds its own, so the prefetch unit has to
  // be loaded again before the ring is used.
  t->put = t->done = t->used = 0;
  t->bufs = 0;
  // With the remembered upper half at 0, a buffer below 4 GB needs no extra element and the first
  // one above it gets an upper-address element again.
  t->last_upper = 0;
  t->csum_pos = t->csum_start = 0;
  memset(t->va, 0, t->count * 8);
}

// Tests each resource separately because alloc_table may have stopped part way. The ring is
// cleared first so that no frame is still loaded in a map when the map is destroyed.
void free_table(sk_ac *ac, sk_le_table *t) {
  if (t->blocks != nullptr) {
    clear_ring(ac, t);
    for (uint32_t i = 0; i < t->count; i++)
      if (t->blocks[i].map != nullptr) (void)bus_dmamap_destroy(ac->PktTag, t->blocks[i].map);
    free(t->blocks, M_YKMEM);
  }
  if (t->va != nullptr) {
    bus_dmamap_unload(t->tag, t->map);
    bus_dmamem_free(t->tag, t->va, t->map);
  }
  if (mtx_initialized(&t->mtx)) mtx_destroy(&t->mtx);
  *t = {};
}

// Counts elements, not frames. The used count is kept apart from the indexes because put and done
// are equal both in an empty ring and in a full one.
uint32_t ring_free(const sk_le_table *t) { return t->count - t->used; }

uint8_t *element_at(sk_le_table *t, uint32_t i) { return t->va + 8 * i; }

// Writes one element at the put index and advances it.
void write_element(sk_le_table *t, uint32_t lo, uint16_t len, uint8_t ctrl, uint8_t op) {
  // Makes no check for room: callers compare ring_free with what they need first. The chip is told
  // of the element later, by write_put.
  uint8_t *e = element_at(t, t->put);
  put32(e, lo);
  put16(e + 4, len);
  e[6] = ctrl;
  e[7] = op;
  // Wraps by mask: with 8 elements, put goes from 7 to 0.
  t->put = (t->put + 1) & (t->count - 1);
  t->used++;
}

// An upper-address element before a buffer whose upper half changed.
int upper_for(sk_le_table *t, uint64_t addr, bool write) {
  // Returns the number of elements the upper half costs. For buffers at 0x123456000 and
  // 0x123458000 after a remembered upper half of 0, the first costs one element and the second
  // none, since both share upper half 1.
  const uint32_t upper = static_cast<uint32_t>(addr >> 32);
  if (upper == t->last_upper) return 0;
  if (write) {
    write_element(t, upper, 0, 0, YK_OP_UPPER_ADDR);
    t->last_upper = upper;
  }
  return 1;
}

// Publishes the elements up to put to the chip, so it must come after they have been written in
// full.
void write_put(sk_ac *ac, sk_le_table *t) { sk_write32(ac->IoBase, t->pref + YK_PREF_PUT, t->put); }

// Starts a port's rings afresh: empty, the prefetch units loaded, the
// receive ring filled.
void restart_rings(sk_ac *ac, int port) {
  // Takes no ring lock around the clearing and loading; SkGeStart uses it before it marks the
  // adapter running and opens the interrupt masks. Clearing comes first, so that put is 0 when the
  // unit is loaded.
  for (sk_le_table *t : {&ac->RxLe[port], &ac->TxLe[port]}) {
    clear_ring(ac, t);
    LoadPortLeTable(ac, t);
  }
  ac->RxFill[port](ac, port);
}

// The variant for an adapter that may be running: both ring locks are held, receive before
// transmit, while the rings are emptied and reloaded.
void restart_rings_locked(sk_ac *ac, int port) {
  {
    mtx_guard rg(&ac->RxLe[port].mtx);
    mtx_guard tg(&ac->TxLe[port].mtx);
    for (sk_le_table *t : {&ac->RxLe[port], &ac->TxLe[port]}) {
      clear_ring(ac, t);
      LoadPortLeTable(ac, t);
    }
  }
  // Runs after the guards have gone out of scope, because the fill routine takes the receive
  // ring's lock itself.
  ac->RxFill[port](ac, port);
}

void start_status_list(sk_ac *ac) {
  sk_le_table *s = &ac->StatusLe;
  s->done = s->put = 0;
  // Zeroed elements lack the ownership bit, so the status walk stops at once until the chip writes
  // new ones. Old contents would be taken for fresh reports.
  memset(s->va, 0, s->count * 8);
  sk_write32(ac->IoBase, YK_STAT_PUT_IDX, 0);
  SkGeY2InitStatBmu(ac, ac->IoBase, s->pa, static_cast<int>(s->count));
  // The timer value scales with the chip factor: 125 gives 781250 and 100 gives 625000.
  sk_write32(ac->IoBase, YK_STAT_ISR_TIMER, 6250u * static_cast<uint32_t>(ac->ChipFactor));
}

// Takes the module's parts through one level in a fixed order and stops at the first that fails,
// without undoing the earlier ones. SkGeStart calls it for levels 0, 1 and 2 in turn.
int SkGeHwInitLevel(sk_ac *ac, int level) {
  const yk_ioc_t io = ac->IoBase;
  if (SkGeInit(ac, io, level) != 0 || SkEventInit(ac, io, level) != 0 || SkAddrInit(ac, io, level) != 0 ||
      SkRlmtInit(ac, io, level) != 0 || SkTimerInit(ac, io, level) != 0)
    return -1;
  return 0;
}

// Sets the low word and leaves the high word 0, so it does not suit switch events, which carry the
// target port in the high word. The event takes effect when SkEventDispatcher next runs.
void queue_event(sk_ac *ac, uint32_t cls, uint32_t event, uint32_t value) {
  sk_ev_para p = {};
  p.u32[0] = value;
  SkEventQueue(ac, cls, event, p);
}

void SetRlmtMode(sk_ac *ac) {
  // The mode applies just to two ports serving one device.
  if (ac->NumPorts != 2 || ac->DualNet) return;
  const uint32_t flags = ac->PortSc[0] != nullptr ? ac->PortSc[0]->ec.ed_ifd.ifd_status : 0;
  // Without the check flag the mode is 1, even if the segment flag is set; check alone gives 3,
  // and both together give 7.
  const uint32_t mode = !(flags & YK_IFS_RLMT_CHECK) ? 1 : (flags & YK_IFS_RLMT_SEG) ? 7 : 3;
  queue_event(ac, SK_CLASS_RLMT, SK_EV_RLMT_MODE, mode);
  queue_event(ac, SK_CLASS_RLMT, SK_EV_RLMT_PREF_PORT, (flags & YK_IFS_RLMT_PREF) ? 1 : 0);
}

// The link state of a port's device, with a report of what changed.
void device_link(sk_ac *ac, int port, bool up) {
  // Outside dual-net mode both ports resolve to the primary device, while speed and duplex are
  // still read from the port passed in.
  yk_softc *sc = port_device(ac, port);
  if (sc == nullptr) return;
  ifd_t *ifd = &sc->ec.ed_ifd;
  uint32_t mask = 0;
  if (up) {
    // Converts Mb/s to bits per second in 64 bits: 1000 becomes 1000000000, and 10000 would no
    // longer fit in 32 bits.
    const uint64_t speed = static_cast<uint64_t>(ac->Speed[port]) * 1000000ull;
    const uint8_t duplex = ac->kit.Port[port].FullDuplex ? 2 : 1;
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags & ~YK_IFD_NOLINK);
    ifd->ifd_status &= ~YK_IFS_LINKDOWN;
    // The media data is handled as bytes, with the speed in the first 8 and the duplex at byte 14;
    // memcpy avoids any alignment demand.
    auto *b = reinterpret_cast<uint8_t *>(&ifd->ifd_media);
    uint64_t old;
    memcpy(&old, b, 8);
    // Bit 0x4 reports a change of speed or duplex. Going from 100 to 1000 Mb/s gives 0x4006;
    // coming up again with the same values gives 0x4002.
    mask = old != speed ? 0x4006 : 0x4002;
    memcpy(b, &speed, 8);
    if (b[14] != duplex) mask |= 0x4;
    b[14] = duplex;
    // The first link-up with nothing configured records its result as the configuration. The
    // duplex is then nonzero, so later link-ups leave these fields alone unless they are reset.
    if (sc->cfg_speed == 0 && sc->cfg_duplex == 0 && sc->cfg_media == 0) {
      sc->cfg_speed = speed;
      sc->cfg_duplex = duplex;
    }
  } else {
    ifd->ifd_flags = static_cast<uint16_t>(ifd->ifd_flags | YK_IFD_NOLINK);
    ifd->ifd_status |= YK_IFS_LINKDOWN;
    mask = 0x4002;
  }
  // The listeners may call back into the driver.
  const bool held = mtx_owned(&ac->AdapterLock);
  // Released just when this thread holds it, and retaken before returning. Other threads may run
  // in between, so a caller must not rely on adapter state it read before the call.
  if (held) mtx_unlock(&ac->AdapterLock);
  ifd_change(ifd, mask);
  if (held) mtx_lock(&ac->AdapterLock);
}

void update_mc(sk_ac *ac, int port) {
  yk_softc *sc = port_device(ac, port);
  if (sc != nullptr) qrv_yk_addr_filter(sc);
  (void)SkAddrMcUpdate(ac, ac->IoBase, port);
}

// ---- Receive ----

struct delivery_q {
  // One chain per device slot, linked through m_nextpkt. It is filled under the locks during the
  // status walk and emptied by deliver without the adapter lock.
  struct mbuf *head[SK_MAX_MACS], *tail[SK_MAX_MACS];
};

// Takes over the mbuf on each path: it is freed, handed to the module in an event, or chained for
// delivery.
void ReceiveFrame(sk_ac *ac, int port, struct mbuf *m, delivery_q *dq) {
  ac->kit.Port[port].RxFrames++;
  const uint8_t *dst = mtod(m, const uint8_t *);
  // Tested before the active-port rule, so link-check frames arriving on the standby port still
  // reach the module.
  if (memcmp(dst, SK_MODULE_MC_ADDR, 6) == 0 || memcmp(dst, SK_BRIDGE_ADDR, 6) == 0) {
    sk_rlmt_mbuf *r = SkDrvGetRlmtMbuf(ac, m, port);
    if (r == nullptr) {
      m_freem(m);
      return;
    }
    // The time is stamped when the source address differs from this port's own current address.
    if (memcmp(dst + 6, ac->kit.Port[port].CurrentAddr, 6) != 0) r->Time = SkOsGetTime(ac);
    sk_ev_para p = {};
    p.ptr = r;
    SkEventQueue(ac, SK_CLASS_RLMT, SK_EV_RLMT_FRAME, p);
    return;
  }
  // With two ports behind one device, ordinary frames from the standby port are discarded without
  // being counted as errors.
  if (!ac->DualNet && port != ac->kit.ActivePort) {
    m_freem(m);
    return;
  }
  yk_softc *sc = port_device(ac, port);
  if (sc == nullptr || !sc->late_attached) {
    m_freem(m);
    return;
  }
  m->m_nextpkt = nullptr;
  const int slot = ac->DualNet ? port : 0;
  if (dq->tail[slot] != nullptr)
    dq->tail[slot]->m_nextpkt = m;
  else
    dq->head[slot] = m;
  dq->tail[slot] = m;
}

// The frame's IP header checksum holds (frames that carry no IPv4 pass).
bool SyncCheck(const struct mbuf *m) {
  const uint8_t *p = mtod(m, const uint8_t *);
  // 34 is the 14-byte Ethernet header plus the smallest IPv4 header of 20. A tagged frame has
  // 0x8100 in the type field and so passes unchecked.
  if (m->m_len < 34 || (p[12] << 8 | p[13]) != kEtherIp) return true;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const unsigned ihl = (p[14] & 0xF) * 4u;
  if (ihl < 20 || 14 + ihl > static_cast<unsigned>(m->m_len)) return true;
  return SkCsCalculateChecksum(p + 14, ihl) == 0xFFFF;
}

// A received frame of the status list: false when the ring holds no
// buffer for it (the list and the ring disagree).
bool DoReceive(sk_ac *ac, int port, uint32_t status, uint16_t len, delivery_q *dq) {
  // The port comes from one bit of a status element, so it can name port 1 on a one-port board.
  // The false result makes the caller recover.
  if (port < 0 || port >= ac->NumPorts) return false;
  sk_le_table *t = &ac->RxLe[port];
  struct mbuf *head = nullptr, *tail = nullptr;
  int nbufs = 0;
  {
    mtx_guard g(&t->mtx);
    // Buffers in the order they were given, until the length is covered;
    // each holds at most its own length.
    uint32_t left = len;
    // Takes at least one buffer even for a length of 0, so that each frame report consumes a
    // buffer. It also ends when the ring runs out.
    while (nbufs == 0 || left > 0) {
      sk_packet *p = q_take(&t->working);
      if (p == nullptr) break;
      // The sync must precede the unload and any read of the data, so that the processor sees what
      // the device wrote.
      bus_dmamap_sync(ac->PktTag, p->map, DMA_SYNC_POST_READ);
      bus_dmamap_unload(ac->PktTag, p->map);
      struct mbuf *m = p->m;
      p->m = nullptr;
      // Moving to the block's end and subtracting its element count also gives back an
      // upper-address element written ahead of the buffer.
      t->done = p->end;
      t->used -= static_cast<uint32_t>(p->elements);
      t->bufs--;
      q_put(&t->free, p);
      // With buffers of 2000 bytes, a length of 3000 takes 2000 from the first and 1000 from the
      // second.
      const uint32_t take = left < p->len ? left : p->len;
      m->m_len = static_cast<int>(take);
      m->m_next = nullptr;
      if (tail != nullptr) {
        // In an mbuf chain the packet header belongs to the first mbuf alone, yet each receive
        // buffer was allocated with one.
        m->m_flags &= ~M_PKTHDR;
        tail->m_next = m;
      } else {
        head = m;
      }
      tail = m;
      left -= take;
      nbufs++;
    }
  }
  if (head == nullptr) return false;
  head->m_pkthdr.len = len;
  yk_softc *sc = port_device(ac, port);
  ifd_t *ifd = sc != nullptr ? &sc->ec.ed_ifd : nullptr;
  auto drop = [&] {
    m_freem(head);
    if (ifd != nullptr) yk_stat_add32(ifd, kStatIerrors, 1);
  };
  // A header failing the armed check is dropped before the length rules,
  // and it is no input error.
  if (ac->SyncCheck && !SyncCheck(head)) {
    m_freem(head);
    return true;
  }
  // A report longer than one buffer fits no frame accepted here. The frame is dropped and recovery
  // is queued, but the result stays true so that the status walk goes on.
  if (nbufs > 1) {
    drop();
    RequestRecover(ac);
    return true;
  }
  const uint8_t *p = mtod(head, const uint8_t *);
  // A tag adds 4 bytes, raising the limit from 1514 to 1518.
  const bool tagged = len >= 14 && (p[12] << 8 | p[13]) == kTpid;
  if (len < kMinFrame || len > kMaxFrame + (tagged ? 4 : 0)) {
    drop();
    return true;
  }
  // The upper half of the status repeats the length and must agree with the element: 0x003C0100
  // with a length of 60 passes, since 0x3C is 60, the good bit is set and no error bit is.
  const bool good = (status & kRxOk) && !(status & kRxErrors) && (status >> 16) == len;
  if (!good) {
    drop();
    return true;
  }
  // Broadcast and multicast marks are the Ethernet input's, taken from the
  // address; no receive checksum result is kept (nothing asks for one).
  ReceiveFrame(ac, port, head, dq);
  return true;
}

void DoTxComplete(sk_ac *ac, int port, uint32_t index) {
  if (port < 0 || port >= ac->NumPorts) return;
  sk_le_table *t = &ac->TxLe[port];
  mtx_guard g(&t->mtx);
  const uint32_t mask = t->count - 1;
  const uint32_t reach = (index - t->done) & mask;
  while (sk_packet *p = t->working.head) {
    const uint32_t at = (p->end - t->done) & mask;
    if (at == 0 || at > reach) break;
    (void)q_take(&t->working);
    t->done = p->end;
    // The count includes upper-address elements, so the room returned equals what the frame took
    // when it was written.
    t->used -= static_cast<uint32_t>(p->elements);
    release_packet(ac, t, p);
  }
}

void deliver(sk_ac *ac, delivery_q *dq) {
  for (int slot = 0; slot < SK_MAX_MACS; slot++) {
    yk_softc *sc = ac->PortSc[slot];
    while (struct mbuf *m = dq->head[slot]) {
      // The link is read and cleared before the frame is handed on, because the input routine then
      // owns the mbuf and may free it. The byte count is taken beforehand for the same reason.
      dq->head[slot] = m->m_nextpkt;
      m->m_nextpkt = nullptr;
      ifd_t *ifd = &sc->ec.ed_ifd;
      if (ifd->ifd_bpf != nullptr) bpf_ifdmtap(ifd, m, BPF_DIR_IN);
      yk_stat_add64(ifd, IFSTAT_IPACKETS, 1);
      yk_stat_add64(ifd, IFSTAT_IBYTES, static_cast<uint64_t>(m->m_pkthdr.len));
      if (ifd->ifd_ops.input != nullptr)
        ifd->ifd_ops.input(ifd, m);
      else
        m_freem(m);
    }
    dq->tail[slot] = nullptr;
  }
}

delivery_q *current_dq;

// ---- The receive FIFO watch ----

void PrepareReceiveFifo(sk_ac *ac) {
  // Opens a new watch interval at the end of an interrupt; a frame report in the status list sets
  // the flag again.
  for (int p = 0; p < ac->NumPorts; p++) ac->HasReceived[p] = false;
}

void CheckReceiveFifo(sk_ac *ac) {
  for (int p = 0; p < ac->NumPorts; p++) {
    // The two ports' FIFO registers lie 0x80 apart. A ring without posted buffers is not judged,
    // since data waiting in the FIFO is then to be expected.
    const uint32_t wp = sk_read32(ac->IoBase, YK_RX_FIFO_WP + 0x80u * static_cast<uint32_t>(p));
    const uint32_t rp = sk_read32(ac->IoBase, YK_RX_FIFO_RP + 0x80u * static_cast<uint32_t>(p));
    // Data waits in the FIFO and no frame came out of it: the receiver hangs.
    if (wp != rp && !ac->HasReceived[p] && ac->RxLe[p].bufs > 0) {
      RequestRecover(ac);
      // One request is enough, as recovery restarts all the ports.
      return;
    }
  }
}

}  // namespace

// ---- Board memory ----

extern "C" int BoardInitMem(struct sk_ac *ac) {
  mtx_init(&ac->StatusLock, "LE Status", nullptr, MTX_DEF);
  const char *rx_names[2] = {"yk rx ring 0", "yk rx ring 1"}, *tx_names[2] = {"yk tx ring 0", "yk tx ring 1"};
  for (int p = 0; p < ac->NumPorts; p++) {
    if (alloc_table(ac, &ac->RxLe[p], YK_RING_ELEMENTS, YK_PREF_RX[p], rx_names[p], true) != 0 ||
        alloc_table(ac, &ac->TxLe[p], YK_RING_ELEMENTS, YK_PREF_TX[p], tx_names[p], true) != 0) {
      BoardFreeMem(ac);
      return ENOMEM;
    }
    // Frames are refused until a link-up event installs XmitFrame.
    ac->XmitFrame[p] = NoXmitFrame;
    ac->RxFill[p] = FillRxLeTable;
    ac->Speed[p] = ac->NumPorts == 1 ? 100 : 1000;
  }
  if (alloc_table(ac, &ac->StatusLe, YK_STATUS_ELEMENTS, YK_STAT_CTRL, "yk status list", false) != 0) {
    BoardFreeMem(ac);
    return ENOMEM;
  }
  ac->RlmtFree = nullptr;
  // Counting down leaves the first buffer at the head of the free list.
  for (int i = YK_RLMT_BUFS - 1; i >= 0; i--) {
    ac->RlmtBufs[i] = {};
    ac->RlmtBufs[i].next_buf = ac->RlmtFree;
    ac->RlmtFree = &ac->RlmtBufs[i];
  }
  ac->ChipFactor = ac->kit.ChipId == YK_CHIP_FE ? 100 : 125;
  // Set last, because the interrupt handler and SkGeClear take it to mean that the tables exist.
  ac->BoardMemReady = 1;
  return 0;
}

extern "C" void BoardFreeMem(struct sk_ac *ac) {
  for (int p = 0; p < SK_MAX_MACS; p++) {
    free_table(ac, &ac->RxLe[p]);
    free_table(ac, &ac->TxLe[p]);
  }
  free_table(ac, &ac->StatusLe);
  if (mtx_initialized(&ac->StatusLock)) mtx_destroy(&ac->StatusLock);
  ac->BoardMemReady = 0;
}

// ---- Driver init, start and stop ----

extern "C" int SkGeDrvInit(struct ykc_softc *ykc) {
  sk_ac *ac = &ykc->ac;
  if (SkGeInitAssignRamToQueues(ac, ac->kit.ActivePort, ac->DualNet) != 0) return ENXIO;
  // The handler may be called as soon as it is hooked; until SkGeStart sets the running flag it
  // just acknowledges and returns.
  if (int e = bus_setup_intr(ykc->dev, ykc->irq, INTR_TYPE_NET | INTR_MPSAFE, Yk2IntServiceRoutine, ykc, &ykc->ih);
      e != 0) {
    ykc->ih = nullptr;
    device_printf(ykc->dev, "could not set up the interrupt\n");
    return e;
  }
  static constexpr uint32_t kRegs[SK_MAX_MACS][3] = {{1096, 1098, 1084}, {1224, 1226, 1212}};
  for (int p = 0; p < ac->NumPorts; p++) memcpy(ac->PortRegs[p], kRegs[p], sizeof kRegs[p]);
  return 0;
}

extern "C" void SkGeDrvUnInit(struct ykc_softc *ykc) {
  if (ykc->ih != nullptr) (void)bus_teardown_intr(ykc->dev, ykc->irq, ykc->ih);
  // Clearing the handle makes a second call do nothing.
  ykc->ih = nullptr;
}

extern "C" void LoadPortLeTable(struct sk_ac *ac, struct sk_le_table *t) {
  const yk_ioc_t io = ac->IoBase;
  sk_write32(io, t->pref + YK_PREF_CTRL, kPrefResetSet);
  sk_write32(io, t->pref + YK_PREF_CTRL, kPrefResetClr);
  sk_write32(io, t->pref + YK_PREF_ADDR_LO, t->pa);
  // The upper address half is written as 0, so the list's address must fit in 32 bits.
  sk_write32(io, t->pref + YK_PREF_ADDR_HI, 0);
  sk_write32(io, t->pref + YK_PREF_LAST, t->count - 1);
  sk_write32(io, t->pref + YK_PREF_CTRL, kPrefOpOn);
  if (t->put != 0) write_put(ac, t);
  // Until this is set, FillRxLeTable returns without posting buffers.
  t->active = true;
}

extern "C" int SkGeStart(struct ykc_softc *ykc) {
  sk_ac *ac = &ykc->ac;
  // Returns success without starting anything when the adapter is not attached and hooked, or is
  // already running.
  if ((ykc->flags & (YKC_ATTACHED | YKC_INTR_HOOKED)) != (YKC_ATTACHED | YKC_INTR_HOOKED) ||
      (ykc->flags & YKC_RUNNING))
    return 0;
  // The module's start-up levels reset the chip: keep what the ports were
  // told of their addresses.
  uint8_t current[SK_MAX_MACS][6];
  for (int p = 0; p < SK_MAX_MACS; p++) memcpy(current[p], ac->kit.Port[p].CurrentAddr, 6);
  if (SkGeHwInitLevel(ac, 0) != 0 || SkGeHwInitLevel(ac, 1) != 0) return -1;
  for (int p = 0; p < ac->NumPorts; p++) {
    // Put back between levels 1 and 2, together with the media settings, so that level 2 runs with
    // the driver's values in place.
    memcpy(ac->kit.Port[p].CurrentAddr, current[p], 6);
    if (yk_softc *sc = ac->PortSc[p]) qrv_yk_media_to_kit(sc);
  }
  if (SkGeHwInitLevel(ac, 2) != 0) return -1;
  for (int p = 0; p < ac->NumPorts; p++) {
    (void)SkGeInitPort(ac, ac->IoBase, p);
    restart_rings(ac, p);
  }
  start_status_list(ac);
  for (int p = 0; p < ac->NumPorts; p++) {
    yk_softc *sc = port_device(ac, p);
    // An MTU of 1500 gives mode 1, and 1501 or more gives mode 3. Outside dual-net mode both ports
    // follow the primary device.
    ac->RxMode[p] = sc != nullptr && sc->ec.ed_ifd.ifd_mtu >= 1501 ? 3 : 1;
  }
  if (ac->DualNet) queue_event(ac, SK_CLASS_RLMT, SK_EV_RLMT_NETS, 2);
  // The mode and net events are queued ahead of the start event, and one dispatcher call then
  // handles the batch.
  SetRlmtMode(ac);
  queue_event(ac, SK_CLASS_RLMT, SK_EV_RLMT_START, 0);
  if (ac->DualNet) queue_event(ac, SK_CLASS_RLMT, SK_EV_RLMT_START, 1);
  (void)SkEventDispatcher(ac, ac->IoBase);
  if (ac->PendingAddrOverride) {
    for (int p = 0; p < ac->NumPorts; p++)
      (void)SkAddrOverride(ac, ac->IoBase, p, ac->kit.Port[p].CurrentAddr, 1);
    ac->PendingAddrOverride = false;
  }
  // Set before the masks are opened; otherwise the first interrupt would find the adapter not
  // running and leave its status elements unprocessed.
  ykc->flags |= YKC_RUNNING;
  sk_write32(ac->IoBase, YK_B0_IMSK, YK_IMSK_Y2);
  sk_write32(ac->IoBase, YK_B0_HWE_IMSK, YK_HWE_IMSK_Y2);
  return 0;
}

extern "C" void SkGeStop(struct ykc_softc *ykc) {
  sk_ac *ac = &ykc->ac;
  if (!(ykc->flags & YKC_RUNNING)) return;
  for (int p = 0; p < ac->NumPorts; p++) {
    (void)SkAddrMcClear(ac, ac->IoBase, p, 0);
    (void)SkAddrMcUpdate(ac, ac->IoBase, p);
    (void)SkAddrPromiscuousChange(ac, ac->IoBase, p, 0);
    ac->PromState[p] = 0;
  }
  // Interrupts are masked before the ports stop and the rings are emptied below.
  sk_write32(ac->IoBase, YK_B0_IMSK, 0);
  for (int p = 0; p < ac->NumPorts; p++) {
    SkGeStopPort(ac, ac->IoBase, p, 3);
    ac->XmitFrame[p] = NoXmitFrame;
  }
  // The stop events are dispatched before SkGeDeInit, while the module's hardware state is still
  // up.
  queue_event(ac, SK_CLASS_RLMT, SK_EV_RLMT_STOP, 0);
  if (ac->DualNet) queue_event(ac, SK_CLASS_RLMT, SK_EV_RLMT_STOP, 1);
  (void)SkEventDispatcher(ac, ac->IoBase);
  SkGeDeInit(ac, ac->IoBase);
  SkGeClear(ac);
  ykc->flags &= ~YKC_RUNNING;
}

// Frees the frames held by the rings without touching chip registers, so the prefetch units must
// be loaded again before reuse. The status lock comes before the ring locks, as in the status
// walk; the reverse order could deadlock.
extern "C" void SkGeClear(struct sk_ac *ac) {
  if (!ac->BoardMemReady) return;
  mtx_guard sg(&ac->StatusLock);
  for (int p = 0; p < ac->NumPorts; p++) {
    mtx_guard rg(&ac->RxLe[p].mtx);
    mtx_guard tg(&ac->TxLe[p].mtx);
    clear_ring(ac, &ac->RxLe[p]);
    clear_ring(ac, &ac->TxLe[p]);
  }
  ac->StatusLe.done = 0;
  memset(ac->StatusLe.va, 0, ac->StatusLe.count * 8);
}

// ---- Transmit ----

extern "C" int NoXmitFrame(struct sk_ac *, int, struct mbuf *m, int) {
  m_freem(m);
  return -1;
}

namespace {

// The packet's segments in the block's map: their count, 0 on failure
// (nothing left mapped).
int SkGeScGt(sk_ac *ac, sk_packet *p, struct mbuf *m, bus_dma_segment_t *segs) {
  int nsegs = 0;
  if (bus_dmamap_load_mbuf_sg(ac->PktTag, p->map, m, segs, &nsegs, DMA_NOWAIT) != 0) {
    printf("%s: address conversion failure\n", "fxp");
    return 0;
  }
  // The tag may map more segments than a frame may use, so the load can succeed and still have to
  // be undone here.
  if (nsegs > YK_TX_MAX_SEGS) {
    printf("%s: address conversion failure nSegs %d\n", "fxp", nsegs);
    bus_dmamap_unload(ac->PktTag, p->map);
    return 0;
  }
  bus_dmamap_sync(ac->PktTag, p->map, DMA_SYNC_PRE_WRITE);
  return nsegs;
}

// Writes a frame's elements, an upper-address element before any buffer
// whose upper half changed: false (nothing written) when they do not all fit.
bool GiveTxBufferToHw(sk_le_table *t, const bus_dma_segment_t *segs, int nsegs) {
  // A first pass counts without writing, so a refusal leaves the ring untouched. Three segments
  // with upper halves 0, 1, 1 after a remembered 0 need 4 elements: three buffers and one upper
  // address.
  uint32_t need = 0, upper = t->last_upper;
  for (int i = 0; i < nsegs; i++) {
    const uint32_t u = static_cast<uint32_t>(static_cast<uint64_t>(segs[i].ds_addr) >> 32);
    if (u != upper) need++, upper = u;
    need++;
  }
  if (ring_free(t) < need) return false;
  for (int i = 0; i < nsegs; i++) {
    (void)upper_for(t, segs[i].ds_addr, true);
    // Bit 0x80 marks the frame's last buffer; a frame of one segment carries it on its first.
    const uint8_t ctrl = i == nsegs - 1 ? 0x80 : 0;
    write_element(t, segs[i].ds_addr, static_cast<uint16_t>(segs[i].ds_len), ctrl,
                  i == 0 ? YK_OP_BUFFER : YK_OP_BUFFER_NEXT);
  }
  return true;
}

}  // namespace

// The packet header of this system carries no checksum request, so no
// checksum-position element is ever written and no buffer asks for one.
extern "C" int XmitFrame(struct sk_ac *ac, int port, struct mbuf *m, int) {
  // A positive result means the ring owns the mbuf until its transmission is reported or the ring
  // is cleared. A result of 0 means it was not taken and stays with the caller.
  sk_le_table *t = &ac->TxLe[port];
  mtx_guard g(&t->mtx);
  if (t->working.count >= kTxInFlight || t->free.head == nullptr) return 0;
  // The block is just looked at here and leaves the free queue once mapping and writing have
  // succeeded, so the failure paths need not put it back.
  sk_packet *p = t->free.head;
  bus_dma_segment_t segs[YK_PKT_MAX_SEGS];  // as many as the tag maps
  const int nsegs = SkGeScGt(ac, p, m, segs);
  if (nsegs == 0) return 0;
  const uint32_t start_used = t->used;
  if (!GiveTxBufferToHw(t, segs, nsegs)) {
    bus_dmamap_unload(ac->PktTag, p->map);
    return 0;
  }
  (void)q_take(&t->free);
  p->m = m;
  p->port = port;
  p->elements = static_cast<int>(t->used - start_used);
  // Holds the index just past the frame's last element, for comparison with the position the chip
  // reports.
  p->end = t->put;
  q_put(&t->working, p);
  // The chip is told after the block is on the working queue, so that a completion finds it there.
  write_put(ac, t);
  // An empty frame still returns 1, because 0 would tell the caller that the mbuf was not taken.
  return m->m_pkthdr.len > 0 ? m->m_pkthdr.len : 1;
}

// ---- Receive refill ----

extern "C" void FillRxLeTable(struct sk_ac *ac, int port) {
  sk_le_table *t = &ac->RxLe[port];
  mtx_guard g(&t->mtx);
  if (!t->active) return;
  bool wrote = false;
  // Two free elements are required because a buffer may need an upper-address element in front of
  // it.
  while (t->bufs < YK_RX_MAX_BUFS && ring_free(t) >= 2 && t->free.head != nullptr) {
    struct mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    // Running out of clusters is not an error: the interrupt handler calls the fill routine again
    // on a later pass.
    if (m == nullptr) break;
    sk_packet *p = t->free.head;
    load_result r = {};
    // The buffer gets one buffer element, so it must map to a single segment; a mapping of several
    // is undone.
    if (bus_dmamap_load(ac->PktTag, p->map, m->m_data, YK_RX_BUF_SIZE, load_cb, &r, DMA_NOWAIT) != 0 || r.nseg != 1) {
      if (r.nseg != 0) bus_dmamap_unload(ac->PktTag, p->map);
      m_freem(m);
      break;
    }
    bus_dmamap_sync(ac->PktTag, p->map, DMA_SYNC_PRE_READ);
    (void)q_take(&t->free);
    const uint32_t before = t->used;
    (void)upper_for(t, r.pa, true);
    write_element(t, r.pa, static_cast<uint16_t>(YK_RX_BUF_SIZE), 0x40, YK_OP_BUFFER);
    p->m = m;
    p->port = port;
    p->len = YK_RX_BUF_SIZE;
    p->elements = static_cast<int>(t->used - before);
    p->end = t->put;
    q_put(&t->working, p);
    t->bufs++;
    wrote = true;
  }
  // One register write publishes the whole batch.
  if (wrote) write_put(ac, t);
}

extern "C" void CsumRxLeTable(struct sk_ac *ac, int port) {
  sk_le_table *t = &ac->RxLe[port];
  {
    mtx_guard g(&t->mtx);
    if (!ac->RxCsumStartWritten[port] && ring_free(t) >= 1) {
      uint8_t *e = element_at(t, t->put);
      put16(e, 34);
      put16(e + 2, 34);
      put16(e + 4, 0);
      e[6] = 0;
      e[7] = YK_OP_RX_CSUM_START;
      t->put = (t->put + 1) & (t->count - 1);
      t->used++;
      ac->RxCsumStartWritten[port] = true;
    }
  }
  // Called after the guard's scope has ended, as it takes the same ring lock.
  FillRxLeTable(ac, port);
}

// ---- Status list and interrupt ----

extern "C" void ProcessStatusList(struct sk_ac *ac) {
  sk_le_table *s = &ac->StatusLe;
  bool invalid = false;
  {
    mtx_guard g(&ac->StatusLock);
    // The interrupt is cleared before the walk, so that reports arriving during it can raise a new
    // one.
    sk_write32(ac->IoBase, YK_STAT_CTRL, kStatClrIrq);
    uint8_t last = 0;
    // Limits one call to a single lap of the list, even if the chip keeps adding elements.
    for (uint32_t guard = 0; guard < s->count; guard++) {
      uint8_t *e = element_at(s, s->done);
      const uint8_t op = e[7];
      if (!(op & YK_HW_OWNED)) break;
      const uint8_t code = op & 0x7F;
      const int port = e[6] & 1;
      bool ok = true;
      // Receive reports must cycle through stamp, checksums and frame. The first one seen in a
      // call may be any of them, as a sequence can be split between interrupts. Transmit reports
      // leave the remembered code alone and may come in between: stamp, checksums, done, frame is
      // accepted, while stamp followed by frame is not.
      auto follows = [&](uint8_t expected) {
        if (last != 0 && last != expected) ok = false;
        last = code;
      };
      switch (code) {
        case YK_OP_RX_CSUMS:
          follows(YK_OP_RX_STAMP);
          ac->RxChecksum[port][0] = le16(e);
          ac->RxChecksum[port][1] = le16(e + 2);
          break;
        case YK_OP_RX_FRAME:
          follows(YK_OP_RX_CSUMS);
          if (!ok) break;
          ac->RxEvents++;
          ac->HasReceived[port] = true;
          // A frame the ring holds no buffer for means the list is broken: the ports recover.
          if (!DoReceive(ac, port, le32(e), le16(e + 4), current_dq)) ok = false;
          break;
        case YK_OP_RX_STAMP: follows(YK_OP_RX_FRAME); break;
        case YK_OP_TX_DONE:
          ac->TxIndexEvents++;
          DoTxComplete(ac, port, le32(e) & (ac->TxLe[port].count - 1));
          break;
        default: ok = false; break;
      }
      // Drops the ownership bit, so that the element is not taken for a new report on the next
      // lap.
      e[7] = 0;
      s->done = (s->done + 1) & (s->count - 1);
      if (!ok) {
        ac->InvalidStatus++;
        invalid = true;
        break;
      }
    }
  }
  // Recovery takes the status lock itself, so it must wait until the guard above has released it.
  if (invalid) SkGePortRecover(ac);
}

extern "C" void Yk2IntServiceRoutine(void *arg) {
  auto *ykc = static_cast<ykc_softc *>(arg);
  sk_ac *ac = &ykc->ac;
  const yk_ioc_t io = ac->IoBase;
  delivery_q dq = {};
  {
    mtx_guard g(&ac->AdapterLock);
    if (!(ykc->flags & YKC_RUNNING) || !ac->BoardMemReady) {
      (void)sk_read32(io, YK_B0_Y2_SP_ISRC);
      sk_write32(io, YK_B0_Y2_SP_ICR, 2);
      return;
    }
    const uint32_t source = sk_read32(io, YK_B0_Y2_SP_ISRC);
    if (source == 0) {
      sk_write32(io, YK_B0_Y2_SP_ICR, 2);
      return;
    }
    const uint32_t main = sk_read32(io, YK_B0_ISRC);
    current_dq = &dq;
    ProcessStatusList(ac);
    // The pointer refers to this call's stack and must not outlive it.
    current_dq = nullptr;
    // An armed header check lasts for one status walk; it is armed again further down.
    ac->SyncCheck = 0;
    for (int p = 0; p < ac->NumPorts; p++) {
      // Outside dual-net mode the single device is served once, on the first turn, using the
      // active port's ring.
      yk_softc *sc = ac->DualNet ? ac->PortSc[p] : (p == 0 ? ac->PortSc[0] : nullptr);
      if (sc == nullptr || !(sc->ec.ed_ifd.ifd_flags & YK_IFD_RUNNING)) continue;
      // Output stays blocked while that ring is full; a later interrupt tries again.
      if (ring_free(&ac->TxLe[ac->DualNet ? p : ac->kit.ActivePort]) < 1) continue;
      sc->ec.ed_ifd.ifd_flags = static_cast<uint16_t>(sc->ec.ed_ifd.ifd_flags & ~YK_IFD_OACTIVE);
      SkGeOutput(sc);
    }
    if (main & ~YK_IS_STAT_BMU) {
      SkGeSirqIsr(ac, io, main);
      // Each second special interrupt arms the IP header check for the next status walk.
      if (++ac->SpecialIrqs % 2 == 0) ac->SyncCheck = 1;
      // Must come after the status walk, which sets the received flags, and before
      // PrepareReceiveFifo clears them.
      CheckReceiveFifo(ac);
    }
    PrepareReceiveFifo(ac);
    (void)SkEventDispatcher(ac, io);
    // Refilling after the dispatcher also covers rings that an event has just restarted.
    for (int p = 0; p < ac->NumPorts; p++) ac->RxFill[p](ac, p);
    sk_write32(io, YK_B0_Y2_SP_ICR, 2);
  }
  // Outside the adapter lock, because the input routines may call back into the driver.
  deliver(ac, &dq);
}

// ---- Events ----

namespace {

void switch_ports(sk_ac *ac, int from, int to) {
  const yk_ioc_t io = ac->IoBase;
  ac->PortState[from] = kPortDown;
  // Sending is refused on all ports while the rings are rebuilt; frames offered meanwhile are
  // freed.
  for (int p = 0; p < ac->NumPorts; p++) ac->XmitFrame[p] = NoXmitFrame;
  (void)SkGeInitAssignRamToQueues(ac, to, ac->DualNet);
  // Both ports are set up again, because the chip's RAM has just been divided anew for the new
  // active port.
  for (int p : {from, to}) {
    (void)SkGeInitPort(ac, io, p);
    restart_rings_locked(ac, p);
  }
  (void)SkAddrSwap(ac, io, from, to);
  for (int p : {from, to}) {
    (void)SkAddrMcUpdate(ac, io, p);
    SkMacRxTxEnable(ac, io, p);
  }
  ac->kit.ActivePort = to;
  ac->XmitFrame[to] = XmitFrame;
  ac->PortState[to] = kPortUp;
}

}  // namespace

extern "C" void SkGePortReset(struct sk_ac *ac, int port) {
  if (port < 0 || port >= ac->NumPorts) return;
  SkGeStopPort(ac, ac->IoBase, port, 3);
  (void)SkGeInitPort(ac, ac->IoBase, port);
  update_mc(ac, port);
  restart_rings_locked(ac, port);
  // Enabled last, when the address filter is loaded and the receive ring has been refilled.
  SkMacRxTxEnable(ac, ac->IoBase, port);
}

extern "C" void RequestRecover(struct sk_ac *ac) {
  // Only counts and queues, so it can be called during the status walk, where SkGePortRecover
  // would block on the status lock already held.
  ac->RecoverCount++;
  queue_event(ac, SK_CLASS_DRV, SK_EV_RECOVER, 0);
}

extern "C" int SkGeDrvEvent(struct sk_ac *ac, yk_ioc_t io, uint32_t event, union sk_ev_para para) {
  // For the send event the parameter is a pointer, so the port and its check mean nothing there;
  // that case takes the port from the buffer.
  const int port = static_cast<int>(para.u32[0]);
  const bool valid = port >= 0 && port < ac->NumPorts;
  switch (event) {
    case SK_EV_PORT_RESET:
      if (valid) SkGePortReset(ac, port);
      break;
    case SK_EV_LINK_UP: {
      if (!valid) break;
      bool up, full;
      int speed;
      SkGeLinkStatus(ac, io, port, &up, &speed, &full);
      ac->kit.Port[port].FullDuplex = full;
      if (!ac->DualNet) {
        // Switching first makes the new port active before the speed is stored and the device's
        // link is reported.
        if (port != ac->kit.ActivePort) switch_ports(ac, ac->kit.ActivePort, port);
        // The standby port may send too, so that the module's own frames can leave on either port.
        for (int p = 0; p < ac->NumPorts; p++) ac->XmitFrame[p] = XmitFrame;
        ac->Speed[ac->kit.ActivePort] = speed;
        // The one device follows the net's link.
        device_link(ac, ac->kit.ActivePort, true);
      } else {
        ac->XmitFrame[port] = XmitFrame;
        ac->Speed[port] = speed;
        device_link(ac, port, true);
      }
      ac->PortState[port] = kPortUp;
      update_mc(ac, port);
      break;
    }
    case SK_EV_LINK_DOWN:
      if (!valid) break;
      if (ac->DualNet) {
        ac->XmitFrame[port] = NoXmitFrame;
        device_link(ac, port, false);
      } else {
        for (int p = 0; p < ac->NumPorts; p++) ac->XmitFrame[p] = NoXmitFrame;
        device_link(ac, port, false);
      }
      ac->PortState[port] = kPortDown;
      break;
    case SK_EV_SWITCH_SOFT:
    case SK_EV_SWITCH_HARD:
    case SK_EV_SWITCH_OTHER: {
      const int to = static_cast<int>(para.u32[1]);
      // The low word names the port to leave and the high word the port to take over. Equal or
      // out-of-range ports are ignored.
      if (valid && to >= 0 && to < ac->NumPorts && to != port) switch_ports(ac, port, to);
      break;
    }
    case SK_EV_RLMT_SEND: {
      auto *r = static_cast<sk_rlmt_mbuf *>(para.ptr);
      if (r == nullptr) break;
      struct mbuf *m = r->frame;
      // The frame is detached before the buffer is given back, because its ownership passes to the
      // send routine.
      r->frame = nullptr;
      if (m != nullptr) {
        m->m_len = m->m_pkthdr.len = static_cast<int>(r->length);
        const int p = r->port_index >= 0 && r->port_index < ac->NumPorts ? r->port_index : 0;
        // Only 0 means the frame was not taken. NoXmitFrame has already freed it when it returns
        // -1, so testing for anything but success would free it twice.
        if (ac->XmitFrame[p](ac, p, m, 0) == 0) m_freem(m);
      }
      SkDrvFreeRlmtMbuf(ac, io, r);
      break;
    }
    case SK_EV_MASK_OFF: sk_write32(io, YK_B0_IMSK, 0); break;
    case SK_EV_PORT_NEITHER:
      if (valid) ac->PortState[port] = kPortNeither;
      break;
    case SK_EV_RECOVER: SkGePortRecover(ac); break;
    default: break;  // 0 and 10-99: nothing
  }
  return 0;
}

extern "C" void SkGePortRecover(struct sk_ac *ac) {
  const yk_ioc_t io = ac->IoBase;
  ac->Recovering = 1;
  ac->Recoveries++;
  {
    // The caller must hold neither the status lock nor a ring lock. The status lock stays held
    // over all ports, so that no status walk runs while their rings are emptied.
    mtx_guard sg(&ac->StatusLock);
    for (int p = 0; p < ac->NumPorts; p++) {
      mtx_guard rg(&ac->RxLe[p].mtx);
      mtx_guard tg(&ac->TxLe[p].mtx);
      ac->PortState[p] = kPortDown;
      // Gives the receive FIFO up to ten reads to drain, then goes on whether or not it is empty.
      for (int i = 0; i < 10; i++) {
        const uint32_t wp = sk_read32(io, YK_RX_FIFO_WP + 0x80u * static_cast<uint32_t>(p));
        const uint32_t rp = sk_read32(io, YK_RX_FIFO_RP + 0x80u * static_cast<uint32_t>(p));
        if (wp == rp) break;
      }
      SkGeStopPort(ac, io, p, 3);
      // The status unit serves all ports, so it is reset just once, after the last port has
      // stopped.
      if (p == ac->NumPorts - 1) sk_write32(io, YK_STAT_CTRL, kPrefResetSet);
      clear_ring(ac, &ac->RxLe[p]);
      clear_ring(ac, &ac->TxLe[p]);
    }
    if (SkYuk2RxBmuNeedsRestart(ac))
      for (int p = 0; p < ac->NumPorts; p++) SkYuk2RestartRxBmu(ac, io, p);
    ac->RecoverCount = 0;
    ac->SyncCheck = 0;
  }
  // Counts down so that the status list restarts on the first turn, before any port is enabled and
  // can report into it.
  for (int p = ac->NumPorts - 1; p >= 0; p--) {
    ac->RxChecksum[p][0] = ac->RxChecksum[p][1] = 0;
    if (p == ac->NumPorts - 1) {
      mtx_guard sg(&ac->StatusLock);
      start_status_list(ac);
      sk_write32(io, YK_STAT_RESTART, 4);
    }
    (void)SkGeInitPort(ac, io, p);
    // Takes the ring locks itself, which is why this second stage runs outside those of the first.
    restart_rings_locked(ac, p);
    update_mc(ac, p);
    SkMacRxTxEnable(ac, io, p);
    ac->PortState[p] = kPortUp;
  }
  ac->Recovering = 0;
}

namespace {

// A frame of the module's own sent on its port.
int SpecialTx(sk_ac *ac, int port, sk_rlmt_mbuf *r) {
  // Goes straight through the event handler instead of the queue, so the frame is offered to the
  // ring before this returns. The result is 0 even when the frame was dropped, and the buffer has
  // been given back either way.
  r->port_index = port;
  sk_ev_para p = {};
  p.ptr = r;
  return SkGeDrvEvent(ac, ac->IoBase, SK_EV_RLMT_SEND, p);
}

// Counts frames, not elements, and reads without the ring's lock, so the value may already be out
// of date. An invalid port gives 0.
int TxQueueLevel(sk_ac *ac, int port) { return port >= 0 && port < ac->NumPorts ? ac->TxLe[port].working.count : 0; }

void CsSetReceiveFlags(sk_ac *ac, int port) {
  if (port < 0 || port >= ac->NumPorts) return;
  ac->RxCsum[port] = true;
  // Takes effect the next time the ring is filled, since callers reach the fill routine through
  // this pointer.
  ac->RxFill[port] = CsumRxLeTable;
}

}  // namespace

// Filled by position, so the order must match the members of sk_ge_family.
const struct sk_ge_family SkGeYukon2 = {
    BoardInitMem, BoardFreeMem, SkGeDrvInit,  SkGeDrvUnInit,   SkGeStart,        SkGeStop,
    SkGeClear,    SpecialTx,    SkGeDrvEvent, TxQueueLevel,    SkGePortRecover,  CsSetReceiveFlags,
};
