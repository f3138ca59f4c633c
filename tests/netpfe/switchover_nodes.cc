// The programs and kernel rows of the switch-over cases and benchmark
// (switchover_nodes.h), and the run of their three processes.
//
// Three processes on one internal Ethernet segment run by the calling
// process (switchover_segment.h), which can cut the line between the two
// routing engines and restore it:
//   M, a booted kernel, the master routing engine (engine 0);
//   B, a booted kernel, the backup routing engine (engine 1) in the
//      failover state of a backup that receives the master's state;
//   E, the engine test peer as a forwarding engine (tnp_engine_fib) that
//      connects to the chassis server address and keeps a forwarding table.
//
// M's init is a routing daemon: once B and E are online it writes a stream
// of route adds, changes and deletes (drawn from a seed) to its routing
// socket, each add and change asking for an entry in the shared
// acknowledgement memory; it prints every request it sends ("SENT") and
// every request it sees acknowledged ("ACKED"). An entry is acknowledged
// when no client still has the object's add or change pending: the backup
// has seen it and the engine committed it. A delete has no entry of its
// own; the daemon counts it done when a request it sent after the delete is
// acknowledged, since the backup and the engines take the change chain in
// order (the backup's acknowledgement pointer and the engines' commit
// markers move only forward over it).
//
// B's init is the replication daemon of re_backup_boot_test.cc (the
// platform's user-space daemon: it replays what M sends through its own
// routing socket and acknowledges each record) together with the chassis
// daemon: when M's hellos stop it reports the commit point of its pseudo
// peer of the engine, writes `hw.re.mastership` with a keepalive and waits
// for the engine to come back and be resynchronised, then dumps its routes.
// Told to keep the engine the backup (retest.stay=1), it waits instead for
// the master's hellos to come back and the replication daemon connects
// again and is resynchronised; the master's daemon then waits for the
// backup to be online again before its last request.
//

#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "switchover_nodes.h"

#include "boot_daemon.h"
#include "board_frameport.h"
#include "boot_in_process.h"
#include "switchover_segment.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/rt_nexthop.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/rts_ackmem.h"
#include "netrtsock/rts_rtdump.h"
#include "netrtsock/rts_rtreq.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

