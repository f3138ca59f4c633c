// Fuzz target for the NFS server's intake: arbitrary bytes as a datagram,
// or as a record-marked stream arriving in pieces, cut into a chain at
// arbitrary places, through record marking, alignment, the call checks and
// every procedure's argument decoding and the reply each parsed call gets.
//
// Input: byte 0 the cut pattern (the length of every chain buffer is taken
// in turn from its low bits, at least 1), byte 1 bit 0 stream (else
// datagram), bits 1-3 the number of receives the stream arrives in, then
// the bytes.
//
// After every input every record and request is gone and every buffer is
// back in its zone.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random mutations of valid calls, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "mbuf/mbuf_zones.h"
#include "nfsserver/nfs_srv.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "vm/uma.h"

extern "C" void kern_free(void *addr, struct malloc_type *type) __asm__("halvern_free");
extern "C" void *kern_malloc(size_t size, struct malloc_type *type, int flags) __asm__("halvern_malloc");

namespace {

uint32_t parsed;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "nfsrv_intake_fuzz: %s\n", what);
  abort();
}

struct mbuf *chain_of(const uint8_t *p, size_t n, uint8_t cuts) {
  struct mbuf *top = m_gethead(M_WAITOK, MT_DATA), *m = top;
  top->m_pkthdr.len = static_cast<int32_t>(n);
  size_t at = 0;
  int turn = 0;
  for (;;) {
    size_t len = 1 + ((cuts >> (2 * (turn++ % 4))) & 3) * 37;
    if (len > n - at) len = n - at;
    memcpy(m->m_data, p + at, len);
    m->m_len = static_cast<int32_t>(len);
    at += len;
    if (at == n) return top;
    m->m_next = m_getone(M_WAITOK, MT_DATA);
    m = m->m_next;
  }
}

int64_t in_use() { return mbuf_buffers_in_use(); }

void serve_all(struct nfsrv_socket *slp) {
  struct nfsd_thread td = {};
  struct nfsrv_request *nd = nullptr;
  for (;;) {
    int error = nfsrv_dorec(slp, &td, &nd);
    if (error == ENOBUFS) return;
    if (error != 0) {
      if (error != EBADRPC) fail("unexpected intake error");
      continue;
    }
    parsed++;
    if (nd->nd_procnum >= NFS_NPROCS) fail("procedure out of range");
    if (nd->nd_cr->cr_ngroups < 1 && nd->nd_procnum != NFSPROC_NULL && nd->nd_repstat == 0) fail("no groups");
    // The procedure decodes its arguments: a call cut short is dropped
    // without a reply, any other is answered (no file system is mounted,
    // so every handle is stale).
    struct mbuf *rep = nullptr;
    int perr = nfsrv3_procs[nd->nd_procnum](nd, nullptr, nullptr, &rep);
    if (rep == nullptr && perr != EBADRPC) fail("no reply");
    if (rep != nullptr && perr != 0 && perr != NFSERR_RETVOID) fail("reply with an error");
    if (nd->nd_mreq != nullptr) fail("request chain kept");
    m_freem(rep);
    nfsrv_freereq(nd);
  }
}

