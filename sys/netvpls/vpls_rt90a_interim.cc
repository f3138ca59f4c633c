// interim: the VPLS records of route tables are not built: a table has no
// VPLS attributes, values or first tag, and its second tag is none.

#include "netpfe/rt_pfe_msg.h"

extern "C" {
__weak void vpls_rtb_msg_attr_add(struct rtb *, uint32_t *attr32, uint16_t *attr16, uint16_t *tag1,
                                  uint16_t *tag2) {
  *attr32 = 0;
  *attr16 = 0;
  *tag1 = 0;
  *tag2 = 0xffff;
}
__weak void vpls_rtb_msg_values(struct rtb *, uint16_t values[4]) {
  for (int i = 0; i < 4; i++) values[i] = 0;
}
}
