// The server's service loop on kernel threads, over sockets of the script's
// own family that the test feeds as a client would: calls taken off the
// socket and answered on it, the reserved-port check, the duplicate-request
// cache over datagrams and its absence over streams, record marks, the
// system call's flags and rights, and the end of the threads.
#include <cstring>
#include <vector>

#include "kernel_threads.h"
#include "mbuf_zones.h"
#include "netinet/in.h"
#include "nfs_script.h"
#include "nfsserver/nfs_srv.h"
#include "nfsserver/nfsrvcache.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// The kernel's signal post, under its own name (host sources see the C
// library's psignal).
extern "C" void halvern_psignal(struct proc *p, int sig);

namespace {

using nfs_script::Bytes;
using nfs_script::srv;

void put(Bytes &b, uint32_t w) {
  Bytes x = nfs_script::word(w);
  b.insert(b.end(), x.begin(), x.end());
}
uint32_t get(const Bytes &b, size_t i) {
  return i * 4 + 4 <= b.size() ? uint32_t{b[i * 4]} << 24 | uint32_t{b[i * 4 + 1]} << 16 |
                                     uint32_t{b[i * 4 + 2]} << 8 | b[i * 4 + 3]
                               : 0xdeadbeefu;
}

// A call message: AUTH_UNIX of uid 1000 unless `null_auth`.
Bytes call_msg(uint32_t xid, uint32_t vers, uint32_t proc, const Bytes &args, bool null_auth = false,
               uint32_t prog = 100003, uint32_t rpcvers = 2) {
  Bytes b;
  for (uint32_t w : {xid, 0u, rpcvers, prog, vers, proc}) put(b, w);
  if (null_auth) {
    put(b, 0);
    put(b, 0);
  } else {
    for (uint32_t w : {1u, 20u, 0u, 0u, 1000u, 1000u, 0u}) put(b, w);
  }
  put(b, 0);
  put(b, 0);
  b.insert(b.end(), args.begin(), args.end());
  return b;
}
Bytes marked(const Bytes &msg) {
  Bytes b;
  put(b, 0x80000000u | static_cast<uint32_t>(msg.size()));
  b.insert(b.end(), msg.begin(), msg.end());
  return b;
}
// A handle no mount has.
Bytes stale_fh(bool v3) {
  Bytes b;
  if (v3) put(b, NFSX_V3FH);
  for (int i = 0; i < (v3 ? NFSX_V3FH : NFSX_V2FH); i++) b.push_back(static_cast<uint8_t>(0x70 + i));
  return b;
}

class nfsrv_loop : public KernelThreads {
 protected:
  struct socket *so_ = nullptr;
  int fd_ = -1;
  kthread *nfsd_ = nullptr;
  int nfsd_ret_ = -1;
  struct sockaddr_in from_ = {};
  struct filedesc *saved_fd_ = nullptr;

  void SetUp() override {
    KernelThreads::SetUp();
    mbuf_zones_start();
    nfs_script::start();
    static bool loaded = [] { return nfsrv_modevent(nullptr, MOD_LOAD, nullptr) == 0; }();
    ASSERT_TRUE(loaded);
    saved_fd_ = proc0.p_fd;
    proc0.p_fd = fdinit(nullptr);
    from_.sin_len = sizeof from_;
    from_.sin_family = AF_INET;
    from_.sin_addr.s_addr = htonl(0x0a540002);
    from_.sin_port = htons(800);
    srv().from = reinterpret_cast<struct sockaddr *>(&from_);
    nfs_privport = 0;
  }
  void TearDown() override {
    stop_nfsd();
    fdfree(&thread0);
    proc0.p_fd = saved_fd_;
    srv().from = nullptr;
    nfs_privport = 0;
    KernelThreads::TearDown();
  }

