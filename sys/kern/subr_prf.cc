// Kernel text output. Every message goes through one formatter, `kvprintf`,
// and one character sink, `putchar`, which sends each character to the
// console, to a terminal and/or to the message buffer. The string
// formatters, the hex-dump printer, the message-buffer set-up and nodes and
// two frame-pointer walkers for diagnostics live here too.

#include "ddb/ddb.h"
#include "ddb/db_variables.h"
#include "sys/cons.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"



// Destinations of the character sink.
#define TOCONS 0x01
#define TOTTY 0x02
#define TOLOG 0x04

// Chunk in which console writes are copied into the log.
#define CONSCHUNK 128

struct putchar_arg {
  int flags;
  int pri;  // -1: no priority prefix
  struct tty *tty;
};

struct snprintf_arg {
  char *str;
  size_t remain;
};

struct msgbuf *msgbufp;
int msgbufmapped;
int msgbuftrigger;

static int log_console_output = 1;
SYSCTL_INT(_kern, OID_AUTO, log_console_output, CTLFLAG_RW, &log_console_output, 0,
           "Duplicate console output to the syslog.");

static int always_console_output = 0;
TUNABLE_INT("kern.always_console_output", &always_console_output);
SYSCTL_INT(_kern, OID_AUTO, always_console_output, CTLFLAG_RW, &always_console_output, 0,
           "Always output to console despite TIOCCONS.");

static int unprivileged_read_msgbuf = 1;
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_read_msgbuf, CTLFLAG_RW, &unprivileged_read_msgbuf, 0,
           "Unprivileged processes may read the kernel message buffer");

// The writer's priority state: the last priority written (-1 after a
// newline) and whether the last character ended a line.
static int msgbuf_lastpri = -1;
static int msgbuf_dangling;

static void putchar(int c, void *arg);

// Formats to the sink with the given destinations.
static int kprintf_to(int flags, int pri, struct tty *tp, const char *fmt, va_list ap) {
  struct putchar_arg pca = {flags, pri, tp};
  return kvprintf(fmt, putchar, &pca, 10, ap);
}

extern "C" int uprintf(const char *fmt, ...) {
  struct thread *td = curthread;
  if (td == nullptr || td == PCPU_GET(idlethread)) return 0;
  int retval = 0;
  mtx_lock(&Giant);
  struct proc *p = td->td_proc;
  PROC_LOCK(p);
  if ((p->p_flag & P_CONTROLT) == 0) {
    PROC_UNLOCK(p);
  } else {
    SESS_LOCK(p->p_session);
    struct tty *tp = p->p_session->s_ttyp;
    SESS_UNLOCK(p->p_session);
    PROC_UNLOCK(p);
    if (tp != nullptr) {
      va_list ap;
      va_start(ap, fmt);
      retval = kprintf_to(TOTTY, -1, tp, fmt, ap);
      va_end(ap);
    }
  }
  mtx_unlock(&Giant);
  return retval;
}

// Prints to the terminal of a process when it has one that takes output,
// and to the log when a priority is given.
extern "C" void tprintf(struct proc *p, int pri, const char *fmt, ...) {
  struct tty *tp = nullptr;
  struct session *sess = nullptr;
  int flags = 0;
  mtx_lock(&Giant);
  if (pri != -1) flags |= TOLOG;
  if (p != nullptr) {
    PROC_LOCK(p);
    if ((p->p_flag & P_CONTROLT) != 0 && p->p_session->s_ttyvp != nullptr) {
      sess = p->p_session;
      SESS_LOCK(sess);
      PROC_UNLOCK(p);
      SESSHOLD(sess);
      tp = sess->s_ttyp;
      SESS_UNLOCK(sess);
      if (tp != nullptr && ttycheckoutq(tp, 0))
        flags |= TOTTY;
      else
        tp = nullptr;
    } else {
      PROC_UNLOCK(p);
    }
  }
  va_list ap;
  va_start(ap, fmt);
  kprintf_to(flags, pri, tp, fmt, ap);
  va_end(ap);
  if (sess != nullptr) sessrele(sess);
  msgbuftrigger = 1;
  mtx_unlock(&Giant);
}

