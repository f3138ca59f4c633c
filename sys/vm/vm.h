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

typedef uint8_t vm_prot_t;
typedef uint8_t vm_inherit_t;

#define OBJT_DEFAULT 0

// Protections.
#define VM_PROT_NONE 0x00
#define VM_PROT_READ 0x01
#define VM_PROT_WRITE 0x02
#define VM_PROT_EXECUTE 0x04
#define VM_PROT_OVERRIDE_WRITE 0x08
#define VM_PROT_ALL (VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE)
#define VM_PROT_DEFAULT VM_PROT_ALL

// Inheritance at fork.
#define VM_INHERIT_SHARE 0
#define VM_INHERIT_COPY 1
#define VM_INHERIT_NONE 2
#define VM_INHERIT_DEFAULT VM_INHERIT_COPY

// The physical memory map: pairs of start and end, ended by a zero end.
#define PHYS_AVAIL_ARRAY_END 20

__BEGIN_DECLS
extern vm_paddr_t phys_avail[PHYS_AVAIL_ARRAY_END + 2];
extern long Maxmem;  // frames of installed memory
__END_DECLS
