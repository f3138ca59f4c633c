// The walk over a 16-bit card's CIS: tuple chains in attribute and common
// memory joined by long links and the multi-function link table, and the
// parser that turns the tuples into the card record (version strings, ids,
// functions and their configuration-table entries).

#include "dev/pccard/pccard_cis.h"

#include "dev/pccard/card_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Visits a card's tuples one at a time and hands them to a callback, starting in attribute memory
// and moving to the next linked chain when one ends. pccard_scan_cis_window drives the walk over
// whatever memory the window's map call supplies, and pccard_scan_cis runs it over a bus resource.
// One pccard_tuple is reused for the whole walk, so a callback reads it through the
// pccard_tuple_read functions during the call and must not keep the pointer. The result is 0 at
// the end of the last chain, 1 when the callback stops the walk and -1 when the first mapping
// fails.
int pccard_cis_debug = 0;
SYSCTL_DECL(_hw_pccard);
TUNABLE_INT("hw.pccard.cis_debug", &pccard_cis_debug);
SYSCTL_INT(_hw_pccard, OID_AUTO, cis_debug, CTLFLAG_RW, &pccard_cis_debug, 0, "pccard CIS debug");

// The do/while wrapper makes this one statement, which the unbraced if/else around the null tuple
// messages needs.
#define DPRINTF(...)                         \
  do {                                       \
    if (pccard_cis_debug) printf(__VA_ARGS__); \
  } while (0)

