#pragma once
// The PIC table: one record per interface card that the forwarding-engine
// layer announced, by FPC slot and PIC number, counting the devices on it.

#include "platform/qrv_prodinfo.h"  // qrv_router_max_fpc_slots
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"


#define PIC_PER_FPC 4

// pic_flags
#define PIC_ONLINE 0x1
#define PIC_HAS_DEVICES 0x2

struct pfe_peer;
struct pic_request;
struct rts_ifstate;

// A PIC record, zeroed when the table hands it out. The interface layer
// keeps the device counts and bit 0x2 of the flags; the forwarding side
// fills the rest when it creates the record for a PIC request.
struct pic {
  uint16_t pic_slot;    // FPC slot
  uint16_t pic_num;     // PIC number 0-3
  uint16_t pic_id;      // PIC type id
  uint16_t pic_flags;
  uint16_t pic_value;   // copied from the request at add
  uint16_t pic_ndevs;   // devices attached to the PIC
  uint16_t pic_ntop;    // of those, devices without controller
  struct rts_ifstate *pic_ifs;  // the PIC's replication record
  uint8_t *pic_index_map;       // caddel PICs: 512-byte bit string
  struct pfe_peer *pic_pfe_peer;  // the PIC-class peer connected for it
  uint8_t *pic_indexstr;          // per-type index string
  uint8_t pic_mode;
  void *pic_context;  // channel context, or the options of a services PIC
  const struct pic_context_entry *pic_port_contexts;  // ended by a null context
  int (*pic_config)(int op, struct pic *p, const struct pic_request *req);  // 2 change, 3 delete
  int (*pic_pointchange)(struct pic *p, const struct pic_request *req);
  uint32_t pic_word;
};
#define PIC_RECORD_MIN sizeof(struct pic)  // what pic_alloc hands out at least

// One per-type context of a PIC, installed from outside the kernel.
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
