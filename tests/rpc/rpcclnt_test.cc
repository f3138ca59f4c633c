// Calls of the kernel RPC client against the scripted server
// (tests/peer/nfs_script.h) over datagrams and streams, on kernel threads
// whose clock only moves while every thread waits: the retransmission timer
// runs every 10 ticks (hz 1000).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_threads.h"
#include "kmem_hooks.h"
#include "mbuf_zones.h"
#include "nfs_script.h"
#include "rpc/rpcclnt.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

using nfs_script::Bytes;
using nfs_script::srv;

// Runs client calls on spawned kernel threads while the test thread plays the server. A test
// connects a client with use(), starts a call with start_call(), waits in wait_for() until the
// script has recorded the message, and answers through srv(); the call thread then stores the
// error and reply. The recorded calls, rpcstats and the message buffer are shared state, so tests
// clear the calls or compare counters with values taken beforehand. The reply chain of a finished
// call belongs to the test, which frees it.
char log_area[16384];
struct msgbuf log_buf;

Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes out;
  for (uint32_t w : ws) {
    Bytes b = nfs_script::word(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}
// Reads big-endian, so bytes 00 01 86 a3 give 100003. The caller must make sure that off + 3 lies
// inside b; the casts keep a high first byte from being shifted into the sign of an int.
uint32_t word_at(const Bytes &b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | b[off + 3];
}

class rpcclnt_calls : public KernelThreads {
 protected:
  rpcclnt clnt_{};
  rpc_program prog_{100003, 4, "NFSv4"};
  rpc_auth auth_{RPCAUTH_UNIX};
  struct mtx cred_mtx_{};
  uidinfo uid_{};
  ucred cred_{};
  int saved_hz_ = 0;
  struct msgbuf *saved_msgbufp_ = nullptr;
  int saved_log_open_ = 0, saved_msgbufmapped_ = 0;
  int chan_ = 0;
  std::string log_;

  // Shared between the test and the thread that start_call() spawns, which holds a reference to
  // it, so it must outlive that thread. The thread sets done last, after err and reply, so a test
  // that sees done may read both.
  struct call {
    kthread *k = nullptr;
    int err = -1;
    rpc_reply_info reply{};
    bool done = false;
  };

  void SetUp() override {
    KernelThreads::SetUp();
    mbuf_zones_start();
    nfs_script::start();
    saved_hz_ = hz;
    // One tick is now a millisecond. This is set before rpcclnt_init, so that the client starts up
    // at that rate.
    hz = 1000;
    rpcclnt_init();
    saved_msgbufp_ = msgbufp;
    saved_log_open_ = log_open;
    saved_msgbufmapped_ = msgbufmapped;
    msgbuf_init(&log_buf, log_area, sizeof log_area);
    msgbufp = &log_buf;
    msgbufmapped = 1;
    log_open = 1;
    mtx_init(&cred_mtx_, "cred", nullptr, MTX_DEF);
    uid_.ui_ref = 1;
    uid_.ui_mtxp = &cred_mtx_;
    cred_.cr_ref = 1;
    cred_.cr_mtxp = &cred_mtx_;
    // The user and groups reappear in the expected credential of the header test as 1001, 20, 3,
    // 20, 5, 0: user, first group, count, then the whole list.
    cred_.cr_uid = 1001;
    cred_.cr_ngroups = 3;
    cred_.cr_groups[0] = 20;
    cred_.cr_groups[1] = 5;
    cred_.cr_groups[2] = 0;
    cred_.cr_uidinfo = &uid_;
  }
  void TearDown() override {
    // The client is disconnected while the RPC layer is still up, and the thread environment goes
    // last, after the globals are restored.
    rpcclnt_disconnect(&clnt_);
    rpcclnt_uninit();
    hz = saved_hz_;
    msgbufp = saved_msgbufp_;
    msgbufmapped = saved_msgbufmapped_;
    log_open = saved_log_open_;
    KernelThreads::TearDown();
  }

  // Setup comes first, then the timing fields are overwritten, then the client connects. timeo
  // counts timer runs of 10 ticks, so 10 means 100 ms.
  void use(rpcclnt &c, int sotype, int flags = 0, int retry = 10, int timeo = 10) {
    int proto = sotype == SOCK_STREAM ? nfs_script::kStream : nfs_script::kDgram;
    ASSERT_EQ(rpcclnt_setup(&c, &prog_, nfs_script::address(), sotype, proto, &auth_, 8192, 8192, flags), 0);
    c.rc_retry = retry;
    c.rc_timeo = timeo;
    c.rc_deadthresh = 4;
    ASSERT_EQ(rpcclnt_connect(&c, curthread), 0);
  }

  void start_call(call &c, rpcclnt *clnt = nullptr) {
    if (clnt == nullptr) clnt = &clnt_;
    c.k = spawn(100, [this, &c, clnt] {
      mbuf *body = m_getone(M_WAITOK, MT_DATA);
      txdr_put(mtod(body, uint8_t *), 0x5eed);
      body->m_len = 4;
      c.err = rpcclnt_request(clnt, body, 1, curthread, &cred_, &c.reply);
      // The request does not consume the body, so the calling thread frees it whatever the
      // outcome.
      m_freem(body);
      c.done = true;
    });
  }
  template <typename F>
  bool wait_for(F cond, int seconds = 120) {
    // Each round lets runnable threads finish, tests the condition, then sleeps 10 ticks so that
    // every thread waits and the clock can move. A hundred rounds make one second, so the default
    // of 120 allows 12000 rounds.
    for (int n = 0; n < seconds * 100; n++) {
      run_all();
      if (cond()) return true;
      (void)tsleep(&chan_, PZERO, "wait", 10);
    }
    run_all();
    return cond();
  }
  // Reading drains the message buffer, so the text is gathered in log_ and earlier messages are
  // still found by later calls.
  const std::string &log() {
    char chunk[512];
    int n;
    while ((n = msgbuf_getbytes(&log_buf, chunk, sizeof chunk)) > 0) log_.append(chunk, static_cast<size_t>(n));
    return log_;
  }
  size_t sent() const { return srv().calls.size(); }
  // Searches the log kept by kmem, not the message buffer that log() reads, and needs the exact
  // priority and text.
  static bool kern_logged(int pri, const std::string &text) {
    for (const auto &[p, t] : kmem::log())
      if (p == pri && t == text) return true;
    return false;
  }
};

TEST_F(rpcclnt_calls, HeaderCarriesProgramAndCredentialAndIdsStepAcrossClients) {
  rpcclnt other{};
  struct {
    uint32_t flavour;
    Bytes cred;  // flavour, length, body, then the verifier
  } const cases[] = {
      {RPCAUTH_UNIX, words({1, 32, 0, 0, 1001, 20, 3, 20, 5, 0, 0, 0})},
      {RPCAUTH_NULL, words({0, 0, 0, 0})},
  };
  std::vector<uint32_t> xids;
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.flavour);
    nfs_script::start();
    auth_.auth_type = cs.flavour;
    use(clnt_, SOCK_DGRAM);
    use(other, SOCK_DGRAM);
    for (rpcclnt *c : {&clnt_, &other}) {
      call k;
      start_call(k, c);
      ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
      const Bytes msg = srv().calls.back().msg;
      // Six fixed words (xid, direction, RPC version, program, program version, procedure) make 24
      // bytes, and the body 4. With the 48-byte Unix credential and verifier the message has 76
      // bytes, with the null one 44.
      ASSERT_EQ(msg.size(), 24 + cs.cred.size() + 4);
      EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 24).size(), 24u);
      EXPECT_EQ(word_at(msg, 4), 0u);  // call
      EXPECT_EQ(word_at(msg, 8), 2u);
      EXPECT_EQ(word_at(msg, 12), 100003u);
      EXPECT_EQ(word_at(msg, 16), 4u);
      EXPECT_EQ(word_at(msg, 20), 1u);
      EXPECT_EQ(Bytes(msg.begin() + 24, msg.end() - 4), cs.cred);
      EXPECT_EQ(word_at(msg, msg.size() - 4), 0x5eedu) << "the caller's body follows";
      xids.push_back(srv().calls.back().xid);
      srv().reply(xids.back(), 7);
      ASSERT_TRUE(wait_for([&] { return k.done; }));
      EXPECT_EQ(k.err, 0);
      uint8_t *tl;
      ASSERT_EQ(rpcm_disct(&k.reply.result, 4, &tl), 0);
      EXPECT_EQ(fxdr_get(tl), 7u) << "the result starts after the accept status";
      m_freem(k.reply.mrep);
      // Without this, the next client's wait for a first message would be met at once by the old
      // one.
      srv().calls.clear();
      rpcclnt_disconnect(c);
      use(*c, SOCK_DGRAM);
    }
    rpcclnt_disconnect(&other);
  }
  for (size_t i = 1; i < xids.size(); i++) {
    // Unsigned subtraction keeps the step right across a wrap: from 0xffffffff to 3 it is 4.
    uint32_t step = xids[i] - xids[i - 1];
    EXPECT_GE(step, 1u);
    EXPECT_LE(step, 255u);
  }
}

