#pragma once
// The test peer's own encoder and decoder of what travels on the internal
// Ethernet: Ethernet frames of type 0x8850 carrying TNP packets of versions
// 1 to 3 with hello, control, datagram, RDP and TTP payloads. Written from
// the wire tables alone; nothing here comes from the kernel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tnp_peer {

using bytes = std::vector<uint8_t>;
using mac_t = std::array<uint8_t, 6>;

constexpr uint16_t ethertype_tnp = 0x8850;
constexpr uint32_t broadcast = 0xFFFFFFFF;

enum proto : uint8_t { hello = 1, control = 2, rdp = 3, datagram = 4, ttp = 5 };

struct tnp_packet {
  uint8_t version = 0;  // 1..3; 0 in what a peer sends: its own
  uint8_t proto = 0;
  uint8_t frag = 0;  // 0, or 0x80 | piece number
  uint16_t seq = 0;
  uint32_t dst = 0, src = 0;  // version 1: 8-bit values, 0xFF the broadcast
  bytes payload;
};

struct frame {
  mac_t dst{}, src{};
  uint16_t type = ethertype_tnp;
  bytes data;  // after the 14-byte header
};

// Big-endian fields.
uint16_t get16(const uint8_t *p);
uint32_t get32(const uint8_t *p);
void put16(uint8_t *p, uint16_t v);
void put32(uint8_t *p, uint32_t v);

bytes encode_frame(const frame &f);
std::optional<frame> decode_frame(const uint8_t *p, size_t n);

int tnp_header_len(uint8_t version);
// A packet's bytes; the RDP (at 16) and datagram (at 6) checksums are
// filled in unless bad_sum asks for a wrong one.
bytes encode_tnp(const tnp_packet &p, bool bad_sum = false);
// A packet whose header and payload-length field fit the bytes; the
// payload is cut to that length.
std::optional<tnp_packet> decode_tnp(const uint8_t *p, size_t n);
// A packet's pieces for an MTU: itself when its payload fits, else a first
// piece with fragment byte 0x80 and pieces numbered from 1 carrying a copy
// of its header, the last without bit 7.
std::vector<bytes> fragment(const bytes &pkt, uint16_t mtu);
// The Internet checksum over the address bytes and the payload of an
// encoded packet with its checksum field in place: 0 when it verifies.
uint16_t tnp_sum(const bytes &pkt);

// ---- hello ----
struct hello_entry {
  uint16_t mtu = 1500;
  uint8_t hopcount = 1;
  uint32_t addr = 0;
};
struct hello_msg {
  uint16_t interval = 1000, hold = 3000;
  std::vector<hello_entry> entries;
};
bytes encode_hello(const hello_msg &h, uint8_t version);
std::optional<hello_msg> decode_hello(const bytes &payload, uint8_t version);

// ---- control ----
constexpr uint16_t echo_request = 1, echo_reply = 2;

// ---- datagrams ----
struct udp_datagram {
  uint16_t sport = 0, dport = 0;
  bytes data;
};
bytes encode_datagram(const udp_datagram &d);  // checksum left 0: filled by encode_tnp
std::optional<udp_datagram> decode_datagram(const bytes &payload);

// ---- RDP ----
enum rdp_flag : uint8_t { SYN = 0x80, ACK = 0x40, EACK = 0x20, RST = 0x10, NUL = 0x08, KEEPALIVE = 0x04 };
struct rdp_segment {
  uint8_t flags = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint16_t maxout = 0, maxseg = 0, options = 0;  // SYN only
  bytes data;
};
bytes encode_rdp(const rdp_segment &s);
std::optional<rdp_segment> decode_rdp(const bytes &payload);

// ---- TTP ----
struct ttp_header {
  uint8_t type = 0, prio = 0, proto = 0, pktprio = 0;
  uint32_t ifl = 0;
  uint16_t len = 0, destmask = 0;
  uint32_t nh = 0;
  uint32_t hint = 0;
};
constexpr size_t ttp_header_len = 20;
// hint_le: the hint word in little-endian order, as the routing engine
// sends it; the engines send it big-endian.
bytes encode_ttp(const ttp_header &h, const bytes &data, bool hint_le = false);
std::optional<ttp_header> decode_ttp(const bytes &payload, bool hint_le = true);

}  // namespace tnp_peer
