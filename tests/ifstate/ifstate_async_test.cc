// What the routing socket shows of the change queue: the system-
// configuration object and its type-48 settings, the trace (47) and client
// (85) messages, and asynchronous mode, in which a socket reads replicated
// state through its own client, one message per read.

#include <gtest/gtest.h>

#include <map>

#include "idl/sysconf_idl.h"
#include "ifstate_fixture.h"
#include "ifstate_socket.h"
#include "kmem_hooks.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sysconf.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "net/if_local.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

using namespace ifst;

extern "C" {
// The sysconf tests compare against these variables directly: they are the current settings that a
// type-48 message reads and writes.
extern "C" uint32_t if_pfe_tap_type_listeners[3];
extern uint8_t current_ttp_map[6];
extern uint32_t ttp_output_mask;
extern int ipsendredirects;
}

// Message memory for the system-configuration message: one buffer per
// message, or none while `refuse_message_memory` is set.
bool refuse_message_memory;
// The __wrap_ name is what the linker's --wrap option substitutes for calls to rtsm_mbuf_alloc. On
// refusal it returns null and leaves *list untouched, so a caller must not look at the list
// pointer then. On success m_len and m_pkthdr.len are both set to len, because the whole message
// sits in one buffer; that is why anything above MHDRLEN is refused.
extern "C" void *__wrap_rtsm_mbuf_alloc(struct mbuf **list, uint32_t len, int) {
  if (refuse_message_memory || len > MHDRLEN) return nullptr;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  m->m_len = m->m_pkthdr.len = static_cast<int>(len);
  *list = m;
  return m->m_data;
}

namespace {

class ifstate_async : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // The registry below gets a pointer to this copy, so a test can replace
    // socket_methods.asyncmsg later and the engine picks it up. Copying afresh in each SetUp
    // undoes such a replacement and leaves test_methods unchanged.
    socket_methods = test_methods;
    socket_methods.asyncmsg = socket_asyncmsg;
    rts_ifstate_registry[kType].methods = &socket_methods;
    rts_ifstate_registry[kLeafType].methods = &socket_methods;
    // Routing sockets' own client methods in place of the fixture's.
    client_methods[IFSTATE_CLIENT_USER_DAEMON] = &rtsock_client_methods;
    // Drops what the setup itself logged, so that logged() finds only lines the test caused.
    kmem::log().clear();
  }
  void TearDown() override {
    // The sockets are destroyed while the engine their clients belong to is still up, so this has
    // to come before Engine::TearDown.
    socks.clear();
    Engine::TearDown();
  }

 public:
  // Returns a pointer still owned by socks and valid until TearDown. Each socket has its own
  // allocation, so opening another one does not move it. The subscriptions are written straight
  // into rtcb_flags, and no client exists until rts_setasyncmode is called.
  rsock *sock(uint64_t subscriptions) {
    socks.push_back(std::make_unique<rsock>());
    socks.back()->rp.rtcb_flags = subscriptions;
    return socks.back().get();
  }
  bool logged(const std::string &what) {
    for (auto &[pri, line] : kmem::log())
      if (line.find(what) != std::string::npos) return true;
    return false;
  }
  std::vector<std::unique_ptr<rsock>> socks;
};

constexpr uint64_t kDevices = 1ull << 0;  // subscription bit 0: object type 0
constexpr uint64_t kUnits = 1ull << 1;    // bit 1: type 1

TEST_F(ifstate_async, ModeFlagsWithoutTheIfstateBitAreRefused) {
  rsock *s = sock(kDevices);
  // NODEL alone is refused before anything is changed: the checks below want no mode flags, no
  // client and no socket option left behind.
  EXPECT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_NODEL), EINVAL);
  EXPECT_TRUE(logged("setsockopt(ROUTE_ASYNC_MODE) failed (): RTS_ASYNC_IFSTATE must be set in order for other "
                     "flags to be set, flags = 0x2"));
  EXPECT_EQ(s->rp.rtcb_async, 0u);
  EXPECT_EQ(s->rp.rtcb_client, nullptr);
  EXPECT_EQ(s->so.so_options & SO_RTS_ASYNC, 0);
}

