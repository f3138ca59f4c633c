// The test file system. Lookups go through the name cache; the name-space
// operations use the component's name when they are given one, and work on
// vnodes alone otherwise (a create makes an unnamed child, a rename moves the
// source under the target directory).

#include "testfs.h"

#include <algorithm>
#include <cstring>

#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/dirent.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/malloc.h"
#include "sys/namei.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "sys/lockf.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/systm.h"
#include "sys/uio.h"

void vntblinit(void *);
void vfs_hashinit(void *);

namespace {

// A file's bytes are host memory: offsets past this size are refused as a
// file system refuses what passes its largest file.
constexpr int64_t kMaxFileSize = int64_t{64} << 20;

testfs_node *node_of(struct vnode *vp) { return static_cast<testfs_node *>(vp->v_data); }
testfs *fs_of(struct vnode *vp) { return testfs_of(vp->v_mount); }

// fs->fail maps an operation's descriptor to the error it should give. No entry means 0, and so
// does a vnode without a mount, for which there is no testfs to ask.
int injected(struct vnode *vp, const struct vnodeop_desc *desc) {
  if (vp->v_mount == nullptr) return 0;
  testfs *fs = fs_of(vp);
  auto it = fs->fail.find(desc);
  return it == fs->fail.end() ? 0 : it->second;
}

// Reads the parameter named ap of the function it stands in and returns from it, so it goes first,
// before a node or vnode has changed.
#define TESTFS_INJECT(vp)                                \
  do {                                                   \
    if (int e_ = injected((vp), ap->a_desc)) return e_;  \
  } while (0)

std::string name_of(const struct componentname *cnp) {
  return cnp != nullptr ? std::string(cnp->cn_nameptr, cnp->cn_namelen) : std::string();
}

// Links the node into the directory first and then asks testfs_vget() for its vnode, returned
// locked exclusively. Without a component the node gets the "n" plus number name that
// testfs_mknode() chooses and keeps its default owner.
int make_child(struct vnode *dvp, struct vnode **vpp, enum vtype type, struct componentname *cnp = nullptr,
               const struct vattr *vap = nullptr) {
  testfs *fs = fs_of(dvp);
  std::string name = name_of(cnp);
  uint32_t ino = testfs_mknode(fs, node_of(dvp)->ino, cnp != nullptr ? name.c_str() : nullptr, type);
  if (vap != nullptr && vap->va_mode != static_cast<uint16_t>(VA_NOVALUE)) fs->nodes[ino].mode = vap->va_mode;
  if (vap != nullptr && vap->va_rdev != VA_NOVALUE) fs->nodes[ino].rdev = vap->va_rdev;
  if (cnp != nullptr) fs->nodes[ino].uid = cnp->cn_cred->cr_uid;
  return testfs_vget(fs, ino, LK_EXCLUSIVE, vpp);
}

// The directory search behind the name cache.
int testfs_cachedlookup(struct vop_cachedlookup_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct componentname *cnp = ap->a_cnp;
  TESTFS_INJECT(dvp);
  testfs *fs = fs_of(dvp);
  testfs_node *dir = node_of(dvp);
  std::string name = name_of(cnp);
  bool last = (cnp->cn_flags & CN_IS_LAST) != 0;
  uint32_t op = cnp->cn_nameiop;
  struct thread *td = cnp->cn_thread;
  fs->lookups++;
  uint32_t ino;
  if (name == ".") {
    // The directory itself is the answer and is locked already, so a further reference suffices;
    // testfs_vget() would try to lock it a second time.
    vref(dvp);
    *ap->a_vpp = dvp;
    return 0;
  }
  if (name == "..") {
    // The root has no parent number, and ".." there leads back to itself.
    ino = dir->parent != 0 ? dir->parent : dir->ino;
  } else {
    auto it = dir->children.find(name);
    if (it == dir->children.end()) {
      // EJUSTRETURN tells the caller that the last name is free and may be created here.
      // CN_SAVE_NAME keeps the name for the create or rename that follows, which stores it through
      // name_of().
      if (last && (op == CREATE || op == RENAME)) {
        cnp->cn_flags |= CN_SAVE_NAME;
        return EJUSTRETURN;
      }
      if ((cnp->cn_flags & CN_MAKE_ENTRY) && op != CREATE) cache_enter(dvp, nullptr, cnp);
      return ENOENT;
    }
    ino = it->second;
  }
  if (last && (op == DELETE || op == RENAME)) cnp->cn_flags |= CN_SAVE_NAME;
  int error;
  // Locks run from parent to child. For ".." the vnode wanted is the parent, so dvp is unlocked
  // first; holding it while waiting could deadlock with a lookup coming down. LK_RETRY takes dvp
  // back whatever happened to it meanwhile.
  if (cnp->cn_flags & CN_IS_DOTDOT) {
    (void)VOP_UNLOCK(dvp, 0, td);
    error = testfs_vget(fs, ino, cnp->cn_lkflags, ap->a_vpp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
  } else {
    error = testfs_vget(fs, ino, cnp->cn_lkflags, ap->a_vpp);
  }
  if (error == 0 && (cnp->cn_flags & CN_MAKE_ENTRY)) cache_enter(dvp, *ap->a_vpp, cnp);
  return error;
}

int testfs_access(struct vop_access_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  testfs_node *n = node_of(ap->a_vp);
  return vaccess(n->type, n->mode, n->uid, n->gid, ap->a_mode, ap->a_cred, nullptr);
}

int testfs_symlink(struct vop_symlink_args *ap) {
  TESTFS_INJECT(ap->a_dvp);
  int error = make_child(ap->a_dvp, ap->a_vpp, VLNK, ap->a_cnp, ap->a_vap);
  if (error == 0) {
    testfs_node *n = node_of(*ap->a_vpp);
    // The bytes are kept without a terminating null, so testfs_readlink() can return data.size()
    // bytes as they are.
    n->data.assign(ap->a_target, ap->a_target + strlen(ap->a_target));
  }
  return error;
}

int testfs_mknod(struct vop_mknod_args *ap) {
  TESTFS_INJECT(ap->a_dvp);
  return make_child(ap->a_dvp, ap->a_vpp, ap->a_vap->va_type, ap->a_cnp, ap->a_vap);
}

int testfs_readlink(struct vop_readlink_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  testfs_node *n = node_of(ap->a_vp);
  if (n->type != VLNK) return EINVAL;
  int len = static_cast<int>(std::min<int64_t>(ap->a_uio->remaining, n->data.size()));
  return uiomove(n->data.data(), len, ap->a_uio);
}

// Entries "." and ".." first, then the children in name order; the offset
// counts entries.
int testfs_readdir(struct vop_readdir_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  testfs *fs = fs_of(ap->a_vp);
  testfs_node *dir = node_of(ap->a_vp);
  // The list is rebuilt on each call and uio->offset indexes it, so a name added or removed
  // between two calls shifts the entries after it.
  std::vector<std::pair<std::string, uint32_t>> all = {{".", dir->ino}, {"..", dir->parent ? dir->parent : dir->ino}};
  for (auto &c : dir->children) all.emplace_back(c.first, c.second);
  struct uio *uio = ap->a_uio;
  for (int64_t i = uio->offset; i < static_cast<int64_t>(all.size()); i++) {
    struct dirent d = {};
    d.d_fileno = all[i].second;
    d.d_namlen = static_cast<uint8_t>(all[i].first.size());
    memcpy(d.d_name, all[i].first.data(), d.d_namlen);
    d.d_type = fs->nodes[all[i].second].type == VDIR ? DT_DIR : DT_REG;
    d.d_reclen = static_cast<uint16_t>(GENERIC_DIRSIZ(&d));
    // An entry that does not fit is left for the next call, as offset still names it.
    if (d.d_reclen > uio->remaining) break;
    int error = uiomove(&d, d.d_reclen, uio);
    if (error != 0) return error;
    // uiomove() has advanced offset by bytes; it is overwritten with the index of the next entry.
    // After "." and ".." it is 2, whatever the record lengths.
    uio->offset = i + 1;
  }
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = uio->offset >= static_cast<int64_t>(all.size());
  return 0;
}

// Removes the child's entry of that name, or its first entry without a name.
void unlink_child(testfs_node *dir, testfs_node *child, const struct componentname *cnp = nullptr) {
  if (cnp != nullptr) {
    dir->children.erase(std::string(cnp->cn_nameptr, cnp->cn_namelen));
    child->nlink--;
    return;
  }
  for (auto it = dir->children.begin(); it != dir->children.end(); ++it) {
    if (it->second == child->ino) {
      dir->children.erase(it);
      break;
    }
  }
  child->nlink--;
}

int testfs_create_op(struct vop_create_args *ap) {
  TESTFS_INJECT(ap->a_dvp);
  // A regular file unless the caller asks for another kind (a socket node).
  enum vtype type = ap->a_vap->va_type == VSOCK ? VSOCK : VREG;
  return make_child(ap->a_dvp, ap->a_vpp, type, ap->a_cnp, ap->a_vap);
}

int testfs_mkdir(struct vop_mkdir_args *ap) {
  TESTFS_INJECT(ap->a_dvp);
  return make_child(ap->a_dvp, ap->a_vpp, VDIR, ap->a_cnp, ap->a_vap);
}

int testfs_remove(struct vop_remove_args *ap) {
  TESTFS_INJECT(ap->a_dvp);
  unlink_child(node_of(ap->a_dvp), node_of(ap->a_vp), ap->a_cnp);
  // The node itself stays in fs->nodes here; its vnode later passes through testfs_inactive() and
  // testfs_reclaim(), which erases the node once nlink is 0. Purging the cached names keeps a
  // lookup from still finding it.
  cache_purge(ap->a_vp);
  return 0;
}

int testfs_rmdir(struct vop_rmdir_args *ap) {
  TESTFS_INJECT(ap->a_dvp);
  if (!node_of(ap->a_vp)->children.empty()) return ENOTEMPTY;
  unlink_child(node_of(ap->a_dvp), node_of(ap->a_vp), ap->a_cnp);
  node_of(ap->a_vp)->nlink = 0;  // its "." goes with its name
  cache_purge(ap->a_vp);
  return 0;
}

int testfs_link(struct vop_link_args *ap) {
  TESTFS_INJECT(ap->a_tdvp);
  testfs_node *n = node_of(ap->a_vp);
  std::string name = ap->a_cnp != nullptr ? name_of(ap->a_cnp)
                                          : "l" + std::to_string(n->ino) + "." + std::to_string(n->nlink);
  node_of(ap->a_tdvp)->children[name] = n->ino;
  n->nlink++;
  return 0;
}

int testfs_rename(struct vop_rename_args *ap) {
  // The error is fetched without TESTFS_INJECT, because an early return would skip the releases at
  // the end.
  int error = injected(ap->a_fdvp, ap->a_desc);
  if (error == 0) {
    testfs_node *from = node_of(ap->a_fvp);
    if (ap->a_tvp != nullptr && ap->a_tvp != ap->a_fvp) {
      testfs_node *over = node_of(ap->a_tvp);
      unlink_child(node_of(ap->a_tdvp), over, ap->a_tcnp);
      // A directory starts with 2 links and unlink_child() takes one, so the rest is cleared for
      // testfs_inactive() to see it as unlinked.
      if (over->type == VDIR) over->nlink = 0;
    }
    // Dropping the old name lowers nlink and the increment further down raises it again, so the
    // move leaves the count as it was.
    unlink_child(node_of(ap->a_fdvp), from, ap->a_fcnp);
    std::string name = ap->a_tcnp != nullptr ? name_of(ap->a_tcnp) : "n" + std::to_string(from->ino);
    node_of(ap->a_tdvp)->children[name] = from->ino;
    // ".." is resolved from this number, so it must follow the move.
    if (from->type == VDIR) from->parent = node_of(ap->a_tdvp)->ino;
    from->nlink++;
    cache_purge(ap->a_fvp);
    if (ap->a_tvp != nullptr) cache_purge(ap->a_tvp);
  }
  // Rename releases its vnodes whatever the result.
  if (ap->a_tvp != nullptr) vput(ap->a_tvp);
  // When the target is the directory itself, the vput() above already gave up its lock, and just
  // the second reference remains. The source vnodes come unlocked, so they are released without an
  // unlock.
  if (ap->a_tdvp == ap->a_tvp)
    vrele(ap->a_tdvp);
  else
    vput(ap->a_tdvp);
  vrele(ap->a_fdvp);
  vrele(ap->a_fvp);
  return error;
}

int testfs_getattr(struct vop_getattr_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  testfs_node *n = node_of(ap->a_vp);
  struct vattr *va = ap->a_vap;
  vattr_null(va);
  va->va_type = n->type;
  va->va_mode = n->mode;
  va->va_nlink = n->nlink;
  va->va_uid = n->uid;
  va->va_gid = n->gid;
  va->va_fileid = static_cast<int32_t>(n->ino);
  // size_override lets a node report a size without holding the bytes; reads still follow
  // data.size().
  va->va_size = n->size_override != 0 ? n->size_override : n->data.size();
  va->va_blocksize = 4096;
  va->va_rdev = n->rdev;
  va->va_flags = n->flags;
  va->va_gen = n->gen;
  va->va_atime = n->atime;
  va->va_mtime = n->mtime;
  va->va_birthtime = n->birthtime;
  va->va_bytes = va->va_size;
  va->va_vaflags = 0;
  return 0;
}

int testfs_setattr(struct vop_setattr_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  testfs_node *n = node_of(ap->a_vp);
  const struct vattr *va = ap->a_vap;
  // The size is checked before a field is stored, so EFBIG leaves the node as it was. The bound is
  // 64 << 20 = 67108864 bytes.
  if (va->va_size != static_cast<uint64_t>(VA_NOVALUE) && va->va_size > static_cast<uint64_t>(kMaxFileSize))
    return EFBIG;
  if (va->va_mode != static_cast<uint16_t>(VA_NOVALUE)) n->mode = va->va_mode;
  if (va->va_uid != static_cast<uint32_t>(VA_NOVALUE)) n->uid = va->va_uid;
  if (va->va_gid != static_cast<uint32_t>(VA_NOVALUE)) n->gid = va->va_gid;
  if (va->va_size != static_cast<uint64_t>(VA_NOVALUE)) n->data.resize(va->va_size);
  if (va->va_flags != static_cast<uint32_t>(VA_NOVALUE)) n->flags = va->va_flags;
  if (va->va_atime.tv_sec != VA_NOVALUE) n->atime = va->va_atime;
  if (va->va_mtime.tv_sec != VA_NOVALUE) n->mtime = va->va_mtime;
  if (va->va_birthtime.tv_sec != VA_NOVALUE) n->birthtime = va->va_birthtime;
  n->setattr_vaflags = va->va_vaflags;
  return 0;
}

int testfs_read(struct vop_read_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  fs_of(ap->a_vp)->last_ioflag = ap->a_ioflag;
  testfs_node *n = node_of(ap->a_vp);
  struct uio *uio = ap->a_uio;
  // At or past the end a read succeeds with no bytes moved. Otherwise the length is cut: 100 asked
  // at offset 4 of 10 bytes gives 6.
  if (uio->offset >= static_cast<int64_t>(n->data.size())) return 0;
  int len = static_cast<int>(std::min<int64_t>(uio->remaining, n->data.size() - uio->offset));
  return uiomove(n->data.data() + uio->offset, len, uio);
}

int testfs_write(struct vop_write_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  testfs_node *n = node_of(ap->a_vp);
  struct uio *uio = ap->a_uio;
  fs_of(ap->a_vp)->last_ioflag = ap->a_ioflag;
  fs_of(ap->a_vp)->write_sizes.push_back(uio->remaining);
  if (ap->a_ioflag & IOF_APPEND) uio->offset = static_cast<int64_t>(n->data.size());
  // Subtracting from the bound keeps the comparison from overflowing, as offset + remaining could
  // for an offset near the largest int64_t.
  if (uio->offset < 0 || uio->offset > kMaxFileSize - uio->remaining) return EFBIG;
  size_t end = static_cast<size_t>(uio->offset) + uio->remaining;
  if (fs_of(ap->a_vp)->check_fsize && uio->td != nullptr && uio->td->td_proc != nullptr &&
      static_cast<int64_t>(end) > lim_cur(uio->td->td_proc, RLIMIT_FSIZE))
    return EFBIG;
  // A write past the end fills the gap with zero bytes: 5 bytes at offset 20 of a 10-byte file
  // give 25, with bytes 10 to 19 zero.
  if (end > n->data.size()) n->data.resize(end);
  return uiomove(n->data.data() + uio->offset, uio->remaining, uio);
}

// Extended attributes by (namespace, name); a set without data removes one.
// The delete operation answers EOPNOTSUPP unless the test enables it.
std::string attr_key(int ns, const char *name) { return std::to_string(ns) + ":" + name; }

int testfs_getextattr(struct vop_getextattr_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  auto &attrs = node_of(ap->a_vp)->attrs;
  auto it = attrs.find(attr_key(ap->a_attrnamespace, ap->a_name));
  if (it == attrs.end()) return ENOATTR;
  // The full length is reported even when the buffer is shorter, and a null uio asks for the
  // length alone.
  if (ap->a_size != nullptr) *ap->a_size = it->second.size();
  if (ap->a_uio == nullptr) return 0;
  int len = static_cast<int>(std::min<size_t>(ap->a_uio->remaining, it->second.size()));
  return uiomove(it->second.data(), len, ap->a_uio);
}

int testfs_setextattr(struct vop_setextattr_args *ap) {
  TESTFS_INJECT(ap->a_vp);
  auto &attrs = node_of(ap->a_vp)->attrs;
  std::string key = attr_key(ap->a_attrnamespace, ap->a_name);
  if (ap->a_uio == nullptr) return attrs.erase(key) != 0 ? 0 : ENOATTR;
  // The value is read into a temporary, so a failed copy leaves the old attribute in place.
  std::string value(ap->a_uio->remaining, '\0');
  int error = uiomove(value.data(), static_cast<int>(value.size()), ap->a_uio);
  if (error == 0) attrs[key] = value;
  return error;
}

int testfs_deleteextattr(struct vop_deleteextattr_args *ap) {
  if (!fs_of(ap->a_vp)->has_deleteextattr) return EOPNOTSUPP;
  return node_of(ap->a_vp)->attrs.erase(attr_key(ap->a_attrnamespace, ap->a_name)) != 0 ? 0 : ENOATTR;
}

// Names of a namespace, each after a length byte.
int testfs_listextattr(struct vop_listextattr_args *ap) {
  std::string out;
  // The colon ends the number, so namespace 1 does not match keys of namespace 12.
  std::string prefix = std::to_string(ap->a_attrnamespace) + ":";
  for (auto &a : node_of(ap->a_vp)->attrs)
    if (a.first.compare(0, prefix.size(), prefix) == 0) {
      std::string name = a.first.substr(prefix.size());
      out += static_cast<char>(name.size());
      out += name;
    }
  if (ap->a_size != nullptr) *ap->a_size = out.size();
  if (ap->a_uio == nullptr) return 0;
  return uiomove(out.data(), static_cast<int>(std::min<size_t>(ap->a_uio->remaining, out.size())), ap->a_uio);
}

// A node can answer its opens as a descriptor-cloning device does.
int testfs_open(struct vop_open_args *ap) {
  testfs_node *n = node_of(ap->a_vp);
  // The descriptor travels in td_dupfd beside the error returned at the end, so both reach the
  // caller.
  if (n->open_dupfd >= 0) ap->a_td->td_dupfd = n->open_dupfd;
  if (n->open_error == 0 && n->open_fops != nullptr && ap->a_fdidx >= 0) {
    struct file *fp = ap->a_td->td_proc->p_fd->fd_ofiles[ap->a_fdidx];
    fp->f_fops = n->open_fops;
    fp->f_object = n->open_object;
  }
  return n->open_error;
}

int testfs_close(struct vop_close_args *ap) {
  fs_of(ap->a_vp)->close_calls++;
  return 0;
}

// A vnode that lost the hash race or whose node is unlinked goes at once.
int testfs_inactive(struct vop_inactive_args *ap) {
  struct vnode *vp = ap->a_vp;
  testfs *fs = fs_of(vp);
  fs->inactive_calls++;
  fs->inactive_lock_state = lockstatus(vp->v_vnlock, ap->a_td);
  testfs_node *n = node_of(vp);
  // A vnode that lost the race never became n->vp, which is how it is told from the node's own
  // one.
  if (n == nullptr || n->vp != vp || n->nlink <= 0) (void)vrecycle(vp, ap->a_td);
  return 0;
}

// A node whose last name is gone goes with its last vnode, as a file's
// inode is freed: its bytes and its count in the statistics with it.
int testfs_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (vp->v_mount != nullptr) fs_of(vp)->reclaim_calls++;
  if (int e = injected(vp, ap->a_desc)) return e;
  // The vnode leaves the hash before v_data is cleared, so a search by number cannot return one
  // without a node.
  vfs_hash_remove(vp);
  testfs_node *n = node_of(vp);
  vp->v_data = nullptr;
  // The loser of a race must not clear n->vp, which belongs to the winner.
  if (n == nullptr || n->vp != vp) return 0;
  n->vp = nullptr;
  // The root stays for later lookups, and so does a node whose lockf list is not empty, since the
  // list head lies inside the node.
  if (n->nlink <= 0 && n->ino != 1 && n->lockf == nullptr && vp->v_mount != nullptr) fs_of(vp)->nodes.erase(n->ino);
  return 0;
}

int testfs_sync(struct mount *mp, int waitfor, struct thread *) {
  testfs *fs = testfs_of(mp);
  if (waitfor != MNT_SUSPEND) {
    fs->sync_calls++;
    return 0;
  }
  if (fs->suspend_error != 0) return fs->suspend_error;
  MNT_ILOCK(mp);
  mp->mnt_kern_flag |= MK_SUSPEND2 | MK_SUSPENDED;
  MNT_IUNLOCK(mp);
  return 0;
}

int testfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *) {
  return testfs_vget(testfs_of(mp), 1, flags, vpp);
}

