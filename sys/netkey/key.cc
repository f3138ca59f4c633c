// The key engine's message layer: the checks of a written message, its
// extensions parsed in place, the SA-type and address rules, error replies
// and the dispatch by message type.

#include "netkey/ipsec.h"
#include "netkey/key_spd.h"
#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "netkey/keydb.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/stdarg.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using handler_t = int (*)(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp);

// Length bounds of each extension type; a lower bound of 0 refuses it.
struct ext_bounds {
  int min;
  int max;  // 0: none
};
// Indexed by extension type, with whole lengths in bytes, header included. Equal bounds fix the
// size: type 2 must be exactly 32 bytes, while type 5 may have 8 or more, subject to the sockaddr
// check in key_validate_ext.
constexpr ext_bounds kExtBounds[SADB_EXT_MAX + 1] = {
    {0, 0},    {144, 144}, {32, 32}, {32, 32}, {32, 32}, {8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 0},
    {16, 0},   {16, 0},    {16, 0},  {8, 0},   {8, 0},   {8, 0}, {16, 16}, {0, 0}, {16, 0}, {16, 16},
};

// Frees the message and counts nothing: a refusal without reply.
int drop(struct mbuf *m, int error) {
  m_freem(m);
  return error;
}

// Two uses share this type. A bare header switches the socket's own kp_promisc flag, with the
// SA-type byte as the switch (0 off, 1 on), and is echoed with errno 0. A longer message loses its
// leading header and the rest is sent up.
int key_promisc(struct socket *so, struct mbuf *m, const struct key_msghdr *mhp) {
  const int olen = static_cast<int>(mhp->msg->sadb_msg_len) * 8;
  if (olen < static_cast<int>(sizeof(struct sadb_msg))) return key_senderror(so, m, EINVAL);
  if (olen == static_cast<int>(sizeof(struct sadb_msg))) {
    auto *kp = static_cast<struct keycb *>(so->so_pcb);
    if (kp == nullptr) return key_senderror(so, m, EINVAL);
    const uint8_t want = mhp->msg->sadb_msg_satype;
    if (want != 0 && want != 1) return key_senderror(so, m, EINVAL);
    kp->kp_promisc = want;
    mtod(m, struct sadb_msg *)->sadb_msg_errno = 0;
    return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
  }
  m_adj(m, sizeof(struct sadb_msg));
  return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
}

// Indexed by sadb_msg_type, so the order of the rows is the numbering of the message types. An
// empty row makes key_parse answer EINVAL; 13, 14 and 20 share key_spdadd, which has to tell them
// apart by the type itself.
constexpr handler_t kTypesw[SADB_MAX + 1] = {
    nullptr,    key_getspi, key_update,  key_add,      key_delete,    key_get,      key_acquire2, key_register,
    nullptr,    key_flush,  key_dump,    key_promisc,  nullptr,       key_spdadd,   key_spdadd, key_spddelete,
    key_spdget, nullptr,    key_spddump, key_spdflush, key_spdadd,    nullptr,      key_spddelete2,
};

// Records where each extension lies, without copying: the pointers in mhp lead into m and die with
// it, and m must be one contiguous buffer. On failure m is already freed, so the caller may
// neither touch it nor send a reply with it.
int key_align(struct mbuf *m, struct key_msghdr *mhp) {
  memset(mhp, 0, sizeof *mhp);
  auto *msg = mtod(m, struct sadb_msg *);
  mhp->msg = msg;
  mhp->ext[0] = reinterpret_cast<struct sadb_ext *>(msg);
  mhp->extlen[0] = sizeof(struct sadb_msg);
  const int end = static_cast<int>(msg->sadb_msg_len) * 8;
  int off = sizeof(struct sadb_msg);
  while (off < end) {
    if (end - off < static_cast<int>(sizeof(struct sadb_ext))) {
      pfkeystat.out_invlen++;
      return drop(m, EINVAL);
    }
    auto *ext = reinterpret_cast<struct sadb_ext *>(mtod(m, uint8_t *) + off);
    const uint16_t type = ext->sadb_ext_type;
    // The range test has to come before mhp->ext[type] is indexed.
    if (type == SADB_EXT_RESERVED || type == SADB_X_EXT_KMPRIVATE || type > SADB_EXT_MAX) {
      key_dprintf("key_align: invalid ext_type %u is passed.\n", type);
      pfkeystat.out_invexttype++;
      return drop(m, EINVAL);
    }
    if (mhp->ext[type] != nullptr) {
      key_dprintf("key_align: duplicate ext_type %u is passed.\n", type);
      pfkeystat.out_dupext++;
      return drop(m, EINVAL);
    }
    const int extlen = static_cast<int>(ext->sadb_ext_len) * 8;
    // A zero length would keep the loop on the same extension for ever. The comparison with end -
    // off keeps an extension within the length that the message header states.
    if (extlen == 0 || extlen > end - off || key_validate_ext(ext, extlen) != 0) {
      pfkeystat.out_invlen++;
      return drop(m, EINVAL);
    }
    mhp->ext[type] = ext;
    mhp->extoff[type] = off;
    mhp->extlen[type] = extlen;
    off += extlen;
  }
  // As no extension may pass end, the two differ only when the stated length is shorter than the
  // header itself: a sadb_msg_len of 0 gives end 0, and the loop never runs.
  if (off != end) {
    pfkeystat.out_invlen++;
    return drop(m, EINVAL);
  }
  return 0;
}

