#pragma once
// The blade's baseboard management controller as tests see it
// (board_bmc.cc).

#include <cstdint>
#include <vector>

// The SMBIOS type-38 record of the BMC (its formatted part, 18 bytes), or
// false when the board has none.
bool board_bmc_smbios_record(std::vector<uint8_t> *formatted);
// The last Set Watchdog Timer data (6 bytes; empty before one) and how
// many Reset Watchdog Timer requests the BMC took.
const std::vector<uint8_t> &board_bmc_watchdog();
int board_bmc_watchdog_resets();
// Every request the BMC took: network function, command and data.
const std::vector<std::vector<uint8_t>> &board_bmc_requests();
// The pre-timeout flag of Get Message Flags (bit 3).
void board_bmc_set_pretimeout(bool on);
