// Names in calls: copied out of the request, looked up from the directory
// a handle names, never across mounts and never through symbolic links,
// except on the public export, whose paths may be escaped, absolute and
// linked.

#include "nfsserver/nfs_srv.h"

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vm/uma.h"

namespace {

// Turns a name in a call into vnodes: nfs_namei copies it out of the mbuf chain, resolves the
// handle to a directory and runs lookup from there, looping over symbolic links for public paths.
// It is entered and left with nfsd_mtx held, but works under Giant; the helpers here swap one for
// the other, as the two are never held together. On failure the vnode pointers in ndp are null,
// yet *retdirp may still hold a directory reference for the caller to drop.
void giant_in() {
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
}
void giant_out() {
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);
}

int hexdigit(int c) {
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - '0';
}

// The public form of a name: a leading 0x80 marks a native path; %XX
// escapes stand for their byte.
int translate_public(const char *src, char *dst) {
  const auto *s = reinterpret_cast<const unsigned char *>(src);
  // Any other leading byte above 0x7f names an unsupported form and gives EIO.
  if (*s >= 0x80) {
    if (*s != 0x80) return EIO;
    s++;
  }
  // The output never outgrows the input, so a buffer of the same size suffices.
  for (; *s != '\0'; s++) {
    if (*s != '%') {
      *dst++ = static_cast<char>(*s);
      continue;
    }
    // Stops a cut-off escape such as "%4" from reading past the terminator.
    if (s[1] == '\0' || s[2] == '\0') return ENOENT;
    *dst++ = static_cast<char>(hexdigit(s[1]) * 16 + hexdigit(s[2]));
    // With the loop's own step this passes all three characters: "%2F" became 2 * 16 + 15 = 47, a
    // slash.
    s += 2;
  }
  *dst = '\0';
  return 0;
}

}  // namespace

