/*
 * Plays an NFS server to the kernel code under test, either behind a socket family of its own or
 * on INET sockets. In the first mode start registers the family and s_send receives what a socket
 * sends; in the second start_inet opens a UDP socket and a listener, and poll_inet must be called
 * to collect what arrived. Both paths end in take_call, which records the call and runs the
 * on_call hook, stream bytes being cut into records in inbuf first. Replies leave through
 * server::raw. The state they share is in the object srv() returns, which start resets.
 */
#include "nfs_script.h"

#include <cstring>

#include "kernel_names.h"
#include "netinet/in.h"
#include "sys/domain.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "vm/uma.h"

extern "C" uma_zone_t socket_zone;
extern "C" int maxsockets;

namespace nfs_script {

namespace {

int marker;  // what a script socket's protocol block points to

uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

struct sockaddr *script_addr() {
  static struct sockaddr sa = {16, kFamily, {'n', 'f', 's'}};
  return &sa;
}

// In an RPC call message the xid is the first word and the procedure number the sixth, at byte 20.
// A message too short for either gets 0 there and is still recorded.
void take_call(const uint8_t *p, size_t len) {
  call c{len >= 4 ? get32(p) : 0, len >= 24 ? get32(p + 20) : 0, Bytes(p, p + len)};
  srv().calls.push_back(c);
  if (srv().on_call) srv().on_call(srv().calls.back());
}

// Copies the chain without freeing it; that stays with the caller.
Bytes flatten(struct mbuf *m) {
  Bytes b;
  for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
  return b;
}

void take_stream_bytes(const Bytes &b);

int s_attach(struct socket *so, int, struct thread *) {
  int error = soreserve(so, 8192, 8192);
  // The block is attached only once buffer space is reserved, so a failed attach leaves so_pcb
  // alone.
  if (error == 0) so->so_pcb = &marker;
  return error;
}
int s_detach(struct socket *so) {
  // Forgetting the client keeps raw from appending to a socket that is gone.
  if (srv().client == so) srv().client = nullptr;
  so->so_pcb = nullptr;
  return 0;
}
int s_connect(struct socket *so, struct sockaddr *, struct thread *) {
  srv().connects++;
  srv().client = so;
  // The connection completes at once. Part of a record left from an earlier connection must not be
  // joined to the first bytes of this one.
  srv().inbuf.clear();
  soisconnected(so);
  return 0;
}
int s_bind(struct socket *, struct sockaddr *, struct thread *) { return 0; }
int s_disconnect(struct socket *so) {
  soisdisconnected(so);
  return 0;
}
int s_shutdown(struct socket *so) {
  socantsendmore(so);
  return 0;
}
int s_abort(struct socket *so) {
  soisdisconnected(so);
  return 0;
}

// Owns m and control from here on and frees both on each path, the refused one included.
int s_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  m_freem(control);
  // Each refusal uses up one of the scripted count and records no call, so with 2 set the third
  // send gets through.
  if (srv().sends_refused > 0) {
    srv().sends_refused--;
    m_freem(m);
    return ENOBUFS;
  }
  // Set on each send as well as on connect, because a datagram socket may send without connecting.
  srv().client = so;
  Bytes b = flatten(m);
  m_freem(m);
  if (so->so_type != SOCK_STREAM) {
    take_call(b.data(), b.size());
    return 0;
  }
  take_stream_bytes(b);
  return 0;
}

struct pr_usrreqs script_usrreqs = {
    .pru_abort = s_abort,
    .pru_attach = s_attach,
    .pru_bind = s_bind,
    .pru_connect = s_connect,
    .pru_detach = s_detach,
    .pru_disconnect = s_disconnect,
    .pru_send = s_send,
    .pru_shutdown = s_shutdown,
};

// Declared ahead because the protocol table and the domain point at each other.
extern struct domain script_domain;
struct protosw script_sw[] = {
    {.pr_type = SOCK_STREAM, .pr_domain = &script_domain, .pr_protocol = kStream, .pr_flags = PR_CONNREQUIRED,
     .pr_usrreqs = &script_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &script_domain, .pr_protocol = kDgram, .pr_flags = PR_ATOMIC | PR_ADDR,
     .pr_usrreqs = &script_usrreqs},
    {.pr_type = SOCK_SEQPACKET, .pr_domain = &script_domain, .pr_protocol = kSeqpacket,
     .pr_flags = PR_CONNREQUIRED | PR_ATOMIC, .pr_usrreqs = &script_usrreqs},
};
struct domain script_domain = {
    .dom_family = kFamily,
    .dom_name = "nfsscript",
    .dom_protosw = script_sw,
    .dom_protoswNPROTOSW = script_sw + sizeof(script_sw) / sizeof(script_sw[0]),
};

struct mtx uid_lock;

std::vector<struct socket *> &inet_conns() {
  static std::vector<struct socket *> v;
  return v;
}

void take_stream_bytes(const Bytes &b) {
  Bytes &in = srv().inbuf;
  in.insert(in.end(), b.begin(), b.end());
  while (in.size() >= 4) {
    // The top bit of the record mark flags the last fragment and the rest is the length:
    // 0x80000028 means 40 bytes, so the loop waits until 44 are in. The bit is dropped, and each
    // fragment is passed on as a call.
    size_t len = get32(in.data()) & 0x7fffffff;
    if (in.size() < 4 + len) break;
    Bytes rec(in.begin() + 4, in.begin() + 4 + static_cast<long>(len));
    // The record leaves inbuf before take_call, so the hook finds the buffer already moved on.
    in.erase(in.begin(), in.begin() + 4 + static_cast<long>(len));
    take_call(rec.data(), rec.size());
  }
}

// The oldest completed connection of the listener, off its queue as
// accept takes it.
struct socket *accept_one(struct socket *head) {
  ACCEPT_LOCK();
  struct socket *so = soqueue::of(head->so_comp).first();
  if (so != nullptr) {
    soqueue::of(head->so_comp).remove(so);
    head->so_qlen--;
    so->so_qstate &= ~SQ_COMP;
    so->so_head = nullptr;
    SOCK_LOCK(so);
    so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
    // This reference is the one soclose gives back in stop_inet.
    soref(so);  // the descriptor's
    SOCK_UNLOCK(so);
  }
  ACCEPT_UNLOCK();
  if (so == nullptr) return nullptr;
  struct sockaddr *peer = nullptr;
  if (soaccept(so, &peer) == 0 && peer != nullptr) kern_free(peer, M_SONAME);
  return so;
}

Bytes drain_stream(struct socket *so) {
  // One hold of the lock covers sizing, copying and dropping, so bytes arriving meanwhile cannot
  // be dropped uncopied.
  SOCKBUF_LOCK(&so->so_rcv);
  Bytes out(so->so_rcv.sb_cc);
  if (!out.empty()) m_copydata(so->so_rcv.sb_mb, 0, static_cast<int>(out.size()), out.data());
  sbdrop_locked(&so->so_rcv, static_cast<int>(out.size()));
  SOCKBUF_UNLOCK(&so->so_rcv);
  return out;
}

}  // namespace

