// Support shared by the NFS server's procedures: the statuses put on the
// wire for an error.

#include "nfsserver/nfs_srv.h"

#include <initializer_list>

#include "sys/errno.h"

namespace {

// Version 3 statuses beyond the errno range.
constexpr int kBadHandle = 10001, kNotSync = 10002, kBadCookie = 10003, kNotSupp = 10004, kTooSmall = 10005,
              kServerFault = 10006, kBadType = 10007;

// Errors a version 2 reply carries as they are; every other one is EIO.
bool v2_passes(int err) {
  switch (err) {
    case EPERM: case ENOENT: case ENXIO: case EACCES: case EEXIST: case ENODEV: case ENOTDIR: case EISDIR:
    case EFBIG: case ENOSPC: case EROFS: case ENAMETOOLONG: case ENOTEMPTY: case EDQUOT: case ESTALE:
      return true;
    default:
      return false;
  }
}

struct v3_list {
  int deflt;
  std::initializer_list<int> allowed;
};

#define V3_CREATE 5, 13, 17, 20, 28, 30, 63, 69, 70, kBadHandle, kNotSupp, kServerFault
const v3_list kV3Errs[NFSPROC_NOOP] = {
    {0, {}},
    {5, {5, 70, kBadHandle, kServerFault}},
    {5, {1, 5, 13, 22, 28, 30, 69, 70, kBadHandle, kNotSync, kServerFault}},
    {5, {2, 5, 13, 20, 63, 70, kBadHandle, kServerFault}},
    {5, {5, 70, kBadHandle, kServerFault}},
    {5, {5, 13, 22, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {5, 6, 13, 22, 70, kBadHandle, kServerFault}},
    {5, {5, 13, 22, 27, 28, 30, 69, 70, kBadHandle, kServerFault}},
    {5, {V3_CREATE}},
    {5, {V3_CREATE}},
    {5, {V3_CREATE}},
    {5, {V3_CREATE, kBadType}},
    {5, {2, 5, 13, 20, 30, 63, 70, kBadHandle, kServerFault}},
    {5, {2, 5, 13, 17, 20, 22, 30, 63, 66, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {2, 5, 13, 17, 18, 20, 21, 22, 28, 30, 31, 63, 66, 69, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {5, 13, 17, 18, 20, 22, 28, 30, 31, 63, 69, 70, kBadHandle, kNotSupp, kServerFault}},
    {5, {5, 13, 20, 70, kBadHandle, kBadCookie, kTooSmall, kServerFault}},
    {5, {5, 13, 20, 70, kBadHandle, kBadCookie, kNotSupp, kTooSmall, kServerFault}},
    {5, {5, 70, kBadHandle, kServerFault}},
    {70, {70, kBadHandle, kServerFault}},
    {70, {70, kBadHandle, kServerFault}},
    {5, {5, 70, kBadHandle, kServerFault}},
};
#undef V3_CREATE

}  // namespace

int nfsrv_errmap(const struct nfsrv_request *nd, int err) {
  if (nd->nd_flag & ND_NFSV3) {
    if (nd->nd_procnum >= NFSPROC_NOOP) return err & 0xffff;
    const v3_list &l = kV3Errs[nd->nd_procnum];
    // The lists are ascending: the search stops at the first larger entry.
    for (int e : l.allowed) {
      if (e == err) return err;
      if (e > err) break;
    }
    return l.deflt;
  }
  return err > 0 && err <= 92 && v2_passes(err) ? err : EIO;
}
