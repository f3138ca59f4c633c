// Fuzz target for the extended-attribute area of UFS2 files.
//
// Input: the area's bytes (at most two 4096-byte blocks; the rest is
// dropped). The area is installed as the open attribute transaction of a
// file on a volume with ACLs enabled, and then searched for a few names,
// listed in both namespaces (sizes and names), read attribute by
// attribute, and read as the file's access ACL, the stored value decoded
// as an ACL record. Nothing may read outside the area or panic.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeds built here and a fixed number of mutations of each.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_replay.h"
#include "kernel_names.h"
#include "sys/acl.h"
#include "sys/extattr.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "vm/uma.h"

namespace {

constexpr int kBlock = 4096;
const char *const kNames[] = {"a", "posix1e.acl_access", "posix1e.acl_default", "bb", ""};

struct file_env {
  struct fs fs = {};
  struct mount mnt = {};
  struct inode ip = {};
  struct vnode vn = {};
  struct ufs2_dinode din = {};
  file_env() {
    ip.i_din.din2 = &din;
    fs.fs_blksize = kBlock;
    fs.fs_magicnum = FS_UFS2_MAGIC;
    mnt.mnt_flag = MF_ACLS;
    ip.i_fs = &fs;
    ip.i_vnode = &vn;
    ip.i_mode = IFREG | 0640;
    vn.v_type = VREG;
    vn.v_op = &ffs_vnodeops2;
    vn.v_data = &ip;
    vn.v_mount = &mnt;
    vn.v_vflag |= VV_NONOTES;
  }
};

void run(const uint8_t *data, size_t size) {
  static file_env *e = [] {
    if (acl_zone == nullptr) aclinit(nullptr);
    return new file_env;
  }();
  if (size > 2 * kBlock) size = 2 * kBlock;
  struct inode &ip = e->ip;
  struct vnode *vp = &e->vn;
  ip.i_ea_area = static_cast<uint8_t *>(kern_malloc(size > 0 ? size : 1, M_TEMP, M_WAITOK));
  memcpy(ip.i_ea_area, data, size);
  ip.i_ea_len = int32_t(size);
  ip.i_ea_error = 0;
  ip.i_din.din2->di_extsize = int32_t(size);
  for (const char *name : kNames)
    for (int ns : {EXTATTR_NAMESPACE_USER, EXTATTR_NAMESPACE_SYSTEM}) {
      const uint8_t *rec = nullptr, *val = nullptr;
      int len = ffs_findextattr(ip.i_ea_area, ip.i_ea_len, ns, name, &rec, &val);
      if (len >= 0 && (val < ip.i_ea_area || val + len > ip.i_ea_area + ip.i_ea_len)) __builtin_trap();
      size_t vsize = 0;
      if (VOP_GETEXTATTR(vp, ns, name, nullptr, &vsize, nullptr, nullptr) == 0) {
        std::vector<uint8_t> buf(vsize + 1);
        struct iovec iov = {buf.data(), uint32_t(vsize)};
        struct uio uio = {&iov, 1, 0, int32_t(vsize), SEG_SYS, DIR_READ, nullptr};
        (void)VOP_GETEXTATTR(vp, ns, name, &uio, nullptr, nullptr, nullptr);
      }
    }
  for (int ns : {EXTATTR_NAMESPACE_USER, EXTATTR_NAMESPACE_SYSTEM}) {
    size_t lsize = 0;
    if (VOP_LISTEXTATTR(vp, ns, nullptr, &lsize, nullptr, nullptr) != 0) __builtin_trap();
    std::vector<uint8_t> buf(lsize + 1);
    struct iovec iov = {buf.data(), uint32_t(lsize)};
    struct uio uio = {&iov, 1, 0, int32_t(lsize), SEG_SYS, DIR_READ, nullptr};
    if (VOP_LISTEXTATTR(vp, ns, &uio, nullptr, nullptr, nullptr) != 0 || uio.remaining != 0) __builtin_trap();
  }
  struct acl acl;
  (void)VOP_GETACL(vp, ACL_TYPE_ACCESS, &acl, nullptr, nullptr);
  vp->v_type = VDIR;
  (void)VOP_GETACL(vp, ACL_TYPE_DEFAULT, &acl, nullptr, nullptr);
  vp->v_type = VREG;
  kern_free(ip.i_ea_area, M_TEMP);
  ip.i_ea_area = nullptr;
  ip.i_ea_len = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

void record(fuzz::Input &out, int ns, const std::string &name, const fuzz::Input &value) {
  int head = 7 + int(name.size());
  int p1 = (8 - head % 8) % 8, p2 = (8 - int(value.size()) % 8) % 8;
  uint32_t len = uint32_t(head + p1 + int(value.size()) + p2);
  size_t at = out.size();
  out.resize(at + len);
  memcpy(&out[at], &len, 4);
  out[at + 4] = uint8_t(ns);
  out[at + 5] = uint8_t(p2);
  out[at + 6] = uint8_t(name.size());
  memcpy(&out[at + 7], name.data(), name.size());
  memcpy(&out[at + size_t(head + p1)], value.data(), value.size());
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  uint32_t x = fuzz::kSeed;
  struct acl a = {};
  a.acl_cnt = 4;
  a.acl_entry[0] = {ACL_USER_OBJ, ACL_UNDEFINED_ID, 7, 0};
  a.acl_entry[1] = {ACL_USER, 1000, 5, 0};
  a.acl_entry[2] = {ACL_GROUP_OBJ, ACL_UNDEFINED_ID, 5, 0};
  a.acl_entry[3] = {ACL_OTHER, ACL_UNDEFINED_ID, 0, 0};
  fuzz::Input acl(reinterpret_cast<const uint8_t *>(&a), reinterpret_cast<const uint8_t *>(&a) + sizeof a);
  std::vector<fuzz::Input> seeds(3);
  record(seeds[0], EXTATTR_NAMESPACE_USER, "a", {});
  record(seeds[0], EXTATTR_NAMESPACE_USER, "bb", {'x', 'y', 'z'});
  record(seeds[0], EXTATTR_NAMESPACE_SYSTEM, "posix1e.acl_access", acl);
  record(seeds[1], EXTATTR_NAMESPACE_SYSTEM, "posix1e.acl_default", acl);
  record(seeds[1], EXTATTR_NAMESPACE_SYSTEM, "posix1e.acl_access", fuzz::Input(200, 0));
  record(seeds[2], EXTATTR_NAMESPACE_USER, "a", fuzz::Input(5000, 'v'));
  fuzz::replay(seeds, rounds / uint32_t(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r, 0, 512); });
  printf("ufs_extattr_fuzz: %u inputs\n", rounds);
  return 0;
}
#endif
