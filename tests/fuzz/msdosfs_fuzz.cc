// Fuzz target for FAT images.
//
// Input: byte 0 picks the mount: bit 0 short names only ("shortname"),
// bit 1 no long names at all (no "win95"), bit 2 long names always
// ("longname"), bit 3 read-only; the rest is the volume from block 0 on
// (blocks past the end read as zeros). Each input is the memory of a memory
// disk, mounted from its device node and walked with the kernel's own calls
// (tests/fuzz/fs_image_fuzz.h): every directory reachable from the root
// listed with getdirentries, every entry looked up and its status taken,
// every file read; on a writable mount a file is then created, written and
// cut, a found file grown, renamed and another removed, a directory made
// and a found one moved into it, and all of it listed, synced and
// unmounted. After the unmount every malloc type and every zone holds what
// it held before the mount.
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

#include "fs/msdosfs/msdosfsmount.h"
#include "fs_image_fuzz.h"
#include "fuzz_replay.h"

namespace {

constexpr size_t kCapacity = 4u << 20;  // the memory disk's size

void run(const uint8_t *data, size_t size) {
  fsfuzz::image_env &e = fsfuzz::env(kCapacity);
  if (size < 1) return;
  fsfuzz::image_env::Options opts;
  if (data[0] & 1) opts.push_back({"shortname", ""});
  if ((data[0] & 2) == 0) opts.push_back({"win95", ""});
  if (data[0] & 4) opts.push_back({"longname", ""});
  e.run(data + 1, size - 1, opts, (data[0] & 8) ? MF_READ_ONLY : 0, &msdosfs_vfsconf, data, size);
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
  printf("msdosfs_fuzz: %zu seeds, %u mutations each; %u mounted, %u directories listed, %u entries, %u files read, "
         "%u changes made\n",
         all.size(), rounds, fsfuzz::seen.mounted, fsfuzz::seen.dirs, fsfuzz::seen.entries, fsfuzz::seen.files,
         fsfuzz::seen.changes);
  return 0;
}
#endif
