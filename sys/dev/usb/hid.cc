// The HID report descriptor parser. Items are read in the short form (a
// prefix byte with size, type and tag) or the long form (0xFE); main items
// return input, output and feature fields and collections, global items
// change the state that push and pop save, local items name the usages of
// the next main item.

#include "dev/usb/hid.h"

#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr int kMaxUsages = 100;
// The most fields a variable item expands to: no report is longer than a
// control transfer's 65535 bytes, so more 1-bit fields than that never
// describe one (a count of 0x80-0xff in one byte reads as negative, that
// is about four thousand million).
constexpr uint32_t kMaxFields = 65535 * 8;

}  // namespace

struct hid_parse_rec {
  const uint8_t *start;
  const uint8_t *end;
  const uint8_t *p;
  struct hid_item_rec cur;
  int32_t usages[kMaxUsages];
  int nu;
  int minset;
  int multi;     // the field of a variable item being returned next
  int multimax;  // its fields, 0 when no item is being expanded
  int kindset;
};

extern "C" {

void hid_clear_local(struct hid_item_rec *c) {
  c->usage = 0;
  c->usage_minimum = 0;
  c->usage_maximum = 0;
  c->designator_index = 0;
  c->designator_minimum = 0;
  c->designator_maximum = 0;
  c->string_index = 0;
  c->string_minimum = 0;
  c->string_maximum = 0;
  c->set_delimiter = 0;
}

struct hid_parse_rec *hid_start_parse(const void *d, int len, int kindset) {
  auto *s = static_cast<struct hid_parse_rec *>(malloc(sizeof(struct hid_parse_rec), M_TEMP, M_WAITOK | M_ZERO));
  s->start = s->p = static_cast<const uint8_t *>(d);
  s->end = s->start + len;
  s->kindset = kindset;
  return s;
}

void hid_end_parse(struct hid_parse_rec *s) {
  while (s->cur.next != nullptr) {
    struct hid_item_rec *hi = s->cur.next->next;
    free(s->cur.next, M_TEMP);
    s->cur.next = hi;
  }
  free(s, M_TEMP);
}

int hid_get_item(struct hid_parse_rec *s, struct hid_item_rec *h) {
  struct hid_item_rec *c = &s->cur;
  for (;;) {
    if (s->multimax != 0) {
      if (s->multi < s->multimax) {
        // One field of the variable item: its own usage, or the last one
        // given when the item has more fields than usages. With none
        // collected there is no entry to take: the field keeps the usage
        // it has.
        if (s->nu > 0) c->usage = s->usages[s->multi < s->nu - 1 ? s->multi : s->nu - 1];
        s->multi++;
        *h = *c;
        h->next = nullptr;
        c->loc.pos += c->loc.size;
        return 1;
      }
      c->loc.count = static_cast<uint32_t>(s->multimax);
      s->multimax = 0;
      s->nu = 0;
      hid_clear_local(c);
    }
    if (s->p >= s->end) return 0;

    int bSize, bType, bTag;
    const uint8_t *data;
    uint8_t b = *s->p++;
    if (b == 0xfe) {
      // A long item: a 16-bit data length and a tag, then the data.
      if (s->end - s->p < 3) return 0;
      bSize = s->p[0] | s->p[1] << 8;
      bTag = s->p[2];
      s->p += 3;
      data = s->p;
      bType = 0xff;
    } else {
      bSize = b & 3;
      if (bSize == 3) bSize = 4;
      bType = (b >> 2) & 3;
      bTag = (b >> 4) & 0xf;
      data = s->p;
    }
    // Data that runs past the end of the descriptor ends the parse.
    if (s->end - s->p < bSize) return 0;
    s->p += bSize;

    int32_t dval;
    switch (bSize) {
      case 0: dval = 0; break;
      case 1: dval = static_cast<int8_t>(data[0]); break;
      case 2: dval = static_cast<int16_t>(data[0] | data[1] << 8); break;
      case 4: dval = static_cast<int32_t>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24); break;
      default:
        printf("BAD LENGTH %d\n", bSize);
        continue;
    }

    switch (bType) {
      case 0:  // main
        switch (bTag) {
          case 8:   // input
          case 9:   // output
          case 11:  // feature
          {
            const int kind = bTag == 8 ? hid_input : bTag == 9 ? hid_output : hid_feature;
            if (!(s->kindset & (1 << kind))) continue;
            c->kind = kind;
            c->flags = static_cast<uint32_t>(dval);
            if (c->flags & HIO_VARIABLE) {
              s->multimax = static_cast<int>(c->loc.count < kMaxFields ? c->loc.count : kMaxFields);
              s->multi = 0;
              c->loc.count = 1;
              if (s->minset) {
                // Usages minimum..maximum, counted up to 99; the values
                // past those fall in turn on the last entry, uncounted, so
                // a wide range leaves its maximum there without stepping
                // through it.
                int64_t i = c->usage_minimum;
                for (; i <= c->usage_maximum && s->nu < kMaxUsages - 1; i++) s->usages[s->nu++] = static_cast<int32_t>(i);
                if (i <= c->usage_maximum) s->usages[kMaxUsages - 1] = c->usage_maximum;
                s->minset = 0;
              }
              // No fields: the item is done at once, and the report count
              // stays 0 for the next item rather than the 1 set above.
              if (s->multimax == 0) {
                c->loc.count = 0;
                s->nu = 0;
                hid_clear_local(c);
              }
              continue;
            }
            *h = *c;
            h->next = nullptr;
            c->loc.pos += c->loc.size * c->loc.count;
            hid_clear_local(c);
            s->minset = 0;
            return 1;
          }
          case 10:  // collection
            c->kind = hid_collection;
            c->collection = dval;
            c->collevel++;
            *h = *c;
            h->next = nullptr;
            hid_clear_local(c);
            s->nu = 0;
            return 1;
          case 12:  // end collection
            c->kind = hid_endcollection;
            c->collevel--;
            *h = *c;
            h->next = nullptr;
            hid_clear_local(c);
            s->nu = 0;
            return 1;
          default:
            printf("Main bTag=%d\n", bTag);
            break;
        }
        break;
      case 1:  // global
        switch (bTag) {
          case 0: c->_usage_page = static_cast<int32_t>(static_cast<uint32_t>(dval) << 16); break;
          case 1: c->logical_minimum = dval; break;
          case 2: c->logical_maximum = dval; break;
          case 3: c->physical_minimum = dval; break;
          case 4: c->physical_maximum = dval; break;
          case 5: c->unit_exponent = dval; break;
          case 6: c->unit = dval; break;
          case 7: c->loc.size = static_cast<uint32_t>(dval); break;
          case 8: c->report_ID = dval; break;
          case 9: c->loc.count = static_cast<uint32_t>(dval); break;
          case 10: {  // push
            auto *hi = static_cast<struct hid_item_rec *>(malloc(sizeof(struct hid_item_rec), M_TEMP, M_WAITOK));
            *hi = *c;
            c->next = hi;
            break;
          }
          case 11:  // pop
            if (c->next != nullptr) {
              struct hid_item_rec *hi = c->next;
              const uint32_t pos = c->loc.pos;
              *c = *hi;
              c->loc.pos = pos;
              free(hi, M_TEMP);
            }
            break;
          default:
            printf("Global bTag=%d\n", bTag);
            break;
        }
        break;
      case 2: {  // local
        // A usage of one or two bytes is within the current usage page.
        int32_t usage = dval;
        if (bSize == 1) usage = c->_usage_page | (dval & 0xff);
        else if (bSize == 2) usage = c->_usage_page | (dval & 0xffff);
        switch (bTag) {
          case 0:
            c->usage = usage;
            if (s->nu < kMaxUsages) s->usages[s->nu++] = usage;
            break;
          case 1:
            s->minset = 1;
            c->usage_minimum = usage;
            break;
          case 2: c->usage_maximum = usage; break;
          case 3: c->designator_index = dval; break;
          case 4: c->designator_minimum = dval; break;
          case 5: c->designator_maximum = dval; break;
          case 7: c->string_index = dval; break;
          case 8: c->string_minimum = dval; break;
          case 9: c->string_maximum = dval; break;
          case 10: c->set_delimiter = dval; break;
          default:
            printf("Local bTag=%d\n", bTag);
            break;
        }
        break;
      }
      default:
        printf("default bType=%d\n", bType);
        break;
    }
  }
}

