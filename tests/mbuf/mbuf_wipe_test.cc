// Secret data in packet buffers: bytes of marked mbufs keep the mark through
// every copy, pull-up and merge of the chain operations, and every marked
// mbuf and cluster is zero when it reaches its zone; unmarked bytes are
// left as they were (which shows the search finds them).
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>

#include "mbuf_support.h"
#include "mbuf_wipe_watch.h"
#include "sys/mbuf.h"

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;

constexpr char kSecret[] = "Qk7#vT2!mZ9@xW4$";  // 16 distinct bytes, repeated

bytes_t secret(size_t n) {
  bytes_t b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(kSecret[i % 16]);
  return b;
}

// A chain over secret bytes, marked unless told otherwise.
mbuf *chain(const std::vector<seg> &segs, bool mark, bool hdr = true) {
  int n = std::accumulate(segs.begin(), segs.end(), 0, [](int a, const seg &g) { return a + g.len; });
  mbuf *m = build(segs, secret(static_cast<size_t>(n)), hdr);
  if (mark) m_wipe_mark(m);
  return m;
}

// Every mbuf that holds bytes carries the mark.
std::string unmarked_in(const mbuf *m) {
  // Names the offending mbufs by position, so an empty string means there are none; mbufs of
  // length 0 are passed over because they hold nothing to protect.
  std::string out;
  for (int i = 0; m != nullptr; m = m->m_next, i++)
    if (m->m_len > 0 && (m->m_flags & M_WIPE) == 0) out += " mbuf " + std::to_string(i);
  return out;
}

// One path: the chains it leaves, freed in this order.
struct path {
  const char *name;
  // Runs the operation on a fresh chain and hands over what is still allocated; the test frees the
  // vector front to back, which decides who is the last holder of a shared cluster.
  std::function<std::vector<mbuf *>(bool mark)> run;
};

const path kPaths[] = {
    {"m_copym of internal data",
     [](bool k) {
       // Bytes 30 to 209 take the last 70 bytes of the first mbuf and the first 110 of the second,
       // so the mark must follow into both parts of the copy.
       mbuf *m = chain({{PLAIN, 100}, {PLAIN, 150}}, k);
       return std::vector<mbuf *>{m_copym(m, 30, 180, M_NOWAIT), m};
     }},
    {"m_copym sharing a cluster, the copy freed last",
     [](bool k) {
       mbuf *m = chain({{CLUSTER, 1500}}, k);
       mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
       return std::vector<mbuf *>{m, c};
     }},
    {"m_copym sharing a cluster, the original freed last",
     [](bool k) {
       mbuf *m = chain({{CLUSTER, 1500}, {CLUSTER, 100}}, k, false);
       return std::vector<mbuf *>{m_copym(m, 200, M_COPYALL, M_NOWAIT), m};
     }},
    {"m_copypacket",
     [](bool k) {
       mbuf *m = chain({{PLAIN, 80}, {CLUSTER, 600}}, k);
       return std::vector<mbuf *>{m_copypacket(m, M_NOWAIT), m};
     }},
    {"m_dup",
     [](bool k) {
       mbuf *m = chain({{PLAIN, 100}, {CLUSTER, 900}, {PLAIN, 50}}, k);
       return std::vector<mbuf *>{m_dup(m, M_NOWAIT), m};
     }},
    {"m_pullup into the first mbuf",
     [](bool k) { return std::vector<mbuf *>{m_pullup(chain({{PLAIN, 20}, {PLAIN, 150}}, k), 100)}; }},
    {"m_pullup into a new cluster",
     [](bool k) {
       return std::vector<mbuf *>{m_pullup(chain({{PLAIN, 100}, {PLAIN, 200}, {CLUSTER, 400}}, k), 600)};
     }},
    {"m_copyup", [](bool k) { return std::vector<mbuf *>{m_copyup(chain({{PLAIN, 50}, {PLAIN, 100}}, k), 120, 8)}; }},
    {"m_pulldown appending the next mbuf's bytes",
     [](bool k) {
       // The first 100 bytes are 60 more than the first mbuf holds. They are expected in m itself,
       // which takes 60 bytes from its neighbour and leaves it 40.
       mbuf *m = chain({{PLAIN, 40}, {PLAIN, 100}}, k);
       int off = 0;
       EXPECT_EQ(m_pulldown(m, 0, 100, &off), m);
       return std::vector<mbuf *>{m};
     }},
    {"m_pulldown into the next mbuf's leading space",
     [](bool k) {
       // Bytes 150 to 249 are split 50 and 50. The 120 free bytes ahead of the second mbuf's data
       // have room for the first 50, so the result is expected in m_next.
       mbuf *m = chain({{PLAIN, 200}, {PLAIN, 100, 120}}, k);
       int off = -1;
       EXPECT_EQ(m_pulldown(m, 150, 100, &off), m->m_next);
       return std::vector<mbuf *>{m};
     }},
    {"m_pulldown into a new mbuf",
     [](bool k) {
       mbuf *m = chain({{PLAIN, 200}, {PLAIN, 200}}, k);
       EXPECT_NE(m_pulldown(m, 150, 100, nullptr), nullptr);
       return std::vector<mbuf *>{m};
     }},
    {"m_pulldown copying out of a shared cluster",
     [](bool k) {
       mbuf *m = chain({{CLUSTER, 1000}}, k);
       mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
       EXPECT_NE(m_pulldown(c, 100, 200, nullptr), nullptr);
       return std::vector<mbuf *>{c, m};
     }},
    {"m_defrag",
     [](bool k) { return std::vector<mbuf *>{m_defrag(chain({{PLAIN, 100}, {PLAIN, 100}, {CLUSTER, 500}}, k), M_NOWAIT)}; }},
    {"m_unshare copying a shared cluster",
     [](bool k) {
       mbuf *m = chain({{PLAIN, 60}, {CLUSTER, 700}}, k);
       mbuf *c = m_unshare(m_copym(m, 0, M_COPYALL, M_NOWAIT), M_NOWAIT);
       return std::vector<mbuf *>{c, m};
     }},
    {"m_unshare folding into an unmarked cluster before it",
     [](bool k) {
       // The head starts empty and unmarked, so after the fold its mark can only have come with
       // the bytes it took in.
       mbuf *head = chain({{CLUSTER, 0}}, false);
       mbuf *m = chain({{CLUSTER, 50}}, k, false);
       head->m_next = m_copym(m, 0, M_COPYALL, M_NOWAIT);
       // Linking by hand leaves the header's length at 0, so it is set to the 50 bytes now in the
       // chain.
       head->m_pkthdr.len = 50;
       EXPECT_EQ(m_unshare(head, M_NOWAIT), head);
       EXPECT_EQ(head->m_next, nullptr) << "folded";
       return std::vector<mbuf *>{head, m};
     }},
    {"m_split of internal data",
     [](bool k) {
       mbuf *m = chain({{PLAIN, 180}}, k);
       mbuf *tail = m_split(m, 60, M_NOWAIT);
       return std::vector<mbuf *>{m, tail};
     }},
    {"m_split of a cluster",
     [](bool k) {
       mbuf *m = chain({{CLUSTER, 1200}}, k, false);
       mbuf *tail = m_split(m, 500, M_NOWAIT);
       return std::vector<mbuf *>{m, tail};
     }},
    {"m_cat into an unmarked mbuf",
     [](bool k) {
       mbuf *head = chain({{PLAIN, 0}}, false);
       m_cat(head, chain({{PLAIN, 100}}, k, false));
       EXPECT_EQ(head->m_next, nullptr) << "folded";
       // m_cat does not update the packet header, so the length is set here.
       head->m_pkthdr.len = head->m_len;
       return std::vector<mbuf *>{head};
     }},
};

