// Counters, policers and the log of installed filter programs. The store
// (or the forwarding engines, which may answer later) hands back a chain
// of fixed-size records; it goes back as one reply, or as a train of
// replies of at most 65,535 bytes each that all begin with the same
// first part.

#include "netrtsock/rtsock_dfw_msg.h"

#include <cstddef>

#include "net/dfw_store.h"
#include "nettnp/tnp.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_svcobj.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kFix = RTS_DFWS_FIXLEN;
constexpr uint32_t kNameChars = RTS_DFWS_NAME_MAX - 1;
constexpr uint8_t kSingle = 0, kMore = 1, kLast = 2;

inline uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

template <typename T>
T get(const uint8_t *b, size_t off) {
  return rts_svc_get<T>(b, off);
}
template <typename T>
void set(uint8_t *b, size_t off, T v) {
  rts_svc_set<T>(b, off, v);
}

// A request read as one contiguous buffer of at least the reply's fixed
// part, zero beyond what was sent.
struct flat_req {
  uint8_t *b = nullptr;
  uint32_t len = 0;
  ~flat_req() {
    if (b != nullptr) free(b, M_TEMP);
  }
  int read(struct mbuf *m) {
    const auto *h = mtod(m, const struct rts_hdr_legacy *);
    len = h->rtm_len;
    uint32_t have = m_length(m, nullptr);
    if (len > have) return EMSGSIZE;
    uint32_t size = len > kFix ? len : kFix;
    b = static_cast<uint8_t *>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
    if (b == nullptr) return ENOBUFS;
    m_copydata(m, 0, static_cast<int>(len), b);
    return 0;
  }
};

// The pending-statistics record a request leaves on its control block.
struct stats_bracket {
  struct rtcb *rp;
  struct rtcb *saved;
  struct rts_pfe_query q;
  stats_bracket(struct rtcb *r, uint8_t type, uint8_t op, uint16_t flags, uint16_t relay) : rp(r) {
    saved = rtcb_enter(rp, type, op);
    MPASS4(current_rtcb->rtcb_pfestati == nullptr, "current_rtcb->rtcb_pfestati == NULL", "netrtsock/rtsock_dfw_msg",
           __LINE__);
    q = {flags, relay, type};
    rp->rtcb_pfestati = &q;
  }
  ~stats_bracket() {
    rp->rtcb_pfestati = nullptr;
    rtcb_leave(rp, saved);
  }
};

// Splits `chain` into replies each starting with `part`: the field at
// `bytes_off` gets each reply's record bytes, the one at `cont_off` its
// place in the train; `fix` adjusts each reply further (its byte count).
template <typename Fix>
int build_train(uint8_t *part, uint32_t first, uint32_t bytes_off, uint32_t cont_off, struct mbuf *chain,
                struct mbuf **out, Fix fix) {
  const uint32_t total = chain != nullptr ? m_length(chain, nullptr) : 0;
  const bool single = first + total <= RTS_DFWS_TRAIN_MAX;
  struct mbuf *head = nullptr, **tail = &head;
  struct mbuf *rest = chain;
  do {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    if (m == nullptr) {
      m_freem_list(head);
      if (rest != nullptr) m_freem(rest);
      return ENOBUFS;
    }
    // Whole buffers of the chain, as many as keep the reply in bounds.
    uint32_t sum = 0;
    struct mbuf *take = rest, *last = nullptr;
    while (rest != nullptr && (single || sum == 0 || first + sum + static_cast<uint32_t>(rest->m_len) <=
                                                           RTS_DFWS_TRAIN_MAX)) {
      sum += static_cast<uint32_t>(rest->m_len);
      last = rest;
      rest = rest->m_next;
    }
    if (last != nullptr) last->m_next = nullptr;
    else take = nullptr;
    set<uint16_t>(part, bytes_off, static_cast<uint16_t>(sum));
    part[cont_off] = single ? kSingle : (rest != nullptr ? kMore : kLast);
    set<uint32_t>(part, offsetof(struct rts_hdr_legacy, rtm_len), first + round4(sum));
    fix(part, sum);
    memcpy(mtod(m, uint8_t *), part, first);
    m->m_len = static_cast<int>(first);
    m->m_next = take;
    m->m_pkthdr.len = static_cast<int>(first + sum);
    *tail = m;
    tail = &m->m_nextpkt;
  } while (rest != nullptr);
  *out = head;
  return 0;
}

}  // namespace

