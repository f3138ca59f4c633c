// The VPLS socket domain. Each socket's control block names what it
// snoops: an IPv4 protocol and destination port of frames of one instance,
// of a set of instances, or of every instance of its logical router. A
// snooped frame goes to every matching socket (a copy to all but the last)
// with its layer-2 address and bridge domain as control data when asked. A
// send's control data says where the frame goes: into the input path as
// if received on a unit (or an instance's local unit), out of a unit, or
// flooded through the platform with the platform's flood cookie. Control
// data comes from user space: every message is checked against the bytes
// that remain before it is read.

#include "netvpls/vpls_usrreq.h"

#include "libkern/itable.h"
#include "net/ether_link.h"
#include "net/if_dl.h"
#include "net/if_irb.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_irb.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_recv.h"
#include "netvpls/vpls_rtb.h"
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
#include "sys/ucred.h"

struct vpls_cb *vpls_cb_list;

namespace {

constexpr u_long kSpace = 32768;
constexpr uint32_t kCtlHdr = 12, kOutputCtlMin = 36;
constexpr uint16_t kNoTable = 0xffff, kNoBd = 0xffff;
constexpr uint32_t kFloodTagValue = 35;
constexpr int kInjectFlags = 0x480;  // an injected flood: the engines' flood marks
constexpr int kSummaryProto = RT_LOOKUP_KEY_OFF + 8, kSummaryTransport = kSummaryProto + 1;
constexpr uint8_t kNoLr = SO_LRID_NONE;
constexpr uint8_t kLinkFamily = 18;

struct vpls_cb *cb_of(const struct socket *so) { return static_cast<struct vpls_cb *>(so->so_pcb); }

bool superuser(const struct socket *so) { return so->so_cred != nullptr && so->so_cred->cr_uid == 0; }

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

struct vpls_rtb *instance(uint16_t id) {
  struct rtb *rtb = rt_table_get(AF_VPLS, id);
  return rtb != nullptr ? vpls_rtb_of(rtb) : nullptr;
}

// The instance of a unit's VPLS family, or NULL.
struct rtb *unit_instance(uint32_t ifl) {
  iff_t *iff = rt_iff_lookup(AF_VPLS, ifl);
  return iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtb_id) : nullptr;
}

uint8_t socket_lr(const struct socket *so) {
  return so->so_lrid < 0 || so->so_lrid >= LOGICAL_ROUTER_ID_UNSPEC ? kNoLr : static_cast<uint8_t>(so->so_lrid);
}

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

void snoop_count(uint16_t id, int delta) {
  struct vpls_rtb *v = instance(id);
  if (v == nullptr) return;
  if (delta > 0) {
    v->vrtb_snoop_count++;
    v->vrtb_flags |= VRTB_F_SNOOP;
    return;
  }
  if (v->vrtb_snoop_count != 0 && --v->vrtb_snoop_count == 0) v->vrtb_flags &= ~VRTB_F_SNOOP;
}

// ---- requests ----

int vpls_usr_attach(struct socket *so, int, struct thread *) {
  if (so->so_type != SOCK_RAW || cb_of(so) != nullptr) return EINVAL;
  if (!superuser(so)) return EACCES;  // the socket injects and floods frames into any instance
  auto *cb = static_cast<struct vpls_cb *>(malloc(sizeof(struct vpls_cb), M_PCB, M_WAITOK | M_ZERO));
  if (cb == nullptr) return ENOBUFS;
  cb->vcb_socket = so;
  so->so_pcb = cb;
  cb->vcb_next = vpls_cb_list;
  if (vpls_cb_list != nullptr) vpls_cb_list->vcb_prev = cb;
  vpls_cb_list = cb;
  return soreserve(so, kSpace, kSpace);
}

