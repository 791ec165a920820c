// admin: the parts other code (and tests) reach.
#ifndef TRK_ADMIN_H
#define TRK_ADMIN_H

struct group;
struct passwd;

// The group whose members alone may use admin beyond -k, when it exists.
#define TRK_ADMIN_GROUP "trkadmin"

// 1 when `user` belongs to `grp`: listed among its members, or having it
// as the primary group of its account `pw` (null when there is none).
int admin_group_member(const struct group *grp, const char *user, const struct passwd *pw);

#endif
