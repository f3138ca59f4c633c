#pragma once
// The PIC table: one record per interface card that the forwarding-engine
// layer announced, by FPC slot and PIC number, counting the devices on it.

#include "platform/qrv_prodinfo.h"  // qrv_router_max_fpc_slots
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"


#define PIC_PER_FPC 4
#define PIC_RECORD_MIN 56  // the PIC layer's records are at least this long

// pic_flags
#define PIC_ONLINE 0x1
#define PIC_HAS_DEVICES 0x2

// The part of a PIC record that the interface layer keeps; the PIC layer
// allocates the record through pic_alloc with the size it needs and owns
// the rest.
struct pic {
  uint16_t pic_slot;    // FPC slot, set by the creator
  uint16_t pic_num;     // PIC number 0-3, set by the creator
  uint16_t pic_id;
  uint16_t pic_flags;
  uint16_t pic_ndevs;   // devices attached to the PIC
  uint16_t pic_ntop;    // of those, devices without controller
  const struct pic_context_entry *pic_context;  // per-type contexts, ended by a null context
};
static_assert(sizeof(struct pic) <= PIC_RECORD_MIN);

// One per-type context of a PIC.
struct pic_context_entry {
  uint16_t id;
  void *context;
};

struct ifd;
typedef struct ifd ifd_t;
struct ifmedia_t;

__BEGIN_DECLS
extern struct pic **pic_table;  // pic_fpc_slots() x 4 entries

// The platform's count of FPC slots (qrv_router_max_fpc_slots, set by
// product identification), 0 when it has none.
uint32_t pic_fpc_slots(void);

void pic_table_init(void);
struct pic *pic_find(uint32_t slot, uint32_t pic);
struct pic *pic_alloc(uint32_t slot, uint32_t pic, uint32_t size);
int pic_dealloc(struct pic *p);
void pic_kernel_change(struct pic *p);
void dump_pic_table(void);

// Devices on PICs. ifd_find_pic: 0 with *out the online PIC of the media
// (NULL for devices that need none), 2 when that PIC is missing or not
// online, 22 for NULL arguments.
int ifd_find_pic(const struct ifmedia_t *media, struct pic **out);
void ifd_attach_to_pic(struct pic *p, ifd_t *ifd);
void ifd_detach_from_pic(struct pic *p, bool was_top);

// Of the forwarding-engine interface layer: a PIC's device count changed.
void pic_pfe_change(struct pic *p);
__END_DECLS
