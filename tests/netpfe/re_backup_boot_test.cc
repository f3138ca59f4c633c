// Two booted hosted kernels as the master and the backup routing engine of
// one chassis, on one internal Ethernet segment (each board's PRO/1000 port
// em0 sits on one end of a pair of Unix datagram sockets named for this
// test process).
//
// The master's init is a routing daemon: it writes devices, units,
// families, addresses, a route table and routes with their next hops to
// its routing socket. The backup's init is the replication daemon, a
// stand-in for the platform's user-space daemon: it connects to the
// master's peer listener as the backup engine (type 7), announces what it
// takes, asks for a resynchronisation, writes every replicated object it is
// sent to its own routing socket and acknowledges each with routing-engine
// message 20/3; it then replays the master's IPv4 family going down and
// coming back up. Both then dump their objects through net.routetable; the
// test compares the dumps object by object, next-hop indexes included, and
// checks that the master took every acknowledgement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "boot_daemon.h"
#include "boot_in_process.h"
#include "idl/ifmsg_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/rts_rtdump.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kRole = 223, kEnd = 224, kReport = 225, kWaitSlave = 226, kWaitAcked = 227, kLine = 228,
                  kNap = 229, kDrained = 230, kWaitGone = 231;
constexpr int32_t kSocket = 97, kConnect = 98, kSetsockopt = 105, kSendto = 133, kRecvfrom = 29, kClose = 6,
                  kSysctl = 202;
// Routing sockets, like the engines' reliable records, are sequenced packets.
constexpr int32_t kSeqpacket = 5, kRouteSockType = kSeqpacket, kProtoRdp = 3;
constexpr int kAllDone = 45;
constexpr uint32_t kTnpUnit = 64;  // above the reserved local units
constexpr int kWaitSeconds = 20;
constexpr uint16_t kListenerPort = 1020;
constexpr uint16_t kLastReservedTable = 2;
// The tables start-up makes in every engine: IPv4 0 to 2, IPv6 0 and 1,
// the default label table and the default ISO table.
constexpr int kStartTables = 3 + 2 + 1 + 1;

// The backup engine as the master's peer.
constexpr uint32_t kSlaveType = 7, kSlaveIndex = 1, kClassRe = 1;
// Routing-engine and peer messages the daemon reads and writes.
constexpr uint16_t kMajorPfe = 10, kPeerInfo = 1, kResync = 9;
constexpr uint16_t kMajorRe = 20, kSlaveAck = 3;
constexpr uint32_t kPeerInfoLen = 1904, kRcvTableLen = 1856, kRcvCodes = 12;

using boot_daemon::request_hdr;
using boot_daemon::result;

int sleeper;

bool master_node() {
  char which[8] = {};
  (void)getenv_string("retest.node", which, sizeof which);
  return which[0] == 'm';
}

// ---- the kernel side ----

// The internal unit and this engine's role: the master is engine 0 and
// mastership is its; the backup is engine 1, in the failover state of a
// backup that receives the master's state. The result is 1 on the master.
int role(struct thread *td, void *) {
  const bool master = master_node();
  result("configure", tst::configure_tnp_unit("em0", kTnpUnit, master ? TNP_NODE_RE0 : TNP_NODE_RE1));
  tnp_master_re = master ? 1 : 0;
  qrv_failover_state = master ? 0 : 1;
  qrv_update_system_state();
  if (master) qrv_cap_p->has_replicas = 1;
  result("replica", qrv_cap_p->replica);
  // The other engine's hellos mark it present.
  const uint32_t other = master ? 1u << 16 : 1u << 0;
  int waited = 0;
  for (; waited < kWaitSeconds * hz && (tnp_re_presence_bitmap & other) == 0; waited++)
    (void)tsleep(&sleeper, PZERO, "rewait", 1);
  result("peer_present", (tnp_re_presence_bitmap & other) != 0);
  td->td_retval[0] = master ? 1 : 0;
  return 0;
}

struct pfe_peer *online_slave() {
  auto *p = static_cast<struct pfe_peer *>(get_slave_peer());
  return p != nullptr && p->peer_state == PFE_MGMT_STATE_ONLINE ? p : nullptr;
}

