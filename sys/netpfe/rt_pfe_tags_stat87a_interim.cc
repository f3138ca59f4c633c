// interim: label words are generated from the label area only by the route layer's engine code, not written yet
// The label words of a next hop carrying a label area, as the down map's
// answers describe them.

#include "netpfe/pfe_info.h"

extern "C" __attribute__((weak)) int rt_pfe_gen_tags(rnh_t *, uint32_t words[3]) {
  words[0] = words[1] = words[2] = 0;
  return 0;
}

extern "C" __attribute__((weak)) uint32_t nh_gen_tag_label(uint32_t label, uint32_t exp, uint32_t s, uint32_t ttl) {
  return (label << 12) | ((exp & 7) << 9) | ((s & 1) << 8) | (ttl & 0xff);
}
