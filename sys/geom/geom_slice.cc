// The slicer: request translation by slice offset, overlap rules on opens,
// hot spots a class guards, and the slices' configuration.

#include "geom/geom_slice.h"

#include "geom/geom_int.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/stdarg.h"
#include "sys/systm.h"

namespace {


// Serves byte ranges of one consumer as providers. g_slice_new builds the geom and takes a read
// count for the taste, g_slice_config creates, resizes or retires the providers, and
// g_slice_taste_end gives the count back. Requests enter at g_slice_start, which consults the hot
// spots or the class's start method before it clones them for the consumer below. The state hangs
// off the geom's softc; spoiling and orphaning free it and leave null, which opens, requests and
// dumps test for. Ranges are half open, so 0 to 100 and 100 to 200 do not overlap.
bool overlaps(const struct g_slice &a, const struct g_slice &b) {
  return !(a.offset + a.length <= b.offset || b.offset + b.length <= a.offset);
}

int g_slice_access(struct g_provider *pp, int dr, int dw, int de) {
  struct g_geom *gp = pp->geom;
  struct g_consumer *cp = gp->consumer.first();
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  bool opening = dr > 0 || dw > 0 || de > 0;
  // An orphaned slicer opens nothing, but a slice closed after the orphan
  // still gives its counts back below, so that the consumer can go.
  if (gsp == nullptr && opening) return ENXIO;
  if (cp == nullptr) return 0;
  if (opening) {
    struct g_slice *gsl = &gsp->slices[pp->index];
    // Overlapping slices may not combine a writer on one with an exclusive holder on the other.
    // Both directions are checked, with this slice's counts as they would be after the call;
    // readers do not conflict.
    for (u_int u = 0; u < gsp->nslice; u++) {
      struct g_slice *gsl2 = &gsp->slices[u];
      if (gsl2 == gsl || gsl2->length == 0 || gsl2->provider == nullptr) continue;
      if (!overlaps(*gsl, *gsl2)) continue;
      struct g_provider *pp2 = gsl2->provider;
      if (pp2->ace > 0 && dw + pp->acw > 0) return EPERM;
      if (pp2->acw > 0 && de + pp->ace > 0) return EPERM;
    }
  }
  // One exclusive count below while any slice is open.
  if (cp->acr == 0 && cp->acw == 0 && cp->ace == 0) de++;
  // Traced: the first read open turns (1,0,0) into (1,0,1) below. Its close, (-1,0,0), would leave
  // ace at 1 with nothing else open, so de becomes -1 and the consumer returns to zero.
  if (cp->acr + dr == 0 && cp->acw + dw == 0 && cp->ace + de == 1) de--;
  return g_access(cp, dr, dw, de);
}

// Clones a request into the slice's range on the consumer below.
void g_slice_pass(struct bio *bp, struct g_slice *gsl, struct g_consumer *cp) {
  struct bio *bp2 = g_clone_bio(bp);
  if (bp2 == nullptr) {
    g_io_deliver(bp, ENOMEM);
    return;
  }
  // Must precede the shift by the slice offset, since it compares slice-relative numbers: length
  // 4096 at offset 7168 in an 8192-byte slice is cut to 1024.
  if (bp2->bio_offset + bp2->bio_length > gsl->length) bp2->bio_length = gsl->length - bp2->bio_offset;
  bp2->bio_done = g_std_done;
  bp2->bio_offset += gsl->offset;
  g_io_request(bp2, cp);
}

void g_slice_start(struct bio *bp) {
  struct g_provider *pp = bp->bio_to;
  struct g_geom *gp = pp->geom;
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  struct g_consumer *cp = gp->consumer.first();
  if (gsp == nullptr) {
    g_io_deliver(bp, ENXIO);
    return;
  }
  struct g_slice *gsl = &gsp->slices[pp->index];
  switch (bp->bio_cmd) {
    case BIO_READ:
    case BIO_WRITE:
    case BIO_DELETE: {
      if (bp->bio_offset > gsl->length) {
        g_io_deliver(bp, EINVAL);
        return;
      }
      // Hot spots are stated in the consumer's offsets, not the slice's, so one guards its bytes
      // through whichever slice reaches them.
      off_t t = bp->bio_offset + gsl->offset;
      for (u_int u = 0; u < gsp->nhotspot; u++) {
        struct g_slice_hot *ghp = &gsp->hotspot[u];
        if (t >= ghp->offset + ghp->length) continue;
        if (t + bp->bio_length <= ghp->offset) continue;
        int action = bp->bio_cmd == BIO_READ ? ghp->ract : bp->bio_cmd == BIO_WRITE ? ghp->wact : ghp->dact;
        switch (action) {
          case G_SLICE_HOT_ALLOW:
            // Allow settles this hot spot alone; a later one that also covers the request can
            // still deny it.
            continue;
          case G_SLICE_HOT_DENY:
            g_io_deliver(bp, EROFS);
            return;
          case G_SLICE_HOT_START: {
            // Here 0 or EJUSTRETURN means that the class has taken the request over; in
            // BIO_GETATTR below a non-zero return means that.
            int error = gsp->start(bp);
            if (error != 0 && error != EJUSTRETURN) g_io_deliver(bp, error);
            return;
          }
          case G_SLICE_HOT_CALL: {
            // The event gets the request and can send it on with g_slice_finish_hot. M_NOWAIT
            // because the I/O path must not sleep; when posting fails the request is answered
            // here.
            int error = g_post_event(gsp->hot, bp, M_NOWAIT, gp, nullptr);
            if (error != 0) g_io_deliver(bp, error);
            return;
          }
          default:
            break;
        }
        break;
      }
      g_slice_pass(bp, gsl, cp);
      return;
    }
    case BIO_GETATTR: {
      if (gsp->start != nullptr && gsp->start(bp)) return;
      if (strcmp(bp->bio_attribute, "GEOM::kerneldump") == 0) {
        struct {
          off_t offset, length;
        } gkd;
        // The dump range is rewritten in place on the way down, so stacked slicers each add their
        // offset and the range ends up in the terms of the lowest consumer. A slice at 32256 turns
        // offset 0 into 32256.
        memcpy(&gkd, bp->bio_data, sizeof gkd);
        gkd.offset += gsl->offset;
        if (gkd.length > gsl->length) gkd.length = gsl->length;
        memcpy(bp->bio_data, &gkd, sizeof gkd);
      }
      struct bio *bp2 = g_clone_bio(bp);
      if (bp2 == nullptr) {
        g_io_deliver(bp, ENOMEM);
        return;
      }
      bp2->bio_done = g_std_done;
      g_io_request(bp2, cp);
      return;
    }
    default:
      g_io_deliver(bp, EOPNOTSUPP);
      return;
  }
}

}  // namespace

