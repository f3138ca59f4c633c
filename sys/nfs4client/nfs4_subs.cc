// The version-4 compound codec. Requests are written operation by
// operation behind the compound header, and replies read back in the same
// order; fattr4 goes both ways here, owner names through the identity
// mapping.

#include "nfs4client/nfs4.h"

#include <cstdarg>
#include <limits>

#include "nfs/nfsproto.h"
#include "nfs4client/nfs4_idmap.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsmount.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/fcntl.h"

// Turns version-4 operations into request bytes and reply bytes back into structures. A request
// runs through nfs_v4initcompound, the compound header, one build call per operation and
// nfsm_v4build_finalize_xx, which fills in the operation count. The reply is decoded by dissect
// calls in the same order, each checking its operation number and status before moving the shared
// cursor on. The nfs4_compound carries state between calls: the operation counts, the current
// vnode, and the open context whose sequence id nfs_v4postop may advance. nfsm_v4init has to fill
// the attribute bitmaps before requests use them.
struct nfs4_lowner nfs4_masterlowner;
struct nfsv4_bitmap nfsv4_fsinfobm, nfsv4_fsattrbm, nfsv4_getattrbm, nfsv4_readdirbm;

namespace {

// Storage behind the public bitmaps, which hold pointers to these arrays; the words must therefore
// live as long as the bitmaps.
uint32_t fsinfo_words[2], fsattr_words[2], getattr_words[2], readdir_words[2];

// fattr4 attribute numbers.
enum : int {
  // An attribute's word is its number divided by 32 and its bit the remainder: A_MODE, 33, is bit
  // 1 of word 1. Values travel in ascending number, an order both attribute routines follow.
  A_TYPE = 1, A_CHANGE = 3, A_SIZE = 4, A_FSID = 8, A_LEASE_TIME = 10, A_RDATTR_ERROR = 11, A_FILEID = 20,
  A_FILES_FREE = 22, A_FILES_TOTAL = 23, A_MAXFILESIZE = 27, A_MAXNAME = 29, A_MAXREAD = 30, A_MAXWRITE = 31,
  A_MODE = 33, A_NUMLINKS = 35, A_OWNER = 36, A_OWNER_GROUP = 37, A_RAWDEV = 41, A_SPACE_AVAIL = 42,
  A_SPACE_FREE = 43, A_SPACE_TOTAL = 44, A_SPACE_USED = 45, A_TIME_ACCESS = 47, A_TIME_ACCESS_SET = 48,
  A_TIME_METADATA = 50, A_TIME_MODIFY = 53, A_TIME_MODIFY_SET = 54,
};
// Gives the mask within a word; the caller picks the word. A_OWNER, 36, gives 0x10, to be used
// with word 1.
constexpr uint32_t bit(int attr) { return 1u << (attr % 32); }

constexpr uint32_t SET_TO_CLIENT_TIME4 = 1;
constexpr uint32_t OPEN4_NOCREATE = 0, OPEN4_CREATE = 1, UNCHECKED4 = 0;
constexpr uint32_t OPEN_DELEGATE_READ = 1, OPEN_DELEGATE_WRITE = 2;
constexpr uint32_t CALLBACK_IDENT = 0xca11bacc;
// Size of the decoder's name buffer. It exceeds IDMAP_MAXNAMELEN, so the identity mapping makes
// the final decision on length.
constexpr size_t kMaxOwner = 256;

// Returns from the enclosing function or lambda, so it fits only where the result is an int and
// nothing is left to release. nfsm_dissectf_xx sets an error instead, because it must still reach
// va_end.
#define DISSECT_FAIL(text, size)                                                                              \
  do {                                                                                                        \
    printf("NFSM_DISSECT error; allocation (%s/%d) (%s:%d)\n", text, static_cast<int>(size), __FILE__, __LINE__); \
    return EBADRPC;                                                                                           \
  } while (0)
#define ADV_FAIL(text, size)                                                                                  \
  do {                                                                                                        \
    printf("NFSM_ADV error; allocation (%s/%d) (%s:%d)\n", text, static_cast<int>(size), __FILE__, __LINE__); \
    return EBADRPC;                                                                                           \
  } while (0)

// Hands out the next n bytes and moves the cursor past them. Each caller has to treat null as a
// malformed reply.
uint8_t *take(struct nfsm_dcursor *d, int n) { return static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(n, d)); }

// The high word comes first on the wire: words 1 and 2 read as 0x100000002.
uint64_t get_hyper(const uint8_t *p) { return uint64_t{fxdr_get(p)} << 32 | fxdr_get(p + 4); }
void put_hyper(uint8_t *p, uint64_t v) {
  txdr_put(p, static_cast<uint32_t>(v >> 32));
  txdr_put(p + 4, static_cast<uint32_t>(v));
}

// Copies n bytes out of the chain, consuming n rounded up to 4.
int copy_out(struct nfsm_dcursor *d, void *buf, int n) {
  auto *out = static_cast<uint8_t *>(buf);
  int left = n;
  while (left > 0) {
    // Taking at most 128 bytes at a time bounds each request for contiguous data. For n = 130 the
    // loop takes 128 and then 2, and the tail skips 2 bytes of padding. On failure the buffer may
    // be partly filled.
    int chunk = left > 128 ? 128 : left;
    uint8_t *p = take(d, chunk);
    if (p == nullptr) return EBADRPC;
    memcpy(out, p, static_cast<size_t>(chunk));
    out += chunk;
    left -= chunk;
  }
  int pad = nfsm_rndup(n) - n;
  return pad == 0 ? 0 : nfsm_adv_xx(pad, d);
}

