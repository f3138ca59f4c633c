// The old terminal ioctls: the mode record with speed codes, the interrupt
// and local character records, the local mode word and the old discipline
// numbers, each turned into the settings requests of the terminal layer.

#include "sys/errno.h"
#include "sys/ioctl_compat.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

int ttydebug;
SYSCTL_INT(_debug, OID_AUTO, ttydebug, CTLFLAG_RW, &ttydebug, 0, "");

constexpr int compatspeeds[] = {0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600,
                                19200, 38400, 57600, 115200};
constexpr int kNspeeds = static_cast<int>(sizeof compatspeeds / sizeof compatspeeds[0]);

// The code of the highest table speed not above `speed`.
int speed_code(int speed) {
  if (speed == 0) return 0;
  for (int code = kNspeeds - 1; code > 0; code--)
    if (compatspeeds[code] <= speed) return code;
  return 1;
}

tcflag_t cflag_size(tcflag_t cflag) { return cflag & CSIZE; }

int ttcompatgetflags(struct tty *tp) {
  tcflag_t iflag = tp->t_iflag, lflag = tp->t_lflag, oflag = tp->t_oflag, cflag = tp->t_cflag;
  int flags = 0;
  if (iflag & IXOFF) flags |= TANDEM;
  if ((iflag & ICRNL) || (oflag & ONLCR)) flags |= CRMOD;
  bool plain8 = cflag_size(cflag) == CS8;
  if (plain8) {
    flags |= PASS8;
    if (iflag & ISTRIP) flags |= ANYP;
  } else if (cflag & PARENB) {
    if (iflag & INPCK)
      flags |= (cflag & PARODD) ? ODDP : EVENP;
    else
      flags |= EVENP | ODDP;
  }
  bool plain = plain8 && !(cflag & PARENB);
  if (!(lflag & ICANON)) {
    if ((iflag & (INPCK | ISTRIP | IXON)) || (lflag & (IEXTEN | ISIG)) || !plain)
      flags |= CBREAK;
    else
      flags |= RAW;
  }
  if (!(flags & RAW) && !(oflag & OPOST) && plain) flags |= LITOUT;
  if (cflag & MDMBUF) flags |= MDMBUF_OLD;
  if (!(cflag & HUPCL)) flags |= NOHANG;
  if (oflag & OXTABS) flags |= XTABS;
  if (lflag & ECHOE) flags |= CRTERA | CRTBS;
  if (lflag & ECHOKE) flags |= CRTKIL | CRTBS;
  if (lflag & ECHOPRT) flags |= PRTERA;
  if (lflag & ECHOCTL) flags |= CTLECH;
  if (!(iflag & IXANY)) flags |= DECCTQ;
  flags |= static_cast<int>(lflag & (ECHO | TOSTOP | FLUSHO | PENDIN | NOFLSH));
  if (ttydebug) printf("getflags: %x\n", flags);
  return flags;
}

// Character size, stripping and output processing from the mode word.
void set_size_strip_opost(struct termios *t, int flags) {
  tcflag_t cflag = t->c_cflag & ~(CSIZE | PARENB);
  if (flags & (RAW | LITOUT | PASS8)) {
    cflag |= CS8;
    if (!(flags & (RAW | PASS8)) || (flags & (RAW | PASS8 | ANYP)) == (PASS8 | ANYP))
      t->c_iflag |= ISTRIP;
    else
      t->c_iflag &= ~ISTRIP;
    if (flags & (RAW | LITOUT))
      t->c_oflag &= ~OPOST;
    else
      t->c_oflag |= OPOST;
  } else {
    cflag |= CS7 | PARENB;
    t->c_iflag |= ISTRIP;
    t->c_oflag |= OPOST;
  }
  t->c_cflag = cflag;
}

void ttcompatsetflags(struct tty *tp, struct termios *t) {
  int flags = tp->t_flags;
  tcflag_t iflag = t->c_iflag, oflag = t->c_oflag, lflag = t->c_lflag;
  if (flags & RAW) {
    iflag = IGNBRK;
    lflag &= ~(ECHOCTL | ISIG | ICANON | IEXTEN);
  } else {
    iflag &= ~(PARMRK | IGNPAR | IGNCR | INLCR);
    iflag |= BRKINT | IXON | IMAXBEL;
    lflag |= ISIG | IEXTEN | ECHOCTL;
    if (flags & XTABS)
      oflag |= OXTABS;
    else
      oflag &= ~OXTABS;
    if (flags & CBREAK)
      lflag &= ~ICANON;
    else
      lflag |= ICANON;
    if (flags & CRMOD) {
      iflag |= ICRNL;
      oflag |= ONLCR;
    } else {
      iflag &= ~ICRNL;
      oflag &= ~ONLCR;
    }
  }
  if (flags & OLD_ECHO)
    lflag |= ECHO;
  else
    lflag &= ~ECHO;
  t->c_iflag = iflag;
  t->c_oflag = oflag;
  t->c_lflag = lflag;
  set_size_strip_opost(t, flags);
  if ((flags & (EVENP | ODDP)) == EVENP) {
    t->c_iflag |= INPCK;
    t->c_cflag &= ~PARODD;
  } else if ((flags & (EVENP | ODDP)) == ODDP) {
    t->c_iflag |= INPCK;
    t->c_cflag |= PARODD;
  } else {
    t->c_iflag &= ~INPCK;
  }
  if (flags & TANDEM)
    t->c_iflag |= IXOFF;
  else
    t->c_iflag &= ~IXOFF;
  if (flags & DECCTQ)
    t->c_iflag &= ~IXANY;
  else
    t->c_iflag |= IXANY;
}

