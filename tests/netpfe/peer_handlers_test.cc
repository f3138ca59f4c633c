// The control messages of forwarding engines and services PICs, and the
// peers' commit points. Messages from a peer are built byte for byte by the
// encoder of peer_ipc_fixture.h and handed to the receive demultiplexer as
// from a connected peer; what the kernel sends is read back at the
// forwarding-engine test peer over a real reliable-datagram connection.

#include "peer_ipc_fixture.h"

#include "idl/commit_idl.h"
#include "idl/peer_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/async_opaque.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "netrtsock/rtsock_opaque.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

#include <string>
#include <vector>

// While a handler test runs, the peer-layer handlers the demultiplexer
// reaches are recorded in place of being run.
struct handler_call {
  // The macro below fills this with the stringised handler name, a string literal, so the pointer
  // stays valid for as long as a test keeps the record.
  const char *what;
  int index;  // the listener slot, or the form for resynchronisation
  int len;
};
// PeerHandlers::SetUp empties this, so a test sees only the calls made since its own setup.
std::vector<handler_call> handler_calls;
// While this is false the wrappers pass straight through to the real handlers; the fixture holds
// it true from SetUp to TearDown.
bool record_handlers = false;

// These names follow the linker's --wrap option: a reference to the plain symbol resolves to
// __wrap_ and one to __real_ resolves to the genuine definition. The test binary therefore has to
// be linked with --wrap for each handler recorded here. Calls made inside the object file that
// defines a handler are not redirected.
extern "C" int __real_pfe_msg_peer_info(struct ipc_msg_hdr *, int);
extern "C" int __real_pfe_msg_peer_info_idl(struct ipc_msg_hdr *, int);
extern "C" int __real_pfe_msg_peer_receive_info(struct ipc_msg_hdr *, int);
extern "C" int __real_pfe_resync_msg_handler(struct ipc_msg_hdr *, int);
// A recorded call returns 0 without running the handler, so a non-zero result seen by a test comes
// from a check made before the handler was reached. The message itself is not kept, only its
// header length.
#define RECORDED_HANDLER(name)                                              \
  extern "C" int __wrap_##name(struct ipc_msg_hdr *msg, int index) {        \
    if (!record_handlers) return __real_##name(msg, index);                 \
    handler_calls.push_back({#name, index, static_cast<int>(msg->length)}); \
    return 0;                                                               \
  }
// An expansion needs a matching __real_ declaration above it, because the pass-through branch
// calls that symbol.
RECORDED_HANDLER(pfe_msg_peer_info)
RECORDED_HANDLER(pfe_msg_peer_info_idl)
RECORDED_HANDLER(pfe_msg_peer_receive_info)
RECORDED_HANDLER(pfe_resync_msg_handler)
#undef RECORDED_HANDLER

// The PPPoE, dialer and modem layers' handlers, recorded with their
// caller and interface index and answered with the result a test sets.
struct link_state_event {
  // A string literal naming the wrapped function; tests compare its text, not its address.
  const char *handler;
  int event, caller;
  uint32_t index;
};
// Events past this many are dropped and the count stays at 16, though the caller still gets the
// set result.
#define LINK_STATE_EVENTS_MAX 16
static link_state_event link_state_events[LINK_STATE_EVENTS_MAX];
static int link_state_nevents;
static int link_state_result;
// Only the count and the result are cleared; old entries stay in the array, so a test must check
// link_state_nevents before it reads an entry.
static void link_state_events_reset() {
  link_state_nevents = 0;
  link_state_result = 0;
}
// Shared by the three wrappers below, so the events of all layers land in one list in the order
// they arrived.
static int record_link_event(const char *handler, int event, int caller, uint32_t index) {
  if (link_state_nevents < LINK_STATE_EVENTS_MAX) link_state_events[link_state_nevents++] = {handler, event, caller, index};
  return link_state_result;
}
// Unlike the peer-layer wrappers, these three have no pass-through: the real layers are not run in
// this binary even when record_handlers is false.
extern "C" int __wrap_pppoe_link_state_handler(int event, int caller, uint32_t index) {
  return record_link_event("pppoe_link_state_handler", event, caller, index);
}
extern "C" int __wrap_dflt_link_state_handler(int event, int caller, uint32_t index) {
  return record_link_event("dflt_link_state_handler", event, caller, index);
}
extern "C" int __wrap_modem_call_state_handler(int event, int caller, uint32_t index) {
  return record_link_event("modem_call_state_handler", event, caller, index);
}

namespace tnpt {
namespace {

bytes words(std::initializer_list<uint32_t> ws) {
  bytes b;
  for (uint32_t w : ws) put32(b, w);
  return b;
}
// Reads a big-endian word, so the bytes 00 01 00 02 give 0x10002. Bytes are widened before the
// shift to keep a high first byte out of a sign bit. There is no bounds check: the caller must
// know that four bytes exist at the offset.
uint32_t be32_at(const bytes &b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// What the routing socket's listeners were handed.
struct heard {
  // The value -1 stands for no subtype, which is what the IPsec and L2TP listeners store, as their
  // callbacks are not given one.
  int op = 0, subtype = -1;
  bytes data;
  int calls = 0;
};
// One record for each listener, holding the latest report and a running count; SetUp clears all
// three.
heard ipsec_heard, l2tp_heard, opaque_heard;
// The bytes are copied so that a test can examine them after the callback has returned. The old
// count is read before the assignment replaces the record, so calls accumulates while the other
// members show only the last report.
int hear_ipsec(void *, int op, const void *d, uint32_t len) {
  ipsec_heard = {op, -1, bytes(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + len),
                 ipsec_heard.calls + 1};
  return 0;
}
int hear_l2tp(void *, int op, const void *d, uint32_t len) {
  l2tp_heard = {op, -1, bytes(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + len),
                l2tp_heard.calls + 1};
  return 0;
}
// This listener also receives the subtype, and it returns nothing, so it cannot influence what the
// message handler answers.
void hear_opaque(void *, int op, int subtype, const void *d, uint32_t len) {
  opaque_heard = {op, subtype, bytes(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + len),
                  opaque_heard.calls + 1};
}

// Fixture for messages arriving from a peer. It records the peer-layer handlers, listens on the
// three report channels of the routing socket, and puts back the global state the tests alter, so
// that tests do not depend on their order.
class PeerHandlers : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    handler_calls.clear();
    record_handlers = true;
    link_state_events_reset();
    // The whole capability structure is copied before a test changes any role bit; derived
    // fixtures must call this SetUp before they set their own.
    saved_caps_ = *qrv_cap_p;
    ipsec_heard = l2tp_heard = opaque_heard = {};
    // A first argument of 0 registers a listener and 1 in TearDown removes it; a result of 1 is
    // the success expected here.
    ASSERT_EQ(rts_dulvo_ipsecregister(0, hear_ipsec, nullptr), 1);
    ASSERT_EQ(rts_l2tp_register(0, hear_l2tp, nullptr), 1);
    ASSERT_EQ(rts_async_opaque_register(0, hear_opaque, nullptr), 1);
  }
  void TearDown() override {
    // From here on the wrappers reach the real handlers again, including during the teardown of
    // the base fixture.
    record_handlers = false;
    rts_dulvo_ipsecregister(1, hear_ipsec, nullptr);
    rts_l2tp_register(1, hear_l2tp, nullptr);
    rts_async_opaque_register(1, hear_opaque, nullptr);
    *qrv_cap_p = saved_caps_;
    // The Settings test writes 0 here through sysctl; 1 is the default that same test expects to
    // find.
    pfe_new_ack_method = 1;
    PeerIpc::TearDown();
  }

  // A peer without a connection, as the demultiplexer sees one.
  struct pfe_peer *quiet_peer(uint32_t cls = PFE_PEER_CLASS_PFE, uint32_t type = 10, uint32_t index = 0) {
    // The null socket means nothing can be sent to this peer. Mind the argument order: this helper
    // takes class, type, index, while add_peer takes type, index, class.
    return add_peer(type, index, cls, nullptr);
  }
  // One sub-message handed to the demultiplexer as from the peer.
  int from_peer(struct pfe_peer *p, const bytes &sub) {
    // The listener index tells the demultiplexer which peer sent the packet, so the peer's class
    // and state decide how the sub-message is treated. The demultiplexer's result is returned
    // unchanged.
    return if_pfe_msg_handler(chain_of(packet({sub})), p->peer_listener_index);
  }
  // A sub-message exactly as given, payload length unpadded.
  static bytes raw_submsg(uint16_t type, uint16_t subtype, const bytes &payload, uint8_t flags = 0xa1,
                          uint8_t error = 0) {
    // The header is eight bytes: type, subtype, length, flags and error. For example, type 10,
    // subtype 33 with words({12}) becomes 00 0a 00 21 00 04 a1 00 followed by 00 00 00 0c. The
    // length field has 16 bits, so a payload must stay below 65536 bytes.
    bytes b;
    put16(b, type);
    put16(b, subtype);
    put16(b, static_cast<uint32_t>(payload.size()));
    b.push_back(flags);
    b.push_back(error);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  static void take(struct pfe_peer *p, int type, int subtype) {
    // The receive table has a row of 41 entries for each message type, so type 10, subtype 13 is
    // entry 423 after PFE_RCV_CODES and type 21, subtype 13 is entry 874. A subtype above 40 would
    // fall into the next type's row.
    p->peer_rcv_table[PFE_RCV_CODES + 41 * type + subtype] = PFE_RCV_ALWAYS;
  }
  int calls(const char *what) const {
    // Counts by comparing text, adding 1 for each recorded name equal to the one asked for.
    int n = 0;
    for (const handler_call &c : handler_calls) n += strcmp(c.what, what) == 0;
    return n;
  }

  struct qrv_kernel_caps saved_caps_{};
};

using peer_msg = PeerHandlers;

// ---- PFE class ----

struct pfe_case {
  const char *name;
  uint16_t subtype;
  // Payload bytes after the sub-message header; this is also the length the handler must see.
  size_t len;
  int want;
  const char *handler;  // the handler reached, nullptr none
  int arg;              // its recorded argument: the form for resynchronisation
};

// One instance runs for each row of the table below, with a fresh fixture, so the single peer
// takes listener slot 0 every time.
class peer_pfe_msg : public PeerHandlers, public ::testing::WithParamInterface<pfe_case> {};

TEST_P(peer_pfe_msg, SubtypesReachTheirHandlersOnlyWhenWhole) {
  const pfe_case &c = GetParam();
  struct pfe_peer *p = quiet_peer();
  // The payload is only a byte pattern: the handlers that would interpret it are recorded instead
  // of run, so the length alone decides most rows.
  EXPECT_EQ(from_peer(p, raw_submsg(PFE_MSG_TYPE, c.subtype, pattern(c.len, 3))), c.want);
  std::vector<handler_call> reached = handler_calls;
  if (c.handler != nullptr) {
    // Asserted, not merely expected, because the lines below index the first element.
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_STREQ(reached[0].what, c.handler);
    EXPECT_EQ(reached[0].index, c.arg);
    EXPECT_EQ(reached[0].len, static_cast<int>(c.len)) << "the whole payload";
  } else {
    EXPECT_TRUE(reached.empty());
  }
}

// Expected as the argument by the rows whose handler is passed a slot. In the resynchronisation
// rows the same column holds the message form, 0 for subtype 9 and 1 for subtype 31.
constexpr int kIdx = 0;  // the one peer's listener slot
// Several rows sit on either side of a length limit: a resynchronisation passes with 8 bytes and
// is refused with 7, and a receive table passes with 1856 and is refused with 1852. Refused rows
// expect no recorded handler, which shows the length is checked first.
INSTANTIATE_TEST_SUITE_P(
    table, peer_pfe_msg,
    ::testing::Values(pfe_case{"unknown2", 2, 8, EOPNOTSUPP, nullptr, 0},
                      pfe_case{"info", 1, 1904, 0, "pfe_msg_peer_info", kIdx},
                      pfe_case{"info_idl", 34, 40, 0, "pfe_msg_peer_info_idl", kIdx},
                      // Statistics replies reach their handler, which
                      // refuses a short one and one no request awaits.
                      pfe_case{"stats4_short", 4, 16, EINVAL, nullptr, 0},
                      pfe_case{"stats36_unasked", 36, 16, ENOENT, nullptr, 0},
                      pfe_case{"resync", 9, 8, 0, "pfe_resync_msg_handler", 0},
                      pfe_case{"resync_short", 9, 7, EINVAL, nullptr, 0},
                      pfe_case{"resync_idl", 31, 8, 0, "pfe_resync_msg_handler", 1},
                      pfe_case{"rcv_table", 29, 1856, 0, "pfe_msg_peer_receive_info", kIdx},
                      pfe_case{"rcv_table_short", 29, 1852, EINVAL, nullptr, 0},
                      pfe_case{"ack_short", 13, 8, EINVAL, nullptr, 0},
                      pfe_case{"nh_ack_short", 33, 4, EINVAL, nullptr, 0},
                      pfe_case{"link_event_empty", 18, 0, EINVAL, nullptr, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(peer_msg, PfeHandlerRefusesOtherMajors) {
  // The handlers are called directly here, bypassing the demultiplexer's choice by type. The
  // buffer has room for the 8 payload bytes that the headers below announce.
  uint8_t buf[sizeof(ipc_msg_hdr) + 8] = {};
  auto *h = reinterpret_cast<ipc_msg_hdr *>(buf);
  *h = {3, 1, 8, 0, 0};
  // Type 3 is foreign to the forwarding-engine handler, and type 10, its own, is foreign to the
  // PIC handler in the next check.
  EXPECT_EQ(pfe_msg_handler(h, 0), EOPNOTSUPP);
  *h = {10, 1, 8, 0, 0};
  EXPECT_EQ(pic_msg_handler(h, 0), EOPNOTSUPP);
  EXPECT_TRUE(handler_calls.empty());
}

struct link_case {
  // Travels in the flags byte of the sub-message header, not in the payload.
  uint8_t event;
  const char *handler;
};

// Covers the mapping from event to layer: 1 and 2, then 3 and 4, then the four multiples of 16.
// Events 0 and 5 belong to no layer and must be refused without any handler being called.
TEST_F(peer_msg, LinkEventsGoToTheirLayerWithTheInterfaceIndex) {
  const link_case cases[] = {{1, "dflt_link_state_handler"},  {2, "dflt_link_state_handler"},
                             {3, "pppoe_link_state_handler"}, {4, "pppoe_link_state_handler"},
                             {16, "modem_call_state_handler"}, {32, "modem_call_state_handler"},
                             {48, "modem_call_state_handler"}, {64, "modem_call_state_handler"},
                             {5, nullptr},                     {0, nullptr}};
  struct pfe_peer *p = quiet_peer();
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.event);
    // Needed in every round, since the checks below look at entry 0 and expect a count of exactly
    // one.
    link_state_events_reset();
    // The event goes in as the flags argument, and the payload is a single word, the interface
    // index 7.
    const int r = from_peer(p, raw_submsg(PFE_MSG_TYPE, PFE_MSG_LINK_EVENT, words({7}), c.event));
    if (c.handler == nullptr) {
      EXPECT_EQ(r, EOPNOTSUPP);
      EXPECT_EQ(link_state_nevents, 0);
      continue;
    }
    EXPECT_EQ(r, 0);
    ASSERT_EQ(link_state_nevents, 1);
    EXPECT_STREQ(link_state_events[0].handler, c.handler);
    EXPECT_EQ(link_state_events[0].event, c.event);
    EXPECT_EQ(link_state_events[0].caller, 1) << "from the forwarding engine";
    EXPECT_EQ(link_state_events[0].index, 7u);
  }
  // The reset also clears link_state_result, so the error has to be set after it.
  link_state_events_reset();
  link_state_result = EIO;
  EXPECT_EQ(from_peer(p, raw_submsg(PFE_MSG_TYPE, PFE_MSG_LINK_EVENT, words({9}), 16)), EIO)
      << "the receiver's answer is the handler's";
}

// ---- PIC class ----

TEST_F(peer_msg, PicErrorByteRefusesEverySubtype) {
  struct pfe_peer *pic = quiet_peer(PFE_PEER_CLASS_PIC, 11, 4);
  // The error byte must be looked at before the subtype: subtype 12, unknown to this class, gives
  // EOPNOTSUPP in the next test, whereas here the answer is EINVAL whatever the subtype.
  for (uint16_t subtype : {0, 1, 9, 19, 77}) {
    SCOPED_TRACE(subtype);
    EXPECT_EQ(from_peer(pic, raw_submsg(PIC_MSG_TYPE, subtype, words({1, 2}), 0xa1, 6)), EINVAL);
  }
  EXPECT_TRUE(logged("PIC returns err 6\n"));
  EXPECT_TRUE(handler_calls.empty());
  EXPECT_EQ(ipsec_heard.calls, 0);
}

TEST_F(peer_msg, PicSubtypes) {
  struct pfe_peer *pic = quiet_peer(PFE_PEER_CLASS_PIC, 11, 4);
  EXPECT_EQ(from_peer(pic, raw_submsg(PIC_MSG_TYPE, PIC_MSG_NOOP, {})), 0);
  EXPECT_TRUE(logged("Received noop cmd from PIC\n"));
  // The length 22 is not a multiple of four, so padding counted into the report would show in the
  // comparison below.
  const bytes report = pattern(22, 5);
  EXPECT_EQ(from_peer(pic, raw_submsg(PIC_MSG_TYPE, PIC_MSG_IPSEC, report)), 0);
  EXPECT_EQ(ipsec_heard.calls, 1);
  EXPECT_EQ(ipsec_heard.op, 1);
  EXPECT_EQ(ipsec_heard.data, report) << "the report as received";
  EXPECT_EQ(from_peer(pic, raw_submsg(PIC_MSG_TYPE, 12, {})), EOPNOTSUPP);
  // One word is 4 bytes where 8 are required; the count of 1 below shows that this message did not
  // reach the handler and only the two-word one did.
  EXPECT_EQ(from_peer(pic, raw_submsg(PIC_MSG_TYPE, PFE_MSG_RESYNC, words({11}))), EINVAL) << "short";
  EXPECT_EQ(from_peer(pic, raw_submsg(PIC_MSG_TYPE, PFE_MSG_RESYNC, words({11, 4}))), 0);
  EXPECT_EQ(calls("pfe_resync_msg_handler"), 1);
}

// ---- L2TP reports from a services PIC ----

bytes l2tp_payload(uint8_t major, uint8_t minor, uint16_t n, uint8_t kind, size_t report_bytes) {
  bytes b = {major, minor};
  put16(b, n);
  bytes report = pattern(report_bytes, 9);
  // The kind is byte 6 of the report, so a report of six bytes or fewer has none; the no_kind row
  // depends on this.
  if (report.size() > 6) report[6] = kind;
  b.insert(b.end(), report.begin(), report.end());
  return b;
}

struct l2tp_case {
  const char *name;
  uint16_t subtype;
  bytes payload;
  int want;
  // A null pointer means the row does not check the log.
  const char *log;
};

class peer_l2tp_msg : public PeerHandlers, public ::testing::WithParamInterface<l2tp_case> {};

// A report must either arrive complete or not at all: the listener's count is 1 for an accepted
// row and 0 for a refused one.
TEST_P(peer_l2tp_msg, ReportsAreCheckedWhole) {
  const l2tp_case &c = GetParam();
  struct pfe_peer *pic = quiet_peer(PFE_PEER_CLASS_PIC, 11, 4);
  EXPECT_EQ(from_peer(pic, raw_submsg(L2TP_PIC_MSG_TYPE, c.subtype, c.payload)), c.want);
  EXPECT_EQ(l2tp_heard.calls, c.want == 0 ? 1 : 0);
  if (c.want == 0) {
    EXPECT_EQ(l2tp_heard.op, 1);
    // The declared length is big-endian at payload offset 2. For 1216 the bytes are 04 and c0,
    // giving 4 * 256 + 192.
    const size_t n = size_t{c.payload[2]} << 8 | c.payload[3];
    EXPECT_EQ(l2tp_heard.data, bytes(c.payload.begin() + 4, c.payload.begin() + 4 + n)) << "the report, n bytes";
  }
  if (c.log != nullptr) EXPECT_TRUE(logged(c.log));
}

// The refused rows each break one rule. A kind 9 report of 1212 bytes is too short although its
// declared and real lengths agree, while kind 3 passes with 20. The mismatch row declares 24 bytes
// and carries 20. A 4-byte report has a consistent length but ends before its kind.
INSTANTIATE_TEST_SUITE_P(
    table, peer_l2tp_msg,
    ::testing::Values(
        l2tp_case{"report", 5, l2tp_payload(0, 1, 20, 3, 20), 0, nullptr},
        l2tp_case{"kind9", 5, l2tp_payload(0, 1, 1216, 9, 1216), 0, nullptr},
        l2tp_case{"kind9_1216", 5, l2tp_payload(0, 1, 1212, 9, 1212), EINVAL,
                  "Invalid length in the async message from l2tp DULVO"},
        l2tp_case{"version02", 5, l2tp_payload(0, 2, 20, 3, 20), EINVAL,
                  "Version mismatch in the for async message fron DULVO expected: 0:1, received 0:2"},
        l2tp_case{"length_mismatch", 5, l2tp_payload(0, 1, 24, 3, 20), EINVAL,
                  "Invalid length in the async message from l2tp DULVO\n"},
        l2tp_case{"no_header", 5, bytes{0, 1}, EINVAL, nullptr},
        l2tp_case{"no_kind", 5, l2tp_payload(0, 1, 4, 3, 4), EINVAL, nullptr},
        l2tp_case{"other_subtype", 4, l2tp_payload(0, 1, 20, 3, 20), EOPNOTSUPP, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- asynchronous opaque replies ----

TEST_F(peer_msg, OpaqueRepliesOnALineCardChassisMaster) {
  struct pfe_peer *p = quiet_peer();
  // TearDown restores this bit with the rest of the saved capabilities, even if an assertion ends
  // the test early.
  qrv_cap_p->lcc_master_mc = 1;
  const char kNoSocket[] = "if_pfe_message_forward_to_master : No registered socket to forward packets to SCC\n";
  // The result is 0 even though forwarding finds no socket: a failed forward is logged and not
  // reported to the demultiplexer.
  EXPECT_EQ(from_peer(p, raw_submsg(ASYNC_OPAQUE_MSG_TYPE, 4, words({1}))), 0);
  EXPECT_TRUE(logged(kNoSocket)) << "forwarded towards the master chassis, which has no socket here";
  EXPECT_EQ(opaque_heard.calls, 0) << "and not reported here";
  EXPECT_EQ(from_peer(p, raw_submsg(ASYNC_OPAQUE_MSG_TYPE, 7, words({2, 3}))), 0);
  EXPECT_EQ(opaque_heard.calls, 1) << "subtype 7 is reported locally";
  EXPECT_EQ(opaque_heard.subtype, 7);
  EXPECT_EQ(opaque_heard.data, words({2, 3}));
  // Answers to this kernel's queries reach their handler, which refuses a
  // short one and one no query awaits.
  for (uint16_t answer : {5, 11}) {
    // Four bytes are too short for an answer and give EINVAL. Three words are long enough, and as
    // no query with id 1 is waiting the handler logs that and still returns 0.
    EXPECT_EQ(from_peer(p, raw_submsg(ASYNC_OPAQUE_MSG_TYPE, answer, words({4}))), EINVAL);
    EXPECT_TRUE(logged("async_opaque_pfe_msg_reply_handler: short reply (4 bytes)\n"));
    EXPECT_EQ(from_peer(p, raw_submsg(ASYNC_OPAQUE_MSG_TYPE, answer, words({1, 2, 3}))), 0);
    EXPECT_TRUE(logged("async_opaque_pfe_msg_reply_handler: Could not get req for id=1 idx="));
  }
  EXPECT_EQ(opaque_heard.calls, 1) << "none of them reported";
  // The same subtype 4 message that was forwarded above is now handed to the listener, so the bit
  // alone makes the difference.
  qrv_cap_p->lcc_master_mc = 0;
  EXPECT_EQ(from_peer(p, raw_submsg(ASYNC_OPAQUE_MSG_TYPE, 4, words({1}))), 0);
  EXPECT_EQ(opaque_heard.calls, 2) << "elsewhere every subtype is reported";
  // Called directly, since a null message or a foreign type cannot be delivered through from_peer
  // as an opaque reply.
  EXPECT_EQ(async_opaque_msg_handler(nullptr, 0), EINVAL);
  EXPECT_TRUE(logged("async_opaque_msg_handler: msg is NULL\n"));
  uint8_t buf[sizeof(ipc_msg_hdr)] = {};
  auto *h = reinterpret_cast<ipc_msg_hdr *>(buf);
  *h = {29, 4, 0, 0, 0};
  EXPECT_EQ(async_opaque_msg_handler(h, 0), EOPNOTSUPP);
  EXPECT_TRUE(logged("async_opaque_msg_handler: bad msg type 29\n"));
}

// ---- what the kernel sends ----

TEST_F(peer_msg, ControlMessagesOnTheWire) {
  // Type and index are set by hand because the resynchronisation acknowledgement carries them as
  // its first two words, 10 and 3.
  struct pfe_peer *p = online_peer();
  p->peer_type = 10;
  p->peer_index = 3;
  // Only the resynchronisation acknowledgement goes to a peer that does
  // not take the message.
  ASSERT_EQ(pfe_msg_resync_ack(p, 1), 0);
  // Both calls return 0 although the peer's receive table does not list the messages: leaving out
  // an unwanted message counts as success.
  ASSERT_EQ(pfe_msg_set_knob(p, 1, 1), 0);
  ASSERT_EQ(pfe_msg_peer_ack(p, 0x11, 0x10002, 0), 0);
  // Messages are held until the flush, so the test peer can read nothing before it.
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  // The argument 1 appears in the top byte of the third word, hence 0x01000000.
  EXPECT_EQ(got[0], packet({submsg(10, 10, words({10, 3, 0x01000000}))}));
  take(p, 10, PFE_MSG_SET_KNOB);
  take(p, 10, PFE_MSG_PEER_ACK);
  take(p, 10, PFE_MSG_SWITCHOVER_STATE);
  take(p, 10, PFE_MSG_IFSTATE_RECORD);
  // The PIC acknowledgement has type 21 and therefore its own table entry, separate from the type
  // 10 one enabled above.
  take(p, 21, PFE_MSG_PEER_ACK);
  ASSERT_EQ(pfe_msg_set_knob(p, 1, 1), 0);
  // The function takes cookie, sequence, flags, but on the wire the flags come before the
  // sequence: 0x11, 5, 0x10002.
  ASSERT_EQ(pfe_msg_peer_ack(p, 0x11, 0x10002, 5), 0);
  ASSERT_EQ(pic_msg_peer_ack(p, 0x12, 0x10003, 0), 0);
  ASSERT_EQ(pfe_msg_switchover_state(p, 1, 0), 0);
  ASSERT_EQ(pfe_msg_ifstate_record(p, PFE_IFSTATE_SESSION_START, 0), 0);  // not session capable
  p->peer_session_capable = 1;
  ASSERT_EQ(pfe_msg_ifstate_record(p, PFE_IFSTATE_SESSION_END, 0), 0);
  ASSERT_EQ(peer_flush(p), 0);
  got = received();
  // The earlier packet is still in the list, so the new one is got[1]. One flush put all five
  // sub-messages into a single packet in the order they were requested, and the session start made
  // before the peer was session capable is absent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], packet({submsg(10, 11, words({1, 1})), submsg(10, 13, words({0x11, 5, 0x10002})),
                            submsg(21, 13, words({0x12, 0, 0x10003})), submsg(10, 14, words({1, 0})),
                            submsg(10, 12, words({2, 0}))}))
      << "cookie, flags, sequence";
  // A null peer is accepted and answered with 0.
  EXPECT_EQ(pfe_msg_ifstate_record(nullptr, 1, 0), 0);
}

TEST_F(peer_msg, IdlAcknowledgementRequestInIdrForm) {
  struct pfe_peer *p = online_peer();
  // Dropped with a result of 0 because subtype 32 is not yet in the peer's table; the same call is
  // repeated below once it is.
  ASSERT_EQ(pfe_msg_peer_ack_idl(p, 0x21, 0x30004, 0), 0);
  ASSERT_EQ(peer_flush(p), 0);
  EXPECT_TRUE(received().empty()) << "the peer does not take it";
  take(p, 10, PFE_MSG_PEER_ACK_IDL);
  ASSERT_EQ(pfe_msg_peer_ack_idl(p, 0x21, 0x30004, 0), 0);
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  // In IDR form the record is three plain words in the order cookie, flags, sequence, the same
  // layout as the non-IDL request.
  EXPECT_EQ(got[0], packet({submsg(10, 32, words({0x21, 0, 0x30004}))}));
}

TEST_F(peer_msg, Settings) {
  struct {
    const char *name;
    int32_t dflt;
  } cases[] = {{"net.pfe.new_ack_method", 1}, {"net.pfe.slave_re_tokenrate", 100}, {"net.pfe.slave_re_bucketsize", 2}};
  for (auto &c : cases) {
    // Starts at a value that is none of the defaults, so a read that stored nothing would fail the
    // comparison.
    int32_t v = -1;
    size_t len = sizeof v;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, c.name, &v, &len, nullptr, 0, nullptr, 0), 0) << c.name;
    EXPECT_EQ(v, c.dflt) << c.name;
  }
  int32_t off = 0;
  // The old-value arguments are null, which makes this a pure write; the variable itself is then
  // checked to show that the sysctl is bound to it.
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.pfe.new_ack_method", nullptr, nullptr, &off, sizeof off, nullptr, 0), 0);
  EXPECT_EQ(pfe_new_ack_method, 0);
}

// ---- commit proposals and acknowledgements ----

class CommitPeer : public PeerHandlers {
 protected:
  void SetUp() override {
    PeerHandlers::SetUp();
    rtst::route_clients_init();
    // The method tables of all peer client types, both ends of the range included, are replaced by
    // the peer one and saved for TearDown.
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) {
      saved_methods_[t] = client_methods[t];
      client_methods[t] = &peer_client_methods;
    }
    // The commit record types stay registered for the life of the process, so only the first test
    // to get here registers them.
    if (rts_ifstate_methods_of(IFS_TYPE_COMMIT) == nullptr) rts_commit_ifstate_init(nullptr);
    qrv_cap_p->sys_master = 1;
    qrv_cap_p->commit_master = 1;
    qrv_cap_p->has_replicas = 1;
  }
  void TearDown() override {
    // The order matters: the timer is stopped before the state it works on goes, the commit points
    // are detached, the client lets go of its remaining records, and only then is it closed. Empty
    // listener slots are skipped.
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr) {
        rts_clear_periodic_ack_timer(p);
        if (p->peer_cp != nullptr || p->peer_cm != nullptr) rts_commit_proposal_detach(p);
        if (rts_ifcl *cl = p->peer_ifs_client) {
          while (rts_ifstate *r = rts_ifstate_get_next(cl)) rts_ifstate_dispose(r, cl);
          rts_ifstate_client_close(cl);
        }
      }
    // Restored only after the loop, since closing the clients above still happens under the
    // replaced methods.
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) client_methods[t] = saved_methods_[t];
    PeerHandlers::TearDown();
  }
  // Indexed directly by client type, hence one more element than the highest type.
  const rts_ifstate_client_methods *saved_methods_[IFSTATE_CLIENT_PIC_PEER + 1] = {};
  // A peer with a client of the commit records and its commit points.
  struct pfe_peer *acking_peer(struct socket *so, uint32_t cls = PFE_PEER_CLASS_PFE, uint32_t seq = 0x10002) {
    // The interests are a bit mask with one bit for each record type. Asking for both commit types
    // is what gives the peer a proposal at registration.
    struct pfe_peer *p = add_peer({.type = cls == PFE_PEER_CLASS_PIC ? 11u : 10u,
                                   .cls = cls,
                                   .interests = 1ull << IFS_TYPE_COMMIT | 1ull << IFS_TYPE_COMMIT_PROPOSAL,
                                   .session = true,
                                   .ack = true,
                                   .so = so});
    // The case's sequence in place of the one the registration proposed.
    if (p->peer_cp != nullptr) rts_commit_proposal_detach(p);
    // Attached afresh with a sequence chosen by the test, so that expected values such as 0x10002
    // do not depend on what registration picked.
    rts_commit_proposal_attach(p, seq);
    return p;
  }
  // Membership is read from the back link: a null link means the record is off the chain, and a
  // null record counts as off too.
  static bool on_chain(const rts_ifstate *r) { return r != nullptr && r->rts_ifs_prev != nullptr; }
  // Whether the marker stands right after the proposal's former place: the
  // chain's last record, with the proposal off it.
  static bool committed(struct pfe_peer *p) {
    return !on_chain(p->peer_cp) && on_chain(p->peer_cm) && p->peer_cm->rts_ifs_next == nullptr;
  }
};

