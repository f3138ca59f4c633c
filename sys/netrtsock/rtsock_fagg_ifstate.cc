// Replication of the flow aggregator's configuration: one record of type
// 40 per object, told apart by a sub-kind. After a delete the record keeps
// the object's key and name for the delete message. An instance reaches a
// client only after the objects it uses: filter 0, the fast-filter table,
// the collector's parameters and file specifications of instance 2, the
// card configurations and the histograms.

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// A message whose put wrote another length than computed.
constexpr const char *kIfsMismatch = "%s: length mismatch len=%d:put=%d";

struct aggr_rec {
  struct rts_ifstate core;
  uint32_t subkind;
  uint8_t *saved;  // u32 key, 12 zero bytes, the name with its NUL
};

aggr_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<aggr_rec *>(ifs); }

struct rts_ifstate **slot_of(void *obj, int subkind) {
  switch (subkind) {
    case AGGR_HIST:
      return &static_cast<aggr_hist *>(obj)->ifs;
    case AGGR_INST:
      return &static_cast<aggr_inst *>(obj)->ifs;
    case AGGR_FLT:
      return &static_cast<aggr_flt *>(obj)->ifs;
    case AGGR_FLFT:
      return &static_cast<aggr_flft *>(obj)->ifs;
    default:
      return &static_cast<aggr_cfg *>(obj)->ifs;
  }
}

size_t slot_offset(int subkind) {
  switch (subkind) {
    case AGGR_HIST:
      return offsetof(aggr_hist, ifs);
    case AGGR_INST:
      return offsetof(aggr_inst, ifs);
    case AGGR_FLT:
      return offsetof(aggr_flt, ifs);
    case AGGR_FLFT:
      return offsetof(aggr_flft, ifs);
    default:
      return offsetof(aggr_cfg, ifs);
  }
}

// The key and name of a live object (no name for the fast filter).
void key_of(void *obj, int subkind, uint32_t *key, const char **name) {
  *name = nullptr;
  *key = 0;
  switch (subkind) {
    case AGGR_HIST:
      *key = static_cast<aggr_hist *>(obj)->id;
      *name = static_cast<aggr_hist *>(obj)->name;
      break;
    case AGGR_INST:
      *key = static_cast<aggr_inst *>(obj)->id;
      *name = static_cast<aggr_inst *>(obj)->name;
      break;
    case AGGR_FLT:
      *key = static_cast<aggr_flt *>(obj)->id;
      *name = static_cast<aggr_flt *>(obj)->name;
      break;
    case AGGR_FLFT:
      *key = static_cast<aggr_flft *>(obj)->count;
      break;
    default:
      *key = static_cast<aggr_cfg *>(obj)->pic_id;
      *name = static_cast<aggr_cfg *>(obj)->name;
      break;
  }
}

uint32_t block_len(const char *name) { return AGGR_INFO_KEY + (name != nullptr ? static_cast<uint32_t>(strlen(name)) + 1 : 0); }

void *owner(struct rts_ifstate *ifs) {
  return rts_svc_owner<char>(ifs, slot_offset(static_cast<int>(rec(ifs)->subkind)));
}

const char *saved_name(const uint8_t *saved, int subkind) {
  return subkind == AGGR_FLFT ? nullptr : reinterpret_cast<const char *>(saved + AGGR_INFO_KEY);
}

struct del_layout {
  uint8_t type;
  uint16_t fixlen;
  uint16_t key_at;
  uint16_t namelen_at;  // 0: none
  bool namelen_u8;
};
constexpr del_layout kDel[] = {
    {RTM_AGGR_HIST, AGGR_HIST_FIXLEN, 16, 36, true},
    {RTM_AGGR_INST, AGGR_INST_FIXLEN, 16, 832, false},
    {RTM_AGGR_FLT, AGGR_FLT_FIXLEN, 16, 32, false},
    {RTM_AGGR_FLFT, AGGR_FLFT_FIXLEN, 0, 0, false},
    {RTM_AGGR_CFG, AGGR_CFG_FIXLEN, 28, 40, false},
};

}  // namespace