extern "C" int rts_dfwsmput(int op, uint32_t seq, int source, int af, uint8_t flavour, uint32_t index,
                            uint32_t namelen, const char *name, struct mbuf **reply, struct mbuf *chain) {
  uint8_t part[kFix + RTS_DFWS_NAME_MAX] = {};
  uint32_t nl = 0;
  if (name != nullptr && namelen != 0) {
    uint32_t chars = strnlen(name, namelen);
    if (chars > kNameChars) chars = kNameChars;
    memcpy(part + kFix, name, chars);
    nl = chars + 1;
  }
  const uint32_t first = kFix + round4(nl);
  rts_svc_hdr(part, RTS_DFWS_VERSION, RTS_DFWS_MSGTYPE, op, seq, first, kFix);
  part[22] = 0;
  part[23] = static_cast<uint8_t>(source);
  part[24] = static_cast<uint8_t>(af);
  set<uint32_t>(part, 28, index);
  part[33] = static_cast<uint8_t>(nl);
  part[50] = flavour;
  return build_train(part, first, 34, 32, chain, reply, [](uint8_t *, uint32_t) {});
}

extern "C" int rts_dfwlmput(int op, uint32_t seq, int source, int tflag, const uint32_t time[2], uint32_t index,
                            uint32_t param, uint32_t count, struct mbuf **reply, struct mbuf *chain) {
  uint8_t part[kFix] = {};
  rts_svc_hdr(part, RTS_DFWS_VERSION, RTS_DFWS_MSGTYPE, op, seq, kFix, kFix);
  part[23] = static_cast<uint8_t>(source);
  part[24] = static_cast<uint8_t>(tflag);
  set<uint32_t>(part, 28, time[0]);
  set<uint32_t>(part, 32, time[1]);
  set<uint32_t>(part, 36, param);
  set<uint32_t>(part, 40, index);
  return build_train(part, kFix, 44, 47, chain, reply, [count](uint8_t *p, uint32_t sum) {
    // A single reply counts what the reader found; a train counts entries.
    uint32_t n = p[47] == kSingle ? count : sum / RTS_DFWL_ENTRY;
    set<uint16_t>(p, 26, static_cast<uint16_t>(n));
  });
}

extern "C" int rts_dfwsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const auto *h = mtod(req, const struct rts_hdr_legacy *);
  const bool v103 = h->rtm_version >= 103;
  const uint32_t len = h->rtm_len;
  const uint32_t fixlen = h->rtm_fixlen;
  if (v103 && len < kFix) return EMSGSIZE;
  if (len < fixlen) return EMSGSIZE;
  if ((v103 && fixlen < kFix) || fixlen < RTS_HDR_LEN) return EINVAL;
  flat_req r;
  if (int e = r.read(req); e != 0) return e;
  const uint8_t *b = r.b;
  const uint32_t namelen = b[33];
  const uint32_t clen = get<uint16_t>(b, 34);
  const uint32_t plen = get<uint16_t>(b, 44);
  if (static_cast<uint64_t>(len) < static_cast<uint64_t>(fixlen) + round4(namelen) + round4(clen) + round4(plen))
    return EMSGSIZE;
  const char *name = namelen != 0 ? reinterpret_cast<const char *>(b + fixlen) : nullptr;
  const uint8_t *lists = b + fixlen + round4(namelen);
  const int op = h->rtm_op;
  const int ctrkind = b[22];
  int source = b[23];
  const int af = b[24];
  if (qrv_re_type == 0 && source == 2 && tnp_chassis_id != 16) source = 1;
  if (op != DFW_OP_GET && op != DFW_OP_GETNEXT && op != 6) return EOPNOTSUPP;

  stats_bracket br(rp, RTS_DFWS_MSGTYPE, static_cast<uint8_t>(op), get<uint16_t>(b, 46), get<uint16_t>(b, 48));
  int error;
  if (op == 6) {
    uint32_t index = get<uint32_t>(b, 28);
    // A filter named in place of its index.
    if (index == 0 && name != nullptr && namelen > 1 &&
        dfw_get_by_name(name, strnlen(name, namelen - 1), &index) == nullptr)
      return ENOENT;
    uint32_t cl = clen;
    const char *cname = clen != 0 ? reinterpret_cast<const char *>(lists) : nullptr;
    while (cl != 0 && cname[cl - 1] == '\0') cl--;
    error = dfwstats_reset(source, index, cname, cl, af);
  } else {
    struct dfwstats_req q = {};
    q.op = op;
    q.kind = source;
    q.af = af;
    q.index = get<uint32_t>(b, 28);
    q.fname = name;
    q.fnamelen = namelen != 0 ? strnlen(name, namelen - 1) : 0;
    // Counters are selected by the counter-name list, policers by theirs.
    if (ctrkind == DFW_CTR_POLICER && plen != 0) {
      q.cname = reinterpret_cast<const char *>(lists + round4(clen));
      q.cnamelen = plen;
    } else if (clen != 0) {
      q.cname = reinterpret_cast<const char *>(lists);
      q.cnamelen = clen;
    }
    while (q.cnamelen != 0 && q.cname[q.cnamelen - 1] == '\0') q.cnamelen--;
    if (q.cnamelen == 0) q.cname = nullptr;
    q.start = get<uint32_t>(b, 36);
    q.policer = get<uint32_t>(b, 40);
    q.ctrkind = ctrkind;
    struct dfwstats_reply a = {};
    error = dfwstats_request(&q, &a);
    if (error == 0) {
      a.name[sizeof a.name - 1] = '\0';
      uint32_t nl = strlen(a.name);
      error = rts_dfwsmput(op, h->rtm_seq, source, af, a.kind, a.index, nl != 0 ? nl + 1 : 0, a.name, reply,
                           a.chain);
      if (error == 0) error = -1;
    } else if (a.chain != nullptr) {
      m_freem(a.chain);
    }
  }
  return error == EWOULDBLOCK ? 0 : error;
}

