// The flow collector's configuration messages (types 58-61): the fixed
// tables of parameter instances, commit markers and file-specification
// tables, the two map trees, their requests, their messages and their
// reports to the subscribers of flag 29. The configuration is opaque here
// apart from its keys, counts and names.

#include "netrtsock/rtsock_fc_msg.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_COLLECTOR, "Collector", "flow collector");

struct cp_params_t cp_params[CP_INSTANCES];
struct cmt_marker_t cmt_marker[CP_INSTANCES];
struct fspec_params_t fspec_params[CP_INSTANCES];

namespace {

constexpr struct rts_svc_msgtype kParamsType = {"rts_cp_paramsmproc", RTM_CP_PARAMS, 98, CP_PARAMS_LEN,
                                                RTS_SVC_FIXLEN_MIN};
constexpr struct rts_svc_msgtype kMapType = {"rts_iif_cp_mapmproc", RTM_IIF_CP_MAP, 97, CP_MAP_FIXLEN,
                                             RTS_SVC_FIXLEN_MIN};
constexpr struct rts_svc_msgtype kFspecType = {"rts_cp_fspecmproc", RTM_CP_FSPEC, 97, CP_FSPEC_FIXLEN,
                                               RTS_SVC_FIXLEN_MIN};
constexpr struct rts_svc_msgtype kFsmapType = {"rts_iif_fspec_mapmproc", RTM_IIF_FSPEC_MAP, 97, CP_FSMAP_LEN,
                                               RTS_SVC_FIXLEN_MIN};

// Parameters message fields.
constexpr size_t kIndex = 28, kDstValue = 32, kDstS1 = 40, kDstS2 = 552, kDstS3 = 1064, kStr = 1636, kV1 = 1892,
                 kV2 = 1896, kSstr = 1900, kV3 = 1964, kCmtFlag = 1976;
// File specifications.
constexpr size_t kFsIndex = 28, kFsLen = 32;
// Input-interface map.
constexpr size_t kMapCount = 28, kMapBytes = 32, kMapName = 36, kMapName2 = 96, kMapValue = 156;
// File-specification map.
constexpr size_t kFmValue = 28, kFmCp = 32, kFmIif = 92, kFmFspec = 152;

bool state_initialized;
struct patroot icpmap_root_store, ifsmap_root_store;
struct patroot *icpmap_root, *ifsmap_root;

static_assert(offsetof(icpmap_table_t, name) == offsetof(icpmap_table_t, icpmap_patnode) + sizeof(patnode),
              "the map's name follows its node");
static_assert(offsetof(iif_fspec_table_t, key) == offsetof(iif_fspec_table_t, ifsmap_patnode) + sizeof(patnode),
              "the map's key follows its node");

rts_listener_registry<int, const void *, int> rts_cp_params_listeners;
rts_listener_registry<int, struct fspec_params_t *> rts_cp_fspec_listeners;
rts_listener_registry<int, struct icpmap_table_t *> rts_iif_cp_map_listeners;
rts_listener_registry<int, struct iif_fspec_table_t *> rts_iif_fspec_map_listeners;

[[noreturn]] void assert_failed(const char *what, int line) {
  rts_svc_assert_failed(what, "netrtsock/rtsock_collector_msg", line);
}

// A string of a message field of `srcroom` bytes into `room` bytes, cut
// and terminated.
void take_str(char *dst, size_t room, const uint8_t *src, size_t srcroom) {
  size_t n = strnlen(reinterpret_cast<const char *>(src), srcroom);
  if (n > room - 1) n = room - 1;
  memcpy(dst, src, n);
  memset(dst + n, 0, room - n);
}

void put_str(uint8_t *b, size_t off, size_t room, const char *s) {
  memset(b + off, 0, room);
  size_t n = strnlen(s, room - 1);
  memcpy(b + off, s, n);
}

icpmap_table_t *icpmap_of(struct patnode *n) { return reinterpret_cast<icpmap_table_t *>(n); }
iif_fspec_table_t *ifsmap_of(struct patnode *n) { return reinterpret_cast<iif_fspec_table_t *>(n); }

// Where the body of a request starts: its declared fixed part, never
// inside the type's own.
uint32_t body_off(const struct rts_svc_req *r) {
  return r->hdr->rtm_fixlen > r->mt->fixlen ? r->hdr->rtm_fixlen : r->mt->fixlen;
}

// A request's body of n bytes after its fixed part, read in place when
// its first buffer holds it, else gathered from the chain into a copy the
// caller releases. The body must lie within the request.
struct body {
  const uint8_t *p = nullptr;
  uint8_t *copy = nullptr;
  ~body() {
    if (copy != nullptr) free(copy, M_COLLECTOR);
  }
};
int gather(const struct rts_svc_req *r, uint32_t n, body *b) {
  const uint32_t off = body_off(r);
  if (off > r->len || n > r->len - off) return EMSGSIZE;
  if (n == 0) return 0;
  if (static_cast<uint32_t>(r->m->m_len) >= off + n) {
    b->p = r->data + off;
    return 0;
  }
  b->copy = static_cast<uint8_t *>(malloc(n, M_COLLECTOR, M_WAITOK));
  if (b->copy == nullptr) return ENOMEM;
  m_copydata(r->m, static_cast<int>(off), static_cast<int>(n), b->copy);
  b->p = b->copy;
  return 0;
}

// ---- parameters and commit marker (type 58) ----

void rts_set_cp_params(cp_params_t *p, const uint8_t *m) {
  for (int i = 0; i < 2; i++) {
    p->dst_value[i] = rts_svc_get<uint32_t>(m, kDstValue + 4 * i);
    take_str(p->dst_s1[i], CP_STR_LEN, m + kDstS1 + CP_STR_LEN * i, CP_STR_LEN);
    take_str(p->dst_s2[i], CP_STR_LEN, m + kDstS2 + CP_STR_LEN * i, CP_STR_LEN);
    take_str(p->dst_s3[i], CP_STR_LEN, m + kDstS3 + CP_STR_LEN * i, CP_STR_LEN);
  }
  take_str(p->str, CP_STR_LEN, m + kStr, CP_STR_LEN);
  p->v1 = rts_svc_get<uint32_t>(m, kV1);
  p->v2 = rts_svc_get<uint32_t>(m, kV2);
  take_str(p->sstr, CP_SSTR_LEN, m + kSstr, CP_SSTR_LEN);
  for (int i = 0; i < 3; i++) p->v3[i] = rts_svc_get<uint32_t>(m, kV3 + 4 * i);
  p->index = rts_svc_get<uint32_t>(m, kIndex);
  p->present = 1;
}

void rts_delete_cp_params(cp_params_t *p) { p->present = 0; }

int params_check(struct rts_svc_req *r) {
  const uint32_t index = rts_svc_get<uint32_t>(r->data, kIndex);
  if (index >= CP_INSTANCES) return EINVAL;
  // Only instance 2 has a commit marker.
  if (rts_svc_get<uint32_t>(r->data, kCmtFlag) != 0 && index != CP_AGGR_INSTANCE) return EOPNOTSUPP;
  rts_cp_init();
  return 0;
}

bool is_marker(const struct rts_svc_req *r) { return rts_svc_get<uint32_t>(r->data, kCmtFlag) != 0; }
cp_params_t *params_of(const struct rts_svc_req *r) { return &cp_params[rts_svc_get<uint32_t>(r->data, kIndex)]; }

// The commit marker's requests: add and delete, no reply.
int rts_cp_cmtmarker(struct rts_svc_req *r) {
  cmt_marker_t *c = &cmt_marker[CP_AGGR_INSTANCE];
  switch (r->op) {
    case RTM_OP_ADD:
      if (c->present) return EEXIST;
      c->present = 1;
      return rts_cp_params_attach(c, CP_VARIANT_MARKER);
    case RTM_OP_DELETE: {
      if (!c->present) return EINVAL;
      const int e = rts_cp_params_detach(c, CP_VARIANT_MARKER);
      if (e == 0) c->present = 0;
      return e;
    }
    default:
      return EOPNOTSUPP;
  }
}

int params_add(struct rts_svc_req *r) {
  if (is_marker(r)) return rts_cp_cmtmarker(r);
  cp_params_t *p = params_of(r);
  if (p->present) return EEXIST;
  rts_set_cp_params(p, r->data);
  return rts_cp_params_attach(p, CP_VARIANT_PARAMS);
}

int params_change(struct rts_svc_req *r) {
  if (is_marker(r)) return rts_cp_cmtmarker(r);
  cp_params_t *p = params_of(r);
  if (!p->present) return EINVAL;
  rts_set_cp_params(p, r->data);
  return rts_cp_params_change(p, CP_VARIANT_PARAMS);
}

int params_delete(struct rts_svc_req *r) {
  if (is_marker(r)) return rts_cp_cmtmarker(r);
  cp_params_t *p = params_of(r);
  if (!p->present) return EINVAL;
  const int e = rts_cp_params_detach(p, CP_VARIANT_PARAMS);
  if (e == 0) rts_delete_cp_params(p);
  return e;
}

int params_get(struct rts_svc_req *r) {
  if (is_marker(r)) return rts_cp_cmtmarker(r);
  if (r->op != RTM_OP_GET) return EOPNOTSUPP;
  const cp_params_t *p = params_of(r);
  if (!p->present) return EINVAL;
  // The reply keeps the request's flags byte and byte 22.
  const uint8_t flags = r->data[7], b22 = r->data[22];
  const int op = r->op;
  const uint32_t seq = r->seq;
  return rts_svc_reply(r, CP_PARAMS_LEN, [&](uint8_t *b) {
    const uint32_t n = rts_cp_paramsmput(op, seq, p, CP_VARIANT_PARAMS, b);
    b[7] = flags;
    b[22] = b22;
    return n;
  });
}

constexpr struct rts_svc_ops kParamsOps = {params_check, params_add, params_change, params_delete, params_get};

// ---- file specifications (type 60) ----

int rts_cp_copy_fspec_table(fspec_params_t *f, const uint8_t *table, uint32_t len) {
  uint8_t *copy = nullptr;
  if (len != 0) {
    copy = static_cast<uint8_t *>(malloc(len, M_COLLECTOR, M_WAITOK | M_ZERO));
    if (copy == nullptr) return ENOMEM;
    memcpy(copy, table, len);
  }
  if (f->table != nullptr) free(f->table, M_COLLECTOR);
  f->table = copy;
  f->length = len;
  f->count = len / CP_FSPEC_ENTRY;
  f->present = 1;
  return 0;
}

int rts_cp_create_fspec_table(fspec_params_t *f, const uint8_t *table, const uint8_t *m) {
  memset(f, 0, sizeof *f);
  f->index = rts_svc_get<uint32_t>(m, kFsIndex);
  return rts_cp_copy_fspec_table(f, table, rts_svc_get<uint32_t>(m, kFsLen));
}

int rts_cp_change_fspec_table(fspec_params_t *f, const uint8_t *table, const uint8_t *m) {
  return rts_cp_copy_fspec_table(f, table, rts_svc_get<uint32_t>(m, kFsLen));
}

void rts_cp_delete_fspec_table(fspec_params_t *f) {
  if (f->table != nullptr) free(f->table, M_COLLECTOR);
  f->table = nullptr;
  f->length = 0;
  f->count = 0;
  f->present = 0;
}

int fspec_check(struct rts_svc_req *r) {
  if (rts_svc_get<uint32_t>(r->data, kFsIndex) >= CP_INSTANCES) return EINVAL;
  rts_cp_init();
  return 0;
}

fspec_params_t *fspec_of(const struct rts_svc_req *r) { return &fspec_params[rts_svc_get<uint32_t>(r->data, kFsIndex)]; }

int fspec_set(struct rts_svc_req *r, bool create) {
  fspec_params_t *f = fspec_of(r);
  if (create == (f->present != 0)) return create ? EEXIST : EINVAL;
  body b;
  if (int e = gather(r, rts_svc_get<uint32_t>(r->data, kFsLen), &b); e != 0) return e;
  if (create) {
    if (int e = rts_cp_create_fspec_table(f, b.p, r->data); e != 0) {
      rts_cp_delete_fspec_table(f);
      return e;
    }
    return rts_cp_fspec_attach(f);
  }
  if (int e = rts_cp_change_fspec_table(f, b.p, r->data); e != 0) return e;
  return rts_cp_fspec_change(f);
}

int fspec_add(struct rts_svc_req *r) { return fspec_set(r, true); }
int fspec_change(struct rts_svc_req *r) { return fspec_set(r, false); }

int fspec_delete(struct rts_svc_req *r) {
  fspec_params_t *f = fspec_of(r);
  if (!f->present) return EINVAL;
  const int e = rts_cp_fspec_detach(f);
  if (e == 0) rts_cp_delete_fspec_table(f);
  return e;
}

int fspec_get(struct rts_svc_req *r) {
  if (r->op != RTM_OP_GET) return EOPNOTSUPP;
  const fspec_params_t *f = fspec_of(r);
  if (!f->present) return EINVAL;
  const int op = r->op;
  const uint32_t seq = r->seq;
  return rts_svc_reply(r, rts_cp_fspecmlen(f), [&](uint8_t *b) { return rts_cp_fspecmput(op, seq, f, b); });
}

constexpr struct rts_svc_ops kFspecOps = {fspec_check, fspec_add, fspec_change, fspec_delete, fspec_get};

// ---- input-interface maps (type 59) ----

icpmap_table_t *icpmap_lookup(const char name[CP_IFNAME_LEN]) {
  return icpmap_of(patricia_get(icpmap_root, CP_IFNAME_LEN, name));
}

// The request's entries (count x 128 bytes) into a fresh copy.
int copy_entries(const uint8_t *src, uint32_t count, uint8_t **out) {
  *out = nullptr;
  if (count == 0) return 0;
  *out = static_cast<uint8_t *>(malloc(count * CP_MAP_ENTRY, M_COLLECTOR, M_WAITOK | M_ZERO));
  if (*out == nullptr) return ENOMEM;
  memcpy(*out, src, count * CP_MAP_ENTRY);
  return 0;
}

int rts_create_iif_cp_map_table(ifd_t *ifd, const uint8_t *m, const uint8_t *entries, icpmap_table_t **out) {
  auto *t = static_cast<icpmap_table_t *>(malloc(sizeof(icpmap_table_t), M_COLLECTOR, M_WAITOK | M_ZERO));
  if (t == nullptr) return ENOMEM;
  const uint32_t count = rts_svc_get<uint32_t>(m, kMapCount);
  if (int e = copy_entries(entries, count, &t->entries); e != 0) {
    free(t, M_COLLECTOR);
    return e;
  }
  take_str(t->name, CP_IFNAME_LEN, m + kMapName, CP_IFNAME_LEN);
  take_str(t->name2, CP_IFNAME_LEN, m + kMapName2, CP_IFNAME_LEN);
  t->value = rts_svc_get<uint32_t>(m, kMapValue);
  t->count = static_cast<uint16_t>(count);
  t->pic = ifd->ifd_media.ifm_pic;
  t->fpc = ifd->ifd_media.ifm_fpc_slot;
  *out = t;
  return 0;
}

int rts_change_iif_cp_map_table(icpmap_table_t *t, const uint8_t *m, const uint8_t *entries) {
  const uint32_t count = rts_svc_get<uint32_t>(m, kMapCount);
  uint8_t *copy;
  if (int e = copy_entries(entries, count, &copy); e != 0) return e;
  if (t->entries != nullptr) free(t->entries, M_COLLECTOR);
  t->entries = copy;
  t->count = static_cast<uint16_t>(count);
  char name2[CP_IFNAME_LEN];
  take_str(name2, sizeof name2, m + kMapName2, CP_IFNAME_LEN);
  if (strncmp(name2, t->name2, CP_IFNAME_LEN) != 0) memcpy(t->name2, name2, CP_IFNAME_LEN);
  t->value = rts_svc_get<uint32_t>(m, kMapValue);
  return 0;
}

void rts_delete_iif_cp_map_table(icpmap_table_t *t) {
  if (t == nullptr) panic("%s: iif_cp_map table is NULL\n", "rts_delete_iif_cp_map_table");
  if (t->entries != nullptr) free(t->entries, M_COLLECTOR);
  free(t, M_COLLECTOR);
}

int map_check(struct rts_svc_req *r) {
  const uint32_t count = rts_svc_get<uint32_t>(r->data, kMapCount);
  const uint32_t bytes = rts_svc_get<uint32_t>(r->data, kMapBytes);
  if (int e = rts_svc_check_entries(count, bytes, CP_MAP_ENTRY); e != 0) return e;
  const uint32_t off = body_off(r);
  if (off > r->len || bytes > r->len - off) return EMSGSIZE;
  rts_cp_init();
  return 0;
}

int map_add(struct rts_svc_req *r) {
  char name[CP_IFNAME_LEN], dev[CP_IFNAME_LEN];
  take_str(name, sizeof name, r->data + kMapName, CP_IFNAME_LEN);
  memcpy(dev, name, sizeof dev);
  if (char *dot = strchr(dev, '.'); dot != nullptr) *dot = '\0';
  ifd_t *ifd = dev[0] != '\0' ? ifd_find(dev, static_cast<unsigned>(strlen(dev))) : nullptr;
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s(): Rejecting iif->cpmap config request; ifd for (%s) doesnt exist\n",
             "rts_iif_cp_mapmproc", dev);
    return ENOENT;
  }
  body b;
  if (int e = gather(r, rts_svc_get<uint32_t>(r->data, kMapBytes), &b); e != 0) return e;
  if (icpmap_table_t *t = icpmap_lookup(name); t != nullptr) {
    if (int e = rts_change_iif_cp_map_table(t, r->data, b.p); e != 0) return e;
    return rts_iif_cp_map_change(t);
  }
  icpmap_table_t *t = nullptr;
  if (int e = rts_create_iif_cp_map_table(ifd, r->data, b.p, &t); e != 0) return e;
  patricia_node_init_length(&t->icpmap_patnode, CP_IFNAME_LEN);
  if (!patricia_add(icpmap_root, &t->icpmap_patnode))
    assert_failed("patricia_add(icpmap_root, &icpmap_table->icpmap_patnode)", __LINE__);
  return rts_iif_cp_map_attach(t);
}

