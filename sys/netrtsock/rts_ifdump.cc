// Dumps of the interface hierarchy. Objects with an index are chosen by
// the bits of their own level; objects without one (devices and units the
// layer keeps for itself) only by the two index-less bits. Every message
// carries the next value of the dump's counter; a message that cannot be
// built is left out of the dump without stopping it.

#include "netrtsock/rts_ifdump.h"

#include "idl/rts_idl.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netrtsock/rts_dump.h"
#include "netrtsock/rts_ifmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

namespace {

constexpr uint64_t kNoIndex = RTS_DUMP_NOIDX_IFF | RTS_DUMP_NOIDX_IFA;

// Builds one message with build(list, seq) and hands its encoded bytes to
// the request's output routine.
template <typename Build>
void output(struct rts_dump_ctx *ctx, Build build) {
  struct mbuf *list = nullptr;
  if (build(&list, ctx->rd_counter + 1) != 0 || list == nullptr) {
    while (list != nullptr) {
      struct mbuf *next = list->m_nextpkt;
      list->m_nextpkt = nullptr;
      rtsm_mbuf_free(list);
      list = next;
    }
    return;
  }
  while (list != nullptr) {
    struct mbuf *next = list->m_nextpkt;
    list->m_nextpkt = nullptr;
    if (ctx->rd_stop == 0) {
      struct rts_msg msg;
      rtsm_msg(list, &msg);
      uint32_t len = sysctl_rts_msg_encode_idl(&msg, ctx);
      if (len != 0) {
        ctx->rd_counter++;
        int error = SYSCTL_OUT(ctx->rd_req, ctx->rd_req->oldptr != nullptr ? ctx->rd_tmem : nullptr, len);
        if (error != 0) ctx->rd_stop = error;
      }
    }
    rtsm_mbuf_free(list);
    list = next;
  }
}

}  // namespace

extern "C" int sysctl_dumpifd(struct rts_dump_ctx *ctx, struct ifd *ifd) {
  if (ctx->rd_stop != 0) return ctx->rd_stop;
  const bool indexed = ifd->ifd_index != 0;
  if (((ctx->rd_mask & RTS_DUMP_IFD) && indexed) || (ctx->rd_mask & kNoIndex))
    output(ctx, [&](struct mbuf **m, uint32_t seq) { return rts_ifdmput(RTM_OP_GET, seq, ifd, RTS_IFD_DUMP_FLAGS, m); });
  const uint64_t below = RTS_DUMP_IFL | RTS_DUMP_IFF | RTS_DUMP_IFA | RTS_DUMP_IFVC;
  if ((indexed && (ctx->rd_mask & below)) || (!indexed && (ctx->rd_mask & kNoIndex)))
    for (ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr && ctx->rd_stop == 0; ifl = ifl_findnext(ifd, ifl))
      (void)sysctl_dumpifl(ctx, ifl);
  return ctx->rd_stop;
}

extern "C" int sysctl_dumpifl(struct rts_dump_ctx *ctx, struct ifl *ifl) {
  if (ctx->rd_stop != 0) return ctx->rd_stop;
  const bool indexed = ifl->ifl_index != 0;
  if (((ctx->rd_mask & RTS_DUMP_IFL) && indexed) || (ctx->rd_mask & kNoIndex))
    output(ctx, [&](struct mbuf **m, uint32_t seq) { return rts_iflmput(RTM_OP_GET, seq, ifl, RTS_IFL_DUMP_FLAGS, m); });
  const uint64_t fam_bit = indexed ? RTS_DUMP_IFF : RTS_DUMP_NOIDX_IFF;
  const uint64_t addr_bit = indexed ? RTS_DUMP_IFA : RTS_DUMP_NOIDX_IFA;
  for (iff_t *iff = ifl->ifl_iffs; iff != nullptr && ctx->rd_stop == 0; iff = iff->iff_next) {
    if (ctx->rd_mask & fam_bit)
      output(ctx, [&](struct mbuf **m, uint32_t seq) { return rts_iffmput(RTM_OP_GET, seq, iff, 1, 0, m); });
    if (ctx->rd_mask & addr_bit)
      for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr && ctx->rd_stop == 0; ifa = ifa->ifa_next)
        output(ctx, [&](struct mbuf **m, uint32_t seq) { return rts_ifamput(RTM_OP_GET, seq, ifa, 0, m); });
  }
  if (indexed && (ctx->rd_mask & RTS_DUMP_IFVC))
    for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr && ctx->rd_stop == 0; vc = ifvc_findnext(ifl, vc))
      (void)sysctl_dumpifvc(ctx, vc);
  return ctx->rd_stop;
}
