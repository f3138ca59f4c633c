// Opaque queries of daemons sent to the engines of one FPC slot, played by
// the test peer, and their replies fed through the receive demultiplexer
// while the query waits.

#include "peer_ipc_fixture.h"

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_ift.h"
#include "net/if_var.h"
#include "netpfe/async_opaque.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_opaque.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

#include <functional>
#include <string>
#include <vector>

// The tests play the daemon and the engines in one thread. run() hands a request built by
// request() to async_opaque_query_proc and installs this hook, which is called where the query
// would sleep; the hook passes replies through feed() to the receive handler, so they arrive while
// the query is pending. What went out is read back with sent(), and busy() shows whether a query
// slot was left taken. The hook is global and its lambdas capture locals by reference, so it has
// to be cleared before those locals go.
extern std::function<int(struct pfestat_req *, int)> pfestat_sleeper;

namespace tnpt {
namespace {

// Log position from which logged() searches. Calling mark() before a step keeps a message logged
// earlier from satisfying the check.
size_t log_mark;
void mark() { log_mark = kmem::log().size(); }
bool logged(const std::string &text) {
  const auto &l = kmem::log();
  for (size_t i = log_mark; i < l.size(); i++)
    if (l[i].second.find(text) != std::string::npos) return true;
  return false;
}
// Reads a big-endian number: 0x0a, 0x0b with width 2 gives 0x0a << 8 | 0x0b = 0x0a0b. The result
// holds 32 bits, so width is at most 4, and at + width must lie inside b.
uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[at + i];
  return v;
}
// Stores v in host byte order, as the daemon's side of the message uses. memcpy lets `at` be
// unaligned; b must already be long enough.
template <typename T>
void host_at(bytes &b, size_t at, T v) {
  memcpy(b.data() + at, &v, sizeof v);
}

struct sub {
  uint16_t type, subtype;
  bytes payload;
};
// Splits a packet into its submessages, starting behind the 8-byte packet header. The length field
// counts the payload without the submessage's own 8 bytes: a length of 5 at offset 8 puts the
// payload at 16 to 20 and the next header at 21. A payload that claims more than the packet holds
// is cut at the packet's end, and the loop then stops.
std::vector<sub> subs_of(const bytes &packet) {
  std::vector<sub> out;
  size_t off = 8;
  while (off + 8 <= packet.size()) {
    const uint16_t len = static_cast<uint16_t>(be(packet, off + 4, 2));
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)),
                   bytes(packet.begin() + static_cast<long>(off) + 8,
                         packet.begin() + static_cast<long>(std::min(packet.size(), off + 8 + len)))});
    off += 8 + len;
  }
  return out;
}

// A type-79 request: header, then the payload record (its 12-byte header
// and `payload`).
bytes request(int op, int subtype, uint16_t flags, const bytes &payload, uint8_t remembered = 0x7e,
              uint32_t seq = 0x10203) {
  // The length field keeps the unpadded size while the buffer is rounded up to four: 5 payload
  // bytes give a paylen of 17, a padded record of 20 and a message of 52 bytes.
  const uint32_t paylen = 12 + static_cast<uint32_t>(payload.size());
  bytes b(32 + ((paylen + 3) & ~3u), 0);
  b[4] = RTS_ASYNC_OPAQUE_VERSION;
  b[5] = RTM_ASYNC_OPAQUE;
  b[6] = static_cast<uint8_t>(op);
  host_at<uint32_t>(b, 8, static_cast<uint32_t>(b.size()));
  host_at<uint32_t>(b, 12, seq);
  host_at<uint16_t>(b, 20, 32);
  b[23] = static_cast<uint8_t>(subtype);
  host_at<uint16_t>(b, 24, flags);
  host_at<uint32_t>(b, 28, paylen);
  host_at<uint16_t>(b, 32, 7);  // the device index
  host_at<uint16_t>(b, 32 + 4, 0x0a0b);
  // The record's own count of payload bytes, separate from paylen. A test overwrites it, at offset
  // 40, to make the two disagree.
  host_at<uint16_t>(b, 32 + 8, static_cast<uint16_t>(payload.size()));
  // Comes back at the same offset in the answer, so a distinctive value shows that it was carried
  // through the query.
  b[32 + 10] = remembered;
  std::copy(payload.begin(), payload.end(), b.begin() + 44);
  return b;
}

