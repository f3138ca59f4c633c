#pragma once
// Key sockets on the socket layer's fixture: sockets of family 27 opened
// by the superuser, closed at the end of the case, with the key chains
// flushed around each case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "socket_core_support.h"
#include "sys/domain.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

class keysock : public sockt::SocketTest {
 protected:
  std::vector<struct socket *> socks;

  void SetUp() override {
    key_init();  // its default policies outlive every case
    sockt::SocketTest::SetUp();
    static bool added;
    if (!added) net_add_domain(&keydomain);
    added = true;
    (void)keychain_flush();
  }
  void TearDown() override {
    for (struct socket *so : socks) EXPECT_EQ(soclose(so), 0);
    (void)keychain_flush();
    sockt::SocketTest::TearDown();
  }
  struct socket *open() {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, main_.td.td_ucred, &main_.td), 0);
    if (so != nullptr) socks.push_back(so);
    return so;
  }
  int write(struct socket *so, const std::string &m) { return send(so, m); }
  // The next record of the socket, "" when none.
  std::string take(struct socket *so) {
    if (so->so_rcv.sb_cc == 0) return "";
    std::string data;
    int flags = 0;
    EXPECT_EQ(recv(so, &data, 4096, &flags), 0);
    return data;
  }
};

