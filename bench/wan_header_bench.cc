// WAN link headers beside a plain baseline in the same run: a 64- and a
// 1,400-byte datagram sent through a point-to-point family's next hop (the
// unit's checks, the link header put in front) to a device whose output
// frees the frame, beside memcpy of the same header and datagram into a
// buffer. Both are timed by the wall clock around the send alone: making
// the packet stays outside.
#include <chrono>
#include <cstring>
#include <vector>

#include "atm_test_dev.h"
#include "bench_support.h"
#include "inet_start.h"
#include "kernel_locks.h"
#include "mbuf/mbuf_zones.h"
#include "support/fr_units.h"
#include "net/if_fr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netinet/in_atm.h"
#include "netinet/in_frame.h"
#include "netinet/in_sppp.h"
#include "sys/mbuf.h"

namespace {

// The kernel pieces every unit below needs, started once.
void start_kernel() {
  // The flag is set before the start calls, and each unit constructor comes through here, so the
  // pieces start once however many units are built. The mbuf zones come up first.
  static bool started = false;
  if (started) return;
  started = true;
  mbuf_zones_start();
  inet_start();
  static_locks_start();
}

// Takes ownership of the frame and frees it, which is why time_sends never frees the mbuf itself.
// The free happens inside the send, so it is part of the kernel figure. Zero reports success to
// the caller.
int null_device(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

// Builds an IPv4 packet: a 20-byte header over 0x5a filler, with the total length stored high byte
// first, so 1400 (0x0578) becomes 0x05, 0x78. The header is copied whole, so len must be at least
// 20. The header checksum stays zero.
std::vector<uint8_t> datagram(size_t len) {
  std::vector<uint8_t> d(len, 0x5a);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 1, 0, 0, 64, 17,
                            0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(d.data(), head, sizeof head);
  return d;
}

// Shared by all three link types: only the next hop differs, so the figures vary with the family's
// output path and the datagram size.
void time_sends(benchmark::State &st, struct rnh *nh, size_t len) {
  std::vector<uint8_t> d = datagram(len);
  for (auto _ : st) {
    // A new packet is needed on each pass because the send hands the previous one to a device that
    // frees it.
    struct mbuf *m = m_devget(d.data(), static_cast<int>(d.size()), 0, 0, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    // The 2 is the same address family number the units put in ifr_af when they add the family.
    int e = nh->rnh_output(nh, m, 2);
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // A refused send returns early and would look fast, so the run is marked as failed instead of
    // being reported as a time.
    if (e != 0) st.SkipWithError("not sent");
  }
}

// The baseline reuses one output buffer for all passes and allocates nothing inside the timed
// span. The header bytes are filler, since only their count hl matters.
void time_memcpy(benchmark::State &st, size_t hl, size_t len) {
  std::vector<uint8_t> d = datagram(len);
  std::vector<uint8_t> hdr(hl, 0x18), out(hl + len);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    memcpy(out.data(), hdr.data(), hl);
    memcpy(out.data() + hl, d.data(), d.size());
    // The output is never read, so without these two barriers the compiler could drop the copies.
    // They sit before the second clock reading so that the stores fall inside the measured span.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

// ---- frame relay: a point-to-point unit with a 2-byte DLCI (4-byte header) ----

struct fr_unit {
  // The unit points at dev and ifl_add is given the addresses of both, so this object must stay in
  // place once built. The benchmark keeps it static for that reason.
  ifd_t dev{};
  ifl_t unit{};
  iff_t *fam = nullptr;
  struct rnh *nh = nullptr;
  // The order matters: kernel pieces first, then the device and unit fields, then ifl_add, the
  // DLCI, the family and last the next hop, which needs the family. On failure nh stays null, and
  // the benchmark tests for that.
  fr_unit() {
    start_kernel();
    snprintf(dev.ifd_name, IFD_NAMELEN, "fr-0/0/0");
    dev.ifd_index = 960;
    dev.ifd_mtu = 4474;
    dev.ifd_ops.output = null_device;
    unit.ifl_index = 960;
    unit.ifl_dev = &dev;
    unit.ifl_status = IFLS_P2P;
    ifl_add(&dev, &unit);
    const uint8_t dlci[4] = {0x18, 0x41, 0, 0};
    uint32_t w;
    // Copying the bytes keeps them in memory order whatever the byte order of the host.
    memcpy(&w, dlci, 4);
    (void)frunits::set_unit_dlci(&unit, w);
    iffconfig_req r{};
    r.ifr_af = 2;
    if (in_fr_iffconfig(&unit, nullptr, IFOP_ADD, &r, &fam, nullptr) == 0)
      (void)inframe_nhrequest(nullptr, fam, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh);
  }
};

void BM_FrameRelay(benchmark::State &st, size_t len) {
  // Built on the first call and shared by both datagram sizes and by repeated runs, so index 960
  // is added only once.
  static fr_unit u;
  if (u.nh == nullptr) {
    st.SkipWithError("no frame-relay family");
    return;
  }
  time_sends(st, u.nh, len);
}

void BM_FrameRelayMemcpy(benchmark::State &st, size_t len) { time_memcpy(st, 4, len); }

// ---- ATM: a point-to-point LLC/SNAP unit (4-byte VC header, 8-byte LLC/SNAP) ----

struct atm_unit {
  ifd_t dev{};
  ifl_t unit{};
  iff_t *fam = nullptr;
  struct rnh *nh = nullptr;
  // Follows the order of fr_unit, but the circuit is written straight into the unit (cookie and
  // ready-made VC header) before ifl_add, instead of through a setter call.
  atm_unit() {
    start_kernel();
    dev.ifd_index = 961;
    dev.ifd_mtu = 4482;
    dev.ifd_ops.output = null_device;
    dev.ifd_atm_ops = &atmtest::driver_ops;
    unit.ifl_index = 961;
    unit.ifl_dev = &dev;
    unit.ifl_encap = IN_ATM_ENCAP_SNAP;
    unit.ifl_status = IN_ATM_IFL_P2P;
    unit.ifl_atm_cookie = 0x00010020;
    const uint8_t vchdr[4] = {0x02, 0x01, 0x00, 0x20};
    memcpy(unit.ifl_atm_vchdr, vchdr, 4);
    ifl_add(&dev, &unit);
    iffconfig_req r{};
    r.ifr_af = 2;
    if (in_atm_iffconfig(&unit, nullptr, IFOP_ADD, &r, &fam, nullptr) == 0)
      (void)in_atm_nhrequest(nullptr, fam, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh);
  }
};

void BM_AtmSnap(benchmark::State &st, size_t len) {
  // One unit serves both sizes, as in BM_FrameRelay.
  static atm_unit u;
  if (u.nh == nullptr) {
    st.SkipWithError("no ATM family");
    return;
  }
  time_sends(st, u.nh, len);
}

// 12 is the 4-byte VC header plus the 8-byte LLC/SNAP header, so the 1,400-byte case copies 1,412
// bytes.
void BM_AtmSnapMemcpy(benchmark::State &st, size_t len) { time_memcpy(st, 12, len); }

// ---- PPP: a point-to-point unit without compressions (4-byte header) ----

struct ppp_unit {
  ifd_t dev{};
  ifl_t unit{};
  iff_t *fam = nullptr;
  struct rnh *nh = nullptr;
  // The encapsulation is a property of the device here and is set before the family is added. No
  // circuit number is needed, and the next hop comes from the unnumbered request.
  ppp_unit() {
    start_kernel();
    snprintf(dev.ifd_name, IFD_NAMELEN, "se-0/0/0");
    dev.ifd_index = 962;
    dev.ifd_mtu = 4474;
    dev.ifd_encap = 4;  // PPP
    dev.ifd_ops.output = null_device;
    unit.ifl_index = 962;
    unit.ifl_dev = &dev;
    unit.ifl_status = IFLS_P2P;
    ifl_add(&dev, &unit);
    iffconfig_req r{};
    r.ifr_af = 2;
    if (in_sppp_iffconfig(&unit, nullptr, IFOP_ADD, &r, &fam, nullptr) == 0)
      (void)in_sppp_unnum_nexthop(nullptr, fam, 2, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh);
  }
};

void BM_Ppp(benchmark::State &st, size_t len) {
  static ppp_unit u;
  if (u.nh == nullptr) {
    st.SkipWithError("no PPP family");
    return;
  }
  time_sends(st, u.nh, len);
}

void BM_PppMemcpy(benchmark::State &st, size_t len) { time_memcpy(st, 4, len); }

}  // namespace

// UseManualTime makes the library report the values given to SetIterationTime; otherwise building
// each packet would count too. Each kernel entry is followed by a memcpy entry of the same size,
// to be read as a pair.
BENCHMARK_CAPTURE(BM_FrameRelay, fr64, 64)->Name("frame_relay_64/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameRelayMemcpy, fr64, 64)->Name("frame_relay_64/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameRelay, fr1400, 1400)->Name("frame_relay_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_FrameRelayMemcpy, fr1400, 1400)->Name("frame_relay_1400/memcpy")->UseManualTime();

BENCHMARK_CAPTURE(BM_AtmSnap, atm64, 64)->Name("atm_snap_64/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_AtmSnapMemcpy, atm64, 64)->Name("atm_snap_64/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_AtmSnap, atm1400, 1400)->Name("atm_snap_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_AtmSnapMemcpy, atm1400, 1400)->Name("atm_snap_1400/memcpy")->UseManualTime();

BENCHMARK_CAPTURE(BM_Ppp, ppp64, 64)->Name("ppp_64/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_PppMemcpy, ppp64, 64)->Name("ppp_64/memcpy")->UseManualTime();
BENCHMARK_CAPTURE(BM_Ppp, ppp1400, 1400)->Name("ppp_1400/kernel")->UseManualTime();
BENCHMARK_CAPTURE(BM_PppMemcpy, ppp1400, 1400)->Name("ppp_1400/memcpy")->UseManualTime();

HALVERN_BENCH_MAIN()