void release(struct socket *so, struct vpls_cb *cb) {
  so_pcb_release(so);
  if (cb->vcb_prev != nullptr) cb->vcb_prev->vcb_next = cb->vcb_next;
  else vpls_cb_list = cb->vcb_next;
  if (cb->vcb_next != nullptr) cb->vcb_next->vcb_prev = cb->vcb_prev;
  if (cb->vcb_interests != nullptr) {
    uint16_t id = 0;
    for (void *e = itable16_getnext(cb->vcb_interests, nullptr, &id, ITABLE_WALK_ALL); e != nullptr;
         e = itable16_getnext(cb->vcb_interests, &id, &id, ITABLE_WALK_ALL))
      snoop_count(id, -1);
    (void)itable16_destroy(cb->vcb_interests);
  }
  free(cb, M_PCB);
}

int vpls_usr_detach(struct socket *so) {
  struct vpls_cb *cb = cb_of(so);
  if (cb == nullptr) return EINVAL;
  release(so, cb);
  return 0;
}

int vpls_usr_abort(struct socket *so) {
  struct vpls_cb *cb = cb_of(so);
  if (cb == nullptr) return EINVAL;
  soisdisconnected(so);
  release(so, cb);
  return 0;
}

int vpls_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  int error;
  if (cb_of(so) == nullptr) {
    if (m != nullptr) m_freem(m);
    error = EINVAL;
  } else {
    error = vpls_output(so, m, control);
  }
  if (control != nullptr) m_freem(control);
  return error;
}

int vpls_usr_sense(struct socket *so, struct stat *) { return cb_of(so) == nullptr ? EINVAL : 0; }

int vpls_usr_shutdown(struct socket *so) {
  if (cb_of(so) == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int vpls_usr_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int vpls_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_control(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_disconnect(struct socket *) { return EOPNOTSUPP; }
int vpls_usr_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }
int vpls_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int vpls_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int vpls_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int vpls_usr_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

// ---- sending ----

// The unit whose device sends, or NULL: an IRB unit sends through the unit
// that forwards for it.
ifl_t *sending_unit(ifl_t *ifl) {
  if (ifl == nullptr || !ether_link::is_irb(ifl)) return ifl;
  int depth = 0;
  ifl_t *fwd = irb_get_forwarding_ifl(ifl, &depth);
  if (fwd == nullptr || fwd->ifl_dev == nullptr || fwd->ifl_dev->ifd_ops.output == nullptr) return nullptr;
  return fwd;
}

void set_source_mac(struct mbuf *m, const ifl_t *ifl) {
  uint8_t mac[6] = {};
  unsigned alen = 0;
  const uint8_t *a = ifl->ifl_dev != nullptr ? sdl_addr_bytes(ifl->ifl_dev->ifd_addrs[0], &alen) : nullptr;
  if (a != nullptr) memcpy(mac, a, alen < 6 ? alen : 6);
  if (m->m_pkthdr.len >= 12) m_copyback(m, 6, 6, mac);
}

int add_flood_tag(struct mbuf *m) {
  struct m_tag *t = m_tag_alloc(0, VPLS_TAG_FLOOD, sizeof(uint32_t), M_NOWAIT);
  if (t == nullptr) return ENOBUFS;
  const uint32_t v = kFloodTagValue;
  memcpy(t + 1, &v, sizeof v);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return 0;
}

// ---- receiving ----

void deliver(struct vpls_cb *cb, struct mbuf *m) {
  struct socket *so = cb->vcb_socket;
  struct mbuf *control = (cb->vcb_flags & (VPLS_CB_L2ADDR | VPLS_CB_ALLTABLES | VPLS_CB_BDINDEX))
                             ? vpls_savecontrol(cb, m)
                             : nullptr;
  SOCKBUF_LOCK(&so->so_rcv);
  bool taken;
  if (control != nullptr) {
    taken = sbappendcontrol_locked(&so->so_rcv, m, control) != 0;
    if (!taken) m_freem(control);
  } else {
    // Each frame is a record of its own.
    taken = m_length(m, nullptr) <= static_cast<u_int>(sbspace(&so->so_rcv) > 0 ? sbspace(&so->so_rcv) : 0);
    if (taken) sbappendrecord_locked(&so->so_rcv, m);
  }
  if (!taken) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(m);
    return;
  }
  sorwakeup_locked(so);
}

}  // namespace

