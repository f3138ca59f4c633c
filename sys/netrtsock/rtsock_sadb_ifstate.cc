// Security associations as interface-state records (type 23). A record
// outlives its SA with a delete identity (the SA's keys' names, not the
// keys), and the SA's index stays reserved in the index table until the
// record is freed, that is until every client has read the delete.

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tunnel.h"
#include "net/if_var.h"
#include "netkey/ipsec_sadb.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_sadb.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

struct rts_sadb_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<struct rts_sadb_ifstate *>(ifs); }

struct ipsec_sa *sa_of(struct rts_ifstate *ifs) {
  return ifs->rts_ifs_ptr != nullptr ? ipsec_sa_of_slot(ifs->rts_ifs_ptr) : nullptr;
}

}  // namespace

extern "C" void rts_sadb_replicate_old_encap(struct rts_sadb_ifstate *r) {
  r->mask = SADB_SLOT_MASK;
  if (r->index != SADB_INDEX_NONE)
    for (uint16_t &s : r->slots) s = r->index;
}

extern "C" struct sadb_del_ident *rts_sadb_alloc_del_ident(const struct ipsec_sa *sa) {
  auto *d = static_cast<struct sadb_del_ident *>(malloc(sizeof(struct sadb_del_ident), M_IFSTATE, M_WAITOK | M_ZERO));
  d->spi = sa->sa_spi;
  d->aux_spi = sa->sa_aux_spi;
  d->index = sa->sa_index;
  d->dir = static_cast<uint8_t>(sa->sa_dir);
  d->proto = sa->sa_proto;
  d->mode = static_cast<uint8_t>(sa->sa_mode);
  d->type = static_cast<uint8_t>(sa->sa_type);
  d->ifl = sa->sa_ifl;
  if (ifl_t *ifl = ifl_lookup_index(sa->sa_ifl); ifl != nullptr && ifl->ifl_dev != nullptr) {
    d->ifd_index = ifl->ifl_dev->ifd_index;
    d->ifd_attr = ifl->ifl_dev->ifd_media_type;
    d->fpc = ifl->ifl_dev->ifd_media.ifm_fpc_slot;
  }
  memcpy(d->local, sa->sa_local, sizeof d->local);
  memcpy(d->remote, sa->sa_remote, sizeof d->remote);
  memcpy(d->name, sa->sa_name, sizeof d->name);
  d->name[sizeof d->name - 1] = 0;
  return d;
}

extern "C" int rts_sadb_ifstate_attach(struct ipsec_sa *sa) {
  struct rts_ifstate *ifs = rts_svc_ifs_new(sizeof(struct rts_sadb_ifstate), RTS_IFS_SADB, &sa->sa_ifs);
  if (ifs == nullptr) return ENOMEM;
  struct rts_sadb_ifstate *r = rec_of(ifs);
  r->index = sa->sa_index;
  r->inbound = sa->sa_dir == SADB_DIR_IN ? 1 : 0;
  for (uint16_t &s : r->slots) s = SADB_INDEX_NONE;
  r->mask = 0;
  r->cookie = sa->sa_cookie;
  if (qrv_backup_replicated()) rts_sadb_replicate_old_encap(r);
  return 0;
}

extern "C" int rts_sadb_ifstate_change(struct ipsec_sa *sa, uint32_t flags) {
  if (sa->sa_ifs == nullptr) return 0;
  if (flags >= 4) {
    kern_log(LOG_ERR, "%s: Unexpected flags 0x%x\n", "rts_sadb_ifstate_change", flags);
    flags &= 3;
  }
  struct rts_sadb_ifstate *r = rec_of(sa->sa_ifs);
  rts_svc_ifs_chg(sa->sa_ifs);
  if (flags & 1) {
    // A second replacement before the first was read: the identity of
    // the keys just replaced is the one clients must drop.
    if (r->del_ident != nullptr) free(r->del_ident, M_IFSTATE);
    r->del_ident = rts_sadb_alloc_del_ident(sa);
    r->replaced = 1;
    if (sa->sa_dir == SADB_DIR_IN) r->inbound = 0;
    if (qrv_backup_replicated()) rts_sadb_replicate_old_encap(r);
  }
  return 0;
}

extern "C" int rts_sadb_ifstate_detach(struct ipsec_sa *sa) {
  if (sa->sa_ifs == nullptr) return 0;
  struct rts_ifstate *ifs = sa->sa_ifs;
  struct rts_sadb_ifstate *r = rec_of(ifs);
  if (r->del_ident == nullptr) r->del_ident = rts_sadb_alloc_del_ident(sa);
  if (sa->sa_dir == SADB_DIR_IN) r->inbound = 0;
  rts_svc_ifs_del(ifs, nullptr, nullptr, 0);
  sa->sa_ifs = nullptr;
  return 0;
}

extern "C" void rts_sadb_ifstate_free(struct rts_ifstate *ifs) {
  struct rts_sadb_ifstate *r = rec_of(ifs);
  if (r->del_ident != nullptr) {
    // Only a deleted SA's record is freed: its index becomes free now.
    sadb_iftable_remove(r->del_ident->index);
    free(r->del_ident, M_IFSTATE);
  }
  rts_svc_ifs_free(ifs, nullptr);
}

