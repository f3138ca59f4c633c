// The SNA socket domain. The kernel does no SNA work: the Ethernet layer
// queues the frames of type 0x80D5 of units enabled for SNA on sna_intrq,
// snaintr hands each, whole, to the one SNA socket with a control record
// that names the receiving unit, and sna_output sends what the program
// writes, unchanged, out of the unit its control data names. Only the
// super-user may use the domain: it sends out of any unit, and a new
// socket takes delivery over.

#include "netsna/sna.h"

#include "libkern/itable.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_llc2.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"

struct ifqueue sna_intrq;
const uint32_t snaqmaxlen = 200;
int sna_max_intr_pkts = 50;
u_long sna_sendspace = 8192;
u_long sna_recvspace = 8192;

namespace {
struct sna_pcb sna_pcb_store;
}  // namespace
struct sna_pcb *snacb_ptr = &sna_pcb_store;

SYSCTL_NODE(_net, OID_AUTO, sna, CTLFLAG_RW, nullptr, "SNA");
SYSCTL_INT(_net_sna, OID_AUTO, sna_max_intr_pkts, CTLFLAG_RW, &sna_max_intr_pkts, 0,
           "SNA frames one software-interrupt run handles");

namespace {

constexpr int kCmsgHdr = 12;
constexpr uint32_t kUnitDown = 0x3;

int refuse(struct mbuf *m, int error) {
  if (m != nullptr) m_freem(m);
  return error;
}

uint32_t word(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The output unit the control records name: 0 with *unit set, EMSGSIZE
// for malformed records, EDESTADDRREQ when no record names one.
int parse_sna_control(struct mbuf *control, uint32_t *unit) {
  bool named = false;
  for (struct mbuf *c = control; c != nullptr; c = c->m_next) {
    const uint8_t *p = mtod(c, const uint8_t *);
    int left = c->m_len;
    while (left >= kCmsgHdr) {
      uint32_t len = word(p);
      if (len < static_cast<uint32_t>(kCmsgHdr) || len > static_cast<uint32_t>(left)) return EMSGSIZE;
      if (word(p + 4) == 0 && word(p + 8) == SNA_CTL_OUTUNIT) {
        if (len < static_cast<uint32_t>(SNA_CTL_LEN)) return EMSGSIZE;
        *unit = word(p + 12);
        named = true;
      }
      // Every record, the last one too, carries its padding.
      uint32_t step = (len + 3) & ~3u;
      if (step > static_cast<uint32_t>(left)) return EMSGSIZE;
      p += step;
      left -= static_cast<int>(step);
    }
  }
  return named ? 0 : EDESTADDRREQ;
}

bool superuser(const struct socket *so) { return so->so_cred != nullptr && so->so_cred->cr_uid == 0; }

// Takes the block away from a socket; the block forgets the socket only
// when it is the one receiving.
void release(struct socket *so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_pcb = nullptr;
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  if (snacb_ptr->sp_socket == so) snacb_ptr->sp_socket = nullptr;
}

const char *unit_name(uint32_t index) {
  ifl_t *ifl = static_cast<ifl_t *>(itable32_lookup(iftable[0], &index));
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "(no unit)";
}

void deliver(struct mbuf *m) {
  uint32_t index = m->m_pkthdr.rcvif;
  ifl_t *ifl = static_cast<ifl_t *>(itable32_lookup(iftable[0], &index));
  if (ifl != nullptr && ((ifl->ifl_status & kUnitDown) || !(ifl->ifl_status & IFL_LLC2))) {
    m_freem(m);
    return;
  }
  uint8_t rec[8] = {};
  memcpy(rec, &index, sizeof index);
  struct mbuf *control = sbcreatecontrol(rec, sizeof rec, SNA_CTL_RCVUNIT, 0);
  if (control == nullptr) {
    kern_log(LOG_ERR, "%s: No memory for msg header\n", "snaintr");
    m_freem(m);
    return;
  }
  struct socket *so = snacb_ptr->sp_socket;
  if (so == nullptr) {
    kern_log(LOG_ERR, "%s: socket closed\n", "snaintr");
    m_freem(control);
    m_freem(m);
    return;
  }
  if (sbappendcontrol(&so->so_rcv, m, control) == 0) {
    kern_log(LOG_ERR, "%s: could not append packet to socket %s\n", "snaintr", unit_name(index));
    m_freem(control);
    m_freem(m);
    return;
  }
  sorwakeup(so);
}

}  // namespace

// ---- start-up ----

void sna_init(void) {
  snacb_ptr->sp_socket = nullptr;
  sna_intrq.ifq_maxpkts = snaqmaxlen;
  sna_intrq.ifq_maxlen = 1000 * snaqmaxlen;
  if (!mtx_initialized(&sna_intrq.ifq_mtx)) mtx_init(&sna_intrq.ifq_mtx, "sna_inq", nullptr, MTX_DEF);
  netisr_register(NETISR_SNA, snaintr, &sna_intrq, NETISR_SELFDRAIN);
}

// ---- input ----

void snaintr(struct mbuf *) {
  int count = 0;
  for (struct mbuf *m; (m = ifq_dequeue(&sna_intrq)) != nullptr;) {
    if (sna_intrq.ifq_len < 0) printf("ifq_len? %d", sna_intrq.ifq_len);
    deliver(m);
    if (++count > sna_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_SNA);
      return;
    }
  }
}

