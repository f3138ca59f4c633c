// A second static record of a node defined elsewhere shares that node; a
// second record of a leaf's name is refused.
#include "sys/sysctl.h"

extern int32_t test_knob;

SYSCTL_DECL(_debug_sysctltest);
static struct sysctl_oid_list again_children;
static struct sysctl_oid again_node = {SYSCTL_STATIC_CHILDREN(_debug), nullptr, OID_AUTO,
                                       CTLTYPE_NODE | CTLFLAG_RW, &again_children, 0, "sysctltest", nullptr, "N", 0,
                                       "test node again"};
DATA_SET(sysctl_set, again_node);
SYSCTL_INT(_debug_sysctltest, OID_AUTO, knob, CTLFLAG_RW, &test_knob, 0, "a knob again");
