// Fuzz target for the NFS client's reply decoding: arbitrary reply bytes,
// cut into a chain at arbitrary places, through the reply header and then
// the items a procedure's result is made of: status words, attributes
// decoded into a node (plain, post-operation and weak cache consistency
// forms) and answered from its cache, file handles, and opaque data copied
// out to a transfer; or the entries of READDIR replies filling a directory
// buffer, which must stay well formed.
//
// Input: byte 0 the cut pattern (the length of every chain buffer is taken
// in turn from its low bits, at least 1), byte 1 the decoding path (two
// bits per item; bit 7 also makes the mount a version-3 one; with bit 6
// set the reply is a READDIR result instead, a READDIRPLUS one with bit 5
// as well on a version-3 mount, whose entries' nodes cannot be made with
// bit 4), then the reply after its transaction id and direction word.
//
// After every input the chain holds the bytes it was given, in order, and
// freeing it returns every buffer. A READDIRPLUS entry's node comes from a
// stand-in of the node hash: every node handed out is put back, each name
// entered in the cache is the one stored in the buffer, and no handle
// longer than a version-3 one reaches the hash.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random mutations of valid replies, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_chain.h"
#include "fuzz_replay.h"
#include "mbuf/mbuf_zones.h"
#include "nfs/nfs_common.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfs_dir.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfsnode.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/uio.h"

namespace {

uint32_t accepted;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "nfs_client_reply_fuzz: %s\n", what);
  abort();
}

// The node the attributes describe, on a mount of either version.
struct target {
  mount mnt{};
  nfsmount nm{};
  vnode vn{};
  nfsnode np{};
  explicit target(bool v3) {
    mnt.mnt_data = &nm;
    nm.nm_flag = v3 ? NFSMNT_NFSV3 : 0;
    nm.nm_acregmin = 3;
    nm.nm_acregmax = 60;
    nm.nm_acdirmin = 30;
    nm.nm_acdirmax = 60;
    vn.v_mount = &mnt;
    vn.v_data = &np;
    np.n_vnode = &vn;
    np.n_fhp = np.n_fh;
  }
};

// The stand-in node hash of READDIRPLUS entries: one node of the
// directory's mount, handed out (or refused) and counted.
struct plus_nodes {
  target *dir = nullptr;
  target entry{true};
  bool refuse = false;
  int out = 0;          // references handed out and not yet put back
  int entered = 0;      // names entered in the cache
  const uint8_t *lo = nullptr, *hi = nullptr;  // the directory buffer
} plus_state;


// A READDIR result after its status: attributes and verifier (version 3),
// then entries, as one reply after another would fill a 4096-byte buffer.
void readdir(nfsm_dcursor *d, bool v3, struct vnode *vp, bool plus) {
  if (v3) {
    int f;
    if (nfsm_postop_attr_xx(&vp, &f, d) != 0 || nfsm_dissect_xx(8, d) == nullptr) return;
  }
  std::vector<uint8_t> buf(4096, 0xcc);
  struct iovec iov = {buf.data(), static_cast<uint32_t>(buf.size())};
  struct uio u = {&iov, 1, 0, static_cast<int32_t>(buf.size()), SEG_SYS, DIR_READ, nullptr};
  nfs_dirfill f = {};
  f.bigenough = true;
  bool more = true;
  nfs_dirplus dp = {vp, 0};
  plus_state.lo = buf.data();
  plus_state.hi = buf.data() + buf.size();
  for (int replies = 0; replies < 4 && more && f.bigenough; replies++)
    if (nfs_readdir_entries(v3, d, &u, &f, &more, plus ? &dp : nullptr) != 0) break;
  if (plus_state.out != 0) fail("a READDIRPLUS entry's node was not put back");
  // What was stored: records of at least a header and their name, none
  // crossing a 512-byte block, within what the transfer took.
  size_t used = buf.size() - static_cast<size_t>(u.remaining);
  if (used > buf.size() || static_cast<int64_t>(used) != u.offset) fail("the transfer moved inconsistently");
  for (size_t at = 0; at < used;) {
    uint16_t reclen;
    memcpy(&reclen, &buf[at + 4], 2);
    uint8_t namlen = buf[at + 7];
    if (reclen < 8 + namlen + 1 || at / 512 != (at + reclen - 1) / 512) fail("a directory record is malformed");
    if (buf[at + 8 + namlen] != 0) fail("a name has no terminating zero");
    at += reclen;
    if (at > used) fail("a record runs past the transfer");
  }
}

