#pragma once
// Logical-unit requests: attach, detach and change of units, privacy,
// generation numbers and the alias index of services channels.

#include "net/if_var.h"
#include "net/if_var_req.h"

__BEGIN_DECLS
[[nodiscard]] int ifl_request(int op, struct ifl_msg *msg, struct iflconfig_req *req,
                              ifl_t **out);
[[nodiscard]] int ifl_attach(ifd_t *ifd, ifl_t *ifl);
void ifl_detach(ifl_t *ifl);
// The unit requests of a device whose units hold nothing of their own:
// add attaches a zeroed unit of the request's number, index, status and
// SNMP index; change takes the status and SNMP index; delete detaches and
// frees the unit.
int ifl_plain_config(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
void ifl_change(ifl_t *ifl, uint32_t bits);
void ifl_kern_change(ifl_t *ifl, uint32_t bits);
bool ifl_check_if_private(const ifl_t *ifl, const ifd_t *ifd);
int ifl_check_gen_num(ifl_t *ifl, uint32_t *gen);
void ifl_assign_gen_num(ifl_t *ifl, uint32_t gen);
int ifl_set_addi_gen_num(struct iflconfig_req *req, struct if_idx_obj *rec);
[[nodiscard]] int ifl_alias_alloc(ifl_t *ifl, uint32_t limit);
void ifl_alias_free(ifl_t *ifl);

extern int (*if_pfe_platform_ifl_config)(ifd_t *ifd, ifl_t *ifl, int op);
__END_DECLS