extern "C" {

int rts_aggr_cfg_ifstate_asyncdelmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner_slot) {
  if (op != RTM_OP_DELETE)
    rts_svc_assert_failed("op == RTM_DELETE", "netrtsock/rtsock_aggregator_ifstate", __LINE__);
  aggr_rec *r = rec(rts_ifstate_of(ident));
  if (r->saved == nullptr || r->subkind > AGGR_CFG) return EINVAL;
  const int sk = static_cast<int>(r->subkind);
  return rts_svc_ifs_send_as(ident, owner_slot, rts_aggr_ifstate_delmlen(sk, r->saved),
                             "rts_aggr_cfg_ifstate_asyncdelmsg", kIfsMismatch,
                             [&](uint8_t *b) { return rts_aggr_ifstate_delmput(sk, r->saved, b); });
}

int rts_aggr_cfg_ifstate_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner_slot, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_aggr_cfg_ifstate_asyncdelmsg(op, ident, owner_slot);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  void *o = owner(ifs);
  if (o == nullptr) return EINVAL;
  constexpr const char *kName = "rts_aggr_cfg_ifstate_asyncmsg";
  switch (rec(ifs)->subkind) {
    case AGGR_HIST: {
      auto *h = static_cast<aggr_hist *>(o);
      return rts_svc_ifs_send_as(ident, owner_slot, rts_aggr_histmlen(h), kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_aggr_histmput(op, 0, h, b); });
    }
    case AGGR_INST: {
      auto *i = static_cast<aggr_inst *>(o);
      return rts_svc_ifs_send_as(ident, owner_slot, rts_aggr_instmlen(i), kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_aggr_instmput(op, 0, i, b); });
    }
    case AGGR_FLT: {
      auto *f = static_cast<aggr_flt *>(o);
      return rts_svc_ifs_send_as(ident, owner_slot, rts_aggr_fltmlen(f), kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_aggr_fltmput(op, 0, f, b); });
    }
    case AGGR_FLFT: {
      auto *f = static_cast<aggr_flft *>(o);
      return rts_svc_ifs_send_as(ident, owner_slot, rts_aggr_flftmlen(f), kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_aggr_flftmput(op, 0, f, b); });
    }
    default: {
      auto *c = static_cast<aggr_cfg *>(o);
      return rts_svc_ifs_send_as(ident, owner_slot, rts_aggr_cfgmlen(c), kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_aggr_cfgmput(op, 0, c, b); });
    }
  }
}

// The objects an instance uses, in the order a client must have them.
struct rts_ifstate *rts_aggr_cfg_ifstate_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr || *slot == nullptr || rec(*slot)->subkind != AGGR_INST) return nullptr;
  const auto *inst = static_cast<const aggr_inst *>(owner(*slot));
  if (inst == nullptr) return nullptr;
  struct rts_ifstate *p;
  if (aggr_flt_table != nullptr) {
    const uint32_t fid = inst->filter_id;
    if (auto *f = static_cast<aggr_flt *>(itable32_lookup(aggr_flt_table, &fid)); f != nullptr)
      if ((p = rts_svc_pending(client, f->ifs, 0)) != nullptr) return p;
  }
  if (aggr_flft_params.defined && (p = rts_svc_pending(client, aggr_flft_params.ifs, 0)) != nullptr) return p;
  if ((p = rts_svc_pending(client, rts_cp_params_ifs(CP_AGGR_INSTANCE), 0)) != nullptr) return p;
  if ((p = rts_svc_pending(client, rts_cp_fspec_ifs(CP_AGGR_INSTANCE), 0)) != nullptr) return p;
  if (aggr_cfg_table != nullptr) {
    uint32_t id = 0;
    for (auto *c = static_cast<aggr_cfg *>(itable32_getnext(aggr_cfg_table, nullptr, &id, ITABLE_WALK_ALL));
         c != nullptr; c = static_cast<aggr_cfg *>(itable32_getnext(aggr_cfg_table, &id, &id, ITABLE_WALK_ALL)))
      if ((p = rts_svc_pending(client, c->ifs, 0)) != nullptr) return p;
  }
  for (auto &h : aggr_hist_table)
    if (h.defined && (p = rts_svc_pending(client, h.ifs, 0)) != nullptr) return p;
  return nullptr;
}

