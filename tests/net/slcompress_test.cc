// TCP/IP header compression: random TCP flows compressed by one side and
// rebuilt by the other, header for header; what goes whole; the receiver's
// refusals and its discarding after an error; the state rings; and what
// tshark makes of a compressed PPP stream.

#include "net/slcompress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mbuf/mbuf_zones.h"
#include "netinet/ip.h"
#include "netinet/ip_bytes.h"
#include "netinet/tcp.h"
#include "sys/mbuf.h"

namespace {

constexpr uint8_t kProtoTcp = 6;

using bytes = std::vector<uint8_t>;
using ipt::get16;
using ipt::put16;

void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// One TCP segment's fields, as a test builds it.
struct seg {
  uint32_t src = 0x0a000001, dst = 0x0a000002;
  uint16_t sport = 1024, dport = 80;
  uint32_t seq = 1000, ack = 5000;
  uint16_t win = 8192, urp = 0, id = 1, off = 0, sum = 0x1234;
  uint8_t flags = TH_ACK, ttl = 64, tos = 0;
  bytes ipopt, tcpopt, data;
};

// The datagram, with a right IP header checksum.
bytes build(const seg &s) {
  size_t iphl = 20 + s.ipopt.size(), thl = 20 + s.tcpopt.size();
  bytes b(iphl + thl + s.data.size());
  b[0] = static_cast<uint8_t>(0x40 | iphl / 4);
  b[1] = s.tos;
  put16(&b[2], static_cast<unsigned>(b.size()));
  put16(&b[4], s.id);
  put16(&b[6], s.off);
  b[8] = s.ttl;
  b[9] = kProtoTcp;
  put32(&b[12], s.src);
  put32(&b[16], s.dst);
  std::copy(s.ipopt.begin(), s.ipopt.end(), b.begin() + 20);
  put16(&b[10], ipt::cksum(b.data(), iphl));
  uint8_t *t = &b[iphl];
  put16(t, s.sport);
  put16(t + 2, s.dport);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = static_cast<uint8_t>(thl / 4 << 4);
  t[13] = s.flags;
  put16(t + 14, s.win);
  put16(t + 16, s.sum);
  put16(t + 18, s.urp);
  std::copy(s.tcpopt.begin(), s.tcpopt.end(), t + 20);
  std::copy(s.data.begin(), s.data.end(), t + thl);
  return b;
}

class slcompress_test : public ::testing::Test {
 protected:
  void SetUp() override {
    sl_compress_init(&tx, -1);
    sl_compress_init(&rx, -1);
  }

