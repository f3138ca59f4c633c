// Asynchronous opaque messages through a routing socket: length and
// flag checks, subtype routing to kernel handlers and engine queries,
// reply lists, events to kind-35 subscribers with loop suppression, the
// statistics listeners and the platform-event stubs.
#include "net/if_ift.h"
#include "net/if_var.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_opaque.h"
#include "rts_fixture.h"
#include "sys/mbuf.h"

namespace rtst {
namespace {

// The engines' side is wrapped out of this program: a case's script
// answers a query in its place.
int (*opaque_query_script)(int subtype, struct mbuf *req, struct mbuf **reply);

constexpr uint16_t kDev = 7;

// A type-79 request: header, flags, the device index as the payload's
// first u16, then `extra` payload bytes.
bytes opaque(int op, uint8_t subtype, uint16_t rflags = 0, uint32_t extra = 2, int64_t paylen = -1,
             int64_t len = -1) {
  uint32_t pl = 2 + extra;
  uint32_t total = 32 + ((pl + 3) & ~3u);
  bytes b = legacy(RTM_ASYNC_OPAQUE, op, total, RTS_ASYNC_OPAQUE_VERSION);
  uint16_t fixlen = 32;
  memcpy(&b[20], &fixlen, 2);
  b[23] = subtype;
  memcpy(&b[24], &rflags, 2);
  uint32_t p = paylen >= 0 ? static_cast<uint32_t>(paylen) : pl;
  memcpy(&b[28], &p, 4);
  memcpy(&b[32], &kDev, 2);
  for (uint32_t i = 0; i < extra; i++) b[34 + i] = static_cast<uint8_t>(0x40 + i);
  if (len >= 0) {
    uint32_t l = static_cast<uint32_t>(len);
    memcpy(&b[8], &l, 4);
    b.resize(l);
  }
  return b;
}

std::vector<uint8_t> seen_payload;
int handler_calls;
void modem_handler(const uint8_t *p, uint32_t len) {
  handler_calls++;
  seen_payload.assign(p, p + len);
}

class rtsock_opaque : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (ifdevtable.ift_buckets == nullptr) ift_init(&ifdevtable, 0, 0);
    ASSERT_EQ(ift_insert(&ifdevtable, &dev_, kDev), 0);
    rts_async_opaque_init(nullptr);
    opaque_query_script = nullptr;
    rts_async_opaque_kernel_handler_register(10, nullptr);
    handler_calls = 0;
    seen_payload.clear();
  }
  void TearDown() override {
    ift_remove(&ifdevtable, kDev);
    opaque_query_script = nullptr;
    Rts::TearDown();
  }
  ifd_t dev_{};
};

