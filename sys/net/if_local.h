#pragma once
// Start-up of the interface layer, the .local. device with the local units
// of route tables, local channel numbers and the one-second interface timer.

#include "net/if_var.h"
#include "net/if_var_req.h"

struct iftimer {
  struct iftimer *ift_link;
  void (*ift_watchdog)(ifd_t *ifd);
  uint16_t ift_ifd_index;
  uint16_t ift_countdown;  // seconds; 0 idle
};

struct iflocal_ch {
  uint32_t ilc_ifl_index;
  uint16_t ilc_channel;
};

__BEGIN_DECLS
extern struct itable16 *iflocal_ch_tbl;
extern struct iftimer *iftimer_list;
extern uint8_t bits_set_in_byte[256];
extern int rt_pfe_transit_host;
extern int use_agg_nh;

void ifinit(void *arg);
int ifll_for_rtb_create(uint32_t index, uint32_t rtb_id, uint32_t gen);
void iflocal_reserved_ifls_create(void);
[[nodiscard]] int local_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req,
                                  ifl_t **out, uint32_t channel);
[[nodiscard]] int local_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req,
                                  iff_t **out, uint32_t ignored);
void iftimer_add(struct iftimer *t);
void iftimer_remove(struct iftimer *t);
void if_slowtimo(void *arg);
void init_bits_set_in_byte_table(void);
// Releases a .local. unit's channel (at unit detach).
void iflocal_channel_release(ifl_t *ifl);
__END_DECLS
