#pragma once
// Socket ioctls of the socket layer itself (group 's').

#include "sys/ioccom.h"

#define SIOCATMARK _IOR('s', 7, int)  // at the out-of-band mark?
#define SIOCSPGRP _IOW('s', 8, int)   // set the process group of SIGIO
#define SIOCGPGRP _IOR('s', 9, int)   // get it
