#include "if_tst.h"
#include "if_plain_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sys/callout.h"
#include "sys/errno.h"
#include "kernel_names.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"

namespace tst {

namespace {

std::vector<std::string> call_log;
results slot_results;

void log_call(const char *slot, int op) { call_log.push_back(std::string(slot) + " " + std::to_string(op)); }

int tst_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  log_call("ifdconfig", op);
  if (slot_results.ifdconfig != 0) return slot_results.ifdconfig;
  if (op == IFOP_DELETE) {
    ifd_detach(ifd);
    kern_free(ifd, M_IFDEVICE);
    return 0;
  }
  ifd->ifd_status = req->idr_status;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  return 0;
}

int tst_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  log_call("iflconfig", op);
  if (slot_results.iflconfig != 0) return slot_results.iflconfig;
  switch (op) {
    case IFOP_ADD: return plain_records::unit_add(ifd, req, out);
    case IFOP_CHANGE:
      ifl->ifl_status = req->ilr_status;
      ifl->ifl_snmp_index = req->ilr_snmp_index;
      return 0;
    case IFOP_DELETE: return plain_records::unit_delete(ifl, out);
    default: return 0;
  }
}

int tst_pfe_iflconfig(ifl_t *, int op, struct iflconfig_req *) {
  log_call("pfe_iflconfig", op);
  return slot_results.pfe_iflconfig;
}

int tst_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                  uint32_t) {
  log_call("iffconfig", op);
  if (slot_results.iffconfig != 0) return slot_results.iffconfig;
  uint64_t flags = static_cast<uint64_t>(req->ifr_flags[1]) << 32 | req->ifr_flags[0];
  switch (op) {
    case IFOP_ADD: return plain_records::family_add(ifl, req, &tst_family_procs, out);
    case IFOP_CHANGE:
      iff->iff_flags = flags;
      iff_change(iff);
      *out = iff;
      return 0;
    case IFOP_DELETE: return plain_records::family_delete(iff, out);
    default: return 0;
  }
}

int tst_stat(ifd_t *, int op, ifl_t *, int, void *) {
  log_call("stat", op);
  return slot_results.stat;
}
int tst_macstat(ifd_t *, int op, ifl_t *, int, void *) {
  log_call("macstat", op);
  return slot_results.macstat;
}
int tst_macdb(ifd_t *, int op, ifl_t *, int, void *) {
  log_call("macdb", op);
  return slot_results.macdb;
}
int tst_clearmacdb(ifd_t *, ifl_t *, uint32_t, uint32_t, uint8_t, int) {
  log_call("clearmacdb", 0);
  return slot_results.clearmacdb;
}
int tst_clearmacstats(ifd_t *, ifl_t *, int) {
  log_call("clearmacstats", 0);
  return slot_results.clearmacstats;
}
int tst_info(void *, void *) { return 0; }  // no kind-specific info
int tst_devinfo(ifd_t *d, void *b) { return tst_info(d, b); }
int tst_iflinfo(ifl_t *l, void *b) { return tst_info(l, b); }
int tst_iffinfo(int, iff_t *f, struct ifd_devinfo_buf *b, struct if_idx_obj *) { return tst_info(f, b); }
int tst_dlcistats(ifl_t *, int op, struct ifvc *, int) {
  log_call("dlcistats", op);
  return slot_results.dlcistats;
}
int tst_dlciinfo(void *, int, void *, ifl_t *, uint32_t *, int op, void *, void *) {
  log_call("dlciinfo", op);
  return slot_results.dlciinfo;
}
int tst_ifvpinfo(ifd_t *, struct ifvp **, void *, void *, int op, int, uint8_t *, uint32_t *, void *) {
  log_call("ifvpinfo", op);
  return slot_results.ifvpinfo;
}

int tst_ifarequest(iff_t *iff, int op, uint16_t, void *, uint16_t, void *, uint16_t, void *,
                   uint16_t, void *, uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  log_call("ifarequest", op);
  if (slot_results.ifarequest != 0) return slot_results.ifarequest;
  return plain_records::address_request(iff, op, plen, flags, out);
}

int tst_stats(iff_t *, int op, void *) {
  log_call("stats", op);
  return slot_results.stats;
}

}  // namespace

