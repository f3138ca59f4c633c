#pragma once
// Terminals: the record every character terminal is, its driver hooks, its
// line disciplines and the routines drivers and the device layer call.

#include "sys/cdefs.h"
#include "sys/clist.h"
#include "sys/event.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/termios.h"
#include "sys/ttycom.h"
#include "sys/types.h"

MALLOC_DECLARE(M_TTYS);

struct cdev;
struct cdevsw;
struct pgrp;
struct proc;
struct session;
struct sigio;
struct thread;
struct uio;
struct ucred;
struct tty;

typedef void t_oproc_t(struct tty *);
typedef void t_stop_t(struct tty *, int);
typedef int t_param_t(struct tty *, struct termios *);
typedef int t_modem_t(struct tty *, int, int);
typedef void t_break_t(struct tty *, int);
typedef int t_ioctl_t(struct tty *, u_long cmd, void *data, int fflag, struct thread *td);
typedef int t_open_t(struct tty *, struct cdev *);
typedef void t_purge_t(struct tty *);
typedef void t_close_t(struct tty *);
typedef int t_cioctl_t(struct tty *, u_long cmd, void *data, int fflag, struct thread *td);

struct tty {
  struct clist t_rawq;  // characters not yet forming a line
  long t_rawcc;
  struct clist t_canq;  // complete lines
  long t_cancc;
  struct clist t_outq;  // characters for the driver
  long t_outcc;
  int t_line;             // line discipline
  struct cdev *t_dev;     // the dial-in node
  struct cdev *t_mdev;    // the master node (the same)
  u_int t_devunit;        // unit in the terminal unit space
  int t_state;            // TS_*
  int t_flags;            // driver flags (the old mode word)
  int t_timeout;          // drain timeout in ticks, -1 before the first open
  struct pgrp *t_pgrp;    // foreground process group
  struct session *t_session;
  struct sigio *t_sigio;  // SIGIO owner
  struct selinfo t_rsel;  // note lists under t_mtx
  struct selinfo t_wsel;
  struct termios t_termios;
  struct termios t_init_in, t_init_out;  // initial settings of dial-in and dial-out
  struct termios t_lock_in, t_lock_out;  // lock settings of dial-in and dial-out
  struct winsize t_winsize;
  void *t_sc;              // driver private
  int t_column;            // output column
  int t_rocount, t_rocol;  // characters echoed since the last retype, and where they began
  int t_ififosize;         // the driver's upstream input buffer
  int t_ihiwat, t_ilowat;
  speed_t t_ispeedwat;     // 0 legacy sizes, all ones the input speed, else that speed
  int t_ohiwat, t_olowat;
  speed_t t_ospeedwat;
  int t_gen;               // counts last closes
  tailq_entry<struct tty> t_list;
  int t_actout;            // a dial-out is active
  int t_wopeners;          // openers waiting for carrier or the parameters
  struct mtx t_mtx;        // the reference count and the note lists
  int t_refcnt;
  int t_hotchar;
  int t_dtr_wait;          // DTR hold-down in ticks
  int t_timestamp;
  struct {
    int32_t tv_sec, tv_usec;
  } t_timetv;
  void *t_pps;
  // Driver hooks.
  t_oproc_t *t_oproc;
  t_stop_t *t_stop;
  t_param_t *t_param;
  t_modem_t *t_modem;
  t_break_t *t_break;
  t_ioctl_t *t_ioctl;
  t_open_t *t_open;
  t_purge_t *t_purge;
  t_close_t *t_close;
  t_cioctl_t *t_cioctl;
  int t_wakeup_busy;       // ttwakeup runs for this terminal
  // Distinct wait channels inside the record.
  char t_inwait, t_outwait, t_lowwait, t_dcdwait, t_dtrwait;
};

#define t_cc t_termios.c_cc
#define t_cflag t_termios.c_cflag
#define t_iflag t_termios.c_iflag
#define t_ispeed t_termios.c_ispeed
#define t_lflag t_termios.c_lflag
#define t_oflag t_termios.c_oflag
#define t_ospeed t_termios.c_ospeed

#define TTIPRI 89  // input waits
#define TTOPRI 90  // output waits

#define TTYHOG 8192  // input limit of raw plus canonical queue

