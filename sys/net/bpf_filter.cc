// The packet filter machine. Capture descriptors hand it the program a
// reader installed and each packet as a flat buffer or an mbuf chain; it
// answers how many bytes to keep. The validator admits only forward jumps
// that land inside the program, scratch indexes in range and no division
// by a constant zero, so the interpreter needs no further checks on the
// program itself; every packet load is checked against the packet.

#include "net/bpf_filter.h"

#include "sys/mbuf.h"

namespace {

// Reads width bytes big-endian starting at byte k of the chain, walking as
// many mbufs as the value spans. False when the chain ends first.
bool chain_read(const struct mbuf *m, uint64_t k, int width, uint32_t *out) {
  while (m != nullptr && k >= static_cast<uint32_t>(m->m_len)) {
    k -= static_cast<uint32_t>(m->m_len);
    m = m->m_next;
  }
  uint32_t v = 0;
  for (int got = 0; got < width;) {
    if (m == nullptr) return false;
    if (k >= static_cast<uint32_t>(m->m_len)) {
      k = 0;
      m = m->m_next;
      continue;
    }
    v = (v << 8) | m->m_data[k++];
    got++;
  }
  *out = v;
  return true;
}

// Reads width bytes at off of the packet; false when they are not all in it.
bool packet_load(const u_char *p, u_int buflen, uint32_t x, uint32_t k, bool indexed, int width,
                 uint32_t *out) {
  if (buflen == 0) {
    uint64_t off = static_cast<uint64_t>(k) + (indexed ? x : 0);
    return chain_read(reinterpret_cast<const struct mbuf *>(p), off, width, out);
  }
  // Each step tested on its own so that no sum can wrap.
  if (k > buflen) return false;
  u_int room = buflen - k;
  if (indexed) {
    if (x > room) return false;
    room -= x;
    k += x;
  }
  if (room < static_cast<u_int>(width)) return false;
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = (v << 8) | p[k + i];
  *out = v;
  return true;
}

bool jump_lands_inside(uint32_t off, int i, int len) {
  return i + 1 < len && off < static_cast<uint32_t>(len - (i + 1));
}

}  // namespace

uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err) {
  uint32_t v;
  if (!chain_read(m, k, 4, &v)) {
    *err = 1;
    return 0;
  }
  *err = 0;
  return v;
}

uint32_t m_xhalf(const struct mbuf *m, uint32_t k, int *err) {
  uint32_t v;
  if (!chain_read(m, k, 2, &v)) {
    *err = 1;
    return 0;
  }
  *err = 0;
  return v;
}

