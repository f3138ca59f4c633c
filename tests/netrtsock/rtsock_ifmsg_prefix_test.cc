// Decoded prefixes whose bytes fall short of their length are refused
// before any layer reads them.
#include <gtest/gtest.h>

#include "idl/small_idl.h"
#include "netrtsock/rts_prefix.h"
#include "sys/errno.h"

namespace {

TEST(rtsock_ifmsg_prefix, BytesMustCoverTheLength) {
  uint8_t bytes[16] = {10, 1, 2, 3};
  // The bytes needed are the prefix length rounded up: 25 bits need 4, so 3 are refused. A length
  // of 65535 needs 8192; adding 7 in 16 bits would wrap to 6 and wrongly ask for none.
  const struct {
    uint16_t plen;
    // False passes a null pointer, which is accepted only with a zero length, even if len claims
    // enough bytes.
    bool data;
    uint32_t len;
    int error;
  } rows[] = {
      {0, false, 0, 0},     {0, true, 0, 0},       {1, true, 1, 0},      {24, true, 3, 0},
      {25, true, 3, EINVAL}, {25, true, 4, 0},     {32, false, 0, EINVAL}, {32, false, 4, EINVAL},
      {128, true, 16, 0},   {128, true, 15, EINVAL}, {8, true, 0, EINVAL}, {65535, true, 16, EINVAL},
  };
  for (const auto &r : rows) {
    struct prefix p = {r.plen, r.data ? bytes : nullptr, r.len};
    EXPECT_EQ(rts_prefix_check(&p), r.error) << r.plen << "/" << r.len << (r.data ? "" : " without bytes");
  }
  EXPECT_EQ(rts_prefix_check(nullptr), 0) << "an absent prefix";
}

}  // namespace