// The result's operation number and status.
int dissect_op(struct nfsm_dcursor *d, uint32_t op) {
  uint8_t *tl = take(d, 8);
  // Any nonzero operation status counts as a malformed reply here, since nfs4_request_mnt turns
  // away a compound with a failing status before decoding starts.
  if (tl == nullptr || fxdr_get(tl) != op || fxdr_get(tl + 4) != 0) return EBADRPC;
  return 0;
}

// Must run exactly once per operation, ahead of its arguments: the count becomes the header's
// total and also gives OPEN, OPEN_CONFIRM and CLOSE their index. The result is always 0.
int build_op(struct nfs4_compound *cp, struct nfsm_bcursor *b, uint32_t op) {
  cp->req_nops++;
  txdr_put(nfsm_build_xx(4, b), op);
  return 0;
}

int build_string(struct nfsm_bcursor *b, const char *s, int len) { return nfsm_strtom_xx(s, len, len, b); }

// Writes the word count and then the words, so a two-word bitmap takes 12 bytes.
int build_bitmap(struct nfsm_bcursor *b, const struct nfsv4_bitmap *bm) {
  auto *tl = static_cast<uint8_t *>(nfsm_build_xx(4 * (bm->bmlen + 1), b));
  txdr_put(tl, static_cast<uint32_t>(bm->bmlen));
  for (int i = 0; i < bm->bmlen; i++) txdr_put(tl + 4 * (i + 1), bm->bmval[i]);
  return 0;
}

// An attrset bitmap of a result: its words are skipped.
int skip_bitmap(struct nfsm_dcursor *d, bool limit) {
  uint8_t *tl = take(d, 4);
  if (tl == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  uint32_t bmlen = fxdr_get(tl);
  // With limit set, three or more words are refused; the decoder of OPEN asks for this.
  if (limit && bmlen >= 3) return EBADRPC;
  // The words' byte count must stay a positive int: a larger one would
  // move the cursor back.
  if (bmlen > static_cast<uint32_t>(std::numeric_limits<int>::max()) / NFSX_UNSIGNED) return EBADRPC;
  // The largest count let through, 536870911, gives 2147483644 bytes, which still fits an int.
  if (nfsm_adv_xx(static_cast<int>(bmlen << 2), d) != 0) ADV_FAIL("nfsm_rndup(bmlen << 2)", bmlen << 2);
  return 0;
}

// Writes 16 bytes: the client-time selector, 64-bit seconds and 32-bit nanoseconds. Widening
// through int64_t keeps the sign of times before 1970.
int build_time(struct nfsm_bcursor *b, const struct utimespec &t) {
  auto *tl = static_cast<uint8_t *>(nfsm_build_xx(16, b));
  txdr_put(tl, SET_TO_CLIENT_TIME4);
  put_hyper(tl + 4, static_cast<uint64_t>(static_cast<int64_t>(t.tv_sec)));
  txdr_put(tl + 12, static_cast<uint32_t>(t.tv_nsec));
  return 0;
}

// Builds the bytes of a string into the chain and counts them.
int build_name(struct nfsm_bcursor *b, const char *name, size_t len, int *counted) {
  *counted += 4 + nfsm_rndup(static_cast<int>(len));
  // The count includes the length word and the padding: "nobody" adds 4 + 8 = 12.
  return build_string(b, name, static_cast<int>(len));
}

}  // namespace

// Chooses what each kind of request asks for. Any bit added here also needs a case in
// nfsm_v4dissect_attrs_xx, or the byte sum there falls short and the whole reply is refused.
void nfsm_v4init(void) {
  // Asks for file system id, lease time, maximum read and maximum write.
  fsinfo_words[0] = 0xc0000500, fsinfo_words[1] = 0;
  // Asks for file system id, free and total files, and available, free and total space.
  fsattr_words[0] = 0x00c00100, fsattr_words[1] = 0x00001c00;
  // Word 0 asks for type, size, file system id and file id; word 1 for mode, links, owner, group,
  // device number, access time and modify time.
  getattr_words[0] = 0x00100112, getattr_words[1] = 0x0020823a;
  // Asks for type, file system id, the per-entry attribute error and file id.
  readdir_words[0] = 0x00100902, readdir_words[1] = 0;
  nfsv4_fsinfobm = {2, fsinfo_words};
  nfsv4_fsattrbm = {2, fsattr_words};
  nfsv4_getattrbm = {2, getattr_words};
  nfsv4_readdirbm = {2, readdir_words};
}

// Writes arguments as the letters of fmt direct: u is 32 bits, h 64 bits, s and O a string with
// its length in front, o raw bytes padded to 4, and k a gap. Arguments must have exactly the type
// va_arg names, so h needs a uint64_t and lengths an int.
int nfsm_buildf_xx(struct nfsm_bcursor *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int error = 0;
  for (const char *c = fmt; *c != '\0' && error == 0; c++) {
    switch (*c) {
      case 'u':
        txdr_put(nfsm_build_xx(4, b), va_arg(ap, uint32_t));
        break;
      case 'h':
        put_hyper(static_cast<uint8_t *>(nfsm_build_xx(8, b)), va_arg(ap, uint64_t));
        break;
      case 's':
      case 'O': {
        int len = va_arg(ap, int);
        const char *p = va_arg(ap, const char *);
        error = nfsm_strtom_xx(p, len, len, b);
        break;
      }
      case 'o': {
        int len = va_arg(ap, int);
        const void *p = va_arg(ap, const void *);
        auto *tl = static_cast<uint8_t *>(nfsm_build_xx(nfsm_rndup(len), b));
        // Clearing the rounded size first makes the padding zero instead of stale buffer contents.
        memset(tl, 0, static_cast<size_t>(nfsm_rndup(len)));
        memcpy(tl, p, static_cast<size_t>(len));
        break;
      }
      case 'k': {
        int len = va_arg(ap, int);
        (void)nfsm_build_xx(nfsm_rndup(len), b);
        break;
      }
      default:
        // Formats are fixed in the callers, so an unknown letter is a programming error and not
        // bad input.
        panic("Invalid buildf string %s[%c]", fmt, *c);
    }
  }
  va_end(ap);
  return error;
}

