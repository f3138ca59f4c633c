#pragma once
// The card interface: what socket controllers do for their card buses, and
// what card buses do for their drivers.

#include "sys/bus.h"
#include "sys/kobj.h"

struct rman_resource;

#define CARD_OPS(dev) (((kobj_t)(dev))->ops)

KOBJ_METHOD_DECLARE(card_set_res_flags, CARD_SET_RES_FLAGS, int,
                    (device_t dev, device_t child, int type, int rid, uint32_t flags),
                    (dev, child, type, rid, flags), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_set_memory_offset, CARD_SET_MEMORY_OFFSET, int,
                    (device_t dev, device_t child, int rid, uint32_t cardaddr, uint32_t *deltap),
                    (dev, child, rid, cardaddr, deltap), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_attach_card, CARD_ATTACH_CARD, int, (device_t dev), (dev), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_detach_card, CARD_DETACH_CARD, int, (device_t dev), (dev), CARD_OPS(dev))
