// The demultiplexing driver. A demux unit rides on a unit of another
// device: its channel and rewrite come from that device, its output goes
// out through it, and the prefix sets that pick its packets are kept here
// and sent to the forwarding engines whenever the unit is.

#include "netpfe/if_pfe_demux.h"

#include "idl/ifopt_demux_idl.h"
#include "idl/rts_idl.h"
#include "net/if_demux.h"
#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/raw_if.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kChannelisedPorts[] = {77, 82, 84, 88, 89, 99};
constexpr uint32_t kIflChangeDemux = 16;
constexpr uint16_t kMtu = 1500;

// The record behind a demux unit's driver_config: the frame's view of
// the rewrite, then the driver's own record.
struct unit_config {
  struct if_pfe_driver_config dc;
  struct if_pfe_demux_config rec;
};

constexpr struct if_pfe_card_ifdstat_kind kDemuxStat = {.name = "if_pfe_demux_ifdstat", .timed_out = "", .held = 1};

bool backup() { return if_re_is_backup(); }
uint32_t trace_flags(const ifd_t *ifd) { return ifd != nullptr && ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0; }
const char *name_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "ERROR"; }

bool channelised(const ifd_t *ifd) {
  for (uint16_t p : kChannelisedPorts)
    if (ifd->ifd_porttype == p) return true;
  return false;
}

const struct unit_config *config_of(const ifl_t *ifl) {
  if (ifl->ifl_pfe == nullptr || ifl->ifl_pfe->driver_config == nullptr) return nullptr;
  return reinterpret_cast<const struct unit_config *>(ifl->ifl_pfe->driver_config);
}

// A unit holds a channel from its first configuration to its delete; an
// Ethernet underlying device gives channel 0, so the record shows it too.
bool has_channel(const ifl_t *ifl) { return ifl->ifl_channel != 0 || config_of(ifl) != nullptr; }

void release_config(ifl_t *ifl) {
  if (const struct unit_config *c = config_of(ifl); c != nullptr) free(const_cast<struct unit_config *>(c), M_IFLOGICAL);
  ifl->ifl_pfe->driver_config = nullptr;
}

int linfo_slot(ifl_t *ifl, void *buf) {
  return if_pfe_demux_linfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}

void install_ops(ifd_t *ifd) {
  struct ifd_ops &o = ifd->ifd_ops;
  o.ifdconfig = if_pfe_demux_ifdconfig;
  o.getrewrite = if_pfe_demux_getrewrite;
  o.iflconfig = demux_iflconfig;
  o.pfe_iflconfig = if_pfe_demux_iflconfig;
  o.iflpointchange = if_pfe_demux_iflpointchange;
  o.iffconfig = demux_iffconfig;
  o.iffpointchange = if_pfe_demux_iffpointchange;
  o.devinfo = if_pfe_demux_devinfo;
  o.iflinfo = linfo_slot;
  o.iffinfo = demux_iffinfo;
  o.output = if_pfe_demux_output;
  o.stat = if_pfe_demux_stat;
  o.input = demux_input;
  o.iflupdate = reinterpret_cast<void *>(if_pfe_demux_iflupdate);
  o.ifdupdate = nullptr;
}

void release_device(ifd_t *ifd) {
  if_pfe_ifd_context_free(ifd);
  free(ifd, M_IFDEVICE);
}

// Whether a kept copy of a prefix set differs from the record's: the
// first word (operation and count) first, then the whole block.
template <typename Set>
bool differs(const Set *kept, const Set &rec) {
  if (memcmp(kept, &rec, 4) != 0) return true;
  return memcmp(kept, &rec, sizeof rec) != 0;
}

// One family's set of the options: a first copy when the record has
// prefixes, an update of an existing copy that differs. 0 or ENOMEM;
// *changes counts what changed.
template <typename Set>
int take_set(Set **kept, const Set &rec, int *changes) {
  if (*kept == nullptr) {
    if (rec.count == 0) return 0;
    *kept = static_cast<Set *>(malloc(sizeof(Set), M_IFDEVICE, M_NOWAIT | M_ZERO));
    if (*kept == nullptr) return ENOMEM;
    **kept = rec;
    ++*changes;
    return 0;
  }
  if (differs(*kept, rec)) {
    **kept = rec;
    ++*changes;
  }
  return 0;
}

