// IPv6 address utilities: the text form of the five shapes of address
// (leading, trailing, inner and lone zero groups), its rotating buffers,
// scopes by class, common prefix lengths and the v4-mapped conversions
// byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_names.h"
#include "netinet6/in6_subr.h"
#include "net/if_dl.h"
#include "net/if_var.h"
#include "platform/qrv_syscaps.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

// Packs 16-bit groups in network order, group i into bytes 2i and 2i+1. The array starts zeroed,
// so omitted trailing groups read as zero: addr({0x2001, 0xdb8}) is 2001:db8::. At most eight
// groups fit.
in6_addr addr(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[2 * i] = uint8_t(g >> 8);
    a.s6_addr[2 * i + 1] = uint8_t(g);
    i++;
  }
  return a;
}

// Non-zero groups print as four padded digits and a zero group as a single 0. Only a run of two or
// more zero groups becomes "::", so a lone trailing zero stays ":0". In the last row two runs tie
// at length two: the first is shortened and the second is written out.
TEST(in6_subr, TextForm) {
  struct {
    in6_addr a;
    const char *want;
  } cases[] = {
      {addr({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::0001"},
      {addr({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:0db8:0:0001::0001"},
      {addr({}), "::"},
      {addr({1, 0, 0, 0, 0, 0, 0, 0}), "0001::"},
      {addr({1, 2, 3, 4, 5, 6, 7, 0}), "0001:0002:0003:0004:0005:0006:0007:0"},
      {addr({1, 2, 3, 4, 5, 6, 0, 0}), "0001:0002:0003:0004:0005:0006::"},
      {addr({0, 0, 0, 0, 0, 0, 0, 1}), "::0001"},
      {addr({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {addr({0, 1, 0, 0, 2, 0, 0, 3}), "0:0001::0002:0:0:0003"},
  };
  for (const auto &c : cases) EXPECT_STREQ(ip6_sprintf(c.a.s6_addr), c.want);
  // Eight texts in a row stay intact for one log line.
  std::string texts[IP6_SPRINTF_BUFS];
  // The raw pointers are kept beside copies of their text. Had a later call reused a buffer,
  // ptrs[i] would show that call's address and no longer match texts[i].
  const char *ptrs[IP6_SPRINTF_BUFS];
  for (int i = 0; i < IP6_SPRINTF_BUFS; i++) {
    in6_addr a = addr({unsigned(i + 1)});
    ptrs[i] = ip6_sprintf(a.s6_addr);
    texts[i] = ptrs[i];
  }
  for (int i = 0; i < IP6_SPRINTF_BUFS; i++) EXPECT_EQ(ptrs[i], texts[i]) << i;
  // The longest form is 8 groups of 4 digits plus 7 colons, 39 characters.
  EXPECT_EQ(strlen(ip6_sprintf(cases[7].a.s6_addr)), 39u);
}

TEST(in6_subr, Scopes) {
  // The rows sit on class edges: febf still falls in fe80::/10 and is link-local, while fe00 is
  // outside it and global. Multicast ff01, ff02 and ff05 give their low nibble, but ff08 gives 14.
  struct {
    in6_addr a;
    int scope;
  } cases[] = {
      {addr({0xff05, 0, 0, 0, 0, 0, 0, 2}), 5},  {addr({0xfec0, 0, 0, 0, 0, 0, 0, 1}), 5},
      {addr({}), 2},                             {addr({0, 0, 0, 0, 0, 0, 0, 1}), 1},
      {addr({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2},  {addr({0xfebf, 0, 0, 0, 0, 0, 0, 1}), 2},
      {addr({0xfe00, 0, 0, 0, 0, 0, 0, 1}), 14}, {addr({0xff02, 0, 0, 0, 0, 0, 0, 1}), 2},
      {addr({0xff01, 0, 0, 0, 0, 0, 0, 1}), 1},  {addr({0xff0e, 0, 0, 0, 0, 0, 0, 1}), 14},
      {addr({0xff08, 0, 0, 0, 0, 0, 0, 1}), 14}, {addr({0x2001, 0xdb8}), 14},
  };
  for (const auto &c : cases) EXPECT_EQ(in6_addrscope(c.a.s6_addr), c.scope) << ip6_sprintf(c.a.s6_addr);
}

TEST(in6_subr, MatchLength) {
  in6_addr a = addr({0x2001, 0xdb8, 0, 1});
  EXPECT_EQ(in6_matchlen(a.s6_addr, a.s6_addr), 128);
  for (int bit : {0, 1, 7, 8, 63, 64, 127}) {
    in6_addr b = a;
    // Bits count from the top of each byte, so bit 63 is mask 0x01 of byte 7. Flipping it leaves
    // exactly 63 leading bits equal.
    b.s6_addr[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    EXPECT_EQ(in6_matchlen(a.s6_addr, b.s6_addr), bit);
  }
}

TEST(in6_subr, V4MappedForms) {
  sockaddr_in sin{};
  // Source padding and both destinations start as junk, so the compares below fail if padding is
  // copied across or an output byte is left unwritten.
  memset(&sin, 0xaa, sizeof sin);
  sin.sin_len = 16;
  sin.sin_family = 2;
  sin.sin_port = htons(8080);
  const uint8_t v4[4] = {192, 0, 2, 33};
  memcpy(&sin.sin_addr, v4, 4);
  sockaddr_in6 sin6;
  memset(&sin6, 0x55, sizeof sin6);
  in6_sin_2_v4mapsin6(&sin, &sin6);
  // Length, family, port 8080 (0x1f90), four bytes of flow information, ten zero bytes, ffff, the
  // IPv4 address, then a four-byte scope id.
  const uint8_t want6[28] = {28, 28, 0x1f, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 33, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(&sin6, want6, 28), 0);
  sockaddr_in back;
  memset(&back, 0x55, sizeof back);
  in6_sin6_2_sin(&back, &sin6);
  const uint8_t want4[16] = {16, 2, 0x1f, 0x90, 192, 0, 2, 33, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(&back, want4, 16), 0);

  // In place over 28 bytes of storage, and through a new allocation.
  alignas(8) uint8_t storage[28];
  memcpy(storage, &sin6, 28);
  in6_sin6_2_sin_in_sock(reinterpret_cast<sockaddr *>(storage));
  EXPECT_EQ(memcmp(storage, want4, 16), 0);
  auto *nam = static_cast<sockaddr *>(kern_malloc(16, M_SONAME, M_WAITOK));
  memcpy(nam, want4, 16);
  // The 16-byte block cannot hold 28 bytes, so the pointer goes in by address and may change. What
  // it holds afterwards is what gets freed.
  in6_sin_2_v4mapsin6_in_sock(&nam);
  EXPECT_EQ(memcmp(nam, want6, 28), 0);
  kern_free(nam, M_SONAME);
}

}  // namespace

// The management port's link-local address: fe80:: with the interface
// identifier of fxp0's MAC, on a standalone or controlling chassis only.
namespace {
ifd_t *g_fxp0;
}
extern "C" ifd_t *__real_ifd_find(const char *name, unsigned len);
// Linked in place of ifd_find through the linker's wrap option. The length test comes first so
// that memcmp reads no more than the name has. A null g_fxp0 is returned as it is, which makes
// fxp0 look absent.
extern "C" ifd_t *__wrap_ifd_find(const char *name, unsigned len) {
  if (len == 4 && memcmp(name, "fxp0", 4) == 0) return g_fxp0;
  return __real_ifd_find(name, len);
}

namespace {

TEST(in6_subr, TheSpecialLinkLocalAddressOfFxp0) {
  ifd_t dev{};
  uint8_t sdl[32] = {};
  // The data area holds the 4-byte name and then the 6-byte MAC, so the MAC starts at SDL_DATA +
  // 4.
  sdl[0] = SDL_DATA + 4 + 6;
  sdl[1] = 18;
  sdl[SDL_NLEN] = 4;
  sdl[SDL_ALEN] = 6;
  memcpy(sdl + SDL_DATA, "fxp0", 4);
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(sdl + SDL_DATA + 4, mac, 6);
  dev.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl);
  int32_t saved = qrv_cap_p->sys_re;
  // The identifier is the MAC with bit 0x02 of its first byte flipped (00 to 02) and ff fe put
  // between 22 and 33.
  const uint8_t want[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
  const uint8_t zero[16] = {};
  struct {
    bool device, sys_re;
    const uint8_t *want;
  } rows[] = {{true, true, want}, {false, true, zero}, {true, false, zero}};
  for (const auto &r : rows) {
    g_fxp0 = r.device ? &dev : nullptr;
    qrv_cap_p->sys_re = r.sys_re;
    // Junk beforehand shows that the refused rows really clear the address and do not just leave
    // it alone.
    memset(special_linklocal, 0xaa, 16);
    in6_special_linklocal_init(nullptr);
    EXPECT_EQ(memcmp(special_linklocal, r.want, 16), 0) << r.device << r.sys_re;
  }
  qrv_cap_p->sys_re = saved;
  // dev is on this test's stack, so the global must not outlive it.
  g_fxp0 = nullptr;
}

}  // namespace
