// TCP's socket options on hand-made connections (tcp_conn.h): each
// option's get and set, the connection-information record, the size and
// scope rules of the per-table MSS request, and IP-level options passed to
// the IP handler, as the PIC listener sets them.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "tcp_conn.h"

namespace {

// Calls tcp_ctloutput directly with sockopt records built on the stack, then compares the returned
// error and the value read back with the fields of the connection behind the socket. Options are
// given by number, as a caller would pass them. Where a field must be seen to change or to stay,
// the test first writes a recognisable value into it.
constexpr int kTcp = 6;

class tcp_opt_socket : public tcpt::tcp_test {
 protected:
  static int set(struct socket *so, int name, int32_t v, int level = kTcp) {
    struct sockopt s = {SOPT_SET, level, name, &v, sizeof v, nullptr};
    return tcp_ctloutput(so, &s);
  }
  // The length passed on is exactly that of the vector, so a test can offer sizes that the option
  // has to refuse.
  static int set_bytes(struct socket *so, int name, std::vector<uint8_t> v) {
    struct sockopt s = {SOPT_SET, kTcp, name, v.data(), static_cast<u_int>(v.size()), nullptr};
    return tcp_ctloutput(so, &s);
  }
  // The value read back, or the error in the second member.
  static std::pair<int32_t, int> get(struct socket *so, int name, int level = kTcp) {
    // A value no option here returns: if the handler fails without writing, the first member stays
    // -99, so it means something only when the error is 0.
    int32_t v = -99;
    struct sockopt s = {SOPT_GET, level, name, &v, sizeof v, nullptr};
    int error = tcp_ctloutput(so, &s);
    return {v, error};
  }
  static std::vector<uint8_t> info(struct socket *so) {
    // The buffer is longer than the record and filled with 0xee, so a byte that the handler counts
    // but does not write shows up as nonzero.
    std::vector<uint8_t> b(300, 0xee);
    struct sockopt s = {SOPT_GET, kTcp, 32, b.data(), static_cast<u_int>(b.size()), nullptr};
    EXPECT_EQ(tcp_ctloutput(so, &s), 0);
    // The handler stores the length it produced in sopt_valsize, and the vector is cut to that.
    b.resize(s.sopt_valsize);
    return b;
  }
  // A per-table MSS request of `size` bytes: scope, name length byte and
  // the name, MSS 1200, operation add.
  static std::vector<uint8_t> mss_request(size_t size, uint16_t scope, uint8_t namelen) {
    std::vector<uint8_t> r(size, 0);
    const uint8_t peer[4] = {10, 84, 1, 9};
    memcpy(r.data(), peer, 4);
    const uint16_t mss = 1200, op = 1;
    memcpy(&r[16], &mss, 2);
    memcpy(&r[18], &op, 2);
    memcpy(&r[20], &scope, 2);
    if (size > 22) r[22] = namelen;
    // The fill follows `size` and not `namelen`, so the two can disagree on purpose. The last byte
    // stays zero: 30 bytes hold six letters at 23 to 28 and the zero at 29.
    for (size_t i = 23; i + 1 < size; i++) r[i] = 'a';
    return r;
  }
};

uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v;
  memcpy(&v, &b[off], 4);
  return v;
}

