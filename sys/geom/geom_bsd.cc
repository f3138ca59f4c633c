// The BSD label class: finds a disklabel on a provider (a disk, an MBR
// slice of type 165, or one it is told to insist on) and offers its
// partitions as slices named by letter. A hot spot over the label makes a
// label written through any partition take effect at once; ioctls and
// control verbs read and replace it.

#include "geom/geom_bsd.h"

#include "geom/geom_ctl.h"
#include "geom/geom_mbr.h"
#include "geom/geom_slice.h"
#include "sys/conf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/tty.h"

extern "C" {
// Writes a 16-byte digest to md; labelsum and the local sums in g_bsd_probe are sized for that.
unsigned char *MD5(const unsigned char *d, size_t n, unsigned char *md);
}

namespace {

constexpr int kSlices = MAXPARTITIONS;
constexpr off_t kBootsumLabel = 64;  // a label here carries the boot-block sum
// Taste flags: 2 makes the taste return at once, 1 passes over the slice type checks in
// g_bsd_probe. Neither value relaxes the checks on the label itself.
constexpr int kTasteDecline = 2;
constexpr int kTasteInsist = 1;
constexpr int kPc98Type = 0xC494;

// Kept per geom, behind the slicer's softc. Offsets are in bytes. find_label fills label and
// labeloffset first; g_bsd_modify then brings ondisk, label, rawoffset and labelsum in step once
// it accepts a label, so code that changes one of these has to change the others too.
struct g_bsd_label_state {
  off_t labeloffset;
  off_t mbroffset;
  off_t rawoffset;
  struct disklabel ondisk;
  u_char label[BSD_LABEL_SIZE];
  u_char labelsum[16];
};

// Two hops: the geom's softc is the slicer, whose own softc is the label state. The result is null
// once the slicer is gone, which the ioctl, hot write and control paths test for before they use
// it.
struct g_bsd_label_state *state_of(struct g_geom *gp) {
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  return gsp == nullptr ? nullptr : static_cast<struct g_bsd_label_state *>(gsp->softc);
}

// Bytes 504-511 of the first sector: the sum of its first 63 words.
void g_bsd_bootsum(u_char *sec0) {
  // Unsigned addition, so overflow simply wraps. The words cover bytes 0 to 503, which include a
  // label at byte 64 (64 to 339); the sum therefore has to be taken after the label is copied in.
  uint64_t sum = 0;
  for (int i = 0; i < BSD_BOOTSUM_OFFSET; i += 8) sum += le64dec(sec0 + i);
  le64enc(sec0 + BSD_BOOTSUM_OFFSET, sum);
}

// Turns a label offset into one relative to the provider below. With 512-byte sectors and
// rawoffset 32256 (sector 63), p_offset 79 gives 40448 - 32256 = 8192. A p_offset of 0 counts as
// the raw start and gives 0, not a negative offset.
off_t slice_start(const struct bsd_partition &p, off_t secsize, off_t rawoffset) {
  off_t ofs = secsize * p.p_offset;
  if (ofs == 0) ofs = rawoffset;
  return ofs - rawoffset;
}

// Applies a label: the partitions follow it, unless that would move or
// shrink an open one, in which case nothing changes.
int g_bsd_modify(struct g_geom *gp, u_char *label) {
  g_topology_assert();
  struct disklabel dl;
  int error = bsd_disklabel_le_dec(label, &dl, MAXPARTITIONS);
  if (error != 0) return error;
  struct g_consumer *cp = gp->consumer.first();
  struct g_provider *below = cp->provider;
  u_int secsize = dl.d_secsize;
  // Label sectors must be whole multiples of the provider's: 2048 over 512 passes, 512 over 2048
  // does not. A d_secsize of 0 fails the first test.
  if (secsize < below->sectorsize || secsize % below->sectorsize != 0) return EINVAL;
  struct g_bsd_label_state *ms = state_of(gp);
  off_t L = secsize;
  // Labels may count from the start of the disk or of the slice. The raw partition's offset is
  // taken as the base, but if a partition in use begins before it, the offsets cannot be relative
  // to it and the base falls back to 0.
  off_t rawoffset = L * dl.d_partitions[RAW_PART].p_offset;
  for (int i = 0; i < dl.d_npartitions; i++) {
    const struct bsd_partition &p = dl.d_partitions[i];
    if (p.p_size != 0 && L * p.p_offset < rawoffset) rawoffset = 0;
  }
  // A mismatch with the offset reported by the slice below is only logged; the label is still
  // applied with the base found in it.
  if (rawoffset != 0 && rawoffset != ms->mbroffset)
    printf("WARNING: Expected rawoffset %jd, found %jd\n", static_cast<intmax_t>(ms->mbroffset / L),
           static_cast<intmax_t>(rawoffset / L));
  // This pass only asks. Configuring while checking would leave the earlier slices changed when a
  // later entry is refused. Names add a letter to the geom's: entry 2 of "da0s1" is "da0s1c".
  for (int i = 0; i < dl.d_npartitions; i++) {
    const struct bsd_partition &p = dl.d_partitions[i];
    error = g_slice_config(gp, static_cast<u_int>(i), G_SLICE_CONFIG_CHECK, slice_start(p, L, rawoffset),
                           L * p.p_size, secsize, "%s%c", gp->name, 'a' + i);
    if (error != 0) return error;
  }
  for (int i = 0; i < kSlices; i++) {
    const struct bsd_partition &p = dl.d_partitions[i];
    (void)g_slice_config(gp, static_cast<u_int>(i), G_SLICE_CONFIG_SET, slice_start(p, L, rawoffset),
                         L * p.p_size, secsize, "%s%c", gp->name, 'a' + i);
  }
  ms->ondisk = dl;
  // The taste passes ms->label itself, so there is nothing to copy then. The digest below is taken
  // from the kept raw bytes, not from the decoded record.
  if (label != ms->label) bcopy(label, ms->label, BSD_LABEL_SIZE);
  ms->rawoffset = rawoffset;
  MD5(ms->label, BSD_LABEL_SIZE, ms->labelsum);
  return 0;
}

// Writes the kept label: into its sector, or into the boot code given,
// which then goes to byte 0.
int g_bsd_writelabel(struct g_geom *gp, u_char *bootcode) {
  struct g_consumer *cp = gp->consumer.first();
  struct g_bsd_label_state *ms = state_of(gp);
  off_t secsz = cp->provider->sectorsize;
  // The label's place within its sector, since reads and writes go by whole sectors. With
  // 2048-byte sectors and the label at 512, k is 512 and the sector at 0 is rewritten.
  off_t k = ms->labeloffset % secsz;
  if (bootcode != nullptr) {
    // The kept label replaces whatever the boot code holds there. The caller must pass BBSIZE
    // bytes and have checked that the label ends within them.
    bcopy(ms->label, bootcode + ms->labeloffset, BSD_LABEL_SIZE);
    if (ms->labeloffset == kBootsumLabel) g_bsd_bootsum(bootcode);
    return g_write_data(cp, 0, bootcode, BBSIZE);
  }
  int error;
  // Read, patch and write back, so the other bytes of the sector survive. g_read_data hands over a
  // buffer that is freed here.
  auto *buf = static_cast<u_char *>(g_read_data(cp, ms->labeloffset - k, secsz, &error));
  if (buf == nullptr) return error;
  bcopy(ms->label, buf + k, BSD_LABEL_SIZE);
  if (ms->labeloffset == kBootsumLabel) g_bsd_bootsum(buf);
  error = g_write_data(cp, ms->labeloffset - k, buf, secsz);
  free(buf, M_GEOM);
  return error;
}

// Takes the boot code: it must carry a valid label, which is applied.
int g_bsd_bootblocks(struct g_geom *gp, uint32_t uaddr) {
  struct g_bsd_label_state *ms = state_of(gp);
  auto *buf = static_cast<u_char *>(malloc(BBSIZE, M_GEOM, M_WAITOK));
  int error = copyin(reinterpret_cast<void *>(static_cast<uintptr_t>(uaddr)), buf, BBSIZE);
  // The label has to lie wholly inside the boot area, or the decoder would read past buf.
  if (error == 0 && ms->labeloffset + BSD_LABEL_SIZE > BBSIZE) error = EINVAL;
  // Applied before the write: a label that is malformed or conflicts with an open partition stops
  // here and the disk keeps its old boot blocks.
  if (error == 0) error = g_bsd_modify(gp, buf + ms->labeloffset);
  if (error == 0) {
    if (ms->labeloffset == kBootsumLabel) g_bsd_bootsum(buf);
    error = g_write_data(gp->consumer.first(), 0, buf, BBSIZE);
  }
  free(buf, M_GEOM);
  return error;
}

int g_bsd_ioctl(struct g_provider *pp, u_long cmd, void *data, int fflag, struct thread *) {
  struct g_geom *gp = pp->geom;
  if (cmd == DIOCGDINFO) {
    struct g_bsd_label_state *ms = state_of(gp);
    if (ms == nullptr) return ENXIO;
    return bsd_disklabel_le_dec(ms->label, static_cast<struct disklabel *>(data), MAXPARTITIONS);
  }
  if (cmd != DIOCSDINFO && cmd != DIOCWDINFO && cmd != DIOCBSDBB) return ENOIOCTL;
  if ((fflag & FWRITE) == 0) return EPERM;
  // From here on the branches set error instead of returning, because the lock has to be dropped
  // and Giant picked up again at the end, with the value saved here.
  int giant = mtx_drop_giant();
  g_topology_lock();
  // Stays ENXIO when the geom has lost its label state.
  int error = ENXIO;
  if (state_of(gp) != nullptr) {
    if (cmd == DIOCBSDBB) {
      error = g_bsd_bootblocks(gp, *static_cast<uint32_t *>(data));
    } else {
      auto *dl = static_cast<struct disklabel *>(data);
      // Zeroed because the encoder writes only d_npartitions entries; the slots above them then
      // decode as size 0.
      u_char buf[BSD_LABEL_SIZE] = {};
      // Checked before encoding: a ninth entry would be written past the end of buf, which has
      // room for 8.
      if (dl->d_npartitions > MAXPARTITIONS) {
        error = EINVAL;
      } else {
        bsd_disklabel_le_enc(buf, dl);
        error = g_bsd_modify(gp, buf);
        // Both requests change the partitions at once; only DIOCWDINFO also puts the label on
        // disk. The encoder computes the checksum, so the one in the caller's record does not
        // matter.
        if (error == 0 && cmd == DIOCWDINFO) error = g_bsd_writelabel(gp, nullptr);
      }
    }
  }
  g_topology_unlock();
  mtx_pickup_giant(giant);
  return error;
}

// A write that touches the label area, held back by the hot spot.
void g_bsd_hotwrite(void *arg, int flag) {
  auto *bp = static_cast<struct bio *>(arg);
  // A cancelled event still has to complete the request, or its issuer would wait for an answer
  // that does not come.
  if (flag == EV_CANCEL) {
    g_io_deliver(bp, ENXIO);
    return;
  }
  g_topology_assert();
  struct g_geom *gp = bp->bio_to->geom;
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  struct g_bsd_label_state *ms = state_of(gp);
  if (ms == nullptr) {
    g_io_deliver(bp, ENXIO);
    return;
  }
  // Where the label begins in the data being written. The request's offset is relative to its
  // partition, so the slice offset is added first. With the label at 512, a write of 8192 bytes at
  // disk offset 0 gives 512; one starting at 1024 gives -512 and is refused.
  off_t at = ms->labeloffset - (bp->bio_offset + gsp->slices[bp->bio_to->index].offset);
  // A write that covers only part of the label cannot be checked as a label.
  if (at < 0 || at + BSD_LABEL_SIZE > bp->bio_length) {
    g_io_deliver(bp, EPERM);
    return;
  }
  if (g_bsd_modify(gp, reinterpret_cast<u_char *>(bp->bio_data) + at) != 0) {
    g_io_deliver(bp, EPERM);
    return;
  }
  // Reached only after the new label has been accepted and applied; this lets the held write go
  // on.
  g_slice_finish_hot(bp);
}

int g_bsd_start(struct bio *bp) {
  if (bp->bio_cmd != BIO_GETATTR) return 0;
  struct g_bsd_label_state *ms = state_of(bp->bio_to->geom);
  // The digest answers the question g_bsd_probe puts to the provider below it, which is how a
  // second label geom on top of this one recognises the same label.
  return g_handleattr(bp, "BSD::labelsum", ms->labelsum, sizeof ms->labelsum);
}

void g_bsd_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
                    struct g_provider *pp) {
  g_slice_dumpconf(sb, indent, gp, cp, pp);
  struct g_bsd_label_state *ms = state_of(gp);
  if (ms == nullptr) return;
  // Neither provider nor consumer means the geom itself is being described. A null indent asks for
  // the one-line form, where only a partition's type is added.
  if (pp == nullptr && cp == nullptr && indent != nullptr) {
    sbuf_printf(sb, "%s<labeloffset>%jd</labeloffset>\n", indent, static_cast<intmax_t>(ms->labeloffset));
    sbuf_printf(sb, "%s<rawoffset>%jd</rawoffset>\n", indent, static_cast<intmax_t>(ms->rawoffset));
    sbuf_printf(sb, "%s<mbroffset>%jd</mbroffset>\n", indent, static_cast<intmax_t>(ms->mbroffset));
  } else if (pp != nullptr) {
    int type = ms->ondisk.d_partitions[pp->index].p_fstype;
    if (indent == nullptr)
      sbuf_printf(sb, " ty %d", type);
    else
      sbuf_printf(sb, "%s<type>%d</type>\n", indent, type);
  }
}