void run(const uint8_t *data, size_t size) {
  if (size < 3) return;
  uint8_t cuts = data[0], mode = data[1];
  data += 2;
  size -= 2;
  int64_t before = in_use();
  struct nfsrv_socket slp = {};
  slp.ns_flag = SLP_VALID;
  slp.ns_rec.init();
  mtx_lock(&nfsd_mtx);
  if (mode & 1) {
    size_t pieces = 1 + ((mode >> 1) & 7), at = 0;
    for (size_t i = 0; i < pieces && at < size; i++) {
      size_t len = i + 1 == pieces ? size - at : (size - at) / (pieces - i);
      if (len == 0) continue;
      struct mbuf *m = chain_of(data + at, len, cuts);
      at += len;
      if (slp.ns_rawend != nullptr)
        slp.ns_rawend->m_next = m;
      else
        slp.ns_raw = m;
      slp.ns_cc += static_cast<int>(len);
      while (m->m_next != nullptr) m = m->m_next;
      slp.ns_rawend = m;
      int error = nfsrv_getstream(&slp, M_WAITOK);
      if (slp.ns_flag & SLP_GETSTREAM) fail("reassembly left marked");
      if (error == EPERM) break;
      if (error != 0) fail("unexpected stream error");
    }
  } else {
    struct mbuf *m = chain_of(data, size, cuts);
    nfsrv_realign(&m, 0);
    auto *rec = static_cast<struct nfsrv_record *>(kern_malloc(sizeof(struct nfsrv_record), M_NFSRVDESC, M_WAITOK));
    rec->nr_address = nullptr;
    rec->nr_packet = m;
    slp.ns_rec.insert_tail(rec);
  }
  serve_all(&slp);
  mtx_unlock(&nfsd_mtx);
  m_freem(slp.ns_raw);
  m_freem(slp.ns_frag);
  if (in_use() != before) fail("buffers not returned");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    // Every call gets a credential of its own.
    if (mtxpool_sleep == nullptr) mtxpool_sleep = mtx_pool_create("sleep mtxpool", 128, MTX_DEF);
    if (!mtx_initialized(&nfsd_mtx)) mtx_init(&nfsd_mtx, "nfsd_mtx", nullptr, MTX_DEF);
    if (!mtx_initialized(&mountlist_mtx)) mtx_init(&mountlist_mtx, "mountlist", nullptr, MTX_DEF);
    // The packet zone takes its first buffers and clusters in a batch that
    // it then keeps: taken here, before any count.
    m_freem(m_getclust(M_WAITOK, MT_DATA, M_PKTHDR));
    // Names are copied out of calls into path buffers.
    if (namei_zone == nullptr)
      namei_zone = uma_zcreate("NAMEI", MAXPATHLEN, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // nfsrv_intake_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  uint32_t x = fuzz::kSeed;
  auto word = [](fuzz::Input &s, uint32_t w) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<uint8_t>(w >> sh));
  };
  auto call = [&](fuzz::Input &s, uint32_t vers, uint32_t proc, int groups) {
    for (uint32_t w : {7u, 0u, 2u, 100003u, vers, proc, 1u}) word(s, w);
    word(s, static_cast<uint32_t>(20 + 8 + 4 * groups));
    for (uint32_t w : {1u, 4u}) word(s, w);
    for (char c : {'h', 'o', 's', 't'}) s.push_back(static_cast<uint8_t>(c));
    for (uint32_t w : {1000u, 50u, static_cast<uint32_t>(groups)}) word(s, w);
    for (int g = 0; g < groups; g++) word(s, static_cast<uint32_t>(900 - g));
    for (uint32_t w : {0u, 0u, 0xa5a5a5a5u}) word(s, w);
  };
  std::vector<fuzz::Input> seeds;
  fuzz::Input s = {0x1b, 0x00};
  call(s, 3, 1, 3);
  seeds.push_back(s);
  // Two calls on a stream, the first in two fragments, arriving in three
  // receives.
  s = {0x2d, 0x05};
  fuzz::Input one, two;
  call(one, 3, 6, 16);
  call(two, 2, 10, 0);
  word(s, 20);
  s.insert(s.end(), one.begin(), one.begin() + 20);
  word(s, 0x80000000u | static_cast<uint32_t>(one.size() - 20));
  s.insert(s.end(), one.begin() + 20, one.end());
  word(s, 0x80000000u | static_cast<uint32_t>(two.size()));
  s.insert(s.end(), two.begin(), two.end());
  seeds.push_back(s);
  // Every procedure of both versions, with a handle and words enough for
  // any procedure's arguments.
  for (uint32_t vers : {2u, 3u}) {
    for (uint32_t proc = 0; proc < (vers == 3 ? 22u : 18u); proc++) {
      fuzz::Input p = {static_cast<uint8_t>(0x11 * proc), 0x00};
      call(p, vers, proc, 1);
      p.resize(p.size() - 4);
      if (vers == 3) word(p, 28);
      for (int i = 0; i < (vers == 3 ? 7 : 8); i++) word(p, 0x01020304u * static_cast<uint32_t>(i + 1));
      for (uint32_t w : {4u, 0x61626364u, 0u, 1u, 0x1000u, 2u, 0x2000u}) word(p, w);
      seeds.push_back(p);
    }
  }
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &in, uint32_t &r) { return fuzz::mutate(in, r, 2, 64); });
  fprintf(stderr, "nfsrv_intake_fuzz: %u inputs, %u calls parsed\n", rounds, parsed);
  return 0;
}
#endif
