// The USB driver interface, its request wrappers, DMA memory and the quirk
// table, over the test's own host controller (fake_hc.h): what reaches the
// wire, what comes back to the caller, and what is left allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "fake_hc.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace capture {
int run_sleep(void *chan, const char *wmesg);
}
// The bus DMA code keeps global lists that this call fills, so it has to run before a test
// allocates DMA memory.
extern "C" void init_bounce_pages(void *);

namespace {

// Bus DMA's lists, as start-up leaves them.
class busdma_environment : public testing::Environment {
 public:
  // Google Test runs this once, ahead of the first test and not per test, so DMA state built here
  // is shared by the whole program.
  void SetUp() override { init_bounce_pages(nullptr); }
};
// Registration happens during static initialisation, before the tests are run. Google Test takes
// ownership of the object, so the pointer is kept just to give the call a place to run and must
// not be deleted.
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new busdma_environment);

using fakehc::answer;
using fakehc::bytes;


// A device with one interface (number 3): bulk IN 0x81 and bulk OUT 0x02
// of 64 bytes, interrupt IN 0x83.
struct usb_fixture : testing::Test {
  // Google Test builds a new fixture for each test, so the request log and call counters start
  // afresh and the tests can compare them with absolute numbers.
  fakehc::controller hc;
  struct usbd_dev_rec *dev = nullptr;
  struct usbd_iface_rec *ifc = nullptr;

  // Messages and sleeps recorded earlier are thrown away first, because tests compare both logs
  // exactly. The sleep hook is installed before the device is made, so a request that sleeps
  // during configuration is already answered.
  void SetUp() override {
    capture::take();
    capture::sleeps().clear();
    // While the caller sleeps the "hardware" finishes what it holds.
    capture::on_sleep([](void *) {
      // Completing the held work here is what lets a synchronous caller wake to a finished
      // transfer. Returning 0 stands for a normal wake-up; a test that wants an interrupted sleep
      // installs a hook returning EINTR.
      fakehc::current().release();
      return 0;
    });
    dev = fakehc::new_device(hc);
    ASSERT_NE(dev, nullptr);
    // The order of the endpoints matters: tests reach 0x81 as endpoints[0] and 0x02 as
    // endpoints[1] when they check reference counts.
    bytes cd = fakehc::config(1, 0x80, 50,
                              {fakehc::iface(3, 0, 3), fakehc::endpoint(0x81, UE_BULK, 64),
                               fakehc::endpoint(0x02, UE_BULK, 64), fakehc::endpoint(0x83, UE_INTERRUPT, 8, 10)});
    ASSERT_EQ(fakehc::configure(dev, cd), 0);
    ifc = &dev->ifaces[0];
  }
  // The device is released while the sleep hook is still installed, so a sleep on that path would
  // still be answered. The hook is then removed so that it cannot reach the next test.
  void TearDown() override {
    fakehc::free_device(dev);
    capture::on_sleep(nullptr);
  }

  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. A failed
  // open is therefore recorded and the test goes on with whatever pointer p holds, null if it was
  // not set.
  struct usbd_pipe_rec *open(uint8_t addr, uint8_t flags = 0) {
    struct usbd_pipe_rec *p = nullptr;
    EXPECT_EQ(usbd_open_pipe(ifc, addr, flags, &p), USBD_NORMAL_COMPLETION);
    return p;
  }
};

// Passed as the private pointer of a transfer, so it must outlive that transfer. A status of -1
// with zero calls means the callback has not run; counting calls also exposes a completion that is
// reported twice.
struct completion {
  int calls = 0;
  int status = -1;
  static void cb(struct usbd_xfer_rec *, void *priv, usbd_status st) {
    auto *c = static_cast<completion *>(priv);
    c->calls++;
    c->status = st;
  }
};

using usb_interface = usb_fixture;

// Codes 0 to 18 index the name table. 19 and -1 are the first values outside it on either side,
// and 1000 shows that the decimal fallback copes with more than two digits.
TEST(usb_errstr, codes_and_decimal_fallback) {
  const char *names[] = {"NORMAL_COMPLETION", "IN_PROGRESS", "PENDING_REQUESTS", "NOT_STARTED", "INVAL",
                         "NOMEM", "CANCELLED", "BAD_ADDRESS", "IN_USE", "NO_ADDR", "SET_ADDR_FAILED",
                         "NO_POWER", "TOO_DEEP", "IOERROR", "NOT_CONFIGURED", "TIMEOUT", "SHORT_XFER",
                         "STALLED", "INTERRUPTED"};
  for (int i = 0; i < 19; i++) EXPECT_STREQ(usbd_errstr(i), names[i]) << i;
  EXPECT_STREQ(usbd_errstr(19), "19");
  EXPECT_STREQ(usbd_errstr(-1), "-1");
  EXPECT_STREQ(usbd_errstr(1000), "1000");
}

