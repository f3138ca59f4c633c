#pragma once
// The test peer as a forwarding engine that takes class-of-service
// messages (major 15) and the discard-sample setting (major 9, subtype 6):
// its own reader of what the kernel sends, and its own encoder of the
// capability, fabric-queue, policy and RED replies it answers on script:
// in blocks, short, late, never or with an error byte (the modes of
// stats_script).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

struct cos_msg {
  uint16_t type = 0, subtype = 0, len = 0;
  uint8_t flags = 0, error = 0;
  bytes payload;
  std::map<std::string, uint64_t> f;  // numeric fields, big-endian on the wire
  std::vector<std::string> faults;
  uint64_t operator[](const std::string &name) const;
};

// The class-of-service and discard-sample sub-messages of packets the
// engine received, decoded; other majors are skipped.
std::vector<cos_msg> cos_decode_all(const std::vector<bytes> &packets);

// One block of a fabric-queue reply.
struct cos_fq_block {
  uint32_t dst = 0;
  uint8_t pfe1 = 0, pfe2 = 0;
  uint16_t blocks = 1;  // 2: the second PFE's counters are valid
  bool more = false;    // more replies follow for the request
};

struct cos_script {
  uint32_t capability = 100;
  uint32_t src_fpc = 0;                // the replying engine's FPC
  std::vector<cos_fq_block> fq{{}};    // the replies to one fabric-queue request
  uint64_t fq_base = 5000;             // counter i of block k: fq_base + 100 k + i
  uint32_t queues = 1;                 // queue records of a policy reply
  uint32_t announce_queues = ~0u;      // the count announced, when it differs
  int red_profile = -1;                // the profile a RED reply names; -1 the one asked
  uint16_t red_entries = 2;
  uint32_t short_by = 0;               // bytes cut off the end of every reply
};

// The reply payloads to one class-of-service request.
std::vector<bytes> cos_answer(const cos_script &s, uint16_t subtype, const bytes &request);

}  // namespace tnp_peer
