/*
 * Checks how a roster turns successive full member lists into join and leave notices, and how a
 * controller's display name is cleaned. Each replaceMembers() call is compared with the list
 * stored by the one before, so the order of the revisions matters.
 */
#include "Velmora/control/ViewerPresenceRoster.h"
#include "Velmora/control/PendingControllerAuthRequest.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Members = std::map<std::string, std::string>;
using Notices = std::vector<std::string>;

TEST(ViewerPresenceRoster, NoticesOfEachRevision)
{
    // One roster through a sequence of presence reads; each row is the member list of a read
    // and the notices it must give.
    struct Revision {
        Members members;
        Notices notices;
    };
    // A blank name gives no notice until it is filled in, and a rename gives none. Leaves come
    // before joins, each in key order. Members are told apart by key, so a second "Dee" under c5:d
    // joins separately.
    const std::vector<Revision> revisions = {
        {{{"c1:a", ""}}, {}},
        {{{"c1:a", " Stage "}}, {"Stage joined"}},
        {{{"c1:a", "Booth"}}, {}},
        {{{"c1:a", "Booth"}, {"c2:b", "Ann"}, {"c3:c", "Cy"}}, {"Ann joined", "Cy joined"}},
        {{{"c4:d", "Dee"}}, {"Booth left", "Ann left", "Cy left", "Dee joined"}},
        {{{"c4:d", "Dee"}, {"c5:d", "Dee"}}, {"Dee joined"}},
        {{{"c5:e", "\n"}}, {"Dee left", "Dee left"}},
        {{}, {}},
    };
    ViewerPresenceRoster roster;
    for (std::size_t i = 0; i < revisions.size(); ++i) {
        EXPECT_EQ(roster.replaceMembers(revisions[i].members), revisions[i].notices) << "revision " << i;
        // Blank members are stored too: the first revision gives no notice but a size of 1.
        EXPECT_EQ(roster.members.size(), revisions[i].members.size());
    }
}

TEST(ViewerPresenceRoster, NamesAreStoredTrimmed)
{
    ViewerPresenceRoster roster;
    // Trimming covers the Unicode paragraph separator as well as ASCII whitespace.
    roster.replaceMembers({{"c:a", "\t Ann \u2029"}});
    EXPECT_EQ(roster.members.at("c:a"), "Ann");
}

TEST(PendingControllerAuthRequest, DisplayName)
{
    EXPECT_EQ(PendingControllerAuthRequest::displayName("   "), "Velmora Agent");
    EXPECT_EQ(PendingControllerAuthRequest::displayName(""), "Velmora Agent");
    EXPECT_EQ(PendingControllerAuthRequest::displayName(" Desk 1\n"), "Desk 1");
    EXPECT_EQ(PendingControllerAuthRequest::displayName(std::string(100, 'x')), std::string(80, 'x'));
    std::string accented;
    for (int i = 0; i < 90; ++i) accented += "\u00e9";
    // The limit counts characters, not bytes: 90 two-byte letters are cut to 80, which is 160
    // bytes.
    EXPECT_EQ(PendingControllerAuthRequest::displayName(accented).size(), 160u);
}

} // namespace
} // namespace velmora