// Master: the backup peer connected and went online.
int wait_slave(struct thread *td, void *) {
  int waited = 0;
  for (; waited < kWaitSeconds * hz && online_slave() == nullptr; waited++)
    (void)tsleep(&sleeper, PZERO, "reslave", 1);
  td->td_retval[0] = online_slave() != nullptr;
  // What the listener made of the connection when the peer is not there.
  if (online_slave() == nullptr) {
    int pending = 0;
    for (struct pfe_pending_conn *pc = if_pfe_socket_list_head; pc != nullptr; pc = pc->ppc_next) pending++;
    result("pending_conns", pending);
    result("listener_errors", if_pfe_tnp_listener_stats.pls_errors);
    result("listener_rejects", if_pfe_tnp_listener_stats.pls_rejects);
    result("listening", pfe_mgmt_bind != nullptr);
    if (pfe_mgmt_bind != nullptr) {
      result("listen_qlen", pfe_mgmt_bind->so_qlen);
      result("listen_incqlen", pfe_mgmt_bind->so_incqlen);
      result("listen_comp", pfe_mgmt_bind->so_comp.tqh_first != nullptr);
    }
    for (int i = 0; i < PFE_MAX_PEERS; i++)
      if (pfe_listeners[i] != nullptr)
        fprintf(stderr, "PEER slot %d type %u index %u state %d\n", i, pfe_listeners[i]->peer_type,
                pfe_listeners[i]->peer_index, pfe_listeners[i]->peer_state);
  }
  return 0;
}

// The replicated objects sent to the backup: interface, next-hop and route
// messages, and the system objects of the routing-engine messages.
uint32_t objects_sent(const struct pfe_peer *p) {
  uint32_t n = 0;
  for (int major : {3, 6, 9})
    for (int sub = 0; sub < PFE_IPC_STAT_SUBTYPES; sub++) n += p->peer_ipc_sent[major][sub];
  for (int sub : {1, 2, 8}) n += p->peer_ipc_sent[20][sub];
  return n;
}

// Whether the backup has acknowledged every record: none pending for its
// client, its acknowledgement pointer past the end of the chain, and an
// acknowledgement taken for every object sent.
bool all_acked(struct pfe_peer *p) {
  return p != nullptr && p->peer_ifs_client != nullptr && rts_ifstate_get_next(p->peer_ifs_client) == nullptr &&
         p->peer_slave_next_ack == nullptr && p->peer_slave_acks == objects_sent(p);
}

// Master: waits until everything written was acknowledged; the number of
// acknowledgements taken.
int wait_acked(struct thread *td, void *) {
  int waited = 0;
  for (; waited < kWaitSeconds * hz && !all_acked(online_slave()); waited++)
    (void)tsleep(&sleeper, PZERO, "reacked", 1);
  struct pfe_peer *p = online_slave();
  result("all_acked", all_acked(p));
  result("objects_sent", p != nullptr ? static_cast<long>(objects_sent(p)) : -1);
  td->td_retval[0] = p != nullptr ? static_cast<int>(p->peer_slave_acks) : -1;
  return 0;
}


// One line of text to the console.
int line(struct thread *td, void *argp) {
  auto *a = static_cast<uint32_t *>(argp);
  char text[256] = {};
  size_t done = 0;
  (void)copyinstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[0])), text, sizeof text, &done);
  fprintf(stderr, "%s\n", text);
  td->td_retval[0] = 0;
  return 0;
}

// Between connection attempts.
int nap(struct thread *td, void *) {
  (void)tsleep(&sleeper, PZERO, "renap", hz);
  td->td_retval[0] = 0;
  return 0;
}

// Backup: waits until the master has taken every record sent on the
// reliable socket; 1 when it has.
int drained(struct thread *td, void *argp) {
  struct socket *so = nullptr;
  if (fgetsock(td, static_cast<int>(*static_cast<uint32_t *>(argp)), &so, nullptr) != 0) {
    td->td_retval[0] = 0;
    return 0;
  }
  auto all_taken = [so] {
    struct tcb *tp = sotcb(so);
    return tp == nullptr || tp->tcb_ppcb == nullptr || tp->tcb_ppcb->rc_snd_una == tp->tcb_ppcb->rc_snd_nxt;
  };
  for (int waited = 0; waited < kWaitSeconds * hz && !all_taken(); waited++)
    (void)tsleep(&sleeper, PZERO, "redrain", 1);
  td->td_retval[0] = all_taken();
  fputsock(so);
  return 0;
}

