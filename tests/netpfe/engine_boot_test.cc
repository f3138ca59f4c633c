// A booted hosted kernel, routing engine 0 of its chassis, with a
// forwarding engine on its internal Ethernet segment: the engine test peer
// as a process of its own on the frame port of em0. The engine connects to
// the kernel's peer listener, announces itself as the forwarding engine of
// slot 0 and prints every sub-message it is sent, as its own decoders read
// it, every TTP packet and the other frames on its segment.
//
// The kernel's init is a routing daemon: for each kind of engine device it
// can name (one row of a table) it writes the device, a unit, an IPv4
// family with an address and a route over the unit to its routing socket;
// the kernel sends a frame out of the unit and the daemon a datagram over
// the route; the daemon deletes it all again. Kinds whose requests are
// refused show the refusal. The engine must have been sent each object,
// the packets must have reached it over TTP (a demultiplexing unit's as
// frames of the Ethernet unit under it), the transport must have
// refused nothing, and a row run a second time must leave the kernel's
// malloc types and zones as it found them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot_daemon.h"
#include "boot_in_process.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifopt_demux_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "net/raw_if.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_ci.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_demux.h"
#include "netpfe/if_sa.h"
#include "netpfe/if_rlsq.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "nettnp/tnp.h"
#include "nettnp/ttp.h"
#include "platform/qrv_re.h"
#include "platform/qrv_syscaps.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"
#include "vm/uma_int.h"

extern "C" int ifd_output(ifd_t *ifd, struct mbuf *m);

