// The route table: exact routes before prefixes, replacing handlers, and
// the server's URL spaces before any module has registered.
#include <gtest/gtest.h>

#include <string_view>

#include "http/route_table.h"

namespace {

using http::HttpConnection;
using http::PathMatch;
using http::RouteMethod;
using http::RouteTable;

TEST(RouteTableTest, ExactBeatsPrefixAndLaterAddReplaces) {
  RouteTable t = RouteTable::WithServerSpaces();
  int which = 0;
  t.Add(RouteMethod::Get, PathMatch::Prefix, "/", [&](HttpConnection&, std::string_view) { which = 1; });
  EXPECT_EQ(t.Find(RouteMethod::Get, "/rootDesc.xml")->path, "/rootDesc.xml");
  EXPECT_EQ(t.Find(RouteMethod::Get, "/other")->path, "/");
  EXPECT_EQ(t.Find(RouteMethod::Post, "/other"), nullptr);
  EXPECT_EQ(t.Find(RouteMethod::Subscribe, "/evt/ContentDir")->path, "/evt/");
  EXPECT_FALSE(t.Find(RouteMethod::Get, "/MediaItems/1.mp3")->handler);
  t.Add(RouteMethod::Get, PathMatch::Prefix, "/MediaItems/", [](HttpConnection&, std::string_view) {});
  EXPECT_TRUE(t.Find(RouteMethod::Get, "/MediaItems/1.mp3")->handler);
  // A route runs on a worker unless it is added as Immediate; a later Add
  // sets the kind with the handler.
  EXPECT_EQ(t.Find(RouteMethod::Get, "/MediaItems/1.mp3")->kind, http::HandlerKind::MayWait);
  const auto quick = [](HttpConnection&, std::string_view) {};
  t.Add(RouteMethod::Get, PathMatch::Exact, "/rootDesc.xml", quick, http::HandlerKind::Immediate);
  EXPECT_EQ(t.Find(RouteMethod::Get, "/rootDesc.xml")->kind, http::HandlerKind::Immediate);
  t.Add(RouteMethod::Get, PathMatch::Exact, "/rootDesc.xml", quick);
  EXPECT_EQ(t.Find(RouteMethod::Get, "/rootDesc.xml")->kind, http::HandlerKind::MayWait);
}

}  // namespace