// The 296-byte prefix message of one family, filled and sent.
template <typename Set>
int send_set(ifl_t *ifl, const Set &set, uint8_t family, uint32_t addr_len, struct pfe_peer *peer,
             const char *fn) {
  ifd_t *ifd = ifl->ifl_dev;
  if (trace_flags(ifd) & IF_PFE_TRACE_DEBUG)
    kern_log(LOG_DEBUG, "%s: ifl index %d pfx count %d\n", fn, ifl->ifl_index, set.count);
  if (!peer_need_send(peer, 3, IF_PFE_DEMUX_SET_SUBTYPE, 255, 0, 0)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, 3, IF_PFE_DEMUX_SET_SUBTYPE, IF_PFE_DEMUX_SET_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, IF_PFE_DEMUX_SET_LEN);
  const uint32_t index = htonl(ifl->ifl_index);
  memcpy(b, &index, 4);
  b[4] = set.flags == 1 ? 1 : 2;
  b[5] = family;
  b[6] = static_cast<uint8_t>(set.count);
  const uint32_t n = set.count < IF_PFE_DEMUX_PREFIXES ? set.count : IF_PFE_DEMUX_PREFIXES;
  for (uint32_t i = 0; i < n; i++) {
    const uint16_t plen = htons(set.prefixes[i].plen);
    memcpy(b + 8 + 2 * i, &plen, 2);
    memcpy(b + 40 + 16 * i, &set.prefixes[i].addr, addr_len);
    if (family == 2) {
      const uint8_t *a = b + 40 + 16 * i;
      kern_log(LOG_DEBUG, "%s: adding inet prefix, iflindex %d, %d.%d.%d.%d/%d\n", fn, ifl->ifl_index, a[0], a[1],
               a[2], a[3], set.prefixes[i].plen);
    }
  }
  return peer_send(peer, b);
}

// A set whose count exceeds its 16 slots cannot be sent as it stands.
template <typename Set>
bool set_fits(const Set &set) {
  return set.count <= IF_PFE_DEMUX_PREFIXES;
}

// The walks of the point changes: the fields lowest bit first, the flags
// field visiting each flag lowest first; flag 1 takes bit 0 of the
// requested flags as it is.
template <typename FlagFn, typename FieldFn>
int walk_fields(uint32_t fields, uint64_t flags, FlagFn flag, FieldFn field, uint32_t *bits) {
  for (; fields != 0; fields &= fields - 1) {
    const uint32_t f = fields & -fields;
    if (f != 0x1) {
      if (int e = field(f, bits); e != 0) return e;
      continue;
    }
    for (uint64_t rest = flags; rest != 0; rest &= rest - 1)
      if (int e = flag(rest & -rest, bits); e != 0) return e;
  }
  return 0;
}

}  // namespace

