// The generic configuration store. Nodes live in an id table (packed
// allocation) and a key tree; each major type may install its own
// operations. A node others depend on is only marked delete-pending until
// its last dependent lets go; interface objects are represented by proxy
// nodes of major type 1 so that blobs can depend on them. Every change is
// reported to the listeners and replicated as an interface-state record
// (rtsock_gencfg.cc), and a deleted node's id stays reserved until that
// record is freed.

#include "netrtsock/gencfg.h"

#include <cstddef>

#include "idl/gencfg_idl.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/rt_nexthop.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_gencfg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_GENCFG);

// How an object layer gives the filter interpreter its field offsets.

struct itable32 *gencfg_id_table;
struct patroot gencfg_root;
struct gencfg_blob_stats_t gencfg_blob_stats[GENCFG_NSLOTS];

const struct gencfg_procs_t default_gencfg_procs = {gencfg_get,    gencfg_getnext, gencfg_add,
                                                    gencfg_change, gencfg_delete,  nullptr};
const struct gencfg_procs_t rdonly_gencfg_procs = {gencfg_get, gencfg_getnext, nullptr, nullptr, nullptr, nullptr};

const struct gencfg_procs_t *gencfg_procs[GENCFG_NSLOTS];

const char *const rts_gencfg_majortype_str[GENCFG_NSLOTS] = {
    "Unknown",          "Gencfg Proxy",        "Gencfg Blob",       "Gencfg DULVO L3",  "Gencfg Blob2",
    "L2 forwarding blob", "Tallisk IPSEC SA",  "L2TP CoS",          "CoS",              "Rpm Cfg",
    "Iflset Blob",      "L2TP Policer blob",   nullptr,             "L2 Token blob",    "DULVO Ondrel Cfg blob",
    "DFW blob",         "ISSU blob",           "Stats blob",        "SSD blob",         "Public blob",
    "Chassis Info",     "Vantrel blob",        "Sflow",             "Svcs Gen-num blobSDK", nullptr,
};

