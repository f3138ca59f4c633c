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

// ---- a listener's filter ----------------------------------------------------

namespace {

bool is_listening(const struct socket *so) { return (so->so_options & SO_ACCEPTCONN) != 0; }

void free_accf(struct so_accf *af) {
  if (af == nullptr) return;
  if (af->so_accept_filter_str != nullptr) free(af->so_accept_filter_str, M_ACCF);
  free(af, M_ACCF);
}

int remove_filter(struct socket *so) {
  SOCK_LOCK(so);
  if (!is_listening(so)) {
    SOCK_UNLOCK(so);
    return EINVAL;
  }
  struct so_accf *af = so->so_accf;
  if (af != nullptr) {
    if (af->so_accept_filter != nullptr && af->so_accept_filter->accf_destroy != nullptr)
      af->so_accept_filter->accf_destroy(so);
    so->so_accf = nullptr;
  }
  so->so_options &= ~uint32_t{SO_ACCEPTFILTER};
  SOCK_UNLOCK(so);
  free_accf(af);
  return 0;
}

int install_filter(struct socket *so, struct accept_filter_arg *afap, struct so_accf **newafp) {
  afap->af_name[sizeof(afap->af_name) - 1] = '\0';
  afap->af_arg[sizeof(afap->af_arg) - 1] = '\0';
  struct accept_filter *afp = accept_filt_get(afap->af_name);
  // A filter whose module has gone has nothing to hold connections with.
  if (afp == nullptr || afp->accf_callback == nullptr) return ENOENT;
  auto *newaf = static_cast<struct so_accf *>(malloc(sizeof(struct so_accf), M_ACCF, M_WAITOK | M_ZERO));
  *newafp = newaf;
  if (afp->accf_create != nullptr && afap->af_name[0] != '\0') {
    const size_t len = strlen(afap->af_name) + 1;
    newaf->so_accept_filter_str = static_cast<char *>(malloc(len, M_ACCF, M_WAITOK));
    bcopy(afap->af_name, newaf->so_accept_filter_str, len);
  }
  mtx_guard g(SOCK_MTX(so));
  if (!is_listening(so) || so->so_accf != nullptr) return EINVAL;
  if (afp->accf_create != nullptr) {
    newaf->so_accept_filter_arg = afp->accf_create(so, afap->af_arg);
    if (newaf->so_accept_filter_arg == nullptr) return EINVAL;
  }
  newaf->so_accept_filter = afp;
  so->so_accf = newaf;
  so->so_options |= SO_ACCEPTFILTER;
  *newafp = nullptr;  // the socket's now
  return 0;
}

}  // namespace

extern "C" int do_setopt_accept_filter(struct socket *so, struct sockopt *sopt) {
  if (sopt == nullptr || sopt->sopt_val == nullptr) return remove_filter(so);
  auto *afap = static_cast<struct accept_filter_arg *>(
      malloc(sizeof(struct accept_filter_arg), M_TEMP, M_WAITOK | M_ZERO));
  int error = sooptcopyin(sopt, afap, sizeof(*afap), sizeof(*afap));
  struct so_accf *newaf = nullptr;
  if (error == 0) error = install_filter(so, afap, &newaf);
  free_accf(newaf);
  free(afap, M_TEMP);
  return error;
}

extern "C" int do_getopt_accept_filter(struct socket *so, struct sockopt *sopt) {
  auto *afap = static_cast<struct accept_filter_arg *>(
      malloc(sizeof(struct accept_filter_arg), M_TEMP, M_WAITOK | M_ZERO));
  int error = 0;
  SOCK_LOCK(so);
  if (!is_listening(so) || (so->so_options & SO_ACCEPTFILTER) == 0 || so->so_accf == nullptr) {
    error = EINVAL;
  } else {
    strlcpy(afap->af_name, so->so_accf->so_accept_filter->accf_name, sizeof(afap->af_name));
    if (so->so_accf->so_accept_filter_str != nullptr)
      strlcpy(afap->af_arg, so->so_accf->so_accept_filter_str, sizeof(afap->af_arg));
  }
  SOCK_UNLOCK(so);
  if (error == 0) error = sooptcopyout(sopt, afap, sizeof(*afap));
  free(afap, M_TEMP);
  return error;
}
