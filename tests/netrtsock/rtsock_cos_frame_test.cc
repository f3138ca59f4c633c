// The frame shared by the service-object kinds, on a small kind of the
// test's own ("widgets", message type 84, 32 bytes: key at 28, value at
// 24 left to the request): listener registry rules, the request
// skeleton's checks and bracket, replies in the request's buffer, the
// reporter's qualification and sequence rules, and a widget's
// interface-state record read by a client after the widget was freed.
#include <cstring>
#include <vector>

#include "rts_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf_zones.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace rtst {
namespace {

// A full message is 32 bytes, with the key at bytes 28 to 31. The delete record is only 28 bytes,
// so its key sits at 24 instead, and a reader must look at the op before it knows where the key
// is.
constexpr int kType = 84, kKind = 16, kIfsType = 29, kLen = 32, kDelLen = 28;

// The address of ifs is handed to rts_svc_ifs_new, and widget_asyncmsg uses the field's offset to
// get from a record back to its widget.
struct widget {
  uint32_t key;
  struct rts_ifstate *ifs;
};
// core must stay the first member: the methods below cast between rts_ifstate and widget_rec
// pointers.
struct widget_rec {
  struct rts_ifstate core;
  uint32_t *saved;  // the key, once the widget is gone
  uint64_t ackmask;
};

// Owns the widgets. widget_add allocates them, widget_del or TearDown deletes them, and widget_add
// keeps the keys unique.
std::vector<widget *> store;
int puts_called;
// Lowers only the length that widget_put returns; the bytes are still written. With 4 the put
// claims 32 - 4 = 28.
int put_short;  // bytes the put leaves out
rts_listener_registry<int, void *> widget_listeners;
// widget_get copies these while the request is running, because the socket's fields read 0 and
// current_rtcb is null again once the call returns.
struct rtcb *seen_current;
uint8_t seen_type, seen_op;

const rts_svc_msgtype kWidgetType = {"rts_widgetmproc", kType, 96, kLen};

widget *find(uint32_t key) {
  for (widget *w : store)
    if (w->key == key) return w;
  return nullptr;
}

// Leaves bytes 24 to 27 untouched; the get test relies on this to see the request's bytes come
// back in the reply.
uint32_t widget_put(int op, uint32_t seq, uint32_t key, uint8_t *b) {
  puts_called++;
  rts_svc_hdr(b, 96, kType, op, seq, kLen, kLen);
  rts_svc_set<uint32_t>(b, 28, key);
  return kLen - static_cast<uint32_t>(put_short);
}

// The listener's argument is the list to report on. The put gets sequence 0, yet subscribers read
// 1 and 3 in the test below, so the number they see is not the put's.
int widget_reporter(void *list, int op, void *obj) {
  auto *w = static_cast<widget *>(obj);
  return rts_svc_report(list, kType, kLen, "rts_widget_reporter",
                        [&](uint8_t *b) { return widget_put(op, 0, w->key, b); });
}
// Adding and removing must both pass this same function and list, since the registry removes only
// an exact pair.
int widget_reg(int flag, struct rts_list *list) { return widget_listeners.reg(flag, widget_reporter, list); }

// ---- the widget's record ----

int widget_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = reinterpret_cast<widget_rec *>(ifs);
  // The delete is handled before the owner lookup because the widget may already be gone; it needs
  // nothing but the key saved in the record.
  if (op == IFS_MSG_DEL)
    return rts_svc_ifs_send(ident, owner, kDelLen, "rts_widgetdelmput", [&](uint8_t *b) {
      // Only the header and the key are written below, so the whole record is cleared first.
      memset(b, 0, kDelLen);
      rts_svc_hdr(b, 96, kType, 3, 0, kDelLen, kLen);
      rts_svc_set<uint32_t>(b, 24, *r->saved);
      return static_cast<uint32_t>(kDelLen);
    });
  // Any op other than delete reads the key from the live widget, so a record without an owner ends
  // in EINVAL.
  auto *w = rts_svc_owner<widget>(ifs, offsetof(widget, ifs));
  if (w == nullptr) return EINVAL;
  return rts_svc_ifs_send(ident, owner, kLen, "rts_widgetmput",
                          [&](uint8_t *b) { return widget_put(op, 0, w->key, b); });
}
// Frees the record together with the key copy that widget_del had made. The widget itself is
// deleted elsewhere.
void widget_free(struct rts_ifstate *ifs) {
  rts_svc_ifs_free(ifs, reinterpret_cast<widget_rec *>(ifs)->saved);
}
void *widget_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &reinterpret_cast<widget_rec *>(ifs)->ackmask : nullptr;
}
// The entries are positional and must follow the member order of rts_ifstate_methods.
constexpr rts_ifstate_methods kWidgetMethods = {widget_asyncmsg, nullptr, nullptr, widget_free, nullptr,
                                                nullptr,         widget_handle, nullptr, nullptr};

