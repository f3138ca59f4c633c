// Character lists. Every list reserves its blocks in advance, so terminal
// interrupt code appends without allocating; a small slush pool lets a busy
// list run past its reservation up to its own maximum. The free list holds
// exactly the unused reservations of all lists plus the slush pool.

#include "sys/clist.h"

#include "ddb/ddb.h"

#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/tty.h"

MALLOC_DEFINE(M_TTYS, "ttys", "tty data structures");

int cfreecount;
int cslushcount;
int ctotcount;

namespace {

constexpr int kInitialBlocks = 50;

// The last bit of the bitmap: the block may hold quote bits.
constexpr int kMayQuote = CBQSIZE * NBBY - 1;

struct cblock *cfreelist;

struct cblock *cblock_of(const unsigned char *p) {
  return reinterpret_cast<struct cblock *>(reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(CROUND));
}

unsigned char *block_end(struct cblock *cb) { return cb->c_info + CBSIZE; }

bool quoted(struct cblock *cb, const unsigned char *p) { return isset(cb->c_quote, p - cb->c_info); }

struct cblock *cblock_alloc() {
  struct cblock *cb = cfreelist;
  if (cb == nullptr) panic("clist reservation botch");
  cfreelist = cb->c_next;
  cb->c_next = nullptr;
  cfreecount -= CBSIZE;
  return cb;
}

void cblock_free(struct cblock *cb) {
  if (isset(cb->c_quote, kMayQuote)) memset(cb->c_quote, 0, sizeof cb->c_quote);
  cb->c_next = cfreelist;
  cfreelist = cb;
  cfreecount += CBSIZE;
}

// The allocator promises no alignment beyond its own granule, so each block
// is carved aligned out of an allocation of twice its size; the allocation's
// address is kept just below the block, where the carving always leaves room.
void *&block_base(struct cblock *cb) { return reinterpret_cast<void **>(cb)[-1]; }

struct cblock *cblock_new() {
  void *raw = malloc(2 * CBLOCK, M_TTYS, M_NOWAIT);
  if (raw == nullptr) {
    printf("cblock_alloc_cblocks: M_NOWAIT malloc failed, trying M_WAITOK\n");
    raw = malloc(2 * CBLOCK, M_TTYS, M_WAITOK);
  }
  auto *cb = reinterpret_cast<struct cblock *>((reinterpret_cast<uintptr_t>(raw) + CBLOCK) & ~static_cast<uintptr_t>(CROUND));
  block_base(cb) = raw;
  return cb;
}

void cblock_alloc_cblocks(int number) {
  for (int i = 0; i < number; i++) {
    struct cblock *cb = cblock_new();
    setbit(cb->c_quote, kMayQuote);
    cblock_free(cb);
  }
  ctotcount += number;
}

void cblock_free_cblocks(int number) {
  for (int i = 0; i < number; i++) {
    struct cblock *cb = cblock_alloc();
    free(block_base(cb), M_TTYS);
  }
  ctotcount -= number;
}

int blocks_for(int chars) { return chars == 0 ? 0 : roundup(chars + CBSIZE - 1, CBSIZE) / CBSIZE; }

// A further block for q: within its reservation, or from the slush pool up
// to its maximum.
struct cblock *take_block(struct clist *q) {
  if (q->c_cbcount >= q->c_cbreserved) {
    if (q->c_cbcount >= q->c_cbmax || cslushcount <= 0) return nullptr;
    cslushcount--;
  }
  q->c_cbcount++;
  return cblock_alloc();
}

// A block q no longer uses goes back to the free list; past the reservation
// it was lent by the slush pool, which gets it back.
void release_block(struct clist *q, struct cblock *cb) {
  cblock_free(cb);
  if (--q->c_cbcount >= q->c_cbreserved) cslushcount++;
}

void empty(struct clist *q) { q->c_cf = q->c_cl = nullptr; }

// Where the next character of q goes, taking a block when the last one is
// full; NULL when no block can be had. The first block needs a reservation.
unsigned char *append_position(struct clist *q, const char *who) {
  if (q->c_cl == nullptr) {
    if (q->c_cbreserved < 1) {
      printf("%s", who);
      return nullptr;
    }
    struct cblock *cb = take_block(q);
    if (cb == nullptr) return nullptr;
    q->c_cf = q->c_cl = cb->c_info;
    return q->c_cl;
  }
  struct cblock *last = cblock_of(q->c_cl - 1);
  if (q->c_cl != block_end(last)) return q->c_cl;
  struct cblock *cb = take_block(q);
  if (cb == nullptr) return nullptr;
  last->c_next = cb;
  q->c_cl = cb->c_info;
  return q->c_cl;
}

// Takes the first character off q.
void advance_first(struct clist *q) {
  struct cblock *cb = cblock_of(q->c_cf);
  q->c_cf++;
  if (--q->c_cc == 0) {
    release_block(q, cb);
    empty(q);
  } else if (q->c_cf == block_end(cb)) {
    q->c_cf = cb->c_next->c_info;
    release_block(q, cb);
  }
}

}  // namespace

extern "C" void clist_init(void *) {
  cslushcount = kInitialBlocks;
  cblock_alloc_cblocks(kInitialBlocks);
}
SYSINIT(clist, SI_SUB_CLIST, SI_ORDER_FIRST, clist_init, nullptr);

extern "C" void clist_alloc_cblocks(struct clist *q, int ccmax, int ccreserved) {
  q->c_cbmax = blocks_for(ccmax);
  int want = blocks_for(ccreserved);
  int have = q->c_cbreserved;
  if (want > have) {
    cblock_alloc_cblocks(want - have);
    // Blocks the list already borrowed beyond its old reservation fall
    // under the new one: the slush pool is even again.
    int borrowed = imin(q->c_cbcount, want) - have;
    if (borrowed > 0) cslushcount += borrowed;
  } else if (want < have) {
    want = imax(want, imin(q->c_cbcount, have));
    cblock_free_cblocks(have - want);
  }
  q->c_cbreserved = want;
}

