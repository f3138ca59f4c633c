// The test peer checked on its own: its codec against bytes worked out by
// hand, its RDP against a second peer through loss, duplication and
// reordering, and the process on a socket pair.

#include "peer/l2addr_answer.h"
#include "peer/serial_wire.h"
#include "peer/tnp_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <tuple>

using namespace tnp_peer;

// The two expected arrays pin both header layouts. In version 3 the first byte is version 3 over
// protocol 2, bytes 2-3 hold the payload length 8, bytes 4-5 the sequence number, and two
// four-byte addresses end a 16-byte header. Version 1 keeps the first six bytes but has one byte
// per address, destination first, so its header is 8 bytes.
TEST(tnp_peer_wire, HeadersOfEachVersionAsTheTablesLayThemOut) {
  tnp_packet p;
  p.version = 3;
  p.proto = control;
  p.seq = 0x1234;
  p.dst = 0x01000004;
  p.src = 0x00000010;
  p.payload = {0, 0, 0, 1, 9, 9, 9, 9};
  const bytes want3 = {0x32, 0, 0, 8, 0x12, 0x34, 0, 0, 1, 0, 0, 4, 0, 0, 0, 0x10, 0, 0, 0, 1, 9, 9, 9, 9};
  EXPECT_EQ(encode_tnp(p), want3);
  p.version = 1;
  p.dst = 0xFF;
  const bytes want1 = {0x12, 0, 0, 8, 0x12, 0x34, 0xFF, 0x10, 0, 0, 0, 1, 9, 9, 9, 9};
  EXPECT_EQ(encode_tnp(p), want1);
  auto back = decode_tnp(want1.data(), want1.size());
  ASSERT_TRUE(back);
  // decode_tnp hands the one-byte address back as it stood on the wire; unlike decode_hello below,
  // it does not widen 0xFF to the broadcast address.
  EXPECT_EQ(back->dst, 0xFFu);
  EXPECT_EQ(back->payload, p.payload);
  // A payload-length field that claims more than the bytes hold.
  bytes shortp = want3;
  // The length field still says 8 while 7 payload bytes remain, so the decoder has to refuse the
  // packet rather than return a shorter payload.
  shortp.pop_back();
  EXPECT_FALSE(decode_tnp(shortp.data(), shortp.size()));
}

TEST(tnp_peer_wire, ChecksumsCoverAddressesAndPayloadAndZeroIsSentAsAllOnes) {
  // Version 2, addresses 0, an RDP header whose words sum to 0xFFFF: the
  // complement is 0, which goes out as 0xFFFF.
  tnp_packet p;
  p.version = 2;
  p.proto = rdp;
  p.payload = encode_rdp({});
  // Bytes 0-1 hold 0x020A (version 2, 10 words); the source port fills up.
  put16(&p.payload[2], static_cast<uint16_t>(0xFFFF - 0x020A));
  // The payload was patched after encode_rdp ran, so the sum must be made here, in encode_tnp,
  // where the addresses it covers are also known.
  bytes b = encode_tnp(p);
  // The first 16 is the version 2 header, the second the checksum's place inside the RDP header.
  EXPECT_EQ(get16(&b[16 + 16]), 0xFFFF);
  EXPECT_EQ(tnp_sum(b), 0);
  // An ordinary sum, worked out: words 0x020A (flags 0x00|2, hlen 10),
  // 0x0400 (sport 1024), 0x03FC (dport 1020), length 0, seq 0x0001:0x0002,
  // ack 0, addresses 0x0100:0x0004 and 0x0000:0x0010.
  p.src = 0x00000010;
  p.dst = 0x01000004;
  p.payload = encode_rdp({.flags = 0, .sport = 1024, .dport = 1020, .seq = 0x00010002});
  b = encode_tnp(p);
  // The total is 0x0B1D, so the field must hold 0xF4E2. The sum stays below 0x10000, which is why
  // the test needs no carry folding of its own.
  const uint32_t sum = 0x0100 + 0x0004 + 0x0010 + 0x020A + 0x0400 + 0x03FC + 0x0001 + 0x0002;
  EXPECT_EQ(get16(&b[32]), static_cast<uint16_t>(~sum));
  EXPECT_EQ(tnp_sum(b), 0);
  // The second argument asks for a deliberately wrong checksum, so the receiver's sum must no
  // longer come out as zero.
  b = encode_tnp(p, true);
  EXPECT_NE(tnp_sum(b), 0);
}

