#include "nfs_script.h"

#include <cstring>

#include "sys/domain.h"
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

void take_call(const uint8_t *p, size_t len) {
  call c{len >= 4 ? get32(p) : 0, len >= 24 ? get32(p + 20) : 0, Bytes(p, p + len)};
  srv().calls.push_back(c);
  if (srv().on_call) srv().on_call(srv().calls.back());
}

Bytes flatten(struct mbuf *m) {
  Bytes b;
  for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
  return b;
}

int s_attach(struct socket *so, int, struct thread *) {
  int error = soreserve(so, 8192, 8192);
  if (error == 0) so->so_pcb = &marker;
  return error;
}
int s_detach(struct socket *so) {
  if (srv().client == so) srv().client = nullptr;
  so->so_pcb = nullptr;
  return 0;
}
int s_connect(struct socket *so, struct sockaddr *, struct thread *) {
  srv().connects++;
  srv().client = so;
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

int s_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  m_freem(control);
  if (srv().sends_refused > 0) {
    srv().sends_refused--;
    m_freem(m);
    return ENOBUFS;
  }
  srv().client = so;
  Bytes b = flatten(m);
  m_freem(m);
  if (so->so_type != SOCK_STREAM) {
    take_call(b.data(), b.size());
    return 0;
  }
  Bytes &in = srv().inbuf;
  in.insert(in.end(), b.begin(), b.end());
  while (in.size() >= 4) {
    size_t len = get32(in.data()) & 0x7fffffff;
    if (in.size() < 4 + len) break;
    Bytes rec(in.begin() + 4, in.begin() + 4 + static_cast<long>(len));
    in.erase(in.begin(), in.begin() + 4 + static_cast<long>(len));
    take_call(rec.data(), rec.size());
  }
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

}  // namespace

server &srv() {
  static server s;
  return s;
}

struct sockaddr *address() { return script_addr(); }

void start() {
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
  Bytes out = word(0x80000000u | static_cast<uint32_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

void server::reply(uint32_t xid, uint32_t status, const Bytes &body) {
  raw(reply_bytes(xid, status, body, client != nullptr && client->so_type == SOCK_STREAM));
}

void server::raw(const Bytes &bytes) {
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
  } else if (!sbappendaddr_locked(&so->so_rcv, script_addr(), m, nullptr)) {
    SOCKBUF_UNLOCK(&so->so_rcv);
    m_freem(m);
    return;
  }
  sorwakeup_locked(so);
}

}  // namespace nfs_script
