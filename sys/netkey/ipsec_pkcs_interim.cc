// interim: no cryptographic hardware is driven yet; a test engine answers each request with its operands' bytes reversed
// The public-key operations of the key-management daemons. Requests wait
// in a small queue until the engine is polled (the hardware's completion),
// which answers each in the hardware's byte order: a value is the
// request's operand with its bytes reversed, so the daemon gets its own
// operand back; verifications succeed.

#include "netkey/ipsec_pkcs.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
// A non-zero status the next answers carry (the hardware failed).
uint32_t ipsec_pkcs_engine_status;
}

namespace {

constexpr int kQueue = 16;
constexpr uint32_t kFix = 68;

struct pending {
  uint32_t engine_type;
  uint8_t answer[PKCS_ANSWER_LEN];
};
pending *queue[kQueue];
int queued;

uint32_t engine_type_of(uint32_t t) {
  switch (t) {
    case 9: return 99;
    case 10: return 100;
    case 2: return 101;
    case 3: return 102;
    case 7: return 103;
    case 8: return 104;
    default: return 0;
  }
}

uint32_t daemon_type_of(uint32_t e) {
  switch (e) {
    case 99: return 9;
    case 100: return 10;
    case 101: return 2;
    case 102: return 3;
    case 103: return 7;
    case 104: return 8;
    default: return e;
  }
}

// Operand block i (0-based) of the request, reversed into dst; its length.
uint32_t operand(const uint8_t *msg, uint32_t len, int i, uint8_t *dst, uint32_t room) {
  uint16_t fixlen, lens[14];
  memcpy(&fixlen, msg + 20, 2);
  memcpy(lens, msg + 40, sizeof lens);
  uint32_t off = fixlen;
  for (int k = 0; k < i; k++) off += (lens[k] + 3u) & ~3u;
  uint32_t n = lens[i];
  if (n > room) n = room;
  if (off >= len || off + n > len) return 0;
  for (uint32_t k = 0; k < n; k++) dst[k] = msg[off + n - 1 - k];
  return n;
}

}  // namespace

extern "C" int ipsec_pkcs_request(struct mbuf *m) {
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  if (len < kFix) return EINVAL;
  auto *msg = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
  m_copydata(m, 0, static_cast<int>(len), msg);
  uint32_t id, type;
  memcpy(&id, msg + 24, 4);
  memcpy(&type, msg + 28, 4);
  const uint32_t et = engine_type_of(type);
  if (et == 0 || queued == kQueue) {
    free(msg, M_TEMP);
    return et == 0 ? EINVAL : EBUSY;
  }
  auto *p = static_cast<pending *>(malloc(sizeof(pending), M_TEMP, M_WAITOK | M_ZERO));
  p->engine_type = et;
  uint8_t *a = p->answer;
  memcpy(a + PKCS_ANS_ID, &id, 4);
  memcpy(a + PKCS_ANS_STATUS, &ipsec_pkcs_engine_status, 4);
  switch (type) {
    case 2: {
      uint32_t bits = operand(msg, len, 0, a + 16, PKCS_ANSWER_LEN - 16) * 8;
      memcpy(a + 12, &bits, 4);
      break;
    }
    case 10: {
      uint16_t bits = static_cast<uint16_t>(operand(msg, len, 0, a + 14, 512) * 8);
      memcpy(a + 12, &bits, 2);
      break;
    }
    case 9: {
      uint16_t b1 = static_cast<uint16_t>(operand(msg, len, 0, a + 16, PKCS_ANS_DH_SECOND - 16) * 8);
      uint16_t b2 = static_cast<uint16_t>(
          operand(msg, len, 1, a + PKCS_ANS_DH_SECOND, PKCS_ANSWER_LEN - PKCS_ANS_DH_SECOND) * 8);
      memcpy(a + 12, &b1, 2);
      memcpy(a + 14, &b2, 2);
      break;
    }
    case 7: {
      // Each 20-byte half of the first operand, reversed on its own.
      uint8_t sig[40] = {};
      (void)operand(msg, len, 0, sig, 40);
      memcpy(a + 12, sig + 20, 20);
      memcpy(a + 32, sig, 20);
      break;
    }
    default: {
      uint32_t result = 1;
      memcpy(a + 12, &result, 4);
      break;
    }
  }
  free(msg, M_TEMP);
  queue[queued++] = p;
  return 0;
}

// The hardware's completions: every queued request is answered, in order.
extern "C" int ipsec_pkcs_engine_poll(void) {
  int n = 0;
  while (queued > 0) {
    pending *p = queue[0];
    for (int k = 1; k < queued; k++) queue[k - 1] = queue[k];
    queued--;
    ipsec_pkcs_reply(p->engine_type, p->answer);
    free(p, M_TEMP);
    n++;
  }
  return n;
}

extern "C" void ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer) {
  if (rts_pkcsreply_listener_count() == 0) return;
  (void)rts_pkcsreplyreport(1, daemon_type_of(engine_type), answer);
}

extern "C" void pkcs_dump_cmd_brief(const uint8_t *msg, uint32_t len) {
  if (len < kFix) return;
  uint32_t id, type, status;
  uint16_t l[14];
  memcpy(&id, msg + 24, 4);
  memcpy(&type, msg + 28, 4);
  memcpy(&status, msg + 32, 4);
  memcpy(l, msg + 40, sizeof l);
  const bool reply = msg[5] == 45;
  kern_log(LOG_DEBUG, "pkcs: msg %d op %d len %u id %u operation %u status %u\n", msg[5], msg[6], len, id, type,
           reply ? status : 0);
  kern_log(LOG_DEBUG, "pkcs: block lengths %u %u %u %u %u %u %u %u %u %u %u %u %u %u\n", l[0], l[1], l[2], l[3], l[4],
           l[5], l[6], l[7], l[8], l[9], l[10], l[11], reply ? 0 : l[12], reply ? 0 : l[13]);
}
