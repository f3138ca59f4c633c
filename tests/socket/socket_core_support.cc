/*
 * Supplies an in-memory protocol family and the fixture that drives the socket layer through it,
 * with no network underneath. Attaching gives a socket a pcb, connecting joins pcbs through their
 * peer pointers, and sending appends straight to the receiver's buffer, except in the sink
 * protocols, which keep what they were handed for the test to inspect. The handlers share one
 * state object holding limits, injected errors and records, which is reset before each test. The
 * one-time start must have run before a socket is created, since it prepares the mutexes, the
 * credential and the domain list. Resource counts taken before and after a test must match.
 */
#include "socket_core_support.h"

#include <cstring>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "mbuf_zones.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/resourcevar.h"
#include "sys/sigio.h"
#include "sys/systm.h"

extern "C" int maxsockets;

namespace sockt {

// One object for the whole process, built on first use. SetUp() assigns a fresh value to it, so
// references stay good while the contents are reset.
state &st() {
  static state s;
  return s;
}

namespace {

// The peer link may run one way: a connected datagram socket points at its target, which does not
// point back.
struct pcb {
  struct socket *so;
  struct socket *peer;
  int bound = -1;  // index of the bound address
};

pcb *pcb_of(struct socket *so) { return static_cast<pcb *>(so->so_pcb); }

// Indexed by the first sa_data byte, which must be 0 to 7. Entries are not reset between tests;
// detaching the bound socket is what frees its address.
std::vector<struct socket *> &bound_sockets() {
  static std::vector<struct socket *> v(8);
  return v;
}

int t_attach(struct socket *so, int, struct thread *) {
  // Space is reserved before the pcb is allocated, so a failure here leaves nothing to free.
  int error = soreserve(so, st().reserve, st().reserve);
  if (error != 0) return error;
  auto *p = static_cast<pcb *>(kern_malloc(sizeof(pcb), M_PCB, M_WAITOK | M_ZERO));
  p->so = so;
  // The memory comes zeroed and no constructor runs, so the -1 in the struct does not apply. Left
  // at 0, the socket would look bound to address 0.
  p->bound = -1;
  so->so_pcb = p;
  return 0;
}

int fail_attach(struct socket *, int, struct thread *) { return st().attach_error; }

// Clears both directions. The other end may already have been detached, in which case it has no
// pcb to update.
void unlink_peer(pcb *p) {
  if (p->peer != nullptr && pcb_of(p->peer) != nullptr) pcb_of(p->peer)->peer = nullptr;
  p->peer = nullptr;
}

int t_detach(struct socket *so) {
  pcb *p = pcb_of(so);
  // A socket whose protocol made no pcb, or that was detached before, ends here with success.
  if (p == nullptr) return 0;
  unlink_peer(p);
  if (p->bound >= 0) bound_sockets()[p->bound] = nullptr;
  so->so_pcb = nullptr;
  kern_free(p, M_PCB);
  return 0;
}

int t_abort(struct socket *so) {
  // The pointer serves as a record of identity; the socket may be freed by the end of this
  // function.
  st().aborted.push_back(so);
  soisdisconnected(so);
  t_detach(so);
  // sotryfree() expects both locks, taken in this order, and releases them itself, which is why no
  // unlock follows.
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sotryfree(so);
  return 0;
}

int t_bind(struct socket *so, struct sockaddr *nam, struct thread *) {
  // Going through uint8_t keeps a byte above 127 from becoming a negative index.
  int i = static_cast<uint8_t>(nam->sa_data[0]);
  if (bound_sockets()[i] != nullptr) return EADDRINUSE;
  bound_sockets()[i] = so;
  pcb_of(so)->bound = i;
  return 0;
}

int t_listen(struct socket *so, struct thread *) {
  // The check and the change to listening happen under one hold of the socket lock, so the state
  // cannot change in between.
  SOCK_LOCK(so);
  int error = solisten_proto_check(so);
  if (error == 0) solisten_proto(so);
  SOCK_UNLOCK(so);
  return error;
}

void link_pair(struct socket *a, struct socket *b) {
  pcb_of(a)->peer = b;
  pcb_of(b)->peer = a;
}

// Datagram targets come from the bound table, stream targets from st().listeners, so a test must
// enter its listener there; binding alone is not enough. An empty slot or a connection that
// sonewconn() turns down gives ECONNREFUSED.
int t_connect(struct socket *so, struct sockaddr *nam, struct thread *) {
  if (so->so_type == SOCK_DGRAM) {
    struct socket *to = bound_sockets()[static_cast<uint8_t>(nam->sa_data[0])];
    if (to == nullptr) return ECONNREFUSED;
    pcb_of(so)->peer = to;
    soisconnected(so);
    return 0;
  }
  struct socket *head = st().listeners[static_cast<uint8_t>(nam->sa_data[0])];
  if (head == nullptr) return ECONNREFUSED;
  struct socket *so2 = sonewconn(head, 0);
  if (so2 == nullptr) return ECONNREFUSED;
  // The ends are linked before either is reported connected, so a thread woken by that can send at
  // once.
  link_pair(so, so2);
  soisconnected(so2);
  soisconnected(so);
  return 0;
}

int t_connect2(struct socket *a, struct socket *b) {
  link_pair(a, b);
  soisconnected(a);
  soisconnected(b);
  return 0;
}

int t_disconnect(struct socket *so) {
  st().calls.push_back("disconnect");
  // Leaves the socket in the disconnecting state, and the test decides when it finishes.
  if (st().disconnect_later) {
    soisdisconnecting(so);
    return 0;
  }
  pcb *p = pcb_of(so);
  // Saved first because unlink_peer() clears the field, and a stream peer still has to be told
  // below.
  struct socket *peer = p->peer;
  if (so->so_type == SOCK_STREAM) unlink_peer(p);
  p->peer = nullptr;
  soisdisconnected(so);
  if (peer != nullptr && so->so_type == SOCK_STREAM) soisdisconnected(peer);
  return 0;
}

int t_shutdown(struct socket *so) {
  st().calls.push_back("shutdown");
  // A timeout of 0 means no limit: the sleeper stays until something wakes shutdown_chan.
  if (st().shutdown_sleeps) tsleep(&st().shutdown_chan, PSOCK, "tshut", 0);
  socantsendmore(so);
  // Read after the sleep, so that a detach in the meantime shows up as null.
  pcb *p = pcb_of(so);
  if (p != nullptr && p->peer != nullptr) socantrcvmore(p->peer);
  return 0;
}

int t_rcvd(struct socket *, int) {
  st().calls.push_back("rcvd");
  return 0;
}

int t_accept(struct socket *, struct sockaddr **nam) {
  *nam = sodupsockaddr(addr(0), M_WAITOK);
  return 0;
}

// Takes over both chains on success and on failure. Control data is dropped, since this stream
// carries none.
int pair_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *, struct mbuf *control,
              struct thread *) {
  if (control != nullptr) m_freem(control);
  struct socket *peer = pcb_of(so)->peer;
  if (peer == nullptr) {
    m_freem(m);
    return ENOTCONN;
  }
  SOCKBUF_LOCK(&peer->so_rcv);
  sbappendstream_locked(&peer->so_rcv, m);
  // The wakeup releases the buffer lock taken above.
  sorwakeup_locked(peer);
  return 0;
}

// An explicit address wins over the connected peer. An unbound sender appears as address 0, the
// same as one bound there.
int dgram_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
               struct thread *) {
  struct socket *to = nam != nullptr ? bound_sockets()[static_cast<uint8_t>(nam->sa_data[0])] : pcb_of(so)->peer;
  int from = pcb_of(so)->bound;
  struct sockaddr *src = addr(from < 0 ? 0 : from);
  int error = 0;
  if (to == nullptr) {
    error = ECONNREFUSED;
  } else {
    SOCKBUF_LOCK(&to->so_rcv);
    // A zero result means there was no room and the chains still belong to this function. Hence
    // the unlock and the frees below, while the success path leaves the unlock to the wakeup.
    if (sbappendaddr_locked(&to->so_rcv, src, m, control)) {
      sorwakeup_locked(to);
      return 0;
    }
    SOCKBUF_UNLOCK(&to->so_rcv);
    error = ENOBUFS;
  }
  m_freem(m);
  if (control != nullptr) m_freem(control);
  return error;
}