using commit_peer = CommitPeer;

// Follows one full commit: the proposal reaches the peer's update method, goes out as an
// acknowledgement request, and the peer's answer with the same cookie lets the marker take the
// proposal's place.
TEST_F(commit_peer, ProposalBecomesARequestAndTheAnswerCommits) {
  struct pfe_peer *p = acking_peer(connect_peer());
  take(p, 10, PFE_MSG_PEER_ACK);
  ASSERT_EQ(commit_proposal_pfe_update(p, PEER_UPDATE_CHANGE, p->peer_cp, p->peer_cp), 1);
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  const bytes &req = got[0];
  // Eight bytes of packet header, eight of sub-message header and three words make 28. Asserting
  // this makes the fixed offsets below valid.
  ASSERT_EQ(req.size(), 8u + 8u + 12u);
  // Type 10, subtype 13, length 12, flags 0xa1 and error 0.
  EXPECT_EQ(bytes(req.begin() + 8, req.begin() + 16), bytes({0, 10, 0, 13, 0, 12, 0xa1, 0}));
  const uint32_t cookie = be32_at(req, 16);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(be32_at(req, 20), 0u) << "flags";
  EXPECT_EQ(be32_at(req, 24), 0x10002u) << "the proposal's sequence";

  // A cookie that is not the proposal's changes nothing.
  EXPECT_EQ(from_peer(p, submsg(10, 13, words({cookie + 1, 0, 0x10002}))), 0);
  EXPECT_TRUE(on_chain(p->peer_cp));
  EXPECT_EQ(pfe_peer_get_cm_seqno(p), 0u);
  // The peer's answer with the request's cookie moves the marker.
  EXPECT_EQ(from_peer(p, submsg(10, 13, words({cookie, 0, 0x10002}))), 0);
  EXPECT_TRUE(committed(p));
  EXPECT_EQ(pfe_peer_get_cm_seqno(p), 0x10002u);
  EXPECT_EQ(p->peer_cp_mismatch, 0u);
}