TEST_F(ifstate_async, EnteringWithSubscriptionsOpensAClientWithoutDeletes) {
  rsock *s = sock(kDevices | kUnits | RTCB_F_PRIV);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE | RTS_ASYNC_NODEL), 0);
  ASSERT_NE(s->rp.rtcb_client, nullptr);
  EXPECT_EQ(s->rp.rtcb_client->rts_ifcl_suppress_del, 1);
  // The private bit is a flag of the socket and not a subscription, so it must not turn up among
  // the client's interests.
  EXPECT_EQ(s->rp.rtcb_client->rts_ifcl_interests, (1ull << 0) | (1ull << 1));
  EXPECT_EQ(s->rp.rtcb_flags, kDevices | kUnits | RTCB_F_PRIV) << "the subscriptions read back unchanged";
  EXPECT_NE(s->so.so_options & SO_RTS_ASYNC, 0);
  // Subscribing to kind 37 fails and changes nothing.
  EXPECT_EQ(rts_setasyncflags(&s->rp, static_cast<uint32_t>(kDevices), 1u << 5, s->rp.rtcb_async), EINVAL);
  EXPECT_EQ(s->rp.rtcb_flags, kDevices | kUnits | RTCB_F_PRIV);
  EXPECT_EQ(s->rp.rtcb_client->rts_ifcl_interests, (1ull << 0) | (1ull << 1));
  // Dropping a kind drops its type; dropping all closes the client.
  ASSERT_EQ(rts_setasyncflags(&s->rp, static_cast<uint32_t>(kDevices), 0, s->rp.rtcb_async), 0);
  EXPECT_EQ(s->rp.rtcb_client->rts_ifcl_interests, 1ull << 0);
  EXPECT_EQ(s->rp.rtcb_flags & RTCB_F_PRIV, RTCB_F_PRIV) << "bit 63 is kept";
  // Only the client goes away here. The mode flags stay on the socket, so the next call can
  // subscribe again without entering the mode anew.
  ASSERT_EQ(rts_setasyncflags(&s->rp, 0, 0, s->rp.rtcb_async), 0);
  EXPECT_EQ(s->rp.rtcb_client, nullptr);
  // Leaving the mode puts the socket back on its subscriptions.
  ASSERT_EQ(rts_setasyncflags(&s->rp, static_cast<uint32_t>(kUnits), 0, s->rp.rtcb_async), 0);
  ASSERT_EQ(rts_setasyncmode(&s->rp, 0), 0);
  EXPECT_EQ(s->rp.rtcb_client, nullptr);
  // RTCB_F_KINDS masks the private bit out, so this compares the subscriptions alone.
  EXPECT_EQ(s->rp.rtcb_flags & RTCB_F_KINDS, kUnits);
  EXPECT_EQ(s->so.so_options & SO_RTS_ASYNC, 0);
}

TEST_F(ifstate_async, OneMessagePerReadThenOneEndMarker) {
  rsock *s = sock(kDevices);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE | RTS_ASYNC_END_REPORT), 0);
  make();
  make();
  EXPECT_EQ(rts_async_readable(&s->so), 1);
  // Two objects and the marker need three reads. The two extra calls must succeed and queue
  // nothing.
  for (int i = 0; i < 5; i++) ASSERT_EQ(rts_async_fill(&s->rp), 0);
  auto q = s->queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].id, 1);
  EXPECT_EQ(q[1].id, 2);
  EXPECT_EQ(q[2].type, RTM_IFSCLIENT);
  EXPECT_EQ(q[2].op, 2);
  // The marker takes the next sequence number like an ordinary message: objects 1 and 2 had 1 and
  // 2.
  EXPECT_EQ(q[2].seq, 3u);
  // Both bits are cleared once the marker is sent, which is what makes the report happen once.
  // Were either left set, the second fill after the next make() could queue another marker.
  EXPECT_EQ(s->rp.rtcb_async & (RTS_ASYNC_END_REPORT | RTS_ASYNC_END_PENDING), 0u);
  EXPECT_EQ(rts_async_readable(&s->so), 0) << "caught up, marker sent";
  s->take_all();
  make();
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  ASSERT_EQ(s->queued().size(), 1u) << "no second marker";
}