// Named, not anonymous: the programs' sources are built together (unity
// batches).
namespace swnodes {

constexpr int32_t kRole = 250, kEnd = 251, kReport = 252, kLine = 253, kNap = 254, kWaitPeers = 255,
                  kMasterGone = 256, kCommitPoint = 257, kWaitEngine = 258, kWaitQuiet = 259, kClock = 260,
                  kMasterBack = 261, kLinkCount = 262;
constexpr int32_t kSocket = 97, kConnect = 98, kSetsockopt = 105, kSendto = 133, kRecvfrom = 29, kClose = 6,
                  kSysctl = 202;
constexpr int32_t kSeqpacket = 5, kProtoRdp = 3;
constexpr uint32_t kTnpUnit = 64;
constexpr int kWaitSeconds = 20;
constexpr uint16_t kListenerPort = 1020;

constexpr uint32_t kSlaveType = 7, kSlaveIndex = 1, kClassRe = 1;
constexpr uint32_t kEngineType = PFE_PEER_TYPE_FWDD, kEngineIndex = 0, kEngineAddr = 0x10;
constexpr uint16_t kMajorPfe = 10, kPeerInfo = 1, kResync = 9;
constexpr uint16_t kMajorRe = 20, kSlaveAck = 3;
constexpr uint32_t kPeerInfoLen = 1904, kRcvTableLen = 1856, kRcvCodes = 12;

// The stream: requests on prefixes 10.1.k.0/24 of the default table.
constexpr int kMarkerRequest = 1000;
constexpr uint32_t kMarkerPrefix = 255;
constexpr int kSettledRequest = -2;  // before the stream's first
constexpr uint32_t kSettledPrefix = 250;
constexpr uint32_t kAckUser = 0xbfbef000, kAckRequest = 2;
constexpr int32_t kMastershipKeepalive = 600;
// In the cases the engine acknowledges each commit proposal this long after
// it came, so that no acknowledgement can reach the daemon as its request
// returns.
constexpr int kEngineAckDelayMs = 200;  // seconds: no relinquish during a case

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

int sleeper;

char node_of_env() {
  char which[8] = {};
  (void)getenv_string("retest.node", which, sizeof which);
  return which[0];
}

// ---- the kernel side ----

// Whether the run has a backup engine (a benchmark's baseline has none).
bool with_backup() {
  char v[8] = {};
  return getenv_string("retest.backup", v, sizeof v) == 0 || v[0] != '0';
}

// The number of adds of a benchmark run, 0 in a case.
int bench_adds() {
  char v[16] = {};
  (void)getenv_string("retest.bench", v, sizeof v);
  return atoi(v);
}

// The internal unit and the engine's role; the result is the stream's
// seed on the master, 0 on the backup.
int role(struct thread *td, void *) {
  const bool master = node_of_env() == 'm';
  result("configure", tst::configure_tnp_unit("em0", kTnpUnit, master ? TNP_NODE_RE0 : TNP_NODE_RE1));
  tnp_master_re = 0;
  qrv_failover_state = master ? 0 : 1;
  qrv_update_system_state();
  if (master && with_backup()) qrv_cap_p->has_replicas = 1;
  const uint32_t other = master ? 1u << 16 : 1u << 0;
  int waited = 0;
  for (; with_backup() && waited < kWaitSeconds * hz && (tnp_re_presence_bitmap & other) == 0; waited++)
    (void)tsleep(&sleeper, PZERO, "swwait", 1);
  result("peer_present", (tnp_re_presence_bitmap & other) != 0);
  // The backup connects once the master answers to the chassis server
  // address: it then takes the backup server address itself.
  for (waited = 0; !master && waited < kWaitSeconds * hz && tnp_addr_chassis_server == 0; waited++)
    (void)tsleep(&sleeper, PZERO, "swserver", 1);
  char seed[16] = {};
  (void)getenv_string("retest.seed", seed, sizeof seed);
  td->td_retval[0] = master ? atoi(seed) : 0;
  return 0;
}

struct pfe_peer *online(uint32_t type, uint32_t index) {
  struct pfe_peer *p = type == kSlaveType ? static_cast<struct pfe_peer *>(get_slave_peer())
                                          : pfe_peer_lookup(type, index);
  return p != nullptr && p->peer_state == PFE_MGMT_STATE_ONLINE ? p : nullptr;
}

bool drained(struct pfe_peer *p) {
  return p != nullptr && p->peer_ifs_client != nullptr && rts_ifstate_get_next(p->peer_ifs_client) == nullptr;
}

// Master: the backup and the engine are online and have taken the state
// there was; 1 when they have.
int wait_peers(struct thread *td, void *) {
  auto ready = [] {
    return (!with_backup() || drained(online(kSlaveType, kSlaveIndex))) && drained(online(kEngineType, kEngineIndex));
  };
  for (int waited = 0; waited < kWaitSeconds * hz && !ready(); waited++) (void)tsleep(&sleeper, PZERO, "swpeers", 1);
  result("server_address", static_cast<long>(tnp_addr_chassis_server));
  td->td_retval[0] = ready();
  return 0;
}

// Backup: whether the master's hellos have stopped (its presence went).
int master_gone(struct thread *td, void *) {
  td->td_retval[0] = (tnp_re_presence_bitmap & 1u) == 0;
  return 0;
}

// Backup: waits until the master's hellos come again; 1 when they have.
// The engine is still the backup then.
int master_back(struct thread *td, void *) {
  int waited = 0;
  for (; waited < 2 * kWaitSeconds * hz && (tnp_re_presence_bitmap & 1u) == 0; waited++)
    (void)tsleep(&sleeper, PZERO, "swback", 1);
  result("still_backup", tnp_master_re == 0 && qrv_cap_p->replica != 0);
  td->td_retval[0] = (tnp_re_presence_bitmap & 1u) != 0;
  return 0;
}

// Backup: the commit point of its pseudo peer of the engine, reported.
int commit_point(struct thread *td, void *) {
  struct pfe_peer *p = pfe_peer_lookup(kEngineType, kEngineIndex);
  result("pseudo_peer", p != nullptr);
  result("pseudo_cm_seq", p != nullptr ? static_cast<long>(pfe_peer_get_cm_seqno(p)) : -1);
  result("pseudo_state", p != nullptr ? p->peer_state : -1);
  td->td_retval[0] = 0;
  return 0;
}

// The new master, or the master that lost its backup: the engine is online
// and has taken every record; 1 when it has.
int wait_engine(struct thread *td, void *) {
  // Ready for a second on end: an engine told to start over asks for the
  // whole state again at once.
  int steady = 0;
  auto ready = [&steady] {
    steady = drained(online(kEngineType, kEngineIndex)) ? steady + 1 : 0;
    return steady > hz;
  };
  int waited = 0;
  for (; waited < 2 * kWaitSeconds * hz && !ready(); waited++) (void)tsleep(&sleeper, PZERO, "swengine", 1);
  result("master_now", tnp_master_re);
  result("server_now", static_cast<long>(tnp_addr_chassis_server));
  result("slave_now", get_slave_peer() != nullptr);
  td->td_retval[0] = ready();
  return 0;
}

// Master: waits until the backup is gone or has taken every record.
int wait_quiet(struct thread *td, void *) {
  auto quiet = [] {
    auto *s = static_cast<struct pfe_peer *>(get_slave_peer());
    return s == nullptr || drained(online(kSlaveType, kSlaveIndex));
  };
  for (int waited = 0; waited < kWaitSeconds * hz && !quiet(); waited++) (void)tsleep(&sleeper, PZERO, "swquiet", 1);
  td->td_retval[0] = quiet();
  return 0;
}

int report(struct thread *td, void *argp) {
  auto *a = static_cast<uint32_t *>(argp);
  char name[64] = {};
  size_t done = 0;
  (void)copyinstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[0])), name, sizeof name, &done);
  result(name, static_cast<int32_t>(a[1]));
  td->td_retval[0] = 0;
  return 0;
}

int line(struct thread *td, void *argp) {
  auto *a = static_cast<uint32_t *>(argp);
  char text[256] = {};
  size_t done = 0;
  (void)copyinstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[0])), text, sizeof text, &done);
  fprintf(stderr, "%s\n", text);
  td->td_retval[0] = 0;
  return 0;
}

// Sleeps the ticks asked for (a second when 0).
int nap(struct thread *td, void *argp) {
  const int ticks = static_cast<int>(*static_cast<uint32_t *>(argp));
  (void)tsleep(&sleeper, PZERO, "swnap", ticks > 0 ? ticks : hz);
  td->td_retval[0] = 0;
  return 0;
}

// The uptime in microseconds.
// What the internal link lost or sent again, for a benchmark run: 0, the
// reliable-datagram retransmissions; 1, frames the master's port could not
// hand to the host; 2, frames it read and had no room for.
int link_count(struct thread *td, void *argp) {
  const uint32_t which = *static_cast<uint32_t *>(argp);
  const uint64_t n = which == 0 ? rdpstat[RDPS_RETRANSMIT]
                     : which == 1 ? board_frameport_send_losses(0)
                                  : board_frameport_drops(0);
  td->td_retval[0] = static_cast<int>(n & 0x7fffffff);
  return 0;
}

