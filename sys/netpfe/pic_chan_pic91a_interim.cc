// The vectors of the channelised PIC families.
// interim: the first-generation (ce, caddel, marbin, pundar, vimble,
// ct1e1, isdn) and second-generation (coc12, coc3, ct3, 4xcoc12, coc48)
// vectors, their PIC contexts and channel operations are not built; until
// they are, each is the generic vector: a plain PIC record, messages for
// every ifd and ifl, and no ifd or ifl operation.

#include "netpfe/pic_pfe.h"

#define PIC_GENERIC_MEMBERS \
  { pic_pfe_add_generic, pic_pfe_send_ifd_ipc_generic, pic_pfe_send_ifl_ipc_generic, nullptr, nullptr }

extern "C" {
__attribute__((weak)) extern const struct pic_vector pic_vector_ce = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_caddel = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_marbin = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_pundar = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_vimble = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_ct1e1 = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_isdn = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_tervish_coc12 = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_coc3 = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_ct3 = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_4xcoc12 = PIC_GENERIC_MEMBERS;
__attribute__((weak)) extern const struct pic_vector pic_vector_coc48 = PIC_GENERIC_MEMBERS;
}