extern "C" {

bool match_rtb_in_vpn_interests(const struct vpls_cb *cb, uint16_t id) {
  return cb->vcb_interests != nullptr && itable16_lookup(cb->vcb_interests, &id) != nullptr;
}

bool match_vp_rtbl_index(int af, const struct vpls_cb *cb, uint16_t id, int match_type, uint8_t lr) {
  if (id == kNoTable) return true;
  const uint8_t slr = socket_lr(cb->vcb_socket);
  const bool lr_ok = slr == kNoLr || match_lr_index(slr, af, id, match_type, lr);
  if (cb->vcb_flags & VPLS_CB_ALLTABLES) return lr_ok;
  if (cb->vcb_interests == nullptr) return (cb->vcb_table & 0xffff) == id;
  return lr_ok && match_rtb_in_vpn_interests(cb, id);
}

void vpls_vpn_table_insert(struct vpls_cb *cb, uint16_t id) {
  if (instance(id) == nullptr || match_rtb_in_vpn_interests(cb, id)) return;
  if (cb->vcb_interests == nullptr) {
    cb->vcb_interests = itable16_create(0, 0);
    if (cb->vcb_interests == nullptr) {
      kern_log(LOG_ERR, "%s Could not create itable!\n", "vpls_vpn_table_insert");
      return;
    }
  }
  if (itable16_insert(cb->vcb_interests, cb, &id) != 0) return;
  snoop_count(id, 1);
  vpls_route_procs_snoop();
  cb->vcb_ninterests++;
}

void vpls_vpn_table_delete(struct vpls_cb *cb, uint16_t id) {
  if (cb->vcb_interests == nullptr || !match_rtb_in_vpn_interests(cb, id)) return;
  snoop_count(id, -1);
  itable16_remove(cb->vcb_interests, &id);
  if (--cb->vcb_ninterests == 0) {
    (void)itable16_destroy(cb->vcb_interests);
    cb->vcb_interests = nullptr;
  }
}

int vpls_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct vpls_cb *cb = cb_of(so);
  if (cb == nullptr) return EINVAL;
  if (sopt->sopt_dir != SOPT_GET && sopt->sopt_dir != SOPT_SET) return ENOPROTOOPT;
  struct flag {
    int name;
    uint32_t bit;
  };
  static constexpr flag kFlags[] = {
      {VPLS_OPT_L2ADDR, VPLS_CB_L2ADDR}, {VPLS_OPT_ALLTABLES, VPLS_CB_ALLTABLES}, {VPLS_OPT_BDINDEX, VPLS_CB_BDINDEX}};
  uint32_t *word = nullptr;
  int floor = 0;  // the least value a set takes
  uint32_t bit = 0;
  for (const flag &f : kFlags)
    if (f.name == sopt->sopt_name) bit = f.bit;
  switch (sopt->sopt_name) {
    case VPLS_OPT_TABLE: word = &cb->vcb_table; break;
    case VPLS_OPT_KIND: word = &cb->vcb_kind; break;
    case VPLS_OPT_PROTO: word = &cb->vcb_proto; break;
    case VPLS_OPT_PORT:
      word = &cb->vcb_port;
      floor = 1;
      break;
    case VPLS_OPT_ADD_VPN:
    case VPLS_OPT_DEL_VPN:
      if (sopt->sopt_dir == SOPT_GET) return EINVAL;
      break;
    default:
      if (bit == 0) return EINVAL;
      break;
  }
  if (sopt->sopt_dir == SOPT_GET) {
    const int32_t v = word != nullptr ? static_cast<int32_t>(*word) : ((cb->vcb_flags & bit) ? 1 : 0);
    return sooptcopyout(sopt, &v, sizeof v);
  }
  int32_t v = 0;
  if (int error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) return error;
  if (sopt->sopt_name == VPLS_OPT_ADD_VPN || sopt->sopt_name == VPLS_OPT_DEL_VPN) {
    const uint16_t id = static_cast<uint16_t>(v);
    if (sopt->sopt_name == VPLS_OPT_ADD_VPN) vpls_vpn_table_insert(cb, id);
    else vpls_vpn_table_delete(cb, id);
    return 0;
  }
  if (word == nullptr) {
    if (v != 0) cb->vcb_flags |= bit;
    else cb->vcb_flags &= ~bit;
    return 0;
  }
  if (v < floor) return EINVAL;
  *word = static_cast<uint32_t>(v);
  return 0;
}