// Record locks live with the node, so they outlast its vnode as a file's do.
int testfs_advlock(struct vop_advlock_args *ap) {
  testfs_node *n = node_of(ap->a_vp);
  return lf_advlock(ap, &n->lockf, n->data.size());
}

int testfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *) {
  testfs *fs = testfs_of(mp);
  fs->statfs_calls++;
  if (fs->statfs_error != 0) return fs->statfs_error;
  sbp->f_bsize = 2048;
  sbp->f_iosize = 4096;
  sbp->f_blocks = fs->blocks;
  sbp->f_bfree = fs->blocks;
  sbp->f_bavail = fs->bavail;
  sbp->f_files = fs->nodes.size();
  return 0;
}

// A handle names a node by its number.
int testfs_vptofh(struct vnode *vp, struct fid *fhp) {
  uint32_t ino = node_of(vp)->ino;
  fhp->fid_len = sizeof ino;
  memcpy(fhp->fid_data, &ino, sizeof ino);
  return 0;
}

int testfs_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp) {
  uint32_t ino;
  memcpy(&ino, fhp->fid_data, sizeof ino);
  // testfs_mknode() takes ever higher numbers, so a handle for a freed node gives ENOENT and not
  // another file.
  return testfs_vget(testfs_of(mp), ino, LK_EXCLUSIVE, vpp);
}