// Master: waits until the backup has closed its connection; 1 when it has.
int wait_gone(struct thread *td, void *) {
  int waited = 0;
  for (; waited < kWaitSeconds * hz && get_slave_peer() != nullptr; waited++)
    (void)tsleep(&sleeper, PZERO, "regone", 1);
  td->td_retval[0] = get_slave_peer() == nullptr;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

// ---- the hosted programs' common part ----

uint32_t buf;  // user scratch below the stack

// Regions of the scratch.
constexpr uint32_t kOut = 0x0, kIn = 0x10000, kNames = 0x20000, kWords = 0x21000;
constexpr uint32_t kInSize = 0x10000;

int32_t at(uint32_t off) { return static_cast<int32_t>(buf + off); }

void put(const char *name, int32_t v) {
  uint32_t sp = buf + kNames + 0x800;
  uint32_t n = usys::push_string(&sp, name);
  usys::call(kReport, {static_cast<int32_t>(n), v});
}

void say(const std::string &text) {
  uint32_t sp = buf + kNames + 0xc00;
  uint32_t n = usys::push_string(&sp, text.c_str());
  usys::call(kLine, {static_cast<int32_t>(n)});
}

using boot_daemon::arena;
using boot_daemon::be16;
using boot_daemon::be32;
using boot_daemon::decode;
using boot_daemon::hdr_of;
using boot_daemon::rd16;
using boot_daemon::rd32;

// Sends an encoded message from the out region to the routing socket.
int32_t rts_write(int fd, const struct rts_msg &msg) { return boot_daemon::rts_write(fd, msg, buf + kOut); }

// ---- the dump ----

std::string ip4(const uint8_t *p, uint32_t len) {
  uint8_t b[4] = {};
  memcpy(b, p, len < 4 ? len : 4);
  char s[20];
  snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return s;
}

// One line per dumped object, with what names it on both engines.
std::string describe(const struct rts_msg &m) {
  char s[200];
  switch (hdr_of(m)->type) {
    case 1: {
      const rtb_msg *t = m.u.rtb_msg;
      snprintf(s, sizeof s, "rtb af %u id %u name %.*s nh %u", t->af, t->table,
               static_cast<int>(t->name_len), t->name != nullptr ? reinterpret_cast<const char *>(t->name) : "",
               t->nh.idx);
      return s;
    }
    case 2: {
      const rt_msg *r = m.u.rt_msg;
      snprintf(s, sizeof s, "rt table %u %s/%u type %u nh %u nhtype %u", r->table,
               ip4(r->dest.addr, r->dest.addr_len).c_str(), r->dest.plen, r->rt_f5, r->nh.idx, r->nh_type);
      return s;
    }
    case 5: {
      const ifdev_msg *d = m.u.ifdev_msg;
      snprintf(s, sizeof s, "ifd %.*s index %u", static_cast<int>(d->name_len),
               d->name != nullptr ? reinterpret_cast<const char *>(d->name) : "", d->index);
      return s;
    }
    case 6: {
      const ifl_msg *l = m.u.ifl_msg;
      snprintf(s, sizeof s, "ifl ifd %u unit %u index %u", l->ifd_index, l->unit, l->ifl.idx);
      return s;
    }
    case 7: {
      const iff_msg *f = m.u.iff_msg;
      snprintf(s, sizeof s, "iff ifl %u af %u table %u mtu %u flags 0x%llx", f->ifl.idx, f->af, f->table, f->mtu,
               static_cast<unsigned long long>(f->flags));
      return s;
    }
    case 8: {
      const ifa_msg *a = m.u.ifa_msg;
      snprintf(s, sizeof s, "ifa ifl %u af %u local %s/%u", a->ifl.idx, a->af,
               a->local.addr != nullptr ? ip4(a->local.addr, a->local.addr_len).c_str() : "-", a->plen);
      return s;
    }
    case 10: {
      const rnh_msg *n = m.u.rnh_msg;
      snprintf(s, sizeof s, "nh index %u type %u af %u ifl %u", n->nh.idx, n->type, n->af, n->ifl.idx);
      return s;
    }
    default:
      snprintf(s, sizeof s, "type %u", hdr_of(m)->type);
      return s;
  }
}

// The numbers of "net.routetable" through name2oid, at kWords; their count.
int32_t routetable_oid() {
  static const char kName[] = "net.routetable";
  user_store(buf + kNames, kName, sizeof kName - 1);
  user_store32(buf + kWords, 0);
  user_store32(buf + kWords + 4, 3);
  user_store32(buf + kWords + 0x100, 24 * 4);
  if (usys::call(kSysctl, {at(kWords), 2, at(kWords + 0x40), at(kWords + 0x100), at(kNames),
                           static_cast<int32_t>(sizeof kName - 1)}) != 0)
    return -1;
  const uint32_t n = user_load32(buf + kWords + 0x100) / 4;
  for (uint32_t i = 0; i < n; i++) user_store32(buf + kWords + 4 * i, user_load32(buf + kWords + 0x40 + 4 * i));
  return static_cast<int32_t>(n);
}

// Dumps one class of objects (op and mask words after the family) and
// prints "DUMP <line>" for each; the count, or -errno.
int32_t dump(const char *what, std::initializer_list<int32_t> words) {
  const int32_t n = routetable_oid();
  if (n <= 0) return -1;
  uint32_t k = static_cast<uint32_t>(n);
  for (int32_t w : words) user_store32(buf + kWords + 4 * k++, static_cast<uint32_t>(w));
  user_store32(buf + kWords + 0x100, kInSize);
  const int32_t r = usys::call(kSysctl, {at(kWords), static_cast<int32_t>(k), at(kIn), at(kWords + 0x100), 0, 0});
  if (r != 0) return r;
  const uint32_t len = user_load32(buf + kWords + 0x100);
  uint8_t b[8192];
  int32_t count = 0;
  arena a;
  for (uint32_t off = 0; off < len;) {
    const uint32_t take = len - off < sizeof b ? len - off : sizeof b;
    user_load(buf + kIn + off, b, take);
    struct rts_msg msg;
    const int32_t used = decode(b, take, &msg, &a);
    if (used <= 0) return -2000 - count;
    say(std::string("DUMP ") + what + " " + describe(msg));
    count++;
    off += static_cast<uint32_t>(used);
  }
  return count;
}

constexpr int32_t kAfInet = 2;
constexpr int32_t kDumpRoutes = RTS_SYSCTL_ROUTES, kDumpIfs = RTS_SYSCTL_IFS, kDumpTables = RTS_SYSCTL_TABLES,
                  kDumpNexthops = RTS_SYSCTL_NEXTHOPS;

void dump_all(uint16_t table) {
  put("dump_ifs", dump("if", {0, kDumpIfs, 0}));
  put("dump_tables", dump("rtb", {kAfInet, kDumpTables, 0}));
  put("dump_routes0", dump("rt", {kAfInet, kDumpRoutes, 0, 0}));
  put("dump_routes", dump("rt", {kAfInet, kDumpRoutes, 0, table}));
  put("dump_nexthops", dump("nh", {0, kDumpNexthops, 0, 0, 0}));
}

// ---- the master: a routing daemon ----

constexpr uint16_t kDevIndex = 2;
constexpr char kDevName[] = "ae1";
constexpr uint32_t kUnitIndex = 70;
constexpr uint16_t kTable = 7;
constexpr uint8_t kLocal[4] = {10, 1, 1, 1}, kGateway[4] = {10, 1, 1, 2};


// A bundle the daemon adds: a device of the chassis, not of one engine,
// so it is replicated, unlike the engines' own PRO/1000 ports.
int32_t add_device(int fd) {
  ifdev_msg d = {};
  d.hdr = request_hdr(5, RTM_OP_ADD, 1);
  d.index = kDevIndex;
  uint8_t name[sizeof kDevName];
  memcpy(name, kDevName, sizeof kDevName);
  d.name = name;
  d.name_len = sizeof kDevName;
  ifmedia media = {};
  media.mtu = 1514;
  media.slot = 255;
  media.port_type = AE_PORTTYPE_AE;
  d.media = &media;
  d.media_count = 1;
  // The bundle's MAC address, as a link-level address.
  uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x02, 0x00, 0x00, 0x00, 0xae, 0x01};
  sockaddr_idl mac = {};
  mac.addr = reinterpret_cast<struct sockaddr *>(sdl);
  d.addr = &mac;
  d.addr_count = 1;
  struct rts_msg m = {};
  m.type = 5;
  m.u.ifdev_msg = &d;
  return rts_write(fd, m);
}

