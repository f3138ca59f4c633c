#pragma once
// Character lists: the byte queues of terminals, kept in fixed blocks taken
// from one free list so that adding a character never allocates.

#include <bit>
#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

// Data bytes of a block; the quote bitmap has one bit for each and a last
// bit that marks a block whose bitmap may be dirty.
#define CBSIZE 108
#define CBQSIZE 16

struct cblock_fields {
  struct cblock *c_next;
  unsigned char c_quote[CBQSIZE];
  unsigned char c_info[CBSIZE];
};

// Blocks are aligned on their own size, so that the block of a data address
// is found by masking; on a 32-bit kernel a block is 128 bytes.
#define CBLOCK (std::bit_ceil(sizeof(struct cblock_fields)))
#define CROUND (CBLOCK - 1)

struct cblock : cblock_fields {
  unsigned char c_pad[CBLOCK - sizeof(cblock_fields)];
};
static_assert(sizeof(void *) != 4 || CBLOCK == 128, "a 32-bit block is 128 bytes");
static_assert(sizeof(struct cblock) == CBLOCK);

struct clist {
  int c_cc;           // characters in the list
  int c_cbcount;      // blocks in use
  int c_cbmax;        // most blocks the list may use
  int c_cbreserved;   // blocks reserved for the list
  unsigned char *c_cf;  // first character, NULL when empty
  unsigned char *c_cl;  // one past the last character, NULL when empty
};

#define TTY_QUOTE 0x100  // quote bit of a character in a list

__BEGIN_DECLS
extern int cfreecount;   // free bytes (CBSIZE per free block)
extern int cslushcount;  // blocks in the slush pool
extern int ctotcount;    // blocks in existence

void clist_init(void *);
void clist_alloc_cblocks(struct clist *q, int ccmax, int ccres);
void clist_free_cblocks(struct clist *q);
int q_to_b(struct clist *q, char *dest, int amount);
void ndflush(struct clist *q, int amount);
int b_to_q(const char *src, int amount, struct clist *q);
int unputc(struct clist *q);
unsigned char *nextc(struct clist *q, unsigned char *cp, int *dst);
void catq(struct clist *src, struct clist *dst);
void cbstat(void);
__END_DECLS

// C++ linkage: on the hosted board these overload the C library's stream
// functions of the same names.
int getc(struct clist *q) __kname(getc);
int putc(int chr, struct clist *q) __kname(putc);