extern "C" int rts_sadb_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return SADB_INFO_LEN;
  struct rts_sadb_ifstate *r = rec_of(rts_ifstate_of(ident));
  uint8_t *b = static_cast<uint8_t *>(out);
  memset(b, 0, SADB_INFO_LEN);
  struct ipsec_sa *sa = slot != nullptr && *slot != nullptr ? ipsec_sa_of_slot(slot) : nullptr;
  uint16_t ifd = 0, index;
  uint32_t ifl, spi, aux;
  uint8_t dir, proto;
  const char *name;
  if (sa != nullptr) {
    ifl_t *u = ifl_lookup_index(sa->sa_ifl);
    ifd = u != nullptr && u->ifl_dev != nullptr ? u->ifl_dev->ifd_index : 0;
    ifl = sa->sa_ifl, spi = sa->sa_spi, aux = sa->sa_aux_spi, index = sa->sa_index;
    dir = static_cast<uint8_t>(sa->sa_dir), proto = sa->sa_proto, name = sa->sa_name;
  } else if (r->del_ident != nullptr) {
    const struct sadb_del_ident *d = r->del_ident;
    ifd = d->ifd_index, ifl = d->ifl, spi = d->spi, aux = d->aux_spi, index = d->index;
    dir = d->dir, proto = d->proto, name = d->name;
  } else {
    return SADB_INFO_LEN;
  }
  rts_svc_set<uint16_t>(b, 0, ifd);
  rts_svc_set<uint32_t>(b, 4, ifl);
  rts_svc_set<uint16_t>(b, 8, r->index);
  rts_svc_set<uint32_t>(b, 12, spi);
  rts_svc_set<uint32_t>(b, 16, aux);
  rts_svc_set<uint16_t>(b, 20, index);
  b[22] = dir;
  b[23] = proto;
  strlcpy(reinterpret_cast<char *>(b + 24), name, 32);
  return SADB_INFO_LEN;
}

extern "C" int rts_sadbasyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  const struct sadb_del_ident *d = rec_of(rts_ifstate_of(ident))->del_ident;
  if (d == nullptr) return EINVAL;
  return rts_svc_ifs_send(ident, owner, rts_sadbdelmlen(d), "rts_sadbdelmput",
                          [&](uint8_t *b) { return rts_sadbdelmput(d, b); });
}

extern "C" int rts_sadbasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  if (op == IFS_MSG_DEL) return rts_sadbasyncdelmsg(ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct ipsec_sa *sa = sa_of(ifs);
  if (sa == nullptr) return EINVAL;
  return rts_svc_ifs_send(ident, owner, rts_sadbmlen(sa, 0), "rts_sadbmput",
                          [&](uint8_t *b) { return rts_sadbmput(op, 0, sa, b, 0); });
}

extern "C" struct rts_ifstate *rts_sadb_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  struct ipsec_sa *sa = ipsec_sa_of_slot(slot);
  ifl_t *ifl = ifl_lookup_index(sa->sa_ifl);
  if (ifl == nullptr) return nullptr;
  iff_t *iff = ifl->ifl_iffs;
  while (iff != nullptr && iff->iff_af != sa->sa_af) iff = iff->iff_next;
  if (iff == nullptr) return nullptr;
  if (struct rts_ifstate *p = rts_svc_pending(client, iff->iff_ifstate, 1); p != nullptr) return p;
  if (sa->sa_dir == SADB_DIR_IN) return nullptr;
  struct if_tunnel *tun = ipsec_get_tunnel_from_iff(iff);
  if (tun == nullptr || tun->tun_ifl == nullptr) return nullptr;
  return rts_svc_pending(client, tun->tun_ifl->ifl_ifstate, 1);
}

extern "C" int rts_sadb_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  struct rts_sadb_ifstate *r = rec_of(ifs);
  struct ipsec_sa *sa = sa_of(ifs);
  if (sa != nullptr)
    return snprintf(buf, static_cast<size_t>(size), "%s  SADB: idx %d spi  %d name %s direction %d satype %d\n", prefix,
                    sa->sa_index, static_cast<int>(sa->sa_spi), sa->sa_name, sa->sa_dir, sa->sa_type);
  if (r->del_ident != nullptr) {
    const struct sadb_del_ident *d = r->del_ident;
    return snprintf(buf, static_cast<size_t>(size), "%s  SADB: idx %d spi  %d name %s direction %d satype %d\n", prefix,
                    d->index, static_cast<int>(d->spi), d->name, d->dir, d->type);
  }
  return snprintf(buf, static_cast<size_t>(size), "%s  SADB: idx %d\n", prefix, r->index);
}

extern "C" void *rts_sadb_get_handle(struct rts_ifstate *, int) { return nullptr; }

const struct rts_ifstate_methods rts_sadb_methods = {
    rts_sadbasyncmsg, rts_sadb_get_parent, nullptr, rts_sadb_ifstate_free, rts_sadb_ifstate_info,
    nullptr,          rts_sadb_get_handle, rts_sadb_log, nullptr};

extern "C" void rts_ipsec_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_SADB, &rts_sadb_methods, 0);
  if (ret != 0) rts_svc_assert_failed("ret == 0", "netrtsock/rtsock_ipsec_ifstate", __LINE__);
}
SYSINIT(rts_ipsec_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_ipsec_ifstate_init, nullptr);
