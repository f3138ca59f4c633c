// The link address of a logical unit towards a forwarding engine: the
// bytes the engine uses as the unit's link-level address or rewrite key,
// chosen by the port type of the unit's device, followed by the unit's
// encapsulation, flags and SNMP index.

#include <initializer_list>

#include "net/if_dl.h"
#include "net/if_pic.h"
#include "netpfe/if_pfe.h"
#include "net/if_tunnel.h"
#include "net/if_pppoe.h"
#include "net/if_lt.h"
#include "netpfe/if_pfe_tun.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/pfe_peer.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "netpfe/rt_pfe_agg.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/if_pfe_services_chan.h"

namespace {

constexpr uint8_t kLinkFamily = 18;
constexpr char kName[] = "if_pfe_ifl_addr_add";

// The unit's link sockaddr L: family, address length, the address bytes
// after the name, and its data area (name first).
struct link_addr {
  const struct sockaddr *sa = nullptr;
  uint8_t family = 0, len = 0;
  const uint8_t *bytes = nullptr;
  const uint8_t *data = nullptr;
  uint32_t data_len = 0;
  explicit link_addr(const struct sockaddr *s) : sa(s) {
    if (s == nullptr) return;
    const auto *b = reinterpret_cast<const uint8_t *>(s);
    family = b[1];
    data = b + SDL_DATA;
    data_len = b[0] > SDL_DATA ? b[0] - SDL_DATA : 0;
    unsigned n = 0;
    bytes = sdl_addr_bytes(s, &n);
    len = static_cast<uint8_t>(n);
  }
  bool present() const { return sa != nullptr; }
  uint32_t data32() const {
    uint32_t v = 0;
    if (data_len >= 4) memcpy(&v, data, 4);
    return v;
  }
  uint16_t data16(unsigned off) const {
    uint16_t v = 0;
    if (off + 2 <= data_len) memcpy(&v, data + off, 2);
    return v;
  }
};

void send(ifl_t *ifl, uint8_t family, uint8_t len, uint16_t ident, const uint8_t *bytes, struct pfe_peer *peer) {
  (void)if_msg_ifl_maddr_add(ifl, family, len, ident, bytes, peer);
}

bool in(uint16_t pt, std::initializer_list<uint16_t> list) {
  for (uint16_t t : list)
    if (t == pt) return true;
  return false;
}

// Calls the device's circuit lookup: 0 with the identifier, or its error.
int circuit_lookup(ifl_t *ifl, uint32_t key, const uint8_t *data, uint32_t *ident) {
  const struct ifd_pfe_ops *ops = ifl->ifl_dev->ifd_pfe_ops;
  struct if_pfe_circuit_key k = {key, 0xFFFFFFFFu, data};
  int r = ops->circuit_lookup(ifl, 3, 0, &k);
  *ident = k.ident;
  return r;
}
bool has_circuit_lookup(const ifd_t *ifd) { return ifd->ifd_pfe_ops != nullptr && ifd->ifd_pfe_ops->circuit_lookup; }

void tunnel_address(ifl_t *ifl, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  static constexpr uint16_t kGspPics[] = {619, 635, 663, 674, 657, 678, 679, 680, 724};
  const bool gsp = ifd->ifd_media.ifd_link == 12 && ifl->ifl_gsp;
  if (gsp) ifl->ifl_attr_f |= 0x0001;
  bool gsp_pic = false;
  const uint16_t pic_type = ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_id : 0;
  for (uint16_t t : kGspPics) gsp_pic |= t == pic_type;
  if (((ifl->ifl_status & 0x40000) || gsp) && gsp_pic) {
    uint8_t buf[64] = {};
    const uint16_t tun = htons(ifl->ifl_circuit_id);
    memcpy(buf, &tun, 2);
    int clen = if_tunnel_set_gsp_cookie(ifl, buf + 2);
    if (clen < 0 || clen > 62) clen = 0;
    send(ifl, kLinkFamily, static_cast<uint8_t>(clen + 2), 0, buf, peer);
    return;
  }
  uint8_t len = 0, buf[64] = {};
  if (if_pfe_tun_ifl_get_addr(ifl, &len, buf) == 0 && len <= sizeof(buf)) send(ifl, kLinkFamily, len, 0, buf, peer);
}

void channel_address(ifl_t *ifl, const link_addr &L, struct pfe_peer *peer) {
  ifd_t *ifd = ifl->ifl_dev;
  const struct ifd_pfe_ops *ops = ifd->ifd_pfe_ops;
  const uint8_t c = ops != nullptr && ops->cookie_len != nullptr ? ops->cookie_len(ifd) : 0;
  uint16_t chan = 0;
  if (ops != nullptr && ops->chan_lookup != nullptr) {
    const uint32_t key = L.data32();
    (void)ops->chan_lookup(ifd, 3, &key, &chan);
  }
  uint8_t family = kLinkFamily;
  if (L.present()) {
    family = L.family;
    send(ifl, family, c, chan, L.data, peer);
  } else if (ifl->ifl_encap == 32) {
    static const uint8_t kNoData[256] = {};
    send(ifl, kLinkFamily, c, chan, kNoData, peer);
  }
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "%s: (%s.%d)channel %d cookielen %d rw_data=%x family %d\n", kName, ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit), chan, c, L.data32(), family);
}

