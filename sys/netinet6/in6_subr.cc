// Address routines of the IPv6 family: the scope of an address, its text
// form for log lines, the length of the prefix two addresses share,
// conversions between IPv4 socket addresses and their v4-mapped IPv6
// forms, and the route behind an address across table next hops.

#include "netinet6/in6_subr.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet6/ip6_lookup.h"
#include "net/if_dl.h"
#include "net/if_tree.h"
#include "platform/qrv_syscaps.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

// Mostly stateless helpers that read 16-byte addresses in network order and write to storage the
// caller supplies. State is kept in two places: the buffer pool behind ip6_sprintf and
// special_linklocal, which the start-up hook at the end fills. The two in-place socket conversions
// wrap the plain ones and differ in ownership: one rewrites the caller's storage, the other frees
// it and hands back a malloc'd address.
const struct in6_addr in6addr_any = {};
const struct in6_addr in6addr_loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const struct in6_addr in6addr_linklocal_allnodes = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const struct in6_addr in6addr_multicast_discard = {{0xff}};

namespace {

// The pool is shared by every caller, so a returned string lasts until the eighth later call takes
// its buffer again. The longest text, 8 groups of 4 digits with 7 colons and the NUL, needs 40
// bytes.
char ip6buf[IP6_SPRINTF_BUFS][IP6_SPRINTF_LEN];
unsigned ip6round;

constexpr char kHex[] = "0123456789abcdef";
constexpr int kGroups = 8;

inline unsigned group(const uint8_t *a, int i) { return (unsigned{a[2 * i]} << 8) | a[2 * i + 1]; }

// The first run of at least two zero groups that does not start at the
// last group: its start and length (length 0 when there is none).
void zero_run(const uint8_t *a, int *start, int *len) {
  *start = 0;
  *len = 0;
  for (int i = 0; i < kGroups - 1; i++) {
    if (group(a, i) != 0) continue;
    int n = 1;
    while (i + n < kGroups && group(a, i + n) == 0) n++;
    if (n >= 2) {
      *start = i;
      *len = n;
      return;
    }
  }
}

}  // namespace

int in6_addrscope(const uint8_t addr[16]) {
  if (addr[0] == 0xfe) {
    if ((addr[1] & 0xc0) == 0x80) return IPV6_ADDR_SCOPE_LINKLOCAL;
    return addr[1] >= 0xc0 ? IPV6_ADDR_SCOPE_SITELOCAL : IPV6_ADDR_SCOPE_GLOBAL;
  }
  if (addr[0] == 0xff) {
    int scope = addr[1] & 0x0f;
    // A multicast address carries its scope in the low nibble of its second byte: ff02::1 gives 2,
    // while ff08::1 and ff0e::1 count as global.
    return scope == 1 || scope == 2 || scope == 5 ? scope : IPV6_ADDR_SCOPE_GLOBAL;
  }
  if (in6_is_loopback(addr)) return IPV6_ADDR_SCOPE_NODELOCAL;
  if (in6_is_unspecified(addr)) return IPV6_ADDR_SCOPE_LINKLOCAL;
  return IPV6_ADDR_SCOPE_GLOBAL;
}

char *ip6_sprintf(const uint8_t addr[16]) {
  ip6round = (ip6round + 1) % IP6_SPRINTF_BUFS;
  char *out = ip6buf[ip6round], *p = out;
  int run, runlen;
  zero_run(addr, &run, &runlen);
  for (int i = 0; i < kGroups; i++) {
    if (runlen != 0 && i == run) {
      *p++ = ':';
      *p++ = ':';
      i += runlen - 1;
      continue;
    }
    // The "::" already separates the group after the run, so that group gets no colon of its own.
    // For fe80::1 the run starts at 1 with length 6, and the text is "fe80::0001".
    if (i != 0 && !(runlen != 0 && i == run + runlen)) *p++ = ':';
    unsigned g = group(addr, i);
    if (g == 0) {
      *p++ = '0';
      continue;
    }
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(g >> shift) & 0xf];
  }
  *p = '\0';
  return out;
}

int in6_matchlen(const uint8_t a[16], const uint8_t b[16]) {
  // The XOR byte is widened to 32 bits for the count, hence the 24 taken off: a first difference
  // of 0x10 in byte 2 gives 16 + 27 - 24 = 19. A zero byte, for which __builtin_clz is undefined,
  // never reaches it.
  for (int i = 0; i < IN6ADDR_LEN; i++)
    if (uint8_t x = a[i] ^ b[i]) return i * 8 + __builtin_clz(x) - 24;
  return 128;
}

