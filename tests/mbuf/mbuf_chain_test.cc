// Chain operations checked against a flat byte model over chains of every
// shape (plain, header, cluster, shared and read-only mbufs, empty ones
// between), with each no-wait allocation made to fail in turn; then the
// edge cases of single operations, and packet tags.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>

#include "kmem_hooks.h"
#include "mbuf_support.h"
#include "sys/mbuf.h"
#include "sys/uio.h"
#include "vm/kmem_test_util.h"

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;

// Header state the builder adds, and what a header copy must carry.
constexpr uint32_t kHdrFlags = M_PROTO2 | M_EOR | 0x100000 | 0x80000;  // bit 19 stays behind
constexpr uint32_t kTagCookie = 0x77;

struct shape {
  const char *name;
  std::vector<seg> segs;
  bool hdr = true;
};

const shape kShapes[] = {
    {"header mbuf", {{PLAIN, 100, 30}}},
    {"header and plain", {{PLAIN, 60, 20}, {PLAIN, 200}}},
    {"cluster head", {{CLUSTER, 1500}, {PLAIN, 100}}},
    {"shared middle", {{PLAIN, 50}, {SHARED, 700, 10}, {PLAIN, 30}}},
    {"read-only tail", {{PLAIN, 40}, {CLUSTER, 300}, {RDONLY, 500, 4}}},
    {"read-only head", {{RDONLY, 120, 8}, {SHARED, 90}, {PLAIN, 232}}},
    {"empty mbufs between", {{PLAIN, 10, 100}, {PLAIN, 0}, {CLUSTER, 2048}, {PLAIN, 0}, {PLAIN, 7}}},
    {"no header", {{PLAIN, 150}, {CLUSTER, 400}, {SHARED, 60}}, false},
};

mbuf *make(const shape &s, const bytes_t &data) {
  mbuf *m = build(s.segs, data, s.hdr);
  if (s.hdr) {
    m->m_flags |= kHdrFlags;
    m->m_pkthdr.rcvif = 7;
    m->m_pkthdr.pkt_word4 = 0xabc;
    m_tag *t = m_tag_alloc(kTagCookie, 1, 4, M_WAITOK);
    memcpy(t + 1, "tag!", 4);
    m->m_pkthdr.tags = t;
  }
  return m;
}

int total_of(const shape &s) {
  return std::accumulate(s.segs.begin(), s.segs.end(), 0, [](int a, const seg &g) { return a + g.len; });
}

// A copy of the source's header: flags through M_COPYFLAGS, words, a tag.
// Unless strict, the header may also have stayed where it was.
void expect_header_copy(const mbuf *c, int len, bool strict = true) {
  ASSERT_TRUE(c->m_flags & M_PKTHDR);
  EXPECT_EQ(c->m_flags & M_COPYFLAGS & ~uint32_t{M_RDONLY}, (kHdrFlags | M_PKTHDR) & M_COPYFLAGS);
  if (strict) EXPECT_EQ(c->m_flags & ~uint32_t{M_EXT | M_RDONLY}, (kHdrFlags | M_PKTHDR) & M_COPYFLAGS);
  EXPECT_EQ(c->m_pkthdr.len, len);
  EXPECT_EQ(c->m_pkthdr.rcvif, 7u);
  EXPECT_EQ(c->m_pkthdr.pkt_word4, 0xabcu);
  ASSERT_NE(c->m_pkthdr.tags, nullptr);
  EXPECT_EQ(memcmp(c->m_pkthdr.tags + 1, "tag!", 4), 0);
}

bool all_writable(const mbuf *m) {
  for (; m != nullptr; m = m->m_next)
    if (!m_writable(m)) return false;
  return true;
}

bytes_t slice(const bytes_t &v, int off, int len) {
  return bytes_t(v.begin() + off, v.begin() + std::min<int>(off + len, static_cast<int>(v.size())));
}

// What an operation left: the chain holding the model's bytes (or, after a
// failure, the surviving source, NULL when the operation consumed it).
struct outcome {
  mbuf *chain;
  bool failed;
};

struct op {
  const char *name;
  bool consumes;      // frees the chain when it fails
  bool partial;       // may succeed with less done when an allocation fails
  std::function<outcome(mbuf *, bytes_t &, bool hdr)> run;
};

const bytes_t kExtra = pattern(300, 99);

