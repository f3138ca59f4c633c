#pragma once
// What the forwarding-engine test peer reads of and answers to the
// kernel's DSL line messages: the ADSL (3/150) and SHDSL (3/159) line
// information commands, answered with its own encoder, and the SHDSL
// parameter sets (3/156 boolean, 3/157 byte).

#include "peer/tnp_wire.h"

#include <cstdint>

namespace tnp_peer {

struct line_stats_script {
  size_t short_len = 0;  // nonzero: replies are cut to this many bytes
};
line_stats_script &line_stats_config();

// A line-information reply to the command for `ifd` with request id `id`:
// the index and id echoed, every other field big-endian with a value that
// names its offset: a 16-bit field 0x100 + offset, a 32-bit one
// 0x10000 + offset, a 64-bit one 2^32 + offset; single bytes the offset's
// low byte.
bytes line_info_reply(uint16_t subtype, uint32_t ifd, uint16_t id);

struct line_info_cmd {
  uint32_t ifd;
  uint16_t id;
};
bool line_info_decode(const bytes &payload, line_info_cmd &out);

struct shdsl_set {
  uint32_t ifd, option;
  uint8_t value;
};
bool shdsl_set_decode(const bytes &payload, shdsl_set &out);

}  // namespace tnp_peer
