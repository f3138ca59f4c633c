// Start-up of the storage framework: its locks, queues and control device,
// the three kernel processes, and the kern.geom nodes.

#include "geom/geom_int.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Sets up the framework once and publishes its state through sysctl. g_init prepares the lock, the
// lists and the queues, then starts the three threads that work on them. Reading a dump node goes
// through sysctl_kern_geom_conf to g_sysctl_event_text, which has the dump function run as an
// event and waits for its text.
struct sx topology_lock;

namespace {
struct proc *g_event_proc, *g_up_proc, *g_down_proc;

void geom_shutdown(void *, int) { g_shutdown = 1; }

void start_process(void (*body)(void *), struct proc **pp, const char *name) {
  int error = kthread_create(body, nullptr, pp, RFHIGHPID, 0, "%s", name);
  if (error != 0) panic("g_init: cannot start %s: %d", name, error);
}

// arg1 carries the dump function that the node was declared with, so one handler serves all three.
int sysctl_kern_geom_conf(SYSCTL_HANDLER_ARGS) {
  return g_sysctl_event_text(reinterpret_cast<g_event_t *>(arg1), req);
}
}  // namespace

extern "C" int g_sysctl_event_text(g_event_t *fn, struct sysctl_req *req) {
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
  int error = g_waitfor_event(fn, sb, M_WAITOK, nullptr);
  // The copy is made after the event has ended, so the topology lock is not held while the
  // reader's memory is written. The dump must have finished the sbuf; the extra byte is its NUL.
  if (error == 0) error = SYSCTL_OUT(req, sbuf_data(sb), static_cast<size_t>(sbuf_len(sb)) + 1);
  sbuf_delete(sb);
  return error;
}

extern "C" void g_init(void) {
  static bool started;
  if (started) return;
  started = true;
  g_trace(G_T_TOPOLOGY, "g_ignition");
  sx_init(&topology_lock, "GEOM topology");
  g_classes.init();
  geoms.init();
  g_io_init();
  g_event_init();
  g_ctl_init();
  mtx_lock(&Giant);
  // The threads use the queues as soon as they start, so they come after all the init calls.
  start_process(g_event_procbody, &g_event_proc, "g_event");
  start_process(g_up_procbody, &g_up_proc, "g_up");
  start_process(g_down_procbody, &g_down_proc, "g_down");
  mtx_unlock(&Giant);
  // Registered to run first, so that g_shutdown is set before the other handlers of this stage.
  EVENTHANDLER_REGISTER(shutdown_pre_sync, geom_shutdown, nullptr, EVENTHANDLER_PRI_FIRST);
}

SYSCTL_NODE(_kern, OID_AUTO, geom, CTLFLAG_RW, 0, "GEOMetry management");
SYSCTL_PROC(_kern_geom, OID_AUTO, conftxt, CTLTYPE_STRING | CTLFLAG_RD, reinterpret_cast<void *>(g_conftxt), 0,
            sysctl_kern_geom_conf, "A", "Dump the GEOM config in txt");
SYSCTL_PROC(_kern_geom, OID_AUTO, confdot, CTLTYPE_STRING | CTLFLAG_RD, reinterpret_cast<void *>(g_confdot), 0,
            sysctl_kern_geom_conf, "A", "Dump the GEOM config in dot");
SYSCTL_PROC(_kern_geom, OID_AUTO, confxml, CTLTYPE_STRING | CTLFLAG_RD, reinterpret_cast<void *>(g_confxml), 0,
            sysctl_kern_geom_conf, "A", "Dump the GEOM config in XML");
SYSCTL_INT(_kern_geom, OID_AUTO, debugflags, CTLFLAG_RW, &g_debugflags, 0, "");
SYSCTL_INT(_kern_geom, OID_AUTO, collectstats, CTLFLAG_RW, &g_collectstats, 0, "");
