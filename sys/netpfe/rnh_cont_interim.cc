// interim: the container next hops towards the forwarding engines are not
// built yet. Until they are, no MAC move is ever seen.

#include "net/nh_index.h"
#include "sys/cdefs.h"

#include <cstdint>

extern "C" __weak bool rnh_cont_is_mac_move_detected(uint32_t, nh_idx_t) { return false; }
