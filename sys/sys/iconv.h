#pragma once
// The character-conversion service a loadable module may install for the
// ISO 9660 and FAT file systems. The kernel holds only the hooks; a null hook
// means the service is absent and the file systems use their own rules.

#include "sys/cdefs.h"
#include "sys/types.h"

// Case requests of the case-converting single-character call.
#define KICONV_LOWER 1       // to lower case
#define KICONV_FROM_LOWER 4  // from lower case
#define KICONV_FROM_UPPER 8  // from upper case

// The service's operations, in slot order. The conversions update both
// lengths by what they consumed and produced.
struct iconv_functions {
  int (*open)(const char *to, const char *from, void **handle);
  int (*close)(void *handle);
  int (*conv)(void *handle, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft);
  int (*reserved)(void);  // never called by this system
  int (*convchr)(void *handle, const char **inbuf, size_t *inleft, char **outbuf, size_t *outleft);
  int (*convchr_case)(void *handle, const char **inbuf, size_t *inleft, char **outbuf,
                      size_t *outleft, int casetype);
};

__BEGIN_DECLS
extern struct iconv_functions *cd9660_iconv;
extern struct iconv_functions *msdosfs_iconv;
__END_DECLS
