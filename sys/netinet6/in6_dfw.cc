// IPv6 packet filtering: the packet's lookup key laid out as the key of
// the program's forwarding-engine generation, the program run with the
// IPv6 policer, log and dialer callbacks, and a reject carried out with a
// TCP reset or an ICMPv6 unreachable. The byte gathering, the local tap
// and the reset are those of IPv4 filtering.

#include "netinet6/in6_dfw.h"

#include "libkern/itable.h"
#include "net/dfw_store.h"
#include "netinet/in_dfw.h"
#include "netinet/in_rtb.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// Decides what happens to an IPv6 packet under a filter. in6_dfw_match gathers the packet's fields
// into a base key, in6_dfw_key rearranges them into the layout of the program's version, and
// dfw_match runs the program over that. The police and alert callbacks read their key at the base
// offsets below, so they must be given the base key and not the rearranged one. The resulting
// action is then carried out and turned into the return code.
constexpr int kTcp = 6, kUdp = 17, kIcmp6 = 58, kPim = 103;
constexpr int kLogPri = 158;  // local3, info
constexpr int kIcmp6Unreach = 1;
constexpr uint8_t kRejectReset = 0xff;

// Offsets in the lookup key.
constexpr int kFilter = 1, kLen = 2, kUnit = 8, kDst = 12, kSrc = 28, kNxt = 44, kTransport = 45, kWord = 49,
              kTcpFlags = 51;

inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
// Stores the low 16 bits, high byte first, and drops the rest: unit 0x12345 goes into a key as
// 0x2345, and the all-ones value for no unit as 0xffff.
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// The common part of the generations' layouts: where the addresses,
// next header, transport bytes and TCP flags go.
void common_fields(const uint8_t *base, uint8_t *key, int dst, int nxt, int flags) {
  // Source follows destination directly, and the four transport bytes follow the next header. In
  // version 0 that gives destination 8 to 23, source 24 to 39, next header 40 and transport 41 to
  // 44; the caller fills 45 and 46, and the flags at 47 end the 48 bytes.
  memcpy(key + dst, base + kDst, 16);
  memcpy(key + dst + 16, base + kSrc, 16);
  key[nxt] = base[kNxt];
  memcpy(key + nxt + 1, base + kTransport, 4);
  key[flags] = base[kTcpFlags];
}

// The record of a routing-instance action: 1, then the instance's name
// when it fits (an empty name names no instance).
void fill_record(uint8_t *record, const struct dfw_routing_instance *ri) {
  memset(record, 0, IN6_DFW_RECORDLEN);
  record[0] = 1;
  if (ri == nullptr) return;
  // The name is bounded by its array, so it need not be terminated. Six characters fit with a
  // closing zero; seven or more are left out whole, not cut short.
  size_t n = strnlen(ri->dri_name, sizeof ri->dri_name);
  if (n < IN6_DFW_RECORDLEN - 1) memcpy(record + 1, ri->dri_name, n);
}

}  // namespace

extern "C" void in6_dfw_base_key(struct mbuf *m, const iff_t *iff, int output, uint8_t key[IN6_DFW_BASELEN]) {
  memset(key, 0, IN6_DFW_BASELEN);
  // The fixed header and 14 bytes after it, just enough to reach the TCP flags at byte 13.
  uint8_t ip6[40 + 14];
  in_dfw_copy_bytes(m, 0, sizeof ip6, ip6);
  const uint8_t *after = ip6 + 40;
  key[kFilter] = iff != nullptr && !output ? iff->iff_filter.iffl_u8 : 0;
  // The header's length field leaves out the fixed 40 bytes: a payload of 1460 is matched as 1500.
  put16(key + kLen, get16(ip6 + 4) + 40u);
  put32(key + kUnit, iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0xffffffffu);
  memcpy(key + kDst, ip6 + 24, 16);
  memcpy(key + kSrc, ip6 + 8, 16);
  // Only the fixed header's next-header field is read. Before an extension header the key holds
  // that header's number, and the transport and flag bytes stay zero.
  int nxt = ip6[6];
  key[kNxt] = static_cast<uint8_t>(nxt);
  if (nxt == kTcp || nxt == kUdp || nxt == kPim) {
    memcpy(key + kTransport, after, 4);
  } else if (nxt == kIcmp6) {
    // Type and code only; the other two transport bytes stay zero.
    key[kTransport] = after[0];
    key[kTransport + 1] = after[1];
  }
  memcpy(key + kWord, ip6, 2);
  if (nxt == kTcp) key[kTcpFlags] = after[13];
}

extern "C" uint32_t in6_dfw_key(const uint8_t base[IN6_DFW_BASELEN], unsigned version, uint8_t key[64]) {
  memset(key, 0, 64);
  uint32_t len = get16(base + kLen);
  uint32_t unit = get32(base + kUnit);
  switch (version) {
    case 0:
      key[1] = base[kFilter];
      put16(key + 2, len);
      put16(key + 6, unit);
      common_fields(base, key, 8, 40, 47);
      memcpy(key + 45, base + kWord, 2);
      return 48;
    case 1:
      key[1] = base[kFilter];
      // The length is shifted by one of two amounts: 52 becomes 64, while 53 becomes 67.
      put16(key + 2, len <= 52 ? len + 12 : len + 14);
      put16(key + 7, unit);
      common_fields(base, key, 12, 44, 51);
      memcpy(key + 49, base + kWord, 2);
      return 52;
    case 2:
      key[0] = base[kFilter];
      put16(key + 8, len);
      put16(key + 10, unit);
      common_fields(base, key, 12, 44, 51);
      memcpy(key + 49, base + kWord, 2);
      return 52;
    case 3:
    case 5:
      key[0] = base[kFilter];
      put16(key + 9, unit);
      put16(key + 11, len);
      common_fields(base, key, 16, 48, 55);
      // Joins the traffic class, which straddles the first two header bytes: 0x6b 0x80 gives 0xb8.
      key[53] = static_cast<uint8_t>((base[kWord] & 0x0f) << 4 | base[kWord + 1] >> 4);
      return 64;
  }
  // An unlisted version leaves the key zeroed, and in6_dfw_match accepts the packet on this 0.
  return 0;
}

