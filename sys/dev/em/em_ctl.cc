// A PRO/1000 port's management surface: the control device /dev/emN with
// configuration and register access, MAC reset and the diagnostic mode,
// and the per-device sysctl nodes for interrupt moderation, debug
// information and statistics.

#include "dev/em/if_emvar.h"

#include "dev/em/em_port_rules.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Gives user programs a control device and sysctl nodes for one port. em_make_control_device ties
// the port to its device node, and em_ioctl follows that link back, locks the port and serves the
// request itself or hands it to the diagnostics. The sysctl nodes print debug information and
// counters or change interrupt delays. This flag has em_local_timer print the counters every
// second for a running port.
int em_display_debug_stats;

namespace {

constexpr unsigned long kMacReset = 0x20007A09, kDiagsOn = 0x20007A0D, kDiagsOff = 0x20007A0E;
// The register window every PRO/1000 decodes, for a port record that has
// no mapped resource to ask.
constexpr uint32_t kWindowSize = 0x20000;

// The size bounds the register offsets that em_ioctl accepts. It comes from the mapped resource
// when there is one.
uint32_t window_size(em_adapter *a) {
  return a->res_memory != nullptr ? rman_get_size(a->res_memory) : kWindowSize;
}

// The port mutex is held from the guard to the return, so a register access or reset here cannot
// overlap the interrupt handler, the timer or a restart. Requests not handled here go on to
// fxp_diag_ioctl.
int em_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *td) {
  if (td == nullptr || dev == nullptr) return EINVAL;
  auto *a = static_cast<em_adapter *>(dev->si_drv1);
  // si_drv1 is filled in after make_dev has created the node, so an early open can still find it
  // null.
  if (a == nullptr) return EINVAL;
  mtx_guard g(&a->mtx);
  // Refuses requests while the hardware is not marked initialised, before any register is touched.
  if (!a->hw_initialized) return ENXIO;
  auto *r = reinterpret_cast<em_reg_access *>(data);
  switch (cmd) {
    case EM_IOC_CFG_READ:
    case EM_IOC_CFG_WRITE:
      if (a->dev == nullptr) return ENXIO;
      // The offset comes from the caller. em_ctl_offset_check judges it by command and window
      // size, and it has to pass before the configuration space is read or written.
      if (em_ctl_offset_check(cmd, r->offset, window_size(a)) != 0) return EINVAL;
      if (cmd == EM_IOC_CFG_READ)
        r->value = pci_read_config(a->dev, static_cast<int>(r->offset), 4);
      else
        pci_write_config(a->dev, static_cast<int>(r->offset), r->value, 4);
      return 0;
    case EM_IOC_REG_READ:
    case EM_IOC_REG_WRITE:
    case EM_IOC_EXT_READ:
    case EM_IOC_EXT_WRITE:
      // Plain and extended register requests share this path; the command tells the check which of
      // them it is judging.
      if (em_ctl_offset_check(cmd, r->offset, window_size(a)) != 0) return EINVAL;
      if (cmd == EM_IOC_REG_READ || cmd == EM_IOC_EXT_READ)
        r->value = em_read_reg(&a->hw, r->offset);
      else
        em_write_reg(&a->hw, r->offset, r->value);
      return 0;
    case kMacReset:
      // Mode 3 is the diagnostic mode that em_devoutput and em_intr also test for; a reset is
      // refused while it is on.
      if (em_is_mode(a, 3)) return EBUSY;
      return em_reset_hw(&a->hw) != 0 ? ENXIO : 0;
    case kDiagsOn:
      // One flag for the whole driver, not for this port: while it is set, em_devoutput drops
      // packets on all ports with EBUSY.
      em_in_diags = 1;
      return 0;
    case kDiagsOff:
      em_in_diags = 0;
      return 0;
    default: {
      int e = fxp_diag_ioctl(a, &a->diag, &em_diag_callbacks, cmd, data);
      // ENOTTY from the diagnostics means an unknown command, and callers of this device see it as
      // EOPNOTSUPP. Other results pass through unchanged.
      return e == ENOTTY ? EOPNOTSUPP : e;
    }
  }
}

struct cdevsw em_cdevsw = {
    .d_version = D_VERSION,
    .d_name = "em",
    .d_ioctl = em_ioctl,
};

// "debug_info" and "stats": read as -1; writing 1 prints.
int print_node(SYSCTL_HANDLER_ARGS, void (*print)(em_adapter *)) {
  // sysctl_handle_int sends this value out and, on a write, replaces it with the new one. Values
  // other than 1 are accepted and do nothing.
  int result = -1;
  int error = sysctl_handle_int(oidp, &result, 0, req);
  // A null newptr means a plain read, so nothing is printed for it.
  if (error != 0 || req->newptr == nullptr) return error;
  if (result == 1) print(static_cast<em_adapter *>(arg1));
  return 0;
}

