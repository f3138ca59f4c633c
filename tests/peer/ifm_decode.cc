// Layout tables of the interface-management messages as an engine reads
// them, and the reader that applies them.

#include "peer/ifm_decode.h"

#include <algorithm>

#include "peer/ipc_cut.h"

namespace tnp_peer {

namespace {

// width 1, 2, 4, 8: a big-endian number; 0: n raw bytes.
struct field {
  // Null for a field that has no name of its own; read_layout then numbers it n0, n1 and so on in
  // table order.
  const char *name;
  uint16_t off;
  uint8_t width;
  uint16_t n = 0;
};

struct layout {
  uint16_t type, subtype;
  uint32_t len;      // fixed part
  bool tail;         // attached data follows the fixed part
  std::vector<field> fields;
};

// Shared by subtypes 29 and 30. The two addresses end at byte 54, so byte 55 of the 56 is reserved
// and must be zero.
const std::vector<field> kAddrFields = {
    {"ifd", 0, 4}, {"ifl", 4, 4}, {"flags", 8, 2}, {"local_plen", 10, 2}, {"dest_plen", 12, 2}, {"value", 14, 1},
    {"local", 15, 0, 20}, {"dest", 35, 0, 20},
};

// One list serves subtypes 35, 36 and 37. Only 35 and 37 are marked as having a tail, whose size
// read_layout takes from `data_len`, so that name must stay in the list.
std::vector<field> family_fields() {
  std::vector<field> f = {
      {"iff_flags", 0, 8}, {"donor", 8, 4}, {"donor_plen", 12, 2}, {"donor_addr", 14, 0, 20}, {"ifl", 36, 4},
      {"vpls_attr40", 40, 4}, {"attr_k", 44, 4}, {"family", 48, 2}, {"attr_l", 50, 2}, {"vpls_attr52", 52, 2},
      {"hw1", 54, 2}, {"hw2", 56, 2}, {"hw3", 58, 2}, {"hw4", 60, 2}, {"hw5", 62, 2}, {"vpls_token", 108, 4},
      {"vpls_attr112", 112, 2}, {"bd_index", 114, 2}, {"mesh_group", 116, 2}, {"attr_p", 120, 4},
      {"vpls_attr124", 124, 1}, {"data_len", 128, 4}, {"zero132", 132, 4}, {"data_len2", 136, 4},
  };
  // Twenty-two two-byte fields from 64 up to 108, where `vpls_token` begins. Having no names, they
  // are stored as n0 to n21; n3, for example, is at byte 70.
  for (int i = 0; i < 22; i++) f.push_back({nullptr, static_cast<uint16_t>(64 + 2 * i), 2});
  return f;
}

// The demultiplexing prefix message (3, 177): sixteen prefix lengths, then
// sixteen 16-byte address slots.
std::vector<field> demux_prefix_fields() {
  // A field keeps only the pointer to its name, so names must outlive the table. String literals
  // do, which is why they are spelled out here and not built in the loop.
  static const char *const kLen[16] = {"plen0", "plen1", "plen2",  "plen3",  "plen4",  "plen5",  "plen6",  "plen7",
                                       "plen8", "plen9", "plen10", "plen11", "plen12", "plen13", "plen14", "plen15"};
  static const char *const kAddr[16] = {"addr0", "addr1", "addr2",  "addr3",  "addr4",  "addr5",  "addr6",  "addr7",
                                        "addr8", "addr9", "addr10", "addr11", "addr12", "addr13", "addr14", "addr15"};
  std::vector<field> f = {{"ifl", 0, 4}, {"op", 4, 1}, {"family", 5, 1}, {"count", 6, 1}};
  // The lengths fill bytes 8 to 39 and the slots start at 40, the last one taking 280 to 295 of
  // the 296. All sixteen are stored whatever `count` says, and unused slots are not required to be
  // zero.
  for (uint16_t k = 0; k < 16; k++) f.push_back({kLen[k], static_cast<uint16_t>(8 + 2 * k), 2});
  for (uint16_t k = 0; k < 16; k++) f.push_back({kAddr[k], static_cast<uint16_t>(40 + 16 * k), 0, 16});
  return f;
}

// The container next-hop weights (3, 182): the container device, the
// entry count, then sixteen {member device, weight} entries.
std::vector<field> cont_weight_fields() {
  static const char *const kMember[16] = {"m0", "m1", "m2",  "m3",  "m4",  "m5",  "m6",  "m7",
                                          "m8", "m9", "m10", "m11", "m12", "m13", "m14", "m15"};
  static const char *const kWeight[16] = {"w0", "w1", "w2",  "w3",  "w4",  "w5",  "w6",  "w7",
                                          "w8", "w9", "w10", "w11", "w12", "w13", "w14", "w15"};
  std::vector<field> f = {{"ifd", 0, 4}, {"count", 4, 4}};
  // Entry k takes eight bytes from 8 + 8k, so entry 15 has its member at 128 and its weight at
  // 132, ending at the layout's 136.
  for (uint16_t k = 0; k < 16; k++) {
    f.push_back({kMember[k], static_cast<uint16_t>(8 + 8 * k), 4});
    f.push_back({kWeight[k], static_cast<uint16_t>(12 + 8 * k), 4});
  }
  return f;
}

const std::vector<layout> &layouts() {
  // Made on the first call and kept for the life of the program, so pointers from find() stay
  // good. Its entries must keep their fields within `len`, since read_layout indexes by offset
  // with no further check.
  static const std::vector<layout> t = {
      {3, 177, 296, false, demux_prefix_fields()},
      {3, 57, 24, false, {{"ifd", 0, 4}, {"one", 6, 2}, {"entries", 19, 1}}},
      {3, 3, 116, false,
       {{"gen", 0, 4}, {"slot", 4, 1}, {"loc2", 5, 1}, {"pic", 6, 1}, {"port", 10, 2}, {"channel", 12, 4},
        {"ifd", 16, 4}, {"parent", 20, 4}, {"add_flags", 24, 4}, {"nqueues", 28, 2}, {"attr_d", 30, 2},
        {"ctlr6", 32, 1}, {"ctlr3", 33, 1}, {"ctlr1", 34, 2}, {"ctlr2", 36, 2}, {"ctlr4", 40, 4},
        {"ctlr_flags", 44, 4}, {"media", 48, 2}, {"name_len", 50, 2}, {"name", 52, 0, 60}, {"ctlr7", 112, 1}}},
      {3, 4, 4, false, {{"ifd", 0, 4}}},
      {3, 8, 4, false, {{"ifd", 0, 4}}},
      {3, 9, 4, false, {{"ifd", 0, 4}}},
      {3, 11, 136, false,
       {{"ifd", 0, 4}, {"flags", 4, 4}, {"speed", 8, 8}, {"addr_count", 16, 1}, {"addr_family", 17, 1},
        {"addr", 18, 0, 64}, {"physsel", 82, 1}, {"clocksel", 83, 1}, {"linksel", 84, 1}, {"link", 85, 1},
        {"hdrlen", 86, 1}, {"rec_len", 87, 1}, {"linkflags", 88, 2}, {"attr_a", 90, 1}, {"attr_c", 91, 1},
        {"mtu", 92, 4}, {"up_hold", 120, 4}, {"down_hold", 124, 4}, {"attr_b", 128, 0, 8}}},
      {3, 12, 8, false, {{"ifd", 0, 4}, {"flags", 4, 4}}},
      {3, 13, 48, false,
       {{"ifd", 0, 4}, {"mtu", 4, 4}, {"physsel", 8, 1}, {"clocksel", 9, 1}, {"linksel", 10, 1}, {"link", 11, 1},
        {"hdrlen", 12, 1}, {"addr_len", 13, 1}, {"linkflags", 14, 2}, {"up_hold", 16, 4}, {"down_hold", 20, 4},
        {"speed", 24, 8}, {"attr_a", 32, 1}, {"attr_b", 36, 0, 8}, {"attr_c", 44, 1}}},
      {3, 14, 28, false,
       {{"ifd", 0, 4}, {"rcv_flags", 4, 4}, {"rcv_rate", 8, 4}, {"rcv_thresh", 12, 4}, {"tx_flags", 16, 4},
        {"tx_rate", 20, 4}, {"tx_thresh", 24, 4}}},
      {3, 15, 72, false, {{"ifd", 0, 4}, {"addr_count", 4, 1}, {"addr_family", 5, 1}, {"addr", 6, 0, 66}}},
      {3, 58, 4, false, {{"redirects", 0, 4}}},
      {3, 23, 36, false,
       {{"gen", 0, 4}, {"ifd", 4, 4}, {"ifl", 8, 4}, {"unit", 12, 4}, {"attr_e", 16, 4}, {"snmp", 20, 4},
        {"attr_f", 24, 4}, {"attr_g", 28, 4}, {"attr_h", 32, 2}, {"attr_i", 34, 1}}},
      {3, 24, 4, false, {{"ifl", 0, 4}}},
      {3, 29, 56, false, kAddrFields},
      {3, 30, 56, false, kAddrFields},
      {3, 31, 76, false,
       {{"ifl", 0, 4}, {"addr_len", 4, 1}, {"family", 5, 1}, {"value", 6, 2}, {"cookie", 8, 4},
        {"addr", 12, 0, 64}}},
      {3, 33, 12, false, {{"ifl", 0, 4}, {"flags", 4, 4}, {"attr_j", 8, 2}}},
      {3, 34, 12, false, {{"ifl", 0, 4}, {"mtu", 4, 4}, {"flags", 8, 2}, {"type", 10, 1}, {"encaps", 11, 1}}},
      {3, 35, 140, true, family_fields()},
      {3, 36, 140, false, family_fields()},
      {3, 37, 140, true, family_fields()},
      {3, 80, 8, false, {{"value", 0, 4}, {"ifl", 4, 4}}},
      // Bundle membership: the bundle unit, then the member unit.
      {3, 87, 8, false, {{"bundle", 0, 4}, {"member", 4, 4}}},
      {3, 88, 8, false, {{"bundle", 0, 4}, {"member", 4, 4}}},
      {3, 81, 8, false, {{"value", 0, 4}, {"ifl", 4, 4}}},
      {3, 97, 24, false,
       {{"channel", 0, 4}, {"ifl", 4, 4}, {"channel_index", 8, 4}, {"unit", 12, 2}, {"ifd", 14, 2},
        {"mac", 16, 0, 6}}},
      {3, 98, 24, false,
       {{"channel", 0, 4}, {"ifl", 4, 4}, {"channel_index", 8, 4}, {"unit", 12, 2}, {"ifd", 14, 2},
        {"mac", 16, 0, 6}}},
      {3, 107, 12, false, {{"ifl", 0, 4}, {"encap_ifl", 4, 4}, {"channel", 8, 2}, {"has_encap", 10, 2}}},
      {3, 108, 12, false, {{"ifl", 0, 4}, {"encap_ifl", 4, 4}, {"channel", 8, 2}, {"has_encap", 10, 2}}},
      {3, 115, 20, false,
       {{"ifl", 0, 4}, {"all_ones", 4, 2}, {"attr_f", 8, 4}, {"bcast", 12, 1}, {"unk_uni", 13, 1},
        {"flags", 14, 1}}},
      {3, 129, 8, false, {{"old", 0, 4}, {"new", 4, 4}}},
      {3, 130, 8, false, {{"old", 0, 4}, {"new", 4, 4}}},
      {3, 166, 8, false, {{"ifl", 0, 4}, {"one", 4, 1}}},
      {3, 174, 12, false, {{"ifd", 0, 4}, {"chassis", 4, 0, 8}}},
      {3, 175, 8, false, {{"ifl", 0, 4}, {"mode", 4, 1}, {"family", 5, 1}, {"source", 6, 1}}},
      {3, 176, 8, false, {{"ifl", 0, 4}, {"mode", 4, 1}, {"family", 5, 1}, {"source", 6, 1}}},
      {3, 178, 8, false, {{"bundle", 0, 4}, {"member", 4, 4}}},
      {3, 179, 8, false, {{"bundle", 0, 4}, {"member", 4, 4}}},
      {3, 180, 8, false, {{"bundle", 0, 4}, {"member", 4, 4}}},
      {3, 181, 8, false, {{"bundle", 0, 4}, {"member", 4, 4}}},
      {3, 182, 136, false, cont_weight_fields()},
      {3, 188, 24, false,
       {{"ifl", 0, 4}, {"peer_ifl", 4, 4}, {"rx_hi", 8, 2}, {"rx_lo", 12, 4}, {"tx_hi", 16, 2}, {"tx_lo", 20, 4}}},
      {3, 189, 24, false,
       {{"ifl", 0, 4}, {"peer_ifl", 4, 4}, {"rx_hi", 8, 2}, {"rx_lo", 12, 4}, {"tx_hi", 16, 2}, {"tx_lo", 20, 4}}},
      {3, 201, 8, false, {{"ifl", 0, 4}, {"snmp", 4, 4}}},
  };
  return t;
}

// The DLCI ioctl message (3, 10): its command at byte 4 picks the layout.
// Commands 3 and 4 (the queued-unit forms) carry the unit's L1 index
// before the channel index.
const layout *dlci_ioctl_layout(uint8_t cmd) {
  // Both forms share the 272-byte length and differ from byte 16 on: the queued form puts `l1`
  // there and moves `chan` to 20 and `ifl` to 24. Bytes 24 to 27 are therefore reserved in the
  // plain form but hold the unit in the queued one, so reading with the wrong form mislabels
  // values.
  static const layout plain = {3, 10, 272, false,
                               {{"ifd", 0, 4}, {"cmd", 4, 1}, {"four", 5, 1}, {"dlci", 8, 2}, {"state", 14, 2},
                                {"chan", 16, 4}, {"ifl", 20, 4}}};
  static const layout queued = {3, 10, 272, false,
                                {{"ifd", 0, 4}, {"cmd", 4, 1}, {"four", 5, 1}, {"dlci", 8, 2}, {"state", 14, 2},
                                 {"l1", 16, 4}, {"chan", 20, 4}, {"ifl", 24, 4}}};
  switch (cmd) {
    case 1: case 2: case 5: return &plain;
    case 3: case 4: return &queued;
    default: return nullptr;
  }
}

// Message (3, 10) has no entry in the table, because its layout depends on the command and not on
// the subtype alone.
const layout *find(uint16_t type, uint16_t subtype) {
  for (const layout &l : layouts())
    if (l.type == type && l.subtype == subtype) return &l;
  return nullptr;
}


void read_layout(const layout &l, ifm_msg &m) {
  const uint32_t want = (l.len + 3) & ~3u;
  // A wrong length is noted but does not stop the reading: a message that is too long still has
  // its fields decoded, and its extra bytes are checked as padding.
  if (!l.tail && m.payload.size() != want)
    m.faults.push_back("length " + std::to_string(m.payload.size()) + " != " + std::to_string(want));
  // With a tail only the minimum can be tested here; the exact length is checked once `data_len`
  // has been read.
  if (l.tail && m.payload.size() < want) m.faults.push_back("short family message");
  // From here on the fixed part is known to be present, which the field reads and the
  // reserved-byte scan rely on. A shorter message keeps its fault and gets no fields.
  if (m.payload.size() < l.len) return;
  // Covers the fixed part alone; what lies beyond it is either attached data or padding and is
  // handled further down.
  std::vector<bool> named(l.len, false);
  int n_index = 0;
  for (const field &fd : l.fields) {
    const int width = fd.width != 0 ? fd.width : fd.n;
    for (int i = 0; i < width; i++) named[fd.off + i] = true;
    // The counter moves only for unnamed fields, so putting one in front of others renames those
    // after it.
    const std::string name = fd.name != nullptr ? fd.name : "n" + std::to_string(n_index++);
    if (fd.width != 0)
      m.f[name] = ipc_be(&m.payload[fd.off], fd.width);
    else
      m.raw[name] = bytes(m.payload.begin() + fd.off, m.payload.begin() + fd.off + fd.n);
  }
  // Adds one fault for each reserved byte that is set, so a shifted field can give several.
  for (uint32_t i = 0; i < l.len; i++)
    if (!named[i] && m.payload[i] != 0) m.faults.push_back("reserved byte " + std::to_string(i) + " set");
  if (l.tail) {
    // With `data_len` 6 the data takes bytes 140 to 145, the end at 146 rounds up to a length of
    // 148, and bytes 146 and 147 must be zero.
    const uint32_t data = static_cast<uint32_t>(m.f["data_len"]);
    m.raw["data"] = bytes(m.payload.begin() + l.len, m.payload.begin() + std::min<size_t>(m.payload.size(), l.len + data));
    if (((l.len + data + 3) & ~3u) != m.payload.size()) m.faults.push_back("family data length");
    for (size_t i = l.len + data; i < m.payload.size(); i++)
      if (m.payload[i] != 0) m.faults.push_back("padding set");
  } else {
    // Without a tail, whatever follows the fixed part must be zero, on top of the length fault an
    // oversized message already has.
    for (uint32_t i = l.len; i < m.payload.size(); i++)
      if (m.payload[i] != 0) m.faults.push_back("padding set");
  }
}

// Filter bindings: records {u16 type, u16 length (header included), value}
// padded to four bytes.
void read_records(ifm_msg &m) {
  size_t at = 0;
  // Goes on while a whole four-byte header is left; one to three leftover bytes fall to the
  // padding check after the loop.
  while (at + 4 <= m.payload.size()) {
    const uint16_t type = static_cast<uint16_t>(ipc_be(&m.payload[at], 2)), len = static_cast<uint16_t>(ipc_be(&m.payload[at + 2], 2));
    // A zero type with a zero length ends the list, and everything from there on must be zero as
    // well.
    if (type == 0 && len == 0) break;  // padding
    // A length under 4 would not even cover the header, and a zero one would keep the loop in
    // place. After a bad length the next record cannot be found, so reading stops and the records
    // already taken remain.
    if (len < 4 || at + len > m.payload.size()) {
      m.faults.push_back("bad record length");
      return;
    }
    m.records.push_back({type, len, bytes(m.payload.begin() + at + 4, m.payload.begin() + at + len)});
    // A length of 7 means three value bytes and a step of 8. If the last record comes without its
    // padding, `at` passes the end of the payload, and neither loop runs again.
    at += (len + 3u) & ~3u;
  }
  for (size_t i = at; i < m.payload.size(); i++)
    if (m.payload[i] != 0) m.faults.push_back("padding set");
}

}  // namespace

// A missing name gives all ones rather than zero, so it differs from a field that was read as
// zero. Only an eight-byte field can hold that same value. The lookup adds nothing to the map and
// does not see raw fields, which are kept apart.
uint64_t ifm_msg::operator[](const std::string &name) const {
  auto it = f.find(name);
  return it != f.end() ? it->second : ~0ull;
}

uint32_t ifm_layout_len(uint16_t type, uint16_t subtype) {
  const layout *l = find(type, subtype);
  // Zero means no entry in the table, which is also the answer for (3, 10) and (11, 18), though
  // both are decoded below. For the family messages it is the 140 fixed bytes without the data
  // attached.
  return l != nullptr ? l->len : 0;
}

std::vector<ifm_msg> ifm_decode_packet(const bytes &p) {
  return ipc_cut_packet<ifm_msg>(p, [](ifm_msg &m) {
    // Filter bindings are a run of records with no fixed layout, so they bypass the tables.
    if (m.type == 11 && m.subtype == 18)
      read_records(m);
    else if (m.type == 3 && m.subtype == 10) {
      // The size test guards the read of the command at byte 4. A message too short to have one
      // and a command outside 1 to 5 end in the same fault.
      if (const layout *l = m.payload.size() > 4 ? dlci_ioctl_layout(m.payload[4]) : nullptr)
        read_layout(*l, m);
      else
        m.faults.push_back("no layout");
    } else if (const layout *l = find(m.type, m.subtype))
      read_layout(*l, m);
    else
      m.faults.push_back("no layout");
  });
}

std::vector<ifm_msg> ifm_decode_all(const std::vector<bytes> &packets) {
  return ipc_cut_all<ifm_msg>(packets, ifm_decode_packet);
}

}  // namespace tnp_peer