TEST_F(ifstate_async, PollIsReadableWhileRecordsWaitAndTurnsTheReportIntoAMarker) {
  rsock *s = sock(kDevices);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE), 0);
  EXPECT_EQ(rts_async_readable(&s->so), 0);
  make();
  EXPECT_EQ(rts_async_readable(&s->so), 1);
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  EXPECT_EQ(rts_async_readable(&s->so), 0) << "data waiting: the socket layer's own rule";
  s->take_all();
  EXPECT_EQ(rts_async_readable(&s->so), 0);
  // Sets the request on a socket that has already caught up, so no record is left whose reading
  // could trigger the marker. The poll itself has to turn END_REPORT into END_PENDING, and the
  // next fill then sends it.
  s->rp.rtcb_async |= RTS_ASYNC_END_REPORT;
  EXPECT_EQ(rts_async_readable(&s->so), 1);
  EXPECT_EQ(s->rp.rtcb_async & RTS_ASYNC_END_PENDING, static_cast<uint32_t>(RTS_ASYNC_END_PENDING));
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  ASSERT_EQ(s->queued().size(), 1u);
  EXPECT_EQ(s->queued()[0].type, RTM_IFSCLIENT);
}

TEST_F(ifstate_async, TraceMessagesFollowTheirObjects) {
  rsock *s = sock(kDevices);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE | RTS_ASYNC_TRACE), 0);
  EXPECT_TRUE(logged("setsockopt(RTS_ASYNC_TRACE): Ifstate tracing option changed from off to on"));
  obj *o = make(kType, nullptr, IFS_PRIVATE);
  // The record is stamped after make() and still shows in the message, because messages are built
  // when the socket reads and not when the object changes.
  o->ifs->rts_ifs_ident.rtsid = 7;
  o->ifs->rts_ifs_ident.pid = 55;
  // One fill queues two messages here: the trace belongs to the object's message and follows it
  // with the next sequence number.
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  auto q = s->queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].type, kObjMsgType);
  EXPECT_EQ(q[1].type, RTM_IFSTRACE);
  EXPECT_EQ(q[1].len, 60u) << "56 and the padded 4-byte information block";
  EXPECT_EQ(q[0].seq + 1, q[1].seq);
  EXPECT_EQ(q[0].sender, 7u);
  EXPECT_EQ(q[1].sender, 7u);
  EXPECT_EQ(q[0].flags & RTM_F_PRIVATE, RTM_F_PRIVATE);
}

TEST_F(ifstate_async, MessagesOfTheSocketsOwnProcessCarrySenderZero) {
  rsock *s = sock(kDevices);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE), 0);
  obj *o = make();
  // In the trace test, pid 55 lets rtsid 7 through as the sender. With pid 999, taken as the
  // socket's own process, rtsid 4 is replaced by 0.
  o->ifs->rts_ifs_ident.pid = 999;
  o->ifs->rts_ifs_ident.rtsid = 4;
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  EXPECT_EQ(s->queued()[0].sender, 0u);
}

// A reader that stops while 100,000 changes hit 1,000 objects reads, when
// it resumes, one message per object with its last state, without a gap.
TEST_F(ifstate_async, AStoppedReaderResumesWithTheLatestStateOfEachObject) {
  rsock *s = sock(kDevices);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE), 0);
  std::vector<obj *> os;
  for (int i = 0; i < 1000; i++) os.push_back(make());
  uint32_t max_pending = 0;
  for (int i = 0; i < 100000; i++) {
    // 7919 shares no factor with 1000, so every run of 1000 steps hits each object exactly once in
    // scattered order, 100 changes apiece. The largest product, 99,999 * 7919, is about 792
    // million and still fits an int.
    change(os[(i * 7919) % 1000]);
    // Sampled after each change, since a queue that grew for a while and was merged later would
    // pass a single check at the end.
    max_pending = std::max(max_pending, rts_ifs_stats.with_object + rts_ifs_stats.without_object);
  }
  EXPECT_LE(max_pending, 1000u);
  // Twice as many reads as there are objects, so a leftover duplicate record would show up as
  // message 1001.
  for (int i = 0; i < 2000; i++) ASSERT_EQ(rts_async_fill(&s->rp), 0);
  auto q = s->queued();
  ASSERT_EQ(q.size(), 1000u);
  std::map<int, uint32_t> last;
  for (size_t i = 0; i < q.size(); i++) {
    EXPECT_EQ(q[i].seq, i + 1) << "no gap";
    // emplace reports false when the id is already in the map, which catches an object delivered
    // twice.
    EXPECT_TRUE(last.emplace(q[i].id, q[i].version).second) << "object " << q[i].id << " twice";
  }
  for (obj *o : os) EXPECT_EQ(last[o->id], o->version);
}

