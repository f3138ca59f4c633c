// The SMBIOS type-38 record as the IPMI driver reads it: the interface
// type, address, register spacing, address space and interrupt of each
// form of the record, and the records it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "dev/ipmi/ipmivars.h"

namespace {

// A record of len bytes (17 or 18): interface type, base address, modifier
// byte and the interrupt byte.
std::vector<uint8_t> record(uint8_t type, uint64_t base, uint8_t modifier, int irq = -1, uint8_t i2c = 0x20) {
  std::vector<uint8_t> r = {38, 0, 0, 0, type, 0x20, i2c, 0xff};
  for (int i = 0; i < 8; i++) r.push_back(static_cast<uint8_t>(base >> (8 * i)));
  r.push_back(modifier);
  if (irq >= 0) r.push_back(static_cast<uint8_t>(irq));
  r[1] = static_cast<uint8_t>(r.size());
  return r;
}

struct t38_case {
  const char *name;
  std::vector<uint8_t> rec;
  ipmi_info want;
  const char *console;
};

TEST(IpmiSmbios, TypeThirtyEightRecords) {
  const t38_case cases[] = {
      // Bit 0 of the base says I/O; the address's own bit 0 is modifier bit 4.
      {"kcs io", record(1, 0xca3, 0x00), {KCS_MODE, 0xca2, 1, 1, 0}, ""},
      {"kcs odd address", record(1, 0xca9, 0x10), {KCS_MODE, 0xca9, 1, 1, 0}, ""},
      {"smic memory, spacing 4", record(2, 0xfed40000, 0x40, 5), {SMIC_MODE, 0xfed40000, 4, 0, 5}, ""},
      {"spacing 16", record(1, 0xca3, 0x80), {KCS_MODE, 0xca2, 16, 1, 0}, ""},
      {"spacing bits 3", record(1, 0xca3, 0xc0), {}, "SMBIOS: Invalid register spacing\n"},
      {"non-ISA interrupt", record(1, 0xca3, 0x00, 16), {KCS_MODE, 0xca2, 1, 1, 0},
       "SMBIOS: Non-ISA IRQ 16 for IPMI\n"},
      // SSIF: the SMBus address is the base shifted down, or the BMC's own
      // I2C address when the base has bits above the first byte.
      {"ssif", record(4, 0x21, 0x00), {SSIF_MODE, 0x10, 0, 0, 0}, ""},
      {"ssif wide base", record(4, 0x1234, 0x00, -1, 0x22), {SSIF_MODE, 0x11, 0, 0, 0},
       "SMBIOS: Invalid SSIF SMBus address, using BMC I2C slave address instead\n"},
      {"bt", record(3, 0xe4, 0x00), {}, ""},
  };
  for (const t38_case &c : cases) {
    ipmi_info got = {};
    std::string printed;
    {
      console_capture cap;
      smbios_t38_proc_info(c.rec.data(), static_cast<int>(c.rec.size()), &got);
      printed = cap.text();
    }
    EXPECT_EQ(printed, c.console) << c.name;
    EXPECT_EQ(got.iface_type, c.want.iface_type) << c.name;
    EXPECT_EQ(got.address, c.want.address) << c.name;
    EXPECT_EQ(got.offset, c.want.offset) << c.name;
    EXPECT_EQ(got.io_mode, c.want.io_mode) << c.name;
    EXPECT_EQ(got.irq, c.want.irq) << c.name;
  }
}

}  // namespace
