// Control requests from user space through "geom.ctl": the parameters are
// copied in, the class's control method runs as an event, changed
// parameters are copied back out and the first error goes back as text.

#include "sys/stdarg.h"

#include "geom/geom_ctl.h"
#include "geom/geom_int.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/ioccom.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/param.h"

namespace {

// The request and parameter records as user space lays them out (i386).
struct gctl_req_user {
  // Pointers are 32-bit user addresses held as integers, which keeps the layout independent of the
  // kernel's pointer size. arg points to narg parameter records; error points to a buffer of
  // lerror bytes for the error text.
  uint32_t version;
  uint32_t reserved1;
  uint32_t narg;
  uint32_t arg;
  uint32_t lerror;
  uint32_t error;
  uint32_t reserved2;
  int32_t nerror;
  uint32_t serror;
};
static_assert(sizeof(gctl_req_user) == 36);

struct gctl_req_arg_user {
  // nlen counts the name's terminating zero. name and value are user addresses; len is signed and
  // is checked before it is used as a size.
  uint32_t nlen;
  uint32_t name;
  uint32_t reserved[2];
  uint32_t flag;
  int32_t len;
  uint32_t value;
  uint32_t kvalue;
};
static_assert(sizeof(gctl_req_arg_user) == 32);

// The record's size and the version are part of the command number: 0x24 is 36 bytes, 0x47 is 'G'
// and 0x02 the version. Changing the record changes the command.
constexpr u_long GEOM_CTL = _IOC(IOC_IN, 'G', GCTL_VERSION, sizeof(gctl_req_user));
static_assert(GEOM_CTL == 0x80244702);

// More parameters than any class takes; bounds the table copied in.
constexpr uint32_t kMaxArgs = 1024;
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// Whether the caller can write every page of a user range: one byte of each
// page is read and written back unchanged.
bool user_writable(uint32_t addr, uint32_t len) {
  // Summed in 64 bits: in 32 bits 0xFFFFF000 + 0x2000 would wrap to 0x1000 and the loop would end
  // without probing a byte.
  uint64_t end = uint64_t{addr} + len;
  // Goes from addr to the start of each following page. For addr 0x1FF0 and length 0x20 it probes
  // 0x1FF0 and 0x2000, then stops at 0x2010.
  for (uint64_t a = addr; a < end; a = (a & ~uint64_t{PAGE_SIZE - 1}) + PAGE_SIZE) {
    int c = fubyte(uptr(static_cast<uint32_t>(a)));
    if (c < 0 || subyte(uptr(static_cast<uint32_t>(a)), c) != 0) return false;
  }
  return true;
}

// Failures are reported through req: nerror for an errno, gctl_error for text. The caller must
// check both, and must call gctl_free even after a failure, as earlier parameters may already be
// held.
void gctl_copyin(struct gctl_req *req, const gctl_req_user &u) {
  if (u.narg > kMaxArgs) {
    req->nerror = EINVAL;
    return;
  }
  size_t n = u.narg;
  // The extra byte keeps the size above zero for a request without parameters.
  auto *uargs = static_cast<gctl_req_arg_user *>(malloc(n * sizeof(gctl_req_arg_user) + 1, M_TEMP, M_WAITOK));
  if (copyin(uptr(u.arg), uargs, n * sizeof(gctl_req_arg_user)) != 0) {
    free(uargs, M_TEMP);
    req->nerror = ENOMEM;
    return;
  }
  auto *ap = static_cast<struct gctl_req_arg *>(malloc(n * sizeof(struct gctl_req_arg) + 1, M_GEOM,
                                                      M_WAITOK | M_ZERO));
  for (size_t i = 0; i < n; i++) {
    ap[i].nlen = uargs[i].nlen;
    ap[i].uname = uargs[i].name;
    // Only these three flags are taken from the user. The others tell gctl_free which pointers are
    // kernel memory and gctl_copyout what to send, so they must be set by the kernel alone.
    ap[i].flag = uargs[i].flag & (GCTL_PARAM_RD | GCTL_PARAM_WR | GCTL_PARAM_ASCII);
    ap[i].len = uargs[i].len;
    ap[i].uvalue = uargs[i].value;
  }
  free(uargs, M_TEMP);
  // Attached before names and values are fetched, so that gctl_free finds whatever was allocated
  // if the loop stops early. The table is zeroed, so entries not reached carry no kernel flags or
  // pointers.
  req->narg = u.narg;
  req->arg = ap;
  for (size_t i = 0; i < n; i++) {
    if (ap[i].nlen < 1 || ap[i].nlen > SPECNAMELEN) {
      gctl_error(req, "wrong param name length %zu: %u", i, ap[i].nlen);
      return;
    }
    auto *name = static_cast<char *>(malloc(ap[i].nlen, M_GEOM, M_WAITOK));
    int error = copyin(uptr(ap[i].uname), name, ap[i].nlen);
    if (error != 0) {
      free(name, M_GEOM);
      req->nerror = error;
      return;
    }
    if (name[ap[i].nlen - 1] != '\0') {
      free(name, M_GEOM);
      gctl_error(req, "unterminated param name");
      return;
    }
    // From here the request owns the name; before this point each failure frees it locally. The
    // value below follows the same pattern.
    ap[i].name = name;
    ap[i].flag |= GCTL_PARAM_NAMEKERNEL;
    // Zero is refused as well. A negative length cast to size_t would become a huge allocation.
    if (ap[i].len <= 0) {
      gctl_error(req, "negative param length");
      return;
    }
    auto *value = static_cast<char *>(malloc(static_cast<size_t>(ap[i].len), M_GEOM, M_WAITOK));
    error = copyin(uptr(ap[i].uvalue), value, static_cast<size_t>(ap[i].len));
    if (error != 0) {
      free(value, M_GEOM);
      req->nerror = error;
      return;
    }
    if ((ap[i].flag & GCTL_PARAM_ASCII) && value[ap[i].len - 1] != '\0') {
      free(value, M_GEOM);
      gctl_error(req, "unterminated param value");
      return;
    }
    ap[i].kvalue = value;
    ap[i].flag |= GCTL_PARAM_VALUEKERNEL;
  }
}

void gctl_copyout(struct gctl_req *req) {
  // A text error does not set nerror, so parameters a class changed before complaining are still
  // copied out.
  if (req->nerror != 0) return;
  for (u_int i = 0; i < req->narg; i++) {
    struct gctl_req_arg *ap = &req->arg[i];
    if ((ap->flag & GCTL_PARAM_CHANGED) == 0) continue;
    int error = copyout(ap->kvalue, uptr(ap->uvalue), static_cast<size_t>(ap->len));
    if (error != 0) {
      req->nerror = error;
      return;
    }
  }
}

void gctl_free(struct gctl_req *req) {
  for (u_int i = 0; i < req->narg; i++) {
    struct gctl_req_arg *ap = &req->arg[i];
    // The flags tell kernel copies from entries whose copying failed or was not reached.
    if (ap->flag & GCTL_PARAM_NAMEKERNEL) free(ap->name, M_GEOM);
    if ((ap->flag & GCTL_PARAM_VALUEKERNEL) && ap->len > 0) free(ap->kvalue, M_GEOM);
  }
  if (req->arg != nullptr) free(req->arg, M_GEOM);
  if (req->serror != nullptr) sbuf_delete(req->serror);
}

void gctl_dump(struct gctl_req *req) {
  printf("Dump of gctl request at %p:\n", req);
  if (req->nerror > 0) {
    printf("  nerror:\t%d\n", req->nerror);
    if (sbuf_len(req->serror) > 0) printf("  error:\t\"%s\"\n", sbuf_data(req->serror));
  }
  for (u_int i = 0; i < req->narg; i++) {
    struct gctl_req_arg *ap = &req->arg[i];
    if (ap->flag & GCTL_PARAM_NAMEKERNEL)
      printf("  param:\t\"%s\"", ap->name);
    else
      printf("  param:\t%u@%p", ap->nlen, uptr(ap->uname));
    printf(" [%s%s%d] = ", (ap->flag & GCTL_PARAM_RD) ? "R" : "", (ap->flag & GCTL_PARAM_WR) ? "W" : "", ap->len);
    // A dump can follow a copy that stopped halfway, so entries without a kernel value show the
    // user address instead.
    if ((ap->flag & GCTL_PARAM_VALUEKERNEL) == 0) {
      printf(" =@ %p", uptr(ap->uvalue));
    } else if (ap->flag & GCTL_PARAM_ASCII) {
      printf("\"%s\"", static_cast<char *>(ap->kvalue));
    } else if (ap->len < 1) {
      printf(" = %p", ap->kvalue);
    } else {
      auto *p = static_cast<unsigned char *>(ap->kvalue);
      for (int j = 0; j < ap->len && j < 512; j++) printf(" %02x", p[j]);
    }
    printf("\n");
  }
}

void g_ctl_req(void *arg, int flag) {
  // req lives on the stack of g_ctl_ioctl_ctl, which waits for this event to end.
  if (flag == EV_CANCEL) return;
  g_topology_assert();
  auto *req = static_cast<struct gctl_req *>(arg);
  struct g_class *mp = gctl_get_class(req, "class");
  if (mp == nullptr) {
    // gctl_get_class records nothing when the parameter is absent, so that case gets its text
    // here. In the other cases the text is already there and a second one would count as a further
    // error.
    if (!sbuf_done(req->serror)) gctl_error(req, "Class not found");
    return;
  }
  const char *verb = static_cast<const char *>(gctl_get_param(req, "verb", nullptr));
  if (mp->ctlreq == nullptr)
    gctl_error(req, "Class takes no requests");
  else
    mp->ctlreq(req, mp, verb);
}

int g_ctl_ioctl_ctl(caddr_t data) {
  auto *u = reinterpret_cast<gctl_req_user *>(data);
  struct gctl_req req = {};
  req.version = u->version;
  req.lerror = u->lerror;
  u->nerror = 0;
  req.serror = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
  // Tested before any class runs, so that a request does not take effect and then have nowhere to
  // report. Two bytes are the least that hold one character and the terminating zero.
  if (u->lerror < 2 || !user_writable(u->error, u->lerror)) {
    sbuf_delete(req.serror);
    return EINVAL;
  }
  if (u->version != GCTL_VERSION) {
    gctl_error(&req, "kernel and libgeom version mismatch.");
  } else {
    gctl_copyin(&req, *u);
    if (g_debugflags & G_F_CTLDUMP) gctl_dump(&req);
    // The class is called only if copying in produced neither an errno nor a text.
    if (req.nerror == 0 && !sbuf_done(req.serror)) {
      req.nerror = g_waitfor_event(g_ctl_req, &req, M_WAITOK, nullptr);
      gctl_copyout(&req);
    }
  }
  // nerror now becomes the result of this copyout. A request refused with a text thus returns 0
  // once the text has been delivered, and the text is what tells the caller of the failure.
  if (sbuf_done(req.serror)) {
    size_t len = static_cast<size_t>(sbuf_len(req.serror)) + 1;
    if (len > u->lerror) len = u->lerror;
    req.nerror = copyout(sbuf_data(req.serror), uptr(u->error), len);
  }
  int error = req.nerror;
  u->nerror = error;
  gctl_free(&req);
  return error;
}

}  // namespace

