// The ES-IS (34) and IS-IS (35) datagram sockets. The kernel runs neither
// protocol: every ES-IS and IS-IS PDU the ISO dispatch hands over goes,
// with the sender's link-level record as its source address, to the
// sockets of its protocol (those of another logical router excepted);
// what a daemon writes leaves whole through the named unit's ISO link
// handler to the record's link address. Only the super-user may use
// these sockets.

#include "netiso/esis.h"

#include "net/if_queue.h"
#include "net/netisr.h"
#include "net/route_table.h"
#include "netiso/clnp.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_link.h"
#include "netiso/iso_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

// Gives user-level routing daemons datagram access to two ISO protocols. esis_init hooks
// esis_input and isis_input into the NLPID dispatch table; both feed esis_isis_input, which walks
// the protocol's pcb list and queues the PDU on each eligible socket with room. In the other
// direction esis_usr_send copies the caller's link record and esis_isis_output checks it before
// the link handler takes the chain. The pcb lists, linked by attach and unlinked by detach and
// abort, and the counters are shared by all paths. A chain passed in is never given back: it is
// queued, handed on or freed.
uint32_t esis_stat[ESIS_STAT_COUNT];
struct esis_pcb *esis_pcb_list, *isis_pcb_list;
u_long esis_sendspace = 524288;
u_long esis_recvspace = 524288;

SYSCTL_DECL(_net_iso);
SYSCTL_NODE(_net_iso, OID_AUTO, esis, CTLFLAG_RW, nullptr, "ES-IS");

namespace {

constexpr uint8_t kNlpidEsis = 0x82, kNlpidIsis = 0x83;
// Octet offsets into the fixed header. The checksum takes octets 7 and 8, so 9 contiguous octets
// cover each field read here.
constexpr int kEsisVersion = 2, kEsisType = 4, kEsisCsum = 7, kEsisFixLen = 9;
constexpr uint8_t kEsh = 2, kIsh = 4, kRd = 6;
constexpr int16_t kNoLogicalRouter = 255;
constexpr uint64_t kFamilyDown = 0x4;
constexpr uint32_t kUnitDown = 0x3;
constexpr int kPktControl = 0x200;
constexpr int kEsisQueueMax = 200;
constexpr int kEsisQueueBytes = 200000;

struct esis_pcb *pcb_of(struct socket *so) { return static_cast<struct esis_pcb *>(so->so_pcb); }

bool superuser(const struct socket *so) { return so->so_cred != nullptr && so->so_cred->cr_uid == 0; }

// Ends a failed send. The request owns both chains, so an early return has to free them; either
// may be null.
int refuse(struct mbuf *m, struct mbuf *control, int error) {
  if (m != nullptr) m_freem(m);
  if (control != nullptr) m_freem(control);
  return error;
}

struct esis_pcb **list_of(int proto) { return proto == ESIS_PROTO ? &esis_pcb_list : &isis_pcb_list; }

// The table a PDU received on the record's unit belongs to, NULL when the
// unit has no ISO family with a live table.
struct rtb *table_of(const uint8_t *sdl) {
  iff_t *iff = sdl != nullptr ? iso_iff_of(iso_sdl_unit(sdl)) : nullptr;
  return iff != nullptr ? iso_rtb_get(iff->iff_rtb_id) : nullptr;
}

// Room for a datagram: the smaller of the free octets and the free buffer
// space.
long room(const struct sockbuf *sb) {
  // Signed on purpose: a buffer already over its limit gives a negative room, which no length
  // fits. With sb_hiwat 1000 and sb_cc 1200 the result is at most -200.
  long bytes = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
  long space = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
  return bytes < space ? bytes : space;
}

// Consumes m either way: a failed sbappendaddr leaves the chain with its caller, so it is freed
// here. The reader is woken only once the record is queued.
bool append(struct socket *so, struct mbuf *m, const uint8_t *sdl) {
  if (sbappendaddr(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(sdl), m, nullptr) == 0) {
    esis_stat[es_nodeliver]++;
    m_freem(m);
    return false;
  }
  sorwakeup(so);
  return true;
}

// Needs no list argument: ep_prev is the address of the pointer that leads to this block, be it a
// list head or the previous ep_next. Unlinking comes first so that input can no longer find the
// block when it is freed.
void release(struct socket *so, struct esis_pcb *ep) {
  *ep->ep_prev = ep->ep_next;
  if (ep->ep_next != nullptr) ep->ep_next->ep_prev = ep->ep_prev;
  so_pcb_release(so);
  free(ep, M_PCB);
}

}  // namespace

