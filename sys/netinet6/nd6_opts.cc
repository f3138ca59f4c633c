// The options of received neighbour-discovery messages. The walk trusts
// nothing of the bytes it is given: a length byte is read only when it lies
// inside the options, and an option that is empty or runs past their end
// makes the whole set invalid.

#include "netinet6/nd6_opts.h"

#include "netinet6/nd6_snd.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int nd6_maxndopt = 10;
struct nd6_opt_stats nd6_opt_stats;

namespace {

uint8_t *bytes(struct nd_opt_hdr *p) { return reinterpret_cast<uint8_t *>(p); }

void clear(struct nd6_opts *ndopts) { memset(ndopts, 0, sizeof *ndopts); }

// The two checks both walkers start with.
bool usable(const struct nd6_opts *ndopts, const char *who) {
  if (ndopts == nullptr) {
    kern_log(LOG_ERR, "%s: ndopts argument is NULL", who);
    return false;
  }
  if (ndopts->nd_opts_last == nullptr) {
    kern_log(LOG_ERR, "%s: uninitialized ndopts argument", who);
    return false;
  }
  return true;
}

// Where an option's first occurrence is kept; later ones are noted only.
void keep_first(struct nd6_opts *ndopts, struct nd_opt_hdr *opt) {
  if (ndopts->nd_opt_array[opt->nd_opt_type] != nullptr) {
    if (nd6_debug) kern_log(LOG_INFO, "duplicated ND6 option found (type=%d)\n", opt->nd_opt_type);
    return;
  }
  ndopts->nd_opt_array[opt->nd_opt_type] = opt;
}

}  // namespace

void nd6_option_init(void *opt, int icmp6len, struct nd6_opts *ndopts) {
  // A message without options still initialises the record: its walk
  // finds nothing and is done.
  static struct nd_opt_hdr no_options;
  clear(ndopts);
  if (opt == nullptr || icmp6len <= 0) {
    ndopts->nd_opts_last = opt != nullptr ? static_cast<struct nd_opt_hdr *>(opt) : &no_options;
    ndopts->nd_opts_done = 1;
    return;
  }
  ndopts->nd_opts_search = static_cast<struct nd_opt_hdr *>(opt);
  ndopts->nd_opts_last = reinterpret_cast<struct nd_opt_hdr *>(static_cast<uint8_t *>(opt) + icmp6len);
}

struct nd_opt_hdr *nd6_option(struct nd6_opts *ndopts) {
  if (!usable(ndopts, "nd6_option")) return nullptr;
  if (ndopts->nd_opts_search == nullptr || ndopts->nd_opts_done) return nullptr;
  struct nd_opt_hdr *opt = ndopts->nd_opts_search;
  uint8_t *end = bytes(ndopts->nd_opts_last);
  // The length byte itself must lie inside the options.
  if (&opt->nd_opt_len >= end) {
    clear(ndopts);
    return nullptr;
  }
  size_t olen = size_t(opt->nd_opt_len) << 3;
  if (olen == 0 || olen > size_t(end - bytes(opt))) {
    clear(ndopts);
    return nullptr;
  }
  uint8_t *next = bytes(opt) + olen;
  if (next == end) {
    ndopts->nd_opts_done = 1;
    ndopts->nd_opts_search = nullptr;
  } else {
    ndopts->nd_opts_search = reinterpret_cast<struct nd_opt_hdr *>(next);
  }
  return opt;
}

int nd6_options(struct nd6_opts *ndopts) {
  if (!usable(ndopts, "nd6_options")) return -1;
  if (ndopts->nd_opts_search == nullptr) return 0;
  for (int seen = 0;;) {
    struct nd_opt_hdr *opt = nd6_option(ndopts);
    if (opt == nullptr) {
      // nd6_option cleared the record: the options are invalid.
      nd6_opt_stats.icp6s_nd_badopt++;
      clear(ndopts);
      return -1;
    }
    uint8_t type = opt->nd_opt_type;
    switch (type) {
      case ND_OPT_SOURCE_LINKADDR:
      case ND_OPT_TARGET_LINKADDR:
      case ND_OPT_REDIRECTED_HEADER:
      case ND_OPT_MTU:
      case 15:
      case 16: keep_first(ndopts, opt); break;
      case ND_OPT_PREFIX_INFORMATION:
        if (ndopts->nd_opt_array[type] == nullptr) ndopts->nd_opt_array[type] = opt;
        ndopts->nd_opts_pi_end = opt;
        break;
      case 11:
      case 12:
      case 13:
      case ND_OPT_SND_LAST:
        ndopts->nd_opts_snd = 1;
        keep_first(ndopts, opt);
        break;
      default:
        if (nd6_debug) kern_log(LOG_DEBUG, "nd6_options: unsupported option %d - option ignored\n", type);
        break;
    }
    if (ndopts->nd_opts_done) break;
    if (++seen >= nd6_maxndopt) {
      nd6_opt_stats.icp6s_nd_toomanyopt++;
      if (nd6_debug) kern_log(LOG_INFO, "too many loop in nd opt\n");
      break;
    }
  }
  return 0;
}