TEST_F(rtsock_opaque, RequestChecksAndSubtypes) {
  int fd = rts();
  struct {
    const char *what;
    bytes msg;
    int want;
    const char *log;
  } cases[] = {
      {"kernel subtype without handler", opaque(RTM_OP_ADD, 10), 0,
       "Async Opaque: error async_opaque_type=10, no handler\n"},
      {"unknown subtype", opaque(RTM_OP_ADD, 3), -EOPNOTSUPP, "rts_async_opaqueproc: unknown subtype=3\n"},
      {"change is not served", opaque(RTM_OP_CHANGE, 3), -EOPNOTSUPP, nullptr},
      {"no payload, no device", opaque(RTM_OP_ADD, 10, 0, 2, 0), -EINVAL, nullptr},
      {"payload past the message", opaque(RTM_OP_ADD, 10, 0, 2, 9), -EMSGSIZE, nullptr},
      {"no room for the padding", opaque(RTM_OP_ADD, 10, 0, 3, -1, 37), -EMSGSIZE, nullptr},
      {"shorter than the fixed record", opaque(RTM_OP_ADD, 10, 0, 2, -1, 28), -EMSGSIZE, nullptr},
      {"an unknown device", [] {
         bytes b = opaque(RTM_OP_ADD, 10);
         b[32] = 99;
         return b;
       }(), -ENOENT, "IFLINDEX 99 IFD not found"},
  };
  for (auto &c : cases) {
    log_start_ = kmem::log().size();
    EXPECT_EQ(put_msg(fd, c.msg), c.want) << c.what;
    if (c.log != nullptr) EXPECT_TRUE(logged(c.log)) << c.what << "\n" << log_text();
  }
  // A non-blocking sender may not ask for an acknowledgement (the socket
  // layer turns a would-block error into a short write, so this one is
  // asked of the routing socket's output directly).
  log_start_ = kmem::log().size();
  bytes nb = opaque(RTM_OP_ADD, 5, 0x11);
  struct mbuf *m = rts_getbuf(static_cast<int>(nb.size()), nullptr, M_WAITOK);
  memcpy(mtod(m, void *), nb.data(), nb.size());
  EXPECT_EQ(rts_output(m, so_of(fd)), EAGAIN);
  EXPECT_TRUE(logged("rts_async_opaqueproc(): op add IFLINDEX 7, setting ASYNC_OPAQUE_MSG_ACK_REQD is not supported "
                     "for a non-blocking socket \n"));
  // The change is refused before the subtype is looked at.
  log_start_ = kmem::log().size();
  EXPECT_EQ(put_msg(fd, opaque(RTM_OP_CHANGE, 3)), -EOPNOTSUPP);
  EXPECT_FALSE(logged("unknown subtype"));
}

TEST_F(rtsock_opaque, KernelHandlersAndEngineQueries) {
  int fd = rts();
  EXPECT_EQ(rts_async_opaque_kernel_handler_register(12, modem_handler), -1);
  EXPECT_TRUE(logged("Async Opaque register: error, Unknown async opaque type 12\n"));
  ASSERT_EQ(rts_async_opaque_kernel_handler_register(10, modem_handler), 0);
  ASSERT_EQ(put_msg(fd, opaque(RTM_OP_GET, 10, 0, 3)), 0);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(seen_payload, (std::vector<uint8_t>{7, 0, 0x40, 0x41, 0x42}));
  // Subtypes 5 and 11 start a query whose answer is the reply-list message.
  static int queried;
  queried = 0;
  opaque_query_script = [](int subtype, struct mbuf *, struct mbuf **reply) {
    queried = subtype;
    async_opaque_query q{};
    for (uint8_t st : {1, 2, 1}) {
      uint8_t msg[4] = {st, 0xaa, 0xbb, 0xcc};
      rts_async_opaque_pfe_msg_reply(&q, msg, 3);
    }
    struct mbuf *m = rts_getbuf(static_cast<int>(rts_async_opaque_reply_list_mlen(&q)), nullptr, M_NOWAIT);
    rts_async_opaque_reply_list_mput(RTM_OP_GET, 9, subtype, &q, mtod(m, void *));
    rts_async_opaque_query_free(&q);
    *reply = m;
    return -1;
  };
  ASSERT_EQ(put_msg(fd, opaque(RTM_OP_GET, 11)), 0);
  EXPECT_EQ(queried, 11);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].size(), 32u + 12 + 3 * 4);
  uint32_t paylen;
  memcpy(&paylen, &r[0][28], 4);
  EXPECT_EQ(paylen, 12u + 9) << "the summary and the unpadded replies";
  EXPECT_EQ(r[0][32 + 11], 2) << "statuses 1, 2, 1 combine to 2";
  EXPECT_EQ(r[0][32 + 12], 0xaa);
  EXPECT_EQ(r[0][32 + 15], 0) << "each reply padded to 4";
  async_opaque_query q{};
  for (uint8_t st : {0, 1}) {
    uint8_t msg[2] = {st, 1};
    rts_async_opaque_pfe_msg_reply(&q, msg, 1);
  }
  std::vector<uint8_t> buf(rts_async_opaque_reply_list_mlen(&q));
  rts_async_opaque_reply_list_mput(RTM_OP_GET, 0, 5, &q, buf.data());
  EXPECT_EQ(buf[32 + 11], 1) << "statuses 0 and 1 combine to 1";
  rts_async_opaque_query_free(&q);
}

