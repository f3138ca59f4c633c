// Replication of class-of-service tables and filter programs to the other
// routing engines.
//
// Class-of-service objects travel as their legacy routing-socket messages,
// one IPC message each. A filter program can be far larger than one IPC
// message, so it is cut into pieces; the peer's progress context remembers
// how far a program got when the peer's socket filled, and the next offer
// of the same program instance carries on from there.

#include "netpfe/re_update_cos.h"

#include <cstddef>

#include "idl/filter_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netpfe/dfw_pfe.h"
#include "netrtsock/rtsock_cos.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsm.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// One class-of-service slot: its name, subtype and the text logged when its
// table has gone (none for the unit bindings, which have no table).
struct cos_slot {
  const char *name;
  int subtype;
  const char *not_found;
};

constexpr cos_slot kFabric = {"cos_fabric_re_update", 15,
                              "%s (&ifsp 0x%p, ident 0x%p, op %d) fabric table not found\n"};
constexpr cos_slot kPolicy = {"cos_policy_re_update", 17, "%s (&ifsp 0x%p, ident 0x%p op %d) policy not found\n"};
constexpr cos_slot kRed = {"cos_red_re_update", 18, "%s (&ifsp 0x%p, ident 0x%p, op %d) red table not found\n"};
constexpr cos_slot kRewrtTable = {"cos_rewrt_table_re_update", 19,
                                  "%s (&ifsp 0x%p, ident 0x%p op %d) rewrt table not found\n"};
constexpr cos_slot kRewrtIflmap = {"cos_rewrt_iflmap_re_update", 19, nullptr};
constexpr cos_slot kClassTable = {"cos_class_table_re_update", 16,
                                  "%s (&ifsp 0x%p, ident 0x%p, op %d) class table not found\n"};
constexpr cos_slot kClassIflmap = {"cos_class_iflmap_re_update", 16, nullptr};
constexpr cos_slot kPolicer = {"cos_policer_re_update", 20, "%s (&ifsp 0x%p, ident 0x%p, op %d) policer not found\n"};
constexpr cos_slot kShaper = {"cos_shaper_re_update", 21, "%s (&ifsp 0x%p, ident 0x%p, op %d) shaper not found\n"};
constexpr cos_slot kGlobal = {"cos_global_re_update", 23,
                              "%s (&ifsp 0x%p, ident 0x%p, op %d) fwding class to queue table not found\n"};
constexpr cos_slot kFragmapTable = {"cos_fragmap_table_re_update", 25,
                                    "%s (&ifsp 0x%p, ident 0x%p, op %d) fragmap table not found\n"};
constexpr cos_slot kFragmapIflmap = {"cos_fragmap_iflmap_re_update", 26, nullptr};

// The class-of-service slots never test the private flag, and consume the
// record whatever the send gives.
int cos_re_send(const cos_slot &s, struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  const bool del = op == IFS_MSG_DEL;
  const uint32_t len = del ? rts_cos_ifstate_delmlen(ifs) : rts_cos_ifstate_mlen(ifs);
  if (len == 0) {
    if (s.not_found != nullptr) kern_log(LOG_ERR, s.not_found, s.name, owner, &ifs->rts_ifs_ident, op);
    return re_update_skip(peer, ifs);
  }
  uint8_t *body;
  switch (re_legacy_build(peer, RE_IPC_COS, s.subtype, len, ifs,
                          [&](uint8_t *b) { return del ? rts_cos_ifstate_delmput(ifs, b) : rts_cos_ifstate_mput(op, ifs, b); },
                          &body)) {
    case RE_LEGACY_NO_SPACE:
      kern_log(LOG_ERR, "%s Could'nt allocate ipc space!\n", s.name);
      return 0;
    case RE_LEGACY_MISMATCH:
      kern_log(LOG_ERR, "%s Could'nt build message!\n", s.name);
      return 0;
    case RE_LEGACY_OK:
      break;
  }
  (void)peer_send(peer, body);
  return 1;
}

struct dfw_t *filter_of(void *owner) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<struct dfw_t *>(static_cast<char *>(owner) - offsetof(struct dfw_t, dfw_ifstate));
}

