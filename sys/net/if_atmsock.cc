// The ATM socket domain and inverse ATMARP. The ILMI agent opens a raw
// ATM socket, sends ILMI messages on a device's ILMI VC and asks for OAM
// loopbacks; the ILMI frames and loopback answers the device receives are
// handed up to it. VCs that enable it answer inverse ATMARP requests with
// the unit's IPv4 address. The cell header word of a unit's VC and the
// rate check serve the device driver.

#include "net/if_atm.h"

#include "libkern/itable.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "netinet/in_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct atmsocb *atmsocb_list;
u_long atm_sendspace = 1024, atm_recvspace = 1024;

namespace {

constexpr int kPrefix = 8;        // the channel prefix at the start of a transmit buffer
constexpr uint8_t kArpSnap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06};
constexpr int kArpFixed = 12;
constexpr uint16_t kArpRequest = 8, kArpReply = 9;

struct atmsocb *sotoatmsocb(struct socket *so) { return static_cast<struct atmsocb *>(so->so_pcb); }

uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

const struct atm_ifd_ops *ops_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm_ops : nullptr; }

// Starts a transmit buffer for the VC: the channel prefix and the device's
// per-VC transmit header; the offset after them in *off.
struct mbuf *tx_start(struct vpci_node *vn, size_t room, int *off) {
  ifl_t *ifl = vn->vn_vc.ifvc_ifl;
  ifd_t *ifd = ifl->ifl_dev;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  if (room > MHDRLEN) {
    m_addclust(m, M_NOWAIT);
    if (!(m->m_flags & M_EXT)) {
      m_freem(m);
      return nullptr;
    }
  }
  uint8_t *p = mtod(m, uint8_t *);
  memset(p, 0, kPrefix);
  memcpy(p, vn->vn_cookie, 4);
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o != nullptr && o->key_from != nullptr) (void)o->key_from(ifd, 0, 0, m, ATM_KEY_OAMPREFIX, p);
  m->m_len = m->m_pkthdr.len = kPrefix;
  int l = 0;
  if (o != nullptr && o->hdr_op != nullptr) (void)o->hdr_op(ifd, ifl, vn, m, ATM_HDR_TX, &l);
  if (l < 0 || static_cast<size_t>(kPrefix + l) > room) {
    m_freem(m);
    return nullptr;
  }
  *off = kPrefix + l;
  return m;
}

// The device's transmit header length for the VC, without a buffer to
// write it into being kept.
int tx_offset(struct vpci_node *vn) {
  int off = -1;
  struct mbuf *m = tx_start(vn, MHDRLEN, &off);
  if (m != nullptr) m_freem(m);
  return off;
}

struct vc_search {
  uint32_t vpci;
  struct vpci_node *vn;
};

int match_vpci(void *arg, struct ifvc *vc) {
  auto *s = static_cast<vc_search *>(arg);
  struct vpci_node *vn = atm_vcnode_of(vc);
  if (s->vn == nullptr && vn != nullptr && vc->ifvc_vcdlci == s->vpci) s->vn = vn;
  return 0;
}

int usable(ifd_t *ifd, struct vpci_node *vn) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  return o == nullptr || o->vc_usable == nullptr || o->vc_usable(ifd, 0, vn) != 0;
}

// The request's checks and its VC: 0 with the device and node, else the
// errno.
int request_vc(struct atmsocb *cb, const uint8_t *req, int pktlen, ifd_t **ifdp, struct vpci_node **vnp) {
  const uint16_t total = get16(req + ATM_REQ_LEN);
  const uint8_t cmd = req[ATM_REQ_CMD];
  if (total != pktlen || (cmd != ATM_CMD_LOOPBACK && cmd != ATM_CMD_ILMI && cmd != ATM_CMD_NOP)) return EINVAL;
  const uint16_t namelen = get16(req + ATM_REQ_NAMELEN);
  // The name must lie within its field.
  if (namelen > ATM_REQ_NAME_MAX) return EINVAL;
  // So must the payload.
  if (ATM_REQ_PAYLOAD + get16(req + ATM_REQ_PAYLEN) > total) return EINVAL;
  char name[ATM_REQ_NAME_MAX + 1] = {};
  memcpy(name, req + ATM_REQ_NAME, namelen);
  ifd_t *ifd = ifd_find(name, namelen);
  if (ifd == nullptr) return ENOENT;
  if (ifd->ifd_media_type != IFD_KIND_ATM) return ENODEV;
  if (ifd->ifd_status & 0x2) return ENOTCONN;
  cb->vpci = get32(req + ATM_REQ_VPCI);
  cb->tag = get32(req + ATM_REQ_TAG);
  ifl_t *ifl = ifl_find(ifd, get16(req + ATM_REQ_UNIT));
  if (ifl == nullptr) return ENOTCONN;
  vc_search s = {cb->vpci, nullptr};
  ifvc_walk(ifl, match_vpci, &s);
  if (s.vn == nullptr || (s.vn->vn_flags & ATM_VN_CLOSED) || !usable(ifd, s.vn)) return ENOTCONN;
  *ifdp = ifd;
  *vnp = s.vn;
  return 0;
}

