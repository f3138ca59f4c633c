// Filter programs towards the engines, read back by the test peer's own
// decoder: the chunks and their framing marks, the targets a peer never
// gets, the resume after a spent time budget, the delete, the apply list
// of the interface messages and the engine's "No Memory" reply.

#include "peer_ipc_fixture.h"
#include "dfw_pfe_fixture.h"
#include "../support/kmem_hooks.h"

#include <string>
#include <vector>

#include "libkern/itable.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw.h"
#include "idl/dfwinfo_idl.h"
#include "net/dfw_store.h"
#include "netpfe/dfw_pfe.h"
#include "netpfe/pfe_handlers.h"
#include "netrtsock/rts_dfw_apply.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "peer/fw_decode.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/time.h"

// The clock the transfer reads: each reading moves this much further on.
namespace {
long dfw_clock_step_us = 0;
long dfw_clock_skew_us = 0;
bool dfw_fail_delete_send = false;
}  // namespace
extern "C" void __real_microtime(struct timeval *tv);
extern "C" void __wrap_microtime(struct timeval *tv) {
  __real_microtime(tv);
  if (dfw_clock_step_us == 0) return;
  dfw_clock_skew_us += dfw_clock_step_us;
  const long us = tv->tv_usec + dfw_clock_skew_us;
  tv->tv_sec += us / 1000000;
  tv->tv_usec = us % 1000000;
}
// A send of the delete message that fails, when a case says so.
extern "C" int __real_peer_send(struct pfe_peer *peer, void *payload);
extern "C" int __wrap_peer_send(struct pfe_peer *peer, void *payload) {
  const struct ipc_msg_hdr *h = peer_ipc_hdr(payload);
  if (dfw_fail_delete_send && h->type == DFW_PFE_MSG_TYPE && h->subtype == DFW_PFE_DELETE) {
    peer_free_ipc(payload);
    return ENOBUFS;
  }
  return __real_peer_send(peer, payload);
}

namespace tnpt {
namespace {

using tnp_peer::rt_msg;

class dfw_pfe : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_DFW) == nullptr) rts_dfw_ifstate_init(nullptr);
    if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
    kmem::log().clear();
    // An engine whose replication client takes filter records.
    p_ = add_peer({.type = 10, .index = 0, .cls = PFE_PEER_CLASS_PFE, .interests = ~0ull >> 14, .so = connect_peer()});
    p_->peer_session_capable = 1;
    p_->peer_rcv_table[PFE_RCV_CODES + 41 * PFE_MSG_TYPE + PFE_MSG_IFSTATE_RECORD] = PFE_RCV_ALWAYS;
  }
  void TearDown() override {
    dfw_clock_step_us = dfw_clock_skew_us = 0;
    PeerIpc::TearDown();
  }
  // What reached the engine since the last look, decoded.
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
  // The messages as "chunk seq@offset+n" and "mark k", in order.
  static std::vector<std::string> outline(const std::vector<rt_msg> &msgs) {
    std::vector<std::string> s;
    for (const rt_msg &m : msgs) {
      if (m.type == 10 && m.subtype == 12)
        s.push_back("mark " + std::to_string(m["mark"]));
      else if (m.type == 11 && (m.subtype == 1 || m.subtype == 3))
        s.push_back("chunk" + std::to_string(m.subtype) + " " + std::to_string(m["seq"]) + "@" +
                    std::to_string(m["offset"]) + "+" + std::to_string(m["n"]));
      else if (m.type == 11 && m.subtype == 2)
        s.push_back("delete " + std::to_string(m["index"]) + " t" + std::to_string(m["targets"]));
      else
        s.push_back(std::to_string(m.type) + "/" + std::to_string(m.subtype));
    }
    return s;
  }
  // Every chunk carries the image's length, the filter and its own bytes.
  static void chunks_match(const std::vector<rt_msg> &msgs, const program &prog) {
    for (const rt_msg &m : msgs) {
      if (m.type != 11 || (m.subtype != 1 && m.subtype != 3)) continue;
      EXPECT_EQ(m["total"], prog.image.size());
      EXPECT_EQ(m["index"], prog.rec.dfw_index);
      const auto off = static_cast<long>(m["offset"]);
      EXPECT_EQ(m.raw.at("data"), bytes(prog.image.begin() + off, prog.image.begin() + off + static_cast<long>(m["n"])));
    }
  }
  struct pfe_peer *p_ = nullptr;
  size_t seen_ = 0;
};

struct framing_case {
  uint32_t size;
  std::vector<std::string> expect;
};

