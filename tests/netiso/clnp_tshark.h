#pragma once
// tshark as the peer that reads what CLNP sends: frames written to a
// capture of Ethernet frames (link type 1), read back field by field.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace isot {

using bytes = std::vector<uint8_t>;

inline std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One capture of Ethernet frames (link type 1), read back field by field.
inline std::vector<std::string> tshark_lines(const std::vector<bytes> &frames, const std::string &args) {
  char path[] = "/tmp/clnp_tshark_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE *f = fdopen(fd, "wb");
  const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  fwrite(head, sizeof head, 1, f);
  for (const bytes &b : frames) {
    const uint32_t rec[4] = {0, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size())};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(b.data(), 1, b.size(), f);
  }
  fclose(f);
  std::string text = run(std::string("tshark -r ") + path + " " + args + " 2>/dev/null");
  unlink(path);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The 802.3 header a link handler puts before the LLC octets.
inline bytes ether_8023(const bytes &llc_and_pdu) {
  bytes f = {0x09, 0x00, 0x2b, 0x00, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  f.push_back(static_cast<uint8_t>(llc_and_pdu.size() >> 8));
  f.push_back(static_cast<uint8_t>(llc_and_pdu.size()));
  f.insert(f.end(), llc_and_pdu.begin(), llc_and_pdu.end());
  while (f.size() < 60) f.push_back(0);
  return f;
}

inline bool have_tshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

}  // namespace isot
