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
#include "kern/sys_socket.h"
#include "kern/uipc_syscalls.h"
#include "netinet/in.h"
#include "sys/conf.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "kernel_names.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/uio.h"

extern "C" int kern_preadv(struct thread *td, int fd, struct uio *uio, int64_t offset);
extern "C" int kern_pwritev(struct thread *td, int fd, struct uio *uio, int64_t offset);
extern "C" int sys_socket(struct thread *td, const uint32_t *a);
extern "C" int sys_listen(struct thread *td, const uint32_t *a);
extern "C" int sys_accept(struct thread *td, const uint32_t *a);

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

// Moves len bytes between buf and the start of the unit's device, in pieces.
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
  FILE *f = fopen(file.c_str(), "rb");
  if (f == nullptr) return ENOENT;
  std::vector<uint8_t> img;
  const bool sized = fseek(f, 0, SEEK_END) == 0;
  const long size = sized ? ftell(f) : -1;
  if (size > 0 && fseek(f, 0, SEEK_SET) == 0) {
    img.resize(static_cast<size_t>(size));
    if (fread(img.data(), 1, img.size(), f) != img.size()) img.clear();
  }
  fclose(f);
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
    // Long names want "win95" too: without it the volume keeps short names
    // only, whatever else is asked.
    ma = mount_arg(ma, "longname", nullptr, 0);
    ma = mount_arg(ma, "win95", nullptr, 0);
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

// ---- the daemons' listeners --------------------------------------------------
//
// Kernel processes in place of the user-space daemons: one accepts TCP
// connections at an address and hands each to the server, as the server
// daemon does; the other answers the mount protocol (version 3, over TCP)
// with the handle of one exported directory, as the mount daemon does.

struct listener {
  uint32_t addr = 0;  // network order
  uint16_t port = 0;
  bool mountd = false;
  std::string path;   // the mount daemon's export
  struct fhandle fh = {};
  int error = 0;      // of the set-up, once ready
  bool ready = false;
};

// A listening TCP socket at the address: its descriptor in *fd.
int listen_at(struct thread *td, uint32_t addr, uint16_t port, int *fd) {
  const uint32_t sa[3] = {AF_INET, SOCK_STREAM, 0};
  int error = sys_socket(td, sa);
  if (error != 0) return error;
  *fd = static_cast<int>(td->td_retval[0]);
  auto *sin = static_cast<struct sockaddr_in *>(kern_malloc(sizeof(struct sockaddr_in), M_SONAME, M_WAITOK | M_ZERO));
  sin->sin_len = sizeof *sin;
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr.s_addr = addr;
  error = kern_bind(td, *fd, reinterpret_cast<struct sockaddr *>(sin));
  const uint32_t la[2] = {static_cast<uint32_t>(*fd), 16};
  if (error == 0) error = sys_listen(td, la);
  if (error != 0) (void)kern_close(td, *fd);
  return error;
}

// Moves exactly n bytes in or out of the socket; EPIPE at the peer's end.
int move(struct socket *so, bool out, uint8_t *buf, size_t n, struct thread *td) {
  while (n > 0) {
    struct iovec iov = {buf, static_cast<uint32_t>(n)};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(n), SEG_SYS, out ? DIR_WRITE : DIR_READ, td};
    int flags = 0;
    net_giant g;
    int error = out ? sosend(so, nullptr, &uio, nullptr, nullptr, 0, td)
                    : soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
    if (error != 0) return error;
    const size_t done = n - static_cast<size_t>(uio.remaining);
    if (done == 0) return EPIPE;
    buf += done;
    n -= done;
  }
  return 0;
}

uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]
                            : 0;
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(v >> sh));
}

// The mount daemon's reply to one call; empty when the bytes are no call.
std::vector<uint8_t> mount_reply(const std::vector<uint8_t> &call, const listener &l) {
  constexpr uint32_t kMountProg = 100005, kMountVers = 3, kAuthUnix = 1;
  std::vector<uint8_t> r;
  if (call.size() < 40 || get32(call, 4) != 0) return r;
  // The credential and verifier skipped; what follows is the procedure's.
  size_t at = 24;
  for (int i = 0; i < 2; i++) {
    const uint32_t len = get32(call, at + 4);
    if (len > 400 || at + 8 + len > call.size()) return r;
    at += 8 + ((len + 3) & ~3u);
  }
  put32(r, get32(call, 0));  // xid
  put32(r, 1);               // REPLY
  if (get32(call, 8) != 2) {
    put32(r, 1);  // MSG_DENIED, RPC_MISMATCH 2..2
    put32(r, 0);
    put32(r, 2);
    put32(r, 2);
    return r;
  }
  put32(r, 0);  // MSG_ACCEPTED, with an empty verifier
  put32(r, 0);
  put32(r, 0);
  const uint32_t prog = get32(call, 12), vers = get32(call, 16), proc = get32(call, 20);
  if (prog != kMountProg) {
    put32(r, 1);  // PROG_UNAVAIL
  } else if (vers != kMountVers) {
    put32(r, 2);  // PROG_MISMATCH 3..3
    put32(r, kMountVers);
    put32(r, kMountVers);
  } else if (proc == 0 || proc == 3 || proc == 4) {
    put32(r, 0);  // NULL, UMNT and UMNTALL answer nothing
  } else if (proc == 1) {
    const uint32_t len = get32(call, at);
    if (len > 1024 || at + 4 + len > call.size()) {
      put32(r, 4);  // GARBAGE_ARGS
      return r;
    }
    const std::string dir(reinterpret_cast<const char *>(call.data() + at + 4), len);
    put32(r, 0);
    if (dir != l.path) {
      put32(r, 2);  // MNT3ERR_NOENT
      return r;
    }
    put32(r, 0);  // MNT3_OK, the handle and the one flavour accepted
    put32(r, sizeof l.fh);
    const auto *fh = reinterpret_cast<const uint8_t *>(&l.fh);
    r.insert(r.end(), fh, fh + sizeof l.fh);
    while (r.size() % 4 != 0) r.push_back(0);
    put32(r, 1);
    put32(r, kAuthUnix);
  } else if (proc == 5) {
    put32(r, 0);  // EXPORT: the one directory, open to every host
    put32(r, 1);
    put32(r, static_cast<uint32_t>(l.path.size()));
    r.insert(r.end(), l.path.begin(), l.path.end());
    while (r.size() % 4 != 0) r.push_back(0);
    put32(r, 0);
    put32(r, 0);
  } else {
    put32(r, 3);  // PROC_UNAVAIL
  }
  return r;
}

