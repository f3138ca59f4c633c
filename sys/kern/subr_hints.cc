// Device hints: the search over "hint.<driver>.<unit>.<resource>=<value>"
// texts and the readers drivers use. The texts come from the compiled table
// of this kernel, from the loader's environment or from the dynamic
// environment, as `hintmode` says; the source is chosen at the first search.

#include "sys/hints.h"

#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/param.h"
#include "sys/sx.h"
#include "sys/systm.h"

#if defined(HALVERN_I386)
// The i386 kernel is started by a loader whose command line can carry
// hints: they are used when there are any, else the compiled table.
int hintmode = 2;
#else
int hintmode = 1;
#endif

// One device per line, its hints in order; the block ends with an empty text.
char static_hints[] =
    "hint.fdc.0.at=isa\0hint.fdc.0.port=0x3F0\0hint.fdc.0.irq=6\0hint.fdc.0.drq=2\0"
    "hint.fd.0.at=fdc0\0hint.fd.0.drive=0\0"
    "hint.fd.1.at=fdc0\0hint.fd.1.drive=1\0"
    "hint.ata.0.at=isa\0hint.ata.0.port=0x1F0\0hint.ata.0.irq=14\0"
    "hint.ata.1.at=isa\0hint.ata.1.port=0x170\0hint.ata.1.irq=15\0"
    "hint.adv.0.at=isa\0hint.adv.0.disabled=1\0"
    "hint.bt.0.at=isa\0hint.bt.0.disabled=1\0"
    "hint.aha.0.at=isa\0hint.aha.0.disabled=1\0"
    "hint.aic.0.at=isa\0hint.aic.0.disabled=1\0"
    "hint.atkbdc.0.at=isa\0hint.atkbdc.0.port=0x060\0"
    "hint.atkbd.0.at=atkbdc\0hint.atkbd.0.irq=1\0"
    "hint.psm.0.at=atkbdc\0hint.psm.0.irq=12\0"
    "hint.vga.0.at=isa\0"
    "hint.sc.0.at=isa\0hint.sc.0.flags=0x100\0"
    "hint.vt.0.at=isa\0hint.vt.0.disabled=1\0"
    "hint.apm.0.disabled=1\0hint.apm.0.flags=0x20\0"
    "hint.sio.0.at=isa\0hint.sio.0.port=0x3F8\0hint.sio.0.flags=0x90\0hint.sio.0.irq=4\0"
    "hint.sio.1.at=isa\0hint.sio.1.port=0x3E8\0hint.sio.1.irq=5\0"
    "hint.sio.2.at=isa\0hint.sio.2.port=0x2F8\0hint.sio.2.irq=3\0"
    "hint.sio.3.at=isa\0hint.sio.3.port=0x2E8\0hint.sio.3.irq=7\0"
    "hint.ppc.0.at=isa\0hint.ppc.0.irq=7\0"
    "hint.ed.0.at=isa\0hint.ed.0.disabled=1\0hint.ed.0.port=0x280\0hint.ed.0.irq=10\0"
    "hint.ed.0.maddr=0xd8000\0"
    "hint.cs.0.at=isa\0hint.cs.0.disabled=1\0hint.cs.0.port=0x300\0"
    "hint.sn.0.at=isa\0hint.sn.0.disabled=1\0hint.sn.0.port=0x300\0hint.sn.0.irq=10\0"
    "hint.ie.0.at=isa\0hint.ie.0.disabled=1\0hint.ie.0.port=0x300\0hint.ie.0.irq=10\0"
    "hint.ie.0.maddr=0xd0000\0"
    "hint.fe.0.at=isa\0hint.fe.0.disabled=1\0hint.fe.0.port=0x300\0"
    "hint.lnc.0.at=isa\0hint.lnc.0.disabled=1\0hint.lnc.0.port=0x280\0hint.lnc.0.irq=10\0"
    "hint.lnc.0.drq=0\0"
    "hint.em.0.at=pci3\0"
    "\0";