TEST_F(dfw_pfe, ChunksOfAThousandWithTheMarksAroundTheLast) {
  const framing_case cases[] = {
      {1000, {"mark 1", "chunk1 0@0+1000", "mark 2"}},
      {1001, {"chunk1 0@0+1000", "mark 1", "chunk1 1@1000+1", "mark 2"}},
      {2999, {"chunk1 0@0+1000", "chunk1 1@1000+1000", "mark 1", "chunk1 2@2000+999", "mark 2"}},
      {344, {"mark 1", "chunk1 0@0+344", "mark 2"}},
  };
  uint32_t index = 40;
  for (const framing_case &c : cases) {
    SCOPED_TRACE(c.size);
    program prog(c.size, ++index);
    EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_ADD, prog.ifs(), prog.owner()), 1);
    std::vector<rt_msg> msgs = got();
    EXPECT_EQ(outline(msgs), c.expect);
    chunks_match(msgs, prog);
    EXPECT_FALSE(dfwpc_get(p_)->valid) << "a finished transfer leaves nothing to resume";
  }
  // A change goes as subtype 3, the same way.
  program prog(1001, 77);
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_CHG, prog.ifs(), prog.owner()), 1);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"chunk3 0@0+1000", "mark 1", "chunk3 1@1000+1", "mark 2"}));
}

TEST_F(dfw_pfe, AProgramOfTargetTwoIsNeitherSentNorDeleted) {
  program only_re(1200, 5, 2), both(600, 6, 3);
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_ADD, only_re.ifs(), only_re.owner()), 1);
  EXPECT_TRUE(got().empty());
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_ADD, both.ifs(), both.owner()), 1);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"mark 1", "chunk1 0@0+600", "mark 2"}));
  only_re.remove(p_);
  both.remove(p_);
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_DEL, only_re.snapshot, nullptr), 1);
  EXPECT_TRUE(got().empty());
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_DEL, both.snapshot, nullptr), 1);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"mark 1", "delete 6 t3", "mark 2"}));
  // Nothing to send and an operation other than delete is done; any other
  // operation is not.
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_ADD, nullptr, nullptr), 1);
  program other(400, 8);
  EXPECT_EQ(dfw_pfe_update(p_, 4, other.ifs(), other.owner()), 1) << "result 0 counts as done";
  EXPECT_TRUE(got().empty());
}

TEST_F(dfw_pfe, ASpentBudgetResumesAtTheSavedChunkAndANewGenerationRestarts) {
  program prog(3500, 9);
  // Every reading of the clock is 200 ms after the one before: the first
  // chunk is checked 200 ms after the start, the second 400 ms, past the
  // budget; every call sends at least one chunk.
  dfw_clock_step_us = 200000;
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_ADD, prog.ifs(), prog.owner()), 0) << "pending: the proxy retries";
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"chunk1 0@0+1000", "chunk1 1@1000+1000"}));
  const struct dfwpc *ctx = dfwpc_get(p_);
  EXPECT_TRUE(ctx->valid);
  EXPECT_EQ(ctx->next_chunk, 2u);
  EXPECT_EQ(ctx->offset, 2000u);
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_ADD, prog.ifs(), prog.owner()), 1);
  std::vector<rt_msg> rest = got();
  EXPECT_EQ(outline(rest), (std::vector<std::string>{"chunk1 2@2000+1000", "mark 1", "chunk1 3@3000+500", "mark 2"}));
  chunks_match(rest, prog);
  EXPECT_FALSE(ctx->valid);

  // Interrupted again, then the filter is replaced: the next attempt
  // starts over; so does one for another filter or family.
  EXPECT_EQ(dfw_pfe_program_send(p_, DFW_PFE_ADD, 2, 9, prog.image.data(), 1), EAGAIN);
  (void)got();
  prog.rec.dfw_gen = 2;
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_CHG, prog.ifs(), prog.owner()), 0);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"chunk3 0@0+1000", "chunk3 1@1000+1000"}));
  EXPECT_EQ(ctx->generation, 2u);
  EXPECT_EQ(dfw_pfe_program_send(p_, DFW_PFE_CHANGE, 28, 9, prog.image.data(), 2), EAGAIN);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"chunk3 0@0+1000", "chunk3 1@1000+1000"}));
  // The context of a filter the table no longer holds at that generation
  // resumes nothing.
  EXPECT_TRUE(dfwpc_match(ctx, 28, 9, 2));
  prog.rec.dfw_gen = 3;
  EXPECT_FALSE(dfwpc_match(ctx, 28, 9, 2));
  EXPECT_FALSE(dfwpc_match(nullptr, 28, 9, 2));
}

