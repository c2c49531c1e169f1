// The reading of what a session was shown that the poll tests rely on: a line that announces a
// long message shows none of its bytes, wherever it stands among the pieces that carry them.
#include "support/shown_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kAnnounce =
    R"(<EVENT type="msg" from="bob" id="7" size="13"></EVENT> [yav message 7 is too long for this line])";
const std::string kFirst = R"(<yav_messages>
<yav_message from="bob" priority="high" id="7" offset="0" left="5">
line 1
</yav_message>
</yav_messages>)";
const std::string kRest = R"(<yav_messages>
<yav_message from="bob" priority="high" id="7" offset="8" left="0">END!!</yav_message>
</yav_messages>)";

TEST(ShownMessages, AnAnnouncementShowsNoByteWhereverItStands) {
  for (int at = 0; at < 3; ++at) {
    SCOPED_TRACE(at);
    test_support::ShownMessages shown;
    shown.add_poll_line(R"(<EVENT type="msg" from="bob">short</EVENT>)");
    if (at == 0) shown.add_poll_line(kAnnounce);
    shown.add_hook_context(kFirst);
    if (at == 1) shown.add_poll_line(kAnnounce);
    shown.add_hook_context(kRest);
    if (at == 2) shown.add_poll_line(kAnnounce);
    EXPECT_EQ(shown.faults(), std::vector<std::string>{});
    ASSERT_EQ(shown.messages().size(), 2u);
    EXPECT_EQ(shown.messages()[1].text, "\nline 1\nEND!!");
  }
}

// Short enough for one block, the hooks give it whole, without its id.
TEST(ShownMessages, AnAnnouncedMessageGivenWholeGoesWithItsAnnouncement) {
  const std::string whole = "<yav_messages>\n<yav_message from=\"bob\" priority=\"high\">\nline 1\nEND!!</yav_message>\n</yav_messages>";
  for (bool announced_first : {true, false}) {
    SCOPED_TRACE(announced_first);
    test_support::ShownMessages shown;
    if (announced_first) shown.add_poll_line(kAnnounce);
    shown.add_hook_context(whole);
    if (!announced_first) shown.add_poll_line(kAnnounce);
    EXPECT_EQ(shown.faults(), std::vector<std::string>{});
    ASSERT_EQ(shown.messages().size(), 1u);
    EXPECT_EQ(shown.messages()[0].text, "\nline 1\nEND!!");
  }
}

TEST(ShownMessages, AnAnnouncementWithBytesOrAnotherSizeIsAFault) {
  test_support::ShownMessages wrong_size;
  wrong_size.add_poll_line(R"(<EVENT type="msg" from="bob" id="7" size="99"></EVENT>)");
  wrong_size.add_hook_context(kFirst);
  wrong_size.add_hook_context(kRest);
  EXPECT_EQ(wrong_size.faults(), std::vector<std::string>{"message 7 was announced with 99 bytes, 13 were shown"});
  test_support::ShownMessages with_head;
  with_head.add_poll_line(R"(<EVENT type="msg" from="bob" id="7" size="13">line</EVENT>)");
  ASSERT_FALSE(with_head.faults().empty());
  EXPECT_EQ(with_head.faults().front(), "the announcement of message 7 carries bytes");
}

}  // namespace
