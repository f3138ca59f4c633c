// interim: terminals have no device yet, so none has a name.

#include "sys/cdefs.h"
#include "sys/tty.h"

__weak const char *tty_devname(struct tty *) { return nullptr; }
