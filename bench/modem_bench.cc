// Access-link input beside plain baselines, in the same run.
//
// The modem line's framing of a 1,500-byte PPP packet (escapes and FCS
// through the table) beside a plain per-byte escape loop with a bitwise
// FCS, and its deframing from the line's bytes into the modem input queue
// beside a plain per-byte unescape loop with a bitwise FCS into a buffer.
//
// PPPoE session input of a 1,000-byte PPP frame behind the Ethernet and
// PPPoE headers, from the PPPoE device to the PPP input queue (the session
// unit and its underlying unit found by name, the frame checked and
// counted, 20 bytes stripped), beside a baseline that strips the 20 bytes
// with m_adj and appends the frame to the same queue. The queue is emptied
// outside the timed part.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "libkern/itable.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_dialer.h"
#include "net/if_modem.h"
#include "net/if_pppoe_var.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_modem_port.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"

extern "C" void __wrap_netisr_schedule(int) {}
// The transmit software interrupt's thread is not wanted here.
static int swi_cookie;
extern "C" int __wrap_swi_add(struct intr_event **, const char *, void (*)(void *), void *, int, int, void **cookiep) {
  *cookiep = &swi_cookie;
  return 0;
}
extern "C" int __wrap_swi_remove(void *) { return 0; }

namespace {

struct world {
  ifd_t eth{}, pp0{};
  ifl_t under{}, session{};
  pppoe_session sess{};
  pppoe_ifl part{};
  world() {
    mbuf_zones_start();
    patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
    if (iftable[0] == nullptr) iftable[0] = itable32_create(0, 0);
    strncpy(eth.ifd_name, "ge-0/0/0", IFD_NAMELEN);
    strncpy(pp0.ifd_name, "pp0", IFD_NAMELEN);
    ifd_add(&eth);
    ifd_add(&pp0);
    under.ifl_subunit = 5;
    under.ifl_index = 81;
    under.ifl_link_type = 3;
    under.ifl_encap = PPPOE_UENCAP_ETHER;
    ifl_add(&eth, &under);
    session.ifl_subunit = 1;
    session.ifl_index = 82;
    session.ifl_link_type = PPPOE_LINK_TYPE;
    session.ifl_encap = PPPOE_ENCAP;
    ifl_add(&pp0, &session);
    (void)itable32_insert(iftable[0], &session, &session.ifl_index);
    memcpy(sess.ps_udev, "ge-0/0/0", 8);
    sess.ps_udev_len = 8;
    sess.ps_uunit = 5;
    sess.ps_established = 1;
    part.pi_sess = &sess;
    session.ifl_pppoe = &part;
    session.ifl_stats = sess.ps_stats;
    if (!mtx_initialized(&sppp_intrq.ifq_mtx)) mtx_init(&sppp_intrq.ifq_mtx, "sppp_intrq", nullptr, MTX_DEF);
    sppp_intrq.ifq_maxlen = 1u << 30;
    sppp_intrq.ifq_maxpkts = 1u << 20;
  }
};
world &w() {
  static world x;
  return x;
}

std::vector<uint8_t> frame() {
  std::vector<uint8_t> f(14, 0);
  f[12] = 0x88;
  f[13] = 0x64;
  const uint8_t hdr[6] = {0x11, 0x00, 0x12, 0x34, 0x03, 0xea};
  f.insert(f.end(), hdr, hdr + 6);
  std::vector<uint8_t> ppp(1000, 0x5a);
  ppp[0] = 0x00;
  ppp[1] = 0x21;
  f.insert(f.end(), ppp.begin(), ppp.end());
  return f;
}

void drain() {
  while (struct mbuf *m = ifq_dequeue(&sppp_intrq)) m_freem(m);
}

void BM_PppoeInput(benchmark::State &st) {
  std::vector<uint8_t> f = frame();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, w().session.ifl_index, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    int e = pppoe_input(&w().pp0, m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (e != 0 || sppp_intrq.ifq_npkts != 1) st.SkipWithError("not queued");
    drain();
  }
}

void BM_PppoeStrip(benchmark::State &st) {
  std::vector<uint8_t> f = frame();
  (void)w();
  for (auto _ : st) {
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    m_adj(m, 20);
    if (ifq_enqueue(&sppp_intrq, m) != 0) m_freem(m);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    drain();
  }
}

// A modem device on a port that takes every write, bound to a dialer unit
// that is ready for PPP.
int sink_write(ifd_t *, const uint8_t *, uint32_t len, uint32_t *accepted) {
  *accepted = len;
  return 0;
}
const modem_port_ops sink_ops = {sink_write};

struct modem_world {
  ifd_t *umd = nullptr;
  ifd_t dl{};
  ifl_t unit{};
  dialer_ifl dial{};
  ppp_ifl pp{};
  modem_world() {
    (void)w();
    strncpy(dl.ifd_name, "dl0", IFD_NAMELEN);
    dl.ifd_media.ifd_link = DIALER_IFD_TYPE;
    dl.ifd_media.ifm_class = DIALER_IFD_TYPE;
    ifd_add(&dl);
    unit.ifl_subunit = 1;
    unit.ifl_index = 90;
    ifl_add(&dl, &unit);
    pp.pp_ifl = &unit;
    pp.pp_l1ready = 1;
    unit.ifl_ppp = &pp;
    unit.ifl_dialer = &dial;
    // The port type's naming record, and the device kind that makes the
    // modem's device.
    struct port_attr_modem pa = {};
    pa.pam_max_devices = 1;
    pa.pam_speed = 57600;
    pa.pam_prefix = "umd";
    if (attrib_port_store(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM, sizeof pa, &pa) != 0) return;
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if_pfe_modem_attach();
    if (modem_ifd_add(MODEM_PORT_TYPE, 0, nullptr, &sink_ops) != 0) return;
    umd = ifd_find("umd0", 4);
    strcpy(modem_softc_of(umd)->cfg.dialer_name, "dl0.1");
    modem_intrq.ifq_maxlen = 1u << 30;
    modem_intrq.ifq_maxpkts = 1u << 20;
  }
};
modem_world &mw() {
  static modem_world x;
  return x;
}

std::vector<uint8_t> ppp_packet() {
  std::vector<uint8_t> p(1500);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7);  // one byte in eight or so escaped
  p[0] = 0xFF;
  p[1] = 0x03;
  p[2] = 0x00;
  p[3] = 0x21;
  return p;
}

