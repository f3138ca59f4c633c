// Starting the kernel on the hosted board.

#include "board.h"

extern "C" void mi_startup(void);

extern "C" void board_boot(int, char **) {
  mi_startup();
  board_exit(BOARD_EXIT_HALT);
}
