// Subscriptions and the delivery of kernel messages: kinds turned on and
// off with their reporters' registration, the receivers a message reaches
// (family, loop suppression, logical router, rights, filters), sequence
// numbers and sender ids, and the encoded delivery.
#include <map>

#include "idl/rts_idl.h"
#include "kernel_names.h"
#include "netrtsock/rts_listeners.h"
#include "rts_fixture.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

namespace rtst {
namespace {

// Registration calls of the kinds' reporters: (kind, flag, list).
struct reg_call {
  // The tests below expect a flag of 0 when a kind's reporter is registered and 1 when it is
  // withdrawn. The list pointer is kept because a kind may register on another kind's list, as 39
  // does.
  int kind, flag;
  struct rts_list *list;
};
std::vector<reg_call> regs;
// The callback is handed only a flag and a list, so the kind is bound at compile time and each
// kind gets its own instance. Returning 1 reports success.
template <int K>
int record_reg(int flag, struct rts_list *list) {
  regs.push_back({K, flag, list});
  return 1;
}

// A legacy kernel message of `type` with `len` bytes; byte 23 is `sub`.
struct mbuf *kmsg(int type, int len = 40, uint8_t flags = 0, uint8_t sub = 0) {
  // The length goes both into the buffer and into the legacy header, so the two agree. Bytes 7 and
  // 23 are patched after the header is built, and m_copyback spreads the bytes over the whole
  // chain, so a length of 3000 works as well as 40.
  struct mbuf *m = rts_getbuf(len, nullptr, M_WAITOK);
  bytes b = legacy(type, RTM_OP_ADD, static_cast<uint32_t>(len));
  b[7] = flags;
  b[23] = sub;
  m_copyback(m, 0, len, b.data());
  return m;
}

class rtsockDeliver : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // The vector is global and outlives a test, so it is emptied here; the tests compare its exact
    // size.
    regs.clear();
    rts_kind_reg_set(6, record_reg<6>);
    rts_kind_reg_set(7, record_reg<7>);
    rts_kind_reg_set(39, record_reg<39>);
  }
  void TearDown() override {
    // A failed ASSERT leaves a test early, possibly with a requester still set. It is cleared
    // before the base fixture tears down, so the pointer does not carry over into the next test.
    rts_set_current_rtcb(nullptr);
    Rts::TearDown();
  }
  // Option 1 replaces the whole mask rather than adding to it: 0 drops every kind, and a test that
  // wants to keep a kind must name it again.
  int sub(int fd, uint64_t flags) { return setopt_v<uint64_t>(fd, 1, flags); }
  // Delivers a message to kind `kind`'s subscribers.
  void deliver(struct mbuf *m, int kind, int family = 0, int lrid = 255, int fkind = RTS_NO_FILTER,
               void *obj = nullptr) {
    // The kind only selects the subscriber list; the message's own type is not checked against it
    // here. The defaults, family 0 and router 255, restrict nobody in the tests below.
    EXPECT_EQ(rts_input(m, family, &rts_lists[kind], lrid, fkind, obj), 0);
  }
};