extern "C" int g_ctl_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *) {
  if (cmd == GEOM_CTL) return g_ctl_ioctl_ctl(data);
  return ENOIOCTL;
}

namespace {
struct cdevsw g_ctl_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "g_ctl",
    .d_ioctl = g_ctl_ioctl,
};

// Ignores the access flags, which lets gctl_set_param tell a missing parameter from one without
// write access.
struct gctl_req_arg *find_param(struct gctl_req *req, const char *param) {
  for (u_int i = 0; i < req->narg; i++) {
    struct gctl_req_arg *ap = &req->arg[i];
    if (ap->name != nullptr && strcmp(param, ap->name) == 0) return ap;
  }
  return nullptr;
}

// Passes over entries that lack the read flag, so among duplicates the first readable one is
// found.
struct gctl_req_arg *find_readable(struct gctl_req *req, const char *param) {
  for (u_int i = 0; i < req->narg; i++) {
    struct gctl_req_arg *ap = &req->arg[i];
    if (ap->name != nullptr && strcmp(param, ap->name) == 0 && (ap->flag & GCTL_PARAM_RD)) return ap;
  }
  return nullptr;
}
}  // namespace

extern "C" void g_ctl_init(void) {
  make_dev(&g_ctl_cdevsw, 0, 0, 5, 0640, "%s", "geom.ctl");
}