// Keeps the chains even when it returns an injected error; free_sent() releases them later. The
// options are copied now because they may have changed by the time the test looks.
int sink_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
              struct thread *) {
  st().sent.push_back({flags, m, control, nam != nullptr, so->so_options});
  return st().send_error;
}

int t_externalize(struct mbuf *control, struct mbuf **controlp) {
  st().externalized++;
  if (struct socket *so = st().arrives_during_externalize) {
    // Cleared before the append so that the extra record arrives once. sbappendaddr() takes the
    // buffer lock itself, so this handler must be entered without it.
    st().arrives_during_externalize = nullptr;
    EXPECT_EQ(sbappendaddr(&so->so_rcv, addr(7), chain("arrived"), nullptr), 1);
  }
  // The chain either passes to the caller or is freed here, so it has one owner afterwards.
  if (controlp != nullptr)
    *controlp = control;
  else
    m_freem(control);
  return 0;
}

// Counts the call and frees nothing; the chain stays with the caller.
void t_dispose(struct mbuf *) { st().disposed++; }

struct pr_usrreqs pair_usrreqs = {
    .pru_abort = t_abort,
    .pru_accept = t_accept,
    .pru_attach = t_attach,
    .pru_bind = t_bind,
    .pru_connect = t_connect,
    .pru_connect2 = t_connect2,
    .pru_detach = t_detach,
    .pru_disconnect = t_disconnect,
    .pru_listen = t_listen,
    .pru_rcvd = t_rcvd,
    .pru_send = pair_send,
    .pru_shutdown = t_shutdown,
};
struct pr_usrreqs dgram_usrreqs = {
    .pru_abort = t_abort,
    .pru_attach = t_attach,
    .pru_bind = t_bind,
    .pru_connect = t_connect,
    .pru_detach = t_detach,
    .pru_disconnect = t_disconnect,
    .pru_send = dgram_send,
    .pru_shutdown = t_shutdown,
};
struct pr_usrreqs sink_usrreqs = {
    .pru_abort = t_abort,
    .pru_attach = t_attach,
    .pru_detach = t_detach,
    .pru_disconnect = t_disconnect,
    .pru_send = sink_send,
    .pru_shutdown = t_shutdown,
};
// These two make no pcb, so socket creation can be tested with the attach request missing or
// failing.
struct pr_usrreqs noattach_usrreqs = {.pru_detach = t_detach};
struct pr_usrreqs failattach_usrreqs = {.pru_attach = fail_attach, .pru_detach = t_detach};

}  // namespace

