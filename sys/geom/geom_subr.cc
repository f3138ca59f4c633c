// The storage graph: creating, linking and destroying classes, geoms,
// providers and consumers; access counts, ranks, tasting, spoiling,
// orphaning, withering, and the loading of classes through modules.

#include "sys/stdarg.h"

#include "geom/geom_int.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

// Builds and takes apart the graph in which a geom's consumers attach to providers of other geoms.
// Links and access counts change under the topology lock. Tasting a new provider and telling
// consumers they are spoiled are posted as events; g_access starts them too, on a first writer and
// on the last writer's close. Teardown goes in stages: providers are orphaned, consumers drop
// their counts and detach, and g_wither_washer destroys what is no longer held. A geom's rank is
// one above the highest geom it consumes from.
MALLOC_DEFINE(M_GEOM, "GEOM", "Geom data structures");

g_class_list g_classes;
g_geom_tailq geoms;
int g_debugflags;
TUNABLE_INT("kern.geom.debugflags", &g_debugflags);
int g_shutdown;

namespace {

// Statistics entries of consumers and providers are anonymous, and go first.
constexpr uint32_t kAnonymousStatPriority = 0xfff;

// Formats twice, first for the length; the copy is needed because a va_list can be walked once.
// The caller owns the string.
char *g_vformat(const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  int n = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  auto *s = static_cast<char *>(malloc(static_cast<size_t>(n) + 1, M_GEOM, M_WAITOK | M_ZERO));
  vsnprintf(s, static_cast<size_t>(n) + 1, fmt, ap);
  return s;
}

// Re-ranks gp and every geom that depends on it; ELOOP when gp would depend
// on itself.
int redo_rank(struct g_geom *gp) {
  g_topology_assert();
  struct g_geom *start = gp;
  // Rank 0 marks the geom being placed, so that a consumer of its own
  // provider finds it even when it is already the last one.
  gp->rank = 0;
  // Geoms that depend on gp stand behind it in the list. Moving gp to the tail puts it behind
  // them, and the walk from its old place re-ranks them all in one sweep.
  if (geoms.last() != gp) {
    start = g_geom_tailq::next(gp);
    geoms.remove(gp);
    geoms.insert_tail(gp);
  }
  for (struct g_geom *g = start, *next; g != nullptr; g = next) {
    next = g_geom_tailq::next(g);
    int rank = 1;
    for (struct g_consumer *cp = g->consumer.first(); cp != nullptr; cp = decltype(g->consumer)::next(cp)) {
      if (cp->provider == nullptr) continue;
      int r = cp->provider->geom->rank;
      // The provider's geom is not placed yet, so g cannot be ranked either and goes to the tail
      // to be visited again.
      if (r == 0) {
        rank = 0;
        break;
      }
      // Example: a disk's geom has rank 1, the MBR geom on it 2, an MBREXT geom on a slice of that
      // 3.
      if (r >= rank) rank = r + 1;
    }
    g->rank = rank;
    if (rank == 0) {
      if (g == gp) return ELOOP;
      geoms.remove(g);
      geoms.insert_tail(g);
    }
  }
  return 0;
}

}  // namespace

extern "C" void g_trace(int level, const char *fmt, ...) {
  if ((g_debugflags & level) == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
}

extern "C" struct g_geom *g_new_geomf(struct g_class *mp, const char *fmt, ...) {
  g_topology_assert();
  va_list ap;
  va_start(ap, fmt);
  char *name = g_vformat(fmt, ap);
  va_end(ap);
  auto *gp = static_cast<struct g_geom *>(malloc(sizeof(struct g_geom), M_GEOM, M_WAITOK | M_ZERO));
  gp->name = name;
  gp->g_class = mp;
  gp->consumer.init();
  gp->provider.init();
  gp->rank = 1;
  // Methods are copied per geom so that one can override them afterwards, as g_slice_new does,
  // without changing the class.
  gp->start = mp->start;
  gp->spoiled = mp->spoiled;
  gp->dumpconf = mp->dumpconf;
  gp->access = mp->access;
  gp->orphan = mp->orphan;
  gp->ioctl = mp->ioctl;
  mp->geom.insert_head(gp);
  geoms.insert_head(gp);
  return gp;
}

extern "C" void g_destroy_geom(struct g_geom *gp) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_destroy_geom(%p(%s))", gp, gp->name);
  KASSERT(gp->provider.empty() && gp->consumer.empty(), ("g_destroy_geom(%s) with objects", gp->name));
  // Queued events that refer to gp would otherwise run on freed memory.
  g_cancel_event(gp);
  decltype(gp->g_class->geom)::remove(gp);
  geoms.remove(gp);
  free(gp->name, M_GEOM);
  free(gp, M_GEOM);
}

