// Text buffers of the screen console: a screen's cells in memory, the
// adapter's text window, and the ring of rows that holds the scroll-back
// history. Every range is clamped to its buffer; the adapter's window is
// only ever touched a word at a time, as the hardware wants.

#include "dev/syscons/syscons.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Keeps two-byte character and attribute cells in flat arrays and offers bounded reads, writes,
// copies and shifts on them. Cell access goes through a buffer that sc_vtb_init set up, and most
// operations quietly do nothing, or return 0, until VTB_VALID is set. Bulk work ends in fill or
// move_cells, which pick word access when a framebuffer is involved. A ring buffer differs only in
// its tail, which sc_vtb_append and sc_vtb_seek advance through sc_vtb_pos.
MALLOC_DEFINE(M_SYSCONS, "syscons", "syscons");

namespace {

bool is_fb(const struct sc_vtb_t *vtb) { return vtb->vtb_type == VTB_FRAMEBUFFER; }

// The attribute is expected already in the high byte and is masked, not shifted: c 0x41 with a
// 0x0700 gives 0x0741. sc_vtb_geta returns it in the same form.
uint16_t cell(int c, int a) { return static_cast<uint16_t>((a & 0xff00) | (c & 0xff)); }

// Word-by-word copy that handles overlap, for buffers one of which may be
// the adapter's memory.
void word_move(uint16_t *to, const uint16_t *from, int count) {
  auto *vt = static_cast<volatile uint16_t *>(to);
  auto *vf = static_cast<const volatile uint16_t *>(from);
  // Copying upwards when the target lies lower, and downwards otherwise, reads each overlapping
  // word before it is overwritten.
  if (to < from) {
    for (int i = 0; i < count; i++) vt[i] = vf[i];
  } else {
    for (int i = count - 1; i >= 0; i--) vt[i] = vf[i];
  }
}

void fill(struct sc_vtb_t *vtb, int at, int count, uint16_t v) {
  uint16_t *p = vtb->vtb_buffer + at;
  if (is_fb(vtb)) {
    auto *vp = static_cast<volatile uint16_t *>(p);
    for (int i = 0; i < count; i++) vp[i] = v;
  } else {
    for (int i = 0; i < count; i++) p[i] = v;
  }
}

void move_cells(struct sc_vtb_t *to_vtb, int to, const struct sc_vtb_t *from_vtb, int from, int count) {
  if (count <= 0) return;
  // One framebuffer side is enough to need word access; memmove may pick any access width. Both
  // paths cope with overlap, which the shifts within one buffer rely on.
  if (is_fb(to_vtb) || is_fb(from_vtb))
    word_move(to_vtb->vtb_buffer + to, from_vtb->vtb_buffer + from, count);
  else
    memmove(to_vtb->vtb_buffer + to, from_vtb->vtb_buffer + from, static_cast<size_t>(count) * 2);
}

bool usable(const struct sc_vtb_t *vtb) { return (vtb->vtb_flags & VTB_VALID) && vtb->vtb_buffer != nullptr; }

}  // namespace

extern "C" void sc_vtb_init(struct sc_vtb_t *vtb, int type, int cols, int rows, void *buf, int wait) {
  vtb->vtb_flags = 0;
  vtb->vtb_type = type;
  vtb->vtb_cols = cols;
  vtb->vtb_rows = rows;
  vtb->vtb_size = cols * rows;
  vtb->vtb_buffer = nullptr;
  vtb->vtb_tail = 0;
  switch (type) {
    case VTB_MEMORY:
    case VTB_RINGBUFFER:
      // Only a missing buffer with a positive size is allocated, and only then is VTB_ALLOCED set,
      // so a caller's own buffer is never freed by sc_vtb_destroy. With wait 0 the allocation can
      // fail; the buffer then stays without VTB_VALID.
      if (buf == nullptr && vtb->vtb_size > 0) {
        buf = malloc(sc_vtb_size(cols, rows), M_SYSCONS, (wait ? M_WAITOK : M_NOWAIT) | M_ZERO);
        if (buf != nullptr) vtb->vtb_flags |= VTB_ALLOCED;
      }
      vtb->vtb_buffer = static_cast<uint16_t *>(buf);
      if (vtb->vtb_buffer != nullptr) vtb->vtb_flags |= VTB_VALID;
      break;
    case VTB_FRAMEBUFFER:
      vtb->vtb_buffer = static_cast<uint16_t *>(buf);
      if (buf != nullptr) vtb->vtb_flags |= VTB_VALID;
      break;
    default:
      break;
  }
}

extern "C" void sc_vtb_destroy(struct sc_vtb_t *vtb) {
  uint16_t *p = vtb->vtb_buffer;
  vtb->vtb_buffer = nullptr;
  // The type and flags are tested before they are reset below. Afterwards the buffer counts as
  // unusable, so a second destroy frees nothing.
  if ((vtb->vtb_type == VTB_MEMORY || vtb->vtb_type == VTB_RINGBUFFER) && p != nullptr &&
      (vtb->vtb_flags & VTB_ALLOCED))
    free(p, M_SYSCONS);
  vtb->vtb_flags = 0;
  vtb->vtb_type = VTB_INVALID;
}

extern "C" size_t sc_vtb_size(int cols, int rows) {
  return static_cast<size_t>(cols) * static_cast<size_t>(rows) * sizeof(uint16_t);
}

extern "C" int sc_vtb_getc(struct sc_vtb_t *vtb, int at) {
  if (!usable(vtb) || at < 0 || at >= vtb->vtb_size) return 0;
  return *static_cast<volatile uint16_t *>(vtb->vtb_buffer + at) & 0x00ff;
}

