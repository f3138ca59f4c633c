// What the PIC table needs of the forwarding-engine interface layer.
// interim: that layer, which hears of PIC device counts, is not built; it
// replaces this weak definition.

#include "net/if_pic.h"

extern "C" __weak void pic_pfe_change(struct pic *) {}