TEST(tnp_peer_wire, EachProtocolRoundTrips) {
  for (uint8_t v : {1, 2, 3}) {
    hello_msg h;
    // A version 1 hello has one byte per address, so its entry must use an address that fits,
    // 0x10; the wider address would not survive the round trip.
    h.entries = {{1500, 1, v == 1 ? 0x10u : 0x01000010u}, {1500, 0, broadcast}};
    auto back = decode_hello(encode_hello(h, v), v);
    ASSERT_TRUE(back) << int(v);
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries[0].addr, h.entries[0].addr);
    EXPECT_EQ(back->entries[1].addr, broadcast) << "0xFF of version 1 is the broadcast";
    // The test never sets the hold time: 3000 is what a fresh hello_msg carries, and it must
    // survive encoding and decoding.
    EXPECT_EQ(back->hold, 3000);
  }
  rdp_segment syn{.flags = SYN, .sport = 7, .dport = 1020, .seq = 99, .maxout = 16, .maxseg = 1500, .options = 3};
  bytes b = encode_rdp(syn);
  EXPECT_EQ(b.size(), 24u);
  // 0x82 is the SYN flag 0x80 joined with RDP version 2 in the low bits; the 12 in the next byte
  // counts 16-bit words, which gives the 24 bytes.
  EXPECT_EQ(b[0], 0x82);
  EXPECT_EQ(b[1], 12);
  // 20 bytes would be enough for a segment without SYN (10 words), so this checks that the decoder
  // applies the longer minimum when the flag is set.
  b.resize(20);
  EXPECT_FALSE(decode_rdp(b)) << "a SYN needs 24 bytes";
  rdp_segment data{.flags = ACK, .seq = 5, .ack = 4, .data = {1, 2, 3}};
  auto d = decode_rdp(encode_rdp(data));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, data.data);
  bytes cut = encode_rdp(data);
  cut.pop_back();
  EXPECT_FALSE(decode_rdp(cut)) << "shorter than header plus data length";
  ttp_header t{.type = 4, .proto = 2, .ifl = 77, .hint = 0x01000000};
  // The last argument selects the byte order of the hint word and must match in decode_ttp.
  // Little-endian puts the 01 of 0x01000000 in byte 19; big-endian would put it in byte 16.
  bytes tb = encode_ttp(t, {1, 2}, true);
  EXPECT_EQ(tb[16], 0x00);
  EXPECT_EQ(tb[19], 0x01) << "the routing engine's hint word is little-endian";
  EXPECT_EQ(get16(&tb[8]), 2);
  auto tback = decode_ttp(tb, true);
  ASSERT_TRUE(tback);
  EXPECT_EQ(tback->hint, 0x01000000u);
  EXPECT_EQ(tback->ifl, 77u);
  auto dg = decode_datagram(encode_datagram({5, 6, {7}}));
  ASSERT_TRUE(dg);
  EXPECT_EQ(dg->dport, 6);
}

// The limit of 1500 includes the 16-byte version 3 header, which leaves 1484 payload bytes per
// piece. In the fragment byte, 0x80 marks that more pieces follow and the low bits number the
// piece, so 3000 bytes give 0x80, 0x81 and a last 0x02, while a whole packet has 0.
TEST(tnp_peer_wire, PiecesOfAPacketLongerThanTheMtu) {
  tnp_packet p;
  p.version = 3;
  p.proto = datagram;
  p.seq = 9;
  const struct {
    size_t payload;
    std::vector<uint8_t> frags;
  } cases[] = {
      {1484, {0}},                   // exactly the room: whole
      {1485, {0x80, 0x01}},          // one byte more: two pieces
      {3000, {0x80, 0x81, 0x02}},    // three
  };
  for (const auto &c : cases) {
    p.payload.assign(c.payload, 0);
    // The pattern repeats every 256 bytes, which does not divide the room of 1484, so full pieces
    // joined in the wrong order would not match.
    for (size_t i = 0; i < c.payload; i++) p.payload[i] = static_cast<uint8_t>(i);
    auto pieces = fragment(encode_tnp(p), 1500);
    ASSERT_EQ(pieces.size(), c.frags.size()) << c.payload;
    bytes joined;
    for (size_t i = 0; i < pieces.size(); i++) {
      auto t = decode_tnp(pieces[i].data(), pieces[i].size());
      ASSERT_TRUE(t);
      EXPECT_EQ(t->frag, c.frags[i]);
      EXPECT_EQ(t->seq, 9);
      EXPECT_LE(pieces[i].size(), 1500u);
      joined.insert(joined.end(), t->payload.begin(), t->payload.end());
    }
    // The size is compared over everything, but the bytes only from the ninth on, because
    // encode_tnp writes the checksum into the datagram's own 8-byte header.
    EXPECT_EQ(joined.size(), c.payload);
    EXPECT_TRUE(std::equal(joined.begin() + 8, joined.end(), p.payload.begin() + 8)) << "past the checksummed head";
  }
}

