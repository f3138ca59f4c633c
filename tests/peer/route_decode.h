#pragma once
// The test peer's own reading of the route-class (major 9), next-hop
// database (major 6) and knob messages an engine receives: each
// sub-message is cut out of its packet and read field by field from the engine's layouts, the prefix
// messages' variable part (prefix, then an optional attribute) included;
// every byte no field names must be zero and the length must be the
// layout's rounded to four bytes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

struct rt_msg {
  uint16_t type = 0, subtype = 0, len = 0;
  uint8_t flags = 0, error = 0;
  bytes payload;
  std::map<std::string, uint64_t> f;  // numeric fields, big-endian on the wire
  std::map<std::string, bytes> raw;   // byte fields
  std::vector<std::string> faults;
  uint64_t operator[](const std::string &name) const;
  bool has(const std::string &name) const { return f.count(name) != 0 || raw.count(name) != 0; }
};

// The sub-messages of one packet (outer header first), decoded.
std::vector<rt_msg> rt_decode_packet(const bytes &packet);
std::vector<rt_msg> rt_decode_all(const std::vector<bytes> &packets);

}  // namespace tnp_peer
