#pragma once
// Helpers of the IPv4 tests: 16-bit fields in network order, the Internet
// checksum worked out the plain way, as a reference, and packets written to
// a capture file for tshark to decode.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ipt {

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put16(uint8_t *p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// The one's-complement sum of n bytes, folded and complemented: the
// checksum to store, and 0 over bytes whose checksum is right.
inline uint16_t cksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// A capture file of the frames, of the link type (1 Ethernet, 101 raw IP).
inline bool write_pcap(const std::string &path, uint32_t linktype, const std::vector<std::vector<uint8_t>> &frames) {
  FILE *out = fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
  fwrite(head, sizeof head, 1, out);
  uint32_t i = 0;
  for (const std::vector<uint8_t> &b : frames) {
    const uint32_t rec[4] = {i++, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size())};
    fwrite(rec, sizeof rec, 1, out);
    fwrite(b.data(), 1, b.size(), out);
  }
  return fclose(out) == 0;
}

// What a tshark command line printed, "(tshark failed)" appended when it
// did not run through.
inline std::string tshark_run(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "(tshark did not start)";
  std::string got;
  char line[256];
  while (fgets(line, sizeof line, p) != nullptr) got += line;
  if (pclose(p) != 0) got += "(tshark failed)";
  return got;
}

// The fields tshark decodes from a capture, one line per frame.
inline std::string tshark_fields(const std::string &path, const std::string &settings, const std::string &fields) {
  return tshark_run("tshark " + settings + " -r " + path + " -T fields " + fields + " 2>/dev/null");
}

// tshark's expert findings of warning level and above: empty for a clean
// capture, "(tshark failed)" when it could not read it.
inline std::string tshark_expert(const std::string &path) {
  return tshark_run("tshark -q -z expert,warn -r " + path + " 2>/dev/null");
}

}  // namespace ipt
