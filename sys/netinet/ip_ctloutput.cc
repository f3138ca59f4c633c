// The IP-level socket options of raw IP, UDP and TCP sockets: the PCB's
// TTLs, TOS and receive flags, its bound unit and table, its port range,
// the options record its datagrams carry, and (through ip_moptions) its
// multicast interface and memberships.

#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_moptions.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"

namespace {

// The options whose value is one PCB flag as 0 or 1.
struct flag_option {
  int name;
  uint32_t inpcb::*word;
  uint32_t bit;
};
constexpr flag_option kFlagOptions[] = {
    {IP_RECVOPTS, &inpcb::flags, PCBF_RECV_OPTIONS},
    {IP_RECVRETOPTS, &inpcb::flags, PCBF_RECV_REPLY_OPTIONS},
    {IP_RECVDSTADDR, &inpcb::flags, PCBF_RECV_DEST_ADDR},
    {IP_RECVIF, &inpcb::flags, PCBF_RECV_IFL},
    {IP_DONTFRAG, &inpcb::flags, PCBF_DONT_FRAG},
    {IP_LR_TABLES, &inpcb::flags, PCBF_LR_TABLES},
    {IP_IFL_RESTRICT, &inpcb::flags, PCBF_IFL_RESTRICT},
    {IP_PKT_MARK, &inpcb::flags, PCBF_PKT_MARK},
    {IP_RECVTOS, &inpcb::flags, PCBF_RECV_TOS},
    {IP_RECV_TAG_IFL, &inpcb::flags, PCBF_RECV_TAG_IFL},
    {IP_RECV_SRC_LINK, &inpcb::flags2, PCBF2_RECV_SRC_LINK},
    {IP_MULTICAST_LOOP, &inpcb::flags, PCBF_MCAST_LOOP},
    {IP_OPT112, &inpcb::flags, PCBF_OPT112},
};

const flag_option *flag_option_of(int name) {
  for (const flag_option &f : kFlagOptions)
    if (f.name == name) return &f;
  return nullptr;
}

constexpr size_t kRecordHead = sizeof(struct ip_optrec);

bool is_source_route(uint8_t kind) { return kind == IPOPT_LSRR || kind == IPOPT_SSRR; }

// One option of a socket's options record: a record route must have
// room to record, a source route must be whole and end where the record
// says its last address is.
struct option_walk {
  int last;
  bool routed;
};
int check_option(void *arg, int off, const uint8_t *cp, int optlen) {
  auto *w = static_cast<option_walk *>(arg);
  const uint8_t kind = cp[IPOPT_OPTVAL];
  if (kind == IPOPT_RR) return optlen <= IPOPT_OFFSET || cp[IPOPT_OFFSET] < IPOPT_MINOFF ? EINVAL : 0;
  if (!is_source_route(kind)) return 0;
  if (w->routed || optlen <= IPOPT_OFFSET) return EINVAL;
  w->routed = true;
  const uint8_t ptr = cp[IPOPT_OFFSET];
  if (ptr < IPOPT_MINOFF || ptr > IPOPT_MINOFF + 3 || (optlen - 3) % INADDR_LEN != 0) return EINVAL;
  if (optlen == 3) return w->last != 0 ? EINVAL : 0;
  return w->last != 0 && off + optlen != w->last + 4 ? EINVAL : 0;
}

int get_int(struct sockopt *sopt, int v) { return sooptcopyout(sopt, &v, sizeof v); }

int get_option(struct inpcb *inp, struct sockopt *sopt) {
  if (const flag_option *f = flag_option_of(sopt->sopt_name)) {
    const bool on = (inp->*(f->word) & f->bit) != 0;
    switch (sopt->sopt_name) {
      case IP_OPT112: return ENOPROTOOPT;
      case IP_MULTICAST_LOOP: {
        const uint8_t b = on;
        return sooptcopyout(sopt, &b, 1);
      }
      default: return get_int(sopt, on);
    }
  }
  switch (sopt->sopt_name) {
    case IP_OPTIONS:
    case IP_RETOPTS: {
      const bool whole = sopt->sopt_name == IP_RETOPTS;
      const struct mbuf *m = inp->ip_options;
      if (m == nullptr) {
        const uint8_t none[kRecordHead] = {};
        return sooptcopyout(sopt, none, whole ? sizeof none : 0);
      }
      const uint8_t *rec = mtod(m, const uint8_t *);
      const size_t skip = whole ? 0 : kRecordHead;
      return sooptcopyout(sopt, rec + skip, static_cast<size_t>(m->m_len) - skip);
    }
    case IP_TOS: return get_int(sopt, inp->tos);
    case IP_TTL: return get_int(sopt, inp->ttl);
    case IP_MULTICAST_IF: return sooptcopyout(sopt, &inp->mcast_if_addr, sizeof inp->mcast_if_addr);
    case IP_MULTICAST_TTL: return sooptcopyout(sopt, &inp->mcast_ttl, 1);
    case IP_PORTRANGE:
      return get_int(sopt, (inp->flags & PCBF_PORT_HIGH)  ? IP_PORTRANGE_HIGH
                           : (inp->flags & PCBF_PORT_LOW) ? IP_PORTRANGE_LOW
                                                          : IP_PORTRANGE_DEFAULT);
    case IP_MULTICAST_IFL: {
      uint32_t v[2] = {inp->mcast_if_addr.s_addr, inp->bound_ifl};
      return sooptcopyout(sopt, v, sizeof v);
    }
    case IP_BOUND_IFL: {
      const auto v = static_cast<uint16_t>(inp->bound_ifl);
      return sooptcopyout(sopt, &v, sizeof v);
    }
    case IP_TABLE_INDEX: return get_int(sopt, inp->table_index);
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
    case IP_ADD_MEMBERSHIP_IFL:
    case IP_DROP_MEMBERSHIP_IFL: return EOPNOTSUPP;
    default: return ENOPROTOOPT;
  }
}

// The new record is made before the PCB is locked: the allocation may
// sleep.
int replace_options(struct inpcb *inp, const struct ip_optrec *rec, const uint8_t *opts) {
  struct mbuf *fresh = ip_saveoptions(rec, opts, nullptr, M_WAITOK, 0);
  if (fresh == nullptr && rec->ior_len != 0) return ENOBUFS;
  struct mbuf *old;
  {
    mtx_guard g(&inp->mtx);
    old = inp->ip_options;
    inp->ip_options = fresh;
  }
  m_freem(old);
  return 0;
}

// The record of IP_RETOPTS, whole: its length field must fit the value.
int set_record(struct inpcb *inp, struct sockopt *sopt) {
  uint8_t buf[kRecordHead + IP_MAX_OPTLEN];
  if (sopt->sopt_valsize < kRecordHead || sopt->sopt_valsize > sizeof buf) return EINVAL;
  if (int error = sooptcopyin(sopt, buf, sizeof buf, kRecordHead)) return error;
  struct ip_optrec rec;
  memcpy(&rec, buf, sizeof rec);
  if (rec.ior_len + kRecordHead > sopt->sopt_valsize) return EINVAL;
  if (rec.ior_len != 0) {
    if (int error = ip_checkoptions(&rec, buf + kRecordHead)) return error;
  }
  return replace_options(inp, &rec, buf + kRecordHead);
}

int set_option(struct inpcb *inp, struct sockopt *sopt) {
  switch (sopt->sopt_name) {
    case IP_OPTIONS: {
      if (sopt->sopt_valsize > IP_OPTIONS_SET_MAX) return EMSGSIZE;
      uint8_t buf[IP_OPTIONS_SET_MAX];
      const size_t len = sopt->sopt_valsize;
      if (int error = sooptcopyin(sopt, buf, sizeof buf, len)) return error;
      return ip_pcbopts(inp, buf, len);
    }
    case IP_RETOPTS: return set_record(inp, sopt);
    case IP_MULTICAST_IF:
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
    case IP_ADD_MEMBERSHIP_IFL:
    case IP_DROP_MEMBERSHIP_IFL:
    case IP_MULTICAST_IFL: return ip_setmoptions(sopt, inp, &inp->mcast_options);
    case IP_MULTICAST_VIF: return EOPNOTSUPP;
    default: break;
  }
  const flag_option *f = flag_option_of(sopt->sopt_name);
  switch (sopt->sopt_name) {
    case IP_TOS:
    case IP_TTL:
    case IP_MULTICAST_TTL:
    case IP_PORTRANGE:
    case IP_BOUND_IFL:
    case IP_TABLE_INDEX: break;
    default:
      if (f == nullptr) return ENOPROTOOPT;
  }
  int v;
  if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
  mtx_guard g(&inp->mtx);
  if (f != nullptr) {
    if (v != 0)
      inp->*(f->word) |= f->bit;
    else
      inp->*(f->word) &= ~f->bit;
    return 0;
  }
  switch (sopt->sopt_name) {
    case IP_TOS: inp->tos = static_cast<uint8_t>(v); return 0;
    case IP_TTL:
      if (v == 0) return EINVAL;
      inp->ttl = static_cast<uint8_t>(v);
      return 0;
    case IP_MULTICAST_TTL: inp->mcast_ttl = static_cast<uint8_t>(v == 0 ? 1 : v); return 0;
    case IP_PORTRANGE:
      if (v != IP_PORTRANGE_DEFAULT && v != IP_PORTRANGE_HIGH && v != IP_PORTRANGE_LOW) return EINVAL;
      inp->flags &= ~(PCBF_PORT_HIGH | PCBF_PORT_LOW);
      if (v == IP_PORTRANGE_HIGH) inp->flags |= PCBF_PORT_HIGH;
      if (v == IP_PORTRANGE_LOW) inp->flags |= PCBF_PORT_LOW;
      return 0;
    case IP_BOUND_IFL: inp->bound_ifl = static_cast<uint32_t>(v); return 0;
    default:  // IP_TABLE_INDEX
      if (v < 0) return EINVAL;
      inp->table_index = static_cast<uint16_t>(v);
      return 0;
  }
}

}  // namespace