namespace {

// A table of n entries must have length 5 * n + 1, and a length byte is at most 255, so n can't
// pass 50.
constexpr int kMfcEntries = 51;
constexpr int kNullsShown = 10;

uint8_t window_byte(uintptr_t memh, uint32_t size, uint32_t off) {
  return off < size ? *reinterpret_cast<volatile uint8_t *>(memh + off) : 0;
}

// Scales tuple units to window bytes: unit 5 is byte 10 in attribute memory and byte 5 in common
// memory.
uint8_t tuple_code_byte(const pccard_tuple *t, uint32_t tuple_units) {
  return window_byte(t->memh, t->size, static_cast<uint32_t>(t->mult) * tuple_units);
}

void dump_tuple(const pccard_tuple *t) {
  if (!pccard_cis_debug) return;
  printf(" %02x %02x", t->code, t->length);
  for (int i = 0; i < t->length; i++) {
    printf(" %02x", pccard_tuple_read_1(t, i));
    // Code and length take two places on the first row, so 14 body bytes fill it and later rows
    // hold 16. A length such as 14 or 30 has just ended its row here, and the test after the loop
    // then omits the second newline.
    if (i % 16 == 13) printf("\n");
  }
  if (t->length % 16 != 14) printf("\n");
}

// One entry of the multi-function link table, or the pending long link.
struct cis_link {
  int common;
  uint32_t addr;
};

// Maps the start of a linked chain and checks its link target; true when
// the chain may be walked from behind the target.
bool enter_linked_chain(pccard_cis_window *w, pccard_tuple *t, const cis_link &link) {
  if (w->map(w, link.common ? PCCARD_CIS_COMMON : PCCARD_CIS_ATTR, link.addr) != 0) return false;
  // Each map call may move the handle and change the size, so the tuple must take both afresh
  // before any read.
  t->memt = w->memt;
  t->memh = w->memh;
  t->size = w->size;
  t->mult = link.common ? 1 : 2;
  t->ptr = 0;
  DPRINTF("cis mem map %x\n", static_cast<u_int>(w->memh));
  int code = tuple_code_byte(t, 0);
  if (code != CISTPL_LINKTARGET) {
    DPRINTF("CISTPL_LINKTARGET expected, code %02x observed\n", code);
    return false;
  }
  t->length = tuple_code_byte(t, 1);
  if (t->length < 3) {
    DPRINTF("CISTPL_LINKTARGET too short %d\n", t->length);
    return false;
  }
  uint8_t c = pccard_tuple_read_1(t, 0), i = pccard_tuple_read_1(t, 1), s = pccard_tuple_read_1(t, 2);
  if (c != 'C' || i != 'I' || s != 'S') {
    DPRINTF("CISTPL_LINKTARGET magic %02x%02x%02x incorrect\n", c, i, s);
    return false;
  }
  // Steps over the link target itself, which the callback therefore doesn't see; with length 3 the
  // walk starts at unit 5.
  t->ptr += 2 + static_cast<uint32_t>(t->length);
  return true;
}

void checksum_tuple(const pccard_tuple *t) {
  if (t->length < 5) {
    DPRINTF("CISTPL_CHECKSUM too short %d\n", t->length);
    return;
  }
  // The offset is signed: 0xFFF0 means -16, so the summed range may begin before this tuple. The
  // address is kept in 64 bits so that a negative result is caught below instead of wrapping.
  const int16_t offset = static_cast<int16_t>(pccard_tuple_read_2(t, 0));
  const uint32_t length = pccard_tuple_read_2(t, 2);
  const uint8_t cksum = pccard_tuple_read_1(t, 4);
  const int64_t addr = static_cast<int64_t>(t->ptr) + offset;
  DPRINTF("CISTPL_CHECKSUM addr=%lx len=%lx cksum=%x", static_cast<u_long>(addr), static_cast<u_long>(length),
          cksum);
  // The range must lie in the window as the bytes are read, every
  // multiplier'th byte from the address on.
  const int64_t last = addr + static_cast<int64_t>(t->mult) * (length == 0 ? 0 : length - 1);
  if (addr < 0 || addr >= PCCARD_CIS_SIZE || addr + length >= PCCARD_CIS_SIZE || last >= t->size) {
    DPRINTF(" skipped, too distant\n");
    return;
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i++)
    sum += window_byte(t->memh, t->size, static_cast<uint32_t>(addr) + static_cast<uint32_t>(t->mult) * i);
  // Only the low byte of the sum counts. A mismatch is reported but doesn't stop the walk or hold
  // the tuple back from the callback.
  if ((sum & 0xFF) != cksum) {
    DPRINTF(" failed sum=%x\n", sum);
    printf("CIS checksum failed\n");
  } else {
    DPRINTF(" ok\n");
  }
}

// Reads the multi-function link table; false when the tuple is malformed
// (the callback is then not called).
bool read_mfc(const pccard_tuple *t, cis_link *mfc, int *count) {
  if (t->length < 1) {
    DPRINTF("CISTPL_LONGLINK_MFC too short %d\n", t->length);
    return false;
  }
  if ((t->length - 1) % 5 != 0) {
    DPRINTF("CISTPL_LONGLINK_MFC bogus length %d\n", t->length);
    return false;
  }
  int n = pccard_tuple_read_1(t, 0);
  DPRINTF("CISTPL_LONGLINK_MFC %d", n);
  // The count byte must agree with the length: 2 entries need 11 bytes, one for the count and five
  // for each entry. All checks come before the first store, so a rejected table leaves the
  // previous one in force.
  if (t->length != 5 * n + 1) {
    DPRINTF(" bogus length %d\n", t->length);
    return false;
  }
  for (int i = 0; i < n && i < kMfcEntries; i++) {
    mfc[i].common = pccard_tuple_read_1(t, 1 + 5 * i) == 1;
    mfc[i].addr = pccard_tuple_read_4(t, 1 + 5 * i + 1);
    DPRINTF(" %s:%lx", mfc[i].common ? "common" : "attr", static_cast<u_long>(mfc[i].addr));
  }
  DPRINTF("\n");
  *count = n;
  return true;
}

}  // namespace