int hid_report_size(const void *buf, int len, enum hid_kind k, uint8_t *idp) {
  struct hid_parse_rec *s = hid_start_parse(buf, len, 1 << k);
  struct hid_item_rec h;
  int id = 0;
  uint32_t lo = 0, hi = 0;
  bool first = true;
  while (hid_get_item(s, &h)) {
    if (h.report_ID != 0 && id == 0) id = h.report_ID;
    if (h.kind == k && h.report_ID == id) {
      if (first) {
        lo = h.loc.pos;
        first = false;
      }
      hi = h.loc.pos + h.loc.size * h.loc.count;
    }
  }
  hid_end_parse(s);
  uint32_t size = hi - lo;
  if (id != 0) {
    size += 8;
    *idp = static_cast<uint8_t>(id);
  } else {
    *idp = 0;
  }
  return static_cast<int>((size + 7) / 8);
}

int hid_locate(const void *desc, int size, uint32_t u, enum hid_kind k, struct hid_location *loc, uint32_t *flags) {
  struct hid_parse_rec *s = hid_start_parse(desc, size, 1 << k);
  struct hid_item_rec h;
  while (hid_get_item(s, &h)) {
    if (h.kind == k && !(h.flags & HIO_CONST) && static_cast<uint32_t>(h.usage) == u) {
      if (loc != nullptr) *loc = h.loc;
      if (flags != nullptr) *flags = h.flags;
      hid_end_parse(s);
      return 1;
    }
  }
  hid_end_parse(s);
  if (loc != nullptr) loc->size = 0;
  return 0;
}

int32_t hid_get_data(const uint8_t *buf, const struct hid_location *loc) {
  const uint32_t hpos = loc->pos, hsize = loc->size;
  if (hsize == 0) return 0;
  const uint32_t s = hpos / 8, e = (hpos + hsize + 7) / 8;
  uint64_t data = 0;
  for (uint32_t i = s; i < e && i - s < 8; i++) data |= static_cast<uint64_t>(buf[i]) << (8 * (i - s));
  data >>= hpos % 8;
  if (hsize >= 32) return static_cast<int32_t>(static_cast<uint32_t>(data));
  data &= (uint64_t{1} << hsize) - 1;
  if (data & (uint64_t{1} << (hsize - 1))) data |= ~((uint64_t{1} << hsize) - 1);  // sign extension
  return static_cast<int32_t>(static_cast<uint32_t>(data));
}

int hid_is_collection(const void *desc, int size, uint32_t usage) {
  struct hid_parse_rec *s = hid_start_parse(desc, size, 0);
  struct hid_item_rec h;
  int found = hid_get_item(s, &h) && h.kind == hid_collection && static_cast<uint32_t>(h.usage) == usage;
  hid_end_parse(s);
  return found;
}

}  // extern "C"