namespace {

// Two peers on one simulated segment, each with its own faults.
struct segment {
  // Frames in flight, named by receiver. They are declared before the peers because members are
  // built in declaration order and the peers' send callbacks push into them.
  std::deque<bytes> to_a, to_b;
  peer a, b;
  int64_t now = 0;
  // The callbacks capture this, so a segment must stay where it was built: in a copied or moved
  // one they would still push into the old object's queues.
  segment(config ca, config cb)
      : a(ca, [this](const bytes &f) { to_b.push_back(f); }), b(cb, [this](const bytes &f) { to_a.push_back(f); }) {}
  // Advances the simulated clock by 10 ms, delivers until both queues are empty, then lets the
  // timers run. Answers produced while receiving are delivered within the same step, whereas
  // frames sent by tick wait for the next one. The inner loop ends only if the peers stop
  // answering each other.
  void step() {
    now += 10;
    while (!to_a.empty() || !to_b.empty()) {
      if (!to_a.empty()) {
        bytes f = std::move(to_a.front());
        to_a.pop_front();
        a.receive(f.data(), f.size(), now);
      }
      if (!to_b.empty()) {
        bytes f = std::move(to_b.front());
        to_b.pop_front();
        b.receive(f.data(), f.size(), now);
      }
    }
    a.tick(now);
    b.tick(now);
  }
};

config peer_config(uint32_t addr, uint8_t mac, uint32_t seed) {
  config c;
  c.addr = addr;
  // The other five bytes stay as config sets them, so peers sharing a segment need different mac
  // values.
  c.mac[5] = mac;
  c.seed = seed;
  return c;
}

}  // namespace