// The caller sets the credential and flags in ni_cnd beforehand and must have bounded len to the
// pathname buffer, as the copy does not check it.
int nfs_namei(struct nameidata *ndp, struct fhandle *fhp, int len, struct nfsrv_socket *slp, struct sockaddr *nam,
              struct nfsm_dcursor *d, struct vnode **retdirp, int v3, struct vattr *retdirattrp,
              int *retdirattr_retp, struct thread *td, int pubflag) {
  struct componentname *cnp = &ndp->ni_cnd;
  // Remembered because CN_LOCK_LEAF is forced on for lookup below; the leaf is unlocked afterwards
  // if the caller did not ask for it.
  const bool lockleaf = (cnp->cn_flags & CN_LOCK_LEAF) != 0;
  *retdirp = nullptr;
  giant_in();
  cnp->cn_pnbuf = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
  char *fromcp = reinterpret_cast<char *>(d->dpos);
  struct mbuf *md = d->md;
  int rem = static_cast<int>(mtod(md, char *) + md->m_len - fromcp);
  int error = 0;
  struct vnode *dp = nullptr;
  char *tocp = cnp->cn_pnbuf;
  for (int i = 0; i < len; i++) {
    // A loop rather than a single step, so empty mbufs in the chain are skipped.
    while (rem == 0) {
      md = md->m_next;
      if (md == nullptr) {
        error = EBADRPC;
        goto out;
      }
      fromcp = mtod(md, char *);
      rem = md->m_len;
    }
    // An embedded NUL would cut the name short, and a slash would turn a single name into a path.
    if (*fromcp == '\0' || (!pubflag && *fromcp == '/')) {
      error = EACCES;
      goto out;
    }
    *tocp++ = *fromcp++;
    rem--;
  }
  *tocp = '\0';
  d->md = md;
  d->dpos = reinterpret_cast<uint8_t *>(fromcp);
  // XDR pads strings to four bytes: a 5-byte name is followed by 3 bytes to skip, which may lie in
  // the next mbuf.
  if (int pad = nfsm_rndup(len) - len; pad > 0) {
    if (rem >= pad) {
      d->dpos += pad;
    } else if ((error = nfs_adv(d, pad, rem)) != 0) {
      goto out;
    }
  }

  {
    giant_out();
    int rdonly = 0;
    error = nfsrv_fhtovp(fhp, 0, &dp, ndp->ni_cnd.cn_cred, slp, nam, &rdonly, pubflag);
    giant_in();
    if (error != 0) goto out;
    if (dp->v_type != VDIR) {
      vrele(dp);
      dp = nullptr;
      error = ENOTDIR;
      goto out;
    }
    if (rdonly) cnp->cn_flags |= CN_READ_ONLY;
  }
  *retdirp = dp;
  // Fetched before the lookup, so the directory's attributes are there for the reply even when the
  // name is not found.
  if (v3) {
    (void)vn_lock(dp, LK_EXCLUSIVE | LK_RETRY, td);
    *retdirattr_retp = VOP_GETATTR(dp, retdirattrp, ndp->ni_cnd.cn_cred, td);
    (void)VOP_UNLOCK(dp, 0, td);
  }

  if (pubflag) {
    char *cp = static_cast<char *>(uma_zalloc(namei_zone, M_WAITOK));
    error = translate_public(cnp->cn_pnbuf, cp);
    uma_zfree(namei_zone, cnp->cn_pnbuf);
    // Swapped before the error check, so the exit path frees the one buffer still allocated.
    cnp->cn_pnbuf = cp;
    if (error != 0) goto out;
  }
  // Counts the terminator: "abc" gives 4, and 1 means nothing is left to resolve.
  ndp->ni_pathlen = static_cast<uint32_t>(strlen(cnp->cn_pnbuf)) + 1;
  ndp->ni_segflg = SEG_SYS;
  if (pubflag) {
    ndp->ni_rootdir = rootvnode;
    ndp->ni_loopcnt = 0;
    if (cnp->cn_pnbuf[0] == '/') {
      dp = rootvnode;
      if (dp == nullptr) {
        error = ENOENT;
        goto out;
      }
    }
  } else {
    cnp->cn_flags |= CN_NO_CROSS_MOUNT;
  }
  // A second reference for lookup to consume; the one in *retdirp stays the caller's.
  vref(dp);
  ndp->ni_startdir = dp;
  cnp->cn_flags |= CN_LOCK_LEAF;
  cnp->cn_thread = td;

  for (;;) {
    cnp->cn_nameptr = cnp->cn_pnbuf;
    error = lookup(ndp);
    // The flag reports a further hold on Giant taken during lookup; it is released here, leaving
    // the one taken at the start.
    if (cnp->cn_flags & CN_GIANT_HELD) {
      cnp->cn_flags &= ~CN_GIANT_HELD;
      vfs_unlock_giant(true);
    }
    if (error != 0) break;
    if ((cnp->cn_flags & CN_IS_SYMLINK) == 0) {
      if (cnp->cn_flags & (CN_SAVE_NAME | SAVESTART)) {
        // Tells the caller that the name buffer is now its own to free.
        cnp->cn_flags |= CN_HAS_BUFFER;
      } else {
        uma_zfree(namei_zone, cnp->cn_pnbuf);
        cnp->cn_pnbuf = nullptr;
      }
      if (!lockleaf) {
        if (ndp->ni_vp != nullptr) (void)VOP_UNLOCK(ndp->ni_vp, 0, td);
        cnp->cn_flags &= ~CN_LOCK_LEAF;
      }
      break;
    }
    // A symbolic link to follow.
    if ((cnp->cn_flags & CN_LOCK_PARENT) != 0 && ndp->ni_pathlen == 1) (void)VOP_UNLOCK(ndp->ni_dvp, 0, td);
    if (!pubflag) {
      error = EINVAL;
    } else if (ndp->ni_loopcnt++ >= MAXSYMLINKS) {
      error = ELOOP;
    } else if ((error = namei_splice_link(ndp)) == 0) {
      // The link itself is finished with; the reference on its parent passes to the next round as
      // the start directory.
      vput(ndp->ni_vp);
      dp = ndp->ni_dvp;
      // An absolute target restarts at the root, so the parent's reference is traded for one on
      // the root.
      if (cnp->cn_pnbuf[0] == '/' && ndp->ni_rootdir != nullptr) {
        vrele(dp);
        dp = ndp->ni_rootdir;
        vref(dp);
      }
      ndp->ni_startdir = dp;
      continue;
    }
    vput(ndp->ni_vp);
    vrele(ndp->ni_dvp);
    break;
  }

out:
  if (error != 0) {
    if (cnp->cn_pnbuf != nullptr) uma_zfree(namei_zone, cnp->cn_pnbuf);
    cnp->cn_pnbuf = nullptr;
    // Cleared so that a caller's cleanup does not release vnodes already given up.
    ndp->ni_vp = ndp->ni_dvp = ndp->ni_startdir = nullptr;
    cnp->cn_flags &= ~CN_HAS_BUFFER;
  } else if ((cnp->cn_flags & (CN_WANT_PARENT | CN_LOCK_PARENT)) == 0) {
    ndp->ni_dvp = nullptr;
  }
  giant_out();
  return error;
}
