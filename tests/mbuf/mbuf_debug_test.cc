// The pending-free debug facility, driven through its sysctls: held mbufs,
// their stamps and trace, the list limit, switching off, and double frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kmem_hooks.h"
#include "mbuf_support.h"
#include "mbuf_wipe_watch.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"

namespace {

using namespace mbt;

// Passes v as the new value with no buffer for the old one. The sysctl's error comes back to the
// caller, so a test can expect a refusal as well as a success.
int set(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}
// A failed read fails the test but doesn't stop it.
int get(const char *name) {
  int v = -1;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
  return v;
}

// The record a held mbuf keeps at the end of its data area.
struct held {
  // Two 16-bit and two 32-bit fields make 12 bytes without padding. This layout must match what
  // the free path writes, since record_of copies it out raw.
  uint16_t type, depth;
  // data is the old m_data cut to its low 32 bits; trace is a byte offset from the start of the
  // mbuf.
  uint32_t data, trace;
};
held record_of(const mbuf *m) {
  held h;
  memcpy(&h, M_DATAEND(m) - sizeof h, sizeof h);
  return h;
}

class mbuf_debug : public MbufTest {
 protected:
  // Clearing the log here lets a test count entries from zero.
  void SetUp() override {
    MbufTest::SetUp();
    kmem::log().clear();
    ASSERT_EQ(set("kern.ipc.mbufdbg.pend_free", 1), 0);
  }
  // Switching off first releases whatever the test left held, before the base class tears down.
  // The other settings are put back because they are global and would carry over into the next
  // test.
  void TearDown() override {
    EXPECT_EQ(set("kern.ipc.mbufdbg.pend_free", 0), 0);
    EXPECT_EQ(set("kern.ipc.mbufdbg.max_pending", 2000), 0);
    EXPECT_EQ(set("kern.ipc.mbufdbg.trace_depth", 12), 0);
    m_mbuf_debug.info_enable = 1;
    MbufTest::TearDown();
  }
  // The list is linked through m_next from oldest to newest, so a held mbuf no longer points to
  // its old chain neighbour.
  static std::vector<mbuf *> held_list() {
    std::vector<mbuf *> v;
    for (mbuf *m = m_mbuf_debug.pend_head; m != nullptr; m = m->m_next) v.push_back(m);
    return v;
  }
};

TEST_F(mbuf_debug, HeldMbufsAreStampedAndTheOldestGoesFirst) {
  EXPECT_EQ(get("kern.ipc.mbufdbg.pend_free"), 1);
  EXPECT_EQ(get("kern.ipc.mbufdbg.trace_depth"), 12);
  EXPECT_EQ(get("kern.ipc.mbufdbg.info_enable"), 1);
  ASSERT_EQ(set("kern.ipc.mbufdbg.max_pending", 2), 0);
  mbuf *a = m_getone(M_NOWAIT, MT_CONTROL), *b = m_gethead(M_NOWAIT, MT_DATA), *c = m_getone(M_NOWAIT, MT_SONAME);
  // Saved now because the free overwrites m_data with M_DEADDATA.
  uint8_t *b_data = b->m_data;
  a->m_next = b;
  m_freem(a);  // a and b through the chain free
  EXPECT_EQ(m_freeone(c), nullptr);
  EXPECT_EQ(held_list(), (std::vector<mbuf *>{b, c}));
  EXPECT_EQ(m_mbuf_debug.pend_tail, c);
  EXPECT_EQ(get("kern.ipc.mbufdbg.num_pending"), 2);
  // Held mbufs still count as allocated: three were freed, the limit is 2, so b and c remain in
  // the statistics.
  EXPECT_EQ(mbstat.ms_mbufs, start_.mbufs + 2) << "a went back to its zone";

  EXPECT_EQ(b->m_type, MT_FREED);
  EXPECT_EQ(b->m_data, M_DEADDATA);
  held h = record_of(b);
  EXPECT_EQ(h.type, MT_DATA);
  EXPECT_EQ(h.depth, 12);
  EXPECT_EQ(h.data, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b_data)));
  // Offset of the record within the mbuf. At depth 12 the trace takes 12 * 4 = 48 bytes, so it
  // starts 60 bytes before M_DATAEND.
  size_t record_at = static_cast<size_t>(M_DATAEND(b) - reinterpret_cast<uint8_t *>(b)) - sizeof h;
  EXPECT_EQ(h.trace, record_at - 4 * 12) << "the trace lies right below the record";
  uint32_t first;
  memcpy(&first, reinterpret_cast<uint8_t *>(b) + h.trace, 4);
  EXPECT_NE(first, 0u) << "the freeing stack was recorded";
}

TEST_F(mbuf_debug, HeldMbufKeepsItsCluster) {
  mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
  // Depth 30 is the largest accepted: 120 bytes of trace plus the 12-byte record, the closest the
  // writes can come to m_ext.
  ASSERT_EQ(set("kern.ipc.mbufdbg.trace_depth", 30), 0);
  uint8_t *buf = m->m_ext.ext_buf;
  m_freeone(m);
  // Reading m after the free works only because it is held and not yet back in its zone.
  EXPECT_EQ(m->m_ext.ext_buf, buf) << "the deepest trace leaves the storage record alone";
  EXPECT_EQ(m->m_ext.ext_type, EXT_PACK);
  EXPECT_EQ(record_of(m).depth, 30);
  EXPECT_EQ(mbstat.ms_clusters, start_.clusters + 1);
  ASSERT_EQ(set("kern.ipc.mbufdbg.pend_free", 0), 0);
  EXPECT_EQ(now(), start_) << "switching off released it with its cluster";
  EXPECT_EQ(m_mbuf_debug.pend_head, nullptr);
  EXPECT_EQ(m_mbuf_debug.pend_tail, nullptr);
  EXPECT_EQ(get("kern.ipc.mbufdbg.num_pending"), 0);
  EXPECT_TRUE(kmem::log().empty());
}