// State word.
#define TS_SO_OLOWAT 0x0000001
#define TS_ASYNC 0x0000002
#define TS_BUSY 0x0000004
#define TS_CARR_ON 0x0000008
#define TS_ISOPEN 0x0000020
#define TS_TBLOCK 0x0000040
#define TS_TTSTOP 0x0000100
#define TS_XCLUDE 0x0000400
#define TS_CNTTB 0x0001000
#define TS_ERASE 0x0002000
#define TS_LNCH 0x0004000
#define TS_TYPEN 0x0008000
#define TS_LOCAL (TS_CNTTB | TS_ERASE | TS_LNCH | TS_TYPEN)
#define TS_CAN_BYPASS_L_RINT 0x0010000
#define TS_CONNECTED 0x0020000
#define TS_SO_OCOMPLETE 0x0080000
#define TS_ZOMBIE 0x0100000
#define TS_CAR_OFLOW 0x0200000
#define TS_DTR_WAIT 0x1000000
#define TS_GONE 0x2000000

// Error bits beside a received character.
#define TTY_CHARMASK 0x000000ff
#define TTY_FE 0x01000000
#define TTY_PE 0x02000000
#define TTY_OE 0x04000000
#define TTY_BI 0x08000000
#define TTY_ERRORMASK 0xff000000

// Minor bits of a terminal's nodes.
#define MINOR_CALLOUT 0x80000000u
#define MINOR_INIT 0x40000000u
#define MINOR_LOCK 0x20000000u

// Modem bits of the driver's modem hook.
#define SER_DTR 0x01
#define SER_RTS 0x02
#define SER_CTS 0x10
#define SER_DCD 0x20
#define SER_RI 0x40
#define SER_DSR 0x80

// Flush selectors.
#define FREAD 0x0001
#define FWRITE 0x0002

// A line discipline.
struct linesw {
  int (*l_open)(struct cdev *dev, struct tty *tp);
  int (*l_close)(struct tty *tp, int flag);
  int (*l_read)(struct tty *tp, struct uio *uio, int flag);
  int (*l_write)(struct tty *tp, struct uio *uio, int flag);
  int (*l_ioctl)(struct tty *tp, u_long cmd, void *data, int flag, struct thread *td);
  int (*l_rint)(int c, struct tty *tp);
  int (*l_start)(struct tty *tp);
  int (*l_modem)(struct tty *tp, int flag);
};

#define MAXLDISC 9
extern struct linesw *linesw[MAXLDISC];
extern const int nlinesw;
extern struct linesw termios_disc, nodisc;

// The record of kern.ttys, one per terminal.
struct xtty {
  int32_t xt_size;
  int32_t xt_rawcc, xt_cancc, xt_outcc;
  int32_t xt_line;
  uint32_t xt_dev;
  int32_t xt_state, xt_flags, xt_timeout;
  int32_t xt_pgid, xt_sid;
  struct termios xt_termios;
  struct winsize xt_winsize;
  int32_t xt_column, xt_rocount, xt_rocol, xt_ififosize;
  int32_t xt_ihiwat, xt_ilowat;
  uint32_t xt_ispeedwat;
  int32_t xt_ohiwat, xt_olowat;
  uint32_t xt_ospeedwat;
};
static_assert(sizeof(struct xtty) == 136);
static_assert(offsetof(struct xtty, xt_termios) == 44 && offsetof(struct xtty, xt_winsize) == 88);

// A speed and its code, in tables that end with a speed of -1.
struct speedtab {
  int sp_speed;
  int sp_code;
};

#define ttyld_open(tp, dev) (linesw[(tp)->t_line]->l_open((dev), (tp)))
#define ttyld_close(tp, flag) (linesw[(tp)->t_line]->l_close((tp), (flag)))
#define ttyld_read(tp, uio, flag) (linesw[(tp)->t_line]->l_read((tp), (uio), (flag)))
#define ttyld_write(tp, uio, flag) (linesw[(tp)->t_line]->l_write((tp), (uio), (flag)))
#define ttyld_ioctl(tp, cmd, data, flag, td) (linesw[(tp)->t_line]->l_ioctl((tp), (cmd), (data), (flag), (td)))
#define ttyld_rint(tp, c) (linesw[(tp)->t_line]->l_rint((c), (tp)))
#define ttyld_start(tp) (linesw[(tp)->t_line]->l_start((tp)))
#define ttyld_modem(tp, flag) (linesw[(tp)->t_line]->l_modem((tp), (flag)))

__BEGIN_DECLS
extern long tk_nin, tk_nout, tk_rawcc, tk_cancc;
extern int drainwait;
extern int logoff_console_on_disconnect;
extern const unsigned char char_type[256];

