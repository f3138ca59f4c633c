// true: does nothing and succeeds.

#include "sys.h"

int main(int, char **, char **) { return 0; }
