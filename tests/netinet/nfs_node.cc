// The NFS server's commands of a booted node (inet_node.h): a server
// thread inside nfssvc, and a socket of init's handed to the server as the
// daemon's nfssvc call hands it; exports, and a FAT volume of the host's on
// a memory disk, whose bytes go back to the host file afterwards. Apart
// from inet_node.cc, whose host headers the kernel's file records do not
// mix with.

#include <cstdio>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "dev/md/md.h"
#include "geom/geom_idle.h"
#include "net/netisr.h"
#include "nfsserver/nfs_srv.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/uio.h"

extern "C" int kern_preadv(struct thread *td, int fd, struct uio *uio, int64_t offset);
extern "C" int kern_pwritev(struct thread *td, int fd, struct uio *uio, int64_t offset);

namespace {

void nfsd_main(void *) {
  const uint32_t args[2] = {NFSSVC_NFSD, 0};
  (void)nfssvc(curthread, args);
  kthread_exit(0);
}

// The file system holding the path exported to everyone, root keeping its
// identity; its handle of the path in *fh.
int export_path(struct thread *td, const char *path, struct fhandle *fh) {
  int error = kern_getfh(td, path, SEG_SYS, fh, 1);
  if (error != 0) return error;
  struct mount *mp = vfs_getvfs(&fh->fh_fsid);
  if (mp == nullptr) return ESTALE;
  struct export_args a = {};
  a.ex_flags = MF_EXPORTED;
  a.ex_anon.cr_uid = 0;
  a.ex_anon.cr_ngroups = 1;
  return vfs_export(mp, &a);
}

std::string hex_of(const void *p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; i++) {
    const auto b = static_cast<const uint8_t *>(p)[i];
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// The memory disks made from host files, by unit: the file each goes back to.
std::map<uint32_t, std::string> &host_volumes() {
  static std::map<uint32_t, std::string> v;
  return v;
}

int md_control(struct thread *td, u_long cmd, struct md_ioctl *m) {
  if (status_dev == nullptr) return ENXIO;
  return status_dev->si_devsw->d_ioctl(status_dev, cmd, reinterpret_cast<caddr_t>(m), 0, td);
}

// Moves len bytes between buf and the unit's device at off, in pieces.
int md_transfer(struct thread *td, uint32_t unit, bool write, uint8_t *buf, size_t len) {
  const std::string dev = "/dev/md" + std::to_string(unit);
  int error = kern_open(td, dev.c_str(), SEG_SYS, write ? O_RDWR : O_RDONLY, 0);
  if (error != 0) return error;
  const int fd = static_cast<int>(td->td_retval[0]);
  constexpr size_t kPiece = 64 * 1024;
  for (size_t at = 0; at < len && error == 0; at += kPiece) {
    const size_t n = len - at < kPiece ? len - at : kPiece;
    if (write) {
      // A compressing unit reads back zeros where nothing was written.
      bool zero = true;
      for (size_t i = 0; zero && i < n; i++) zero = buf[at + i] == 0;
      if (zero) continue;
    }
    struct iovec iov = {buf + at, static_cast<uint32_t>(n)};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(n), SEG_SYS, write ? DIR_WRITE : DIR_READ, td};
    error = write ? kern_pwritev(td, fd, &uio, static_cast<int64_t>(at))
                  : kern_preadv(td, fd, &uio, static_cast<int64_t>(at));
    if (error == 0 && uio.remaining != 0) error = EIO;
  }
  const int cerr = kern_close(td, fd);
  return error != 0 ? error : cerr;
}

// A host file's FAT volume on a new compressing memory disk, mounted on
// dir with long names and exported; the unit in *unit.
int attach_fat(struct thread *td, const std::string &file, const std::string &dir, uint32_t *unit,
               struct fhandle *fh) {
  std::vector<uint8_t> img;
  if (FILE *f = fopen(file.c_str(), "rb"); f != nullptr) {
    uint8_t b[1 << 16];
    for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) img.insert(img.end(), b, b + n);
    fclose(f);
  } else {
    return ENOENT;
  }
  if (img.empty() || img.size() % 512 != 0) return EINVAL;
  struct md_ioctl m = {};
  m.md_type = MD_MALLOC;
  m.md_mediasize = static_cast<int64_t>(img.size());
  m.md_options = MD_AUTOUNIT | MD_COMPRESS;
  int error = md_control(td, MDIOCATTACH, &m);
  if (error != 0) return error;
  *unit = m.md_unit;
  g_waitidle();  // the unit's device node is made by an event
  error = md_transfer(td, m.md_unit, true, img.data(), img.size());
  if (error == 0) {
    const std::string dev = "/dev/md" + std::to_string(m.md_unit);
    struct mntarg *ma = mount_arg(nullptr, "fstype", "msdosfs", -1);
    ma = mount_arg(ma, "fspath", dir.c_str(), -1);
    ma = mount_arg(ma, "from", dev.c_str(), -1);
    ma = mount_arg(ma, "longname", nullptr, 0);
    const bool giant = !mtx_owned(&Giant);
    if (giant) mtx_lock(&Giant);
    error = kernel_mount(ma, 0);
    if (giant) mtx_unlock(&Giant);
  }
  if (error == 0) error = export_path(td, dir.c_str(), fh);
  if (error != 0) {
    // Unmounted, or never mounted: the unit goes.
    struct md_ioctl d = {};
    d.md_unit = m.md_unit;
    (void)md_control(td, MDIOCDETACH, &d);
    return error;
  }
  host_volumes()[m.md_unit] = file;
  return 0;
}

