// The "DISK" class: a driver's disk record becomes a geom with one
// provider; requests are split to the driver's transfer limit and handed to
// its strategy routine; opens and closes reach its open and close.

#include "geom/geom_disk.h"

#include "geom/geom_int.h"
#include "sys/bio.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Used on first open when the driver left d_maxsize at 0; the split loop needs a nonzero limit to
// advance.
constexpr u_int kDefaultMaxsize = 65536;
constexpr uint32_t kDiskStatPriority = 0xfff;

// Guards the parent request's totals in g_disk_done, as pieces of one request may complete at the
// same time.
struct mtx g_disk_done_mtx;

// Runs a driver routine with Giant when the driver asks for it.
template <class F>
auto with_giant(struct disk *dp, F f) {
  // The flag is read once, so lock and unlock agree even if the routine changes d_flags. The
  // routine must return a value.
  bool giant = (dp->d_flags & DISKFLAG_NEEDSGIANT) != 0;
  if (giant) mtx_lock(&Giant);
  auto r = f();
  if (giant) mtx_unlock(&Giant);
  return r;
}

void g_disk_init(struct g_class *) { mtx_init(&g_disk_done_mtx, "g_disk_done", nullptr, MTX_DEF); }
void g_disk_fini(struct g_class *) { mtx_destroy(&g_disk_done_mtx); }

// Calls the driver's open only when the total count leaves zero and its close only when it returns
// to zero. A second open, taking the total from 1 to 2, calls neither.
int g_disk_access(struct g_provider *pp, int r, int w, int e) {
  g_trace(G_T_ACCESS, "g_disk_access(%s, %d, %d, %d)", pp->name, r, w, e);
  auto *dp = static_cast<struct disk *>(pp->geom->softc);
  // On a dead disk, giving back access still succeeds so holders can let go; asking for more
  // fails.
  if (dp == nullptr || dp->d_destroyed) return (r <= 0 && w <= 0 && e <= 0) ? 0 : ENXIO;
  int before = pp->acr + pp->acw + pp->ace;
  int after = before + r + w + e;
  int error = 0;
  if (before == 0 && after > 0) {
    if (dp->d_open != nullptr) {
      error = with_giant(dp, [&] { return dp->d_open(dp); });
      if (error != 0) printf("Opened disk %s -> %d\n", pp->name, error);
    }
    // Copied after d_open, so sizes the driver finds out while opening reach the provider.
    pp->mediasize = dp->d_mediasize;
    pp->sectorsize = dp->d_sectorsize;
    dp->d_flags |= DISKFLAG_OPEN;
    if (dp->d_maxsize == 0) {
      printf("WARNING: Disk drive %s%d has no d_maxsize\n", dp->d_name, dp->d_unit);
      dp->d_maxsize = kDefaultMaxsize;
    }
  } else if (before > 0 && after == 0) {
    if (dp->d_close != nullptr) {
      error = with_giant(dp, [&] { return dp->d_close(dp); });
      if (error != 0) printf("Closed disk %s -> %d\n", pp->name, error);
    }
    dp->d_flags &= ~DISKFLAG_OPEN;
  }
  return error;
}

// Runs once per piece, adding its result to the parent; the piece that brings bio_inbed up to
// bio_children delivers the parent.
void g_disk_done(struct bio *bp) {
  struct bio *bp2 = bp->bio_parent;
  mtx_lock(&g_disk_done_mtx);
  bp->bio_completed = bp->bio_length - bp->bio_resid;
  // The first error is kept; later pieces do not overwrite it.
  if (bp2->bio_error == 0) bp2->bio_error = bp->bio_error;
  bp2->bio_completed += bp->bio_completed;
  g_destroy_bio(bp);
  bp2->bio_inbed++;
  if (bp2->bio_children == bp2->bio_inbed) {
    bp2->bio_resid = static_cast<int32_t>(bp2->bio_bcount - bp2->bio_completed);
    auto *dp = static_cast<struct disk *>(bp2->bio_to->geom->softc);
    if (dp != nullptr && dp->d_devstat != nullptr) devstat_end_transaction_bio(dp->d_devstat, bp2);
    // Released before delivery, which runs the issuer's completion routine.
    mtx_unlock(&g_disk_done_mtx);
    g_io_deliver(bp2, bp2->bio_error);
    return;
  }
  mtx_unlock(&g_disk_done_mtx);
}

// The 16-byte record of a crash-dump request.
struct g_kerneldump {
  off_t offset;
  off_t length;
};
// The request arrives as raw bytes and is copied out with memcpy, so the size has to match what
// the sender packs.
static_assert(sizeof(g_kerneldump) == 16);