TEST_F(rpcclnt_calls, UnmatchedAndNonReplyMessagesAreCountedAndDropped) {
  for (int sotype : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(sotype);
    rpcclnt_disconnect(&clnt_);
    nfs_script::start();
    use(clnt_, sotype);
    call k;
    start_call(k);
    ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
    uint32_t xid = srv().calls[0].xid;
    unsigned unexpected = rpcstats.rpcunexpected, invalid = rpcstats.rpcinvalid;
    // No call waits for this xid, so it must count as unexpected. The next message has the right
    // xid but direction 0, a call, and must count as invalid.
    srv().reply(xid + 1, 0);
    Bytes call_dir = words({xid, 0});
    if (sotype == SOCK_STREAM) {
      // On a stream each record starts with a mark: the top bit says last fragment and the rest is
      // the length, here 8 for the xid and direction. A datagram needs none.
      Bytes marked = nfs_script::word(0x80000000u | 8);
      marked.insert(marked.end(), call_dir.begin(), call_dir.end());
      call_dir = marked;
    }
    srv().raw(call_dir);
    // Lets the client take in both messages without advancing the clock, so a call still pending
    // shows that neither was accepted as its reply.
    run_all();
    EXPECT_FALSE(k.done);
    srv().reply(xid, 0);
    ASSERT_TRUE(wait_for([&] { return k.done; }));
    EXPECT_EQ(k.err, 0);
    EXPECT_EQ(rpcstats.rpcunexpected, unexpected + 1);
    EXPECT_EQ(rpcstats.rpcinvalid, invalid + 1);
    m_freem(k.reply.mrep);
  }
}