int map_delete(struct rts_svc_req *r) {
  char name[CP_IFNAME_LEN];
  take_str(name, sizeof name, r->data + kMapName, CP_IFNAME_LEN);
  if (name[0] == '\0') return EINVAL;
  icpmap_table_t *t = icpmap_lookup(name);
  if (t == nullptr) return ENOENT;
  const int e = rts_iif_cp_map_detach(t);
  if (!patricia_delete(icpmap_root, &t->icpmap_patnode))
    assert_failed("patricia_delete(icpmap_root, &icpmap_table->icpmap_patnode)", __LINE__);
  if (t->ifs != nullptr) t->ifs->rts_ifs_ptr = nullptr;
  rts_delete_iif_cp_map_table(t);
  return e;
}

int map_get(struct rts_svc_req *r) {
  char name[CP_IFNAME_LEN];
  take_str(name, sizeof name, r->data + kMapName, CP_IFNAME_LEN);
  icpmap_table_t *t;
  if (name[0] == '\0') {
    t = icpmap_of(patricia_find_next(icpmap_root, nullptr));
  } else {
    t = icpmap_lookup(name);
    if (t != nullptr && r->op == RTM_OP_GETNEXT) t = icpmap_of(patricia_find_next(icpmap_root, &t->icpmap_patnode));
  }
  if (t == nullptr) return ENOENT;
  const int op = r->op;
  const uint32_t seq = r->seq;
  return rts_svc_reply(r, rts_iif_cp_mapmlen(t->count), [&](uint8_t *b) { return rts_iif_cp_mapmput(op, seq, t, b); });
}

