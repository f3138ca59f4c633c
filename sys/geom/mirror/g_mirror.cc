// The mirror class: devices made of components that carry its metadata.
// Each device has one worker thread that owns its state: it runs the
// state changes sent to it as events, spreads reads and fans writes out
// over the components, copies the device onto components that are behind,
// and marks components clean when the device idles.

#include "geom/mirror/g_mirror.h"

#include "sys/stdarg.h"

#include "geom/geom_ctl.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/buf.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Puts a geom over a set of provider consumers and answers its I/O from them. Tasting reads the
// record in a provider's last sector, finds or creates the device it names, and sends the new disk
// to the worker as a NEW event. Requests, finished pieces and finished copy chunks share one
// queue, sc_queue, and bio_pflags tells the worker which of the three it has taken. State changes
// arrive on a second queue, sc_events, which the worker looks at first. Device state is guarded by
// sc_lock, which is taken before the topology lock when both are held, while each queue has its
// own mutex.
MALLOC_DEFINE(M_MIRROR, "mirror_data", "GEOM_MIRROR Data");

// Messages of a level up to this value are printed, so at the default 0 the level 0 messages still
// appear.
int g_mirror_debug = 0;
namespace {
// Seconds, multiplied by hz in g_mirror_create: how long a starting device waits for its missing
// components before g_mirror_go forces the start.
int g_mirror_timeout = 4;
// Seconds without a write after which g_mirror_idle may mark the components clean although the
// device is still open for writing.
int g_mirror_idletime = 5;
// When nonzero, a component that fails a request or a metadata write is disconnected, provided
// that more than one component is ACTIVE. The last one stays, since dropping it would take the
// whole device away.
int g_mirror_disconnect_on_failure = 1;
// Signed because the tunable can hold any integer; sync_slots turns zero and negative values into
// one slot.
int g_mirror_syncreqs_tunable = 2;
// Slots of a copy in flight: at least one.
u_int sync_slots() { return g_mirror_syncreqs_tunable > 0 ? static_cast<u_int>(g_mirror_syncreqs_tunable) : 1; }
}  // namespace

SYSCTL_DECL(_kern_geom);
SYSCTL_NODE(_kern_geom, OID_AUTO, mirror, CTLFLAG_RW, 0, "GEOM_MIRROR stuff");
TUNABLE_INT("kern.geom.mirror.debug", &g_mirror_debug);
SYSCTL_INT(_kern_geom_mirror, OID_AUTO, debug, CTLFLAG_RW, &g_mirror_debug, 0, "Debug level");
TUNABLE_INT("kern.geom.mirror.timeout", &g_mirror_timeout);
SYSCTL_INT(_kern_geom_mirror, OID_AUTO, timeout, CTLFLAG_RW, &g_mirror_timeout, 0,
            "Time to wait on all mirror components");
TUNABLE_INT("kern.geom.mirror.idletime", &g_mirror_idletime);
SYSCTL_INT(_kern_geom_mirror, OID_AUTO, idletime, CTLFLAG_RW, &g_mirror_idletime, 0,
            "Mark components as clean when idling");
TUNABLE_INT("kern.geom.mirror.disconnect_on_failure", &g_mirror_disconnect_on_failure);
SYSCTL_INT(_kern_geom_mirror, OID_AUTO, disconnect_on_failure, CTLFLAG_RW, &g_mirror_disconnect_on_failure, 0,
            "Disconnect component on I/O failure.");
TUNABLE_INT("kern.geom.mirror.sync_requests", &g_mirror_syncreqs_tunable);
// Read-only at run time because the ds_bios arrays are allocated with sync_slots() entries and
// later walked with the same call. A value that grew during a copy would make those loops run past
// the end of the array.
SYSCTL_INT(_kern_geom_mirror, OID_AUTO, sync_requests, CTLFLAG_RD, &g_mirror_syncreqs_tunable, 0,
            "Parallel synchronization I/O requests.");

// The level is shown in brackets only when debugging is on. A bio, when given, is printed after
// the text and before the newline, so callers leave the newline out of their format.
extern "C" void g_mirror_printf(u_int level, struct bio *bp, const char *fmt, ...) {
  if (g_mirror_debug < static_cast<int>(level)) return;
  printf("GEOM_MIRROR");
  if (g_mirror_debug > 0) printf("[%u]", level);
  printf(": ");
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  if (bp != nullptr) {
    printf(" ");
    g_print_bio(bp);
  }
  printf("\n");
}

namespace {

// Registrations of the two shutdown handlers, kept so that g_mirror_fini can remove them.
struct eventhandler_entry *g_mirror_pre_sync, *g_mirror_post_sync;

// The names are indexed by the state's value, so their order must follow the G_MIRROR_DISK_STATE
// constants, with DESTROY last for the bound check to hold.
const char *disk_state_name(u_int state) {
  static const char *const names[] = {"NONE", "NEW", "ACTIVE", "STALE", "SYNCHRONIZING", "DISCONNECTED", "DESTROY"};
  return state <= G_MIRROR_DISK_STATE_DESTROY ? names[state] : "INVALID";
}
const char *device_state_name(u_int state) {
  return state == G_MIRROR_DEVICE_STATE_STARTING ? "STARTING"
         : state == G_MIRROR_DEVICE_STATE_RUNNING ? "RUNNING"
                                                   : "INVALID";
}
// Messages may name a disk whose consumer is missing or has lost its provider, so both are tested
// before the name is read.
const char *disk_name(struct g_mirror_disk *disk) {
  if (disk->d_consumer == nullptr || disk->d_consumer->provider == nullptr) return "[unknown]";
  return disk->d_consumer->provider->name;
}
const char *device_name(struct g_mirror_softc *sc) { return sc->sc_geom->name; }
bool destroying(struct g_mirror_softc *sc) { return (sc->sc_flags & G_MIRROR_DEVICE_FLAG_DESTROY) != 0; }
// Ranges are half open, so neighbours do not overlap: offset 0 length 4096 against offset 4096
// length 4096 gives 4096 < 4096, which is false. Offset 4095 in the second range would make both
// tests true.
bool overlap(off_t o1, off_t l1, off_t o2, off_t l2) { return o1 < o2 + l2 && o2 < o1 + l1; }
bool bintime_less(const struct bintime &a, const struct bintime &b) {
  return a.sec != b.sec ? a.sec < b.sec : a.frac < b.frac;
}

void g_mirror_update_device(struct g_mirror_softc *sc, bool force);
int g_mirror_update_disk(struct g_mirror_disk *disk, u_int state);
void g_mirror_destroy_disk(struct g_mirror_disk *disk);
void g_mirror_sync_start(struct g_mirror_disk *disk);
void g_mirror_sync_stop(struct g_mirror_disk *disk, int type);
void g_mirror_launch_provider(struct g_mirror_softc *sc);
void g_mirror_destroy_provider(struct g_mirror_softc *sc);
void g_mirror_destroy_device(struct g_mirror_softc *sc);
bool g_mirror_try_destroy(struct g_mirror_softc *sc);
void g_mirror_kill_consumer(struct g_mirror_softc *sc, struct g_consumer *cp);
void g_mirror_sync_release(struct g_mirror_softc *sc);
void g_mirror_regular_release(struct g_mirror_softc *sc);

// Metadata

// The disk's own metadata from the environment's boot-loader mirror, or
// from the last sector.
int g_mirror_clear_metadata_cp(struct g_consumer *cp) {
  G_MIRROR_DEBUG(10, " g_mirror_clear_metadata_cp:cp= %p", cp);
  g_topology_assert();
  struct g_provider *pp = cp->provider;
  int error = g_access(cp, 1, 1, 1);
  if (error != 0) {
    G_MIRROR_DEBUG(0, "Cannot get write access formetadata on %s error=%d.", pp->name, error);
    return error;
  }
  // The topology lock is dropped while the write is waited for and taken back before the access
  // counts are returned. The caller holds it on entry and on return, but the topology may have
  // changed in between.
  g_topology_unlock();
  auto *sector = static_cast<u_char *>(malloc(pp->sectorsize, M_MIRROR, M_WAITOK | M_ZERO));
  // The record lives in the provider's last sector, so zeroing that sector removes the magic and
  // the provider no longer tastes as a component.
  error = g_write_data(cp, pp->mediasize - pp->sectorsize, sector, pp->sectorsize);
  free(sector, M_MIRROR);
  if (error != 0) G_MIRROR_DEBUG(0, "Cannot clear metadata on %s error=%d.", pp->name, error);
  g_topology_lock();
  (void)g_access(cp, -1, -1, -1);
  return error;
}

// The words of "geom.mirror.root".
struct loader_mirror {
  int enable, label, hardcode, priority, slice;
  // Sixteen bytes with the terminator, so a word can have at most 15 characters.
  char balance[16], mirror[16], prov[16];
};

// Parses "%d %d %d %d %d %s %s %s"; a word longer than its field makes the
// whole variable be ignored, so that nothing is written past a field.
bool parse_loader_mirror(const char *s, struct loader_mirror *lm) {
  int *nums[] = {&lm->enable, &lm->label, &lm->hardcode, &lm->priority, &lm->slice};
  char *words[] = {lm->balance, lm->mirror, lm->prov};
  const char *p = s;
  // Skips blanks, measures the next word and copies it only when it fits with its terminator. A
  // missing word has n == 0 and fails as well. With size 16, a word of 15 characters is accepted
  // and one of 16 is refused. The shared pointer p moves on only after a success.
  auto word = [&p](char *out, size_t size) -> bool {
    while (*p == ' ' || *p == '\t') p++;
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t') n++;
    if (n == 0 || n >= size) return false;
    memcpy(out, p, n);
    out[n] = '\0';
    p += n;
    return true;
  };
  for (int *n : nums) {
    char buf[16];
    if (!word(buf, sizeof buf)) return false;
    char *end;
    *n = static_cast<int>(strtol(buf, &end, 10));
    // The number must fill its word: "12" passes, while "12x" stops strtol at the x and makes the
    // whole variable invalid.
    if (*end != '\0') return false;
  }
  for (char *w : words)
    if (!word(w, 16)) return false;
  return true;
}

void print_loader_mirror(const struct loader_mirror &lm, bool enable_form) {
  if (enable_form)
    G_MIRROR_DEBUG(3,
                   "enable = %d \n, mirror_label = %d \n,hardcode = %d \n, priority = %d \n, slice = %d \n,balance = %s  \n, mirror = %s \n, prov = %s \n",
                   lm.enable, lm.label, lm.hardcode, lm.priority, lm.slice, lm.balance, lm.mirror, lm.prov);
  else
    G_MIRROR_DEBUG(3,
                   "enable = %d \n, mirror_label = %d \n,hardcode = %d \n, priority = %d \n,slice = %d \n,balance = %s  \n, mirror = %s \n, prov = %s \n",
                   lm.enable, lm.label, lm.hardcode, lm.priority, lm.slice, lm.balance, lm.mirror, lm.prov);
}

// Builds in memory the record of a one-component mirror, for a provider that the loader variable
// names but that carries no readable record. Nothing is written here; the record reaches the disk
// when the component is later activated and g_mirror_update_metadata runs.
void g_mirror_loader_metadata(const struct loader_mirror &lm, struct g_provider *pp, struct g_mirror_metadata *md) {
  memset(md, 0, sizeof *md);
  strlcpy(md->md_magic, G_MIRROR_MAGIC, sizeof md->md_magic);
  md->md_version = G_MIRROR_VERSION;
  strlcpy(md->md_name, lm.mirror, sizeof md->md_name);
  // Both ids are drawn afresh on each call, so a record made here matches no earlier device or
  // disk except by chance.
  md->md_mid = arc4random();
  md->md_did = arc4random();
  md->md_all = 1;
  // A genid of 0 and a syncid of 1 are the starting values; a syncid of 0 is what
  // g_mirror_update_device gives to components it wants copied again.
  md->md_genid = 0;
  md->md_syncid = 1;
  md->md_priority = static_cast<uint8_t>(lm.priority);
  md->md_slice = static_cast<uint32_t>(lm.slice);
  int b = balance_id(lm.balance);
  // An unknown balance word gives a negative id, stored as 255. g_mirror_register_request has no
  // case for 255 and reads round-robin.
  md->md_balance = static_cast<uint8_t>(b < 0 ? 255 : b);
  // The last sector holds the metadata, so the mirror is one sector smaller than its provider.
  // With 1,000,000 sectors of 512 bytes the device gets 999,999 sectors.
  md->md_mediasize = pp->mediasize - pp->sectorsize;
  md->md_sectorsize = pp->sectorsize;
  md->md_start_off = lm.label != 0 ? G_MIRROR_LABEL_KEEP : 0;
  md->md_provsize = static_cast<uint64_t>(pp->mediasize);
  if (lm.hardcode != 0) strlcpy(md->md_provider, lm.prov, sizeof md->md_provider);
}

// Combines the record on disk with the loader variable. The variable matters only when it parses
// and its provider word is a prefix of this provider's name. Then enable with no readable record
// makes one up, and disable with a readable record clears it and reports EINVAL, so the taste
// gives up. In the remaining cases the result of the disk read stands.
int g_mirror_get_metadata(struct g_consumer *cp, struct g_mirror_metadata *md) {
  char *env = getenv("geom.mirror.root");
  if (env == nullptr) return g_mirror_read_metadata(cp, md);
  struct loader_mirror lm = {};
  bool parsed = parse_loader_mirror(env, &lm);
  if (!parsed) G_MIRROR_DEBUG(0, "Ignoring geom.mirror.root: a word is longer than its field or missing.");
  // Every word has been copied into lm by now, so the environment string can be released before
  // the disk is read.
  freeenv(env);
  int error = g_mirror_read_metadata(cp, md);
  if (!parsed) return error;
  struct g_provider *pp = cp->provider;
  // A prefix comparison over the length of the word: "da0" also matches a provider called "da0s1".
  if (strncmp(pp->name, lm.prov, strlen(lm.prov)) != 0) return error;
  if (lm.enable != 0 && error != 0) {
    print_loader_mirror(lm, true);
    g_mirror_loader_metadata(lm, pp, md);
    return 0;
  }
  if (lm.enable == 0 && error == 0) {
    print_loader_mirror(lm, false);
    (void)g_mirror_clear_metadata_cp(cp);
    return EINVAL;
  }
  return error;
}

// Events

void g_mirror_event_free(struct g_mirror_event *ep) { free(ep, M_MIRROR); }

// Ends the waiter's sleep or frees the event.
void g_mirror_event_done(struct g_mirror_softc *sc, struct g_mirror_event *ep, int error) {
  // Nobody waits for a DONTWAIT event, so it is freed here. A waited-for event belongs to its
  // sender, which reads e_error and frees it, so the worker must not touch it after the mutex is
  // released.
  if ((ep->e_flags & G_MIRROR_EVENT_DONTWAIT) != 0) {
    g_mirror_event_free(ep);
    return;
  }
  mtx_lock(&sc->sc_events_mtx);
  ep->e_error = error;
  // The flag is set and the wakeup sent under sc_events_mtx. The waiter tests the flag under the
  // same mutex, so it cannot miss the wakeup between its test and its sleep.
  ep->e_flags |= G_MIRROR_EVENT_DONE;
  wakeup(ep);
  mtx_unlock(&sc->sc_events_mtx);
}

// Removes the queued events that name a disk about to be freed, since the worker would otherwise
// follow e_disk into freed memory. Waiters are not left sleeping: they get ECANCELED. An event
// that is being handled has already left the list and is not affected.
void g_mirror_event_cancel(struct g_mirror_disk *disk) {
  struct g_mirror_softc *sc = disk->d_softc;
  mtx_lock(&sc->sc_events_mtx);
  for (struct g_mirror_event *ep = sc->sc_events.first(); ep != nullptr;) {
    // The successor is read before the event can be removed and freed.
    struct g_mirror_event *next = decltype(sc->sc_events)::next(ep);
    if ((ep->e_flags & G_MIRROR_EVENT_DEVICE) == 0 && ep->e_disk == disk) {
      sc->sc_events.remove(ep);
      if ((ep->e_flags & G_MIRROR_EVENT_DONTWAIT) != 0) {
        g_mirror_event_free(ep);
      } else {
        ep->e_error = ECANCELED;
        ep->e_flags |= G_MIRROR_EVENT_DONE;
        wakeup(ep);
      }
    }
    ep = next;
  }
  mtx_unlock(&sc->sc_events_mtx);
}

// The wakeup is sent under sc_queue_mtx because the worker makes its last check of both queues,
// and goes to sleep, with that mutex held. Without it, a wakeup could fall between the check and
// the sleep.
void wake_worker(struct g_mirror_softc *sc) {
  mtx_lock(&sc->sc_queue_mtx);
  wakeup(sc);
  mtx_unlock(&sc->sc_queue_mtx);
}

// Disks

struct g_mirror_disk *g_mirror_id2disk(struct g_mirror_softc *sc, uint32_t id) {
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
    if (disk->d_id == id) return disk;
  return nullptr;
}

// A consumer is busy while pieces sent through it are out, counted in index, and also while a
// finished bio that names it in bio_from still waits in sc_queue. Destroying it earlier would
// leave the worker with a dangling bio_from.
bool g_mirror_is_busy(struct g_mirror_softc *sc, struct g_consumer *cp) {
  if (cp->index > 0) {
    G_MIRROR_DEBUG(2, "I/O requests for %s exist, can't destroy it now.", cp->provider->name);
    return true;
  }
  mtx_lock(&sc->sc_queue_mtx);
  for (struct bio *bp : iterate(sc->sc_queue.queue))
    if (bp->bio_from == cp) {
      mtx_unlock(&sc->sc_queue_mtx);
      G_MIRROR_DEBUG(2, "I/O requests for %s in queue, can't destroy it now.", cp->provider->name);
      return true;
    }
  mtx_unlock(&sc->sc_queue_mtx);
  return false;
}

void g_mirror_destroy_consumer(void *arg, int flag) {
  // A cancelled event does nothing: the consumer is then already being destroyed by someone else,
  // and a second destruction would free it twice.
  if (flag == EV_CANCEL) return;
  auto *cp = static_cast<struct g_consumer *>(arg);
  g_topology_assert();
  G_MIRROR_DEBUG(1, "Consumer %s destroyed.", cp->provider->name);
  g_detach(cp);
  g_destroy_consumer(cp);
}

// Gives up a consumer now or as soon as its I/O has drained. Clearing g_private marks it as having
// no disk. If it is busy, the call returns, and when a piece comes back the worker finds a null
// disk and calls this again. With two pieces out, the call after the first still sees index 1 and
// returns, and the call after the second destroys it.
void g_mirror_kill_consumer(struct g_mirror_softc *sc, struct g_consumer *cp) {
  g_topology_assert();
  cp->g_private = nullptr;
  if (g_mirror_is_busy(sc, cp)) return;
  struct g_provider *pp = cp->provider;
  bool retaste = false;
  // A consumer open for writing causes a new taste when it closes, unless the provider's geom is
  // itself withering. This has to be worked out before the counts are given back below, because
  // g_access changes acw.
  if (cp->acw == 1 && (pp->geom->flags & G_GEOM_WITHER) == 0) retaste = true;
  if (cp->acr > 0 || cp->acw > 0 || cp->ace > 0) {
    // The counts are copied first, because g_access changes the fields they come from.
    int dr = -cp->acr, dw = -cp->acw, de = -cp->ace;
    int error = g_access(cp, dr, dw, de);
    G_MIRROR_DEBUG(2, "Access %s r%dw%de%d = %d", pp->name, dr, dw, de, error);
  }
  if (retaste) {
    // The closing writer makes the provider be tasted again: the taste must
    // still find this consumer there, so it goes in a later event.
    // (No reference to the consumer: destroying it cancels the events that
    // name it, this one among them while it runs.)
    if (g_post_event(g_mirror_destroy_consumer, cp, M_WAITOK, nullptr) == 0) return;
  }
  G_MIRROR_DEBUG(1, "Consumer %s destroyed.", pp->name);
  g_detach(cp);
  g_destroy_consumer(cp);
}

// Attaches a new consumer of the device's geom to the provider and opens it for reading, writing
// and exclusive use, so that nobody else can open a component while the mirror owns it. A failure
// undoes the steps already taken and leaves d_consumer null. The topology lock must not be held on
// entry.
int g_mirror_connect_disk(struct g_mirror_disk *disk, struct g_provider *pp) {
  struct g_mirror_softc *sc = disk->d_softc;
  g_topology_lock();
  struct g_consumer *cp = g_new_consumer(sc->sc_geom);
  int error = g_attach(cp, pp);
  if (error != 0) {
    g_destroy_consumer(cp);
    g_topology_unlock();
    return error;
  }
  error = g_access(cp, 1, 1, 1);
  if (error != 0) {
    g_detach(cp);
    g_destroy_consumer(cp);
    g_topology_unlock();
    G_MIRROR_DEBUG(0, "Cannot open consumer %s (error=%d).", pp->name, error);
    return error;
  }
  g_topology_unlock();
  disk->d_consumer = cp;
  // The link back to the disk is how completions find their component; a null value there means
  // that the component has gone.
  cp->g_private = disk;
  cp->index = 0;
  G_MIRROR_DEBUG(2, "Disk %s connected.", disk_name(disk));
  return 0;
}

// Copes with a consumer that was never created and with one that has no provider. The latter has
// nothing to close or detach, so it is destroyed directly.
void g_mirror_disconnect_consumer(struct g_mirror_softc *sc, struct g_consumer *cp) {
  if (cp == nullptr) return;
  if (cp->provider != nullptr)
    g_mirror_kill_consumer(sc, cp);
  else
    g_destroy_consumer(cp);
}

// Allocates a disk, opens its provider and copies the per-component fields of the record. The disk
// is not yet on sc_disks: the NEW event links it in, at the place its priority gives. On failure
// it returns null and puts the reason in errorp.
struct g_mirror_disk *g_mirror_init_disk(struct g_mirror_softc *sc, struct g_provider *pp,
                                         struct g_mirror_metadata *md, int *errorp) {
  auto *disk = static_cast<struct g_mirror_disk *>(malloc(sizeof(struct g_mirror_disk), M_MIRROR, M_NOWAIT | M_ZERO));
  if (disk == nullptr) {
    *errorp = ENOMEM;
    return nullptr;
  }
  disk->d_softc = sc;
  int error = g_mirror_connect_disk(disk, pp);
  if (error != 0) {
    free(disk, M_MIRROR);
    *errorp = error;
    return nullptr;
  }
  disk->d_id = md->md_did;
  disk->d_state = G_MIRROR_DISK_STATE_NONE;
  disk->d_priority = md->md_priority;
  disk->d_flags = md->md_dflags;
  // The hardcoded flag is derived from the record naming a provider; g_mirror_fill_metadata uses
  // it to decide whether to write the name back.
  if (md->md_provider[0] != '\0') disk->d_flags |= G_MIRROR_DISK_FLAG_HARDCODED;
  disk->d_genid = md->md_genid;
  disk->d_sync.ds_syncid = md->md_syncid;
  disk->d_sync.ds_start_offset = md->md_start_off;
  // A copy interrupted earlier resumes from the offset saved in the record, because both positions
  // start there.
  disk->d_sync.ds_offset = md->md_sync_offset;
  disk->d_sync.ds_offset_done = md->md_sync_offset;
  binuptime(&disk->d_last_used);
  *errorp = 0;
  return disk;
}

// Takes a disk off the device and frees it, so callers must not use the pointer afterwards and
// must have read its successor if they are walking the list. The order matters: off the list
// first, then its pending events, then the round-robin hint, then a running copy, and the consumer
// last. A consumer that is still busy outlives the disk with a null g_private.
void g_mirror_destroy_disk(struct g_mirror_disk *disk) {
  struct g_mirror_softc *sc = disk->d_softc;
  sc->sc_disks.remove(disk);
  g_mirror_event_cancel(disk);
  // The hint is followed without a check by g_mirror_get_disk, so it may not point at a freed
  // disk.
  if (sc->sc_hint == disk) sc->sc_hint = nullptr;
  if (disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING) g_mirror_sync_stop(disk, 1);
  g_topology_lock();
  g_mirror_disconnect_consumer(sc, disk->d_consumer);
  g_topology_unlock();
  free(disk, M_MIRROR);
}

}  // namespace

