// Descriptors and defaults of the card interface.

#include "dev/pccard/card_if.h"

#include "sys/errno.h"

KOBJ_METHOD_DEFINE(card_set_res_flags, kobj_error_method);
KOBJ_METHOD_DEFINE(card_set_memory_offset, kobj_error_method);
KOBJ_METHOD_DEFINE(card_attach_card, kobj_error_method);
KOBJ_METHOD_DEFINE(card_detach_card, kobj_error_method);

#include "dev/pccard/power_if.h"

KOBJ_METHOD_DEFINE(power_enable_socket, kobj_error_method);
KOBJ_METHOD_DEFINE(power_disable_socket, kobj_error_method);
