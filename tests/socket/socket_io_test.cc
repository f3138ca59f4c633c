// Send and receive: the chains the send path builds for streams and
// datagrams and the marks it sets, its refusals, waiting for space, and
// prepared chains; receiving records with addresses and control, peeking,
// truncation, end of file, the out-of-band mark, waiting for all of a
// request, and handing mbufs to in-kernel callers.
#include <gtest/gtest.h>

#include "kernel_names.h"
#include "socket_core_support.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace sockt {
namespace {

// The sink sockets have no peer: the chains their protocol is given collect in st().sent with the
// flags of each call. That list is shared fixture state, so the cases empty it with free_sent()
// before they count or index entries again.
class socket_io : public SocketTest {
 protected:
  // A connected sink socket of a type.
  struct socket *sink(int type) {
    // No peer exists to connect to, so the socket is marked connected by hand; a send without an
    // address would otherwise be refused before a chain is built.
    struct socket *so = make(type, type == SOCK_STREAM ? kSinkStream : kSinkDgram);
    soisconnected(so);
    return so;
  }
  // Datagram sockets bound to addresses 1 (sender) and 2 (receiver).
  void dgrams(struct socket **from, struct socket **to) {
    *from = make(SOCK_DGRAM, kDgram);
    *to = make(SOCK_DGRAM, kDgram);
    // Both out-pointers are already set here. A failed ASSERT returns from this helper alone and
    // the calling case runs on, so it still has sockets to close.
    ASSERT_EQ(sobind(*from, addr(1), &main_.td), 0);
    ASSERT_EQ(sobind(*to, addr(2), &main_.td), 0);
  }
  // Each mbuf as type, h (packet header), c (cluster), length and, for a
  // header mbuf, the offset of its data in the header area.
  static std::string shape(const struct mbuf *m) {
    std::string s;
    for (; m != nullptr; m = m->m_next) {
      if (!s.empty()) s += " ";
      // For example "24h:100@104" is a type 24 mbuf with a packet header and 100 bytes that start
      // 104 bytes into its header area, and "24hc:2048 1c:452" is a chain of two clusters.
      s += std::to_string(m->m_type) + ((m->m_flags & M_PKTHDR) ? "h" : "") + ((m->m_flags & M_EXT) ? "c" : "") +
           ":" + std::to_string(m->m_len);
      // The offset has a meaning only while the data lies inside the header mbuf itself. With a
      // cluster m_data points to other storage, and the difference from m_pktdat would be a
      // meaningless number.
      if ((m->m_flags & (M_PKTHDR | M_EXT)) == M_PKTHDR && m->m_data != m->m_pktdat)
        s += "@" + std::to_string(m->m_data - m->m_pktdat);
    }
    return s;
  }
  void close_all(std::initializer_list<struct socket *> l) {
    for (struct socket *so : l) EXPECT_EQ(soclose(so), 0);
  }
};

// The lengths sit on both sides of the limits. A header mbuf holds 204 bytes, so byte 205 moves
// the data to a cluster. A stream of 5000 goes out as 2048 + 2048 + 904 in three protocol calls,
// of which the first two announce more to come, while a datagram has to reach the protocol in one
// call and so becomes one chain. The 100-byte datagram is placed at the end of its mbuf, 204 - 100
// = 104; with 203 bytes a single byte is free and the data starts at offset 0.
TEST_F(socket_io, ChainsAreSizedByResidualAndSemantics) {
  struct case_ {
    const char *name;
    int type;
    size_t len;
    std::vector<std::string> chains;  // shape of each chain the protocol got
    std::vector<int> prus;
  } const cases[] = {
      {"stream of 204 bytes: one header mbuf", SOCK_STREAM, 204, {"24h:204"}, {0}},
      {"stream of 205 bytes: a cluster", SOCK_STREAM, 205, {"24hc:205"}, {0}},
      {"stream of 5000 bytes: a chain per cluster", SOCK_STREAM, 5000,
       {"24hc:2048", "24hc:2048", "24hc:904"}, {PRUS_MORETOCOME, PRUS_MORETOCOME, 0}},
      {"stream of 0 bytes", SOCK_STREAM, 0, {"24h:0"}, {0}},
      {"datagram of 100 bytes: room for headers in front", SOCK_DGRAM, 100, {"24h:100@104"}, {0}},
      {"datagram of 203 bytes", SOCK_DGRAM, 203, {"24h:203"}, {0}},
      {"datagram of 2500 bytes: one chain", SOCK_DGRAM, 2500, {"24hc:2048 1c:452"}, {0}},
      {"datagram of 2100 bytes: plain mbufs after the cluster", SOCK_DGRAM, 2100, {"24hc:2048 24:52"}, {0}},
  };
  for (const auto &c : cases) {
    struct socket *so = sink(c.type);
    std::string data(c.len, 'd');
    // The pattern repeats after 26 bytes, which does not divide 2048, so clusters that were
    // swapped or sent twice would change the joined data and fail the comparison below.
    for (size_t i = 0; i < c.len; i++) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(send(so, data), 0) << c.name;
    std::vector<std::string> shapes;
    std::vector<int> prus;
    std::string all;
    for (auto &s : st().sent) {
      shapes.push_back(shape(s.m));
      prus.push_back(s.flags);
      // The header's length must cover the whole chain, not just the first mbuf: 2048 + 452 gives
      // 2500.
      EXPECT_EQ(s.m->m_pkthdr.len, static_cast<int32_t>(bytes(s.m).size())) << c.name;
      EXPECT_EQ(s.m->m_pkthdr.rcvif, null_ifl_idx) << c.name;
      all += bytes(s.m);
    }
    EXPECT_EQ(shapes, c.chains) << c.name;
    EXPECT_EQ(prus, c.prus) << c.name;
    EXPECT_EQ(all, data) << c.name;
    free_sent();
    EXPECT_EQ(soclose(so), 0);
  }
}

// In the expected marks the queue number is shifted left by four and loss priority adds 0x200, so
// queue 1 with priority is 0x10 + 0x200 = 0x210. The mask 0x270 also covers 0x40, which no row
// expects, so a bit left over there fails the case.
TEST_F(socket_io, PacketsCarryTheOutputQueueAndLossPriority) {
  struct case_ {
    int queue;
    bool plp;
    uint32_t marks;
  } const cases[] = {{3, true, 0x230}, {0, false, 0}, {2, false, 0x20}, {1, true, 0x210}};
  for (const auto &c : cases) {
    struct socket *so = sink(SOCK_DGRAM);
    so->so_output_queue = c.queue;
    if (c.plp) so->so_snd.sb_flags |= SB_PLP;
    ASSERT_EQ(send(so, "marked"), 0);
    // A prepared chain is marked too, over whatever bits it carried.
    struct mbuf *top = chain("prepared");
    // Queue 0 shows why the old bits must be cleared and not merely added to: 0x70 has to come out
    // as 0, and for queue 2 as 0x20.
    top->m_flags |= 0x70;
    ASSERT_EQ(sosend(so, nullptr, nullptr, top, nullptr, 0, &main_.td), 0);
    ASSERT_EQ(st().sent.size(), 2u);
    for (auto &s : st().sent) EXPECT_EQ(s.m->m_flags & 0x270, c.marks) << c.queue << c.plp;
    free_sent();
    EXPECT_EQ(soclose(so), 0);
  }
}

// Each row brings a new socket into one state and expects one error. Afterwards so_error must be 0
// in every row, which for the pending error means that the failing send has consumed it.
TEST_F(socket_io, SendRefusals) {
  struct case_ {
    const char *name;
    int type;
    int proto;
    std::function<void(struct socket *)> prep;
    int flags;
    size_t len;
    int error;
    bool with_control = false;
  } const cases[] = {
      {"end of record on a stream", SOCK_STREAM, kSinkStream, [](struct socket *so) { soisconnected(so); }, MSG_EOR,
       10, EINVAL},
      {"datagram above the buffer size", SOCK_DGRAM, kSinkDgram, [](struct socket *so) { soisconnected(so); }, 0,
       8193, EMSGSIZE},
      {"control above the buffer size", SOCK_DGRAM, kSinkDgram,
       [](struct socket *so) {
         soisconnected(so);
         // The single data byte fits into 8, so the size that is refused is that of the control
         // message, whose header alone is longer.
         so->so_snd.sb_hiwat = 8;
       },
       0, 1, EMSGSIZE, true},
      {"unconnected, connection required", SOCK_STREAM, kPair, [](struct socket *) {}, 0, 10, ENOTCONN},
      {"unconnected datagram without address", SOCK_DGRAM, kSinkDgram, [](struct socket *) {}, 0, 10,
       EDESTADDRREQ},
      {"cannot send more", SOCK_DGRAM, kSinkDgram,
       [](struct socket *so) {
         soisconnected(so);
         socantsendmore(so);
       },
       0, 10, EPIPE, true},
      {"pending error", SOCK_DGRAM, kSinkDgram,
       [](struct socket *so) {
         soisconnected(so);
         so->so_error = ECONNRESET;
       },
       0, 10, ECONNRESET},
      {"long-term lock held, not waiting", SOCK_DGRAM, kSinkDgram,
       [](struct socket *so) {
         soisconnected(so);
         // The flag is set by hand as if another sender held the buffer. Nobody will release it,
         // so the send must not wait, and the loop clears the flag before it closes the socket.
         so->so_snd.sb_flags |= SB_LOCK;
       },
       MSG_DONTWAIT, 10, EWOULDBLOCK, true},
      {"protocol error", SOCK_DGRAM, kSinkDgram,
       [](struct socket *so) {
         soisconnected(so);
         st().send_error = ENOBUFS;
       },
       0, 10, ENOBUFS, true},
  };
  for (const auto &c : cases) {
    st().send_error = 0;
    struct socket *so = make(c.type, c.proto);
    // Taken before prep can shrink the mark and put back before the close, so that the socket is
    // torn down with the size it was made with.
    u_int hiwat = so->so_snd.sb_hiwat;
    c.prep(so);
    // The mbuf is handed over with the send even when the send fails; this case must not free it
    // again.
    struct mbuf *control = c.with_control ? sbcreatecontrol("ctl!", 4, 1, SOL_SOCKET) : nullptr;
    EXPECT_EQ(send(so, std::string(c.len, 'x'), c.flags, nullptr, control), c.error) << c.name;
    EXPECT_EQ(so->so_error, 0) << c.name;
    so->so_snd.sb_flags &= ~SB_LOCK;
    so->so_snd.sb_hiwat = hiwat;
    free_sent();
    EXPECT_EQ(soclose(so), 0);
  }
  // A negative residual.
  struct socket *so = sink(SOCK_STREAM);
  std::string data = "x";
  kuio k = in_uio(data);
  // in_uio returns its struct by value, so the vector pointer is aimed at the iovec inside this
  // copy.
  k.uio.vectors = &k.iov;
  k.uio.remaining = -1;
  EXPECT_EQ(sosend(so, nullptr, &k.uio, nullptr, nullptr, 0, &main_.td), EINVAL);
  EXPECT_EQ(soclose(so), 0);
}

// The datagram is small enough for the buffer as a whole, where the limit lies below 8193, but not
// beside what is queued: 200 + 8000 = 8200. That calls for waiting and not for EMSGSIZE, and a
// caller that may not wait gets EWOULDBLOCK.
TEST_F(socket_io, ADatagramThatFitsTheSizeButNotTheSpaceWaits) {
  struct socket *so = sink(SOCK_DGRAM);
  SOCKBUF_LOCK(&so->so_snd);
  // The sink takes its chains away at once, so the send buffer never fills through sends; the 200
  // bytes are appended directly, under the lock that the _locked variant expects.
  sbappendstream_locked(&so->so_snd, chain(std::string(200, 'q')));
  SOCKBUF_UNLOCK(&so->so_snd);
  const std::string big(8000, 'b');
  so->so_state |= SS_NBIO;
  EXPECT_EQ(send(so, big), EWOULDBLOCK);
  // Cleared so that the next send is refused through its own flag alone, and so that the thread
  // further down can really sleep.
  so->so_state &= ~SS_NBIO;
  EXPECT_EQ(send(so, big, MSG_NBIO), EWOULDBLOCK);
  // A prepared chain never waits, whatever the space.
  ASSERT_EQ(sosend(so, nullptr, nullptr, chain(big), nullptr, 0, &main_.td), 0);
  EXPECT_EQ(st().sent.size(), 1u);
  free_sent();

  int sent = -1;
  // The lambda writes to sent on this stack. It stays -1 until the send returns, so the later 0
  // proves that the blocked call completed.
  kthread *k = spawn(90, [&] { sent = send(so, big); });
  run_all();
  EXPECT_STREQ(k->td.td_wmesg, "sbwait");
  EXPECT_TRUE(st().sent.empty());
  // Dropping the bytes makes room but wakes nobody; the sowwakeup that follows lets the sleeper
  // look at the space again.
  sbdrop(&so->so_snd, 200);
  sowwakeup(so);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(sent, 0);
  ASSERT_EQ(st().sent.size(), 1u);
  EXPECT_EQ(bytes(st().sent[0].m), big);
  free_sent();
  EXPECT_EQ(soclose(so), 0);
}

TEST_F(socket_io, DontrouteHoldsOnlyForTheProtocolCall) {
  struct socket *so = sink(SOCK_DGRAM);
  ASSERT_EQ(send(so, "r", MSG_DONTROUTE), 0);
  ASSERT_EQ(st().sent.size(), 1u);
  // options_during holds the socket's options as they stood inside the protocol call. The option
  // must be on there and off again on return, or later sends would bypass routing too.
  EXPECT_TRUE(st().sent[0].options_during & SO_DONTROUTE);
  EXPECT_FALSE(so->so_options & SO_DONTROUTE);
  EXPECT_EQ(st().sent[0].flags, 0);
  free_sent();
  ASSERT_EQ(send(so, "o", MSG_OOB), 0);
  EXPECT_EQ(st().sent[0].flags, PRUS_OOB);
  free_sent();
  EXPECT_EQ(soclose(so), 0);
}

// Two peeks must give the same data and sender, which a peek that moved a pointer or freed the
// address would not. The byte count stays at 9, the 4 bytes of the address included.
TEST_F(socket_io, PeekingLeavesTheRecordForTheNextRead) {
  struct socket *d, *e;
  dgrams(&d, &e);
  ASSERT_EQ(send(d, "hello", 0, addr(2)), 0);
  for (int i = 0; i < 2; i++) {
    std::string got;
    struct sockaddr *from = nullptr;
    int flags = MSG_PEEK;
    ASSERT_EQ(recv(e, &got, 64, &flags, &from), 0);
    EXPECT_EQ(got, "hello") << i;
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->sa_data[0], 1);
    // The address is allocated anew for each receive that asks for it and belongs to the caller.
    kern_free(from, M_SONAME);
    EXPECT_EQ(e->so_rcv.sb_cc, 4u + 5);
  }
  std::string got;
  ASSERT_EQ(recv(e, &got, 64), 0);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(e->so_rcv.sb_mb, nullptr);
  EXPECT_EQ(check_sockbuf(&e->so_rcv), "");
  close_all({d, e});
}

