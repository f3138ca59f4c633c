// Control messages between routing engines: the version tables a
// resynchronised engine receives, the close of a relayed statistics
// request, the news that a replicated engine stops, the next-hop index
// hand-out and the receive demultiplexer, against routing-engine records
// whose connections reach the test peer.

#include "peer_ipc_fixture.h"
#include "../net/ifnet_fixture.h"

#include "idl/ifvc_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/rts_idl.h"
#include "idl/stats_idl.h"
#include "idl/peer_idl.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "kmem_hooks.h"
#include "net/nh_index.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_cos.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/re_msg.h"
#include "netpfe/re_relay.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_cos.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Closes of relayed requests, as the tracker asks for them.
extern "C" uint32_t re_msg_closes_sent;
uint32_t re_msg_closes_sent;
extern "C" int __real_re_msg_pfestat_close(struct pfestat_req *req);
// The linker's symbol wrapping sends calls of re_msg_pfestat_close() made from other objects here,
// while the __real_ name reaches the routine itself. The count goes up before the call, so a close
// that returns 0 is counted too.
extern "C" int __wrap_re_msg_pfestat_close(struct pfestat_req *req) {
  re_msg_closes_sent++;
  return __real_re_msg_pfestat_close(req);
}

// Live dumps asked for: this program has no file system to write them to.
namespace {
// Flags and reason of each call, in call order. SetUp() does not clear the list, so a test that
// reads it clears it first.
std::vector<std::pair<int, std::string>> live_dumps;
}
// Reports success without dumping, so a caller goes on as it would after a finished dump.
extern "C" int __wrap_kern_do_live_dump(int flags, const char *reason) {
  live_dumps.emplace_back(flags, reason);
  return 0;
}

// The system's own stop routine (the programs' panic stops at once), and
// the debugger's hook on its way down.
extern "C" [[noreturn]] void __real_panic(const char *fmt, ...);
extern int (*do_db_log_stack_trace_cmd)(const char *msg);

// The next-hop allocator, made to fail at its nth call from now.
namespace {
// Zero means the real allocator is in use. The value is one-based: 13 lets twelve calls through
// and fails the thirteenth.
int nh_alloc_fail_at;
int nh_alloc_calls;
}  // namespace
extern "C" int __real_nhid_alloc_idx(rnh_t *rnh, nh_idx_t *out, int range);
extern "C" int __wrap_nhid_alloc_idx(rnh_t *rnh, nh_idx_t *out, int range) {
  // The short circuit leaves nh_alloc_calls alone while no failure is armed, so earlier
  // allocations do not shift the count. The test is for equality, so with nh_alloc_fail_at at 13
  // the 14th call reaches the real allocator again. Arming a second time within one test needs the
  // counter set back to zero.
  if (nh_alloc_fail_at != 0 && ++nh_alloc_calls == nh_alloc_fail_at) return ENOSPC;
  return __real_nhid_alloc_idx(rnh, out, range);
}