// Reads by the same letters, but s and O take a known length from the caller and expect no length
// word, unlike in nfsm_buildf_xx. Outputs read before a failure stay written.
int nfsm_dissectf_xx(struct nfsm_dcursor *d, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int error = 0;
  for (const char *c = fmt; *c != '\0' && error == 0; c++) {
    switch (*c) {
      case 'u': {
        // The output pointer is fetched only after the bytes are there; a failure ends the loop,
        // so the arguments left unread do not matter.
        uint8_t *tl = take(d, 4);
        if (tl == nullptr)
          error = EBADRPC;
        else
          *va_arg(ap, uint32_t *) = fxdr_get(tl);
        break;
      }
      case 'h': {
        uint8_t *tl = take(d, 8);
        if (tl == nullptr)
          error = EBADRPC;
        else
          *va_arg(ap, uint64_t *) = get_hyper(tl);
        break;
      }
      case 'o':
      case 'O':
      case 's': {
        int len = va_arg(ap, int);
        void *p = va_arg(ap, void *);
        error = copy_out(d, p, len);
        break;
      }
      case 'k': {
        int len = va_arg(ap, int);
        error = nfsm_adv_xx(nfsm_rndup(len), d) != 0 ? EBADRPC : 0;
        break;
      }
      default:
        panic("Invalid dissectf string %s[%c]", fmt, *c);
    }
  }
  va_end(ap);
  return error;
}

// Clears the count and the open context, so a compound without a sequenced operation leaves
// nfs_v4postop nothing to advance.
void nfs_v4initcompound(struct nfs4_compound *cp) { *cp = {}; }

int nfsm_v4build_compound_xx(struct nfs4_compound *cp, const char *tag, struct nfsm_bcursor *b) {
  int len = static_cast<int>(strlen(tag));
  int error = nfsm_strtom_xx(tag, len, len, b);
  if (error != 0) return error;
  auto *tl = static_cast<uint8_t *>(nfsm_build_xx(8, b));
  txdr_put(tl, 0);  // minor version
  txdr_put(tl + 4, 0);
  // The number of operations is unknown as yet. The slot's address is kept for
  // nfsm_v4build_finalize_xx, so the request buffer must stay in place until then.
  cp->req_nopsp = tl + 4;
  cp->curvp = cp->savevp = nullptr;
  return 0;
}

// Belongs after the last operation and before sending; until then the header announces zero
// operations.
void nfsm_v4build_finalize_xx(struct nfs4_compound *cp) {
  txdr_put(cp->req_nopsp, static_cast<uint32_t>(cp->req_nops));
}

// Starts at the tag, because the status word has already been consumed by the request call.
int nfsm_v4dissect_compound_xx(struct nfs4_compound *cp, struct nfsm_dcursor *d) {
  uint8_t *tl = take(d, 4);
  if (tl == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  uint32_t taglen = fxdr_get(tl);
  // The bound keeps rounding up to 4 from overflowing an int; the tag's text is skipped unread.
  if (taglen > 0x7ffffff0 || nfsm_adv_xx(nfsm_rndup(static_cast<int>(taglen)), d) != 0)
    ADV_FAIL("nfsm_rndup(skipbytes)", taglen);
  if ((tl = take(d, 4)) == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  // nfs_v4postop compares this with the index of the sequenced operation.
  cp->rep_nops = static_cast<int>(fxdr_get(tl));
  return 0;
}

int nfsm_v4build_putfh_xx(struct nfs4_compound *cp, struct vnode *vp, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_PUTFH);
  int error = nfsm_fhtom_xx(vp, 1, b);
  if (error != 0) return error;
  // From here on, GETATTR and GETFH in this compound refer to vp.
  cp->curvp = vp;
  return 0;
}

// For a handle with no vnode behind it; cp->curvp is left as it was.
int nfsm_v4build_putfh_nv_xx(struct nfs4_compound *cp, struct nfs4_oparg_getfh *gfh, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_PUTFH);
  return nfsm_buildf_xx(b, "uo", gfh->fh_len, static_cast<int>(gfh->fh_len), gfh->fh_val);
}

int nfsm_v4build_simple_xx(struct nfs4_compound *cp, uint32_t op, struct nfsm_bcursor *b) {
  return build_op(cp, b, op);
}

int nfsm_v4build_getattr_xx(struct nfs4_compound *cp, struct nfs4_oparg_getattr *ga, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_GETATTR);
  // Records which vnode the attributes will describe, so the operation that sets curvp has to be
  // built first.
  ga->vp = cp->curvp;
  return build_bitmap(b, ga->bm);
}

