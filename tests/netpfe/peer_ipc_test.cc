// Peer messages over a real reliable-datagram connection to the forwarding-
// engine test peer, on the virtual clock: the packets the peer receives are
// checked byte for byte against this file's own encoder (coalescing, the
// 1,464-byte and 20 ms flushes, routing-engine fragments, multi-peer sends);
// the receive tables' accept codes and slot masks; the receive path over
// records and over a stream; the first-packet peek; the receive
// demultiplexer and its registry.

#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "idl/idl_runtime.h"
#include "idl/peer_idl.h"
#include "idl/rts_idl.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_commit.h"
#include "sys/reboot.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/uio.h"
#include "sys/module.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_platform.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"

// Drives the peer layer from both ends: a test calls a send or receive entry point directly, lets
// the clock or the frames advance, then compares raw packets, return codes and counters. Fixtures
// build on each other, from bare peer records to a stream pair, the first-packet peek, and a
// listener with its proxy. Kernel globals such as the listener table, hz, the issu state and the
// slot limits are shared by the cases, so set-up saves or resets them and tear-down puts them
// back. Packets heard by the far end accumulate per connection, so a later check looks at the next
// index rather than at a fresh list.
std::string &kout();  // the kernel's console output

namespace tnpt {
namespace {

// ---- framing ----

using pfe_msg_framing = PeerIpc;

// With hz at 1000 a tick is one millisecond, so the flush is due on the twentieth tick_ms after
// the first message. The check at 19 relies on received() moving frames without firing the
// kernel's callouts.
TEST_F(pfe_msg_framing, SmallMessagesShareOnePacketFlushedAt20ms) {
  struct pfe_peer *p = online_peer();
  ASSERT_EQ(send_msg(p, 15, 3, 5, 1), 0);  // padded to 8
  ASSERT_EQ(send_msg(p, 6, 40, 12, 2), 0);
  ASSERT_EQ(send_msg(p, 3, 200, 1, 3), 0);
  tick_ms(19);
  EXPECT_TRUE(received().empty()) << "nothing leaves before 20 ms";
  tick_ms(1);
  std::vector<bytes> got = received();
  // One packet holds the three messages in sending order, each padded after its payload. The
  // 5-byte one takes 8 bytes of room, so the next header starts on a four-byte boundary.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], packet({submsg(15, 3, pattern(5, 1)), submsg(6, 40, pattern(12, 2)),
                            submsg(3, 200, pattern(1, 3))}));
  EXPECT_EQ(p->peer_timer_flushes, 1u);
  EXPECT_EQ(p->peer_ipc_sent[15][3], 1u);
  EXPECT_EQ(p->peer_ipc_sent[3][200], 1u);
  // The timer is armed again by the next message.
  ASSERT_EQ(send_msg(p, 15, 4, 4, 9), 0);
  // The 20 ms count from this message, since the flush left no buffer behind and the first timer
  // is spent. The far end's list still holds the earlier packet, hence index 1 below.
  tick_ms(20);
  got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], packet({submsg(15, 4, pattern(4, 9))}));
}

// A flush timer that finds the peer inactive must neither send nor throw the buffer away. The next
// message then has to arm the timer although a buffer already exists; arming only for a new buffer
// would leave both messages stuck.
TEST_F(pfe_msg_framing, TimerThatFiresWhileInactiveIsArmedAgainByTheNextMessage) {
  struct pfe_peer *p = online_peer();
  ASSERT_EQ(send_msg(p, 15, 1, 4, 1), 0);
  p->peer_state = PFE_MGMT_STATE_REOPENING;
  tick_ms(20);
  EXPECT_TRUE(received().empty());
  EXPECT_NE(p->peer_sbuf, nullptr) << "kept for when the peer is back";
  p->peer_state = PFE_MGMT_STATE_ONLINE;
  ASSERT_EQ(send_msg(p, 15, 2, 4, 2), 0);
  tick_ms(20);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  // Both messages sit in one packet in their original order, which shows that the second was
  // appended to the kept buffer and did not start a new one.
  EXPECT_EQ(got[0], packet({submsg(15, 1, pattern(4, 1)), submsg(15, 2, pattern(4, 2))}));
}

// Framed sizes appended one after the other and the packets they make.
struct fill_case {
  const char *name;
  // Sizes count whole framed bytes, because append_raw passes them straight to the buffer with no
  // header added. The 8-byte outer header of the packet comes on top of them.
  std::vector<int> sizes;
  std::vector<std::vector<int>> packets;  // indexes of sizes per packet
};

class pfe_msg_fill : public PeerIpc, public ::testing::WithParamInterface<fill_case> {};

// Checks only where packets break, so the appended bytes need not be valid messages. Each size
// gets its own seed, which makes a swapped, lost or repeated piece show up in the byte comparison.
TEST_P(pfe_msg_fill, PacketsBreakWhereTheRoomEnds) {
  const fill_case &c = GetParam();
  struct pfe_peer *p = add_peer(10, 0, PFE_PEER_CLASS_PFE, connect_peer());
  // The row is static because the peer record keeps the pointer after the test body returns, until
  // TearDown drops the buffers and resets the records.
  static const struct peertype_t fwdd = {nullptr, "FWDD", 65271, 0, 0, 0, 0, nullptr, nullptr,
                                         nullptr, nullptr, nullptr};
  p->peer_ptype = &fwdd;
  std::vector<bytes> framed;
  for (size_t i = 0; i < c.sizes.size(); i++) {
    framed.push_back(pattern(c.sizes[i], static_cast<uint8_t>(i + 1)));
    ASSERT_EQ(append_raw(p, framed.back()), 0);
  }
  // A full buffer leaves when the next message no longer fits; the last one has nothing behind it
  // and would wait for the timer, so it is flushed by hand.
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), c.packets.size());
  for (size_t k = 0; k < c.packets.size(); k++) {
    bytes body;
    for (int i : c.packets[k]) body.insert(body.end(), framed[i].begin(), framed[i].end());
    EXPECT_EQ(got[k], packet_of(body)) << "packet " << k;
  }
}