int clock_us(struct thread *td, void *) {
  struct timeval tv;
  microuptime(&tv);
  const int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  td->td_retval[0] = static_cast<int>(us & 0x7fffffff);
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

// ---- the hosted programs' common part ----

uint32_t buf;
constexpr uint32_t kOut = 0x0, kIn = 0x10000, kNames = 0x20000, kWords = 0x21000, kAcks = 0x30000;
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

std::string ip4(const uint8_t *p, uint32_t len) {
  uint8_t b[4] = {};
  memcpy(b, p, len < 4 ? len : 4);
  char s[20];
  snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return s;
}

// The numbers of a sysctl name through name2oid, at kWords; their count.
int32_t oid_of(const char *name) {
  const uint32_t len = static_cast<uint32_t>(strlen(name));
  user_store(buf + kNames, name, len);
  user_store32(buf + kWords, 0);
  user_store32(buf + kWords + 4, 3);
  user_store32(buf + kWords + 0x100, 24 * 4);
  if (usys::call(kSysctl, {at(kWords), 2, at(kWords + 0x40), at(kWords + 0x100), at(kNames),
                           static_cast<int32_t>(len)}) != 0)
    return -1;
  const uint32_t n = user_load32(buf + kWords + 0x100) / 4;
  for (uint32_t i = 0; i < n; i++) user_store32(buf + kWords + 4 * i, user_load32(buf + kWords + 0x40 + 4 * i));
  return static_cast<int32_t>(n);
}

// Writes `len` bytes at kWords + 0x200 to a sysctl, reading the old value
// (4 bytes) first into *old when given; 0 or -errno.
int32_t sysctl_write(const char *name, uint32_t len, uint32_t *old = nullptr) {
  const int32_t n = oid_of(name);
  if (n <= 0) return -ENOENT;
  user_store32(buf + kWords + 0x1f0, 4);
  const int32_t r = usys::call(kSysctl, {at(kWords), n, old != nullptr ? at(kWords + 0x1f4) : 0,
                                         old != nullptr ? at(kWords + 0x1f0) : 0, at(kWords + 0x200),
                                         static_cast<int32_t>(len)});
  if (old != nullptr) *old = user_load32(buf + kWords + 0x1f4);
  return r;
}

int32_t sysctl_write_int(const char *name, uint32_t v, uint32_t *old = nullptr) {
  user_store32(buf + kWords + 0x200, v);
  return sysctl_write(name, 4, old);
}

// Every route of the default IPv4 table on 10.1/16, one "DUMP" line each,
// or, given `held`, the third byte of each prefix put in it; the count, or
// -errno.
int32_t dump_routes(std::set<uint32_t> *held = nullptr) {
  const int32_t n = oid_of("net.routetable");
  if (n <= 0) return -1;
  uint32_t k = static_cast<uint32_t>(n);
  for (int32_t w : {2, static_cast<int32_t>(RTS_SYSCTL_ROUTES), 0, 0}) user_store32(buf + kWords + 4 * k++, w);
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
    if (hdr_of(msg)->type == 2) {
      const rt_msg *rt = msg.u.rt_msg;
      if (rt->dest.addr != nullptr && rt->dest.addr_len >= 3 && rt->dest.addr[0] == 10 && rt->dest.addr[1] == 1) {
        if (held != nullptr)
          held->insert(rt->dest.addr[2]);
        else
          say("DUMP " + ip4(rt->dest.addr, rt->dest.addr_len) + "/" + std::to_string(rt->dest.plen) + " nh " +
              std::to_string(rt->nh.idx) + " nhtype " + std::to_string(rt->nh_type));
        count++;
      }
    }
    off += static_cast<uint32_t>(used);
  }
  return count;
}

// ---- the master: the routing daemon of the stream ----

struct rts_hdr request_hdr(uint8_t type, uint8_t op, uint32_t seq, uint8_t flags) {
  struct rts_hdr h = {};
  h.version = rts_versions[type + 1];
  h.type = type;
  h.op = op;
  h.flags = flags;
  h.seqno = seq;
  return h;
}

// One route request on 10.1.k.0/24; the write's result.
int32_t route_request(int fd, uint8_t op, uint32_t k, uint8_t nh_type, uint32_t seq) {
  rt_msg r = {};
  r.hdr = request_hdr(2, op, seq, op == RTM_OP_DELETE ? 0 : RTM_F_ACKREQ);
  r.table = 0;
  r.af = 2;
  r.rt_f5 = 1;  // a daemon's route
  r.nh_type = nh_type;
  uint8_t prefix[4] = {10, 1, static_cast<uint8_t>(k), 0};
  r.dest = {24, prefix, 4};
  struct rts_msg m = {};
  m.type = 2;
  m.u.rt_msg = &r;
  uint8_t b[2048];
  const uint32_t n = idr_encode_rts_msg_0(&m, b, sizeof b);
  if (n == 0 || n > sizeof b) return -1000;
  user_store(buf + kOut, b, n);
  const int32_t e = usys::call(kSendto, {fd, at(kOut), static_cast<int32_t>(n), 0, 0, 0});
  return e < 0 ? e : 0;
}