server &srv() {
  static server s;
  return s;
}

struct sockaddr *address() { return script_addr(); }

int start_inet(uint16_t port, struct ucred *cred) {
  // Closes the sockets of an earlier run before the port is bound again. From here each step runs
  // only if the ones before it succeeded, and an error closes whatever was opened.
  stop_inet();
  start();
  server &s = srv();
  s.inet = true;
  struct sockaddr_in any = {};
  any.sin_len = sizeof any;
  any.sin_family = AF_INET_CODE;
  any.sin_port = htons(port);
  int error = socreate(AF_INET, &s.udp, SOCK_DGRAM, 17, cred, &thread0);
  if (error == 0) error = sobind(s.udp, reinterpret_cast<struct sockaddr *>(&any), &thread0);
  if (error == 0) error = soreserve(s.udp, 256 * 1024, 256 * 1024);
  if (error == 0) error = socreate(AF_INET, &s.listener, SOCK_STREAM, 6, cred, &thread0);
  // The connections closed before leave their port in time-wait.
  int one = 1;
  if (error == 0) error = so_setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (error == 0) error = sobind(s.listener, reinterpret_cast<struct sockaddr *>(&any), &thread0);
  if (error == 0) error = solisten(s.listener, 8, &thread0);
  if (error != 0) stop_inet();
  return error;
}

// Can be called with nothing open, as the pointers are cleared after use. conn needs no close of
// its own, being one of the sockets in inet_conns.
void stop_inet() {
  server &s = srv();
  for (struct socket *so : inet_conns()) (void)soclose(so);
  inet_conns().clear();
  if (s.udp != nullptr) (void)soclose(s.udp);
  if (s.listener != nullptr) (void)soclose(s.listener);
  s.udp = s.listener = s.conn = nullptr;
  s.inet = false;
}