TEST_F(rpcclnt_calls, ReplyHeadersDecodeToTheirErrors) {
  // The words follow the xid and direction. In the verifier case, 0 is accepted, 1 and 8 are the
  // verifier's flavour and length, two words are its body, 0 is success and 9 the result. The
  // truncated case stops before the verifier length; the last one has a full header but no result.
  struct {
    const char *what;
    std::initializer_list<uint32_t> after_direction;
    int err;
  } const cases[] = {
      {"version mismatch", {1, 0, 2, 2}, EOPNOTSUPP},
      {"authentication error", {1, 1, 5}, EACCES},
      {"other rejection", {1, 7}, EBADRPC},
      {"bad reply status", {2}, EBADRPC},
      {"program mismatch", {0, 0, 0, 2, 4, 4}, EOPNOTSUPP},
      {"procedure unavailable", {0, 0, 0, 3}, EPROTONOSUPPORT},
      {"verifier body skipped", {0, 1, 8, 0xaaaa, 0xbbbb, 0, 9}, 0},
      {"truncated", {0, 0}, EBADRPC},
      {"nothing after success", {0, 0, 0, 0}, EBADRPC},
  };
  use(clnt_, SOCK_DGRAM);
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    srv().calls.clear();
    call k;
    start_call(k);
    ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
    Bytes msg = words({srv().calls[0].xid, 1});
    Bytes rest = words(cs.after_direction);
    msg.insert(msg.end(), rest.begin(), rest.end());
    srv().raw(msg);
    ASSERT_TRUE(wait_for([&] { return k.done; }));
    EXPECT_EQ(k.err, cs.err);
    if (cs.err == 0) {
      uint8_t *tl;
      ASSERT_EQ(rpcm_disct(&k.reply.result, 4, &tl), 0);
      EXPECT_EQ(fxdr_get(tl), 9u);
    }
    // Runs after errors too: reply starts out zeroed, and m_freem accepts a null chain.
    m_freem(k.reply.mrep);
  }
}

