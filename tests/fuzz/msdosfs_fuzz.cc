// Fuzz target for FAT images.
//
// Input: byte 0 picks the naming rules (bit 0: short names only; bit 1:
// no long names at all); the rest is the volume from block 0 on (blocks
// past the end read as zeros), served as a device vnode through the buffer
// cache. Each input's volume record is built (boot sector, FSInfo, in-use
// map), and every directory reachable from the root (at most 64 of them)
// is walked the way lookup and listing walk it: chains mapped cluster by
// cluster, long names gathered and compared, short names converted, and the
// emptiness and long-name checks run. Everything taken from the allocator
// must come back. Each block read is a buffer of exactly its size on the
// host heap (the buffer calls are wrapped), so a read past it is caught.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeds (images mkfs.fat and mtools write, and the corpus
// directory) and a fixed number of seeded mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/msdosfs/denode.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "sys/buf.h"

namespace {

const uint8_t *image;
size_t image_size;

}  // namespace

extern "C" int __wrap_bread(struct vnode *, int64_t blkno, int size, struct ucred *, struct buf **bpp) {
  auto *bp = static_cast<struct buf *>(calloc(1, sizeof(struct buf)));
  bp->b_data = static_cast<char *>(malloc(size_t(size)));
  bp->b_bcount = size;
  for (int i = 0; i < size; i++) {
    int64_t at = blkno * DEV_BSIZE + i;
    bp->b_data[i] = at >= 0 && at < int64_t(image_size) ? char(image[at]) : 0;
  }
  *bpp = bp;
  return 0;
}
extern "C" void __wrap_brelse(struct buf *bp) {
  if (bp == nullptr) return;
  free(bp->b_data);
  free(bp);
}

