// Resource managers hand out sub-ranges of one address space under size,
// range, alignment, boundary and sharing constraints. Regions are kept in
// ascending order; a shared range has one first sharer in the region list
// and its co-owners on a sharing list.

#include "sys/systm.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps a list of descriptors per manager, free and allocated regions alike, and carves
// reservations out of it. A manager is set up by rman_init and given free space by
// rman_manage_region; after that, callers reserve, activate and release, and rman_fini succeeds
// once nothing is allocated. Reserving splits a free region, and releasing joins it with free
// neighbours again. These steps run under the manager's own mutex, while a global mutex guards the
// list of managers that the sysctl handler walks.
MALLOC_DEFINE(M_RMAN, "rman", "Resource manager");

int rman_debug = 0;
SYSCTL_INT(_debug, OID_AUTO, rman_debug, CTLFLAG_RW, &rman_debug, 0, "rman debug");

#define DPRINTF(params) \
  do {                  \
    if (rman_debug) printf params; \
  } while (0)

namespace {
using region_list = decltype(rman::rm_list);
using rman_list = tailq<rman, &rman::rm_link>;

rman_list rman_head;
struct mtx rman_head_mtx;
// Set by the first rman_init. Before that the list head and its mutex are not initialised, so
// sysctl_rman tests this before it locks.
bool rman_head_ready;

// Uses M_NOWAIT because the reserve path calls it with the manager's mutex held, so callers must
// handle null. The zeroed memory leaves r_sharehead null, which marks the region as unshared.
// Linking it into a list is left to the caller.
struct rman_resource *new_region(uint32_t start, uint32_t end, u_int flags, struct device *dev, struct rman *rm) {
  auto *r = static_cast<struct rman_resource *>(malloc(sizeof(struct rman_resource), M_RMAN, M_NOWAIT | M_ZERO));
  if (r == nullptr) return nullptr;
  r->r_start = start;
  r->r_end = end;
  r->r_flags = flags;
  r->r_dev = dev;
  r->r_rm = rm;
  return r;
}

// Activation with the caller holding the manager's mutex.
int int_rman_activate_resource(struct rman_resource *r, struct rman_resource **whohas) {
  // Co-owners matter just for a time-shared, inactive region that has a sharing list. Sharers with
  // plain RF_SHAREABLE can therefore be active together, while one active RF_TIMESHARE sharer
  // shuts out the rest.
  if (!(r->r_flags & RF_TIMESHARE) || (r->r_flags & RF_ACTIVE) || r->r_sharehead == nullptr) {
    r->r_flags |= RF_ACTIVE;
    return 0;
  }
  // r is on this list too, but it is inactive here, so a hit is another owner. *whohas is written
  // on EBUSY alone and must not be read after a 0.
  for (struct rman_resource *s : iterate(r->r_sharehead->members))
    if (s->r_flags & RF_ACTIVE) {
      *whohas = s;
      return EBUSY;
    }
  r->r_flags |= RF_ACTIVE;
  return 0;
}

// RF_WANTED was left on this sharer by rman_await_resource. Waiters sleep on the sharehead
// address, so wakeup has to use the same pointer. The caller holds the manager's mutex.
void int_rman_deactivate_resource(struct rman_resource *r) {
  r->r_flags &= ~RF_ACTIVE;
  if (r->r_flags & RF_WANTED) {
    r->r_flags &= ~RF_WANTED;
    wakeup(r->r_sharehead);
  }
}

int int_rman_release_resource(struct rman *rm, struct rman_resource *r) {
  // Done while r_sharehead is still set, because waking the waiters needs that pointer and the
  // sharing list may be freed below.
  if (r->r_flags & RF_ACTIVE) int_rman_deactivate_resource(r);
  if (r->r_sharehead != nullptr) {
    struct rman_sharehead *sh = r->r_sharehead;
    sh->members.remove(r);
    // The first sharer stands in rm_list for the whole group, so a co-owner must take over its
    // place before it goes. A sharing list exists with two or more members, so one is left after
    // the removal above.
    if (r->r_flags & RF_FIRSTSHARE) {
      struct rman_resource *s = sh->members.first();
      s->r_flags |= RF_FIRSTSHARE;
      region_list::insert_before(r, s);
      rm->rm_list.remove(r);
    }
    // A single remaining owner holds an ordinary allocation again. Clearing r_sharehead sends its
    // own later release down the merging path.
    struct rman_resource *only = sh->members.first();
    if (only != nullptr && decltype(sh->members)::next(only) == nullptr) {
      free(sh, M_RMAN);
      only->r_sharehead = nullptr;
      only->r_flags &= ~RF_FIRSTSHARE;
    }
    free(r, M_RMAN);
    return 0;
  }
  struct rman_resource *s = r != rm->rm_list.first() ? region_list::prev(r) : nullptr;
  struct rman_resource *t = region_list::next(r);
  // Neighbours are joined if they are free and directly adjacent; gaps between managed regions
  // stay. Releasing [10, 19] between free [0, 9] and [20, 29] leaves s as [0, 29], and the
  // descriptors r and t are freed.
  bool merge_prev = s != nullptr && !(s->r_flags & RF_ALLOCATED) && s->r_end + 1 == r->r_start;
  bool merge_next = t != nullptr && !(t->r_flags & RF_ALLOCATED) && r->r_end + 1 == t->r_start;
  if (merge_prev && merge_next) {
    s->r_end = t->r_end;
    rm->rm_list.remove(r);
    rm->rm_list.remove(t);
    free(t, M_RMAN);
  } else if (merge_prev) {
    s->r_end = r->r_end;
    rm->rm_list.remove(r);
  } else if (merge_next) {
    t->r_start = r->r_start;
    rm->rm_list.remove(r);
  } else {
    // With no free neighbour the descriptor stays in the list and now describes free space, so it
    // must not be freed.
    r->r_flags &= ~RF_ALLOCATED;
    return 0;
  }
  free(r, M_RMAN);
  return 0;
}
}  // namespace

