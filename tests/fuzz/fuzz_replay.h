// The replay side of the fuzz targets, for ctest: reading and writing the
// seed corpus and running every seed with a fixed number of seeded
// mutations. Under libFuzzer (IDL_FUZZ) none of this is used.
#pragma once
#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

namespace fuzz {

using Input = std::vector<uint8_t>;

// The whole file, or nothing when it cannot be opened.
inline Input read_file(const std::string &path) {
  Input b;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return b;
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return b;
}

// Writes the built-in seeds as "seed-NN" files of dir, so that a libFuzzer
// run can start from them. Exits when a file cannot be written.
inline void write_seeds(const std::string &dir, const std::vector<Input> &seeds) {
  for (size_t i = 0; i < seeds.size(); i++) {
    char path[4096];
    snprintf(path, sizeof path, "%s/seed-%02zu", dir.c_str(), i);
    FILE *f = fopen(path, "wb");
    if (!f) {
      fprintf(stderr, "fuzz: cannot write %s\n", path);
      exit(1);
    }
    fwrite(seeds[i].data(), 1, seeds[i].size(), f);
    fclose(f);
  }
}

// Appends every file of the corpus directory to out, less hidden files and,
// when the target makes its seeds itself, the "seed-NN" copies of them.
// Returns the number of files read; a missing directory reads none.
inline size_t read_corpus(const std::string &dir, std::vector<Input> &out, bool skip_seed_copies) {
  size_t n = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.') continue;
    if (skip_seed_copies && name.rfind("seed-", 0) == 0) continue;
    out.push_back(read_file(dir + "/" + name));
    n++;
  }
  closedir(d);
  return n;
}

// The xorshift generator every target's mutations draw from.
inline uint32_t next(uint32_t &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

constexpr uint32_t kSeed = 0x9E3779B9u;

// Runs each input, then rounds mutations of it; x carries the generator
// state so that a run is the same every time.
template <typename Run, typename Mutate>
void replay(const std::vector<Input> &all, uint32_t rounds, uint32_t &x, Run run, Mutate mutate) {
  for (const Input &s : all) {
    run(s.data(), s.size());
    for (uint32_t i = 0; i < rounds; i++) {
      Input m = mutate(s, x);
      run(m.data(), m.size());
    }
  }
}

// One to eight edits of a file-system image that keep its size: a byte
// replaced, a bit flipped, zeroed or set; three edits in four land in the
// first `hot` bytes, where the volume's descriptors and first directories
// are.
inline Input mutate_image(Input s, uint32_t &x, size_t hot) {
  int n = 1 + static_cast<int>(next(x) % 8);
  for (int i = 0; i < n && !s.empty(); i++) {
    size_t span = next(x) % 4 == 0 ? s.size() : std::min<size_t>(s.size(), hot);
    size_t at = next(x) % span;
    switch (next(x) % 4) {
      case 0: s[at] = static_cast<uint8_t>(next(x)); break;
      case 1: s[at] ^= static_cast<uint8_t>(1u << (next(x) % 8)); break;
      case 2: s[at] = 0; break;
      default: s[at] = 0xff; break;
    }
  }
  return s;
}

// One to four edits of s: a byte replaced, a bit flipped, a 32-bit word
// written, a byte inserted or removed. Bytes before `first` (a form byte)
// stay; half the edits land in the first `hot` bytes after it, where
// headers and counts are.
inline Input mutate(const Input &s, uint32_t &x, size_t first = 0, size_t hot = 512) {
  Input m = s;
  uint32_t edits = 1 + next(x) % 4;
  for (uint32_t e = 0; e < edits && m.size() > first; e++) {
    size_t span = m.size() - first;
    if (next(x) % 2 && span > hot) span = hot;
    size_t at = first + next(x) % span;
    switch (next(x) % 5) {
      case 0:
        m[at] = static_cast<uint8_t>(next(x));
        break;
      case 1:
        m[at] ^= static_cast<uint8_t>(1u << (next(x) % 8));
        break;
      case 2:
        if (at + 4 <= m.size()) {
          uint32_t w = next(x);
          for (int i = 0; i < 4; i++) m[at + i] = static_cast<uint8_t>(w >> (8 * i));
        }
        break;
      case 3:
        m.insert(m.begin() + static_cast<long>(at), static_cast<uint8_t>(next(x)));
        break;
      default:
        m.erase(m.begin() + static_cast<long>(at));
    }
  }
  return m;
}

// The mutation count from argv[1], or fallback.
inline uint32_t rounds_arg(int argc, char **argv, uint32_t fallback) {
  return argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)) : fallback;
}

// Runs every seed and argv[1] (or fallback) mutations of each, made by
// mutate with `first` and `hot`; returns the mutation count.
template <typename Run>
uint32_t replay_seeds(int argc, char **argv, uint32_t fallback, const std::vector<Input> &all, Run run, size_t first,
                      size_t hot) {
  const uint32_t rounds = rounds_arg(argc, argv, fallback);
  uint32_t x = kSeed;
  replay(all, rounds, x, run, [first, hot](const Input &s, uint32_t &st) { return mutate(s, st, first, hot); });
  return rounds;
}

}  // namespace fuzz
