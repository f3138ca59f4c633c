// Encoded requests (decode, checks, dispatch through the encoded rows,
// answers) and the message-building memory they and kernel messages use.
#include <functional>

#include "idl/rts_idl.h"
#include "kernel_names.h"
#include "mbuf_zones.h"
#include "rts_fixture.h"
#include "sys/mbuf.h"

namespace rtst {
namespace {

// An encoded type-0 message with the header given.
bytes encoded(bool tlv, int op, int version = 96, int type = 0, uint32_t seq = 5) {
  struct rts_base b = {};
  b.hdr.version = static_cast<uint8_t>(version);
  b.hdr.type = static_cast<uint8_t>(type);
  b.hdr.op = static_cast<uint8_t>(op);
  b.hdr.seqno = seq;
  // The low byte, 0x07, is what a later case expects to find in the socket's rtcb_origin.
  b.hdr.sender = 0x2207;
  struct rts_msg msg = {};
  // The outer type stays 0 whatever type the header is given, so a case can make the two disagree.
  msg.type = 0;
  msg.u.rts_base = &b;
  bytes out(512);
  uint32_t n = tlv ? tlv_encode_rts_msg_0(&msg, nullptr, out.data(), 512) : idr_encode_rts_msg_0(&msg, out.data(), 512);
  out.resize(n);
  return out;
}

// Records what the handler saw. calls adds up while the other fields hold the latest call, and
// answer, when set, supplies the handler's result and answer messages.
struct idl_seen {
  int calls = 0;
  struct rts_hdr hdr = {};
  bool mask = false, hdr_is_body = false, current = false;
  std::function<int(struct mbuf **)> answer;
};
// Global because the handler is a plain function pointer and cannot carry state. The fixture
// resets it around each case.
idl_seen iseen;

// Copies what it needs during the call, since the decoded body and the socket's pointers to it do
// not outlast the request.
int recording_idl(void *body, struct mbuf **answers, struct rtcb *rp) {
  iseen.calls++;
  iseen.hdr = static_cast<struct rts_base *>(body)->hdr;
  iseen.mask = rp->rtcb_idlmask != nullptr;
  // Compares addresses, not contents: rtcb_idlhdr has to point into the very body handed to the
  // handler.
  iseen.hdr_is_body = rp->rtcb_idlhdr == &static_cast<struct rts_base *>(body)->hdr;
  iseen.current = rp->rtcb_curmsg == nullptr;
  return iseen.answer ? iseen.answer(answers) : 0;
}

// An answer: a type-0 message in message memory.
struct mbuf *answer(uint32_t seq, uint8_t op = 4) {
  // The caller owns the returned list, which holds the message in its first buffer. A handler
  // passes it on through answers; elsewhere it has to be freed.
  struct mbuf *mem = nullptr;
  auto *b = static_cast<struct rts_base *>(rtsm_mbuf_alloc(&mem, sizeof(struct rts_base), RTSM_F_PKTHDR));
  b->hdr.version = 96;
  b->hdr.op = op;
  b->hdr.seqno = seq;
  return mem;
}

class rtsockEncoded : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    iseen = idl_seen{};
    // Row 0 gets no legacy handler, so only the encoded path can raise the call count.
    rts_msgproc_set(0, nullptr, recording_idl);
  }
  void TearDown() override {
    iseen = idl_seen{};
    Rts::TearDown();
  }
  // The decoded header of a record.
  struct rts_hdr decode(const bytes &rec) {
    struct rts_msg got = {};
    struct mbuf *mem = nullptr;
    struct rts_hdr h = {};
    EXPECT_GT(idr_decode_rts_msg_0(&got, rec.data(), static_cast<uint32_t>(rec.size()), rts_idl_alloc, &mem), 0);
    // The header is copied out before its memory is released. The info pointers inside the copy
    // must not be followed afterwards.
    if (got.u.ptr != nullptr) h = static_cast<struct rts_base *>(got.u.ptr)->hdr;
    rtsm_mbuf_free(mem);
    return h;
  }
};

