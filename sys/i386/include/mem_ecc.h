#pragma once
// Memory-error reporting of the supported memory controllers: the set-up
// run while the host bridges are identified, and the record a check
// routine leaves for the trap layer.

#include "sys/cdefs.h"

#define ECC_MBE_BUFSIZE 160

__BEGIN_DECLS
extern void (*ecc_mbe_check)(void);
extern char qrv_re_eccmbe_buf[ECC_MBE_BUFSIZE];
extern int qrv_re_eccmbe_nmi;
extern int qrv_re_eccmbecount;

void cfg_save(int bus, int slot, int func);
void ecc_clear_buffer(void);
// Set-up of the controller function at (bus, slot, func).
void ecc_setup_82443bx(int bus, int slot, int func);
void ecc_setup_82845(int bus, int slot, int func);
void ecc_setup_e7221(int bus, int slot, int func);
void ecc_setup_2541(int bus, int slot, int func);
void ecc_setup_3593(int bus, int slot, int func);
void ecc_setup_serverworksle(int bus, int slot, int func);
// Memory-mode reports of controllers without a check.
void ecc_report_e7501(int bus, int slot, int func);
void ecc_report_845gl(int bus, int slot, int func);

void intel82845_check(void);
void intelE7221_check(void);
void intel2541_check(void);
void intel3593_check(void);
void intel82443bx_check(void);
void serverworksle_check(void);
__END_DECLS
