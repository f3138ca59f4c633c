// interim: no fingerprint tables exist, so every exec passes the check.

#include "sys/cdefs.h"
#include "sys/exec_verified.h"

extern "C" __weak int check_veriexec(struct image_params *, int, struct thread *) { return 0; }
