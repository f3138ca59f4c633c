// Decoded prefixes arrive from daemons: the codec hands over whatever byte
// string the sender put beside the length, so a length that claims more
// bits than the bytes hold would let the layers read past the string.

#include "netrtsock/rts_prefix.h"

#include "idl/small_idl.h"
#include "sys/errno.h"

extern "C" int rts_prefix_check(const struct prefix *p) {
  if (p == nullptr) return 0;
  const uint32_t need = (static_cast<uint32_t>(p->plen) + 7u) / 8u;
  if (need == 0) return 0;
  if (p->addr == nullptr || p->addr_len < need) return EINVAL;
  return 0;
}
