#pragma once
// Generic descriptor ioctls.

#include "sys/ioccom.h"

#define FIOCLEX _IO('f', 1)
#define FIONCLEX _IO('f', 2)
#define FIONREAD _IOR('f', 127, int)   // bytes ready to read
#define FIONBIO _IOW('f', 126, int)    // non-blocking I/O on/off
#define FIOASYNC _IOW('f', 125, int)   // signal on I/O on/off
#define FIOSETOWN _IOW('f', 124, int)  // set the signal owner
#define FIOGETOWN _IOR('f', 123, int)  // get the signal owner
