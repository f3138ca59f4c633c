// A PRO/1000 port's data path on the board's controller model: frames
// through the output, the send queue and the transmit ring to the model's
// wire, and from the model's receive side through the ring and the
// interrupt handler to the device's input, with the ring's edge cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "em_dma.h"
#include "em_port.h"
#include "em_rig.h"
#include "board_dev.h"
#include "board_frameport.h"
#include "mbuf/mbuf_zones.h"
#include "dev/em/if_emvar.h"
#include "net/if_dl.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

using em_fixture::port_spec;
using namespace em_rig;

namespace {

// Over the MAC families whose rings the data path shares.
class EmDataMacs : public ::testing::TestWithParam<uint16_t> {};

TEST_P(EmDataMacs, FramesCrossTheRingsByteForByte) {
  Rig r({GetParam()});
  ASSERT_EQ(r.ifd()->ifd_flags & EM_IFD_RUNNING, EM_IFD_RUNNING);
  ASSERT_EQ(r.a->link_active, 1);
  const size_t sizes[] = {60, 64, 1514, 2046, 2047, 2048, 3000};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const bytes out = frame(n, r.mac, 1);
    if (n <= 1514) {
      ASSERT_EQ(r.send(packet(out)), 0);
      EXPECT_EQ(r.sent(), out);
    }
    // Received: 2046 bytes leave 2 of the FCS's 4 in a second buffer, 2047
    // one, 2048 none of the frame; 3000 span two buffers.
    const bytes f = frame(n, r.mac, 2);
    r.in.clear();
    ASSERT_TRUE(r.arrive(f));
    ASSERT_EQ(r.in.size(), 1u);
    EXPECT_EQ(r.in[0], f);
  }
  em_intr(r.a.get());  // the last transmit is reclaimed
  EXPECT_EQ(r.a->num_tx_desc_avail, r.a->num_tx_desc);
  EXPECT_EQ(r.a->timer_rec.ift_countdown, 0);
  EXPECT_TRUE(r.every_descriptor_has_a_buffer());
  uint64_t ipackets, ibytes;
  memcpy(&ipackets, r.ifd()->ifd_stats + 16, 8);
  memcpy(&ibytes, r.ifd()->ifd_stats + 0, 8);
  EXPECT_EQ(ipackets, 7u);
  uint64_t opackets;
  memcpy(&opackets, r.ifd()->ifd_stats + 24, 8);
  EXPECT_EQ(opackets, 3u);  // the frames of 1514 bytes or less
  EXPECT_EQ(ibytes, 60u + 64 + 1514 + 2046 + 2047 + 2048 + 3000);
}

// 82540, 82544, 82545, 82541, 82571 and 82573.
INSTANTIATE_TEST_SUITE_P(Families, EmDataMacs, ::testing::Values(0x100E, 0x1008, 0x100F, 0x1076, 0x105E, 0x108C));

TEST(EmData, AFrameWithErrorsIsDroppedAndTheNextArrives) {
  Rig r({0x100E});
  const bytes bad = frame(100, r.mac), good = frame(200, r.mac);
  ASSERT_TRUE(r.arrive(bad, EM_RXD_ERR_CE));
  EXPECT_TRUE(r.in.empty());
  EXPECT_EQ(r.a->dropped_pkts, 1u);
  ASSERT_TRUE(r.arrive(good));
  ASSERT_EQ(r.in.size(), 1u);
  EXPECT_EQ(r.in[0], good);
  EXPECT_TRUE(r.every_descriptor_has_a_buffer());
}