extern "C" int in6_dfw_police(const uint8_t *policer, struct dfw_policer_state *state, const void *key,
                              uint32_t rate_lo, uint32_t rate_hi) {
  // Charges the packet's full length from the base key, without the shift that version 1 applies
  // to its own key.
  return dfw_police(policer, state, get16(static_cast<const uint8_t *>(key) + kLen), rate_lo, rate_hi);
}

extern "C" void in6_dfw_dialer(void *ifl) { dflt_process_interesting_pkt_trigger(ifl, AF_INET6_CODE); }

extern "C" const char *ip6_next_header_to_string(int nxt, char buf[4]) {
  switch (nxt) {
    case 1: return "ICMP";
    case 2: return "IGMP";
    case 4: return "IPIP";
    case 6: return "TCP";
    case 8: return "EGP";
    case 17: return "UDP";
    case 41: return "IPv6";
    case 46: return "RSVP";
    case 47: return "GRE";
    case 58: return "ICMPv6";
    case 89: return "OSPF";
    case 103: return "PIM";
    case 112: return "VRRP";
  }
  // The mask keeps the number to three digits, so it fits buf with its terminator. The result may
  // point into buf and lives no longer than it.
  snprintf(buf, 4, "%u", static_cast<unsigned>(nxt) & 0xff);
  return buf;
}

extern "C" char *inet6_ntoa(char buf[40], const uint8_t addr[16]) {
  // Eight groups of up to four digits and seven colons make 39 characters, which with the
  // terminator fill buf exactly.
  char *p = buf;
  for (int i = 0; i < 16; i += 2)
    p += snprintf(p, static_cast<size_t>(buf + 40 - p), i == 0 ? "%x" : ":%x", get16(addr + i));
  return buf;
}

extern "C" void in6_dfw_alert(const void *k, int action) {
  const auto *key = static_cast<const uint8_t *>(k);
  uint32_t unit = get32(key + kUnit);
  char ifname[40];
  // The key carries only a unit number, so the name is looked up here; if that fails, the number
  // itself is logged.
  const iff_t *iff = in_ifl_family(IF_AF_INET6, unit);
  if (iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr)
    snprintf(ifname, sizeof ifname, "%s.%u", iff->iff_ifl->ifl_dev->ifd_name, iff->iff_ifl->ifl_subunit);
  else
    snprintf(ifname, sizeof ifname, "iif %u", unit);
  // These numbers match the return codes of in6_dfw_match; others, such as 3, print a blank.
  char letter = action == 0 ? 'A' : action == 1 ? 'D' : action == 2 ? 'R' : action == 6 ? 'P' : ' ';
  int nxt = key[kNxt];
  int a = 0, b = 0;
  if (nxt == kTcp || nxt == kUdp) {
    a = get16(key + kTransport);
    b = get16(key + kTransport + 2);
  } else if (nxt == kIcmp6) {
    a = key[kTransport];
    b = key[kTransport + 1];
  }
  char num[4], dst[40], src[40];
  kern_log(kLogPri, "FW: %-12s %c %4s %s %s %d %d\n ", ifname, letter, ip6_next_header_to_string(nxt, num),
           inet6_ntoa(dst, key + kDst), inet6_ntoa(src, key + kSrc), a, b);
}

// Returns 0 to accept, 1 to discard, 2 after a reject, 3 with the routing instance in record, and
// 6 when policed. With no program the packet is accepted.
extern "C" int in6_dfw_match(uint16_t filter, struct mbuf *m, iff_t *iff, uint8_t *record, int output) {
  unsigned version = 0;
  const uint8_t *program = in_dfw_program(filter, &version);
  if (program == nullptr) return 0;
  uint8_t base[IN6_DFW_BASELEN], key[64];
  in6_dfw_base_key(m, iff, output, base);
  uint32_t keylen = in6_dfw_key(base, version, key);
  if (keylen == 0) return 0;
  uint8_t code = 0;
  int caller = 0;
  const struct dfw_routing_instance *ri = nullptr;
  struct dfw_ifcontext ifc;
  int action = dfw_match(filter, program, key, keylen, base, in6_dfw_police, in6_dfw_alert, in6_dfw_dialer, &code,
                         in_dfw_arrival(m, &ifc), &ri, output, &caller);
  if (action == DFW_ACT_ACCEPT) return 0;
  // A caller that passes no record gets 1 for this action, after the local tap.
  if (action == DFW_ACT_RI && record != nullptr) {
    fill_record(record, ri);
    return 3;
  }
  in_dfw_local_tap(m);
  if (action == DFW_ACT_REJECT) {
    // The base key's next header is TCP only when the TCP header directly follows the fixed one,
    // so offset 40 is right for the reset.
    if (code == kRejectReset && base[kNxt] == kTcp)
      tcp_sendreset(m, 40);
    else
      icmp6_error(m, kIcmp6Unreach, code, 0);
    return 2;
  }
  return action == DFW_ACT_POLICED ? 6 : 1;
}
