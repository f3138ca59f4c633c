#pragma once
// The public-key engine of the test peer's encryption-services card: it
// answers the kernel's records (as they arrive, in network order) by
// undoing the byte reversal and computing with libcrypto.

#include "peer/tnp_wire.h"

namespace tnp_peer {

// The answer body to a record of operation `code` (99-104), in network
// order; empty for another code or a record too short for it. Verify
// operations answer 0 for a good signature, 1 for a bad one; the status
// word is 0, or 1 when the numbers could not be worked with.
bytes es_pkcs_answer(uint16_t code, const bytes &record);

}  // namespace tnp_peer