extern "C" int rman_init(struct rman *rm) {
  if (!rman_head_ready) {
    rman_head.init();
    mtx_init(&rman_head_mtx, "rman head", nullptr, MTX_DEF);
    rman_head_ready = true;
  }
  if (rm->rm_type == RMAN_UNINIT) panic("rman_init");
  if (rm->rm_type == RMAN_GAUGE) panic("implement RMAN_GAUGE");
  rm->rm_list.init();
  rm->rm_mtx = static_cast<struct mtx *>(malloc(sizeof(struct mtx), M_RMAN, M_NOWAIT | M_ZERO));
  if (rm->rm_mtx == nullptr) return ENOMEM;
  mtx_init(rm->rm_mtx, "rman", nullptr, MTX_DEF);
  // Linked in last, so that a walk of the global list cannot meet a manager whose region list and
  // mutex are not set up.
  mtx_guard g(&rman_head_mtx);
  rman_head.insert_tail(rm);
  return 0;
}

extern "C" int rman_manage_region(struct rman *rm, uint32_t start, uint32_t end) {
  DPRINTF(("rman_manage_region: <%s> request: start %#lx, end %#lx\n", rm->rm_descr, (u_long)start, (u_long)end));
  struct rman_resource *r = new_region(start, end, 0, nullptr, rm);
  if (r == nullptr) return ENOMEM;
  mtx_guard g(rm->rm_mtx);
  // Inserting before the first region that ends at or after the new start keeps the ascending
  // order that searching and merging rely on. With [0, 9] and [30, 39] present, [20, 29] stops at
  // the second, since 39 >= 20.
  for (struct rman_resource *s : iterate(rm->rm_list))
    if (s->r_end >= r->r_start) {
      region_list::insert_before(s, r);
      return 0;
    }
  rm->rm_list.insert_tail(r);
  return 0;
}

