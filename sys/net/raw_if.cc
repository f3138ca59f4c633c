// Raw interface sockets. A daemon of a link-control protocol opens a raw
// socket of the "rawif" domain with its protocol number, sends frames
// whose control data names the output unit (or a device the protocol's own
// output routine serves), a bridge domain or flooding, and receives the
// frames the protocol's input hands over, with control data naming the
// input unit. Control data arrives from user space: every entry is checked
// against the bytes that remain before it is read.

#include "net/raw_if.h"

#include "net/if_stats.h"
#include "net/if_var.h"
#include "netpfe/if_ae.h"
#include "netvpls/vpls_bd.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

uint32_t raw_if_stats[RAW_IF_NSTATS];
list_head<struct rawifcb> rawifcb_list;

// The link protocols' output routines and the services of bridging and
// secure neighbour discovery.
extern "C" {
int pppoe_proto_output(struct mbuf *m, struct socket *so);
int uppp_proto_output(struct mbuf *m, struct socket *so);
int lacp_proto_output(struct mbuf *m, struct socket *so);
int vrrp_proto_output(struct mbuf *m, struct socket *so);
int ethoam_lfm_proto_output(struct mbuf *m, struct socket *so);
int ethoam_cfm_proto_output(struct mbuf *m, struct socket *so);
int dhcpl2_proto_output(struct mbuf *m, struct socket *so);
int nd6_daemon_output(struct mbuf *m, struct socket *so);
int nd6_snd_param_attach(struct mbuf *m, const uint8_t *params, uint32_t ifl_index);
bool nd6_snd_param_get(struct mbuf *m, uint8_t *params);
}