TEST_F(rpcclnt_calls, ImpossibleRecordMarkReconnectsAndResends) {
  use(clnt_, SOCK_STREAM);
  call k;
  start_call(k);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  EXPECT_EQ(srv().connects, 1);
  uint32_t xid = srv().calls[0].xid;
  // This length is one above the largest record. The stream can no longer be split into records
  // after it, so the client has to connect anew and send the pending call again under its old xid.
  srv().raw(nfs_script::word(0x80000000u | 33173u));
  ASSERT_TRUE(wait_for([&] { return sent() >= 2; }));
  EXPECT_EQ(srv().connects, 2);
  EXPECT_EQ(srv().calls[1].xid, xid);
  EXPECT_TRUE(kern_logged(LOG_ERR, "impossible packet length (33173) from rpc server NFSv4\n"));
  srv().reply(xid, 0);
  ASSERT_TRUE(wait_for([&] { return k.done; }));
  EXPECT_EQ(k.err, 0);
  m_freem(k.reply.mrep);
  // The largest possible record is still taken.
  srv().calls.clear();
  call big;
  start_call(big);
  ASSERT_TRUE(wait_for([&] { return sent() >= 1; }));
  // The reply puts seven words, 28 bytes, ahead of the body, so the whole record comes to exactly
  // 33172.
  Bytes body(33172 - 28, 0);
  srv().raw(nfs_script::reply_bytes(srv().calls[0].xid, 0, body, true));
  ASSERT_TRUE(wait_for([&] { return big.done; }));
  EXPECT_EQ(big.err, 0);
  EXPECT_EQ(srv().connects, 2);
  m_freem(big.reply.mrep);
}

TEST_F(rpcclnt_calls, SoftClientEndsWithEintrAfterTheTenthRetransmissionBackingOff) {
  use(clnt_, SOCK_DGRAM, RPCCLNT_SOFT, 10, 10);
  std::vector<int> at;
  srv().on_call = [&](const nfs_script::call &) { at.push_back(ticks); };
  unsigned timeouts = rpcstats.rpctimeouts, retries = rpcstats.rpcretries;
  call k;
  start_call(k);
  ASSERT_TRUE(wait_for([&] { return k.done; }, 4000));
  EXPECT_EQ(k.err, EINTR);
  EXPECT_EQ(sent(), 11u) << "the call and ten retransmissions";
  // The time-out counts once for the whole call, while each retransmission counts as a retry.
  EXPECT_EQ(rpcstats.rpctimeouts, timeouts + 1);
  EXPECT_EQ(rpcstats.rpcretries, retries + 10);
  ASSERT_EQ(at.size(), 11u);
  // Each wait is the 100 ms time-out times 2^k, up to 256 times.
  for (size_t i = 1; i < at.size(); i++) {
    // The factors run 1, 2, 4 up to 256 at i = 9, and i = 10 stays at 256. The extra 30 ticks
    // allowed below are three runs of the timer.
    int factor = i == 1 ? 1 : 1 << std::min<int>(static_cast<int>(i) - 1, 8);
    int gap = at[i] - at[i - 1];
    EXPECT_GE(gap, 100 * factor) << i;
    EXPECT_LE(gap, 100 * factor + 30) << i;
  }
  EXPECT_NE(log().find("nfs server NFSv4: not responding"), std::string::npos) << log();
}