int add(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
            ifd_t **out) {
  log_call("add", op);
  auto *d = static_cast<device *>(kern_malloc(sizeof(device), M_IFDEVICE, M_WAITOK | M_ZERO));
  memcpy(d->ifd.ifd_name, name, namelen);
  d->ifd.ifd_index = req->idr_index;
  d->ifd.ifd_status = req->idr_status;
  d->ifd.ifd_snmp_index = req->idr_snmp_index;
  if (req->idr_media != nullptr) d->ifd.ifd_media = *req->idr_media;
  if (req->idr_parent != 0) {
    d->ifd.ifd_controller = ifd_lookup_index(req->idr_parent);
    d->ifd.ifd_level = static_cast<uint8_t>(d->ifd.ifd_controller->ifd_level + 1);
  }
  d->ifd.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&d->atm_flags);
  d->ifd.ifd_ops = tst_ops;
  if (int e = ifd_attach(&d->ifd); e != 0) {
    kern_free(d, M_IFDEVICE);
    return e;
  }
  *out = &d->ifd;
  return 0;
}

struct ifd_ops tst_ops = [] {
  struct ifd_ops o{};
  o.ifdconfig = tst_ifdconfig;
  o.stat = tst_stat;
  o.macstat = tst_macstat;
  o.macdb = tst_macdb;
  o.clearmacdb = tst_clearmacdb;
  o.clearmacstats = tst_clearmacstats;
  o.devinfo = tst_devinfo;
  o.iflinfo = tst_iflinfo;
  o.iffinfo = tst_iffinfo;
  o.dlcistats = tst_dlcistats;
  o.dlciinfo = tst_dlciinfo;
  o.ifvpinfo = tst_ifvpinfo;
  o.iflconfig = tst_iflconfig;
  o.pfe_iflconfig = tst_pfe_iflconfig;
  o.iffconfig = tst_iffconfig;
  return o;
}();

const struct iff_procs tst_family_procs = [] {
  struct iff_procs p{};
  p.ifarequest = tst_ifarequest;
  p.stats = tst_stats;
  return p;
}();

struct ifd_add_entry tst_entry = [] {
  struct ifd_add_entry e{};
  strcpy(e.iae_name, "tst");
  e.iae_add = add;
  return e;
}();

namespace {
std::vector<int> timeout_ticks;
}
std::vector<int> &timeouts() { return timeout_ticks; }

results &result() { return slot_results; }
std::vector<std::string> &calls() { return call_log; }
int count(const std::string &call) {
  int n = 0;
  for (const auto &c : call_log) n += c == call;
  return n;
}

void start() {
  static bool started;
  if (started) return;
  started = true;
  // The replication queue with the interface kinds, as start-up makes it.
  if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
  if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
  if (iflocal_ch_tbl == nullptr) ifinit(nullptr);  // unless the IPv4 start made it
  ifd_add_register(&tst_entry);
}

backup_scope::backup_scope(bool backup) : saved(qrv_cap_p->replica) {
  qrv_cap_p->replica = backup ? 1 : 0;
}
backup_scope::~backup_scope() { qrv_cap_p->replica = saved; }

bracket::bracket(uint8_t type, uint8_t op) : prev(current_rtcb) {
  cb.rtcb_rtsid = 3;
  cb.rtcb_slave_perms = 13;
  cb.rtcb_master_perms = 15;
  cb.rtcb_type = type;
  cb.rtcb_op = op;
  rts_set_current_rtcb(&cb);
}
bracket::~bracket() {
  cb.rtcb_type = cb.rtcb_op = cb.rtcb_addi_valid = 0;
  cb.rtcb_addi = nullptr;
  cb.rtcb_pfestati = nullptr;
  rts_set_current_rtcb(prev);
}

dev_request::dev_request(const std::string &n, uint16_t index) : name(n) {
  media.ifm_fpc_slot = IFM_FPC_NONE;
  req.idr_media = &media;
  req.idr_msg = &msg;
  msg.index = index;
  req.idr_index = index;
  if (!name.empty()) {
    msg.name = reinterpret_cast<uint8_t *>(name.data());
    msg.name_len = static_cast<uint32_t>(name.size() + 1);
  }
}

