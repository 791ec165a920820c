// Who may use admin beyond -k when the admin group exists.
#include "admin.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

TEST(AdminGroup, MembersByListOrPrimaryGroup)
{
    char ann[] = "ann", bob[] = "bob";
    char *members[] = {ann, bob, nullptr};
    struct group grp = {};
    grp.gr_gid = 500;
    grp.gr_mem = members;
    struct passwd in_group = {}, elsewhere = {};
    in_group.pw_gid = 500;
    elsewhere.pw_gid = 100;
    struct {
        const char *user;
        struct passwd *pw;
        int member;
    } cases[] = {
        {"ann", &elsewhere, 1},         // listed
        {"bob", nullptr, 1},            // listed, no account
        {"cy", &in_group, 1},           // primary group
        {"cy", &elsewhere, 0},
        {"cy", nullptr, 0},
        {"an", &elsewhere, 0},          // a prefix is not a name
    };
    for (auto &c : cases)
        EXPECT_EQ(c.member, admin_group_member(&grp, c.user, c.pw)) << c.user;
    grp.gr_mem = nullptr;
    EXPECT_EQ(0, admin_group_member(&grp, "ann", &elsewhere));
}