void rts_aggr_cfg_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, rec(ifs)->saved); }

// The key block: sized the same whether asked for its size or written.
int rts_aggr_cfg_ifstate_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  aggr_rec *r = rec(ifs);
  const int sk = static_cast<int>(r->subkind);
  void *o = owner(ifs);
  uint32_t key = 0;
  const char *name = nullptr;
  if (r->saved != nullptr) {
    name = saved_name(r->saved, sk);
  } else if (o != nullptr) {
    key_of(o, sk, &key, &name);
  }
  const uint32_t len = block_len(name);
  if (out == nullptr) return static_cast<int>(len);
  auto *b = static_cast<uint8_t *>(out);
  if (r->saved != nullptr) {
    memcpy(b, r->saved, len);
    return static_cast<int>(len);
  }
  memset(b, 0, AGGR_INFO_KEY);
  rts_svc_set<uint32_t>(b, 0, key);
  if (name != nullptr) memcpy(b + AGGR_INFO_KEY, name, len - AGGR_INFO_KEY);
  return static_cast<int>(len);
}

const struct rts_ifstate_methods rts_aggr_config_methods = {
    rts_aggr_cfg_ifstate_asyncmsg, rts_aggr_cfg_ifstate_depend, nullptr, rts_aggr_cfg_ifstate_free,
    rts_aggr_cfg_ifstate_info,     nullptr,                     nullptr, rts_aggr_cfg_ifstate_log,
    nullptr};

void rts_aggr_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_AGGR_CFG, &rts_aggr_config_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_aggregator_ifstate", __LINE__);
}

void rts_aggr_ifstate_attach(void *obj, int subkind) {
  struct rts_ifstate *ifs = rts_svc_ifs_new(sizeof(aggr_rec), RTS_IFS_AGGR_CFG, slot_of(obj, subkind), M_WAITOK);
  if (ifs != nullptr) rec(ifs)->subkind = static_cast<uint32_t>(subkind);
}

void rts_aggr_ifstate_change(void *obj, int subkind) {
  if (struct rts_ifstate *ifs = *slot_of(obj, subkind); ifs != nullptr) rts_svc_ifs_chg(ifs);
}

void rts_aggr_ifstate_detach(void *obj, int subkind) {
  struct rts_ifstate *ifs = *slot_of(obj, subkind);
  if (ifs == nullptr) return;
  uint32_t key;
  const char *name;
  key_of(obj, subkind, &key, &name);
  uint8_t block[AGGR_INFO_KEY + AGGR_NAME_ROOM] = {};
  if (subkind != AGGR_FLFT) rts_svc_set<uint32_t>(block, 0, key);
  const uint32_t len = block_len(name);
  if (name != nullptr) memcpy(block + AGGR_INFO_KEY, name, len - AGGR_INFO_KEY);
  rts_svc_ifs_del(ifs, reinterpret_cast<void **>(&rec(ifs)->saved), block, len);
}

uint32_t rts_aggr_ifstate_delmlen(int subkind, const void *saved) {
  const char *name = saved_name(static_cast<const uint8_t *>(saved), subkind);
  return kDel[subkind].fixlen + (name != nullptr ? static_cast<uint32_t>(strlen(name)) + 1 : 0);
}

