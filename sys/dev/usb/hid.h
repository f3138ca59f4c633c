#pragma once
// The HID report descriptor parser: the items of a descriptor one by one
// (variable items expanded one field at a time), the size of a report, the
// place of a usage in it and the value of a field. For loadable HID
// drivers; nothing in the kernel calls it.

#include "sys/cdefs.h"
#include "sys/types.h"

enum hid_kind { hid_input = 0, hid_output = 1, hid_feature = 2, hid_collection = 3, hid_endcollection = 4 };

#define HIO_CONST 0x001
#define HIO_VARIABLE 0x002

#define HID_USAGE2(page, usage) (((page) << 16) | (usage))

struct hid_location {
  uint32_t size;   // bits of one field
  uint32_t count;  // fields
  uint32_t pos;    // bit position in the report
};

struct hid_item_rec {
  // Globals.
  int32_t _usage_page;  // shifted left by 16
  int32_t logical_minimum;
  int32_t logical_maximum;
  int32_t physical_minimum;
  int32_t physical_maximum;
  int32_t unit_exponent;
  int32_t unit;
  int32_t report_ID;
  // Locals.
  int32_t usage;
  int32_t usage_minimum;
  int32_t usage_maximum;
  int32_t designator_index;
  int32_t designator_minimum;
  int32_t designator_maximum;
  int32_t string_index;
  int32_t string_minimum;
  int32_t string_maximum;
  int32_t set_delimiter;
  // Non-global.
  int32_t collection;
  int32_t collevel;
  int32_t kind;  // enum hid_kind
  uint32_t flags;
  struct hid_location loc;
  struct hid_item_rec *next;  // the pushed state
};

struct hid_parse_rec;

__BEGIN_DECLS
// A parse of len bytes at d returning the kinds of kindset (bits 1 << kind).
struct hid_parse_rec *hid_start_parse(const void *d, int len, int kindset);
void hid_end_parse(struct hid_parse_rec *s);
// The next item: 1, or 0 at the end of the descriptor.
int hid_get_item(struct hid_parse_rec *s, struct hid_item_rec *h);
void hid_clear_local(struct hid_item_rec *c);
// The bytes of a report of that kind; *id gets its report id (0: none).
int hid_report_size(const void *buf, int len, enum hid_kind k, uint8_t *id);
// The first non-constant item of that kind with that usage: 1 with its
// place and flags, else 0 with a place of size 0.
int hid_locate(const void *desc, int size, uint32_t usage, enum hid_kind k, struct hid_location *loc, uint32_t *flags);
// The signed value of the field at loc.
int32_t hid_get_data(const uint8_t *buf, const struct hid_location *loc);
// 1 when the descriptor starts with a collection of that usage.
int hid_is_collection(const void *desc, int size, uint32_t usage);
__END_DECLS
