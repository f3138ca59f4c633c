#pragma once
// Basic VM types.

#include "sys/types.h"

struct vm_page;
struct vm_object;
struct vm_map;
typedef struct vm_page *vm_page_t;
typedef struct vm_object *vm_object_t;
typedef struct vm_map *vm_map_t;

#define OBJT_DEFAULT 0