// Counts the components in one state, or the whole list when state is -1.
extern "C" u_int g_mirror_ndisks(struct g_mirror_softc *sc, int state) {
  u_int n = 0;
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
    if (state == -1 || disk->d_state == static_cast<u_int>(state)) n++;
  return n;
}

extern "C" struct g_mirror_disk *g_mirror_find_disk(struct g_mirror_softc *sc, const char *name) {
  // Accepts a device path as well as a plain provider name: "/dev/da0" and "da0" find the same
  // component.
  if (strncmp(name, "/dev/", 5) == 0) name += 5;
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
    if (disk->d_consumer != nullptr && disk->d_consumer->provider != nullptr &&
        strcmp(disk->d_consumer->provider->name, name) == 0)
      return disk;
  return nullptr;
}

// Queues a state change for the worker. With DONTWAIT it returns 0 at once and the outcome is
// lost. Otherwise the caller must hold sc_lock exclusively and must not be the worker, because it
// sleeps until the worker has handled the event. The result is the error of g_mirror_update_disk,
// or ECANCELED if the event was dropped.
extern "C" int g_mirror_event_send(void *arg, int state, int flags) {
  struct g_mirror_softc *sc;
  struct g_mirror_disk *disk = nullptr;
  if (flags & G_MIRROR_EVENT_DEVICE) {
    sc = static_cast<struct g_mirror_softc *>(arg);
  } else {
    disk = static_cast<struct g_mirror_disk *>(arg);
    sc = disk->d_softc;
  }
  auto *ep = static_cast<struct g_mirror_event *>(malloc(sizeof(struct g_mirror_event), M_MIRROR, M_WAITOK | M_ZERO));
  ep->e_disk = disk;
  ep->e_state = state;
  ep->e_flags = flags;
  G_MIRROR_DEBUG(4, "%s: Sending event %p.", __func__, ep);
  mtx_lock(&sc->sc_events_mtx);
  sc->sc_events.insert_tail(ep);
  mtx_unlock(&sc->sc_events_mtx);
  wake_worker(sc);
  if (flags & G_MIRROR_EVENT_DONTWAIT) return 0;
  // The worker needs sc_lock to handle the event, so waiting with it held would never end. Device
  // state may therefore change across this call, and callers must look at it again.
  sx_xunlock(&sc->sc_lock);
  mtx_lock(&sc->sc_events_mtx);
  while ((ep->e_flags & G_MIRROR_EVENT_DONE) == 0) msleep(ep, &sc->sc_events_mtx, PRIBIO, "m:event", hz * 5);
  mtx_unlock(&sc->sc_events_mtx);
  int error = ep->e_error;
  // DONE is set, so the worker has finished with the event and it can be freed here.
  g_mirror_event_free(ep);
  sx_xlock(&sc->sc_lock);
  return error;
}

// Metadata, as the device writes it.

extern "C" int g_mirror_read_metadata(struct g_consumer *cp, struct g_mirror_metadata *md) {
  g_topology_assert();
  struct g_provider *pp = cp->provider;
  int error = g_access(cp, 1, 0, 0);
  if (error != 0) return error;
  g_topology_unlock();
  u_char *buf = nullptr;
  // A sector too small for the record, or no sector at all, holds none.
  if (pp->sectorsize >= G_MIRROR_METADATA_SIZE && pp->mediasize >= static_cast<off_t>(pp->sectorsize))
    buf = static_cast<u_char *>(g_read_data(cp, pp->mediasize - pp->sectorsize, pp->sectorsize, &error));
  else
    error = EINVAL;
  g_topology_lock();
  (void)g_access(cp, -1, 0, 0);
  // With the error already set by the read or by the size test, a null buffer means that there is
  // nothing to decode or free.
  if (buf == nullptr) {
    G_MIRROR_DEBUG(1, "Cannot read metadata from %s (error=%d).", pp->name, error);
    return error;
  }
  error = mirror_metadata_decode(buf, pp->sectorsize, md);
  // The buffer was allocated by g_read_data, so it goes back to GEOM's malloc type and not to
  // M_MIRROR.
  free(buf, M_GEOM);
  switch (error) {
    case 0:
      return 0;
    case EOPNOTSUPP:
      G_MIRROR_DEBUG(0, "Kernel module is too old to handle metadata from %s.", pp->name);
      return EINVAL;
    case EILSEQ:
      G_MIRROR_DEBUG(1, "MD5 metadata hash mismatch for provider %s.", pp->name);
      return EINVAL;
    default:
      return EINVAL;
  }
}

// Writes one record to a component's last sector, or a sector of zeros when md is null. A failure
// is returned to the caller and may also cost the component its place: with another ACTIVE
// component left, a DISCONNECTED event is queued. The disk remains valid until the worker handles
// that event.
extern "C" int g_mirror_write_metadata(struct g_mirror_disk *disk, struct g_mirror_metadata *md) {
  struct g_mirror_softc *sc = disk->d_softc;
  struct g_consumer *cp = disk->d_consumer;
  struct g_provider *pp = cp->provider;
  auto *sector = static_cast<u_char *>(malloc(pp->sectorsize, M_MIRROR, M_WAITOK | M_ZERO));
  if (md != nullptr) mirror_metadata_encode(md, sector);
  int error = g_write_data(cp, pp->mediasize - pp->sectorsize, sector, pp->sectorsize);
  free(sector, M_MIRROR);
  if (error != 0) {
    // The first failure of a component is reported at level 0 and later ones at level 1, so a
    // dying disk does not fill the console. The BROKEN flag remembers that the first was reported.
    if ((disk->d_flags & G_MIRROR_DISK_FLAG_BROKEN) == 0) {
      disk->d_flags |= G_MIRROR_DISK_FLAG_BROKEN;
      G_MIRROR_DEBUG(0, "Cannot write metadata on %s (device=%s, error=%d).", pp->name, device_name(sc), error);
    } else {
      G_MIRROR_DEBUG(1, "Cannot write metadata on %s (device=%s, error=%d).", pp->name, device_name(sc), error);
    }
    if (g_mirror_disconnect_on_failure && g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) > 1) {
      // The genid is raised once the disk has gone. The survivors then carry a higher number than
      // the failed component, and g_mirror_add_disk refuses it if it comes back.
      sc->sc_bump_id |= G_MIRROR_BUMP_GENID;
      g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DISCONNECTED, G_MIRROR_EVENT_DONTWAIT);
    }
  }
  return error;
}