namespace {

bool backup_replicated() { return qrv_backup_replicated(); }

void procs_reset() {
  for (int s = 0; s < GENCFG_NSLOTS; s++) gencfg_procs[s] = &default_gencfg_procs;
  gencfg_procs[0] = &rdonly_gencfg_procs;
  gencfg_procs[13] = nullptr;  // installed by its owner at start-up
  gencfg_procs[17] = nullptr;
}

gencfg_t *node_of_keynode(struct patnode *n) {
  return n != nullptr ? reinterpret_cast<gencfg_t *>(reinterpret_cast<char *>(n) - offsetof(gencfg_t, gencfg_keynode))
                      : nullptr;
}

// The stored key {major, minor, key bytes, NUL} in buf; its length.
uint16_t build_key(uint8_t *buf, uint16_t major, uint16_t minor, const uint8_t *key, uint32_t len) {
  memcpy(buf, &major, 2);
  memcpy(buf + 2, &minor, 2);
  if (len != 0) memcpy(buf + 4, key, len);
  buf[4 + len] = 0;
  return static_cast<uint16_t>(len + GENCFG_KEY_HDR);
}

gencfg_t *key_lookup(uint16_t major, uint16_t minor, const uint8_t *key, uint32_t len) {
  if (len > GENCFG_MAX_KEY) return nullptr;
  uint8_t buf[PATRICIA_MAXKEY];
  uint16_t n = build_key(buf, major, minor, key, len);
  return node_of_keynode(patricia_get(&gencfg_root, n, buf));
}

gencfg_t *id_lookup(uint32_t id) {
  if (gencfg_id_table == nullptr || id == 0) return nullptr;
  return static_cast<gencfg_t *>(itable32_lookup(gencfg_id_table, &id));
}

struct rts_policy_t *policy() {
  struct rtcb *rp = current_rtcb;
  return rp != nullptr ? rp->rtcb_policy : nullptr;
}

struct gencfg_blob_stats_t &stats_of(uint16_t major) {
  int s = gencfg_slot(major);
  return gencfg_blob_stats[s < 0 ? 0 : s];
}

bool pending(const gencfg_t *n) { return (n->gencfg_flags & GENCFG_F_DELPEND) != 0; }

void refused_on_backup(const struct gencfg_req *req, const char *why) {
  kern_log(LOG_ERR, "gencfg: replicated add of major %u minor %u id %u refused: %s\n", req->gr_major, req->gr_minor,
           req->gr_id, why);
}

// ---- dependency arrays ----

void deps_free(struct gencfg_dep *deps, uint16_t n) {
  if (deps == nullptr) return;
  for (uint16_t i = 0; i < n; i++) free(deps[i].gd_key, M_GENCFG);
  free(deps, M_GENCFG);
}

// Drops the references an array holds, clearing its entries.
void deps_unref(struct gencfg_dep *deps, uint16_t n) {
  for (uint16_t i = 0; i < n; i++) {
    struct gencfg_dep &d = deps[i];
    if (!(d.gd_flags & GENCFG_DEP_RESOLVED) || d.gd_target == nullptr) continue;
    gencfg_t *t = d.gd_target;
    d.gd_target = nullptr;
    d.gd_flags &= static_cast<uint8_t>(~GENCFG_DEP_RESOLVED);
    gencfg_depend_delete(t);
  }
}

int key_copy(struct gencfg_dep *d, const uint8_t *key, uint32_t len) {
  d->gd_key = nullptr;
  d->gd_keylen = 0;
  if (len == 0) return 0;
  if (len > 0xff) return EINVAL;
  d->gd_key = static_cast<uint8_t *>(malloc(len, M_GENCFG, M_NOWAIT));
  if (d->gd_key == nullptr) return ENOMEM;
  memcpy(d->gd_key, key, len);
  d->gd_keylen = static_cast<uint8_t>(len);
  return 0;
}

uint32_t key_word(const struct gencfg_dep *d, uint32_t width) {
  uint32_t v = 0;
  if (d->gd_key == nullptr || d->gd_keylen < width) return 0;
  if (width == 2) {
    uint16_t w;
    memcpy(&w, d->gd_key, 2);
    v = w;
  } else {
    memcpy(&v, d->gd_key, 4);
  }
  return v;
}

// The proxy key of an interface object {1, kind, index, generation} in
// buf; its length, or 0 when the kind has no proxies.
uint16_t proxy_key(uint8_t *buf, int kind, void *obj) {
  uint8_t tail[8];
  uint32_t len = 0;
  if (kind == GENCFG_KIND_IFD) {
    auto *ifd = static_cast<ifd_t *>(obj);
    memcpy(tail, &ifd->ifd_index, 2);
    memcpy(tail + 2, &ifd->ifd_gennum, 4);
    len = 6;
  } else if (kind == GENCFG_KIND_IFL) {
    auto *ifl = static_cast<ifl_t *>(obj);
    memcpy(tail, &ifl->ifl_index, 4);
    memcpy(tail + 4, &ifl->ifl_gennum, 4);
    len = 8;
  } else if (kind == GENCFG_KIND_NH) {
    uint32_t idx = static_cast<rnh_t *>(obj)->rnh_index;
    memcpy(tail, &idx, 4);
    len = 4;
  } else {
    return 0;
  }
  return build_key(buf, GENCFG_MAJOR_PROXY, static_cast<uint16_t>(kind), tail, len);
}

// The interface object an entry names, or NULL.
void *dep_object(const struct gencfg_dep *d) {
  switch (d->gd_kind) {
    case GENCFG_KIND_IFD: return d->gd_keylen >= 2 ? ifd_lookup_index(key_word(d, 2)) : nullptr;
    case GENCFG_KIND_IFL: return d->gd_keylen >= 4 ? ifl_lookup_index(key_word(d, 4)) : nullptr;
    case GENCFG_KIND_NH: return d->gd_keylen >= 4 ? nhid_lookup_idx(key_word(d, 4)) : nullptr;
  }
  return nullptr;
}

gencfg_t *proxy_find(int kind, void *obj) {
  uint8_t key[PATRICIA_MAXKEY];
  uint16_t n = proxy_key(key, kind, obj);
  return n != 0 ? node_of_keynode(patricia_get(&gencfg_root, n, key)) : nullptr;
}

void report_and_queue_delete(gencfg_t *node);

// Adds a node that a request described; the store's add sequence after
// the checks (steps of gencfg_request's add).
int node_create(const struct gencfg_req *req, const struct gencfg_procs_t *ops, gencfg_t **out);

gencfg_t *proxy_create(const struct gencfg_dep *d, void *obj) {
  uint8_t key[PATRICIA_MAXKEY];
  uint16_t n = proxy_key(key, d->gd_kind, obj);
  if (n == 0) return nullptr;
  struct gencfg_depinfo copy = {};
  copy.flags = static_cast<uint8_t>(d->gd_flags & ~GENCFG_DEP_RESOLVED);
  copy.kind = d->gd_kind;
  copy.major = d->gd_major;
  copy.minor = d->gd_minor;
  copy.key = d->gd_key;
  copy.key_len = d->gd_keylen;
  struct gencfg_req r = {};
  r.gr_op = RTM_OP_ADD;
  r.gr_flags = GENCFG_F_KEY | GENCFG_F_DEPS;
  r.gr_major = GENCFG_MAJOR_PROXY;
  r.gr_minor = d->gd_kind;
  r.gr_key = key + 4;
  r.gr_key_len = n - GENCFG_KEY_HDR;
  r.gr_deps = &copy;
  r.gr_ndeps = 1;
  gencfg_t *node = nullptr;
  return node_create(&r, &default_gencfg_procs, &node) == 0 ? node : nullptr;
}

// Resolves the entries of a new array, taking a reference on each
// target; on failure releases what it took.
int deps_resolve(gencfg_t *node, struct gencfg_dep *deps, uint16_t n, const struct gencfg_req *req) {
  uint16_t i = 0;
  int error = 0;
  bool refs = false;
  for (; i < n; i++) {
    struct gencfg_dep &d = deps[i];
    if (!(d.gd_flags & GENCFG_DEP_RESOLVED)) {
      if (d.gd_kind >= GENCFG_KIND_LIMIT) {
        error = EINVAL;
        break;
      }
      continue;
    }
    gencfg_t *t = gencfg_dep_lookup(&d);
    if (t == nullptr) {
      if (backup_replicated() && d.gd_kind != GENCFG_KIND_BLOB && dep_object(&d) != nullptr) {
        // The master sends a proxy ahead of its dependents.
        refused_on_backup(req, "the interface object's proxy has not arrived");
        error = EINVAL;
      } else {
        error = ENOENT;
      }
      break;
    }
    if (backup_replicated() && (node->gencfg_flags & GENCFG_F_PRIVATE) && !(t->gencfg_flags & GENCFG_F_PRIVATE)) {
      error = ENOENT;
      break;
    }
    t->gencfg_dependents++;
    d.gd_target = t;
    if (t->gencfg_major_type == GENCFG_MAJOR_PROXY) {
      free(d.gd_key, M_GENCFG);
      if ((error = key_copy(&d, t->gencfg_key + 4, t->gencfg_keylen)) != 0) {
        d.gd_target = nullptr;
        gencfg_depend_delete(t);
        break;
      }
    }
    refs = true;
  }
  if (error != 0) {
    // The entries before the failing one hold references; later ones none.
    for (uint16_t j = 0; j < i; j++)
      if (!(deps[j].gd_flags & GENCFG_DEP_RESOLVED)) deps[j].gd_target = nullptr;
    deps_unref(deps, i);
    return error;
  }
  if (refs) node->gencfg_flags |= GENCFG_F_REFS;
  return 0;
}

// A new array from the request's entries, resolved.
int deps_build(gencfg_t *node, const struct gencfg_req *req, struct gencfg_dep **out, uint16_t *count) {
  *out = nullptr;
  *count = 0;
  if (req->gr_ndeps > 0xfffe) return EINVAL;
  uint16_t n = static_cast<uint16_t>(req->gr_ndeps);
  if (n != 0 && req->gr_deps == nullptr) return EINVAL;
  auto *deps = static_cast<struct gencfg_dep *>(malloc(sizeof(struct gencfg_dep) * (n + 1u), M_GENCFG, M_NOWAIT | M_ZERO));
  if (deps == nullptr) return ENOMEM;
  deps[n].gd_kind = GENCFG_KIND_END;
  for (uint16_t i = 0; i < n; i++) {
    // The decoder's records are only 4-byte aligned.
    struct gencfg_depinfo s;
    memcpy(&s, reinterpret_cast<const uint8_t *>(req->gr_deps) + i * sizeof s, sizeof s);
    deps[i].gd_flags = s.flags;
    deps[i].gd_kind = s.kind;
    deps[i].gd_major = s.major;
    deps[i].gd_minor = s.minor;
    int error = key_copy(&deps[i], s.key, s.key != nullptr ? s.key_len : 0);
    if (error != 0) {
      deps_free(deps, n);
      return error;
    }
  }
  int error = deps_resolve(node, deps, n, req);
  if (error != 0) {
    deps_free(deps, n);
    return error;
  }
  *out = deps;
  *count = n;
  return 0;
}

int blob_copy(const struct gencfg_req *req, uint8_t **out) {
  *out = nullptr;
  if (req->gr_blob_len == 0 || req->gr_blob == nullptr) return 0;
  *out = static_cast<uint8_t *>(malloc(req->gr_blob_len, M_GENCFG, M_NOWAIT));
  if (*out == nullptr) return ENOMEM;
  memcpy(*out, req->gr_blob, req->gr_blob_len);
  return 0;
}

int ifs_copy(gencfg_t *node, const struct gencfg_req *req) {
  struct gencfg_ifent tmp[2];
  uint32_t n = 0;
  const struct gencfg_ifent *src = nullptr;
  if (req->gr_ifs_absent) {
    if (req->gr_first_index != 0)
      tmp[n++] = {req->gr_first_index, static_cast<uint8_t>((req->gr_legacy_flags & 1) ? GENCFG_IF_IFD : GENCFG_IF_IFL),
                  0};
    if (req->gr_second_index != 0) tmp[n++] = {req->gr_second_index, GENCFG_IF_IFL, 0};
    src = tmp;
  } else {
    n = req->gr_ifs != nullptr ? req->gr_nifs : 0;
  }
  if (n == 0) return 0;
  if (n > 0xff) return EINVAL;
  node->gencfg_ifl = static_cast<struct gencfg_ifent *>(malloc(4 * n, M_GENCFG, M_NOWAIT | M_ZERO));
  if (node->gencfg_ifl == nullptr) return ENOMEM;
  for (uint32_t i = 0; i < n; i++)
    node->gencfg_ifl[i] =
        src != nullptr ? src[i] : gencfg_ifent{req->gr_ifs[i].peer_type, req->gr_ifs[i].flags, 0};
  static_assert(alignof(struct gencfg_peerinfo) <= 4);
  node->gencfg_nifs = static_cast<uint8_t>(n);
  return 0;
}

void policy_add(int32_t delta) {
  if (struct rts_policy_t *p = policy()) p->gencfg_total_size += static_cast<uint32_t>(delta);
}

int node_create(const struct gencfg_req *req, const struct gencfg_procs_t *ops, gencfg_t **out) {
  auto *node = static_cast<gencfg_t *>(malloc(sizeof(gencfg_t), M_GENCFG, M_NOWAIT | M_ZERO));
  if (node == nullptr) return ENOMEM;
  int error = blob_copy(req, &node->gencfg_blob);
  if (error == 0) {
    node->gencfg_blob_len = node->gencfg_blob != nullptr ? req->gr_blob_len : 0;
    error = ifs_copy(node, req);
  }
  if (error != 0) {
    gencfg_free(node);
    return error;
  }
  node->gencfg_flags = req->gr_flags;
  node->gencfg_major_type = req->gr_major;
  node->gencfg_minor_type = req->gr_minor;
  node->gencfg_attr = req->gr_attr;
  if (rts_filter_sync(current_rtcb, node, RTM_GENCFG) <= 0) {
    gencfg_free(node);
    return ENOENT;
  }
  if ((error = ops->add(node, req)) != 0) {
    gencfg_free(node);
    return error;
  }
  rts_gencfg_report(RTM_OP_ADD, node);
  rts_gencfg_ifstate_attach(node);
  policy_add(static_cast<int32_t>(node->gencfg_blob_len));
  gencfg_update_stats(node, GENCFG_EV_ADD, 0);
  *out = node;
  return 0;
}

// Removes a node that has no dependents left: out of the store, the delete
// reported and queued, the node released (its id stays held by the record).
void report_and_queue_delete(gencfg_t *node) {
  int s = gencfg_slot(node->gencfg_major_type);
  const struct gencfg_procs_t *ops = s >= 0 ? gencfg_procs[s] : nullptr;
  if (ops != nullptr && ops->del != nullptr) (void)ops->del(node);
  else (void)gencfg_delete(node);
  rts_gencfg_report(RTM_OP_DELETE, node);
  rts_gencfg_ifstate_detach(node);
  if (node->gencfg_deps != nullptr) deps_unref(node->gencfg_deps, node->gencfg_ndeps);
  gencfg_update_stats(node, GENCFG_EV_DELETE, 0);
  gencfg_free(node);
}

void mark_pending(gencfg_t *node) {
  node->gencfg_flags |= GENCFG_F_DELPEND;
  gencfg_update_stats(node, GENCFG_EV_PENDING, 0);
}

bool permitted(const gencfg_t *node, int op) {
  return rts_rtcb_op_ok(current_rtcb, (node->gencfg_flags & GENCFG_F_PRIVATE) != 0, op) != 0;
}

bool visible(gencfg_t *node) { return rts_filter_sync(current_rtcb, node, RTM_GENCFG) > 0; }

// Replaces the stored blob by the request's; old blob out (kept by the
// caller until the change routine agreed).
int blob_replace(gencfg_t *node, const struct gencfg_req *req, uint8_t **old, uint32_t *oldlen) {
  uint8_t *b;
  int error = blob_copy(req, &b);
  if (error != 0) return error;
  *old = node->gencfg_blob;
  *oldlen = node->gencfg_blob_len;
  node->gencfg_blob = b;
  node->gencfg_blob_len = b != nullptr ? req->gr_blob_len : 0;
  return 0;
}

int request_add(const struct gencfg_req *req, const struct gencfg_procs_t *ops, gencfg_t *found, gencfg_t **out) {
  if (found != nullptr) return EEXIST;
  if (ops->add == nullptr) return EOPNOTSUPP;
  if (!rts_rtcb_op_ok(current_rtcb, (req->gr_flags & GENCFG_F_PRIVATE) != 0, req->gr_op)) return ENOENT;
  return node_create(req, ops, out);
}

int request_change(const struct gencfg_req *req, const struct gencfg_procs_t *ops, gencfg_t *node) {
  if (node == nullptr || !visible(node) || !permitted(node, req->gr_op)) return ENOENT;
  int32_t delta = 0;
  if (req->gr_flags & GENCFG_F_DELPEND) {
    node->gencfg_flags |= GENCFG_F_DELPEND;
  } else {
    if (req->gr_flags & GENCFG_F_DEPS) {
      int error = gencfg_dependency_change(node, req);
      if (error != 0) return error;
    }
    if (!(req->gr_flags & GENCFG_F_KEEP_BLOB)) {
      uint8_t *old;
      uint32_t oldlen;
      int error = blob_replace(node, req, &old, &oldlen);
      if (error != 0) return error;
      if (ops->change != nullptr && (error = ops->change(node, req)) != 0) {
        free(node->gencfg_blob, M_GENCFG);
        node->gencfg_blob = old;
        node->gencfg_blob_len = oldlen;
        return error;
      }
      free(old, M_GENCFG);
      node->gencfg_attr = req->gr_attr;
      delta = static_cast<int32_t>(node->gencfg_blob_len - oldlen);
      policy_add(delta);
    }
  }
  rts_gencfg_report(RTM_OP_CHANGE, node);
  rts_gencfg_ifstate_change(node);
  gencfg_update_stats(node, GENCFG_EV_CHANGE, delta);
  return 0;
}

int request_delete(const struct gencfg_req *req, const struct gencfg_procs_t *ops, gencfg_t *node) {
  if (node == nullptr || !visible(node) || !permitted(node, req->gr_op)) return ENOENT;
  if (ops->del == nullptr) return EOPNOTSUPP;
  if (req->gr_flags & GENCFG_F_DEL_BLOB) {
    uint8_t *old;
    uint32_t oldlen;
    int error = blob_replace(node, req, &old, &oldlen);
    if (error != 0) return error;
    free(old, M_GENCFG);
    int32_t delta = static_cast<int32_t>(node->gencfg_blob_len - oldlen);
    policy_add(delta);
    gencfg_update_stats(node, GENCFG_EV_CHANGE, delta);
  }
  const int32_t bloblen = static_cast<int32_t>(node->gencfg_blob_len);
  if (node->gencfg_dependents != 0) {
    policy_add(-bloblen);
    if (!pending(node)) mark_pending(node);
    rts_gencfg_report(RTM_OP_CHANGE, node);
    rts_gencfg_ifstate_change(node);
    if (node->gencfg_deps != nullptr) deps_unref(node->gencfg_deps, node->gencfg_ndeps);
    return 0;
  }
  if (ops->del(node) != 0) return ENOENT;
  policy_add(-bloblen);
  rts_gencfg_report(RTM_OP_DELETE, node);
  rts_gencfg_ifstate_detach(node);
  if (node->gencfg_deps != nullptr) deps_unref(node->gencfg_deps, node->gencfg_ndeps);
  gencfg_update_stats(node, GENCFG_EV_DELETE, 0);
  gencfg_free(node);
  return 0;
}

int request_getnext(const struct gencfg_req *req, const struct gencfg_procs_t *ops, gencfg_t *from,
                    gencfg_t **out) {
  if (ops->getnext == nullptr) return EOPNOTSUPP;
  gencfg_t *n = from;
  do {
    n = ops->getnext(n, req);
  } while (n != nullptr && !visible(n));
  if (n == nullptr || !gencfg_next_node_check(n, req->gr_flags, req->gr_major, req->gr_minor) ||
      !permitted(n, req->gr_op))
    return ENOENT;
  *out = n;
  return 0;
}

}  // namespace

