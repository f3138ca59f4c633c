#include "sys/tty.h"
#include "sys/cons.h"
#include "sys/errno.h"
extern "C" void constty_set(struct tty *tp) { constty = tp; }
extern "C" void constty_clear(void) { constty = nullptr; }
extern "C" int tty_in_console_list(struct tty *) { return 0; }
extern "C" int tty_console_ioctl(struct tty *, int, struct thread *) { return 0; }
