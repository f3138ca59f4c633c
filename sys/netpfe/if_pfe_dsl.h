#pragma once
// ADSL and SHDSL lines on PICs: the line alarms, the DSL configuration
// TLVs, the line information asked of the forwarding engines and their
// replies, and the SHDSL line parameters pushed to them. The per-PIC code
// that drives these devices calls them; the kernel itself does not.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;
struct pfestat_req;

#define IFM_DSL_INFO 150
#define IFM_SHDSL_SET_BOOLEAN 156
#define IFM_SHDSL_SET_BYTE 157
#define IFM_SHDSL_INFO 159
#define IF_PFE_DSL_REPLY_LEN 402
#define IF_PFE_SHDSL_REPLY_LEN 232

#define IF_PFE_DSL_ALARM_MASK 0xD8FCu
#define IF_PFE_SHDSL_ALARM_MASK 0xFu

// The device's ADSL configuration.
struct if_pfe_dsl_cfg {
  uint16_t mode;
  uint8_t opt51;
  uint8_t spare;
};
static_assert(sizeof(struct if_pfe_dsl_cfg) == 4);

// The device's SHDSL parameters: bytes 0-4 options 101-105, 5-9 options
// 201-205; byte 6 the line rate in units of 64,000 bits per second.
struct if_pfe_shdsl_parms {
  uint8_t b[10];
};

struct if_pfe_dsl_stats {
  uint32_t c32[22];
  uint64_t c64a[4];
  uint32_t low32[4];
  uint64_t even64[6];
  uint64_t odd64[6];
  uint32_t last;
};

struct if_pfe_dsl_line {
  uint32_t w280;
  uint8_t unset0[4];
  uint8_t b284[10];
  uint16_t b260, b261;
  uint16_t w256, w258;
  uint8_t b262[6];
  uint16_t w268[4];
  uint8_t s8a[8], s16a[16], s32[32], s8b[8], s16b[16], s9a[9], s9b[9];
  uint8_t b392[4];
  uint8_t unset1;
  uint8_t b396[3];
  uint8_t unset2[2];
  uint32_t w400;
};

struct if_pfe_shdsl_stats {
  uint32_t c32[14];
  uint64_t c64[2];
  uint32_t w88, w92, w64, w68;
  uint32_t w228;
};

struct if_pfe_shdsl_line {
  uint8_t unset0[4];
  uint8_t b186[4];
  uint16_t w98[31];
  uint8_t f160[4], f164[4], f168[4];
  uint16_t w172;
  uint8_t b174[4];
  uint8_t b178[8];
  uint16_t w96;
  uint8_t b200, b201, unset1, b203;
  uint8_t b204[7];
  uint8_t b211;
  uint16_t w212[4];
  uint8_t b220[6];
  uint16_t w226;
};

__BEGIN_DECLS
// A device-level information request of a subtype to the engines of the
// device's FPC: {u32 device index, u16 request id, six zero bytes}, the
// replies expected. 0 (also for a device not present), ENOMEM or the
// send's error; fn names the caller in the trace.
int if_pfe_ifd_get_info(ifd_t *ifd, struct pfestat_req *req, int subtype, const char *fn);
extern const char *const dsl_alarm_names[16];
extern const char *const shdsl_alarm_names_2wire[2];
extern const char *const shdsl_alarm_names_4wire[4];

void if_pfe_dsl_adjust_alarms(ifd_t *ifd, uint32_t *word, uint32_t bits, int assert, const char *caller);
void if_pfe_shdsl_adjust_alarms(ifd_t *ifd, uint32_t *word, uint32_t bits, int assert, const char *caller);
void if_pfe_dsl_log_alarms(ifd_t *ifd, uint32_t old_word, uint32_t new_word);
void if_pfe_shdsl_log_alarms(ifd_t *ifd, uint32_t old_word, uint32_t new_word);

// `tlv` is the raw TLV, its {u16 type, u16 total length} header included.
int if_pfe_dsl_ifdconfig_tlv(int type, ifd_t *ifd, struct if_pfe_dsl_cfg *cfg, const uint8_t *tlv);
int if_pfe_shdsl_ifdconfig_tlv(int type, ifd_t *ifd, struct if_pfe_shdsl_parms *parms, const uint8_t *tlv);

int if_msg_dsl_get_info(ifd_t *ifd, struct pfestat_req *req);
int if_msg_shdsl_get_info(ifd_t *ifd, struct pfestat_req *req);
int if_pfe_dsl_ifdstat_ipc(ifd_t *ifd, struct if_pfe_dsl_stats *stats, struct if_pfe_dsl_line *line,
                           struct ipc_msg_hdr *reply, int index);
int if_pfe_shdsl_ifdstat_ipc(ifd_t *ifd, struct if_pfe_shdsl_stats *stats, struct if_pfe_shdsl_line *line,
                             struct ipc_msg_hdr *reply, int index);

int if_pfe_shdsl_update_parm(ifd_t *ifd, const struct if_pfe_shdsl_parms *parms, int option, struct pfe_peer *peer);
int if_msg_shdsl_set_boolean(ifd_t *ifd, int option, uint8_t value, struct pfe_peer *peer);
int if_msg_shdsl_set_byte(ifd_t *ifd, int option, uint8_t value, struct pfe_peer *peer);
__END_DECLS