// Every family but AF_INET gets 128, so the family must have been checked first, as
// check_addresses does.
int prefix_max(int family) { return family == AF_INET ? 32 : 128; }

// The address rules of a message carrying both addresses: 0 or an errno.
int check_addresses(const struct key_msghdr *mhp) {
  const auto *src = reinterpret_cast<const struct sadb_address *>(mhp->ext[SADB_EXT_ADDRESS_SRC]);
  const auto *dst = reinterpret_cast<const struct sadb_address *>(mhp->ext[SADB_EXT_ADDRESS_DST]);
  const auto *ssa = reinterpret_cast<const struct sockaddr *>(src + 1);
  const auto *dsa = reinterpret_cast<const struct sockaddr *>(dst + 1);
  if (src->sadb_address_proto != dst->sadb_address_proto) {
    key_dprintf("key_parse: upper layer protocol mismatched.\n");
    return EINVAL;
  }
  if (ssa->sa_family != dsa->sa_family) {
    key_dprintf("key_parse: address family mismatched.\n");
    return EINVAL;
  }
  // With the lengths known to be equal, the switch below needs to test only the source's.
  if (ssa->sa_len != dsa->sa_len) {
    key_dprintf("key_parse: address struct size mismatched.\n");
    return EINVAL;
  }
  switch (ssa->sa_family) {
    case AF_INET:
      if (ssa->sa_len != 16) return EINVAL;
      break;
    case AF_INET6:
      if (ssa->sa_len != 28) return EINVAL;
      break;
    default:
      key_dprintf("key_parse: unsupported address family.\n");
      return EAFNOSUPPORT;
  }
  if (src->sadb_address_prefixlen > prefix_max(ssa->sa_family) ||
      dst->sadb_address_prefixlen > prefix_max(dsa->sa_family)) {
    key_dprintf("key_parse: illegal prefixlen.\n");
    return EINVAL;
  }
  return 0;
}

// The SA-type rules: 0 or an errno.
int check_satype(const struct sadb_msg *msg) {
  // An SA type is demanded for types 1 to 6 and 8, which concern a particular SA; flush, dump,
  // register and the policy messages may leave it unspecified.
  const uint8_t satype = msg->sadb_msg_satype, type = msg->sadb_msg_type;
  switch (satype) {
    case SADB_SATYPE_UNSPEC:
      if ((type >= SADB_GETSPI && type <= SADB_ACQUIRE) || type == SADB_EXPIRE) {
        key_dprintf("key_parse: must specify satype when msg type=%u.\n", type);
        return EINVAL;
      }
      return 0;
    // 1 is no SA type here but the "on" value that key_promisc reads from the same byte, hence
    // valid with that message alone.
    case 1:
      if (type != SADB_X_PROMISC) {
        key_dprintf("key_parse: invalid type %u is passed.\n", satype);
        return EINVAL;
      }
      return 0;
    case SADB_SATYPE_AH:
    case SADB_SATYPE_ESP:
    case SADB_X_SATYPE_IPCOMP:
    case SADB_X_SATYPE_TCPSIGNATURE:
      // Policy messages have to come with the unspecified SA type, so a concrete one is refused
      // for them.
      switch (type) {
        case SADB_X_SPDADD:
        case SADB_X_SPDDELETE:
        case SADB_X_SPDGET:
        case SADB_X_SPDDUMP:
        case SADB_X_SPDFLUSH:
        case SADB_X_SPDSETIDX:
        case SADB_X_SPDUPDATE:
        case SADB_X_SPDDELETE2:
          key_dprintf("key_parse: illegal satype=%u\n", satype);
          return EINVAL;
        default:
          return 0;
      }
    // These numbers are answered with EOPNOTSUPP, so that a sender can tell them from values that
    // are invalid altogether, which get EINVAL.
    case 5:
    case 6:
    case 7:
    case 8:
      key_dprintf("key_parse: type %u isn't supported.\n", satype);
      return EOPNOTSUPP;
    default:
      key_dprintf("key_parse: invalid type %u is passed.\n", satype);
      return EINVAL;
  }
}

}  // namespace