// The reply to request `seq`: its acknowledgement entry (0 when none), or
// -1 when no reply came.
int32_t reply_entry(int fd, uint32_t seq) {
  for (int tries = 0; tries < 64; tries++) {
    const int32_t got = usys::call(kRecvfrom, {fd, at(kIn), static_cast<int32_t>(kInSize), 0, 0, 0});
    if (got <= 0) return -1;
    uint8_t b[4096];
    const uint32_t n = static_cast<uint32_t>(got) < sizeof b ? static_cast<uint32_t>(got) : sizeof b;
    user_load(buf + kIn, b, n);
    arena a;
    struct rts_msg msg;
    if (decode(b, n, &msg, &a) == 0 || hdr_of(msg)->type != 2 || hdr_of(msg)->seqno != seq) continue;
    return msg.u.rt_msg->ack_idx;
  }
  return -1;
}

struct sent_req {
  int i;
  uint8_t op;
  uint32_t k;
  uint8_t nh_type;
};

std::string req_text(const sent_req &r) {
  const char *op = r.op == RTM_OP_ADDGET ? "add" : r.op == RTM_OP_CHANGEGET ? "change" : "delete";
  return std::to_string(r.i) + " " + op + " 10.1." + std::to_string(r.k) + ".0/24 nhtype " +
         std::to_string(r.nh_type);
}

struct stream {
  std::map<uint32_t, std::vector<sent_req>> waiting;  // by acknowledgement entry
  std::vector<sent_req> deletes;                       // not yet known done
  int acked = 0, errors = 0;
  bool quiet = false;  // no line per request

  // The acknowledged entries: their requests (and every delete sent before
  // them) are done; the entries are handed back.
  void collect(int32_t rel_fd_unused) {
    (void)rel_fd_unused;
    static kuack_entry entries[KUACK_ENTRIES];
    user_load(kAckUser, entries, sizeof entries);
    std::vector<uint32_t> done;
    for (auto &[idx, reqs] : waiting)
      if ((entries[idx].state & KUACK_STATE_MASK) == KUACK_ACKED) done.push_back(idx);
    if (done.empty()) return;
    int latest = -1;
    for (uint32_t idx : done) {
      for (const sent_req &r : waiting[idx]) {
        if (!quiet) say("ACKED " + req_text(r));
        latest = std::max(latest, r.i);
        acked++;
      }
      waiting.erase(idx);
    }
    for (auto it = deletes.begin(); it != deletes.end();) {
      if (it->i < latest) {
        say("ACKED " + req_text(*it));
        acked++;
        it = deletes.erase(it);
      } else {
        ++it;
      }
    }
    user_store(buf + kAcks, done.data(), static_cast<uint32_t>(done.size() * 4));
    for (size_t i = 0; i < done.size(); i++) user_store32(buf + kWords + 0x200 + 4 * static_cast<uint32_t>(i), done[i]);
    if (sysctl_write("vm.kuackmemrel", static_cast<uint32_t>(done.size() * 4)) != 0) errors++;
  }
};

// Whether the backup's chassis daemon is told to keep it the backup when
// the master's hellos stop (on the master: whether the backup comes back).
bool stays_backup() {
  char v[8] = {};
  return getenv_string("retest.stay", v, sizeof v) != 0 && v[0] == '1';
}

