// interim: the router-model platform's record of the controlling chassis's
// roles is not joined to the routing socket yet; until it is, this engine
// is a standalone master (the controlling chassis's master engine), and a
// test fixture sets other roles before it starts the routing socket. The
// capability words (qrv_cap_p) are the platform's own system-state record.
#include "netrtsock/qrv_caps.h"

struct qrv_kernel_caps_rec qrv_kernel_caps = {1, 0};