// Marks a built filter message with the record's handle and sends it.
int dfw_send(struct pfe_peer *peer, struct mbuf *m, const struct rts_ifstate *ifs) {
  re_update_set_handle_field(m, &dfw_msg::cookie, ifs);
  return peer_send_idl(peer, RE_IPC_FW, RE_DFW_SUBTYPE, m);
}

}  // namespace

// ---- class of service ----

int cos_fabric_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kFabric, peer, op, ifs, owner);
}
int cos_policy_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kPolicy, peer, op, ifs, owner);
}
int cos_red_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kRed, peer, op, ifs, owner);
}
int cos_rewrt_table_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kRewrtTable, peer, op, ifs, owner);
}
int cos_rewrt_iflmap_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kRewrtIflmap, peer, op, ifs, owner);
}
int cos_class_table_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kClassTable, peer, op, ifs, owner);
}
int cos_class_iflmap_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kClassIflmap, peer, op, ifs, owner);
}
int cos_policer_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kPolicer, peer, op, ifs, owner);
}
int cos_shaper_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kShaper, peer, op, ifs, owner);
}
int cos_global_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kGlobal, peer, op, ifs, owner);
}
int cos_fragmap_table_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kFragmapTable, peer, op, ifs, owner);
}
int cos_fragmap_iflmap_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return cos_re_send(kFragmapIflmap, peer, op, ifs, owner);
}

// ---- filter programs ----

int dfw_re_delete(struct pfe_peer *peer, int, struct rts_ifstate *ifs) {
  struct mbuf *m = nullptr;
  if (rts_dfwdelmput(ifs, &m) != 0 || m == nullptr) {
    re_update_build_failed(nullptr, "dfw_re_delete", m);
    return 0;
  }
  return dfw_send(peer, m, ifs);
}

int dfw_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (op == IFS_MSG_DEL) return dfw_re_delete(peer, op, ifs);
  const struct dfw_t *d = filter_of(owner);
  if (d == nullptr || d->dfw_program == nullptr) return re_update_skip(peer, ifs);
  const uint32_t total = dfw_program_length(d->dfw_program);
  struct dfwpc *ctx = dfwpc_get(peer);
  if (ctx == nullptr) return 0;

  uint32_t offset = 0, piece = 0;
  int32_t remaining = static_cast<int32_t>(total);
  if (dfwpc_match(ctx, d->dfw_af, d->dfw_index, d->dfw_gen)) {
    offset = ctx->offset;
    piece = ctx->next_chunk;
    remaining = static_cast<int32_t>(total - offset);
  } else {
    dfwpc_invalidate(ctx);
  }
  while (peer_check_socket_writeable(peer) == 0) {
    uint32_t msglen = rts_dfwmlen(1, static_cast<uint32_t>(remaining));
    uint32_t chunk = static_cast<uint32_t>(remaining);
    if (!pfe_ipc_sz_ok_to_send(static_cast<int>(msglen))) {
      msglen = static_cast<uint32_t>(pfe_ipc_max_size());
      chunk = RE_DFW_CHUNK;
    }
    struct mbuf *m = nullptr;
    if (rts_dfwmput(op, 0, d->dfw_af, d->dfw_index, total, offset, static_cast<uint16_t>(chunk),
                    d->dfw_program + offset, 1, &m) != 0 ||
        m == nullptr) {
      re_update_build_failed(nullptr, "dfw_re_update", m);
      return 0;
    }
    if (!dfw_send(peer, m, ifs)) return 0;
    // A piece's message length beyond the fixed part is its program bytes
    // padded to a word, so a length that is no multiple of 4 ends below 0.
    offset += msglen - RTS_DFW_FIXLEN;
    remaining -= static_cast<int32_t>(msglen - RTS_DFW_FIXLEN);
    dfwpc_write(ctx, d->dfw_af, d->dfw_index, d->dfw_gen, ++piece, offset);
    if (remaining <= 0) {
      dfwpc_invalidate(ctx);
      return 1;
    }
  }
  return 0;
}
