// The capture extension header, byte for byte: the items for sent and
// received packets on devices with and without units, the receive items,
// and the 64-byte limit of the item area.

#include "net/bpf_ext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct iface {
  ifd_t d;
  ifl_t l;
  iface() {
    memset(&d, 0, sizeof d);
    memset(&l, 0, sizeof l);
    l.ifl_dev = &d;
  }
};

bytes build(const ifd_t *d, const ifl_t *l, int dir, const ifd_t *rxd = nullptr, const ifl_t *rxl = nullptr) {
  struct bpf_ext e;
  bpf_ext_begin(&e, d, l, dir);
  if (rxd != nullptr) bpf_ext_add_rx(&e, rxd, rxl);
  uint32_t n = bpf_ext_finish(&e);
  return bytes(e.hdr, e.hdr + n);
}

TEST(bpfExt, SentOnADeviceWithoutUnit) {
  iface i;
  i.d.ifd_encap = 0x21;
  i.d.ifd_index = 0x0102;
  bytes want = {'M', 'G', 'C', 0x80, 0, 7, 3, 1, 0x21, 1, 2, 0x02, 0x01};
  EXPECT_EQ(build(&i.d, nullptr, 0), want);
}

TEST(bpfExt, ReceivedOnUnitZero) {
  iface i;
  i.d.ifd_encap = 71;  // reported as 1
  i.d.ifd_index = 9;
  i.l.ifl_encap = 14;
  i.l.ifl_index = 0x0a0b0c0d;
  bytes want = {'M', 'G', 'C', 0x81, 0, 16, 3, 1, 1, 6, 1, 14, 1, 2, 9, 0, 4, 4, 0x0d, 0x0c, 0x0b, 0x0a};
  EXPECT_EQ(build(&i.d, &i.l, 1), want);
}

TEST(bpfExt, UnitNumberAndReceiveItems) {
  iface i, rx;
  i.d.ifd_encap = 72;
  i.d.ifd_index = 3;
  i.l.ifl_encap = 2;
  i.l.ifl_index = 77;
  i.l.ifl_subunit = 0x01020304;
  rx.d.ifd_encap = 0x33;
  rx.l.ifl_encap = 0x44;
  bytes want = {'M', 'G', 'C', 0x81, 0, 28, 3, 1, 1, 6, 1, 2, 1, 2, 3, 0, 4, 4, 77, 0, 0, 0,
                5, 4, 4, 3, 2, 1, 7, 1, 0x33, 8, 1, 0x44};
  EXPECT_EQ(build(&i.d, &i.l, 0x101, &rx.d, &rx.l), want);  // only the low byte of the direction
  // A device found without a unit gives item 7 alone.
  bytes dev_only = build(&i.d, nullptr, 0, &rx.d, nullptr);
  bytes tail(dev_only.end() - 3, dev_only.end());
  EXPECT_EQ(tail, (bytes{7, 1, 0x33}));
  EXPECT_EQ(dev_only[5], 10);
}

// An item that would end beyond 64 bytes is left out; a later, smaller one
// that still fits is kept.
TEST(bpfExt, ItemAreaLimit) {
  uint8_t area[BPF_EXT_ITEMS_MAX + 8];
  memset(area, 0xee, sizeof area);
  uint8_t blob[40] = {};
  int pos = gen_thrun_tlv(2, 40, blob, area, 0);  // 42
  EXPECT_EQ(pos, 42);
  pos = gen_thrun_tlv(2, 19, blob, area, pos);  // 42 + 21 = 63
  EXPECT_EQ(pos, 63);
  uint32_t v = 5;
  EXPECT_EQ(gen_thrun_tlv(4, 4, &v, area, pos), 63);  // would end at 69
  EXPECT_EQ(area[63], 0xee);
  pos = gen_thrun_tlv(2, 19, blob, area, 42);
  pos = gen_thrun_tlv(9, 0, nullptr, area, pos);  // even an empty item needs 2 bytes: 65
  EXPECT_EQ(pos, 63);
  EXPECT_EQ(gen_thrun_tlv(9, 0, nullptr, area, 62), 64);  // ends exactly at 64
}

TEST(bpfExt, LittleEndianOnlyForInterfaceTypes) {
  uint8_t area[16];
  uint16_t h = 0x1234;
  gen_thrun_tlv(1, 2, &h, area, 0);  // device index: copied as it lies in memory
  uint8_t native[2];
  memcpy(native, &h, 2);
  EXPECT_EQ(area[2], native[0]);
  EXPECT_EQ(area[3], native[1]);
  gen_thrun_tlv(3, 2, &h, area, 0);
  EXPECT_EQ(area[2], 0x34);
  EXPECT_EQ(area[3], 0x12);
  uint8_t three[3] = {1, 2, 3};
  gen_thrun_tlv(5, 3, three, area, 0);  // an odd length: a plain copy
  EXPECT_EQ(area[2], 1);
  EXPECT_EQ(area[4], 3);
}

}  // namespace