extern "C" int rts_dfwlmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const auto *h = mtod(req, const struct rts_hdr_legacy *);
  const bool v99 = h->rtm_version >= 99;
  const uint32_t len = h->rtm_len;
  const uint32_t fixlen = h->rtm_fixlen;
  if (v99 && len < kFix) return EMSGSIZE;
  if (len < fixlen) return EMSGSIZE;
  if ((v99 && fixlen < kFix) || fixlen < RTS_HDR_LEN) return EINVAL;
  flat_req r;
  if (int e = r.read(req); e != 0) return e;
  const uint8_t *b = r.b;
  if (static_cast<uint64_t>(len) < static_cast<uint64_t>(fixlen) + round4(get<uint16_t>(b, 44))) return EMSGSIZE;
  const int op = h->rtm_op;
  if (op != DFW_OP_GET && op != DFW_OP_GETNEXT) return EOPNOTSUPP;
  const int source = b[23];
  const int tflag = b[24];
  const uint32_t time[2] = {get<uint32_t>(b, 28), get<uint32_t>(b, 32)};
  const uint32_t param = get<uint32_t>(b, 36);
  const int af = b[46];

  stats_bracket br(rp, RTS_DFWL_MSGTYPE, static_cast<uint8_t>(op), get<uint16_t>(b, 48), get<uint16_t>(b, 50));
  // The daemon's time is on the clock of the entries it was sent (the wall
  // clock); the log stamps its entries with the uptime.
  uint64_t since = 0;
  if (tflag) {
    const uint64_t wall = static_cast<uint64_t>(time[0]) * 1000 + time[1] / 1000;
    const uint64_t boot = dfw_boot_ms();
    since = wall > boot ? wall - boot : 0;  // before boot: every entry is newer
  }
  struct dfwlog_reply a = {};
  int error = dfwlog_request(op, source, af, get<uint32_t>(b, 40), 0, since, 0, param, &a);
  if (error == 0) {
    uint32_t count = a.count;
    // The engines hand back entries without counting them.
    if (count == 0 && a.chain != nullptr) count = m_length(a.chain, nullptr) / RTS_DFWL_ENTRY;
    // The reply's time is the reader's: the boot time its entries count from.
    error = rts_dfwlmput(op, h->rtm_seq, source, tflag, a.time, a.index, param, count, reply, a.chain);
    if (error == 0) error = -1;
  } else if (a.chain != nullptr) {
    m_freem(a.chain);
  }
  return error == EWOULDBLOCK ? 0 : error;
}
