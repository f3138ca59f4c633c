// Bulk statistics through routing sockets: a job processed at once
// answers the units' results; a queued job answers a bare acknowledgement
// and its results reach subscribers as a report once the job thread ran.
// The thread is not started here: the test drains the queue itself.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "svc_idl_fixture.h"
#include "../net/ifnet_fixture.h"
#include "idl/rts_idl.h"
#include "idl/stats_idl.h"
#include "net/if_session.h"
#include "netpfe/bulkstats.h"
#include "netrtsock/rtsock_bulk.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ksdb.h"
#include "sys/errno.h"

// Cases that run the bulk-statistics thread set this before it starts.
bool bulkstats_thread_wanted;

extern "C" int __real_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...);
extern "C" int __wrap_kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
                                     const char *fmt, ...) {
  char name[32];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  if (strncmp(name, "bulkstats ", 10) == 0 && !bulkstats_thread_wanted) return 0;
  return __real_kthread_create(func, arg, newpp, flags, pages, "%s", name);
}

namespace rtst {
namespace {

struct bulk_args {
  int op = RTM_OP_GET;
  uint8_t kind = 1;
  uint8_t flags = BULKSTATS_F_AT_ONCE;
  std::vector<uint32_t> ifls = {310, 999, 311};
  uint32_t len = 60;
};

struct seen {
  bulkstats_msg m;
  std::vector<uint8_t> status;
  std::vector<subscriber_session_stats> entries;
  std::vector<std::vector<uint8_t>> blocks;
};

class rtsock_bulk : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    rts_bulkstats_msg_init(nullptr);
    // The client session below is replicated.
    start(RTS_IFS_KSDB, rts_ksdb_ifstate_init);
    if (ksdb_client_session_table == nullptr) ksdb_init();
    dev_ = h_.device("ge-0/0/0", 21);
    unit_ = h_.unit(dev_, 0, 310);
    unit2_ = h_.unit(dev_, 1, 311);
    for (int i = 0; i < 140; i++) stats_[i] = static_cast<uint8_t>(i + 1);
    unit_->ifl_stats = stats_;
    struct ksdb_req r = {};
    r.kr_client_id = 55;
    r.kr_ifl = 311;
    struct ksdb_client_session *ks = nullptr;
    ASSERT_EQ(ksdb_add_req(&r, &ks), 0);
  }
  void TearDown() override {
    bulkstats_drain();
    struct ksdb_req all = {};
    EXPECT_EQ(ksdb_delete_req(&all, nullptr), 0);
    unit_->ifl_stats = nullptr;
    close_all();
    Rts::TearDown();
  }
  static bytes msg(const bulk_args &a) {
    bulkstats_msg m = {};
    m.hdr.version = RTS_BULKSTATS_VERSION;
    m.hdr.type = RTM_BULKSTATS;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 92;
    m.hdr.msglen = a.len;
    m.kind = a.kind;
    m.flags = a.flags;
    m.cookie = 0x5c;
    std::vector<uint32_t> ifls = a.ifls;
    if (!ifls.empty()) {
      m.ifls = ifls.data();
      m.ifls_count = static_cast<uint32_t>(ifls.size());
    }
    return encode(RTM_BULKSTATS, &m);
  }
  int req(const bulk_args &a) { return put_msg(w_, msg(a)); }
  std::vector<seen> got(int fd) {
    std::vector<seen> out;
    decode<bulkstats_msg>(fd, RTM_BULKSTATS, [&](const bulkstats_msg &m) {
      seen s;
      s.m = m;
      s.status.assign(m.status, m.status + m.status_len);
      for (uint32_t i = 0; i < m.entries_count; i++) {
        s.entries.push_back(m.entries[i]);
        s.blocks.emplace_back(m.entries[i].block, m.entries[i].block + m.entries[i].block_len);
      }
      s.m.ifls = nullptr;
      s.m.status = nullptr;
      s.m.entries = nullptr;
      s.m.hdr.info = nullptr;
      out.push_back(s);
    });
    return out;
  }
  // Checks the results of units 310, 999 and 311.
  void expect_results(const seen &s) {
    EXPECT_EQ(s.m.kind, 1);
    EXPECT_EQ(s.m.cookie, 0x5c);
    EXPECT_EQ(s.status, (std::vector<uint8_t>{0, ENOENT, 0}));
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[0].ifl.idx, 310u);
    EXPECT_EQ(s.entries[1].ifl.idx, 999u);
    uint64_t csid = s.entries[2].session_id;
    EXPECT_EQ(csid, 55u) << "the unit's client session";
    csid = s.entries[0].session_id;
    EXPECT_EQ(csid, 0u);
    ASSERT_EQ(s.blocks[0].size(), 140u);
    EXPECT_EQ(s.blocks[0][0], 1);
    EXPECT_EQ(s.blocks[0][139], 140);
    EXPECT_EQ(s.blocks[2], std::vector<uint8_t>(140, 0)) << "a unit without counters";
    EXPECT_EQ(s.m.hdr.msglen, (60u + 3 + 3 * 20 + 3 * 140 + 3) & ~3u);
  }

  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr, *unit2_ = nullptr;
  uint8_t stats_[140];
};

