#pragma once
// IPv6 packets for the reassembly, transit and checksum tests, and the
// record of the ICMPv6 errors asked for with their quotes (icmp6_error is
// wrapped).

#include <cstdint>
#include <vector>

#include "sys/mbuf.h"

namespace ip6t {

using bytes = std::vector<uint8_t>;

struct icmp6_sent {
  int type, code;
  uint32_t param;
  bytes packet;  // the quoted packet as icmp6_error got it
};
std::vector<icmp6_sent> &errors();

// A 40-byte header: next header, hop limit, payload length, traffic class;
// source 2001:db8::<src>, destination 2001:db8::9:<dst>.
bytes header(uint8_t nxt, uint8_t hlim, uint16_t plen, uint8_t tclass = 0, uint8_t src = 1, uint8_t dst = 2);

// The packet in buffers of the given sizes (the last takes the rest), as a
// link hands it up: a packet header on the first, rcvif set.
mbuf *chain(const bytes &b, std::vector<int> split = {}, uint32_t rcvif = 7);
bytes flat(const mbuf *m);

}  // namespace ip6t
