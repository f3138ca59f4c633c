#pragma once
// Vnodes, as far as device drivers see them.
// interim: only the I/O flags; the vnode layer brings the rest.

#define IO_UNIT 0x0001    // do the whole transfer or none
#define IO_APPEND 0x0002  // append to the end of the file
#define IO_NDELAY 0x0004  // do not block