TEST_F(ifstate_async, AMessageThatDoesNotFitWaitsWithoutTakingASequenceNumber) {
  rsock *s = sock(kDevices);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE), 0);
  make();
  // Eight bytes are too few for the message. The fill still returns 0, as a full buffer is not an
  // error, and the record stays queued. The sequence number may only advance on delivery, or the
  // reader would see a gap.
  s->so.so_rcv.sb_hiwat = 8;
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  EXPECT_EQ(s->queued().size(), 0u);
  EXPECT_EQ(s->rp.rtcb_seq, 0u);
  s->so.so_rcv.sb_hiwat = 1 << 22;
  ASSERT_EQ(rts_async_fill(&s->rp), 0);
  ASSERT_EQ(s->queued().size(), 1u);
  EXPECT_EQ(s->queued()[0].seq, 1u);
}

// A builder that fails for one object: with no room (ENOBUFS) the record
// waits for a later read; with any other error it is skipped and logged,
// and the records behind it still reach the reader.
int g_failing_id = -1, g_failing_error;
// Fails for the object whose id is g_failing_id and hands all others to the real builder. The id
// is global, so a test must set it back to -1, which matches no object, when it is done.
int failing_asyncmsg(int op, ifs_ident *ident, rts_ifcl **owner, rts_ifstate **slot) {
  if (rec_of(rts_ifstate_of(ident))->id == g_failing_id) return g_failing_error;
  return socket_asyncmsg(op, ident, owner, slot);
}

TEST_F(ifstate_async, ABuilderErrorSkipsItsRecordWhileNoRoomKeepsIt) {
  struct row {
    int error;
    bool kept;
  } rows[] = {{EINVAL, false}, {EOPNOTSUPP, false}, {ENOBUFS, true}};
  socket_methods.asyncmsg = failing_asyncmsg;
  rsock *s = sock(kDevices);
  ASSERT_EQ(rts_setasyncmode(&s->rp, RTS_ASYNC_IFSTATE), 0);
  for (const row &r : rows) {
    SCOPED_TRACE("error " + std::to_string(r.error));
    kmem::log().clear();
    // The failing object is made first so that its record is ahead of the good one; only then does
    // the test show whether a failure holds up the records behind it.
    obj *bad = make();
    obj *good = make();
    g_failing_id = bad->id;
    g_failing_error = r.error;
    ASSERT_EQ(rts_async_fill(&s->rp), 0);
    if (r.kept) {
      // The good record could be built but must wait as well: passing over the one that had no
      // room would change the order of delivery.
      EXPECT_EQ(s->queued().size(), 0u);
      EXPECT_EQ(rts_async_readable(&s->so), 1) << "the record still waits";
      g_failing_id = -1;
      ASSERT_EQ(rts_async_fill(&s->rp), 0);
      ASSERT_EQ(rts_async_fill(&s->rp), 0);
      auto q = s->queued();
      ASSERT_EQ(q.size(), 2u);
      EXPECT_EQ(q[0].id, bad->id);
      EXPECT_EQ(q[1].id, good->id);
    } else {
      auto q = s->queued();
      ASSERT_EQ(q.size(), 1u) << "the next record is read in the same call";
      EXPECT_EQ(q[0].id, good->id);
      EXPECT_TRUE(logged("rts_async_fill: message of object type 0 not built (error " + std::to_string(r.error) +
                         "), skipped"));
      ASSERT_EQ(rts_async_fill(&s->rp), 0);
      EXPECT_EQ(s->queued().size(), 1u) << "the skipped record is not offered again";
      EXPECT_EQ(rts_async_readable(&s->so), 0);
    }
    // Each row counts queued messages from zero, so the socket is emptied before the next one.
    s->take_all();
  }
  g_failing_id = -1;
}

