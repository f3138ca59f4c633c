#pragma once
// Accept filters: loadable modules that hold new connections of a listener
// back until they are complete in the filter's sense.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct socket;
struct sockopt;
struct module;

#define ACCF_NAMELEN 16

// A registered filter. A null accf_callback marks one whose module has
// gone: its entry stays, since listeners may still point at it.
struct accept_filter {
  char accf_name[ACCF_NAMELEN];
  void (*accf_callback)(struct socket *so, void *arg, int waitflag);
  void *(*accf_create)(struct socket *so, char *arg);
  void (*accf_destroy)(struct socket *so);
  slist_entry<accept_filter> accf_next;
};

// A listener's filter state (the socket's so_accf).
struct so_accf {
  struct accept_filter *so_accept_filter;
  void *so_accept_filter_arg;  // what accf_create returned
  char *so_accept_filter_str;  // the name it was installed under, or null
};

// The SO_ACCEPTFILTER value.
struct accept_filter_arg {
  char af_name[ACCF_NAMELEN];
  char af_arg[256 - ACCF_NAMELEN];
};
static_assert(sizeof(struct accept_filter_arg) == 256);

MALLOC_DECLARE(M_ACCF);

__BEGIN_DECLS
extern int unloadable;  // net.inet.accf.unloadable
[[nodiscard]] int accept_filt_add(struct accept_filter *filt);
[[nodiscard]] int accept_filt_del(const char *name);
struct accept_filter *accept_filt_get(const char *name);
int accept_filt_generic_mod_event(struct module *mod, int event, void *data);
[[nodiscard]] int do_setopt_accept_filter(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int do_getopt_accept_filter(struct socket *so, struct sockopt *sopt);
__END_DECLS