struct vfsops testfs_vfsops = {
    .vfs_root = testfs_root,
    .vfs_quotactl = vfs_stdquotactl,  // as registration would fill it in
    .vfs_statfs = testfs_statfs,
    .vfs_sync = testfs_sync,
    .vfs_fhtovp = testfs_fhtovp,
    .vfs_vptofh = testfs_vptofh,
    .vfs_extattrctl = vfs_stdextattrctl,
};

}  // namespace

// vop_lookup asks the name cache first, which calls testfs_cachedlookup() on a miss. Operations
// not listed fall through to default_vnodeops.
const struct vop_vector testfs_vnodeops = {
    .vop_default = &default_vnodeops,
    .vop_lookup = vfs_cache_lookup,
    .vop_cachedlookup = testfs_cachedlookup,
    .vop_create = testfs_create_op,
    .vop_mknod = testfs_mknod,
    .vop_open = testfs_open,
    .vop_close = testfs_close,
    .vop_access = testfs_access,
    .vop_getattr = testfs_getattr,
    .vop_setattr = testfs_setattr,
    .vop_read = testfs_read,
    .vop_write = testfs_write,
    .vop_remove = testfs_remove,
    .vop_link = testfs_link,
    .vop_rename = testfs_rename,
    .vop_mkdir = testfs_mkdir,
    .vop_rmdir = testfs_rmdir,
    .vop_symlink = testfs_symlink,
    .vop_readdir = testfs_readdir,
    .vop_readlink = testfs_readlink,
    .vop_inactive = testfs_inactive,
    .vop_reclaim = testfs_reclaim,
    .vop_pathconf = vop_stdpathconf,
    .vop_advlock = testfs_advlock,
    .vop_getextattr = testfs_getextattr,
    .vop_listextattr = testfs_listextattr,
    .vop_deleteextattr = testfs_deleteextattr,
    .vop_setextattr = testfs_setextattr,
};

