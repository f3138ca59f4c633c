#pragma once
// interim: what runs while the only context sleeps (see kern_synch.cc);
// goes away with the sleep queues.

#include "sys/cdefs.h"

__BEGIN_DECLS
extern void (*msleep_interim_hook)(void *chan);
__END_DECLS
