#pragma once
// What the PPP, Cisco HDLC and multilink layers give the bundle drivers
// over SONET member links.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
// The input of a PPP bundle (net/if_spppsubr.cc).
void sppp_agg_input(ifd_t *ifd, struct mbuf *m);
__END_DECLS

// platform: the link-services multilink module, loaded apart from the
// kernel, which keeps the member fields of link-services devices and the
// multilink statistics records. The redundant link-services driver reads
// and writes them; this board keeps them here in the module's place. The
// module's operation table is registered by the module itself
// (if_pfe_drv_ml_set_apis): without it no bundle or member is made. The
// multilink debug flags are the bundle core's (net/if_mlsubr.h), the
// bundle-name test the FRF.16 bundle devices' (net/if_mfr_mb.h).

#include "net/if_mfr_mb.h"
#include "net/if_mlsubr.h"
#include "sys/types.h"

struct if_pfe_ml_apis;

// Encapsulations of multilink devices and the port types of link-services
// members.
#define ML_ENCAP_MFR 39
#define ML_ENCAP_MLPPP 40
#define ML_PORTTYPE_LSQ 64
#define ML_PORTTYPE_LSQ2 73
#define ML_LINKS 8

// The member fields of a link-services device at the place of one
// encapsulation: primary (1: this member is the primary), active (1: it
// carries the bundle) and the health word (1: up), which a member may lack.
struct ml_member_fields {
  uint8_t primary;
  uint8_t active;
  uint8_t has_health;
  uint32_t health;
};

// ---- statistics sections ----

// Bundle-link counters: 16 u64; the six the bundle sums are named.
struct ml_bundle_link_stats {
  uint64_t c[16];
};
#define ML_BL_IFRAGS 1
#define ML_BL_OFRAGS 3
#define ML_BL_IBYTES 9
#define ML_BL_IPKTS 11
#define ML_BL_OPKTS 13
#define ML_BL_OBYTES 15

struct ml_link_rec {
  uint64_t c[4];
};

// Link and bundle counters: the bundle-link counters, then three per-link
// arrays of one record per link.
struct ml_link_bundle_stats {
  struct ml_bundle_link_stats bundle;
  struct ml_link_rec links[3][ML_LINKS];
};

// Per-bundle error block: fragment drops and time-outs first.
struct ml_bundle_errs {
  uint32_t frag_drops;
  uint32_t frag_timeouts;
  uint32_t e[6];
};

// Class-error section: its head (the word at byte 36 is the multilink
// value the active member reports), eight counters for each of 8 classes,
// then the per-bundle error block.
struct ml_class_err_stats {
  uint32_t head[9];
  uint32_t ml_value;
  uint32_t cls[8][8];
  struct ml_bundle_errs errs;
};
static_assert(__builtin_offsetof(struct ml_class_err_stats, ml_value) == 36);

// A split counter: two words, the second the count.
struct ml_split {
  uint64_t w[2];
};
struct ml_detail_stats {
  struct ml_split split[8];
  uint64_t more[4];
  struct ml_split cls_split[8][8];
};

// Device multilink statistics of a multilink frame-relay device.
struct ml_mfr_ifd_stats {
  struct ml_link_bundle_stats lb;
  struct ml_class_err_stats cls;
  struct ml_bundle_link_stats resid_lb;
  struct ml_class_err_stats resid_cls;
};

// Device multilink statistics of a multilink PPP device: a first word, 15
// current error counters (the 64 bytes the bundle copies), then the same
// 15 as residuals.
#define ML_MLP_ERRS 15
#define ML_MLP_IFD_STATS_LEN 204
struct ml_mlp_ifd_stats {
  uint32_t first;
  uint32_t errs[ML_MLP_ERRS];
  uint32_t resid[ML_MLP_ERRS];
  uint8_t rest[ML_MLP_IFD_STATS_LEN - 124];
};
static_assert(sizeof(struct ml_mlp_ifd_stats) == ML_MLP_IFD_STATS_LEN);

// The statistics area of a multilink unit (its forwarding-side context's
// further record).
struct ml_ifl_stats {
  struct ml_link_bundle_stats lb;
  struct ml_detail_stats detail;
  struct ml_class_err_stats cls;
  struct ml_bundle_link_stats resid_lb;
  struct ml_detail_stats resid_detail;
  struct ml_class_err_stats resid_cls;
  uint32_t word;  // copied from the active member
};

// The multilink part of a bundle device the driver fills at creation.
struct ml_bundle_part {
  void *slot_a;  // table slot 4, or 13/18
  void *slot_b;  // table slot 5
  void *slot_c;  // table slot 13 or 18
  void *slot_d;  // table slot 14 or 19
  void (*link_stats_hook)(ifl_t *bundle, uint32_t link);
  uint16_t value16;
  uint16_t value1024;
  uint32_t word;
  uint8_t flags;
};

// The MRRU the module gives a bundle unit that asks for no MTU of its own.
#define ML_DEFAULT_MRRU 1500

__BEGIN_DECLS
// The module keeps a record for at most 64 devices. A device's record goes
// with the device (ifd_detach forgets it).
//
// The member fields of a link-services device at the place of the given
// encapsulation (39 or 40), made on first use; NULL for any other value,
// or when no record is left (said in the log).
struct ml_member_fields *ml_ifd_member_fields(ifd_t *ifd, int encap);
// The same for reading: NULL when the device has no record, which reads as
// a record just made (neither primary nor active, no health word).
const struct ml_member_fields *ml_ifd_member_fields_find(ifd_t *ifd, int encap);
// Makes the device's record unless it has one: 0, or ENOSPC when no record
// is left (said in the log).
[[nodiscard]] int ml_ifd_record_make(ifd_t *ifd);
// The multilink part of a bundle device, made on first use; NULL when no
// record is left.
struct ml_bundle_part *ml_ifd_bundle_part(ifd_t *ifd);
// Forgets a device the module no longer serves.
void ml_ifd_forget(ifd_t *ifd);
__END_DECLS