namespace tnpt {
namespace {

// Copies the word in host order, which gives the little-endian value on a little-endian host;
// memcpy() also allows an unaligned offset. There is no bounds check, so callers assert the size
// of the buffer first.
uint32_t le32(const bytes &b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
uint32_t be32(const bytes &b, size_t at) {
  // The top byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted
  // by 24 as an int would reach the sign bit. The bytes 00 14 00 09 give 0x00140009. As with
  // le32(), the caller has checked the length.
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
// Builds a message body byte by byte, independent of the host's order: le_words({0x201, 4}) is 01
// 02 00 00 04 00 00 00.
bytes le_words(std::initializer_list<uint32_t> ws) {
  bytes b;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

// A sub-message of a frame the test peer received.
struct sub {
  // Host order, as sent() puts them together from the big-endian header.
  uint16_t type, subtype;
  bytes payload;
};

// Fixture for the tests here: it keeps copies of the kernel globals that the tests change, opens
// one connection on demand, and turns what arrives at its far end into sub-messages. Messages go
// in through deliver() and come out through sent().
class ReMsg : public PeerIpc {
 public:
  // Public because stop_hook(), a plain function outside the class, reads the frames through the
  // stopping pointer.
  std::vector<bytes> frames() { return received(); }

 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    pfestat_init(nullptr);
    saved_caps_ = *qrv_cap_p;
    saved_issu_ = issu_state;
    saved_psd_ = sctl_sd_psd_id;
    saved_chassis_ = tnp_chassis_id;
    saved_local_ = tnp_local_addr;
    saved_thresholds_[0] = re_replication_error_threshold_bkup;
    saved_thresholds_[1] = re_replication_error_threshold_lcc;
    saved_thresholds_[2] = re_replication_err_live_core;
    re_msg_closes_sent = 0;
    nh_alloc_fail_at = nh_alloc_calls = 0;
    // logged() searches the whole log, so what the set-up itself logged must not count as a test's
    // output.
    kmem::log().clear();
  }
  void TearDown() override {
    // A test that leaves at a failed ASSERT can leave its request in the table, where the next
    // test would meet it. The reference count is forced to zero first, since nobody will drop the
    // references still held.
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    // master_link() leaves this pointing at the test's own connection, which must not remain the
    // way to the master for later tests.
    replication_sock = nullptr;
    nh_alloc_fail_at = 0;
    *qrv_cap_p = saved_caps_;
    issu_state = saved_issu_;
    sctl_sd_psd_id = saved_psd_;
    tnp_chassis_id = saved_chassis_;
    tnp_local_addr = saved_local_;
    re_replication_error_threshold_bkup = saved_thresholds_[0];
    re_replication_error_threshold_lcc = saved_thresholds_[1];
    re_replication_err_live_core = saved_thresholds_[2];
    PeerIpc::TearDown();
  }

  // A routing-engine record of `type` on a connection to the test peer.
  struct pfe_peer *engine(uint32_t type, uint32_t index = 0) {
    // The records share one connection, so a frame for any of them arrives at the same test peer.
    // With two engines present, a single sub-message from sent() therefore shows that just one of
    // them was written to.
    if (so_ == nullptr) so_ = connect_peer();
    struct pfe_peer *p = add_peer(type, index, PFE_PEER_CLASS_RE, so_);
    if (p != nullptr) p->peer_ptype = &ptype_;
    return p;
  }
  // The connection to the test peer as the replication socket towards the
  // master.
  void master_link() {
    if (so_ == nullptr) so_ = connect_peer();
    // Setting the option is what fills replication_sock; tests take the master away again by
    // nulling that pointer. A failed ASSERT here leaves this helper only, not the calling test.
    ASSERT_EQ(set_int_opt(so_, 0, RDP_OPT_REPLICATION, 1), 0);
  }

  // What reached the test peer since the last call, sub-message by
  // sub-message; a routing-engine sub-message carries its shim first.
  std::vector<sub> sent() {
    tick_ms(100);  // the coalescing buffers' flush
    // The result is the whole history since the test began, and seen_ marks how much of it earlier
    // calls have used.
    std::vector<bytes> all = received();
    std::vector<sub> out;
    for (size_t i = seen_; i < all.size(); i++) {
      const bytes &f = all[i];
      // The first 8 bytes are the frame's own header. Each sub-message then has 8 bytes of
      // big-endian header, with type at 0, subtype at 2 and length at 4, and the loop ends when no
      // full header is left. The length excludes the header: a 100-byte body with its 16-byte shim
      // has length 116, so the next header is 124 bytes further on.
      for (size_t off = 8; off + 8 <= f.size();) {
        const size_t len = static_cast<size_t>(f[off + 4] << 8 | f[off + 5]);
        // A length that runs past the frame is cut at the frame's end, so the copy stays inside
        // the buffer and a size check in the test shows the shortfall.
        const size_t end = std::min(f.size(), off + 8 + len);
        out.push_back({static_cast<uint16_t>(f[off] << 8 | f[off + 1]),
                       static_cast<uint16_t>(f[off + 2] << 8 | f[off + 3]),
                       bytes(f.begin() + static_cast<long>(off + 8), f.begin() + static_cast<long>(end))});
        off += 8 + len;
      }
    }
    seen_ = all.size();
    return out;
  }
  // The body of a routing-engine sub-message, past its shim.
  static bytes body(const sub &s) { return bytes(s.payload.begin() + 16, s.payload.end()); }

  // A received major-20 message as the demultiplexer hands it on: header
  // in host order, then the body.
  int deliver(struct pfe_peer *from, uint16_t subtype, const bytes &b, uint16_t major = RE_MSG_MAJOR) {
    // The buffer is a member, so it stays valid after the call until the next delivery.
    msg_.assign(8 + b.size(), 0);
    // The length field counts the body without the 8-byte header. A null `from` uses the last
    // listener index, where these tests place no record.
    struct ipc_msg_hdr h = {major, subtype, static_cast<uint16_t>(b.size()), 0xa1, 0};
    memcpy(msg_.data(), &h, 8);
    memcpy(msg_.data() + 8, b.data(), b.size());
    return re_msg_handler(reinterpret_cast<struct ipc_msg_hdr *>(msg_.data()),
                          from != nullptr ? from->peer_listener_index : PFE_MAX_PEERS - 1);
  }

  // The priority must match exactly, the text may be any part of the entry. The log grows through
  // a test, so a check that something was not logged needs a clear before it.
  static bool logged(int pri, const std::string &text) {
    for (auto &[p, t] : kmem::log())
      if (p == pri && t.find(text) != std::string::npos) return true;
    return false;
  }

  // A relayed request of the master chassis, in progress here.
  struct pfestat_req *relayed(uint16_t relay_id, uint16_t type) {
    // The order is flags, relay id, type, subtype; the type and the fixed subtype 2 show up again
    // in the log line that dfw_re_fwlog_get() writes. The relay id is the number the master knows
    // the request by, distinct from the id that pfestat_req_create() gives it here.
    const struct pfestat_info info = {PFESTAT_CF_RELAY | PFESTAT_CF_NOWAIT, relay_id, type, 2};
    const struct pfestat_callbacks cb = {};
    return pfestat_req_create(sizeof(struct pfestat_req), &info, &cb);
  }

  struct socket *so_ = nullptr;
  // The records made by engine() point at this one object, so it has to outlive them; as a member
  // it is still there when the base class tears the peers down.
  struct peertype_t ptype_ = {.pt_max_ipc_send = 16384, .pt_sockbuf = 65536};
  // Frames already handed out by sent(). Reading received() or frames() directly does not move it,
  // so those frames turn up in the next sent().
  size_t seen_ = 0;
  std::vector<uint8_t> msg_;
  struct qrv_kernel_caps saved_caps_ = {};
  int saved_issu_ = 0;
  uint8_t saved_psd_ = 0, saved_chassis_ = 0;
  uint32_t saved_local_ = 0;
  int saved_thresholds_[3] = {};
};

// ---- the version tables ----

using re_msg_versions = ReMsg;

TEST_F(re_msg_versions, RoutingSocketVersionsAre94BytesAfterTheChecksum) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  ASSERT_EQ(re_msg_rts_version_info(p), 0);
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, RE_MSG_MAJOR);
  EXPECT_EQ(out[0].subtype, RE_MSG_RTS_VERSION_INFO);
  const bytes b = body(out[0]);
  // Four bytes of checksum word, one of count, 94 versions and one zero byte make 100.
  ASSERT_EQ(b.size(), 100u);
  EXPECT_EQ(le32(b, 0), 0xffffffffu) << "the checksum word";
  EXPECT_EQ(b[4], 94);
  // Versions are numbered from type 1, so entry 0 of the table is left out and the entries 1 to 94
  // follow the count.
  EXPECT_EQ(bytes(b.begin() + 5, b.begin() + 99), bytes(rts_versions + 1, rts_versions + 95));
  EXPECT_EQ(b[99], 0);
}

TEST_F(re_msg_versions, IpcVersionsAndTheAddressInBothForms) {
  // The version of each IPC major type 1..40.
  std::vector<uint8_t> want(40, 3);
  // The vector starts at type 1, so type t sits at t - 1. Types not named here or below keep
  // version 3.
  want[3 - 1] = want[10 - 1] = want[19 - 1] = 4;
  want[26 - 1] = 5;
  for (int t = 34; t <= 40; t++) want[t - 1] = 0;
  struct pfe_peer *p = engine(PFE_PEER_TYPE_LCC_RE);
  // The local address with the fields of both forms set, and noise; the
  // chassis id above the six bits kept. The transport keeps its own
  // address: the message is built at once and leaves later.
  const uint32_t local = tnp_local_addr;
  // Six bits of 0x45 leave 5, which is the top byte of the address expected for ids 0 and 31.
  tnp_chassis_id = 0x45;
  struct row {
    uint8_t psd;
    uint32_t addr;
  };
  // Ids 1 and 30 are the ends of the range that gives the first form, with 0x3e on top and the id
  // in the second-lowest byte: 0x3e34013b for 1 and 0x3e341e3b for 30. Ids 0 and 31 lie just
  // outside and give 0x05341f3b. The low bytes come from 0x5f7b with its extra bits dropped: 0x5f
  // keeps 0x1f, 0x7b keeps 0x3b.
  for (const row &r : {row{1, 0x3e340000u | 1u << 8 | 0x3bu}, row{30, 0x3e340000u | 30u << 8 | 0x3bu},
                       row{0, 0x05340000u | 0x1f00u | 0x3bu}, row{31, 0x05340000u | 0x1f00u | 0x3bu}}) {
    SCOPED_TRACE(static_cast<int>(r.psd));
    sctl_sd_psd_id = r.psd;
    tnp_local_addr = 0x12345f7bu;
    const int e = re_msg_ipc_version_info(p);
    // Put back before the assertion and before sent() runs the transport, which needs the address
    // it was connected with.
    tnp_local_addr = local;
    ASSERT_EQ(e, 0);
    std::vector<sub> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].subtype, RE_MSG_IPC_VERSION_INFO);
    const bytes b = body(out[0]);
    // Four bytes of checksum word, the count, 40 versions and three zero bytes bring the address
    // to offset 48, aligned to four, for 52 in all.
    ASSERT_EQ(b.size(), 52u);
    EXPECT_EQ(le32(b, 0), 0xffffffffu);
    EXPECT_EQ(b[4], 40);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5, b.begin() + 45), want);
    EXPECT_EQ(bytes(b.begin() + 45, b.begin() + 48), bytes(3, 0));
    EXPECT_EQ(le32(b, 48), r.addr);
  }
}

