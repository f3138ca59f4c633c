// The hosted ATM device driver (atm_test_dev.h).

#include "atm_test_dev.h"

#include <map>
#include <memory>

#include "netpfe/if_pfe_ttp.h"
#include "sys/errno.h"

namespace atmtest {
namespace {

constexpr int kPrefix = 8;          // the channel prefix of what the layer sends
constexpr int kLine = 4;            // the line header: kind, VPI, VCI
constexpr int kFrameRx = 8;         // the receive header of a frame
constexpr uint32_t kPktOam = 0x200; // the packet flag of a cell
constexpr uint8_t kKindCell = 1;
constexpr uint8_t kVcMark = 0x02;   // first byte of a routed unit's header word

// Each state is a separate heap object, so the references state() hands out, and the aifd address
// attach() stores in the device, hold while other devices are added and until detach_all().
std::map<const ifd_t *, std::unique_ptr<device_state>> &devices() {
  static std::map<const ifd_t *, std::unique_ptr<device_state>> m;
  return m;
}

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

settings &s_of(const ifd_t *d) { return state(d).s; }

int op_hdr_len(ifd_t *d) { return s_of(d).hdrlen; }
int op_hdr_full(ifd_t *d, ifl_t *, int) { return s_of(d).full; }

// Kind 1 adds the device's overhead; kind 2 writes the bridged LLC header
// of Ethernet over ATM unless the device inserts it itself.
int op_encap_build(ifd_t *d, ifl_t *ifl, int, uint8_t *place, int kind, int *len) {
  // Kind 1 adds to the length the caller passes in, so that must be set beforehand; other kinds
  // start it from zero and place needs room for ten bytes.
  if (kind == 1) {
    *len += s_of(d).overhead;
    return 0;
  }
  static const uint8_t llc[10] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};
  *len = 0;
  constexpr uint8_t kEncapEoa = 41;
  if (ifl != nullptr && ifl->ifl_encap == kEncapEoa && !(s_of(d).caps & ATM_CAP_EOA_LLC)) {
    memcpy(place, llc, sizeof llc);
    *len = sizeof llc;
  }
  return 0;
}

int op_encap61_ok(ifl_t *ifl) { return s_of(ifl->ifl_dev).encap61; }
int op_capable(ifd_t *d, int cap) { return (s_of(d).caps & cap) != 0; }

// The operation and the cookie's first four bytes are recorded before the answer is given, so a
// notification refused with notify_error is recorded too.
int op_vc_notify(ifl_t *ifl, ifd_t *, int, const void *cookie, int, int, int op) {
  device_state &st = state(ifl->ifl_dev);
  st.notified.emplace_back(op, be32(static_cast<const uint8_t *>(cookie)));
  return st.s.notify_error;
}

// The identifier is the VCI plus 0x100, so that it differs from both
// halves of the cookie.
int op_vc_id(ifd_t *, int, int, const void *cookie, int, uint8_t *out) {
  const auto *k = static_cast<const uint8_t *>(cookie);
  // Cookie bytes 02 01 00 64 hold VCI 100, which gives 0x164, written as 01 64. Only the low 16
  // bits are kept.
  unsigned id = (static_cast<unsigned>(k[2]) << 8 | k[3]) + 0x100;
  out[0] = static_cast<uint8_t>(id >> 8);
  out[1] = static_cast<uint8_t>(id);
  return 0;
}

int op_vpci_action(ifl_t *ifl, ifd_t *ifd, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *,
                   int action) {
  device_state &st = state(ifd != nullptr ? ifd : ifl->ifl_dev);
  st.actions.emplace_back(action, vpci);
  switch (action) {
    case ATM_VPCI_ADD: {
      // EADDRINUSE and ATM_VPCI_NOTOPEN still fill in the cookie, as success does; another error
      // leaves it untouched. With mark 2, vpci 0x010064 becomes the bytes 02 01 00 64.
      const int a = st.s.vpci_answer;
      if (a != 0 && a != EADDRINUSE && a != ATM_VPCI_NOTOPEN) return a;
      put32(cookie, static_cast<uint32_t>(st.s.cookie_mark) << 24 | (vpci & 0xffffff));
      return a;
    }
    case ATM_VPCI_CHANGE:
      return st.s.change_answer;
    case ATM_VPCI_INDEX:
      put32(cookie, vpci);
      return 0;
    default:
      return 0;
  }
}

int op_frame_hdr_len(ifd_t *d) { return s_of(d).frame_hdr; }
int op_vc_usable(ifd_t *d, int, struct vpci_node *) { return s_of(d).usable; }

// An answered cell goes back in the buffer it came in: the receive
// header's bytes behind the channel prefix go.
int op_hdr_op(ifd_t *d, ifl_t *, struct vpci_node *, struct mbuf *m, int what, int *len) {
  device_state &st = state(d);
  st.hdr_ops++;
  *len = 0;
  const int rx = st.s.rx_hdr;
  // The length test keeps the prefix within the first mbuf both before and after the cut. With
  // rx_hdr 12, four bytes are trimmed and the saved eight are written over what were bytes 4 to
  // 11, so the payload follows the prefix directly.
  if (what != ATM_HDR_RXCUT || rx <= kPrefix || m->m_len < rx) return 0;
  uint8_t prefix[kPrefix];
  memcpy(prefix, mtod(m, uint8_t *), kPrefix);
  m_adj(m, rx - kPrefix);
  memcpy(mtod(m, uint8_t *), prefix, kPrefix);
  return 0;
}

int op_port_type(ifd_t *d) { return s_of(d).port_type; }
int op_cell_bundle(ifd_t *d, int what) { return what == 0 ? s_of(d).bundle_size : s_of(d).bundle_timeout; }
void op_ifl_down(ifd_t *d, ifl_t *ifl, int down) {
  state(d).downs.emplace_back(static_cast<int>(ifl->ifl_subunit), down);
}
void op_cookie_store(ifd_t *d, ifl_t *, uint32_t cookie) { state(d).stored_cookies.push_back(cookie); }
void op_clear_vcindex(ifd_t *d, uint32_t index) { state(d).released.push_back(index); }

}  // namespace