int nfsm_v4build_setattr_xx(struct nfs4_compound *cp, struct vattr *vap, struct nfs4_fctx *fcp,
                            struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_SETATTR);
  static const uint8_t zero_stateid[NFSX_V4STATEID] = {};
  // With an open context its stateid goes out; without one, the all-zero stateid stands for no
  // particular open.
  int error = nfsm_buildf_xx(b, "o", NFSX_V4STATEID, fcp != nullptr ? fcp->stateid : zero_stateid);
  if (error != 0) return error;
  return nfsm_v4build_attrs_xx(vap, b);
}

int nfsm_v4build_getfh_xx(struct nfs4_compound *cp, struct nfs4_oparg_getfh *gfh, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_GETFH);
  gfh->vp = cp->curvp;
  return 0;
}

int nfsm_v4build_lookup_xx(struct nfs4_compound *cp, const char *name, int len, struct vnode *vp,
                           struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_LOOKUP);
  int error = build_string(b, name, len);
  if (error != 0) return error;
  // The looked-up object becomes the current one for the operations that follow, though not if the
  // name failed to encode.
  cp->curvp = vp;
  return 0;
}

int nfsm_v4build_setclientid_xx(struct nfs4_compound *cp, struct nfs4_oparg_setclientid *sci,
                                struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_SETCLIENTID);
  struct timeval tv;
  microtime(&tv);
  // The first two words form the client's verifier, taken from the clock so that it differs
  // between calls made at different times. After them come the id string, the callback program,
  // its network id and address, and the callback ident.
  return nfsm_buildf_xx(b, "uusussu", static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec),
                        static_cast<int>(strlen(sci->namestr)), sci->namestr, sci->cb_prog,
                        static_cast<int>(strlen(sci->cb_netid)), sci->cb_netid,
                        static_cast<int>(strlen(sci->cb_univaddr)), sci->cb_univaddr, CALLBACK_IDENT);
}

int nfsm_v4build_setclientid_confirm_xx(struct nfs4_compound *cp, struct nfs4_oparg_setclientid *sci,
                                        struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_SETCLIENTID_CONFIRM);
  // Both values must come from the reply to SETCLIENTID, stored in the same sci by its decoder.
  return nfsm_buildf_xx(b, "ho", sci->clientid, NFSX_V4VERF, sci->verf);
}

int nfsm_v4build_open_xx(struct nfs4_compound *cp, struct nfs4_oparg_open *op, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_OPEN);
  struct nfs4_lowner *lop = op->fcp->lop;
  uint64_t clientid = cp->nmp != nullptr ? cp->nmp->nm_clientid : 0;
  // In order: sequence id, access bits, no denied access, client id, and an owner of 4 bytes
  // holding lop->id. The low two bits of fflags serve as the access bits directly.
  int error = nfsm_buildf_xx(b, "uuuhuu", lop->nfs4_seqid, static_cast<uint32_t>(op->fflags & 3), 0u, clientid,
                             4u, lop->id);
  if (error != 0) return error;
  if (op->fflags & O_CREAT) {
    txdr_put(nfsm_build_xx(4, b), OPEN4_CREATE);
    txdr_put(nfsm_build_xx(4, b), UNCHECKED4);
    if (op->vap != nullptr) {
      // Truncation travels as a size of 0 among the create attributes. This changes the caller's
      // vattr.
      if (op->fflags & O_TRUNC) op->vap->va_size = 0;
      error = nfsm_v4build_attrs_xx(op->vap, b);
    } else {
      // Without attributes, an empty bitmap and a zero value length still have to be sent.
      error = nfsm_buildf_xx(b, "uu", 0u, 0u);
    }
    if (error != 0) return error;
  } else {
    txdr_put(nfsm_build_xx(4, b), OPEN4_NOCREATE);
  }
  txdr_put(nfsm_build_xx(4, b), op->ctype);
  error = build_string(b, op->name, op->namelen);
  if (error != 0) return error;
  // The index of this operation, counted from 0: after PUTFH and OPEN req_nops is 2, so 1 is
  // stored.
  cp->seqidused = cp->req_nops - 1;
  cp->fcp = op->fcp;
  return 0;
}

int nfsm_v4build_open_confirm_xx(struct nfs4_compound *cp, struct nfs4_fctx *fcp, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_OPEN_CONFIRM);
  // The stateid precedes the sequence id here, the reverse of CLOSE.
  int error = nfsm_buildf_xx(b, "ou", NFSX_V4STATEID, fcp->stateid, fcp->lop->nfs4_seqid);
  cp->seqidused = cp->req_nops - 1;
  cp->fcp = fcp;
  return error;
}

int nfsm_v4build_close_xx(struct nfs4_compound *cp, struct nfs4_fctx *fcp, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_CLOSE);
  int error = nfsm_buildf_xx(b, "uo", fcp->lop->nfs4_seqid, NFSX_V4STATEID, fcp->stateid);
  cp->seqidused = cp->req_nops - 1;
  cp->fcp = fcp;
  return error;
}

int nfsm_v4build_access_xx(struct nfs4_compound *cp, struct nfs4_oparg_access *acc, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_ACCESS);
  return nfsm_buildf_xx(b, "u", acc->mode);
}

int nfsm_v4build_read_xx(struct nfs4_compound *cp, struct nfs4_oparg_read *r, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_READ);
  return nfsm_buildf_xx(b, "ohu", NFSX_V4STATEID, r->fcp->stateid, r->off, r->maxcnt);
}

