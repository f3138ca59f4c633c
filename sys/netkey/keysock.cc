// Key sockets: the key domain and its raw protocol, the user requests, the
// entry of written messages, and the delivery of replies and announcements
// to one socket, to all of them or to the registered ones, with copies for
// promiscuous listeners.

#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

struct pfkeystat pfkeystat;
struct key_cb key_cb;

namespace {

struct sockaddr key_src = {2, PF_KEY, {}};
struct sockaddr key_dst = {2, PF_KEY, {}};

struct keycb *sotokeycb(struct socket *so) { return static_cast<struct keycb *>(so->so_pcb); }

// Appends one message to one socket; a promiscuous copy goes behind a
// header of its own.
int key_sendup0(struct rawcb *rp, struct mbuf *m, bool promisc) {
  if (promisc) {
    m = m_prepend(m, sizeof(struct sadb_msg), M_NOWAIT);
    if (m != nullptr && m->m_len < static_cast<int>(sizeof(struct sadb_msg)))
      m = m_pullup(m, sizeof(struct sadb_msg));
    if (m == nullptr) {
      pfkeystat.in_nomem++;
      return ENOBUFS;
    }
    m->m_pkthdr.len += sizeof(struct sadb_msg);
    auto *pmsg = mtod(m, struct sadb_msg *);
    memset(pmsg, 0, sizeof *pmsg);
    pmsg->sadb_msg_version = PF_KEY_V2;
    pmsg->sadb_msg_type = SADB_X_PROMISC;
    pmsg->sadb_msg_len = static_cast<uint16_t>(m->m_pkthdr.len / 8);
    pfkeystat.in_msgtype[SADB_X_PROMISC]++;
  }
  struct socket *so = rp->rcb_socket;
  if (sbappendaddr(&so->so_rcv, &key_src, m, nullptr) == 0) {
    m_freem(m);
    pfkeystat.in_nomem++;
    return ENOBUFS;
  }
  sorwakeup(so);
  return 0;
}

}  // namespace

extern "C" {

int key_sendup_mbuf(struct socket *so, struct mbuf *m, int target) {
  if (m == nullptr || (so == nullptr && target == KEY_SENDUP_ONE)) panic("key_sendup_mbuf: NULL pointer was passed.");
  pfkeystat.in_total++;
  pfkeystat.in_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
  // What a promiscuous request passes on after its header may be shorter
  // than a header: it goes out as it is, uncounted by type.
  if (m->m_pkthdr.len >= static_cast<int>(sizeof(struct sadb_msg))) {
    if (m->m_len < static_cast<int>(sizeof(struct sadb_msg))) {
      m = m_pullup(m, sizeof(struct sadb_msg));
      if (m == nullptr) {
        pfkeystat.in_nomem++;
        return ENOBUFS;
      }
    }
    pfkeystat.in_msgtype[mtod(m, struct sadb_msg *)->sadb_msg_type]++;
  }
  struct rawcb *rp;
  for (rp = rawcb_list_t::of(rawcb_list).first(); rp != nullptr; rp = rawcb_list_t::next(rp)) {
    if (rp->rcb_proto.sp_family != PF_KEY) continue;
    if (rp->rcb_proto.sp_protocol != 0 && rp->rcb_proto.sp_protocol != PF_KEY_V2) continue;
    auto *kp = reinterpret_cast<struct keycb *>(rp);
    if (kp->kp_promisc) {
      if (struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT)) (void)key_sendup0(rp, n, true);
    }
    if (so != nullptr && rp->rcb_socket == so) continue;
    bool recipient = target == KEY_SENDUP_ALL || (target == KEY_SENDUP_REGISTERED && kp->kp_registered != 0);
    if (target >= 0 && target < 3) pfkeystat.in_msgtarget[target]++;
    if (!recipient) continue;
    struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
    if (n == nullptr) {
      m_freem(m);
      pfkeystat.in_nomem++;
      return ENOBUFS;
    }
    (void)key_sendup0(rp, n, false);
  }
  if (so != nullptr) return key_sendup0(sotorawcb(so), m, false);
  m_freem(m);
  return 0;
}