constexpr struct rts_svc_ops kMapOps = {map_check, map_add, nullptr, map_delete, map_get};

// ---- file-specification maps (type 61) ----

void fsmap_key(uint8_t key[CP_FSMAP_KEY_LEN], const char *cp, const char *iif) {
  memset(key, 0, CP_FSMAP_KEY_LEN);
  const size_t n = strlen(cp);
  memcpy(key, cp, n);
  memcpy(key + n, iif, strlen(iif));
}

struct fsmap_names {
  char cp[CP_IFNAME_LEN];
  char iif[CP_IFNAME_LEN];
  char fspec[CP_FSPEC_NAME_LEN];
  uint8_t key[CP_FSMAP_KEY_LEN];
};
void fsmap_names_of(const uint8_t *m, fsmap_names *n) {
  take_str(n->cp, sizeof n->cp, m + kFmCp, CP_IFNAME_LEN);
  take_str(n->iif, sizeof n->iif, m + kFmIif, CP_IFNAME_LEN);
  take_str(n->fspec, sizeof n->fspec, m + kFmFspec, CP_FSPEC_NAME_LEN);
  fsmap_key(n->key, n->cp, n->iif);
}

iif_fspec_table_t *fsmap_lookup(const uint8_t *key) {
  return ifsmap_of(patricia_get(ifsmap_root, CP_FSMAP_KEY_LEN, key));
}