int32_t add_unit(int fd) {
  ifl_msg l = {};
  l.hdr = request_hdr(6, RTM_OP_ADD, 2);
  l.unit = 0;
  l.ifd_index = kDevIndex;
  l.ifl.idx = kUnitIndex;
  uint8_t name[sizeof kDevName];
  memcpy(name, kDevName, sizeof kDevName);
  l.ifd_name = name;
  l.ifd_name_len = sizeof kDevName;
  struct rts_msg m = {};
  m.type = 6;
  m.u.ifl_msg = &l;
  return rts_write(fd, m);
}

int32_t add_family(int fd) {
  iff_msg f = {};
  f.hdr = request_hdr(7, RTM_OP_ADD, 3);
  f.unit = 0;
  f.ifd_index = kDevIndex;
  f.ifl.idx = kUnitIndex;
  f.mtu = 1500;
  f.af = kAfInet;
  uint8_t name[sizeof kDevName];
  memcpy(name, kDevName, sizeof kDevName);
  f.ifd_name = name;
  f.ifd_name_len = sizeof kDevName;
  struct rts_msg m = {};
  m.type = 7;
  m.u.iff_msg = &f;
  return rts_write(fd, m);
}

int32_t add_address(int fd) {
  ifa_msg a = {};
  a.hdr = request_hdr(8, RTM_OP_ADD, 4);
  a.ifd_index = kDevIndex;
  a.ifl.idx = kUnitIndex;
  a.plen = 24;
  a.af = kAfInet;
  uint8_t name[sizeof kDevName];
  memcpy(name, kDevName, sizeof kDevName);
  a.ifd_name = name;
  a.ifd_name_len = sizeof kDevName;
  uint8_t local[4], subnet[4] = {kLocal[0], kLocal[1], kLocal[2], 0};
  memcpy(local, kLocal, 4);
  a.local = {32, local, 4};
  a.subnet = {24, subnet, 4};
  struct rts_msg m = {};
  m.type = 8;
  m.u.ifa_msg = &a;
  return rts_write(fd, m);
}

