/*
 * Supplies one complete filter program and a table of edits to it, each paired with a check
 * number. base_program writes its code by hand, lets compile_trie append the trie, and then adds
 * the tail words, whose positions depend on the trie's length. The edits address code words and
 * actions by fixed index, so a change to the program's layout must be carried over to them.
 */
#include "dfw_programs.h"

#include "net/dfw.h"

namespace dfwb {

// A program that uses every section and opcode kind (chip 0, 29-byte key:
// destination at 8, source at 12, protocol at 16, transport bytes 17-20).
Program base_program() {
  Program p;
  p.name = "base";
  // Skips are word counts: taken from the next word, the 10 in word 0 leads to word 11, the udp
  // test.
  p.code = {
      cmp8(16, 0, false, 6, 10),   // 0: tcp?
      mcmp16(17, 0, false, 8),     // 1: source port 80
      (80u << 16) | 0,             // 2
      mcmp32(8, 0, false, 5),      // 3: destination
      0x0a000001, 0,               // 4, 5
      cmp16(1, false, 0, 4),       // 6: base 8
      mcmp8(0, false, 0xff, 0, 3), // 7
      cmp32(12, 0, false, 3),      // 8: source
      0xc0a80001,                  // 9
      term(0),                     // 10
      cmp8(16, 0, false, 17, 1),   // 11: udp?
      term(1),                     // 12
      0,                           // 13: trie over the source
      0,                           // 14: jump over the trie
  };
  std::vector<uint32_t> results;
  // Words 13 and 14 must already exist. The root goes at 15 and 16 and the leaves at 17-18 and
  // 19-20, so results[0] is 17 and the tail starts at 21.
  compile_trie(p.code, 13, 12, {{0x0a000000, 8, term(5)}, {0xc0a80000, 16, kTermNone}}, false,
               &results);
  uint32_t tail = static_cast<uint32_t>(p.code.size());
  // The skip counts from word 15: 21 - 15 = 6.
  p.code[14] = jump(0, tail - 15);
  p.code.push_back(term(2));   // tail: routing instance
  p.code.push_back(term(3));   // continue
  p.code.push_back(term(4));   // reject
  p.code.push_back(kTermNone);
  p.entries = {tail + 1, tail + 3};
  // Each term_word is the position of the term() word that names this action, for example 10 for
  // action 0 and 17 for action 5.
  p.actions = {
      {.code = 0, .flags = DFW_AF_COUNT, .counter = 0, .term_word = 10},
      {.code = 1, .flags = DFW_AF_POLICE, .policer = 0, .term_word = 12},
      {.code = 3, .ri = 0, .term_word = tail},
      {.code = 4, .cont = tail + 2, .term_word = tail + 1},
      {.code = 2, .arg = 255, .term_word = tail + 2},
      {.code = 1, .arg = 7, .term_word = results[0]},
  };
  p.counters = {{"c0", 5, 6}};
  p.policers = {{"p0", 1000, 1500}};
  p.ris = {{1, "vrf"}};
  return p;
}

// The edits rely on base_program's numbers. For check 29, word 16 becomes a leaf field with skip
// 0, which leads to 17, where word 15's skip of 1 already leads.
const std::vector<Mutation> &mutations() {
  static const std::vector<Mutation> m = {
      {6, [](Program &p) { p.version = 3; }},
      {7, [](Program &p) { p.magic = 0x12345678; }},
      {8, [](Program &p) { p.extra_tail = 4; }},
      {9, [](Program &p) { p.ri_extra = 1; }},
      {10, [](Program &p) { p.code.clear(); }},
      {11, [](Program &p) { p.actions[0].code = 7; }},
      {11, [](Program &p) { p.actions[2].ri = 1; }},
      {12, [](Program &p) { p.actions[0].counter = 5; }},
      {13, [](Program &p) { p.actions[1].policer = 3; }},
      {14, [](Program &p) { p.actions[0].raw_offset = static_cast<int32_t>(p.code.size() * 4); }},
      {14, [](Program &p) { p.actions[3].cont = static_cast<uint32_t>(p.code.size()); }},
      {14, [](Program &p) { p.entries[0] = static_cast<uint32_t>(p.code.size()); }},
      {15, [](Program &p) { p.actions[0].term_word = 0; }},
      {16, [](Program &p) { p.actions[1].term_word = 10; }},
      {17, [](Program &p) { p.entries.pop_back(); }},
      {18, [](Program &p) { p.code[14] = jump(0, 0); }},
      {19, [](Program &p) { p.code.back() = cmp32(0, 0, false, 0); }},
      {20, [](Program &p) { p.actions[3].cont = 2; }},
      {21, [](Program &p) { p.code[0] = cmp8(29, 0, false, 6, 10); }},
      {22, [](Program &p) { p.code[11] = cmp8(16, 0, false, 17, 4000); }},
      {23, [](Program &p) { p.code[14] = jump(0, 2); }},
      {24, [](Program &p) { p.code[10] |= 0x30; }},
      {25, [](Program &p) { p.code[13] = trie(12, node_field(200, 0, 1)); }},
      {26, [](Program &p) { p.code[13] = trie(12, node_field(0, 0, 1000)); }},
      {28, [](Program &p) { p.code[11] = cmp8(16, 0, false, 17, 3); }},
      {29, [](Program &p) { p.code[16] = node_field(8, 2, 0); }},
      {30, [](Program &p) {
         // Action 5 has to go first, because its term_word still names word 17, which the next
         // line turns into a compare.
         p.actions.pop_back();
         p.code[17] = 1;
       }},
  };
  return m;
}

}  // namespace dfwb
