// Two booted hosted kernels call each other through USB modems. Each
// board carries a CDC ACM modem whose line is a host Unix socket: one
// board's modem answers calls on the socket, the other's dials the number
// that reaches it. Init is this binary's program; it calls one row of the
// system-call table that plays, inside the kernel, what the daemons and the
// configuration layer would: it makes the dialer unit dl0.0 and binds the
// modem device "umd0" (made when the port attached) to it, applies the
// initialisation string, and then dials out or answers. Once the call is
// up each kernel's PPP runs over the line with the tests' PPP daemon
// beside it, which opens LCP and IPCP with the other end; then the
// dialer's idle timer ends the call. Each step prints what it saw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boot_in_process.h"
#include "imgact_hosted.h"
#include "net/if_dialer.h"
#include "net/if_ift.h"
#include "net/if_link_dev_calls.h"
#include "net/if_modem.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_uppp.h"
#include "ppp_channel.h"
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
constexpr uint32_t kDialerUnit = 960;
const uint32_t kAddr[2] = {0x0a0b0c01, 0x0a0b0c02};  // the dialling end's, the answering end's (host order)

// ---- the kernel side ----

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

int sleeper;
void nap(int ticks) { (void)tsleep(&sleeper, PZERO, "mwait", ticks); }

std::unique_ptr<test_pppd::daemon> ppp_daemon;

// Waits (Giant taken for each look) until `done` holds, at most `secs`;
// the daemon, once there is one, handles what reached it meanwhile and
// repeats what is unanswered each second.
template <typename F>
bool wait_for(F done, int secs) {
  for (int i = 0; i < secs * hz / 5; i++) {
    {
      mtx_guard g(&Giant);
      if (ppp_daemon != nullptr) {
        ppp_daemon->pump();
        if (i % (hz / 5) == hz / 5 - 1) ppp_daemon->restart();
      }
      if (done()) return true;
    }
    nap(5);
  }
  mtx_guard g(&Giant);
  return done();
}

// The dialer device dl0: PPP input takes what the modem deframed, and its
// output goes to the modem, as the dialer's forwarding path would take it.
ifd_t dl_dev;
ifd_t *modem_dev;
bool dialling;
ifl_t *dl_unit;
iff_t *dl_inet;
long handed;  // PPP frames the modem handed on

void dialer_input(ifd_t *d, struct mbuf *m) {
  handed++;
  sppp_input(d, m);
}
// A dial-out call's frames reach the component that takes the modem's
// data path over; here it hands them to the dialer's PPP.
void input_hook(struct mbuf *m, uint64_t, uint64_t) { dialer_input(&dl_dev, m); }
int dialer_output(ifd_t *, struct mbuf *m) {
  if (dialling) {
    modem_receive_rtch(m);
    return 0;
  }
  return modem_output_select(modem_dev, m);
}

int make_dialer() {
  strlcpy(dl_dev.ifd_name, "dl0", sizeof dl_dev.ifd_name);
  dl_dev.ifd_index = 60;
  dl_dev.ifd_mtu = 1500;
  dl_dev.ifd_porttype = 68;
  dl_dev.ifd_media.ifd_link = DIALER_IFD_TYPE;
  dl_dev.ifd_media.ifm_class = DIALER_IFD_TYPE;
  dl_dev.ifd_ops.input = dialer_input;
  dl_dev.ifd_ops.output = dialer_output;
  (void)ift_insert(&ifdevtable, &dl_dev, dl_dev.ifd_index);
  ifd_add(&dl_dev);
  iflconfig_req r{};
  r.ilr_index = kDialerUnit;
  if (int e = dialer_iflconfig(&dl_dev, nullptr, IFOP_ADD, &r, &dl_unit)) return e;
  iffconfig_req fr{};
  fr.ifr_af = AF_INET;
  return sppp_iffconfig(dl_unit, nullptr, IFOP_ADD, &fr, &dl_inet, 0);
}

