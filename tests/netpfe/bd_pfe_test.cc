// Bridge domains, interface bridge domains, spanning-tree states and mesh
// groups towards the engines, read back by the test peer's own decoder;
// the spanning-tree acknowledgements the engines send back, with what the
// spanning-tree layer is handed recorded.

#include "peer_ipc_fixture.h"
#include "../support/kmem_hooks.h"

#include <string>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "netpfe/bd_pfe_msg.h"
#include "netpfe/rt_pfe_proto.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_stp.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_mesh.h"
#include "peer/fw_decode.h"
#include "../net/ifnet_fixture.h"
#include "../support/bridge_domains.h"
#include "../support/stp_table.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/qrv_caps.h"
#include "platform/qrv_prodinfo.h"
#include "sys/socket.h"
#include "sys/errno.h"
#include "sys/syslog.h"

// What the spanning-tree layer is handed, in order.
namespace {
// Filled by the three replacements below and compared as text. It is global, so the fixture clears
// it before a test and the acknowledgement test clears it again before each case.
std::vector<std::string> stp_calls;
}
// The __wrap_ prefix is the linker's --wrap convention: calls to stp_handle_epoch_clear land here
// and the real function does not run. C linkage keeps the name unmangled, which the convention
// needs. Index 300 with epochs 4 and 5 is recorded as "clear 300 4-5".
extern "C" void __wrap_stp_handle_epoch_clear(struct rts_ifcl *, uint16_t index, uint8_t from, uint8_t to) {
  stp_calls.push_back("clear " + std::to_string(index) + " " + std::to_string(from) + "-" + std::to_string(to));
}
extern "C" void __wrap_stp_handle_latest_clear_epoch_msg(struct rts_ifcl *, uint16_t index, uint8_t epoch) {
  stp_calls.push_back("last " + std::to_string(index) + " " + std::to_string(epoch));
}
extern "C" void __wrap_stp_handle_block_complete_msg(struct rts_ifcl *, uint16_t index, uint8_t seq) {
  stp_calls.push_back("block " + std::to_string(index) + " " + std::to_string(seq));
}

namespace tnpt {
namespace {

using tnp_peer::rt_msg;

// One engine peer, p_, with the four bridging kinds registered on the interface-state queue. The
// update functions queue messages towards the peer, and got() flushes and decodes them. The
// aliases below give the same fixture three suite names.
class Bridging : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    // The registrations are global and outlast a test, so each is made only where an earlier test
    // has not made it. The method tables come first, because the kinds below are registered in
    // them.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_BD) == nullptr) rts_bd_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_IFBD) == nullptr) rts_ifbd_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_STP) == nullptr) rts_stp_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_MESH_GROUP) == nullptr) rts_mesh_group_ifstate_init(nullptr);
    // The mask has bits 0 to 49 set, one bit per record kind, which covers the bridging kinds (41,
    // 44, 46 and 47 in the queue test).
    p_ = add_peer({.type = 10, .index = 0, .cls = PFE_PEER_CLASS_PFE, .interests = ~0ull >> 14, .so = connect_peer()});
    // Type and subtype pairs the peer accepts. A type has 41 cells, so {36, 1} is cell 41 * 36 + 1
    // = 1477 behind PFE_RCV_CODES. The tests close single cells to see a send refused.
    for (auto [t, st] : {std::pair{36, 1}, {36, 2}, {31, 1}, {9, 22}, {9, 23}, {9, 24}})
      p_->peer_rcv_table[PFE_RCV_CODES + 41 * t + st] = PFE_RCV_ALWAYS;
    stp_calls.clear();
  }
  void TearDown() override {
    // A global switch; a test that turned it on must not change what later tests log.
    stp_kernel_debug = 0;
    PeerIpc::TearDown();
  }
  // Returns the messages sent since the previous call. The flush has to come first, as messages
  // wait in the peer until then. Faults the decoder finds in a message fail the test here, so
  // callers check only the values.
  std::vector<rt_msg> got() {
    EXPECT_EQ(peer_flush(p_), 0);
    std::vector<bytes> all = received();
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    std::vector<rt_msg> out = tnp_peer::fw_decode_all(fresh);
    for (const rt_msg &m : out)
      for (const std::string &f : m.faults) ADD_FAILURE() << m.type << "/" << m.subtype << ": " << f;
    return out;
  }
  // The peer has read the record's add: the record outlives its object.
  void seen(struct rts_ifstate *rec) { rts_ifstate_clear_ops(rec, p_->peer_ifs_client); }
  // Calls the handler directly with a message from p_, past the receive demultiplexer. The header
  // is in host order, unlike the body, whose numbers the cases write big-endian. A nonzero `error`
  // makes it an error reply.
  int from_engine(uint16_t subtype, const bytes &body, uint8_t error = 0) {
    bytes m(8 + body.size(), 0);
    auto *h = reinterpret_cast<struct ipc_msg_hdr *>(m.data());
    *h = {31, subtype, static_cast<uint16_t>(body.size()), IPC_MSG_FLAGS, error};
    std::copy(body.begin(), body.end(), m.begin() + 8);
    return stp_pfe_msg_handler(h, p_->peer_listener_index);
  }
  struct pfe_peer *p_ = nullptr;
  size_t seen_ = 0;
};

