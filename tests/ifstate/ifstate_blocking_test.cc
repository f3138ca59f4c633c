// A blocking read on a routing socket in asynchronous mode, on kernel
// threads: a reader that finds nothing waits for the next record and reads
// it, instead of sleeping in the socket layer on a buffer that only a read
// would fill.

#include <gtest/gtest.h>

#include "ifstate_fixture.h"
#include "ifstate_socket.h"
#include "support/kernel_threads.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/livedump.h"
#include "sys/malloc.h"
#include "sys/socket.h"

using namespace ifst;

namespace {

class ifstate_blocking : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    engine_start();
    socket_methods = test_methods;
    socket_methods.asyncmsg = socket_asyncmsg;
    rts_ifstate_registry[kType].methods = &socket_methods;
    client_methods[IFSTATE_CLIENT_USER_DAEMON] = &rtsock_client_methods;
  }
};

TEST_F(ifstate_blocking, AReaderThatFoundNothingWakesForTheNextRecord) {
  rsock s;
  s.rp.rtcb_flags = 1;  // devices
  ASSERT_EQ(rts_setasyncmode(&s.rp, RTS_ASYNC_IFSTATE), 0);
  int result = -1;
  kthread *reader = spawn(100, [&] { result = rts_async_receive_wait(&s.so, &s.rp, 0); });
  run_all();
  EXPECT_FALSE(reader->done) << "nothing to read: the reader sleeps";
  obj o;
  auto *r = static_cast<rec *>(kalloc(sizeof(rec)));
  r->id = 5;
  rts_ifstate_new(&r->core, kType, &o.ifs, nullptr, 0, IFS_ENQ_TAIL);
  run_all();
  EXPECT_TRUE(reader->done);
  EXPECT_EQ(result, 0);
  auto q = s.queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].id, 5);
  // A non-blocking read with nothing waiting returns at once.
  EXPECT_EQ(rts_async_receive_wait(&s.so, &s.rp, 1), 0);
  rts_ifstate_client_close(s.rp.rtcb_client);
  rts_ifstate_selective_del(o.ifs, ifstate_all_clients_mask, 1);
  EXPECT_EQ(rts_ifstate_head, nullptr);
}

// A peer about to drain the chain waits while an ifstate-sensitive dump
// runs, and goes on when the dump ends.
TEST_F(ifstate_blocking, PeersWaitForASensitiveDumpToEnd) {
  rts_ifstate_dump_listener(LIVE_DUMP_RUNNING, LIVE_DUMP_IFSTATE);
  kthread *peer = spawn(100, [] { rts_ifstate_wait_dump_end(); });
  run_all();
  EXPECT_FALSE(peer->done);
  rts_ifstate_dump_listener(LIVE_DUMP_DONE, LIVE_DUMP_IFSTATE);
  run_all();
  EXPECT_TRUE(peer->done);
}

}  // namespace
