/*
 * Lays out how a version-4 request is put together and its reply taken apart. A caller initialises
 * one nfs4_compound, starts the frame, appends operations through a build cursor and finalizes the
 * count; the reply is then read through a dissect cursor, frame first, then results in the order
 * the operations were sent. The compound is the state both halves share. Several nfs4_oparg
 * structures hold an operation's arguments and receive its results too, so the one given to the
 * encoder goes on to the decoder.
 */
#pragma once
// The version-4 client's compound codec: the request frame, one encoder and
// one decoder per operation, fattr4 in both directions and the open
// owner's sequence-id bookkeeping.

#include <cstdint>

#include "nfs/nfs_common.h"
#include "sys/cdefs.h"

struct nfsmount;
struct uio;
struct vattr;
struct vnode;

// Operation numbers.
constexpr uint32_t NFSV4OP_ACCESS = 3;
constexpr uint32_t NFSV4OP_CLOSE = 4;
constexpr uint32_t NFSV4OP_COMMIT = 5;
constexpr uint32_t NFSV4OP_CREATE = 6;
constexpr uint32_t NFSV4OP_GETATTR = 9;
constexpr uint32_t NFSV4OP_GETFH = 10;
constexpr uint32_t NFSV4OP_LINK = 11;
constexpr uint32_t NFSV4OP_LOOKUP = 15;
constexpr uint32_t NFSV4OP_LOOKUPP = 16;
constexpr uint32_t NFSV4OP_OPEN = 18;
constexpr uint32_t NFSV4OP_OPEN_CONFIRM = 20;
constexpr uint32_t NFSV4OP_PUTFH = 22;
constexpr uint32_t NFSV4OP_PUTROOTFH = 24;
constexpr uint32_t NFSV4OP_READ = 25;
constexpr uint32_t NFSV4OP_READDIR = 26;
constexpr uint32_t NFSV4OP_READLINK = 27;
constexpr uint32_t NFSV4OP_REMOVE = 28;
constexpr uint32_t NFSV4OP_RENAME = 29;
constexpr uint32_t NFSV4OP_RENEW = 30;
constexpr uint32_t NFSV4OP_SAVEFH = 32;
constexpr uint32_t NFSV4OP_SETATTR = 34;
constexpr uint32_t NFSV4OP_SETCLIENTID = 35;
constexpr uint32_t NFSV4OP_SETCLIENTID_CONFIRM = 36;
constexpr uint32_t NFSV4OP_WRITE = 38;

// Byte counts on the wire, all multiples of the 4-byte XDR unit, so a full item needs no padding.
constexpr int NFSX_V4VERF = 8;
constexpr int NFSX_V4STATEID = 16;
constexpr int NFSX_V4FHMAX = 128;
// This is -2 as an unsigned 32-bit id, 4294967294.
constexpr uint32_t NFS4_NOBODY_ID = 0xfffffffe;

// Several nfs4_fctx can point at one owner through lop and then share its sequence id. The server
// expects the id to advance by one per consuming operation, so those must go out in order.
struct nfs4_lowner {
  int refcnt;
  uint32_t nfs4_seqid;
  uint32_t id;
};
extern struct nfs4_lowner nfs4_masterlowner;

struct nfs4_fctx {
  void *link_next, *link_prev;  // not used
  int refcnt;
  struct nfs4_lowner *lop;
  struct nfsnode *np;
  // Opaque bytes chosen by the server; they are sent back as received, never byte-swapped.
  uint8_t stateid[NFSX_V4STATEID];
};

// Protocol attribute n is bit n % 32 of word n / 32: attribute 33 is bit 1 of bmval[1]. Copying
// the structure shares the words, since only the pointer is copied.
struct nfsv4_bitmap {
  int bmlen;
  uint32_t *bmval;
};
extern struct nfsv4_bitmap nfsv4_fsinfobm, nfsv4_fsattrbm, nfsv4_getattrbm, nfsv4_readdirbm;