TEST_F(rpcclnt_calls, HardClientNeverGivesUpUntilCancelled) {
  // Interruptible, so that the receive wakes every 5 s to see the cancel.
  use(clnt_, SOCK_DGRAM, RPCCLNT_INT, 10, 1);
  call k;
  start_call(k);
  // The call and 103 retransmissions. With the doubling seen in the soft test, 10 ms waits capped
  // at 2.56 s add up to about 246 s, more than the default limit of wait_for().
  ASSERT_TRUE(wait_for([&] { return sent() >= 104; }, 2000));
  EXPECT_FALSE(k.done) << "past the retransmission cap of 100";
  // The cancel waits for the pending call to go away, so it gets its own thread and leaves the
  // test thread free to run the others.
  kthread *canceller = spawn(100, [this] { EXPECT_EQ(rpcclnt_cancelreqs(&clnt_), 0); });
  ASSERT_TRUE(wait_for([&] { return k.done; }));
  EXPECT_EQ(k.err, EINTR);
  // The canceller looks again at the next second's tick, which no clock
  // gives here: it then finds the call gone.
  wakeup(&lbolt);
  ASSERT_TRUE(wait_for([&] { return canceller->done; }));
}

TEST_F(rpcclnt_calls, LateReplyAfterNotRespondingSaysAliveAgain) {
  use(clnt_, SOCK_DGRAM, 0, 10, 1);
  call k;
  start_call(k);
  ASSERT_TRUE(wait_for([&] { return log().find("not responding") != std::string::npos; }, 60));
  EXPECT_EQ(sent(), 7u) << "reported as the fifth retransmission times out, before the sixth goes";
  // Retransmissions keep the xid of the first message, so an answer to that one still ends the
  // call.
  srv().reply(srv().calls[0].xid, 0);
  ASSERT_TRUE(wait_for([&] { return k.done; }));
  EXPECT_EQ(k.err, 0);
  std::string out = log();
  EXPECT_LT(out.find("nfs server NFSv4: not responding"), out.find("nfs server NFSv4: is alive again")) << out;
  m_freem(k.reply.mrep);
}

// A send for no request names no service in its message; an error that
// ends a call (EPIPE here) is still returned.
TEST_F(rpcclnt_calls, ASendForNoRequestReportsTheBareError) {
  use(clnt_, SOCK_DGRAM);
  struct socket *so = clnt_.rc_so;
  ASSERT_NE(so, nullptr);
  // Closing the sending side makes the send fail with EPIPE, number 32 in the message, while the
  // socket itself still exists.
  ASSERT_EQ(soshutdown(so, SHUT_WR), 0);
  // A packet header is needed because the total length is set in it as well as in m_len. The chain
  // is left to the send, whatever its result.
  mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  txdr_put(mtod(m, uint8_t *), 0x5eed);
  m->m_len = m->m_pkthdr.len = 4;
  EXPECT_EQ(rpcclnt_send(so, clnt_.rc_name, m, nullptr), EPIPE);
  EXPECT_TRUE(kern_logged(LOG_INFO, "rpc service send error 32\n"));
  EXPECT_EQ(sent(), 0u);
}

TEST_F(rpcclnt_calls, SetupRefusesMissingParts) {
  // Everything but the name is present, so the refusal below is due to the name alone. Each setup
  // call in this test lacks one part.
  rpc_program unnamed{1, 1, nullptr};
  EXPECT_EQ(rpcclnt_setup(nullptr, &prog_, nfs_script::address(), SOCK_DGRAM, 0, &auth_, 1, 1, 0), EFAULT);
  EXPECT_EQ(rpcclnt_setup(&clnt_, &unnamed, nfs_script::address(), SOCK_DGRAM, 0, &auth_, 1, 1, 0), EFAULT);
  EXPECT_EQ(rpcclnt_setup(&clnt_, &prog_, nullptr, SOCK_DGRAM, 0, &auth_, 1, 1, 0), EFAULT);
  EXPECT_EQ(rpcclnt_setup(&clnt_, &prog_, nfs_script::address(), SOCK_DGRAM, 0, nullptr, 1, 1, 0), EFAULT);
  EXPECT_EQ(rpcclnt_connect(nullptr, curthread), EFAULT);
  EXPECT_EQ(rpcclnt_sigintr(nullptr, nullptr, nullptr), EFAULT);
}

}  // namespace
