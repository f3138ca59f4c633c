#pragma once
// Terminal ioctls used outside the terminal layer.

#include "sys/ioccom.h"

#define TIOCSPGRP _IOW('t', 118, int)  // set the process group
#define TIOCGPGRP _IOR('t', 119, int)  // get the process group