namespace {

struct rawifcb *sotorawifcb(struct socket *so) { return static_cast<struct rawifcb *>(so->so_pcb); }

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The source address of received frames.
const struct sockaddr kRawIfSrc = {2, AF_RAWIF, {}};

// ---- control data ----

// The bytes of a control chain, or NULL (with *len 0) when there are none.
uint8_t *flatten(struct mbuf *control, uint32_t *len) {
  *len = control != nullptr ? m_length(control, nullptr) : 0;
  if (*len == 0) return nullptr;
  auto *buf = static_cast<uint8_t *>(malloc(*len, M_TEMP, M_NOWAIT));
  if (buf == nullptr) {
    *len = 0;
    return nullptr;
  }
  m_copydata(control, 0, static_cast<int>(*len), buf);
  return buf;
}

// ---- sending ----

int add_tag(struct mbuf *m, int type, const void *data, int len) {
  struct m_tag *t = m_tag_alloc(0, type, len, M_NOWAIT);
  if (t == nullptr) return ENOBUFS;
  memcpy(t + 1, data, static_cast<size_t>(len));
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return 0;
}

// Steps 2 to 6: what the frame carries and where it goes; the frame is
// the caller's to free on an error.
int prepare(struct rawifcb *rp, struct mbuf *m, const struct raw_if_control &c, struct protosw *pr, ifd_t **ifdp,
            ifl_t **iflp) {
  if (rp->rifc_proto == 20 && c.has_snd) {
    int error = nd6_snd_param_attach(m, c.snd, c.ifl_index);
    if (error != 0) return error;
  }
  if (c.has_flood) {
    if (c.flood_kind < 1 || c.flood_kind > 4) {
      kern_log(LOG_ERR, "ERROR : invalid flood dtype %d \n", c.flood_kind);
      return EINVAL;
    }
    struct m_tag *t = m_tag_alloc(0, RAW_IF_TAG_FLOOD, 4 + c.flood_len, M_NOWAIT);
    if (t == nullptr) {
      kern_log(LOG_ERR, "ERROR : No flood tag \n");
      return ENOBUFS;
    }
    auto *info = reinterpret_cast<uint8_t *>(t + 1);
    memcpy(info, &c.flood_kind, 2);
    memcpy(info + 2, &c.flood_len, 2);
    memcpy(info + 4, c.flood_data, c.flood_len);
    t->mt_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
    m->m_flags |= M_RAWIF_FLOOD;
  }
  if (c.has_bd && c.bd_index != RAW_IF_NO_BD) {
    if (bd_lookup_index(c.bd_index) == nullptr) {
      kern_log(LOG_ERR, "%s: invalid Bridge Domain index%d \n", "raw_if_output", c.bd_index);
      return EINVAL;
    }
    if (add_tag(m, RAW_IF_TAG_BD, &c.bd_index, 2) != 0) {
      kern_log(LOG_ERR, "%s: Unable to allocate mbug tag for BD index\n", "raw_if_output");
      return ENOBUFS;
    }
  }
  ifl_t *ifl = c.has_ifl ? ifl_lookup_index(c.ifl_index) : nullptr;
  if (ifl == nullptr && !c.has_ifd) return ENETDOWN;
  RAW_IF_OUT_IFL(m) = ifl != nullptr ? ifl->ifl_index : 0;
  *iflp = ifl;
  *ifdp = nullptr;
  if (!c.has_ifd) {
    ifd_t *ifd = ifl->ifl_dev;
    if (ifd == nullptr) return ENETDOWN;
    if (ifd_is_down_state(ifd)) {
      ifd->ifd_output_drops++;
      return (ifd->ifd_flags & 0x200) ? ENOBUFS : ENETDOWN;
    }
    *ifdp = ifd;
  } else if (pr->pr_output == nullptr && ifl != nullptr) {
    *ifdp = ifl->ifl_dev;
  }
  // A device index alone goes through the protocol's own routine.
  if (pr->pr_output == nullptr && *ifdp == nullptr) return ENETDOWN;
  return 0;
}

// A frame the device's output took counts on the unit, and on an
// aggregated Ethernet bundle also as the bundle's local output.
void count_sent(ifl_t *ifl, uint32_t len) {
  uint16_t type = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_porttype : 0;
  if (type == 29 || type == 104) ae_incr_local_output_stats(ifl, len);
  ifl_count_output(ifl, len, 1);
}

// ---- requests ----

int raw_if_attach(struct socket *so, int proto, struct thread *td) {
  if (so->so_type != SOCK_RAW || sotorawifcb(so) != nullptr) return EINVAL;
  // Frames go out of any unit: only the superuser may open one.
  if (td != nullptr) {
    int error = suser(td);
    if (error != 0) return error;
  } else {
    return EPERM;
  }
  int error = soreserve(so, RAW_IF_SENDSPACE, RAW_IF_RECVSPACE);
  if (error != 0) return error;
  auto *rp = static_cast<struct rawifcb *>(malloc(sizeof(struct rawifcb), M_PCB, M_WAITOK | M_ZERO));
  rp->rifc_socket = so;
  rp->rifc_proto = static_cast<uint8_t>(proto >= 0 && proto <= RAW_IF_PROTO_MAX ? proto : 0);
  rawifcb_list_t::of(rawifcb_list).insert_head(rp);
  so->so_pcb = rp;
  return 0;
}

void release(struct socket *so, struct rawifcb *rp) {
  so_pcb_release(so);
  rawifcb_list_t::remove(rp);
  free(rp, M_PCB);
}

int raw_if_detach(struct socket *so) {
  struct rawifcb *rp = sotorawifcb(so);
  if (rp == nullptr) return EINVAL;
  release(so, rp);
  return 0;
}

int raw_if_abort(struct socket *so) {
  struct rawifcb *rp = sotorawifcb(so);
  if (rp == nullptr) return EINVAL;
  soisdisconnected(so);
  release(so, rp);
  return 0;
}

int raw_if_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  if (sotorawifcb(so) == nullptr) {
    m_freem(m);
    if (control != nullptr) m_freem(control);
    return EINVAL;
  }
  int error = raw_if_output(so, m, control);
  if (control != nullptr) m_freem(control);
  return error;
}

int raw_if_sense(struct socket *so, struct stat *sb) {
  if (sotorawifcb(so) == nullptr) return EINVAL;
  return pru_sense_null(so, sb);
}

int raw_if_shutdown(struct socket *so) {
  socantsendmore(so);
  return 0;
}

int raw_if_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int raw_if_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int raw_if_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int raw_if_ucontrol(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }
int raw_if_disconnect(struct socket *) { return EOPNOTSUPP; }
int raw_if_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }
int raw_if_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int raw_if_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int raw_if_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int raw_if_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

// ---- receiving ----

// The control data of a received frame for one socket; NULL without memory.
struct mbuf *savecontrol(struct rawifcb *rp, struct mbuf *m) {
  uint32_t ifl = m->m_pkthdr.rcvif;
  struct mbuf *c = sbcreatecontrol(&ifl, 4, RAW_IF_CTL_IFL, 0);
  if (c == nullptr) return nullptr;
  struct mbuf **tail = &c->m_next;
  auto add = [&](const void *p, int size, int type) {
    struct mbuf *n = sbcreatecontrol(p, size, type, 0);
    if (n == nullptr) return false;
    *tail = n;
    tail = &n->m_next;
    return true;
  };
  bool ok = true;
  if (rp->rifc_proto == 20) {
    uint8_t params[RAW_IF_SND_LEN] = {};
    (void)nd6_snd_param_get(m, params);
    ok = add(params, RAW_IF_SND_LEN, RAW_IF_CTL_SND);
  }
  if (ok && rp->rifc_proto == 16) {
    uint16_t none = 0;
    ok = add(&none, 2, RAW_IF_CTL_IFD);
  }
  if (ok && (rp->rifc_flags & RAWIF_F_BDINDEX)) {
    if (struct m_tag *t = m_tag_locate(m, 0, RAW_IF_TAG_BD, nullptr); t != nullptr)
      ok = add(t + 1, 2, RAW_IF_CTL_BD);
  }
  if (!ok) {
    m_freem(c);
    return nullptr;
  }
  return c;
}