// The usual room is 1,464 bytes with the 8-byte outer header, so 1,000 and 456 share a packet
// while 1,000 and 457 do not. A message above 1,456 opens the packet up to a 2,048-byte cluster: 8
// + 1,457 + 583 is exactly 2,048 and fits, and one byte more starts a new packet. The 5,000-byte
// message pushes out the 100 bytes before it and lets nothing join after it.
INSTANTIATE_TEST_SUITE_P(
    sizes, pfe_msg_fill,
    ::testing::Values(fill_case{"full1456", {1456, 8}, {{0}, {1}}},
                      fill_case{"wide1457", {1457, 583}, {{0, 1}}},
                      fill_case{"wide1457over", {1457, 584}, {{0}, {1}}},
                      fill_case{"exactfit", {1000, 456}, {{0, 1}}},
                      fill_case{"onemore", {1000, 457}, {{0}, {1}}},
                      // A message larger than a cluster continues in chained
                      // clusters and sits alone in its packet.
                      fill_case{"chained", {100, 5000, 20}, {{0}, {1}, {2}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each fragment carries an 8-byte header and a 16-byte shim, so a limit of 16,376 leaves 16,352
// payload bytes and the message is 32,704 long. The first fragment fills the limit and leaves at
// once; the second stays in the buffer until the timer runs.
TEST_F(pfe_msg_framing, RoutingEngineMessageOfTwoLimitsMakesTwoFragments) {
  struct pfe_peer *p = online_peer(PFE_PEER_CLASS_RE);
  const uint32_t limit = MAX_IPC_SEND(p);
  ASSERT_EQ(limit, 16376u);
  const uint32_t size = 2 * (limit - 24);
  ASSERT_EQ(send_msg(p, 20, 7, size, 5), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u) << "the first fragment leaves at the boundary";
  tick_ms(20);
  got = received();
  ASSERT_EQ(got.size(), 2u);
  const bytes all = pattern(size, 5);
  // Both fragments give the whole size as their total. The second starts at offset 16,352 and has
  // its more flag clear, which is how a receiver can tell the end.
  const bytes a(all.begin(), all.begin() + (limit - 24)), b(all.begin() + (limit - 24), all.end());
  EXPECT_EQ(got[0], packet({re_fragment(20, 7, size, 0, a, true, true)}));
  EXPECT_EQ(got[1], packet({re_fragment(20, 7, size, limit - 24, b, false, true)}));
}

// The shim's total stays at the 6 bytes asked for, while the header length counts the padded
// frame: 16 for the shim plus 8 of payload, 24 in all.
TEST_F(pfe_msg_framing, RoutingEngineSingleSendMatchesItsHeader) {
  struct pfe_peer *p = online_peer(PFE_PEER_CLASS_RE);
  // A size that is not a multiple of four: the frame carries the rounded
  // payload, zero-filled, as its header counts it.
  ASSERT_EQ(send_msg(p, 20, 2, 6, 3), 0);
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  bytes piece = pattern(6, 3);
  piece.resize(8, 0);
  bytes sub = re_fragment(20, 2, 6, 0, piece, false, false);
  EXPECT_EQ(got[0], packet({sub}));
  // A message built without the shim is refused rather than sent short.
  EXPECT_EQ(peer_send(p, peer_build_ipc(nullptr, 20, 1, 8)), EINVAL);
  // The refusal comes before a buffer is taken, so no empty packet is left waiting for the timer.
  EXPECT_EQ(p->peer_sbuf, nullptr);
}

// Makes the cluster allocations fail at a chosen count and then compares the zones' use with the
// count taken before. Equal numbers mean that both the message and every partly built chain were
// given back.
TEST_F(pfe_msg_framing, ClusterShortageLosesTheBufferNotTheCaller) {
  struct pfe_peer *p = online_peer();
  // One packet out and acknowledged first, so that the zones' caches are
  // filled before counting.
  ASSERT_EQ(send_msg(p, 15, 9, 8, 1), 0);
  ASSERT_EQ(peer_flush(p), 0);
  ASSERT_EQ(received().size(), 1u);
  // Clusters may be counted in either zone, so the sum of the two is compared rather than one of
  // them.
  const int64_t before = uma_zone_in_use(zone_pack) + uma_zone_in_use(zone_clust);
  // No buffer at all: nothing queued, the message still released.
  mbuf_zones_fail_nth(1, zone_pack);
  EXPECT_EQ(send_msg(p, 15, 1, 8, 1), ENOMEM);
  mbuf_zones_fail_nth(0);
  EXPECT_EQ(p->peer_sbuf, nullptr);
  // The sent counter moves only for a message that was queued, so a failed send must leave it at
  // zero.
  EXPECT_EQ(p->peer_ipc_sent[15][1], 0u);
  // The second cluster of a long message: the whole packet goes.
  static const struct peertype_t fwdd = {nullptr, "FWDD", 65271, 0, 0, 0, 0, nullptr, nullptr,
                                         nullptr, nullptr, nullptr};
  p->peer_ptype = &fwdd;
  // The failure hits the second allocation, when the first cluster already holds part of the 5,000
  // bytes. That cluster has to go too, since a packet cut in the middle of a message could not be
  // parsed by the peer.
  mbuf_zones_fail_nth(2, zone_pack);
  EXPECT_EQ(append_raw(p, pattern(5000, 1)), ENOMEM);
  mbuf_zones_fail_nth(0);
  EXPECT_EQ(p->peer_sbuf, nullptr);
  EXPECT_TRUE(logged("peer_send_ipc: failed to get buffers!"));
  EXPECT_EQ(uma_zone_in_use(zone_pack) + uma_zone_in_use(zone_clust), before);
  // And the next message starts a fresh packet.
  ASSERT_EQ(send_msg(p, 15, 2, 4, 2), 0);
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<bytes> got = received();
  // Two packets are the warm-up one and this one; the two failed sends left nothing on the wire.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], packet({submsg(15, 2, pattern(4, 2))}));
}

// A routing-socket message and its encoding by the codec, from a twin.
struct rts_message {
  // This chain belongs to whoever receives it: peer_send_idl releases it whether or not it sends,
  // while the statistics form leaves it to the caller to free.
  struct mbuf *list = nullptr;
  bytes idr, tlv;
  // Builds the same message twice. The twin is encoded in both forms and freed here, so the
  // expected bytes stay available after the send has consumed the other chain.
  rts_message() {
    EXPECT_EQ(rts_commit_proposaldelmput(1, 4, 1, &list), 0);
    struct mbuf *twin = nullptr;
    EXPECT_EQ(rts_commit_proposaldelmput(1, 4, 1, &twin), 0);
    struct rts_msg m;
    rtsm_msg(twin, &m);
    // The buffer is given its largest size first and then cut to the length the encoder returns,
    // so a comparison covers exactly the encoded bytes.
    idr.resize(4096);
    idr.resize(idr_encode_rts_msg_0(&m, idr.data(), 4096));
    tlv.resize(4096);
    tlv.resize(tlv_encode_rts_msg_0(&m, nullptr, tlv.data(), 4096));
    rtsm_mbuf_free(twin);
  }
};

// The issu state picks the encoding: 64 to 191 gives TLV and values on either side give IDR,
// unless the debug switch forces TLV. The cases sit on both sides of each edge, 63 and 64, 191 and
// 192.
TEST_F(pfe_msg_framing, RoutingSocketMessagesInTheFormTheIssuStateAsks) {
  struct pfe_peer *p = online_peer();
  const int saved = issu_state;
  struct form_case {
    int issu, debug_tlv;
    bool tlv;
  };
  const form_case cases[] = {{63, 0, false}, {64, 0, true}, {191, 0, true}, {192, 0, false}, {0, 1, true}};
  size_t n = 0;
  for (const form_case &c : cases) {
    SCOPED_TRACE(c.issu);
    issu_state = c.issu;
    debug_use_tlv_encoding = c.debug_tlv;
    rts_message msg;
    // If the two encodings were equal, the packet comparison below could not tell which form had
    // been chosen.
    ASSERT_NE(msg.tlv, msg.idr);
    // A return of 1 says the message was queued, against 0 for the inactive peer further down.
    // Either way the chain is no longer the test's to free.
    EXPECT_EQ(peer_send_idl(p, 10, 20, msg.list), 1);
    ASSERT_EQ(peer_flush(p), 0);
    std::vector<bytes> got = received();
    ASSERT_EQ(got.size(), ++n);
    EXPECT_EQ(got.back(), packet({submsg(10, 20, c.tlv ? msg.tlv : msg.idr)}));
  }
  // The switch is a kernel global and would otherwise force TLV in the statistics check below and
  // in later cases.
  debug_use_tlv_encoding = 0;
  // A peer that is not active: released, not sent.
  p->peer_state = PFE_MGMT_STATE_OPENING;
  EXPECT_EQ(peer_send_idl(p, 10, 20, rts_message().list), 0);
  EXPECT_EQ(p->peer_sbuf, nullptr);

  // The statistics form goes to the peers that take it, flushed at once,
  // and leaves the message with its caller.
  p->peer_state = PFE_MGMT_STATE_ONLINE;
  // The code table holds 41 subtypes for each type, so type 10 with subtype 20 is found at entry
  // 41 * 10 + 20 = 430. Without this code the peer would not be counted among those that take the
  // message.
  p->peer_rcv_table[PFE_RCV_CODES + 41 * 10 + 20] = PFE_RCV_ALWAYS;
  issu_state = 0;
  rts_message msg;
  uint64_t mask = 0;
  ASSERT_EQ(peer_send_multi_stats_idl(msg.list, 10, 20, 255, 0, &mask, nullptr), 0);
  // The mask reports who was sent to, one bit for each listener slot. No peer_flush call follows,
  // so a packet in the list below proves that the send flushed by itself.
  EXPECT_EQ(mask, 1ull << p->peer_listener_index);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), n + 1);
  EXPECT_EQ(got.back(), packet({submsg(10, 20, msg.idr)}));
  rtsm_mbuf_free(msg.list);
  issu_state = saved;
}

// Pins each size limit from both sides. A plain message may carry 16,368 bytes, and a
// routing-engine one 524,288 less the 24 bytes of header and shim, as it is fragmented when sent.
// The size check for sending has its own, lower edge at 16,364.
TEST_F(pfe_msg_framing, BuildLimitsAndSizes) {
  void *m = peer_build_ipc(nullptr, 10, 1, 16369);
  EXPECT_EQ(m, nullptr);
  m = peer_build_ipc(nullptr, 10, 1, 16368);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(peer_ipc_hdr(m)->length, 16368);
  EXPECT_EQ(peer_ipc_hdr(m)->flags, 0xa1);
  // A message that was built but not sent still belongs to the caller, who gives it back through
  // its payload pointer.
  peer_free_ipc(m);
  EXPECT_TRUE(pfe_ipc_sz_ok_to_send(16364));
  EXPECT_FALSE(pfe_ipc_sz_ok_to_send(16365));
  EXPECT_EQ(peer_re_build_ipc(nullptr, 20, 1, 524288 - 24 + 1), nullptr);
  m = peer_re_build_ipc(nullptr, 20, 1, 524288 - 24);
  ASSERT_NE(m, nullptr);
  peer_free_ipc(m);
  EXPECT_STREQ(pfe_ipc_get_type_string(36), "Bridge Domain");
  EXPECT_STREQ(pfe_ipc_get_type_string(10), "Undefined");
  EXPECT_STREQ(pfe_ipc_get_error_string(7), "Doesn't Exist");
  EXPECT_STREQ(pfe_ipc_get_error_string(10), "Undefined");
}

// Sending to a peer that is not active is not an error for the caller: it returns 0, queues
// nothing and counts nothing. An empty message is refused with EINVAL even when the peer is
// online.
TEST_F(pfe_msg_framing, InactiveOrEmptySendsNothing) {
  struct socket *so = connect_peer();
  struct pfe_peer *p = add_peer(10, 0, PFE_PEER_CLASS_PFE, so, PFE_MGMT_STATE_OPENING);
  EXPECT_EQ(send_msg(p, 15, 1, 8, 1), 0);
  EXPECT_EQ(p->peer_sbuf, nullptr);
  EXPECT_EQ(p->peer_ipc_sent[15][1], 0u);
  p->peer_state = PFE_MGMT_STATE_ONLINE;
  EXPECT_EQ(send_msg(p, 15, 1, 0, 1), EINVAL) << "an empty message";
  void *m = peer_build_ipc_stats_msg(15, 1, 8, 0, 0);
  // A zero mask names no peer, and the call still succeeds.
  EXPECT_EQ(peer_send_multi(0, 0, m), 0);
  // 40 ms is twice the flush delay, so a timer armed by mistake would have fired by now.
  tick_ms(40);
  EXPECT_TRUE(received().empty());
}

// One message goes to several peers picked by a 64-bit mask that is passed as two 32-bit halves.
// The second peer has no connection and is passed over without getting a buffer.
TEST_F(pfe_msg_framing, MultiSendCopiesForRoutingEnginesAndFlushes) {
  struct socket *so = connect_peer();
  struct pfe_peer *fe = add_peer(10, 0, PFE_PEER_CLASS_PFE, so);
  struct pfe_peer *idle = add_peer(10, 1, PFE_PEER_CLASS_PFE, nullptr);
  void *m = peer_build_ipc_slot_multi_msg(15, 9, 6, 0, 0);
  bytes body = pattern(6, 4);
  memcpy(m, body.data(), 6);
  // A shift binds tighter than the bitwise or, so this is one bit per peer. The shifted value is
  // 64 bits wide because listener slots go beyond 31.
  const uint64_t mask = 1ull << fe->peer_listener_index | 1ull << idle->peer_listener_index;
  ASSERT_EQ(peer_send_multi(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32), m), 0);
  ASSERT_EQ(peer_flush_multi(static_cast<uint32_t>(mask), static_cast<uint32_t>(mask >> 32)), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], packet({submsg(15, 9, body)}));
  EXPECT_EQ(idle->peer_sbuf, nullptr);

  // The same to a routing engine: its copy carries a shim.
  fe->peer_class = PFE_PEER_CLASS_RE;
  // The message is built for no particular peer and so has no shim. A direct peer_send of such a
  // message to a routing engine is refused, which is why the multi-peer send has to make a framed
  // copy for this class.
  m = peer_build_ipc_slot_multi_msg(15, 9, 8, 0, 0);
  body = pattern(8, 6);
  memcpy(m, body.data(), 8);
  ASSERT_EQ(peer_send_multi(static_cast<uint32_t>(mask), 0, m), 0);
  ASSERT_EQ(peer_flush(fe), 0);
  got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], packet({re_fragment(15, 9, 8, 0, body, false, false)}));
}

// ---- accept codes ----

struct accept_case {
  const char *name;
  uint8_t code;
  // For a PIC the filter slot is compared with the peer's index; for an engine it is compared with
  // the peer's slot. The case code1picindex shows this with slot 255 and index 13.
  uint32_t peer_class, peer_slot, peer_index;
  uint16_t filter_slot;
  // With slot_valid at 0, codes 2 and 3 accept whatever the slot and class say, while code 1 still
  // compares both. The class mask has one bit for each peer class.
  uint8_t slot_valid, class_mask;
  bool hook;  // the peer type gives the slot mask
  bool accepted;
};

class pfe_msg_accept : public PeerIpc, public ::testing::WithParamInterface<accept_case> {};

// Names slot 9 alone, a slot that the peer's own table mask in the test leaves out, so the two
// sources of the mask can be told apart.
uint32_t hook_mask(int, int, struct pfe_peer *) { return 1u << 9; }

// Gives the same code to type 15 and to type 3 and expects the same answer from both. Type 3 needs
// a list of its own because its subtypes go past 40, and 150 would run into the entries of other
// types in the 41-wide table.
TEST_P(pfe_msg_accept, CodeAndFilter) {
  const accept_case &c = GetParam();
  struct pfe_peer *p = peer_records::add(10, c.peer_index, c.peer_class);
  p->peer_slot = c.peer_slot;
  const uint32_t table_mask = 1u << 5;
  // The mask lies inside a byte array, so it is copied in rather than written through a pointer of
  // another type. Bit 5 is the only slot it accepts.
  memcpy(p->peer_rcv_table + PFE_RCV_SLOT_MASK, &table_mask, 4);
  p->peer_rcv_table[PFE_RCV_CODES + 41 * 15 + 2] = c.code;
  p->peer_rcv_table[PFE_RCV_IFM_CODES + 150] = c.code;
  static const struct peertype_t hooked = {nullptr, "FWDD", 65271, 0, 0, 0, 0, nullptr, nullptr,
                                           nullptr, nullptr, hook_mask};
  if (c.hook) p->peer_ptype = &hooked;
  const struct peer_send_filter f = {nullptr, nullptr, c.filter_slot, c.slot_valid, c.class_mask};
  EXPECT_EQ(peer_send_mask(15, 2, p, &f) != 0, c.accepted) << "type 15";
  EXPECT_EQ(peer_send_mask(3, 150, p, &f) != 0, c.accepted) << "type 3 reads its own codes";
}

