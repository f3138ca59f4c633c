#pragma once
// Device types and device requests: the registry of device-name prefixes,
// attach, detach and change of devices, privacy and generation numbers.

#include "net/if_var.h"
#include "net/if_var_req.h"

struct ifd_add_entry {
  struct patnode iae_node;  // in ifd_addroot, key inline
  char iae_name[IFD_NAMELEN];
  int (*iae_add)(void *unused, int op, unsigned namelen, const char *name,
                 struct ifdconfig_req *req, ifd_t **out);
};
static_assert(sizeof(void *) != 4 || sizeof(struct ifd_add_entry) == 76);

__BEGIN_DECLS
void ifd_add_register(struct ifd_add_entry *e);
void ifd_add_unregister(struct ifd_add_entry *e);
struct ifd_add_entry *ifd_add_find(unsigned namelen, const char *name);
struct ifd_add_entry *ifd_add_getnext(unsigned namelen, const char *name);
[[nodiscard]] int ifd_add_request(int op, uint8_t namelen, const char *name,
                                  struct ifd_add_entry **out);

[[nodiscard]] int ifd_request(int op, struct ifdconfig_req *req, ifd_t **out);
[[nodiscard]] int ifd_attach(ifd_t *ifd);
void ifd_detach(ifd_t *ifd);
void ifd_change(ifd_t *ifd, uint32_t bits);
bool ifd_check_if_private(const ifd_t *ifd);
int ifd_check_gen_num(ifd_t *ifd, uint32_t *gen);
void ifd_assign_gen_num(ifd_t *ifd, uint32_t gen);
int ifd_set_addi_gen_num(struct ifdconfig_req *req, struct if_idx_obj *rec);
// Enters the device's SNMP node after an add or change (0 or EEXIST).
int ifd_snmp_enter(ifd_t *ifd);

// Platform hooks, installed by the engine platform when it has them.
extern int (*if_pfe_platform_ifd_config)(ifd_t *ifd, int op);
struct platform_vectors_t {
  // (FPC slot, PIC slot, PIC type id, op 1 add / 3 delete); non-zero on an
  // add vetoes the PIC.
  int (*pv_pic_config)(uint32_t fpc_slot, uint32_t pic_slot, uint32_t pic_type, int op);
  int (*pv_ifd_config)(ifd_t *ifd, int op);
  void *pv_hook2;
};
extern struct platform_vectors_t platform_vectors;
__END_DECLS
