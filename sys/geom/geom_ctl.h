#pragma once
// Control requests as a class's control method sees them, and the
// accessors it reads and writes their parameters with.

#include "sys/cdefs.h"
#include "sys/types.h"

struct sbuf;
struct g_class;
struct g_geom;
struct g_provider;

#define GCTL_VERSION 2

// Parameter flags: from user space, then the kernel's own.
#define GCTL_PARAM_RD 1
#define GCTL_PARAM_WR 2
#define GCTL_PARAM_ASCII 4
#define GCTL_PARAM_NAMEKERNEL 8
#define GCTL_PARAM_VALUEKERNEL 16
#define GCTL_PARAM_CHANGED 32

#define SPECNAMELEN 63

// One parameter, with the user's addresses and the kernel's copies.
struct gctl_req_arg {
  u_int nlen;
  char *name;        // kernel copy, once copied in
  uint32_t uname;    // user address of the name
  u_int flag;
  int len;
  uint32_t uvalue;   // user address of the value
  void *kvalue;      // kernel copy, once copied in
};

struct gctl_req {
  u_int version;
  u_int narg;
  struct gctl_req_arg *arg;
  u_int lerror;
  int nerror;
  struct sbuf *serror;  // the first error text
};

__BEGIN_DECLS
int gctl_error(struct gctl_req *req, const char *fmt, ...) __printflike(2, 3);
void *gctl_get_param(struct gctl_req *req, const char *param, int *len);
const char *gctl_get_asciiparam(struct gctl_req *req, const char *param);
void *gctl_get_paraml(struct gctl_req *req, const char *param, int len);
void gctl_set_param(struct gctl_req *req, const char *param, const void *ptr, int len);
struct g_class *gctl_get_class(struct gctl_req *req, const char *arg);
struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mp, const char *arg);
struct g_provider *gctl_get_provider(struct gctl_req *req, const char *arg);
__END_DECLS
