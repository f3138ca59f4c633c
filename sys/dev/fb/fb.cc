// The video adapter registry: video drivers register the adapters they find
// and clients (the screen console) find one by driver name and unit,
// reserve it with a token and drive it through its video switch. Also the
// frame-buffer ioctls common to every adapter and two diagnostic dumps.

#include "dev/fb/fbreg.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include "vm/pmap.h"

MALLOC_DEFINE(M_FB, "fb", "video adapter registry");

// Drivers are collected in this set at link time, so the lookups below find them without any
// registration call.
SET_DECLARE(videodriver_set, video_driver_t);

namespace {

// The set's placeholder, so that the set exists with no video driver
// linked; its empty name matches no adapter.
video_switch_t no_vidsw;
video_driver_t no_driver = {"", &no_vidsw, nullptr};
DATA_SET(videodriver_set, no_driver);

// The first slot is static: the console's adapter registers before kernel
// memory exists.
video_adapter_t *adp_ini[1];
video_switch_t *vidsw_ini[1];

// Grows both arrays to the next multiple of four above the present size: 1 becomes 4, 4 becomes 8.
// It fails with ENOMEM while kernel memory is not yet available, which leaves the single static
// slot as the limit.
int vid_realloc_array(void) {
  if (!vid_malloc) return ENOMEM;
  int newsize = ((adapters + 4) / 4) * 4;
  auto n = static_cast<size_t>(newsize);
  // Zeroed memory matters here, because a null entry is what marks a slot as free.
  auto *new_adp = static_cast<video_adapter_t **>(malloc(sizeof(video_adapter_t *) * n, M_FB, M_WAITOK | M_ZERO));
  auto *new_vidsw = static_cast<video_switch_t **>(malloc(sizeof(video_switch_t *) * n, M_FB, M_WAITOK | M_ZERO));
  memcpy(new_adp, adapter, sizeof(*adapter) * static_cast<size_t>(adapters));
  memcpy(new_vidsw, vidsw, sizeof(*vidsw) * static_cast<size_t>(adapters));
  // A size of 1 means the arrays are still the static ones, which must not be freed. Any larger
  // size came from an earlier call.
  if (adapters > 1) {
    free(adapter, M_FB);
    free(vidsw, M_FB);
  }
  adapter = new_adp;
  vidsw = new_vidsw;
  adapters = newsize;
  if (bootverbose) printf("fb: new array size %d\n", adapters);
  return 0;
}

// Needs an exact name match and returns null when no linked driver has that name.
const video_driver_t *find_driver(const char *name) {
  video_driver_t **list;
  SET_FOREACH(list, videodriver_set)
  if (strcmp((*list)->name, name) == 0) return *list;
  return nullptr;
}

void vid_malloc_init(void *) { vid_malloc = 1; }

// Translates a kernel virtual address, but keeps 0 as 0 so that an absent buffer still reads as
// absent.
uint32_t physical(vm_offset_t va) { return va != 0 ? static_cast<uint32_t>(pmap_kextract(va)) : 0; }

}  // namespace

video_adapter_t **adapter = adp_ini;
video_switch_t **vidsw = vidsw_ini;
// Counts slots, not registered adapters; some of them may be empty.
int adapters = 1;
int vid_malloc;

// Runs at the kernel memory stage of startup; from then on the registry may grow.
SYSINIT(vid_mem, SI_SUB_KMEM, SI_ORDER_ANY, vid_malloc_init, nullptr);

// Stores the name pointer without copying the string, so the string must live as long as the
// adapter. vid_register later uses this name to find the driver, so it has to match a driver's
// name exactly.
extern "C" void vid_init_struct(video_adapter_t *adp, const char *name, int type, int unit) {
  adp->va_flags = 0;
  adp->va_name = name;
  adp->va_type = type;
  adp->va_unit = unit;
}

// Puts the adapter in the first free slot and returns the slot number, or -1 if the registry
// cannot grow or no driver has the adapter's name. The slot is filled only after the driver is
// found, so a failure occupies nothing.
extern "C" int vid_register(video_adapter_t *adp) {
  int index;
  for (index = 0; index < adapters; index++)
    if (adapter[index] == nullptr) break;
  // After growth, index still equals the old size, which is the first of the new empty slots.
  if (index >= adapters && vid_realloc_array() != 0) return -1;
  adp->va_index = index;
  adp->va_token = nullptr;
  const video_driver_t *driver = find_driver(adp->va_name);
  if (driver == nullptr) return -1;
  adapter[index] = adp;
  vidsw[index] = driver->vidsw;
  return index;
}

