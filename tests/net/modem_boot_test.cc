// Two booted hosted kernels call each other through USB modems. Each
// board carries a CDC ACM modem whose line is a host Unix socket: one
// board's modem answers calls on the socket, the other's dials the number
// that reaches it. Init is this binary's program; it calls one row of the
// system-call table that plays, inside the kernel, what the daemons and the
// configuration layer would: it binds the modem device "umd0" (made when
// the port attached) to a dialer unit, applies the initialisation string,
// and then dials out or answers, sends one PPP frame and checks the one
// that comes back, and lets the dialer's idle timer end the call, printing
// what each step saw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boot_in_process.h"
#include "imgact_hosted.h"
#include "net/if_dialer.h"
#include "net/if_ift.h"
#include "net/if_modem.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "libkern/itable.h"
#include "sys/kenv.h"
#include "sys/socket.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRun = 212, kEnd = 213;
constexpr int kAllDone = 43;

// An LCP configure-request whose options hold a flag, an escape and a
// space, and the configure-ack the far end returns for it.
const uint8_t kRequest[] = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x05, 0x06, 0x7E, 0x7D, 0x20, 0x11};
const uint8_t kAck[] = {0xFF, 0x03, 0xC0, 0x21, 0x02, 0x07, 0x00, 0x0A, 0x05, 0x06, 0x7E, 0x7D, 0x20, 0x11};

// ---- the kernel side ----

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

int sleeper;
void nap(int ticks) { (void)tsleep(&sleeper, PZERO, "mwait", ticks); }

// Waits (Giant taken for each look) until `done` holds, at most `secs`.
template <typename F>
bool wait_for(F done, int secs) {
  for (int i = 0; i < secs * hz / 5; i++) {
    {
      mtx_guard g(&Giant);
      if (done()) return true;
    }
    nap(5);
  }
  mtx_guard g(&Giant);
  return done();
}

// The dialer unit dl0.1 that the modem's PPP runs on: a dialer device
// whose input takes what the modem deframed.
ifd_t dl_dev;
ifl_t dl_unit;
dialer_ifl dl_state;
struct ppp_ifl dl_ppp;
std::vector<std::vector<uint8_t>> frames;  // PPP frames the kernel handed on

void take(struct mbuf *m) {
  std::vector<uint8_t> v(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, v.data());
  frames.push_back(v);
  m_freem(m);
}
void dialer_input(ifd_t *, struct mbuf *m) { take(m); }
void input_hook(struct mbuf *m, uint64_t, uint64_t) { take(m); }

void make_dialer() {
  strlcpy(dl_dev.ifd_name, "dl0", sizeof dl_dev.ifd_name);
  dl_dev.ifd_index = 60;
  dl_dev.ifd_media.ifd_link = DIALER_IFD_TYPE;
  dl_dev.ifd_ops.input = dialer_input;
  (void)ift_insert(&ifdevtable, &dl_dev, dl_dev.ifd_index);
  ifd_add(&dl_dev);
  dl_unit.ifl_subunit = 1;
  dl_unit.ifl_index = 960;
  ifl_add(&dl_dev, &dl_unit);
  uint32_t index = dl_unit.ifl_index;
  (void)itable32_insert(iftable[0], &dl_unit, &index);
  dl_unit.ifl_dialer = &dl_state;
  dl_ppp.pp_ifl = &dl_unit;
  dl_unit.ifl_ppp = &dl_ppp;
}

// Whether one of the frames handed on is p; the first is shown when none is.
bool got(const uint8_t *p, size_t n) {
  for (const auto &v : frames)
    if (v.size() == n && memcmp(v.data(), p, n) == 0) return true;
  if (!frames.empty()) {
    fprintf(stderr, "first frame:");
    for (uint8_t b : frames[0]) fprintf(stderr, " %02x", b);
    fprintf(stderr, "\n");
  }
  return false;
}

// The daemon's dial-string list of one number, or an empty one.
void dial_strings(ifd_t *ifd, const char *number) {
  std::vector<uint8_t> msg(13);
  memcpy(msg.data(), &ifd->ifd_index, 2);
  msg[10] = MODEM_CMD_DIAL_STRINGS;
  msg[12] = number != nullptr ? 1 : 0;
  if (number != nullptr) msg.insert(msg.end(), number, number + strlen(number) + 1);
  modem_rts_async_opaque_handler(msg.data(), static_cast<uint32_t>(msg.size()));
}

