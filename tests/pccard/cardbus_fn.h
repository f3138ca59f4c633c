#pragma once
// A CardBus card function for the CIS tests: its configuration space, BARs
// that answer a sizing probe, and the bytes behind each BAR and the
// expansion ROM, under a bus "tcardbus" that hands out exactly sized
// mappings of them (a read past one is a sanitizer report).

#include <cstdint>
#include <string>
#include <vector>

#include "dev/cardbus/cardbusvar.h"

namespace cardbus_fn {

struct function {
  uint32_t cfg[64] = {};
  uint32_t bar_size[7] = {};  // BARs 0-5, then the ROM; 0: not decoded
  bool bar_io[6] = {};
  std::vector<uint8_t> space[7];  // what each BAR (and the ROM) maps
  bool probing[7] = {};
  std::vector<std::string> log;   // "alloc 0x14 4096", "release 0x14", "enable 3", "disable 3"
  cardbus_devinfo dinfo{};
  device_t dev = nullptr;

  void put_config(uint32_t at, const std::vector<uint8_t> &b) {
    for (size_t i = 0; i < b.size(); i++) {
      uint32_t n = at + static_cast<uint32_t>(i);
      cfg[n / 4] = (cfg[n / 4] & ~(0xFFu << (8 * (n % 4)))) | static_cast<uint32_t>(b[i]) << (8 * (n % 4));
    }
  }
  void put_space(int which, uint32_t at, const std::vector<uint8_t> &b) {
    if (space[which].size() < at + b.size()) space[which].resize(at + b.size(), 0xFF);
    std::copy(b.begin(), b.end(), space[which].begin() + at);
  }
};

// A fresh child of the test bus for the function (its record as ivars).
device_t attach(function *fn);
// Deletes the child and releases its resource list.
void detach(function *fn);
device_t bus();

}  // namespace cardbus_fn
