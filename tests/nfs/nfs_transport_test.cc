// Calls of the client against the scripted server (tests/peer/nfs_script.h)
// over datagrams and streams, on kernel threads whose clock only moves while
// every thread waits: a second of uptime and wall clock passes every hz
// ticks, the retransmission timer runs every 10 ticks (hz 1000).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "mbuf_zones.h"
#include "nfs_script.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_dir.h"
#include "nfsclient/nfs_node.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfs_vfsops.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "inet_start.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace {

// A control request between kernel buffers.
int old_to_buffer(struct sysctl_req *req, const void *p, size_t l) {
  // A copy is let in only if it fits whole, so oldidx never passes oldlen and the subtraction
  // cannot wrap. A piece that does not fit copies nothing and leaves the index where it was.
  if (req->oldlen - req->oldidx < l) return ENOMEM;
  memcpy(static_cast<char *>(req->oldptr) + req->oldidx, p, l);
  req->oldidx += l;
  return 0;
}
int new_from_buffer(struct sysctl_req *req, void *p, size_t l) {
  // The same rule for input: a request that brought fewer bytes than asked for fails with EINVAL,
  // and p is left untouched.
  if (req->newlen - req->newidx < l) return EINVAL;
  memcpy(p, static_cast<const char *>(req->newptr) + req->newidx, l);
  req->newidx += l;
  return 0;
}

using nfs_script::srv;

// A single callout that one_second arms again each time it fires; SetUp starts it and TearDown
// stops it.
struct callout second_callout;