// ---- user requests ----

int atm_usr_abort(struct socket *) {
  panic("atm_usr_abort");
  return 0;
}
int atm_usr_accept(struct socket *, struct sockaddr **) {
  panic("atm_usr_accept");
  return 0;
}

int atm_usr_attach(struct socket *so, int, struct thread *td) {
  if (sotoatmsocb(so) != nullptr) panic("atm_usr_attach");
  // The socket sends on any VC of any device: only the superuser opens one.
  int error = td != nullptr ? suser(td) : EPERM;
  if (error != 0) return error;
  auto *cb = static_cast<struct atmsocb *>(malloc(sizeof(struct atmsocb), M_PCB, M_NOWAIT | M_ZERO));
  if (cb == nullptr) return ENOBUFS;
  error = soreserve(so, atm_sendspace, atm_recvspace);
  if (error != 0) {
    free(cb, M_PCB);
    return error;
  }
  cb->so = so;
  cb->pid = td->td_proc != nullptr ? td->td_proc->p_pid : 0;
  struct atmsocb **tail = &atmsocb_list;
  while (*tail != nullptr) tail = &(*tail)->next;
  cb->prevp = tail;
  *tail = cb;
  so->so_pcb = cb;
  soisconnected(so);
  return 0;
}

int atm_usr_detach(struct socket *so) {
  struct atmsocb *cb = sotoatmsocb(so);
  if (cb == nullptr) return EINVAL;
  so_pcb_release(so);
  *cb->prevp = cb->next;
  if (cb->next != nullptr) cb->next->prevp = cb->prevp;
  free(cb, M_PCB);
  return 0;
}

int atm_usr_disconnect(struct socket *so) {
  if (sotoatmsocb(so) == nullptr) return EINVAL;
  soisdisconnected(so);
  if (so->so_state & SS_NOFDREF) return atm_usr_detach(so);
  return 0;
}

int atm_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  if (sotoatmsocb(so) == nullptr || (control != nullptr && control->m_len != 0)) {
    if (m != nullptr) m_freem(m);
    if (control != nullptr) m_freem(control);
    return EINVAL;
  }
  if (control != nullptr) m_freem(control);
  return atm_output(m, so);
}

int atm_usr_sense(struct socket *so, struct stat *) { return sotoatmsocb(so) == nullptr ? EINVAL : 0; }

int atm_usr_shutdown(struct socket *so) {
  if (sotoatmsocb(so) == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int atm_notsupp_addr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int atm_notsupp_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int atm_notsupp_control(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }
int atm_notsupp_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }
int atm_notsupp_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int atm_notsupp_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

// ---- inverse ATMARP ----

void count(struct vpci_node *vn, int which) { vn->vn_arpstats[which]++; }

}  // namespace

struct pr_usrreqs atm_usrreqs = {
    .pru_abort = atm_usr_abort,
    .pru_accept = atm_usr_accept,
    .pru_attach = atm_usr_attach,
    .pru_bind = atm_notsupp_bind,
    .pru_connect = atm_notsupp_bind,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = atm_notsupp_control,
    .pru_detach = atm_usr_detach,
    .pru_disconnect = atm_usr_disconnect,
    .pru_listen = atm_notsupp_listen,
    .pru_peeraddr = atm_notsupp_addr,
    .pru_rcvd = atm_notsupp_rcvd,
    .pru_rcvoob = atm_notsupp_rcvoob,
    .pru_send = atm_usr_send,
    .pru_sense = atm_usr_sense,
    .pru_shutdown = atm_usr_shutdown,
    .pru_sockaddr = atm_notsupp_addr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = pru_sosetlabel_null,
};

struct protosw atmsw[] = {
    {.pr_type = SOCK_RAW,
     .pr_domain = &atmdomain,
     .pr_protocol = 0,
     .pr_flags = PR_ATOMIC,
     .pr_input = nullptr,
     .pr_output = nullptr,
     .pr_ctlinput = nullptr,
     .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr,
     .pr_init = nullptr,
     .pr_fasttimo = nullptr,
     .pr_slowtimo = nullptr,
     .pr_drain = nullptr,
     .pr_usrreqs = &atm_usrreqs},
};

struct domain atmdomain = {
    .dom_family = AF_ATM,
    .dom_name = "atm",
    .dom_init = atms_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = atmsw,
    .dom_protoswNPROTOSW = atmsw + sizeof(atmsw) / sizeof(atmsw[0]),
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};
DOMAIN_SET(atm);

