/*
 * Builds an SA table and a channel table from the messages it is fed, then checks packets against
 * the SA table. Order matters: a packet is matched against the SAs held at that moment, so its add
 * must have been read before it. Nothing throws on bad input; a problem becomes a line of text in
 * one shared fault list, and the tables keep what was applied so far.
 */
#include "peer/es_sa_card.h"

#include <algorithm>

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

// True means the message was one of this card's, even if it was malformed and only left a fault;
// false leaves it for another reader.
bool es_sa_card::read(uint16_t type, uint16_t subtype, const bytes &body) {
  if (type != kMajor) return false;
  if (subtype == kSa) {
    // The length is checked before the operation, so a delete must be full size too. The last
    // read, the sequence at 100, ends exactly at 104.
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
      // The key field runs from byte 66 up to the `ah` byte at 90, so a longer stated length is
      // cut to 24.
      s.auth_key.assign(body.begin() + 66, body.begin() + 66 + (s.auth_len < 24 ? s.auth_len : 24));
      s.sequence = be32(body, 100);
      // A repeated cookie is recorded as a fault, yet the newer SA still replaces the older one.
      if (sas_.count(s.cookie) != 0) faults_.push_back("cookie " + std::to_string(s.cookie) + " added twice");
      sas_[s.cookie] = s;
    } else if (op == 2) {
      // A delete names the SA by cookie and SPI: a cookie given out again
      // since is left to the SA that holds it now.
      const uint16_t cookie = be16(body, 12);
      const auto it = sas_.find(cookie);
      if (it == sas_.end())
        faults_.push_back("delete of cookie " + std::to_string(cookie) + " not held");
      else if (it->second.spi != wire32(body, 8))
        faults_.push_back("delete of cookie " + std::to_string(cookie) + " for another SPI");
      else
        sas_.erase(it);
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
    // Adding a channel already held overwrites its entry without a fault, while deleting one not
    // held is a fault.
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

bool es_sa_card::packet(const bytes &p) {
  // cookie (2), TTL, code, SPI (4), the auxiliary SPI of a bundle (code
  // 5), source (4), destination (4), then the datagram.
  constexpr size_t kHead = 16, kBundleHead = 20, kIpHeader = 20;
  const bool bundle = p.size() > 3 && p[3] == 5;
  const size_t head = bundle ? kBundleHead : kHead;
  if (p.size() < head + kIpHeader) {
    faults_.push_back("short packet");
    return false;
  }
  es_packet k;
  k.cookie = be16(p, 0);
  k.ttl = p[2];
  k.code = p[3];
  k.spi = be32(p, 4);
  if (bundle) k.aux_spi = be32(p, 8);
  // Both addresses end the rewrite, so they are counted back from `head`: the source is at 8 in
  // the plain form and at 12 in a bundle, after the auxiliary SPI.
  std::copy(p.begin() + head - 8, p.begin() + head - 4, k.source);
  std::copy(p.begin() + head - 4, p.begin() + head, k.destination);
  k.datagram.assign(p.begin() + head, p.end());
  const auto it = sas_.find(k.cookie);
  if (it == sas_.end() || !it->second.outbound) {
    faults_.push_back("packet for cookie " + std::to_string(k.cookie) + ", no outbound SA");
    return false;
  }
  // The download carries the destination as the kernel's host-order word.
  const uint32_t dst = uint32_t{k.destination[0]} | uint32_t{k.destination[1]} << 8 |
                       uint32_t{k.destination[2]} << 16 | uint32_t{k.destination[3]} << 24;
  // The first address byte is the lowest in `dst`: bytes 1, 2, 3, 4 compare as 0x04030201.
  if (it->second.spi != k.spi || it->second.address != dst) {
    faults_.push_back("packet for cookie " + std::to_string(k.cookie) + " names another SA");
    return false;
  }
  packets_.push_back(std::move(k));
  return true;
}

}  // namespace tnp_peer
