#pragma once
// Pages of an executable for the image activators.

#include "sys/cdefs.h"
#include "vm/vm.h"

struct sf_buf;

__BEGIN_DECLS
// The page at `offset` of the object, read in when needed and held; NULL
// when it cannot be read.
vm_page_t vm_imgact_hold_page(vm_object_t object, uint64_t offset);
// The same page held and mapped on this processor, with the thread pinned
// to it; NULL when the page cannot be read.
struct sf_buf *vm_imgact_map_page(vm_object_t object, uint64_t offset);
void vm_imgact_unmap_page(struct sf_buf *sf);
__END_DECLS
