// Fuzz target for ISO 9660 images.
//
// Input: byte 0 picks the mount options (its low six bits are the option
// bits); the rest is the image from sector 16 on (the first 16 sectors read
// as zeros, sectors past the end too), served as a device vnode through the
// buffer cache. Each input is mounted, and every
// directory reachable from the root (at most 64 of them) is walked the way
// lookup and listing walk it: each whole record gets its name, attributes
// and symbolic link read. Everything taken from the allocator must come back.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeds (images xorriso writes, and the corpus directory) and a
// fixed number of seeded mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_replay.h"

#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_node.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "isofs/cd9660/iso.h"
#include "kmem_hooks.h"
#include "isofs/mem_device.h"
#include "sys/buf.h"

namespace {

constexpr int64_t kSkipped = 16 * 2048;


void visit_record(const uint8_t *rec, uint32_t addr, cd9660_volume *imp,
                  std::vector<uint32_t> &dirs) {
  bool dir = (rec[ISO_DR_FLAGS] & ISO_FLAG_DIR) != 0;
  uint32_t number = dir ? isodirino(rec, imp) : addr;
  cd9660_node node = {};
  node.i_mnt = imp;
  cd9660_loadnode(&node, rec);
  if (imp->iso_ftype == CD9660_FT_RRIP) {
    char name[RRIP_NAME_MAX];
    char link[RRIP_LINK_MAX];
    uint16_t len;
    cd9660_rrip_getname(rec, name, &len, &number, imp);
    cd9660_rrip_getsymname(rec, link, &len, imp);
  } else {
    char name[2 + 2 * 255];
    uint16_t len;
    isofntrans(rec + ISO_DR_NAME, rec[ISO_DR_NAMELEN], name, &len, 0,
               rec[ISO_DR_FLAGS] & ISO_FLAG_ASSOC, imp->joliet_level, imp->im_flags, nullptr);
    isofncmp("readme;1", 8, rec + ISO_DR_NAME, rec[ISO_DR_NAMELEN], imp->joliet_level,
             imp->im_flags, nullptr, nullptr);
  }
  if (dir && dirs.size() < 64) dirs.push_back(number >> imp->im_bshift);
}

void walk(cd9660_volume *imp) {
  std::vector<uint32_t> dirs = {uint32_t(imp->root_extent)};
  for (size_t i = 0; i < dirs.size(); i++) {
    uint32_t size = 0;
    for (uint32_t off = 0, lbn = dirs[i]; off < (size != 0 ? size : 1) && off < 8 * 65536;) {
      int64_t blk = int64_t(lbn) + (off >> imp->im_bshift);
      if (blk >= imp->volume_space_size) break;
      struct buf *bp;
      if (cd9660_lblkread(imp, blk, &bp) != 0) break;
      auto *data = reinterpret_cast<const uint8_t *>(bp->b_data);
      int inblk = int(off & uint32_t(imp->im_bmask));
      if (off == 0) size = iso_le32(data + ISO_DR_SIZE);
      while (inblk < imp->logical_block_size) {
        const uint8_t *rec = data + inblk;
        if (rec[0] == 0) break;
        if (!iso_record_fits(rec, imp->logical_block_size - inblk)) {
          inblk = imp->logical_block_size;
          size = 0;
          break;
        }
        uint32_t addr = uint32_t(blk << imp->im_bshift) + uint32_t(inblk);
        visit_record(rec, addr, imp, dirs);
        inblk += rec[0];
      }
      cd9660_brelse(bp, false);
      off = (off & ~uint32_t(imp->im_bmask)) + uint32_t(imp->logical_block_size);
      if (size == 0) break;
    }
  }
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const uint8_t *image = data + 1;
  size_t isize = size - 1;
  struct vnode *devvp = mem_device([image, isize](int64_t off, uint8_t *dst, size_t len) {
    memset(dst, 0, len);
    int64_t from = off - kSkipped;
    for (size_t i = 0; i < len; i++) {
      int64_t at = from + int64_t(i);
      if (at >= 0 && at < int64_t(isize)) dst[i] = image[at];
    }
  });
  iso_mount_args args = {data[0] & 0x3f, 0, "a", "b"};
  cd9660_volume *imp = nullptr;
  if (iso_read_volume(devvp, &args, &imp) == 0) {
    walk(imp);
    iso_free_volume(imp);
  }
  mem_device_flush(devvp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

// Images of a small tree as xorriso writes them, from sector 16 on.
std::vector<std::vector<uint8_t>> xorriso_seeds() {
  std::vector<std::vector<uint8_t>> out;
  if (std::system("xorriso -version >/dev/null 2>&1") != 0) return out;
  char tmpl[] = "/tmp/cd9660_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return out;
  std::string dir = tmpl;
  std::string tree = "mkdir -p " + dir + "/s/d/e/f/g/h/i/j/k/l && echo hi > " + dir +
                     "/s/A.TXT && ln -s /x/y " + dir + "/s/d/l";
  std::system(tree.c_str());
  const char *kinds[] = {"-R -J -rr_reloc_dir rr_moved", "", "-J"};
  for (const char *k : kinds) {
    std::string cmd = std::string("xorriso -as mkisofs -quiet -no-pad ") + k + " -o " + dir +
                      "/i.iso " + dir + "/s >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) continue;
    auto img = fuzz::read_file(dir + "/i.iso");
    if (img.size() <= size_t(kSkipped)) continue;
    std::vector<uint8_t> seed = {0};
    seed.insert(seed.end(), img.begin() + kSkipped, img.end());
    out.push_back(seed);
    seed[0] = 0x01;  // norrip
    out.push_back(seed);
  }
  std::system(("rm -rf " + dir).c_str());
  return out;
}

// Mutations aimed at the descriptors and the directory records: a few bytes
// changed, most of them in the first sectors.
std::vector<uint8_t> mutate(std::vector<uint8_t> s, uint32_t &x) {
  return fuzz::mutate_image(std::move(s), x, 20 * 2048);
}

}  // namespace

int main(int argc, char **argv) {
  // cd9660_fuzz [mutations per seed] [corpus directory] [--write]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  auto all = xorriso_seeds();
  if (argc > 3 && std::string(argv[3]) == "--write") fuzz::write_seeds(argv[2], all);
  if (argc > 2) fuzz::read_corpus(argv[2], all, true);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, mutate);
  printf("cd9660_fuzz: %zu seeds, %u mutations each\n", all.size(), rounds);
  return 0;
}
#endif