TEST_F(rtsockDeliver, KindsRegisterWithTheFirstSubscriberAndLeaveWithTheLast) {
  int a = rts(), b = rts();
  // An unsupported kind does not fail the call. Bit 40 is dropped with a log line, while bit 7 in
  // the same mask takes effect.
  ASSERT_EQ(sub(a, (1ull << 7) | (1ull << 40)), 0);
  EXPECT_EQ(rtcb_of(a)->rtcb_flags & RTCB_F_KINDS, 1ull << 7) << "kind 40 is refused";
  EXPECT_EQ(log_count("rts_setflags: unsupported rtsock type (40) ignored, pid "), 1);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].kind, 7);
  EXPECT_EQ(regs[0].flag, 0);
  EXPECT_EQ(regs[0].list, &rts_lists[7]);
  ASSERT_EQ(sub(b, 1ull << 7), 0);
  EXPECT_EQ(regs.size(), 1u) << "the second subscriber registers nothing";
  EXPECT_EQ(rts_lists[7].rl_count, 2u);
  ASSERT_EQ(sub(a, 0), 0);
  // One subscriber is left after a leaves, so the count goes from 2 to 1 and nothing is withdrawn
  // until b leaves too.
  EXPECT_EQ(regs.size(), 1u);
  ASSERT_EQ(sub(b, 0), 0);
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].kind, 7);
  EXPECT_EQ(regs[1].flag, 1);

  // Composite next hops ride on the next-hop list.
  regs.clear();
  ASSERT_EQ(sub(a, (1ull << 6) | (1ull << 39)), 0);
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].kind, 6);
  EXPECT_EQ(regs[1].kind, 39);
  EXPECT_EQ(regs[1].list, &rts_lists[6]);
  ASSERT_EQ(sub(a, 1ull << 39), 0);
  ASSERT_EQ(regs.size(), 3u);
  // Dropping kind 6 withdraws its reporter even though kind 39 still uses the same list: the
  // decision rests on kind 6's own subscriber count.
  EXPECT_EQ(regs[2].kind, 6);
  EXPECT_EQ(regs[2].flag, 1);
  EXPECT_EQ(rts_lists[6].rl_count, 0u);
  EXPECT_EQ(rts_lists[39].rl_count, 1u) << "kind 39 keeps its reporter on kind 6's empty list";
  // Bit 63 never follows the option.
  ASSERT_EQ(sub(a, 1ull << 63), 0);
  EXPECT_EQ(rtcb_of(a)->rtcb_flags, RTCB_F_PRIV);
  int user = rts(false);
  // A socket opened with rts(false) asks for bit 63 together with kind 0 and ends up with bit 0
  // alone.
  ASSERT_EQ(sub(user, (1ull << 63) | 1), 0);
  EXPECT_EQ(rtcb_of(user)->rtcb_flags, 1u);
}

TEST_F(rtsockDeliver, ARegistryHoldsEightListenersInOrder) {
  static rts_listener_registry<int> reg;
  reg = {};
  // The vector has to be static because the lambda captures nothing, which is what lets it convert
  // to a plain function pointer.
  static std::vector<int> order;
  order.clear();
  auto fn = [](void *arg, int v) {
    // Listener and value are packed into one number, so listener 2 given the value 5 records 205.
    order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)) * 100 + v);
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
  };
  for (intptr_t i = 1; i <= 8; i++) EXPECT_EQ(reg.reg(0, fn, reinterpret_cast<void *>(i)), 1);
  EXPECT_EQ(reg.reg(0, fn, reinterpret_cast<void *>(9)), 0) << "a ninth registration";
  // A flag of 1 removes the entry whose function and argument both match. The others keep their
  // order, so only 305 is absent from the expected list below.
  EXPECT_EQ(reg.reg(1, fn, reinterpret_cast<void *>(3)), 1);
  EXPECT_EQ(reg.reg(1, fn, reinterpret_cast<void *>(3)), 0) << "no such pair any more";
  EXPECT_EQ(reg.report(5), 8) << "the last reporter's result";
  EXPECT_EQ(order, (std::vector<int>{105, 205, 405, 505, 605, 705, 805}));
}

