// The FIPS mode word that the platform call sets.
// interim: the platform system call and its FIPS error handling are not
// built, so the system never enters FIPS mode; their code defines the word.

#include "sys/cdefs.h"
#include "sys/ptrace.h"

__weak int fips_level;
