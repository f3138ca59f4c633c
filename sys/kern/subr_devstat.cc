// Device statistics. Records live in pages of 17; the pages are never
// freed, so a mapping of /dev/devstat stays valid. A record's counters are
// changed only by its own driver, bracketed by sequence1 (first) and
// sequence0 (last) so that a reader seeing them differ reads again.

#include "sys/bio.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/conf.h"
#include "vm/pmap.h"

// Hands out I/O counter records to drivers, keeps those with a real unit number in a list sorted
// by priority, and exports them through a sysctl and a read-only mapping. devstat_new_entry takes
// a free slot, adding a page when none is left, and links it; the start and end calls then account
// for operations until devstat_remove_entry unlinks and zeroes the slot for reuse. devstat_mutex
// covers slot allocation and list changes, while the transaction calls take no lock.
// devstat_generation moves on each addition or removal, so the sysctl can tell that the list
// changed during a copy.
MALLOC_DEFINE(M_DEVSTAT, "devstat", "Device statistics");

// Counts listed records only; those created with unit -1 are left out.
int devstat_num_devs;
long devstat_generation = 1;

namespace {
int devstat_version = DEVSTAT_VERSION;
int devstat_current_devnumber;
struct mtx devstat_mutex;
bool devstat_ready;

// Kernel-side bookkeeping for one page of records. The full-width links sit here because the
// mapped record has only a 32-bit dev_links. nfree must equal the number of slots in the page
// whose allocated field is 0.
struct statspage {
  tailq_entry<statspage> list;
  struct devstat *stat;  // the page
  u_int nfree;
  struct devstat *next[DEVSTAT_PER_PAGE];  // list links of the page's records
};
// An empty tail queue needs its last pointer aimed at its own head, so this static initializer
// makes the list usable before devstat_init runs.
tailq<statspage, &statspage::list> pagelist = {{nullptr, &pagelist.tqh_first}};
struct devstat *device_statq;  // head of the records in list order

void devstat_init() {
  if (devstat_ready) return;
  mtx_init(&devstat_mutex, "devstat", nullptr, MTX_DEF);
  devstat_ready = true;
}

// Finds the owner by address range, at a cost linear in the number of pages. Null means that ds
// did not come from devstat_alloc; link_of and devstat_free rely on that not happening.
statspage *page_of(struct devstat *ds) {
  for (statspage *sp : iterate(pagelist))
    if (ds >= sp->stat && ds < sp->stat + DEVSTAT_PER_PAGE) return sp;
  return nullptr;
}

struct devstat *&link_of(struct devstat *ds) {
  statspage *sp = page_of(ds);
  return sp->next[ds - sp->stat];
}

// Changes both copies of the link together. dev_links keeps just the low 32 bits of the pointer,
// so kernel code must follow link_of instead.
void set_link(struct devstat *ds, struct devstat *next) {
  link_of(ds) = next;
  ds->dev_links = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(next));
}

struct bintime uptime_now() {
  struct bintime bt;
  binuptime(&bt);
  return bt;
}

struct devstat_bintime to_record(const struct bintime &bt) { return {bt.sec, bt.frac}; }
struct bintime from_record(const struct devstat_bintime &bt) { return {bt.sec, bt.frac}; }

// Unsigned wrap of frac signals a carry: 1.75 + 0.5 leaves frac at 0.25, below the old 0.75, so
// sec goes up to 2.
void bintime_add(struct devstat_bintime *acc, const struct bintime &d) {
  uint64_t u = acc->frac;
  acc->frac += d.frac;
  if (u > acc->frac) acc->sec++;
  acc->sec += d.sec;
}

// The borrow works the other way round: for 5.25 - 3.75, frac wraps up to 0.5, above the old 0.25,
// so sec becomes 5 - 1 - 3 = 1, giving 1.5.
struct bintime bintime_sub(const struct bintime &a, const struct bintime &b) {
  struct bintime r = a;
  uint64_t u = r.frac;
  r.frac -= b.frac;
  if (u < r.frac) r.sec--;
  r.sec -= b.sec;
  return r;
}

