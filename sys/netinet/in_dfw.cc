// IPv4 packet filtering: gathers a packet's fields into the IPv4 packet
// record, lays them out as the key of the program's chip version, runs the
// program and turns its action into a verdict.

#include "netinet/in_dfw.h"

#include "net/if_var.h"

#include "libkern/itable.h"
#include "net/bpf_tap.h"
#include "net/dfw_store.h"
#include "net/if_local.h"
#include "netinet/in_rtb.h"
#include "netinet/ip_icmp.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr int kIpprotoIcmp = 1, kIpprotoTcp = 6, kIpprotoUdp = 17;
constexpr int kLogPri = 158;

inline void put16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
inline uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A fragment other than the first, or one with flags other than
// don't-fragment, carries no transport bytes the filter may trust.
inline bool transportless(uint16_t ip_off) { return (ip_off & 0x1fff) != 0 || (ip_off & 0xa000) != 0; }

}  // namespace

// Bytes of the chain from off; bytes past the end of the packet read as 0.
extern "C" void in_dfw_copy_bytes(const struct mbuf *m, uint32_t off, uint32_t len, uint8_t *out) {
  bzero(out, len);
  while (m != nullptr && off >= (uint32_t)m->m_len) {
    off -= (uint32_t)m->m_len;
    m = m->m_next;
  }
  while (m != nullptr && len > 0) {
    uint32_t n = (uint32_t)m->m_len - off;
    if (n > len) n = len;
    bcopy(m->m_data + off, out, n);
    out += n;
    len -= n;
    off = 0;
    m = m->m_next;
  }
}

extern "C" void in_dfw_record(struct mbuf *m, const uint8_t *family, int no_short_cut,
                              uint8_t rec[IN_DFW_RECLEN]) {
  bzero(rec, IN_DFW_RECLEN);
  uint8_t ip[20];
  in_dfw_copy_bytes(m, 0, sizeof ip, ip);
  // The group byte is the family record's filter attribute (byte 24 of
  // the record on i386); read it by name so that it is right on every
  // target.
  rec[1] = family != nullptr && !no_short_cut
               ? reinterpret_cast<const iff_t *>(family)->iff_filter.iffl_u8
               : 0;
  put16(rec + 4, (uint32_t)m->m_pkthdr.len);
  uint32_t hl = (ip[0] & 0xf) * 4u;
  if (hl != 20) rec[7] = 0x80;
  uint32_t ifl = m->m_pkthdr.rcvif;
  rec[8] = (uint8_t)(ifl >> 24);
  rec[9] = (uint8_t)(ifl >> 16);
  rec[10] = (uint8_t)(ifl >> 8);
  rec[11] = (uint8_t)ifl;
  bcopy(ip + 16, rec + 12, 4);
  bcopy(ip + 12, rec + 16, 4);
  rec[20] = ip[9];
  uint16_t ip_off = get16(ip + 6);
  if (!transportless(ip_off)) {
    uint8_t th[14];
    in_dfw_copy_bytes(m, hl, sizeof th, th);
    bcopy(th, rec + 21, 4);
    rec[33] = th[13];
  }
  rec[29] = ip[1];
  rec[30] = ip[8];
  bcopy(ip + 6, rec + 31, 2);
  rec[34] = (uint8_t)((m->m_flags >> 11) & 0x7f);
}