int run(struct thread *, void *) {
  char role[16] = {};
  (void)getenv_string("modemboot.role", role, sizeof role);
  const bool dials = strcmp(role, "dial") == 0;
  ifd_t *ifd = nullptr;
  struct modem_softc *sc = nullptr;
  result("umd0", wait_for(
                     [&] {
                       ifd = ifd_find("umd0", 4);
                       sc = ifd != nullptr ? modem_softc_of(ifd) : nullptr;
                       return sc != nullptr;
                     },
                     20));
  if (sc == nullptr) return 0;
  {
    mtx_guard g(&Giant);
    make_dialer();
    strlcpy(sc->cfg.dialer_name, "dl0.1", sizeof sc->cfg.dialer_name);
    sc->cfg.dialer_configured = 1;
    sc->cfg.direction = dials ? MODEM_DIR_OUT : MODEM_DIR_IN;
    if (dials) attach_modem_input_handler(input_hook);
    // The default string: its first write opens the port for the modem.
    (void)modem_update_parm(ifd, &sc->cfg, MODEM_PARM_INIT_STRING);
  }
  result("init_ok", wait_for([&] { return sc->call.init_result == 1 && sc->expect == 0; }, 20));
  {
    mtx_guard g(&Giant);
    result("ident", strstr(sc->call.ident, "Hosted V.90 data modem") != nullptr);
  }
  if (dials) {
    {
      mtx_guard g(&Giant);
      // An interesting packet for the dialer unit: it is monitored, with
      // an idle timeout of 10 s, and wants the call.
      dl_state.dl_idle_timeout = 10;
      dl_state.dl_filter[0] = DFLT_IDLE;
      dflt_process_interesting_pkt_trigger(&dl_unit, AF_INET);
      result("wants_call", (dl_state.dl_filter[0] & DFLT_CONNECT_KERNEL) != 0);
      // The daemon's answer: the dial-string list, and the poll dials it.
      dial_strings(ifd, "5551234");
      modem_process_dialout(ifd);
    }
    result("connected", wait_for([&] { return sc->call.state == MODEM_CALL_CONNECTED && sc->expect == 0; }, 20));
    {
      mtx_guard g(&Giant);
      result("direction", sc->call.direction);
      result("speed", static_cast<long>(sc->call.speed));
      result("dialled", strcmp(sc->call.dial_string, "5551234") == 0);
      dl_ppp.pp_l1ready = 1;  // PPP runs on the line from here
    }
    result("ppp_started", wait_for([&] { return dl_state.dl_connected == 1; }, 10));
    // The request goes out each second until its ack comes, as LCP
    // repeats it while the far end is not yet listening.
    int sent = -1;
    for (int i = 0; i < 20 && frames.empty(); i++) {
      {
        mtx_guard g(&Giant);
        const int e = modem_output(ifd, m_devget(kRequest, sizeof kRequest, 0, 0, nullptr));
        if (sent <= 0) sent = e;
      }
      (void)wait_for([&] { return !frames.empty(); }, 1);
    }
    result("sent", sent);
    result("acked", got(kAck, sizeof kAck));
    // With no further interesting traffic the idle timer ends the call
    // the unit wanted; the daemon then drops the list and hangs up.
    result("idle_disconnect", wait_for([&] { return (dl_state.dl_filter[0] & DFLT_CONNECT_KERNEL) == 0; }, 30));
    {
      mtx_guard g(&Giant);
      dial_strings(ifd, nullptr);
      modem_call_disconnect(sc, 0);
    }
    result("hung_up", wait_for([&] { return sc->expect == 0; }, 10));
    result("ppp_stopped", wait_for([&] { return dl_state.dl_connected == 0; }, 10));
  } else {
    fprintf(stderr, "modemboot answering\n");
    // The incoming call: the daemon is told and accepts it.
    result("incoming", wait_for([&] { return sc->dialin_to.callout != nullptr || sc->call.direction == MODEM_DIR_IN; }, 60));
    {
      mtx_guard g(&Giant);
      uint8_t msg[16] = {};
      memcpy(msg, &ifd->ifd_index, 2);
      msg[10] = MODEM_CMD_ANSWER;
      modem_rts_async_opaque_handler(msg, sizeof msg);
    }
    result("connected", wait_for([&] { return sc->call.state == MODEM_CALL_CONNECTED && sc->expect == 0; }, 20));
    {
      mtx_guard g(&Giant);
      result("direction", sc->call.direction);
      result("speed", static_cast<long>(sc->call.speed));
      dl_ppp.pp_l1ready = 1;  // the daemon starts PPP on the answered call
    }
    result("requested", wait_for([&] { return !frames.empty(); }, 20) && got(kRequest, sizeof kRequest));
    {
      mtx_guard g(&Giant);
      result("sent", modem_output_select(ifd, m_devget(kAck, sizeof kAck, 0, 0, nullptr)));
    }
    // The far end hangs up: carrier goes and the call is over.
    result("dropped", wait_for([&] { return sc->call.state == MODEM_CALL_IDLE && sc->carrier_events >= 2; }, 20));
    {
      mtx_guard g(&Giant);
      result("carrier_flag", (ifd->ifd_status & 0x4) != 0);
    }
  }
  {
    mtx_guard g(&Giant);
    result("frames", frames.empty() ? 0 : 1);
    uint64_t in;
    memcpy(&in, ifd->ifd_stats + IFSTAT_IPACKETS, sizeof in);
    result("ipackets", static_cast<long>(in) == static_cast<long>(frames.size()));
  }
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void modem_init_main() {
  usys::call(kRun, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("modemboot", modem_init_main);
  sysent[kRun] = {0 | SYF_MPSAFE, run, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(modem_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside ----

// A board with a UHCI function and the CDC ACM modem on its first root
// port, its line on the host socket.
std::vector<std::pair<std::string, std::string>> board(const std::string &modem) {
  return {{"pci.dev.0", "0:7.0 8086:7020 0c0300 pin=D io=0x20:0xc000:32 cfg=0x60:0x10 cmd=1"},
          {"usb.0:7.0-1", modem}};
}

TEST(modem_boot, TwoKernelsCallEachOtherAndExchangeFramedPpp) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted modemboot\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  char dir[] = "/tmp/halvern-modemline.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string sock = std::string(dir) + "/line";

  // The answering kernel first: its board takes calls on the socket.
  testboot::started b = testboot::start(root, {"modemboot.role=answer"}, "", {}, 32u << 20,
                                        board("acm line=" + sock), 0, true);
  testboot::run rb;
  bool answering = false;
  std::mutex mu;
  std::condition_variable cv;
  std::thread tb([&] {
    rb = testboot::collect(b, [&](const std::string &c) {
      if (c.find("modemboot answering") == std::string::npos) return;
      std::lock_guard<std::mutex> l(mu);
      answering = true;
      cv.notify_all();
    });
    std::lock_guard<std::mutex> l(mu);
    answering = true;  // or gone
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(90), [&] { return answering; });
  }
  const testboot::run ra = testboot::collect(
      testboot::start(root, {"modemboot.role=dial"}, "", {}, 32u << 20, board("acm dial=5551234@" + sock), 0, true));
  tb.join();
  testboot::remove_image(root);
  (void)!system(("rm -rf " + std::string(dir)).c_str());

  ASSERT_EQ(ra.exit_code, kAllDone) << ra.console;
  ASSERT_EQ(rb.exit_code, kAllDone) << rb.console;
  for (const testboot::run *r : {&ra, static_cast<const testboot::run *>(&rb)}) {
    EXPECT_EQ(r->result("umd0"), 1) << "the USB modem port became umd0\n" << r->console;
    EXPECT_EQ(r->result("init_ok"), 1) << "the initialisation string was answered OK\n" << r->console;
    EXPECT_EQ(r->result("ident"), 1) << "ATI3 read the modem's identification\n" << r->console;
    EXPECT_EQ(r->result("connected"), 1) << r->console;
    EXPECT_EQ(r->result("speed"), 57600) << r->console;
    EXPECT_EQ(r->result("sent"), 0) << r->console;
    EXPECT_EQ(r->result("frames"), 1) << r->console;
    EXPECT_EQ(r->result("ipackets"), 1) << "each frame handed on was counted in\n" << r->console;
  }
  // The caller dialled the list's number and got the answer back.
  EXPECT_EQ(ra.result("direction"), MODEM_DIR_OUT);
  EXPECT_EQ(ra.result("dialled"), 1);
  EXPECT_EQ(ra.result("acked"), 1) << "the configure-ack came back whole through both framings\n" << ra.console;
  EXPECT_EQ(ra.result("wants_call"), 1) << ra.console;
  EXPECT_EQ(ra.result("ppp_started"), 1) << "carrier on the dial-out call starts the dialer's PPP\n" << ra.console;
  EXPECT_EQ(ra.result("idle_disconnect"), 1) << "the idle timer gave the call up\n" << ra.console;
  EXPECT_EQ(ra.result("hung_up"), 1) << ra.console;
  EXPECT_EQ(ra.result("ppp_stopped"), 1) << "the lost carrier stops the dialer's PPP\n" << ra.console;
  // The answering end was told of the call, took it, and saw it end.
  EXPECT_EQ(rb.result("incoming"), 1) << rb.console;
  EXPECT_EQ(rb.result("direction"), MODEM_DIR_IN);
  EXPECT_EQ(rb.result("requested"), 1) << "the configure-request arrived whole\n" << rb.console;
  EXPECT_EQ(rb.result("dropped"), 1) << rb.console;
  EXPECT_EQ(rb.result("carrier_flag"), 1) << "the lost carrier marks the device\n" << rb.console;
}

}  // namespace