extern "C" {

const struct if_pfe_driver if_pfe_demux_driver = {if_pfe_demux_ifdconfig_tlv, if_pfe_demux_ifdstat_ipc,
                                                  if_pfe_demux_iflstat_ipc};

struct ifd_add_entry ifd_add_if_pfe_demux = {{}, "demux", if_pfe_demux_ifd_add};

void if_pfe_demux_attach(void) {
  ifd_add_register(&ifd_add_if_pfe_demux);
  (void)if_pfe_msg_register(if_pfe_demux_msg_block);
}

int if_pfe_demux_modevent(struct module *, int event, void *) {
  switch (event) {
    case MOD_LOAD:
      if_pfe_demux_attach();
      return 0;
    case MOD_UNLOAD:
      printf("if_pfe_demux module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

// ---- devices ----

int if_pfe_demux_ifd_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  if (req == nullptr || req->idr_media == nullptr) return EINVAL;
  ifmedia_t *m = req->idr_media;
  if (m->ifm_fpc_slot != IF_PFE_DEMUX_NIC) {
    kern_log(LOG_CRIT, "if_pfe_demux: Add attempted with bad nic %d/n", m->ifm_fpc_slot);
    return EINVAL;
  }
  if (m->ifm_pic != 0) {
    kern_log(LOG_CRIT, "if_pfe_demux: Add attempted with bad pic %d/n", m->ifm_pic);
    return EINVAL;
  }
  if (m->ifm_porttype != IF_PFE_DEMUX_PORTTYPE) {
    kern_log(LOG_CRIT, "if_pfe_demux: Add attempted with unknown port type\n");
    return EINVAL;
  }

  // Step 1: the device and its context. The frame releases the context
  // on its own at the device delete, so it is an allocation of its own.
  auto *ifd = static_cast<ifd_t *>(malloc(sizeof(ifd_t), M_IFDEVICE, M_NOWAIT | M_ZERO));
  if (ifd == nullptr) return ENOMEM;
  auto *ctx = static_cast<struct if_pfe_ifd_context *>(
      malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (ctx == nullptr) {
    free(ifd, M_IFDEVICE);
    return ENOMEM;
  }
  ifd->ifd_pfe = ctx;
  ctx->driver = &if_pfe_demux_driver;
  ctx->tlv_stat_size = IF_PFE_DEMUX_TLV_STAT_SIZE;
  ctx->cookie_len = 1;

  // Step 2: the device's fields; the request's media record gets the link
  // type and MTU the configuration change reads.
  m->ifd_link = 2;
  if (m->ifm_words[1] == 0) m->ifm_words[1] = kMtu;
  ifd->ifd_media = *m;
  ifd->ifd_kind = m->ifm_porttype;
  ifd->ifd_hwcode = m->ifm_media_pic;
  ifd->ifd_status = backup() ? req->idr_status : IFDS_P2P;
  ifd->ifd_media.ifm_media_link[0] = 0;
  ifd->ifd_media_type = 1;
  ifd->ifd_media.ifm_class = 2;
  ifd->ifd_media.ifm_byte0 = 1;
  ifd->ifd_mtu = kMtu;
  ifd->ifd_flags = IFDF_PRESENT | IFDF_RUNNING;
  ifd->ifd_snmp_index = req->idr_snmp_index;
  ifd->ifd_index = req->idr_index;
  install_ops(ifd);
  strncpy(ifd->ifd_name, name, namelen < IFD_NAMELEN ? namelen : IFD_NAMELEN);

  // Step 3: queue statistics, attach, and the configuration the request
  // carries. A device whose PIC gives it no queues keeps no queue blocks.
  if (if_pfe_ifd_nqueues(ifd) != 0 && ifd_q_stats_alloc(ifd) != 0) {
    release_device(ifd);
    return ENOMEM;
  }
  if_pfe_ifd_record_fill(ifd);
  if (ifd_attach(ifd) != 0) {
    release_device(ifd);
    return ENOMEM;
  }
  if (int e = if_pfe_demux_ifdconfig(ifd, IFOP_CHANGE, req); e != 0) {
    ifd_detach(ifd);
    release_device(ifd);
    return e;
  }
  if (ctx->opts.trace_flags & IF_PFE_TRACE_CREATE)
    kern_log(LOG_DEBUG, "%s: Added nic %d, pic %d port %d, chan %d, type %d\n", "if_pfe_demux_ifd_add",
             m->ifm_fpc_slot, m->ifm_pic, ifd->ifd_port, ifd->ifd_chan_id, m->ifm_porttype);
  *out = ifd;
  return 0;
}

int if_pfe_demux_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  switch (op) {
    case IFOP_ADD: return EINVAL;
    case IFOP_CHANGE: return if_pfe_ifdconfig_change(ifd, nullptr, req);
    case IFOP_DELETE: return if_pfe_ifdconfig_delete(ifd);
    case IFOP_GET: return 0;
    default: return EOPNOTSUPP;
  }
}

int if_pfe_demux_ifdconfig_tlv(uint32_t, ifd_t *ifd, const void *, const void *) {
  kern_log(LOG_WARNING, "if_pfe_demux: No TLV to config for Demux ifd (%s)\n", name_of(ifd));
  return EINVAL;
}

int if_pfe_demux_ifdstat_ipc(ifd_t *, void *, int) { return 0; }
int if_pfe_demux_iflstat_ipc(ifd_t *, ifl_t *, void *, int) { return 0; }
int if_pfe_demux_devinfo(ifd_t *, void *) { return 0; }

// ---- units and their channels ----

int if_pfe_demux_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req) {
  switch (op) {
    case IFOP_ADD:
    case IFOP_CHANGE:
      if (int e = if_pfe_iflconfig_change(ifl, op, req); e != 0) return e;
      return if_pfe_demux_ifl_get_channel(ifl, op);
    case IFOP_DELETE:
      if (int e = if_pfe_demux_ifl_return_channel(ifl); e != 0) return e;
      return if_pfe_iflconfig_delete(ifl);
    case IFOP_GET: return 0;
    default: return EOPNOTSUPP;
  }
}

int if_pfe_demux_ifl_channel_alloc(ifd_t *uifd, uint32_t *chan) {
  if (!channelised(uifd)) {
    *chan = 0;
    return 0;
  }
  struct ifc *c = uifd->ifc;
  return if_pfe_chan_map(uifd, IFC_CHAN_ADD, 1, chan, c != nullptr ? c->ifc_bitstr : nullptr, if_pfe_max_chan(uifd));
}

int if_pfe_demux_ifl_channel_free(ifd_t *uifd, uint32_t chan) {
  if (!channelised(uifd)) return 0;
  struct ifc *c = uifd->ifc;
  if (c == nullptr || c->ifc_bitstr == nullptr) return EINVAL;
  return if_pfe_chan_map(uifd, IFC_CHAN_DEL, 1, &chan, c->ifc_bitstr, if_pfe_max_chan(uifd));
}

int if_pfe_demux_ifl_is_channel_allocated(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_pfe != nullptr; }

int if_pfe_demux_ifl_get_channel(ifl_t *ifl, int op) {
  static const char kFn[] = "if_pfe_demux_ifl_get_channel";
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s: ifl is NULL\n", kFn);
    return ENOENT;
  }
  // Step 1: whether this configuration takes a channel at all.
  const bool chan = has_channel(ifl);
  switch (op) {
    case IFOP_ADD:
      if (!chan && backup()) return 0;
      break;
    case IFOP_CHANGE:
      if (chan != backup()) return 0;
      if (ifl->ifl_pfe != nullptr) return 0;
      break;
    default: return EOPNOTSUPP;
  }
  // Step 2: the underlying device and unit.
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s: ifd is NULL\n", kFn);
    return ENOENT;
  }
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  demux_uintf_find(ifl, &uifd, &uifl);
  if (uifd == nullptr || uifl == nullptr) return 0;
  // Step 3: the channel.
  if (int e = if_pfe_demux_ifl_channel_alloc(uifd, &ifl->ifl_channel); e != 0) {
    kern_log(LOG_ERR, "%s: IFL %s.%d => failed to get ifl_channel for underlying ifd %s(error %d)\n", kFn,
             ifd->ifd_name, ifl->ifl_subunit, uifd->ifd_name, e);
    return e;
  }
  // Step 4: the forwarding context.
  if (ifl->ifl_pfe == nullptr) {
    if (int e = if_pfe_ifl_add(ifl); e != 0) {
      (void)if_pfe_demux_ifl_channel_free(uifd, ifl->ifl_channel);
      return e;
    }
  }
  struct if_pfe_ifl_context *ctx = ifl->ifl_pfe;
  // Step 5: the driver configuration.
  if (ctx->driver_config != nullptr) {
    kern_log(LOG_ERR, "%s: (%s.%d), driver_config already exists !!!!\n", kFn, ifd->ifd_name, ifl->ifl_subunit);
    return EEXIST;
  }
  auto *cfg = static_cast<struct unit_config *>(malloc(sizeof(struct unit_config), M_IFLOGICAL, M_WAITOK | M_ZERO));
  if (cfg == nullptr) {
    kern_log(LOG_ERR, "%s: (%s.%d), failed to allocate ifl_config !!!!\n", kFn, ifd->ifd_name, ifl->ifl_subunit);
    (void)if_pfe_demux_ifl_channel_free(uifd, ifl->ifl_channel);
    return ENOMEM;
  }
  cfg->dc.bytes = cfg->rec.rewrite;
  ctx->driver_config = &cfg->dc;
  // Step 6: the underlying device's rewrite of the channel.
  if (auto *rewrite = reinterpret_cast<if_pfe_chan_rewrite_t *>(uifd->ifd_ops.slot11); rewrite != nullptr) {
    if (int e = rewrite(uifl, ifl->ifl_channel, cfg->rec.rewrite, &cfg->rec.rewrite_len); e != 0) {
      release_config(ifl);
      (void)if_pfe_demux_ifl_channel_free(uifd, ifl->ifl_channel);
      return e;
    }
    cfg->dc.len = cfg->rec.rewrite_len;
  }
  return 0;
}

