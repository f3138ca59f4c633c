#pragma once
// Hosted programs: native user-mode programs that a file of the root file
// system names. The file's first page starts with HOSTED_IMAGE_MAGIC and
// the program's name, ended by a newline or the end of the file.

#include "sys/cdefs.h"

#define HOSTED_IMAGE_MAGIC "#hosted "

struct image_params;
typedef void hosted_entry_t(void);

__BEGIN_DECLS
// Makes a native program known under `name` (at start-up).
void hosted_program_register(const char *name, hosted_entry_t *entry);
int exec_hosted_imgact(struct image_params *imgp);
__END_DECLS
