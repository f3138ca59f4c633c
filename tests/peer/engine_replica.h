#pragma once
// What a forwarding engine keeps of the kernel's state, rebuilt from the
// packets it was sent on one connection with the test peer's own decoder:
// objects set and deleted by the replica messages, the resync
// acknowledgements and the update-session records around each change.

#include <cstdint>
#include <map>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

// The replica messages: major type 37, subtype 1 add, 2 change, 3 delete,
// payload {u32 object id, u32 version}, big-endian.
constexpr uint16_t kReplicaType = 37;

struct sub_message {
  uint16_t type = 0, subtype = 0;
  uint8_t flags = 0, error = 0;
  bytes payload;
};

// The sub-messages of one peer packet; false when its framing is broken.
bool split_packet(const bytes &pkt, std::vector<sub_message> *out);

class replica {
 public:
  // Applies what arrived after the packets already applied.
  void apply(const std::vector<bytes> &received);
  // A new connection: the engine starts from nothing.
  void restart();

  std::map<uint32_t, uint32_t> objects;  // id -> version
  uint32_t resync_acks = 0;
  std::vector<uint32_t> resync_ack_flags;
  uint32_t session_starts = 0, session_ends = 0;
  uint32_t changes = 0;        // replica messages applied
  uint32_t open_sessions = 0;  // a start not yet ended
  uint32_t bad = 0;            // broken packets, changes outside a session where sessions are used
  std::vector<sub_message> log;  // every sub-message, in order

 private:
  size_t applied_ = 0;
};

}  // namespace tnp_peer
