// CPU identification.

#include "sys/types.h"

#include "machine/md_var.h"

int tsc_is_broken;
