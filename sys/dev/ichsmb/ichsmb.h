#pragma once
// The ICH-family SMBus host controller.

#include "dev/smbus/smb_ctlr.h"

__BEGIN_DECLS
int ichsmb_ctlr_read(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf);
int ichsmb_ctlr_write(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf);
int ichsmb_ctlr_get_stats(struct smb_ctlr_stats *stats);
void ichsmb_device_intr(void *arg);
int ichsmb_callback(int request);
// The SMBus protocol operations; each returns a protocol error (0 when
// done).
int ichsmb_quick(uint8_t addr, int read);
int ichsmb_sendb(uint8_t addr, uint8_t byte);
int ichsmb_recvb(uint8_t addr, uint8_t *byte);
int ichsmb_writeb(uint8_t addr, uint8_t cmd, uint8_t byte);
int ichsmb_readb(uint8_t addr, uint8_t cmd, uint8_t *byte);
int ichsmb_writew(uint8_t addr, uint8_t cmd, uint16_t word);
int ichsmb_readw(uint8_t addr, uint8_t cmd, uint16_t *word);
int ichsmb_pcall(uint8_t addr, uint8_t cmd, uint16_t out, uint16_t *in);
int ichsmb_bwrite(uint8_t addr, uint8_t cmd, uint8_t count, const uint8_t *buf);
int ichsmb_bread(uint8_t addr, uint8_t cmd, uint8_t *count, uint8_t *buf);
// Brings a controller whose registers are at base up without a device
// tree (fixtures), and forgets it again.
int ichsmb_attach_io(uint16_t base);
void ichsmb_reset(void);
__END_DECLS
