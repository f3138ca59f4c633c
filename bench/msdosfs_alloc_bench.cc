// FAT cluster allocation on a fragmented volume: clusteralloc, which scans
// the in-use map a 32-bit word at a time, beside a scan of the same map one
// bit at a time with the same rule (the first free run long enough from a
// random place, else the longest). The FAT itself lives in host memory: the
// buffer calls of the FAT code are wrapped.
#include <random>
#include <vector>

#include "bench_support.h"
#include "fs/msdosfs/denode.h"
#include "sys/buf.h"

namespace {

constexpr uint32_t kClusters = 1u << 20;  // a 512 MiB volume of 512-byte clusters
constexpr uint32_t kWanted = 16;

std::vector<uint8_t> fat_bytes;
struct buf fake_buf;

}  // namespace

// The FAT's blocks are views into fat_bytes; writes cost nothing.
extern "C" int __wrap_bread(struct vnode *, int64_t blkno, int size, struct ucred *, struct buf **bpp) {
  fake_buf.b_data = reinterpret_cast<char *>(fat_bytes.data() + blkno * DEV_BSIZE);
  fake_buf.b_bcount = size;
  *bpp = &fake_buf;
  return 0;
}
extern "C" void __wrap_brelse(struct buf *) {}
extern "C" void __wrap_bdwrite(struct buf *) {}
extern "C" int __wrap_bwrite(struct buf *) { return 0; }

namespace {

struct fixture {
  msdosfs_volume vol = {};
  std::vector<uint32_t> map;
  std::mt19937 rng{42};

  fixture() {
    uint32_t max = static_cast<uint32_t>(bench::scaled(kClusters));
    if (max < 1024) max = 1024;
    vol.pm_maxcluster = max;
    vol.pm_fatmask = FAT32_MASK;
    vol.pm_fatmult = 4;
    vol.pm_fatdiv = 1;
    vol.pm_fatblocksize = 4096;
    vol.pm_fatblocksec = 8;
    vol.pm_FATsecs = (max + 2) * 4 / DEV_BSIZE + 8;
    vol.pm_fatblk = 0;
    vol.pm_FATs = 1;
    vol.pm_devvp = reinterpret_cast<struct vnode *>(&fake_buf);  // never dereferenced
    fat_bytes.assign(size_t(vol.pm_FATsecs) * DEV_BSIZE, 0);
    // Fragmented: free runs of 1 to 12 clusters between used runs. No run
    // meets a request of 16, so both scans cover the whole map and end
    // with the longest run: the allocator's worst case.
    map.assign((max + 32) / 32, ~0u);
    std::uniform_int_distribution<uint32_t> freelen(1, 12), usedlen(1, 40);
    vol.pm_freeclustercount = 0;
    for (uint32_t cn = 2; cn <= max;) {
      uint32_t f = freelen(rng);
      for (uint32_t i = 0; i < f && cn <= max; i++, cn++) {
        map[cn / 32] &= ~(1u << (cn % 32));
        vol.pm_freeclustercount++;
      }
      cn += usedlen(rng);
    }
    vol.pm_inusemap = map.data();
  }
  void give_back(uint32_t cn, uint32_t got) {
    for (uint32_t i = cn; i < cn + got; i++) map[i / 32] &= ~(1u << (i % 32));
    vol.pm_freeclustercount += got;
  }
};

fixture &fx() {
  static fixture f;
  return f;
}

bool used(const fixture &f, uint32_t cn) { return (f.map[cn / 32] >> (cn % 32)) & 1; }

// One bit at a time: the run at cn, at most `count` long.
uint32_t run_at(const fixture &f, uint32_t cn, uint32_t count) {
  uint32_t len = 0;
  while (len < count && cn + len <= f.vol.pm_maxcluster && !used(f, cn + len)) len++;
  return len;
}

void alloc_kernel(benchmark::State &state) {
  fixture &f = fx();
  for (auto _ : state) {
    uint32_t cn, got;
    if (clusteralloc(&f.vol, 0, kWanted, CLUST_EOFE, &cn, &got) != 0) state.SkipWithError("no space");
    benchmark::DoNotOptimize(cn);
    f.give_back(cn, got);
  }
}
BENCHMARK(alloc_kernel)->Name("clusteralloc/kernel");

void alloc_bitwise(benchmark::State &state) {
  fixture &f = fx();
  uint32_t max = f.vol.pm_maxcluster;
  for (auto _ : state) {
    uint32_t start = f.rng() % (max + 1), best = 0, bestlen = 0, found = 0;
    bool done = false;
    for (int pass = 0; pass < 2 && !done; pass++) {
      uint32_t from = pass == 0 ? start : 0, to = pass == 0 ? max + 1 : start;
      for (uint32_t cn = from; cn < to; cn++) {
        if (used(f, cn)) continue;
        uint32_t l = run_at(f, cn, kWanted);
        if (l >= kWanted) {
          found = cn;
          done = true;
          break;
        }
        if (l > bestlen) {
          best = cn;
          bestlen = l;
        }
        cn += l;
      }
    }
    benchmark::DoNotOptimize(done ? found : best);
  }
}
BENCHMARK(alloc_bitwise)->Name("clusteralloc/bit_at_a_time");

}  // namespace

int main(int argc, char **argv) { return bench::run(argc, argv); }