extern "C" int ttyprintf(struct tty *tp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int retval = kprintf_to(TOTTY, -1, tp, fmt, ap);
  va_end(ap);
  return retval;
}

extern "C" void kern_log(int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logv(level, fmt, ap);
  va_end(ap);
}

// With no reader the log would only fill up unseen: the text goes to the
// console instead.
extern "C" void logv(int level, const char *fmt, va_list ap) {
  kprintf_to(log_open ? TOLOG : TOCONS, level, nullptr, fmt, ap);
  msgbuftrigger = 1;
}

extern "C" void tablefull(const char *tab) { kern_log(LOG_ERR, "%s: table is full\n", tab); }

// Copies text written to the console into the log, at priority info of
// the console facility.
extern "C" void log_console(struct uio *uio) {
  if (!log_console_output) return;
  int pri = LOG_INFO | LOG_CONSOLE;
  uio = cloneuio(uio);
  auto *consbuffer = static_cast<char *>(malloc(CONSCHUNK, M_TEMP, M_WAITOK));
  bool nl = false;
  while (uio->remaining > 0) {
    int c = imin(uio->remaining, CONSCHUNK);
    if (uiomove(consbuffer, c, uio) != 0) break;
    for (int i = 0; i < c; i++) {
      msglogchar(consbuffer[i], pri);
      nl = consbuffer[i] == '\n';
    }
  }
  if (!nl) msglogchar('\n', pri);
  msgbuftrigger = 1;
  free(uio, M_IOV);
  free(consbuffer, M_TEMP);
}

extern "C" int printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int retval = vprintf(fmt, ap);
  va_end(ap);
  return retval;
}

extern "C" int vprintf(const char *fmt, va_list ap) {
  int savintr = consintr;
  consintr = 0;
  int retval = kprintf_to(TOCONS | TOLOG, -1, nullptr, fmt, ap);
  if (panicstr == nullptr) msgbuftrigger = 1;
  consintr = savintr;
  return retval;
}

// The character sink. Output meant for the console goes straight to it
// unless a terminal has taken the console over; during a panic or in the
// debugger it always goes straight there.
static void putchar(int c, void *arg) {
  auto *ap = static_cast<struct putchar_arg *>(arg);
  int flags = ap->flags;
  bool consdirect = (flags & TOCONS) != 0 && constty == nullptr;
  if (panicstr != nullptr || kdb_active) consdirect = true;
  if (consdirect) {
    if (c != '\0') cnputc(c);
  } else {
    if ((flags & TOTTY) != 0 && ap->tty != nullptr) tputchar(c, ap->tty);
    if ((flags & TOCONS) != 0) {
      if (constty != nullptr) msgbuf_addchar(&consmsgbuf, c);
      if (always_console_output && c != '\0') cnputc(c);
    }
  }
  if ((flags & TOLOG) != 0) msglogchar(c, ap->pri);
}

extern "C" int sprintf(char *buf, const char *cfmt, ...) {
  va_list ap;
  va_start(ap, cfmt);
  int retval = kvprintf(cfmt, nullptr, buf, 10, ap);
  buf[retval] = '\0';
  va_end(ap);
  return retval;
}

extern "C" int vsprintf(char *buf, const char *cfmt, va_list ap) {
  int retval = kvprintf(cfmt, nullptr, buf, 10, ap);
  buf[retval] = '\0';
  return retval;
}

extern "C" int snprintf(char *str, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int retval = vsnprintf(str, size, format, ap);
  va_end(ap);
  return retval;
}

extern "C" int vsnprintf(char *str, size_t size, const char *format, va_list ap) {
  return vsnrprintf(str, size, 10, format, ap);
}

// Keeps room for the terminator; the result is the length of the full text.
static void snprintf_func(int ch, void *arg) {
  auto *info = static_cast<struct snprintf_arg *>(arg);
  if (info->remain >= 2) {
    *info->str++ = static_cast<char>(ch);
    info->remain--;
  }
}