extern "C" int g_mirror_clear_metadata(struct g_mirror_disk *disk) {
  int error = g_mirror_write_metadata(disk, nullptr);
  if (error == 0)
    G_MIRROR_DEBUG(2, "Metadata on %s cleared.", disk_name(disk));
  else
    G_MIRROR_DEBUG(0, "Cannot clear metadata on disk %s (error=%d).", disk_name(disk), error);
  return error;
}

// Turns the in-memory state into a record. Without a disk, it describes a component still to be
// added, with a random id and with the priority, syncid, flags and provider name left at zero.
extern "C" void g_mirror_fill_metadata(struct g_mirror_softc *sc, struct g_mirror_disk *disk,
                                       struct g_mirror_metadata *md) {
  memset(md, 0, sizeof *md);
  strlcpy(md->md_magic, G_MIRROR_MAGIC, sizeof md->md_magic);
  md->md_version = G_MIRROR_VERSION;
  // The field is filled up to its size and need not end in a zero byte, so readers must bound it,
  // as the "%.16s" formats here do.
  strncpy(md->md_name, sc->sc_geom->name, sizeof md->md_name);
  md->md_mid = sc->sc_id;
  md->md_all = static_cast<uint8_t>(sc->sc_ndisks);
  md->md_genid = sc->sc_genid;
  md->md_slice = sc->sc_slice;
  md->md_balance = static_cast<uint8_t>(sc->sc_balance);
  md->md_mediasize = sc->sc_mediasize;
  md->md_sectorsize = sc->sc_sectorsize;
  md->md_mflags = sc->sc_flags & G_MIRROR_DEVICE_FLAG_MASK;
  md->md_start_off = sc->sc_start_offset;
  if (disk == nullptr) {
    md->md_did = arc4random();
    md->md_sync_offset = sc->sc_start_offset;
    return;
  }
  md->md_did = disk->d_id;
  md->md_priority = static_cast<uint8_t>(disk->d_priority);
  md->md_syncid = disk->d_sync.ds_syncid;
  md->md_dflags = disk->d_flags & G_MIRROR_DISK_FLAG_MASK;
  // During a copy the record holds ds_offset_done, below which the data is known to be written,
  // and not ds_offset, which runs ahead over chunks still out. A restart from the saved value may
  // copy some chunks twice but skips none.
  md->md_sync_offset = disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING ? disk->d_sync.ds_offset_done
                                                                         : sc->sc_start_offset;
  if (disk->d_flags & G_MIRROR_DISK_FLAG_HARDCODED)
    strncpy(md->md_provider, disk->d_consumer->provider->name, sizeof md->md_provider);
  md->md_provsize = static_cast<uint64_t>(disk->d_consumer->provider->mediasize);
}

// Writes the disk's current state to its record. The caller gets no result, as
// g_mirror_write_metadata itself handles a failing component.
extern "C" void g_mirror_update_metadata(struct g_mirror_disk *disk) {
  struct g_mirror_metadata md;
  g_mirror_fill_metadata(disk->d_softc, disk, &md);
  int error = g_mirror_write_metadata(disk, &md);
  if (error == 0)
    G_MIRROR_DEBUG(2, "Metadata on %s updated.", disk_name(disk));
  else
    G_MIRROR_DEBUG(0, "Cannot update metadata on disk %s (error=%d).", disk_name(disk), error);
}

namespace {
// Raises one of the two generation numbers and stores it in the components that take part, ACTIVE
// and SYNCHRONIZING. Components in other states keep the old number, and this is how they are
// recognised later: a lower syncid leads to a new copy, a lower genid to refusal. With genid 3,
// the bump writes 4 to the survivors, and a disk that returns with 3 is turned away.
void bump(struct g_mirror_softc *sc, bool genid) {
  uint32_t id = genid ? ++sc->sc_genid : ++sc->sc_syncid;
  G_MIRROR_DEBUG(1, genid ? "Device %s: genid bumped to %u." : "Device %s: syncid bumped to %u.", device_name(sc),
                 id);
  for (struct g_mirror_disk *disk = sc->sc_disks.first(); disk != nullptr;) {
    struct g_mirror_disk *next = decltype(sc->sc_disks)::next(disk);
    if (disk->d_state == G_MIRROR_DISK_STATE_ACTIVE || disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING) {
      if (genid)
        disk->d_genid = id;
      else
        disk->d_sync.ds_syncid = id;
      g_mirror_update_metadata(disk);
    }
    disk = next;
  }
}
}  // namespace

extern "C" void g_mirror_bump_syncid(struct g_mirror_softc *sc) { bump(sc, false); }
extern "C" void g_mirror_bump_genid(struct g_mirror_softc *sc) { bump(sc, true); }

namespace {

// Idling

int g_mirror_idle(struct g_mirror_softc *sc, int acw) {
  // Pieces of writes still out keep the device dirty: a crash now could leave the components
  // different.
  if (sc->sc_provider == nullptr || sc->sc_idle || sc->sc_writes > 0) return 0;
  if (acw > 0 || (acw == -1 && sc->sc_provider->acw > 0)) {
    time_t gone = time_uptime - sc->sc_last_write;
    if (gone < static_cast<time_t>(g_mirror_idletime)) return static_cast<int>(g_mirror_idletime - gone);
  }
  sc->sc_idle = 1;
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) {
    if (disk->d_state != G_MIRROR_DISK_STATE_ACTIVE) continue;
    G_MIRROR_DEBUG(1, "Disk %s (device %s) marked as clean.", disk_name(disk), device_name(sc));
    // The flag is cleared in memory and then written out; a component found clean at the next
    // start needs no copying.
    disk->d_flags &= ~G_MIRROR_DISK_FLAG_DIRTY;
    g_mirror_update_metadata(disk);
  }
  return 0;
}

// Marks the ACTIVE components dirty before the first write after an idle period goes out. If this
// came after the write, a crash in between would leave differing components that all claim to be
// clean.
void g_mirror_unidle(struct g_mirror_softc *sc) {
  sc->sc_idle = 0;
  sc->sc_last_write = time_uptime;
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) {
    if (disk->d_state != G_MIRROR_DISK_STATE_ACTIVE) continue;
    G_MIRROR_DEBUG(1, "Disk %s (device %s) marked as dirty.", disk_name(disk), device_name(sc));
    disk->d_flags |= G_MIRROR_DISK_FLAG_DIRTY;
    g_mirror_update_metadata(disk);
  }
}

// Brings one component's dirty flag in line with the device. It changes memory only, and the
// caller writes the metadata afterwards.
void g_mirror_update_idle(struct g_mirror_softc *sc, struct g_mirror_disk *disk) {
  if (!sc->sc_idle && (disk->d_flags & G_MIRROR_DISK_FLAG_DIRTY) == 0) {
    G_MIRROR_DEBUG(1, "Disk %s (device %s) marked as dirty.", disk_name(disk), device_name(sc));
    disk->d_flags |= G_MIRROR_DISK_FLAG_DIRTY;
  } else if (sc->sc_idle && (disk->d_flags & G_MIRROR_DISK_FLAG_DIRTY) != 0) {
    G_MIRROR_DEBUG(1, "Disk %s (device %s) marked as clean.", disk_name(disk), device_name(sc));
    disk->d_flags &= ~G_MIRROR_DISK_FLAG_DIRTY;
  }
}

// Requests

void g_mirror_done(struct bio *bp) {
  auto *sc = static_cast<struct g_mirror_softc *>(bp->bio_from->geom->softc);
  bp->bio_pflags = G_MIRROR_BIO_FLAG_REGULAR;
  mtx_lock(&sc->sc_queue_mtx);
  bioq_disksort(&sc->sc_queue, bp);
  wakeup(sc);
  mtx_unlock(&sc->sc_queue_mtx);
}

void g_mirror_sync_done(struct bio *bp) {
  G_MIRROR_LOGREQ(3, bp, "Synchronization request delivered.");
  auto *sc = static_cast<struct g_mirror_softc *>(bp->bio_from->geom->softc);
  // This tag sends the chunk to g_mirror_sync_request. The same callback serves both halves of a
  // chunk, and bio_cmd tells the read from the write.
  bp->bio_pflags = G_MIRROR_BIO_FLAG_SYNC;
  mtx_lock(&sc->sc_queue_mtx);
  bioq_disksort(&sc->sc_queue, bp);
  wakeup(sc);
  mtx_unlock(&sc->sc_queue_mtx);
}

// Handles the attribute request that asks where a crash dump may go. The length is cut to the
// mirror's size, so that a dump cannot run over the metadata sector behind it, and the request is
// passed on to the first component in the list.
void g_mirror_kernel_dump(struct bio *bp) {
  auto *sc = static_cast<struct g_mirror_softc *>(bp->bio_to->geom->softc);
  struct {
    off_t offset, length;
  } gkd;
  memcpy(&gkd, bp->bio_data, sizeof gkd);
  if (gkd.length > sc->sc_mediasize) gkd.length = sc->sc_mediasize;
  memcpy(bp->bio_data, &gkd, sizeof gkd);
  struct g_mirror_disk *disk = sc->sc_disks.first();
  if (disk == nullptr) {
    g_io_deliver(bp, ENXIO);
    return;
  }
  struct bio *cbp = g_clone_bio(bp);
  if (cbp == nullptr) {
    g_io_deliver(bp, ENOMEM);
    return;
  }
  cbp->bio_done = g_std_done;
  g_io_request(cbp, disk->d_consumer);
  G_MIRROR_DEBUG(1, "Kernel dump will go to %s.", disk_name(disk));
}

// Entry point for I/O on the provider. Reads, writes and deletes are queued for the worker; a
// kernel dump query is answered directly and anything else fails with EOPNOTSUPP. New requests
// keep a bio_pflags of 0, and that value makes the worker treat them as new.
void g_mirror_start(struct bio *bp) {
  auto *sc = static_cast<struct g_mirror_softc *>(bp->bio_to->geom->softc);
  // A device going away takes no new work: its worker may be gone.
  if (sc == nullptr || destroying(sc)) {
    g_io_deliver(bp, ENXIO);
    return;
  }
  G_MIRROR_LOGREQ(3, bp, "Request received.");
  switch (bp->bio_cmd) {
    case BIO_READ:
    case BIO_WRITE:
    case BIO_DELETE:
      break;
    case BIO_GETATTR:
      if (strcmp(bp->bio_attribute, "GEOM::kerneldump") == 0) {
        g_mirror_kernel_dump(bp);
        return;
      }
      [[fallthrough]];
    default:
      g_io_deliver(bp, EOPNOTSUPP);
      return;
  }
  mtx_lock(&sc->sc_queue_mtx);
  bioq_disksort(&sc->sc_queue, bp);
  wakeup(sc);
  mtx_unlock(&sc->sc_queue_mtx);
}

// The count goes up before the request is issued, so g_mirror_is_busy sees the piece for as long
// as it is out. The worker lowers it when the piece comes back.
void send_piece(struct bio *cbp, struct g_consumer *cp) {
  cp->index++;
  G_MIRROR_LOGREQ(3, cbp, "Sending request.");
  g_io_request(cbp, cp);
}

// Ends a request that could not be started, keeping an error that was recorded earlier.
void fail_request(struct bio *bp, int error) {
  if (bp->bio_error == 0) bp->bio_error = error;
  g_io_deliver(bp, bp->bio_error);
}

// Walks the list in a ring, starting after from and coming back to it, so from itself is returned
// when it is the only ACTIVE disk. Null means that there is none. The disk given must be on the
// list.
struct g_mirror_disk *next_active(struct g_mirror_softc *sc, struct g_mirror_disk *from) {
  struct g_mirror_disk *disk = from;
  do {
    disk = decltype(sc->sc_disks)::next(disk);
    if (disk == nullptr) disk = sc->sc_disks.first();
    if (disk->d_state == G_MIRROR_DISK_STATE_ACTIVE) return disk;
  } while (disk != from);
  return from->d_state == G_MIRROR_DISK_STATE_ACTIVE ? from : nullptr;
}

// Round-robin choice: the hint names the disk for this read, and the next ACTIVE one becomes the
// new hint. With A, B and C active and no hint, the calls return A, B, C and then A again.
struct g_mirror_disk *g_mirror_get_disk(struct g_mirror_softc *sc) {
  struct g_mirror_disk *disk = sc->sc_hint != nullptr ? sc->sc_hint : sc->sc_disks.first();
  if (disk == nullptr) return nullptr;
  if (disk->d_state != G_MIRROR_DISK_STATE_ACTIVE) {
    disk = next_active(sc, disk);
    if (disk == nullptr) return nullptr;
  }
  sc->sc_hint = next_active(sc, disk);
  return disk;
}

// Picks the ACTIVE component whose last request took the least time. One that has not been chosen
// for a while is taken at once, so that its d_delay is measured afresh; otherwise a disk that was
// slow once would never be tried again. The test needs a difference of at least 2 in whole
// seconds.
struct g_mirror_disk *choose_load(struct g_mirror_softc *sc) {
  struct bintime now;
  binuptime(&now);
  struct g_mirror_disk *best = nullptr;
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) {
    if (disk->d_state != G_MIRROR_DISK_STATE_ACTIVE) continue;
    if (now.sec - disk->d_last_used.sec > 1) {
      best = disk;
      break;
    }
    if (best == nullptr || bintime_less(disk->d_delay, best->d_delay)) best = disk;
  }
  if (best != nullptr) best->d_last_used = now;
  return best;
}

void read_one(struct g_mirror_softc *sc, struct bio *bp, struct g_mirror_disk *disk) {
  if (disk == nullptr) {
    fail_request(bp, ENXIO);
    return;
  }
  // The clone records bp as its parent, and the worker uses that to find the request when the
  // piece returns.
  struct bio *cbp = g_clone_bio(bp);
  if (cbp == nullptr) {
    fail_request(bp, ENOMEM);
    return;
  }
  cbp->bio_done = g_mirror_done;
  cbp->bio_caller1 = disk;
  send_piece(cbp, disk->d_consumer);
}

