// The video adapter registry against a recording video driver: growth only
// once kernel memory exists, reservation by token, the common frame-buffer
// ioctls and the diagnostic dumps.
#include <string>
#include <vector>

#include "console.h"
#include "dev/fb/fbreg.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// These steer and observe the recording driver. FbAdapter's SetUp resets refused_mode and
// set_mode_calls but not blank_result, so a test that changes that one has to put it back to 0.
int refused_mode = -1;  // the mode the driver refuses
int blank_result;
int set_mode_calls;

int rec_get_info(video_adapter_t *, int mode, video_info_t *info) {
  // The plain 1 is no ENODEV, so the ENODEV that FBIO_MODEINFO returns for this mode comes from
  // the common code.
  if (mode == refused_mode) return 1;
  *info = {};
  info->vi_mode = mode;
  info->vi_width = 80, info->vi_height = 25, info->vi_cwidth = 8, info->vi_cheight = 16;
  return 0;
}
int rec_query_mode(video_adapter_t *, video_info_t *info) { return info->vi_width == 80 ? 0 : ENODEV; }
int rec_set_mode(video_adapter_t *adp, int mode) {
  // Counted before the refusal, so refused calls count as well.
  set_mode_calls++;
  if (mode == refused_mode) return EINVAL;
  adp->va_mode = mode;
  return 0;
}
int rec_blank(video_adapter_t *, int) { return blank_result; }

// Methods not set here stay null, so tests can only use paths that need these four.
video_switch_t rec_vidsw = [] {
  video_switch_t sw = {};
  sw.get_info = rec_get_info;
  sw.query_mode = rec_query_mode;
  sw.set_mode = rec_set_mode;
  sw.blank_display = rec_blank;
  return sw;
}();

}  // namespace

// Enters the switch under the name fbrec, by which vid_register finds an adapter's driver.
VIDEO_DRIVER(fbrec, rec_vidsw, nullptr);