extern "C" int vsnrprintf(char *str, size_t size, int radix, const char *format, va_list ap) {
  struct snprintf_arg info = {str, size};
  int retval = kvprintf(format, snprintf_func, &info, radix, ap);
  if (info.remain >= 1) *info.str++ = '\0';
  return retval;
}

static constexpr char hex2ascii_data[] = "0123456789abcdefghijklmnopqrstuvwxyz";
static inline char hex2ascii(uintmax_t n) { return hex2ascii_data[n]; }

// The number in the base, digits stored backwards after a NUL; returns the
// most significant digit.
extern "C" char *ksprintn(char *nbuf, uintmax_t num, int base, int *lenp) {
  char *p = nbuf;
  *p = '\0';
  do {
    *++p = hex2ascii(num % static_cast<u_int>(base));
  } while (num /= static_cast<u_int>(base));
  if (lenp != nullptr) *lenp = static_cast<int>(p - nbuf);
  return p;
}

// Room for a 64-bit number in base 2 and the leading NUL.
#define MAXNBUF (sizeof(intmax_t) * NBBY + 1)

// The kernel formatter. Besides the usual conversions it knows "%b" (bit
// names after a base byte), "%D" (hexadecimal dump with a separator), "%r"
// (the caller's radix) and "%y" (signed hexadecimal). Output goes to func,
// or, when func is NULL, into the buffer arg without a terminator. A
// conversion it does not know is printed as it stands, and so is the rest
// of the format.
extern "C" int kvprintf(const char *fmt, void (*func)(int, void *), void *arg, int radix, va_list ap) {
  char nbuf[MAXNBUF];
  char *d = static_cast<char *>(arg);
  int retval = 0;
  bool stop = false;
  auto pchar = [&](int c) {
    if (func != nullptr)
      (*func)(c, arg);
    else
      *d++ = static_cast<char>(c);
    retval++;
  };

  if (fmt == nullptr) fmt = "(fmt null)\n";
  if (radix < 2 || radix > 36) radix = 10;

  for (;;) {
    int ch;
    char padc = ' ';
    int width = 0;
    while ((ch = static_cast<u_char>(*fmt++)) != '%' || stop) {
      if (ch == '\0') return retval;
      pchar(ch);
    }
    const char *percent = fmt - 1;
    bool qflag = false, lflag = false, ladjust = false, sharpflag = false, neg = false, sign = false;
    bool dot = false, cflag = false, hflag = false, jflag = false, tflag = false, zflag = false;
    int dwidth = 0, base = 10, n, tmp;
    uintmax_t num = 0;
    const char *p, *q;
    const u_char *up;

  reswitch:
    switch (ch = static_cast<u_char>(*fmt++)) {
      case '.':
        dot = true;
        goto reswitch;
      case '#':
        sharpflag = true;
        goto reswitch;
      case '+':
        sign = true;
        goto reswitch;
      case '-':
        ladjust = true;
        goto reswitch;
      case '%':
        pchar(ch);
        break;
      case '*':
        if (!dot) {
          width = va_arg(ap, int);
          if (width < 0) {
            ladjust = !ladjust;
            width = -width;
          }
        } else {
          dwidth = va_arg(ap, int);
        }
        goto reswitch;
      case '0':
        if (!dot) {
          padc = '0';
          goto reswitch;
        }
        [[fallthrough]];
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        for (n = 0;; ++fmt) {
          n = n * 10 + ch - '0';
          ch = *fmt;
          if (ch < '0' || ch > '9') break;
        }
        if (dot)
          dwidth = n;
        else
          width = n;
        goto reswitch;
      case 'b': {
        num = static_cast<u_int>(va_arg(ap, int));
        p = va_arg(ap, const char *);
        base = *p++;
        if (base < 2 || base > 36) base = 10;  // a broken description still prints
        for (q = ksprintn(nbuf, num, base, nullptr); *q;) pchar(*q--);
        if (num == 0) break;
        bool any = false;
        while (*p) {
          n = *p++;
          if (n >= 1 && n <= 32 && (num & (1u << (n - 1))) != 0) {
            pchar(any ? ',' : '<');
            for (; (n = *p) > ' '; ++p) pchar(n);
            any = true;
          } else {
            for (; *p > ' '; ++p) continue;
          }
        }
        if (any) pchar('>');
        break;
      }
      case 'c':
        pchar(va_arg(ap, int));
        break;
      case 'D':
        up = va_arg(ap, const u_char *);
        p = va_arg(ap, const char *);
        if (!width) width = 16;
        while (width--) {
          pchar(hex2ascii(*up >> 4));
          pchar(hex2ascii(*up & 0x0f));
          up++;
          if (width)
            for (q = p; *q; q++) pchar(*q);
        }
        break;
      case 'd':
      case 'i':
        base = 10;
        sign = true;
        goto handle_sign;
      case 'h':
        if (hflag) {
          hflag = false;
          cflag = true;
        } else {
          hflag = true;
        }
        goto reswitch;
      case 'j':
        jflag = true;
        goto reswitch;
      case 'l':
        if (lflag) {
          lflag = false;
          qflag = true;
        } else {
          lflag = true;
        }
        goto reswitch;
      case 'n':
        if (jflag)
          *(va_arg(ap, intmax_t *)) = retval;
        else if (qflag)
          *(va_arg(ap, quad_t *)) = retval;
        else if (lflag)
          *(va_arg(ap, long *)) = retval;
        else if (zflag)
          *(va_arg(ap, size_t *)) = static_cast<size_t>(retval);
        else if (hflag)
          *(va_arg(ap, short *)) = static_cast<short>(retval);
        else if (cflag)
          *(va_arg(ap, char *)) = static_cast<char>(retval);
        else
          *(va_arg(ap, int *)) = retval;
        break;
      case 'o':
        base = 8;
        goto handle_nosign;
      case 'p':
        base = 16;
        sharpflag = (width == 0);
        sign = false;
        num = reinterpret_cast<uintptr_t>(va_arg(ap, void *));
        goto number;
      case 'q':
        qflag = true;
        goto reswitch;
      case 'r':
        base = radix;
        if (sign) goto handle_sign;
        goto handle_nosign;
      case 's':
        p = va_arg(ap, const char *);
        if (p == nullptr) p = "(null)";
        if (!dot)
          n = static_cast<int>(strlen(p));
        else
          for (n = 0; n < dwidth && p[n]; n++) continue;
        width -= n;
        if (!ladjust && width > 0)
          while (width--) pchar(padc);
        while (n--) pchar(*p++);
        if (ladjust && width > 0)
          while (width--) pchar(padc);
        break;
      case 't':
        tflag = true;
        goto reswitch;
      case 'u':
        base = 10;
        goto handle_nosign;
      case 'X':
      case 'x':
        base = 16;
        goto handle_nosign;
      case 'y':
        base = 16;
        sign = true;
        goto handle_sign;
      case 'z':
        zflag = true;
        goto reswitch;
      handle_nosign:
        sign = false;
        if (jflag)
          num = va_arg(ap, uintmax_t);
        else if (qflag)
          num = va_arg(ap, u_quad_t);
        else if (tflag)
          num = static_cast<uintptr_t>(va_arg(ap, ptrdiff_t));
        else if (lflag)
          num = va_arg(ap, u_long);
        else if (zflag)
          num = va_arg(ap, size_t);
        else if (hflag)
          num = static_cast<u_short>(va_arg(ap, int));
        else if (cflag)
          num = static_cast<u_char>(va_arg(ap, int));
        else
          num = va_arg(ap, u_int);
        goto number;
      handle_sign:
        if (jflag) {
          num = static_cast<uintmax_t>(va_arg(ap, intmax_t));
        } else if (qflag) {
          num = static_cast<uintmax_t>(va_arg(ap, quad_t));
        } else if (tflag) {
          num = static_cast<uintmax_t>(static_cast<intmax_t>(va_arg(ap, ptrdiff_t)));
        } else if (lflag) {
          num = static_cast<uintmax_t>(static_cast<intmax_t>(va_arg(ap, long)));
        } else if (zflag) {
          // A size is never negative, even through a signed conversion.
          num = va_arg(ap, size_t);
          sign = false;
        } else if (hflag) {
          num = static_cast<uintmax_t>(static_cast<intmax_t>(static_cast<short>(va_arg(ap, int))));
        } else if (cflag) {
          num = static_cast<uintmax_t>(static_cast<intmax_t>(static_cast<signed char>(va_arg(ap, int))));
        } else {
          num = static_cast<uintmax_t>(static_cast<intmax_t>(va_arg(ap, int)));
        }
      number:
        if (sign && static_cast<intmax_t>(num) < 0) {
          neg = true;
          num = -num;
        }
        p = ksprintn(nbuf, num, base, &tmp);
        if (sharpflag && num != 0) {
          if (base == 8)
            tmp++;
          else if (base == 16)
            tmp += 2;
        }
        if (neg) tmp++;
        if (!ladjust && padc != '0' && width) {
          if ((dwidth = width - tmp) > 0)
            while (dwidth--) pchar(' ');
          width = 0;  // padded already
        }
        if (neg) pchar('-');
        if (sharpflag && num != 0) {
          if (base == 8) {
            pchar('0');
          } else if (base == 16) {
            pchar('0');
            pchar('x');
          }
        }
        if (!ladjust && width && (width -= tmp) > 0)
          while (width--) pchar(padc);
        while (*p) pchar(*p--);
        if (ladjust && width && (width -= tmp) > 0)
          while (width--) pchar(' ');
        break;
      case '\0':
        // The format ends inside a conversion: print what there is of it.
        while (percent < fmt - 1) pchar(*percent++);
        return retval;
      default:
        while (percent < fmt) pchar(*percent++);
        stop = true;
        break;
    }
  }
}