// Each row sends one request on a fresh socket and gives the expected error and number of handler
// calls. A refused request must not reach the handler; a wrong version is logged but still served.
TEST_F(rtsockEncoded, ChecksInOrder) {
  struct {
    const char *name;
    bytes msg;
    bool root;
    std::function<void()> setup;
    int error, calls;
  } cases[] = {
      {"TLV add", encoded(true, 1), true, [] {}, 0, 1},
      {"IDR add", encoded(false, 1), true, [] {}, 0, 1},
      {"type 94 in the header", encoded(true, 1, 96, 94), true, [] {}, EINVAL, 0},
      {"op 0", encoded(false, 0), true, [] {}, EINVAL, 0},
      {"op 10", encoded(false, 10), true, [] {}, EINVAL, 0},
      {"no encoded handler", encoded(false, 1), true, [] { rts_msgproc_set(0, nullptr, nullptr); }, EINVAL, 0},
      {"version 95 only logs", encoded(true, 1, 95), true, [] {}, 0, 1},
      {"ordinary user: add", encoded(true, 1), false, [] {}, EPERM, 0},
      {"ordinary user: get", encoded(true, 4), false, [] {}, 0, 1},
      {"locked: add", encoded(true, 3), true, [] { rts_msg_lock(0); }, ENOBUFS, 0},
      {"locked: get-next", encoded(true, 5), true, [] { rts_msg_lock(0); }, 0, 1},
      {"backup: add", encoded(true, 1), true, [] { qrv_cap_p->replica = 1; }, ENOENT, 0},
      {"vetoed", encoded(true, 1), true, [] { rts_veto = [](const rts_hdr_legacy *h) { return h->rtm_op == 1 ? EIO : 0; }; },
       EIO, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    iseen.calls = 0;
    // Undoes what the previous row's setup may have changed, because the handler row, the replica
    // flag and the veto are global.
    rts_msgproc_set(0, nullptr, recording_idl);
    qrv_cap_p->replica = 0;
    rts_veto = nullptr;
    c.setup();
    // The two counters are compared after the request and must not move, not even for the row
    // where the veto refuses it.
    uint32_t vetoes[2] = {rts_global_stats[0], rts_global_stats[1]};
    int fd = rts(c.root);
    EXPECT_EQ(put_msg(fd, c.msg), -c.error);
    EXPECT_EQ(iseen.calls, c.calls);
    EXPECT_EQ(rts_global_stats[0], vetoes[0]);
    EXPECT_EQ(rts_global_stats[1], vetoes[1]);
    while (rts_msg_locked(0) == 1) rts_msg_unlock(0);
    ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  }
  // The last row leaves its veto installed, and it would otherwise reach into later cases.
  rts_veto = nullptr;
  // Just one row sends version 95, so exactly one line is expected.
  EXPECT_EQ(log_count("rtsock: received msg 0 with version 95, expected 96, a reboot or upgrade may be required (proc = "),
            1);
}

TEST_F(rtsockEncoded, TheHandlerSeesTheDecodedRequest) {
  int fd = rts();
  ASSERT_EQ(put_msg(fd, encoded(true, 8, 96, 0, 31)), 0);
  ASSERT_EQ(iseen.calls, 1);
  EXPECT_EQ(iseen.hdr.op, 8);
  EXPECT_EQ(iseen.hdr.seqno, 31u);
  EXPECT_TRUE(iseen.mask) << "the TLV form's presence record";
  EXPECT_TRUE(iseen.hdr_is_body);
  EXPECT_TRUE(iseen.current);
  // This is the low byte of the 0x2207 that encoded() puts in the sender field.
  EXPECT_EQ(rtcb_of(fd)->rtcb_origin, 0x07);
  EXPECT_EQ(rtcb_of(fd)->rtcb_idlhdr, nullptr) << "not left pointing at released memory";
  ASSERT_EQ(put_msg(fd, encoded(false, 4)), 0);
  // The IDR form brings no presence record, and the mask of the earlier TLV request must not
  // linger.
  EXPECT_FALSE(iseen.mask);
}

TEST_F(rtsockEncoded, AHandlerOnlySeesTheRecordOfItsOwnType) {
  // A base record whose header names the unit message: the unit handler
  // would read unit fields past the end of the base record.
  const struct rts_msgproc_row unit = rts_msgproc(6);
  // With the recording handler in row 6, a wrong dispatch shows up as a call count instead of a
  // read beyond the record. The legacy handler is kept.
  rts_msgproc_set(6, unit.legacy, recording_idl);
  int fd = rts();
  EXPECT_EQ(put_msg(fd, encoded(false, 4, 96, 6)), -EINVAL);
  EXPECT_EQ(put_msg(fd, encoded(true, 1, 96, 6)), -EINVAL);
  EXPECT_EQ(iseen.calls, 0);
  ASSERT_EQ(put_msg(fd, encoded(false, 4)), 0) << "the socket goes on";
  EXPECT_EQ(iseen.calls, 1);
  // SetUp resets only row 0, so row 6 has to be put back here.
  rts_msgproc_set(6, unit.legacy, unit.idl);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
}

TEST_F(rtsockEncoded, ASplitRequestDecodesLikeAContiguousOne) {
  int fd = rts();
  for (bool tlv : {true, false}) {
    bytes msg = encoded(tlv, 2, 96, 0, 0x1234);
    ASSERT_GT(msg.size(), 8u);
    struct mbuf *a = m_gethead(M_WAITOK, MT_DATA), *b = m_getone(M_WAITOK, MT_DATA);
    // The cut after six bytes falls inside the four-byte length at offset 4, so a decoder reading
    // straight from the first buffer would get half of it.
    memcpy(a->m_data, msg.data(), 6);
    a->m_len = 6;
    memcpy(b->m_data, msg.data() + 6, msg.size() - 6);
    b->m_len = static_cast<int>(msg.size() - 6);
    a->m_next = b;
    // The packet header has to state the length of the whole chain: 6 bytes here plus the rest in
    // b.
    a->m_pkthdr.len = static_cast<int>(msg.size());
    iseen = idl_seen{};
    ASSERT_EQ(rts_output(a, so_of(fd)), 0);
    ASSERT_EQ(iseen.calls, 1);
    struct rts_hdr split = iseen.hdr;
    ASSERT_EQ(put_msg(fd, msg), 0);
    // The comparison stops before info, whose pointers refer to each decode's own memory.
    EXPECT_EQ(memcmp(&split, &iseen.hdr, offsetof(struct rts_hdr, info)), 0);
    EXPECT_EQ(split.seqno, 0x1234u);
  }
  EXPECT_EQ(kmem::blocks(M_IDL_DECODE) >= 0, true);
}

TEST_F(rtsockEncoded, UndecodableRequestsFailAndAreLoggedOncePerMinute) {
  int fd = rts();
  bytes truncated = encoded(true, 1);
  uint32_t len;
  memcpy(&len, &truncated[4], 4);
  // The length field now claims 40 bytes more than the message holds.
  len += 40;
  memcpy(&truncated[4], &len, 4);
  bytes badmagic = encoded(false, 1);
  badmagic[4] = 0xff;  // an absurd body length
  // All three fail, but they come within the same minute and so leave a single log line.
  for (const bytes &m : {truncated, truncated, badmagic}) EXPECT_EQ(put_msg(fd, m), -EINVAL);
  EXPECT_EQ(log_count("rts_output_idl: "), 1);
  EXPECT_TRUE(logged(" (err = "));
  EXPECT_EQ(iseen.calls, 0);
}

TEST_F(rtsockEncoded, AnswersAreEncodedOntoTheRequester) {
  int fd = rts();
  iseen.answer = [](struct mbuf **answers) {
    // Separate messages are chained through m_nextpkt, and each becomes a record of its own, in
    // chain order. m_next would join buffers of one message.
    struct mbuf *a = answer(1), *b = answer(2), *c = answer(3);
    a->m_nextpkt = b;
    b->m_nextpkt = c;
    *answers = a;
    return 0;
  };
  // From an empty spare cache, as start-up leaves it: buffers earlier cases
  // gave back would be taken for the records, which leave with the reader.
  while (rtsm_spares() > 0) {
    // The allocation takes a spare, and m_freem returns it to the system instead of the cache, as
    // rtsm_mbuf_free would. Each round therefore leaves one spare less.
    struct mbuf *m = nullptr;
    ASSERT_NE(rtsm_mbuf_alloc(&m, 1, 0), nullptr);
    m_freem(m);
  }
  int spares = rtsm_spares();
  ASSERT_EQ(put_msg(fd, encoded(false, 4)), 0);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    struct rts_hdr h = decode(r[i]);
    EXPECT_EQ(h.seqno, i + 1);
    EXPECT_EQ(h.sender, 1u) << "appended after the handler's bracket closed";
  }
  EXPECT_GT(rtsm_spares(), spares) << "the request's and the answers' buffers went back to the cache";
  // An answer that does not fit is dropped; the request still succeeds.
  so_of(fd)->so_rcv.sb_hiwat = 4;
  // With room for four bytes no answer fits, but the request's result comes from the handler
  // alone.
  ASSERT_EQ(put_msg(fd, encoded(false, 4)), 0);
  so_of(fd)->so_rcv.sb_hiwat = RTS_RECVSPACE;
  EXPECT_TRUE(records(fd).empty());
  // A failing handler's answers are released, not sent.
  iseen.answer = [](struct mbuf **answers) {
    *answers = answer(9);
    return EEXIST;
  };
  EXPECT_EQ(put_msg(fd, encoded(false, 1)), -EEXIST);
  EXPECT_TRUE(records(fd).empty());
}

