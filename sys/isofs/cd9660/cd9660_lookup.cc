// Name search in ISO 9660 directories: the walk over a directory's records
// from the offset where the last final lookup succeeded, the rules that tell
// a matching record (Rock Ridge names, versions, associated files, "." and
// ".."), and the choice of the last of several versions.

#include "isofs/cd9660/cd9660_lookup.h"

#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"

int cd9660_blkatoff(cd9660_node *ip, int64_t offset, const uint8_t **res, struct buf **bpp) {
  cd9660_volume *imp = ip->i_mnt;
  int error = cd9660_lblkread(imp, ip->iso_start + (offset >> imp->im_bshift), bpp);
  if (error != 0) {
    *bpp = nullptr;
    return error;
  }
  if (res != nullptr)
    *res = reinterpret_cast<const uint8_t *>((*bpp)->b_data) + (offset & imp->im_bmask);
  return 0;
}

uint32_t iso_record_number(const uint8_t *ep, const struct buf *bp, int offset_in_block,
                           const cd9660_volume *imp) {
  if (ep[ISO_DR_FLAGS] & ISO_FLAG_DIR) return isodirino(ep, imp);
  return static_cast<uint32_t>((bp->b_blkno << DEV_BSHIFT) + offset_in_block);
}

namespace {

int record_flags(const uint8_t *ep, const cd9660_volume *imp) {
  return ep[imp->iso_ftype == CD9660_FT_HSIERRA ? HS_DR_FLAGS : ISO_DR_FLAGS];
}

}  // namespace

int cd9660_dirsearch(cd9660_node *dp, const char *name, int namelen, int how,
                     struct iso_lookup_result *r) {
  cd9660_volume *imp = dp->i_mnt;
  const int bsize = imp->logical_block_size;
  const int bmask = imp->im_bmask;
  bool plain = (how & ISO_LOOKUP_PLAIN) != 0;
  bool isdotdot = (how & ISO_LOOKUP_DOTDOT) != 0;
  r->bp = nullptr;
  r->ep = nullptr;

  bool assoc = false;
  if (imp->iso_ftype != CD9660_FT_RRIP && namelen > 0 && name[0] == '=') {
    assoc = true;
    name++;
    namelen--;
  }

  struct buf *bp = nullptr;
  int entryoffsetinblock = 0;
  int numdirpasses;
  uint32_t endsearch = static_cast<uint32_t>(dp->i_size);
  if (!plain || dp->i_diroff == 0 || dp->i_diroff > dp->i_size) {
    dp->i_offset = 0;
    numdirpasses = 1;
  } else {
    dp->i_offset = dp->i_diroff;
    if ((entryoffsetinblock = static_cast<int>(dp->i_offset & bmask)) != 0) {
      int error = cd9660_blkatoff(dp, dp->i_offset, nullptr, &bp);
      if (error != 0) return error;
    }
    numdirpasses = 2;
    if (r->stats != nullptr) r->stats->two_passes++;
  }

  uint32_t ino = 0, saveoffset = 0;
  const uint8_t *ep = nullptr;
  char altname[RRIP_NAME_MAX];
  for (;;) {  // one pass
    bool found = false;
    while (dp->i_offset < endsearch) {
      if ((dp->i_offset & bmask) == 0) {
        cd9660_brelse(bp, false);
        int error = cd9660_blkatoff(dp, dp->i_offset, nullptr, &bp);
        if (error != 0) return error;
        entryoffsetinblock = 0;
      }
      ep = reinterpret_cast<const uint8_t *>(bp->b_data) + entryoffsetinblock;
      int reclen = ep[ISO_DR_LENGTH];
      if (reclen == 0) {  // the rest of the block is empty
        dp->i_offset = (dp->i_offset & ~uint32_t(bmask)) + bsize;
        continue;
      }
      if (!iso_record_fits(ep, bsize - entryoffsetinblock)) break;
      int idlen = ep[ISO_DR_NAMELEN];
      if (imp->iso_ftype == CD9660_FT_RRIP) {
        ino = iso_record_number(ep, bp, entryoffsetinblock, imp);
        dp->i_ino = ino;
        uint16_t altlen;
        cd9660_rrip_getname(ep, altname, &altlen, &dp->i_ino, imp);
        if (altlen == namelen && bcmp(altname, name, namelen) == 0) {
          found = true;
          break;
        }
        ino = 0;
      } else if (((record_flags(ep, imp) & ISO_FLAG_ASSOC) != 0) == assoc) {
        if (isdotdot || (namelen == 1 && name[0] == '.')) {
          if (idlen == 1 && ep[ISO_DR_NAME] == (isdotdot ? 1 : 0)) {
            dp->i_ino = isodirino(ep, imp);
            found = true;
            break;
          }
          if (idlen != 1 || ep[ISO_DR_NAME] != 0) break;
        } else if (isofncmp(name, namelen, ep + ISO_DR_NAME, idlen, imp->joliet_level,
                            imp->im_flags, imp->im_d2l, imp->im_l2d) == 0) {
          ino = iso_record_number(ep, bp, entryoffsetinblock, imp);
          saveoffset = dp->i_offset;
        } else if (ino != 0) {
          break;  // past a run of matching versions: the last one wins
        }
      }
      dp->i_offset += reclen;
      entryoffsetinblock += reclen;
    }
    if (!found && ino != 0) {
      dp->i_ino = ino;
      if (saveoffset != dp->i_offset) {
        if ((dp->i_offset >> imp->im_bshift) != (saveoffset >> imp->im_bshift)) {
          cd9660_brelse(bp, false);
          int error = cd9660_blkatoff(dp, saveoffset, nullptr, &bp);
          if (error != 0) return error;
        }
        entryoffsetinblock = static_cast<int>(saveoffset & bmask);
        ep = reinterpret_cast<const uint8_t *>(bp->b_data) + entryoffsetinblock;
        dp->i_offset = saveoffset;
      }
      found = true;
    }
    if (found) break;
    if (numdirpasses == 2) {
      numdirpasses--;
      dp->i_offset = 0;
      endsearch = dp->i_diroff;
      continue;
    }
    cd9660_brelse(bp, false);
    return (how & ISO_LOOKUP_CREATE) != 0 ? EROFS : ENOENT;
  }

  if (numdirpasses == 2 && r->stats != nullptr) r->stats->first_pass_hits++;
  if (plain && (how & ISO_LOOKUP_FINAL) != 0) dp->i_diroff = dp->i_offset;
  r->bp = bp;
  r->ep = ep;
  r->ino = dp->i_ino;
  r->candidate = ino != 0 ? ino : dp->i_ino;
  return 0;
}

