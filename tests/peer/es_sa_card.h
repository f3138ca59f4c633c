#pragma once
// The SA table of the test peer's encryption-services card: it reads the
// SA downloads (major 3, subtype 10) and the IPsec units' channel messages
// (107 add, 108 delete) as the engine receives them, in network order, and
// keeps what a card would apply: each SA under its cookie, and per unit
// the cookies it carries with the unit their packets leave by. It also
// takes the packets a tunnel unit hands to the card, each led by the
// rewrite that names its SA, and keeps those that name an SA it holds.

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

// A packet as the card would encrypt it: the SA its rewrite names and the
// IPv4 datagram behind the rewrite.
struct es_packet {
  uint16_t cookie = 0;
  uint8_t ttl = 0, code = 0;
  uint32_t spi = 0, aux_spi = 0;
  uint8_t source[4] = {}, destination[4] = {};
  bytes datagram;
};

class es_sa_card {
 public:
  // One sub-message; other types and subtypes are left alone (false).
  bool read(uint16_t type, uint16_t subtype, const bytes &body);
  // A packet handed to the card: false, and a fault, when its rewrite is
  // short or names no outbound SA the card holds, or another SPI or
  // destination than that SA's.
  bool packet(const bytes &p);
  const std::map<uint16_t, es_sa> &sas() const { return sas_; }
  const std::vector<es_packet> &packets() const { return packets_; }
  // (unit, cookie) -> the encapsulating unit (0: none, an inbound channel).
  const std::map<std::pair<uint32_t, uint16_t>, uint32_t> &channels() const { return channels_; }
  // What the card could not apply: short messages, unknown operations,
  // a second add of a held cookie, deletes of cookies it does not hold
  // or that now name an SA of another SPI,
  // packets it could not tie to an SA.
  const std::vector<std::string> &faults() const { return faults_; }

 private:
  std::map<uint16_t, es_sa> sas_;
  std::map<std::pair<uint32_t, uint16_t>, uint32_t> channels_;
  std::vector<std::string> faults_;
  std::vector<es_packet> packets_;
};

}  // namespace tnp_peer