const op kOps[] = {
    {"m_copym all from 0", false, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
       if (c == nullptr) return {m, true};
       EXPECT_EQ(bytes(c), model);
       if (hdr) expect_header_copy(c, static_cast<int>(model.size()));
       m_freem(c);
       return {m, false};
     }},
    {"m_copym middle", false, false,
     [](mbuf *m, bytes_t &model, bool) -> outcome {
       int off = 17, len = static_cast<int>(model.size()) - 30;
       mbuf *c = m_copym(m, off, len, M_NOWAIT);
       if (c == nullptr) return {m, true};
       EXPECT_EQ(bytes(c), slice(model, off, len));
       EXPECT_FALSE(c->m_flags & M_PKTHDR);
       m_freem(c);
       return {m, false};
     }},
    {"m_copypacket", false, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       if (!hdr) return {m, false};
       mbuf *c = m_copypacket(m, M_NOWAIT);
       if (c == nullptr) return {m, true};
       EXPECT_EQ(bytes(c), model);
       EXPECT_EQ(chain_count(c), chain_count(m));
       expect_header_copy(c, static_cast<int>(model.size()));
       for (mbuf *a = m, *b = c; a != nullptr; a = a->m_next, b = b->m_next)
         if (a->m_flags & M_EXT)
           EXPECT_EQ(a->m_data, b->m_data) << "external storage is shared";
         else
           EXPECT_EQ(M_DATAEND(a) - a->m_data, M_DATAEND(b) - b->m_data) << "internal data keeps its place";
       m_freem(c);
       return {m, false};
     }},
    {"m_dup", false, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       mbuf *c = m_dup(m, M_NOWAIT);
       if (c == nullptr) return {m, true};
       EXPECT_EQ(bytes(c), model);
       if (hdr) expect_header_copy(c, static_cast<int>(model.size()));
       for (mbuf *n = c; n != nullptr; n = n->m_next)
         EXPECT_TRUE(!(n->m_flags & M_EXT) || n->m_ext.ext_refcnt == nullptr) << "nothing shared";
       m_freem(c);
       return {m, false};
     }},
    {"m_append", false, true,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       int r = m_append(m, static_cast<int>(kExtra.size()), kExtra.data());
       if (!r) return {m, true};
       model.insert(model.end(), kExtra.begin(), kExtra.end());
       return {m, false};
     }},
    {"m_copyback past the end", false, true,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       int off = static_cast<int>(model.size()) - 20;
       bytes_t b = pattern(600, 5);
       m_copyback(m, off, static_cast<int>(b.size()), b.data());
       model.resize(static_cast<size_t>(off));
       model.insert(model.end(), b.begin(), b.end());
       return {m, false};
     }},
    {"m_copyback beyond a gap", false, true,
     [](mbuf *m, bytes_t &model, bool) -> outcome {
       int off = static_cast<int>(model.size()) + 10;
       m_copyback(m, off, 3, "xyz");
       model.resize(static_cast<size_t>(off), 0);
       model.insert(model.end(), {'x', 'y', 'z'});
       bytes_t got = bytes(m);
       if (got.size() >= model.size()) {  // else an allocation failed on the way
         got.resize(model.size());
         EXPECT_EQ(got, model);
       }
       model = bytes(m);
       return {m, false};
     }},
    {"m_adj head", false, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       int n = static_cast<int>(model.size()) / 3 + 1;
       m_adj(m, n);
       model.erase(model.begin(), model.begin() + n);
       if (hdr) EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(model.size()));
       return {m, false};
     }},
    {"m_adj tail", false, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       int n = static_cast<int>(model.size()) / 3 + 2;
       m_adj(m, -n);
       model.resize(model.size() - static_cast<size_t>(n));
       if (hdr) EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(model.size()));
       return {m, false};
     }},
    {"m_pullup 40", true, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       m = m_pullup(m, 40);
       if (m == nullptr) return {nullptr, true};
       EXPECT_GE(m->m_len, 40);
       EXPECT_EQ(static_cast<bool>(m->m_flags & M_PKTHDR), hdr);
       return {m, false};
     }},
    {"m_pullup 300", true, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       if (model.size() < 300) return {m, false};
       m = m_pullup(m, 300);
       if (m == nullptr) return {nullptr, true};
       EXPECT_GE(m->m_len, 300);
       if (hdr) expect_header_copy(m, static_cast<int>(model.size()));
       return {m, false};
     }},
    {"m_copyup", true, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       m = m_copyup(m, 60, 16);
       if (m == nullptr) return {nullptr, true};
       EXPECT_GE(m->m_len, 60);
       EXPECT_FALSE(m->m_flags & M_EXT);
       EXPECT_EQ(m->m_data, ((m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat) + 16);
       return {m, false};
     }},
    {"m_pulldown with offset", true, false,
     [](mbuf *m, bytes_t &model, bool) -> outcome {
       for (auto [off, len] : {std::pair{0, 20}, {55, 90}, {190, 300}, {700, 1200}}) {
         if (off + len > static_cast<int>(model.size())) continue;
         int offp = -1;
         mbuf *n = m_pulldown(m, off, len, &offp);
         if (n == nullptr) return {nullptr, true};
         EXPECT_TRUE(m_writable(n));
         EXPECT_EQ(bytes_t(n->m_data + offp, n->m_data + offp + len), slice(model, off, len)) << off;
         EXPECT_EQ(bytes(m), model);
       }
       return {m, false};
     }},
    {"m_pulldown at offset 0", true, false,
     [](mbuf *m, bytes_t &model, bool) -> outcome {
       int off = 45, len = 120;
       if (off + len > static_cast<int>(model.size())) return {m, false};
       mbuf *n = m_pulldown(m, off, len, nullptr);
       if (n == nullptr) return {nullptr, true};
       EXPECT_EQ(bytes_t(n->m_data, n->m_data + len), slice(model, off, len));
       return {m, false};
     }},
    {"m_split", false, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       int at = static_cast<int>(model.size()) / 2 + 3;
       mbuf *t = m_split(m, at, M_NOWAIT);
       if (t == nullptr) return {m, true};
       EXPECT_EQ(bytes(t), slice(model, at, static_cast<int>(model.size())));
       if (hdr) {
         EXPECT_EQ(m->m_pkthdr.len, at);
         EXPECT_EQ(t->m_pkthdr.len, static_cast<int>(model.size()) - at);
         EXPECT_EQ(t->m_pkthdr.rcvif, 7u);
       }
       m_freem(t);
       model.resize(static_cast<size_t>(at));
       return {m, false};
     }},
    {"m_defrag", false, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       int before = chain_count(m);
       mbuf *d = m_defrag(m, M_NOWAIT);
       if (d == nullptr) return {m, true};
       if (hdr) {
         EXPECT_LE(chain_count(d), static_cast<int>((model.size() + MCLSIZE - 1) / MCLSIZE));
         expect_header_copy(d, static_cast<int>(model.size()));
       } else {
         EXPECT_EQ(chain_count(d), before);
       }
       return {d, false};
     }},
    {"m_unshare", true, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       m = m_unshare(m, M_NOWAIT);
       if (m == nullptr) return {nullptr, true};
       EXPECT_TRUE(all_writable(m));
       if (hdr) expect_header_copy(m, static_cast<int>(model.size()), false);
       return {m, false};
     }},
    {"m_prepend", true, false,
     [](mbuf *m, bytes_t &model, bool hdr) -> outcome {
       m = m_prepend(m, 14, M_NOWAIT);
       if (m == nullptr) return {nullptr, true};
       memset(m->m_data, 0xee, 14);
       model.insert(model.begin(), 14, 0xee);
       EXPECT_EQ(reinterpret_cast<uintptr_t>(m->m_data) % 4, 0u);
       if (hdr) {
         expect_header_copy(m, static_cast<int>(model.size()) - 14);
         EXPECT_FALSE(m->m_next->m_flags & M_PKTHDR);
         m->m_pkthdr.len += 14;
       }
       return {m, false};
     }},
    {"m_cat", false, false,
     [](mbuf *m, bytes_t &model, bool) -> outcome {
       m_cat(m, build({{PLAIN, 100}, {CLUSTER, 200}}, kExtra, false));
       model.insert(model.end(), kExtra.begin(), kExtra.end());
       if (m->m_flags & M_PKTHDR) m->m_pkthdr.len += 300;
       return {m, false};
     }},
};