void master_main(uint32_t seed) {
  const int fd = usys::call(kSocket, {AF_ROUTE, kSeqpacket, 0});
  put("rtsock", fd < 0 ? fd : 0);
  uint32_t at_addr = 0;
  put("ackmem", sysctl_write_int("vm.kuackmem", kAckRequest, &at_addr));
  put("ackmem_at", at_addr == kAckUser);
  // The chassis daemon names this engine master.
  put("mastership", sysctl_write_int("hw.re.mastership", kMastershipKeepalive));
  put("peers_online", usys::call(kWaitPeers, {}));
  // Replies wait at most a second.
  const uint32_t tv[2] = {1, 0};
  user_store(buf + kWords, tv, sizeof tv);
  (void)usys::call(kSetsockopt, {fd, 0xffff, 0x1006, at(kWords), 8});

  std::mt19937 rng(seed);
  std::map<uint32_t, uint8_t> present;  // k -> next-hop type, as requested
  stream s;
  uint32_t next_k = 0;
  // First a route whose add every client has taken and the daemon has
  // handed back, then a change of it: its wait must last until the
  // engine commits the change too.
  for (const sent_req &r : {sent_req{kSettledRequest, RTM_OP_ADDGET, kSettledPrefix, RNH_REJECT},
                            sent_req{kSettledRequest + 1, RTM_OP_CHANGEGET, kSettledPrefix, RNH_DISCARD}}) {
    if (route_request(fd, r.op, r.k, r.nh_type, static_cast<uint32_t>(r.i)) != 0) s.errors++;
    const int32_t idx = reply_entry(fd, static_cast<uint32_t>(r.i));
    if (idx <= 0) {
      s.errors++;
      continue;
    }
    kuack_entry e;
    user_load(kAckUser + 8 * static_cast<uint32_t>(idx), &e, sizeof e);
    if ((e.state & KUACK_STATE_MASK) == KUACK_ACKED) say("EARLY " + req_text(r));
    s.waiting[static_cast<uint32_t>(idx)].push_back(r);
    say("SENT " + req_text(r));
    for (int t = 0; t < 4 * kWaitSeconds && !s.waiting.empty(); t++) {
      usys::call(kNap, {static_cast<int32_t>(hz / 10)});
      s.collect(0);
    }
  }
  for (int i = 1; i <= kStreamLength; i++) {
    sent_req r{i, RTM_OP_ADDGET, 0, RNH_REJECT};
    const uint32_t pick = rng() % 4;
    if (present.empty() || pick == 0 || pick == 1) {
      r.k = next_k++;
      r.nh_type = rng() % 2 ? RNH_REJECT : RNH_DISCARD;
      present[r.k] = r.nh_type;
    } else {
      auto it = present.begin();
      std::advance(it, rng() % present.size());
      r.k = it->first;
      if (pick == 2) {
        r.op = RTM_OP_CHANGEGET;
        r.nh_type = it->second == RNH_REJECT ? RNH_DISCARD : RNH_REJECT;
        it->second = r.nh_type;
      } else {
        r.op = RTM_OP_DELETE;
        r.nh_type = it->second;
        present.erase(it);
      }
    }
    const int32_t e = route_request(fd, r.op, r.k, r.nh_type, static_cast<uint32_t>(i));
    if (e != 0) {
      s.errors++;
      say("REFUSED " + req_text(r) + " error " + std::to_string(-e));
      continue;
    }
    if (r.op == RTM_OP_DELETE) {
      s.deletes.push_back(r);
    } else {
      const int32_t idx = reply_entry(fd, static_cast<uint32_t>(i));
      if (idx <= 0) {
        s.errors++;
        say("NOENTRY " + req_text(r));
      } else {
        s.waiting[static_cast<uint32_t>(idx)].push_back(r);
        // The engine takes its time over every commit (--ack-delay): an
        // entry acknowledged as the request returns was acknowledged before
        // the engine committed the change.
        kuack_entry e;
        user_load(kAckUser + 8 * static_cast<uint32_t>(idx), &e, sizeof e);
        if ((e.state & KUACK_STATE_MASK) == KUACK_ACKED) say("EARLY " + req_text(r));
      }
    }
    say("SENT " + req_text(r));
    s.collect(0);
    // A little time between requests: proposals and acknowledgements of
    // the engine and the backup are in flight while the stream goes on.
    usys::call(kNap, {static_cast<int32_t>(hz / 50 + rng() % (hz / 50))});
  }
  say("STREAM END");
  // The daemon waits for every request it sent.
  for (int t = 0; t < 4 * kWaitSeconds && (!s.waiting.empty() || !s.deletes.empty()); t++) {
    usys::call(kNap, {static_cast<int32_t>(hz / 4)});
    s.collect(0);
    if (!s.deletes.empty() && s.waiting.empty()) {
      // A delete is done once a later request is: one more add says so.
      sent_req r{kStreamLength + 1 + t, RTM_OP_ADDGET, 200, RNH_REJECT};
      if (route_request(fd, r.op, r.k, r.nh_type, static_cast<uint32_t>(r.i)) == 0) {
        const int32_t idx = reply_entry(fd, static_cast<uint32_t>(r.i));
        if (idx > 0) s.waiting[static_cast<uint32_t>(idx)].push_back(r);
        say("SENT " + req_text(r));
      }
    }
  }
  put("all_acked", s.waiting.empty() && s.deletes.empty());
  // A backup whose line was cut past the hold time connects again and is
  // resynchronised; the comparison of the tables waits for it.
  if (stays_backup()) put("backup_back", usys::call(kWaitPeers, {}));
  // The last request, once every other is done: the backup dumps its
  // routes when it has applied it.
  {
    sent_req r{kMarkerRequest, RTM_OP_ADDGET, kMarkerPrefix, RNH_REJECT};
    if (route_request(fd, r.op, r.k, r.nh_type, static_cast<uint32_t>(r.i)) == 0) {
      const int32_t idx = reply_entry(fd, static_cast<uint32_t>(r.i));
      if (idx > 0) s.waiting[static_cast<uint32_t>(idx)].push_back(r);
      say("SENT " + req_text(r));
    }
    for (int t = 0; t < 4 * kWaitSeconds && !s.waiting.empty(); t++) {
      usys::call(kNap, {static_cast<int32_t>(hz / 4)});
      s.collect(0);
    }
    put("marker_acked", s.waiting.empty());
  }
  put("acked", s.acked);
  put("errors", s.errors);
  put("backup_quiet", usys::call(kWaitQuiet, {}));
  put("engine_synced", usys::call(kWaitEngine, {}));
  put("routes", dump_routes());
}

// ---- the backup: the replication daemon and the chassis daemon ----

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
  be32(w + 4, 1000);
  be32(w + 16, kSlaveType);
  be32(w + 20, kSlaveIndex);
  be32(w + 24, 1);
  be32(w + 28, kClassRe);
  uint8_t *table = w + 48;
  const uint64_t every_type = ~0ull >> (64 - RTS_IFSTATE_NUM_TYPES);
  be32(table, static_cast<uint32_t>(every_type >> 32));
  be32(table + 4, static_cast<uint32_t>(every_type));
  memset(table + kRcvCodes, PFE_RCV_ALWAYS, kRcvTableLen - kRcvCodes);
}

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

int32_t tnp_sockaddr(uint32_t addr, uint16_t port) {
  uint8_t sa[8] = {8, AF_TNP, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0, 0, 0};
  memcpy(sa + 4, &addr, 4);
  user_store(buf + kOut + 0xff00, sa, sizeof sa);
  return at(kOut + 0xff00);
}

int32_t connect_master() {
  int32_t last = 0;
  for (int tries = 0; tries < kWaitSeconds; tries++) {
    const int32_t fd = usys::call(kSocket, {AF_TNP, kSeqpacket, kProtoRdp});
    if (fd < 0) return fd;
    user_store32(buf + kWords, 1);
    (void)usys::call(kSetsockopt, {fd, kProtoRdp, 1, at(kWords), 4});
    last = usys::call(kConnect, {fd, tnp_sockaddr(TNP_NODE_RE0, kListenerPort), 8});
    if (last == 0) return fd;
    (void)usys::call(kClose, {fd});
    usys::call(kNap, {0});
  }
  return last;
}

