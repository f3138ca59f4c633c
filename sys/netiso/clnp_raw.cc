// Raw CLNP sockets: programs send PDUs whose header clnp_output builds and
// receive the raw, echo-reply and error-report PDUs addressed to the
// system, optionally tied to one route table, to the table of one unit or
// to their logical router, with the receiving unit as a control message.

#include "netiso/clnp_raw.h"

#include "libkern/itable.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "net/nh_index.h"
#include "netiso/clnp.h"
#include "netiso/iso_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

u_long rclnp_sendspace = 524288;
u_long rclnp_recvspace = 524288;
struct rclnpcb *rclnp_pcb_list;

namespace {

constexpr uint16_t kNoTable = 0xffff;
constexpr int16_t kNoLogicalRouter = 255;
constexpr uint8_t kSdlLen = 8;
constexpr uint8_t kSdlFamily = 18;
constexpr int kCmsgLevel = 31;
constexpr int kCmsgRecvif = 9;
constexpr int kCmsgRtb = 3, kCmsgSrc = 5, kCmsgRcvUnit = 6, kCmsgOutUnit = 7, kCmsgAddr = 8;
constexpr int kCmsgHdr = 12;
constexpr uint32_t kFlagsRecvif = 0x0009, kFlagsRecvifAny = 0x000a, kFlagsByLr = 0x2000;

struct rclnpcb *pcb_of(struct socket *so) { return static_cast<struct rclnpcb *>(so->so_pcb); }

int refuse(struct mbuf *m, struct mbuf *control, int error) {
  if (m != nullptr) m_freem(m);
  if (control != nullptr) m_freem(control);
  return error;
}

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// What a send's control messages ask.
struct send_controls {
  bool have_rtb = false;
  uint16_t rtb_id = 0;
  uint32_t out_unit = 0, rcv_unit = 0;
  bool have_src = false;
  struct iso_addr src = {};
};

int parse_unit_record(const uint8_t *data, int len, uint32_t *unit) {
  if (len < 1 || data[0] < kSdlLen || len < data[0] || data[1] != kSdlFamily) return EINVAL;
  *unit = get32(data + 4);
  return 0;
}

}  // namespace

// ---- control messages ----

struct mbuf *clnp_savecontrol(uint32_t flags, const struct mbuf *m) {
  if (!(flags & kFlagsRecvif)) return nullptr;
  uint8_t sdl[kSdlLen] = {kSdlLen, kSdlFamily, 0, 0};
  uint32_t unit = m->m_pkthdr.rcvif;
  memcpy(sdl + 4, &unit, sizeof unit);
  return sbcreatecontrol(sdl, sizeof sdl, kCmsgRecvif, kCmsgLevel);
}

int clnp_parsecontrol(struct mbuf *control, void *out) {
  auto *sc = static_cast<send_controls *>(out);
  for (struct mbuf *c = control; c != nullptr; c = c->m_next) {
    const uint8_t *p = mtod(c, const uint8_t *);
    int left = c->m_len;
    while (left > 0) {
      if (left < kCmsgHdr) return EMSGSIZE;
      struct cmsghdr h;
      memcpy(&h, p, sizeof h);
      int len = static_cast<int>(h.cmsg_len);
      if (len < kCmsgHdr || len > left) return EMSGSIZE;
      const uint8_t *data = p + kCmsgHdr;
      int dlen = len - kCmsgHdr;
      if (h.cmsg_level == kCmsgLevel) {
        switch (h.cmsg_type) {
          case kCmsgRtb: {
            if (len < 16) return EMSGSIZE;
            int32_t id = static_cast<int32_t>(get32(data));
            if (id < 0) return EINVAL;
            sc->have_rtb = true;
            sc->rtb_id = static_cast<uint16_t>(id);
            break;
          }
          case kCmsgSrc:
          case kCmsgAddr: {
            if (dlen < static_cast<int>(sizeof(struct iso_addr))) return EMSGSIZE;
            if (data[0] > ISO_MAXADDRLEN) return EMSGSIZE;  // a length no address record can hold
            if (h.cmsg_type == kCmsgSrc) {
              sc->have_src = true;
              sc->src.isoa_len = data[0];
              memcpy(sc->src.isoa_genaddr, data + 1, data[0]);
            }
            break;
          }
          case kCmsgRcvUnit:
          case kCmsgOutUnit: {
            if (dlen < 1 || len < kCmsgHdr + data[0]) return EMSGSIZE;
            uint32_t unit = 0;
            if (int error = parse_unit_record(data, dlen, &unit)) return error;
            (h.cmsg_type == kCmsgRcvUnit ? sc->rcv_unit : sc->out_unit) = unit;
            break;
          }
          default: break;
        }
      }
      int step = static_cast<int>(CMSG_ALIGN(static_cast<unsigned>(len)));
      if (step > left) step = left;
      p += step;
      left -= step;
    }
  }
  return 0;
}

