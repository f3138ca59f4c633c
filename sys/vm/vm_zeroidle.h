#pragma once
// Idle page zeroing.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern int idlezero_enable_default, idlezero_enable, idlezero_maxrun;
extern int zero_state, cnt_prezero;
int vm_page_zero_check(void);  // 1 when zeroing is wanted
int vm_page_zero_idle(void);   // zeroes at most one free page
int vm_pagezero_round(void);   // one round of the process: 1 when it zeroed, 0 after a sleep
void vm_pagezero(void) __dead2;
__END_DECLS