int32_t add_table(int fd) {
  rtb_msg t = {};
  t.hdr = request_hdr(1, RTM_OP_ADD, 5);
  t.af = kAfInet;
  t.table = kTable;
  static const char kName[] = "blue";
  uint8_t name[sizeof kName];
  memcpy(name, kName, sizeof kName);
  t.name = name;
  t.name_len = sizeof kName;
  struct rts_msg m = {};
  m.type = 1;
  m.u.rtb_msg = &t;
  return rts_write(fd, m);
}

// A route over the unit through the gateway (the request makes its next
// hop), or with a next hop of its own kind.
int32_t add_route(int fd, uint16_t table, uint8_t a, uint8_t b, uint8_t c, uint16_t plen, uint8_t nh_type,
                  uint32_t seq) {
  const uint8_t prefix[3] = {a, b, c};
  return boot_daemon::route_request(fd, RTM_OP_ADD, seq, table, prefix, plen, nh_type, kGateway, kUnitIndex, buf + kOut);
}

void master_main() {
  const int fd = usys::call(kSocket, {AF_ROUTE, kRouteSockType, 0});
  put("rtsock", fd < 0 ? fd : 0);
  put("slave_online", usys::call(kWaitSlave, {}));
  put("add_ifd", add_device(fd));
  put("add_ifl", add_unit(fd));
  put("add_iff", add_family(fd));
  put("add_ifa", add_address(fd));
  put("add_rtb", add_table(fd));
  put("add_rt1", add_route(fd, 0, 192, 0, 2, 24, RNH_UNICAST, 6));
  put("add_rt2", add_route(fd, kTable, 198, 51, 100, 24, RNH_UNICAST, 7));
  put("add_rt3", add_route(fd, kTable, 203, 0, 113, 24, RNH_REJECT, 8));
  put("acks", usys::call(kWaitAcked, {}));
  dump_all(kTable);
  put("backup_gone", usys::call(kWaitGone, {}));
}

// ---- the backup: the replication daemon ----

// The peer information of the backup engine: it takes every object type
// and every message.
void peer_info_packet(uint8_t *p) {
  memset(p, 0, 16 + kPeerInfoLen);
  be16(p, IPC_MSG_TYPE_HEADER);
  be16(p + 4, 8 + kPeerInfoLen);
  uint8_t *s = p + 8;
  be16(s, kMajorPfe);
  be16(s + 2, kPeerInfo);
  be16(s + 4, kPeerInfoLen);
  s[6] = IPC_MSG_FLAGS;
  uint8_t *w = s + 8;
  be32(w + 4, 1000);  // uptime in milliseconds
  be32(w + 16, kSlaveType);
  be32(w + 20, kSlaveIndex);
  be32(w + 24, 1);  // the routing-engine slot it sits in: the master sits in 0
  be32(w + 28, kClassRe);
  uint8_t *table = w + 48;
  const uint64_t every_type = ~0ull >> (64 - RTS_IFSTATE_NUM_TYPES);
  be32(table, static_cast<uint32_t>(every_type >> 32));
  be32(table + 4, static_cast<uint32_t>(every_type));
  memset(table + kRcvCodes, PFE_RCV_ALWAYS, kRcvTableLen - kRcvCodes);
}

// A packet of one sub-message with a payload of 32-bit words.
uint32_t words_packet(uint8_t *p, uint16_t major, uint16_t subtype, std::initializer_list<uint32_t> words) {
  const uint32_t len = 4 * static_cast<uint32_t>(words.size());
  memset(p, 0, 16 + len);
  be16(p, IPC_MSG_TYPE_HEADER);
  be16(p + 4, 8 + len);
  be16(p + 8, major);
  be16(p + 10, subtype);
  be16(p + 12, len);
  p[14] = IPC_MSG_FLAGS;
  uint32_t i = 0;
  for (uint32_t w : words) be32(p + 16 + 4 * i++, w);
  return 16 + len;
}

int32_t send_bytes(int fd, const uint8_t *p, uint32_t n) {
  user_store(buf + kOut, p, n);
  return usys::call(kSendto, {fd, at(kOut), static_cast<int32_t>(n), 0, 0, 0});
}

// A family 38 address at the out region's end: port in network order,
// address in host order.
int32_t tnp_sockaddr(uint32_t addr, uint16_t port) {
  uint8_t sa[8] = {8, AF_TNP, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0, 0, 0};
  memcpy(sa + 4, &addr, 4);
  user_store(buf + kOut + 0xff00, sa, sizeof sa);
  return at(kOut + 0xff00);
}

