#pragma once
// The polled PIIX4-compatible SMBus host controller.

#include "dev/smbus/smb_ctlr.h"

__BEGIN_DECLS
int piix_smb_ctlr_read(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf);
int piix_smb_ctlr_write(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf);
int piix_smb_ctlr_get_stats(struct smb_ctlr_stats *stats);
int piix_smb_error_recovery(const struct smb_request *req, uint8_t cmd, int count, uint8_t *data, int is_read);
void cfg_smb_interface(int on);
void piix_smb_reset(void);
// Attaches the controller at a PCI location without a device tree.
int piix_smb_attach_bsf(int bus, int slot, int func);
__END_DECLS
