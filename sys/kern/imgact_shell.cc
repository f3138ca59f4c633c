// The interpreter-script activator: a file that starts with "#!" names the
// program that runs it. The argument list becomes the interpreter, its one
// optional argument, the script's path and the caller's arguments after the
// first, and exec starts over with the interpreter.

#include "sys/imgact.h"

#include "sys/errno.h"
#include "sys/imgact_elf.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The interpreter line of a script: the name and the optional argument as
// ranges of the header.
struct shell_line {
  const char *interp;
  size_t interp_len;
  const char *opt;  // null when there is none
  size_t opt_len;
};

int parse_line(const char *hdr, size_t scan, shell_line *line) {
  const char *end = hdr + scan;
  const char *p = hdr + 2;
  while (p < end && is_blank(*p)) p++;
  line->interp = p;
  while (p < end && !is_blank(*p) && *p != '\n' && *p != '\0') p++;
  line->interp_len = static_cast<size_t>(p - line->interp);
  if (line->interp_len == 0) return ENOEXEC;
  if (line->interp_len >= EXEC_INTERP_MAX) return ENAMETOOLONG;

  while (p < end && is_blank(*p)) p++;
  const char *opt = p;
  while (p < end && *p != '\n' && *p != '\0') p++;
  while (p > opt && is_blank(p[-1])) p--;
  line->opt = p > opt ? opt : nullptr;
  line->opt_len = static_cast<size_t>(p - opt);
  return 0;
}

// Appends n bytes and a terminator at dst; the byte after them.
char *put_string(char *dst, const char *src, size_t n) {
  memcpy(dst, src, n);
  dst[n] = '\0';
  return dst + n + 1;
}

}  // namespace

extern "C" int exec_shell_imgact(struct image_params *imgp) {
  const char *hdr = imgp->image_header;
  if (hdr[0] != '#' || hdr[1] != '!') return -1;
  // A script whose interpreter is itself a script.
  if (imgp->interpreted) return ENOEXEC;
  imgp->interpreted = 1;

  size_t scan = MIN(static_cast<size_t>(imgp->attr->va_size), static_cast<size_t>(PAGE_SIZE));
  shell_line line;
  int error = parse_line(hdr, scan, &line);
  if (error != 0) return error;

  struct image_args *args = imgp->args;
  size_t fname_len = strlen(args->fname);
  size_t added = line.interp_len + 1 + fname_len + 1 + (line.opt != nullptr ? line.opt_len + 1 : 0);
  size_t removed = 0;
  if (args->argc == 0)
    args->argc = 1;  // the interpreter stands in for a missing argument 0
  else
    removed = strlen(args->begin_argv) + 1;
  if (added > removed && added - removed > static_cast<size_t>(args->stringspace)) return E2BIG;
  ptrdiff_t offset = static_cast<ptrdiff_t>(added) - static_cast<ptrdiff_t>(removed);

  // Move the strings after argument 0 to their new place, then write the
  // new leading arguments in front of them.
  char *rest = args->begin_argv + removed;
  memmove(rest + offset, rest, static_cast<size_t>(args->endp - rest));
  char *dst = args->begin_argv;
  dst = put_string(dst, line.interp, line.interp_len);
  if (line.opt != nullptr) {
    dst = put_string(dst, line.opt, line.opt_len);
    args->argc++;
  }
  (void)put_string(dst, args->fname, fname_len);
  args->argc++;
  args->begin_envv += offset;
  args->endp += offset;
  args->stringspace -= static_cast<int32_t>(offset);

  size_t n = MIN(line.interp_len, static_cast<size_t>(EXEC_INTERP_MAX - 1));
  memcpy(imgp->interpreter_name, line.interp, n);
  imgp->interpreter_name[n] = '\0';
  return 0;
}

const struct execsw shell_execsw = {exec_shell_imgact, "#!"};

extern "C" int shell_modevent(struct module *, int type, void *) {
  return exec_module_event(&shell_execsw, type, "shellregister failed\n", "shell unregister failed\n");
}

static moduledata_t shell_mod = {"shell", shell_modevent, nullptr};
DECLARE_MODULE(shell, shell_mod, SI_SUB_EXEC, SI_ORDER_SECOND);