// ---- start-up and major types ----

void rts_gencfg_init(void *) {
  if (gencfg_id_table == nullptr) {
    gencfg_id_table = itable32_create(1, 0);  // id 0 names no node
    itable32_set_packed(gencfg_id_table, 1);
  }
  patricia_root_init(&gencfg_root, 1, 0, 0);
  procs_reset();
}
SYSINIT(rts_gencfg_init, 0x3200000, SI_ORDER_THIRD, rts_gencfg_init, nullptr);

int gencfg_slot(uint16_t major) {
  if (major & 0x8000) return GENCFG_SLOT_TOPBIT;
  return major < GENCFG_SLOT_TOPBIT ? major : -1;
}

int rts_gencfg_set_majortype_handler(uint16_t major, const struct gencfg_procs_t *procs) {
  int s = gencfg_slot(major);
  if (s < 0) return EINVAL;
  gencfg_procs[s] = procs;
  return 0;
}

// ---- requests ----

int gencfg_request(const struct gencfg_req *req, gencfg_t **node_out, void *) {
  if (req == nullptr || node_out == nullptr) return EINVAL;
  int s = gencfg_slot(req->gr_major);
  if (s < 0 || (req->gr_major == 0 && req->gr_op != RTM_OP_GETNEXT)) return EOPNOTSUPP;
  const struct gencfg_procs_t *ops = gencfg_procs[s];
  if (ops == nullptr || ops->get == nullptr) return EOPNOTSUPP;
  gencfg_t *node = ops->get(req);
  switch (req->gr_op) {
    case 0:
    case RTM_OP_CLEAR:
    case RTM_OP_DELETEALL: return 0;
    case RTM_OP_ADD:
    case RTM_OP_ADDGET: return request_add(req, ops, node, node_out);
    case RTM_OP_CHANGE:
    case RTM_OP_CHANGEGET: {
      int error = request_change(req, ops, node);
      if (error == 0) *node_out = node;
      return error;
    }
    case RTM_OP_DELETE: return request_delete(req, ops, node);
    case RTM_OP_GET:
      if (node == nullptr || !visible(node) || !permitted(node, req->gr_op)) return ENOENT;
      *node_out = node;
      return 0;
    case RTM_OP_GETNEXT: return request_getnext(req, ops, node, node_out);
  }
  return EOPNOTSUPP;
}