int parse_vpls_control(const uint8_t *buf, uint32_t len, struct vpls_output_ctl *out) {
  memset(out, 0, sizeof *out);
  if (buf == nullptr || len < kCtlHdr) return 0;
  uint32_t at = 0;
  while (len - at >= kCtlHdr) {
    const uint32_t mlen = get32(buf + at);
    if (mlen < kCtlHdr || mlen > len - at) return EMSGSIZE;
    const uint32_t level = get32(buf + at + 4), type = get32(buf + at + 8);
    if (level == 0 && type == VPLS_CTL_OUTPUT) {
      if (mlen < kOutputCtlMin) return EMSGSIZE;
      const uint8_t *d = buf + at + kCtlHdr;
      out->voc_in_ifl = get32(d);
      out->voc_out_ifl = get32(d + 4);
      out->voc_flags = d[8];
      out->voc_inject = d[9];
      memcpy(&out->voc_table, d + 10, 2);
      out->voc_set_smac = d[13];
      out->voc_cookie_arg = get32(d + 16);
      out->voc_bd_index = get32(d + 20);
    }
    const uint32_t step = (mlen + 3) & ~3u;
    at = step > len - at ? len : at + step;
  }
  return 0;
}

struct mbuf *vpls_prepend_mcast_cookie(struct mbuf *m, const struct bridge_domain *bd, int kind, const struct ifl *ifl,
                                       uint32_t arg) {
  if (vpls_hw_vectors.vhw_flood_cookie == nullptr) return m;
  uint8_t cookie[16] = {};
  unsigned len = 0;
  uint32_t a = arg;
  if (vpls_hw_vectors.vhw_flood_cookie(bd, ifl, kind, cookie, &len, &a) != 0) {
    m_freem(m);
    return nullptr;
  }
  if (len == 0) return m;
  if (len > sizeof cookie) len = sizeof cookie;
  m = m_prepend_room(m, static_cast<int>(len), M_NOWAIT);
  if (m == nullptr) return nullptr;
  memcpy(mtod(m, uint8_t *), cookie, len);
  return m;
}

