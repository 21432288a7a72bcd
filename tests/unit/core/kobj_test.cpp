/*
 * Links three stack objects into an owner chain and checks that a name lookup climbs it from the
 * starting object.
 */
#include <gtest/gtest.h>

#include "core/kobj.h"

namespace {

TEST(ObjFindParent, WalksOwnersIgnoringCase) {
    kobj app, phone, group;
    kobj_set(&app, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
    kobj_set(&phone, "phone", &app, KOBJ_MAGIC_INPLACE, nullptr);
    kobj_set(&group, "group", &phone, KOBJ_MAGIC_INPLACE, nullptr);
    EXPECT_EQ(obj_find_parent(&group, "APP"), &app);
    // The starting object itself is a candidate, before its owners.
    EXPECT_EQ(obj_find_parent(&group, "group"), &group);
    EXPECT_EQ(obj_find_parent(&group, "line"), nullptr);
    EXPECT_EQ(obj_find_parent(nullptr, "app"), nullptr);
}

}  // namespace