int if_pfe_demux_ifl_return_channel(ifl_t *ifl) {
  static const char kFn[] = "if_pfe_demux_ifl_return_channel";
  if (!has_channel(ifl)) return 0;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) {
    kern_log(LOG_ERR, "%s: ifd is NULL\n", kFn);
    return ENOENT;
  }
  if (ifd->ifd_porttype != IF_PFE_DEMUX_PORTTYPE) {
    kern_log(LOG_WARNING, "%s: Invalid interface type %s.%u\n", kFn, name_of(ifd), ifl->ifl_subunit);
    return EINVAL;
  }
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  demux_uintf_find(ifl, &uifd, &uifl);
  if (uifd == nullptr) {
    kern_log(LOG_ERR, "%s: IFL %s.%d => underlying ifd not found\n", kFn, ifd->ifd_name, ifl->ifl_subunit);
    return EINVAL;
  }
  if (ifl->ifl_pfe == nullptr) {
    kern_log(LOG_ERR, "%s: (%s.%d), no pfe context !!!!\n", kFn, ifd->ifd_name, ifl->ifl_subunit);
    return ENOENT;
  }
  if (ifl->ifl_pfe->driver_config == nullptr) {
    kern_log(LOG_ERR, "%s: (%s.%d), no driver_config context !!!!\n", kFn, ifd->ifd_name, ifl->ifl_subunit);
    return ENOENT;
  }
  release_config(ifl);
  if (int e = if_pfe_demux_ifl_channel_free(uifd, ifl->ifl_channel); e != 0) {
    kern_log(LOG_ERR, "%s: failed to free ifl_channel %d for underlying ifd %s (%s.%u) (error %d)\n", kFn,
             ifl->ifl_channel, uifd->ifd_name, ifd->ifd_name, ifl->ifl_subunit, e);
    return e;
  }
  return 0;
}

