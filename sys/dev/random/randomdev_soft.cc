// The software generator's frame: its sysctl tree, the harvest queues that
// producers in any context append to, and the "yarrow" thread that feeds
// the queued samples into the pools ten times a second.

#include "dev/random/yarrow.h"

#include "machine/cpufunc.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sched.h"
#include "sys/systm.h"

// Sample records circulate between one free list and one queue per source. A producer moves a
// record from the free list to its source's queue; a pass empties the queues, feeds the records to
// the pools and splices them back, so harvesting itself allocates nothing. The lists and their
// counts change under the spin mutex harvest_mtx while the generator runs. Start-up creates the
// records, the mutex and the thread before it registers the harvest hook, and shutdown starts by
// withdrawing that hook.
MALLOC_DEFINE(M_ENTROPY, "entropy", "Entropy harvesting buffers");

// The initialisers are positional, so their order has to follow the members of random_gen_ops.
struct random_gen_ops random_yarrow = {
    {},
    "Software, Yarrow",
    1,
    random_yarrow_init,
    random_yarrow_deinit,
    random_yarrow_block,
    random_yarrow_read,
    random_yarrow_write,
    random_yarrow_poll,
    random_yarrow_reseed,
};

struct harvest_fifo harvestfifo[ENTROPYSOURCE];
struct harvest_fifo emptyfifo;
struct mtx harvest_mtx;
// Its address is also the sleep channel for both the thread's nap and the wait in
// random_yarrow_deinit.
int random_kthread_control;

namespace {
constexpr int kControlRun = 0, kControlStop = -1, kControlEnded = 1;

sysctl_ctx_list random_clist;
struct proc *random_kthread_proc;

void fifo_reset(struct harvest_fifo *f) {
  f->count = 0;
  f->head.init();
}
}  // namespace

// The clamp acts on the value already stored, before the request is served: a stored 5 is reported
// as 1.
extern "C" int random_check_boolean(SYSCTL_HANDLER_ARGS) {
  if (arg1 != nullptr && *static_cast<int *>(arg1) != 0) *static_cast<int *>(arg1) = 1;
  return sysctl_handle_int(oidp, arg1, arg2, req);
}

extern "C" void random_yarrow_init(void) {
  // 1. The tree: the generator's parameters, the seeded flag and the
  // producers' switches.
  sysctl_ctx_init(&random_clist);
  struct sysctl_oid *o = SYSCTL_ADD_NODE(&random_clist, SYSCTL_STATIC_CHILDREN(_kern), OID_AUTO, "random",
                                         CTLFLAG_RW, nullptr, "Software Random Number Generator");
  random_yarrow_init_alg(&random_clist, o);
  struct sysctl_oid *sys = SYSCTL_ADD_NODE(&random_clist, SYSCTL_CHILDREN(o), OID_AUTO, "sys", CTLFLAG_RW, nullptr,
                                           "Entropy Device Parameters");
  SYSCTL_ADD_PROC(&random_clist, SYSCTL_CHILDREN(sys), OID_AUTO, "seeded", CTLTYPE_INT | CTLFLAG_RW,
                  &random_systat.seeded, 1, random_check_boolean, "I", "Seeded State");
  struct sysctl_oid *h = SYSCTL_ADD_NODE(&random_clist, SYSCTL_CHILDREN(sys), OID_AUTO, "harvest", CTLFLAG_RW,
                                         nullptr, "Entropy Sources");
  const struct {
    const char *name;
    int32_t *value;
    const char *descr;
  } switches[] = {
      {"ethernet", &harvest.ethernet, "Harvest NIC entropy"},
      {"point_to_point", &harvest.point_to_point, "Harvest serial net entropy"},
      {"interrupt", &harvest.interrupt, "Harvest IRQ entropy"},
      {"swi", &harvest.swi, "Harvest SWI entropy"},
  };
  for (const auto &s : switches)
    SYSCTL_ADD_PROC(&random_clist, SYSCTL_CHILDREN(h), OID_AUTO, s.name, CTLTYPE_INT | CTLFLAG_RW, s.value, 0,
                    random_check_boolean, "I", s.descr);

  // 2. The records, all free.
  fifo_reset(&emptyfifo);
  // M_WAITOK may sleep but does not return null. The 1024 records cover four sources at their
  // limit of 256; beyond that the free list runs dry and samples are dropped.
  for (int i = 0; i < HARVEST_RECORDS; i++) {
    auto *np = static_cast<struct harvest_event *>(malloc(sizeof(struct harvest_event), M_ENTROPY, M_WAITOK));
    emptyfifo.head.insert_tail(np);
    emptyfifo.count++;
  }
  for (auto &f : harvestfifo) fifo_reset(&f);
  mtx_init(&harvest_mtx, "entropy harvest mutex", nullptr, MTX_SPIN);

  // 3.
  random_kthread_control = kControlRun;
  // The first pass may run at once, so lists, counts and mutex have to be ready by now.
  if (kthread_create(random_kthread, nullptr, &random_kthread_proc, RFHIGHPID, 0, "yarrow") != 0)
    panic("Cannot create entropy maintenance thread.");

  // 4.
  random_yarrow_init_harvester(random_harvest_internal, random_yarrow_read);
}