// The "nfs server" messages go to the log: a buffer of the test's own, read
// back as text.
char log_area[16384];
struct msgbuf log_buf;
// Reading consumes the text, in pieces of up to 512 bytes, so a second call returns only what was
// logged since. The fixture's log() gathers the pieces for that reason.
std::string take_log() {
  std::string out;
  char chunk[512];
  int n;
  while ((n = msgbuf_getbytes(&log_buf, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

// Moves both clocks by one, wakes whoever sleeps on lbolt for the next second, and arms itself
// again hz ticks ahead. Without the last step the clocks would stand still after the first second.
void one_second(void *) {
  time_uptime++;
  time_second++;
  wakeup(&lbolt);
  callout_reset(&second_callout, hz, one_second, nullptr);
}

// Builds a mount, its nfsmount, a vnode and a node from plain members, so that client routines run
// without a real mount. A test picks a transport with use(), starts a request on its own thread
// with start_call(), moves the clock with wait_for() until the script has seen it, answers through
// srv(), and frees the reply with finish(). SetUp replaces kernel globals such as hz, the clocks
// and the message buffer, and TearDown puts them back.
class nfs_transport : public KernelThreads {
 protected:
  mount mnt_{};
  nfsmount nm_{};
  vnode vn_{};
  nfsnode np_{};
  struct mtx cred_mtx_{};
  uidinfo uid_{};
  ucred cred_{};
  int saved_hz_ = 0, saved_ticks_ = 0;
  time_t saved_uptime_ = 0, saved_second_ = 0;
  // Nothing wakes this address, so a sleep on it lasts its full time.
  int chan_ = 0;
  struct msgbuf *saved_msgbufp_ = nullptr;
  int saved_log_open_ = 0, saved_msgbufmapped_ = 0;
  std::string log_;  // what the log said so far

  // One call on a thread of its own.
  struct call {
    kthread *k = nullptr;
    // -1 until the request has returned, so an unfinished call cannot pass for a successful one.
    int err = -1;
    // Belongs to the test once the call is done; finish() frees it. It stays null when the call
    // ended without a reply.
    mbuf *mrep = nullptr;
    nfsm_dcursor d{};
    bool done = false;
  };

  void SetUp() override {
    KernelThreads::SetUp();
    mbuf_zones_start();
    // A static, because SetUp runs for every test but the client's tables are set up once per
    // program; later tests see the stored result.
    static bool once = [] { return nfs_init(nullptr) == 0; }();
    ASSERT_TRUE(once);
    if (fs_knlist.kl_lockfn == nullptr) knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr);
    nfs_script::start();
    saved_hz_ = hz;
    saved_ticks_ = nfs_ticks;
    saved_uptime_ = time_uptime;
    saved_second_ = time_second;
    // At hz 1000 a tick is a millisecond. With nfs_ticks 10 the retransmission timer counts in
    // units of 10 ms, so the nm_timeo of 100 set below is one second.
    hz = 1000;
    nfs_ticks = 10;
    time_uptime = 1000;
    time_second = 1000000;
    saved_msgbufp_ = msgbufp;
    saved_log_open_ = log_open;
    // The buffer is initialised before msgbufp points at it and before the log is marked as mapped
    // and open, so no message can land in an unprepared one.
    msgbuf_init(&log_buf, log_area, sizeof log_area);
    msgbufp = &log_buf;
    saved_msgbufmapped_ = msgbufmapped;
    msgbufmapped = 1;
    log_open = 1;
    callout_init(&second_callout, 0);
    callout_reset(&second_callout, hz, one_second, nullptr);

    mtx_init(&cred_mtx_, "cred", nullptr, MTX_DEF);
    // The uidinfo and the credential are members, not allocations. Each starts with a reference of
    // the fixture's own, so that balanced holds and releases by the client never bring the count
    // to zero.
    uid_.ui_ref = 1;
    uid_.ui_mtxp = &cred_mtx_;
    cred_.cr_ref = 1;
    cred_.cr_mtxp = &cred_mtx_;
    cred_.cr_ngroups = 1;
    cred_.cr_uidinfo = &uid_;
    mnt_.mnt_cred = &cred_;
    // The name that the "nfs server ..." messages print, which the log searches below look for.
    strcpy(mnt_.mnt_stat.f_mntfromname, "srv:/export");
    mnt_.mnt_data = &nm_;
    nm_.nm_mountp = &mnt_;
    nm_.nm_flag = NFSMNT_NFSV3;
    nm_.nm_nam = nfs_script::address();
    nm_.nm_rsize = nm_.nm_wsize = nm_.nm_readdirsize = 8192;
    nm_.nm_retry = 10;
    nm_.nm_timeo = 100;
    // Seconds of silence before the first "not responding" message, then seconds between repeats:
    // with 12 and 30, a call unanswered from the start is reported after 12 seconds and again 30
    // seconds later.
    nm_.nm_tprintf_initial_delay = 12;
    nm_.nm_tprintf_delay = 30;
    mtx_init(&nm_.nm_nfstcpstate.rs_mtx, "NFS/TCP state lock", nullptr, MTX_DEF);
    vn_.v_mount = &mnt_;
    vn_.v_type = VREG;
    vn_.v_data = &np_;
    np_.n_vnode = &vn_;
    // 28 bytes fit the node's own array, so nothing has to be allocated or freed for the handle.
    np_.n_fhp = np_.n_fh;
    np_.n_fhsize = 28;
    // Bytes 0xa0 to 0xbb. args_of() finds the handle in a sent message by its length and by its
    // first and last byte, so a change here has to be made there as well.
    for (int i = 0; i < 28; i++) np_.n_fh[i] = static_cast<uint8_t>(0xa0 + i);
  }
  void TearDown() override {
    // The connection goes first, while the clock still runs and all members are still in place.
    nfs_disconnect(&nm_);
    nfs_free_cookies(&np_);  // the case's node is never reclaimed, which frees them
    // Both callouts are globals that outlive the fixture, so they are stopped before the mount
    // they were armed for is gone.
    callout_stop(&second_callout);
    callout_stop(&nfs_callout);
    mtx_destroy(&nm_.nm_nfstcpstate.rs_mtx);
    hz = saved_hz_;
    nfs_ticks = saved_ticks_;
    time_uptime = saved_uptime_;
    time_second = saved_second_;
    msgbufp = saved_msgbufp_;
    msgbufmapped = saved_msgbufmapped_;
    log_open = saved_log_open_;
    KernelThreads::TearDown();
  }

  // Any type other than stream and datagram gets the script's sequenced-packet protocol. A failed
  // assertion leaves only this function, not the test that called it.
  void use(int sotype) {
    nm_.nm_sotype = sotype;
    nm_.nm_soproto = sotype == SOCK_STREAM ? nfs_script::kStream
                     : sotype == SOCK_DGRAM ? nfs_script::kDgram
                                            : nfs_script::kSeqpacket;
    // Datagram mounts connect at mount time, streams at their first call.
    if (sotype == SOCK_DGRAM) ASSERT_EQ(nfs_connect(&nm_, nullptr), 0);
  }

  // nfs_request sleeps until an answer that the test itself has to give, hence the separate
  // thread. The thread writes into `c` by reference, so a test must see c.done before `c` goes out
  // of scope. The request body is a single word.
  void start_call(call &c, int proc) {
    c.k = spawn(100, [this, &c, proc] {
      mbuf *body = m_getone(M_WAITOK, MT_DATA);
      txdr_put(mtod(body, uint8_t *), 0x5eed);
      body->m_len = 4;
      c.err = nfs_request(&vn_, body, proc, curthread, &cred_, &c.mrep, &c.d);
      // Set last, so a test that sees it can rely on the error, the reply and the cursor being
      // final.
      c.done = true;
    });
  }
  // Also fits a call that got no reply, since m_freem ignores a null chain. Clearing the pointer
  // keeps a second finish() from freeing the chain twice.
  void finish(call &c) {
    m_freem(c.mrep);
    c.mrep = nullptr;
  }

  // Lets the clock run, 10 ticks at a time, until `cond` holds or
  // `seconds` have passed; false then.
  template <typename F>
  bool wait_for(F cond, int seconds = 120) {
    // One round is 10 ticks, so 100 rounds make a second at hz 1000 and the default of 120 seconds
    // is 12000 rounds. The condition is tried before the sleep, so one that already holds costs no
    // clock time.
    for (int n = 0; n < seconds * 100; n++) {
      run_all();
      if (cond()) return true;
      (void)tsleep(&chan_, PZERO, "wait", 10);
    }
    // The last sleep may have made threads ready, so they get one more turn before the final
    // answer.
    run_all();
    return cond();
  }
  // Adds what was logged since the last call to what came before, so a search covers the whole
  // test and not only the newest text.
  const std::string &log() {
    log_ += take_log();
    return log_;
  }
  // Counts the messages the script recorded since its list was last cleared, retransmissions
  // included.
  size_t sent() const { return srv().calls.size(); }
};

TEST_F(nfs_transport, RepliesEndCallsWithTheirStatusOverBothTransports) {
  for (int sotype : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(sotype == SOCK_DGRAM ? "datagram" : "stream");
    // Dropping the connection and starting the script afresh makes the connection count at the end
    // of the loop belong to this transport alone.
    nfs_disconnect(&nm_);
    nfs_script::start();
    use(sotype);
    struct {
      uint32_t status;
      int err;
      // An error status still hands the reply to the caller, marked with NFSERR_RETERR, because
      // results such as attributes can follow the status.
      bool reply_kept;
    } const cases[] = {{0, 0, true}, {13, 13 | static_cast<int>(NFSERR_RETERR), true}};  // 13: access denied
    for (const auto &cs : cases) {
      call c;
      start_call(c, NFSPROC_GETATTR);
      ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
      const auto got = srv().calls.back();
      EXPECT_EQ(got.proc, static_cast<uint32_t>(NFSPROC_GETATTR));
      int32_t unexpected = nfsstats.rpcunexpected;
      // The id matches no waiting request, so the reply is counted as unexpected and the call
      // keeps waiting for its own.
      srv().reply(got.xid + 1, 0);  // nobody's
      EXPECT_EQ(nfsstats.rpcunexpected, unexpected + 1);
      srv().reply(got.xid, cs.status, nfs_script::word(0xfeedf00d));
      ASSERT_TRUE(wait_for([&] { return c.done; }));
      EXPECT_EQ(c.err, cs.err);
      ASSERT_EQ(c.mrep != nullptr, cs.reply_kept);
      auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(4, &c.d));
      ASSERT_NE(tl, nullptr);
      EXPECT_EQ(fxdr_get(tl), 0xfeedf00du) << "the cursor stands after the status";
      // A late duplicate finds no call any more.
      srv().reply(got.xid, 0);
      EXPECT_EQ(nfsstats.rpcunexpected, unexpected + 2);
      finish(c);
      // The next case waits for sent() >= 1, which would hold at once if the old message were
      // still listed.
      srv().calls.clear();
    }
    EXPECT_EQ(srv().connects, 1) << "one connection serves every call";
  }
}

TEST_F(nfs_transport, DatagramSilenceIsResentByTheTimerAfterTheClassTimeout) {
  use(SOCK_DGRAM);
  struct {
    int proc;
    int units;  // a fresh mount's time-out of the class
  } const cases[] = {{NFSPROC_GETATTR, 100}, {NFSPROC_READ, 101}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.proc);
    ASSERT_EQ(nfs_connect(&nm_, nullptr), 0);  // fresh estimators
    srv().calls.clear();
    call c;
    start_call(c, cs.proc);
    ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
    int sent_at = ticks;
    int32_t retries = nfsstats.rpcretries;
    ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
    int waited = ticks - sent_at;
    // Resent at the timer run after the counter passed the time-out.
    EXPECT_GE(waited, cs.units * nfs_ticks);
    // For GETATTR the window is 1000 to 1030 ticks: 100 units of 10 ticks, two more timer runs,
    // and the 10-tick step in which wait_for looks.
    EXPECT_LE(waited, (cs.units + 2) * nfs_ticks + 10);
    // With the same id, an answer to either copy ends the call.
    EXPECT_EQ(srv().calls[1].xid, srv().calls[0].xid) << "a retransmission keeps its id";
    EXPECT_EQ(nfsstats.rpcretries, retries + 1);
    srv().reply(srv().calls[0].xid, 0);
    ASSERT_TRUE(wait_for([&] { return c.done; }));
    EXPECT_EQ(c.err, 0);
    finish(c);
  }
}

TEST_F(nfs_transport, SoftMountGivesUpAtTheFourthExpiryAndSaysNotResponding) {
  use(SOCK_DGRAM);
  nm_.nm_flag |= NFSMNT_SOFT;
  // Allows three retransmissions; the expiry after the third ends the call.
  nm_.nm_retry = 3;
  time_t started = time_uptime;
  call c;
  start_call(c, NFSPROC_GETATTR);
  // The limit is in seconds of the test's clock, not of real time, so it can be generous.
  ASSERT_TRUE(wait_for([&] { return c.done; }, 600));
  EXPECT_EQ(c.err, ETIMEDOUT);
  EXPECT_EQ(sent(), 4u) << "the call and three retransmissions";
  EXPECT_EQ(c.mrep, nullptr);
  // Back-off doubles the waits: 1 + 2 + 4 + 8 s and more before giving up.
  EXPECT_GE(time_uptime - started, 14);
  EXPECT_NE(log().find("nfs server srv:/export: not responding"), std::string::npos) << log();
}

TEST_F(nfs_transport, NotRespondingNoEarlierThan12SecondsThenAliveAgain) {
  use(SOCK_DGRAM);
  time_t started = time_uptime;
  // The mount is not soft, so the call never gives up by itself and silence only produces messages
  // until the reply below.
  call c;
  start_call(c, NFSPROC_GETATTR);
  ASSERT_TRUE(wait_for([&] { return log().find("not responding") != std::string::npos; }, 200));
  EXPECT_GE(time_uptime - started, 12);
  // One second of slack: time_uptime moves in whole seconds and the message comes from a timer
  // run.
  EXPECT_LE(time_uptime - started, 13);
  EXPECT_EQ(log().find("is alive again"), std::string::npos);
  time_t first = time_uptime;
  // The next one comes when 30 s have passed since.
  ASSERT_TRUE(wait_for([&] { return log().find("not responding") != log().rfind("not responding"); }, 200));
  EXPECT_GE(time_uptime - first, 30);
  EXPECT_LE(time_uptime - first, 31);
  // The state bit is set for as long as the server counts as silent; the reply has to clear it, as
  // checked further down.
  EXPECT_TRUE(nm_.nm_state & NFSSTA_TIMEO);
  // By now the request has gone out several times, always under its first id, so the first
  // recorded message supplies the id to answer.
  srv().reply(srv().calls[0].xid, 0);
  ASSERT_TRUE(wait_for([&] { return c.done; }));
  EXPECT_EQ(c.err, 0);
  std::string out = log();
  EXPECT_NE(out.find("nfs server srv:/export: is alive again"), std::string::npos) << out;
  EXPECT_LT(out.find("not responding"), out.find("is alive again")) << out;
  EXPECT_FALSE(nm_.nm_state & NFSSTA_TIMEO);
  finish(c);
}

TEST_F(nfs_transport, JukeboxWaitsTenSecondsAndResendsUnderANewId) {
  use(SOCK_DGRAM);
  call c;
  start_call(c, NFSPROC_GETATTR);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  time_t answered = time_second;
  // The status asks the client to come back later. The caller does not see it: the client waits
  // and asks again on its own.
  srv().reply(srv().calls[0].xid, NFSERR_TRYLATER);
  ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
  EXPECT_GE(time_second - answered, 10);
  EXPECT_LE(time_second - answered, 11);
  EXPECT_NE(srv().calls[1].xid, srv().calls[0].xid);
  srv().reply(srv().calls[0].xid, 0);  // the old id is over
  // Gives the threads a turn without letting the clock advance by a wait, enough for the late
  // reply to be looked at and dropped.
  run_all();
  EXPECT_FALSE(c.done);
  srv().reply(srv().calls[1].xid, 0);
  ASSERT_TRUE(wait_for([&] { return c.done; }));
  EXPECT_EQ(c.err, 0);
  finish(c);
}

TEST_F(nfs_transport, ImpossibleMarksReconnectAndResendEveryCall) {
  // Neither length is accepted for a record. A stream has no other way to find the next record, so
  // a bad mark costs the connection.
  for (uint32_t len : {0u, 33173u}) {
    SCOPED_TRACE(len);
    nfs_disconnect(&nm_);
    nfs_script::start();
    use(SOCK_STREAM);
    call a, b;
    start_call(a, NFSPROC_GETATTR);
    start_call(b, NFSPROC_READ);
    ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
    EXPECT_EQ(srv().connects, 1);
    uint32_t xa = srv().calls[0].xid, xb = srv().calls[1].xid;
    // The counter is global and keeps running across tests, so only its growth is checked.
    int reconnects = nfs_reconnects;
    // From here sent() counts only what is sent again; both ids were saved just above.
    srv().calls.clear();
    // Only the four bytes of a record mark: the top bit marks the last fragment, the other 31 bits
    // hold the length.
    srv().raw(nfs_script::word(0x80000000u | len));
    ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
    EXPECT_EQ(srv().connects, 2);
    EXPECT_EQ(nfs_reconnects, reconnects + 1);
    // The ids are collected and searched because the order in which the calls are sent again is
    // not part of the check.
    std::vector<uint32_t> again;
    for (const auto &cl : srv().calls) again.push_back(cl.xid);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_NE(std::find(again.begin(), again.end(), xa), again.end());
    EXPECT_NE(std::find(again.begin(), again.end(), xb), again.end());
    // Answered in the opposite order of the first sending: replies are matched by id, not by
    // position.
    srv().reply(xb, 0);
    srv().reply(xa, 0);
    ASSERT_TRUE(wait_for([&] { return a.done && b.done; }));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(b.err, 0);
    finish(a);
    finish(b);
  }
}

TEST_F(nfs_transport, SequencedPacketTimeoutResendsOnTheSameConnection) {
  use(SOCK_SEQPACKET);
  call c;
  start_call(c, NFSPROC_GETATTR);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  EXPECT_EQ(srv().connects, 1) << "connected at the first call";
  // The time-out wakes the requester to send again; it must not come back
  // without a reply.
  ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
  EXPECT_FALSE(c.done);
  // Unlike a broken record mark, a time-out costs neither the id nor the connection, so a reply to
  // the first copy still ends the call.
  EXPECT_EQ(srv().calls[1].xid, srv().calls[0].xid);
  EXPECT_EQ(srv().connects, 1);
  srv().reply(srv().calls[0].xid, 0);
  ASSERT_TRUE(wait_for([&] { return c.done; }));
  EXPECT_EQ(c.err, 0);
  finish(c);
}

TEST_F(nfs_transport, BufferReservationBySocketType) {
  int saved = nfs_bufpackets;
  struct {
    // The packet count is kept between 2 and 64, so 100 counts as 64 and 1 as 2. Each packet
    // reserves the 8192-byte transfer size plus 404 bytes, or 408 on a stream, the difference
    // being the size of a record mark.
    int sotype, packets;
    u_int snd, rcv;
  } const cases[] = {
      {SOCK_DGRAM, 4, 4 * (8192 + 404), 4 * (8192 + 404)},
      {SOCK_DGRAM, 100, 64 * (8192 + 404), 64 * (8192 + 404)},
      {SOCK_DGRAM, 1, 2 * (8192 + 404), 2 * (8192 + 404)},
      {SOCK_STREAM, 4, 4 * (8192 + 408), 4 * (8192 + 408)},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.packets);
    nfs_bufpackets = cs.packets;
    nm_.nm_sotype = cs.sotype;
    nm_.nm_soproto = cs.sotype == SOCK_STREAM ? nfs_script::kStream : nfs_script::kDgram;
    ASSERT_EQ(nfs_connect(&nm_, nullptr), 0);
    EXPECT_EQ(nm_.nm_so->so_snd.sb_hiwat, cs.snd);
    EXPECT_EQ(nm_.nm_so->so_rcv.sb_hiwat, cs.rcv);
    // Both time-outs are in ticks, so they depend on the hz that SetUp put in place before the
    // connect.
    EXPECT_EQ(nm_.nm_so->so_rcv.sb_timeo, 12 * hz);
    EXPECT_EQ(nm_.nm_so->so_snd.sb_timeo, 5 * hz);
    // Incoming data is taken by an upcall from the socket, so no requester has to sit in a
    // receive.
    EXPECT_TRUE(nm_.nm_so->so_rcv.sb_flags & SB_UPCALL);
    EXPECT_EQ(nm_.nm_cwnd, 4096);
    // The estimator starts at eight times nm_timeo, here 800.
    EXPECT_EQ(nm_.nm_srtt[2], 8 * 100);
    // Each row has to start without a socket, so that the reservations belong to its own connect.
    nfs_disconnect(&nm_);
    EXPECT_EQ(nm_.nm_so, nullptr);
  }
  nfs_bufpackets = saved;
}

