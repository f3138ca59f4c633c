#pragma once
// What the forwarding-engine test peer reads of and answers to the
// kernel's tunnel and TDM messages: the tunnel-information command (3/64)
// and its answer, the TDM attribute sets (3/184 boolean, 3/185 byte,
// 3/186 word), and the circuit-emulation counters command (3/187) and its
// answer, built with the peer's own encoder. The tunnel-information command
// reads as the DSL line command does (line_info_decode, peer/line_stats.h).

#include "peer/tnp_wire.h"

#include <cstdint>

namespace tnp_peer {

struct tun_tdm_script {
  uint32_t status = 0x5a000000;  // the tunnel status word answered
  uint32_t counter_base = 1000;  // counter i of a TDM answer is base + i
  size_t short_len = 0;          // nonzero: answers are cut to this many bytes
};
tun_tdm_script &tun_tdm_config();

// The tunnel-information answer to the command for device `ifd` with
// request id `id`: {u32 ifd, u32 status, u16 id, u16 0}.
bytes tun_info_reply(uint32_t ifd, uint16_t id);
// The counters answer to the command for unit `ifl`: {u32 ifl, u32 0,
// u16 0, u16 0, u16 id, u16 0, 13 u32 counters, u32 0} (72 bytes).
bytes ce_stats_reply(uint32_t ifl, uint16_t id);

struct tdm_attr_set {
  uint32_t ifd, attr, value;
};
// A 184, 185 or 186 body: its device, attribute and value (a byte for 184
// and 185, a word for 186); false when short or a byte outside the fields
// is set.
bool tdm_attr_decode(uint16_t subtype, const bytes &payload, tdm_attr_set &out);

struct ce_stats_cmd {
  uint32_t ifl;
  uint16_t id;
};
bool ce_stats_decode(const bytes &payload, ce_stats_cmd &out);

}  // namespace tnp_peer
