// diskcheck: reads the first SCSI disk through /dev/da0 and writes to it.
//
// It reads the whole disk in 16 KiB pieces and prints its size and the
// 32-bit FNV-1a hash of its bytes, for whoever made the disk to compare;
// then it writes 8192 bytes ('A' + i % 23 at offset i) after the first
// 64 KiB, reads them back through a new open and says whether they came
// back equal. It exits 0 when every step worked, and otherwise with the
// code of the step that failed.

#include "sys.h"

namespace {

constexpr int kOpenFailed = 1, kReadFailed = 2, kWriteFailed = 3, kReadBack = 4;
constexpr size_t kPiece = 16384, kSkip = 65536, kPattern = 8192;

char piece[kPiece];

[[noreturn]] void fail(int code, const char *what) {
  char num[12];
  u::say("diskcheck: ", what, ": error ", u::decimal(errno, num), "\n");
  _exit(code);
}

char pattern_byte(size_t i) { return static_cast<char>('A' + i % 23); }

char *hex(uint32_t v, char *buf) {
  const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) buf[i] = digits[(v >> (28 - 4 * i)) & 0xf];
  buf[8] = '\0';
  return buf;
}

// Reads exactly len bytes into piece.
void read_piece(int fd, size_t len) {
  size_t got = 0;
  while (got < len) {
    int n = read(fd, piece + got, len - got);
    if (n <= 0) fail(kReadFailed, "read of /dev/da0 failed");
    got += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int, char **, char **) {
  char num[12], num2[12], h[9];
  int fd = open("/dev/da0", u::kRdonly, 0);
  if (fd < 0) fail(kOpenFailed, "cannot open /dev/da0");
  uint32_t hash = 2166136261u;
  uint32_t total = 0;
  for (int n; (n = read(fd, piece, sizeof piece)) > 0;) {
    for (int i = 0; i < n; i++) hash = (hash ^ static_cast<uint8_t>(piece[i])) * 16777619u;
    total += static_cast<uint32_t>(n);
  }
  close(fd);
  u::say("diskcheck: /dev/da0: ", u::decimal(static_cast<int>(total), num), " bytes, fnv1a ", hex(hash, h), "\n");

  fd = open("/dev/da0", u::kRdwr, 0);
  if (fd < 0) fail(kOpenFailed, "cannot open /dev/da0 for writing");
  for (size_t at = 0; at < kSkip; at += kPiece) read_piece(fd, kPiece);
  for (size_t i = 0; i < kPattern; i++) piece[i] = pattern_byte(i);
  if (write(fd, piece, kPattern) != static_cast<int>(kPattern)) fail(kWriteFailed, "write to /dev/da0 failed");
  close(fd);

  fd = open("/dev/da0", u::kRdonly, 0);
  if (fd < 0) fail(kOpenFailed, "cannot open /dev/da0 again");
  for (size_t at = 0; at < kSkip; at += kPiece) read_piece(fd, kPiece);
  read_piece(fd, kPattern);
  close(fd);
  for (size_t i = 0; i < kPattern; i++)
    if (piece[i] != pattern_byte(i)) fail(kReadBack, "the written bytes came back changed");
  u::say("diskcheck: wrote ", u::decimal(static_cast<int>(kPattern), num), " bytes at ",
         u::decimal(static_cast<int>(kSkip), num2), "; read back equal\n");
  return 0;
}