// The first read takes 10 of 100 bytes and the other 90 are discarded, so the second read starts
// at the next datagram and not in the middle of the first.
TEST_F(socket_io, AShortReadOfADatagramTruncatesIt) {
  struct socket *d, *e;
  dgrams(&d, &e);
  ASSERT_EQ(send(d, std::string(100, 't'), 0, addr(2)), 0);
  ASSERT_EQ(send(d, "second", 0, addr(2)), 0);
  std::string got;
  int flags = 0;
  ASSERT_EQ(recv(e, &got, 10, &flags), 0);
  EXPECT_EQ(got, std::string(10, 't'));
  EXPECT_TRUE(flags & MSG_TRUNC);
  // The flags are both input and result. Without the reset the MSG_TRUNC of the first read would
  // be passed in and could be mistaken for an answer of the second.
  flags = 0;
  ASSERT_EQ(recv(e, &got, 10, &flags), 0);
  EXPECT_EQ(got, "second");
  EXPECT_FALSE(flags & MSG_TRUNC);
  EXPECT_EQ(check_sockbuf(&e->so_rcv), "");
  close_all({d, e});
}

// Records of an address and control only, the last one or followed by
// another, and one that arrives while the control is externalized.
TEST_F(socket_io, AddressAndControlOnlyRecordsAreConsumedWhole) {
  struct case_ {
    const char *name;
    bool followed;
    bool arrives;
  } const cases[] = {{"last", false, false}, {"followed", true, false}, {"another arrives meanwhile", false, true}};
  for (const auto &c : cases) {
    struct socket *d, *e;
    dgrams(&d, &e);
    // The record is appended directly, with a null data chain, because it has to consist of
    // address and control alone; the result 1 means that there was room.
    ASSERT_EQ(sbappendaddr(&e->so_rcv, addr(1), nullptr, sbcreatecontrol("ctl", 3, 9, SOL_SOCKET)), 1);
    if (c.followed) ASSERT_EQ(send(d, "data", 0, addr(2)), 0);
    // The record that arrives says "arrived" and comes from address 7. It joins the queue while
    // the reader is still busy with the first record, and must not be lost when that one is
    // unlinked.
    if (c.arrives) st().arrives_during_externalize = e;
    std::string got;
    struct mbuf *control = nullptr;
    ASSERT_EQ(recv(e, &got, 64, nullptr, nullptr, &control), 0) << c.name;
    EXPECT_EQ(got, "") << c.name;
    ASSERT_NE(control, nullptr) << c.name;
    EXPECT_EQ(mtod(control, struct cmsghdr *)->cmsg_type, 9) << c.name;
    m_freem(control);
    // Exactly one call: the control is neither skipped nor converted twice. The counter is fixture
    // state and is set back at the end of each round.
    EXPECT_EQ(st().externalized, 1) << c.name;
    EXPECT_EQ(check_sockbuf(&e->so_rcv), "") << c.name;
    if (c.followed || c.arrives) {
      struct sockaddr *from = nullptr;
      ASSERT_EQ(recv(e, &got, 64, nullptr, &from), 0) << c.name;
      EXPECT_EQ(got, c.followed ? "data" : "arrived") << c.name;
      ASSERT_NE(from, nullptr) << c.name;
      EXPECT_EQ(from->sa_data[0], c.followed ? 1 : 7) << c.name;
      kern_free(from, M_SONAME);
    }
    EXPECT_EQ(e->so_rcv.sb_mb, nullptr) << c.name;
    EXPECT_EQ(check_sockbuf(&e->so_rcv), "") << c.name;
    st().externalized = 0;
    close_all({d, e});
  }
}

