#pragma once
// Directory reading of NFS version 2 and 3 directories.

#include <cstdint>

#include "sys/cdefs.h"

struct nfsm_dcursor;
struct ucred;
struct uio;
struct vnode;

// A directory's cookie that is not recorded (version 3 status).
#define NFSERR_BAD_COOKIE 10003

// A directory buffer being filled: the last entry stored (whose record
// grows to fill its block), the bytes of the current 512-byte block in
// use, the cookie after the last entry stored (as the server sent it) and
// whether every entry so far had room.
struct nfs_dirfill {
  uint8_t *last;
  int blksiz;
  uint64_t cookie;
  bool bigenough;
};

// A READDIRPLUS reply's entries also give their nodes: the directory, and
// the first error of making one (returned once the buffer is filled).
struct nfs_dirplus {
  struct vnode *dvp;
  int error;
};

__BEGIN_DECLS
// The entries of one READDIR reply (READDIRPLUS with `plus`), from its first
// value-follows word, into the transfer's one kernel segment; *more says
// whether the server has more entries. EBADRPC for a reply that does not
// decode.
[[nodiscard]] int nfs_readdir_entries(bool v3, struct nfsm_dcursor *d, struct uio *uiop, struct nfs_dirfill *f,
                                      bool *more, struct nfs_dirplus *plus = nullptr);
// Fills one directory buffer (the transfer: one kernel segment, offset and
// length in whole 512-byte blocks) from the cookie recorded for its
// offset: NFSERR_BAD_COOKIE when none is.
[[nodiscard]] int nfs_readdirrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred);
// The same with READDIRPLUS (version 3): the entries' nodes get their
// attributes and the name cache their names.
[[nodiscard]] int nfs_readdirplusrpc(struct vnode *vp, struct uio *uiop, struct ucred *cred);
__END_DECLS
