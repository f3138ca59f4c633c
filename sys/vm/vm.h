#pragma once
// Basic VM types.

#include "sys/types.h"

struct vm_page;
struct vm_object;
struct vm_map;
struct vm_map_entry;
typedef struct vm_page *vm_page_t;
typedef struct vm_object *vm_object_t;
typedef struct vm_map *vm_map_t;
typedef struct vm_map_entry *vm_map_entry_t;

typedef uint8_t vm_inherit_t;

#define OBJT_DEFAULT 0

// A fault type's extra bit beside the protections (vm/pmap.h): check
// against the protection limit.
#define VM_PROT_OVERRIDE_WRITE 0x08

// Inheritance at fork.
#define VM_INHERIT_SHARE 0
#define VM_INHERIT_COPY 1
#define VM_INHERIT_NONE 2
#define VM_INHERIT_DEFAULT VM_INHERIT_COPY