class opaque_query : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    pfestat_init(nullptr);
    pfestat_timo_lifetime = 10;
    strcpy(dev_.ifd_name, "sp-1/0/0");
    dev_.ifd_index = 7;
    // Selects the engines: a request for this device goes to the peers whose peer_slot is 1.
    dev_.ifd_media.ifm_fpc_slot = 1;
  }
  void TearDown() override {
    pfestat_sleeper = nullptr;
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        // A test that stopped at a failed assertion may leave requests in the table. The
        // references it still held are discarded before the destroy.
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    // The query table may not exist yet if the test never sent a query.
    if (async_opaque_queries != nullptr)
      for (int i = 0; i < ASYNC_OPAQUE_QUERIES; i++) async_opaque_query_free(&async_opaque_queries[i]);
    PeerIpc::TearDown();
  }
  // Adds an engine that sits in `slot`. The engines share one connection, opened by the first
  // call, so sent() sees the traffic of them together and cannot tell which one a message was for.
  struct pfe_peer *engine(uint32_t index, uint32_t slot) {
    if (so_ == nullptr) so_ = connect_peer();
    struct pfe_peer *p = add_peer(10, index, PFE_PEER_CLASS_PFE, so_);
    p->peer_slot = slot;
    // Opens subtypes 5 and 11, the ones the tests send. The table has 41 cells for a message type,
    // counted from PFE_RCV_CODES.
    for (int st : {5, 11}) p->peer_rcv_table[PFE_RCV_CODES + 41 * ASYNC_OPAQUE_MSG_TYPE + st] = PFE_RCV_EXACT_SLOT;
    return p;
  }
  // received() returns the packets from the start of the test, so seen_ remembers how many were
  // handed out and a second call yields only newer ones.
  std::vector<sub> sent() {
    std::vector<bytes> all = received();
    std::vector<sub> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (sub &s : subs_of(all[i])) out.push_back(s);
    seen_ = all.size();
    return out;
  }
  static int busy() {
    int n = 0;
    if (async_opaque_queries != nullptr)
      for (int i = 0; i < ASYNC_OPAQUE_QUERIES; i++) n += async_opaque_queries[i].aq_inuse;
    return n;
  }
  // A reply part of `kind` for tracker id.
  static bytes reply(uint16_t id, uint8_t kind, const bytes &part) {
    // Ten bytes of header: the id big-endian at offset 2, the kind at 9, zero elsewhere. The part
    // follows at offset 10.
    bytes b(10, 0);
    b[2] = static_cast<uint8_t>(id >> 8);
    b[3] = static_cast<uint8_t>(id);
    b[9] = kind;
    b.insert(b.end(), part.begin(), part.end());
    return b;
  }
  // Delivers one reply as if it came from p, since the handler knows the sender by the listener
  // index alone. Returns the handler's error.
  int feed(struct pfe_peer *p, uint16_t subtype, const bytes &payload) {
    return if_pfe_msg_handler(chain_of(packet({submsg(ASYNC_OPAQUE_MSG_TYPE, subtype, payload)})),
                              p->peer_listener_index);
  }
  // Runs a request while the engines answer with `during`: the result and
  // the answer.
  int run(const bytes &req, bytes *answer, const std::function<void(uint16_t id)> &during = {}) {
    // Runs in place of the sleep. Returning 0 does not make the query succeed: if `during` fed no
    // reply, the query still ends in ETIMEDOUT.
    pfestat_sleeper = [&](struct pfestat_req *r, int) {
      if (during) during(static_cast<uint16_t>(pfestat_req_id(r)));
      return 0;
    };
    struct mbuf *m = chain_of(req);
    // Starting out as the request, `out` names the chain to free whether or not the query replaces
    // it with an answer.
    struct mbuf *out = m;
    const int e = async_opaque_query_proc(RTM_ASYNC_OPAQUE, req[23], &dev_, m, &out, req.data());
    pfestat_sleeper = nullptr;
    // -1 means that an answer is in `out`; 0 means sent with no answer wanted, and a positive
    // value is an errno.
    if (e == -1 && answer != nullptr) {
      answer->resize(static_cast<size_t>(out->m_pkthdr.len));
      m_copydata(out, 0, out->m_pkthdr.len, answer->data());
    }
    m_freem(out);  // the answer reuses the request's chain
    return e;
  }
  ifd_t dev_{};
  struct socket *so_ = nullptr;
  size_t seen_ = 0;
};

