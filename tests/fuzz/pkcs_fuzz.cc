// Fuzz target for the public-key requests of key-management daemons: the
// operand offset and the fourteen operand lengths of a request, and its
// operands, checked and packed into the card's record.
//
// Input: byte 0 picks the operation type (its low four bits) and whether
// the test switch answers in the kernel (bit 4); the rest is the request
// message from byte 0 of its fixed part, copied into a buffer chain of
// exactly its size. A request either is refused or reaches the card's
// sender (wrapped here) with a record of its operation's length and
// code; the sanitizers see any byte read or written outside the message
// or the record.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds with seeded mutations, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"

#include "mbuf/mbuf_zones.h"
#include "netinet/ipsec_pkcs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

uint32_t sent, answered, refused;

uint32_t record_len(int code) {
  switch (code) {
    case PKCS_CODE_DH_GENERATE: return PKCS_REC_DH_GENERATE;
    case PKCS_CODE_DH_COMPUTE: return PKCS_REC_DH_COMPUTE;
    case PKCS_CODE_RSA_SIGN: return PKCS_REC_RSA_SIGN;
    case PKCS_CODE_RSA_VERIFY: return PKCS_REC_RSA_VERIFY;
    case PKCS_CODE_DSA_SIGN: return PKCS_REC_DSA_SIGN;
    case PKCS_CODE_DSA_VERIFY: return PKCS_REC_DSA_VERIFY;
    default: return 0;
  }
}

}  // namespace

extern "C" int __wrap_if_pfe_es_pkcs_op(uint8_t *record, const char *name, int code) {
  const uint32_t n = record_len(code);
  if (n == 0) {
    fprintf(stderr, "pkcs_fuzz: record of code %d\n", code);
    abort();
  }
  if (name == nullptr) return EINVAL;  // as the sender refuses it
  // Every byte of the record is read, as the sender does.
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + record[i]);
  (void)strlen(name);
  sent++;
  return 0;
}

extern "C" int __wrap_rts_pkcsreply_listener_count(void) { return 1; }
extern "C" int __wrap_rts_pkcsreplyreport(int, uint32_t, uint8_t *answer) {
  if (answer != nullptr) {
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < PKCS_ANSWER_LEN; i++) sum = static_cast<uint8_t>(sum + answer[i]);
  }
  answered++;
  return 0;
}

namespace {

void run(const uint8_t *in, size_t size) {
  if (size < 1) return;
  static bool started;
  if (!started) {
    mbuf_zones_start();
    started = true;
  }
  pkcs_testing = (in[0] & 0x10) != 0;
  std::vector<uint8_t> msg(in + 1, in + size);
  if (msg.size() >= PKCS_REQ_TYPE + 4) {
    const uint32_t type = in[0] & 0xf;
    memcpy(msg.data() + PKCS_REQ_TYPE, &type, 4);
  }
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  m->m_len = 0;
  if (!msg.empty() && m_append(m, static_cast<int>(msg.size()), msg.data()) == 0) {
    m_freem(m);
    return;
  }
  m->m_pkthdr.len = static_cast<int>(msg.size());
  const int e = ipsec_pkcs_request(m);
  if (e != 0) refused++;
  m_freem(m);
  pkcs_testing = 0;
}

using bytes = std::vector<uint8_t>;

void put16(bytes &b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }

// A request of `type` with operands of the given lengths (slot, length).
bytes seed(uint8_t first, std::vector<std::pair<int, uint16_t>> ops) {
  bytes b(1 + 68, 0);
  b[0] = first;
  bytes msg(68, 0);
  put16(msg, PKCS_REQ_OFFSET, 68);
  for (auto [slot, n] : ops) put16(msg, PKCS_REQ_LENS + 2 * slot, n);
  for (int i = 0; i < PKCS_OPERANDS; i++) {
    uint16_t n;
    memcpy(&n, msg.data() + PKCS_REQ_LENS + 2 * i, 2);
    for (uint16_t k = 0; k < ((n + 3) & ~3); k++) msg.push_back(static_cast<uint8_t>(i * 16 + k));
  }
  memcpy(b.data() + 1, msg.data(), 68);
  b.insert(b.end(), msg.begin() + 68, msg.end());
  return b;
}

std::vector<fuzz::Input> seeds() {
  return {
      seed(PKCS_DH_GENERATE, {{PKCS_OP_N, 128}, {PKCS_OP_G, 1}, {PKCS_OP_IFDNAME, 8}}),
      seed(PKCS_DH_COMPUTE | 0x10, {{PKCS_OP_N, 128}, {PKCS_OP_Y, 128}, {PKCS_OP_X, 32}}),
      seed(PKCS_RSA_SIGN, {{PKCS_OP_P, 128}, {PKCS_OP_Q, 128}, {PKCS_OP_DP, 128}, {PKCS_OP_DQ, 128},
                           {PKCS_OP_PINV, 128}, {PKCS_OP_INPUT, 256}, {PKCS_OP_IFDNAME, 8}}),
      seed(PKCS_RSA_VERIFY | 0x10, {{PKCS_OP_N, 256}, {PKCS_OP_E, 3}, {PKCS_OP_INPUT, 256}, {PKCS_OP_OUTPUT, 256}}),
      seed(PKCS_DSA_SIGN, {{PKCS_OP_P, 128}, {PKCS_OP_Q, 20}, {PKCS_OP_G, 128}, {PKCS_OP_X, 20}, {PKCS_OP_INPUT, 20},
                           {PKCS_OP_IFDNAME, 8}}),
      seed(PKCS_DSA_VERIFY | 0x10, {{PKCS_OP_P, 128}, {PKCS_OP_Q, 20}, {PKCS_OP_G, 128}, {PKCS_OP_Y, 128},
                                    {PKCS_OP_INPUT, 20}, {PKCS_OP_OUTPUT, 40}}),
  };
}

}  // namespace

#ifdef IDL_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
#else
int main(int argc, char **argv) {
  // pkcs_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds(), rounds, x, run, [](const fuzz::Input &s, uint32_t &st) { return fuzz::mutate(s, st, 0, 96); });
  printf("pkcs_fuzz: %u sent, %u answered, %u refused\n", sent, answered, refused);
  return sent > 0 && answered > 0 && refused > 0 ? 0 : 1;
}
#endif
