// The PIC-class peer of a PIC as the peer layer attaches and closes it: a
// peer naming its PIC by index FPC slot x 4 + PIC number becomes the PIC's
// peer, its close detaches it, and deleting the PIC closes the peer.

#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pic.h"
#include "netpfe/pic_pfe.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "platform/qrv_prodinfo.h"

namespace tnpt {
namespace {

class pic_pfe_peer : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_PIC) == nullptr) rts_pic_ifstate_init(nullptr);
    if (qrv_router_max_fpc_slots == 0) qrv_router_max_fpc_slots = 16;
    if (pic_table == nullptr) pic_table_init();
  }
  static int pic_op(int op, uint16_t slot, uint16_t num, uint16_t type = 700) {
    struct pic_request r = {};
    r.fpc_slot = slot;
    r.pic_slot = num;
    r.i2c_id = type;
    r.flags = 1;
    struct pic *o = nullptr;
    return pic_request(op, &r, &o);
  }
  struct pfe_peer *pic_peer(uint32_t index) {
    struct pfe_peer *p = add_peer({.type = 11, .index = index, .cls = PFE_PEER_CLASS_PIC, .pic_attached = true,
                                   .so = connect_peer()});
    // Its connection is the fixture's to close: a close only marks the record.
    if (p != nullptr) {
      peer_drop_buffer(p);
      p->peer_so = nullptr;
    }
    return p;
  }
};

TEST_F(pic_pfe_peer, ThePeerOfAPicComesAndGoesWithItsConnection) {
  ASSERT_EQ(pic_op(RTM_OP_ADD, 2, 1), 0);
  struct pic *p = pic_find(2, 1);
  struct pfe_peer *peer = pic_peer(2 * 4 + 1);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(p->pic_pfe_peer, peer) << "attached by its index";
  pfe_peer_close(peer, PFE_CLOSE_SOCKET);
  EXPECT_EQ(p->pic_pfe_peer, nullptr) << "its close detaches it";
  EXPECT_EQ(pic_op(RTM_OP_DELETE, 2, 1), 0);
}

TEST_F(pic_pfe_peer, DeletingThePicClosesItsPeer) {
  ASSERT_EQ(pic_op(RTM_OP_ADD, 3, 2, 1596), 0);
  struct pfe_peer *peer = pic_peer(3 * 4 + 2);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(pic_find(3, 2)->pic_pfe_peer, peer);
  ASSERT_EQ(peer->peer_pic_attached, 1);
  EXPECT_EQ(pic_op(RTM_OP_DELETE, 3, 2), 0);
  EXPECT_EQ(pic_find(3, 2), nullptr);
  EXPECT_EQ(peer->peer_pic_attached, 0) << "closed with the PIC";
  EXPECT_EQ(peer->peer_close_reason, PFE_CLOSE_SOCKET);
}

TEST_F(pic_pfe_peer, APeerWithoutItsPicIsLogged) {
  struct pfe_peer *peer = pic_peer(4 * 4 + 3);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(logged("pic_pfe_peer_op: Error, op 1 peer ")) << log_text();
  EXPECT_TRUE(logged(", slot 4/3\n"));
}

}  // namespace
}  // namespace tnpt