TEST(EmData, WithoutAFreshBufferTheFrameIsDroppedAndTheRingKeepsItsBuffers) {
  for (bool no_cluster : {true, false}) {
    SCOPED_TRACE(no_cluster ? "no cluster" : "the fresh cluster's load fails");
    Rig r({0x100E});
    const bytes f = frame(300, r.mac);
    if (no_cluster)
      mbuf_zones_fail_nth(1, zone_pack);
    else
      em_dma::fail_load(1);
    ASSERT_TRUE(r.board_receive_only(f));
    em_intr(r.a.get());
    EXPECT_TRUE(r.in.empty());
    EXPECT_EQ(r.a->dropped_pkts, 1u);
    EXPECT_EQ(r.a->mbuf_cluster_failed, no_cluster ? 1u : 0u);
    EXPECT_TRUE(r.every_descriptor_has_a_buffer());
    // The descriptor is looked at again on the next pass; without the
    // controller's cause the handler ends at once, so the receive loop runs.
    mbuf_zones_fail_nth(0);
    em_dma::fail_load(0);
    mtx_lock(&r.a->mtx);
    em_process_receive_interrupts(r.a.get(), -1);
    mtx_unlock(&r.a->mtx);
    ASSERT_EQ(r.in.size(), 1u);
    EXPECT_EQ(r.in[0], f);
  }
}

TEST(EmData, TheSendQueueTakesOneMoreThenRefuses) {
  Rig r({0x100E});
  r.a->link_active = 0;  // nothing leaves the queue
  r.a->snd.ifq_maxpkts = 2;
  const bytes f = frame(60, r.mac);
  EXPECT_EQ(r.send(packet(f)), 0);
  EXPECT_EQ(r.send(packet(f)), 0);
  EXPECT_EQ(r.ifd()->ifd_flags & EM_IFD_OACTIVE, 0);
  EXPECT_EQ(r.send(packet(f)), 0);  // over the limit: queued, output active
  EXPECT_EQ(r.ifd()->ifd_flags & EM_IFD_OACTIVE, EM_IFD_OACTIVE);
  EXPECT_EQ(r.send(packet(f)), ENOBUFS);
  EXPECT_EQ(r.a->snd.ifq_drops, 1u);
  EXPECT_EQ(r.a->snd.ifq_npkts, 3u);
  // With the link back the queue drains below both limits.
  r.a->link_active = 1;
  mtx_lock(&r.a->mtx);
  em_start_locked(r.ifd());
  mtx_unlock(&r.a->mtx);
  EXPECT_EQ(r.a->snd.ifq_npkts, 0u);
  EXPECT_EQ(r.a->snd.ifq_len, 0);
  EXPECT_EQ(r.ifd()->ifd_flags & EM_IFD_OACTIVE, 0);
  EXPECT_EQ(r.port.model->tx_count, 3u);
  EXPECT_EQ(r.a->timer_rec.ift_countdown, 5);
}

TEST(EmData, TheQueueLimitsFollowThePacketBufferCount) {
  Rig r({0x100E});
  EXPECT_EQ(r.a->snd.ifq_maxlen, 12500000u);
  const uint32_t quarter = static_cast<uint32_t>(nmbufs / 4);
  EXPECT_EQ(r.a->snd.ifq_maxpkts, quarter > 41666 ? 41666u : quarter);
}

TEST(EmData, TaggedPacketsCarryTheirTagInSoftwareOnlyWhenPromiscuous) {
  for (bool promisc : {false, true}) {
    SCOPED_TRACE(promisc);
    Rig r({0x100E});
    if (promisc) {
      // Promiscuous outside the simulation is the external test mode,
      // which refuses output.
      qrv_brimwold_simulation = 1;
      r.ifd()->ifd_status |= EM_IFD_PROMISC;
      em_set_promisc(r.a.get());
      EXPECT_EQ(em_read_reg(&r.a->hw, EM_RCTL) & 0x18, 0x18u);
      EXPECT_EQ(em_read_reg(&r.a->hw, EM_CTRL) & EM_CTRL_VME, 0u);
    }
    const bytes f = frame(100, r.mac);
    struct mbuf *m = packet(f);
    struct m_tag *t = m_tag_alloc(1035328035, 0, 2, M_NOWAIT);
    ASSERT_NE(t, nullptr);
    const uint16_t vtag = 0x0123;
    memcpy(t + 1, &vtag, 2);
    m->m_pkthdr.tags = t;
    ASSERT_EQ(r.send(m), 0);
    bytes want = f;
    const uint8_t q[4] = {0x81, 0x00, 0x01, 0x23};
    want.insert(want.begin() + 12, q, q + 4);
    EXPECT_EQ(r.sent(), want);
    const em_tx_desc &d = r.a->tx_desc_base[0];
    if (promisc) {
      EXPECT_EQ(d.lower & EM_TXD_CMD_VLE, 0u);
      EXPECT_EQ(d.lower & 0xFFFF, 104u);
    } else {
      EXPECT_EQ(d.lower & EM_TXD_CMD_VLE, EM_TXD_CMD_VLE);
      EXPECT_EQ(d.upper >> 16, 0x0123u);
      EXPECT_EQ(d.lower & 0xFFFF, 100u);
    }
    qrv_brimwold_simulation = 0;
  }
}