// For drivers.
struct tty *ttymalloc(struct tty *tp);
struct tty *ttyalloc(void);
int ttycreate(struct tty *tp, struct cdevsw *csw, int unit, int flags, const char *fmt, ...) __printflike(5, 6);
void ttygone(struct tty *tp);
void ttyfree(struct tty *tp);
int ttyref(struct tty *tp);
int ttyrel(struct tty *tp);
void ttyinitmode(struct tty *tp, int echo, int speed);
void ttyconsolemode(struct tty *tp, int speed);
void ttychars(struct tty *tp);
void termioschars(struct termios *t);
void ttsetwater(struct tty *tp);
int ttspeedtab(int speed, const struct speedtab *table);
void ttwakeup(struct tty *tp);
void ttwwakeup(struct tty *tp);
int ttstart(struct tty *tp);
void ttyflush(struct tty *tp, int rw);
int ttywait(struct tty *tp);
int ttywflush(struct tty *tp);
void ttydtrwaitstart(struct tty *tp);
int ttysleep(struct tty *tp, void *chan, int pri, const char *wmesg, int timo);
void nottystop(struct tty *tp, int rw);
void ttyinfo(struct tty *tp);
int ttymodem(struct tty *tp, int flag);
void ttyldoptim(struct tty *tp);

// Job control: the process is in the background of the terminal's session;
// the thread ignores or blocks the signal; a group signal (NULL: none).
bool tty_background(struct proc *p, struct tty *tp);
bool tty_sig_held(struct thread *td, int sig);
void tty_pgsignal(struct pgrp *pg, int sig);

// For the device layer.
int ttyopen(struct cdev *dev, int flag, int mode, struct thread *td);
int ttyclose(struct cdev *dev, int flag, int mode, struct thread *td);
int ttyread(struct cdev *dev, struct uio *uio, int flag);
int ttywrite(struct cdev *dev, struct uio *uio, int flag);
int ttyioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
int ttypoll(struct cdev *dev, int events, struct thread *td);
int ttykqfilter(struct cdev *dev, struct knote *kn);
void ttypurge(struct cdev *dev);
struct tty *tty_gettp(struct cdev *dev);

// For line disciplines.
int tty_open(struct cdev *device, struct tty *tp);
int tty_close(struct tty *tp);
int ttioctl(struct tty *tp, u_long cmd, void *data, int flag);
int ttylclose(struct tty *tp, int flag);

// The standard discipline.
int ttyinput(int c, struct tty *tp);
int ttyoutput(int c, struct tty *tp);
int ttread(struct tty *tp, struct uio *uio, int flag);
int ttwrite(struct tty *tp, struct uio *uio, int flag);
int ttnread(struct tty *tp);
void ttyblock(struct tty *tp);
void ttyunblock(struct tty *tp);
void ttypend(struct tty *tp);
void ttyecho(int c, struct tty *tp);
void ttyrub(int c, struct tty *tp);
void ttyrubo(struct tty *tp, int cnt);
void ttyretype(struct tty *tp);
// Non-zero when the terminal's output queue takes a kernel message.
int ttycheckoutq(struct tty *tp, int wait);
// Puts c into the terminal's output; -1 when it is not connected.
int tputchar(int c, struct tty *tp);

// Discipline table and the old ioctls.
int ldisc_register(int discipline, struct linesw *linesw_p);
int ldisc_deregister(int discipline);
int ttcompat(struct tty *tp, u_long com, caddr_t data, int flag);
int l_nullioctl(struct tty *tp, u_long cmd, void *data, int flag, struct thread *td);

// The device-clone event's handler that answers "tty" with the caller's
// controlling terminal.
void ctty_clone(void *arg, struct ucred *cred, char *name, int namelen, struct cdev **dev);
// The device-clone event's handler that makes pseudo-terminal masters.
void pty_clone(void *arg, struct ucred *cred, char *name, int namelen, struct cdev **dev);

// The console's question: is this terminal one of the consoles?
int tty_in_console_list(struct tty *tp);
void constty_set(struct tty *tp);
void constty_clear(void);
// TIOCCONS on a terminal: redirect console output to it (on) or stop.
int tty_console_ioctl(struct tty *tp, int on, struct thread *td);
// The name of the terminal's device, or null when it has none.
const char *tty_devname(struct tty *tp);
__END_DECLS
