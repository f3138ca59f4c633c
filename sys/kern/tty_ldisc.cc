// The standard line discipline: what each received character does (line
// editing, echo, signal and flow-control characters, input translation),
// output post-processing, and the reads and writes of terminal users with
// their timers and job control.

#include "sys/tty.h"

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

#ifndef IO_NDELAY
#define IO_NDELAY 0x0004
#endif

// Character classes: the low six bits the class, 0x40 the word-erase
// alphanumeric mark.
#define ORDINARY 0
#define CONTROL 1
#define BACKSPACE 2
#define NEWLINE 3
#define TAB 4
#define VTAB 5
#define RETURN 6
#define CCLASSMASK 0x3f
#define ALPHA 0x40
// Indexes the table directly, so the argument must already be within 0 to 255; ISALPHA masks its
// argument itself.
#define CCLASS(c) (char_type[c] & CCLASSMASK)
#define ISALPHA(c) ((char_type[(c) & TTY_CHARMASK] & ALPHA) != 0)

namespace {

// Later tests override earlier ones: 9 is first CONTROL and ends as TAB, while 11 stays CONTROL.
// Letters, digits, underscore and everything from 128 up also carry ALPHA, so 'a' gives 0x40.
constexpr unsigned char char_class(int c) {
  unsigned char cls = ORDINARY;
  if (c < 32 || c == 127) cls = CONTROL;
  if (c == 8) cls = BACKSPACE;
  if (c == 10) cls = NEWLINE;
  if (c == 9) cls = TAB;
  if (c == 12) cls = VTAB;
  if (c == 13) cls = RETURN;
  bool alpha = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || c >= 128;
  return cls | (alpha ? ALPHA : 0);
}

constexpr auto make_char_type() {
  // The array is wrapped in a struct because a function cannot return a bare array; this lets the
  // table be computed at compile time.
  struct table {
    unsigned char v[256];
  } t{};
  for (int c = 0; c < 256; c++) t.v[c] = char_class(c);
  return t;
}

constexpr auto kCharType = make_char_type();

}  // namespace