void ttcompatsetlflags(struct tty *tp, struct termios *t) {
  int flags = tp->t_flags;
  tcflag_t iflag = t->c_iflag, lflag = t->c_lflag, cflag = t->c_cflag;
  iflag &= ~(PARMRK | IGNPAR | IGNCR | INLCR);
  auto follow = [](tcflag_t &word, tcflag_t bit, bool on) { word = on ? (word | bit) : (word & ~bit); };
  follow(lflag, ECHOE, flags & CRTERA);
  follow(lflag, ECHOKE, flags & CRTKIL);
  follow(lflag, ECHOPRT, flags & PRTERA);
  follow(lflag, ECHOCTL, flags & CTLECH);
  follow(iflag, IXOFF, flags & TANDEM);
  follow(iflag, IXANY, !(flags & DECCTQ));
  follow(cflag, MDMBUF, flags & MDMBUF_OLD);
  follow(cflag, HUPCL, !(flags & NOHANG));
  lflag &= ~(TOSTOP | FLUSHO | PENDIN | NOFLSH);
  lflag |= static_cast<tcflag_t>(flags) & (TOSTOP | FLUSHO | PENDIN | NOFLSH);
  t->c_iflag = iflag;
  t->c_lflag = lflag;
  t->c_cflag = cflag;
  set_size_strip_opost(t, flags);
}

// Translates an old set request into a copy of the settings; the new
// request's command through `com`.
int ttsetcompat(struct tty *tp, u_long *com, caddr_t data, struct termios *term) {
  switch (*com) {
    case TIOCSETP:
    case TIOCSETN: {
      auto *sg = reinterpret_cast<struct sgttyb *>(data);
      if (sg->sg_ispeed < 0 || sg->sg_ispeed >= kNspeeds || sg->sg_ospeed < 0 || sg->sg_ospeed >= kNspeeds)
        return EINVAL;
      int ospeed = static_cast<int>(tp->t_ospeed);
      int ispeed = tp->t_ispeed != 0 ? static_cast<int>(tp->t_ispeed) : ospeed;
      if (sg->sg_ispeed != speed_code(ispeed)) term->c_ispeed = compatspeeds[static_cast<int>(sg->sg_ispeed)];
      if (sg->sg_ospeed != speed_code(ospeed)) term->c_ospeed = compatspeeds[static_cast<int>(sg->sg_ospeed)];
      term->c_cc[VERASE] = static_cast<cc_t>(sg->sg_erase);
      term->c_cc[VKILL] = static_cast<cc_t>(sg->sg_kill);
      tp->t_flags = (tp->t_flags & 0xffff0000) | (sg->sg_flags & 0xffff);
      ttcompatsetflags(tp, term);
      *com = *com == TIOCSETP ? TIOCSETAF : TIOCSETA;
      return 0;
    }
    case TIOCSETC: {
      auto *tc = reinterpret_cast<struct tchars *>(data);
      cc_t *cc = term->c_cc;
      cc[VINTR] = static_cast<cc_t>(tc->t_intrc);
      cc[VQUIT] = static_cast<cc_t>(tc->t_quitc);
      cc[VSTART] = static_cast<cc_t>(tc->t_startc);
      cc[VSTOP] = static_cast<cc_t>(tc->t_stopc);
      cc[VEOF] = static_cast<cc_t>(tc->t_eofc);
      cc[VEOL] = static_cast<cc_t>(tc->t_brkc);
      if (static_cast<cc_t>(tc->t_brkc) == _POSIX_VDISABLE) cc[VEOL2] = _POSIX_VDISABLE;
      *com = TIOCSETA;
      return 0;
    }
    case TIOCSLTC: {
      auto *ltc = reinterpret_cast<struct ltchars *>(data);
      cc_t *cc = term->c_cc;
      cc[VSUSP] = static_cast<cc_t>(ltc->t_suspc);
      cc[VDSUSP] = static_cast<cc_t>(ltc->t_dsuspc);
      cc[VREPRINT] = static_cast<cc_t>(ltc->t_rprntc);
      cc[VDISCARD] = static_cast<cc_t>(ltc->t_flushc);
      cc[VWERASE] = static_cast<cc_t>(ltc->t_werasc);
      cc[VLNEXT] = static_cast<cc_t>(ltc->t_lnextc);
      *com = TIOCSETA;
      return 0;
    }
    case TIOCLBIS:
    case TIOCLBIC:
    case TIOCLSET: {
      int arg = *reinterpret_cast<int *>(data);
      if (*com == TIOCLSET) {
        tp->t_flags = (tp->t_flags & 0xffff) | (arg << 16);
      } else {
        tp->t_flags = (ttcompatgetflags(tp) & 0xffff0000) | (tp->t_flags & 0xffff);
        if (*com == TIOCLBIS)
          tp->t_flags |= arg << 16;
        else
          tp->t_flags &= ~(arg << 16);
      }
      ttcompatsetlflags(tp, term);
      *com = TIOCSETA;
      return 0;
    }
  }
  return 0;
}

}  // namespace

