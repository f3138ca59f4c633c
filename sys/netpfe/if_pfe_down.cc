// The administrative down state of forwarding-engine devices and their
// keepalives. APS, a channelised port's controller or the configuration
// takes a device down or brings it up: the device's administrative down
// bit changes, the link layer (PPP, frame relay, ATM, multilink frame
// relay) and its keepalives hear of it, and so does the bundle the device
// belongs to. On a channelised port the change runs over every channel of
// the port. The keepalive address a configuration carries is kept on the
// device and its data handed to the link layer's keepalive routine.
//
// Everything here runs under Giant in the configuring thread.

#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_config.h"

#include "net/if_dev.h"
#include "net/if_link_dev_calls.h"
#include "net/if_link_reply_calls.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_media_list.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_controller_op.h"
#include "netpfe/if_pfe_tlv.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kMediaAtm = 9;
constexpr uint16_t kChannelisedPorts[] = {14, 25, 26};
// Frame-relay link types whose keepalives follow the down state.
constexpr uint8_t kFrKaLinks[] = {5, 10, 18, 28, 48, 49, 50};
// Frame-relay link types told after an engine reported a change.
constexpr uint8_t kFrPostLinks[] = {5, 10, 18, 28, 39, 48, 49, 50, 65, 66, 67};
constexpr uint8_t kPppLinks[] = {4, 17};
// The interface name of a keepalive address sits between its header and
// the keepalive data: its length in the tenth octet, the name from the
// thirteenth, as the serial and frame-relay layers read the record.
constexpr uint32_t kSdlNlen = 9;
constexpr uint32_t kSdlData = 12;

template <typename T, size_t N>
bool one_of(T v, const T (&set)[N]) {
  for (T x : set)
    if (x == v) return true;
  return false;
}

uint8_t link_of(const ifd_t *ifd) { return ifd->ifd_media.ifd_link; }
bool is_controller(const ifd_t *ifd) { return link_of(ifd) == IFD_LINK_CONTROLLER; }
uint32_t admin_down(const ifd_t *ifd) { return ifd->ifd_status & IFDS_ADMIN_DOWN; }
size_t name_len(const ifd_t *ifd) { return strnlen(ifd->ifd_name, IFD_NAMELEN); }

ifd_t *following(const ifd_t *ifd) { return ifd_getnext(ifd->ifd_name, static_cast<unsigned>(name_len(ifd))); }

// Whether a keepalive address holds its header and interface name; its
// keepalive data follow them.
bool ka_addr_whole(const struct sockaddr *sa, uint8_t len) {
  return len >= kSdlData && kSdlData + reinterpret_cast<const uint8_t *>(sa)[kSdlNlen] <= len;
}
void *ka_data(struct sockaddr *sa) {
  uint8_t *b = reinterpret_cast<uint8_t *>(sa);
  return b + kSdlData + b[kSdlNlen];
}

void ka_copy_release(ifd_t *ifd) {
  if (ifd->ifd_ka_addr != nullptr) free(ifd->ifd_ka_addr, M_IFDEVICE);
  ifd->ifd_ka_addr = nullptr;
}

}  // namespace