  // Compresses the datagram as a link layer would: its type and the bytes
  // that go on the line.
  u_int send(const bytes &pkt, bytes *wire, int compress_cid = 1) {
    struct mbuf *m = pkt.size() > MHDRLEN ? m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR) : m_gethead(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    memcpy(m->m_data, pkt.data(), pkt.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(pkt.size());
    u_int type = sl_compress_tcp(m, mtod(m, struct ip *), &tx, compress_cid);
    EXPECT_EQ(m->m_pkthdr.len, m->m_len);
    wire->assign(m->m_data, m->m_data + m->m_len);
    m_freem(m);
    return type;
  }

  // Rebuilds a received packet: the datagram, or nothing when it is refused.
  bytes receive(const bytes &wire, u_int type) {
    bytes room(MAX_HDR + 8 + wire.size());
    uint8_t *p = room.data() + MAX_HDR + 5;  // an odd start: the data moves to a word boundary
    memcpy(p, wire.data(), wire.size());
    int len = sl_uncompress_tcp(&p, static_cast<int>(wire.size()), type, &rx);
    if (len == 0) return {};
    EXPECT_GE(p, room.data());
    EXPECT_LE(p + len, room.data() + room.size());
    return bytes(p, p + len);
  }

  bytes round_trip(const seg &s, u_int *type = nullptr) {
    bytes wire;
    u_int t = send(build(s), &wire);
    if (type != nullptr) *type = t;
    return t == TYPE_IP ? wire : receive(wire, t);
  }

  struct slcompress tx, rx;
};

// ---- random flows ----

TEST_F(slcompress_test, RandomFlowsRebuildEveryHeaderExactly) {
  std::mt19937 rng(1144);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  // 24 connections: more than the 16 states, so that states are taken over.
  std::vector<seg> flows(24);
  for (size_t i = 0; i < flows.size(); i++) {
    seg &f = flows[i];
    f.src = 0x0a000000 + static_cast<uint32_t>(i % 5);
    f.sport = static_cast<uint16_t>(2000 + i);
    f.seq = rng();
    f.ack = rng();
    f.id = static_cast<uint16_t>(rng());
    if (i % 4 == 1) f.tcpopt = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // timestamps
    if (i % 7 == 3) f.ipopt = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_EOL};
  }
  int types[3] = {};
  for (int n = 0; n < 6000; n++) {
    // Mostly a few busy flows, as on a real line.
    seg &f = flows[pick(4) != 0 ? pick(4) : pick(static_cast<uint32_t>(flows.size()))];
    uint32_t last = static_cast<uint32_t>(f.data.size());
    switch (pick(8)) {
      case 0:  // echoed interactive: both move by the last data
        f.seq += last;
        f.ack += last;
        break;
      case 1:  // unidirectional data
        f.seq += last;
        break;
      case 2:
        f.ack += pick(3000);
        f.win = static_cast<uint16_t>(f.win + pick(600) - 300);
        break;
      case 3:
        f.seq += pick(70000);  // now and then beyond what a delta carries
        break;
      case 4:
        f.flags = static_cast<uint8_t>(f.flags ^ TH_URG);
        f.urp = static_cast<uint16_t>(f.flags & TH_URG ? pick(400) : 0);
        break;
      case 5:
        f.id = static_cast<uint16_t>(f.id + pick(600));
        break;
      default:
        break;
    }
    f.flags = static_cast<uint8_t>((f.flags & ~TH_PUSH) | (pick(2) ? TH_PUSH : 0));
    f.id++;
    f.sum = static_cast<uint16_t>(rng());
    f.data.resize(pick(3) == 0 ? 0 : pick(300));
    for (uint8_t &b : f.data) b = static_cast<uint8_t>(rng());
    bytes want = build(f);
    u_int type;
    bytes got = round_trip(f, &type);
    ASSERT_EQ(got, want) << "segment " << n << " type 0x" << std::hex << type;
    EXPECT_EQ(ipt::cksum(got.data(), static_cast<size_t>((got[0] & 0xf) * 4)), 0);
    if (type == TYPE_COMPRESSED_TCP) types[0]++;
    if (type == TYPE_UNCOMPRESSED_TCP) types[1]++;
    if (type == TYPE_IP) types[2]++;
  }
  // The flows used every kind of packet, and most travelled compressed.
  EXPECT_GT(types[0], 3000);
  EXPECT_GT(types[1], 100);
  EXPECT_EQ(types[2], 0);
  EXPECT_EQ(tx.sls_packets, 6000u);
  EXPECT_EQ(tx.sls_compressed, static_cast<uint32_t>(types[0]));
  EXPECT_GT(tx.sls_misses, 0u);
  EXPECT_EQ(rx.sls_errorin, 0u);
  EXPECT_EQ(rx.sls_compressedin, static_cast<uint32_t>(types[0]));
  EXPECT_EQ(rx.sls_uncompressedin, static_cast<uint32_t>(types[1]));
}

// The two special cases and the common deltas give the short headers RFC
// 1144 shows: change mask, checksum, then the deltas.
TEST_F(slcompress_test, CompressedHeadersCarryOnlyWhatMoved) {
  seg f;
  f.data.assign(100, 0x55);
  bytes wire;
  ASSERT_EQ(send(build(f), &wire), TYPE_UNCOMPRESSED_TCP);
  EXPECT_EQ(wire[9], 0);  // the connection id in the protocol field
  ASSERT_FALSE(receive(wire, TYPE_UNCOMPRESSED_TCP).empty());
  struct step {
    const char *what;
    void (*change)(seg &);
    bytes header;  // change mask, connection id if any, checksum, deltas
  };
  const step steps[] = {
      {"unidirectional data", [](seg &s) { s.seq += 100; }, {SPECIAL_D, 0x12, 0x34}},
      {"echoed interactive", [](seg &s) { s.seq += 100; s.ack += 100; }, {SPECIAL_I, 0x12, 0x34}},
      {"window and push", [](seg &s) { s.win = static_cast<uint16_t>(s.win + 2); s.flags |= TH_PUSH; },
       {NEW_W | NEW_P, 0x12, 0x34, 2}},
      {"a shrinking window", [](seg &s) { s.win = static_cast<uint16_t>(s.win - 2); },
       {NEW_W, 0x12, 0x34, 0, 0xff, 0xfe}},
      {"a long ack delta", [](seg &s) { s.ack += 300; }, {NEW_A, 0x12, 0x34, 0, 0x01, 0x2c}},
      {"data and an IP id jump", [](seg &s) { s.seq += 100; s.id = static_cast<uint16_t>(s.id + 4); },
       {SPECIAL_D | NEW_I, 0x12, 0x34, 5}},
      {"a new connection id", [](seg &s) { s.ack += 1; }, {NEW_C | NEW_A, 0, 0x12, 0x34, 1}},
      {"urgent data", [](seg &s) { s.flags |= TH_URG; s.urp = 0; }, {NEW_U, 0x12, 0x34, 0, 0, 0}},
  };
  for (const step &st : steps) {
    if (st.header[0] & NEW_C) {
      // Another connection spoke last: the id comes back.
      seg other;
      other.sport = 999;
      bytes w;
      ASSERT_EQ(send(build(other), &w), TYPE_UNCOMPRESSED_TCP);
      ASSERT_FALSE(receive(w, TYPE_UNCOMPRESSED_TCP).empty());
    }
    seg next = f;
    next.id++;
    next.flags = TH_ACK;
    next.urp = 0;
    st.change(next);
    bytes want = build(next);
    ASSERT_EQ(send(want, &wire), TYPE_COMPRESSED_TCP) << st.what;
    EXPECT_EQ(bytes(wire.begin(), wire.begin() + static_cast<long>(st.header.size())), st.header) << st.what;
    EXPECT_EQ(wire.size(), st.header.size() + 100) << st.what;
    EXPECT_EQ(receive(wire, TYPE_COMPRESSED_TCP), want) << st.what;
    f = next;
  }
}

// ---- what goes whole ----

TEST_F(slcompress_test, ControlSegmentsFragmentsAndShortPacketsGoAsTypeIp) {
  struct whole {
    const char *what;
    uint8_t flags;
    uint16_t off;
    size_t cut;  // bytes of the first buffer
  };
  const whole cases[] = {
      {"SYN", TH_SYN, 0, 0},
      {"SYN ACK", TH_SYN | TH_ACK, 0, 0},
      {"FIN ACK", TH_FIN | TH_ACK, 0, 0},
      {"RST ACK", TH_RST | TH_ACK, 0, 0},
      {"no ACK", TH_PUSH, 0, 0},
      {"first fragment", TH_ACK, IP_MF, 0},
      {"later fragment", TH_ACK, 185, 0},
      {"header across buffers", TH_ACK, 0, 39},
  };
  for (const whole &c : cases) {
    seg s;
    s.flags = c.flags;
    s.off = c.off;
    s.data.assign(20, 1);
    bytes pkt = build(s);
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    memcpy(m->m_data, pkt.data(), pkt.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(c.cut != 0 ? c.cut : pkt.size());
    EXPECT_EQ(sl_compress_tcp(m, mtod(m, struct ip *), &tx, 1), TYPE_IP) << c.what;
    EXPECT_EQ(bytes(m->m_data, m->m_data + m->m_len), bytes(pkt.begin(), pkt.begin() + m->m_len)) << c.what;
    m_freem(m);
  }
  EXPECT_EQ(tx.sls_packets, 0u);
  // A SYN after the connection was set up still goes whole.
  seg s;
  u_int type;
  round_trip(s, &type);
  EXPECT_EQ(type, TYPE_UNCOMPRESSED_TCP);
  s.flags = TH_SYN | TH_ACK;
  EXPECT_EQ(round_trip(s, &type), build(s));
  EXPECT_EQ(type, TYPE_IP);
}

// A retransmission (nothing moved) goes uncompressed; data after a bare
// ACK goes compressed.
TEST_F(slcompress_test, RepeatedSegmentGoesUncompressed) {
  seg s;
  s.data.assign(10, 7);
  u_int type;
  round_trip(s, &type);
  EXPECT_EQ(round_trip(s, &type), build(s));
  EXPECT_EQ(type, TYPE_UNCOMPRESSED_TCP);
  seg ack = s;
  ack.data.clear();
  ack.id = 2;
  round_trip(ack, &type);
  seg data = ack;
  data.id = 3;
  data.data.assign(5, 9);
  EXPECT_EQ(round_trip(data, &type), build(data));
  EXPECT_EQ(type, TYPE_COMPRESSED_TCP);
}

// ---- the receiver's refusals ----

TEST_F(slcompress_test, ErrorDiscardsCompressedPacketsUntilAnUncompressedOne) {
  seg s;
  s.data.assign(40, 3);
  bytes first;
  ASSERT_EQ(send(build(s), &first), TYPE_UNCOMPRESSED_TCP);
  std::vector<bytes> comp;
  std::vector<bytes> want;
  for (int i = 0; i < 4; i++) {
    s.seq += 40;
    s.ack += static_cast<uint32_t>(i + 1);
    s.id++;
    want.push_back(build(s));
    bytes w;
    ASSERT_EQ(send(want.back(), &w), TYPE_COMPRESSED_TCP);
    comp.push_back(w);
  }
  ASSERT_EQ(comp[1][0] & NEW_C, 0);  // later ones leave the id out
  ASSERT_FALSE(receive(first, TYPE_UNCOMPRESSED_TCP).empty());
  ASSERT_EQ(receive(comp[0], TYPE_COMPRESSED_TCP), want[0]);
  // comp[1] arrives cut inside its deltas: an error.
  bytes cut(comp[1].begin(), comp[1].begin() + 3);
  EXPECT_TRUE(receive(cut, TYPE_COMPRESSED_TCP).empty());
  EXPECT_EQ(rx.sls_errorin, 1u);
  // The next compressed packets are tossed, not rebuilt from a stale header.
  EXPECT_TRUE(receive(comp[2], TYPE_COMPRESSED_TCP).empty());
  EXPECT_TRUE(receive(comp[3], TYPE_COMPRESSED_TCP).empty());
  EXPECT_EQ(rx.sls_tossed, 2u);
  EXPECT_EQ(rx.sls_errorin, 1u);
  // An uncompressed packet sets the state again.
  s.seq += 40;
  s.id++;
  seg same = s;
  bytes again;
  sl_compress_init(&tx, -1);
  ASSERT_EQ(send(build(same), &again), TYPE_UNCOMPRESSED_TCP);
  EXPECT_EQ(receive(again, TYPE_UNCOMPRESSED_TCP), build(same));
  s.seq += 40;
  s.id++;
  bytes w;
  ASSERT_EQ(send(build(s), &w), TYPE_COMPRESSED_TCP);
  EXPECT_EQ(receive(w, TYPE_COMPRESSED_TCP), build(s));
}

TEST_F(slcompress_test, MalformedPacketsCountAnErrorAndChangeNoState) {
  seg s;
  bytes good = build(s);
  good[9] = 0;  // connection 0, as an uncompressed packet names it
  struct bad {
    const char *what;
    u_int type;
    bytes pkt;
  };
  bytes id16 = good;
  id16[9] = 16;
  bytes long_tcp = good;  // a TCP header length past the packet
  long_tcp[20 + 12] = 0xf0;
  bytes long_ip = good;  // an IP header length past the packet
  long_ip[0] = 0x4f;
  long_ip.resize(50);
  bytes short_ip = good;
  short_ip[0] = 0x44;
  const bad cases[] = {
      {"uncompressed, connection 16", TYPE_UNCOMPRESSED_TCP, id16},
      {"uncompressed, TCP header past the packet", TYPE_UNCOMPRESSED_TCP, long_tcp},
      {"uncompressed, IP header past the packet", TYPE_UNCOMPRESSED_TCP, long_ip},
      {"uncompressed, IP header under 20 bytes", TYPE_UNCOMPRESSED_TCP, short_ip},
      {"uncompressed, 19 bytes", TYPE_UNCOMPRESSED_TCP, bytes(good.begin(), good.begin() + 19)},
      {"compressed, connection 16", TYPE_COMPRESSED_TCP, {NEW_C, 16, 0, 0}},
      {"compressed, a connection never set up", TYPE_COMPRESSED_TCP, {NEW_C, 3, 0, 0}},
      {"compressed, no checksum", TYPE_COMPRESSED_TCP, {NEW_C, 0, 0x12}},
      {"compressed, empty", TYPE_COMPRESSED_TCP, {}},
      {"type IP", TYPE_IP, good},
  };
  uint32_t errors = 0;
  for (const bad &c : cases) {
    EXPECT_TRUE(receive(c.pkt, c.type).empty()) << c.what;
    EXPECT_EQ(rx.sls_errorin, ++errors) << c.what;
    EXPECT_EQ(rx.sls_uncompressedin, 0u) << c.what;
  }
  // Deltas that run past the packet, once connection 0 is set up: refused,
  // and the connection's header is the one set up.
  ASSERT_EQ(receive(good, TYPE_UNCOMPRESSED_TCP), build(s));
  const bytes past[] = {
      {NEW_C | NEW_S, 0, 0x12, 0x34},
      {NEW_C | NEW_A, 0, 0x12, 0x34, 0, 1},
      {NEW_C | NEW_W | NEW_I, 0, 0x12, 0x34, 5},
  };
  for (const bytes &p : past) {
    EXPECT_TRUE(receive(p, TYPE_COMPRESSED_TCP).empty());
    EXPECT_EQ(rx.sls_errorin, ++errors);
  }
  EXPECT_EQ(memcmp(rx.rstate[0].cs_hdr, build(s).data(), 40), 0);
  // A packet naming connection 0 again rebuilds from that header.
  bytes fine = {NEW_C, 0, 0x12, 0x34};
  bytes got = receive(fine, TYPE_COMPRESSED_TCP);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(get16(&got[4]), s.id + 1);
}

// ---- the state rings ----

TEST_F(slcompress_test, InitLinksTheRequestedSendStates) {
  auto ring = [](struct slcompress *c) {
    int n = 0;
    const struct cstate *cs = c->last_cs;
    do {
      n++;
      cs = cs->cs_next;
    } while (cs != c->last_cs && n < 100);
    return n;
  };
  struct slcompress c;
  memset(&c, 0xa5, sizeof c);
  sl_compress_init(&c, -1);
  EXPECT_EQ(ring(&c), 16);
  EXPECT_EQ(c.last_recv, 255);
  EXPECT_EQ(c.last_xmit, 255);
  EXPECT_EQ(c.flags, SLF_TOSS);
  EXPECT_EQ(c.sls_packets, 0u);
  c.sls_packets = 7;
  sl_compress_init(&c, 3);
  EXPECT_EQ(ring(&c), 4);
  EXPECT_EQ(c.sls_packets, 7u);  // only the states are cleared

  // Six connections over ids 0-3: each new one takes over the oldest state.
  tx = c;
  tx.last_cs = &tx.tstate[0];
  sl_compress_init(&tx, 3);
  std::vector<int> ids;
  for (uint16_t port = 1; port <= 6; port++) {
    seg s;
    s.sport = port;
    bytes wire;
    ASSERT_EQ(send(build(s), &wire), TYPE_UNCOMPRESSED_TCP);
    ids.push_back(wire[9]);
  }
  for (int id : ids) EXPECT_LE(id, 3);
  EXPECT_EQ(ids[4], ids[0]);
  EXPECT_EQ(ids[5], ids[1]);
}

// ---- tshark ----

// A capture of PPP frames with direction (link type 204): tshark's decoder
// rebuilds the TCP headers of our compressed stream, a data flow and the
// flow of its acknowledgements. (The data flow changes its window with every
// segment, by less than 128: for the two special cases tshark 4.0 advances
// the sequence by the last IP length less the IP header alone, 20 bytes more
// than the data, and it reads a one-byte window delta as signed, where RFC
// 1144 sends 1-255; CompressedHeadersCarryOnlyWhatMoved checks those.)
TEST_F(slcompress_test, TsharkDecodesTheCompressedStreamToTheOriginalHeaders) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<bytes> frames;
  std::string want;
  seg data, acks;
  data.seq = 0x10000000;
  data.ack = 0x20000000;
  acks.src = data.dst;
  acks.dst = data.src;
  acks.sport = data.dport;
  acks.dport = data.sport;
  acks.seq = data.ack;
  acks.ack = data.seq;
  auto emit = [&](const seg &s, uint8_t dir) {
    bytes wire;
    u_int type = send(build(s), &wire);
    uint16_t proto = type == TYPE_COMPRESSED_TCP ? 0x002d : type == TYPE_UNCOMPRESSED_TCP ? 0x002f : 0x0021;
    bytes f = {dir, 0xff, 0x03, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)};
    f.insert(f.end(), wire.begin(), wire.end());
    frames.push_back(f);
    want += std::to_string(s.seq) + "\t" + std::to_string(s.ack) + "\t" + std::to_string(s.win) + "\n";
    return type;
  };
  int compressed = 0;
  for (int i = 0; i < 12; i++) {
    data.data.assign(static_cast<size_t>(20 + 10 * (i % 4)), 0x41);
    compressed += emit(data, 1) == TYPE_COMPRESSED_TCP;
    data.seq += static_cast<uint32_t>(data.data.size());
    data.win = static_cast<uint16_t>(data.win + 1 + i * 10);
    data.id++;
    if (i % 2 == 1) {
      acks.ack = data.seq;
      acks.win = static_cast<uint16_t>(acks.win - (i == 5 ? 300 : 0));
      compressed += emit(acks, 1) == TYPE_COMPRESSED_TCP;
      acks.id++;
    }
  }
  EXPECT_GE(compressed, 14);
  std::string path = "/tmp/slcompress_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(ipt::write_pcap(path, 204, frames));
  std::string got = ipt::tshark_fields(path, "-o tcp.relative_sequence_numbers:FALSE",
                                       "-e tcp.seq -e tcp.ack -e tcp.window_size_value");
  std::string expert = ipt::tshark_expert(path);
  unlink(path.c_str());
  EXPECT_EQ(got, want);
  EXPECT_EQ(expert.find("(tshark"), std::string::npos) << "the expert check ran: " << expert;
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
}

}  // namespace
