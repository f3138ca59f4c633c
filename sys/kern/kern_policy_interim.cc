// interim: the policy engine is not built yet; no process is under policy
// and none is granted a privilege by one.

#include "sys/errno.h"
#include "sys/proc.h"

extern "C" int policy_eng_priv_grant(struct proc *, int) { return EPERM; }