// The mount is a member of testfs, so subtracting its offset gives the owner. This holds just for
// mounts that testfs_create() made.
testfs *testfs_of(struct mount *mp) {
  return reinterpret_cast<testfs *>(reinterpret_cast<char *>(mp) - offsetof(testfs, mnt));
}

void testfs_kernel_init() {
  static bool done = false;
  if (done) return;
  done = true;
  mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
  // These limits come before vntblinit(), which derives the number of vnodes from them.
  maxproc = 1000;
  cnt.v_page_count = 4096;
  vm_kmem_size = 64u << 20;
  vntblinit(nullptr);
  vfs_hashinit(nullptr);
  testfs_cache_init();
  sysctl_register_all(nullptr);
}

void testfs_cache_init() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!mtx_initialized(&cache_lock)) mtx_init(&cache_lock, "Name Cache", nullptr, MTX_DEF);
  nameiinit(nullptr);
  nchinit(nullptr);
}

testfs *testfs_create() {
  auto *fs = new testfs;
  struct mount *mp = &fs->mnt;
  vnode_mntlist::of(mp->mnt_nvnodelist).init();
  mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
  lockinit(&mp->mnt_lock, 80, "vfslock", 0, 0);
  mp->mnt_op = &testfs_vfsops;
  mp->mnt_kern_flag = MK_MPSAFE;
  mp->mnt_stat.f_iosize = 4096;
  strlcpy(mp->mnt_stat.f_fstypename, "testfs", sizeof(mp->mnt_stat.f_fstypename));
  // The root is built by hand: number 1 is what testfs_root() asks for, and its parent is left
  // unset because no directory holds it.
  testfs_node &root = fs->nodes[1];
  root.ino = 1;
  root.type = VDIR;
  root.mode = 0755;
  root.nlink = 2;
  if (!mtx_initialized(&mountlist_mtx)) mtx_init(&mountlist_mtx, "mountlist", nullptr, MTX_DEF);
  mtx_lock(&mountlist_mtx);
  mountlist.insert_tail(mp);
  mtx_unlock(&mountlist_mtx);
  return fs;
}

