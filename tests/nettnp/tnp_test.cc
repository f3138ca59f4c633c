// The TNP network layer: headers, delivery, broadcast fan-out, the
// checksum, fragmentation and reassembly, control echo, the local queue and
// the software interrupt's share, on two internal Ethernet units.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "net/netisr.h"
#include "sys/mbuf.h"
#include "tnp_fixture.h"

namespace tnpt {
namespace {

// Drives the TNP layer below the sockets: packets leave through tnp_output_internal and are read
// back as Ethernet frames with take_sent, and enter as frames on unit 1 or directly through
// tnp_reassemble, tnp_receive and the input queue. A hello from the peer has to come first
// wherever a test sends to it or looks at its fragment queue, because the hello creates the
// neighbour entry. take_sent also empties the capture, so hellos are drained before frames are
// counted. The layer's state is global: most counters are compared as differences, and the
// switches a test changes are put back at its end.
constexpr uint32_t kSelf = 0x00000004;  // routing engine 0 of chassis 0
constexpr uint32_t kPeer = 0x00000011;  // a forwarding engine
// The first byte 0x02 marks locally administered unicast addresses, which belong to no vendor's
// range.
const mac_t kMac1 = {0x02, 0, 0, 0, 0, 1}, kMac2 = {0x02, 0, 0, 0, 0, 2};
const mac_t kPeerMac = {0x02, 0, 0, 0, 0, 0x11};

// Both units carry the same address kSelf, so the engine is one node with two interfaces. The
// tests send the peer's hello on unit 1, and traffic to the peer then leaves through that unit.
class tnp_net : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    u1_ = add_unit("fxp1", 1, kMac1);
    u2_ = add_unit("fxp2", 2, kMac2);
    ASSERT_EQ(add_address(u1_, kSelf), 0);
    ASSERT_EQ(add_address(u2_, kSelf), 0);
    (void)take_sent();  // the first hellos
  }
  // The peer's packet through unit 1's Ethernet layer.
  void from_peer(const bytes &tnp) { receive(u1_, ether(kMac1, kPeerMac, tnp)); }
  // Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. The pattern repeats after 256 bytes, and
  // the cut size 1484 is no multiple of that, so swapped or shifted pieces would not compare
  // equal.
  static bytes payload_of(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
  }
  // Reads one slot of the input statistics. Callers take the value before and after, so the result
  // does not depend on earlier tests.
  static uint64_t in(int slot) { return tnpstat.tnps[TNPSTAT_IN][slot]; }
  ifl_t *u1_ = nullptr, *u2_ = nullptr;
};

TEST_F(tnp_net, V1BroadcastGoesToEveryTnpInterfaceWithTheEightBitAddress) {
  ASSERT_EQ(tnp_output_internal(to_mbuf(bytes(8, 0)), TNP_ADDR_BROADCAST_V1, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0),
            0);
  std::vector<frame> f = take_sent();
  ASSERT_EQ(f.size(), 2u);
  std::vector<uint16_t> devs = {f[0].ifd_index, f[1].ifd_index};
  // Sorted so that the check does not depend on the order in which the layer visits its
  // interfaces.
  std::sort(devs.begin(), devs.end());
  EXPECT_EQ(devs, (std::vector<uint16_t>{1, 2}));
  for (const frame &fr : f) {
    // 14 bytes of Ethernet header, 8 of version 1 header and 8 of payload make 30; the wide header
    // would make 38.
    ASSERT_EQ(fr.data.size(), 14u + 8 + 8);
    EXPECT_EQ(bytes(fr.data.begin(), fr.data.begin() + 6), bytes(6, 0xff)) << "broadcast MAC";
    EXPECT_EQ(be16_at(fr.data, 12), 0x8850);
    EXPECT_EQ(fr.data[14], 0x12) << "version 1, control";
    EXPECT_EQ(fr.data[14 + 6], 0xff) << "8-bit broadcast destination";
    EXPECT_EQ(fr.data[14 + 7], kSelf) << "8-bit source";
    EXPECT_EQ(be16_at(fr.data, 14 + 2), 8);
  }
}