// ---- input ----

void clnp_init_siso(struct iso_sockaddr *out, const struct mbuf *m) {
  memset(out, 0, sizeof *out);
  out->siso_len = ISO_SOCKADDR_LEN;
  out->siso_family = AF_ISO;
  const uint8_t *h = mtod(m, const uint8_t *);
  int at = CLNP_DST + 1 + h[CLNP_DST];
  int len = h[at];
  if (len > ISO_MAXADDRLEN) len = ISO_MAXADDRLEN;
  out->siso_addr.isoa_len = static_cast<uint8_t>(len);
  memcpy(out->siso_addr.isoa_genaddr, h + at + 1, static_cast<size_t>(len));
}

bool match_clnp_rtbl_index(const struct rclnpcb *rp, uint16_t id) {
  if (rp == nullptr || id == kNoTable) return true;
  const struct socket *so = rp->rp_socket;
  int16_t lr = so != nullptr ? so->so_lrid : kNoLogicalRouter;
  if (rp->rp_flags & kFlagsByLr) {
    if (lr == kNoLogicalRouter) return true;
    return match_lr_index(static_cast<uint8_t>(lr), AF_ISO, id, 1, 0);
  }
  if (rp->rp_ctl.co_rtb_id != 0) return rp->rp_ctl.co_rtb_id == id;
  if (rp->rp_unit != 0) {
    iff_t *iff = iso_iff_of(rp->rp_unit);
    return iff != nullptr && iso_rtb_get(iff->iff_rtb_id) != nullptr && iff->iff_rtb_id == id;
  }
  if (lr == kNoLogicalRouter) return true;
  return match_lr_index(static_cast<uint8_t>(lr), AF_ISO, id, 1, 0);
}

namespace {

uint16_t table_of_pdu(const struct mbuf *m) {
  iff_t *iff = iso_iff_of(m->m_pkthdr.rcvif);
  if (iff == nullptr || iso_rtb_get(iff->iff_rtb_id) == nullptr) return kNoTable;
  rnh_t *nh = nhid_lookup_idx(m->m_pkthdr.nh_idx);
  if (nh == nullptr || nh->rnh_iff == nullptr || iso_rtb_get(nh->rnh_iff->iff_rtb_id) == nullptr) return kNoTable;
  return nh->rnh_iff->iff_rtb_id;
}

// Queues a PDU with its sender on a block's socket; false when the append
// failed (the packet and control released).
bool append(struct rclnpcb *rp, struct mbuf *m, const struct iso_sockaddr *from) {
  struct socket *so = rp->rp_socket;
  struct mbuf *control = clnp_savecontrol(rp->rp_flags, m);
  if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(from), m, control) == 0) {
    clnp_stat[cns_raw_appendfail]++;
    m_freem(m);
    if (control != nullptr) m_freem(control);
    return false;
  }
  sorwakeup(so);
  return true;
}

}  // namespace

