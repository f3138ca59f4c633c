// The configuration dumps behind kern.geom.conftxt, confdot and confxml,
// run in the event thread so that each is a consistent snapshot.

#include "geom/geom_int.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"

namespace {

// Prints the mesh of classes, geoms, consumers and providers into the sbuf handed over as the
// event argument. The text dump starts from the class named DISK and climbs from provider to
// consumer to the geom above, while the dot and XML dumps go through g_classes in list order and
// show links by address. The XML nests as conf_class, conf_geom, then conf_consumer and
// conf_provider, all started by g_conf_specific. None of the walks takes a lock, so the caller
// must keep the topology still. A dump that runs to its end finishes the sbuf, after which no text
// can be added.
bool withering(const struct g_geom *gp) { return (gp->flags & G_GEOM_WITHER) != 0; }

// Recurses upwards, with level as the depth: a provider of a DISK geom prints at 0, a provider of
// a geom attached to it at 1. A geom reached through two providers is printed under both. A
// withering geom cuts off everything above it on that path.
void g_conftxt_geom(struct sbuf *sb, struct g_geom *gp, int level) {
  if (withering(gp)) return;
  for (struct g_provider *pp : iterate(gp->provider)) {
    sbuf_printf(sb, "%d %s %s %ju %u", level, gp->g_class->name, pp->name, static_cast<uintmax_t>(pp->mediasize),
                pp->sectorsize);
    // The null indent asks dumpconf for its one-line form, which is why the newline follows only
    // afterwards.
    if (gp->dumpconf != nullptr) gp->dumpconf(sb, nullptr, gp, nullptr, pp);
    sbuf_printf(sb, "\n");
    for (struct g_consumer *cp : iterate(pp->consumers)) g_conftxt_geom(sb, cp->geom, level + 1);
  }
}

void g_confdot_geom(struct sbuf *sb, struct g_geom *gp) {
  // The z in front makes the address a legal dot name, since an unquoted name must not begin with
  // a digit.
  sbuf_printf(sb, "z%p [shape=box,label=\"%s\\n%s\\nr#%d\"];\n", gp, gp->g_class->name, gp->name, gp->rank);
  for (struct g_consumer *cp : iterate(gp->consumer)) {
    sbuf_printf(sb, "z%p [label=\"r%dw%de%d\"];\n", cp, cp->acr, cp->acw, cp->ace);
    if (cp->provider != nullptr) sbuf_printf(sb, "z%p -> z%p;\n", cp, cp->provider);
    sbuf_printf(sb, "z%p -> z%p;\n", gp, cp);
  }
  for (struct g_provider *pp : iterate(gp->provider)) {
    sbuf_printf(sb, "z%p [shape=hexagon,label=\"%s\\nr%dw%de%d\\nerr#%d\"];\n", pp, pp->name, pp->acr, pp->acw,
                pp->ace, pp->error);
    sbuf_printf(sb, "z%p -> z%p;\n", pp, gp);
  }
}

void conf_consumer(struct sbuf *sb, struct g_consumer *cp) {
  sbuf_printf(sb, "\t<consumer id=\"%p\">\n", cp);
  sbuf_printf(sb, "\t  <geom ref=\"%p\"/>\n", cp->geom);
  if (cp->provider != nullptr) sbuf_printf(sb, "\t  <provider ref=\"%p\"/>\n", cp->provider);
  sbuf_printf(sb, "\t  <mode>r%dw%de%d</mode>\n", cp->acr, cp->acw, cp->ace);
  // A withering geom gets no config element here, in conf_provider or in conf_geom, so its
  // dumpconf is not called while it is being taken down.
  if (!withering(cp->geom) && cp->geom->dumpconf != nullptr) {
    sbuf_printf(sb, "\t  <config>\n");
    cp->geom->dumpconf(sb, "\t    ", cp->geom, cp, nullptr);
    sbuf_printf(sb, "\t  </config>\n");
  }
  sbuf_printf(sb, "\t</consumer>\n");
}

void conf_provider(struct sbuf *sb, struct g_provider *pp) {
  sbuf_printf(sb, "\t<provider id=\"%p\">\n", pp);
  sbuf_printf(sb, "\t  <geom ref=\"%p\"/>\n", pp->geom);
  sbuf_printf(sb, "\t  <mode>r%dw%de%d</mode>\n", pp->acr, pp->acw, pp->ace);
  sbuf_printf(sb, "\t  <name>%s</name>\n", pp->name);
  sbuf_printf(sb, "\t  <mediasize>%jd</mediasize>\n", static_cast<intmax_t>(pp->mediasize));
  sbuf_printf(sb, "\t  <sectorsize>%u</sectorsize>\n", pp->sectorsize);
  if (!withering(pp->geom) && pp->geom->dumpconf != nullptr) {
    sbuf_printf(sb, "\t  <config>\n");
    pp->geom->dumpconf(sb, "\t    ", pp->geom, nullptr, pp);
    sbuf_printf(sb, "\t  </config>\n");
  }
  sbuf_printf(sb, "\t</provider>\n");
}

// A null pp or cp selects all; otherwise just the one that matches is printed. The two filters are
// independent, so giving cp alone still lists every provider of the geom.
void conf_geom(struct sbuf *sb, struct g_geom *gp, struct g_provider *pp, struct g_consumer *cp) {
  sbuf_printf(sb, "    <geom id=\"%p\">\n", gp);
  sbuf_printf(sb, "      <class ref=\"%p\"/>\n", gp->g_class);
  sbuf_printf(sb, "      <name>%s</name>\n", gp->name);
  sbuf_printf(sb, "      <rank>%d</rank>\n", gp->rank);
  if (withering(gp)) {
    sbuf_printf(sb, "      <wither/>\n");
  } else if (gp->dumpconf != nullptr) {
    sbuf_printf(sb, "      <config>\n");
    // With consumer and provider both null, dumpconf describes the geom itself; the two functions
    // above pass exactly one of them.
    gp->dumpconf(sb, "\t", gp, nullptr, nullptr);
    sbuf_printf(sb, "      </config>\n");
  }
  for (struct g_consumer *cp2 : iterate(gp->consumer))
    if (cp == nullptr || cp == cp2) conf_consumer(sb, cp2);
  for (struct g_provider *pp2 : iterate(gp->provider))
    if (pp == nullptr || pp == pp2) conf_provider(sb, pp2);
  sbuf_printf(sb, "    </geom>\n");
}

void conf_class(struct sbuf *sb, struct g_class *mp, struct g_geom *gp, struct g_provider *pp,
                struct g_consumer *cp) {
  sbuf_printf(sb, "  <class id=\"%p\">\n", mp);
  sbuf_printf(sb, "    <name>%s</name>\n", mp->name);
  for (struct g_geom *gp2 : iterate(mp->geom))
    if (gp == nullptr || gp == gp2) conf_geom(sb, gp2, pp, cp);
  sbuf_printf(sb, "  </class>\n");
}

}  // namespace

