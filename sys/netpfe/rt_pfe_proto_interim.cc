// interim: the forwarding-engine route layer is not built yet; these are
// its family-to-protocol table and the statistics-family rule of routes,
// which the route records need now.

#include "netpfe/rt_pfe_proto.h"

#include "libkern/itable.h"
#include "net/if_var.h"

namespace {

struct af_proto {
  uint8_t af, proto;
};
constexpr af_proto kProtos[] = {{2, 2},   {7, 10},  {28, 6},  {37, 5},  {40, 14}, {47, 23}, {50, 27},
                                {51, 36}, {54, 39}, {55, 35}, {56, 40}, {60, 41}, {61, 44}};
constexpr uint8_t kProtoOther = 1;
constexpr uint8_t kProtoLabel = 5;

// The families whose units a label route may name, and what they count as.
constexpr af_proto kLabelFamilies[] = {{47, 23}, {40, 14}, {50, 27}};

bool has_family_record(int af, uint32_t index) {
  if (af < 0 || af >= IF_NAF || iftable[af] == nullptr) return false;
  return itable32_lookup(iftable[af], &index) != nullptr;
}

}  // namespace

__weak uint8_t rt_pfe_af_to_proto(int af) {
  for (const af_proto &p : kProtos)
    if (p.af == af) return p.proto;
  return kProtoOther;
}

__weak uint8_t rt_msg_set_proto(uint16_t plen, uint8_t proto, const uint8_t *prefix) {
  if (proto != kProtoLabel || plen != 32 || prefix == nullptr) return proto;
  const uint32_t index = static_cast<uint32_t>(prefix[0]) << 24 | static_cast<uint32_t>(prefix[1]) << 16 |
                         static_cast<uint32_t>(prefix[2]) << 8 | prefix[3];
  for (const af_proto &f : kLabelFamilies)
    if (has_family_record(f.af, index)) return f.proto;
  return proto;
}