// ---- the receive side ----

using re_msg_recv = ReMsg;

TEST_F(re_msg_recv, TheDemultiplexerGivesOnlyItsResults) {
  struct pfe_peer *re = engine(PFE_PEER_TYPE_SLAVE);
  struct row {
    const char *what;
    uint16_t major, subtype;
    bytes body;
    int result;
  };
  const row rows[] = {
      {"another major type", 19, RE_MSG_PFESTAT_CLOSE, bytes(8, 0), EOPNOTSUPP},
      {"version tables are not received", RE_MSG_MAJOR, RE_MSG_RTS_VERSION_INFO, bytes(100, 0), EOPNOTSUPP},
      {"a replicated object subtype", RE_MSG_MAJOR, 1, bytes(8, 0), EOPNOTSUPP},
      {"the index reply", RE_MSG_MAJOR, RE_MSG_NH_INDICES, bytes(100, 0), EOPNOTSUPP},
      {"an acknowledgement too short to decode", RE_MSG_MAJOR, RE_MSG_SLAVE_ACK, bytes(2, 0), EINVAL},
      {"a close shorter than its 8 bytes", RE_MSG_MAJOR, RE_MSG_PFESTAT_CLOSE, le_words({0x201}), EINVAL},
      {"a close of no request", RE_MSG_MAJOR, RE_MSG_PFESTAT_CLOSE, le_words({0x201, 4}), ENOENT},
      {"replication information shorter than its record", RE_MSG_MAJOR, RE_MSG_REPLICATION_INFO, bytes(2, 0),
       EINVAL},
      {"replication information with another code", RE_MSG_MAJOR, RE_MSG_REPLICATION_INFO, be_words({2}), 0},
  };
  // Every row goes through the same routing-engine record, so the results differ by major type,
  // subtype and body alone. The two closes differ by one word: four bytes are too short to decode,
  // while eight decode and then find no request.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(deliver(re, r.subtype, r.body, r.major), r.result);
  }
  // 513 is the id 0x201 from the close that found no request.
  EXPECT_TRUE(logged(LOG_DEBUG, "re_msg_pfestat_close_handler: Could not get req for id=513 \n"));
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_msg: RE_MSG_REPLICATION_INFO decode failed\n"));
  EXPECT_EQ(deliver(nullptr, RE_MSG_ALLOC_NH_INDICES, {}), EINVAL) << "no peer at the listener index";
  struct pfe_peer *fe = add_peer(10, 0, PFE_PEER_CLASS_PFE, so_);
  // The body holds code 1, which from a routing engine would be reported as a stop. The record's
  // class turns it away before that.
  EXPECT_EQ(deliver(fe, RE_MSG_REPLICATION_INFO, be_words({1})), EINVAL) << "not a routing engine";
  EXPECT_TRUE(sent().empty());
}

TEST_F(re_msg_recv, ACloseIsTheSendersReplyToItsRequest) {
  struct pfe_peer *lcc = engine(PFE_PEER_TYPE_LCC_RE);
  const struct pfestat_info info = {PFESTAT_CF_NOWAIT, 0, 9, 21};
  const struct pfestat_callbacks cb = {};
  struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, &cb);
  ASSERT_NE(r, nullptr);
  // The engines that owe a reply are a 64-bit mask, one bit per listener index, passed as a low
  // and a high word. This test uses the low word alone, so the engine's index has to be below 32.
  ASSERT_EQ(pfestat_req_expect(r, RE_MSG_MAJOR, RE_MSG_PFESTAT_CLOSE, 0, 1u << lcc->peer_listener_index, 0), 0);
  // Kept apart because the request no longer exists once the awaited close has come.
  const uint16_t id = r->id;
  struct pfestat_req *out = nullptr;
  ASSERT_EQ(pfestat_req_get(id, &out), 0);
  EXPECT_EQ(deliver(lcc, RE_MSG_PFESTAT_CLOSE, le_words({id, 9})), 0);
  EXPECT_NE(pfestat_req_get(id, &out), 0) << "the only close owed came: the request is finished";
}

TEST_F(re_msg_recv, StopReportsAreFatalOnlyByTheSendersThreshold) {
  qrv_cap_p->re_master = 1;
  struct row {
    uint32_t type;
    int bkup, lcc;
    bool fatal;
  };
  // In these rows 2 keeps the report from being fatal, while 1 and 3 make it so. The first slave
  // row and the first line-card row give the other threshold a fatal value, so reading the
  // threshold of the other type would stop the program. Type 9 has no threshold of its own and
  // survives with both at 1.
  const row rows[] = {
      {PFE_PEER_TYPE_SLAVE, 2, 1, false}, {PFE_PEER_TYPE_SLAVE, 1, 0, true},  {PFE_PEER_TYPE_SLAVE, 3, 0, true},
      {PFE_PEER_TYPE_LCC_RE, 1, 2, false}, {PFE_PEER_TYPE_LCC_RE, 0, 1, true}, {9, 1, 1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type << " bkup " << r.bkup << " lcc " << r.lcc);
    re_replication_error_threshold_bkup = r.bkup;
    re_replication_error_threshold_lcc = r.lcc;
    struct pfe_peer *p = engine(r.type);
    // Set by hand because the address is part of the logged text that both branches look for.
    p->peer_tnp_addr = 0x10000006;
    const std::string text = "replicated peer idx " + std::to_string(p->peer_listener_index) +
                             " addr 0x10000006 paniced\n";
    if (r.fatal) {
      // The death test runs the call in a child process, so the panic ends the child and the loop
      // goes on with the next row.
      EXPECT_DEATH(deliver(p, RE_MSG_REPLICATION_INFO, be_words({1})), text);
    } else {
      kmem::log().clear();
      EXPECT_EQ(deliver(p, RE_MSG_REPLICATION_INFO, be_words({1})), 0);
      EXPECT_TRUE(logged(LOG_ERR, text));
    }
    // The next row adds a record of index 0 again, often of the same type, so this one has to go
    // first.
    peer_records::remove(p);
  }
}

