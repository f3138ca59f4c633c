// The hosted image activator. On the hosted board user programs are native
// functions (user/); a file that names one of them is its image. The
// activator gives the process an empty address space and a stack, as for
// any program, and the program's native entry as its entry point; the
// return to user mode starts it there.

#include "imgact_hosted.h"

#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "user.h"

namespace {

constexpr int kMaxPrograms = 64;
constexpr size_t kMaxName = 32;

struct program {
  const char *name;
  hosted_entry_t *entry;
};
program programs[kMaxPrograms];
int nprograms;

// The ABI of hosted programs: that of ELF programs, without the auxiliary
// vector (there is no dynamic linker to read it).
struct sysentvec *hosted_abi() {
  static struct sysentvec sv;
  if (sv.sv_name == nullptr) {
    sv = elf32_halvern_sysvec;
    sv.sv_fixup = nullptr;
    sv.sv_name = "Halvern hosted";
  }
  return &sv;
}

const program *find(const char *name, size_t len) {
  for (int i = 0; i < nprograms; i++)
    if (strlen(programs[i].name) == len && strncmp(programs[i].name, name, len) == 0) return &programs[i];
  return nullptr;
}

}  // namespace

extern "C" void hosted_program_register(const char *name, hosted_entry_t *entry) {
  if (nprograms == kMaxPrograms) panic("hosted: more than %d programs", kMaxPrograms);
  programs[nprograms++] = {name, entry};
  user_exec_register(entry);
}

extern "C" int exec_hosted_imgact(struct image_params *imgp) {
  const char *hdr = imgp->image_header;
  constexpr size_t magic_len = sizeof HOSTED_IMAGE_MAGIC - 1;
  if (strncmp(hdr, HOSTED_IMAGE_MAGIC, magic_len) != 0) return -1;
  size_t end = MIN(static_cast<size_t>(imgp->attr->va_size), static_cast<size_t>(PAGE_SIZE));
  const char *name = hdr + magic_len;
  size_t len = 0;
  while (magic_len + len < end && name[len] != '\n' && name[len] != '\0') len++;
  const program *prog = len <= kMaxName ? find(name, len) : nullptr;
  if (prog == nullptr) {
    uprintf("hosted program \"%.*s\" not known.\n", static_cast<int>(MIN(len, kMaxName)), name);
    return ENOEXEC;
  }

  if (imgp->vp != nullptr) (void)VOP_UNLOCK(imgp->vp, 0, curthread);
  int error = exec_new_vmspace(imgp, hosted_abi());
  if (imgp->vp != nullptr) (void)vn_lock(imgp->vp, LK_EXCLUSIVE | LK_RETRY, curthread);
  if (error != 0) return error;
  imgp->entry_addr = user_code_address(reinterpret_cast<const void *>(prog->entry));
  imgp->proc->p_sysent = hosted_abi();
  // As the ELF activator does: an accepted interpreter ends the restarts.
  imgp->interpreted = 0;
  return 0;
}

namespace {
const struct execsw hosted_execsw = {exec_hosted_imgact, "hosted"};

int hosted_modevent(struct module *, int type, void *) {
  return exec_module_event(&hosted_execsw, type, "hosted register failed\n", "hosted unregister failed\n");
}
moduledata_t hosted_mod = {"hosted", hosted_modevent, nullptr};
}  // namespace
DECLARE_MODULE(hosted, hosted_mod, SI_SUB_EXEC, SI_ORDER_THIRD);
