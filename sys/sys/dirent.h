#pragma once
// Directory entries as directory reads return them.

#include "sys/types.h"

#define MAXNAMLEN 255

// One entry: the name is NUL-terminated and the record padded to a multiple
// of 4 bytes; d_reclen is the record's length.
struct dirent {
  uint32_t d_fileno;
  uint16_t d_reclen;
  uint8_t d_type;
  uint8_t d_namlen;
  char d_name[MAXNAMLEN + 1];
};
static_assert(sizeof(struct dirent) == 264);

// d_type values.
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

// The record length of an entry with a name of namlen bytes.
#define GENERIC_DIRSIZ(dp) ((sizeof(struct dirent) - (MAXNAMLEN + 1)) + (((dp)->d_namlen + 1 + 3) & ~3))
