#pragma once
// What the routing daemons of booted cases share: the kernel's side of
// their reports ("RESULT name value" on the console), the header of a
// request and a request written to the routing socket.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "imgact_hosted.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "usys.h"

namespace boot_daemon {

inline void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

// The report system call: (user address of a name, value).
inline int report(struct thread *td, void *argp) {
  auto *a = static_cast<uint32_t *>(argp);
  char name[64] = {};
  size_t done = 0;
  (void)copyinstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[0])), name, sizeof name, &done);
  result(name, static_cast<int32_t>(a[1]));
  td->td_retval[0] = 0;
  return 0;
}

// Big-endian fields of the engine messages the daemons read and write.
inline void be16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void be32(uint8_t *p, uint32_t v) {
  be16(p, v >> 16);
  be16(p + 2, v & 0xffff);
}
inline uint32_t rd16(const uint8_t *p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t *p) { return rd16(p) << 16 | rd16(p + 2); }

// A bump arena on the program's stack for the codec's decoded records.
struct arena {
  uint8_t mem[24 * 1024];
  uint32_t used = 0;
  static void *alloc(uint32_t size, void *ctx) {
    auto *a = static_cast<arena *>(ctx);
    const uint32_t n = (size + 15) & ~15u;
    if (a->used + n > sizeof a->mem) return nullptr;
    void *p = a->mem + a->used;
    memset(p, 0, n);
    a->used += n;
    return p;
  }
};

// Decodes one routing-socket message (either envelope); its length, or 0.
inline int32_t decode(const uint8_t *p, uint32_t len, struct rts_msg *msg, arena *a) {
  *msg = {};
  a->used = 0;
  uint32_t magic;
  if (len < 4) return 0;
  memcpy(&magic, p, 4);
  struct rts_msg_mask mask = {};
  const int32_t n = magic == RTS_IDL_MAGIC_TLV ? tlv_decode_rts_msg_0(msg, &mask, p, len, arena::alloc, a)
                    : magic == RTS_IDL_MAGIC_IDR ? idr_decode_rts_msg_0(msg, p, len, arena::alloc, a)
                                                 : 0;
  return n > 0 && msg->u.ptr != nullptr ? n : 0;
}

inline const struct rts_hdr *hdr_of(const struct rts_msg &m) { return static_cast<const struct rts_hdr *>(m.u.ptr); }

inline struct rts_hdr request_hdr(uint8_t type, uint8_t op, uint32_t seq) {
  struct rts_hdr h = {};
  h.version = rts_versions[type + 1];
  h.type = type;
  h.op = op;
  h.seqno = seq;
  return h;
}

// Encodes a message into the user scratch at `scratch` and sends it to the
// routing socket fd: 0, -errno, or -1000 when it does not encode.
inline int32_t rts_write(int fd, const struct rts_msg &msg, uint32_t scratch) {
  constexpr int32_t kSendto = 133;
  uint8_t b[2048];
  const uint32_t n = idr_encode_rts_msg_0(&msg, b, sizeof b);
  if (n == 0 || n > sizeof b) return -1000;
  user_store(scratch, b, n);
  const int32_t r = usys::call(kSendto, {fd, static_cast<int32_t>(scratch), static_cast<int32_t>(n), 0, 0, 0});
  return r < 0 ? r : 0;
}

// One message of routing-socket type `type` whose body is `body`.
template <typename M>
int32_t rts_send(int fd, uint8_t type, M *body, uint32_t scratch) {
  struct rts_msg m = {};
  m.type = type;
  m.u.ptr = body;
  return rts_write(fd, m, scratch);
}

// A daemon's IPv4 route in table `table` to prefix/plen (the prefix's
// first three bytes): a unicast one goes through gw on unit `unit` (the
// request makes its next hop), or with no gw over the unit itself; others
// have a next hop of their own kind.
inline int32_t route_request(int fd, uint8_t op, uint32_t seq, uint16_t table, const uint8_t prefix[3],
                             uint16_t plen, uint8_t nh_type, const uint8_t gw[4], uint32_t unit, uint32_t scratch) {
  constexpr uint8_t kAfInet = 2;
  rt_msg r = {};
  r.hdr = request_hdr(2, op, seq);
  r.table = table;
  r.af = kAfInet;
  r.rt_f5 = 1;  // a daemon's route
  r.nh_type = nh_type;
  uint8_t dest[4] = {prefix[0], prefix[1], prefix[2], 0};
  r.dest = {plen, dest, 4};
  uint8_t sa_gw[8] = {8, kAfInet, 0, 0};
  if (gw != nullptr) memcpy(sa_gw + 4, gw, 4);
  sockaddr_idl sa = {};
  if (nh_type == RNH_UNICAST) r.out.idx = unit;
  if (nh_type == RNH_UNICAST && gw != nullptr) {
    sa.addr = reinterpret_cast<struct sockaddr *>(sa_gw);
    r.gw = &sa;
    r.gw_count = 1;
  }
  return rts_send(fd, 2, &r, scratch);
}

}  // namespace boot_daemon
