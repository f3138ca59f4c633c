// PIC records of the forwarding side.

#include "netpfe/pic_pfe.h"

#include "net/if_pic.h"

extern "C" uint16_t pic_pfe_get_id(uint32_t fpc_slot, uint32_t pic_slot) {
  const struct pic *p = pic_find(fpc_slot, pic_slot);
  return p != nullptr ? p->pic_id : 0;
}
