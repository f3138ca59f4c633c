#pragma once
// The packet filter machine: the instruction format programs arrive in, the
// validator and the interpreter, over a flat buffer or an mbuf chain.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

// One instruction, as user space hands it over.
struct bpf_insn {
  uint16_t code;
  uint8_t jt;  // offset taken when a conditional jump's test holds
  uint8_t jf;  // offset taken when it does not
  uint32_t k;
};
static_assert(sizeof(struct bpf_insn) == 8);

// A program as user space describes it: a count and the address of the array.
struct bpf_program {
  uint32_t bf_len;
  uint32_t bf_insns;  // user address of bf_len instructions
};
static_assert(sizeof(struct bpf_program) == 8);

#define BPF_MEMWORDS 16

// Instruction classes (the low 3 bits of the code) and the opcodes.
#define BPF_CLASS(code) ((code) & 0x07)
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_RET 0x06
#define BPF_MISC 0x07

#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_LEN 0x80
#define BPF_MSH 0xa0

#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80

#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40

#define BPF_K 0x00
#define BPF_X 0x08
#define BPF_A 0x10

#define BPF_TAX 0x00
#define BPF_TXA 0x80

#define BPF_STMT(code, k) {(uint16_t)(code), 0, 0, (uint32_t)(k)}
#define BPF_JUMP(code, k, jt, jf) {(uint16_t)(code), (uint8_t)(jt), (uint8_t)(jf), (uint32_t)(k)}

// Runs the program over the packet: a flat buffer of buflen bytes, or, when
// buflen is 0, the mbuf chain pkt points at. Returns how many bytes to keep,
// 0 to reject; a NULL program keeps everything (0xffffffff).
u_int bpf_filter(const struct bpf_insn *pc, const u_char *pkt, u_int wirelen, u_int buflen);

// 1 when the program of len instructions may be run, 0 otherwise.
int bpf_validate(const struct bpf_insn *f, int len);

// Big-endian 32- and 16-bit reads at byte k of a chain, joined across mbuf
// boundaries; *err is set to 1 (and 0 returned) when the chain is too short.
uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err);
uint32_t m_xhalf(const struct mbuf *m, uint32_t k, int *err);