int nfsm_v4build_write_xx(struct nfs4_compound *cp, struct nfs4_oparg_write *w, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_WRITE);
  // cnt goes out as the data's length word, so the uio must supply exactly that many bytes right
  // after it.
  int error = nfsm_buildf_xx(b, "ohuu", NFSX_V4STATEID, w->fcp->stateid, w->off, w->stable, w->cnt);
  if (error != 0) return error;
  return nfsm_uiotombuf(w->uiop, b, static_cast<int>(w->cnt));
}

int nfsm_v4build_commit_xx(struct nfs4_compound *cp, uint64_t off, uint32_t cnt, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_COMMIT);
  return nfsm_buildf_xx(b, "hu", off, cnt);
}

int nfsm_v4build_readdir_xx(struct nfs4_compound *cp, struct nfs4_oparg_readdir *rd, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_READDIR);
  // The first limit covers names and cookies, the second the whole reply: a cnt of 8192 sends 512
  // and 8192.
  int error = nfsm_buildf_xx(b, "houu", rd->cookie, NFSX_V4VERF, rd->verf, rd->cnt / 16, rd->cnt);
  if (error != 0) return error;
  return build_bitmap(b, rd->bm);
}

int nfsm_v4build_renew_xx(struct nfs4_compound *cp, uint64_t cid, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_RENEW);
  return nfsm_buildf_xx(b, "h", cid);
}

int nfsm_v4build_create_xx(struct nfs4_compound *cp, struct nfs4_oparg_create *c, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_CREATE);
  int error = nfsm_buildf_xx(b, "u", c->type);
  // The data between type and name depends on the type: link text for a symbolic link, major and
  // minor numbers for a device, nothing for the rest.
  if (error == 0 && c->type == NF4LNK)
    error = build_string(b, c->linktext, static_cast<int>(strlen(c->linktext)));
  else if (error == 0 && (c->type == NF4BLK || c->type == NF4CHR))
    error = nfsm_buildf_xx(b, "uu", static_cast<uint32_t>(umajor(static_cast<uint32_t>(c->vap->va_rdev))),
                           static_cast<uint32_t>(uminor(static_cast<uint32_t>(c->vap->va_rdev))));
  if (error == 0) error = build_string(b, c->name, c->namelen);
  if (error == 0) error = nfsm_v4build_attrs_xx(c->vap, b);
  return error;
}

// Carries just the names. The two directories come from earlier operations: the saved handle for
// the old name, the current one for the new.
int nfsm_v4build_rename_xx(struct nfs4_compound *cp, const char *oname, int olen, const char *nname, int nlen,
                           struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_RENAME);
  int error = build_string(b, oname, olen);
  return error != 0 ? error : build_string(b, nname, nlen);
}

int nfsm_v4build_link_xx(struct nfs4_compound *cp, const char *name, int len, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_LINK);
  return build_string(b, name, len);
}

int nfsm_v4build_remove_xx(struct nfs4_compound *cp, const char *name, int len, struct nfsm_bcursor *b) {
  (void)build_op(cp, b, NFSV4OP_REMOVE);
  return build_string(b, name, len);
}

// Encodes the fields of vap that are not VA_NOVALUE, in ascending attribute number. The 16-byte
// head is reserved first and filled last, because bitmap and length are known only after the
// values. Size and mode alone give words 0x10 and 0x2 and a length of 12.
int nfsm_v4build_attrs_xx(struct vattr *vap, struct nfsm_bcursor *b) {
  auto *head = static_cast<uint8_t *>(nfsm_build_xx(16, b));
  uint32_t w0 = 0, w1 = 0;
  int len = 0, error = 0;
  if (vap->va_size != static_cast<uint64_t>(VA_NOVALUE)) {
    w0 |= bit(A_SIZE);
    error = nfsm_buildf_xx(b, "h", vap->va_size);
    len += 8;
  }
  // The marker is cut down to the field's 16 bits; compared at full width it would never match.
  if (error == 0 && vap->va_mode != static_cast<uint16_t>(VA_NOVALUE)) {
    w1 |= bit(A_MODE);
    error = nfsm_buildf_xx(b, "u", static_cast<uint32_t>(vap->va_mode));
    len += 4;
  }
  if (error == 0 && vap->va_uid != static_cast<uint32_t>(VA_NOVALUE)) {
    w1 |= bit(A_OWNER);
    char *name = nullptr;
    size_t nlen = 0;
    // A number the daemon cannot name does not fail the request: a fixed name goes out in its
    // place. The lookup may sleep on an upcall.
    if (idmap_uid_to_name(vap->va_uid, &name, &nlen) != 0 || name == nullptr || nlen == 0) {
      // The cast only satisfies the pointer's type; the literal is read, not written.
      name = const_cast<char *>("nobody");
      nlen = 6;
    }
    error = build_name(b, name, nlen, &len);
  }
  if (error == 0 && vap->va_gid != static_cast<uint32_t>(VA_NOVALUE)) {
    w1 |= bit(A_OWNER_GROUP);
    char *name = nullptr;
    size_t nlen = 0;
    if (idmap_gid_to_name(vap->va_gid, &name, &nlen) != 0 || name == nullptr || nlen == 0) {
      name = const_cast<char *>("nogroup");
      nlen = 7;
    }
    error = build_name(b, name, nlen, &len);
  }
  if (error == 0 && vap->va_atime.tv_sec != VA_NOVALUE) {
    w1 |= bit(A_TIME_ACCESS_SET);
    error = build_time(b, vap->va_atime);
    len += 16;
  }
  if (error == 0 && vap->va_mtime.tv_sec != VA_NOVALUE) {
    w1 |= bit(A_TIME_MODIFY_SET);
    error = build_time(b, vap->va_mtime);
    len += 16;
  }
  // Two bitmap words are sent even when one or both are zero. On error the head is still filled
  // in, and the caller has to drop the request.
  txdr_put(head, 2);
  txdr_put(head + 4, w0);
  txdr_put(head + 8, w1);
  txdr_put(head + 12, static_cast<uint32_t>(len));
  return error;
}