extern "C" struct g_consumer *g_new_consumer(struct g_geom *gp) {
  g_topology_assert();
  auto *cp = static_cast<struct g_consumer *>(malloc(sizeof(struct g_consumer), M_GEOM, M_WAITOK | M_ZERO));
  cp->geom = gp;
  cp->stat = devstat_new_entry(cp, -1, 0, DEVSTAT_ALL_SUPPORTED, 0, kAnonymousStatPriority);
  gp->consumer.insert_head(cp);
  return cp;
}

extern "C" void g_destroy_consumer(struct g_consumer *cp) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_destroy_consumer(%p)", cp);
  KASSERT(cp->provider == nullptr, ("g_destroy_consumer but attached"));
  KASSERT(cp->acr == 0 && cp->acw == 0 && cp->ace == 0, ("g_destroy_consumer with access"));
  g_cancel_event(cp);
  struct g_geom *gp = cp->geom;
  decltype(gp->consumer)::remove(cp);
  devstat_remove_entry(cp->stat);
  free(cp, M_GEOM);
  if (gp->flags & G_GEOM_WITHER) g_do_wither();
}

extern "C" struct g_provider *g_new_providerf(struct g_geom *gp, const char *fmt, ...) {
  g_topology_assert();
  va_list ap;
  va_start(ap, fmt);
  va_list aq;
  va_copy(aq, ap);
  int n = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  auto *pp = static_cast<struct g_provider *>(
      malloc(sizeof(struct g_provider) + static_cast<size_t>(n) + 1, M_GEOM, M_WAITOK | M_ZERO));
  // The name lives in the same allocation, right behind the structure, so one free releases both.
  pp->name = reinterpret_cast<char *>(pp + 1);
  vsnprintf(pp->name, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  pp->geom = gp;
  pp->consumers.init();
  // Opens fail with this until g_error_provider(pp, 0), which g_slice_config calls after it has
  // filled in size and index.
  pp->error = ENXIO;
  pp->stat = devstat_new_entry(pp, -1, 0, DEVSTAT_ALL_SUPPORTED, 0, kAnonymousStatPriority);
  gp->provider.insert_head(pp);
  // Posted, not called: the taste needs the topology lock that the caller holds, so fields set
  // before the caller lets go are in place by then.
  int error = g_post_event(g_new_provider_event, pp, M_WAITOK, pp, gp, nullptr);
  KASSERT(error == 0, ("g_new_providerf: no taste event"));
  (void)error;
  return pp;
}

extern "C" void g_error_provider(struct g_provider *pp, int error) { pp->error = error; }

extern "C" struct g_provider *g_provider_by_name(const char *name) {
  for (struct g_class *mp : iterate(g_classes))
    for (struct g_geom *gp : iterate(mp->geom))
      for (struct g_provider *pp : iterate(gp->provider))
        if (strcmp(pp->name, name) == 0) return pp;
  return nullptr;
}

extern "C" void g_destroy_provider(struct g_provider *pp) {
  g_topology_assert();
  KASSERT(pp->consumers.empty(), ("g_destroy_provider but attached"));
  KASSERT(pp->acr == 0 && pp->acw == 0 && pp->ace == 0, ("g_destroy_provider with access"));
  g_cancel_event(pp);
  struct g_geom *gp = pp->geom;
  decltype(gp->provider)::remove(pp);
  devstat_remove_entry(pp->stat);
  free(pp, M_GEOM);
  if (gp->flags & G_GEOM_WITHER) g_do_wither();
}

extern "C" int g_attach(struct g_consumer *cp, struct g_provider *pp) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_attach(%p, %p)", cp, pp);
  KASSERT(cp->provider == nullptr, ("g_attach but attached"));
  cp->provider = pp;
  pp->consumers.insert_head(cp);
  // Linked first, then ranked, because a loop shows up once the link exists. On ELOOP the link is
  // undone and the ranks that were left at 0 are computed again.
  int error = redo_rank(cp->geom);
  if (error != 0) {
    decltype(pp->consumers)::remove(cp);
    cp->provider = nullptr;
    redo_rank(cp->geom);
  }
  return error;
}