TEST_F(commit_peer, IdlAcknowledgementsInBothForms) {
  for (bool tlv : {false, true}) {
    SCOPED_TRACE(tlv);
    // The second round uses epoch 2, so its sequence check cannot be met by a value left from the
    // first round.
    struct pfe_peer *p = acking_peer(nullptr, PFE_PEER_CLASS_PFE, tlv ? 0x20002 : 0x10002);
    // With no socket there is no request to read the cookie from, so it is asked for directly.
    const uint32_t cookie = pfe_peer_cp_cookie(p, p->peer_cp);
    struct pfe_msg_peer_ack_idl rec = {cookie, 0, tlv ? 0x20002u : 0x10002u};
    bytes enc(64);
    const uint32_t n = tlv ? idl_tlv_encode(&idl_desc_pfe_msg_peer_ack_idl, &rec, nullptr, enc.data(), 64)
                           : idl_idr_encode(&idl_desc_pfe_msg_peer_ack_idl, &rec, enc.data(), 64);
    enc.resize(n);
    // Only the first four encoded bytes are sent, which neither form can decode. The flags byte
    // selects the decoder: 0xa1 for IDR and 0xb1, with bit 0x10 added, for TLV. The proposal must
    // survive, because the complete answer that follows has to commit it.
    EXPECT_EQ(from_peer(p, raw_submsg(10, 32, bytes(enc.begin(), enc.begin() + 4), tlv ? 0xb1 : 0xa1)), EINVAL)
        << "an undecodable record";
    EXPECT_TRUE(logged("rts_pfe_ack_handler: PFE_MSG_PEER_ACK_IDL decode failed\n"));
    EXPECT_TRUE(on_chain(p->peer_cp));
    EXPECT_EQ(from_peer(p, raw_submsg(10, 32, enc, tlv ? 0xb1 : 0xa1)), 0);
    EXPECT_TRUE(committed(p));
    EXPECT_EQ(pfe_peer_get_cm_seqno(p), rec.seqno);
    // The next round registers a peer of the same type and index, so this one is taken apart here:
    // commit points first, then the records its client still holds, then the peer.
    rts_commit_proposal_detach(p);
    while (rts_ifstate *r = rts_ifstate_get_next(p->peer_ifs_client)) rts_ifstate_dispose(r, p->peer_ifs_client);
    peer_records::remove(p);
  }
}

