// Comma-separated header values, as the etag, subprotocol and CORS header lists read them.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/ws_protocol.h"

namespace qv::http {
namespace {

// Checks how a comma-separated header value is split and how one websocket subprotocol is picked
// from such a list. Both tests call the functions directly, with no server. Only spaces and tabs
// around an item go, so " c d " yields "c d".
TEST(ListItems, TrimsSpacesAndTabsAndLeavesOutEmptyItems) {
  struct Case {
    std::string_view list;
    std::vector<std::string_view> items;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a ,\tb\t,, c d ", {"a", "b", "c d"}},
      {"\"zz\", W/\"app1\"", {"\"zz\"", "W/\"app1\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ListItems(c.list), c.items) << "list: " << c.list;
}

// A known protocol wins over an unknown one offered before it; an empty offer gives an empty
// answer.
TEST(NegotiateSubprotocol, TakesAKnownProtocolWhereverItStandsElseTheFirstOffered) {
  EXPECT_EQ(NegotiateSubprotocol("chat,\tgraphql-transport-ws"), WsProtocol::kTransportWs);
  EXPECT_EQ(NegotiateSubprotocol(" , graphql-ws , chat"), WsProtocol::kLegacyWs);
  EXPECT_EQ(NegotiateSubprotocol(" chat , other"), "chat");
  EXPECT_EQ(NegotiateSubprotocol(""), "");
}

}  // namespace
}  // namespace qv::http