extern "C" int gctl_error(struct gctl_req *req, const char *fmt, ...) {
  if (req == nullptr) return EINVAL;
  // The first text is kept. A finished sbuf marks that one exists; a later call drops its own
  // text, sets EEXIST if no errno is set and returns it.
  if (sbuf_done(req->serror)) {
    if (req->nerror == 0) req->nerror = EEXIST;
    return req->nerror;
  }
  // An errno recorded earlier takes precedence and the text is dropped.
  if (req->nerror != 0) return req->nerror;
  va_list ap;
  va_start(ap, fmt);
  sbuf_vprintf(req->serror, fmt, ap);
  va_end(ap);
  sbuf_finish(req->serror);
  if (g_debugflags & G_F_CTLDUMP) printf("gctl %p error \"%s\"\n", req, sbuf_data(req->serror));
  return 0;
}

// Absent and unreadable look alike: null, with no error recorded and *len unset. The pointer
// refers to the request's own copy and is valid until gctl_free.
extern "C" void *gctl_get_param(struct gctl_req *req, const char *param, int *len) {
  struct gctl_req_arg *ap = find_readable(req, param);
  if (ap == nullptr) return nullptr;
  if (len != nullptr) *len = ap->len;
  return ap->kvalue;
}

// Null without an error means absent; a malformed value gives null with a text recorded.
extern "C" const char *gctl_get_asciiparam(struct gctl_req *req, const char *param) {
  struct gctl_req_arg *ap = find_readable(req, param);
  if (ap == nullptr) return nullptr;
  auto *p = static_cast<const char *>(ap->kvalue);
  if (ap->len < 1) {
    gctl_error(req, "No length argument (%s)", param);
    return nullptr;
  }
  // Checked here too, because copying in tests the terminator only for parameters the user flagged
  // as ASCII.
  if (p[ap->len - 1] != '\0') {
    gctl_error(req, "Unterminated argument (%s)", param);
    return nullptr;
  }
  return p;
}

