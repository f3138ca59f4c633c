// The boot environment's part of a diskless boot: before the root is
// mounted, the interface that the diskless record names gets its IPv4
// address and mask, as a network loader leaves the interface it booted
// over. The record's interface request holds the name, then the address,
// the broadcast address and the mask, each a socket address; a record
// without a name leaves every interface as it is. The record's gateway is
// not used: routes come from the routing daemons, and the server is
// expected on the interface's own subnet.
//
// The interface is configured through the layer's own requests, in the
// order a daemon sends them: the device (attached by its driver) brought
// up, its unit 0, the IPv4 family and the address.

#include "boot_netif.h"

#include "idl/ifmsg_idl.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netinet/in.h"
#include "netrtsock/rtsock.h"
#include "nfsclient/nfsdiskless.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/socket.h"
#include "sys/systm.h"

extern struct nfsv3_diskless nfsv3_diskless;
extern struct nfs_diskless nfs_diskless;
extern int nfs_diskless_valid;

namespace {

constexpr size_t kNameRoom = NFS_IFRA_FAMILY - 1;  // the name before the address
constexpr size_t kAddrAt = kNameRoom, kMaskAt = kAddrAt + 32;

// The request's current control block, as the routing socket makes one
// current for each request it hands the layer: that of the interface
// daemon, which configures whole objects.
struct request_scope {
  struct rtcb cb = {};
  struct rtcb *prev;
  request_scope(uint8_t type, uint8_t op) : prev(current_rtcb) {
    cb.rtcb_rtsid = 1;
    cb.rtcb_slave_perms = 13;
    cb.rtcb_master_perms = 15;
    cb.rtcb_type = type;
    cb.rtcb_op = op;
    rts_set_current_rtcb(&cb);
  }
  ~request_scope() { rts_set_current_rtcb(prev); }
};

// The IPv4 address of a socket address in the request, in network order;
// false when it is not one.
bool inet_at(const uint8_t *req, size_t at, uint32_t *out) {
  if (req[at + 1] != AF_INET) return false;
  memcpy(out, req + at + 4, 4);
  return true;
}

int mask_length(uint32_t mask_net) {
  uint32_t m = ntohl(mask_net);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n)) != 0) n++;
  return (n < 32 ? m << n : 0) == 0 ? n : -1;
}

}  // namespace

int boot_netif_configure(const uint8_t *req, uint32_t unit_index) {
  char name[kNameRoom + 1] = {};
  memcpy(name, req, kNameRoom);
  if (name[0] == '\0') return 0;
  const auto namelen = static_cast<uint32_t>(strlen(name));
  uint32_t local = 0, mask = 0;
  if (!inet_at(req, kAddrAt, &local) || !inet_at(req, kMaskAt, &mask)) return EAFNOSUPPORT;
  const int plen = mask_length(mask);
  if (plen <= 0 || local == 0) return EINVAL;
  ifd_t *ifd = ifd_find(name, namelen);
  if (ifd == nullptr) return ENXIO;
  int error;
  {
    request_scope s(RTCB_TYPE_IFD, IFOP_CHANGE);
    ifmedia_t media = {};
    media.ifm_fpc_slot = IFM_FPC_NONE;
    struct ifdev_msg msg = {};
    msg.name = reinterpret_cast<uint8_t *>(name);
    msg.name_len = namelen + 1;
    struct ifdconfig_req r = {};
    r.idr_media = &media;
    r.idr_msg = &msg;
    r.idr_index = ifd->ifd_index;
    msg.index = ifd->ifd_index;
    ifd_t *got = nullptr;
    if ((error = ifd_request(IFOP_CHANGE, &r, &got)) != 0) return error;
  }
  {
    request_scope s(RTCB_TYPE_IFL, IFOP_ADD);
    struct ifl_msg msg = {};
    msg.ifd_name = reinterpret_cast<uint8_t *>(name);
    msg.ifd_name_len = namelen + 1;
    msg.ifl.idx = unit_index;
    struct iflconfig_req r = {};
    r.ilr_index = unit_index;
    r.ilr_msg = &msg;
    ifl_t *got = nullptr;
    if ((error = ifl_request(IFOP_ADD, &msg, &r, &got)) != 0) return error;
  }
  {
    request_scope s(RTCB_TYPE_IFF, IFOP_ADD);
    struct iffconfig_req r = {};
    r.ifr_af = AF_INET;
    iff_t *got = nullptr;
    if ((error = iff_request(IFOP_ADD, 0, 0, namelen, name, 0, 0, &r, &got, nullptr)) != 0) return error;
  }
  request_scope s(RTCB_TYPE_IFA, IFOP_ADD);
  uint32_t net = local & mask;
  struct ifaconfig_req r = {};
  r.iar_af = AF_INET;
  r.iar_plen = static_cast<uint16_t>(plen);
  r.iar_name = name;
  r.iar_namelen = static_cast<uint16_t>(namelen + 1);
  r.iar_items[0] = {static_cast<uint16_t>(plen), &net};
  r.iar_items[1] = {32, &local};
  ifa_t *got = nullptr;
  return ifa_request(IFOP_ADD, &r, &got);
}

namespace {

// Runs once the drivers have attached their devices and the protocols are
// up, before init mounts the root. A failure is printed; the root mount
// then reports what it cannot reach.
void configure_from_record(void *) {
  if (nfs_diskless_valid == 0) return;
  const uint8_t *req = nfs_diskless_valid == 1 ? nfs_diskless.myif.bytes : nfsv3_diskless.myif.bytes;
  if (int error = boot_netif_configure(req, kBootUnitIndex); error != 0)
    printf("diskless: interface %.*s not configured: %d\n", static_cast<int>(kNameRoom), req, error);
}
SYSINIT(boot_netif, SI_SUB_INT_CONFIG_HOOKS, SI_ORDER_ANY, configure_from_record, nullptr);

}  // namespace
