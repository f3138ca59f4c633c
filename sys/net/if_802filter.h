#pragma once
// The 802 address filter lists of the link layers: per unit (or device)
// the hardware addresses, each with a mask length in bits, that its
// receive filter must pass, and the request a device's multicast-filter
// method takes when the list changes.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct ifl;

#define I802_FILTER_MAX 64

// Flag bits of an entry: 0x01 kept across index changes, 0x02 group
// address, 0x04 SA owner, 0x10 marked for removal, 0x20 unit-address owner,
// 0x80 list owner (given with 0x04). Owner bits: I802_OWNER_MASK.
#define I802_OWNER_MASK 0xE4
struct i802_filter {
  uint8_t if8_addr[6];
  uint16_t if8_bits;
  uint32_t if8_refs;   // references of callers without owner flags
  int16_t if8_index;   // the engine's filter index; negative: not programmed
  uint8_t if8_flags;
};

struct i802_filter_list {
  uint32_t i8l_count;
  struct i802_filter i8l_entries[I802_FILTER_MAX];
};

// What a device's mfilter method is given: op 1 add or 3 delete, the mask
// length, the address, the entry's filter index (all ones: the device
// chooses one and writes it back) and the unit, and on deletes the word
// the list reported when the entry left it.
struct ifd_mfilter_req {
  int ifmf_op;
  uint16_t ifmf_bits;
  uint8_t ifmf_addr[6];
  uint32_t ifmf_index;
  struct ifl *ifmf_ifl;
  uint32_t ifmf_removal;
};

__BEGIN_DECLS
// `flags` are owner flags: an add with none counts a reference, one with
// owner flags sets them (EEXIST when all are set already); a remove with
// none drops a reference, one with owner flags clears them, and the entry
// leaves the list when it has neither references nor flags of 0xE5 left.
// *changed tells whether the list itself changed (a first add, a last
// remove). `arg` of an add, when given, is an int16_t filter index asked
// for: on return 1 when the entry found already carries it, else 0. A
// remove reports the entry's filter index (sign-extended).
[[nodiscard]] int i802_filter_add(void *list, uint16_t bits, const uint8_t *addr, int flags, int count,
                                  bool *changed, void **entry, void *arg);
[[nodiscard]] int i802_filter_remove(void *list, uint16_t bits, const uint8_t *addr, int flags, bool *changed,
                                     uint32_t *index, void **entry);
__END_DECLS

// ---- MAC filter objects of units ----
// A unit's MAC filter as the filtering products keep it: an 802 filter
// list whose entries the engines program under a 16-bit filter index.
// interim: the link layer's MAC filter trees are not built; the stand-ins
// of if_802filter_cfg89d_interim.cc keep a plain list.
__BEGIN_DECLS
void *i802_mac_filter_alloc(void);  // waits for its memory
void i802_mac_filter_free(void *filter);
// Readies a new filter for the device's own MAC (NULL: none), waiting for
// memory when `wait` is set: 0, or an errno.
int i802_filter_init(void *filter, const uint8_t *own_mac, int wait);
// Calls fn for each entry in address order with its index (negative: not
// programmed); the first non-zero result stops the walk and is returned.
int i802_mac_filter_walk(void *filter, int (*fn)(void *arg, const uint8_t *addr, int16_t *index), void *arg);
__END_DECLS
