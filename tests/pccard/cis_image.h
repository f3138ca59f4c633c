#pragma once
// Card memory images for the CIS tests: attribute memory holds one tuple
// byte on each even address, common memory one on every address; the walk
// sees them through a window of exactly the bytes the image has from the
// mapped card address on, so that a read past it is a sanitizer report.

#include <cstdint>
#include <vector>

#include "dev/pccard/pccard_cis.h"

namespace cis_image {

using bytes = std::vector<uint8_t>;

struct card_memory {
  bytes attr = bytes(0x10000, 0xFF);    // as the card's address space
  bytes common = bytes(0x10000, 0xFF);
  int maps = 0;
  bool refuse = false;
  std::vector<uint8_t> window;  // the bytes the walk may read now

  // Tuple bytes at attribute card address `addr` (even bytes only).
  void put_attr(uint32_t addr, const bytes &tuples) {
    for (size_t i = 0; i < tuples.size(); i++) attr[addr + 2 * i] = tuples[i];
  }
  void put_common(uint32_t addr, const bytes &tuples) {
    for (size_t i = 0; i < tuples.size(); i++) common[addr + i] = tuples[i];
  }
};

struct image_window {
  pccard_cis_window w{};
  card_memory *mem;
  explicit image_window(card_memory *m) : mem(m) {
    w.map = map;
    w.release = nullptr;
  }
  static int map(pccard_cis_window *w, int kind, uint32_t cardaddr) {
    auto *iw = reinterpret_cast<image_window *>(w);
    card_memory *m = iw->mem;
    m->maps++;
    if (m->refuse) return 12;
    const bytes &src = kind == PCCARD_CIS_ATTR ? m->attr : m->common;
    if (cardaddr >= src.size()) return 22;
    size_t n = src.size() - cardaddr;
    if (n > PCCARD_CIS_SIZE) n = PCCARD_CIS_SIZE;
    m->window.assign(src.begin() + cardaddr, src.begin() + cardaddr + n);
    m->window.shrink_to_fit();
    w->memt = 0;
    w->memh = reinterpret_cast<uintptr_t>(m->window.data());
    w->size = static_cast<uint32_t>(n);
    return 0;
  }
};

}  // namespace cis_image