// A stream keeps no boundary between sends, so one read returns both. The protocol hears of it
// once for the whole receive, and end of file is a successful read of 0 bytes.
TEST_F(socket_io, StreamsReadAcrossSendsUntilEndOfFile) {
  struct socket *a, *b;
  pair(&a, &b);
  ASSERT_EQ(send(b, "abc"), 0);
  ASSERT_EQ(send(b, "def"), 0);
  std::string got;
  ASSERT_EQ(recv(a, &got, 64), 0);
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(st().calls, std::vector<std::string>{"rcvd"});
  ASSERT_EQ(soshutdown(b, SHUT_WR), 0);
  ASSERT_EQ(recv(a, &got, 64), 0);
  EXPECT_EQ(got, "");  // end of file
  close_all({a, b});
}

TEST_F(socket_io, ReceiveRefusalsAndPendingErrors) {
  struct socket *idle = make(SOCK_STREAM, kPair);
  std::string got;
  EXPECT_EQ(recv(idle, &got, 8), ENOTCONN);
  struct socket *a, *b;
  pair(&a, &b);
  int flags = MSG_DONTWAIT;
  EXPECT_EQ(recv(a, &got, 8, &flags), EWOULDBLOCK);
  // This stays set for the rest of the case, so none of the later reads can put the test's own
  // thread to sleep.
  a->so_state |= SS_NBIO;
  EXPECT_EQ(recv(a, &got, 8), EWOULDBLOCK);
  a->so_error = ECONNRESET;
  // A peek reports the pending error but leaves it, and the ordinary read after it reports and
  // clears it. Both find the buffer empty with SS_NBIO set, so the error takes precedence over
  // EWOULDBLOCK.
  flags = MSG_PEEK;
  EXPECT_EQ(recv(a, &got, 8, &flags), ECONNRESET);
  EXPECT_EQ(a->so_error, ECONNRESET);
  EXPECT_EQ(recv(a, &got, 8), ECONNRESET);
  EXPECT_EQ(a->so_error, 0);
  // Out-of-band reads go to the protocol, which has none here.
  flags = MSG_OOB;
  EXPECT_EQ(recv(a, &got, 8, &flags), EOPNOTSUPP);
  close_all({idle, a, b});
}