uint16_t bitwise_fcs(uint16_t fcs, uint8_t c) {
  fcs ^= c;
  for (int i = 0; i < 8; i++) fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
  return fcs;
}

uint32_t plain_frame(const uint8_t *p, uint32_t n, uint8_t *out) {
  uint32_t k = 0;
  auto put = [&](uint8_t c) {
    if (c < 0x21 || c == 0x7D || c == 0x7E) {
      out[k++] = 0x7D;
      out[k++] = c ^ 0x20;
    } else {
      out[k++] = c;
    }
  };
  out[k++] = 0x7E;
  uint16_t fcs = 0xFFFF;
  for (uint32_t i = 0; i < n; i++) fcs = bitwise_fcs(fcs, p[i]);
  for (uint32_t i = 0; i < n; i++) put(p[i]);
  fcs = static_cast<uint16_t>(~fcs);
  put(fcs & 0xff);
  put(fcs >> 8);
  out[k++] = 0x7E;
  return k;
}

void BM_ModemFrame(benchmark::State &st) {
  std::vector<uint8_t> p = ppp_packet();
  static uint8_t out[MODEM_TXBUF_SIZE];
  (void)w();
  for (auto _ : st) {
    struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    uint32_t n = modem_ppp_output_framing(m, out);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(n);
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_ModemFramePlain(benchmark::State &st) {
  std::vector<uint8_t> p = ppp_packet();
  static uint8_t out[MODEM_TXBUF_SIZE];
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    uint32_t n = plain_frame(p.data(), static_cast<uint32_t>(p.size()), out);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(n);
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_ModemDeframe(benchmark::State &st) {
  std::vector<uint8_t> p = ppp_packet();
  std::vector<uint8_t> line(MODEM_TXBUF_SIZE);
  line.resize(plain_frame(p.data(), static_cast<uint32_t>(p.size()), line.data()));
  ifd_t *umd = mw().umd;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < line.size(); off += 255)
      modem_input(umd, line.data() + off, static_cast<uint32_t>(std::min<size_t>(255, line.size() - off)));
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    struct mbuf *m = ifq_dequeue(&modem_intrq);
    if (m == nullptr) st.SkipWithError("not queued");
    m_freem(m);
  }
}

void BM_ModemDeframePlain(benchmark::State &st) {
  std::vector<uint8_t> p = ppp_packet();
  std::vector<uint8_t> line(MODEM_TXBUF_SIZE);
  line.resize(plain_frame(p.data(), static_cast<uint32_t>(p.size()), line.data()));
  static uint8_t buf[MODEM_FRAME_MAX + 2];
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    uint32_t n = 0;
    uint16_t fcs = 0xFFFF;
    bool esc = false;
    for (uint8_t c : line) {
      if (c == 0x7E) continue;
      if (c == 0x7D) {
        esc = true;
        continue;
      }
      if (esc) c ^= 0x20, esc = false;
      buf[n++] = c;
      fcs = bitwise_fcs(fcs, c);
    }
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fcs);
    if (fcs != 0xF0B8 || n != p.size() + 2) st.SkipWithError("bad frame");
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

BENCHMARK(BM_ModemFrame)->Name("modem_frame_1500/kernel")->UseManualTime();
BENCHMARK(BM_ModemFramePlain)->Name("modem_frame_1500/bytewise")->UseManualTime();
BENCHMARK(BM_ModemDeframe)->Name("modem_deframe_1500/kernel")->UseManualTime();
BENCHMARK(BM_ModemDeframePlain)->Name("modem_deframe_1500/bytewise")->UseManualTime();
BENCHMARK(BM_PppoeInput)->Name("pppoe_input_1000/kernel")->UseManualTime();
BENCHMARK(BM_PppoeStrip)->Name("pppoe_input_1000/strip20")->UseManualTime();

HALVERN_BENCH_MAIN()
