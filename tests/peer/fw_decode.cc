// Layouts of the firewall, STP, bridge-domain and mesh-group messages as an
// engine reads them, and the engine's firewall statistics reply blocks.

#include "peer/fw_decode.h"

#include <string>

#include "peer/ipc_cut.h"

namespace tnp_peer {

namespace {

// width 1, 2, 4: a big-endian number; 0: n raw bytes.
struct field {
  const char *name;
  uint16_t off;
  uint8_t width;
  uint16_t n = 0;
};
struct layout {
  uint16_t type, subtype;
  // For a chunk this is the smallest size, 18 bytes of header and the two that follow the data.
  uint32_t len;         // the fixed part
  bool chunk = false;   // a program chunk: its bytes follow at 18
  std::vector<field> fields;
};

// These cover bytes 0 to 17; read_layout takes the data itself, since its length is known only
// once `n` is read.
const std::vector<field> kChunk = {{"seq", 0, 4}, {"total", 4, 4}, {"offset", 8, 4}, {"index", 12, 4}, {"n", 16, 2}};
const std::vector<field> kRtClass = {{"id", 8, 2}, {"ifl", 12, 4}, {"class", 16, 2}, {"proto", 18, 1}};
const std::vector<field> kReset = {{"index", 0, 4}, {"name_len", 4, 2}, {"all", 6, 1}, {"name", 7, 0, 128}};

// Built during static initialization by copying the three field lists above, which must stay
// defined before it in this file. Bytes that no field covers are expected to be zero, so a field
// left out of an entry shows up as a fault when a message uses it.
const std::vector<layout> kLayouts = {
    {10, 12, 8, false, {{"mark", 0, 4}, {"arg", 4, 4}}},  // the interface-state record marks
    {11, 1, 20, true, kChunk},
    {11, 3, 20, true, kChunk},
    {11, 2, 8, false, {{"index", 0, 4}, {"targets", 4, 1}}},
    {11, 5, 156, false, {{"id", 8, 2}, {"selector", 12, 4}, {"index", 20, 4}}},
    {11, 6, 156, false,
     {{"id", 8, 2}, {"start", 16, 4}, {"index", 20, 4}, {"kind", 24, 1}, {"name_len", 26, 2}, {"name", 28, 0, 128}}},
    {11, 12, 148, false,
     {{"id", 0, 2},
      {"start", 4, 4},
      {"selector", 8, 4},
      {"index", 12, 4},
      {"name_len", 16, 2},
      {"kind", 18, 1},
      {"name", 19, 0, 128}}},
    {11, 9, 20, false, kRtClass},
    {11, 10, 20, false, kRtClass},
    {11, 11, 20, false, kRtClass},
    {11, 7, 136, false, kReset},
    {11, 13, 136, false, kReset},
    {31, 1, 8, false,
     {{"stp", 0, 2}, {"op", 2, 1}, {"state", 3, 1}, {"action", 4, 1}, {"epoch", 5, 1}, {"hwlearn", 6, 1},
      {"bseq", 7, 1}}},
    {36, 1, 424, false,
     {{"op", 0, 1},      {"index", 2, 2},  {"rtt", 4, 2},    {"outer", 6, 2},    {"inner", 8, 2},
      {"tag_a", 10, 2},  {"tag_b", 12, 2}, {"count", 14, 2}, {"state", 16, 2},   {"cflags", 18, 2},
      {"attr1", 20, 4},  {"attr2", 24, 4}, {"info_a", 28, 2}, {"info_b", 30, 2}, {"info_w0", 32, 2},
      {"info_w1", 34, 2}, {"info_w2", 36, 2}, {"info_w3", 38, 2}, {"name", 40, 0, 384}}},
    {36, 2, 40, false,
     {{"opt8", 0, 2},     {"bd", 2, 2},       {"ffff", 4, 2},  {"bits", 6, 2},  {"set", 8, 4},
      {"default", 12, 4}, {"mac_limit", 16, 4}, {"opt4", 20, 2}, {"gen", 24, 4}, {"ifl", 28, 4},
      {"vlan", 32, 2},    {"third", 34, 0, 2}, {"op", 36, 1},  {"opt10", 37, 1}}},
    {9, 22, 44, false,
     {{"rtt", 0, 2}, {"group", 2, 2}, {"flags", 4, 2}, {"name_len", 6, 2}, {"name", 10, 0, 33}, {"proto", 43, 1}}},
    {9, 24, 8, false, {{"proto", 0, 1}, {"rtt", 2, 2}, {"group", 4, 2}, {"flags", 6, 2}}},
    {9, 23, 8, false, {{"proto", 0, 1}, {"rtt", 2, 2}, {"group", 4, 2}}},
};

// The pointer refers into the constant table and stays valid; null means the pair has no layout.
const layout *find(uint16_t type, uint16_t subtype) {
  for (const layout &l : kLayouts)
    if (l.type == type && l.subtype == subtype) return &l;
  return nullptr;
}

void read_layout(const layout &l, rt_msg &m) {
  // This check comes first because the fields are then read at fixed offsets, all of which lie
  // inside the fixed part.
  if (m.payload.size() < l.len) {
    m.faults.push_back("shorter than its layout");
    return;
  }
  // Sized by the payload rather than the layout, so the final scan also covers chunk data and
  // padding.
  std::vector<bool> named(m.payload.size(), false);
  for (const field &fd : l.fields) {
    const int width = fd.width != 0 ? fd.width : fd.n;
    for (int i = 0; i < width; i++) named[fd.off + i] = true;
    if (fd.width != 0)
      m.f[fd.name] = ipc_be(&m.payload[fd.off], fd.width);
    else
      m.raw[fd.name] = bytes(m.payload.begin() + fd.off, m.payload.begin() + fd.off + fd.n);
  }
  uint32_t end = l.len;
  if (l.chunk) {
    const uint32_t n = static_cast<uint32_t>(m.f["n"]);
    // A length outside 1 to 1000 is only noted; reading goes on as long as the data fits the
    // message.
    if (n == 0 || n > 1000) m.faults.push_back("chunk length " + std::to_string(n));
    if (18 + n + 2 > m.payload.size()) {
      m.faults.push_back("chunk past the message");
      return;
    }
    for (uint32_t i = 0; i < n; i++) named[18 + i] = true;
    m.raw["data"] = bytes(m.payload.begin() + 18, m.payload.begin() + 18 + n);
    // With n = 5 the data fills bytes 18 to 22 and `end` is 25, so the message must be 28 bytes
    // long. Bytes 23 to 27 have no name and must be zero.
    end = 20 + n;
  }
  if (m.payload.size() != ((end + 3) & ~3u))
    m.faults.push_back("length " + std::to_string(m.payload.size()) + " for " + std::to_string(end));
  for (size_t i = 0; i < m.payload.size(); i++)
    if (!named[i] && m.payload[i] != 0) {
      // Only the first such byte is reported, so one misplaced field does not flood the list.
      m.faults.push_back("unnamed byte " + std::to_string(i) + " set");
      break;
    }
}

// Fills from the last byte backwards with the low n bytes of v; higher bits are dropped silently,
// and the caller must have sized b.
void put_be(bytes &b, size_t off, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v);
}

}  // namespace

