// ADSL ("dsl") and SHDSL ("shdsl") lines whose line hardware sits on a
// PIC. The per-PIC code that drives these devices keeps the alarm words,
// configurations and records; these routines update and report the
// alarms, parse the DSL configuration TLVs, ask the forwarding engines for
// the line state and fold their replies into the records, and push single
// SHDSL line parameters to the engines.

#include "netpfe/if_pfe_dsl.h"

#include "idl/idl_wire.h"
#include "net/if_dev.h"
#include "net/if_pic.h"
#include "net/if_stats.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kIfMajor = 3;
constexpr uint16_t kFlagShdslUp = 0x2000;  // the device's flag that option 101 withdraws
constexpr uint32_t kLineRateUnit = 64000;

uint32_t be32(const uint8_t *p) { return idl_wld32(p, true); }
uint16_t be16(const uint8_t *p) { return idl_wld16(p, true); }
uint64_t be64(const uint8_t *p) { return idl_wld64(p, true); }
uint32_t h32(const uint8_t *p) { return idl_wld32(p, false); }
uint16_t h16(const uint8_t *p) { return idl_wld16(p, false); }
uint64_t h64(const uint8_t *p) { return idl_wld64(p, false); }

bool trace(const ifd_t *ifd, uint32_t bit) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & bit) != 0;
}

uint8_t *body_of(struct ipc_msg_hdr *msg) { return reinterpret_cast<uint8_t *>(msg) + sizeof(struct ipc_msg_hdr); }

// ---- alarms ----

struct alarm_kind {
  uint32_t mask;
  uint32_t ifd_kind;  // for ifdalarm_change
  const char *label;  // "DSL" or "SHDSL"
};
constexpr alarm_kind kAdsl = {IF_PFE_DSL_ALARM_MASK, 7, "DSL"};
constexpr alarm_kind kShdsl = {IF_PFE_SHDSL_ALARM_MASK, 9, "SHDSL"};

const char *alarm_name(const alarm_kind &k, const ifd_t *ifd, int bit) {
  if (&k == &kAdsl) return bit < 16 ? dsl_alarm_names[bit] : nullptr;
  if (ifd->ifd_porttype == 75) return bit < 2 ? shdsl_alarm_names_2wire[bit] : nullptr;
  return bit < 4 ? shdsl_alarm_names_4wire[bit] : nullptr;
}

// The names of the bits, each followed by a space.
void names_of(const alarm_kind &k, const ifd_t *ifd, uint32_t bits, char *out, size_t len) {
  out[0] = '\0';
  size_t at = 0;
  for (int b = 0; b < 32; b++) {
    if (!(bits & (1u << b))) continue;
    const char *n = alarm_name(k, ifd, b);
    if (n == nullptr) continue;
    int w = snprintf(out + at, len - at, "%s ", n);
    if (w < 0 || static_cast<size_t>(w) >= len - at) break;
    at += static_cast<size_t>(w);
  }
}

void log_alarms(const alarm_kind &k, ifd_t *ifd, uint32_t old_word, uint32_t new_word) {
  char names[256];
  if (const uint32_t raised = new_word & ~old_word; raised != 0) {
    names_of(k, ifd, raised, names, sizeof names);
    kern_log(LOG_WARNING, "%s: Asserting %s alarm(s) %s\n", ifd->ifd_name, k.label, names);
  }
  if (const uint32_t cleared = old_word & ~new_word; cleared != 0) {
    names_of(k, ifd, cleared, names, sizeof names);
    kern_log(LOG_WARNING, "%s: Clearing %s alarm(s) %s\n", ifd->ifd_name, k.label, names);
  }
}

void adjust_alarms(const alarm_kind &k, ifd_t *ifd, uint32_t *word, uint32_t bits, int assert, const char *caller) {
  bits &= k.mask;
  const uint32_t old_word = *word;
  const uint32_t new_word = assert ? old_word | bits : old_word & ~bits;
  if (trace(ifd, IF_PFE_TRACE_CREATE))
    kern_log(LOG_DEBUG, "%s: Alarm %s %s #%d:%x (%x => %x)\n", caller, assert ? "Assert" : "Clear", ifd->ifd_name,
             ifd->ifd_index, bits, old_word, new_word);
  *word = new_word;
  if (new_word == old_word) return;
  log_alarms(k, ifd, old_word, new_word);
  ifdalarm_change(ifd, k.ifd_kind, new_word, old_word ^ new_word);
}