void driver_rewrite(ifl_t *ifl, struct pfe_peer *peer) {
  const uint8_t link = ifl->ifl_dev->ifd_media.ifd_link;
  if (link != 4 && link != 6 && link != 73 && link != 74) {
    kern_log(LOG_ERR, "%s: Unsupported encap on interface %u\n", kName, link);
    return;
  }
  const struct if_pfe_ifl_context *pfe = ifl->ifl_pfe;
  if (pfe == nullptr) panic("Assertion %s (file %s, line %d) failed!", "pfe != NULL", __FILE__, __LINE__);
  if (pfe->driver_config == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "pfe->driver_config", __FILE__, __LINE__);
  send(ifl, kLinkFamily, pfe->driver_config->len, ifl->ifl_drv_id, pfe->driver_config->bytes, peer);
}

void multilink_address(ifl_t *ifl, struct pfe_peer *peer, bool *stop) {
  // The multilink byte comes from the multilink module, loaded apart:
  // without it the unit has no multilink address to send.
  const struct if_pfe_ml_apis *ml = if_pfe_drv_ml_get_apis();
  if (ml == nullptr) {
    kern_log(LOG_ERR, "%s: Multilink(%s) driver APIs missing!\n", kName, ifl->ifl_dev->ifd_name);
    return;
  }
  uint8_t rec[8] = {};
  rec[3] = ml->ifl_ml_byte != nullptr ? ml->ifl_ml_byte(ifl) : 0;
  uint16_t v, ident;
  if (ifl->ifl_encap == 48) {
    ifl_t *p = lt_peer_ifl(ifl);
    const uint32_t pidx = p != nullptr ? p->ifl_index : 0;
    rec[1] = static_cast<uint8_t>(pidx);
    rec[2] = static_cast<uint8_t>(pidx >> 8);
    v = p != nullptr ? p->ifl_encap : 0;
    ident = static_cast<uint16_t>(ifl->ifl_channel);
  } else {
    if (ifl->ifl_svc_channel == 0) {
      uint32_t chan = 0;
      if (if_pfe_services_channel_op(1, &chan) != 0) {
        *stop = true;
        return;
      }
      ifl->ifl_svc_channel = chan;
    }
    v = ifl->ifl_circuit_id;
    ident = static_cast<uint16_t>(ifl->ifl_svc_channel);
  }
  rec[6] = static_cast<uint8_t>(v >> 4);
  rec[7] = static_cast<uint8_t>(v << 4);
  send(ifl, kLinkFamily, sizeof(rec), ident, rec, peer);
}

void keyed_lookup(ifl_t *ifl, const link_addr &L, struct pfe_peer *peer) {
  if (!L.present()) return;
  uint32_t key;
  if (L.data16(14) != 0)
    key = static_cast<uint32_t>(ntohs(L.data16(0))) | static_cast<uint32_t>(ntohs(L.data16(2))) << 16;
  else
    key = ntohs(L.data16(0));
  uint32_t ident = 0;
  if (has_circuit_lookup(ifl->ifl_dev)) {
    if (circuit_lookup(ifl, key, L.data, &ident) != 0) return;
  }
  send(ifl, L.family, L.len, static_cast<uint16_t>(ident), L.bytes, peer);
}

void pppoe_address(ifl_t *ifl, struct pfe_peer *peer) {
  uint8_t rw[64] = {}, len = 0;
  if (pppoe_setrewrite(ifl, rw, &len) != 0 || len > sizeof(rw)) {
    // Nothing defined was built: a zero-length address goes out.
    kern_log(LOG_ERR, "%s: Setrewrite failed\n", kName);
    len = 0;
  }
  ifl_t *under = pppoe_uintf_find(ifl);
  if (under != nullptr && under->ifl_subtype == 1 && len > 8)
    send(ifl, kLinkFamily, static_cast<uint8_t>(len - 8), 0, rw + 8, peer);
  else
    send(ifl, kLinkFamily, len, 0, rw, peer);
}

