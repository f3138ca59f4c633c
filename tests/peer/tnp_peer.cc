// The forwarding-engine stand-in (see tnp_peer.h).

#include "peer/tnp_peer.h"

#include "peer/l2addr_answer.h"

#include <cstdio>

namespace tnp_peer {

namespace {

constexpr mac_t broadcast_mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr int64_t syn_interval_ms = 400;
// Both intervals are compared with last_sent_ms in tick, so the real spacing also depends on how
// often the caller ticks.
constexpr int64_t rto_ms = 200;
constexpr uint16_t our_maxout = 16, our_maxseg = 1500;

// Formats take at most three unsigned arguments. Arguments the format does not use are ignored,
// and a line longer than 127 characters is cut.
std::string fmt(const char *f, unsigned a, unsigned b = 0, unsigned c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

}  // namespace

// A seed of 0 is replaced by 1 because the xorshift in roll would stay at 0 forever, making every
// enabled fault fire.
peer::peer(const config &c, sender out) : c_(c), out_(std::move(out)), rng_(c.seed ? c.seed : 1) {}

// One xorshift step per decision, so a run with the same seed and the same calls repeats its
// faults. A percentage of 0 returns before the step, so a disabled fault does not disturb the
// sequence the others see.
bool peer::roll(int percent) {
  if (percent <= 0) return false;
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return static_cast<int>(rng_ % 100) < percent;
}

void peer::put_frame(const bytes &f) {
  n_.frames_out++;
  out_(f);
}

// Each outgoing packet passes here, where it may be silenced or given a wrong checksum, then is
// addressed, cut to the MTU and handed on piece by piece.
void peer::emit(const tnp_packet &p) {
  // now_ advances only in receive and tick, so a send made between them is judged by the time of
  // the last one. Silenced packets have already used a sequence number.
  if (c_.f.silence_after_ms >= 0 && now_ >= c_.f.silence_after_ms) return;
  const bool summed = p.proto == rdp || p.proto == datagram;
  const bool bad = summed && roll(c_.f.badsum);
  if (bad) n_.bad_sums++;
  frame f;
  // Version 1 writes its broadcast address as 0xFF, which is mapped to the common one before the
  // lookup. A destination no hello has announced also goes to the broadcast MAC, so the peer can
  // send before it has learnt anyone.
  const uint32_t dst = p.version == 1 && p.dst == 0xFF ? broadcast : p.dst;
  auto it = nbrs_.find(dst);
  f.dst = dst == broadcast || it == nbrs_.end() ? broadcast_mac : it->second;
  f.src = c_.mac;
  for (bytes &piece : fragment(encode_tnp(p, bad), c_.mtu)) {
    f.data = std::move(piece);
    emit_frame(encode_frame(f));
  }
}

// Faults strike single frames, so one piece of a fragmented packet can be lost, doubled or delayed
// while the others pass.
void peer::emit_frame(const bytes &wire) {
  if (roll(c_.f.drop)) {
    n_.dropped++;
    return;
  }
  // One frame at most is held. It leaves after the next frame that is really sent: with A held and
  // B duplicated, the wire carries B, B, A. A dropped frame does not release it, and no timer
  // does.
  if (!held_ && roll(c_.f.reorder)) {
    n_.reordered++;
    held_ = wire;
    return;
  }
  put_frame(wire);
  if (roll(c_.f.dup)) {
    n_.duplicated++;
    put_frame(wire);
  }
  if (held_) {
    put_frame(*held_);
    held_.reset();
  }
}

// Takes the pieces of one packet per source, strictly in order. In the second byte, 0x80 means
// more pieces follow and the low seven bits number the piece: 0x80, 0x81, 0x02 make a packet of
// three.
std::optional<bytes> peer::reassemble(uint32_t src, const uint8_t *p, size_t n) {
  const uint8_t frag = p[1];
  if (frag == 0) return bytes(p, p + n);
  const size_t hl = static_cast<size_t>(tnp_header_len(p[0] >> 4));
  auto it = fraq_.find(src);
  if (it != fraq_.end()) {
    fragq &q = it->second;
    // A piece continues the queue only with the same sequence number, the same low nibble in its
    // first byte and the next number. Otherwise the queue is dropped, and the piece is looked at
    // afresh below, since it may begin a new packet.
    if (get16(p + 4) != q.seq || (p[0] & 0xF) != (q.first[0] & 0xF) || (frag & 0x7F) != q.pieces) {
      n_.fragments_dropped++;
      fraq_.erase(it);
      it = fraq_.end();
    }
  }
  if (it == fraq_.end()) {
    if (frag != 0x80) {
      n_.fragments_dropped++;
      return std::nullopt;
    }
    fraq_[src] = fragq{get16(p + 4), 1, bytes(p, p + n)};
    return std::nullopt;
  }
  fragq &q = it->second;
  // Later pieces lose their header, so the queue stays one header followed by contiguous payload.
  q.first.insert(q.first.end(), p + hl, p + n);
  q.pieces++;
  if (frag & 0x80) return std::nullopt;
  bytes whole = std::move(q.first);
  fraq_.erase(it);
  // The first piece's header gave only its own payload length. It is rewritten so that decoding
  // the result covers all the joined payload.
  put16(&whole[2], static_cast<uint16_t>(whole.size() - hl));
  n_.reassembled++;
  return whole;
}

// Stamps the next sequence number, which wraps at 16 bits, and fills in source and version where
// the caller left them 0. Callers therefore set a field only to override the configuration.
void peer::send_packet(tnp_packet p) {
  p.seq = seq_++;
  if (p.src == 0) p.src = c_.addr;
  if (p.version == 0) p.version = c_.version;
  emit(p);
}

// ---- hello, control, datagrams, TTP ------------------------------------------------

void peer::hello_out() {
  hello_msg h;
  h.entries.push_back({c_.mtu, 1, c_.addr});
  tnp_packet p;
  p.version = c_.version;
  p.proto = hello;
  p.dst = c_.version == 1 ? 0xFF : broadcast;
  p.payload = encode_hello(h, c_.version);
  send_packet(p);
}

// Learns a MAC for every address the hello lists, except the broadcast address and the peer's own.
void peer::on_hello(const frame &f, const tnp_packet &p) {
  auto h = decode_hello(p.payload, p.version);
  if (!h) return;
  n_.hellos_in++;
  if (h->entries.empty()) return;
  for (const hello_entry &e : h->entries) {
    if (e.addr == broadcast || e.addr == c_.addr) continue;
    if (nbrs_.emplace(e.addr, f.src).second) events.push_back(fmt("hello 0x%08x v%u", e.addr, p.version));
    // Written on every hello, not just the first, so an address that moves to another station is
    // sent to its new MAC at once.
    nbrs_[e.addr] = f.src;
    // A hello's first entry is its sender's own address; the others are
    // addresses it answers to as well (a chassis server address), which
    // may move to another sender.
    const uint32_t sender = h->entries.front().addr;
    // emplace leaves an existing entry alone, which shows a change of sender. If 0x11 announced
    // address 0x1 and 0x12 then lists it, the event reads "hello 0x00000001 moved to 0x00000012".
    auto [at, added] = announcer_.emplace(e.addr, sender);
    if (!added && at->second != sender) {
      at->second = sender;
      events.push_back(fmt("hello 0x%08x moved to 0x%08x", e.addr, sender));
    }
  }
}

void peer::on_control(const tnp_packet &p) {
  if (p.payload.size() < 8) return;
  const uint16_t type = get16(&p.payload[2]);
  if (type == echo_request) {
    tnp_packet r;
    r.proto = control;
    r.dst = p.src;
    // The whole request is copied and just its type is changed, so whatever the sender put in the
    // header and body comes back to it.
    r.payload = p.payload;
    put16(&r.payload[2], echo_reply);
    send_packet(r);
  } else if (type == echo_reply) {
    n_.echo_replies_in++;
    events.push_back(fmt("echo-reply 0x%08x", p.src));
  }
}

void peer::send_echo_request(uint32_t dst, const bytes &body) {
  tnp_packet p;
  p.proto = control;
  p.dst = dst;
  p.payload = bytes(8, 0);
  put16(&p.payload[2], echo_request);
  p.payload.insert(p.payload.end(), body.begin(), body.end());
  send_packet(p);
}

void peer::on_datagram(const tnp_packet &p) {
  auto d = decode_datagram(p.payload);
  if (!d) return;
  n_.datagrams_in++;
  events.push_back(fmt("udp %u->%u len %u", d->sport, d->dport, static_cast<unsigned>(d->data.size())));
  // The reply swaps the ports, so it comes from the port that was addressed.
  if (c_.udp_echo != 0 && d->dport == c_.udp_echo) send_datagram(p.src, d->dport, d->sport, d->data);
}

void peer::send_datagram(uint32_t dst, uint16_t sport, uint16_t dport, const bytes &data) {
  tnp_packet p;
  p.proto = datagram;
  p.dst = dst;
  p.payload = encode_datagram({sport, dport, data});
  send_packet(p);
}

void peer::on_ttp(const tnp_packet &p) {
  auto h = decode_ttp(p.payload);
  if (!h) return;
  n_.ttp_in++;
  events.push_back(fmt("ttp type %u proto %u ifl %u", h->type, h->proto, h->ifl));
  // The packet is counted and logged before the hook sees it, so the event list also shows packets
  // the hook takes.
  if (ttp_hook && ttp_hook(p.src, *h, p.payload)) return;
  if (!c_.ttp_echo) return;
  ttp_header r = *h;
  r.type = 3;
  r.hint = 0;
  // send_ttp encodes a header of its own, so the old one is cut off here.
  send_ttp(p.src, r, bytes(p.payload.begin() + ttp_header_len, p.payload.end()));
}

void peer::send_ttp(uint32_t dst, const ttp_header &h, const bytes &data) {
  tnp_packet p;
  p.proto = ttp;
  p.dst = dst;
  p.payload = encode_ttp(h, data);
  send_packet(p);
}

// ---- RDP ----------------------------------------------------------------------------

int peer::key(uint32_t faddr, uint16_t fport, uint16_t lport) const {
  for (const auto &[k, c] : conns_)
    if (c.faddr == faddr && c.fport == fport && c.lport == lport) return k;
  return -1;
}

rdp_conn *peer::conn(int k) {
  auto it = conns_.find(k);
  return it == conns_.end() ? nullptr : &it->second;
}

void peer::rdp_out(rdp_conn &c, rdp_segment s) {
  s.sport = c.lport;
  s.dport = c.fport;
  tnp_packet p;
  p.proto = rdp;
  p.dst = c.faddr;
  p.payload = encode_rdp(s);
  send_packet(p);
}

// Carries snd_nxt without advancing it, so a bare acknowledgement uses no sequence number.
void peer::rdp_ack(rdp_conn &c) { rdp_out(c, {.flags = ACK, .seq = c.snd_nxt, .ack = c.rcv_cur}); }

namespace {
rdp_segment syn_segment(const rdp_conn &c, bool ack) {
  return {.flags = static_cast<uint8_t>(SYN | (ack ? ACK : 0)),
          .seq = c.iss,
          .ack = ack ? c.rcv_cur : 0,
          .maxout = our_maxout,
          .maxseg = our_maxseg,
          .options = 3};
}
}  // namespace

void peer::rdp_open_conn(rdp_conn &c, int64_t now) {
  c.state = rdp_conn::open;
  c.last_sent_ms = now;
  events.push_back(fmt("rdp open %u", c.lport == c_.rdp_listen ? c.lport : c.fport));
}

// Go-back-N within the peer's window: the kernel keeps no segment that
// arrives out of order.
void peer::rdp_flush(rdp_conn &c, int64_t now) {
  // Each record sent takes one sequence number and moves to `unacked`, which keeps snd_nxt equal
  // to snd_una plus the size of `unacked`. With a peer_maxout of 2 and three records pending, two
  // go out and the third waits for an acknowledgement.
  while (c.state == rdp_conn::open && !c.pending.empty() && c.unacked.size() < c.peer_maxout) {
    bytes r = std::move(c.pending.front());
    c.pending.pop_front();
    rdp_out(c, {.flags = ACK, .seq = c.snd_nxt++, .ack = c.rcv_cur, .data = r});
    // The copy is kept for tick to resend, and is moved here only after rdp_out has taken its
    // data.
    c.unacked.push_back(std::move(r));
    c.last_sent_ms = now;
  }
}

int peer::rdp_connect(uint32_t dst, uint16_t dport, uint16_t sport, int64_t now) {
  // Keys come from the map's size, which works because connections are closed but never erased.
  // Erasing one would let a new connection take over a key in use.
  const int k = static_cast<int>(conns_.size()) + 1;
  rdp_conn &c = conns_[k];
  c.faddr = dst;
  c.fport = dport;
  c.lport = sport ? sport : next_port_++;
  // The starting sequence number follows the clock and the key: time 5 and key 1 give 5001. The
  // SYN uses that number, so the first record gets the one after it.
  c.iss = c.snd_una = static_cast<uint32_t>(now * 1000 + k) % 1000000;
  c.snd_nxt = c.iss + 1;
  c.state = rdp_conn::syn_sent;
  c.syn_count = 1;
  c.last_sent_ms = now;
  rdp_out(c, syn_segment(c, false));
  return k;
}

void peer::rdp_send(int k, bytes record, int64_t now) {
  if (rdp_conn *c = conn(k)) {
    // Queued whatever the state, so a record given before the handshake ends goes out when the
    // connection opens.
    c->pending.push_back(std::move(record));
    rdp_flush(*c, now);
  }
}

void peer::rdp_reset(int k) {
  if (rdp_conn *c = conn(k)) {
    rdp_out(*c, {.flags = RST, .seq = c->snd_nxt});
    c->state = rdp_conn::closed;
  }
}

// Handles a segment in a fixed order: find or create the connection, then reset, SYN, the end of
// the handshake, acknowledgement, data, and last whatever may now be sent.
void peer::on_rdp(const tnp_packet &p, int64_t now) {
  auto s = decode_rdp(p.payload);
  if (!s) return;
  n_.rdp_in++;
  int k = key(p.src, s->sport, s->dport);
  // Only a pure SYN to the listening port creates a connection. The code then falls through to the
  // SYN branch, which stores the sender's parameters and answers with SYN and ACK.
  if (k < 0 && (s->flags & SYN) && !(s->flags & ACK) && c_.rdp_listen != 0 && s->dport == c_.rdp_listen) {
    k = static_cast<int>(conns_.size()) + 1;
    rdp_conn &c = conns_[k];
    c.faddr = p.src;
    c.fport = s->sport;
    c.lport = s->dport;
    c.iss = c.snd_una = static_cast<uint32_t>(now * 1000 + k) % 1000000;
    c.snd_nxt = c.iss + 1;
    c.state = rdp_conn::syn_rcvd;
  }
  if (k < 0) {
    // A reset for an unknown connection is counted but not answered, since two ends answering each
    // other's resets would never stop.
    if (s->flags & RST) {
      n_.rst_answers++;
      return;
    }
    tnp_packet r;
    r.proto = rdp;
    r.dst = p.src;
    r.payload = encode_rdp({.flags = RST | ACK, .sport = s->dport, .dport = s->sport, .ack = s->ack + 1});
    send_packet(r);
    return;
  }
  rdp_conn &c = conns_[k];
  if (s->flags & RST) {
    n_.resets_in++;
    c.state = rdp_conn::closed;
    events.push_back(fmt("rdp reset %u", c.lport));
    return;
  }
  if (s->flags & SYN) {
    // rcv_cur holds the last sequence number accepted, so the first record expected is the SYN's
    // number plus one.
    c.rcv_cur = s->seq;
    // An announced window of 0 becomes 1, because rdp_flush could otherwise never send.
    c.peer_maxout = s->maxout ? s->maxout : 1;
    c.peer_options = s->options;
    if (c.state == rdp_conn::syn_sent && (s->flags & ACK)) {
      c.snd_una = s->ack + 1;
      rdp_open_conn(c, now);
      rdp_ack(c);
      rdp_flush(c, now);
    } else if (c.state == rdp_conn::syn_rcvd || c.state == rdp_conn::syn_sent) {
      rdp_out(c, syn_segment(c, true));
    }
    return;
  }
  // There is no return here, so data carried by the segment that completes the handshake is
  // processed below.
  if (c.state == rdp_conn::syn_rcvd && (s->flags & ACK) && s->ack == c.iss) {
    c.snd_una = s->ack + 1;
    rdp_open_conn(c, now);
  }
  if (c.state != rdp_conn::open) return;
  // Unsigned differences keep the test right across wraparound and reject old acknowledgements.
  // With snd_una 10 and snd_nxt 13, an ack of 11 gives 1 < 3 and frees two records; an ack of 9
  // gives 0xffffffff and is ignored.
  if ((s->flags & ACK) && s->ack - c.snd_una < c.snd_nxt - c.snd_una) {
    const uint32_t n = s->ack - c.snd_una + 1;
    for (uint32_t i = 0; i < n && !c.unacked.empty(); i++) c.unacked.pop_front();
    c.snd_una = s->ack + 1;
    // Progress restarts the retransmission timer for the records still waiting.
    c.last_sent_ms = now;
  }
  if (s->flags & KEEPALIVE) {
    n_.keepalives_in++;
    rdp_ack(c);
  } else if (!s->data.empty()) {
    if (s->seq == c.rcv_cur + 1) {
      c.rcv_cur = s->seq;
      if (c_.rdp_echo) c.pending.push_back(s->data);
      // An entry for this connection's key overrides the configured answer, even when it is 0.
      const auto own = l2addr_reply_of.find(k);
      const uint8_t reply = own != l2addr_reply_of.end() ? own->second : c_.l2addr_reply;
      n_.l2addr_queries_in += l2addr_queries(s->data).size();
      if (bytes answer = l2addr_answer(s->data, reply); !answer.empty()) {
        n_.l2addr_answers++;
        c.pending.push_back(std::move(answer));
      }
      // This moves the data away, so it has to come after the echo and the address queries have
      // read it.
      c.received.push_back(std::move(s->data));
    }
    // In order, a duplicate or ahead of a loss: the acknowledgement tells
    // the sender where it stands.
    rdp_ack(c);
  }
  // Sends the echoes and answers queued above, and older records for which an acknowledgement has
  // made room.
  rdp_flush(c, now);
}

// ---- input and timers -------------------------------------------------------------

void peer::receive(const uint8_t *p, size_t n, int64_t now) {
  // Set before anything is handled, because emit judges the silence fault on replies by this time.
  now_ = now;
  auto f = decode_frame(p, n);
  if (!f) return;
  // Frames of the segment's other protocols are shown, not taken; an ARP
  // request with the address it asks for.
  if (f->type != ethertype_tnp) {
    events.push_back(fmt("frame type 0x%04x len %u", f->type, static_cast<unsigned>(n)));
    constexpr uint16_t ethertype_arp = 0x0806;
    if (f->type == ethertype_arp && f->data.size() >= 28 && get16(&f->data[6]) == 1) {
      char line[48];
      std::snprintf(line, sizeof line, "arp who-has %u.%u.%u.%u", f->data[24], f->data[25], f->data[26], f->data[27]);
      events.push_back(line);
    }
    return;
  }
  n_.frames_in++;
  auto t = decode_tnp(f->data.data(), f->data.size());
  if (!t) return;
  const bool to_us = t->dst == c_.addr || t->dst == broadcast || (t->version == 1 && t->dst == 0xFF);
  if (!to_us) return;
  if (t->frag != 0) {
    // The length covers just the header and decoded payload, so trailing bytes of the frame are
    // not joined into the packet.
    const size_t len = static_cast<size_t>(tnp_header_len(t->version)) + t->payload.size();
    auto whole = reassemble(t->src, f->data.data(), len);
    if (!whole) return;
    t = decode_tnp(whole->data(), whole->size());
    if (!t) return;
    // The checksum test below reads f->data, so it must see the whole packet and not its last
    // piece.
    f->data = std::move(*whole);
  }
  if (t->proto == rdp || t->proto == datagram) {
    const bytes pkt(f->data.begin(), f->data.begin() + tnp_header_len(t->version) + t->payload.size());
    const size_t off = t->proto == rdp ? 16 : 6;
    // The checksum sits at offset 16 of an RDP payload and 6 of a datagram's. A field of 0 means
    // the sender made none, and the packet is accepted. Failures of both protocols go into the one
    // counter.
    if (t->payload.size() >= off + 2 && get16(&t->payload[off]) != 0 && tnp_sum(pkt) != 0) {
      n_.rdp_bad_sum_in++;
      return;
    }
  }
  switch (t->proto) {
    case hello: on_hello(*f, *t); break;
    case control: on_control(*t); break;
    case datagram: on_datagram(*t); break;
    case rdp: on_rdp(*t, now); break;
    case ttp: on_ttp(*t); break;
  }
}

void peer::tick(int64_t now) {
  now_ = now;
  // last_hello_ starts far in the past, so a first tick at time 0 already sends a hello.
  if (c_.hello && now - last_hello_ >= 1000) {
    last_hello_ = now;
    hello_out();
  }
  for (auto &[k, c] : conns_) {
    // The SYN is repeated with the same sequence number and with no limit on attempts; syn_count
    // lets a test see how many were sent.
    if (c.state == rdp_conn::syn_sent && now - c.last_sent_ms >= syn_interval_ms) {
      c.last_sent_ms = now;
      c.syn_count++;
      rdp_out(c, syn_segment(c, false));
    } else if (c.state == rdp_conn::open && !c.unacked.empty() && now - c.last_sent_ms >= rto_ms) {
      uint32_t seq = c.snd_una;
      // Everything unacknowledged is resent under its old numbers: with snd_una 50 and three
      // records, 50, 51 and 52. The ack field carries the current rcv_cur, so it may be newer than
      // in the first sending.
      for (const bytes &r : c.unacked) rdp_out(c, {.flags = ACK, .seq = seq++, .ack = c.rcv_cur, .data = r});
      c.last_sent_ms = now;
    }
  }
  if (roll(c_.f.stray_rst)) {
    tnp_packet r;
    r.proto = rdp;
    r.dst = nbrs_.empty() ? broadcast : nbrs_.begin()->first;
    // The target port falls between 30000 and 30999, using the number roll has just drawn. It goes
    // to the lowest known neighbour address, or to broadcast before any is learnt.
    r.payload = encode_rdp({.flags = RST, .sport = 40000, .dport = static_cast<uint16_t>(30000 + rng_ % 1000)});
    n_.stray_rst_sent++;
    send_packet(r);
  }
}

}  // namespace tnp_peer
