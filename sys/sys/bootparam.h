#pragma once
// Boot-time sizing parameters: defaults that the kernel environment may
// override, computed once during start-up. `hz` and `tick` are declared in
// sys/kernel.h.

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
extern int maxswzone;       // swap-metadata zone limit, bytes
extern int maxbcache;       // buffer-cache limit, bytes
extern u_long maxtsiz;      // text segment limit
extern u_long dfldsiz;      // default data segment limit
extern u_long maxdsiz;      // data segment limit
extern u_long dflssiz;      // default stack limit
extern u_long maxssiz;      // stack limit
extern u_long sgrowsiz;     // stack growth step
extern int maxusers;
extern int maxproc;
extern int maxprocperuid;
extern int maxfiles;
extern int maxfilesperproc;
extern int nbuf;            // buffers; 0 lets the buffer cache size itself
extern int ncallout;
extern int lockable_mem_ratio;
extern int maxpipekva;      // kernel memory for pipe buffers, bytes

void init_param1(void);
void init_param2(long physpages);
void init_param3(long kmempages);
__END_DECLS