extern "C" {

void atms_init(void) { atmsocb_list = nullptr; }

int atm_output(struct mbuf *m, struct socket *so) {
  if (m == nullptr || m->m_len <= ATM_REQ_PAYLOAD - 1) {
    if (m != nullptr) m_freem(m);
    return ENOBUFS;
  }
  struct atmsocb *cb = sotoatmsocb(so);
  if (!(m->m_flags & M_PKTHDR) || cb == nullptr) panic("atm_output");
  const uint8_t *req = mtod(m, const uint8_t *);
  ifd_t *ifd = nullptr;
  struct vpci_node *vn = nullptr;
  int error = request_vc(cb, req, m->m_pkthdr.len, &ifd, &vn);
  uint8_t *whole = nullptr;
  if (error == 0 && m->m_next != nullptr) {
    // The whole request is read from here on.
    whole = static_cast<uint8_t *>(malloc(static_cast<size_t>(m->m_pkthdr.len), M_TEMP, M_NOWAIT));
    if (whole == nullptr) error = ENOBUFS;
    else m_copydata(m, 0, m->m_pkthdr.len, whole);
    req = whole;
  }
  if (error == 0) {
    const struct atm_ifd_ops *o = ops_of(ifd);
    switch (req[ATM_REQ_CMD]) {
      case ATM_CMD_LOOPBACK:
        error = o != nullptr && o->oam_request != nullptr ? o->oam_request(ifd, req, vn) : EOPNOTSUPP;
        break;
      case ATM_CMD_ILMI: error = atm_send_ilmimsg(ifd, m, req, vn); break;
      default: break;
    }
  }
  if (whole != nullptr) free(whole, M_TEMP);
  m_freem(m);
  return error;
}

int atm_send_ilmimsg(ifd_t *ifd, struct mbuf *, const uint8_t *request, struct vpci_node *vn) {
  const uint16_t paylen = get16(request + ATM_REQ_PAYLEN);
  const int off = tx_offset(vn);
  if (off < 0) return ENOBUFS;
  // A frame is one buffer: what does not fit a cluster is refused.
  if (off + paylen > MCLSIZE) return EINVAL;
  int at = 0;
  struct mbuf *m = tx_start(vn, off + paylen > MHDRLEN ? MCLSIZE : MHDRLEN, &at);
  if (m == nullptr) return ENOBUFS;
  memcpy(mtod(m, uint8_t *) + at, request + ATM_REQ_PAYLOAD, paylen);
  m->m_len = m->m_pkthdr.len = at + paylen;
  ifl_t *ifl = vn->vn_vc.ifvc_ifl;
  m->m_pkthdr.pkt_word3 = ifl != nullptr ? ifl->ifl_index : null_ifl_idx;
  m->m_pkthdr.rcvif = null_ifl_idx;
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  int error = ifd->ifd_ops.output(ifd, m);
  if (error != 0) return error;
  atm_incr_local_output_stats(ifl, atm_cookie_word(vn->vn_cookie), len - 1, 1);
  return 0;
}

void atm_usr_response(ifd_t *, struct mbuf *m, uint32_t vpci, int tag) {
  struct atmsocb *cb = atmsocb_list;
  while (cb != nullptr && !(cb->vpci == vpci && cb->tag == static_cast<uint32_t>(tag)) && vpci != ATM_ILMI_VPCI)
    cb = cb->next;
  if (cb == nullptr) {
    m_freem(m);
    return;
  }
  struct socket *so = cb->so;
  SOCKBUF_LOCK(&so->so_rcv);
  if (sbspace(&so->so_rcv) < m->m_pkthdr.len) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(m);
    return;
  }
  sbappendrecord_locked(&so->so_rcv, m);
  sorwakeup_locked(so);
}

int atm_arp(struct mbuf *m, ifl_t *ifl, struct vpci_node *vn, int, uint32_t) {
  vn->vn_arpstats[ATM_ARPST_RX_TIME] = atm_timestamp();
  // The IPv4 family of the unit, by the family table.
  const uint32_t idx = ifl->ifl_index;
  auto *iff = iftable[AF_INET] != nullptr ? static_cast<iff_t *>(itable32_lookup(iftable[AF_INET], &idx)) : nullptr;
  if (iff == nullptr) {
    count(vn, ATM_ARPST_NOINET);
    m_freem(m);
    return 0;
  }
  m_adj(m, sizeof kArpSnap);
  int which = -1;
  uint8_t h[kArpFixed];
  if (m->m_pkthdr.len <= 11) {
    which = ATM_ARPST_SHORT;
  } else {
    m_copydata(m, 0, kArpFixed, h);
    const int snum = h[4] & 0x3f, ssub = h[5] & 0x3f, tnum = h[9] & 0x3f, tsub = h[10] & 0x3f;
    if (get16(h) != htons(0x0013) || get16(h + 2) != htons(0x0800)) which = ATM_ARPST_BADTYPE;
    else if (get16(h + 6) != htons(kArpRequest) || tnum != 0 || tsub != 0) which = ATM_ARPST_BADOP;
    else if ((h[8] != 0 && h[8] != 4) || (h[11] != 0 && h[11] != 4)) which = ATM_ARPST_BADPLEN;
    else if (m->m_pkthdr.len < kArpFixed + snum + ssub + h[8] + tnum + tsub + h[11]) which = ATM_ARPST_SHORT;
    else if (!(vn->vn_flags & ATM_VN_INATMARP)) which = ATM_ARPST_OFF;
    else {
      count(vn, ATM_ARPST_ANSWERED);
      return atmarp_reply(iff, ifl, vn, m, snum, ssub);
    }
  }
  count(vn, which);
  m_freem(m);
  return 0;
}