extern "C" void g_conf_specific(struct sbuf *sb, struct g_class *mp, struct g_geom *gp, struct g_provider *pp,
                                struct g_consumer *cp) {
  sbuf_printf(sb, "<mesh>\n");
  for (struct g_class *mp2 : iterate(g_classes))
    if (mp == nullptr || mp == mp2) conf_class(sb, mp2, gp, pp, cp);
  sbuf_printf(sb, "</mesh>\n");
  sbuf_finish(sb);
}

extern "C" void g_conftxt(void *arg, int flag) {
  // g_cancel_event makes this call with the event queue's mutex held, so the handler leaves at
  // once and the sbuf stays unfinished.
  if (flag == EV_CANCEL) return;
  auto *sb = static_cast<struct sbuf *>(arg);
  for (struct g_class *mp : iterate(g_classes)) {
    if (strcmp(mp->name, "DISK") != 0) continue;
    for (struct g_geom *gp : iterate(mp->geom)) g_conftxt_geom(sb, gp, 0);
    break;
  }
  sbuf_finish(sb);
}

extern "C" void g_confdot(void *arg, int flag) {
  if (flag == EV_CANCEL) return;
  auto *sb = static_cast<struct sbuf *>(arg);
  sbuf_printf(sb, "digraph geom {\n");
  for (struct g_class *mp : iterate(g_classes))
    for (struct g_geom *gp : iterate(mp->geom)) g_confdot_geom(sb, gp);
  sbuf_printf(sb, "};\n");
  sbuf_finish(sb);
}

extern "C" void g_confxml(void *arg, int flag) {
  if (flag == EV_CANCEL) return;
  g_conf_specific(static_cast<struct sbuf *>(arg), nullptr, nullptr, nullptr, nullptr);
}
