// The "DEV" class: every provider gets a character device node of its own
// name, through which user space, swap and crash dumps open, read, write
// and query it.

#include "geom/geom_dev.h"

#include "geom/geom_int.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/libkern.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/physio.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/unr.h"

namespace {

// Taste puts this in each node's si_iosize_max, the limit physio keeps to when it cuts up a user
// transfer.
constexpr int kMaxIosize = 131072;
constexpr int kCloseWaitSteps = 100;  // of hz/10: ten seconds

// Disk ioctls.
constexpr u_long DIOCGSECTORSIZE = 0x40046480;
constexpr u_long DIOCGMEDIASIZE = 0x40086481;
constexpr u_long DIOCGFWSECTORS = 0x40046482;
constexpr u_long DIOCGFWHEADS = 0x40046483;
constexpr u_long DIOCSKERNELDUMP = 0x80046485;
constexpr u_long DIOCGFRONTSTUFF = 0x40086486;

// Open flags of the node, as the descriptor layer passes them.
constexpr int FREAD = 0x0001;
constexpr int FWRITE = 0x0002;

// The device node's own flags.
constexpr u_int SI_CANDELETE = 0x0400;
// Set once a dump request through this node succeeds. Orphaning reads it to know that the dumper
// must be cleared along with the node.
constexpr u_int SI_DUMPDEV = 0x0800;

struct unrhdr *unithdr;
struct mtx g_dev_unit_mtx;

// Taste fills si_drv1 and si_drv2 after make_dev returns, so until then callers must expect null
// from these two.
struct g_geom *dev_geom(struct cdev *dev) { return static_cast<struct g_geom *>(dev->si_drv1); }
struct g_consumer *dev_consumer(struct cdev *dev) { return static_cast<struct g_consumer *>(dev->si_drv2); }

// The node's geom and consumer, when the node is still the geom's.
bool valid(struct cdev *dev, struct g_geom **gpp, struct g_consumer **cpp) {
  // Orphaning clears softc before it destroys the node, so the comparison with dev refuses late
  // callers. Callers turn false into ENXIO.
  struct g_geom *gp = dev_geom(dev);
  struct g_consumer *cp = dev_consumer(dev);
  if (gp == nullptr || cp == nullptr || gp->softc != dev) return false;
  *gpp = gp;
  *cpp = cp;
  return true;
}

// Turns open flags into access count changes: flags of 3 (read and write) give r = 1 and w = 1.
// The exclusive count is not touched, so the last argument stays 0.
int g_dev_open(struct cdev *dev, int flags, int mode, struct thread *td) {
  struct g_geom *gp;
  struct g_consumer *cp;
  if (!valid(dev, &gp, &cp)) return ENXIO;
  g_trace(G_T_ACCESS, "g_dev_open(%s, %d, %d, %p)", gp->name, flags, mode, td);
  int r = (flags & FREAD) ? 1 : 0;
  int w = (flags & FWRITE) ? 1 : 0;
  // Opening for write is refused at securelevel 2 or above. A null thread has no credentials to
  // test and skips this.
  if (w != 0 && td != nullptr) {
    int error = securelevel_ge(td->td_ucred, 2);
    if (error != 0) return error;
  }
  g_topology_guard g;
  // valid() ran before the topology lock was taken, so the node is tested again now that it is
  // held.
  if (dev->si_devsw == nullptr) return ENXIO;
  return g_access(cp, r, w, 0);
}

// Mirrors open with negative counts, so the flags must match those of the open being undone.
int g_dev_close(struct cdev *dev, int flags, int mode, struct thread *td) {
  struct g_geom *gp;
  struct g_consumer *cp;
  if (!valid(dev, &gp, &cp)) return ENXIO;
  g_trace(G_T_ACCESS, "g_dev_close(%s, %d, %d, %p)", gp->name, flags, mode, td);
  int r = (flags & FREAD) ? -1 : 0;
  int w = (flags & FWRITE) ? -1 : 0;
  g_topology_guard g;
  if (dev->si_devsw == nullptr) return ENXIO;
  int error = g_access(cp, r, w, 0);
  // Only the close that brings both counts to zero waits here, until as many requests have ended
  // as were started. The result returned is still that of g_access.
  for (int i = 0; cp->acr == 0 && cp->acw == 0 && cp->nstart != cp->nend; i++) {
    if (i == kCloseWaitSteps) {
      printf("WARNING: Final close of geom_dev(%s) %s %s\n", gp->name, "still has outstanding I/O after 10 seconds.",
             "Completing close anyway, panic may happen later.");
      break;
    }
    tsleep(&i, PRIBIO, "gdevwclose", hz / 10);
  }
  return error;
}

// A value of 0 means the provider has no such figure, so it becomes ENOENT. A disk whose d_fwheads
// is 0 answers the attribute successfully with 0, and the caller of the ioctl gets ENOENT.
int getattr_nonzero(const char *attr, struct g_consumer *cp, void *data) {
  int error = g_getattr__(attr, cp, data, sizeof(int));
  if (error == 0 && *static_cast<int *>(data) == 0) error = ENOENT;
  return error;
}

int g_dev_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td) {
  struct g_geom *gp;
  struct g_consumer *cp;
  if (!valid(dev, &gp, &cp)) return ENXIO;
  struct g_provider *pp = cp->provider;
  switch (cmd) {
    // The size is stored even when it is 0; the return value tells the caller that it is not
    // usable.
    case DIOCGSECTORSIZE:
      *reinterpret_cast<u_int *>(data) = pp->sectorsize;
      return pp->sectorsize == 0 ? ENOENT : 0;
    case DIOCGMEDIASIZE:
      *reinterpret_cast<off_t *>(data) = pp->mediasize;
      return pp->mediasize == 0 ? ENOENT : 0;
    case DIOCGFWSECTORS:
      return getattr_nonzero("GEOM::fwsectors", cp, data);
    case DIOCGFWHEADS:
      return getattr_nonzero("GEOM::fwheads", cp, data);
    case DIOCGFRONTSTUFF:
      return g_getattr__("GEOM::frontstuff", cp, data, sizeof(off_t));
    case DIOCSKERNELDUMP: {
      // A zero argument turns crash dumps off; any other value asks for dumps to this provider.
      if (*reinterpret_cast<u_int *>(data) == 0) return set_dumper(nullptr);
      // Must keep the layout of g_kerneldump in geom_disk.cc, which copies these bytes out. Offset
      // 0 with the largest off_t asks for the whole provider; the disk class trims the length to
      // the media size.
      struct {
        off_t offset, length;
      } gkd = {0, 0x7fffffffffffffffLL};
      int i = sizeof gkd;
      int error = g_io_getattr("GEOM::kerneldump", cp, &i, &gkd);
      if (error == 0) dev->si_flags |= SI_DUMPDEV;
      return error;
    }
    default:
      // Commands not known here go to the geom that owns the provider, such as g_disk_ioctl for a
      // disk.
      if (pp->geom->ioctl == nullptr) return ENOIOCTL;
      return pp->geom->ioctl(pp, cmd, data, fflag, td);
  }
}