// ---- default operations ----

gencfg_t *gencfg_get(const struct gencfg_req *req) {
  gencfg_t *n = nullptr;
  if ((req->gr_flags & GENCFG_F_ID) && req->gr_id != 0) n = id_lookup(req->gr_id);
  if (n == nullptr && (req->gr_flags & GENCFG_F_KEY))
    n = key_lookup(req->gr_major, req->gr_minor, req->gr_key, req->gr_key != nullptr ? req->gr_key_len : 0);
  return n;
}

gencfg_t *gencfg_getnext(gencfg_t *prev, const struct gencfg_req *req) {
  if ((req->gr_flags & GENCFG_F_ID) && !(req->gr_flags & GENCFG_F_KEY)) {
    if (gencfg_id_table == nullptr) return nullptr;
    uint32_t from = prev != nullptr ? prev->gencfg_id : 0, id = 0;
    return static_cast<gencfg_t *>(
        itable32_getnext(gencfg_id_table, prev != nullptr ? &from : nullptr, &id, ITABLE_WALK_ALL));
  }
  if (prev != nullptr) return node_of_keynode(patricia_find_next(&gencfg_root, &prev->gencfg_keynode));
  if (req->gr_flags & GENCFG_F_WALK_ALL) return node_of_keynode(patricia_find_next(&gencfg_root, nullptr));
  uint8_t prefix[4];
  memcpy(prefix, &req->gr_major, 2);
  memcpy(prefix + 2, &req->gr_minor, 2);
  uint16_t len = (req->gr_flags & GENCFG_F_WALK_MAJOR) ? 2 : 4;
  return node_of_keynode(patricia_getnext(&gencfg_root, len, prefix, true));
}

