// Fuzz target for what the serial link layer reads from the line: frames
// handed to PPP input (sppp_input) and to Cisco HDLC input
// (ciscohdlc_input), and the control frames they queue run through the
// "ppp" software interrupt (SLARP into sppp_cisco_input, PPP control
// frames to the daemon's channel).
//
// Input: byte 0 picks the device (bit 0: Cisco HDLC, else PPP), the
// protocol states the daemon would have written (bits 1-5: LCP, IPCP,
// IPV6CP, MPLSCP, OSINLCP opened) and whether the device is link down
// (bit 6); the rest is the frame.
//
// Every frame is consumed exactly once: afterwards no buffer is left, and
// the address sanitizer sees no buffer used after its release.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/callout.h"
#include "sys/mbuf.h"
#include "vm/uma_int.h"

// What the layer hands on ends here; no software interrupt or timer runs.
extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
void __wrap_ip_recv_input(struct mbuf *m) { m_freem(m); }
void __wrap_ip6_recv_input(struct mbuf *m) { m_freem(m); }
void __wrap_tag_recv_input(struct mbuf *m) { m_freem(m); }
void __wrap_esis_queue_input(struct mbuf *m) { m_freem(m); }
void __wrap_uppp_ifl_sendto_daemon(ifl_t *, struct mbuf *m) { m_freem(m); }
struct callout_handle __wrap_timeout(timeout_t *, void *, int) { return {}; }
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) {}
}

namespace {

int sent_frames;
int out(ifd_t *, struct mbuf *m) {
  sent_frames++;
  m_freem(m);
  return 0;
}

ifd_t *make_device(const char *name, uint16_t index, uint8_t link) {
  auto *d = static_cast<ifd_t *>(calloc(1, sizeof(ifd_t)));
  snprintf(d->ifd_name, IFD_NAMELEN, "%s", name);
  d->ifd_index = index;
  d->ifd_mtu = 1500;
  d->ifd_media.ifd_link = link;
  d->ifd_ops.output = out;
  if (ift_insert(&ifdevtable, d, index) != 0) abort();
  ifd_add(d);
  iflconfig_req r{};
  ifl_t *l = nullptr;
  if (sppp_iflconfig(d, nullptr, IFOP_ADD, &r, &l) != 0 || l == nullptr) abort();
  return d;
}

void run(const uint8_t *data, size_t size) {
  static ifd_t *ppp = make_device("se-0/0/0", 300, SPPP_LINK_PPP);
  static ifd_t *cisco = make_device("se-0/0/1", 301, SPPP_LINK_CISCO);
  if (size == 0) return;
  const uint8_t sel = data[0];
  ifd_t *d = (sel & 1) ? cisco : ppp;
  ifl_t *l = ifl_find(d, 0);
  struct ppp_ifl *pp = ppp_ifl_of(l);
  const auto state = [&](int bit) { return static_cast<uint8_t>((sel >> bit) & 1 ? PPP_STATE_OPENED : 1); };
  pp->pp_lcp_state = state(1);
  pp->pp_ipcp_state = state(2);
  pp->pp_ipv6cp_state = state(3);
  pp->pp_mplscp_state = state(4);
  pp->pp_osinlcp_state = state(5);
  d->ifd_status = (sel & 0x40) ? SPPP_LINKDOWN : 0;
  const int64_t before = uma_zone_in_use(zone_mbuf);
  if (size - 1 <= 9216) {
    struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, 0, nullptr);
    if (m != nullptr) {
      if (d == cisco)
        ciscohdlc_input(d, m);
      else
        sppp_input(d, m);
    }
  }
  sppp_max_intr_pkts = 1000;
  sppp_softintr(nullptr);
  if (uma_zone_in_use(zone_mbuf) != before) {
    fprintf(stderr, "sppp_input_fuzz: a frame was not consumed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    sppp_init(nullptr);
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // sppp_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  // PPP: IPv4, LCP, OSI with pad, compressed headers; Cisco: IPv4, SLARP
  // keepalive, address request, ISO.
  const fuzz::Input ppp_ip = {0x3e, 0xff, 0x03, 0x00, 0x21, 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  seeds.push_back(ppp_ip);
  seeds.push_back({0x00, 0xff, 0x03, 0xc0, 0x21, 0x01, 0x01, 0x00, 0x08, 0x05, 0x06, 0x01, 0x02});
  seeds.push_back({0x3e, 0xff, 0x03, 0x00, 0x23, 0x00, 0x00, 0x83, 0x1b, 0x01});
  seeds.push_back({0x3e, 0x21, 0x45, 0x00, 0x00, 0x14});
  seeds.push_back({0x01, 0x0f, 0x00, 0x08, 0x00, 0x45, 0, 0, 20});
  fuzz::Input ka = {0x01, 0x8f, 0x00, 0x80, 0x35, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0x10, 0x00};
  seeds.push_back(ka);
  ka[8] = 0;
  seeds.push_back(ka);
  seeds.push_back({0x01, 0x0f, 0x00, 0xfe, 0xfe, 0x03, 0x83, 0x1b});
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("sppp_input_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
