// Fuzz target for the bytes a dial modem's port delivers and for the
// daemon's messages to modem devices.
//
// Input: byte 0 picks the path (low 2 bits: 0 PPP data into the deframer,
// 1 result lines into the response parser, awaited responses from byte 1,
// 2 a type-10 message from the daemon, 3 a carrier change from bit 2 and
// then result lines); bit 3 starts the call as a dial-out. The rest is fed
// to the modem in the port's pieces of at most 255 bytes.
//
// Nothing is kept past its buffer: once the modem input queue is drained
// no buffer is left.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_dialer.h"
#include "net/if_modem.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/ifnet_fixture.h"
#include "netpfe/if_pfe_modem_port.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

namespace {
unsigned written, reported;
}

extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
int swi_cookie;
int __wrap_swi_add(struct intr_event **, const char *, void (*)(void *), void *, int, int, void **cookiep) {
  *cookiep = &swi_cookie;
  return 0;
}
int __wrap_swi_remove(void *) { return 0; }
struct callout_handle __wrap_timeout(timeout_t *, void *, int) { return {}; }
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
void __wrap_rts_async_opaque_report(int, int, const void *, uint32_t) { reported++; }
}

namespace {

int port_write(ifd_t *, const uint8_t *, uint32_t len, uint32_t *accepted) {
  written += len;
  *accepted = len / 2 + 1 > len ? len : len / 2 + 1;  // the port takes a part
  return 0;
}
const modem_port_ops ops = {port_write};

struct world {
  iftest::hierarchy *h;
  ifd_t *umd, *dl;
  ifl_t *unit;
  dialer_ifl dial;
  ppp_ifl pp;
  modem_softc *sc;
};
world w;

void build() {
  w.h = new iftest::hierarchy();
  w.dl = w.h->device("dl0", 31);
  w.dl->ifd_media.ifd_link = DIALER_IFD_TYPE;
  w.dl->ifd_media.ifm_class = DIALER_IFD_TYPE;
  w.unit = w.h->unit(w.dl, 1, 301);
  w.pp.pp_ifl = w.unit;
  w.unit->ifl_ppp = &w.pp;
  w.unit->ifl_dialer = &w.dial;
  struct port_attr_modem pa = {};
  pa.pam_max_devices = 1;
  pa.pam_speed = 57600;
  pa.pam_prefix = "umd";
  if (attrib_port_store(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM, sizeof pa, &pa) != 0) abort();
  // Devices replicate their state records.
  if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
  if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
  if_pfe_modem_attach();
  if (modem_ifd_add(MODEM_PORT_TYPE, 0, nullptr, &ops) != 0) abort();
  w.umd = ifd_find("umd0", 4);
  w.sc = modem_softc_of(w.umd);
  strcpy(w.sc->cfg.dialer_name, "dl0.1");
  w.sc->cfg.dialer_configured = 1;
}

void fail(const char *what) {
  fprintf(stderr, "modem_input_fuzz: %s\n", what);
  abort();
}

void feed(const uint8_t *p, size_t n) {
  for (size_t off = 0; off < n; off += 255)
    modem_input(w.umd, p + off, static_cast<uint32_t>(n - off < 255 ? n - off : 255));
}

void run(const uint8_t *data, size_t size) {
  if (size < 2 || size > 9000) return;
  const uint8_t ctl = data[0];
  const int64_t before = uma_zone_in_use(zone_mbuf);
  modem_softc *sc = w.sc;
  sc->expect = 0;
  sc->call.state = MODEM_CALL_IDLE;
  sc->cfg.direction = (ctl & 8) ? MODEM_DIR_OUT : MODEM_DIR_IN;
  w.umd->ifd_status = 0;
  w.dial.dl_connected = 0;
  w.pp.pp_l1ready = 0;
  switch (ctl & 3) {
    case 0:
      w.pp.pp_l1ready = 1;
      feed(data + 1, size - 1);
      break;
    case 1:
      sc->expect = data[1] & 0x1f;
      if (sc->expect & MODEM_EXPECT_DIALOUT) sc->call.state = MODEM_CALL_DIALING;
      feed(data + 2, size - 2);
      break;
    case 2: {
      // The handler reads the message in place; give it a buffer of its
      // exact size so that a read past the end is caught.
      std::vector<uint8_t> msg(data + 1, data + size);
      if (msg.size() >= 2) memcpy(msg.data(), &w.umd->ifd_index, 2);
      modem_rts_async_opaque_handler(msg.data(), static_cast<uint32_t>(msg.size()));
      break;
    }
    case 3:
      (void)modem_call_connect(w.umd, (ctl >> 2) & 1);
      feed(data + 1, size - 1);
      break;
  }
  // Whatever waits for the port goes out, as transmit-done callbacks come.
  for (int i = 0; i < 8 && sc->tx_left != 0; i++) modem_tx_done(w.umd);
  w.umd->ifd_status |= 0x4;
  modem_tx_done(w.umd);
  while (struct mbuf *x = ifq_dequeue(&modem_intrq)) m_freem(x);
  if (uma_zone_in_use(zone_mbuf) != before) fail("a frame was not consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    build();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // modem_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  auto text = [](std::vector<uint8_t> head, const char *s) {
    head.insert(head.end(), s, s + strlen(s));
    return head;
  };
  std::vector<fuzz::Input> seeds;
  // PPP frames: LCP, compressed protocol, escapes, back-to-back flags.
  seeds.push_back({0, 0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04, 0x5A, 0x5A, 0x7E});
  seeds.push_back({0, 0x7E, 0x7E, 0xFF, 0x03, 0x21, 0x45, 0x00, 0x7D, 0x5E, 0x7D, 0x5D, 0x11, 0x22, 0x7E});
  seeds.push_back(text({1, MODEM_EXPECT_IDENT}, "\r\nHosted modem\r\n\r\nOK\r\n"));
  seeds.push_back(text({1, MODEM_EXPECT_INIT}, "\r\nOK\r\n"));
  seeds.push_back(text({1 | 8, MODEM_EXPECT_DIALOUT}, "\r\nCONNECT 57600\r\n"));
  seeds.push_back(text({1 | 8, MODEM_EXPECT_DIALOUT}, "\r\nNO DIALTONE\r\n"));
  seeds.push_back(text({1, MODEM_EXPECT_HANGUP}, "\r\nNO CARRIER\r\n\r\n\r\nOK\r\n"));
  seeds.push_back(text({1, MODEM_EXPECT_INCOMING}, "\r\nCONNECT 33600/V42\r\n"));
  seeds.push_back({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, '1', '2', 0, '3', 0});
  seeds.push_back({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0});
  seeds.push_back(text({3 | 4}, "\r\nCONNECT 57600\r\n"));
  seeds.push_back(text({3 | 8}, "\r\nOK\r\n"));
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("modem_input_fuzz: %u inputs, %u bytes written, %u reports\n", rounds, written, reported);
  return 0;
}
#endif