// Opens the consumer for reading, writing and exclusively around a verb.
bool verb_open(struct gctl_req *req, struct g_consumer *cp) {
  // On success the caller owes the matching g_access with -1, -1, -1. On failure the error is
  // already recorded and the caller just returns.
  if (g_access(cp, 1, 1, 1) == 0) return true;
  gctl_error(req, "could not access consumer");
  return false;
}

void g_bsd_config(struct gctl_req *req, struct g_class *mp, const char *verb) {
  g_topology_assert();
  struct g_geom *gp = gctl_get_geom(req, mp, "geom");
  if (gp == nullptr) return;
  struct g_bsd_label_state *ms = state_of(gp);
  if (ms == nullptr || verb == nullptr) {
    gctl_error(req, "Unknown verb parameter");
    return;
  }
  struct g_consumer *cp = gp->consumer.first();
  if (strcmp(verb, "read mbroffset") == 0) {
    gctl_set_param(req, "mbroffset", &ms->mbroffset, sizeof ms->mbroffset);
  } else if (strcmp(verb, "write label") == 0) {
    // The length must be exactly 276 bytes; gctl_get_paraml records the error for a missing or
    // wrongly sized value.
    auto *label = static_cast<u_char *>(gctl_get_paraml(req, "label", BSD_LABEL_SIZE));
    if (label == nullptr || !verb_open(req, cp)) return;
    int error = g_bsd_modify(gp, label);
    if (error == 0) error = g_bsd_writelabel(gp, nullptr);
    if (error != 0) gctl_error(req, "write label failed (error=%d)", error);
    (void)g_access(cp, -1, -1, -1);
  } else if (strcmp(verb, "write bootcode") == 0) {
    auto *code = static_cast<u_char *>(gctl_get_paraml(req, "bootcode", BBSIZE));
    if (code == nullptr) return;
    // Tested before the consumer is opened, so this return has no access counts to give back.
    if (ms->labeloffset + BSD_LABEL_SIZE > BBSIZE) {
      gctl_error(req, "write bootcode failed (error=%d)", EINVAL);
      return;
    }
    if (!verb_open(req, cp)) return;
    // The label is patched into the request's own copy of the boot code. That parameter is not
    // marked changed, so the caller's buffer stays as it was.
    int error = g_bsd_writelabel(gp, code);
    if (error != 0) gctl_error(req, "write bootcode failed (error=%d)", error);
    (void)g_access(cp, -1, -1, -1);
  } else {
    gctl_error(req, "Unknown verb parameter");
  }
}

