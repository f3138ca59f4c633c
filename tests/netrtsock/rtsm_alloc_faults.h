#pragma once
// Message memory that fails on demand, in a test binary linked with
// -Wl,--wrap=rtsm_mbuf_alloc (the kernel's own allocation waits and never
// fails): the next this many requests for it get none.
extern "C" int rtsm_alloc_failures;
