// The filter machine: every accepted opcode on both operand sides, the
// packet loads over flat buffers and split chains, and the validator's
// refusals.

#include "net/bpf_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/mbuf.h"

namespace {

using prog = std::vector<struct bpf_insn>;

// A 14-byte frame: two addresses and an Ethertype.
const u_char kFrame[14] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0a, 0x0b,
                           0x0c, 0x0d, 0x0e, 0x4f, 0x08, 0x00};

// The frame cut into mbufs at the given offsets (backing storage kept by the fixture).
struct chain {
  std::vector<struct mbuf> m;
  std::vector<u_char> bytes;
  chain(const u_char *p, size_t len, std::vector<size_t> cuts) : bytes(p, p + len) {
    cuts.push_back(len);
    m.resize(cuts.size());
    size_t at = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
      memset(&m[i], 0, sizeof m[i]);
      m[i].m_data = bytes.data() + at;
      m[i].m_len = static_cast<int32_t>(cuts[i] - at);
      m[i].m_next = i + 1 < cuts.size() ? &m[i + 1] : nullptr;
      at = cuts[i];
    }
  }
  const u_char *head() const { return reinterpret_cast<const u_char *>(&m[0]); }
};

u_int run_flat(const prog &p, const u_char *pkt = kFrame, u_int len = sizeof kFrame) {
  return bpf_filter(p.data(), pkt, len, len);
}

struct op_case {
  const char *name;
  prog p;
  u_int want;
};

// Each program sets its operands with immediate loads and returns A (or a
// constant), so the result is the operation's value worked out by hand.
#define LDA(v) BPF_STMT(BPF_LD | BPF_IMM, v)
#define LDX(v) BPF_STMT(BPF_LDX | BPF_IMM, v)
#define RETA BPF_STMT(BPF_RET | BPF_A, 0)
#define ALU_K(op, a, k) {LDA(a), BPF_STMT(BPF_ALU | (op) | BPF_K, k), RETA}
#define ALU_X(op, a, x) {LDA(a), LDX(x), BPF_STMT(BPF_ALU | (op) | BPF_X, 0), RETA}
#define JMP_K(op, a, k) {LDA(a), BPF_JUMP(BPF_JMP | (op) | BPF_K, k, 0, 1), BPF_STMT(BPF_RET | BPF_K, 1), \
                         BPF_STMT(BPF_RET | BPF_K, 2)}
#define JMP_X(op, a, x) {LDA(a), LDX(x), BPF_JUMP(BPF_JMP | (op) | BPF_X, 0, 0, 1), \
                         BPF_STMT(BPF_RET | BPF_K, 1), BPF_STMT(BPF_RET | BPF_K, 2)}

