#pragma once
// ISO 9660 images for tests: made by xorriso from a small tree, or built
// byte by byte where xorriso cannot write what a case needs.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "isofs/cd9660/iso.h"

namespace isotest {

struct Image {
  std::vector<uint8_t> bytes;
  uint8_t *sector(int64_t s) { return bytes.data() + s * 2048; }
  const uint8_t *sector(int64_t s) const { return bytes.data() + s * 2048; }
};

// A directory under a fresh temporary directory: tree(dir) fills it, then
// xorriso writes it with the given options. Empty when xorriso fails.
std::vector<uint8_t> xorriso_image(const std::vector<std::string> &options,
                                   const std::function<void(const std::string &)> &tree);
bool have_xorriso();
// Below dir (which exists): deep/a/b/c/d/e/f/g/h/i, mode 0750, ten levels
// that xorriso relocates, and a file "leaf" ("leaf\n") at the bottom.
void deep_tree(const std::string &dir);

// One directory record, laid out as ECMA-119 says; su is its system-use area.
std::vector<uint8_t> dir_record(uint32_t extent, uint32_t size, uint8_t flags,
                                const std::vector<uint8_t> &name,
                                const std::vector<uint8_t> &su = {});
// A SUSP entry: signature, length, version 1, body.
std::vector<uint8_t> susp(const char sig[2], const std::vector<uint8_t> &body);
// Both-endian 32-bit field.
std::vector<uint8_t> both32(uint32_t v);

// Walks the records of a directory's data (extent in 2048-byte blocks):
// each record with its byte address on the volume.
void walk_dir(const Image &img, uint32_t extent, uint32_t size,
              const std::function<void(const uint8_t *rec, uint32_t addr)> &fn);

}  // namespace isotest
