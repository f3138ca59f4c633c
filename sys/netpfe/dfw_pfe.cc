// Filter programs towards the forwarding engines and service cards. A
// program can be far larger than one message and a peer's proxy must not
// be held by one filter for long, so the image leaves in chunks of at most
// 1000 bytes, at most 300 ms at a time; each peer's resume context lets
// the next attempt continue where the last one stopped, as long as the
// filter has not been replaced meanwhile. The engine acknowledges no
// chunk; only its "No Memory" error reply comes back, and is logged.

#include "netpfe/dfw_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_dfw_apply.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/unaligned.h"

namespace {

constexpr int kFilterIfstateType = 7;  // interface-state type of filter programs
constexpr uint32_t kTargetOffset = 4;  // the program header's byte of targets
constexpr uint8_t kAllTargets = 253;   // what a peer type accepts when it names nothing
constexpr uint8_t kErrNoMemory = 6;
constexpr uint32_t kMarkBegin = 1, kMarkEnd = 2;

void put32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }
void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }
uint32_t get32(const uint8_t *p) { return ntohl(unaligned::rd32(p)); }

struct dfw_t *filter_of(void *owner) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<struct dfw_t *>(static_cast<char *>(owner) - offsetof(struct dfw_t, dfw_ifstate));
}

uint8_t accepted_targets(const struct pfe_peer *peer) {
  return peer->peer_ptype != nullptr ? peer->peer_ptype->pt_filter_families : kAllTargets;
}

// The delete snapshot the filter's record keeps: index, family, targets.
struct snapshot {
  uint32_t index = 0;
  uint8_t family = 0, targets = 0;
};
snapshot snapshot_of(struct rts_ifstate *ifs) {
  snapshot s;
  uint8_t info[16] = {};
  if (ifs != nullptr && rts_ifstate_info(ifs, nullptr) <= static_cast<int>(sizeof info) &&
      rts_ifstate_info(ifs, info) >= 6) {
    memcpy(&s.index, info, 4);
    s.family = info[4];
    s.targets = info[5];
  }
  return s;
}

// More than the budget since the start: whole seconds or the microseconds.
bool budget_spent(const struct timeval &start) {
  struct timeval now;
  microtime(&now);
  long sec = now.tv_sec - start.tv_sec;
  long usec = now.tv_usec - start.tv_usec;
  if (usec < 0) {
    usec += 1000000;
    sec--;
  }
  return sec > 0 || usec > DFW_PFE_BUDGET_USEC;
}

// One chunk: sequence, image length, offset, index, chunk length, bytes.
int send_chunk(struct pfe_peer *peer, int subtype, uint32_t index, const uint8_t *image, uint32_t total,
               uint32_t offset, uint32_t seq, uint16_t n) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, DFW_PFE_MSG_TYPE, subtype, DFW_PFE_CHUNK_FIXED + n));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, (DFW_PFE_CHUNK_FIXED + n + 3u) & ~3u);
  put32(b, seq);
  put32(b + 4, total);
  put32(b + 8, offset);
  put32(b + 12, index);
  put16(b + 16, n);
  memcpy(b + 18, image + offset, n);
  return peer_send(peer, b);
}

}  // namespace

extern "C" {

int dfw_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  struct dfw_t *d = filter_of(owner);
  if (d == nullptr && op != IFS_MSG_DEL) return 1;
  int r;
  switch (op) {
    case IFS_MSG_ADD:
      r = dfw_pfe_program_send(peer, DFW_PFE_ADD, d->dfw_af, d->dfw_index, d->dfw_program, d->dfw_gen);
      break;
    case IFS_MSG_CHG:
      r = dfw_pfe_program_send(peer, DFW_PFE_CHANGE, d->dfw_af, d->dfw_index, d->dfw_program, d->dfw_gen);
      break;
    case IFS_MSG_DEL: {
      const snapshot s = snapshot_of(ifs);
      r = dfw_pfe_delete(peer, s.family, s.index, s.targets);
      break;
    }
    default: r = 0; break;
  }
  rts_ifstate_log_consumer(peer_index(peer), ifs != nullptr ? &ifs->rts_ifs_ident : nullptr, "%s: op %d error=%d",
                           "dfw_pfe_update", op, r);
  return r == 0 ? 1 : 0;
}