struct replay {
  int32_t applied = 0, refused = 0, acked = 0, undecoded = 0, proposals = 0;
  bool marker = false, dumped = false;  // the master's last request came; the routes were dumped
  // A resynchronisation on a new connection: the stream's routes this
  // engine held before it, those the master has sent since, and what the
  // end of it left to remove.
  bool resyncing = false;
  std::set<uint32_t> stale, fresh;
  int32_t resyncs_done = 0, swept = 0, rewritten = 0;
};

bool stream_route(const struct rts_msg &msg) {
  return hdr_of(msg)->type == 2 && msg.u.rt_msg->dest.addr != nullptr && msg.u.rt_msg->dest.addr_len >= 3 &&
         msg.u.rt_msg->dest.addr[0] == 10 && msg.u.rt_msg->dest.addr[1] == 1;
}

// One replicated object: written to the routing socket, then acknowledged.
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
  int32_t e = usys::call(kSendto, {rts, static_cast<int32_t>(buf + body_at), static_cast<int32_t>(len), 0, 0, 0});
  // A resynchronisation sends every route as an add: one this engine
  // already holds may have changed while the line was down.
  if (e == -EEXIST && hdr_of(msg)->op == RTM_OP_ADD && stream_route(msg)) {
    msg.u.rt_msg->hdr.op = RTM_OP_CHANGE;
    uint8_t c[8192];
    const uint32_t n = idr_encode_rts_msg_0(&msg, c, sizeof c);
    if (n != 0 && n <= sizeof c) {
      user_store(buf + kOut, c, n);
      e = usys::call(kSendto, {rts, at(kOut), static_cast<int32_t>(n), 0, 0, 0});
      r->rewritten++;
    }
  }
  if (r->resyncing && stream_route(msg) && hdr_of(msg)->op != RTM_OP_DELETE) r->fresh.insert(msg.u.rt_msg->dest.addr[2]);
  if (hdr_of(msg)->type == 49) r->proposals++;
  if (hdr_of(msg)->type == 2 && msg.u.rt_msg->dest.addr != nullptr && msg.u.rt_msg->dest.addr_len >= 3 &&
      msg.u.rt_msg->dest.addr[1] == 1 && msg.u.rt_msg->dest.addr[2] == kMarkerPrefix)
    r->marker = true;
  // What start-up made on both engines alike comes again from the master.
  if (e < 0 && !(e == -EEXIST && hdr_of(msg)->op == RTM_OP_ADD)) {
    r->refused++;
    if (hdr_of(msg)->type == 2) say("REFUSED route error " + std::to_string(-e));
  } else {
    r->applied++;
  }
  uint8_t ack[32];
  const uint32_t n = words_packet(ack, kMajorRe, kSlaveAck, {handle, 0, 0});
  if (send_bytes(peer, ack, n) == static_cast<int32_t>(n)) r->acked++;
}

// The master has sent its whole state: what this engine held before and
// was not sent again was removed while the line was down.
void end_of_resync(int rts, replay *r) {
  if (!r->resyncing) return;
  r->resyncing = false;
  r->resyncs_done++;
  for (uint32_t k : r->stale)
    if (r->fresh.count(k) == 0 && route_request(rts, RTM_OP_DELETE, k, RNH_REJECT, 0) == 0) r->swept++;
  put("resync_done", r->resyncs_done);
  put("swept", r->swept);
  put("rewritten", r->rewritten);
}

void replay_packet(int rts, int peer, uint32_t len, replay *r) {
  uint8_t h[24];
  user_load(buf + kIn, h, 8);
  const uint32_t end = 8 + rd16(h + 4) < len ? 8 + rd16(h + 4) : len;
  for (uint32_t off = 8; off + 8 <= end;) {
    user_load(buf + kIn + off, h, 24);
    const uint32_t major = rd16(h), subtype = rd16(h + 2), sublen = rd16(h + 4);
    const bool replicated = major == 3 || major == 6 || major == 9 ||
                            (major == kMajorRe && (subtype == 1 || subtype == 2 || subtype == 8));
    if (replicated && sublen >= 16) {
      const uint32_t total = rd32(h + 12);
      apply(rts, peer, kIn + off + 24, total <= sublen - 16 ? total : sublen - 16, r);
    }
    if (major == kMajorPfe && subtype == PFE_MSG_RESYNC_ACK) end_of_resync(rts, r);
    off += 8 + sublen;
  }
}

// The replication daemon on one connection to the master: it runs until the
// master's hellos stop (the chassis daemon's sign that the master is gone)
// or the run's time is up.
void replicate(int rts, int peer, replay *r) {
  const uint32_t tv[2] = {0, 200000};
  user_store(buf + kWords, tv, sizeof tv);
  (void)usys::call(kSetsockopt, {peer, 0xffff, 0x1006, at(kWords), 8});
  int idle = 0;
  while (usys::call(kMasterGone, {}) == 0 && idle < 5 * 2 * kWaitSeconds) {
    const int32_t got = usys::call(kRecvfrom, {peer, at(kIn), static_cast<int32_t>(kInSize), 0, 0, 0});
    if (got <= 0) {
      idle++;
      continue;
    }
    idle = 0;
    replay_packet(rts, peer, static_cast<uint32_t>(got), r);
    if (r->marker && !r->dumped) {
      r->dumped = true;
      put("backup_routes", dump_routes());
    }
  }
}