TEST_F(opaque_query, WithoutTheAnswerFlagSentAndNoSlotTaken) {
  engine(0, 1);
  engine(1, 2);
  ASSERT_EQ(run(request(RTM_OP_ADD, 5, 0, {1, 2, 3, 4, 5}), nullptr), 0);
  EXPECT_EQ(busy(), 0);
  std::vector<sub> got = sent();
  ASSERT_EQ(got.size(), 1u) << "only the engine of the device's slot";
  EXPECT_EQ(got[0].type, 30);
  EXPECT_EQ(got[0].subtype, 5);
  const bytes &m = got[0].payload;
  // 12 bytes of record header and the 5 payload bytes.
  ASSERT_GE(m.size(), 17u);
  EXPECT_EQ(be(m, 0, 2), 7u) << "the first five fields big-endian";
  EXPECT_EQ(be(m, 2, 2), 0u) << "no tracker: no request id";
  EXPECT_EQ(be(m, 4, 2), 0x0a0bu);
  EXPECT_EQ(be(m, 8, 2), 5u);
  EXPECT_EQ(m[10], 0x7e);
  EXPECT_EQ(bytes(m.begin() + 12, m.begin() + 17), (bytes{1, 2, 3, 4, 5}));
}

// Both engines are in the device's slot, so each gets a copy and the query needs both replies.
// They are fed from within the one wait, the second with another kind and length, to show how
// parts are combined, ordered and padded.
TEST_F(opaque_query, AnswerGathersThePartsOfEveryEngine) {
  struct pfe_peer *e1 = engine(0, 1);
  struct pfe_peer *e2 = engine(1, 1);
  bytes answer;
  uint16_t asked = 0;
  ASSERT_EQ(run(request(RTM_OP_GET, 11, ASYNC_OPAQUE_MSG_ACK_REQD, {9, 9}), &answer,
                [&](uint16_t id) {
                  asked = id;
                  EXPECT_EQ(feed(e1, 11, reply(id, 1, {0xa1, 0xa2})), 0);
                  EXPECT_EQ(feed(e2, 11, reply(id, 2, {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6})), 0);
                }),
            -1);
  EXPECT_EQ(busy(), 0) << "the slot is released";
  std::vector<sub> got = sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(be(got[0].payload, 2, 2), asked) << "the tracker's id in the request";
  // The field has 16 bits, so the sequence 0x10203 is cut to 0x0203.
  EXPECT_EQ(be(got[0].payload, 6, 2), 0x0203u) << "and the request's sequence";
  // 32 bytes of header, 12 of record header, then the parts padded to four: 2 bytes take 4 and 6
  // bytes take 8, which makes 56.
  ASSERT_EQ(answer.size(), 44u + 4 + 8);
  EXPECT_EQ(answer[5], RTM_ASYNC_OPAQUE);
  uint16_t total;
  memcpy(&total, answer.data() + 32 + 8, 2);
  EXPECT_EQ(total, 56u);
  EXPECT_EQ(answer[32 + 10], 0x7e) << "the remembered byte";
  EXPECT_EQ(answer[32 + 11], 2) << "kinds 1 and 2 combine to 2";
  // The parts (the rest of each reply), last received first, each padded
  // to four.
  EXPECT_EQ(bytes(answer.begin() + 44, answer.end()),
            (bytes{0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0, 0, 0xa1, 0xa2, 0, 0}));
}

