#pragma once
// The slicer: the engine partitioning classes build their geoms with. A
// slicer geom consumes one provider and offers byte ranges of it as
// providers of their own, with overlap rules and guarded hot spots.

#include "geom/geom.h"

struct g_slice {
  off_t offset;
  off_t length;  // 0: not configured
  u_int sectorsize;
  struct g_provider *provider;
};

struct g_slice_hot {
  off_t offset;
  off_t length;
  int ract, dact, wact;
};

#define G_SLICE_HOT_ALLOW 1
#define G_SLICE_HOT_DENY 2
#define G_SLICE_HOT_START 4
#define G_SLICE_HOT_CALL 8

typedef int g_slice_start_t(struct bio *bp);

struct g_slicer {
  u_int nslice;
  u_int nprovider;
  struct g_slice *slices;
  u_int nhotspot;
  struct g_slice_hot *hotspot;
  void *softc;
  g_slice_start_t *start;
  g_event_t *hot;
};

#define G_SLICE_CONFIG_CHECK 0
#define G_SLICE_CONFIG_SET 1
#define G_SLICE_CONFIG_FORCE 2

__BEGIN_DECLS
struct g_geom *g_slice_new(struct g_class *mp, u_int slices, struct g_provider *pp, struct g_consumer **cpp,
                           void **extrap, int extra, g_slice_start_t *start);
int g_slice_config(struct g_geom *gp, u_int idx, int how, off_t offset, off_t length, u_int sectorsize,
                   const char *fmt, ...) __printflike(7, 8);
int g_slice_conf_hot(struct g_geom *gp, u_int idx, off_t offset, off_t length, int ract, int dact, int wact);
void g_slice_finish_hot(struct bio *bp);
void g_slice_spoiled(struct g_consumer *cp);
int g_slice_destroy_geom(struct gctl_req *req, struct g_class *mp, struct g_geom *gp);
void g_slice_orphan(struct g_consumer *cp);
void g_slice_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
                      struct g_provider *pp);
struct g_slicer *g_slice_alloc(u_int nslice, int scsize);
// The end of a class's taste: drops the taste's read access and, when no
// slice got a provider, dismantles the geom (null), else returns it.
struct g_geom *g_slice_taste_end(struct g_geom *gp, struct g_consumer *cp);
void g_slice_free(struct g_slicer *gsp);
__END_DECLS