void deliver(struct rawifcb *rp, struct mbuf *m, int proto) {
  struct mbuf *control = savecontrol(rp, m);
  if (control == nullptr) {
    raw_if_stats[RAW_IF_ST_NOCTL]++;
    m_freem(m);
    return;
  }
  struct socket *so = rp->rifc_socket;
  SOCKBUF_LOCK(&so->so_rcv);
  if (sbappendaddr_locked(&so->so_rcv, &kRawIfSrc, m, control) == 0) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    raw_if_stats[RAW_IF_ST_FULL]++;
    m_freem(m);
    m_freem(control);
    return;
  }
  sorwakeup_locked(so);
  raw_if_stats[proto]++;
}

}  // namespace

// ---- the domain ----

struct pr_usrreqs raw_if_usrreqs = {
    .pru_abort = raw_if_abort,
    .pru_accept = raw_if_accept,
    .pru_attach = raw_if_attach,
    .pru_bind = raw_if_bind,
    .pru_connect = raw_if_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = raw_if_ucontrol,
    .pru_detach = raw_if_detach,
    .pru_disconnect = raw_if_disconnect,
    .pru_listen = raw_if_listen,
    .pru_peeraddr = raw_if_peeraddr,
    .pru_rcvd = raw_if_rcvd,
    .pru_rcvoob = raw_if_rcvoob,
    .pru_send = raw_if_send,
    .pru_sense = raw_if_sense,
    .pru_shutdown = raw_if_shutdown,
    .pru_sockaddr = raw_if_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = pru_sosetlabel_null,
};

namespace {
constexpr struct protosw rawif_entry(int16_t proto, int (*output)(struct mbuf *, struct socket *),
                                     int (*ctloutput)(struct socket *, struct sockopt *) = nullptr) {
  return {.pr_type = SOCK_RAW,
          .pr_domain = &rawifdomain,
          .pr_protocol = proto,
          .pr_flags = PR_ATOMIC | PR_ADDR,
          .pr_input = nullptr,
          .pr_output = output,
          .pr_ctlinput = nullptr,
          .pr_ctloutput = ctloutput,
          .pr_ousrreq = nullptr,
          .pr_init = nullptr,
          .pr_fasttimo = nullptr,
          .pr_slowtimo = nullptr,
          .pr_drain = nullptr,
          .pr_usrreqs = &raw_if_usrreqs};
}
}  // namespace

struct protosw rawifsw[] = {
    rawif_entry(0, nullptr),
    rawif_entry(1, pppoe_proto_output),
    rawif_entry(2, nullptr),
    rawif_entry(3, nullptr),
    rawif_entry(4, uppp_proto_output),
    rawif_entry(5, lacp_proto_output),
    rawif_entry(6, vrrp_proto_output),
    rawif_entry(8, ethoam_lfm_proto_output),
    rawif_entry(9, ethoam_cfm_proto_output, raw_if_ctloutput),
    rawif_entry(15, dhcpl2_proto_output, raw_if_ctloutput),
    rawif_entry(18, nullptr),
    rawif_entry(19, nullptr),
    rawif_entry(20, nd6_daemon_output),
};

struct domain rawifdomain = {
    .dom_family = AF_RAWIF,
    .dom_name = "rawif",
    .dom_init = raw_if_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = rawifsw,
    .dom_protoswNPROTOSW = rawifsw + sizeof(rawifsw) / sizeof(rawifsw[0]),
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};
DOMAIN_SET(rawif);

void raw_if_init(void) { rawifcb_list_t::of(rawifcb_list).init(); }