TEST_F(nfs_transport, FsinfoLowersTheMountsSizesTable) {
  use(SOCK_DGRAM);
  // Largest and preferred read, read multiple, largest and preferred write,
  // write multiple, preferred directory read, then the largest file size.
  struct {
    const char *name;
    uint32_t status;
    // Preferred sizes lower the mount's size and are rounded up to 512: 4000 gives 4096 and 1000
    // gives 1024. Largest sizes are a cap and are rounded down: 3000 gives 2560 and 1000 gives
    // 512, but 300, less than one unit, stays 300. The largest read also caps directory reads,
    // there without rounding: 3000.
    uint32_t rtmax, rtpref, wtmax, wtpref, dtpref;
    // 0 leaves the mount's own limit of 1 << 40 in place; a smaller value such as 1 << 33 replaces
    // it.
    uint64_t maxfile;
    // What the mount holds afterwards. Read and write sizes start at 8192, so larger offers change
    // nothing, and a failed call leaves all four values as they were.
    int error, rsize, wsize, readdirsize;
    uint64_t maxfilesize;
  } const cases[] = {
      {"preferred write 4000", 0, 65536, 65536, 65536, 4000, 65536, 0, 0, 8192, 4096, 8192, 1ull << 40},
      {"largest write 300", 0, 65536, 65536, 300, 65536, 65536, 0, 0, 8192, 300, 8192, 1ull << 40},
      {"largest write 1000", 0, 65536, 65536, 1000, 65536, 65536, 0, 0, 8192, 512, 8192, 1ull << 40},
      {"preferred read 1000", 0, 65536, 1000, 65536, 65536, 65536, 0, 0, 1024, 8192, 8192, 1ull << 40},
      {"largest read 3000 caps directories too", 0, 3000, 65536, 65536, 65536, 65536, 0, 0, 2560, 8192, 3000,
       1ull << 40},
      {"preferred directory 5000", 0, 65536, 65536, 65536, 65536, 5000, 0, 0, 8192, 8192, 8192, 1ull << 40},
      {"preferred directory 100 is too small", 0, 65536, 65536, 65536, 65536, 100, 0, 0, 8192, 8192, 8192,
       1ull << 40},
      {"larger sizes change nothing", 0, 65536, 65536, 65536, 65536, 65536, 0, 0, 8192, 8192, 8192, 1ull << 40},
      {"smaller largest file", 0, 65536, 65536, 65536, 65536, 65536, 1ull << 33, 0, 8192, 8192, 8192, 1ull << 33},
      {"server error", 13, 0, 0, 0, 0, 0, 0, 13, 8192, 8192, 8192, 1ull << 40},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    nm_.nm_rsize = nm_.nm_wsize = 8192;
    // Only this row starts above 8192. Its expected result is 8192, which could not be told from
    // an unchanged size if it started there.
    nm_.nm_readdirsize = cs.dtpref == 5000 ? 16384 : 8192;
    nm_.nm_maxfilesize = 1ull << 40;
    // Cleared for each row, so the bit checked below was set by this row's call.
    nm_.nm_state &= ~NFSSTA_GOTFSINFO;
    srv().calls.clear();
    srv().on_call = [&](const nfs_script::call &c) {
      // The word says that no attributes follow. An error reply ends after it; the sizes come only
      // with status 0.
      nfs_script::Bytes body = nfs_script::word(0);  // no attributes
      if (cs.status == 0) {
        // Twelve words in the order listed above the table; the 64-bit file size takes two of
        // them, high word first.
        for (uint32_t w : {cs.rtmax, cs.rtpref, 512u, cs.wtmax, cs.wtpref, 512u, cs.dtpref,
                           static_cast<uint32_t>(cs.maxfile >> 32), static_cast<uint32_t>(cs.maxfile), 0u, 1u,
                           0x1bu}) {
          auto b = nfs_script::word(w);
          body.insert(body.end(), b.begin(), b.end());
        }
      }
      srv().reply(c.xid, cs.status, body);
    };
    int err = -1;
    kthread *k = spawn(100, [&] { err = nfs_fsinfo(&nm_, &vn_, &cred_, curthread); });
    ASSERT_TRUE(wait_for([&] { return k->done; }));
    EXPECT_EQ(err, cs.error);
    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(srv().calls[0].proc, static_cast<uint32_t>(NFSPROC_FSINFO));
    // The body is the handle: its length, then its bytes.
    const auto &msg = srv().calls[0].msg;
    // The call ends with four bytes of length and 28 of handle, 32 together. 28 is a multiple of
    // four, so no padding comes after.
    ASSERT_GE(msg.size(), 32u);
    EXPECT_EQ(nfs_script::Bytes(msg.end() - 32, msg.end() - 28), nfs_script::word(28));
    EXPECT_EQ(msg.back(), 0xa0 + 27);
    EXPECT_EQ(nm_.nm_rsize, cs.rsize);
    EXPECT_EQ(nm_.nm_wsize, cs.wsize);
    EXPECT_EQ(nm_.nm_readdirsize, cs.readdirsize);
    EXPECT_EQ(nm_.nm_maxfilesize, cs.maxfilesize);
    EXPECT_EQ((nm_.nm_state & NFSSTA_GOTFSINFO) != 0, cs.error == 0);
    // The largest of the read size, the write size and 4096. In each row here one of the first two
    // is still 8192, so that is the value expected.
    if (cs.error == 0) EXPECT_EQ(mnt_.mnt_stat.f_iosize, static_cast<uint64_t>(std::max(cs.rsize, std::max(cs.wsize, 4096))));
  }
}