TEST_F(re_msg_recv, TheCodesFormFollowsTheUpgradeWindowAndTheSlavePeer) {
  struct pfe_peer *p = engine(PFE_PEER_TYPE_SLAVE);
  const bytes tlv = be_words({1, 4, 2, 0});  // code 2 in TLV form
  // Outside the window the TLV body is read in IDR form: its first word, 1.
  re_replication_error_threshold_bkup = 2;
  qrv_cap_p->re_master = 1;
  issu_state = 0;
  // The threshold of 2 set above keeps this report from being fatal, so the call returns and the
  // log can be read.
  EXPECT_EQ(deliver(p, RE_MSG_REPLICATION_INFO, tlv), 0);
  EXPECT_TRUE(logged(LOG_ERR, "paniced")) << "read as code 1";
  // Inside the window, from the slave peer: TLV, code 2, nothing done.
  slave_peer = p;
  issu_state = 100;
  kmem::log().clear();
  EXPECT_EQ(deliver(p, RE_MSG_REPLICATION_INFO, tlv), 0);
  EXPECT_FALSE(logged(LOG_ERR, "paniced"));
  // Twelve bytes are the type, length and value words. The same four bytes that were a whole
  // record in IDR form are too short here.
  EXPECT_EQ(deliver(p, RE_MSG_REPLICATION_INFO, be_words({1})), EINVAL) << "a TLV record needs 12 bytes";
  // A live dump on a non-fatal report when asked for.
  re_replication_err_live_core = 1;
  live_dumps.clear();
  kmem::log().clear();
  // Exactly 12 bytes, with code 1 as the value. The threshold is still 2, so the report is logged
  // and the call returns.
  EXPECT_EQ(deliver(p, RE_MSG_REPLICATION_INFO, be_words({1, 4, 1})), 0);
  EXPECT_TRUE(logged(LOG_ERR, "paniced"));
  ASSERT_EQ(live_dumps.size(), 1u) << "a live dump, on the last report only";
  EXPECT_EQ(live_dumps[0], std::make_pair(1, std::string("other RE triggered")));
  // ReMsg::TearDown() does not restore this pointer, and the record it names goes away with the
  // test.
  slave_peer = nullptr;
}

// ---- next-hop indexes for another engine ----

using re_msg_nh = ReMsg;

TEST_F(re_msg_nh, TwentyFiveIndexesReservedHereOrNoneAtAll) {
  // The table outlives a single test, so it is built only when no earlier test has done so.
  if (rnhtable == nullptr) {
    nhid_init(nhid_reserved_size(4), NHID_PRIVATE_SIZE);
    nhid_set_maxidx(NHID_PUBLIC_MAX);
  }
  struct pfe_peer *p = engine(PFE_PEER_TYPE_LCC_RE);
  ASSERT_EQ(deliver(p, RE_MSG_ALLOC_NH_INDICES, {}), 0);
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].subtype, RE_MSG_NH_INDICES);
  const bytes b = body(out[0]);
  // 25 indexes of four bytes each.
  ASSERT_EQ(b.size(), 100u);
  std::vector<nh_idx_t> first;
  for (int i = 0; i < 25; i++) first.push_back(le32(b, 4 * i));
  for (nh_idx_t i : first) EXPECT_GE(i, nhid_get_public_base()) << "a regular index";
  // std::unique() finds only neighbouring duplicates and std::binary_search() needs order, so the
  // checks further down rely on this sort too.
  std::sort(first.begin(), first.end());
  EXPECT_EQ(std::unique(first.begin(), first.end()), first.end()) << "25 distinct indexes";

  // The 13th allocation fails: the 12 before it go back, nothing is sent.
  nh_alloc_fail_at = 13;
  EXPECT_EQ(deliver(p, RE_MSG_ALLOC_NH_INDICES, {}), ENOSPC);
  // The counter was still zero when the failure was armed, as calls made before that are not
  // counted. A final value of 13 also shows that no allocation was tried after the failed one.
  EXPECT_EQ(nh_alloc_calls, 13);
  EXPECT_TRUE(sent().empty());
  nh_alloc_fail_at = 0;

  ASSERT_EQ(deliver(p, RE_MSG_ALLOC_NH_INDICES, {}), 0);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  const bytes again = body(out[0]);
  std::vector<nh_idx_t> second;
  for (int i = 0; i < 25; i++) second.push_back(le32(again, 4 * i));
  // A new hand-out that shares nothing with the first shows that sending the reply does not
  // release the indexes.
  for (nh_idx_t i : second)
    EXPECT_FALSE(std::binary_search(first.begin(), first.end(), i)) << i << ": the first hand-out stays reserved";
  // Reserved here: this engine never hands the indexes out again.
  for (nh_idx_t i : first) {
    nh_idx_t mine;
    ASSERT_EQ(nhid_alloc_idx(reinterpret_cast<rnh_t *>(&mine), &mine, NHID_RANGE_REGULAR), 0);
    EXPECT_FALSE(std::binary_search(first.begin(), first.end(), mine));
    // Given back within the same pass, before `mine`, whose address stands in for the next-hop
    // record, goes out of scope. The loop thus leaves nothing reserved.
    nhid_remove_idx(mine);
    (void)i;
  }
  // The table is shared with the cases after this one: the hand-outs go back.
  for (const std::vector<nh_idx_t> *v : {&first, &second})
    for (nh_idx_t i : *v) nhid_remove_idx(i);
}

// ---- what this engine sends its master ----

using re_msg_master = ReMsg;

TEST_F(re_msg_master, ARelayedRequestClosesTowardsTheMaster) {
  master_link();
  struct pfestat_req *r = relayed(0x321, 0x1234);
  ASSERT_NE(r, nullptr);
  // The result 1 means that the close is dealt with and 0 that it is not. The request itself
  // survives the call, which is why the same one can be closed three times here and is destroyed
  // by the test.
  EXPECT_EQ(re_msg_pfestat_close(r), 1);
  std::vector<bytes> got = received();
  ASSERT_FALSE(got.empty());
  const bytes &f = got.back();
  // The frame header and the sub-message header take 8 bytes each and the body takes 8. There is
  // no shim on this path, so the body starts at 16 and body() does not apply.
  ASSERT_EQ(f.size(), 16u + 8u);
  EXPECT_EQ(be32(f, 8) >> 16, static_cast<uint32_t>(RE_MSG_MAJOR));
  EXPECT_EQ(be32(f, 8) & 0xffff, static_cast<uint32_t>(RE_MSG_PFESTAT_CLOSE));
  const bytes b(f.begin() + 16, f.end());
  EXPECT_EQ(le32(b, 0), 0x321u) << "the master's id, then zero";
  EXPECT_EQ(le32(b, 4), 0x1234u) << "the request's type";
  // Without a way to the master the close is still done with.
  replication_sock = nullptr;
  EXPECT_EQ(re_msg_pfestat_close(r), 1);
  // The socket is still missing, yet the result turns from 1 to 0. So the message is allocated
  // before the way to the master is looked at, and running out of memory is told apart from having
  // no master.
  kmem::fail_nowait(true);
  EXPECT_EQ(re_msg_pfestat_close(r), 0) << "no message";
  kmem::fail_nowait(false);
  pfestat_req_destroy(r);
}