int gencfg_next_node_check(const gencfg_t *node, uint32_t flags, uint16_t major, uint16_t minor) {
  if (flags & GENCFG_F_WALK_ALL) return 1;
  if (node->gencfg_major_type != major) return 0;
  return (flags & GENCFG_F_WALK_MAJOR) || node->gencfg_minor_type == minor;
}

int gencfg_add(gencfg_t *node, const struct gencfg_req *req) {
  const uint32_t f = node->gencfg_flags;
  if (f & GENCFG_F_ID) {
    if (backup_replicated() && req->gr_id == 0) {
      refused_on_backup(req, "no id");
      return EINVAL;
    }
  }
  if (f & GENCFG_F_KEY) {
    uint32_t len = req->gr_key != nullptr ? req->gr_key_len : 0;
    if (len > GENCFG_MAX_KEY) return EINVAL;
    node->gencfg_key = static_cast<uint8_t *>(malloc(len + GENCFG_KEY_HDR, M_GENCFG, M_NOWAIT));
    if (node->gencfg_key == nullptr) return ENOMEM;
    node->gencfg_keylen = static_cast<uint8_t>(len);
    uint16_t n = build_key(node->gencfg_key, node->gencfg_major_type, node->gencfg_minor_type, req->gr_key, len);
    patricia_node_init_length(&node->gencfg_keynode, n);
    if (!patricia_add(&gencfg_root, &node->gencfg_keynode)) {
      free(node->gencfg_key, M_GENCFG);
      node->gencfg_key = nullptr;
      node->gencfg_keylen = 0;
      return ENOMEM;
    }
  }
  if (f & GENCFG_F_DEPS) {
    int error = deps_build(node, req, &node->gencfg_deps, &node->gencfg_ndeps);
    if (error != 0) {
      if (f & GENCFG_F_KEY) patricia_delete(&gencfg_root, &node->gencfg_keynode);
      return error;
    }
  }
  if (f & GENCFG_F_ID) {
    int error;
    if (backup_replicated()) {
      uint32_t id = req->gr_id;
      // A live or held id is not free (inserting would replace a live one).
      error = id_lookup(id) != nullptr || itable32_insert(gencfg_id_table, node, &id) != 0 ? EINVAL : 0;
      if (error != 0) refused_on_backup(req, "the id is in use");
      else node->gencfg_id = id;
    } else {
      uint32_t id = 0;
      error = itable32_alloc(gencfg_id_table, node, &id, ITABLE_PUBLIC);
      if (error == 0) node->gencfg_id = id;
    }
    if (error != 0) {
      if (node->gencfg_deps != nullptr) {
        deps_unref(node->gencfg_deps, node->gencfg_ndeps);
        deps_free(node->gencfg_deps, node->gencfg_ndeps);
        node->gencfg_deps = nullptr;
        node->gencfg_ndeps = 0;
      }
      if (f & GENCFG_F_KEY) patricia_delete(&gencfg_root, &node->gencfg_keynode);
      return error;
    }
  }
  return 0;
}