// The flags select the socket layer's paths: the pair needs a connection and wants to hear of
// reads, and the two sinks differ in PR_ATOMIC. A lookup by type alone takes the first match, so
// kPair and kDgram must stay ahead of the others of their type.
struct protosw testsw[] = {
    {.pr_type = SOCK_STREAM, .pr_domain = &testdomain, .pr_protocol = kPair,
     .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD, .pr_usrreqs = &pair_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &testdomain, .pr_protocol = kDgram,
     .pr_flags = PR_ATOMIC | PR_ADDR | PR_RIGHTS, .pr_usrreqs = &dgram_usrreqs},
    {.pr_type = SOCK_STREAM, .pr_domain = &testdomain, .pr_protocol = kSinkStream, .pr_usrreqs = &sink_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &testdomain, .pr_protocol = kSinkDgram, .pr_flags = PR_ATOMIC,
     .pr_usrreqs = &sink_usrreqs},
    {.pr_type = SOCK_STREAM, .pr_domain = &testdomain, .pr_protocol = kNoAttach, .pr_usrreqs = &noattach_usrreqs},
    {.pr_type = SOCK_DGRAM, .pr_domain = &testdomain, .pr_protocol = kFailAttach, .pr_usrreqs = &failattach_usrreqs},
};

struct domain testdomain = {
    .dom_family = kFamily,
    .dom_name = "sockcore",
    .dom_externalize = t_externalize,
    .dom_dispose = t_dispose,
    .dom_protosw = testsw,
    .dom_protoswNPROTOSW = testsw + sizeof(testsw) / sizeof(testsw[0]),
};