class mbuf_chain_model : public MbufTest, public ::testing::WithParamInterface<size_t> {};

// m_pulldown copying a whole header mbuf's bytes copies its header too.
void check_chain(const mbuf *m, const bytes_t &model, bool hdr, bool one_header = true) {
  EXPECT_EQ(bytes(m), model);
  if (hdr) EXPECT_EQ(m->m_pkthdr.len, static_cast<int>(model.size()));
  if (one_header)
    for (const mbuf *n = m->m_next; n != nullptr; n = n->m_next) EXPECT_FALSE(n->m_flags & M_PKTHDR);
}

bool is_pulldown(const op &o) { return std::string(o.name).starts_with("m_pulldown"); }
bool header_len_kept(const op &o) { return o.name != std::string("m_copyback beyond a gap"); }

TEST_P(mbuf_chain_model, EveryOperationOnEveryShape) {
  const op &o = kOps[GetParam()];
  for (const shape &s : kShapes) {
    SCOPED_TRACE(std::string(o.name) + " on " + s.name);
    bytes_t model = pattern(static_cast<size_t>(total_of(s)));
    mbuf *m = make(s, model);
    outcome r = o.run(m, model, s.hdr);
    ASSERT_FALSE(r.failed);
    check_chain(r.chain, model, s.hdr && header_len_kept(o), !is_pulldown(o));
    m_freem(r.chain);
    release_keepers();
    EXPECT_EQ(now(), start_) << describe(now());
  }
}

