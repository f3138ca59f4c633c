// Encoding of dumped messages. A reader that only asks for the size gets
// the lengths without any bytes, so the scratch memory grows only while
// data is copied out.

#include "netrtsock/rts_dump.h"

#include "netrtsock/rts_secrets.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"

namespace {
constexpr uint32_t kTmemFirst = 256;
}

// The memory doubles from its first size until the message fits, so a
// dump of growing messages allocates a few times, not once per message.
// A dump that cannot grow it stops with ENOBUFS: its reader must not take
// what it got for the whole.
extern "C" int sysctl_grow_tmem(struct rts_dump_ctx *ctx, uint32_t len) {
  if (len <= ctx->rd_tmemsize) return 0;
  uint32_t size = ctx->rd_tmemsize > kTmemFirst ? ctx->rd_tmemsize : kTmemFirst;
  while (size < len) size = size > UINT32_MAX / 2 ? len : size * 2;
  auto *p = static_cast<uint8_t *>(malloc(size, M_RTSMSG, M_NOWAIT));
  if (p == nullptr) {
    if (ctx->rd_stop == 0) ctx->rd_stop = ENOBUFS;
    return ENOBUFS;
  }
  sysctl_free_tmem(ctx);
  ctx->rd_tmem = p;
  ctx->rd_tmemsize = size;
  return 0;
}

extern "C" void sysctl_free_tmem(struct rts_dump_ctx *ctx) {
  if (ctx->rd_tmem != nullptr) free(ctx->rd_tmem, M_RTSMSG);
  ctx->rd_tmem = nullptr;
  ctx->rd_tmemsize = 0;
}

// A dump's reader is no routing socket that may change the configuration:
// it never sees a configured password.
extern "C" uint32_t sysctl_rts_msg_encode_idl(struct rts_msg *msg, struct rts_dump_ctx *ctx) {
  rts_secrets_hidden hidden(static_cast<struct rts_hdr *>(msg->u.ptr), true);
  if (hidden.failed()) return 0;
  uint32_t len = rts_idr_encode_rts_msg_dir(msg, ctx->rd_tmem, ctx->rd_tmem != nullptr ? ctx->rd_tmemsize : 0);
  const bool copying = ctx->rd_req != nullptr && ctx->rd_req->oldptr != nullptr;
  if (!copying || (len != 0 && len <= ctx->rd_tmemsize && ctx->rd_tmem != nullptr)) return len;
  if (sysctl_grow_tmem(ctx, len) != 0) return 0;
  return rts_idr_encode_rts_msg_dir(msg, ctx->rd_tmem, ctx->rd_tmemsize);
}