// The shared queue can hold records of other kinds too; this keeps them out of the lists the queue
// test compares.
bool kinds_of(uint8_t type) {
  return type == RTS_IFS_BD || type == RTS_IFS_IFBD || type == RTS_IFS_STP || type == RTS_IFS_MESH_GROUP;
}

using bd_pfe = Bridging;
using stp_pfe = Bridging;
using mesh_pfe = Bridging;

TEST_F(bd_pfe, ADomainGoesWithItsFieldsAndItsDeleteWithOnlyTheOperationAndIndex) {
  struct bridge_domain bd = {};
  bd.bd_index = 12;
  bd.bd_rtb_id = 5;
  bd.bd_vtag = {100, 4095, {0x8100, 0x88a8}};
  bd.bd_seq = 3;
  bd.bd_state_flags = 0x11;
  bd.bd_cfg_flags = 0x22;
  bd.bd_max_l2addr = 0x10000;
  bd.bd_route_hold_time = 7;
  // Consecutive values make each position recognisable: 40 and 41 arrive in info_a and info_b, and
  // 45, from element 5, in info_w3.
  for (int i = 0; i < BD_NFILTERS; i++) bd.bd_filter_index[i] = static_cast<uint16_t>(40 + i);
  memcpy(bd.bd_name, "vlan100", 8);
  // Differs from the name on purpose: the message's name field is expected to carry this
  // description and not "vlan100". The copied 19 bytes include the terminating zero.
  memcpy(bd.bd_descr, "customer-a vlan100", 19);
  rts_bd_ifstate_attach(&bd);
  // Kept aside because the delete is sent from the record after the domain has been detached from
  // it.
  struct rts_ifstate *rec = bd.bd_ifstate;
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(bd_pfe_update(p_, IFS_MSG_ADD, rec, &bd.bd_ifstate), 1);
  std::vector<rt_msg> m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, 36);
  EXPECT_EQ(m[0].subtype, 1);
  const std::pair<const char *, uint64_t> want[] = {
      {"op", 1},        {"index", 12},     {"rtt", 5},       {"outer", 100},   {"inner", 4095},
      {"tag_a", 0x8100}, {"tag_b", 0x88a8}, {"count", 3},     {"state", 0x11},  {"cflags", 0x22},
      {"attr1", 0x10000}, {"attr2", 7},    {"info_a", 40},   {"info_b", 41},   {"info_w3", 45},
  };
  for (auto [f, v] : want) EXPECT_EQ(m[0][f], v) << f;
  EXPECT_STREQ(reinterpret_cast<const char *>(m[0].raw["name"].data()), "customer-a vlan100");

  // Without this the queue would have no reason to keep the record once the domain is detached,
  // and the delete below reads it.
  seen(rec);
  rts_bd_ifstate_detach(&bd);
  // No object is passed any more, so the index can only come from the record.
  EXPECT_EQ(bd_pfe_update(p_, IFS_MSG_DEL, rec, nullptr), 1);
  m = got();
  ASSERT_EQ(m.size(), 1u);
  // The delete has the full length of an add. Byte 0 is the operation, 3, and bytes 2 and 3 are
  // the index big-endian, so 12 lands in byte 3.
  bytes only(424, 0);
  only[0] = 3;
  only[3] = 12;
  EXPECT_EQ(m[0].payload, only) << "every other byte is 0";

  // A change of a domain that is gone is done; a peer that does not take
  // the message keeps the change pending.
  EXPECT_EQ(bd_pfe_update(p_, IFS_MSG_CHG, nullptr, nullptr), 1);
  EXPECT_TRUE(logged("bridge domain object not found"));
  // Closes the cell for type 36, subtype 1, so no message can be allocated for this peer. The
  // result 0 tells the caller that the change is still to be sent.
  p_->peer_rcv_table[PFE_RCV_CODES + 41 * 36 + 1] = PFE_RCV_NO;
  struct bridge_domain other = {};
  other.bd_index = 13;
  EXPECT_EQ(bd_pfe_update(p_, IFS_MSG_ADD, nullptr, &other.bd_ifstate), 0);
  EXPECT_TRUE(logged("bd_pfe_update Could'nt allocate ipc space!\n"));
  EXPECT_TRUE(got().empty());
}