TEST_F(tnp_net, PacketsAreCutToTheNeighboursMtu) {
  hello_from(u1_, kPeerMac, 3, kPeer, 1, 1500);
  (void)take_sent();
  // The MTU from the hello covers the 16-byte TNP header but not the Ethernet header, which leaves
  // 1484 bytes of payload for each frame.
  const int room = 1500 - 16;
  struct piece {
    // Bit 7 says that more pieces follow and the low bits number the piece from 0. So 0x80, 0x81,
    // 0x02 is a packet in three pieces, and 0x00 is one sent whole.
    uint8_t frag;
    uint16_t len;
  };
  struct cut_case {
    const char *what;
    int payload;
    std::vector<piece> pieces;
  } cases[] = {
      {"exactly room", room, {{0x00, room}}},
      {"one byte more", room + 1, {{0x80, room}, {0x01, 1}}},
      {"three pieces", 2 * room + 10, {{0x80, room}, {0x81, room}, {0x02, 10}}},
  };
  for (const cut_case &c : cases) {
    SCOPED_TRACE(c.what);
    bytes data = payload_of(static_cast<size_t>(c.payload));
    // Control messages carry no checksum: the bytes go out as they are.
    ASSERT_EQ(tnp_output_internal(to_mbuf(data), kPeer, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0), 0);
    std::vector<frame> f = take_sent();
    ASSERT_EQ(f.size(), c.pieces.size());
    bytes joined;
    uint16_t seq = be16_at(f[0].data, 14 + 4);
    for (size_t i = 0; i < f.size(); i++) {
      const bytes &d = f[i].data;
      EXPECT_EQ(d[14 + 1], c.pieces[i].frag) << "piece " << i;
      EXPECT_EQ(be16_at(d, 14 + 2), c.pieces[i].len) << "piece " << i;
      EXPECT_EQ(d.size(), 14u + 16 + c.pieces[i].len);
      EXPECT_EQ(be16_at(d, 14 + 4), seq) << "every piece keeps the packet's sequence number";
      EXPECT_EQ(be32_at(d, 14 + 8), kPeer);
      EXPECT_EQ(be32_at(d, 14 + 12), kSelf);
      // Offset 30 is past the Ethernet header (14) and the TNP header (16), so the bare payloads
      // are joined.
      joined.insert(joined.end(), d.begin() + 30, d.end());
    }
    EXPECT_EQ(joined, data);
  }
}