int fsmap_check(struct rts_svc_req *r) {
  rts_cp_init();
  char cp[CP_IFNAME_LEN];
  take_str(cp, sizeof cp, r->data + kFmCp, CP_IFNAME_LEN);
  if (cp[0] == '\0' || ifd_find(cp, static_cast<unsigned>(strlen(cp))) == nullptr) {
    kern_log(LOG_ERR, "%s(): Rejecting iif->fspec config request; ifd for %s doesnt exist\n",
             "rts_iif_fspec_mapmproc", cp);
    return ENOENT;
  }
  return 0;
}

// A new map from the message, keyed and entered in the tree.
int rts_create_iif_fspec_map_table(ifd_t *ifd, const uint8_t *m, iif_fspec_table_t **out) {
  fsmap_names n;
  fsmap_names_of(m, &n);
  auto *t = static_cast<iif_fspec_table_t *>(malloc(sizeof(iif_fspec_table_t), M_COLLECTOR, M_WAITOK | M_ZERO));
  if (t == nullptr) return ENOMEM;
  memcpy(t->key, n.key, sizeof t->key);
  memcpy(t->cp_name, n.cp, sizeof t->cp_name);
  memcpy(t->iif_name, n.iif, sizeof t->iif_name);
  memcpy(t->fspec_name, n.fspec, sizeof t->fspec_name);
  t->value = rts_svc_get<uint32_t>(m, kFmValue);
  t->pic = ifd->ifd_media.ifm_pic;
  t->fpc = ifd->ifd_media.ifm_fpc_slot;
  patricia_node_init_length(&t->ifsmap_patnode, CP_FSMAP_KEY_LEN);
  if (!patricia_add(ifsmap_root, &t->ifsmap_patnode))
    assert_failed("patricia_add(ifsmap_root, &ifsmap_table->ifsmap_patnode)", __LINE__);
  *out = t;
  return 0;
}

