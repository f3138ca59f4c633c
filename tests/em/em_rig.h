#pragma once
// A running PRO/1000 port over one controller of the board's model, as
// init leaves it with its link up: its rings in host memory that the model
// reaches (em_dma.h), the frames it delivers kept in `in`; and frames to
// send or to arrive.

#include <cstring>
#include <memory>
#include <vector>

#include "em_dma.h"
#include "em_port.h"
#include "mbuf/mbuf_zones.h"
#include "dev/em/if_emvar.h"
#include "net/if_dl.h"
#include "sys/mbuf.h"

namespace em_rig {

using bytes = std::vector<uint8_t>;

inline std::vector<bytes> *delivered;

inline void capture_input(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  if (delivered != nullptr) delivered->push_back(b);
  m_freem(m);
}

// A frame to dst of len bytes with a type
// and a counting payload.
inline bytes frame(size_t len, const uint8_t *dst, uint8_t seed = 0) {
  bytes f(len);
  memcpy(f.data(), dst, 6);
  const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(f.data() + 6, src, 6);
  f[12] = 0x08, f[13] = 0x00;
  for (size_t i = 14; i < len; i++) f[i] = static_cast<uint8_t>(i * 7 + seed);
  return f;
}

inline struct mbuf *packet(const bytes &f) { return m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr); }

// A running port over a plugged controller with its link up, as init
// leaves it; the received frames are kept in `in`.
struct Rig {
  explicit Rig(const em_fixture::port_spec &s, uint16_t descs = 256) : port(s) {
    em_dma::use();
    port.model->link_up = true;
    port.model->speed = 1000;
    port.model->full_duplex = true;
    a = std::make_unique<em_adapter>();
    memset(a.get(), 0, sizeof(em_adapter));
    a->osdep = *port.hw.back;
    a->hw = port.hw;
    a->hw.back = &a->osdep;
    callout_init(&a->timer, 1);
    callout_init(&a->tx_fifo_timer, 1);
    callout_init(&a->tnp_purge_timer, 1);
    mtx_init(&a->mtx, "em0", "network driver", MTX_DEF);
    em_hw_defaults(a.get());
    em_int_delay_defaults(a.get());
    a->num_tx_desc = a->num_rx_desc = descs;
    EXPECT_EQ(em_read_mac_addr(&a->hw), 0);
    memcpy(a->ec.ed_hwaddr + SDL_DATA, a->hw.mac_addr, 6);
    memcpy(mac, a->hw.mac_addr, 6);
    ifd_t *ifd = &a->ec.ed_ifd;
    ifd->ifd_mtu = 1514;
    ifd->ifd_flags = EM_IFD_SETUP;
    ifd->ifd_ops.input = capture_input;
    const bus_size_t ring = (descs * 16u + 127) & ~127u;
    EXPECT_EQ(em_dma_malloc(a.get(), ring, &a->txdma, 0), 0);
    EXPECT_EQ(em_dma_malloc(a.get(), ring, &a->rxdma, 0), 0);
    a->tx_desc_base = static_cast<em_tx_desc *>(a->txdma.dma_vaddr);
    a->rx_desc_base = static_cast<em_rx_desc *>(a->rxdma.dma_vaddr);
    em_setup_send_queue(a.get());
    a->late_attached = 1;
    delivered = &in;
    packs_before = uma_zone_in_use(zone_pack);
    em_init(a.get());
  }
  ~Rig() {
    mtx_lock(&a->mtx);
    em_stop(a.get());
    mtx_unlock(&a->mtx);
    while (struct mbuf *m = a->snd.ifq_head) {
      a->snd.ifq_head = m->m_nextpkt;
      m_freem(m);
    }
    em_dma_free(a.get(), &a->txdma);
    em_dma_free(a.get(), &a->rxdma);
    mtx_destroy(&a->snd.ifq_mtx);
    mtx_destroy(&a->mtx);
    delivered = nullptr;
    mbuf_zones_fail_nth(0);
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  ifd_t *ifd() { return &a->ec.ed_ifd; }
  int send(struct mbuf *m) { return em_devoutput(ifd(), m); }
  // A frame arriving from the cable, then the interrupt.
  bool arrive(const bytes &f, uint8_t errors = 0) {
    bool taken = board_em_receive(port.model, f.data(), f.size(), errors);
    em_intr(a.get());
    return taken;
  }
  bool board_receive_only(const bytes &f) { return board_em_receive(port.model, f.data(), f.size()); }
  const bytes &sent() { return port.model->tx_frames.back(); }
  bool every_descriptor_has_a_buffer() const {
    for (uint32_t i = 0; i < a->num_rx_desc; i++)
      if (a->rx_buffer_area[i].m_head == nullptr || a->rx_desc_base[i].buffer_addr == 0) return false;
    return true;
  }

  em_fixture::Port port;
  std::unique_ptr<em_adapter> a;
  std::vector<bytes> in;
  uint8_t mac[6];
  int64_t packs_before = 0;
};

}  // namespace em_rig