TEST_F(nfs_transport, ControlEntryQueriesAndSetsTheNotRespondingDelay) {
  // Builds a control request whose copy functions work between kernel buffers. A null `out` of
  // length 0 asks for nothing back, and a null `in` of length 0 sets nothing.
  auto request = [](void *out, size_t outlen, const void *in, size_t inlen) {
    sysctl_req req = {};
    req.td = curthread;
    req.oldptr = out;
    req.oldlen = outlen;
    req.oldfunc = old_to_buffer;
    req.newptr = in;
    req.newlen = inlen;
    req.newfunc = new_from_buffer;
    return req;
  };
  vfsquery vq;
  for (bool timed_out : {false, true}) {
    nm_.nm_state = timed_out ? NFSSTA_TIMEO : 0;
    // Filled with ones so that the zero checked in vq_spare must have been written by the query.
    memset(&vq, 0xff, sizeof vq);
    sysctl_req q = request(&vq, sizeof vq, nullptr, 0);
    EXPECT_EQ(nfs_sysctl(&mnt_, VFS_CTL_QUERY, &q), 0);
    EXPECT_EQ(vq.vq_flags, timed_out ? VQ_NOTRESP : 0u);
    EXPECT_EQ(vq.vq_spare[30], 0u);
  }
  int got = 0, set = -5;
  sysctl_req r = request(&got, sizeof got, nullptr, 0);
  EXPECT_EQ(nfs_sysctl(&mnt_, VFS_CTL_TIMEO, &r), 0);
  EXPECT_EQ(got, 12);
  // A request that only sets. The -5 is stored as 0, while the 20 sent later is stored as it is.
  sysctl_req w = request(nullptr, 0, &set, sizeof set);
  EXPECT_EQ(nfs_sysctl(&mnt_, VFS_CTL_TIMEO, &w), 0);
  EXPECT_EQ(nm_.nm_tprintf_initial_delay, 0) << "a negative delay is none";
  set = 20;
  w = request(nullptr, 0, &set, sizeof set);
  EXPECT_EQ(nfs_sysctl(&mnt_, VFS_CTL_TIMEO, &w), 0);
  EXPECT_EQ(nm_.nm_tprintf_initial_delay, 20);
  sysctl_req other = request(&got, sizeof got, nullptr, 0);
  EXPECT_EQ(nfs_sysctl(&mnt_, 0x10003, &other), EOPNOTSUPP);
}

TEST_F(nfs_transport, ConnectFailuresLeaveNoSocket) {
  nm_.nm_sotype = SOCK_DGRAM;
  nm_.nm_soproto = nfs_script::kDgram;
  // A connect that fails has to close the socket it had already made, so the count must return to
  // this value after each failure.
  int open = numopensockets;
  // The script's protocols take no options: binding to a route table fails
  // the connect.
  nm_.nm_rtblidx = 2;
  EXPECT_NE(nfs_connect(&nm_, nullptr), 0);
  EXPECT_EQ(nm_.nm_so, nullptr);
  EXPECT_EQ(numopensockets, open);
  // Back to the default table, so the next failure comes from NFSMNT_NOCONN alone.
  nm_.nm_rtblidx = 0;
  // A connection-oriented protocol cannot be left unconnected.
  nm_.nm_sotype = SOCK_STREAM;
  nm_.nm_soproto = nfs_script::kStream;
  nm_.nm_flag |= NFSMNT_NOCONN;
  EXPECT_EQ(nfs_connect(&nm_, nullptr), ENOTCONN);
  EXPECT_EQ(nm_.nm_so, nullptr);
  EXPECT_EQ(numopensockets, open);
  EXPECT_EQ(srv().connects, 0);
  // A reserved port is asked only of families that have them.
  nm_.nm_flag = NFSMNT_NFSV3 | NFSMNT_RESVPORT;
  EXPECT_EQ(nfs_connect(&nm_, nullptr), 0);
  EXPECT_EQ(srv().connects, 1);
}

TEST_F(nfs_transport, RefusedDatagramSendIsLeftToTheTimer) {
  use(SOCK_DGRAM);
  // One send is refused. The error must not reach the caller: the wait below lasts until a message
  // gets through, and the call then ends normally.
  srv().sends_refused = 1;
  call c;
  start_call(c, NFSPROC_GETATTR);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  srv().reply(srv().calls[0].xid, 0);
  ASSERT_TRUE(wait_for([&] { return c.done; }));
  EXPECT_EQ(c.err, 0);
  finish(c);
}

TEST_F(nfs_transport, SigintEndsACallOfAnInterruptibleMount) {
  use(SOCK_DGRAM);
  nm_.nm_flag |= NFSMNT_INT;
  call c;
  start_call(c, NFSPROC_GETATTR);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  EXPECT_FALSE(c.done);
  // tdsignal is called with the process lock held.
  PROC_LOCK(&c.k->p);
  tdsignal(&c.k->td, SIGINT, 0);
  PROC_UNLOCK(&c.k->p);
  // Five seconds instead of the usual limit: the signal has to cut the wait short and not merely
  // be noticed at some later time-out.
  ASSERT_TRUE(wait_for([&] { return c.done; }, 5));
  EXPECT_EQ(c.err, EINTR);
  EXPECT_EQ(c.mrep, nullptr);
}

// The data calls against the script's datagrams: each call's arguments
// stand after the node's 28-byte handle.
class nfs_data : public nfs_transport {
 protected:
  using Bytes = nfs_script::Bytes;
  Bytes file_;  // what the server holds

  void SetUp() override {
    nfs_transport::SetUp();
    // An assertion that fails in the base SetUp returns only from that function, so its failure
    // has to be looked at here before the mount is used.
    if (HasFatalFailure()) return;
    use(SOCK_DGRAM);
    // The last allowed byte offset; the read that would cross it is refused with EFBIG.
    nm_.nm_maxfilesize = (uint64_t{1} << 40) - 1;
  }
  // Appends one word, high byte first.
  static void put(Bytes &b, uint32_t w) {
    Bytes x = nfs_script::word(w);
    b.insert(b.end(), x.begin(), x.end());
  }
  // The reverse of put(). It does not check the length, so four bytes must exist from `at` on.
  static uint32_t get(const Bytes &b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
  }
  // Where a call's arguments start: after the handle's length word and bytes.
  static size_t args_of(const Bytes &msg) {
    // Searches for the handle because the RPC header before it has no fixed length. A match needs
    // the length word 28, 0xa0 as first byte and 0xbb as last; a length word at offset 100 gives
    // 132. The bound keeps all 32 bytes inside the message, and a message without the handle
    // yields its own size.
    for (size_t i = 0; i + 4 + 28 <= msg.size(); i++)
      if (get(msg, i) == 28 && msg[i + 4] == 0xa0 && msg[i + 4 + 27] == 0xa0 + 27) return i + 4 + 28;
    return msg.size();
  }
  static void put_data(Bytes &b, const uint8_t *p, size_t n) {
    put(b, static_cast<uint32_t>(n));
    b.insert(b.end(), p, p + n);
    // Pads to a multiple of four, as XDR asks: 5 bytes get 3 zeros, 8 bytes get none.
    b.resize(b.size() + ((4 - n % 4) % 4), 0);
  }
  // Runs `body` on a thread of its own until it ends.
  template <typename F>
  void run(F body) {
    // The client call sleeps until its reply is handled, so it needs its own thread while this one
    // moves the clock. Results come back through what the lambda captured and may be read once
    // run() has returned.
    bool done = false;
    spawn(100, [&] {
      body();
      done = true;
    });
    ASSERT_TRUE(wait_for([&] { return done; }));
  }
  // The uio points at the caller's iovec, which therefore has to outlive the transfer. SEG_SYS
  // marks the buffer as kernel memory. Afterwards `remaining` holds what was not transferred, from
  // which the tests work out how much was.
  static struct uio sys_uio(struct iovec *iov, void *base, size_t len, int64_t off, enum uio_rw rw) {
    *iov = {base, static_cast<uint32_t>(len)};
    struct uio u = {};
    u.vectors = iov;
    u.vector_count = 1;
    u.offset = off;
    u.remaining = static_cast<int32_t>(len);
    u.space = SEG_SYS;
    u.rw = rw;
    return u;
  }
};