// Looks for the label at the sector size, at 512 and at 64; keeps its raw
// bytes and position.
bool find_label(struct g_consumer *cp, struct g_bsd_label_state *ms) {
  off_t secsz = cp->provider->sectorsize;
  off_t positions[3];
  int n = 0;
  // The order decides which label wins if several are valid. For 2048-byte sectors the positions
  // are 2048, 512 and 64; for 512-byte sectors, 512 and 64.
  positions[n++] = secsz;
  if (secsz != 512) positions[n++] = 512;
  positions[n++] = kBootsumLabel;
  for (int i = 0; i < n; i++) {
    off_t pos = positions[i];
    // Start of the sector holding pos: 512 / 2048 * 2048 is 0. A label that would run over the
    // sector's end is skipped, as one sector is read.
    off_t base = pos / secsz * secsz;
    if (pos - base + BSD_LABEL_SIZE > secsz) continue;
    int error;
    auto *buf = static_cast<u_char *>(g_read_data(cp, base, secsz, &error));
    // A failed read only rules out this position.
    if (buf == nullptr) continue;
    struct disklabel dl;
    bool ok = bsd_disklabel_le_dec(buf + (pos - base), &dl, MAXPARTITIONS) == 0;
    if (ok) {
      bcopy(buf + (pos - base), ms->label, BSD_LABEL_SIZE);
      ms->labeloffset = pos;
    }
    free(buf, M_GEOM);
    if (ok) return true;
  }
  return false;
}