extern "C" int g_detach(struct g_consumer *cp) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_detach(%p)", cp);
  KASSERT(cp->provider != nullptr, ("g_detach but not attached"));
  KASSERT(cp->acr == 0 && cp->acw == 0 && cp->ace == 0, ("g_detach with access"));
  struct g_provider *pp = cp->provider;
  decltype(pp->consumers)::remove(cp);
  cp->provider = nullptr;
  // A withering provider can be destroyed when its last consumer has left, and this may have been
  // it.
  if ((pp->geom->flags & G_GEOM_WITHER) || (pp->flags & G_PF_WITHER)) g_do_wither();
  return redo_rank(cp->geom);
}

// Applies deltas to a consumer and its provider together; closes pass negative numbers. Nothing is
// counted until the provider's geom has agreed, so on an error both sides stay as they were.
extern "C" int g_access(struct g_consumer *cp, int dcr, int dcw, int dce) {
  g_topology_assert();
  struct g_provider *pp = cp->provider;
  KASSERT(pp != nullptr, ("access but not attached"));
  g_trace(G_T_ACCESS, "g_access(%p(%s), %d, %d, %d)", cp, pp->name, dcr, dcw, dce);
  // Between g_spoil and the spoil event a marked consumer can close but not open.
  if (cp->geom->spoiled != nullptr && cp->spoiled != 0 && (dcr > 0 || dcw > 0 || dce > 0)) return ENXIO;
  g_trace(G_T_ACCESS, "open delta:[r%dw%de%d] old:[r%dw%de%d] provider:[r%dw%de%d] %p(%s)", dcr, dcw, dce,
          cp->acr, cp->acw, cp->ace, pp->acr, pp->acw, pp->ace, pp, pp->name);
  if (!((g_debugflags & G_F_FOOTSHOOTING) && pp->geom->rank == 1)) {
    // Counts held by the other consumers: with acw 2 on the provider and 1 here, ow is 1 and an
    // exclusive open is refused. A consumer's own write count does not stand in its way.
    int ow = pp->acw - cp->acw;
    int oe = pp->ace - cp->ace;
    if (dce > 0 && ow > 0) return EPERM;
    if (dcw > 0 && oe > 0) return EPERM;
    if ((dcr > 0 || dcw > 0 || dce > 0) && pp->error != 0) return pp->error;
  }
  int error = pp->geom->access(pp, dcr, dcw, dce);
  if (error != 0) return error;
  // The first writer may change what others have read from the provider, so they are spoiled. When
  // the last one closes, the provider is offered again, as new metadata may be there. Both tests
  // need the counts from before the update below.
  if (pp->acw == 0 && dcw != 0) g_spoil(pp, cp);
  else if (pp->acw != 0 && pp->acw == -dcw && pp->error == 0 && (pp->geom->flags & G_GEOM_WITHER) == 0)
    (void)g_post_event(g_new_provider_event, pp, M_WAITOK, pp, nullptr);
  pp->acr += dcr;
  pp->acw += dcw;
  pp->ace += dce;
  cp->acr += dcr;
  cp->acw += dcw;
  cp->ace += dce;
  return 0;
}