// M_WAITOK allocations do not return null, so none is tested. Room for one slice is allocated even
// when nslice is 0, while the field keeps the number asked for.
extern "C" struct g_slicer *g_slice_alloc(u_int nslice, int scsize) {
  auto *gsp = static_cast<struct g_slicer *>(malloc(sizeof(struct g_slicer), M_GEOM, M_WAITOK | M_ZERO));
  if (scsize > 0) gsp->softc = malloc(static_cast<size_t>(scsize), M_GEOM, M_WAITOK | M_ZERO);
  gsp->slices = static_cast<struct g_slice *>(
      malloc(sizeof(struct g_slice) * (nslice > 0 ? nslice : 1), M_GEOM, M_WAITOK | M_ZERO));
  gsp->nslice = nslice;
  return gsp;
}

extern "C" struct g_geom *g_slice_taste_end(struct g_geom *gp, struct g_consumer *cp) {
  g_topology_assert();
  (void)g_access(cp, -1, 0, 0);
  if (static_cast<struct g_slicer *>(gp->softc)->nprovider == 0) {
    g_slice_spoiled(cp);
    return nullptr;
  }
  return gp;
}

extern "C" void g_slice_free(struct g_slicer *gsp) {
  if (gsp == nullptr) return;
  free(gsp->slices, M_GEOM);
  if (gsp->hotspot != nullptr) free(gsp->hotspot, M_GEOM);
  if (gsp->softc != nullptr) free(gsp->softc, M_GEOM);
  free(gsp, M_GEOM);
}