// Puts a character into the log. A change of priority starts a line with
// "<pri>", ending a dangling line first.
static void msglogchar_put(int c) { msgbuf_addchar(msgbufp, c); }

extern "C" void msglogchar(int c, int pri) {
  if (c == '\0' || c == '\r') return;
  if (!msgbufmapped) return;
  if (pri != -1 && pri != msgbuf_lastpri) {
    if (msgbuf_dangling) {
      msglogchar_put('\n');
      msgbuf_dangling = 0;
    }
    char nbuf[MAXNBUF];
    msglogchar_put('<');
    for (char *p = ksprintn(nbuf, static_cast<uintmax_t>(pri), 10, nullptr); *p; p--) msglogchar_put(*p);
    msglogchar_put('>');
    msgbuf_lastpri = pri;
  }
  msglogchar_put(c);
  if (c == '\n') {
    msgbuf_dangling = 0;
    msgbuf_lastpri = -1;
  } else {
    msgbuf_dangling = 1;
  }
}

// Sets up the kernel buffer in the area (header at its end). Text already
// in a buffer mapped elsewhere moves to the new one.
extern "C" void msgbufinit(void *ptr, int size) {
  static struct msgbuf *oldp = nullptr;
  size -= static_cast<int>(sizeof(*msgbufp));
  char *cp = static_cast<char *>(ptr);
  msgbufp = reinterpret_cast<struct msgbuf *>(cp + size);
  msgbuf_reinit(msgbufp, cp, size);
  if (msgbufmapped && oldp != msgbufp) msgbuf_copy(oldp, msgbufp);
  msgbufmapped = 1;
  oldp = msgbufp;
}