// Connects to the master's listener; the socket, or -errno.
int32_t connect_master() {
  int32_t last = 0;
  for (int tries = 0; tries < kWaitSeconds; tries++) {
    const int32_t fd = usys::call(kSocket, {AF_TNP, kSeqpacket, kProtoRdp});
    if (fd < 0) return fd;
    // This is the replication socket of the engine.
    user_store32(buf + kWords, 1);
    (void)usys::call(kSetsockopt, {fd, kProtoRdp, 1, at(kWords), 4});
    last = usys::call(kConnect, {fd, tnp_sockaddr(TNP_NODE_RE0, kListenerPort), 8});
    if (last == 0) return fd;
    (void)usys::call(kClose, {fd});
    usys::call(kNap, {});
  }
  return last;
}

// What the daemon did with the master's messages.
struct replay {
  int32_t applied = 0, present = 0, refused = 0, acked = 0, undecoded = 0, other = 0, first_error = 0;
  bool marker = false;  // the master's last route arrived
  // The master's IPv4 family of its bundle, as it came.
  uint8_t family[1024];
  uint32_t family_len = 0;
};

// One replicated object: written to the routing socket, then acknowledged
// with the handle that follows its header.
void apply(int rts, int peer, uint32_t body_at, uint32_t len, replay *r) {
  uint8_t b[8192];
  if (len > sizeof b) {
    r->undecoded++;
    return;
  }
  user_load(buf + body_at, b, len);
  arena a;
  struct rts_msg msg;
  if (decode(b, len, &msg, &a) == 0) {
    r->undecoded++;
    return;
  }
  uint32_t handle;
  memcpy(&handle, static_cast<const uint8_t *>(msg.u.ptr) + sizeof(struct rts_hdr), 4);
  say("APPLY " + describe(msg) + " op " + std::to_string(hdr_of(msg)->op) + " handle " + std::to_string(handle));
  const int32_t e = usys::call(kSendto, {rts, static_cast<int32_t>(buf + body_at), static_cast<int32_t>(len), 0, 0, 0});
  // The reserved tables the backup made itself at start-up, with the
  // same indexes as the master's.
  const bool reserved_table = hdr_of(msg)->type == 1 && msg.u.rtb_msg->table <= kLastReservedTable;
  // So are the devices start-up attaches: the engines' tap pseudo-device,
  // the static GRE, IP-IP and PIM decapsulation devices and the discard,
  // loopback and label-switched devices.
  bool start_device = false;
  if (hdr_of(msg)->type == 5 && msg.u.ifdev_msg->name != nullptr)
    for (const char *name : {"tap", "gre", "ipip", "pimd", "dsc", "lo0", "lsi"}) {
      const size_t n = strlen(name);
      start_device = start_device || (msg.u.ifdev_msg->name_len >= n && memcmp(msg.u.ifdev_msg->name, name, n) == 0 &&
                                      (msg.u.ifdev_msg->name_len == n || msg.u.ifdev_msg->name[n] == 0));
    }
  if (e == -EEXIST && hdr_of(msg)->op == RTM_OP_ADD && (reserved_table || start_device)) {
    r->present++;
  } else if (e < 0) {
    r->refused++;
    if (r->first_error == 0) r->first_error = -e * 100 + hdr_of(msg)->type;
    say("REFUSED " + describe(msg) + " error " + std::to_string(-e));
  } else {
    r->applied++;
  }
  if (hdr_of(msg)->type == 2 && msg.u.rt_msg->dest.addr != nullptr && msg.u.rt_msg->dest.addr[0] == 203) r->marker = true;
  if (hdr_of(msg)->type == 7 && msg.u.iff_msg->af == kAfInet && msg.u.iff_msg->ifl.idx == kUnitIndex &&
      len <= sizeof r->family) {
    memcpy(r->family, b, len);
    r->family_len = len;
  }
  uint8_t ack[32];
  const uint32_t n = words_packet(ack, kMajorRe, kSlaveAck, {handle, 0, 0});
  if (send_bytes(peer, ack, n) == static_cast<int32_t>(n)) r->acked++;
}

// The sub-messages of one packet from the master.
void replay_packet(int rts, int peer, uint32_t len, replay *r) {
  uint8_t h[24];
  user_load(buf + kIn, h, 8);
  const uint32_t end = 8 + rd16(h + 4) < len ? 8 + rd16(h + 4) : len;
  for (uint32_t off = 8; off + 8 <= end;) {
    user_load(buf + kIn + off, h, 24);
    const uint32_t major = rd16(h), subtype = rd16(h + 2), sublen = rd16(h + 4);
    // Routing-engine messages carry a fragment header: {version, more,
    // total length, fragment length, offset}.
    const bool replicated = major == 3 || major == 6 || major == 9 || (major == kMajorRe && (subtype == 1 || subtype == 2 || subtype == 8));
    if (replicated && sublen >= 16) {
      const uint32_t total = rd32(h + 12);
      apply(rts, peer, kIn + off + 24, total <= sublen - 16 ? total : sublen - 16, r);
    } else {
      r->other++;
    }
    off += 8 + sublen;
  }
}