// ---- the widget's handler ----

int widget_add(struct rts_svc_req *r) {
  // Reading four bytes at 28 needs a 32-byte message; the skeleton has turned shorter ones away
  // before this step runs.
  const uint32_t key = rts_svc_get<uint32_t>(r->data, 28);
  if (find(key) != nullptr) return EEXIST;
  auto *w = new widget{key, nullptr};
  store.push_back(w);
  // A listener's error is dropped, so the add succeeds whatever the reporter returns. The widget's
  // ifs is still null during this report.
  if (widget_listeners.count != 0) (void)widget_listeners.report_until_error(1, w);
  (void)rts_svc_ifs_new(sizeof(widget_rec), kIfsType, &w->ifs);
  return 0;
}
int widget_del(struct rts_svc_req *r) {
  widget *w = find(rts_svc_get<uint32_t>(r->data, 28));
  if (w == nullptr) return ENOENT;
  // The report has to come first, as the reporter reads the key from the widget.
  if (widget_listeners.count != 0) (void)widget_listeners.report_until_error(3, w);
  auto *rec = reinterpret_cast<widget_rec *>(w->ifs);
  // Passes the widget's key and the place in the record where its copy is kept. This must precede
  // the delete below, because a client may read the record later, when w->key no longer exists.
  rts_svc_ifs_del(w->ifs, reinterpret_cast<void **>(&rec->saved), &w->key, sizeof w->key);
  std::erase(store, w);
  delete w;
  return 0;
}
// Serves ops 4 and 5 alike and echoes the request's own op and sequence. The lookup comes before
// the reply, so a missing key returns ENOENT without calling the put.
int widget_get(struct rts_svc_req *r) {
  seen_current = current_rtcb;
  seen_type = r->rp->rtcb_type;
  seen_op = r->rp->rtcb_op;
  widget *w = find(rts_svc_get<uint32_t>(r->data, 28));
  if (w == nullptr) return ENOENT;
  return rts_svc_reply(r, kLen, [&](uint8_t *b) { return widget_put(r->op, r->seq, w->key, b); });
}
// The null between add and delete is the change step, which is why op 2 is answered with
// EOPNOTSUPP.
const rts_svc_ops kWidgetOps = {nullptr, widget_add, nullptr, widget_del, widget_get};

int widget_mproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kWidgetType, &kWidgetOps, m, reply, rp);
}

// len and fixlen are set independently so that a test can make them disagree. The key is written
// only if the buffer reaches byte 32; a 31-byte message goes without one.
bytes widget_msg(int op, uint32_t key, uint32_t len = kLen, uint16_t fixlen = kLen, int version = 96) {
  bytes b = legacy(kType, op, len, version, 51);
  if (len >= 32) rts_svc_set<uint32_t>(b.data(), 28, key);
  rts_svc_set<uint16_t>(b.data(), 20, fixlen);
  return b;
}

