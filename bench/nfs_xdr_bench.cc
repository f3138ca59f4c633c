// The NFS client's XDR routines beside memcpy: a version-3 READ reply of
// 32 KiB is built as a server's reply arrives (the RPC reply header, the
// status, post-operation attributes, count, end-of-file flag and the data
// in 2 KiB clusters, through nfsm_build_xx and nfsm_uiotombuf) and then
// dissected as the client reads it (the header through nfsm_rpcreply, the
// items through nfsm_dissect_xx and nfsm_adv_xx, the data copied out by
// nfsm_mbuftouio), and the chain freed. The baseline copies the same
// reply's header and data into one flat buffer and the data out again:
// the two copies that building and reading any reply costs at least. Both
// are timed by the wall clock; the data read back is checked once.

#include <cstring>
#include <vector>

#include "../tests/mbuf/mbuf_zones.h"
#include "bench_support.h"
#include "nfs/nfs_common.h"
#include "sys/mbuf.h"
#include "sys/uio.h"

namespace {

constexpr int kData = 32768, kAttrs = 84;
// xid, direction, accepted, verifier flavour and length, success, status,
// attributes follow, the attributes, count, end of file, data length.
constexpr int kHeader = 11 * 4 + kAttrs;

void start() {
  static bool started;
  if (started) return;
  started = true;
  mbuf_zones_start();
}

struct buffers {
  std::vector<uint8_t> data = std::vector<uint8_t>(kData), out = std::vector<uint8_t>(kData);
  buffers() {
    for (int i = 0; i < kData; i++) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + (i >> 8));
  }
};

void put(uint8_t *p, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    txdr_put(p, w);
    p += 4;
  }
}

// One reply built and read back: 0, or the step that failed.
int kernel_round(buffers &b) {
  struct mbuf *top = m_getclust(M_WAITOK, MT_DATA, M_PKTHDR);
  top->m_len = 0;
  struct nfsm_bcursor bc = {top, mtod(top, uint8_t *)};
  auto *hp = static_cast<uint8_t *>(nfsm_build_xx(9 * 4, &bc));
  put(hp, {0x1234u, 1, 0, 0, 0, 0, 0, 1, 1});  // ..., status NFS_OK, attributes follow, type VREG
  bzero(nfsm_build_xx(kAttrs - 4, &bc), kAttrs - 4);
  put(static_cast<uint8_t *>(nfsm_build_xx(3 * 4, &bc)), {kData, 0, kData});
  struct iovec iov = {b.data.data(), kData};
  struct uio u = {&iov, 1, 0, kData, SEG_SYS, DIR_WRITE, nullptr};
  if (nfsm_uiotombuf(&u, &bc, kData) != 0) {
    m_freem(top);
    return 1;
  }
  top->m_pkthdr.len = kHeader + kData;

  struct nfsm_dcursor d = {top, mtod(top, uint8_t *)};
  int error = 0;
  if (nfsm_dissect_xx(8, &d) == nullptr || nfsm_rpcreply(&d) != 0) error = 2;
  auto *tl = error != 0 ? nullptr : static_cast<uint8_t *>(nfsm_dissect_xx(2 * 4, &d));
  if (tl == nullptr || fxdr_get(tl) != 0 || fxdr_get(tl + 4) != 1) error = error != 0 ? error : 3;
  if (error == 0 && nfsm_adv_xx(kAttrs, &d) != 0) error = 4;
  tl = error != 0 ? nullptr : static_cast<uint8_t *>(nfsm_dissect_xx(2 * 4, &d));
  int len = 0;
  if (tl == nullptr || nfsm_strsiz_xx(&len, kData, &d) != 0) error = error != 0 ? error : 5;
  struct iovec oiov = {b.out.data(), kData};
  struct uio o = {&oiov, 1, 0, kData, SEG_SYS, DIR_READ, nullptr};
  if (error == 0 && nfsm_mbuftouio(&d, &o, len) != 0) error = 6;
  m_freem(top);
  return error;
}

void BM_ReadReply(benchmark::State &st, bool kernel) {
  start();
  buffers b;
  std::vector<uint8_t> flat(kHeader + kData);
  if (kernel) {
    if (int e = kernel_round(b); e != 0 || b.out != b.data) {
      st.SkipWithError(e != 0 ? "the reply did not decode" : "the data read back differ");
      return;
    }
  }
  for (auto _ : st) {
    if (kernel) {
      if (kernel_round(b) != 0) {
        st.SkipWithError("the reply did not decode");
        return;
      }
    } else {
      put(flat.data(), {0x1234u, 1, 0, 0, 0, 0, 0, 1, 1});
      memset(flat.data() + 36, 0, kAttrs - 4);
      put(flat.data() + 32 + kAttrs, {kData, 0, kData});
      memcpy(flat.data() + kHeader, b.data.data(), kData);
      benchmark::ClobberMemory();
      memcpy(b.out.data(), flat.data() + kHeader, kData);
    }
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kData);
}

BENCHMARK_CAPTURE(BM_ReadReply, kernel, true)->Name("read_reply_32k/kernel")->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadReply, memcpy, false)->Name("read_reply_32k/memcpy")->UseRealTime();

}  // namespace

HALVERN_BENCH_MAIN()