int dfw_pfe_program_send(struct pfe_peer *peer, int subtype, uint8_t family, uint32_t index, const uint8_t *image,
                         uint32_t generation) {
  if (peer == nullptr || image == nullptr) return EINVAL;
  if ((image[kTargetOffset] & accepted_targets(peer)) == 0) return 0;
  const uint32_t total = dfw_program_length(image);
  struct dfwpc *ctx = dfwpc_get(peer);
  if (ctx == nullptr) return ENOMEM;
  uint32_t offset = 0, seq = 0;
  if (dfwpc_match(ctx, family, index, generation)) {
    offset = ctx->offset;
    seq = ctx->next_chunk;
  } else {
    dfwpc_invalidate(ctx);
  }
  struct timeval start;
  microtime(&start);
  bool last = total - offset <= DFW_PFE_CHUNK_MAX;
  while (offset < total) {
    if (int e = peer_check_socket_writeable(peer); e != 0) return e;
    const uint32_t n = total - offset < DFW_PFE_CHUNK_MAX ? total - offset : DFW_PFE_CHUNK_MAX;
    if (last) (void)pfe_msg_ifstate_record(peer, kMarkBegin, 0);
    if (int e = send_chunk(peer, subtype, index, image, total, offset, seq, static_cast<uint16_t>(n)); e != 0)
      return e;
    if (last) (void)pfe_msg_ifstate_record(peer, kMarkEnd, 0);
    offset += n;
    seq++;
    last = total - offset <= DFW_PFE_CHUNK_MAX;
    dfwpc_write(ctx, family, index, generation, seq, offset);
    if (offset >= total) break;
    if (budget_spent(start)) return EAGAIN;
  }
  dfwpc_invalidate(ctx);
  return 0;
}

int dfw_pfe_delete(struct pfe_peer *peer, uint8_t, uint32_t index, uint8_t targets) {
  if (peer == nullptr) return EINVAL;
  if ((targets & accepted_targets(peer)) == 0) return 0;
  (void)pfe_msg_ifstate_record(peer, kMarkBegin, 0);
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, DFW_PFE_MSG_TYPE, DFW_PFE_DELETE, 8));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, 8);
  put32(b, index);
  b[4] = targets;
  const int e = peer_send(peer, b);
  (void)pfe_msg_ifstate_record(peer, kMarkEnd, 0);
  return e;
}

struct dfwpc *dfwpc_get(struct pfe_peer *peer) {
  return peer != nullptr
             ? static_cast<struct dfwpc *>(peer_get_update_context(peer, kFilterIfstateType, sizeof(struct dfwpc)))
             : nullptr;
}

void dfwpc_invalidate(struct dfwpc *ctx) {
  if (ctx != nullptr) ctx->valid = 0;
}

int dfwpc_match(const struct dfwpc *ctx, uint8_t family, uint32_t index, uint32_t generation) {
  if (ctx == nullptr || !ctx->valid || ctx->family != family || ctx->index != index || ctx->generation != generation)
    return 0;
  uint32_t key = index;
  auto *now = dfw_tables != nullptr ? static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &key)) : nullptr;
  return now != nullptr && now->dfw_gen == generation;
}

void dfwpc_write(struct dfwpc *ctx, uint8_t family, uint32_t index, uint32_t generation, uint32_t next_chunk,
                 uint32_t offset) {
  if (ctx != nullptr) *ctx = {1, family, index, generation, next_chunk, offset};
}

int dfw_pfe_build_apply_info(uint8_t *buf, int len, const void *bindings) {
  if (bindings == nullptr) return 0;
  const uint8_t *entries = nullptr;
  const uint16_t count = static_cast<uint16_t>(dfw_apply_info_entries(bindings, &entries));
  const int need = 4 + 8 * count;
  if (buf == nullptr || len < need) return need;
  memset(buf, 0, static_cast<size_t>(need));
  for (uint16_t i = 0; i < count; i++) {
    const uint8_t *e = entries + DFW_APPLY_ENTRY_LEN * i;
    uint32_t filter;
    memcpy(&filter, e + 4, 4);
    buf[4 + 8 * i] = e[0];
    put32(buf + 4 + 8 * i + 4, filter);
  }
  put16(buf, count);
  return need;
}

}  // extern "C"

namespace {

// The error replies to a chunk: only "No Memory" means anything here; the
// slot counted the change as done when the chunks went, so nothing is
// retried.
void chunk_error(const struct ipc_msg_hdr *msg) {
  char name[DFW_NAMELEN_MAX + 1] = "";
  if (msg->length >= 16) dfw_get_filter_name(get32(reinterpret_cast<const uint8_t *>(msg + 1) + 12), name);
  kern_log(LOG_ALERT, "DFW_PFE: add/change for filter %s failed due to lack of memory space. \n", name);
}

}  // namespace

extern "C" int dfw_pfe_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->error != 0) {
    if ((msg->subtype == DFW_PFE_ADD || msg->subtype == DFW_PFE_CHANGE) && msg->error == kErrNoMemory)
      chunk_error(msg);
    else if (!dfw_pfe_stats_error(msg, index))
      kern_log(LOG_ALERT, "DFW_PFE: msg type %u subtype %u opcode %u failed (err %u)\n", msg->type, msg->subtype,
               msg->flags, msg->error);
    return 0;
  }
  if (msg->type != DFW_PFE_MSG_TYPE) return 0;
  return dfw_pfe_stats_reply(msg, index);
}