TEST_F(bd_pfe, AnInterfaceBridgeDomainTakesTheUnitsValuesWhereItHasNoneOfItsOwn) {
  struct vpls_iff_aux aux = {};
  aux.ifl = 70;
  aux.setting1 = 5000;
  aux.stp_index = 9;
  struct ifbd b = {};
  // The third part of the key has two different bytes, so that the check below can tell its byte
  // order.
  b.key = {70, 12, 0x0102};
  b.vlan = 100;
  b.generation = 4;
  b.flags = 0x30;
  b.aux = &aux;
  struct row {
    const char *name;
    uint8_t own;
    // `set` and `dflt` are complementary masks: a value the binding owns moves its bit from one to
    // the other, and together they stay 0x1d. With only the MAC limit owned, 0x1 is set and 0x1c
    // remains by default.
    uint32_t set, dflt, mac, stp, seq, s4;
  } rows[] = {
      {"none of its own", 0, 0, 0x1d, 5000, 9, 0, 0},
      {"its own MAC limit", IFBD_F_SETTING1, 0x1, 0x1c, 800, 9, 0, 0},
      {"all of its own", IFBD_F_SEQ | IFBD_F_SETTING1 | IFBD_F_STP | IFBD_F_SETTING4, 0x1d, 0, 800, 3, 6, 2},
  };
  // The binding's own values stay filled in for all the rows; only bflags decides whether they are
  // used. In the first row the limit sent is therefore the unit's 5000 and not 800, and the
  // sequence is 0.
  b.setting1 = 800;
  b.stp_index = 3;
  b.seq = 6;
  b.setting4 = 2;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    b.bflags = r.own;
    // The record is null here: for an add the values are reached from the address of the binding's
    // `ifs` field.
    EXPECT_EQ(ifbd_pfe_update(p_, IFS_MSG_ADD, nullptr, &b.ifs), 1);
    std::vector<rt_msg> m = got();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subtype, 2);
    EXPECT_EQ(m[0]["set"], r.set);
    EXPECT_EQ(m[0]["default"], r.dflt);
    EXPECT_EQ(m[0]["mac_limit"], r.mac) << "offset 16";
    EXPECT_EQ(m[0]["opt4"], r.stp);
    EXPECT_EQ(m[0]["opt8"], r.seq);
    EXPECT_EQ(m[0]["opt10"], r.s4);
    EXPECT_EQ(m[0]["bd"], 12u);
    EXPECT_EQ(m[0]["ffff"], 0xffffu);
    EXPECT_EQ(m[0]["bits"], 0x30u);
    EXPECT_EQ(m[0]["gen"], 4u);
    EXPECT_EQ(m[0]["ifl"], 70u);
    EXPECT_EQ(m[0]["vlan"], 100u);
    // The other numbers are converted for the wire, but this one goes out in the host's order, so
    // 0x0102 appears low byte first.
    EXPECT_EQ(m[0].raw["third"], (bytes{0x02, 0x01})) << "as stored";
    EXPECT_EQ(m[0]["op"], 1u);
  }
  // The delete: the domain, generation, key and operation of the record.
  b.bflags = 0;
  rts_ifbd_ifstate_attach(&b);
  struct rts_ifstate *rec = b.ifs;
  ASSERT_NE(rec, nullptr);
  // Same order as for a domain: the add counts as read before the detach, so that the record is
  // still there for the delete.
  seen(rec);
  rts_ifbd_ifstate_detach(&b);
  EXPECT_EQ(ifbd_pfe_update(p_, IFS_MSG_DEL, rec, nullptr), 1);
  std::vector<rt_msg> m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["op"], 3u);
  EXPECT_EQ(m[0]["bd"], 12u);
  EXPECT_EQ(m[0]["gen"], 4u);
  EXPECT_EQ(m[0]["ifl"], 70u);
  EXPECT_EQ(m[0]["vlan"], 100u);
  // The or of the four is 0 only if each is 0, so nothing but the identifying fields was filled
  // in.
  EXPECT_EQ(m[0]["set"] | m[0]["default"] | m[0]["mac_limit"] | m[0]["ffff"], 0u);
  // Without its debug switch the slot logs nothing of a missing object.
  const size_t lines = kmem::log().size();
  EXPECT_EQ(ifbd_pfe_update(p_, IFS_MSG_CHG, nullptr, nullptr), 1);
  EXPECT_EQ(kmem::log().size(), lines);
}