u_int bpf_filter(const struct bpf_insn *pc, const u_char *p, u_int wirelen, u_int buflen) {
  if (pc == nullptr) return 0xffffffffu;
  uint32_t A = 0, X = 0;
  uint32_t mem[BPF_MEMWORDS] = {};
  for (--pc;;) {
    ++pc;
    const uint32_t k = pc->k;
    switch (pc->code) {
      case BPF_RET | BPF_K: return k;
      case BPF_RET | BPF_A: return A;

      case BPF_LD | BPF_W | BPF_ABS:
        if (!packet_load(p, buflen, X, k, false, 4, &A)) return 0;
        break;
      case BPF_LD | BPF_H | BPF_ABS:
        if (!packet_load(p, buflen, X, k, false, 2, &A)) return 0;
        break;
      case BPF_LD | BPF_B | BPF_ABS:
        if (!packet_load(p, buflen, X, k, false, 1, &A)) return 0;
        break;
      case BPF_LD | BPF_W | BPF_IND:
        if (!packet_load(p, buflen, X, k, true, 4, &A)) return 0;
        break;
      case BPF_LD | BPF_H | BPF_IND:
        if (!packet_load(p, buflen, X, k, true, 2, &A)) return 0;
        break;
      case BPF_LD | BPF_B | BPF_IND:
        if (!packet_load(p, buflen, X, k, true, 1, &A)) return 0;
        break;
      case BPF_LDX | BPF_MSH | BPF_B: {
        uint32_t b;
        if (!packet_load(p, buflen, X, k, false, 1, &b)) return 0;
        X = (b & 0x0f) << 2;
        break;
      }
      case BPF_LD | BPF_W | BPF_LEN: A = wirelen; break;
      case BPF_LDX | BPF_W | BPF_LEN: X = wirelen; break;
      case BPF_LD | BPF_IMM: A = k; break;
      case BPF_LDX | BPF_IMM: X = k; break;
      case BPF_LD | BPF_MEM: A = mem[k]; break;
      case BPF_LDX | BPF_MEM: X = mem[k]; break;
      case BPF_ST: mem[k] = A; break;
      case BPF_STX: mem[k] = X; break;

      case BPF_JMP | BPF_JA: pc += k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: pc += (A == k) ? pc->jt : pc->jf; break;
      case BPF_JMP | BPF_JGT | BPF_K: pc += (A > k) ? pc->jt : pc->jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += (A >= k) ? pc->jt : pc->jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (A & k) ? pc->jt : pc->jf; break;
      case BPF_JMP | BPF_JEQ | BPF_X: pc += (A == X) ? pc->jt : pc->jf; break;
      case BPF_JMP | BPF_JGT | BPF_X: pc += (A > X) ? pc->jt : pc->jf; break;
      case BPF_JMP | BPF_JGE | BPF_X: pc += (A >= X) ? pc->jt : pc->jf; break;
      case BPF_JMP | BPF_JSET | BPF_X: pc += (A & X) ? pc->jt : pc->jf; break;

      case BPF_ALU | BPF_ADD | BPF_X: A += X; break;
      case BPF_ALU | BPF_SUB | BPF_X: A -= X; break;
      case BPF_ALU | BPF_MUL | BPF_X: A *= X; break;
      case BPF_ALU | BPF_DIV | BPF_X:
        if (X == 0) return 0;
        A /= X;
        break;
      case BPF_ALU | BPF_AND | BPF_X: A &= X; break;
      case BPF_ALU | BPF_OR | BPF_X: A |= X; break;
      case BPF_ALU | BPF_LSH | BPF_X: A <<= (X & 31); break;
      case BPF_ALU | BPF_RSH | BPF_X: A >>= (X & 31); break;
      case BPF_ALU | BPF_ADD | BPF_K: A += k; break;
      case BPF_ALU | BPF_SUB | BPF_K: A -= k; break;
      case BPF_ALU | BPF_MUL | BPF_K: A *= k; break;
      // The validator refuses a zero constant; an unchecked program still
      // only loses the packet.
      case BPF_ALU | BPF_DIV | BPF_K:
        if (k == 0) return 0;
        A /= k;
        break;
      case BPF_ALU | BPF_AND | BPF_K: A &= k; break;
      case BPF_ALU | BPF_OR | BPF_K: A |= k; break;
      case BPF_ALU | BPF_LSH | BPF_K: A <<= (k & 31); break;
      case BPF_ALU | BPF_RSH | BPF_K: A >>= (k & 31); break;
      case BPF_ALU | BPF_NEG: A = 0u - A; break;

      case BPF_MISC | BPF_TAX: X = A; break;
      case BPF_MISC | BPF_TXA: A = X; break;

      default: return 0;  // an opcode outside the machine's table
    }
  }
}

int bpf_validate(const struct bpf_insn *f, int len) {
  if (len < 1) return 0;
  for (int i = 0; i < len; i++) {
    const struct bpf_insn *p = &f[i];
    if (BPF_CLASS(p->code) == BPF_JMP) {
      if (p->code == (BPF_JMP | BPF_JA)) {
        if (!jump_lands_inside(p->k, i, len)) return 0;
      } else if (!jump_lands_inside(p->jt, i, len) || !jump_lands_inside(p->jf, i, len)) {
        return 0;
      }
    }
    switch (p->code) {
      case BPF_ST:
      case BPF_STX:
      case BPF_LD | BPF_MEM:
      case BPF_LDX | BPF_MEM:
        if (p->k >= BPF_MEMWORDS) return 0;
        break;
      case BPF_ALU | BPF_DIV | BPF_K:
        if (p->k == 0) return 0;
        break;
      default: break;
    }
  }
  return BPF_CLASS(f[len - 1].code) == BPF_RET;
}
