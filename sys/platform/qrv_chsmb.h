#pragma once
// The chassis side of the board's SMBus: segment selection behind the I/O
// expander or the multiplexer, recovery of a hung bus through the chassis
// logic, and the chassis logic's online LED.

#include "platform/qrv_re.h"

__BEGIN_DECLS
int chsmb_set_group(int group);
int brennic_set_group(int group);
int chsmb_error_recovery(const struct smb_request *req, uint8_t cmd, int count, uint8_t *data, int is_read);
void chsmb_init(void);
void chsmb_online_led(void *arg, int on);
void brennic_smb_init(void);
// Forgets the cached expander and multiplexer values (a new board).
void chsmb_reset_cache(void);
__END_DECLS