void testfs_destroy(testfs *fs) {
  struct mount *mp = &fs->mnt;
  struct thread *td = curthread;
  // Injected errors are dropped first, or a failing reclaim would upset vgonel().
  fs->fail.clear();
  for (;;) {
    MNT_ILOCK(mp);
    // The first vnode is taken anew on each pass, because vgonel() takes it off the list.
    struct vnode *vp = vnode_mntlist::of(mp->mnt_nvnodelist).first();
    if (vp == nullptr) {
      MNT_IUNLOCK(mp);
      break;
    }
    // The vnode's interlock is taken before the mount's is released, so the vnode cannot vanish
    // between the two. The hold keeps its memory through vgonel() until vdrop().
    VI_LOCK(vp);
    MNT_IUNLOCK(mp);
    vholdl(vp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_INTERLOCK | LK_RETRY, td);
    VI_LOCK(vp);
    vgonel(vp);
    VI_UNLOCK(vp);
    (void)VOP_UNLOCK(vp, 0, td);
    vdrop(vp);
  }
  mtx_lock(&mountlist_mtx);
  mountlist.remove(mp);
  mtx_unlock(&mountlist_mtx);
  lockdestroy(&mp->mnt_lock);
  mtx_destroy(&mp->mnt_mtx);
  delete fs;
}

