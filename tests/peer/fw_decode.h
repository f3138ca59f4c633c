#pragma once
// The test peer's own reading of the firewall (major 11), STP (major 31),
// bridge-domain (major 36) and mesh-group (major 9, subtypes 22-24)
// messages an engine receives, field by field from the engine's layouts:
// every byte no field names must be zero and the length must be the
// layout's rounded to four bytes. Beside it, the engine's firewall
// statistics replies: blocks of a reply cut as the engine cuts them.

#include <cstdint>
#include <map>
#include <vector>

#include "peer/route_decode.h"
#include "peer/tnp_wire.h"

namespace tnp_peer {

std::vector<rt_msg> fw_decode_packet(const bytes &packet);
std::vector<rt_msg> fw_decode_all(const std::vector<bytes> &packets);

// One reply block of a firewall statistics reply: the 24-byte head (request
// id, peer number, block number, total length, data length, reply
// identifier) and its data.
bytes fw_reply_block(uint16_t id, uint16_t peer, uint32_t block, uint32_t total, const bytes &data,
                     uint32_t reply_id, uint16_t data_len_field);
inline bytes fw_reply_block(uint16_t id, uint16_t peer, uint32_t block, uint32_t total, const bytes &data,
                            uint32_t reply_id = 0x51) {
  return fw_reply_block(id, peer, block, total, data, reply_id, static_cast<uint16_t>(data.size()));
}
// A whole reply cut in blocks of at most `block` data bytes.
std::vector<bytes> fw_reply_blocks(uint16_t id, uint16_t peer, const bytes &data, size_t block,
                                   uint32_t reply_id = 0x51);
// A counter record (152 bytes): the name, then the two counts.
bytes fw_counter_record(const char *name, uint64_t packets, uint64_t bytes_);
// A route-class record (168 bytes): the class number, the two counts at
// 142 and 150 and the two words at 158 and 162.
bytes fw_rtclass_record(uint16_t cls, uint64_t a, uint64_t b, uint32_t c = 0, uint32_t d = 0);

// The replies of an engine numbered `peer` to a firewall statistics query
// of `subtype`: the scripted data in blocks, or the query echoed when the
// reply carries an error; nothing for a query that is answered by none.
std::vector<bytes> fw_stats_answer(const std::map<uint16_t, bytes> &data, size_t block, uint16_t peer,
                                   uint16_t subtype, const bytes &query, bool error);

}  // namespace tnp_peer
