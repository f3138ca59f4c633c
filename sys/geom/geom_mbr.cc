// The PC partition table classes. "MBR" offers the four primary entries of
// sector 0 as slices s1-s4, tells the classes above each slice's type and
// offset, and lets user space replace the table; "MBREXT" walks the chain
// of extended boot records inside a primary slice of type 5 or 15 and
// offers its logical partitions from s5 on.

#include "geom/geom_mbr.h"

#include "geom/geom_ctl.h"
#include "geom/geom_slice.h"
#include "sys/conf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/md5.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/tty.h"


namespace {

// Turns on-disk partition tables into slicer geoms. A taste builds a geom with g_slice_new, reads
// with the topology lock dropped, passes usable entries to g_slice_config and ends in
// g_slice_taste_end, which dismantles a geom that got no slices. For the primary table, taste,
// ioctl and control request share g_mbr_modify, which checks a whole table before it changes a
// slice. Per-geom state hangs off the slicer's softc and is indexed like its slices. The attribute
// MBR::type links the two classes: the extended one asks the primary one's slices for it.
constexpr int kSector = 512;
// 4 * 16 = 64 bytes, so a table at byte 446 ends at 510, where the signature starts.
constexpr int kTableLen = NDOSPART * 16;

// Two tables left on disks by old installers, not partition tables: the
// only entry is the fourth, of type 0xA5, in the second with FE instead of
// the first FF.
constexpr u_char historical_bogus_partition_table[kTableLen] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x80, 0x00, 0x01, 0x00, 0xA5, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x50, 0xC3, 0x00, 0x00,
};
constexpr u_char historical_bogus_partition_table_fixed[kTableLen] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x80, 0x00, 0x01, 0x00, 0xA5, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x50, 0xC3, 0x00, 0x00,
};

// Allocated zeroed by g_slice_new as the slicer's softc and freed with it by g_slice_free, so no
// method here frees it.
struct g_mbr_state {
  int type[NDOSPART];
  int sectorsize;
  u_char sec0[kSector];
  u_char slicesum[16];
};

struct g_mbrext_state {
  int type[NDOSEXTPART];
};

bool has_signature(const u_char *sec) { return sec[DOSMAGICOFFSET] == 0x55 && sec[DOSMAGICOFFSET + 1] == 0xaa; }

// Asks the provider below for its firmware sector count, as the PC tables'
// geometry would use it; 17 when it has none.
void ask_fwsectors(struct g_consumer *cp) {
  int fwsectors;
  if (g_getattr("GEOM::fwsectors", cp, &fwsectors) != 0) fwsectors = 17;
  (void)fwsectors;
}

// Validates sec0 and applies it to the slices and the state; a refusal leaves both untouched. sec0
// must hold at least 512 bytes and may be ms->sec0 itself. The disk is not written here: that is
// left to the caller.
int g_mbr_modify(struct g_geom *gp, struct g_mbr_state *ms, const u_char *sec0) {
  g_topology_assert();
  if (!has_signature(sec0)) return EBUSY;
  const u_char *table = sec0 + DOSPARTOFF;
  if (memcmp(table, historical_bogus_partition_table, kTableLen) == 0) return EBUSY;
  if (memcmp(table, historical_bogus_partition_table_fixed, kTableLen) == 0) return EBUSY;
  struct dos_partition ndp[NDOSPART];
  for (int i = 0; i < NDOSPART; i++) dos_partition_dec(table + 16 * i, &ndp[i]);
  // off_t keeps the products in 64 bits: start 8388608 * 512 = 4294967296 no longer fits in 32.
  off_t s = ms->sectorsize;
  auto length_of = [s](const struct dos_partition &dp) -> off_t {
    // Length 0 means no slice. An unused entry gets it, and so does the protective entry of a GPT
    // disk.
    if (dp.dp_typ == 0 || dp.dp_typ == DOSPTYP_PMBR) return 0;
    // An entry with a flag other than 0 or 0x80 is dropped alone; the rest of the table still
    // counts.
    if (dp.dp_flag != 0 && dp.dp_flag != 0x80) return 0;
    return s * dp.dp_size;
  };
  // The first pass changes nothing. An open slice may grow in place but not move or shrink, so a
  // table that drops one, giving it length 0, is refused before any slice has been touched.
  for (int i = 0; i < NDOSPART; i++) {
    int error = g_slice_config(gp, static_cast<u_int>(i), G_SLICE_CONFIG_CHECK, s * ndp[i].dp_start,
                               length_of(ndp[i]), static_cast<u_int>(s), "%ss%d", gp->name, i + 1);
    if (error != 0) return error;
  }
  // The topology lock has been held since the checks, so no slice can have been opened meanwhile
  // and the results need no test.
  for (int i = 0; i < NDOSPART; i++) {
    ms->type[i] = ndp[i].dp_typ;
    (void)g_slice_config(gp, static_cast<u_int>(i), G_SLICE_CONFIG_SET, s * ndp[i].dp_start, length_of(ndp[i]),
                         static_cast<u_int>(s), "%ss%d", gp->name, i + 1);
  }
  if (ms->sec0 != sec0) bcopy(sec0, ms->sec0, kSector);
  md5_digest(ms->sec0, kSector, ms->slicesum);
  return 0;
}