// ---- start-up ----

void esis_init(void) {
  esis_pcb_list = isis_pcb_list = nullptr;
  clnl_protox[kNlpidEsis] = esis_input;
  clnl_protox[kNlpidIsis] = isis_input;
  esisintrq.ifq_maxpkts = kEsisQueueMax;
  esisintrq.ifq_maxlen = kEsisQueueBytes;
  if (!mtx_initialized(&esisintrq.ifq_mtx)) mtx_init(&esisintrq.ifq_mtx, "esisintr_inq", nullptr, MTX_DEF);
  netisr_register(NETISR_ISO, esisintr, &esisintrq, NETISR_SELFDRAIN);
}

// ---- input ----

int esis_input(struct mbuf *m, const void *sdl) {
  // Only decides the return value when no ES-IS socket is open. With one open the PDU is passed on
  // whatever the checks found, so a daemon can see PDUs that failed them.
  bool bad = false;
  if (!m_contiguous(&m, kEsisFixLen)) {
    esis_stat[es_toosmall]++;
    if (m != nullptr) m_freem(m);
    return 1;
  }
  const uint8_t *h = mtod(m, const uint8_t *);
  // Two zero octets mean that the sender computed no checksum, so only a non-zero pair is
  // verified. The else branches let one PDU raise at most one of the three counters.
  if ((h[kEsisCsum] != 0 || h[kEsisCsum + 1] != 0) && iso_check_csum(m, h[1]) != 0) {
    esis_stat[es_badcsum]++;
    bad = true;
  } else if (h[kEsisVersion] != 1) {
    esis_stat[es_badvers]++;
    bad = true;
  } else if (uint8_t type = h[kEsisType] & 0x1f; type != kEsh && type != kIsh && type != kRd) {
    // The type is the low five bits: octet 0x82 gives 2 and passes as kEsh, while 0x03 gives 3 and
    // is counted here.
    esis_stat[es_badtype]++;
    bad = true;
  }
  if (esis_pcb_list != nullptr) return esis_isis_input(m, static_cast<const uint8_t *>(sdl), ESIS_PROTO);
  m_freem(m);
  return bad ? 1 : 0;
}

int isis_input(struct mbuf *m, const void *sdl) {
  return esis_isis_input(m, static_cast<const uint8_t *>(sdl), ISIS_PROTO);
}

// The first eligible socket is only remembered in the loop and gets the original chain at the end,
// because m must stay intact while copies are still made from it. Three eligible sockets thus cost
// two copies. The return value reports the original's delivery alone.
int esis_isis_input(struct mbuf *m, const uint8_t *sdl, int proto) {
  long len = m->m_pkthdr.len;
  struct rtb *rtb = table_of(sdl);
  struct socket *first = nullptr;
  for (struct esis_pcb *ep = *list_of(proto); ep != nullptr; ep = ep->ep_next) {
    struct socket *so = ep->ep_socket;
    // Without a live table there is no logical router to compare, so no socket is skipped on that
    // ground.
    if (rtb != nullptr && so->so_lrid != kNoLogicalRouter && so->so_lrid != rtb->rtb_lrid) continue;
    if (room(&so->so_rcv) < len) {
      esis_stat[es_rcvfull]++;
      continue;
    }
    if (first == nullptr) {
      first = so;
      continue;
    }
    struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
    if (n == nullptr) {
      esis_stat[es_nocopy]++;
      continue;
    }
    (void)append(so, n, sdl);
  }
  if (first == nullptr) {
    esis_stat[es_nodeliver]++;
    m_freem(m);
    return 1;
  }
  return append(first, m, sdl) ? 0 : 1;
}

// ---- output ----

int esis_isis_output(const uint8_t *sdl, struct mbuf *m) {
  if (sdl[1] != ISO_SDL_AF_DAEMON) return refuse(m, nullptr, EINVAL);
  uint32_t unit = iso_sdl_unit(sdl);
  if (unit == 0) return refuse(m, nullptr, EDESTADDRREQ);
  iff_t *iff = iso_iff_of(unit);
  if (iff == nullptr) return refuse(m, nullptr, ENOPROTOOPT);
  // The three variable parts lie behind ISO_SDL_DATA and must fit in the record's own length. With
  // lengths 4, 6 and 0, octet 0 has to be at least ISO_SDL_DATA + 10.
  if (sdl[0] < ISO_SDL_DATA + sdl[ISO_SDL_NLEN] + sdl[ISO_SDL_ALEN] + sdl[ISO_SDL_SLEN])
    return refuse(m, nullptr, EINVAL);
  if ((iff->iff_flags & kFamilyDown) || iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_status & kUnitDown))
    return refuse(m, nullptr, EHOSTDOWN);
  const struct iso_link_procs *lp = iso_link_procs_of(iff);
  if (lp == nullptr || lp->ilp_output == nullptr) return refuse(m, nullptr, EOPNOTSUPP);
  m->m_flags |= kPktControl;
  return lp->ilp_output(iff, m, sdl);
}

