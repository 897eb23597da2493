// The client profile table and recognition by header and renderer texts.
#include <gtest/gtest.h>

#include "clients/client_profile.h"

namespace {

using clients::ClientMatch;
using clients::ClientProfileRow;
using clients::ClientType;
using clients::MatchClient;
using clients::Quirk;

// Pins rows by position, because MatchClient returns a row index and the cases further down
// compare against such numbers. A row inserted in the middle shifts every expectation after it.
TEST(ClientProfiles, TableShape) {
  auto rows = clients::ClientProfiles();
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_STREQ(rows[0].name, "Unknown");
  EXPECT_EQ(rows[0].match, ClientMatch::None);
  EXPECT_EQ(rows[1].type, ClientType::Xbox360);
  EXPECT_EQ(rows[1].quirks.bits(), 0x84u);
  EXPECT_EQ(rows[4].quirks.bits(), 0x341u);  // the only row with the alternative description
  EXPECT_EQ(rows[19].quirks.bits(), 0xc90u);
  EXPECT_EQ(rows[23].type, ClientType::GenericDlna15);
  EXPECT_STREQ(rows[23].matchText, "DLNADOC/1.50");
  int withProductCap = 0;
  for (const auto& r : rows) withProductCap += r.quirks.Has(Quirk::ProductCapDescription) ? 1 : 0;
  EXPECT_EQ(withProductCap, 1);
  // An index past either end falls back to row 0. Comparing addresses shows that the result is the
  // table's own row and not an equal copy.
  EXPECT_EQ(&ClientProfileRow(99), &rows[0]);
  EXPECT_EQ(&ClientProfileRow(-1), &rows[0]);
}

TEST(ClientProfiles, MatchByKind) {
  struct Case {
    ClientMatch kind;
    const char* value;
    // Expected table index; 0 is the Unknown row and here means that no text matched.
    int row;
  };
  // Several values hold the text of more than one row, so these cases pin table order as well as
  // the texts. The LGE_DLNA_SDK agent also contains "DLNADOC/1.50", the text of row 23, yet must
  // give 13: specific rows have to stand before the generic one.
  const Case cases[] = {
      {ClientMatch::UserAgent, "Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0", 1},
      {ClientMatch::UserAgent, "PLAYSTATION 3", 2},
      {ClientMatch::AvClientInfo, "av=5.0; cn=\"Sony Computer Entertainment Inc.\"; mn=\"PLAYSTATION 3\"", 3},
      {ClientMatch::UserAgent, "SEC_HHP_TV-55C8000/1.0", 4},  // before the shorter Series C text
      {ClientMatch::UserAgent, "SEC_HHP_[TV]UE40/1.0", 5},
      {ClientMatch::UserAgent, "Linux/2.6 UPnP/1.0 DLNADOC/1.50 LGE_DLNA_SDK/1.5.0", 13},  // first hit wins
      {ClientMatch::UserAgent, "foo DLNADOC/1.50 bar", 23},
      {ClientMatch::UserAgent, "dlnadoc/1.50", 0},  // case matters
      {ClientMatch::UserAgent, "DIRECTV", 0},       // the trailing space is part of the text
      {ClientMatch::UserAgent, "DIRECTV 1.0", 17},
      {ClientMatch::AvClientInfo, "av=5.0; cn=\"Sony Corporation\"; mn=\"BRAVIA KDL-40EX700\"", 14},
      {ClientMatch::AvClientInfo, "av=5.0; mv=\"2.0\"; mn=\"BDP\"", 12},
      {ClientMatch::UserAgent, "BRAVIA", 0},  // an X-AV-Client-Info text only
      {ClientMatch::FriendlyNameHeader, "My LIFETAB E10310", 22},
      {ClientMatch::RendererModelName, "Samsung DTV DMR 2010", 7},
      {ClientMatch::RendererFriendlyName, "marantz DMP", 20},
      {ClientMatch::RendererFriendlyName, "marantz DMP 2", 0},  // whole name only
  };
  // The kind takes part in the match: "BRAVIA" gives row 14 inside an AvClientInfo value but 0 as
  // a UserAgent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MatchClient(c.kind, c.value), c.row);
  }
}

}  // namespace