uint32_t rts_aggr_ifstate_delmput(int subkind, const void *saved, uint8_t *b) {
  const del_layout &l = kDel[subkind];
  const auto *s = static_cast<const uint8_t *>(saved);
  const char *name = saved_name(s, subkind);
  const uint32_t len = rts_aggr_ifstate_delmlen(subkind, saved);
  memset(b, 0, len);
  rts_svc_hdr(b, 98, l.type, RTM_OP_DELETE, 0, len, l.fixlen);
  if (name == nullptr) return len;
  rts_svc_set<uint32_t>(b, l.key_at, rts_svc_get<uint32_t>(s, 0));
  const uint32_t nl = static_cast<uint32_t>(strlen(name)) + 1;
  if (l.namelen_u8)
    b[l.namelen_at] = static_cast<uint8_t>(nl);
  else
    rts_svc_set<uint32_t>(b, l.namelen_at, nl);
  memcpy(b + l.fixlen, name, nl);
  return len;
}

// Each kind's replication steps and delete message, by the shared routines above.
void rts_aggr_hist_ifstate_attach(struct aggr_hist *h) { rts_aggr_ifstate_attach(h, AGGR_HIST); }
void rts_aggr_hist_ifstate_change(struct aggr_hist *h) { rts_aggr_ifstate_change(h, AGGR_HIST); }
void rts_aggr_hist_ifstate_detach(struct aggr_hist *h) { rts_aggr_ifstate_detach(h, AGGR_HIST); }
uint32_t rts_aggr_hist_ifstate_mlen(const void *saved) { return rts_aggr_ifstate_delmlen(AGGR_HIST, saved); }
uint32_t rts_aggr_hist_ifstate_delmput(const void *saved, uint8_t *b) {
  return rts_aggr_ifstate_delmput(AGGR_HIST, saved, b);
}
void rts_aggr_inst_ifstate_attach(struct aggr_inst *i) { rts_aggr_ifstate_attach(i, AGGR_INST); }
void rts_aggr_inst_ifstate_change(struct aggr_inst *i) { rts_aggr_ifstate_change(i, AGGR_INST); }
void rts_aggr_inst_ifstate_detach(struct aggr_inst *i) { rts_aggr_ifstate_detach(i, AGGR_INST); }
uint32_t rts_aggr_inst_ifstate_mlen(const void *saved) { return rts_aggr_ifstate_delmlen(AGGR_INST, saved); }
uint32_t rts_aggr_inst_ifstate_delmput(const void *saved, uint8_t *b) {
  return rts_aggr_ifstate_delmput(AGGR_INST, saved, b);
}
void rts_aggr_flt_ifstate_attach(struct aggr_flt *f) { rts_aggr_ifstate_attach(f, AGGR_FLT); }
void rts_aggr_flt_ifstate_change(struct aggr_flt *f) { rts_aggr_ifstate_change(f, AGGR_FLT); }
void rts_aggr_flt_ifstate_detach(struct aggr_flt *f) { rts_aggr_ifstate_detach(f, AGGR_FLT); }
uint32_t rts_aggr_flt_ifstate_mlen(const void *saved) { return rts_aggr_ifstate_delmlen(AGGR_FLT, saved); }
uint32_t rts_aggr_flt_ifstate_delmput(const void *saved, uint8_t *b) {
  return rts_aggr_ifstate_delmput(AGGR_FLT, saved, b);
}
void rts_aggr_flft_ifstate_attach(struct aggr_flft *f) { rts_aggr_ifstate_attach(f, AGGR_FLFT); }
void rts_aggr_flft_ifstate_change(struct aggr_flft *f) { rts_aggr_ifstate_change(f, AGGR_FLFT); }
void rts_aggr_flft_ifstate_detach(struct aggr_flft *f) { rts_aggr_ifstate_detach(f, AGGR_FLFT); }
uint32_t rts_aggr_flft_ifstate_mlen(const void *saved) { return rts_aggr_ifstate_delmlen(AGGR_FLFT, saved); }
uint32_t rts_aggr_flft_ifstate_delmput(const void *saved, uint8_t *b) {
  return rts_aggr_ifstate_delmput(AGGR_FLFT, saved, b);
}
void rts_aggr_cfg_ifstate_attach(struct aggr_cfg *c) { rts_aggr_ifstate_attach(c, AGGR_CFG); }
void rts_aggr_cfg_ifstate_change(struct aggr_cfg *c) { rts_aggr_ifstate_change(c, AGGR_CFG); }
void rts_aggr_cfg_ifstate_detach(struct aggr_cfg *c) { rts_aggr_ifstate_detach(c, AGGR_CFG); }
uint32_t rts_aggr_cfg_ifstate_mlen(const void *saved) { return rts_aggr_ifstate_delmlen(AGGR_CFG, saved); }
uint32_t rts_aggr_cfg_ifstate_delmput(const void *saved, uint8_t *b) {
  return rts_aggr_ifstate_delmput(AGGR_CFG, saved, b);
}