extern "C" int rman_fini(struct rman *rm) {
  {
    // The inner scope releases the mutex before it is destroyed and freed below; a guard still
    // alive then would unlock freed memory. On EBUSY nothing has been changed yet.
    mtx_guard g(rm->rm_mtx);
    for (struct rman_resource *r : iterate(rm->rm_list))
      if (r->r_flags & RF_ALLOCATED) return EBUSY;
    while (struct rman_resource *r = rm->rm_list.first()) {
      rm->rm_list.remove(r);
      free(r, M_RMAN);
    }
  }
  {
    mtx_guard g(&rman_head_mtx);
    rman_head.remove(rm);
  }
  mtx_destroy(rm->rm_mtx);
  free(rm->rm_mtx, M_RMAN);
  rm->rm_mtx = nullptr;
  return 0;
}

extern "C" struct rman_resource *rman_reserve_resource_bound(struct rman *rm, uint32_t start, uint32_t end,
                                                             uint32_t count, uint32_t bound, u_int flags,
                                                             struct device *dev) {
  DPRINTF(("rman_reserve_resource: <%s> request: [%#lx, %#lx], length %#lx, flags %u, device %s\n", rm->rm_descr,
           (u_long)start, (u_long)end, (u_long)count, flags,
           dev == nullptr || device_get_nameunit(dev) == nullptr ? "<null>" : device_get_nameunit(dev)));
  // RF_ACTIVE is taken out so that it is neither stored unchecked in the new region nor demanded
  // of a region to be shared. Activation happens at out, where the other sharers are checked.
  bool want_activate = flags & RF_ACTIVE;
  flags &= ~RF_ACTIVE;
  struct rman_resource *rv = nullptr;
  mtx_lock(rm->rm_mtx);

  // Regions that end before start cannot serve the request, so both searches below begin at the
  // first one that does not.
  struct rman_resource *first = nullptr;
  for (struct rman_resource *s : iterate(rm->rm_list))
    if (s->r_end >= start) {
      first = s;
      break;
    }
  if (first == nullptr) {
    DPRINTF(("could not find a region\n"));
    goto out;
  }
  {
    // An alignment log2 of 4 gives amask 0xf, the bits an aligned start has clear. A bound of
    // 0x100 gives bmask ~0xff, the bits that name a block; bound must be a power of two for this.
    // A bound of 0 wraps round to bmask 0, which turns the boundary test off.
    uint32_t amask = (1u << RF_ALIGNMENT(flags)) - 1;
    uint32_t bmask = ~(bound - 1);
    // Exclusive search.
    for (struct rman_resource *s = first; s != nullptr; s = region_list::next(s)) {
      DPRINTF(("considering [%#lx, %#lx]\n", (u_long)s->r_start, (u_long)s->r_end));
      if (s->r_start + count - 1 > end) {
        DPRINTF(("s->r_start (%#lx) + count - 1> end (%#lx)\n", (u_long)s->r_start, (u_long)end));
        break;
      }
      if (s->r_flags & RF_ALLOCATED) {
        DPRINTF(("region is allocated\n"));
        continue;
      }
      uint32_t rstart = s->r_start > start ? s->r_start : start;
      // The boundary step can undo the alignment, hence the loop. With amask 0xf, bound 0x100 and
      // count 0x20, a start of 0x10e5 is aligned to 0x10f0. The last number, 0x110f, lies in the
      // next block, so 0x100 - 0xf0 is added, giving 0x1100, which is aligned and ends the loop.
      do {
        rstart = (rstart + amask) & ~amask;
        if (((rstart ^ (rstart + count - 1)) & bmask) != 0) rstart += bound - (rstart & ~bmask);
      } while ((rstart & amask) != 0 && rstart < end && rstart < s->r_end);
      uint32_t want_end = rstart + count - 1 > end ? rstart + count - 1 : end;
      uint32_t rend = s->r_end < want_end ? s->r_end : want_end;
      // The adjustment can push the start past the region. This must be tested before the size is
      // computed, as the unsigned subtraction would wrap to a huge value.
      if (rstart > rend) {
        DPRINTF(("adjusted start exceeds end\n"));
        continue;
      }
      DPRINTF(("truncated region: [%#lx, %#lx]; size %#lx (requested %#lx)\n", (u_long)rstart, (u_long)rend,
               (u_long)(rend - rstart + 1), (u_long)count));
      if (rend - rstart + 1 < count) continue;
      DPRINTF(("candidate region: [%#lx, %#lx], size %#lx\n", (u_long)rstart, (u_long)rend,
               (u_long)(rend - rstart + 1)));
      // An exact fit reuses the descriptor in place, so this path needs no memory.
      if (s->r_end - s->r_start + 1 == count) {
        DPRINTF(("candidate region is entire chunk\n"));
        rv = s;
        rv->r_flags |= RF_ALLOCATED | flags;
        rv->r_dev = dev;
        goto out;
      }
      rv = new_region(rstart, rstart + count - 1, flags | RF_ALLOCATED, dev, rm);
      if (rv == nullptr) goto out;
      if (s->r_start < rv->r_start && s->r_end > rv->r_end) {
        DPRINTF(("splitting region in three parts: [%#lx, %#lx]; [%#lx, %#lx]; [%#lx, %#lx]\n",
                 (u_long)s->r_start, (u_long)(rv->r_start - 1), (u_long)rv->r_start, (u_long)rv->r_end,
                 (u_long)(rv->r_end + 1), (u_long)s->r_end));
        // Both new descriptors are obtained before the list is touched, so a failure leaves the
        // free region as it was. Taking [40, 49] from free [0, 99] leaves s as [0, 39] and makes r
        // [50, 99].
        struct rman_resource *r = new_region(rv->r_end + 1, s->r_end, s->r_flags, nullptr, rm);
        if (r == nullptr) {
          free(rv, M_RMAN);
          rv = nullptr;
          goto out;
        }
        s->r_end = rv->r_start - 1;
        rm->rm_list.insert_after(s, rv);
        rm->rm_list.insert_after(rv, r);
      } else if (s->r_start == rv->r_start) {
        DPRINTF(("allocating from the beginning\n"));
        // Here s keeps the upper part, so rv has to go in front of it to preserve the order.
        s->r_start = rv->r_end + 1;
        region_list::insert_before(s, rv);
      } else {
        DPRINTF(("allocating at the end\n"));
        s->r_end = rv->r_start - 1;
        rm->rm_list.insert_after(s, rv);
      }
      goto out;
    }

    DPRINTF(("no unshared regions found\n"));
    if ((flags & (RF_SHAREABLE | RF_TIMESHARE)) == 0) goto out;
    for (struct rman_resource *s = first; s != nullptr; s = region_list::next(s)) {
      if (s->r_start > end) break;
      // Each bit set in the request must be set in the region too, so an exclusive allocation is
      // not joined by a sharing request.
      if ((s->r_flags & flags) != flags) continue;
      // A region is shared as a whole: its length must equal count, and it is not split to fit.
      if (s->r_start >= start && s->r_end <= end && s->r_end - s->r_start + 1 == count && (s->r_start & amask) == 0 &&
          ((s->r_start ^ s->r_end) & bmask) == 0) {
        rv = new_region(s->r_start, s->r_end, s->r_flags & (RF_ALLOCATED | RF_SHAREABLE | RF_TIMESHARE), dev, rm);
        if (rv == nullptr) goto out;
        // The first time a region is shared, its list is created with s as first sharer. rv gets a
        // descriptor of its own, which hangs on the sharing list and stays out of rm_list.
        if (s->r_sharehead == nullptr) {
          s->r_sharehead =
              static_cast<struct rman_sharehead *>(malloc(sizeof(struct rman_sharehead), M_RMAN, M_NOWAIT | M_ZERO));
          if (s->r_sharehead == nullptr) {
            free(rv, M_RMAN);
            rv = nullptr;
            goto out;
          }
          s->r_sharehead->members.init();
          s->r_sharehead->members.insert_head(s);
          s->r_flags |= RF_FIRSTSHARE;
        }
        rv->r_sharehead = s->r_sharehead;
        rv->r_sharehead->members.insert_head(rv);
        goto out;
      }
    }
  }

out:
  // Activation fails if another time-sharer is active. The reservation just made is then undone,
  // so the caller gets null and not an inactive resource.
  if (rv != nullptr && want_activate) {
    struct rman_resource *whohas;
    if (int_rman_activate_resource(rv, &whohas) != 0) {
      int_rman_release_resource(rm, rv);
      rv = nullptr;
    }
  }
  mtx_unlock(rm->rm_mtx);
  return rv;
}

