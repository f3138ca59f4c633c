// interim: the kqueue code is not here yet. A note list is a plain list of
// knotes whose event routine a note is passed to; activation, queues and
// the list locks come with the kqueue code, which replaces all of these.

#include "sys/cdefs.h"
#include "sys/event.h"

using knote_list = slist<struct knote, &knote::kn_listlink>;

extern "C" __weak void knlist_init(struct knlist *knl, void *lock, void (*kl_lock)(void *),
                                   void (*kl_unlock)(void *), int (*kl_owned)(void *)) {
  knote_list::of(knl->kl_head).init();
  knl->kl_lockfn = kl_lock;
  knl->kl_unlockfn = kl_unlock;
  knl->kl_ownedfn = kl_owned;
  knl->kl_lockobj = lock;
}

extern "C" __weak int knlist_empty(struct knlist *knl) { return knote_list::of(knl->kl_head).empty(); }

extern "C" __weak void knlist_add(struct knlist *knl, struct knote *kn, int) {
  knote_list::of(knl->kl_head).insert_head(kn);
  kn->kn_list = knl;
}

extern "C" __weak void knlist_remove(struct knlist *knl, struct knote *kn, int) {
  knote_list::of(knl->kl_head).remove(kn);
  kn->kn_list = nullptr;
}

extern "C" __weak void knlist_cleardel(struct knlist *knl, struct thread *, int, int) {
  knote_list &l = knote_list::of(knl->kl_head);
  while (struct knote *kn = l.first()) knlist_remove(knl, kn, 1);
}

extern "C" __weak void knlist_destroy(struct knlist *) {}

extern "C" __weak void knote(struct knlist *list, long hint, int) {
  knote_list::of(list->kl_head).foreach_safe([hint](struct knote *kn) { kn->kn_ops->f_event(kn, hint); });
}