// Completion of the clone made by g_dev_strategy: its result is copied to the original request
// before the clone is destroyed.
void g_dev_done(struct bio *bp2) {
  struct bio *bp = bp2->bio_parent;
  bp->bio_error = bp2->bio_error;
  if (bp->bio_error != 0) {
    g_trace(G_T_BIO, "g_dev_done(%p) had error %d", bp2, bp2->bio_error);
    bp->bio_flags |= BIO_ERROR;
  } else {
    g_trace(G_T_BIO, "g_dev_done(%p/%p) resid %ld completed %jd", bp2, bp, static_cast<long>(bp->bio_resid),
            static_cast<intmax_t>(bp2->bio_completed));
  }
  // What was asked for less what was done: 8192 bytes requested with 4096 completed leaves 4096.
  bp->bio_resid = static_cast<int32_t>(bp->bio_length - bp2->bio_completed);
  bp->bio_completed = bp2->bio_completed;
  g_destroy_bio(bp2);
  // Comes last, because the request belongs to its issuer again once biodone has run.
  biodone(bp);
}

void g_dev_strategy(struct bio *bp) {
  struct cdev *dev = bp->bio_dev;
  struct g_consumer *cp = dev_consumer(dev);
  struct g_provider *pp = cp->provider;
  // A provider without a sector size takes no transfer: nothing to divide by.
  if (pp->sectorsize == 0 || (bp->bio_offset % pp->sectorsize) != 0 || (bp->bio_bcount % pp->sectorsize) != 0) {
    biofinish(bp, nullptr, EINVAL);
    return;
  }
  // A strategy routine has no return value to report a shortage with, so the clone is retried
  // every tenth of a second until it succeeds.
  struct bio *bp2;
  while ((bp2 = g_clone_bio(bp)) == nullptr) tsleep(&bp, PRIBIO, "gdstrat", hz / 10);
  bp2->bio_length = bp->bio_length;
  bp2->bio_done = g_dev_done;
  g_trace(G_T_BIO, "g_dev_strategy(%p/%p) offset %jd length %jd data %p cmd %d", bp, bp2,
          static_cast<intmax_t>(bp->bio_offset), static_cast<intmax_t>(bp2->bio_length),
          static_cast<void *>(bp2->bio_data), bp2->bio_cmd);
  g_io_request(bp2, cp);
}