// Null once g_slice_spoiled or g_slice_orphan has cleared the geom's softc, which can happen while
// the geom itself still exists.
struct g_mbr_state *state_of(struct g_geom *gp) {
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  return gsp == nullptr ? nullptr : static_cast<struct g_mbr_state *>(gsp->softc);
}

// Opens the consumer for writing unless it has a writer already; returns
// the write count it took.
int open_for_write(struct g_consumer *cp, int *error) {
  *error = 0;
  if (cp->acw > 0) return 0;
  *error = g_access(cp, 0, 1, 0);
  return *error == 0 ? 1 : 0;
}

int g_mbr_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag, struct thread *) {
  if (cmd != DIOCSMBR) return ENOIOCTL;
  if ((fflag & FWRITE) == 0) return EPERM;
  // Giant is let go before the topology lock is taken and picked up after that is released, so the
  // two are not held together here.
  int giant = mtx_drop_giant();
  g_topology_lock();
  struct g_geom *gp = pp->geom;
  struct g_mbr_state *ms = state_of(gp);
  int error = ENXIO;
  if (ms != nullptr) {
    struct g_consumer *cp = gp->consumer.first();
    int opened = open_for_write(cp, &error);
    if (error == 0) {
      // Modify comes first: a table refused for its signature or for an open slice then never
      // reaches the disk.
      error = g_mbr_modify(gp, ms, static_cast<const u_char *>(data));
      if (error == 0) error = g_write_data(cp, 0, data, kSector);
      if (opened != 0) (void)g_access(cp, 0, -opened, 0);
    }
  }
  g_topology_unlock();
  mtx_pickup_giant(giant);
  return error;
}

// Returns 1 when it has delivered the request, 0 to let g_slice_start pass it down. The slicer has
// checked the geom's softc before calling.
int g_mbr_start(struct bio *bp) {
  struct g_provider *pp = bp->bio_to;
  struct g_geom *gp = pp->geom;
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  auto *ms = static_cast<struct g_mbr_state *>(gsp->softc);
  u_int idx = pp->index;
  if (bp->bio_cmd != BIO_GETATTR) return 0;
  if (g_handleattr_int(bp, "MBR::type", ms->type[idx])) return 1;
  if (g_handleattr_off_t(bp, "MBR::offset", gsp->slices[idx].offset)) return 1;
  if (g_handleattr(bp, "MBR::slicesum", ms->slicesum, sizeof ms->slicesum)) return 1;
  return 0;
}

void g_mbr_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
                    struct g_provider *pp) {
  g_slice_dumpconf(sb, indent, gp, cp, pp);
  struct g_mbr_state *ms = state_of(gp);
  if (ms == nullptr || pp == nullptr) return;
  if (indent == nullptr)
    sbuf_printf(sb, " ty %d", ms->type[pp->index]);
  else
    sbuf_printf(sb, "%s<type>%d</type>\n", indent, ms->type[pp->index]);
}

void g_mbr_config(struct gctl_req *req, struct g_class *mp, const char *verb) {
  g_topology_assert();
  struct g_geom *gp = gctl_get_geom(req, mp, "geom");
  if (gp == nullptr) return;
  struct g_mbr_state *ms = state_of(gp);
  if (verb == nullptr || strcmp(verb, "write MBR") != 0 || ms == nullptr) {
    gctl_error(req, "Unknown verb");
    return;
  }
  int len;
  auto *data = static_cast<u_char *>(gctl_get_param(req, "data", &len));
  if (data == nullptr) return;
  // Whole multiples of 512 are taken, which lets disks with larger sectors be written: of 2048
  // bytes the first 512 are parsed and kept, and all 2048 are written.
  if (len < kSector || len % kSector != 0) {
    gctl_error(req, "Wrong request length");
    return;
  }
  struct g_consumer *cp = gp->consumer.first();
  int error;
  int opened = open_for_write(cp, &error);
  if (error == 0) error = g_mbr_modify(gp, ms, data);
  if (error != 0) {
    gctl_error(req, "conflict with open slices");
    gctl_error(req, "sector zero write failed");
  } else if (g_write_data(cp, 0, data, len) != 0) {
    gctl_error(req, "sector zero write failed");
  }
  if (opened != 0) (void)g_access(cp, 0, -opened, 0);
}

