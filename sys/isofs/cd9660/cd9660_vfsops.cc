// ISO 9660 volumes: the scan of the volume descriptors, the choice between
// plain ISO 9660, Rock Ridge and Joliet (or High Sierra), and the volume
// record every node of the mount refers to.

#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "isofs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/iconv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_ISOFSMNT, "ISOFS mount", "ISOFS mount structure");

namespace {

constexpr int kSectorBlocks = ISO_SECTOR_SIZE >> DEV_BSHIFT;

// Where a descriptor's fields lie: ISO 9660 or High Sierra.
struct vd_layout {
  int type, space, block_size, root;
};
constexpr vd_layout kIsoLayout = {0, ISO_VD_SPACE, ISO_VD_BLOCK_SIZE, ISO_VD_ROOT};
constexpr vd_layout kHsLayout = {HS_VD_TYPE, HS_VD_SPACE, HS_VD_BLOCK_SIZE, HS_VD_ROOT};

constexpr struct {
  char seq[3];
  int level;
} kJolietEscapes[] = {{{'%', '/', '@'}, 1}, {{'%', '/', 'C'}, 2}, {{'%', '/', 'E'}, 3}};

int joliet_level_of(const uint8_t *sup, int flags) {
  if (flags & CD9660_NOJOLIET) return 0;
  int level = 0;
  for (const auto &e : kJolietEscapes)
    if (bcmp(sup + ISO_VD_ESCAPES, e.seq, 3) == 0) level = e.level;
  // Unregistered escape sequences are trusted only when asked.
  if ((sup[ISO_VD_FLAGS] & 1) != 0 && (flags & CD9660_BROKENJOLIET) == 0) level = 0;
  return level;
}

// The descriptors a scan keeps.
struct vd_scan {
  struct buf *pri = nullptr;
  struct buf *sup = nullptr;
  bool high_sierra = false;
  int joliet_level = 0;
};

const uint8_t *data(struct buf *bp) { return reinterpret_cast<const uint8_t *>(bp->b_data); }

int scan_descriptors(const cd9660_disk *disk, int start, int flags, vd_scan *vs) {
  for (int sector = start + ISO_DESC_FIRST; sector <= start + ISO_DESC_LAST; sector++) {
    struct buf *bp;
    int error = cd9660_devread(disk, int64_t(sector) * kSectorBlocks, ISO_SECTOR_SIZE, &bp);
    if (error != 0) return error;
    const uint8_t *vd = data(bp);
    if (bcmp(vd + 1, "CD001", 5) != 0) {
      if (bcmp(vd + 9, "CDROM", 5) != 0) {
        cd9660_brelse(bp, false);
        return EINVAL;
      }
      vs->high_sierra = true;
    }
    int type = vd[vs->high_sierra ? HS_VD_TYPE : 0];
    bool kept = false;
    if (type == ISO_VD_PRIMARY && vs->pri == nullptr) {
      vs->pri = bp;
      kept = true;
    } else if (type == ISO_VD_SUPPLEMENTARY && vs->sup == nullptr) {
      vs->sup = bp;
      vs->joliet_level = joliet_level_of(vd, flags);
      kept = true;
    }
    if (!kept) cd9660_brelse(bp, false);
    if (type == ISO_VD_END) break;
  }
  return vs->pri == nullptr ? EINVAL : 0;
}

bool valid_block_size(int size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

void take_root(cd9660_volume *imp, const uint8_t *record) {
  bcopy(record, imp->root, sizeof(imp->root));
  imp->root_extent = static_cast<int>(iso_le32(imp->root + ISO_DR_EXTENT));
  imp->root_size = static_cast<int>(iso_le32(imp->root + ISO_DR_SIZE));
}

// Decides Rock Ridge on the root's "." record.
int probe_rock_ridge(cd9660_volume *imp) {
  struct buf *bp;
  int lbn = imp->root_extent + imp->root[ISO_DR_EXTATTR];
  int error = cd9660_lblkread(imp, lbn, &bp);
  if (error != 0) return error;
  int skip = cd9660_rrip_offset(data(bp), imp);
  if (skip < 0) {
    imp->im_flags |= CD9660_NORRIP;
  } else {
    imp->rr_skip = skip;
    imp->im_flags &= ~CD9660_GENS;
  }
  cd9660_brelse(bp, true);
  return 0;
}

enum cd9660_kind record_kind(const vd_scan &vs, int flags) {
  if (vs.high_sierra) return CD9660_FT_HSIERRA;
  bool norrip = (flags & CD9660_NORRIP) != 0, gens = (flags & CD9660_GENS) != 0;
  if (!norrip && !gens) return CD9660_FT_RRIP;
  return norrip && gens ? CD9660_FT_9660 : CD9660_FT_DEFAULT;
}

}  // namespace

int iso_read_volume(const cd9660_disk *disk, const iso_mount_args *args, cd9660_volume **impp) {
  *impp = nullptr;
  int start = args->ssector;
  vd_scan vs;
  cd9660_volume *imp = nullptr;
  int error = scan_descriptors(disk, start, args->flags, &vs);
  if (error != 0) goto out;
  {
    const vd_layout &lay = vs.high_sierra ? kHsLayout : kIsoLayout;
    const uint8_t *pri = data(vs.pri);
    int bsize = static_cast<int>(iso_le16(pri + lay.block_size));
    if (!valid_block_size(bsize)) {
      error = EINVAL;
      goto out;
    }
    imp = static_cast<cd9660_volume *>(malloc(sizeof(*imp), M_ISOFSMNT, M_WAITOK | M_ZERO));
    imp->im_disk = disk;
    imp->logical_block_size = bsize;
    imp->im_bshift = __builtin_ctz(static_cast<unsigned>(bsize));
    imp->im_bmask = bsize - 1;
    imp->volume_space_size = static_cast<int>(iso_le32(pri + lay.space)) + start;
    take_root(imp, pri + lay.root);
    cd9660_brelse(vs.pri, true);
    vs.pri = nullptr;
  }
  imp->im_flags = args->flags & (CD9660_NORRIP | CD9660_GENS | CD9660_EXTATT |
                                 CD9660_NOJOLIET | CD9660_KICONV);
  if ((imp->im_flags & CD9660_NORRIP) == 0 && (error = probe_rock_ridge(imp)) != 0) goto out;

  if ((imp->im_flags & CD9660_KICONV) != 0 && cd9660_iconv != nullptr) {
    if (args->cs_local == nullptr || args->cs_disk == nullptr) {
      error = EINVAL;
      goto out;
    }
    cd9660_iconv->open(args->cs_local, args->cs_disk, &imp->im_d2l);
    cd9660_iconv->open(args->cs_disk, args->cs_local, &imp->im_l2d);
  }

  imp->iso_ftype = record_kind(vs, imp->im_flags);
  if (bootverbose && imp->iso_ftype == CD9660_FT_HSIERRA)
    kern_log(LOG_INFO, "cd9660: High Sierra Format\n");
  if (bootverbose && imp->iso_ftype == CD9660_FT_RRIP)
    kern_log(LOG_INFO, "cd9660: RockRidge Extension\n");

  // Rock Ridge wins over Joliet.
  if (imp->iso_ftype != CD9660_FT_RRIP && vs.joliet_level > 0) {
    if (bootverbose) kern_log(LOG_INFO, "cd9660: Joliet Extension (Level %d)\n", vs.joliet_level);
    take_root(imp, data(vs.sup) + ISO_VD_ROOT);
    imp->joliet_level = vs.joliet_level;
  }
  cd9660_brelse(vs.sup, true);
  *impp = imp;
  return 0;

out:
  cd9660_brelse(vs.pri, false);
  cd9660_brelse(vs.sup, false);
  if (imp != nullptr) iso_free_volume(imp);
  return error;
}

void iso_free_volume(cd9660_volume *imp) {
  if ((imp->im_flags & CD9660_KICONV) != 0 && cd9660_iconv != nullptr) {
    if (imp->im_d2l != nullptr) cd9660_iconv->close(imp->im_d2l);
    if (imp->im_l2d != nullptr) cd9660_iconv->close(imp->im_l2d);
  }
  free(imp, M_ISOFSMNT);
}