// Flag bit 0 with kind 1: the reply carries every unit's result.
TEST_F(rtsock_bulk, ProcessedAtOnce) {
  ASSERT_EQ(req({}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_GET);
  EXPECT_EQ(r[0].m.hdr.seqno, 92u);
  EXPECT_EQ(r[0].m.hdr.reserved9, 60);
  expect_results(r[0]);

  struct {
    const char *what;
    bulk_args a;
    int want;
  } cases[] = {
      {"kind 2 at once", {RTM_OP_GET, 2}, -EOPNOTSUPP},
      {"op 5", {RTM_OP_GETNEXT}, -EOPNOTSUPP},
      {"op 5 queued", {RTM_OP_GETNEXT, 1, 0}, -EOPNOTSUPP},
      {"op 1", {RTM_OP_ADD}, -EOPNOTSUPP},
      {"shorter than 60 bytes", {RTM_OP_GET, 1, 1, {310}, 59}, -EMSGSIZE},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.a), c.want) << c.what;
  EXPECT_TRUE(got(w_).empty()) << "no reply for a refused job";

  // No units: a done job without results.
  ASSERT_EQ(req({RTM_OP_GET, 1, 1, {}}), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].entries.empty());
  EXPECT_EQ(r[0].m.hdr.msglen, 60u);
}

// Without flag bit 0 the reply is the 60-byte acknowledgement; the
// results reach subscribers once the thread has run the job.
TEST_F(rtsock_bulk, QueuedJobsAreReportedLater) {
  const int sub = sock(1ull << RTS_KIND_BULKSTATS, 4242);
  ASSERT_EQ(req({RTM_OP_GET, 1, 0}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.msglen, 60u);
  EXPECT_EQ(r[0].m.kind, 1);
  EXPECT_EQ(r[0].m.flags, 0);
  EXPECT_EQ(r[0].m.cookie, 0x5c);
  EXPECT_TRUE(r[0].entries.empty());
  EXPECT_TRUE(got(sub).empty()) << "nothing before the thread ran";

  bulkstats_drain();
  auto rep = got(sub);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].m.hdr.op, RTM_OP_GET);
  expect_results(rep[0]);

  // A queued job of another kind fails: dropped with its line, not
  // reported.
  ASSERT_EQ(req({RTM_OP_GET, 2, 0}), 0);
  EXPECT_EQ(got(w_).size(), 1u);
  log_start_ = kmem::log().size();
  bulkstats_drain();
  EXPECT_TRUE(got(sub).empty());
  EXPECT_TRUE(logged("bulkstats_mproc: error processing job. dropping"));
}

}  // namespace
}  // namespace rtst