// One table serves each attached device; what differs between devices comes from the state found
// by the ifd pointer.
const struct atm_ifd_ops driver_ops = {
    .hdr_len = op_hdr_len,
    .hdr_full = op_hdr_full,
    .encap_build = op_encap_build,
    .encap61_ok = op_encap61_ok,
    .capable = op_capable,
    .vc_notify = op_vc_notify,
    .vc_id = op_vc_id,
    .vc_replicated = nullptr,
    .vpci_action = op_vpci_action,
    .key_from = key_from,
    .frame_hdr_len = op_frame_hdr_len,
    .vc_usable = op_vc_usable,
    .hdr_op = op_hdr_op,
    .port_type = op_port_type,
    .cell_bundle = op_cell_bundle,
    .ifl_down = op_ifl_down,
    .f4ilmi_ifl = atm_f4ilmi_ifl_action,
    .cookie_store = op_cookie_store,
    .clear_vcindex = op_clear_vcindex,
    .oam_request = nullptr,
    .cos_value = nullptr,
};

// An unknown device gets a default state on first use, so the result is never null and the hooks
// need no check.
device_state &state(const ifd_t *ifd) {
  std::unique_ptr<device_state> &p = devices()[ifd];
  if (p == nullptr) p = std::make_unique<device_state>();
  return *p;
}

// Attaching a device again replaces its settings and clears aifd, but what the hooks recorded
// stays until detach_all().
device_state &attach(ifd_t *ifd, const settings &s) {
  device_state &st = state(ifd);
  st.s = s;
  st.aifd = {};
  st.aifd.aifd_mode = s.mode;
  st.aifd.aifd_oam = s.oam;
  st.aifd.aifd_trunkvc = s.trunk;
  st.aifd.aifd_availbw = s.availbw;
  st.aifd.aifd_hdrlen = s.rx_hdr;
  ifd->ifd_kind = IFD_KIND_ATM;
  ifd->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&st.aifd);
  ifd->ifd_atm_ops = &driver_ops;
  ifd->ifd_ops.output = wire_output;
  ifd->ifd_ops.ifvpinfo = atm_vpinfo;
  return st;
}

// This frees the aifd that ifd_kind_words[0] of each attached device points to, so a device has to
// be attached again before it is used.
void detach_all() { devices().clear(); }

int wire_output(ifd_t *ifd, struct mbuf *m) {
  device_state &st = state(ifd);
  // Measured before the packet is changed, so it shows the headroom the layer left, and it is
  // recorded even for a packet refused below.
  st.headroom.push_back(m_leadingspace(m));
  uint8_t h[4];
  if (m->m_pkthdr.len < 4) {
    m_freem(m);
    return EINVAL;
  }
  m_copydata(m, 0, 4, h);
  const bool cell = (m->m_flags & kPktOam) != 0;
  // A routed frame starts with the unit's header word, whose first byte is
  // the LLC mark; everything else with the channel prefix.
  const bool routed = h[0] == kVcMark;
  // The channel bytes were copied to h first because this cut removes them. A 60-byte packet with
  // the channel prefix loses 8 bytes and gains the 4-byte line header, so 56 go out.
  m_adj(m, routed ? st.s.hdrlen : kPrefix);
  m = m_prepend_room(m, kLine, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  uint8_t *p = mtod(m, uint8_t *);
  p[0] = cell ? kKindCell : 0;
  p[1] = h[1];
  p[2] = h[2];
  p[3] = h[3];
  return if_pfe_ttp_output(ifd, m);
}

void wire_input(ifd_t *ifd, struct mbuf *m) {
  // A packet that is too short is still owned here and must be freed, while a failed m_pullup has
  // already freed the chain and left m null.
  if (m->m_pkthdr.len < kLine || (m->m_len < kLine && (m = m_pullup(m, kLine)) == nullptr)) {
    if (m != nullptr) m_freem(m);
    return;
  }
  const settings &s = s_of(ifd);
  uint8_t h[kLine];
  memcpy(h, mtod(m, uint8_t *), kLine);
  // The line header's four bytes become part of the receive header, so only the difference is
  // prepended: with rx_hdr 12, a cell grows by 8 bytes and a frame by 4.
  const int hl = h[0] == kKindCell && s.rx_hdr > kFrameRx ? s.rx_hdr : kFrameRx;
  m = m_prepend_room(m, hl - kLine, M_NOWAIT);
  if (m == nullptr) return;
  if (m->m_len < hl && (m = m_pullup(m, hl)) == nullptr) return;
  uint8_t *p = mtod(m, uint8_t *);
  memset(p, 0, static_cast<size_t>(hl));
  // Bytes 0 to 3 repeat the layout of the cookie written for ATM_VPCI_ADD, so mark 2, VPI 1 and
  // VCI 100 give 02 01 00 64 in both places. The memset wiped the line header, hence the copy in
  // h.
  p[0] = s.cookie_mark;
  p[1] = h[1];
  p[2] = h[2];
  p[3] = h[3];
  p[7] = h[0];
  (void)atm_input(ifd, m);
}

}  // namespace atmtest