void backup_main() {
  const int rts = usys::call(kSocket, {AF_ROUTE, kSeqpacket, 0});
  put("rtsock", rts < 0 ? rts : 0);
  replay r;
  auto counts = [&r] {
    put("applied", r.applied);
    put("refused", r.refused);
    put("undecoded", r.undecoded);
    put("proposals", r.proposals);
  };
  for (int connection = 0;; connection++) {
    // On a new connection the master resynchronises this engine: what it
    // holds now is stale unless the master sends it again.
    if (connection > 0) {
      r.stale.clear();
      r.fresh.clear();
      (void)dump_routes(&r.stale);
      r.resyncing = true;
    }
    const int peer = connect_master();
    put(connection == 0 ? "connect" : "reconnect", peer < 0 ? peer : 0);
    if (peer < 0) return;
    uint8_t p[16 + kPeerInfoLen];
    peer_info_packet(p);
    put("peer_info", send_bytes(peer, p, sizeof p) == static_cast<int32_t>(sizeof p));
    const uint32_t n = words_packet(p, kMajorPfe, kResync, {kSlaveType, kSlaveIndex});
    put("resync", send_bytes(peer, p, n) == static_cast<int32_t>(n));
    replicate(rts, peer, &r);
    if (usys::call(kMasterGone, {}) == 0) {
      counts();
      return;
    }
    (void)usys::call(kClose, {peer});
    if (!stays_backup()) break;
    // The chassis daemon keeps this engine the backup: the replication
    // daemon connects again once the master's hellos come back.
    put("master_lost", 1);
    if (usys::call(kMasterBack, {}) == 0) {
      put("master_back", 0);
      counts();
      return;
    }
    put("master_back", 1);
  }
  counts();
  // The chassis daemon: the master is gone, this engine takes mastership.
  usys::call(kCommitPoint, {});
  put("mastership", sysctl_write_int("hw.re.mastership", kMastershipKeepalive));
  put("engine_synced", usys::call(kWaitEngine, {}));
  put("routes", dump_routes());
}

// The benchmark's daemon: `n` adds, each asking for an acknowledgement,
// from the first write to the last acknowledgement (the entries are
// handed back in batches as they come).
void bench_main(int n) {
  const int fd = usys::call(kSocket, {AF_ROUTE, kSeqpacket, 0});
  uint32_t at_addr = 0;
  put("ackmem", sysctl_write_int("vm.kuackmem", kAckRequest, &at_addr));
  put("mastership", sysctl_write_int("hw.re.mastership", kMastershipKeepalive));
  put("peers_online", usys::call(kWaitPeers, {}));
  const uint32_t tv[2] = {1, 0};
  user_store(buf + kWords, tv, sizeof tv);
  (void)usys::call(kSetsockopt, {fd, 0xffff, 0x1006, at(kWords), 8});
  stream s;
  s.quiet = true;
  int32_t lost_before[3];
  for (int32_t k = 0; k < 3; k++) lost_before[k] = usys::call(kLinkCount, {k});
  const int32_t start = usys::call(kClock, {});
  for (int i = 1; i <= n; i++) {
    rt_msg r = {};
    r.hdr = request_hdr(2, RTM_OP_ADDGET, static_cast<uint32_t>(i), RTM_F_ACKREQ);
    r.af = 2;
    r.rt_f5 = 1;
    r.nh_type = RNH_REJECT;
    uint8_t prefix[4] = {10, static_cast<uint8_t>(2 + (i >> 8)), static_cast<uint8_t>(i), 0};
    r.dest = {24, prefix, 4};
    struct rts_msg m = {};
    m.type = 2;
    m.u.rt_msg = &r;
    uint8_t b[512];
    const uint32_t len = idr_encode_rts_msg_0(&m, b, sizeof b);
    user_store(buf + kOut, b, len);
    if (usys::call(kSendto, {fd, at(kOut), static_cast<int32_t>(len), 0, 0, 0}) < 0) s.errors++;
    const int32_t idx = reply_entry(fd, static_cast<uint32_t>(i));
    if (idx > 0) s.waiting[static_cast<uint32_t>(idx)].push_back({i, RTM_OP_ADDGET, 0, RNH_REJECT});
    else s.errors++;
    if (i % 64 == 0) s.collect(0);
  }
  for (int t = 0; t < 40 * hz && !s.waiting.empty(); t++) {
    usys::call(kNap, {1});
    s.collect(0);
  }
  const int32_t end = usys::call(kClock, {});
  put("bench_acked", s.acked);
  put("bench_errors", s.errors);
  put("bench_us", (end - start) & 0x7fffffff);
  put("bench_rexmt", usys::call(kLinkCount, {0}) - lost_before[0]);
  put("bench_port_losses", usys::call(kLinkCount, {1}) - lost_before[1]);
  put("bench_port_drops", usys::call(kLinkCount, {2}) - lost_before[2]);
}

void sw_node_main() {
  buf = (user_esp() - 0x80000) & ~0xfffu;
  const int32_t seed = usys::call(kRole, {});
  if (node_of_env() == 'm' && bench_adds() > 0)
    bench_main(bench_adds());
  else if (node_of_env() == 'm')
    master_main(static_cast<uint32_t>(seed));
  else
    backup_main();
  usys::call(kEnd, {});
}

constexpr struct peertype_attr kSlaveTypeAttr = {PEERTYPE_CAPAB_RESYNC, 2};
int slave_type_init(struct pfe_peer *) { return 0; }