// nfsv4_fattr valid bits.
#define FA4V_SIZE 0x00000001
// These bits are local and differ from the protocol's attribute numbers: size is attribute 4 on
// the wire but bit 0 here. A mask of one kind cannot stand in for the other.
#define FA4V_FSID 0x00000002
#define FA4V_FILEID 0x00000004
#define FA4V_MODE 0x00000008
#define FA4V_NLINK 0x00000010
#define FA4V_UID 0x00000020
#define FA4V_GID 0x00000040
#define FA4V_RDEV 0x00000080
#define FA4V_ATIME 0x00000100
#define FA4V_CTIME 0x00000200
#define FA4V_MTIME 0x00000400
#define FA4V_MAXREAD 0x00000800
#define FA4V_MAXWRITE 0x00001000
#define FA4V_TYPE 0x00002000
#define FA4V_FFREE 0x00004000
#define FA4V_FTOTAL 0x00008000
#define FA4V_MAXNAME 0x00010000
#define FA4V_SAVAIL 0x00020000
#define FA4V_SFREE 0x00040000
#define FA4V_STOTAL 0x00080000
#define FA4V_CHANGEID 0x00100000
#define FA4V_LEASE_TIME 0x00200000
#define FA4V_MAXFILESIZE 0x00400000

// A field means something only while its bit is set in fa4_valid, as a server may leave attributes
// out. With fa4_valid 0x9, only fa4_size (0x1) and fa4_mode (0x8) can be read.
struct nfsv4_fattr {
  int fa4_valid;
  uint32_t fa4_type;
  uint64_t fa4_size;
  uint64_t fa4_fsid_major, fa4_fsid_minor;
  uint64_t fa4_fileid;
  uint16_t fa4_mode;
  uint16_t fa4_nlink;
  // The protocol sends owner and group as strings; these are numeric ids.
  uint32_t fa4_uid, fa4_gid;
  uint32_t fa4_rdev_major, fa4_rdev_minor;
  struct { uint32_t sec, nsec; } fa4_atime, fa4_ctime, fa4_mtime;
  uint64_t fa4_maxread, fa4_maxwrite;
  uint64_t fa4_ffree, fa4_ftotal;
  uint32_t fa4_maxname;
  uint64_t fa4_savail, fa4_sfree, fa4_stotal;
  uint64_t fa4_changeid;
  uint32_t fa4_lease_time;
  uint64_t fa4_maxfilesize;
};

struct nfs4_compound {
  int req_nops;
  // The count precedes the operations but is known only after the last is added, so its place is
  // kept for nfsm_v4build_finalize_xx. It points into the request chain and is good only while
  // that buffer lives.
  uint8_t *req_nopsp;  // the operation-count word
  // Matters once the reply is in: the server stops at the first failing operation, and one it
  // never reached consumed no sequence id.
  int seqidused;       // the operation that consumed the owner's sequence id
  // Can be less than req_nops after a failure.
  int rep_nops;        // results the reply announced
  struct nfs4_fctx *fcp;
  struct vnode *curvp, *savevp;
  struct nfsmount *nmp;
};