const op_case kOps[] = {
    {"ret_k", {BPF_STMT(0x06, 77)}, 77},
    {"ld_imm", {BPF_STMT(0x00, 0xdeadbeef), RETA}, 0xdeadbeef},
    {"ldx_imm_txa", {LDX(41), BPF_STMT(0x87, 0), RETA}, 41},
    {"tax", {LDA(9), BPF_STMT(0x07, 0), LDA(0), BPF_STMT(0x87, 0), RETA}, 9},
    {"st_ld_mem", {LDA(5), BPF_STMT(0x02, 15), LDA(0), BPF_STMT(0x60, 15), RETA}, 5},
    {"stx_ldx_mem", {LDX(6), BPF_STMT(0x03, 3), LDX(0), BPF_STMT(0x61, 3), BPF_STMT(0x87, 0), RETA}, 6},
    {"scratch_starts_zero", {LDA(5), BPF_STMT(0x60, 7), RETA}, 0},
    {"add_k_wraps", ALU_K(BPF_ADD, 0xffffffff, 2), 1},
    {"add_x_wraps", ALU_X(BPF_ADD, 0xfffffffe, 3), 1},
    {"sub_k_wraps", ALU_K(BPF_SUB, 1, 2), 0xffffffff},
    {"sub_x", ALU_X(BPF_SUB, 10, 3), 7},
    {"mul_k_wraps", ALU_K(BPF_MUL, 0x80000001, 2), 2},
    {"mul_x", ALU_X(BPF_MUL, 6, 7), 42},
    {"div_k", ALU_K(BPF_DIV, 0xffffffff, 16), 0x0fffffff},
    {"div_x", ALU_X(BPF_DIV, 100, 7), 14},
    {"div_x_zero_rejects", ALU_X(BPF_DIV, 100, 0), 0},
    {"or_k", ALU_K(BPF_OR, 0xf0, 0x0f), 0xff},
    {"or_x", ALU_X(BPF_OR, 0x100, 1), 0x101},
    {"and_k", ALU_K(BPF_AND, 0xff0f, 0x0ff0), 0x0f00},
    {"and_x", ALU_X(BPF_AND, 0x0c, 0x0a), 0x08},
    {"lsh_k", ALU_K(BPF_LSH, 1, 31), 0x80000000},
    {"lsh_k_33_is_1", ALU_K(BPF_LSH, 3, 33), 6},
    {"lsh_x_33_is_1", ALU_X(BPF_LSH, 3, 33), 6},
    {"rsh_k", ALU_K(BPF_RSH, 0x80000000, 31), 1},
    {"rsh_k_33_is_1", ALU_K(BPF_RSH, 0x80000000, 33), 0x40000000},
    {"rsh_x_32_is_0", ALU_X(BPF_RSH, 0x80000000, 32), 0x80000000},
    {"neg", {LDA(1), BPF_STMT(0x84, 0), RETA}, 0xffffffff},
    {"ja", {BPF_STMT(0x05, 1), BPF_STMT(0x06, 1), BPF_STMT(0x06, 2)}, 2},
    {"jeq_k_true", JMP_K(BPF_JEQ, 5, 5), 1},
    {"jeq_k_false", JMP_K(BPF_JEQ, 5, 6), 2},
    {"jeq_x_true", JMP_X(BPF_JEQ, 5, 5), 1},
    {"jeq_x_false", JMP_X(BPF_JEQ, 4, 5), 2},
    // Unsigned compares: 0x80000000 is above 1.
    {"jgt_k_unsigned", JMP_K(BPF_JGT, 0x80000000, 1), 1},
    {"jgt_k_equal", JMP_K(BPF_JGT, 5, 5), 2},
    {"jgt_x_unsigned", JMP_X(BPF_JGT, 0xffffffff, 0), 1},
    {"jgt_x_false", JMP_X(BPF_JGT, 1, 0x80000000), 2},
    {"jge_k_equal", JMP_K(BPF_JGE, 5, 5), 1},
    {"jge_k_below", JMP_K(BPF_JGE, 4, 5), 2},
    {"jge_x_unsigned", JMP_X(BPF_JGE, 0x80000000, 1), 1},
    {"jge_x_below", JMP_X(BPF_JGE, 1, 2), 2},
    {"jset_k", JMP_K(BPF_JSET, 0x12, 0x02), 1},
    {"jset_k_clear", JMP_K(BPF_JSET, 0x12, 0x01), 2},
    {"jset_x", JMP_X(BPF_JSET, 0x80000000, 0x80000000), 1},
    {"jset_x_clear", JMP_X(BPF_JSET, 0x40, 0x80), 2},
    {"ld_len", {BPF_STMT(0x80, 0), RETA}, 14},
    {"ldx_len", {BPF_STMT(0x81, 0), BPF_STMT(0x87, 0), RETA}, 14},
    {"ld_w_abs", {BPF_STMT(0x20, 2), RETA}, 0x03040506},
    {"ld_h_abs", {BPF_STMT(0x28, 12), RETA}, 0x0800},
    {"ld_b_abs", {BPF_STMT(0x30, 11), RETA}, 0x4f},
    {"ld_w_ind", {LDX(4), BPF_STMT(0x40, 2), RETA}, 0x0a0b0c0d},
    {"ld_h_ind", {LDX(10), BPF_STMT(0x48, 2), RETA}, 0x0800},
    {"ld_b_ind", {LDX(1), BPF_STMT(0x50, 0), RETA}, 0x02},
    {"ldx_msh", {BPF_STMT(0xb1, 11), BPF_STMT(0x87, 0), RETA}, 60},
    {"unknown_0x94_rejects", {LDA(7), BPF_STMT(0x94, 2), RETA}, 0},
    {"unknown_0xa4_rejects", {LDA(7), BPF_STMT(0xa4, 2), RETA}, 0},
};