// physio turns reads and writes into bios for d_strategy. D_TRACKCLOSE asks for a close call for
// each close, not only the last, which keeps the access counts in step with opens. The address of
// this table also identifies nodes of this class in g_dev_getprovider.
struct cdevsw g_dev_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_DISK | D_TRACKCLOSE,
    .d_name = "g_dev",
    .d_open = g_dev_open,
    .d_close = g_dev_close,
    .d_read = physio,
    .d_write = physio,
    .d_ioctl = g_dev_ioctl,
    .d_strategy = g_dev_strategy,
};

void g_dev_init(struct g_class *) {
  mtx_init(&g_dev_unit_mtx, "g_dev units", nullptr, MTX_DEF);
  unithdr = new_unrhdr(0, minor2unit(0xffff00ff), &g_dev_unit_mtx);
}

// Makes one geom, consumer and node per provider. A provider that already has a consumer of this
// class is passed over, so tasting it twice adds no second node. The consumer is attached without
// access counts; opens add those.
struct g_geom *g_dev_taste(struct g_class *mp, struct g_provider *pp, int) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "dev_taste(%s,%s)", mp->name, pp->name);
  for (struct g_consumer *cp : iterate(pp->consumers))
    if (cp->geom->g_class == mp) return nullptr;
  struct g_geom *gp = g_new_geomf(mp, "%s", pp->name);
  struct g_consumer *cp = g_new_consumer(gp);
  (void)g_attach(cp, pp);
  int unit = alloc_unr(unithdr);
  // The topology lock is dropped so that Giant is not acquired while holding it, then retaken
  // before the node and geom are linked.
  g_topology_unlock();
  mtx_lock(&Giant);
  struct cdev *dev = make_dev(&g_dev_cdevsw, unit2minor(unit), 0, 5, 0640, "%s", gp->name);
  mtx_unlock(&Giant);
  g_topology_lock();
  if (pp->flags & G_PF_CANDELETE) dev->si_flags |= SI_CANDELETE;
  dev->si_iosize_max = kMaxIosize;
  gp->softc = dev;
  dev->si_drv1 = gp;
  dev->si_drv2 = cp;
  return gp;
}

// Takes the node away when its provider goes. The order matters: stop new callers, destroy the
// node, let running requests end, then give back access and free the consumer and geom.
void g_dev_orphan(struct g_consumer *cp) {
  g_topology_assert();
  struct g_geom *gp = cp->geom;
  auto *dev = static_cast<struct cdev *>(gp->softc);
  g_trace(G_T_TOPOLOGY, "g_dev_orphan(%p(%s))", cp, gp->name);
  if (dev->si_flags & SI_DUMPDEV) set_dumper(nullptr);
  gp->softc = nullptr;
  // Read before destroy_dev, after which dev must not be used.
  int unit = minor2unit(static_cast<int>(dev->si_drv0));
  destroy_dev(dev);
  // Freed only after the node is destroyed, so a new node cannot be given a minor still in use.
  free_unr(unithdr, static_cast<u_int>(unit));
  while (cp->nstart != cp->nend) tsleep(&cp, PRIBIO, "gdevorphan", hz / 10);
  // Gives back whatever opens still hold, since a consumer must have zero counts to be detached.
  if (cp->acr > 0 || cp->acw > 0 || cp->ace > 0) (void)g_access(cp, -cp->acr, -cp->acw, -cp->ace);
  g_detach(cp);
  g_destroy_consumer(cp);
  g_destroy_geom(gp);
}

}  // namespace

// There is no start routine because these geoms have consumers but no providers, so no requests
// come down to them.
struct g_class g_dev_class = {
    .name = "DEV",
    .version = G_VERSION,
    .taste = g_dev_taste,
    .init = g_dev_init,
    .orphan = g_dev_orphan,
};
DECLARE_GEOM_CLASS(g_dev_class, g_dev);

extern "C" struct g_provider *g_dev_getprovider(struct cdev *dev) {
  // The table is compared first because si_drv2 means a consumer only on this class's nodes.
  if (dev == nullptr || dev->si_devsw != &g_dev_cdevsw) return nullptr;
  struct g_consumer *cp = dev_consumer(dev);
  return cp != nullptr ? cp->provider : nullptr;
}

extern "C" void g_dev_print(void) {
  const char *sp = "";
  for (struct g_geom *gp : iterate(g_dev_class.geom)) {
    printf("%s%s", sp, gp->name);
    sp = " ";
  }
  printf("\n");
}