int em_sysctl_debug_info(SYSCTL_HANDLER_ARGS) { return print_node(oidp, arg1, arg2, req, em_print_debug_info); }
int em_sysctl_stats(SYSCTL_HANDLER_ARGS) { return print_node(oidp, arg1, arg2, req, em_print_hw_stats); }

// Works on a copy of the stored delay, so a failed transfer or a value out of range leaves the
// setting alone. A value of 0 is allowed, as is EM_INT_DELAY_MAX_USECS itself.
int em_sysctl_int_delay(SYSCTL_HANDLER_ARGS) {
  auto *info = static_cast<em_int_delay_info *>(arg1);
  int usecs = info->value;
  int error = sysctl_handle_int(oidp, &usecs, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (usecs < 0 || usecs > EM_INT_DELAY_MAX_USECS) return EINVAL;
  em_adapter *a = info->adapter;
  // Taken after the copy from user space, so the mutex is held only for the update.
  mtx_guard g(&a->mtx);
  info->value = usecs;
  // txd_cmd holds the command bits that em_encap puts into each transmit descriptor. It is passed
  // along so that a change of delay can affect later packets as well as the register.
  return em_set_int_delay(&a->hw, static_cast<uint32_t>(info->offset), usecs, &a->txd_cmd);
}

// The node keeps the info pointer, so the record must live as long as the sysctl tree; the callers
// pass members of the adapter. The handler relies on the adapter and offset in it being filled in.
void em_add_int_delay_sysctl(em_adapter *a, const char *name, const char *description, em_int_delay_info *info) {
  device_t dev = a->dev;
  SYSCTL_ADD_PROC(device_get_sysctl_ctx(dev), SYSCTL_CHILDREN(device_get_sysctl_tree(dev)), OID_AUTO, name,
                  CTLTYPE_INT | CTLFLAG_RW, info, 0, em_sysctl_int_delay, "I", description);
}

}  // namespace

extern "C" struct cdev *em_make_control_device(struct em_adapter *adapter) {
  // Mode 0640 with owner and group 0: root may read and write, the group may only read. em_detach
  // destroys the node.
  struct cdev *c = make_dev(&em_cdevsw, adapter->unit, 0, 0, 0640, "em%d", adapter->unit);
  if (c != nullptr) c->si_drv1 = adapter;
  return c;
}

extern "C" void em_add_device_sysctls(struct em_adapter *adapter) {
  device_t dev = adapter->dev;
  // Without a sysctl tree the nodes are left out and the attach goes on.
  if (device_get_sysctl_tree(dev) == nullptr) return;
  sysctl_ctx_list *ctx = device_get_sysctl_ctx(dev);
  struct sysctl_oid_list *kids = SYSCTL_CHILDREN(device_get_sysctl_tree(dev));
  SYSCTL_ADD_PROC(ctx, kids, OID_AUTO, "debug_info", CTLTYPE_INT | CTLFLAG_RW, adapter, 0, em_sysctl_debug_info, "I",
                  "Debug Information");
  SYSCTL_ADD_PROC(ctx, kids, OID_AUTO, "stats", CTLTYPE_INT | CTLFLAG_RW, adapter, 0, em_sysctl_stats, "I",
                  "Statistics");
}

extern "C" void em_add_int_delay_sysctls(struct em_adapter *adapter) {
  if (device_get_sysctl_tree(adapter->dev) == nullptr) return;
  em_add_int_delay_sysctl(adapter, "rx_int_delay", "receive interrupt delay in usecs", &adapter->rx_int_delay);
  em_add_int_delay_sysctl(adapter, "tx_int_delay", "transmit interrupt delay in usecs", &adapter->tx_int_delay);
  // The two absolute limits are offered from the 82540 on, so mac_type must be known before this
  // call.
  if (adapter->hw.mac_type >= em_82540) {
    em_add_int_delay_sysctl(adapter, "rx_abs_int_delay", "receive interrupt delay limit in usecs",
                            &adapter->rx_abs_int_delay);
    em_add_int_delay_sysctl(adapter, "tx_abs_int_delay", "transmit interrupt delay limit in usecs",
                            &adapter->tx_abs_int_delay);
  }
}