struct g_geom *g_mbr_taste(struct g_class *mp, struct g_provider *pp, int) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "mbr_taste(%s,%s)", mp->name, pp->name);
  // Without this the class would taste its own slices, and a slice whose first sector holds
  // another table would be split again.
  if (pp->geom->g_class == mp) return nullptr;
  struct g_consumer *cp;
  void *extra;
  struct g_geom *gp = g_slice_new(mp, NDOSPART, pp, &cp, &extra, sizeof(struct g_mbr_state), g_mbr_start);
  if (gp == nullptr) return nullptr;
  auto *ms = static_cast<struct g_mbr_state *>(extra);
  // Reads sleep, so they run without the topology lock; the read count taken by g_slice_new stays
  // on the consumer until g_slice_taste_end drops it.
  g_topology_unlock();
  u_int secsz = cp->provider->sectorsize;
  if (secsz >= kSector) {
    ask_fwsectors(cp);
    ms->sectorsize = static_cast<int>(secsz);
    int error;
    auto *buf = static_cast<u_char *>(g_read_data(cp, 0, secsz, &error));
    if (buf != nullptr) {
      u_char sum[16], below[16];
      memcpy(ms->sec0, buf, kSector);
      free(buf, M_GEOM);
      md5_digest(ms->sec0, kSector, sum);
      // The same table seen again through a slice that starts at sector 0.
      bool seen = g_getattr("MBR::slicesum", cp, &below) == 0 && memcmp(sum, below, sizeof sum) == 0;
      if (!seen) {
        // The result can be dropped: a refused table leaves no slice configured, and
        // g_slice_taste_end then dismantles the geom.
        g_topology_lock();
        (void)g_mbr_modify(gp, ms, ms->sec0);
        g_topology_unlock();
      }
    }
  }
  g_topology_lock();
  return g_slice_taste_end(gp, cp);
}

// MBREXT

int g_mbrext_start(struct bio *bp) {
  struct g_provider *pp = bp->bio_to;
  auto *gsp = static_cast<struct g_slicer *>(pp->geom->softc);
  auto *mp = static_cast<struct g_mbrext_state *>(gsp->softc);
  if (bp->bio_cmd != BIO_GETATTR) return 0;
  // Other attributes go down to the MBR slice below, so MBR::offset asked here yields the offset
  // of the extended slice, not of the logical one.
  return g_handleattr_int(bp, "MBR::type", mp->type[pp->index]);
}

void g_mbrext_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
                       struct g_provider *pp) {
  g_slice_dumpconf(sb, indent, gp, cp, pp);
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  if (gsp == nullptr || pp == nullptr) return;
  int type = static_cast<struct g_mbrext_state *>(gsp->softc)->type[pp->index];
  if (indent == nullptr)
    sbuf_printf(sb, " ty %d", type);
  else
    sbuf_printf(sb, "%s<type>%d</type>\n", indent, type);
}