TEST_F(tnp_net, DatagramChecksumCoversAddressesAndPayloadAndNeverSendsZero) {
  hello_from(u1_, kPeerMac, 3, kPeer, 1, 1500);
  (void)take_sent();
  // Header offsets 8-15 (the addresses) and the payload are summed; the
  // checksum field is at offset 6 of the datagram header.
  bytes addrs = {0, 0, 0, 0x11, 0, 0, 0, 0x04};
  bytes plain = {0x04, 0x00, 0x04, 0x01, 0x00, 0x05, 0, 0, 'h', 'i', '!'};
  bytes zero = {0, 0, 0x04, 0x01, 0x00, 0x05, 0, 0};
  bytes rest = addrs;
  rest.insert(rest.end(), zero.begin(), zero.end());
  uint32_t s = ones_sum(rest, 0, rest.size());
  // The addresses add up to 0x0015 and the datagram header to 0x0406, together 0x041b, so w is
  // 0xfbe4. It goes into the header's first word, which was zero until then and so did not count
  // in s.
  uint16_t w = static_cast<uint16_t>(0xffff - s);  // the whole sums to 0xffff: its complement is 0
  zero[0] = static_cast<uint8_t>(w >> 8);
  zero[1] = static_cast<uint8_t>(w);
  for (const bytes &payload : {plain, zero}) {
    ASSERT_EQ(tnp_output_internal(to_mbuf(payload), kPeer, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), 0);
    std::vector<frame> f = take_sent();
    ASSERT_EQ(f.size(), 1u);
    bytes tnp(f[0].data.begin() + 14, f[0].data.end());
    uint16_t sum = be16_at(tnp, 16 + 6);
    EXPECT_NE(sum, 0) << "a zero sum is sent as 0xffff";
    EXPECT_EQ(ones_sum(tnp, 8, tnp.size()), 0xffffu) << "the receiver's sum over the same bytes";
    struct mbuf *m = to_mbuf(tnp);
    // Run over a finished packet, the kernel's routine returns the complement of 0xffff, which is
    // 0. It leaves the buffer to the caller, who frees it here.
    EXPECT_EQ(tnp_checksum(m), 0);
    m_freem(m);
    if (&payload == &zero) {
      EXPECT_EQ(sum, 0xffff);
    }
  }
  // Each refusal has a single cause: protocol 6 goes to a known neighbour, then a valid protocol
  // goes to 0x99, which sent no hello, and to address 0.
  EXPECT_EQ(tnp_output_internal(to_mbuf(bytes(8, 0)), kPeer, 0, 6, nullptr, nullptr, 0), EPROTONOSUPPORT);
  EXPECT_EQ(tnp_output_internal(to_mbuf(bytes(8, 0)), 0x99, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), EHOSTUNREACH);
  EXPECT_EQ(tnp_output_internal(to_mbuf(bytes(8, 0)), 0, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), EHOSTUNREACH);
}

// Pieces of one packet from the peer, fed to reassembly in the given order.
TEST_F(tnp_net, ReassemblyKeepsOnlyPiecesInOrder) {
  hello_from(u1_, kPeerMac, 3, kPeer, 1, 1500);
  // The fill byte differs between the pieces of one packet, so the joined payload shows which
  // piece each byte came from.
  auto piece = [](uint8_t frag, uint16_t seq, size_t n, uint8_t fill) {
    return packet(3, TNP_PROTO_CONTROL, kSelf, kPeer, bytes(n, fill), frag, seq);
  };
  struct order_case {
    const char *what;
    std::vector<bytes> pieces;
    bool whole;  // the last piece returns the whole packet
    // A drop is a piece refused, a flush is a queue thrown away. Piece 2 after piece 0 costs both;
    // a lone later piece finds an empty queue and is just dropped; a new first piece flushes the
    // old packet but is itself kept.
    uint64_t drops, flushes;
  } cases[] = {
      {"in order", {piece(0x80, 7, 10, 1), piece(0x81, 7, 20, 2), piece(0x02, 7, 5, 3)}, true, 0, 0},
      {"out of order", {piece(0x80, 7, 10, 1), piece(0x02, 7, 5, 3)}, false, 1, 1},
      {"a lone later piece", {piece(0x81, 7, 10, 1)}, false, 1, 0},
      {"another packet's piece", {piece(0x80, 7, 10, 1), piece(0x01, 8, 5, 3)}, false, 1, 1},
      {"a new first piece restarts", {piece(0x80, 7, 10, 1), piece(0x80, 9, 4, 4), piece(0x01, 9, 6, 5)}, true, 0, 1},
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t drops = in(TNPS_REASS_DROP), flushes = in(TNPS_REASS_FLUSH);
    struct mbuf *whole = nullptr;
    for (const bytes &p : c.pieces) {
      ASSERT_EQ(whole, nullptr) << "nothing comes back before the last piece";
      whole = tnp_reassemble(to_mbuf(p));
    }
    EXPECT_EQ(whole != nullptr, c.whole);
    EXPECT_EQ(in(TNPS_REASS_DROP) - drops, c.drops);
    EXPECT_EQ(in(TNPS_REASS_FLUSH) - flushes, c.flushes);
    if (whole != nullptr) {
      bytes b = from_mbuf(whole);
      size_t payload = 0;
      // Adds the length fields of all the pieces: 10 + 20 + 5 = 35 in the first row, so 51 bytes
      // with the one header that remains. The restart row does not use this total, since its first
      // piece was flushed.
      for (size_t i = 0; i < c.pieces.size(); i++) payload += be16_at(c.pieces[i], 2);
      if (std::string(c.what) == "in order") {
        EXPECT_EQ(b.size(), 16 + payload);
        EXPECT_EQ(be16_at(b, 2), payload) << "the first header grows by every piece";
        EXPECT_EQ(b[1], 0x80) << "the first piece's fragment byte stays";
        EXPECT_EQ(bytes(b.begin() + 16, b.begin() + 26), bytes(10, 1));
        EXPECT_EQ(bytes(b.begin() + 26, b.begin() + 46), bytes(20, 2));
        EXPECT_EQ(bytes(b.begin() + 46, b.end()), bytes(5, 3));
      } else {
        EXPECT_EQ(be16_at(b, 2), 10) << "only the second packet's pieces";
      }
    }
    // The rows share one neighbour and therefore one fragment queue; a piece left behind would add
    // a flush to the next row's count.
    tnp_dropQ(&tnp_neighbor_lookup(kPeer, nullptr)->nbr_fragq);
  }
}

