/*
 * Turns a filter program model into image bytes and compiles prefix lists into trie words for its
 * code section. Program::image writes a 344-byte header holding the section sizes, then the
 * sections themselves, so every record must come out at the length its size was computed from.
 * compile_trie works in two passes: build makes a tree of nodes, and layout appends that tree to
 * the code, linking the nodes by relative skips. naive_lpm gets a longest match by a plain scan,
 * without any trie.
 */
#include "dfw_builder.h"

#include <functional>
#include <memory>

namespace dfwb {
namespace {

struct Writer {
  std::vector<uint8_t> b;
  bool swapped;
  void u8(uint8_t v) { b.push_back(v); }
  // Bytes leave lowest first, so swapping beforehand gives big-endian output: 0x01020304 is
  // written 01 02 03 04 when swapped, 04 03 02 01 otherwise.
  void u32(uint32_t v) {
    if (swapped) v = __builtin_bswap32(v);
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    // Two u32 calls with the low half first would put the halves of a big-endian value in the
    // wrong order.
    if (swapped) {
      v = __builtin_bswap64(v);
      for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
      return;
    }
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void bytes(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
  }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
  // Fills exactly room bytes: a longer name is cut, a shorter one zero-padded, and one of exactly
  // room bytes gets no terminator.
  void name(const std::string &s, size_t room) {
    bytes(s.data(), s.size() < room ? s.size() : room);
    if (s.size() < room) zeros(room - s.size());
  }
};

}  // namespace

std::vector<uint8_t> Program::image(bool swapped) const {
  Writer w{{}, swapped};
  // Each factor is the byte length of one record written below, such as 4 + 1 + 128 = 133 for an
  // Ri, so the two must change together.
  uint32_t sizes[10] = {
      static_cast<uint32_t>(actions.size() * 52),
      static_cast<uint32_t>(ris.size() * 133 + ri_extra),
      static_cast<uint32_t>(counters.size() * 144),
      static_cast<uint32_t>(policers.size() * 176),
      static_cast<uint32_t>(sec5.size()),
      static_cast<uint32_t>(sec6.size()),
      static_cast<uint32_t>(entries.size() * 4),
      static_cast<uint32_t>(sec8.size()),
      static_cast<uint32_t>(code.size() * 4),
      static_cast<uint32_t>(trailer.size() * 4),
  };
  w.u32(magic);
  w.u8(kind);
  w.u8(static_cast<uint8_t>(version | chip << 4));
  w.u8(flags);
  w.u8(static_cast<uint8_t>(name.size()));
  w.u8(0);
  w.u8(clear_named);
  w.u8(proto);
  w.name(name, 128);
  w.bytes(digest, 16);
  // 4 + 7 + 128 + 16 + 129 bytes bring the first size word to offset 284.
  w.zeros(129);
  // Header words in header order: 284 actions, 288 ri, 292, 296, 300 sec6,
  // 304 counters, 308 policers, 312 sec5, 316 entries, 320 sec8, 324,
  // 328 code, 332 trailer, 336, 340.
  w.u32(sizes[0]);
  w.u32(sizes[1]);
  w.u32(0);
  w.u32(0);
  w.u32(sizes[5]);
  w.u32(sizes[2]);
  w.u32(sizes[3]);
  w.u32(sizes[4]);
  w.u32(sizes[6]);
  w.u32(sizes[7]);
  w.u32(0);
  w.u32(sizes[8]);
  w.u32(sizes[9]);
  w.u32(0);
  w.u32(0);
  // The sections follow in the order of sizes[], which is not the order of the header words.
  for (const Action &a : actions) {
    w.u8(a.code);
    w.zeros(3);
    w.u8(a.arg);
    w.zeros(3);
    w.u32(static_cast<uint32_t>(a.flags) | static_cast<uint32_t>(a.flags2) << 8);
    w.u32(a.cont);
    w.u32(a.counter);
    w.u32(a.policer);
    w.u32(a.ri);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.u32(a.raw_offset >= 0 ? static_cast<uint32_t>(a.raw_offset) : a.term_word * 4);
    w.u32(0);
    w.u32(0);
  }
  for (const Ri &r : ris) {
    w.zeros(4);
    w.u8(r.kind);
    w.name(r.name, 128);
  }
  for (const Counter &c : counters) {
    w.zeros(3);
    w.u8(static_cast<uint8_t>(c.name.size()));
    w.name(c.name, 128);
    w.u32(c.packets);
    w.u32(c.bytes);
    w.u32(0);
  }
  for (const Policer &p : policers) {
    w.u64(p.rate);
    w.u64(p.burst);
    w.u32(0);
    w.zeros(7);
    w.u8(static_cast<uint8_t>(p.name.size()));
    w.name(p.name, 128);
    w.u8(p.nodiscard);
    w.u8(0);
    w.u8(p.flags);
    w.zeros(17);
  }
  w.bytes(sec5.data(), sec5.size());
  w.bytes(sec6.data(), sec6.size());
  for (uint32_t e : entries) w.u32(e);
  w.bytes(sec8.data(), sec8.size());
  for (uint32_t c : code) w.u32(c);
  for (uint32_t t : trailer) w.u32(t);
  // ri_extra enlarged a size word, so padding by it keeps the total equal to the sizes; extra_tail
  // makes the image longer than they say.
  w.zeros(static_cast<size_t>(ri_extra + extra_tail));
  return w.b;
}

namespace {

// Bit 0 is the most significant, matching left-aligned prefixes.
inline bool bit(uint32_t v, uint32_t i) { return (v >> (31 - i)) & 1; }

// Kind 0 branches on bit index, 1 does so and also holds a prefix ending there, 2 is a leaf whose
// index is the prefix length, and 3 branches on two bits.
struct Node {
  uint32_t kind = 0, index = 0;
  int own = -1;  // prefix of a candidate or leaf
  std::unique_ptr<Node> child[4];
};

// Every prefix in set has length d or more and agrees with the others in its first d bits. Of
// duplicates, the last one is kept.
std::unique_ptr<Node> build(const std::vector<Prefix> &all, const std::vector<int> &set, uint32_t d,
                            bool kind3) {
  if (set.empty()) return nullptr;
  auto n = std::make_unique<Node>();
  int own = -1;
  std::vector<int> rest;
  for (int i : set) {
    if (all[i].len == d) own = i;
    else rest.push_back(i);
  }
  // A lone prefix becomes a leaf at once, even when longer than d; the bits passed over are
  // covered by the whole prefix stored in the leaf.
  if (set.size() == 1 || (rest.empty() && own >= 0)) {
    int p = set.size() == 1 ? set[0] : own;
    n->kind = 2;
    n->index = all[p].len;
    n->own = p;
    return n;
  }
  bool no_next = true;
  for (int i : rest)
    if (all[i].len == d + 1) no_next = false;
  // A four-way node consumes bits d and d + 1 and holds no prefix, so none may end at d or d + 1.
  if (own < 0 && kind3 && no_next && d + 1 < 32) {
    n->kind = 3;
    n->index = d;
    std::vector<int> s[4];
    for (int i : rest) s[(bit(all[i].value, d) ? 2 : 0) + (bit(all[i].value, d + 1) ? 1 : 0)].push_back(i);
    for (int k = 0; k < 4; k++) n->child[k] = build(all, s[k], d + 2, kind3);
    return n;
  }
  n->kind = own >= 0 ? 1 : 0;
  n->index = d;
  n->own = own;
  std::vector<int> s[2];
  for (int i : rest) s[bit(all[i].value, d) ? 1 : 0].push_back(i);
  for (int k = 0; k < 2; k++) n->child[k] = build(all, s[k], d + 1, kind3);
  return n;
}

// Lays out a node whose own word is followed by pos; returns its field.
uint32_t layout(std::vector<uint32_t> &code, const std::vector<Prefix> &all, const Node *n,
                uint32_t pos, std::vector<uint32_t> *results) {
  // An absent child is a field with all nine index bits set, kind 0 and skip 0.
  if (n == nullptr) return 511;
  uint32_t block = static_cast<uint32_t>(code.size());
  uint32_t nsucc = n->kind == 3 ? 4 : n->kind == 2 ? 0 : 2;
  // A held prefix takes its result word plus one value word, or no value word at length 0.
  uint32_t words = nsucc + (n->own >= 0 ? 1 + (all[n->own].len + 31) / 32 : 0);
  code.resize(code.size() + words, 0);
  if (n->own >= 0) {
    const Prefix &p = all[n->own];
    code[block + nsucc] = p.result;
    (*results)[n->own] = block + nsucc;
    // Length 32 is separate because shifting a 32-bit value by 32 is undefined; length 8 gives the
    // mask 0xff000000.
    if (p.len > 0) code[block + nsucc + 1] = p.value & (p.len == 32 ? ~0u : ~(~0u >> p.len));
  }
  for (uint32_t k = 0; k < nsucc; k++) {
    // The recursive call may reallocate code, so the field is stored by index only after it
    // returns.
    uint32_t f = layout(code, all, n->child[k].get(), block + k + 1, results);
    code[block + k] = f;
  }
  return node_field(n->index, n->kind, block - pos);
}

}  // namespace

void compile_trie(std::vector<uint32_t> &code, uint32_t at, uint32_t base,
                  const std::vector<Prefix> &prefixes, bool kind3,
                  std::vector<uint32_t> *result_words) {
  std::vector<int> set;
  for (size_t i = 0; i < prefixes.size(); i++) set.push_back(static_cast<int>(i));
  result_words->assign(prefixes.size(), 0);
  auto root = build(prefixes, set, 0, kind3);
  uint32_t f = layout(code, prefixes, root.get(), at + 1, result_words);
  // The field moves up ten more bits here, leaving 11 bits for the root's skip, which must
  // therefore stay below 2048.
  code[at] = trie(base, f);
}

int naive_lpm(const std::vector<Prefix> &prefixes, uint32_t key) {
  int best = -1;
  for (size_t i = 0; i < prefixes.size(); i++) {
    const Prefix &p = prefixes[i];
    uint32_t mask = p.len == 0 ? 0 : p.len == 32 ? ~0u : ~(~0u >> p.len);
    // The strict comparison keeps the first of several equal prefixes.
    if (((key ^ p.value) & mask) == 0 && (best < 0 || p.len > prefixes[best].len))
      best = static_cast<int>(i);
  }
  return best;
}

}  // namespace dfwb