TEST_F(tcp_opt_socket, EachOptionReadsAndSetsItsField) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);

  // Flag options read back as the bit itself.
  struct flag_row {
    int name;
    uint32_t flag;
  } flags[] = {{1, TCB_NODELAY}, {4, TCB_NOPUSH}, {8, TCB_NOOPT}, {64, TCB_PMTUD}};
  for (const flag_row &r : flags) {
    SCOPED_TRACE(r.name);
    // Any nonzero value turns the flag on, so 7 goes in and the flag's bit, not 7, comes back.
    ASSERT_EQ(set(so, r.name, 7), 0);
    EXPECT_EQ(get(so, r.name), std::make_pair(static_cast<int32_t>(r.flag), 0));
    EXPECT_TRUE(tp->flags & r.flag);
    ASSERT_EQ(set(so, r.name, 0), 0);
    EXPECT_EQ(get(so, r.name).first, 0);
  }

  // The segment size: a negative value is refused, and what reads back is
  // the limit, not the size set.
  tp->mss_limit = 1234;
  EXPECT_EQ(set(so, 2, -1), EINVAL);
  // The size is set with the connected state off, and the bit is put back for the checks that
  // follow.
  so->so_state &= ~SS_ISCONNECTED;
  ASSERT_EQ(set(so, 2, 900), 0);
  EXPECT_EQ(tp->maxseg, 900u);
  EXPECT_EQ(get(so, 2).first, 1234);
  so->so_state |= SS_ISCONNECTED;

  tp->arrival_ifl = 77;
  EXPECT_EQ(get(so, 128).first, 77);
  EXPECT_EQ(set(so, 128, 1), ENOPROTOOPT);
  EXPECT_EQ(set(so, 256, -1), EINVAL);
  ASSERT_EQ(set(so, 256, 0x1ff), 0);
  EXPECT_EQ(get(so, 256).first, 0xff) << "the low 8 bits";
  tp->use_arrival_ifl = 0;
  EXPECT_EQ(get(so, 1024).first, TCPS_ESTABLISHED);
  EXPECT_EQ(set(so, 1024, 1), ENOPROTOOPT);
  // Option 512 can only be set. Option 32 is the reverse, and setting it gives EINVAL where the
  // read-only 128 and 1024 give ENOPROTOOPT.
  EXPECT_EQ(get(so, 512).second, ENOPROTOOPT);
  EXPECT_EQ(set(so, 32, 1), EINVAL);
  EXPECT_EQ(get(so, 42).second, ENOPROTOOPT);
  EXPECT_EQ(set(so, 42, 1), ENOPROTOOPT);
  EXPECT_EQ(set(so, 1, 1, kTcp), 0);
  // The set() helper always passes four bytes, so the two-byte value needs a record of its own.
  int16_t small = 1;
  struct sockopt s = {SOPT_SET, kTcp, 1, &small, sizeof small, nullptr};
  EXPECT_EQ(tcp_ctloutput(so, &s), EINVAL) << "exactly four bytes";
}

TEST_F(tcp_opt_socket, ClearingNoPushSendsWhatWaitedAndPathMtuReevaluatesOnlyOnAChange) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  ASSERT_EQ(set(so, 4, 1), 0);
  // Gives the connection something to send; without it, clearing the option would have no waiting
  // segment to release.
  tp->flags |= TCB_ACKNOW;
  tcpt::clear_sent();
  ASSERT_EQ(set(so, 4, 0), 0);
  EXPECT_EQ(tcpt::sent().size(), 1u) << "the pending ACK went out";

  tp->flags &= ~TCB_PMTUD;
  // 77 is a sentinel: it survives if maxseg is not computed again and is replaced if it is.
  tp->maxseg = 77;
  ASSERT_EQ(set(so, 64, 0), 0);
  EXPECT_EQ(tp->maxseg, 77u) << "unchanged: no re-evaluation";
  ASSERT_EQ(set(so, 64, 1), 0);
  EXPECT_NE(tp->maxseg, 77u) << "changed on a connected socket: re-evaluated";
}

