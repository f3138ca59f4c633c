// The kernel console.
// interim: a polled 16550 at 0x3f8; the console layer with its device
// switch and the serial and screen consoles replaces it, and the terminal
// layer sets `constty` and fills `consmsgbuf` when a terminal takes the
// console over.

#include "sys/cons.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"

struct tty *constty;
struct msgbuf consmsgbuf;
int consintr = 1;

namespace {
constexpr u_int kCom1 = 0x3f8;
constexpr u_int kData = 0, kLineStatus = 5;
constexpr uint8_t kLsrRxReady = 0x01, kLsrTxEmpty = 0x20;
}  // namespace

extern "C" void cninit(void) {}

extern "C" void cnputc(int c) {
  if (c == '\n') cnputc('\r');
  while ((inb(kCom1 + kLineStatus) & kLsrTxEmpty) == 0) {
  }
  outb(kCom1 + kData, static_cast<uint8_t>(c));
}

extern "C" int cncheckc(void) {
  if ((inb(kCom1 + kLineStatus) & kLsrRxReady) == 0) return -1;
  return inb(kCom1 + kData);
}

extern "C" int cngetc(void) {
  int c;
  while ((c = cncheckc()) == -1) halt();
  return c == '\r' ? '\n' : c;
}

extern "C" void gets(char *buf, size_t size, int visible) {
  if (size == 0) return;
  char *lp = buf, *end = buf + size - 1;
  for (;;) {
    int c = cngetc() & 0177;
    switch (c) {
      case '\n':
      case '\r':
        if (visible) cnputc('\n');
        *lp = '\0';
        return;
      case '\b':
      case 0177:
        if (lp > buf) {
          if (visible) {
            cnputc('\b');
            cnputc(' ');
            cnputc('\b');
          }
          lp--;
        }
        continue;
      case '\0':
        continue;
      default:
        if (lp < end) {
          if (visible) cnputc(c);
          *lp++ = static_cast<char>(c);
        }
    }
  }
}