// The test daemon's channel to the dialer unit: its frames leave through
// the raw-interface output of PPP, its state records reach the unit and
// its IPv4 family as the routing socket's requests would.
test_pppd::channel dialer_channel() {
  test_pppd::channel ch = test_pppd::unit_channel(&dl_dev, dl_unit, &dl_inet);
  ch.unit_records = [](const std::vector<uppp_config_info> &recs) {
    test_pppd::element el(recs);
    struct ifl_msg msg{};
    msg.hdr.info = el.infos;
    msg.hdr.info_count = 1;
    iflconfig_req r{};
    r.ilr_msg = &msg;
    r.ilr_change = test_pppd::kOpaqueChanged;
    r.ilr_status = dl_unit->ifl_status;
    ifl_t *out = nullptr;
    return dialer_iflconfig(&dl_dev, dl_unit, IFOP_CHANGE, &r, &out);
  };
  return ch;
}

// The daemon for this end; LCP and IPCP without authentication.
void start_daemon(bool dials) {
  test_pppd::config c;
  c.magic = dials ? 0x2c3d4e5f : 0x61728394;
  c.local = kAddr[dials ? 0 : 1];
  ppp_daemon = std::make_unique<test_pppd::daemon>(c, dialer_channel());
  ppp_daemon->start();
}