TEST_F(nfs_data, ReadsGoInReadSizedCallsUntilTheServersEnd) {
  file_.resize(12000);
  for (size_t i = 0; i < file_.size(); i++) file_[i] = static_cast<uint8_t>(i * 13 + 1);
  struct row {
    const char *what;
    int64_t offset;
    size_t want;
    int data_slack;  // bytes the server claims beyond the read size
    // The EFBIG row is refused before anything is sent, since offset plus length passes
    // nm_maxfilesize; that is why its list of counts is empty.
    int err;
    std::vector<uint32_t> counts;  // asked by each call
    // First row: 20000 bytes from offset 100. The first call brings 8192 and moves to 8292; the
    // second asks for 8192 and gets the 3708 left before 12000, together 11900.
    size_t got;
  } const rows[] = {
      {"two calls, the second at the end", 100, 20000, 0, 0, {8192, 8192}, 11900},
      {"inside the file", 0, 5000, 0, 0, {5000}, 5000},
      {"past the largest file size", (int64_t{1} << 40) - 10, 20, 0, EFBIG, {}, 0},
      {"a data length above the read size", 0, 8192, 4, EBADRPC, {8192}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    srv().calls.clear();
    std::vector<uint32_t> counts;
    srv().on_call = [&](const nfs_script::call &c) {
      size_t a = args_of(c.msg);
      uint64_t off = uint64_t{get(c.msg, a)} << 32 | get(c.msg, a + 4);
      uint32_t count = get(c.msg, a + 8);
      counts.push_back(count);
      // An offset at or past the end gives 0 bytes; without that case the unsigned subtraction
      // would wrap to a huge length.
      size_t n = off >= file_.size() ? 0 : std::min<size_t>(count, file_.size() - off);
      Bytes body;
      put(body, 0);  // no attributes
      put(body, static_cast<uint32_t>(n));
      // The end flag stops the client: in the first row 8100 bytes are still wanted after the
      // second call, but no third one is sent.
      put(body, off + n >= file_.size() ? 1 : 0);
      if (r.data_slack != 0) {
        // The bytes claimed are really there, 8196 of them for a read of 8192, so the length alone
        // is what makes the reply unacceptable.
        put(body, count + static_cast<uint32_t>(r.data_slack));
        body.resize(body.size() + count + static_cast<size_t>(r.data_slack), 0);
      } else {
        put_data(body, file_.data() + off, n);
      }
      srv().reply(c.xid, 0, body);
    };
    Bytes out(r.want, 0xee);
    struct iovec iov;
    struct uio u = sys_uio(&iov, out.data(), out.size(), r.offset, DIR_READ);
    int err = -1;
    run([&] { err = nfs_readrpc(&vn_, &u, &cred_); });
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(counts, r.counts);
    // What a failed read leaves in the uio is not part of this check.
    if (r.err != 0) continue;
    EXPECT_EQ(static_cast<size_t>(r.want - static_cast<size_t>(u.remaining)), r.got);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(r.got), file_.begin() + r.offset));
  }
}

TEST_F(nfs_data, ShortWritesAreSentAgainAndANewVerifierAsksForACommit) {
  // With no verifier known, the first reply only supplies one; the change that asks for a commit
  // is the one between the first and the second reply.
  nm_.nm_state &= ~NFSSTA_HASWRITEVERF;
  Bytes data(9000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 5);
  // Hides the fixture's sent() inside this test, which counts calls through `writes` instead.
  struct sent {
    uint64_t off;
    uint32_t count, stable;
    Bytes bytes;
  };
  std::vector<sent> writes;
  // The server takes 100 bytes of the first call, then all; its verifier
  // changes after the first answer; it keeps what it is sent unstable.
  srv().on_call = [&](const nfs_script::call &c) {
    size_t a = args_of(c.msg);
    // The arguments after the handle: the offset in two words, the count, the commitment asked
    // for, and then the data with its length word at 16 and its bytes from 20.
    sent w{uint64_t{get(c.msg, a)} << 32 | get(c.msg, a + 4), get(c.msg, a + 8), get(c.msg, a + 12), {}};
    uint32_t len = get(c.msg, a + 16);
    w.bytes.assign(c.msg.begin() + static_cast<long>(a + 20), c.msg.begin() + static_cast<long>(a + 20 + len));
    writes.push_back(w);
    Bytes body;
    put(body, 0);  // no attributes before
    put(body, 0);  // nor after
    put(body, writes.size() == 1 ? 100 : len);
    // Less than the FILESYNC the caller asks for, so the mode handed back has to drop to it.
    put(body, NFSV3WRITE_UNSTABLE);
    put(body, 0x7e57);
    // The second word of the verifier: 1 in the first reply, 2 from then on.
    put(body, writes.size() == 1 ? 1 : 2);
    srv().reply(c.xid, 0, body);
  };
  struct iovec iov;
  // 9000 bytes from offset 4096: the first call offers 8192 and 100 are taken, the second offers
  // 8192 from 4196, and the third carries the last 708 from 12388.
  struct uio u = sys_uio(&iov, data.data(), data.size(), 4096, DIR_WRITE);
  int err = -1, iomode = NFSV3WRITE_FILESYNC, must_commit = -1;
  run([&] { err = nfs_writerpc(&vn_, &u, &cred_, &iomode, &must_commit); });
  ASSERT_EQ(err, 0);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].off, 4096u);
  EXPECT_EQ(writes[0].count, 8192u);
  EXPECT_EQ(writes[0].stable, static_cast<uint32_t>(NFSV3WRITE_FILESYNC));
  EXPECT_EQ(writes[1].off, 4196u) << "from where the server stopped";
  EXPECT_EQ(writes[1].count, 8192u);
  EXPECT_TRUE(std::equal(writes[1].bytes.begin(), writes[1].bytes.end(), data.begin() + 100));
  EXPECT_EQ(writes[2].off, 4196u + 8192u);
  EXPECT_EQ(writes[2].count, 9000u - 100 - 8192);
  EXPECT_EQ(u.remaining, 0);
  EXPECT_EQ(iomode, NFSV3WRITE_UNSTABLE) << "the lowest commitment the server gave";
  EXPECT_EQ(must_commit, 1) << "the verifier changed";
  EXPECT_EQ(get(Bytes(nm_.nm_verf, nm_.nm_verf + 8), 4), 2u);

  // A count of 0 is an error; the residual is what was not written.
  writes.clear();
  srv().on_call = [&](const nfs_script::call &c) {
    Bytes body;
    // No attributes before or after, a count of 0, the commitment, and the verifier the mount
    // already has, so the count is the only thing wrong.
    for (uint32_t w : {0u, 0u, 0u, 2u, 0x7e57u, 2u}) put(body, w);
    srv().reply(c.xid, 0, body);
  };
  u = sys_uio(&iov, data.data(), 1000, 0, DIR_WRITE);
  run([&] { err = nfs_writerpc(&vn_, &u, &cred_, &iomode, &must_commit); });
  EXPECT_EQ(err, EIO);
  EXPECT_EQ(u.remaining, 1000);
}

