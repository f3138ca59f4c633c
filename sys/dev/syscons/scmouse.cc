// The screen console's mouse pointer and cut buffer.
//
// interim: only the cut buffer's sizing and the removal of a screen's cut
// marking are here; the pointer, the gestures, the mouse-control ioctl and
// the sysmouse device are not.

#include "dev/syscons/syscons.h"
#include "sys/malloc.h"
#include "sys/systm.h"

uint8_t *cut_buffer;
int cut_buffer_size;

// A full screen of text takes its cells, a "\r" at the end of every row
// and the terminating NUL.
extern "C" void sc_alloc_cut_buffer(struct scr_stat *scp, int wait) {
  int size = (scp->xsize + 1) * scp->ysize + 1;
  if (cut_buffer != nullptr && cut_buffer_size >= size) return;
  uint8_t *p = cut_buffer;
  cut_buffer = nullptr;
  cut_buffer_size = 0;
  if (p != nullptr) free(p, M_SYSCONS);
  p = static_cast<uint8_t *>(malloc(static_cast<size_t>(size), M_SYSCONS, wait ? M_WAITOK : M_NOWAIT));
  if (p == nullptr) return;
  p[0] = '\0';
  cut_buffer = p;
  cut_buffer_size = size;
}

extern "C" void sc_remove_cutmarking(struct scr_stat *scp) {
  if (scp->mouse_cut_end >= 0) {
    mark_for_update(scp, scp->mouse_cut_start);
    mark_for_update(scp, scp->mouse_cut_end);
  }
  scp->mouse_cut_start = scp->xsize * scp->ysize;
  scp->mouse_cut_end = -1;
  scp->status &= ~SC_MOUSE_CUTTING;
}

extern "C" int sc_inside_cutmark(struct scr_stat *scp, int pos) {
  if (scp->mouse_cut_end < 0) return 0;
  int start = scp->mouse_cut_start < scp->mouse_cut_end ? scp->mouse_cut_start : scp->mouse_cut_end;
  int end = scp->mouse_cut_start < scp->mouse_cut_end ? scp->mouse_cut_end : scp->mouse_cut_start;
  return start <= pos && pos <= end;
}
