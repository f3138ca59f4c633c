#pragma once
// The client's file and name cases on a mounted export, shared by the
// tests that face it with different servers (ganesha's tmpfs, another
// booted kernel's FAT volume): init's program of the booted client works
// on the mount (inet_node.h's file commands), and the server's side of the
// export is read through an export_view, so that what the client writes is
// checked where the server keeps it and what the server's side changes is
// read back through the mount.

#include <functional>
#include <string>
#include <vector>

#include "netinet/inet_node.h"

namespace nfscases {

// The export as its server's side sees it; paths are relative to the
// export's root.
struct export_view {
  // The file's SHA-256 in hex, "" when it is not there.
  std::function<std::string(const std::string &)> sha256;
  // The names in the export's root that start with the prefix.
  std::function<std::vector<std::string>(const std::string &)> names;
  // Replaces the file's contents with `bytes` new bytes; their SHA-256.
  std::function<std::string(const std::string &, int)> rewrite;
  // A symbolic link's target; unset when the file system has neither hard
  // nor symbolic links.
  std::function<std::string(const std::string &)> readlink;
  std::string bytes;  // the file system's size
  int link_error = 0; // what LINK and SYMLINK answer where there are none
};

// Runs the cases on the export mounted at /mnt of `client`; `tag` tells
// this mount's files apart, `plus` says that directories are read with
// READDIRPLUS (so entries come typed).
void files_and_names(inetnode::node &client, const export_view &server, const std::string &tag, bool plus);

}  // namespace nfscases