// The kernel's layer-2 address message as it sends it, in a packet:
// records {unit, address length, operation, address}.
bytes l2addr_packet(const std::vector<std::tuple<uint32_t, bytes, uint8_t>> &recs, uint16_t subtype = 36,
                    int count_adjust = 0) {
  // The second byte is the record count. count_adjust makes it disagree with the records that
  // really follow, for testing the decoder's bounds.
  bytes body = {0, static_cast<uint8_t>(recs.size() + count_adjust), 0, 0};
  for (const auto &[ifl, addr, op] : recs) {
    // The unit goes out most significant byte first.
    for (int i = 24; i >= 0; i -= 8) body.push_back(static_cast<uint8_t>(ifl >> i));
    body.insert(body.end(), {0, static_cast<uint8_t>(addr.size()), op, 0});
    body.insert(body.end(), addr.begin(), addr.end());
    // Pads the address to a multiple of four. With a 5-byte address in the first record the body
    // is 4 + 8 + 5 = 17 bytes and grows to 20; without this the next record would start off its
    // boundary.
    body.resize((body.size() + 3) & ~size_t{3}, 0);
  }
  // A 16-byte head: bytes 4-5 count the 8-byte message header plus the body, bytes 12-13 the body
  // alone. Just the low byte of either length is filled in, so a body may be at most 247 bytes
  // long.
  bytes p = {0, 1, 0, 0, 0, static_cast<uint8_t>(body.size() + 8), 0, 0,
             0, 6, static_cast<uint8_t>(subtype >> 8), static_cast<uint8_t>(subtype), 0, static_cast<uint8_t>(body.size()), 0xa1, 0};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Each queried record is answered with the engine's operation, address
// kept; other operations, other messages, silence and records cut short
// get nothing.
TEST(tnp_peer_l2addr, QueriedRecordsAreAnsweredOneForOne) {
  // The 5-byte address is there to exercise the padding between records.
  const bytes mac = {0, 0, 2, 0, 0, 0, 0, 7}, odd = {1, 2, 3, 4, 5};
  const bytes q = l2addr_packet({{290, mac, kL2Query}, {291, odd, kL2Query}, {292, mac, 2}});
  // The third record carries operation 2 and is not a query, so it is neither listed here nor
  // answered below.
  ASSERT_EQ(l2addr_queries(q).size(), 2u);
  for (uint8_t op : {kL2Ack, kL2Nack}) {
    const bytes a = l2addr_answer(q, op);
    EXPECT_EQ(a, l2addr_packet({{290, mac, op}, {291, odd, op}})) << int(op);
  }
  struct quiet_case {
    const char *name;
    bytes record;
    uint8_t op;
  };
  // The body of q is 52 bytes: a 4-byte head and three 16-byte records. Taking off 20 leaves 32,
  // which ends 12 bytes into the second record, one byte short of its 5-byte address.
  bytes cut = q;
  cut.resize(cut.size() - 20);  // into the second query
  // Both length fields are lowered by the same 20, so the outer lengths agree with the bytes and
  // the broken record is the one thing wrong.
  cut[5] -= 20;
  cut[13] -= 20;
  const quiet_case quiet[] = {
      {"silence", q, 0},
      {"no query", l2addr_packet({{290, mac, 2}, {290, mac, kL2Ack}}), kL2Ack},
      {"another message", l2addr_packet({{290, mac, kL2Query}}, 35), kL2Ack},
      {"more records counted than sent", l2addr_packet({}, 36, 3), kL2Ack},
      {"empty", {}, kL2Ack},
  };
  for (const quiet_case &c : quiet) EXPECT_TRUE(l2addr_answer(c.record, c.op).empty()) << c.name;
  EXPECT_EQ(l2addr_queries(cut).size(), 1u) << "the record cut short is left";
}

TEST(tnp_peer_rdp, RecordsArriveIntactAndInOrderThroughLossDuplicationAndReordering) {
  config ca = peer_config(0x10, 1, 7), cb = peer_config(0x11, 2, 9);
  // Both ends get the faults, so the way back suffers as well as the way out.
  for (config *c : {&ca, &cb}) c->f = {.drop = 10, .dup = 10, .reorder = 5, .badsum = 2};
  cb.rdp_listen = 1020;
  segment s(ca, cb);
  // At 10 ms a step this allows 1.5 simulated seconds. Connecting has to wait for it, because a
  // SYN can't be addressed before the target's MAC is known from its hello.
  for (int i = 0; i < 150 && s.a.neighbours().empty(); i++) s.step();
  ASSERT_EQ(s.a.neighbours().count(0x11), 1u) << "hellos make the peers neighbours";
  const int k = s.a.rdp_connect(0x11, 1020, 0, s.now);
  for (int i = 0; i < 500 && s.a.conn(k)->state != rdp_conn::open; i++) s.step();
  ASSERT_EQ(s.a.conn(k)->state, rdp_conn::open);
  constexpr int records = 2000;
  // The records are all handed over before the clock moves again, so the sender has to queue them
  // and pace them itself.
  for (int i = 0; i < records; i++) {
    // Sizes run from 1 to 1500 in a scattered order: record 0 has 1 byte, record 1 has 420, record
    // 2 has 839. 7919 is prime and shares no factor with 1500, so any 1500 successive records take
    // every size once.
    bytes r(1 + (i * 7919) % 1500);
    for (size_t j = 0; j < r.size(); j++) r[j] = static_cast<uint8_t>(i + j);
    s.a.rdp_send(k, r, s.now);
  }
  const rdp_conn *server = nullptr;
  for (int i = 0; i < 200000; i++) {
    s.step();
    // The server's connection appears only once the SYN has arrived, so it is looked up after
    // every step.
    for (const auto &[key, c] : s.b.conns()) server = &c;
    // The comparison is exact: a duplicate handed up beyond the last record would keep the loop
    // running to its limit and then fail the size check.
    if (server != nullptr && server->received.size() == records) break;
  }
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(server->received.size(), size_t{records});
  for (int i = 0; i < records; i++) {
    const bytes &r = server->received[i];
    ASSERT_EQ(r.size(), size_t(1 + (i * 7919) % 1500)) << i;
    for (size_t j = 0; j < r.size(); j++) ASSERT_EQ(r[j], static_cast<uint8_t>(i + j)) << i;
  }
  // These counters show that the faults really happened; without them the test could pass on a
  // segment that lost nothing.
  EXPECT_GT(s.a.stats().dropped, 0u);
  EXPECT_GT(s.b.stats().duplicated, 0u);
  EXPECT_GT(s.b.stats().reassembled, 0u) << "records near 1500 bytes travel in two pieces";
  EXPECT_GT(s.b.stats().rdp_bad_sum_in + s.a.stats().rdp_bad_sum_in, 0u) << "wrong sums are caught";
}

// Were a reset answered with a reset, two ends without a connection could go on answering each
// other, and step would never return.
TEST(tnp_peer_rdp, AResetForAPortWithoutConnectionIsNotAnsweredButOtherSegmentsAre) {
  config ca = peer_config(0x10, 1, 3), cb = peer_config(0x11, 2, 4);
  segment s(ca, cb);
  for (int i = 0; i < 150 && s.a.neighbours().empty(); i++) s.step();
  tnp_packet p;
  p.proto = rdp;
  p.dst = 0x11;
  p.payload = encode_rdp({.flags = RST, .sport = 5, .dport = 6});
  s.a.send_packet(p);
  p.payload = encode_rdp({.flags = ACK, .sport = 5, .dport = 6, .ack = 41});
  s.a.send_packet(p);
  // One step is enough: it delivers both segments to b and also brings b's answer back to a, where
  // it is counted.
  s.step();
  EXPECT_EQ(s.a.stats().rst_answers, 1u) << "one RST+ACK, for the ACK only";
}

TEST(tnp_peer_process, AnswersAnEchoRequestAndSendsHellosOnTheFramePort) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  // The child keeps sv[1] open across execl and gets its number through --fd. If execl fails,
  // _exit leaves at once without running the test program's exit handlers, and 127 fails the
  // status check at the end.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(sv[0]);
    std::string fd = std::to_string(sv[1]);
    execl(TNP_PEER_PROGRAM, "tnp_peer", "--fd", fd.c_str(), "--addr", "0x10", "--version", "2", "--run-for",
          "5000", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(sv[1]);
  frame f;
  f.src = {2, 0, 0, 0, 0, 1};
  f.dst = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  tnp_packet p;
  // The request is version 3 although the peer was started with --version 2. The checks below
  // expect its own version in whatever it sends, whichever version it was asked in.
  p.version = 3;
  p.proto = control;
  p.dst = 0x10;
  p.src = 0x01000004;
  p.payload = {0, 0, 0, echo_request, 'h', 'i', '!', 0};
  f.data = encode_tnp(p);
  bytes wire = encode_frame(f);
  // The child may not be running yet; the datagram waits in the socket's queue until it reads.
  ASSERT_EQ(send(sv[0], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  bool hello_seen = false, reply_seen = false;
  // With nothing arriving, 300 polls of 10 ms last about 3 seconds, inside the child's 5-second
  // run time.
  for (int i = 0; i < 300 && !(hello_seen && reply_seen); i++) {
    pollfd pfd{sv[0], POLLIN, 0};
    if (poll(&pfd, 1, 10) <= 0) continue;
    uint8_t buf[2048];
    ssize_t n = recv(sv[0], buf, sizeof buf, 0);
    auto in = decode_frame(buf, static_cast<size_t>(n));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->type, ethertype_tnp);
    auto t = decode_tnp(in->data.data(), in->data.size());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->version, 2);
    // The version is passed in because a hello's layout depends on it and the payload alone
    // doesn't tell.
    if (t->proto == hello) hello_seen = decode_hello(t->payload, 2).has_value();
    if (t->proto == control) {
      reply_seen = true;
      EXPECT_EQ(t->dst, 0x01000004u);
      EXPECT_EQ(get16(&t->payload[2]), echo_reply);
      EXPECT_EQ(t->payload[4], 'h');
    }
  }
  EXPECT_TRUE(hello_seen);
  EXPECT_TRUE(reply_seen);
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  // The peer's handler turns SIGTERM into an ordinary return of 0 from main. Death by the signal
  // itself would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(sv[0]);
}

// ---- the serial line between two engine stand-ins ----

namespace {

constexpr uint32_t kernel_a = 0x01000004, kernel_b = 0x01000005;

// What a kernel sends an engine: TTP in a TNP packet in an Ethernet frame,
// the hint word in the routing engine's little-endian order.
bytes kernel_ttp(uint32_t from, uint32_t engine, const ttp_header &h, const bytes &data) {
  tnp_packet p;
  p.version = 3;
  p.proto = ttp;
  p.dst = engine;
  p.src = from;
  p.payload = encode_ttp(h, data, true);
  frame f;
  f.src = {2, 0, 0, 0, 0, 1};
  // The broadcast MAC lets the helper reach an engine without knowing its hardware address.
  f.dst = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  f.data = encode_tnp(p);
  return encode_frame(f);
}

// The TTP packets an engine sent its kernel: header and what follows it.
std::vector<std::pair<ttp_header, bytes>> ttp_of(const std::vector<bytes> &frames) {
  // Frames that don't decode or carry another protocol are passed over, so callers can count the
  // result directly. The hint is read in the other byte order here than kernel_ttp writes it.
  std::vector<std::pair<ttp_header, bytes>> out;
  for (const bytes &w : frames) {
    auto f = decode_frame(w.data(), w.size());
    if (!f) continue;
    auto t = decode_tnp(f->data.data(), f->data.size());
    if (!t || t->proto != ttp) continue;
    auto h = decode_ttp(t->payload, false);
    if (h) out.push_back({*h, bytes(t->payload.begin() + ttp_header_len, t->payload.end())});
  }
  return out;
}

// Two engines whose line is a direct function call. A frame given to a.receive passes through wa
// and wb.from_line and is in to_b before the call returns, so no step or tick is needed. wa's
// callback uses wb, which is built after it, so nothing may go on the line during construction.
// Like segment, it must not be copied or moved.
struct line_pair {
  std::vector<bytes> to_a, to_b;  // what each engine sent its kernel
  peer a, b;
  serial_wire wa, wb;
  line_pair(line_config la, line_config lb)
      : a(peer_config(0x10, 1, 3), [this](const bytes &f) { to_a.push_back(f); }),
        b(peer_config(0x11, 2, 4), [this](const bytes &f) { to_b.push_back(f); }),
        wa(a, la, [this](const bytes &f) { wb.from_line(f.data(), f.size()); }),
        wb(b, lb, [this](const bytes &f) { wa.from_line(f.data(), f.size()); }) {}
};

}  // namespace

TEST(tnp_peer_line, FramesAKernelSendsOnItsPortReachTheOtherKernelsUnit) {
  // A's end is given no kernel address on purpose, so that the second half can show it learning
  // one.
  line_pair l({.dev_index = 7, .unit_index = 70}, {.dev_index = 9, .unit_index = 90, .kernel = kernel_b});
  const bytes slarp = {0x8F, 0x00, 0x80, 0x35, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x03, 0xE8};
  // On the way in, type 2 and the index name the sending device; on the way out the far engine
  // replaces them with type 1 and its own unit, 7 becoming 90.
  bytes w = kernel_ttp(kernel_a, 0x10, {.type = 2, .ifl = 7}, slarp);
  l.a.receive(w.data(), w.size(), 0);
  auto got = ttp_of(l.to_b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.type, 1) << "a frame for the device";
  EXPECT_EQ(got[0].first.ifl, 90u) << "for the far end's unit";
  EXPECT_EQ(got[0].first.len, slarp.size());
  EXPECT_EQ(got[0].second, slarp);
  // The other way: B's kernel sends on device 9, A learnt its kernel from
  // the packet above.
  const bytes lcp = {0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 4};
  w = kernel_ttp(kernel_b, 0x11, {.type = 2, .ifl = 9}, lcp);
  l.b.receive(w.data(), w.size(), 0);
  got = ttp_of(l.to_a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.ifl, 70u);
  EXPECT_EQ(got[0].second, lcp);
  // Both counters belong to A's end: the first frame left through it and the second came in.
  EXPECT_EQ(l.wa.stats().to_line, 1u);
  EXPECT_EQ(l.wa.stats().from_line, 1u);
}

TEST(tnp_peer_line, OnlyLinkFramesOfThePortGoOnTheLineAndACutLineCarriesNothing) {
  line_pair l({.dev_index = 7, .unit_index = 70, .skip = 2}, {.unit_index = 90, .kernel = kernel_b});
  const bytes cookie_and_frame = {0xAA, 0xBB, 0x0F, 0x00, 0x08, 0x00, 0x45};
  const struct {
    ttp_header h;
    bytes data;
    size_t on_line;
  } cases[] = {
      {{.type = 2, .ifl = 7}, cookie_and_frame, 1},  // the port's frame, its cookie skipped
      {{.type = 2, .ifl = 8}, cookie_and_frame, 0},  // another device's
      {{.type = 4, .proto = 2, .ifl = 7}, cookie_and_frame, 0},  // a layer-3 packet
      {{.type = 2, .ifl = 7}, {0xAA, 0xBB}, 0},  // a cookie and no frame
  };
  for (const auto &c : cases) {
    l.to_b.clear();
    // The counters run on from case to case, so each case is measured as a difference, while to_b
    // is simply emptied.
    const uint64_t before = l.wa.stats().to_line;
    bytes w = kernel_ttp(kernel_a, 0x10, c.h, c.data);
    l.a.receive(w.data(), w.size(), 0);
    EXPECT_EQ(l.wa.stats().to_line - before, c.on_line) << int(c.h.type) << " " << c.h.ifl;
    EXPECT_EQ(ttp_of(l.to_b).size(), c.on_line);
  }
  // Only the cookie without a frame counts as short; frames turned away for their device or type
  // do not.
  EXPECT_EQ(l.wa.stats().short_frames, 1u);
  l.to_b.clear();
  // The cut is made at the sending end, so the frame is counted there as dropped and never reaches
  // wb.
  l.wa.settings().down = true;
  bytes w = kernel_ttp(kernel_a, 0x10, {.type = 2, .ifl = 7}, cookie_and_frame);
  l.a.receive(w.data(), w.size(), 0);
  EXPECT_TRUE(ttp_of(l.to_b).empty());
  EXPECT_EQ(l.wa.stats().dropped_down, 1u);
  // A far end that neither knows its kernel nor has heard from it drops.
  line_pair m({.unit_index = 70}, {.unit_index = 90});
  w = kernel_ttp(kernel_a, 0x10, {.type = 2, .ifl = 7}, cookie_and_frame);
  // Neither end of this pair names a device, and the frame of device 7 still crosses the line: an
  // end without dev_index does not filter by device.
  m.a.receive(w.data(), w.size(), 0);
  EXPECT_EQ(m.wb.stats().dropped_no_kernel, 1u);
}

TEST(tnp_peer_line, APppoePortGetsTheSessionLengthWrittenAtTheRewritesOffset) {
  // Rewrites as the kernel builds them, the length left zero: Ethernet,
  // Ethernet behind a VLAN tag, and the ATM form.
  const struct {
    const char *what;
    size_t rewrite;
    int at;
  } cases[] = {{"ethernet", 20, 18}, {"vlan", 24, 22}, {"atm", 14, 12}};
  // 13 bytes, the two-byte PPP protocol field included, since the PPPoE length counts everything
  // after its 6-byte header.
  const bytes ppp = {0x00, 0x21, 0x45, 0x00, 0x00, 0x14, 1, 2, 3, 4, 5, 6, 7};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    line_pair l({.dev_index = 7, .unit_index = 70, .pppoe_len_at = c.at}, {.unit_index = 90, .kernel = kernel_b});
    bytes frame(c.rewrite, 0xEE);
    // The PPPoE header is the last 6 bytes of each rewrite: version and type, code, two bytes of
    // session id, two of length. That is why the offset is always the rewrite's size less 2, for
    // example 20 - 2 = 18.
    frame[c.rewrite - 6] = 0x11;
    frame[c.rewrite - 5] = 0x00;
    frame[c.rewrite - 2] = frame[c.rewrite - 1] = 0;
    frame.insert(frame.end(), ppp.begin(), ppp.end());
    bytes w = kernel_ttp(kernel_a, 0x10, {.type = 2, .ifl = 7}, frame);
    l.a.receive(w.data(), w.size(), 0);
    auto got = ttp_of(l.to_b);
    ASSERT_EQ(got.size(), 1u);
    bytes want = frame;
    // The field is big-endian and 13 fits its low byte, so just the byte at offset + 1 changes and
    // the high byte stays zero.
    want[static_cast<size_t>(c.at) + 1] = static_cast<uint8_t>(ppp.size());
    EXPECT_EQ(got[0].second, want) << "only the length field changes";
    // A frame that ends before the field is not sent.
    w = kernel_ttp(kernel_a, 0x10, {.type = 2, .ifl = 7}, bytes(frame.begin(), frame.begin() + c.at + 1));
    // This frame has offset + 1 bytes, so it ends in the middle of the two-byte field; half a
    // field must count as too short.
    l.a.receive(w.data(), w.size(), 0);
    EXPECT_EQ(ttp_of(l.to_b).size(), 1u);
    EXPECT_EQ(l.wa.stats().short_frames, 1u);
  }
  // A port that is not PPPoE's leaves the field alone.
  line_pair l({.dev_index = 7, .unit_index = 70}, {.unit_index = 90, .kernel = kernel_b});
  bytes frame(20, 0);
  frame.insert(frame.end(), ppp.begin(), ppp.end());
  bytes w = kernel_ttp(kernel_a, 0x10, {.type = 2, .ifl = 7}, frame);
  l.a.receive(w.data(), w.size(), 0);
  auto got = ttp_of(l.to_b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, frame);
}