extern "C" void random_yarrow_deinit(void) {
  random_yarrow_deinit_harvester();
  random_kthread_control = kControlStop;
  wakeup(&random_kthread_control);  // no need to finish its nap
  while (random_kthread_control != kControlEnded) tsleep(&random_kthread_control, PUSER, "term", 0);

  // Frees without harvest_mtx, which is only right once the thread has reported its end.
  auto release = [](struct harvest_fifo *f) {
    while (!f->head.empty()) {
      struct harvest_event *np = f->head.first();
      f->head.remove_head();
      free(np, M_ENTROPY);
    }
    f->count = 0;
  };
  release(&emptyfifo);
  for (auto &f : harvestfifo) release(&f);
  random_yarrow_deinit_alg();
  mtx_destroy(&harvest_mtx);
  sysctl_ctx_free(&random_clist);
}

extern "C" void random_harvest_internal(uint64_t somecounter, const void *entropy, u_int count, u_int bits,
                                        u_int frac, enum esource origin) {
  if (origin < RANDOM_WRITE || origin >= ENTROPYSOURCE) return;
  // A full queue drops the sample before the lock is taken.
  if (harvestfifo[origin].count >= HARVEST_QUEUE_MAX) return;
  mtx_lock_spin(&harvest_mtx);
  // The count is tested again because the first test ran without the lock and another producer may
  // have filled the queue since.
  if (harvestfifo[origin].count < HARVEST_QUEUE_MAX && !emptyfifo.head.empty()) {
    struct harvest_event *event = emptyfifo.head.first();
    emptyfifo.head.remove_head();
    emptyfifo.count--;
    event->somecounter = somecounter;
    // The full length is recorded even when the copy is cut: 40 bytes give size 40 and 16 copied
    // bytes.
    event->size = count;
    event->bits = bits;
    event->frac = frac;
    event->source = origin;
    memcpy(event->entropy, entropy, count < HARVEST_SAMPLE ? count : HARVEST_SAMPLE);
    harvestfifo[origin].head.insert_tail(event);
    harvestfifo[origin].count++;
  }
  mtx_unlock_spin(&harvest_mtx);
}

// Cuts the buffer into samples, 40 bytes becoming 16, 16 and 8. They claim zero bits, so written
// data stirs a pool without bringing a reseed nearer.
extern "C" void random_yarrow_write(void *buf, int count) {
  auto *p = static_cast<const uint8_t *>(buf);
  for (int i = 0; i < count; i += HARVEST_SAMPLE) {
    u_int n = static_cast<u_int>(count - i < HARVEST_SAMPLE ? count - i : HARVEST_SAMPLE);
    random_harvest_internal(rdtsc(), p + i, n, 0, 0, RANDOM_WRITE);
  }
}

// One pass over the queues, in source order; the caller holds the pools.
extern "C" void random_harvest_drain_locked(void) {
  harvest_list local;
  local.init();
  int taken = 0;
  mtx_lock_spin(&harvest_mtx);
  for (auto &f : harvestfifo) {
    local.concat(f.head);
    taken += f.count;
    f.count = 0;
  }
  if (!local.empty()) {
    // Hashing is slow and a reseed takes an ordinary mutex, which must not be acquired under a
    // spin mutex. The records are reachable only through the local list meanwhile.
    mtx_unlock_spin(&harvest_mtx);
    for (struct harvest_event *e = local.first(); e != nullptr; e = e->next.stqe_next) random_process_event(e);
    mtx_lock_spin(&harvest_mtx);
    emptyfifo.head.concat(local);
    emptyfifo.count += taken;
  }
  mtx_unlock_spin(&harvest_mtx);
}

extern "C" void random_kthread(void *) {
  while (random_kthread_control == kControlRun) {
    random_harvest_drain();
    tsleep(&random_kthread_control, PUSER, "-", hz / 10);
  }
  random_set_wakeup_exit(&random_kthread_control);
}

// The ended state is stored before the wakeup, because the waiter tests it again when it wakes.
extern "C" void random_set_wakeup_exit(void *control) {
  *static_cast<int *>(control) = kControlEnded;
  wakeup(control);
  kthread_exit(0);
}