namespace {

char *hintp;          // the static block searched, NULL until chosen
int use_kenv;         // search the dynamic environment instead
int checkmethod = 1;  // 1 until the choice is final

constexpr size_t kNameMax = 32, kResMax = 32, kValueMax = 128;

// The fields of one hint text, read as the pattern
// "hint.%32[^.].%d.%32[^=]=%128s" reads them.
struct hint_fields {
  char name[kNameMax + 1];
  int unit;
  char resname[kResMax + 1];
  char value[kValueMax + 1];
};

// A run of 1 to max characters up to `stop`, copied into out.
bool scan_until(const char *&p, char stop, size_t max, char *out) {
  size_t n = 0;
  while (p[n] != '\0' && p[n] != stop && n < max) {
    out[n] = p[n];
    n++;
  }
  if (n == 0) return false;
  out[n] = '\0';
  p += n;
  return true;
}

bool scan_int(const char *&p, int *out) {
  const char *q = p;
  while (isspace(static_cast<unsigned char>(*q))) q++;
  bool neg = *q == '-';
  if (*q == '-' || *q == '+') q++;
  if (!isdigit(static_cast<unsigned char>(*q))) return false;
  // An out-of-range unit saturates rather than wrapping onto another unit.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*q)); q++) {
    if (v < kLimit) v = v * 10 + (*q - '0');
  }
  v = neg ? -MIN(v, kLimit) : MIN(v, kLimit - 1);
  *out = static_cast<int>(v);
  p = q;
  return true;
}

bool scan_literal(const char *&p, const char *lit) {
  size_t n = strlen(lit);
  if (strncmp(p, lit, n) != 0) return false;
  p += n;
  return true;
}

// Number of fields read, as a scanner would count them.
int scan_hint(const char *text, hint_fields *f) {
  const char *p = text;
  if (!scan_literal(p, "hint.") || !scan_until(p, '.', kNameMax, f->name)) return 0;
  if (!scan_literal(p, ".") || !scan_int(p, &f->unit)) return 1;
  if (!scan_literal(p, ".") || !scan_until(p, '=', kResMax, f->resname)) return 2;
  if (!scan_literal(p, "=")) return 3;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  size_t n = 0;
  while (p[n] != '\0' && !isspace(static_cast<unsigned char>(p[n])) && n < kValueMax) {
    f->value[n] = p[n];
    n++;
  }
  if (n == 0) return 3;
  f->value[n] = '\0';
  return 4;
}

bool block_has_hint(const char *block) {
  for (char *cp = const_cast<char *>(block); cp != nullptr && *cp != '\0'; cp = kernenv_next(cp)) {
    if (strncmp(cp, "hint.", 5) == 0) return true;
  }
  return false;
}

void choose_source(void) {
  if (!checkmethod) return;
  hintp = nullptr;
  switch (hintmode) {
    case 1:
      hintp = static_hints;
      checkmethod = 0;
      break;
    case 2:
      if (dynamic_kenv) {
        sx_slock(&kenv_lock);
        for (int i = 0; kenvp[i] != nullptr; i++) {
          if (strncmp(kenvp[i], "hint.", 5) == 0) {
            use_kenv = 1;
            checkmethod = 0;
            break;
          }
        }
        sx_sunlock(&kenv_lock);
        if (use_kenv) return;
      }
      hintp = block_has_hint(kern_envp) ? kern_envp : static_hints;
      break;
    default:
      break;
  }
  if (hintp == nullptr) {
    if (dynamic_kenv) {
      use_kenv = 1;
      checkmethod = 0;
    } else {
      hintp = kern_envp;
    }
  }
}

struct hint_query {
  const char *name;     // criteria; NULL matches anything
  const int *unit;
  const char *resname;
  const char *value;
};

struct hint_match {
  const char *name;
  int namelen;
  int unit;
  const char *resname;
  int resnamelen;
  const char *value;
};

// Whether one text is a hint meeting the query; a malformed hint is
// reported and disabled for good by turning its 'h' into 'H'.
bool hint_matches(char *cp, int line, const int *startln, const hint_query &q, hint_match *m) {
  if (strncmp(cp, "hint.", 5) != 0) return false;
  hint_fields f;
  if (scan_hint(cp, &f) < 4) {
    printf("CONFIG: invalid hint '%s'\n", cp);
    cp[0] = 'H';
    return false;
  }
  if (startln != nullptr && *startln >= 0 && line < *startln) return false;
  if (q.name != nullptr && strcmp(q.name, f.name) != 0) return false;
  if (q.unit != nullptr && *q.unit != f.unit) return false;
  if (q.resname != nullptr && strcmp(q.resname, f.resname) != 0) return false;
  if (q.value != nullptr && strcmp(q.value, f.value) != 0) return false;
  const char *s = strchr(cp, '.') + 1;
  m->name = s;
  m->namelen = static_cast<int>(strlen(f.name));
  m->unit = f.unit;
  s = strchr(strchr(s, '.') + 1, '.') + 1;
  m->resname = s;
  m->resnamelen = static_cast<int>(strlen(f.resname));
  m->value = strchr(cp, '=') + 1;
  return true;
}