// An existing map takes the message's file specification and value.
void rts_change_iif_fspec_map_table(iif_fspec_table_t *t, const uint8_t *m) {
  take_str(t->fspec_name, sizeof t->fspec_name, m + kFmFspec, CP_FSPEC_NAME_LEN);
  t->value = rts_svc_get<uint32_t>(m, kFmValue);
}

void rts_delete_iif_fspec_map_table(iif_fspec_table_t *t) {
  if (t == nullptr) panic("%s: fspec table is NULL\n", "rts_delete_iif_fspec_map_table");
  if (!patricia_delete(ifsmap_root, &t->ifsmap_patnode))
    assert_failed("patricia_delete(ifsmap_root, &iif_fspec_table->ifsmap_patnode)", __LINE__);
  if (t->ifs != nullptr) t->ifs->rts_ifs_ptr = nullptr;
  free(t, M_COLLECTOR);
}

int fsmap_add(struct rts_svc_req *r) {
  fsmap_names n;
  fsmap_names_of(r->data, &n);
  if (n.iif[0] == '\0' || n.fspec[0] == '\0') return EINVAL;
  if (iif_fspec_table_t *t = fsmap_lookup(n.key); t != nullptr) {
    rts_change_iif_fspec_map_table(t, r->data);
    (void)rts_iif_fspec_map_change(t);
    return 0;
  }
  ifd_t *ifd = ifd_find(n.cp, static_cast<unsigned>(strlen(n.cp)));
  iif_fspec_table_t *t;
  if (int e = rts_create_iif_fspec_map_table(ifd, r->data, &t); e != 0) return e;
  return rts_iif_fspec_map_attach(t);
}

int fsmap_delete(struct rts_svc_req *r) {
  fsmap_names n;
  fsmap_names_of(r->data, &n);
  if (n.iif[0] == '\0' || n.fspec[0] == '\0') return EINVAL;
  iif_fspec_table_t *t = fsmap_lookup(n.key);
  if (t == nullptr) return ENOENT;
  const int e = rts_iif_fspec_map_detach(t);
  rts_delete_iif_fspec_map_table(t);
  return e;
}