TEST_F(stp_pfe, AForwardingStateAndItsDelete) {
  struct stp_entry e = {};
  e.index = 300;
  e.state = 2;
  e.action = 1;
  e.epoch = 7;
  e.hw_learn_disabled = 1;
  // More than a byte on purpose: the message has one byte for it, and 0x105 arrives as 5.
  e.seq = 0x105;
  rts_stp_ifstate_attach(&e);
  struct rts_ifstate *rec = e.ifs;
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(stp_pfe_update(p_, IFS_MSG_CHG, rec, &e.ifs), 1);
  std::vector<rt_msg> m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, 31);
  const std::pair<const char *, uint64_t> want[] = {{"stp", 300}, {"op", 2}, {"state", 2}, {"action", 1},
                                                    {"epoch", 7}, {"hwlearn", 1}, {"bseq", 5}};
  for (auto [f, v] : want) EXPECT_EQ(m[0][f], v) << f;
  seen(rec);
  rts_stp_ifstate_detach(&e);
  EXPECT_EQ(stp_pfe_update(p_, IFS_MSG_DEL, rec, nullptr), 1);
  m = got();
  ASSERT_EQ(m.size(), 1u);
  // Index 300 is 0x012c, followed by operation 3; the state, epoch and the rest are 0 in a delete.
  EXPECT_EQ(m[0].payload, (bytes{0x01, 0x2c, 3, 0, 0, 0, 0, 0}));
}

// One message from the engine and what it must cause: the handler's result, the calls recorded in
// stp_calls, and one log line. An empty `line` means the log is not looked at.
struct stp_reply_case {
  const char *name;
  uint16_t subtype;
  bytes body;
  int result;
  std::vector<std::string> calls;
  std::string line;
};