extern "C" struct rman_resource *rman_reserve_resource(struct rman *rm, uint32_t start, uint32_t end,
                                                       uint32_t count, u_int flags, struct device *dev) {
  return rman_reserve_resource_bound(rm, start, end, count, 0, flags, dev);
}

extern "C" int rman_activate_resource(struct rman_resource *r) {
  struct rman_resource *whohas;
  mtx_guard g(r->r_rm->rm_mtx);
  return int_rman_activate_resource(r, &whohas);
}

extern "C" int rman_await_resource(struct rman_resource *r, int pri, int timo) {
  struct rman *rm = r->r_rm;
  mtx_lock(rm->rm_mtx);
  // A wakeup is just a cue to try again, since another waiter may have become active first. msleep
  // gives up the mutex while asleep and holds it again on return, so the retry sees consistent
  // state.
  for (;;) {
    struct rman_resource *whohas;
    int rv = int_rman_activate_resource(r, &whohas);
    if (rv != EBUSY) {
      mtx_unlock(rm->rm_mtx);
      return rv;
    }
    if (r->r_sharehead == nullptr) panic("rman_await_resource");
    // Set again on each round, because deactivation clears the flag and the active sharer may have
    // changed.
    whohas->r_flags |= RF_WANTED;
    rv = msleep(r->r_sharehead, rm->rm_mtx, pri, "rmwait", timo);
    if (rv) {
      mtx_unlock(rm->rm_mtx);
      return rv;
    }
  }
}

