// Interface option records: ATM circuits and options, Ethernet and MAC
// filters, TDM links, LACP, LLC2, multiservice, OTN, device and aggregate
// options, the info elements and link-level options that carry them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "idl/ifopt_agg_idl.h"
#include "idl/ifopt_atm_idl.h"
#include "idl/ifopt_autoconf_idl.h"
#include "idl/ifopt_demux_idl.h"
#include "idl/ifopt_dev_idl.h"
#include "idl/ifopt_eth_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "idl/ifopt_llc2_idl.h"
#include "idl/ifopt_ms_idl.h"
#include "idl/ifopt_otn_idl.h"
#include "idl/ifopt_tcc_idl.h"
#include "idl/ifopt_tdm_idl.h"
#include "idl/link_idl.h"
#include "idl/rts_idl.h"
#include "idl_test_util.h"
#include "msg_test_util.h"

using namespace idltest;

namespace {

// Field header and value of a TLV field, padded to 4.
bytes F(uint32_t number, const bytes &value) {
  // The length word holds the size before padding, so a 5-byte value announces 5 but takes up 16
  // bytes with its 8-byte header. Tests that add up sizes therefore count 12 bytes for a value of
  // 1 to 4 bytes and 8 for an empty one.
  bytes b = W({number, static_cast<uint32_t>(value.size())}) + value;
  while (b.size() % 4) b.push_back(0);
  return b;
}

// A run of n copies of one field.
bytes run(uint32_t number, const bytes &value, int n) {
  bytes b;
  for (int i = 0; i < n; i++) b = b + F(number, value);
  return b;
}

// With zero bytes throughout, list and data pointers are null and their counts zero, so encoding a
// record made here yields its fixed part alone.
bytes zeros_of(const idl_record *r) { return bytes(r->size, 0); }

// --- whole-record sizes ---------------------------------------------------------

struct sized {
  // Descriptor of the record, then the lengths expected from a maskless TLV encoding and from an
  // IDR encoding of its zeroed image.
  const idl_record *r;
  size_t tlv, idr;
};

// A zeroed record encoded without a mask writes every field.
void check_sizes(const std::vector<sized> &table) {
  for (auto &s : table) {
    SCOPED_TRACE(s.r->name);
    bytes rec = zeros_of(s.r);
    // The null mask makes zero values go out too. For vci_range that means two 16-bit fields of 8
    // + 4 bytes, 24 in TLV, while IDR packs the same two into 4.
    EXPECT_EQ(tlv(s.r, rec.data(), nullptr).size(), s.tlv);
    EXPECT_EQ(idr(s.r, rec.data()).size(), s.idr);
  }
}

// Fixed records: an IDR input one byte short of the encoding is refused.
void check_idr_short(const std::vector<const idl_record *> &recs) {
  for (auto *r : recs) {
    SCOPED_TRACE(r->name);
    // A zeroed record keeps variable parts empty, so the loop also serves records with lists: what
    // is cut short there is the last byte of the count or of a fixed field.
    bytes rec = zeros_of(r);
    bytes e = idr(r, rec.data());
    bytes out(r->size);
    tracker t;
    // Taking end() - 1 requires a non-empty encoding. That holds for list records as well, because
    // IDR writes the count even when it is zero: an empty ge_safilter still takes 4 bytes, and 3
    // of them must be refused.
    EXPECT_EQ(idr_decode(r, out.data(), bytes(e.begin(), e.end() - 1), &t), -1) << e.size() - 1;
    EXPECT_EQ(idr_decode(r, out.data(), e, &t), static_cast<int32_t>(e.size()));
  }
}

// --- ATM circuits -----------------------------------------------------------------

TEST(AtmCircuit, Sizes) {
  // A scalar costs 12 bytes in TLV and a nested record 8 plus its contents. For vpci_info that
  // gives 120 + 80 + 44 + 44 + 8 * 68 + 32 = 864, against 152 in IDR, which has no field headers.
  check_sizes({
      {&idl_desc_vpci_shape_1, 6 * 12, 20},
      {&idl_desc_vpci_oam_1, 3 * 12, 4},
      {&idl_desc_vpci_cos, 5 * 12, 4 + 8},
      {&idl_desc_vci_range, 24, 4},
      {&idl_desc_red_profile, 7 * 12, 8},
      {&idl_desc_atm_mpt_repl_info, 36, 8},
      // ten scalars, three nested records, eight queues and the range
      {&idl_desc_vpci_info, 10 * 12 + (8 + 72) + (8 + 36) + (8 + 36) + 8 * (8 + 60) + (8 + 24), 152},
  });
  check_idr_short({&idl_desc_vpci_info, &idl_desc_vpci_shape_1, &idl_desc_vpci_cos,
                   &idl_desc_red_profile, &idl_desc_atm_mpt_repl_info});
  // The offsets follow from the part sizes: 24 bytes of scalars, 20 of shaping, 4 and 4 for the
  // two small records, 8 queues of 12 bytes, then the 4-byte range ending at 152. The IDR image
  // has the same length, and the layout test below relies on the two agreeing offset for offset.
  EXPECT_EQ(sizeof(vpci_info), 152u);
  EXPECT_EQ(offsetof(vpci_info, shape), 24u);
  EXPECT_EQ(offsetof(vpci_info, oam), 44u);
  EXPECT_EQ(offsetof(vpci_info, keepalive), 48u);
  EXPECT_EQ(offsetof(vpci_info, cos), 52u);
  EXPECT_EQ(offsetof(vpci_info, vcis), 148u);
}

TEST(AtmCircuit, IdrLayout) {
  // Starting from zero matters twice: the padding checks expect zero on the wire, and the final
  // memcmp compares padding bytes of v as well as its fields.
  vpci_info v = zeroed<vpci_info>();
  v.flags = 0x20;
  v.vci = 0x1234;
  v.mtu = 0xA1A2A3A4;
  v.shape.rate = 7;
  v.shape.shape_class = 2;
  v.oam.period = 900;
  v.keepalive.interval = 10;
  v.cos[7].limit = 0x77;
  v.vcis.second = 0x55;
  bytes e = idr(&idl_desc_vpci_info, &v);
  ASSERT_EQ(e.size(), 152u);
  EXPECT_EQ(half_at(e, 0), 0x20u);
  EXPECT_EQ(half_at(e, 8), 0x1234u);
  EXPECT_EQ(half_at(e, 10), 0u) << "padding";
  EXPECT_EQ(word_at(e, 12), 0xA1A2A3A4u);
  // The shaping record starts at 24, so its rate is at 24 + 4 and its class byte at 24 + 17 = 41.
  // Two bytes of padding then complete its 20 bytes.
  EXPECT_EQ(word_at(e, 28), 7u);
  EXPECT_EQ(e[41], 2);
  EXPECT_EQ(half_at(e, 42), 0u) << "padding of the shaping record";
  EXPECT_EQ(half_at(e, 44), 900u);
  EXPECT_EQ(half_at(e, 48), 10u);
  // Queues start at 52 and take 12 bytes each, with the limit 8 bytes in: the last queue's limit
  // is at 52 + 84 + 8 = 144, right before the range at 148.
  EXPECT_EQ(word_at(e, 52 + 7 * 12 + 8), 0x77u);
  EXPECT_EQ(half_at(e, 150), 0x55u);
  // Left uninitialised on purpose of the comparison below: memcmp can match only if the decoder
  // writes the whole struct, padding included, and not just the values it finds.
  vpci_info back;
  tracker t;
  ASSERT_EQ(idr_decode(&idl_desc_vpci_info, &back, e, &t), 152);
  EXPECT_EQ(memcmp(&back, &v, sizeof v), 0);
}

// The queue run of a circuit: longer runs fill eight queues and step over
// the rest, shorter ones leave zeros; the range follows either way.
TEST(AtmCircuit, QueueRuns) {
  // Value of one field 14: a nested queue record holding nothing but its weight, so the other four
  // queue fields are absent.
  auto queue = [](uint32_t tag) { return F(4, W({tag})); };
  // No queue, too few, an exact fit and two too many. The tags 100, 101 and so on show which input
  // element ended up in which slot.
  for (int n : {0, 3, 8, 10}) {
    SCOPED_TRACE(n);
    bytes in = F(1, B({0x20, 0}));
    for (int i = 0; i < n; i++) in = in + F(14, queue(100 + i));
    in = in + F(15, F(2, B({9, 0})));
    tracker t;
    vpci_info v;
    vpci_info_mask m;
    // The return value has to equal the whole input even for ten queues: the two surplus ones
    // count as consumed although they are not stored.
    ASSERT_EQ(tlv_decode(&idl_desc_vpci_info, &v, &m, in, &t), static_cast<int32_t>(in.size()));
    // With three queues sent, slots 0 to 2 hold 100, 101 and 102 and the others 0. With ten sent,
    // tags 108 and 109 appear nowhere.
    for (int i = 0; i < 8; i++) EXPECT_EQ(v.cos[i].weight, i < n ? 100u + i : 0u) << i;
    EXPECT_EQ(v.vcis.first, 0u) << "only the second bound was sent";
    EXPECT_EQ(v.vcis.second, 9u);
    EXPECT_EQ(v.flags, 0x20u);
  }
  // Every queue is written, numbered 14, in order, even when zero.
  vpci_info z = zeroed<vpci_info>();
  // Marking one queue with a non-zero byte shows that position in the run, and not a number inside
  // the element, carries the array index.
  z.cos[2].queue = 5;
  bytes e = tlv(&idl_desc_vpci_info, &z, nullptr);
  // Everything written ahead of the queues: ten scalars and the three nested records, 288 bytes.
  // Eight steps of 68 then lead to 832, where field 15 has to start.
  size_t at = 10 * 12 + 80 + 44 + 44;
  for (int i = 0; i < 8; i++, at += 68) {
    EXPECT_EQ(word_at(e, at), 14u) << i;
    EXPECT_EQ(word_at(e, at + 4), 60u) << i;
    // The queue byte lies behind two headers, 8 bytes for field 14 and 8 for the first field
    // inside it, hence offset 16.
    EXPECT_EQ(e[at + 16], i == 2 ? 5 : 0) << i;
  }
  EXPECT_EQ(word_at(e, at), 15u);
}

TEST(AtmCircuit, MalformedValues) {
  // A nested record has to use up its field exactly. In the first case the inner field takes 12 of
  // the 16 bytes announced, and the 4 left over are too few for another header, so the whole
  // decode fails with -1.
  struct {
    const char *what;
    const idl_record *r;
    bytes in;
  } cases[] = {
      {"queue not filling its field", &idl_desc_vpci_info, F(14, F(4, W({1})) + W({0}))},
      {"a u32 of 3 bytes in a queue", &idl_desc_vpci_info, F(14, F(4, B({1, 2, 3})))},
      {"a u16 bound of 1 byte", &idl_desc_vci_range, F(1, B({1}))},
      {"shaping class in a nested record of 0 bytes", &idl_desc_vpci_info, F(11, F(6, {}))},
      {"a u32 of 2 bytes", &idl_desc_atm_mpt_repl_info, F(3, B({1, 2}))},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Record and mask buffers are sized from the descriptor, size for the memory image and map for
    // the presence mask, so one loop can serve different record types.
    bytes rec(c.r->size);
    bytes mask(c.r->map);
    tracker t;
    EXPECT_EQ(tlv_decode(c.r, rec.data(), mask.data(), c.in, &t), -1);
  }
}

// The circuit description and the replication record as link options.
TEST(AtmCircuit, LinkOptions) {
  sdl_info s = zeroed<sdl_info>();
  s.type = 11;
  s.u.vpci_info.vpi = 3;
  s.u.vpci_info.cos[0].limit = 1;
  bytes e = idr(&idl_desc_sdl_info, &s);
  // The first 12 bytes are a header: the word at 4 gives the length of the member alone, the word
  // at 8 the option type, and the member starts at 12.
  ASSERT_EQ(e.size(), 12u + 152u);
  EXPECT_EQ(word_at(e, 4), 152u);
  EXPECT_EQ(word_at(e, 8), 11u);
  sdl_info back;
  tracker t;
  ASSERT_EQ(idr_decode(&idl_desc_sdl_info, &back, e, &t), static_cast<int32_t>(e.size()));
  EXPECT_EQ(back.u.vpci_info.vpi, 3u);
  EXPECT_EQ(back.u.vpci_info.cos[0].limit, 1u);

  // The members share the storage of a union, so the record is cleared before it changes type.
  // Bytes left from the circuit could otherwise turn up in fields 1 and 2, which are expected to
  // be zero.
  s = zeroed<sdl_info>();
  s.type = 18;
  s.u.atm_mpt_repl_info.ifindex = 0x01020304;
  e = tlv(&idl_desc_sdl_info, &s, nullptr);
  // Member length 36 is three fields of 12 bytes; the 12-byte header in front of them is not
  // counted, just as in IDR.
  EXPECT_EQ(hex(e), hex(W({0, 36, 18}) + F(1, B({0, 0})) + F(2, B({0, 0})) + F(3, W({0x01020304}))));
}

// --- whole records of every family -------------------------------------------

struct family {
  // An array of descriptor pointers with its length, which lets the loops below visit records
  // without naming them.
  const idl_record *const *recs;
  uint32_t n;
};
// Both the one-byte-short test and the harness test at the end walk this table, so a new family is
// covered by them once it has a row here.
const family families[] = {
    {idl_family_ifopt_atm, idl_family_ifopt_atm_count},
    {idl_family_ifopt_tcc, idl_family_ifopt_tcc_count},
    {idl_family_ifopt_autoconf, idl_family_ifopt_autoconf_count},
    {idl_family_ifopt_tdm, idl_family_ifopt_tdm_count},
    {idl_family_ifopt_demux, idl_family_ifopt_demux_count},
    {idl_family_ifopt_eth, idl_family_ifopt_eth_count},
    {idl_family_ifopt_lacp, idl_family_ifopt_lacp_count},
    {idl_family_ifopt_llc2, idl_family_ifopt_llc2_count},
    {idl_family_ifopt_ms, idl_family_ifopt_ms_count},
    {idl_family_ifopt_otn, idl_family_ifopt_otn_count},
    {idl_family_ifopt_dev, idl_family_ifopt_dev_count},
    {idl_family_ifopt_agg, idl_family_ifopt_agg_count},
};

TEST(IfOptions, SizesOfFullyPresentRecords) {
  // Larger entries can be checked from smaller ones. In atm_options, 256 entries of 8 + 24 bytes
  // plus two scalars make 8216, and 4 + 256 * 4 makes 1028 in IDR. An empty list such as
  // aos_red_list costs nothing in TLV, but IDR still writes its 4-byte count.
  check_sizes({
      {&idl_desc_atm_options, 8216, 1028},
      {&idl_desc_vpi, 24, 4},
      {&idl_desc_if_pfe_atm_options, 24, 4},
      {&idl_desc_atm_crmode, 12, 4},
      {&idl_desc_aos_ioctl_data, 12, 8},
      {&idl_desc_aos_red_list, 0, 4},
      {&idl_desc_tcc_ether_info, 56, 16},
      {&idl_desc_if_pfe_autoconf_vlan_options, 1368, 196},
      {&idl_desc_if_pfe_autoconf_svlan_options, 2392, 324},
      {&idl_desc_if_pfe_autoconf_ifd_options, 3776, 520},
      {&idl_desc_if_pfe_autoconf_ifl_options, 8 + 12, 8},
      {&idl_desc_if_pfe_ce_options, 84, 24},
      {&idl_desc_demux_inetprefixes, 664, 132},
      {&idl_desc_demux_inet6prefixes, 24 + 16 * (8 + 8 + 48 + 12), 324},
      {&idl_desc_if_pfe_ds0_options, 16 * 12, 20},
      {&idl_desc_if_pfe_ds1_options, 288, 32},
      {&idl_desc_if_pfe_ds3_options, 26 * 12, 28},
      {&idl_desc_if_pfe_e3_options, 23 * 12, 24},
      {&idl_desc_if_pfe_ge_options, 336, 60},
      {&idl_desc_ether_filter, 48, 12},
      {&idl_desc_ge_eafilter, 24, 8},
      {&idl_desc_ge_safilter, 0, 4},
      {&idl_desc_lacp_aggr_options, 192, 44},
      {&idl_desc_lacp_port_options, 396, 72},
      {&idl_desc_lacp_aggr_lp_switch, 856, 176},
      {&idl_desc_if_llc2_options, 7240, 2880},
      {&idl_desc_llc2_redundancy_group, 704, 284},
      {&idl_desc_llc2_track, 424, 200},
      {&idl_desc_llc2_track_dlsw, 228, 68},
      {&idl_desc_password_msg, 152, 136},
      {&idl_desc_if_pfe_multiservice_options, 404, 196},
      {&idl_desc_if_pfe_otn_options, 2176, 564},
      {&idl_desc_if_pfe_otn_trig, 1584, 288},
      {&idl_desc_if_pfe_otn_tti, 192, 128},
      {&idl_desc_if_pfe_otn_aps_info, 192, 16},
      {&idl_desc_if_pfe_otn_apsg_config, 92, 40},
      {&idl_desc_if_pfe_options, 244, 40},
      {&idl_desc_if_pfe_l_options, 12 + 8 + 96, 20},
      {&idl_desc_ae_opt, 48, 16},
      {&idl_desc_agg_opt, 48, 16},
      {&idl_desc_agg_parent_options, 56, 20},
      {&idl_desc_agg_child_options, 12, 4},
      {&idl_desc_if_pfe_container_options, 12, 4},
      {&idl_desc_if_pfe_ae_options, 8 * 12 + 8 + 40, 40},
      {&idl_desc_sdl_ae_lacp_opt, 8 + 48 + 8 + 396, 16 + 72},
  });
  // The memory images that travel as link-level options and blocks.
  EXPECT_EQ(sizeof(tcc_ether_info), 16u);
  // Both structs are 15 bytes in memory while their IDR encoding is padded to 16. Code that uses
  // the memory image as an option must work with 15, not with the wire size.
  EXPECT_EQ(sizeof(agg_opt), 15u);
  EXPECT_EQ(sizeof(ae_opt), 15u);
  EXPECT_EQ(sizeof(sdl_ae_lacp_opt), 88u);
  // The 15-byte part in front is followed by one byte of padding, which puts the LACP part at 16;
  // its 72 bytes bring the struct to 88.
  EXPECT_EQ(offsetof(sdl_ae_lacp_opt, lacp), 16u);
  EXPECT_EQ(sizeof(atm_mpt_repl_info), 8u);
  EXPECT_EQ(sizeof(if_pfe_ce_options), 24u);
}

TEST(IfOptions, SizesWithVariableParts) {
  // In TLV an address costs 24 bytes: the list field's header, the inner header, and 6 bytes
  // padded to 8. IDR writes the count 3 and then 8 bytes per address, of which the last two are
  // padding.
  static ether_addr three[3] = {{{1, 2, 3, 4, 5, 6}}, {{7}}, {{8}}};
  ge_safilter sa = {three, 3};
  EXPECT_EQ(tlv(&idl_desc_ge_safilter, &sa, nullptr).size(), 72u);
  bytes e = idr(&idl_desc_ge_safilter, &sa);
  EXPECT_EQ(hex(e), hex(W({3}) + B({1, 2, 3, 4, 5, 6, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0})));

  static ether_filter two[2] = {};
  // Beyond the two 16-bit fields, a filter adds 8 + 48 bytes in TLV and 12 in IDR. Trying both one
  // and two filters pins the cost per element and not just a total.
  for (uint32_t k : {1u, 2u}) {
    ge_eafilter ea = {1, 2, two, k};
    EXPECT_EQ(tlv(&idl_desc_ge_eafilter, &ea, nullptr).size(), 24u + 56 * k);
    EXPECT_EQ(idr(&idl_desc_ge_eafilter, &ea).size(), 8u + 12 * k);
  }

  static uint8_t name[5] = {'g', 'e', '-', '0', 0};
  if_pfe_demux_options d = zeroed<if_pfe_demux_options>();
  d.ifd_name = name;
  d.ifd_name_len = 5;
  d.unit = 0x0A0B0C0D;
  d.inet.count = 0x1122;
  e = idr(&idl_desc_if_pfe_demux_options, &d);
  // The name shifts what follows: its length word and 5 bytes end at 9, padding brings the unit to
  // 12, and the two prefix lists take 132 and 324 bytes from 16 on, which makes 472.
  ASSERT_EQ(e.size(), 472u);
  EXPECT_EQ(word_at(e, 0), 5u);
  EXPECT_EQ(e[9], 0) << "padding after the name";
  EXPECT_EQ(word_at(e, 12), 0x0A0B0C0Du);
  EXPECT_EQ(half_at(e, 18), 0x1122u) << "the IPv4 list starts at 16";

  static uint8_t five[5] = {1, 2, 3, 4, 5};
  // Run once without data and once with a length that is not a multiple of 4, since the offset of
  // everything behind the data depends on it.
  for (uint32_t l : {0u, 5u}) {
    SCOPED_TRACE(l);
    if_pfe_multiservice_options m = zeroed<if_pfe_multiservice_options>();
    m.data = l ? five : nullptr;
    m.data_len = l;
    m.password.len = 0x31;
    m.tnp_addr5 = 0x05060708;
    EXPECT_EQ(tlv(&idl_desc_if_pfe_multiservice_options, &m, nullptr).size(), l ? 412u : 404u);
    e = idr(&idl_desc_if_pfe_multiservice_options, &m);
    // Start of the text record, which follows the data directly. No data leaves it at 40; 5 bytes
    // from 40 on are padded to 48. The TLV size grows by the same 8 bytes, from 404 to 412.
    uint32_t p = l ? 48 : 40;
    ASSERT_EQ(e.size(), p + 156);
    EXPECT_EQ(word_at(e, p), 0x31u) << "the text record at P";
    EXPECT_EQ(word_at(e, p + 152), 0x05060708u);
    if (l) EXPECT_EQ(hex(bytes(e.begin() + 40, e.begin() + 48)), hex(B({1, 2, 3, 4, 5, 0, 0, 0})));
  }

  static uint8_t blob[3] = {9, 8, 7};
  // The pointer is set but the length is 0, and the length decides: TLV writes a header with no
  // value, and IDR writes a zero count followed by the next field, without reading the blob.
  if_pfe_autoconf_ifl_options ifl = {blob, 0, 0x44};
  EXPECT_EQ(hex(tlv(&idl_desc_if_pfe_autoconf_ifl_options, &ifl, nullptr)), hex(W({1, 0}) + F(2, B({0x44}))));
  EXPECT_EQ(hex(idr(&idl_desc_if_pfe_autoconf_ifl_options, &ifl)), hex(W({0}) + B({0x44, 0, 0, 0})));
  // Padding depends on the field that follows. Here that is a single byte, so 0x44 comes right
  // after the 3 data bytes, and the total of 8 needs no filling at all.
  ifl.data_len = 3;
  EXPECT_EQ(hex(idr(&idl_desc_if_pfe_autoconf_ifl_options, &ifl)), hex(W({3}) + B({9, 8, 7, 0x44})));
}

// Every record, fixed or with empty variable parts: an IDR input one byte
// short of the encoding is refused, the whole one accepted.
TEST(IfOptions, IdrInputsOneByteShort) {
  for (auto &f : families)
    for (uint32_t i = 0; i < f.n; i++) check_idr_short({f.recs[i]});
}

// Fixed IDR images: offsets and padding that the layouts fix.
TEST(IfOptions, IdrOffsets) {
  // The byte at 18 needs one byte of padding before the table of 16-bit values at 20. The table
  // takes 32 bytes, so field 17 starts at 52.
  if_pfe_ge_options ge = zeroed<if_pfe_ge_options>();
  ge.o15 = 0x15;
  ge.tpids.tpid[0] = 0xA8;
  ge.o17 = 0x1717;
  ge.o24 = 0x24;
  bytes e = idr(&idl_desc_if_pfe_ge_options, &ge);
  EXPECT_EQ(e[18], 0x15);
  EXPECT_EQ(e[19], 0);
  EXPECT_EQ(e[20], 0xA8);
  EXPECT_EQ(half_at(e, 52), 0x1717u);
  EXPECT_EQ(e[58], 0x24);

  ether_filter ef = {0xEF, 0x0203, {{1, 2, 3, 4, 5, 6}}};
  EXPECT_EQ(hex(idr(&idl_desc_ether_filter, &ef)), hex(B({0xEF, 0, 3, 2, 1, 2, 3, 4, 5, 6, 0, 0})));

  if_pfe_otn_options *otn = new if_pfe_otn_options();
  // Setting the whole struct to 0xFF, padding included, exposes an encoder that copies padding
  // from memory: the positions listed must come out as 0 while the value bytes next to them stay
  // 0xFF.
  memset(otn, 0xFF, sizeof *otn);
  e = idr(&idl_desc_if_pfe_otn_options, otn);
  ASSERT_EQ(e.size(), 564u);
  for (size_t at : {6u + 8, 7u + 8, 430u, 431u, 562u, 563u}) EXPECT_EQ(e[at], 0) << at;
  EXPECT_EQ(e[432], 0xFF) << "the identifiers at 432";
  EXPECT_EQ(e[429], 0xFF);
  delete otn;

  agg_parent_options ap = zeroed<agg_parent_options>();
  // The 64-bit value sits at 12, a multiple of 4 but not of 8, with its low word first. Aligning
  // it to 8 instead would move it to 16 and lengthen the 20-byte record.
  ap.o4 = 0x0506070801020304ull;
  ap.protect = 1;
  e = idr(&idl_desc_agg_parent_options, &ap);
  EXPECT_EQ(e[9], 1);
  EXPECT_EQ(word_at(e, 12), 0x01020304u);
  EXPECT_EQ(word_at(e, 16), 0x05060708u);

  if_pfe_l_options lo = zeroed<if_pfe_l_options>();
  lo.flags = 0xFFFF;
  // Setting the first and last of the eight 16-bit values fixes both ends of the run: v1 at 4 is
  // the low half of the second word, v8 at 4 + 14 = 18 the high half of the fifth.
  lo.rewrite.v1 = 0x0101;
  lo.rewrite.v8 = 0x0808;
  EXPECT_EQ(hex(idr(&idl_desc_if_pfe_l_options, &lo)), hex(W({0xFFFF, 0x0101}) + W({0, 0, 0x08080000})));

  llc2_track_dlsw_dest dd = {{1, 2, 3, 4, 5, 6}, 0x99};
  EXPECT_EQ(hex(idr(&idl_desc_llc2_track_dlsw_dest, &dd)), hex(B({1, 2, 3, 4, 5, 6, 0, 0}) + W({0x99})));

  if_llc2_options *llc = new if_llc2_options();
  memset(llc, 0, sizeof *llc);
  // Groups start at 40 and take 284 bytes each. Inside a group the track part is at 20, the MAC
  // pairs are at 220 with 12 bytes per pair, and the last word is at 280. The values set here lie
  // in different groups, so a wrong stride shows as well as a wrong offset.
  llc->groups[3].o1 = 0x33;
  llc->groups[9].macs[4].second[5] = 0x95;
  llc->groups[9].o8 = 0x98;
  llc->groups[2].track.intfs[1].value = 0x21;
  e = idr(&idl_desc_if_llc2_options, llc);
  ASSERT_EQ(e.size(), 2880u);
  EXPECT_EQ(word_at(e, 40 + 284 * 3), 0x33u);
  EXPECT_EQ(e[40 + 284 * 9 + 220 + 12 * 4 + 11], 0x95);
  EXPECT_EQ(word_at(e, 40 + 284 * 9 + 280), 0x98u);
  // Within the track part the peers take 68 bytes, and an interface entry is a 60-byte name plus
  // its value, so the value of the second entry is at 68 + 64 + 60.
  EXPECT_EQ(word_at(e, 40 + 284 * 2 + 20 + 68 + 64 + 60), 0x21u);
  delete llc;

  // Bytes show up as the high end of a word here: 0x44000000 is wrr.v4 at byte 31 and 0x66000000
  // is remap.to[1] at byte 39, while w3 of the second bucket is the sixth word, at 20.
  if_pfe_options po = zeroed<if_pfe_options>();
  po.bucket2.w3 = 0x23;
  po.wrr.v4 = 0x44;
  po.flags = 0x55;
  po.remap.to[1] = 0x66;
  EXPECT_EQ(hex(idr(&idl_desc_if_pfe_options, &po)),
            hex(W({0, 0, 0, 0, 0, 0x23, 0, 0x44000000, 0x55, 0x66000000})));
}

// The numbers of the records numbered out of memory order: the encoder
// writes memory order; the decoder takes any order.
std::vector<uint32_t> top_numbers(const bytes &e) {
  // Hops from header to header, rounding the length up to 4 as F does: a length of 5 advances by 8
  // + 8. Nested fields are not entered, and a tail shorter than a header ends the walk. The input
  // has to be well formed, as lengths are not checked.
  std::vector<uint32_t> n;
  for (size_t p = 0; p + 8 <= e.size();) {
    n.push_back(word_at(e, p));
    p += 8 + (word_at(e, p + 4) + 3) / 4 * 4;
  }
  return n;
}

bytes ascending(const bytes &e) {
  std::vector<std::pair<uint32_t, bytes>> fields;
  for (size_t p = 0; p + 8 <= e.size();) {
    size_t len = 8 + (word_at(e, p + 4) + 3) / 4 * 4;
    fields.push_back({word_at(e, p), bytes(e.begin() + p, e.begin() + p + len)});
    p += len;
  }
  // Whole fields move, with header, value and padding together. The sort has to be stable because
  // elements of an array share one number, and their order is what gives them their index.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  bytes out;
  for (auto &f : fields) out = out + f.second;
  return out;
}

TEST(IfOptions, NumbersOutOfMemoryOrder) {
  // The lists spell out memory order. In if_pfe_ge_options, for example, the fields numbered 19,
  // 20 and 21 lie between 12 and 13, and 25 lies between 13 and 14.
  struct {
    const idl_record *r;
    std::vector<uint32_t> order;
  } cases[] = {
      {&idl_desc_if_pfe_ge_options,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 19, 20, 21, 13, 25, 14, 15, 16, 17, 18, 22, 23, 24}},
      {&idl_desc_lacp_aggr_options, {1, 2, 3, 4, 15, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {&idl_desc_if_pfe_multiservice_options,
       {1, 2, 3, 4, 5, 6, 21, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
  };
  // Fixed seeds make a failing case repeatable, and the increment gives each case its own values.
  uint32_t seed = 77;
  for (auto &c : cases) {
    SCOPED_TRACE(c.r->name);
    tracker t;
    bytes rec(c.r->size);
    // The generator gets the same tracker that both records are released through at the end of the
    // loop.
    generator g(seed++, &t);
    g.fill(c.r, rec.data());
    bytes e = tlv(c.r, rec.data(), nullptr);
    EXPECT_EQ(top_numbers(e), c.order);
    bytes in = ascending(e);
    // Guards the test itself: if sorting changed nothing, the decode below would see memory order
    // again and prove nothing about accepting another order.
    ASSERT_NE(hex(in), hex(e));
    bytes back(c.r->size);
    ASSERT_EQ(tlv_decode(c.r, back.data(), nullptr, in, &t), static_cast<int32_t>(in.size()));
    std::string why;
    EXPECT_TRUE(same(c.r, rec.data(), back.data(), &why)) << why;
    idl_tlv_release(c.r, back.data(), nullptr, tracker::release, &t);
    idl_tlv_release(c.r, rec.data(), nullptr, tracker::release, &t);
  }
}

// Presence bits follow memory order, not numbers.
TEST(IfOptions, PresenceBitsInMemoryOrder) {
  // In if_pfe_ge_options, field 19 is the 13th in memory and field 13 the 16th, so they set bits 4
  // and 7 of byte 1, which gives 0x90. Field 24 is expected in byte 8 and not in byte 3: the bits
  // do not simply run on past the nested TPID table.
  struct {
    const idl_record *r;
    bytes in;
    bytes want;  // the first mask bytes
  } cases[] = {
      {&idl_desc_if_pfe_ce_options, F(4, W({1})) + F(7, W({2})), B({0x48, 0, 0, 0})},
      {&idl_desc_if_pfe_ge_options, F(19, B({1})) + F(13, B({1})), B({0, 0x90, 0, 0})},
      {&idl_desc_if_pfe_ge_options, F(25, B({1})) + F(24, B({1})), B({0, 0, 0x01, 0, 0, 0, 0, 0, 0x10, 0, 0, 0})},
      {&idl_desc_lacp_aggr_options, F(15, B({1})) + F(5, B({1})) + F(8, B({0, 0})), B({0x30, 0x01, 0, 0})},
      {&idl_desc_if_pfe_multiservice_options, F(21, B({1})) + F(7, W({1})), B({0xC0, 0, 0, 0})},
      {&idl_desc_if_pfe_ae_options, F(9, {}) + F(1, B({1})), B({0x01, 0x01, 0, 0})},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.r->name);
    bytes rec(c.r->size), mask(c.r->map);
    tracker t;
    ASSERT_EQ(tlv_decode(c.r, rec.data(), mask.data(), c.in, &t), static_cast<int32_t>(c.in.size()));
    // Comparing whole leading bytes also proves that no neighbouring bit was set by mistake. In
    // the if_pfe_ae_options case, an empty nested field 9 still counts as present.
    EXPECT_EQ(hex(bytes(mask.begin(), mask.begin() + c.want.size())), hex(c.want));
    idl_tlv_release(c.r, rec.data(), mask.data(), tracker::release, &t);
  }
  // Only the fields given: the other five of the record stay zero.
  if_pfe_ce_options ce;
  tracker t;
  // The struct starts out uninitialised, so the memcmp further down depends on the decoder
  // clearing it first. The result 24 is the input length, two fields of 12 bytes.
  ASSERT_EQ(tlv_decode(&idl_desc_if_pfe_ce_options, &ce, nullptr, F(4, W({1})) + F(7, W({2})), &t), 24);
  if_pfe_ce_options want = zeroed<if_pfe_ce_options>();
  want.payload_size = 1;
  want.flags = 2;
  EXPECT_EQ(memcmp(&ce, &want, sizeof ce), 0);
}

// The TPID table is sixteen 16-bit values: a short inner field stores the
// whole values it holds and leaves the rest of the table zero.
TEST(IfOptions, ShortTpidTableKeepsWholeValues) {
  bytes inner = F(1, B({0x00, 0x81, 0xa8, 0x88, 0x11}));  // two values and a stray byte
  if_pfe_ae_options ae;
  tracker t;
  // The 5 inner bytes are padded to 8 and the whole input takes 8 + 16 = 24 bytes. The stray 0x11
  // must not end up as the low byte of the third value, which the loop below expects to be 0.
  ASSERT_EQ(tlv_decode(&idl_desc_if_pfe_ae_options, &ae, nullptr, F(9, inner), &t), 8 + static_cast<int32_t>(inner.size()));
  EXPECT_EQ(ae.tpids.tpid[0], 0x8100);
  EXPECT_EQ(ae.tpids.tpid[1], 0x88a8);
  for (int k = 2; k < 16; k++) EXPECT_EQ(ae.tpids.tpid[k], 0) << k;
  idl_tlv_release(&idl_desc_if_pfe_ae_options, &ae, nullptr, tracker::release, &t);
}

// Runs of R[N]: longer runs fill N and step over the rest, shorter ones
// leave zeros.
TEST(IfOptions, FixedArrayRuns) {
  struct run_case {
    // One row per array: number is the field that repeats, n the capacity in memory, and got reads
    // element i back as a plain number. As got casts raw bytes, its struct type has to match r.
    const char *what;
    const idl_record *r;
    uint32_t number, n;
    std::function<bytes(uint32_t)> element;  // the value of element i
    std::function<uint32_t(const uint8_t *, uint32_t)> got;
  };
  // Value of a 16-bit field 2 holding i + 1. Counting from 1 keeps a stored element distinct from
  // an empty slot, apart from the wrap at 256.
  auto u16v = [](uint32_t i) { return F(2, B({static_cast<int>(i + 1), 0})); };
  run_case cases[] = {
      {"32 ranges", &idl_desc_if_pfe_autoconf_vlan_options, 3, 32,
       [&](uint32_t i) { return F(1, u16v(i)); },
       [](const uint8_t *p, uint32_t i) {
         return uint32_t{reinterpret_cast<const if_pfe_autoconf_vlan_options *>(p)->ranges[i].range.second};
       }},
      {"32 stacked ranges", &idl_desc_if_pfe_autoconf_svlan_options, 3, 32,
       [&](uint32_t i) { return F(2, u16v(i)); },
       [](const uint8_t *p, uint32_t i) {
         return uint32_t{reinterpret_cast<const if_pfe_autoconf_svlan_options *>(p)->ranges[i].inner.second};
       }},
      {"16 prefixes", &idl_desc_demux_inetprefixes, 3, 16, u16v,
       [](const uint8_t *p, uint32_t i) {
         return uint32_t{reinterpret_cast<const demux_inetprefixes *>(p)->prefixes[i].plen};
       }},
      {"16 IPv6 prefixes", &idl_desc_demux_inet6prefixes, 3, 16, u16v,
       [](const uint8_t *p, uint32_t i) {
         return uint32_t{reinterpret_cast<const demux_inet6prefixes *>(p)->prefixes[i].plen};
       }},
      {"10 groups", &idl_desc_if_llc2_options, 11, 10,
       [](uint32_t i) { return F(8, W({i + 1})); },
       [](const uint8_t *p, uint32_t i) { return reinterpret_cast<const if_llc2_options *>(p)->groups[i].o8; }},
      {"5 pairs", &idl_desc_llc2_redundancy_group, 7, 5,
       [](uint32_t i) { return F(2, B({static_cast<int>(i + 1)})); },
       [](const uint8_t *p, uint32_t i) {
         return uint32_t{reinterpret_cast<const llc2_redundancy_group *>(p)->macs[i].second[0]};
       }},
      {"3 peers", &idl_desc_llc2_track_dlsw, 1, 3,
       [](uint32_t i) { return F(2, W({i + 1})); },
       [](const uint8_t *p, uint32_t i) { return reinterpret_cast<const llc2_track_dlsw *>(p)->peers[i].value; }},
      {"256 paths", &idl_desc_atm_options, 3, 256, u16v,
       [](const uint8_t *p, uint32_t i) {
         return uint32_t{reinterpret_cast<const atm_options *>(p)->vpis[i].max_vci};
       }},
  };
  for (auto &c : cases) {
    // Covers no run, a short one, an exact fit and two lengths of overrun; with three peers the
    // short run and the exact fit are the same.
    for (uint32_t m : {0u, 3u, c.n, c.n + 2, c.n + 8}) {
      SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(m));
      bytes in;
      for (uint32_t i = 0; i < m; i++) in = in + F(c.number, c.element(i));
      in = in + F(c.number + 100, W({0}));  // a later unknown field ends the run
      std::vector<uint8_t> rec(c.r->size), mask(c.r->map);
      tracker t;
      ASSERT_EQ(tlv_decode(c.r, rec.data(), mask.data(), in, &t), static_cast<int32_t>(in.size()));
      for (uint32_t i = 0; i < c.n; i++) {
        // Compared modulo 256 because u16v sends the number as a single low byte: the last of the
        // 256 paths sends 256, which arrives as 0.
        ASSERT_EQ(c.got(rec.data(), i), i < m ? (i + 1) & 0xFF : 0u) << i;
      }
      // One presence bit stands for the run as a whole, so it says whether elements were sent but
      // not how many. The bit's position comes from the field's descriptor, as it need not match
      // the field number.
      for (uint32_t k = 0; k < c.r->nfields; k++)
        if (c.r->fields[k].number == c.number)
          EXPECT_EQ((mask[c.r->fields[k].moff] >> c.r->fields[k].mbit) & 1, m ? 1 : 0) << "presence of the run";
      // A second run decodes again over the elements without a mask.
      bytes again = in + F(c.number, c.element(c.n - 1));
      ASSERT_EQ(tlv_decode(c.r, rec.data(), nullptr, again, &t), static_cast<int32_t>(again.size()));
      // The new run starts at index 0 again instead of continuing after the first one, so element
      // 0 now holds the value built for the last slot. Lists behave differently: without a mask a
      // second run is refused.
      EXPECT_EQ(c.got(rec.data(), 0), c.n & 0xFF);
    }
  }
}

// u8[N] values shorter and longer than N, and values of other kinds that
// are longer than their width.
TEST(IfOptions, BoundedCopies) {
  // Short values are expected to leave the rest of the array zero, long ones to be cut at n
  // without failing. The offset and width are given by hand, so the table also checks where the
  // array lies in memory.
  struct {
    const char *what;
    const idl_record *r;
    uint32_t number;
    size_t len;          // value length sent
    size_t off, n;       // the array in memory
  } cases[] = {
      {"profile cut to 65", &idl_desc_if_pfe_autoconf_vlan_options, 1, 70, 0, 65},
      {"profile of 10", &idl_desc_if_pfe_autoconf_svlan_options, 1, 10, 0, 65},
      {"LACP field 5 of 3", &idl_desc_lacp_aggr_options, 5, 3, offsetof(lacp_aggr_options, o5), 6},
      {"link name cut to 16", &idl_desc_lacp_aggr_lp_switch, 1, 20, 0, 16},
      {"tracked interface cut to 60", &idl_desc_llc2_track_intf, 1, 70, 0, 60},
      {"identifier cut to 16", &idl_desc_if_pfe_otn_tti, 3, 20, offsetof(if_pfe_otn_tti, tti3), 16},
      {"group name cut to 33", &idl_desc_if_pfe_otn_apsg_config, 1, 40, 0, 33},
      {"bundle name of 5", &idl_desc_agg_opt, 1, 5, 0, 13},
      {"bundle name cut to 13", &idl_desc_agg_opt, 1, 20, 0, 13},
      {"text cut to 132", &idl_desc_password_msg, 2, 140, 4, 132},
      {"text of 10", &idl_desc_password_msg, 2, 10, 4, 132},
      {"MAC of 4", &idl_desc_tcc_ether_info, 3, 4, 8, 6},
      {"remap of 1", &idl_desc_if_pfe_cos_pkt_remap, 2, 1, 2, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes value(c.len);
    // Each byte tells its own position, so a shifted copy fails as well as one of the wrong
    // length. The longest value has 140 bytes, so the numbers do not wrap.
    for (size_t i = 0; i < c.len; i++) value[i] = static_cast<uint8_t>(0x40 + i);
    bytes in = F(c.number, value);
    bytes rec(c.r->size);
    tracker t;
    // The return value covers the field as sent. For a 70-byte profile the 5 bytes that do not fit
    // in the 65 are consumed along with the rest.
    ASSERT_EQ(tlv_decode(c.r, rec.data(), nullptr, in, &t), static_cast<int32_t>(in.size()));
    for (size_t i = 0; i < c.n; i++) ASSERT_EQ(rec[c.off + i], i < c.len ? 0x40 + i : 0) << i;
    // Nothing beyond the array was touched.
    for (size_t i = 0; i < rec.size(); i++)
      if (i < c.off || i >= c.off + c.n) ASSERT_EQ(rec[i], 0) << i;
  }
  // The text travels whole whatever its length says; the length is carried.
  password_msg pw = zeroed<password_msg>();
  // A length far beyond the 132 bytes of text shows that the codec treats it as an ordinary
  // number; it neither limits it nor uses it to decide how much to copy.
  pw.len = 500;
  memcpy(pw.text, "hello", 5);
  bytes e = tlv(&idl_desc_password_msg, &pw, nullptr);
  ASSERT_EQ(e.size(), 152u);
  // Field 1 takes the first 12 bytes, so the header of the text is at 12 and 16. With 132 bytes
  // behind it, the record ends at 152.
  EXPECT_EQ(word_at(e, 12), 2u);
  EXPECT_EQ(word_at(e, 16), 132u);
  password_msg back;
  tracker t;
  ASSERT_EQ(tlv_decode(&idl_desc_password_msg, &back, nullptr, e, &t), 152);
  EXPECT_EQ(back.len, 500u);
  // A DS0 byte sent in 4 bytes takes the first.
  if_pfe_ds0_options ds0;
  ASSERT_EQ(tlv_decode(&idl_desc_if_pfe_ds0_options, &ds0, nullptr, F(5, W({0x01020399})), &t), 12);
  // Words go out low byte first, so the first of the four value bytes is 0x99.
  EXPECT_EQ(ds0.o5, 0x99);
}

TEST(IfOptions, ValuesShorterThanTheirKind) {
  // A scalar shorter than its width fails, but a byte array or the TPID table takes what is there.
  // The two 1-byte remap fields therefore decode and return 8 + 12 + 12 = 32. An inner field with
  // an unknown number is stepped over, giving 8 + 12 = 20.
  struct {
    const char *what;
    const idl_record *r;
    bytes in;
    int32_t want;
  } cases[] = {
      {"GE field 17 of 1 byte", &idl_desc_if_pfe_ge_options, F(17, B({1})), -1},
      {"GE field 1 of 0 bytes", &idl_desc_if_pfe_ge_options, F(1, {}), -1},
      {"GE field 16 of 3 bytes", &idl_desc_if_pfe_ge_options, F(16, F(1, B({1, 2, 3}))), 20},
      {"DS0 field 13 of 2 bytes", &idl_desc_if_pfe_ds0_options, F(13, B({1, 2})), -1},
      {"DS3 field 26 of 1 byte", &idl_desc_if_pfe_ds3_options, F(26, B({1})), -1},
      {"DS1 field 21 of 3 bytes", &idl_desc_if_pfe_ds1_options, F(21, B({1, 2, 3})), -1},
      {"E3 field 23 of 0 bytes", &idl_desc_if_pfe_e3_options, F(23, {}), -1},
      {"LACP port field 26 of 0 bytes", &idl_desc_lacp_port_options, F(26, {}), -1},
      {"LACP port field 1 of 1 byte", &idl_desc_lacp_port_options, F(1, B({1})), -1},
      {"nested port options not filled", &idl_desc_lacp_aggr_lp_switch, F(2, F(1, B({1, 0})) + W({0})), -1},
      {"text length of 2 bytes", &idl_desc_password_msg, F(1, B({1, 2})), -1},
      {"tracked interface value of 2 bytes", &idl_desc_llc2_track_intf, F(2, B({1, 2})), -1},
      {"APS group field 5 of 1 byte", &idl_desc_if_pfe_otn_apsg_config, F(5, B({1})), -1},
      {"CE field 2 empty", &idl_desc_if_pfe_ce_options, F(2, {}), -1},
      {"CE field 6 of 3 bytes", &idl_desc_if_pfe_ce_options, F(6, B({1, 2, 3})), -1},
      {"bandwidth byte empty", &idl_desc_if_pfe_options, F(3, F(2, {})), -1},
      {"remap bytes of 1 each", &idl_desc_if_pfe_options, F(6, F(1, B({1})) + F(2, B({2}))), 32},
      {"address inner field of 3 bytes", &idl_desc_tcc_ether_info, F(1, F(1, B({1, 2, 3}))), -1},
      {"address inner field of another number", &idl_desc_tcc_ether_info, F(1, F(2, W({7}))), 20},
      {"address not filling its field", &idl_desc_tcc_ether_info, F(2, F(1, W({7})) + W({0})), -1},
      {"trigger not filling its field", &idl_desc_if_pfe_otn_trig, F(17, F(1, B({1, 0})) + W({0})), -1},
      {"parent speed of 4 bytes", &idl_desc_agg_parent_options, F(1, W({1})), -1},
      {"ifl index of 3 bytes", &idl_desc_if_pfe_multiservice_options, F(13, F(1, B({1, 2, 3}))), -1},
      {"prefix address of 2 bytes", &idl_desc_demux_inetprefix, F(1, F(1, B({1, 2}))), -1},
      {"vpi entry of 1 byte", &idl_desc_atm_options, F(3, F(2, B({1}))), -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes rec(c.r->size), mask(c.r->map);
    tracker t;
    EXPECT_EQ(tlv_decode(c.r, rec.data(), mask.data(), c.in, &t), c.want);
    // Release runs after failed decodes too, so a decode that returns -1 has to leave the record
    // and its mask in a state that release can walk.
    idl_tlv_release(c.r, rec.data(), mask.data(), tracker::release, &t);
  }
}

TEST(IfOptions, DemuxCountIsCarriedUnchanged) {
  if_pfe_demux_options d = zeroed<if_pfe_demux_options>();
  // Both counts exceed the sixteen prefixes the arrays hold. They come back unchanged, so a
  // decoded count is no bound for walking the array.
  d.inet.count = 20;
  d.inet6.count = 17;
  d.inet.prefixes[15].plen = 32;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv);
    bytes e = is_tlv ? tlv(&idl_desc_if_pfe_demux_options, &d, nullptr) : idr(&idl_desc_if_pfe_demux_options, &d);
    if_pfe_demux_options back;
    tracker t;
    int32_t n = is_tlv ? tlv_decode(&idl_desc_if_pfe_demux_options, &back, nullptr, e, &t)
                       : idr_decode(&idl_desc_if_pfe_demux_options, &back, e, &t);
    ASSERT_EQ(n, static_cast<int32_t>(e.size()));
    EXPECT_EQ(back.inet.count, 20u);
    EXPECT_EQ(back.inet6.count, 17u);
    EXPECT_EQ(back.inet.prefixes[15].plen, 32u);
    EXPECT_EQ(back.ifd_name, nullptr);
    EXPECT_EQ(t.calls, 0u) << "an empty name allocates nothing";
  }
  // Sixteen entries are always written, whatever the count.
  bytes e = tlv(&idl_desc_demux_inetprefixes, &d.inet, nullptr);
  std::vector<uint32_t> numbers = top_numbers(e);
  // Field 3 is the prefix entry; it appears sixteen times although the count says 20.
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 3u), 16);
}