std::vector<rt_msg> fw_decode_packet(const bytes &p) {
  return ipc_cut_packet<rt_msg>(p, [](rt_msg &m) {
    if (const layout *l = find(m.type, m.subtype))
      read_layout(*l, m);
    else
      m.faults.push_back("no layout");
  });
}

std::vector<rt_msg> fw_decode_all(const std::vector<bytes> &packets) {
  return ipc_cut_all<rt_msg>(packets, fw_decode_packet);
}

bytes fw_reply_block(uint16_t id, uint16_t peer, uint32_t block, uint32_t total, const bytes &data,
                     uint32_t reply_id, uint16_t data_len_field) {
  // The head's length field is the caller's value, not data.size(), so a block can be made whose
  // head disagrees with its data. Bytes 12 to 15 and 18 to 19 stay zero.
  bytes b(24, 0);
  put_be(b, 0, id, 2);
  put_be(b, 2, peer, 2);
  put_be(b, 4, block, 4);
  put_be(b, 8, total, 4);
  put_be(b, 16, data_len_field, 2);
  put_be(b, 20, reply_id, 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<bytes> fw_reply_blocks(uint16_t id, uint16_t peer, const bytes &data, size_t block, uint32_t reply_id) {
  std::vector<bytes> out;
  uint32_t n = 0;
  // Testing out.empty() lets empty data through once, giving a single block with total 0.
  // Otherwise 2500 bytes with a block of 1000 give blocks 0, 1 and 2 of 1000, 1000 and 500 bytes,
  // each stating the total 2500. `block` must not be zero, or `off` would not advance.
  for (size_t off = 0; off < data.size() || out.empty(); off += block, n++) {
    const size_t k = std::min(block, data.size() - off);
    out.push_back(fw_reply_block(id, peer, n, static_cast<uint32_t>(data.size()),
                                 bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + k)),
                                 reply_id));
    if (data.empty()) break;
  }
  return out;
}

std::vector<bytes> fw_stats_answer(const std::map<uint16_t, bytes> &data, size_t block, uint16_t peer,
                                   uint16_t subtype, const bytes &query, bool error) {
  const bool asks = subtype == 5 || subtype == 6 || (subtype >= 9 && subtype <= 12);
  if (!asks) return {};
  // An error echoes the query before its length is looked at, so even a short one comes back.
  if (error) return {query};
  // The request id sits where the layouts above place it: at 0 for subtype 12, at 8 for the
  // others.
  const size_t at = subtype == 12 ? 0 : 8;
  if (query.size() < at + 2) return {};
  const uint16_t id = static_cast<uint16_t>(query[at] << 8 | query[at + 1]);
  auto it = data.find(subtype);
  // A subtype with no scripted data still gets one empty block, so the query does not go
  // unanswered.
  return fw_reply_blocks(id, peer, it != data.end() ? it->second : bytes{}, block);
}

bytes fw_counter_record(const char *name, uint64_t packets, uint64_t bytes_) {
  bytes b(152, 0);
  // Stopping at 135 characters leaves byte 135 zero, so the name stays terminated ahead of the
  // counts at 136.
  for (size_t i = 0; name[i] != 0 && i < 135; i++) b[i] = static_cast<uint8_t>(name[i]);
  put_be(b, 136, packets, 8);
  put_be(b, 144, bytes_, 8);
  return b;
}

bytes fw_rtclass_record(uint16_t cls, uint64_t a, uint64_t b, uint32_t c, uint32_t d) {
  bytes r(168, 0);
  // The counts start at 142 and 150, off any eight-byte boundary; put_be writes byte by byte, so
  // alignment does not matter.
  put_be(r, 4, cls, 2);
  put_be(r, 142, a, 8);
  put_be(r, 150, b, 8);
  put_be(r, 158, c, 4);
  put_be(r, 162, d, 4);
  return r;
}

}  // namespace tnp_peer
