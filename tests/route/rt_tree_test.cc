// The route-table prefix tree against a naive model: a seeded random run
// of adds, deletes, changes, retypes and clones, checked after every step
// for structure (links, flags, counters), walk order, every lookup and
// match mode, exact and next-position finds and clone ties, in a table
// with the first-byte cache and one without; then the Part's fixed cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "net/route.h"

namespace {

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. For length
// 20 the shift is 12 and the mask 0xfffff000.
uint32_t mask_of(int plen) { return plen == 0 ? 0 : ~uint32_t{0} << (32 - plen); }
void put_key(uint8_t *b, uint32_t k) {
  b[0] = k >> 24;
  b[1] = k >> 16;
  b[2] = k >> 8;
  b[3] = k;
}
// The reverse of put_key. Reading four bytes is fine even for length 0, as a prefix takes at least
// one whole word.
uint32_t key_of(const rtentry_t *rt) {
  const auto *p = reinterpret_cast<const uint8_t *>(rt->rt_prefix);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// Bit 0 is the most significant, as in the tree: bit_of(0x80000000, 0) is 1. Lengths and node bits
// can therefore be compared directly.
int bit_of(uint32_t k, int b) { return (k >> (31 - b)) & 1; }

// A model route: what the test asked for.
struct MRoute {
  uint32_t key;
  int plen;
  int type;
  uint32_t ifindex;
  int kind, subkey;  // -1: no route data
  uint64_t seq;      // insertion order (later goes first among equals)
};

// Orders the routes of one prefix: lower type, lower interface, then those without data before
// those with, by kind and subkey. When it is false both ways the two are equal and only their
// insertion order tells them apart.
bool chain_less(const MRoute &a, const MRoute &b) {
  if (a.type != b.type) return a.type < b.type;
  if (a.ifindex != b.ifindex) return a.ifindex < b.ifindex;
  if ((a.kind < 0) != (b.kind < 0)) return a.kind < 0;
  // The random run draws a subkey even for routes without data. Stopping here keeps that unused
  // value from splitting routes that are equal in the tree.
  if (a.kind < 0) return false;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.subkey < b.subkey;
}

// Walk order of prefixes: by bits, a prefix before the longer ones it covers.
bool prefix_before(uint32_t ka, int la, uint32_t kb, int lb) {
  // Only the bits both prefixes have are compared. 10/8 and 10.1/16 agree on all 8, so the shorter
  // goes first; two equal prefixes give false, as a sort needs.
  int n = std::min(la, lb);
  for (int b = 0; b < n; b++)
    if (bit_of(ka, b) != bit_of(kb, b)) return bit_of(ka, b) < bit_of(kb, b);
  return la < lb;
}
// A prefix also covers itself. Length 0 has an empty mask and so covers every key.
bool covers(uint32_t k, int plen, uint32_t key, int len) {
  return plen <= len && ((k ^ key) & mask_of(plen)) == 0;
}

struct Model {
  std::map<int, MRoute> routes;  // by id; call changed() after a change
  uint64_t seq = 0;
  // The sorted walk is built only when asked for after a change. It is mutable so that the const
  // questions can refresh it.
  mutable std::vector<int> order;
  mutable bool stale = true;

  void changed() { stale = true; }
  // Chains in walk order: prefix order, then chain order.
  const std::vector<int> &walk() const {
    if (!stale) return order;
    stale = false;
    std::vector<int> &ids = order;
    ids.clear();
    for (auto &[id, r] : routes) ids.push_back(id);
    // The sequence number settles what the chain order leaves equal, newest first. It is different
    // for each route, so the result does not depend on the sort.
    std::sort(ids.begin(), ids.end(), [&](int x, int y) {
      const MRoute &a = routes.at(x), &b = routes.at(y);
      if (a.plen != b.plen || a.key != b.key) return prefix_before(a.key, a.plen, b.key, b.plen);
      if (chain_less(a, b)) return true;
      if (chain_less(b, a)) return false;
      return a.seq > b.seq;
    });
    // Built together with the ids so that the two cannot disagree. The pointers lead into the map,
    // whose elements stay in place until erased; after an erase, changed() must be called before
    // they are used again.
    entries.clear();
    for (int id : ids) entries.push_back({id, &routes.at(id)});
    return ids;
  }
  // The walk's ids with their routes.
  using Entry = std::pair<int, const MRoute *>;
  mutable std::vector<Entry> entries;
  const std::vector<Entry> &walk_entries() const {
    walk();
    return entries;
  }
  // The chains covering key within len bits, longest first, in chain order.
  std::vector<std::vector<int>> covering(uint32_t key, int len) const {
    return covering_among(walk_entries(), key, len);
  }
  // The same among some of the walk's entries, in walk order.
  std::vector<std::vector<int>> covering_among(const std::vector<Entry> &among, uint32_t key, int len) const {
    // The negative length makes the map run from the longest prefix to the shortest. Within a
    // chain the ids keep the order of the entries passed in, which must therefore be walk order.
    std::map<std::pair<int, uint32_t>, std::vector<int>> chains;
    for (const auto &[id, r] : among)
      if (covers(r->key, r->plen, key, len)) chains[{-r->plen, r->key}].push_back(id);
    std::vector<std::vector<int>> out;
    for (auto &[k, v] : chains) out.push_back(v);
    return out;
  }
};

// Types 0 to 9 without 2 may be the parent of a type 13 clone, so 9 qualifies and 10 does not.
bool clonable(int type) { return type <= 9 && type != 2; }
// Types 7 to 12 are the interface routes: the possible parents of a type 14 clone and the range a
// retype may move within.
bool ifroute(int type) { return type >= 7 && type <= 12; }

// One real table and the two-way translation between model ids and kernel routes. Both tables get
// the same operations and so hold the same ids, each with route objects of its own.
struct Side {
  rtb tb{};
  std::map<int, rtentry_t *> rts;
  std::map<const rtentry_t *, int> ids;
  // The routes point at these records. A deque does not move its elements when it grows at the
  // end, which a vector might.
  std::deque<rt_data> data;
  // Null becomes -1, the answer the model gives for nothing found, so the two compare directly. An
  // unknown pointer throws and fails the test.
  int id_of(const rtentry_t *rt) const { return rt == nullptr ? -1 : ids.at(rt); }
};

rnh_t g_nh[3];  // types 2, 11 and 12, never released

class route_tree : public ::testing::Test {
 protected:
  Model m;
  Side side[2];  // 0: no cache, 1: with cache
  int next_id = 0;

  void SetUp() override {
    g_nh[0].rnh_type = RNH_UNICAST;
    g_nh[1].rnh_type = RNH_BCAST;
    g_nh[2].rnh_type = RNH_MCAST_LINK;
    for (int s = 0; s < 2; s++) {
      side[s].tb.rtb_af = 2;
      // The tree has to copy these two ids into each route it takes in; check_chain looks for 7
      // and 3.
      side[s].tb.rtb_id = 7;
      side[s].tb.rtb_lrid = 3;
    }
    // The default route gets id 0. The random run leaves that id out when it picks a route to
    // delete or change, so the root chain is never empty.
    int id = add_model({0, 0, RTT_PERMANENT, 0, -1, -1, 0});
    for (int s = 0; s < 2; s++) {
      rtentry_t *rt = make(s, id, nullptr);
      ASSERT_EQ(rn_init(&side[s].tb, s == 1 ? RN_INIT_CACHE : 0, rt), 0);
    }
  }
  void TearDown() override {
    for (int s = 0; s < 2; s++) rn_free(&side[s].tb, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
  }

  // Clears the bits beyond the length, as the kernel does when it stores a prefix. Ids are never
  // reused, so an id names the same route for the whole test.
  int add_model(MRoute r) {
    r.key &= mask_of(r.plen);
    r.seq = ++m.seq;
    m.routes[next_id] = r;
    m.changed();
    return next_id++;
  }
  // Builds the kernel route for a model route on one side, so the model entry must exist first. It
  // does not put the route into the tree; the caller does.
  rtentry_t *make(int s, int id, rnh_t *nh) {
    const MRoute &r = m.routes.at(id);
    uint8_t k[4];
    put_key(k, r.key);
    rt_data *rd = nullptr;
    if (r.kind >= 0) {
      // Each side gets a record of its own, because a record holds a pointer back to its route and
      // cannot serve two.
      rd = &side[s].data.emplace_back();
      *rd = {};
      rd->rtd_kind = static_cast<uint16_t>(r.kind);
      rd->rtd_subkey = static_cast<uint16_t>(r.subkey);
    }
    rtentry_t *rt = rt_alloc(static_cast<uint16_t>(r.plen), k, static_cast<uint8_t>(r.type),
                             r.ifindex, 0, nh, rd);
    // Entered in both maps before the route goes into the tree, so that whatever the tree returns
    // can be translated.
    side[s].rts[id] = rt;
    side[s].ids[rt] = id;
    return rt;
  }
  // Call it only once the tree has let go of the route. The address leaves the map before the
  // memory is freed, since a later route may get the same address.
  void forget(int s, int id) {
    rtentry_t *rt = side[s].rts.at(id);
    side[s].ids.erase(rt);
    side[s].rts.erase(id);
    rt_free(rt);
  }

  // ---- the model's answers

  int lookup(uint32_t key) const {
    // Only the head of a chain counts. A head of even type hides an odd one behind it, and the
    // search goes on with the next shorter prefix: types 2 and 5 on a /24 give the answer of the
    // /16 above.
    for (auto &chain : m.covering(key, 32))
      if (m.routes.at(chain[0]).type & 1) return chain[0];
    return -1;
  }
  // Goes from the longest covering chain to shorter ones until one passes the filter of the mode.
  // Modes 0, 1, 4 and 7 judge the head alone, while 2, 3 and 5 look through the chain.
  int match(int s, int mode, int len, uint32_t key, uint32_t ifx) const {
    // Interface 0 in the question means any interface.
    auto ifm = [&](const MRoute &r) { return ifx == 0 || r.ifindex == ifx; };
    for (auto &chain : m.covering(key, len)) {
      const MRoute &h = m.routes.at(chain[0]);
      switch (mode) {
        case 0: case 4: return chain[0];
        case 1: if (h.type & 1) return chain[0]; break;
        case 7: if (h.type < 3) return chain[0]; break;
        case 2:
          for (int id : chain) if (clonable(m.routes.at(id).type)) return id;
          break;
        case 3: case 5:
          for (int id : chain) {
            const MRoute &r = m.routes.at(id);
            if (ifroute(r.type) && ifm(r)) return id;
            const rnh_t *nh = side[s].rts.at(id)->rt_nh;
            // Mode 5 also takes a route by its next hop, types 11 to 14, and there a route without
            // an interface fits whatever interface is asked for. The interface routes tested above
            // have no such exception.
            if (mode == 5 && nh && nh->rnh_type >= 11 && nh->rnh_type <= 14 && (r.ifindex == 0 || ifm(r)))
              return id;
          }
          break;
        default: return -1;
      }
    }
    return -1;
  }
  // Finds the route a clone should be tied to: the first fitting one in the longest covering chain
  // that has any. Type 13 needs a clonable parent; type 14 needs an interface route, on the same
  // interface unless the clone has none.
  int parent_of(int cid, int exclude = -2) const {
    const MRoute &c = m.routes.at(cid);
    for (auto &chain : m.covering(c.key, c.plen))
      for (int id : chain) {
        const MRoute &r = m.routes.at(id);
        // A clone is never the parent of another clone, nor of itself. Its own prefix is searched
        // as well, so a route of equal length can be the parent.
        if (id == cid || id == exclude || r.type == 13 || r.type == 14) continue;
        if (c.type == 13 ? clonable(r.type) : (ifroute(r.type) && (c.ifindex == 0 || r.ifindex == c.ifindex)))
          return id;
      }
    return -1;
  }

  // ---- the checks

  struct Counts {
    // Counted afresh from the links of the tree and then compared with the counters the table
    // keeps.
    uint32_t nodes = 0, branch = 0, holding = 0, routes = 0, clones = 0, ifclones = 0;
  };
  // Every route of a chain must name the node the chain hangs from, whether it is that node's own
  // chain or a leaf on one of its sides.
  void check_chain(int s, rtentry_t *h, rnode *holder, Counts &c) {
    ASSERT_NE(h, nullptr);
    for (rtentry_t *r = h; r; r = r->rt_chain) {
      ASSERT_EQ(r->rt_node, holder);
      ASSERT_EQ(r->rt_plen, h->rt_plen);
      ASSERT_EQ(key_of(r), key_of(h));
      ASSERT_EQ(r->rt_table_id, 7);
      ASSERT_EQ(r->rt_lrid, 3);
      // Asks only that the next route does not belong before this one, since equal routes may
      // stand next to each other.
      if (r->rt_chain) {
        ASSERT_FALSE(chain_less(m.routes.at(side[s].id_of(r->rt_chain)), m.routes.at(side[s].id_of(r))));
      }
      c.routes++;
      c.clones += r->rt_type == 13;
      c.ifclones += r->rt_type == 14;
    }
  }
  // Checks a node and everything below it. The tested bit must grow on the way down, and path is
  // the key of some route below, which each prefix found here has to agree with up to the node's
  // bit.
  void check_node(int s, rnode *n, rnode *parent, int minbit, uint32_t path, Counts &c) {
    ASSERT_EQ(n->rn_parent, parent);
    ASSERT_GE(n->rn_bit, minbit);
    c.nodes++;
    bool holds = n->rn_flags & RNF_CHAIN;
    (holds ? c.holding : c.branch)++;
    if (holds && n->rn_chain) {
      ASSERT_EQ(n->rn_chain->rt_plen, n->rn_bit);
      ASSERT_EQ(key_of(n->rn_chain) & mask_of(n->rn_bit), path & mask_of(n->rn_bit));
      check_chain(s, n->rn_chain, n, c);
    }
    // A side is one of three things: a leaf chain, a child node, or empty. The flags tell which,
    // as the pointer alone does not.
    for (int sd = 0; sd < 2; sd++) {
      uint16_t lf = sd ? RNF_RLEAF : RNF_LLEAF, ef = sd ? RNF_REMPTY : RNF_LEMPTY;
      void *p = sd ? n->rn_right : n->rn_left;
      ASSERT_FALSE((n->rn_flags & lf) && (n->rn_flags & ef));
      if (n->rn_flags & ef) {
        // A node without a chain exists only to part two sides, so neither may be empty. On a node
        // with a chain, the pointer of an empty side leads back to that chain.
        ASSERT_TRUE(holds) << "an empty side on a branch-only node";
        ASSERT_EQ(p, n->rn_chain);
      } else if (n->rn_flags & lf) {
        auto *h = static_cast<rtentry_t *>(p);
        ASSERT_GT(h->rt_plen, n->rn_bit);
        ASSERT_EQ(bit_of(key_of(h), n->rn_bit), sd);
        ASSERT_EQ(key_of(h) & mask_of(n->rn_bit), path & mask_of(n->rn_bit));
        check_chain(s, h, n, c);
      } else {
        auto *ch = static_cast<rnode *>(p);
        // Child nodes store only a bit number and no key. The first route below the child supplies
        // one, to check the side and to serve as the path further down.
        uint32_t rep = key_of(first_route(ch));
        ASSERT_EQ(bit_of(rep, n->rn_bit), sd);
        check_node(s, ch, n, n->rn_bit + 1, rep, c);
      }
    }
  }
  // Takes the node's own chain if there is one, else goes left, or right where the left side is
  // empty. It relies on a node without a chain having something below it.
  static rtentry_t *first_route(rnode *n) {
    for (;;) {
      if ((n->rn_flags & RNF_CHAIN) && n->rn_chain) return n->rn_chain;
      int sd = (n->rn_flags & RNF_LEMPTY) ? 1 : 0;
      if (n->rn_flags & (sd ? RNF_RLEAF : RNF_LLEAF)) return static_cast<rtentry_t *>(sd ? n->rn_right : n->rn_left);
      n = static_cast<rnode *>(sd ? n->rn_right : n->rn_left);
    }
  }

  // Every entry of the first-byte cache as the tree now stands: its start
  // is the deepest node testing a bit below 8 on the byte's path, its
  // covering route the longest usable chain head of at most 8 bits that
  // covers the byte.
  void check_cache(int s) {
    rtb &tb = side[s].tb;
    ASSERT_NE(tb.rtb_cache, nullptr);
    // Only routes of at most 8 bits can cover a first byte.
    std::vector<Model::Entry> shorts;
    for (const Model::Entry &e : m.walk_entries())
      if (e.second->plen <= 8) shorts.push_back(e);
    for (uint32_t b = 0; b < 256; b++) {
      rnode *start = tb.rtb_root;
      // Retraces the descent for this byte. The node is noted before its side is looked at, so a
      // path that ends at a leaf or an empty side keeps that node; the root is the start when
      // nothing deeper tests a bit below 8.
      for (rnode *n = tb.rtb_root; n->rn_bit < 8;) {
        start = n;
        int sd = bit_of(b << 24, n->rn_bit);
        if (n->rn_flags & (sd ? RNF_RLEAF | RNF_REMPTY : RNF_LLEAF | RNF_LEMPTY)) break;
        n = static_cast<rnode *>(sd ? n->rn_right : n->rn_left);
      }
      ASSERT_EQ(tb.rtb_cache[b].rc_start, start) << "start of byte " << b;
      int cover = -1;
      // As in a lookup, the first chain with an odd head wins, so a longer route of even type does
      // not become the cover.
      for (auto &chain : m.covering_among(shorts, b << 24, 8))
        if (m.routes.at(chain[0]).type & 1) {
          cover = chain[0];
          break;
        }
      ASSERT_EQ(side[s].id_of(tb.rtb_cache[b].rc_cover), cover) << "covering route of byte " << b;
    }
  }

  // Runs on both tables after each step. The generator is shared with the steps, so a check that
  // draws one number more or less changes the rest of the run.
  void check_all(std::mt19937 &rng) {
    std::vector<int> order = m.walk();
    for (int s = 0; s < 2; s++) {
      SCOPED_TRACE(s ? "with cache" : "without cache");
      rtb &tb = side[s].tb;
      Counts c;
      check_node(s, tb.rtb_root, nullptr, 0, 0, c);
      // A fatal gtest check leaves only the function it stands in. The caller has to ask and stop
      // too, or it would go on with a broken tree.
      if (HasFatalFailure()) return;
      if (s == 1) check_cache(s);
      if (HasFatalFailure()) return;
      // Must stand in the order of the table's counters: nodes, routes, clones, interface clones,
      // branch nodes, nodes with a chain.
      const uint32_t want[] = {c.nodes, c.routes, c.clones, c.ifclones, c.branch, c.holding};
      for (int i = 0; i < RTB_NCOUNTERS; i++) ASSERT_EQ(tb.rtb_counters[i], want[i]) << "counter " << i;
      // Walk order and every walk mode.
      std::vector<int> got;
      // Stepping from null with a last argument of 0 visits every route, also those behind a chain
      // head, so the result must equal the complete order.
      for (rtentry_t *r = rn_getnext(&tb, nullptr, 0); r; r = rn_getnext(&tb, r, 0)) got.push_back(side[s].id_of(r));
      ASSERT_EQ(got, order);
      check_walks(s, rng);
      // Lookups, matches and finds.
      for (int i = 0; i < 16; i++) {
        uint32_t key = rng();
        // A fully random key would hit little but the default route, so every second probe takes
        // an existing prefix and fills in random bits behind it.
        if (i % 2 && !order.empty()) {
          const MRoute &r = m.routes.at(order[rng() % order.size()]);
          key = r.key | (rng() & ~mask_of(r.plen));
        }
        uint8_t k[4];
        put_key(k, key);
        ASSERT_EQ(side[s].id_of(rn_lookup(&tb, k)), lookup(key)) << std::hex << key;
        int len = static_cast<int>(rng() % 33);
        uint32_t ifx = rng() % 4;
        // Modes 6 and 8 are no match modes to the model, which expects them to find nothing. The
        // tree gets the unmasked key and so has to ignore the bits beyond len by itself.
        for (int mode = 0; mode <= 8; mode++)
          ASSERT_EQ(side[s].id_of(rn_match(&tb, mode, static_cast<uint16_t>(len), k, ifx)),
                    match(s, mode, len, key & mask_of(len), ifx))
              << "mode " << mode << " len " << len << " key " << std::hex << key;
        // One draw per statement: the run is the same whatever order a
        // compiler evaluates arguments in.
        int sub = static_cast<int>(rng() % 3);
        int kind = static_cast<int>(rng() % 3) - 1;
        uint32_t find_ifx = rng() % 4;
        int type = static_cast<int>(rng() % 16);
        check_findnext(s, key & mask_of(len), len, type, find_ifx, kind, sub);
      }
      std::map<int, int> tied;  // parent id -> clones tied to it
      std::map<int, int> parent;
      // Works out the parents once per table. A clone that fits under nothing gets -1 and is
      // counted for no route.
      for (auto &[cid, cr] : m.routes)
        if (cr.type == 13 || cr.type == 14) {
          parent[cid] = parent_of(cid);
          if (parent[cid] >= 0) tied[parent[cid]]++;
        }
      for (int id : order) {
        const MRoute &r = m.routes.at(id);
        uint8_t k[4];
        put_key(k, r.key);
        // Equal routes can exist more than once and the find may return any of them, so the fields
        // are compared below and not the ids.
        rtentry_t *f = rn_find(&tb, static_cast<uint16_t>(r.plen), k, r.type, r.ifindex,
                               r.kind < 0 ? 0 : r.kind, r.kind < 0 ? 0 : r.subkey);
        ASSERT_NE(f, nullptr);
        const MRoute &fr = m.routes.at(side[s].id_of(f));
        ASSERT_TRUE(fr.key == r.key && fr.plen == r.plen && fr.type == r.type && fr.ifindex == r.ifindex);
        const rtentry_t *rt = side[s].rts.at(id);
        // The same field is read in two ways: on a clone it is 1 when tied and 0 when not, on
        // another route it is the number of clones tied to it.
        if (r.type == 13 || r.type == 14)
          ASSERT_EQ(rt->rt_clones, parent[id] >= 0 ? 1 : 0) << "clone " << id;
        else
          ASSERT_EQ(rt->rt_clones, tied[id]) << "parent " << id;
      }
    }
  }

  void check_findnext(int s, uint32_t key, int len, int type, uint32_t ifx, int kind, int sub) {
    // The first route after the described position in walk order.
    MRoute d{key, len, type, ifx, kind, kind < 0 ? 0 : sub, 0};
    int want = -1;
    for (int id : m.walk()) {
      const MRoute &r = m.routes.at(id);
      bool after;
      // The described position need not exist in the table. On another prefix the walk order
      // decides. On the same one the chain order does, but a type above 13 skips what is left of
      // that chain.
      if (r.plen != len || r.key != key)
        after = prefix_before(key, len, r.key, r.plen);
      else
        after = type <= 13 && chain_less(d, r);
      if (after) {
        want = id;
        break;
      }
    }
    uint8_t k[4];
    put_key(k, key);
    rtentry_t *got = rn_findnext(&side[s].tb, static_cast<uint16_t>(len), k, type, ifx,
                                 kind < 0 ? 0 : kind, kind < 0 ? 0 : sub);
    ASSERT_EQ(side[s].id_of(got), want) << "findnext " << std::hex << key << "/" << std::dec << len
                                        << " type " << type;
  }

  void check_walks(int s, std::mt19937 &rng) {
    std::vector<int> order = m.walk();
    // The first round walks the whole table, the second only what lies below one route.
    for (int trial = 0; trial < 2; trial++) {
      // From the top, or below a route that holds a node.
      rtentry_t *start = nullptr;
      if (trial == 1) {
        std::vector<rtentry_t *> holders;
        // A walk below a route starts at the node that holds it. A route hanging as a leaf has
        // none, so it is passed over. The default route holds the root, so the list is never
        // empty.
        for (int id : order) {
          rtentry_t *rt = side[s].rts.at(id);
          auto *n = static_cast<rnode *>(rt->rt_node);
          if ((n->rn_flags & RNF_CHAIN) && n->rn_bit == rt->rt_plen) holders.push_back(rt);
        }
        start = holders[rng() % holders.size()];
      }
      uint32_t ifx = rng() % 3;
      for (int mode = 0; mode <= 7; mode++) {
        std::vector<int> want;
        // No prefix has length -1, so the first route of the walk counts as the head of its chain.
        int prev_plen = -1;
        uint32_t prev_key = 0;
        for (int id : order) {
          const MRoute &r = m.routes.at(id);
          bool head = !(r.plen == prev_plen && r.key == prev_key);
          prev_plen = r.plen;
          prev_key = r.key;
          if (start) {
            const MRoute &sr = m.routes.at(side[s].id_of(start));
            // Only longer prefixes inside the start's are wanted; the start itself and the other
            // routes of its prefix are not visited.
            if (r.plen <= sr.plen || !covers(sr.key, sr.plen, r.key, r.plen)) continue;
          }
          const rnh_t *nh = side[s].rts.at(id)->rt_nh;
          bool ifm = ifx == 0 || r.ifindex == ifx;
          bool sel = false;
          // Mode 7 has no case, so the walk is expected to visit nothing in that mode.
          switch (mode) {
            case 0: sel = head; break;
            case 1: sel = head && (r.type & 1); break;
            case 2: sel = head && clonable(r.type); break;
            case 4: sel = true; break;
            case 6: sel = r.type == 13 || (r.type == 14 && ifm); break;
            case 3: sel = ifroute(r.type) && ifm; break;
            // Narrower than mode 5 of a match: only next-hop types 11 and 12 count, and the
            // interface must fit as well, with no exception for a route without one.
            case 5: sel = (ifroute(r.type) && ifm) || (nh && ifm && (nh->rnh_type == 11 || nh->rnh_type == 12)); break;
          }
          if (sel) want.push_back(id);
        }
        std::vector<const rtentry_t *> seen;
        (void)rn_walk(&side[s].tb, start, mode, ifx, nullptr,
                      [](void *a, rtentry_t *rt) {
                        static_cast<std::vector<const rtentry_t *> *>(a)->push_back(rt);
                        return 0;
                      },
                      &seen);
        std::vector<int> got;
        for (auto *rt : seen) got.push_back(side[s].id_of(rt));
        ASSERT_EQ(got, want) << "walk mode " << mode << (start ? " below a route" : "");
      }
    }
  }

  // ---- the operations, applied to both tables

  void op_add(MRoute r, rnh_t *nh) {
    // The model comes first because make reads it. Each side then gets a route object of its own
    // for the same id.
    int id = add_model(r);
    for (int s = 0; s < 2; s++) ASSERT_EQ(rn_add(&side[s].tb, make(s, id, nh)), 0);
  }
  void op_delete(int id) {
    for (int s = 0; s < 2; s++) {
      // The tree gives up the route before forget frees it. The model entry goes last, after both
      // sides are done.
      rn_delete(&side[s].tb, side[s].rts.at(id));
      forget(s, id);
    }
    m.routes.erase(id);
    m.changed();
  }
  void op_change(int id, int type) {
    // A copy, because the changed route is entered under a new id while the old entry still
    // exists. Both are needed until the two trees have swapped the routes.
    MRoute r = m.routes.at(id);
    r.type = type;
    int nid = add_model(r);
    for (int s = 0; s < 2; s++) {
      // The new route takes over the next hop of the old one, so only the type can differ. The old
      // route is freed after the tree has replaced it.
      rtentry_t *old = side[s].rts.at(id);
      rtentry_t *nrt = make(s, nid, old->rt_nh);
      rn_change(&side[s].tb, old, nrt);
      forget(s, id);
    }
    // An in-place change keeps the old route's place among equals.
    if (m.routes.at(id).type == type && type <= 3) m.routes.at(nid).seq = m.routes.at(id).seq;
    m.routes.erase(id);
    m.changed();
  }
  void op_retype(int id, int type) {
    for (int s = 0; s < 2; s++) rn_retype(&side[s].tb, side[s].rts.at(id), static_cast<uint8_t>(type));
    m.routes.at(id).type = type;
    // A retyped route is put in anew, so it goes before its equals, even if the new type is the
    // old one.
    m.routes.at(id).seq = ++m.seq;
    m.changed();
  }
};

TEST_F(route_tree, SeededRandomRunAgreesWithTheModel) {
  // The seed is fixed and the sequence of mt19937 is laid down by the C++ standard, so a failing
  // step number can be reached again.
  std::mt19937 rng(20261216);
  // Twelve random keys and two that share their first byte. Using so few makes prefixes nest and
  // collide, which is where chains and branch nodes come from.
  std::vector<uint32_t> bases;
  for (int i = 0; i < 12; i++) bases.push_back(rng());
  bases.push_back(0x0a000000);
  bases.push_back(0x0a010000);
  // Repeated lengths are drawn more often. Those from 6 to 9 lie around the first byte, where the
  // cached table starts its searches differently.
  const int lens[] = {1, 2, 3, 4, 6, 7, 8, 8, 9, 12, 16, 16, 20, 24, 24, 28, 30, 32, 32};
  for (int step = 0; step < 700; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<int> ids;
    for (auto &[id, r] : m.routes)
      if (id != 0) ids.push_back(id);
    int what = static_cast<int>(rng() % 10);
    // Adds in four of ten steps, and whenever fewer than 8 routes are left besides the default, so
    // that the other operations have something to pick from.
    if (ids.size() < 8 || what < 4) {
      MRoute r{};
      r.key = bases[rng() % bases.size()];
      if (rng() % 4 == 0) r.key ^= rng();
      r.plen = lens[rng() % std::size(lens)];
      r.type = static_cast<int>(rng() % 15);
      r.ifindex = rng() % 4;
      r.kind = rng() % 3 == 0 ? static_cast<int>(rng() % 3) : -1;
      r.subkey = static_cast<int>(rng() % 2);
      // Three of five draws give a next hop. Clones get none, since they are to take it from their
      // parent.
      int nh = static_cast<int>(rng() % 5);
      op_add(r, nh < 3 && r.type < 13 ? &g_nh[nh] : nullptr);
    } else if (what < 7) {
      op_delete(ids[rng() % ids.size()]);
    } else if (what < 9) {
      int id = ids[rng() % ids.size()];
      int t = m.routes.at(id).type;
      // Interface routes are retyped within 7 to 12, and types up to 6 are replaced, half the time
      // by the same type. Clones, 13 and 14, are left as they are in this step.
      if (ifroute(t))
        op_retype(id, 7 + static_cast<int>(rng() % 6));
      else if (t <= 12)
        op_change(id, rng() % 2 ? t : static_cast<int>(rng() % 13));
    } else {
      // A clone of a host under an existing route.
      const MRoute &p = m.routes.at(ids[rng() % ids.size()]);
      MRoute c{};
      // Up to 8 bits longer than the parent and never more than 32. With 0 added, the clone lands
      // on the parent's own prefix.
      c.plen = std::min(32, p.plen + static_cast<int>(rng() % 9));
      c.key = p.key | (rng() & ~mask_of(p.plen));
      c.type = rng() % 2 ? 13 : 14;
      c.ifindex = rng() % 3;
      c.kind = -1;
      op_add(c, nullptr);
    }
    if (HasFatalFailure()) return;
    check_all(rng);
    if (HasFatalFailure()) return;
  }
}

// A small table of IPv4 routes for the fixed cases.
struct Table {
  rtb tb{};
  explicit Table(int deftype, bool cache = false) {
    tb.rtb_af = 2;
    uint8_t z[4] = {};
    EXPECT_EQ(rn_init(&tb, cache ? RN_INIT_CACHE : 0,
                      rt_alloc(0, z, static_cast<uint8_t>(deftype), 0, 0, nullptr, nullptr)),
              0);
  }
  // Frees whatever routes a case leaves in the tree, so most cases need no cleanup of their own.
  ~Table() { rn_free(&tb, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr); }
  rtentry_t *add(uint32_t key, int plen, int type, uint32_t ifx = 0, rnh_t *nh = nullptr,
                 rt_data *rd = nullptr) {
    uint8_t k[4];
    put_key(k, key);
    rtentry_t *rt = rt_alloc(static_cast<uint16_t>(plen), k, static_cast<uint8_t>(type), ifx, 0, nh, rd);
    EXPECT_EQ(rn_add(&tb, rt), 0);
    return rt;
  }
  // The tree keeps a pointer to the route until it is deleted there, so freeing has to come
  // second.
  void del(rtentry_t *rt) {
    rn_delete(&tb, rt);
    rt_free(rt);
  }
  rtentry_t *lookup(uint32_t key) {
    uint8_t k[4];
    put_key(k, key);
    return rn_lookup(&tb, k);
  }
};

TEST(route_tree_cases, TheDefaultRouteAnswersByItsType) {
  // Type 5 is odd and answers each lookup nothing else covers; type 4 is even, so the same table
  // finds nothing.
  for (int type : {5, 4}) {
    Table t(type);
    rtentry_t *def = t.tb.rtb_root->rn_chain;
    EXPECT_EQ(t.lookup(0xc0a80101), type & 1 ? def : nullptr) << "type " << type;
    EXPECT_EQ(rtb_get_def_rt_nh_type(&t.tb), 1);  // no next hop
    // In counter order: 1 node, 1 route, no clones of either sort, no branch node, and 1 node with
    // a chain, which is the root with its default route.
    const uint32_t fresh[] = {1, 1, 0, 0, 0, 1};
    for (int i = 0; i < RTB_NCOUNTERS; i++) EXPECT_EQ(t.tb.rtb_counters[i], fresh[i]);
  }
}

TEST(route_tree_cases, TheLowerTypeHeadsTheChainAndForwards) {
  Table t(5, true);
  rtentry_t *r5 = t.add(0x0a000000, 8, 5);
  rtentry_t *r1 = t.add(0x0a000000, 8, 1);
  // The route added last is the head because 1 sorts before 5. Both types are odd, so the lookup
  // shows the order and not just which one is usable.
  EXPECT_EQ(rt_first(r5), r1);
  EXPECT_EQ(r1->rt_chain, r5);
  EXPECT_EQ(t.lookup(0x0a010203), r1);
}

TEST(route_tree_cases, TwoSixteensUnderAnEightShareABranchThatGoesWithThem) {
  Table t(5);
  rtentry_t *r8 = t.add(0x0a000000, 8, 1);
  uint32_t before[RTB_NCOUNTERS];
  std::copy(std::begin(t.tb.rtb_counters), std::end(t.tb.rtb_counters), before);
  // The second bytes are 00000001 and 00000010. They first differ in their seventh bit, which is
  // bit 8 + 6 = 14 of the address.
  rtentry_t *a = t.add(0x0a010000, 16, 1);
  rtentry_t *b = t.add(0x0a020000, 16, 1);
  // 10.1 and 10.2 part at bit 14, below the /8's node.
  auto *n8 = static_cast<rnode *>(r8->rt_node);
  // Read after both adds: the branch exists only once two routes need to be parted, and a then
  // hangs from it as a leaf.
  auto *branch = static_cast<rnode *>(a->rt_node);
  EXPECT_EQ(n8->rn_bit, 8);
  EXPECT_EQ(branch->rn_bit, 14);
  EXPECT_EQ(branch->rn_flags & RNF_CHAIN, 0);
  EXPECT_EQ(branch->rn_parent, n8);
  EXPECT_EQ(b->rt_node, branch);
  EXPECT_EQ(t.tb.rtb_counters[RTB_CNT_BRANCH], before[RTB_CNT_BRANCH] + 1);
  t.del(a);
  t.del(b);
  // With both sides gone the branch must go too. Comparing all the counters would also show a node
  // left behind elsewhere.
  for (int i = 0; i < RTB_NCOUNTERS; i++) EXPECT_EQ(t.tb.rtb_counters[i], before[i]) << i;
}

TEST(route_tree_cases, AFindByTwoTypesTakesEither) {
  Table t(5);
  uint8_t k[4];
  put_key(k, 0xc0a80000);
  rtentry_t *r9 = t.add(0xc0a80000, 24, 9);
  // The type argument holds two types, one in each four bits: 0x97 accepts 9 or 7.
  EXPECT_EQ(rn_find(&t.tb, 24, k, 0x97, 0, 0, 0), r9);
  t.del(r9);
  rtentry_t *r7 = t.add(0xc0a80000, 24, 7);
  EXPECT_EQ(rn_find(&t.tb, 24, k, 0x97, 0, 0, 0), r7);
  // 0x98 names 9 and 8, and a plain 9 only itself, so neither finds the route of type 7 that is
  // left.
  EXPECT_EQ(rn_find(&t.tb, 24, k, 0x98, 0, 0, 0), nullptr);
  EXPECT_EQ(rn_find(&t.tb, 24, k, 9, 0, 0, 0), nullptr);
}

TEST(route_tree_cases, RetypeStaysWithinTheInterfaceTypes) {
  Table t(5);
  rtentry_t *r = t.add(0xc0a80000, 24, 9);
  rn_retype(&t.tb, r, 12);
  EXPECT_EQ(r->rt_type, 12);
  EXPECT_EQ(t.lookup(0xc0a80001), t.tb.rtb_root->rn_chain);  // 12 is even: not forwarded
  rn_retype(&t.tb, r, 9);
  EXPECT_EQ(t.lookup(0xc0a80001), r);
  // 13 is a clone type, just past the interface range of 7 to 12, and the call panics. It does so
  // in a child process, so the table here is unchanged.
  EXPECT_DEATH(rn_retype(&t.tb, r, 13), "rn_retype inappropriate type");
}

// Matches of 8 bits or more and finds of 9 or more begin at the first-byte
// cache's start node; shorter ones at the root. Each step changes both a
// cached and an uncached table, then asks both the same questions around
// the byte boundary: the answers must be the ones listed and agree, for
// first bytes whose path has a start node below the root and for ones
// whose start is the root, while the routes of 8 bits or less that make
// those start nodes come and go.
TEST(route_tree_cases, CacheStartsAgreeAroundTheByteBoundary) {
  struct Twin {
    // The tables are built in place, which C++17 guarantees for this form of initialization. A
    // copied Table would free its routes twice.
    Table t[2] = {Table(RTT_PERMANENT, true), Table(RTT_PERMANENT, false)};
    std::map<std::string, rtentry_t *> by[2];
    std::map<const rtentry_t *, std::string> name[2];
    void add(const std::string &n, uint32_t key, int plen, int type) {
      for (int i = 0; i < 2; i++) {
        by[i][n] = t[i].add(key, plen, type);
        name[i][by[i][n]] = n;
      }
    }
    void del(const std::string &n) {
      for (int i = 0; i < 2; i++) {
        // The name is taken off while the pointer is still valid as a key, since del frees the
        // route.
        name[i].erase(by[i][n]);
        t[i].del(by[i][n]);
        by[i].erase(n);
      }
    }
    std::string named(int i, const rtentry_t *rt) {
      if (rt == nullptr) return "none";
      // The default route has no entry among the names, so it is recognized as the chain of the
      // root. A route that is neither named nor the default throws and fails the test.
      if (rt == t[i].tb.rtb_root->rn_chain && name[i].count(rt) == 0) return "default";
      return name[i].at(rt);
    }
  };
  enum op_kind { kAdd, kDel };
  // One question with the name of the expected route. The type is used only by exact finds;
  // matches leave it 0.
  struct ask {
    int mode;  // an rn_match mode, or -1 for an exact find of `type`
    int len;
    uint32_t key;
    int type;
    const char *want;
  };
  struct step {
    op_kind op;
    const char *name;
    uint32_t key;
    int plen, type;
    std::vector<ask> asks;
  };
  // The match modes are not negative, so -1 cannot be mistaken for one of them.
  constexpr int kFind = -1;
  // The steps build on each other, so the order matters. After 10/7 with type 2 is added, a head
  // match for 11 gives it, a usable match skips the even type and gives the default, and a daemon
  // match takes it as 2 is below 3. Once it is deleted, the daemon match gives none, because the
  // type of the default does not qualify.
  const std::vector<step> steps = {
      {kAdd, "10/8", 0x0a000000, 8, 1, {{RNM_HEAD, 8, 0x0a000000, 0, "10/8"}, {RNM_HEAD, 7, 0x0a000000, 0, "default"},
                                        {kFind, 8, 0x0a000000, 1, "10/8"}}},
      {kAdd, "10/7", 0x0a000000, 7, 2,
       {{RNM_HEAD, 7, 0x0b000000, 0, "10/7"},
        {RNM_HEAD, 8, 0x0b000000, 0, "10/7"},
        {RNM_USABLE, 8, 0x0b000000, 0, "default"},
        {RNM_DAEMON, 9, 0x0b800000, 0, "10/7"},
        {RNM_HEAD, 9, 0x0a800000, 0, "10/8"},
        {kFind, 7, 0x0a000000, 2, "10/7"},
        {kFind, 8, 0x0a000000, 1, "10/8"}}},
      {kAdd, "10.128/9", 0x0a800000, 9, 3,
       {{RNM_HEAD, 9, 0x0ac80000, 0, "10.128/9"},
        {RNM_HEAD, 8, 0x0ac80000, 0, "10/8"},
        {RNM_USABLE, 16, 0x0ac80000, 0, "10.128/9"},
        {RNM_CLONABLE, 9, 0x0ac80000, 0, "10.128/9"},
        {kFind, 9, 0x0a800000, 3, "10.128/9"},
        {kFind, 9, 0x0a000000, 3, "none"}}},
      {kAdd, "10.1/16", 0x0a010000, 16, 1,
       {{RNM_HEAD, 16, 0x0a010000, 0, "10.1/16"}, {RNM_HEAD, 15, 0x0a010000, 0, "10/8"},
        {kFind, 16, 0x0a010000, 1, "10.1/16"}}},
      // A first byte whose path ends at a leaf of the root: its start is
      // the root itself.
      {kAdd, "200.1/16", 0xc8010000, 16, 1,
       {{RNM_HEAD, 16, 0xc8010000, 0, "200.1/16"}, {RNM_HEAD, 8, 0xc8010000, 0, "default"},
        {RNM_HEAD, 16, 0xc9010000, 0, "default"}, {kFind, 16, 0xc8010000, 1, "200.1/16"},
        {kFind, 9, 0xc8000000, 1, "none"}}},
      // The /7 goes: the node that was the start of 10 and 11 goes with it.
      {kDel, "10/7", 0, 0, 0,
       {{RNM_HEAD, 8, 0x0b000000, 0, "default"}, {RNM_DAEMON, 9, 0x0b800000, 0, "none"},
        {RNM_HEAD, 9, 0x0ac80000, 0, "10.128/9"}, {RNM_HEAD, 16, 0x0a010000, 0, "10.1/16"},
        {kFind, 9, 0x0a800000, 3, "10.128/9"}}},
      // A /6 above 8..11 and a /8 beside the /8: new start nodes at bits 6
      // and 7.
      {kAdd, "8/6", 0x08000000, 6, 1,
       {{RNM_HEAD, 8, 0x09000000, 0, "8/6"}, {RNM_USABLE, 32, 0x0b010203, 0, "8/6"},
        {RNM_HEAD, 32, 0x0a800001, 0, "10.128/9"}, {kFind, 6, 0x08000000, 1, "8/6"}}},
      {kAdd, "11/8", 0x0b000000, 8, 5,
       {{RNM_HEAD, 8, 0x0b000000, 0, "11/8"}, {RNM_HEAD, 9, 0x0b800000, 0, "11/8"},
        {RNM_DAEMON, 9, 0x0b800000, 0, "8/6"}, {RNM_HEAD, 9, 0x0a800000, 0, "10.128/9"},
        {kFind, 8, 0x0b000000, 5, "11/8"},
        // A 6-bit find by a key of first byte 10, whose start node (the
        // branch at bit 7) lies below the /6: it begins at the root.
        {kFind, 6, 0x0a000000, 1, "8/6"}}},
      // The /8 that held the longer routes of 10 goes; they stay found.
      {kDel, "10/8", 0, 0, 0,
       {{RNM_HEAD, 8, 0x0a000000, 0, "8/6"}, {RNM_HEAD, 9, 0x0a000000, 0, "8/6"},
        {RNM_HEAD, 16, 0x0a010000, 0, "10.1/16"}, {RNM_HEAD, 9, 0x0a800000, 0, "10.128/9"},
        {kFind, 16, 0x0a010000, 1, "10.1/16"}, {kFind, 8, 0x0a000000, 1, "none"}}},
      {kDel, "8/6", 0, 0, 0,
       {{RNM_HEAD, 8, 0x09000000, 0, "default"}, {RNM_HEAD, 8, 0x0b000000, 0, "11/8"},
        {RNM_HEAD, 16, 0x0a010000, 0, "10.1/16"}, {kFind, 9, 0x0a800000, 3, "10.128/9"}}},
  };
  // Made once for all steps, so each question meets the nodes that the earlier adds and deletes
  // have left.
  Twin w;
  for (const step &st : steps) {
    SCOPED_TRACE(std::string(st.op == kAdd ? "add " : "delete ") + st.name);
    if (st.op == kAdd)
      w.add(st.name, st.key, st.plen, st.type);
    else
      w.del(st.name);
    for (const ask &a : st.asks) {
      uint8_t k[4];
      put_key(k, a.key);
      for (int i = 0; i < 2; i++) {
        rtb *tb = &w.t[i].tb;
        // Called through the operations stored in the table, whereas the sweep below uses the
        // functions by name.
        rtentry_t *got = a.mode == kFind
                             ? tb->rtb_ops->rn_find(tb, static_cast<uint16_t>(a.len), k, a.type, 0, 0, 0)
                             : tb->rtb_ops->rn_match(tb, a.mode, static_cast<uint16_t>(a.len), k, 0);
        EXPECT_EQ(w.named(i, got), a.want) << (i == 0 ? "with cache" : "without cache") << ": mode " << a.mode
                                           << " len " << a.len << " key " << std::hex << a.key;
      }
    }
    // Every first byte, at the lengths around the boundary, in every filter.
    for (uint32_t b = 0; b < 256; b++)
      for (int len : {7, 8, 9, 16, 32})
        for (int mode : {RNM_HEAD, RNM_USABLE, RNM_CLONABLE, RNM_DAEMON}) {
          uint8_t k[4];
          // Sets the first bit after the first byte, so that for byte 10 the sweep reaches the
          // 10.128/9 side. At lengths 7 and 8 that bit lies beyond the length and is ignored.
          put_key(k, b << 24 | 0x00800000);
          EXPECT_EQ(w.named(0, rn_match(&w.t[0].tb, mode, static_cast<uint16_t>(len), k, 0)),
                    w.named(1, rn_match(&w.t[1].tb, mode, static_cast<uint16_t>(len), k, 0)))
              << "byte " << b << " len " << len << " mode " << mode;
        }
  }
}

// A clone without a next hop takes its parent's; a more specific clonable
// route takes the clone over, and the clone's own change routine decides.
int g_changes;
rnh_t *g_offered;
// Stands in for the change routine of a clone: it notes how often it was asked and which next hop
// was offered, and declines it.
int count_change(rtb *, int, rtentry_t *, rnh_t *nh) {
  g_changes++;
  g_offered = nh;
  return 1;  // keep what the clone has
}

TEST(route_tree_cases, ClonesTakeTheirParentsNextHop) {
  Table t(5);
  rnh_t nh24{}, nh28{};
  // The next hops start with a count of 0, so the counts below are exactly the routes that hold
  // them: the /24 and then the clone make 2.
  nh24.rnh_type = nh28.rnh_type = RNH_UNICAST;
  rtentry_t *p24 = t.add(0xc0a80000, 24, 1, 0, &nh24);
  rtentry_t *c = t.add(0xc0a80011, 32, 13);
  EXPECT_EQ(c->rt_nh, &nh24);
  EXPECT_EQ(nh24.rnh_refcnt, 2u);
  EXPECT_EQ(p24->rt_clones, 1);
  rt_data rd{};
  rd.rtd_clone_change = count_change;
  // This clone has no next hop either, yet its routine is asked already when it is first tied,
  // with the next hop of the /24 on offer.
  rtentry_t *asks = t.add(0xc0a80012, 32, 13, 0, nullptr, &rd);
  EXPECT_EQ(g_changes, 1);
  EXPECT_EQ(g_offered, &nh24);
  rtentry_t *p28 = t.add(0xc0a80010, 28, 1, 0, &nh28);
  EXPECT_EQ(p24->rt_clones, 0);
  EXPECT_EQ(p28->rt_clones, 2);
  EXPECT_EQ(c->rt_nh, &nh24) << "a clone with a next hop that does not ask keeps it";
  EXPECT_EQ(g_changes, 2);
  EXPECT_EQ(g_offered, &nh28);
  // With the /28 gone, its clones fall back to the next covering route, the /24.
  t.del(p28);
  EXPECT_EQ(p24->rt_clones, 2);
  // The routes using local records are deleted by hand. The records were declared after the table
  // and so end before its destructor runs, which would otherwise free routes that still point at
  // them.
  t.del(asks);
  t.del(c);
  EXPECT_EQ(p24->rt_clones, 0);
  // The clone gave back its reference when it was deleted, so only the one held by the /24 is
  // left.
  EXPECT_EQ(nh24.rnh_refcnt, 1u);
  t.del(p24);
}

}  // namespace