TEST(tnp_peer_line, TheCaptureFileHoldsEachLineFrameUnderItsLinkType) {
  char path[] = "/tmp/tnp_line_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp serves only to reserve a unique name; capture opens the path itself.
  close(fd);
  line_pair l({.unit_index = 70}, {.unit_index = 90, .kernel = kernel_b});
  ASSERT_TRUE(l.wa.capture(path, linktype_cisco_hdlc));
  const bytes f1 = {0x0F, 0x00, 0x08, 0x00, 0x45, 0x00}, f2 = {0x8F, 0x00, 0x80, 0x35, 0, 0, 0, 2};
  bytes w = kernel_ttp(kernel_a, 0x10, {.type = 2, .ifl = 7}, f1);
  l.a.receive(w.data(), w.size(), 0);
  // Handing f2 straight to A's end makes it an incoming frame, so the file has to hold both
  // directions, in the order they passed.
  l.wa.from_line(f2.data(), f2.size());
  // The capture has to be ended before the file is read, or records could still sit in a write
  // buffer.
  l.wa.stop_capture();
  FILE *f = fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  uint8_t buf[256];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  unlink(path);
  auto le32 = [&](size_t at) { return uint32_t(buf[at]) | uint32_t(buf[at + 1]) << 8 | uint32_t(buf[at + 2]) << 16 |
                                      uint32_t(buf[at + 3]) << 24; };
  // A pcap file is a 24-byte header, then 16 bytes before each frame: 24 + 16 + 6 + 16 + 8 = 70
  // here.
  ASSERT_EQ(n, 24 + 16 + f1.size() + 16 + f2.size());
  EXPECT_EQ(le32(0), 0xa1b2c3d4u);
  // The link type is the last word of the file header; 104 is Cisco HDLC.
  EXPECT_EQ(le32(20), 104u);
  EXPECT_EQ(le32(24 + 8), f1.size());
  EXPECT_EQ(bytes(buf + 40, buf + 40 + f1.size()), f1);
  // The second record starts at 46. In a record header the captured length is at offset 8 and the
  // original length at 12; the test reads one from each record.
  const size_t r2 = 40 + f1.size();
  EXPECT_EQ(le32(r2 + 12), f2.size());
  EXPECT_EQ(bytes(buf + r2 + 16, buf + r2 + 16 + f2.size()), f2);
}

