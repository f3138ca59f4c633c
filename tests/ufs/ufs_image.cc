/*
 * Builds UFS images by running host tools through the shell and hands them to tests as byte
 * vectors, so a test can alter one in memory before mounting or checking it. The source tree and
 * the temporary directory are made on first use and kept for the whole process. Image files live
 * there only for the length of one call, under names that later calls reuse, so calls must not
 * overlap.
 */
#include "ufs_image.h"
#include "support/host_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace ufstest {

namespace {

std::string tmpdir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/ufs_test.XXXXXX";
    const char *d = mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  return dir;
}

// Output is drained to the end before pclose, so the child cannot block on a full pipe. A failed
// popen or a death by signal gives -1 instead of an exit status.
std::pair<int, std::string> run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::vector<uint8_t> read_file(const std::string &path) {
  return hostfile::read(path);
}

}  // namespace

bool have_makefs() { return std::system("command -v makefs >/dev/null 2>&1") == 0; }

const std::string &source_tree() {
  static std::string tree = [] {
    std::string t = tmpdir() + "/tree";
    // The edge links sit on both sides of the length that fits in an inode's 15 block pointers: 60
    // bytes with UFS1's 4-byte pointers, 120 with UFS2's 8-byte ones. A failed step makes the
    // tree's path empty.
    std::string cmd = "rm -rf " + t + " && mkdir -p " + t + "/dir/sub " + t + "/empty && cd " + t +
                      " && printf hello > small && ln -s small short && ln -s " + std::string(150, 'L') +
                      " long && ln -s " + std::string(59, 's') + " edge59 && ln -s " + std::string(60, 's') +
                      " edge60 && ln -s " + std::string(119, 'u') + " edge119 && ln -s " + std::string(120, 'u') +
                      " edge120";
    if (std::system(cmd.c_str()) != 0) return std::string();
    // Bytes that tell every offset apart, across the direct and the first
    // indirect blocks, and a tail that ends inside a fragment.
    std::string big;
    // Whole 4-byte counters overshoot to 300080 bytes, and the resize trims them to 300077, 45
    // bytes into a 512-byte fragment.
    for (uint32_t i = 0; big.size() < 300000 + 77; ++i) big.append(reinterpret_cast<const char *>(&i), 4);
    big.resize(300077);
    write_file(t + "/dir/big", big);
    for (int i = 0; i < 40; ++i) write_file(t + "/dir/sub/file" + std::to_string(i), std::string(i * 37, 'a' + i % 26));
    // A sparse file: holes before, between and after its data.
    std::string cmd2 = "cd " + t + " && truncate -s 200000 sparse && printf data | dd of=sparse bs=1 seek=100000 "
                       "conv=notrunc 2>/dev/null";
    // Without conv=notrunc, dd would cut the file to 100004 bytes and lose the hole after the
    // data.
    if (std::system(cmd2.c_str()) != 0) return std::string();
    return t;
  }();
  return tree;
}

// The file name holds only the version and block size, so a stale image of the same pair is
// removed first. Reading the bytes back before the unlink leaves the caller the only copy.
std::vector<uint8_t> makefs(int version, int bsize, int fsize, int kib, const std::string &tree, int freefiles) {
  std::string img = tmpdir() + "/u" + std::to_string(version) + "_" + std::to_string(bsize) + ".img";
  std::string cmd = "rm -f " + img + " && makefs -t ffs -o version=" + std::to_string(version) +
                    ",bsize=" + std::to_string(bsize) + ",fsize=" + std::to_string(fsize) + " -s " +
                    std::to_string(kib) + "k " + (freefiles > 0 ? "-f " + std::to_string(freefiles) + " " : "") + img + " " + tree + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  auto bytes = read_file(img);
  unlink(img.c_str());
  return bytes;
}

bool set_flagword(std::vector<uint8_t> &image, int32_t bit, bool on) {
  // The flag word and the magic number sit at fixed offsets of the
  // superblock, which makefs writes at 8192 in both variants.
  constexpr size_t kSuperblock = 8192, kFlagWord = 1312, kMagic = 1372;
  // 1376 is the end of the 4-byte magic number at 1372, the furthest field touched here.
  if (image.size() < kSuperblock + 1376) return false;
  int32_t magic, flags;
  memcpy(&magic, image.data() + kSuperblock + kMagic, 4);
  if (magic != 0x011954 && magic != 0x19540119) return false;
  memcpy(&flags, image.data() + kSuperblock + kFlagWord, 4);
  flags = on ? (flags | bit) : (flags & ~bit);
  memcpy(image.data() + kSuperblock + kFlagWord, &flags, 4);
  return true;
}

bool set_softdep(std::vector<uint8_t> &image, bool on) { return set_flagword(image, 0x02, on); }

std::pair<int, std::string> check(const std::vector<uint8_t> &image, const std::string &args) {
  std::string img = tmpdir() + "/check.img";
  {
    // The inner scope closes the stream, which flushes the image to disk before the checker opens
    // it.
    std::ofstream f(img, std::ios::binary);
    f.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
  }
  // The system's interpreter when there is one: a version manager's shim
  // costs more than the check of a small image.
  static const std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  auto r = run(py + " " + UFS_CHECK_PY + " " + args + " " + img + " 2>&1");
  unlink(img.c_str());
  return r;
}

}  // namespace ufstest