TEST_F(tnp_net, TheFiftyFirstPieceFlushesTheQueue) {
  hello_from(u1_, kPeerMac, 3, kPeer, 1, 1500);
  // i stays below 0x80, so it does not disturb the more-pieces bit: the bytes run from 0x80 to
  // 0xb1. The pieces are in order, so the queue's limit is the one thing left that can flush it.
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(tnp_reassemble(to_mbuf(packet(3, TNP_PROTO_CONTROL, kSelf, kPeer, bytes(4, 0),
                                            static_cast<uint8_t>(0x80 | i), 1))),
              nullptr);
  struct ifqueue *q = &tnp_neighbor_lookup(kPeer, nullptr)->nbr_fragq;
  EXPECT_EQ(q->ifq_npkts, 50u);
  uint64_t flushes = in(TNPS_REASS_FLUSH);
  // Piece 50 is in order and lacks bit 7, so by its header it would complete the packet. The limit
  // is applied first, and the arriving piece is not kept either.
  EXPECT_EQ(tnp_reassemble(to_mbuf(packet(3, TNP_PROTO_CONTROL, kSelf, kPeer, bytes(4, 0), 50, 1))), nullptr);
  EXPECT_EQ(in(TNPS_REASS_FLUSH), flushes + 1);
  EXPECT_EQ(q->ifq_npkts, 0u);
}

TEST_F(tnp_net, InputDropsWhatIsNotForThisEngineOrShorterThanItsLengthSays) {
  hello_from(u1_, kPeerMac, 3, kPeer, 1, 1500);
  // The fragment queue is the probe here. A first piece with more to follow stays in it once
  // accepted, so its count tells whether input let the packet through.
  struct ifqueue *q = &tnp_neighbor_lookup(kPeer, nullptr)->nbr_fragq;
  // A first piece that claims 100 bytes and carries 10: before the mend it
  // reached the fragment queue (and the checksum) with 90 bytes missing.
  bytes short_first = header(3, TNP_PROTO_UDP, 0x80, 3, kSelf, kPeer, 100);
  short_first.resize(short_first.size() + 10, 0xab);
  from_peer(short_first);
  EXPECT_EQ(q->ifq_npkts, 0u);
  // The same piece with the length it has is queued; trailing bytes are cut.
  bytes first = header(3, TNP_PROTO_UDP, 0x80, 3, kSelf, kPeer, 10);
  first.resize(first.size() + 10 + 6, 0xab);
  from_peer(first);
  ASSERT_EQ(q->ifq_npkts, 1u);
  // 16 bytes of header and the 10 stated. The frame carried 32 after its Ethernet header, and the
  // last 6 lay beyond the stated length.
  EXPECT_EQ(q->ifq_head->m_pkthdr.len, 26);
  tnp_dropQ(q);
  // Someone else's address, and version 0.
  from_peer(packet(3, TNP_PROTO_UDP, 0x77, kPeer, bytes(8, 0), 0x80));
  EXPECT_EQ(q->ifq_npkts, 0u);
  uint64_t v0 = in(TNPS_VERSION(0));
  bytes v0_packet = packet(3, TNP_PROTO_UDP, kSelf, kPeer, bytes(8, 0), 0x80);
  // Clears the version nibble and keeps the protocol, so the version is the sole reason to refuse
  // this packet. It is still counted under its version.
  v0_packet[0] &= 0x0f;
  from_peer(v0_packet);
  EXPECT_EQ(in(TNPS_VERSION(0)), v0 + 1);
  EXPECT_EQ(q->ifq_npkts, 0u);
}

