// Replication of the flow collector's configuration: one record of type 33
// per object, told apart by its kind, from which the services cards and
// interface-state sockets draw the objects. After a delete the record
// keeps what the delete message names. The commit marker reaches a client
// only after every flow-aggregator instance.

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_var.h"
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

struct cp_rec {
  struct rts_ifstate core;
  uint32_t kind;
  struct cp_delrec *del;  // set at delete
};

cp_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<cp_rec *>(ifs); }

struct rts_ifstate **slot_of(void *obj, int kind) {
  switch (kind) {
    case CP_CFG_PARAMS:
      return &static_cast<cp_params_t *>(obj)->ifs;
    case CP_CFG_CMT_MARKER:
      return &static_cast<cmt_marker_t *>(obj)->ifs;
    case CP_CFG_FSPEC:
      return &static_cast<fspec_params_t *>(obj)->ifs;
    case CP_CFG_FSPEC_MAP:
      return &static_cast<iif_fspec_table_t *>(obj)->ifs;
    default:
      return &static_cast<icpmap_table_t *>(obj)->ifs;
  }
}

void attach(void *obj, int kind) {
  struct rts_ifstate **slot = slot_of(obj, kind);
  struct rts_ifstate *ifs = rts_svc_ifs_new(sizeof(cp_rec), RTS_IFS_CP_CFG, slot, M_WAITOK);
  if (ifs != nullptr) rec(ifs)->kind = static_cast<uint32_t>(kind);
}

void change(void *obj, int kind) {
  struct rts_ifstate *ifs = *slot_of(obj, kind);
  if (ifs != nullptr) rts_svc_ifs_chg(ifs);
}

void detach(void *obj, int kind, const cp_delrec &d) {
  struct rts_ifstate *ifs = *slot_of(obj, kind);
  if (ifs == nullptr) return;
  rts_svc_ifs_del(ifs, reinterpret_cast<void **>(&rec(ifs)->del), &d, sizeof d);
}

void copy_name(char *dst, size_t room, const char *src) { strlcpy(dst, src, room); }

uint32_t del_hdr(uint8_t *b, uint8_t version, uint8_t type, uint32_t len) {
  memset(b, 0, len);
  rts_svc_hdr(b, version, type, RTM_OP_DELETE, 0, len, static_cast<uint16_t>(len));
  return len;
}

}  // namespace

extern "C" {

int rts_cp_cfg_ifstate_asyncdelmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner) {
  if (op != RTM_OP_DELETE)
    rts_svc_assert_failed("op == RTM_DELETE", "netrtsock/rtsock_collector_ifstate", __LINE__);
  cp_rec *r = rec(rts_ifstate_of(ident));
  const cp_delrec *d = r->del;
  if (d == nullptr) return EINVAL;
  uint32_t len;
  uint32_t (*put)(const cp_delrec *, uint8_t *) = nullptr;
  switch (r->kind) {
    case CP_CFG_PARAMS:
      len = CP_PARAMS_LEN;
      put = [](const cp_delrec *x, uint8_t *b) { return rts_cp_params_ifstate_delmput(x, 0, b); };
      break;
    case CP_CFG_CMT_MARKER:
      len = CP_PARAMS_LEN;
      put = [](const cp_delrec *x, uint8_t *b) { return rts_cp_params_ifstate_delmput(x, 1, b); };
      break;
    case CP_CFG_FSPEC:
      len = CP_FSPEC_FIXLEN;
      put = rts_cp_fspec_ifstate_delmput;
      break;
    case CP_CFG_FSPEC_MAP:
      len = CP_FSMAP_LEN;
      put = rts_iif_fspec_map_ifstate_delmput;
      break;
    default:
      len = CP_MAP_FIXLEN;
      put = rts_iif_cp_map_ifstate_delmput;
      break;
  }
  return rts_svc_ifs_send_as(ident, owner, len, "rts_cp_cfg_ifstate_asyncdelmsg", kIfsMismatch,
                             [&](uint8_t *b) { return put(d, b); });
}

