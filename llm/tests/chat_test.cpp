// The builder and the saturating sum that the turn loop and the interfaces rely on.
#include "kavro/llm/chat.hpp"

#include <gtest/gtest.h>

namespace kavro::llm {
namespace {

// assistant() turns empty text into absent content, so the first message has no content, no tool
// calls and no call id. A call list that is passed in stays present even when it is empty, and
// non-empty text is kept.
TEST(ChatMessageTest, AssistantKeepsAbsentAndEmptyApart) {
  const ChatMessage empty = ChatMessage::assistant("", std::nullopt);
  EXPECT_EQ(empty.role, ChatRole::kAssistant);
  EXPECT_FALSE(empty.content.has_value());
  EXPECT_FALSE(empty.tool_calls.has_value());
  EXPECT_FALSE(empty.tool_call_id.has_value());

  const ChatMessage with_list = ChatMessage::assistant("hi", std::vector<ToolCall>{});
  EXPECT_EQ(with_list.content, "hi");
  ASSERT_TRUE(with_list.tool_calls.has_value());
  EXPECT_TRUE(with_list.tool_calls->empty());

  const ChatMessage calls =
      ChatMessage::assistant("", std::vector<ToolCall>{{"c1", "read", R"({"path":"a"})"}});
  EXPECT_FALSE(calls.content.has_value());
  ASSERT_EQ(calls.tool_calls->size(), 1u);
  EXPECT_EQ(calls.tool_calls->front().arguments, R"({"path":"a"})");
}

// Each field clamps at 4294967295 on its own: 4294967295 + 1000 stays at 4294967295 while 7 + 3
// still gives 10. The += operator clamps 4294967290 + 10 the same way, and 1 + 2 gives 3.
TEST(TokenUsageTest, AddSaturatesEachFieldOnItsOwn) {
  const TokenUsage full{4294967295u, 7};
  const TokenUsage sum = full + TokenUsage{1000, 3};
  EXPECT_EQ(sum.input_tokens, 4294967295u);
  EXPECT_EQ(sum.output_tokens, 10u);

  TokenUsage acc{1, 4294967290u};
  acc += TokenUsage{2, 10};
  EXPECT_EQ(acc, (TokenUsage{3, 4294967295u}));
}

}  // namespace
}  // namespace kavro::llm