// ---- demultiplexing options ----

int if_pfe_demux_options_proc(ifd_t *ifd, ifl_t *ifl, const void *options) {
  static const char kFn[] = "if_pfe_demux_options_proc";
  const auto *rec = static_cast<const struct if_pfe_demux_options *>(options);
  if (ifd == nullptr || ifl == nullptr || rec == nullptr) return EINVAL;
  const uint32_t len = rec->ifd_name_len;
  const char *uname = reinterpret_cast<const char *>(rec->ifd_name);
  ifd_t *uifd = uname != nullptr && len != 0 ? ifd_find(uname, len - 1) : nullptr;
  if (uifd == nullptr) {
    // The name need not end with its NUL: the line shows what the length covers.
    char shown[IFD_NAMELEN + 1] = {};
    if (uname != nullptr && len != 0) memcpy(shown, uname, len - 1 < IFD_NAMELEN ? len - 1 : IFD_NAMELEN);
    kern_log(LOG_ERR, "%s: %s (len %d), underlying ifd not found\n", kFn, shown, len);
    return ENOENT;
  }
  ifl_t *uifl = ifl_find(uifd, rec->unit);
  if (uifl == nullptr) {
    kern_log(LOG_ERR, "%s: (%s.%d), underlying ifl not found\n", kFn, uifd->ifd_name, rec->unit);
    return ENOENT;
  }
  // The sets and the message have 16 slots: a longer set is refused
  // whole, before anything changes.
  if (!set_fits(rec->inet) || !set_fits(rec->inet6)) {
    kern_log(LOG_ERR, "%s: (%s.%d) prefix count (%d/%d) above %d\n", kFn, ifd->ifd_name, ifl->ifl_subunit,
             rec->inet.count, rec->inet6.count, IF_PFE_DEMUX_PREFIXES);
    return EINVAL;
  }
  int changes = 0;
  if (ifl->ifl_demux_uindex != uifl->ifl_index || ifl->ifl_demux_ugen != uifl->ifl_gennum) {
    ifl->ifl_demux_uindex = uifl->ifl_index;
    ifl->ifl_demux_ugen = uifl->ifl_gennum;
    ifl->ifl_demux_mtu = uifl->ifl_demux_mtu != 0 ? uifl->ifl_demux_mtu - uifd->ifd_l2hdr_len
                                                  : uifd->ifd_mtu - uifd->ifd_l2hdr_len;
    ifl->ifl_demux_ubyte = uifl->ifl_byte_d;
    changes++;
  }
  if (int e = take_set(&ifl->ifl_demux_inet, rec->inet, &changes); e != 0) return e;
  if (int e = take_set(&ifl->ifl_demux_inet6, rec->inet6, &changes); e != 0) return e;
  kern_log(LOG_DEBUG, "%s: (%s.%d) ifl %d uiflx %d change %d\n", kFn, ifd->ifd_name, ifl->ifl_subunit,
           ifl->ifl_index, ifl->ifl_demux_uindex, changes);
  if (changes != 0) {
    kern_log(LOG_DEBUG, "%s: inet/inet6 prefix count (%d/%d), mtu %d, chan %d\n", kFn,
             ifl->ifl_demux_inet != nullptr ? ifl->ifl_demux_inet->count : 0,
             ifl->ifl_demux_inet6 != nullptr ? ifl->ifl_demux_inet6->count : 0, ifl->ifl_demux_mtu,
             ifl->ifl_channel);
    ifl_change(ifl, kIflChangeDemux);
  }
  return 0;
}