extern "C" int rman_deactivate_resource(struct rman_resource *r) {
  mtx_guard g(r->r_rm->rm_mtx);
  int_rman_deactivate_resource(r);
  return 0;
}

extern "C" int rman_release_resource(struct rman_resource *r) {
  struct rman *rm = r->r_rm;
  mtx_guard g(rm->rm_mtx);
  return int_rman_release_resource(rm, r);
}

extern "C" uint32_t rman_make_alignment_flags(uint32_t size) {
  int i;
  // Finds the top set bit, and any lower bit then rounds up to the next power of two. 8 gives 3; 5
  // has top bit 2 and a lower bit, so it gives 3 as well; 0 and 1 give 0.
  for (i = 31; i > 0; i--)
    if (size & (1u << i)) break;
  if (~(1u << i) & size) i++;
  return RF_ALIGNMENT_LOG2(i);
}

extern "C" uint32_t rman_get_start(struct rman_resource *r) { return r->r_start; }
extern "C" uint32_t rman_get_end(struct rman_resource *r) { return r->r_end; }
// Both ends belong to the range: [16, 31] has size 16.
extern "C" uint32_t rman_get_size(struct rman_resource *r) { return r->r_end - r->r_start + 1; }
extern "C" u_int rman_get_flags(struct rman_resource *r) { return r->r_flags; }
extern "C" void *rman_get_virtual(struct rman_resource *r) { return r->r_virtual; }
extern "C" void rman_set_virtual(struct rman_resource *r, void *v) { r->r_virtual = v; }
extern "C" uintptr_t rman_get_bustag(struct rman_resource *r) { return r->r_bustag; }
extern "C" void rman_set_bustag(struct rman_resource *r, uintptr_t t) { r->r_bustag = t; }
extern "C" uintptr_t rman_get_bushandle(struct rman_resource *r) { return r->r_bushandle; }
extern "C" void rman_set_bushandle(struct rman_resource *r, uintptr_t h) { r->r_bushandle = h; }
extern "C" int rman_get_rid(struct rman_resource *r) { return r->r_rid; }
extern "C" void rman_set_rid(struct rman_resource *r, int rid) { r->r_rid = rid; }
extern "C" struct device *rman_get_device(struct rman_resource *r) { return r->r_dev; }
extern "C" void rman_set_device(struct rman_resource *r, struct device *dev) { r->r_dev = dev; }
extern "C" void rman_set_start(struct rman_resource *r, uint32_t start) { r->r_start = start; }
extern "C" void rman_set_end(struct rman_resource *r, uint32_t end) { r->r_end = end; }