namespace {

constexpr size_t kMaxDirs = 64;
constexpr uint32_t kMaxClusters = 256;  // per directory

msdosfs_node dir_node(msdosfs_volume *pmp, uint32_t start) {
  msdosfs_node n = {};
  n.de_pmp = pmp;
  n.de_Attributes = ATTR_DIRECTORY;
  n.de_StartCluster = start;
  fc_purge(&n, 0);
  if (start == MSDOSFSROOT) {
    n.de_FileSize = pmp->pm_rootdirsize * DEV_BSIZE;
  } else {
    uint32_t count = 0;
    if (pcbmap(&n, 0xffff, nullptr, &count, nullptr) == E2BIG) n.de_FileSize = count << pmp->pm_cnshift;
  }
  return n;
}

void visit_entry(msdosfs_volume *pmp, const struct direntry *e, int *chksum, std::vector<uint32_t> &dirs) {
  if (e->deAttributes == ATTR_WIN95) {
    if ((pmp->pm_flags & MSDOSFS_SHORTNAME) == 0)
      *chksum = win2unixfn(const_cast<struct winentry *>(reinterpret_cast<const struct winentry *>(e)), *chksum, pmp);
    return;
  }
  if (e->deAttributes & ATTR_VOLUME) {
    mbnambuf_init();
    *chksum = -1;
    return;
  }
  uint8_t name[WIN_MAXLEN + 1];
  int len = dos2unixfn(e->deName, name, e->deLowerCase, pmp);
  // The comparison a lookup of the listed name makes, then the name's own
  // short form and slots.
  (void)winChkName(name, len, *chksum, pmp);
  *chksum = -1;
  uint8_t dosname[12];
  int kind = unix2dosfn(name, dosname, len, 1, pmp);
  if (kind >= 2) {
    struct winentry slot;
    for (int cnt = 1; cnt <= WIN_MAXSLOTS && unix2winfn(name, len, &slot, cnt, winChksum(dosname), pmp); cnt++) {
    }
  }
  struct timespec ts;
  dos2unixtime(getushort(e->deMDate), getushort(e->deMTime), e->deCHundredth, &ts);
  if ((e->deAttributes & ATTR_DIRECTORY) && e->deName[0] != '.' && dirs.size() < kMaxDirs)
    dirs.push_back(de_entry_cluster(pmp, e));
}

void walk(msdosfs_volume *pmp) {
  std::vector<uint32_t> dirs = {FAT32(pmp) ? pmp->pm_rootdirblk : MSDOSFSROOT};
  for (size_t i = 0; i < dirs.size(); i++) {
    msdosfs_node dir = dir_node(pmp, dirs[i]);
    int chksum = -1;
    mbnambuf_init();
    bool end = false;
    for (uint32_t cn = 0; cn < kMaxClusters && !end; cn++) {
      int64_t bn;
      int blsize;
      if (pcbmap(&dir, cn, &bn, nullptr, &blsize) != 0) break;
      struct buf *bp;
      if (bread(pmp->pm_devvp, bn, blsize, nullptr, &bp) != 0) {
        brelse(bp);
        break;
      }
      auto *entries = reinterpret_cast<const struct direntry *>(bp->b_data);
      for (int k = 0; k < blsize / 32 && !end; k++) {
        if (entries[k].deName[0] == SLOT_EMPTY) end = true;
        else if (entries[k].deName[0] == SLOT_DELETED) chksum = -1;
        else visit_entry(pmp, &entries[k], &chksum, dirs);
      }
      brelse(bp);
    }
    (void)dosdirempty(&dir);
    (void)findwin95(&dir);
  }
  // The allocator's view of the map the FAT gave.
  (void)chainlength(pmp, CLUST_FIRST, pmp->pm_maxcluster);
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  image = data + 1;
  image_size = size - 1;
  struct vnode devvp = {};  // its buffers are the wrapped ones
  msdosfs_volume *pmp = nullptr;
  if (msdosfs_read_volume(&devvp, &pmp) == 0) {
    if (data[0] & 1) pmp->pm_flags |= MSDOSFS_SHORTNAME;
    if (data[0] & 2) pmp->pm_flags |= MSDOSFS_NOWIN95 | MSDOSFS_SHORTNAME;
    pmp->pm_flags |= MSDOSFS_RONLY;
    walk(pmp);
    msdosfs_free_volume(pmp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

constexpr size_t kSeedBytes = 64 * 1024;

// Small volumes of each FAT type with a few files, directories and long
// names, as mkfs.fat and mtools write them.
std::vector<std::vector<uint8_t>> mkfs_seeds() {
  std::vector<std::vector<uint8_t>> out;
  if (std::system("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null") != 0) return out;
  char tmpl[] = "/tmp/msdosfs_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return out;
  std::string dir = tmpl;
  const char *kinds[][2] = {{"-F 12", "360"}, {"-F 16 -s 1", "2200"}, {"-F 32 -s 1", "1024"}};
  for (const auto &k : kinds) {
    std::string img = dir + "/f.img";
    std::string cmd = "rm -f " + img + " && mkfs.fat -C " + k[0] + " " + img + " " + k[1] +
                      " >/dev/null 2>&1 && export MTOOLS_SKIP_CHECK=1 && echo hi > " + dir +
                      "/a && mmd -i " + img + " '::/Sub Directory' ::/S2 && mcopy -i " + img + " " + dir +
                      "/a '::/Sub Directory/a rather long file name.text' && mcopy -i " + img + " " + dir +
                      "/a ::/README.TXT && mcopy -i " + img + " " + dir + "/a ::/S2/x.y";
    if (std::system(cmd.c_str()) != 0) continue;
    auto bytes = fuzz::read_file(img);
    if (bytes.empty()) continue;
    // The metadata and the first clusters; the rest reads as zeros.
    if (bytes.size() > kSeedBytes) bytes.resize(kSeedBytes);
    std::vector<uint8_t> seed = {0};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    out.push_back(seed);
    seed[0] = 1;
    out.push_back(seed);
  }
  std::system(("rm -rf " + dir).c_str());
  return out;
}

// Mutations aimed at the boot sector, the FAT and the first directories:
// a few bytes changed, most of them in the first 16 KiB.
std::vector<uint8_t> mutate(std::vector<uint8_t> s, uint32_t &x) {
  return fuzz::mutate_image(std::move(s), x, 16384);
}

}  // namespace

int main(int argc, char **argv) {
  // msdosfs_fuzz [mutations per seed] [corpus directory] [--write]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  auto all = mkfs_seeds();
  if (argc > 3 && std::string(argv[3]) == "--write") fuzz::write_seeds(argv[2], all);
  if (argc > 2) fuzz::read_corpus(argv[2], all, true);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, mutate);
  printf("msdosfs_fuzz: %zu seeds, %u mutations each\n", all.size(), rounds);
  return 0;
}
#endif