// ---- the system-configuration object and the engine's messages ----

class ifstate_sysconf : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    // The pointer is a global that outlives a test, so the previous test's value is dropped before
    // the init call makes a new object.
    sysconfig = nullptr;
    rts_sysconf_ifstate_init(nullptr);
  }
  void TearDown() override {
    // The object is removed for all clients at once while the engine still runs. The null check
    // covers a setup that made no object.
    if (sysconfig != nullptr) rts_ifstate_selective_del(sysconfig, ifstate_all_clients_mask, 1);
    Engine::TearDown();
  }
};

TEST_F(ifstate_sysconf, EveryFlagIsMarkedFromTheStart) {
  ASSERT_NE(sysconfig, nullptr);
  EXPECT_EQ(sysconfig->rts_ifs_ident.type, RTS_IFSTATE_SYSCONF);
  auto *block = static_cast<rts_ifs_flag_block<6> *>(rts_ifstate_methods_of(21)->get_handle(sysconfig, 0));
  // 0x3f is six set bits, one for each of the block's six flags.
  EXPECT_EQ(block->flags, 0x3fu);
  EXPECT_EQ(rts_ifstate_info(sysconfig, nullptr), 0);
}

TEST_F(ifstate_sysconf, SetsChangeOnlyWhatDiffersTheTransportMapAlways) {
  client *c = open(IFSTATE_CLIENT_PFE_PEER, 1ull << 21);
  // Both clients open after the object was made. This one, opened with the extra arguments 0 and
  // 1, is owed the whole object and starts with all six flags, while c starts with nothing to
  // read.
  client *resync = open(IFSTATE_CLIENT_RE_PEER, 1ull << 21, 0, 1);
  EXPECT_EQ(rts_ifstate_flags_get(resync->cl, sysconfig), 0x3fu);
  rts_ifstate *r = rts_ifstate_get_next(c->cl);
  EXPECT_EQ(r, nullptr) << "c opened after the object was made";
  rts_sysconf_msg msg = {};
  msg.hdr.op = RTM_OP_CHANGE;
  struct rtcb rp = {};
  // Current values: nothing differs but the transport map.
  msg.ip_redirects = static_cast<uint32_t>(ipsendredirects);
  msg.discard_listener = if_pfe_tap_type_listeners[1];  // the interface-mismatch listeners
  memcpy(msg.ttp_map.slot, current_ttp_map, 6);
  msg.ttp_out_mask = ttp_output_mask;
  msg.transit_host = static_cast<uint32_t>(rt_pfe_transit_host);
  ASSERT_EQ(rts_sysconfmproc(&msg, nullptr, &rp), 0);
  EXPECT_EQ(rts_ifstate_flags_get(c->cl, sysconfig), SYSCONF_TTP_MAP);
  EXPECT_EQ(rp.rtcb_type, 0) << "the request fields are cleared again";
  // Each differing setting raises its own flag.
  msg.ip_redirects ^= 1;
  msg.discard_listener ^= 1;
  msg.ttp_out_mask ^= 0xf0;
  msg.ttp_map.slot[5] = 9;
  ASSERT_EQ(rts_sysconfmproc(&msg, nullptr, &rp), 0);
  EXPECT_EQ(rts_ifstate_flags_get(c->cl, sysconfig),
            SYSCONF_IP_REDIRECTS | SYSCONF_TAP_DISCARD | SYSCONF_TTP_MAP | SYSCONF_TTP_OUTMASK);
  EXPECT_EQ(current_ttp_map[5], 9);
  // What a get of the object reports is what was set.
  rts_sysconf_msg out = {};
  // Each getter fills in its own part of the message, so all of them have to run before the
  // comparison; empty slots in the vector are skipped.
  for (sysconf_rts_fn *get : sysconf_rts_get_vector)
    if (get != nullptr) get(&out);
  EXPECT_EQ(out.ip_redirects, msg.ip_redirects);
  EXPECT_EQ(out.discard_listener, msg.discard_listener);
  EXPECT_EQ(out.ttp_out_mask, msg.ttp_out_mask);
  EXPECT_EQ(memcmp(out.ttp_map.slot, msg.ttp_map.slot, 6), 0);
  for (int op : {RTM_OP_DELETE, RTM_OP_GET, 7}) {
    msg.hdr.op = static_cast<uint8_t>(op);
    EXPECT_EQ(rts_sysconfmproc(&msg, nullptr, &rp), EOPNOTSUPP) << op;
  }
  // The object's change is stamped with the changer: no process here.
  EXPECT_EQ(sysconfig->rts_ifs_ident.pid, 0u);
  EXPECT_EQ(sysconfig->rts_ifs_ident.rtsid, 1);
}

