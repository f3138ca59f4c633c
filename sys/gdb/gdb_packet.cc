// The remote debugger's packets on the debug port: "$" data "#" and a
// two-digit checksum, acknowledged with "+" or refused with "-". Received
// packets are checked and read field by field; replies are built in a
// bounded buffer and sent run-length encoded, every one preceded by four
// "|", until the far end acknowledges them.

#include "gdb/gdb.h"

#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/systm.h"

#include "machine/db_machdep.h"
#include "machine/md_var.h"

// Moves one packet at a time over gdb_cur, which gdb_init must have set first. gdb_rx_begin fills
// gdb_rxbuf, and the other receiving functions consume it through gdb_rxp and gdb_rxsz, which have
// to move together. A reply starts with gdb_tx_begin, which rewinds gdb_txp, grows through the
// other sending functions and leaves with gdb_tx_end. The two buffers are separate, so a reply can
// be started while the request is still being read.
struct gdb_dbgport *gdb_cur;
char gdb_rxbuf[GDB_BUFSZ];
char *gdb_rxp;
int gdb_rxsz;
char gdb_txbuf[GDB_BUFSZ];
char *gdb_txp;

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int getc_port() { return gdb_cur->gdb_getc(); }
void putc_port(int c) { gdb_cur->gdb_putc(c); }

// Sends one character of a packet's body, adding it to the checksum.
void put_counted(int c, unsigned *cksum) {
  putc_port(c);
  *cksum += static_cast<unsigned char>(c);
}

// Memory is copied through the machine layer's fault-catching copy in
// pieces of this size.
constexpr size_t kChunk = 64;

}  // namespace

