// Access counts, ranks, spoiling and retasting, and class loading.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "geom/geom_int.h"
#include "geom_fixture.h"
#include "sys/errno.h"
#include "sys/module.h"

namespace {

struct g_class plain = test_class("PLAIN");

class Topology : public GeomTest {
 protected:
  void SetUp() override {
    GeomTest::SetUp();
    static bool loaded;
    if (!loaded) {
      ASSERT_EQ(load(&plain), 0);
      loaded = true;
    }
  }
};

struct g_class *find_class(const char *name) {
  for (struct g_class *mp : iterate(g_classes))
    if (strcmp(mp->name, name) == 0) return mp;
  return nullptr;
}

// A class that counts the providers it is offered and takes none.
std::vector<std::string> offered;
struct g_class counting = [] {
  struct g_class c = test_class("COUNTING");
  c.taste = [](struct g_class *, struct g_provider *pp, int) -> struct g_geom * {
    offered.push_back(pp->name);
    return nullptr;
  };
  return c;
}();

// The last writer's close offers the provider to every class again, but a
// provider that is going away by then is offered to none: a class taking
// it would hold it for good.
TEST_F(Topology, AProviderThatWitheredBeforeItsRetasteIsOfferedToNoClass) {
  ASSERT_EQ(load(&counting), 0);
  offered.clear();
  test_disk *d = new_disk("ad8", 1 << 20, 512);
  EXPECT_EQ(offered, std::vector<std::string>{"ad8"});
  struct g_consumer *w = consume(&plain, d->pp, "w");
  topo([&] { ASSERT_EQ(g_access(w, 0, 1, 0), 0); });
  topo([&] { ASSERT_EQ(g_access(w, 0, -1, 0), 0); });
  EXPECT_EQ(offered, (std::vector<std::string>{"ad8", "ad8"})) << "retasted after the writer";
  topo([&] {
    ASSERT_EQ(g_access(w, 0, 1, 0), 0);
    g_wither_geom_close(w->geom, ENXIO);  // the retaste is queued
    g_wither_geom(d->gp, ENXIO);
  });
  EXPECT_TRUE(settle([] { return g_provider_by_name("ad8") == nullptr; }));
  EXPECT_EQ(offered, (std::vector<std::string>{"ad8", "ad8"}));
  ASSERT_EQ(unload(&counting), 0);
}

TEST_F(Topology, AccessRulesBetweenTwoConsumers) {
  struct {
    const char *what;
    int br, bw, be;   // the other consumer holds
    int dr, dw, de;   // this consumer asks for
    int debugflags;
    int want;
  } cases[] = {
      {"second exclusive next to no writer", 1, 0, 1, 1, 0, 1, 0, 0},
      {"write next to another's exclusive", 1, 0, 1, 0, 1, 0, 0, EPERM},
      {"exclusive next to another's writer", 1, 1, 0, 1, 0, 1, 0, EPERM},
      {"flag 16 on a rank-1 provider", 1, 1, 0, 1, 0, 1, G_F_FOOTSHOOTING, 0},
      {"read next to an exclusive holder", 1, 0, 1, 1, 0, 0, 0, 0},
      {"write next to a writer", 1, 1, 0, 0, 1, 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_disk *d = new_disk("ad9", 1 << 20, 512);
    struct g_consumer *b = consume(&plain, d->pp, "b");
    struct g_consumer *a = consume(&plain, d->pp, "a");
    topo([&] {
      ASSERT_EQ(g_access(b, c.br, c.bw, c.be), 0);
      g_debugflags = c.debugflags;
      EXPECT_EQ(g_access(a, c.dr, c.dw, c.de), c.want);
      g_debugflags = 0;
      // The provider's counts are the sums of its consumers'.
      EXPECT_EQ(d->pp->acr, a->acr + b->acr);
      EXPECT_EQ(d->pp->acw, a->acw + b->acw);
      EXPECT_EQ(d->pp->ace, a->ace + b->ace);
      EXPECT_EQ(a->acr, c.want == 0 ? c.dr : 0);
      g_wither_geom_close(a->geom, ENXIO);
      g_wither_geom_close(b->geom, ENXIO);
      g_wither_geom(d->gp, ENXIO);
    });
    // withered away, once a class tasting every disk (the device nodes')
    // has let go
    EXPECT_TRUE(settle([] { return g_provider_by_name("ad9") == nullptr; }));
  }
}

// Classes that log what they are offered and what is spoiled.
std::vector<std::string> events;
struct g_geom *log_taste(struct g_class *mp, struct g_provider *pp, int) {
  events.push_back(std::string("taste ") + mp->name + " " + pp->name);
  return nullptr;
}
void log_spoiled(struct g_consumer *cp) { events.push_back(std::string("spoiled ") + cp->geom->name); }

TEST_F(Topology, WriteOpenSpoilsOthersAndLastWriteCloseRetastes) {
  static struct g_class taster = test_class("TASTER");
  taster.taste = log_taste;
  static struct g_class spoilable = test_class("SPOILABLE");
  spoilable.spoiled = log_spoiled;
  ASSERT_EQ(load(&taster), 0);
  ASSERT_EQ(load(&spoilable), 0);
  events.clear();
  test_disk *d = new_disk("ad7", 1 << 20, 512);
  EXPECT_EQ(events, (std::vector<std::string>{"taste TASTER ad7"}));
  struct g_consumer *reader = consume(&spoilable, d->pp, "reader");
  struct g_consumer *writer = consume(&spoilable, d->pp, "writer");
  events.clear();
  topo([&] {
    ASSERT_EQ(g_access(reader, 1, 0, 0), 0);
    ASSERT_EQ(g_access(writer, 0, 1, 0), 0);
    EXPECT_EQ(reader->spoiled, 1);
    EXPECT_EQ(writer->spoiled, 0);
    EXPECT_TRUE(events.empty());  // through an event, not at once
  });
  EXPECT_EQ(events, (std::vector<std::string>{"spoiled reader"}));
  EXPECT_EQ(reader->spoiled, 0);
  events.clear();
  topo([&] {
    // A spoiled consumer that asks for more is refused until the event ran.
    ASSERT_EQ(g_access(writer, 0, 1, 0), 0);  // a second write: no new spoil
    ASSERT_EQ(g_access(writer, 0, -1, 0), 0);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(g_access(writer, 0, -1, 0), 0);  // the last writer closes
  });
  // Only the class without a consumer on the provider tastes again.
  EXPECT_EQ(events, (std::vector<std::string>{"taste TASTER ad7"}));
  topo([&] {
    ASSERT_EQ(g_access(reader, -1, 0, 0), 0);
    g_wither_geom(reader->geom, ENXIO);
    g_wither_geom(writer->geom, ENXIO);
  });
  EXPECT_EQ(unload(&taster), 0);
  EXPECT_EQ(unload(&spoilable), 0);
}

TEST_F(Topology, SpoiledConsumerIsRefusedMoreAccess) {
  static struct g_class spoilable = test_class("SPOIL2");
  spoilable.spoiled = [](struct g_consumer *) {};
  ASSERT_EQ(load(&spoilable), 0);
  test_disk *d = new_disk("ad8", 1 << 20, 512);
  struct g_consumer *a = consume(&spoilable, d->pp, "a");
  struct g_consumer *b = consume(&spoilable, d->pp, "b");
  topo([&] {
    ASSERT_EQ(g_access(b, 0, 1, 0), 0);
    EXPECT_EQ(g_access(a, 1, 0, 0), ENXIO);  // spoiled, event not run yet
    ASSERT_EQ(g_access(b, 0, -1, 0), 0);
  });
  topo([&] {
    EXPECT_EQ(g_access(a, 1, 0, 0), 0);
    ASSERT_EQ(g_access(a, -1, 0, 0), 0);
    g_wither_geom(a->geom, ENXIO);
    g_wither_geom(b->geom, ENXIO);
  });
  EXPECT_EQ(unload(&spoilable), 0);
}

TEST_F(Topology, NewProviderRefusesOpensUntilReadyAndClosesAlwaysPass) {
  struct g_provider *pp = nullptr;
  struct g_geom *gp = nullptr;
  topo([&] {
    gp = g_new_geomf(&test_disk_class, "fresh");
    pp = g_new_providerf(gp, "fresh");
    pp->mediasize = 4096;
    pp->sectorsize = 512;
    EXPECT_EQ(pp->error, ENXIO);
  });
  struct g_consumer *cp = consume(&plain, pp, "user");
  topo([&] {
    EXPECT_EQ(g_access(cp, 1, 0, 0), ENXIO);
    EXPECT_EQ(g_access(cp, 0, 0, 1), ENXIO);
    g_error_provider(pp, 0);
    ASSERT_EQ(g_access(cp, 1, 0, 0), 0);
    g_error_provider(pp, EIO);
    EXPECT_EQ(g_access(cp, 1, 0, 0), EIO);
    EXPECT_EQ(g_access(cp, -1, 0, 0), 0);
    EXPECT_EQ(pp->acr, 0);
    g_wither_geom(cp->geom, ENXIO);
    g_wither_geom(gp, ENXIO);
  });
}

TEST_F(Topology, CyclesAreRefusedAndRanksFollowTheConsumers) {
  test_disk *d1 = new_disk("r1", 1 << 16, 512);
  test_disk *d2 = new_disk("r2", 1 << 16, 512);
  topo([&] {
    // A chain r1 <- g2 <- g3, each with a provider of its own.
    struct g_geom *g2 = g_new_geomf(&plain, "g2");
    struct g_consumer *c2 = g_new_consumer(g2);
    ASSERT_EQ(g_attach(c2, d1->pp), 0);
    struct g_provider *p2 = g_new_providerf(g2, "p2");
    struct g_geom *g3 = g_new_geomf(&plain, "g3");
    struct g_consumer *c3 = g_new_consumer(g3);
    ASSERT_EQ(g_attach(c3, p2), 0);
    struct g_provider *p3 = g_new_providerf(g3, "p3");
    EXPECT_EQ(g2->rank, 2);
    EXPECT_EQ(g3->rank, 3);

    // Onto its own provider, and through the other geom.
    struct g_consumer *self = g_new_consumer(g3);
    EXPECT_EQ(g_attach(self, p3), ELOOP);
    EXPECT_EQ(self->provider, nullptr);
    struct g_consumer *loop = g_new_consumer(g2);
    EXPECT_EQ(g_attach(loop, p3), ELOOP);
    EXPECT_EQ(g2->rank, 2);
    EXPECT_EQ(g3->rank, 3);
    EXPECT_TRUE(p3->consumers.empty());
    g_destroy_consumer(self);
    g_destroy_consumer(loop);

    // Rank 3 and rank 1 below make 4; without the first, 2.
    struct g_geom *g4 = g_new_geomf(&plain, "g4");
    struct g_consumer *on3 = g_new_consumer(g4);
    struct g_consumer *on1 = g_new_consumer(g4);
    ASSERT_EQ(g_attach(on3, p3), 0);
    ASSERT_EQ(g_attach(on1, d2->pp), 0);
    EXPECT_EQ(g4->rank, 4);
    EXPECT_EQ(g_detach(on3), 0);
    EXPECT_EQ(g4->rank, 2);
    // The rank order of `geoms`: each geom after those it consumes from.
    std::vector<struct g_geom *> seen;
    for (struct g_geom *g : iterate(geoms)) {
      for (struct g_consumer *cp : iterate(g->consumer))
        if (cp->provider != nullptr)
          EXPECT_NE(std::find(seen.begin(), seen.end(), cp->provider->geom), seen.end()) << g->name;
      seen.push_back(g);
    }
    g_wither_geom(g4, ENXIO);
    g_wither_geom(g3, ENXIO);
    g_wither_geom(g2, ENXIO);
  });
}

TEST_F(Topology, ClassLoadingAndUnloading) {
  static struct g_class dup = test_class("TESTDISK");
  EXPECT_EQ(load(&dup), EEXIST);
  EXPECT_NE(take_kout().find("A GEOM class TESTDISK is already loaded.\n"), std::string::npos);
  EXPECT_EQ(load(&test_disk_class), EEXIST);
  EXPECT_NE(take_kout().find("The GEOM class TESTDISK is already loaded.\n"), std::string::npos);

  static struct g_class old = test_class("OLD");
  old.version = 0x20031130;
  EXPECT_EQ(load(&old), EINVAL);
  EXPECT_NE(take_kout().find("GEOM class OLD has Wrong version 20031130\n"), std::string::npos);

  EXPECT_EQ(g_modevent(nullptr, 7, &test_disk_class), EOPNOTSUPP);

  // A class whose geom is open cannot go; once closed it can.
  static struct g_class busy = test_class("BUSY");
  static int destroyed;
  busy.destroy_geom = [](struct gctl_req *, struct g_class *, struct g_geom *gp) {
    destroyed++;
    g_wither_geom_close(gp, ENXIO);
    g_wither_washer();
    return 0;
  };
  ASSERT_EQ(load(&busy), 0);
  test_disk *d = new_disk("ad5", 1 << 16, 512);
  struct g_consumer *cp = consume(&busy, d->pp, "busy0");
  topo([&] { ASSERT_EQ(g_access(cp, 1, 0, 0), 0); });
  EXPECT_EQ(unload(&busy), EBUSY);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(find_class("BUSY"), &busy);
  topo([&] { ASSERT_EQ(g_access(cp, -1, 0, 0), 0); });
  EXPECT_EQ(unload(&busy), 0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(find_class("BUSY"), nullptr);

  // Without a destroy method a class with geoms stays.
  static struct g_class keeper = test_class("KEEPER");
  ASSERT_EQ(load(&keeper), 0);
  struct g_consumer *kc = consume(&keeper, d->pp, "k0");
  EXPECT_EQ(unload(&keeper), EOPNOTSUPP);
  topo([&] { g_wither_geom(kc->geom, ENXIO); });
  EXPECT_EQ(unload(&keeper), 0);
}

}  // namespace
