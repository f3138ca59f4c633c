// The client's file and name cases on a mounted export (nfs_client_cases.h).

#include "nfs_client_cases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <utility>

// The node answers with the kernel's error numbers, not the host's.
#include "sys/errno.h"

namespace nfscases {

namespace {

std::string op(inetnode::node &client, const std::string &what, const std::string &a, const std::string &b = "") {
  return client.cmd("fop " + what + " " + a + (b.empty() ? "" : " " + b))["err"];
}

bool exists(const export_view &server, const std::string &name) {
  const std::vector<std::string> v = server.names(name);
  return std::find(v.begin(), v.end(), name) != v.end();
}

}  // namespace

void files_and_names(inetnode::node &client, const export_view &server, const std::string &tag, bool plus) {
  // The file system's size is the export's.
  inetnode::answer fs = client.cmd("fstatfs /mnt");
  EXPECT_EQ(fs["err"], "0");
  EXPECT_EQ(fs["bytes"], server.bytes);
  // 4 MiB written through the cache and read back; the server holds the
  // same bytes.
  const std::string big = "big." + tag;
  inetnode::answer put = client.cmd("fput /mnt/" + big + " 4194304 7", 300000);
  ASSERT_EQ(put["err"], "0") << client.console();
  EXPECT_EQ(put["sent"], "4194304");
  EXPECT_EQ(server.sha256(big), put["sha256"]);
  inetnode::answer get = client.cmd("fget /mnt/" + big + " 8388608", 300000);
  EXPECT_EQ(get["err"], "0");
  EXPECT_EQ(get["got"], "4194304");
  EXPECT_EQ(get["sha256"], put["sha256"]);
  // Names: a directory and a read of it, a rename into it, and their
  // removal.
  EXPECT_EQ(op(client, "mkdir", "/mnt/d"), "0");
  ASSERT_EQ(client.cmd("fput /mnt/d/x 10 1")["err"], "0");
  ASSERT_EQ(op(client, "mkdir", "/mnt/d/sub"), "0");
  inetnode::answer ls = client.cmd("fls /mnt/d");
  EXPECT_EQ(ls["err"], "0");
  std::vector<std::string> listed, types;
  std::stringstream ns(ls["names"]), ts(ls["types"]);
  for (std::string n, t; std::getline(ns, n, ',') && std::getline(ts, t, ',');) {
    if (n == "." || n == "..") continue;
    listed.push_back(n);
    types.push_back(t);
  }
  // READDIRPLUS brings each entry's type (a file 8, a directory 4).
  const std::vector<std::string> want_types = plus ? std::vector<std::string>{"8", "4"} : std::vector<std::string>{"0", "0"};
  if (listed.size() == 2 && listed[0] == "sub") {
    std::swap(listed[0], listed[1]);
    std::swap(types[0], types[1]);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"x", "sub"})) << ls["names"];
  EXPECT_EQ(types, want_types) << ls["types"];
  EXPECT_EQ(op(client, "unlink", "/mnt/d/x"), "0");
  EXPECT_EQ(op(client, "rmdir", "/mnt/d/sub"), "0");
  EXPECT_EQ(op(client, "rename", "/mnt/" + big, "/mnt/d/moved"), "0");
  EXPECT_FALSE(exists(server, big));
  EXPECT_EQ(server.sha256("d/moved"), put["sha256"]);
  EXPECT_EQ(op(client, "rmdir", "/mnt/d"), std::to_string(ENOTEMPTY));
  if (server.readlink) {
    // A hard link and a symbolic link.
    EXPECT_EQ(op(client, "link", "/mnt/d/moved", "/mnt/hard"), "0");
    EXPECT_EQ(server.sha256("hard"), put["sha256"]);
    EXPECT_EQ(op(client, "symlink", "d/moved", "/mnt/sym"), "0");
    EXPECT_EQ(server.readlink("sym"), "d/moved");
    for (const char *n : {"/mnt/sym", "/mnt/hard"}) EXPECT_EQ(op(client, "unlink", n), "0") << n;
  } else {
    // Where the file system has no links, both are refused and make
    // nothing.
    EXPECT_EQ(op(client, "link", "/mnt/d/moved", "/mnt/hard"), std::to_string(server.link_error));
    EXPECT_EQ(op(client, "symlink", "d/moved", "/mnt/sym"), std::to_string(server.link_error));
    EXPECT_FALSE(exists(server, "hard"));
    EXPECT_FALSE(exists(server, "sym"));
  }
  EXPECT_EQ(op(client, "unlink", "/mnt/d/moved"), "0");
  EXPECT_EQ(op(client, "rmdir", "/mnt/d"), "0");
  EXPECT_FALSE(exists(server, "d"));
  // A file removed while open is hidden under a ".nfs." name until its
  // last close.
  ASSERT_EQ(client.cmd("fput /mnt/open 100 3")["err"], "0");
  inetnode::answer o = client.cmd("fopen /mnt/open");
  ASSERT_EQ(o["err"], "0");
  EXPECT_EQ(op(client, "unlink", "/mnt/open"), "0");
  EXPECT_FALSE(exists(server, "open"));
  EXPECT_EQ(server.names(".nfs").size(), 1u);
  EXPECT_EQ(client.cmd("uclose " + o["fd"])["err"], "0");
  EXPECT_TRUE(server.names(".nfs").empty());
  // A change made on the server's side is seen at the next open.
  const std::string first = server.rewrite("host", 5);
  EXPECT_EQ(client.cmd("fget /mnt/host 100")["sha256"], first);
  sleep(2);  // a new modification time, also where times are kept to two seconds
  const std::string second = server.rewrite("host", 15);
  inetnode::answer again = client.cmd("fget /mnt/host 100");
  EXPECT_EQ(again["got"], "15");
  EXPECT_EQ(again["sha256"], second);
  EXPECT_EQ(op(client, "unlink", "/mnt/host"), "0");
}

}  // namespace nfscases