void run(const uint8_t *data, size_t size) {
  if (size < 2) return;
  const uint8_t cuts = data[0], path = data[1];
  const uint8_t *reply = data + 2;
  size_t n = size - 2;
  if (n == 0 || n > 16384) return;
  std::vector<uint8_t> want(reply, reply + n);
  uint32_t before = mbstat.ms_mbufs;

  struct mbuf *m = fuzz::chain_of(reply, n, cuts);
  nfsm_dcursor d = {m, mtod(m, uint8_t *)};
  if (nfsm_rpcreply(&d) == 0) {
    accepted++;
    target t((path & 0x80) != 0);
    struct vnode *vp = &t.vn;
    std::vector<uint8_t> out(8192);
    if (path & 0x40) {
      const bool v3 = (path & 0x80) != 0, plus = v3 && (path & 0x20) != 0;
      plus_state.dir = &t;
      plus_state.refuse = (path & 0x10) != 0;
      plus_state.entry.np.n_fhsize = 0;
      t.np.n_fhsize = 8;
      memset(t.np.n_fh, 0xd1, 8);
      if (nfsm_dissect_xx(NFSX_UNSIGNED, &d) != nullptr) readdir(&d, v3, vp, plus);
      plus_state.dir = nullptr;
    }
    for (int step = (path & 0x40) ? 8 : 0; step < 8; step++) {
      switch ((path >> (step % 4 * 2)) & 3) {
        case 0:
          if (nfsm_dissect_xx(NFSX_UNSIGNED, &d) == nullptr) step = 8;
          break;
        case 1: {  // attributes: a record, post-operation or weak cache consistency data
          int f = step & 1;
          int error = step < 4 ? nfs_loadattrcache(&vp, &d, nullptr, 0)
                               : step & 1 ? nfsm_wcc_data_xx(&vp, &f, &d) : nfsm_postop_attr_xx(&vp, &f, &d);
          if (error != 0) step = 8;
          struct vattr va;
          (void)nfs_getattrcache(vp, &va);
          break;
        }
        case 2: {  // a handle
          uint8_t *fh;
          int len;
          if (nfsm_getfh_xx(&fh, &len, (path & 0x80) != 0, &d) != 0) step = 8;
          break;
        }
        default: {  // READ or READLINK data
          int len;
          if (nfsm_strsiz_xx(&len, static_cast<int>(out.size()), &d) != 0) {
            step = 8;
            break;
          }
          struct iovec iov = {out.data(), static_cast<uint32_t>(len)};
          struct uio u = {&iov, 1, 0, len, SEG_SYS, DIR_READ, nullptr};
          int error = nfsm_mbuftouio(&d, &u, len);
          if (error != 0 && error != EBADRPC) fail("copy out failed with an unexpected error");
          if (error != 0) step = 8;
          break;
        }
      }
    }
  }

  std::vector<uint8_t> have;
  for (struct mbuf *x = m; x != nullptr; x = x->m_next) have.insert(have.end(), x->m_data, x->m_data + x->m_len);
  if (have != want) fail("the chain's bytes changed");
  m_freem(m);
  if (mbstat.ms_mbufs != before) fail("a buffer leaked");
}

}  // namespace

