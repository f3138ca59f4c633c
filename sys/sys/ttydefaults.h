/*
 * Supplies the flag words, speed and control characters of a terminal's default settings, with
 * assertions that pin the combined flag values.
 */
#pragma once
// Default terminal settings.

#include "sys/termios.h"

#define TTYDEF_IFLAG (BRKINT | ICRNL | IXON | IXANY | IMAXBEL | IERASEANY)
#define TTYDEF_OFLAG (OPOST | ONLCR)
#define TTYDEF_LFLAG_NOECHO (ISIG | ICANON | IEXTEN)
#define TTYDEF_LFLAG_ECHO (TTYDEF_LFLAG_NOECHO | ECHOKE | ECHOE | ECHO | ECHOCTL)
#define TTYDEF_CFLAG (CREAD | CS8 | HUPCL)
#define TTYDEF_SPEED 9600

// Keeps the low five bits, so either letter case gives the same code: 'd' is 0x64 and becomes
// 0x04.
#define CTRL(x) ((x) & 037)
#define CEOF CTRL('d')
#define CERASE 0177
#define CERASE2 CTRL('h')
#define CINTR CTRL('c')
#define CSTATUS CTRL('t')
#define CKILL CTRL('u')
// For reads without ICANON: one byte satisfies the read, and CTIME 0 sets no timer.
#define CMIN 1
#define CQUIT 034
#define CSUSP CTRL('z')
#define CTIME 0
#define CDSUSP CTRL('y')
#define CSTART CTRL('q')
#define CSTOP CTRL('s')
#define CLNEXT CTRL('v')
#define CDISCARD CTRL('o')
#define CWERASE CTRL('w')
#define CREPRINT CTRL('r')

static_assert(TTYDEF_IFLAG == 0x6b02 && TTYDEF_OFLAG == 0x3 && TTYDEF_CFLAG == 0x4b00);
static_assert(TTYDEF_LFLAG_ECHO == 0x5cb && TTYDEF_LFLAG_NOECHO == 0x580);

// The default control characters, slot by slot.
extern const cc_t ttydefchars[NCCS];