extern "C" void g_wither_geom(struct g_geom *gp, int error) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_wither_geom(%p(%s))", gp, gp->name);
  if ((gp->flags & G_GEOM_WITHER) == 0) {
    gp->flags |= G_GEOM_WITHER;
    for (struct g_provider *pp : iterate(gp->provider))
      if ((pp->flags & G_PF_ORPHAN) == 0) g_orphan_provider(pp, error);
  }
  g_do_wither();
}

extern "C" void g_wither_geom_close(struct g_geom *gp, int error) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_wither_geom_close(%p(%s))", gp, gp->name);
  for (struct g_consumer *cp : iterate(gp->consumer))
    if (cp->acr != 0 || cp->acw != 0 || cp->ace != 0) (void)g_access(cp, -cp->acr, -cp->acw, -cp->ace);
  g_wither_geom(gp, error);
}

namespace {
void g_spoil_event(void *arg, int flag) {
  if (flag == EV_CANCEL) return;
  auto *pp = static_cast<struct g_provider *>(arg);
  for (struct g_consumer *cp = pp->consumers.first(), *next; cp != nullptr; cp = next) {
    // Saved in advance because the geom's spoiled method may destroy cp, as g_std_spoiled does.
    next = decltype(pp->consumers)::next(cp);
    if (cp->spoiled == 0) continue;
    cp->spoiled = 0;
    if (cp->geom->spoiled != nullptr) cp->geom->spoiled(cp);
  }
}
}  // namespace

// Marks at once and leaves the callbacks to an event, because the handlers may tear down geoms
// while g_access is still working on this provider. The new writer, cp, is spared.
extern "C" void g_spoil(struct g_provider *pp, struct g_consumer *cp) {
  g_topology_assert();
  for (struct g_consumer *cp2 : iterate(pp->consumers))
    if (cp2 != cp) cp2->spoiled++;
  (void)g_post_event(g_spoil_event, pp, M_WAITOK, pp, nullptr);
}

extern "C" int g_std_access(struct g_provider *, int, int, int) { return 0; }

// The consumer must hold no access counts, as g_detach asserts. Providers that are still there
// keep the geom in place, marked as withering, until the washer takes them.
extern "C" void g_std_spoiled(struct g_consumer *cp) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_std_spoiled(%p)", cp);
  struct g_geom *gp = cp->geom;
  g_detach(cp);
  for (struct g_provider *pp : iterate(gp->provider)) g_orphan_provider(pp, ENXIO);
  g_destroy_consumer(cp);
  if (gp->provider.empty() && gp->consumer.empty())
    g_destroy_geom(gp);
  else
    gp->flags |= G_GEOM_WITHER;
}

// Returns 1 once bp has been delivered, also when that was with EFAULT for a wrong length, and the
// caller must not touch bp after that. 0 means another attribute was asked for. A reader of an int
// attribute has to ask for exactly sizeof(int) bytes.
extern "C" int g_handleattr(struct bio *bp, const char *attribute, const void *val, int len) {
  if (strcmp(bp->bio_attribute, attribute) != 0) return 0;
  int error = 0;
  if (bp->bio_length != len) {
    printf("bio_length %jd len %d -> EFAULT\n", static_cast<intmax_t>(bp->bio_length), len);
    error = EFAULT;
  } else {
    bcopy(val, bp->bio_data, static_cast<size_t>(len));
    bp->bio_completed = len;
  }
  g_io_deliver(bp, error);
  return 1;
}

extern "C" int g_handleattr_int(struct bio *bp, const char *attribute, int val) {
  return g_handleattr(bp, attribute, &val, sizeof val);
}

extern "C" int g_handleattr_off_t(struct bio *bp, const char *attribute, off_t val) {
  return g_handleattr(bp, attribute, &val, sizeof val);
}

extern "C" int g_getattr__(const char *attr, struct g_consumer *cp, void *var, int len) {
  int i = len;
  int error = g_io_getattr(attr, cp, &i, var);
  if (error != 0) return error;
  // An answer of another length counts as an error, even though var may have been written.
  if (i != len) return EINVAL;
  return 0;
}

