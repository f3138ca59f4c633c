#pragma once
// The kernel console.

#include "sys/cdefs.h"
#include "sys/msgbuf.h"

struct tty;

__BEGIN_DECLS
void cninit(void);
void cnputc(int c);
int cngetc(void);
int cncheckc(void);

// Reads a line from the console into buf (at most size - 1 characters and
// a NUL), echoing when asked and handling backspace.
void gets(char *buf, size_t size, int visible) __kname(gets);

extern struct tty *constty;      // terminal that took over console output, or NULL
extern struct msgbuf consmsgbuf;  // console output kept for that terminal
extern int consintr;              // the console may interrupt (cleared by printf)
__END_DECLS