TEST_F(ifstate_sysconf, TheMessageCarriesEverySettingAndGoesToTheEndOfTheList) {
  struct mbuf *list = m_gethead(M_WAITOK, MT_DATA);  // a message already on the list
  ipsendredirects = 0;
  ttp_output_mask = 0xa5;
  current_ttp_map[0] = 3;
  ASSERT_EQ(rts_sysconf_mput(RTM_OP_ADD, 77, &list), 0);
  ASSERT_NE(list->m_nextpkt, nullptr);
  auto *msg = mtod(list->m_nextpkt, rts_sysconf_msg *);
  EXPECT_EQ(msg->hdr.version, 97);
  EXPECT_EQ(msg->hdr.type, 48);
  EXPECT_EQ(msg->hdr.op, RTM_OP_ADD);
  EXPECT_EQ(msg->hdr.msglen, 72u);
  EXPECT_EQ(msg->hdr.seqno, 77u);
  EXPECT_EQ(msg->ip_redirects, 0u);
  EXPECT_EQ(msg->ttp_out_mask, 0xa5u);
  EXPECT_EQ(msg->ttp_map.slot[0], 3);
  // Must be cleared again right after the call, since the flag is global and would fail every
  // later allocation through the wrapper.
  refuse_message_memory = true;
  EXPECT_EQ(rts_sysconf_mput(RTM_OP_ADD, 78, &list), ENOBUFS);
  refuse_message_memory = false;
  EXPECT_EQ(list->m_nextpkt->m_nextpkt, nullptr) << "nothing appended";
  // m_freem frees one packet and does not follow m_nextpkt. The second packet goes first because
  // its address is read from the first.
  m_freem(list->m_nextpkt);
  m_freem(list);
  ipsendredirects = 1;
}

std::vector<uint8_t> trace_of(rts_ifstate *ifs, int op) {
  // The buffer is filled with 0xee so that a byte the writer leaves out is visible. The size comes
  // from rts_ifsmlen and must equal what rts_ifsmput reports as written.
  std::vector<uint8_t> b(rts_ifsmlen(ifs), 0xee);
  EXPECT_EQ(rts_ifsmput(op, 0, ifs, b.data()), static_cast<int>(b.size()));
  return b;
}

// Copies the value out because an offset in a byte vector need not be aligned for T. There is no
// bounds check, so callers verify the size first.
template <class T>
T at(const std::vector<uint8_t> &b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}

TEST_F(ifstate_sysconf, TraceMessagesDescribeTheRecordPaddedToFourBytes) {
  // Opened before the object is made, so that the record has a client in its add mask and a cursor
  // to report.
  client *c = open();
  obj *o = make(kType, nullptr, IFS_PRIVATE);
  o->ifs->rts_ifs_ident.rtsid = 3;
  o->ifs->rts_ifs_ident.pid = 4242;
  auto b = trace_of(o->ifs, 1);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(at<uint32_t>(b, 0), 0u);
  EXPECT_EQ(b[4], 97);
  EXPECT_EQ(b[5], 47);
  EXPECT_EQ(b[6], 1);
  EXPECT_EQ(b[7], 1) << "private";
  EXPECT_EQ(at<uint32_t>(b, 8), 60u);
  EXPECT_EQ(at<uint16_t>(b, 20), 56);
  EXPECT_EQ(b[23], kType);
  EXPECT_EQ(at<uint32_t>(b, 32), 1u << c->cl->rts_ifcl_id) << "add mask";
  EXPECT_EQ(at<uint16_t>(b, 44), 1) << "the client's cursor";
  EXPECT_EQ(b[46], 3);
  EXPECT_EQ(at<uint32_t>(b, 48), 4242u);
  EXPECT_EQ(at<uint16_t>(b, 52), 4);
  // The information block follows the 56 fixed bytes directly. Its length, 4, is at offset 52, and
  // its content is the object's id: 56 + 4 = 60.
  EXPECT_EQ(at<int>(b, 56), o->id);
  // The system-configuration record has no information block.
  EXPECT_EQ(trace_of(sysconfig, 2).size(), 56u);
}