int rts_aggr_cfg_ifstate_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  aggr_rec *r = rec(ifs);
  const int sk = static_cast<int>(r->subkind);
  void *o = owner(ifs);
  uint32_t key = 0;
  const char *name = nullptr;
  if (o != nullptr) {
    key_of(o, sk, &key, &name);
  } else if (r->saved != nullptr) {
    key = rts_svc_get<uint32_t>(r->saved, 0);
    name = saved_name(r->saved, sk);
  }
  if (name == nullptr) name = "Unkwn";
  const auto n = static_cast<size_t>(size);
  switch (sk) {
    case AGGR_HIST:
      return snprintf(buf, n, "%s AG_CFG(histogram): iftype (%s) id (%d)\n", prefix, "aggr histogram",
                      static_cast<int>(key));
    case AGGR_INST: {
      const auto *i = static_cast<const aggr_inst *>(o);
      return snprintf(buf, n, "%s AG_CFG(Instance): iftype (%s) inst (%s:%d) filter (%s:%d) fspec(%s)\n", prefix,
                      "aggr instance", name, static_cast<int>(key), i != nullptr ? i->flt_name : "Unkwn",
                      i != nullptr ? static_cast<int>(i->filter_id) : 0, i != nullptr ? i->fspec_name : "Unkwn");
    }
    case AGGR_FLT:
      return snprintf(buf, n, "%s AG_CFG(Filter): iftype (%s) filter_id (%d) filter_name (%s)\n", prefix,
                      "aggr filter", static_cast<int>(key), name);
    case AGGR_FLFT:
      return snprintf(buf, n, "%s AG_CFG(Fast filter): iftype (%s)\n", prefix, "aggr filter fast");
    case AGGR_CFG:
      return snprintf(buf, n, "%s AG_CFG(Cnsld cfg): iftype (%s) pic_id (%d) pic_name (%s)\n", prefix, "aggr cfg",
                      static_cast<int>(key), name);
    default:
      return 0;
  }
}

struct rts_ifstate *rts_aggr_inst_pending(struct rts_ifcl *client) {
  if (aggr_inst_table == nullptr) return nullptr;
  // The table has neither a reserved nor a private range: every index is
  // public, and the walk of all ranges is the walk of the public one.
  uint32_t id = 0;
  for (auto *i = static_cast<aggr_inst *>(itable32_getnext(aggr_inst_table, nullptr, &id, ITABLE_WALK_ALL));
       i != nullptr; i = static_cast<aggr_inst *>(itable32_getnext(aggr_inst_table, &id, &id, ITABLE_WALK_ALL)))
    if (struct rts_ifstate *p = rts_svc_pending(client, i->ifs, 0); p != nullptr) return p;
  return nullptr;
}

int rts_aggr_cfg_kind(struct rts_ifstate *ifs) { return static_cast<int>(rec(ifs)->subkind); }
const uint8_t *rts_aggr_cfg_saved(struct rts_ifstate *ifs) { return rec(ifs)->saved; }

}  // extern "C"

SYSINIT(rts_aggr_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_aggr_ifstate_init, nullptr);