extern "C" int vid_unregister(video_adapter_t *adp) {
  if (adp->va_index < 0 || adp->va_index >= adapters) return ENOENT;
  // The slot must still hold this very adapter, so a second call, or one with a stale index, gets
  // ENOENT and does not evict another adapter.
  if (adapter[adp->va_index] != adp) return ENOENT;
  adapter[adp->va_index] = nullptr;
  vidsw[adp->va_index] = nullptr;
  return 0;
}

extern "C" video_switch_t *vid_get_switch(const char *name) {
  const video_driver_t *d = find_driver(name);
  return d != nullptr ? d->vidsw : nullptr;
}

// Returns the lowest matching slot or -1. The driver name "*" matches any name and unit -1 any
// unit, so "*" with -1 finds the first registered adapter.
extern "C" int vid_find_adapter(const char *driver, int unit) {
  for (int i = 0; i < adapters; i++) {
    video_adapter_t *a = adapter[i];
    if (a == nullptr) continue;
    if (strcmp("*", driver) != 0 && strcmp(a->va_name, driver) != 0) continue;
    if (unit != -1 && a->va_unit != unit) continue;
    return i;
  }
  return -1;
}

// Reserves the first match only: if that adapter is held, the result is -1 and no later match is
// tried. The id must not be null, since a null token means the adapter is free.
extern "C" int vid_allocate(const char *driver, int unit, void *id) {
  int index = vid_find_adapter(driver, unit);
  if (index < 0) return -1;
  if (adapter[index]->va_token != nullptr) return -1;
  adapter[index]->va_token = id;
  return index;
}

// Only the id that reserved the adapter can release it. EINVAL means nobody holds it, EPERM that
// someone else does.
extern "C" int vid_release(video_adapter_t *adp, void *id) {
  if (adp->va_token == nullptr) return EINVAL;
  if (adp->va_token != id) return EPERM;
  adp->va_token = nullptr;
  return 0;
}

// Null can mean an index out of range or an empty slot, so callers have to check the result in
// both cases.
extern "C" video_adapter_t *vid_get_adapter(int index) {
  if (index < 0 || index >= adapters) return nullptr;
  return adapter[index];
}

// Calls each driver's configure hook where there is one. The hooks' results are dropped and the
// return value is 0 regardless.
extern "C" int vid_configure(int flags) {
  video_driver_t **list;
  SET_FOREACH(list, videodriver_set)
  if ((*list)->configure != nullptr) (void)(*list)->configure(flags);
  return 0;
}

extern "C" const char *adapter_name(int type) {
  switch (type) {
    case KD_MONO: return "MDA";
    case KD_HERCULES: return "Hercules";
    case KD_CGA: return "CGA";
    case KD_EGA: return "EGA";
    case KD_VGA: return "VGA";
    case KD_PC98: return "PC-98x1";
    case KD_TGA: return "TGA";
    default: return "Unknown";
  }
}

extern "C" int fb_type(int adp_type) {
  if (adp_type < KD_MONO || adp_type > KD_TGA) return -1;
  // Maps the adapter range onto the frame-buffer types by position, so both sets of constants must
  // run in the same order: KD_MONO gives FBTYPE_PCMISC, the next type the one after it.
  return FBTYPE_PCMISC + adp_type - KD_MONO;
}

