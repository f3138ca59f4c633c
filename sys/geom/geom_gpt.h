#pragma once
// The GUID partition table class: read-only, each used entry a provider.

#include "geom/geom.h"

__BEGIN_DECLS
extern struct g_class g_gpt_class;
// The CRC of GPT headers (reflected 0xEDB88320, all-ones start and final
// inversion).
uint32_t g_gpt_crc32(const void *buf, size_t len);
__END_DECLS
