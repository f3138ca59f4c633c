// Public-key offload. A daemon's request names its operands by length; the
// kernel checks their sizes, packs them least significant byte first into
// the fixed record of the operation and hands the record to the card of
// the named encryption-services device. Nothing is kept: the card's answer
// comes back later with the daemon's async id and goes to the routing
// sockets that listen for replies.

#include "netinet/ipsec_pkcs.h"

#include "netkey/ipsec_debug.h"
#include "netpfe/if_pfe_es.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

extern "C" {
// Nonzero makes hand_over answer with made-up results instead of calling the card. The sysctl
// below is read-write, so the switch can change while the system runs, and hand_over reads it
// afresh for each request.
int pkcs_testing;
}

SYSCTL_DECL(_net_inet_ipsec);
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, pkcs_testing, CTLFLAG_RW, &pkcs_testing, 0,
           "PKCS Messages testing without crypto pic");

extern "C" void pkcs_test_reply(uint32_t code, uint32_t first, uint32_t async_id);
extern "C" void pkcs_prepare_buffer(uint8_t *buf, uint32_t len);
extern "C" void pkcs_dump_cmd(const uint8_t *rec, uint32_t code, const char *ifdname);
extern "C" void pkcs_dump_data(const char *label, const uint8_t *bytes, uint32_t len);