class rtsock_cos_frame : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // These globals outlive a single test, so each test starts by resetting them. The store is
    // emptied by TearDown instead.
    puts_called = 0;
    put_short = 0;
    widget_listeners = {};
    // The interface-state tables persist across tests in the process, so each registration is made
    // only if it is not there yet.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(kIfsType) == nullptr) ASSERT_EQ(rts_ifstate_register(kIfsType, &kWidgetMethods, 0), 0);
    rts_msgproc_set(kType, widget_mproc, nullptr);
    rts_kind_reg_set(kKind, widget_reg);
  }
  void TearDown() override {
    // Ends any allocation failure that a test left armed by stopping early.
    mbuf_zones_fail_nth(0);
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    while (!store.empty()) {
      widget *w = store.back();
      // Widgets a test left behind still own a record. No key is saved for them, hence the null
      // arguments.
      rts_svc_ifs_del(w->ifs, nullptr, nullptr, 0);
      store.pop_back();
      delete w;
    }
    Rts::TearDown();
  }
  // Opens a socket for the given process and sets its kind mask through option 1; kind 16 is bit
  // 16. The descriptor is kept so that TearDown closes it.
  int sub(uint64_t kinds, pid_t pid = 0) {
    int fd = rts(true, pid);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

int ok_reporter(void *, int, void *) { return 0; }
// Counts its calls and returns 7, a value the test can tell apart from the other listeners' 0.
int failing_reporter(void *arg, int, void *) {
  ++*static_cast<int *>(arg);
  return 7;
}
int counting_reporter(void *arg, int, void *) {
  ++*static_cast<int *>(arg);
  return 0;
}

// Eight slots and no more; removal needs the exact pair and closes the gap.
TEST(rtsock_cos_frame_registry, EightSlotsExactPairRemovalAndBothReportRules) {
  rts_listener_registry<int, void *> t = {};
  int a[9] = {};
  for (int i = 0; i < 8; i++) ASSERT_EQ(t.reg(0, counting_reporter, &a[i]), 1);
  EXPECT_EQ(t.reg(0, counting_reporter, &a[8]), 0) << "a ninth registration fails";
  EXPECT_EQ(t.count, 8);
  EXPECT_EQ(t.reg(1, failing_reporter, &a[0]), 0) << "same argument, other function";
  EXPECT_EQ(t.reg(1, counting_reporter, &a[8]), 0) << "never registered";
  // Slots 3 to 7 each move down by one, so slot 2 now holds a[3] and slot 6 holds a[7].
  EXPECT_EQ(t.reg(1, counting_reporter, &a[2]), 1);
  EXPECT_EQ(t.count, 7);
  EXPECT_EQ(t.slots[2].arg, &a[3]) << "later pairs move down";
  EXPECT_EQ(t.slots[6].arg, &a[7]);

  // A failing first listener keeps the report from the later ones under
  // the stop rule; the call-all rule reaches them and answers the last.
  rts_listener_registry<int, void *> r = {};
  int failed = 0, later = 0;
  ASSERT_EQ(r.reg(0, failing_reporter, &failed), 1);
  ASSERT_EQ(r.reg(0, counting_reporter, &later), 1);
  EXPECT_EQ(r.report_until_error(1, nullptr), 7);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(later, 0);
  // The answer is 0 because the last listener succeeded; the 7 from the first one is not passed
  // on.
  EXPECT_EQ(r.report(1, nullptr), 0);
  EXPECT_EQ(later, 1);
  rts_listener_registry<int, void *> empty = {};
  EXPECT_EQ(empty.report_until_error(1, nullptr), 0);
}

// The common checks, in their order, for the current and an older version,
// and the operations the skeleton does not know.
TEST_F(rtsock_cos_frame, LengthChecksVersionsAndUnknownOperations) {
  const int fd = rts();
  struct row {
    const char *what;
    int op, version;
    uint32_t len;
    uint16_t fixlen;
    int error;
  };
  // Row two shows the order: 32 bytes with a declared 36 gives EMSGSIZE, so the length is compared
  // before the fixed length is matched against the type's 32. Version 95 accepts 24 and 40, where
  // version 96 insists on 32.
  const row rows[] = {
      {"current, short of the type's fixed length", 1, 96, 31, 31, -EMSGSIZE},
      {"current, short of the declared fixed length", 1, 96, 32, 36, -EMSGSIZE},
      {"current, another fixed length", 1, 96, 36, 28, -EINVAL},
      {"newer counts as current", 1, 97, 32, 28, -EINVAL},
      {"current, exact", 1, 96, 32, 32, 0},
      {"older, fixed length 24", 1, 95, 32, 24, 0},
      {"older, fixed length above the type's", 1, 95, 40, 40, 0},
      {"older, fixed length below 24", 1, 95, 32, 20, -EINVAL},
      {"older, short of the declared fixed length", 1, 95, 32, 36, -EMSGSIZE},
      {"op 0", 0, 96, 32, 32, -EOPNOTSUPP},
      {"op 6", 6, 96, 32, 32, -EOPNOTSUPP},
      {"op 9", 9, 96, 32, 32, -EOPNOTSUPP},
      {"change has no step here", 2, 96, 32, 32, -EOPNOTSUPP},
  };
  uint32_t key = 100;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Each row uses a fresh key, 101 onwards, so an add that succeeded earlier cannot turn a later
    // row into EEXIST.
    EXPECT_EQ(put_msg(fd, widget_msg(r.op, ++key, r.len, r.fixlen, r.version)), r.error);
    EXPECT_EQ(find(key) != nullptr, r.error == 0 && r.op == 1);
    // The bracket must be undone after refused requests as well as after good ones.
    EXPECT_EQ(rtcb_of(fd)->rtcb_type, 0);
    EXPECT_EQ(rtcb_of(fd)->rtcb_op, 0);
    EXPECT_EQ(current_rtcb, nullptr);
  }
}

