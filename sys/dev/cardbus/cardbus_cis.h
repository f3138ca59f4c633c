#pragma once
// Reading a CardBus card function's CIS from its configuration space, a BAR
// or an expansion-ROM image, and what the bus keeps of it.

#include "dev/cardbus/cardbusvar.h"

struct rman_resource;

constexpr int CARDBUS_CIS_POINTER = 0x28;
constexpr uint32_t CARDBUS_CIS_ADDRMASK = 0x0FFFFFF8;
constexpr int CARDBUS_CIS_BODY_SIZE = 1024;
constexpr int CARDBUS_CONFIG_SIZE = 256;

struct tuple_callbacks;
typedef int tuple_handler(device_t cbdev, device_t child, int id, int len, uint8_t *tupledata, uint32_t start,
                          uint32_t *off, const struct tuple_callbacks *info);

struct tuple_callbacks {
  int id;
  const char *name;
  tuple_handler *func;
};

// What cardbus_read_tuple_init gives for a CIS in configuration space.
#define CARDBUS_CIS_CONFIG_SPACE (reinterpret_cast<struct rman_resource *>(~static_cast<uintptr_t>(0)))

__BEGIN_DECLS
extern int cardbus_cis_debug;
// The tuple handlers cardbus_do_cis walks with, ended by the generic row.
extern const struct tuple_callbacks cardbus_cis_table[];

int cardbus_do_cis(device_t cbdev, device_t child);
int cardbus_parse_cis(device_t cbdev, device_t child, const struct tuple_callbacks *callbacks);
struct rman_resource *cardbus_read_tuple_init(device_t cbdev, device_t child, uint32_t *start, int *rid);
int cardbus_read_tuple(device_t cbdev, device_t child, struct rman_resource *res, uint32_t start, uint32_t *off,
                       int *tupleid, int *len, uint8_t *tupledata);
int cardbus_read_tuple_conf(device_t cbdev, device_t child, uint32_t start, uint32_t *off, int *tupleid, int *len,
                            uint8_t *tupledata);
int cardbus_read_tuple_mem(device_t cbdev, struct rman_resource *res, uint32_t start, uint32_t *off, int *tupleid,
                           int *len, uint8_t *tupledata);
void cardbus_read_tuple_finish(device_t cbdev, device_t child, int rid, struct rman_resource *res);
__END_DECLS