// ---- line information ----

// Big-endian runs of a reply body: {offset, width, count}.
struct span {
  uint16_t at;
  uint8_t width;
  uint8_t count;
};
constexpr span kAdslSpans[] = {{0, 4, 1},   {4, 2, 2},   {8, 4, 22},  {96, 8, 20},
                               {256, 2, 2}, {268, 2, 4}, {276, 4, 2}, {400, 2, 1}};
constexpr span kShdslSpans[] = {{0, 4, 1},  {4, 2, 2},    {8, 4, 14},   {64, 4, 2},  {72, 8, 2},
                                {88, 4, 2}, {96, 2, 1},   {98, 2, 31},  {160, 2, 13}, {212, 2, 8},
                                {228, 4, 1}};

template <size_t N>
void to_host(uint8_t *p, const span (&spans)[N]) {
  for (const span &s : spans)
    for (int i = 0; i < s.count; i++) {
      uint8_t *f = p + s.at + i * s.width;
      switch (s.width) {
        case 2: idl_wst16(f, be16(f), false); break;
        case 4: idl_wst32(f, be32(f), false); break;
        default: idl_wst64(f, be64(f), false); break;
      }
    }
}

void fill_adsl(const uint8_t *p, struct if_pfe_dsl_stats *s, struct if_pfe_dsl_line *l) {
  for (int i = 0; i < 22; i++) s->c32[i] = h32(p + 8 + 4 * i);
  for (int i = 0; i < 4; i++) s->c64a[i] = h64(p + 96 + 8 * i);
  for (int i = 0; i < 4; i++) s->low32[i] = static_cast<uint32_t>(h64(p + 128 + 8 * i));
  for (int i = 0; i < 6; i++) s->even64[i] = h64(p + 160 + 16 * i);
  for (int i = 0; i < 6; i++) s->odd64[i] = h64(p + 168 + 16 * i);
  s->last = h32(p + 276);

  l->w280 = h32(p + 280);
  memcpy(l->b284, p + 284, 10);
  l->b260 = p[260];
  l->b261 = p[261];
  l->w256 = h16(p + 256);
  l->w258 = h16(p + 258);
  memcpy(l->b262, p + 262, 6);
  for (int i = 0; i < 4; i++) l->w268[i] = h16(p + 268 + 2 * i);
  const uint8_t *str = p + 294;
  struct run {
    uint8_t *dst;
    size_t n;
  };
  const run strings[] = {{l->s8a, 8},   {l->s16a, 16}, {l->s32, 32}, {l->s8b, 8},
                         {l->s16b, 16}, {l->s9a, 9},   {l->s9b, 9}};
  for (const run &r : strings) {
    memcpy(r.dst, str, r.n);
    str += r.n;
  }
  memcpy(l->b392, p + 392, 4);
  memcpy(l->b396, p + 396, 3);
  l->w400 = h16(p + 400);
}

void fill_shdsl(const uint8_t *p, struct if_pfe_shdsl_stats *s, struct if_pfe_shdsl_line *l) {
  for (int i = 0; i < 14; i++) s->c32[i] = h32(p + 8 + 4 * i);
  s->c64[0] = h64(p + 72);
  s->c64[1] = h64(p + 80);
  s->w88 = h32(p + 88);
  s->w92 = h32(p + 92);
  s->w64 = h32(p + 64);
  s->w68 = h32(p + 68);
  s->w228 = h32(p + 228);

  memcpy(l->b186, p + 186, 4);
  for (int i = 0; i < 31; i++) l->w98[i] = h16(p + 98 + 2 * i);
  memcpy(l->f160, p + 160, 4);
  memcpy(l->f164, p + 164, 4);
  memcpy(l->f168, p + 168, 4);
  l->w172 = h16(p + 172);
  memcpy(l->b174, p + 174, 4);
  memcpy(l->b178, p + 178, 8);
  l->w96 = h16(p + 96);
  l->b200 = p[200];
  l->b201 = p[201];
  l->b203 = p[203];
  memcpy(l->b204, p + 204, 7);
  l->b211 = p[211];
  for (int i = 0; i < 4; i++) l->w212[i] = h16(p + 212 + 2 * i);
  memcpy(l->b220, p + 220, 6);
  l->w226 = h16(p + 226);
}