int gencfg_change(gencfg_t *, const struct gencfg_req *) { return 0; }

int gencfg_delete(gencfg_t *node) {
  int missing = 0;
  if (node->gencfg_flags & GENCFG_F_KEY) missing = !patricia_delete(&gencfg_root, &node->gencfg_keynode);
  if ((node->gencfg_flags & GENCFG_F_ID) && node->gencfg_id != 0 && gencfg_id_table != nullptr) {
    // Held, not freed: clients may still know the id.
    uint32_t id = node->gencfg_id;
    itable32_invalidate(gencfg_id_table, &id);
  }
  return missing;
}

void gencfg_id_release(uint32_t id) {
  if (id != 0 && gencfg_id_table != nullptr) itable32_remove(gencfg_id_table, &id);
}

// ---- dependencies ----

gencfg_t *gencfg_dep_blob_lookup(const struct gencfg_dep *d) {
  if (d->gd_kind != GENCFG_KIND_BLOB) return nullptr;
  if (d->gd_flags & GENCFG_DEP_BY_ID) return id_lookup(key_word(d, 4));
  if (d->gd_flags & GENCFG_DEP_BY_KEY) return key_lookup(d->gd_major, d->gd_minor, d->gd_key, d->gd_keylen);
  return nullptr;
}

gencfg_t *gencfg_dep_lookup(const struct gencfg_dep *d) {
  if (d->gd_kind == GENCFG_KIND_BLOB) return gencfg_dep_blob_lookup(d);
  void *obj = dep_object(d);
  if (obj == nullptr) return nullptr;
  gencfg_t *p = proxy_find(d->gd_kind, obj);
  if (p == nullptr && !backup_replicated()) p = proxy_create(d, obj);
  return p;
}

