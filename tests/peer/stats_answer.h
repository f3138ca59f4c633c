#pragma once
// What the forwarding-engine test peer answers to the kernel's statistics
// commands and next-hop database probes, from scripted counters and with
// its own encoder of the replies: whole, late, never or with an error
// byte, and, as a line-card chassis routing engine, the answers of the
// engines behind it to a relayed request, then the relay's close.

#include "peer/cos_engine.h"
#include "peer/tnp_wire.h"

#include <cstdint>
#include <map>
#include <vector>

namespace tnp_peer {

struct stats_script {
  enum mode_t { whole, never, error_byte } mode = whole;
  uint8_t error = 0;          // the error byte of every reply in error_byte mode
  int64_t late_ms = 0;        // replies leave this long after the command came
  uint16_t index = 0;         // what the engine's own replies carry
  uint8_t type = 10;
  uint64_t base = 1000;       // counter i of a reply is base + i
  bytes remote;               // the objects of a remote-objects reply
  bool re_form = false;       // commands come with the routing-engine shim
  // As a line-card chassis routing engine: the engines behind it, each
  // (index, type), answering a relayed request; then the close.
  std::vector<std::pair<uint16_t, uint8_t>> behind;
  // Probe answers: the next-hop indexes, extra bytes, an error byte, none.
  std::vector<uint32_t> probe_words;
  bytes probe_extra;
  uint8_t probe_error = 0;
  bool probe_never = false;
  // Counter replies to route requests: a prefix's two pairs (A, then B)
  // and the two totals of a bulk next-hop reply, whose entries carry
  // entry_base + 2i and entry_base + 2i + 1.
  uint64_t prefix_a[2] = {0, 0}, prefix_b[2] = {0, 0};
  uint64_t nh_totals[2] = {0, 0};
  uint64_t entry_base = 0;
  // Class-of-service questions (major 15) and their replies.
  cos_script cos;
  // Firewall statistics replies (major 11, subtypes 5, 6 and 9 to 12):
  // the data each subtype's reply carries, cut in blocks of at most
  // fw_block bytes (none: an empty reply); an error byte echoes the query.
  std::map<uint16_t, bytes> fw_data;
  size_t fw_block = 1500;
  // What came: commands (major, subtype, payload) in order.
  struct command {
    uint16_t type, subtype;
    bytes payload;
  };
  std::vector<command> seen;
};

// Reply payloads as an engine sends them, big-endian.
bytes stats_reply_payload(uint16_t subtype, uint16_t id, uint16_t index, uint8_t type, uint64_t base,
                          const bytes &remote);
bytes probe_reply_payload(uint32_t id, const std::vector<uint32_t> &words, const bytes &extra);
// A prefix counter reply (major 9, subtype 5) and a bulk next-hop counter
// reply (major 6, subtype 30) to the request of that id (and sequence).
bytes prefix_reply_payload(uint16_t id, uint16_t index, const uint64_t a[2], const uint64_t b[2]);
bytes bulk_reply_payload(uint16_t id, uint32_t seq, uint16_t index, const uint64_t totals[2],
                         const std::vector<uint32_t> &nhs, uint64_t entry_base);
// A packet of one sub-message, the payload padded to four bytes.
bytes ipc_packet(uint16_t type, uint16_t subtype, const bytes &payload, uint8_t error = 0);
// Answers every command in a packet the kernel sent: the packets to send
// back, in order.
std::vector<bytes> stats_answer(stats_script &s, const bytes &packet);

}  // namespace tnp_peer