// A held mbuf marked as secret keeps its stamp and trace but none of its
// data; its cluster is zeroed when it is released.
TEST_F(mbuf_debug, HeldSecretMbufKeepsOnlyItsRecord) {
  const std::vector<uint8_t> secret(100, 0xa7);
  wipe_watch_start({std::vector<uint8_t>(8, 0xa7)});
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA), *c = m_getclust(M_NOWAIT, MT_DATA, 0);
  for (mbuf *x : {m, c}) {
    memcpy(x->m_data, secret.data(), secret.size());
    x->m_len = static_cast<int>(secret.size());
  }
  m->m_next = c;
  // Called on the head only, yet the report below expects both mbufs of the chain to be marked.
  m_wipe_mark(m);
  m_freem(m);
  EXPECT_EQ(record_of(m).type, MT_DATA) << "stamped";
  const uint8_t *dat = m->m_pktdat;
  EXPECT_TRUE(std::all_of(dat, dat + secret.size(), [](uint8_t b) { return b == 0; })) << "its data is gone";
  // The release has to come before the watch stops, as the cluster is zeroed only then.
  ASSERT_EQ(set("kern.ipc.mbufdbg.pend_free", 0), 0);
  const wipe_report r = wipe_watch_stop();
  EXPECT_EQ(r.marked, 2);
  EXPECT_EQ(r.marked_dirty, 0);
  EXPECT_EQ(r.leaks, 0);
}

TEST_F(mbuf_debug, ZeroMaximumReleasesEverything) {
  for (int i = 0; i < 5; i++) m_freeone(m_getone(M_NOWAIT, MT_DATA));
  EXPECT_EQ(get("kern.ipc.mbufdbg.num_pending"), 5);
  // Lowering the limit trims the list at once, from 5 to 3, without waiting for another free.
  ASSERT_EQ(set("kern.ipc.mbufdbg.max_pending", 3), 0);
  EXPECT_EQ(held_list().size(), 3u);
  ASSERT_EQ(set("kern.ipc.mbufdbg.max_pending", 0), 0);
  EXPECT_TRUE(held_list().empty());
  EXPECT_EQ(m_mbuf_debug.pend_tail, nullptr);
  EXPECT_EQ(now(), start_);
  // The facility is still on, so this mbuf passes through an empty list. Head and tail must both
  // end up null, or the next append would link to a released mbuf.
  m_freeone(m_getone(M_NOWAIT, MT_DATA));  // held and released at once
  EXPECT_TRUE(held_list().empty());
  EXPECT_EQ(m_mbuf_debug.pend_tail, nullptr);
  EXPECT_EQ(get("kern.ipc.mbufdbg.num_pending"), 0);
  EXPECT_EQ(now(), start_);
}

TEST_F(mbuf_debug, TraceDepthIsBounded) {
  // The accepted range is 0 to 30 inclusive; the cases sit on both edges and just outside them.
  struct {
    int v, error;
  } cases[] = {{31, EPERM}, {-1, EPERM}, {30, 0}, {0, 0}};
  for (auto &c : cases) {
    kmem::log().clear();
    EXPECT_EQ(set("kern.ipc.mbufdbg.trace_depth", c.v), c.error) << c.v;
    if (c.error) {
      ASSERT_EQ(kmem::log().size(), 1u);
      EXPECT_EQ(kmem::log()[0], std::make_pair(LOG_ERR, std::string("MAX allowed trace depth 30\n")));
    } else {
      EXPECT_EQ(get("kern.ipc.mbufdbg.trace_depth"), c.v);
    }
  }
  // The table uses the name on both sides, so only this line pins the number.
  EXPECT_EQ(EPERM, 1);
}

TEST_F(mbuf_debug, NoRecordWithoutInfo) {
  m_mbuf_debug.info_enable = 0;
  mbuf *m = m_getone(M_NOWAIT, MT_DATA);
  // Fills the 12 bytes where the record would go, so that any write there shows up. The mbuf is
  // still stamped MT_FREED.
  memset(M_DATAEND(m) - 12, 0x3c, 12);
  m_freeone(m);
  EXPECT_EQ(m->m_type, MT_FREED);
  for (const uint8_t *p = M_DATAEND(m) - 12; p < M_DATAEND(m); p++) EXPECT_EQ(*p, 0x3c);
}

TEST_F(mbuf_debug, AnInconsistentCountIsReportedAndReset) {
  m_freeone(m_getone(M_NOWAIT, MT_DATA));
  // The count becomes 4 with one mbuf held. Draining takes off 1, and the remaining 3 is logged
  // and then reset to 0.
  m_mbuf_debug.num_pending += 3;
  ASSERT_EQ(set("kern.ipc.mbufdbg.pend_free", 0), 0);
  EXPECT_EQ(m_mbuf_debug.num_pending, 0u);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0], std::make_pair(LOG_ERR, std::string("num pending(3) != 0\n")));
}

using mbuf_debug_DeathTest = mbuf_debug;

// The first free only holds the mbuf, and its MT_FREED type stays readable for the second to trip
// over. EXPECT_DEATH runs the block in a child process, so the parent's list is untouched.
TEST_F(mbuf_debug_DeathTest, FreeingAHeldMbufAgain) {
  EXPECT_DEATH(
      {
        mbuf *m = m_getone(M_NOWAIT, MT_DATA);
        m_freeone(m);
        m_freeone(m);
      },
      "freeing free mbuf");
}

}  // namespace
