/*
 * Holds helpers for getting ISO 9660 data into tests. One route fills a temporary directory
 * through a callback, runs xorriso on it and reads the result back, an empty vector standing for
 * failure. The other builds single directory records in memory: both32 supplies the numeric
 * fields, and callers join entries made by susp into the su argument of dir_record. walk_dir goes
 * the opposite way and steps through the records of an image already in memory.
 */
#include "cd9660_image.h"
#include "support/host_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace isotest {

void deep_tree(const std::string &dir) {
  std::string deep = dir;
  for (const char *c : {"deep", "a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    deep += std::string("/") + c;
    mkdir(deep.c_str(), 0750);
  }
  std::ofstream(deep + "/leaf") << "leaf\n";
}

bool have_xorriso() { return std::system("xorriso -version >/dev/null 2>&1") == 0; }

std::vector<uint8_t> xorriso_image(const std::vector<std::string> &options,
                                   const std::function<void(const std::string &)> &tree) {
  char tmpl[] = "/tmp/cd9660_test.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  std::string dir = tmpl;
  std::string src = dir + "/src", out = dir + "/out.iso";
  std::system(("mkdir -p " + src).c_str());
  tree(src);
  std::string cmd = "xorriso -as mkisofs -quiet";
  for (const auto &o : options) cmd += " " + o;
  cmd += " -o " + out + " " + src + " >/dev/null 2>&1";
  std::vector<uint8_t> bytes;
  if (std::system(cmd.c_str()) == 0) {
    bytes = hostfile::read(out);
  }
  std::system(("rm -rf " + dir).c_str());
  return bytes;
}

std::vector<uint8_t> both32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24),
          uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> susp(const char sig[2], const std::vector<uint8_t> &body) {
  // The length byte counts the four header bytes too, so a body of 24 bytes gives 28, and 251
  // bytes is the most that fits.
  std::vector<uint8_t> e = {uint8_t(sig[0]), uint8_t(sig[1]), uint8_t(4 + body.size()), 1};
  e.insert(e.end(), body.begin(), body.end());
  return e;
}

std::vector<uint8_t> dir_record(uint32_t extent, uint32_t size, uint8_t flags,
                                const std::vector<uint8_t> &name,
                                const std::vector<uint8_t> &su) {
  std::vector<uint8_t> r(33, 0);
  auto e = both32(extent), s = both32(size);
  std::copy(e.begin(), e.end(), r.begin() + 2);
  std::copy(s.begin(), s.end(), r.begin() + 10);
  const uint8_t date[7] = {100, 1, 1, 0, 0, 0, 0};  // 2000-01-01 00:00 GMT
  std::copy(date, date + 7, r.begin() + 18);
  r[25] = flags;
  r[28] = 1;
  r[32] = uint8_t(name.size());
  r.insert(r.end(), name.begin(), name.end());
  // The pad makes the system-use area start at an even offset: a 5-byte name ends at 38 and needs
  // none, a 4-byte name ends at 37 and gets one.
  if (name.size() % 2 == 0) r.push_back(0);
  r.insert(r.end(), su.begin(), su.end());
  r[0] = uint8_t(r.size());
  return r;
}

void walk_dir(const Image &img, uint32_t extent, uint32_t size,
              const std::function<void(const uint8_t *rec, uint32_t addr)> &fn) {
  for (uint32_t off = 0; off < size;) {
    uint32_t addr = extent * 2048 + off;
    const uint8_t *rec = img.bytes.data() + addr;
    // A zero length ends the records of this block, so the walk resumes at the next one: from
    // offset 2000 it goes to 2048.
    if (rec[0] == 0) {
      off = (off / 2048 + 1) * 2048;
      continue;
    }
    fn(rec, addr);
    off += rec[0];
  }
}

}  // namespace isotest