TEST_F(tnp_net, EchoRequestIsAnsweredToItsSourceAndAReplyGoesToRawSockets) {
  hello_from(u1_, kPeerMac, 3, kPeer, 1, 1500);
  (void)take_sent();
  // Byte 3 is the message type, 1 for a request and 2 for a reply. The other bytes must come back
  // unchanged, here with an odd total of 9.
  bytes msg = {0, 0, 0, 1, 'a', 'b', 'c', 'd', 'e'};
  from_peer(packet(3, TNP_PROTO_CONTROL, kSelf, kPeer, msg));
  std::vector<frame> f = take_sent();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].ifd_index, 1);
  EXPECT_EQ(bytes(f[0].data.begin(), f[0].data.begin() + 6), bytes(kPeerMac.begin(), kPeerMac.end()));
  bytes tnp(f[0].data.begin() + 14, f[0].data.end());
  EXPECT_EQ(tnp[0], 0x32);
  EXPECT_EQ(be32_at(tnp, 8), kPeer);
  bytes reply = msg;
  reply[3] = 2;
  EXPECT_EQ(bytes(tnp.begin() + 16, tnp.end()), reply);
  from_peer(packet(3, TNP_PROTO_CONTROL, kSelf, kPeer, reply));
  ASSERT_EQ(raw_in().size(), 1u);
  EXPECT_EQ(raw_in()[0].src, kPeer);
  EXPECT_EQ(raw_in()[0].proto, TNP_PROTO_CONTROL);
  EXPECT_EQ(raw_in()[0].data, reply);
  // Shorter than a control message: nothing.
  from_peer(packet(3, TNP_PROTO_CONTROL, kSelf, kPeer, {0, 0, 0, 1}));
  // This covers the reply above as well: take_sent was last called before it, so neither packet
  // caused any output. Answering replies would let two engines echo to each other without end.
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(tnp_net, LocalDestinationsLoopBackThroughTheLocalQueue) {
  bytes msg = {0, 0, 0, 1, 'x', 'y', 'z', 'w'};
  ASSERT_EQ(tnp_output_internal(to_mbuf(msg), kSelf, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(take_sent().empty()) << "nothing leaves through a device";
  EXPECT_EQ(tnplocalq.ifq_npkts, 1u);
  EXPECT_NE(netisr & (1u << NETISR_TNP), 0u) << "the software interrupt is asked for";
  // Called by hand in place of the software interrupt. A single run takes the request, queues the
  // answer to ourselves and takes that too, which is why the queue ends empty.
  tnpintr(nullptr);
  // The request is answered to ourselves, and the answer reaches the raw sockets.
  ASSERT_EQ(raw_in().size(), 1u);
  EXPECT_EQ(raw_in()[0].src, kSelf);
  EXPECT_EQ(raw_in()[0].data[3], 2);
  EXPECT_EQ(tnplocalq.ifq_npkts, 0u);
}

// A device that refuses output or is down, or a unit that is down, sends
// nothing: the drop is counted on the device and the error says which; what
// leaves is counted on the unit when it keeps counters.
TEST_F(tnp_net, EthernetOutputRefusesUnusableDevicesAndUnitsAndCountsWhatLeaves) {
  hello_from(u1_, kPeerMac, 3, kPeer);
  (void)take_sent();
  uint8_t counters[140] = {};
  // The unit counts only while this pointer is set. The block lives on this function's stack, so
  // the pointer has to be cleared before the test returns.
  u1_->ifl_stats = counters;
  ifd_t *d = u1_->ifl_dev;
  struct {
    const char *what;
    uint16_t dev_flags;
    uint32_t dev_status, unit_status;
    // The row with both flags fixes the order of the checks: refused output is looked at before
    // the down state, so ENOBUFS wins over ENETDOWN.
    int error;
  } const cases[] = {
      {"usable", 0, 0, 0, 0},
      {"output refused", IFDF_TXBLOCKED, 0, 0, ENOBUFS},
      {"refused and down", IFDF_TXBLOCKED | IFDF_DOWN, 0, 0, ENOBUFS},
      {"device down", IFDF_DOWN, 0, 0, ENETDOWN},
      {"device state down", 0, 0x1, 0, ENETDOWN},
      {"unit down", 0, 0, 0x2, ENETDOWN},
  };
  uint64_t obytes = 0, opackets = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t flags = d->ifd_flags;
    uint32_t status = d->ifd_status, ustatus = u1_->ifl_status, drops = d->ifd_output_drops;
    d->ifd_flags |= c.dev_flags;
    d->ifd_status |= c.dev_status;
    u1_->ifl_status |= c.unit_status;
    EXPECT_EQ(tnp_output_internal(to_mbuf(bytes(8, 0)), kPeer, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0), c.error);
    // Put back before the checks, because the rows share one device and the flags above are only
    // added, not cleared.
    d->ifd_flags = flags, d->ifd_status = status, u1_->ifl_status = ustatus;
    EXPECT_EQ(take_sent().size(), c.error == 0 ? 1u : 0u);
    // The drop is charged to the device even in the last row, where the unit alone is down.
    EXPECT_EQ(d->ifd_output_drops - drops, c.error == 0 ? 0u : 1u);
    // 8 bytes of payload and 16 of header. Only the first row sends, so the totals stay at 24
    // bytes and 1 packet through the refusals that follow.
    if (c.error == 0) obytes += 8 + 16, opackets++;
    uint64_t v;
    // Copied out because a byte array need not be aligned for a 64-bit load. Output bytes are at
    // offset 8 of the block and output packets at 24.
    memcpy(&v, counters + 8, 8);
    EXPECT_EQ(v, obytes) << "the unit's output bytes: the TNP packet without the Ethernet header";
    memcpy(&v, counters + 24, 8);
    EXPECT_EQ(v, opackets);
  }
  u1_->ifl_stats = nullptr;
}

// Past its share a run stops and hands the rest on: to the network daemon
// when the daemon serves priorities 0 and 1, else back to the software
// interrupt; a local packet sent while rate-limited follows the same way.
TEST_F(tnp_net, OneRunTakesAtMostItsShareOfTheInputQueueAndHandsOnTheRest) {
  // Made without the TNP family, so its packets are discarded and counted in tnp_bogus_packets.
  // That count then tells how many packets one run took off the queue.
  ifl_t *plain = add_unit("fxp3", 3, {2, 0, 0, 0, 0, 3}, false);
  const int saved_prio = netdaemon_prio;
  struct {
    int prio;
    bool daemon;
  } const cases[] = {{0, true}, {1, true}, {2, false}, {NETISR_MAX, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE("netdaemon_prio " + std::to_string(c.prio));
    tnp_bogus_packets = 0;
    for (int i = 0; i < 60; i++) {
      struct mbuf *m = to_mbuf(ether(kMac1, kPeerMac, packet(3, 2, kSelf, kPeer, bytes(8, 0))), plain->ifl_index);
      ASSERT_EQ(ifq_enqueue(&tnpintrq, m), 0);
    }
    netdaemon_prio = c.prio;
    // The request words are cleared after the queue is filled, so a bit found below was set by
    // this run.
    netratelimit = 0;
    netisr = 0;
    netdaemon_isr = 0;
    tnpintr(nullptr);
    EXPECT_EQ(tnp_bogus_packets, 51u) << "more than tnp_max_intr_pkts (50), then it stops";
    EXPECT_EQ(tnpintrq.ifq_npkts, 9u);
    EXPECT_NE(netratelimit & (1u << NETISR_TNP), 0u);
    EXPECT_EQ((netdaemon_isr & (1u << NETISR_TNP)) != 0, c.daemon) << "the daemon's request word";
    EXPECT_EQ((netisr & (1u << NETISR_TNP)) != 0, !c.daemon) << "the pending word and a re-post";
    // The two request words are cleared but netratelimit stays set, so the local packet sent next
    // has to choose between daemon and interrupt by itself.
    netisr = 0;
    netdaemon_isr = 0;
    bytes echo = {0, 0, 0, 1, 'x', 'y', 'z', 'w'};
    ASSERT_EQ(tnp_output_internal(to_mbuf(echo), kSelf, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0), 0);
    EXPECT_EQ((netdaemon_isr & (1u << NETISR_TNP)) != 0, c.daemon) << "a local packet while rate-limited";
    EXPECT_EQ((netisr & (1u << NETISR_TNP)) != 0, !c.daemon);
    // With the limit lifted, one more run finishes the 9 frames left, the local echo request and
    // the reply it causes. The next row needs both queues empty.
    netratelimit = 0;
    tnpintr(nullptr);
    EXPECT_EQ(tnpintrq.ifq_npkts, 0u);
    EXPECT_EQ(tnplocalq.ifq_npkts, 0u);
    raw_in().clear();
  }
  netdaemon_prio = saved_prio;
  netratelimit = 0;
  netisr = 0;
  netdaemon_isr = 0;
}

TEST_F(tnp_net, FramesOnAUnitWithoutTnpAreLoggedAtPowersOfTwo) {
  ifl_t *plain = add_unit("fxp3", 3, {2, 0, 0, 0, 0, 3}, false);
  bytes f = ether(kMac1, kPeerMac, packet(3, 2, kSelf, kPeer, bytes(8, 0)));
  std::vector<uint32_t> logged;
  for (uint32_t n = 1; n <= 4100; n++) {
    // Comparing the log's size around each call ties a message to the frame that caused it, so the
    // number in its text can be checked against n.
    size_t before = kmem::log().size();
    tnp_receive(to_mbuf(f, plain->ifl_index));
    if (kmem::log().size() != before) {
      logged.push_back(n);
      EXPECT_EQ(kmem::log().back().first, LOG_WARNING);
      EXPECT_EQ(kmem::log().back().second,
                "fxp3 received " + std::to_string(n) + " tnp packet(s) with no tnp family configured");
    }
  }
  // The list fits a test of the count's low 12 bits for a single set bit. At 4096 those bits are
  // all zero and nothing is logged; 4097, 4098 and 4100 leave 1, 2 and 4 and start the series
  // again, while 4099 leaves 3 and is silent.
  EXPECT_EQ(logged, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4097, 4098, 4100}));
}