const unsigned char char_type[256] = {
#define R(i) kCharType.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

namespace {

// Characters taken from a writer at a time, and moved to a reader per copy.
constexpr int kOutChunk = 100;
constexpr int kReadChunk = 384;
constexpr int kMarkRoom = TTYHOG - 3;  // a parity mark needs three places
constexpr int kKernelSlack = 200;      // kernel messages may pass the high-water mark by this
constexpr int kBell = 7;
constexpr int kEot = 4;  // ^D

// A disabled slot matches nothing. A character quoted by VLNEXT carries TTY_QUOTE and so differs
// from every plain control character, which is how quoting turns off the special meanings.
bool cc_is(struct tty *tp, int c, int slot) {
  return tp->t_cc[slot] != _POSIX_VDISABLE && c == tp->t_cc[slot];
}

bool start_eq_stop(struct tty *tp) { return tp->t_cc[VSTART] == tp->t_cc[VSTOP]; }

int input_count(struct tty *tp) { return tp->t_rawq.c_cc + tp->t_canq.c_cc; }

void signal_fg(struct tty *tp, int sig) { tty_pgsignal(tp->t_pgrp, sig); }

// Ends input processing: restarts output unless it stays stopped.
int input_done(struct tty *tp) {
  // Typing does not restart stopped output unless IXANY is set or one character serves as both
  // start and stop.
  if ((tp->t_state & TS_TTSTOP) && !(tp->t_iflag & IXANY) && !start_eq_stop(tp)) return 0;
  tp->t_state &= ~TS_TTSTOP;
  tp->t_lflag &= ~FLUSHO;
  ttstart(tp);
  return 0;
}

void input_overflow(struct tty *tp) {
  // The bell is skipped when the output queue is at its high-water mark, so overflowing input
  // cannot keep filling it.
  if ((tp->t_iflag & IMAXBEL) && tp->t_outq.c_cc < tp->t_ohiwat) (void)ttyoutput(kBell, tp);
}

}  // namespace

// ---- input ------------------------------------------------------------------

extern "C" int ttyinput(int c, struct tty *tp) {
  // Input waiting to be reprocessed goes first, so that it stays ahead of the new character. The
  // flags are copied afterwards because ttypend changes them.
  if (tp->t_lflag & PENDIN) ttypend(tp);
  tcflag_t lflag = tp->t_lflag;
  tcflag_t iflag = tp->t_iflag;
  cc_t *cc = tp->t_cc;

  tk_nin++;
  if (lflag & ICANON) {
    tk_cancc++;
    tp->t_cancc++;
  } else {
    tk_rawcc++;
    tp->t_rawcc++;
  }

  // Asks the sender to pause when fewer than three places remain below the high-water mark. In
  // canonical mode this waits until a finished line exists: otherwise the newline could be held
  // back and no reader could ever drain the queue.
  if (input_count(tp) > tp->t_ihiwat - 3 && (!(lflag & ICANON) || tp->t_canq.c_cc != 0) &&
      (iflag & IXOFF || tp->t_cflag & CRTS_IFLOW) && !(tp->t_state & TS_TBLOCK))
    ttyblock(tp);

  int err = c & TTY_ERRORMASK;
  c &= ~TTY_ERRORMASK;
  bool mark = false;
  if (err != 0) {
    // A break is ignored, or flushes both queues and interrupts the foreground group, or is
    // marked, in that order of preference; with none of these flags it continues as an ordinary
    // character.
    if (err & TTY_BI) {
      if (iflag & IGNBRK) return 0;
      if (iflag & BRKINT) {
        ttyflush(tp, FREAD | FWRITE);
        signal_fg(tp, SIGINT);
        return input_done(tp);
      }
      if (iflag & PARMRK) mark = true;
    } else if (((err & TTY_PE) && (iflag & INPCK)) || (err & TTY_FE)) {
      // Parity errors get here only under INPCK, framing errors regardless. The character is
      // dropped, marked, or replaced by NUL.
      if (iflag & IGNPAR) return 0;
      if (iflag & PARMRK)
        mark = true;
      else
        c = 0;
    }
  }
  if (mark) {
    // All three bytes of the mark, 0377, 0 and the character, must fit, or a reader would see a
    // partial sequence. They are quoted so that none acts as a control character.
    if (input_count(tp) > kMarkRoom) {
      input_overflow(tp);
      return input_done(tp);
    }
    (void)putc(0377 | TTY_QUOTE, &tp->t_rawq);
    (void)putc(0 | TTY_QUOTE, &tp->t_rawq);
    (void)putc(c | TTY_QUOTE, &tp->t_rawq);
    return input_done(tp);
  }

  // Characters replayed by ttypend were stripped, if at all, when they first arrived, so they are
  // left as they are.
  if ((iflag & ISTRIP) && !(tp->t_state & TS_TYPEN)) c &= ~0x80;

  if (!(lflag & EXTPROC)) {
    // The previous character was VLNEXT. The quote bit makes the tests below miss, and the state
    // covers this one character.
    if (tp->t_state & TS_LNCH) {
      c |= TTY_QUOTE;
      tp->t_state &= ~TS_LNCH;
    }
    if (lflag & IEXTEN) {
      if (cc_is(tp, c, VLNEXT)) {
        // Under ECHOE a caret is shown with the cursor moved back onto it, so that the next echoed
        // character overwrites it.
        if (lflag & ECHO) {
          if (lflag & ECHOE) {
            (void)ttyoutput('^', tp);
            (void)ttyoutput('\b', tp);
          } else {
            ttyecho(c, tp);
          }
        }
        tp->t_state |= TS_LNCH;
        return input_done(tp);
      }
      if (cc_is(tp, c, VDISCARD)) {
        if (lflag & FLUSHO) {
          tp->t_lflag &= ~FLUSHO;
        } else {
          ttyflush(tp, FWRITE);
          ttyecho(c, tp);
          if (tp->t_rawq.c_cc + tp->t_canq.c_cc) ttyretype(tp);
          // Set last, because ttyecho clears FLUSHO and the echo and retyped line would otherwise
          // be discarded.
          tp->t_lflag |= FLUSHO;
        }
        ttstart(tp);  // stopped output stays stopped
        return 0;
      }
    }
    if (lflag & ISIG) {
      if (cc_is(tp, c, VINTR) || cc_is(tp, c, VQUIT)) {
        // The flush comes before the echo, or it would throw away the echoed character as well.
        if (!(lflag & NOFLSH)) ttyflush(tp, FREAD | FWRITE);
        ttyecho(c, tp);
        signal_fg(tp, cc_is(tp, c, VINTR) ? SIGINT : SIGQUIT);
        return input_done(tp);
      }
      if (cc_is(tp, c, VSUSP)) {
        if (!(lflag & NOFLSH)) ttyflush(tp, FREAD);
        ttyecho(c, tp);
        signal_fg(tp, SIGTSTP);
        return input_done(tp);
      }
    }
    if (iflag & IXON) {
      if (cc_is(tp, c, VSTOP)) {
        if (!(tp->t_state & TS_TTSTOP)) {
          tp->t_state |= TS_TTSTOP;
          if (tp->t_stop != nullptr) tp->t_stop(tp, 0);
          // Returns without input_done, which under IXANY would restart the output that was just
          // stopped.
          return 0;
        }
        if (!cc_is(tp, c, VSTART)) return 0;
        return input_done(tp);  // the start and stop characters are one: it toggles
      }
      if (cc_is(tp, c, VSTART)) {
        tp->t_state &= ~TS_TTSTOP;
        tp->t_lflag &= ~FLUSHO;
        ttstart(tp);
        return 0;
      }
    }
    // A quoted return or newline does not match here, so it is stored untranslated.
    if (c == '\r') {
      if (iflag & IGNCR) return 0;
      if (iflag & ICRNL) c = '\n';
    } else if (c == '\n' && (iflag & INLCR)) {
      c = '\r';
    }
  }

  if (!(lflag & EXTPROC) && (lflag & ICANON)) {
    // Under IERASEANY either erase slot holding backspace or delete makes both of them erase.
    bool erase = cc_is(tp, c, VERASE) || cc_is(tp, c, VERASE2) ||
                 ((iflag & IERASEANY) && (c == '\b' || c == 0177) &&
                  (cc[VERASE] == '\b' || cc[VERASE] == 0177 || cc[VERASE2] == '\b' || cc[VERASE2] == 0177));
    if (erase) {
      // Erasing takes from the raw queue alone, so a line already finished and moved to the
      // canonical queue cannot be altered.
      if (tp->t_rawq.c_cc) ttyrub(unputc(&tp->t_rawq), tp);
      return input_done(tp);
    }
    if (cc_is(tp, c, VKILL)) {
      // The line can be rubbed out in place only when every raw character is still echoed in one
      // unbroken run, which t_rocount records. Otherwise the kill character is echoed and the
      // queue is dropped whole.
      if ((lflag & ECHOKE) && tp->t_rawq.c_cc == tp->t_rocount && !(lflag & ECHOPRT)) {
        while (tp->t_rawq.c_cc) ttyrub(unputc(&tp->t_rawq), tp);
      } else {
        ttyecho(c, tp);
        if (lflag & (ECHOK | ECHOKE)) ttyecho('\n', tp);
        ndflush(&tp->t_rawq, tp->t_rawq.c_cc);
        tp->t_rocount = 0;
      }
      tp->t_state &= ~TS_LOCAL;
      return input_done(tp);
    }
    if ((lflag & IEXTEN) && cc_is(tp, c, VWERASE)) {
      // Blanks and tabs behind the word.
      while ((c = unputc(&tp->t_rawq)) == ' ' || c == '\t') ttyrub(c, tp);
      if (c == -1) return input_done(tp);
      // The word's last character, then what stands before it.
      ttyrub(c, tp);
      c = unputc(&tp->t_rawq);
      if (c == -1) return input_done(tp);
      // The word was a single character; the blank before it is put back.
      if (c == ' ' || c == '\t') {
        (void)putc(c, &tp->t_rawq);
        return input_done(tp);
      }
      // The kind of the second character from the end decides where ALTWERASE stops. From "foo
      // bar-baz" it leaves "foo bar-", since '-' differs from 'a'; without ALTWERASE the loop runs
      // to the blank and leaves "foo ".
      bool alnum = ISALPHA(c);
      do {
        ttyrub(c, tp);
        c = unputc(&tp->t_rawq);
        if (c == -1) return input_done(tp);
      } while (c != ' ' && c != '\t' && (!(lflag & ALTWERASE) || ISALPHA(c) == alnum));
      (void)putc(c, &tp->t_rawq);
      return input_done(tp);
    }
    if ((lflag & IEXTEN) && cc_is(tp, c, VREPRINT)) {
      ttyretype(tp);
      return input_done(tp);
    }
    if ((lflag & IEXTEN) && cc_is(tp, c, VSTATUS)) {
      if ((lflag & ISIG) && tp->t_pgrp != nullptr) signal_fg(tp, SIGINFO);
      if (!(lflag & NOKERNINFO)) ttyinfo(tp);
      return input_done(tp);
    }
  }

  // Beyond this limit the character is lost, with a bell under IMAXBEL.
  if (input_count(tp) >= TTYHOG) {
    input_overflow(tp);
    return input_done(tp);
  }
  // Marks begin with 0377, so a genuine 0377 is stored twice to let the reader tell the two apart.
  if (c == 0377 && (iflag & PARMRK) && !(iflag & ISTRIP) && (iflag & (IGNBRK | IGNPAR)) != (IGNBRK | IGNPAR))
    (void)putc(0377 | TTY_QUOTE, &tp->t_rawq);

  if (putc(c, &tp->t_rawq) < 0) return input_done(tp);
  // Without canonical mode each character is available at once; otherwise readers are woken only
  // when a line is complete.
  if (!(lflag & ICANON)) {
    ttwakeup(tp);
    ttyecho(c, tp);
    return input_done(tp);
  }
  bool line_end = c == '\n' || cc_is(tp, c, VEOF) || cc_is(tp, c, VEOL) ||
                  ((lflag & IEXTEN) && cc_is(tp, c, VEOL2));
  if (line_end && c != 0377) {
    // The finished line moves to the canonical queue and can no longer be edited, so nothing is
    // left to rub out.
    tp->t_rocount = 0;
    catq(&tp->t_rawq, &tp->t_canq);
    ttwakeup(tp);
  } else if (tp->t_rocount++ == 0) {
    // Remembers the column before the line's first character is echoed; ttyrub starts from it when
    // it measures a tab.
    tp->t_rocol = tp->t_column;
  }
  // Closes the run of erased characters that ttyrub opened with a backslash under ECHOPRT.
  if (tp->t_state & TS_ERASE) {
    tp->t_state &= ~TS_ERASE;
    (void)ttyoutput('/', tp);
  }
  int col = tp->t_column;
  ttyecho(c, tp);
  if (cc_is(tp, c, VEOF) && (lflag & ECHO)) {
    // Steps back over the echoed end-of-file character, two columns when it shows as ^D, so that
    // later output covers it.
    int n = imin(2, tp->t_column - col);
    while (n-- > 0) (void)ttyoutput('\b', tp);
  }
  return input_done(tp);
}

extern "C" void ttypend(struct tty *tp) {
  // Cleared before the replay, because ttyinput calls this function whenever the flag is set and
  // would otherwise recurse.
  tp->t_lflag &= ~PENDIN;
  tp->t_state |= TS_TYPEN;
  // The copy takes over the blocks and the queue is reset to empty, so ttyinput can refill it
  // under the current modes while the old contents are read from the copy.
  struct clist tq = tp->t_rawq;
  tp->t_rawq.c_cc = 0;
  tp->t_rawq.c_cbcount = 0;
  tp->t_rawq.c_cf = tp->t_rawq.c_cl = nullptr;
  // The detached blocks still count against the raw queue's reservation
  // until they are handed back one by one.
  int c;
  while ((c = getc(&tq)) >= 0) ttyinput(c, tp);
  tp->t_state &= ~TS_TYPEN;
}

extern "C" void ttyblock(struct tty *tp) {
  // Set before the stop character is queued and taken back if that fails, so the next received
  // character tries again. Without IXOFF the flag alone records the block.
  tp->t_state |= TS_TBLOCK;
  if ((tp->t_iflag & IXOFF) && tp->t_cc[VSTOP] != _POSIX_VDISABLE && putc(tp->t_cc[VSTOP], &tp->t_outq) != 0)
    tp->t_state &= ~TS_TBLOCK;
  ttstart(tp);
}

extern "C" void ttyunblock(struct tty *tp) {
  // The mirror of ttyblock: if the start character cannot be queued the block is restored, and a
  // later ttread tries again.
  tp->t_state &= ~TS_TBLOCK;
  if ((tp->t_iflag & IXOFF) && tp->t_cc[VSTART] != _POSIX_VDISABLE && putc(tp->t_cc[VSTART], &tp->t_outq) != 0)
    tp->t_state |= TS_TBLOCK;
  ttstart(tp);
}

// ---- echo and rub-out ---------------------------------------------------------

extern "C" void ttyecho(int c, struct tty *tp) {
  // Echoing normally ends output discarding. ttyrub sets TS_CNTTB to keep FLUSHO on while it
  // replays a line just to count columns.
  if (!(tp->t_state & TS_CNTTB)) tp->t_lflag &= ~FLUSHO;
  if ((tp->t_lflag & EXTPROC) || (!(tp->t_lflag & ECHO) && (c != '\n' || !(tp->t_lflag & ECHONL)))) return;
  if (tp->t_lflag & ECHOCTL) {
    int ch = c & TTY_CHARMASK;
    if ((ch <= 037 && c != '\t' && c != '\n') || ch == 0177) {
      (void)ttyoutput('^', tp);
      c = ch == 0177 ? '?' : ch + 'A' - 1;
    }
  }
  (void)ttyoutput(c, tp);
}

extern "C" void ttyrubo(struct tty *tp, int cnt) {
  while (cnt-- > 0) {
    (void)ttyoutput('\b', tp);
    (void)ttyoutput(' ', tp);
    (void)ttyoutput('\b', tp);
  }
}

// Updates the display for a character the caller has already taken off the raw queue.
extern "C" void ttyrub(int c, struct tty *tp) {
  if (!(tp->t_lflag & ECHO) || (tp->t_lflag & EXTPROC)) return;
  tp->t_lflag &= ~FLUSHO;
  if (tp->t_lflag & ECHOE) {
    // Other output has followed the echoed input, so backspacing would wipe the wrong text; the
    // line is shown again instead.
    if (tp->t_rocount == 0) {
      ttyretype(tp);
      return;
    }
    // Quoted tabs and newlines are echoed in two columns under ECHOCTL, so they are not handled by
    // class below.
    if (c == ('\t' | TTY_QUOTE) || c == ('\n' | TTY_QUOTE)) {
      ttyrubo(tp, 2);
    } else {
      c &= TTY_CHARMASK;
      switch (CCLASS(c)) {
        case ORDINARY:
          ttyrubo(tp, 1);
          break;
        case BACKSPACE:
        case CONTROL:
        case NEWLINE:
        case RETURN:
        case VTAB:
          if (tp->t_lflag & ECHOCTL) ttyrubo(tp, 2);
          break;
        case TAB: {
          // Part of the line was not echoed in the current run, so the tab's starting column
          // cannot be worked out from it.
          if (tp->t_rocount < tp->t_rawq.c_cc) {
            ttyretype(tp);
            return;
          }
          // The tab's width: echo the line again without output.
          int savecol = tp->t_column;
          tp->t_state |= TS_CNTTB;
          tp->t_lflag |= FLUSHO;
          // Replays what is left of the line from its first column. With "ab" before a tab and a
          // start at column 0, the replay ends at 2, the cursor was at 8, and 6 backspaces are
          // sent.
          tp->t_column = tp->t_rocol;
          int tc;
          unsigned char *cp = tp->t_rawq.c_cf;
          if (cp != nullptr) {
            tc = *cp;
            for (; cp != nullptr; cp = nextc(&tp->t_rawq, cp, &tc)) ttyecho(tc, tp);
          }
          tp->t_lflag &= ~FLUSHO;
          tp->t_state &= ~TS_CNTTB;
          int n = savecol - tp->t_column;
          tp->t_column = savecol;
          if (n > 8) n = 8;
          while (n-- > 0) (void)ttyoutput('\b', tp);
          break;
        }
        default:
          printf("ttyrub: would panic c = %d, val = %d\n", c, CCLASS(c));
      }
    }
  } else if (tp->t_lflag & ECHOPRT) {
    // The backslash opens a run of erased characters once; each is then echoed as it goes, until
    // ttyinput closes the run.
    if (!(tp->t_state & TS_ERASE)) {
      tp->t_state |= TS_ERASE;
      (void)ttyoutput('\\', tp);
    }
    ttyecho(c, tp);
  } else {
    ttyecho(tp->t_cc[VERASE], tp);
  }
  // The early returns skip this because ttyretype has already set the count from the shortened
  // queue.
  --tp->t_rocount;
}

extern "C" void ttyretype(struct tty *tp) {
  if (tp->t_cc[VREPRINT] != _POSIX_VDISABLE) ttyecho(tp->t_cc[VREPRINT], tp);
  (void)ttyoutput('\n', tp);
  struct clist *queues[] = {&tp->t_canq, &tp->t_rawq};
  for (struct clist *q : queues) {
    unsigned char *cp = q->c_cf;
    if (cp == nullptr) continue;
    int c = *cp;
    for (; cp != nullptr; cp = nextc(q, cp, &c)) ttyecho(c, tp);
  }
  tp->t_state &= ~TS_ERASE;
  // The whole raw queue has just been shown, so all of it can be rubbed out again.
  tp->t_rocount = tp->t_rawq.c_cc;
  tp->t_rocol = 0;
}

// ---- output ------------------------------------------------------------------

namespace {

int queue_out(int c, struct tty *tp) {
  // Discarded output counts as queued, so callers keep tracking the column without retrying.
  if (tp->t_lflag & FLUSHO) return 0;
  if (putc(c, &tp->t_outq) != 0) return -1;
  return 0;
}

}  // namespace

extern "C" int ttyoutput(int c, struct tty *tp) {
  tcflag_t oflag = tp->t_oflag;
  // Returns -1 when the character was handled and the character itself when there was no room.
  // Without OPOST it is queued as it is and the column is not tracked.
  if (!(oflag & OPOST)) {
    if (tp->t_lflag & FLUSHO) return -1;
    if (putc(c, &tp->t_outq)) return c;
    tk_nout++;
    tp->t_outcc++;
    return -1;
  }
  c &= TTY_CHARMASK;
  if (c == '\t' && (oflag & OXTABS) && !(tp->t_lflag & EXTPROC)) {
    // At column 5 this gives 3 spaces. b_to_q returns how many did not fit, so n becomes the
    // number queued; a partly expanded tab counts as done, and the tab is returned only if no
    // space fitted.
    int n = 8 - (tp->t_column & 7);
    if (!(tp->t_lflag & FLUSHO)) {
      static const char spaces[] = "        ";
      n -= b_to_q(spaces, n, &tp->t_outq);
      tk_nout += n;
      tp->t_outcc += n;
    }
    tp->t_column += n;
    return n != 0 || (tp->t_lflag & FLUSHO) ? -1 : '\t';
  }
  if (c == kEot && (oflag & ONOEOT)) return -1;
  if (c == '\n' && (oflag & ONLCR)) {
    tk_nout++;
    tp->t_outcc++;
    if (queue_out('\r', tp) != 0) return c;
  } else if (c == '\r') {
    if (oflag & OCRNL) {
      // The ONLCR test has already been passed, so a return turned into a newline here gets no
      // extra return in front.
      c = '\n';
    } else if ((oflag & ONOCR) && tp->t_column == 0) {
      return -1;
    }
  }
  tk_nout++;
  tp->t_outcc++;
  if (queue_out(c, tp) != 0) return c;
  int col = tp->t_column;
  switch (CCLASS(c)) {
    case BACKSPACE:
      if (col > 0) --col;
      break;
    case CONTROL:
    case VTAB:
      break;
    case NEWLINE:
      // A bare newline keeps the column unless the modes say that it also returns the carriage.
      if (oflag & (ONLCR | ONLRET)) col = 0;
      break;
    case RETURN:
      col = 0;
      break;
    case ORDINARY:
      ++col;
      break;
    case TAB:
      // Moves to the next multiple of eight: 5 becomes 8, and 8 becomes 16.
      col = (col + 8) & ~7;
      break;
  }
  tp->t_column = col;
  return -1;
}

// ---- reading -----------------------------------------------------------------

extern "C" int ttnread(struct tty *tp) {
  if (tp->t_lflag & PENDIN) ttypend(tp);
  int nread = tp->t_canq.c_cc;
  if (!(tp->t_lflag & ICANON)) {
    nread += tp->t_rawq.c_cc;
    // Without a timer, fewer than VMIN characters would not satisfy a read, so they are reported
    // as none: with VMIN 4 and 3 queued the answer is 0.
    if (nread < tp->t_cc[VMIN] && tp->t_cc[VTIME] == 0) nread = 0;
  }
  return nread;
}

extern "C" int ttread(struct tty *tp, struct uio *uio, int flag) {
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  int error = 0;
  bool first = true;
  bool have_timer = false;
  int timer_start = 0;  // ticks
  int last_cc = 0;

loop:
  if (tp->t_lflag & PENDIN) ttypend(tp);
  if (tty_background(p, tp)) {
    // Stopping the reader would be useless or harmful when SIGTTIN is held, its parent waits on it
    // after vfork, or its group is orphaned, so the read fails at once. Otherwise the group is
    // signalled and the checks start over after the sleep.
    if (tty_sig_held(td, SIGTTIN) || (p->p_flag & P_PPWAIT) || p->p_pgrp->pg_jobc == 0) return EIO;
    tty_pgsignal(p->p_pgrp, SIGTTIN);
    error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg2", 0);
    if (error != 0) return error;
    goto loop;
  }
  if (tp->t_state & TS_ZOMBIE) return 0;

  {
    tcflag_t lflag = tp->t_lflag;
    // Chosen anew on each pass, because the mode may have changed during a sleep.
    struct clist *qp = (lflag & ICANON) ? &tp->t_canq : &tp->t_rawq;
    int slp_ticks = 0;

    if (flag & IO_NDELAY) {
      if (qp->c_cc > 0) goto read;
      if (!(lflag & ICANON) && tp->t_cc[VMIN] == 0) return 0;
      return EWOULDBLOCK;
    }
    if (!(lflag & ICANON)) {
      // The timer counts clock ticks: VTIME is in tenths of a second.
      int m = tp->t_cc[VMIN];
      // With hz 100, VTIME 2 gives 20 ticks. The result is kept at 1 or more, since 0 means that
      // there is no timer.
      int t = tp->t_cc[VTIME] == 0 ? 0 : imax(1, tp->t_cc[VTIME] * hz / 10);
      if (t == 0) {
        if (qp->c_cc < m) goto sleep;
        if (qp->c_cc > 0) goto read;
        return 0;  // m is 0 and nothing is queued
      }
      int left = t;
      if (m > 0) {
        // With both VMIN and VTIME the clock starts at the first character and restarts whenever
        // the queue has grown. If 12 of 20 ticks pass without growth, 8 are left; at zero the read
        // returns what it has.
        if (qp->c_cc <= 0) goto sleep;
        if (qp->c_cc >= m) goto read;
        if (!have_timer) {
          have_timer = true;
          timer_start = ticks;
        } else if (qp->c_cc > last_cc) {
          timer_start = ticks;
        } else {
          left = t - (ticks - timer_start);
          if (left <= 0) goto read;
        }
        last_cc = qp->c_cc;  // growth is measured from the previous pass
      } else {
        // With VMIN 0 the timer covers the whole wait: one character ends the read, and expiry
        // returns nothing.
        if (qp->c_cc > 0) goto read;
        if (!have_timer) {
          have_timer = true;
          timer_start = ticks;
        } else {
          left = t - (ticks - timer_start);
          if (left <= 0) return 0;
        }
      }
      slp_ticks = left;
      goto sleep_timed;
    }
    if (qp->c_cc <= 0) goto sleep;
    goto read;

  sleep:
    slp_ticks = 0;
  sleep_timed:
    error = ttysleep(tp, &tp->t_inwait, TTIPRI | PCATCH, (tp->t_state & TS_CONNECTED) ? "ttyin" : "ttyhup",
                     slp_ticks);
    // A timeout is no error: the next pass looks at the timer.
    if (error != 0 && error != EWOULDBLOCK) return error;
    error = 0;
    goto loop;

  read:
    // With neither line editing nor signals no character needs inspection, so data moves in
    // blocks.
    if (!(lflag & (ICANON | ISIG))) {
      char ibuf[kReadChunk];
      while (uio->remaining > 0) {
        int icc = q_to_b(qp, ibuf, imin(uio->remaining, static_cast<int>(sizeof ibuf)));
        if (icc <= 0) {
          // Nothing has been delivered yet, so the read waits again rather than return 0, which
          // would look like end of file.
          if (first) goto loop;
          break;
        }
        error = uiomove(ibuf, icc, uio);
        if (error != 0) break;
        if (uio->remaining == 0) break;
        first = false;
      }
    } else {
      int c;
      while ((c = getc(qp)) >= 0) {
        // This suspend character acts when it is read, not when it is typed. If data was already
        // delivered the read ends with it; otherwise it starts over after the stop.
        if (cc_is(tp, c, VDSUSP) && (lflag & (IEXTEN | ISIG)) == (IEXTEN | ISIG)) {
          signal_fg(tp, SIGTSTP);
          if (first) {
            error = ttysleep(tp, &lbolt, TTIPRI | PCATCH, "ttybg3", 0);
            if (error != 0) break;
            goto loop;
          }
          break;
        }
        // The end-of-file character is consumed but not delivered. At the start of a line the read
        // therefore returns zero bytes, and after other characters it returns just those.
        if (cc_is(tp, c, VEOF) && (lflag & ICANON)) break;
        error = ureadc(c, uio);
        if (error != 0) break;
        if (uio->remaining == 0) break;
        // A quoted newline is part of the line, as it was when typed.
        if ((lflag & ICANON) && (c == '\n' || cc_is(tp, c, VEOL) || ((lflag & IEXTEN) && cc_is(tp, c, VEOL2))))
          break;
        first = false;
      }
      if (c < 0 && first && error == 0) goto loop;
    }
  }

  // The sender resumes only when both input queues together are down to the low-water mark, which
  // keeps it from being stopped and started for every character.
  if ((tp->t_state & TS_TBLOCK) && input_count(tp) <= tp->t_ilowat) ttyunblock(tp);
  return error;
}

// ---- writing -----------------------------------------------------------------

extern "C" int ttycheckoutq(struct tty *tp, int wait) {
  struct thread *td = curthread;
  // A snapshot of the pending signals; any change to them ends the wait below with 0, although the
  // sleep itself is not interruptible.
  struct __sigset oldmask = td != nullptr ? td->td_siglist : __sigset{};
  int hiwat = tp->t_ohiwat;
  // Up to 200 characters above the high-water mark are let through at once; beyond that the queue
  // must fall to the mark itself before the result is 1.
  if (tp->t_outq.c_cc > hiwat + kKernelSlack) {
    while (tp->t_outq.c_cc > hiwat) {
      ttstart(tp);
      if (tp->t_outq.c_cc <= hiwat) break;
      if (!wait || (td != nullptr && memcmp(&td->td_siglist, &oldmask, sizeof oldmask) != 0)) return 0;
      tp->t_state |= TS_SO_OLOWAT;
      (void)tsleep(&tp->t_lowwait, PZERO - 1, "ttoutq", hz);
    }
  }
  return 1;
}

extern "C" int tputchar(int c, struct tty *tp) {
  // This is the one failure reported; constty_timeout takes it as the signal to end redirection.
  if (!(tp->t_state & TS_CONNECTED)) return -1;
  if (c == '\n') (void)ttyoutput('\r', tp);
  (void)ttyoutput(c, tp);
  ttstart(tp);
  return 0;
}

extern "C" int ttwrite(struct tty *tp, struct uio *uio, int flag) {
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  char obuf[kOutChunk];
  char *cp = nullptr;
  int cc = 0;  // bytes of the current chunk not yet queued
  // The size at entry, compared later with what remains to tell whether any of the write was
  // taken.
  int cnt = uio->remaining;
  int error = 0;

loop:
  if (tp->t_state & TS_ZOMBIE) {
    if (uio->remaining == cnt) error = EIO;
    goto out;
  }
  if (!(tp->t_state & TS_CONNECTED)) {
    if (flag & IO_NDELAY) {
      error = EWOULDBLOCK;
      goto out;
    }
    error = ttysleep(tp, &tp->t_dcdwait, TTOPRI | PCATCH, "ttywdcd", 0);
    if (error != 0) goto out;
    goto loop;
  }
  // Without TOSTOP, with SIGTTOU held, or in a vfork child, a background process writes freely. An
  // orphaned group gets EIO, as nobody would continue it after a stop.
  if (tty_background(p, tp) && (tp->t_lflag & TOSTOP) && !(p->p_flag & P_PPWAIT) &&
      !tty_sig_held(td, SIGTTOU)) {
    if (p->p_pgrp->pg_jobc == 0) {
      error = EIO;
      goto out;
    }
    tty_pgsignal(p->p_pgrp, SIGTTOU);
    error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybg4", 0);
    if (error != 0) goto out;
    goto loop;
  }

  while (uio->remaining > 0 || cc > 0) {
    if (tp->t_lflag & FLUSHO) {
      uio->remaining = 0;
      return 0;
    }
    if (tp->t_outq.c_cc > tp->t_ohiwat) goto ovhiwat;
    if (cc == 0) {
      // cc and cp outlive the jumps back to loop, so a partly queued chunk is resumed and not
      // copied from the caller again.
      cc = imin(uio->remaining, kOutChunk);
      cp = obuf;
      error = uiomove(cp, cc, uio);
      if (error != 0) {
        cc = 0;
        break;
      }
    }
    while (cc > 0) {
      int ce;
      if (!(tp->t_oflag & OPOST)) {
        ce = cc;
      } else {
        // Runs of ordinary characters are queued in one go. In "hello\n" the first pass queues 5,
        // and the next finds a run of 0 and hands the newline to ttyoutput.
        ce = 0;
        while (ce < cc && CCLASS(static_cast<unsigned char>(cp[ce])) == ORDINARY) ce++;
        if (ce == 0) {
          tp->t_rocount = 0;
          if (ttyoutput(static_cast<unsigned char>(*cp), tp) >= 0) {
            ttstart(tp);
            if (flag & IO_NDELAY) {
              error = EWOULDBLOCK;
              goto out;
            }
            error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybf1", 0);
            if (error != 0) goto out;
            goto loop;
          }
          cp++;
          cc--;
          if ((tp->t_lflag & FLUSHO) || tp->t_outq.c_cc > tp->t_ohiwat) goto ovhiwat;
          continue;
        }
      }
      // Program output now follows the echoed input, so a later erase must retype the line instead
      // of backspacing.
      tp->t_rocount = 0;
      int left = b_to_q(cp, ce, &tp->t_outq);
      // b_to_q returns the count that did not fit: with 5 offered and 2 left over, 3 were queued,
      // and only those are counted and skipped.
      int queued = ce - left;
      tk_nout += queued;
      tp->t_outcc += queued;
      tp->t_column += queued;
      cp += queued;
      cc -= queued;
      if (left != 0) {
        ttstart(tp);
        if (flag & IO_NDELAY) {
          error = EWOULDBLOCK;
          goto out;
        }
        error = ttysleep(tp, &lbolt, TTOPRI | PCATCH, "ttybf2", 0);
        if (error != 0) goto out;
        goto loop;
      }
      if ((tp->t_lflag & FLUSHO) || tp->t_outq.c_cc > tp->t_ohiwat) break;
    }
    ttstart(tp);
  }
out:
  // Bytes copied in but not queued are handed back. For a write of 250 with the second chunk of
  // 100 stopped after 40, 50 + 60 = 110 remain, so 140 count as written.
  uio->remaining += cc;
  return error;

ovhiwat:
  ttstart(tp);
  // ttstart may have drained enough already, in which case no sleep is needed.
  if (tp->t_outq.c_cc <= tp->t_ohiwat) goto loop;
  if (flag & IO_NDELAY) {
    uio->remaining += cc;
    // A nonblocking write that got some bytes through returns a short count; the error is kept for
    // one that got none.
    return uio->remaining == cnt ? EWOULDBLOCK : 0;
  }
  tp->t_state |= TS_SO_OLOWAT;
  error = ttysleep(tp, &tp->t_lowwait, TTOPRI | PCATCH, "ttywri", tp->t_timeout);
  // Here the timeout means that the output did not drain within t_timeout, which is reported as an
  // I/O error rather than as a would-block condition.
  if (error == EWOULDBLOCK) error = EIO;
  if (error != 0) goto out;
  goto loop;
}