TEST(tnp_peer_process, TwoPeersJoinedByALineCarryAFrameAndTheLineCanBeCut) {
  char dir[] = "/tmp/tnp_wire_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string la = std::string(dir) + "/a", lb = std::string(dir) + "/b";
  int ka[2], kb[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ka), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, kb), 0);
  auto start = [&](int fd, const char *addr, std::string wire, const char *unit, const char *kernel,
                   const char *down_after) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string f = std::to_string(fd);
      execl(TNP_PEER_PROGRAM, "tnp_peer", "--fd", f.c_str(), "--addr", addr, "--no-hello", "--run-for", "8000",
            "--wire", wire.c_str(), "--wire-unit", unit, "--wire-kernel", kernel, "--wire-down-after", down_after,
            static_cast<char *>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // The two ends name the same socket paths in opposite order. A's cut time lies beyond its
  // 8-second run, so only B's end goes down, after 1.5 seconds.
  pid_t pa = start(ka[1], "0x10", la + "," + lb, "70", "0x01000004", "100000");
  pid_t pb = start(kb[1], "0x11", lb + "," + la, "90", "0x01000005", "1500");
  close(ka[1]);
  close(kb[1]);
  const bytes frame_out = {0x0F, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14};
  // Sends one frame per try, waits up to 50 ms, and counts just the arrivals that carry type 1,
  // unit 90 and the very same bytes.
  auto arrivals = [&](int from_fd, int to_fd, uint32_t engine, int tries) {
    int got = 0;
    for (int i = 0; i < tries; i++) {
      bytes w = kernel_ttp(kernel_a, engine, {.type = 2, .ifl = 7}, frame_out);
      (void)send(from_fd, w.data(), w.size(), 0);
      pollfd pfd{to_fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = recv(to_fd, buf, sizeof buf, 0);
      auto t = ttp_of({bytes(buf, buf + n)});
      if (!t.empty() && t[0].first.type == 1 && t[0].first.ifl == 90 && t[0].second == frame_out) got++;
    }
    return got;
  };
  // Both ends bind as they start: retry until the line carries.
  EXPECT_GT(arrivals(ka[0], kb[0], 0x10, 10), 0) << "A's kernel frame reaches B's kernel";
  // B's clock was already running when the first frame got through, so another 1.6 seconds takes
  // it past its 1.5-second cut.
  usleep(1600 * 1000);
  // Reads until 50 ms pass in silence; a frame left in the queue would otherwise be counted as
  // having crossed the cut line.
  while (true) {  // what was on its way before the cut
    pollfd pfd{kb[0], POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) break;
    uint8_t buf[2048];
    (void)recv(kb[0], buf, sizeof buf, 0);
  }
  EXPECT_EQ(arrivals(ka[0], kb[0], 0x10, 5), 0) << "B's end is cut";
  kill(pa, SIGTERM);
  kill(pb, SIGTERM);
  int status;
  waitpid(pa, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  waitpid(pb, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ka[0]);
  close(kb[0]);
  // A bound Unix socket leaves its file behind when the process exits, and rmdir fails on a
  // directory that isn't empty.
  unlink(la.c_str());
  unlink(lb.c_str());
  rmdir(dir);
}