extern "C" int sc_vtb_geta(struct sc_vtb_t *vtb, int at) {
  if (!usable(vtb) || at < 0 || at >= vtb->vtb_size) return 0;
  return *static_cast<volatile uint16_t *>(vtb->vtb_buffer + at) & 0xff00;
}

extern "C" void sc_vtb_putc(struct sc_vtb_t *vtb, int at, int c, int a) {
  if (!usable(vtb) || at < 0 || at >= vtb->vtb_size) return;
  *static_cast<volatile uint16_t *>(vtb->vtb_buffer + at) = cell(c, a);
}

extern "C" uint16_t *sc_vtb_putchar(struct sc_vtb_t *vtb, uint16_t *p, int c, int a) {
  // A pointer outside the buffer is returned unchanged and nothing is written. After the last cell
  // the result is one past the end, which the next call rejects here.
  if (!usable(vtb) || p < vtb->vtb_buffer || p >= vtb->vtb_buffer + vtb->vtb_size) return p;
  *static_cast<volatile uint16_t *>(p) = cell(c, a);
  return p + 1;
}

// Checks neither the range nor the buffer, so the caller must pass a cell of a usable buffer.
extern "C" uint16_t *sc_vtb_pointer(struct sc_vtb_t *vtb, int at) { return vtb->vtb_buffer + at; }

extern "C" int sc_vtb_pos(struct sc_vtb_t *vtb, int pos, int offset) {
  if (vtb->vtb_size <= 0) return 0;
  // The remainder takes the sign of the dividend, so stepping back needs the correction below:
  // with 2000 cells, position 0 and offset -80 give -80, then 1920.
  int r = (pos + offset) % vtb->vtb_size;
  return r < 0 ? r + vtb->vtb_size : r;
}

extern "C" void sc_vtb_clear(struct sc_vtb_t *vtb, int c, int attr) {
  if (!usable(vtb)) return;
  fill(vtb, 0, vtb->vtb_size, cell(c, attr));
}

extern "C" void sc_vtb_copy(struct sc_vtb_t *vtb1, int from, struct sc_vtb_t *vtb2, int to, int count) {
  if (!usable(vtb1) || !usable(vtb2) || from < 0 || to < 0) return;
  // Subtracting from the size avoids overflow in from + count. A start beyond the end makes count
  // negative, which move_cells ignores.
  if (count > vtb1->vtb_size - from) count = vtb1->vtb_size - from;
  if (count > vtb2->vtb_size - to) count = vtb2->vtb_size - to;
  move_cells(vtb2, to, vtb1, from, count);
}

extern "C" void sc_vtb_append(struct sc_vtb_t *vtb1, int from, struct sc_vtb_t *vtb2, int count) {
  if (!usable(vtb1) || !usable(vtb2) || from < 0 || vtb2->vtb_size <= 0) return;
  if (count > vtb1->vtb_size - from) count = vtb1->vtb_size - from;
  // Each pass fills up to the end of the ring and then wraps. With 2000 cells, tail 1920 and count
  // 200, it copies 80 cells, sets the tail to 0, copies 120 and leaves the tail at 120.
  while (count > 0) {
    int len = vtb2->vtb_size - vtb2->vtb_tail;
    if (len > count) len = count;
    move_cells(vtb2, vtb2->vtb_tail, vtb1, from, len);
    from += len;
    count -= len;
    vtb2->vtb_tail = sc_vtb_pos(vtb2, vtb2->vtb_tail, len);
  }
}

extern "C" void sc_vtb_seek(struct sc_vtb_t *vtb, int pos) { vtb->vtb_tail = sc_vtb_pos(vtb, pos, 0); }

extern "C" void sc_vtb_erase(struct sc_vtb_t *vtb, int at, int count, int c, int attr) {
  if (!usable(vtb) || at < 0 || at >= vtb->vtb_size) return;
  if (count > vtb->vtb_size - at) count = vtb->vtb_size - at;
  if (count > 0) fill(vtb, at, count, cell(c, attr));
}

extern "C" void sc_vtb_move(struct sc_vtb_t *vtb, int from, int to, int count) {
  if (!usable(vtb) || from < 0 || to < 0 || from >= vtb->vtb_size || to >= vtb->vtb_size) return;
  if (count > vtb->vtb_size - from) count = vtb->vtb_size - from;
  if (count > vtb->vtb_size - to) count = vtb->vtb_size - to;
  move_cells(vtb, to, vtb, from, count);
}

extern "C" void sc_vtb_delete(struct sc_vtb_t *vtb, int at, int count, int c, int attr) {
  if (!usable(vtb) || at < 0 || at >= vtb->vtb_size || count <= 0) return;
  int len = vtb->vtb_size - at;
  if (count > len) count = len;
  // The cells after the gap move down before the freed end is filled; filling first would destroy
  // cells still to be moved.
  move_cells(vtb, at, vtb, at + count, len - count);
  fill(vtb, vtb->vtb_size - count, count, cell(c, attr));
}

extern "C" void sc_vtb_ins(struct sc_vtb_t *vtb, int at, int count, int c, int attr) {
  if (!usable(vtb) || at < 0 || at >= vtb->vtb_size || count <= 0) return;
  if (count > vtb->vtb_size - at) count = vtb->vtb_size - at;
  // Cells pushed past the end are lost. With 2000 cells, at 1900 and count 30, 70 cells move to
  // 1930 and the last 30 vanish.
  move_cells(vtb, at + count, vtb, at, vtb->vtb_size - at - count);
  fill(vtb, at, count, cell(c, attr));
}
