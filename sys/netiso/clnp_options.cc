// The options part of a received CLNP header: each option checked against
// its own rules and its place recorded for the code that acts on it. A
// header whose options fail gets the reason its report will carry.

#include "netiso/clnp.h"

#include "sys/libkern.h"
#include "netiso/iso_chksum.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

enum seen_bit : unsigned {
  SEEN_QOS = 1,
  SEEN_SECURE = 2,
  SEEN_SRCRT = 4,
  SEEN_RECRT = 8,
  SEEN_PAD = 16,
  SEEN_PRIOR = 32,
};

// The entries of a source route from the one the pointer designates must
// end exactly at the option's end.
bool srcrt_entries_fit(const uint8_t *val, int oplen, bool trace) {
  if (trace) printf("clnp_opt_sanity: SRC RT\n");
  int ptr = val[1];
  if (ptr == 0) return false;  // before the option's value
  int at = ptr - 1;
  while (at < oplen) at += 1 + val[at];
  if (trace) printf("clnp_opt_sanity: end of src route info\n");
  return at == oplen;
}

void print_option_name(uint8_t code) {
  static constexpr struct {
    uint8_t code;
    const char *name;
  } kNames[] = {
      {CLNPOVAL_ERREAS, "CLNPOVAL_ERREAS\n"}, {CLNPOVAL_QOS, "CLNPOVAL_QOS\n"},
      {CLNPOVAL_SECURE, "CLNPOVAL_SECURE\n"}, {CLNPOVAL_SRCRT, "CLNPOVAL_SRCRT\n"},
      {CLNPOVAL_RECRT, "CLNPOVAL_RECRT\n"},   {CLNPOVAL_PAD, "CLNPOVAL_PAD\n"},
      {CLNPOVAL_PRIOR, "CLNPOVAL_PRIOR\n"},
  };
  for (const auto &n : kNames) {
    if (n.code == code) {
      printf("%s", n.name);
      return;
    }
  }
  printf("UNKNOWN option %x\n", code);
}

}  // namespace