// Gets run inside the bracket and answer in the request's buffer; the
// request's own bytes survive where the put does not write, even when the
// reply needs a bigger buffer than the request had.
TEST_F(rtsock_cos_frame, GetRepliesInTheRequestBufferAndMissingObjectsBuildNothing) {
  const int fd = rts();
  ASSERT_EQ(put_msg(fd, widget_msg(1, 9)), 0);
  // Drains what the add left on the socket, so that the next read holds only the get's reply.
  records(fd);
  bytes get = widget_msg(4, 9);
  // A marker in the four bytes the put skips; finding it in the reply shows that the request's
  // data was reused.
  rts_svc_set<uint32_t>(get.data(), 24, 0xfeedf00d);
  puts_called = 0;
  ASSERT_EQ(put_msg(fd, get), 0);
  EXPECT_EQ(seen_current, rtcb_of(fd));
  EXPECT_EQ(seen_type, kType);
  EXPECT_EQ(seen_op, 4);
  auto got = records(fd);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), static_cast<size_t>(kLen));
  EXPECT_EQ(hdr_of(got[0]).rtm_op, 4);
  EXPECT_EQ(hdr_of(got[0]).rtm_fixlen, kLen);
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 24), 0xfeedf00du) << "left as the request carried it";
  EXPECT_EQ(rts_svc_get<uint32_t>(got[0].data(), 28), 9u);
  EXPECT_EQ(current_rtcb, nullptr);

  puts_called = 0;
  EXPECT_EQ(put_msg(fd, widget_msg(4, 10)), -ENOENT);
  EXPECT_EQ(puts_called, 0);
  EXPECT_TRUE(records(fd).empty());
  EXPECT_EQ(put_msg(fd, widget_msg(3, 10)), -ENOENT);

  // A reply whose put disagrees with its length is logged, not fatal.
  put_short = 4;
  ASSERT_EQ(put_msg(fd, widget_msg(5, 9)), 0);
  EXPECT_TRUE(logged("rts_widgetmproc: length mismatch: len=32, put=28"));
}

