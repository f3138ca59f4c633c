#pragma once
// The old terminal ioctls: the mode record, the two character records and
// the old discipline numbers.

#include "sys/ioccom.h"
#include "sys/types.h"

struct sgttyb {
  int8_t sg_ispeed;
  int8_t sg_ospeed;
  int8_t sg_erase;
  int8_t sg_kill;
  int16_t sg_flags;
};
struct tchars {
  int8_t t_intrc, t_quitc, t_startc, t_stopc, t_eofc, t_brkc;
};
struct ltchars {
  int8_t t_suspc, t_dsuspc, t_rprntc, t_flushc, t_werasc, t_lnextc;
};
static_assert(sizeof(struct sgttyb) == 6 && sizeof(struct tchars) == 6 && sizeof(struct ltchars) == 6);

// The mode word: the record's flags in the low half, the local word above.
#define TANDEM 0x00000001
#define CBREAK 0x00000002
#define OLD_ECHO 0x00000008
#define CRMOD 0x00000010
#define RAW 0x00000020
#define ODDP 0x00000040
#define EVENP 0x00000080
#define ANYP 0x000000c0
#define XTABS 0x00000c00
#define CRTBS 0x00010000
#define PRTERA 0x00020000
#define CRTERA 0x00040000
#define MDMBUF_OLD 0x00100000
#define LITOUT 0x00200000
#define TOSTOP_OLD 0x00400000
#define FLUSHO_OLD 0x00800000
#define NOHANG 0x01000000
#define CRTKIL 0x04000000
#define PASS8 0x08000000
#define CTLECH 0x10000000
#define PENDIN_OLD 0x20000000
#define DECCTQ 0x40000000
#define NOFLSH_OLD 0x80000000

#define TIOCGETP _IOR('t', 8, struct sgttyb)
#define TIOCSETP _IOW('t', 9, struct sgttyb)
#define TIOCSETN _IOW('t', 10, struct sgttyb)
#define TIOCSETC _IOW('t', 17, struct tchars)
#define TIOCGETC _IOR('t', 18, struct tchars)
#define TIOCLBIS _IOW('t', 127, int)
#define TIOCLBIC _IOW('t', 126, int)
#define TIOCLSET _IOW('t', 125, int)
#define TIOCLGET _IOR('t', 124, int)
#define TIOCSLTC _IOW('t', 117, struct ltchars)
#define TIOCGLTC _IOR('t', 116, struct ltchars)
#define OTIOCGETD _IOR('t', 0, int)
#define OTIOCSETD _IOW('t', 1, int)
#define OTIOCCONS _IO('t', 98)

#define OTTYDISC 2

static_assert(TIOCGETP == 0x40067408 && TIOCLGET == 0x4004747c && OTIOCCONS == 0x20007462);
static_assert(TIOCSLTC == 0x80067475 && OTIOCSETD == 0x80047401);