// Registers the driver's dump routine with the range asked for. Each path delivers the request,
// with ENODEV when the driver has no d_dump.
void g_disk_kerneldump(struct bio *bp, struct disk *dp) {
  struct g_kerneldump gkd;
  memcpy(&gkd, bp->bio_data, sizeof gkd);
  struct g_geom *gp = bp->bio_to->geom;
  g_trace(G_T_TOPOLOGY, "g_disk_kernedump(%s, %jd, %jd)", gp->name, static_cast<intmax_t>(gkd.offset),
          static_cast<intmax_t>(gkd.length));
  if (dp->d_dump == nullptr) {
    g_io_deliver(bp, ENODEV);
    return;
  }
  struct dumperinfo di = {};
  di.dumper = dp->d_dump;
  di.priv = dp;
  di.blocksize = dp->d_sectorsize;
  di.mediaoffset = gkd.offset;
  // Trims the range to the media: offset 0 with the largest length on a disk of 1048576 bytes
  // gives a length of 1048576.
  if (gkd.offset + gkd.length > dp->d_mediasize) gkd.length = dp->d_mediasize - gkd.offset;
  di.mediasize = gkd.length;
  g_io_deliver(bp, set_dumper(&di));
}

// Sends the pieces of a read, write or delete, each at most d_maxsize.
void g_disk_split(struct bio *bp, struct disk *dp) {
  // With d_maxsize 65536, a request of 163840 bytes goes out as 65536, 65536 and 32768. Each clone
  // starts as a copy of the whole request, and off, the bytes already covered, moves it to its
  // place.
  struct bio *bp2 = g_clone_bio(bp);
  if (bp2 == nullptr) {
    g_io_deliver(bp, ENOMEM);
    return;
  }
  devstat_start_transaction_bio(dp->d_devstat, bp);
  off_t off = 0;
  do {
    bp2->bio_offset += off;
    bp2->bio_data += off;
    bp2->bio_length -= off;
    struct bio *bp3 = nullptr;
    if (bp2->bio_length > dp->d_maxsize) {
      bp2->bio_length = dp->d_maxsize;
      off += dp->d_maxsize;
      // The next clone is made before the current piece is sent. Cloning raises the parent's
      // bio_children, so the current piece cannot complete the parent while more is to come.
      bp3 = g_clone_bio(bp);
      // The loop ends after the current piece. The error is recorded before that piece is sent, so
      // the parent is delivered with ENOMEM once the pieces already made are done.
      if (bp3 == nullptr) bp->bio_error = ENOMEM;
    }
    bp2->bio_done = g_disk_done;
    // Drivers get the position in sectors as well: byte offset 65536 with 512-byte sectors is
    // block 128.
    bp2->bio_pblkno = bp2->bio_offset / dp->d_sectorsize;
    bp2->bio_bcount = static_cast<int32_t>(bp2->bio_length);
    bp2->bio_disk = dp;
    with_giant(dp, [&] {
      dp->d_strategy(bp2);
      return 0;
    });
    bp2 = bp3;
  } while (bp2 != nullptr);
}

void g_disk_start(struct bio *bp) {
  auto *dp = static_cast<struct disk *>(bp->bio_to->geom->softc);
  if (dp == nullptr || dp->d_destroyed) {
    g_io_deliver(bp, ENXIO);
    return;
  }
  switch (bp->bio_cmd) {
    case BIO_DELETE:
      // Delete requests succeed without doing anything on a disk that does not support them.
      if ((dp->d_flags & DISKFLAG_CANDELETE) == 0) {
        g_io_deliver(bp, 0);
        return;
      }
      [[fallthrough]];
    case BIO_READ:
    case BIO_WRITE:
      g_disk_split(bp, dp);
      return;
    case BIO_GETATTR:
      // A nonzero return from these helpers means the attribute matched and the request was
      // delivered, so it must not be touched again.
      if (g_handleattr_int(bp, "GEOM::fwsectors", static_cast<int>(dp->d_fwsectors))) return;
      if (g_handleattr_int(bp, "GEOM::fwheads", static_cast<int>(dp->d_fwheads))) return;
      if (g_handleattr_off_t(bp, "GEOM::frontstuff", 0)) return;
      if (strcmp(bp->bio_attribute, "GEOM::kerneldump") == 0) {
        g_disk_kerneldump(bp, dp);
        return;
      }
      g_io_deliver(bp, ENOIOCTL);
      return;
    default:
      g_io_deliver(bp, EOPNOTSUPP);
      return;
  }
}

int g_disk_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag, struct thread *td) {
  auto *dp = static_cast<struct disk *>(pp->geom->softc);
  if (dp == nullptr || dp->d_ioctl == nullptr) return ENOIOCTL;
  return with_giant(dp, [&] { return dp->d_ioctl(dp, cmd, data, fflag, td); });
}

void g_disk_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *,
                     struct g_provider *pp) {
  auto *dp = static_cast<struct disk *>(gp->softc);
  if (dp == nullptr) return;
  // A null indent asks for the short one-line form; otherwise XML is written, and only for a
  // provider.
  if (indent == nullptr) {
    sbuf_printf(sb, " hd %u", dp->d_fwheads);
    sbuf_printf(sb, " sc %u", dp->d_fwsectors);
    return;
  }
  if (pp != nullptr) {
    sbuf_printf(sb, "%s<fwheads>%u</fwheads>\n", indent, dp->d_fwheads);
    sbuf_printf(sb, "%s<fwsectors>%u</fwsectors>\n", indent, dp->d_fwsectors);
  }
}