int nfsm_v4dissect_simple_xx(struct nfs4_compound *, uint32_t op, int skipbytes, struct nfsm_dcursor *d) {
  if (dissect_op(d, op) != 0) return EBADRPC;
  // skipbytes is for results of a known size that the caller does not need; 0 means that nothing
  // follows the status.
  if (skipbytes > 0 && nfsm_adv_xx(nfsm_rndup(skipbytes), d) != 0) ADV_FAIL("nfsm_rndup(skipbytes)", skipbytes);
  return 0;
}

int nfsm_v4dissect_getattr_xx(struct nfs4_compound *, struct nfs4_oparg_getattr *ga, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_GETATTR) != 0) return EBADRPC;
  return nfsm_v4dissect_attrs_xx(&ga->fa, d);
}

int nfsm_v4dissect_setattr_xx(struct nfs4_compound *, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_SETATTR) != 0) return EBADRPC;
  return skip_bitmap(d, false);
}

int nfsm_v4dissect_getfh_xx(struct nfs4_compound *, struct nfs4_oparg_getfh *gfh, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_GETFH) != 0) return EBADRPC;
  uint8_t *tl = take(d, 4);
  if (tl == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  uint32_t len = fxdr_get(tl);
  // Checked before the copy, because the length comes from the server and fh_val has a fixed size.
  if (len > NFSX_V4FHMAX) return EBADRPC;
  gfh->fh_len = len;
  if (copy_out(d, gfh->fh_val, static_cast<int>(len)) != 0) DISSECT_FAIL("xdrlen", nfsm_rndup(static_cast<int>(len)));
  return 0;
}

int nfsm_v4dissect_setclientid_xx(struct nfs4_compound *, struct nfs4_oparg_setclientid *sci,
                                  struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_SETCLIENTID) != 0) return EBADRPC;
  uint8_t *tl = take(d, 8);
  if (tl == nullptr) DISSECT_FAIL("2 * NFSX_UNSIGNED", 8);
  sci->clientid = get_hyper(tl);
  // Kept for nfsm_v4build_setclientid_confirm_xx, which sends it back.
  if (copy_out(d, sci->verf, NFSX_V4VERF) != 0) DISSECT_FAIL("nfsm_rndup(NFSX_V4VERF)", NFSX_V4VERF);
  return 0;
}

int nfsm_v4dissect_close_xx(struct nfs4_compound *, struct nfs4_fctx *fcp, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_CLOSE) != 0) return EBADRPC;
  // The stateid in the reply replaces the one held by the open context.
  return nfsm_dissectf_xx(d, "o", NFSX_V4STATEID, fcp->stateid);
}

int nfsm_v4dissect_access_xx(struct nfs4_compound *, struct nfs4_oparg_access *acc, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_ACCESS) != 0) return EBADRPC;
  return nfsm_dissectf_xx(d, "uu", &acc->supported, &acc->rmode);
}

int nfsm_v4dissect_open_xx(struct nfs4_compound *, struct nfs4_oparg_open *op, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_OPEN) != 0) return EBADRPC;
  // Later reads, writes, the confirmation and the close of this open all send this stateid.
  if (copy_out(d, op->fcp->stateid, NFSX_V4STATEID) != 0) DISSECT_FAIL("4 * NFSX_UNSIGNED", 16);
  struct nfs4_changeinfo ci;
  int error = nfsm_v4dissect_changeinfo_xx(&ci, d);
  if (error != 0) return error;
  uint8_t *tl = take(d, 4);
  if (tl == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  op->rflags = fxdr_get(tl);
  if ((error = skip_bitmap(d, true)) != 0) return error;
  if ((tl = take(d, 4)) == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  uint32_t deleg = fxdr_get(tl);
  // A delegation would be followed by further data that is not decoded here, so the call ends with
  // an error instead of reading on.
  if (deleg == OPEN_DELEGATE_READ || deleg == OPEN_DELEGATE_WRITE) {
    printf("nfs4: client delegation not yet supported\n");
    return EOPNOTSUPP;
  }
  return 0;
}

int nfsm_v4dissect_open_confirm_xx(struct nfs4_compound *, struct nfs4_fctx *fcp, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_OPEN_CONFIRM) != 0) return EBADRPC;
  return nfsm_dissectf_xx(d, "o", NFSX_V4STATEID, fcp->stateid);
}

int nfsm_v4dissect_read_xx(struct nfs4_compound *, struct nfs4_oparg_read *r, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_READ) != 0) return EBADRPC;
  if (nfsm_dissectf_xx(d, "uu", &r->eof, &r->retlen) != 0) return EBADRPC;
  // The count is about to become an int, so larger values must be stopped first.
  if (r->retlen > 0x7fffffff) return EBADRPC;
  return nfsm_mbuftouio(d, r->uiop, static_cast<int>(r->retlen));
}

