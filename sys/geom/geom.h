#pragma once
// The storage framework: classes, geoms, providers and consumers, the
// request path between them and the helpers classes share.

#include "sys/bio.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/sx.h"
#include "sys/types.h"

struct g_class;
struct g_geom;
struct g_provider;
struct g_consumer;
struct gctl_req;
struct sbuf;
struct thread;
struct devstat;
struct module;

#define G_VERSION 0x20041207u

typedef struct g_geom *g_taste_t(struct g_class *mp, struct g_provider *pp, int flags);
typedef int g_ctl_create_geom_t(struct gctl_req *req, struct g_class *mp, struct g_provider *pp);
typedef void g_ctl_req_t(struct gctl_req *req, struct g_class *mp, const char *verb);
typedef void g_init_t(struct g_class *mp);
typedef void g_fini_t(struct g_class *mp);
typedef int g_ctl_destroy_geom_t(struct gctl_req *req, struct g_class *mp, struct g_geom *gp);
typedef void g_start_t(struct bio *bp);
typedef void g_spoiled_t(struct g_consumer *cp);
typedef void g_dumpconf_t(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
                          struct g_provider *pp);
typedef int g_access_t(struct g_provider *pp, int dr, int dw, int de);
typedef void g_orphan_t(struct g_consumer *cp);
typedef int g_ioctl_t(struct g_provider *pp, u_long cmd, void *data, int fflag, struct thread *td);

struct g_consumer {
  struct g_geom *geom;
  list_entry<g_consumer> consumer;  // in the geom's consumer list
  struct g_provider *provider;      // null when detached
  list_entry<g_consumer> consumers; // in the provider's consumer list
  int acr, acw, ace;
  int spoiled;
  struct devstat *stat;
  u_int nstart, nend;
  void *g_private;
  uintptr_t index;
};

struct g_provider {
  char *name;  // right behind the record
  list_entry<g_provider> provider;  // in the geom's provider list
  struct g_geom *geom;
  list<g_consumer, &g_consumer::consumers> consumers;
  int acr, acw, ace;
  int error;
  tailq_entry<g_provider> orphan;  // on the orphan queue
  off_t mediasize;
  u_int sectorsize;
  u_int stripesize;
  u_int stripeoffset;
  struct devstat *stat;
  u_int nstart, nend;
  u_int flags;
  void *g_private;
  u_int index;
};
#define G_PF_CANDELETE 0x1
#define G_PF_WITHER 0x2
#define G_PF_ORPHAN 0x4

struct g_geom {
  char *name;
  struct g_class *g_class;
  list_entry<g_geom> geom;  // in the class's geom list
  list<g_consumer, &g_consumer::consumer> consumer;
  list<g_provider, &g_provider::provider> provider;
  tailq_entry<g_geom> geoms;  // in the rank-ordered list of every geom
  int rank;
  g_start_t *start;
  g_spoiled_t *spoiled;
  g_dumpconf_t *dumpconf;
  g_access_t *access;
  g_orphan_t *orphan;
  g_ioctl_t *ioctl;
  void *softc;
  unsigned flags;
};
#define G_GEOM_WITHER 1

struct g_class {
  const char *name;
  u_int version;
  g_taste_t *taste;
  g_ctl_create_geom_t *create_geom;  // no class fills it
  g_ctl_req_t *ctlreq;
  g_init_t *init;
  g_fini_t *fini;
  g_ctl_destroy_geom_t *destroy_geom;
  // Defaults copied into every new geom.
  g_start_t *start;
  g_spoiled_t *spoiled;
  g_dumpconf_t *dumpconf;
  g_access_t *access;
  g_orphan_t *orphan;
  g_ioctl_t *ioctl;
  list_entry<g_class> klass;  // in g_classes
  list<g_geom, &g_geom::geom> geom;
};

// Allocation flags of events.
#define EV_CANCEL 1  // the event function's flag when it is cancelled
#define G_NOWAIT 1
#define G_WAITOK 2

// Debug flags of g_debugflags.
#define G_T_TOPOLOGY 1
#define G_T_BIO 2
#define G_T_ACCESS 4
#define G_F_FOOTSHOOTING 16
#define G_F_CTLDUMP 128

#define G_MAX_EVENT_REFS 20

typedef void g_event_t(void *arg, int flag);

MALLOC_DECLARE(M_GEOM);

