#pragma once
// A routing daemon as a hosted program on a booted kernel, for the route
// benchmarks: routing sockets opened and set through the system calls,
// route adds and changes encoded by the message codec and written one at a
// time (each write returns its result), records read without waiting and
// decoded, and sysctl nodes by name. The kernel side adds three rows of
// the system-call table: one that stands in for the IPv4 family, which is
// not built (nothing at start-up creates its route tables, and no unit's
// family makes next hops): it creates the fixed IPv4 tables and the one
// unicast next hop every route names; one that counts the routes of IPv4
// table 0 and one that empties it again; and one that tells the kernel
// memory map's use.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot_bench.h"
#include "idl/route_idl.h"
#include "imgact_hosted.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rts_rtreq.h"
#include "netrtsock/rtsock.h"
#include "prefix_gen.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "usys.h"
#include "vm/vm_map.h"

namespace rtsd {

constexpr int32_t kRead = 3, kClose = 6, kRecvfrom = 29, kSocket = 97, kSetsockopt = 105, kSendto = 133,
                  kMmap = 197, kSysctl = 202;
constexpr int32_t kSetupRow = 212, kRouteCountRow = 213, kFlushRow = 214, kKmemRow = 215;
constexpr int32_t kDontwait = 0x80;
constexpr int32_t kRouteFamily = 17, kRouteSocket = 5, kRouteLevel = 17;
constexpr int32_t kOptFlags = 1, kOptAsync = 7;
constexpr uint64_t kRouteKind = 1ull << 7;  // subscription to routes
constexpr uint32_t kAsyncIfstate = 0x01, kAsyncResync = 0x08;

// The daemon's scratch memory: outgoing messages, incoming records, sysctl
// names and values, and a spare page.
constexpr uint32_t kMem = 0x20000000, kMemLen = 0x40000;
constexpr uint32_t kOut = kMem, kIn = kMem + 0x10000, kName = kMem + 0x20000, kOld = kMem + 0x20400,
                   kOldLen = kMem + 0x20800, kText = kMem + 0x20c00, kNew = kMem + 0x30000;
constexpr uint32_t kInLen = 0x10000, kNewLen = 0xf000;
constexpr uint32_t kSpare = kMem + 0x3f000;  // a page for the programs' own calls

inline int32_t a(uint32_t v) { return static_cast<int32_t>(v); }

// ---- kernel side ----

// The gateway the next hop carries: 10.0.0.2, on the link the routes leave by.
inline uint8_t nexthop_gateway[8] = {8, 2, 0, 0, 10, 0, 0, 2};

inline int setup_ipv4(struct thread *td, void *) {
  static rnh_t *nh;
  if (nh == nullptr) {
    nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_type = RNH_UNICAST;
    nh->rnh_addr = nexthop_gateway;
    rnh_attach(nh);
    rnh_hold(nh);
  }
  td->td_retval[0] = static_cast<int>(nh->rnh_index);
  return 0;
}

inline int route_count(struct thread *td, void *) {
  struct rtb *rtb = rt_table_get(2, 0);
  if (rtb == nullptr) return ENOENT;
  td->td_retval[0] = static_cast<int>(rtb->rtb_counters[RTB_CNT_ROUTES]);
  return 0;
}

// Every route but the table's permanent ones deleted.
inline int delete_unless_permanent(void *arg, rtentry_t *rt) {
  if (rt->rt_type != RTT_PERMANENT) rt_delete(static_cast<struct rtb *>(arg), rt);
  return 0;
}
inline int flush_table(struct thread *td, void *) {
  struct rtb *rtb = rt_table_get(2, 0);
  if (rtb == nullptr) return ENOENT;
  rtb->rtb_flags |= RTBF_DONT_FREE;
  (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, delete_unless_permanent, rtb);
  rtb->rtb_flags &= ~RTBF_DONT_FREE;
  td->td_retval[0] = 0;
  return 0;
}

// The kernel memory map's use, in KiB.
inline int kmem_kib(struct thread *td, void *) {
  td->td_retval[0] = static_cast<int>(kmem_map->map_size >> 10);
  return 0;
}

// The daemon's program and the rows; Giant is held around each row (no
// SYF_MPSAFE).
inline void install(const char *program, void (*program_main)()) {
  hosted_program_register(program, program_main);
  boot_bench::install_end_row();
  sysent[kSetupRow] = {0, setup_ipv4, 0};
  sysent[kRouteCountRow] = {0, route_count, 0};
  sysent[kFlushRow] = {0, flush_table, 0};
  sysent[kKmemRow] = {0, kmem_kib, 0};
}

// ---- the daemon ----

inline void map_memory() {
  if (usys::call(kMmap, {a(kMem), a(kMemLen), 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0}) != a(kMem)) usys::exit(2);
}

inline int32_t open_socket() { return usys::call(kSocket, {kRouteFamily, kRouteSocket, 0}); }

inline int32_t set_option(int32_t fd, int32_t name, const void *v, uint32_t len) {
  user_store(kOut, v, len);
  return usys::call(kSetsockopt, {fd, kRouteLevel, name, a(kOut), a(len)});
}

// A socket that reads route changes asynchronously; with `resync`, every
// route the table holds first.
inline int32_t open_reader(bool resync) {
  int32_t fd = open_socket();
  if (fd < 0) return fd;
  uint64_t kinds = kRouteKind;
  uint32_t mode = kAsyncIfstate | (resync ? kAsyncResync : 0);
  if (int32_t e = set_option(fd, kOptFlags, &kinds, sizeof kinds); e != 0) return e;
  if (int32_t e = set_option(fd, kOptAsync, &mode, sizeof mode); e != 0) return e;
  return fd;
}

inline int32_t write_msg(int32_t fd, const uint8_t *msg, uint32_t len) {
  user_store(kOut, msg, len);
  int32_t r = usys::call(kSendto, {fd, a(kOut), a(len), 0, 0, 0});
  return r < 0 ? r : 0;
}

// One waiting record appended to `out`: its length, 0 when none waits, or
// -errno.
inline int32_t read_record(int32_t fd, std::vector<uint8_t> *out) {
  int32_t n = usys::call(kRecvfrom, {fd, a(kIn), a(kInLen), kDontwait, 0, 0});
  if (n == -35) return 0;  // EAGAIN
  if (n <= 0) return n < 0 ? n : -1;
  size_t at = out->size();
  out->resize(at + 4 + static_cast<size_t>(n));
  uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(out->data() + at, &len, 4);
  user_load(kIn, out->data() + at + 4, static_cast<uint32_t>(n));
  return n;
}

// A sysctl node by name: its numbers are looked up once through name2oid.
class Sysctl {
 public:
  explicit Sysctl(const char *text) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    user_store(kText, text, n);
    user_store32(kName, 0);
    user_store32(kName + 4, 3);
    user_store32(kOldLen, sizeof oid_);
    if (usys::call(kSysctl, {a(kName), 2, a(kOld), a(kOldLen), a(kText), a(n)}) != 0) return;
    words_ = user_load32(kOldLen) / 4;
    user_load(kOld, oid_, words_ * 4);
  }
  bool found() const { return words_ != 0; }
  // The old value into `old` (up to `oldlen` bytes), the new one from
  // `newv`: 0 or -errno.
  int32_t call(void *old, uint32_t oldlen, const void *newv, uint32_t newlen) const {
    user_store(kName, oid_, words_ * 4);
    user_store32(kOldLen, oldlen);
    if (newv != nullptr) user_store(kNew, newv, newlen);
    int32_t e = usys::call(kSysctl, {a(kName), a(words_), old != nullptr ? a(kOld) : 0,
                                     old != nullptr ? a(kOldLen) : 0, newv != nullptr ? a(kNew) : 0, a(newlen)});
    if (e == 0 && old != nullptr) user_load(kOld, old, user_load32(kOldLen));
    return e;
  }