TEST_F(commit_peer, ProposalsOfOthersAndDeletionsAreConsumedSilently) {
  struct pfe_peer *p = acking_peer(connect_peer());
  struct pfe_peer *other =
      add_peer({.type = 10, .index = 5, .interests = 1ull << IFS_TYPE_COMMIT | 1ull << IFS_TYPE_COMMIT_PROPOSAL});
  ASSERT_NE(other->peer_cp, nullptr) << "an engine taking proposals gets one as it registers";
  take(p, 10, PFE_MSG_PEER_ACK);
  // A result of 1 means the record is consumed. Another peer's proposal must not lead to a
  // request, but this peer still has to move past it; the same holds for the deletion below.
  EXPECT_EQ(commit_proposal_pfe_update(p, PEER_UPDATE_CHANGE, other->peer_cp, other->peer_cp), 1);
  EXPECT_EQ(commit_proposal_pfe_update(p, PEER_UPDATE_DELETE, p->peer_cp, p->peer_cp), 1);
  ASSERT_EQ(peer_flush(p), 0);
  EXPECT_TRUE(received().empty());
  // A PIC's request travels in its own class.
  struct pfe_peer *pic = acking_peer(nullptr, PFE_PEER_CLASS_PIC);
  // Borrows the connected socket so that the PIC's request can be read at the same test peer; it
  // is given up at the end, leaving one peer referring to it at teardown.
  pic->peer_so = p->peer_so;
  take(pic, 21, PFE_MSG_PEER_ACK);
  EXPECT_EQ(commit_proposal_pic_update(pic, PEER_UPDATE_ADD, pic->peer_cp, pic->peer_cp), 1);
  ASSERT_EQ(peer_flush(pic), 0);
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], packet({submsg(21, 13, words({pfe_peer_cp_cookie(pic, pic->peer_cp), 0, 0x10002}))}));
  pic->peer_so = nullptr;
  rts_commit_proposal_detach(other);
}