TEST(tnp_header, AddressesAndVirtualChassisRewrite) {
  struct tnp_hdr th = {};
  th.th_vp = 0x35;
  // The header holds wide addresses in network order, so the swap does the work of htonl on a
  // little-endian host; the accessors return host order.
  th.th_dst = __builtin_bswap32(0x01020304);
  th.th_src = __builtin_bswap32(0x0a0b0c0d);
  EXPECT_EQ(tnp_hdr_dst(&th), 0x01020304u);
  EXPECT_EQ(tnp_hdr_src(&th), 0x0a0b0c0du);
  // Now version 1. The wide addresses set above are still in the structure, so the one-byte
  // results show that the accessors choose their fields by version.
  th.th_vp = 0x15;
  th.th_v1dst = 0xff;
  th.th_v1src = 0x05;
  EXPECT_EQ(tnp_hdr_dst(&th), 0xffu);
  EXPECT_EQ(tnp_hdr_src(&th), 0x05u);
  EXPECT_EQ(tnp_hdr_len_of(0x15), 8);
  EXPECT_EQ(tnp_hdr_len_of(0x25), 16);
  // For version 7 the two questions have different answers: bits 4-5 are both set, as in version
  // 3, which gives 16 bytes, but 7 as a whole is not a version with wide addresses.
  EXPECT_EQ(tnp_hdr_len_of(0x75), 16) << "length from bits 4-5";
  EXPECT_FALSE(tnp_hdr_wide_addrs(0x75)) << "addresses from the whole nibble";
  tnp_sys_set_virt_cid(0x47);
  // All address bits go in set, so the result shows what the rewrite keeps. The top byte comes
  // from the id 0x47, which loses bit 6 and becomes 0x07; the next byte is untouched, and the last
  // two are masked to 0x1f and 0x3f.
  EXPECT_EQ(tnp_sys_addr_set_virtual_cid(0xffffffff), 0x07ff1f3fu);
  tnp_sys_set_virt_cid(0);
}

}  // namespace
}  // namespace tnpt