 private:
  uint32_t oid_[24] = {};
  uint32_t words_ = 0;
};

// The engine starts as a backup; the chassis daemon names it master, and so
// does a daemon that stands alone.
inline void become_master() {
  Sysctl m("hw.re.mastership");
  int32_t one = 1;
  if (!m.found() || m.call(nullptr, 0, &one, sizeof one) != 0) usys::exit(3);
}

// Boots the board for a daemon that installs `routes` routes: memory and a
// kernel map for the routes, their replication records and the tree (about
// 290 bytes a route, measured), with room; a map much smaller than the
// board's memory leaves the kernel without map entries at boot. The map
// cannot pass the kernel's address space (1020 MiB), which also holds the
// image, the page array and the other submaps: 760 MiB is the largest map
// the board boots with, and memory past 1300 MiB would only grow those
// others. A larger table meets the map's limit (ENOBUFS), which the
// benchmark reports.
inline int boot_for_routes(int argc, char **argv, const std::string &program, size_t routes) {
  constexpr size_t kBytesPerRoute = 1024;
  constexpr unsigned kMemCeilingMib = 1300, kKmemCeilingMib = 760;
  const unsigned mib = std::min(64 + static_cast<unsigned>(routes * kBytesPerRoute / (1u << 20)), kMemCeilingMib);
  const uint64_t kmem = uint64_t{std::min(mib * 5 / 8, kKmemCeilingMib)} << 20;
  return boot_bench::boot(argc, argv, program, 0, mib, {"vm.kmem_size=" + std::to_string(kmem)});
}