int vpls_output(struct socket *, struct mbuf *m, struct mbuf *control) {
  auto drop = [&m] {
    if (m != nullptr) m_freem(m);
    return ENETDOWN;
  };
  struct vpls_output_ctl c = {};
  if (control != nullptr) {
    uint32_t clen = 0;
    uint8_t *cbuf = flatten(control, &clen);
    const int error = clen != 0 && cbuf == nullptr ? ENOBUFS : parse_vpls_control(cbuf, clen, &c);
    if (cbuf != nullptr) free(cbuf, M_TEMP);
    if (error != 0) return drop();
  }
  if (m == nullptr) return ENOBUFS;
  const bool flood = (c.voc_flags & 3) != 0;
  struct rtb *rtb = nullptr;
  ifl_t *out = nullptr, *in = nullptr;
  if (c.voc_out_ifl != 0) {
    out = ifl_lookup_index(c.voc_out_ifl);
    if (out == nullptr || out->ifl_dev == nullptr || (rtb = unit_instance(c.voc_out_ifl)) == nullptr) return drop();
  }
  if (c.voc_in_ifl != 0) {
    in = ifl_lookup_index(c.voc_in_ifl);
    if (in == nullptr) return drop();
    if (rtb == nullptr && (rtb = unit_instance(c.voc_in_ifl)) == nullptr) return drop();
  } else if (c.voc_inject && c.voc_table != 0) {
    if ((rtb = rt_table_get(AF_VPLS, c.voc_table)) == nullptr) return drop();
    ifl_t *local = ifl_find(&ifd_local, c.voc_table);
    if (local == nullptr || iff_find(local, AF_VPLS) == nullptr) return drop();
    in = local;
    c.voc_in_ifl = local->ifl_index;
  }
  if (c.voc_set_smac) {
    const ifl_t *mac_of = out != nullptr ? out : (flood ? in : nullptr);
    if (mac_of == nullptr) return drop();
    set_source_mac(m, mac_of);
  }
  m->m_pkthdr.rcvif = c.voc_in_ifl;
  if (c.voc_inject) {
    vpls_recv_input(m);
    return 0;
  }
  ifl_t *sender = out;
  if (sender == nullptr) {
    if (!flood || in == nullptr) return drop();
    if ((sender = sending_unit(in)) == nullptr) return drop();
  }
  ifd_t *dev = sender->ifl_dev;
  if (dev == nullptr) return drop();
  if (flood) {
    const struct vpls_rtb *v = rtb != nullptr ? vpls_rtb_of(rtb) : nullptr;
    const uint32_t index = c.voc_bd_index != 0 ? c.voc_bd_index : (v != nullptr ? v->vrtb_default_bd : kNoBd);
    struct bridge_domain *bd = index != kNoBd ? bd_lookup_index(static_cast<uint16_t>(index)) : nullptr;
    if (bd == nullptr) return drop();
    m = vpls_prepend_mcast_cookie(m, bd, (c.voc_flags & 2) ? 2 : 1, in, c.voc_cookie_arg);
    if (m == nullptr) return ENOBUFS;
    if (add_flood_tag(m) != 0) {
      m_freem(m);
      return ENOBUFS;
    }
    m->m_flags |= kInjectFlags;
    m->m_pkthdr.pkt_word3 = in != nullptr ? in->ifl_index : sender->ifl_index;
  } else {
    m->m_pkthdr.pkt_word3 = sender->ifl_index;
  }
  if (dev->ifd_ops.output != nullptr) return dev->ifd_ops.output(dev, m);
  if (flood && vpls_hw_vectors.vhw_flood_output != nullptr) {
    vpls_hw_vectors.vhw_flood_output(dev, m);
    return 0;
  }
  if (vpls_ve_device(dev)) return vpls_iff_ve_interface_fwd(sender->ifl_index, m, 2, dev->ifd_l2hdr_len);
  return drop();
}

struct mbuf *vpls_savecontrol(const struct vpls_cb *cb, const struct mbuf *m) {
  if (!(cb->vcb_flags & (VPLS_CB_L2ADDR | VPLS_CB_ALLTABLES | VPLS_CB_BDINDEX))) return nullptr;
  struct mbuf *c = m_getone(M_NOWAIT, MT_CONTROL);
  if (c == nullptr) return nullptr;
  uint8_t *p = mtod(c, uint8_t *);
  uint32_t at = 0;
  auto header = [&](uint32_t len, uint32_t type) {
    memcpy(p + at, &len, 4);
    memset(p + at + 4, 0, 4);
    memcpy(p + at + 8, &type, 4);
  };
  if (cb->vcb_flags & VPLS_CB_L2ADDR) {
    if (const struct m_tag *t = m_tag_locate(const_cast<struct mbuf *>(m), 0, VPLS_TAG_L2ADDR, nullptr)) {
      struct vpls_l2addr_rec rec;
      memcpy(&rec, t + 1, sizeof rec < t->mt_len ? sizeof rec : t->mt_len);
      const uint32_t alen = rec.len <= VPLS_L2ADDR_MAX ? rec.len : VPLS_L2ADDR_MAX;
      const uint32_t len = alen + 32;
      memset(p + at, 0, (len + 3) & ~3u);
      header(len, VPLS_CTL_L2ADDR);
      uint8_t *d = p + at + kCtlHdr;
      d[0] = static_cast<uint8_t>(alen + 20);
      d[1] = kLinkFamily;
      memcpy(d + 4, &rec.ifl, 4);
      memcpy(d + 12, &rec, 8);
      memcpy(d + 20, rec.addr, alen);
      at += (len + 3) & ~3u;
    }
  }
  if (cb->vcb_flags & VPLS_CB_BDINDEX) {
    if (const struct m_tag *t = m_tag_locate(const_cast<struct mbuf *>(m), 0, VPLS_TAG_BDINDEX, nullptr)) {
      memset(p + at, 0, 28);
      header(26, VPLS_CTL_BDINDEX);
      memcpy(p + at + kCtlHdr, t + 1, 2);
      at += 28;
    }
  }
  c->m_len = static_cast<int>(at);
  return c;
}