int if_pfe_demux_options_raw(ifd_t *ifd, ifl_t *ifl, const uint8_t *value, uint32_t vlen) {
  constexpr uint32_t kFixed = 8 + sizeof(struct demux_inetprefixes) + sizeof(struct demux_inet6prefixes);
  if (value == nullptr || vlen < kFixed) return EINVAL;
  struct if_pfe_demux_options rec = {};
  memcpy(&rec.ifd_name_len, value, 4);
  memcpy(&rec.unit, value + 4, 4);
  memcpy(&rec.inet, value + 8, sizeof rec.inet);
  memcpy(&rec.inet6, value + 8 + sizeof rec.inet, sizeof rec.inet6);
  // The name must lie inside the value and end with its NUL.
  if (rec.ifd_name_len == 0 || rec.ifd_name_len > vlen - kFixed || value[kFixed + rec.ifd_name_len - 1] != 0)
    return EINVAL;
  rec.ifd_name = const_cast<uint8_t *>(value + kFixed);
  return if_pfe_demux_options_proc(ifd, ifl, &rec);
}

// ---- the prefix sets towards the engines ----

int if_msg_ifl_demux_set_cmd_inet(ifl_t *ifl, const struct demux_inetprefixes *set, int, struct pfe_peer *peer) {
  if (!set_fits(*set)) return EINVAL;
  return send_set(ifl, *set, 2, 4, peer, "if_msg_ifl_demux_set_cmd_inet");
}

int if_msg_ifl_demux_set_cmd_inet6(ifl_t *ifl, const struct demux_inet6prefixes *set, int, struct pfe_peer *peer) {
  if (!set_fits(*set)) return EINVAL;
  return send_set(ifl, *set, 6, 16, peer, "if_msg_ifl_demux_set_cmd_inet6");
}

