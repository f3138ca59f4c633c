// Accept filters: the registry that filter modules add themselves to, and
// the module event routine they share. A filter is never taken off the
// list once registered, because listeners may still point at it; unloading
// only clears its callback, and loading the same name again revives it.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_ACCF, "accf", "accept filter data");

using accept_filter_list = slist<accept_filter, &accept_filter::accf_next>;

extern "C" {
struct mtx accept_filter_mtx;
accept_filter_list accept_filtlsthd;
int unloadable = 0;  // net.inet.accf.unloadable
}
MTX_SYSINIT(accept_filter, &accept_filter_mtx, "accept_filter_mtx", MTX_DEF);

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, accf, CTLFLAG_RW, nullptr, "Accept filters");
SYSCTL_INT(_net_inet_accf, OID_AUTO, unloadable, CTLFLAG_RW, &unloadable, 0,
           "Allow unload of accept filters (not recommended)");

namespace {

struct accept_filter *find_locked(const char *name) {
  for (struct accept_filter *p = accept_filtlsthd.first(); p != nullptr; p = accept_filter_list::next(p))
    if (strcmp(p->accf_name, name) == 0) return p;
  return nullptr;
}

}  // namespace

extern "C" int accept_filt_add(struct accept_filter *filt) {
  mtx_lock(&accept_filter_mtx);
  struct accept_filter *p = find_locked(filt->accf_name);
  if (p != nullptr) {
    if (p->accf_callback != nullptr) {
      mtx_unlock(&accept_filter_mtx);
      return EEXIST;
    }
    // The module came back: the entry listeners know keeps its create and
    // destroy routines and takes the new callback.
    p->accf_callback = filt->accf_callback;
    mtx_unlock(&accept_filter_mtx);
    free(filt, M_ACCF);
    return 0;
  }
  accept_filtlsthd.insert_head(filt);
  mtx_unlock(&accept_filter_mtx);
  return 0;
}

extern "C" int accept_filt_del(char *name) {
  mtx_guard g(&accept_filter_mtx);
  struct accept_filter *p = find_locked(name);
  if (p == nullptr) return ENOENT;
  p->accf_callback = nullptr;
  return 0;
}

extern "C" struct accept_filter *accept_filt_get(char *name) {
  mtx_guard g(&accept_filter_mtx);
  return find_locked(name);
}

extern "C" int accept_filt_generic_mod_event(struct module *, int event, void *data) {
  auto *accfp = static_cast<struct accept_filter *>(data);
  switch (event) {
    case MOD_LOAD: {
      auto *p = static_cast<struct accept_filter *>(malloc(sizeof(struct accept_filter), M_ACCF, M_WAITOK));
      bcopy(accfp, p, sizeof(*p));
      int error = accept_filt_add(p);
      // A refused copy belongs to nobody else.
      if (error != 0) free(p, M_ACCF);
      return error;
    }
    case MOD_UNLOAD:
      // Listeners may hold the filter and a connection may sit in its
      // callback: unloading is refused unless the administrator allows it.
      if (unloadable == 0) return EOPNOTSUPP;
      return accept_filt_del(accfp->accf_name);
    case MOD_SHUTDOWN:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}
