/*
 * Defines the terminal ioctl command words and the records and bits they carry. Each command packs
 * a direction, the argument's size, the group letter 't' and a number into 32 bits. Changing the
 * size of an argument type therefore changes the command's value, and programs built with the old
 * value no longer match it.
 */
#pragma once
// Terminal ioctls.

#include "sys/ioccom.h"
#include "sys/termios.h"

struct winsize {
  uint16_t ws_row;
  uint16_t ws_col;
  uint16_t ws_xpixel;
  uint16_t ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

// _IO carries no argument; _IOR passes data back to the caller and _IOW passes it in.
#define TIOCEXCL _IO('t', 13)
#define TIOCNXCL _IO('t', 14)
#define TIOCFLUSH _IOW('t', 16, int)
#define TIOCGETA _IOR('t', 19, struct termios)
#define TIOCSETA _IOW('t', 20, struct termios)
#define TIOCSETAW _IOW('t', 21, struct termios)
#define TIOCSETAF _IOW('t', 22, struct termios)
#define TIOCGETD _IOR('t', 26, int)
#define TIOCSETD _IOW('t', 27, int)
#define TIOCHPCL _IO('t', 2)
#define TIOCGDRAINWAIT _IOR('t', 86, int)
#define TIOCSDRAINWAIT _IOW('t', 87, int)
#define TIOCMGDTRWAIT _IOR('t', 90, int)
#define TIOCMSDTRWAIT _IOW('t', 91, int)
#define TIOCDRAIN _IO('t', 94)
#define TIOCSIG _IO('t', 95)
#define TIOCEXT _IOW('t', 96, int)
#define TIOCSCTTY _IO('t', 97)
#define TIOCCONS _IOW('t', 98, int)
#define TIOCSTAT _IO('t', 101)
#define TIOCUCNTL _IOW('t', 102, int)
#define TIOCSWINSZ _IOW('t', 103, struct winsize)
#define TIOCGWINSZ _IOR('t', 104, struct winsize)
#define TIOCMGET _IOR('t', 106, int)
#define TIOCMBIC _IOW('t', 107, int)
#define TIOCMBIS _IOW('t', 108, int)
#define TIOCMSET _IOW('t', 109, int)
#define TIOCSTART _IO('t', 110)
#define TIOCSTOP _IO('t', 111)
#define TIOCPKT _IOW('t', 112, int)
#define TIOCSTI _IOW('t', 114, char)
#define TIOCOUTQ _IOR('t', 115, int)
#define TIOCSPGRP _IOW('t', 118, int)
#define TIOCGPGRP _IOR('t', 119, int)
#define TIOCCDTR _IO('t', 120)
#define TIOCSDTR _IO('t', 121)
#define TIOCCBRK _IO('t', 122)
#define TIOCSBRK _IO('t', 123)

// Modem bits of TIOCMGET and friends.
#define TIOCM_LE 0x0001
#define TIOCM_DTR 0x0002
#define TIOCM_RTS 0x0004

// Packet-mode bits read by a pseudo-terminal's master.
#define TIOCPKT_DATA 0x00
// The nonzero packet values are separate bits, so they can be combined: 0x01 | 0x02 = 0x03 reports
// a flush in both directions.
#define TIOCPKT_FLUSHREAD 0x01
#define TIOCPKT_FLUSHWRITE 0x02
#define TIOCPKT_STOP 0x04
#define TIOCPKT_START 0x08
#define TIOCPKT_NOSTOP 0x10
#define TIOCPKT_DOSTOP 0x20
#define TIOCPKT_IOCTL 0x40

#define TTYDISC 0

// TIOCGETA breaks down as 0x40000000 for read, 0x2c for the 44 bytes of struct termios, 0x74 for
// 't' and 0x13 for 19.
static_assert(TIOCGETA == 0x402c7413 && TIOCSETAF == 0x802c7416 && TIOCSTI == 0x80017472);
static_assert(TIOCSWINSZ == 0x80087467 && TIOCSIG == 0x2000745f && TIOCCONS == 0x80047462);
static_assert(TIOCGPGRP == 0x40047477 && TIOCSDRAINWAIT == 0x80047457 && TIOCMGDTRWAIT == 0x4004745a);