// ---- listing ----------------------------------------------------------------

namespace {

// The state of one listing: on plain volumes the last name and the last
// associated name wait until a different name shows that no further
// version of them follows.
struct isoreaddir {
  struct dirent saveent;
  struct dirent assocent;
  struct dirent current;
  int64_t saveoff;
  int64_t assocoff;
  int64_t curroff;
  struct uio *uio;
  int64_t uio_off;  // offset of the last entry delivered
  int eofflag;
  uint32_t *cookies;
  int ncookies;     // slots left; -1 without cookies
};

constexpr int kFull = -1;  // the caller's room is used up: not an error

int iso_uiodir(isoreaddir *idp, struct dirent *dp, int64_t off) {
  dp->d_name[dp->d_namlen] = '\0';
  dp->d_reclen = static_cast<uint16_t>(GENERIC_DIRSIZ(dp));
  if (idp->uio->remaining < dp->d_reclen) {
    idp->eofflag = 0;
    return kFull;
  }
  if (idp->ncookies >= 0) {
    if (idp->ncookies == 0) {
      idp->eofflag = 0;
      return kFull;
    }
    *idp->cookies++ = static_cast<uint32_t>(off);
    idp->ncookies--;
  }
  if (int error = uiomove(dp, dp->d_reclen, idp->uio); error != 0) return error;
  idp->uio_off = off;
  return 0;
}

int iso_shipdir(isoreaddir *idp) {
  int cl = idp->current.d_namlen;
  const char *cname = idp->current.d_name;
  bool assoc = cl > 1 && cname[0] == '=';
  if (assoc) {
    cl--;
    cname++;
  }
  const char *sname = idp->saveent.d_name;
  int sl = idp->saveent.d_namlen;
  if (sl == 0) {
    sname = idp->assocent.d_name + 1;
    sl = idp->assocent.d_namlen - 1;
  }
  if (sl > 0 && (sl != cl || bcmp(sname, cname, sl) != 0)) {
    if (idp->assocent.d_namlen != 0) {
      if (int error = iso_uiodir(idp, &idp->assocent, idp->assocoff); error != 0) return error;
      idp->assocent.d_namlen = 0;
    }
    if (idp->saveent.d_namlen != 0) {
      if (int error = iso_uiodir(idp, &idp->saveent, idp->saveoff); error != 0) return error;
      idp->saveent.d_namlen = 0;
    }
  }
  idp->current.d_reclen = static_cast<uint16_t>(GENERIC_DIRSIZ(&idp->current));
  if (assoc) {
    idp->assocoff = idp->curroff;
    bcopy(&idp->current, &idp->assocent, idp->current.d_reclen);
  } else {
    idp->saveoff = idp->curroff;
    bcopy(&idp->current, &idp->saveent, idp->current.d_reclen);
  }
  return 0;
}

// One record as a listing entry; 0, kFull or an errno.
int list_record(isoreaddir *idp, cd9660_volume *imp, const uint8_t *ep) {
  struct dirent *cur = &idp->current;
  int idlen = ep[ISO_DR_NAMELEN];
  uint16_t namelen = 0;
  if (imp->iso_ftype == CD9660_FT_RRIP) {
    cd9660_rrip_getname(ep, cur->d_name, &namelen, &cur->d_fileno, imp);
    cur->d_namlen = static_cast<uint8_t>(namelen);
    return namelen != 0 ? iso_uiodir(idp, cur, idp->curroff) : 0;  // 0: a relocated placeholder
  }
  if (idlen == 1 && (ep[ISO_DR_NAME] == 0 || ep[ISO_DR_NAME] == 1)) {
    int dots = ep[ISO_DR_NAME] + 1;
    bcopy("..", cur->d_name, dots);
    cur->d_namlen = static_cast<uint8_t>(dots);
    return iso_uiodir(idp, cur, idp->curroff);
  }
  isofntrans(ep + ISO_DR_NAME, idlen, cur->d_name, &namelen, imp->iso_ftype == CD9660_FT_9660,
             ep[ISO_DR_FLAGS] & ISO_FLAG_ASSOC, imp->joliet_level, imp->im_flags, imp->im_d2l);
  cur->d_namlen = static_cast<uint8_t>(namelen > MAXNAMLEN ? MAXNAMLEN : namelen);
  if (imp->iso_ftype == CD9660_FT_DEFAULT) return iso_shipdir(idp);
  return iso_uiodir(idp, cur, idp->curroff);
}

}  // namespace

