#pragma once
// ganesha as the NFS server of a network namespace (support/linux_peer.h):
// a tmpfs exported over version 3 on UDP and TCP (VFS backend, NLM and
// RQUOTA off, no root squash, no attribute cache of its own, so that what
// the host changes behind it is what it answers), with rpcbind, both
// keeping their run-time files in the namespace's own /run. Shared by the
// tests and the read benchmark.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "linux_peer.h"

namespace ganesha {

// The SHA-256 of a host file in hex, as sha256sum prints it ("" when it
// cannot be read).
inline std::string host_sha256(const std::string &path) {
  std::string out;
  FILE *p = popen(("sha256sum " + path + " 2>/dev/null").c_str(), "r");
  char b[128] = {};
  if (p != nullptr && fgets(b, sizeof b, p) != nullptr) out = b;
  if (p != nullptr) pclose(p);
  return out.substr(0, out.find(' '));
}

struct server {
  std::string ns;
  std::string dir;          // the run's directory: configuration, log, pid
  std::string export_path;  // the tmpfs exported, as the host sees it
  std::string root_fh;      // the export's root handle in hex
  bool mounted = false;

  // Mounts the tmpfs at <dir>/export; `fill` then writes its first
  // contents. "" when done, else why not.
  std::string prepare(const std::string &run_dir, size_t tmpfs_mib = 64) {
    dir = run_dir;
    export_path = dir + "/export";
    linuxpeer::note_made("dir", dir);
    linuxpeer::note_made("mount", export_path);
    if (system(("rm -rf " + dir + " && mkdir -p " + export_path).c_str()) != 0) return "cannot make " + dir;
    if (mount("tmpfs", export_path.c_str(), "tmpfs", 0, ("size=" + std::to_string(tmpfs_mib) + "m").c_str()) != 0)
      return "no tmpfs to export";
    mounted = true;
    return "";
  }
  // Starts rpcbind and ganesha in `in` and waits for the mount daemon to
  // give the export's root handle. "" when it serves, else why not.
  std::string start(linuxpeer::peer &peer, const std::string &in) {
    ns = in;
    std::ofstream(dir + "/ganesha.conf") << "NFS_CORE_PARAM { Protocols = 3; Enable_NLM = false; "
                                            "Enable_RQUOTA = false; NFS_Port = 2049; MNT_Port = 20048; }\n"
                                            "NFSV4 { Graceless = true; }\n"
                                            "EXPORT { Export_Id = 1; Path = "
                                         << export_path
                                         << "; Pseudo = /export; Protocols = 3; Transports = UDP, TCP; "
                                            "Access_Type = RW; Squash = No_Root_Squash; SecType = sys; "
                                            "Attr_Expiration_Time = 0; FSAL { Name = VFS; } }\n"
                                            "LOG { Default_Log_Level = EVENT; }\n";
    std::string out;
    (void)peer.run(ns, "mount -t tmpfs tmpfs /run && (rpcbind -w -f >/dev/null 2>&1 &) && sleep 0.3 && "
                       "(ganesha.nfsd -F -f " + dir + "/ganesha.conf -L " + dir + "/ganesha.log -p " + dir +
                       "/ganesha.pid >/dev/null 2>&1 &)", &out);
    for (int i = 0; i < 60 && root_fh.empty(); i++) {
      out.clear();
      if (peer.run(ns, "/usr/bin/python3 " HALVERN_SOURCE_DIR "/tests/nfs/mount_root_handle.py 127.0.0.1 20048 " +
                           export_path + " 2>&1", &out) == 0)
        root_fh = out.substr(0, out.find('\n'));
      else
        usleep(250 * 1000);
    }
    if (root_fh.empty()) return "ganesha did not start: " + log();
    return "";
  }
  // The same for version 4.0 over TCP only: a lease of `lease` seconds, no
  // grace period, owners as numbers; the export is the pseudo path
  // /export. "" once port 2049 accepts, else why not.
  std::string start4(linuxpeer::peer &peer, const std::string &in, int lease = 10) {
    ns = in;
    std::ofstream(dir + "/ganesha.conf") << "NFS_CORE_PARAM { Protocols = 4; Enable_NLM = false; "
                                            "Enable_RQUOTA = false; NFS_Port = 2049; }\n"
                                            "NFSV4 { Graceless = true; Lease_Lifetime = "
                                         << lease
                                         << "; Allow_Numeric_Owners = true; Only_Numeric_Owners = true; "
                                            "Minor_Versions = 0; }\n"
                                            "EXPORT { Export_Id = 1; Path = "
                                         << export_path
                                         << "; Pseudo = /export; Protocols = 4; Transports = TCP; "
                                            "Access_Type = RW; Squash = No_Root_Squash; SecType = sys; "
                                            "Attr_Expiration_Time = 0; FSAL { Name = VFS; } }\n"
                                            "LOG { Default_Log_Level = EVENT; }\n";
    std::string out;
    (void)peer.run(ns, "mount -t tmpfs tmpfs /run && (rpcbind -w -f >/dev/null 2>&1 &) && sleep 0.3 && "
                       "(ganesha.nfsd -F -f " + dir + "/ganesha.conf -L " + dir + "/ganesha.log -p " + dir +
                       "/ganesha.pid >/dev/null 2>&1 &)", &out);
    for (int i = 0; i < 60; i++) {
      if (peer.run(ns, "/usr/bin/python3 -c \"import socket; socket.create_connection(('127.0.0.1', 2049), 1)\" "
                       ">/dev/null 2>&1") == 0)
        return "";
      usleep(250 * 1000);
    }
    return "ganesha did not start: " + log();
  }
  std::string log() const {
    std::ifstream f(dir + "/ganesha.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Ends the namespace's ganesha and rpcbind (only those: other
  // namespaces may run their own) and removes the export.
  void stop() {
    for (const char *comm : {"ganesha.nfsd", "rpcbind"})
      if (!ns.empty())
        (void)!system(("for p in $(ip netns pids " + ns + "); do [ \"$(cat /proc/$p/comm 2>/dev/null)\" = " +
                       comm + " ] && kill $p; done; true")
                          .c_str());
    for (int i = 0; mounted && i < 50 && umount(export_path.c_str()) != 0; i++) usleep(100 * 1000);
    mounted = false;
    if (!dir.empty()) (void)!system(("rm -rf " + dir).c_str());
  }
};

}  // namespace ganesha