TEST_F(nfs_data, CommitsCompareTheServersVerifier) {
  struct row {
    const char *what;
    bool known;         // the mount has a verifier
    uint32_t verifier;  // the reply's second word
    int err;
    size_t calls;
  } const rows[] = {
      {"no verifier yet: nothing to commit", false, 1, 0, 0},
      {"the same verifier", true, 1, 0, 1},
      {"a new verifier", true, 9, NFSERR_STALEWRITEVERF, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    srv().calls.clear();
    // The bit decides whether nm_verf means anything. Without it nothing was ever written
    // unstable, so the commit succeeds without a call.
    nm_.nm_state = r.known ? nm_.nm_state | NFSSTA_HASWRITEVERF : nm_.nm_state & ~NFSSTA_HASWRITEVERF;
    memset(nm_.nm_verf, 0, 8);
    // Eight bytes ending in 1, the same as the reply words 0 and 1; a reply word of 9 therefore
    // differs.
    nm_.nm_verf[7] = 1;
    uint64_t off = 0;
    uint32_t count = 0;
    srv().on_call = [&](const nfs_script::call &c) {
      size_t a = args_of(c.msg);
      off = uint64_t{get(c.msg, a)} << 32 | get(c.msg, a + 4);
      count = get(c.msg, a + 8);
      Bytes body;
      // No attributes before, none after, then the two words of the verifier.
      for (uint32_t w : {0u, 0u, 0u, r.verifier}) put(body, w);
      srv().reply(c.xid, 0, body);
    };
    int err = -1;
    // An offset of 1 << 33 does not fit one word, so the check below fails if the high word is
    // lost.
    run([&] { err = nfs_commit(&vn_, uint64_t{1} << 33, 65536, &cred_, curthread); });
    EXPECT_EQ(err, r.err);
    EXPECT_EQ(sent(), r.calls);
    // With no call sent, `off` and `count` were never filled in.
    if (r.calls == 0) continue;
    EXPECT_EQ(off, uint64_t{1} << 33);
    EXPECT_EQ(count, 65536u);
    // The new verifier is stored even though the call reports NFSERR_STALEWRITEVERF, so later
    // replies are compared with it.
    EXPECT_EQ(nm_.nm_verf[7], r.verifier) << "the new one is kept";
  }
}

TEST_F(nfs_data, ALinkOfTheServersWholeBufferIsCutToTheNodesSize) {
  struct row {
    uint32_t len;
    uint64_t node_size;
    int err;
    // Only a text of exactly 1024 bytes is cut, and only to a size that is not 0: 1024 with size
    // 10 gives 10, with size 0 it stays 1024. 12 bytes stay 12 although the node says 10, and 1025
    // are refused.
    size_t got;
  } const rows[] = {{1024, 10, 0, 10}, {1024, 0, 0, 1024}, {12, 10, 0, 12}, {1025, 10, EBADRPC, 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.len);
    np_.n_size = r.node_size;
    srv().on_call = [&](const nfs_script::call &c) {
      Bytes body;
      put(body, 0);  // no attributes
      Bytes text(r.len, 'x');
      put_data(body, text.data(), text.size());
      srv().reply(c.xid, 0, body);
    };
    // Larger than any text in the table, so a short result never comes from the buffer.
    Bytes out(2048);
    struct iovec iov;
    struct uio u = sys_uio(&iov, out.data(), out.size(), 0, DIR_READ);
    int err = -1;
    run([&] { err = nfs_readlinkrpc(&vn_, &u, &cred_); });
    EXPECT_EQ(err, r.err);
    if (r.err == 0) EXPECT_EQ(out.size() - static_cast<size_t>(u.remaining), r.got);
  }
}

// A version-3 READDIR result: no attributes, the verifier, the entries
// named (file ids 1000 + i, cookies 0x100 + i), then whether it is the end.
nfs_script::Bytes readdir_body(const std::vector<std::string> &names, size_t first, bool eof, uint32_t verf = 0x77) {
  nfs_script::Bytes b;
  auto put = [&](uint32_t w) {
    auto x = nfs_script::word(w);
    b.insert(b.end(), x.begin(), x.end());
  };
  put(0);
  put(0);
  put(verf);
  for (size_t i = 0; i < names.size(); i++) {
    // One entry: a 1 to say it follows, the file id in two words, the name's length and padded
    // bytes, and the cookie in two words. A 0 in place of the 1 ends the list.
    put(1);
    put(0);
    // `first` is the number of entries sent in earlier replies, so ids and cookies continue across
    // calls.
    put(static_cast<uint32_t>(1000 + first + i));
    put(static_cast<uint32_t>(names[i].size()));
    b.insert(b.end(), names[i].begin(), names[i].end());
    b.resize(b.size() + (4 - names[i].size() % 4) % 4, 0);
    put(0);
    put(static_cast<uint32_t>(0x100 + first + i));
  }
  put(0);
  put(eof ? 1 : 0);
  return b;
}

struct dir_entry {
  uint32_t fileno;
  uint16_t reclen;
  std::string name;
  // Offset of the record in the buffer, used to check which block it lies in.
  size_t at;
};
std::vector<dir_entry> entries_of(const nfs_script::Bytes &buf, size_t len) {
  std::vector<dir_entry> out;
  // Walks the records by their own length. The header as read here is 8 bytes: the file number,
  // the record length at 4 and the name length at 7, with the name behind it. The bound keeps a
  // whole header inside `len`.
  for (size_t at = 0; at + 8 <= len;) {
    dir_entry e;
    memcpy(&e.fileno, &buf[at], 4);
    memcpy(&e.reclen, &buf[at + 4], 2);
    e.name.assign(reinterpret_cast<const char *>(&buf[at + 8]), buf[at + 7]);
    e.at = at;
    // A length of 0 would keep the loop at the same place for ever.
    if (e.reclen == 0) break;
    out.push_back(e);
    at += e.reclen;
  }
  return out;
}

TEST_F(nfs_data, DirectoryEntriesFillBlocksThatNoEntryCrosses) {
  vn_.v_type = VDIR;
  // 25 entries of 20 bytes fill 500 bytes of the first block; a 4-byte
  // name takes 16 more, so the 25th entry grows by 12 and "abcd" starts
  // the next block. A 5-byte name takes 16 bytes too, a 3-byte one 12.
  std::vector<std::string> first, second = {"abcde", "abc"};
  // Nine characters, a closing zero and the 8-byte header make 18, rounded up to 20.
  for (int i = 0; i < 25; i++) first.push_back("name-" + std::to_string(1000 + i).substr(0, 4));
  first.push_back("abcd");
  std::vector<nfs_script::Bytes> cookies_sent, verfs_sent;
  srv().on_call = [&](const nfs_script::call &c) {
    size_t a = args_of(c.msg);
    // The arguments begin with the 8-byte cookie to continue from, followed by the 8-byte
    // verifier.
    cookies_sent.emplace_back(c.msg.begin() + static_cast<long>(a), c.msg.begin() + static_cast<long>(a + 8));
    verfs_sent.emplace_back(c.msg.begin() + static_cast<long>(a + 8), c.msg.begin() + static_cast<long>(a + 16));
    // The first request gets 26 entries and no end, the second the last two with the end flag.
    srv().reply(c.xid, 0, cookies_sent.size() == 1 ? readdir_body(first, 0, false) : readdir_body(second, 26, true));
  };
  // Filled with 0xcc so that the zero after "abcd" is seen to be written and not left over.
  Bytes buf(4096, 0xcc);
  struct iovec iov;
  struct uio u = sys_uio(&iov, buf.data(), buf.size(), 0, DIR_READ);
  int err = -1;
  run([&] { err = nfs_readdirrpc(&vn_, &u, &cred_); });
  ASSERT_EQ(err, 0);
  ASSERT_EQ(cookies_sent.size(), 2u);
  EXPECT_EQ(cookies_sent[0], Bytes(8, 0)) << "the first block starts at the null cookie";
  // The last of the 26 entries has cookie 0x100 + 25, which is 0x119.
  EXPECT_EQ(cookies_sent[1], (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0x19})) << "the last entry's cookie";
  EXPECT_EQ(verfs_sent[1], (Bytes{0, 0, 0, 0, 0, 0, 0, 0x77})) << "the server's verifier";
  auto e = entries_of(buf, 4096 - static_cast<size_t>(u.remaining));
  ASSERT_EQ(e.size(), 28u);
  EXPECT_EQ(e[0].reclen, 20);
  EXPECT_EQ(e[0].fileno, 1000u);
  EXPECT_EQ(e[0].name, "name-1000");
  EXPECT_EQ(e[24].reclen, 32) << "grown by 12 to the block's end";
  EXPECT_EQ(e[25].at, 512u);
  EXPECT_EQ(e[25].name, "abcd");
  EXPECT_EQ(e[25].reclen, 16);
  EXPECT_EQ(buf[512 + 8 + 4], 0) << "a name that fills its words still ends in a zero";
  EXPECT_EQ(e[26].reclen, 16);
  EXPECT_EQ(e[26].name, "abcde");
  EXPECT_EQ(e[27].name, "abc");
  // "abcd" and "abcde" take 32 bytes of the second block, so "abc" starts at 544 and grows from 12
  // to 480 bytes.
  EXPECT_EQ(e[27].at + e[27].reclen, 1024u) << "the last entry fills its block";
  EXPECT_EQ(u.offset, 1024);
  EXPECT_EQ(np_.n_direofoffset, 1024u) << "the end of the directory";
}

TEST_F(nfs_data, AFullBufferRecordsTheCookieOfTheNextAndALostOneIsBadCookie) {
  vn_.v_type = VDIR;
  std::vector<std::string> many;
  for (int i = 0; i < 400; i++) many.push_back("entry-" + std::to_string(1000 + i).substr(1));  // 20 bytes each
  srv().on_call = [&](const nfs_script::call &c) { srv().reply(c.xid, 0, readdir_body(many, 0, true)); };
  Bytes buf(4096);
  struct iovec iov;
  struct uio u = sys_uio(&iov, buf.data(), buf.size(), 0, DIR_READ);
  int err = -1;
  // Reset so that a 0 after the read shows that no end was recorded, although the reply itself
  // carries the end flag: half of its entries did not fit.
  np_.n_direofoffset = 0;
  run([&] { err = nfs_readdirrpc(&vn_, &u, &cred_); });
  ASSERT_EQ(err, 0);
  EXPECT_EQ(u.remaining, 0);
  auto e = entries_of(buf, 4096);
  // 25 entries a block, the last grown by 12; eight blocks.
  EXPECT_EQ(e.size(), 200u);
  EXPECT_EQ(np_.n_direofoffset, 0u) << "not the end";
  // Looks up the cookie under which a read at offset 4096 would continue.
  uint64_t *next = nfs_getcookie(&np_, 4096, 0);
  ASSERT_NE(next, nullptr);
  // 0x100 + 199 is 0x1c7. It is compared as bytes because the cookie is kept in the order the
  // server sent it.
  const uint8_t sent_cookie[8] = {0, 0, 0, 0, 0, 0, 0x01, 0xc7};  // entry 199's
  EXPECT_EQ(memcmp(next, sent_cookie, 8), 0) << "the cookie after the last entry taken, as sent";
  // The third buffer's cookie was never recorded.
  srv().calls.clear();
  // Offset 8192 would need the cookie from the end of the second buffer, which was never read, so
  // the call fails before anything is sent.
  u = sys_uio(&iov, buf.data(), buf.size(), 8192, DIR_READ);
  run([&] { err = nfs_readdirrpc(&vn_, &u, &cred_); });
  EXPECT_EQ(err, NFSERR_BAD_COOKIE);
  EXPECT_EQ(sent(), 0u);
  // A name of no length is an undecodable reply.
  u = sys_uio(&iov, buf.data(), buf.size(), 0, DIR_READ);
  srv().on_call = [&](const nfs_script::call &c) {
    Bytes b = readdir_body({"x"}, 0, true);
    // 12 bytes come before the first entry, and its mark and file id take 12 more, so the length
    // word is at 24 and its low byte at 27.
    b[12 + 12 + 3] = 0;  // the name's length word
    srv().reply(c.xid, 0, b);
  };
  run([&] { err = nfs_readdirrpc(&vn_, &u, &cred_); });
  EXPECT_EQ(err, EBADRPC);
  nfs_invaldir(&vn_);
}