// The node hash, the name cache and the references, as READDIRPLUS entries
// reach them.
extern "C" {
int __real_nfs_nget(struct mount *, const uint8_t *, int, struct nfsnode **);
void __real__Z11cache_enterP5vnodeS0_P13componentname(struct vnode *, struct vnode *, struct componentname *);
void __real__Z4vrefP5vnode(struct vnode *);
void __real__Z5vreleP5vnode(struct vnode *);
void __real__Z4vputP5vnode(struct vnode *);

int __wrap_nfs_nget(struct mount *mp, const uint8_t *fhp, int fhsize, struct nfsnode **npp) {
  plus_nodes &s = plus_state;
  if (s.dir == nullptr) return __real_nfs_nget(mp, fhp, fhsize, npp);
  if (mp != &s.dir->mnt) fail("a READDIRPLUS node was asked of another mount");
  if (fhsize <= 0 || fhsize > NFSX_V3FHMAX) fail("a READDIRPLUS handle of a bad size reached the node hash");
  if (s.refuse) return ENOMEM;
  s.entry.np.n_fhsize = fhsize;
  memcpy(s.entry.np.n_fh, fhp, static_cast<size_t>(fhsize));
  s.out++;
  *npp = &s.entry.np;
  return 0;
}
void __wrap__Z11cache_enterP5vnodeS0_P13componentname(struct vnode *dvp, struct vnode *vp, struct componentname *cnp) {
  plus_nodes &s = plus_state;
  if (s.dir == nullptr) return __real__Z11cache_enterP5vnodeS0_P13componentname(dvp, vp, cnp);
  const auto *name = reinterpret_cast<const uint8_t *>(cnp->cn_nameptr);
  if (dvp != &s.dir->vn || (vp != &s.entry.vn && vp != dvp)) fail("a name was entered for another node");
  if (name < s.lo || name + cnp->cn_namelen >= s.hi || name[cnp->cn_namelen] != 0 || name[-1] != cnp->cn_namelen)
    fail("the name entered is not the one stored");
  s.entered++;
}
void __wrap__Z4vrefP5vnode(struct vnode *vp) {
  if (plus_state.dir == nullptr) return __real__Z4vrefP5vnode(vp);
  if (vp != &plus_state.dir->vn) fail("a reference was taken on another node");
  plus_state.out++;
}
void __wrap__Z5vreleP5vnode(struct vnode *vp) {
  if (plus_state.dir == nullptr) return __real__Z5vreleP5vnode(vp);
  if (vp != &plus_state.dir->vn) fail("a reference was dropped on another node");
  plus_state.out--;
}
void __wrap__Z4vputP5vnode(struct vnode *vp) {
  if (plus_state.dir == nullptr) return __real__Z4vputP5vnode(vp);
  if (vp != &plus_state.entry.vn) fail("a node was put back that was not handed out");
  plus_state.out--;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // nfs_client_reply_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  uint32_t x = fuzz::kSeed;
  auto word = [](fuzz::Input &s, uint32_t w) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<uint8_t>(w >> sh));
  };
  std::vector<fuzz::Input> seeds;
  // Accepted: status, attributes, a handle, then data.
  fuzz::Input s = {0x1b, 0xe4};
  for (uint32_t w : {0u, 0u, 0u, 0u, 0u}) word(s, w);
  for (int i = 0; i < 21; i++) word(s, static_cast<uint32_t>(i));
  word(s, 32);
  for (int i = 0; i < 8; i++) word(s, 0xfeedf00du);
  word(s, 301);
  for (int i = 0; i < 304; i++) s.push_back(static_cast<uint8_t>(i));
  seeds.push_back(s);
  // With a verifier body.
  s = {0x02, 0xff};
  for (uint32_t w : {0u, 6u, 12u, 1u, 2u, 3u, 0u, 0u, 9u}) word(s, w);
  for (int i = 0; i < 12; i++) s.push_back(static_cast<uint8_t>(0x40 + i));
  seeds.push_back(s);
  // A version-3 READDIR result: status, no attributes, the verifier, two
  // entries and the end.
  s = {0x3f, 0xc0};
  for (uint32_t w : {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0x77u}) word(s, w);
  for (uint32_t i = 0; i < 2; i++) {
    for (uint32_t w : {1u, 0u, 1000u + i, 5u}) word(s, w);
    for (char c : {'e', 'n', 't', 'r', 'y', '\0', '\0', '\0'}) s.push_back(static_cast<uint8_t>(c));
    for (uint32_t w : {0u, 0x100u + i}) word(s, w);
  }
  for (uint32_t w : {0u, 1u}) word(s, w);
  seeds.push_back(s);
  // A READDIRPLUS result: status, no attributes, the verifier, an entry of
  // another node with attributes and handle, one of the directory itself,
  // ".." and an entry without attributes, then the end.
  s = {0x3f, 0xe0};
  for (uint32_t w : {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0x77u}) word(s, w);
  auto plus_entry = [&](const char *name, uint32_t fileid, bool attrs, uint32_t fhword) {
    uint32_t len = static_cast<uint32_t>(strlen(name));
    for (uint32_t w : {1u, 0u, fileid, len}) word(s, w);
    for (uint32_t i = 0; i < (len + 3) / 4 * 4; i++) s.push_back(i < len ? static_cast<uint8_t>(name[i]) : 0);
    for (uint32_t w : {0u, 0x200u + fileid, attrs ? 1u : 0u}) word(s, w);
    if (attrs) {
      word(s, 1);  // a regular file
      for (int i = 1; i < 21; i++) word(s, static_cast<uint32_t>(i));
    }
    for (uint32_t w : {1u, 8u, fhword, fhword}) word(s, w);
  };
  plus_entry("file", 2000, true, 0xabcd0001u);
  plus_entry(".", 2001, true, 0xd1d1d1d1u);  // the directory's own handle
  plus_entry("..", 2002, true, 0xabcd0002u);
  plus_entry("bare", 2003, false, 0xabcd0003u);
  for (uint32_t w : {0u, 1u}) word(s, w);
  seeds.push_back(s);
  // Denied.
  s = {0x00, 0x00};
  for (uint32_t w : {1u, 0u, 2u, 3u}) word(s, w);
  seeds.push_back(s);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r, 2, 64); });
  fprintf(stderr, "nfs_client_reply_fuzz: %u inputs, %u accepted, %d READDIRPLUS names entered\n", rounds, accepted,
          plus_state.entered);
  if (plus_state.entered == 0) fail("no READDIRPLUS entry was ever entered in the cache");
  return 0;
}
#endif
