#include "peer/es_sa_card.h"

namespace tnp_peer {

namespace {

constexpr uint16_t kMajor = 3, kSa = 10, kChannelAdd = 107, kChannelDelete = 108;
constexpr size_t kSaLen = 104, kChannelLen = 12;

uint32_t be32(const bytes &b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
uint16_t be16(const bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// SPIs travel as the kernel keeps them, in network order already.
uint32_t wire32(const bytes &b, size_t at) { return be32(b, at); }

}  // namespace

bool es_sa_card::read(uint16_t type, uint16_t subtype, const bytes &body) {
  if (type != kMajor) return false;
  if (subtype == kSa) {
    if (body.size() < kSaLen) {
      faults_.push_back("short SA message");
      return true;
    }
    const uint8_t op = body[4];
    if (op == 1) {
      es_sa s;
      s.ifd = be32(body, 0);
      s.spi = wire32(body, 8);
      s.aux_spi = wire32(body, 12);
      s.mode = be32(body, 16);
      s.cookie = be16(body, 20);
      s.address = be32(body, 22);
      s.key_blocks.assign(body.begin() + 26, body.begin() + 66);
      s.ah = body[90];
      s.enc_len = body[91];
      s.enc_alg = body[92];
      s.auth_len = body[93];
      s.auth_alg = body[94];
      s.outbound = body[95] != 0;
      s.auth_key.assign(body.begin() + 66, body.begin() + 66 + (s.auth_len < 24 ? s.auth_len : 24));
      s.sequence = be32(body, 100);
      if (sas_.count(s.cookie) != 0) faults_.push_back("cookie " + std::to_string(s.cookie) + " added twice");
      sas_[s.cookie] = s;
    } else if (op == 2) {
      const uint16_t cookie = be16(body, 12);
      if (sas_.erase(cookie) == 0) faults_.push_back("delete of cookie " + std::to_string(cookie) + " not held");
    } else {
      faults_.push_back("SA operation " + std::to_string(op));
    }
    return true;
  }
  if (subtype == kChannelAdd || subtype == kChannelDelete) {
    if (body.size() < kChannelLen) {
      faults_.push_back("short channel message");
      return true;
    }
    const std::pair<uint32_t, uint16_t> key{be32(body, 0), be16(body, 8)};
    if (subtype == kChannelAdd)
      channels_[key] = be16(body, 10) != 0 ? be32(body, 4) : 0;
    else if (channels_.erase(key) == 0)
      faults_.push_back("channel " + std::to_string(key.second) + " of unit " + std::to_string(key.first) +
                        " not held");
    return true;
  }
  return false;
}

}  // namespace tnp_peer
