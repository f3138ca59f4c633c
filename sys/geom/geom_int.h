#pragma once
// What the framework's own modules share and classes do not see.

#include "geom/geom.h"
#include "sys/mutex.h"

struct sbuf;
struct sysctl_req;
struct cdev;
struct thread;

// A queue of requests with its lock.
struct g_bioq {
  tailq<bio, &bio::bio_queue> bio_queue;
  struct mtx bio_queue_lock;
  int bio_queue_length;
};

using g_class_list = list<g_class, &g_class::klass>;
using g_geom_tailq = tailq<g_geom, &g_geom::geoms>;

// The record of a class load or unload run as an event.
struct g_hh00 {
  struct g_class *mp;
  int error;
  int post;  // free the record once the load runs
};

__BEGIN_DECLS
extern g_class_list g_classes;
extern g_geom_tailq geoms;
extern int g_wither_work;
extern struct g_bioq g_bio_run_down, g_bio_run_up, g_bio_run_task;
extern int g_wait_event, g_wait_up, g_wait_down;

void g_event_init(void);
void g_io_init(void);
void g_ctl_init(void);
// The ioctl routine of "geom.ctl".
int g_ctl_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);
void g_new_provider_event(void *arg, int flag);
void g_load_class(void *arg, int flag);
void g_unload_class(void *arg, int flag);
// The event thread's delivery of one orphaned provider.
void g_orphan_register(struct g_provider *pp);
[[nodiscard]] int g_post_event_x(g_event_t *func, void *arg, int flag, int wuflag, struct g_event **ep, ...);

// Runs fn as an event on an auto-extending text buffer and hands the text
// out with its NUL (the text-valued sysctl nodes).
int g_sysctl_event_text(g_event_t *fn, struct sysctl_req *req);

// The configuration dumps, run as events with the text buffer as argument.
void g_conftxt(void *arg, int flag);
void g_confdot(void *arg, int flag);
void g_confxml(void *arg, int flag);
void g_conf_specific(struct sbuf *sb, struct g_class *mp, struct g_geom *gp, struct g_provider *pp,
                     struct g_consumer *cp);
__END_DECLS