// Divides a large read over the ACTIVE components in whole sectors. Requests no longer than
// sc_slice go to a single disk, since dividing them would not pay. The pieces are built first and
// sent afterwards, so a failed clone can be undone with nothing in flight.
void read_split(struct g_mirror_softc *sc, struct bio *bp) {
  u_int ndisks = g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE);
  if (bp->bio_length <= static_cast<off_t>(sc->sc_slice) || ndisks == 0) {
    read_one(sc, bp, g_mirror_get_disk(sc));
    return;
  }
  off_t slice = (bp->bio_length + ndisks - 1) / ndisks;
  // Rounds the share up to a sector multiple. For 131072 bytes on 3 disks with 512-byte sectors,
  // the share is first 43691 and then 44032, giving pieces of 44032, 44032 and 43008. Because of
  // the rounding, a small read can run out before the last disk, which is why the loop skips disks
  // once left is 0.
  slice = (slice + sc->sc_sectorsize - 1) / sc->sc_sectorsize * sc->sc_sectorsize;
  struct bio_queue_head pieces;
  bioq_init(&pieces);
  off_t left = bp->bio_length, off = 0;
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) {
    if (disk->d_state != G_MIRROR_DISK_STATE_ACTIVE || left == 0) continue;
    struct bio *cbp = g_clone_bio(bp);
    if (cbp == nullptr) {
      while ((cbp = bioq_takefirst(&pieces)) != nullptr) g_destroy_bio(cbp);
      // The clones raised the parent's child count and have just been destroyed, so it is reset
      // before the parent is delivered.
      bp->bio_children = 0;
      fail_request(bp, ENOMEM);
      return;
    }
    cbp->bio_offset = bp->bio_offset + off;
    cbp->bio_data = bp->bio_data + off;
    cbp->bio_length = left < slice ? left : slice;
    cbp->bio_done = g_mirror_done;
    cbp->bio_caller1 = disk;
    left -= cbp->bio_length;
    off += cbp->bio_length;
    bioq_insert_tail(&pieces, cbp);
  }
  struct bio *cbp;
  while ((cbp = bioq_takefirst(&pieces)) != nullptr)
    send_piece(cbp, static_cast<struct g_mirror_disk *>(cbp->bio_caller1)->d_consumer);
}

// Tells whether a write touches a chunk that is being copied. Letting it through could lose it:
// the chunk may have been read before the write, and its old data would then be written over the
// new on the component being rebuilt.
bool g_mirror_sync_collision(struct g_mirror_softc *sc, struct bio *bp) {
  if (sc->sc_sync_ndisks == 0) return false;
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) {
    if (disk->d_state != G_MIRROR_DISK_STATE_SYNCHRONIZING || disk->d_sync.ds_bios == nullptr) continue;
    for (u_int i = 0; i < sync_slots(); i++) {
      struct bio *sbp = disk->d_sync.ds_bios[i];
      if (sbp != nullptr && overlap(bp->bio_offset, bp->bio_length, sbp->bio_offset, sbp->bio_length))
        return true;
    }
  }
  return false;
}

// The opposite check, for a chunk about to be read against the writes in flight. Reading during
// such a write could return data from a component that has not received it yet.
bool g_mirror_regular_collision(struct g_mirror_softc *sc, struct bio *sbp) {
  if (sc->sc_sync_ndisks == 0) return false;
  for (struct bio *bp : iterate(sc->sc_inflight.queue))
    if (overlap(bp->bio_offset, bp->bio_length, sbp->bio_offset, sbp->bio_length)) return true;
  return false;
}

void g_mirror_regular_delay(struct g_mirror_softc *sc, struct bio *bp) {
  G_MIRROR_LOGREQ(2, bp, "Delaying request.");
  // Inserting at the head stores the delayed writes newest first. g_mirror_regular_release walks
  // the list in that order and puts each at the head of sc_queue, so they come out oldest first:
  // W1 then W2 are held as W2, W1 and are queued again as W1, W2.
  bioq_insert_head(&sc->sc_regular_delayed, bp);
}

void g_mirror_sync_delay(struct g_mirror_softc *sc, struct bio *bp) {
  G_MIRROR_LOGREQ(2, bp, "Delaying synchronization request.");
  bioq_insert_tail(&sc->sc_sync_delayed, bp);
}

// Puts delayed writes that no longer touch a chunk back on the main queue. They are not sent from
// here but go through register_write again, which repeats the collision check.
void g_mirror_regular_release(struct g_mirror_softc *sc) {
  for (struct bio *bp = bioq_first(&sc->sc_regular_delayed); bp != nullptr;) {
    struct bio *next = decltype(sc->sc_regular_delayed.queue)::next(bp);
    if (!g_mirror_sync_collision(sc, bp)) {
      bioq_remove(&sc->sc_regular_delayed, bp);
      G_MIRROR_LOGREQ(2, bp, "Releasing delayed request (%p).", bp);
      mtx_lock(&sc->sc_queue_mtx);
      bioq_insert_head(&sc->sc_queue, bp);
      mtx_unlock(&sc->sc_queue_mtx);
    }
    bp = next;
  }
}

void g_mirror_sync_release(struct g_mirror_softc *sc) {
  for (struct bio *bp = bioq_first(&sc->sc_sync_delayed); bp != nullptr;) {
    struct bio *next = decltype(sc->sc_sync_delayed.queue)::next(bp);
    if (!g_mirror_regular_collision(sc, bp)) {
      bioq_remove(&sc->sc_sync_delayed, bp);
      G_MIRROR_LOGREQ(2, bp, "Releasing delayed synchronization request.");
      // Issued directly, without a new count in index: send_sync_read counted the chunk when it
      // was first held back. The consumer comes from bio_caller2, since a bio that has not been
      // issued has no bio_from yet.
      g_io_request(bp, static_cast<struct g_consumer *>(bp->bio_caller2));
    }
    bp = next;
  }
}

// Sends a write or delete to the components that need it. A write that meets a copy chunk is put
// aside before anything else happens. Otherwise the device is made dirty, the clones are built as
// a group and then sent, and the parent waits on sc_inflight until finish_write takes it off.
void register_write(struct g_mirror_softc *sc, struct bio *bp) {
  if (g_mirror_sync_collision(sc, bp)) {
    g_mirror_regular_delay(sc, bp);
    return;
  }
  if (sc->sc_idle)
    g_mirror_unidle(sc);
  else
    sc->sc_last_write = time_uptime;
  struct bio_queue_head pieces;
  bioq_init(&pieces);
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) {
    // A component being rebuilt gets the write if it starts below ds_offset, where data has been
    // copied already or is being copied. A write starting at or above it is skipped, as the copy
    // will read the new data later. One that straddles the position is sent whole, and its upper
    // part is copied again.
    bool target = disk->d_state == G_MIRROR_DISK_STATE_ACTIVE ||
                  (disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING &&
                   disk->d_sync.ds_offset > static_cast<uint64_t>(bp->bio_offset));
    if (!target) continue;
    struct bio *cbp = g_clone_bio(bp);
    if (cbp == nullptr) {
      while ((cbp = bioq_takefirst(&pieces)) != nullptr) g_destroy_bio(cbp);
      bp->bio_children = 0;
      fail_request(bp, ENOMEM);
      return;
    }
    cbp->bio_done = g_mirror_done;
    cbp->bio_caller1 = disk;
    bioq_insert_tail(&pieces, cbp);
  }
  // With no component to write to, the request would wait for ever.
  if (bioq_first(&pieces) == nullptr) {
    fail_request(bp, ENXIO);
    return;
  }
  struct bio *cbp;
  while ((cbp = bioq_takefirst(&pieces)) != nullptr) {
    sc->sc_writes++;
    send_piece(cbp, static_cast<struct g_mirror_disk *>(cbp->bio_caller1)->d_consumer);
  }
  // The pieces are already out, yet their completions wait in sc_queue for this same thread. The
  // parent is therefore on sc_inflight before finish_write can try to remove it.
  bioq_insert_tail(&sc->sc_inflight, bp);
  // The syncid is raised with the first write after a component was lost or left out. Until then
  // the absent component still holds the same data and could return without a copy; from this
  // write on, its lower syncid shows that it is behind.
  if (sc->sc_bump_id & G_MIRROR_BUMP_SYNCID) {
    sc->sc_bump_id &= ~G_MIRROR_BUMP_SYNCID;
    g_mirror_bump_syncid(sc);
  }
}

// Decides how a new request is carried out. Whatever is not a read goes to register_write, and
// g_mirror_start lets through only writes and deletes besides reads. Reads need at least one
// ACTIVE component, since a STALE or SYNCHRONIZING one may hold old data.
void g_mirror_register_request(struct g_mirror_softc *sc, struct bio *bp) {
  if (bp->bio_cmd != BIO_READ) {
    register_write(sc, bp);
    return;
  }
  if (g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) == 0) {
    fail_request(bp, ENXIO);
    return;
  }
  switch (sc->sc_balance) {
    // The list is kept in falling order of priority, so the first ACTIVE disk is the preferred
    // one.
    case G_MIRROR_BALANCE_PREFER: {
      struct g_mirror_disk *first = nullptr;
      for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
        if (disk->d_state == G_MIRROR_DISK_STATE_ACTIVE) {
          first = disk;
          break;
        }
      read_one(sc, bp, first);
      return;
    }
    case G_MIRROR_BALANCE_LOAD:
      read_one(sc, bp, choose_load(sc));
      return;
    case G_MIRROR_BALANCE_SPLIT:
      read_split(sc, bp);
      return;
    default:  // round-robin, and "none" and unknown values read round-robin too
      read_one(sc, bp, g_mirror_get_disk(sc));
      return;
  }
}

void finish_write(struct g_mirror_softc *sc, struct bio *pbp) {
  bioq_remove(&sc->sc_inflight, pbp);
  // This write may have been what held back a copy chunk, so the chunks are looked at again after
  // it has left sc_inflight. The collision check would still find it if the order were reversed.
  g_mirror_sync_release(sc);
  g_io_deliver(pbp, pbp->bio_error);
}

// Handles a piece that came back from a component and finishes its parent when the last one is in.
// A write succeeds if at least one component took it, because failed pieces are taken out of both
// counts. A read that failed is tried again as a whole while other ACTIVE components remain.
void g_mirror_regular_request(struct g_mirror_softc *sc, struct bio *cbp) {
  struct bio *pbp = cbp->bio_parent;
  struct g_consumer *cp = cbp->bio_from;
  auto *disk = static_cast<struct g_mirror_disk *>(cp->g_private);
  cp->index--;
  bool write = pbp->bio_cmd == BIO_WRITE || pbp->bio_cmd == BIO_DELETE;
  if (write) sc->sc_writes--;
  // The disk was removed while this piece was out. Its consumer was kept for such pieces and is
  // destroyed when the last has returned; the data itself is still good for the parent.
  if (disk == nullptr) {
    g_topology_lock();
    g_mirror_kill_consumer(sc, cp);
    g_topology_unlock();
  } else if (sc->sc_balance == G_MIRROR_BALANCE_LOAD) {
    // The service time of the piece, now minus the time it was issued, is what choose_load
    // compares.
    binuptime(&disk->d_delay);
    bintime_sub(&disk->d_delay, &cbp->bio_t0);
  }
  pbp->bio_inbed++;
  if (cbp->bio_error == 0 && pbp->bio_error == 0) {
    G_MIRROR_LOGREQ(3, cbp, "Request delivered.");
    g_destroy_bio(cbp);
    if (pbp->bio_children == pbp->bio_inbed) {
      G_MIRROR_LOGREQ(3, pbp, "Request delivered.");
      pbp->bio_completed = pbp->bio_length;
      if (write) {
        finish_write(sc, pbp);
      } else {
        g_io_deliver(pbp, pbp->bio_error);
      }
    }
    return;
  }
  if (cbp->bio_error != 0) {
    if (pbp->bio_error == 0) pbp->bio_error = cbp->bio_error;
    if (disk != nullptr) {
      if ((disk->d_flags & G_MIRROR_DISK_FLAG_BROKEN) == 0) {
        disk->d_flags |= G_MIRROR_DISK_FLAG_BROKEN;
        G_MIRROR_LOGREQ(0, cbp, "Request failed (error=%d).", cbp->bio_error);
      } else {
        G_MIRROR_LOGREQ(1, cbp, "Request failed (error=%d).", cbp->bio_error);
      }
      if (g_mirror_disconnect_on_failure && g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) > 1) {
        // The failed component may have missed data, so the survivors move to a higher genid once
        // it has been disconnected. The disk pointer stays usable here, as the event is handled
        // later by this same thread.
        sc->sc_bump_id |= G_MIRROR_BUMP_GENID;
        g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DISCONNECTED, G_MIRROR_EVENT_DONTWAIT);
      }
    }
    if (write) {
      // Example with two components: the first fails, so inbed goes from 1 to 0 and children from
      // 2 to 1. The second succeeds, inbed becomes 1 and equals children, and the write completes
      // without error. If both fail, children reaches 0 and the recorded error is delivered.
      pbp->bio_inbed--;
      pbp->bio_children--;
    }
  }
  g_destroy_bio(cbp);
  if (!write) {
    // A split read waits for its other pieces even after a failure, since they still write into
    // the parent's buffer.
    if (pbp->bio_children != pbp->bio_inbed) return;
    // Failed on the last ACTIVE component: the caller sees the error.
    if (g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) <= 1) {
      g_io_deliver(pbp, pbp->bio_error);
      return;
    }
    // The request goes back to the queue as if new: the counts restart at 0 and the cleared
    // bio_pflags sends it to g_mirror_register_request. Events are handled before requests, so
    // when the failing disk was sent a DISCONNECTED event it is gone before the read is
    // distributed again.
    pbp->bio_error = 0;
    pbp->bio_children = 0;
    pbp->bio_inbed = 0;
    pbp->bio_pflags = 0;
    mtx_lock(&sc->sc_queue_mtx);
    bioq_disksort(&sc->sc_queue, pbp);
    wakeup(sc);
    mtx_unlock(&sc->sc_queue_mtx);
    return;
  }
  if (pbp->bio_children == 0) {
    finish_write(sc, pbp);
    return;
  }
  if (pbp->bio_inbed < pbp->bio_children) return;
  // Some component has the data, so the error left by a failed piece is dropped before delivery.
  pbp->bio_error = 0;
  pbp->bio_completed = pbp->bio_length;
  finish_write(sc, pbp);
}

// Synchronisation

off_t sync_length(struct g_mirror_softc *sc, uint64_t offset) {
  uint64_t left = static_cast<uint64_t>(sc->sc_mediasize) - offset;
  return static_cast<off_t>(left < G_MIRROR_SYNC_CHUNK ? left : G_MIRROR_SYNC_CHUNK);
}

