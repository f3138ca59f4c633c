// Crash-dump writers.
// interim: the full dump, the minidump and the normal-shutdown record are
// not written yet; a dump writes its leading header at the start of the
// dump area and nothing else, and an orderly shutdown writes no record.

#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/systm.h"

extern "C" int dumpsys(struct dumperinfo *di, int live) {
  struct kdump_header kdh;
  mkdumpheader(&kdh, KERNELDUMP_I386_VERSION, 0, di->blocksize, KERNELDUMPMAGIC, live);
  int error = di->dumper(di->priv, nullptr, 0, 0, 0);
  if (error == 0) error = di->dumper(di->priv, &kdh, 0, di->mediaoffset, sizeof kdh);
  if (error == 0) error = di->dumper(di->priv, nullptr, 0, 0, 0);
  if (error != 0) printf("\n** DUMP FAILED (ERROR %d) **\n", error);
  return error;
}

extern "C" void mark_shutdown(struct dumperinfo *di) {
  if (di == nullptr || di->dumper == nullptr) printf("Normal shutdown (no dump device defined)\n");
}