// Each case runs in a child of its own: only the first replication
// information of the system's life does anything.
TEST_F(re_msg_master, ReplicationInformationOnceInTheSystemsLife) {
  // The once-only state is changed in the forked child and the parent keeps it untouched, so the
  // second case starts fresh as well. The child exits with 0 in either case and the text it prints
  // carries the verdict.
  EXPECT_EXIT(
      {
        master_link();
        const size_t before = received().size();
        EXPECT_EQ(re_msg_replication_info(1), 0);
        std::vector<bytes> got = received();
        bool ok = got.size() == before + 1;
        if (ok) {
          // Two headers of 8 bytes and a body of four words: type 1, length 4, code 1 and a zero
          // word. The word at 8 is major type 20 with subtype 9. This is the TLV form that the
          // receive tests feed in, here with code 1.
          const bytes &f = got.back();
          ok = f.size() == 16 + 16 && be32(f, 8) == (20u << 16 | 9u) && be32(f, 16) == 1 && be32(f, 20) == 4 &&
               be32(f, 24) == 1 && be32(f, 28) == 0;
        }
        ok = ok && re_msg_replication_info(1) == 0 && received().size() == before + 1;
        fprintf(stderr, ok ? "sent once\n" : "wrong\n");
        _exit(0);
      },
      testing::ExitedWithCode(0), "sent once");
  // The failed first attempt uses up the one chance: after master_link() the second call returns 0
  // but adds no frame.
  EXPECT_EXIT(
      {
        // No way to the master: the try fails, and is remembered.
        const bool failed = re_msg_replication_info(1) != 0;
        master_link();
        const size_t before = received().size();
        const bool quiet = re_msg_replication_info(1) == 0 && received().size() == before;
        fprintf(stderr, failed && quiet ? "tried once\n" : "wrong\n");
        _exit(0);
      },
      testing::ExitedWithCode(0), "tried once");
}

// The hook takes nothing but a message string, so the fixture whose frames it reads is handed over
// here. It is set in the child process only.
ReMsg *stopping;
// Runs in the middle of the panic and looks at what has reached the test peer by then. A frame of
// 32 bytes, 16 of headers and 16 of body, with subtype 9 at bytes 10 and 11 is the replication
// information.
int stop_hook(const char *) {
  const std::vector<bytes> got = stopping->frames();
  const bool sent = !got.empty() && got.back().size() == 32 && (got.back()[10] << 8 | got.back()[11]) == 9;
  fprintf(stderr, sent ? "told the master\n" : "master not told\n");
  // Ends the child before the panic goes any further. Code 3 shows that the child got as far as
  // this hook, and the printed text says whether the message had arrived.
  _exit(3);
}

TEST_F(re_msg_master, AReplicatedEngineTellsTheMasterBeforeItStops) {
  // The real panic is needed because the programs' own one stops at once and would neither tell
  // the master nor call the hook. The replica flag, the hook and the stop itself stay within the
  // child.
  EXPECT_EXIT(
      {
        master_link();
        qrv_cap_p->replica = 1;
        stopping = this;
        do_db_log_stack_trace_cmd = stop_hook;
        __real_panic("%s", "stopping");
      },
      testing::ExitedWithCode(3), "told the master");
}

// ---- the settings ----

using re_msg_sysctl = ReMsg;

