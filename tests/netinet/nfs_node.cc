// The NFS server's commands of a booted node (inet_node.h): a server
// thread inside nfssvc, and a socket of init's handed to the server as the
// daemon's nfssvc call hands it. Apart from inet_node.cc, whose host
// headers the kernel's file records do not mix with.

#include <functional>
#include <istream>
#include <string>

#include "net/netisr.h"
#include "nfsserver/nfs_srv.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"

namespace {

void nfsd_main(void *) {
  const uint32_t args[2] = {NFSSVC_NFSD, 0};
  (void)nfssvc(curthread, args);
  kthread_exit(0);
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
    *err = kern_getfh(td, path.c_str(), SEG_SYS, &fh, 1);
    if (*err != 0) return true;
    if (op == "nfsfh") {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (size_t i = 0; i < sizeof fh; i++) {
        const auto b = reinterpret_cast<const uint8_t *>(&fh)[i];
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      say("fh", hex);
      return true;
    }
    struct mount *mp = vfs_getvfs(&fh.fh_fsid);
    if (mp == nullptr) {
      *err = ESTALE;
      return true;
    }
    struct export_args a = {};
    a.ex_flags = MF_EXPORTED;
    a.ex_anon.cr_uid = 0;
    a.ex_anon.cr_ngroups = 1;
    *err = vfs_export(mp, &a);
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