int fsmap_get(struct rts_svc_req *r) {
  fsmap_names n;
  fsmap_names_of(r->data, &n);
  iif_fspec_table_t *t;
  if (r->op == RTM_OP_GET) {
    t = n.iif[0] == '\0'
            ? ifsmap_of(patricia_subtree_match(ifsmap_root, static_cast<uint16_t>(8 * strlen(n.cp)), n.key))
            : fsmap_lookup(n.key);
  } else {
    if (n.iif[0] == '\0') return EINVAL;
    t = fsmap_lookup(n.key);
    if (t != nullptr) t = ifsmap_of(patricia_find_next(ifsmap_root, &t->ifsmap_patnode));
  }
  if (t == nullptr) return ENOENT;
  const int op = r->op;
  const uint32_t seq = r->seq;
  return rts_svc_reply(r, CP_FSMAP_LEN, [&](uint8_t *b) { return rts_iif_fspec_mapmput(op, seq, t, b); });
}

constexpr struct rts_svc_ops kFsmapOps = {fsmap_check, fsmap_add, nullptr, fsmap_delete, fsmap_get};

// ---- registration with the routing socket ----

int rts_cp_params_reporter(void *list, int op, const void *rec, int variant) {
  return rts_svc_report_as(list, RTM_CP_PARAMS, CP_PARAMS_LEN, "rts_cp_params_reporter", "%s(): length mismatch",
                           [&](uint8_t *b) { return rts_cp_paramsmput(op, 0, rec, variant, b); });
}
int rts_cp_fspec_reporter(void *list, int op, struct fspec_params_t *f) {
  const uint32_t len = op == RTM_OP_DELETE ? CP_FSPEC_FIXLEN : rts_cp_fspecmlen(f);
  return rts_svc_report_as(list, RTM_CP_FSPEC, len, "rts_cp_fspec_reporter", "%s(): length mismatch len=%d:put=%d",
                           [&](uint8_t *b) { return rts_cp_fspecmput(op, 0, f, b); });
}
int rts_iif_cp_map_reporter(void *list, int op, struct icpmap_table_t *t) {
  const uint32_t len = op == RTM_OP_DELETE ? CP_MAP_FIXLEN : rts_iif_cp_mapmlen(t->count);
  return rts_svc_report_as(list, RTM_IIF_CP_MAP, len, "rts_iif_cp_map_reporter", "%s(): length mismatch len=%d:put=%d",
                           [&](uint8_t *b) { return rts_iif_cp_mapmput(op, 0, t, b); });
}
int rts_iif_fspec_map_reporter(void *list, int op, struct iif_fspec_table_t *t) {
  return rts_svc_report_as(list, RTM_IIF_FSPEC_MAP, CP_FSMAP_LEN, "rts_iif_fspec_map_reporter",
                           "%s(): length mismatch len=%d, put=%d", [&](uint8_t *b) { return rts_iif_fspec_mapmput(op, 0, t, b); });
}

int cfg_kind_reg(int flag, struct rts_list *list) { return rts_cp_config_register(flag, nullptr, list); }

}  // namespace

extern "C" {

void rts_cp_init(void) {
  if (state_initialized) return;
  icpmap_root = patricia_root_init(&icpmap_root_store, 0, CP_IFNAME_LEN, 0);
  if (icpmap_root == nullptr) assert_failed("icpmap_root", __LINE__);
  ifsmap_root = patricia_root_init(&ifsmap_root_store, 0, CP_FSMAP_KEY_LEN, 0);
  if (ifsmap_root == nullptr) assert_failed("ifsmap_root", __LINE__);
  state_initialized = true;
}

void rts_cp_clear(void) {
  rts_cp_init();
  for (int i = 0; i < CP_INSTANCES; i++) {
    if (cp_params[i].ifs != nullptr) cp_params[i].ifs->rts_ifs_ptr = nullptr;
    if (cmt_marker[i].ifs != nullptr) cmt_marker[i].ifs->rts_ifs_ptr = nullptr;
    if (fspec_params[i].ifs != nullptr) fspec_params[i].ifs->rts_ifs_ptr = nullptr;
    rts_cp_delete_fspec_table(&fspec_params[i]);
    cp_params[i] = {};
    cmt_marker[i] = {};
    fspec_params[i] = {};
  }
  while (icpmap_table_t *t = rts_icpmap_first()) {
    (void)patricia_delete(icpmap_root, &t->icpmap_patnode);
    if (t->ifs != nullptr) t->ifs->rts_ifs_ptr = nullptr;
    rts_delete_iif_cp_map_table(t);
  }
  while (iif_fspec_table_t *t = rts_ifsmap_first()) {
    (void)patricia_delete(ifsmap_root, &t->ifsmap_patnode);
    if (t->ifs != nullptr) t->ifs->rts_ifs_ptr = nullptr;
    free(t, M_COLLECTOR);
  }
}

struct icpmap_table_t *rts_icpmap_first(void) {
  return state_initialized ? icpmap_of(patricia_find_next(icpmap_root, nullptr)) : nullptr;
}
struct iif_fspec_table_t *rts_ifsmap_first(void) {
  return state_initialized ? ifsmap_of(patricia_find_next(ifsmap_root, nullptr)) : nullptr;
}

int rts_cp_paramsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kParamsType, &kParamsOps, m, reply, rp);
}
int rts_iif_cp_mapmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kMapType, &kMapOps, m, reply, rp);
}
int rts_cp_fspecmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kFspecType, &kFspecOps, m, reply, rp);
}
int rts_iif_fspec_mapmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kFsmapType, &kFsmapOps, m, reply, rp);
}

