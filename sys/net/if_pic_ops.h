#pragma once
// What the routing socket's PIC requests need of the PIC layer: the
// request record, the service part of a PIC record and the per-model
// operation vectors, chosen by the card's I2C id.

#include <cstdint>

#include "net/if_pic.h"
#include "sys/cdefs.h"

struct rts_msg_info;
struct rts_ifstate;

#define PIC_APP_MODE_KORRIN 4
#define PIC_KORRIN_OPTIONS_LEN 10
#define PIC_CHANGE_POINT 0x1  // change selector: apply only the info entries

struct pic_request {
  uint16_t fpc_slot;
  uint16_t pic_slot;
  uint16_t i2c_id;
  uint16_t flags;
  uint8_t app_mode;
  uint16_t change_sel;
  struct rts_msg_info **info;  // only when the request carries options
  uint8_t ninfo;
};

// A PIC record as the PIC layer allocates it for the routing socket.
struct pic_svc {
  struct pic p;
  uint16_t attr1, attr2, attr3;
  uint8_t app_mode;
  uint8_t has_korrin;
  uint8_t korrin[PIC_KORRIN_OPTIONS_LEN];
  struct rts_ifstate *ifs;
};

struct pic_pfe_vectors {
  // Creates the PIC of the request (and announces it): 0 or an errno.
  int (*add)(const struct pic_request *req, struct pic_svc **out);
  // Ops 2 (change) and 3 (delete) of an existing PIC.
  int (*config)(int op, struct pic_svc *p, const struct pic_request *req);
  // Applies the request's info entries alone; NULL: the model has none.
  int (*point_change)(struct pic_svc *p, const struct pic_request *req);
};

__BEGIN_DECLS
const struct pic_pfe_vectors *pic_pfe_get_vectors(uint16_t i2c_id);
__END_DECLS
