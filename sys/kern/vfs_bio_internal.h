#pragma once
// What the buffer cache's modules share among themselves.

#include "sys/buf.h"

// Counters that several paths change without a common lock are changed by
// one read-modify-write instruction, which nothing on one processor splits.
inline void bcounter_add(int *counter, int delta) { __atomic_fetch_add(counter, delta, __ATOMIC_RELAXED); }

// The current thread is the idle thread.
bool buf_curthread_is_idle();

// Free plus cached pages are below the severe mark: buffers give their
// pages back on release instead of caching them.
bool buf_page_shortage_severe();

// The page walk of brelse for a page-backed buffer.
void brelse_pages(struct buf *bp);

// Charges one block of input (or output) to the current process.
void count_block(bool input);