constexpr uint8_t kPfe = 1 << PFE_PEER_CLASS_PFE, kPic = 1 << PFE_PEER_CLASS_PIC;
// Code 0 refuses, 4 accepts and 5 refuses, whatever the filter. Code 1 wants an equal slot and a
// matching class. Code 2 wants the same once the slot is valid, but a peer slot of 255 matches
// any. Code 3 looks the slot up in a mask: slot 5 is in the table's and 6 is not, and slot 40 lies
// outside its 32 bits and is refused. When the peer type has a hook, its mask replaces the
// table's, so 9 passes and 5 fails.
INSTANTIATE_TEST_SUITE_P(
    codes, pfe_msg_accept,
    ::testing::Values(
        accept_case{"code0", 0, PFE_PEER_CLASS_PFE, 3, 0, 3, 1, kPfe, false, false},
        accept_case{"code4", 4, PFE_PEER_CLASS_PFE, 3, 0, 7, 1, 0, false, true},
        accept_case{"code5", 5, PFE_PEER_CLASS_PFE, 3, 0, 3, 1, kPfe, false, false},
        accept_case{"code1slot", 1, PFE_PEER_CLASS_PFE, 3, 0, 3, 0, kPfe, false, true},
        accept_case{"code1otherslot", 1, PFE_PEER_CLASS_PFE, 3, 0, 4, 0, kPfe, false, false},
        accept_case{"code1noclass", 1, PFE_PEER_CLASS_PFE, 3, 0, 3, 0, kPic, false, false},
        accept_case{"code1picindex", 1, PFE_PEER_CLASS_PIC, 255, 13, 13, 0, kPic, false, true},
        accept_case{"code2novalid", 2, PFE_PEER_CLASS_PFE, 3, 0, 9, 0, 0, false, true},
        accept_case{"code2slot", 2, PFE_PEER_CLASS_PFE, 3, 0, 3, 1, kPfe, false, true},
        accept_case{"code2other", 2, PFE_PEER_CLASS_PFE, 3, 0, 4, 1, kPfe, false, false},
        accept_case{"code2anyslot", 2, PFE_PEER_CLASS_PFE, 255, 0, 4, 1, kPfe, false, true},
        accept_case{"code2noclass", 2, PFE_PEER_CLASS_PFE, 3, 0, 3, 1, kPic, false, false},
        accept_case{"code3novalid", 3, PFE_PEER_CLASS_PFE, 3, 0, 9, 0, 0, false, true},
        accept_case{"code3inmask", 3, PFE_PEER_CLASS_PFE, 3, 0, 5, 1, kPfe, false, true},
        accept_case{"code3outmask", 3, PFE_PEER_CLASS_PFE, 3, 0, 6, 1, kPfe, false, false},
        accept_case{"code3slot40", 3, PFE_PEER_CLASS_PFE, 3, 0, 40, 1, kPfe, false, false},
        accept_case{"code3hook", 3, PFE_PEER_CLASS_PFE, 3, 0, 9, 1, kPfe, true, true},
        accept_case{"code3hooknottable", 3, PFE_PEER_CLASS_PFE, 3, 0, 5, 1, kPfe, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

using peer_masks = PeerIpc;

// All 41 peers accept everything by their tables, so whatever is missing from a mask is missing
// for another reason: no connection, an excluded peer, or a type that is not sent to peers at all.
TEST_F(peer_masks, NeverSentTypesExcludedPeersAndListenerBits) {
  struct socket *so = connect_peer();
  // Fill slots up to 40 with idle records; the one in slot 40 is active.
  std::vector<struct pfe_peer *> all;
  for (uint32_t i = 0; i <= 40; i++) {
    struct pfe_peer *p = add_peer(10, i, PFE_PEER_CLASS_PFE, i == 40 ? so : nullptr);
    // Code 4 in each byte accepts without looking at slot or class.
    memset(p->peer_rcv_table, 4, sizeof(p->peer_rcv_table));
    all.push_back(p);
  }
  struct pfe_peer *target = all[40];
  ASSERT_EQ(target->peer_listener_index, 40);
  struct peer_send_filter f = {target, nullptr, 255, 0, 0};
  const uint64_t m = peer_get_send_mask(15, 2, &f);
  EXPECT_EQ(m, 1ull << 40);
  // Slot 40 is bit 8 of the upper half, 40 - 32. A mask built with a 32-bit shift would lose this
  // peer or mistake it for another.
  EXPECT_EQ(static_cast<uint32_t>(m >> 32), 1u << 8);
  for (int type : {0, 1, 2, 4, 5, 7, 8, 32}) EXPECT_FALSE(peer_send_mask(type, 1, target, &f)) << type;
  // The filter still names this peer in its first member; the exclusion wins over that.
  f.excluded = target;
  EXPECT_FALSE(peer_send_mask(15, 2, target, &f));
  EXPECT_FALSE(peer_need_send(nullptr, 15, 2, 0, 0, 0));
  EXPECT_EQ(num_peers_interested_in_msg(15, 2, nullptr, 0), 1);
  // A resyncing peer is left out of the resynced mask, a reconnecting one
  // fails the line-card-chassis form.
  target->peer_state = PFE_MGMT_STATE_RESYNC;
  struct peer_send_filter none = {nullptr, nullptr, 255, 0, 0};
  EXPECT_EQ(peer_get_resynced_peer_send_mask(15, 2, &none), 0u);
  EXPECT_EQ(peer_get_send_mask(15, 2, &none), 1ull << 40);
  all[3]->peer_state = PFE_MGMT_STATE_VALID;
  // The 7 is a marker: on failure the output must be left as it was, so a caller cannot take a
  // half-built mask for a result.
  uint64_t out = 7;
  EXPECT_EQ(peer_get_lcc_agg_resynced_peer_send_mask(15, 2, &none, &out), ENOMEM);
  EXPECT_EQ(out, 7u);
}

// The hook of a peer type can take its peer out of a mask that is already built. A peer without a
// hook keeps its bit, and the hook here ignores its arguments, so no ifd is needed.
TEST_F(peer_masks, StatisticsHookDeclinesAnIfd) {
  struct pfe_peer *a = add_peer(10, 0, PFE_PEER_CLASS_PFE, nullptr);
  struct pfe_peer *b = add_peer(11, 0, PFE_PEER_CLASS_PFE, nullptr);
  static const struct peertype_t declines = {nullptr, "PFPC", 16376, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                             [](struct pfe_peer *, void *) { return 0; }, nullptr};
  b->peer_ptype = &declines;
  uint64_t mask = 1ull << a->peer_listener_index | 1ull << b->peer_listener_index;
  peer_update_mask_need_send_ifd_ipc(&mask, nullptr);
  EXPECT_EQ(mask, 1ull << a->peer_listener_index);
}

// ---- the receive demultiplexer ----

using pfe_msg_demux = PeerIpc;

// The packet is 8 + 12 + 16 + 8 = 44 bytes, cut into 5-byte mbufs, nine in all. The 8-byte headers
// are thus split between buffers, and the walk must gather them before it reads a length.
TEST_F(pfe_msg_demux, WalksSubMessagesCountsAndDispatches) {
  struct pfe_peer *p = add_peer(10, 0, PFE_PEER_CLASS_PFE, nullptr);
  const int idx = p->peer_listener_index;
  pfe_handler_log.on = true;
  bytes pkt = packet({submsg(27, 2, pattern(4, 1)), submsg(27, 9, pattern(8, 2)), submsg(27, 1, {})});
  EXPECT_EQ(if_pfe_msg_handler(chain_of(pkt, 5), idx), 0);
  ASSERT_EQ(pfe_handler_log.nhandled, 3);
  EXPECT_EQ(pfe_handler_log.handled[0].major, 27);
  EXPECT_EQ(pfe_handler_log.handled[0].length, 4);
  // The handler is given the listener slot rather than the peer, so this number is what ties a
  // message to its sender.
  EXPECT_EQ(pfe_handler_log.handled[0].index, idx);
  EXPECT_EQ(0, memcmp(pfe_handler_log.handled[1].payload, pattern(8, 2).data(), 8)) << "payload as sent";
  EXPECT_EQ(pfe_handler_log.handled[2].major, 27);
  EXPECT_EQ(p->peer_ipc_rcvd[27][2], 1u);
  EXPECT_EQ(p->peer_ipc_rcvd[27][9], 1u);
}

struct walk_case {
  const char *name;
  bytes pkt;
  // The handler's return value: 0 both for a walk that reaches the end and for a packet ignored as
  // a whole, otherwise the error that stopped it.
  int result;
  // Sub-messages handled before the walk stopped. Those in front of the bad one have already taken
  // effect; a later error does not undo them.
  int dispatched;
};

class pfe_msg_walk : public PeerIpc, public ::testing::WithParamInterface<walk_case> {};

// The walk checks each sub-message as it reaches it instead of the whole packet beforehand. So a
// fault in the second one gives an error with one dispatched, and a fault in the first gives an
// error with none.
TEST_P(pfe_msg_walk, EndsWhereThePacketIsBad) {
  const walk_case &c = GetParam();
  pfe_handler_log.on = true;
  struct pfe_peer *p = add_peer(10, 0, PFE_PEER_CLASS_PFE, nullptr);
  EXPECT_EQ(if_pfe_msg_handler(chain_of(c.pkt), p->peer_listener_index), c.result);
  EXPECT_EQ(pfe_handler_log.nhandled, c.dispatched);
}

// Takes its packet by value, so the shared two-message packet is not changed for the other cases.
// The length sits in bytes 4 and 5, high byte first, and does not count the outer header itself.
bytes with_outer_len(bytes pkt, uint16_t len) {
  pkt[4] = static_cast<uint8_t>(len >> 8);
  pkt[5] = static_cast<uint8_t>(len);
  return pkt;
}
bytes with_outer_type(bytes pkt, uint16_t type) {
  pkt[0] = static_cast<uint8_t>(type >> 8);
  pkt[1] = static_cast<uint8_t>(type);
  return pkt;
}
const bytes kTwo = packet({submsg(27, 1, pattern(8, 1)), submsg(27, 3, pattern(8, 2))});

// The two-message packet is 40 bytes: 8 outer and twice 16. An announced length of 20 leaves 4
// bytes after the first message, too few for a header. Cutting 3 bytes off shortens the second
// payload, and keeping 12 leaves half of the first header. Three bytes do not even hold the outer
// header, which has its own error, ENOBUFS. One payload may be 3,208 bytes long, and the next
// padded size is refused with E2BIG.
INSTANTIATE_TEST_SUITE_P(
    packets, pfe_msg_walk,
    ::testing::Values(walk_case{"empty", packet({}), 0, 0},
                      walk_case{"outerlenzero", with_outer_len(kTwo, 0), 0, 0},
                      walk_case{"outertype2", with_outer_type(kTwo, 2), 0, 0},
                      walk_case{"max3208", packet({submsg(27, 1, bytes(3208, 1))}), 0, 1},
                      walk_case{"over3208", packet({submsg(27, 1, bytes(3212, 1))}), E2BIG, 0},
                      walk_case{"overrun", with_outer_len(kTwo, 20), EINVAL, 1},
                      walk_case{"truncated", bytes(kTwo.begin(), kTwo.end() - 3), EINVAL, 1},
                      walk_case{"shortheader", bytes(kTwo.begin(), kTwo.begin() + 12), EINVAL, 0},
                      walk_case{"unknowntype", packet({submsg(27, 1, {}), submsg(99, 1, {}), submsg(27, 2, {})}),
                                EINVAL, 1},
                      walk_case{"tiny", bytes{0, 1, 0}, ENOBUFS, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// An error from a handler is returned to the caller and the rest of the packet is left unread. The
// receive counter moves before the dispatch, so the failing message is counted and the one behind
// it is not.
TEST_F(pfe_msg_demux, HandlerErrorEndsTheWalkAndUnknownTypesAreCounted) {
  struct pfe_peer *p = add_peer(10, 0, PFE_PEER_CLASS_PFE, nullptr);
  // The monitoring handler takes no configuration back from an engine: 45.
  pfe_handler_log.on = true;
  bytes pkt = packet({submsg(27, 1, {}), submsg(19, 1, {}), submsg(27, 2, {})});
  EXPECT_EQ(if_pfe_msg_handler(chain_of(pkt), p->peer_listener_index), EOPNOTSUPP);
  EXPECT_EQ(pfe_handler_log.nhandled, 1);
  EXPECT_EQ(p->peer_ipc_rcvd[19][1], 1u);
  EXPECT_EQ(p->peer_ipc_rcvd[27][2], 0u);
  EXPECT_EQ(if_pfe_msg_handler(chain_of(packet({submsg(77, 1, {})})), p->peer_listener_index), EINVAL);
  EXPECT_EQ(if_pfe_unknown_msgs, 1u);
  EXPECT_TRUE(logged("if_pfe_msg_handler: recvd unknown message 77"));
}

// A type that a PIC may not send is logged and stepped over while the walk goes on and still
// returns 0, unlike an unknown type, which ends it.
TEST_F(pfe_msg_demux, PicPeersSendOnlyTheirTypesAndAbsentPeersNothing) {
  struct pfe_peer *pic = add_peer(11, 13, PFE_PEER_CLASS_PIC, nullptr);
  // A monitoring report and a collector alarm, which a PIC may send; an
  // engine message and a routing-engine message, which it may not.
  bytes pkt = packet({submsg(6, 1, {}), submsg(19, 8, bytes(200, 0)), submsg(20, 1, {}), submsg(25, 11, bytes(20, 0))});
  EXPECT_EQ(if_pfe_msg_handler(chain_of(pkt), pic->peer_listener_index), 0);
  EXPECT_EQ(pic->peer_ipc_rcvd[19][8], 1u);
  EXPECT_EQ(pic->peer_ipc_rcvd[25][11], 1u);
  EXPECT_EQ(pic->peer_ipc_rcvd[20][1], 0u);
  EXPECT_EQ(pic->peer_ipc_rcvd[6][1], 0u) << "skipped sub-messages are not counted";
  EXPECT_TRUE(logged("if_pfe_msg_handler error: Received msg type 6 from PIC 13"));
  EXPECT_TRUE(logged("if_pfe_msg_handler error: Received msg type 20 from PIC 13"));
  EXPECT_EQ(if_pfe_msg_handler(chain_of(pkt), 47), 0) << "no peer in that slot";
  // The packet for the empty slot was dropped whole, so the PIC's counters stand where they were.
  EXPECT_EQ(pic->peer_ipc_rcvd[19][8], 1u);
}

// The fourth argument of submsg is the error code in the header. A type 3 message with an error is
// logged under its command name and goes no further; subtype 250 has no name and is logged as
// unknown. The EINVAL comes from the third message, which carries no error and so reaches the
// dispatcher.
TEST_F(pfe_msg_demux, IfManagementErrorsAreLoggedNotDispatched) {
  struct pfe_peer *p = add_peer(10, 0, PFE_PEER_CLASS_PFE, nullptr);
  if_pfe_msg_init();
  bytes pkt = packet({submsg(3, 23, pattern(4, 1), 8), submsg(3, 250, {}, 3), submsg(3, 25, pattern(4, 2))});
  EXPECT_EQ(if_pfe_msg_handler(chain_of(pkt), p->peer_listener_index), EINVAL)
      << "the walk goes past the errors; the reply without one reaches the reply dispatcher, which knows no such unit";
  EXPECT_EQ(p->peer_ipc_rcvd[3][23], 1u);
  EXPECT_EQ(p->peer_ipc_rcvd[3][25], 1u);
  EXPECT_TRUE(logged("if_pfe: Error 8 (No IFD) on IF command 23 (IFL add)"));
  EXPECT_TRUE(logged("if_pfe: Error 3 (Message Corrupt) on IF command 250 (Unknown)"));
  // The encryption-services rows name the verifications by their subtypes.
  if_pfe_msg_register(if_pfe_es_msg_block);
  bytes es = packet({submsg(3, 102, {}, 5), submsg(3, 104, {}, 5)});
  EXPECT_EQ(if_pfe_msg_handler(chain_of(es), p->peer_listener_index), 0);
  EXPECT_TRUE(logged("if_pfe: Error 5 (Invalid) on IF command 102 (Verify DSA signature)"));
  EXPECT_TRUE(logged("if_pfe: Error 5 (Invalid) on IF command 104 (Verify RSA signature)"));
}

// The registry holds one entry for each command number, and a later registration takes the place
// of an earlier one. Number 88 shows it: the Rlsq row replaces the Ae row, and registering the Ae
// block again brings the first name back.
TEST_F(pfe_msg_demux, RegistryRegistersReplacesAndIgnoresEmptyBlocks) {
  EXPECT_EQ(if_pfe_msg_lookup(23), nullptr);
  if_pfe_msg_init();
  ASSERT_NE(if_pfe_msg_lookup(23), nullptr);
  EXPECT_STREQ(if_pfe_msg_lookup(23)->name, "IFL add");
  EXPECT_EQ(if_pfe_msg_lookup(23)->level, 2u);
  EXPECT_EQ(if_pfe_msg_lookup(90)->level, 0u);
  EXPECT_EQ(if_pfe_msg_lookup(250), nullptr);
  int filled = 0;
  for (const auto *e : if_pfe_msg_block) filled += e != nullptr;
  EXPECT_EQ(filled, 60);
  if_pfe_msg_register(if_pfe_demux_msg_block);
  if_pfe_msg_register(nullptr);
  filled = 0;
  for (const auto *e : if_pfe_msg_block) filled += e != nullptr;
  // The count is still 60, so neither the empty block nor the null pointer added or removed a row.
  EXPECT_EQ(filled, 60);
  if_pfe_msg_register(ae_msg_block);
  if_pfe_msg_register(rlsq_msg_block);
  EXPECT_STREQ(if_pfe_msg_lookup(88)->name, "Rlsq remove IFL");
  EXPECT_STREQ(if_pfe_msg_lookup(174)->name, "Fab set remote chassis info");
  if_pfe_msg_register(ae_msg_block);
  EXPECT_STREQ(if_pfe_msg_lookup(88)->name, "Ae remove IFL");
  // A block ends at its first row outside 1..203.
  static const struct if_pfe_msg_block_entry odd[] = {{120, 1, "a"}, {204, 1, "b"}, {121, 1, "c"}, {0, 0, nullptr}};
  // 120 is stored, 204 is out of range and ends the block, and 121 behind it is not reached
  // although its number is valid.
  if_pfe_msg_register(odd);
  EXPECT_NE(if_pfe_msg_lookup(120), nullptr);
  EXPECT_EQ(if_pfe_msg_lookup(121), nullptr);
}

// ---- the receive path over a record connection ----

using peer_recv = PeerIpc;

TEST_F(peer_recv, RecordsAreReadOneByOneAndDispatched) {
  struct pfe_peer *p = online_peer();
  tnp_peer::rdp_conn *c = far_end();
  ASSERT_NE(c, nullptr);
  // The sender wants the connection's key but far_end() returns the connection itself, so the key
  // is found again by comparing addresses.
  int key = -1;
  for (auto &[k, v] : peer_->conns())
    if (&v == c) key = k;
  pfe_handler_log.on = true;
  peer_->rdp_send(key, packet({submsg(27, 1, pattern(8, 1)), submsg(27, 2, {})}), now_ms);
  peer_->rdp_send(key, packet({submsg(27, 3, pattern(4, 2))}), now_ms);
  run_ms(100);
  EXPECT_TRUE(peer_input_pending(p));
  // One call takes both records, and peer_rx_msgs counts packets, 2, where the handler log counts
  // sub-messages, 3.
  peer_inputs(p);
  EXPECT_FALSE(peer_input_pending(p));
  EXPECT_EQ(p->peer_rx_msgs, 2u);
  ASSERT_EQ(pfe_handler_log.nhandled, 3);
  EXPECT_EQ(pfe_handler_log.handled[2].subtype, 3);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
}

// A broken connection, by the peer's state.
struct broken_case {
  const char *name;
  uint32_t type;
  int32_t state;
  // Packets received before the break. Zero means that the connection failed before it was of any
  // use, which for a reopening peer keeps the record in Valid instead of closing it.
  uint32_t rx_before;
  // A peer that holds a commit point can resume after a break, so it is kept and given time to
  // reconnect instead of being closed.
  bool commit_point;
  int reason;      // close reason afterwards
  int32_t after;   // state afterwards
  bool reconnect;  // reconnect timer armed
};

class peer_recv_broken : public PeerIpc, public ::testing::WithParamInterface<broken_case> {};

// The reset makes input pending, and the end of the connection is found by reading. In each case
// the peer loses its socket; state, close reason and timer tell whether the record waits for a new
// connection or is closed.
TEST_P(peer_recv_broken, ConnectionEndDecidesThePeersFate) {
  const broken_case &c = GetParam();
  struct socket *so = connect_peer();
  struct pfe_peer *p = add_peer(c.type, 0, PFE_PEER_CLASS_PFE, so, c.state);
  p->peer_rx_msgs = c.rx_before;
  // Stand on the test's stack and serve as non-null pointers only, so they are taken out of the
  // record before the function returns.
  struct rts_ifstate marker = {}, proposal = {};
  if (c.commit_point) {
    p->peer_cm = &marker;
    p->peer_cp = &proposal;
  }
  // The peer resets the connection.
  for (auto &[k, v] : peer_->conns())
    if (v.state == tnp_peer::rdp_conn::open) peer_->rdp_reset(k);
  run_ms(100);
  ASSERT_TRUE(peer_input_pending(p));
  if (c.commit_point) p->peer_ifs_client = nullptr;  // nothing to learn again here
  peer_inputs(p);
  EXPECT_EQ(p->peer_close_reason, c.reason);
  EXPECT_EQ(p->peer_state, c.after);
  EXPECT_EQ(p->peer_timo_func == pfe_peer_reconnect_timeout_func, c.reconnect);
  EXPECT_EQ(p->peer_so, nullptr);
  p->peer_cm = p->peer_cp = nullptr;
  std::erase(open_, so);  // closed with the peer's socket
}

// An online peer with a commit point goes to Valid with the reconnect timer; without one it is
// closed for a socket error. A reopening peer that received nothing goes to Valid without a timer,
// but one packet received, as in reopeningafterdata, is enough to have it closed. Type 0 ends
// closed with no reason recorded.
INSTANTIATE_TEST_SUITE_P(
    states, peer_recv_broken,
    ::testing::Values(
        broken_case{"type0", 0, PFE_MGMT_STATE_ONLINE, 3, false, PFE_CLOSE_NONE, PFE_MGMT_STATE_CLOSED, false},
        broken_case{"reopeningfailedatonce", 10, PFE_MGMT_STATE_REOPENING, 0, false, PFE_CLOSE_NONE,
                    PFE_MGMT_STATE_VALID, false},
        broken_case{"validfailedatonce", 10, PFE_MGMT_STATE_VALID, 0, false, PFE_CLOSE_NONE, PFE_MGMT_STATE_VALID,
                    false},
        broken_case{"onlinewithcommitpoint", 10, PFE_MGMT_STATE_ONLINE, 4, true, PFE_CLOSE_NONE,
                    PFE_MGMT_STATE_VALID, true},
        broken_case{"onlinewithout", 10, PFE_MGMT_STATE_ONLINE, 4, false, PFE_CLOSE_SOCKET_ERROR,
                    PFE_MGMT_STATE_CLOSED, false},
        broken_case{"reopeningafterdata", 10, PFE_MGMT_STATE_REOPENING, 1, false, PFE_CLOSE_SOCKET_ERROR,
                    PFE_MGMT_STATE_CLOSED, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the receive path over a stream ----

class peer_stream : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    scall::start_sockets();
    scall::ds().reserve = 4096;
    new_pair();
    p_ = add_peer(11, 5, PFE_PEER_CLASS_PIC, a_);
    // Switches the receive path to stream reading, where packet ends are not kept by the socket
    // and have to be worked out from the outer header's length.
    p_->peer_record_conn = 0;
  }
  // A fresh connected pair: a_ the peer's end, b_ the far end.
  void new_pair() {
    ASSERT_EQ(socreate(scall::kFamily, &a_, SOCK_STREAM, scall::kStream, root_, td()), 0);
    ASSERT_EQ(socreate(scall::kFamily, &b_, SOCK_STREAM, scall::kStream, root_, td()), 0);
    ASSERT_EQ(soconnect2(a_, b_), 0);
    // Both ends go on the list of sockets that the fixture closes. A test whose peer closes one of
    // them must take it off again, or it would be closed twice.
    open_.push_back(a_);
    open_.push_back(b_);
  }
  // The far end writes bytes into the stream.
  void write(const bytes &b) {
    // The cast is needed because an iovec has no const form; with DIR_WRITE the data is only read
    // from it.
    struct iovec iov = {const_cast<uint8_t *>(b.data()), static_cast<uint32_t>(b.size())};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(b.size()), SEG_SYS, DIR_WRITE, td()};
    ASSERT_EQ(sosend(b_, nullptr, &uio, nullptr, nullptr, 0, td()), 0);
  }
  struct socket *a_ = nullptr, *b_ = nullptr;
  struct pfe_peer *p_ = nullptr;
};

// Nothing is read until a whole packet is there: first 7 bytes, less than an outer header, then 50
// of the 108. Reading earlier would leave the rest of the packet to be taken for a new header.
TEST_F(peer_stream, WaitsForWholePacketsThenReadsEach) {
  // A collector alarm and a monitoring report, which the PIC may send.
  bytes pkt = packet({submsg(25, 11, pattern(92, 1))});
  ASSERT_EQ(pkt.size(), 108u);
  write(bytes(pkt.begin(), pkt.begin() + 7));
  EXPECT_FALSE(peer_input_pending(p_)) << "7 bytes";
  write(bytes(pkt.begin() + 7, pkt.begin() + 50));
  EXPECT_FALSE(peer_input_pending(p_)) << "a header announcing 100 and 50 bytes";
  write(bytes(pkt.begin() + 50, pkt.end()));
  bytes second = packet({submsg(19, 8, bytes(200, 0))});
  write(second);
  EXPECT_TRUE(peer_input_pending(p_));
  // The read size is that of the first packet alone, 8 bytes of outer header and the 100 it
  // announces, although the 216 bytes of the second are in the buffer too.
  EXPECT_EQ(p_->peer_read_size, 108u);
  peer_inputs(p_);
  EXPECT_EQ(p_->peer_rx_msgs, 2u);
  EXPECT_EQ(p_->peer_ipc_rcvd[25][11], 1u);
  EXPECT_EQ(p_->peer_ipc_rcvd[19][8], 1u);
  EXPECT_EQ(a_->so_rcv.sb_cc, 0u);
}

// On a stream a bad outer header cannot be skipped, as there is no telling where the next packet
// starts. It is reported as pending input with a read size of 0, so that the reader comes and
// drops the connection instead of waiting.
TEST_F(peer_stream, BadOuterHeaderDropsTheConnection) {
  for (bool type_bad : {true, false}) {
    handler_log_reset();
    // The first pass closes the peer and makes a new pair, so the record is put back online on the
    // present socket before the second.
    p_->peer_so = a_;
    p_->peer_state = PFE_MGMT_STATE_ONLINE;
    p_->peer_rx_msgs = 1;
    // An announced length equal to the receive buffer's limit cannot be satisfied, since the
    // 8-byte outer header needs room as well; waiting for it would not end.
    bytes pkt = type_bad ? with_outer_type(packet({submsg(21, 1, {})}), 2)
                         : with_outer_len(packet({submsg(21, 1, {})}), static_cast<uint16_t>(a_->so_rcv.sb_hiwat));
    write(pkt);
    EXPECT_TRUE(peer_input_pending(p_));
    EXPECT_EQ(p_->peer_read_size, 0u);
    if (!type_bad) EXPECT_TRUE(logged("peer_input_pending: invalid IPC length"));
    if (type_bad) {
      peer_inputs(p_);
      EXPECT_EQ(p_->peer_close_reason, PFE_CLOSE_SOCKET_ERROR);
      EXPECT_EQ(p_->peer_state, PFE_MGMT_STATE_CLOSED);
      EXPECT_EQ(pfe_handler_log.nhandled, 0);
      EXPECT_TRUE(logged("peer_input_pending: invalid IPC type 2"));
      std::erase(open_, a_);
      new_pair();
    }
  }
}

// ---- the first packet of a new connection ----

bytes peer_info(uint32_t type, uint32_t index, uint32_t slot) {
  // The fixed part is 48 bytes, big-endian, with the type at byte 16, the class at 28, the
  // sequence at 36 and the PIC flag at 45; the receive table follows. info_of() patches these
  // offsets, so a field added here moves them.
  bytes b;
  put32(b, 0);
  put32(b, 5000);  // uptime
  put32(b, 0x11);
  put32(b, 0x22);
  put32(b, type);
  put32(b, index);
  put32(b, slot);
  put32(b, PFE_PEER_CLASS_PFE);
  put32(b, 1);
  put32(b, 0);
  put32(b, 0);
  b.push_back(0);
  b.push_back(1);
  put16(b, 0);
  bytes table(PFE_PEER_RCV_TABLE_LEN, 0);
  // The interest mask is a 64-bit big-endian number, so its lowest byte is the eighth: 0x81 sets
  // bits 0 and 7. The slot mask is the 32-bit number behind it, with its lowest byte at 11, and
  // the codes are single bytes that need no conversion.
  table[7] = 0x81;  // interest mask: types 0 and 7
  table[11] = 0x04;  // slot mask: slot 2
  table[PFE_RCV_CODES + 41 * 15 + 2] = 4;
  b.insert(b.end(), table.begin(), table.end());
  return b;
}

class peer_peek : public peer_stream {
 protected:
  struct pfe_pending_conn pc_ = {};
  struct pfe_listener_stats st_ = {};
  // Looks at the stream as the listener would for a connection not yet tied to a peer. The
  // statistics are the fixture's own and start at zero in each test.
  int peek(struct pfe_peer **out) {
    pc_.ppc_so = a_;
    pc_.ppc_addr = 0x10;
    return if_pfe_peek_peer_info(&pc_, 0, &st_, out);
  }
  void SetUp() override {
    peer_stream::SetUp();
    // The base set-up made a peer on a_, which this removes; its p_ must not be used afterwards.
    peer_records::reset();  // the connection has no peer yet
  }
};

// A peek that finds an incomplete packet returns 0 with no peer, so a caller has to test the
// pointer as well as the result. When the peer is made, the bytes stay in the socket, because the
// proxy reads the same packet again to apply it.
TEST_F(peer_peek, PeerInformationCreatesThePeerAndStaysInTheSocket) {
  struct pfe_peer *out = nullptr;
  bytes pkt = packet({submsg(10, 1, peer_info(10, 3, 2))});
  write(bytes(pkt.begin(), pkt.begin() + 100));
  EXPECT_EQ(peek(&out), 0);
  EXPECT_EQ(out, nullptr) << "not all there yet";
  write(bytes(pkt.begin() + 100, pkt.end()));
  EXPECT_EQ(peek(&out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->peer_type, 10u);
  EXPECT_EQ(out->peer_index, 3u);
  EXPECT_EQ(out->peer_state, PFE_MGMT_STATE_OPENING) << "its information is the proxy's to apply";
  EXPECT_EQ(a_->so_rcv.sb_cc, pkt.size()) << "the packet stays for the proxy";
  EXPECT_EQ(st_.pls_rejects, 0u);
  out->peer_so = nullptr;
}

// The flags byte tells the decoder which form it has, 0xb1 for TLV and 0xa1 for IDR. The peek
// applies nothing to the peer, so the fields are checked by decoding the same bytes a second time.
TEST_F(peer_peek, IdlFormsOfThePeerInformationCreateThePeer) {
  for (bool tlv : {false, true}) {
    SCOPED_TRACE(tlv ? "tlv" : "idr");
    peer_records::reset();
    new_pair();
    static struct pfe_msg_peer_info_cmd_idl rec;
    // The record is static and keeps its contents from one pass to the next, so it is cleared
    // here.
    rec = {};
    rec.uptime_ms = 9000;
    rec.peer_type = 11;
    rec.peer_index = tlv ? 6 : 7;
    rec.slot = 4;
    // Bit 40 lies in the upper half of the word; a conversion that handled 32 bits would lose it
    // and leave just bit 0.
    rec.rcv.word1 = 1ull << 40 | 1;
    rec.rcv.word2 = 0x10;
    rec.rcv.types[15].subtype[2] = 4;
    bytes enc(4096);
    const uint32_t n = tlv ? idl_tlv_encode(&idl_desc_pfe_msg_peer_info_cmd_idl, &rec, nullptr, enc.data(), 4096)
                           : idl_idr_encode(&idl_desc_pfe_msg_peer_info_cmd_idl, &rec, enc.data(), 4096);
    ASSERT_GT(n, 0u);
    enc.resize(n);
    write(packet({submsg(10, 34, enc, 0, tlv ? 0xb1 : 0xa1)}));
    struct pfe_peer *out = nullptr;
    ASSERT_EQ(peek(&out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->peer_index, rec.peer_index);
    struct pfe_msg_peer_info_rec back = {};
    ASSERT_GT(pfe_msg_peer_info_idl_decode(enc.data(), n, tlv, &back), 0);
    EXPECT_EQ(back.pi_uptime_ms, 9000u);
    EXPECT_EQ(back.pi_slot, 4u);
    uint64_t interests;
    memcpy(&interests, back.pi_rcv_table, 8);
    EXPECT_EQ(interests, 1ull << 40 | 1);
    EXPECT_EQ(back.pi_rcv_table[PFE_RCV_SLOT_MASK], 0x10);
    EXPECT_EQ(back.pi_rcv_table[PFE_RCV_CODES + 41 * 15 + 2], 4);
    // The socket belongs to the fixture's list. The record must let go of it before the next pass
    // resets the records.
    out->peer_so = nullptr;
  }
}

TEST_F(peer_peek, ConvertsThePeerInformationToHostOrder) {
  bytes info = peer_info(10, 3, 2);
  struct pfe_msg_peer_info_rec r = {};
  pfe_msg_peer_info_to_host(info.data(), &r);
  EXPECT_EQ(r.pi_uptime_ms, 5000u);
  EXPECT_EQ(r.pi_ident1, 0x11u);
  EXPECT_EQ(r.pi_session, 1u);
  EXPECT_EQ(r.pi_pic_attached, 1);
  uint64_t interests;
  uint32_t slots;
  memcpy(&interests, r.pi_rcv_table, 8);
  memcpy(&slots, r.pi_rcv_table + 8, 4);
  EXPECT_EQ(interests, 0x81u);
  EXPECT_EQ(slots, 4u);
  EXPECT_EQ(r.pi_rcv_table[PFE_RCV_CODES + 41 * 15 + 2], 4);
}

// EAGAIN means that a packet was consumed and the caller should look again at once. The obsolete
// packet is 8 + 8 + 40 = 56 bytes, and just those leave the buffer.
TEST_F(peer_peek, ObsoleteFirstMessageIsReadAndDroppedThenTheNextExamined) {
  struct pfe_peer *out = nullptr;
  write(packet({submsg(10, 30, pattern(40, 1))}));
  bytes next = packet({submsg(10, 1, peer_info(11, 1, 255))});
  write(next);
  EXPECT_EQ(peek(&out), EAGAIN);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(logged("if_pfe_peek_peer_info: PFE_MSG_PEER_INFO_CMD_IDL_v1 read and dropped"));
  EXPECT_EQ(a_->so_rcv.sb_cc, next.size()) << "only the obsolete packet was consumed";
  EXPECT_EQ(peek(&out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->peer_type, 11u);
  out->peer_so = nullptr;
}

TEST_F(peer_peek, RejectedFirstPacketsAreCounted) {
  struct case_t {
    const char *name;
    bytes pkt;
  };
  bytes short_info = peer_info(10, 3, 2);
  short_info.resize(200);
  const case_t cases[] = {
      {"outertype2", with_outer_type(packet({submsg(10, 1, peer_info(10, 3, 2))}), 2)},
      {"notpeerinfo", packet({submsg(10, 9, pattern(8, 1))})},
      {"othermajor", packet({submsg(6, 1, peer_info(10, 3, 2))})},
      {"shortpeerinfo", packet({submsg(10, 1, short_info)})},
      {"undecodableidl", packet({submsg(10, 34, pattern(64, 1))})},
  };
  uint32_t rejects = 0;
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    new_pair();  // each on a fresh connection
    write(c.pkt);
    struct pfe_peer *out = nullptr;
    EXPECT_EQ(peek(&out), EINVAL);
    EXPECT_EQ(out, nullptr);
    // Information that fails to decode is refused like the others but does not add to the rejects.
    // The count is not reset between passes, so it is compared with a running number.
    if (std::string(c.name) != "undecodableidl") rejects++;
    EXPECT_EQ(st_.pls_rejects, rejects);
    EXPECT_EQ(pfe_peer_lookup(10, 3), nullptr) << "no peer made";
  }
}


// ---- peer records: connection life ----

bytes words(std::initializer_list<uint32_t> w) {
  bytes b;
  for (uint32_t v : w) put32(b, v);
  return b;
}

// The peer information of one type and index, for a fresh connection
// (sequence 0) or a reconnection.
bytes info_of(uint32_t type, uint32_t index, uint32_t slot, uint32_t cls, uint32_t seq) {
  bytes b = peer_info(type, index, slot);
  // Writes each number high byte first by shifting 24, 16, 8 and 0 bits: a sequence of 0x10005
  // becomes the bytes 0, 1, 0, 5 at 36 to 39.
  for (int i = 0; i < 4; i++) b[28 + i] = static_cast<uint8_t>(cls >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) b[36 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  b[45] = 0;  // no PIC record
  return b;
}

struct pfe_msg_peer_info_rec rec_of(uint32_t type, uint32_t index, uint32_t slot, uint32_t cls, uint32_t seq) {
  struct pfe_msg_peer_info_rec r = {};
  // Goes through the wire form and the kernel's own conversion, so tests that skip the connection
  // start from the same record as those that use it.
  bytes b = info_of(type, index, slot, cls, seq);
  pfe_msg_peer_info_to_host(b.data(), &r);
  return r;
}

class peer_life : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    saved_fpcs_ = qrv_router_max_fpc_slots;
    saved_slot_ = qrv_re_slotid;
    qrv_router_max_fpc_slots = 12;
    qrv_re_slotid = 0;
    // Registers the FWDD and PFPC rows. The base tear-down clears the type table after each test,
    // so this has to be done again for every one.
    fwdd_module_init(nullptr);
    pfpc_module_init(nullptr);
    // The interface state and its client types outlive a test, so they are set up only when an
    // earlier test has not done it.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++)
      if (client_methods[t] == nullptr) rts_ifstate_client_type_register(t, &peer_client_methods);
    // The listener binds its privileged port as the kernel's processes do.
    saved_cred_ = curthread->td_ucred;
    curthread->td_ucred = root_;
    saved_master_ = qrv_cap_p->re_master;
    qrv_cap_p->re_master = 1;
  }
  void TearDown() override {
    // The listener goes first, so that no connection is accepted while the peers are being taken
    // down.
    if (pfe_mgmt_bind != nullptr) if_pfe_close(1);
    // The connections the listener accepted are the peers' to close.
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr && p->peer_so != nullptr && std::find(open_.begin(), open_.end(), p->peer_so) == open_.end()) {
        // Only sockets that are not on the fixture's list are closed here. Those on it are closed
        // by the base tear-down, and closing them here too would release them twice.
        peer_drop_buffer(p);
        (void)soclose(p->peer_so);
        p->peer_so = nullptr;
      }
    handler_log_reset();
    PeerIpc::TearDown();
    qrv_router_max_fpc_slots = saved_fpcs_;
    qrv_re_slotid = saved_slot_;
    curthread->td_ucred = saved_cred_;
    qrv_cap_p->re_master = saved_master_;
  }
  // The test peer connects to the kernel's listener on 1020; the listener
  // accepts it. Its connection key.
  int peer_connects(uint16_t sport = 2000) {
    // The first call in a test makes the far end and opens the listener; later calls share both.
    // Each connection therefore needs a source port of its own, which is why the tests pass
    // different ones.
    if (pfe_mgmt_bind == nullptr) {
      tnp_peer::config pc;
      make_peer(pc);
      EXPECT_EQ(pfe_listener_socket_open(1), 0);
    }
    const int k = peer_->rdp_connect(kLocal, 1020, sport, now_ms);
    // Waits until the connection sits in the accept queue, as the listener pass takes what is
    // queued at that moment.
    EXPECT_TRUE(run_until([&] { return pfe_mgmt_bind->so_qlen == 1; }, 2000));
    EXPECT_EQ(pfe_listener_pass(1, &pfe_tnp_listener_ctx), 0);
    return k;
  }
  // The peer sends a record; the listener and the proxy look at it.
  void peer_says(int k, const bytes &rec) {
    peer_->rdp_send(k, rec, now_ms);
    run_ms(100);
    // The listener pass peeks at connections that have no peer yet and makes the record; the loop
    // behind it lets each connected peer read its socket. In this order, one call takes a first
    // packet from the wire to an attached peer.
    EXPECT_EQ(pfe_listener_pass(1, &pfe_tnp_listener_ctx), 0);
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr && p->peer_so != nullptr) peer_proxy_service(p);
  }
  // Sub-messages the test peer received on its connection k, once the
  // kernel's 20 ms flush has sent what it held.
  std::vector<bytes> heard(int k) {
    // 30 ms exceeds the 20 ms flush, and the run after it brings the frames across.
    tick_ms(30);
    run_ms(300);
    std::vector<bytes> subs;
    tnp_peer::rdp_conn *c = peer_->conn(k);
    if (c == nullptr) return subs;
    // Starts behind the 8-byte outer header and steps by 8 plus the length. An acknowledgement of
    // three words has length 12, so the next offset is 8 + 20 = 28, the end of its packet. A
    // length that runs past the packet is cut at its end instead of being read beyond it.
    for (const bytes &pkt : c->received)
      for (size_t off = 8; off + 8 <= pkt.size();) {
        const size_t len = static_cast<size_t>(pkt[off + 4] << 8 | pkt[off + 5]);
        subs.emplace_back(pkt.begin() + off, pkt.begin() + std::min(pkt.size(), off + 8 + len));
        off += 8 + len;
      }
    return subs;
  }
  int saved_fpcs_ = 0, saved_slot_ = 0, saved_master_ = 0;
  struct ucred *saved_cred_ = nullptr;
};

// A new engine is attached on its peer information but hears nothing and stays Opening. Its
// request, subtype 9, starts the replay, and subtype 10 with a zero third word closes it; by then
// the peer is Online.
TEST_F(peer_life, FreshForwardingEnginesWaitForTheirResyncRequestThenGoOnline) {
  struct {
    uint32_t type, index;
  } cases[] = {{PFE_PEER_TYPE_FWDD, 0}, {PFE_PEER_TYPE_PFPC, 3}};
  uint16_t sport = 2000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    const int k = peer_connects(sport++);
    peer_says(k, packet({submsg(10, 1, info_of(c.type, c.index, 1, PFE_PEER_CLASS_PFE, 0))}));
    struct pfe_peer *p = pfe_peer_lookup(c.type, c.index);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_OPENING) << "stays until it asks";
    EXPECT_EQ(p->peer_attach_state, PFE_ATTACH_ATTACHED);
    EXPECT_STREQ(p->peer_ptype->pt_name, c.type == PFE_PEER_TYPE_FWDD ? "FWDD" : "PFPC");
    EXPECT_EQ(p->peer_conn_counters[PFE_CONN_ATTACH], 1u);
    EXPECT_NE(p->peer_ifs_client, nullptr);
    EXPECT_TRUE(heard(k).empty());
    // The resync request: the state is replayed (no routine in this
    // kernel's vectors sends anything for the types it asked for) and one
    // resync acknowledgement ends it.
    peer_says(k, packet({submsg(10, 9, words({c.type, c.index}))}));
    EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
    EXPECT_EQ(p->peer_conn_counters[PFE_CONN_RESYNC_DONE], 1u);
    std::vector<bytes> subs = heard(k);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0], submsg(10, 10, words({c.type, c.index, 0})));
  }
}

// The listener makes the record before the attach is tried, so a refused peer is still found by
// pfe_listener_find_by_type() but not by pfe_peer_lookup(). FWDD allows one engine, so index 1 is
// already out of range, and type 12 has no registered row.
TEST_F(peer_life, AttachRefusalsLeaveThePeerOpening) {
  struct {
    const char *name;
    uint32_t type, index;
    const char *log;
  } cases[] = {
      {"fwddindex1", PFE_PEER_TYPE_FWDD, 1, "pfe_peer_attach: invalid index=1, maxindex=1, type=10"},
      {"type12", PFE_PEER_TYPE_LCC_RE, 0, "peertype init couldnt find 12"},
  };
  uint16_t sport = 2100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int k = peer_connects(sport++);
    peer_says(k, packet({submsg(10, 1, info_of(c.type, c.index, 1, PFE_PEER_CLASS_PFE, 0))}));
    struct pfe_peer **e = pfe_listener_find_by_type(c.type, c.index);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((*e)->peer_state, PFE_MGMT_STATE_OPENING);
    EXPECT_NE((*e)->peer_attach_state, PFE_ATTACH_ATTACHED);
    EXPECT_TRUE(logged(c.log));
    EXPECT_EQ(pfe_peer_lookup(c.type, c.index), nullptr);
  }
}

