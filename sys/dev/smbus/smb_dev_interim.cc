// interim: the SMBus character device is not built yet; starting it does
// nothing.

#include "dev/smbus/smb_ctlr.h"

extern "C" void smb_drvinit(void) {}
