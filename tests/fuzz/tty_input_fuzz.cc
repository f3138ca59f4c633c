// Fuzz target for the terminal's input processing: random settings, then
// received bytes with random line errors, interleaved with reads, flushes
// and settings changes. After each step the queues stay within their limits
// and the block accounting holds; afterwards no terminal memory is left.
//
// Input: bytes 0-7 choose the input, output and local flags (two bytes each,
// as masks over the flags the discipline knows) and VMIN/VTIME; the rest is
// a stream of steps: a byte below 0xf0 is received as it is, 0xf0-0xf7 makes
// the next byte arrive with error bits (low three bits: framing, parity,
// break), 0xf8 reads, 0xf9 flushes, 0xfa toggles canonical mode, 0xfb sends
// a run of 1000 copies of the next byte, anything else writes the next byte.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_replay.h"

#include "kmem_hooks.h"
#include "support/kernel_threads.h"
#include "sys/callout.h"
#include "sys/clist.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/sigio.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"

namespace {

const uint8_t *cur_data;
size_t cur_size;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "tty_input_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size && i < 256; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

constexpr tcflag_t kIflags[] = {IGNBRK, BRKINT, IGNPAR, PARMRK, INPCK, ISTRIP, INLCR, IGNCR,
                                ICRNL,  IXON,   IXOFF,  IXANY,  IMAXBEL, IERASEANY};
constexpr tcflag_t kOflags[] = {OPOST, ONLCR, OXTABS, ONOEOT, OCRNL, ONOCR, ONLRET};
constexpr tcflag_t kLflags[] = {ECHOKE, ECHOE,  ECHOK,  ECHO,      ECHONL,  ECHOPRT, ECHOCTL, ISIG,
                                ICANON, ALTWERASE, IEXTEN, NOKERNINFO, NOFLSH, FLUSHO};

template <size_t N>
tcflag_t pick(const tcflag_t (&flags)[N], unsigned mask) {
  tcflag_t f = 0;
  for (size_t i = 0; i < N; i++)
    if (mask & (1u << i)) f |= flags[i];
  return f;
}

void drain(struct tty *tp) { ndflush(&tp->t_outq, tp->t_outq.c_cc); }

// The once-a-second wake-up of lbolt sleepers, which a booted kernel's
// scheduler start-up arms.
struct callout lbolt_tick;
void lbolt_wake(void *) {
  wakeup(&lbolt);
  callout_reset(&lbolt_tick, hz, lbolt_wake, nullptr);
}

// The reads run in thread 0 of a kernel whose threads are started: a read
// that sleeps (a delayed suspend waits for the next second's tick) is woken
// when the idle thread moves time on to that tick.
void setup() {
  static bool once = [] {
    kernel_threads_start();
    clist_init(nullptr);
    callout_init(&lbolt_tick, 1);
    lbolt_wake(nullptr);
    return true;
  }();
  (void)once;
}

// Input stops once raw plus canonical queue hold TTYHOG characters; the
// character that reaches the limit may be a 0xff that PARMRK doubles, one
// past it. The free list holds the unused reservations of the terminal's
// three queues and the slush pool.
void check(struct tty *tp) {
  if (tp->t_rawq.c_cc + tp->t_canq.c_cc > TTYHOG + 1) die("input past the limit");
  int free_blocks = cfreecount / CBSIZE;
  int want = cslushcount;
  for (struct clist *q : {&tp->t_rawq, &tp->t_canq, &tp->t_outq}) {
    if (q->c_cbcount > q->c_cbmax && q->c_cbcount > q->c_cbreserved) die("a queue past its maximum");
    if (q->c_cbreserved > q->c_cbcount) want += q->c_cbreserved - q->c_cbcount;
    if ((q->c_cc == 0) != (q->c_cf == nullptr)) die("empty queue with characters");
  }
  if (free_blocks != want) die("block accounting");
}

void run(const uint8_t *data, size_t size) {
  cur_data = data;
  cur_size = size;
  setup();
  if (size < 8) return;
  struct tty *tp = ttymalloc(nullptr);
  tp->t_oproc = drain;
  tp->t_state |= TS_CARR_ON | TS_CONNECTED;
  ttyinitmode(tp, 1, 9600);
  tp->t_iflag = pick(kIflags, data[0] | data[1] << 8);
  tp->t_oflag = pick(kOflags, data[2]);
  tp->t_lflag = pick(kLflags, data[3] | data[4] << 8);
  tp->t_cc[VMIN] = data[5] & 3;
  tp->t_cc[VTIME] = 0;
  if (data[6] & 1) tp->t_cc[VSTART] = tp->t_cc[VSTOP];
  (void)tty_open(nullptr, tp);
  for (size_t i = 8; i < size; i++) {
    uint8_t b = data[i];
    uint8_t next = i + 1 < size ? data[i + 1] : 'x';
    if (b < 0xf0) {
      ttyinput(b, tp);
    } else if (b < 0xf8) {
      int err = ((b & 1) ? TTY_FE : 0) | ((b & 2) ? TTY_PE : 0) | ((b & 4) ? TTY_BI : 0);
      ttyinput(next | err, tp);
      i++;
    } else if (b == 0xf8) {
      char buf[512];
      struct iovec iov = {buf, sizeof buf};
      struct uio u = {};
      u.vectors = &iov;
      u.vector_count = 1;
      u.remaining = sizeof buf;
      u.space = SEG_SYS;
      u.rw = DIR_READ;
      (void)ttread(tp, &u, 0x4);
    } else if (b == 0xf9) {
      ttyflush(tp, 1 + next % 3);
      i++;
    } else if (b == 0xfa) {
      tp->t_lflag ^= ICANON;
      if (tp->t_lflag & ICANON) tp->t_lflag |= PENDIN;
    } else if (b == 0xfb) {
      for (int k = 0; k < 1000; k++) ttyinput(next, tp);
      i++;
    } else {
      (void)ttyoutput(next, tp);
      i++;
    }
    check(tp);
  }
  (void)tty_close(tp);
  ttyrel(tp);
  if (kmem::blocks(M_TTYS) != ctotcount) die("terminal memory left");
}

}  // namespace

// The discipline's messages (a status line, a rub-out it cannot place) are
// not the subject here.
extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // tty_input_fuzz [random inputs] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 300);
  std::vector<fuzz::Input> corpus;
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], corpus, false) : 0;
  for (const auto &s : corpus) run(s.data(), s.size());
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s(8 + next() % 3000);
    for (auto &b : s) b = static_cast<uint8_t>(next());
    // Mostly plain text with editing characters, so that lines form.
    for (size_t k = 8; k < s.size(); k++)
      if (next() % 8 != 0) s[k] = static_cast<uint8_t>("ab \t\n\x7f\x08\x15\x17\x16\x12\x13\x11\x04\xff"[next() % 15]);
    run(s.data(), s.size());
  }
  printf("tty_input_fuzz: %zu corpus files, %u random inputs\n", files, rounds);
  return 0;
}
#endif
