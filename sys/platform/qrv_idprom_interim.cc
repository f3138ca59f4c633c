// interim: the ID-EEPROM devices with their bit-banged I2C lines and the
// board GPIO handlers are not built yet: the board name comes from the
// descriptor's assembly id alone and the programmable logic's access line
// does nothing.

#include "platform/qrv_re_ops.h"

extern "C" void set_re_name(void) { select_re_name(qrv_re_data[qrv_re_type]->assembly_id); }

extern "C" void dunsel_access_cpld(int) {}

extern "C" void at24c32_tristate(void) {}
