#pragma once
// The internal network over a hand-made interface hierarchy: Ethernet
// devices whose output is recorded frame by frame, units with a TNP family
// and this engine's TNP address, started mbuf zones and a callout wheel
// that the test turns by hand. Frames are built byte by byte here, apart
// from the kernel's own encoders.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "nettnp/tnp.h"

namespace tnpt {

using bytes = std::vector<uint8_t>;
using mac_t = std::array<uint8_t, 6>;

// A frame a device sent.
struct frame {
  uint16_t ifd_index;
  bytes data;
};
std::vector<frame> &sent();
// Packets the raw sockets of a protocol were given: source, protocol, bytes.
struct raw_packet {
  uint32_t src;
  int proto;
  bytes data;
};
std::vector<raw_packet> &raw_in();

// A TNP header (and nothing after it) of the given version.
bytes header(int version, int proto, uint8_t frag, uint16_t seq, uint32_t dst, uint32_t src, uint16_t len);
// A whole TNP packet: header and payload, the length field from the payload.
bytes packet(int version, int proto, uint32_t dst, uint32_t src, const bytes &payload, uint8_t frag = 0,
             uint16_t seq = 0);
// A hello payload of the version's entry form.
struct hello_addr {
  uint16_t mtu;
  uint8_t hop;
  uint32_t addr;
};
bytes hello(int version, const std::vector<hello_addr> &entries, uint16_t hold = 3000);
// An Ethernet frame carrying a TNP packet.
bytes ether(const mac_t &dst, const mac_t &src, const bytes &payload);
struct mbuf *to_mbuf(const bytes &b, uint32_t rcvif = 0);
bytes from_mbuf(struct mbuf *m);  // frees m
uint16_t be16_at(const bytes &b, size_t off);
uint32_t be32_at(const bytes &b, size_t off);
// The ones'-complement sum of b[from, to) as big-endian words, folded.
uint32_t ones_sum(const bytes &b, size_t from, size_t to);
// Log lines containing the text.
int log_lines(const std::string &text);

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // An Ethernet device with a MAC, one unit (index = the device's index)
  // and, unless `tnp` is false, a TNP family.
  ifl_t *add_unit(const std::string &name, uint16_t index, const mac_t &mac, bool tnp = true, uint32_t mtu = 0);
  // Configures the TNP address on a unit's family; the request's result.
  int add_address(ifl_t *ifl, uint32_t addr);
  int delete_address(ifl_t *ifl, uint32_t addr);
  // Delivers a frame as the Ethernet layer would and runs the software
  // interrupt.
  void receive(ifl_t *ifl, const bytes &frame);
  // A hello from a neighbour arrives on a unit.
  void hello_from(ifl_t *ifl, const mac_t &mac, int version, uint32_t addr, uint8_t hop = 1, uint16_t mtu = 1500);
  // Turns the callout wheel by n ticks.
  void ticks_pass(int n);
  // The frames sent since the last call.
  std::vector<frame> take_sent();

  iftest::hierarchy h_;
  std::deque<bytes> sdls_;
  std::vector<ifl_t *> units_;
};

}  // namespace tnpt