extern "C" void *gctl_get_paraml(struct gctl_req *req, const char *param, int len) {
  int i;
  // i is set only when p is not null, so the null test has to come first.
  void *p = gctl_get_param(req, param, &i);
  if (p == nullptr)
    gctl_error(req, "Missing %s argument", param);
  else if (i != len) {
    p = nullptr;
    gctl_error(req, "Wrong length %s argument", param);
  }
  return p;
}

extern "C" void gctl_set_param(struct gctl_req *req, const char *param, const void *ptr, int len) {
  struct gctl_req_arg *ap = find_param(req, param);
  if (ap == nullptr) {
    gctl_error(req, "Missing %s argument", param);
    return;
  }
  if ((ap->flag & GCTL_PARAM_WR) == 0) {
    gctl_error(req, "No write access %s argument", param);
    return;
  }
  // A longer buffer is accepted: only its first len bytes are replaced, and gctl_copyout later
  // sends the whole value back.
  if (ap->len < len) {
    gctl_error(req, "Wrong length %s argument", param);
    return;
  }
  bcopy(ptr, ap->kvalue, static_cast<size_t>(len));
  // Without this flag the new value would stay in the kernel.
  ap->flag |= GCTL_PARAM_CHANGED;
}

extern "C" struct g_class *gctl_get_class(struct gctl_req *req, const char *arg) {
  const char *p = gctl_get_asciiparam(req, arg);
  if (p == nullptr) return nullptr;
  for (struct g_class *mp : iterate(g_classes))
    if (strcmp(p, mp->name) == 0) return mp;
  gctl_error(req, "Class not found");
  return nullptr;
}

extern "C" struct g_geom *gctl_get_geom(struct gctl_req *req, struct g_class *mpr, const char *arg) {
  const char *p = gctl_get_asciiparam(req, arg);
  if (p != nullptr) {
    for (struct g_class *mp : iterate(g_classes)) {
      // A null mpr searches the geoms of every class.
      if (mpr != nullptr && mpr != mp) continue;
      for (struct g_geom *gp : iterate(mp->geom))
        if (strcmp(p, gp->name) == 0) return gp;
    }
  }
  gctl_error(req, "Geom not found");
  return nullptr;
}

extern "C" struct g_provider *gctl_get_provider(struct gctl_req *req, const char *arg) {
  const char *p = gctl_get_asciiparam(req, arg);
  // As with gctl_get_class, an absent parameter gives null and no text.
  if (p == nullptr) return nullptr;
  struct g_provider *pp = g_provider_by_name(p);
  if (pp != nullptr) return pp;
  gctl_error(req, "Provider not found");
  return nullptr;
}