TEST_F(usb_interface, zero_length_request_needs_no_dma_buffer) {
  EXPECT_EQ(usbd_set_address(dev, 5), USBD_NORMAL_COMPLETION);
  EXPECT_EQ(hc.allocm_calls, 0);
  ASSERT_EQ(hc.setups.size(), 1u);
  // Reading the packet: type 0x00, request 5, then the value 5 in little-endian order, which is
  // the new address. Index and length are zero, and the zero length is why no DMA buffer was
  // needed.
  EXPECT_EQ(bytes(hc.setups[0].begin(), hc.setups[0].end()), (bytes{0x00, 5, 5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(hc.bus.stats[USBD_STAT_CONTROL], 1u);
}

TEST_F(usb_interface, short_bulk_in) {
  // Each row asks for 64 bytes. Ten bytes count as a short transfer unless USBD_SHORT_XFER_OK is
  // given, a full 64 succeeds without the flag, and an empty answer is short as well.
  struct row {
    uint16_t flags;
    size_t received;
    int status;
  } rows[] = {
      {0, 10, USBD_SHORT_XFER},
      {USBD_SHORT_XFER_OK, 10, USBD_NORMAL_COMPLETION},
      {0, 64, USBD_NORMAL_COMPLETION},
      {0, 0, USBD_SHORT_XFER},
  };
  struct usbd_pipe_rec *p = open(0x81);
  struct usbd_xfer_rec *x = usbd_alloc_xfer(dev);
  for (const row &r : rows) {
    bytes data(r.received);
    // The payload runs from 1 to at most 64, so no byte of it can be mistaken for the 0xee that
    // fills the caller's buffer.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i + 1);
    hc.endpoint[0x81].push_back({USBD_NORMAL_COMPLETION, data});
    uint8_t buf[64];
    memset(buf, 0xee, sizeof buf);
    // One transfer serves the four rows, so it has to be set up again before each use with that
    // row's flags.
    usbd_setup_xfer(x, p, nullptr, buf, 64, r.flags, 0, nullptr);
    EXPECT_EQ(usbd_sync_transfer(x), r.status) << r.flags << " " << r.received;
    // The received length is reported even when the status is an error: the first row gives
    // USBD_SHORT_XFER together with an actlen of 10 and ten copied bytes.
    EXPECT_EQ(x->actlen, r.received);
    EXPECT_EQ(bytes(buf, buf + r.received), data);
    if (r.received < 64) EXPECT_EQ(buf[r.received], 0xee);  // nothing past what arrived
    // A DMA buffer that the stack attached for this transfer alone must be gone again by now. A
    // flag left set would make the next round treat it as still attached.
    EXPECT_FALSE(x->rqflags & URQ_AUTO_DMABUF);
  }
  EXPECT_EQ(hc.allocm_calls, hc.freem_calls);
  EXPECT_EQ(hc.bus.stats[USBD_STAT_BULK], 4u);
  EXPECT_EQ(usbd_free_xfer(x), 0);
  EXPECT_EQ(usbd_close_pipe(p), 0);
}

TEST_F(usb_interface, out_data_reaches_the_wire_and_own_buffers_are_kept) {
  struct usbd_pipe_rec *p = open(0x02);
  struct usbd_xfer_rec *x = usbd_alloc_xfer(dev);
  uint8_t msg[5] = {1, 2, 3, 4, 5};
  // Here the data sits in ordinary memory, so it has to be copied into a DMA buffer before the
  // controller sees it.
  usbd_setup_xfer(x, p, nullptr, msg, 5, 0, 0, nullptr);
  EXPECT_EQ(usbd_sync_transfer(x), 0);
  // With its own DMA buffer and no copy the caller's data is already there.
  auto *own = static_cast<uint8_t *>(usbd_alloc_buffer(x, 5));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(usbd_get_buffer(x), own);
  memcpy(own, "abcde", 5);
  usbd_setup_xfer(x, p, nullptr, own, 5, USBD_NO_COPY, 0, nullptr);
  // Taken after usbd_alloc_buffer, which allocates DMA memory itself, so that the comparison below
  // covers the transfer alone.
  int before = hc.allocm_calls;
  EXPECT_EQ(usbd_sync_transfer(x), 0);
  EXPECT_EQ(hc.allocm_calls, before);
  ASSERT_EQ(hc.sent.size(), 2u);
  EXPECT_EQ(hc.sent[0], (bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(hc.sent[1], (bytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(usbd_free_xfer(x), 0);
  // The counts can balance only after usbd_free_xfer, since the transfer keeps the buffer from
  // usbd_alloc_buffer until it is freed.
  EXPECT_EQ(hc.allocm_calls, hc.freem_calls);
  EXPECT_EQ(usbd_close_pipe(p), 0);
}

TEST_F(usb_interface, sync_transfer_sleeps_until_the_completion) {
  // With completions held back the request cannot finish while it is being started, so the caller
  // has to go to sleep. The fixture's hook then releases it.
  hc.hold = true;
  uint8_t buf[8];
  hc.control = [](const usb_device_request_t &, const bytes &) { return answer{0, {1, 0}}; };
  usb_status_t st;
  EXPECT_EQ(usbd_get_device_status(dev, &st), USBD_NORMAL_COMPLETION);
  // Exactly one sleep is expected, which also shows that the caller does not go back to sleep
  // after the completion.
  EXPECT_EQ(capture::sleeps(), (std::vector<std::string>{"usbsyn"}));
  // The answer's bytes {1, 0} are a little-endian 16-bit word, hence 1.
  EXPECT_EQ(UGETW(st.wStatus), 1);
  (void)buf;
}

TEST_F(usb_interface, close_with_queued_transfer_keeps_everything) {
  struct usbd_pipe_rec *p = open(0x81);
  struct usbd_xfer_rec *x = usbd_alloc_xfer(dev);
  completion c;
  uint8_t buf[64];
  hc.hold = true;
  usbd_setup_xfer(x, p, &c, buf, 64, USBD_SHORT_XFER_OK, 0, completion::cb);
  EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
  // The refused close has already dropped the pipe's own reference, as the next checks show:
  // p->refcnt is 0 while the endpoint still counts 1 and the transfer stays queued.
  EXPECT_EQ(usbd_close_pipe(p), USBD_PENDING_REQUESTS);
  EXPECT_EQ(hc.closes, 0);
  EXPECT_EQ(p->refcnt, 0);
  EXPECT_EQ(ifc->endpoints[0].refcnt, 1);
  EXPECT_EQ(usbd_xfer_queue::of(p->queue).first(), x);
  hc.release();
  EXPECT_EQ(c.calls, 1);
  // Puts back the reference that the refused close used up. The second close can then count down
  // from 1 to 0 and really close the pipe.
  p->refcnt = 1;
  EXPECT_EQ(usbd_close_pipe(p), 0);
  EXPECT_EQ(hc.closes, 1);
  EXPECT_EQ(ifc->endpoints[0].refcnt, 0);
  EXPECT_EQ(usbd_free_xfer(x), 0);
}

TEST_F(usb_interface, exclusive_open_and_bad_addresses) {
  struct usbd_pipe_rec *a = open(0x81);
  struct usbd_pipe_rec *b = nullptr;
  // An exclusive open fails while a shared one exists, so the order tested is shared first,
  // exclusive second. The interrupt pipe test covers an endpoint held the other way round.
  EXPECT_EQ(usbd_open_pipe(ifc, 0x81, USBD_EXCLUSIVE_USE, &b), USBD_IN_USE);
  struct usbd_pipe_rec *c = open(0x81);  // shared opens may stack
  EXPECT_EQ(ifc->endpoints[0].refcnt, 2);
  // 0x05 does not occur in the fixture's configuration, so the lookup by address finds no
  // endpoint.
  EXPECT_EQ(usbd_open_pipe(ifc, 0x05, 0, &b), USBD_BAD_ADDRESS);
  EXPECT_EQ(usbd_close_pipe(c), 0);
  EXPECT_EQ(usbd_close_pipe(a), 0);
  // Succeeds because both shared opens were closed and the endpoint's count fell from 2 back to 0.
  EXPECT_EQ(usbd_open_pipe(ifc, 0x81, USBD_EXCLUSIVE_USE, &b), 0);
  EXPECT_EQ(usbd_close_pipe(b), 0);
  // A pipe the controller refuses leaves the endpoint free.
  hc.open_status = USBD_NOMEM;
  EXPECT_EQ(usbd_open_pipe(ifc, 0x02, USBD_EXCLUSIVE_USE, &b), USBD_NOMEM);
  // The endpoint was counted as in use before the controller refused. If that count were not
  // undone, the exclusive open below would fail with USBD_IN_USE although no pipe exists.
  EXPECT_EQ(ifc->endpoints[1].refcnt, 0);
  hc.open_status = 0;
  EXPECT_EQ(usbd_open_pipe(ifc, 0x02, USBD_EXCLUSIVE_USE, &b), 0);
  EXPECT_EQ(usbd_close_pipe(b), 0);
  EXPECT_TRUE(usbd_pipe_list::of(ifc->pipes).empty());
}

TEST_F(usb_interface, abort_cancels_every_queued_transfer) {
  struct usbd_pipe_rec *p = open(0x81);
  completion c1, c2;
  struct usbd_xfer_rec *x1 = usbd_alloc_xfer(dev), *x2 = usbd_alloc_xfer(dev);
  uint8_t b1[8], b2[8];
  // Holding keeps x1 on the wire, so x2 has to wait in the pipe's queue and the abort meets one
  // started and one waiting transfer.
  hc.hold = true;
  usbd_setup_xfer(x1, p, &c1, b1, 8, 0, 0, completion::cb);
  usbd_setup_xfer(x2, p, &c2, b2, 8, 0, 0, completion::cb);
  EXPECT_EQ(usbd_transfer(x1), USBD_IN_PROGRESS);
  EXPECT_EQ(usbd_transfer(x2), USBD_IN_PROGRESS);  // waits its turn
  EXPECT_EQ(hc.on_wire.size(), 1u);
  EXPECT_EQ(usbd_abort_pipe(p), 0);
  EXPECT_EQ(c1.status, USBD_CANCELLED);
  EXPECT_EQ(c2.status, USBD_CANCELLED);
  // Two calls for two transfers: the one still waiting in the queue goes through the controller's
  // abort too, although it was never on the wire.
  EXPECT_EQ(hc.aborts, 2);
  EXPECT_TRUE(usbd_xfer_queue::of(p->queue).empty());
  EXPECT_EQ(p->aborting, 0);
  // A cancelled transfer stops an interface pipe until it is restarted.
  EXPECT_EQ(p->running, 0);
  // The DMA buffers attached to both transfers come back on the cancel path, just as after a
  // normal completion.
  EXPECT_EQ(hc.allocm_calls, hc.freem_calls);
  EXPECT_EQ(usbd_free_xfer(x1), 0);
  EXPECT_EQ(usbd_free_xfer(x2), 0);
  EXPECT_EQ(usbd_close_pipe(p), 0);
}

// The completion callback of a timed-out transfer that queues the next
// stage gets it started: the pipe runs again for it.
TEST_F(usb_interface, a_stage_queued_by_a_timed_out_transfers_callback_starts) {
  struct usbd_pipe_rec *p = open(0x81);
  // Transfers on a parked endpoint stay on the wire until deliver() hands them a result, which
  // lets the test choose the moment and the status of each completion.
  hc.parked.insert(0x81);
  struct usbd_xfer_rec *x1 = usbd_alloc_xfer(dev), *x2 = usbd_alloc_xfer(dev);
  uint8_t b1[8], b2[8];
  // Travels through the private pointer because the callback is a plain function pointer and its
  // lambda cannot capture. Both results start at -1, so a callback that did not run shows up.
  struct stage {
    struct usbd_xfer_rec *next;
    int status = -1;
    int queued = -1;
  } st{x2};
  completion c2;
  usbd_setup_xfer(x1, p, &st, b1, 8, 0, 0, [](struct usbd_xfer_rec *, void *priv, usbd_status s) {
    auto *t = static_cast<stage *>(priv);
    t->status = s;
    // This runs inside the completion of x1, while the stack is still dealing with the timeout.
    // The second transfer therefore arrives at the moment the pipe would otherwise be left
    // stopped.
    t->queued = usbd_transfer(t->next);
  });
  usbd_setup_xfer(x2, p, &c2, b2, 8, USBD_SHORT_XFER_OK, 0, completion::cb);
  EXPECT_EQ(usbd_transfer(x1), USBD_IN_PROGRESS);
  ASSERT_TRUE(hc.deliver(0x81, {USBD_TIMEOUT, {}}));
  EXPECT_EQ(st.status, USBD_TIMEOUT);
  // USBD_IN_PROGRESS alone proves little, since a transfer that merely waits in the queue reports
  // the same. The running flag and the second delivery settle that it was started.
  EXPECT_EQ(st.queued, USBD_IN_PROGRESS);
  EXPECT_EQ(p->running, 1);
  ASSERT_TRUE(hc.deliver(0x81, {USBD_NORMAL_COMPLETION, {7}}));  // the stage was on the wire
  EXPECT_EQ(c2.status, USBD_NORMAL_COMPLETION);
  EXPECT_EQ(b2[0], 7);
  EXPECT_EQ(p->running, 0);
  EXPECT_EQ(usbd_free_xfer(x1), 0);
  EXPECT_EQ(usbd_free_xfer(x2), 0);
  EXPECT_EQ(usbd_close_pipe(p), 0);
}

TEST_F(usb_interface, queued_transfers_start_in_order) {
  struct usbd_pipe_rec *p = open(0x02);
  completion c1, c2;
  struct usbd_xfer_rec *x1 = usbd_alloc_xfer(dev), *x2 = usbd_alloc_xfer(dev);
  // The payloads differ, so the order of hc.sent tells which transfer went out first.
  uint8_t b1[1] = {1}, b2[1] = {2};
  hc.hold = true;
  usbd_setup_xfer(x1, p, &c1, b1, 1, 0, 0, completion::cb);
  usbd_setup_xfer(x2, p, &c2, b2, 1, 0, 0, completion::cb);
  EXPECT_EQ(usbd_transfer(x1), USBD_IN_PROGRESS);
  EXPECT_EQ(usbd_transfer(x2), USBD_IN_PROGRESS);
  hc.release();  // finishes x1, whose completion starts x2 at once
  EXPECT_EQ(hc.sent, (std::vector<bytes>{{1}, {2}}));
  EXPECT_EQ(c1.status, 0);
  EXPECT_EQ(c2.status, 0);
  // After the last completion finds the queue empty the pipe goes idle, so a later transfer is
  // started and not just queued.
  EXPECT_EQ(p->running, 0);
  EXPECT_EQ(usbd_free_xfer(x1), 0);
  EXPECT_EQ(usbd_free_xfer(x2), 0);
  EXPECT_EQ(usbd_close_pipe(p), 0);
}

// A start the controller refuses leaves nothing on the pipe.
TEST_F(usb_interface, refused_start_is_not_left_queued) {
  struct usbd_pipe_rec *p = open(0x81);
  struct usbd_xfer_rec *x = usbd_alloc_xfer(dev);
  uint8_t buf[8];
  hc.start_status = USBD_IOERROR;
  usbd_setup_xfer(x, p, nullptr, buf, 8, 0, 0, nullptr);
  // The synchronous call must return the controller's error at once. Waiting would be wrong here
  // because no completion will come for a transfer that was not started.
  EXPECT_EQ(usbd_sync_transfer(x), USBD_IOERROR);
  EXPECT_TRUE(usbd_xfer_queue::of(p->queue).empty());
  EXPECT_EQ(p->running, 0);
  EXPECT_EQ(hc.allocm_calls, hc.freem_calls);
  EXPECT_EQ(usbd_abort_pipe(p), 0);  // returns: nothing to abort
  // USBD_IN_PROGRESS is the answer of a start that was accepted, so this puts the controller back
  // to work.
  hc.start_status = USBD_IN_PROGRESS;
  hc.endpoint[0x81] = {{0, bytes(8, 1)}};
  // The same transfer is used without another setup, which shows that the refusal left its buffer
  // and length intact. Eight bytes answer the eight requested, so it is not short.
  EXPECT_EQ(usbd_sync_transfer(x), 0);
  EXPECT_EQ(usbd_free_xfer(x), 0);
  EXPECT_EQ(usbd_close_pipe(p), 0);
}

TEST_F(usb_interface, stall_checks_endpoint_zero_and_still_reports_the_stall) {
  // After the stalled request the stack reads the status of endpoint zero. With the halt bit set
  // it also sends a clear-feature request, giving three packets; with the bit clear it stops at
  // two.
  struct row {
    uint16_t halt;
    std::vector<bytes> setups;
  } rows[] = {
      {1, {{0x80, 8, 0, 0, 0, 0, 1, 0}, {0x82, 0, 0, 0, 0, 0, 2, 0}, {0x02, 1, 0, 0, 0, 0, 0, 0}}},
      {0, {{0x80, 8, 0, 0, 0, 0, 1, 0}, {0x82, 0, 0, 0, 0, 0, 2, 0}}},
  };
  for (const row &r : rows) {
    hc.setups.clear();
    hc.control = [&r](const usb_device_request_t &req, const bytes &) {
      // The original request stalls while the recovery requests succeed. This shows that a
      // successful recovery does not replace the status returned to the caller.
      if (req.bRequest == UR_GET_CONFIG) return answer{USBD_STALLED, {}};
      if (req.bRequest == UR_GET_STATUS) return answer{0, {static_cast<uint8_t>(r.halt), 0}};
      return answer{};
    };
    uint8_t conf;
    EXPECT_EQ(usbd_get_config(dev, &conf), USBD_STALLED);
    std::vector<bytes> got;
    for (auto &s : hc.setups) got.emplace_back(s.begin(), s.end());
    EXPECT_EQ(got, r.setups) << r.halt;
  }
}

TEST_F(usb_interface, repeating_interrupt_pipe) {
  struct usbd_pipe_rec *p = nullptr;
  completion c;
  uint8_t buf[1];
  // One byte is waiting and the buffer is one byte long, so the first completion is full.
  hc.endpoint[0x83] = {{0, {0x02}}};
  hc.hold = true;
  // Opening an interrupt pipe also creates and starts its transfer, so there is no usbd_transfer
  // call here. The hold set above keeps the first report back until the pipe's fields have been
  // checked.
  EXPECT_EQ(usbd_open_pipe_intr(ifc, 0x83, USBD_SHORT_XFER_OK, &p, &c, buf, 1, completion::cb, 255), 0);
  EXPECT_EQ(p->repeat, 1);
  EXPECT_EQ(p->interval, 255);
  struct usbd_xfer_rec *x = p->intrxfer;
  ASSERT_NE(x, nullptr);
  hc.release();
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(buf[0], 0x02);
  // The transfer stays on its pipe; the controller repeats it.
  EXPECT_EQ(usbd_xfer_queue::of(p->queue).first(), x);
  // An exclusive opener holds the endpoint.
  struct usbd_pipe_rec *q;
  EXPECT_EQ(usbd_open_pipe(ifc, 0x83, USBD_EXCLUSIVE_USE, &q), USBD_IN_USE);
  // Aborting is what ends the repetition: it clears the repeat flag, and the callback gets a last
  // call with USBD_CANCELLED. It comes before the close because a pipe with a queued transfer
  // refuses to close.
  EXPECT_EQ(usbd_abort_pipe(p), 0);
  EXPECT_EQ(p->repeat, 0);
  EXPECT_EQ(c.status, USBD_CANCELLED);
  EXPECT_EQ(usbd_close_pipe(p), 0);
  // The test does not free the transfer that the open created, yet its DMA memory has been
  // returned by the time the pipe is closed.
  EXPECT_EQ(hc.allocm_calls, hc.freem_calls);
}

TEST_F(usb_interface, polling_runs_pending_work) {
  usbd_set_polling(dev, 1);
  EXPECT_EQ(hc.bus.use_polling, 1);
  // Switching polling on runs the soft interrupt once, so work already pending is not stranded.
  // Switching it off adds no second run, which is why the count below stays at 1.
  EXPECT_EQ(hc.softintrs, 1);
  usbd_set_polling(dev, 0);
  EXPECT_EQ(hc.bus.use_polling, 0);
  EXPECT_EQ(hc.softintrs, 1);
  usbd_dopoll(dev);
  EXPECT_EQ(hc.polls, 1);
}

// Strings: the language list is read once, each UTF-16 unit becomes one
// character.
TEST_F(usb_interface, strings) {
  struct row {
    uint32_t quirks;
    std::u16string text;
    usbd_status status;
    std::string want;
  } rows[] = {
      {0, u"Halvern", 0, "Halvern"},
      {0, std::u16string(u"\x4800\x6900", 2), 0, "??"},
      {UQ_SWAP_UNICODE, std::u16string(u"\x4800\x6900", 2), 0, "Hi"},
      {UQ_SWAP_UNICODE, u"\x263a", 0, "?"},
      {0, std::u16string(126, u'x'), 0, std::string(126, 'x')},
      {UQ_NO_STRINGS, u"x", USBD_STALLED, ""},
  };
  for (const row &r : rows) {
    struct usbd_quirks q = {r.quirks};
    dev->quirks = &q;
    // -1 marks the language as not yet read. Without this reset later rows would reuse the
    // language from the first one and send two requests where four are expected.
    dev->langid = -1;
    hc.setups.clear();
    bytes sd = fakehc::string_desc(r.text);
    hc.control = [&sd](const usb_device_request_t &req, const bytes &) {
      // The low byte of the value is the string index, and index 0 asks for the language list.
      bytes d = (req.wValue[0] == 0) ? fakehc::string_desc(u"\x0409") : sd;
      // A device returns no more than was asked for, so the first, short read gets just the head
      // of the descriptor. The caller learns the full length from it and asks again.
      d.resize(std::min<size_t>(d.size(), UGETW(req.wLength)));
      return answer{0, d};
    };
    char buf[USB_MAX_STRING_LEN];
    EXPECT_EQ(usbd_get_string(dev, 2, buf), r.status);
    EXPECT_EQ(std::string(buf), r.want);
    if (r.status == 0) {
      EXPECT_EQ(dev->langid, 0x0409);
      ASSERT_EQ(hc.setups.size(), 4u);  // language list and string, each header then whole
      // The last packet asks for string 2 (value bytes 2 and 3, 3 being the string type) in
      // language 0x0409, with the descriptor's own length. For "Halvern" that is 2 + 7 * 2 = 16.
      EXPECT_EQ(bytes(hc.setups[3].begin(), hc.setups[3].end()),
                (bytes{0x80, 6, 2, 3, 0x09, 0x04, static_cast<uint8_t>(sd.size()), 0}));
      EXPECT_EQ(usbd_get_string(dev, 2, buf), 0);
      // The second call adds two requests and not four, because the language is already known.
      EXPECT_EQ(hc.setups.size(), 6u);
    }
  }
  // The quirks used in the loop were local to each pass, so the device must be pointed back at an
  // object that still exists.
  dev->quirks = &usbd_no_quirk;
  // Starting from "junk" makes the check below prove that the buffer is emptied even when the
  // index is refused.
  char buf[USB_MAX_STRING_LEN] = "junk";
  EXPECT_EQ(usbd_get_string(dev, 0, buf), USBD_INVAL);
  EXPECT_STREQ(buf, "");
}

TEST_F(usb_interface, silent_language_list_gives_language_zero) {
  hc.control = [](const usb_device_request_t &req, const bytes &) {
    // Failing the list must not fail the string: the stack falls back to language 0 and goes on to
    // read the text.
    if (req.wValue[0] == 0) return answer{USBD_STALLED, {}};
    bytes d = fakehc::string_desc(u"ok");
    d.resize(std::min<size_t>(d.size(), UGETW(req.wLength)));
    return answer{0, d};
  };
  char buf[USB_MAX_STRING_LEN];
  EXPECT_EQ(usbd_get_string(dev, 1, buf), 0);
  EXPECT_EQ(dev->langid, 0);
  EXPECT_STREQ(buf, "ok");
}

TEST_F(usb_interface, descriptor_walk) {
  // The counts include the 9-byte configuration header. In the bad rows the interface is still
  // found, so they give 2. A length byte of 0 would loop forever, and 9 with four bytes left runs
  // past the end. In the last row the three remaining bytes are refused although their length byte
  // says 3.
  struct row {
    bytes tail;  // after the 9-byte configuration header
    size_t found;
    std::string message;
  } rows[] = {
      {{9, 4, 0, 0, 0, 0, 0, 0, 0, 7, 5, 0x81, 2, 64, 0, 0}, 3, ""},
      {{9, 4, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0}, 2, "usb_desc_iter_next: descriptor length = 0\n"},
      {{9, 4, 0, 0, 0, 0, 0, 0, 0, 9, 5, 0, 0}, 2, "usb_desc_iter_next: descriptor length too large\n"},
      {{9, 4, 0, 0, 0, 0, 0, 0, 0, 3, 5, 0}, 2, "usb_desc_iter_next: bad descriptor\n"},
  };
  usb_config_descriptor_t *saved = dev->cdesc;
  for (const row &r : rows) {
    bytes cd = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    cd.insert(cd.end(), r.tail.begin(), r.tail.end());
    // Writes the low byte of the total length, which bounds the walk; the high byte stays 0, so a
    // row must keep the whole under 256 bytes. The first row gives 9 + 16 = 25.
    cd[2] = static_cast<uint8_t>(cd.size());
    // Borrowed for one pass: the bytes belong to a local vector, so the device's own descriptor
    // has to be put back after the loop, before teardown frees the device.
    dev->cdesc = reinterpret_cast<usb_config_descriptor_t *>(cd.data());
    struct usbd_desc_iter it;
    usb_desc_iter_init(dev, &it);
    size_t n = 0;
    while (usb_desc_iter_next(&it) != nullptr) n++;
    EXPECT_EQ(n, r.found);
    EXPECT_EQ(capture::take(), r.message);
    EXPECT_EQ(usb_desc_iter_next(&it), nullptr);  // the walk stays ended
  }
  dev->cdesc = saved;
  EXPECT_EQ(usb_find_desc(dev, UDESC_ENDPOINT, -1)->bLength, 7);
  EXPECT_EQ(usb_find_desc(dev, UDESC_HID, -1), nullptr);
}

// The endpoint list of an interface that the configuration cuts short.
TEST_F(usb_interface, interface_data_from_bad_configurations) {
  // The first three interfaces announce two endpoints and supply one. What follows differs:
  // nothing, a zero length byte, or the next interface. Each case ends the search with its own
  // message.
  struct row {
    bytes cd;
    std::string message;
  } rows[] = {
      {fakehc::config(1, 0x80, 1, {fakehc::iface(0, 0, 2), fakehc::endpoint(0x81, UE_BULK, 64)}),
       "usbd_fill_iface_data: bad descriptor(s): out of data\n"},
      {fakehc::config(1, 0x80, 1, {fakehc::iface(0, 0, 2), fakehc::endpoint(0x81, UE_BULK, 64), {0, 0}}),
       "usbd_fill_iface_data: bad descriptor(s): 0 length\n"},
      {fakehc::config(1, 0x80, 1,
                      {fakehc::iface(0, 0, 2), fakehc::endpoint(0x81, UE_BULK, 64), fakehc::iface(1, 0, 0)}),
       "usbd_fill_iface_data: bad descriptor(s): iface desc\n"},
      // The endpoint's last bytes lie past the end.
      {[] {
         bytes b = fakehc::config(1, 0x80, 1, {fakehc::iface(0, 0, 1), fakehc::endpoint(0x81, UE_BULK, 64)});
         // The stated total shrinks together with the real bytes, so the configuration is
         // consistent in itself. Only the endpoint is wrong: it claims 7 bytes where 5 are left.
         b[2] -= 2;
         b.resize(b.size() - 2);
         return b;
       }(),
       "usbd_fill_iface_data: bad descriptor(s): out of data\n"},
  };
  for (const row &r : rows) {
    struct usbd_dev_rec *d = fakehc::new_device(hc, 2);
    EXPECT_EQ(fakehc::configure(d, r.cd), USBD_INVAL);
    EXPECT_EQ(capture::take(), r.message);
    // The endpoint array must not survive a failed fill, or later code would take half-filled
    // entries for real ones.
    EXPECT_EQ(d->ifaces[0].endpoints, nullptr);
    fakehc::free_device(d);
  }
}

TEST_F(usb_interface, alternate_settings) {
  // Interface 0 has settings 0, 1 and 2, followed by interface 1 with a single setting. Setting 2
  // is deliberately broken, since the next interface follows it where endpoints should be.
  bytes cd = fakehc::config(1, 0x80, 1,
                            {fakehc::iface(0, 0, 1), fakehc::endpoint(0x81, UE_BULK, 64), fakehc::iface(0, 1, 2),
                             fakehc::endpoint(0x81, UE_BULK, 64), fakehc::endpoint(0x02, UE_BULK, 64),
                             fakehc::iface(0, 2, 3), fakehc::iface(1, 0, 0)});
  struct usbd_dev_rec *d = fakehc::new_device(hc, 2);
  ASSERT_EQ(fakehc::configure(d, cd), 0);
  EXPECT_EQ(usbd_get_no_alts(d->cdesc, 0), 3);
  EXPECT_EQ(usbd_get_no_alts(d->cdesc, 1), 1);
  EXPECT_EQ(usbd_find_edesc(d->cdesc, 0, 1, 1)->bEndpointAddress, 0x02);
  // Setting 1 has endpoints at index 0 and 1, so index 2 must end the search and not run on into
  // the next setting.
  EXPECT_EQ(usbd_find_edesc(d->cdesc, 0, 1, 2), nullptr);
  EXPECT_EQ(usbd_find_idesc(d->cdesc, 1, 0)->bInterfaceNumber, 1);
  struct usbd_iface_rec *i0 = &d->ifaces[0];
  struct usbd_pipe_rec *p;
  ASSERT_EQ(usbd_open_pipe(i0, 0x81, 0, &p), 0);
  // An open pipe refers to an endpoint of the current setting, so the switch is refused until the
  // pipe is closed.
  EXPECT_EQ(usbd_set_interface(i0, 1), USBD_IN_USE);
  EXPECT_EQ(usbd_close_pipe(p), 0);
  hc.setups.clear();
  EXPECT_EQ(usbd_set_interface(i0, 1), 0);
  // Request 11 carries the alternate setting in its value (1) and the interface number in its
  // index (0).
  EXPECT_EQ(bytes(hc.setups[0].begin(), hc.setups[0].end()), (bytes{0x01, 11, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(usbd_get_interface_altindex(i0), 1);
  EXPECT_NE(usbd_get_endpoint_descriptor(i0, 0x02), nullptr);
  // Setting 2 announces three endpoints and has none: refused, and the
  // interface keeps setting 1.
  EXPECT_EQ(usbd_set_interface(i0, 2), USBD_INVAL);
  EXPECT_EQ(usbd_get_interface_altindex(i0), 1);
  EXPECT_EQ(usbd_interface2endpoint_descriptor(i0, 1)->bEndpointAddress, 0x02);
  // Drops what the refused setting printed.
  capture::take();
  uint8_t n;
  EXPECT_EQ(usbd_interface_count(d, &n), 0);
  EXPECT_EQ(n, 2);
  struct usbd_iface_rec *h;
  // Interfaces are indexed from zero, so with two of them 2 is the first invalid index.
  EXPECT_EQ(usbd_device2interface_handle(d, 2, &h), USBD_INVAL);
  EXPECT_EQ(usbd_device2interface_handle(d, 1, &h), 0);
  EXPECT_EQ(h, &d->ifaces[1]);
  fakehc::free_device(d);
}

TEST(usb_match, vendor_and_wildcard_product) {
  // The lookup compares vendor and product at the front of each entry and steps by the size it is
  // given, so an entry may carry further data such as the tag but must begin with these two
  // fields.
  struct entry {
    uint16_t vendor, product;
    int tag;
  } table[] = {{0x1234, 0x0001, 1}, {0x1234, 0xffff, 2}, {0x5678, 0x0002, 3}};
  auto match = [&](uint16_t v, uint16_t p) {
    auto *e = static_cast<const entry *>(usb_match_device(table, 3, sizeof(entry), v, p));
    return e == nullptr ? 0 : e->tag;
  };
  // Both of the first two entries fit this device. The earlier one wins, so an exact product has
  // to stand before its vendor's 0xffff wildcard.
  EXPECT_EQ(match(0x1234, 0x0001), 1);
  EXPECT_EQ(match(0x1234, 0x0777), 2);
  EXPECT_EQ(match(0x5678, 0x0002), 3);
  EXPECT_EQ(match(0x5678, 0x0003), 0);
}

// Requests: the SETUP packet each wrapper sends.
using usb_requests = usb_fixture;

TEST_F(usb_requests, setup_packets) {
  uint8_t buf[64];
  // A packet is type, request, value, index and length, the last three with the low byte first. In
  // get_desc the type 0x22 is the high byte of the value and the index 3 the low one, giving {3,
  // 0x22}. In set_idle the duration 4 is high and the report id 2 low. Requests made through ifc
  // carry its number, 3, in the index.
  struct row {
    const char *name;
    std::function<usbd_status()> call;
    bytes setup;
  } rows[] = {
      {"get_desc", [&] { return usbd_get_desc(dev, 0x22, 3, 40, buf); }, {0x80, 6, 3, 0x22, 0, 0, 40, 0}},
      {"get_config_desc_full", [&] { return usbd_get_config_desc_full(dev, 1, buf, 32); },
       {0x80, 6, 1, 2, 0, 0, 32, 0}},
      {"get_device_desc",
       [&] { return usbd_get_device_desc(dev, reinterpret_cast<usb_device_descriptor_t *>(buf)); },
       {0x80, 6, 0, 1, 0, 0, 18, 0}},
      {"get_config", [&] { return usbd_get_config(dev, buf); }, {0x80, 8, 0, 0, 0, 0, 1, 0}},
      {"get_device_status", [&] { return usbd_get_device_status(dev, reinterpret_cast<usb_status_t *>(buf)); },
       {0x80, 0, 0, 0, 0, 0, 2, 0}},
      {"set_address", [&] { return usbd_set_address(dev, 0x7f); }, {0x00, 5, 0x7f, 0, 0, 0, 0, 0}},
      {"get_hub_status", [&] { return usbd_get_hub_status(dev, reinterpret_cast<usb_hub_status_t *>(buf)); },
       {0xa0, 0, 0, 0, 0, 0, 4, 0}},
      {"clear_hub_feature", [&] { return usbd_clear_hub_feature(dev, 1); }, {0x20, 1, 1, 0, 0, 0, 0, 0}},
      {"set_hub_feature", [&] { return usbd_set_hub_feature(dev, 1); }, {0x20, 3, 1, 0, 0, 0, 0, 0}},
      {"get_port_status",
       [&] { return usbd_get_port_status(dev, 2, reinterpret_cast<usb_port_status_t *>(buf)); },
       {0xa3, 0, 0, 0, 2, 0, 4, 0}},
      {"clear_port_feature", [&] { return usbd_clear_port_feature(dev, 3, UHF_C_PORT_RESET); },
       {0x23, 1, 20, 0, 3, 0, 0, 0}},
      {"set_port_feature", [&] { return usbd_set_port_feature(dev, 1, UHF_PORT_POWER); },
       {0x23, 3, 8, 0, 1, 0, 0, 0}},
      {"get_protocol", [&] { return usbd_get_protocol(ifc, buf); }, {0xa1, 3, 0, 0, 3, 0, 1, 0}},
      {"set_protocol", [&] { return usbd_set_protocol(ifc, 1); }, {0x21, 11, 1, 0, 3, 0, 0, 0}},
      {"get_report", [&] { return usbd_get_report(ifc, 1, 7, buf, 10); }, {0xa1, 1, 7, 1, 3, 0, 10, 0}},
      {"set_report", [&] { return usbd_set_report(ifc, 2, 5, buf, 4); }, {0x21, 9, 5, 2, 3, 0, 4, 0}},
      {"set_report_async", [&] { return usbd_set_report_async(ifc, 3, 1, buf, 2); },
       {0x21, 9, 1, 3, 3, 0, 2, 0}},
      {"set_idle", [&] { return usbd_set_idle(ifc, 4, 2); }, {0x21, 10, 2, 4, 3, 0, 0, 0}},
      {"get_report_descriptor", [&] { return usbd_get_report_descriptor(dev, 3, 50, buf); },
       {0x81, 6, 0, 0x22, 3, 0, 50, 0}},
      {"get_interface", [&] { return usbd_get_interface(ifc, buf); }, {0x81, 10, 0, 0, 3, 0, 1, 0}},
  };
  // Answers with as many bytes as were requested, so no read is short and the rows test nothing
  // but the packet.
  hc.control = [](const usb_device_request_t &r, const bytes &) {
    return answer{0, bytes(UGETW(r.wLength), 0)};
  };
  for (const row &r : rows) {
    hc.setups.clear();
    EXPECT_EQ(r.call(), 0) << r.name;
    // A fatal check, because the next line reads the first element. It also catches a wrapper that
    // sends extra packets, such as a stall recovery.
    ASSERT_EQ(hc.setups.size(), 1u) << r.name;
    EXPECT_EQ(bytes(hc.setups[0].begin(), hc.setups[0].end()), r.setup) << r.name;
  }
}

TEST_F(usb_requests, hid_requests_need_an_interface_descriptor) {
  // The interface has a device but no descriptor, so there is no interface number to put into a
  // request. The wrappers must give up before anything reaches the wire.
  struct usbd_iface_rec bare = {};
  bare.device = dev;
  uint8_t b;
  EXPECT_EQ(usbd_get_protocol(&bare, &b), USBD_IOERROR);
  EXPECT_EQ(usbd_set_idle(&bare, 0, 0), USBD_IOERROR);
  EXPECT_EQ(usbd_set_report_async(&bare, 0, 0, &b, 1), USBD_IOERROR);
  EXPECT_TRUE(hc.setups.empty());
}

// The transfer itself succeeds in both rows and has the full nine bytes; just the type byte
// differs. The refusal therefore comes from checking the content of the answer.
TEST_F(usb_requests, config_desc_of_another_type) {
  struct row {
    uint8_t type;
    usbd_status status;
  } rows[] = {{UDESC_CONFIG, 0}, {UDESC_INTERFACE, USBD_INVAL}};
  for (const row &r : rows) {
    hc.control = [&r](const usb_device_request_t &, const bytes &) {
      return answer{0, {9, r.type, 9, 0, 0, 1, 0, 0x80, 50}};
    };
    usb_config_descriptor_t cd;
    EXPECT_EQ(usbd_get_config_desc(dev, 0, &cd), r.status);
  }
}

TEST_F(usb_requests, report_descriptor) {
  // A marker that is compared and not followed. It shows that a failure before the buffer is
  // allocated leaves the caller's pointer untouched, unlike the failed read at the end, which sets
  // it to null.
  void *desc = reinterpret_cast<void *>(0x1234);
  int size = -1;
  // No HID descriptor behind the interface (its endpoints only).
  EXPECT_EQ(usbd_read_report_desc(ifc, &desc, &size, M_TEMP), USBD_IOERROR);
  EXPECT_EQ(desc, reinterpret_cast<void *>(0x1234));
  EXPECT_TRUE(hc.setups.empty());

  // The last three bytes say that one report descriptor (type 0x22) of 5 bytes follows on request.
  // That 5 becomes both the size returned and the length in the packet checked below.
  bytes hid = {9, UDESC_HID, 0x11, 0x01, 0, 1, 0x22, 5, 0};
  // The HID descriptor stands between the interface and its endpoint. Interface number 2 differs
  // from its index 0, so the packet shows which of the two is sent.
  bytes cd = fakehc::config(1, 0x80, 1, {fakehc::iface(2, 0, 1, 3), hid, fakehc::endpoint(0x81, UE_INTERRUPT, 8)});
  struct usbd_dev_rec *d = fakehc::new_device(hc, 2);
  ASSERT_EQ(fakehc::configure(d, cd), 0);
  ASSERT_NE(usbd_get_hid_descriptor(&d->ifaces[0]), nullptr);
  hc.control = [](const usb_device_request_t &, const bytes &) { return answer{0, {1, 2, 3, 4, 5}}; };
  EXPECT_EQ(usbd_read_report_desc(&d->ifaces[0], &desc, &size, M_TEMP), 0);
  ASSERT_EQ(size, 5);
  EXPECT_EQ(bytes(static_cast<uint8_t *>(desc), static_cast<uint8_t *>(desc) + 5), (bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(bytes(hc.setups.back().begin(), hc.setups.back().end()), (bytes{0x81, 6, 0, 0x22, 2, 0, 5, 0}));
  // The descriptor belongs to the caller after a successful read and must be freed with the same
  // malloc type that was passed in.
  kern_free(desc, M_TEMP);
  // A failed read releases the buffer and clears the pointer.
  hc.control = [](const usb_device_request_t &, const bytes &) { return answer{USBD_IOERROR, {}}; };
  // Counted after the free above, so an equal count later means the failed read kept no buffer.
  int64_t held = kmem::blocks(M_TEMP);
  EXPECT_EQ(usbd_read_report_desc(&d->ifaces[0], &desc, &size, M_TEMP), USBD_IOERROR);
  EXPECT_EQ(desc, nullptr);
  EXPECT_EQ(kmem::blocks(M_TEMP), held);
  fakehc::free_device(d);
}

TEST_F(usb_requests, blocking_bulk_transfer) {
  struct usbd_pipe_rec *p = open(0x81);
  struct usbd_xfer_rec *x = usbd_alloc_xfer(dev);
  uint8_t buf[64];
  // Used in both directions: the caller passes the room in the buffer, 64, and gets back the bytes
  // that arrived, 3. It therefore has to be set again before every call.
  uint32_t size = 64;
  hc.hold = true;
  hc.endpoint[0x81] = {{0, {9, 8, 7}}};
  EXPECT_EQ(usbd_bulk_transfer(x, p, USBD_SHORT_XFER_OK, 1000, buf, &size, "ubulk"), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(capture::sleeps(), (std::vector<std::string>{"ubulk"}));

  // A stalled endpoint is cleared before the caller hears of it.
  hc.hold = true;
  hc.endpoint[0x81] = {{USBD_STALLED, {}}};
  size = 64;
  EXPECT_EQ(usbd_bulk_transfer(x, p, 0, 1000, buf, &size, "ubulk"), USBD_STALLED);
  // Recovery has two halves: the host resets its data toggle, and the device is sent a
  // clear-feature request whose index is the endpoint address 0x81.
  EXPECT_EQ(hc.toggles, 1);
  EXPECT_EQ(bytes(hc.setups.back().begin(), hc.setups.back().end()), (bytes{0x02, 1, 0, 0, 0x81, 0, 0, 0}));

  // A signal during the wait aborts the pipe.
  hc.hold = true;
  // This hook completes nothing, so the transfer is still on the wire when the wait ends with an
  // error.
  capture::on_sleep([](void *) { return EINTR; });
  size = 64;
  EXPECT_EQ(usbd_intr_transfer(x, p, 0, 1000, buf, &size, "uintr"), USBD_INTERRUPTED);
  EXPECT_EQ(hc.aborts, 1);
  // The caller is told USBD_INTERRUPTED while the transfer itself ends as cancelled. It must be
  // off the queue and the wire before the call returns, since its buffer is on the caller's stack.
  EXPECT_EQ(x->status, USBD_CANCELLED);
  EXPECT_TRUE(usbd_xfer_queue::of(p->queue).empty());
  EXPECT_TRUE(hc.on_wire.empty());
  capture::on_sleep(nullptr);
  EXPECT_EQ(usbd_free_xfer(x), 0);
  EXPECT_EQ(usbd_close_pipe(p), 0);
}

// DMA memory.
TEST(usb_mem, blocks_and_fragments) {
  struct usbd_bus_rec bus = {};
  // Requests up to 64 bytes, even one for 0, get a 64-byte fragment. 65 no longer fits and takes a
  // block rounded up to whole pages, as 4097 becomes 8192. Eight bytes aligned to 128 also need a
  // block, because fragments are not aligned that strictly.
  struct row {
    uint32_t size, align;
    uint32_t len;
    int fullblock;
  } rows[] = {
      {64, 0, 64, 0}, {1, 0, 64, 0}, {65, 0, 4096, 1}, {4097, 0, 8192, 1}, {8, 128, 4096, 1}, {0, 0, 64, 0},
  };
  for (const row &r : rows) {
    struct usbd_dma_buf b;
    ASSERT_EQ(usb_allocmem(&bus, r.size, r.align, &b), 0);
    EXPECT_EQ(b.len, r.len) << r.size;
    EXPECT_EQ(b.block->fullblock, r.fullblock) << r.size;
    if (r.fullblock) EXPECT_EQ(b.offs, 0u);
    EXPECT_GE(b.block->align, r.align);
    usb_freemem(&bus, &b);
  }
}

TEST(usb_mem, fragments_share_a_block_and_come_back) {
  struct usbd_bus_rec bus = {};
  // Free lists outlive a single test and are shared between buses. A tag of its own keeps this bus
  // from being given fragments left behind by others, which the checks on block identity rely on.
  fakehc::own_dma_tag(&bus);
  std::vector<struct usbd_dma_buf> frags(64);
  std::set<uint32_t> offsets;
  for (auto &f : frags) {
    ASSERT_EQ(usb_allocmem(&bus, 8, 0, &f), 0);
    EXPECT_EQ(f.block, frags[0].block);
    offsets.insert(f.offs);
    memset(KERNADDR(&f, 0), 0x5a, 64);  // the whole fragment is the caller's
  }
  EXPECT_EQ(offsets.size(), 64u);
  // Sixty-four fragments of 64 bytes fill a 4096-byte block exactly, so the last one starts at 63
  // * 64 = 4032.
  EXPECT_EQ(*offsets.rbegin(), 4032u);
  struct usbd_dma_buf more;
  ASSERT_EQ(usb_allocmem(&bus, 8, 0, &more), 0);
  // The block is used up, so the 65th request has to open a new one.
  EXPECT_NE(more.block, frags[0].block);
  usb_freemem(&bus, &frags[17]);
  struct usbd_dma_buf again;
  ASSERT_EQ(usb_allocmem(&bus, 8, 0, &again), 0);
  // A returned fragment is handed out before untouched ones: the block of "more" still has free
  // space, yet the one just freed comes back.
  EXPECT_EQ(again.block, frags[17].block);
  EXPECT_EQ(again.offs, frags[17].offs);
  // A bus under another parent tag takes none of these.
  usb_freemem(&bus, &again);
  struct usbd_bus_rec other = {};
  fakehc::own_dma_tag(&other);
  ASSERT_EQ(usb_allocmem(&other, 8, 0, &again), 0);
  EXPECT_NE(again.block, frags[17].block);
  EXPECT_NE(again.block, more.block);
  usb_freemem(&other, &again);
  usb_freemem(&bus, &more);
  // Fragment 17 went back earlier through "again" and must not be freed twice. Comparing offsets
  // is enough to find it, since these fragments share one block.
  for (auto &f : frags)
    if (f.offs != frags[17].offs) usb_freemem(&bus, &f);
}

TEST(usb_mem, freed_block_serves_up_to_twice_its_request) {
  struct usbd_bus_rec bus = {};
  fakehc::own_dma_tag(&bus);
  // The free count is global, so the test measures changes from this value and not from zero.
  const int before = usb_blk_nfree;
  struct usbd_dma_buf big;
  ASSERT_EQ(usb_allocmem(&bus, 8192, 0, &big), 0);
  struct usbd_dma_block *blk = big.block;
  usb_freemem(&bus, &big);
  EXPECT_EQ(usb_blk_nfree, before + 1);
  // The freed block holds 8192 bytes. A request for 4096 would waste half of it and gets a new
  // block, while 4097 uses more than half and is served from the list.
  struct row {
    uint32_t size;
    bool reused;
  } rows[] = {{4096, false}, {4097, true}, {8192, true}};
  std::vector<struct usbd_dma_buf> kept;
  for (const row &r : rows) {
    struct usbd_dma_buf b;
    ASSERT_EQ(usb_allocmem(&bus, r.size, 0, &b), 0);
    EXPECT_EQ(b.block == blk, r.reused) << r.size;
    // Reuse takes the block off the list, so the count returns to its starting value; a new block
    // leaves it one higher.
    EXPECT_EQ(usb_blk_nfree, before + (r.reused ? 0 : 1)) << r.size;
    if (r.reused) {
      EXPECT_EQ(b.len, 8192u);
      usb_freemem(&bus, &b);
    } else {
      // Freed after the loop and not here, because another block on the list would upset the count
      // expected in the next row.
      kept.push_back(b);
    }
  }
  for (auto &b : kept) usb_freemem(&bus, &b);
}

TEST(usb_mem, failures_leave_the_free_lists) {
  struct usbd_bus_rec bus = {};
  fakehc::own_dma_tag(&bus);
  const int before = usb_blk_nfree;
  bool kept = false;
  // Moves the failing allocation one step further each pass, so every stage reached has to clean
  // up after itself. A pass that succeeds means there was no such stage left, and ends the loop.
  for (int nth = 1; nth <= 3; nth++) {
    kmem::fail_once(nth);
    struct usbd_dma_buf b;
    // 5000 bytes are too many for a fragment, so this goes down the path that allocates a whole
    // block.
    int err = usb_allocmem(&bus, 5000, 0, &b);
    // Switched off before the checks, so that a failure still pending cannot hit a later
    // allocation.
    kmem::fail_nowait(false);
    if (err == 0) {
      usb_freemem(&bus, &b);
      kept = true;
      break;
    }
    EXPECT_EQ(err, USBD_NOMEM);
    EXPECT_EQ(usb_blk_nfree, before);
  }
  // A block on the free list names the bus's tag; with none, it is unused.
  if (!kept) (void)bus_dma_tag_destroy(bus.parent_dmatag);
}

TEST(usb_quirks, lookup) {
  // The first two rows differ in release alone and get the same flags, so that entry holds for
  // both. For 0x1608 the release decides: 0x0094 matches and 0x0095 does not. Unknown devices get
  // flags of 0.
  struct row {
    uint16_t vendor, product, release;
    uint32_t flags;
  } rows[] = {
      {0x0463, 0x0001, 0x0000, 0x8000}, {0x0463, 0x0001, 0x1234, 0x8000}, {0x0463, 0xffff, 0x0001, 0x8000},
      {0x0463, 0x0002, 0x0000, 0},      {0x1608, 0x0001, 0x0094, UQ_SWAP_UNICODE},
      {0x1608, 0x0001, 0x0095, 0},      {0x0451, 0x1446, 0x0110, UQ_POWER_CLAIM},
      {0x0711, 0x0210, 0x0102, UQ_BUS_POWERED}, {0x1234, 0x5678, 0x0100, 0},
  };
  for (const row &r : rows) {
    usb_device_descriptor_t d = {};
    USETW(d.idVendor, r.vendor);
    USETW(d.idProduct, r.product);
    USETW(d.bcdDevice, r.release);
    // The result is used without a null check, so the lookup has to return an entry even for a
    // device that is not in the table.
    EXPECT_EQ(usbd_find_quirk(&d)->uq_flags, r.flags) << std::hex << r.vendor << "/" << r.product;
  }
}

}  // namespace