TEST_F(commit_peer, NextHopAcknowledgementsNeedBothWords) {
  struct pfe_peer *p = quiet_peer();
  // One word is 4 bytes and is refused before its content matters; two words are accepted.
  EXPECT_EQ(from_peer(p, raw_submsg(10, 33, words({12}))), EINVAL);
  EXPECT_EQ(from_peer(p, raw_submsg(10, 33, words({12, 7}))), 0) << "another kind is ignored";
}

TEST_F(commit_peer, SequenceNumbers) {
  // A zeroed local peer is enough, since these functions are checked only for the numbers they
  // return. The upper 16 bits of a sequence are the epoch and the lower 16 a count that starts at
  // 2.
  pfe_peer p{};
  // A second argument of 1 opens a new epoch and 0 continues the current one. Here epoch 0 becomes
  // 1 and the count starts at 2, giving 0x10002.
  const uint32_t first = pfe_peer_get_next_cp_seqno(&p, 1, 0);
  EXPECT_EQ(first, 0x10002u) << "a fresh peer's first proposal";
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 0, first), 0x10003u);
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 0, 0x10003), 0x10004u);
  // The count 0xffff wraps to 2 while the epoch stays at 1, so the result is 0x10002 and not
  // 0x20000.
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 0, 0x1ffff), 0x10002u) << "the count skips 0 and 1";
  p.peer_epoch = 0xffff;
  // Epoch 0xffff plus one wraps to 0, which is skipped in favour of 1.
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 1, 0xffff0005), 0x10002u) << "epoch 0 is never used";
  EXPECT_EQ(pfe_peer_get_next_cm_seqno(0x50007), 0x50007u);
  EXPECT_EQ(pfe_peer_get_cm_seqno(&p), 0u) << "no marker";
  EXPECT_EQ(pfe_peer_get_cp_seqno(&p), 0u) << "no proposal";
  // Stores the epoch of the master's sequence, 5, so the next new epoch is 6 with the count back
  // at 2.
  pfe_peer_update_cp_seq_on_slave(&p, 0x50007);
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(&p, 1, 0x50007), 0x60002u) << "the master's epoch continues here";
}