int key_output(struct mbuf *m, struct socket *so) {
  if (m == nullptr) panic("key_output: NULL pointer was passed.");
  // A request may carry keys: its buffers, and every copy taken of them
  // (replies, promiscuous copies), are wiped when they are freed.
  m_wipe_mark(m);
  pfkeystat.out_total++;
  pfkeystat.out_bytes += static_cast<uint64_t>(m->m_pkthdr.len);
  const int len = m->m_pkthdr.len;
  if (len < static_cast<int>(sizeof(struct sadb_msg))) {
    pfkeystat.out_tooshort++;
    m_freem(m);
    return EINVAL;
  }
  if (m->m_len < static_cast<int>(sizeof(struct sadb_msg))) {
    m = m_pullup(m, sizeof(struct sadb_msg));
    if (m == nullptr) {
      pfkeystat.out_nomem++;
      return ENOBUFS;
    }
  }
  auto *msg = mtod(m, struct sadb_msg *);
  pfkeystat.out_msgtype[msg->sadb_msg_type]++;
  if (static_cast<int>(msg->sadb_msg_len) * 8 != len) {
    pfkeystat.out_invlen++;
    m_freem(m);
    return EINVAL;
  }
  if (msg->sadb_msg_keytype == SADB_KEYTYPE_ENGINE) return key_parse(m, so);
  if (msg->sadb_msg_keytype != SADB_KEYTYPE_KEYCHAIN) {
    m_freem(m);
    return EINVAL;
  }
  // A key-chain message is run on a contiguous copy of its own; a message
  // shorter than the key-chain header is refused.
  if (len < static_cast<int>(sizeof(struct keychain_msghdr))) {
    pfkeystat.out_tooshort++;
    m_freem(m);
    return EINVAL;
  }
  auto *kmsg = static_cast<struct keychain_msghdr *>(malloc(static_cast<size_t>(len), M_SECA, M_NOWAIT));
  if (kmsg == nullptr) {
    pfkeystat.out_nomem++;
    m_freem(m);
    return ENOBUFS;
  }
  m_copydata(m, 0, len, kmsg);
  m_freem(m);
  uint32_t klen = static_cast<uint32_t>(len);
  const int error = keychain_parse(&kmsg, &klen, so);
  kmsg->sadb_msg_errno = static_cast<uint8_t>(error);
  kmsg->sadb_msg_len = static_cast<uint16_t>(klen / 8);
  struct mbuf *r = m_gethead(M_NOWAIT, MT_DATA);
  if (r != nullptr) {
    const bool whole = m_append(r, static_cast<int>(klen), kmsg) != 0;
    // The reply carries the request's keys, and an element read its key.
    m_wipe_mark(r);
    if (!whole) {
      m_freem(r);
      r = nullptr;
    }
  }
  memset(kmsg, 0, klen);
  free(kmsg, M_SECA);
  if (r == nullptr) return ENOBUFS;
  // The write reports what the key-chain request did; a reply the writer's
  // buffer cannot take is lost and counted.
  (void)key_sendup_mbuf(so, r, KEY_SENDUP_ONE);
  return error;
}

}  // extern "C"

namespace {

int key_attach(struct socket *so, int proto, struct thread *td) {
  if (sotokeycb(so) != nullptr) return EISCONN;
  auto *kp = static_cast<struct keycb *>(malloc(sizeof(struct keycb), M_PCB, M_WAITOK | M_ZERO));
  so->so_pcb = kp;
  // The raw attach admits the superuser alone: key sockets read and write
  // keys.
  int error = raw_usrreqs.pru_attach(so, proto, td);
  if (error != 0) {
    so->so_pcb = nullptr;
    free(kp, M_PCB);
    printf("key_usrreq: key_usrreq results %d\n", error);
    return error;
  }
  kp->kp_promisc = 0;
  kp->kp_registered = 0;
  if (kp->kp_raw.rcb_proto.sp_protocol == PF_KEY) key_cb.key_count++;
  key_cb.any_count++;
  kp->kp_raw.rcb_laddr = &key_src;
  kp->kp_raw.rcb_faddr = &key_dst;
  soisconnected(so);
  so->so_options |= SO_USELOOPBACK;
  return 0;
}

int key_detach(struct socket *so) {
  struct keycb *kp = sotokeycb(so);
  if (kp != nullptr) {
    if (kp->kp_raw.rcb_proto.sp_protocol == PF_KEY) key_cb.key_count--;
    key_cb.any_count--;
    key_freereg(so);
  }
  return raw_usrreqs.pru_detach(so);
}

int key_abort(struct socket *so) { return raw_usrreqs.pru_abort(so); }
int key_bind(struct socket *so, struct sockaddr *nam, struct thread *td) { return raw_usrreqs.pru_bind(so, nam, td); }
int key_connect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  return raw_usrreqs.pru_connect(so, nam, td);
}
int key_disconnect(struct socket *so) { return raw_usrreqs.pru_disconnect(so); }
int key_peeraddr(struct socket *so, struct sockaddr **nam) { return raw_usrreqs.pru_peeraddr(so, nam); }
int key_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
             struct thread *td) {
  return raw_usrreqs.pru_send(so, flags, m, nam, control, td);
}
int key_shutdown(struct socket *so) { return raw_usrreqs.pru_shutdown(so); }
int key_sockaddr(struct socket *so, struct sockaddr **nam) { return raw_usrreqs.pru_sockaddr(so, nam); }

}  // namespace

struct pr_usrreqs key_usrreqs = {
    .pru_abort = key_abort,
    .pru_accept = pru_accept_notsupp,
    .pru_attach = key_attach,
    .pru_bind = key_bind,
    .pru_connect = key_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = pru_control_notsupp,
    .pru_detach = key_detach,
    .pru_disconnect = key_disconnect,
    .pru_listen = pru_listen_notsupp,
    .pru_peeraddr = key_peeraddr,
    .pru_rcvd = pru_rcvd_notsupp,
    .pru_rcvoob = pru_rcvoob_notsupp,
    .pru_send = key_send,
    .pru_sense = pru_sense_null,
    .pru_shutdown = key_shutdown,
    .pru_sockaddr = key_sockaddr,
    .pru_sosend = sosend,
    .pru_soreceive = soreceive,
    .pru_sopoll = sopoll,
    .pru_sosetlabel = pru_sosetlabel_null,
};

struct protosw keysw[] = {
    {.pr_type = SOCK_RAW,
     .pr_domain = &keydomain,
     .pr_protocol = PF_KEY_V2,
     .pr_flags = PR_ATOMIC | PR_ADDR,
     .pr_input = nullptr,
     .pr_output = key_output,
     .pr_ctlinput = raw_ctlinput,
     .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr,
     .pr_init = raw_init,
     .pr_fasttimo = nullptr,
     .pr_slowtimo = nullptr,
     .pr_drain = nullptr,
     .pr_usrreqs = &key_usrreqs},
};

struct domain keydomain = {
    .dom_family = PF_KEY,
    .dom_name = "key",
    .dom_init = key_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = keysw,
    .dom_protoswNPROTOSW = keysw + 1,
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

DOMAIN_SET(key);
