// interim: the board's boot-device tables are not built yet, so no current
// boot device names a root.

#include "platform/qrv_bootdev.h"

extern "C" __weak int pavrin_set_rootdev_to_bootdev(char *, size_t) { return 0; }