TEST_F(socket_io, ReadingStopsAtTheOutOfBandMark) {
  struct socket *a, *b;
  pair(&a, &b);
  ASSERT_EQ(send(b, "abcdef"), 0);
  // The mark counts bytes from the front of the receive buffer and is set by hand, after the data
  // is queued. A peek stops there without moving it. A read consumes the 3 bytes, brings the mark
  // to 0 and sets SS_RCVATMARK, and the next read clears that state and goes on past it.
  a->so_oobmark = 3;
  std::string got;
  int flags = MSG_PEEK;
  ASSERT_EQ(recv(a, &got, 64, &flags), 0);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(a->so_oobmark, 3u);
  ASSERT_EQ(recv(a, &got, 64), 0);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(a->so_oobmark, 0u);
  EXPECT_TRUE(a->so_rcv.sb_state & SS_RCVATMARK);
  ASSERT_EQ(recv(a, &got, 64), 0);
  EXPECT_EQ(got, "def");
  EXPECT_FALSE(a->so_rcv.sb_state & SS_RCVATMARK);
  close_all({a, b});
}

TEST_F(socket_io, WaitAllGathersTheWholeRequest) {
  struct socket *a, *b;
  pair(&a, &b);
  std::string got;
  int error = -1;
  kthread *k = spawn(90, [&] {
    int flags = MSG_WAITALL;
    error = recv(a, &got, 10, &flags);
  });
  // The reader runs first and finds nothing. After 5 bytes it has to go back to sleep; after 13 it
  // takes 10 and leaves "xyz" in the buffer.
  run_all();
  ASSERT_EQ(send(b, "12345"), 0);
  run_all();
  EXPECT_FALSE(k->done);
  ASSERT_EQ(send(b, "67890xyz"), 0);
  run_all();
  ASSERT_TRUE(k->done);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got, "1234567890");
  EXPECT_EQ(a->so_rcv.sb_cc, 3u);
  close_all({a, b});
}