int cd9660_readdir_walk(cd9660_node *dp, struct uio *uio, int *eofflag, uint32_t **cookies,
                        int *ncookies) {
  cd9660_volume *imp = dp->i_mnt;
  const int bsize = imp->logical_block_size;
  const int bmask = imp->im_bmask;
  auto *idp = static_cast<isoreaddir *>(malloc(sizeof(isoreaddir), M_TEMP, M_WAITOK | M_ZERO));
  idp->uio = uio;
  idp->ncookies = -1;
  uint32_t *cookiebuf = nullptr;
  int slots = 0;
  if (cookies != nullptr) {
    slots = uio->remaining / 16;
    cookiebuf = static_cast<uint32_t *>(
        malloc(sizeof(uint32_t) * (slots > 0 ? slots : 1), M_TEMP, M_WAITOK));
    idp->cookies = cookiebuf;
    idp->ncookies = slots;
  }
  idp->eofflag = 1;
  idp->curroff = uio->offset;
  idp->uio_off = uio->offset;

  struct buf *bp = nullptr;
  int error = 0;
  int entryoffsetinblock = static_cast<int>(idp->curroff & bmask);
  if (entryoffsetinblock != 0) error = cd9660_blkatoff(dp, idp->curroff, nullptr, &bp);
  while (error == 0 && idp->curroff < int64_t(dp->i_size)) {
    if ((idp->curroff & bmask) == 0) {
      cd9660_brelse(bp, false);
      if ((error = cd9660_blkatoff(dp, idp->curroff, nullptr, &bp)) != 0) break;
      entryoffsetinblock = 0;
    }
    const uint8_t *ep = reinterpret_cast<const uint8_t *>(bp->b_data) + entryoffsetinblock;
    int reclen = ep[ISO_DR_LENGTH];
    if (reclen == 0) {
      idp->curroff = (idp->curroff & ~int64_t(bmask)) + bsize;
      continue;
    }
    if (!iso_record_fits(ep, bsize - entryoffsetinblock)) {
      error = EINVAL;
      break;
    }
    idp->current.d_fileno = iso_record_number(ep, bp, entryoffsetinblock, imp);
    idp->current.d_type = DT_UNKNOWN;
    idp->curroff += reclen;
    error = list_record(idp, imp, ep);
    entryoffsetinblock += reclen;
  }
  if (error == 0 && imp->iso_ftype == CD9660_FT_DEFAULT) {
    idp->current.d_namlen = 0;  // flushes what waits
    error = iso_shipdir(idp);
  }
  if (error == kFull) error = 0;
  if (cookies != nullptr) {
    if (error != 0) {
      free(cookiebuf, M_TEMP);
      *cookies = nullptr;
      *ncookies = 0;
    } else {
      *cookies = cookiebuf;
      *ncookies = slots - idp->ncookies;
    }
  }
  cd9660_brelse(bp, false);
  uio->offset = idp->uio_off;
  *eofflag = idp->eofflag;
  free(idp, M_TEMP);
  return error;
}