// Returns static storage, one slot for each index from 0 to 7. A later call with the same index
// rewrites that slot, so changes made through an earlier pointer are lost.
struct sockaddr *addr(int index) {
  static struct sockaddr a[8];
  a[index] = {};
  a[index].sa_len = 4;
  a[index].sa_family = kFamily;
  a[index].sa_data[0] = static_cast<char>(index);
  return &a[index];
}

std::string bytes(const struct mbuf *m) {
  std::string s;
  for (; m != nullptr; m = m->m_next) s.append(mtod(m, const char *), static_cast<size_t>(m->m_len));
  return s;
}

struct mbuf *chain(const std::string &data, bool pkthdr, int type) {
  struct mbuf *top = nullptr, **mp = &top;
  size_t off = 0;
  // Tested at the bottom so that an empty string still yields one mbuf of length 0. With a header,
  // 300 bytes split into 204 (MHDRLEN) in the first mbuf and 96 in the second.
  do {
    struct mbuf *m = (pkthdr && top == nullptr) ? m_gethead(M_WAITOK, type) : m_getone(M_WAITOK, type);
    size_t n = std::min<size_t>(data.size() - off, top == nullptr && pkthdr ? MHDRLEN : MLEN);
    memcpy(mtod(m, char *), data.data() + off, n);
    m->m_len = static_cast<int32_t>(n);
    off += n;
    *mp = m;
    mp = &m->m_next;
  } while (off < data.size());
  if (pkthdr) top->m_pkthdr.len = static_cast<int32_t>(data.size());
  return top;
}

void free_sent() {
  for (auto &s : st().sent) {
    m_freem(s.m);
    if (s.control != nullptr) m_freem(s.control);
  }
  // Emptied so that a test may call this itself and TearDown() does not free the chains twice.
  st().sent.clear();
}

// Recounts the buffer from its chains and returns an empty string when the cached fields agree. An
// empty buffer must have zero counts and null tail pointers.
std::string check_sockbuf(const struct sockbuf *sb) {
  u_int cc = 0, ctl = 0, mbcnt = 0;
  const struct mbuf *lastrec = nullptr, *lastm = nullptr;
  for (const struct mbuf *rec = sb->sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
    lastrec = rec;
    for (const struct mbuf *m = rec; m != nullptr; m = m->m_next) {
      // Records are linked through their first mbuf, so a link further in would make the walk miss
      // or misplace a record.
      if (m != rec && m->m_nextpkt != nullptr) return "an mbuf inside a record links a record";
      cc += m->m_len;
      if (m->m_type != MT_DATA && m->m_type != MT_HEADER && m->m_type != MT_OOBDATA) ctl += m->m_len;
      // Storage is charged by what an mbuf occupies, not by its data: a fixed amount each, plus
      // the external buffer if it has one.
      mbcnt += SB_MBUF_STORAGE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
      lastm = m;
    }
  }
  std::string e;
  if (cc != sb->sb_cc) e += " sb_cc " + std::to_string(sb->sb_cc) + " holds " + std::to_string(cc);
  if (ctl != sb->sb_ctl) e += " sb_ctl " + std::to_string(sb->sb_ctl) + " holds " + std::to_string(ctl);
  if (mbcnt != sb->sb_mbcnt) e += " sb_mbcnt " + std::to_string(sb->sb_mbcnt) + " holds " + std::to_string(mbcnt);
  if (lastrec != sb->sb_lastrecord) e += " sb_lastrecord is not the last record";
  if (lastm != sb->sb_mbtail) e += " sb_mbtail is not the last mbuf";
  return e;
}

// Comparing two of these strings makes a failed check print both sets of counts in full.
std::string describe(const counts &c) {
  return "sockets " + std::to_string(c.sockets) + " mbufs " + std::to_string(c.mbufs) + " clusters " +
         std::to_string(c.clusters) + " names " + std::to_string(c.names) + " pcbs " + std::to_string(c.pcbs) +
         " sa " + std::to_string(c.sa) + " cred refs " + std::to_string(c.cred_refs) + " sbsize " +
         std::to_string(c.sbsize);
}

