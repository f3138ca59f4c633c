// interim: the label word of the next-hop messages is not built yet.

#include "netpfe/pfe_info.h"

extern "C" __attribute__((weak)) uint32_t nh_gen_tag_label(uint32_t label, uint32_t exp, uint32_t s, uint32_t ttl) {
  return (label << 12) | ((exp & 7) << 9) | ((s & 1) << 8) | (ttl & 0xff);
}
