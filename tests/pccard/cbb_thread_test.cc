// The bridge's event thread on kernel threads with simulated time: card
// detect changes less than a second apart examined once, a second after the
// last; the not-a-card rescans and their bound; detach ending the thread,
// and a detach a child refuses leaving it running.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dev/pccard/card_if.h"
#include "dev/pccbb/pccbbvar.h"
#include "kernel_threads.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/kthread.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

std::vector<int> examined;  // ticks at each card_attach_card of the card bus
// What refusing_detach returns: 0 lets the child go, an errno such as EBUSY makes it refuse.
int detach_result;

int tpccard_attach_card(device_t) {
  examined.push_back(ticks);
  return 0;
}
int tpccard_detach_card(device_t) { return 0; }
int probe(device_t) { return 0; }
int attach(device_t) { return 0; }
int refusing_detach(device_t) { return detach_result; }

const kobj_method_entry tpccard_methods[] = {
    KOBJMETHOD(device_probe, probe),
    KOBJMETHOD(device_attach, attach),
    KOBJMETHOD(device_detach, refusing_detach),
    KOBJMETHOD(card_attach_card, tpccard_attach_card),
    KOBJMETHOD(card_detach_card, tpccard_detach_card),
    KOBJMETHOD_END,
};
kobj_class tpccard_driver = {"tpccard", tpccard_methods, 0, nullptr, 0, nullptr};

const kobj_method_entry tbridge_methods[] = {
    KOBJMETHOD(device_probe, probe),
    KOBJMETHOD(device_attach, attach),
    KOBJMETHOD_END,
};
kobj_class tbridge_driver = {"tbridge", tbridge_methods, sizeof(cbb_softc), nullptr, 0, nullptr};

// The softc keeps the addresses of the two register arrays, and the thread works through the
// softc. A test therefore has to end with a successful cbb_detach before this object goes out of
// scope.
struct bridge_with_thread {
  // Indexed in 32-bit words, so register byte offsets are divided by 4.
  uint32_t sock[0x1000 / 4] = {};
  uint8_t exca[0x100] = {};
  device_t dev;
  cbb_softc *sc;
  explicit bridge_with_thread(uint32_t state) {
    kernel_threads_start();
    // Driver registration is global to the process, while each test builds its own bridge; it must
    // happen once only.
    static bool registered;
    if (!registered) {
      if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
      (void)devclass_add_driver(devclass_find("root"), &tbridge_driver);
      (void)devclass_add_driver(devclass_create("tbridge"), &tpccard_driver);
      registered = true;
    }
    dev = device_add_child(root_bus, "tbridge", -1);
    EXPECT_EQ(device_probe_and_attach(dev), 0);
    sc = static_cast<cbb_softc *>(device_get_softc(dev));
    // The tbridge attach method does nothing, so the softc is filled in by hand here.
    sc->dev = dev;
    sc->bsh = reinterpret_cast<uintptr_t>(sock);
    sock[CBB_SOCKET_STATE / 4] = state;
    exca_init(&sc->exca, dev, 0, reinterpret_cast<uintptr_t>(exca), 0);
    device_t card_bus = device_add_child(dev, "tpccard", -1);
    EXPECT_EQ(device_probe_and_attach(card_bus), 0);
    sc->exca.pccarddev = card_bus;
    mtx_init(&sc->mtx, device_get_nameunit(dev), "cbb", MTX_DEF);
    cv_init(&sc->cv, "cbb cv");
    examined.clear();
    detach_result = 0;
    // Comes last: the thread looks at the socket as soon as it runs, so the state register, the
    // child bus, the mutex and the condition variable must be ready, and the list emptied, before
    // that.
    EXPECT_EQ(kthread_create(cbb_event_thread, sc, &sc->event_thread, 0, 0, "%s", device_get_nameunit(dev)), 0);
    kernel_threads_run();
  }
  // A card-detect change as the bridge interrupt reports it.
  void card_detect() {
    sock[CBB_SOCKET_EVENT / 4] = CBB_SOCKET_EVENT_CD;
    cbb_intr(sc);
    kernel_threads_run();
  }
  static void wait_ticks(int n) {
    // Nothing here wakes this channel, so the sleep ends by its timeout of n ticks.
    static int chan;
    (void)tsleep(&chan, 0, "wait", n);
    kernel_threads_run();
  }
};

// With hz = 100 and the first change at tick 0, the others come at 50 and 100, and the one
// examination is due at 200.
TEST(cbb_event_thread, ChangesUnderASecondApartAreExaminedOnce) {
  bridge_with_thread b(CBB_STATE_16BIT_CARD);
  // The first look at the socket, at start.
  ASSERT_EQ(examined.size(), 1u);
  EXPECT_EQ(b.sock[CBB_SOCKET_MASK / 4], CBB_SOCKET_MASK_CD);
  b.card_detect();
  bridge_with_thread::wait_ticks(hz / 2);
  b.card_detect();
  bridge_with_thread::wait_ticks(hz / 2);
  const int last = ticks;
  b.card_detect();
  // The third change comes a full second after the first, so a delay that was not restarted would
  // have run out by now.
  EXPECT_EQ(examined.size(), 1u);
  bridge_with_thread::wait_ticks(3 * hz);
  ASSERT_EQ(examined.size(), 2u);
  EXPECT_EQ(examined[1], last + hz);
  EXPECT_EQ(cbb_detach(b.dev), 0);
  EXPECT_EQ(b.sc->flags & CBB_KTHREAD_RUNNING, 0u);
}

TEST(cbb_event_thread, NotACardIsRescannedTwentyTimes) {
  bridge_with_thread b(CBB_STATE_NOT_A_CARD);
  take_kout();
  // The look at start may already have forced a test; it counts towards the twenty.
  int forced = b.sock[CBB_SOCKET_FORCE / 4] == CBB_FORCE_CV_TEST ? 1 : 0;
  for (int i = 0; i < 21; i++) {
    // Cleared before each change, so that a value left by the previous round is not counted again.
    b.sock[CBB_SOCKET_FORCE / 4] = 0;
    b.card_detect();
    // Longer than the one second settle time, so the rescan falls inside its own round.
    bridge_with_thread::wait_ticks(2 * hz);
    if (b.sock[CBB_SOCKET_FORCE / 4] == CBB_FORCE_CV_TEST) forced++;
  }
  EXPECT_EQ(forced, 20);
  std::string out = take_kout();
  EXPECT_NE(out.find("Can't determine card type\n"), std::string::npos) << out;
  EXPECT_TRUE(examined.empty());
  EXPECT_EQ(cbb_detach(b.dev), 0);
}

TEST(cbb_event_thread, ARefusingChildKeepsTheThread) {
  bridge_with_thread b(CBB_STATE_CD);  // empty socket
  detach_result = EBUSY;
  // The caller sees ENXIO, not the child's own EBUSY.
  EXPECT_EQ(cbb_detach(b.dev), ENXIO);
  EXPECT_NE(b.sc->flags & CBB_KTHREAD_RUNNING, 0u);
  detach_result = 0;
  EXPECT_EQ(cbb_detach(b.dev), 0);
  EXPECT_EQ(b.sc->flags & CBB_KTHREAD_RUNNING, 0u);
}

}  // namespace