// ---- messages ----

inline uint8_t prefix_bytes(const bench::Prefix &p, uint8_t out[4]) {
  out[0] = uint8_t(p.addr >> 24);
  out[1] = uint8_t(p.addr >> 16);
  out[2] = uint8_t(p.addr >> 8);
  out[3] = uint8_t(p.addr);
  return uint8_t((p.len + 7) / 8);
}

// An encoded route request of IPv4 table 0 naming the unicast next hop by
// index; `version` travels as the route's first request value.
class RouteEncoder {
 public:
  explicit RouteEncoder(uint32_t nh_index) : nh_(nh_index) {}
  // With `gateway`, the message carries the next hop's address as the
  // kernel's reports of the route do.
  uint32_t encode(int op, const bench::Prefix &p, uint16_t version, uint8_t flags, uint32_t seq, bool gateway = false) {
    uint8_t key[4];
    rt_msg m = {};
    m.hdr.version = RTS_RTM_VERSION;
    m.hdr.type = 2;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.flags = flags;
    m.hdr.seqno = seq;
    m.table = 0;
    m.af = 2;
    m.rt_f5 = RTT_USER;
    m.nh_type = RNH_UNICAST;
    m.rt_f19 = RTF_DECOUPLED;
    m.nh.idx = nh_;
    m.rt_f25 = version;
    m.dest = {p.len, key, prefix_bytes(p, key)};
    sockaddr_idl sa = {};
    if (gateway) {
      sa.addr = reinterpret_cast<sockaddr *>(nexthop_gateway);
      m.gw = &sa;
      m.gw_count = 1;
    }
    rts_msg msg = {};
    msg.type = 2;
    msg.u.rt_msg = &m;
    return idr_encode_rts_msg_0(&msg, buf_, sizeof buf_);
  }
  const uint8_t *data() const { return buf_; }

 private:
  uint32_t nh_;
  uint8_t buf_[512];
};

// What a reader learns from one route record.
struct RouteSeen {
  uint32_t type = 0, seq = 0;
  int op = 0;
  uint64_t key = 0;  // prefix address (host order) << 8 | length
  uint16_t version = 0;
  uint32_t nh = 0;
};

inline uint64_t key_of(const bench::Prefix &p) { return uint64_t{p.addr} << 8 | p.len; }

// Decodes one record; false when it is no message the codec knows.
inline bool decode_route(const uint8_t *data, uint32_t len, RouteSeen *out) {
  static struct arena {
    alignas(16) uint8_t mem[8192];
    uint32_t used;
  } ar;
  ar.used = 0;
  auto alloc = [](uint32_t size, void *ctx) -> void * {
    auto *r = static_cast<arena *>(ctx);
    uint32_t at = (r->used + 15u) & ~15u;
    if (at + size > sizeof r->mem) return nullptr;
    r->used = at + size;
    return r->mem + at;
  };
  rts_msg got = {};
  if (idr_decode_rts_msg_0(&got, data, len, alloc, &ar) <= 0) return false;
  *out = {};
  out->type = got.type;
  if (got.type != 2 || got.u.rt_msg == nullptr) return true;
  const rt_msg *m = got.u.rt_msg;
  out->seq = m->hdr.seqno;
  out->op = m->hdr.op;
  out->version = m->rt_f25;
  out->nh = m->nh.idx;
  uint32_t addr = 0;
  for (uint32_t i = 0; i < 4; i++) addr = addr << 8 | (m->dest.addr != nullptr && i < m->dest.addr_len ? m->dest.addr[i] : 0);
  out->key = uint64_t{addr} << 8 | (m->dest.plen & 0xff);
  return true;
}

// The records a read appended to a buffer of read_record, one by one.
template <class F>
void for_each_record(const std::vector<uint8_t> &buf, F f) {
  for (size_t at = 0; at + 4 <= buf.size();) {
    uint32_t len;
    std::memcpy(&len, buf.data() + at, 4);
    f(buf.data() + at + 4, len);
    at += 4 + len;
  }
}

}  // namespace rtsd
