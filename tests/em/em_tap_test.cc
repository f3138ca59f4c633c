// A PRO/1000 port whose cable is a TAP device with its far end in a Linux
// network namespace: frames the port sends through its ring reach Linux
// byte for byte as tshark captures them, and a frame Linux sends (its ARP
// request for a neighbour on the port's side) arrives through the receive
// ring byte for byte as captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "em_rig.h"
#include "linux_peer.h"

using namespace em_rig;

namespace {

constexpr int kWire = 3;

std::string hex(const bytes &b) {
  std::string s;
  char h[3];
  for (uint8_t c : b) {
    snprintf(h, sizeof h, "%02x", c);
    s += h;
  }
  return s;
}

TEST(EmTap, FramesCrossBetweenTheRingsAndLinuxByteForByte) {
  const std::string missing = linuxpeer::peer::probe({"tshark", "ping"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  const std::string ns = "hvem_" + std::to_string(getpid()), tap = "hvem" + std::to_string(getpid());
  linuxpeer::peer peer;
  int fd = -1;
  const std::string e = peer.add_tap(ns, tap, "10.82.0.2/24", 1500, &fd);
  if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
  Rig r({0x100E, 0, 0, {{"wire", std::to_string(kWire)}}});
  const uint8_t tap_side[6] = {0x02, 0x00, 0x00, 0x82, 0x00, 0x01};
  ASSERT_TRUE(board_frameport_attach(kWire, fd, tap_side, 10 + kWire));
  ASSERT_EQ(peer.capture_start(ns, tap), "");

  // Out: broadcast frames of a local experimental type, short and full.
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<bytes> sent;
  for (size_t len : {60, 1514}) {
    bytes f = frame(len, broadcast, static_cast<uint8_t>(len));
    memcpy(f.data() + 6, r.mac, 6);
    f[12] = 0x88, f[13] = 0xB5;
    sent.push_back(f);
    ASSERT_EQ(r.send(packet(f)), 0);
  }
  // In: Linux asks for a neighbour behind the port.
  (void)peer.run(ns, "ping -c 1 -W 1 10.82.0.1 >/dev/null 2>&1");
  uint8_t buf[BOARD_FRAME_MAX];
  bytes arp;
  for (int i = 0; i < 2000 && r.in.empty(); i++) {
    board_frameports_poll();
    while (size_t n = board_frameport_recv(kWire, buf, sizeof buf)) {
      (void)board_em_receive(r.port.model, buf, n);
      em_intr(r.a.get());
    }
    usleep(1000);
  }
  peer.capture_stop();
  board_frameport_detach(kWire);

  const std::vector<std::string> out = peer.capture_fields({"frame.len", "eth.src", "data.data"}, "eth.type == 0x88b5");
  ASSERT_EQ(out.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    char src[18];
    snprintf(src, sizeof src, "%02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.mac[4],
             r.mac[5]);
    const bytes payload(sent[i].begin() + 14, sent[i].end());
    EXPECT_EQ(out[i], std::to_string(sent[i].size()) + "|" + src + "|" + hex(payload));
  }
  ASSERT_FALSE(r.in.empty()) << "no frame from Linux reached the port";
  const std::vector<std::string> asked = peer.capture_fields({"frame.len", "arp.dst.proto_ipv4"}, "arp.opcode == 1");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], std::to_string(r.in[0].size()) + "|10.82.0.1");
  EXPECT_EQ(r.in[0][12], 0x08);
  EXPECT_EQ(r.in[0][13], 0x06);
  EXPECT_TRUE(peer.capture_expert().empty());
}

}  // namespace