// The taste's steps, stopping at the first that fails; the partitions
// exist afterwards when it got through.
void g_bsd_probe(struct g_geom *gp, struct g_consumer *cp, struct g_bsd_label_state *ms, int flags) {
  int type;
  // A failed attribute request means there is no such slice below, and the probe goes on. When
  // there is one, its type must fit unless the taste insists, and its offset must be readable.
  if (g_getattr("MBR::type", cp, &type) == 0) {
    if (type != DOSPTYP_386BSD && flags != kTasteInsist) return;
    if (g_getattr("MBR::offset", cp, &ms->mbroffset) != 0) return;
  }
  if (g_getattr("PC98::type", cp, &type) == 0) {
    if (type != kPc98Type && flags != kTasteInsist) return;
    if (g_getattr("PC98::offset", cp, &ms->mbroffset) != 0) return;
  }
  if (cp->provider->sectorsize < 512) return;
  if (!find_label(cp, ms)) return;
  u_char sum[16], below[16];
  MD5(ms->label, BSD_LABEL_SIZE, sum);
  // The raw partition can show the same label again at the same place. Equal digests mean a label
  // geom below already serves it, and stopping here keeps geoms from stacking up without end. The
  // address of the array is passed because g_getattr takes its length from sizeof *(v), here 16.
  if (g_getattr("BSD::labelsum", cp, &below) == 0 && memcmp(sum, below, sizeof sum) == 0) return;
  (void)g_bsd_modify(gp, ms->label);
}