TEST_F(peer_life, ShortPeerInformationIsRefusedAndChangesNothing) {
  const int k = peer_connects();
  peer_says(k, packet({submsg(10, 1, info_of(PFE_PEER_TYPE_PFPC, 2, 1, PFE_PEER_CLASS_PFE, 0))}));
  struct pfe_peer *p = *pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 2);
  ASSERT_NE(p, nullptr);
  // This copy claims slot 7 where the accepted one said 1, so a refusal that came after part of
  // the record had been applied would show in the slot.
  bytes cut = info_of(PFE_PEER_TYPE_PFPC, 2, 7, PFE_PEER_CLASS_PFE, 0);
  cut.resize(1900);
  bytes m = submsg(10, 1, cut);
  // The handler is called directly, past the demultiplexer, so the header is laid out in host
  // order while the body keeps its wire order.
  struct ipc_msg_hdr h = {10, 1, 1900, 0, 0};
  bytes body(m.begin() + 8, m.end());
  std::vector<uint8_t> raw(sizeof(h) + body.size());
  memcpy(raw.data(), &h, sizeof(h));
  memcpy(raw.data() + sizeof(h), body.data(), body.size());
  EXPECT_EQ(pfe_msg_peer_info(reinterpret_cast<struct ipc_msg_hdr *>(raw.data()), p->peer_listener_index), EINVAL);
  EXPECT_EQ(p->peer_slot, 1u) << "the slot of the whole record stays";
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_OPENING);
}