// A reply of the subtype: its length checked before anything is looked up
// or converted, its request found, the body converted, the records filled
// unless the request only relays, the reply accounted.
template <size_t N, typename Fill>
int reply(ifd_t *ifd, struct ipc_msg_hdr *msg, int index, uint16_t subtype, uint16_t min_len,
          const span (&spans)[N], const char *fn, const char *trace_fmt, Fill fill) {
  if (msg->subtype != subtype) return 0;
  if (msg->length < min_len) return EINVAL;
  uint8_t *p = body_of(msg);
  struct pfestat_req *req = nullptr;
  if (if_pfestat_ntoh_get_and_relay(p + 4, p + 6, index, msg, &req) != 0) {
    if (trace(ifd, IF_PFE_TRACE_DEBUG))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", fn, be16(p + 4),
               ifd->ifd_name, ifd->ifd_index);
    return 0;
  }
  to_host(p, spans);
  if (trace(ifd, IF_PFE_TRACE_DEBUG)) kern_log(LOG_DEBUG, trace_fmt, ifd->ifd_name, ifd->ifd_index);
  if (!(req->cflags & PFESTAT_CF_RELAY)) fill(p);
  (void)pfestat_req_receive(req, 0, msg, static_cast<uint32_t>(index));
  return 0;
}

// ---- SHDSL parameter pushes ----

int shdsl_send(ifd_t *ifd, int subtype, int option, uint8_t value, struct pfe_peer *peer) {
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  if (!peer_need_send(peer, kIfMajor, subtype, ifd->ifd_media.ifm_fpc_slot, 0, 1)) return 0;
  auto *m = static_cast<uint8_t *>(peer_build_ipc(peer, kIfMajor, subtype, 12));
  if (m == nullptr) return ENOMEM;
  memset(m, 0, 12);
  idl_wst32(m, ifd->ifd_index, true);
  idl_wst32(m + 4, static_cast<uint32_t>(option), true);
  m[8] = value;
  return peer_send(peer, m);
}

// Option 101 turning byte 0 off withdraws the device's up flag.
void shdsl_byte0(ifd_t *ifd, uint8_t old_v, uint8_t new_v) {
  if (old_v == 0 || new_v != 0) return;
  ifd->ifd_flags &= static_cast<uint16_t>(~kFlagShdslUp);
  ifd_change(ifd, 2);
}

}  // namespace

extern "C" {

int if_pfe_ifd_get_info(ifd_t *ifd, struct pfestat_req *req, int subtype, const char *fn) {
  if (trace(ifd, IF_PFE_TRACE_DEBUG)) kern_log(LOG_DEBUG, "%s: %s #%d\n", fn, ifd->ifd_name, ifd->ifd_index);
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  const int slot = ifd->ifd_media.ifm_fpc_slot;
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(kIfMajor, subtype, slot, 1, &mask, ifd->ifd_ifstate); e != 0) return e;
  auto *m = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kIfMajor, subtype, 12, slot, 1));
  if (m == nullptr) return ENOMEM;
  memset(m, 0, 12);
  idl_wst32(m, ifd->ifd_index, true);
  idl_wst16(m + 4, static_cast<uint16_t>(pfestat_req_id(req)), true);
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if (int e = peer_send_multi(lo, hi, m); e != 0) return e;
  if (int e = peer_flush_multi(lo, hi); e != 0) return e;
  return pfestat_req_expect(req, kIfMajor, static_cast<uint16_t>(subtype), 0, lo, hi);
}

const char *const dsl_alarm_names[16] = {nullptr,      nullptr,     "LOM",        "LOCDI",     "LOCDNI",    "LOP",
                                         "LOF",        "LOS",       "FAR_XCARE1", "FAR_XCARE2", "FAR_LOM",   "FAR_LOCDI",
                                         "FAR_LOCDNI", "FAR_LOP",   "FAR_LOF",    "FAR_LOS"};
const char *const shdsl_alarm_names_2wire[2] = {"LOSD", "LOSW"};
const char *const shdsl_alarm_names_4wire[4] = {"LINE0-LOSD", "LINE0-LOSW", "LINE1_LOSD ", "LINE1_LOSW"};

