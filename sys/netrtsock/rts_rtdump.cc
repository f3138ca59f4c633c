// Dumps of route tables, routes and next hops through net.routetable: a
// reader gets a plain sequence of encoded messages, each the ordinary
// get answer of its object. A reader that only asks for the size gets the
// lengths and leaves the counter as it was, so table and route messages
// carry the count so far plus one and next-hop messages the count itself.

#include "netrtsock/rts_rtdump.h"

#include "idl/rts_idl.h"
#include "net/if_tree.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_dump.h"
#include "netrtsock/rts_ifdump.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

constexpr uint32_t kScratch = 256;
constexpr uint32_t kMaxTableId = 65534;
constexpr uint32_t kMaxAdder = 70;
constexpr uint64_t kRouteMask = 0xf80, kIfMask = 0x4003f, kIfDefault = 0xf, kTableMask = 0x6f80,
                   kTableDefault = 0x6000;

struct rts_dump_ctx *ctx_of(void *p) { return static_cast<struct rts_dump_ctx *>(p); }

// Encodes each message of the list and hands it to the reader; the list
// is released. A message that cannot be encoded while data is copied out
// stops the dump, so that a reader never takes a short dump for a whole.
void output(struct rts_dump_ctx *ctx, struct mbuf *list) {
  struct sysctl_req *req = ctx->rd_req;
  while (list != nullptr) {
    struct mbuf *next = list->m_nextpkt;
    list->m_nextpkt = nullptr;
    if (ctx->rd_stop == 0) {
      struct rts_msg msg;
      rtsm_msg(list, &msg);
      const uint32_t len = sysctl_rts_msg_encode_idl(&msg, ctx);
      if (req->oldptr == nullptr) {
        ctx->rd_stop = SYSCTL_OUT(req, nullptr, len);
      } else if (len == 0) {
        ctx->rd_stop = ENOBUFS;  // the scratch memory could not grow
      } else {
        ctx->rd_counter++;
        ctx->rd_stop = SYSCTL_OUT(req, ctx->rd_tmem, len);
      }
    }
    rtsm_mbuf_free(list);
    list = next;
  }
}

uint64_t route_class(const struct rtentry *rt) {
  if (rt->rt_type == 9) return RTS_DUMP_RT_IFDEST;
  if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_MGROUP) return RTS_DUMP_RT_MGROUP;
  if (rt->rt_type >= RTT_CLONE) return RTS_DUMP_RT_CLONE;
  return RTS_DUMP_RT;
}

int walk_tables(struct rts_dump_ctx *ctx) {
  (void)route_table_walk(ctx->rd_family, sysctl_dumprtb, ctx);
  return 0;
}

int walk_routes(struct rts_dump_ctx *ctx, struct rtb *rtb) {
  (void)rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_HEADS, 0, nullptr, sysctl_dumpentry, ctx);
  return 0;
}

int walk_devices(struct rts_dump_ctx *ctx) {
  for (ifd_t *ifd = ifd_findnext(nullptr); ifd != nullptr && ctx->rd_stop == 0; ifd = ifd_findnext(ifd))
    (void)sysctl_dumpifd(ctx, ifd);
  return 0;
}

int walk_nexthops(struct rts_dump_ctx *ctx) { return rnh_walk(sysctl_dumpnh_by_adder, NHID_RANGE_ANY, ctx); }

}  // namespace

extern "C" int sysctl_dumprtb(void *arg, int, struct rtb *rtb) {
  struct rts_dump_ctx *ctx = ctx_of(arg);
  if (ctx->rd_stop != 0) return ctx->rd_stop;
  if (ctx->rd_mask & RTS_DUMP_RTB) {
    struct mbuf *list = nullptr;
    if (int e = rts_rtbmput(RTM_OP_GET, ctx->rd_counter + 1, rtb, 0, &list); e != 0) {
      m_freem_list(list, rtsm_mbuf_free);
      ctx->rd_stop = e;
      return e;
    }
    output(ctx, list);
    if (ctx->rd_stop != 0) return ctx->rd_stop;
  }
  ctx->rd_table = rtb->rtb_id;
  if ((ctx->rd_mask & RTS_DUMP_RT) && !(rtb->rtb_flags & RTBF_DELETED)) (void)walk_routes(ctx, rtb);
  return ctx->rd_stop;
}