TEST_F(ifstate_sysconf, ClientMessagesCarryTheNameWithItsNul) {
  struct row {
    const char *name;
    int len;
  };
  // The length is 32 fixed bytes plus the name with its NUL, rounded up to a multiple of four.
  // "abc" takes 4 bytes and gives 36, "abcd" takes 5, padded to 8, and gives 40, and twenty
  // characters take 21, padded to 24, and give 56.
  const row rows[] = {{"", 36}, {"abc", 36}, {"abcd", 40}, {"exactly-twenty-chars", 56}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    rts_ifcl cl = {};
    strncpy(cl.rts_ifcl_name, r.name, IFCL_NAME_LEN);
    ASSERT_EQ(rts_ifsclimlen(&cl), r.len);
    std::vector<uint8_t> b(r.len, 0xee);
    ASSERT_EQ(rts_ifsclimput(2, 0, &cl, 1, b.data()), r.len);
    EXPECT_EQ(b[4], 96);
    EXPECT_EQ(b[5], 85);
    EXPECT_EQ(b[6], 2);
    EXPECT_EQ(b[7], 1);
    EXPECT_EQ(at<uint32_t>(b, 8), static_cast<uint32_t>(r.len));
    EXPECT_EQ(at<uint32_t>(b, 16), 1u);
    EXPECT_EQ(at<uint16_t>(b, 20), 32);
    // The name length in the message counts the NUL but not the padding: 5 for "abcd", although 8
    // bytes are used.
    EXPECT_EQ(b[28], strlen(r.name) + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data() + 32)), r.name);
    // Starts at the NUL and runs through the padding; an unwritten byte would still read 0xee.
    for (int i = 32 + static_cast<int>(strlen(r.name)); i < r.len; i++) EXPECT_EQ(b[i], 0) << i;
  }
  // Without a client there is no name, not even its NUL, so only the fixed part remains.
  EXPECT_EQ(rts_ifsclimlen(nullptr), 32);
}

TEST_F(ifstate_sysconf, TraceRequestsFromUserSpaceAreAlwaysRefused) {
  struct row {
    uint8_t version;
    uint32_t len;
    uint16_t fixlen;
    int error;
  };
  // A fixlen above the length gives EMSGSIZE, as with 56 over 55 and 64 over 60. One that fits but
  // is too short for the version gives EINVAL: 40 for version 97, 23 for version 96. With 56 and
  // 24 the header is accepted, and the request itself is refused with EOPNOTSUPP.
  const row rows[] = {
      {97, 55, 56, EMSGSIZE}, {97, 60, 64, EMSGSIZE}, {97, 60, 40, EINVAL},
      {96, 30, 23, EINVAL},   {96, 30, 24, EOPNOTSUPP}, {97, 64, 56, EOPNOTSUPP},
      {96, 30, 40, EMSGSIZE},  // shorter than its own header, whatever the version
  };
  for (const row &r : rows) {
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    rts_hdr_legacy h = {};
    h.rtm_version = r.version;
    h.rtm_type = RTM_IFSTRACE;
    h.rtm_len = r.len;
    h.rtm_fixlen = r.fixlen;
    // The buffer holds only the header, whatever length the header claims, so the expected errors
    // follow from the header fields alone.
    m->m_len = m->m_pkthdr.len = RTS_HDR_LEN;
    memcpy(m->m_data, &h, RTS_HDR_LEN);
    EXPECT_EQ(rts_ifsmproc(m, nullptr, nullptr), r.error) << int(r.version) << " " << r.len << " " << r.fixlen;
    // The buffer stays with the caller even though the request was refused, so each row frees its
    // own.
    m_freem(m);
  }
}

}  // namespace