TEST(EmData, Pcix82544SplitsTheSegmentThatEndsInABadPhase) {
  Rig r({0x1008});
  r.a->pcix_82544 = 1;
  // 1000 bytes at an address ending in 4: (4 + 1000) mod 16 = 12.
  struct mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
  ASSERT_NE(m, nullptr);
  m->m_data = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(m->m_ext.ext_buf) + 16) & ~uintptr_t{15}) + 4;
  const bytes f = frame(1000, r.mac);
  memcpy(m->m_data, f.data(), f.size());
  m->m_len = m->m_pkthdr.len = 1000;
  ASSERT_EQ(r.send(m), 0);
  EXPECT_EQ(r.sent(), f);
  EXPECT_EQ(r.a->tx_desc_base[0].lower & 0xFFFF, 996u);
  EXPECT_EQ(r.a->tx_desc_base[0].lower & EM_TXD_CMD_EOP, 0u);
  EXPECT_EQ(r.a->tx_desc_base[1].lower & 0xFFFF, 4u);
  EXPECT_EQ(r.a->tx_desc_base[1].lower & EM_TXD_CMD_EOP, EM_TXD_CMD_EOP);
  EXPECT_EQ(r.a->tx_desc_base[1].buffer_addr, r.a->tx_desc_base[0].buffer_addr + 996);
}

// On an 82547 at half duplex a packet that would wrap the transmit FIFO
// waits, with the FIFO timer armed, until the FIFO is idle and reset.
TEST(EmData, Fifo82547HoldsAWrappingHalfDuplexPacket) {
  Rig r({0x1019});
  ASSERT_EQ(r.a->tx_fifo.size, 10240u);
  r.a->link_duplex = 1;
  em_write_reg(&r.a->hw, EM_TCTL, 0);  // the transmitter holds what it gets
  r.a->tx_fifo.head = r.a->tx_fifo.size - 500;  // 1536 bytes in the FIFO would wrap it
  em_write_reg(&r.a->hw, EM_TDFPC, 1);           // and it still holds a packet
  ASSERT_EQ(r.send(packet(frame(1514, r.mac))), 0);
  EXPECT_EQ(em_read_reg(&r.a->hw, EM_TDT), 0u);  // not given to the controller
  EXPECT_EQ(r.a->tx_fifo.wrk_around, 1u);
  EXPECT_TRUE(callout_pending(&r.a->tx_fifo_timer));
  // The controller goes idle: the timer's pass resets the FIFO and lets it go.
  (void)callout_stop(&r.a->tx_fifo_timer);
  em_write_reg(&r.a->hw, EM_TDFPC, 0);
  em_82547_move_tail(r.a.get());
  EXPECT_EQ(r.a->tx_fifo.reset_cnt, 1u);
  EXPECT_EQ(em_read_reg(&r.a->hw, EM_TDT), 1u);
  EXPECT_EQ(r.a->tx_fifo.head, 1536u);
}

TEST(EmData, OutputIsRefusedDuringDiagnostics) {
  Rig r({0x100E});
  const bytes f = frame(60, r.mac);
  em_in_diags = 1;
  EXPECT_EQ(r.send(packet(f)), EBUSY);
  em_in_diags = 0;
  r.a->diag_flags = 1;
  EXPECT_EQ(r.send(packet(f)), EBUSY);
  r.a->diag_flags = 0;
  EXPECT_EQ(r.port.model->tx_count, 0u);
  EXPECT_EQ(r.send(packet(f)), 0);
  EXPECT_EQ(r.port.model->tx_count, 1u);
}

