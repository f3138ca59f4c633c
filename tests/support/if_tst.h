#pragma once
// A test device type, prefix "tst", that fills every device slot the
// interface layer calls (device change and delete, unit and family
// configuration, the engine's second unit stage, statistics, MAC
// statistics and databases, info for messages, circuits and paths), and a test
// family whose operations answer address requests and statistics. Every
// slot call is logged. Request builders hold a decoded message together
// with the request that points at it, as the routing socket hands them
// over; a bracket installs a control block as the current one.
//
// The suites start the interface layer once per process (start()) and
// clean up what they create, so that they hold on a shared layer.

#include <string>
#include <vector>

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"
#include "net/if_atm.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/if_var_calls.h"
#include "net/if_var_req.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"

#include "if_tst_rights.h"

namespace tst {

// The device record of the test type: the generic record first.
struct device {
  ifd_t ifd;
  // The ATM device record; its first byte is the kind byte read for
  // per-circuit statistics and paths.
  union {
    uint8_t atm_flags;
    struct aifd atm;
  };
};

// Results the slots return, settable per test: 0 by default, and -1 (not
// handled by the device) for the statistics slots.
struct results {
  int ifdconfig = 0;
  int iflconfig = 0;
  int pfe_iflconfig = 0;
  int iffconfig = 0;
  int ifarequest = 0;
  int stats = 0;
  int stat = -1;
  int macstat = -1;
  int macdb = -1;
  int clearmacdb = 0;
  int clearmacstats = 0;
  int dlcistats = 0;
  int dlciinfo = 0;
  int ifvpinfo = 0;
};
results &result();

// Every slot call in order: "slot op" (for example "ifdconfig 2").
std::vector<std::string> &calls();
int count(const std::string &call);

// Flags of every system-configuration change the layer recorded.
std::vector<int> &sysconf_changes();

// Ticks of every timeout the layer asked for.
std::vector<int> &timeouts();

// The add callback of the test type: builds a tst::device from the request.
int add(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
        ifd_t **out);

// Starts the interface layer (once) and registers the test type.
void start();
extern struct ifd_add_entry tst_entry;
extern const struct iff_procs tst_family_procs;
extern struct ifd_ops tst_ops;

// Switches this engine between master and backup for a scope.
struct backup_scope {
  int32_t saved;
  explicit backup_scope(bool backup = true);
  ~backup_scope();
};

// Makes a control block current for a scope, as the routing socket's
// request bracket does, and clears its request fields afterwards.
struct bracket {
  struct rtcb cb{};
  struct rtcb *prev;
  bracket(uint8_t type, uint8_t op);
  ~bracket();
};

// A device request: the decoded message and the request pointing at it.
struct dev_request {
  struct ifdev_msg msg{};
  struct ifdconfig_req req{};
  ifmedia_t media{};
  std::string name;
  std::vector<struct rts_msg_info *> infos;
  explicit dev_request(const std::string &n = "", uint16_t index = 0);
  int run(int op, ifd_t **out = nullptr);
};

struct unit_request {
  struct ifl_msg msg{};
  struct iflconfig_req req{};
  std::string name;
  unit_request(const std::string &dev, uint32_t unit, uint32_t index = 0);
  int run(int op, ifl_t **out = nullptr);
};

struct family_request {
  struct iffconfig_req req{};
  std::string name;
  uint32_t ifl_index = 0;
  uint16_t ifd_index = 0;
  uint32_t unit = 0;
  family_request(const std::string &dev, uint32_t unit, uint8_t af, uint16_t rtb = 0);
  int run(int op, iff_t **out = nullptr);
};

struct addr_request {
  struct ifaconfig_req req{};
  std::string name;
  addr_request(const std::string &dev, uint32_t unit, uint8_t af, uint16_t plen = 24);
  int run(int op, ifa_t **out = nullptr);
};

// Shortcuts that add through the requests and expect success.
ifd_t *add_device(const std::string &name, uint16_t index = 0);
// Adds the device as a daemon would, in the bracket of its request type,
// or, when its driver attached it already, brings it up by a change
// request: 0 or the request's error.
int add_or_bring_up(const std::string &name, uint16_t index, ifd_t **out = nullptr);
ifl_t *add_unit(ifd_t *ifd, uint32_t unit, uint32_t index = 0, uint32_t status = 0);
iff_t *add_family(ifl_t *ifl, uint8_t af, uint64_t flags = 0, uint16_t rtb = 0);
// Deletes a device with everything below it and frees the replication
// records, so that its indexes are free again.
void remove_device(ifd_t *ifd);

// Configures an internal device of a booted kernel through the requests a
// daemon would send: the device (a device its driver attached already is
// brought up by a change request instead), its unit 0 with the index, the
// TNP family and the TNP address. 0, or 100, 200, 300 or 400 plus the error of the
// device, unit, family or address step.
int configure_tnp_unit(const char *dev, uint32_t unit_index, uint32_t addr);
// The same for device index `dev_index` with the IPv4 family (MTU `mtu`, 0
// for the device's) and the address `local` (network order) of a
// `plen`-bit subnet.
int configure_inet_unit(const char *dev, uint16_t dev_index, uint32_t unit_index, uint32_t local, uint16_t plen,
                        uint32_t mtu);

}  // namespace tst