int gencfg_dependency_change(gencfg_t *node, const struct gencfg_req *req) {
  struct gencfg_dep *deps;
  uint16_t n;
  int error = deps_build(node, req, &deps, &n);
  if (error != 0) return error;
  struct gencfg_dep *old = node->gencfg_deps;
  uint16_t oldn = node->gencfg_ndeps;
  node->gencfg_deps = deps;
  node->gencfg_ndeps = n;
  if (old != nullptr) {
    deps_unref(old, oldn);
    deps_free(old, oldn);
  }
  return 0;
}

void gencfg_depend_delete(gencfg_t *target) {
  if (target->gencfg_dependents != 0) target->gencfg_dependents--;
  if (target->gencfg_dependents != 0) return;
  if (target->gencfg_major_type == GENCFG_MAJOR_PROXY && !pending(target)) mark_pending(target);
  if (!pending(target) || backup_replicated()) return;  // on a backup the master's delete follows
  report_and_queue_delete(target);
}

void gencfg_proxy_mark_delete(int kind, void *obj) {
  if (obj == nullptr) return;
  gencfg_t *p = proxy_find(kind, obj);
  if (p == nullptr || pending(p)) return;
  mark_pending(p);
  rts_gencfg_report(RTM_OP_CHANGE, p);
  rts_gencfg_ifstate_change(p);
}

void gencfg_proxy_get_dep(struct gencfg_dep *entries, uint16_t count) {
  for (uint16_t i = 0; i < count; i++)
    if (entries[i].gd_target != nullptr && pending(entries[i].gd_target)) entries[i].gd_flags |= GENCFG_DEP_PENDING;
}

// ---- accounting ----

uint32_t gencfg_blob_stats_total_size(const gencfg_t *n) {
  uint32_t total = n->gencfg_blob_len + 4u * n->gencfg_nifs;
  if (n->gencfg_deps != nullptr) {
    total += GENCFG_DEP_WIRE_LEN * (n->gencfg_ndeps + 1u);
    for (uint16_t i = 0; i < n->gencfg_ndeps; i++) total += n->gencfg_deps[i].gd_keylen;
  }
  if (n->gencfg_key != nullptr) total += n->gencfg_keylen + GENCFG_KEY_HDR;
  if (n->gencfg_stats != nullptr) total += n->gencfg_stats->gs_len1 + n->gencfg_stats->gs_len2 + 4;
  return total;
}