extern "C" uint32_t in_dfw_key(const uint8_t rec[IN_DFW_RECLEN], unsigned chip, uint8_t key[64]) {
  bzero(key, 64);
  uint32_t len = get16(rec + 4);
  uint32_t ifl = get32(rec + 8);
  bool options = rec[7] & 0x80;
  switch (chip) {
    case 0:
      key[1] = rec[1];
      bcopy(rec + 4, key + 2, 2);
      key[4] = rec[6];
      key[5] = rec[7] | rec[34];
      put16(key + 6, ifl);
      bcopy(rec + 12, key + 8, 9);    // addresses and protocol
      bcopy(rec + 21, key + 17, 4);
      key[25] = rec[29];
      bcopy(rec + 31, key + 26, 2);
      key[28] = rec[33];
      return 29;
    case 1:
      key[1] = rec[1];
      put16(key + 2, len <= 52 ? len + 12 : len + 14);
      key[6] = (uint8_t)((options ? 0x20 : 0) | ((ifl >> 16) & 3));
      put16(key + 7, ifl);
      bcopy(rec + 12, key + 12, 9);
      bcopy(rec + 21, key + 21, 4);
      key[25] = rec[29];
      bcopy(rec + 31, key + 26, 2);
      key[28] = rec[33];
      key[29] = rec[34];
      key[30] = rec[30];
      return 31;
    case 2:
      key[0] = rec[1];
      bcopy(rec + 4, key + 8, 2);
      key[6] = rec[6];
      key[7] = options ? 0x10 : 0;
      put16(key + 10, ifl);
      bcopy(rec + 12, key + 12, 9);
      bcopy(rec + 21, key + 21, 4);
      key[29] = rec[29];
      bcopy(rec + 31, key + 30, 2);
      key[32] = rec[33];
      key[33] = rec[34];
      key[34] = rec[30];
      return 35;
    case 3:
    case 5:
      key[0] = rec[1];
      bcopy(rec + 4, key + 11, 2);
      key[5] = rec[6];
      key[7] = (uint8_t)(rec[7] | rec[34] | (options ? 0x08 : 0));
      key[8] = (uint8_t)((ifl >> 16) & 0xf);
      put16(key + 9, ifl);
      bcopy(rec + 12, key + 16, 9);
      bcopy(rec + 21, key + 25, 4);
      key[33] = rec[29];
      bcopy(rec + 31, key + 34, 2);
      key[36] = rec[33];
      key[37] = rec[34];
      key[38] = rec[30];
      return 64;
  }
  return 0;
}

extern "C" int in_dfw_police(const uint8_t *policer, struct dfw_policer_state *state,
                             const void *rec, uint32_t rate_lo, uint32_t rate_hi) {
  return dfw_police(policer, state, get16(static_cast<const uint8_t *>(rec) + 4), rate_lo,
                    rate_hi);
}

extern "C" void in_dfw_dialer(void *ifl) { dflt_process_interesting_pkt_trigger(ifl, 2); }

extern "C" const char *ip_proto_to_string(int proto) {
  switch (proto) {
    case 1: return "icmp";
    case 2: return "igmp";
    case 4: return "ipip";
    case 6: return "tcp";
    case 8: return "egp";
    case 17: return "udp";
    case 41: return "ipv6";
    case 46: return "rsvp";
    case 47: return "gre";
    case 89: return "ospf";
    case 103: return "pim";
    case 112: return "vrrp";
  }
  return "unkn";
}

extern "C" void in_dfw_alert(const void *record, int action) {
  const auto *rec = static_cast<const uint8_t *>(record);
  uint32_t ifl = get32(rec + 8);
  char ifname[40];
  if (!in_dfw_ifl_name(ifl, ifname, sizeof ifname)) snprintf(ifname, sizeof ifname, "iif %u", ifl);
  char letter = action == 0 ? 'A' : action == 1 ? 'D' : action == 2 ? 'R' : action == 6 ? 'P' : ' ';
  int proto = rec[20];
  unsigned a = 0, b = 0;
  if (proto == kIpprotoTcp || proto == kIpprotoUdp) {
    a = get16(rec + 21);
    b = get16(rec + 23);
  } else if (proto == kIpprotoIcmp) {
    a = rec[21];
    b = rec[22];
  }
  char src[16], dst[16];
  snprintf(src, sizeof src, "%u.%u.%u.%u", rec[16], rec[17], rec[18], rec[19]);
  snprintf(dst, sizeof dst, "%u.%u.%u.%u", rec[12], rec[13], rec[14], rec[15]);
  kern_log(kLogPri, "FW: %-12s %c %4s %s ", ifname, letter, ip_proto_to_string(proto), src);
  kern_log(kLogPri, "%s %5u %5u\n", dst, a, b);
}