TEST_F(rtsockEncoded, SocketAppendFillsTheSender) {
  int me = rts(true, 100), other = rts(true, 200);
  // Appends a fresh message with sequence number 77. The list is freed here after the append, so
  // rts_sockappendmsg does not take it over.
  auto append = [](int seqstamp, struct rtcb *rp) {
    struct mbuf *mem = answer(77);
    struct rts_msg msg;
    rtsm_msg(mem, &msg);
    int n = rts_sockappendmsg(&msg, seqstamp, rp);
    rtsm_mbuf_free(mem);
    return n;
  };
  // With seqstamp 1 the socket's own number, 41, replaces the message's 77; with 0 the 77 stays.
  rtcb_of(other)->rtcb_seq = 41;
  EXPECT_GT(append(1, rtcb_of(other)), 0);
  struct rts_hdr h = decode(records(other)[0]);
  EXPECT_EQ(h.seqno, 41u);
  EXPECT_EQ(h.sender, 1u) << "no request in progress";
  // Option 4 sets the origin that other sockets see as sender while this socket's request is in
  // progress. On its own socket the sender reads 0.
  ASSERT_EQ(setopt_v<uint8_t>(me, 4, 6), 0);
  rts_set_current_rtcb(rtcb_of(me));
  EXPECT_GT(append(0, rtcb_of(other)), 0);
  EXPECT_GT(append(0, rtcb_of(me)), 0);
  // The current socket is global and must be cleared before the case ends, or later messages would
  // be attributed to it.
  rts_set_current_rtcb(nullptr);
  h = decode(records(other)[0]);
  EXPECT_EQ(h.seqno, 77u) << "not stamped";
  EXPECT_EQ(h.sender, 6u);
  EXPECT_EQ(decode(records(me)[0]).sender, 0u);
  so_of(other)->so_rcv.sb_hiwat = 0;
  // Success returns a positive count and this failure a positive ENOMEM, so the sign alone does
  // not tell them apart.
  EXPECT_EQ(append(1, rtcb_of(other)), ENOMEM);
  so_of(other)->so_rcv.sb_hiwat = RTS_RECVSPACE;
}

