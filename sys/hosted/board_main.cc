// The halvern program: the hosted board and the kernel in one process.

#include "board.h"

int main(int argc, char **argv) { board_boot(argc, argv); }
