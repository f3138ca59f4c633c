// Two booted kernels facing each other across an ATM line. Each board's
// NIC 0 is one end of a Unix datagram pair whose other end is an engine
// stand-in in this test (tests/peer), as for the serial boot test: the
// kernel configures its internal unit and TNP address and an ATM device
// that lives on that engine. The device's driver is the hosted ATM driver
// (atm_test_dev.h): what the ATM layer hands it leaves as TTP link-layer
// output in the line's form, and what the engine hands up in that form
// reaches ATM input behind the device's receive header. The engines join the two ports with the serial wire, whose
// capture the test turns into ATM captures for tshark.
//
// Each kernel has a management unit, path 1 and path 2 (F4 loopback), a
// routed LLC/SNAP unit with F5 loopback and inverse ATMARP on 1.40, a
// PPP-over-ATM unit (LLC) on 1.41, a unit on 2.40 and one on 1.43; both
// IPv4 units carry point-to-point addresses, and the LLC/SNAP unit an IPv6
// family with a point-to-point address too. The kernels ping each other
// and send each other IPv6 datagrams;
// the first asks inverse ATMARP on 1.40 and sends AIS on 1.43 as a cell
// relay does; then the second stops, and the first takes its VCs, unit
// and path down.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "atm_capture.h"
#include "atm_test_dev.h"
#include "boot_in_process.h"
#include "boot_pair.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "ip6_datagrams.h"
#include "net/if_atm.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netinet/in_atm.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "net/route.h"
#include "netpfe/if_pfe_ttp.h"
#include "../support/engine_device.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "serial_engines.h"
#include "sys/kernel.h"
#include "sys/kenv.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRunAtm = 227, kAtmEnd = 228;  // the serial and frame-relay line tests have 218-226
constexpr int kAllDone = 47;
constexpr uint32_t kTnpUnit = 64, kLineUnit = 91;
constexpr uint16_t kAtmDev = 61;
constexpr uint32_t kEngine = 0x10;
constexpr int kWaitSeconds = 30;
constexpr int kCellHdr = 16;       // the device's receive header of a cell
constexpr int kFrameHdr = 8;       // and of a frame
constexpr uint8_t kLlcMark = 0x02; // first byte of a unit's VC header word

// ---- the kernel side ----

int sleeper;
ifd_t atm_dev;

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }
void nap() { (void)tsleep(&sleeper, PZERO, "atmwait", hz / 20 > 0 ? hz / 20 : 1); }

uint32_t vpci(uint16_t vpi, uint16_t vci) { return static_cast<uint32_t>(vpi) << 16 | vci; }

int add_device() {
  snprintf(atm_dev.ifd_name, IFD_NAMELEN, "at-0/0/0");
  atm_dev.ifd_index = kAtmDev;
  atm_dev.ifd_mtu = 4470;
  atm_dev.ifd_media.ifd_link = 8;
  atmtest::settings s;
  s.caps = ATM_CAP_VP_OAM;
  s.frame_hdr = kFrameHdr;
  s.rx_hdr = kCellHdr;
  s.oam = 1;
  s.mode = ATM_MODE_VP;
  s.availbw = 1000000;
  (void)atmtest::attach(&atm_dev, s);
  atm_dev.ifd_ops.iflconfig = atm_iflconfig;
  atm_dev.ifd_ops.iffconfig = atm_iffconfig;
  int e = ift_insert(&ifdevtable, &atm_dev, kAtmDev);
  if (e != 0) return e;
  ifd_add(&atm_dev);
  (void)engine_device::record(&atm_dev, 0, atmtest::wire_input);
  // No engine announced itself: the transport's fallback address is the engine's.
  ttp_output_addr = kEngine;
  return 0;
}

