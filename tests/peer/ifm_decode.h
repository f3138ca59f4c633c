#pragma once
// The test peer's own reading of the interface-management messages an
// engine receives from the routing engine: each sub-message of a packet is
// cut out and its payload read field by field from the engine's layout
// tables, with every byte no field names checked to be zero and the length
// checked against the layout rounded to four bytes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

struct ifm_msg {
  uint16_t type = 0, subtype = 0, len = 0;
  uint8_t flags = 0, error = 0;
  bytes payload;
  std::map<std::string, uint64_t> f;  // numeric fields, big-endian on the wire
  std::map<std::string, bytes> raw;   // byte fields
  std::vector<std::string> faults;    // what the layout does not allow
  // A tagged record of a filter-binding message: {type, length, value}.
  struct record {
    uint16_t type, len;
    bytes value;
  };
  std::vector<record> records;
  uint64_t operator[](const std::string &name) const;
};

// The sub-messages of one received packet (outer header first), decoded.
std::vector<ifm_msg> ifm_decode_packet(const bytes &packet);
// Every sub-message of several packets, in order.
std::vector<ifm_msg> ifm_decode_all(const std::vector<bytes> &packets);
// The subtype's layout length (its fixed part), 0 for one the table lacks.
uint32_t ifm_layout_len(uint16_t type, uint16_t subtype);

}  // namespace tnp_peer