// Version-3 attributes of a regular file of `size` bytes, mode 0644,
// owner 1000, modified at `mtime` seconds.
nfs_script::Bytes fattr3(uint64_t size, uint32_t mtime) {
  // 21 words, 84 bytes, with 64-bit values high word first. All three times are the same, with
  // zero nanoseconds.
  nfs_script::Bytes b;
  auto put = [&](uint32_t w) {
    auto x = nfs_script::word(w);
    b.insert(b.end(), x.begin(), x.end());
  };
  for (uint32_t w : {1u, 0644u, 1u, 1000u, 1000u}) put(w);
  put(static_cast<uint32_t>(size >> 32));
  put(static_cast<uint32_t>(size));
  for (int i = 0; i < 2; i++) put(0);  // used
  for (int i = 0; i < 2; i++) put(0);  // rdev
  put(0);
  put(7);  // fsid
  put(0);
  put(4242);  // fileid
  for (uint32_t t : {mtime, mtime, mtime}) {
    put(t);
    put(0);
  }
  return b;
}

TEST_F(nfs_data, OneAccessCallAnswersTheSameUserUntilItsTimeout) {
  uint32_t granted = 0x3f;
  std::vector<uint32_t> asked;
  srv().on_call = [&](const nfs_script::call &c) {
    // The argument after the handle is the set of access bits the client asks about.
    asked.push_back(get(c.msg, args_of(c.msg)));
    Bytes body = nfs_script::word(0);  // no attributes
    put(body, granted);
    srv().reply(c.xid, 0, body);
  };
  // A copy that differs only in its uid, which is enough to make the cached answer someone else's.
  struct ucred other = cred_;
  other.cr_uid = 1001;
  // Goes through the vnode operation, so the check passes the access cache as an ordinary one
  // would.
  auto check = [&](int mode, struct ucred *cr) {
    struct vop_access_args a = {};
    a.a_vp = &vn_;
    a.a_mode = mode;
    a.a_cred = cr;
    a.a_td = curthread;
    int err = -1;
    run([&] { err = nfs_vnodeops.vop_access(&a); });
    return err;
  };
  // A stamp of 0 marks the cached answer as absent, so the next check has to ask.
  np_.n_modestamp = 0;
  EXPECT_EQ(check(VREAD, &cred_), 0);
  EXPECT_EQ(check(VWRITE, &cred_), 0);
  EXPECT_EQ(asked, std::vector<uint32_t>{0x3f}) << "all six bits asked once";
  EXPECT_EQ(check(VREAD, &other), 0);
  EXPECT_EQ(asked.size(), 2u) << "another user asks again";
  // A refusal is not kept: the next check asks again.
  granted = 0x03;
  np_.n_modestamp = 0;
  EXPECT_EQ(check(VWRITE, &cred_), EACCES);
  EXPECT_EQ(check(VWRITE, &cred_), EACCES);
  // Two calls from before and one for each refusal.
  EXPECT_EQ(asked.size(), 4u);
  // Only the asked bits when the cache is off; a read-only mount refuses
  // writes to files before asking.
  nfsaccess_cache_timeout = 0;
  granted = 0x3f;
  EXPECT_EQ(check(VEXEC, &cred_), 0);
  // The execute bit by itself, where the cached mode asked for all of 0x3f.
  EXPECT_EQ(asked.back(), 0x20u);
  // The timeout is a kernel global, put back for the checks and tests that follow.
  nfsaccess_cache_timeout = 60;
  mnt_.mnt_flag |= MF_READ_ONLY;
  EXPECT_EQ(check(VWRITE, &cred_), EROFS);
  mnt_.mnt_flag &= ~MF_READ_ONLY;
  // One more than before, for the execute check; the refused write added none.
  EXPECT_EQ(asked.size(), 5u);
}

TEST_F(nfs_data, AttributesComeFromTheCacheOrWithAnAccessCall) {
  // Limits, in seconds, on how long attributes stay fresh. They are above 0 so that the second
  // getattr, made straight after the first, still finds them so.
  nm_.nm_acregmin = 3;
  nm_.nm_acregmax = 60;
  std::vector<uint32_t> procs;
  srv().on_call = [&](const nfs_script::call &c) {
    procs.push_back(c.proc);
    Bytes body;
    // An ACCESS result has a word saying that attributes follow, the record, and the granted bits;
    // a GETATTR result is the bare record. The sizes 5000 and 6000 tell which of the two answered.
    if (c.proc == NFSPROC_ACCESS) {
      put(body, 1);
      Bytes a = fattr3(5000, 900000);
      body.insert(body.end(), a.begin(), a.end());
      put(body, 0x3f);
    } else {
      body = fattr3(6000, 900000);
    }
    srv().reply(c.xid, 0, body);
  };
  auto getattr = [&](struct vattr *va) {
    struct vop_getattr_args a = {};
    a.a_vp = &vn_;
    a.a_vap = va;
    a.a_cred = &cred_;
    a.a_td = curthread;
    int err = -1;
    run([&] { err = nfs_vnodeops.vop_getattr(&a); });
    return err;
  };
  np_.n_attrstamp = 0;
  struct vattr va {};
  ASSERT_EQ(getattr(&va), 0);
  EXPECT_EQ(procs, std::vector<uint32_t>{NFSPROC_ACCESS}) << "ACCESS brings the attributes";
  EXPECT_EQ(va.va_size, 5000u);
  EXPECT_EQ(va.va_fileid, 4242);
  ASSERT_EQ(getattr(&va), 0);
  EXPECT_EQ(procs.size(), 1u) << "fresh attributes come from the cache";
  // Without the access cache a stale node sends GETATTR.
  nfsaccess_cache_timeout = 0;
  // The attributes from the first call would otherwise still be fresh and no call would go out.
  np_.n_attrstamp = 0;
  ASSERT_EQ(getattr(&va), 0);
  nfsaccess_cache_timeout = 60;
  EXPECT_EQ(procs.back(), static_cast<uint32_t>(NFSPROC_GETATTR));
  EXPECT_EQ(va.va_size, 6000u);
}

TEST_F(nfs_data, SetattrSendsTheSettableFieldsOfEachVersion) {
  Bytes args, whole;
  srv().on_call = [&](const nfs_script::call &c) {
    whole = c.msg;
    args.assign(c.msg.begin() + static_cast<long>(args_of(c.msg)), c.msg.end());
    // For version 3 two zero words are enough: no attributes before the change and none after.
    srv().reply(c.xid, 0, nm_.nm_flag & NFSMNT_NFSV3 ? Bytes(8, 0) : fattr3(0, 1));
  };
  struct vattr va;
  // Marks every field as not set, so only the three assigned below are sent as values.
  vattr_null(&va);
  va.va_mode = 0640;
  // Needs both words in version 3, sent as 1 and 77. The version 2 record has a single word and
  // carries only the 77.
  va.va_size = (uint64_t{1} << 32) + 77;
  va.va_mtime = {1234, 5000};
  int err = -1;
  // Any value but 0 would do; the point is to see it cleared.
  np_.n_modestamp = 99;
  run([&] { err = nfs_setattrrpc(&vn_, &va, &cred_, curthread); });
  ASSERT_EQ(err, 0);
  // Version 3: mode set, uid and gid not, size set, atime unchanged,
  // mtime from the client, then no guard.
  Bytes want;
  for (uint32_t w : {1u, 0640u, 0u, 0u, 1u, 1u, 77u, 0u, 2u, 1234u, 5000u, 0u}) put(want, w);
  EXPECT_EQ(args, want);
  EXPECT_EQ(np_.n_modestamp, 0) << "the access cache goes";
  // Version 2: the old record, with the file's type bits and "no value"
  // words; microseconds 0xffffffff for a time not set.
  nm_.nm_flag &= ~NFSMNT_NFSV3;
  np_.n_fhsize = 32;  // a version-2 handle
  for (int i = 28; i < 32; i++) np_.n_fh[i] = 0;
  run([&] { err = nfs_setattrrpc(&vn_, &va, &cred_, curthread); });
  // Put back only after run() has returned, because the script's answer also looks at this flag.
  nm_.nm_flag |= NFSMNT_NFSV3;
  np_.n_fhsize = 28;
  ASSERT_EQ(err, 0);
  // The old handle has no length word: the record ends the call.
  ASSERT_GE(whole.size(), 64u);
  // Eight words at the very end of the message, with the 32-byte handle right before them;
  // args_of() cannot find a handle that has no length word.
  Bytes sattr(whole.end() - 32, whole.end());
  want.clear();
  // The mode includes the regular-file bits, and 5000 nanoseconds become 5 microseconds.
  for (uint32_t w : {0100640u, 0xffffffffu, 0xffffffffu, 77u, 0xffffffffu, 0xffffffffu, 1234u, 5u}) put(want, w);
  EXPECT_EQ(sattr, want);
}

// The same calls over this kernel's UDP and TCP: client and script are
// sockets of the IPv4 family at 10.84.0.1, whose host route leads to a
// wire. The wire hands each packet the stack sends to IPv4 input from a
// thread of its own, as a network would, and after each lets the script
// take what reached its sockets.
struct wire {
  std::vector<mbuf *> q;
  bool stop = false;
  rnh_t *nh = nullptr;
};
// A global, since the output function gets no pointer of the test's own and the next hop stays in
// the route table from one test to the next.
wire the_wire;

// Only queues the packet and wakes the wire's thread. Handing it to IPv4 input here would enter
// the stack again from inside its own output. The queue owns the mbuf until ip_input or TearDown
// takes it.
int wire_output(rnh_t *, mbuf *m, int) {
  the_wire.q.push_back(m);
  wakeup(&the_wire);
  return 0;
}