extern "C" int ttcompat(struct tty *tp, u_long com, caddr_t data, int flag) {
  switch (com) {
    case TIOCSETP:
    case TIOCSETN:
    case TIOCSETC:
    case TIOCSLTC:
    case TIOCLBIS:
    case TIOCLBIC:
    case TIOCLSET: {
      struct termios term = tp->t_termios;
      int error = ttsetcompat(tp, &com, data, &term);
      if (error != 0) return error;
      return ttioctl(tp, com, &term, flag);
    }
    case TIOCGETP: {
      auto *sg = reinterpret_cast<struct sgttyb *>(data);
      cc_t *cc = tp->t_cc;
      sg->sg_ospeed = static_cast<int8_t>(speed_code(static_cast<int>(tp->t_ospeed)));
      sg->sg_ispeed = tp->t_ispeed == 0 ? sg->sg_ospeed
                                        : static_cast<int8_t>(speed_code(static_cast<int>(tp->t_ispeed)));
      sg->sg_erase = static_cast<int8_t>(cc[VERASE]);
      sg->sg_kill = static_cast<int8_t>(cc[VKILL]);
      tp->t_flags = ttcompatgetflags(tp);
      sg->sg_flags = static_cast<int16_t>(tp->t_flags);
      return 0;
    }
    case TIOCGETC: {
      auto *tc = reinterpret_cast<struct tchars *>(data);
      cc_t *cc = tp->t_cc;
      tc->t_intrc = static_cast<int8_t>(cc[VINTR]);
      tc->t_quitc = static_cast<int8_t>(cc[VQUIT]);
      tc->t_startc = static_cast<int8_t>(cc[VSTART]);
      tc->t_stopc = static_cast<int8_t>(cc[VSTOP]);
      tc->t_eofc = static_cast<int8_t>(cc[VEOF]);
      tc->t_brkc = static_cast<int8_t>(cc[VEOL]);
      return 0;
    }
    case TIOCGLTC: {
      auto *ltc = reinterpret_cast<struct ltchars *>(data);
      cc_t *cc = tp->t_cc;
      ltc->t_suspc = static_cast<int8_t>(cc[VSUSP]);
      ltc->t_dsuspc = static_cast<int8_t>(cc[VDSUSP]);
      ltc->t_rprntc = static_cast<int8_t>(cc[VREPRINT]);
      ltc->t_flushc = static_cast<int8_t>(cc[VDISCARD]);
      ltc->t_werasc = static_cast<int8_t>(cc[VWERASE]);
      ltc->t_lnextc = static_cast<int8_t>(cc[VLNEXT]);
      return 0;
    }
    case TIOCLGET: {
      tp->t_flags = (ttcompatgetflags(tp) & 0xffff0000) | (tp->t_flags & 0xffff);
      *reinterpret_cast<int *>(data) = static_cast<int>(static_cast<u_int>(tp->t_flags) >> 16);
      if (ttydebug) printf("CLGET: returning %x\n", *reinterpret_cast<int *>(data));
      return 0;
    }
    case OTIOCGETD:
      *reinterpret_cast<int *>(data) = tp->t_line != 0 ? tp->t_line : OTTYDISC;
      return 0;
    case OTIOCSETD: {
      int ldisc = *reinterpret_cast<int *>(data);
      if (ldisc == OTTYDISC) ldisc = TTYDISC;
      return ttioctl(tp, TIOCSETD, &ldisc, flag);
    }
    case OTIOCCONS: {
      int one = 1;
      return ttioctl(tp, TIOCCONS, &one, flag);
    }
    default:
      return ENOIOCTL;
  }
}
