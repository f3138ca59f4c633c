#pragma once
// Replication records of devices, logical units, families and addresses:
// the snapshots kept once an object is gone, the info records served to
// trace and dump readers, and the producer hooks the interface layer calls.

#include "netpfe/if_pfe_controller_op.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifl;
struct iff;
struct ifa;
struct rts_ifstate;
struct sockaddr;

#define RTS_IFSTATE_IFD 0
#define RTS_IFSTATE_IFL 1
#define RTS_IFSTATE_IFF 2
#define RTS_IFSTATE_IFA 3
#define RTS_IFD_NFLAGS 7
#define RTS_IFL_CHANGES_INIT 13435u  // 0x347b: what a new unit's first message carries
#define RTS_IFA_PREFIX_MAX 20

#define RTS_IFD_INFO_LEN 72
#define RTS_IFL_INFO_LEN 84
#define RTS_IFF_INFO_LEN 24
#define RTS_IFA_INFO_LEN 64

struct rts_ifd_snap {
  uint32_t gennum;
  uint16_t index;
  uint16_t slot;
  uint8_t slot2;
  char name[60];
  uint32_t chan_word;  // bit 0: controller channel data below
  uint32_t snmp_index;
  struct rts_ifstate *ctlr_ifstate;
  // A channel's channel, controller index and group numbers, released at
  // the record's free.
  struct if_ctlr_chan_release chan;
};

struct rt_pfe_agg_link_rec;
struct rts_ifl_snap {
  uint32_t gennum;
  uint32_t index;
  uint32_t alias_index;
  uint16_t dev_index;
  uint32_t unit;
  uint16_t slot;
  uint8_t slot2;
  struct sockaddr *addr;  // copy of the unit's address, NULL when none
  uint8_t lrid;
  uint16_t attr_f;
  uint8_t state;
  char dev_name[60];
  struct rts_ifstate *dev_ifstate;
  uint32_t channel;
  uint32_t snmp_index;
  uint8_t tunnel;  // the unit had tunnel channel state towards the engines
  uint8_t type;    // the unit's type (ifl_subtype)
  // A bundle unit's members and the peers each was announced to (M_TEMP,
  // NULL when the unit was no bundle's), and the peers told of the unit.
  struct rt_pfe_agg_link_rec *agg_links;
  uint64_t agg_joined;
  uint32_t parts;  // the parts the engines were told of (IFL_PART_*)
};

// The parts of a unit that the engines must drop with it.
#define IFL_PART_TUNNEL 0x001
#define IFL_PART_MULTIPOINT 0x002
#define IFL_PART_CHANNEL 0x004
#define IFL_PART_FILTER 0x008
#define IFL_PART_EMAC_FILTER 0x010
#define IFL_PART_TUNNEL_TOKEN 0x020
#define IFL_PART_AGGREGATE 0x040
#define IFL_PART_MULTILINK 0x080
#define IFL_PART_LINK_SERVICES 0x100

struct rts_iff_snap {
  uint32_t gennum;
  uint32_t mtu;
  uint32_t ifl_index;
  uint16_t dev_index;
  char dev_name[60];
  uint32_t unit;
  uint16_t flags;  // low 16 bits of the family flags
  uint16_t rtb;
  uint8_t af;
  uint8_t lrid;
  uint16_t slot;
  uint8_t slot2;
  struct rts_ifstate *ifl_ifstate;
  // A departed container member's child indexes, released with the record.
  uint32_t *cnh_saved;
  uint32_t cnh_saved_count;
  // A bundle member's family: the peers told of its bundle and of the
  // member, and the bundle unit's index (0 for other families).
  uint64_t agg_joined;
  uint64_t agg_member;
  uint32_t agg_bundle_index;
};

struct rts_ifa_snap {
  uint32_t gennum;
  uint32_t ifl_index;
  uint16_t dev_index;
  uint32_t unit;
  uint16_t flags;
  uint16_t slot;
  uint8_t slot2;
  uint8_t local[RTS_IFA_PREFIX_MAX];
  uint16_t local_len;
  uint8_t dest[RTS_IFA_PREFIX_MAX];
  uint16_t dest_len;
  uint8_t bcast[RTS_IFA_PREFIX_MAX];
  uint16_t bcast_len;
  uint8_t af;
  uint8_t lrid;
  uint8_t state;
  uint8_t ifl_type;  // the unit's type byte: a delete goes where its add went
  struct rts_ifstate *iff_ifstate;
};

