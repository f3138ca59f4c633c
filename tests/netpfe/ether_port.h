#pragma once
// Forwarding-engine Ethernet ports as their media driver makes them for the
// aggregated-Ethernet tests: an Ethernet device record whose MAC-filter list
// sits behind the generic record (set up as the Ethernet layer's attach
// sets it up, with the port's own address) and whose forwarding-side
// context holds the port's Ethernet driver state. The port's
// multicast-filter operation records each call and can refuse from a given
// call on.

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "net/if_802filter.h"
#include "net/if_ether_ae.h"
#include "net/if_ethersubr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "sys/errno.h"

namespace aetest {

struct ether_port {
  struct ether_ifd ed;  // first: the device is the port
  struct if_pfe_ifd_context ctx;
  std::array<uint8_t, ETHER_DRV_STATE_LEN> state;
  struct call {
    int op;
    std::array<uint8_t, 6> mac;
  };
  std::vector<call> calls;
  int refuse_after = -1;  // calls that succeed before the port refuses; -1: never
  int refuse_error = ENOMEM;
};

class ether_ports {
 public:
  ether_ports() = default;
  ether_ports(const ether_ports &) = delete;
  ether_ports &operator=(const ether_ports &) = delete;
  ~ether_ports() { clear(); }

  // A port of that name and index; with drv_state its context holds the
  // driver state.
  ifd_t *add(const std::string &name, uint16_t index, uint16_t flags, uint32_t status, bool drv_state = true) {
    ether_port &p = ports_.emplace_back();
    memset(&p.ed, 0, sizeof p.ed);
    p.ctx = {};
    p.state = {};
    ifd_t *d = &p.ed.ed_ifd;
    strncpy(d->ifd_name, name.c_str(), IFD_NAMELEN);
    d->ifd_index = index;
    d->ifd_flags = flags;
    d->ifd_status = status;
    d->ifd_ops.mfilter = mfilter;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    p.ed.ed_802_filters = i802_mac_filter_alloc();
    (void)i802_filter_init(p.ed.ed_802_filters, mac, 1);
    d->ifd_kflags |= IFDK_DEV_802;
    if (drv_state) {
      p.ctx.drv_state = p.state.data();
      d->ifd_pfe = &p.ctx;
    }
    (void)ift_insert(&ifdevtable, d, index);
    ifd_add(d);
    return d;
  }
  static ether_port *of(ifd_t *d) { return reinterpret_cast<ether_port *>(d); }
  // Whether the port's filter list holds the address.
  static bool has(ifd_t *d, const uint8_t *mac) {
    return i802_filter_lookup(of(d)->ed.ed_802_filters, 48, mac) != nullptr;
  }
  // The ports go before the device tables they are in.
  void clear() {
    for (ether_port &p : ports_) {
      ifd_t *d = &p.ed.ed_ifd;
      d->ifd_pfe = nullptr;
      ifd_remove(d);
      ift_remove(&ifdevtable, d->ifd_index);
      i802_mac_filter_free(p.ed.ed_802_filters);
    }
    ports_.clear();
  }

 private:
  static int mfilter(ifd_t *d, void *arg) {
    ether_port *p = of(d);
    const auto *r = static_cast<const struct ifd_mfilter_req *>(arg);
    ether_port::call c{r->ifmf_op, {}};
    memcpy(c.mac.data(), r->ifmf_addr, 6);
    p->calls.push_back(c);
    if (r->ifmf_op == IFOP_ADD && p->refuse_after >= 0) {
      if (p->refuse_after == 0) return p->refuse_error;
      p->refuse_after--;
    }
    return 0;
  }
  std::deque<ether_port> ports_;
};

}  // namespace aetest