void install(void *) {
  hosted_program_register("swnode", sw_node_main);
  peertype_register(kSlaveType, slave_type_init, &kSlaveTypeAttr);
  sysent[kRole] = {0, role, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
  sysent[kReport] = {2 | SYF_MPSAFE, report, 0};
  sysent[kLine] = {1 | SYF_MPSAFE, line, 0};
  sysent[kNap] = {1, nap, 0};
  sysent[kWaitPeers] = {0, wait_peers, 0};
  sysent[kMasterGone] = {0, master_gone, 0};
  sysent[kCommitPoint] = {0, commit_point, 0};
  sysent[kWaitEngine] = {0, wait_engine, 0};
  sysent[kWaitQuiet] = {0, wait_quiet, 0};
  sysent[kClock] = {0 | SYF_MPSAFE, clock_us, 0};
  sysent[kMasterBack] = {0, master_back, 0};
  sysent[kLinkCount] = {1 | SYF_MPSAFE, link_count, 0};
}
SYSINIT(switchover_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

outcome run_case(fault f, uint32_t seed, const options &opt) {
  outcome o;
  const std::string root = testboot::root_image({{"sbin/init", "#hosted swnode\\n"}});
  if (root.empty()) return o;
  const std::string dir = testing::TempDir(), pid = std::to_string(getpid()) + "." + std::to_string(seed);
  swseg::segment seg;
  const char *names[] = {"m", "b", "e"};
  for (int i = 0; i < swseg::segment::kPorts; i++) {
    seg.own[i] = dir + "/sw_" + names[i] + "." + pid;
    seg.hub[i] = dir + "/sw_hub_" + names[i] + "." + pid;
  }
  if (!seg.open()) return o;
  const std::string seed_env = "retest.seed=" + std::to_string(seed);
  const std::string bench_env = "retest.bench=" + std::to_string(opt.bench_adds);
  const std::string backup_env = std::string("retest.backup=") + (opt.backup ? "1" : "0");
  const std::string stay_env = std::string("retest.stay=") + (f == fault::cut_past_hold ? "1" : "0");
  testboot::started m = testboot::start(root, {"retest.node=m", "retype=1", seed_env, bench_env, backup_env, stay_env}, "", {},
                                        opt.bench_adds > 0 ? 64u << 20 : 32u << 20,
                                        testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + seg.own[0] + "," + seg.hub[0]},
                                                                    {"frameport.0.pause", "on"}}),
                                        0, true);
  testboot::started b;
  if (opt.backup)
    b = testboot::start(root, {"retest.node=b", "retype=1", stay_env}, "", {}, 32u << 20,
                                        testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + seg.own[1] + "," + seg.hub[1]},
                                                                    {"frameport.0.mac", "02:00:00:00:01:01"},
                                                                    {"frameport.0.pause", "on"}}),
                                        0, true);
  // The segment's thread starts once both boards are forked: a fork while
  // another thread of this process holds the allocator's lock leaves the
  // child waiting for it for ever. Frames wait in the switch's sockets.
  std::thread hub([&seg] { seg.run(); });
  swseg::engine_process e = swseg::start_engine(
      TNP_ENGINE_FIB_PROGRAM,
      {"--bind", seg.own[2], "--connect", seg.hub[2], "--addr", std::to_string(kEngineAddr), "--server", "1", "--port",
       std::to_string(kListenerPort), "--engine", std::to_string(kEngineType) + ":" + std::to_string(kEngineIndex),
       "--ack-delay", opt.bench_adds > 0 ? "0" : std::to_string(kEngineAckDelayMs)},
      dir + "/sw_engine_out." + pid);
  // The fault comes after a request drawn from the seed, in the stream's
  // middle third.
  std::mt19937 pick(seed * 7919u + 1);
  const int point = kStreamLength / 3 + static_cast<int>(pick() % (kStreamLength / 3));
  const std::string mark = "SENT " + std::to_string(point) + " ";
  std::atomic<bool> struck{false}, backup_dumped{false}, ended{false}, master_lost{false};
  const bool cut = f == fault::cut_line || f == fault::cut_past_hold;
  std::thread restore;
  auto watch = [&](const std::string &console) {
    if (!struck && console.find(mark) != std::string::npos) {
      struck = true;
      if (f == fault::kill_master) kill(m.pid, SIGKILL);
      if (f == fault::kill_backup) kill(b.pid, SIGKILL);
      if (f == fault::cut_line) {
        seg.cut = true;
        // A cut shorter than the hellos' hold time: neither engine thinks
        // the other gone, and what the line lost is sent again.
        restore = std::thread([&seg] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          seg.cut = false;
        });
      }
      if (f == fault::cut_past_hold) {
        seg.cut = true;
        // A cut that outlasts the hold time: the line comes back once the
        // backup has seen the master's hellos stop (or the run gives up).
        restore = std::thread([&seg, &master_lost] {
          for (int i = 0; i < 1200 && !master_lost; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          seg.cut = false;
        });
      }
    }
    // The master is done: the engine's table is read now, before the
    // master's end lets the backup take over (after the backup's dump).
    if (f != fault::kill_master && !ended && console.find("RESULT routes ") != std::string::npos) {
      ended = true;
      for (int i = 0; cut && i < 200 && !backup_dumped; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      o.engine = swseg::stop_engine(e);
      if (b.pid > 0) kill(b.pid, SIGKILL);
    }
  };
  std::thread tb([&] {
    o.b = testboot::collect(b, [&](const std::string &console) {
      if (console.find("RESULT backup_routes ") != std::string::npos) backup_dumped = true;
      if (console.find("RESULT master_lost 1") != std::string::npos) master_lost = true;
    });
  });
  // The backup's console ends once it is done or killed; the master's when
  // it is killed or done.
  o.m = testboot::collect(m, watch);
  if (!ended && f != fault::kill_master && b.pid > 0) kill(b.pid, SIGKILL);
  if (restore.joinable()) restore.join();
  tb.join();
  if (f == fault::kill_master || !ended) o.engine = swseg::stop_engine(e);
  seg.done = true;
  hub.join();
  o.lost = seg.lost;
  o.held = seg.held;
  testboot::remove_image(root);
  return o;
}

}  // namespace swnodes