int parse_raw_if_control(const uint8_t *buf, uint32_t len, struct raw_if_control *out) {
  memset(out, 0, sizeof *out);
  uint32_t at = 0;
  while (len - at >= RAW_IF_CTL_HDR) {
    uint32_t elen = get32(buf + at);
    if (elen < RAW_IF_CTL_HDR || elen > len - at) return EMSGSIZE;
    uint32_t level = get32(buf + at + 4), type = get32(buf + at + 8);
    const uint8_t *data = buf + at + RAW_IF_CTL_HDR;
    if (level == 0) {
      switch (type) {
        case RAW_IF_CTL_IFL:
          if (elen < 20) return EMSGSIZE;
          out->has_ifl = true;
          out->ifl_index = get32(data);
          break;
        case RAW_IF_CTL_FLOOD: {
          if (elen < RAW_IF_CTL_HDR + 4) return EMSGSIZE;
          uint16_t flen = get16(data + 2);
          if (elen < static_cast<uint32_t>(flen) + 16) return EMSGSIZE;
          out->has_flood = true;
          out->flood_kind = get16(data);
          out->flood_len = flen;
          out->flood_data = data + 4;
          break;
        }
        case RAW_IF_CTL_IFD:
          if (elen < RAW_IF_CTL_HDR + 2) return EMSGSIZE;
          out->has_ifd = true;
          out->ifd_index = get16(data);
          break;
        case RAW_IF_CTL_BD:
          if (elen < RAW_IF_CTL_HDR + 2) return EMSGSIZE;
          out->has_bd = true;
          out->bd_index = get16(data);
          break;
        case RAW_IF_CTL_SND:
          if (elen < RAW_IF_CTL_HDR + RAW_IF_SND_LEN) return EMSGSIZE;
          out->has_snd = true;
          memcpy(out->snd, data, RAW_IF_SND_LEN);
          break;
        default: kern_log(LOG_ERR, "ERROR : invalid msg type %d \n", static_cast<int>(type)); break;
      }
    }
    uint32_t step = (elen + 3) & ~3u;
    at = step > len - at ? len : at + step;
  }
  return 0;
}

int raw_if_output(struct socket *so, struct mbuf *m, struct mbuf *control) {
  struct rawifcb *rp = sotorawifcb(so);
  struct protosw *pr = so->so_proto;
  uint32_t clen;
  uint8_t *cbuf = flatten(control, &clen);
  struct raw_if_control c;
  int error = clen != 0 && cbuf == nullptr ? ENOBUFS : parse_raw_if_control(cbuf, clen, &c);
  if (error != 0 || (!c.has_ifl && !c.has_ifd)) error = ENETDOWN;
  ifd_t *ifd = nullptr;
  ifl_t *ifl = nullptr;
  if (error == 0) error = prepare(rp, m, c, pr, &ifd, &ifl);
  free(cbuf, M_TEMP);
  if (error != 0) {
    m_freem(m);
    raw_if_stats[RAW_IF_ST_SENDERR]++;
    return error;
  }
  if (pr->pr_output != nullptr) {
    error = pr->pr_output(m, so);
  } else if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    error = ENETDOWN;
  } else {
    uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
    error = ifd->ifd_ops.output(ifd, m);
    if (error == 0 && ifl != nullptr) count_sent(ifl, len);
  }
  if (error != 0) raw_if_stats[RAW_IF_ST_SENDERR]++;
  else raw_if_stats[RAW_IF_ST_SENT + rp->rifc_proto]++;
  return error;
}

void raw_if_input(struct mbuf *m, int proto) {
  if (proto <= 0 || proto > RAW_IF_PROTO_MAX) {
    raw_if_stats[RAW_IF_ST_PROTO0_DROP]++;
    m_freem(m);
    return;
  }
  struct rawifcb *last = nullptr;
  for (struct rawifcb *rp : iterate(rawifcb_list_t::of(rawifcb_list))) {
    if (rp->rifc_proto != proto) continue;
    if (last != nullptr) {
      struct mbuf *n = m_copypacket(m, M_NOWAIT);
      if (n != nullptr) deliver(last, n, proto);
    }
    last = rp;
  }
  if (last == nullptr) {
    raw_if_stats[RAW_IF_ST_NOSOCK]++;
    m_freem(m);
    return;
  }
  deliver(last, m, proto);
}

int raw_if_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct rawifcb *rp = sotorawifcb(so);
  if (rp == nullptr) return EINVAL;
  if (sopt->sopt_name != RAW_IF_OPT_BDINDEX) return EINVAL;
  int32_t v = 0;
  switch (sopt->sopt_dir) {
    case SOPT_SET: {
      int error = sooptcopyin(sopt, &v, sizeof v, sizeof v);
      if (error != 0) return error;
      if (v) rp->rifc_flags |= RAWIF_F_BDINDEX;
      else rp->rifc_flags &= ~RAWIF_F_BDINDEX;
      return 0;
    }
    case SOPT_GET:
      v = (rp->rifc_flags & RAWIF_F_BDINDEX) ? 1 : 0;
      return sooptcopyout(sopt, &v, sizeof v);
    default: return ENOPROTOOPT;
  }
}