void if_pfe_dsl_adjust_alarms(ifd_t *ifd, uint32_t *word, uint32_t bits, int assert, const char *caller) {
  adjust_alarms(kAdsl, ifd, word, bits, assert, caller);
}
void if_pfe_shdsl_adjust_alarms(ifd_t *ifd, uint32_t *word, uint32_t bits, int assert, const char *caller) {
  adjust_alarms(kShdsl, ifd, word, bits, assert, caller);
}
void if_pfe_dsl_log_alarms(ifd_t *ifd, uint32_t old_word, uint32_t new_word) {
  log_alarms(kAdsl, ifd, old_word, new_word);
}
void if_pfe_shdsl_log_alarms(ifd_t *ifd, uint32_t old_word, uint32_t new_word) {
  log_alarms(kShdsl, ifd, old_word, new_word);
}

// ---- configuration TLVs ----

int if_pfe_dsl_ifdconfig_tlv(int type, ifd_t *ifd, struct if_pfe_dsl_cfg *cfg, const uint8_t *tlv) {
  const uint16_t len = h16(tlv + 2);
  if (type == 121) {
    int result = 0;
    const uint16_t pic = ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_id : 0;
    for (uint32_t at = 4; at + 4 <= len; at += 4) {
      const uint16_t opt = h16(tlv + at), value = h16(tlv + at + 2);
      if (opt == 51) {
        cfg->opt51 = static_cast<uint8_t>(value);
      } else if (opt == 301) {
        const bool ok = value == 0 || value == 2 || value == 3 || value == 7 || value == 9 ||
                        (value == 1 && pic == 1550) || (value >= 4 && value <= 6 && pic == 1551);
        if (ok) {
          cfg->mode = value;
        } else {
          kern_log(LOG_ERR, "%s: ADSL mode and PIC annex mismatch (%s)\n", "if_pfe_dsl_ifdconfig_tlv", ifd->ifd_name);
          result = EINVAL;
        }
      } else {
        kern_log(LOG_WARNING, "%s: Unknown DSL TLV opcode %u (%s)\n", "if_pfe_dsl_ifdconfig_tlv",
                 static_cast<unsigned>(opt), ifd->ifd_name);
        result = EINVAL;
      }
    }
    return result;
  }
  if (type == 122) {
    if (len != 8) {
      kern_log(LOG_WARNING, "%s: tlv type %d: invalid len %d, expected %zu (%s)\n", "if_pfe_dsl_ifdconfig_tlv", type,
               len - 4, sizeof(struct if_pfe_dsl_cfg), ifd->ifd_name);
      return EINVAL;
    }
    memcpy(cfg, tlv + 4, sizeof *cfg);
    return 0;
  }
  kern_log(LOG_WARNING, "%s: unknown DSL TLV type %u (%s)\n", "if_pfe_dsl_ifdconfig_tlv", static_cast<unsigned>(type),
           ifd->ifd_name);
  return EINVAL;
}

int if_pfe_shdsl_ifdconfig_tlv(int type, ifd_t *ifd, struct if_pfe_shdsl_parms *parms, const uint8_t *tlv) {
  const uint16_t len = h16(tlv + 2);
  if (type == 148) {
    for (uint32_t at = 4; at + 4 <= len; at += 4) {
      const uint16_t opt = h16(tlv + at);
      const auto value = static_cast<uint8_t>(h16(tlv + at + 2));
      int byte = -1;
      if (opt >= 101 && opt <= 105) byte = opt - 101;
      if (opt >= 201 && opt <= 205) byte = 5 + opt - 201;
      if (byte < 0) {
        if (opt == 206 || opt == 207)
          kern_log(LOG_WARNING, "if_pfe_shdsl: Unknown u_int8 TLV opcode %u (%s)\n", static_cast<unsigned>(opt),
                   ifd->ifd_name);
        else
          kern_log(LOG_WARNING, "if_pfe_shdsl: Unknown SHDSL TLV opcode %u (%s)\n", static_cast<unsigned>(opt),
                   ifd->ifd_name);
        continue;
      }
      if (byte == 0) shdsl_byte0(ifd, parms->b[0], value);
      parms->b[byte] = value;
    }
    return 0;
  }
  if (type == 149) {
    if (len != 4 + sizeof parms->b) {
      kern_log(LOG_WARNING, "if_pfe_shdsl: tlv type %d: invalid len %d, expected %zu (%s)\n", type, len - 4,
               sizeof parms->b, ifd->ifd_name);
      return 0;
    }
    const uint8_t *v = tlv + 4;
    shdsl_byte0(ifd, parms->b[0], v[0]);
    if (v[6] != parms->b[6] && v[6] != 0) {
      ifd->ifd_media.ifm_words[0] = v[6] * kLineRateUnit;
      ifd_change(ifd, 4);
    }
    memcpy(parms->b, v, sizeof parms->b);
    return 0;
  }
  kern_log(LOG_WARNING, "if_pfe_shdsl: Unknown SHDSL TLV type %u (%s)\n", static_cast<unsigned>(type), ifd->ifd_name);
  return 0;
}

