// The capture extension header. Readers' decoders frame it by its magic,
// its flags and the big-endian length of the item area; item values of
// the interface types are little-endian as the decoders expect.

#include "net/bpf_ext.h"

#include "sys/libkern.h"

namespace {

uint8_t *item_area(struct bpf_ext *e) { return e->hdr + BPF_EXT_FIXED; }

void add(struct bpf_ext *e, uint8_t type, uint8_t len, const void *value) {
  e->items = gen_thrun_tlv(type, len, value, item_area(e), e->items);
}

uint8_t reported_encap(uint8_t encap) { return encap == 71 || encap == 72 ? 1 : encap; }

}  // namespace

void write_thrun_le(uint8_t *dst, const void *value, uint8_t len) {
  uint32_t v;
  switch (len) {
    case 1: v = *static_cast<const uint8_t *>(value); break;
    case 2: v = *static_cast<const uint16_t *>(value); break;
    case 4: v = *static_cast<const uint32_t *>(value); break;
    default: memcpy(dst, value, len); return;
  }
  for (uint8_t i = 0; i < len; i++) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}

int gen_thrun_tlv(uint8_t type, uint8_t len, const void *value, uint8_t *area, int pos) {
  if (pos + 2 + len > BPF_EXT_ITEMS_MAX) return pos;
  area[pos] = type;
  area[pos + 1] = len;
  if (type >= 3 && type <= 8) write_thrun_le(area + pos + 2, value, len);
  else memcpy(area + pos + 2, value, len);
  return pos + 2 + len;
}

void bpf_ext_begin(struct bpf_ext *e, const ifd_t *ifd, const ifl_t *ifl, int direction) {
  memset(e, 0, sizeof *e);
  e->hdr[0] = 'M';
  e->hdr[1] = 'G';
  e->hdr[2] = 'C';
  e->hdr[3] = static_cast<uint8_t>(direction);
  uint8_t encap = reported_encap(ifd->ifd_encap);
  add(e, BPF_EXT_IFD_ENCAP, 1, &encap);
  if (ifl != nullptr) add(e, BPF_EXT_IFL_ENCAP, 1, &ifl->ifl_encap);
  add(e, BPF_EXT_IFD_INDEX, 2, &ifd->ifd_index);
  if (ifl != nullptr) {
    add(e, BPF_EXT_IFL_INDEX, 4, &ifl->ifl_index);
    if (ifl->ifl_subunit != 0) add(e, BPF_EXT_IFL_UNIT, 4, &ifl->ifl_subunit);
  }
}

void bpf_ext_add_rx(struct bpf_ext *e, const ifd_t *rxifd, const ifl_t *rxifl) {
  add(e, BPF_EXT_RX_IFD_ENCAP, 1, &rxifd->ifd_encap);
  if (rxifl != nullptr) add(e, BPF_EXT_RX_IFL_ENCAP, 1, &rxifl->ifl_encap);
}

uint32_t bpf_ext_finish(struct bpf_ext *e) {
  if (e->items == 0) return BPF_EXT_MAGIC_LEN + 1;
  e->hdr[4] = static_cast<uint8_t>(e->items >> 8);
  e->hdr[5] = static_cast<uint8_t>(e->items);
  e->hdr[3] |= BPF_EXT_F_ITEMS;
  return BPF_EXT_FIXED + static_cast<uint32_t>(e->items);
}
