#pragma once
// The link address record of a multilink member request for the tests: a
// name of namelen bytes, then the bundle's 17-byte multilink data (its
// name, with the name's length in byte 15).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mlrec {

inline std::vector<uint8_t> member_record(const std::string &bundle, uint8_t namelen = 3, int total = -1,
                                          uint8_t type = 108, uint8_t addrlen = 5) {
  std::vector<uint8_t> b(12, 0);
  b[1] = 18;
  b[8] = type;
  b[9] = namelen;
  b[10] = addrlen;
  b.insert(b.end(), namelen, 'x');
  std::vector<uint8_t> data(17, 0);
  memcpy(data.data(), bundle.data(), bundle.size());
  data[15] = static_cast<uint8_t>(bundle.size());
  b.insert(b.end(), data.begin(), data.end());
  b[0] = static_cast<uint8_t>(total < 0 ? b.size() : static_cast<size_t>(total));
  return b;
}

}  // namespace mlrec