// Reads the registers at the moment of the call, whereas em_print_hw_stats prints counters
// gathered earlier.
extern "C" void em_print_debug_info(struct em_adapter *a) {
  em_hw *hw = &a->hw;
  const int u = a->unit;
  printf("em%d: Adapter hardware address = %p \n", u, static_cast<void *>(hw->hw_addr));
  printf("em%d: CTRL = 0x%x RCTL = 0x%x \n", u, em_read_reg(hw, EM_CTRL), em_read_reg(hw, EM_RCTL));
  // The upper half is the transmit share and the lower half the receive share, in kilobytes:
  // 0x00100030 prints as Tx=16k Rx=48k.
  const uint32_t pba = em_read_reg(hw, EM_PBA);
  printf("em%d: Packet buffer = Tx=%dk Rx=%dk \n", u, static_cast<int>(pba >> 16), static_cast<int>(pba & 0xFFFF));
  printf("em%d: Flow control watermarks high = %d low = %d\n", u, hw->fc_high_water, hw->fc_low_water);
  // TIDV and RDTR go through em_reg_off, which gives the offset for this chip; the absolute delay
  // registers are read at their plain offsets.
  printf("em%d: tx_int_delay = %d, tx_abs_int_delay = %d\n", u, em_read_reg(hw, em_reg_off(hw, EM_TIDV)),
         em_read_reg(hw, EM_TADV));
  printf("em%d: rx_int_delay = %d, rx_abs_int_delay = %d\n", u, em_read_reg(hw, em_reg_off(hw, EM_RDTR)),
         em_read_reg(hw, EM_RADV));
  printf("em%d: fifo workaround = %lld, fifo_reset_count = %lld\n", u,
         static_cast<long long>(a->tx_fifo.wrk_around), static_cast<long long>(a->tx_fifo.reset_cnt));
  // Head and tail are equal when the controller has no descriptors left to work on.
  printf("em%d: hw tdh = %d, hw tdt = %d\n", u, em_read_reg(hw, EM_TDH), em_read_reg(hw, EM_TDT));
  printf("em%d: Num Tx descriptors avail = %d\n", u, a->num_tx_desc_avail);
  printf("em%d: Tx Descriptors not avail1 = %ld\n", u, static_cast<long>(a->no_tx_desc_avail1));
  printf("em%d: Tx Descriptors not avail2 = %ld\n", u, static_cast<long>(a->no_tx_desc_avail2));
  printf("em%d: Std mbuf failed = %ld\n", u, static_cast<long>(a->mbuf_alloc_failed));
  printf("em%d: Std mbuf cluster failed = %ld\n", u, static_cast<long>(a->mbuf_cluster_failed));
  printf("em%d: Driver dropped packets = %ld\n", u, static_cast<long>(a->dropped_pkts));
}

// Prints the totals kept in the adapter without reading the controller, so they are as old as the
// last em_update_stats_counters call.
extern "C" void em_print_hw_stats(struct em_adapter *a) {
  const em_hw_stats &s = a->stats;
  const int u = a->unit;
  // Each format must take exactly the unit and one long long, since the loop below passes just
  // those two.
  const struct {
    const char *format;
    uint64_t value;
  } lines[] = {
      {"em%d: Excessive collisions = %lld\n", s.ecol},     {"em%d: Symbol errors = %lld\n", s.symerrs},
      {"em%d: Sequence errors = %lld\n", s.sec},           {"em%d: Defer count = %lld\n", s.dc},
      {"em%d: Missed Packets = %lld\n", s.mpc},            {"em%d: Receive No Buffers = %lld\n", s.rnbc},
      {"em%d: Receive length errors = %lld\n", s.rlec},    {"em%d: Receive errors = %lld\n", s.rxerrc},
      {"em%d: Crc errors = %lld\n", s.crcerrs},            {"em%d: Alignment errors = %lld\n", s.algnerrc},
      {"em%d: Carrier extension errors = %lld\n", s.cexterr},
  };
  for (const auto &l : lines) printf(l.format, u, static_cast<long long>(l.value));
  printf("em%d: RX overruns = %ld\n", u, static_cast<long>(a->rx_overruns));
  printf("em%d: watchdog timeouts = %ld\n", u, static_cast<long>(a->watchdog_events));
  // A second table, so that the two software counters print between the error counts and the flow
  // control counts.
  const struct {
    const char *format;
    uint64_t value;
  } more[] = {
      {"em%d: XON Rcvd = %lld\n", s.xonrxc},   {"em%d: XON Xmtd = %lld\n", s.xontxc},
      {"em%d: XOFF Rcvd = %lld\n", s.xoffrxc}, {"em%d: XOFF Xmtd = %lld\n", s.xofftxc},
      {"em%d: Good Packets Rcvd = %lld\n", s.gprc}, {"em%d: Good Packets Xmtd = %lld\n", s.gptc},
  };
  for (const auto &l : more) printf(l.format, u, static_cast<long long>(l.value));
}
