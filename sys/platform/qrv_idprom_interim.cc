// interim: the ID-EEPROM devices with their bit-banged I2C lines, the board GPIO handlers and the serial
// ids are not built yet: the board name comes from the descriptor's
// assembly id alone, the programmable logic's access line does nothing and
// the serial id stays empty.

#include "platform/qrv_re_ops.h"

char re_serialid_str[64];

extern "C" void set_re_name(void) { select_re_name(qrv_re_data[qrv_re_type]->assembly_id); }

extern "C" void dunsel_access_cpld(int) {}

extern "C" void at24c32_tristate(void) {}
