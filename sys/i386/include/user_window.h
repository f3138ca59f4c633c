#pragma once
// interim: the one window of kernel memory that stands for user memory until
// user address spaces exist (see support.cc).

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
void user_window_set(void *base, uint32_t size);
__END_DECLS