// Sends a chunk's read from the synchronisation consumer, held back while
// it overlaps a regular write in flight.
void send_sync_read(struct g_mirror_softc *sc, struct g_mirror_disk *disk, struct bio *bp) {
  struct g_consumer *cp = disk->d_sync.ds_consumer;
  // Remembered in the bio because a chunk may be held back before it is issued;
  // g_mirror_sync_release and g_mirror_sync_stop both need the consumer then.
  bp->bio_caller2 = cp;
  G_MIRROR_LOGREQ(3, bp, "Sending synchronization request.");
  cp->index++;
  if (g_mirror_regular_collision(sc, bp))
    g_mirror_sync_delay(sc, bp);
  else
    g_io_request(bp, cp);
}

// Assigns the next uncopied range to the bio and moves ds_offset past it, so two slots never get
// the same range. With chunk size C and two slots starting at 0, slot 0 reads from 0, slot 1 from
// C, and ds_offset ends at 2C.
void prepare_sync_read(struct g_mirror_softc *sc, struct g_mirror_disk *disk, struct bio *bp) {
  bp->bio_cmd = BIO_READ;
  bp->bio_offset = static_cast<off_t>(disk->d_sync.ds_offset);
  bp->bio_length = sync_length(sc, disk->d_sync.ds_offset);
  disk->d_sync.ds_offset += static_cast<uint64_t>(bp->bio_length);
  bp->bio_done = g_mirror_sync_done;
  bp->bio_to = sc->sc_provider;
}

// Starts a copy onto a component. Chunks are read through a consumer on the device's own provider,
// so they are queued and balanced like other reads, and are then written straight to the
// component. Nothing happens when a copy is already running or the provider does not exist yet;
// g_mirror_launch_provider calls this again in the latter case.
void g_mirror_sync_start(struct g_mirror_disk *disk) {
  struct g_mirror_softc *sc = disk->d_softc;
  if (disk->d_sync.ds_consumer != nullptr || sc->sc_provider == nullptr) return;
  // Opening the device's own provider comes back into g_mirror_access, so sc_lock is let go around
  // it. The error is acted on only after the lock has been taken again.
  sx_xunlock(&sc->sc_lock);
  g_topology_lock();
  struct g_consumer *cp = g_new_consumer(sc->sc_sync_geom);
  int error = g_attach(cp, sc->sc_provider);
  if (error == 0) {
    error = g_access(cp, 1, 0, 0);
    if (error != 0) g_detach(cp);
  }
  if (error != 0) g_destroy_consumer(cp);
  g_topology_unlock();
  sx_xlock(&sc->sc_lock);
  if (error != 0) return;
  G_MIRROR_DEBUG(0, "Device %s: rebuilding provider %s.", device_name(sc), disk_name(disk));
  disk->d_flags |= G_MIRROR_DISK_FLAG_DIRTY;
  cp->g_private = disk;
  cp->index = 0;
  disk->d_sync.ds_consumer = cp;
  // A copy that stopped may not have written the chunks it had out: it
  // starts again where everything below is copied.
  disk->d_sync.ds_offset = disk->d_sync.ds_offset_done;
  disk->d_sync.ds_bios =
      static_cast<struct bio **>(malloc(sizeof(struct bio *) * sync_slots(), M_MIRROR, M_WAITOK | M_ZERO));
  for (u_int i = 0; i < sync_slots(); i++) {
    if (disk->d_sync.ds_offset >= static_cast<uint64_t>(sc->sc_mediasize)) break;
    struct bio *bp = g_alloc_bio();
    bp->bio_data = static_cast<char *>(malloc(G_MIRROR_SYNC_CHUNK, M_MIRROR, M_WAITOK));
    // The slot number travels in the bio, so that free_sync_bio can find the array entry without a
    // search.
    bp->bio_caller1 = reinterpret_cast<void *>(static_cast<uintptr_t>(i));
    prepare_sync_read(sc, disk, bp);
    disk->d_sync.ds_bios[i] = bp;
    disk->d_sync.ds_inflight++;
  }
  // Raised before the reads are sent: with sc_sync_ndisks at 0, g_mirror_regular_collision would
  // report no overlap and a chunk could be read in the middle of a write.
  sc->sc_sync_ndisks++;
  for (u_int i = 0; i < sync_slots(); i++)
    if (disk->d_sync.ds_bios[i] != nullptr) send_sync_read(sc, disk, disk->d_sync.ds_bios[i]);
  // This happens when the saved offset already lies at the end of the device. No chunk will ever
  // come back to report the end, so the activation is sent from here.
  if (disk->d_sync.ds_inflight == 0)  // nothing left to copy
    g_mirror_event_send(disk, G_MIRROR_DISK_STATE_ACTIVE, G_MIRROR_EVENT_DONTWAIT);
}

// Ends a copy, with type 0 for finished and other values for broken off. Chunks still out are not
// waited for: once ds_bios is null, g_mirror_sync_request frees them when they return. Without a
// synchronisation consumer there is nothing to do, so a second call has no effect. sc_lock is
// dropped and retaken, so callers must expect changes.
void g_mirror_sync_stop(struct g_mirror_disk *disk, int type) {
  struct g_mirror_softc *sc = disk->d_softc;
  struct g_consumer *cp = disk->d_sync.ds_consumer;
  if (cp == nullptr) return;
  G_MIRROR_DEBUG(0, type == 0 ? "Device %s: rebuilding provider %s finished." : "Device %s: rebuilding provider %s stopped.",
                 device_name(sc), disk_name(disk));
  free(disk->d_sync.ds_bios, M_MIRROR);
  disk->d_sync.ds_bios = nullptr;
  disk->d_sync.ds_consumer = nullptr;
  disk->d_sync.ds_inflight = 0;
  disk->d_flags &= ~G_MIRROR_DISK_FLAG_DIRTY;
  sc->sc_sync_ndisks--;
  // Chunks held back are released with the rest once they come back.
  for (struct bio *bp = bioq_first(&sc->sc_sync_delayed); bp != nullptr;) {
    struct bio *next = decltype(sc->sc_sync_delayed.queue)::next(bp);
    if (bp->bio_caller2 == cp) {
      bioq_remove(&sc->sc_sync_delayed, bp);
      // A chunk held back was counted but never issued, so no completion will lower the count.
      // Without this the consumer would look busy for ever.
      cp->index--;
      free(bp->bio_data, M_MIRROR);
      g_destroy_bio(bp);
    }
    bp = next;
  }
  sx_xunlock(&sc->sc_lock);
  g_topology_lock();
  g_mirror_kill_consumer(sc, cp);
  g_topology_unlock();
  sx_xlock(&sc->sc_lock);
}

// Releases a chunk's buffer and bio and clears its slot, so that later collision checks and the
// progress scan do not read freed memory. The slot is cleared only if it still holds this bio.
void free_sync_bio(struct g_mirror_disk *disk, struct bio *bp) {
  if (disk != nullptr && disk->d_sync.ds_bios != nullptr) {
    auto slot = reinterpret_cast<uintptr_t>(bp->bio_caller1);
    if (slot < sync_slots() && disk->d_sync.ds_bios[slot] == bp) disk->d_sync.ds_bios[slot] = nullptr;
  }
  free(bp->bio_data, M_MIRROR);
  g_destroy_bio(bp);
}

// A chunk that could not be read or written ends the rebuild: the component is sent a DISCONNECTED
// event, and its destruction stops the copy.
void sync_failed(struct g_mirror_softc *sc, struct g_mirror_disk *disk, struct bio *bp) {
  G_MIRROR_LOGREQ(0, bp, "Synchronization request failed (error=%d).", bp->bio_error);
  free_sync_bio(disk, bp);
  if (disk->d_sync.ds_inflight > 0) disk->d_sync.ds_inflight--;
  sc->sc_bump_id |= G_MIRROR_BUMP_GENID;
  g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DISCONNECTED, G_MIRROR_EVENT_DONTWAIT);
}

// Drives a chunk through its two halves. A finished read is turned into a write of the same bio
// and buffer to the component. A finished write frees the slot for the next range, or retires it
// when nothing is left. The last slot to retire sends the ACTIVE event.
void g_mirror_sync_request(struct g_mirror_softc *sc, struct bio *bp) {
  struct g_consumer *cp = bp->bio_from;
  auto *disk = static_cast<struct g_mirror_disk *>(cp->g_private);
  cp->index--;
  // The consumer has lost its disk, so the chunk's memory is released and the consumer given
  // another chance to be destroyed.
  if (disk == nullptr) {
    sx_xunlock(&sc->sc_lock);
    g_topology_lock();
    g_mirror_kill_consumer(sc, cp);
    g_topology_unlock();
    free(bp->bio_data, M_MIRROR);
    g_destroy_bio(bp);
    sx_xlock(&sc->sc_lock);
    return;
  }
  // A copy stopped meanwhile: what comes back is only released.
  if (disk->d_sync.ds_bios == nullptr || disk->d_state != G_MIRROR_DISK_STATE_SYNCHRONIZING) {
    free(bp->bio_data, M_MIRROR);
    g_destroy_bio(bp);
    return;
  }
  if (bp->bio_cmd == BIO_READ) {
    if (bp->bio_error != 0) {
      sync_failed(sc, disk, bp);
      return;
    }
    G_MIRROR_LOGREQ(3, bp, "Synchronization request half-finished.");
    off_t offset = bp->bio_offset, length = bp->bio_length;
    bp->bio_cmd = BIO_WRITE;
    bp->bio_pflags = 0;
    bp->bio_offset = offset;
    bp->bio_length = length;
    bp->bio_done = g_mirror_sync_done;
    // From here on the chunk belongs to the component's own consumer and is counted there, so that
    // consumer is not destroyed while the write is out.
    disk->d_consumer->index++;
    g_io_request(bp, disk->d_consumer);
    return;
  }
  if (bp->bio_error != 0) {
    sync_failed(sc, disk, bp);
    return;
  }
  G_MIRROR_LOGREQ(3, bp, "Synchronization request finished.");
  // ds_offset shows what has been handed out, not what is finished. Reaching the end means there
  // is no new range for this slot, while others may still be out. Hence the activation waits for
  // ds_inflight to reach 0.
  if (disk->d_sync.ds_offset >= static_cast<uint64_t>(sc->sc_mediasize) || destroying(sc)) {
    free_sync_bio(disk, bp);
    disk->d_sync.ds_inflight--;
    if (disk->d_sync.ds_inflight == 0 && disk->d_sync.ds_consumer != nullptr && !destroying(sc)) {
      disk->d_sync.ds_offset_done = static_cast<uint64_t>(sc->sc_mediasize);
      g_mirror_event_send(disk, G_MIRROR_DISK_STATE_ACTIVE, G_MIRROR_EVENT_DONTWAIT);
    }
    return;
  }
  void *slot = bp->bio_caller1;
  char *data = bp->bio_data;
  // The bio is used again for a new read, so everything left from the write is wiped except the
  // slot number and the buffer, which were saved above.
  bzero(bp, sizeof *bp);
  bp->bio_caller1 = slot;
  bp->bio_data = data;
  prepare_sync_read(sc, disk, bp);
  send_sync_read(sc, disk, bp);
  // The chunk's slot now covers a new range, so writes that were waiting for the old one can go.
  g_mirror_regular_release(sc);
  // Progress: everything below the lowest chunk still out is copied.
  uint64_t low = static_cast<uint64_t>(sc->sc_mediasize);
  for (u_int i = 0; i < sync_slots(); i++) {
    struct bio *sbp = disk->d_sync.ds_bios[i];
    if (sbp != nullptr && static_cast<uint64_t>(sbp->bio_offset) < low) low = static_cast<uint64_t>(sbp->bio_offset);
  }
  // The position is written to the component only after it has moved by more than
  // G_MIRROR_SYNC_SAVE. Each save costs a metadata write, and an interrupted copy repeats at most
  // what was done since the last one.
  if (disk->d_sync.ds_offset_done + G_MIRROR_SYNC_SAVE < low) {
    disk->d_sync.ds_offset_done = low;
    g_mirror_update_metadata(disk);
  }
}

// States

u_int g_mirror_determine_state(struct g_mirror_disk *disk) {
  struct g_mirror_softc *sc = disk->d_softc;
  u_int state;
  // Without automatic synchronisation a disk that is behind stays STALE, unless a rebuild was
  // asked for with the FORCE_SYNC flag.
  auto sync_or_stale = [&]() {
    if ((sc->sc_flags & G_MIRROR_DEVICE_FLAG_NOAUTOSYNC) == 0 || (disk->d_flags & G_MIRROR_DISK_FLAG_FORCE_SYNC))
      return static_cast<u_int>(G_MIRROR_DISK_STATE_SYNCHRONIZING);
    return static_cast<u_int>(G_MIRROR_DISK_STATE_STALE);
  };
  if (sc->sc_syncid == disk->d_sync.ds_syncid) {
    state = (disk->d_flags & G_MIRROR_DISK_FLAG_SYNCHRONIZING) == 0 ? static_cast<u_int>(G_MIRROR_DISK_STATE_ACTIVE)
                                                                    : sync_or_stale();
  } else if (disk->d_sync.ds_syncid < sc->sc_syncid) {
    disk->d_flags |= G_MIRROR_DISK_FLAG_SYNCHRONIZING;
    // A saved position belongs to a copy made against an older syncid, so it no longer says which
    // data is current and the copy starts from the beginning.
    disk->d_sync.ds_offset = disk->d_sync.ds_start_offset;
    disk->d_sync.ds_offset_done = disk->d_sync.ds_start_offset;
    disk->d_sync.ds_syncid = sc->sc_syncid;
    state = sync_or_stale();
  } else {
    G_MIRROR_DEBUG(0,
                   "Device %s was started before the freshest disk (%s) arrives!! It will not be connected to the running device.",
                   device_name(sc), disk_name(disk));
    g_mirror_destroy_disk(disk);
    return G_MIRROR_DISK_STATE_NONE;
  }
  G_MIRROR_DEBUG(3, "State for %s disk: %s.", disk_name(disk), disk_state_name(state));
  return state;
}

// Lets the system go on to mount its root. Clearing the pointer makes further calls harmless, and
// several paths make them.
void release_rootmount(struct g_mirror_softc *sc) {
  if (sc->sc_rootmount == nullptr) return;
  G_MIRROR_DEBUG(1, "root_mount_rel[%u] %p", __LINE__, sc->sc_rootmount);
  root_mount_rel(sc->sc_rootmount);
  sc->sc_rootmount = nullptr;
}

