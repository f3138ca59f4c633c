#pragma once
// The services-card driver: devices of the seven services prefixes on the
// forwarding side, the card's alarm bits and health status, unit
// configuration and update, unit information and statistics.

#include "net/if_dev.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_multiservice.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifdconfig_req;
struct iflconfig_req;
struct module;
struct pfe_peer;
struct pfestat_req;
struct rts_ifcl;
struct rts_ifstate;
struct ifd_devinfo_buf;
struct ifallstats;

// The control unit of a device that uses one.
#define IF_PFE_SERVICES_CONTROL_SUBUNIT 16383
// Alarm kind of services alarms in an alarm record, and of their report.
#define IF_PFE_SERVICES_ALARM_KIND 10
#define IF_PFE_SERVICES_ALARM_REPORT 6
#define IF_PFE_SERVICES_ALARM_BITS 0x7f
// Device state bits a services device starts with on an engine that does
// not replay replicated state: down, administratively down, data units down.
#define IF_PFE_SERVICES_DOWN_BITS 0x20003u
#define IF_PFE_SERVICES_DATA_DOWN 0x20000u
#define IF_PFE_SERVICES_TLV_STAT_SIZE 10428
#define IF_PFE_SERVICES_QUEUE_MAX 4166
#define IF_PFE_SERVICES_RATE 1250000
#define IF_PFE_SERVICES_MTU 9192

// The one allocation of a services or monitoring device: the device, its
// options area, the card status (services devices only), and what the
// device keeps of its output queue and rate.
struct if_pfe_services_dev {
  ifd_t sd_ifd;
  struct if_pfe_multiservice_area sd_area;
  struct if_pfe_services_pic_status sd_status;
  struct ifqueue sd_snd;  // only its packet limit is set
  uint32_t sd_rate;
  uint64_t sd_speed;      // bits per second
};

// How the device statistics of one card driver differ from the others.
struct if_pfe_card_ifdstat_kind {
  const char *name;       // the routine's name in its lines
  const char *timed_out;  // the trace line of a wait that failed
  uint8_t ingress;        // kinds 171 and 172: the ingress queue counters
  uint8_t card_status;    // kinds 115 and 142 of a device with a card status
  // A driver's own part, NULL for none: a request sent with the device's
  // when the counters are stale; a TLV written after the counters (saved:
  // after the saved ones), its length; and what a clear keeps.
  int (*request)(ifd_t *ifd, struct pfestat_req *req);
  uint32_t (*counters_tlv)(ifd_t *ifd, uint8_t *at, int saved);
  uint32_t counters_tlv_len;
  void (*clear)(ifd_t *ifd);
  uint8_t held;           // the counters held are written as they are: none are
                          // asked of the engines, and no kind 31 goes
  uint8_t second_only;    // no counters: the first group stays empty, the second
                          // holds the FPC mask and the driver's TLV (counters_tlv)
};
// Statistics TLV kinds of card devices.
#define IF_PFE_STAT_TLV_COUNTERS 6
#define IF_PFE_STAT_TLV_COUNTERS_SAVED 7
#define IF_PFE_STAT_TLV_FPC_MASK 5
#define IF_PFE_STAT_TLV_ENCAP 31
#define IF_PFE_STAT_TLV_EGRESS_Q 110
#define IF_PFE_STAT_TLV_EGRESS_Q_SAVED 111
#define IF_PFE_STAT_TLV_ALARMS 115
#define IF_PFE_STAT_TLV_HEALTH 142
#define IF_PFE_STAT_TLV_INGRESS_Q 171
#define IF_PFE_STAT_TLV_INGRESS_Q_SAVED 172
// A counter record as daemons read it: its i386 layout.
#define IF_PFE_STAT_COUNTERS_LEN 356

// What a card driver's device add gives its devices.
struct if_pfe_card_device {
  const char *module;  // leads the add's lines
  const struct if_pfe_driver *driver;
  void (*install_slots)(ifd_t *ifd);
  const char *type_name;
  uint8_t media_type, link_type, type_byte;
  uint8_t card_status;  // the device keeps the card's alarms and health
  uint32_t mtu;
  uint64_t speed;       // bits per second
  uint32_t down_bits;   // on an engine that does not replay: on the device and the request
  uint8_t down_exempt;  // the device itself starts without them
  int nomem;            // what a failed allocation returns
};

__BEGIN_DECLS
extern const struct if_pfe_driver if_pfe_services_driver;
extern struct ifd_add_entry ifd_add_if_pfe_services, ifd_add_if_pfe_rsp, ifd_add_if_pfe_ggsni,
    ifd_add_if_pfe_collector, ifd_add_if_pfe_aggregator, ifd_add_if_pfe_dfc, ifd_add_if_pfe_korrin;

int if_pfe_services_modevent(struct module *mod, int event, void *data);
void if_pfe_services_attach(void);
// The channel bookkeeping of services units, started by the attach.
void if_pfe_services_init(void);
int if_pfe_services_ifd_add(void *tmpl, int unused, unsigned namelen, const char *name, struct ifdconfig_req *req,
                            ifd_t **out);
// The slot checks of a card device add: EINVAL with the module's line.
int if_pfe_card_check_slots(const char *module, const ifmedia_t *m);
// Steps 3 on of a card device add: the block, its context, the device's
// fields and slots, queue statistics, attach and the configuration the
// request carries. 0 with *out, or an errno with nothing left behind.
int if_pfe_card_ifd_create(const struct if_pfe_card_device *spec, unsigned namelen, const char *name,
                           struct ifdconfig_req *req, ifd_t **out);
// The device block of a services or monitoring device.
struct if_pfe_services_dev *if_pfe_services_dev_of(ifd_t *ifd);

int if_pfe_services_ifdstat_ipc(ifd_t *ifd, void *msg, int index);
int if_pfe_services_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *msg, int index);
void if_pfe_services_adjust_alarms(ifd_t *ifd, struct if_pfe_services_pic_status *st, uint32_t value, int assert,
                                   const char *source);
int if_pfe_services_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req);
int if_pfe_services_iflupdate(ifl_t *ifl, int op, struct pfe_peer *peer);
int if_pfe_services_stat(ifd_t *ifd, int level, ifl_t *ifl, int type, void *out);
int if_pfe_services_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int if_pfe_services_ifdstat(ifd_t *ifd, int level, int type, void *out);
// The device statistics of a card device (services, monitoring): the
// counters asked of the engines when stale, kept at level 6, and written
// as TLVs in two groups at levels 4 and 5. 0, an errno of the request, or
// -1.
int if_pfe_card_ifdstat(ifd_t *ifd, int level, struct ifallstats *rec, const struct if_pfe_card_ifdstat_kind *kind);
void if_pfe_services_health_status(struct ifd *ifd, const uint8_t *payload);
void ifd_data_ifl_updown(struct ifl *ifl, int *up);
// Whether a port type uses a control unit (subunit 16383).
int if_pfe_services_ifds_using_control_ifl(uint16_t porttype);
// The family-information slot of services devices: MPLS families name
// their next hop.
int if_pfe_services_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *out);
// The dependency of a unit with a services word: the first control unit,
// in index order, that the client has still to see, or NULL.
struct rts_ifstate *if_pfe_services_ifstate_depend(struct rts_ifcl *client);
__END_DECLS
