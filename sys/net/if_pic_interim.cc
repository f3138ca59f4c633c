// What the PIC table needs of the platform and of the forwarding-engine
// interface layer.
// interim: board identification does not give the number of FPC slots yet,
// and the forwarding-engine interface layer, which hears of PIC device
// counts, is not built. Both replace these weak definitions.

#include "net/if_pic.h"

__weak uint32_t qrv_router_max_fpc_slots = 16;

extern "C" __weak void pic_pfe_change(struct pic *) {}