// A point-to-point unit on the VC, its parameters with inverse ATMARP and
// the OAM loopback settings (period 0: none).
ifl_t *add_unit(uint32_t unit, uint32_t index, uint8_t encap, uint32_t vc, uint16_t flags, uint16_t period) {
  std::vector<uint8_t> a(12, 0);
  a[1] = 18;
  a[8] = 37;
  a[10] = 4 + ATM_VC_PARAMS_LEN;
  for (int i = 0; i < 4; i++) a.push_back(static_cast<uint8_t>(vc >> (24 - 8 * i)));
  std::vector<uint8_t> v(ATM_VC_PARAMS_LEN, 0);
  memcpy(&v[ATM_VINFO_FLAGS], &flags, 2);
  memcpy(&v[ATM_VINFO_OAM_PERIOD], &period, 2);
  v[ATM_VINFO_OAM_UP] = 3;
  v[ATM_VINFO_OAM_DOWN] = 5;
  a.insert(a.end(), v.begin(), v.end());
  a[0] = static_cast<uint8_t>(a.size() > 255 ? 255 : a.size());
  tst::unit_request r(atm_dev.ifd_name, unit, index);
  struct ifl_encap_rec enc = {0, 0, encap};
  r.req.ilr_addr = reinterpret_cast<struct sockaddr *>(a.data());
  r.req.ilr_status = IN_ATM_IFL_P2P;
  r.req.ilr_encap = &enc;
  ifl_t *l = nullptr;
  char name[16];
  snprintf(name, sizeof name, "unit%u", unit);
  result(name, r.run(IFOP_ADD, &l));
  return l;
}

// The IPv4 family with the addresses local and dst (host order).
void add_inet(ifl_t *l, uint32_t local, uint32_t dst) {
  // The routed header word goes in front of every frame of the family.
  const uint32_t c = l->ifl_atm_rxcookie;
  const uint8_t w[4] = {kLlcMark, static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                        static_cast<uint8_t>(c)};
  memcpy(l->ifl_atm_vchdr, w, 4);
  char name[24];
  tst::family_request f(atm_dev.ifd_name, l->ifl_subunit, AF_INET);
  snprintf(name, sizeof name, "family%u", l->ifl_subunit);
  result(name, f.run(IFOP_ADD));
  tst::addr_request a(atm_dev.ifd_name, l->ifl_subunit, AF_INET, 32);
  uint32_t nd = htonl(dst), nl = htonl(local);
  a.req.iar_items[0] = {32, &nd};
  a.req.iar_items[1] = {32, &nl};
  snprintf(name, sizeof name, "address%u", l->ifl_subunit);
  result(name, a.run(IFOP_ADD));
}

struct vpci_node *node(uint32_t vc) {
  struct vpci_node *vn = nullptr;
  return atm_vpci_find(&atm_dev, vc, nullptr, &vn, 1) != nullptr ? vn : nullptr;
}
bool vc_up(const struct vpci_node *vn) { return vn != nullptr && (vn->vn_flags & ATM_VN_UP); }
uint32_t oamstat(const struct vpci_node *vn, int which) { return vn != nullptr ? vn->vn_oamstats[2 * which] : 0; }

// Naps until done() holds or the wait runs out; whether it held.
template <typename F>
bool wait_for(F done, int seconds = kWaitSeconds) {
  for (int t = 0; t < seconds * 20; t++) {
    if (done()) return true;
    nap();
  }
  return done();
}