// What the daemon and the unit show once PPP should be up.
void report_ppp() {
  result("lcp", ppp_daemon->lcp_opened() && ppp_ifl_of(dl_unit)->pp_lcp_state == LCP_STATE_OPENED);
  result("ipcp", ppp_daemon->ipcp_opened() && dl_inet->iff_addrs != nullptr);
  result("peer_address", ppp_daemon->peer_address() == kAddr[dialling ? 1 : 0]);
  result("hard_down", (dl_unit->ifl_status & 0x1) != 0);
  result("record_errors", ppp_daemon->stats().record_errors);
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
  dialling = dials;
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
  modem_dev = ifd;
  {
    mtx_guard g(&Giant);
    result("dialer", make_dialer());
    if (dl_unit == nullptr || dl_inet == nullptr) return 0;
    strlcpy(sc->cfg.dialer_name, "dl0.0", sizeof sc->cfg.dialer_name);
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
  dialer_ifl *dl = dl_unit->ifl_dialer;
  if (dials) {
    {
      mtx_guard g(&Giant);
      // An interesting packet for the dialer unit: it is monitored, with
      // an idle timeout of 10 s, and wants the call.
      dl->dl_idle_timeout = 10;
      dflt_process_interesting_pkt_trigger(dl_unit, AF_INET);
      result("wants_call", (dl->dl_filter[0] & DFLT_CONNECT_KERNEL) != 0);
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
    }
    // Carrier on the dial-out call started the dialer's PPP.
    result("ppp_started", wait_for([&] { return dl->dl_connected == 1; }, 10));
    {
      mtx_guard g(&Giant);
      start_daemon(true);
    }
    (void)wait_for([&] { return ppp_daemon->ipcp_opened() && dl_inet->iff_addrs != nullptr; }, 20);
    {
      mtx_guard g(&Giant);
      report_ppp();
    }
    // With no further interesting traffic the idle timer ends the call
    // the unit wanted; the daemon then drops the list and hangs up.
    result("idle_disconnect", wait_for([&] { return (dl->dl_filter[0] & DFLT_CONNECT_KERNEL) == 0; }, 30));
    {
      mtx_guard g(&Giant);
      dial_strings(ifd, nullptr);
      modem_call_disconnect(sc, 0);
    }
    result("hung_up", wait_for([&] { return sc->expect == 0; }, 10));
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
      // The answered call is the dialer's: PPP starts on it.
      dialer_start_ppp(dl_unit);
      result("ppp_started", dl->dl_connected == 1);
      start_daemon(false);
    }
    (void)wait_for([&] { return ppp_daemon->ipcp_opened() && dl_inet->iff_addrs != nullptr; }, 20);
    {
      mtx_guard g(&Giant);
      report_ppp();
    }
    // The far end hangs up: carrier goes and the call is over.
    result("dropped", wait_for([&] { return sc->call.state == MODEM_CALL_IDLE && sc->carrier_events >= 2; }, 40));
    {
      mtx_guard g(&Giant);
      result("carrier_flag", (ifd->ifd_status & 0x4) != 0);
    }
  }
  result("ppp_stopped", wait_for([&] { return dl->dl_connected == 0; }, 10));
  {
    mtx_guard g(&Giant);
    uint64_t in;
    memcpy(&in, ifd->ifd_stats + IFSTAT_IPACKETS, sizeof in);
    result("handed", handed > 0);
    result("ipackets", static_cast<long>(in) == handed);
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

extern "C" void __real_raw_if_input(struct mbuf *m, int proto);
// What goes up the raw-interface sockets of PPP (protocol 4) reaches the
// daemon.
extern "C" void __wrap_raw_if_input(struct mbuf *m, int proto) {
  if (!test_pppd::deliver_raw(ppp_daemon.get(), m, proto)) __real_raw_if_input(m, proto);
}

// A board with a UHCI function and the CDC ACM modem on its first root
// port, its line on the host socket.
std::vector<std::pair<std::string, std::string>> board(const std::string &modem) {
  return {{"pci.dev.0", "0:7.0 8086:7020 0c0300 pin=D io=0x20:0xc000:32 cfg=0x60:0x10 cmd=1"},
          {"usb.0:7.0-1", modem}};
}

TEST(modem_boot, TwoKernelsCallEachOtherAndOpenPppOverTheLine) {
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
    SCOPED_TRACE(r == &ra ? "the dialling kernel" : "the answering kernel");
    EXPECT_EQ(r->result("umd0"), 1) << "the USB modem port became umd0\n" << r->console;
    EXPECT_EQ(r->result("dialer"), 0) << "the dialer unit and its IPv4 family\n" << r->console;
    EXPECT_EQ(r->result("init_ok"), 1) << "the initialisation string was answered OK\n" << r->console;
    EXPECT_EQ(r->result("ident"), 1) << "ATI3 read the modem's identification\n" << r->console;
    EXPECT_EQ(r->result("connected"), 1) << r->console;
    EXPECT_EQ(r->result("speed"), 57600) << r->console;
    EXPECT_EQ(r->result("ppp_started"), 1) << r->console;
    // Each kernel's PPP, with the daemon beside it, negotiated with the
    // other's across both framings.
    EXPECT_EQ(r->result("lcp"), 1) << "LCP opened\n" << r->console;
    EXPECT_EQ(r->result("ipcp"), 1) << "IPCP opened and the family has its address\n" << r->console;
    EXPECT_EQ(r->result("peer_address"), 1) << "IPCP learnt the other end's address\n" << r->console;
    EXPECT_EQ(r->result("hard_down"), 0) << "the opened unit is no longer hard down\n" << r->console;
    EXPECT_EQ(r->result("record_errors"), 0) << r->console;
    EXPECT_EQ(r->result("ppp_stopped"), 1) << "the lost carrier stops the dialer's PPP\n" << r->console;
    EXPECT_EQ(r->result("handed"), 1) << r->console;
    EXPECT_EQ(r->result("ipackets"), 1) << "each frame handed on was counted in\n" << r->console;
  }
  // The caller dialled the list's number, and its idle timer gave the
  // call up.
  EXPECT_EQ(ra.result("direction"), MODEM_DIR_OUT);
  EXPECT_EQ(ra.result("dialled"), 1);
  EXPECT_EQ(ra.result("wants_call"), 1) << ra.console;
  EXPECT_EQ(ra.result("idle_disconnect"), 1) << "the idle timer gave the call up\n" << ra.console;
  EXPECT_EQ(ra.result("hung_up"), 1) << ra.console;
  // The answering end was told of the call, took it, and saw it end.
  EXPECT_EQ(rb.result("incoming"), 1) << rb.console;
  EXPECT_EQ(rb.result("direction"), MODEM_DIR_IN);
  EXPECT_EQ(rb.result("dropped"), 1) << rb.console;
  EXPECT_EQ(rb.result("carrier_flag"), 1) << "the lost carrier marks the device\n" << rb.console;
}

}  // namespace