int nfsm_v4dissect_write_xx(struct nfs4_compound *, struct nfs4_oparg_write *w, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_WRITE) != 0) return EBADRPC;
  return nfsm_dissectf_xx(d, "uuo", &w->retlen, &w->committed, NFSX_V4VERF, w->wverf);
}

int nfsm_v4dissect_commit_xx(struct nfs4_compound *, uint8_t *verf, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_COMMIT) != 0) return EBADRPC;
  return nfsm_dissectf_xx(d, "o", NFSX_V4VERF, verf);
}

int nfsm_v4dissect_create_xx(struct nfs4_compound *, struct nfs4_changeinfo *ci, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_CREATE) != 0) return EBADRPC;
  int error = nfsm_v4dissect_changeinfo_xx(ci, d);
  return error != 0 ? error : skip_bitmap(d, false);
}

int nfsm_v4dissect_readlink_xx(struct nfs4_compound *, struct uio *uiop, struct nfsm_dcursor *d) {
  if (dissect_op(d, NFSV4OP_READLINK) != 0) return EBADRPC;
  uint8_t *tl = take(d, 4);
  if (tl == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  uint32_t len = fxdr_get(tl);
  // Empty link text is treated as a bad reply, and the upper bound keeps the conversion to int
  // positive.
  if (len == 0 || len > 0x7fffffff) return EBADRPC;
  int n = static_cast<int>(len);
  // Clipped to the room the caller offers. The cursor then stops inside the text, so no further
  // result can be decoded after it.
  if (uiop->remaining < n) n = static_cast<int>(uiop->remaining);
  return nfsm_mbuftouio(d, uiop, n);
}

int nfsm_v4dissect_changeinfo_xx(struct nfs4_changeinfo *ci, struct nfsm_dcursor *d) {
  uint8_t *tl = take(d, 20);
  // The 20 bytes are one flag word and two 64-bit change values, at offsets 0, 4 and 12.
  if (tl == nullptr) DISSECT_FAIL("5 * NFSX_UNSIGNED", 20);
  ci->atomic = fxdr_get(tl);
  ci->before = get_hyper(tl + 4);
  ci->after = get_hyper(tl + 12);
  return 0;
}

// Decodes the attributes the server says it sent, in ascending number, and marks each one kept in
// fa4_valid. Bits are added and never cleared here, so the caller has to start with a clean mask.
int nfsm_v4dissect_attrs_xx(struct nfsv4_fattr *fa, struct nfsm_dcursor *d) {
  uint8_t *tl = take(d, 4);
  if (tl == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
  uint32_t bmlen = fxdr_get(tl);
  if (bmlen > 2) return EBADRPC;
  uint32_t bm[2] = {0, 0};
  // Takes the bitmap words and the length word after them in one go: 12 bytes for a two-word
  // bitmap. Words the server left out stay 0 in bm.
  if ((tl = take(d, static_cast<int>(bmlen + 1) * 4)) == nullptr)
    DISSECT_FAIL("nfsm_rndup(bmlen << 2) + NFSX_UNSIGNED", (bmlen + 1) * 4);
  for (uint32_t i = 0; i < bmlen; i++) bm[i] = fxdr_get(tl + 4 * i);
  uint32_t attrlen = fxdr_get(tl + 4 * bmlen);
  auto has_attr = [&](int a) { return (bm[a / 32] & bit(a)) != 0; };
  // Every attribute the client decodes, and the bytes it takes; others
  // leave the sum short of the announced length.
  uint64_t sum = 0;
  // A null output reads and drops the value but still counts its bytes, which keeps both the
  // cursor and the sum right.
  auto word = [&](uint32_t *out) -> bool {
    uint8_t *p = take(d, 4);
    if (p == nullptr) return false;
    if (out != nullptr) *out = fxdr_get(p);
    sum += 4;
    return true;
  };
  auto hyper = [&](uint64_t *out) -> bool {
    uint8_t *p = take(d, 8);
    if (p == nullptr) return false;
    if (out != nullptr) *out = get_hyper(p);
    sum += 8;
    return true;
  };
  auto name = [&](uint32_t *id, bool user, const char *what) -> int {
    uint8_t *p = take(d, 4);
    if (p == nullptr) DISSECT_FAIL("NFSX_UNSIGNED", 4);
    uint32_t len = fxdr_get(p);
    if (len > 0x7ffffff0) return EBADRPC;
    // Counts the length word and the padded text whether or not the name translates: a 5-byte name
    // adds 4 + 8 = 12.
    sum += 4 + static_cast<uint64_t>(nfsm_rndup(static_cast<int>(len)));
    // A name longer than any the identity daemon gives cannot translate.
    char buf[kMaxOwner];
    int error = ENAMETOOLONG;
    // Names of 250 to 255 bytes fit the buffer but are refused by the mapping; longer ones are
    // skipped. Both end as NFS4_NOBODY_ID.
    if (len < sizeof buf) {
      if (copy_out(d, buf, static_cast<int>(len)) != 0) DISSECT_FAIL(what, nfsm_rndup(static_cast<int>(len)));
      error = user ? idmap_name_to_uid(buf, len, id) : idmap_name_to_gid(buf, len, id);
    } else if (nfsm_adv_xx(nfsm_rndup(static_cast<int>(len)), d) != 0) {
      DISSECT_FAIL(what, nfsm_rndup(static_cast<int>(len)));
    }
    // An unknown owner must not make the whole set of attributes unreadable, so only a truncated
    // reply returns an error.
    if (error != 0) *id = NFS4_NOBODY_ID;
    return 0;
  };
  auto time = [&](uint32_t *sec, uint32_t *nsec) -> bool {
    // Seconds take 8 bytes, of which the low word is kept, followed by 4 bytes of nanoseconds.
    uint8_t *p = take(d, 12);
    if (p == nullptr) return false;
    *sec = fxdr_get(p + 4);
    *nsec = fxdr_get(p + 8);
    sum += 12;
    return true;
  };
  int error = 0;
// Reads the value if its bit is set and marks it valid only after it has been read in full. The
// uses below have to stay in ascending attribute number, as the values carry no tags of their own.
#define ATTR(a, ok, v)          \
  if (has_attr(a)) {               \
    if (!(ok)) return EBADRPC;  \
    fa->fa4_valid |= (v);       \
  }
  uint32_t w;
  ATTR(A_TYPE, word(&fa->fa4_type), FA4V_TYPE);
  ATTR(A_CHANGE, hyper(&fa->fa4_changeid), FA4V_CHANGEID);
  ATTR(A_SIZE, hyper(&fa->fa4_size), FA4V_SIZE);
  // The && keeps the order: major is read before minor, and minor is not tried if major ran out.
  ATTR(A_FSID, hyper(&fa->fa4_fsid_major) && hyper(&fa->fa4_fsid_minor), FA4V_FSID);
  ATTR(A_LEASE_TIME, word(&fa->fa4_lease_time), FA4V_LEASE_TIME);
  // Consumed to stay in step, but not kept, so no valid bit is set.
  ATTR(A_RDATTR_ERROR, word(nullptr), 0);
  ATTR(A_FILEID, hyper(&fa->fa4_fileid), FA4V_FILEID);
  ATTR(A_FILES_FREE, hyper(&fa->fa4_ffree), FA4V_FFREE);
  ATTR(A_FILES_TOTAL, hyper(&fa->fa4_ftotal), FA4V_FTOTAL);
  ATTR(A_MAXFILESIZE, hyper(&fa->fa4_maxfilesize), FA4V_MAXFILESIZE);
  ATTR(A_MAXNAME, word(&fa->fa4_maxname), FA4V_MAXNAME);
  ATTR(A_MAXREAD, hyper(&fa->fa4_maxread), FA4V_MAXREAD);
  ATTR(A_MAXWRITE, hyper(&fa->fa4_maxwrite), FA4V_MAXWRITE);
  // Written out by hand because the wire word has to be narrowed to 16 bits before it is stored.
  if (has_attr(A_MODE)) {
    if (!word(&w)) return EBADRPC;
    fa->fa4_mode = static_cast<uint16_t>(w);
    fa->fa4_valid |= FA4V_MODE;
  }
  if (has_attr(A_NUMLINKS)) {
    if (!word(&w)) return EBADRPC;
    fa->fa4_nlink = static_cast<uint16_t>(w);
    fa->fa4_valid |= FA4V_NLINK;
  }
  if (has_attr(A_OWNER)) {
    if ((error = name(&fa->fa4_uid, true, "nfsm_rndup(ownerlen)")) != 0) return error;
    fa->fa4_valid |= FA4V_UID;
  }
  if (has_attr(A_OWNER_GROUP)) {
    if ((error = name(&fa->fa4_gid, false, "nfsm_rndup(ownergrouplen)")) != 0) return error;
    fa->fa4_valid |= FA4V_GID;
  }
  ATTR(A_RAWDEV, word(&fa->fa4_rdev_major) && word(&fa->fa4_rdev_minor), FA4V_RDEV);
  ATTR(A_SPACE_AVAIL, hyper(&fa->fa4_savail), FA4V_SAVAIL);
  ATTR(A_SPACE_FREE, hyper(&fa->fa4_sfree), FA4V_SFREE);
  ATTR(A_SPACE_TOTAL, hyper(&fa->fa4_stotal), FA4V_STOTAL);
  ATTR(A_SPACE_USED, hyper(nullptr), 0);
  ATTR(A_TIME_ACCESS, time(&fa->fa4_atime.sec, &fa->fa4_atime.nsec), FA4V_ATIME);
  ATTR(A_TIME_METADATA, time(&fa->fa4_ctime.sec, &fa->fa4_ctime.nsec), FA4V_CTIME);
  ATTR(A_TIME_MODIFY, time(&fa->fa4_mtime.sec, &fa->fa4_mtime.nsec), FA4V_MTIME);
#undef ATTR
  // An attribute not handled above leaves its bytes uncounted and fails here. Type and size alone
  // must announce 4 + 8 = 12.
  return sum == attrlen ? 0 : EBADRPC;
}

// Moves the owner's sequence id when the reply reached the sequenced operation. With OPEN at index
// 1, a reply of 3 results advances it and a reply of 1 does not. If the reply header was never
// decoded, rep_nops is still 0 and nothing moves.
int nfs_v4postop(struct nfs4_compound *cp, int status) {
  if (cp->fcp != nullptr && cp->seqidused < cp->rep_nops) cp->fcp->lop->nfs4_seqid++;
  return status;
}

int nfs_v4handlestatus(int status, struct nfs4_compound *) { return status; }

// Folds 64 bits into 32 by combining both halves with OR: 0x100000002 becomes 3, while ids that
// fit in 32 bits come through unchanged.
uint32_t nfs_v4fileid4_to_fileid(uint64_t fid) { return static_cast<uint32_t>(fid >> 32) | static_cast<uint32_t>(fid); }