namespace {
struct mtx uid_mtx;
struct uidinfo uid;
struct ucred *cred;  // made by crget; the fixture's reference is never dropped

// Runs once per process because the kernel state it builds is global. The mutexes come before the
// domain calls that follow them.
void start_once() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
  mtx_init(&dom_mtx, "domain list", nullptr, MTX_DEF);
  mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  mtx_init(&uid_mtx, "uid", nullptr, MTX_DEF);
  uid.ui_uid = 1001;
  uid.ui_ref = 1;
  uid.ui_mtxp = &uid_mtx;
  cred = crget();
  cred->cr_uid = 1001;
  cred->cr_ngroups = 1;
  cred->cr_groups[0] = 20;
  // Buffer reservations are charged to this record's ui_sbsize, which now() reads to find space
  // not given back.
  cred->cr_uidinfo = &uid;
  maxsockets = 64;
  // Must precede net_add_domain(), which otherwise prints a warning.
  domaininit(nullptr);
  net_add_domain(&testdomain);
}
}  // namespace

void SocketTest::SetUp() {
  KernelThreads::SetUp();
  start_once();
  st() = state{};
  cred_ = cred;
  // Counted after start_once(), so its lasting allocations do not look like leaks of the first
  // test.
  start_ = now();
}

void SocketTest::TearDown() {
  // The kept chains are still counted as mbufs, so they go before the comparison. Sockets are not
  // closed here; a test must do that itself.
  free_sent();
  EXPECT_EQ(describe(now()), describe(start_));
  KernelThreads::TearDown();
}

counts SocketTest::now() const {
  // The values are positional and must follow the field order of counts.
  return {numopensockets,          mbstat.ms_mbufs,     mbstat.ms_clusters, kmem::blocks(M_SONAME),
          kmem::blocks(M_PCB),     kmem::blocks(M_SECA), cred->cr_ref,        uid.ui_sbsize};
}

// A failed creation is reported without stopping the test, and the caller then gets whatever
// socreate() left in so, initially null.
struct socket *SocketTest::make(int type, int proto) {
  struct socket *so = nullptr;
  int error = socreate(kFamily, &so, type, proto, cred_, &main_.td);
  EXPECT_EQ(error, 0) << "socreate " << type << "/" << proto;
  return so;
}

void SocketTest::pair(struct socket **a, struct socket **b) {
  *a = make(SOCK_STREAM, kPair);
  *b = make(SOCK_STREAM, kPair);
  ASSERT_EQ(soconnect2(*a, *b), 0);
}

SocketTest::kuio SocketTest::out_uio(std::string &buf, size_t len) {
  // Sized before its address is taken. The caller must keep buf alive and unresized while the kuio
  // is in use.
  buf.assign(len, '\0');
  kuio k;
  k.iov = {buf.data(), static_cast<uint32_t>(len)};
  k.uio = {&k.iov, 1, 0, static_cast<int32_t>(len), SEG_SYS, DIR_READ, &main_.td};
  return k;
}

SocketTest::kuio SocketTest::in_uio(const std::string &data) {
  kuio k;
  // The const is cast away to fit the field; with DIR_WRITE the data is read from this memory and
  // not stored into it.
  k.iov = {const_cast<char *>(data.data()), static_cast<uint32_t>(data.size())};
  k.uio = {&k.iov, 1, 0, static_cast<int32_t>(data.size()), SEG_SYS, DIR_WRITE, &main_.td};
  return k;
}

int SocketTest::send(struct socket *so, const std::string &data, int flags, struct sockaddr *to,
                     struct mbuf *control) {
  kuio k = in_uio(data);
  // The returned kuio may sit at another address than the one built inside in_uio(), so the
  // pointer to its own iov is set again.
  k.uio.vectors = &k.iov;
  return sosend(so, to, &k.uio, nullptr, control, flags, &main_.td);
}

int SocketTest::recv(struct socket *so, std::string *data, size_t len, int *flags, struct sockaddr **from,
                     struct mbuf **control) {
  std::string buf;
  kuio k = out_uio(buf, len);
  k.uio.vectors = &k.iov;
  int error = soreceive(so, from, &k.uio, nullptr, control, flags);
  // Trims to what was transferred: a length of 10 with 4 remaining leaves 6 bytes. This happens on
  // errors too, so a partial read can be seen.
  buf.resize(len - static_cast<size_t>(k.uio.remaining));
  *data = buf;
  return error;
}

}  // namespace sockt