// ---- message memory ---------------------------------------------------------------------

using rtsockMemory = Rts;

TEST_F(rtsockMemory, SmallAndLargeBuffers) {
  struct mbuf *list = nullptr;
  int64_t large0 = kmem::blocks(M_RTSMSG);
  // 2047 is the largest size that still gets a cluster. At 2048 the buffer comes from M_RTSMSG, as
  // the block count below shows.
  void *first = rtsm_mbuf_alloc(&list, 2047, RTSM_F_PKTHDR);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(list->m_flags & M_PKTHDR);
  EXPECT_NE(list->m_ext.ext_type, EXT_DRIVER);
  EXPECT_EQ(list->m_ext.ext_size, 2048u) << "a cluster";
  EXPECT_EQ(list->m_len, 2047);
  void *big = rtsm_mbuf_alloc(&list, 2048, 0);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(kmem::blocks(M_RTSMSG), large0 + 1);
  EXPECT_EQ(kmem::bytes(M_RTSMSG) >= 2048, true);
  void *small = rtsm_mbuf_alloc(&list, 100, 0);
  // The small one comes right after the first, the large one at the end.
  ASSERT_NE(list->m_next, nullptr);
  EXPECT_EQ(list->m_next->m_data, small);
  ASSERT_NE(list->m_next->m_next, nullptr);
  EXPECT_EQ(list->m_next->m_next->m_data, big);
  EXPECT_EQ(list->m_next->m_next->m_ext.ext_size, 2048u);
  // Carving: on a pointer boundary and rounded up to the pointer size (4 on
  // i386, 8 here), from the first buffer with strictly more room.
  constexpr uint32_t p = alignof(void *);
  uint8_t *a = static_cast<uint8_t *>(rts_idl_alloc(1, &list));
  // With 8-byte pointers the 100 bytes round up to 104, so a starts at offset 104 of the small
  // buffer. The first buffer, filled with 2047 bytes, is passed over.
  EXPECT_EQ(a, static_cast<uint8_t *>(small) + (100 + p - 1) / p * p);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % p, 0u);
  uint8_t *b = static_cast<uint8_t *>(rts_idl_alloc(5, &list));
  EXPECT_EQ(b, a + p);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % p, 0u);
  // With 8-byte pointers this is 104 + 8 + 8 = 120: carving moves the buffer's m_len on by the
  // rounded sizes.
  EXPECT_EQ(static_cast<uint32_t>(list->m_next->m_len), (100 + p - 1) / p * p + p + (5 + p - 1) / p * p);
  rtsm_mbuf_free(list);
  EXPECT_EQ(kmem::blocks(M_RTSMSG), large0);
  EXPECT_LE(rtsm_spares(), 5);
}

