// Device nodes of providers: one per provider, also across retastes; opens,
// raw requests and disk ioctls through the node; the node goes with its
// provider.

#include <cstring>

#include "geom/geom_dev.h"
#include "geom/geom_int.h"
#include "geom_fixture.h"
#include "sys/conf.h"
#include "sys/errno.h"

namespace {

struct g_class user = test_class("DVUSER");

class Dev : public GeomTest {
 protected:
  void SetUp() override {
    GeomTest::SetUp();
    static bool loaded;
    if (!loaded) {
      ASSERT_EQ(load(&g_dev_class), 0);
      ASSERT_EQ(load(&user), 0);
      loaded = true;
    }
  }
  static std::vector<struct g_geom *> nodes_of(struct g_provider *pp) {
    std::vector<struct g_geom *> v;
    for (struct g_consumer *cp : iterate(pp->consumers))
      if (cp->geom->g_class == &g_dev_class) v.push_back(cp->geom);
    return v;
  }
  static struct cdev *node(struct g_provider *pp) {
    auto v = nodes_of(pp);
    return v.size() == 1 ? static_cast<struct cdev *>(v[0]->softc) : nullptr;
  }
  // A raw request through the node, as the device layer hands it over.
  int raw(struct cdev *dev, int cmd, off_t off, int32_t len, void *buf, int32_t *resid = nullptr) {
    struct bio b = {};
    static bool done;
    done = false;
    b.bio_cmd = static_cast<uint8_t>(cmd);
    b.bio_dev = dev;
    b.bio_offset = off;
    b.bio_bcount = len;
    b.bio_length = len;
    b.bio_data = static_cast<char *>(buf);
    b.bio_done = [](struct bio *) { done = true; };
    dev->si_devsw->d_strategy(&b);
    run_all();
    EXPECT_TRUE(done);
    if (resid != nullptr) *resid = b.bio_resid;
    return b.bio_error;
  }
};

TEST_F(Dev, EveryProviderHasOneNodeAlsoAfterRetasting) {
  test_disk *d = new_disk("dv0", 8192, 512);
  struct cdev *dev = node(d->pp);
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(devtoname(dev), "dv0");
  EXPECT_EQ(dev->si_iosize_max, 131072);
  EXPECT_EQ(g_dev_getprovider(dev), d->pp);
  // The last writer's close retastes the provider; no second node.
  struct g_consumer *cp = consume(&user, d->pp, "w");
  topo([&] {
    ASSERT_EQ(g_access(cp, 0, 1, 0), 0);
    ASSERT_EQ(g_access(cp, 0, -1, 0), 0);
  });
  EXPECT_EQ(nodes_of(d->pp).size(), 1u);
  take_kout();
  g_dev_print();
  EXPECT_NE(take_kout().find("dv0"), std::string::npos);
  topo([&] { g_wither_geom(cp->geom, ENXIO); });

  // The provider goes: so do the node and its geom.
  topo([&] { g_wither_geom(d->gp, ENXIO); });
  EXPECT_EQ(g_provider_by_name("dv0"), nullptr);
  for (struct g_geom *gp : iterate(g_dev_class.geom)) EXPECT_STRNE(gp->name, "dv0");
}

TEST_F(Dev, OpensRequestsAndIoctlsThroughTheNode) {
  test_disk *d = new_disk("dv1", 8192, 512);
  for (size_t i = 0; i < d->data.size(); i++) d->data[i] = static_cast<unsigned char>(i / 512);
  struct cdev *dev = node(d->pp);
  ASSERT_NE(dev, nullptr);
  const struct cdevsw *sw = dev->si_devsw;
  // The file system's open passes its mode word, which the access trace
  // shows beside the open flags.
  constexpr int kDevfsMode = 0x2000;
  g_debugflags = G_T_ACCESS;
  take_kout();
  ASSERT_EQ(sw->d_open(dev, 1 /* read */, kDevfsMode, &main_.td), 0);
  g_debugflags = 0;
  EXPECT_NE(take_kout().find("g_dev_open(dv1, 1, 8192, "), std::string::npos);
  struct g_consumer *cp = static_cast<struct g_consumer *>(dev->si_drv2);
  EXPECT_EQ(cp->acr, 1);
  EXPECT_EQ(cp->ace, 0);

  char buf[1024];
  int32_t resid = -1;
  EXPECT_EQ(raw(dev, BIO_READ, 1024, 1024, buf, &resid), 0);
  EXPECT_EQ(resid, 0);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(raw(dev, BIO_READ, 7680, 1024, buf, &resid), 0);  // past the end: shortened
  EXPECT_EQ(resid, 512);
  EXPECT_EQ(raw(dev, BIO_READ, 100, 512, buf), EINVAL);
  EXPECT_EQ(raw(dev, BIO_READ, 0, 100, buf), EINVAL);
  EXPECT_EQ(raw(dev, BIO_WRITE, 0, 512, buf), EPERM);  // opened for reading only

  uint32_t sector = 0;
  EXPECT_EQ(sw->d_ioctl(dev, 0x40046480, reinterpret_cast<caddr_t>(&sector), 0, &main_.td), 0);
  EXPECT_EQ(sector, 512u);
  int64_t size = 0;
  EXPECT_EQ(sw->d_ioctl(dev, 0x40086481, reinterpret_cast<caddr_t>(&size), 0, &main_.td), 0);
  EXPECT_EQ(size, 8192);
  int fw = 0;
  EXPECT_EQ(sw->d_ioctl(dev, 0x40046482, reinterpret_cast<caddr_t>(&fw), 0, &main_.td), 0);
  EXPECT_EQ(fw, 63);
  EXPECT_EQ(sw->d_ioctl(dev, 0x40046483, reinterpret_cast<caddr_t>(&fw), 0, &main_.td), EOPNOTSUPP);
  EXPECT_EQ(sw->d_ioctl(dev, 0x20006499, nullptr, 0, &main_.td), ENOIOCTL);
  d->pp->mediasize = 0;
  EXPECT_EQ(sw->d_ioctl(dev, 0x40086481, reinterpret_cast<caddr_t>(&size), 0, &main_.td), ENOENT);
  d->pp->mediasize = 8192;

  g_debugflags = G_T_ACCESS;
  take_kout();
  EXPECT_EQ(sw->d_close(dev, 1, kDevfsMode, &main_.td), 0);
  g_debugflags = 0;
  EXPECT_NE(take_kout().find("g_dev_close(dv1, 1, 8192, "), std::string::npos);
  EXPECT_EQ(cp->acr, 0);
  topo([&] { g_wither_geom(d->gp, ENXIO); });
}

}  // namespace