// Packets the filters do not simply accept are shown to captures on the
// local device.
extern "C" void in_dfw_local_tap(struct mbuf *m) {
  if (ifd_local.ifd_bpf != nullptr) bpf_ifdmtap(&ifd_local, m, BPF_DIR_IN);
}

// An input unit is named after its device and unit number when the IPv4
// interface table holds it.
extern "C" bool in_dfw_ifl_name(uint32_t index, char *buf, size_t size) {
  const iff_t *iff = in_ifl_family(IF_AF_INET, index);
  if (iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr) return false;
  snprintf(buf, size, "%s.%u", iff->iff_ifl->ifl_dev->ifd_name, iff->iff_ifl->ifl_subunit);
  return true;
}

extern "C" const uint8_t *in_dfw_program(uint32_t index, unsigned *chip) {
  if (dfw_tables == nullptr) return nullptr;
  auto *f = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
  if (f == nullptr || f->dfw_program == nullptr) return nullptr;
  *chip = f->dfw_program[__builtin_offsetof(struct dfw_program_header, dph_version)] >> 4;
  return f->dfw_program;
}

// The unit the packet came in on gives the policers their rate base, the
// dialer its unit and the engine short cut its device.
extern "C" const struct dfw_ifcontext *in_dfw_arrival(const struct mbuf *m, struct dfw_ifcontext *ctx) {
  if (m->m_pkthdr.rcvif == null_ifl_idx || !dfw_ifcontext_of_ifl(ifl_lookup_index(m->m_pkthdr.rcvif), ctx))
    return nullptr;
  return ctx;
}

extern "C" uint32_t in_dfw_match(uint32_t index, struct mbuf *m, const uint8_t *family,
                                 const struct dfw_routing_instance **ri, int no_short_cut) {
  unsigned chip = 0;
  const uint8_t *program = in_dfw_program(index, &chip);
  if (program == nullptr) return 0;
  uint8_t rec[IN_DFW_RECLEN], key[64];
  in_dfw_record(m, family, no_short_cut, rec);
  uint32_t keylen = in_dfw_key(rec, chip, key);
  if (keylen == 0) return 0;
  uint8_t arg = 0;
  int caller = 0;
  const struct dfw_routing_instance *inst = nullptr;
  struct dfw_ifcontext ifc;
  int action = dfw_match((uint16_t)index, program, key, keylen, rec, in_dfw_police,
                         in_dfw_alert, in_dfw_dialer, &arg, in_dfw_arrival(m, &ifc), &inst, no_short_cut,
                         &caller);
  uint32_t tag = 0;
  if (chip == 2 && caller) {
    struct m_tag *t = m_tag_alloc(0, IN_DFW_TAG_CALLER, 0, M_NOWAIT);
    if (t != nullptr) {
      t->mt_next = m->m_pkthdr.tags;
      m->m_pkthdr.tags = t;
      tag = (uint32_t)IN_DFW_TAG_CALLER << 16;
    }
  }
  if (action == DFW_ACT_ACCEPT) return tag | 0;
  if (action == DFW_ACT_RI && ri != nullptr) {
    *ri = inst;
    return tag | 3;
  }
  in_dfw_local_tap(m);
  if (action == DFW_ACT_REJECT) {
    uint8_t ip[20];
    in_dfw_copy_bytes(m, 0, sizeof ip, ip);
    int hl = transportless(get16(ip + 6)) ? 20 : (ip[0] & 0xf) * 4;
    if (arg == 255 && ip[9] == kIpprotoTcp) tcp_sendreset(m, hl);
    else (void)icmp_error(m, 3, arg, 0, 0, nullptr, 0);
    return tag | 2;
  }
  if (action == DFW_ACT_POLICED) return tag | 6;
  return tag | 1;
}