TEST_F(tcp_opt_socket, TheConnectionInformationRecord) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  // The values are all different, so a field written at another's offset is noticed.
  tp->snd_ssthresh = 11111;
  tp->snd_cwnd = 22222;
  tp->rcv_wnd = 33333;
  tp->snd_wnd = 44444;
  tp->snd_bwnd = 55555;
  tp->snd_scale = 3;
  tp->rcv_scale = 5;
  struct row {
    uint32_t flags;
    int sack;
    // In `options` 0x4 stands for window scaling and 0x1 for timestamps, each needing both the
    // requested and the received flag, while 0x2 follows sack_enable alone. `scales` has the
    // receive scale in the high four bits and the send scale in the low: 5 and 3 give 0x53.
    uint8_t options, scales;
  } rows[] = {
      {0, 0, 0, 0},
      {TCB_REQ_SCALE, 0, 0, 0},
      {TCB_REQ_SCALE | TCB_RCVD_SCALE, 0, 0x4, 0x53},
      {TCB_REQ_TSTMP | TCB_RCVD_TSTMP, 1, 0x3, 0},
      {TCB_REQ_TSTMP, 1, 0x2, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.flags);
    tp->flags = (tp->flags & ~(TCB_REQ_SCALE | TCB_RCVD_SCALE | TCB_REQ_TSTMP | TCB_RCVD_TSTMP)) | r.flags;
    tp->sack_enable = r.sack;
    std::vector<uint8_t> b = info(so);
    ASSERT_EQ(b.size(), 236u);
    EXPECT_EQ(b[0], TCPS_ESTABLISHED);
    EXPECT_EQ(b[5], r.options);
    EXPECT_EQ(b[6], r.scales);
    EXPECT_EQ(u32_at(b, 76), 11111u);
    EXPECT_EQ(u32_at(b, 80), 22222u);
    EXPECT_EQ(u32_at(b, 96), 33333u);
    EXPECT_EQ(u32_at(b, 100), 44444u);
    EXPECT_EQ(u32_at(b, 104), 55555u);
    for (size_t i = 0; i < b.size(); i++) {
      // The bytes checked above: three single ones, two words from 76 and three words from 96. The
      // rest of the 236 must be zero.
      const bool listed = i == 0 || i == 5 || i == 6 || (i >= 76 && i < 84) || (i >= 96 && i < 108);
      if (!listed) EXPECT_EQ(b[i], 0) << "offset " << i;
    }
  }
}

TEST_F(tcp_opt_socket, APerTableMssRequestMustHaveItsScopesSize) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  // A connection request (scope 1) is exactly 24 bytes and a table request (scope 2) 24 plus its
  // name's length, so 30 bytes with length 5 fail because 29 are due. A matching sum is not
  // enough: 233 is 24 + 209 but too long, an empty table name is refused, and so is the unknown
  // scope 3 with 24 + 6 bytes.
  struct row {
    size_t size;
    uint16_t scope;
    uint8_t namelen;
    int error;
  } rows[] = {
      {23, 1, 0, EMSGSIZE},  {233, 2, 209, EMSGSIZE}, {24, 2, 0, EMSGSIZE}, {30, 2, 5, EMSGSIZE},
      {25, 1, 1, EMSGSIZE},  {30, 3, 6, EMSGSIZE},    {24, 1, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " bytes, scope " << r.scope << ", name " << int{r.namelen});
    tp->adv_mss = 0;
    EXPECT_EQ(set_bytes(so, 512, mss_request(r.size, r.scope, r.namelen)), r.error);
    EXPECT_EQ(tp->adv_mss, r.error == 0 ? 1200 : 0);
  }
}

TEST_F(tcp_opt_socket, OtherLevelsGoToTheIpHandler) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  // The PIC listener binds its socket to a table this way.
  ASSERT_EQ(set(so, IP_TABLE_INDEX, 1, 0), 0);
  EXPECT_EQ(tp->inpcb->table_index, 1);
  ASSERT_EQ(set(so, IP_TTL, 33, 0), 0);
  EXPECT_EQ(get(so, IP_TTL, 0).first, 33);
}

TEST_F(tcp_opt_socket, ASocketWithoutPcbIsReset) {
  struct tcpcb *tp = conn();
  struct socket *so = socket_of(tp);
  // Kept and put back at the end, so that the socket has its connection again when the fixture is
  // torn down.
  void *pcb = so->so_pcb;
  so->so_pcb = nullptr;
  EXPECT_EQ(set(so, 1, 1), ECONNRESET);
  EXPECT_EQ(get(so, 1).second, ECONNRESET);
  so->so_pcb = pcb;
}

}  // namespace
