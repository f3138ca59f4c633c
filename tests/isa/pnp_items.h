/*
 * Encodes resource items as byte strings that cat joins in the given order into one card's data.
 * The named builders lay out a body low byte first and hand it to small or large, which put the
 * tag in front; hex turns the result into text.
 */
#pragma once
// Builders of ISA Plug and Play resource data, item by item, for the tests
// and the fuzz target's seeds.

#include <cstdint>
#include <string>
#include <vector>

namespace pnp_items {

using bytes = std::vector<uint8_t>;

// The length shares the tag byte with the name, so a body may have at most 7 bytes. For irq(0x20)
// the tag is 4 << 3 | 2 = 0x22, followed by 0x20 0x00.
inline bytes small(int name, bytes body) {
  bytes b = {static_cast<uint8_t>(name << 3 | body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Bit 7 marks the long form, whose length takes two bytes of its own. The 9-byte body of
// fixed_mem32 starts 0x86 0x09 0x00.
inline bytes large(int name, bytes body) {
  bytes b = {static_cast<uint8_t>(0x80 | name), static_cast<uint8_t>(body.size()),
             static_cast<uint8_t>(body.size() >> 8)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline bytes le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline bytes cat(std::vector<bytes> parts) {
  bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes logical(uint32_t id) { return small(2, cat({le32(id), {0}})); }
inline bytes compat(uint32_t id) { return small(3, le32(id)); }
inline bytes irq(uint32_t mask) { return small(4, le16(mask)); }
inline bytes dma(uint8_t mask) { return small(5, {mask, 0}); }
inline bytes start_dep() { return small(6, {}); }
inline bytes start_dep(uint8_t priority) { return small(6, {priority}); }
inline bytes end_dep() { return small(7, {}); }
// The body is 1 + 2 + 2 + 2 = 7 bytes, the most a small item can carry, so the tag is 0x47.
inline bytes io(uint16_t min, uint16_t max, uint8_t align, uint8_t len) {
  return small(8, cat({{1}, le16(min), le16(max), {align, len}}));
}
inline bytes fixed_io(uint16_t base, uint8_t len) { return small(9, cat({le16(base), {len}})); }
inline bytes end() { return small(15, {0}); }
// Bases and length in 256-byte units; alignment in bytes.
inline bytes mem24(uint16_t min, uint16_t max, uint16_t align, uint16_t len) {
  return large(1, cat({{0}, le16(min), le16(max), le16(align), le16(len)}));
}
inline bytes ansi(const std::string &text) { return large(2, bytes(text.begin(), text.end())); }
inline bytes mem32(uint32_t min, uint32_t max, uint32_t align, uint32_t len) {
  return large(5, cat({{0}, le32(min), le32(max), le32(align), le32(len)}));
}
inline bytes fixed_mem32(uint32_t base, uint32_t len) { return large(6, cat({{0}, le32(base), le32(len)})); }

inline std::string hex(const bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {digits[v >> 4], digits[v & 15]};
  return s;
}

}  // namespace pnp_items