TEST(EmData, TheHandlerDoesNothingBeforeLateAttach) {
  Rig r({0x100E});
  const bytes f = frame(80, r.mac);
  r.a->late_attached = 0;
  ASSERT_TRUE(r.arrive(f));
  EXPECT_TRUE(r.in.empty());
  r.a->late_attached = 1;
  em_intr(r.a.get());
  ASSERT_EQ(r.in.size(), 1u);
}

// A burst longer than the ring off the controller's cable: frames the ring
// has no descriptor for wait in the port until the handler gives the
// descriptors back, and none is missed.
TEST(EmData, ABurstLongerThanTheRingWaitsForDescriptorsAndIsNotMissed) {
  constexpr int kWire = 2, kFar = 3, kBurst = 400;
  // The cable: a datagram socket pair, its far end another port.
  const std::string near_path = testing::TempDir() + "/em_burst_near." + std::to_string(getpid());
  const std::string far_path = testing::TempDir() + "/em_burst_far." + std::to_string(getpid());
  const uint8_t port_mac[6] = {0x02, 0, 0, 0, kWire, 1};
  ASSERT_TRUE(board_frameport_attach(kWire, board_frameport_open("dgram:" + near_path + "," + far_path), port_mac, -1));
  ASSERT_TRUE(board_frameport_attach(kFar, board_frameport_open("dgram:" + far_path + "," + near_path), port_mac, -1));
  {
    Rig r({0x100E, 0, 0, {{"wire", std::to_string(kWire)}}});
    std::vector<bytes> sent;
    // In rounds the socket's queue holds, read into the port as they come.
    for (int i = 0; i < kBurst; i++) {
      sent.push_back(frame(1514, r.mac, static_cast<uint8_t>(i)));
      ASSERT_EQ(board_frameport_send(kFar, sent.back().data(), sent.back().size()), 0);
      if (i % 8 == 7) board_frameports_poll();
    }
    board_frameports_poll();
    // The cable check takes what the ring holds; the handler then empties
    // the ring and hands its descriptors back, and so on.
    for (int round = 0; round < 8 && r.in.size() < sent.size(); round++) {
      board_time_poll();
      EXPECT_EQ(r.port.model->regs[0x4010 / 4], 0u) << "missed packets in round " << round;
      mtx_lock(&r.a->mtx);
      em_process_receive_interrupts(r.a.get(), -1);
      mtx_unlock(&r.a->mtx);
      if (round == 0) EXPECT_NE(board_frameport_next(kWire), 0u) << "the rest wait in the port";
    }
    ASSERT_EQ(r.in.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) ASSERT_EQ(r.in[i], sent[i]) << "frame " << i;
    EXPECT_EQ(board_frameport_next(kWire), 0u);
  }
  board_frameport_detach(kWire);
  board_frameport_detach(kFar);
  unlink(near_path.c_str());
  unlink(far_path.c_str());
}

TEST(EmData, StopGivesBackEveryBufferAndMap) {
  const int64_t before = uma_zone_in_use(zone_pack);
  {
    Rig r({0x100E}, 80);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(r.arrive(frame(64 + i, r.mac)));
    ASSERT_EQ(r.in.size(), 100u);
    r.a->link_active = 0;
    for (int i = 0; i < 3; i++) ASSERT_EQ(r.send(packet(frame(60, r.mac))), 0);
    r.a->link_active = 1;
    mtx_lock(&r.a->mtx);
    em_start_locked(r.ifd());
    em_stop(r.a.get());
    mtx_unlock(&r.a->mtx);
    EXPECT_EQ(r.a->rx_buffer_area, nullptr);
    EXPECT_EQ(r.a->tx_buffer_area, nullptr);
    EXPECT_EQ(em_dma::mapped(), 2u);  // the two rings
  }
  EXPECT_EQ(em_dma::mapped(), 0u);
  EXPECT_EQ(uma_zone_in_use(zone_pack), before);
}

}  // namespace