extern "C" {

int gdb_rx_begin(void) {
  for (;;) {
    int c;
    // Drops whatever precedes a "$", such as the rest of a refused packet.
    do {
      c = getc_port();
    } while (c != '$');

    unsigned cksum = 0;
    gdb_rxsz = 0;
    while (gdb_rxsz < GDB_BUFSZ - 1) {
      c = getc_port();
      if (c == '#') break;
      gdb_rxbuf[gdb_rxsz++] = static_cast<char>(c);
      cksum += static_cast<unsigned char>(c);
    }
    gdb_rxbuf[gdb_rxsz] = '\0';
    // The loop also ends when the buffer is full, so the last character tells the two exits apart.
    if (c != '#') {
      putc_port('-');
      return ENOSPC;
    }

    int hi = hex_value(getc_port());
    int lo = hex_value(getc_port());
    // A character that is no hex digit gives -1 and is refused like a wrong sum. The sum is taken
    // modulo 256: in $g#67 the one data byte is 0x67.
    if (hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == (cksum & 0xff)) {
      putc_port('+');
      break;
    }
    putc_port('-');
    printf("GDB: packet has invalid checksum\n");
  }
  gdb_rxp = gdb_rxbuf;
  return 0;
}

int gdb_rx_equal(const char *str) {
  size_t len = strlen(str);
  // Matches a prefix and consumes it only on success, so a caller can try several names in turn.
  if (static_cast<size_t>(gdb_rxsz) < len || strncmp(gdb_rxp, str, len) != 0) return 0;
  gdb_rxp += len;
  gdb_rxsz -= static_cast<int>(len);
  return 1;
}

int gdb_rx_varhex(uintmax_t *vp) {
  char *start = gdb_rxp;
  int start_sz = gdb_rxsz;
  int c = gdb_rx_char();
  bool neg = c == '-';
  if (neg) c = gdb_rx_char();
  uintmax_t v = 0;
  int digits = 0;
  // From "1f,4" this takes 0x1f and leaves ",4" for the next call.
  for (int d; (d = hex_value(c)) >= 0; c = gdb_rx_char(), digits++) v = (v << 4) | static_cast<uintmax_t>(d);
  // At the end of the packet gdb_rx_char does not move, so stepping back there would return the
  // last digit again.
  if (c != -1) {  // the first character after the number stays
    gdb_rxp--;
    gdb_rxsz++;
  }
  if (digits == 0) {
    gdb_rxp = start;
    gdb_rxsz = start_sz;
    return -1;
  }
  *vp = neg ? 0 - v : v;
  return 0;
}

int gdb_rx_mem(unsigned char *addr, size_t size) {
  // The digits must fill the rest of the packet exactly, which is checked before anything is
  // written.
  if (static_cast<size_t>(gdb_rxsz) != 2 * size) return 0;
  unsigned char chunk[kChunk];
  for (size_t done = 0; done < size;) {
    size_t n = size - done < kChunk ? size - done : kChunk;
    for (size_t i = 0; i < n; i++) {
      int hi = hex_value(gdb_rx_char());
      int lo = hex_value(gdb_rx_char());
      if (hi < 0 || lo < 0) return 0;
      chunk[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (db_guarded_copy(reinterpret_cast<char *>(addr + done), reinterpret_cast<const char *>(chunk), n) != 0)
      return 0;
    done += n;
  }
  return 1;
}

void gdb_tx_begin(char c) {
  gdb_txp = gdb_txbuf;
  if (c != 0) gdb_tx_char(c);
}

void gdb_tx_char(char c) {
  if (gdb_txp > &gdb_txbuf[GDB_BUFSZ - 1]) {
    printf("gdb_txp:0x%p, &gdb_txbuf[%d]:0x%p\n", static_cast<void *>(gdb_txp), GDB_BUFSZ - 1,
           static_cast<void *>(&gdb_txbuf[GDB_BUFSZ - 1]));
    printf("gdb_txbuf[0]:0x%p\n", static_cast<void *>(gdb_txbuf));
    printf("gdb_tx_char: gdb_txbuf over flow!!!\n");
    return;
  }
  *gdb_txp++ = c;
}

void gdb_tx_hex(uintmax_t n, int width) {
  char digits[sizeof(uintmax_t) * 2];
  int len = 0;
  // Digits come lowest first and are sent in reverse. The loop runs at least once, so zero still
  // gives a digit; 5 with width 2 gives 05.
  do {
    digits[len++] = kHex[n & 0xf];
    n >>= 4;
  } while (n != 0);
  for (int i = len; i < width; i++) gdb_tx_char('0');
  while (len > 0) gdb_tx_char(digits[--len]);
}

void gdb_tx_varhex(uintmax_t n) { gdb_tx_hex(n, 0); }

void gdb_tx_str(const char *s) {
  while (*s != '\0') gdb_tx_char(*s++);
}

int gdb_tx_end(void) {
  int c;
  // An answer other than "+" sends the whole reply again; gdb_txp has not moved, so the text is
  // the same.
  do {
    for (int i = 0; i < 4; i++) putc_port('|');
    putc_port('$');
    unsigned cksum = 0;
    const char *p = gdb_txbuf;
    size_t left = static_cast<size_t>(gdb_txp - gdb_txbuf);
    while (left > 0) {
      char ch = *p++;
      left--;
      put_counted(ch, &cksum);
      // Counts the repeats after the first character; "*" and the character run + 29 stand for
      // them. Four zeros go out as "0", "*" and a space, since 3 + 29 is 32.
      size_t run = 0;
      while (run < left && p[run] == ch) run++;
      p += run;
      left -= run;
      // 97 + 29 is "~", the last printable character. A count repeats the character before it, so
      // that one is sent again before going on: 100 equal characters become one, "*~" for 97, and
      // two single ones.
      while (run >= 97) {
        put_counted('*', &cksum);
        put_counted(97 + 29, &cksum);
        run -= 97;
        if (run > 0) {
          put_counted(ch, &cksum);
          run--;
        }
      }
      if (run == 1) {
        put_counted(ch, &cksum);
        run = 0;
      }
      // Counts that would read as "$", "#", "+" or "-" are not sent.
      if (run == 7) {
        // Leaves 6, which would read as "#", so the next test must come after this one to bring it
        // down to 5.
        put_counted(ch, &cksum);
        run--;
      }
      if (run == 6 || run == 14 || run == 16) {
        put_counted(ch, &cksum);
        run--;
      }
      if (run > 0) {
        put_counted('*', &cksum);
        put_counted(static_cast<int>(run) + 29, &cksum);
      }
    }
    putc_port('#');
    putc_port(kHex[(cksum >> 4) & 0xf]);
    putc_port(kHex[cksum & 0xf]);
    c = getc_port();
  } while (c != '+');
  return 0;
}

int gdb_tx_mem(const unsigned char *addr, size_t size) {
  unsigned char chunk[kChunk];
  for (size_t done = 0; done < size;) {
    size_t n = size - done < kChunk ? size - done : kChunk;
    // An unreadable address fails the copy without a new trap; digits of earlier pieces stay in
    // the reply for the caller to discard.
    if (db_guarded_copy(reinterpret_cast<char *>(chunk), reinterpret_cast<const char *>(addr + done), n) != 0)
      return 0;
    for (size_t i = 0; i < n; i++) {
      gdb_tx_char(kHex[chunk[i] >> 4]);
      gdb_tx_char(kHex[chunk[i] & 0xf]);
    }
    done += n;
  }
  return 1;
}

void gdb_tx_reg(int regnum) {
  size_t size = 4;
  void *reg = gdb_cpu_getreg(regnum, &size);
  if (reg == nullptr) {
    // Marks each byte as unavailable and keeps the later registers of a g reply in their places.
    for (size_t i = 0; i < size; i++) gdb_tx_str("xx");
    return;
  }
  (void)gdb_tx_mem(static_cast<const unsigned char *>(reg), size);
}

}  // extern "C"