// Answers most commands from the adapter's record and hands mode and blanking requests to its
// video switch. The adapter must be registered, because va_index selects the switch.
extern "C" int fb_commonioctl(video_adapter_t *adp, u_long cmd, caddr_t arg) {
  video_switch_t *sw = vidsw[adp->va_index];
  switch (cmd) {
    case FBIO_ADAPTER: *reinterpret_cast<int *>(arg) = adp->va_index; return 0;
    case FBIO_ADPTYPE: *reinterpret_cast<int *>(arg) = adp->va_type; return 0;
    case FBIO_ADPINFO: {
      auto *info = reinterpret_cast<video_adapter_info_t *>(arg);
      *info = {};
      info->va_index = adp->va_index;
      info->va_type = adp->va_type;
      // A name too long for the field is cut short but still terminated.
      strlcpy(info->va_name, adp->va_name, sizeof info->va_name);
      info->va_unit = adp->va_unit;
      info->va_flags = adp->va_flags;
      info->va_io_base = adp->va_io_base;
      info->va_io_size = adp->va_io_size;
      info->va_crtc_addr = adp->va_crtc_addr;
      info->va_mem_base = adp->va_mem_base;
      info->va_mem_size = adp->va_mem_size;
      // Window and buffer are reported as physical addresses, not as the kernel virtual ones kept
      // in the record.
      info->va_window = physical(adp->va_window);
      info->va_window_size = adp->va_window_size;
      info->va_window_gran = adp->va_window_gran;
      info->va_window_orig = adp->va_window_orig;
      info->va_buffer = physical(adp->va_buffer);
      info->va_buffer_size = adp->va_buffer_size;
      info->va_initial_mode = adp->va_initial_mode;
      info->va_initial_bios_mode = adp->va_initial_bios_mode;
      info->va_mode = adp->va_mode;
      info->va_line_width = adp->va_line_width;
      info->va_disp_start_x = adp->va_disp_start.x;
      info->va_disp_start_y = adp->va_disp_start.y;
      return 0;
    }
    case FBIO_MODEINFO: {
      auto *info = reinterpret_cast<video_info_t *>(arg);
      // The mode number is read from the same structure that receives the answer, so the caller
      // must fill in vi_mode first.
      return sw->get_info(adp, info->vi_mode, info) != 0 ? ENODEV : 0;
    }
    // The driver's result is passed back unchanged here, whereas get_info and set_mode failures
    // are turned into ENODEV.
    case FBIO_FINDMODE: return sw->query_mode(adp, reinterpret_cast<video_info_t *>(arg));
    case FBIO_GETMODE: *reinterpret_cast<int *>(arg) = adp->va_mode; return 0;
    case FBIO_SETMODE: return sw->set_mode(adp, *reinterpret_cast<int *>(arg)) != 0 ? ENODEV : 0;
    case FBIO_GETWINORG: *reinterpret_cast<u_int *>(arg) = adp->va_window_orig; return 0;
    case FBIO_GETDISPSTART:
      reinterpret_cast<int *>(arg)[0] = adp->va_disp_start.x;
      reinterpret_cast<int *>(arg)[1] = adp->va_disp_start.y;
      return 0;
    case FBIO_GETLINEWIDTH: *reinterpret_cast<u_int *>(arg) = static_cast<u_int>(adp->va_line_width); return 0;
    case FBIO_BLANK: return sw->blank_display(adp, *reinterpret_cast<int *>(arg));
    default: return ENODEV;
  }
}

// Prints nothing at level 0 or below; any higher level gives the same four lines.
extern "C" void fb_dump_adp_info(const char *driver, video_adapter_t *adp, int level) {
  if (level <= 0) return;
  printf("%s%d: %s%d, %s, type:%s (%d), flags:0x%x\n", "fb", adp->va_index, driver, adp->va_unit, adp->va_name,
         adapter_name(adp->va_type), adp->va_type, adp->va_flags);
  // The port range is shown with an inclusive end: base 0x3C0 and size 32 print as 0x3c0-0x3df.
  printf("%s%d: port:0x%lx-0x%lx, crtc:0x%lx, mem:0x%lx 0x%x\n", "fb", adp->va_index,
         static_cast<u_long>(adp->va_io_base), static_cast<u_long>(adp->va_io_base + adp->va_io_size - 1),
         static_cast<u_long>(adp->va_crtc_addr), static_cast<u_long>(adp->va_mem_base), adp->va_mem_size);
  printf("%s%d: init mode:%d, bios mode:%d, current mode:%d\n", "fb", adp->va_index, adp->va_initial_mode,
         adp->va_initial_bios_mode, adp->va_mode);
  // Sizes are printed in units of 1024 bytes, rounded down: 65536 shows as 64k.
  printf("%s%d: window:%p size:%dk gran:%dk, buf:%p size:%dk\n", "fb", adp->va_index,
         reinterpret_cast<void *>(adp->va_window), static_cast<int>(adp->va_window_size / 1024),
         static_cast<int>(adp->va_window_gran / 1024), reinterpret_cast<void *>(adp->va_buffer),
         static_cast<int>(adp->va_buffer_size / 1024));
}

extern "C" void fb_dump_mode_info(const char *driver, video_adapter_t *adp, video_info_t *info, int level) {
  if (level <= 0) return;
  printf("%s%d: %s, mode:%d, flags:0x%x ", driver, adp->va_unit, adp->va_name, info->vi_mode,
         info->vi_flags);
  // Graphics modes show depth and planes as well; for text modes those two are left out.
  if (info->vi_flags & V_INFO_GRAPHICS)
    printf("G %dx%dx%d, %d plane(s), font:%dx%d, ", info->vi_width, info->vi_height, info->vi_depth,
           info->vi_planes, info->vi_cwidth, info->vi_cheight);
  else
    printf("T %dx%d, font:%dx%d, ", info->vi_width, info->vi_height, info->vi_cwidth, info->vi_cheight);
  printf("win:0x%lx\n", static_cast<u_long>(info->vi_window));
}