// One connection's calls, each a record of one fragment, until the peer
// ends it or stays silent for five seconds.
void serve_mount(struct thread *td, struct socket *so, const listener &l) {
  SOCKBUF_LOCK(&so->so_rcv);
  so->so_rcv.sb_timeo = 5 * hz;
  SOCKBUF_UNLOCK(&so->so_rcv);
  for (;;) {
    std::vector<uint8_t> mark(4);
    if (move(so, false, mark.data(), 4, td) != 0) return;
    const uint32_t m = get32(mark, 0), len = m & 0x7fffffffu;
    if ((m & 0x80000000u) == 0 || len > 8192) return;
    std::vector<uint8_t> call(len);
    if (move(so, false, call.data(), len, td) != 0) return;
    std::vector<uint8_t> reply = mount_reply(call, l);
    if (reply.empty()) return;
    std::vector<uint8_t> rec;
    put32(rec, 0x80000000u | static_cast<uint32_t>(reply.size()));
    rec.insert(rec.end(), reply.begin(), reply.end());
    if (move(so, true, rec.data(), rec.size(), td) != 0) return;
  }
}

void listener_main(void *arg) {
  auto *l = static_cast<struct listener *>(arg);
  struct thread *td = curthread;
  int lfd = -1;
  l->error = listen_at(td, l->addr, l->port, &lfd);
  l->ready = true;
  wakeup(l);
  if (l->error != 0) kthread_exit(0);
  for (;;) {
    const uint32_t a[3] = {static_cast<uint32_t>(lfd), 0, 0};
    if (sys_accept(td, a) != 0) {
      (void)tsleep(l, PZERO, "nfsacc", hz / 10 > 0 ? hz / 10 : 1);
      continue;
    }
    const int fd = static_cast<int>(td->td_retval[0]);
    struct file *fp = nullptr;
    if (fget(td, fd, &fp) == 0) {
      if (l->mountd) {
        serve_mount(td, static_cast<struct socket *>(fp->f_object), *l);
      } else {
        if (debug_mpsafenet == 0) mtx_lock(&Giant);
        (void)nfssvc_addsock(fp, nullptr, td);
        if (debug_mpsafenet == 0) mtx_unlock(&Giant);
      }
      (void)fdrop(fp, td);
    }
    (void)kern_close(td, fd);
  }
}

// A dotted address in network order; false when the text is none.
bool dotted(const std::string &text, uint32_t *addr) {
  unsigned v[4];
  char end;
  if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &end) != 4) return false;
  uint8_t b[4];
  for (int i = 0; i < 4; i++) {
    if (v[i] > 255) return false;
    b[i] = static_cast<uint8_t>(v[i]);
  }
  memcpy(addr, b, 4);
  return true;
}

// Starts a listener and waits for its socket.
int start_listener(struct listener *l) {
  struct proc *p = nullptr;
  int error = kthread_create(listener_main, l, &p, 0, 0, l->mountd ? "mountd" : "nfslisten");
  if (error != 0) return error;
  while (!l->ready) (void)tsleep(l, PZERO, "nfslsn", hz / 10 > 0 ? hz / 10 : 1);
  return l->error;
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
  if (op == "nfslisten" || op == "nfsmountd") {
    // The listener lives as long as the kernel.
    auto *l = new listener;
    std::string addr;
    unsigned port = 0;
    in >> addr >> port;
    l->mountd = op == "nfsmountd";
    if (l->mountd) in >> l->path;
    *err = !dotted(addr, &l->addr) || port == 0 || port > 65535 || (l->mountd && l->path.empty()) ? EINVAL : 0;
    l->port = static_cast<uint16_t>(port);
    if (*err == 0 && l->mountd) *err = kern_getfh(td, l->path.c_str(), SEG_SYS, &l->fh, 1);
    if (*err == 0) *err = start_listener(l);
    if (*err != 0) delete l;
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