__BEGIN_DECLS
extern struct sx topology_lock;
extern int g_debugflags;
extern int g_collectstats;
extern int g_shutdown;

void g_trace(int level, const char *fmt, ...) __printflike(2, 3);

// Objects and topology; all with the topology lock held exclusively.
struct g_geom *g_new_geomf(struct g_class *mp, const char *fmt, ...) __printflike(2, 3);
void g_destroy_geom(struct g_geom *gp);
struct g_consumer *g_new_consumer(struct g_geom *gp);
void g_destroy_consumer(struct g_consumer *cp);
struct g_provider *g_new_providerf(struct g_geom *gp, const char *fmt, ...) __printflike(2, 3);
void g_error_provider(struct g_provider *pp, int error);
struct g_provider *g_provider_by_name(const char *name);
void g_destroy_provider(struct g_provider *pp);
[[nodiscard]] int g_attach(struct g_consumer *cp, struct g_provider *pp);
int g_detach(struct g_consumer *cp);
[[nodiscard]] int g_access(struct g_consumer *cp, int dr, int dw, int de);
void g_wither_geom(struct g_geom *gp, int error);
void g_wither_geom_close(struct g_geom *gp, int error);
void g_spoil(struct g_provider *pp, struct g_consumer *cp);
int g_std_access(struct g_provider *pp, int dr, int dw, int de);
void g_std_done(struct bio *bp);
void g_std_spoiled(struct g_consumer *cp);
int g_handleattr(struct bio *bp, const char *attribute, const void *val, int len);
int g_handleattr_int(struct bio *bp, const char *attribute, int val);
int g_handleattr_off_t(struct bio *bp, const char *attribute, off_t val);
int g_getattr__(const char *attr, struct g_consumer *cp, void *var, int len);
#define g_getattr(a, c, v) g_getattr__((a), (c), (v), sizeof *(v))
int g_modevent(struct module *mod, int type, void *data);
// Runs the withering pass: bit 1 unfinished, bit 2 progress.
int g_wither_washer(void);
void g_orphan_provider(struct g_provider *pp, int error);
void g_do_wither(void);

// Events.
[[nodiscard]] int g_post_event(g_event_t *func, void *arg, int flag, ...);
[[nodiscard]] int g_waitfor_event(g_event_t *func, void *arg, int flag, ...);
void g_cancel_event(void *ref);
void g_waitidle(void);
// Runs every queued event and orphan, then pending withering (the event
// thread's work between two sleeps).
void g_run_events(void);

// Requests.
struct bio *g_new_bio(void);
struct bio *g_alloc_bio(void);
void g_destroy_bio(struct bio *bp);
struct bio *g_clone_bio(struct bio *bp);
void g_io_request(struct bio *bp, struct g_consumer *cp);
void g_io_deliver(struct bio *bp, int error);
int g_io_getattr(const char *attr, struct g_consumer *cp, int *len, void *ptr);
void *g_read_data(struct g_consumer *cp, off_t offset, off_t length, int *error);
int g_write_data(struct g_consumer *cp, off_t offset, void *ptr, off_t length);
void g_print_bio(struct bio *bp);
void bio_taskqueue(struct bio *bp, void (*func)(void *), void *arg);

// The bodies of the "g_event", "g_up" and "g_down" kernel processes.
void g_event_procbody(void *arg);
void g_up_procbody(void *arg);
void g_down_procbody(void *arg);
// Starts the framework once (the first class module event calls it).
void g_init(void);
__END_DECLS

// The topology lock, held exclusively for the guard's life.
struct g_topology_guard {
  g_topology_guard() { sx_xlock(&topology_lock); }
  ~g_topology_guard() { sx_xunlock(&topology_lock); }
  g_topology_guard(const g_topology_guard &) = delete;
  g_topology_guard &operator=(const g_topology_guard &) = delete;
};
#define g_topology_lock() sx_xlock(&topology_lock)
#define g_topology_unlock() sx_xunlock(&topology_lock)
#define g_topology_assert() KASSERT(sx_xlocked(&topology_lock), ("topology lock not held"))

// The module record of a class: DECLARE_GEOM_CLASS(class, name).
#define DECLARE_GEOM_CLASS(klass, modname)                              \
  static moduledata_t modname##_mod = {#modname, g_modevent, &klass}; \
  DECLARE_MODULE(modname, modname##_mod, SI_SUB_DRIVERS, SI_ORDER_FIRST)