void rclnp_input(struct mbuf *m, int) {
  struct iso_sockaddr from;
  clnp_init_siso(&from, m);
  uint16_t id = table_of_pdu(m);
  bool er = (mtod(m, const uint8_t *)[CLNP_TYPE] & CNF_TYPE) == CLNP_ER;
  struct rclnpcb *first = nullptr;
  for (struct rclnpcb *rp = rclnp_pcb_list; rp != nullptr; rp = rp->rp_next) {
    if (!match_clnp_rtbl_index(rp, id)) continue;
    if (er && !(rp->rp_flags & CLNP_ERRORS)) continue;
    if (sbspace(&rp->rp_socket->so_rcv) < m->m_pkthdr.len) {
      clnp_stat[cns_raw_rcvfull]++;
      continue;
    }
    if (first == nullptr) {
      first = rp;
      continue;
    }
    struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
    if (n == nullptr) {
      clnp_stat[cns_raw_copyfail]++;
      continue;
    }
    (void)append(rp, n, &from);
  }
  if (first == nullptr) {
    m_freem(m);
    return;
  }
  (void)append(first, m, &from);
}

// ---- output ----

int rclnp_output(struct mbuf *m, struct socket *so, struct mbuf *control) {
  struct rclnpcb *rp = pcb_of(so);
  if (!(m->m_flags & M_PKTHDR)) return refuse(m, control, EINVAL);
  send_controls sc;
  sc.out_unit = rp->rp_unit;
  if (control != nullptr) {
    if (int error = clnp_parsecontrol(control, &sc)) return refuse(m, control, error);
  }
  struct rtb *rtb = sc.have_rtb ? iso_rtb_get(sc.rtb_id) : iso_rtb_lookup(&rp->rp_ctl, sc.out_unit, 0);
  if (rp->rp_laddr != nullptr && rp->rp_laddr->siso_family != AF_ISO) return refuse(m, control, EAFNOSUPPORT);
  // A named source is checked whether or not the socket has an address;
  // only an unbound socket adopts it.
  if (sc.have_src && sc.src.isoa_len != 0) {
    if (so->so_cred == nullptr || so->so_cred->cr_uid != 0) return refuse(m, control, EPERM);
    // The address less its selector must be one of the table's own.
    struct rtb *t = iso_rtb_lookup(&rp->rp_ctl, sc.out_unit, sc.have_rtb ? sc.rtb_id : 0);
    rtentry_t *rt = t != nullptr ? rn_find(t, static_cast<uint16_t>((sc.src.isoa_len - 1) * 8), sc.src.isoa_genaddr,
                                           ISO_RTT_LOCAL, 0, 0, 0)
                                 : nullptr;
    if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_LOCAL)
      return refuse(m, control, EADDRNOTAVAIL);
    if (rp->rp_laddr == nullptr) {
      memset(&rp->rp_lstore, 0, sizeof rp->rp_lstore);
      rp->rp_lstore.siso_len = ISO_SOCKADDR_LEN;
      rp->rp_lstore.siso_family = AF_ISO;
      rp->rp_lstore.siso_addr = sc.src;
      rp->rp_laddr = &rp->rp_lstore;
    }
  }
  if (rp->rp_faddr == nullptr) return refuse(m, control, EINVAL);
  int dlen = rp->rp_faddr->siso_addr.isoa_len;
  if (dlen < 8 || dlen > 21) {
    if (iso_debug[D_OUTPUT]) printf("clnp_output: packet dropped - invalid dst len\n");
    clnp_stat[cns_odropped]++;
    return refuse(m, control, ENAMETOOLONG);
  }
  if (control != nullptr) m_freem(control);
  rp->rp_ctl.co_dst = rp->rp_faddr;
  rp->rp_ctl.co_src = rp->rp_laddr;
  m->m_pkthdr.nh_idx = sc.out_unit;
  m->m_pkthdr.rcvif = sc.rcv_unit;
  int flags = static_cast<int>((rp->rp_flags & CLNP_VFLAGS) | CLNP_NOCACHE);
  return clnp_output(m, &rp->rp_ctl, m->m_pkthdr.len, flags, rtb);
}