int dev_request::run(int op, ifd_t **out) {
  msg.hdr.info = infos.empty() ? nullptr : infos.data();
  msg.hdr.info_count = static_cast<uint32_t>(infos.size());
  ifd_t *got = nullptr;
  int e = ifd_request(op, &req, &got);
  if (out != nullptr) *out = got;
  return e;
}

unit_request::unit_request(const std::string &dev, uint32_t unit, uint32_t index) : name(dev) {
  req.ilr_subunit = unit;
  req.ilr_index = index;
  req.ilr_msg = &msg;
  msg.unit = unit;
  msg.ifl.idx = index;
  if (!name.empty()) {
    msg.ifd_name = reinterpret_cast<uint8_t *>(name.data());
    msg.ifd_name_len = static_cast<uint32_t>(name.size() + 1);
  }
}

int unit_request::run(int op, ifl_t **out) {
  ifl_t *got = nullptr;
  int e = ifl_request(op, &msg, &req, &got);
  if (out != nullptr) *out = got;
  return e;
}

family_request::family_request(const std::string &dev, uint32_t u, uint8_t af, uint16_t rtb)
    : name(dev), unit(u) {
  req.ifr_af = af;
  req.ifr_rtb_id = rtb;
}

int family_request::run(int op, iff_t **out) {
  iff_t *got = nullptr;
  int e = iff_request(op, ifl_index, ifd_index, static_cast<unsigned>(name.size()), name.c_str(),
                      unit, 0, &req, &got, nullptr);
  if (out != nullptr) *out = got;
  return e;
}

addr_request::addr_request(const std::string &dev, uint32_t unit, uint8_t af, uint16_t plen)
    : name(dev) {
  req.iar_subunit = unit;
  req.iar_af = af;
  req.iar_plen = plen;
  req.iar_name = name.c_str();
  req.iar_namelen = static_cast<uint16_t>(name.size() + 1);
}

int addr_request::run(int op, ifa_t **out) {
  ifa_t *got = nullptr;
  int e = ifa_request(op, &req, &got);
  if (out != nullptr) *out = got;
  return e;
}

int add_or_bring_up(const std::string &name, uint16_t index, ifd_t **out) {
  if (ifd_t *ifd = ifd_find(name.c_str(), static_cast<unsigned>(name.size()))) {
    bracket b(RTCB_TYPE_IFD, IFOP_CHANGE);
    dev_request up(name);
    up.req.idr_status = 0;
    if (out != nullptr) *out = ifd;
    return up.run(IFOP_CHANGE);
  }
  bracket b(RTCB_TYPE_IFD, IFOP_ADD);
  return dev_request(name, index).run(IFOP_ADD, out);
}

ifd_t *add_device(const std::string &name, uint16_t index) {
  dev_request r(name, index);
  ifd_t *ifd = nullptr;
  EXPECT_EQ(r.run(IFOP_ADD, &ifd), 0) << name;
  return ifd;
}

ifl_t *add_unit(ifd_t *ifd, uint32_t unit, uint32_t index, uint32_t status) {
  unit_request r(ifd->ifd_name, unit, index);
  r.req.ilr_status = status;
  ifl_t *ifl = nullptr;
  EXPECT_EQ(r.run(IFOP_ADD, &ifl), 0) << ifd->ifd_name << "." << unit;
  return ifl;
}

iff_t *add_family(ifl_t *ifl, uint8_t af, uint64_t flags, uint16_t rtb) {
  family_request r(ifl->ifl_dev->ifd_name, ifl->ifl_subunit, af, rtb);
  r.req.ifr_flags[0] = static_cast<uint32_t>(flags);
  r.req.ifr_flags[1] = static_cast<uint32_t>(flags >> 32);
  iff_t *iff = nullptr;
  EXPECT_EQ(r.run(IFOP_ADD, &iff), 0);
  return iff;
}

