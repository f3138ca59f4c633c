// The board's answers to CPU identification: CPUID, the model-specific
// registers and the Cyrix configuration registers.

#include <cpuid.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "board_dev.h"

namespace {
constexpr uint32_t kCpuidApic = 0x200;

std::vector<board_cpuid_leaf> table;
// Kept apart from the table itself: an installed table with no entries still answers zeros for
// every leaf, not the native values.
bool use_table;

// A nonzero fault wins over the value: reads and writes then return that trap number and leave the
// value alone.
struct msr_entry {
  uint64_t value;
  int fault;
};
std::map<uint32_t, msr_entry> msrs;

bool cyrix_present;
uint8_t cyrix_regs[256], cyrix_writable[256];
uint8_t cyrix_index;
}  // namespace

// Copies the leaves, so the caller's array need not outlive the call; with nullptr the copied
// range is empty and n is ignored.
void board_set_cpuid_table(const board_cpuid_leaf *t, int n) {
  use_table = t != nullptr;
  table.assign(t, t + (t != nullptr ? n : 0));
}

void board_msr_reset() { msrs.clear(); }
void board_msr_define(uint32_t msr, uint64_t value) { msrs[msr] = {value, 0}; }
void board_msr_set_fault(uint32_t msr, int trap) { msrs[msr] = {0, trap}; }
// An MSR the store does not hold and one set to fault both give 0 here.
uint64_t board_msr_value(uint32_t msr) {
  auto it = msrs.find(msr);
  return it == msrs.end() ? 0 : it->second.value;
}

void board_cyrix_install(const uint8_t values[256], const uint8_t writable[256]) {
  memcpy(cyrix_regs, values, 256);
  memcpy(cyrix_writable, writable, 256);
  cyrix_present = true;
}
void board_cyrix_remove() { cyrix_present = false; }
uint8_t board_cyrix_reg(uint8_t index) { return cyrix_regs[index]; }

bool board_cyrix_inb(uint16_t port, uint8_t *v) {
  if (!cyrix_present || port != 0x23) return false;
  *v = cyrix_regs[cyrix_index];
  return true;
}
bool board_cyrix_outb(uint16_t port, uint8_t v) {
  if (!cyrix_present || (port != 0x22 && port != 0x23)) return false;
  if (port == 0x22) {
    cyrix_index = v;
  } else {
    uint8_t w = cyrix_writable[cyrix_index];
    // Bits outside the mask keep their old value: with 0xF0 held, mask 0x0F and 0x35 written, the
    // register becomes 0xF5.
    cyrix_regs[cyrix_index] = static_cast<uint8_t>((cyrix_regs[cyrix_index] & ~w) | (v & w));
  }
  return true;
}

extern "C" {
void board_cpuid(uint32_t leaf, uint32_t *r) {
  if (use_table) {
    r[0] = r[1] = r[2] = r[3] = 0;
    // The first entry for the leaf wins; a later duplicate is not reached.
    for (auto &l : table)
      if (l.leaf == leaf) {
        r[0] = l.eax, r[1] = l.ebx, r[2] = l.ecx, r[3] = l.edx;
        break;
      }
    return;
  }
  __cpuid_count(leaf, 0, r[0], r[1], r[2], r[3]);
  if (leaf == 1) r[3] &= ~kCpuidApic;
}

// 0 and the value, or the trap number the access raises.
int board_rdmsr(uint32_t msr, uint64_t *value) {
  auto it = msrs.find(msr);
  if (it == msrs.end()) return 13;
  if (it->second.fault != 0) return it->second.fault;
  *value = it->second.value;
  return 0;
}
int board_wrmsr(uint32_t msr, uint64_t value) {
  auto it = msrs.find(msr);
  // A write creates no entry, so an MSR must be defined before the kernel can set it.
  if (it == msrs.end()) return 13;
  if (it->second.fault != 0) return it->second.fault;
  it->second.value = value;
  return 0;
}
}