uint32_t testfs_mknode(testfs *fs, uint32_t dir, const char *name, enum vtype type) {
  uint32_t ino = fs->next_ino++;
  testfs_node &n = fs->nodes[ino];
  n.ino = ino;
  n.type = type;
  n.parent = dir;
  n.nlink = type == VDIR ? 2 : 1;
  fs->nodes[dir].children[name != nullptr ? name : "n" + std::to_string(ino)] = ino;
  return ino;
}

int testfs_vget(testfs *fs, uint32_t ino, int flags, struct vnode **vpp) {
  struct thread *td = curthread;
  int type = flags & LK_TYPE_MASK;
  // Without a lock type the caller wants the vnode unlocked, but a new one has to enter the hash
  // locked, so LK_EXCLUSIVE is added and the lock dropped afterwards.
  int lockflags = type != 0 ? flags : flags | LK_EXCLUSIVE;
  int error = vfs_hash_get(&fs->mnt, ino, flags, td, vpp, nullptr, nullptr);
  if (error != 0 || *vpp != nullptr) return error;
  auto it = fs->nodes.find(ino);
  if (it == fs->nodes.end()) return ENOENT;
  struct vnode *vp;
  (void)getnewvnode("testfs", &fs->mnt, &testfs_vnodeops, &vp);
  // The vnode keeps a pointer to the container's element, so the elements of nodes must not move
  // while it lives.
  vp->v_data = &it->second;
  vp->v_type = it->second.type;
  if (ino == 1) vp->v_vflag |= VV_ROOT;
  // The hook lets a test bring in a second vnode for the same number between the search and the
  // insertion.
  if (fs->before_insert) fs->before_insert();
  struct vnode *other;
  error = vfs_hash_insert(vp, ino, lockflags, td, &other, nullptr, nullptr);
  // With other set, another vnode won: vfs_hash_insert() has disposed of the new one and hands
  // back the winner, locked as lockflags say.
  if (error != 0 || other != nullptr) {
    if (other != nullptr && type == 0) (void)VOP_UNLOCK(other, 0, td);
    *vpp = other;
    return error;
  }
  // Set after the insertion has succeeded, so the loser's reclaim finds n->vp != vp and leaves the
  // node alone.
  it->second.vp = vp;
  if (type == 0) (void)VOP_UNLOCK(vp, 0, td);
  *vpp = vp;
  return 0;
}
