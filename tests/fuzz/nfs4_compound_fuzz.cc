// Fuzz target for the version-4 client's compound decoding: arbitrary
// reply bytes, cut into a chain at arbitrary places, through the compound
// header and then a chosen run of operation decoders (every decoder the
// client has, fattr4 among them), each going on only while the last one
// succeeded, as a caller does. A READDIR result goes through the
// directory reader into a directory buffer, whose records must stay
// whole: none crosses a 512-byte block, every name is terminated.
//
// Input: byte 0 the cut pattern (two bits per buffer in turn, 1 to 112
// bytes), byte 1 the number of operations (low 3 bits, plus one), then one
// byte per operation choosing its decoder, then the reply after the
// compound status.
//
// After every input the chain still holds the bytes it was given and
// freeing it returns every buffer.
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
#include "nfs4client/nfs4.h"
#include "nfs4client/nfs4_dev.h"
#include "nfs4client/nfs4_idmap.h"
#include "nfs4client/nfs4_vnops.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/uio.h"

namespace {

uint32_t decoded_ops;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "nfs4_compound_fuzz: %s\n", what);
  abort();
}

constexpr int kDecoders = 17;

// READDIR entries into a 4096-byte directory buffer, then a walk of the
// records written.
int decode_readdir(nfsm_dcursor *d) {
  static uint8_t block[4096];
  memset(block, 0xa5, sizeof block);
  struct iovec iov = {block, sizeof block};
  struct uio u = {};
  u.vectors = &iov;
  u.vector_count = 1;
  u.remaining = sizeof block;
  u.space = SEG_SYS;
  u.rw = DIR_READ;
  nfs4_dirfill f{};
  f.bigenough = true;
  uint8_t verf[NFSX_V4VERF];
  bool eof = false;
  int e = nfs4_readdir_entries(d, &u, &f, verf, &eof);
  if (u.remaining < 0 || u.offset != static_cast<int64_t>(sizeof block) - u.remaining) fail("readdir transfer");
  if (f.blksiz < 0 || f.blksiz >= 512) fail("readdir block fill");
  for (int64_t at = 0; at < u.offset;) {
    uint16_t reclen;
    memcpy(&reclen, block + at + 4, 2);
    uint8_t namlen = block[at + 7];
    if (reclen < 12 || at / 512 != (at + reclen - 1) / 512) fail("readdir record crosses a block");
    // The last record of a block may be padding grown over the rest.
    if (namlen == 0 || 8 + namlen >= reclen || block[at + 8 + namlen] != 0) fail("readdir name");
    at += reclen;
    if (at > u.offset && e == 0) fail("readdir record past the transfer");
  }
  return e;
}

int decode_one(int which, nfs4_compound *cp, nfsm_dcursor *d) {
  static nfs4_lowner owner;
  nfs4_fctx fc{};
  fc.lop = &owner;
  std::vector<char> buf(70000);
  struct iovec iov = {buf.data(), static_cast<uint32_t>(buf.size())};
  struct uio u = {};
  u.vectors = &iov;
  u.vector_count = 1;
  u.remaining = static_cast<int32_t>(buf.size());
  u.space = SEG_SYS;
  u.rw = DIR_READ;
  switch (which) {
    case 0: return nfsm_v4dissect_simple_xx(cp, NFSV4OP_PUTFH, 0, d);
    case 1: {
      nfs4_oparg_getattr ga{};
      return nfsm_v4dissect_getattr_xx(cp, &ga, d);
    }
    case 2: return nfsm_v4dissect_setattr_xx(cp, d);
    case 3: {
      nfs4_oparg_getfh g{};
      int e = nfsm_v4dissect_getfh_xx(cp, &g, d);
      if (e == 0 && g.fh_len > NFSX_V4FHMAX) fail("handle longer than its buffer");
      return e;
    }
    case 4: {
      nfs4_oparg_setclientid s{};
      return nfsm_v4dissect_setclientid_xx(cp, &s, d);
    }
    case 5: return nfsm_v4dissect_close_xx(cp, &fc, d);
    case 6: {
      nfs4_oparg_access a{};
      return nfsm_v4dissect_access_xx(cp, &a, d);
    }
    case 7: {
      nfs4_oparg_open o{};
      o.fcp = &fc;
      return nfsm_v4dissect_open_xx(cp, &o, d);
    }
    case 8: return nfsm_v4dissect_open_confirm_xx(cp, &fc, d);
    case 9: {
      nfs4_oparg_read r{};
      r.uiop = &u;
      return nfsm_v4dissect_read_xx(cp, &r, d);
    }
    case 10: {
      nfs4_oparg_write w{};
      return nfsm_v4dissect_write_xx(cp, &w, d);
    }
    case 11: {
      uint8_t verf[NFSX_V4VERF];
      return nfsm_v4dissect_commit_xx(cp, verf, d);
    }
    case 12: {
      nfs4_changeinfo ci;
      return nfsm_v4dissect_create_xx(cp, &ci, d);
    }
    case 13: return nfsm_v4dissect_readlink_xx(cp, &u, d);
    case 14: {
      nfsv4_fattr fa{};
      return nfsm_v4dissect_attrs_xx(&fa, d);
    }
    case 16: return decode_readdir(d);
    default: {
      nfs4_changeinfo ci;
      return nfsm_v4dissect_changeinfo_xx(&ci, d);
    }
  }
}