TEST_F(re_msg_sysctl, ThresholdsAndTheForcedStop) {
  struct row {
    const char *name;
    int *var;
  };
  for (const row &r : {row{"net.pfe.replication_error_threshold_bkup", &re_replication_error_threshold_bkup},
                       row{"net.pfe.replication_error_threshold_lcc", &re_replication_error_threshold_lcc},
                       row{"net.pfe.replication_err_live_core", &re_replication_err_live_core}}) {
    SCOPED_TRACE(r.name);
    int v = 3;
    // Passes a new value and asks for no old one, so this is a plain write. The start values are
    // put back by TearDown().
    ASSERT_EQ(kernel_sysctlbyname(nullptr, r.name, nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
    EXPECT_EQ(*r.var, 3);
  }
  const char *force = "net.pfe.force_replication_panic";
  master_link();
  // Kept so that the socket can be taken away for one case and put back for the fatal one.
  struct socket *const rs = replication_sock;
  struct ucred *cr = curthread->td_ucred;
  const uid_t uid = cr->cr_uid;
  auto write = [&](int v, uid_t as) {
    // Changes the thread's own credential in place, so it stays in force after the call. The
    // original uid is written back at the end of the test.
    cr->cr_uid = as;
    return kernel_sysctlbyname(curthread, force, nullptr, nullptr, &v, sizeof v, nullptr, 0);
  };
  int v = 0;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(curthread, force, &v, &len, nullptr, 0, nullptr, 0), 0) << "a read does nothing";
  // The refusals come one at a time: 0 is not an accepted value even for uid 0, 1 needs privilege,
  // and 1 with privilege still needs a replication socket. Only with all three in place does the
  // write stop the system.
  EXPECT_EQ(write(0, 0), EIO);
  EXPECT_EQ(write(1, 1000), EPERM);
  replication_sock = nullptr;
  EXPECT_EQ(write(1, 0), EIO) << "no replication socket";
  replication_sock = rs;
  EXPECT_DEATH(write(1, 0), "re_force_replication_error_panic: Simulating replication error panic thru sysctl");
  cr->cr_uid = uid;
}

// ---- statistics relayed to the line-card chassis ----

class ReStats : public ReMsg {
 protected:
  // The line-card engine is there for every statistics test, but it takes a message only after
  // takes() has opened the entry for it.
  void SetUp() override {
    ReMsg::SetUp();
    lcc_ = engine(PFE_PEER_TYPE_LCC_RE);
  }
  void TearDown() override {
    // The current request block is a member of this fixture and points at raw_, so it is withdrawn
    // before the buffer is freed.
    rts_set_current_rtcb(nullptr);
    if (raw_ != nullptr) m_freem(raw_);
    h_.reset();
    ReMsg::TearDown();
  }
  // The line-card engine takes the message, or no longer does.
  void takes(uint16_t major, uint16_t subtype, uint8_t how = PFE_RCV_ALWAYS) {
    // Major type 3 has a section of its own, indexed by subtype alone. The others share a grid
    // with 41 entries per major type: 15/28 is entry 41 * 15 + 28 = 643. Subtype 140 of type 3
    // would not fit there, as 41 * 3 + 140 = 263 is entry 17 of type 6.
    if (major == 3)
      lcc_->peer_rcv_table[PFE_RCV_IFM_CODES + subtype] = how;
    else
      lcc_->peer_rcv_table[PFE_RCV_CODES + 41 * major + subtype] = how;
  }
  void refuses(uint16_t major, uint16_t subtype) { takes(major, subtype, PFE_RCV_NO); }
  // The relayed request reached the line-card engine alone, encoded as
  // `want`, and the tracker waited for that engine's close.
  void reached_lcc_alone(uint16_t major, uint16_t subtype, const bytes &want, uint16_t id) {
    std::vector<sub> out = sent();
    ASSERT_EQ(out.size(), 1u) << "the line-card engine only";
    EXPECT_EQ(out[0].type, major);
    EXPECT_EQ(out[0].subtype, subtype);
    EXPECT_EQ(body(out[0]), want);
    // Looked up before and after the close: the first shows that the request was waiting, the
    // second that this engine's close was the last one owed.
    EXPECT_TRUE(awaits(id));
    close_from_lcc(id);
    EXPECT_FALSE(awaits(id));
  }
  // Nothing reached the engines and the tracker awaits no close.
  void nothing_relayed(const struct pfestat_req *r) {
    EXPECT_TRUE(sent().empty());
    // An empty list means that no expectation was registered, which a lookup by id could not show,
    // since a request that expects nothing is still in the table.
    EXPECT_TRUE(r->expect_head == nullptr);
  }
  // The routing-socket request this thread serves: raw bytes, a decoded
  // record, or none.
  void serve(const bytes &raw, struct rts_hdr *decoded = nullptr) {
    if (raw_ != nullptr) m_freem(raw_);
    raw_ = nullptr;
    // Clears both forms of the request, so serve({}) leaves a thread with neither raw bytes nor a
    // decoded record.
    memset(&rtcb_, 0, sizeof rtcb_);
    if (!raw.empty()) {
      // One buffer with a cluster keeps the request contiguous, so it can be filled and compared
      // through a single pointer. The bytes have to fit that cluster.
      raw_ = m_gethead(M_NOWAIT, MT_DATA);
      m_addclust(raw_, M_NOWAIT);
      memcpy(mtod(raw_, uint8_t *), raw.data(), raw.size());
      raw_->m_len = raw_->m_pkthdr.len = static_cast<int>(raw.size());
      rtcb_.rtcb_curmsg = raw_;
    }
    rtcb_.rtcb_idlhdr = decoded;
    rts_set_current_rtcb(&rtcb_);
  }
  ifd_t *device(uint16_t index, bool present) {
    // Made on first use, so tests without interfaces go without one. Devices added later join the
    // same hierarchy.
    if (h_ == nullptr) h_ = std::make_unique<iftest::hierarchy>();
    ifd_t *d = h_->device("ge-3/0/" + std::to_string(index), index);
    if (present) d->ifd_flags |= IFDF_PRESENT;
    return d;
  }
  // A request that waits for closes, and whether it still does.
  struct pfestat_req *tracker() { return relayed(0, 40); }
  // Works by id because a finished request has left the table and its pointer can no longer be
  // used. Callers note the id while the request is alive.
  bool awaits(uint16_t id) {
    struct pfestat_req *r;
    return pfestat_req_get(id, &r) == 0;
  }
  // The close the line-card engine sends once it has answered.
  void close_from_lcc(uint16_t id) { EXPECT_EQ(deliver(lcc_, RE_MSG_PFESTAT_CLOSE, le_words({id, 40})), 0); }

  struct pfe_peer *lcc_ = nullptr;
  struct mbuf *raw_ = nullptr;
  struct rtcb rtcb_ = {};
  std::unique_ptr<iftest::hierarchy> h_;
};

using re_stats_legacy = ReStats;

TEST_F(re_stats_legacy, EachRelayCopiesTheRequestAndMarksItsCopy) {
  device(77, true);
  struct row {
    const char *name;
    uint16_t major, subtype;
    size_t id_at, state_at;
    std::function<int(struct pfestat_req *)> relay;
  };
  // Each row gives the major type, the subtype, the offsets of the two 16-bit marks, id first and
  // state second, and the call to make. In the firewall messages the state lies before the id. The
  // furthest mark ends at byte 148, so the 200-byte request is long enough for every row.
  const row rows[] = {
      {"prefix", 9, 21, 42, 44, [](struct pfestat_req *r) { return rt_re_prefix_get_stats(r, nullptr); }},
      {"cos policy", 15, 28, 144, 146, [](struct pfestat_req *r) { return cos_msg_policy_req_to_lcc(r, 77); }},
      {"cos red drop", 15, 30, 34, 36, [](struct pfestat_req *r) { return cos_msg_red_drop_req_to_lcc(r); }},
      {"firewall counters", 11, 15, 48, 46, [](struct pfestat_req *r) { return dfw_re_fwstats_get(r, nullptr); }},
      {"firewall log", 11, 16, 50, 48, [](struct pfestat_req *r) { return dfw_re_fwlog_get(r); }},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    takes(c.major, c.subtype);
    const bytes rq = pattern(200, 9);
    serve(rq);
    struct pfestat_req *r = tracker();
    const uint16_t id = r->id;
    ASSERT_EQ(c.relay(r), 0);
    std::vector<sub> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, c.major);
    EXPECT_EQ(out[0].subtype, c.subtype);
    bytes copy = body(out[0]);
    ASSERT_EQ(copy.size(), rq.size()) << "the request whole";
    uint16_t idv, state;
    memcpy(&idv, copy.data() + c.id_at, 2);
    memcpy(&state, copy.data() + c.state_at, 2);
    EXPECT_EQ(idv, id);
    EXPECT_EQ(state, 3);
    // Puts the request's own bytes back over the four marked ones, so that a single comparison
    // covers the other 196.
    for (size_t at : {c.id_at, c.id_at + 1, c.state_at, c.state_at + 1}) copy[at] = rq[at];
    EXPECT_EQ(copy, rq) << "nothing else changed";
    // The relay has to mark a copy: the buffer still belongs to the routing-socket request.
    EXPECT_EQ(rq, bytes(mtod(raw_, uint8_t *), mtod(raw_, uint8_t *) + rq.size())) << "the daemon's request as it was";
    EXPECT_TRUE(awaits(id)) << "the line-card engine's close is awaited";
    close_from_lcc(id);
    EXPECT_FALSE(awaits(id));
  }
}