// ---- output ----

int sna_output(struct mbuf *m, struct mbuf *control) {
  if (m == nullptr) return ENOBUFS;
  if (control == nullptr) return refuse(m, 0);
  uint32_t index = 0;
  if (int e = parse_sna_control(control, &index); e != 0) return refuse(m, e);
  ifl_t *ifl = static_cast<ifl_t *>(itable32_lookup(iftable[0], &index));
  if (ifl == nullptr) return refuse(m, ENOENT);
  RAW_IF_OUT_IFL(m) = index;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) return refuse(m, ENETDOWN);
  if ((ifd->ifd_flags & IFDF_TXBLOCKED) || (ifd->ifd_status & 0x1)) {
    ifd->ifd_output_drops++;
    return refuse(m, (ifd->ifd_flags & IFDF_TXBLOCKED) ? ENOBUFS : ENETDOWN);
  }
  if (ifd->ifd_ops.output == nullptr) return refuse(m, ENETDOWN);
  uint32_t bytes = static_cast<uint32_t>(m->m_pkthdr.len);
  int error = ifd->ifd_ops.output(ifd, m);
  if (error == 0) ifl_count_output(ifl, bytes, 1);
  return error;
}

// ---- user requests ----

namespace {

int sna_usr_attach(struct socket *so, int, struct thread *) {
  if (!superuser(so)) return EACCES;
  if (so->so_type != SOCK_RAW) return EINVAL;
  if (int e = soreserve(so, sna_sendspace, sna_recvspace)) return e;
  memset(snacb_ptr, 0, sizeof *snacb_ptr);
  snacb_ptr->sp_socket = so;
  so->so_pcb = snacb_ptr;
  return 0;
}

int sna_usr_detach(struct socket *so) {
  if (so->so_pcb != snacb_ptr) return EINVAL;
  release(so);
  return 0;
}

int sna_usr_abort(struct socket *so) {
  if (so->so_pcb != snacb_ptr) return EINVAL;
  soisdisconnected(so);
  release(so);
  return 0;
}

int sna_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  int error = so->so_pcb == nullptr ? (m_freem(m), EINVAL) : sna_output(m, control);
  if (control != nullptr) m_freem(control);
  return error;
}

int sna_usr_sense(struct socket *so, struct stat *) { return so->so_pcb != nullptr ? 0 : EINVAL; }

int sna_usr_shutdown(struct socket *so) {
  if (so->so_pcb == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int sna_usr_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int sna_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int sna_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int sna_usr_control(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }
int sna_usr_disconnect(struct socket *) { return EOPNOTSUPP; }
int sna_usr_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }
int sna_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int sna_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int sna_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int sna_usr_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

}  // namespace

struct pr_usrreqs sna_usrreqs = {
    .pru_abort = sna_usr_abort,
    .pru_accept = sna_usr_accept,
    .pru_attach = sna_usr_attach,
    .pru_bind = sna_usr_bind,
    .pru_connect = sna_usr_connect,
    .pru_connect2 = nullptr,
    .pru_control = sna_usr_control,
    .pru_detach = sna_usr_detach,
    .pru_disconnect = sna_usr_disconnect,
    .pru_listen = sna_usr_listen,
    .pru_peeraddr = sna_usr_peeraddr,
    .pru_rcvd = sna_usr_rcvd,
    .pru_rcvoob = sna_usr_rcvoob,
    .pru_send = sna_usr_send,
    .pru_sense = sna_usr_sense,
    .pru_shutdown = sna_usr_shutdown,
    .pru_sockaddr = sna_usr_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = nullptr,
};

struct protosw snasw[] = {
    {
        .pr_type = SOCK_RAW,
        .pr_domain = &snadomain,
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
        .pr_usrreqs = &sna_usrreqs,
    },
};

struct domain snadomain = {
    .dom_family = AF_SNA,
    .dom_name = "sna",
    .dom_init = sna_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = snasw,
    .dom_protoswNPROTOSW = snasw + sizeof snasw / sizeof snasw[0],
};

DOMAIN_SET(sna);
