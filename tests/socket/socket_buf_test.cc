// Socket buffers: reservation against the size limits and the uid's
// account, the size sysctl, folding small mbufs into the tail, records with
// end marks, out-of-band records, address and control records, control
// messages, dropping, the fatal inconsistencies, and waits and wakeups.
// After every change the buffer's accounting and tail pointers are checked
// against what it holds.
#include <gtest/gtest.h>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "socket_core_support.h"
#include "sys/errno.h"
#include "sys/resource.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace sockt {
namespace {

// Works on the receive buffer of one datagram socket, which the tests fill and empty directly
// through the sb calls, holding its lock around the _locked ones. TearDown checks the buffer's
// accounting once more before closing the socket. Members are public so that the case tables'
// lambdas can build mbufs through a socket_buf pointer.
class socket_buf : public SocketTest {
 public:
  void SetUp() override {
    SocketTest::SetUp();
    so_ = make(SOCK_DGRAM, kSinkDgram);
    sb_ = &so_->so_rcv;
  }
  void TearDown() override {
    EXPECT_EQ(check_sockbuf(sb_), "");
    EXPECT_EQ(soclose(so_), 0);
    SocketTest::TearDown();
  }
  // The records of the buffer, each as its mbufs' types and bytes.
  std::vector<std::string> records() const {
    // Each mbuf shows as its type number, an e when it carries M_EOR, and its bytes: "[1e:ab]" is
    // an MT_DATA mbuf that ends a record and holds ab. In the tests below 14 is control and 15
    // out-of-band data.
    std::vector<std::string> v;
    for (struct mbuf *r = sb_->sb_mb; r != nullptr; r = r->m_nextpkt) {
      std::string s;
      for (struct mbuf *m = r; m != nullptr; m = m->m_next)
        s += "[" + std::to_string(m->m_type) + ((m->m_flags & M_EOR) ? "e:" : ":") + bytes_of(m) + "]";
      v.push_back(s);
    }
    return v;
  }
  static std::string bytes_of(struct mbuf *m) { return std::string(mtod(m, char *), m->m_len); }
  int mbufs() const {
    int n = 0;
    for (struct mbuf *r = sb_->sb_mb; r != nullptr; r = r->m_nextpkt)
      for (struct mbuf *m = r; m != nullptr; m = m->m_next) n++;
    return n;
  }
  struct mbuf *one(const std::string &s, int type = MT_DATA, uint32_t flags = 0) {
    // The false asks chain for an mbuf without a packet header.
    struct mbuf *m = chain(s, false, type);
    m->m_flags |= flags;
    return m;
  }
  struct mbuf *cluster(const std::string &s) {
    // Puts the bytes in a 2048-byte cluster, so s must be no longer than that.
    struct mbuf *m = m_getclust(M_WAITOK, MT_DATA, 0);
    memcpy(mtod(m, char *), s.data(), s.size());
    m->m_len = static_cast<int32_t>(s.size());
    return m;
  }
  struct socket *so_ = nullptr;
  struct sockbuf *sb_ = nullptr;
  struct mbuf *keeper_ = nullptr;  // shares a cluster of the buffer
};

TEST_F(socket_buf, ReservationIsBoundedByTheAdjustedMaximumAndTheUidLimit) {
  EXPECT_EQ(sb_max, 1048576u);
  // The adjusted maximum allows for the mbuf that goes with each cluster: 1048576 * 2048 / (256 +
  // 2048) = 932067, rounded down.
  EXPECT_EQ(sb_max_adj, 932067u);
  struct case_ {
    u_long cc;
    int ok;
  } const cases[] = {{932067, 1}, {932068, 0}, {1, 1}};
  for (const auto &c : cases) {
    int64_t before = now().sbsize;
    EXPECT_EQ(sbreserve(sb_, c.cc, so_, nullptr), c.ok) << c.cc;
    if (c.ok) {
      EXPECT_EQ(sb_->sb_hiwat, c.cc);
      // The storage limit is eight times the size, capped at sb_max: 1 gives 8, while 932067 * 8
      // is cut to 1048576.
      EXPECT_EQ(sb_->sb_mbmax, std::min<u_long>(c.cc * 8, sb_max));
    } else {
      EXPECT_EQ(sb_->sb_hiwat, 8192u) << "a refusal keeps the old size";
    }
    // Just the change from the old 8192 goes to the uid's account: 932067 adds 923875 and 1 gives
    // back 8191. The reservation after it restores 8192 for the next row.
    EXPECT_EQ(now().sbsize - before, c.ok ? static_cast<int64_t>(c.cc) - 8192 : 0);
    ASSERT_EQ(sbreserve(sb_, 8192, so_, nullptr), 1);
  }
  // The calling process's soft limit bounds the uid's total.
  main_.lim.pl_rlimit[RLIMIT_SBSIZE].rlim_cur = now().sbsize + 100;
  EXPECT_EQ(sbreserve(sb_, 8192 + 101, so_, &main_.td), 0);
  EXPECT_EQ(sbreserve(sb_, 8192 + 100, so_, &main_.td), 1);
  EXPECT_EQ(sbreserve(sb_, 8192 + 5000, so_, nullptr), 1);  // no thread, no limit
  main_.lim.pl_rlimit[RLIMIT_SBSIZE].rlim_cur = RLIM_INFINITY;
  // A low-water mark above the new size comes down to it.
  sb_->sb_lowat = 9000;
  ASSERT_EQ(sbreserve(sb_, 4096, so_, nullptr), 1);
  EXPECT_EQ(sb_->sb_lowat, 4096);
}

TEST_F(socket_buf, ReserveSetsTheLowWaterMarks) {
  struct case_ {
    u_long snd, rcv;
    int32_t snd_lowat, rcv_lowat;
  } const cases[] = {{8192, 8192, 2048, 1}, {1000, 500, 1000, 1}, {2048, 1, 2048, 1}};
  for (const auto &c : cases) {
    struct socket *so = make(SOCK_STREAM, kSinkStream);
    // Marks of zero make soreserve choose them itself: 1 for receiving and 2048 for sending, the
    // latter cut to the buffer's size, so 1000 in the second row.
    so->so_snd.sb_lowat = so->so_rcv.sb_lowat = 0;
    ASSERT_EQ(sbreserve(&so->so_snd, 0, so, nullptr), 1);
    ASSERT_EQ(sbreserve(&so->so_rcv, 0, so, nullptr), 1);
    EXPECT_EQ(soreserve(so, c.snd, c.rcv), 0);
    EXPECT_EQ(so->so_snd.sb_lowat, c.snd_lowat) << c.snd;
    EXPECT_EQ(so->so_rcv.sb_lowat, c.rcv_lowat) << c.snd;
    // A receive size that cannot be had gives back the send size as well.
    int64_t before = now().sbsize;
    // 932068 is one above the adjusted maximum. The send size is taken first and goes to 0 when
    // the receive size fails, so the account ends lower by the whole of c.snd, while the receive
    // side keeps what it had.
    EXPECT_EQ(soreserve(so, 4000, 932068), ENOBUFS);
    EXPECT_EQ(so->so_snd.sb_hiwat, 0u);
    EXPECT_EQ(so->so_rcv.sb_hiwat, c.rcv);
    EXPECT_EQ(now().sbsize, before - static_cast<int64_t>(c.snd));
    EXPECT_EQ(soclose(so), 0);
  }
}

TEST_F(socket_buf, MaxsockbufRefusesLessThanAnMbufAndACluster) {
  auto set = [](u_long v) {
    // The value is passed as 32 bits, whatever the width of u_long on the host.
    uint32_t w = static_cast<uint32_t>(v);
    return kernel_sysctlbyname(nullptr, "kern.ipc.maxsockbuf", nullptr, nullptr, &w, sizeof w, nullptr, 0);
  };
  // 2304 is one 256-byte mbuf plus one 2048-byte cluster, so 2303 is the largest value refused,
  // and it changes neither limit.
  EXPECT_EQ(set(2303), EINVAL);
  EXPECT_EQ(sb_max, 1048576u);
  EXPECT_EQ(sb_max_adj, 932067u);
  EXPECT_EQ(set(2304), 0);
  EXPECT_EQ(sb_max, 2304u);
  EXPECT_EQ(sb_max_adj, 2048u);
  EXPECT_EQ(sbreserve(sb_, 2049, so_, nullptr), 0);
  // sb_max is shared by the whole process, so the default goes back for the tests that follow.
  EXPECT_EQ(set(1048576), 0);
  EXPECT_EQ(sb_max_adj, 932067u);
  uint32_t got = 0;
  size_t len = sizeof got;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.ipc.maxsockbuf", &got, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(got, 1048576u);
}

TEST_F(socket_buf, SmallMbufsFoldIntoAWritableTailOfTheSameType) {
  struct case_ {
    const char *name;
    int len;
    bool folds;
    // Builds the mbuf that is already in the buffer. The test then appends len bytes and counts
    // mbufs: one means they were copied into the tail, two that they were linked behind it.
    std::function<struct mbuf *(socket_buf *, int)> tail;
    int type = MT_DATA;
  } const cases[] = {
      {"1024 bytes into a cluster", 1024, true, [](socket_buf *t, int) { return t->cluster("head"); }},
      {"1025 bytes: above sb_max_compress", 1025, false, [](socket_buf *t, int) { return t->cluster("head"); }},
      {"into a plain mbuf with room", 100, true, [](socket_buf *t, int) { return t->one("head"); }},
      {"more than a plain mbuf's room", 233, false, [](socket_buf *t, int) { return t->one("head"); }},
      {"into an ended tail", 10, false, [](socket_buf *t, int) { return t->one("head", MT_DATA, M_EOR); }},
      {"into a read-only tail", 10, false, [](socket_buf *t, int) { return t->one("head", MT_DATA, M_RDONLY); }},
      {"into a shared cluster", 10, false,
       [](socket_buf *t, int) {
         struct mbuf *m = t->cluster("head");
         // The copy shares the cluster instead of duplicating it, so the tail is no longer
         // writable. It is freed after the flush.
         t->keeper_ = m_copym(m, 0, M_COPYALL, M_WAITOK);
         return m;
       }},
      {"of another type", 10, false, [](socket_buf *t, int) { return t->one("head", MT_OOBDATA); }},
  };
  for (const auto &c : cases) {
    SOCKBUF_LOCK(sb_);
    sbappendstream_locked(sb_, c.tail(this, c.len));
    std::string data(static_cast<size_t>(c.len), 'x');
    // A plain mbuf holds 232 bytes, so the longer rows need a cluster for the data itself.
    sbappendstream_locked(sb_, c.len > 200 ? cluster(data) : one(data, c.type));
    EXPECT_EQ(mbufs(), c.folds ? 1 : 2) << c.name;
    EXPECT_EQ(sb_->sb_cc, 4u + static_cast<u_int>(c.len)) << c.name;
    EXPECT_EQ(check_sockbuf(sb_), "") << c.name;
    sbflush_locked(sb_);
    SOCKBUF_UNLOCK(sb_);
    if (keeper_ != nullptr) m_freem(keeper_);
    keeper_ = nullptr;
  }
}

// Secret bytes folded into an earlier mbuf make it secret too: it is
// zeroed when freed.
TEST_F(socket_buf, SecretBytesFoldedIntoATailMarkIt) {
  // The pass without M_WIPE makes sure folding alone does not set the mark.
  for (bool secret : {true, false}) {
    SOCKBUF_LOCK(sb_);
    sbappendstream_locked(sb_, cluster("head"));
    sbappendstream_locked(sb_, one("key bytes", MT_DATA, secret ? M_WIPE : 0));
    ASSERT_EQ(mbufs(), 1) << "folded";
    EXPECT_EQ(bytes_of(sb_->sb_mb), "headkey bytes");
    EXPECT_EQ((sb_->sb_mb->m_flags & M_WIPE) != 0, secret);
    sbflush_locked(sb_);
    SOCKBUF_UNLOCK(sb_);
  }
}

TEST_F(socket_buf, EndMarksEndRecordsAndMoveToTheirLastMbuf) {
  SOCKBUF_LOCK(sb_);
  // An empty ended mbuf followed by another type stays, and the mark ends
  // on the last mbuf linked.
  struct mbuf *m = one("", MT_DATA, M_EOR);
  m->m_next = one("ctl", MT_CONTROL);
  sbappend_locked(sb_, m);
  EXPECT_EQ(records(), std::vector<std::string>{"[1:][14e:ctl]"});
  // Appending to a record that ended starts a new one.
  sbappend_locked(sb_, one("next"));
  EXPECT_EQ(records(), (std::vector<std::string>{"[1:][14e:ctl]", "[1:next]"}));
  // An empty mbuf without a mark is dropped; the record's first mbuf hands
  // its mark to the rest.
  m = one("a", MT_DATA, M_EOR);
  // The empty mbuf goes, then b fits into the free room of a, so three mbufs become one.
  m->m_next = one("");
  m->m_next->m_next = one("b");
  sbappendrecord_locked(sb_, m);
  EXPECT_EQ(records().back(), "[1e:ab]");  // folded, and the mark with it
  EXPECT_TRUE(sb_->sb_mbtail->m_flags & M_EOR);
  EXPECT_EQ(check_sockbuf(sb_), "");
  sbflush_locked(sb_);
  SOCKBUF_UNLOCK(sb_);
}

TEST_F(socket_buf, OutOfBandRecordsGoAfterEarlierOnesAndBeforeData) {
  SOCKBUF_LOCK(sb_);
  sbinsertoob_locked(sb_, one("o1", MT_OOBDATA));
  sbappendrecord_locked(sb_, one("d1"));
  // A control mbuf does not settle a record's kind; the mbuf behind it does. This record thus
  // counts as out-of-band and goes after o1 and ahead of d1, and o3 then goes in behind it.
  struct mbuf *ctl_oob = one("c", MT_CONTROL);
  ctl_oob->m_next = one("o2", MT_OOBDATA);
  sbinsertoob_locked(sb_, ctl_oob);
  EXPECT_EQ(check_sockbuf(sb_), "") << "an inserted record keeps the tail pointers";
  sbinsertoob_locked(sb_, one("o3", MT_OOBDATA));
  sbappendrecord_locked(sb_, one("d2"));
  EXPECT_EQ(records(), (std::vector<std::string>{"[15:o1]", "[14:c][15:o2]", "[15:o3]", "[1:d1]", "[1:d2]"}));
  EXPECT_EQ(check_sockbuf(sb_), "");
  // A record of control only stops the walk.
  sbflush_locked(sb_);
  sbappendrecord_locked(sb_, one("c", MT_CONTROL));
  sbinsertoob_locked(sb_, one("o", MT_OOBDATA));
  EXPECT_EQ(records(), (std::vector<std::string>{"[15:o]", "[14:c]"}));
  sbflush_locked(sb_);
  SOCKBUF_UNLOCK(sb_);
}

TEST_F(socket_buf, AddressRecordsFitOrStayWithTheCaller) {
  SOCKBUF_LOCK(sb_);
  struct mbuf *data = chain("payload");
  struct mbuf *ctl = one("ctrl", MT_CONTROL);
  ASSERT_EQ(sbappendaddr_locked(sb_, addr(3), data, ctl), 1);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(sb_->sb_mb->m_type, MT_SONAME);
  EXPECT_EQ(sb_->sb_mb->m_next, ctl);
  EXPECT_EQ(ctl->m_next, data);
  // 4 address bytes, 4 of control and 7 of payload; sb_ctl counts those that are not data.
  EXPECT_EQ(sb_->sb_cc, 4u + 4 + 7);
  EXPECT_EQ(sb_->sb_ctl, 4u + 4);
  EXPECT_EQ(check_sockbuf(sb_), "");

  // No room: nothing appended and the chains stay the caller's.
  sb_->sb_hiwat = sb_->sb_cc + 13;
  struct mbuf *d2 = chain("0123456789");
  EXPECT_EQ(sbappendaddr_locked(sb_, addr(3), d2, nullptr), 0);
  EXPECT_EQ(records().size(), 1u);
  // An address longer than an mbuf holds is refused.
  sb_->sb_hiwat = 8192;
  struct sockaddr_long {
    struct sockaddr sa;
    char more[230];
  } big = {};
  // One more than the 232 bytes a plain mbuf holds.
  big.sa.sa_len = 233;
  EXPECT_EQ(sbappendaddr_locked(sb_, &big.sa, d2, nullptr), 0);
  EXPECT_EQ(sbappendaddr_locked(sb_, addr(4), d2, nullptr), 1);
  EXPECT_EQ(records().size(), 2u);

  // Control records.
  struct mbuf *c2 = one("cc", MT_CONTROL);
  // Here 2 + 2 bytes are needed and 3 are free; the same c2 and d3 go in once the limit is back
  // up.
  sb_->sb_hiwat = sb_->sb_cc + 3;
  struct mbuf *d3 = chain("dd");
  EXPECT_EQ(sbappendcontrol_locked(sb_, d3, c2), 0);
  sb_->sb_hiwat = 8192;
  EXPECT_EQ(sbappendcontrol_locked(sb_, d3, c2), 1);
  EXPECT_EQ(records().back(), "[14:cc][1:dd]");
  EXPECT_EQ(check_sockbuf(sb_), "");
  sbflush_locked(sb_);
  SOCKBUF_UNLOCK(sb_);
}

TEST_F(socket_buf, ControlMessagesUpToACluster) {
  // m_len is the 12-byte header plus the data, rounded up to a multiple of 4: 5 gives 17, then 20.
  // Past 232 the message needs a cluster (221 gives 236), and 2037 gives 2052, more than a
  // cluster's 2048.
  struct case_ {
    int size;
    int32_t m_len;  // 0: refused
    bool cluster;
  } const cases[] = {{4, 16, false}, {5, 20, false}, {220, 232, false}, {221, 236, true}, {2036, 2048, true},
                     {2037, 0, false}};
  for (const auto &c : cases) {
    std::string data(static_cast<size_t>(c.size), 'r');
    struct mbuf *m = sbcreatecontrol(data.data(), c.size, SCM_RIGHTS, SOL_SOCKET);
    if (c.m_len == 0) {
      EXPECT_EQ(m, nullptr) << c.size;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.size;
    EXPECT_EQ(m->m_len, c.m_len) << c.size;
    EXPECT_EQ(m->m_type, MT_CONTROL);
    EXPECT_EQ((m->m_flags & M_EXT) != 0, c.cluster) << c.size;
    auto *cm = mtod(m, struct cmsghdr *);
    EXPECT_EQ(cm->cmsg_len, 12u + static_cast<u_int>(c.size));
    EXPECT_EQ(cm->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(cm->cmsg_type, SCM_RIGHTS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(CMSG_DATA(cm)), static_cast<size_t>(c.size)), data);
    // The padding is part of m_len and travels with the message, so it has to be zero. For size 5
    // these are bytes 17 to 19.
    for (int i = 12 + c.size; i < c.m_len; i++) EXPECT_EQ(mtod(m, char *)[i], 0) << "padding byte " << i;
    m_freem(m);
  }
}

TEST_F(socket_buf, DroppingCrossesRecordsAndKeepsTheHeadRight) {
  SOCKBUF_LOCK(sb_);
  sbappendrecord_locked(sb_, chain("aaaa"));
  sbappendrecord_locked(sb_, chain("bbbb"));
  sbappendrecord_locked(sb_, chain("cccc"));
  // Takes all of aaaa and two bytes of bbbb, so the second record becomes the head with its
  // remainder, which sbdroprecord_locked then removes whole.
  sbdrop_locked(sb_, 6);
  EXPECT_EQ(records(), (std::vector<std::string>{"[1:bb]", "[1:cccc]"}));
  EXPECT_EQ(check_sockbuf(sb_), "");
  sbdroprecord_locked(sb_);
  EXPECT_EQ(records(), std::vector<std::string>{"[1:cccc]"});
  EXPECT_EQ(check_sockbuf(sb_), "");
  sbdrop_locked(sb_, 4);
  EXPECT_EQ(sb_->sb_mb, nullptr);
  EXPECT_EQ(sb_->sb_mbcnt, 0u);
  EXPECT_EQ(check_sockbuf(sb_), "");
  SOCKBUF_UNLOCK(sb_);
}

TEST_F(socket_buf, FreeSpaceIsTheSmallerOfBytesAndStorage) {
  // The result is the smaller of hiwat - cc and mbmax - mbcnt: min(1000, 100) = 100 in the second
  // row. The fields are unsigned, and in the fifth row 1000 - 1200 must come out as 0, not as a
  // huge number.
  struct case_ {
    u_int cc, hiwat, mbcnt, mbmax;
    long space;
  } const cases[] = {{0, 100, 0, 1000, 100}, {0, 1000, 900, 1000, 100}, {100, 100, 0, 1000, 0},
                     {0, 100, 1000, 1000, 0}, {0, 100, 1200, 1000, 0}, {50, 100, 0, 1000, 50}};
  for (const auto &c : cases) {
    struct sockbuf sb = {};
    sb.sb_cc = c.cc;
    sb.sb_hiwat = c.hiwat;
    sb.sb_mbcnt = c.mbcnt;
    sb.sb_mbmax = c.mbmax;
    EXPECT_EQ(sbspace(&sb), c.space) << c.cc << " " << c.hiwat << " " << c.mbcnt << " " << c.mbmax;
  }
}

TEST_F(socket_buf, WaitersWakeAndTheUpcallRunsUnlocked) {
  int waited = -1;
  kthread *k = spawn(90, [&] {
    SOCKBUF_LOCK(sb_);
    waited = sbwait(sb_);
    SOCKBUF_UNLOCK(sb_);
  });
  run_all();
  EXPECT_STREQ(k->td.td_wmesg, "sbwait");
  EXPECT_TRUE(sb_->sb_flags & SB_WAIT);
  // Statics, because the upcall is a plain function pointer and its lambda can capture nothing.
  static bool owned_in_upcall = true;
  static int upcalls = 0;
  so_->so_upcall = [](struct socket *so, void *arg, int wait) {
    owned_in_upcall = SOCKBUF_OWNED(&so->so_rcv);
    upcalls += (arg == so && wait == M_NOWAIT);
  };
  so_->so_upcallarg = so_;
  sb_->sb_flags |= SB_UPCALL;
  // Wakes the sleeper and runs the upcall once the buffer's lock is released, so that an upcall
  // may take the lock itself.
  sorwakeup(so_);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(upcalls, 1);
  EXPECT_FALSE(owned_in_upcall);
  EXPECT_FALSE(sb_->sb_flags & SB_WAIT);
  // Cleared so that later wakeups of this buffer leave the upcall alone.
  sb_->sb_flags &= ~SB_UPCALL;

  // The long-term lock: refused at once without waiting, else waited for.
  SOCKBUF_LOCK(sb_);
  ASSERT_EQ(sblock(sb_, M_WAITOK), 0);
  EXPECT_EQ(sblock(sb_, M_NOWAIT), EWOULDBLOCK);
  SOCKBUF_UNLOCK(sb_);
  int locked = -1;
  kthread *w = spawn(90, [&] {
    SOCKBUF_LOCK(sb_);
    locked = sblock(sb_, M_WAITOK);
    sbunlock(sb_);
    SOCKBUF_UNLOCK(sb_);
  });
  run_all();
  EXPECT_STREQ(w->td.td_wmesg, "sblock");
  SOCKBUF_LOCK(sb_);
  // The waiter set SB_WANT, so the release wakes it; w then takes and releases the lock, leaving
  // both flags clear.
  sbunlock(sb_);
  SOCKBUF_UNLOCK(sb_);
  run_all();
  EXPECT_TRUE(w->done);
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(sb_->sb_flags & (SB_LOCK | SB_WANT), 0);
}

using socket_buf_death = socket_buf;

TEST_F(socket_buf_death, InconsistenciesAreFatal) {
  struct case_ {
    const char *name;
    void (*fn)(struct sockbuf *sb);
    const char *pattern;
  } const cases[] = {
      {"dropping more than held",
       [](struct sockbuf *sb) {
         SOCKBUF_LOCK(sb);
         sbappendrecord_locked(sb, chain("12345"));
         sbdrop_locked(sb, 6);
       },
       "panic: sbdrop"},
      {"flushing while locked",
       [](struct sockbuf *sb) {
         SOCKBUF_LOCK(sb);
         sb->sb_flags |= SB_LOCK;
         sbflush_locked(sb);
       },
       "panic: sbflush_locked: locked"},
      {"flushing a buffer whose storage count is lost",
       [](struct sockbuf *sb) {
         SOCKBUF_LOCK(sb);
         sbappendrecord_locked(sb, chain("12345"));
         // Leaves five bytes counted with no storage, so the flush cannot reach an all-zero
         // buffer.
         sb->sb_mbcnt = 0;
         sbflush_locked(sb);
       },
       "panic: sbflush_locked: cc 5 \\|\\| mb 0x[0-9a-f]+ \\|\\| mbcnt 0"},
      {"an address record of data without a header",
       [](struct sockbuf *sb) {
         SOCKBUF_LOCK(sb);
         (void)sbappendaddr_locked(sb, addr(1), chain("x", false), nullptr);
       },
       "panic: sbappendaddr_locked"},
      {"a control record without control",
       [](struct sockbuf *sb) {
         SOCKBUF_LOCK(sb);
         (void)sbappendcontrol_locked(sb, chain("x"), nullptr);
       },
       "panic: sbappendcontrol_locked"},
  };
  // EXPECT_DEATH runs each fn in a child process, so the panic and the damaged buffer stay there
  // and sb_ is untouched for the next row and TearDown.
  for (const auto &c : cases) EXPECT_DEATH(c.fn(sb_), c.pattern) << c.name;
}

}  // namespace
}  // namespace sockt