TEST_F(re_stats_legacy, RefusalsAndWhatIsSentWithoutATracker) {
  device(78, false);
  takes(15, 28);
  takes(15, 30);
  takes(11, 15);
  takes(11, 16);
  takes(11, 17);
  struct pfestat_req *r = tracker();
  serve({});
  // There is no request at this point, yet the result is ENOENT, so the device is looked up before
  // the buffer. The index is one above what 16 bits hold, and the log shows it uncut.
  EXPECT_EQ(cos_msg_policy_req_to_lcc(r, 0x10000), ENOENT);
  EXPECT_TRUE(logged(LOG_ERR, "cos_msg_policy_req_to_lcc: ifd not found (idx 0x10000)\n"));
  EXPECT_EQ(cos_msg_policy_req_to_lcc(r, 79), ENOENT) << "an empty slot";
  // Device 78, 0x4e in the log, exists but was made without the present flag; 79 was never made.
  // The result is the same and the log text tells them apart.
  EXPECT_EQ(cos_msg_policy_req_to_lcc(r, 78), ENOENT);
  EXPECT_TRUE(logged(LOG_ERR, "cos_msg_policy_req_to_lcc: ifd not present (idx 0x4e)\n"));
  device(80, true);
  EXPECT_EQ(cos_msg_policy_req_to_lcc(nullptr, 80), EINVAL) << "no tracker";
  EXPECT_EQ(cos_msg_policy_req_to_lcc(r, 80), EINVAL);
  EXPECT_TRUE(logged(LOG_INFO, "cos_msg_policy_req_to_lcc: m NULL\n"));
  EXPECT_EQ(cos_msg_red_drop_req_to_lcc(r), EINVAL);
  EXPECT_TRUE(logged(LOG_DEBUG, "cos_msg_red_drop_req_to_lcc: m NULL\n"));
  EXPECT_EQ(dfw_re_fwstats_get(nullptr, nullptr), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "dfw_re_fwstats_get: null req: no rtsock mbuf\n"));
  EXPECT_EQ(dfw_re_fwlog_get(r), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "dfw_re_fwlog_get: req id " + std::to_string(r->id) +
                                  " type 40 subtype 2: no rtsock mbuf\n"));
  EXPECT_TRUE(sent().empty());

  // A request too short for the marks is not relayed.
  serve(pattern(47, 1));
  // The marks of this message end at byte 50, state at 46 and id at 48, so 47 bytes cannot hold
  // them.
  EXPECT_EQ(dfw_re_fwstats_get(r, nullptr), EINVAL);
  EXPECT_TRUE(sent().empty());

  // Firewall counters without a tracker: the daemon's relay id stays and
  // no close is awaited.
  const bytes rq = pattern(64, 5);
  serve(rq);
  EXPECT_EQ(dfw_re_fwstats_get(nullptr, nullptr), 0);
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 1u);
  const bytes copy = body(out[0]);
  EXPECT_EQ(bytes(copy.begin() + 48, copy.begin() + 50), bytes(rq.begin() + 48, rq.begin() + 50));
  // The state is marked even without a tracker; only the id is left as the daemon wrote it.
  EXPECT_EQ(copy[46] | copy[47] << 8, 3);

  // Route classes whose two objects live on different peers (the first
  // none: an empty mask): refused, nothing sent, nothing awaited.
  EXPECT_EQ(dfw_re_rt_class_stats_get(r, nullptr, nullptr), ENOMEM);
  nothing_relayed(r);

  // No line-card engine takes the message: nothing to send or await.
  refuses(15, 30);
  // The request is present and long enough, so the zero comes from having nobody to ask and is a
  // success, not an error.
  EXPECT_EQ(cos_msg_red_drop_req_to_lcc(r), 0);
  nothing_relayed(r);
  pfestat_req_destroy(r);

  serve({});
  // The tracker is made inside the statement, so it exists in the child only and leaves nothing to
  // destroy here.
  EXPECT_DEATH((void)rt_re_prefix_get_stats(tracker(), nullptr), "rtps && m");
}

using re_stats_idl = ReStats;

TEST_F(re_stats_idl, AnAtmCircuitRequestIsReencodedWithTheRelayMarks) {
  takes(3, 140);
  ifd_t *d = device(90, true);
  ifl_t *l = h_->unit(d, 5, 900);
  struct ifvc vc = {};
  vc.ifvc_ifl = l;
  struct ifvc_msg msg = {};
  msg.hdr.version = RTS_IFVC_VERSION;
  msg.hdr.type = RTM_IFVC;
  msg.hdr.op = 6;
  msg.hdr.msglen = sizeof msg;
  msg.relay_id = 0x7777;
  msg.vc = 42;
  serve({}, &msg.hdr);
  struct pfestat_req *r = tracker();
  const uint16_t id = r->id;
  ASSERT_EQ(if_msg_ifvc_lcc_stats(&vc, r), 0);
  // A decoded record is marked where it lies and encoded from there, unlike the raw requests,
  // which are copied first.
  EXPECT_EQ(msg.relay_id, id) << "marked in place";
  EXPECT_EQ(msg.cflags, 3);
  EXPECT_EQ(msg.hdr.op, 4) << "a clear is asked as a get";
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, 3);
  EXPECT_EQ(out[0].subtype, 140);
  EXPECT_GT(out[0].payload.size(), 16u);
  EXPECT_TRUE(awaits(id));
  close_from_lcc(id);
  EXPECT_FALSE(awaits(id));

  // A circuit of a device the forwarding side does not hold: nothing sent,
  // success.
  d->ifd_flags &= ~IFDF_PRESENT;
  // A second tracker, since the first ended with its close.
  r = tracker();
  EXPECT_EQ(if_msg_ifvc_lcc_stats(&vc, r), 0);
  nothing_relayed(r);
  // The device is present again so that the call gets past that check and reaches the assertion on
  // the missing record.
  d->ifd_flags |= IFDF_PRESENT;
  serve({});
  EXPECT_DEATH((void)if_msg_ifvc_lcc_stats(&vc, r), "req && rtsb");
  pfestat_req_destroy(r);
}


// A decoded request of the given routing-socket type with recognisable
// bytes in every field but its lists.
template <typename Msg>
Msg decoded_request(uint8_t type) {
  Msg msg;
  // The structure is cleared first so that padding has a known value, as the tests compare whole
  // records with memcmp().
  memset(&msg, 0, sizeof msg);
  auto *p = reinterpret_cast<uint8_t *>(&msg);
  // Starts after the header and gives neighbouring bytes different values, 0x31 plus the offset
  // cut to eight bits. It also fills the list pointers and counts, so the caller has to reset
  // those before the record is encoded.
  for (size_t i = sizeof(struct rts_hdr); i < sizeof msg; i++) p[i] = static_cast<uint8_t>(0x31 + i);
  msg.hdr.version = 1;
  msg.hdr.type = type;
  msg.hdr.op = RTM_OP_GET;
  msg.hdr.msglen = sizeof msg;
  msg.hdr.seqno = 0x5150;
  return msg;
}

