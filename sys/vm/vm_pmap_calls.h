#pragma once
// The physical map as the page, object and map layers see it.

#include "vm/pmap.h"
