#pragma once
// Single-page kernel mappings of physical pages, kept for reuse: a page
// mapped again soon after its release is found without touching the page
// tables.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct vm_page;

struct sf_buf {
  list_entry<sf_buf> list_entry_;     // its hash chain
  tailq_entry<sf_buf> free_entry;     // the free list
  struct vm_page *m;                  // the page mapped, or none
  vm_offset_t kva;                    // its fixed kernel address
  int ref_count;                      // users; 0 = on the free list
};

#define SFB_CATCH 0x1     // a signal may end the sleep
#define SFB_CPUPRIVATE 0x2
#define SFB_NOWAIT 0x4

__BEGIN_DECLS
extern int nsfbufs, nsfbufsused, nsfbufspeak;
extern int sf_buf_alloc_want;
void sf_buf_init(void *arg);
struct sf_buf *sf_buf_alloc(struct vm_page *m, int flags);
void sf_buf_free(struct sf_buf *sf);
__END_DECLS

static inline vm_offset_t sf_buf_kva(const struct sf_buf *sf) { return sf->kva; }
static inline struct vm_page *sf_buf_page(const struct sf_buf *sf) { return sf->m; }
