#pragma once
// A small assembler for filter program images, as the user-space filter
// compiler writes them: a model of the sections, instruction encoders, a
// prefix-trie compiler, and the image writer (host or swapped byte order).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dfwb {

struct Action {
  uint8_t code = 0, arg = 0, flags = 0, flags2 = 0;
  uint32_t cont = 0, counter = 0, policer = 0, ri = 0;
  uint32_t term_word = 0;  // written as a byte offset at 40
  int32_t raw_offset = -1; // when set, written at 40 instead of term_word * 4
};

struct Counter {
  std::string name;
  uint32_t packets = 0, bytes = 0;
};

struct Policer {
  std::string name;
  uint64_t rate = 0, burst = 0;
  uint8_t nodiscard = 0, flags = 0;
};

struct Ri {
  uint8_t kind = 0;
  std::string name;
};

struct Program {
  uint32_t magic = 0xfed2beef;
  uint8_t kind = 0, version = 2, chip = 0, flags = 0, clear_named = 0, proto = 2;
  std::string name = "f";
  uint8_t digest[16] = {};
  std::vector<Action> actions;
  std::vector<Ri> ris;
  std::vector<Counter> counters;
  std::vector<Policer> policers;
  std::vector<uint8_t> sec5, sec6, sec8;
  std::vector<uint32_t> entries;
  std::vector<uint32_t> code;
  std::vector<uint32_t> trailer;
  int ri_extra = 0;  // bytes added to the routing-instance size word only
  int extra_tail = 0;

  std::vector<uint8_t> image(bool swapped = false) const;
};

// ---- Instruction encoders ----
inline uint32_t jump(uint32_t base, uint32_t skip) { return (base << 4) | (skip << 10); }
inline uint32_t term(uint32_t action) { return (action << 10) | 8; }
constexpr uint32_t kTermNone = 4;
// how: 0 equal, 1 greater, 2 any, 3 all.
inline uint32_t cmp8(uint32_t off, uint32_t how, bool inv, uint32_t val, uint32_t skip) {
  return 1 | how << 3 | (inv ? 0x20u : 0) | off << 6 | skip << 12 | val << 24;
}
inline uint32_t cmp16(uint32_t how, bool inv, uint32_t val, uint32_t skip) {
  return 2 | how << 3 | (inv ? 0x20u : 0) | skip << 6 | val << 16;
}
inline uint32_t cmp32(uint32_t off, uint32_t how, bool inv, uint32_t skip) {
  return 3 | how << 3 | (inv ? 0x20u : 0) | off << 6 | skip << 12;
}
inline uint32_t mcmp8(uint32_t how, bool inv, uint32_t mask, uint32_t val, uint32_t skip) {
  return 5 | how << 3 | (inv ? 0x20u : 0) | skip << 6 | mask << 16 | val << 24;
}
inline uint32_t mcmp16(uint32_t off, uint32_t how, bool inv, uint32_t skip) {
  return 6 | how << 3 | (inv ? 0x20u : 0) | off << 6 | skip << 12;
}
inline uint32_t mcmp32(uint32_t off, uint32_t how, bool inv, uint32_t skip) {
  return 7 | how << 3 | (inv ? 0x20u : 0) | off << 6 | skip << 12;
}
inline uint32_t node_field(uint32_t index, uint32_t kind, uint32_t skip) {
  return index | kind << 9 | skip << 11;
}
inline uint32_t trie(uint32_t base, uint32_t root_field) { return 4 | 8 | base << 4 | root_field << 10; }

// ---- Prefix tries ----

struct Prefix {
  uint32_t value;   // left-aligned
  uint32_t len;     // 0-32
  uint32_t result;  // result word (a terminal, or another result form)
};

// Compiles prefixes into a trie whose opcode word goes at `at` in code
// (code must already hold words up to at + 1: the opcode and the word that
// follows it). The trie's words are appended to code; `result_words`
// receives, per prefix, the position of its result word. With kind3 the
// compiler uses four-way nodes where it can.
void compile_trie(std::vector<uint32_t> &code, uint32_t at, uint32_t base,
                  const std::vector<Prefix> &prefixes, bool kind3,
                  std::vector<uint32_t> *result_words);

// Longest matching prefix of a 32-bit key, -1 when none.
int naive_lpm(const std::vector<Prefix> &prefixes, uint32_t key);

}  // namespace dfwb