extern "C" void clist_free_cblocks(struct clist *q) {
  if (q->c_cbcount != 0) panic("freeing active clist cblocks");
  cblock_free_cblocks(q->c_cbreserved);
  q->c_cbmax = 0;
  q->c_cbreserved = 0;
}

int getc(struct clist *q) {
  if (q->c_cc <= 0) return -1;
  int chr = *q->c_cf;
  if (quoted(cblock_of(q->c_cf), q->c_cf)) chr |= TTY_QUOTE;
  advance_first(q);
  return chr;
}

extern "C" int q_to_b(struct clist *q, char *dest, int amount) {
  int moved = 0;
  while (amount > 0 && q->c_cc > 0) {
    struct cblock *cb = cblock_of(q->c_cf);
    int run = imin(amount, imin(q->c_cc, static_cast<int>(block_end(cb) - q->c_cf)));
    memcpy(dest, q->c_cf, run);
    dest += run;
    moved += run;
    amount -= run;
    // All but the last byte stay inside the block; the last one may empty
    // it or the list.
    q->c_cf += run - 1;
    q->c_cc -= run - 1;
    advance_first(q);
  }
  return moved;
}

extern "C" void ndflush(struct clist *q, int amount) {
  while (amount > 0 && q->c_cc > 0) {
    struct cblock *cb = cblock_of(q->c_cf);
    int run = imin(amount, imin(q->c_cc, static_cast<int>(block_end(cb) - q->c_cf)));
    amount -= run;
    q->c_cf += run - 1;
    q->c_cc -= run - 1;
    advance_first(q);
  }
}

int putc(int chr, struct clist *q) {
  unsigned char *p = append_position(q, "putc to a clist with no reserved cblocks\n");
  if (p == nullptr) return -1;
  struct cblock *cb = cblock_of(p);
  *p = static_cast<unsigned char>(chr);
  if (chr & TTY_QUOTE) {
    setbit(cb->c_quote, p - cb->c_info);
    setbit(cb->c_quote, kMayQuote);
  } else if (isset(cb->c_quote, kMayQuote)) {
    clrbit(cb->c_quote, p - cb->c_info);
  }
  q->c_cl = p + 1;
  q->c_cc++;
  return 0;
}

extern "C" int b_to_q(const char *src, int amount, struct clist *q) {
  while (amount > 0) {
    unsigned char *p = append_position(q, "b_to_q to a clist with no reserved cblocks.\n");
    if (p == nullptr) break;
    struct cblock *cb = cblock_of(p);
    int run = imin(amount, static_cast<int>(block_end(cb) - p));
    memcpy(p, src, run);
    if (isset(cb->c_quote, kMayQuote))
      for (int i = 0; i < run; i++) clrbit(cb->c_quote, p - cb->c_info + i);
    src += run;
    amount -= run;
    q->c_cl = p + run;
    q->c_cc += run;
  }
  return amount;
}

extern "C" int unputc(struct clist *q) {
  if (q->c_cc <= 0) return -1;
  unsigned char *p = --q->c_cl;
  struct cblock *cb = cblock_of(p);
  int chr = *p;
  if (quoted(cb, p)) chr |= TTY_QUOTE;
  if (--q->c_cc == 0) {
    release_block(q, cb);
    empty(q);
  } else if (p == cb->c_info) {
    struct cblock *prev = cblock_of(q->c_cf);
    while (prev->c_next != cb) prev = prev->c_next;
    prev->c_next = nullptr;
    release_block(q, cb);
    q->c_cl = block_end(prev);
  }
  return chr;
}

extern "C" unsigned char *nextc(struct clist *q, unsigned char *cp, int *dst) {
  if (q->c_cc == 0 || cp == nullptr || cp + 1 == q->c_cl) return nullptr;
  struct cblock *cb = cblock_of(cp);
  if (++cp == block_end(cb)) {
    cb = cb->c_next;
    cp = cb->c_info;
  }
  *dst = *cp | (quoted(cb, cp) ? TTY_QUOTE : 0);
  return cp;
}

extern "C" void catq(struct clist *src, struct clist *dst) {
  int n = src->c_cbcount;
  if (dst->c_cbcount == 0 && n <= src->c_cbmax && n <= dst->c_cbmax) {
    // The blocks change hands: what the source borrowed from the slush
    // pool goes back to it, and what the destination holds beyond its
    // reservation is borrowed anew.
    int returned = imax(0, n - src->c_cbreserved);
    int borrowed = imax(0, n - dst->c_cbreserved);
    if (cslushcount + returned >= borrowed) {
      cslushcount += returned - borrowed;
      dst->c_cc = src->c_cc;
      dst->c_cf = src->c_cf;
      dst->c_cl = src->c_cl;
      dst->c_cbcount = n;
      src->c_cc = 0;
      src->c_cbcount = 0;
      empty(src);
      return;
    }
  }
  int c;
  while ((c = getc(src)) != -1) putc(c, dst);
}

extern "C" void cbstat(void) {
  int used = ctotcount * CBSIZE - cfreecount;
  printf("tot = %d (active = %d, free = %d (reserved = %d, slush = %d))\n", ctotcount * CBSIZE, used, cfreecount,
         cfreecount - cslushcount * CBSIZE, cslushcount * CBSIZE);
}

namespace {
void db_show_cbstat(db_expr_t, bool, db_expr_t, const char *) { cbstat(); }
}  // namespace

DB_SHOW_COMMAND_RECORD(cbstat, db_show_cbstat);
