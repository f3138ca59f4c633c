#pragma once
// Firewall filter programs: the compiled program image shared with the
// user-space filter compiler, its validator and interpreter, the token-bucket
// policer, and the store of installed programs with their counters,
// policer states and the filter log.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"
#include "platform/qrv_prodinfo.h"


// ---- Program image (wire format; multi-byte fields in the sender's order
// until the validator converts them) ----

#define DFW_MAGIC 0xfed2beefu
#define DFW_MAGIC_SWAPPED 0xefbed2feu
#define DFW_VERSION 2
#define DFW_KIND_UNCHECKED 2
#define DFW_HDR_NOSTATS 0x20   // header flags: hidden from statistics walks
#define DFW_NAMELEN_MAX 128

struct dfw_program_header {
  uint32_t dph_magic;
  uint8_t dph_kind;
  uint8_t dph_version;          // low nibble format version, high nibble chip version
  uint8_t dph_flags;
  uint8_t dph_namelen;
  uint8_t dph_pad8;
  uint8_t dph_clear_named;      // counters cleared only by a request naming the filter
  uint8_t dph_proto;
  char dph_name[DFW_NAMELEN_MAX];
  uint8_t dph_digest[16];
  uint8_t dph_pad155[129];
  uint32_t dph_action_size;     // sections, in image order
  uint32_t dph_ri_size;
  uint32_t dph_w292;
  uint32_t dph_w296;
  uint32_t dph_sec6_size;
  uint32_t dph_counter_size;
  uint32_t dph_policer_size;
  uint32_t dph_sec5_size;
  uint32_t dph_entry_size;
  uint32_t dph_sec8_size;
  uint32_t dph_w324;
  uint32_t dph_code_size;
  uint32_t dph_trailer_size;
  uint32_t dph_w336;
  uint32_t dph_w340;            // written by user space; the kernel never trusts it
};
static_assert(sizeof(struct dfw_program_header) == 344);
static_assert(__builtin_offsetof(struct dfw_program_header, dph_name) == 11);
static_assert(__builtin_offsetof(struct dfw_program_header, dph_digest) == 139);
static_assert(__builtin_offsetof(struct dfw_program_header, dph_action_size) == 284);
static_assert(__builtin_offsetof(struct dfw_program_header, dph_sec6_size) == 300);
static_assert(__builtin_offsetof(struct dfw_program_header, dph_code_size) == 328);
static_assert(__builtin_offsetof(struct dfw_program_header, dph_w340) == 340);
#define DFW_HDR_SIZE 344u

// Action record.
#define DFW_ACT_ACCEPT 0
#define DFW_ACT_DISCARD 1
#define DFW_ACT_REJECT 2
#define DFW_ACT_RI 3
#define DFW_ACT_CONTINUE 4
#define DFW_ACT_5 5
#define DFW_ACT_POLICED 6
#define DFW_AF_COUNT 0x01
#define DFW_AF_LOG 0x02
#define DFW_AF_CALLER 0x04
#define DFW_AF_SYSLOG 0x08
#define DFW_AF_POLICE 0x10
#define DFW_AF9_DIALER 0x40  // byte 9: dialer trigger, no engine short cut

struct dfw_action {
  uint8_t da_code;
  uint8_t da_pad1[3];
  uint8_t da_arg;
  uint8_t da_pad5[3];
  uint32_t da_flags;       // byte 8: flags, byte 9: flags2 (host order)
  uint32_t da_continue;    // code word of action 4
  uint32_t da_counter;
  uint32_t da_policer;
  uint32_t da_ri;
  uint32_t da_w28[3];
  uint32_t da_offset;      // byte offset of the terminal word in the code
  uint32_t da_w44;
  uint32_t da_w48;
};
static_assert(sizeof(struct dfw_action) == 52);
static_assert(__builtin_offsetof(struct dfw_action, da_offset) == 40);

struct dfw_routing_instance {
  uint8_t dri_pad[4];
  uint8_t dri_kind;
  char dri_name[128];
};
static_assert(sizeof(struct dfw_routing_instance) == 133);

struct dfw_counter {
  uint8_t dc_pad[3];
  uint8_t dc_namelen;
  char dc_name[128];
  uint32_t dc_packets;
  uint32_t dc_bytes;
  uint32_t dc_w140;
};
static_assert(sizeof(struct dfw_counter) == 144);

#define DFW_POL_PERCENT 0x02
#define DFW_POL_SHARED 0x08
#define DFW_POL_NODISCARD 0x20
#define DFW_POL_SHAPING 0x40

struct dfw_policer {
  uint32_t dp_rate[2];     // u64, low word first once converted
  uint32_t dp_burst[2];
  uint32_t dp_w16;
  uint8_t dp_pad20[7];
  uint8_t dp_namelen;
  char dp_name[128];
  uint8_t dp_nodiscard;
  uint8_t dp_pad157;
  uint8_t dp_flags;
  uint8_t dp_pad159[17];
};
static_assert(sizeof(struct dfw_policer) == 176);
static_assert(__builtin_offsetof(struct dfw_policer, dp_name) == 28);
static_assert(__builtin_offsetof(struct dfw_policer, dp_nodiscard) == 156);

struct dfw_policer_state {
  uint32_t dps_sec;
  uint32_t dps_usec;
  uint32_t dps_tokens;
  uint32_t dps_oop;
};
static_assert(sizeof(struct dfw_policer_state) == 16);

