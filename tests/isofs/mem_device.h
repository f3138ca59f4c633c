#pragma once
// A device vnode whose buffers are read from host memory at once, for
// programs that read volumes without the storage framework's threads (the
// fuzz target, the benchmark). Links tests/support/buffer_map_stub.cc with
// its wraps.

#include <cstddef>
#include <cstdint>
#include <functional>

struct vnode;

// Fills len bytes from device byte offset off.
using mem_device_reader = std::function<void(int64_t off, uint8_t *dst, size_t len)>;

// Sets up the buffer cache on first use and returns the device vnode.
struct vnode *mem_device(mem_device_reader reader);
// Drops every buffer of the device, so that other data can be served.
void mem_device_flush(struct vnode *vp);