namespace {

video_adapter_t adapter_named(const char *name, int unit) {
  video_adapter_t a = {};
  vid_init_struct(&a, name, KD_VGA, unit);
  return a;
}

// Run in a fresh process: the registry as start-up leaves it, before and
// after kernel memory exists.
bool registry_grows_once_memory_exists() {
  fresh_msgbuf(MSGBUF_SIZE);
  bootverbose = 1;
  // The registry keeps pointers to these elements, so the vector is given its full size at once
  // and never grows.
  std::vector<video_adapter_t> adps(6, adapter_named("fbrec", 0));
  for (int i = 0; i < 6; i++) adps[i].va_unit = i;
  if (vid_register(&adps[0]) != 0) return false;
  if (vid_register(&adps[1]) != -1) return false;  // the arrays cannot grow yet
  vid_malloc = 1;
  std::vector<int> sizes;
  // Adapter 1 is tried again, now with memory available. The arrays grow by four at a time:
  // adapters 1 to 3 fit in 4 slots, and adapter 4 takes them to 8.
  for (int i = 1; i < 6; i++) {
    if (vid_register(&adps[i]) != i) return false;
    sizes.push_back(adapters);
  }
  return sizes == std::vector<int>{4, 4, 4, 8, 8} && vid_get_adapter(5) == &adps[5] &&
         msgbuf_text().find("fb: new array size 4\nfb: new array size 8\n") != std::string::npos;
}

TEST(Fb, TheRegistryGrowsOnlyOnceKernelMemoryExists) {
  // The threadsafe style runs the binary anew for the child, so no earlier test has touched its
  // registry or set vid_malloc.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(registry_grows_once_memory_exists() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// Each test runs with one registered adapter, unit 3. As it is the only one in this process's
// registry, the wildcard searches have a single possible answer.
class FbAdapter : public ::testing::Test {
 protected:
  video_adapter_t adp = adapter_named("fbrec", 3);
  void SetUp() override {
    // Has to come before registering, which fails when the arrays are full and may not grow.
    vid_malloc = 1;
    ASSERT_GE(vid_register(&adp), 0);
    refused_mode = -1;
    set_mode_calls = 0;
  }
  // The registry holds the address of a fixture member, so the adapter must be out before the
  // fixture is destroyed.
  void TearDown() override { EXPECT_EQ(vid_unregister(&adp), 0); }
  int ioctl(u_long cmd, void *arg) { return fb_commonioctl(&adp, cmd, static_cast<caddr_t>(arg)); }
};

TEST_F(FbAdapter, ReservationSearchAndRegistration) {
  video_adapter_t stranger = adapter_named("nosuchvideo", 0);
  EXPECT_EQ(vid_register(&stranger), -1) << "no driver of that name";
  EXPECT_EQ(vid_find_adapter("nosuchvideo", -1), -1) << "its slot stays empty";
  EXPECT_EQ(vid_get_switch("fbrec"), &rec_vidsw);
  EXPECT_EQ(vid_find_adapter("fbrec", 3), adp.va_index);
  EXPECT_EQ(vid_find_adapter("*", -1), adp.va_index);
  EXPECT_EQ(vid_find_adapter("fbrec", 2), -1);
  // The address of the variable is the token, not its value, so neither needs initialising:
  // releasing with &b what was reserved with &a gives EPERM.
  int a, b;
  EXPECT_EQ(vid_release(&adp, &a), EINVAL) << "not reserved";
  EXPECT_EQ(vid_allocate("fbrec", 3, &a), adp.va_index);
  EXPECT_EQ(vid_allocate("fbrec", 3, &b), -1) << "reserved";
  EXPECT_EQ(vid_release(&adp, &b), EPERM);
  EXPECT_EQ(vid_release(&adp, &a), 0);
  EXPECT_EQ(vid_allocate("*", -1, &b), adp.va_index);
  EXPECT_EQ(vid_release(&adp, &b), 0);
  video_adapter_t other = adapter_named("fbrec", 9);
  // A matching index is not enough to unregister: the slot must hold this very adapter.
  other.va_index = adp.va_index;
  EXPECT_EQ(vid_unregister(&other), ENOENT) << "the slot holds another adapter";
  EXPECT_EQ(fb_type(KD_MONO), 20);
  EXPECT_EQ(fb_type(KD_TGA), 26);
  EXPECT_EQ(fb_type(KD_OTHER), -1);
  EXPECT_STREQ(adapter_name(KD_PC98), "PC-98x1");
  EXPECT_STREQ(adapter_name(42), "Unknown");
}

TEST_F(FbAdapter, CommonIoctls) {
  // The values differ from one another, so a field copied from the wrong place shows up.
  adp.va_io_base = 0x3c0, adp.va_io_size = 32, adp.va_crtc_addr = 0x3d4;
  adp.va_mem_base = 0xa0000, adp.va_mem_size = 0x20000;
  adp.va_line_width = 160;
  adp.va_disp_start.x = 3, adp.va_disp_start.y = 4;
  adp.va_window_orig = 0x8000;
  int v = -1;
  ASSERT_EQ(ioctl(FBIO_ADAPTER, &v), 0);
  EXPECT_EQ(v, adp.va_index);
  ASSERT_EQ(ioctl(FBIO_ADPTYPE, &v), 0);
  EXPECT_EQ(v, KD_VGA);
  video_adapter_info_t ai;
  ASSERT_EQ(ioctl(FBIO_ADPINFO, &ai), 0);
  EXPECT_STREQ(ai.va_name, "fbrec");
  EXPECT_EQ(ai.va_unit, 3);
  EXPECT_EQ(ai.va_crtc_addr, 0x3d4u);
  EXPECT_EQ(ai.va_line_width, 160);
  EXPECT_EQ(ai.va_disp_start_y, 4);
  EXPECT_EQ(ai.va_window, 0u) << "no window mapped";
  // A mode the driver refuses is ENODEV, whatever its own error.
  refused_mode = 7;
  v = 7;
  EXPECT_EQ(ioctl(FBIO_SETMODE, &v), ENODEV);
  v = 3;
  EXPECT_EQ(ioctl(FBIO_SETMODE, &v), 0);
  // The refused mode 7 and the accepted mode 3 both reached the driver.
  EXPECT_EQ(set_mode_calls, 2);
  ASSERT_EQ(ioctl(FBIO_GETMODE, &v), 0);
  EXPECT_EQ(v, 3);
  video_info_t mi = {};
  mi.vi_mode = 7;
  EXPECT_EQ(ioctl(FBIO_MODEINFO, &mi), ENODEV);
  mi.vi_mode = 3;
  ASSERT_EQ(ioctl(FBIO_MODEINFO, &mi), 0);
  EXPECT_EQ(mi.vi_cheight, 16);
  // rec_query_mode accepts only a width of 80. The 132 stays in mi, which is why the mode dump
  // below shows 132x25.
  mi.vi_width = 132;
  EXPECT_EQ(ioctl(FBIO_FINDMODE, &mi), ENODEV) << "the driver's result";
  blank_result = EIO;
  EXPECT_EQ(ioctl(FBIO_BLANK, &v), EIO);
  blank_result = 0;
  u_int u = 0;
  ASSERT_EQ(ioctl(FBIO_GETWINORG, &u), 0);
  EXPECT_EQ(u, 0x8000u);
  int start[2];
  ASSERT_EQ(ioctl(FBIO_GETDISPSTART, start), 0);
  EXPECT_EQ(start[0], 3);
  ASSERT_EQ(ioctl(FBIO_GETLINEWIDTH, &u), 0);
  EXPECT_EQ(u, 160u);
  EXPECT_EQ(ioctl(0x20004699, nullptr), ENODEV);

  fresh_msgbuf(MSGBUF_SIZE);
  fb_dump_adp_info("vga", &adp, 0);
  fb_dump_adp_info("vga", &adp, 1);
  fb_dump_mode_info("vga", &adp, &mi, 1);
  std::string text = msgbuf_text();
  std::string fb = "fb" + std::to_string(adp.va_index);
  // The port range is printed with its last port: 0x3c0 + 32 - 1 = 0x3df.
  for (std::string want : {fb + ": vga3, fbrec, type:VGA (5), flags:0x0\n",
                           fb + ": port:0x3c0-0x3df, crtc:0x3d4, mem:0xa0000 0x20000\n",
                           fb + ": init mode:0, bios mode:0, current mode:3\n",
                           std::string("vga3: fbrec, mode:3, flags:0x0 T 132x25, font:8x16, win:0x0\n")})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The second search starts one character past the first hit, so finding nothing proves that two
  // dumps printed the line once.
  EXPECT_EQ(text.find(fb + ": vga3", text.find(fb + ": vga3") + 1), std::string::npos) << "level 0 prints nothing";
}

}  // namespace
