// interim: the ID-EEPROM devices with their bit-banged I2C lines are not
// built yet: the board name comes from the descriptor's assembly id alone.

#include "platform/qrv_re_ops.h"

extern "C" void set_re_name(void) { select_re_name(qrv_re_data[qrv_re_type]->assembly_id); }

extern "C" void at24c32_tristate(void) {}