namespace {

// These widths go with the literal offsets in the field tables below: a 128-byte field at 16 ends
// where the next one starts, at 144. Changing a width means moving every later offset in each
// record, and the tables in pkcs_dump_cmd with them.
constexpr uint32_t kFieldBig = 128;   // numbers of DH, RSA sign and DSA
constexpr uint32_t kFieldWide = 256;  // numbers of RSA verify, the RSA sign input
constexpr uint32_t kFieldDsa = 20;    // DSA q, x, input, each half of a signature
// Counts the terminating zero, so the longest accepted name has 63 characters.
constexpr uint32_t kNameMax = 64;

using unaligned::rd16;
using unaligned::rd32;
using unaligned::wr32;
// Keeps only the low 16 bits. The callers pass small constants or bit counts of operands that
// copy_reversed has already limited to 256 bytes, so 2048 is the largest bit count that gets here.
void wr16(uint8_t *p, uint32_t v) { unaligned::wr16(p, static_cast<uint16_t>(v)); }

// Both switches are needed: ipsec_debug must be nonzero and the level at least 3 for errors, or at
// least 7 for the dumps.
bool errors_logged() { return ipsec_debug != 0 && ipsec_debug_level > 2; }
bool debug_logged() { return ipsec_debug != 0 && ipsec_debug_level > 6; }

// A request flattened: its operands located inside it.
struct pkcs_req {
  // Points at the copy made by ipsec_pkcs_request, as do the op pointers. They are valid only
  // until that function frees the copy, so nothing that outlives the request may keep them.
  const uint8_t *msg;
  uint32_t id, type;
  // Null with a length of 0 when the daemon left the operand out. The pointers carry no alignment
  // promise, so the bytes are read one at a time.
  const uint8_t *op[PKCS_OPERANDS];
  uint32_t len[PKCS_OPERANDS];
  char ifdname[kNameMax];
};

// The volatile pointer keeps the compiler from dropping the stores, which it could otherwise do
// because the buffer is freed right afterwards.
void wipe(uint8_t *p, uint32_t n) {
  volatile uint8_t *v = p;
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, 0 stays 0.
uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// Locates the operands; false when one reaches past the message.
bool parse(const uint8_t *msg, uint32_t total, pkcs_req *r) {
  memset(r, 0, sizeof *r);
  r->msg = msg;
  r->id = rd32(msg + PKCS_REQ_ID);
  r->type = rd32(msg + PKCS_REQ_TYPE);
  uint32_t off = rd16(msg + PKCS_REQ_OFFSET);
  for (int i = 0; i < PKCS_OPERANDS; i++) {
    const uint32_t n = rd16(msg + PKCS_REQ_LENS + 2 * i);
    if (n != 0) {
      // The first test keeps total - off from wrapping. Padding can carry off past the end after a
      // last operand that is not padded out: total 103, offset 100 and length 3 give 104. That is
      // refused only if a later operand is not empty.
      if (off > total || n > total - off) return false;
      r->op[i] = msg + off;
      r->len[i] = n;
    }
    off += round4(n);
  }
  return true;
}

// The ifdname operand as a terminated string; false when it is absent or
// does not fit (a cut name could name another device).
bool device_name(pkcs_req *r) {
  uint32_t n = r->len[PKCS_OP_IFDNAME];
  const uint8_t *s = r->op[PKCS_OP_IFDNAME];
  while (n > 0 && s[n - 1] == 0) n--;
  if (n == 0 || n >= kNameMax) return false;
  memcpy(r->ifdname, s, n);
  r->ifdname[n] = 0;
  return true;
}

// Copies `len` bytes reversed into a field of `max` bytes at rec + at.
int copy_reversed(const char *fn, int line, const uint8_t *src, uint32_t len, uint8_t *dst, uint32_t max) {
  // Besides bounding the write, this is where a missing operand is caught. The length comparisons
  // in the operations can pass when both sides are 0, so they rely on this refusal.
  if (src == nullptr || len == 0 || len > max) {
    if (errors_logged())
      kern_log(LOG_ERR, "%s(%d): Error ==> src=%p, dst=%p, len=%d, max=%d\n", fn, line, src, dst,
               static_cast<int>(len), static_cast<int>(max));
    return EMSGSIZE;
  }
  for (uint32_t k = 0; k < len; k++) dst[k] = src[len - 1 - k];
  return 0;
}

// One operand of the request into its field.
struct field {
  // Index into pkcs_req::op and len; at and max are the byte offset and the width of the field in
  // the record.
  uint8_t operand;
  uint16_t at;
  uint16_t max;
};

// Stops at the first operand that is missing or too long. The record is then half filled, and the
// callers return without handing it over.
int copy_fields(const char *fn, const pkcs_req *r, uint8_t *rec, const field *f, int n) {
  for (int i = 0; i < n; i++)
    if (int e = copy_reversed(fn, __LINE__, r->op[f[i].operand], r->len[f[i].operand], rec + f[i].at, f[i].max);
        e != 0)
      return e;
  return 0;
}

// Operand lengths are in bytes while the record's size words are in bits: 128 bytes give 1024.
// Leading zero bytes in the operand are counted too.
uint32_t bits(const pkcs_req *r, int operand) { return r->len[operand] * 8u; }

// The operation's failure line when the card could not be given the record.
struct send_failure {
  uint32_t code;
  // Used as a format with exactly three arguments: function name, line and error string. A new
  // entry must keep those conversions in that order.
  const char *text;
};
constexpr send_failure kFailures[] = {
    {PKCS_CODE_DH_GENERATE, "%s(%d): DH Generation failed with error %s\n"},
    {PKCS_CODE_DH_COMPUTE, "%s(%d): DH Computation failed with error %s\n"},
    {PKCS_CODE_RSA_SIGN, "%s(%d): RSA Sign failed with error %s\n"},
    {PKCS_CODE_RSA_VERIFY, "%s(%d): RSA Verification failed with error %s\n"},
    {PKCS_CODE_DSA_SIGN, "%s(%d): DSA Sign failed with error %s\n"},
    {PKCS_CODE_DSA_VERIFY, "%s(%d): DSA Verification failed with error %s\n"},
};

// Step 4 of every operation: the test switch's answer or the card.
int hand_over(const char *fn, pkcs_req *r, uint8_t *rec, uint32_t code) {
  wr32(rec + 4, r->id);
  const bool named = device_name(r);
  if (debug_logged()) pkcs_dump_cmd(rec, code, named ? r->ifdname : "");
  // In test mode the reply is reported from inside this call, so it goes out before the request
  // returns. The device name plays no part here, and the result is 0 whatever the listeners do.
  // The operations leave the record's first word at zero, so zero is what gets passed on as
  // `first`.
  if (pkcs_testing != 0) {
    pkcs_test_reply(code, rd32(rec), r->id);
    return 0;
  }
  // A missing or overlong name does not stop the operation here; the card's interface is given a
  // null name instead.
  const int e = if_pfe_es_pkcs_op(rec, named ? r->ifdname : nullptr, static_cast<int>(code));
  if (e != 0 && errors_logged())
    for (const send_failure &f : kFailures)
      if (f.code == code) kern_log(LOG_ERR, f.text, fn, __LINE__, strerror(e));
  return e;
}

// Takes the format and up to six lengths. Unused arguments are passed as zeros beyond the format's
// conversions and are ignored, so each caller's format must name its values in the order it passes
// them.
int refuse_lengths(const char *line, int a, int b, int c = 0, int d = 0, int e = 0, int f = 0) {
  if (errors_logged()) kern_log(LOG_ERR, line, a, b, c, d, e, f);
  return EMSGSIZE;
}

int int_len(const pkcs_req *r, int operand) { return static_cast<int>(r->len[operand]); }

int ipsec_do_pkcs_dh_gen(pkcs_req *r) {
  const uint32_t nlen = r->len[PKCS_OP_N], glen = r->len[PKCS_OP_G];
  // The generator may be shorter than the modulus but not longer, and the modulus needs at least 4
  // bytes. The upper limit of 128 bytes comes from copy_fields.
  if (nlen < 4 || nlen < glen)
    return refuse_lengths("Error in dh_gen lengths => glen=%d, nlen=%d\n", int_len(r, PKCS_OP_G),
                          int_len(r, PKCS_OP_N));
  // Zeroed because operands shorter than their fields leave bytes unwritten, and those bytes go to
  // the card as well.
  uint8_t rec[PKCS_REC_DH_GENERATE] = {};
  constexpr field f[] = {{PKCS_OP_G, 16, kFieldBig}, {PKCS_OP_N, 144, kFieldBig}};
  if (int e = copy_fields("ipsec_do_pkcs_dh_gen", r, rec, f, 2); e != 0) return e;
  // This word and the next are constants of the record and do not depend on the request; only the
  // two sizes after them do.
  wr16(rec + 8, 32);
  wr16(rec + 10, 1);
  wr16(rec + 12, bits(r, PKCS_OP_N));
  wr16(rec + 14, bits(r, PKCS_OP_G));
  return hand_over("ipsec_do_pkcs_dh_gen", r, rec, PKCS_CODE_DH_GENERATE);
}

int ipsec_do_pkcs_dh_comp(pkcs_req *r) {
  const uint32_t nlen = r->len[PKCS_OP_N], ylen = r->len[PKCS_OP_Y], xlen = r->len[PKCS_OP_X];
  // The peer's value must be exactly as long as the modulus, so a value with its leading zeros
  // stripped is refused. The exponent may be shorter: n and y of 128 bytes with x of 20 pass.
  if (nlen != ylen || ylen < xlen)
    return refuse_lengths("Error in dh_comp lengths => nlen=%d, ylen=%d, xlen=%d\n", int_len(r, PKCS_OP_N),
                          int_len(r, PKCS_OP_Y), int_len(r, PKCS_OP_X));
  uint8_t rec[PKCS_REC_DH_COMPUTE] = {};
  constexpr field f[] = {{PKCS_OP_Y, 12, kFieldBig}, {PKCS_OP_X, 140, kFieldBig}, {PKCS_OP_N, 268, kFieldBig}};
  if (int e = copy_fields("ipsec_do_pkcs_dh_comp", r, rec, f, 3); e != 0) return e;
  // Only the sizes of n and x are recorded; y needs none because it was checked to be as long as
  // n.
  wr16(rec + 8, bits(r, PKCS_OP_N));
  wr16(rec + 10, bits(r, PKCS_OP_X));
  return hand_over("ipsec_do_pkcs_dh_comp", r, rec, PKCS_CODE_DH_COMPUTE);
}

int ipsec_do_pkcs_dh(pkcs_req *r) {
  return r->type == PKCS_DH_GENERATE ? ipsec_do_pkcs_dh_gen(r) : ipsec_do_pkcs_dh_comp(r);
}

int ipsec_do_pkcs_rsa_sign(pkcs_req *r) {
  const uint32_t plen = r->len[PKCS_OP_P], qlen = r->len[PKCS_OP_Q], dplen = r->len[PKCS_OP_DP],
                 dqlen = r->len[PKCS_OP_DQ], pinvlen = r->len[PKCS_OP_PINV];
  // Ties dp to p, and dq and pinv to q. The two primes may differ in length, which is why both
  // sizes are written into the record below.
  if (plen != dplen || qlen != pinvlen || pinvlen != dqlen)
    return refuse_lengths("Error in rsa_sign lengths => plen=%d, qlen=%d, dplen=%d, dqlen=%d, pinvlen=%d\n",
                          int_len(r, PKCS_OP_P), int_len(r, PKCS_OP_Q), int_len(r, PKCS_OP_DP),
                          int_len(r, PKCS_OP_DQ), int_len(r, PKCS_OP_PINV));
  uint8_t rec[PKCS_REC_RSA_SIGN] = {};
  constexpr field f[] = {{PKCS_OP_P, 16, kFieldBig},    {PKCS_OP_Q, 144, kFieldBig},
                         {PKCS_OP_DP, 272, kFieldBig},  {PKCS_OP_DQ, 400, kFieldBig},
                         {PKCS_OP_PINV, 528, kFieldBig}, {PKCS_OP_INPUT, 656, kFieldWide}};
  if (int e = copy_fields("ipsec_do_pkcs_rsa_sign", r, rec, f, 6); e != 0) return e;
  wr32(rec + 8, bits(r, PKCS_OP_INPUT));
  wr16(rec + 12, bits(r, PKCS_OP_P));
  wr16(rec + 14, bits(r, PKCS_OP_Q));
  return hand_over("ipsec_do_pkcs_rsa_sign", r, rec, PKCS_CODE_RSA_SIGN);
}

// No lengths are compared with each other here. Each of the four operands only has to be present
// and at most 256 bytes, which copy_fields enforces, and each has its own size in the record. The
// signature to check travels as the output operand.
int ipsec_do_pkcs_rsa_verf(pkcs_req *r) {
  uint8_t rec[PKCS_REC_RSA_VERIFY] = {};
  constexpr field f[] = {{PKCS_OP_N, 20, kFieldWide},
                         {PKCS_OP_E, 276, kFieldWide},
                         {PKCS_OP_INPUT, 532, kFieldWide},
                         {PKCS_OP_OUTPUT, 788, kFieldWide}};
  if (int e = copy_fields("ipsec_do_pkcs_rsa_verf", r, rec, f, 4); e != 0) return e;
  wr32(rec + 8, bits(r, PKCS_OP_INPUT));
  wr32(rec + 12, bits(r, PKCS_OP_OUTPUT));
  wr16(rec + 16, bits(r, PKCS_OP_N));
  wr16(rec + 18, bits(r, PKCS_OP_E));
  return hand_over("ipsec_do_pkcs_rsa_verf", r, rec, PKCS_CODE_RSA_VERIFY);
}

int ipsec_do_pkcs_rsa_encr(pkcs_req *) {
  if (errors_logged()) kern_log(LOG_ERR, "RSA Encryption not supported\n");
  return EINVAL;
}

int ipsec_do_pkcs_rsa_decr(pkcs_req *) {
  if (errors_logged()) kern_log(LOG_ERR, "RSA Decryption not supported\n");
  return EINVAL;
}

// ipsec_pkcs_request sends only the four RSA types here, so the default case is decryption. A type
// added to that switch needs its own case here, or it would be reported as decryption. The DSA and
// DH dispatchers treat their second type the same way.
int ipsec_do_pkcs_rsa(pkcs_req *r) {
  switch (r->type) {
    case PKCS_RSA_SIGN: return ipsec_do_pkcs_rsa_sign(r);
    case PKCS_RSA_VERIFY: return ipsec_do_pkcs_rsa_verf(r);
    case PKCS_RSA_ENCRYPT: return ipsec_do_pkcs_rsa_encr(r);
    default: return ipsec_do_pkcs_rsa_decr(r);
  }
}

int ipsec_do_pkcs_dsa_sign(pkcs_req *r) {
  const uint32_t plen = r->len[PKCS_OP_P], qlen = r->len[PKCS_OP_Q], glen = r->len[PKCS_OP_G],
                 xlen = r->len[PKCS_OP_X], inplen = r->len[PKCS_OP_INPUT];
  // Together these fix q, x and the input at 20 bytes each. p and g only have to match, with 128
  // bytes as the limit set by their fields.
  if (plen != glen || qlen != xlen || xlen != kFieldDsa || inplen != kFieldDsa)
    return refuse_lengths("Error in dsa_sign lengths => plen=%d, qlen=%d, glen=%d, xlen=%d, inplen=%d\n",
                          int_len(r, PKCS_OP_P), int_len(r, PKCS_OP_Q), int_len(r, PKCS_OP_G),
                          int_len(r, PKCS_OP_X), int_len(r, PKCS_OP_INPUT));
  uint8_t rec[PKCS_REC_DSA_SIGN] = {};
  constexpr field f[] = {{PKCS_OP_Q, 20, kFieldDsa},
                         {PKCS_OP_P, 40, kFieldBig},
                         {PKCS_OP_G, 168, kFieldBig},
                         {PKCS_OP_X, 296, kFieldDsa},
                         {PKCS_OP_INPUT, 316, kFieldDsa}};
  if (int e = copy_fields("ipsec_do_pkcs_dsa_sign", r, rec, f, 5); e != 0) return e;
  wr32(rec + 8, bits(r, PKCS_OP_INPUT));
  wr16(rec + 12, 1);
  wr16(rec + 14, bits(r, PKCS_OP_P));
  wr16(rec + 16, 1);
  return hand_over("ipsec_do_pkcs_dsa_sign", r, rec, PKCS_CODE_DSA_SIGN);
}

int ipsec_do_pkcs_dsa_verf(pkcs_req *r) {
  const uint32_t plen = r->len[PKCS_OP_P], qlen = r->len[PKCS_OP_Q], glen = r->len[PKCS_OP_G],
                 ylen = r->len[PKCS_OP_Y], inplen = r->len[PKCS_OP_INPUT], siglen = r->len[PKCS_OP_OUTPUT];
  // p, g and y share one length, so the record carries only the size of p. The signature must be
  // exactly 40 bytes, and the copies below depend on that because they pass 20 as the length of
  // each half instead of the operand's own.
  if (plen != glen || glen != ylen || qlen != kFieldDsa || inplen != kFieldDsa || siglen != 2 * kFieldDsa)
    return refuse_lengths(
        "Error in dsa_verf lengths => plen=%d, qlen=%d, glen=%d, ylen=%d, inplen=%d, siglen=%d \n",
        int_len(r, PKCS_OP_P), int_len(r, PKCS_OP_Q), int_len(r, PKCS_OP_G), int_len(r, PKCS_OP_Y),
        int_len(r, PKCS_OP_INPUT), int_len(r, PKCS_OP_OUTPUT));
  uint8_t rec[PKCS_REC_DSA_VERIFY] = {};
  constexpr field f[] = {{PKCS_OP_Q, 16, kFieldDsa},  {PKCS_OP_P, 36, kFieldBig},     {PKCS_OP_G, 164, kFieldBig},
                         {PKCS_OP_Y, 292, kFieldBig}, {PKCS_OP_INPUT, 420, kFieldDsa}};
  if (int e = copy_fields("ipsec_do_pkcs_dsa_verf", r, rec, f, 5); e != 0) return e;
  // The signature's halves, each reversed on its own.
  const uint8_t *sig = r->op[PKCS_OP_OUTPUT];
  // Reversing all 40 bytes at once would swap the halves as well. Done separately, signature bytes
  // 0 to 19 fill 440 to 459 with byte 0 at 459, and bytes 20 to 39 fill 460 to 479 with byte 20 at
  // 479.
  if (int e = copy_reversed("ipsec_do_pkcs_dsa_verf", __LINE__, sig, kFieldDsa, rec + 440, kFieldDsa); e != 0)
    return e;
  if (int e = copy_reversed("ipsec_do_pkcs_dsa_verf", __LINE__, sig + kFieldDsa, kFieldDsa, rec + 460, kFieldDsa);
      e != 0)
    return e;
  wr32(rec + 8, bits(r, PKCS_OP_INPUT));
  wr16(rec + 12, 1);
  wr16(rec + 14, bits(r, PKCS_OP_P));
  return hand_over("ipsec_do_pkcs_dsa_verf", r, rec, PKCS_CODE_DSA_VERIFY);
}

int ipsec_do_pkcs_dsa(pkcs_req *r) {
  return r->type == PKCS_DSA_SIGN ? ipsec_do_pkcs_dsa_sign(r) : ipsec_do_pkcs_dsa_verf(r);
}

}  // namespace

extern "C" {

// Entry point for a daemon's message. A return of 0 means the request was handed over, not that
// the operation succeeded; the result comes through ipsec_pkcs_reply. The mbuf is only read and is
// not freed here.
int ipsec_pkcs_request(struct mbuf *m) {
  const uint32_t total = static_cast<uint32_t>(m->m_pkthdr.len);
  // Guarantees that the id, type, offset and whole length table can be read, which parse relies
  // on.
  if (total < PKCS_REQ_LENS + 2 * PKCS_OPERANDS) return EMSGSIZE;
  // Flattened because an operand may be spread over several mbufs, while parse and the copies need
  // contiguous bytes. M_NOWAIT means the allocation can fail rather than sleep, hence ENOMEM.
  auto *msg = static_cast<uint8_t *>(malloc(total, M_TEMP, M_NOWAIT));
  if (msg == nullptr) return ENOMEM;
  m_copydata(m, 0, static_cast<int>(total), msg);
  if (debug_logged()) {
    kern_log(LOG_DEBUG, "Dumping PKCS request\n");
    pkcs_dump_cmd_brief(msg, total);
  }
  pkcs_req r;
  // Each path below sets this and runs on to the wipe and the free. A new case must do so too,
  // since an early return would leave the copy allocated with its contents intact.
  int error;
  if (!parse(msg, total, &r)) {
    error = EMSGSIZE;
  } else {
    switch (r.type) {
      case PKCS_RSA_SIGN:
      case PKCS_RSA_VERIFY:
      case PKCS_RSA_ENCRYPT:
      case PKCS_RSA_DECRYPT: error = ipsec_do_pkcs_rsa(&r); break;
      case PKCS_DSA_SIGN:
      case PKCS_DSA_VERIFY: error = ipsec_do_pkcs_dsa(&r); break;
      case PKCS_DH_GENERATE:
      case PKCS_DH_COMPUTE: error = ipsec_do_pkcs_dh(&r); break;
      default:
        if (errors_logged())
          kern_log(LOG_ERR, "%s(%d): Unknown cryto type - %d\n", "ipsec_pkcs_request", __LINE__,
                   static_cast<int>(r.type));
        error = EINVAL;
        break;
    }
  }
  // The operands hold private keys: nothing of them stays behind.
  wipe(msg, total);
  free(msg, M_TEMP);
  return error;
}

// Turns the card's operation code back into the request type the daemon used. An unknown code
// gives 0.
uint32_t ipsec_pkcs_pfe2ker_type(uint32_t code) {
  switch (code) {
    case PKCS_CODE_DH_GENERATE: return PKCS_DH_GENERATE;
    case PKCS_CODE_DH_COMPUTE: return PKCS_DH_COMPUTE;
    case PKCS_CODE_RSA_SIGN: return PKCS_RSA_SIGN;
    case PKCS_CODE_RSA_VERIFY: return PKCS_RSA_VERIFY;
    case PKCS_CODE_DSA_SIGN: return PKCS_DSA_SIGN;
    case PKCS_CODE_DSA_VERIFY: return PKCS_DSA_VERIFY;
    default: return 0;
  }
}

// Common end of the real and the test path. Without a listener the answer is dropped and nobody is
// told. The answer may be null: pkcs_test_reply passes that for a code it does not know.
void ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer) {
  const uint32_t type = ipsec_pkcs_pfe2ker_type(engine_type);
  if (rts_pkcsreply_listener_count() == 0) return;
  (void)rts_pkcsreplyreport(1, type, answer);
}

// Writes 0, 1, 2 and so on, starting over after 255. A 256-byte field holds each byte value once,
// so a shifted or cut answer is easy to spot.
void pkcs_prepare_buffer(uint8_t *buf, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(i);
}

// Builds an answer in the layout of the operation, with the caller's id so that the daemon can
// match it. The sizes are in bits and agree with the bytes filled in: 1024 for 128 bytes, 2048 for
// 256. The values are a pattern and not the result of any calculation.
void pkcs_test_reply(uint32_t code, uint32_t first, uint32_t async_id) {
  uint8_t a[PKCS_ANSWER_LEN] = {};
  wr32(a, first);
  wr32(a + PKCS_ANS_ID, async_id);
  switch (code) {
    case PKCS_CODE_DH_GENERATE:
      wr16(a + 12, 1024);
      wr16(a + 14, 1024);
      pkcs_prepare_buffer(a + PKCS_ANS_VALUE, kFieldBig);
      pkcs_prepare_buffer(a + PKCS_ANS_DH_SECOND, kFieldBig);
      break;
    case PKCS_CODE_DH_COMPUTE:
      wr16(a + 12, 1024);
      pkcs_prepare_buffer(a + PKCS_ANS_VALUE, kFieldBig);
      break;
    case PKCS_CODE_RSA_SIGN:
      wr32(a + 12, 2048);
      pkcs_prepare_buffer(a + PKCS_ANS_VALUE, kFieldWide);
      break;
    case PKCS_CODE_RSA_VERIFY:
    case PKCS_CODE_DSA_VERIFY: wr32(a + 12, 0); break;
    case PKCS_CODE_DSA_SIGN: pkcs_prepare_buffer(a + 12, 2 * kFieldDsa); break;
    default: ipsec_pkcs_reply(code, nullptr); return;
  }
  // The answer lives on this function's stack, so it is valid only while the call runs.
  ipsec_pkcs_reply(code, a);
}

// With null bytes only the label and length are logged; pkcs_dump_cmd uses this to keep private
// fields out of the log.
void pkcs_dump_data(const char *label, const uint8_t *bytes, uint32_t len) {
  kern_log(LOG_DEBUG, "%s(%d):\n", label, static_cast<int>(len));
  if (bytes == nullptr) return;
  // Sixteen bytes take three characters each, 48 in all, plus the terminator snprintf writes after
  // the last one.
  char line[16 * 3 + 2];
  uint32_t at = 0;
  for (uint32_t i = 0; i < len; i++) {
    snprintf(line + at, sizeof line - at, "%02x ", bytes[i]);
    at += 3;
    // Logs after each sixteenth byte and after the last one, so 20 bytes give a line of 16 and a
    // line of 4.
    if (i % 16 == 15 || i + 1 == len) {
      kern_log(LOG_DEBUG, "%s\n", line);
      at = 0;
    }
  }
}

// Works on the finished record, so numbers appear least significant byte first and over the full
// field width, padding zeros included.
void pkcs_dump_cmd(const uint8_t *rec, uint32_t code, const char *ifdname) {
  kern_log(LOG_DEBUG, "Ifd Name is %s\n", ifdname);
  // Public fields by their bytes; private ones by label and length only.
  struct shown {
    const char *label;
    uint16_t at, len;
    // Must be set for any private value added to the tables below, since it is all that keeps the
    // field's bytes from being logged.
    bool secret;
  };
  // These tables repeat the offsets of the operations' field lists and have to change along with
  // them. The counts in the switch below must match the number of rows.
  static constexpr shown kDh99[] = {{"g", 16, 128, false}, {"n", 144, 128, false}};
  static constexpr shown kDh100[] = {{"y", 12, 128, false}, {"x", 140, 128, true}, {"n", 268, 128, false}};
  static constexpr shown kRsa101[] = {{"p", 16, 128, true},    {"q", 144, 128, true},   {"dp", 272, 128, true},
                                      {"dq", 400, 128, true},  {"pinv", 528, 128, true}, {"msg", 656, 256, false}};
  static constexpr shown kRsa102[] = {
      {"n", 20, 256, false}, {"e", 276, 256, false}, {"msg", 532, 256, false}, {"sign", 788, 256, false}};
  static constexpr shown kDsa103[] = {{"q", 20, 20, false}, {"p", 40, 128, false}, {"g", 168, 128, false},
                                      {"x", 296, 20, true},  {"hash", 316, 20, false}};
  static constexpr shown kDsa104[] = {{"q", 16, 20, false},   {"p", 36, 128, false},     {"g", 164, 128, false},
                                      {"key", 292, 128, false}, {"hash", 420, 20, false}, {"sign", 440, 40, false}};
  const shown *s = nullptr;
  size_t n = 0;
  switch (code) {
    case PKCS_CODE_DH_GENERATE: s = kDh99, n = 2; break;
    case PKCS_CODE_DH_COMPUTE: s = kDh100, n = 3; break;
    case PKCS_CODE_RSA_SIGN: s = kRsa101, n = 6; break;
    case PKCS_CODE_RSA_VERIFY: s = kRsa102, n = 4; break;
    case PKCS_CODE_DSA_SIGN: s = kDsa103, n = 5; break;
    case PKCS_CODE_DSA_VERIFY: s = kDsa104, n = 6; break;
    default: return;
  }
  for (size_t i = 0; i < n; i++) pkcs_dump_data(s[i].label, s[i].secret ? nullptr : rec + s[i].at, s[i].len);
}

// Logs the id, the type and the operand lengths but no operand bytes. It reads the raw message
// before parse has checked it, so the lengths shown are those the daemon claimed.
void pkcs_dump_cmd_brief(const uint8_t *msg, uint32_t len) {
  if (!debug_logged() || msg == nullptr || len < PKCS_REQ_LENS + 2 * PKCS_OPERANDS) return;
  // Entry i labels the length at index i of the request's table, so the order here has to follow
  // the operand numbering.
  static constexpr const char *kLabels[PKCS_OPERANDS] = {
      "e len = %d; ",     "n len = %d; ",     "p len = %d; ",      "q len = %d; ",     "dp len = %d; ",
      "dq len = %d; ",    "pinv len = %d; ",  "g len = %d; ",      "x len = %d; ",     "y len = %d; ",
      "input len = %d; ", "output len = %d; ", "ifdname len = %d; ", "other len = %d;"};
  char line[512];
  size_t at = 0;
  auto add = [&](const char *fmt, uint32_t v) {
    // Zero values are left out, so only operands that are present show up. snprintf returns the
    // length it wanted to write, so after a cut `at` can lie past the buffer; this test then stops
    // further writes and keeps the size from wrapping.
    if (v == 0 || at >= sizeof line) return;
    const int w = snprintf(line + at, sizeof line - at, fmt, static_cast<int>(v));
    if (w > 0) at += static_cast<size_t>(w);
  };
  // Gives an empty string to log if every value is zero and add writes nothing.
  line[0] = 0;
  add("Async id = %d; ", rd32(msg + PKCS_REQ_ID));
  add("Crypt Op = %d; ", rd32(msg + PKCS_REQ_TYPE));
  for (int i = 0; i < PKCS_OPERANDS; i++) add(kLabels[i], rd16(msg + PKCS_REQ_LENS + 2 * i));
  kern_log(LOG_DEBUG, "%s\n", line);
}

}  // extern "C"