TEST_F(stp_pfe, AcknowledgementsReachTheSpanningTreeLayerAndShortOnesAreRefused) {
  // Subtypes 2, 4 and 5 hold one record beginning with a big-endian index, and a short one gives
  // EINVAL. Subtype 6 starts with a 16-bit count, followed by records of 8 bytes: index, flags,
  // three values and a filler. Two records need 2 + 2 * 8 = 18 bytes, so 20 is refused as a whole,
  // with no call made. For this subtype a wrong length is only logged and the result stays 0. With
  // flags 0x9 a record makes two calls, the clear before the block.
  const stp_reply_case cases[] = {
      {"epoch clear", 2, {0x01, 0x2c, 4, 5}, 0, {"clear 300 4-5"}, ""},
      {"last epoch clear", 4, {0x01, 0x2c, 9, 6}, 0, {"last 300 6"}, ""},
      {"block complete", 5, {0x01, 0x2c, 8, 0}, 0, {"block 300 8"}, ""},
      {"epoch clear too short", 2, {0x01, 0x2c, 4}, EINVAL, {},
       "STP: STP IPC op 2 (EpochClear) peer with index 0 inst 1 expect 4 got 3\n"},
      {"last epoch clear too short", 4, {0x01}, EINVAL, {},
       "STP: STP IPC op 4 (LastEpochClear) peer with index 0 inst 1 expect 4 got 1\n"},
      {"block complete too short", 5, {0x01, 0x2c}, EINVAL, {},
       "STP: STP IPC op 5 (BlockComplete) peer with index 0 inst 1 expect 3 got 2\n"},
      {"flags 0x9 in order", 6, {0, 1, 0x01, 0x2c, 0, 0x9, 2, 3, 4, 0}, 0, {"clear 300 2-3", "block 300 4"}, ""},
      {"flags 0x4", 6, {0, 1, 0, 7, 0, 0x4, 2, 3, 4, 0}, 0, {"last 7 3"}, ""},
      {"two records of 20 bytes", 6, bytes{0, 2, 0, 1, 0, 1, 1, 2, 3, 0, 0, 2, 0, 1, 1, 2, 3, 0, 0, 0}, 0, {},
       "STP: STP IPC op 6 (PfeState) peer with index 0 inst 2 expect 18 got 20\n"},
      {"no count", 6, {}, 0, {}, "STP: STP IPC op 6 (PfeState) peer with index 0 inst 0 expect 2 got 0\n"},
      {"sync complete", 3, {0, 1}, 0, {}, "stp_pfe_msg_handler: Unexpected message 3\n"},
  };
  // The expected log lines contain "index 0", so they hold only for this listener index.
  ASSERT_EQ(p_->peer_listener_index, 0);
  for (const stp_reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    stp_calls.clear();
    // The log must hold just this case's line, as its size and first entry are compared.
    kmem::log().clear();
    EXPECT_EQ(from_engine(c.subtype, c.body), c.result);
    EXPECT_EQ(stp_calls, c.calls);
    if (!c.line.empty()) {
      ASSERT_EQ(kmem::log().size(), 1u);
      EXPECT_EQ(kmem::log()[0], std::make_pair(int{LOG_ERR}, c.line));
    }
  }
  // An error reply, another major, and a listener index without a peer.
  kmem::log().clear();
  stp_calls.clear();
  // The body is well formed, so it is the error alone that keeps the spanning-tree layer from
  // being called. The reply is still consumed with result 0.
  EXPECT_EQ(from_engine(2, {0x01, 0x2c, 4, 5}, 8), 0);
  EXPECT_TRUE(stp_calls.empty());
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].first, LOG_ALERT);
  // A match at position 0 means that the line starts with this text; what follows the parenthesis
  // is left open.
  EXPECT_EQ(kmem::log()[0].second.rfind("STP: STP IPC op 2 (EpochClear) failed, err 8 (", 0), 0u);
  bytes other(8, 0);
  auto *h = reinterpret_cast<struct ipc_msg_hdr *>(other.data());
  *h = {36, 1, 0, IPC_MSG_FLAGS, 0};
  // The spanning-tree handler turns down a message of type 36, which the bridge-domain handler
  // accepts.
  EXPECT_EQ(stp_pfe_msg_handler(h, 0), EOPNOTSUPP);
  EXPECT_EQ(bd_pfe_msg_handler(h, 0), 0);
  bytes ack(12, 0);
  h = reinterpret_cast<struct ipc_msg_hdr *>(ack.data());
  *h = {31, 5, 4, IPC_MSG_FLAGS, 0};
  kmem::log().clear();
  // No peer is registered at index 40. The message is logged and dropped without an error, and its
  // body is not acted on.
  EXPECT_EQ(stp_pfe_msg_handler(h, 40), 0);
  EXPECT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].second, "STP: STP IPC op 5 (BlockComplete) no peer with index 40\n");
}