uint32_t gencfg_update_stats(gencfg_t *node, int event, int32_t delta) {
  struct gencfg_blob_stats_t &s = stats_of(node->gencfg_major_type);
  uint32_t total = gencfg_blob_stats_total_size(node);
  switch (event) {
    case GENCFG_EV_ADD:
      s.adds++;
      if (pending(node)) s.pending++;
      s.data_size += node->gencfg_blob_len;
      s.total_size += total;
      break;
    case GENCFG_EV_DELETE:
      s.deletes++;
      if (pending(node) && s.pending != 0) s.pending--;
      s.data_size -= node->gencfg_blob_len;
      s.total_size -= total;
      break;
    case GENCFG_EV_CHANGE:
      s.changes++;
      if (pending(node)) s.pending++;
      s.data_size += static_cast<uint32_t>(delta);
      s.total_size += static_cast<uint32_t>(delta);
      break;
    case GENCFG_EV_PENDING: s.pending++; break;
  }
  return total;
}

void gencfg_free(gencfg_t *node) {
  if (node == nullptr) return;
  free(node->gencfg_blob, M_GENCFG);
  free(node->gencfg_key, M_GENCFG);
  free(node->gencfg_ifl, M_GENCFG);
  deps_free(node->gencfg_deps, node->gencfg_ndeps);
  if (node->gencfg_stats != nullptr) {
    free(node->gencfg_stats->gs_data1, M_GENCFG);
    free(node->gencfg_stats->gs_data2, M_GENCFG);
    free(node->gencfg_stats, M_GENCFG);
  }
  free(node, M_GENCFG);
}

int gencfg_stats_render(char *buf, int size) {
  struct sbuf sb;
  sbuf_new(&sb, buf, size, 0);
  sbuf_printf(&sb, "\n              Type   Add Deletes Change Pending Data Size Total size\n");
  struct gencfg_blob_stats_t sum = {};
  for (int s = 1; s < GENCFG_NSLOTS; s++) {
    const struct gencfg_blob_stats_t &st = gencfg_blob_stats[s];
    const char *name = rts_gencfg_majortype_str[s];
    sbuf_printf(&sb, "%18s%6u%8u%7u%8u%10lu%11lu\n", name != nullptr ? name : "(null)", st.adds, st.deletes,
                st.changes, st.pending, static_cast<unsigned long>(st.data_size),
                static_cast<unsigned long>(st.total_size));
    sum.adds += st.adds;
    sum.deletes += st.deletes;
    sum.changes += st.changes;
    sum.pending += st.pending;
    sum.data_size += st.data_size;
    sum.total_size += st.total_size;
  }
  sbuf_printf(&sb, "%18s%6u%8u%7u%8u%10lu%11lu\n", "--Total--", sum.adds, sum.deletes, sum.changes, sum.pending,
              static_cast<unsigned long>(sum.data_size), static_cast<unsigned long>(sum.total_size));
  sbuf_finish(&sb);
  int len = sbuf_len(&sb);
  sbuf_delete(&sb);
  return len;
}

namespace {
int sysctl_gencfg_blob_stats(SYSCTL_HANDLER_ARGS) {
  char *buf = static_cast<char *>(malloc(GENCFG_STATS_BUFLEN, M_TEMP, M_WAITOK | M_ZERO));
  int len = gencfg_stats_render(buf, GENCFG_STATS_BUFLEN);
  int error = SYSCTL_OUT(req, buf, static_cast<size_t>(len) + 1);
  free(buf, M_TEMP);
  return error;
}
}  // namespace
SYSCTL_PROC(_kern, OID_AUTO, gencfg_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_gencfg_blob_stats, "A",
            "Gencfg Stats");

void gencfg_reset(void) {
  while (gencfg_t *n = node_of_keynode(patricia_find_next(&gencfg_root, nullptr))) {
    patricia_delete(&gencfg_root, &n->gencfg_keynode);
    if (!(n->gencfg_flags & GENCFG_F_ID)) gencfg_free(n);
  }
  if (gencfg_id_table != nullptr) {
    uint32_t id = 0;
    while (gencfg_t *n = static_cast<gencfg_t *>(itable32_getnext(gencfg_id_table, nullptr, &id, ITABLE_WALK_ALL))) {
      itable32_remove(gencfg_id_table, &id);
      gencfg_free(n);
    }
    (void)itable32_destroy(gencfg_id_table);
    free(gencfg_id_table, M_ITABLE32);
    gencfg_id_table = nullptr;
  }
  memset(gencfg_blob_stats, 0, sizeof gencfg_blob_stats);
  rts_gencfg_init(nullptr);
}
