// Fuzz target for UFS images.
//
// Input: the volume from byte 0 on (bytes past the end read as zeros). Each
// input is the memory of a memory disk, mounted from its device node and
// walked with the kernel's own calls (tests/fuzz/fs_image_fuzz.h): every
// directory reachable from the root listed, every entry looked up and its
// status taken, every file and symbolic link read. With bit 0 of byte 0 (in
// the boot area, which the file system does not read) set, a volume whose
// directories that walk found sound is then mounted read-write: the walk
// also creates, writes, truncates, renames and removes files and
// directories, and the unmount writes the volume back.
// After the unmount every malloc type and every zone holds what it held
// before the mount.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeds (UFS1 and UFS2 images makefs writes, each read-only and
// read-write, and the corpus directory) and a fixed number of seeded
// mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs_image_fuzz.h"
#include "kernel_threads.h"
#include "fuzz_replay.h"
#include "ufs/ufs/inode.h"

namespace {

constexpr size_t kCapacity = 4u << 20;  // the memory disk's size

constexpr uint8_t kReadWrite = 0x01;  // of byte 0

// What the kernel prints of a damaged directory on a read-only mount.
bool damaged_directory(const std::string &said) {
  for (const char *what : {"bad dir ino", "First bad\n", "Second bad\n"})
    if (said.find(what) != std::string::npos) return true;
  return false;
}

void run(const uint8_t *data, size_t size) {
  fsfuzz::image_env &e = fsfuzz::env(kCapacity);
  e.run(data, size, {}, MF_READ_ONLY, &ufs_vfsconf, data, size);
  if (size == 0 || !(data[0] & kReadWrite)) return;
  // A read-write mount panics on a damaged directory, as it must; the
  // read-only walk has just searched every directory it reached (each for
  // a name it does not hold, too) and said so, and such a volume is not
  // mounted read-write. Damage to the maps, which no read-only walk sees,
  // ends the process without a finding (fs_image_fuzz.h).
  if (damaged_directory(take_kout())) return;
  e.run(data, size, {}, 0, &ufs_vfsconf, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

// Small volumes of both variants with a file of direct and indirect
// blocks, a directory and short and long symbolic links.
std::vector<std::vector<uint8_t>> makefs_seeds() {
  std::vector<std::vector<uint8_t>> out;
  if (std::system("command -v makefs >/dev/null") != 0) return out;
  char tmpl[] = "/tmp/ufs_image_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return out;
  std::string dir = tmpl;
  std::string tree = "mkdir -p " + dir + "/t/d/e && echo hi > " + dir + "/t/a && ln -s a " + dir +
                     "/t/l && ln -s " + std::string(130, 'y') + " " + dir + "/t/d/long && head -c 70000 /dev/zero | tr '\\0' x > " +
                     dir + "/t/d/f";
  if (std::system(tree.c_str()) != 0) return out;
  for (int version : {1, 2}) {
    std::string img = dir + "/u.img";
    std::string cmd = "rm -f " + img + " && makefs -t ffs -o version=" + std::to_string(version) +
                      ",bsize=4096,fsize=512 -s 384k " + img + " " + dir + "/t >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) continue;
    auto bytes = fuzz::read_file(img);
    if (bytes.empty()) continue;
    out.push_back(bytes);
    bytes[0] |= kReadWrite;  // the same volume mounted read-write
    out.push_back(bytes);
  }
  std::system(("rm -rf " + dir).c_str());
  return out;
}

// Mutations aimed at the superblock, the group block, the inodes and the
// first directories: a few bytes changed, most of them in the first 64 KiB.
// The mutations are mounted read-only: read-write, one may stop the kernel
// on a damaged map, which only the libFuzzer build tells from a finding.
std::vector<uint8_t> mutate(std::vector<uint8_t> s, uint32_t &x) {
  std::vector<uint8_t> m = fuzz::mutate_image(std::move(s), x, 65536);
  if (!m.empty()) m[0] &= static_cast<uint8_t>(~kReadWrite);
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  // ufs_image_fuzz [mutations per seed] [corpus directory] [--write]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  auto all = makefs_seeds();
  if (argc > 3 && std::string(argv[3]) == "--write") fuzz::write_seeds(argv[2], all);
  if (argc > 2) fuzz::read_corpus(argv[2], all, true);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, mutate);
  printf("ufs_image_fuzz: %zu seeds, %u mutations each; %u mounted, %u directories listed, %u entries, %u files "
         "read, %u changes made\n",
         all.size(), rounds, fsfuzz::seen.mounted, fsfuzz::seen.dirs, fsfuzz::seen.entries, fsfuzz::seen.files,
         fsfuzz::seen.changes);
  return 0;
}
#endif