uint32_t rts_cp_paramsmlen(void) { return CP_PARAMS_LEN; }
uint32_t rts_cp_fspecmlen(const struct fspec_params_t *f) {
  return f == nullptr ? CP_FSPEC_FIXLEN : f->count * CP_FSPEC_ENTRY + CP_FSPEC_FIXLEN;
}
uint32_t rts_iif_cp_mapmlen(uint32_t count) { return count * CP_MAP_ENTRY + CP_MAP_FIXLEN; }
uint32_t rts_iif_fspec_mapmlen(void) { return CP_FSMAP_LEN; }

uint32_t rts_cp_paramsmput(int op, uint32_t seq, const void *rec, int variant, uint8_t *b) {
  memset(b + RTS_HDR_LEN, 0, CP_PARAMS_LEN - RTS_HDR_LEN);
  rts_svc_hdr(b, 98, RTM_CP_PARAMS, op, seq, CP_PARAMS_LEN, CP_PARAMS_LEN);
  if (variant == CP_VARIANT_MARKER) {
    rts_svc_set<uint32_t>(b, kIndex, static_cast<const cmt_marker_t *>(rec)->value);
    rts_svc_set<uint32_t>(b, kCmtFlag, 1);
  } else if (variant == CP_VARIANT_PARAMS) {
    const auto *p = static_cast<const cp_params_t *>(rec);
    rts_svc_set<uint32_t>(b, kIndex, p->index);
    put_str(b, kStr, CP_STR_LEN, p->str);
    rts_svc_set<uint32_t>(b, kV1, p->v1);
    rts_svc_set<uint32_t>(b, kV2, p->v2);
    put_str(b, kSstr, CP_SSTR_LEN, p->sstr);
    for (int i = 0; i < 3; i++) rts_svc_set<uint32_t>(b, kV3 + 4 * i, p->v3[i]);
    if (op != RTM_OP_DELETE)
      for (int i = 0; i < 2; i++) {
        rts_svc_set<uint32_t>(b, kDstValue + 4 * i, p->dst_value[i]);
        put_str(b, kDstS1 + CP_STR_LEN * i, CP_STR_LEN, p->dst_s1[i]);
        put_str(b, kDstS2 + CP_STR_LEN * i, CP_STR_LEN, p->dst_s2[i]);
        put_str(b, kDstS3 + CP_STR_LEN * i, CP_STR_LEN, p->dst_s3[i]);
      }
  } else {
    kern_log(LOG_ERR, "FlowC/FlowA: Unknown config params type\n");
  }
  return CP_PARAMS_LEN;
}

uint32_t rts_cp_fspecmput(int op, uint32_t seq, const struct fspec_params_t *f, uint8_t *b) {
  const uint32_t tlen = op == RTM_OP_DELETE ? 0 : f->count * CP_FSPEC_ENTRY;
  const uint32_t total = tlen + CP_FSPEC_FIXLEN;
  memset(b + RTS_HDR_LEN, 0, CP_FSPEC_FIXLEN - RTS_HDR_LEN);
  rts_svc_hdr(b, 97, RTM_CP_FSPEC, op, seq, total, CP_FSPEC_FIXLEN);
  rts_svc_set<uint32_t>(b, kFsIndex, f->index);
  rts_svc_set<uint32_t>(b, kFsLen, tlen);
  if (tlen != 0) memcpy(b + CP_FSPEC_FIXLEN, f->table, tlen);
  return total;
}

uint32_t rts_iif_cp_mapmput(int op, uint32_t seq, const struct icpmap_table_t *t, uint8_t *b) {
  if (t == nullptr) assert_failed("icpmap_table != NULL", __LINE__);
  const uint32_t count = op == RTM_OP_DELETE ? 0 : t->count;
  const uint32_t total = rts_iif_cp_mapmlen(count);
  memset(b + RTS_HDR_LEN, 0, CP_MAP_FIXLEN - RTS_HDR_LEN);
  rts_svc_hdr(b, 97, RTM_IIF_CP_MAP, op, seq, total, CP_MAP_FIXLEN);
  rts_svc_set<uint32_t>(b, kMapCount, count);
  rts_svc_set<uint32_t>(b, kMapBytes, count * CP_MAP_ENTRY);
  put_str(b, kMapName, CP_IFNAME_LEN, t->name);
  put_str(b, kMapName2, CP_IFNAME_LEN, t->name2);
  rts_svc_set<uint32_t>(b, kMapValue, t->value);
  if (count != 0) memcpy(b + CP_MAP_FIXLEN, t->entries, count * CP_MAP_ENTRY);
  return total;
}