// Info records, in the byte layout trace readers see.
struct __packed rts_ifd_info {
  uint32_t gennum;
  uint16_t index;
  char name[60];
  uint32_t snmp_index;
  uint16_t pad;
};
static_assert(sizeof(struct rts_ifd_info) == RTS_IFD_INFO_LEN);

struct __packed rts_ifl_info {
  uint32_t reserved;
  uint32_t gennum;
  uint32_t index;
  uint32_t dev_index;
  uint32_t unit;
  char name[60];
  uint32_t snmp_index;
};
static_assert(sizeof(struct rts_ifl_info) == RTS_IFL_INFO_LEN);

struct __packed rts_iff_info {
  uint32_t gennum;
  uint32_t ifl_index;
  uint32_t dev_index;
  uint32_t unit;
  uint16_t flags;
  uint16_t rtb;
  uint8_t af;
  uint8_t pad[3];
};
static_assert(sizeof(struct rts_iff_info) == RTS_IFF_INFO_LEN);

struct __packed rts_ifa_info {
  uint32_t gennum;
  uint32_t ifl_index;
  uint32_t dev_index;
  uint32_t unit;
  uint16_t flags;
  uint8_t local[RTS_IFA_PREFIX_MAX];
  uint8_t dest[RTS_IFA_PREFIX_MAX];
  uint16_t local_len;
  uint16_t dest_len;
  uint8_t af;
  uint8_t pad;
};
static_assert(sizeof(struct rts_ifa_info) == RTS_IFA_INFO_LEN);

__BEGIN_DECLS
void rts_if_ifstate_init(void *);

void rts_ifd_ifstate_attach(struct ifd *ifd);
// reason 32 carries the alarm state {u32 kind, u32 bits}.
void rts_ifd_ifstate_change(struct ifd *ifd, uint32_t reason, void *alarm);
void rts_ifd_ifstate_detach(struct ifd *ifd);
void rts_ifd_mstate_ifstate_change(struct ifd *ifd, uint8_t a, uint8_t b);
// The owner of the device's media state (type, index) as last recorded.
void rts_ifd_mstate_owner(struct rts_ifstate *ifs, uint32_t *type, uint32_t *index);
void rts_ifl_ifstate_attach(struct ifd *ifd, struct ifl *ifl);
void rts_ifl_ifstate_change(struct ifl *ifl, uint32_t reason);
void rts_ifl_ifstate_detach(struct ifl *ifl);
void rts_iff_ifstate_attach(struct ifl *ifl, struct iff *iff);
void rts_iff_ifstate_change(struct iff *iff);
void rts_iff_ifstate_detach(struct iff *iff);
void rts_ifa_ifstate_attach(struct ifa *ifa);
void rts_ifa_ifstate_change(struct ifa *ifa, int reason);
void rts_ifa_ifstate_detach(struct ifa *ifa);

struct rts_ifstate *rts_ifd_ifstate_record(struct ifd *ifd);
struct rts_ifstate *rts_ifl_ifstate_record(struct ifl *ifl);
// The unit's accumulated change reasons.
uint32_t rts_ifl_ifstate_changes(struct rts_ifstate *ifs);

const struct rts_ifd_snap *rts_ifd_snapshot(struct rts_ifstate *ifs);
const struct rts_ifl_snap *rts_ifl_snapshot(struct rts_ifstate *ifs);
// The parts a unit going now had (IFL_PART_*): read from the unit and from
// the sub-structures queued on its record.
uint32_t rts_ifl_parts_of(const struct ifl *ifl, struct rts_ifstate *ifs);
// The parts a deleted unit had, from its snapshot (struct rts_ifl_snap).
uint32_t rts_ifl_snap_parts(const void *snap);
// The slot of a tunnel unit's per-peer channel state on its record; the
// state is M_IFSTATE memory and goes with the record.
void **rts_ifl_tunnel_state(struct rts_ifstate *ifs);
const struct rts_iff_snap *rts_iff_snapshot(struct rts_ifstate *ifs);
const struct rts_ifa_snap *rts_ifa_snapshot(struct rts_ifstate *ifs);
__END_DECLS

// ---- routing-engine replication ----
__BEGIN_DECLS
// The address record's state byte, which the address change path and the
// routing-engine slot share.
uint8_t *rts_ifa_ifstate_state(struct rts_ifstate *ifs);
__END_DECLS