extern "C" {

const char *if_pfe_ifd_name_colon(const ifd_t *ifd) {
  const size_t len = name_len(ifd);
  for (size_t i = 0; i < len; i++)
    if (ifd->ifd_name[i] == ':') return &ifd->ifd_name[i];
  return nullptr;
}

int if_pfe_ifd_is_channelised(const ifd_t *ifd) {
  if (one_of(ifd->ifd_porttype, kChannelisedPorts)) return 1;
  return !is_controller(ifd) && ifd->ifd_controller == nullptr && if_pfe_ifd_name_colon(ifd) != nullptr;
}

void if_pfe_ifd_iffdown(ifd_t *ifd, int up) {
  if (is_controller(ifd)) {
    (void)if_pfe_ctlr_ifd_iffdown(ifd, up);
    return;
  }
  if (!if_pfe_ifd_is_channelised(ifd)) {
    if_pfe_handle_ifd_iffdown(ifd, up);
    return;
  }
  const char *colon = if_pfe_ifd_name_colon(ifd);
  if (colon == nullptr) return;
  const size_t base = static_cast<size_t>(colon - ifd->ifd_name);
  char name[IFD_NAMELEN];
  memcpy(name, ifd->ifd_name, base);
  if_pfe_handle_ifd_iffdown(ifd, up);
  for (ifd_t *next = following(ifd); next != nullptr; next = following(next)) {
    if (name_len(next) < base || memcmp(next->ifd_name, name, base) != 0) break;
    if_pfe_handle_ifd_iffdown(next, up);
    ifd_change(next, 2);
  }
}

void if_pfe_handle_ifd_iffdown(ifd_t *ifd, int up) {
  const bool ctlr = is_controller(ifd);
  if (!ctlr) (void)if_pfe_ifd_change_callback(ifd, 2, up ? 0 : IFDS_ADMIN_DOWN);
  const uint32_t old = admin_down(ifd);
  if (up)
    ifd->ifd_status &= ~IFDS_ADMIN_DOWN;
  else
    ifd->ifd_status |= IFDS_ADMIN_DOWN;
  if (ctlr) return;
  if (ifd->ifd_media.ifm_class == kMediaAtm) {
    if_pfe_atm_ifd_iffdown(ifd);
  } else {
    if (link_of(ifd) == IFD_LINK_MFR) mfr_bl_ifd_change(ifd, static_cast<int>(admin_down(ifd)), old);
    if (int e = if_pfe_ka_onoff(ifd); e != 0)
      kern_log(LOG_ERR, "%s(%s): if_pfe_ka_onoff returned %d\n", "if_pfe_handle_ifd_iffdown", ifd->ifd_name, e);
    if (ifd->ifd_reset_ka != nullptr) (void)ifd->ifd_reset_ka(ifd, admin_down(ifd));
  }
  agg_linkstate_ifd_change(ifd);
}

int if_pfe_ka_onoff(ifd_t *ifd) { return one_of(link_of(ifd), kFrKaLinks) ? if_pfe_fr_ka_onoff(ifd) : 0; }

int if_pfe_fr_ka_onoff(ifd_t *ifd) {
  if (ifd->ifd_status & IFDS_APS_DISABLE) {
    (void)if_pfe_fr_lsrha_ka_reset(ifd, ifd->ifd_status);
    fr_disable_ka_for_ifd(ifd);
    return 0;
  }
  int e = fr_enable_ka_for_ifd(ifd);
  if (e == 0) fr_ka_config(ifd, nullptr, fr_get_ka_data_from_ifd(ifd));
  return e;
}

int if_pfe_set_ka_func(ifd_t *ifd, const struct sockaddr *sa, if_pfe_ka_func_t *fn, uint32_t min_len) {
  if (fn == nullptr) {
    ka_copy_release(ifd);
    return 0;
  }
  if (sa == nullptr) {
    fn(ifd, nullptr, nullptr);
    ka_copy_release(ifd);
    return 0;
  }
  const uint8_t len = reinterpret_cast<const uint8_t *>(sa)[0];
  // An address too short for its own name would hand the link layer data
  // from past its end.
  if (len < min_len || !ka_addr_whole(sa, len)) {
    kern_log(LOG_CRIT, "%s: sdl_len < sizeof_ka_struct\n", ifd->ifd_name);
    return EINVAL;
  }
  if (ifd->ifd_ka_addr != nullptr && reinterpret_cast<const uint8_t *>(ifd->ifd_ka_addr)[0] != len)
    ka_copy_release(ifd);
  if (ifd->ifd_ka_addr == nullptr) {
    ifd->ifd_ka_addr = static_cast<struct sockaddr *>(malloc(len, M_IFDEVICE, M_NOWAIT));
    if (ifd->ifd_ka_addr == nullptr) return ENOMEM;
  }
  memcpy(ifd->ifd_ka_addr, sa, len);
  fn(ifd, nullptr, ka_data(ifd->ifd_ka_addr));
  return 0;
}

int if_pfe_ifd_change_callback(ifd_t *ifd, uint32_t change, uint32_t flags) {
  if (one_of(link_of(ifd), kPppLinks)) {
    if (ifl_t *first = ifl_findnext(ifd, nullptr)) return uppp_ifl_change_callback(first, change, flags, 1);
    return 0;
  }
  if (if_pfe_ifd_trace(ifd))
    kern_log(LOG_DEBUG, "%s: Ignoring change for %s, ifd_link %d, flags %x\n", "if_pfe_ifd_change_callback",
             ifd->ifd_name, link_of(ifd), flags);
  return 0;
}

void if_pfe_ifd_change_post_callback(ifd_t *ifd, int arg) {
  if (ifd != nullptr && one_of(link_of(ifd), kFrPostLinks)) fr_ifd_post_change_callback(ifd, arg);
}

}  // extern "C"