class bpfOp : public ::testing::TestWithParam<op_case> {};

// Every accepted opcode, flat and over a chain cut into three pieces: the
// loads read the same bytes either way.
TEST_P(bpfOp, ComputesAndValidates) {
  const op_case &c = GetParam();
  EXPECT_EQ(bpf_validate(c.p.data(), static_cast<int>(c.p.size())), 1);
  EXPECT_EQ(run_flat(c.p), c.want);
  chain ch(kFrame, sizeof kFrame, {3, 9});
  EXPECT_EQ(bpf_filter(c.p.data(), ch.head(), sizeof kFrame, 0), c.want);
}

INSTANTIATE_TEST_SUITE_P(Opcodes, bpfOp, ::testing::ValuesIn(kOps),
                         [](const auto &info) { return std::string(info.param.name); });

struct load_case {
  const char *name;
  struct bpf_insn load;
  uint32_t x;
  u_int want;  // A; a case named "outside" must reject
};

// Loads at the edges of the 14-byte frame, direct and indexed. A rejected
// load returns 0 even though the program would return A | 0x10000 otherwise.
const load_case kLoads[] = {
    {"w_at_10_inside", BPF_STMT(0x20, 10), 0, 0x0e4f0800},
    {"w_at_11_outside", BPF_STMT(0x20, 11), 0, 0},
    {"w_at_12_outside", BPF_STMT(0x20, 12), 0, 0},
    {"h_at_12_inside", BPF_STMT(0x28, 12), 0, 0x0800},
    {"h_at_13_outside", BPF_STMT(0x28, 13), 0, 0},
    {"b_at_13_inside", BPF_STMT(0x30, 13), 0, 0x00},
    {"b_at_14_outside", BPF_STMT(0x30, 14), 0, 0},
    {"b_at_huge_outside", BPF_STMT(0x30, 0xffffffff), 0, 0},
    {"w_ind_inside", BPF_STMT(0x40, 4), 6, 0x0e4f0800},
    {"w_ind_outside", BPF_STMT(0x40, 4), 7, 0},
    {"h_ind_x_wraps_outside", BPF_STMT(0x48, 2), 0xfffffffe, 0},
    {"b_ind_k_wraps_outside", BPF_STMT(0x50, 0xffffffff), 1, 0},
    {"b_ind_last", BPF_STMT(0x50, 3), 10, 0x00},
    {"msh_outside", BPF_STMT(0xb1, 14), 0, 0},
};

class bpfLoad : public ::testing::TestWithParam<load_case> {};

TEST_P(bpfLoad, FlatAndEveryTwoPieceChain) {
  const load_case &c = GetParam();
  prog p = {LDX(c.x), c.load, BPF_STMT(BPF_ALU | BPF_OR | BPF_K, 0x10000), RETA};
  if (c.load.code == 0xb1) p = {c.load, BPF_STMT(0x87, 0), BPF_STMT(BPF_ALU | BPF_OR | BPF_K, 0x10000), RETA};
  u_int want = strstr(c.name, "outside") != nullptr ? 0 : (c.want | 0x10000);
  EXPECT_EQ(run_flat(p), want);
  for (size_t cut = 0; cut <= sizeof kFrame; cut++) {
    chain ch(kFrame, sizeof kFrame, {cut});
    EXPECT_EQ(bpf_filter(p.data(), ch.head(), sizeof kFrame, 0), want) << "cut after byte " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, bpfLoad, ::testing::ValuesIn(kLoads),
                         [](const auto &info) { return std::string(info.param.name); });

// A 16-bit load at 13 over a chain split after byte 13 joins the last byte of
// the first mbuf and the first of the second.
TEST(bpfChain, HalfWordAcrossTheSplit) {
  u_char pkt[16];
  memcpy(pkt, kFrame, 14);
  pkt[14] = 0x99;
  pkt[15] = 0x77;
  chain ch(pkt, sizeof pkt, {14});
  int err = 7;
  EXPECT_EQ(m_xhalf(&ch.m[0], 13, &err), 0x0099u);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(m_xword(&ch.m[0], 12, &err), 0x08009977u);
  EXPECT_EQ(err, 0);
  // Beyond the chain: the error flag and 0.
  EXPECT_EQ(m_xword(&ch.m[0], 13, &err), 0u);
  EXPECT_EQ(err, 1);
  err = 0;
  EXPECT_EQ(m_xhalf(&ch.m[0], 16, &err), 0u);
  EXPECT_EQ(err, 1);
  prog p = {BPF_STMT(0x28, 13), RETA};
  EXPECT_EQ(bpf_filter(p.data(), ch.head(), 16, 0), 0x0099u);
  // An empty mbuf in the middle is stepped over.
  chain gap(pkt, sizeof pkt, {13, 13, 14});
  EXPECT_EQ(bpf_filter(p.data(), gap.head(), 16, 0), 0x0099u);
  prog beyond = {BPF_STMT(0x30, 16), BPF_STMT(0x06, 1)};
  EXPECT_EQ(bpf_filter(beyond.data(), ch.head(), 16, 0), 0u);
}

TEST(bpfFilter, NullProgramAcceptsAll) {
  EXPECT_EQ(bpf_filter(nullptr, kFrame, 14, 14), 0xffffffffu);
  EXPECT_EQ(bpf_filter(nullptr, nullptr, 0, 0), 0xffffffffu);
}

// An unchecked program dividing by a constant zero loses the packet rather
// than faulting.
TEST(bpfFilter, DivideByConstantZeroUnvalidatedRejects) {
  prog p = {LDA(8), BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), RETA};
  EXPECT_EQ(run_flat(p), 0u);
}