TEST_F(mesh_pfe, GroupsGoAsRouteMessagesWithTheirFamilysProtocol) {
  struct mesh_group g = {};
  memcpy(g.mg_name, "spokes", 7);
  g.mg_name_len = 6;
  g.mg_id = 3;
  g.mg_family = 50;
  g.mg_rtb_id = 9;
  // Wider than the 16 bits sent, so the test sees that the upper half is dropped: 0x30005 becomes
  // 5.
  g.mg_flags = 0x30005;
  rts_mesh_group_ifstate_attach(&g);
  struct rts_ifstate *rec = g.mg_ifstate;
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(mesh_group_pfe_update(p_, IFS_MSG_ADD, rec, &g.mg_ifstate), 1);
  EXPECT_EQ(mesh_group_pfe_update(p_, IFS_MSG_CHG, rec, &g.mg_ifstate), 1);
  seen(rec);
  rts_mesh_group_ifstate_detach(&g);
  // The table, the group and the family behind the protocol number come from the record, as the
  // group is detached by now.
  EXPECT_EQ(mesh_group_pfe_update(p_, IFS_MSG_DEL, rec, nullptr), 1);
  std::vector<rt_msg> m = got();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(rt_pfe_af_to_proto(50), 27);
  EXPECT_EQ(m[0].subtype, 22);
  EXPECT_EQ(m[0]["proto"], 27u);
  EXPECT_EQ(m[0]["rtt"], 9u);
  EXPECT_EQ(m[0]["group"], 3u);
  EXPECT_EQ(m[0]["flags"], 5u) << "the low half of the flags";
  EXPECT_EQ(m[0]["name_len"], 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(m[0].raw["name"].data())), "spokes");
  EXPECT_EQ(m[1].subtype, 24);
  EXPECT_EQ(m[1]["proto"], 27u);
  EXPECT_EQ(m[1]["flags"], 5u);
  EXPECT_EQ(m[2].subtype, 23);
  EXPECT_EQ(m[2]["proto"], 27u);
  EXPECT_EQ(m[2]["rtt"], 9u);
  EXPECT_EQ(m[2]["group"], 3u);
  // Operation 4, and a peer that does not take the change.
  EXPECT_EQ(mesh_group_pfe_update(p_, 4, rec, nullptr), 0);
  EXPECT_TRUE(logged("mesh_group_pfe_update: op 4 not supported\n"));
  p_->peer_rcv_table[PFE_RCV_CODES + 41 * 9 + 24] = PFE_RCV_NO;
  // A copy still has the group's fields after the detach, which is enough for an update that gets
  // no record.
  struct mesh_group h = g;
  EXPECT_EQ(mesh_group_pfe_update(p_, IFS_MSG_CHG, nullptr, &h.mg_ifstate), 0);
  // Covers both refusals above: neither the unknown operation nor the closed cell let a message
  // out.
  EXPECT_TRUE(got().empty());
}

