#pragma once
// Readers of the module metadata the boot loader passes for the kernel and
// each preloaded file (layout in sys/linker.h). Every search gives NULL when
// there is no metadata.

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
extern caddr_t preload_metadata;  // kernel address of the first record, or NULL
// The end of the region the loader left the records in: no record is read
// past it.
extern caddr_t preload_metadata_end;

// The name record of the module of that name, or NULL.
caddr_t preload_search_by_name(const char *name);
// The name record of the first module of that type text, or NULL.
caddr_t preload_search_by_type(const char *type);
// The next name record after `base` (the first one for NULL), or NULL.
caddr_t preload_search_next_name(caddr_t base);
// The data of record type `inf` of the module whose name record is `mod`.
caddr_t preload_search_info(caddr_t mod, int inf);
// Marks every record of the modules of that name deleted.
void preload_delete_name(const char *name);
// Adds `offset` to every load and symbol-table address.
void preload_bootstrap_relocate(vm_offset_t offset);
__END_DECLS