TEST_F(rtsockDeliver, OwnMessagesReachOnlySocketsThatAskForThem) {
  const pid_t me = 100, other = 200;
  // The first four sockets share process 100 and only req makes the request. So plain shows that
  // suppression covers the process's other sockets, not just the requester.
  int req = rts(true, me), plain = rts(true, me), loop = rts(true, me), all = rts(true, me), third = rts(true, other);
  for (int fd : {req, plain, loop, all, third}) ASSERT_EQ(sub(fd, (1ull << 7) | (1ull << 15)), 0);
  // The mask is replaced as a whole, so both kinds are repeated beside the SEEOWN bit.
  ASSERT_EQ(sub(all, (1ull << 7) | (1ull << 15) | RTCB_F_SEEOWN), 0);
  // Option 6 takes a mask of kinds whose own messages are wanted. With bit 15 alone, loop gets the
  // requester's messages of kind 15 but not those of kind 7.
  ASSERT_EQ(setopt_v<uint64_t>(loop, 6, 1ull << 15), 0);
  ASSERT_EQ(setopt_v<uint8_t>(req, 4, 9), 0);
  struct {
    int type, kind;
    bool in_request;
    // A socket missing from the map must receive nothing. The sender is 0 on the process's own
    // sockets, 9 (the id set with option 4) on another process's, and 1 when no request is
    // running.
    std::map<int, int> sender;  // receivers -> rtm_sender
  } cases[] = {
      {2, 7, true, {{all, 0}, {third, 9}}},
      {79, 15, true, {{loop, 0}, {all, 0}, {third, 9}}},
      {15, 15, true, {{loop, 0}, {all, 0}, {third, 9}}},
      {2, 7, false, {{req, 1}, {plain, 1}, {loop, 1}, {all, 1}, {third, 1}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.type);
    rts_set_current_rtcb(c.in_request ? rtcb_of(req) : nullptr);
    deliver(kmsg(c.type), c.kind);
    rts_set_current_rtcb(nullptr);
    for (int fd : {req, plain, loop, all, third}) {
      auto r = records(fd);
      auto it = c.sender.find(fd);
      ASSERT_EQ(r.size(), it != c.sender.end() ? 1u : 0u) << "socket " << fd;
      if (!r.empty()) {
        EXPECT_EQ(hdr_of(r[0]).rtm_sender, static_cast<uint32_t>(it->second));
        EXPECT_EQ(hdr_of(r[0]).rtm_magic, 0u);
        // After a delivery rtcb_seq holds the number just given, not the next one.
        EXPECT_EQ(hdr_of(r[0]).rtm_seq, rtcb_of(fd)->rtcb_seq);
      }
    }
  }
}

TEST_F(rtsockDeliver, SequenceNumbersCountWhatASocketWasOwed) {
  int a = rts(), b = rts();
  ASSERT_EQ(sub(a, 1ull << 7), 0);
  ASSERT_EQ(sub(b, 1ull << 7), 0);
  ASSERT_EQ(setopt_v<uint32_t>(a, 3, 100), 0);
  uint32_t v = 0, len = 4;
  ASSERT_EQ(getopt(a, 3, &v, &len), 0);
  EXPECT_EQ(v, 100u);
  deliver(kmsg(2), 7);
  // Reading b here empties its buffer, so the three records counted at the end are those of the
  // later deliveries.
  auto ra = records(a), rb = records(b);
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(hdr_of(ra[0]).rtm_seq, 100u);
  // A full buffer loses the next message, not its number.
  struct socket *so = so_of(a);
  u_int hiwat = so->so_rcv.sb_hiwat;
  // One byte less than the 40-byte message, so it cannot fit. The limit is restored before the
  // next delivery.
  so->so_rcv.sb_hiwat = 39;
  deliver(kmsg(2), 7);
  so->so_rcv.sb_hiwat = hiwat;
  EXPECT_EQ(records(a).size(), 0u);
  deliver(kmsg(2), 7);
  ra = records(a);
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(hdr_of(ra[0]).rtm_seq, 102u);
  // A message nobody could build still advances the numbers.
  rts_bumpseq(&rts_lists[7], 0, 2);
  deliver(kmsg(2), 7);
  // The lost message took 101, the next delivery 102 and the bump 103, which leaves 104 for this
  // one.
  EXPECT_EQ(hdr_of(records(a)[0]).rtm_seq, 104u);
  rb = records(b);
  ASSERT_EQ(rb.size(), 3u);
  EXPECT_EQ(hdr_of(rb[2]).rtm_seq - hdr_of(rb[1]).rtm_seq, 2u);
}

TEST_F(rtsockDeliver, FamilyRouterAndRightsChooseTheReceivers) {
  int any = rts(true, 0, 0), inet = rts(true, 0, 2), iso = rts(true, 0, 7);
  for (int fd : {any, inet, iso}) ASSERT_EQ(sub(fd, 1ull << 7), 0);
  // Only inet is tied to router 5. A message for router 6 therefore skips it, while the other two
  // sockets still receive it.
  so_of(inet)->so_lrid = 5;
  struct {
    const char *name;
    int family, lrid;
    uint8_t flags;
    bool backup;
    std::vector<int> receivers;
  } cases[] = {
      {"no family", 0, 255, 0, false, {any, inet, iso}},
      {"family 2", 2, 255, 0, false, {any, inet}},
      {"router 5", 0, 5, 0, false, {any, inet, iso}},
      {"router 6", 0, 6, 0, false, {any, iso}},
      {"backup, default rights read", 0, 255, 0, true, {any, inet, iso}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    qrv_cap_p->replica = c.backup;
    deliver(kmsg(2, 40, c.flags), 7, c.family, c.lrid);
    for (int fd : {any, inet, iso}) {
      bool want = std::find(c.receivers.begin(), c.receivers.end(), fd) != c.receivers.end();
      EXPECT_EQ(records(fd).size(), want ? 1u : 0u) << fd;
    }
  }
  // Without the read bit a backup delivers only private objects.
  qrv_cap_p->replica = 1;
  ASSERT_EQ(setopt_v<uint32_t>(any, 8, 12), 0);
  deliver(kmsg(2), 7);
  EXPECT_EQ(records(any).size(), 0u);
  deliver(kmsg(2, 40, RTM_F_PRIVATE), 7);
  EXPECT_EQ(records(any).size(), 1u);
  records(inet);
  records(iso);
}

TEST_F(rtsockDeliver, CopiesReachEarlierReceiversWithTheirOwnHeaders) {
  int a = rts(), b = rts(), c = rts();
  for (int fd : {a, b, c}) ASSERT_EQ(sub(fd, 1ull << 3), 0);
  // Different starting numbers show that each copy has its own header: a number written for b must
  // not appear in the records of a or c.
  ASSERT_EQ(setopt_v<uint32_t>(b, 3, 50), 0);
  deliver(kmsg(3, 3000), 3);  // a long chain of clusters (type 3 may be one)
  bytes want = legacy(3, 1, 3000);
  for (int fd : {a, b, c}) {
    auto r = records(fd);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 3000u);
    EXPECT_EQ(hdr_of(r[0]).rtm_seq, fd == b ? 50u : 1u);
    // The first 24 bytes are left out because the header there is filled in for each receiver; the
    // rest must match the bytes sent.
    EXPECT_TRUE(std::equal(r[0].begin() + 24, r[0].end(), want.begin() + 24));
  }
}

TEST_F(rtsockDeliver, EncodedMessagesAreEncodedForEachReceiver) {
  int a = rts(true, 100), b = rts(true, 200);
  ASSERT_EQ(sub(a, 1ull << 13), 0);
  ASSERT_EQ(sub(b, 1ull << 13), 0);
  ASSERT_EQ(setopt_v<uint32_t>(b, 3, 40), 0);
  // Each call builds a new message, so the two deliveries share no buffer. The sequence number and
  // sender are left alone, since delivery sets them for each receiver.
  auto build = [] {
    struct mbuf *mem = nullptr;
    auto *base = static_cast<struct rts_base *>(rtsm_mbuf_alloc(&mem, sizeof(struct rts_base), RTSM_F_PKTHDR));
    base->hdr.version = 97;
    base->hdr.type = 0;
    base->hdr.op = 1;
    return mem;
  };
  rts_set_current_rtcb(rtcb_of(a));
  EXPECT_EQ(rts_input_idl(build(), 0, &rts_lists[13], 255, RTS_NO_FILTER, nullptr), 0);
  rts_set_current_rtcb(nullptr);
  EXPECT_EQ(records(a).size(), 0u) << "loop suppression";
  auto rb = records(b);
  ASSERT_EQ(rb.size(), 1u);
  struct rts_msg got = {};
  struct mbuf *mem = nullptr;
  ASSERT_GT(idr_decode_rts_msg_0(&got, rb[0].data(), static_cast<uint32_t>(rb[0].size()), rts_idl_alloc, &mem), 0);
  auto *h = &static_cast<struct rts_base *>(got.u.ptr)->hdr;
  EXPECT_EQ(h->seqno, 40u);
  // Socket a never set an id with option 4. The receiver sees 3, distinct from the 1 given to
  // messages outside a request.
  EXPECT_EQ(h->sender, 3u);
  EXPECT_EQ(h->version, 97);
  // The decoded structures live in this chain and h points into it, so it is freed only after the
  // last check on them.
  rtsm_mbuf_free(mem);
  EXPECT_EQ(rts_input_idl(build(), 0, &rts_lists[13], 255, RTS_NO_FILTER, nullptr), 0);
  EXPECT_EQ(records(a).size(), 1u);
  EXPECT_EQ(records(b).size(), 1u);
}

}  // namespace
}  // namespace rtst
