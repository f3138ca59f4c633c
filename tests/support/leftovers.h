#pragma once
// What a benchmark run makes outside its own process (network namespaces
// and the servers they hold, mounts, directories) goes with the run however
// the run ends: on exit, SIGINT, SIGTERM, a crash or SIGKILL. Each thing is
// written down before it is made, one line in a file of the run's own under
// /run/halvern-leftovers ("netns NAME", "mount PATH", "dir PATH"). The first line starts a
// watcher: a shell in a session of its own (Ctrl-C at the terminal does not
// reach it) that waits for the run's end, seen as the end of a pipe only the
// run holds, and then removes what the file lists, the latest first. Before
// that first line, the run removes what earlier runs left behind whose
// watcher died with them (their process is gone and no watcher holds their
// file's lock). An orderly exit still removes its own things as before; the
// watcher then finds nothing left to do.
//
// Only programs that call enable() write anything down (the benchmarks, in
// bench_support.h), and only as root: nothing else can make what is listed.
// enable() also has the Linux peer (linux_peer.h) write down the namespaces
// it makes, and the NFS server (nfs/ganesha_peer.h) its directory and mount.

#include <string>

namespace leftovers {

void enable();

// Writes down that the run is about to make `what` (kind "netns", "mount"
// or "dir"); the first line of a run sweeps and starts the watcher.
void note(const char *kind, const std::string &what);

}  // namespace leftovers