// Both records are waiting before the pass, and one pass drops the first and uses the second. The
// pending list is empty afterwards in the good case as in the rejected one, so a connection either
// belongs to a peer or is gone.
TEST_F(peer_life, ObsoleteFirstMessageIsDroppedAndTheNextOneMakesThePeer) {
  const int k = peer_connects();
  peer_->rdp_send(k, packet({submsg(10, 30, pattern(40, 1))}), now_ms);
  peer_->rdp_send(k, packet({submsg(10, 1, info_of(PFE_PEER_TYPE_PFPC, 4, 1, PFE_PEER_CLASS_PFE, 0))}), now_ms);
  run_ms(100);
  EXPECT_EQ(pfe_listener_pass(1, &pfe_tnp_listener_ctx), 0);
  EXPECT_NE(pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 4), nullptr);
  EXPECT_EQ(if_pfe_socket_list_head, nullptr);
  // An outer type 2 is rejected, counted, and the listener goes on.
  const uint32_t rejects = if_pfe_tnp_listener_stats.pls_rejects;
  const int k2 = peer_connects(2001);
  peer_->rdp_send(k2, with_outer_type(packet({submsg(10, 1, info_of(11, 5, 1, 0, 0))}), 2), now_ms);
  run_ms(100);
  EXPECT_EQ(pfe_listener_pass(1, &pfe_tnp_listener_ctx), 0);
  EXPECT_EQ(if_pfe_tnp_listener_stats.pls_rejects, rejects + 1);
  EXPECT_EQ(pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 5), nullptr);
  EXPECT_EQ(if_pfe_socket_list_head, nullptr);
}

