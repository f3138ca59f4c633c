// Peer payloads in network byte order, the bulk interface-device reports and
// the exported inter-process message family.
#include <gtest/gtest.h>

#include <functional>

#include "idl/peer_idl.h"
#include "idl/plev_idl.h"
#include "idl/small_idl.h"
#include "idl_test_util.h"

using namespace idltest;

namespace {

// Clears padding bytes as well as members, because later checks compare whole records with memcmp
// and stray padding would make equal records look different.
template <typename T>
T zeroed() {
  T v;
  memset(&v, 0, sizeof v);
  return v;
}

// Big-endian u32 words.
bytes BE(std::initializer_list<uint32_t> words) {
  // Pushes the top byte first: shifts of 24, 16, 8 and 0 turn 0x01020304 into 01 02 03 04 whatever
  // the byte order of the host.
  bytes b;
  for (uint32_t w : words)
    for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}
// Reads four bytes without a bounds check, so the caller must make sure that at + 4 does not pass
// the end.
uint32_t be32(const bytes &b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Copies in host order, so it reads little-endian words only on a little-endian host. The memcpy
// also allows an offset that is not aligned for a uint32_t.
uint32_t le32(const bytes &b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
// Fills with zeros up to a multiple of four. A field header is 8 bytes, so padding the whole field
// pads its value by the same amount.
bytes pad(bytes b) {
  while (b.size() % 4) b.push_back(0);
  return b;
}
// Builds one TLV field: number, length, value, padding. The length word holds the size before
// padding, so a 3-byte value is announced as 3 but the field takes 12 bytes.
bytes befield(uint32_t num, const bytes &v) { return pad(BE({num, static_cast<uint32_t>(v.size())}) + v); }
// Same layout as befield, with the two header words written by W instead of BE. Nested values can
// mix the two, since the value bytes are copied as given.
bytes lefield(uint32_t num, const bytes &v) { return pad(W({num, static_cast<uint32_t>(v.size())}) + v); }

// The numbers of the top-level fields of a TLV encoding.
std::vector<uint32_t> numbers(const bytes &b, bool net) {
  // Walks from header to header and does not look inside nested values. It trusts the length
  // words, so it is meant for encodings that are already known to be well formed.
  std::vector<uint32_t> out;
  for (size_t p = 0; p + 8 <= b.size();) {
    out.push_back(net ? be32(b, p) : le32(b, p));
    // The step is the header plus the length rounded up to four: a length of 1 gives 8 + 4 = 12, a
    // length of 8 gives 8 + 8 = 16.
    p += 8 + (((net ? be32(b, p + 4) : le32(b, p + 4)) + 3) & ~3u);
  }
  return out;
}

// --- peer records ----------------------------------------------------------------

TEST(PeerRecords, NetworkOrderOnTheWire) {
  // In TLV form each member becomes number, length 4 and value. In IDR form the same record is
  // just its three values, 12 bytes.
  pfe_msg_peer_ack_idl ack = {0x01020304, 5, 6};
  EXPECT_EQ(hex(tlv(&idl_desc_pfe_msg_peer_ack_idl, &ack, nullptr)),
            hex(BE({1, 4, 0x01020304, 2, 4, 5, 3, 4, 6})));
  EXPECT_EQ(hex(idr(&idl_desc_pfe_msg_peer_ack_idl, &ack)), hex(BE({0x01020304, 5, 6})));
  pfe_msg_resync_cmd_idl rs = {7, 8};
  EXPECT_EQ(hex(idr(&idl_desc_pfe_msg_resync_cmd_idl, &rs)), hex(BE({7, 8})));
  re_msg_slave_ack sa = {1, 2, 3};
  EXPECT_EQ(hex(tlv(&idl_desc_re_msg_slave_ack, &sa, nullptr)), hex(BE({1, 4, 1, 2, 4, 2, 3, 4, 3})));

  // The last member is a single byte. TLV announces it with length 1 and pads it, which BE spells
  // as 0x99000000. The sizes add up to 12 + 12 + 16 + 12 = 52 bytes.
  if_msg_ifd_mup_down dev = {0x11, 0x01, 0x0102030405060708ull, 0x99};
  bytes t = tlv(&idl_desc_if_msg_ifd_mup_down, &dev, nullptr);
  EXPECT_EQ(hex(t), hex(BE({1, 4, 0x11, 2, 4, 1, 3, 8, 0x01020304, 0x05060708, 4, 1, 0x99000000})));
  EXPECT_EQ(t.size(), 52u);
  // The final byte is padded here too, so the IDR form is 4 + 4 + 8 + 1 + 3 = 20 bytes.
  EXPECT_EQ(hex(idr(&idl_desc_if_msg_ifd_mup_down, &dev)),
            hex(BE({0x11, 1, 0x01020304, 0x05060708, 0x99000000})));

  // Both forms decode back, and the decoders refuse what is one byte short.
  struct {
    const idl_record *r;
    const void *rec;
    uint32_t idr_size;
  } recs[] = {{&idl_desc_pfe_msg_peer_ack_idl, &ack, 12}, {&idl_desc_pfe_msg_resync_cmd_idl, &rs, 8},
              {&idl_desc_re_msg_slave_ack, &sa, 12}, {&idl_desc_if_msg_ifd_mup_down, &dev, 20}};
  for (auto &c : recs) {
    SCOPED_TRACE(c.r->name);
    tracker tr;
    // The 0xCC fill makes a member that the decoder fails to write show up in the comparison.
    std::vector<uint8_t> back(c.r->size, 0xCC);
    bytes i = idr(c.r, c.rec);
    ASSERT_EQ(i.size(), c.idr_size);
    std::string why;
    EXPECT_EQ(idr_decode(c.r, back.data(), i, &tr), static_cast<int32_t>(i.size()));
    EXPECT_TRUE(same(c.r, back.data(), c.rec, &why)) << why;
    // For the interface-device record the byte cut off here is padding, and the input is still
    // refused: the padding counts as part of the record.
    EXPECT_EQ(idr_decode(c.r, back.data(), bytes(i.begin(), i.end() - 1), &tr), -1);
    bytes e = tlv(c.r, c.rec, nullptr);
    EXPECT_EQ(tlv_decode(c.r, back.data(), nullptr, e, &tr), static_cast<int32_t>(e.size()));
    EXPECT_TRUE(same(c.r, back.data(), c.rec, &why)) << why;
  }
}

// A 4-byte code must arrive whole. The 3-byte TLV field is padded to 12 bytes in total, so this
// shows that the decoder goes by the length word and not by the bytes available. With length 4 it
// consumes 8 + 4 = 12.
TEST(PeerRecords, ReplicationInfoOfThreeBytes) {
  tracker t;
  re_msg_replication_info r;
  EXPECT_EQ(idr_decode(&idl_desc_re_msg_replication_info, &r, B({0, 0, 1}), &t), -1);
  EXPECT_EQ(tlv_decode(&idl_desc_re_msg_replication_info, &r, nullptr, befield(1, B({0, 0, 1})), &t), -1);
  EXPECT_EQ(tlv_decode(&idl_desc_re_msg_replication_info, &r, nullptr, befield(1, B({0, 0, 0, 1})), &t), 12);
  EXPECT_EQ(r.code, 1u);
}

TEST(PeerRecords, PeerInformationKeepsTheTableInHostOrder) {
  static pfe_msg_peer_info_cmd_idl m;
  memset(&m, 0, sizeof m);
  m.uptime_ms = 0x0000000100000002ull;
  m.peer_type = 3, m.peer_index = 4, m.commit_seq = 9, m.compressed_ack = 1, m.pic_attached = 2;
  m.rcv.word1 = 0x0A0B0C0D11121314ull;
  m.rcv.word2 = 0x01020304;
  // Sets one byte per row along the diagonal, each with its own value, so a wrong row stride or
  // column offset cannot go unnoticed.
  for (int r = 0; r < 40; r++) m.rcv.types[r].subtype[r] = static_cast<uint8_t>(r + 1);
  m.rcv.ifm[0] = 0xEE;
  bytes i = idr(&idl_desc_pfe_msg_peer_info_cmd_idl, &m);
  // 48 bytes of outer members followed by the 1976-byte table.
  ASSERT_EQ(i.size(), 2024u);
  // The 64-bit uptime goes out high word first, as 1 then 2. Two zero words come next, then the
  // peer type and index.
  EXPECT_EQ(hex(bytes(i.begin(), i.begin() + 24)), hex(BE({1, 2, 0, 0, 3, 4})));
  // The two one-byte flags share a word, with two bytes of padding, so that the table starts at
  // offset 48.
  EXPECT_EQ(hex(bytes(i.begin() + 44, i.begin() + 48)), hex(B({1, 2, 0, 0})));
  bytes host(1976);
  // Encodes the table alone to get the expected bytes. The outer encoder must embed it unchanged
  // and not swap it with the members around it.
  idr_encode_pfe_peer_rcv_info_0(&m.rcv, host.data(), 1976);
  EXPECT_EQ(hex(bytes(i.begin() + 48, i.end())), hex(host));
  EXPECT_EQ(le32(i, 48 + 8), 0x01020304u) << "host order inside";
  // Each row takes 44 bytes, 41 of data and 3 of padding, and the rows start 12 bytes into the
  // table. Row 5, column 5 was set to 5 + 1 = 6.
  EXPECT_EQ(i[48 + 12 + 5 * 44 + 5], 6);
  tracker t;
  static pfe_msg_peer_info_cmd_idl d;
  EXPECT_EQ(idr_decode(&idl_desc_pfe_msg_peer_info_cmd_idl, &d, i, &t), 2024);
  // Compares the padding too, which is why m was cleared with memset before its members were set.
  EXPECT_EQ(memcmp(&d, &m, sizeof m), 0);
  EXPECT_EQ(idr_decode(&idl_desc_pfe_msg_peer_info_cmd_idl, &d, bytes(i.begin(), i.end() - 1), &t), -1);

  // TLV: the header of field 13 big-endian, its value host order.
  bytes e = tlv(&idl_desc_pfe_msg_peer_info_cmd_idl, &m, nullptr);
  EXPECT_EQ(numbers(e, true), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  // Field 13 comes last, so the tail of the encoding must be its 8-byte header followed by the
  // table exactly as it encodes alone.
  bytes inner = tlv(&idl_desc_pfe_peer_rcv_info, &m.rcv, nullptr);
  EXPECT_EQ(hex(bytes(e.end() - inner.size() - 8, e.end())),
            hex(BE({13, static_cast<uint32_t>(inner.size())}) + inner));
  EXPECT_EQ(tlv_decode(&idl_desc_pfe_msg_peer_info_cmd_idl, &d, nullptr, e, &t),
            static_cast<int32_t>(e.size()));
  EXPECT_EQ(memcmp(&d, &m, sizeof m), 0);

  // The v1 layout: 36 rows.
  static pfe_msg_peer_info_cmd_idl_v1 v1;
  memset(&v1, 0, sizeof v1);
  // Four rows fewer at 44 bytes each take 176 off both sizes: 2024 becomes 1848 and 1976 becomes
  // 1800.
  EXPECT_EQ(idr(&idl_desc_pfe_msg_peer_info_cmd_idl_v1, &v1).size(), 1848u);
  EXPECT_EQ(idr(&idl_desc_pfe_peer_rcv_info_v1, &v1.rcv).size(), 1800u);
}

TEST(PeerRecords, InterestRows) {
  // Makes n repeated fields 3, each wrapping a field 1 of len bytes. Row r is filled with r + 1,
  // so a check can tell which input row landed where.
  auto rows = [](int n, uint32_t len) {
    bytes v;
    for (int r = 0; r < n; r++) v = v + lefield(3, lefield(1, bytes(len, static_cast<uint8_t>(r + 1))));
    return v;
  };
  struct {
    const char *what;
    bytes in;
    std::function<void(const pfe_peer_rcv_info &)> check;
  } cases[] = {
      {"41 rows fill 40", rows(41, 41),
       [](const pfe_peer_rcv_info &r) {
         // Index 39 holds the 40th input row. If the extra row were stored, it would run into ifm,
         // the member checked next.
         EXPECT_EQ(r.types[39].subtype[40], 40);
         EXPECT_EQ(r.ifm[0], 0) << "the 41st row is stepped over";
       }},
      {"10 rows leave the rest zero", rows(10, 41),
       [](const pfe_peer_rcv_info &r) {
         EXPECT_EQ(r.types[9].subtype[0], 10);
         pfe_peer_ipc_stype_arr z = zeroed<pfe_peer_ipc_stype_arr>();
         for (int i = 10; i < 40; i++) EXPECT_EQ(memcmp(&r.types[i], &z, sizeof z), 0) << i;
       }},
      {"a 50-byte row copies 41", rows(1, 50),
       [](const pfe_peer_rcv_info &r) {
         // Index 40 is the last byte of a row. The nine surplus bytes must be dropped, not spill
         // into the next row.
         EXPECT_EQ(r.types[0].subtype[40], 1);
         EXPECT_EQ(r.types[1].subtype[0], 0);
       }},
      {"a 7-byte row copies 7", rows(1, 7),
       [](const pfe_peer_rcv_info &r) {
         EXPECT_EQ(r.types[0].subtype[6], 1);
         EXPECT_EQ(r.types[0].subtype[7], 0);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Static, and not cleared between cases, so the order of the cases matters: the first one
    // fills all 40 rows, and the second then proves that the decoder zeroes the rows its input
    // does not mention.
    static pfe_msg_peer_info_cmd_idl m;
    // The outer headers are big-endian while the rows inside field 13 come from lefield, the same
    // mix the encoder produces. Field 4 in front shows that the outer members are still decoded in
    // network order.
    bytes in = befield(4, BE({3})) + befield(13, c.in);
    tracker t;
    EXPECT_EQ(tlv_decode(&idl_desc_pfe_msg_peer_info_cmd_idl, &m, nullptr, in, &t),
              static_cast<int32_t>(in.size()));
    EXPECT_EQ(m.peer_type, 3u);
    c.check(m.rcv);
  }
}

TEST(PeerRecords, BulkDeviceReports) {
  // Empty lists: nothing in the TLV form, a big-endian count 0 in the IDR form.
  if_msg_ifd_bulk_mup_down mup = {nullptr, 0};
  if_msg_ifd_bulk_alarm_cmd alarm = {nullptr, 0};
  EXPECT_EQ(tlv(&idl_desc_if_msg_ifd_bulk_mup_down, &mup, nullptr).size(), 0u);
  EXPECT_EQ(hex(idr(&idl_desc_if_msg_ifd_bulk_alarm_cmd, &alarm)), hex(BE({0})));
  tracker t;
  // The count word alone is a complete list: 4 bytes consumed and no allocation.
  EXPECT_EQ(idr_decode(&idl_desc_if_msg_ifd_bulk_mup_down, &mup, BE({0}), &t), 4);
  EXPECT_EQ(t.calls, 0u);

  // Counts of all ones take nothing from the allocator.
  for (const idl_record *r : {&idl_desc_if_msg_ifd_bulk_mup_down, &idl_desc_if_msg_ifd_bulk_alarm_cmd}) {
    tracker tr;
    std::vector<uint8_t> rec(r->size);
    // The 40 bytes after the count would hold two elements of one list or one of the other, so the
    // input is not merely empty. The count has to be checked against the remaining bytes before
    // memory is requested.
    EXPECT_EQ(idr_decode(r, rec.data(), BE({0xFFFFFFFFu}) + bytes(40, 0), &tr), -1) << r->name;
    EXPECT_EQ(tr.calls, 0u);
    // Release runs after a failed decode as well, so the decoder must leave a record that release
    // can handle.
    idl_idr_release(r, rec.data(), tracker::release, &tr);
  }

  // Alarm element: field 3 of 10 bytes gives two words, field 2 of 9 copies 7.
  if_msg_ifd_alarm_cmd a;
  bytes in =
      befield(1, BE({5})) + befield(2, bytes(9, 0xAB)) + befield(3, BE({0x01020304, 0x0A0B0C0D}) + B({1, 2}));
  EXPECT_EQ(tlv_decode(&idl_desc_if_msg_ifd_alarm_cmd, &a, nullptr, in, &t), static_cast<int32_t>(in.size()));
  EXPECT_EQ(a.ifd_index, 5u);
  EXPECT_EQ(a.alarm8[6], 0xAB);
  EXPECT_EQ(a.alarm32[0], 0x01020304u);
  EXPECT_EQ(a.alarm32[1], 0x0A0B0C0Du);
  // The record was not initialised before decoding, so these zeros must come from the decoder.
  for (int i = 2; i < 7; i++) EXPECT_EQ(a.alarm32[i], 0u);
  bytes ai = idr(&idl_desc_if_msg_ifd_alarm_cmd, &a);
  ASSERT_EQ(ai.size(), 40u);
  // Offset 11 is the padding byte after the 4-byte index and seven alarm bytes. The words start at
  // 12, and 12 + 7 * 4 = 40.
  EXPECT_EQ(ai[11], 0);
  EXPECT_EQ(be32(ai, 12), 0x01020304u);
  EXPECT_EQ(idr_decode(&idl_desc_if_msg_ifd_alarm_cmd, &a, bytes(39, 0), &t), -1);

  // An element whose value is not consumed exactly.
  if_msg_ifd_bulk_mup_down bad;
  // The element's value is a 12-byte field plus one stray word. Four bytes cannot hold another
  // field header, yet they are not ignored: the whole report is refused.
  bytes stray = befield(1, befield(1, BE({1})) + BE({0}));
  EXPECT_EQ(tlv_decode(&idl_desc_if_msg_ifd_bulk_mup_down, &bad, nullptr, stray, &t), -1);
  idl_tlv_release(&idl_desc_if_msg_ifd_bulk_mup_down, &bad, nullptr, tracker::release, &t);

  // IDR in, TLV out, TLV in again: the same report.
  if_msg_ifd_mup_down devs[3] = {{1, 1, 10, 1}, {2, 2, 20, 2}, {3, 1, 0xFFFFFFFF00000001ull, 3}};
  if_msg_ifd_bulk_mup_down src = {devs, 3};
  bytes wire = idr(&idl_desc_if_msg_ifd_bulk_mup_down, &src);
  ASSERT_EQ(wire.size(), 4u + 3 * 20);
  EXPECT_EQ(be32(wire, 0), 3u);
  if_msg_ifd_bulk_mup_down first, again;
  ASSERT_EQ(idr_decode(&idl_desc_if_msg_ifd_bulk_mup_down, &first, wire, &t),
            static_cast<int32_t>(wire.size()));
  bytes fwd = tlv(&idl_desc_if_msg_ifd_bulk_mup_down, &first, nullptr);
  // A list has no count in TLV form. It is field 1 repeated once per element.
  EXPECT_EQ(numbers(fwd, true), (std::vector<uint32_t>{1, 1, 1}));
  ASSERT_EQ(tlv_decode(&idl_desc_if_msg_ifd_bulk_mup_down, &again, nullptr, fwd, &t),
            static_cast<int32_t>(fwd.size()));
  std::string why;
  EXPECT_TRUE(same(&idl_desc_if_msg_ifd_bulk_mup_down, &first, &again, &why)) << why;
  EXPECT_TRUE(same(&idl_desc_if_msg_ifd_bulk_mup_down, &src, &again, &why)) << why;
  // Each record is released by the counterpart of the decoder that filled it.
  idl_idr_release(&idl_desc_if_msg_ifd_bulk_mup_down, &first, tracker::release, &t);
  idl_tlv_release(&idl_desc_if_msg_ifd_bulk_mup_down, &again, nullptr, tracker::release, &t);
  // This tracker has served most of the test, so an empty live set also covers the element refused
  // earlier.
  EXPECT_TRUE(t.live.empty());
}

// --- the IPC family -------------------------------------------------------------

TEST(IpcHeader, FieldsNumbersAndTheHiddenWord) {
  // The first member, lead, appears in neither encoding. The other seven fields take 12 bytes each
  // in TLV form, 84 in all. They follow the struct's order, so field 8 comes before field 7.
  plev_ipc_hdr h = {0xDEADBEEF, 1, 2, 3, 4, {5}, 8, 7};
  bytes e = tlv(&idl_desc_plev_ipc_hdr, &h, nullptr);
  EXPECT_EQ(e.size(), 84u);
  EXPECT_EQ(numbers(e, false), (std::vector<uint32_t>{1, 2, 3, 4, 5, 8, 7}));
  // The four single bytes pack into one word, giving 4 + 4 + 8 = 16 bytes.
  EXPECT_EQ(hex(idr(&idl_desc_plev_ipc_hdr, &h)), hex(W({1}) + B({2, 3, 4, 5}) + W({8, 7})));
  // An unknown field is skipped but still counted, so 12 + 84 = 96. An empty value is accepted for
  // the array in field 5, which reads as zero, but refused for the plain number in field 2.
  struct {
    const char *what;
    bytes in;
    int32_t result;
  } cases[] = {
      {"the full header", e, 84},
      {"field 6 is not used", lefield(6, W({6})) + e, 96},
      {"empty field 5", lefield(5, {}), 8},
      {"empty field 2", lefield(2, {}), -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tracker t;
    plev_ipc_hdr d;
    memset(&d, 0xCC, sizeof d);
    EXPECT_EQ(tlv_decode(&idl_desc_plev_ipc_hdr, &d, nullptr, c.in, &t), c.result);
    // Holds in the failing case too, so lead is cleared even when decoding ends with -1. The 0xCC
    // fill rules out a zero that was there by chance.
    EXPECT_EQ(d.lead, 0u);
    if (c.result == 84 || c.result == 96) EXPECT_EQ(d.w7, 7u);
    if (c.result == 8) EXPECT_EQ(d.b5[0], 0);
  }
  plev_ipc_hdr d;
  memset(&d, 0xCC, sizeof d);
  tracker t;
  EXPECT_EQ(idr_decode(&idl_desc_plev_ipc_hdr, &d, idr(&idl_desc_plev_ipc_hdr, &h), &t), 16);
  EXPECT_EQ(d.lead, 0u);
  EXPECT_EQ(d.w8, 8u);
}

TEST(IpcUnion, Members) {
  plev_iha_unrepl_msg body = zeroed<plev_iha_unrepl_msg>();
  body.hdr.hdr.w1 = 11;
  body.hdr.v2 = 0x100000002ull;
  body.v2 = 3;
  plev_ipc_msg m = zeroed<plev_ipc_msg>();
  // The type selects the union member. Type 3 goes with the unreplicated body, as do 2 and 4 in
  // the table further down.
  m.type = 3;
  m.u.plev_iha_unrepl_msg = &body;
  for (bool is_tlv : {true, false}) {
    SCOPED_TRACE(is_tlv);
    bytes e = is_tlv ? tlv(&idl_desc_plev_ipc_msg, &m, nullptr) : idr(&idl_desc_plev_ipc_msg, &m);
    // The message header is three words: a tag that names the encoding, the length of the body,
    // and the type. The length leaves out these 12 bytes themselves.
    EXPECT_EQ(le32(e, 0), is_tlv ? 0x7011u : 0x7022u);
    EXPECT_EQ(le32(e, 4), e.size() - 12);
    EXPECT_EQ(le32(e, 8), 3u);
    if (!is_tlv) EXPECT_EQ(e.size(), 12u + 32);
    tracker t;
    plev_ipc_msg d;
    // The mask is filled by the TLV decoder and handed back to the TLV release. The IDR calls take
    // none.
    plev_ipc_msg_mask dm;
    int32_t n = is_tlv ? tlv_decode(&idl_desc_plev_ipc_msg, &d, &dm, e, &t)
                       : idr_decode(&idl_desc_plev_ipc_msg, &d, e, &t);
    ASSERT_EQ(n, static_cast<int32_t>(e.size()));
    EXPECT_EQ(d.type, 3u);
    EXPECT_EQ(memcmp(d.u.plev_iha_unrepl_msg, &body, sizeof body), 0);
    // The wrong form's decoder refuses the tag.
    plev_ipc_msg w;
    EXPECT_EQ(is_tlv ? idr_decode(&idl_desc_plev_ipc_msg, &w, e, &t)
                     : tlv_decode(&idl_desc_plev_ipc_msg, &w, nullptr, e, &t),
              -3);
    // After a refused tag the type is all ones, so the record does not pass for one with a
    // selected member.
    EXPECT_EQ(w.type, 0xFFFFFFFFu);
    if (is_tlv) idl_tlv_release(&idl_desc_plev_ipc_msg, &d, &dm, tracker::release, &t);
    else idl_idr_release(&idl_desc_plev_ipc_msg, &d, tracker::release, &t);
    EXPECT_TRUE(t.live.empty());
  }
  // A family that does not exist: the bare header, and no decoder.
  m.type = 0x40000;
  EXPECT_EQ(hex(tlv(&idl_desc_plev_ipc_msg, &m, nullptr)), hex(W({0x7011, 0, 0x40000})));
  EXPECT_EQ(hex(idr(&idl_desc_plev_ipc_msg, &m)), hex(W({0x7022, 0, 0x40000})));
  tracker t;
  plev_ipc_msg d;
  // An unknown type returns -4 and keeps the type in the record, unlike the other failures here,
  // which set it to all ones.
  EXPECT_EQ(tlv_decode(&idl_desc_plev_ipc_msg, &d, nullptr, W({0x7011, 0, 0x40000}), &t), -4);
  EXPECT_EQ(d.type, 0x40000u);
  EXPECT_EQ(idr_decode(&idl_desc_plev_ipc_msg, &d, W({0x7022, 0, 0x40000}), &t), -4);
  // Adding the 12-byte header to this length wraps to 0 in 32 bits: 0xFFFFFFF4 + 0xC =
  // 0x100000000. A check on the wrapped sum would accept it, so the length must be compared with
  // the bytes that remain.
  EXPECT_EQ(idr_decode(&idl_desc_plev_ipc_msg, &d, W({0x7022, 0xFFFFFFF4u, 0}), &t), -1);
  EXPECT_EQ(d.type, 0xFFFFFFFFu);
  EXPECT_EQ(t.calls, 0u);

  // Discriminators with the IDR size of each body. Several values may share a member.
  struct {
    uint32_t disc;
    const char *member;
    uint32_t idr_size;
  } rows[] = {{0, "plev_iha_init_msg", 32},        {1, "plev_iha_ack_msg_s", 36},
              {2, "plev_iha_unrepl_msg", 32},      {4, "plev_iha_unrepl_msg", 32},
              {0x10001, "plev_ipc_sdrl_repl", 44}, {0x10003, "plev_ipc_sdrl_repl", 44},
              {0x10004, "plev_ipc_sdrl_repl_ack", 48}, {0x10005, "plev_ipc_sdrl_params", 56},
              {0x20000, "plev_psrm_rep_msg", 224}, {0x20001, "plev_psrm_ack_msg", 32},
              {0x20002, "plev_psrm_flowcontrol_msg", 32}, {0x20003, "plev_psrm_ts_msg", 20},
              {0x20004, "plev_psrm_async_close_msg", 28}, {0x30000, "plev_prl_rep_msg", 64},
              {0x30001, "plev_prl_ack_msg", 60},   {0x50000, "plev_ipc_hdr", 16}};
  for (auto &r : rows) {
    SCOPED_TRACE(r.member);
    const idl_row *row = idl_union_row(&idl_desc_plev_ipc_msg, r.disc);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->member_name, r.member);
    ASSERT_NE(row->member, nullptr);
    EXPECT_TRUE(row->pointer);
    // A zeroed record is enough to measure the IDR size of these bodies.
    std::vector<uint8_t> z(row->member->size, 0);
    EXPECT_EQ(idr(row->member, z.data()).size(), r.idr_size);
  }
  // Mostly the values just outside each group's range, where a wrong bound in the lookup would
  // show first.
  for (uint32_t v : {5u, 0x10000u, 0x10006u, 0x20005u, 0x30002u, 0x40000u, 0x50001u})
    EXPECT_EQ(idl_union_row(&idl_desc_plev_ipc_msg, v), nullptr) << v;
}

TEST(IpcBodies, NestedHeadersConsumeTheirFieldExactly) {
  for (const idl_record *r :
       {&idl_desc_plev_ipc_sdrl_repl, &idl_desc_plev_iha_init_msg, &idl_desc_plev_psrm_ts_msg}) {
    SCOPED_TRACE(r->name);
    std::vector<uint8_t> rec(r->size, 0);
    bytes e = tlv(r, rec.data(), nullptr);
    uint32_t len = le32(e, 4);
    // Adds a zero word to the end of the first nested field and raises its length by 4 to match.
    // The outer layout stays valid, so the -1 can only come from the bytes left over inside the
    // nested header.
    bytes in = W({1, len + 4}) + bytes(e.begin() + 8, e.begin() + 8 + len) + W({0}) +
               bytes(e.begin() + 8 + len, e.end());
    tracker t;
    std::vector<uint8_t> back(r->size);
    EXPECT_EQ(tlv_decode(r, back.data(), nullptr, in, &t), -1);
  }
}

TEST(IpcBodies, PsrmReportInAShortBuffer) {
  plev_psrm_rep_msg m;
  for (size_t i = 0; i < sizeof m; i++) reinterpret_cast<uint8_t *>(&m)[i] = static_cast<uint8_t>(i + 1);
  // lead is not sent and decodes as zero, so it must be zero here for the memcmp below to match.
  m.hdr.hdr.lead = 0;
  bytes full = idr(&idl_desc_plev_psrm_rep_msg, &m);
  ASSERT_EQ(full.size(), 224u);
  bytes part(223, 0x5A);
  // The result is the size needed, not the size written. A field that does not fit is left out
  // whole, so bytes 221 and 222 keep their filler.
  EXPECT_EQ(idr_encode_plev_psrm_rep_msg_0(&m, part.data(), 223), 224u);
  EXPECT_EQ(hex(bytes(part.begin(), part.begin() + 221)), hex(bytes(full.begin(), full.begin() + 221)));
  EXPECT_EQ(hex(bytes(part.begin() + 221, part.end())), hex(B({0x5A, 0x5A}))) << "field 52 does not fit";
  tracker t;
  plev_psrm_rep_msg d;
  EXPECT_EQ(idr_decode(&idl_desc_plev_psrm_rep_msg, &d, bytes(full.begin(), full.end() - 1), &t), -1);
  EXPECT_EQ(idr_decode(&idl_desc_plev_psrm_rep_msg, &d, full, &t), 224);
  EXPECT_EQ(memcmp(&d, &m, sizeof m), 0);

  // Arrays of four words and of three bytes take what the value holds.
  struct {
    const char *what;
    bytes in;
    std::function<void(const plev_psrm_rep_msg &)> check;
  } cases[] = {
      {"6 bytes of field 6", lefield(6, W({9}) + B({1, 2})),
       [](const plev_psrm_rep_msg &r) {
         // Six bytes hold one complete word. The two left over are dropped and do not form a
         // partial second word.
         EXPECT_EQ(r.a6[0], 9u);
         EXPECT_EQ(r.a6[1], 0u);
       }},
      {"20 bytes of field 6", lefield(6, W({1, 2, 3, 4, 5})),
       [](const plev_psrm_rep_msg &r) { EXPECT_EQ(r.a6[3], 4u); }},
      {"2 bytes of field 22", lefield(22, B({7, 8})),
       [](const plev_psrm_rep_msg &r) {
         EXPECT_EQ(r.b22[1], 8);
         EXPECT_EQ(r.b22[2], 0);
       }},
      {"empty field 22", lefield(22, {}), [](const plev_psrm_rep_msg &r) { EXPECT_EQ(r.b22[0], 0); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Left uninitialised on purpose of the checks: elements that the value does not reach must be
    // zeroed by the decoder.
    plev_psrm_rep_msg r;
    EXPECT_EQ(tlv_decode(&idl_desc_plev_psrm_rep_msg, &r, nullptr, c.in, &t),
              static_cast<int32_t>(c.in.size()));
    c.check(r);
  }
}

TEST(IpcBodies, PrlReportEndsWithAnEmptyField) {
  plev_prl_rep_msg m = zeroed<plev_prl_rep_msg>();
  m.v2 = 2, m.ifl.idx = 3, m.nh.idx = 4, m.w9 = 9;
  bytes e = tlv(&idl_desc_plev_prl_rep_msg, &m, nullptr);
  // Field 10 is a bare header with length 0.
  EXPECT_EQ(hex(bytes(e.end() - 8, e.end())), hex(W({10, 0})));
  bytes i = idr(&idl_desc_plev_prl_rep_msg, &m);
  ASSERT_EQ(i.size(), 64u);
  // The body follows 28 bytes of header and ends with w9: 28 + 9 * 4 = 64. The empty field takes
  // no room in IDR form.
  EXPECT_EQ(hex(bytes(i.begin() + 28, i.end())), hex(W({2, 0, 3, 4, 0, 0, 0, 0, 9})));
  tracker t;
  plev_prl_rep_msg d;
  plev_prl_rep_msg_mask dm;
  ASSERT_EQ(tlv_decode(&idl_desc_plev_prl_rep_msg, &d, &dm, e, &t), static_cast<int32_t>(e.size()));
  // Encoding with the decoded mask keeps field 10; clearing its bit drops it.
  EXPECT_EQ(hex(tlv(&idl_desc_plev_prl_rep_msg, &d, &dm)), hex(e));
  // Works on a byte copy of the mask, since the field descriptor gives the position as a byte
  // offset and a bit number.
  std::vector<uint8_t> mask(idl_desc_plev_prl_rep_msg.map);
  memcpy(mask.data(), &dm, mask.size());
  const idl_field &last = idl_desc_plev_prl_rep_msg.fields[idl_desc_plev_prl_rep_msg.nfields - 1];
  ASSERT_EQ(last.number, 10u);
  // Clears one bit and leaves its neighbours alone, so the encoding may shrink only by the 8-byte
  // header of field 10.
  mask[last.moff] &= static_cast<uint8_t>(~(1u << last.mbit));
  bytes without = tlv(&idl_desc_plev_prl_rep_msg, &d, mask.data());
  EXPECT_EQ(without.size(), e.size() - 8);
  EXPECT_NE(numbers(without, false).back(), 10u);
  // Any length is accepted for it.
  bytes longer = bytes(e.begin(), e.end() - 8) + lefield(10, W({1, 2}));
  EXPECT_EQ(tlv_decode(&idl_desc_plev_prl_rep_msg, &d, nullptr, longer, &t),
            static_cast<int32_t>(longer.size()));
}

TEST(PeerIpcTree, HarnessOnEveryRecord) {
  struct family {
    const idl_record *const *recs;
    uint32_t n;
  } fams[] = {{idl_family_peer, idl_family_peer_count}, {idl_family_plev, idl_family_plev_count}};
  // A fixed starting seed makes a failing run repeatable, and the increment gives each record its
  // own seed.
  uint32_t seed = 1700;
  for (auto &f : fams)
    for (uint32_t i = 0; i < f.n; i++) {
      SCOPED_TRACE(f.recs[i]->name);
      check_record(f.recs[i], seed++, 3);
      // A fatal assertion inside check_record returns only from that function, so the loop has to
      // stop by itself.
      if (HasFatalFailure()) return;
    }
}

}  // namespace