TEST_F(commit_peer, ReconnectionKeepsTheEpoch) {
  struct pfe_peer *p = acking_peer(nullptr, PFE_PEER_CLASS_PFE, 0x30009);
  // Only the count advances, from 9 to 10 in epoch 3; a new epoch would have given 0x40002. The
  // call also arms the periodic acknowledgement timer, which TearDown clears.
  rts_commit_proposal_update_reconnect_seqno(p);
  EXPECT_EQ(pfe_peer_get_cp_seqno(p), 0x3000au);
  EXPECT_TRUE(p->peer_ack_timer_armed);
}

// ---- pseudo peers on a backup engine ----

class commit_peer_pseudo : public CommitPeer {
 protected:
  void SetUp() override {
    CommitPeer::SetUp();
    // Turns the master roles set by CommitPeer into those of a backup replica, so this must run
    // after its SetUp.
    qrv_cap_p->sys_master = 0;
    qrv_cap_p->commit_master = 0;
    qrv_cap_p->lcc_master = 0;
    qrv_cap_p->sys_backup = 1;
    qrv_cap_p->gres_backup = 1;
    qrv_cap_p->replica = 1;
    // This is a separate global, not part of the saved capabilities, so the fixture saves and
    // restores it itself.
    saved_fpcs_ = qrv_router_max_fpc_slots;
    qrv_router_max_fpc_slots = 12;
    pfpc_module_init(nullptr);  // the engines' peer type, as on a backup kernel
  }
  void TearDown() override {
    CommitPeer::TearDown();
    qrv_router_max_fpc_slots = saved_fpcs_;
  }
  int saved_fpcs_ = 0;
  // A type-49 request as the master's replication process writes it.
  static int request(int op, uint32_t type, uint32_t index, uint8_t flags, uint32_t seq) {
    rts_commit_msg m{};
    m.hdr.op = static_cast<uint8_t>(op);
    m.peer_type = type;
    m.peer_index = index;
    m.peer_attr6 = PFE_PEER_CLASS_PFE;
    m.tnp_addr = 0x10 + index;
    m.commit_seq = seq;
    m.flags = flags;
    rtcb rp{};
    return rts_commit_proposalmproc(&m, nullptr, &rp);
  }
  // Lists the record types from head to tail, so that tests can check what stands last and whether
  // a refused request disturbed the order.
  static std::vector<int> chain() {
    std::vector<int> v;
    for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) v.push_back(r->rts_ifs_ident.type);
    return v;
  }
};

