#pragma once
// Parsing of the options that follow a neighbour-discovery message: the
// record of the first option of each type, and the walk over them.

#include "sys/cdefs.h"
#include "sys/types.h"

// Option header: type, then the length in units of 8 bytes.
struct nd_opt_hdr {
  uint8_t nd_opt_type;
  uint8_t nd_opt_len;
};
static_assert(sizeof(struct nd_opt_hdr) == 2);

#define ND_OPT_SOURCE_LINKADDR 1
#define ND_OPT_TARGET_LINKADDR 2
#define ND_OPT_PREFIX_INFORMATION 3
#define ND_OPT_REDIRECTED_HEADER 4
#define ND_OPT_MTU 5
#define ND_OPT_CGA 11  // the secure options: 11 to 14
#define ND_OPT_SND_LAST 14
#define ND_OPT_MAX 16

// What nd6_options found: nd_opt_array[t] is the first option of type t
// (1 to 16); nd_opts_pi_end the last prefix information.
struct nd6_opts {
  struct nd_opt_hdr *nd_opt_array[ND_OPT_MAX + 1];
  struct nd_opt_hdr *nd_opts_search;  // the next option, NULL once done
  struct nd_opt_hdr *nd_opts_last;    // one past the options
  struct nd_opt_hdr *nd_opts_pi_end;
  int nd_opts_done;
  int nd_opts_snd;  // a secure option was seen
};

// The ICMPv6 counters the parser keeps.
struct nd6_opt_stats {
  uint32_t icp6s_nd_badopt;
  uint32_t icp6s_nd_toomanyopt;
};

__BEGIN_DECLS
extern int nd6_maxndopt;
extern struct nd6_opt_stats nd6_opt_stats;
void nd6_option_init(void *opt, int icmp6len, struct nd6_opts *ndopts);
struct nd_opt_hdr *nd6_option(struct nd6_opts *ndopts);
int nd6_options(struct nd6_opts *ndopts);
__END_DECLS