namespace engine_boot {
namespace {

constexpr int32_t kRun = 240, kEnd = 241, kReport = 242, kSend = 243, kNap = 244, kCounters = 245, kMark = 246,
                  kLeaks = 247;
constexpr int32_t kSocket = 97, kSendto = 133;
constexpr int32_t kSeqpacket = 5, kDgram = 2, kClose = 6;
constexpr int kAllDone = 46;
constexpr uint32_t kTnpUnit = 64;
constexpr int kWaitSeconds = 20;
// The engine: a forwarding engine of slot 0 (component 16), of the type
// the kernel's own module registers.
constexpr uint32_t kEngineAddr = 0x10, kEngineType = PFE_PEER_TYPE_FWDD;

using boot_daemon::request_hdr;
using boot_daemon::result;

int sleeper;

constexpr uint8_t kEncapPpp = 4;

// One kind of engine device the daemon makes, and the answers it is
// given where a request is refused. A refused device, unit or family
// ends the steps that stand on it.
struct kind_row {
  const char *name;
  uint16_t port_type;
  uint8_t slot, pic;
  bool sends;             // its output is the packet transport's own
  uint8_t link_type = 0;  // the enable change names it
  bool tunnel_unit = false;  // its units name their tunnel's ends
  int want_add = 0, want_enable = 0, want_ifl = 0, want_iff = 0;
  // The family the driver gives each unit itself, and the unit it makes
  // with the device: the daemon deletes them too.
  uint8_t driver_af = 0;
  uint32_t driver_unit = 0;
  uint32_t family_mtu = 1500;  // 0: the driver's own
  int want_rt = 0;
  int want_udp = 0;  // the datagram over the route
  uint8_t encap = 0;  // the enable change names it
  // Its units sit on a unit of em0, named in their requests, and their
  // packets leave as em0's frames on the engine's segment.
  bool on_ethernet = false;
  // Its route names the unit and no gateway: a tunnel's far end is no
  // neighbour to resolve.
  bool route_on_unit = false;
};
constexpr kind_row kRows[] = {
    {"sp-0/0/0", 53, 0, 0, true},                   // services card
    {"mo-0/1/0", 38, 0, 1, true},                   // monitoring card
    {"gi-0/0/0", 55, 0, 0, true},                   // mobile gateway card
    {"cp-0/0/0", 56, 0, 0, true},                   // flow collector
    {"ap-0/0/0", 58, 0, 0, true},                   // flow aggregator
    {"dfc-0/0/0", 71, 0, 0, true},                  // dynamic flow capture
    {"ae0", AE_PORTTYPE_AE, 255, 0, false},  // aggregated Ethernet: no member link to carry a frame
    {"reth0", AE_PORTTYPE_AE, 255, 0, false},  // redundant Ethernet: no member either
    {"fab0", AE_PORTTYPE_FAB, 255, 0, false},  // fabric bundle
    // Container and services bundles: their members carry their frames;
    // their units come with an encapsulation (PPP).
    {"ci0", CI_PORTTYPE, 255, 0, false, 0, false, 0, 0, 0, 0, 0, 0, 1500, 0, 0, kEncapPpp},
    {"as0", SA_PORTTYPE, 255, 0, false, 0, false, 0, 0, 0, 0, 0, 0, 1500, 0, 0, kEncapPpp},
    // Encryption card: its units name their tunnel's ends, its families
    // take the unit's MTU less what encryption adds, and its routes go
    // over the unit. With no SA bound the unit and its next hops stay down.
    {.name = "es-0/2/0", .port_type = 31, .slot = 0, .pic = 2, .sends = true, .tunnel_unit = true, .family_mtu = 0,
     .want_udp = ENETDOWN, .route_on_unit = true},
    // Tunnel card: GRE and IP-in-IP devices, whose packets the kernel's
    // tunnel layer encapsulates: no frame is handed to their device.
    {"gr-0/3/0", 13, 0, 3, false, 0, true},
    {"ip-0/3/0", 13, 0, 3, false, 0, true},
    // The two link-services port types: the multilink driver that makes
    // their devices is outside this system, so no name takes them.
    {"lsq-0/3/0", 64, 0, 3, false, 0, false, EINVAL},
    {"lsq-0/3/1", 73, 0, 3, false, 0, false, EINVAL},
    // Demultiplexing device: its unit names the Ethernet unit it sits on.
    {.name = "demux0", .port_type = IF_PFE_DEMUX_PORTTYPE, .slot = IF_PFE_DEMUX_NIC, .pic = 0, .sends = false,
     .on_ethernet = true},
    // A line card's bridging device: it makes its own unit, and each unit
    // its own bridging family, and takes no other.
    {"lc-0/1/0", 87, 0, 1, false, 0, false, 0, 0, 0, EPROTONOSUPPORT, 50, 32769},
    // The link-services bundle: its media layer is outside this system.
    {"rlsq0", IFDP_RLSQ, 255, 0, false, 0, false, ENODEV},
    // TDM link types: a TDM unit's state lives in a port context that the
    // card's own code, loaded apart from the kernel, installs on the PIC.
    // With none the change cannot set up the unit cookies and is refused,
    // and so is a unit.
    {"es-0/2/1", 31, 0, 2, false, 73, true, 0, EBADF, ENOMEM},
    {"es-0/2/2", 31, 0, 2, false, 74, true, 0, EBADF, ENOMEM},
};
constexpr int kNumRows = sizeof kRows / sizeof kRows[0];
// The packets the rows' units send, frames and datagrams, in one run.
constexpr int kPacketsSent = [] {
  int n = 0;
  for (const kind_row &k : kRows)
    if (k.sends && k.want_add == 0 && k.want_ifl == 0 && k.want_iff == 0) n += k.want_udp == 0 ? 2 : 1;
  return n;
}();
// ---- the kernel side ----

struct pfe_peer *online_engine() {
  struct pfe_peer *p = pfe_peer_lookup(kEngineType, 0);
  return p != nullptr && p->peer_state == PFE_MGMT_STATE_ONLINE ? p : nullptr;
}

// This engine is the master routing engine; then the forwarding engine
// connects and goes online. 1 when it did.
int run(struct thread *td, void *) {
  result("configure", tst::configure_tnp_unit("em0", kTnpUnit, TNP_NODE_RE0));
  tnp_master_re = 1;
  qrv_failover_state = 0;
  qrv_update_system_state();
  result("ttp_capable", qrv_cap_p->master_copy);
  int waited = 0;
  for (; waited < kWaitSeconds * hz && online_engine() == nullptr; waited++)
    (void)tsleep(&sleeper, PZERO, "engwait", 1);
  td->td_retval[0] = online_engine() != nullptr;
  return 0;
}

// A frame out of the unit, as the link layers hand one to the device.
int send_frame(struct thread *td, void *argp) {
  auto *a = static_cast<uint32_t *>(argp);
  ifd_t *ifd = ifd_lookup_index(static_cast<uint16_t>(a[0]));
  struct mbuf *m = ifd != nullptr ? m_gethead(M_NOWAIT, MT_DATA) : nullptr;
  if (m == nullptr) {
    td->td_retval[0] = -ENOENT;
    return 0;
  }
  uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
  frame[59] = static_cast<uint8_t>(a[1]);
  if (m_append(m, sizeof frame, frame) != 1) {
    m_freem(m);
    td->td_retval[0] = -ENOBUFS;
    return 0;
  }
  RAW_IF_OUT_IFL(m) = a[1];
  td->td_retval[0] = -ifd_output(ifd, m);
  return 0;
}

// Lets the engine's proxy deliver what the last requests changed.
int nap(struct thread *td, void *) {
  (void)tsleep(&sleeper, PZERO, "engnap", hz / 5);
  td->td_retval[0] = 0;
  return 0;
}

// What each malloc type and zone holds, by the kernel's own counts.
std::map<std::string, int64_t> in_use() {
  std::map<std::string, int64_t> held;
  for (struct malloc_type *t = kmemstatistics; t != nullptr; t = t->next)
    if (t->stats != nullptr)
      held[std::string("malloc ") + t->short_name] +=
          static_cast<int64_t>(t->stats[0].num_allocs - t->stats[0].num_frees);
  static std::map<std::string, int64_t> *zones;
  zones = &held;
  zone_foreach([](uma_zone_t z) {
    uint64_t allocs = 0, frees = 0;
    uma_zone_sumstat(z, nullptr, &allocs, &frees);
    (*zones)[std::string("zone ") + z->name] += static_cast<int64_t>(allocs - frees);
  });
  return held;
}

std::map<std::string, int64_t> marked;
// Index tables keep the pages they grew; the size-class zones back the
// malloc types counted above, and the allocator's own zones and slab hash
// tables (which grow with a zone's slab count) are its caches.
bool kept_by_design(const std::string &name) {
  for (const char *kept : {"malloc itable", "malloc UMAHash", "zone UMA ", "zone KMAP ENTRY"})
    if (name.rfind(kept, 0) == 0) return true;
  return name.find(" Bucket") != std::string::npos || (name.rfind("zone ", 0) == 0 && isdigit(name[5]));
}

int mark(struct thread *td, void *) {
  marked = in_use();
  td->td_retval[0] = 0;
  return 0;
}

// The number of types and zones that hold more than at the mark; each is
// named on the console.
int leaks(struct thread *td, void *) {
  int grown = 0;
  for (const auto &[name, n] : in_use()) {
    const auto was = marked.find(name);
    const int64_t before = was != marked.end() ? was->second : 0;
    if (n > before && !kept_by_design(name)) {
      printf("engine_boot: %s holds %lld more\n", name.c_str(), static_cast<long long>(n - before));
      grown++;
    }
  }
  td->td_retval[0] = grown;
  return 0;
}

int counters(struct thread *td, void *) {
  result("ttp_sent", static_cast<long>(ttp_stats[TTPS_SENT]));
  result("ttp_refused", static_cast<long>(ttp_stats[TTPS_REFUSED]));
  result("ttp_dev_down", static_cast<long>(ttp_stats[TTPS_DEV_DOWN]));
  result("ttp_no_pfe", static_cast<long>(ttp_stats[TTPS_NO_PFE]));
  result("ttp_nobufs", static_cast<long>(ttp_stats[TTPS_NOBUFS]));
  result("ttp_no_ifl", static_cast<long>(ttp_stats[TTPS_NO_IFL]));
  result("ttp_not_accepted", static_cast<long>(ttp_stats[TTPS_NOT_ACCEPTED]));
  result("listener_errors", static_cast<long>(if_pfe_tnp_listener_stats.pls_errors));
  result("listener_rejects", static_cast<long>(if_pfe_tnp_listener_stats.pls_rejects));
  result("engine_still_online", online_engine() != nullptr);
  td->td_retval[0] = 0;
  return 0;
}


int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

// ---- the routing daemon ----

uint32_t buf;  // user scratch below the stack
constexpr uint32_t kOut = 0x0, kNames = 0x20000;

int32_t at(uint32_t off) { return static_cast<int32_t>(buf + off); }

void put(const std::string &name, int32_t v) {
  uint32_t sp = buf + kNames + 0x800;
  uint32_t n = usys::push_string(&sp, name.c_str());
  usys::call(kReport, {static_cast<int32_t>(n), v});
}



constexpr uint16_t kDevBase = 100;
constexpr uint32_t kUnitBase = 300;
constexpr int32_t kAfInet = 2;
constexpr uint16_t kPicType = 0x0e01;
// The Ethernet unit a demultiplexing unit sits on: em0's, the only one an
// untagged device takes.
constexpr uint8_t kEthName[] = "em0";
constexpr uint32_t kEthUnit = 0;

// A row's device name as the messages carry it, with its NUL.
struct dev_name {
  uint8_t b[32] = {};
  uint32_t len;
  explicit dev_name(int i) : len(static_cast<uint32_t>(strlen(kRows[i].name) + 1)) { memcpy(b, kRows[i].name, len); }
};

// The fields every message about the row's unit 0 carries.
template <typename M>
void name_unit(M *msg, const dev_name &n, int i) {
  msg->ifd_index = static_cast<uint16_t>(kDevBase + i);
  msg->ifl.idx = kUnitBase + static_cast<uint32_t>(i);
  msg->ifd_name = const_cast<uint8_t *>(n.b);
  msg->ifd_name_len = n.len;
}

int32_t pic_request(int fd, uint8_t op, uint8_t pic) {
  struct pic_msg p = {};
  p.hdr = request_hdr(RTM_PIC, op, 1);
  p.addr = pic;  // slot 0
  p.type = kPicType;
  p.flags = 1;  // present
  return boot_daemon::rts_send(fd, RTM_PIC, &p, buf + kOut);
}

int32_t device_request(int fd, uint8_t op, int i) {
  const kind_row &k = kRows[i];
  ifdev_msg d = {};
  d.hdr = request_hdr(5, op, 10);
  d.index = static_cast<uint16_t>(kDevBase + i);
  dev_name n(i);
  d.name = n.b;
  d.name_len = n.len;
  ifmedia media = {};
  media.mtu = 1514;
  media.slot = k.slot;
  media.pic = k.pic;
  media.port_type = k.port_type;
  media.link_type = k.link_type;
  reinterpret_cast<ifmedia_t *>(&media)->ifm_media_link[0] = k.encap;
  if (op == RTM_OP_ADD || (op == RTM_OP_CHANGE && (k.link_type != 0 || k.encap != 0))) {
    d.media = &media;
    d.media_count = 1;
  }
  // A bundle's MAC address, as a link-level address.
  uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x02, 0x00, 0x00, 0x00, 0xae, static_cast<uint8_t>(i)};
  sockaddr_idl mac = {};
  mac.addr = reinterpret_cast<struct sockaddr *>(sdl);
  if (op == RTM_OP_ADD && (k.port_type == AE_PORTTYPE_AE || k.port_type == AE_PORTTYPE_FAB)) {
    d.addr = &mac;
    d.addr_count = 1;
  }
  return boot_daemon::rts_send(fd, 5, &d, buf + kOut);
}

// Unit 0 of the row, or the unit its driver made.
int32_t unit_request(int fd, uint8_t op, int i, uint32_t unit = 0) {
  ifl_msg l = {};
  l.hdr = request_hdr(6, op, 11);
  const dev_name n(i);
  name_unit(&l, n, i);
  l.unit = unit;
  if (unit != 0) l.ifl.idx = 0;
  // A tunnel unit's address record: the outer IPv4 header it sends
  // (loopback at both ends) and the tables of its source and transport.
  uint8_t rec[36] = {36, 18, 1, 0, 0, 0, 0, 0, 131, 0, 20, 4};
  const uint8_t outer[20] = {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  memcpy(rec + 12, outer, sizeof outer);
  sockaddr_idl tunnel = {};
  tunnel.addr = reinterpret_cast<struct sockaddr *>(rec);
  if (op == RTM_OP_ADD && kRows[i].tunnel_unit) {
    l.addr = &tunnel;
    l.addr_count = 1;
  }
  // A demultiplexing unit's options: the unit it sits on and the sources
  // it takes from there, its own subnet.
  struct rts_msg_info demux = {};
  struct if_pfe_demux_options options = {};
  struct rts_msg_info *infos[] = {&demux};
  if (op == RTM_OP_ADD && kRows[i].on_ethernet) {
    options.ifd_name = const_cast<uint8_t *>(kEthName);
    options.ifd_name_len = sizeof kEthName;
    options.unit = kEthUnit;
    options.inet.flags = 1;
    options.inet.count = 1;
    const uint8_t subnet[4] = {10, static_cast<uint8_t>(i + 1), 1, 0};
    memcpy(&options.inet.prefixes[0].addr.addr, subnet, 4);
    options.inet.prefixes[0].plen = 24;
    demux.type = 210;
    demux.u.if_pfe_demux_options = &options;
    l.hdr.info = infos;
    l.hdr.info_count = 1;
  }
  return boot_daemon::rts_send(fd, 6, &l, buf + kOut);
}

int32_t family_request(int fd, uint8_t op, int i, uint8_t af = kAfInet, uint32_t unit = 0) {
  iff_msg f = {};
  f.hdr = request_hdr(7, op, 12);
  f.mtu = kRows[i].family_mtu;
  f.af = af;
  const dev_name n(i);
  name_unit(&f, n, i);
  f.unit = unit;
  if (unit != 0) f.ifl.idx = 0;
  return boot_daemon::rts_send(fd, 7, &f, buf + kOut);
}

int32_t address_request(int fd, uint8_t op, int i) {
  ifa_msg a = {};
  a.hdr = request_hdr(8, op, 13);
  a.plen = 24;
  a.af = kAfInet;
  const dev_name n(i);
  name_unit(&a, n, i);
  uint8_t local[4] = {10, static_cast<uint8_t>(i + 1), 1, 1}, subnet[4] = {10, static_cast<uint8_t>(i + 1), 1, 0};
  a.local = {32, local, 4};
  a.subnet = {24, subnet, 4};
  return boot_daemon::rts_send(fd, 8, &a, buf + kOut);
}

// 192.0.(i+1).0/24 through 10.(i+1).1.2 on the unit, or over the unit.
int32_t route_request(int fd, uint8_t op, int i) {
  const uint8_t prefix[3] = {192, 0, static_cast<uint8_t>(i + 1)}, gw[4] = {10, static_cast<uint8_t>(i + 1), 1, 2};
  return boot_daemon::route_request(fd, op, 14, 0, prefix, 24, RNH_UNICAST, kRows[i].route_on_unit ? nullptr : gw,
                                    kUnitBase + static_cast<uint32_t>(i), buf + kOut);
}

// A datagram to an address behind the row's route, from a socket of the
// daemon's own: it leaves through IP output over the route.
int32_t udp_send(int i) {
  const int fd = usys::call(kSocket, {kAfInet, kDgram, 0});
  if (fd < 0) return fd;
  const uint8_t sin[16] = {16, kAfInet, 0, 9, 192, 0, static_cast<uint8_t>(i + 1), 5};
  const uint8_t payload[8] = {'e', 'n', 'g', 'i', 'n', 'e', 0, static_cast<uint8_t>(i)};
  user_store(buf + kOut, sin, sizeof sin);
  user_store(buf + kOut + 16, payload, sizeof payload);
  const int32_t r = usys::call(kSendto, {fd, at(kOut + 16), sizeof payload, 0, at(kOut), sizeof sin});
  usys::call(kClose, {fd});
  return r < 0 ? r : 0;
}

void engine_daemon_main() {
  buf = (user_esp() - 0x40000) & ~0xfffu;
  const int32_t online = usys::call(kRun, {});
  put("engine_online", online);
  const int fd = usys::call(kSocket, {AF_ROUTE, kSeqpacket, 0});
  put("rtsock", fd < 0 ? fd : 0);
  if (online == 1 && fd >= 0) {
    for (uint8_t pic = 0; pic < 4; pic++) put("pic_add" + std::to_string(pic), pic_request(fd, RTM_OP_ADD, pic));
    // Each row runs twice; what the kernel keeps after a row's first run
    // (tables grown, names kept) is there before its second, which must
    // leave every type and zone as it found them.
    for (int i = 0; i < kNumRows; i++)
      for (const std::string round : {"", "again~"}) {
      const kind_row &k = kRows[i];
      const std::string row = round + k.name;
      usys::call(kMark, {});
      const int32_t added = device_request(fd, RTM_OP_ADD, i);
      put(row + ":ifd_add", added);
      if (added == 0) {
        // The engine reports the device's media up; the daemon enables it.
        usys::call(kNap, {});
        put(row + ":ifd_enable", device_request(fd, RTM_OP_CHANGE, i));
        const int32_t unit = unit_request(fd, RTM_OP_ADD, i);
        put(row + ":ifl_add", unit);
        const int32_t family = unit == 0 ? family_request(fd, RTM_OP_ADD, i) : -1;
        if (unit == 0) put(row + ":iff_add", family);
        if (family == 0) {
          put(row + ":ifa_add", address_request(fd, RTM_OP_ADD, i));
          const int32_t route = route_request(fd, RTM_OP_ADD, i);
          put(row + ":rt_add", route);
          usys::call(kNap, {});
          if (k.sends || k.on_ethernet) {
            put(row + ":send", usys::call(kSend, {static_cast<int32_t>(kDevBase + i), static_cast<int32_t>(kUnitBase + i)}));
            put(row + ":udp", udp_send(i));
          }
          if (route == 0) put(row + ":rt_delete", route_request(fd, RTM_OP_DELETE, i));
          put(row + ":ifa_delete", address_request(fd, RTM_OP_DELETE, i));
          put(row + ":iff_delete", family_request(fd, RTM_OP_DELETE, i));
        }
        if (unit == 0) {
          if (k.driver_af != 0) put(row + ":driver_iff_delete", family_request(fd, RTM_OP_DELETE, i, k.driver_af));
          put(row + ":ifl_delete", unit_request(fd, RTM_OP_DELETE, i));
        }
        if (k.driver_unit != 0) {
          put(row + ":driver_unit_iff_delete", family_request(fd, RTM_OP_DELETE, i, k.driver_af, k.driver_unit));
          put(row + ":driver_unit_delete", unit_request(fd, RTM_OP_DELETE, i, k.driver_unit));
        }
        put(row + ":ifd_delete", device_request(fd, RTM_OP_DELETE, i));
      }
      usys::call(kNap, {});
      put(row + ":leaks", usys::call(kLeaks, {}));
    }
    for (uint8_t pic = 0; pic < 4; pic++)
      put("pic_delete" + std::to_string(pic), pic_request(fd, RTM_OP_DELETE, pic));
    usys::call(kNap, {});
  }
  usys::call(kCounters, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("enginedaemon", engine_daemon_main);
  sysent[kRun] = {0, run, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
  sysent[kReport] = {2 | SYF_MPSAFE, boot_daemon::report, 0};
  sysent[kSend] = {2, send_frame, 0};
  sysent[kNap] = {0, nap, 0};
  sysent[kCounters] = {0, counters, 0};
  sysent[kMark] = {0, mark, 0};
  sysent[kLeaks] = {0, leaks, 0};
}
SYSINIT(engine_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the test process ----

// The engine peer process, its standard output in a file.
struct engine_process {
  pid_t pid = -1;
  std::string out;
};

engine_process start_engine(const std::string &own, const std::string &kernel, const std::string &out) {
  engine_process e;
  e.out = out;
  // Its standard output goes to the file through the shell.
  const std::string cmd = std::string("exec ") + TNP_PEER_PROGRAM + " --bind " + own + " --connect " + kernel +
                          " --addr " + std::to_string(kEngineAddr) + " --rdp-connect " +
                          std::to_string(TNP_NODE_RE0) + ":1020 --engine " + std::to_string(kEngineType) +
                          ":0 > " + out;
  std::string sh = "sh", c = "-c", line = cmd;
  char *argv[] = {sh.data(), c.data(), line.data(), nullptr};
  if (posix_spawnp(&e.pid, "sh", nullptr, nullptr, argv, environ) != 0) e.pid = -1;
  return e;
}

std::vector<std::string> stop_engine(engine_process &e) {
  if (e.pid > 0) {
    kill(e.pid, SIGTERM);
    waitpid(e.pid, nullptr, 0);
  }
  std::vector<std::string> lines;
  std::ifstream in(e.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  unlink(e.out.c_str());
  return lines;
}

// The sub-messages of one kind the engine printed, and whether any of
// them broke the engine's layout.
struct seen {
  int count = 0, faulty = 0;
};
seen ipc_seen(const std::vector<std::string> &lines, unsigned major, unsigned subtype) {
  seen s;
  for (const std::string &l : lines) {
    unsigned ma, sub, len;
    size_t faults;
    if (std::sscanf(l.c_str(), "ipc %u %u len %u faults %zu", &ma, &sub, &len, &faults) == 4 && ma == major &&
        sub == subtype) {
      s.count++;
      s.faulty += faults != 0;
    }
  }
  return s;
}

std::string joined(const std::vector<std::string> &lines) {
  std::ostringstream o;
  for (const std::string &l : lines) o << l << "\n";
  return o.str();
}

TEST(engine_boot, EachEngineDeviceKindReachesTheEngineAndItsFramesLeaveOverTtp) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted enginedaemon\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  const std::string k = dir + "/engine_seg_k." + pid, e = dir + "/engine_seg_e." + pid;
  // A routing-engine type whose internal port stays its own.
  testboot::started kernel = testboot::start(root, {"retype=1"}, "", {}, 32u << 20,
                                             testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + k + "," + e}}),
                                             0, true);
  // The engine connects its end to the kernel's, which must be bound first.
  struct stat st;
  for (int i = 0; i < 200 && stat(k.c_str(), &st) != 0; i++) usleep(20000);
  engine_process engine = start_engine(e, k, dir + "/engine_out." + pid);
  const testboot::run r = testboot::collect(kernel);
  const std::vector<std::string> lines = stop_engine(engine);
  testboot::remove_image(root);
  const std::string said = joined(lines);
  ASSERT_GT(engine.pid, 0) << "the engine peer did not start";
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  EXPECT_EQ(r.result("configure"), 0) << r.console;
  ASSERT_EQ(r.result("engine_online"), 1) << r.console << "engine:\n" << said;
  int objects = 0;  // rows whose device, unit and family all stood
  for (int i = 0; i < kNumRows; i++) {
    const kind_row &row = kRows[i];
    SCOPED_TRACE(row.name);
    const std::string n = row.name;
    auto answer = [&](const char *step) { return r.result((n + ":" + step).c_str()); };
    EXPECT_EQ(r.result(("again~" + n + ":leaks").c_str()), 0) << "no type or zone holds more after the row: "
                                                               << r.console;
    for (const char *step : {"ifd_add", "ifl_add", "iff_add", "ifd_delete"})
      EXPECT_EQ(r.result(("again~" + n + ":" + step).c_str()), answer(step)) << "the second run is the first's";
    EXPECT_EQ(answer("ifd_add"), -row.want_add) << r.console;
    if (row.want_add != 0) continue;
    EXPECT_EQ(answer("ifd_enable"), -row.want_enable) << r.console;
    EXPECT_EQ(answer("ifl_add"), -row.want_ifl) << r.console;
    EXPECT_EQ(answer("ifd_delete"), 0) << r.console;
    if (row.driver_unit != 0) {
      EXPECT_EQ(answer("driver_unit_iff_delete"), 0) << r.console;
      EXPECT_EQ(answer("driver_unit_delete"), 0) << r.console;
    }
    if (row.want_ifl != 0) continue;
    EXPECT_EQ(answer("iff_add"), -row.want_iff) << r.console;
    if (row.driver_af != 0) EXPECT_EQ(answer("driver_iff_delete"), 0) << r.console;
    EXPECT_EQ(answer("ifl_delete"), 0) << r.console;
    if (row.want_iff != 0) continue;
    objects++;
    for (const char *step : {"ifa_add", "ifa_delete", "iff_delete"}) EXPECT_EQ(answer(step), 0) << step << ": " << r.console;
    EXPECT_EQ(answer("rt_add"), -row.want_rt) << r.console;
    if (row.want_rt == 0) EXPECT_EQ(answer("rt_delete"), 0) << r.console;
    if (row.on_ethernet) {
      EXPECT_EQ(answer("send"), 0) << r.console;
      EXPECT_EQ(answer("udp"), 0) << r.console;
      // The frame left em0 as it was handed over, in both runs; the
      // datagram waits for its gateway, whose address em0 asks for.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "frame type 0x0800 len 60"), 2) << said;
      const std::string asked = "arp who-has 10." + std::to_string(i + 1) + ".1.2";
      EXPECT_GE(std::count(lines.begin(), lines.end(), asked), 2) << asked << "\n" << said;
      // Its unit's source prefixes went to the engine with the unit.
      const seen prefixes = ipc_seen(lines, 3, 177);
      EXPECT_EQ(prefixes.count, 2) << said;
      EXPECT_EQ(prefixes.faulty, 0) << said;
    }
    if (row.sends) {
      EXPECT_EQ(answer("send"), 0) << r.console;
      EXPECT_EQ(answer("udp"), -row.want_udp) << r.console;
      // The frame and the datagram left as link-layer TTP packets naming
      // the device, in both runs.
      const std::string ttp = "ttp type 2 proto 0 ifl " + std::to_string(kDevBase + i);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), ttp), row.want_udp == 0 ? 4 : 2) << ttp << "\n" << said;
    }
  }
  // Every object reached the engine in its message form, which its own
  // decoders read without fault.
  const struct {
    const char *what;
    unsigned major, subtype;
  } messages[] = {{"device add", 3, 3},      {"device remove", 3, 4},  {"unit add", 3, 23},
                  {"unit remove", 3, 24},    {"family add", 3, 35},    {"family delete", 3, 36},
                  {"address add", 3, 29},    {"address delete", 3, 30},  {"route add", 9, 1},
                  {"route delete", 9, 2},    {"next hop add", 6, 1}};
  for (const auto &m : messages) {
    const seen s = ipc_seen(lines, m.major, m.subtype);
    EXPECT_GE(s.count, objects) << m.what << "\n" << said;
    EXPECT_EQ(s.faulty, 0) << m.what << "\n" << said;
  }
  for (int pic = 0; pic < 4; pic++) {
    EXPECT_EQ(r.result(("pic_add" + std::to_string(pic)).c_str()), 0) << r.console;
    EXPECT_EQ(r.result(("pic_delete" + std::to_string(pic)).c_str()), 0) << "nothing left on it: " << r.console;
  }
  EXPECT_EQ(r.result("ttp_sent"), 2 * kPacketsSent) << r.console << "engine:\n" << said;
  for (const char *refusal : {"ttp_refused", "ttp_dev_down", "ttp_no_pfe", "ttp_nobufs", "ttp_no_ifl",
                              "ttp_not_accepted", "listener_errors", "listener_rejects"})
    EXPECT_EQ(r.result(refusal), 0) << refusal << ": " << r.console;
  EXPECT_EQ(r.result("engine_still_online"), 1) << r.console;
  // A refusal for a module outside this system says which.
  EXPECT_NE(r.console.find("rlsq_ifd_add: Multilink(rlsq0) driver APIs missing!"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("panic"), std::string::npos) << r.console;
}

}  // namespace
}  // namespace engine_boot