TEST_F(commit_peer_pseudo, RequestsMoveThePseudoPeersCommitPoints) {
  // The attach creates the peer and its commit points together: the proposal gets 0x50006 and the
  // client's cursor rests on the marker.
  ASSERT_EQ(request(RTM_OP_ADD, PFE_PEER_TYPE_PFPC, 4, RTS_COMMIT_NOT_GRES_READY, 0x50006), 0);
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->peer_so, nullptr) << "no socket";
  EXPECT_EQ(pfe_peer_get_cp_seqno(p), 0x50006u);
  EXPECT_EQ(p->peer_ifs_client->rts_ifcl_cursor, p->peer_cm);
  EXPECT_TRUE(p->peer_not_reconnect_ready);
  EXPECT_TRUE(logged("Peer (type 11 index 4) : Not Ready for GRES\n"));
  // The master proposes: the proposal goes to the tail with its sequence.
  ASSERT_EQ(request(RTM_OP_CHANGE, PFE_PEER_TYPE_PFPC, 4, RTS_COMMIT_PROPOSAL_ENQUEUE, 0x50007), 0);
  EXPECT_EQ(pfe_peer_get_cp_seqno(p), 0x50007u);
  EXPECT_FALSE(p->peer_not_reconnect_ready);
  EXPECT_TRUE(logged("Peer (type 11 index 4) : Ready for GRES\n"));
  EXPECT_EQ(chain().back(), IFS_TYPE_COMMIT_PROPOSAL);
  // The epoch was learned from the sequence 0x50007, so opening a new one gives epoch 6 and count
  // 2.
  EXPECT_EQ(pfe_peer_get_next_cp_seqno(p, 1, 0), 0x60002u) << "epoch 5 came from the master";
  // The master's proposal was acknowledged: the marker takes its place and
  // the pseudo peer has swept up to it.
  ASSERT_EQ(request(RTM_OP_CHANGE, PFE_PEER_TYPE_PFPC, 4, RTS_COMMIT_ADVANCE_MARKER, 0x50007), 0);
  EXPECT_TRUE(committed(p));
  EXPECT_EQ(pfe_peer_get_cm_seqno(p), 0x50007u);
  EXPECT_EQ(p->peer_ifs_client->rts_ifcl_cursor, p->peer_cm);
  // Detached, it is closed and holds no commit points.
  ASSERT_EQ(request(RTM_OP_DELETE, PFE_PEER_TYPE_PFPC, 4, 0, 0), 0);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_CLOSED);
  EXPECT_EQ(p->peer_cp, nullptr);
  EXPECT_EQ(p->peer_cm, nullptr);
}