extern "C" int devstat_mmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot);
struct cdevsw devstat_cdevsw = {
    D_VERSION, D_NEEDGIANT, "devstat", nullptr, nullptr, nullptr, nullptr,
    nullptr,   nullptr,     nullptr,   reinterpret_cast<void *>(devstat_mmap),
};
bool devstat_dev_made;

// Returns a zeroed slot with only allocated set. It takes and drops devstat_mutex itself, so the
// caller must not hold it.
struct devstat *devstat_alloc() {
  if (!devstat_dev_made) {
    make_dev(&devstat_cdevsw, 0, UID_ROOT, GID_WHEEL, 0400, "devstat");
    devstat_dev_made = true;
  }
  mtx_lock(&devstat_mutex);
  for (;;) {
    for (statspage *sp : iterate(pagelist)) {
      if (sp->nfree == 0) continue;
      for (int i = 0; i < DEVSTAT_PER_PAGE; i++)
        if (sp->stat[i].allocated == 0) {
          sp->nfree--;
          sp->stat[i].allocated = 1;
          mtx_unlock(&devstat_mutex);
          return &sp->stat[i];
        }
    }
    // An M_WAITOK allocation may sleep, which is not allowed with this mutex held. Once the page
    // is linked in, the search starts again from the first page, since slots may have been freed
    // or taken in between.
    mtx_unlock(&devstat_mutex);
    auto *spp = static_cast<statspage *>(malloc(sizeof(statspage), M_DEVSTAT, M_ZERO | M_WAITOK));
    spp->stat = static_cast<struct devstat *>(malloc(DEVSTAT_PAGE_SIZE, M_DEVSTAT, M_ZERO | M_WAITOK));
    spp->nfree = DEVSTAT_PER_PAGE;
    mtx_lock(&devstat_mutex);
    // Another thread may have added a page meanwhile; this one is kept too.
    pagelist.insert_tail(spp);
  }
}

// Call with devstat_mutex held and the record already unlinked, because its link is lost here. The
// memset also clears allocated, which is what makes the slot available again.
void devstat_free(struct devstat *ds) {
  statspage *sp = page_of(ds);
  sp->next[ds - sp->stat] = nullptr;
  memset(ds, 0, sizeof *ds);
  sp->nfree++;
}

void devstat_add_entry(struct devstat *ds, const void *dev_name, int unit_number, uint32_t block_size,
                       uint32_t flags, uint32_t device_type, uint32_t priority) {
  mtx_assert(&devstat_mutex, MA_OWNED);
  devstat_num_devs++;
  set_link(ds, nullptr);
  if (device_statq == nullptr) {
    device_statq = ds;
  } else {
    // Descending priority; equal priorities in order of addition.
    struct devstat *prev = nullptr;
    for (struct devstat *ds_tmp = device_statq; ds_tmp != nullptr; prev = ds_tmp, ds_tmp = link_of(ds_tmp)) {
      struct devstat *ds_next = link_of(ds_tmp);
      // Insert after the last record whose priority is not lower. Adding 200 to 300, 200, 100
      // passes 300, since its successor is not below 200, and stops at the existing 200, whose
      // successor is 100.
      if (ds_tmp->priority >= priority && (ds_next == nullptr || ds_next->priority < priority)) {
        set_link(ds, ds_next);
        set_link(ds_tmp, ds);
        break;
      }
      if (ds_tmp->priority < priority) {
        // Only a new highest priority gets here in a sorted list. In any other position the order
        // is already broken, so the record goes to the tail to stay reachable.
        if (ds_tmp == device_statq) {
          set_link(ds, device_statq);
          device_statq = ds;
        } else {
          printf("devstat_add_entry: HELP! sorting problem detected for name %p unit %d\n", dev_name,
                 unit_number);
          struct devstat *last = ds_tmp;
          while (link_of(last) != nullptr) last = link_of(last);
          set_link(last, ds);
        }
        break;
      }
    }
    (void)prev;
  }
  // Numbers keep counting up and are not handed back on removal.
  ds->device_number = devstat_current_devnumber++;
  ds->unit_number = unit_number;
  const char *name = static_cast<const char *>(dev_name);
  size_t n = 0;
  while (n < DEVSTAT_NAME_LEN - 1 && name[n] != '\0') n++;
  memcpy(ds->device_name, name, n);
  ds->device_name[n] = '\0';
  ds->block_size = block_size;
  ds->flags = flags;
  ds->device_type = device_type;
  ds->priority = priority;
  ds->creation_time = to_record(uptime_now());
  devstat_generation++;
}
}  // namespace