// ---- line information ----

int if_msg_dsl_get_info(ifd_t *ifd, struct pfestat_req *req) {
  return if_pfe_ifd_get_info(ifd, req, IFM_DSL_INFO, "if_msg_dsl_get_info");
}
int if_msg_shdsl_get_info(ifd_t *ifd, struct pfestat_req *req) {
  return if_pfe_ifd_get_info(ifd, req, IFM_SHDSL_INFO, "if_msg_shdsl_get_info");
}

int if_pfe_dsl_ifdstat_ipc(ifd_t *ifd, struct if_pfe_dsl_stats *stats, struct if_pfe_dsl_line *line,
                           struct ipc_msg_hdr *msg, int index) {
  return reply(ifd, msg, index, IFM_DSL_INFO, IF_PFE_DSL_REPLY_LEN, kAdslSpans, "if_pfe_dsl_ifdstat_ipc",
               "if_msg_dsl_get_info:(%s #%d) - reply\n", [&](const uint8_t *p) { fill_adsl(p, stats, line); });
}

int if_pfe_shdsl_ifdstat_ipc(ifd_t *ifd, struct if_pfe_shdsl_stats *stats, struct if_pfe_shdsl_line *line,
                             struct ipc_msg_hdr *msg, int index) {
  return reply(ifd, msg, index, IFM_SHDSL_INFO, IF_PFE_SHDSL_REPLY_LEN, kShdslSpans, "if_pfe_shdsl_ifdstat_ipc",
               "if_msg_shdsl_get_info:(%s #%d) - reply\n", [&](const uint8_t *p) { fill_shdsl(p, stats, line); });
}

// ---- SHDSL parameter pushes ----

int if_msg_shdsl_set_boolean(ifd_t *ifd, int option, uint8_t value, struct pfe_peer *peer) {
  if (trace(ifd, IF_PFE_TRACE_DEBUG))
    kern_log(LOG_DEBUG, "if_msg_shdsl_set_boolean: %s, #%d %u = %d\n", ifd->ifd_name, ifd->ifd_index,
             static_cast<unsigned>(option), value);
  return shdsl_send(ifd, IFM_SHDSL_SET_BOOLEAN, option, value, peer);
}

int if_msg_shdsl_set_byte(ifd_t *ifd, int option, uint8_t value, struct pfe_peer *peer) {
  if (trace(ifd, IF_PFE_TRACE_DEBUG))
    kern_log(LOG_DEBUG, "if_msg_shdsl_set_byte: %s #%d %u = %d\n", ifd->ifd_name, ifd->ifd_index,
             static_cast<unsigned>(option), value);
  return shdsl_send(ifd, IFM_SHDSL_SET_BYTE, option, value, peer);
}

int if_pfe_shdsl_update_parm(ifd_t *ifd, const struct if_pfe_shdsl_parms *parms, int option, struct pfe_peer *peer) {
  if (ifd->ifd_media.ifd_link == 9 && ifd->ifd_porttype != 75 && ifd->ifd_porttype != 76) return 0;
  if (option >= 101 && option <= 105) return if_msg_shdsl_set_boolean(ifd, option, parms->b[option - 101], peer);
  if (option >= 201 && option <= 205) return if_msg_shdsl_set_byte(ifd, option, parms->b[5 + option - 201], peer);
  kern_log(LOG_WARNING, "%s: Invalid SHDSL TLV for ifd %s, ignored %d\n", "if_pfe_shdsl_update_parm", ifd->ifd_name,
           option);
  return EINVAL;
}

}  // extern "C"
