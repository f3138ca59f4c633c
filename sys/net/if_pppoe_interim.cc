// interim: the PPPoE layer is not built. Units given a session here keep
// it in a list beside them; the session header template is built from it
// as RFC 2516 lays out the session stage: the access concentrator's MAC,
// the source MAC (unless the card puts it in), a VLAN tag on VLAN units,
// Ethertype 88 64, version and type 0x11, code 0, the session id, a zero
// length and the PPP protocol bytes; over Ethernet over ATM the VC header
// and the bridged LLC/SNAP header come first.

#include "net/if_pppoe.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kEncapEther = 0, kEncapEoa = 1;
constexpr uint8_t kBridgedLlc[10] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};
constexpr int kEoaExtra = 32;  // bridged header, Ethernet, PPPoE and protocol bytes

struct session_entry {
  ifl_t *ifl;
  struct pppoe_interim_session s;
  session_entry *next;
};
session_entry *sessions;

const char *name_of(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : ""; }

bool zero_mac(const uint8_t *mac) {
  for (int i = 0; i < 6; i++)
    if (mac[i] != 0) return false;
  return true;
}

// Where the source MAC sits in a template of the session.
int src_offset(const pppoe_interim_session &s) { return s.ps_encap == kEncapEoa ? s.ps_vc_hdrlen + 10 + 6 : 6; }

}  // namespace

extern "C" {

struct pppoe_interim_session *pppoe_interim_session_of(ifl_t *ifl, bool make) {
  for (session_entry *e = sessions; e != nullptr; e = e->next)
    if (e->ifl == ifl) return &e->s;
  if (!make) return nullptr;
  auto *e = static_cast<session_entry *>(malloc(sizeof(session_entry), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (e == nullptr) return nullptr;
  e->ifl = ifl;
  e->next = sessions;
  sessions = e;
  return &e->s;
}

void pppoe_interim_forget(ifl_t *ifl) {
  for (session_entry **p = &sessions; *p != nullptr; p = &(*p)->next)
    if ((*p)->ifl == ifl) {
      session_entry *gone = *p;
      *p = gone->next;
      free(gone, M_DEVBUF);
      return;
    }
}

uint32_t pppoe_ifl_flags(const ifl_t *ifl) {
  const pppoe_interim_session *s = pppoe_interim_session_of(const_cast<ifl_t *>(ifl), false);
  return s != nullptr ? s->ps_flags : 0;
}

int pppoe_getrewrite_len(ifl_t *ifl) {
  const pppoe_interim_session *s = pppoe_interim_session_of(ifl, false);
  uint8_t encap = s != nullptr ? s->ps_encap : 0xff;
  if (encap == kEncapEther) return PPPOE_ETHER_HDRLEN;
  if (encap == kEncapEoa) return s->ps_vc_hdrlen + kEoaExtra;
  kern_log(LOG_ERR, "%s: l2 encapsulation %d not supported\n", name_of(ifl), encap);
  return 0;
}

int pppoe_check_inet_mtu(ifl_t *ifl, uint32_t *mtu, int hdrlen, uint32_t flags) {
  const pppoe_interim_session *s = pppoe_interim_session_of(ifl, false);
  const ifl_t *under = s != nullptr && s->ps_under != nullptr ? s->ps_under : ifl;
  uint32_t dev = under->ifl_dev != nullptr ? under->ifl_dev->ifd_mtu : 0;
  uint32_t room = dev > static_cast<uint32_t>(hdrlen) ? dev - static_cast<uint32_t>(hdrlen) : 0;
  if ((flags & PPPOE_MTU_CONFIGURED) && *mtu != 0) {
    if (*mtu > room) {
      *mtu = room;
      return 0;
    }
    if (*mtu > PPPOE_MAX_MTU) {
      kern_log(LOG_DEBUG, "%s: E2BIG (%s) MTU being set: %d\n", "pppoe_check_inet_mtu", name_of(ifl),
               static_cast<int>(*mtu));
      return E2BIG;
    }
    return 0;
  }
  uint32_t mru = s != nullptr ? s->ps_mru : 0;
  if (mru != 0 && mru < dev) *mtu = mru;
  else *mtu = room < PPPOE_MAX_MTU ? room : PPPOE_MAX_MTU;
  return 0;
}

}  // extern "C"

int pppoe_setrewrite(ifl_t *ifl, uint8_t *tmpl, const uint8_t *proto, int protolen, int) {
  tmpl[0] = 0;
  const pppoe_interim_session *s = pppoe_interim_session_of(ifl, false);
  if (s == nullptr || s->ps_under == nullptr) return ENOENT;
  if (s->ps_encap != kEncapEther && s->ps_encap != kEncapEoa) return EOPNOTSUPP;
  if (s->ps_session == 0) return 0;
  uint8_t *p = tmpl + 1;
  if (s->ps_encap == kEncapEoa) {
    memset(p, 0, s->ps_vc_hdrlen);
    p += s->ps_vc_hdrlen;
    memcpy(p, kBridgedLlc, sizeof kBridgedLlc);
    p += sizeof kBridgedLlc;
  }
  memcpy(p, s->ps_ac_mac, 6);
  p += 6;
  if (!s->ps_card_inserts_src) {
    memcpy(p, s->ps_src_mac, 6);
    p += 6;
  }
  if (s->ps_vlan != 0) {
    const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(s->ps_vlan >> 8), static_cast<uint8_t>(s->ps_vlan)};
    memcpy(p, tag, 4);
    p += 4;
  }
  const uint8_t session[8] = {0x88, 0x64, 0x11, 0x00, static_cast<uint8_t>(s->ps_session >> 8),
                              static_cast<uint8_t>(s->ps_session), 0, 0};
  memcpy(p, session, sizeof session);
  p += sizeof session;
  if (p - (tmpl + 1) + protolen > PPPOE_TEMPLATE_MAX) return EINVAL;
  memcpy(p, proto, static_cast<size_t>(protolen));
  p += protolen;
  tmpl[0] = static_cast<uint8_t>(p - (tmpl + 1));
  return 0;
}

extern "C" {

int pppoe_setrewrite_with_src_mac(ifl_t *ifl, const uint8_t *tmpl, uint8_t *out) {
  memcpy(out, tmpl, 1u + tmpl[0]);
  const pppoe_interim_session *s = pppoe_interim_session_of(ifl, false);
  if (s == nullptr || s->ps_under == nullptr) return ENOENT;
  if (zero_mac(s->ps_src_mac)) return ENOMEM;
  int at = src_offset(*s);
  if (tmpl[0] < at + 6) {
    kern_log(LOG_ERR, "%s: Invalid rewrite length (%d) for ifl %s.%d\n", "pppoe_setrewrite_with_src_mac", tmpl[0],
             name_of(ifl), static_cast<int>(ifl->ifl_subunit));
    return EINVAL;
  }
  if (!s->ps_card_inserts_src) memcpy(out + 1 + at, s->ps_src_mac, 6);
  return 0;
}

}  // extern "C"
