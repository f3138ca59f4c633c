// interim: the router-model platform (its capability record and role
// flags) is not built yet; until it is, this engine is a standalone master
// (the controlling chassis's master engine, receiving no replicated
// state), and a test fixture sets other roles before it starts the routing
// socket. The platform's own record replaces this file.
#include "netrtsock/qrv_caps.h"

namespace {
uint32_t caps_words[QRV_CAP_WORDS];
}

struct qrv_kernel_caps_rec qrv_kernel_caps = {1, 0};
uint32_t *qrv_cap_p = caps_words;