// The unit's bytes back to the host file it came from, and the unit
// detached. The volume is unmounted first (EBUSY while it is mounted).
int save_fat(struct thread *td, uint32_t unit, size_t *bytes) {
  auto it = host_volumes().find(unit);
  if (it == host_volumes().end()) return ENOENT;
  const std::string dev = "/dev/md" + std::to_string(unit);
  bool mounted = false;
  mtx_lock(&mountlist_mtx);
  for (struct mount *mp : iterate(mountlist)) mounted = mounted || dev == mp->mnt_stat.f_mntfromname;
  mtx_unlock(&mountlist_mtx);
  if (mounted) return EBUSY;
  struct md_ioctl q = {};
  q.md_unit = unit;
  int error = md_control(td, MDIOCQUERY, &q);
  if (error != 0) return error;
  std::vector<uint8_t> img(static_cast<size_t>(q.md_mediasize));
  error = md_transfer(td, unit, false, img.data(), img.size());
  if (error != 0) return error;
  FILE *f = fopen(it->second.c_str(), "wb");
  if (f == nullptr) return EIO;
  const bool ok = fwrite(img.data(), 1, img.size(), f) == img.size();
  if (fclose(f) != 0 || !ok) return EIO;
  struct md_ioctl d = {};
  d.md_unit = unit;
  error = md_control(td, MDIOCDETACH, &d);
  if (error == 0) host_volumes().erase(it);
  *bytes = img.size();
  return error;
}

}  // namespace

bool nfs_node_command(struct thread *td, const std::string &op, std::istream &in, int *err,
                      const std::function<void(const char *, const std::string &)> &say) {
  if (op == "nfsexport" || op == "nfsfh") {
    // The file system holding the path exported to everyone, root keeping
    // its identity; or the path's handle, in hex.
    std::string path;
    in >> path;
    struct fhandle fh = {};
    if (op == "nfsexport") {
      *err = export_path(td, path.c_str(), &fh);
      return true;
    }
    *err = kern_getfh(td, path.c_str(), SEG_SYS, &fh, 1);
    if (*err == 0) say("fh", hex_of(&fh, sizeof fh));
    return true;
  }
  if (op == "nfsfat") {
    std::string file, dir;
    in >> file >> dir;
    uint32_t unit = 0;
    struct fhandle fh = {};
    *err = file.empty() || dir.empty() ? EINVAL : attach_fat(td, file, dir, &unit, &fh);
    if (*err == 0) {
      say("unit", std::to_string(unit));
      say("fh", hex_of(&fh, sizeof fh));
    }
    return true;
  }
  if (op == "nfsfatsave") {
    uint32_t unit = 0;
    size_t bytes = 0;
    *err = (in >> unit) ? save_fat(td, unit, &bytes) : EINVAL;
    if (*err == 0) say("bytes", std::to_string(bytes));
    return true;
  }
  if (op == "nfsd") {
    struct proc *p = nullptr;
    *err = kthread_create(nfsd_main, nullptr, &p, 0, 0, "nfsd");
    return true;
  }
  if (op != "nfsadd") return false;
  int fd = -1;
  in >> fd;
  struct file *fp = nullptr;
  *err = fget(td, fd, &fp);
  if (*err != 0) return true;
  if (fp->f_kind != FTYPE_SOCKET) {
    *err = ENOTSOCK;
  } else {
    if (debug_mpsafenet == 0) mtx_lock(&Giant);
    *err = nfssvc_addsock(fp, nullptr, td);
    if (debug_mpsafenet == 0) mtx_unlock(&Giant);
  }
  (void)fdrop(fp, td);
  return true;
}
