#pragma once
// Terminals, as the kernel's output routines see them.

#include "sys/cdefs.h"
#include "sys/types.h"

// interim: a terminal is only its output queue until the terminal layer
// exists.
struct tty {
  char t_outq[256];  // characters queued for output
  int t_outcc;       // characters in t_outq
};

__BEGIN_DECLS
// Puts c into the terminal's output; -1 when it is not taken.
int tputchar(int c, struct tty *tp);
// Non-zero when the terminal's output queue takes more output.
int ttycheckoutq(struct tty *tp, int wait);
// The name of the terminal's device, or null when it has none.
const char *tty_devname(struct tty *tp);
__END_DECLS