extern "C" {

// Skips the code and length bytes. The index is checked against the window but not against the
// tuple's length, so callers must test the length first.
uint8_t pccard_tuple_read_1(const pccard_tuple *t, int idx) {
  if (idx < 0) return 0;
  return tuple_code_byte(t, t->ptr + 2 + static_cast<uint32_t>(idx));
}
uint32_t pccard_tuple_read_n(const pccard_tuple *t, int n, int idx) {
  uint32_t v = 0;
  // Builds a little-endian value from the highest byte down: bytes 34 12 give 0x1234. A width of 0
  // gives 0, which the parser uses for absent fields.
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | pccard_tuple_read_1(t, idx + i);
  return v;
}
uint16_t pccard_tuple_read_2(const pccard_tuple *t, int idx) {
  return static_cast<uint16_t>(pccard_tuple_read_n(t, 2, idx));
}
uint32_t pccard_tuple_read_4(const pccard_tuple *t, int idx) { return pccard_tuple_read_n(t, 4, idx); }

int pccard_scan_cis_window(pccard_cis_window *w, pccard_scan_t fct, void *arg) {
  if (w->map(w, PCCARD_CIS_ATTR, 0) != 0) {
    printf("can't alloc memory to read attributes\n");
    return -1;
  }
  pccard_tuple t{};
  t.memt = w->memt;
  t.memh = w->memh;
  t.size = w->size;
  t.mult = 2;
  t.ptr = 0;
  DPRINTF("cis mem map 0x%x (resource: 0x%lx)\n", static_cast<u_int>(t.memh), static_cast<u_long>(t.memh));

  // An implied long link to common memory 0 is pending at the start.
  bool link_pending = true;
  cis_link link{1, 0};
  cis_link mfc[kMfcEntries];
  int mfc_count = 0, mfc_index = 0;
  int nulls = 0;
  int ret = 0;
  DPRINTF("CIS tuple chain:\n");

  for (;;) {
    // One chain.
    for (;;) {
      const uint32_t off = static_cast<uint32_t>(t.mult) * t.ptr;
      // Both the code byte and the length byte behind it must be readable. In attribute memory
      // unit 2031 (byte 4062) is still below the limit of 4063, while unit 2032 is cut off.
      bool truncated = off >= PCCARD_CIS_LIMIT || off + static_cast<uint32_t>(t.mult) >= t.size;
      if (!truncated) {
        t.code = tuple_code_byte(&t, t.ptr);
        t.length = 0;
        if (t.code != CISTPL_NULL && t.code != CISTPL_END) {
          t.length = tuple_code_byte(&t, t.ptr + 1);
          // Card data must not steer reads past the window.
          const uint32_t body_end = static_cast<uint32_t>(t.mult) * (t.ptr + 2 + static_cast<uint32_t>(t.length));
          // The test is on the last body byte, as the odd byte after it isn't needed: with
          // multiplier 2, unit 0 and length 3, that byte is at 8, so 9 bytes are enough.
          truncated = t.length > 0 && body_end - static_cast<uint32_t>(t.mult) + 1 > t.size;
        }
      }
      if (truncated) {
        printf("CIS is too long -- truncating\n");
        // Posing as an end tuple lets the callback finish the chain normally, and links already
        // found are still followed.
        t.code = CISTPL_END;
        t.length = 0;
      }
      if (t.code == CISTPL_NULL) {
        if (nulls < kNullsShown) DPRINTF("CISTPL_NONE\n 00\n");
        else if (nulls == kNullsShown) DPRINTF("TOO MANY CIS_NONE\n");
        nulls++;
        if (fct(&t, arg) != 0) {
          ret = 1;
          goto done;
        }
        // Null tuples have no length byte, so they advance by one unit.
        t.ptr++;
        continue;
      }
      if (t.code == CISTPL_END) {
        DPRINTF("CISTPL_END\n ff\n");
        if (fct(&t, arg) != 0) {
          ret = 1;
          goto done;
        }
        t.ptr++;
        break;
      }
      bool call = true;
      switch (t.code) {
        case CISTPL_LONGLINK_A:
        case CISTPL_LONGLINK_C:
          if (t.length < 4) {
            DPRINTF("CISTPL_LONGLINK_%s too short %d\n", link.common ? "C" : "A", t.length);
            break;
          }
          // A later long link in the same chain replaces an earlier one, as there is room for one
          // pending link.
          link_pending = true;
          link.common = t.code == CISTPL_LONGLINK_C;
          link.addr = pccard_tuple_read_4(&t, 0);
          DPRINTF("CISTPL_LONGLINK_%s %lx\n", link.common ? "C" : "A", static_cast<u_long>(link.addr));
          break;
        case CISTPL_NO_LINK:
          // This also cancels the implied link to common memory.
          link_pending = false;
          DPRINTF("CISTPL_NO_LINK\n");
          break;
        case CISTPL_CHECKSUM:
          checksum_tuple(&t);
          break;
        case CISTPL_LONGLINK_MFC:
          call = read_mfc(&t, mfc, &mfc_count);
          if (call) mfc_index = 0;
          break;
        default:
          break;
      }
      if (call && fct(&t, arg) != 0) {
        ret = 1;
        goto done;
      }
      dump_tuple(&t);
      t.ptr += 2 + static_cast<uint32_t>(t.length);
    }

    // The next chain: the pending long link, then the multi-function table.
    for (;;) {
      cis_link next;
      if (link_pending) {
        next = link;
        // Cleared before the attempt, so a link that can't be entered isn't tried again and the
        // loop moves on to the table.
        link_pending = false;
      } else if (mfc_index < mfc_count) {
        next = mfc[mfc_index++];
      } else {
        goto done;
      }
      if (enter_linked_chain(w, &t, next)) break;
    }
  }
done:
  if (w->release != nullptr) w->release(w);
  return ret;
}

// The bus form: the window is a 4 KiB memory resource of the card's device
// that the controller points at attribute or common memory.
namespace {
// w must stay the first member: the map and release callbacks cast its address back to the whole
// bus_window.
struct bus_window {
  pccard_cis_window w;
  device_t bus, dev;
  rman_resource *res;
  int rid;
};

int bus_window_map(pccard_cis_window *w, int kind, uint32_t cardaddr) {
  auto *bw = reinterpret_cast<bus_window *>(w);
  // The resource is allocated on the first map and reused for later chains; only its memory kind
  // and card offset change.
  if (bw->res == nullptr) {
    bw->rid = 0;
    bw->res = bus_alloc_resource(bw->dev, SYS_RES_MEMORY, &bw->rid, 0, ~0u, PCCARD_CIS_SIZE,
                                 RF_ACTIVE | rman_make_alignment_flags(64 * 1024));
    if (bw->res == nullptr) return ENOMEM;
  }
  CARD_SET_RES_FLAGS(bw->bus, bw->dev, SYS_RES_MEMORY, bw->rid,
                     kind == PCCARD_CIS_ATTR ? 1u : 0u);
  uint32_t delta = 0;
  int err = CARD_SET_MEMORY_OFFSET(bw->bus, bw->dev, bw->rid, cardaddr, &delta);
  if (err != 0) return err;
  w->memt = rman_get_bustag(bw->res);
  // The wanted address may lie delta bytes into the mapping: with a delta of 0x200, memh moves up
  // by 0x200 and 0xE00 bytes remain readable.
  w->memh = rman_get_bushandle(bw->res) + delta;
  w->size = PCCARD_CIS_SIZE - delta;
  return 0;
}

void bus_window_release(pccard_cis_window *w) {
  auto *bw = reinterpret_cast<bus_window *>(w);
  if (bw->res != nullptr) bus_release_resource(bw->dev, SYS_RES_MEMORY, bw->rid, bw->res);
  bw->res = nullptr;
}
}  // namespace

int pccard_scan_cis(device_t bus, device_t dev, pccard_scan_t fct, void *arg) {
  // Zeroing leaves res null, which tells the first map call to allocate.
  bus_window bw{};
  bw.w.map = bus_window_map;
  bw.w.release = bus_window_release;
  bw.bus = bus;
  bw.dev = dev;
  return pccard_scan_cis_window(&bw.w, fct, arg);
}

}  // extern "C"