// The nth no-wait allocation fails, for every n the operation reaches (zone
// allocations, then tag and counter memory): a consuming operation freed the
// chain, any other left it as it was, and nothing leaks or is freed twice.
TEST_P(mbuf_chain_model, EveryAllocationFailureLeavesNoTrace) {
  const op &o = kOps[GetParam()];
  for (const shape &s : kShapes) {
    for (int source = 0; source < 2; source++) {
      for (int n = 1;; n++) {
        SCOPED_TRACE(std::string(o.name) + " on " + s.name + (source ? ": malloc " : ": zone ") + std::to_string(n));
        bytes_t model = pattern(static_cast<size_t>(total_of(s))), orig = model;
        mbuf *m = make(s, model);
        int64_t mallocs = static_cast<int64_t>(kmem::calls());
        if (source == 0)
          fail_zone_nth(n);
        else
          kmem::fail_once(n);
        outcome r = o.run(m, model, s.hdr);
        bool reached = source == 0 ? zone_nowait_seen() >= n : static_cast<int64_t>(kmem::calls()) - mallocs >= n;
        fail_zone_nth(0);
        kmem::fail_from(0);
        if (r.failed) {
          EXPECT_TRUE(reached) << "failed without an injected failure";
          if (o.consumes)
            EXPECT_EQ(r.chain, nullptr);
          else if (!o.partial)
            check_chain(r.chain, orig, s.hdr, !is_pulldown(o));
        } else if (!reached || !o.partial) {
          check_chain(r.chain, model, s.hdr && header_len_kept(o), !is_pulldown(o));
        }
        m_freem(r.chain);
        release_keepers();
        EXPECT_EQ(now(), start_) << describe(now());
        if (!reached || n > 40) break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ops, mbuf_chain_model, ::testing::Range<size_t>(0, std::size(kOps)),
                         [](const auto &info) {
                           std::string n = kOps[info.param].name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// ---- single operations --------------------------------------------------

class mbuf_ops : public MbufTest {};

TEST_F(mbuf_ops, GetmSizes) {
  struct {
    int len;
    std::vector<bool> clusters;
  } cases[] = {
      {4096, {true, true}},
      {4301, {true, true, false}},  // a remainder of 205 is not above 205
      {206, {true}},
      {205, {false}},
      {1, {false}},
      {0, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.len);
    mbuf *head = m_gethead(M_NOWAIT, MT_DATA);
    mbuf *n = m_getm(head, c.len, M_NOWAIT, MT_HEADER);
    EXPECT_EQ(n, head->m_next);
    std::vector<bool> got;
    for (mbuf *x = n; x != nullptr; x = x->m_next) {
      got.push_back(x->m_flags & M_EXT);
      EXPECT_EQ(x->m_len, 0);
      EXPECT_EQ(x->m_type, MT_HEADER);
    }
    EXPECT_EQ(got, c.clusters);
    m_freem(head);
  }
  // A failure frees only the new part.
  mbuf *head = m_gethead(M_NOWAIT, MT_DATA);
  fail_zone_nth(2);
  EXPECT_EQ(m_getm(head, 4301, M_NOWAIT, MT_DATA), nullptr);
  EXPECT_EQ(head->m_next, nullptr);
  m_freem(head);
}

// A packet list is released first to last, each packet unlinked before it
// is handed over; the default release frees whole chains of every shape.
std::vector<mbuf *> released;
void record_and_free(mbuf *m) {
  released.push_back(m->m_nextpkt == nullptr ? m : nullptr);
  m_freem(m);
}

TEST_F(mbuf_ops, PacketListsAreFreedInOrder) {
  const std::vector<std::vector<seg>> shapes = {
      {{PLAIN, 10}}, {{CLUSTER, 1500}}, {{PLAIN, 100}, {SHARED, 300}, {RDONLY, 50}}};
  auto make_list = [&] {
    std::vector<mbuf *> pkts;
    for (auto &sh : shapes) {
      int len = 0;
      for (auto &g : sh) len += g.len;
      pkts.push_back(build(sh, pattern(static_cast<size_t>(len))));
    }
    for (size_t i = 0; i + 1 < pkts.size(); i++) pkts[i]->m_nextpkt = pkts[i + 1];
    return pkts;
  };
  m_freem_list(make_list().front());
  release_keepers();

  released.clear();
  const std::vector<mbuf *> pkts = make_list();
  m_freem_list(pkts.front(), record_and_free);
  EXPECT_EQ(released, pkts);
  m_freem_list(nullptr);
}

TEST_F(mbuf_ops, AHeldListKeepsTheNewestUpToItsLimit) {
  struct {
    int limit, appended;
    size_t dropped;
  } cases[] = {{3, 2, 0}, {3, 3, 0}, {2, 5, 3}, {0, 2, 2}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", appended " << c.appended);
    std::vector<mbuf *> pkts;
    m_holdpool pool = {};
    m_holdq q = {};
    released.clear();
    for (int i = 0; i < c.appended; i++) {
      pkts.push_back(m_gethead(M_NOWAIT, MT_DATA));
      EXPECT_EQ(m_hold_append(&pool, &q, pkts.back(), c.limit, 0, record_and_free), c.limit > 0);
    }
    EXPECT_EQ(released, std::vector<mbuf *>(pkts.begin(), pkts.begin() + static_cast<long>(c.dropped)));
    std::vector<mbuf *> held;
    for (mbuf *m = q.mh_head; m != nullptr; m = m->m_nextpkt) held.push_back(m);
    EXPECT_EQ(held, std::vector<mbuf *>(pkts.begin() + static_cast<long>(c.dropped), pkts.end()));
    EXPECT_EQ(q.mh_count, held.size());
    EXPECT_EQ(pool.mp_held, held.size());
    EXPECT_EQ(q.mh_tail, held.empty() ? nullptr : held.back());
    EXPECT_EQ(pool.mp_oldest, held.empty() ? nullptr : &q);
    m_freem_list(m_hold_take(&pool, &q));
    EXPECT_EQ(pool.mp_held, 0u);
    EXPECT_EQ(pool.mp_oldest, nullptr);
    EXPECT_EQ(q.mh_count, 0);
  }
}

// Past the pool's bound a packet that would add to the total takes the
// place of the oldest packet of the neighbour that began to hold first
// (not its own), and an entry that gives its last packet leaves the pool.
TEST_F(mbuf_ops, AFullHoldPoolGivesTheLongestWaitingNeighboursOldestPacket) {
  m_holdpool pool = {};
  m_holdq a = {}, b = {}, c = {};
  released.clear();
  auto hold = [&](m_holdq *q) {
    mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_TRUE(m_hold_append(&pool, q, m, 5, 3, record_and_free));
    return m;
  };
  mbuf *a1 = hold(&a), *a2 = hold(&a);
  mbuf *b1 = hold(&b);
  EXPECT_EQ(pool.mp_held, 3u);
  mbuf *c1 = hold(&c);
  EXPECT_EQ(released, std::vector<mbuf *>{a1});
  EXPECT_EQ(pool.mp_replaced, 1u);
  hold(&c);
  EXPECT_EQ(released, (std::vector<mbuf *>{a1, a2})) << "a held the oldest again";
  EXPECT_EQ(a.mh_count, 0);
  EXPECT_EQ(pool.mp_oldest, &b) << "a left the pool with its last packet";
  hold(&b);
  EXPECT_EQ(released, (std::vector<mbuf *>{a1, a2, c1})) << "b's own packet is not what gives way";
  EXPECT_EQ(b.mh_head, b1);
  EXPECT_EQ(pool.mp_held, 3u);
  EXPECT_EQ(pool.mp_replaced, 3u);
  EXPECT_EQ(pool.mp_oldest, &b);
  m_freem_list(m_hold_take(&pool, &b));
  m_freem_list(m_hold_take(&pool, &c));
  EXPECT_EQ(pool.mp_held, 0u);
  EXPECT_EQ(pool.mp_oldest, nullptr);
  EXPECT_EQ(pool.mp_newest, nullptr);
}

// A held or reassembled packet that barely fills the cluster it arrived in
// gives the cluster back: its bytes move to a header mbuf, with the asked
// room in front; a larger packet, or one already in plain mbufs, stays.
TEST_F(mbuf_ops, ACompactedPacketGivesItsClusterBack) {
  struct {
    int len, room;
    bool moved;
  } cases[] = {{36, 16, true}, {MHDRLEN - 16, 16, true}, {MHDRLEN - 15, 16, false}, {1480, 0, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, room " << c.room);
    bytes_t d = pattern(static_cast<size_t>(c.len));
    mbuf *m = build({{CLUSTER, c.len}}, d);
    m->m_pkthdr.rcvif = 7;
    const uint32_t clusters = mbstat.ms_clusters;
    mbuf *n = m_compact(m, c.room);
    EXPECT_EQ(bytes(n), d);
    EXPECT_EQ(n->m_pkthdr.rcvif, 7u);
    EXPECT_EQ(n->m_pkthdr.len, c.len);
    if (c.moved) {
      EXPECT_EQ(n->m_flags & M_EXT, 0u);
      EXPECT_EQ(n->m_next, nullptr);
      EXPECT_GE(m_leadingspace(n), c.room);
      EXPECT_EQ(mbstat.ms_clusters, clusters - 1);
    } else {
      EXPECT_EQ(n, m);
    }
    m_freem(n);
  }
  mbuf *plain = build({{PLAIN, 40}}, pattern(40));
  EXPECT_EQ(m_compact(plain, 16), plain);
  m_freem(plain);
}

TEST_F(mbuf_ops, PullupWithClusterAndBeyondACluster) {
  bytes_t d = pattern(2500);
  mbuf *m = build({{CLUSTER, 100}, {CLUSTER, MCLSIZE}, {CLUSTER, 2400 - MCLSIZE}}, d);
  m = m_pullup(m, 300);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->m_flags & M_EXT);
  EXPECT_GE(m->m_len, 300);
  EXPECT_EQ(bytes(m), d);
  m_freem(m);

  uint32_t clfail = mbstat.ms_pullupclfail, fail = mbstat.ms_pullupfail;
  m = build({{CLUSTER, 100}, {CLUSTER, MCLSIZE}, {CLUSTER, 2400 - MCLSIZE}}, d);
  fail_zone_nth(2);  // the mbuf comes, the cluster does not
  EXPECT_EQ(m_pullup(m, 300), nullptr);
  EXPECT_EQ(mbstat.ms_pullupclfail, clfail + 1);
  EXPECT_EQ(mbstat.ms_pullupfail, fail);

  m = build({{CLUSTER, 100}, {CLUSTER, MCLSIZE}, {CLUSTER, 2400 - MCLSIZE}}, d);
  EXPECT_EQ(m_pullup(m, 2049), nullptr);
  EXPECT_EQ(mbstat.ms_pullupfail, fail + 1);

  // Not enough bytes in the chain.
  m = build({{PLAIN, 10}, {PLAIN, 20}}, pattern(30));
  EXPECT_EQ(m_pullup(m, 31), nullptr);
  EXPECT_EQ(mbstat.ms_pullupfail, fail + 2);
}

TEST_F(mbuf_ops, CopymHeaderLengths) {
  bytes_t d = pattern(3000);
  mbuf *m = build({{CLUSTER, 2048}, {CLUSTER, 952}}, d);
  mbuf *a = m_copym(m, 0, M_COPYALL, M_NOWAIT), *b = m_copym(m, 100, M_COPYALL, M_NOWAIT);
  ASSERT_TRUE(a->m_flags & M_PKTHDR);
  EXPECT_EQ(a->m_pkthdr.len, 3000);
  EXPECT_FALSE(b->m_flags & M_PKTHDR);
  EXPECT_EQ(bytes(b), slice(d, 100, 2900));
  uint32_t copyfail = mbstat.ms_copyfail;
  EXPECT_EQ(m_copym(m, 3000, M_COPYALL, M_NOWAIT), nullptr) << "an empty copy fails";
  EXPECT_EQ(mbstat.ms_copyfail, copyfail + 1);
  m_freem(a);
  m_freem(b);
  m_freem(m);
}

TEST_F(mbuf_ops, LazyCounterIsAssignedOnFirstShare) {
  mbuf *m = m_getone(M_NOWAIT, MT_DATA);
  m_addclust(m, M_NOWAIT);
  m->m_len = 500;
  ASSERT_EQ(m->m_ext.ext_refcnt, nullptr);
  EXPECT_TRUE(m_writable(m));
  EXPECT_GT(m_trailingspace(m), 0);
  mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
  ASSERT_NE(m->m_ext.ext_refcnt, nullptr);
  EXPECT_EQ(m->m_ext.ext_refcnt, c->m_ext.ext_refcnt);
  EXPECT_EQ(*m->m_ext.ext_refcnt, 2u);
  EXPECT_FALSE(m_writable(m));
  EXPECT_EQ(m_trailingspace(m), 0);
  EXPECT_EQ(m_leadingspace(c), 0);
  EXPECT_EQ(mbstat.ms_clusters, start_.clusters + 1);
  m_freeone(m);
  EXPECT_EQ(mbstat.ms_clusters, start_.clusters + 1) << "the copy still holds the cluster";
  EXPECT_TRUE(m_writable(c));
  mbuf *d = m_copym(c, 0, M_COPYALL, M_NOWAIT);
  EXPECT_EQ(*c->m_ext.ext_refcnt, 2u);
  m_freem(c);
  m_freem(d);
}

TEST_F(mbuf_ops, ExternalStorageKinds) {
  static int frees;
  frees = 0;
  static uint8_t buf[512];
  auto freef = [](void *b, void *arg) {
    EXPECT_EQ(b, buf);
    EXPECT_EQ(arg, &frees);
    frees++;
  };
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m_extadd(m, buf, sizeof buf, freef, &frees, M_RDONLY, EXT_DRIVER);
  ASSERT_TRUE(m->m_flags & M_EXT);
  EXPECT_EQ(*m->m_ext.ext_refcnt, 1u);
  EXPECT_FALSE(m_writable(m));
  m->m_len = 10;
  mbuf *c = m_copypacket(m, M_NOWAIT);
  EXPECT_EQ(*m->m_ext.ext_refcnt, 2u);
  m_freem(m);
  EXPECT_EQ(frees, 0);
  EXPECT_FALSE(m_writable(c)) << "the copy keeps the read-only mark";
  m_freem(c);
  EXPECT_EQ(frees, 1);

  // A caller-kept counter is used and never freed.
  static u_int own;
  m = m_getone(M_NOWAIT, MT_DATA);
  m->m_ext.ext_refcnt = &own;
  m_extadd(m, buf, sizeof buf, freef, &frees, 0, EXT_OWNREF);
  EXPECT_EQ(m->m_ext.ext_refcnt, &own);
  EXPECT_EQ(own, 1u);
  m_freem(m);
  EXPECT_EQ(frees, 2);

  // No counter to be had: the mbuf stays as it was.
  m = m_getone(M_NOWAIT, MT_DATA);
  kmem::fail_once(1);
  m_extadd(m, buf, sizeof buf, freef, &frees, 0, EXT_DRIVER);
  EXPECT_FALSE(m->m_flags & M_EXT);
  EXPECT_EQ(m->m_data, m->m_dat);
  m_freem(m);

  // Jumbo storage shares through its own zone's counters.
  m = m_getone(M_NOWAIT, MT_DATA);
  ASSERT_NE(uma_zalloc_arg(zone_jumbo9, m, M_NOWAIT), nullptr);
  EXPECT_EQ(m->m_ext.ext_type, EXT_JUMBO_9K);
  m->m_len = 9000;
  c = m_copym(m, 4000, 10, M_NOWAIT);
  EXPECT_EQ(c->m_data, m->m_ext.ext_buf + 4000);
  m_freem(m);
  m_freem(c);
}

TEST_F(mbuf_ops, GetptrApplyAndLength) {
  bytes_t d = pattern(330);
  mbuf *m = build({{PLAIN, 100}, {PLAIN, 0}, {CLUSTER, 230}}, d);
  mbuf *last;
  EXPECT_EQ(m_length(m, &last), 330u);
  EXPECT_EQ(last->m_len, 230);
  for (int loc : {0, 99, 100, 329}) {
    int off = -1;
    mbuf *n = m_getptr(m, loc, &off);
    ASSERT_NE(n, nullptr) << loc;
    EXPECT_EQ(n->m_data[off], d[static_cast<size_t>(loc)]) << loc;
  }
  int off = -1;
  EXPECT_EQ(m_getptr(m, 330, &off), last);
  EXPECT_EQ(off, 230);
  EXPECT_EQ(m_getptr(m, 331, &off), nullptr);

  struct acc {
    bytes_t seen;
    int calls = 0;
  } a;
  auto f = [](void *arg, void *data, u_int len) {
    auto *x = static_cast<acc *>(arg);
    x->seen.insert(x->seen.end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
    return ++x->calls == 99 ? 5 : 0;
  };
  EXPECT_EQ(m_apply(m, 50, 200, f, &a), 0);
  EXPECT_EQ(a.seen, slice(d, 50, 200));
  EXPECT_EQ(a.calls, 3) << "the empty mbuf is visited too";
  a.calls = 98;
  EXPECT_EQ(m_apply(m, 0, 330, f, &a), 5) << "the first non-zero result stops the walk";

  uint8_t out[40];
  memset(out, 0, sizeof out);
  EXPECT_EQ(m_copydata_nopanic(m, 310, 40, out), 1);
  EXPECT_EQ(bytes_t(out, out + 20), slice(d, 310, 20)) << "bytes before the end stay copied";
  EXPECT_EQ(m_copydata_nopanic(m, -1, 4, out), 1);
  EXPECT_EQ(m_copydata_nopanic(m, 326, 4, out), 0);
  m_freem(m);
}

TEST_F(mbuf_ops, AdjPastThePacket) {
  mbuf *m = build({{PLAIN, 100}, {PLAIN, 100}, {CLUSTER, 300}}, pattern(500));
  m_adj(m, -501);
  EXPECT_EQ(m->m_len, 0);
  EXPECT_EQ(m->m_next, nullptr);
  EXPECT_EQ(m->m_pkthdr.len, 0);
  m_freem(m);
  m = build({{PLAIN, 100}, {PLAIN, 100}}, pattern(200));
  m_adj(m, 250);
  EXPECT_EQ(m->m_len, 0);
  EXPECT_EQ(m->m_next->m_len, 0);
  EXPECT_EQ(m->m_pkthdr.len, 0);
  m_freem(m);
  m_adj(nullptr, 5);
}

// Each path of m_pulldown, told apart by where the bytes end up.
TEST_F(mbuf_ops, PulldownPaths) {
  bytes_t d = pattern(600);
  struct {
    const char *name;
    std::vector<seg> segs;
    int off, len;
    bool offp;
    int result_index;  // mbuf of the result in the new chain
    int count;         // mbufs in the new chain
  } cases[] = {
      {"inside, in place", {{PLAIN, 200}, {CLUSTER, 400}}, 10, 100, true, 0, 2},
      {"inside, offset not taken: tail copied", {{PLAIN, 200}, {CLUSTER, 400}}, 10, 100, false, 1, 3},
      {"inside a read-only mbuf: copied", {{RDONLY, 200}, {CLUSTER, 400}}, 0, 100, true, 1, 3},
      {"inside a packet cluster: copied", {{CLUSTER, 200}, {CLUSTER, 400}}, 0, 100, true, 1, 3},
      {"into trailing space", {{PLAIN, 100}, {CLUSTER, 500}}, 50, 100, true, 0, 2},
      {"into the next mbuf's leading space", {{PLAIN, 100, MHDRLEN - 100}, {PLAIN, 100, 120}, {CLUSTER, 400}}, 50, 100, true, 1, 3},
      {"into a new mbuf", {{RDONLY, 100}, {RDONLY, 500}}, 50, 100, true, 1, 3},
      {"into a new cluster", {{RDONLY, 100}, {RDONLY, 500}}, 50, 300, true, 1, 3},
      {"skipping empty mbufs", {{PLAIN, 100}, {PLAIN, 0}, {PLAIN, 200}, {CLUSTER, 300}}, 100, 30, true, 2, 4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    mbuf *m = build(c.segs, d);
    int offp = -1;
    mbuf *n = m_pulldown(m, c.off, c.len, c.offp ? &offp : nullptr);
    ASSERT_NE(n, nullptr);
    int o = c.offp ? offp : 0;
    EXPECT_EQ(bytes_t(n->m_data + o, n->m_data + o + c.len), slice(d, c.off, c.len));
    EXPECT_EQ(bytes(m), d);
    int idx = 0;
    for (mbuf *x = m; x != n; x = x->m_next) idx++;
    EXPECT_EQ(idx, c.result_index);
    EXPECT_EQ(chain_count(m), c.count);
    m_freem(m);
  }
  // Failures free the chain.
  for (auto [off, len] : {std::pair{0, 2049}, {590, 20}, {700, 1}}) {
    mbuf *m = build({{PLAIN, 100}, {CLUSTER, 500}}, d);
    EXPECT_EQ(m_pulldown(m, off, len, nullptr), nullptr) << off << "+" << len;
  }
}

TEST(mbuf_ops_DeathTest, PulldownOfNothing) {
  EXPECT_DEATH(m_pulldown(nullptr, 0, 4, nullptr), "m == NULL in m_pulldown\\(\\)");
}

TEST_F(mbuf_ops, DevgetAndUiotombuf) {
  bytes_t d = pattern(3000);
  struct {
    int totlen, off;
    std::vector<bool> clusters;
  } cases[] = {
      {60, 0, {false}},
      {60, 14, {false}},
      {188, 0, {false}},
      {204, 0, {false, false}},  // room for the link header leaves 188 bytes in the first
      {205, 0, {true}},
      {3000, 2, {true, true}},
      {2100, 0, {true, false}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.totlen) + "+" + std::to_string(c.off));
    mbuf *m = m_devget(d.data(), c.totlen, c.off, 9, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes(m), slice(d, 0, c.totlen));
    EXPECT_EQ(m->m_pkthdr.len, c.totlen);
    EXPECT_EQ(m->m_pkthdr.rcvif, 9u);
    std::vector<bool> got;
    for (mbuf *x = m; x != nullptr; x = x->m_next) {
      got.push_back(x->m_flags & M_EXT);
      EXPECT_LE(x->m_data + x->m_len, (x->m_flags & M_EXT) ? x->m_ext.ext_buf + x->m_ext.ext_size : M_DATAEND(x));
    }
    EXPECT_EQ(got, c.clusters);
    if (c.totlen + c.off + max_linkhdr <= MLEN && c.totlen + c.off < MCLMIN)
      EXPECT_EQ(m->m_data, m->m_pktdat + max_linkhdr + c.off);
    m_freem(m);
  }
  EXPECT_EQ(m_devget(d.data(), 10, 205, 0, nullptr), nullptr);
  EXPECT_EQ(m_devget(d.data(), 10, -1, 0, nullptr), nullptr);
  for (int n = 1; n <= 2; n++) {
    fail_zone_nth(n);
    EXPECT_EQ(m_devget(d.data(), 3000, 0, 0, nullptr), nullptr);
  }
}

struct kernel_uio {
  iovec iov;
  uio u;
  explicit kernel_uio(bytes_t &b) {
    iov.base = b.data();
    iov.len = static_cast<uint32_t>(b.size());
    u.vectors = &iov;
    u.vector_count = 1;
    u.offset = 0;
    u.remaining = static_cast<int32_t>(b.size());
    u.space = SEG_SYS;
    u.rw = DIR_WRITE;
    u.td = nullptr;
  }
};

TEST_F(mbuf_ops, UiotombufCopiesAndFreesOnFailure) {
  bytes_t d = pattern(5000);
  for (auto [len, align, want] : {std::tuple{0, 0, 5000}, {100, 16, 100}, {3000, 4, 3000}, {-1, 0, 5000}}) {
    kernel_uio k(d);
    mbuf *m = m_uiotombuf(&k.u, M_NOWAIT, len, align);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes(m), slice(d, 0, want));
    EXPECT_EQ(m->m_pkthdr.len, want);
    EXPECT_EQ(k.u.remaining, 5000 - want);
    m_freem(m);
  }
  kernel_uio k(d);
  EXPECT_EQ(m_uiotombuf(&k.u, M_NOWAIT, 10, MHDRLEN), nullptr);
  // Any allocation failing frees every mbuf built so far once.
  for (int n = 1; n <= 3; n++) {
    kernel_uio k3(d);
    fail_zone_nth(n);
    EXPECT_EQ(m_uiotombuf(&k3.u, M_NOWAIT, 0, 0), nullptr);
  }
}

TEST_F(mbuf_ops, PrintDumpsAndCountsWhatIsLeft) {
  bytes_t d = pattern(8);
  mbuf *m = build({{PLAIN, 3}, {PLAIN, 5}}, d);
  std::string out = kernel_output([&] { m_print(m, 0); });
  char want[256];
  snprintf(want, sizeof want, "mbuf: %p len: 3, next: %p, 2<pkthdr>\nmbuf: %p len: 5, next: 0, 0\n",
           static_cast<void *>(m), static_cast<void *>(m->m_next), static_cast<void *>(m->m_next));
  EXPECT_EQ(out.substr(out.find("mbuf:")), want);
  out = kernel_output([&] { m_print(m, 2); });
  EXPECT_NE(out.find("len: 3, next: "), std::string::npos);
  EXPECT_NE(out.find(", 2<pkthdr>, 00-01\n"), std::string::npos) << out;
  EXPECT_NE(out.find(", 0, 03-04\n"), std::string::npos) << out;
  m->m_pkthdr.len = 20;
  out = kernel_output([&] { m_print(m, -1); });
  EXPECT_NE(out.find("03-04-05-06-07\n12 bytes unaccounted for.\n"), std::string::npos) << out;
  m_freem(m);
}

// ---- tags ------------------------------------------------------------------

class mbuf_tags : public MbufTest {};

m_tag *add_tag(mbuf *m, uint32_t cookie, int type, const char *payload = "") {
  int len = static_cast<int>(strlen(payload));
  m_tag *t = m_tag_alloc(cookie, type, len, M_NOWAIT);
  memcpy(t + 1, payload, static_cast<size_t>(len));
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return t;
}

std::vector<int> types_of(mbuf *m) {
  std::vector<int> v;
  for (m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->mt_next) v.push_back(t->mt_type);
  return v;
}

TEST_F(mbuf_tags, LocateDeleteAndPersistence) {
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  add_tag(m, 1, 0x0801);
  m_tag *b = add_tag(m, 2, 0x0002);
  add_tag(m, 1, 0x0003);
  m_tag *d = add_tag(m, 1, 0x0801, "again");
  EXPECT_EQ(types_of(m), (std::vector<int>{0x0801, 3, 2, 0x0801}));
  EXPECT_EQ(m_tag_locate(m, 1, 0x0801, nullptr), d);
  EXPECT_EQ(m_tag_locate(m, 1, 0x0801, d)->mt_next, nullptr) << "the search goes on after the given tag";
  EXPECT_EQ(m_tag_locate(m, 2, 0x0801, nullptr), nullptr);
  add_tag(m, 1, 0x0001);
  EXPECT_EQ(m_tag_locate(m, 1, 0x10001, nullptr), nullptr) << "a 16-bit type never matches a wider one";
  m_tag_delete(m, b);
  EXPECT_EQ(types_of(m), (std::vector<int>{1, 0x0801, 3, 0x0801}));
  m_tag_delete_nonpersistent(m);
  EXPECT_EQ(types_of(m), (std::vector<int>{0x0801, 0x0801}));
  m_tag_delete_chain(m, m->m_pkthdr.tags->mt_next);
  EXPECT_EQ(types_of(m), (std::vector<int>{0x0801}));
  m_tag_delete_chain(m, nullptr);
  EXPECT_EQ(m->m_pkthdr.tags, nullptr);
  m_tag_delete_chain(m, nullptr);
  add_tag(m, 5, 5);
  m_freeone(m);  // the destructor deletes what is left
}

TEST_F(mbuf_tags, AllocLimits) {
  EXPECT_EQ(m_tag_alloc(1, 1, -1, M_NOWAIT), nullptr);
  EXPECT_EQ(m_tag_alloc(1, 1, 65536, M_NOWAIT), nullptr) << "the 16-bit length would lose it";
  m_tag *t = m_tag_alloc(1, 1, 65535, M_NOWAIT);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mt_len, 65535);
  EXPECT_EQ(t->mt_free, m_tag_free_default);
  t->mt_free(t);
}

TEST_F(mbuf_tags, CopyChainKeepsOrderAndFailsClean) {
  mbuf *from = m_gethead(M_NOWAIT, MT_DATA), *to = m_gethead(M_NOWAIT, MT_DATA);
  add_tag(from, 9, 3, "c");
  add_tag(from, 9, 2, "bb");
  add_tag(from, 9, 1, "aaa");
  add_tag(to, 4, 4);
  EXPECT_EQ(m_tag_copy_chain(to, from, M_NOWAIT), 1);
  EXPECT_EQ(types_of(to), (std::vector<int>{1, 2, 3}));
  m_tag *t = m_tag_locate(to, 9, 2, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mt_len, 2);
  EXPECT_EQ(memcmp(t + 1, "bb", 2), 0);
  for (int n = 1; n <= 3; n++) {
    kmem::fail_once(n);
    EXPECT_EQ(m_tag_copy_chain(to, from, M_NOWAIT), 0) << n;
    EXPECT_EQ(to->m_pkthdr.tags, nullptr) << n;
  }
  kmem::fail_once(2);
  EXPECT_EQ(m_dup_pkthdr(to, from, M_NOWAIT), 0);
  EXPECT_EQ(to->m_pkthdr.tags, nullptr);
  EXPECT_EQ(types_of(from), (std::vector<int>{1, 2, 3}));
  m_freeone(from);
  m_freeone(to);
}

}  // namespace