void run(const uint8_t *data, size_t size) {
  if (size < 3) return;
  uint8_t cuts = data[0];
  int nops = (data[1] & 7) + 1;
  if (size < 2 + static_cast<size_t>(nops) + 1) return;
  const uint8_t *ops = data + 2;
  const uint8_t *reply = ops + nops;
  size_t n = size - 2 - static_cast<size_t>(nops);
  std::vector<uint8_t> copy(reply, reply + n);
  struct mbuf *m = fuzz::chain_of(reply, n, cuts);
  nfsm_dcursor d = {m, mtod(m, uint8_t *)};
  nfs4_compound cp;
  nfs_v4initcompound(&cp);
  if (nfsm_v4dissect_compound_xx(&cp, &d) == 0) {
    for (int i = 0; i < nops; i++) {
      if (decode_one(ops[i] % kDecoders, &cp, &d) != 0) break;
      decoded_ops++;
    }
  }
  (void)nfs_v4postop(&cp, 0);
  std::vector<uint8_t> after;
  for (struct mbuf *b = m; b != nullptr; b = b->m_next)
    after.insert(after.end(), mtod(b, uint8_t *), mtod(b, uint8_t *) + b->m_len);
  if (after != copy) fail("the chain lost or changed bytes");
  m_freem(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    nfsm_v4init();
    // Owner names go to the identity caches, with no daemon behind them.
    if (mtxpool_lockbuilder == nullptr)
      mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
    nfs4dev_init();
    idmap_init();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // nfs4_compound_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  uint32_t x = fuzz::kSeed;
  auto word = [](fuzz::Input &s, uint32_t w) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<uint8_t>(w >> sh));
  };
  std::vector<fuzz::Input> seeds;
  // PUTFH, GETATTR with the client's attribute bitmap, GETFH.
  fuzz::Input s = {0x1b, 2, 0, 1, 3};
  for (uint32_t w : {4u, 0x74616721u, 3u, NFSV4OP_PUTFH, 0u, NFSV4OP_GETATTR, 0u, 2u, 0x00100112u, 0x0020823au,
                     64u, 1u, 0u, 100u, 0u, 7u, 0u, 9u, 1u, 2u, 0644u, 1u, 1u, 0x30000000u, 1u, 0x30000000u, 0u,
                     0u, 0u, 5u, 6u, 0u, 7u, 8u})
    word(s, w);
  for (uint32_t w : {NFSV4OP_GETFH, 0u, 8u, 1u, 2u}) word(s, w);
  seeds.push_back(s);
  // OPEN without a delegation, then READ of 5 bytes.
  s = {0x00, 1, 7, 9};
  for (uint32_t w : {0u, 2u, NFSV4OP_OPEN, 0u, 1u, 2u, 3u, 4u, 1u, 0u, 5u, 0u, 6u, 4u, 1u, 0u, 0u}) word(s, w);
  for (uint32_t w : {NFSV4OP_READ, 0u, 1u, 5u, 0x41424344u, 0x45000000u}) word(s, w);
  seeds.push_back(s);
  // WRITE, COMMIT, READLINK.
  s = {0xff, 2, 10, 11, 13};
  for (uint32_t w : {0u, 3u, NFSV4OP_WRITE, 0u, 1000u, 2u, 9u, 9u, NFSV4OP_COMMIT, 0u, 9u, 9u, NFSV4OP_READLINK,
                     0u, 3u, 0x61626300u})
    word(s, w);
  seeds.push_back(s);
  // READDIR: three entries (one name of exactly four bytes), the end.
  s = {0x3c, 0, 16};
  for (uint32_t w : {0u, 1u, NFSV4OP_READDIR, 0u, 1u, 2u, 1u}) word(s, w);
  for (uint32_t w : {0u, 3u, 1u, 0x61000000u, 2u, 0x00100002u, 0u, 12u, 1u, 0u, 7u, 1u,
                     0u, 4u, 4u, 0x61626364u, 1u, 0x00000002u, 4u, 2u, 1u,
                     0u, 5u, 5u, 0x61626364u, 0x65000000u, 0u, 0u, 0u, 1u})
    word(s, w);
  seeds.push_back(s);
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r, 2, 64); });
  fprintf(stderr, "nfs4_compound_fuzz: %u inputs, %u operations decoded\n", rounds, decoded_ops);
  return 0;
}
#endif