  // A socket of the script handed to the server, as the daemon would.
  void add_socket(int type) {
    struct file *fp;
    ASSERT_EQ(falloc(&thread0, &fp, &fd_), 0);
    ASSERT_EQ(socreate(nfs_script::kFamily, &so_, type, 0, thread0.td_ucred, &thread0), 0);
    mtx_lock(fp->f_mutexp);
    fp->f_mode = FMODE_READ | FMODE_WRITE;
    fp->f_kind = FTYPE_SOCKET;
    fp->f_object = so_;
    fp->f_fops = &socketops;
    mtx_unlock(fp->f_mutexp);
    // Connected, so that what arrives comes from the script's client.
    ASSERT_EQ(soconnect(so_, nfs_script::address(), &thread0), 0);
    ASSERT_EQ(nfssvc_addsock(fp, nullptr, &thread0), 0);
    (void)fdrop(fp, &thread0);
  }
  void start_nfsd() {
    nfsd_ret_ = -1;
    nfsd_ = spawn(PSOCK, [this] {
      const uint32_t args[2] = {NFSSVC_NFSD, 0};
      nfsd_ret_ = nfssvc(curthread, args);
    });
    run_all();
  }
  void stop_nfsd() {
    if (nfsd_ == nullptr || nfsd_->done) return;
    PROC_LOCK(&nfsd_->p);
    halvern_psignal(&nfsd_->p, SIGKILL);
    PROC_UNLOCK(&nfsd_->p);
    run_all();
  }
  // Sends one message (a datagram, or stream bytes) and returns the
  // replies it brought.
  std::vector<Bytes> exchange(const Bytes &bytes) {
    srv().calls.clear();
    srv().raw(bytes);
    run_all();
    std::vector<Bytes> out;
    for (const auto &c : srv().calls) out.push_back(c.msg);
    return out;
  }
};

TEST_F(nfsrv_loop, DatagramCallsAreAnsweredOnTheirSocket) {
  add_socket(SOCK_DGRAM);
  start_nfsd();
  EXPECT_EQ(nfsd_waiting, 1);
  struct intake_case {
    const char *name;
    Bytes msg;
    std::vector<uint32_t> reply;  // words after xid and REPLY; empty: no reply
  };
  const intake_case cases[] = {
      {"NULL with AUTH_NULL", call_msg(1, 3, 0, {}, true), {0, 0, 0, 0}},
      {"v3 GETATTR with AUTH_NULL", call_msg(2, 3, 1, stale_fh(true), true), {1, 1, 2}},
      {"v3 GETATTR of an unknown handle", call_msg(3, 3, 1, stale_fh(true)), {0, 0, 0, 0, 70}},
      {"v2 GETATTR of an unknown handle", call_msg(4, 2, 1, stale_fh(false)), {0, 0, 0, 0, 70}},
      {"RPC version 3", call_msg(5, 3, 0, {}, false, 100003, 3), {1, 0, 2, 2}},
      {"another program", call_msg(6, 3, 0, {}, false, 100005), {0, 0, 0, 1}},
      {"NFS version 4", call_msg(7, 4, 0, {}), {0, 0, 0, 2, 2, 3}},
      {"v3 procedure 23", call_msg(8, 3, 23, {}), {0, 0, 0, 3}},
      {"v2 procedure 18", call_msg(9, 2, 18, {}), {0, 0, 0, 3}},
      {"v2 ROOT", call_msg(10, 2, 3, {}), {0, 0, 0, 3}},
      {"a REPLY is dropped", [] {
         Bytes b;
         for (uint32_t w : {11u, 1u, 0u, 0u, 0u, 0u}) put(b, w);
         return b;
       }(),
       {}},
      {"v3 handle of 32 bytes", call_msg(12, 3, 1, [] {
         Bytes b;
         put(b, 32);
         b.resize(36, 1);
         return b;
       }()),
       {0, 0, 0, 4}},
  };
  for (const intake_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> got = exchange(c.msg);
    if (c.reply.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(get(got[0], 0), get(c.msg, 0));
    EXPECT_EQ(get(got[0], 1), 1u);
    std::vector<uint32_t> words;
    for (size_t i = 2; i < 2 + c.reply.size(); i++) words.push_back(get(got[0], i));
    EXPECT_EQ(words, c.reply);
  }
  // The thread is idle again, its socket given back.
  EXPECT_EQ(nfsd_waiting, 1);
}

TEST_F(nfsrv_loop, CallsQueuedBehindOneThatCannotBeParsedAreServed) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagrams" : "stream");
    add_socket(type);
    start_nfsd();
    // Taken off the socket in one pass: a call cut short, a message that
    // is no call, and two calls.
    Bytes cut = call_msg(1, 3, 0, {});
    cut.resize(20);
    Bytes reply_msg;
    for (uint32_t w : {2u, 1u, 0u}) put(reply_msg, w);
    const Bytes msgs[] = {cut, reply_msg, call_msg(3, 3, 0, {}), call_msg(4, 2, 0, {})};
    srv().calls.clear();
    for (const Bytes &m : msgs) srv().raw(type == SOCK_STREAM ? marked(m) : m);
    run_all();
    std::vector<uint32_t> answered;
    for (const auto &c : srv().calls) answered.push_back(get(c.msg, 0));
    EXPECT_EQ(answered, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(nfsd_waiting, 1);
    stop_nfsd();
  }
}

TEST_F(nfsrv_loop, AnEmptyDatagramIsReadAndDropped) {
  add_socket(SOCK_DGRAM);
  start_nfsd();
  srv().calls.clear();
  srv().raw({});
  srv().raw(call_msg(5, 3, 0, {}));
  run_all();
  ASSERT_EQ(srv().calls.size(), 1u);
  EXPECT_EQ(get(srv().calls[0].msg, 0), 5u);
  // Nothing of either is left in the socket.
  EXPECT_EQ(so_->so_rcv.sb_mb, nullptr);
  EXPECT_EQ(so_->so_rcv.sb_cc, 0u);
}

TEST_F(nfsrv_loop, ReservedPortCheck) {
  add_socket(SOCK_DGRAM);
  start_nfsd();
  nfs_privport = 1;
  struct port_case {
    const char *name;
    uint16_t port;
    uint32_t proc;
    bool denied;
  };
  const port_case cases[] = {
      {"NULL from 2000 is answered", 2000, 0, false},
      {"GETATTR from 2000 is too weak", 2000, 1, true},
      {"GETATTR from 1023 is served", 1023, 1, false},
  };
  uint32_t xid = 100;
  for (const port_case &c : cases) {
    SCOPED_TRACE(c.name);
    from_.sin_port = htons(c.port);
    (void)take_kout();
    std::vector<Bytes> got = exchange(call_msg(xid++, 3, c.proc, c.proc == 0 ? Bytes{} : stale_fh(true)));
    ASSERT_EQ(got.size(), 1u);
    if (c.denied) {
      // MSG_DENIED, AUTH_ERROR, AUTH_TOOWEAK.
      EXPECT_EQ(get(got[0], 2), 1u);
      EXPECT_EQ(get(got[0], 3), 1u);
      EXPECT_EQ(get(got[0], 4), 5u);
      EXPECT_NE(take_kout().find("NFS request from unprivileged port (10.84.0.2:2000)\n"), std::string::npos);
    } else {
      EXPECT_EQ(get(got[0], 2), 0u);
      EXPECT_EQ(get(got[0], 5), 0u);  // SUCCESS
      EXPECT_EQ(take_kout().find("unprivileged"), std::string::npos);
    }
  }
}

TEST_F(nfsrv_loop, UnprivilegedRetransmissionOfACachedCallIsRefused) {
  add_socket(SOCK_DGRAM);
  start_nfsd();
  nfs_privport = 1;
  // A version 3 REMOVE from port 800 is performed and its reply saved.
  Bytes remove3 = call_msg(600, 3, 12, [] {
    Bytes b = stale_fh(true);
    put(b, 1);
    put(b, 'x' << 24);
    return b;
  }());
  from_.sin_port = htons(800);
  ASSERT_EQ(exchange(remove3).size(), 1u);
  auto in_use = [] { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack) + uma_zone_in_use(zone_clust); };
  const int64_t before = in_use();
  // Its retransmission from port 2000 of the same host finds the saved
  // reply, but is refused as too weak; the copy the cache handed back is
  // not kept.
  from_.sin_port = htons(2000);
  std::vector<Bytes> got = exchange(remove3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(get(got[0], 2), 1u);  // MSG_DENIED
  EXPECT_EQ(get(got[0], 4), 5u);  // AUTH_TOOWEAK
  EXPECT_EQ(in_use(), before);
}

TEST_F(nfsrv_loop, ConnectionWithoutAPeerAddressIsUnprivileged) {
  // The script's connections give no peer address: with the check on,
  // their calls other than NULL are too weak.
  add_socket(SOCK_STREAM);
  start_nfsd();
  nfs_privport = 1;
  for (auto [proc, denied] : {std::pair{0u, false}, std::pair{1u, true}}) {
    SCOPED_TRACE(proc);
    std::vector<Bytes> got = exchange(marked(call_msg(900 + proc, 3, proc, proc == 0 ? Bytes{} : stale_fh(true))));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(get(got[0], 2), denied ? 1u : 0u);
    if (denied) EXPECT_EQ(get(got[0], 4), 5u);
  }
}

TEST_F(nfsrv_loop, DuplicateRequestsOverDatagrams) {
  add_socket(SOCK_DGRAM);
  start_nfsd();
  // A status-only version 2 REMOVE: its retransmission gets the saved
  // status; a version 3 REMOVE's gets the saved reply byte for byte; a
  // GETATTR is performed again.
  Bytes remove2 = call_msg(500, 2, 10, [] {
    Bytes b = stale_fh(false);
    put(b, 1);
    put(b, 'x' << 24);
    return b;
  }());
  Bytes remove3 = call_msg(501, 3, 12, [] {
    Bytes b = stale_fh(true);
    put(b, 1);
    put(b, 'x' << 24);
    return b;
  }());
  Bytes getattr = call_msg(502, 3, 1, stale_fh(true));
  struct dup_case {
    const char *name;
    const Bytes *msg;
    uint32_t proc;
    bool performed_again;
  };
  const dup_case cases[] = {
      {"v2 REMOVE", &remove2, NFSPROC_REMOVE, false},
      {"v3 REMOVE", &remove3, NFSPROC_REMOVE, false},
      {"GETATTR", &getattr, NFSPROC_GETATTR, true},
  };
  for (const dup_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> first = exchange(*c.msg);
    ASSERT_EQ(first.size(), 1u);
    const int32_t runs = nfsrvstats.srvrpccnt[c.proc];
    const int32_t hits = nfsrvstats.srvcache_nonidemdonehits;
    std::vector<Bytes> again = exchange(*c.msg);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], first[0]);
    EXPECT_EQ(nfsrvstats.srvrpccnt[c.proc] - runs, c.performed_again ? 1 : 0);
    EXPECT_EQ(nfsrvstats.srvcache_nonidemdonehits - hits, c.performed_again ? 0 : 1);
  }
  // Another client's call with the same xid is its own.
  from_.sin_addr.s_addr = htonl(0x0a540003);
  const int32_t runs = nfsrvstats.srvrpccnt[NFSPROC_REMOVE];
  ASSERT_EQ(exchange(remove3).size(), 1u);
  EXPECT_EQ(nfsrvstats.srvrpccnt[NFSPROC_REMOVE] - runs, 1);
}