extern "C" struct devstat *devstat_new_entry(const void *dev_name, int unit_number, uint32_t block_size,
                                             uint32_t flags, uint32_t device_type, uint32_t priority) {
  devstat_init();
  struct devstat *ds = devstat_alloc();
  mtx_guard g(&devstat_mutex);
  // With unit -1, dev_name serves as an identifier and is not read as a string. The record stays
  // off the list, so the sysctl does not report it, though its page can still be mapped.
  if (unit_number == -1) {
    ds->id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dev_name));
    ds->creation_time = to_record(uptime_now());
    devstat_generation++;
  } else {
    devstat_add_entry(ds, dev_name, unit_number, block_size, flags, device_type, priority);
  }
  return ds;
}

extern "C" void devstat_remove_entry(struct devstat *ds) {
  if (ds == nullptr) return;
  mtx_guard g(&devstat_mutex);
  ds->sequence1++;
  // A zero id marks a listed record; one with an id was neither linked nor counted, so there is
  // nothing to undo.
  if (ds->id == 0) {
    if (device_statq == ds) {
      device_statq = link_of(ds);
    } else {
      for (struct devstat *p = device_statq; p != nullptr; p = link_of(p))
        if (link_of(p) == ds) {
          // The predecessor must take over the link before devstat_free clears it.
          set_link(p, link_of(ds));
          break;
        }
    }
    devstat_num_devs--;
  }
  devstat_free(ds);
  devstat_generation++;
}

extern "C" void devstat_start_transaction(struct devstat *ds, const struct bintime *now) {
  if (ds == nullptr) return;
  ds->sequence1++;
  // Equal counts mean the device was idle, so a busy period begins now. With operations still
  // outstanding, busy_from must stay, or the time since it was set would be lost.
  if (ds->start_count == ds->end_count) ds->busy_from = to_record(now != nullptr ? *now : uptime_now());
  ds->start_count++;
  ds->sequence0++;
}

extern "C" void devstat_start_transaction_bio(struct devstat *ds, struct bio *bp) {
  if (ds == nullptr) return;
  // The stamp stays in the bio so that devstat_end_transaction_bio can work out this request's
  // duration.
  bp->bio_t0 = uptime_now();
  devstat_start_transaction(ds, &bp->bio_t0);
}

extern "C" void devstat_end_transaction(struct devstat *ds, uint32_t bytes, devstat_tag_type tag_type,
                                        devstat_trans_flags flags, const struct bintime *now,
                                        const struct bintime *then) {
  if (ds == nullptr) return;
  struct bintime now_bt = now != nullptr ? *now : uptime_now();
  ds->sequence1++;
  ds->bytes[flags] += bytes;
  ds->operations[flags]++;
  if (!(ds->flags & DEVSTAT_NO_ORDERED_TAGS) && tag_type != DEVSTAT_TAG_NONE) ds->tag_types[tag_type]++;
  if (then != nullptr) bintime_add(&ds->duration[flags], bintime_sub(now_bt, *then));
  // Busy time counts overlapping operations once, while duration counts each in full. With starts
  // at 10 and 12 and ends at 15 and 18, busy_time gains 5 then 3, making 8, but the durations add
  // up to 5 + 6 = 11. Moving busy_from to now is what prevents double counting.
  bintime_add(&ds->busy_time, bintime_sub(now_bt, from_record(ds->busy_from)));
  ds->busy_from = to_record(now_bt);
  ds->end_count++;
  ds->sequence0++;
}