extern "C" void g_slice_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *,
                                 struct g_provider *pp) {
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  if (gsp == nullptr || pp == nullptr) return;
  struct g_slice *gsl = &gsp->slices[pp->index];
  if (indent == nullptr) {
    sbuf_printf(sb, " i %u", pp->index);
    sbuf_printf(sb, " o %ju", static_cast<uintmax_t>(gsl->offset));
    return;
  }
  sbuf_printf(sb, "%s<index>%u</index>\n", indent, pp->index);
  sbuf_printf(sb, "%s<length>%ju</length>\n", indent, static_cast<uintmax_t>(gsl->length));
  sbuf_printf(sb, "%s<seclength>%ju</seclength>\n", indent, static_cast<uintmax_t>(gsl->length / 512));
  sbuf_printf(sb, "%s<offset>%ju</offset>\n", indent, static_cast<uintmax_t>(gsl->offset));
  sbuf_printf(sb, "%s<secoffset>%ju</secoffset>\n", indent, static_cast<uintmax_t>(gsl->offset / 512));
}

extern "C" int g_slice_config(struct g_geom *gp, u_int idx, int how, off_t offset, off_t length,
                              u_int sectorsize, const char *fmt, ...) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_slice_config(%s, %d, %d)", gp->name, idx, how);
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  if (idx >= gsp->nslice) return EINVAL;
  struct g_slice *gsl = &gsp->slices[idx];
  struct g_provider *pp = gsl->provider;
  bool open = pp != nullptr && (pp->acr != 0 || pp->acw != 0 || pp->ace != 0);
  // An open slice may grow in place: from 1000 to 2000 at the same offset passes, while a new
  // offset or length 500 gives EBUSY. FORCE skips the test.
  if (open && how != G_SLICE_CONFIG_FORCE) {
    if (length < gsl->length) return EBUSY;
    if (offset != gsl->offset) return EBUSY;
  }
  if (how == G_SLICE_CONFIG_CHECK) return 0;
  gsl->length = length;
  gsl->offset = offset;
  gsl->sectorsize = sectorsize;
  // An existing provider keeps its identity and its consumers; the new size shows in mediasize,
  // the new offset in later requests.
  if (length != 0 && pp != nullptr) {
    if (bootverbose)
      printf("GEOM: Reconfigure %s, start %jd length %jd end %jd\n", pp->name, static_cast<intmax_t>(offset),
             static_cast<intmax_t>(length), static_cast<intmax_t>(offset + length - 1));
    pp->mediasize = gsl->length;
    return 0;
  }
  if (length == 0 && pp == nullptr) return 0;
  if (length == 0) {
    if (bootverbose) printf("GEOM: Deconfigure %s\n", pp->name);
    // The slot is emptied at once, but the provider lives on until its consumers are gone; the
    // wither flag lets the washer destroy it then.
    pp->flags |= G_PF_WITHER;
    g_orphan_provider(pp, ENXIO);
    gsl->provider = nullptr;
    gsp->nprovider--;
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  char name[64];
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  pp = g_new_providerf(gp, "%s", name);
  struct g_provider *below = gp->consumer.first()->provider;
  pp->flags |= below->flags & G_PF_CANDELETE;
  if (below->stripesize > 0) {
    pp->stripesize = below->stripesize;
    // With 65536-byte stripes and offset 0 below, a slice at 32256 gets 32256 and one at 1048576
    // gets 0.
    pp->stripeoffset = static_cast<u_int>((below->stripeoffset + offset) % below->stripesize);
  }
  pp->index = idx;
  pp->mediasize = gsl->length;
  pp->sectorsize = gsl->sectorsize;
  gsl->provider = pp;
  gsp->nprovider++;
  // Comes last, because g_new_providerf creates providers with ENXIO and g_access refuses opens
  // until that is cleared.
  g_error_provider(pp, 0);
  return 0;
}

