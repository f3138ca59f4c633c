#pragma once
// MAC filter tables of Ethernet devices and units: one key added to or
// removed from a unit's 802 filter with the device told, a unit's MAC
// replaced, a filter brought in line with a received SA or EA list, the
// lists sized and written from a filter, and the debug dumps.

#include "net/if_802filter.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// The device routine a change is handed to: (unit, request, the new or
// re-indexed entry or NULL) -> errno.
typedef int filter_cb_t(ifl_t *ifl, struct ifd_mfilter_req *req, struct i802_filter *entry);

// SA list: a count and the addresses, three host-order 16-bit words each.
struct filter_sa_list {
  uint32_t count;
  uint16_t mac[][3];
};
#define FILTER_SA_BLOCK_LEN(n) (8u + 6u * (n))

// EA list: the group-1 then the group-2 entries.
struct filter_ea_entry {
  uint8_t plen;
  uint8_t pad;
  int16_t index;
  uint16_t mac[3];
};
static_assert(sizeof(struct filter_ea_entry) == 10);
struct filter_ea_list {
  uint16_t count1, count2;
  struct filter_ea_entry e[];
};
#define FILTER_EA_BLOCK_LEN(n) (12u + 10u * (n))

__BEGIN_DECLS
int filter_mod(void *tree, int op, int owner_flags, const uint8_t *key, int key_bits, int16_t index,
               filter_cb_t *cb, ifl_t *ifl);
int filter_ifl_cb(ifl_t *ifl, struct ifd_mfilter_req *req, struct i802_filter *entry);
void filter_ifl_mac_update(const uint8_t *mac, ifl_t *ifl);

uint32_t filter_sa_cntlen(void *tree, uint32_t *count);
uint32_t filter_ea_cntlen(void *tree, uint16_t *count1, uint16_t *count2);
void filter_tlv_sa_putblk(void *tree, struct filter_sa_list *blk);
void filter_tlv_ea_putblk(void *tree, struct filter_ea_list *blk, uint32_t group2_at);
int filter_sa_proc(void *tree, const struct filter_sa_list *list, filter_cb_t *cb, ifl_t *ifl);
int filter_ea_proc(void *tree, const struct filter_ea_list *list, filter_cb_t *cb, ifl_t *ifl);

void filter_free(void *tree, void (*fn)(struct i802_filter *entry));
void filter_dump(void *tree, int to_log);
// The debug sysctls' work: 0, or ENOENT / EINVAL.
int filter_dump_ifl_index(uint32_t ifl_index);
void filter_dump_ifd_index(uint32_t ifd_index);
__END_DECLS