// Reports reach the first subscriber's registration and follow the
// subscribers' loop rule; a missing buffer leaves a sequence gap.
TEST_F(rtsock_cos_frame, ReporterQualifiesSubscribersAndBumpsTheSequenceWithoutBuffer) {
  const int writer = rts();
  const int own = sub(1ull << kKind);
  EXPECT_EQ(widget_listeners.count, 1) << "registered by the first subscriber";
  puts_called = 0;
  ASSERT_EQ(put_msg(writer, widget_msg(1, 1)), 0);
  EXPECT_EQ(puts_called, 0) << "the requesting process's own socket did not ask for its changes";
  EXPECT_TRUE(records(own).empty());

  // A different process id, so this socket is not held back as the requester's own.
  const int other = sub(1ull << kKind, 4242);
  ASSERT_EQ(put_msg(writer, widget_msg(1, 2)), 0);
  auto got = records(other);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hdr_of(got[0]).rtm_op, 1);
  // The first add reached nobody and used up no number, so this report is the first in the
  // sequence.
  EXPECT_EQ(hdr_of(got[0]).rtm_seq, 1u);
  EXPECT_TRUE(records(own).empty());

  // Type 84 maps to bit 84 % 64 = 20 of the loop mask.
  rtcb_of(own)->rtcb_loopmask |= 1ull << (kType % 64);
  // The report's buffer allocation fails, yet the delete returns 0 because widget_del ignores the
  // listeners' result.
  mbuf_zones_fail_nth(1);
  ASSERT_EQ(put_msg(writer, widget_msg(3, 2)), 0);
  mbuf_zones_fail_nth(0);
  EXPECT_TRUE(records(other).empty());
  ASSERT_EQ(put_msg(writer, widget_msg(3, 1)), 0);
  got = records(other);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hdr_of(got[0]).rtm_seq, 3u) << "the lost report took sequence 2";
  EXPECT_EQ(records(own).size(), 1u) << "its loop bit lets the own socket hear";

  for (int fd : {own, other}) ASSERT_EQ(setopt_v<uint64_t>(fd, 1, 0), 0);
  EXPECT_EQ(widget_listeners.count, 0) << "removed with the last subscriber";
}

TEST_F(rtsock_cos_frame, ReporterStopsOnAPutOfAnotherLength) {
  sub(1ull << kKind, 4242);
  // The reporter reads only the key, so a widget on the stack without a record will do. It never
  // enters the store, which TearDown would delete from.
  widget w = {5, nullptr};
  // The put returns 30 for a 32-byte report. The reporter treats that as fatal, while a reply with
  // the same fault is only logged.
  put_short = 2;
  EXPECT_DEATH(widget_listeners.report_until_error(1, &w), "rts_widget_reporter length mismatch");
}

// The record outlives the widget: a client that reads after the delete
// gets the delete message with the key kept at the delete.
TEST_F(rtsock_cos_frame, ClientReadsTheDeleteWithItsSavedKeyAfterTheObjectWasFreed) {
  const int writer = rts();
  const int reader = sub(1ull << kKind, 4242);
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  records(reader);
  // Collects op and key of the widget messages, skipping other types, and takes the key from 24
  // for a delete and from 28 otherwise.
  auto read = [&] {
    std::vector<std::pair<int, uint32_t>> seen;
    for (auto &r : records(reader)) {
      struct rts_hdr_legacy h = hdr_of(r);
      if (h.rtm_type != kType) continue;
      const bool del = h.rtm_op == 3;
      if (del) EXPECT_EQ(r.size(), static_cast<size_t>(kDelLen));
      seen.push_back({h.rtm_op, rts_svc_get<uint32_t>(r.data(), del ? 24 : 28)});
    }
    return seen;
  };
  using seen_t = std::vector<std::pair<int, uint32_t>>;
  ASSERT_EQ(put_msg(writer, widget_msg(1, 0x5151)), 0);
  // The reader takes the add before the delete is made, so the delete is news to it.
  EXPECT_EQ(read(), (seen_t{{1, 0x5151}}));
  ASSERT_EQ(put_msg(writer, widget_msg(3, 0x5151)), 0);
  ASSERT_EQ(find(0x5151), nullptr);
  // Nothing is read between the delete and this add, so the delete message is built only after the
  // first widget was freed, and 0x5151 can come only from the saved copy.
  ASSERT_EQ(put_msg(writer, widget_msg(1, 0x5252)), 0);
  EXPECT_EQ(read(), (seen_t{{3, 0x5151}, {1, 0x5252}}));
}

}  // namespace
}  // namespace rtst