extern "C" {

int ip_ctloutput(struct socket *so, struct sockopt *sopt) {
  if (sopt->sopt_level != 0) return EINVAL;
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  if (inp == nullptr) return EINVAL;
  return sopt->sopt_dir == SOPT_SET ? set_option(inp, sopt) : get_option(inp, sopt);
}

// A header holds at most 40 option bytes, so a longer value can never be
// sent: it is refused here rather than stored.
int ip_pcbopts(struct inpcb *inp, const uint8_t *opts, size_t len) {
  if (len > IP_OPTIONS_SET_MAX) return EMSGSIZE;
  if (len > IP_MAX_OPTLEN) return EINVAL;
  uint8_t tmp[IP_MAX_OPTLEN];
  if (len != 0) memcpy(tmp, opts, len);
  const struct ip_optrec rec = {static_cast<uint16_t>(len), 0};
  if (int error = ip_checkoptions(&rec, tmp)) return error;
  return replace_options(inp, &rec, tmp);
}

int ip_optwalk(const uint8_t *base, int len, int min_optlen, int bad, ip_optwalk_fn fn, void *arg) {
  for (int off = 0, optlen; off < len; off += optlen) {
    const uint8_t *cp = base + off;
    const uint8_t kind = cp[IPOPT_OPTVAL];
    if (kind == IPOPT_EOL) break;
    if (kind == IPOPT_NOP) {
      optlen = 1;
      continue;
    }
    if (len - off < 2) return bad;
    optlen = cp[IPOPT_OLEN];
    if (optlen < min_optlen || optlen > len - off) return bad;
    if (int error = fn(arg, off, cp, optlen)) return error;
  }
  return 0;
}

int ip_checkoptions(const struct ip_optrec *rec, const uint8_t *opts) {
  const int len = rec->ior_len, last = rec->ior_first;
  if (len == 0 && last == 0) return 0;
  if (len == 0 || len % 4 != 0 || len > IP_MAX_OPTLEN) return EINVAL;
  if (last != 0 && len < last + 4) return EINVAL;
  const uint8_t *base = opts != nullptr ? opts : reinterpret_cast<const uint8_t *>(rec + 1);
  option_walk w = {last, false};
  return ip_optwalk(base, len, 2, EINVAL, check_option, &w);
}

int ip_pcb_optlen(const struct inpcb *inp) {
  if (inp->ip_options == nullptr) return 0;
  return mtod(inp->ip_options, const struct ip_optrec *)->ior_len;
}

struct mbuf *ip_saveoptions(const struct ip_optrec *rec, const uint8_t *opts, struct mbuf *m, int how,
                            int invert) {
  if (rec->ior_len == 0) {
    m_freem(m);
    return nullptr;
  }
  if (m == nullptr) {
    m = m_getone(how, MT_SOOPTS);
    if (m == nullptr) return nullptr;
  }
  const size_t len = rec->ior_len > IP_MAX_OPTLEN ? IP_MAX_OPTLEN : rec->ior_len;
  auto *saved = mtod(m, struct ip_optrec *);
  saved->ior_len = static_cast<uint16_t>(len);
  saved->ior_first = rec->ior_first;
  memcpy(saved + 1, opts != nullptr ? opts : reinterpret_cast<const uint8_t *>(rec + 1), len);
  m->m_len = static_cast<int32_t>(kRecordHead + len);
  if (invert) ip_invertoptions(saved, nullptr);
  return m;
}

}  // extern "C"
