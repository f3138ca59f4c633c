#pragma once
// The 802 address filter lists of the link layers: per device (or, by
// device kind, per unit) the hardware addresses and address prefixes that
// its receive filter must pass, kept as a bit trie of reference-counted
// entries, and the request a device's multicast-filter method takes when
// the list changes.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct ifl;

// Kinds of an entry. I802FF_SA, I802FF_DEVICE, I802FF_FLAGS and
// I802FF_USER are marks set and cleared by their owners instead of counted
// references; 0x10 marks an entry replicated from the master engine.
#define I802FF_BCAST 0x01
#define I802FF_MCAST 0x02
#define I802FF_SA 0x04
#define I802FF_REPLICATED 0x10
#define I802FF_DEVICE 0x20
#define I802FF_FLAGS 0x40
#define I802FF_USER 0x80
#define I802FF_MARKS 0xE4
#define I802_OWNER_MASK I802FF_MARKS

// Summary bits of a list.
#define I802FS_ALL 0x01         // a zero-length prefix passes everything
#define I802FS_ALL_GROUP 0x02   // the 1-bit group prefix passes every group address
#define I802FS_UCAST_PREFIX 0x04

struct i802_fnode;

struct i802_filter {
  struct i802_fnode *if8_parent;
  uint16_t if8_refs;   // references of callers that set no mark
  int16_t if8_index;   // the hardware slot; -1: none
  uint8_t if8_flags;
  uint8_t if8_bits;    // prefix length
  uint8_t if8_bytes;   // whole bytes of the prefix
  uint8_t if8_mask;    // mask of its last partial byte
  uint8_t if8_addr[6]; // masked to the prefix
  void *if8_state;     // replicated state
};

typedef void i802_subs_update_t(struct i802_filter *from, struct i802_filter *to);

struct i802_filter_list {
  struct i802_fnode *i8l_root;
  i802_subs_update_t *i8l_subs_update;
  uint16_t i8l_ucast;         // 48-bit individual addresses
  uint16_t i8l_ucast_prefix;  // shorter individual prefixes
  uint16_t i8l_group;         // 48-bit group addresses, broadcast included
  uint16_t i8l_group_prefix;  // shorter group prefixes
  uint16_t i8l_device;        // entries marked I802FF_DEVICE
  uint16_t i8l_summary;
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct i802_filter_list) == 20);
#endif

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
// A new list: the broadcast address and the device's own address (NULL:
// all zeros), waiting for memory when `wait` is set. 0, EINVAL for a group
// address, ENOMEM.
[[nodiscard]] int i802_filter_init(void *list, const uint8_t *mac, int wait);
// Adds a prefix of `bits` (above 48: 48). `kinds` carries the marks to set
// (EEXIST when one is set already) and the entry's other kind bits.
// *changed is 1 when no shorter entry covers the new one; *entry is the new
// entry, NULL when an existing one was reused. `replicated`, on a backup
// engine, is the int16_t slot the master chose: an existing entry then only
// reports in it 1 when it carries that slot, else 0, and takes no reference.
[[nodiscard]] int i802_filter_add(void *list, uint16_t bits, const uint8_t *mac, int kinds, int wait, bool *changed,
                                  void **entry, void *replicated);
// Drops a reference, or clears the marks in `kinds` (all four marks force
// the removal). ENOENT when no such entry (or mark) exists. When the entry
// leaves, *slot is its hardware slot (sign-extended), *entry its replicated
// state and *changed 1 unless a shorter entry covers it.
[[nodiscard]] int i802_filter_remove(void *list, uint16_t bits, const uint8_t *mac, int kinds, bool *changed,
                                     uint32_t *slot, void **entry);
void i802_filter_free(void *list);
// Adds (op 1) or removes (op 3) a pattern of `bits` in a unit's 802 filter
// list (units that keep a list of their own, and IRB units); the device's
// mfilter operation hears of it only when the list changed, and a refused
// add takes the entry out again, logged under `who` unless that is NULL.
int ifl_802_filter_update(struct ifd *ifd, struct ifl *ifl, int op, uint16_t bits, const uint8_t *mac,
                          const char *who);
// Copies an entry; replicated state moves to the copy through the list's hook.
void i802_filter_copy(void *list, struct i802_filter *entry, struct i802_filter *dst);
void i802_filter_update_substruct(struct i802_filter *from, struct i802_filter *to);
void i802_filter_set_subs_update(void *list, i802_subs_update_t *fn);

// The entry of exactly this prefix, or NULL.
struct i802_filter *i802_filter_lookup(void *list, uint16_t bits, const uint8_t *mac);
// Calls fn for each entry in trie order; the first non-zero result stops
// the walk and is returned. fn may not change the list.
int i802_filter_walk(void *list, int (*fn)(void *arg, struct i802_filter *entry), void *arg);
uint32_t i802_filter_entries(void *list);
__END_DECLS

// ---- MAC filter objects of units ----
// A unit's MAC filter as the filtering products keep it: an 802 filter
// list whose entries the engines program under a 16-bit filter index.
__BEGIN_DECLS
void *i802_mac_filter_alloc(void);  // waits for its memory
void i802_mac_filter_free(void *filter);
// Calls fn for each entry in trie order with its index (negative: not
// programmed); the first non-zero result stops the walk and is returned.
int i802_mac_filter_walk(void *filter, int (*fn)(void *arg, const uint8_t *addr, int16_t *index), void *arg);
__END_DECLS