// An ICMP echo request from `src` to `dst` (host order), through IPv4 output.
int send_echo(uint32_t src, uint32_t dst, uint16_t seq) {
  uint8_t p[84] = {0x45, 0, 0, sizeof p, 0, 0, 0, 0, 64, 1};
  for (int i = 0; i < 4; i++) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  p[20] = 8;
  p[24] = 0x43;
  p[27] = static_cast<uint8_t>(seq);
  uint32_t sum = 0;
  for (size_t i = 20; i < sizeof p; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[22] = static_cast<uint8_t>(~sum >> 8);
  p[23] = static_cast<uint8_t>(~sum);
  struct mbuf *m = m_devget(p, sizeof p, 0, 0, nullptr);
  return m != nullptr ? ip_output(m, rt_table_get(AF_INET, 0), nullptr, 0, nullptr) : ENOBUFS;
}

// Three echoes each way over one subnet; the replies this kernel got.
long ping(uint32_t local, uint32_t peer) {
  const uint32_t before = icmpstat.icps_inhist[0];
  int sent = 0;
  for (uint16_t seq = 1; seq <= 3; seq++) sent += send_echo(local, peer, seq) == 0;
  (void)wait_for([&] { return icmpstat.icps_inhist[0] - before >= 3; }, 3);
  if (sent != 3) return -sent - 100;
  return static_cast<long>(icmpstat.icps_inhist[0] - before);
}

const uint32_t kSnapAddr[2] = {0x0a090901, 0x0a090902}, kPppAddr[2] = {0x0a090801, 0x0a090802};
constexpr unsigned kNet6 = 0x63;  // 2001:db8:63::<end + 1>

// The IPv6 family of a unit with the point-to-point address of this end
// towards the other; the family, NULL when a step failed.
iff_t *add_inet6(ifl_t *l, unsigned end) {
  iff_t *family = nullptr;
  {
    tst::bracket b(RTCB_TYPE_IFF, IFOP_ADD);
    tst::family_request f(atm_dev.ifd_name, l->ifl_subunit, IF_AF_INET6);
    result("inet6", f.run(IFOP_ADD, &family));
  }
  if (family == nullptr) return nullptr;
  uint8_t local[16], dst[16];
  ip6_datagrams::address(kNet6, end + 1, local);
  ip6_datagrams::address(kNet6, 2 - end, dst);
  tst::addr_request a(atm_dev.ifd_name, l->ifl_subunit, IF_AF_INET6, 128);
  a.req.iar_items[0] = {128, dst};
  a.req.iar_items[1] = {128, local};
  result("address6", a.run(IFOP_ADD));
  return family;
}

// Three IPv6 datagrams to the other end, and what IPv6 input here got of
// the other end's.
void exchange6(iff_t *family, unsigned end) {
  uint8_t src[16], dst[16];
  ip6_datagrams::address(kNet6, end + 1, src);
  ip6_datagrams::address(kNet6, 2 - end, dst);
  int sent = 0;
  for (unsigned seq = 1; seq <= 3; seq++) sent += ip6_datagrams::send(family, src, dst, 100 + 100 * end, seq) == 0;
  result("sent6", sent);
  (void)wait_for([] { return ip6_datagrams::got().count >= 3; }, 5);
  const ip6_datagrams::received got = ip6_datagrams::got();
  result("got6", got.count);
  result("rcvif6", got.last_rcvif);
  result("len6", got.last_len);
  result("src6", got.last_src[15] | got.last_src[5] << 8);
  result("dst6", got.last_dst[15] | got.last_dst[5] << 8);
}

int run_atm(struct thread *, void *) {
  char which[8] = {};
  (void)getenv_string("atmboot.end", which, sizeof which);
  const int i = which[0] == '1' ? 1 : 0;
  qrv_cap_p->master_copy = 1;
  qrv_cap_p->not_lcc_master = 1;
  qrv_cap_p->peer_master = 1;
  result("tnp", tst::configure_tnp_unit("em0", kTnpUnit, TNP_NODE_RE0));
  result("device", add_device());
  // The management unit (ILMI off), path 1 and path 2 with F4 loopback,
  // then the units on their circuits.
  ifl_t *mgmt = add_unit(ATM_ILMI_UNIT, kLineUnit + 4, 0, vpci(0, 16), 0, 0);
  struct atmvp *path = nullptr;
  for (uint16_t vpi : {1, 2}) {
    struct atmvp_req pr{};
    pr.vpi = vpi;
    if (vpi == 2) {
      pr.flags = ATMVP_OAM;
      const uint16_t period = 1;
      memcpy(pr.oam, &period, 2);
      pr.oam[2] = 3;
      pr.oam[3] = 5;
    }
    result(vpi == 1 ? "path1" : "path2", atm_vpconfig(&atm_dev, IFOP_ADD, &pr, &path));
  }
  ifl_t *snap = add_unit(1, kLineUnit, IN_ATM_ENCAP_SNAP, vpci(1, 40), ATM_VF_INATMARP, 1);
  ifl_t *ppp = add_unit(2, kLineUnit + 1, IN_ATM_ENCAP_PPP_LLC, vpci(1, 41), 0, 0);
  ifl_t *onpath = add_unit(3, kLineUnit + 2, IN_ATM_ENCAP_SNAP, vpci(2, 40), 0, 0);
  ifl_t *relay = add_unit(4, kLineUnit + 3, IN_ATM_ENCAP_SNAP, vpci(1, 43), 0, 0);
  if (snap == nullptr || ppp == nullptr || onpath == nullptr || relay == nullptr || mgmt == nullptr) return 0;
  add_inet(snap, kSnapAddr[i], kSnapAddr[1 - i]);
  add_inet(ppp, kPppAddr[i], kPppAddr[1 - i]);
  iff_t *snap6 = add_inet6(snap, static_cast<unsigned>(i));
  struct vpci_node *vs = node(vpci(1, 40)), *vf = node(vpci(2, ATM_F4_VCI)), *vr = node(vpci(1, 43)),
                   *vp2 = node(vpci(2, 40));
  result("f4_chan", vf != nullptr && (vf->vn_chan_flag & ATM_F4_CHAN));
  // F5 and F4 loopback come up once the far end answers.
  result("loop_up", wait_for([&] {
           return oamstat(vs, ATM_OAMST_LOOP_RX) >= 3 && oamstat(vf, ATM_OAMST_LOOP_RX) >= 3 && vc_up(vs) &&
                  vc_up(vf) && vc_up(vp2) && !(snap->ifl_status & 0x1);
         }));
  result("snap_pings", ping(kSnapAddr[i], kSnapAddr[1 - i]));
  result("ppp_pings", ping(kPppAddr[i], kPppAddr[1 - i]));
  // The unit's VC keeps the IPv6 subnet's next hop beside the IPv4 one.
  result("vc_nh6", vs != nullptr && vs->vn_nh6 != nullptr && vs->vn_nh6 != vs->vn_nh);
  if (snap6 != nullptr) exchange6(snap6, static_cast<unsigned>(i));
  if (i == 1) {
    // AIS from the first kernel draws RDI from this one; then this kernel
    // stops answering.
    result("ais_rx", wait_for([&] { return oamstat(vr, ATM_OAMST_AIS_RX) >= 1; }));
    result("rdi_tx", oamstat(vr, ATM_OAMST_RDI_TX));
    result("arp_answered", vs != nullptr ? vs->vn_arpstats[ATM_ARPST_ANSWERED] : -1);
    result("arp_replies", vs != nullptr ? vs->vn_arpstats[ATM_ARPST_REPLIES] : -1);
    result("loop_rx", oamstat(vs, ATM_OAMST_LOOP_RX) >= 3);

    wait_for([] { return false; }, 2);
    return 0;
  }
  // An inverse ATMARP request on 1.40, as a daemon's socket would send it.
  const uint8_t arp[] = {0x00, 0x01, 0x00, 0x28, 0, 0, 0, 0,  // channel prefix
                         0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06, 0x00, 0x13, 0x08, 0x00, 0x00, 0x00,
                         0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 10, 9, 9, 1};
  // The reply comes back to inverse ATMARP here, which answers requests
  // only and counts it as another operation.
  const uint32_t others = vs->vn_arpstats[ATM_ARPST_BADOP];
  struct mbuf *m = m_devget(arp, sizeof arp, 0, 0, nullptr);
  result("arp_sent", m != nullptr ? atm_dev.ifd_ops.output(&atm_dev, m) : ENOBUFS);
  result("arp_reply", wait_for([&] { return vs->vn_arpstats[ATM_ARPST_BADOP] > others; }, 3));
  // AIS on 1.43 as a cell relay sends it downstream.
  relay->ifl_encap = 32;
  result("ais_sent", atm_send_oamcell(vr, ATM_OAM_AIS) > 0);
  relay->ifl_encap = IN_ATM_ENCAP_SNAP;
  result("rdi_rx", wait_for([&] { return oamstat(vr, ATM_OAMST_RDI_RX) >= 1; }, 5));
  // The second kernel stops: the fifth unanswered loopback takes the VCs
  // down, and the unit without an up VC goes hard down.
  const auto path_up = [&] { return path != nullptr && (path->avp_flags & ATMVP_UP); };
  result("far_down", wait_for([&] { return !vc_up(vs) && !path_up(); }));
  result("hard_down", (snap->ifl_status & 0x1) != 0);
  result("path_down", !path_up());
  result("path_vc_down", !vc_up(vp2));
  return 0;
}

int atm_end(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void atm_node_main() {
  usys::call(kRunAtm, {});
  usys::call(kAtmEnd, {});
}

void install(void *) {
  hosted_program_register("atmnode", atm_node_main);
  sysent[kRunAtm] = {0, run_atm, 0};
  sysent[kAtmEnd] = {0 | SYF_MPSAFE, atm_end, 0};
}
SYSINIT(atm_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the test side ----

using boot_pair::count;
using boot_pair::line_run;

bool boot(line_run *out) {
  boot_pair::pair_spec spec;
  spec.program = "atmnode";
  spec.end_variable = "atmboot.end";
  spec.name = "atm_boot";
  spec.wait_seconds = kWaitSeconds;
  spec.line.engine_addr = kEngine;
  spec.line.kernel_addr = TNP_NODE_RE0;
  spec.line.dev_index = kAtmDev;
  spec.line.unit_index = kLineUnit;
  spec.line.linktype = 147;  // the line's own form, turned into ATM captures below
  return boot_pair::boot(spec, out);
}

// ---- the line's capture as ATM captures ----

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path) {
  bytes b;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
  }
  return b;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The records of a capture file.
std::vector<bytes> records(const bytes &f) {
  std::vector<bytes> out;
  for (size_t at = 24; at + 16 <= f.size();) {
    const uint32_t n = le32(&f[at + 8]);
    if (at + 16 + n > f.size()) break;
    out.emplace_back(f.begin() + static_cast<long>(at + 16), f.begin() + static_cast<long>(at + 16 + n));
    at += 16 + n;
  }
  return out;
}

// Frames with the VPI/VCI pseudo-header (LLC traffic), cells as ERF ATM
// cell records.
void split(const std::vector<bytes> &line, std::vector<bytes> *frames, std::vector<bytes> *cells) {
  for (const bytes &r : line) {
    if (r.size() < 4) continue;
    if (r[0] == 1) {
      cells->push_back(atmcap::erf_cell(r.data() + 4, r.size() - 4));
    } else {
      bytes s = {0x02, r[1], r[2], r[3]};
      s.insert(s.end(), r.begin() + 4, r.end());
      frames->push_back(s);
    }
  }
}


TEST(atm_boot, TwoKernelsKeepLoopbackUpAnswerEachOtherAndTheSurvivorGoesHardDown) {
  line_run run;
  if (!boot(&run)) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  ASSERT_TRUE(run.o.bound);
  for (int i = 0; i < 2; i++) {
    const testboot::run &r = run.r[i];
    SCOPED_TRACE(i == 0 ? "first kernel" : "second kernel");
    ASSERT_EQ(r.exit_code, kAllDone) << r.console;
    for (const char *step : {"tnp", "device", "unit1", "unit2", "unit3", "unit4", "unit32767", "path1", "path2",
                             "family1", "family2", "address1", "address2"})
      EXPECT_EQ(r.result(step), 0) << step << ": " << r.console;
    EXPECT_EQ(r.result("f4_chan"), 1);
    EXPECT_EQ(r.result("loop_up"), 1) << r.console;
    EXPECT_EQ(r.result("snap_pings"), 3) << r.console;
    // IPv4 over PPP waits for LCP and IPCP, which no daemon opens here:
    // the far end keeps the frames from IPv4 input.
    EXPECT_EQ(r.result("ppp_pings"), 0) << r.console;
    EXPECT_EQ(r.result("inet6"), 0) << r.console;
    EXPECT_EQ(r.result("address6"), 0) << r.console;
    EXPECT_EQ(r.result("vc_nh6"), 1);
    EXPECT_EQ(r.result("sent6"), 3) << r.console;
    EXPECT_EQ(r.result("got6"), 3) << r.console;
    EXPECT_EQ(r.result("rcvif6"), static_cast<long>(kLineUnit)) << "the LLC/SNAP unit";
    EXPECT_EQ(r.result("len6"), 200 - 100 * i) << "the other end's datagrams";
    EXPECT_EQ(r.result("src6"), static_cast<long>(kNet6 << 8) + 2 - i);
    EXPECT_EQ(r.result("dst6"), static_cast<long>(kNet6 << 8) + 1 + i);
  }
  const testboot::run &a = run.r[0], &b = run.r[1];
  EXPECT_EQ(a.result("arp_sent"), 0);
  EXPECT_EQ(a.result("arp_reply"), 1) << a.console;
  EXPECT_EQ(b.result("arp_answered"), 1) << b.console;
  EXPECT_EQ(b.result("arp_replies"), 1);
  EXPECT_EQ(b.result("loop_rx"), 1);
  EXPECT_EQ(a.result("ais_sent"), 1);
  EXPECT_EQ(b.result("ais_rx"), 1) << b.console;
  EXPECT_GE(b.result("rdi_tx"), 1);
  EXPECT_EQ(a.result("rdi_rx"), 1) << a.console;
  EXPECT_EQ(a.result("far_down"), 1) << a.console;
  EXPECT_EQ(a.result("hard_down"), 1);
  EXPECT_EQ(a.result("path_down"), 1);
  EXPECT_EQ(a.result("path_vc_down"), 1);
  // The path's VCs, its F4 VC among them, go down for the cause the path
  // went down for.
  EXPECT_EQ(count(a.console, "Loopback cell ceased: marking vci 2.40 DOWN"), 1u) << a.console;
  EXPECT_EQ(count(a.console, "Loopback cell ceased: marking vci 2.4 DOWN"), 1u) << a.console;

  const bytes cap = read_file(run.capture);
  unlink(run.capture.c_str());
  if (system("command -v tshark >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  std::vector<bytes> frames, cells;
  split(records(cap), &frames, &cells);
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(cells.empty());
  const bytes frame_file = atmcap::pcap_file(atmcap::linktype_sunatm, frames);
  const bytes cell_file = atmcap::pcap_file(atmcap::linktype_erf, cells);
  // One line a frame or cell, each behind a newline.
  const std::string f =
      "\n" + atmcap::tshark(frame_file, "-T fields -e atm.vci -e frame.protocols -e icmp.type -e arp.opcode "
                                        "-e arp.src.proto_ipv4 -e arp.dst.proto_ipv4");
  EXPECT_EQ(count(f, "\n40\tatm:llc:ip:icmp:data\t8\t\t\t\n"), 6u) << "echo requests both ways\n" << f;
  EXPECT_EQ(count(f, "\n40\tatm:llc:ip:icmp:data\t0\t\t\t\n"), 6u) << "and their replies\n" << f;
  EXPECT_EQ(count(f, "\n41\tatm:llc:osi:ppp:ip:icmp:data\t8\t\t\t\n"), 6u) << f;
  EXPECT_EQ(count(f, "\n40\tatm:llc:arp:atmarp\t\t8\t10.9.9.1\t\n"), 1u) << "the inverse ATMARP request\n" << f;
  EXPECT_EQ(count(f, "\n40\tatm:llc:arp:atmarp\t\t9\t10.9.9.2\t10.9.9.1\n"), 1u)
      << "and its reply with the far end's address\n" << f;
  // IPv6 in RFC 2684 LLC/SNAP, Ethertype 0x86DD, both ways.
  const std::string f6 =
      "\n" + atmcap::tshark(frame_file, "-Y ipv6 -T fields -E separator=, -e atm.vci -e frame.protocols -e llc.type "
                                         "-e ipv6.src -e ipv6.dst -e ipv6.plen");
  EXPECT_EQ(count(f6, "\n40,atm:llc:ipv6:data,0x86dd,2001:db8:63::1,2001:db8:63::2,60\n"), 3u) << f6;
  EXPECT_EQ(count(f6, "\n40,atm:llc:ipv6:data,0x86dd,2001:db8:63::2,2001:db8:63::1,160\n"), 3u) << f6;
  const std::string c =
      "\n" + atmcap::tshark(cell_file, "-T fields -e atm.vci -e atm.aal_oamcell.type -e atm.aal_oamcell.type.fm");
  EXPECT_GE(count(c, "\n40\t1\t8\n"), 6u) << "F5 loopback both ways\n" << c;
  EXPECT_GE(count(c, "\n4\t1\t8\n"), 6u) << "F4 loopback both ways\n" << c;
  EXPECT_EQ(count(c, "\n43\t1\t0\n"), 1u) << "the AIS\n" << c;
  EXPECT_GE(count(c, "\n43\t1\t1\n"), 1u) << "the RDI it drew\n" << c;
  for (const bytes *file : {&frame_file, &cell_file}) {
    const std::string expert = atmcap::tshark(*file, "-q -z expert,warn");
    EXPECT_EQ(count(expert, "Malformed"), 0u) << expert;
    EXPECT_EQ(count(expert, "Warning"), 0u) << expert;
  }
}

}  // namespace