// The link-address row of the unit's port type; *stop ends the call with
// nothing more sent.
void link_address(ifl_t *ifl, struct pfe_peer *peer, bool *stop) {
  ifd_t *ifd = ifl->ifl_dev;
  const uint16_t pt = ifd->ifd_porttype;
  const link_addr L(ifl->ifl_addr);
  const uint8_t zeros[16] = {};
  uint8_t circuit[2];
  const uint16_t cid = htons(ifl->ifl_circuit_id);
  memcpy(circuit, &cid, 2);
  if (pt < 11 || pt > 124) {
    if (L.present()) send(ifl, L.family, L.len, 0, L.bytes, peer);
  } else if (pt == 13) {
    tunnel_address(ifl, peer);
  } else if (in(pt, {11, 12, 21, 22, 62, 63, 75, 76})) {
    channel_address(ifl, L, peer);
  } else if (in(pt, {109, 110, 111, 112, 113, 114, 115, 123, 124})) {
    driver_rewrite(ifl, peer);
  } else if (in(pt, {32, 33, 34, 35, 39, 40, 41, 42, 43, 44, 45, 91, 92, 96})) {
    uint32_t ident;
    if (L.present() && has_circuit_lookup(ifd) && circuit_lookup(ifl, L.data32(), L.data, &ident) == 0)
      send(ifl, L.family, L.len, static_cast<uint16_t>(ident), L.bytes, peer);
  } else if (pt == 17 || pt == 25) {
    if (!L.present()) return;
    uint32_t ident = 0;
    if (ifd->ifd_lookup_enable && has_circuit_lookup(ifd) && circuit_lookup(ifl, L.data32(), L.data, &ident) != 0)
      return;
    send(ifl, L.family, L.len, static_cast<uint16_t>(ident), L.bytes, peer);
  } else if (pt == 51) {
    if (ifl->ifl_encap == 48) {
      ifl_t *p = lt_peer_ifl(ifl);
      const uint32_t pidx = p != nullptr ? p->ifl_index : 0;
      const uint8_t rec[3] = {static_cast<uint8_t>(p != nullptr ? p->ifl_encap : 0), static_cast<uint8_t>(pidx),
                              static_cast<uint8_t>(pidx >> 8)};
      send(ifl, kLinkFamily, 3, 0, rec, peer);
    } else {
      ifl->ifl_svc_channel = 0;
      send(ifl, kLinkFamily, 2, 0, circuit, peer);
    }
  } else if (pt == 64 || pt == 73) {
    multilink_address(ifl, peer, stop);
  } else if (pt == 23) {
    send(ifl, kLinkFamily, 2, 0, circuit, peer);
  } else if (pt == 31) {
    send(ifl, kLinkFamily, 16, 0, zeros, peer);
  } else if (in(pt, {24, 27, 28, 50, 57, 77, 81, 82, 83, 84, 86, 88, 89, 90, 99, 100, 101})) {
    keyed_lookup(ifl, L, peer);
  } else if (pt == 67) {
    pppoe_address(ifl, peer);
  } else if (L.present()) {
    send(ifl, L.family, L.len, 0, L.bytes, peer);
  }
}

}  // namespace

void if_pfe_ifl_addr_add(ifl_t *ifl, uint32_t mask, struct pfe_peer *peer, uint8_t force) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return;
  auto wanted = [&](uint32_t bit) { return force || (mask & bit); };
  if (wanted(IFL_ADDR_CHG_LLADDR)) {
    bool stop = false;
    link_address(ifl, peer, &stop);
    if (stop) return;
  }
  if (wanted(IFL_ADDR_CHG_ENCAP))
    (void)if_msg_ifl_config_encap(ifl, ifl->ifl_dev->ifd_mtu, ifl->ifl_attr_f, ifl->ifl_subtype, ifl->ifl_encap, peer);
  if (wanted(IFL_ADDR_CHG_FLAGS)) (void)if_msg_ifl_config_flags(ifl, ifl->ifl_status, peer);
  if (wanted(IFL_ADDR_CHG_SNMP) && peer != nullptr && peer->peer_class == PFE_PEER_CLASS_PFE)
    (void)if_msg_ifl_snmp_update(ifl, peer);
}