int rts_cp_cfg_ifstate_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == RTM_OP_DELETE) return rts_cp_cfg_ifstate_asyncdelmsg(op, ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  constexpr const char *kName = "rts_cp_cfg_ifstate_asyncmsg";
  switch (rec(ifs)->kind) {
    case CP_CFG_PARAMS: {
      const auto *p = rts_svc_owner<cp_params_t>(ifs, offsetof(cp_params_t, ifs));
      if (p == nullptr) return EINVAL;
      return rts_svc_ifs_send_as(ident, owner, CP_PARAMS_LEN, kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_cp_paramsmput(op, 0, p, CP_VARIANT_PARAMS, b); });
    }
    case CP_CFG_CMT_MARKER: {
      const auto *c = rts_svc_owner<cmt_marker_t>(ifs, offsetof(cmt_marker_t, ifs));
      if (c == nullptr) return EINVAL;
      return rts_svc_ifs_send_as(ident, owner, CP_PARAMS_LEN, kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_cp_paramsmput(op, 0, c, CP_VARIANT_MARKER, b); });
    }
    case CP_CFG_FSPEC: {
      const auto *f = rts_svc_owner<fspec_params_t>(ifs, offsetof(fspec_params_t, ifs));
      if (f == nullptr) return EINVAL;
      return rts_svc_ifs_send_as(ident, owner, rts_cp_fspecmlen(f), kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_cp_fspecmput(op, 0, f, b); });
    }
    case CP_CFG_FSPEC_MAP: {
      const auto *t = rts_svc_owner<iif_fspec_table_t>(ifs, offsetof(iif_fspec_table_t, ifs));
      if (t == nullptr) return EINVAL;
      return rts_svc_ifs_send_as(ident, owner, CP_FSMAP_LEN, kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_iif_fspec_mapmput(op, 0, t, b); });
    }
    default: {
      const auto *t = rts_svc_owner<icpmap_table_t>(ifs, offsetof(icpmap_table_t, ifs));
      if (t == nullptr) return EINVAL;
      return rts_svc_ifs_send_as(ident, owner, rts_iif_cp_mapmlen(t->count), kName, kIfsMismatch,
                                 [&](uint8_t *b) { return rts_iif_cp_mapmput(op, 0, t, b); });
    }
  }
}

// The commit marker waits for every aggregator instance the client has
// not seen yet.
struct rts_ifstate *rts_cp_cfg_ifstate_depend(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  if (rec(*slot)->kind != CP_CFG_CMT_MARKER) return nullptr;
  return rts_aggr_inst_pending(client);
}

void rts_cp_cfg_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, rec(ifs)->del); }

int rts_cp_cfg_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return CP_INFO_LEN;
  auto *b = static_cast<char *>(out);
  memset(b, 0, CP_INFO_LEN);
  cp_rec *r = rec(rts_ifstate_of(ident));
  const cp_delrec *d = r->del;
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  (void)slot;
  if (r->kind == CP_CFG_CP_MAP) {
    const auto *t = rts_svc_owner<icpmap_table_t>(ifs, offsetof(icpmap_table_t, ifs));
    copy_name(b, CP_IFNAME_LEN, d != nullptr ? d->name : t != nullptr ? t->name : "");
  } else if (r->kind == CP_CFG_FSPEC_MAP) {
    const auto *t = rts_svc_owner<iif_fspec_table_t>(ifs, offsetof(iif_fspec_table_t, ifs));
    const char *cp = d != nullptr ? d->cp_name : t != nullptr ? t->cp_name : "";
    const char *iif = d != nullptr ? d->iif_name : t != nullptr ? t->iif_name : "";
    const char *fs = d != nullptr ? d->fspec_name : t != nullptr ? t->fspec_name : "";
    copy_name(b + CP_IFNAME_LEN, CP_IFNAME_LEN, cp);
    copy_name(b + 2 * CP_IFNAME_LEN, CP_IFNAME_LEN, iif);
    copy_name(b + 3 * CP_IFNAME_LEN, CP_FSPEC_NAME_LEN, fs);
  }
  return CP_INFO_LEN;
}