// ---- the cached-lookup operation ---------------------------------------------

// The two-pass searches of every directory, for the name-cache statistics.
struct iso_lookup_stats cd9660_lookup_stats;

int cd9660_lookup(struct vop_cachedlookup_args *ap) {
  struct vnode *vdp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  struct thread *td = cnp->cn_thread;
  auto *dp = static_cast<cd9660_node *>(vdp->v_data);
  uint32_t flags = cnp->cn_flags;
  *ap->a_vpp = nullptr;

  int how = 0;
  if (cnp->cn_nameiop == LOOKUP) how |= ISO_LOOKUP_PLAIN;
  if (flags & CN_IS_LAST) how |= ISO_LOOKUP_FINAL;
  if (flags & CN_IS_DOTDOT) how |= ISO_LOOKUP_DOTDOT;
  if (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME) how |= ISO_LOOKUP_CREATE;
  struct iso_lookup_result r = {};
  r.stats = &cd9660_lookup_stats;
  int error = cd9660_dirsearch(dp, cnp->cn_nameptr, cnp->cn_namelen, how, &r);
  if (error != 0) {
    if ((error == ENOENT || error == EROFS) && (flags & CN_MAKE_ENTRY)) cache_enter(vdp, nullptr, cnp);
    return error;
  }
  // A child link moved the number: the node is a relocated directory.
  bool relocated = r.ino != r.candidate;
  struct vnode *tdp;
  if (flags & CN_IS_DOTDOT) {
    (void)VOP_UNLOCK(vdp, 0, td);
    error = cd9660_vget_internal(vdp->v_mount, r.ino, LK_EXCLUSIVE, &tdp, relocated, r.ep);
    cd9660_brelse(r.bp, false);
    (void)vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, td);
  } else if (dp->i_number == r.ino) {
    cd9660_brelse(r.bp, false);
    vref(vdp);
    tdp = vdp;
  } else {
    error = cd9660_vget_internal(vdp->v_mount, r.ino, LK_EXCLUSIVE, &tdp, relocated, r.ep);
    cd9660_brelse(r.bp, false);
  }
  if (error != 0) return error;
  *ap->a_vpp = tdp;
  if (flags & CN_MAKE_ENTRY) cache_enter(vdp, tdp, cnp);
  return 0;
}