namespace tnpt {
namespace {

// The frames the layer sent, in a capture file that tshark reads back: each
// of Ethertype 0x8850 with the length it was sent with.
TEST_F(tnp_net, ACaptureOfTheInternalPortOpensInTshark) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is missing (scripts/setup installs it)";
  hello_from(u1_, kPeerMac, 3, kPeer, 1, 1500);
  (void)take_sent();
  ticks_pass(hz);  // hellos on both units
  ASSERT_EQ(tnp_output_internal(to_mbuf(payload_of(3000)), kPeer, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0), 0);
  ASSERT_EQ(tnp_output_internal(to_mbuf(bytes(8, 0)), kPeer, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), 0);
  std::vector<frame> f = take_sent();
  // 3000 bytes leave as 1484 + 1484 + 32, which is three frames, and the datagram is a fourth, so
  // five requires at least one hello too.
  ASSERT_GE(f.size(), 5u);
  std::string path = testing::TempDir() + "/tnp_frames.pcap";
  FILE *out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // The words are written in host order and readers learn the byte order from the first one. Major
  // version 2 is in the low half of the second word, which puts it first on a little-endian host.
  const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};  // version 2.4, Ethernet
  fwrite(head, sizeof head, 1, out);
  std::string want;
  for (size_t i = 0; i < f.size(); i++) {
    // The frame's index serves as its time in seconds, which keeps the records in order. Captured
    // and original length are equal because no frame is cut.
    const uint32_t rec[4] = {static_cast<uint32_t>(i), 0, static_cast<uint32_t>(f[i].data.size()),
                             static_cast<uint32_t>(f[i].data.size())};
    fwrite(rec, sizeof rec, 1, out);
    fwrite(f[i].data.data(), 1, f[i].data.size(), out);
    want += "0x8850\t" + std::to_string(f[i].data.size()) + "\n";
  }
  // Closed before tshark starts, since records still in the stream's buffer would be missing from
  // the file it reads.
  fclose(out);
  std::string cmd = "tshark -r " + path + " -T fields -e eth.type -e frame.len 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char line[256];
  while (fgets(line, sizeof line, p) != nullptr) got += line;
  // pclose returns tshark's exit status, so a capture it fails to read to the end is caught here,
  // before the text is compared.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tnpt