static int sysctl_kern_msgbuf(SYSCTL_HANDLER_ARGS) {
  if (!unprivileged_read_msgbuf) {
    int error = suser(req->td);
    if (error) return error;
  }
  if (!msgbufmapped) return 0;
  char buf[128];
  u_int seq;
  msgbuf_peekbytes(msgbufp, nullptr, 0, &seq);
  for (;;) {
    int len = msgbuf_peekbytes(msgbufp, buf, sizeof(buf), &seq);
    if (len == 0) return 0;
    int error = SYSCTL_OUT(req, buf, static_cast<size_t>(len));
    if (error) return error;
  }
}
SYSCTL_PROC(_kern, OID_AUTO, msgbuf, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_kern_msgbuf, "A",
            "Contents of kernel message buffer");

static int msgbuf_clearflag;

static int sysctl_kern_msgbuf_clear(SYSCTL_HANDLER_ARGS) {
  int error = sysctl_handle_int(oidp, oidp->oid_arg1, oidp->oid_arg2, req);
  if (!error && req->newptr != nullptr) {
    if (msgbufmapped) msgbuf_clear(msgbufp);
    msgbuf_clearflag = 0;
  }
  return error;
}
SYSCTL_PROC(_kern, OID_AUTO, msgbuf_clear, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_SECURE1, &msgbuf_clearflag, 0,
            sysctl_kern_msgbuf_clear, "I", "Clear kernel message buffer");

