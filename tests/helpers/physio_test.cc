// Raw device I/O through a test character device whose strategy serves
// requests from host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kmem_hooks.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/errno.h"
#include "sys/physio.h"
#include "sys/uio.h"
#include "user_memory.h"
#include "geom/geom_int.h"

namespace {

struct test_disk {
  std::vector<unsigned char> data;
  std::vector<int32_t> chunks;  // bytes asked for per request
  int64_t bad_offset = -1;      // a request covering it fails with EIO
} disk;

void disk_strategy(struct bio *bp) {
  disk.chunks.push_back(bp->bio_bcount);
  int64_t end = bp->bio_offset + bp->bio_bcount;
  if (disk.bad_offset >= bp->bio_offset && disk.bad_offset < end) {
    bp->bio_flags |= BIO_ERROR;
    bp->bio_error = EIO;
    bp->bio_resid = bp->bio_bcount;
    biodone(bp);
    return;
  }
  int64_t size = static_cast<int64_t>(disk.data.size());
  int64_t n = bp->bio_offset >= size ? 0 : std::min<int64_t>(bp->bio_bcount, size - bp->bio_offset);
  if (bp->bio_cmd == BIO_READ)
    memcpy(bp->bio_data, disk.data.data() + bp->bio_offset, static_cast<size_t>(n));
  else
    memcpy(disk.data.data() + bp->bio_offset, bp->bio_data, static_cast<size_t>(n));
  bp->bio_resid = bp->bio_bcount - static_cast<int32_t>(n);
  biodone(bp);
}

struct cdevsw make_disk_sw() {
  struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "tdisk";
  sw.d_strategy = disk_strategy;
  return sw;
}
struct cdevsw disk_sw = make_disk_sw();

class Physio : public ::testing::Test {
 protected:
  std::unique_ptr<user_memory> mem;  // 1 MiB of user memory at address 0
  unsigned char *user = nullptr;
  struct cdev dev = make_dev_record();
  static struct cdev make_dev_record() {
    struct cdev d = {};
    d.si_name = "tdisk0";
    d.si_devsw = &disk_sw;
    return d;
  }
  void SetUp() override {
    // Completion and its waits run under the buffer cache's done lock.
    if (!mtx_initialized(&bdonelock)) mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
    // Requests to a device come from the storage framework's zone, made at
    // its start-up.
    static const bool geom_io = (g_io_init(), true);
    (void)geom_io;
    disk = {};
    disk.data.resize(300000);
    for (size_t i = 0; i < disk.data.size(); i++) disk.data[i] = static_cast<unsigned char>(i * 7);
    mem = std::make_unique<user_memory>(1u << 20);
    user = mem->bytes();
    kmem::log().clear();
  }
  void TearDown() override { mem.reset(); }
  static void *ua(uintptr_t a) { return reinterpret_cast<void *>(a); }
};

TEST_F(Physio, UnsetLimitLogsOnceAndUsesDefaultChunks) {
  struct iovec iov = {ua(0), 200000};
  struct uio uio = {&iov, 1, 0, 200000, SEG_USER, DIR_READ, nullptr};
  ASSERT_EQ(physio(&dev, &uio, 0), 0);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].first, 7);
  EXPECT_EQ(kmem::log()[0].second, "tdisk0 si_iosize_max=0, using DFLTPHYS.\n");
  EXPECT_EQ(dev.si_iosize_max, 65536);
  EXPECT_EQ(disk.chunks, (std::vector<int32_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(uio.remaining, 0);
  EXPECT_EQ(uio.offset, 200000);
  EXPECT_EQ(memcmp(user, disk.data.data(), 200000), 0);

  // The limit is kept: no second message.
  iov = {ua(0), 10};
  uio = {&iov, 1, 0, 10, SEG_USER, DIR_READ, nullptr};
  ASSERT_EQ(physio(&dev, &uio, 0), 0);
  EXPECT_EQ(kmem::log().size(), 1u);
}

TEST_F(Physio, ChunksStayWithinTheBufferMapping) {
  dev.si_iosize_max = 1 << 20;
  struct {
    uintptr_t base;
    std::vector<int32_t> chunks;
  } cases[] = {{0, {131072, 68928}}, {100, {126976, 73024}}};
  for (auto &c : cases) {
    disk.chunks.clear();
    struct iovec iov = {ua(c.base), 200000};
    struct uio uio = {&iov, 1, 0, 200000, SEG_USER, DIR_READ, nullptr};
    ASSERT_EQ(physio(&dev, &uio, 0), 0);
    EXPECT_EQ(disk.chunks, c.chunks) << c.base;
    EXPECT_EQ(memcmp(user + c.base, disk.data.data(), 200000), 0);
  }
}

TEST_F(Physio, EndOfDeviceErrorsAndWrites) {
  dev.si_iosize_max = 65536;
  // A read past the end stops at the end with success.
  struct iovec two[2] = {{ua(0), 250000}, {ua(400000), 100000}};
  struct uio uio = {two, 2, 0, 350000, SEG_USER, DIR_READ, nullptr};
  EXPECT_EQ(physio(&dev, &uio, 0), 0);
  EXPECT_EQ(uio.remaining, 50000);
  EXPECT_EQ(uio.offset, 300000);
  EXPECT_EQ(two[1].len, 50000u);

  // A device error is returned with the bytes before it counted.
  disk.bad_offset = 150000;
  struct iovec iov = {ua(0), 200000};
  uio = {&iov, 1, 0, 200000, SEG_USER, DIR_READ, nullptr};
  EXPECT_EQ(physio(&dev, &uio, 0), EIO);
  EXPECT_EQ(uio.offset, 131072);
  EXPECT_EQ(uio.remaining, 200000 - 131072);
  disk.bad_offset = -1;

  // User memory that is not there gives EFAULT before the device is asked.
  disk.chunks.clear();
  iov = {ua((1u << 20) - 10), 100};
  uio = {&iov, 1, 0, 100, SEG_USER, DIR_WRITE, nullptr};
  EXPECT_EQ(physio(&dev, &uio, 0), EFAULT);
  EXPECT_TRUE(disk.chunks.empty());
  EXPECT_EQ(uio.remaining, 100);

  // Writes from user and from kernel space.
  memset(user + 1000, 0xab, 5000);
  iov = {ua(1000), 5000};
  uio = {&iov, 1, 70000, 5000, SEG_USER, DIR_WRITE, nullptr};
  ASSERT_EQ(physio(&dev, &uio, 0), 0);
  EXPECT_EQ(disk.data[70000], 0xab);
  EXPECT_EQ(disk.data[74999], 0xab);
  unsigned char kbuf[16];
  memset(kbuf, 0x5c, sizeof kbuf);
  struct iovec kv = {kbuf, sizeof kbuf};
  uio = {&kv, 1, 8, sizeof kbuf, SEG_SYS, DIR_WRITE, nullptr};
  ASSERT_EQ(physio(&dev, &uio, 0), 0);
  EXPECT_EQ(disk.data[8], 0x5c);
  EXPECT_EQ(disk.data[23], 0x5c);
}

}  // namespace