TEST_F(dfw_pfe, ArgumentsAndAFullSocket) {
  program prog(1500, 11);
  EXPECT_EQ(dfw_pfe_program_send(nullptr, DFW_PFE_ADD, 2, 11, prog.image.data(), 1), EINVAL);
  EXPECT_EQ(dfw_pfe_program_send(p_, DFW_PFE_ADD, 2, 11, nullptr, 1), EINVAL);
  EXPECT_EQ(dfw_pfe_delete(nullptr, 2, 11, 1), EINVAL);
  EXPECT_EQ(dfwpc_get(nullptr), nullptr);
  dfwpc_invalidate(nullptr);
  dfwpc_write(nullptr, 2, 11, 1, 1, 1);
  // A chunk that cannot be built: the progress before it stays.
  kmem::fail_once(1);
  EXPECT_EQ(dfw_pfe_program_send(p_, DFW_PFE_ADD, 2, 11, prog.image.data(), 1), ENOMEM);
  EXPECT_TRUE(got().empty());
  kmem::fail_from(0);
  EXPECT_EQ(dfw_pfe_program_send(p_, DFW_PFE_ADD, 2, 11, prog.image.data(), 1), 0);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"chunk1 0@0+1000", "mark 1", "chunk1 1@1000+500", "mark 2"}));
}

TEST_F(dfw_pfe, AFailedDeleteStillSendsTheSecondMark) {
  program prog(500, 12, 1);
  prog.remove(p_);
  dfw_fail_delete_send = true;
  EXPECT_EQ(dfw_pfe_update(p_, IFS_MSG_DEL, prog.snapshot, nullptr), 0) << "the proxy retries";
  dfw_fail_delete_send = false;
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"mark 1", "mark 2"}));
  EXPECT_EQ(dfw_pfe_delete(p_, 2, 12, 1), 0);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"mark 1", "delete 12 t1", "mark 2"}));
  // A delete that cannot be built sends no second mark.
  kmem::fail_once(2);
  EXPECT_EQ(dfw_pfe_delete(p_, 2, 12, 1), ENOMEM);
  kmem::fail_from(0);
  EXPECT_EQ(outline(got()), (std::vector<std::string>{"mark 1"}));
}

TEST_F(dfw_pfe, TheApplyListIsMeasuredFirstAndWrittenBigEndian) {
  struct dfw_bind binds[3] = {{0x11, 7}, {0x22, 0x01020304}, {0x33, 9}};
  struct dfw_apply_info info = {};
  info.binds = binds;
  info.binds_count = 3;
  uint8_t area[40];
  memset(area, 0xee, sizeof area);
  EXPECT_EQ(dfw_pfe_build_apply_info(area, 20, &info), 28);
  EXPECT_EQ(area[0], 0xee) << "too small an area is left as it was";
  EXPECT_EQ(dfw_pfe_build_apply_info(nullptr, 0, &info), 28);
  EXPECT_EQ(dfw_pfe_build_apply_info(area, 0, nullptr), 0);
  EXPECT_EQ(dfw_pfe_build_apply_info(area, 28, &info), 28);
  const bytes want = {0, 3, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 7, 0x22, 0, 0, 0, 1, 2, 3, 4, 0x33, 0, 0, 0, 0, 0, 0, 9};
  EXPECT_EQ(bytes(area, area + 28), want);
  EXPECT_EQ(area[28], 0xee);
}

TEST_F(dfw_pfe, ANoMemoryReplyIsLoggedWithTheFiltersName) {
  program prog(400, 21);
  auto reply = [](uint16_t subtype, uint8_t error, const bytes &body) {
    bytes m(8 + body.size(), 0);
    auto *h = reinterpret_cast<struct ipc_msg_hdr *>(m.data());
    *h = {DFW_PFE_MSG_TYPE, subtype, static_cast<uint16_t>(body.size()), IPC_MSG_FLAGS, error};
    std::copy(body.begin(), body.end(), m.begin() + 8);
    return m;
  };
  bytes echo(20, 0);
  echo[15] = 21;
  struct row {
    uint16_t subtype;
    uint8_t error;
    bytes body;
    std::string line;
  } rows[] = {
      {3, 6, {}, "DFW_PFE: add/change for filter  failed due to lack of memory space. \n"},
      {1, 6, echo, "DFW_PFE: add/change for filter edge-in failed due to lack of memory space. \n"},
      {3, 6, bytes(20, 0), "DFW_PFE: add/change for filter Unknown failed due to lack of memory space. \n"},
      {1, 4, echo, "DFW_PFE: msg type 11 subtype 1 opcode 161 failed (err 4)\n"},
      {2, 6, {}, "DFW_PFE: msg type 11 subtype 2 opcode 161 failed (err 6)\n"},
  };
  for (row &r : rows) {
    kmem::log().clear();
    bytes m = reply(r.subtype, r.error, r.body);
    EXPECT_EQ(dfw_pfe_msg_handler(reinterpret_cast<struct ipc_msg_hdr *>(m.data()), p_->peer_listener_index), 0);
    ASSERT_EQ(kmem::log().size(), 1u) << r.line;
    EXPECT_EQ(kmem::log()[0], std::make_pair(int{LOG_ALERT}, r.line));
  }
  EXPECT_TRUE(got().empty()) << "nothing is retried";
}

}  // namespace
}  // namespace tnpt