// The master's own bridging objects on the interface-state queue: the
// engine is sent, through the peer layer's vector, the two global
// spanning-tree states, the instance's two built-in mesh groups and a
// third, the domain, a spanning-tree state and a binding of the domain; a backup routing engine's client reads the
// same records. A deleted domain's and spanning-tree entry's indexes stay
// taken until the engine and the backup have both read the deletes.
TEST_F(bd_pfe, TheMastersObjectsReachTheEngineAndTheBackupAndTheirIndexesWaitForBoth) {
  // The product type and the update vector are global. Both are saved here and put back at the
  // end, so that other tests find them as they were.
  const int product = qrv_product_type;
  qrv_product_type = 34;  // runs spanning tree
  bridge_domain_init_index(nullptr);
  stpt::fresh_table();
  peer_update_fn *const *saved = peer_update_vectors[PFE_PEER_CLASS_PFE];
  // From here peer_deliver_msg picks the update function by the record's kind, where the tests
  // above call the functions themselves.
  peer_update_vector_register(PFE_PEER_CLASS_PFE, pfe_peer_update_vector);
  const uint64_t kinds = 1ull << RTS_IFS_BD | 1ull << RTS_IFS_IFBD | 1ull << RTS_IFS_STP | 1ull << RTS_IFS_MESH_GROUP;
  // A client with no connection: its records are only read from the queue, never delivered.
  struct pfe_peer *backup = add_peer({.type = 12, .index = 1, .cls = PFE_PEER_CLASS_RE, .interests = kinds});
  ASSERT_NE(backup, nullptr);
  ASSERT_NE(backup->peer_ifs_client, nullptr);
  ASSERT_NE(p_->peer_ifs_client, nullptr);
  // What each client finds on the queue, delivered to the engine or only
  // read by the backup: "type op" in order.
  auto drain = [](struct pfe_peer *peer, bool deliver) {
    std::vector<std::string> out;
    struct rts_ifcl *cl = peer->peer_ifs_client;
    // Reads until nothing is left for this client. Disposing of a record marks it as read by this
    // client only, which is what lets the test have the engine and the backup catch up separately.
    while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
      // The operation is worked out per client and has to be read before the dispose. It is 0 when
      // the client has nothing to do for the record.
      const int op = rts_ifsops_to_op(r, cl);
      const uint8_t type = r->rts_ifs_ident.type;
      if ((kinds_of(type)) && op != 0) out.push_back(std::to_string(type) + " " + std::to_string(op));
      // 0 would mean that the change stays pending, and disposing of the record would then lose
      // it.
      if (deliver) EXPECT_NE(peer_deliver_msg(peer, r), 0);
      rts_ifstate_dispose(r, cl);
    }
    return out;
  };
  constexpr uint16_t kTable = 7;
  struct rtb *t = bdt::make_table(kTable);
  ASSERT_NE(t, nullptr);
  struct mesh_group_req g = {};
  snprintf(g.name, sizeof g.name, "mg-5");
  g.name_len = 5;
  g.id = 5;
  g.family = AF_VPLS;
  g.rtb_id = kTable;
  struct mesh_group *mg = nullptr;
  ASSERT_EQ(mesh_group_add_req(t, &g, &mg), 0);
  struct bd_params bp = {};
  struct bridge_domain *bd = nullptr;
  // Index 0 leaves the choice of an index to the allocator; the chosen one is read from the
  // domain.
  ASSERT_EQ(bd_alloc_index(0, "vlan200", kTable, &bp, &bd), 0);
  // Copied because the domain itself is gone when the index is probed later. The same holds for
  // stp_index.
  const uint16_t bd_index = bd->bd_index;
  struct stp_ifr k = {"ge-0/0/3", 1, 0, 0};
  struct stp_params sp = {};
  struct stp_entry *e = nullptr;
  ASSERT_EQ(stp_alloc_idx(&k, 1, 0, &sp, 0, &e), 0);
  const uint16_t stp_index = e->index;
  struct vpls_iff_aux trunk = {};
  trunk.ifl = 88;
  ASSERT_EQ(vpls_iff_aux_add(&trunk), 0);
  struct vpls_iff_aux *a = vpls_iff_aux_table(88);
  // The defaults fill the whole structure, so they must be set before the key and the VLAN.
  struct ifbd_params ip;
  ifbdparms_set_default_values(&ip, sizeof ip);
  ifbd_default_key_create(&ip.key, 88, bd_index);
  ip.vlan = 200;
  ifbd_t *node = nullptr;
  ASSERT_EQ(ifbd_create_node(a, &ip, bd, &node, 1), 0);

  // The two global spanning-tree states the entry table starts with come first.
  const std::vector<std::string> adds = {"41 1", "41 1", "44 1", "44 1", "44 1", "46 1", "41 1", "47 1"};
  EXPECT_EQ(drain(p_, true), adds);
  // The same eight changes as message types: kind 41 goes as 31/1, 44 as 9/22, 46 as 36/1 and 47
  // as 36/2.
  std::vector<std::pair<int, int>> sent;
  for (const rt_msg &m : got()) sent.emplace_back(m.type, m.subtype);
  const std::vector<std::pair<int, int>> want = {{31, 1}, {31, 1}, {9, 22}, {9, 22}, {9, 22},
                                                 {36, 1}, {31, 1}, {36, 2}};
  EXPECT_EQ(sent, want) << "the global states, three mesh groups, the domain, the state, the binding";
  EXPECT_EQ(drain(backup, false), adds);

  // Removing the unit takes its binding along. The binding goes first, then its domain, then the
  // spanning-tree entry, and the deletes are expected in that order.
  vpls_iff_aux_remove(88);
  ASSERT_EQ(bd_delete_index(bd_index), 0);
  ASSERT_EQ(stp_delete_idx(stp_index), 0);
  // The domain can no longer be found, yet its index is not free: lookup and allocation answer
  // differently while the delete is unread.
  EXPECT_EQ(bd_lookup_index(bd_index), nullptr);
  // A backup told to make a domain at a held index is refused.
  auto held = [&] {
    // Set only around the probe, so that the other calls act as the master.
    qrv_cap_p->replica = 1;
    struct bridge_domain *again = nullptr;
    const int error = bd_alloc_index(bd_index, "again", kTable, &bp, &again);
    // If the index was free, the probe has just made a domain there and removes it again. The
    // records this leaves are read by the last two drains.
    if (error == 0) (void)bd_delete_index(bd_index);
    qrv_cap_p->replica = 0;
    return error == EEXIST;
  };
  EXPECT_TRUE(held());
  EXPECT_TRUE(stp_idx_taken(stp_index));
  const std::vector<std::string> deletes = {"47 3", "46 3", "41 3"};
  EXPECT_EQ(drain(p_, true), deletes);
  sent.clear();
  for (const rt_msg &m : got()) sent.emplace_back(m.type, m.subtype);
  EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{36, 2}, {36, 1}, {31, 1}}));
  EXPECT_TRUE(held()) << "the backup has not read the delete";
  EXPECT_TRUE(stp_idx_taken(stp_index));
  EXPECT_EQ(drain(backup, false), deletes);
  EXPECT_FALSE(held()) << "both read it: the index is free";
  EXPECT_FALSE(stp_idx_taken(stp_index));

  // The group belongs to the table and is deleted before it. The queue is then emptied for both
  // clients, so nothing of this test is left unread when the table goes.
  EXPECT_EQ(mesh_group_delete_one(t, mg), 0);
  (void)drain(p_, true);
  (void)drain(backup, false);
  (void)got();
  EXPECT_EQ(bdt::delete_table(kTable), 0);
  peer_update_vector_register(PFE_PEER_CLASS_PFE, saved);
  qrv_product_type = product;
}

// A case of the same program that linked its own devices and units in
// between leaves the started layer as it found it: a VPLS table made
// afterwards still gets its .local. unit.
TEST_F(bd_pfe, ATableMadeAfterAnotherCasesHierarchyGetsItsLocalUnit) {
  bdt::vpls_start();
  {
    // The inner block ends the hierarchy's life before the checks, so they see the state after its
    // devices and units were taken out again.
    iftest::hierarchy h;
    ifd_t *d = h.device("ge-0/0/9", 41);
    ASSERT_NE(h.unit(d, 0, 410), nullptr);
  }
  EXPECT_EQ(ifd_find(".local.", 7), &ifd_local);
  constexpr uint16_t kTable = 9;
  ASSERT_NE(bdt::make_table(kTable), nullptr);
  // The unit of .local. has the table's number as its own, so it is looked up by kTable.
  ifl_t *unit = ifl_find(&ifd_local, kTable);
  ASSERT_NE(unit, nullptr);
  // The unit must also be found through the global index table, not only under its device.
  EXPECT_EQ(ifl_lookup_index(unit->ifl_index), unit);
  EXPECT_EQ(bdt::delete_table(kTable), 0);
}

}  // namespace
}  // namespace tnpt