// Lists: the unbroken run, a second run, empty lists, allocation.
TEST(IfOptions, Lists) {
  // A complete filter of 48 bytes with its three fields, used as the value of a list element
  // below.
  bytes filter = F(1, B({1})) + F(2, B({2, 0})) + F(3, F(1, B({1, 2, 3, 4, 5, 6})));
  // In want, -9 stands for the full length of the input, filled in below; count is compared only
  // where the decode succeeds. With a mask, a second run after another field is stepped over and
  // the first two filters stay. Without one, the same pattern fails with -1.
  struct {
    const char *what;
    const idl_record *r;
    bytes in;
    bool with_mask;
    int32_t want;
    uint32_t count;
  } cases[] = {
      {"a run broken by another number, with a mask", &idl_desc_ge_eafilter,
       F(3, filter) + F(3, filter) + F(1, B({7, 0})) + F(3, filter), true, -9, 2},
      {"a run broken by another number, without a mask", &idl_desc_ge_eafilter,
       F(3, filter) + F(1, B({7, 0})) + F(3, filter), false, -1, 1},
      {"a MAC of 4 bytes in the list", &idl_desc_ge_safilter, F(1, F(1, B({1, 2, 3, 4}))), true, -9, 1},
      {"an entry not filling its field", &idl_desc_ge_eafilter, F(3, filter + W({0})), true, -1, 0},
      {"profiles broken by another number, without a mask", &idl_desc_aos_red_list,
       F(1, F(1, B({1}))) + F(9, W({0})) + F(1, F(1, B({2}))), false, -1, 1},
      {"path entries", &idl_desc_aos_ioctl_data,
       F(1, B({5})) + F(2, F(3, B({1, 0}))) + F(2, F(3, B({2, 0}))), false, -9, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes rec(c.r->size), mask(c.r->map);
    tracker t;
    int32_t want = c.want == -9 ? static_cast<int32_t>(c.in.size()) : c.want;
    EXPECT_EQ(tlv_decode(c.r, rec.data(), c.with_mask ? mask.data() : nullptr, c.in, &t), want);
    // The list: a pointer, then the count.
    uint32_t count = 0;
    // The descriptor says which field is the list, so one loop fits record types whose lists lie
    // at different offsets. Copying with memcpy avoids casting the raw bytes to a struct.
    for (uint32_t k = 0; k < c.r->nfields; k++)
      if (c.r->fields[k].kind == IDL_K_SEQ) memcpy(&count, rec.data() + c.r->fields[k].off + sizeof(void *), 4);
    if (want >= 0) EXPECT_EQ(count, c.count);
    idl_tlv_release(c.r, rec.data(), c.with_mask ? mask.data() : nullptr, tracker::release, &t);
    // Checked for refused inputs as well: entries allocated before the error was met must all have
    // been given back by the release above.
    EXPECT_TRUE(t.live.empty());
    EXPECT_EQ(t.bad_releases, 0u);
  }
  // Empty lists: nothing in TLV but the other fields, a count in IDR, no
  // allocation either way.
  for (const idl_record *r : {&idl_desc_ge_safilter, &idl_desc_aos_red_list, &idl_desc_aos_ioctl_data,
                              &idl_desc_ge_eafilter}) {
    SCOPED_TRACE(r->name);
    bytes rec(r->size, 0);
    for (bool is_tlv : {true, false}) {
      bytes e = is_tlv ? tlv(r, rec.data(), nullptr) : idr(r, rec.data());
      bytes back(r->size);
      tracker t;
      // Makes the very first allocation fail, so a decode that tried to allocate an empty list
      // would return an error here as well as raise the call count.
      t.fail_at = 0;
      EXPECT_EQ(is_tlv ? tlv_decode(r, back.data(), nullptr, e, &t) : idr_decode(r, back.data(), e, &t),
                static_cast<int32_t>(e.size()));
      EXPECT_EQ(t.calls, 0u);
    }
  }
  // The temporary buffer lives until the end of the full expression, long enough for the encoder
  // to read it. Just the leading byte field is written, as the empty list leaves no trace in TLV.
  EXPECT_EQ(hex(tlv(&idl_desc_aos_ioctl_data, bytes(idl_desc_aos_ioctl_data.size, 0).data(), nullptr)), hex(F(1, B({0}))));
  // A list without an allocator, or whose allocation fails.
  bytes in = F(1, F(1, B({1, 2, 3, 4, 5, 6})));
  ge_safilter sa;
  // A missing allocator gives the same -2 as one that fails. sa was never initialised, so the
  // release that follows relies on the failed decode having set its pointer and count.
  EXPECT_EQ(tlv_decode_ge_safilter_0(&sa, nullptr, in.data(), static_cast<uint32_t>(in.size()), nullptr, nullptr), -2);
  tlv_release_ge_safilter_0(&sa, nullptr, tracker::release, nullptr);
  tracker t;
  t.fail_at = 0;
  EXPECT_EQ(tlv_decode(&idl_desc_ge_safilter, &sa, nullptr, in, &t), -2);
  tlv_release_ge_safilter_0(&sa, nullptr, tracker::release, &t);
  EXPECT_TRUE(t.live.empty());
}

TEST(IfOptions, OtnTriggers) {
  // A single trigger with two of its three fields, which leaves gaps at both levels: 35 triggers
  // are absent, and so is field 2 inside this one.
  bytes in = F(17, F(1, B({0x17, 0})) + F(3, B({0x33, 0})));
  if_pfe_otn_trig tr;
  if_pfe_otn_trig_mask m;
  tracker t;
  ASSERT_EQ(tlv_decode(&idl_desc_if_pfe_otn_trig, &tr, &m, in, &t), static_cast<int32_t>(in.size()));
  if_pfe_otn_trig want = zeroed<if_pfe_otn_trig>();
  want.trig17.o1 = 0x17;
  want.trig17.o3 = 0x33;
  EXPECT_EQ(memcmp(&tr, &want, sizeof tr), 0);
  // Under the mask only trigger 17 and, inside it, fields 1 and 3 go out.
  EXPECT_EQ(hex(tlv(&idl_desc_if_pfe_otn_trig, &tr, &m)), hex(in));
  bytes e = tlv(&idl_desc_if_pfe_otn_trig, &want, nullptr);
  std::vector<uint32_t> n = top_numbers(e);
  ASSERT_EQ(n.size(), 36u);
  for (uint32_t i = 0; i < 36; i++) EXPECT_EQ(n[i], i + 1);
  // Length of the first trigger: three fields of 12 bytes. With its header a trigger takes 44
  // bytes, and 36 of them make the 1584 in the size table.
  EXPECT_EQ(word_at(e, 4), 36u);
  // IDR gives a trigger 8 bytes, so number 17 starts at 16 * 8 = 128. Its first field is at 0 and
  // its third at 4.
  bytes i = idr(&idl_desc_if_pfe_otn_trig, &want);
  EXPECT_EQ(hex(bytes(i.begin() + 128, i.begin() + 136)), hex(B({0x17, 0, 0, 0, 0x33, 0, 0, 0})));
}

// --- the info elements and link options that carry them -----------------------

TEST(IfOptions, RowsBuilt) {
  // Pairs an info element type with the union member it selects. pointer tells whether the union
  // holds the member itself or the address of a separate block, which decides who allocates. Two
  // types may share a member, as 109 and 169 do.
  struct {
    uint32_t value;
    const char *member;
    bool pointer;
  } rows[] = {
      {4, "if_pfe_options", false},        {20, "aos_ioctl_data", true},
      {21, "atm_options", true},           {22, "if_pfe_atm_options", false},
      {27, "if_pfe_ds3_options", false},   {33, "if_pfe_ge_options", false},
      {37, "ge_safilter", false},          {48, "if_pfe_e3_options", false},
      {52, "if_pfe_ds1_options", false},   {69, "if_pfe_ae_options", false},
      {70, "agg_parent_options", false},   {71, "agg_child_options", false},
      {74, "if_pfe_ds0_options", false},   {92, "password_msg", false},
      {93, "if_pfe_multiservice_options", false}, {101, "aos_red_list", false},
      {102, "atm_crmode", false},          {109, "ge_eafilter", false},
      {112, "lacp_port_options", false},   {113, "lacp_aggr_options", false},
      {145, "if_llc2_options", true},      {169, "ge_eafilter", false},
      {210, "if_pfe_demux_options", true}, {213, "if_pfe_ce_options", false},
      {214, "if_pfe_autoconf_ifl_options", false}, {215, "if_pfe_autoconf_ifd_options", true},
      {218, "if_pfe_container_options", false}, {229, "if_pfe_otn_tti", false},
      {230, "if_pfe_otn_options", true},   {231, "if_pfe_otn_trig", false},
      {235, "if_pfe_otn_apsg_config", false}, {236, "if_pfe_otn_aps_info", false},
      {246, "lacp_aggr_lp_switch", false},
  };
  for (auto &w : rows) {
    const idl_row *row = idl_union_row(&idl_desc_rts_msg_info, w.value);
    ASSERT_NE(row, nullptr) << w.value;
    EXPECT_STREQ(row->member_name, w.member) << w.value;
    // A row can be found by value without proving that its member's descriptor is linked in, so
    // that pointer is checked on its own.
    EXPECT_NE(row->member, nullptr) << w.value << " built";
    EXPECT_EQ(row->pointer != 0, w.pointer) << w.value;
  }
  for (uint32_t k : {2u, 10u, 11u, 15u, 18u}) {
    const idl_row *row = idl_union_row(&idl_desc_sdl_info, k);
    ASSERT_NE(row, nullptr) << k;
    EXPECT_NE(row->member, nullptr) << k;
    EXPECT_EQ(row->pointer, 0) << k;
    // 152 is the size of vpci_info. A larger inline member would make the union, and so every
    // sdl_info, grow.
    EXPECT_LE(row->member->size, 152u) << k;
  }
}

// The pointer members: decoded with a mask they allocate the member and its
// mask; release frees contents, member and mask; an allocation failing at
// any step gives -2 and leaks nothing.
TEST(IfOptions, PointerMembers) {
  // The members are static, so whatever is not set here is zero. The values are placed in the last
  // array elements, where a copy or loop that ends too early would lose them.
  static aos_vpi_entry entries[2] = {{1, 2, 3}, {4, 5, 6}};
  static aos_ioctl_data aos = {9, entries, 2};
  static atm_options atm;
  atm.vpis[255].max_vci = 0x255;
  static if_llc2_options llc2;
  llc2.groups[9].o1 = 0x91;
  static uint8_t name[4] = {'a', 'e', '0', 0};
  static if_pfe_demux_options demux;
  demux.ifd_name = name;
  demux.ifd_name_len = 4;
  demux.inet.count = 2;
  static if_pfe_autoconf_ifd_options autoconf;
  autoconf.svlan.ranges[31].inner.second = 4094;
  static if_pfe_otn_options otn;
  otn.tti.tti8[15] = 0x88;
  // The two counts differ for aos_ioctl_data, whose list needs a second block in TLV. Together
  // with the member and its mask, that makes 4 allocations in TLV and 2 in IDR.
  struct {
    uint32_t type;
    void *member;
    uint32_t tlv_contents, idr_contents;  // blocks the member itself owns
  } cases[] = {
      {20, &aos, 2, 1},      {21, &atm, 0, 0},      {145, &llc2, 0, 0},
      {210, &demux, 1, 1},   {215, &autoconf, 0, 0}, {230, &otn, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.type);
    rts_msg_info i = zeroed<rts_msg_info>();
    i.type = c.type;
    // The element merely borrows the static member. It never goes through release, which is called
    // on the decoded copy d alone.
    i.u.ptr = c.member;
    const idl_record *m = idl_union_row(&idl_desc_rts_msg_info, c.type)->member;
    for (bool is_tlv : {true, false}) {
      bytes e = is_tlv ? tlv(&idl_desc_rts_msg_info, &i, nullptr) : idr(&idl_desc_rts_msg_info, &i);
      bytes mask(idl_desc_rts_msg_info.map);
      {
        tracker t;
        rts_msg_info d;
        int32_t n = is_tlv ? tlv_decode(&idl_desc_rts_msg_info, &d, mask.data(), e, &t)
                           : idr_decode(&idl_desc_rts_msg_info, &d, e, &t);
        ASSERT_EQ(n, static_cast<int32_t>(e.size()));
        ASSERT_NE(d.u.ptr, nullptr);
        // TLV decoding adds two blocks to what the member owns, the member and its mask; IDR has
        // no mask and adds one.
        EXPECT_EQ(t.live.size(), is_tlv ? 2u + c.tlv_contents : 1u + c.idr_contents);
        EXPECT_EQ(t.live.count(d.u.ptr), 1u);
        EXPECT_EQ(t.live[d.u.ptr], m->size);
        std::string why;
        EXPECT_TRUE(same(m, c.member, d.u.ptr, &why)) << why;
        // The decoded member encodes to the same bytes.
        bytes again = is_tlv ? tlv(&idl_desc_rts_msg_info, &d, mask.data()) : idr(&idl_desc_rts_msg_info, &d);
        // A maskless encoding contained every field, so the decoded mask has its bits set, and
        // encoding under it must leave nothing out.
        EXPECT_EQ(hex(again), hex(e));
        // Release gets the mask that this decode filled, so that the member's own mask block is
        // freed along with the member.
        if (is_tlv) tlv_release_rts_msg_info_0(&d, reinterpret_cast<rts_msg_info_mask *>(mask.data()),
                                               tracker::release, &t);
        else idr_release_rts_msg_info_0(&d, tracker::release, &t);
        EXPECT_TRUE(t.live.empty());
        EXPECT_EQ(t.bad_releases, 0u);
        ASSERT_GT(t.calls, 0u);
      }
      // Counts the allocations of a complete decode, the same sum checked against the live blocks
      // above. Failing each one in turn reaches the points where part of the tree already exists.
      uint32_t steps = is_tlv ? 2u + c.tlv_contents : 1u + c.idr_contents;
      for (uint32_t k = 0; k < steps; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        tracker t;
        t.fail_at = k;
        rts_msg_info d;
        // mask still carries what the previous decode left in it. A failing decode has to reset
        // it, or the release below would follow stale entries and show up as a bad release.
        int32_t n = is_tlv ? tlv_decode(&idl_desc_rts_msg_info, &d, mask.data(), e, &t)
                           : idr_decode(&idl_desc_rts_msg_info, &d, e, &t);
        EXPECT_EQ(n, -2);
        if (is_tlv) tlv_release_rts_msg_info_0(&d, reinterpret_cast<rts_msg_info_mask *>(mask.data()),
                                               tracker::release, &t);
        else idr_release_rts_msg_info_0(&d, tracker::release, &t);
        EXPECT_TRUE(t.live.empty());
        EXPECT_EQ(t.bad_releases, 0u);
      }
    }
  }
}

// Inline members decode in place through the element.
TEST(IfOptions, InlineMembers) {
  rts_msg_info i = zeroed<rts_msg_info>();
  i.type = 246;
  // Copies 8 characters without a terminator; the rest of the name stays zero from the
  // initialisation.
  memcpy(i.u.lacp_aggr_lp_switch.second_name, "ge-1/0/1", 8);
  i.u.lacp_aggr_lp_switch.second.actor_state = 0x30;
  for (uint32_t type : {246u, 112u, 33u, 213u, 229u, 236u}) {
    SCOPED_TRACE(type);
    // The union bytes stay as they were and are read as a different member each time. That works
    // for types made of plain values; one that holds a list, such as 37, would take its pointer
    // and count from these bytes.
    i.type = type;
    for (bool is_tlv : {true, false}) {
      bytes e = is_tlv ? tlv(&idl_desc_rts_msg_info, &i, nullptr) : idr(&idl_desc_rts_msg_info, &i);
      EXPECT_EQ(word_at(e, 8), type);
      // The length word leaves out the 12-byte header in both encodings.
      EXPECT_EQ(word_at(e, 4), e.size() - 12);
      rts_msg_info d;
      tracker t;
      ASSERT_EQ(is_tlv ? tlv_decode(&idl_desc_rts_msg_info, &d, nullptr, e, &t)
                       : idr_decode(&idl_desc_rts_msg_info, &d, e, &t),
                static_cast<int32_t>(e.size()));
      const idl_record *m = idl_union_row(&idl_desc_rts_msg_info, type)->member;
      std::string why;
      EXPECT_TRUE(same(m, &i.u, &d.u, &why)) << why;
    }
  }
}

// A link-level address whose trailing option is the memory image of the
// member record for its kind; padding bytes of the image are zero, as the
// wire does not carry them.
bytes link_address(uint8_t kind, const std::vector<std::pair<uint32_t, uint32_t>> &parts) {
  // The three numbers 3, 4 and 1 match the parts that follow: the name ae0, the bytes 1 to 4, and
  // the single 9. That makes 20 bytes before the options. Byte 0 is the total length and stays 0
  // until the parts are added.
  bytes a = B({0, IDL_AF_LINK, kind, 0, 7, 0, 0, 0, 6, 3, 4, 1, 'a', 'e', '0', 1, 2, 3, 4, 9});
  // Counts on across the parts, so the second option differs from the first. At most 160 bytes are
  // drawn, which keeps the values from wrapping to 0.
  uint8_t x = 0x21;
  for (auto &p : parts) {
    const idl_record *m = idl_union_row(&idl_desc_sdl_info, p.first)->member;
    bytes img(m->size);
    for (auto &b : img) b = x++;
    // Encoding and decoding once turns padding into zeros: the raw image has non-zero bytes there,
    // IDR drops them, and the decoder leaves zero. Without this step the rebuilt address could not
    // match byte for byte.
    bytes e = idr(m, img.data());
    bytes clean(m->size);
    tracker t;
    // A fatal assertion cannot be used here, since gtest allows those only in functions returning
    // void.
    EXPECT_EQ(idr_decode(m, clean.data(), e, &t), static_cast<int32_t>(e.size()));
    // Fixes the option at the byte count named in the table, 15 for kind 10, with no rounding up
    // to a multiple of 4.
    clean.resize(p.second);
    a = a + clean;
  }
  // The length has to fit in one byte; the longest address built here has 180.
  a[0] = static_cast<uint8_t>(a.size());
  return a;
}

TEST(IfOptions, LinkLevelAddressesOfEveryOptionKind) {
  // total is 20 plus the option bytes. Kind 18 carries two options, the 152-byte circuit followed
  // by the 8-byte replication record, and so comes to 180.
  struct {
    uint8_t kind;
    std::vector<std::pair<uint32_t, uint32_t>> parts;  // sdl_info kind, bytes
    size_t total;
  } cases[] = {
      {2, {{2, 16}}, 36}, {10, {{10, 15}}, 35}, {11, {{11, 152}}, 172},
      {15, {{15, 88}}, 108}, {18, {{11, 152}, {18, 8}}, 180},
  };
  for (auto &c : cases) {
    bytes a = link_address(c.kind, c.parts);
    ASSERT_EQ(a.size(), c.total);
    for (bool is_tlv : {true, false}) {
      SCOPED_TRACE(std::to_string(c.kind) + (is_tlv ? " tlv" : " idr"));
      sockaddr_idl s = zeroed<sockaddr_idl>();
      s.addr = reinterpret_cast<sockaddr *>(a.data());
      // The call without a buffer writes nothing and returns the size needed; the second call then
      // fills a buffer of exactly that size.
      uint32_t n = is_tlv ? tlv_encode_sockaddr_idl_0(&s, nullptr, nullptr, 0) : idr_encode_sockaddr_idl_0(&s, nullptr, 0);
      bytes e(n);
      if (is_tlv) tlv_encode_sockaddr_idl_0(&s, nullptr, e.data(), n);
      else idr_encode_sockaddr_idl_0(&s, e.data(), n);
      tracker t;
      sockaddr_idl d;
      int32_t r = is_tlv ? tlv_decode_sockaddr_idl_0(&d, nullptr, e.data(), n, tracker::alloc, &t)
                         : idr_decode_sockaddr_idl_0(&d, e.data(), n, tracker::alloc, &t);
      ASSERT_EQ(r, static_cast<int32_t>(n));
      ASSERT_NE(d.addr, nullptr);
      // Checked before the union is read: type 1 is the one whose member is idl_sockaddr_dl.
      ASSERT_EQ(d.sa.type, 1u);
      const idl_sockaddr_dl &dl = d.sa.u.idl_sockaddr_dl;
      ASSERT_EQ(dl.info_count, c.parts.size());
      for (size_t k = 0; k < c.parts.size(); k++) EXPECT_EQ(dl.info[k].type, c.parts[k].first);
      const uint8_t *p = reinterpret_cast<const uint8_t *>(d.addr);
      // The decoder rebuilds the raw address from its fields, and its own first byte gives the
      // length to compare. The result must equal the input to the last byte, zeroed padding
      // included.
      EXPECT_EQ(hex(bytes(p, p + p[0])), hex(a));
      if (is_tlv) tlv_release_sockaddr_idl_0(&d, nullptr, tracker::release, &t);
      else idr_release_sockaddr_idl_0(&d, tracker::release, &t);
      EXPECT_TRUE(t.live.empty());
    }
  }
}

// --- every record through the generic harness -----------------------------------

TEST(IfOptTree, HarnessOnEveryRecord) {
  // Each record gets its own fixed seed in table order, so a failure can be repeated. Adding a
  // record shifts the seeds of those after it.
  uint32_t seed = 1700;
  for (auto &f : families)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      // The big blocks are checked at every truncation: one round is plenty.
      check_record(f.recs[i], seed++, f.recs[i]->size > 512 ? 1 : 3);
      // A fatal assertion inside check_record leaves only that function, so the loop has to stop
      // itself; otherwise later records would bury the first failure.
      if (HasFatalFailure()) return;
    }
}

}  // namespace