extern "C" void devstat_end_transaction_bio(struct devstat *ds, struct bio *bp) {
  devstat_trans_flags flg;
  if (bp->bio_cmd == BIO_DELETE)
    flg = DEVSTAT_FREE;
  else if (bp->bio_cmd == BIO_READ)
    flg = DEVSTAT_READ;
  else if (bp->bio_cmd == BIO_WRITE)
    flg = DEVSTAT_WRITE;
  else
    flg = DEVSTAT_NO_DATA;
  // Only the bytes actually moved are counted: a 4096-byte request with 512 left over adds 3584.
  devstat_end_transaction(ds, bp->bio_bcount - bp->bio_resid, DEVSTAT_TAG_SIMPLE, flg, nullptr, &bp->bio_t0);
}

extern "C" struct devstat *devstat_first(void) { return device_statq; }
extern "C" struct devstat *devstat_next(struct devstat *ds) { return link_of(ds); }

extern "C" int sysctl_devstat(SYSCTL_HANDLER_ARGS) {
  // The generation goes out as the 4-byte value user space expects.
  int32_t mygen = static_cast<int32_t>(devstat_generation);
  int error = SYSCTL_OUT(req, &mygen, sizeof mygen);
  // With nothing listed, the generation is the whole output, and the mutex, which may not be
  // initialized yet, is left alone.
  if (devstat_num_devs == 0) return 0;
  if (error != 0) return error;
  mtx_lock(&devstat_mutex);
  struct devstat *nds = device_statq;
  if (mygen != static_cast<int32_t>(devstat_generation)) error = EBUSY;
  mtx_unlock(&devstat_mutex);
  if (error != 0) return error;
  for (; nds != nullptr;) {
    error = SYSCTL_OUT(req, nds, sizeof(struct devstat));
    if (error != 0) return error;
    mtx_lock(&devstat_mutex);
    // The lock was dropped for the copy out, so nds may have been removed and its link cleared.
    // The link is followed only if the generation is unchanged; otherwise the caller gets EBUSY
    // and has to start over.
    if (mygen != static_cast<int32_t>(devstat_generation))
      error = EBUSY;
    else
      nds = link_of(nds);
    mtx_unlock(&devstat_mutex);
    if (error != 0) return error;
  }
  return 0;
}

// Maps a page-aligned offset to the page at that position, so twice DEVSTAT_PAGE_SIZE selects the
// third page. New pages go to the tail, which keeps earlier offsets valid. Any protection other
// than plain read is refused.
extern "C" void *devstat_mmap_page(uint64_t offset, int nprot) {
  constexpr int kProtRead = 0x1;
  if (nprot != kProtRead || offset % DEVSTAT_PAGE_SIZE != 0) return nullptr;
  uint64_t n = offset / DEVSTAT_PAGE_SIZE;
  for (statspage *sp : iterate(pagelist))
    if (n-- == 0) return sp->stat;
  return nullptr;
}

extern "C" int devstat_mmap(struct cdev *, vm_offset_t offset, vm_paddr_t *paddr, int nprot) {
  void *page = devstat_mmap_page(offset, nprot);
  if (page == nullptr) return -1;
  *paddr = pmap_kextract(reinterpret_cast<vm_offset_t>(page));
  return 0;
}

SYSCTL_NODE(_kern, OID_AUTO, devstat, CTLFLAG_RD, nullptr, "Device Statistics");
SYSCTL_PROC(_kern_devstat, OID_AUTO, all, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0, sysctl_devstat, "S,devstat",
            "All devices in the devstat list");
SYSCTL_INT(_kern_devstat, OID_AUTO, numdevs, CTLFLAG_RD, &devstat_num_devs, 0,
           "Number of devices in the devstat list");
SYSCTL_LONG(_kern_devstat, OID_AUTO, generation, CTLFLAG_RD, &devstat_generation, 0, "Devstat list generation");
SYSCTL_INT(_kern_devstat, OID_AUTO, version, CTLFLAG_RD, &devstat_version, 0, "Devstat list version number");
// debug.sizeof comes with the base system nodes.
#if __has_include("sys/mib.h")
SYSCTL_INT(_debug_sizeof, OID_AUTO, devstat, CTLFLAG_RD, nullptr, sizeof(struct devstat), "sizeof(struct devstat)");
#endif