TEST_F(peer_life, SilentConnectionIsDroppedAfter300Seconds) {
  // Ten ticks to the second keep the loops short. It is set before the connection is made, because
  // the wait is turned into ticks when the timer is armed.
  hz = 10;
  (void)peer_connects();
  ASSERT_NE(if_pfe_socket_list_head, nullptr);
  const uint32_t errors = if_pfe_tnp_listener_stats.pls_errors;
  // 299 seconds are 2,990 ticks, and the connection must still be pending. The 20 ticks that
  // follow bring it to 301 seconds, past the limit.
  for (int i = 0; i < 299 * 10; i++) {
    ticks++;
    softclock(nullptr);
  }
  EXPECT_NE(if_pfe_socket_list_head, nullptr);
  for (int i = 0; i < 20; i++) {
    ticks++;
    softclock(nullptr);
  }
  EXPECT_EQ(if_pfe_socket_list_head, nullptr);
  EXPECT_EQ(if_pfe_tnp_listener_stats.pls_errors, errors + 1);
  EXPECT_TRUE(logged("pfe_listener_open_timeout: Peer info msg not received"));
}

// The listener table has 48 places. With all of them taken by peers of other identities there is
// no record to reuse, so the connection is refused and no peer is handed back.
TEST_F(peer_life, FortyNinthPeerFindsNoListenerSlot) {
  for (uint32_t i = 0; i < PFE_MAX_PEERS; i++) ASSERT_NE(peer_records::add(20, i, PFE_PEER_CLASS_PFE), nullptr);
  struct pfe_msg_peer_info_rec r = rec_of(PFE_PEER_TYPE_PFPC, 1, 1, PFE_PEER_CLASS_PFE, 0);
  struct pfe_peer *out = nullptr;
  EXPECT_EQ(pfe_listener_expand(connect_peer(), &r, 0x11, 1, nullptr, &out), EAGAIN);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(logged("pfe_listener_expand: connect from addr 0x11: too many open connections"));
}

