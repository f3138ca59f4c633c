// The hosted image activator: which first pages it takes, which program
// they name, and the ABI and entry it gives the process. It stops where
// the address space would be replaced (exec_new_vmspace is wrapped).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imgact_hosted.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/vnode.h"
#include "user.h"

namespace {
// The wrapped exec_new_vmspace below records its calls here; each row compares them with what the
// activator left in the process.
const struct sysentvec *given;
int vmspace_calls;
void probe_main() {}
}  // namespace

// Reached through the linker's wrap option. Returning 0 without touching memory lets the activator
// go on to set the entry and the ABI.
extern "C" int __wrap_exec_new_vmspace(struct image_params *, struct sysentvec *sv) {
  vmspace_calls++;
  given = sv;
  return 0;
}

namespace {

TEST(HostedImage, TakesOnlyFilesNamingARegisteredProgram) {
  hosted_program_register("probe", probe_main);
  struct {
    const char *what;
    std::string file;
    // -1 leaves the file to other activators because the magic is absent; ENOEXEC means the magic
    // matched but no registered program has exactly that name.
    int status;
  } cases[] = {
      {"a registered program", "#hosted probe\n", 0},
      {"the name ends the file", "#hosted probe", 0},
      {"the file's size cuts the name", std::string("#hosted probex", 13), 0},
      {"an unknown program", "#hosted nosuch\n", ENOEXEC},
      {"a longer name sharing the start", "#hosted probes\n", ENOEXEC},
      {"no name", "#hosted \n", ENOEXEC},
      {"a script", "#!/bin/sh\n", -1},
      {"no magic", "hosted probe\n", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string page(4096, '\0');
    memcpy(page.data(), c.file.data(), c.file.size());
    struct vattr attr = {};
    attr.va_size = c.file.size();
    struct proc p = {};
    // Starts as another ABI vector, so the comparison with given fails if the activator forgets to
    // switch it.
    p.p_sysent = &null_sysvec;
    struct image_params imgp = {};
    imgp.proc = &p;
    imgp.attr = &attr;
    imgp.image_header = page.data();
    vmspace_calls = 0;
    EXPECT_EQ(exec_hosted_imgact(&imgp), c.status);
    EXPECT_EQ(vmspace_calls, c.status == 0 ? 1 : 0) << "the address space goes only for an accepted image";
    // A refused image never reaches the wrapper, so given would still hold an earlier row's
    // vector.
    if (c.status != 0) continue;
    EXPECT_EQ(imgp.entry_addr, user_code_address(reinterpret_cast<const void *>(&probe_main)));
    EXPECT_EQ(p.p_sysent, given);
    EXPECT_EQ(given->sv_fixup, nullptr) << "no auxiliary vector for a native program";
    EXPECT_EQ(given->sv_psstrings, elf32_halvern_sysvec.sv_psstrings);
  }
}

}  // namespace