extern "C" {

void key_dprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ipseclogv(LOG_DEBUG, fmt, ap);
  va_end(ap);
}

// Unspecified becomes 255 and an unknown type 0, so callers must test for 0 before using the
// result as a protocol. key_proto2satype reverses the four concrete pairs only: 255 gives 0 there.
int key_satype2proto(uint8_t satype) {
  switch (satype) {
    case SADB_SATYPE_UNSPEC:
      return 255;
    case SADB_SATYPE_AH:
      return 51;
    case SADB_SATYPE_ESP:
      return 50;
    case SADB_X_SATYPE_IPCOMP:
      return 108;
    case SADB_X_SATYPE_TCPSIGNATURE:
      return 6;
    default:
      return 0;
  }
}

uint8_t key_proto2satype(uint16_t proto) {
  switch (proto) {
    case 51:
      return SADB_SATYPE_AH;
    case 50:
      return SADB_SATYPE_ESP;
    case 108:
      return SADB_X_SATYPE_IPCOMP;
    case 6:
      return SADB_X_SATYPE_TCPSIGNATURE;
    default:
      return 0;
  }
}

// Checks one extension by itself: its stated length, the bounds of its type and, where a socket
// address follows the fixed part, that the address padded to 8 bytes fills the rest exactly.
int key_validate_ext(const struct sadb_ext *ext, int len) {
  if (ext == nullptr) return EINVAL;
  const uint16_t type = ext->sadb_ext_type;
  if (len != static_cast<int>(ext->sadb_ext_len) * 8) return EINVAL;
  // The type is compared with the maximum first because it indexes the table.
  if (type > SADB_EXT_MAX || kExtBounds[type].min == 0) return EINVAL;
  if (len < kExtBounds[type].min) return EINVAL;
  if (kExtBounds[type].max != 0 && len > kExtBounds[type].max) return EINVAL;
  int base = 0;
  switch (type) {
    case SADB_EXT_ADDRESS_SRC:
    case SADB_EXT_ADDRESS_DST:
    case SADB_EXT_ADDRESS_PROXY:
      base = sizeof(struct sadb_address);
      break;
    case SADB_EXT_IDENTITY_SRC:
    case SADB_EXT_IDENTITY_DST:
      if (reinterpret_cast<const struct sadb_ident *>(ext)->sadb_ident_type == SADB_IDENTTYPE_ADDR)
        base = sizeof(struct sadb_ident);
      break;
    default:
      break;
  }
  if (base == 0) return 0;
  // At least one unit of 8 bytes must follow the fixed part, or sa_len below would be read from
  // beyond the extension.
  if (len <= base) return EINVAL;
  const auto *sa = reinterpret_cast<const struct sockaddr *>(reinterpret_cast<const uint8_t *>(ext) + base);
  // For an address extension with its 8-byte fixed part, sa_len 16 requires 8 + 16 = 24 bytes, and
  // sa_len 28 is rounded up to 32 and requires 40.
  if (len != base + ((sa->sa_len + 7) & ~7)) return EINVAL;
  return 0;
}

// Turns the request itself into the reply by writing the error into its header, and gives m away.
// The result is that of key_sendup_mbuf, not code, so a caller can't read the refusal from it. The
// header must be contiguous, otherwise this panics.
int key_senderror(struct socket *so, struct mbuf *m, int code) {
  if (m->m_len < static_cast<int>(sizeof(struct sadb_msg))) panic("invalid mbuf passed to key_senderror");
  mtod(m, struct sadb_msg *)->sadb_msg_errno = static_cast<uint8_t>(code);
  return key_sendup_mbuf(so, m, KEY_SENDUP_ONE);
}