struct flags_case {
  const char *name;
  int op;
  uint8_t flags;
};

class commit_peer_flags : public commit_peer_pseudo, public ::testing::WithParamInterface<flags_case> {};

TEST_P(commit_peer_flags, BrokenChangeFlagsChangeNothing) {
  const flags_case &c = GetParam();
  // A change needs an existing peer, because a missing one is also answered with EINVAL and would
  // hide whether the flags were the cause.
  if (c.op == RTM_OP_CHANGE) ASSERT_EQ(request(RTM_OP_ADD, PFE_PEER_TYPE_PFPC, 4, 0, 0x50006), 0);
  const std::vector<int> before = chain();
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 4);
  // In the attach rows there is no peer yet, so the lookup gives null and 0 is a mere placeholder.
  const uint32_t cp = p != nullptr ? pfe_peer_get_cp_seqno(p) : 0;
  // The sequence 0x50009 differs from the attached 0x50006, so a request that was partly applied
  // would show in the checks below.
  EXPECT_EQ(request(c.op, PFE_PEER_TYPE_PFPC, 4, c.flags, 0x50009), EINVAL);
  EXPECT_EQ(chain(), before);
  if (c.op == RTM_OP_ADD) {
    EXPECT_EQ(pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 4), nullptr) << "no peer made";
  } else {
    EXPECT_EQ(pfe_peer_get_cp_seqno(p), cp);
  }
}

// In the change rows the flags are empty, hold only 0x10, or combine 0x04 with 0x01; the attach
// rows use 0x03 and 0x04. All must fail with EINVAL before anything is altered.
INSTANTIATE_TEST_SUITE_P(table, commit_peer_flags,
                         ::testing::Values(flags_case{"change_none", RTM_OP_CHANGE, 0},
                                           flags_case{"change_not_ready_only", RTM_OP_CHANGE, 0x10},
                                           flags_case{"change_reset_without_enqueue", RTM_OP_CHANGE, 0x05},
                                           flags_case{"attach_advance_and_enqueue", RTM_OP_ADD, 0x03},
                                           flags_case{"attach_reset_without_enqueue", RTM_OP_ADD, 0x04}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(commit_peer_pseudo, RefusalsByRoleAndState) {
  // An Online peer of that type and index already exists.
  struct pfe_peer *live = add_peer(PFE_PEER_TYPE_PFPC, 2, PFE_PEER_CLASS_PFE, nullptr);
  EXPECT_EQ(request(RTM_OP_ADD, PFE_PEER_TYPE_PFPC, 2, 0, 0x50006), EINVAL);
  EXPECT_EQ(live->peer_cp, nullptr);
  EXPECT_EQ(request(RTM_OP_CHANGE, PFE_PEER_TYPE_PFPC, 2, RTS_COMMIT_PROPOSAL_ENQUEUE, 0x50006), EINVAL) << "it has no proposal";
  EXPECT_EQ(request(RTM_OP_CHANGE, PFE_PEER_TYPE_PFPC, 9, RTS_COMMIT_PROPOSAL_ENQUEUE, 0x50006), EINVAL) << "no such peer";
  // Detaching a peer that does not exist succeeds, while changing one fails, so a repeated delete
  // does no harm.
  EXPECT_EQ(request(RTM_OP_DELETE, PFE_PEER_TYPE_PFPC, 9, 0, 0), 0) << "nothing to detach";
  // An ISSU peer is left alone.
  ASSERT_EQ(request(RTM_OP_ADD, PFE_PEER_TYPE_PFPC, 4, 0, 0x50006), 0);
  struct pfe_peer *p = pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 4);
  p->peer_issu = 1;
  EXPECT_EQ(request(RTM_OP_CHANGE, PFE_PEER_TYPE_PFPC, 4, RTS_COMMIT_PROPOSAL_ENQUEUE, 0x50007), EINVAL);
  EXPECT_EQ(request(RTM_OP_DELETE, PFE_PEER_TYPE_PFPC, 4, 0, 0), EINVAL);
  // Cleared so that the detach-all at the end can close this peer.
  p->peer_issu = 0;
  // Not a replicated engine: no pseudo peer is made.
  qrv_cap_p->replica = 0;
  // The attach function is called directly here, with the receive table borrowed from the existing
  // peer. The lookup below confirms that the refusal leaves no half-made peer behind.
  EXPECT_EQ(rts_pseudo_pfe_peer_attach(PFE_PEER_TYPE_PFPC, 6, 0x16, 0, 0, p->peer_rcv_table, 0, 0x50006, 0, 38), EINVAL);
  EXPECT_EQ(pfe_peer_lookup(PFE_PEER_TYPE_PFPC, 6), nullptr);
  // Detach-all closes them all.
  qrv_cap_p->replica = 1;
  // Type and index are 0 because this operation addresses no single peer.
  EXPECT_EQ(request(RTM_OP_DELETEALL, 0, 0, 0, 0), 0);
  EXPECT_EQ(p->peer_state, PFE_MGMT_STATE_CLOSED);
  EXPECT_EQ(p->peer_cp, nullptr);
}

}  // namespace
}  // namespace tnpt
