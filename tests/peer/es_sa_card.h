#pragma once
// The SA table of the test peer's encryption-services card: it reads the
// SA downloads (major 3, subtype 10) and the IPsec units' channel messages
// (107 add, 108 delete) as the engine receives them, in network order, and
// keeps what a card would apply: each SA under its cookie, and per unit
// the cookies it carries with the unit their packets leave by.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

struct es_sa {
  uint32_t ifd = 0;  // the device's index
  uint32_t spi = 0, aux_spi = 0, mode = 0, address = 0, sequence = 0;
  uint16_t cookie = 0;
  bool outbound = false;
  uint8_t ah = 0;  // 0 ESP, 1 AH, 2 AH with ESP
  uint8_t enc_alg = 0, enc_len = 0, auth_alg = 0, auth_len = 0;
  bytes key_blocks;  // 40 bytes: the two derived encryption blocks
  bytes auth_key;
};

class es_sa_card {
 public:
  // One sub-message; other types and subtypes are left alone (false).
  bool read(uint16_t type, uint16_t subtype, const bytes &body);
  const std::map<uint16_t, es_sa> &sas() const { return sas_; }
  // (unit, cookie) -> the encapsulating unit (0: none, an inbound channel).
  const std::map<std::pair<uint32_t, uint16_t>, uint32_t> &channels() const { return channels_; }
  // What the card could not apply: short messages, unknown operations,
  // a second add of a held cookie, deletes of cookies it does not hold.
  const std::vector<std::string> &faults() const { return faults_; }

 private:
  std::map<uint16_t, es_sa> sas_;
  std::map<std::pair<uint32_t, uint16_t>, uint32_t> channels_;
  std::vector<std::string> faults_;
};

}  // namespace tnp_peer