TEST_F(socket_io, InKernelCallersTakeTheMbufs) {
  struct socket *a, *b;
  pair(&a, &b);
  ASSERT_EQ(send(b, std::string(300, 'm')), 0);  // one cluster
  ASSERT_EQ(send(b, "tail"), 0);                  // folded into it
  std::string buf;
  kuio k = out_uio(buf, 302);
  k.uio.vectors = &k.iov;
  struct mbuf *m = nullptr;
  // With a place for the mbufs given, the uio serves only as a count. The request for 302 of 304
  // bytes ends inside a single mbuf, since the second send was folded into the first, so "il" has
  // to stay behind and the counts must still agree.
  ASSERT_EQ(soreceive(a, nullptr, &k.uio, &m, nullptr, nullptr), 0);
  EXPECT_EQ(k.uio.remaining, 0);
  EXPECT_EQ(buf, std::string(302, '\0')) << "nothing is copied";
  EXPECT_EQ(bytes(m), std::string(300, 'm') + "ta");
  EXPECT_EQ(a->so_rcv.sb_cc, 2u);
  // The chain now belongs to the caller, who frees it.
  m_freem(m);
  EXPECT_EQ(check_sockbuf(&a->so_rcv), "");
  close_all({a, b});
}

}  // namespace
}  // namespace sockt