struct nfs4_oparg_getattr {
  struct nfsv4_bitmap *bm;
  struct nfsv4_fattr fa;
  struct vnode *vp;
};
// Holds a raw handle, which nfsm_v4build_putfh_nv_xx can send without needing a vnode. Only the
// first fh_len bytes of fh_val count.
struct nfs4_oparg_getfh {
  uint32_t fh_len;
  uint8_t fh_val[NFSX_V4FHMAX];
  struct vnode *vp;
};
// The server's answer, clientid and verf, has to be returned to it in the confirm call, so the
// same structure serves both steps.
struct nfs4_oparg_setclientid {
  uint32_t cb_prog;
  const char *namestr;
  const char *cb_netid;
  const char *cb_univaddr;
  uint64_t clientid;
  uint8_t verf[NFSX_V4VERF];
};
struct nfs4_oparg_open {
  int fflags;  // FREAD, FWRITE, O_CREAT, O_TRUNC
  struct vattr *vap;  // attributes of a created file, or none
  uint32_t ctype;     // claim, CLAIM_NULL
  const char *name;
  int namelen;
  struct nfs4_fctx *fcp;
  // Result flags from the server, which can demand an OPEN_CONFIRM before the new stateid is used.
  uint32_t rflags;
};
struct nfs4_oparg_access {
  uint32_t mode;
  // A bit clear in supported was not checked by the server, so its absence from rmode does not
  // mean access is denied.
  uint32_t supported, rmode;
};
struct nfs4_oparg_read {
  uint64_t off;
  uint32_t maxcnt;
  struct uio *uiop;
  struct nfs4_fctx *fcp;
  // A short count alone is not end of file: with maxcnt 8192, retlen 4096 and eof 0, the next read
  // starts at off + 4096.
  uint32_t eof, retlen;
};
struct nfs4_oparg_write {
  uint64_t off;
  uint32_t stable;
  uint32_t cnt;
  struct uio *uiop;
  struct nfs4_fctx *fcp;
  uint32_t retlen, committed;
  // Compared with the verifier a later COMMIT returns: if they differ, the server may have lost
  // unstable data, which must be written again.
  uint8_t wverf[NFSX_V4VERF];
};
struct nfs4_oparg_readdir {
  uint64_t cookie;
  // Belongs with cookie: a continued listing sends back the verifier that came with the cookie.
  uint8_t verf[NFSX_V4VERF];
  uint32_t cnt;
  struct nfsv4_bitmap *bm;
};
// Regular files are not made this way but by OPEN with O_CREAT. The link text matters for NF4LNK
// only.
struct nfs4_oparg_create {
  uint32_t type;  // nfs_ftype4
  const char *linktext;
  struct vattr *vap;
  const char *name;
  int namelen;
};
// Tells whether a cached directory is still good. With a cached change id of 7, atomic set, before
// 7 and after 8, only this client's operation intervened; before 9 means someone else changed it.
struct nfs4_changeinfo {
  uint32_t atomic;
  uint64_t before, after;
};

// nfs_ftype4 values the client creates.
constexpr uint32_t NF4REG = 1;
constexpr uint32_t NF4DIR = 2;
constexpr uint32_t NF4BLK = 3;
constexpr uint32_t NF4CHR = 4;
constexpr uint32_t NF4LNK = 5;
constexpr uint32_t NF4SOCK = 6;
constexpr uint32_t NF4FIFO = 7;

__BEGIN_DECLS
void nfsm_v4init(void);
// The declaration gives the compiler no way to check arguments against fmt, so their number and
// widths must match it exactly.
[[nodiscard]] int nfsm_buildf_xx(struct nfsm_bcursor *b, const char *fmt, ...);
[[nodiscard]] int nfsm_dissectf_xx(struct nfsm_dcursor *d, const char *fmt, ...);

void nfs_v4initcompound(struct nfs4_compound *cp);
[[nodiscard]] int nfsm_v4build_compound_xx(struct nfs4_compound *cp, const char *tag, struct nfsm_bcursor *b);
void nfsm_v4build_finalize_xx(struct nfs4_compound *cp);
[[nodiscard]] int nfsm_v4dissect_compound_xx(struct nfs4_compound *cp, struct nfsm_dcursor *d);

