// The router boards' BIOS flash at physical 0xfff00000-0xffffffff and the
// firmware hub's 1 MiB register window at 0xffb00000, as device memory the
// kernel maps.
//
// Settings:
//   flash.file=PATH   the flash's contents (the first 1 MiB of the file,
//                     which the kernel's writes change); absent: a fresh
//                     flash, erased to 0xff

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "board.h"
#include "board_dev.h"
#include "board_flash.h"
#include "board_impl.h"

namespace {

// Backs two physical windows with shared mappings. Each power-on drops the old mappings, makes new
// ones and registers their descriptors as device memory; the byte accessors reach the same pages
// through the board's own views. Until the first power-on the views are null, so reads give 0xff
// and writes are dropped.
constexpr uint64_t kFlashBase = 0xfff00000, kFlashSize = 0x100000;
constexpr uint64_t kHubBase = 0xffb00000, kHubSize = 0x100000;

int flash_fd = -1, hub_fd = -1;
uint8_t *flash_view, *hub_view;

// A new memfd is empty, so ftruncate must size it before the fill touches the mapping. The caller
// owns the descriptor and the view.
int fresh(const char *name, uint64_t size, uint8_t fill, uint8_t **view) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) board_fail("board: cannot create %s", name);
  void *v = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (v == MAP_FAILED) board_fail("board: cannot map %s", name);
  memset(v, fill, size);
  *view = static_cast<uint8_t *>(v);
  return fd;
}

void close_view(int *fd, uint8_t **view, uint64_t size) {
  if (*view != nullptr) munmap(*view, size);
  if (*fd >= 0) close(*fd);
  *fd = -1, *view = nullptr;
}

void power_on() {
  close_view(&flash_fd, &flash_view, kFlashSize);
  close_view(&hub_fd, &hub_view, kHubSize);
  if (const char *path = board_setting("flash.file")) {
    flash_fd = open(path, O_RDWR | O_CLOEXEC);
    if (flash_fd < 0) board_fail("board: flash.file %s cannot be opened", path);
    // MAP_SHARED carries stores through the view into the file, so they outlast a power-on; the
    // memfd used otherwise starts again at 0xff.
    void *v = mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, flash_fd, 0);
    if (v == MAP_FAILED) board_fail("board: flash.file %s cannot be mapped", path);
    flash_view = static_cast<uint8_t *>(v);
  } else {
    flash_fd = fresh("halvern-flash", kFlashSize, 0xff, &flash_view);
  }
  hub_fd = fresh("halvern-fwh", kHubSize, 0x00, &hub_view);
  board_devmem_register(kFlashBase, kFlashSize, flash_fd);
  board_devmem_register(kHubBase, kHubSize, hub_fd);
}

__attribute__((constructor)) void register_flash() { board_power_on_register(power_on); }

uint8_t *byte_of(uint32_t pa) {
  // Needs no upper bound, since the flash ends at the largest uint32_t: 0xfff00010 gives offset
  // 0x10. 0xffc00000, just past the hub, fits neither window and gives null.
  if (pa >= kFlashBase && flash_view != nullptr) return flash_view + (pa - kFlashBase);
  if (pa >= kHubBase && pa < kHubBase + kHubSize && hub_view != nullptr) return hub_view + (pa - kHubBase);
  return nullptr;
}

}  // namespace

uint8_t board_flash_byte(uint32_t pa) {
  uint8_t *b = byte_of(pa);
  return b != nullptr ? *b : 0xff;
}
void board_flash_set(uint32_t pa, uint8_t v) {
  if (uint8_t *b = byte_of(pa)) *b = v;
}