extern "C" int sysctl_dumpentry(void *arg, struct rtentry *head) {
  struct rts_dump_ctx *ctx = ctx_of(arg);
  for (struct rtentry *rt = head; rt != nullptr && ctx->rd_stop == 0; rt = rt->rt_chain) {
    if (!(route_class(rt) & ctx->rd_mask)) continue;
    struct mbuf *list = nullptr;
    if (rts_rtmput(RTM_OP_GET, ctx->rd_counter + 1, ctx->rd_family, static_cast<uint16_t>(ctx->rd_table), rt,
                   nullptr, 0, &list) != 0) {
      m_freem_list(list, rtsm_mbuf_free);
      break;  // the rest of this chain is left out; the walk goes on
    }
    output(ctx, list);
  }
  return ctx->rd_stop;
}

extern "C" int sysctl_dumpnh_by_adder(void *arg, rnh_t *nh) {
  struct rts_dump_ctx *ctx = ctx_of(arg);
  if (ctx->rd_stop != 0) return ctx->rd_stop;
  if (ctx->rd_table != 0 && !is_nh_adder(nh, ctx->rd_table)) return 0;
  if ((ctx->rd_mask & RTS_DUMP_REQINFO) && nh->rnh_req_info != ctx->rd_reqinfo) return 0;
  struct mbuf *list = nullptr;
  if (int e = rts_rnhmput(RTM_OP_GET, ctx->rd_counter, nh, 0, &list); e != 0) {
    m_freem_list(list, rtsm_mbuf_free);
    return e;
  }
  output(ctx, list);
  return ctx->rd_stop;
}

extern "C" int sysctl_rtsock(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  const int *name = static_cast<const int *>(arg1);
  const int namelen = arg2;
  if (req->newptr != nullptr) return EPERM;
  if (namelen < 3) return EINVAL;
  const int family = name[0], op = name[1];
  uint64_t mask = static_cast<uint32_t>(name[2]);
  struct rts_dump_ctx ctx = {};
  ctx.rd_req = req;
  ctx.rd_family = static_cast<uint8_t>(family);
  const bool family_ok = family >= 1 && family <= RT_MAXAF;

  struct rtb *rtb = nullptr;
  switch (op) {
    case RTS_SYSCTL_ROUTES: {
      if (!family_ok) return ENOPROTOOPT;
      if (namelen != 3 && namelen != 4) return EINVAL;
      const uint32_t id = namelen == 4 ? static_cast<uint32_t>(name[3]) : 0;
      if (id > kMaxTableId) return EINVAL;
      mask &= kRouteMask;
      if (mask == 0) mask = kRouteMask;
      rtb = rt_table_get(family, static_cast<uint16_t>(id));
      if (rtb == nullptr) return ENOENT;
      ctx.rd_table = id;
      break;
    }
    case RTS_SYSCTL_IFS:
      if (namelen != 3) return EINVAL;
      mask &= kIfMask;
      if (mask == 0) mask = kIfDefault;
      break;
    case RTS_SYSCTL_TABLES:
      if (!family_ok) return ENOPROTOOPT;
      if (namelen != 3) return EINVAL;
      mask &= kTableMask;
      if (mask == 0) mask = kTableDefault;
      break;
    case RTS_SYSCTL_NEXTHOPS:
      if (namelen != 5) return EINVAL;
      if (static_cast<uint32_t>(name[3]) > kMaxAdder) return EINVAL;
      ctx.rd_table = static_cast<uint32_t>(name[3]);
      ctx.rd_reqinfo = static_cast<uint8_t>(name[4]);
      break;
    default:
      return EOPNOTSUPP;
  }
  ctx.rd_mask = mask;
  if (sysctl_grow_tmem(&ctx, kScratch) != 0) return ENOMEM;

  int error = 0;
  switch (op) {
    case RTS_SYSCTL_ROUTES: (void)walk_routes(&ctx, rtb); break;
    case RTS_SYSCTL_IFS: (void)walk_devices(&ctx); break;
    case RTS_SYSCTL_TABLES: (void)walk_tables(&ctx); break;
    default: error = walk_nexthops(&ctx); break;
  }
  sysctl_free_tmem(&ctx);
  return ctx.rd_stop != 0 ? ctx.rd_stop : error;
}

SYSCTL_NODE(_net, OID_AUTO, routetable, CTLFLAG_RD, sysctl_rtsock, "Routing table dumps");