// Moves the device on after a disk event, or with force after the start timeout. A STARTING device
// waits for its full number of components unless forced, then settles which of them hold the
// current data and becomes RUNNING. A RUNNING device creates its provider when it has an ACTIVE
// disk and no NEW ones, and is marked for destruction when it has neither.
void g_mirror_update_device(struct g_mirror_softc *sc, bool force) {
  switch (sc->sc_state) {
    case G_MIRROR_DEVICE_STATE_STARTING: {
      u_int ndisks = g_mirror_ndisks(sc, -1);
      if (ndisks != sc->sc_ndisks) {
        if (ndisks == 0) {
          // The timeout must not fire on a device that is being given up. The worker sees the
          // DESTROY flag after this event and takes the device down.
          callout_drain(&sc->sc_callout);
          sc->sc_flags |= G_MIRROR_DEVICE_FLAG_DESTROY;
          release_rootmount(sc);
          return;
        }
        if (!force) return;
      } else if (!force) {
        callout_drain(&sc->sc_callout);
      }
      if (force) {
        // If each component present was in the middle of being rebuilt, none holds complete data,
        // so the device is given up and not started from a partial copy.
        bool all_sync = true;
        for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
          if ((disk->d_flags & G_MIRROR_DISK_FLAG_SYNCHRONIZING) == 0) all_sync = false;
        if (all_sync) {
          sc->sc_flags |= G_MIRROR_DEVICE_FLAG_DESTROY;
          release_rootmount(sc);
          return;
        }
      }
      uint32_t genid = 0;
      for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
        if (disk->d_genid > genid) genid = disk->d_genid;
      // The highest genid wins. Components below it were thrown out after a failure, and they are
      // dropped here before the syncids are compared.
      sc->sc_genid = genid;
      for (struct g_mirror_disk *disk = sc->sc_disks.first(); disk != nullptr;) {
        struct g_mirror_disk *next = decltype(sc->sc_disks)::next(disk);
        if (disk->d_genid < genid) {
          G_MIRROR_DEBUG(0, "Component %s (device %s) broken, skipping.", disk_name(disk), device_name(sc));
          g_mirror_destroy_disk(disk);
        }
        disk = next;
      }
      uint32_t syncid = 0;
      for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
        if (disk->d_sync.ds_syncid > syncid) syncid = disk->d_sync.ds_syncid;
      u_int count = 0, dirty = 0;
      struct g_mirror_disk *master = nullptr;
      for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) {
        if (disk->d_sync.ds_syncid != syncid || (disk->d_flags & G_MIRROR_DISK_FLAG_SYNCHRONIZING)) continue;
        count++;
        if (disk->d_flags & G_MIRROR_DISK_FLAG_DIRTY) {
          dirty++;
          if (master == nullptr || disk->d_priority > master->d_priority) master = disk;
        }
      }
      // After a crash the components that hold the newest syncid may differ. If they are all
      // dirty, none is better than another, so the one with the highest priority becomes the
      // master and the rest get syncid 0. For two dirty disks with syncid 5 and priorities 0 and
      // 10, the second stays at 5 and the first is copied from it.
      if (count > 0 && dirty == count) {
        G_MIRROR_DEBUG(1, "Using disk %s (device %s) as a master disk for synchronization.", disk_name(master),
                       device_name(sc));
        for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
          if (disk != master) disk->d_sync.ds_syncid = 0;
      } else if (dirty > 0) {
        for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
          if (disk->d_sync.ds_syncid == syncid && (disk->d_flags & G_MIRROR_DISK_FLAG_DIRTY) &&
              (disk->d_flags & G_MIRROR_DISK_FLAG_SYNCHRONIZING) == 0)
            disk->d_sync.ds_syncid = 0;
      }
      sc->sc_hint = nullptr;
      sc->sc_syncid = syncid;
      // The device starts without some component. Raising the syncid at the first write makes that
      // component count as behind if it turns up later.
      if (force) sc->sc_bump_id |= G_MIRROR_BUMP_SYNCID;
      G_MIRROR_DEBUG(1, "Device %s state changed from %s to %s.", device_name(sc), device_state_name(sc->sc_state),
                     device_state_name(G_MIRROR_DEVICE_STATE_RUNNING));
      // Set before the states are determined and sent, since g_mirror_update_disk behaves
      // differently while the device is STARTING.
      sc->sc_state = G_MIRROR_DEVICE_STATE_RUNNING;
      for (struct g_mirror_disk *disk = sc->sc_disks.first(); disk != nullptr;) {
        struct g_mirror_disk *next = decltype(sc->sc_disks)::next(disk);
        u_int state = g_mirror_determine_state(disk);
        // NONE means that the disk has been freed, so no event may name it.
        if (state != G_MIRROR_DISK_STATE_NONE) {
          g_mirror_event_send(disk, static_cast<int>(state), G_MIRROR_EVENT_DONTWAIT);
          if (state == G_MIRROR_DISK_STATE_STALE) sc->sc_bump_id |= G_MIRROR_BUMP_SYNCID;
        }
        disk = next;
      }
      break;
    }
    case G_MIRROR_DEVICE_STATE_RUNNING:
      if (g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) == 0 && g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_NEW) == 0) {
        if (sc->sc_provider != nullptr) g_mirror_destroy_provider(sc);
        sc->sc_flags |= G_MIRROR_DEVICE_FLAG_DESTROY;
        break;
      }
      // While a disk is still NEW its state is undecided, so the provider waits until the pending
      // events have been handled.
      if (g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) > 0 && g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_NEW) == 0) {
        if (sc->sc_provider == nullptr) g_mirror_launch_provider(sc);
        release_rootmount(sc);
      }
      // Done after the failed disk has left the list, so that it does not receive the new genid.
      if (sc->sc_bump_id & G_MIRROR_BUMP_GENID) {
        sc->sc_bump_id &= ~G_MIRROR_BUMP_GENID;
        g_mirror_bump_genid(sc);
      }
      break;
  }
}

// Keeps the list in falling order of priority, a newcomer going in front of its equals: into 10, 5
// a second disk with 5 is inserted between the two.
void insert_by_priority(struct g_mirror_softc *sc, struct g_mirror_disk *disk) {
  struct g_mirror_disk *last = nullptr;
  for (struct g_mirror_disk *d : iterate(sc->sc_disks)) {
    if (d->d_priority <= disk->d_priority) {
      decltype(sc->sc_disks)::insert_before(d, disk);
      return;
    }
    last = d;
  }
  if (last == nullptr)
    sc->sc_disks.insert_head(disk);
  else
    decltype(sc->sc_disks)::insert_after(last, disk);
}

void change_state(struct g_mirror_disk *disk, u_int state) {
  G_MIRROR_DEBUG(1, "Disk %s state changed from %s to %s (device %s).", disk_name(disk),
                 disk_state_name(disk->d_state), disk_state_name(state), device_name(disk->d_softc));
  disk->d_state = state;
}

// Carries out one disk transition in the worker. NEW on a running device goes round the loop again
// with the state that g_mirror_determine_state picks. DISCONNECTED and a successful DESTROY free
// the disk. A nonzero result means that the change was not made, and the worker then skips the
// device update.
int g_mirror_update_disk(struct g_mirror_disk *disk, u_int state) {
  struct g_mirror_softc *sc = disk->d_softc;
  for (;;) {
    G_MIRROR_DEBUG(3, "Changing disk %s state from %s to %s.", disk_name(disk), disk_state_name(disk->d_state),
                   disk_state_name(state));
    switch (state) {
      case G_MIRROR_DISK_STATE_NEW:
        insert_by_priority(sc, disk);
        change_state(disk, state);
        G_MIRROR_DEBUG(0, "Device %s: provider %s detected.", device_name(sc), disk_name(disk));
        if (sc->sc_state != G_MIRROR_DEVICE_STATE_RUNNING) return 0;
        state = g_mirror_determine_state(disk);
        if (state == G_MIRROR_DISK_STATE_NONE) return 0;
        continue;
      case G_MIRROR_DISK_STATE_ACTIVE:
        if (disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING) {
          // Both flags are cleared before the metadata is written below; a record that still said
          // SYNCHRONIZING would cause another copy at the next start.
          disk->d_flags &= ~(G_MIRROR_DISK_FLAG_SYNCHRONIZING | G_MIRROR_DISK_FLAG_FORCE_SYNC);
          g_mirror_sync_stop(disk, 0);
        }
        change_state(disk, state);
        disk->d_sync.ds_offset = sc->sc_start_offset;
        disk->d_sync.ds_offset_done = sc->sc_start_offset;
        // g_mirror_sync_stop has cleared the dirty flag, and it has to be set again if the device
        // is being written to.
        g_mirror_update_idle(sc, disk);
        g_mirror_update_metadata(disk);
        G_MIRROR_DEBUG(0, "Device %s: provider %s activated.", device_name(sc), disk_name(disk));
        return 0;
      case G_MIRROR_DISK_STATE_STALE:
        change_state(disk, state);
        disk->d_flags &= ~G_MIRROR_DISK_FLAG_DIRTY;
        g_mirror_update_metadata(disk);
        G_MIRROR_DEBUG(0, "Device %s: provider %s is stale.", device_name(sc), disk_name(disk));
        return 0;
      case G_MIRROR_DISK_STATE_SYNCHRONIZING:
        if (disk->d_state == G_MIRROR_DISK_STATE_NEW) disk->d_flags &= ~G_MIRROR_DISK_FLAG_DIRTY;
        change_state(disk, state);
        // The copy reads through the provider. When that does not exist yet,
        // g_mirror_launch_provider starts the copy once it has been created.
        if (sc->sc_provider != nullptr) {
          g_mirror_sync_start(disk);
          g_mirror_update_metadata(disk);
        }
        return 0;
      case G_MIRROR_DISK_STATE_DISCONNECTED:
        // g_mirror_orphan asks for a syncid bump before it sends this event. A device that is
        // still starting has taken no writes the disk could have missed, so the request is
        // withdrawn.
        if (sc->sc_state == G_MIRROR_DEVICE_STATE_STARTING) sc->sc_bump_id &= ~G_MIRROR_BUMP_SYNCID;
        G_MIRROR_DEBUG(0, "Device %s: provider %s disconnected.", device_name(sc), disk_name(disk));
        g_mirror_destroy_disk(disk);
        return 0;
      case G_MIRROR_DISK_STATE_DESTROY: {
        // If the record cannot be cleared the disk stays a member, since it would otherwise join
        // again at the next taste.
        int error = g_mirror_clear_metadata(disk);
        if (error != 0) return error;
        G_MIRROR_DEBUG(0, "Device %s: provider %s destroyed.", device_name(sc), disk_name(disk));
        g_mirror_destroy_disk(disk);
        sc->sc_ndisks--;
        // The number of components is part of the record, and g_mirror_check_metadata compares it,
        // so the remaining disks are rewritten with the lower number.
        for (struct g_mirror_disk *d : iterate(sc->sc_disks)) g_mirror_update_metadata(d);
        return 0;
      }
      default:
        return EINVAL;
    }
  }
}

// The provider

void g_mirror_launch_provider(struct g_mirror_softc *sc) {
  g_topology_lock();
  struct g_provider *pp = g_new_providerf(sc->sc_geom, "mirror/%s", sc->sc_geom->name);
  pp->mediasize = sc->sc_mediasize;
  pp->sectorsize = sc->sc_sectorsize;
  // Set before the copies are started below, because g_mirror_sync_start returns at once while it
  // is null.
  sc->sc_provider = pp;
  g_error_provider(pp, 0);
  g_topology_unlock();
  G_MIRROR_DEBUG(0, "Device %s: provider %s launched.", device_name(sc), pp->name);
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
    if (disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING) g_mirror_sync_start(disk);
}

// Takes the provider away under its users. The error is set first, so that no new request arrives
// while the queue is emptied. Requests not yet started fail with ENXIO, and copies are stopped
// because their source is gone.
void g_mirror_destroy_provider(struct g_mirror_softc *sc) {
  struct g_provider *pp = sc->sc_provider;
  g_topology_lock();
  g_error_provider(pp, ENXIO);
  mtx_lock(&sc->sc_queue_mtx);
  struct bio_queue_head keep;
  bioq_init(&keep);
  struct bio *bp;
  // New requests fail; completions of pieces stay for the worker.
  while ((bp = bioq_takefirst(&sc->sc_queue)) != nullptr) {
    // Tagged bios are pieces or chunks coming back. The worker must still see them to lower its
    // counts, or the consumers would stay busy and the device could not be destroyed.
    if (bp->bio_pflags != 0) {
      bioq_insert_tail(&keep, bp);
      continue;
    }
    // Delivery runs the sender's completion code, so the queue mutex is let go around it.
    mtx_unlock(&sc->sc_queue_mtx);
    g_io_deliver(bp, ENXIO);
    mtx_lock(&sc->sc_queue_mtx);
  }
  while ((bp = bioq_takefirst(&keep)) != nullptr) bioq_insert_tail(&sc->sc_queue, bp);
  mtx_unlock(&sc->sc_queue_mtx);
  G_MIRROR_DEBUG(0, "Device %s: provider %s destroyed.", device_name(sc), pp->name);
  pp->flags |= G_PF_WITHER;
  g_orphan_provider(pp, ENXIO);
  sc->sc_provider = nullptr;
  g_topology_unlock();
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
    if (disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING) g_mirror_sync_stop(disk, 1);
}

void g_mirror_go(void *arg) {
  auto *sc = static_cast<struct g_mirror_softc *>(arg);
  G_MIRROR_DEBUG(0, "Force device %s start due to timeout.", device_name(sc));
  // Runs from the timer and leaves the work to the worker, which answers a device event by calling
  // g_mirror_update_device with force set.
  g_mirror_event_send(sc, 0, G_MIRROR_EVENT_DONTWAIT | G_MIRROR_EVENT_DEVICE);
}

// Destruction

bool g_mirror_can_destroy(struct g_mirror_softc *sc) {
  g_topology_assert();
  for (struct g_consumer *cp : iterate(sc->sc_geom->consumer))
    if (g_mirror_is_busy(sc, cp)) return false;
  for (struct g_consumer *cp : iterate(sc->sc_sync_geom->consumer))
    if (g_mirror_is_busy(sc, cp)) return false;
  G_MIRROR_DEBUG(2, "No I/O requests for %s, it can be destroyed.", device_name(sc));
  return true;
}

// Empties the event queue of a device that is going away, waking waiting senders with ECANCELED.
void free_event_queue(struct g_mirror_softc *sc) {
  mtx_lock(&sc->sc_events_mtx);
  struct g_mirror_event *ep;
  while ((ep = sc->sc_events.first()) != nullptr) {
    sc->sc_events.remove(ep);
    if (ep->e_flags & G_MIRROR_EVENT_DONTWAIT) {
      g_mirror_event_free(ep);
    } else {
      ep->e_error = ECANCELED;
      ep->e_flags |= G_MIRROR_EVENT_DONE;
      wakeup(ep);
    }
  }
  mtx_unlock(&sc->sc_events_mtx);
}

