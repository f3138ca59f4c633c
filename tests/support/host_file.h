// Whole files of the host, read a block at a time: tests read images of
// megabytes, which a character iterator in unoptimised test code reads for
// seconds.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace hostfile {

// The bytes of the file at `path`; empty when it cannot be opened.
template <typename T = uint8_t>
std::vector<T> read(const std::string &path) {
  static_assert(sizeof(T) == 1, "a vector of bytes");
  std::vector<T> out;
  std::ifstream f(path, std::ios::binary);
  char block[65536];
  while (f) {
    f.read(block, sizeof block);
    out.insert(out.end(), block, block + f.gcount());
  }
  return out;
}

inline std::string read_text(const std::string &path) {
  std::vector<char> v = read<char>(path);
  return std::string(v.begin(), v.end());
}

}  // namespace hostfile