int if_pfe_demux_iflupdate(ifl_t *ifl, int, struct pfe_peer *peer) {
  static const char kFn[] = "if_pfe_demux_iflupdate";
  if (peer == nullptr || ifl == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifl != NULL", __FILE__, __LINE__);
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  demux_uintf_find(ifl, &uifd, &uifl);
  if (uifd == nullptr) {
    kern_log(LOG_ERR, "%s: uifd not found, iflindex %d error %d\n", kFn, ifl->ifl_index, ENETDOWN);
    return ENETDOWN;
  }
  if (if_pfe_msg_ifd_present(uifd) != 0) return 0;
  // A set of more than its 16 slots is refused before anything is sent.
  if ((ifl->ifl_demux_inet != nullptr && !set_fits(*ifl->ifl_demux_inet)) ||
      (ifl->ifl_demux_inet6 != nullptr && !set_fits(*ifl->ifl_demux_inet6))) {
    kern_log(LOG_ERR, "%s: iflindex %d: a prefix set holds more than %d prefixes\n", kFn, ifl->ifl_index,
             IF_PFE_DEMUX_PREFIXES);
    return EINVAL;
  }
  int e = 0;
  if (ifl->ifl_demux_inet != nullptr) e = if_msg_ifl_demux_set_cmd_inet(ifl, ifl->ifl_demux_inet, 0, peer);
  if (e == 0 && ifl->ifl_demux_inet6 != nullptr)
    e = if_msg_ifl_demux_set_cmd_inet6(ifl, ifl->ifl_demux_inet6, 0, peer);
  kern_log(LOG_DEBUG, "%s: iflindex %d error %d\n", kFn, ifl->ifl_index, e);
  return e;
}

// ---- output, rewrite, statistics ----

int if_pfe_demux_output(ifd_t *ifd, struct mbuf *m) {
  // The link layers name the unit a packet leaves by in its output-unit
  // word; a packet that names none of this device's there is taken by its
  // receiving unit.
  ifl_t *ifl = RAW_IF_OUT_IFL(m) != 0 ? ifl_lookup_index(RAW_IF_OUT_IFL(m)) : nullptr;
  if (ifl == nullptr || ifl->ifl_dev != ifd) ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  ifd_t *uifd = nullptr;
  if (ifl != nullptr) demux_uintf_find(ifl, &uifd, nullptr);
  if (uifd != nullptr && !(uifd->ifd_status & IFS_DOWNMASK) && uifd->ifd_ops.output != nullptr)
    return uifd->ifd_ops.output(uifd, m);
  m_freem(m);
  return ENETDOWN;
}

int if_pfe_demux_getrewrite(ifl_t *ifl, void *buf, int) {
  ifd_t *uifd = nullptr;
  demux_uintf_find(ifl, &uifd, nullptr);
  if (uifd == nullptr || uifd->ifd_ops.getrewrite == nullptr) return 0;
  return uifd->ifd_ops.getrewrite(ifl, buf, 0);
}

int if_pfe_demux_stat(ifd_t *ifd, int kind, ifl_t *ifl, int mode, void *reply) {
  if (mode != 0 && mode != 2 && mode != 3) return -1;
  if (ifl == nullptr) return if_pfe_demux_ifdstat(ifd, kind, mode, reply);
  ifd_t *uifd = nullptr;
  demux_uintf_find(ifl, &uifd, nullptr);
  if (uifd == nullptr) return -1;
  return if_pfe_iflstat(uifd, kind, ifl, mode, static_cast<struct ifallstats *>(reply));
}

int if_pfe_demux_ifdstat(ifd_t *ifd, int kind, int, void *reply) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr) return -1;
  if (kind <= 3) return 0;
  return if_pfe_card_ifdstat(ifd, kind, static_cast<struct ifallstats *>(reply), &kDemuxStat);
}

// ---- link information ----