extern "C" int g_slice_conf_hot(struct g_geom *gp, u_int idx, off_t offset, off_t length, int ract, int dact,
                                int wact) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_slice_conf_hot(%s, idx: %d, off: %jd, len: %jd)", gp->name, idx,
          static_cast<intmax_t>(offset), static_cast<intmax_t>(length));
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  if (idx >= gsp->nhotspot) {
    // The array grows to idx + 1 entries; those skipped over are zero and match no request, since
    // t >= 0 + 0 holds.
    auto *gsl = static_cast<struct g_slice_hot *>(
        malloc((idx + 1) * sizeof(struct g_slice_hot), M_GEOM, M_WAITOK | M_ZERO));
    if (gsp->hotspot != nullptr) {
      bcopy(gsp->hotspot, gsl, gsp->nhotspot * sizeof(struct g_slice_hot));
      free(gsp->hotspot, M_GEOM);
    }
    gsp->hotspot = gsl;
    gsp->nhotspot = idx + 1;
  }
  struct g_slice_hot *ghp = &gsp->hotspot[idx];
  ghp->offset = offset;
  ghp->length = length;
  ghp->ract = ract;
  ghp->dact = dact;
  ghp->wact = wact;
  return 0;
}

// Sends the request below without looking at the hot spots again, which would post it to the same
// event once more.
extern "C" void g_slice_finish_hot(struct bio *bp) {
  struct g_geom *gp = bp->bio_to->geom;
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  g_slice_pass(bp, &gsp->slices[bp->bio_to->index], gp->consumer.first());
}

// Clears softc before the withering, so opens and requests that arrive on the still existing
// providers get ENXIO.
extern "C" void g_slice_spoiled(struct g_consumer *cp) {
  g_topology_assert();
  struct g_geom *gp = cp->geom;
  g_trace(G_T_TOPOLOGY, "g_slice_spoiled(%p/%s)", cp, gp->name);
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  gp->softc = nullptr;
  g_slice_free(gsp);
  g_wither_geom(gp, ENXIO);
}

extern "C" int g_slice_destroy_geom(struct gctl_req *, struct g_class *, struct g_geom *gp) {
  g_slice_spoiled(gp->consumer.first());
  return 0;
}

extern "C" void g_slice_orphan(struct g_consumer *cp) {
  g_topology_assert();
  struct g_geom *gp = cp->geom;
  g_trace(G_T_TOPOLOGY, "g_slice_orphan(%p/%s)", cp, gp->name);
  g_slice_free(static_cast<struct g_slicer *>(gp->softc));
  gp->softc = nullptr;
  g_wither_geom(gp, cp->provider->error);
}

extern "C" struct g_geom *g_slice_new(struct g_class *mp, u_int slices, struct g_provider *pp,
                                      struct g_consumer **cpp, void **extrap, int extra,
                                      g_slice_start_t *start) {
  g_topology_assert();
  struct g_geom *gp = g_new_geomf(mp, "%s", pp->name);
  struct g_slicer *gsp = g_slice_alloc(slices, extra);
  gsp->start = start;
  gp->access = g_slice_access;
  gp->orphan = g_slice_orphan;
  gp->softc = gsp;
  gp->start = g_slice_start;
  gp->spoiled = g_slice_spoiled;
  if (gp->dumpconf == nullptr) gp->dumpconf = g_slice_dumpconf;
  if (mp->destroy_geom == nullptr) mp->destroy_geom = g_slice_destroy_geom;
  struct g_consumer *cp = g_new_consumer(gp);
  int error = g_attach(cp, pp);
  // The read count lets the class read its metadata; g_slice_taste_end drops it, so each
  // successful call has to be paired with one.
  if (error == 0) error = g_access(cp, 1, 0, 0);
  if (error != 0) {
    g_wither_geom(gp, ENXIO);
    return nullptr;
  }
  if (extrap != nullptr) *extrap = gsp->softc;
  *cpp = cp;
  return gp;
}