TEST_F(opaque_query, RefusalsAndTimeouts) {
  engine(0, 1);
  mark();
  const struct {
    const char *what;
    bytes req;
    int type;
    int result;
  } cases[] = {
      {"type 80", request(RTM_OP_ADD, 5, 0, {1}), 80, EINVAL},
      {"operation 2", request(RTM_OP_CHANGE, 5, 0, {1}), 79, EINVAL},
      {"operation 2 with an answer", request(RTM_OP_CHANGE, 5, ASYNC_OPAQUE_MSG_ACK_REQD, {1}), 79, EINVAL},
      {"record longer than the message", [] { bytes b = request(RTM_OP_ADD, 5, 0, {1}); host_at<uint16_t>(b, 40, 200); return b; }(), 79, EMSGSIZE},
  };
  // The type is an argument of its own, so the "type 80" case still carries 79 in its buffer. In
  // the last case the record claims 200 bytes within a message of 48.
  for (const auto &c : cases) {
    struct mbuf *m = chain_of(c.req);
    struct mbuf *out = m;
    EXPECT_EQ(async_opaque_query_proc(c.type, 5, &dev_, m, &out, c.req.data()), c.result) << c.what;
    m_freem(out);
    EXPECT_EQ(busy(), 0) << c.what;
  }
  // Nobody answers: the wait times out and the slot goes.
  EXPECT_EQ(run(request(RTM_OP_GET, 5, ASYNC_OPAQUE_MSG_ACK_REQD, {1}), nullptr), ETIMEDOUT);
  EXPECT_TRUE(logged("async_opaque_query_proc: timed out, error 60\n"));
  EXPECT_EQ(busy(), 0);
  // Every slot busy: 55.
  std::vector<struct async_opaque_pfe_query *> held;
  // Takes the whole table, so that the next allocation has to fail.
  for (int i = 0; i < ASYNC_OPAQUE_QUERIES; i++) held.push_back(async_opaque_query_alloc());
  EXPECT_EQ(async_opaque_query_alloc(), nullptr);
  mark();
  EXPECT_EQ(run(request(RTM_OP_GET, 5, ASYNC_OPAQUE_MSG_ACK_REQD, {1}), nullptr), ENOBUFS);
  EXPECT_TRUE(logged("async_opaque_query_proc: async_opaque query allocation failed\n"));
  EXPECT_EQ(run(request(RTM_OP_GET, 5, 0, {1}), nullptr), 0) << "one that wants no answer needs no slot";
  for (auto *q : held) async_opaque_query_free(q);
}