int clnp_opt_sanity(struct mbuf *m, const uint8_t *opts, int len, struct clnp_optidx *oidx) {
  memset(oidx, 0, sizeof(*oidx));
  oidx->er_reason = 255;
  const auto *base = reinterpret_cast<const uint8_t *>(m->m_data);
  unsigned seen = 0;
  auto once = [&seen](unsigned bit) {
    bool dup = (seen & bit) != 0;
    seen |= bit;
    return !dup;
  };
  bool trace = iso_debug[D_OPTIONS] != 0;
  if (trace) {
    printf("clnp_opt_sanity: checking %d bytes of data:\n", len);
    Dump_buf(opts, len);
  }
  while (len > 0) {
    if (len < 2) return GEN_INCOMPLETE;
    uint8_t code = opts[0];
    int oplen = opts[1];
    if (trace) {
      printf("clnp_opt_sanity: opcode is %x and oplen %d\n", code, oplen);
      printf("clnp_opt_sanity: clnpoval_SRCRT is %x\n", CLNPOVAL_SRCRT);
    }
    if (2 + oplen > len) return GEN_INCOMPLETE;
    if (trace) print_option_name(code);
    const uint8_t *val = opts + 2;
    auto off = static_cast<uint16_t>(val - base);
    switch (code) {
      case CLNPOVAL_ERREAS:
        if (oplen != 2) return GEN_HDRSYNTAX;
        oidx->er_reason = val[0];
        break;
      case CLNPOVAL_QOS:
        if (!once(SEEN_QOS)) return GEN_DUPOPT;
        // An empty value has no first octet to check: it is refused, not read past.
        if (oplen < 1 || val[0] < 0x40 || (val[0] < 0xc0 && (val[0] & 0x3f) != 0)) return GEN_HDRSYNTAX;
        oidx->qos_off = off;
        oidx->qos_len = static_cast<uint8_t>(oplen);
        break;
      case CLNPOVAL_SECURE:
        if (!once(SEEN_SECURE)) return GEN_DUPOPT;
        // As for quality of service, an empty value is refused.
        if (oplen < 1 || val[0] < 0x40 || (val[0] & 0x3f) != 0) return GEN_HDRSYNTAX;
        oidx->secure_off = off;
        oidx->secure_len = static_cast<uint8_t>(oplen);
        break;
      case CLNPOVAL_SRCRT:
        if (!once(SEEN_SRCRT)) return GEN_DUPOPT;
        if (oplen < 2) return SRCRT_SYNTAX;
        if (val[0] != SRCRT_PARTIAL && val[0] != SRCRT_COMPLETE) return SRCRT_SYNTAX;
        if (!srcrt_entries_fit(val, oplen, trace)) return SRCRT_SYNTAX;
        oidx->srcrt_off = off;
        oidx->srcrt_len = static_cast<uint8_t>(oplen);
        break;
      case CLNPOVAL_RECRT:
        if (!once(SEEN_RECRT)) return GEN_DUPOPT;
        if (oplen < 2) return GEN_INCOMPLETE;
        if (val[0] > 1 || (val[1] != 255 && val[1] > oplen)) return GEN_HDRSYNTAX;
        oidx->recrt_off = off;
        oidx->recrt_len = static_cast<uint8_t>(oplen);
        break;
      case CLNPOVAL_PAD:
        if (!once(SEEN_PAD)) return GEN_DUPOPT;
        break;
      case CLNPOVAL_PRIOR:
        if (!once(SEEN_PRIOR)) return GEN_DUPOPT;
        if (oplen != 1) return GEN_HDRSYNTAX;
        oidx->prior_off = static_cast<uint8_t>(off);
        break;
      default:
        if (trace) printf("clnp_opt_sanity: UNKNOWN OPTION 0x%x\n", code);
        return DISC_UNSUPPOPT;
    }
    opts += 2 + oplen;
    len -= 2 + oplen;
  }
  if (trace) printf("clnp_opt_sanity: return(0)\n");
  return 0;
}

// No address is one of the system's own entries on a source route: the
// system does not act as a hop of one.
int clnp_ours(const struct iso_addr *dst) {
  (void)dst;
  return 0;
}

// Steps a partial source route past its current entry when that entry is
// ours, which clnp_ours never answers: the route is left as it is.
void clnp_update_srcrt(struct mbuf *m, const struct clnp_optidx *oidx) {
  if (oidx->srcrt_off == 0) return;
  auto *val = reinterpret_cast<uint8_t *>(m->m_data) + oidx->srcrt_off;
  int ptr = val[1];
  if (val[0] != SRCRT_PARTIAL || ptr == 0) return;
  if (ptr > oidx->srcrt_len) {
    if (iso_debug[D_OPTIONS]) printf("clnp_update_srcrt: src rt terminated\n");
    return;
  }
  struct iso_addr cur = {};
  cur.isoa_len = val[ptr - 1] < ISO_MAXADDRLEN ? val[ptr - 1] : ISO_MAXADDRLEN;
  if (ptr + cur.isoa_len > oidx->srcrt_len) return;
  memcpy(cur.isoa_genaddr, val + ptr, cur.isoa_len);
  if (iso_debug[D_OPTIONS]) printf("clnp_update_srcrt: current src rt: %s\n", clnp_iso_addrp(&cur));
  if (!clnp_ours(&cur)) return;
  val[1] = static_cast<uint8_t>(ptr + 1 + cur.isoa_len);
}

// CLNP itself takes no socket options: the raw CLNP sockets' options are
// their own routine's. The protocol entry keeps this one and nothing calls it.
int clnp_ctloutput(struct socket *so, struct sockopt *sopt) {
  (void)so;
  (void)sopt;
  return 0;
}