// Takes a device apart. It is entered with sc_lock held and destroys that lock, and the caller
// frees sc afterwards. The worker must have stopped, or be the caller itself. Disks are marked
// clean on the way out, so that the next start does not copy them.
void g_mirror_destroy_device(struct g_mirror_softc *sc) {
  if (sc->sc_provider != nullptr) g_mirror_destroy_provider(sc);
  for (struct g_mirror_disk *disk = sc->sc_disks.first(); disk != nullptr; disk = sc->sc_disks.first()) {
    disk->d_flags &= ~G_MIRROR_DISK_FLAG_DIRTY;
    g_mirror_update_metadata(disk);
    g_mirror_destroy_disk(disk);
  }
  free_event_queue(sc);
  callout_drain(&sc->sc_callout);
  struct g_geom *gp = sc->sc_geom;
  // g_mirror_start, g_mirror_access and the walks over the class's geoms test softc for null, and
  // so they leave a withering geom alone.
  gp->softc = nullptr;
  g_topology_lock();
  struct g_geom *sgp = sc->sc_sync_geom;
  for (struct g_consumer *cp = sgp->consumer.first(); cp != nullptr;) {
    struct g_consumer *next = decltype(sgp->consumer)::next(cp);
    g_mirror_disconnect_consumer(sc, cp);
    cp = next;
  }
  sgp->softc = nullptr;
  g_wither_geom(sgp, ENXIO);
  G_MIRROR_DEBUG(0, "Device %s destroyed.", gp->name);
  g_wither_geom(gp, ENXIO);
  g_topology_unlock();
  mtx_destroy(&sc->sc_queue_mtx);
  mtx_destroy(&sc->sc_events_mtx);
  sx_xunlock(&sc->sc_lock);
  sx_destroy(&sc->sc_lock);
}

// Called by the worker with DESTROY set, again and again until the I/O has drained; false means
// that it should go on serving the queue. True means that sc_lock has been released and sc may
// already be freed, so the worker must exit without touching it.
bool g_mirror_try_destroy(struct g_mirror_softc *sc) {
  release_rootmount(sc);
  g_topology_lock();
  bool can = g_mirror_can_destroy(sc);
  g_topology_unlock();
  if (!can) return false;
  // With WAIT set, a thread in g_mirror_destroy is sleeping and will free the device itself.
  // Clearing sc_worker is the signal it waits for, so this is the last use of sc here.
  if (sc->sc_flags & G_MIRROR_DEVICE_FLAG_WAIT) {
    sx_xunlock(&sc->sc_lock);
    wakeup(&sc->sc_worker);
    sc->sc_worker = nullptr;
  } else {
    g_mirror_destroy_device(sc);
    free(sc, M_MIRROR);
  }
  return true;
}

void worker_exit() {
  curthread->td_pflags &= ~TDP_GEOM;
  G_MIRROR_DEBUG(1, "Thread exiting.");
  kthread_exit(0);
}

// Serves one event or one bio per round, events first, so that a failed disk is off the list
// before further requests are distributed. sc_lock is held except during the sleep and inside
// calls that drop it.
void g_mirror_worker(void *arg) {
  auto *sc = static_cast<struct g_mirror_softc *>(arg);
  mtx_lock_spin(&sched_lock);
  sched_prio(curthread, PRIBIO);
  mtx_unlock_spin(&sched_lock);
  sx_xlock(&sc->sc_lock);
  for (;;) {
    mtx_lock(&sc->sc_events_mtx);
    struct g_mirror_event *ep = sc->sc_events.first();
    // The event leaves the list before it is handled, so a handler that destroys the disk cannot
    // cancel and free the event being worked on.
    if (ep != nullptr) sc->sc_events.remove(ep);
    mtx_unlock(&sc->sc_events_mtx);
    if (ep != nullptr) {
      int error = 0;
      if (ep->e_flags & G_MIRROR_EVENT_DEVICE) {
        g_mirror_update_device(sc, true);
      } else {
        error = g_mirror_update_disk(ep->e_disk, static_cast<u_int>(ep->e_state));
        if (error == 0) g_mirror_update_device(sc, false);
      }
      g_mirror_event_done(sc, ep, error);
      if (destroying(sc) && g_mirror_try_destroy(sc)) worker_exit();
      continue;
    }
    // The sleep below lasts until the components may be marked clean; 0 lets the worker sleep
    // until it is woken.
    int timeout = g_mirror_idle(sc, -1);
    mtx_lock(&sc->sc_queue_mtx);
    struct bio *bp = bioq_first(&sc->sc_queue);
    if (bp == nullptr) {
      mtx_unlock(&sc->sc_queue_mtx);
      // The queue mutex was let go because destruction takes other locks and destroys this one.
      // The queues are therefore checked again after it has been retaken.
      if (destroying(sc) && g_mirror_try_destroy(sc)) worker_exit();
      mtx_lock(&sc->sc_queue_mtx);
      // An event sent since the look above wakes us through this mutex.
      mtx_lock(&sc->sc_events_mtx);
      bool events = !sc->sc_events.empty();
      mtx_unlock(&sc->sc_events_mtx);
      if (events || bioq_first(&sc->sc_queue) != nullptr) {
        mtx_unlock(&sc->sc_queue_mtx);
        continue;
      }
      sx_xunlock(&sc->sc_lock);
      // PDROP leaves the queue mutex released after the sleep, so sc_lock is taken without it.
      msleep(sc, &sc->sc_queue_mtx, PRIBIO | PDROP, "m:w1", timeout * hz);
      sx_xlock(&sc->sc_lock);
      continue;
    }
    bioq_remove(&sc->sc_queue, bp);
    mtx_unlock(&sc->sc_queue_mtx);
    if (bp->bio_pflags == G_MIRROR_BIO_FLAG_REGULAR)
      g_mirror_regular_request(sc, bp);
    else if (bp->bio_pflags == G_MIRROR_BIO_FLAG_SYNC)
      g_mirror_sync_request(sc, bp);
    else
      g_mirror_register_request(sc, bp);
  }
}

// Class methods

void g_mirror_orphan(struct g_consumer *cp) {
  g_topology_assert();
  auto *disk = static_cast<struct g_mirror_disk *>(cp->g_private);
  if (disk == nullptr) return;
  disk->d_softc->sc_bump_id |= G_MIRROR_BUMP_SYNCID;
  g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DISCONNECTED, G_MIRROR_EVENT_DONTWAIT);
}

int g_mirror_access(struct g_provider *pp, int acr, int acw, int ace) {
  G_MIRROR_DEBUG(2, "Access request for %s: r%dw%de%d.", pp->name, acr, acw, ace);
  auto *sc = static_cast<struct g_mirror_softc *>(pp->geom->softc);
  // On a device that is going away, closing still succeeds so that users can leave, while opening
  // fails.
  if (sc == nullptr || sc->sc_disks.empty() || destroying(sc))
    return (acr <= 0 && acw <= 0 && ace <= 0) ? 0 : ENXIO;
  // The last writer is closing, so the components can be marked clean without waiting for the idle
  // time. sc_lock comes before the topology lock, which is why the latter is dropped first.
  if (pp->acw + acw == 0 && acw < 0 && !sc->sc_idle) {
    g_topology_unlock();
    sx_xlock(&sc->sc_lock);
    (void)g_mirror_idle(sc, 0);
    sx_xunlock(&sc->sc_lock);
    g_topology_lock();
  }
  return 0;
}

// Creates a device from the first component found. It makes two geoms, one for the components and
// one for the copy's reads, then starts the worker and the start timer. The component itself is
// not added here. Returns null if the record claims no components or the thread cannot be created.
struct g_geom *g_mirror_create(struct g_class *mp, const struct g_mirror_metadata *md) {
  G_MIRROR_DEBUG(1, "Creating device %.16s (id=%u).", md->md_name, md->md_mid);
  if (md->md_all == 0) return nullptr;
  auto *sc = static_cast<struct g_mirror_softc *>(malloc(sizeof(struct g_mirror_softc), M_MIRROR, M_WAITOK | M_ZERO));
  struct g_geom *gp = g_new_geomf(mp, "%.16s", md->md_name);
  gp->start = g_mirror_start;
  gp->orphan = g_mirror_orphan;
  gp->access = g_mirror_access;
  gp->softc = sc;
  sc->sc_id = md->md_mid;
  sc->sc_slice = md->md_slice;
  sc->sc_balance = md->md_balance;
  sc->sc_mediasize = md->md_mediasize;
  sc->sc_sectorsize = md->md_sectorsize;
  sc->sc_ndisks = md->md_all;
  sc->sc_flags = md->md_mflags;
  sc->sc_start_offset = md->md_start_off;
  // Starts idle, so that the first write marks the components dirty before it is sent.
  sc->sc_idle = 1;
  sc->sc_last_write = time_uptime;
  sc->sc_geom = gp;
  sx_init(&sc->sc_lock, "gmirror:lock");
  mtx_init(&sc->sc_queue_mtx, "gmirror:queue", nullptr, MTX_DEF);
  mtx_init(&sc->sc_events_mtx, "gmirror:events", nullptr, MTX_DEF);
  bioq_init(&sc->sc_queue);
  bioq_init(&sc->sc_regular_delayed);
  bioq_init(&sc->sc_inflight);
  bioq_init(&sc->sc_sync_delayed);
  sc->sc_disks.init();
  sc->sc_events.init();
  callout_init(&sc->sc_callout, 1);
  sc->sc_state = G_MIRROR_DEVICE_STATE_STARTING;
  struct g_geom *sgp = g_new_geomf(mp, "%.16s.sync", md->md_name);
  sgp->softc = sc;
  sgp->orphan = g_mirror_orphan;
  sc->sc_sync_geom = sgp;
  int error = kthread_create(g_mirror_worker, sc, &sc->sc_worker, 0, 0, "g_mirror %s", gp->name);
  if (error != 0) {
    G_MIRROR_DEBUG(1, "Cannot create kernel thread for %s.", gp->name);
    g_destroy_geom(sgp);
    g_destroy_geom(gp);
    mtx_destroy(&sc->sc_queue_mtx);
    mtx_destroy(&sc->sc_events_mtx);
    sx_destroy(&sc->sc_lock);
    free(sc, M_MIRROR);
    return nullptr;
  }
  G_MIRROR_DEBUG(0, "Device %s created (id=%u).", gp->name, sc->sc_id);
  // Holds back the mounting of the root file system until the device is running or given up;
  // release_rootmount ends it.
  sc->sc_rootmount = root_mount_hold("GMIRROR");
  G_MIRROR_DEBUG(1, "root_mount_hold %p", sc->sc_rootmount);
  callout_reset(&sc->sc_callout, g_mirror_timeout * hz, g_mirror_go, sc);
  return gp;
}

// Checks that a component's record agrees with the device already built from another one. Returns
// EEXIST for a disk id that is already present and EINVAL for a difference.
int g_mirror_check_metadata(struct g_mirror_softc *sc, struct g_provider *pp, struct g_mirror_metadata *md) {
  auto invalid = [&](const char *field) {
    G_MIRROR_DEBUG(1, "Invalid '%s' field on disk %s (device %s), skipping.", field, pp->name, device_name(sc));
    return EINVAL;
  };
  if (g_mirror_id2disk(sc, md->md_did) != nullptr) {
    G_MIRROR_DEBUG(1, "Disk %s (id=%u) already exists, skipping.", pp->name, md->md_did);
    return EEXIST;
  }
  if (md->md_all != sc->sc_ndisks) return invalid("md_all");
  if (md->md_slice != sc->sc_slice) return invalid("md_slice");
  if (md->md_balance != sc->sc_balance) return invalid("md_balance");
  if (md->md_mediasize != sc->sc_mediasize) return invalid("md_mediasize");
  if (sc->sc_mediasize > pp->mediasize) {
    G_MIRROR_DEBUG(1, "Invalid size of disk %s (device %s), skipping.", pp->name, device_name(sc));
    return EINVAL;
  }
  if (md->md_sectorsize != sc->sc_sectorsize) return invalid("md_sectorsize");
  // The mirror's sector must be a multiple of the provider's. A mirror with 4096-byte sectors can
  // use a provider with 512 (4096 % 512 is 0), but not the other way round.
  if (pp->sectorsize == 0 || sc->sc_sectorsize % pp->sectorsize != 0) {
    G_MIRROR_DEBUG(1, "Invalid sector size of disk %s (device %s), skipping.", pp->name, device_name(sc));
    return EINVAL;
  }
  if ((md->md_mflags & ~G_MIRROR_DEVICE_FLAG_MASK) != 0) {
    G_MIRROR_DEBUG(1, "Invalid device flags on disk %s (device %s), skipping.", pp->name, device_name(sc));
    return EINVAL;
  }
  if ((md->md_dflags & ~G_MIRROR_DISK_FLAG_MASK) != 0) {
    G_MIRROR_DEBUG(1, "Invalid disk flags on disk %s (device %s), skipping.", pp->name, device_name(sc));
    return EINVAL;
  }
  return 0;
}

void print_metadata(const struct g_mirror_metadata *md) {
  char hash[33];
  for (int i = 0; i < 16; i++) snprintf(hash + 2 * i, 3, "%02x", md->md_hash[i]);
  printf("     magic: %s\n", md->md_magic);
  printf("   version: %u\n", md->md_version);
  printf("      name: %.16s\n", md->md_name);
  printf("       mid: %u\n", md->md_mid);
  printf("       did: %u\n", md->md_did);
  printf("       all: %u\n", md->md_all);
  printf("     genid: %u\n", md->md_genid);
  printf("    syncid: %u\n", md->md_syncid);
  printf("  priority: %u\n", md->md_priority);
  printf("     slice: %u\n", md->md_slice);
  printf("   balance: %s\n", balance_name(md->md_balance));
  printf(" mediasize: %jd\n", static_cast<intmax_t>(md->md_mediasize));
  printf("sectorsize: %u\n", md->md_sectorsize);
  printf("syncoffset: %jd\n", static_cast<intmax_t>(md->md_sync_offset));
  printf("    mflags:%s\n", md->md_mflags == 0 ? " NONE" : " NOAUTOSYNC");
  printf("    dflags:");
  if (md->md_dflags == 0) printf(" NONE");
  if (md->md_dflags & G_MIRROR_DISK_FLAG_DIRTY) printf(" DIRTY");
  if (md->md_dflags & G_MIRROR_DISK_FLAG_SYNCHRONIZING) printf(" SYNCHRONIZING");
  if (md->md_dflags & G_MIRROR_DISK_FLAG_FORCE_SYNC) printf(" FORCE_SYNC");
  if (md->md_dflags & G_MIRROR_DISK_FLAG_INACTIVE) printf(" INACTIVE");
  printf("\n");
  printf("hcprovider: %.16s\n", md->md_provider);
  printf("  provsize: %ju\n", static_cast<uintmax_t>(md->md_provsize));
  printf("  start_off: %ju\n", static_cast<uintmax_t>(md->md_start_off));
  printf("  MD5 hash: %s\n", hash);
}