// Walks the chain of extended boot records from the start of the extended
// slice. The walk ends after the slicer's 32 logical partitions, and at a
// record it has visited before: a chain that loops back would otherwise
// keep the event thread reading for ever.
void g_mbrext_walk(struct g_geom *gp, struct g_consumer *cp, struct g_mbrext_state *ms) {
  off_t visited[NDOSEXTPART + 1];
  int nvisited = 0;
  int n = 0;
  off_t off = 0;
  for (;;) {
    for (int v = 0; v < nvisited; v++)
      if (visited[v] == off) return;
    if (nvisited == NDOSEXTPART + 1) return;
    visited[nvisited++] = off;
    int error;
    auto *buf = static_cast<u_char *>(g_read_data(cp, off, kSector, &error));
    if (buf == nullptr) return;
    if (!has_signature(buf)) {
      free(buf, M_GEOM);
      return;
    }
    struct dos_partition dp[NDOSPART];
    for (int i = 0; i < NDOSPART; i++) dos_partition_dec(buf + DOSPARTOFF + 16 * i, &dp[i]);
    free(buf, M_GEOM);
    if ((dp[0].dp_flag & 0x7f) == 0 && dp[0].dp_size != 0 && dp[0].dp_typ != 0) {
      if (n == NDOSEXTPART) return;
      // Cuts the slice digit and counts from 5: for ada0s2 len is 5, which leaves ada0s, and n = 0
      // makes it ada0s5.
      int len = static_cast<int>(strlen(gp->name)) - 1;
      // A partition starts relative to its own record: a record at sector 2048 and start 63 give
      // 1048576 + 32256 = 1080832. The lock covers the configuration alone, as the reads around it
      // sleep.
      g_topology_lock();
      (void)g_slice_config(gp, static_cast<u_int>(n), G_SLICE_CONFIG_SET, off + off_t{kSector} * dp[0].dp_start,
                           off_t{kSector} * dp[0].dp_size, kSector, "%*.*s%d", len, len, gp->name, n + 5);
      g_topology_unlock();
      ms->type[n] = dp[0].dp_typ;
      n++;
    }
    if (dp[1].dp_flag != 0) return;
    if (dp[1].dp_typ != DOSPTYP_EXT && dp[1].dp_typ != DOSPTYP_EXTLBA) return;
    if (dp[1].dp_size == 0) return;
    // Links count from the start of the extended slice, not from this record: start 20480 gives
    // 10485760 wherever the link stands.
    off = off_t{kSector} * dp[1].dp_start;
  }
}

struct g_geom *g_mbrext_taste(struct g_class *mp, struct g_provider *pp, int) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_mbrext_taste(%s,%s)", mp->name, pp->name);
  if (strcmp(pp->geom->g_class->name, "MBR") != 0) return nullptr;
  struct g_consumer *cp;
  void *extra;
  struct g_geom *gp =
      g_slice_new(mp, NDOSEXTPART, pp, &cp, &extra, sizeof(struct g_mbrext_state), g_mbrext_start);
  if (gp == nullptr) return nullptr;
  g_topology_unlock();
  ask_fwsectors(cp);
  int type;
  if (g_getattr("MBR::type", cp, &type) == 0 && (type == DOSPTYP_EXT || type == DOSPTYP_EXTLBA) &&
      cp->provider->sectorsize == kSector)
    g_mbrext_walk(gp, cp, static_cast<struct g_mbrext_state *>(extra));
  g_topology_lock();
  return g_slice_taste_end(gp, cp);
}

}  // namespace

// Works byte by byte and decodes start and size as little-endian, so the entry needs no alignment
// (the first entry's start lies at byte 454 of the sector) and the host's byte order does not
// matter.
extern "C" void dos_partition_dec(const void *pp, struct dos_partition *d) {
  auto *p = static_cast<const u_char *>(pp);
  d->dp_flag = p[0];
  d->dp_shd = p[1];
  d->dp_ssect = p[2];
  d->dp_scyl = p[3];
  d->dp_typ = p[4];
  d->dp_ehd = p[5];
  d->dp_esect = p[6];
  d->dp_ecyl = p[7];
  d->dp_start = le32dec(p + 8);
  d->dp_size = le32dec(p + 12);
}

extern "C" void dos_partition_enc(void *pp, const struct dos_partition *d) {
  auto *p = static_cast<u_char *>(pp);
  p[0] = d->dp_flag;
  p[1] = d->dp_shd;
  p[2] = d->dp_ssect;
  p[3] = d->dp_scyl;
  p[4] = d->dp_typ;
  p[5] = d->dp_ehd;
  p[6] = d->dp_esect;
  p[7] = d->dp_ecyl;
  le32enc(p + 8, d->dp_start);
  le32enc(p + 12, d->dp_size);
}

struct g_class g_mbr_class = {
    .name = "MBR",
    .version = G_VERSION,
    .taste = g_mbr_taste,
    .ctlreq = g_mbr_config,
    .dumpconf = g_mbr_dumpconf,
    .ioctl = g_mbr_ioctl,
};
DECLARE_GEOM_CLASS(g_mbr_class, g_mbr);

struct g_class g_mbrext_class = {
    .name = "MBREXT",
    .version = G_VERSION,
    .taste = g_mbrext_taste,
    .dumpconf = g_mbrext_dumpconf,
};
DECLARE_GEOM_CLASS(g_mbrext_class, g_mbrext);