// The request's encoding as the peers must receive it.
bytes encoded(struct rts_hdr *hdr, bool tlv) {
  struct rts_msg m;
  m.u.ptr = hdr;
  m.type = hdr->type;
  bytes b(4096);
  // The encoder returns the length it used, and the buffer is cut to that. The expected bytes thus
  // come from the same encoders, and the tests check which form is chosen and which fields are in
  // it.
  b.resize(tlv ? tlv_encode_rts_msg_0(&m, nullptr, b.data(), 4096) : idr_encode_rts_msg_0(&m, b.data(), 4096));
  return b;
}

struct rnhs_msg nh_request() {
  auto msg = decoded_request<struct rnhs_msg>(21);
  // The filled pointer leads nowhere, and an encoder given a non-zero count would follow it.
  msg.gw = nullptr;
  msg.gw_count = 0;
  return msg;
}

struct rt_cos_fqstats_msg fqstats_request() {
  auto msg = decoded_request<struct rt_cos_fqstats_msg>(RTM_COS_FQSTATS);
  msg.stats = nullptr;
  msg.stats_count = 0;
  return msg;
}

TEST_F(re_stats_idl, NextHopAndFabricQueueRequestsCarryTheRelayMarksInTheirQuery) {
  struct pfe_peer *other = engine(PFE_PEER_TYPE_LCC_RE, 1);  // takes neither
  ASSERT_NE(other, nullptr);
  // Shifted as a 64-bit value because a listener index can be 32 or more; the call takes the two
  // halves apart.
  const uint64_t lcc_bit = uint64_t{1} << lcc_->peer_listener_index;
  struct rts_msg_info *options[1] = {nullptr};
  for (const bool tlv : {false, true}) {
    SCOPED_TRACE(tlv ? "tlv" : "idr");
    // The upgrade window selects TLV, as it does for the stop reports above.
    issu_state = tlv ? 100 : 0;

    // Next hops: the flags word holds 3, the parameter the relay id.
    takes(6, 38);
    struct rnhs_msg nh = nh_request();
    struct rnhs_msg want_nh;
    // Copied as bytes, padding included, because memcmp() later compares the two records whole.
    memcpy(&want_nh, &nh, sizeof nh);
    serve({}, &nh.hdr);
    struct pfestat_req *r = tracker();
    uint16_t id = r->id;
    want_nh.req_flags2 = 3;
    want_nh.rnhs_f17 = id;
    ASSERT_EQ(rt_re_nh_get_stats(r, static_cast<uint32_t>(lcc_bit), static_cast<uint32_t>(lcc_bit >> 32)), 0);
    EXPECT_EQ(memcmp(&nh, &want_nh, sizeof nh), 0) << "marked in place, nothing else changed";
    reached_lcc_alone(6, 38, encoded(&want_nh.hdr, tlv), id);

    // Fabric queues: the flags word is the last, the parameter before it;
    // the options are not sent.
    takes(15, 24);
    struct rt_cos_fqstats_msg fq = fqstats_request();
    // A list of one option, so that dropping it is visible in the pointer and in the count.
    fq.hdr.info = options;
    fq.hdr.info_count = 1;
    struct rt_cos_fqstats_msg want_fq;
    memcpy(&want_fq, &fq, sizeof fq);
    serve({}, &fq.hdr);
    r = tracker();
    id = r->id;
    want_fq.word6 = 3;
    want_fq.word5 = id;
    want_fq.hdr.info = nullptr;
    want_fq.hdr.info_count = 0;
    ASSERT_EQ(cos_re_msg_fqstats_get(r), 0);
    EXPECT_EQ(memcmp(&fq, &want_fq, sizeof fq), 0) << "marked in place, the options dropped";
    reached_lcc_alone(15, 24, encoded(&want_fq.hdr, tlv), id);
  }
}

TEST_F(re_stats_idl, NextHopClosesAreAwaitedFromTheCallersEngines) {
  takes(6, 38);
  struct pfe_peer *other = engine(PFE_PEER_TYPE_LCC_RE, 1);
  ASSERT_NE(other, nullptr);
  const uint64_t lcc_bit = uint64_t{1} << lcc_->peer_listener_index;
  const uint64_t both = lcc_bit | uint64_t{1} << other->peer_listener_index;
  struct rnhs_msg nh = nh_request();
  serve({}, &nh.hdr);
  struct pfestat_req *r = tracker();
  const uint16_t id = r->id;
  ASSERT_EQ(rt_re_nh_get_stats(r, static_cast<uint32_t>(both), static_cast<uint32_t>(both >> 32)), 0);
  // The two sets are independent: the receive table decides who gets the message, the caller's
  // mask who owes a close. The second engine takes nothing here and is still waited for.
  EXPECT_EQ(sent().size(), 1u) << "sent to the line-card engine only";
  ASSERT_NE(r->expect_head, nullptr);
  EXPECT_EQ(uint64_t{r->expect_head->sendmask_hi} << 32 | r->expect_head->sendmask_lo, both);
  close_from_lcc(id);
  EXPECT_TRUE(awaits(id)) << "the other engine's close is still owed";
  // The reply is matched to its sender by listener index, so each engine settles its own bit and
  // the request ends when no bit is left.
  EXPECT_EQ(deliver(other, RE_MSG_PFESTAT_CLOSE, le_words({id, 40})), 0);
  EXPECT_FALSE(awaits(id));

  // No engine takes the message: nothing sent, nothing awaited, whatever
  // the caller counted on.
  refuses(6, 38);
  r = tracker();
  // The same mask is passed as before, but with no receiver it is not registered; otherwise the
  // request would wait for closes that nobody sends.
  EXPECT_EQ(rt_re_nh_get_stats(r, static_cast<uint32_t>(both), static_cast<uint32_t>(both >> 32)), 0);
  nothing_relayed(r);

  serve({});
  EXPECT_DEATH((void)rt_re_nh_get_stats(r, 1, 0), "req && rtsb");
  pfestat_req_destroy(r);
}

TEST_F(re_stats_idl, FabricQueueRefusalsAndNoEngineToAsk) {
  takes(15, 24);
  struct pfestat_req *r = tracker();
  struct rt_cos_fqstats_msg fq = fqstats_request();
  serve({});
  EXPECT_EQ(cos_re_msg_fqstats_get(r), EINVAL) << "no request";
  serve({}, &fq.hdr);
  EXPECT_EQ(cos_re_msg_fqstats_get(nullptr), EINVAL) << "no tracker";
  // Neither refusal may leave an expectation behind on the tracker, which is used again below.
  nothing_relayed(r);

  refuses(15, 24);
  // The decoded request from the last serve() is still in place, so the tracker and the record are
  // both valid and only the receiver is lacking.
  EXPECT_EQ(cos_re_msg_fqstats_get(r), 0);
  nothing_relayed(r);
  pfestat_req_destroy(r);
}

}  // namespace
}  // namespace tnpt