// ---- socket options ----

int rclnp_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct rclnpcb *rp = pcb_of(so);
  if (rp == nullptr) return EINVAL;
  int name = sopt->sopt_name;
  if (sopt->sopt_dir == SOPT_GET) {
    int v = 0;
    if (name == RCLNP_OPT_RTB) v = rp->rp_ctl.co_rtb_id;
    if (name == RCLNP_OPT_RECVIF_ANY) v = (rp->rp_flags & kFlagsRecvifAny) != 0;
    return sooptcopyout(sopt, &v, sizeof v);
  }
  if (sopt->sopt_dir != SOPT_SET) return EINVAL;
  switch (name) {
    case RCLNP_OPT_FLAGS: {
      uint16_t f = 0;
      if (int error = sooptcopyin(sopt, &f, sizeof f, sizeof f)) return error;
      if (f & ~CLNP_VFLAGS) return EINVAL;
      rp->rp_flags |= f;
      return 0;
    }
    case RCLNP_OPT_RTB:
    case RCLNP_OPT_BYTE:
    case RCLNP_OPT_UNIT:
    case RCLNP_OPT_RECVIF:
    case RCLNP_OPT_TTL: {
      int32_t v = 0;
      if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
      switch (name) {
        case RCLNP_OPT_RTB:
          if (v < 0) return EINVAL;
          rp->rp_ctl.co_rtb_id = static_cast<uint16_t>(v);
          return 0;
        case RCLNP_OPT_BYTE: rp->rp_byte = static_cast<uint8_t>(v); return 0;
        case RCLNP_OPT_UNIT: rp->rp_unit = static_cast<uint32_t>(v); return 0;
        case RCLNP_OPT_RECVIF:
          if (v != 0)
            rp->rp_flags |= kFlagsRecvif;
          else
            rp->rp_flags &= ~kFlagsRecvif;
          return 0;
        default:
          if (v == 0) return EINVAL;
          rp->rp_ctl.co_ttl = static_cast<uint8_t>(v);
          return 0;
      }
    }
    default: return ENOPROTOOPT;
  }
}

// ---- user requests ----