// Tasting: every class without a consumer on the provider sees it. A
// provider that began to go away after the taste was queued is offered to
// none: a class attaching then would never hear of its going and hold it.
extern "C" void g_new_provider_event(void *arg, int flag) {
  if (flag == EV_CANCEL || g_shutdown) return;
  g_topology_assert();
  auto *pp = static_cast<struct g_provider *>(arg);
  if ((pp->flags & (G_PF_WITHER | G_PF_ORPHAN)) || (pp->geom->flags & G_GEOM_WITHER)) return;
  for (struct g_class *mp = g_classes.first(), *next; mp != nullptr; mp = next) {
    next = g_class_list::next(mp);
    if (mp->taste == nullptr) continue;
    // The retaste after a last writer's close comes this way too, when classes may already sit on
    // the provider; a second taste would let a class build another geom on it.
    bool mine = false;
    for (struct g_consumer *cp : iterate(pp->consumers))
      if (cp->geom->g_class == mp) mine = true;
    if (!mine) mp->taste(mp, pp, 0);
  }
}

extern "C" void g_load_class(void *arg, int flag) {
  if (flag == EV_CANCEL || g_shutdown) return;
  g_topology_assert();
  auto *hh = static_cast<struct g_hh00 *>(arg);
  struct g_class *mp = hh->mp;
  hh->error = 0;
  // With post set no one waits for the result, so the event frees hh and reports by printf alone;
  // otherwise g_modevent reads hh->error and frees it.
  if (hh->post) {
    free(hh, M_GEOM);
    hh = nullptr;
  }
  g_trace(G_T_TOPOLOGY, "g_load_class(%s)", mp->name);
  for (struct g_class *mp2 : iterate(g_classes)) {
    if (mp2 == mp) {
      printf("The GEOM class %s is already loaded.\n", mp2->name);
    } else if (strcmp(mp2->name, mp->name) == 0) {
      printf("A GEOM class %s is already loaded.\n", mp2->name);
    } else {
      continue;
    }
    if (hh != nullptr) hh->error = EEXIST;
    return;
  }
  mp->geom.init();
  g_classes.insert_head(mp);
  if (mp->init != nullptr) mp->init(mp);
  if (mp->taste == nullptr) return;
  // Providers older than the class may have had their taste event already, so the new class is
  // shown them here.
  for (struct g_class *mp2 : iterate(g_classes)) {
    if (mp2 == mp) continue;
    for (struct g_geom *gp : iterate(mp2->geom))
      for (struct g_provider *pp : iterate(gp->provider)) mp->taste(mp, pp, 0);
  }
}

extern "C" void g_unload_class(void *arg, int flag) {
  if (flag == EV_CANCEL) return;
  g_topology_assert();
  auto *hh = static_cast<struct g_hh00 *>(arg);
  struct g_class *mp = hh->mp;
  g_trace(G_T_TOPOLOGY, "g_unload_class(%s)", mp->name);
  if (!mp->geom.empty() && mp->destroy_geom == nullptr) {
    hh->error = EOPNOTSUPP;
    return;
  }
  // All counts are looked at before the first geom is destroyed, so a class with an open provider
  // or consumer is refused whole.
  for (struct g_geom *gp : iterate(mp->geom)) {
    for (struct g_provider *pp : iterate(gp->provider))
      if (pp->acr != 0 || pp->acw != 0 || pp->ace != 0) {
        hh->error = EBUSY;
        return;
      }
    for (struct g_consumer *cp : iterate(gp->consumer))
      if (cp->acr != 0 || cp->acw != 0 || cp->ace != 0) {
        hh->error = EBUSY;
        return;
      }
  }
  mp->taste = nullptr;
  mp->create_geom = nullptr;
  while (struct g_geom *gp = mp->geom.first()) {
    int error = mp->destroy_geom(nullptr, mp, gp);
    if (error != 0) {
      hh->error = error;
      return;
    }
  }
  if (mp->fini != nullptr) mp->fini(mp);
  g_class_list::remove(mp);
  hh->error = 0;
}

