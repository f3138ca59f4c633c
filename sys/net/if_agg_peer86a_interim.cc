// interim: the aggregate interfaces' re-evaluation of the units served
// through a forwarding-engine peer's listener slot is not written yet;
// the slots asked about are counted.

#include "sys/types.h"

extern "C" {
uint32_t agg_ptree_adjust_calls[48];

__attribute__((weak)) void agg_ptree_adjust_state(int slot) {
  if (slot >= 0 && slot < 48) agg_ptree_adjust_calls[slot]++;
}
}