// Takes over m on every path: it is dropped, sent back as an error reply or handed to the handler.
// The cheap header checks come first, then the copy into one buffer, the extensions, the rules
// across fields and the dispatch.
int key_parse(struct mbuf *m, struct socket *so) {
  if (m->m_len < static_cast<int>(sizeof(struct sadb_msg))) {
    m = m_pullup(m, sizeof(struct sadb_msg));
    if (m == nullptr) return ENOBUFS;
  }
  auto *msg = mtod(m, struct sadb_msg *);
  // m_pkthdr.len is used further down and exists only in a buffer with this flag.
  if ((m->m_flags & M_PKTHDR) == 0) {
    key_dprintf("key_parse: invalid message length.\n");
    pfkeystat.out_invlen++;
    return key_senderror(so, m, EINVAL);
  }
  if (msg->sadb_msg_version != PF_KEY_V2) {
    key_dprintf("key_parse: PF_KEY version %u is mismatched.\n", msg->sadb_msg_version);
    pfkeystat.out_invver++;
    return key_senderror(so, m, EINVAL);
  }
  // This bound protects the later index into kTypesw.
  if (msg->sadb_msg_type > SADB_MAX) {
    key_dprintf("key_parse: invalid type %u is passed.\n", msg->sadb_msg_type);
    pfkeystat.out_invmsgtype++;
    return key_senderror(so, m, EINVAL);
  }
  if (m->m_pkthdr.len > KEY_MSG_MAX) return drop(m, ENOBUFS);
  if (m->m_next != nullptr) {
    // One contiguous buffer, so that the parsed record points into it.
    const int len = m->m_pkthdr.len;
    // A plain header buffer is tried first and swapped for a cluster when its room is too small.
    // The room is not measured again, so KEY_MSG_MAX has to fit a cluster.
    struct mbuf *n = m_gethead(M_NOWAIT, MT_DATA);
    if (n != nullptr && m_trailingspace(n) < len) {
      m_freem(n);
      n = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    }
    if (n == nullptr) return drop(m, ENOBUFS);
    m_copydata(m, 0, len, mtod(n, void *));
    m_wipe_carry(n, m, 0, len);
    n->m_len = n->m_pkthdr.len = len;
    m_freem(m);
    m = n;
    // The old pointer led into the chain just freed.
    msg = mtod(m, struct sadb_msg *);
  }
  struct key_msghdr mh;
  int error = key_align(m, &mh);
  // key_align has freed m already, so key_senderror must not be called here.
  if (error != 0) return error;
  error = check_satype(msg);
  if (error != 0) {
    pfkeystat.out_invsatype++;
    return key_senderror(so, m, error);
  }
  // Messages with one address or none skip these rules; a handler that needs both has to check for
  // their presence.
  if (mh.ext[SADB_EXT_ADDRESS_SRC] != nullptr && mh.ext[SADB_EXT_ADDRESS_DST] != nullptr) {
    error = check_addresses(&mh);
    if (error != 0) {
      pfkeystat.out_invaddr++;
      return key_senderror(so, m, error);
    }
  }
  handler_t h = kTypesw[msg->sadb_msg_type];
  if (h == nullptr) {
    pfkeystat.out_invmsgtype++;
    return key_senderror(so, m, EINVAL);
  }
  return h(so, m, &mh);
}

namespace {
struct callout key_timer;
}

// The key timer, once a second.
void key_timehandler(void *) {
  // One reading of the clock serves the three sweeps, so they judge expiry by the same second. The
  // timer is armed again only after them, so runs don't overlap and the period is a second plus
  // the work.
  const int64_t now = time_second;
  key_spd_timehandler(now);
  key_sad_timehandler(now);
  key_acq_timehandler(now);
  callout_reset(&key_timer, hz, key_timehandler, nullptr);
}

void key_init(void) {
  static bool done;
  // A second call must not get through: it would clear key_cb while in use and set up the running
  // callout again.
  if (done) return;
  done = true;
  memset(&key_cb, 0, sizeof key_cb);
  key_spd_init();
  callout_init(&key_timer, 0);
  // Armed after key_spd_init, since the handler walks the policies.
  callout_reset(&key_timer, hz, key_timehandler, nullptr);
  keychain_init();
  printf("IPsec: Initialized Security Association Processing.\n");
}

}  // extern "C"
