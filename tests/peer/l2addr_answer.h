#pragma once
// The test peer's answer to the kernel's layer-2 address queries: an
// engine asked whether it still uses an address that another engine aged
// out answers each queried record with an ack (it does not: the address
// may go) or a nack (it does: keep it), or stays silent.

#include <cstdint>
#include <utility>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

constexpr uint8_t kL2Query = 3, kL2Ack = 4, kL2Nack = 5;

// The answer to one record a connection received (a packet header and its
// sub-messages): one layer-2 address message carrying every queried
// record with operation `op`, in a packet of its own; empty when the
// record holds no query or `op` is 0 (silence).
bytes l2addr_answer(const bytes &record, uint8_t op);

// The queried records a received record holds: {unit index, address}.
std::vector<std::pair<uint32_t, bytes>> l2addr_queries(const bytes &record);

}  // namespace tnp_peer
