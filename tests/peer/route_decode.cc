// Layouts of the route-class messages as an engine reads them, and the
// reader that applies them.

#include "peer/route_decode.h"

#include <algorithm>

#include "peer/ipc_cut.h"

namespace tnp_peer {

namespace {

// width 1, 2, 4: a big-endian number; 0: n raw bytes.
struct field {
  // Becomes the key in the message's f or raw map, so it must be unique within a layout; offsets
  // count from the start of the payload.
  const char *name;
  uint16_t off;
  uint8_t width;
  // Used only when width is 0; numeric fields leave it at 0.
  uint16_t n = 0;
};

// name: a name of name_len bytes inside the fixed part; counted_name: a
// name of name_len bytes (its NUL counted) that ends the message; cstring:
// a NUL-terminated name that ends it; unicast: the entries, then the tail
// of cookie, device data and rewrite; queries: layer-2 address queries.
enum class tail { none, prefix, prefix_attr, name, counted, records, counted_name, cstring, unicast, queries };

// One message kind: the fields at fixed places plus the rule for the part whose size varies. Every
// fixed field must end within len, because read_layout checks the payload against len once and
// then reads the fields without further checks.
struct layout {
  uint16_t type, subtype;
  uint32_t len;  // the fixed part
  tail var;
  // Usually equal to len, but not always: unicast entries start at 84 inside the 416 fixed bytes,
  // and the prefix of 6/17 starts at 6 although its len is 8.
  uint16_t var_at;  // prefix: where it starts; name: where the name starts
  std::vector<field> fields;
  const char *count = nullptr;  // counted: the field that counts the entries
  uint8_t entry = 0;            // counted: bytes per entry
};

// Two runs of four 16-bit fields, starting at a and b. groups(18, 38) puts a0 to a3 at 18, 20, 22
// and 24, and b0 to b3 at 38, 40, 42 and 44.
std::vector<field> groups(uint16_t a, uint16_t b) {
  std::vector<field> f;
  static const char *const kA[] = {"a0", "a1", "a2", "a3"}, *const kB[] = {"b0", "b1", "b2", "b3"};
  for (int i = 0; i < 4; i++) {
    f.push_back({kA[i], static_cast<uint16_t>(a + 2 * i), 2});
    f.push_back({kB[i], static_cast<uint16_t>(b + 2 * i), 2});
  }
  return f;
}
std::vector<field> join(std::vector<field> a, const std::vector<field> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The eight flood slots: a word and two bytes in each 8.
std::vector<field> flood_slots() {
  static const char *const kV[] = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
  static const char *const kA[] = {"s0a", "s1a", "s2a", "s3a", "s4a", "s5a", "s6a", "s7a"};
  static const char *const kB[] = {"s0b", "s1b", "s2b", "s3b", "s4b", "s5b", "s6b", "s7b"};
  std::vector<field> f;
  for (uint16_t i = 0; i < 8; i++) {
    // Slot 2 has its word at 24 and its bytes at 28 and 29. Bytes 30 and 31 get no name, so they
    // must be zero.
    f.push_back({kV[i], static_cast<uint16_t>(8 + 8 * i), 4});
    f.push_back({kA[i], static_cast<uint16_t>(12 + 8 * i), 1});
    f.push_back({kB[i], static_cast<uint16_t>(13 + 8 * i), 1});
  }
  return f;
}

// The unicast message's fixed part; the entries and the tail follow.
const std::vector<field> kUnicastFields = {
    {"labels", 0, 0, 12}, {"addr", 12, 0, 32}, {"index", 44, 4},    {"group", 48, 4},   {"ifl", 52, 4},
    {"sub_ifl", 56, 4},   {"circuit", 60, 2},  {"flags", 62, 2},    {"data_a", 64, 2},  {"tag24", 66, 2},
    {"n", 68, 2},         {"data_b", 70, 2},   {"tag16", 72, 4},    {"tag20", 76, 4},   {"data_d", 80, 4},
    {"stack", 340, 0, 64}, {"addr_bits", 404, 2}, {"type", 406, 1}, {"proto", 407, 1}, {"tail_len", 408, 1},
    {"nlabels", 409, 1},  {"tag3", 410, 1},    {"km", 411, 1},      {"last", 412, 1},
};
// The children are a fixed 128-byte array read raw whatever count says, so these messages have no
// variable part.
const std::vector<field> kMcastFields = {
    {"index", 0, 4},     {"children", 4, 0, 128}, {"proto", 132, 2}, {"secondary", 134, 2},
    {"list_id", 136, 2}, {"count", 140, 4},       {"standby", 144, 1},
};

// Byte 24 has no field here, so the reserved-byte check wants it zero. The bit count plen and bit
// 0 of mflags steer the reading of what follows the fixed part.
const std::vector<field> kPrefixFields = {
    {"nh", 0, 4},     {"ifindex", 4, 4}, {"list", 8, 4},    {"ifa_plen", 12, 2}, {"plen", 14, 2}, {"table", 16, 2},
    {"val_a", 18, 2}, {"val_b", 20, 2},  {"rt_flags", 22, 2}, {"rt_type", 25, 1}, {"byte_c", 26, 1},
    {"mflags", 27, 1}, {"val_d", 28, 4},
};

// Built on the first call and kept for the life of the process, so the pointers find returns stay
// valid. It copies the shared field vectors above, so the first call must come after this file's
// globals are constructed.
const std::vector<layout> &layouts() {
  static const std::vector<layout> t = {
      {9, 9, 184, tail::name, 51,
       join({{"local_ifl", 0, 4}, {"value32", 4, 4}, {"vattr32", 8, 4}, {"id", 12, 2}, {"flags", 14, 2},
             {"flags2", 16, 2}, {"local_value", 26, 2}, {"vattr16", 28, 2}, {"v0", 30, 2}, {"v1", 32, 2},
             {"v2", 34, 2}, {"v3", 36, 2}, {"value16", 46, 2}, {"name_len", 48, 1}, {"proto", 49, 1},
             {"tag1", 180, 2}, {"tag2", 182, 2}},
            groups(18, 38))},
      {9, 10, 168, tail::name, 37,
       join({{"value32", 0, 4}, {"vattr32", 4, 4}, {"id", 8, 2}, {"flags", 10, 2}, {"flags2", 12, 2},
             {"vattr16", 22, 2}, {"value16", 32, 2}, {"name_len", 34, 1}, {"proto", 35, 1}},
            groups(14, 24))},
      {9, 11, 8, tail::none, 0, {{"id", 0, 2}, {"proto", 2, 1}}},
      {9, 1, 32, tail::prefix_attr, 32, kPrefixFields},
      {9, 3, 32, tail::prefix_attr, 32, kPrefixFields},
      {9, 2, 16, tail::prefix_attr, 16,
       {{"ifindex", 0, 4}, {"plen", 4, 2}, {"table", 6, 2}, {"byte_c", 8, 1}, {"mflags", 9, 1}, {"val_d", 12, 4}}},
      {9, 4, 16, tail::prefix, 16, {{"req_id", 0, 2}, {"plen", 4, 2}, {"table", 6, 2}, {"proto", 8, 1}}},
      {9, 7, 12, tail::none, 0, {{"id", 0, 2}, {"value", 2, 2}, {"data", 4, 0, 8}}},
      {9, 8, 4, tail::none, 0, {{"id", 0, 2}}},
      {9, 12, 68, tail::none, 0, {{"kind", 0, 1}, {"name", 1, 0, 64}, {"index", 66, 2}}},
      {9, 13, 4, tail::none, 0, {{"kind", 0, 1}, {"index", 2, 2}}},
      {10, 11, 8, tail::none, 0, {{"knob", 0, 4}, {"value", 4, 4}}},
      // The next-hop database.
      {6, 11, 4, tail::none, 0, {{"index", 0, 4}}},
      {6, 30, 12, tail::counted, 12, {{"n", 0, 2}, {"one", 2, 2}, {"seq", 4, 4}, {"req_id", 8, 2}}, "n", 4},
      {6, 23, 12, tail::none, 0, {{"index", 0, 4}, {"table", 4, 2}, {"proto", 6, 1}}},
      {6, 24, 12, tail::none, 0, {{"index", 0, 4}, {"table", 4, 2}, {"proto", 6, 1}}},
      {6, 28, 16, tail::none, 0,
       {{"index", 0, 4}, {"target", 4, 4}, {"value", 8, 4}, {"flags", 12, 2}, {"proto", 14, 1}, {"mcast", 15, 1}}},
      {6, 29, 16, tail::none, 0,
       {{"index", 0, 4}, {"target", 4, 4}, {"value", 8, 4}, {"flags", 12, 2}, {"proto", 14, 1}, {"mcast", 15, 1}}},
      {6, 7, 12, tail::counted, 12, {{"index", 0, 4}, {"n", 4, 2}, {"flags", 6, 2}, {"byte8", 8, 1}}, "n", 8},
      {6, 25, 12, tail::counted, 12, {{"ifl", 0, 4}, {"index", 4, 4}, {"n", 8, 2}, {"proto", 10, 1}}, "n", 8},
      {6, 27, 12, tail::counted, 12, {{"ifl", 0, 4}, {"index", 4, 4}, {"n", 8, 2}, {"proto", 10, 1}}, "n", 8},
      {6, 26, 8, tail::counted, 8, {{"index", 0, 4}, {"n", 4, 2}}, "n", 4},
      {6, 18, 8, tail::counted, 8, {{"list_type", 0, 2}, {"list_id", 2, 2}, {"n", 4, 2}}, "n", 4},
      {6, 19, 6, tail::none, 0, {{"list_type", 0, 2}, {"list_id", 2, 2}, {"flag", 4, 1}}},
      // Resolve answers: the prefix, then (towards forwarding) 2 reserved bytes.
      {6, 17, 8, tail::prefix, 6, {{"index", 0, 4}, {"plen", 4, 2}}},
      {6, 15, 12, tail::prefix, 12, {{"index", 0, 4}, {"hold", 4, 4}, {"plen", 10, 2}}},
      // Unicast and unicast-like next hops, multicast next hops.
      {6, 1, 416, tail::unicast, 84, kUnicastFields},
      {6, 2, 416, tail::unicast, 84, kUnicastFields},
      {6, 5, 148, tail::none, 0, kMcastFields},
      {6, 6, 148, tail::none, 0, kMcastFields},
      // Resolve next hops: the route's prefix, padded to four.
      {6, 3, 16, tail::prefix, 16,
       {{"index", 0, 4}, {"ifl", 4, 4}, {"kind", 8, 2}, {"plen", 10, 2}, {"data_a", 12, 2}, {"proto", 14, 1}}},
      {6, 21, 1032, tail::counted, 1032,
       {{"index", 0, 4}, {"n", 4, 2}, {"byte6", 6, 1}, {"selector", 7, 1}, {"values", 8, 0, 1024}}, "n", 4},
      {6, 31, 12, tail::counted_name, 12, {{"index", 0, 4}, {"target", 4, 4}, {"name_len", 8, 1}}},
      {6, 33, 140, tail::counted, 140,
       {{"index", 0, 4}, {"n", 4, 2}, {"proto", 6, 1}, {"kind", 8, 1}, {"name", 9, 0, 128}}, "n", 4},
      {6, 34, 72, tail::counted, 72, join({{"index", 0, 4}, {"n", 4, 2}, {"data_b", 6, 2}}, flood_slots()), "n", 4},
      {6, 35, 72, tail::counted, 72, join({{"index", 0, 4}, {"n", 4, 2}, {"data_b", 6, 2}}, flood_slots()), "n", 4},
      {6, 37, 16, tail::cstring, 16,
       {{"index", 0, 4}, {"private", 4, 4}, {"value", 8, 4}, {"proto", 12, 1}, {"byte0", 13, 1}, {"byte1", 14, 1}}},
      {6, 36, 4, tail::queries, 4, {{"count", 0, 2}}},
      // Composite next hops: a header, then {type, length, value} records
      // filling the length the header gives.
      {6, 40, 16, tail::records, 16,
       {{"id", 0, 4}, {"len", 4, 2}, {"op", 6, 1}, {"proto", 7, 1}, {"word", 8, 4}, {"table", 12, 2}}},
  };
  return t;
}

// Returns null for a pair the table lacks, which rt_decode_packet turns into a fault.
const layout *find(uint16_t type, uint16_t subtype) {
  for (const layout &l : layouts())
    if (l.type == type && l.subtype == subtype) return &l;
  return nullptr;
}

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }

// Fills f and raw from the payload and notes each departure from the layout in faults instead of
// stopping the test. Every byte read is marked in named, and the variable part sets end; the last
// two checks then compare the length and look for set bytes nobody named. An early return skips
// both checks, since end is not known by then.
void read_layout(const layout &l, rt_msg &m) {
  if (m.payload.size() < l.len) {
    m.faults.push_back("shorter than its layout");
    return;
  }
  std::vector<bool> named(m.payload.size(), false);
  for (const field &fd : l.fields) {
    const int width = fd.width != 0 ? fd.width : fd.n;
    for (int i = 0; i < width; i++) named[fd.off + i] = true;
    if (fd.width != 0)
      m.f[fd.name] = ipc_be(&m.payload[fd.off], fd.width);
    else
      m.raw[fd.name] = bytes(m.payload.begin() + fd.off, m.payload.begin() + fd.off + fd.n);
  }
  // Copies n bytes at off into raw and marks them as named. When they would run past the payload
  // it adds a fault, copies nothing and returns false. A zero n within the payload succeeds and
  // stores an empty value.
  auto take = [&](const char *name, uint32_t off, uint32_t n) {
    if (off + n > m.payload.size()) {
      m.faults.push_back(std::string(name) + " past the message");
      return false;
    }
    for (uint32_t i = 0; i < n; i++) named[off + i] = true;
    m.raw[name] = bytes(m.payload.begin() + off, m.payload.begin() + off + n);
    return true;
  };
  // Where the message should end before padding. Layouts without a variable part, and those whose
  // name lies inside the fixed part, leave it at the fixed length.
  uint32_t end = l.len;
  switch (l.var) {
    case tail::none: break;
    case tail::counted: {
      // The count field gives entries, not bytes: for 6/7, n = 3 with 8-byte entries takes 24
      // bytes at 12, so end is 36.
      const uint32_t n = static_cast<uint32_t>(m.f[l.count]) * l.entry;
      if (!take("entries", l.var_at, n)) return;
      end = l.var_at + n;
      // Aggregates and unicast lists: {child index, first word, second word}.
      if (l.type == 6 && (l.subtype == 25 || l.subtype == 27 || l.subtype == 26 || l.subtype == 7) && l.entry == 8)
        for (uint32_t i = 0; i * 8 < n; i++) {
          const std::string k = std::to_string(i);
          // The entries are also split into numbered keys, so a test can ask for child0, word1_0
          // and word2_0 without cutting the raw bytes itself.
          m.f["child" + k] = ipc_be(&m.payload[l.var_at + 8 * i], 4);
          m.f["word1_" + k] = ipc_be(&m.payload[l.var_at + 8 * i + 4], 2);
          m.f["word2_" + k] = ipc_be(&m.payload[l.var_at + 8 * i + 6], 2);
        }
      break;
    }
    case tail::records: {
      // Here len counts the 16-byte header too: a len of 40 means 24 bytes of records, and end is
      // 40.
      const uint32_t n = static_cast<uint32_t>(m.f["len"]);
      if (n < l.len || !take("records", l.var_at, n - l.var_at)) return;
      end = n;
      break;
    }
    case tail::name:
      // The name's bytes; its NUL and everything after must be zero.
      take("name", l.var_at, static_cast<uint32_t>(m.f["name_len"]));
      break;
    case tail::counted_name: {
      // The count includes the NUL, so even an empty name has 1 here, and raw keeps the NUL. A
      // name of "ab" has a count of 3.
      const uint32_t n = static_cast<uint32_t>(m.f["name_len"]);
      if (n == 0) {
        m.faults.push_back("name without its NUL");
        return;
      }
      if (!take("name", l.var_at, n)) return;
      // Noted without returning, so the length and the reserved bytes are still checked.
      if (m.payload[l.var_at + n - 1] != 0) m.faults.push_back("name without its NUL");
      end = l.var_at + n;
      break;
    }
    case tail::cstring: {
      uint32_t n = 0;
      while (l.var_at + n < m.payload.size() && m.payload[l.var_at + n] != 0) n++;
      // The scan ran off the payload without meeting a NUL, so the end of the name is unknown.
      if (l.var_at + n >= m.payload.size()) {
        m.faults.push_back("name without its NUL");
        return;
      }
      take("name", l.var_at, n);
      // The NUL is part of the message but not of the name stored in raw, hence the extra one. It
      // needs no mark in named because it is zero.
      end = l.var_at + n + 1;
      break;
    }
    case tail::unicast: {
      const uint32_t n = static_cast<uint32_t>(m.f["n"]), t = static_cast<uint32_t>(m.f["tail_len"]);
      // The fixed part has room for exactly 16 entries: 84 + 16 * 16 = 340, where the stack field
      // starts. More would run into the fields behind them.
      if (n > 16) {
        m.faults.push_back("more than 16 entries");
        return;
      }
      if (m.f["km"] > t) m.faults.push_back("cookie and device data longer than the tail");
      // Cannot fail: with n at most 16 the entries end by 340, and the payload holds at least 416
      // bytes.
      take("entries", l.var_at, 16 * n);
      // The children of an aggregate's rewrite: {child index, member unit}.
      for (uint32_t i = 0; i < n && l.var_at + 16 * i + 8 <= m.payload.size(); i++) {
        const std::string k = std::to_string(i);
        m.f["entry" + k] = ipc_be(&m.payload[l.var_at + 16 * i], 4);
        m.f["entry_ifl" + k] = ipc_be(&m.payload[l.var_at + 16 * i + 4], 4);
      }
      // The tail starts right after the last one-byte field, three bytes before the fixed part
      // ends, yet the message length is the full 416 plus the tail. With t = 10 the tail fills 413
      // to 422, end is 426 and the payload must be 428 bytes; 423 to 427 must be zero.
      if (!take("tail", 413, t)) return;
      end = l.len + t;
      break;
    }
    case tail::queries: {
      // Walks from query to query, since each one's data length decides where the next starts.
      uint32_t at = l.var_at;
      for (uint32_t i = 0; i < m.f["count"]; i++) {
        const std::string q = "q" + std::to_string(i) + "_";
        // The 8-byte query header must fit before any of it is read; take checks the data behind
        // it separately.
        if (at + 8 > m.payload.size()) {
          m.faults.push_back(q + "past the message");
          return;
        }
        m.f[q + "word"] = ipc_be(&m.payload[at], 4);
        m.f[q + "len"] = ipc_be(&m.payload[at + 4], 2);
        m.f[q + "byte"] = m.payload[at + 6];
        // Only seven of the eight header bytes have a meaning here; the eighth stays unnamed and
        // must be zero.
        for (uint32_t k = 0; k < 7; k++) named[at + k] = true;
        const uint32_t d = static_cast<uint32_t>(m.f[q + "len"]);
        if (!take((q + "data").c_str(), at + 8, d)) return;
        // The data is padded to four: a query at 4 with 6 data bytes takes 8 + 8, so the next
        // starts at 20.
        at += 8 + round4(d);
      }
      end = at;
      break;
    }
    case tail::prefix:
    case tail::prefix_attr: {
      // plen counts bits and the wire carries whole bytes: 20 bits take 3 bytes, 0 bits take none.
      const uint32_t p = (static_cast<uint32_t>(m.f["plen"]) + 7) / 8;
      if (!take("prefix", l.var_at, p)) return;
      // The two sums differ only where the prefix starts before the fixed length ends. In 6/17 a
      // 24-bit prefix fills 6 to 8 and two reserved bytes follow, so end is 8 + 3 = 11 and the
      // payload 12 bytes.
      end = std::max<uint32_t>(l.len + p, l.var_at + p);
      if (l.var == tail::prefix_attr && (m.f["mflags"] & 1)) {
        // The attribute header is aligned to four after the prefix. In 9/1 a 20-bit prefix fills
        // 32 to 34, so the header is at 36.
        const uint32_t at = l.var_at + round4(p);
        if (at + 4 > m.payload.size()) {
          m.faults.push_back("attribute header past the message");
          return;
        }
        m.f["attr_type"] = ipc_be(&m.payload[at], 2);
        m.f["attr_len"] = ipc_be(&m.payload[at + 2], 2);
        // Not a wire value: the header's offset in the payload, kept for callers.
        m.f["attr_at"] = at;
        named[at] = named[at + 1] = named[at + 2] = named[at + 3] = true;
        if (!take("attr", at + 4, static_cast<uint32_t>(m.f["attr_len"]))) return;
        // Adding 7 before masking covers the 4-byte header and the rounding of the data: a header
        // at 36 with 5 data bytes gives 36 + 12 = 48.
        end = at + ((static_cast<uint32_t>(m.f["attr_len"]) + 7) & ~3u);
      }
      break;
    }
  }
  // Catches both missing padding and surplus bytes, because the payload must equal the rounded end
  // exactly.
  if (round4(end) != m.payload.size())
    m.faults.push_back("length " + std::to_string(m.payload.size()) + " != " + std::to_string(round4(end)));
  // Padding is never named, so a set padding byte is reported here as well, one fault for each
  // byte.
  for (size_t i = 0; i < m.payload.size(); i++)
    if (!named[i] && m.payload[i] != 0) m.faults.push_back("reserved byte " + std::to_string(i) + " set");
}

}  // namespace

// A missing field reads as all ones. The decoded values are at most 32 bits wide, so none can be
// mistaken for it. Byte fields in raw are not looked up, and unlike f[name] this never inserts a
// key.
uint64_t rt_msg::operator[](const std::string &name) const {
  auto it = f.find(name);
  return it != f.end() ? it->second : ~0ull;
}

// Cuts the packet with the shared cutter and decodes each message by its type and subtype. One
// without a layout gets a fault and no fields.
std::vector<rt_msg> rt_decode_packet(const bytes &p) {
  return ipc_cut_packet<rt_msg>(p, [](rt_msg &m) {
    if (const layout *l = find(m.type, m.subtype))
      read_layout(*l, m);
    else
      m.faults.push_back("no layout");
  });
}

std::vector<rt_msg> rt_decode_all(const std::vector<bytes> &packets) {
  return ipc_cut_all<rt_msg>(packets, rt_decode_packet);
}

}  // namespace tnp_peer
