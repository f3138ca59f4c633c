#pragma once
// The board family whose programmable logic on the secondary ATA ports
// reaches the DX switch: its GPIO layer set up as the board's start-up
// does, and taken down again.

#include <string>
#include <utility>
#include <vector>

#include "dev/gpio/gpio.h"
#include "dev/gpio/gpio_chips.h"
#include "platform/qrv_gpio_board.h"
#include "platform/qrv_re.h"
#include "sys/eventhandler.h"

namespace dunsel_board {

// The board settings of such a board with the switch on it.
inline std::vector<std::pair<std::string, std::string>> settings() {
  return {{"cpld", "ok"}, {"dx", "1"}, {"re.profile", "17"}};
}

// After the early kernel is up: the board type's descriptor and its GPIO
// set-up, which installs the logic's accessors.
inline void up() {
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  this_re = qrv_re_data[17];
  gpio_chip_register(0, 0x500, 0x400, &gpio_ich6_callbacks);
  gpio_chip_register(1, 0x800, 0, &gpio_smc_47M172_callbacks);
  this_re->gpio_init();
}

inline void down() {
  qrv_gpio_board_reset();
  gpio_reset();
  g_dunsel_gpio_inited = 0;
}

}  // namespace dunsel_board