TEST_F(nfsrv_loop, StreamRecordsAndNoCache) {
  add_socket(SOCK_STREAM);
  start_nfsd();
  Bytes null_call = call_msg(600, 3, 0, {});
  // A mark split over two segments, and a call in two fragments.
  Bytes m = marked(null_call);
  srv().calls.clear();
  srv().raw(Bytes(m.begin(), m.begin() + 2));
  run_all();
  EXPECT_TRUE(srv().calls.empty());
  std::vector<Bytes> got = exchange(Bytes(m.begin() + 2, m.end()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(get(got[0], 0), 600u);
  Bytes frags;
  put(frags, 8);
  frags.insert(frags.end(), null_call.begin(), null_call.begin() + 8);
  srv().calls.clear();
  srv().raw(frags);
  run_all();
  EXPECT_TRUE(srv().calls.empty()) << "fragments queue only at the last";
  Bytes last;
  put(last, 0x80000000u | static_cast<uint32_t>(null_call.size() - 8));
  last.insert(last.end(), null_call.begin() + 8, null_call.end());
  ASSERT_EQ(exchange(last).size(), 1u);
  // Calls on a stream are never cached: a REMOVE resent runs again.
  Bytes remove3 = marked(call_msg(601, 3, 12, [] {
    Bytes b = stale_fh(true);
    put(b, 1);
    put(b, 'x' << 24);
    return b;
  }()));
  ASSERT_EQ(exchange(remove3).size(), 1u);
  const int32_t runs = nfsrvstats.srvrpccnt[NFSPROC_REMOVE];
  ASSERT_EQ(exchange(remove3).size(), 1u);
  EXPECT_EQ(nfsrvstats.srvrpccnt[NFSPROC_REMOVE] - runs, 1);
  // Record sizes: 33,172 bytes is the largest call; a mark of 0 or one
  // beyond it tears the connection down, and the thread serves on.
  struct mark_case {
    uint32_t len;
    bool served;
  };
  for (const mark_case &c : {mark_case{33172, true}, mark_case{0, false}, mark_case{33173, false}}) {
    SCOPED_TRACE(c.len);
    add_socket(SOCK_STREAM);
    Bytes rec;
    put(rec, 0x80000000u | c.len);
    Bytes body = call_msg(700, 3, 0, {});
    body.resize(c.len, 0);
    rec.insert(rec.end(), body.begin(), body.end());
    std::vector<Bytes> got = exchange(rec);
    EXPECT_EQ(got.size(), c.served ? 1u : 0u);
    EXPECT_EQ(so_->so_upcall == nullptr, !c.served);
    EXPECT_EQ(nfsd_waiting, 1);
  }
}

TEST_F(nfsrv_loop, GatheredWritesAreAnsweredWhenTheTimerFindsThemDue) {
  // With the gate open, version 2 writes wait on the socket's gather queue;
  // once due, the timer hands the socket to a thread, which answers them.
  // (This clock's microseconds stand still: the test makes them due.)
  add_socket(SOCK_DGRAM);
  start_nfsd();
  notstarted = 0;
  Bytes args = stale_fh(false);
  for (uint32_t w : {0u, 0u, 0u, 4u, 0x61626364u}) put(args, w);
  srv().calls.clear();
  srv().raw(call_msg(800, 2, 8, args));
  srv().raw(call_msg(801, 2, 8, args));
  run_all();
  // A retransmission arriving while the first copy waits gets no reply of
  // its own and is not queued.
  srv().raw(call_msg(800, 2, 8, args));
  run_all();
  notstarted = 1;
  EXPECT_TRUE(srv().calls.empty()) << "held for the delay";
  struct nfsrv_socket *slp = nfssvc_sockhead.first();
  int queued = 0;
  mtx_lock(&nfsd_mtx);
  for (nfsrv_request *nd = gather_queue(slp).first(); nd != nullptr; nd = nfsrv_tq::next(nd), queued++)
    nd->nd_time = 0;
  mtx_unlock(&nfsd_mtx);
  EXPECT_EQ(queued, 2);
  nfsrv_timer(nullptr);
  run_all();
  ASSERT_EQ(srv().calls.size(), 2u);
  EXPECT_NE(srv().calls[0].xid, srv().calls[1].xid);
  for (const auto &c : srv().calls) {
    SCOPED_TRACE(c.xid);
    EXPECT_EQ(get(c.msg, 5), 0u);   // accepted
    EXPECT_EQ(get(c.msg, 6), 70u);  // STALE
  }
  EXPECT_TRUE(gather_queue(slp).empty());
}

TEST_F(nfsrv_loop, SystemCallFlagsRightsAndTheEnd) {
  const uint32_t none[2] = {0x001, 0};
  EXPECT_EQ(nfssvc(&thread0, none), ENXIO);
  // Not the superuser.
  struct ucred *saved = thread0.td_ucred;
  struct ucred *user = crdup(saved);
  user->cr_uid = 1000;
  thread0.td_ucred = user;
  const uint32_t serve[2] = {NFSSVC_NFSD, 0};
  EXPECT_EQ(nfssvc(&thread0, serve), EPERM);
  thread0.td_ucred = saved;
  crfree(user);

  add_socket(SOCK_DGRAM);
  start_nfsd();
  EXPECT_EQ(nfsrv_numnfsd, 1);
  EXPECT_EQ(nfsrv_modevent(nullptr, MOD_UNLOAD, nullptr), EBUSY);
  // A signal ends the idle thread's call with 0; as the last one, it
  // closes every socket.
  stop_nfsd();
  EXPECT_TRUE(nfsd_->done);
  EXPECT_EQ(nfsd_ret_, 0);
  EXPECT_EQ(nfsrv_numnfsd, 0);
  EXPECT_TRUE(nfssvc_sockhead.empty());
  EXPECT_EQ(numnfsrvcache, 0);
}

}  // namespace