namespace {

int rclnp_usr_attach(struct socket *so, int, struct thread *) {
  if (pcb_of(so) != nullptr) return EISCONN;
  auto *rp = static_cast<struct rclnpcb *>(malloc(sizeof(struct rclnpcb), M_PCB, M_NOWAIT | M_ZERO));
  if (rp == nullptr) return ENOBUFS;
  if (int error = soreserve(so, rclnp_sendspace, rclnp_recvspace)) {
    free(rp, M_PCB);
    return error;
  }
  rp->rp_socket = so;
  rp->rp_ctl.co_so = so;
  so->so_pcb = rp;
  rp->rp_next = rclnp_pcb_list;
  if (rclnp_pcb_list != nullptr) rclnp_pcb_list->rp_prev = rp;
  rclnp_pcb_list = rp;
  return 0;
}

// The 32 octets of an address, of which a shorter one given by the caller
// supplies only its own: the rest is zero, never what lies past it.
void copy_siso(struct iso_sockaddr *to, const struct sockaddr *nam) {
  memset(to, 0, sizeof *to);
  size_t n = nam->sa_len < sizeof *to ? nam->sa_len : sizeof *to;
  memcpy(to, nam, n);
}

void release(struct socket *so, struct rclnpcb *rp) {
  if (rp->rp_prev != nullptr)
    rp->rp_prev->rp_next = rp->rp_next;
  else
    rclnp_pcb_list = rp->rp_next;
  if (rp->rp_next != nullptr) rp->rp_next->rp_prev = rp->rp_prev;
  so_pcb_release(so);
  free(rp, M_PCB);
}

int rclnp_usr_detach(struct socket *so) {
  struct rclnpcb *rp = pcb_of(so);
  if (rp == nullptr) return EINVAL;
  release(so, rp);
  return 0;
}

int rclnp_usr_abort(struct socket *so) {
  struct rclnpcb *rp = pcb_of(so);
  if (rp == nullptr) return EINVAL;
  soisdisconnected(so);
  release(so, rp);
  return 0;
}

int rclnp_usr_bind(struct socket *so, struct sockaddr *nam, struct thread *) {
  struct rclnpcb *rp = pcb_of(so);
  if (rp == nullptr) return EINVAL;
  auto *siso = reinterpret_cast<const struct iso_sockaddr *>(nam);
  if (siso->siso_family != AF_ISO) return EAFNOSUPPORT;
  // The length octet of the address lies inside what the caller gave.
  if (nam->sa_len <= offsetof(struct iso_sockaddr, siso_addr)) return EINVAL;
  if (siso->siso_addr.isoa_len < 8 || siso->siso_addr.isoa_len > 21) return EINVAL;
  copy_siso(&rp->rp_lstore, nam);
  rp->rp_laddr = &rp->rp_lstore;
  return 0;
}

int rclnp_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
                   struct thread *) {
  struct rclnpcb *rp = pcb_of(so);
  if (rp == nullptr) return refuse(m, control, EINVAL);
  if (so->so_state & SS_ISCONNECTED) {
    if (nam != nullptr) return refuse(m, control, EISCONN);
  } else {
    if (nam == nullptr) return refuse(m, control, ENOTCONN);
    if (nam->sa_len > ISO_SOCKADDR_LEN) return refuse(m, control, EINVAL);
    if (nam->sa_family != AF_ISO) return refuse(m, control, EAFNOSUPPORT);
    copy_siso(&rp->rp_fstore, nam);
    rp->rp_faddr = &rp->rp_fstore;
  }
  int error = rclnp_output(m, so, control);
  if (error != 0) clnp_stat[cns_raw_senderr]++;
  return error;
}

int rclnp_usr_shutdown(struct socket *so) {
  if (pcb_of(so) == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int rclnp_usr_sense(struct socket *so, struct stat *) { return pcb_of(so) == nullptr ? EINVAL : 0; }

int rclnp_usr_sockaddr(struct socket *so, struct sockaddr **nam) {
  struct rclnpcb *rp = pcb_of(so);
  if (rp == nullptr) return ECONNRESET;
  auto *siso = static_cast<struct iso_sockaddr *>(malloc(sizeof(struct iso_sockaddr), M_SONAME, M_WAITOK | M_ZERO));
  siso->siso_len = ISO_SOCKADDR_LEN;
  siso->siso_family = AF_ISO;
  if (rp->rp_laddr != nullptr) siso->siso_addr = rp->rp_laddr->siso_addr;
  *nam = reinterpret_cast<struct sockaddr *>(siso);
  return 0;
}

int rclnp_usr_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int rclnp_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int rclnp_usr_disconnect(struct socket *) { return EOPNOTSUPP; }
int rclnp_usr_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }
int rclnp_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int rclnp_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int rclnp_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

}  // namespace

struct pr_usrreqs rclnp_usrreqs = {
    .pru_abort = rclnp_usr_abort,
    .pru_accept = rclnp_usr_accept,
    .pru_attach = rclnp_usr_attach,
    .pru_bind = rclnp_usr_bind,
    .pru_connect = rclnp_usr_connect,
    .pru_connect2 = nullptr,
    .pru_control = iso_control,
    .pru_detach = rclnp_usr_detach,
    .pru_disconnect = rclnp_usr_disconnect,
    .pru_listen = rclnp_usr_listen,
    .pru_peeraddr = rclnp_usr_peeraddr,
    .pru_rcvd = rclnp_usr_rcvd,
    .pru_rcvoob = rclnp_usr_rcvoob,
    .pru_send = rclnp_usr_send,
    .pru_sense = rclnp_usr_sense,
    .pru_shutdown = rclnp_usr_shutdown,
    .pru_sockaddr = rclnp_usr_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = nullptr,
};