const struct rts_ifstate_methods rts_cp_config_methods = {
    rts_cp_cfg_ifstate_asyncmsg, rts_cp_cfg_ifstate_depend, nullptr, rts_cp_cfg_ifstate_free, rts_cp_cfg_ifstate_info,
    nullptr, nullptr, rts_cp_cfg_ifstate_log, nullptr};

void rts_cp_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_CP_CFG, &rts_cp_config_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_collector_ifstate", __LINE__);
}

void rts_cp_params_ifstate_attach(void *rec, int variant) {
  attach(rec, variant == CP_VARIANT_MARKER ? CP_CFG_CMT_MARKER : CP_CFG_PARAMS);
}
void rts_cp_params_ifstate_change(void *rec, int variant) {
  // A commit marker does not change.
  if (variant == CP_VARIANT_PARAMS) change(rec, CP_CFG_PARAMS);
}
void rts_cp_params_ifstate_detach(void *rec, int variant) {
  cp_delrec d = {};
  if (variant == CP_VARIANT_MARKER) {
    d.index = static_cast<cmt_marker_t *>(rec)->value;
    d.marker = 1;
    detach(rec, CP_CFG_CMT_MARKER, d);
  } else {
    d.index = static_cast<cp_params_t *>(rec)->index;
    detach(rec, CP_CFG_PARAMS, d);
  }
}

void rts_cp_fspec_ifstate_attach(struct fspec_params_t *f) { attach(f, CP_CFG_FSPEC); }
void rts_cp_fspec_ifstate_change(struct fspec_params_t *f) { change(f, CP_CFG_FSPEC); }
void rts_cp_fspec_ifstate_detach(struct fspec_params_t *f) {
  cp_delrec d = {};
  d.index = f->index;
  detach(f, CP_CFG_FSPEC, d);
}

void rts_iif_cp_map_ifstate_attach(struct icpmap_table_t *t) { attach(t, CP_CFG_CP_MAP); }
void rts_iif_cp_map_ifstate_change(struct icpmap_table_t *t) { change(t, CP_CFG_CP_MAP); }
void rts_iif_cp_map_ifstate_detach(struct icpmap_table_t *t) {
  cp_delrec d = {};
  d.pic = t->pic;
  d.fpc = t->fpc;
  copy_name(d.name, sizeof d.name, t->name);
  char dev[CP_IFNAME_LEN];
  copy_name(dev, sizeof dev, t->name);
  if (char *dot = strchr(dev, '.'); dot != nullptr) *dot = '\0';
  if (ifd_t *ifd = dev[0] != '\0' ? ifd_find(dev, static_cast<unsigned>(strlen(dev))) : nullptr; ifd != nullptr)
    d.ifd_index = ifd->ifd_index;
  detach(t, CP_CFG_CP_MAP, d);
}

void rts_iif_fspec_map_ifstate_attach(struct iif_fspec_table_t *t) { attach(t, CP_CFG_FSPEC_MAP); }
void rts_iif_fspec_map_ifstate_change(struct iif_fspec_table_t *t) { change(t, CP_CFG_FSPEC_MAP); }
void rts_iif_fspec_map_ifstate_detach(struct iif_fspec_table_t *t) {
  cp_delrec d = {};
  d.pic = t->pic;
  d.fpc = t->fpc;
  d.value = t->value;
  copy_name(d.name, sizeof d.name, t->cp_name);
  copy_name(d.cp_name, sizeof d.cp_name, t->cp_name);
  copy_name(d.iif_name, sizeof d.iif_name, t->iif_name);
  copy_name(d.fspec_name, sizeof d.fspec_name, t->fspec_name);
  detach(t, CP_CFG_FSPEC_MAP, d);
}