constexpr uint8_t kHost[4] = {10, 84, 0, 1};
constexpr uint16_t kPort = 2049;

class nfs_inet : public nfs_transport {
 protected:
  sockaddr_in server_{};
  uint32_t saved_primary_ = 0;
  kthread *wire_thread_ = nullptr;

  void SetUp() override {
    nfs_transport::SetUp();
    if (HasFatalFailure()) return;
    inet_start();
    if (maxsockets < 256) maxsockets = 256;
    struct rtb *rtb = rt_table_get(AF_INET, 0);
    ASSERT_NE(rtb, nullptr);
    // Made once: the route is never removed, so later tests find it in the table together with its
    // next hop.
    if (the_wire.nh == nullptr) {
      the_wire.nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
      the_wire.nh->rnh_type = RNH_UNICAST;
      the_wire.nh->rnh_output = wire_output;
      ASSERT_NE(rt_add(rtb, 32, kHost, 0, RTT_USER, 0, 0, the_wire.nh, nullptr), nullptr);
    }
    auto *primary = reinterpret_cast<sockaddr_in *>(rtb->rtb_addr);
    // The address is changed in place in the shared route table, so the old one is kept for
    // TearDown.
    saved_primary_ = primary->sin_addr.s_addr;
    memcpy(&primary->sin_addr, kHost, 4);
    // TCP's timers in ticks of this clock.
    tcp_delacktime = hz / 10;
    tcp_keepinit = tcp_keepintvl = 75 * hz;
    tcp_keepidle = tcp_maxpersistidle = 7200 * hz;
    tcp_maxidle = tcp_keepcnt * tcp_keepintvl;
    tcp_msl = 30 * hz;
    tcp_rexmit_min = hz;
    tcp_rexmit_slop = hz / 5;
    // The previous test's TearDown left this true, which would end the new thread at once.
    the_wire.stop = false;
    wire_thread_ = spawn(90, [] {
      while (!the_wire.stop) {
        while (!the_wire.q.empty()) {
          mbuf *m = the_wire.q.front();
          // Taken off the queue before it is handled, because ip_input can send packets in turn
          // and so add to the same queue.
          the_wire.q.erase(the_wire.q.begin());
          (void)ip_input(the_wire.nh, m, 0);
          nfs_script::poll_inet();
        }
        // Looked at again because `stop` may have been set while packets were handled; a wake-up
        // sent then is lost, and this sleep has no time limit.
        if (!the_wire.stop) (void)tsleep(&the_wire, PZERO, "wire", 0);
      }
    });
    ASSERT_EQ(nfs_script::start_inet(kPort, &cred_), 0);
    server_.sin_len = sizeof server_;
    server_.sin_family = AF_INET_CODE;
    server_.sin_port = htons(kPort);
    memcpy(&server_.sin_addr, kHost, 4);
    // Replaces the script's address set by the base SetUp. It points into the fixture, so it lasts
    // as long as the mount.
    nm_.nm_nam = reinterpret_cast<sockaddr *>(&server_);
  }
  void TearDown() override {
    // Closed while the wire still runs, so that the closing segments can be delivered. The base
    // TearDown calls it once more when nothing is connected.
    nfs_disconnect(&nm_);
    nfs_script::stop_inet();
    // What the closes still send, then the wire stops.
    for (int i = 0; i < 10 && !the_wire.q.empty(); i++) run_all();
    // Set before the wake-up, so the thread finds it when it runs; run_all() then lets it end.
    the_wire.stop = true;
    wakeup(&the_wire);
    run_all();
    // No thread is left to deliver these packets, so they are freed here.
    for (mbuf *m : the_wire.q) m_freem(m);
    the_wire.q.clear();
    auto *primary = reinterpret_cast<sockaddr_in *>(rt_table_get(AF_INET, 0)->rtb_addr);
    primary->sin_addr.s_addr = saved_primary_;
    nfs_transport::TearDown();
  }

  // Hides the base version, which would pick the script's own protocols. 6 and 17 are the protocol
  // numbers of TCP and UDP.
  void use(int sotype) {
    nm_.nm_sotype = sotype;
    nm_.nm_soproto = sotype == SOCK_STREAM ? 6 : 17;
    if (sotype == SOCK_DGRAM) ASSERT_EQ(nfs_connect(&nm_, nullptr), 0);
  }
};

TEST_F(nfs_inet, CallsOverUdpAndTcpGetTheirRepliesWholeAtAnySize) {
  for (int sotype : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(sotype == SOCK_DGRAM ? "UDP" : "TCP");
    nfs_disconnect(&nm_);
    // Starts the script again for each transport, so that calls and connections are counted
    // afresh.
    ASSERT_EQ(nfs_script::start_inet(kPort, &cred_), 0);
    use(sotype);
    // A status, then a READ reply of 32 KiB that a stream carries in many
    // segments under one record mark.
    for (size_t size : {size_t{4}, size_t{32768}}) {
      SCOPED_TRACE(size);
      nfs_script::Bytes body(size);
      for (size_t i = 0; i < size; i++) body[i] = static_cast<uint8_t>(i * 7 + 3);
      call c;
      start_call(c, size == 4 ? NFSPROC_GETATTR : NFSPROC_READ);
      ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
      const auto got = srv().calls.back();
      EXPECT_EQ(got.proc, static_cast<uint32_t>(size == 4 ? NFSPROC_GETATTR : NFSPROC_READ));
      srv().reply(got.xid, 0, body);
      ASSERT_TRUE(wait_for([&] { return c.done; }));
      ASSERT_EQ(c.err, 0);
      nfs_script::Bytes back(size);
      // Reads on from behind the status, one word at a time, so the cursor has to cross from
      // buffer to buffer without losing or repeating a byte. Both sizes are multiples of four.
      for (size_t off = 0; off < size; off += 4) {
        auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(4, &c.d));
        ASSERT_NE(tl, nullptr) << off;
        memcpy(&back[off], tl, 4);
      }
      EXPECT_EQ(back, body);
      finish(c);
      srv().calls.clear();
    }
    if (sotype == SOCK_STREAM) EXPECT_EQ(srv().connects, 1) << "one connection serves every call";
  }
}

TEST_F(nfs_inet, UdpSilenceIsResentAtTheClassTimeout) {
  use(SOCK_DGRAM);
  call c;
  start_call(c, NFSPROC_GETATTR);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  int sent_at = ticks;
  ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
  EXPECT_GE(ticks - sent_at, 100 * nfs_ticks);
  // The same window as over the scripted datagrams, 1000 to 1030 ticks: the network underneath
  // must not change when the timer sends again.
  EXPECT_LE(ticks - sent_at, 102 * nfs_ticks + 10);
  EXPECT_EQ(srv().calls[1].xid, srv().calls[0].xid);
  srv().reply(srv().calls[0].xid, 0);
  ASSERT_TRUE(wait_for([&] { return c.done; }));
  EXPECT_EQ(c.err, 0);
  finish(c);
}

TEST_F(nfs_inet, ImpossibleTcpMarksReconnectAndResendEveryCall) {
  for (uint32_t len : {0u, 33173u}) {
    SCOPED_TRACE(len);
    nfs_disconnect(&nm_);
    ASSERT_EQ(nfs_script::start_inet(kPort, &cred_), 0);
    use(SOCK_STREAM);
    call a, b;
    start_call(a, NFSPROC_GETATTR);
    start_call(b, NFSPROC_READ);
    ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
    EXPECT_EQ(srv().connects, 1);
    uint32_t xa = srv().calls[0].xid, xb = srv().calls[1].xid;
    int reconnects = nfs_reconnects;
    srv().calls.clear();
    srv().raw(nfs_script::word(0x80000000u | len));
    // The new connection needs its own TCP handshake over the wire before either call can arrive a
    // second time.
    ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
    EXPECT_EQ(srv().connects, 2) << "a new connection";
    EXPECT_EQ(nfs_reconnects, reconnects + 1);
    std::vector<uint32_t> again;
    for (const auto &cl : srv().calls) again.push_back(cl.xid);
    EXPECT_NE(std::find(again.begin(), again.end(), xa), again.end());
    EXPECT_NE(std::find(again.begin(), again.end(), xb), again.end());
    srv().reply(xb, 0);
    srv().reply(xa, 0);
    ASSERT_TRUE(wait_for([&] { return a.done && b.done; }));
    EXPECT_EQ(a.err, 0);
    EXPECT_EQ(b.err, 0);
    finish(a);
    finish(b);
  }
}

TEST_F(nfs_inet, ReservedPortMountsCallFromBelow1024) {
  // Set before use(), because a datagram mount connects there and the local port is chosen at that
  // point.
  nm_.nm_flag |= NFSMNT_RESVPORT;
  use(SOCK_DGRAM);
  call c;
  start_call(c, NFSPROC_GETATTR);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  const auto *from = reinterpret_cast<const sockaddr_in *>(srv().peer);
  EXPECT_LT(ntohs(from->sin_port), 1024);
  // The accepted ports are 600 to 1023; sin_port is in network order and is converted before it is
  // compared.
  EXPECT_GE(ntohs(from->sin_port), 600);
  EXPECT_EQ(memcmp(&from->sin_addr, kHost, 4), 0);
  srv().reply(srv().calls[0].xid, 0);
  ASSERT_TRUE(wait_for([&] { return c.done; }));
  EXPECT_EQ(c.err, 0);
  finish(c);
}

}  // namespace