// Looks at a provider for a mirror record and adds it to the right device. The record is read
// through a temporary geom and consumer, which are destroyed before the result is used. Null means
// that the provider is not taken.
struct g_geom *g_mirror_taste(struct g_class *mp, struct g_provider *pp, int) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "%s(%s, %s)", "g_mirror_taste", mp->name, pp->name);
  G_MIRROR_DEBUG(2, "Tasting %s.", pp->name);
  struct g_geom *gp = g_new_geomf(mp, "mirror:taste");
  gp->orphan = [](struct g_consumer *) {};
  struct g_consumer *cp = g_new_consumer(gp);
  struct g_mirror_metadata md;
  int error = g_attach(cp, pp);
  if (error == 0) {
    error = g_mirror_get_metadata(cp, &md);
    g_detach(cp);
  }
  g_destroy_consumer(cp);
  g_destroy_geom(gp);
  if (error != 0) return nullptr;
  // A record tied to a provider name is ignored on another provider, and one with a recorded size
  // on a provider of a different size. Both can happen when two providers end at the same sector,
  // as a disk and its last slice may.
  if (md.md_provider[0] != '\0' && strncmp(md.md_provider, pp->name, sizeof md.md_provider) != 0) return nullptr;
  if (md.md_provsize != 0 && md.md_provsize != static_cast<uint64_t>(pp->mediasize)) return nullptr;
  if (md.md_dflags & G_MIRROR_DISK_FLAG_INACTIVE) {
    G_MIRROR_DEBUG(0, "Device %.16s: provider %s marked as inactive, skipping.", md.md_name, pp->name);
    return nullptr;
  }
  if (g_mirror_debug >= 2) print_metadata(&md);
  struct g_mirror_softc *sc = nullptr;
  gp = nullptr;
  for (struct g_geom *g : iterate(mp->geom)) {
    auto *s = static_cast<struct g_mirror_softc *>(g->softc);
    if (s == nullptr || s->sc_sync_geom == g) continue;
    if (strncmp(g->name, md.md_name, sizeof md.md_name) != 0 || strlen(g->name) > sizeof md.md_name) continue;
    // Same name but another id: a different mirror already uses the name, and its components must
    // not be mixed with this one.
    if (md.md_mid != s->sc_id) {
      G_MIRROR_DEBUG(0, "Device %s already configured.", g->name);
      return nullptr;
    }
    sc = s;
    gp = g;
    break;
  }
  if (gp == nullptr) {
    gp = g_mirror_create(mp, &md);
    if (gp == nullptr) {
      G_MIRROR_DEBUG(0, "Cannot create device %.16s.", md.md_name);
      return nullptr;
    }
    sc = static_cast<struct g_mirror_softc *>(gp->softc);
  }
  G_MIRROR_DEBUG(1, "Adding disk %s to %s.", pp->name, gp->name);
  // Adding a disk takes sc_lock and waits for the worker, which takes the topology lock itself, so
  // the latter cannot be held here.
  g_topology_unlock();
  sx_xlock(&sc->sc_lock);
  error = g_mirror_add_disk(sc, pp, &md);
  if (error != 0) {
    G_MIRROR_DEBUG(0, "Cannot add disk %s to %s (error=%d).", pp->name, gp->name, error);
    if (sc->sc_disks.empty()) {
      g_mirror_destroy(sc, true);  // releases the device lock
      g_topology_lock();
      return nullptr;
    }
    gp = nullptr;
  }
  sx_xunlock(&sc->sc_lock);
  g_topology_lock();
  return gp;
}

int g_mirror_destroy_geom(struct gctl_req *, struct g_class *, struct g_geom *gp) {
  auto *sc = static_cast<struct g_mirror_softc *>(gp->softc);
  if (sc == nullptr) return ENXIO;
  // The synchronisation geom goes with its device.
  g_topology_unlock();
  sx_xlock(&sc->sc_lock);
  int error = g_mirror_destroy(sc, false);
  // On success the lock and the device no longer exist, so it is released only after a failure.
  if (error != 0) sx_xunlock(&sc->sc_lock);
  g_topology_lock();
  return error;
}

// Writes the XML description of a consumer's disk when cp is given, or of the device otherwise.
// Provider calls and the synchronisation geom are skipped. The topology lock is exchanged for
// sc_lock meanwhile, as the two are taken in the other order.
void g_mirror_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
                       struct g_provider *pp) {
  g_topology_assert();
  auto *sc = static_cast<struct g_mirror_softc *>(gp->softc);
  if (sc == nullptr || indent == nullptr || pp != nullptr || gp == sc->sc_sync_geom) return;
  g_topology_unlock();
  sx_xlock(&sc->sc_lock);
  if (cp != nullptr) {
    auto *disk = static_cast<struct g_mirror_disk *>(cp->g_private);
    if (disk != nullptr) {
      sbuf_printf(sb, "%s<ID>%u</ID>\n", indent, disk->d_id);
      if (disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING) {
        sbuf_printf(sb, "%s<Synchronized>", indent);
        // Without its provider the device has no size to measure against.
        if (disk->d_sync.ds_offset == 0 || sc->sc_provider == nullptr)
          sbuf_printf(sb, "0%%");
        else
          sbuf_printf(sb, "%u%%",
                      static_cast<u_int>(disk->d_sync.ds_offset * 100 /
                                         static_cast<uint64_t>(sc->sc_provider->mediasize)));
        sbuf_printf(sb, "</Synchronized>\n");
      }
      sbuf_printf(sb, "%s<SyncID>%u</SyncID>\n", indent, disk->d_sync.ds_syncid);
      sbuf_printf(sb, "%s<GenID>%u</GenID>\n", indent, disk->d_genid);
      sbuf_printf(sb, "%s<Flags>", indent);
      if (disk->d_flags == 0) {
        sbuf_printf(sb, "NONE");
      } else {
        const struct {
          uint64_t flag;
          const char *name;
        } flags[] = {{G_MIRROR_DISK_FLAG_DIRTY, "DIRTY"},
                     {G_MIRROR_DISK_FLAG_HARDCODED, "HARDCODED"},
                     {G_MIRROR_DISK_FLAG_INACTIVE, "INACTIVE"},
                     {G_MIRROR_DISK_FLAG_SYNCHRONIZING, "SYNCHRONIZING"},
                     {G_MIRROR_DISK_FLAG_FORCE_SYNC, "FORCE_SYNC"},
                     {G_MIRROR_DISK_FLAG_BROKEN, "BROKEN"}};
        bool first = true;
        for (auto &f : flags)
          if (disk->d_flags & f.flag) {
            sbuf_printf(sb, "%s%s", first ? "" : ", ", f.name);
            first = false;
          }
      }
      sbuf_printf(sb, "</Flags>\n");
      sbuf_printf(sb, "%s<Priority>%u</Priority>\n", indent, disk->d_priority);
      sbuf_printf(sb, "%s<State>%s</State>\n", indent, disk_state_name(disk->d_state));
    }
  } else {
    sbuf_printf(sb, "%s<ID>%u</ID>\n", indent, sc->sc_id);
    sbuf_printf(sb, "%s<SyncID>%u</SyncID>\n", indent, sc->sc_syncid);
    sbuf_printf(sb, "%s<GenID>%u</GenID>\n", indent, sc->sc_genid);
    sbuf_printf(sb, "%s<Flags>%s</Flags>\n", indent,
                (sc->sc_flags & G_MIRROR_DEVICE_FLAG_NOAUTOSYNC) ? "NOAUTOSYNC" : "NONE");
    sbuf_printf(sb, "%s<Slice>%u</Slice>\n", indent, sc->sc_slice);
    sbuf_printf(sb, "%s<Balance>%s</Balance>\n", indent, balance_name(sc->sc_balance));
    sbuf_printf(sb, "%s<Components>%u</Components>\n", indent, sc->sc_ndisks);
    const char *state = sc->sc_state == G_MIRROR_DEVICE_STATE_STARTING ? "STARTING"
                        : g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) == sc->sc_ndisks ? "COMPLETE"
                                                                                           : "DEGRADED";
    sbuf_printf(sb, "%s<State>%s</State>\n", indent, state);
  }
  sx_xunlock(&sc->sc_lock);
  g_topology_lock();
}

// Stops running copies before the file systems are synced at shutdown. Their saved offsets let the
// copies resume at the next start.
void g_mirror_shutdown_pre_sync(void *arg, int) {
  auto *mp = static_cast<struct g_class *>(arg);
  int giant = mtx_drop_giant();
  g_topology_lock();
  for (struct g_geom *gp : iterate(mp->geom)) {
    auto *sc = static_cast<struct g_mirror_softc *>(gp->softc);
    if (sc == nullptr || gp == sc->sc_sync_geom) continue;
    g_topology_unlock();
    sx_xlock(&sc->sc_lock);
    for (struct g_mirror_disk *disk : iterate(sc->sc_disks))
      if (disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING) g_mirror_sync_stop(disk, 1);
    sx_xunlock(&sc->sc_lock);
    g_topology_lock();
  }
  g_topology_unlock();
  mtx_pickup_giant(giant);
}

// Destroys the devices after the last sync, which writes clean records to their components.
// Devices still open are destroyed too, since force is set.
void g_mirror_shutdown_post_sync(void *arg, int) {
  auto *mp = static_cast<struct g_class *>(arg);
  int giant = mtx_drop_giant();
  g_topology_lock();
  for (struct g_geom *gp = mp->geom.first(); gp != nullptr;) {
    struct g_geom *next = decltype(mp->geom)::next(gp);
    auto *sc = static_cast<struct g_mirror_softc *>(gp->softc);
    if (sc != nullptr && gp != sc->sc_sync_geom && !destroying(sc)) {
      g_topology_unlock();
      sx_xlock(&sc->sc_lock);
      if (g_mirror_destroy(sc, true) != 0) sx_xunlock(&sc->sc_lock);
      g_topology_lock();
      // The locks were dropped and geoms may have gone, so the saved successor cannot be trusted.
      // The walk begins again at the head and passes over geoms that have already been taken down.
      next = mp->geom.first();  // the list changed under us
      while (next != nullptr && (next->softc == nullptr || (next->flags & G_GEOM_WITHER))) next = decltype(mp->geom)::next(next);
    }
    gp = next;
  }
  g_topology_unlock();
  mtx_pickup_giant(giant);
}

void g_mirror_init(struct g_class *mp) {
  g_mirror_pre_sync = EVENTHANDLER_REGISTER(shutdown_pre_sync, g_mirror_shutdown_pre_sync, mp, EVENTHANDLER_PRI_FIRST);
  g_mirror_post_sync =
      EVENTHANDLER_REGISTER(shutdown_post_sync, g_mirror_shutdown_post_sync, mp, EVENTHANDLER_PRI_FIRST);
  if (g_mirror_pre_sync == nullptr || g_mirror_post_sync == nullptr)
    G_MIRROR_DEBUG(0, "Warning! Cannot register shutdown event.");
}

void g_mirror_fini(struct g_class *) {
  if (g_mirror_pre_sync != nullptr) EVENTHANDLER_DEREGISTER(shutdown_pre_sync, g_mirror_pre_sync);
  if (g_mirror_post_sync != nullptr) EVENTHANDLER_DEREGISTER(shutdown_post_sync, g_mirror_post_sync);
  g_mirror_pre_sync = g_mirror_post_sync = nullptr;
}

}  // namespace

// On success the device comes back with sc_lock held, and the caller releases it. Devices marked
// for destruction are not found.
extern "C" struct g_mirror_softc *g_mirror_find_device(struct g_class *mp, const char *name) {
  g_topology_lock();
  struct g_mirror_softc *found = nullptr;
  for (struct g_geom *gp : iterate(mp->geom)) {
    auto *sc = static_cast<struct g_mirror_softc *>(gp->softc);
    if (sc == nullptr || destroying(sc)) continue;
    if (strcmp(gp->name, name) == 0 || strcmp(sc->sc_geom->name, name) == 0) {
      found = sc;
      break;
    }
  }
  g_topology_unlock();
  if (found != nullptr) sx_xlock(&found->sc_lock);
  return found;
}

extern "C" int g_mirror_add_disk(struct g_mirror_softc *sc, struct g_provider *pp, struct g_mirror_metadata *md) {
  G_MIRROR_DEBUG(2, "Adding disk %s.", pp->name);
  int error = g_mirror_check_metadata(sc, pp, md);
  if (error != 0) return error;
  // A lower genid means that the component was thrown out after a failure, so it is refused. A
  // lower syncid is no reason to refuse, as such a disk can be rebuilt.
  if (sc->sc_state == G_MIRROR_DEVICE_STATE_RUNNING && md->md_genid < sc->sc_genid) {
    G_MIRROR_DEBUG(0, "Component %s (device %s) broken, skipping.", pp->name, device_name(sc));
    return EINVAL;
  }
  struct g_mirror_disk *disk = g_mirror_init_disk(sc, pp, md, &error);
  if (disk == nullptr) return error;
  // Waits until the worker has put the disk on the list. sc_lock is dropped meanwhile.
  error = g_mirror_event_send(disk, G_MIRROR_DISK_STATE_NEW, G_MIRROR_EVENT_WAIT);
  if (error != 0) return error;
  if (md->md_version < G_MIRROR_VERSION) {
    G_MIRROR_DEBUG(0, "Upgrading metadata on %s (v%d->v%d).", pp->name, md->md_version, G_MIRROR_VERSION);
    g_mirror_update_metadata(disk);
  }
  return 0;
}

// Called with sc_lock held. On success the device, lock included, has been freed, while on EBUSY
// the lock is still held. Without force an open device is refused.
extern "C" int g_mirror_destroy(struct g_mirror_softc *sc, bool force) {
  if (sc == nullptr) return ENXIO;
  struct g_provider *pp = sc->sc_provider;
  if (pp != nullptr && (pp->acr != 0 || pp->acw != 0 || pp->ace != 0)) {
    if (!force) {
      G_MIRROR_DEBUG(1, "Device %s is still open (r%dw%de%d).", pp->name, pp->acr, pp->acw, pp->ace);
      return EBUSY;
    }
    G_MIRROR_DEBUG(1, "Device %s is still open, so it can't be definitely removed.", pp->name);
  }
  // Both flags go up together: DESTROY makes the worker wind down, and WAIT tells it to leave the
  // freeing to this thread.
  sc->sc_flags |= G_MIRROR_DEVICE_FLAG_DESTROY | G_MIRROR_DEVICE_FLAG_WAIT;
  sx_xunlock(&sc->sc_lock);
  // The worker may be asleep with no timeout, so it is woken to notice the flags. The sleep after
  // this uses a timeout of hz / 5 because the worker sends its wakeup just before it clears
  // sc_worker.
  wake_worker(sc);
  while (sc->sc_worker != nullptr) tsleep(&sc->sc_worker, PRIBIO, "m:destroy", hz / 5);
  sx_xlock(&sc->sc_lock);
  g_mirror_destroy_device(sc);
  free(sc, M_MIRROR);
  return 0;
}

struct g_class g_mirror_class = {
    .name = G_MIRROR_CLASS_NAME,
    .version = G_VERSION,
    .taste = g_mirror_taste,
    .ctlreq = g_mirror_config,
    .init = g_mirror_init,
    .fini = g_mirror_fini,
    .destroy_geom = g_mirror_destroy_geom,
    .dumpconf = g_mirror_dumpconf,
};
DECLARE_GEOM_CLASS(g_mirror_class, g_mirror);