void remove_device(ifd_t *ifd) {
  std::string name = ifd->ifd_name;
  while (ifl_t *ifl = ifl_findnext(ifd, nullptr)) {
    while (iff_t *iff = ifl->ifl_iffs) {
      while (iff->iff_addrs != nullptr) {
        addr_request a(name, ifl->ifl_subunit, iff->iff_af);
        ASSERT_EQ(a.run(IFOP_DELETE), 0);
      }
      family_request f(name, ifl->ifl_subunit, iff->iff_af);
      ASSERT_EQ(f.run(IFOP_DELETE), 0);
    }
    unit_request u(name, ifl->ifl_subunit);
    ASSERT_EQ(u.run(IFOP_DELETE), 0);
  }
  dev_request d(name);
  ASSERT_EQ(d.run(IFOP_DELETE), 0);
}


namespace {

// Device, unit 0, family and one address, each step in the bracket of its
// request type; the address items are the destination and the local one.
int configure_unit(const char *dev, uint16_t dev_index, uint32_t unit_index, uint8_t af, uint32_t mtu, uint16_t plen, ifa_item dest,
                   ifa_item local) {
  int e;
  if ((e = add_or_bring_up(dev, dev_index)) != 0) return 100 + e;
  {
    bracket b(RTCB_TYPE_IFL, IFOP_ADD);
    if ((e = unit_request(dev, 0, unit_index).run(IFOP_ADD)) != 0) return 200 + e;
  }
  {
    bracket b(RTCB_TYPE_IFF, IFOP_ADD);
    family_request f(dev, 0, af);
    f.req.ifr_mtu = mtu;
    if ((e = f.run(IFOP_ADD)) != 0) return 300 + e;
  }
  bracket b(RTCB_TYPE_IFA, IFOP_ADD);
  addr_request a(dev, 0, af, plen);
  a.req.iar_items[0] = dest;
  a.req.iar_items[1] = local;
  if ((e = a.run(IFOP_ADD)) != 0) return 400 + e;
  return 0;
}

}  // namespace

int configure_tnp_unit(const char *dev, uint32_t unit_index, uint32_t addr) {
  uint32_t net = __builtin_bswap32(addr);
  return configure_unit(dev, 1, unit_index, AF_TNP, 0, 32, {}, {32, &net});
}

int configure_inet_unit(const char *dev, uint16_t dev_index, uint32_t unit_index, uint32_t local, uint16_t plen,
                        uint32_t mtu) {
  uint32_t mask = plen == 0 ? 0 : __builtin_bswap32(~0u << (32 - plen));
  uint32_t net = local & mask;
  return configure_unit(dev, dev_index, unit_index, AF_INET, mtu, plen, {plen, &net}, {32, &local});
}

}  // namespace tst

// System-configuration changes the layer records (transit routing engine).
namespace tst {
namespace {
std::vector<int> sysconf_flags;
}
std::vector<int> &sysconf_changes() { return sysconf_flags; }
}  // namespace tst
extern "C" void __real_rts_sysconf_ifstate_change(int flags);
extern "C" void __wrap_rts_sysconf_ifstate_change(int flags) {
  tst::sysconf_changes().push_back(flags);
  __real_rts_sysconf_ifstate_change(flags);
}

// The interface timer reschedules itself; the suites record each request
// and run the timer by hand.
extern "C" struct callout_handle __wrap_timeout(timeout_t *, void *, int ticks) {
  tst::timeouts().push_back(ticks);
  return {nullptr};
}

extern "C" {
int (*if_tst_refuse)(struct rtcb *, int, int, void *, int);
int if_tst_read_mode;

int __wrap_rts_rtcb_op_ok(struct rtcb *rtcb, int priv, int op) {
  if (rtcb == nullptr) return 1;
  return if_tst_refuse != nullptr && if_tst_refuse(rtcb, priv, op, nullptr, -1) ? 0 : 1;
}
int __wrap_rts_filter_sync(struct rtcb *rtcb, void *obj, int type) {
  if (rtcb == nullptr || if_tst_refuse == nullptr) return 1;
  return if_tst_refuse(rtcb, 0, -1, obj, type) ? 0 : 1;
}
int __wrap_rts_rtcb_sync_op_ok(struct rtcb *rtcb, int priv, int op, void *obj, int type) {
  if (rtcb == nullptr) return 1;
  return if_tst_refuse != nullptr && if_tst_refuse(rtcb, priv, op, obj, type) ? 0 : 1;
}
int __wrap_rts_rtcb_read_mode(const struct rtcb *rtcb) { return rtcb != nullptr && if_tst_read_mode; }
}
