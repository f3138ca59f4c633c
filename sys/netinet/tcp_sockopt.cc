// TCP's socket options: the TCP-level ones act on the connection's control
// block, the others go to the IP option handler of the socket's family.
// Besides the usual options they expose the arrival-interface binding,
// per-connection path-MTU discovery, the per-table MSS settings and the
// connection state; option 32 reads the connection-information record.

#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "netinet6/in6_pktopts.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

constexpr int kLevelTcp = 6;

// Option numbers.
constexpr int tcp_opt_nodelay = 1;
constexpr int tcp_opt_maxseg = 2;
constexpr int tcp_opt_nopush = 4;
constexpr int tcp_opt_noopt = 8;
constexpr int tcp_opt_info = 32;
constexpr int tcp_opt_pmtud = 64;
constexpr int tcp_opt_arrival_ifl = 128;
constexpr int tcp_opt_use_arrival_ifl = 256;
constexpr int tcp_opt_table_mss = 512;
constexpr int tcp_opt_state = 1024;

// The per-table MSS request: its bounds, the scope field and the name's
// length byte.
constexpr u_int kMssReqMin = 24;
constexpr u_int kMssReqMax = 232;
constexpr int kMssScopeOff = 20;
constexpr int kMssNameLenOff = 22;
constexpr uint16_t kScopeConnection = 1;
constexpr uint16_t kScopeTable = 2;

// The bits the flag options read and set.
struct flag_option {
  int name;
  uint32_t flag;
};
constexpr flag_option kFlagOptions[] = {
    {tcp_opt_nodelay, TCB_NODELAY},
    {tcp_opt_nopush, TCB_NOPUSH},
    {tcp_opt_noopt, TCB_NOOPT},
    {tcp_opt_pmtud, TCB_PMTUD},
};

const flag_option *flag_option_of(int name) {
  for (const flag_option &f : kFlagOptions)
    if (f.name == name) return &f;
  return nullptr;
}

bool connected(const struct tcpcb *tp) {
  return tp->inpcb->socket != nullptr && (tp->inpcb->socket->so_state & SS_ISCONNECTED);
}

// The PCB of the socket, locked; none once the socket lost it.
struct inpcb *lock_pcb(struct socket *so) {
  mtx_guard registry(&tcbinfo.mtx);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  if (inp == nullptr) return nullptr;
  mtx_lock(&inp->mtx);
  return inp;
}

int get_option(struct tcpcb *tp, int name, int32_t *v) {
  if (const flag_option *f = flag_option_of(name)) {
    *v = static_cast<int32_t>(tp->flags & f->flag);
    return 0;
  }
  switch (name) {
    case tcp_opt_maxseg:
      *v = static_cast<int32_t>(tp->mss_limit);
      return 0;
    case tcp_opt_arrival_ifl:
      *v = static_cast<int32_t>(tp->arrival_ifl);
      return 0;
    case tcp_opt_use_arrival_ifl:
      *v = tp->use_arrival_ifl;
      return 0;
    case tcp_opt_state:
      *v = tp->state;
      return 0;
    default:
      return ENOPROTOOPT;
  }
}

int set_option(struct tcpcb *tp, int name, int32_t v) {
  if (const flag_option *f = flag_option_of(name)) {
    const uint32_t before = tp->flags;
    if (v != 0)
      tp->flags |= f->flag;
    else
      tp->flags &= ~f->flag;
    if (name == tcp_opt_nopush && v == 0) return tcp_output(tp);
    if (name == tcp_opt_pmtud && before != tp->flags && connected(tp)) tcp_msseval(tp);
    return 0;
  }
  switch (name) {
    case tcp_opt_maxseg:
      if (v < 0) return EINVAL;
      tp->maxseg = static_cast<uint32_t>(v);
      if (connected(tp)) tcp_msseval(tp);
      return 0;
    case tcp_opt_use_arrival_ifl:
      if (v < 0) return EINVAL;
      tp->use_arrival_ifl = static_cast<uint8_t>(v);
      return 0;
    case tcp_opt_info:
      return EINVAL;
    default:
      return ENOPROTOOPT;
  }
}

uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Option 512: the request is checked for its scope's size before the store
// sees it, so that the store reads no byte past it.
int set_table_mss(struct socket *so, struct sockopt *sopt) {
  const u_int size = sopt->sopt_valsize;
  if (size < kMssReqMin || size > kMssReqMax) return EMSGSIZE;
  uint8_t local[kMssReqMin];
  struct mbuf *m = nullptr;
  uint8_t *req = local;
  if (size > kMssReqMin) {
    m = m_getone(M_NOWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    req = mtod(m, uint8_t *);
  }
  int error = sooptcopyin(sopt, req, size, size);
  if (error == 0) {
    const uint16_t scope = get16(req + kMssScopeOff);
    const u_int namelen = req[kMssNameLenOff];
    const bool fits = scope == kScopeConnection ? size == kMssReqMin
                                                : scope == kScopeTable && namelen != 0 && size == kMssReqMin + namelen;
    if (!fits) error = EMSGSIZE;
  }
  if (error == 0) {
    struct inpcb *inp = lock_pcb(so);
    if (inp == nullptr) {
      error = ECONNRESET;
    } else {
      error = tcpmss_set_mssinfo(intotcpcb(inp), reinterpret_cast<const struct tcpmss_req *>(req));
      mtx_unlock(&inp->mtx);
    }
  }
  if (m != nullptr) m_freem(m);
  return error;
}

}  // namespace

extern "C" {

void tcp_fill_info(const struct tcpcb *tp, uint8_t info[TCP_INFO_LEN]) {
  memset(info, 0, TCP_INFO_LEN);
  info[0] = static_cast<uint8_t>(tp->state);
  uint8_t options = 0;
  if ((tp->flags & (TCB_REQ_TSTMP | TCB_RCVD_TSTMP)) == (TCB_REQ_TSTMP | TCB_RCVD_TSTMP)) options |= 0x1;
  if (tp->sack_enable) options |= 0x2;
  if ((tp->flags & (TCB_REQ_SCALE | TCB_RCVD_SCALE)) == (TCB_REQ_SCALE | TCB_RCVD_SCALE)) {
    options |= 0x4;
    info[6] = static_cast<uint8_t>((tp->snd_scale & 0xf) | (tp->rcv_scale & 0xf) << 4);
  }
  info[5] = options;
  const struct {
    int off;
    uint32_t v;
  } words[] = {{76, tp->snd_ssthresh}, {80, tp->snd_cwnd}, {96, tp->rcv_wnd}, {100, tp->snd_wnd}, {104, tp->snd_bwnd}};
  for (const auto &w : words) memcpy(info + w.off, &w.v, 4);
}

int tcp_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct inpcb *inp = lock_pcb(so);
  if (inp == nullptr) return ECONNRESET;
  if (sopt->sopt_level != kLevelTcp) {
    mtx_unlock(&inp->mtx);
    if (so->so_proto->pr_domain->dom_family == AF_INET6) return ip6_ctloutput(so, sopt);
    return ip_ctloutput(so, sopt);
  }
  struct tcpcb *tp = intotcpcb(inp);
  const int name = sopt->sopt_name;
  if (sopt->sopt_dir == SOPT_GET) {
    if (name == tcp_opt_info) {
      uint8_t info[TCP_INFO_LEN];
      tcp_fill_info(tp, info);
      mtx_unlock(&inp->mtx);
      return sooptcopyout(sopt, info, sizeof info);
    }
    int32_t v = 0;
    int error = name == tcp_opt_table_mss ? ENOPROTOOPT : get_option(tp, name, &v);
    mtx_unlock(&inp->mtx);
    return error != 0 ? error : sooptcopyout(sopt, &v, sizeof v);
  }
  // The value is copied in without the PCB lock, which a fault on the
  // caller's buffer must not hold; the connection is found again after.
  mtx_unlock(&inp->mtx);
  if (name == tcp_opt_table_mss) return set_table_mss(so, sopt);
  int32_t v = 0;
  if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
  inp = lock_pcb(so);
  if (inp == nullptr) return ECONNRESET;
  int error = set_option(intotcpcb(inp), name, v);
  mtx_unlock(&inp->mtx);
  return error;
}

}  // extern "C"