[[nodiscard]] int nfsm_v4build_putfh_xx(struct nfs4_compound *cp, struct vnode *vp, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_putfh_nv_xx(struct nfs4_compound *cp, struct nfs4_oparg_getfh *gfh,
                                           struct nfsm_bcursor *b);
// Takes no arguments beyond the operation number, so it suits operations such as PUTROOTFH and
// SAVEFH.
[[nodiscard]] int nfsm_v4build_simple_xx(struct nfs4_compound *cp, uint32_t op, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_getattr_xx(struct nfs4_compound *cp, struct nfs4_oparg_getattr *ga,
                                          struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_setattr_xx(struct nfs4_compound *cp, struct vattr *vap, struct nfs4_fctx *fcp,
                                          struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_getfh_xx(struct nfs4_compound *cp, struct nfs4_oparg_getfh *gfh,
                                        struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_lookup_xx(struct nfs4_compound *cp, const char *name, int len, struct vnode *vp,
                                         struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_setclientid_xx(struct nfs4_compound *cp, struct nfs4_oparg_setclientid *sci,
                                              struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_setclientid_confirm_xx(struct nfs4_compound *cp,
                                                      struct nfs4_oparg_setclientid *sci, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_open_xx(struct nfs4_compound *cp, struct nfs4_oparg_open *op, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_open_confirm_xx(struct nfs4_compound *cp, struct nfs4_fctx *fcp,
                                               struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_close_xx(struct nfs4_compound *cp, struct nfs4_fctx *fcp, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_access_xx(struct nfs4_compound *cp, struct nfs4_oparg_access *acc,
                                         struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_read_xx(struct nfs4_compound *cp, struct nfs4_oparg_read *r, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_write_xx(struct nfs4_compound *cp, struct nfs4_oparg_write *w,
                                        struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_commit_xx(struct nfs4_compound *cp, uint64_t off, uint32_t cnt,
                                         struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_readdir_xx(struct nfs4_compound *cp, struct nfs4_oparg_readdir *rd,
                                          struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_renew_xx(struct nfs4_compound *cp, uint64_t cid, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_create_xx(struct nfs4_compound *cp, struct nfs4_oparg_create *c,
                                         struct nfsm_bcursor *b);
// The protocol looks up the old name in the saved filehandle and the new one in the current, so
// SAVEFH must come earlier in the compound.
[[nodiscard]] int nfsm_v4build_rename_xx(struct nfs4_compound *cp, const char *oname, int olen, const char *nname,
                                         int nlen, struct nfsm_bcursor *b);
// Here the saved filehandle is the existing file and the current one the directory that gets the
// name.
[[nodiscard]] int nfsm_v4build_link_xx(struct nfs4_compound *cp, const char *name, int len, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_v4build_remove_xx(struct nfs4_compound *cp, const char *name, int len,
                                         struct nfsm_bcursor *b);
// fattr4 of the values present in `vap`.
[[nodiscard]] int nfsm_v4build_attrs_xx(struct vattr *vap, struct nfsm_bcursor *b);

// Steps over skipbytes of result the caller does not want, 0 for PUTFH, whose result is a bare
// status.
[[nodiscard]] int nfsm_v4dissect_simple_xx(struct nfs4_compound *cp, uint32_t op, int skipbytes,
                                           struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_getattr_xx(struct nfs4_compound *cp, struct nfs4_oparg_getattr *ga,
                                            struct nfsm_dcursor *d);
// The result includes a bitmap of variable length, which a fixed skipbytes could not cover.
[[nodiscard]] int nfsm_v4dissect_setattr_xx(struct nfs4_compound *cp, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_getfh_xx(struct nfs4_compound *cp, struct nfs4_oparg_getfh *gfh,
                                          struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_setclientid_xx(struct nfs4_compound *cp, struct nfs4_oparg_setclientid *sci,
                                                struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_close_xx(struct nfs4_compound *cp, struct nfs4_fctx *fcp, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_access_xx(struct nfs4_compound *cp, struct nfs4_oparg_access *acc,
                                           struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_open_xx(struct nfs4_compound *cp, struct nfs4_oparg_open *op,
                                         struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_open_confirm_xx(struct nfs4_compound *cp, struct nfs4_fctx *fcp,
                                                 struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_read_xx(struct nfs4_compound *cp, struct nfs4_oparg_read *r,
                                         struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_write_xx(struct nfs4_compound *cp, struct nfs4_oparg_write *w,
                                          struct nfsm_dcursor *d);
// No length is passed, so verf must have room for NFSX_V4VERF bytes.
[[nodiscard]] int nfsm_v4dissect_commit_xx(struct nfs4_compound *cp, uint8_t *verf, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_create_xx(struct nfs4_compound *cp, struct nfs4_changeinfo *ci,
                                           struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_readlink_xx(struct nfs4_compound *cp, struct uio *uiop, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_changeinfo_xx(struct nfs4_changeinfo *ci, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_v4dissect_attrs_xx(struct nfsv4_fattr *fa, struct nfsm_dcursor *d);

int nfs_v4postop(struct nfs4_compound *cp, int status);
int nfs_v4handlestatus(int status, struct nfs4_compound *cp);
// Narrows 64 bits to 32, so different files can end up with the same number.
uint32_t nfs_v4fileid4_to_fileid(uint64_t fid);
__END_DECLS