int atmarp_reply(iff_t *iff, ifl_t *ifl, struct vpci_node *vn, struct mbuf *m, int snum_len, int ssub_len) {
  // The request: fixed part and the requester's addresses.
  uint8_t req[kArpFixed + 2 * 63 + 4];
  const int spl = [&] {
    uint8_t b;
    m_copydata(m, 8, 1, &b);
    return static_cast<int>(b);
  }();
  const int reqlen = kArpFixed + snum_len + ssub_len + spl;
  m_copydata(m, 0, reqlen, req);
  m_freem(m);
  // The unit's first IPv4 address answers, or none.
  struct in_addr local = {};
  int npl = 0;
  for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr && npl == 0; ifa = ifa->ifa_next)
    if (in_ifa_local(ifa, &local)) npl = 4;
  int off = 0;
  const int arplen = kArpFixed + npl + snum_len + ssub_len + spl;
  struct mbuf *r = tx_start(vn, MHDRLEN, &off);
  if (r == nullptr || off + static_cast<int>(sizeof kArpSnap) + arplen > MHDRLEN) {
    if (r != nullptr) m_freem(r);
    count(vn, ATM_ARPST_NOREPLY);
    return ENOBUFS;
  }
  uint8_t *p = mtod(r, uint8_t *) + off;
  // The reply goes out with the LLC/SNAP header the request came with.
  memcpy(p, kArpSnap, sizeof kArpSnap);
  p += sizeof kArpSnap;
  memcpy(p, req, 4);  // hardware and protocol types
  p[4] = 0;
  p[5] = 0;
  const uint16_t op = htons(kArpReply);
  memcpy(p + 6, &op, 2);
  p[8] = static_cast<uint8_t>(npl);
  p[9] = req[4];
  p[10] = req[5];
  p[11] = static_cast<uint8_t>(spl);
  memcpy(p + kArpFixed, &local, static_cast<size_t>(npl));
  memcpy(p + kArpFixed + npl, req + kArpFixed, static_cast<size_t>(snum_len + ssub_len + spl));
  r->m_len = r->m_pkthdr.len = off + static_cast<int>(sizeof kArpSnap) + arplen;
  r->m_pkthdr.rcvif = null_ifl_idx;
  r->m_pkthdr.pkt_word3 = ifl->ifl_index;
  const uint32_t len = static_cast<uint32_t>(r->m_pkthdr.len);
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(r);
    count(vn, ATM_ARPST_NOREPLY);
    return ENETDOWN;
  }
  atm_incr_local_output_stats(ifl, atm_cookie_word(vn->vn_cookie), len, 1);
  int error = ifd->ifd_ops.output(ifd, r);
  count(vn, ATM_ARPST_REPLIES);
  vn->vn_arpstats[ATM_ARPST_REPLY_TIME] = atm_timestamp();
  return error;
}

uint32_t atm_get_hdr(const ifl_t *ifl, const uint8_t *vinfo, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t clp) {
  if (ifl->ifl_atm_kind == ATM_KIND_TRUNK04 || ifl->ifl_atm_kind == ATM_KIND_TRUNK10) return vpi & 0xffff;
  if (ifl->ifl_encap == 72 && vinfo != nullptr) {
    // The VLAN-VCI range: first and last VCI.
    return static_cast<uint32_t>(get16(vinfo + 150)) << 16 | get16(vinfo + 148);
  }
  return vpi << 20 | (vci & 0xffff) << 4 | pti << 1 | clp;
}

int atm_check_rates(ifd_t *ifd, const uint8_t *rates) {
  const struct atm_ifd_ops *o = ops_of(ifd);
  if (o == nullptr || o->vpci_action == nullptr) return 0;
  return o->vpci_action(nullptr, ifd, 0, nullptr, rates, nullptr, ATM_VPCI_CHECK_RATES);
}

}  // extern "C"