// Run from the debugger, whose output goes to the console and never into
// the buffer it lists; a long listing is paged and stops when the pager quits.
extern "C" void db_show_msgbuf(intptr_t, bool, intptr_t, const char *) {
  if (!msgbufmapped) {
    db_printf("msgbuf not mapped yet\n");
    return;
  }
  int quit = 0;
  db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
  db_printf("msgbufp = %p\n", static_cast<void *>(msgbufp));
  db_printf("magic = %x, size = %d, r= %u, w = %u, ptr = %p, cksum= %u\n", msgbufp->msg_magic, msgbufp->msg_size,
            msgbufp->msg_rseq, msgbufp->msg_wseq, static_cast<void *>(msgbuf_data(msgbufp)), msgbufp->msg_cksum);
  for (u_int i = 0; i < msgbufp->msg_size && !quit; i++) {
    u_int j = MSGBUF_SEQ_TO_POS(msgbufp, i + msgbufp->msg_rseq);
    db_printf("%c", msgbuf_data(msgbufp)[j]);
  }
  db_printf("\n");
}

extern "C" void hexdump(const void *ptr, int length, const char *hdr, int flags) {
  char delim = (flags & HD_DELIM_MASK) != 0 ? static_cast<char>((flags & HD_DELIM_MASK) >> 8) : ' ';
  int cols = (flags & HD_COLUMN_MASK) != 0 ? (flags & HD_COLUMN_MASK) : 16;
  const auto *cp = static_cast<const u_char *>(ptr);
  for (int i = 0; i < length; i += cols) {
    if (hdr != nullptr) printf("%s", hdr);
    if ((flags & HD_OMIT_COUNT) == 0) printf("%04x  ", i);
    if ((flags & HD_OMIT_HEX) == 0) {
      for (int j = 0; j < cols; j++) {
        int k = i + j;
        if (k < length)
          printf("%c%02x", delim, cp[k]);
        else
          printf("   ");
      }
    }
    if ((flags & HD_OMIT_CHARS) == 0) {
      printf("  |");
      for (int j = 0; j < cols; j++) {
        int k = i + j;
        if (k >= length)
          printf(" ");
        else if (cp[k] >= ' ' && cp[k] <= '~')
          printf("%c", cp[k]);
        else
          printf(".");
      }
      printf("|");
    }
    printf("\n");
  }
}

// Frames are linked through the saved frame pointer, with the return
// address right above it. The walk ends where the chain leaves the stack:
// a frame not above the first one, or one below the kernel's stacks.
#define STACK_TRACE_FLOOR (KERNBASE - 0x411000u)

extern "C" __attribute__((noinline)) void get_stack_trace(int count, vm_offset_t *array) {
  auto *first = static_cast<uintptr_t *>(__builtin_frame_address(0));
  uintptr_t *fp = first;
  int i = 0;
  while (i < count) {
    array[i++] = fp[1];
    auto *next = reinterpret_cast<uintptr_t *>(fp[0]);
    if (next <= first || reinterpret_cast<uintptr_t>(next) < STACK_TRACE_FLOOR) break;
    fp = next;
  }
  while (i < count) array[i++] = 0;
}

extern "C" __attribute__((noinline)) vm_offset_t get_caller(void) {
  auto *fp = static_cast<uintptr_t *>(__builtin_frame_address(0));
  auto *caller = reinterpret_cast<uintptr_t *>(fp[0]);
  return caller[1];
}

DB_SHOW_COMMAND_RECORD(msgbuf, db_show_msgbuf);