// A sequence other than 0 says the peer wants to resume. When the kernel has no commit point to
// match it, the peer is told so at once by the flag in the first byte of the third word, and goes
// Online without first asking for a resync.
TEST_F(peer_life, ReconnectionReusesTheRecordAndAnUnknownSequenceGetsFlag1) {
  const int k = peer_connects();
  peer_says(k, packet({submsg(10, 1, info_of(PFE_PEER_TYPE_PFPC, 2, 1, PFE_PEER_CLASS_PFE, 0))}));
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 2);
  ASSERT_NE(p, nullptr);
  peer_says(k, packet({submsg(10, 9, words({PFE_PEER_TYPE_PFPC, 2}))}));
  ASSERT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  const uint32_t gen = p->peer_generation;
  // The connection is lost with the peer kept: Valid, waiting 15 s.
  peer_socket_close(p);
  pfe_peer_reconnect_timeout(p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_VALID);
  // It comes back with a sequence nobody knows: flag 1, and Online.
  const int k2 = peer_connects(2002);
  peer_says(k2, packet({submsg(10, 1, info_of(PFE_PEER_TYPE_PFPC, 2, 1, PFE_PEER_CLASS_PFE, 0x10005))}));
  EXPECT_EQ(pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 2), p) << "the same record";
  // The generation moves with each new connection on the same record, so something begun on the
  // old connection can be told from the new one.
  EXPECT_EQ(p->peer_generation, gen + 1);
  EXPECT_EQ(p->peer_timo_func, nullptr) << "the reconnect wait was cleared";
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  std::vector<bytes> subs = heard(k2);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0], submsg(10, 10, words({PFE_PEER_TYPE_PFPC, 2, 0x01000000})));
  EXPECT_TRUE(logged("Ignoring reconnect...don't know peer"));
}

// The sequence sent by the peer equals the one of the commit proposal attached to it, so the two
// sides agree on where they stopped. The answer carries a zero flag and no replay is asked for.
TEST_F(peer_life, ReconnectionAtItsCommitPointResumesWithoutResync) {
  if (rts_ifstate_methods_of(IFS_TYPE_COMMIT) == nullptr) rts_commit_ifstate_init(nullptr);
  const int k = peer_connects();
  peer_says(k, packet({submsg(10, 1, info_of(PFE_PEER_TYPE_PFPC, 2, 1, PFE_PEER_CLASS_PFE, 0))}));
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 2);
  ASSERT_NE(p, nullptr);
  peer_says(k, packet({submsg(10, 9, words({PFE_PEER_TYPE_PFPC, 2}))}));
  ASSERT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE);
  // Hearing the first acknowledgement also empties the coalescing buffer before the connection is
  // closed.
  ASSERT_EQ(heard(k).size(), 1u);
  rts_commit_proposal_attach(p, 0x10005);
  ASSERT_EQ(pfe_peer_get_cp_seqno(p), 0x10005u);
  peer_socket_close(p);
  const int k2 = peer_connects(2003);
  peer_says(k2, packet({submsg(10, 1, info_of(PFE_PEER_TYPE_PFPC, 2, 1, PFE_PEER_CLASS_PFE, 0x10005))}));
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_ONLINE) << "no resync asked";
  std::vector<bytes> subs = heard(k2);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0], submsg(10, 10, words({PFE_PEER_TYPE_PFPC, 2, 0})));
  EXPECT_FALSE(logged("Ignoring reconnect"));
  EXPECT_EQ(p->peer_conn_counters[PFE_CONN_ATTACH], 1u) << "a reconnection, not a second attach";
}

// The break itself only starts the wait. The timer expires in softclock, and the close is carried
// out by the next proxy pass, so both have to run before the state changes.
TEST_F(peer_life, BrokenOnlineConnectionWithACommitPointClosesAfter15Seconds) {
  hz = 10;
  struct socket *so = connect_peer();
  struct pfe_peer *p = pfe_peer_alloc(so, PFE_PEER_TYPE_PFPC, 6, kPeer, 1);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->peer_state, PFE_MGMT_STATE_OPENING);
  struct pfe_msg_peer_info_rec r = rec_of(PFE_PEER_TYPE_PFPC, 6, 1, PFE_PEER_CLASS_PFE, 0);
  ASSERT_EQ(pfe_msg_peer_info_post_decode(&r, p->peer_listener_index), 0);
  // Set by hand, as this peer was made without the listener and sends no resync request.
  p->peer_state = PFE_MGMT_STATE_ONLINE;
  p->peer_rx_msgs = 3;
  struct rts_ifstate marker = {}, proposal = {};
  p->peer_cm = &marker;
  p->peer_cp = &proposal;
  struct rts_ifcl *client = p->peer_ifs_client;
  p->peer_ifs_client = nullptr;  // nothing to learn again here
  for (auto &[key, v] : peer_->conns())
    if (v.state == tnp_peer::rdp_conn::open) peer_->rdp_reset(key);
  run_ms(100);
  peer_inputs(p);
  // The client is put back so that the final close has it to release, which the null pointer
  // checked at the end confirms.
  p->peer_ifs_client = client;
  p->peer_cm = p->peer_cp = nullptr;
  std::erase(open_, so);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_VALID);
  // 140 ticks at ten to the second are 14 seconds, short of the limit; the 20 further ticks make
  // 16 and pass it.
  for (int i = 0; i < 14 * 10; i++) {
    ticks++;
    softclock(nullptr);
  }
  peer_proxy_service(p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_VALID) << "14 s";
  for (int i = 0; i < 20; i++) {
    ticks++;
    softclock(nullptr);
  }
  peer_proxy_service(p);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_CLOSED);
  EXPECT_EQ(p->peer_close_reason, PFE_CLOSE_RECONNECT_TIMEOUT);
  EXPECT_EQ(p->peer_ifs_client, nullptr);
  EXPECT_EQ(p->peer_attach_state, PFE_ATTACH_DETACHED);
  EXPECT_EQ(p->peer_detach_count, 1u);
  EXPECT_EQ(*pfe_listener_find_by_type(PFE_PEER_TYPE_PFPC, 6), p) << "kept in its slot";
}

// A backup engine that reports the slot this engine runs in is closed for that reason, although
// decoding its record returns 0.
TEST_F(peer_life, BackupEngineOnThisEnginesSlotIsClosedAsMasterPeer) {
  qrv_re_slotid = 1;
  struct socket *so = connect_peer();
  struct pfe_peer *p = pfe_peer_alloc(so, PFE_PEER_TYPE_SLAVE, 0, kPeer, 1);
  ASSERT_NE(p, nullptr);
  // The slot number is kept apart because the proxy pass frees the record; after that p must not
  // be read, and only the table can show that it is gone.
  const int slot = p->peer_listener_index;
  struct pfe_msg_peer_info_rec r = rec_of(PFE_PEER_TYPE_SLAVE, 0, 1, PFE_PEER_CLASS_RE, 0);
  ASSERT_EQ(pfe_msg_peer_info_post_decode(&r, slot), 0);
  EXPECT_EQ(p->peer_close_reason, PFE_CLOSE_MASTER_RE);
  std::erase(open_, so);
  peer_proxy_service(p);  // releases the record
  EXPECT_EQ(pfe_listeners[slot], nullptr);
  EXPECT_TRUE(logged("reason: master RE peer"));
}

