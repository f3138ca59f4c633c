#pragma once
// Captures of ATM traffic for a packet analyser: a classic capture file of
// one link type (123: AAL5 frames behind the VPI/VCI pseudo-header, 197:
// ERF records, which carry cells), and the CRC-10 that line hardware puts
// at the end of an OAM cell's payload.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace atmcap {

using bytes = std::vector<uint8_t>;

constexpr uint32_t linktype_sunatm = 123;
constexpr uint32_t linktype_erf = 197;

inline void put_le32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The records with made-up times a second apart.
inline bytes pcap_file(uint32_t linktype, const std::vector<bytes> &records) {
  bytes f;
  put_le32(f, 0xa1b2c3d4u);
  f.insert(f.end(), {2, 0, 4, 0});
  put_le32(f, 0);
  put_le32(f, 0);
  put_le32(f, 65535);
  put_le32(f, linktype);
  uint32_t t = 1;
  for (const bytes &r : records) {
    put_le32(f, t++);
    put_le32(f, 0);
    put_le32(f, static_cast<uint32_t>(r.size()));
    put_le32(f, static_cast<uint32_t>(r.size()));
    f.insert(f.end(), r.begin(), r.end());
  }
  return f;
}

// The CRC-10 of an OAM cell payload (x^10 + x^9 + x^5 + x^4 + x + 1) over
// its first 374 bits, placed in its last 10.
inline void fill_crc10(uint8_t *pl) {
  unsigned crc = 0;
  for (int i = 0; i < 374; i++) {
    const unsigned bit = i < 368 ? (pl[i / 8] >> (7 - i % 8)) & 1u : (pl[46] >> (7 - (i - 368))) & 1u;
    const unsigned fb = bit ^ ((crc >> 9) & 1u);
    crc = (crc << 1) & 0x3ffu;
    if (fb) crc ^= 0x233u;
  }
  pl[46] = static_cast<uint8_t>((pl[46] & 0xfc) | (crc >> 8));
  pl[47] = static_cast<uint8_t>(crc);
}

// An ERF record of one 52-byte cell (header and payload), its CRC-10
// filled in.
inline bytes erf_cell(const uint8_t *cell_start, size_t n) {
  bytes cell(cell_start, cell_start + n);
  cell.resize(52, 0);
  fill_crc10(cell.data() + 4);
  bytes r(8, 0);                                     // timestamp
  r.insert(r.end(), {3, 0x04, 0, 68, 0, 0, 0, 52});  // ATM cell, 68 bytes
  r.insert(r.end(), cell.begin(), cell.end());
  return r;
}

// What tshark says of a capture with the arguments, its errors included;
// "" when the capture cannot be written.
inline std::string tshark(const bytes &file, const std::string &args) {
  char path[] = "/tmp/atm_capture_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE *f = fdopen(fd, "wb");
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  std::string out;
  if (FILE *p = popen(("tshark -r " + std::string(path) + " " + args + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

}  // namespace atmcap