// One pass over the chosen source. `startln`, when given and not negative,
// skips the texts before it and is moved past the match.
int res_find(int *startln, const hint_query &q, hint_match *m) {
  choose_source();
  int line = 0;
  bool found = false;
  if (use_kenv) {
    sx_slock(&kenv_lock);
    for (int i = 0; kenvp[i] != nullptr && !found; i++) {
      found = hint_matches(kenvp[i], ++line, startln, q, m);
    }
    sx_sunlock(&kenv_lock);
  } else if (hintp != nullptr && *hintp != '\0') {
    for (char *cp = hintp; cp != nullptr && !found; cp = kernenv_next(cp)) {
      found = hint_matches(cp, ++line, startln, q, m);
    }
  }
  if (!found) return ENOENT;
  if (startln != nullptr) *startln = line + 1;
  return 0;
}

// A hint written for unit -1 stands for every unit without its own.
int resource_find(int *startln, hint_query q, hint_match *m) {
  if (res_find(startln, q, m) == 0) return 0;
  if (q.unit == nullptr) return ENOENT;
  static const int any_unit = -1;
  q.unit = &any_unit;
  return res_find(startln, q, m);
}

int find_value(const char *name, int unit, const char *resname, const char **value) {
  hint_match m;
  int error = resource_find(nullptr, {name, &unit, resname, nullptr}, &m);
  if (error == 0) *value = m.value;
  return error;
}

int find_number(const char *name, int unit, const char *resname, u_long *out) {
  const char *str;
  int error = find_value(name, unit, resname, &str);
  if (error) return error;
  if (*str == '\0') return EFTYPE;
  char *end;
  u_long v = strtoul(str, &end, 0);
  if (*end != '\0') return EFTYPE;
  *out = v;
  return 0;
}

// Driver names handed out by resource_find_match live in this ring until it
// wraps.
char name_ring[256];
size_t name_ring_off;

const char *ring_copy(const char *s, int len) {
  size_t n = static_cast<size_t>(len);
  if (n > 255) return nullptr;
  if (name_ring_off + n + 1 > 255) name_ring_off = 0;
  char *to = name_ring + name_ring_off;
  bcopy(s, to, n);
  to[n] = '\0';
  name_ring_off += n + 1;
  return to;
}

}  // namespace

extern "C" int resource_int_value(const char *name, int unit, const char *resname, int *result) {
  u_long v;
  int error = find_number(name, unit, resname, &v);
  if (error == 0) *result = static_cast<int>(v);
  return error;
}

extern "C" int resource_long_value(const char *name, int unit, const char *resname, long *result) {
  u_long v;
  int error = find_number(name, unit, resname, &v);
  if (error == 0) *result = static_cast<long>(v);
  return error;
}

extern "C" int resource_string_value(const char *name, int unit, const char *resname,
                                     const char **result) {
  return find_value(name, unit, resname, result);
}

extern "C" int resource_disabled(const char *name, int unit) {
  int value;
  if (resource_int_value(name, unit, "disabled", &value) != 0) return 0;
  return value;
}

extern "C" int resource_find_match(int *anchor, const char **name, int *unit, const char *resname,
                                   const char *value) {
  hint_match m;
  int error = resource_find(anchor, {nullptr, nullptr, resname, value}, &m);
  if (error) return error;
  *name = ring_copy(m.name, m.namelen);
  *unit = m.unit;
  return 0;
}

extern "C" int resource_find_dev(int *anchor, const char *name, int *unit, const char *resname,
                                 const char *value) {
  hint_match m;
  int error = resource_find(anchor, {name, nullptr, resname, value}, &m);
  if (error) return error;
  *unit = m.unit;
  return 0;
}

// For tests only: forgets the chosen source so the next search chooses
// again under the current `hintmode`.
extern "C" void hints_test_reset(void) {
  hintp = nullptr;
  use_kenv = 0;
  checkmethod = 1;
  name_ring_off = 0;
}