int if_pfe_demux_linfo(int kind, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  demux_uintf_find(ifl, &uifd, &uifl);
  if (uifd == nullptr || uifl == nullptr) return EINVAL;
  const int res = static_cast<uint16_t>(if_pfe_linfo(kind, ifl, info));
  if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_porttype != IF_PFE_DEMUX_PORTTYPE || info == nullptr) return res;
  switch (info->idb_kind) {
    case 0:
    case 1:
    case 255: return res;
    case IFINFO_APPEND: break;
    default: return EOPNOTSUPP;
  }
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  if (list == nullptr || *list == nullptr) return EINVAL;
  const size_t name_len = strnlen(uifd->ifd_name, IF_PFE_DEMUX_INFO_NAME_MAX);
  const uint32_t room = static_cast<uint32_t>((name_len + 1 + 3) & ~size_t{3});
  auto *entry = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
  if (entry == nullptr) return ENOMEM;
  auto *body = static_cast<struct if_pfe_demux_options *>(rts_idl_alloc(sizeof(struct if_pfe_demux_options), list));
  if (body == nullptr) return ENOMEM;
  memset(body, 0, sizeof *body);
  if (auto *name = static_cast<uint8_t *>(rts_idl_alloc(room, list)); name != nullptr) {
    memset(name, 0, room);
    memcpy(name, uifd->ifd_name, name_len);
    body->ifd_name = name;
    body->ifd_name_len = static_cast<uint32_t>(name_len + 1);
  }
  body->unit = uifl->ifl_subunit;
  if (ifl->ifl_demux_inet != nullptr) body->inet = *ifl->ifl_demux_inet;
  if (ifl->ifl_demux_inet6 != nullptr) body->inet6 = *ifl->ifl_demux_inet6;
  entry->type = IF_PFE_DEMUX_INFO_TYPE;
  entry->u.if_pfe_demux_options = body;
  return rts_ifmsg_info_add(mtod(*list, struct rts_hdr *), entry, list) != 0 ? ENOMEM : res;
}

// ---- point changes ----

int if_pfe_demux_iflpointchange(ifd_t *, ifl_t *ifl, struct iflconfig_req *req) {
  static const char kFn[] = "if_pfe_demux_iflpointchange";
  kern_log(LOG_DEBUG, "%s: called fieldmask %x\n", kFn, req->ilr_word_g);
  uint32_t bits = 0;
  auto flag = [&](uint64_t f, uint32_t *b) {
    if (f != 1) return ifd_ifl_pointchange_flag(ifl, req, static_cast<uint32_t>(f), b);
    kern_log(LOG_DEBUG, "%s: called flag %x, reqflags %x\n", kFn, static_cast<uint32_t>(f), req->ilr_status);
    ifl->ifl_status = (ifl->ifl_status & ~1u) | (req->ilr_status & 1u);
    return 0;
  };
  auto field = [&](uint32_t f, uint32_t *b) { return ifd_ifl_pointchange_field(ifl, req, f, b); };
  if (int e = walk_fields(req->ilr_word_g, req->ilr_word_h, flag, field, &bits); e != 0) return e;
  ifl_change(ifl, bits);
  return 0;
}

int if_pfe_demux_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  uint32_t bits = 0;
  const uint64_t flags = uint64_t{req->ifr_word_d[0]} | uint64_t{req->ifr_word_d[1]} << 32;
  auto flag = [&](uint64_t f, uint32_t *b) { return ifd_iff_pointchange_flag(iff, req, f, b); };
  auto field = [&](uint32_t f, uint32_t *b) { return ifd_iff_pointchange_field(iff, req, f, b); };
  if (int e = walk_fields(req->ifr_word_c, flags, flag, field, &bits); e != 0) return e;
  if (struct ifd_devinfo_buf *blk = req->ifr_info; blk != nullptr && blk->idb_kind == IFINFO_TLVS) {
    const uint8_t *p = static_cast<const uint8_t *>(blk->idb_data);
    uint32_t remain = blk->idb_len;
    while (const uint8_t *t = iftlv_getnext(nullptr, ifl, &p, &remain)) {
      uint16_t type;
      memcpy(&type, t, sizeof type);
      if (int e = ifd_iff_pointchange_tlv(type, iff, req, t, nullptr, &bits); e != 0) return e;
    }
  }
  iff_change(iff);
  return 0;
}

}  // extern "C"

namespace {
moduledata_t if_pfe_demux_mod = {"if_pfe_demux", if_pfe_demux_modevent, nullptr};
}  // namespace
// The load step registers the device kinds, so it runs just after the
// interface layer's start-up has made the kinds' tree.
DECLARE_MODULE(if_pfe_demux, if_pfe_demux_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
