#pragma once
// The kernel side of a reporting boot (report_boot.h): the system-call row
// through which a hosted program prints "RESULT name value" on the console,
// and the row that ends the board's process with a code once it is done.

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace report_boot {

// Arguments: the user address of the name, the value.
inline int report_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  char name[64];
  size_t done;
  if (copyinstr(reinterpret_cast<void *>(static_cast<uintptr_t>(a[0])), name, sizeof name, &done) != 0) return EFAULT;
  fprintf(stderr, "RESULT %s %d\n", name, static_cast<int32_t>(a[1]));
  td->td_retval[0] = 0;
  return 0;
}

template <int Code>
int end_row(struct thread *, void *) {
  fflush(stderr);
  _exit(Code);
}

}  // namespace report_boot
