#include "local/device_access.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"

namespace schaltix::local {
namespace {

// The device: root's, group dialout (20), crw-rw---- unless a case says otherwise.
constexpr uid_t kOwner = 0;
constexpr gid_t kDialout = 20;

struct AccessCase {
  const char* name;
  Peer peer;
  mode_t mode;
  uid_t owner;
  bool may;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

class Access : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Access, IsTheDevicesOwn) {
  const AccessCase& c = GetParam();
  EXPECT_EQ(mayOpen(c.peer, {c.owner, kDialout, c.mode}), c.may);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceAccess, Access,
    ::testing::Values(
        AccessCase{"root", {1, 0, 0, {}}, 0660, kOwner, true},
        AccessCase{"root even with mode 0", {1, 0, 0, {}}, 0, kOwner, true},
        AccessCase{"dialout as a supplementary group",
                   {1, 1000, 1000, {27, kDialout}},
                   0660,
                   kOwner,
                   true},
        AccessCase{"dialout as the primary group", {1, 1000, kDialout, {}}, 0660, kOwner, true},
        AccessCase{"not in the group", {1, 1000, 1000, {27, 100}}, 0660, kOwner, false},
        AccessCase{"nobody with no groups", {1, 65534, 65534, {}}, 0660, kOwner, false},
        AccessCase{"the group may only read", {1, 1000, 1000, {kDialout}}, 0640, kOwner, false},
        AccessCase{"others may read and write", {1, 1000, 1000, {}}, 0666, kOwner, true},
        AccessCase{"the owner by the owner's bits", {1, 1000, 1000, {}}, 0600, 1000, true},
        AccessCase{"the owner shut out though the group may",
                   {1, 1000, 1000, {kDialout}},
                   0060,
                   1000,
                   false},
        AccessCase{"a group member shut out though others may",
                   {1, 1000, 1000, {kDialout}},
                   0606,
                   kOwner,
                   false},
        AccessCase{"others under 0606", {1, 1000, 1000, {27}}, 0606, kOwner, true},
        AccessCase{"an owner who may only read, though in the group",
                   {1, 1000, 1000, {kDialout}},
                   0460,
                   1000,
                   false},
        AccessCase{"a group member under 0460", {1, 1001, 1001, {kDialout}}, 0460, 1000, true},
        AccessCase{"others under 0460", {1, 1001, 1001, {}}, 0460, 1000, false},
        AccessCase{"a refused peer: another user's device, not in its group",
                   {1, 1001, 1001, {27, 1000}},
                   0660,
                   1000,
                   false}),
    CaseName());

TEST(DeviceAccess, GroupsAreReadFromTheStatusLine) {
  EXPECT_EQ(groupsOfStatus("Name:\tx\nUid:\t1000\nGroups:\t20 27 1000 \nNSpid:\t1\n"),
            (std::vector<gid_t>{20, 27, 1000}));
  EXPECT_EQ(groupsOfStatus("Groups:\t5\n"), (std::vector<gid_t>{5}));
  EXPECT_EQ(groupsOfStatus("Name:\tx\nGroups:\t\nNSpid:\t1\n"), (std::vector<gid_t>{}));
  EXPECT_EQ(groupsOfStatus("Name:\tx\n"), (std::vector<gid_t>{}));
  // Not a line of its own: "XGroups:" is another key.
  EXPECT_EQ(groupsOfStatus("Name:\tx\nXGroups:\t9\n"), (std::vector<gid_t>{}));
}

}  // namespace
}  // namespace schaltix::local