struct refusal {
  const char *name;
  prog p;
};

const refusal kRefused[] = {
    {"no_final_return", {LDA(1)}},
    {"ends_in_load", {BPF_STMT(0x06, 1), BPF_STMT(0x20, 0)}},
    {"ja_past_end", {BPF_STMT(0x05, 1), BPF_STMT(0x06, 1)}},
    {"ja_as_last", {BPF_STMT(0x06, 1), BPF_STMT(0x05, 0)}},
    {"ja_huge", {BPF_STMT(0x05, 0xffffffff), BPF_STMT(0x06, 1)}},
    {"jt_past_end", {BPF_JUMP(0x15, 0, 2, 0), BPF_STMT(0x06, 1), BPF_STMT(0x06, 2)}},
    {"jf_past_end", {BPF_JUMP(0x1d, 0, 0, 2), BPF_STMT(0x06, 1), BPF_STMT(0x06, 2)}},
    {"unlisted_jump_past_end", {BPF_JUMP(0x55, 0, 5, 0), BPF_STMT(0x06, 1)}},
    {"st_scratch_16", {BPF_STMT(0x02, 16), BPF_STMT(0x06, 1)}},
    {"stx_scratch_16", {BPF_STMT(0x03, 16), BPF_STMT(0x06, 1)}},
    {"ld_mem_16", {BPF_STMT(0x60, 16), BPF_STMT(0x06, 1)}},
    {"ldx_mem_huge", {BPF_STMT(0x61, 0xffffffff), BPF_STMT(0x06, 1)}},
    {"div_k_zero", {LDA(1), BPF_STMT(0x34, 0), RETA}},
};

class bpfRefused : public ::testing::TestWithParam<refusal> {};

TEST_P(bpfRefused, ValidatorSaysNo) {
  const refusal &c = GetParam();
  EXPECT_EQ(bpf_validate(c.p.data(), static_cast<int>(c.p.size())), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, bpfRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(bpfValidate, EdgesOfAcceptance) {
  struct bpf_insn one = BPF_STMT(0x06, 0);
  EXPECT_EQ(bpf_validate(&one, 0), 0);
  EXPECT_EQ(bpf_validate(&one, -1), 0);
  EXPECT_EQ(bpf_validate(&one, 1), 1);
  // Jumps landing exactly on the last instruction, scratch word 15, and an
  // opcode outside the table are all accepted.
  prog p = {BPF_JUMP(0x15, 0, 2, 1), BPF_STMT(0x05, 1), BPF_STMT(0x02, 15), BPF_STMT(0x94, 1),
            BPF_STMT(0x16, 0)};
  EXPECT_EQ(bpf_validate(p.data(), static_cast<int>(p.size())), 1);
  EXPECT_EQ(run_flat(p), 0u);  // A == 0: jt lands on 0x94, which rejects
}

}  // namespace