// Instruction words.
#define DFW_OP(w) ((w) & 7u)
#define DFW_TERMINAL_ACTION(i) (((uint32_t)(i) << 10) | 8u)
#define DFW_TERMINAL_NONE 4u
#define DFW_TRIE_END 511u

// Validation and match counters.
#define DFW_STAT_NOACTION 1
#define DFW_STAT_TERMINALS 4
#define DFW_STAT_INSNS 5
#define DFW_STAT_BAD_VERSION 6
#define DFW_STAT_BAD_MAGIC 7
#define DFW_STAT_BAD_SIZE 8
#define DFW_STAT_BAD_SEGSIZE 9
#define DFW_STAT_NO_TEXT 10
#define DFW_STAT_BAD_ACTION 11
#define DFW_STAT_BAD_COUNTER 12
#define DFW_STAT_BAD_POLICER 13
#define DFW_STAT_BAD_DIROFF 14
#define DFW_STAT_BAD_TERMINATION 15
#define DFW_STAT_MULTIPLE_REF 16
#define DFW_STAT_INS_UNREACHED 17
#define DFW_STAT_TRIE_SEQUENTIAL 18
#define DFW_STAT_TRUNCATED 19
#define DFW_STAT_BAD_BRANCH 20
#define DFW_STAT_BAD_DATA_OFFSET 21
#define DFW_STAT_BRANCH_TOO_FAR 22
#define DFW_STAT_BRANCH_INTO_TRIE 23
#define DFW_STAT_NOREF_TERMINATION 24
#define DFW_STAT_BAD_TRIE_BIT 25
#define DFW_STAT_BAD_TRIE_POINTER 26
#define DFW_STAT_TRIE_EXEC 27
#define DFW_STAT_TRIE_MISALIGN 28
#define DFW_STAT_TRIE_INTERLEAVED 29
#define DFW_STAT_TRIE_BAD_NEXTHOP 30
#define DFW_STAT_SECTION_LOOP 31
#define DFW_STAT_POLICED 32
#define DFW_NSTATS 33
#define DFW_MAX_CONTINUES 256

// The interface a packet came in on, as far as the interpreter needs it;
// dfw_ifcontext_of_ifl fills it from the logical unit.
struct dfw_ifcontext {
  void *dic_ifl;             // handed to the dialer function
  uint64_t dic_rate;         // rate of the logical unit
  uint64_t dic_shaping_rate; // class-of-service shaping rate, 0 when none
  uint16_t dic_devtype;      // device type
  uint8_t dic_pfe;           // device's engine byte (255: none)
};

typedef int (*dfw_police_fn)(const uint8_t *policer, struct dfw_policer_state *state,
                             const void *famrec, uint32_t rate_lo, uint32_t rate_hi);
typedef void (*dfw_syslog_fn)(const void *famrec, int action);
typedef void (*dfw_dialer_fn)(void *ifl);

__BEGIN_DECLS
extern uint32_t dfw_stats[DFW_NSTATS];
struct ifl;
// The context of a logical unit; false (and nothing filled) for none.
bool dfw_ifcontext_of_ifl(const struct ifl *ifl, struct dfw_ifcontext *ctx);

// Program images live in kernel memory obtained here: beside each image the
// kernel keeps its policer-state array and whether its code passed the
// checks, out of reach of the image's own bytes.
uint8_t *dfw_image_alloc(uint32_t len, int flags);
void dfw_image_free(uint8_t *image);
uint32_t dfw_image_length(const uint8_t *image);
// Allocates (or reallocates) the image's policer-state array for its
// policer section, read in host order. 0, EINVAL when the section is larger
// than the image, or ENOMEM.
[[nodiscard]] int dfw_image_alloc_policer_states(uint8_t *image, int flags);
struct dfw_policer_state *dfw_image_policer_states(const uint8_t *image);
// The state of policer i, NULL when the array has none for it.
struct dfw_policer_state *dfw_image_policer_state(const uint8_t *image, uint32_t i);
bool dfw_image_verified(const uint8_t *image);

// Total length of a converted image: 344 plus its sections.
uint32_t dfw_program_length(const uint8_t *image);

// The program arguments below are images from dfw_image_alloc.
[[nodiscard]] int dfw_check_filter(uint32_t len, uint8_t *program, uint16_t *scratch);
[[nodiscard]] int dfw_sanitize(uint32_t len, uint8_t *program, uint32_t keysize,
                               uint16_t *scratch);
int dfw_key_size(const uint8_t *program);
void dfw_log_err_stats(void);

int dfw_match(uint16_t tag, const uint8_t *program, const uint8_t *key, uint32_t keylen,
              const void *famrec, dfw_police_fn police, dfw_syslog_fn syslog,
              dfw_dialer_fn dialer, uint8_t *action_arg, const struct dfw_ifcontext *ifc,
              const struct dfw_routing_instance **ri, int no_short_cut, int *caller_flag);
bool dfw_police(const uint8_t *policer, struct dfw_policer_state *state, uint32_t pktlen,
                uint32_t rate_lo, uint32_t rate_hi);

// Services of the filter store that the interpreter calls.
struct dfw_policer_state *dfw_get_shared_policer_state(const uint8_t *policer);
void dfw_log(const uint8_t *program, int action, uint16_t tag, const uint8_t *key,
             uint32_t keylen, uint8_t action_arg);
bool dfw_syslog_allows(void);

// Whether a connected forwarding engine filters in hardware.
bool pfe_hw_has_firewall(void);
__END_DECLS
