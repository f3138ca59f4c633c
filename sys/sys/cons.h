#pragma once
// The kernel console: console drivers' records, the list of active
// consoles, and the kernel's own console I/O.

#include "sys/cdefs.h"
#include "sys/linker_set.h"
#include "sys/msgbuf.h"
#include "sys/types.h"

struct consdev;
struct tty;

typedef void cn_probe_t(struct consdev *);
typedef void cn_init_t(struct consdev *);
typedef void cn_term_t(struct consdev *);
typedef int cn_getc_t(struct consdev *);
typedef int cn_checkc_t(struct consdev *);
typedef void cn_putc_t(struct consdev *, int);
typedef void cn_dbctl_t(struct consdev *, int);

struct consdev {
  cn_probe_t *cn_probe;    // sets cn_pri
  cn_init_t *cn_init;
  cn_term_t *cn_term;
  cn_getc_t *cn_getc;
  cn_checkc_t *cn_checkc;  // a character, or -1 without waiting
  cn_putc_t *cn_putc;
  cn_dbctl_t *cn_dbctl;    // optional: the debugger enters (1) or leaves (0)
  struct tty *cn_tp;
  short cn_pri;            // CN_*
  void *cn_arg;
  int cn_unit;
  int cn_flags;            // CN_FLAG_*
  char cn_name[64];
};

// Priorities from the probe.
#define CN_DEAD 0
#define CN_LOW 1
#define CN_NORMAL 2
#define CN_INTERNAL 3
#define CN_REMOTE 4

#define CN_FLAG_NODEBUG 0x00000001  // not while the debugger runs
#define CN_FLAG_NOAVAIL 0x00000002  // not available for input

// Puts a console record into the set of consoles.
#define CONS_DRIVER(name, probe, init, term, getc, checkc, putc, dbctl)                           \
  static struct consdev name##_consdev = {probe, init, term, getc, checkc, putc, dbctl, nullptr, \
                                          0,     nullptr, 0, 0, #name};                          \
  DATA_SET(cons_set, name##_consdev)

__BEGIN_DECLS
void cninit(void);
void cninit_finish(void);
int cnadd(struct consdev *cp);
void cnremove(struct consdev *cp);
void cnselect(struct consdev *cp);
void cnavailable(struct consdev *cp, int available);
int cnunavailable(void);
void cnputc(int c);
int cngetc(void);
int cncheckc(void);
void cndbctl(int on);

// Reads a line from the console into buf (at most size - 1 characters and
// a NUL), echoing when asked and handling backspace.
void gets(char *buf, size_t size, int visible) __kname(gets);

extern struct tty *constty;       // terminal that took over console output, or NULL
extern struct msgbuf consmsgbuf;  // console output kept for that terminal
extern int consintr;              // the console may interrupt (cleared by printf)
extern int cn_mute;               // nothing goes to or comes from the consoles
__END_DECLS