void in6_sin6_2_sin(struct sockaddr_in *sin, const struct sockaddr_in6 *sin6) {
  __builtin_memset(sin, 0, sizeof *sin);
  sin->sin_len = sizeof *sin;
  sin->sin_family = AF_INET_CODE;
  sin->sin_port = sin6->sin6_port;
  __builtin_memcpy(&sin->sin_addr, &sin6->sin6_addr.s6_addr[12], INADDR_LEN);
}

void in6_sin_2_v4mapsin6(const struct sockaddr_in *sin, struct sockaddr_in6 *sin6) {
  __builtin_memset(sin6, 0, sizeof *sin6);
  sin6->sin6_len = sizeof *sin6;
  sin6->sin6_family = AF_INET6_CODE;
  sin6->sin6_port = sin->sin_port;
  sin6->sin6_addr.s6_addr[10] = 0xff;
  sin6->sin6_addr.s6_addr[11] = 0xff;
  __builtin_memcpy(&sin6->sin6_addr.s6_addr[12], &sin->sin_addr, INADDR_LEN);
}

void in6_sin6_2_sin_in_sock(struct sockaddr *nam) {
  struct sockaddr_in6 copy;
  // The conversion clears its target before it reads the port, so source and target must not share
  // storage.
  __builtin_memcpy(&copy, nam, sizeof copy);
  struct sockaddr_in sin;
  in6_sin6_2_sin(&sin, &copy);
  __builtin_memcpy(nam, &sin, sizeof sin);
}

void in6_sin_2_v4mapsin6_in_sock(struct sockaddr **nam) {
  auto *sin6 = static_cast<struct sockaddr_in6 *>(malloc(sizeof(struct sockaddr_in6), M_SONAME, M_WAITOK));
  struct sockaddr_in sin;
  __builtin_memcpy(&sin, *nam, sizeof sin);
  in6_sin_2_v4mapsin6(&sin, sin6);
  free(*nam, M_SONAME);
  *nam = reinterpret_cast<struct sockaddr *>(sin6);
}

struct rtentry *in6_src_rtlookup(int type, const uint8_t addr[16], uint32_t ifl_index, struct rtb *rtb,
                                 int same_table) {
  rtentry_t *first = ip6_rtmatch(type, addr, ifl_index, rtb);
  rtentry_t *rt = first;
  struct rtb *cur = rtb;
  for (int hops = 0; rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_TABLE;) {
    struct rtb *next = reinterpret_cast<struct rnh_table *>(rt->rt_nh)->rnht_rtb;
    // A table that points to itself fails at once; a longer cycle, such as A to B to A, ends at
    // the seventeenth hop.
    if (next == cur || ++hops > IN6_SRC_MAX_HOPS) return nullptr;
    cur = next;
    rt = ip6_rtmatch(type, addr, ifl_index, cur);
  }
  // The comparison is with the table the search began in, not the last one reached. After hops,
  // the route returned here is therefore the one whose next hop is a table.
  if (same_table && rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_iff != nullptr) {
    const iff_t *iff = rt->rt_nh->rnh_iff;
    struct rtb *home = rt_table_get(iff->iff_af, iff->iff_rtb_id);
    if (home != nullptr && home != rtb) return first;
  }
  return rt;
}

uint8_t special_linklocal[16];

void in6_special_linklocal_init(void *) {
  // Cleared first, so each early return leaves the address all zero. A MAC of 00:11:22:33:44:55
  // gives fe80::211:22ff:fe33:4455.
  __builtin_memset(special_linklocal, 0, sizeof special_linklocal);
  if (!qrv_cap_p->sys_re) return;
  ifd_t *ifd = ifd_find("fxp0", 4);
  unsigned alen = 0;
  const uint8_t *mac = ifd != nullptr ? sdl_addr_bytes(ifd->ifd_addrs[0], &alen) : nullptr;
  if (mac == nullptr || alen < 6) return;
  special_linklocal[0] = 0xfe;
  special_linklocal[1] = 0x80;
  special_linklocal[8] = static_cast<uint8_t>(mac[0] | 0x02);
  special_linklocal[9] = mac[1];
  special_linklocal[10] = mac[2];
  special_linklocal[11] = 0xff;
  special_linklocal[12] = 0xfe;
  special_linklocal[13] = mac[3];
  special_linklocal[14] = mac[4];
  special_linklocal[15] = mac[5];
}
// Last of the late start-up stage, once the devices are there.
SYSINIT(in6_sys_init, SI_SUB_KTHREAD_LATE, SI_ORDER_ANY, in6_special_linklocal_init, nullptr);
