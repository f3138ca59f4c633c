// Sockets: creation and its refusals, the reference and generation
// accounting, listen backlogs and queue limits, connection states driven by
// a protocol, closing a listener, lingering, shutdown, connect and
// disconnect errors, the exported record, and the close-on-disconnect walk
// with a socket closed while it is being shut down.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "mbuf_zones.h"
#include "socket_core_support.h"
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

extern "C" int maxsockets;

namespace sockt {
namespace {

class socket_core : public SocketTest {};

TEST_F(socket_core, CreationRefusalsLeaveNothingBehind) {
  struct case_ {
    const char *name;
    int family, type, proto;
    int error;
  } const cases[] = {
      {"unknown family", 33, SOCK_STREAM, 0, EPROTONOSUPPORT},
      {"no such type", kFamily, SOCK_SEQPACKET, 0, EPROTONOSUPPORT},
      {"no such protocol", kFamily, SOCK_STREAM, 77, EPROTONOSUPPORT},
      {"protocol without attach", kFamily, SOCK_STREAM, kNoAttach, EPROTONOSUPPORT},
      {"attach refused", kFamily, SOCK_DGRAM, kFailAttach, EINVAL},
  };
  for (const auto &c : cases) {
    struct socket *so = reinterpret_cast<struct socket *>(0x1);
    EXPECT_EQ(socreate(c.family, &so, c.type, c.proto, cred_, &main_.td), c.error) << c.name;
    EXPECT_EQ(so, reinterpret_cast<struct socket *>(0x1)) << c.name;
    EXPECT_EQ(describe(now()), describe(start_)) << c.name;
  }
  // The IPsec record cannot be had: the half-built socket goes.
  kmem::fail_nowait(true);
  struct socket *so = nullptr;
  EXPECT_EQ(socreate(kFamily, &so, SOCK_STREAM, kPair, cred_, &main_.td), ENOBUFS);
  kmem::fail_nowait(false);
  EXPECT_EQ(describe(now()), describe(start_));
}

TEST_F(socket_core, FreshSocketsCountAndTakeNewGenerations) {
  struct socket *a = make(SOCK_STREAM, kPair);
  struct socket *b = make(SOCK_DGRAM, kDgram);
  EXPECT_EQ(numopensockets, start_.sockets + 2);
  EXPECT_EQ(a->so_lrid, SO_LRID_NONE);
  EXPECT_EQ(a->so_count, 1);
  EXPECT_EQ(a->so_cred, cred_);
  EXPECT_EQ(now().cred_refs, start_.cred_refs + 2);
  EXPECT_GT(b->so_gen, a->so_gen);
  EXPECT_EQ(so_gencnt, b->so_gen);
  EXPECT_EQ(a->so_rcv.sb_hiwat, 8192u);  // reserved by the protocol, charged to the uid
  EXPECT_EQ(now().sbsize, start_.sbsize + 4 * 8192);
  EXPECT_EQ(soclose(a), 0);
  EXPECT_EQ(so_gencnt, b->so_gen + 1);  // the release takes one too
  EXPECT_EQ(soclose(b), 0);
  EXPECT_EQ(numopensockets, start_.sockets);
}

TEST_F(socket_core, ListenBacklogIsBoundedBySomaxconn) {
  struct case_ {
    int backlog;
    uint16_t qlimit;
  } const cases[] = {{-1, 128}, {200, 128}, {129, 128}, {128, 128}, {5, 5}, {0, 0}};
  for (const auto &c : cases) {
    struct socket *so = make(SOCK_STREAM, kPair);
    ASSERT_EQ(solisten(so, c.backlog, &main_.td), 0);
    EXPECT_EQ(so->so_qlimit, c.qlimit) << c.backlog;
    EXPECT_TRUE(so->so_options & SO_ACCEPTCONN);
    EXPECT_EQ(soclose(so), 0);
  }
  // A connected socket may not listen.
  struct socket *a, *b;
  pair(&a, &b);
  EXPECT_EQ(solisten(a, 5, &main_.td), EINVAL);
  EXPECT_EQ(soclose(a), 0);
  EXPECT_EQ(soclose(b), 0);
}

TEST_F(socket_core, SomaxconnRefusesValuesOutsideOneTo65535) {
  struct case_ {
    int value;
    int error;
    int after;
  } const cases[] = {{0, EINVAL, 128}, {65536, EINVAL, 128}, {-1, EINVAL, 128}, {1, 0, 1}, {65535, 0, 65535}};
  for (const auto &c : cases) {
    somaxconn = 128;
    int v = c.value;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.ipc.somaxconn", nullptr, nullptr, &v, sizeof v, nullptr, 0), c.error)
        << c.value;
    EXPECT_EQ(somaxconn, c.after) << c.value;
  }
  somaxconn = 128;
}

TEST_F(socket_core, CompleteQueueRefusesPastHalfAgainTheBacklog) {
  struct socket *head = make(SOCK_STREAM, kPair);
  ASSERT_EQ(solisten(head, 2, &main_.td), 0);
  std::vector<struct socket *> conns;
  for (int i = 0; i < 4; i++) {
    struct socket *so = sonewconn(head, SS_ISCONNECTED);
    ASSERT_NE(so, nullptr) << "connection " << i << " with so_qlen " << i;
    EXPECT_EQ(so->so_head, head);
    EXPECT_EQ(so->so_qstate, uint32_t{SQ_COMP});
    EXPECT_EQ(so->so_count, 0);
    EXPECT_TRUE(so->so_state & SS_NOFDREF);
    EXPECT_FALSE(so->so_options & SO_ACCEPTCONN);
    conns.push_back(so);
  }
  EXPECT_EQ(head->so_qlen, 4);
  EXPECT_EQ(sonewconn(head, SS_ISCONNECTED), nullptr);  // so_qlen 4 > 3
  // A socket that cannot be had refuses too.
  struct socket *head2 = make(SOCK_STREAM, kPair);
  ASSERT_EQ(solisten(head2, 2, &main_.td), 0);
  mbuf_zones_fail_nth(1, socket_zone);
  EXPECT_EQ(sonewconn(head2, SS_ISCONNECTED), nullptr);
  mbuf_zones_fail_nth(0);
  EXPECT_EQ(soclose(head2), 0);
  EXPECT_EQ(soclose(head), 0);
  EXPECT_EQ(st().aborted, conns);  // oldest first
}

TEST_F(socket_core, IncompleteQueueDropsItsOldestBeyondTheBacklog) {
  struct socket *head = make(SOCK_STREAM, kPair);
  ASSERT_EQ(solisten(head, 1, &main_.td), 0);
  struct socket *c1 = sonewconn(head, 0);
  struct socket *c2 = sonewconn(head, 0);
  ASSERT_NE(c1, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(head->so_incqlen, 2);
  EXPECT_TRUE(st().aborted.empty());
  struct socket *c3 = sonewconn(head, 0);
  ASSERT_NE(c3, nullptr);
  EXPECT_EQ(st().aborted, std::vector<struct socket *>{c1});
  EXPECT_EQ(head->so_incqlen, 2);
  EXPECT_EQ(soqueue::of(head->so_incomp).first(), c2);

  // Completing one moves it to the complete queue and wakes an accepter.
  int woke = -1;
  kthread *k = spawn(90, [&] {
    ACCEPT_LOCK();
    woke = msleep(&head->so_timeo, &accept_mtx, PSOCK | PCATCH, "accept", 0);
    ACCEPT_UNLOCK();
  });
  run_all();
  soisconnected(c3);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(head->so_qlen, 1);
  EXPECT_EQ(head->so_incqlen, 1);
  EXPECT_EQ(c3->so_qstate, uint32_t{SQ_COMP});
  EXPECT_EQ(soqueue::of(head->so_comp).first(), c3);
  EXPECT_TRUE(c3->so_state & SS_ISCONNECTED);
  st().aborted.clear();
  EXPECT_EQ(soclose(head), 0);
  // Incomplete connections are aborted before complete ones.
  EXPECT_EQ(st().aborted, (std::vector<struct socket *>{c2, c3}));
}

TEST_F(socket_core, ConnectionStatesFollowTheProtocol) {
  struct socket *so = make(SOCK_STREAM, kSinkStream);
  soisconnecting(so);
  EXPECT_EQ(so->so_state & 0x0f, SS_ISCONNECTING);
  soisconnected(so);
  EXPECT_EQ(so->so_state & 0x0f, SS_ISCONNECTED);
  soisdisconnecting(so);
  EXPECT_EQ(so->so_state & 0x0f, SS_ISCONNECTED | SS_ISDISCONNECTING);
  EXPECT_TRUE(so->so_rcv.sb_state & SS_CANTRCVMORE);
  EXPECT_TRUE(so->so_snd.sb_state & SS_CANTSENDMORE);
  // Disconnected drops what was still to be sent.
  SOCKBUF_LOCK(&so->so_snd);
  sbappendstream_locked(&so->so_snd, chain("unsent", false));
  SOCKBUF_UNLOCK(&so->so_snd);
  soisdisconnected(so);
  EXPECT_EQ(so->so_state & (0x0f | SS_ISDISCONNECTED), SS_ISDISCONNECTED);
  EXPECT_EQ(so->so_snd.sb_cc, 0u);
  EXPECT_EQ(so->so_snd.sb_mb, nullptr);
  EXPECT_EQ(soclose(so), 0);
}

TEST_F(socket_core, ConnectAndDisconnectErrors) {
  struct socket *l = make(SOCK_STREAM, kPair);
  ASSERT_EQ(solisten(l, 5, &main_.td), 0);
  EXPECT_EQ(soconnect(l, addr(1), &main_.td), EOPNOTSUPP);

  struct socket *a, *b;
  pair(&a, &b);
  EXPECT_EQ(soconnect(a, addr(1), &main_.td), EISCONN);  // stream: never again
  EXPECT_TRUE(st().calls.empty());

  // A connected datagram socket is disconnected, then connected anew.
  struct socket *d = make(SOCK_DGRAM, kDgram);
  struct socket *e = make(SOCK_DGRAM, kDgram);
  ASSERT_EQ(sobind(e, addr(3), &main_.td), 0);
  ASSERT_EQ(soconnect(d, addr(3), &main_.td), 0);
  d->so_error = ECONNRESET;
  EXPECT_EQ(soconnect(d, addr(3), &main_.td), 0);
  EXPECT_EQ(st().calls, std::vector<std::string>{"disconnect"});
  EXPECT_EQ(d->so_error, 0);

  struct socket *idle = make(SOCK_STREAM, kPair);
  EXPECT_EQ(sodisconnect(idle), ENOTCONN);
  st().disconnect_later = true;
  EXPECT_EQ(sodisconnect(a), 0);
  EXPECT_EQ(sodisconnect(a), EALREADY);
  st().disconnect_later = false;
  for (struct socket *so : {l, a, b, d, e, idle}) EXPECT_EQ(soclose(so), 0);
}

TEST_F(socket_core, ShutdownDirections) {
  struct case_ {
    int how;
    int error;
    bool flushed, shut;
  } const cases[] = {{SHUT_RD, 0, true, false}, {SHUT_WR, 0, false, true}, {SHUT_RDWR, 0, true, true},
                     {3, EINVAL, false, false}, {-1, EINVAL, false, false}};
  for (const auto &c : cases) {
    st().calls.clear();
    struct socket *a, *b;
    pair(&a, &b);
    ASSERT_EQ(send(b, "pending"), 0);
    EXPECT_EQ(soshutdown(a, c.how), c.error) << c.how;
    EXPECT_EQ(a->so_rcv.sb_cc == 0, c.flushed) << c.how;
    EXPECT_EQ((a->so_rcv.sb_state & SS_CANTRCVMORE) != 0, c.flushed) << c.how;
    EXPECT_EQ(st().calls == std::vector<std::string>{"shutdown"}, c.shut) << c.how;
    EXPECT_EQ((b->so_rcv.sb_state & SS_CANTRCVMORE) != 0, c.shut) << c.how;
    EXPECT_EQ(check_sockbuf(&a->so_rcv), "");
    EXPECT_EQ(soclose(a), 0);
    EXPECT_EQ(soclose(b), 0);
  }
}

TEST_F(socket_core, FlushedRightsGoToTheDomain) {
  struct socket *d = make(SOCK_DGRAM, kDgram);
  struct socket *e = make(SOCK_DGRAM, kDgram);
  ASSERT_EQ(sobind(e, addr(2), &main_.td), 0);
  ASSERT_EQ(send(d, "rights", 0, addr(2)), 0);
  sorflush(e);
  EXPECT_EQ(st().disposed, 1);
  EXPECT_EQ(e->so_rcv.sb_cc, 0u);
  EXPECT_EQ(e->so_rcv.sb_hiwat, 0u);  // the space went back with the data
  EXPECT_EQ(soclose(d), 0);
  EXPECT_EQ(soclose(e), 0);
}

TEST_F(socket_core, LingeringCloseWaitsForTheDisconnection) {
  struct socket *a, *b;
  pair(&a, &b);
  a->so_options |= SO_LINGER;
  a->so_linger = 0;  // no time limit
  st().disconnect_later = true;
  int closed = -1;
  kthread *k = spawn(90, [&] { closed = soclose(a); });
  run_all();
  EXPECT_FALSE(k->done);
  EXPECT_STREQ(k->td.td_wmesg, "soclos");
  st().disconnect_later = false;
  soisdisconnected(a);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(closed, 0);

  // Disconnecting and non-blocking: no wait.
  struct socket *c, *d;
  pair(&c, &d);
  c->so_options |= SO_LINGER;
  c->so_state |= SS_NBIO;
  st().disconnect_later = true;
  EXPECT_EQ(soclose(c), 0);
  st().disconnect_later = false;
  EXPECT_EQ(soclose(b), 0);
  EXPECT_EQ(soclose(d), 0);
}

// Kernel addresses in the record are 32-bit handles: the test places a
// copy of the socket in a page of the board's kernel window (reserved,
// unused by this fixture) and gives the page back to the reservation after.
TEST_F(socket_core, ExportedRecordCarriesTheLowOptionBits) {
  constexpr uintptr_t kLow = VM_MAX_KERNEL_ADDRESS - 0x100000;
  void *low = mmap(reinterpret_cast<void *>(kLow), 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ(low, reinterpret_cast<void *>(kLow));
  struct socket *so = make(SOCK_DGRAM, kDgram);
  so->so_options |= SO_CLOSE_ON_DISCONNECT | SO_LRID | SO_REUSEADDR;
  so->so_oobmark = 77;
  auto *at = static_cast<struct socket *>(low);
  memcpy(static_cast<void *>(at), so, sizeof *so);
  at->so_pcb = reinterpret_cast<void *>(kLow + 0x800);
  struct xsocket x;
  memset(&x, 0xee, sizeof x);
  sotoxsocket(at, &x);
  EXPECT_EQ(x.xso_len, 108u);
  EXPECT_EQ(x.xso_so, kLow);
  EXPECT_EQ(x.so_pcb, kLow + 0x800);
  EXPECT_EQ(static_cast<uint16_t>(x.so_options), uint16_t{SO_REUSEADDR});
  EXPECT_EQ(x.so_type, SOCK_DGRAM);
  EXPECT_EQ(x.xso_protocol, kDgram);
  EXPECT_EQ(x.xso_family, kFamily);
  EXPECT_EQ(x.so_pgid, 0);
  EXPECT_EQ(x.so_oobmark, 77u);
  EXPECT_EQ(x.so_rcv.sb_hiwat, 8192u);
  EXPECT_EQ(x.so_snd.sb_lowat, 2048);
  EXPECT_EQ(x.so_uid, 1001u);
  EXPECT_EQ(x.so_pad, 0);
  mmap(low, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  so->so_options &= ~uint32_t{SO_CLOSE_ON_DISCONNECT};
  EXPECT_EQ(soclose(so), 0);
}

TEST_F(socket_core, UidAndAddressHelpers) {
  struct socket *so = make(SOCK_DGRAM, kDgram);
  EXPECT_EQ(socheckuid(so, 1001), 0);
  EXPECT_EQ(socheckuid(so, 0), 1);
  EXPECT_EQ(socheckuid(nullptr, 1001), 1);
  struct sockaddr *sa = sodupsockaddr(addr(5), M_WAITOK);
  EXPECT_EQ(memcmp(sa, addr(5), 4), 0);
  EXPECT_EQ(kmem::bytes(M_SONAME), 4);
  kern_free(sa, M_SONAME);
  EXPECT_EQ(soclose(so), 0);
}

// A listener with an accept filter: a new connection stays incomplete with
// the filter's callback as its upcall until the filter completes it.
TEST_F(socket_core, AFilteredConnectionWaitsForItsFilter) {
  static struct socket *seen;
  static bool complete_now;
  static struct accept_filter filt = {};
  filt.accf_callback = [](struct socket *so, void *arg, int wait) {
    EXPECT_EQ(arg, &filt);
    EXPECT_EQ(wait, M_NOWAIT);
    EXPECT_FALSE(SOCK_OWNED(so));
    seen = so;
    if (!complete_now) return;
    // As a filter does once satisfied: no more upcalls, then complete.
    SOCK_LOCK(so);
    so->so_rcv.sb_flags &= ~SB_UPCALL;
    SOCK_UNLOCK(so);
    soisconnected(so);
  };
  struct so_accf accf = {&filt, &filt, nullptr};
  struct socket *head = make(SOCK_STREAM, kPair);
  ASSERT_EQ(solisten(head, 5, &main_.td), 0);
  head->so_accf = &accf;
  head->so_options |= SO_ACCEPTFILTER;
  for (bool complete : {false, true}) {
    seen = nullptr;
    complete_now = complete;
    struct socket *so = sonewconn(head, SS_ISCONNECTED);  // held back all the same
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(so->so_qstate, uint32_t{SQ_INCOMP});
    soisconnected(so);
    EXPECT_EQ(seen, so);
    EXPECT_EQ(so->so_upcall, filt.accf_callback);
    EXPECT_EQ((so->so_rcv.sb_flags & SB_UPCALL) != 0, !complete);
    EXPECT_FALSE(so->so_options & SO_ACCEPTFILTER);
    EXPECT_EQ(so->so_qstate, static_cast<uint32_t>(complete ? SQ_COMP : SQ_INCOMP)) << complete;
  }
  EXPECT_EQ(head->so_incqlen, 1);
  EXPECT_EQ(head->so_qlen, 1);
  complete_now = false;
  head->so_accf = nullptr;
  head->so_options &= ~uint32_t{SO_ACCEPTFILTER};
  EXPECT_EQ(soclose(head), 0);
}

// A protocol that drops a queued connection on its own (a reset before
// accept) detaches it and asks for it to be freed: an incomplete one leaves
// its queue and goes; a complete one stays for accept to take.
TEST_F(socket_core, AQueuedConnectionDroppedByItsProtocol) {
  struct socket *head = make(SOCK_STREAM, kPair);
  ASSERT_EQ(solisten(head, 5, &main_.td), 0);
  struct socket *inc = sonewconn(head, 0);
  struct socket *comp = sonewconn(head, SS_ISCONNECTED);
  ASSERT_NE(inc, nullptr);
  ASSERT_NE(comp, nullptr);
  for (struct socket *so : {inc, comp}) {
    so->so_proto->pr_usrreqs->pru_detach(so);
    ACCEPT_LOCK();
    SOCK_LOCK(so);
    sotryfree(so);
  }
  EXPECT_EQ(head->so_incqlen, 0);
  EXPECT_TRUE(soqueue::of(head->so_incomp).empty());
  EXPECT_EQ(head->so_qlen, 1);
  EXPECT_EQ(soqueue::of(head->so_comp).first(), comp);
  EXPECT_EQ(numopensockets, start_.sockets + 2);
  // Taken off the queue as accept does, it is freed by its last release.
  ACCEPT_LOCK();
  soqueue::of(head->so_comp).remove(comp);
  head->so_qlen--;
  comp->so_qstate &= ~SQ_COMP;
  comp->so_head = nullptr;
  SOCK_LOCK(comp);
  sotryfree(comp);
  EXPECT_EQ(numopensockets, start_.sockets + 1);
  EXPECT_EQ(soclose(head), 0);
}

// A connection that cannot be completed leaves nothing behind: not its
// IPsec record, not its buffer space, not its credential reference.
TEST_F(socket_core, NewConnectionFailuresReleaseWhatTheyTook) {
  struct socket *head = make(SOCK_STREAM, kPair);
  ASSERT_EQ(solisten(head, 5, &main_.td), 0);
  counts before = now();
  st().reserve = 932068;  // the protocol's attach cannot reserve it
  EXPECT_EQ(sonewconn(head, SS_ISCONNECTED), nullptr);
  st().reserve = 8192;
  EXPECT_EQ(describe(now()), describe(before));
  kmem::fail_nowait(true);
  EXPECT_EQ(sonewconn(head, SS_ISCONNECTED), nullptr);
  kmem::fail_nowait(false);
  EXPECT_EQ(describe(now()), describe(before));
  EXPECT_EQ(head->so_qlen, 0);
  EXPECT_EQ(soclose(head), 0);
}

using socket_core_death = socket_core;

TEST_F(socket_core_death, ReleasingAnUnreferencedSocketPanics) {
  EXPECT_DEATH(
      {
        struct socket *so = make(SOCK_DGRAM, kDgram);
        so->so_count = 0;
        ACCEPT_LOCK();
        SOCK_LOCK(so);
        sorele(so);
      },
      "panic: sorele");
}

TEST_F(socket_core_death, AHandleOfAnAddressOutsideTheKernelPanics) {
#if !defined(INVARIANTS)
  GTEST_SKIP() << "the kernel is built without its assertions";
#endif
  int on_the_host_stack = 0;
  EXPECT_DEATH(so_kaddr_handle(&on_the_host_stack), "so_kaddr_handle: .* outside the kernel");
}

// The close-on-disconnect walk holds the socket it shuts down: closed by
// its owner meanwhile, it is freed only when the walk lets it go, and the
// walk goes on to the next one.
TEST_F(socket_core, CloseOnDisconnectWalkSurvivesACloseDuringShutdown) {
  struct socket *s[3];
  for (auto &so : s) {
    so = make(SOCK_STREAM, kSinkStream);
    so->so_options |= SO_CLOSE_ON_DISCONNECT;
    mtx_guard g(&so_global_mtx);
    codlist::of(close_on_disconnect_list).insert_head(so);
  }
  // The list is s[2], s[1], s[0].
  st().shutdown_sleeps = true;
  kthread *walker = spawn(90, [] { close_re_sockets(); });
  run_all();
  ASSERT_FALSE(walker->done);
  EXPECT_EQ(st().calls, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(s[2]->so_count, 2);  // the owner's and the walk's
  EXPECT_EQ(soclose(s[2]), 0);   // the owner lets go meanwhile
  EXPECT_EQ(numopensockets, start_.sockets + 3);
  st().shutdown_sleeps = false;
  wakeup(&st().shutdown_chan);
  run_all();
  ASSERT_TRUE(walker->done);
  EXPECT_EQ(st().calls.size(), 3u);
  EXPECT_EQ(numopensockets, start_.sockets + 2);  // freed when the walk let it go
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(s[i]->so_snd.sb_state & SS_CANTSENDMORE) << i;
    EXPECT_EQ(s[i]->so_count, 1) << i;
    EXPECT_EQ(soclose(s[i]), 0);
  }
  EXPECT_TRUE(codlist::of(close_on_disconnect_list).empty());
}

}  // namespace
}  // namespace sockt