// An unload request is answered with EINVAL and a console line, any other event tried here with
// EOPNOTSUPP. The console text is cleared first, so the lines found come from these calls.
TEST_F(peer_life, ModulesRefuseUnloading) {
  int (*const events[])(struct module *, int, void *) = {resync_pfe_modevent, resync_re_modevent,
                                                         peer_pic_modevent,   peer_init_modevent,
                                                         fwdd_module_modevent, pfpc_module_modevent};
  kout().clear();
  for (auto *ev : events) {
    EXPECT_EQ(ev(nullptr, MOD_UNLOAD, nullptr), EINVAL);
    EXPECT_EQ(ev(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
  }
  const std::string out = kout();
  for (const char *m : {"resync_pfe", "resync_re", "peer_pic", "peer_init", "fwdd_module", "pfpc_module"})
    EXPECT_NE(out.find(std::string(m) + " module unload - not possible for this module type\n"), std::string::npos)
        << m;
}

// The two refusals differ: a known peer whose type cannot resync is ignored with 0 and keeps its
// state, while a peer that does not exist gives ENOENT.
TEST_F(peer_life, ResyncRequestsOfUnknownPeersOrTypesWithoutTheCapability) {
  struct pfe_peer *p = peer_records::add(20, 1, PFE_PEER_CLASS_PFE);
  p->peer_state = PFE_MGMT_STATE_OPENING;
  bytes m = submsg(10, 9, words({20, 1}));
  m[4] = m[5] = 0;
  m[5] = 8;
  struct ipc_msg_hdr h = {10, 9, 8, 0, 0};
  std::vector<uint8_t> raw(8 + 8);
  memcpy(raw.data(), &h, 8);
  memcpy(raw.data() + 8, m.data() + 8, 8);
  auto *msg = reinterpret_cast<struct ipc_msg_hdr *>(raw.data());
  EXPECT_EQ(pfe_resync_msg_handler(msg, 0), 0);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_OPENING) << "no resync capability";
  // Byte 15 is the low byte of the second payload word, which is still big-endian: 8 bytes of
  // header, 4 of type, then the index.
  raw[15] = 2;  // index 2: nobody
  EXPECT_EQ(pfe_resync_msg_handler(msg, 0), ENOENT);
  EXPECT_TRUE(logged("PFE: Resync for peer, invalid type(20) or index(2)"));
}

// ---- the TCP listener's checks ----

class peer_pic_listen : public peer_stream {};

TEST_F(peer_pic_listen, AddressOutsideTheInternalUnitsIsRefusedAndCounted) {
  // A crafted accept: the far end of a connected pair, whose address leads
  // through no internal unit.
  struct sockaddr *remote = nullptr;
  uint32_t addr = 1;
  qrv_cap_p->re_master = 1;
  // A refusal hands out no remote address, so the pointer stays null and there is nothing for the
  // caller to free.
  EXPECT_EQ(pic_listener_connect(b_, &remote, &addr), ECONNREFUSED);
  // sorele expects both locks to be held, the accept lock taken first, and gives them up itself,
  // so no unlock follows.
  ACCEPT_LOCK();
  SOCK_LOCK(b_);
  sorele(b_);  // the accept's reference, which the listener's close drops
  EXPECT_EQ(remote, nullptr);
  EXPECT_FALSE(pic_addr_is_internal(htonl(0x0a000001), nullptr));
  EXPECT_TRUE(logged("not an internal address"));
  qrv_cap_p->re_master = 0;
}

// A second connection for a card that is online is turned away with EBUSY, so a newcomer cannot
// push out a working one. Once the old socket carries an error, the same call closes it and puts
// the new socket into the same record.
TEST_F(peer_pic_listen, SecondConnectionForALiveCardIsRefusedUntilTheFirstFails) {
  // Removes the peer that the base set-up placed on a_, which frees this socket for the first
  // connection.
  peer_records::reset();
  struct pfe_msg_peer_info_rec r = rec_of(11, 13, 1, PFE_PEER_CLASS_PIC, 0);
  struct pfe_peer *first = nullptr;
  ASSERT_EQ(pfe_listener_expand(a_, &r, 0x0a000002, 0, nullptr, &first), 0);
  ASSERT_NE(first, nullptr);
  first->peer_state = PFE_MGMT_STATE_ONLINE;
  struct socket *a1 = a_;
  new_pair();
  struct pfe_peer *second = nullptr;
  EXPECT_EQ(pfe_listener_expand(a_, &r, 0x0a000003, 0, nullptr, &second), EBUSY);
  EXPECT_EQ(first->peer_so, a1) << "the live one keeps its connection";
  // Its keep-alive gives up: the next connection replaces it.
  a1->so_error = ETIMEDOUT;
  ASSERT_EQ(pfe_listener_expand(a_, &r, 0x0a000003, 0, nullptr, &second), 0);
  EXPECT_EQ(second, first) << "the same record";
  EXPECT_EQ(second->peer_so, a_);
  EXPECT_EQ(second->peer_state, PFE_MGMT_STATE_OPENING);
  EXPECT_TRUE(logged("reason: connection already exists"));
  // The old socket was closed when it was replaced, so the fixture must not close it again.
  std::erase(open_, a1);
  second->peer_so = nullptr;
}

// ---- lookups and export ----

using peer_lookup = peer_life;

TEST_F(peer_lookup, TablesAddressesAndExport) {
  struct pfe_peer *p = peer_records::add(PFE_PEER_TYPE_PFPC, 3, PFE_PEER_CLASS_PFE);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 3), p);
  EXPECT_EQ(pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 12), nullptr) << "the index limit itself";
  // The added 0x10000 is lost when the type is cut to 16 bits, which leaves the PFPC type.
  EXPECT_EQ(pfe_peer_lookup(PFE_PEER_TYPE_PFPC + 0x10000, 3), p) << "both taken as 16 bits";
  EXPECT_EQ(pfe_index_to_peer(p->peer_listener_index), p);
  EXPECT_EQ(pfe_index_to_peer(48), nullptr);
  p->peer_slot = 5;
  EXPECT_EQ(peer_type_slot_to_peer(PFE_PEER_TYPE_PFPC, 5), p);
  EXPECT_EQ(peer_type_slot_to_peer(PFE_PEER_TYPE_PFPC, 3), nullptr) << "by slot, not index";
  // Eight engines per line-card chassis: FPC 19 is chassis 3, component 19.
  const int saved_lcc = qrv_router_max_lcc_slots;
  // 32 engine slots over 4 chassis give 8 for each. FPC 19 falls to index 19 / 8 = 2, and the
  // address has that index plus one in its top byte and the component 19 in the rest.
  qrv_router_max_fpc_slots = 32;
  qrv_router_max_lcc_slots = 4;
  struct pfe_peer *lcc = peer_records::add(PFE_PEER_TYPE_LCC_RE, 2, PFE_PEER_CLASS_RE);
  uint32_t addr = 0;
  EXPECT_EQ(pfe_peer_get_active_addr_from_proxy(PFE_PEER_TYPE_LCC_RE, 19, &addr), 0);
  EXPECT_EQ(addr, (3u << 24) | 19u);
  // A platform that counts its engines per line-card chassis itself is
  // asked first: eight, where the slot counts would give sixteen.
  qrv_router_max_lcc_slots = 2;
  uint32_t (*const saved_per_lcc)(void) = sys_platform_max_pfe_per_lcc;
  sys_platform_max_pfe_per_lcc = [] { return 8u; };
  EXPECT_EQ(pfe_peer_get_active_addr_from_proxy(PFE_PEER_TYPE_LCC_RE, 19, &addr), 0);
  EXPECT_EQ(addr, (3u << 24) | 19u);
  EXPECT_EQ(peer_type_slot_to_peer(PFE_PEER_TYPE_LCC_RE, 19), lcc) << "FPC 19 is served by chassis index 2";
  sys_platform_max_pfe_per_lcc = nullptr;
  // With the hook removed, the slot counts decide again.
  EXPECT_EQ(pfe_peer_get_active_addr_from_proxy(PFE_PEER_TYPE_LCC_RE, 19, &addr), ENOENT)
      << "sixteen per chassis: index 1, which has no peer";
  EXPECT_EQ(peer_type_slot_to_peer(PFE_PEER_TYPE_LCC_RE, 19), nullptr);
  sys_platform_max_pfe_per_lcc = saved_per_lcc;
  qrv_router_max_lcc_slots = 4;
  lcc->peer_state = PFE_MGMT_STATE_CLOSED;
  EXPECT_EQ(pfe_peer_get_active_addr_from_proxy(PFE_PEER_TYPE_LCC_RE, 19, &addr), ENOENT);
  // The address packets take: an engine's own while it is ready for them;
  // the line-card chassis type through its proxy's arithmetic.
  EXPECT_FALSE(peer_type_exists(PFE_PEER_TYPE_FWDD));
  EXPECT_TRUE(peer_type_exists(PFE_PEER_TYPE_PFPC));
  p->peer_tnp_addr = 0x13;
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_PFPC, 3, &addr), 0);
  EXPECT_EQ(addr, 0x13u);
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_PFPC, 255, &addr), ENOENT) << "index 255 is none";
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_PFPC, 4, &addr), ENOENT) << "no peer there";
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_FWDD, 0, &addr), ENOENT) << "a type without a row";
  lcc->peer_state = PFE_MGMT_STATE_ONLINE;
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_LCC_RE, 19, &addr), 0);
  EXPECT_EQ(addr, (3u << 24) | 19u);
  p->peer_state = PFE_MGMT_STATE_CLOSED;
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_PFPC, 3, &addr), ENOENT) << "not ready";
  p->peer_state = PFE_MGMT_STATE_ONLINE;
  // A services gateway asks the packet transport's output address for
  // its chassis: this one's as it is, another's with that chassis number.
  const int saved_product = qrv_product_type;
  const uint32_t saved_out = ttp_output_addr;
  qrv_product_type = 34;
  // Zero stands for an output address not yet known, and no peer address can be made from it.
  ttp_output_addr = 0;
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_FWDD, 0, &addr), ENOENT) << "no output address";
  ttp_output_addr = 0x00123411;
  EXPECT_EQ(pfe_peer_active_get_addr(PFE_PEER_TYPE_FWDD, 0, &addr), 0);
  // The exact value is compared only when this chassis is number 0; on another one the result
  // carries a different chassis number.
  if (nmchassis_get_local_chassis_id() == 0) EXPECT_EQ(addr, 0x00123411u);
  qrv_product_type = saved_product;
  ttp_output_addr = saved_out;
  qrv_router_max_lcc_slots = saved_lcc;
  // The identity and counters as statistics queries return them.
  p->peer_attach_state = PFE_ATTACH_ATTACHED;
  p->peer_ident1 = 0x11;
  p->peer_ident2 = 0x22;
  p->peer_conn_counters[PFE_CONN_ATTACH] = 4;
  p->peer_ipc_sent[15][3] = 7;
  p->peer_ipc_rcvd[39][203] = 9;
  p->peer_rx_msgs = 5;
  p->peer_work[PFE_WORK_PER_TYPE + 49] = 6;
  std::vector<uint8_t> rec(PFE_PEER_INFO_REC_LEN, 0);
  pfe_peer_fill_info(p, rec.data());
  pfe_peer_fill_counters(p, rec.data());
  // Reads through memcpy because the record is a plain byte array with no alignment promised for a
  // 32-bit value.
  auto u32 = [&](size_t off) {
    uint32_t v;
    memcpy(&v, rec.data() + off, 4);
    return v;
  };
  EXPECT_EQ(rec[0], 3);
  EXPECT_EQ(rec[2], PFE_PEER_TYPE_PFPC);
  EXPECT_EQ(u32(1860), 1u);
  EXPECT_EQ(u32(1864), static_cast<uint32_t>(PFE_MGMT_STATE_ONLINE));
  EXPECT_EQ(u32(1876), 0x11u);
  EXPECT_EQ(u32(1892), 4u);
  // Counters come in pairs of 32-bit words, sent then received, with 204 subtypes for each type.
  // Type 15, subtype 3 is pair 15 * 204 + 3 = 3,063, at byte 1,924 + 24,504 = 26,428.
  EXPECT_EQ(u32(1924 + (15 * 204 + 3) * 8), 7u);
  // The last pair of the table: 39 * 204 + 203 = 8,159, with the received half 4 bytes in, at
  // 67,200. A wrong number of types or subtypes would show here first.
  EXPECT_EQ(u32(1924 + (39 * 204 + 203) * 8 + 4), 9u);
  EXPECT_EQ(u32(67556 + 8), 5u) << "received messages";
  EXPECT_EQ(u32(67636 + 49 * 4), 6u);
  // The same word as on the line before, 67,636 + 196 = 67,832, now reached from the end of the
  // record, so the work counters fill it up to its last byte.
  EXPECT_EQ(u32(67836 - 4), 6u) << "the last word";
}

}  // namespace
}  // namespace tnpt