struct g_geom *g_bsd_taste(struct g_class *mp, struct g_provider *pp, int flags) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "bsd_taste(%s,%s)", mp->name, pp->name);
  if (flags == kTasteDecline) return nullptr;
  struct g_consumer *cp;
  void *extra;
  struct g_geom *gp = g_slice_new(mp, kSlices, pp, &cp, &extra, sizeof(struct g_bsd_label_state), g_bsd_start);
  if (gp == nullptr) return nullptr;
  auto *ms = static_cast<struct g_bsd_label_state *>(extra);
  g_bsd_probe(gp, cp, ms, flags);
  if (g_slice_taste_end(gp, cp) == nullptr) return nullptr;
  // The handler goes in before the hot spot that calls it, and both wait until the taste has
  // succeeded, since only then does labeloffset hold the position of a label that was found.
  static_cast<struct g_slicer *>(gp->softc)->hot = g_bsd_hotwrite;
  (void)g_slice_conf_hot(gp, 0, ms->labeloffset, BSD_LABEL_SIZE, G_SLICE_HOT_ALLOW, G_SLICE_HOT_DENY,
                         G_SLICE_HOT_CALL);
  return gp;
}

}  // namespace

// Members left out are null. The start hook is not among those set here: g_bsd_taste hands
// g_bsd_start to g_slice_new. C++ requires the designators to follow the order of declaration in
// struct g_class.
struct g_class g_bsd_class = {
    .name = "BSD",
    .version = G_VERSION,
    .taste = g_bsd_taste,
    .ctlreq = g_bsd_config,
    .dumpconf = g_bsd_dumpconf,
    .ioctl = g_bsd_ioctl,
};
DECLARE_GEOM_CLASS(g_bsd_class, g_bsd);
