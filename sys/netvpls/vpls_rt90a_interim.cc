// interim: the engines' form of a VPLS table carries no values of its own.

#include "netpfe/rt_pfe_msg.h"

extern "C" {
__weak void vpls_rtb_msg_values(struct rtb *, uint16_t values[4]) {
  for (int i = 0; i < 4; i++) values[i] = 0;
}
}