// The master's family going down (its down bit 0x4, which a backup takes
// from the master) or coming back up, replayed as the replication daemon
// would write it; 0 or -errno.
constexpr uint64_t kFamilyDown = 0x4;
int32_t replay_family_state(int rts, const replay &r, bool down) {
  if (r.family_len == 0) return -ENOENT;
  arena a;
  struct rts_msg msg;
  if (decode(r.family, r.family_len, &msg, &a) == 0) return -EINVAL;
  iff_msg *f = msg.u.iff_msg;
  f->hdr.op = RTM_OP_CHANGE;
  f->flags = down ? f->flags | kFamilyDown : f->flags & ~kFamilyDown;
  return rts_write(rts, msg);
}

void backup_main() {
  const int rts = usys::call(kSocket, {AF_ROUTE, kRouteSockType, 0});
  put("rtsock", rts < 0 ? rts : 0);
  const int peer = connect_master();
  put("connect", peer < 0 ? peer : 0);
  if (peer < 0) return;
  uint8_t p[16 + kPeerInfoLen];
  peer_info_packet(p);
  put("peer_info", send_bytes(peer, p, sizeof p) == static_cast<int32_t>(sizeof p));
  const uint32_t n = words_packet(p, kMajorPfe, kResync, {kSlaveType, kSlaveIndex});
  put("resync", send_bytes(peer, p, n) == static_cast<int32_t>(n));
  // Reads wait at most a second each; the master's last route ends the
  // replay.
  const uint32_t tv[2] = {1, 0};
  user_store(buf + kWords, tv, sizeof tv);
  (void)usys::call(kSetsockopt, {peer, 0xffff, 0x1006, at(kWords), 8});
  replay r;
  int idle = 0;
  while (!r.marker && idle < kWaitSeconds) {
    const int32_t got = usys::call(kRecvfrom, {peer, at(kIn), static_cast<int32_t>(kInSize), 0, 0, 0});
    if (got <= 0) {
      idle++;
      continue;
    }
    idle = 0;
    replay_packet(rts, peer, static_cast<uint32_t>(got), &r);
  }
  put("marker", r.marker);
  put("applied", r.applied);
  put("present", r.present);
  put("refused", r.refused);
  put("first_error", r.first_error);
  put("acked", r.acked);
  put("undecoded", r.undecoded);
  put("other", r.other);
  // The master's family goes down and comes back up: the backup's routes
  // over it go down with it (dumped apart) and come back.
  put("family_down", replay_family_state(rts, r, true));
  put("while_down", dump("while_down", {kAfInet, kDumpRoutes, 0, 0}));
  put("family_up", replay_family_state(rts, r, false));
  dump_all(kTable);
  put("acks_taken", usys::call(kDrained, {peer}));
  // The master's reader takes the last acknowledgement and then, at once,
  // the close: a second lets the master's waiter see the backup online and
  // acknowledged before it goes.
  (void)usys::call(kNap, {});
  (void)usys::call(kClose, {peer});
}

void re_node_main() {
  buf = (user_esp() - 0x40000) & ~0xfffu;
  if (usys::call(kRole, {}) == 1)
    master_main();
  else
    backup_main();
  usys::call(kEnd, {});
}

// The platform's module for the backup engine's peer type (the kernel
// registers only the forwarding engines' types): it resynchronises before
// it goes online, and there is one other engine.
constexpr struct peertype_attr kSlaveTypeAttr = {PEERTYPE_CAPAB_RESYNC, 2};
int slave_type_init(struct pfe_peer *) { return 0; }

void install(void *) {
  hosted_program_register("renode", re_node_main);
  peertype_register(kSlaveType, slave_type_init, &kSlaveTypeAttr);
  sysent[kRole] = {0, role, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
  sysent[kReport] = {2 | SYF_MPSAFE, boot_daemon::report, 0};
  sysent[kWaitSlave] = {0, wait_slave, 0};
  sysent[kWaitAcked] = {0, wait_acked, 0};
  sysent[kLine] = {1 | SYF_MPSAFE, line, 0};
  sysent[kNap] = {0, nap, 0};
  sysent[kDrained] = {1, drained, 0};
  sysent[kWaitGone] = {0, wait_gone, 0};
}
SYSINIT(re_backup_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// The lines of the final dumps ("DUMP <class> ..."), or of the dump
// labelled `label` alone.
std::vector<std::string> dumped(const std::string &console, const std::string &label = "") {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = console.find("DUMP ", at)) != std::string::npos) {
    const size_t nl = console.find('\n', at);
    const std::string l = console.substr(at + 5, nl - at - 5);
    const bool labelled = l.rfind("while_down ", 0) == 0;
    if (label.empty() ? !labelled : l.rfind(label + " ", 0) == 0) out.push_back(label.empty() ? l : l.substr(label.size() + 1));
    at = nl;
  }
  return out;
}