// Runs as an event with the topology lock held, posted by disk_create. When cancelled it leaves
// the record untouched.
void g_disk_create(void *arg, int flag) {
  if (flag == EV_CANCEL) return;
  g_topology_assert();
  auto *dp = static_cast<struct disk *>(arg);
  struct g_geom *gp = g_new_geomf(&g_disk_class, "%s%d", dp->d_name, dp->d_unit);
  gp->softc = dp;
  struct g_provider *pp = g_new_providerf(gp, "%s", gp->name);
  pp->mediasize = dp->d_mediasize;
  pp->sectorsize = dp->d_sectorsize;
  pp->stripeoffset = dp->d_stripeoffset;
  pp->stripesize = dp->d_stripesize;
  if (dp->d_flags & DISKFLAG_CANDELETE) pp->flags |= G_PF_CANDELETE;
  if (bootverbose) printf("GEOM: new disk %s\n", gp->name);
  dp->d_geom = gp;
  // Clears the error a new provider starts with and so opens it for use, hence last, after sizes
  // and flags are set.
  g_error_provider(pp, 0);
}

void g_disk_destroy(void *arg, int flag) {
  if (flag == EV_CANCEL) return;
  g_topology_assert();
  auto *dp = static_cast<struct disk *>(arg);
  struct g_geom *gp = dp->d_geom;
  // Null when the disk was destroyed before its create event ran; then only the record is freed.
  if (gp != nullptr) {
    // Cleared before the record is freed, so start, access and ioctl find null and refuse instead
    // of using freed memory.
    gp->softc = nullptr;
    g_wither_geom(gp, ENXIO);
  }
  free(dp, M_GEOM);
}

// Builds the space-separated list of disk names for the sysctl, as an event.
void g_kern_disks(void *arg, int flag) {
  if (flag == EV_CANCEL) return;
  auto *sb = static_cast<struct sbuf *>(arg);
  const char *sp = "";
  for (struct g_geom *gp : iterate(g_disk_class.geom)) {
    sbuf_printf(sb, "%s%s", sp, gp->name);
    sp = " ";
  }
  sbuf_finish(sb);
}

int sysctl_disks(SYSCTL_HANDLER_ARGS) { return g_sysctl_event_text(g_kern_disks, req); }

}  // namespace

// Has no taste routine: geoms of this class come from disk_create, not from other providers.
struct g_class g_disk_class = {
    .name = "DISK",
    .version = G_VERSION,
    .init = g_disk_init,
    .fini = g_disk_fini,
    .start = g_disk_start,
    .dumpconf = g_disk_dumpconf,
    .access = g_disk_access,
    .ioctl = g_disk_ioctl,
};
DECLARE_GEOM_CLASS(g_disk_class, g_disk);

extern "C" struct disk *disk_alloc(void) {
  // Zeroed, so callbacks the driver leaves out are null, which the code above tests for. M_WAITOK
  // means the call may sleep.
  return static_cast<struct disk *>(malloc(sizeof(struct disk), M_GEOM, M_WAITOK | M_ZERO));
}

// On a version mismatch nothing is posted and the record stays with the caller.
extern "C" void disk_create(struct disk *dp, int version) {
  if (version != DISK_VERSION) {
    printf("WARNING: Attempt to add disk %s%d %s", dp->d_name, dp->d_unit,
           " using incompatible ABI version of disk(9)\n");
    printf("WARNING: Ignoring disk %s%d\n", dp->d_name, dp->d_unit);
    return;
  }
  if (dp->d_devstat == nullptr)
    dp->d_devstat = devstat_new_entry(dp->d_name, dp->d_unit, dp->d_sectorsize, DEVSTAT_ALL_SUPPORTED, 0,
                                      kDiskStatPriority);
  // Stays null until the posted event has made the geom. The event is tagged with dp so that
  // disk_destroy can cancel it.
  dp->d_geom = nullptr;
  (void)g_post_event(g_disk_create, dp, M_WAITOK, dp, nullptr);
}

// Cancels a create event still waiting, then marks the disk so new requests and opens fail before
// the destroy event runs. That event frees the record, so the driver must not use dp after this
// call.
extern "C" void disk_destroy(struct disk *dp) {
  g_cancel_event(dp);
  dp->d_destroyed = 1;
  if (dp->d_devstat != nullptr) devstat_remove_entry(dp->d_devstat);
  // g_disk_done tests this for null, as requests may still complete after the entry is removed.
  dp->d_devstat = nullptr;
  (void)g_post_event(g_disk_destroy, dp, M_WAITOK, nullptr);
}

// For media that has vanished: orphans the providers but keeps the record, which disk_destroy
// still has to release. Does nothing when there is no geom yet.
extern "C" void disk_gone(struct disk *dp) {
  struct g_geom *gp = dp->d_geom;
  if (gp == nullptr) return;
  for (struct g_provider *pp : iterate(gp->provider)) g_orphan_provider(pp, ENXIO);
}

SYSCTL_PROC(_kern, OID_AUTO, disks, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_disks, "A",
            "names of available disks");