namespace {
size_t kstrlen(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}
}  // namespace

// Name components after the node: generation, manager index, resource
// index (-1: the manager itself).
extern "C" int sysctl_rman(SYSCTL_HANDLER_ARGS) {
  const int *name = static_cast<const int *>(arg1);
  if (arg2 != 3) return EINVAL;
  // The indices are list positions, which may have shifted since the reader's last call, so the
  // generation is checked before they are used.
  if (bus_data_generation_check(name[0])) return EINVAL;
  int rman_idx = name[1], res_idx = name[2];
  if (!rman_head_ready) return ENOENT;
  mtx_lock(&rman_head_mtx);
  struct rman *rm = nullptr;
  // Index 2 passes two managers and picks the third. A negative index or one past the end leaves
  // rm null and gives ENOENT, which tells a reader counting upwards to stop.
  for (struct rman *m : iterate(rman_head))
    if (rman_idx-- == 0) {
      rm = m;
      break;
    }
  if (rm == nullptr) {
    mtx_unlock(&rman_head_mtx);
    return ENOENT;
  }
  if (res_idx == -1) {
    struct u_rman urm;
    // The whole structure is copied out, so padding and unset bytes must not carry old stack
    // contents.
    memset(&urm, 0, sizeof urm);
    urm.rm_handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rm));
    size_t n = kstrlen(rm->rm_descr);
    memcpy(urm.rm_descr, rm->rm_descr, n > 31 ? 31 : n);
    urm.rm_start = rm->rm_start;
    urm.rm_size = rm->rm_end - rm->rm_start + 1;
    urm.rm_type = rm->rm_type;
    // Unlocked first because copying to user memory may sleep; urm is a local snapshot by now.
    mtx_unlock(&rman_head_mtx);
    return SYSCTL_OUT(req, &urm, sizeof urm);
  }
  struct rman_resource *res = nullptr;
  // Free regions are counted too. Of a shared range just the first sharer is in this list, so its
  // co-owners are not reported.
  for (struct rman_resource *r : iterate(rm->rm_list))
    if (res_idx-- == 0) {
      res = r;
      break;
    }
  if (res == nullptr) {
    mtx_unlock(&rman_head_mtx);
    return ENOENT;
  }
  struct u_resource ures;
  memset(&ures, 0, sizeof ures);
  ures.r_handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(res));
  ures.r_parent = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(res->r_rm));
  ures.r_device = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(res->r_dev));
  if (res->r_dev != nullptr) {
    if (device_get_name(res->r_dev) != nullptr)
      snprintf(ures.r_devname, sizeof ures.r_devname, "%s%d", device_get_name(res->r_dev),
               device_get_unit(res->r_dev));
    else
      snprintf(ures.r_devname, sizeof ures.r_devname, "nomatch");
  }
  ures.r_start = res->r_start;
  ures.r_size = res->r_end - res->r_start + 1;
  ures.r_flags = res->r_flags;
  mtx_unlock(&rman_head_mtx);
  return SYSCTL_OUT(req, &ures, sizeof ures);
}
SYSCTL_DECL(_hw_bus);
SYSCTL_NODE(_hw_bus, OID_AUTO, rman, CTLFLAG_RD, sysctl_rman, "kernel resource manager");
