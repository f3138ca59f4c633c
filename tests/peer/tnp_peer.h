#pragma once
// A forwarding-engine stand-in on the internal Ethernet: it sends hellos,
// answers echo requests, echoes datagrams, speaks RDP as a listener or a
// connecting side, and exchanges TTP packets, with scripted faults on what
// it sends. The caller moves frames in and out and drives its clock, so
// the same engine runs inside a test or in the tnp_peer process.

#include "peer/tnp_wire.h"

#include <deque>
#include <functional>
#include <map>
#include <string>

namespace tnp_peer {

// Faults applied to what the peer sends, in percent of the frames.
struct faults {
  int drop = 0;
  int dup = 0;
  int reorder = 0;  // held back and sent after the next frame
  int badsum = 0;   // RDP and datagram checksums made wrong
  int stray_rst = 0;  // per tick: a reset to a port no connection uses
  int64_t silence_after_ms = -1;  // from then on nothing is sent (-1 never)
};

struct config {
  mac_t mac{0x02, 0, 0, 0, 0, 0x10};
  uint32_t addr = 0x10;  // a forwarding engine of chassis 0
  uint8_t version = 3;   // of its hellos and packets
  uint16_t mtu = 1500;
  bool hello = true;
  faults f;
  uint32_t seed = 1;
  uint16_t rdp_listen = 0;    // port to accept RDP connections on (0 none)
  bool rdp_echo = false;      // send every RDP record back
  uint16_t udp_echo = 0;      // datagram port that echoes (0 none)
  bool ttp_echo = false;      // send every TTP packet back as a type-3 packet
  // The answer to each layer-2 address query the kernel sends: 4 ack,
  // 5 nack, 0 silence.
  uint8_t l2addr_reply = 0;
};

struct rdp_conn {
  enum state_t { closed, syn_sent, syn_rcvd, open } state = closed;
  uint32_t faddr = 0;
  uint16_t lport = 0, fport = 0;
  uint32_t iss = 0, snd_nxt = 0, snd_una = 0, rcv_cur = 0;
  uint16_t peer_maxout = 16;
  uint16_t peer_options = 0;
  std::deque<bytes> unacked;  // unacked.front() has sequence snd_una
  std::deque<bytes> pending;
  std::vector<bytes> received;
  int64_t last_sent_ms = 0;
  int syn_count = 0;
};

struct counters {
  uint64_t frames_in = 0, frames_out = 0, dropped = 0, duplicated = 0, reordered = 0, bad_sums = 0;
  uint64_t hellos_in = 0, echo_replies_in = 0, datagrams_in = 0, ttp_in = 0;
  uint64_t rdp_in = 0, rdp_bad_sum_in = 0, keepalives_in = 0, resets_in = 0;
  uint64_t stray_rst_sent = 0, rst_answers = 0;  // resets that answered our stray ones
  uint64_t reassembled = 0, fragments_dropped = 0;
  uint64_t l2addr_queries_in = 0, l2addr_answers = 0;  // queried records, answers sent
};

class peer {
 public:
  using sender = std::function<void(const bytes &frame)>;
  peer(const config &c, sender out);

  // One frame from the segment; the peer's time in milliseconds.
  void receive(const uint8_t *p, size_t n, int64_t now_ms);
  // Timers: hellos every second, SYN and data retransmission, stray resets.
  void tick(int64_t now_ms);

  // Connects to dst:dport from sport (0: one of its own); the connection's key.
  int rdp_connect(uint32_t dst, uint16_t dport, uint16_t sport, int64_t now_ms);
  void rdp_send(int conn, bytes record, int64_t now_ms);
  void rdp_reset(int conn);
  void send_datagram(uint32_t dst, uint16_t sport, uint16_t dport, const bytes &data);
  void send_echo_request(uint32_t dst, const bytes &body);
  void send_ttp(uint32_t dst, const ttp_header &h, const bytes &data);
  void send_packet(tnp_packet p);

  rdp_conn *conn(int key);
  const std::map<int, rdp_conn> &conns() const { return conns_; }
  const counters &stats() const { return n_; }
  // The faults in force, which a script may change as it runs.
  faults &fault_script() { return c_.f; }
  // Neighbours learnt from hellos: address to MAC.
  const std::map<uint32_t, mac_t> &neighbours() const { return nbrs_; }
  // Which station (by its own address) last announced each address.
  const std::map<uint32_t, uint32_t> &announcers() const { return announcer_; }
  // What happened, one line per event ("rdp open 1020", ...).
  std::vector<std::string> events;
  // Offered every TTP packet first (source address, header, payload after
  // the header): true when it took the packet, which then is not echoed.
  std::function<bool(uint32_t src, const ttp_header &h, const bytes &payload)> ttp_hook;
  // A connection's own answer to layer-2 address queries, by its key, in
  // place of the configured one.
  std::map<int, uint8_t> l2addr_reply_of;

 private:
  void emit(const tnp_packet &p);
  void emit_frame(const bytes &wire);
  // A whole packet once its last piece has come (the first piece's header
  // with the payload length of the whole), or nothing yet.
  std::optional<bytes> reassemble(uint32_t src, const uint8_t *p, size_t n);
  void put_frame(const bytes &f);
  bool roll(int percent);
  void hello_out();
  void on_hello(const frame &f, const tnp_packet &p);
  void on_control(const tnp_packet &p);
  void on_datagram(const tnp_packet &p);
  void on_rdp(const tnp_packet &p, int64_t now);
  void on_ttp(const tnp_packet &p);
  void rdp_out(rdp_conn &c, rdp_segment s);
  void rdp_flush(rdp_conn &c, int64_t now);
  void rdp_ack(rdp_conn &c);
  void rdp_open_conn(rdp_conn &c, int64_t now);
  int key(uint32_t faddr, uint16_t fport, uint16_t lport) const;

  config c_;
  sender out_;
  counters n_;
  std::map<uint32_t, mac_t> nbrs_;
  std::map<uint32_t, uint32_t> announcer_;
  std::map<int, rdp_conn> conns_;
  std::optional<bytes> held_;  // a frame held back for reordering
  struct fragq {
    uint16_t seq;
    uint8_t pieces;
    bytes first;  // the first piece with the payloads of those after it
  };
  std::map<uint32_t, fragq> fraq_;  // by source address
  uint32_t rng_;
  uint16_t seq_ = 0, next_port_ = 2000;
  int64_t now_ = 0, last_hello_ = -1000000;
};

}  // namespace tnp_peer