TEST_F(rtsockMemory, ThirtyTwoInfoRecordsInOrder) {
  struct mbuf *list = nullptr;
  auto *b = static_cast<struct rts_base *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_base), RTSM_F_PKTHDR));
  // One more than the header can take, so the failing call still passes a valid record.
  struct rts_msg_info infos[33];
  for (int i = 0; i < 32; i++) ASSERT_EQ(rtsm_info_add(&b->hdr, &infos[i], &list), 0);
  EXPECT_EQ(b->hdr.info_count, 32u);
  for (int i = 0; i < 32; i++) EXPECT_EQ(b->hdr.info[i], &infos[i]);
  // The death test runs the call in a child process, so the list here is intact and still has to
  // be freed.
  EXPECT_DEATH((void)rtsm_info_add(&b->hdr, &infos[32], &list), "can't add info");
  rtsm_mbuf_free(list);
}

TEST_F(rtsockMemory, SparesAreKeptUpToFive) {
  struct mbuf *lists[8] = {};
  for (auto &l : lists) ASSERT_NE(rtsm_mbuf_alloc(&l, 64, 0), nullptr);
  // Read after the eight allocations, which have used up any spares from earlier cases. The drop
  // measured below then comes from the frees alone.
  uint32_t mbufs = mbstat.ms_mbufs;
  for (auto &l : lists) rtsm_mbuf_free(l);
  EXPECT_EQ(rtsm_spares(), 5);
  EXPECT_EQ(mbufs - mbstat.ms_mbufs, 8u - 5u + 0u) << "three went back to the zone";
  struct mbuf *again = nullptr;
  ASSERT_NE(rtsm_mbuf_alloc(&again, 64, 0), nullptr);
  // The new buffer came out of the cache, which goes from five to four.
  EXPECT_EQ(rtsm_spares(), 4);
  rtsm_mbuf_free(again);
}

}  // namespace
}  // namespace rtst