uint32_t rts_iif_fspec_mapmput(int op, uint32_t seq, const struct iif_fspec_table_t *t, uint8_t *b) {
  memset(b + RTS_HDR_LEN, 0, CP_FSMAP_LEN - RTS_HDR_LEN);
  rts_svc_hdr(b, 97, RTM_IIF_FSPEC_MAP, op, seq, CP_FSMAP_LEN, CP_FSMAP_LEN);
  rts_svc_set<uint32_t>(b, kFmValue, t->value);
  put_str(b, kFmCp, CP_IFNAME_LEN, t->cp_name);
  put_str(b, kFmIif, CP_IFNAME_LEN, t->iif_name);
  put_str(b, kFmFspec, CP_FSPEC_NAME_LEN, t->fspec_name);
  return CP_FSMAP_LEN;
}

int rts_cp_config_register(int flag, void *, void *arg) {
  if (!rts_cp_params_listeners.reg(flag, rts_cp_params_reporter, arg)) return 0;
  if (!rts_cp_fspec_listeners.reg(flag, rts_cp_fspec_reporter, arg)) return 0;
  if (!rts_iif_cp_map_listeners.reg(flag, rts_iif_cp_map_reporter, arg)) return 0;
  if (!rts_iif_fspec_map_listeners.reg(flag, rts_iif_fspec_map_reporter, arg)) return 0;
  return 1;
}

int rts_cp_params_report(int op, void *rec, int variant) {
  return rts_cp_params_listeners.report_until_error(op, rec, variant);
}
int rts_cp_fspec_report(int op, struct fspec_params_t *f) { return rts_cp_fspec_listeners.report_until_error(op, f); }
int rts_iif_cp_map_report(int op, struct icpmap_table_t *t) { return rts_iif_cp_map_listeners.report_until_error(op, t); }
int rts_iif_fspec_map_report(int op, struct iif_fspec_table_t *t) {
  return rts_iif_fspec_map_listeners.report_until_error(op, t);
}

int rts_cp_params_attach(void *rec, int variant) {
  const int e = rts_cp_params_listeners.count != 0 ? rts_cp_params_report(RTM_OP_ADD, rec, variant) : 0;
  rts_cp_params_ifstate_attach(rec, variant);
  return e;
}
int rts_cp_params_change(void *rec, int variant) {
  const int e = rts_cp_params_listeners.count != 0 ? rts_cp_params_report(RTM_OP_CHANGE, rec, variant) : 0;
  rts_cp_params_ifstate_change(rec, variant);
  return e;
}
int rts_cp_params_detach(void *rec, int variant) {
  const int e = rts_cp_params_listeners.count != 0 ? rts_cp_params_report(RTM_OP_DELETE, rec, variant) : 0;
  rts_cp_params_ifstate_detach(rec, variant);
  return e;
}

#define CP_HOOKS(kind, T)                                                                                \
  int rts_##kind##_attach(T *o) {                                                                        \
    const int e = rts_##kind##_listeners.count != 0 ? rts_##kind##_report(RTM_OP_ADD, o) : 0;            \
    rts_##kind##_ifstate_attach(o);                                                                      \
    return e;                                                                                            \
  }                                                                                                      \
  int rts_##kind##_change(T *o) {                                                                        \
    const int e = rts_##kind##_listeners.count != 0 ? rts_##kind##_report(RTM_OP_CHANGE, o) : 0;         \
    rts_##kind##_ifstate_change(o);                                                                      \
    return e;                                                                                            \
  }                                                                                                      \
  int rts_##kind##_detach(T *o) {                                                                        \
    const int e = rts_##kind##_listeners.count != 0 ? rts_##kind##_report(RTM_OP_DELETE, o) : 0;         \
    rts_##kind##_ifstate_detach(o);                                                                      \
    return e;                                                                                            \
  }
CP_HOOKS(cp_fspec, struct fspec_params_t)
CP_HOOKS(iif_cp_map, struct icpmap_table_t)
CP_HOOKS(iif_fspec_map, struct iif_fspec_table_t)
#undef CP_HOOKS

struct rts_ifstate *rts_cp_params_ifs(int i) {
  return i >= 0 && i < CP_INSTANCES && cp_params[i].present ? cp_params[i].ifs : nullptr;
}
struct rts_ifstate *rts_cp_fspec_ifs(int i) {
  return i >= 0 && i < CP_INSTANCES && fspec_params[i].present ? fspec_params[i].ifs : nullptr;
}

void rts_cp_msg_init(void *) {
  rts_cp_params_listeners = {};
  rts_cp_fspec_listeners = {};
  rts_iif_cp_map_listeners = {};
  rts_iif_fspec_map_listeners = {};
  rts_kind_reg_set(RTS_KIND_CP_CFG, cfg_kind_reg);
}

}  // extern "C"

SYSINIT(rts_cp_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_cp_msg_init, nullptr);