uint32_t rts_cp_params_ifstate_delmput(const struct cp_delrec *d, int marker, uint8_t *b) {
  const uint32_t n = del_hdr(b, 98, RTM_CP_PARAMS, CP_PARAMS_LEN);
  rts_svc_set<uint32_t>(b, 28, d->index);
  if (marker) rts_svc_set<uint32_t>(b, 1976, 1);
  return n;
}

uint32_t rts_cp_fspec_ifstate_delmput(const struct cp_delrec *d, uint8_t *b) {
  const uint32_t n = del_hdr(b, 97, RTM_CP_FSPEC, CP_FSPEC_FIXLEN);
  rts_svc_set<uint32_t>(b, 28, d->index);
  return n;
}

uint32_t rts_iif_cp_map_ifstate_delmput(const struct cp_delrec *d, uint8_t *b) {
  const uint32_t n = del_hdr(b, 97, RTM_IIF_CP_MAP, CP_MAP_FIXLEN);
  memcpy(b + 36, d->name, strnlen(d->name, CP_IFNAME_LEN - 1));
  return n;
}

uint32_t rts_iif_fspec_map_ifstate_delmput(const struct cp_delrec *d, uint8_t *b) {
  const uint32_t n = del_hdr(b, 97, RTM_IIF_FSPEC_MAP, CP_FSMAP_LEN);
  memcpy(b + 32, d->cp_name, strnlen(d->cp_name, CP_IFNAME_LEN - 1));
  memcpy(b + 92, d->iif_name, strnlen(d->iif_name, CP_IFNAME_LEN - 1));
  memcpy(b + 152, d->fspec_name, strnlen(d->fspec_name, CP_FSPEC_NAME_LEN - 1));
  return n;
}

int rts_cp_cfg_ifstate_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  cp_rec *r = rec(ifs);
  const cp_delrec *d = r->del;
  switch (r->kind) {
    case CP_CFG_PARAMS:
      return snprintf(buf, static_cast<size_t>(size), "%s CP_CFG(params): iftype (%s) ", prefix, "params");
    case CP_CFG_FSPEC: {
      const auto *f = rts_svc_owner<fspec_params_t>(ifs, offsetof(fspec_params_t, ifs));
      const uint32_t n = d == nullptr && f != nullptr ? f->count : 0;
      return snprintf(buf, static_cast<size_t>(size), "%s CP_CFG(fspec): iftype (%s) num_entries (%d)\n", prefix,
                      "fspec", static_cast<int>(n));
    }
    case CP_CFG_FSPEC_MAP: {
      const auto *t = rts_svc_owner<iif_fspec_table_t>(ifs, offsetof(iif_fspec_table_t, ifs));
      const char *cp = d != nullptr ? d->cp_name : t != nullptr ? t->cp_name : "";
      const char *iif = d != nullptr ? d->iif_name : t != nullptr ? t->iif_name : "";
      const char *fs = d != nullptr ? d->fspec_name : t != nullptr ? t->fspec_name : "";
      return snprintf(buf, static_cast<size_t>(size),
                      "%s CP_CFG(params): iftype (%s) cp_name (%s) iif_name (%s) fspec_name(%s)\n", prefix,
                      "iif_fspec_map", cp, iif, fs);
    }
    case CP_CFG_CP_MAP: {
      const auto *t = rts_svc_owner<icpmap_table_t>(ifs, offsetof(icpmap_table_t, ifs));
      const char *name = d != nullptr ? d->name : t != nullptr ? t->name : "";
      const int n = d == nullptr && t != nullptr ? t->count : 0;
      return snprintf(buf, static_cast<size_t>(size), "%s CP_CFG(params): iftype (%s) mo_name (%s) num_entries(%d)\n",
                      prefix, "iif_cp_map", name, n);
    }
    default:
      return 0;
  }
}

int rts_cp_cfg_kind(struct rts_ifstate *ifs) { return static_cast<int>(rec(ifs)->kind); }
const struct cp_delrec *rts_cp_cfg_delrec(struct rts_ifstate *ifs) { return rec(ifs)->del; }

}  // extern "C"

SYSINIT(rts_cp_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_cp_ifstate_init, nullptr);
