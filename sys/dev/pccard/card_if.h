#pragma once
// The card interface: what socket controllers do for their card buses, and
// what card buses do for their drivers.

#include "sys/bus.h"
#include "sys/kobj.h"

struct rman_resource;
struct pccard_tuple;
struct pccard_product;

#define CARD_OPS(dev) (((kobj_t)(dev))->ops)

// A match routine of a product lookup: given the table entry and whether
// the card matched it, nonzero when the entry is to be taken.
typedef int pccard_product_match_t(device_t dev, const struct pccard_product *ent, int vpfmatch);
typedef int (*pccard_cis_scan_t)(const struct pccard_tuple *tuple, void *arg);

KOBJ_METHOD_DECLARE(card_set_res_flags, CARD_SET_RES_FLAGS, int,
                    (device_t dev, device_t child, int type, int rid, uint32_t flags),
                    (dev, child, type, rid, flags), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_set_memory_offset, CARD_SET_MEMORY_OFFSET, int,
                    (device_t dev, device_t child, int rid, uint32_t cardaddr, uint32_t *deltap),
                    (dev, child, rid, cardaddr, deltap), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_attach_card, CARD_ATTACH_CARD, int, (device_t dev), (dev), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_detach_card, CARD_DETACH_CARD, int, (device_t dev), (dev), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_do_product_lookup, CARD_DO_PRODUCT_LOOKUP, const struct pccard_product *,
                    (device_t bus, device_t dev, const struct pccard_product *tab, size_t ent_size,
                     pccard_product_match_t *matchfn),
                    (bus, dev, tab, ent_size, matchfn), CARD_OPS(bus))
KOBJ_METHOD_DECLARE(card_compat_do_probe, CARD_COMPAT_DO_PROBE, int, (device_t bus, device_t dev), (bus, dev),
                    CARD_OPS(bus))
KOBJ_METHOD_DECLARE(card_compat_do_attach, CARD_COMPAT_DO_ATTACH, int, (device_t bus, device_t dev), (bus, dev),
                    CARD_OPS(bus))
// What a driver of the older card interface offers its bus.
KOBJ_METHOD_DECLARE(card_compat_match, CARD_COMPAT_MATCH, int, (device_t dev), (dev), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_compat_probe, CARD_COMPAT_PROBE, int, (device_t dev), (dev), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_compat_attach, CARD_COMPAT_ATTACH, int, (device_t dev), (dev), CARD_OPS(dev))
KOBJ_METHOD_DECLARE(card_cis_scan, CARD_CIS_SCAN, int,
                    (device_t bus, device_t dev, pccard_cis_scan_t fct, void *arg), (bus, dev, fct, arg),
                    CARD_OPS(bus))
KOBJ_METHOD_DECLARE(card_attr_read, CARD_ATTR_READ, int, (device_t bus, device_t dev, int offset, uint8_t *val),
                    (bus, dev, offset, val), CARD_OPS(bus))
KOBJ_METHOD_DECLARE(card_attr_write, CARD_ATTR_WRITE, int, (device_t bus, device_t dev, int offset, uint8_t val),
                    (bus, dev, offset, val), CARD_OPS(bus))
KOBJ_METHOD_DECLARE(card_ccr_read, CARD_CCR_READ, int, (device_t bus, device_t dev, int offset, uint8_t *val),
                    (bus, dev, offset, val), CARD_OPS(bus))
KOBJ_METHOD_DECLARE(card_ccr_write, CARD_CCR_WRITE, int, (device_t bus, device_t dev, int offset, uint8_t val),
                    (bus, dev, offset, val), CARD_OPS(bus))

__BEGIN_DECLS
// Defaults of the two compatibility methods for buses that do not supply
// them: the question goes up to the bus's own parent.
int null_do_probe(device_t bus, device_t dev);
int null_do_attach(device_t bus, device_t dev);
// The probe and attach of a driver of the older interface: its bus runs
// the driver's match, probe and attach for it.
int pccard_compat_probe(device_t dev);
int pccard_compat_attach(device_t dev);
// Detaches a card's function for its removal: a driver that is busy is
// asked again each quarter second; any other refusal is the answer.
int card_detach_function(device_t child);
__END_DECLS