// ---- user requests ----

namespace {

int esis_usr_attach(struct socket *so, int proto, struct thread *) {
  if (!superuser(so)) return EACCES;
  if ((proto != ESIS_PROTO && proto != ISIS_PROTO) || pcb_of(so) != nullptr) return EINVAL;
  auto *ep = static_cast<struct esis_pcb *>(malloc(sizeof(struct esis_pcb), M_PCB, M_NOWAIT | M_ZERO));
  if (ep == nullptr) return ENOBUFS;
  if (int error = soreserve(so, esis_sendspace, esis_recvspace)) {
    free(ep, M_PCB);
    return error;
  }
  ep->ep_socket = so;
  so->so_pcb = ep;
  struct esis_pcb **head = list_of(proto);
  ep->ep_next = *head;
  ep->ep_prev = head;
  // The old first block must now point back at this block's ep_next; otherwise its release would
  // overwrite the list head and lose this block.
  if (*head != nullptr) (*head)->ep_prev = &ep->ep_next;
  *head = ep;
  return 0;
}

int esis_usr_detach(struct socket *so) {
  if (!superuser(so)) return EACCES;
  struct esis_pcb *ep = pcb_of(so);
  if (ep == nullptr) return EINVAL;
  release(so, ep);
  return 0;
}

int esis_usr_abort(struct socket *so) {
  if (!superuser(so)) return EACCES;
  struct esis_pcb *ep = pcb_of(so);
  if (ep == nullptr) return EINVAL;
  soisdisconnected(so);
  release(so, ep);
  return 0;
}

int esis_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
                  struct thread *) {
  if (!superuser(so)) return refuse(m, control, EACCES);
  if (pcb_of(so) == nullptr || nam == nullptr) return refuse(m, control, EINVAL);
  if (control != nullptr) m_freem(control);
  // The record is read no further than the lengths it gives, which the
  // output checks against its length octet.
  uint8_t sdl[256] = {};
  // sa_len is one octet, so at most 255 octets go into the 256, and length fields beyond a short
  // record read as 0.
  memcpy(sdl, nam, nam->sa_len);
  sdl[0] = nam->sa_len;
  int error = esis_isis_output(sdl, m);
  // Counts failures of the output only, not the refusals above.
  if (error != 0) esis_stat[es_senderr]++;
  return error;
}

int esis_usr_sense(struct socket *so, struct stat *) {
  if (!superuser(so)) return EACCES;
  return pcb_of(so) == nullptr ? EINVAL : 0;
}

int esis_usr_shutdown(struct socket *so) {
  if (!superuser(so)) return EACCES;
  if (pcb_of(so) == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int esis_usr_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int esis_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int esis_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int esis_usr_disconnect(struct socket *) { return EOPNOTSUPP; }
int esis_usr_listen(struct socket *, struct thread *) { return EOPNOTSUPP; }
int esis_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int esis_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int esis_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int esis_usr_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

}  // namespace

// The address ioctls go to iso_control, which works from the unit and needs no pcb.
struct pr_usrreqs esis_usrreqs = {
    .pru_abort = esis_usr_abort,
    .pru_accept = esis_usr_accept,
    .pru_attach = esis_usr_attach,
    .pru_bind = esis_usr_bind,
    .pru_connect = esis_usr_connect,
    .pru_connect2 = nullptr,
    .pru_control = iso_control,
    .pru_detach = esis_usr_detach,
    .pru_disconnect = esis_usr_disconnect,
    .pru_listen = esis_usr_listen,
    .pru_peeraddr = esis_usr_peeraddr,
    .pru_rcvd = esis_usr_rcvd,
    .pru_rcvoob = esis_usr_rcvoob,
    .pru_send = esis_usr_send,
    .pru_sense = esis_usr_sense,
    .pru_shutdown = esis_usr_shutdown,
    .pru_sockaddr = esis_usr_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = nullptr,
};