extern "C" int g_modevent(module_t, int type, void *data) {
  auto *mp = static_cast<struct g_class *>(data);
  if (mp->version != G_VERSION) {
    printf("GEOM class %s has Wrong version %x\n", mp->name, mp->version);
    return EINVAL;
  }
  g_init();
  auto *hh = static_cast<struct g_hh00 *>(malloc(sizeof(struct g_hh00), M_GEOM, M_WAITOK | M_ZERO));
  hh->mp = mp;
  int error;
  switch (type) {
    case MOD_LOAD:
      g_trace(G_T_TOPOLOGY, "g_modevent(%s, LOAD)", mp->name);
      // While the kernel is cold the load is queued without waiting, and hh passes to
      // g_load_class; that is why this path returns without the free below.
      if (cold) {
        hh->post = 1;
        return g_post_event(g_load_class, hh, M_WAITOK, nullptr);
      }
      error = g_waitfor_event(g_load_class, hh, M_WAITOK, nullptr);
      if (error == 0) error = hh->error;
      break;
    case MOD_UNLOAD:
      g_trace(G_T_TOPOLOGY, "g_modevent(%s, UNLOAD)", mp->name);
      error = g_waitfor_event(g_unload_class, hh, M_WAITOK, nullptr);
      if (error == 0) error = hh->error;
      break;
    default:
      error = EOPNOTSUPP;
      break;
  }
  free(hh, M_GEOM);
  return error;
}

// The withering pass.
extern "C" int g_wither_washer(void) {
  g_topology_assert();
  // Value 1 says that something withering still has to wait, value 2 that a consumer was
  // destroyed, which may have released a provider in a geom this pass had already gone by.
  int result = 0;
  for (struct g_class *mp : iterate(g_classes)) {
    for (struct g_geom *gp = mp->geom.first(), *gnext; gp != nullptr; gp = gnext) {
      gnext = decltype(mp->geom)::next(gp);
      for (struct g_provider *pp = gp->provider.first(), *pnext; pp != nullptr; pp = pnext) {
        pnext = decltype(gp->provider)::next(pp);
        if ((pp->flags & G_PF_WITHER) == 0 && (gp->flags & G_GEOM_WITHER) == 0) continue;
        if (!pp->consumers.empty()) {
          result |= 1;
          continue;
        }
        g_destroy_provider(pp);
      }
      if ((gp->flags & G_GEOM_WITHER) == 0) continue;
      for (struct g_consumer *cp = gp->consumer.first(), *cnext; cp != nullptr; cp = cnext) {
        cnext = decltype(gp->consumer)::next(cp);
        if (cp->acr != 0 || cp->acw != 0 || cp->ace != 0) {
          result |= 1;
          continue;
        }
        if (cp->provider != nullptr) g_detach(cp);
        g_destroy_consumer(cp);
        result |= 2;
      }
      if (gp->provider.empty() && gp->consumer.empty())
        g_destroy_geom(gp);
      else
        result |= 1;
    }
  }
  return result;
}

extern "C" void g_orphan_register(struct g_provider *pp) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_orphan_register(%s)", pp->name);
  // The flag is hidden during the walk, so a consumer that detaches in its orphan method does not
  // ask for a wither pass on this provider's account; its fate is decided once, after the walk.
  unsigned wf = pp->flags & G_PF_WITHER;
  pp->flags &= ~G_PF_WITHER;
  for (struct g_consumer *cp = pp->consumers.first(), *next; cp != nullptr; cp = next) {
    next = decltype(pp->consumers)::next(cp);
    KASSERT(cp->geom->orphan != nullptr, ("geom %s has no orphan method", cp->geom->name));
    cp->geom->orphan(cp);
  }
  // With consumers left the flag goes back on, and the g_detach of the last one asks for the pass
  // that can destroy pp.
  if (pp->consumers.empty() && wf)
    g_destroy_provider(pp);
  else
    pp->flags |= wf;
}