TEST_F(rtsock_opaque, EventsReachSubscribersOnceTheyAskForOwnMessages) {
  int other = rts(true, 4242), own = rts();
  ASSERT_EQ(setopt_v<uint64_t>(other, 1, 1ull << RTS_ASYNC_OPAQUE_KIND), 0);
  ASSERT_EQ(setopt_v<uint64_t>(own, 1, 1ull << RTS_ASYNC_OPAQUE_KIND), 0);
  const uint8_t payload[5] = {7, 0, 1, 2, 3};
  rts_async_opaque_report(RTM_OP_CHANGE, 10, payload, 5);
  EXPECT_TRUE(records(other).empty()) << "only adds are reported";
  // Reported while the own socket's request is current.
  rts_set_current_rtcb(rtcb_of(own));
  rts_async_opaque_report(RTM_OP_ADD, 10, payload, 5);
  rts_set_current_rtcb(nullptr);
  auto r = records(other);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 40u);
  EXPECT_EQ(r[0][5], RTM_ASYNC_OPAQUE);
  EXPECT_EQ(r[0][23], 10);
  EXPECT_EQ(r[0][36], 3);
  EXPECT_EQ(r[0][37], 0) << "padded with zeros";
  EXPECT_TRUE(records(own).empty()) << "the causing process's socket is left out";
  rtcb_of(own)->rtcb_loopmask |= 1ull << 15;
  rts_set_current_rtcb(rtcb_of(own));
  rts_async_opaque_report(RTM_OP_ADD, 10, payload, 5);
  rts_set_current_rtcb(nullptr);
  EXPECT_EQ(records(own).size(), 1u) << "loop bit 15 lets it see its own";
}

TEST_F(rtsock_opaque, StatisticsListenersInSlotOrderAndTheLastResult) {
  static std::vector<int> order;
  order.clear();
  auto first = [](void *, int, int, void *, int) { order.push_back(1); return 11; };
  auto second = [](void *, int, int, void *, int) { order.push_back(2); return 22; };
  int base = rts_stats_listeners;
  ASSERT_EQ(rts_stats_register(0, first, nullptr), 1);
  ASSERT_EQ(rts_stats_register(0, second, nullptr), 1);
  EXPECT_EQ(rts_stats_report(4, 16, nullptr, 0), 22);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(rts_stats_register(1, first, nullptr), 1);
  EXPECT_EQ(rts_stats_register(1, first, nullptr), 0) << "already gone";
  EXPECT_EQ(rts_stats_register(1, second, nullptr), 1);
  EXPECT_EQ(rts_stats_listeners, base);
}

TEST_F(rtsock_opaque, PlatformEventsAreNotCarried) {
  int fd = rts();
  EXPECT_EQ(put_msg(fd, legacy(RTM_PLEV, RTM_OP_ADD, 32, 96)), -EOPNOTSUPP);
  EXPECT_EQ(rts_plevregister(0, nullptr, nullptr), 1);
  EXPECT_EQ(rts_plevsetevents(rtcb_of(fd)), EOPNOTSUPP);
}

}  // namespace
}  // namespace rtst

extern "C" int __real_async_opaque_query_proc(int type, int subtype, void *ifd, struct mbuf *req,
                                              struct mbuf **reply, const void *hdr);
extern "C" int __wrap_async_opaque_query_proc(int type, int subtype, void *ifd, struct mbuf *req,
                                              struct mbuf **reply, const void *hdr) {
  if (rtst::opaque_query_script == nullptr || type != 79)
    return __real_async_opaque_query_proc(type, subtype, ifd, req, reply, hdr);
  return rtst::opaque_query_script(subtype, req, reply);
}