// A slot's index alone does not identify a query; its generation does as well. The test leaves a
// tracker request pointing at a freed query, gets the same slot allocated anew, and feeds the late
// reply.
TEST_F(opaque_query, ReplyForAReusedSlotMissesTheNewQuery) {
  struct pfe_peer *e = engine(0, 1);
  struct async_opaque_pfe_query *old = async_opaque_query_alloc();
  ASSERT_NE(old, nullptr);
  // Kept now, because the slot is given back before the index is compared.
  const int slot = old->aq_index;
  struct pfestat_req *r = nullptr;
  ASSERT_EQ(query_pfestat_req_alloc(&r, ASYNC_OPAQUE_TRACKER_TYPE, old), 0);
  ASSERT_EQ(pfestat_req_expect(r, ASYNC_OPAQUE_MSG_TYPE, 5, 0, 1u << e->peer_listener_index, 0), 0);
  async_opaque_query_free(old);
  // The scan goes round until it hands out the same slot again.
  std::vector<struct async_opaque_pfe_query *> others;
  struct async_opaque_pfe_query *now = nullptr;
  // Slots other than the wanted one stay held, so the scan cannot hand them out twice and reaches
  // the wanted one within a table's worth of tries.
  for (int i = 0; i < ASYNC_OPAQUE_QUERIES && now == nullptr; i++) {
    struct async_opaque_pfe_query *q = async_opaque_query_alloc();
    if (q->aq_index == slot) now = q;
    else others.push_back(q);
  }
  ASSERT_NE(now, nullptr);
  mark();
  EXPECT_EQ(feed(e, 5, reply(static_cast<uint16_t>(pfestat_req_id(r)), 1, {1, 2, 3, 4})), ENOENT);
  EXPECT_TRUE(logged("async_opaque_pfe_msg_reply_handler: Cannot find query corresponding to req="));
  EXPECT_EQ(now->aq_parts.replies, nullptr) << "the new query got nothing";
  EXPECT_EQ(async_opaque_query_lookup(slot, static_cast<uint32_t>(now->aq_gen)), now);
  // The table's size is one past the last valid index.
  EXPECT_EQ(async_opaque_query_lookup(ASYNC_OPAQUE_QUERIES, static_cast<uint32_t>(now->aq_gen)), nullptr);
  pfestat_req_destroy(r);
  async_opaque_query_free(now);
  for (auto *q : others) async_opaque_query_free(q);
  struct pfestat_req *low = nullptr;
  EXPECT_EQ(query_pfestat_req_alloc(&low, 79, now), EINVAL) << "a tracker type below 80";
}

// A daemon's request through its routing socket: the engine answers over
// its connection, and the answer is the socket's next record.
TEST_F(opaque_query, ADaemonsRequestIsAnsweredOnItsSocket) {
  struct pfe_peer *e = engine(0, 1);
  if (ifdevtable.ift_buckets == nullptr) ift_init(&ifdevtable, 0, 0);
  // The daemon's message names its device only by index, so index 7 has to resolve to dev_.
  ASSERT_EQ(ift_insert(&ifdevtable, &dev_, 7), 0);
  rts_async_opaque_init(nullptr);
  const int fd = rts();
  pfestat_sleeper = [&](struct pfestat_req *r, int) {
    EXPECT_EQ(feed(e, 5, reply(static_cast<uint16_t>(pfestat_req_id(r)), 0, {0xd1, 0xd2})), 0);
    return 0;
  };
  EXPECT_EQ(put_msg(fd, request(RTM_OP_GET, 5, ASYNC_OPAQUE_MSG_ACK_REQD, {4, 4, 4}, 0x33, 77)), 0);
  pfestat_sleeper = nullptr;
  std::vector<sub> got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(bytes(got[0].payload.begin() + 12, got[0].payload.begin() + 15), (bytes{4, 4, 4}))
      << "the payload as the daemon wrote it";
  std::vector<bytes> recs = rtst::Rts::records(fd);
  ASSERT_EQ(recs.size(), 1u);
  const bytes &a = recs[0];
  // 44 bytes of headers and the 2-byte part padded to 4.
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a[5], RTM_ASYNC_OPAQUE);
  uint32_t seq;
  memcpy(&seq, a.data() + 12, 4);
  EXPECT_EQ(seq, 77u);
  EXPECT_EQ(a[32 + 10], 0x33);
  EXPECT_EQ(bytes(a.begin() + 44, a.end()), (bytes{0xd1, 0xd2, 0, 0}));
  EXPECT_EQ(busy(), 0);
  // dev_ belongs to the fixture and ends with it, so the global table must not keep pointing at
  // it.
  ift_remove(&ifdevtable, 7);
}

}  // namespace
}  // namespace tnpt
