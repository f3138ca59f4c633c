// The test peer's class-of-service engine: a reader of the messages of
// major 15 (and of the discard-sample setting of major 9) by the engine's
// layouts, and the replies it encodes to the kernel's questions.

#include "peer/cos_engine.h"

#include "peer/ipc_cut.h"

namespace tnp_peer {
namespace {

struct field {
  const char *name;
  size_t at;
  int width;
};

void be(bytes &b, size_t at, uint64_t v, int width) {
  // Grows the buffer to fit, so a field may lie past the current end; the gap before it is
  // zero-filled.
  if (b.size() < at + width) b.resize(at + width, 0);
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// Reads the fields of a fixed layout of `len` bytes; every byte no field
// names must be zero.
void read_layout(cos_msg &m, size_t len, std::initializer_list<field> fs) {
  // A short payload yields no fields at all, so lookups on it give the missing-field value.
  if (m.payload.size() < len) {
    m.faults.push_back("shorter than its layout");
    return;
  }
  std::vector<bool> named(m.payload.size(), false);
  for (const field &f : fs) {
    m.f[f.name] = ipc_be(&m.payload[f.at], f.width);
    for (int i = 0; i < f.width; i++) named[f.at + i] = true;
  }
  for (size_t i = 0; i < m.payload.size(); i++)
    if (!named[i] && m.payload[i] != 0) m.faults.push_back("byte " + std::to_string(i) + " not zero");
  // The payload has to end exactly at the layout's length rounded up to four bytes; longer ones
  // fail here even when their extra bytes are zero.
  if (m.payload.size() != ((len + 3) & ~size_t{3})) m.faults.push_back("length");
}

void read(cos_msg &m) {
  if (m.type == 9) {
    if (m.subtype == 6) read_layout(m, 4, {{"mode", 0, 1}});
    return;
  }
  switch (m.subtype) {
    case 1:
    case 2: read_layout(m, 4, {}); break;
    case 11: read_layout(m, 4, {{"id", 0, 2}}); break;
    case 12:
    case 13:
      read_layout(m, 20, {{"ifl", 0, 4}, {"ifd", 4, 4}, {"bandwidth", 8, 4}, {"burst", 12, 4}, {"action", 16, 2}});
      break;
    case 27:
      read_layout(m, 120, {{"ifd", 8, 4}, {"ifl", 12, 4}, {"send_mask", 48, 4}, {"id", 52, 2}});
      break;
    case 29:
      read_layout(m, 16, {{"profile", 0, 2}, {"op", 2, 2}, {"send_mask", 8, 4}, {"id", 12, 2}});
      break;
    default: m.faults.push_back("unknown subtype"); break;
  }
}

// Cutting more bytes than the reply holds leaves it empty rather than wrapping the size.
bytes cut(bytes b, uint32_t by) {
  b.resize(b.size() > by ? b.size() - by : 0);
  return b;
}

}  // namespace

// An absent field reads as all ones. No layout here has a field wider than four bytes, so a
// decoded value can't be mistaken for it.
uint64_t cos_msg::operator[](const std::string &name) const {
  auto it = f.find(name);
  return it != f.end() ? it->second : ~uint64_t{0};
}

std::vector<cos_msg> cos_decode_all(const std::vector<bytes> &packets) {
  std::vector<cos_msg> out;
  for (const bytes &p : packets)
    for (cos_msg &m : ipc_cut_packet<cos_msg>(p, [](cos_msg &m) {
           if (m.type == 15 || (m.type == 9 && m.subtype == 6)) read(m);
         }))
      if (m.type == 15 || (m.type == 9 && m.subtype == 6)) out.push_back(std::move(m));
  return out;
}

std::vector<bytes> cos_answer(const cos_script &s, uint16_t subtype, const bytes &q) {
  std::vector<bytes> out;
  switch (subtype) {
    case 1: {
      bytes b;
      be(b, 0, s.capability, 4);
      out.push_back(cut(b, s.short_by));
      break;
    }
    case 11: {
      if (q.size() < 2) break;
      const uint16_t id = static_cast<uint16_t>(ipc_be(q.data(), 2));
      for (size_t k = 0; k < s.fq.size(); k++) {
        const cos_fq_block &f = s.fq[k];
        bytes b(404, 0);
        be(b, 0, f.dst, 4);
        be(b, 4, s.src_fpc, 4);
        // The 48 counters fill bytes 8 to 391 in two runs of 24, the second starting 50 above the
        // first. With fq_base 5000, block 1 carries 5100 to 5123, then 5150 to 5173.
        for (int i = 0; i < 48; i++) be(b, 8 + 8 * i, s.fq_base + 100 * k + (i % 24) + (i / 24) * 50, 8);
        b[392] = f.pfe1;
        b[393] = f.pfe2;
        be(b, 394, f.blocks, 2);
        be(b, 396, id, 2);
        b[400] = f.more ? 1 : 0;
        // The buffer was sized past the reply's end; trimming to 401 first makes short_by count
        // from the real last byte.
        b.resize(401);
        out.push_back(cut(b, s.short_by));
      }
      break;
    }
    case 27: {
      if (q.size() < 120) break;
      // The request's first 120 bytes are echoed, so fields not overwritten below, such as id and
      // send_mask, come back as asked.
      bytes b(q.begin(), q.begin() + 120);
      be(b, 24, s.announce_queues != ~0u ? s.announce_queues : s.queues, 4);
      be(b, 56, 0x1122334455667788ull, 8);  // guaranteed rate
      be(b, 46, 9, 2);
      for (uint32_t i = 0; i < s.queues; i++) {
        bytes e(56, 0);
        be(e, 0, 1000 + i, 8);
        be(e, 8, 20 + i, 4);
        be(e, 24, 30 + i, 2);
        e[36] = 1;
        be(e, 40, 40 + i, 2);
        b.insert(b.end(), e.begin(), e.end());
      }
      out.push_back(cut(b, s.short_by));
      break;
    }
    case 29: {
      if (q.size() < 16) break;
      bytes b(q.begin(), q.begin() + 16);
      if (s.red_profile >= 0) be(b, 0, static_cast<uint16_t>(s.red_profile), 2);
      be(b, 4, s.red_entries, 2);
      for (uint16_t i = 0; i < s.red_entries; i++) {
        bytes e(8, 0);
        // The entry's value is built from the profile now in the reply, so red_profile has to be
        // written first. Profile 3 gives 768, then 769; above 255 only the profile's low byte
        // survives the two-byte write.
        be(e, 0, static_cast<uint64_t>(ipc_be(b.data(), 2)) * 256 + i, 2);
        b.insert(b.end(), e.begin(), e.end());
      }
      out.push_back(cut(b, s.short_by));
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace tnp_peer