class mbuf_wipe : public MbufTest {};

TEST_F(mbuf_wipe, MarkedBytesKeepTheMarkAndAreZeroAtTheirZone) {
  // The secret repeats every 16 bytes, so 21 bytes give 16 windows of 6, one for each starting
  // phase; any 6 secret bytes in a row match one of them, wherever a copy begins.
  const auto windows = wipe_windows(secret(16 + 5), 6);
  for (bool mark : {true, false}) {
    for (const path &p : kPaths) {
      SCOPED_TRACE(std::string(p.name) + (mark ? "" : ", unmarked"));
      // Starts before the path runs, because operations such as m_pullup and m_defrag free mbufs
      // on the way and those must be seen too.
      wipe_watch_start(windows);
      std::vector<mbuf *> left = p.run(mark);
      for (mbuf *m : left) {
        ASSERT_NE(m, nullptr);
        if (mark) EXPECT_EQ(unmarked_in(m), "");
        const bytes_t b = bytes(m);
        EXPECT_NE(std::search(b.begin(), b.end(), windows[0].begin(), windows[0].end()), b.end())
            << "the secret bytes are there";
      }
      for (mbuf *m : left) m_freem(m);
      wipe_report r = wipe_watch_stop();
      if (mark) {
        EXPECT_GT(r.marked, 0);
        EXPECT_EQ(r.marked_dirty, 0);
        EXPECT_EQ(r.leaks, 0) << (r.where.empty() ? "" : r.where[0]);
      } else {
        // The unmarked run is the control: with no mark the same frees must show the secret,
        // otherwise zero leaks in the marked run would prove nothing.
        EXPECT_EQ(r.marked, 0);
        EXPECT_GT(r.leaks, 0) << "the search sees what this path frees";
      }
    }
  }
}

// A shared cluster is zeroed only when its last holder goes; a holder freed
// before leaves the bytes to the others.
TEST_F(mbuf_wipe, SharedClusterIsZeroedWithItsLastReference) {
  mbuf *m = chain({{CLUSTER, 1000}}, true);
  mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->m_flags & M_WIPE);
  // Started after the copy is made, so the report holds just the two frees below.
  wipe_watch_start(wipe_windows(secret(16 + 5), 6));
  m_freem(m);
  EXPECT_EQ(bytes(c), secret(1000)) << "the copy still reads the secret";
  m_freem(c);
  wipe_report r = wipe_watch_stop();
  EXPECT_EQ(r.marked, 2);
  // Both mbufs arrive marked, but one reaches zone_mbuf with M_EXT still set, which is how the
  // watch recognises a holder whose cluster lives on.
  EXPECT_EQ(r.marked_shared, 1);
  EXPECT_EQ(r.marked_dirty, 0);
  EXPECT_EQ(r.leaks, 0);
}

}  // namespace