// Accepts waiting connections, then drains each stream, then takes datagrams until none is left.
// It does not wait for input.
void poll_inet() {
  server &s = srv();
  if (!s.inet) return;
  while (s.listener != nullptr) {
    struct socket *so = accept_one(s.listener);
    if (so == nullptr) break;
    inet_conns().push_back(so);
    s.conn = so;
    s.connects++;
    s.inbuf.clear();
  }
  for (struct socket *so : inet_conns()) {
    Bytes b = drain_stream(so);
    if (b.empty()) continue;
    // Set before the bytes are parsed, so that a reply sent from the hook goes out on the
    // connection the call came by.
    s.conn = so;
    s.last_stream = true;
    take_stream_bytes(b);
  }
  while (s.udp != nullptr) {
    struct uio auio = {};
    // There is no user buffer; the large count lets the receive hand over a whole datagram as an
    // mbuf chain in mp.
    auio.remaining = 1000000000;
    auio.space = SEG_SYS;
    auio.rw = DIR_READ;
    struct mbuf *mp = nullptr, *control = nullptr;
    struct sockaddr *from = nullptr;
    int flags = MSG_DONTWAIT;
    int error = s.udp->so_proto->pr_usrreqs->pru_soreceive(s.udp, &from, &auio, &mp, &control, &flags);
    m_freem(control);
    if (from != nullptr) {
      // Keeps the sender as the address raw answers to, cut to the room in peer.
      memcpy(s.peer, from, from->sa_len < sizeof s.peer ? from->sa_len : sizeof s.peer);
      kern_free(from, M_SONAME);
    }
    if (error != 0 || mp == nullptr) {
      m_freem(mp);
      break;
    }
    s.last_stream = false;
    Bytes b = flatten(mp);
    m_freem(mp);
    take_call(b.data(), b.size());
  }
}

void start() {
  // The setup runs once per process and skips what is already initialized, while the resets below
  // it run on every call.
  static bool started = [] {
    if (socket_zone == nullptr)
      socket_zone =
          uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
    if (maxsockets < 64) maxsockets = 64;
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
    if (!(domain_init_status & DOMAIN_INIT_STARTED)) domaininit(nullptr);
    net_add_domain(&script_domain);
    return true;
  }();
  (void)started;
  srv().calls.clear();
  srv().connects = 0;
  srv().sends_refused = 0;
  srv().client = nullptr;
  srv().inbuf.clear();
  srv().on_call = nullptr;
  srv().last_stream = false;
  srv().from = nullptr;
}

Bytes word(uint32_t w) {
  return {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
          static_cast<uint8_t>(w)};
}

Bytes reply_bytes(uint32_t xid, uint32_t status, const Bytes &body, bool marked) {
  Bytes msg;
  // xid, reply, accepted, null verifier, success, then the NFS status.
  for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u, status}) {
    Bytes b = word(w);
    msg.insert(msg.end(), b.begin(), b.end());
  }
  msg.insert(msg.end(), body.begin(), body.end());
  if (!marked) return msg;
  // The mark carries the last-fragment bit and a length that leaves out its own four bytes: with
  // an empty body, seven words make 28 and the mark is 0x8000001c.
  Bytes out = word(0x80000000u | static_cast<uint32_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

void server::reply(uint32_t xid, uint32_t status, const Bytes &body) {
  // Only a stream needs the record mark; over INET the way the last call came in decides.
  bool stream = inet ? last_stream : client != nullptr && client->so_type == SOCK_STREAM;
  raw(reply_bytes(xid, status, body, stream));
}

void server::raw(const Bytes &bytes) {
  if (inet) {
    struct socket *so = last_stream ? conn : udp;
    if (so == nullptr) return;
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    if (!m_append(m, static_cast<int>(bytes.size()), bytes.data())) {
      m_freem(m);
      return;
    }
    // A connected stream takes no address, while a datagram goes to the last sender.
    auto *to = last_stream ? nullptr : reinterpret_cast<struct sockaddr *>(peer);
    (void)so->so_proto->pr_usrreqs->pru_send(so, 0, m, to, nullptr, &thread0);
    return;
  }
  struct socket *so = client;
  if (so == nullptr) return;
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  m->m_len = 0;
  m->m_pkthdr.len = 0;
  if (!m_append(m, static_cast<int>(bytes.size()), bytes.data())) {
    m_freem(m);
    return;
  }
  SOCKBUF_LOCK(&so->so_rcv);
  if (so->so_type == SOCK_STREAM) {
    sbappendstream_locked(&so->so_rcv, m);
  } else if (so->so_type == SOCK_SEQPACKET) {
    sbappendrecord_locked(&so->so_rcv, m);
  } else if (!sbappendaddr_locked(&so->so_rcv, srv().from != nullptr ? srv().from : script_addr(), m, nullptr)) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(m);
    return;
  }
  // Releases the receive buffer lock taken above, which is why only the failure path unlocks by
  // hand.
  sorwakeup_locked(so);
}

}  // namespace nfs_script
