// Fuzz target for ISO 9660 images.
//
// Input: byte 0 picks the mount options (its low six bits are the option
// bits: norrip, gens, extatt, nojoliet, brokenjoliet, kiconv); the rest is
// the image from sector 16 on (the first 16 sectors read as zeros, sectors
// past the end too). Each input is the memory of a memory disk, mounted
// read-only from its device node and walked with the kernel's own calls
// (tests/fuzz/fs_image_fuzz.h): every directory reachable from the root
// listed with getdirentries, every entry looked up and its status taken,
// every file and symbolic link read. After the unmount every malloc type
// and every zone holds what it held before the mount.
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

#include "fs_image_fuzz.h"
#include "fuzz_replay.h"

namespace {

constexpr size_t kSkipped = 16 * 2048;
constexpr size_t kCapacity = 4u << 20;  // the memory disk's size

void run(const uint8_t *data, size_t size) {
  fsfuzz::image_env &e = fsfuzz::env(kCapacity);
  if (size < 1) return;
  static std::vector<uint8_t> image(kSkipped, 0);
  image.resize(kSkipped);
  image.insert(image.end(), data + 1, data + size);
  e.run(image.data(), image.size(), fsfuzz::image_env::flag_options(data[0] & 0x3f), MF_READ_ONLY, nullptr, data,
        size);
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
  printf("cd9660_fuzz: %zu seeds, %u mutations each; %u mounted, %u directories listed, %u entries, %u files read\n",
         all.size(), rounds, fsfuzz::seen.mounted, fsfuzz::seen.dirs, fsfuzz::seen.entries, fsfuzz::seen.files);
  return 0;
}
#endif