TEST(re_update_backup, BackupEngineReplaysTheMastersObjectsWithItsIndexes) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted renode\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  // Runs of this test elsewhere on the machine must not share the segment.
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid());
  const std::string a = dir + "/re_seg_a." + pid, b = dir + "/re_seg_b." + pid;
  // Both engines are of a routing-engine type, so that their internal
  // port (em0, a PRO/1000 port on the segment) stays their own.
  testboot::started m = testboot::start(root, {"retest.node=m", "retype=1"}, "", {}, 32u << 20,
                                        testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + a + "," + b}}),
                                        0, true);
  testboot::started s = testboot::start(root, {"retest.node=s", "retype=1"}, "", {}, 32u << 20,
                                        testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + b + "," + a},
                                                                    {"frameport.0.mac", "02:00:00:00:01:01"}}),
                                        0, true);
  const testboot::run rm = testboot::collect(m), rs = testboot::collect(s);
  testboot::remove_image(root);
  ASSERT_EQ(rm.exit_code, kAllDone) << rm.console;
  ASSERT_EQ(rs.exit_code, kAllDone) << rs.console;
  EXPECT_EQ(rm.result("configure"), 0) << rm.console;
  EXPECT_EQ(rs.result("configure"), 0) << rs.console;
  EXPECT_EQ(rm.result("replica"), 0);
  EXPECT_EQ(rs.result("replica"), 1);
  EXPECT_EQ(rs.result("connect"), 0) << rs.console;
  EXPECT_EQ(rm.result("slave_online"), 1) << rm.console;
  for (const char *step : {"add_ifd", "add_ifl", "add_iff", "add_ifa", "add_rtb", "add_rt1", "add_rt2", "add_rt3"})
    EXPECT_EQ(rm.result(step), 0) << step << ": " << rm.console;
  EXPECT_EQ(rs.result("marker"), 1) << rs.console;
  EXPECT_EQ(rs.result("refused"), 0) << rs.console;
  EXPECT_EQ(rs.result("present"), kStartTables + 5)
      << "the start-up tables, the tap device, the static GRE and IP-IP devices and the discard and loopback devices "
         "(the label-switched device is not replicated): "
      << rs.console;
  EXPECT_EQ(rs.result("undecoded"), 0) << rs.console;
  // The family's down and up as the master would replicate them: both
  // taken, the subnet route down between them.
  EXPECT_EQ(rs.result("family_down"), 0) << rs.console;
  EXPECT_EQ(rs.result("family_up"), 0) << rs.console;
  const std::vector<std::string> down = dumped(rs.console, "while_down");
  EXPECT_NE(std::find_if(down.begin(), down.end(),
                         [](const std::string &l) { return l.rfind("rt table 0 10.1.1.0/24 type 10 ", 0) == 0; }),
            down.end())
      << rs.console;
  EXPECT_GT(rs.result("applied"), 0);
  // Every object the backup was sent it acknowledged, and the master took
  // each acknowledgement and moved the backup's pointer past the chain.
  EXPECT_EQ(rm.result("all_acked"), 1) << rm.console;
  EXPECT_EQ(rm.result("acks"), rm.result("objects_sent"));
  EXPECT_EQ(rm.result("acks"), rs.result("acked"));
  EXPECT_EQ(rs.result("acks_taken"), 1);
  EXPECT_EQ(rm.result("backup_gone"), 1) << rm.console;
  const std::vector<std::string> dm = dumped(rm.console), ds = dumped(rs.console);
  // The daemon's bundle and its address reached the backup; each engine's
  // PRO/1000 port stayed its own.
  const std::multiset<std::string> backup(ds.begin(), ds.end());
  EXPECT_EQ(backup.count("if ifd ae1 index 2"), 1u) << rs.console;
  EXPECT_EQ(backup.count("if ifa ifl 70 af 2 local 10.1.1.1/24"), 1u) << rs.console;
  EXPECT_EQ(backup.count("if ifd em0 index 8"), 1u) << rs.console;
  // The bundle's family came back up with the master's flags.
  for (const std::string &l : dm)
    if (l.rfind("if iff ifl 70 ", 0) == 0) EXPECT_EQ(backup.count(l), 1u) << l << "\n" << rs.console;
  EXPECT_EQ(std::multiset<std::string>(dm.begin(), dm.end()), std::multiset<std::string>(ds.begin(), ds.end()))
      << "master:\n" << rm.console << "\nbackup:\n" << rs.console;
}

}  // namespace