int vpls_proto_input(struct mbuf *m, int kind, const uint8_t *summary) {
  struct rtb *rtb = m->m_pkthdr.rcvif != 0 ? unit_instance(m->m_pkthdr.rcvif) : nullptr;
  const uint16_t id = rtb != nullptr ? static_cast<uint16_t>(rtb->rtb_id) : kNoTable;
  const uint8_t proto = summary[kSummaryProto];
  uint16_t port;
  memcpy(&port, summary + kSummaryTransport + 2, 2);
  struct vpls_cb *last = nullptr;
  for (struct vpls_cb *cb = vpls_cb_list; cb != nullptr; cb = cb->vcb_next) {
    if (!match_vp_rtbl_index(AF_VPLS, cb, id, 1, 0)) continue;
    if (cb->vcb_kind != static_cast<uint32_t>(kind) || cb->vcb_proto != proto) continue;
    if ((cb->vcb_port & 0xffff) != 0 && (cb->vcb_port & 0xffff) != port) continue;
    if (last != nullptr)
      if (struct mbuf *n = m_copypacket(m, M_NOWAIT)) deliver(last, n);
    last = cb;
  }
  if (last == nullptr) return 0;
  deliver(last, m);
  return 1;
}

}  // extern "C"

struct pr_usrreqs vpls_usrreqs = {
    .pru_abort = vpls_usr_abort,
    .pru_accept = vpls_usr_accept,
    .pru_attach = vpls_usr_attach,
    .pru_bind = vpls_usr_bind,
    .pru_connect = vpls_usr_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = vpls_usr_control,
    .pru_detach = vpls_usr_detach,
    .pru_disconnect = vpls_usr_disconnect,
    .pru_listen = vpls_usr_listen,
    .pru_peeraddr = vpls_usr_peeraddr,
    .pru_rcvd = vpls_usr_rcvd,
    .pru_rcvoob = vpls_usr_rcvoob,
    .pru_send = vpls_usr_send,
    .pru_sense = vpls_usr_sense,
    .pru_shutdown = vpls_usr_shutdown,
    .pru_sockaddr = vpls_usr_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = pru_sosetlabel_null,
};

namespace {
// The queue and its software interrupt start with the other protocols.
void vpls_domain_init() { vpls_cb_list = nullptr; }
}  // namespace

struct protosw vplssw[] = {{
    .pr_type = SOCK_RAW,
    .pr_domain = &vplsdomain,
    .pr_protocol = 0,
    .pr_flags = PR_ATOMIC,
    .pr_input = nullptr,
    .pr_output = nullptr,
    .pr_ctlinput = nullptr,
    .pr_ctloutput = vpls_ctloutput,
    .pr_ousrreq = nullptr,
    .pr_init = nullptr,
    .pr_fasttimo = nullptr,
    .pr_slowtimo = nullptr,
    .pr_drain = nullptr,
    .pr_usrreqs = &vpls_usrreqs,
}};

struct domain vplsdomain = {
    .dom_family = AF_VPLS,
    .dom_name = "vpls-domain",
    .dom_init = vpls_domain_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = vplssw,
    .dom_protoswNPROTOSW = vplssw + 1,
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};
DOMAIN_SET(vpls);
