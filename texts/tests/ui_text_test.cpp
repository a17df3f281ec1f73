// The interface-text catalogue: fallback chain, placeholder filling, language switching, and the
// shape of the two tables (same keys, same placeholders, aligned help lines).
#include "kavro/texts/ui_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "ui_text_tables.hpp"

namespace kavro::texts {
namespace {

// The current language is process-wide; every test starts from a known one.
class UiTextTest : public ::testing::Test {
 protected:
  void TearDown() override { set_locale("en"); }
};

TEST_F(UiTextTest, BeforeStartUpTheEnglishTableAnswers) {
  set_locale("en");
  EXPECT_EQ(ui_text("tui_status_idle"), "idle");
  EXPECT_EQ(current_language(), "en");
}

TEST_F(UiTextTest, SwitchingChangesLaterLookups) {
  init_language("zh-CN");
  EXPECT_EQ(ui_text("tui_status_idle"), "空闲");
  ASSERT_TRUE(set_language("en-US").has_value());
  EXPECT_EQ(ui_text("tui_status_idle"), "idle");
}

// A key is checked when the program is built (a misspelt literal does not compile), so every
// lookup finds a text; a language without a table reads English.
static_assert(UiKey("tui_status_idle").name() == "tui_status_idle");
static_assert(UiKey("app_tagline").index() == 0);

TEST_F(UiTextTest, AnyLanguageWithoutATableReadsEnglish) {
  set_locale("");
  EXPECT_EQ(ui_text("tui_status_idle"), "idle");
  set_locale("fr");
  EXPECT_EQ(ui_text_args("greeting", {{"name", "x"}}), "Hello, x!");
}

TEST_F(UiTextTest, LanguagesWithoutTableFallBack) {
  // Cut at the last "-" (dropping "-x" markers), then en-US.
  set_locale("zh-CN-x-test");
  EXPECT_EQ(ui_text("tui_status_idle"), "空闲");
  set_locale("zh-CN-extra");
  EXPECT_EQ(ui_text("tui_status_idle"), "空闲");
  set_locale("de-CH-x-test");
  EXPECT_EQ(ui_text("tui_status_idle"), "idle");
}

TEST_F(UiTextTest, SetLanguageAcceptsOnlyTheTwoExactNames) {
  init_language("zh-CN");
  for (const char* bad : {"fr", "zh-cn", "en-us", "EN-US", " en-US", "en", ""}) {
    const auto result = set_language(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().message(), std::string("unsupported locale: ") + bad);
    EXPECT_EQ(current_language(), "zh-CN") << bad;
  }
  EXPECT_TRUE(set_language("en-US").has_value());
  EXPECT_EQ(current_language(), "en-US");
}

TEST_F(UiTextTest, InitLanguageFallsBackToEnglish) {
  EXPECT_EQ(init_language("fr"), "en-US");
  EXPECT_EQ(current_language(), "en-US");
  EXPECT_EQ(init_language(""), "en-US");
  EXPECT_EQ(init_language("zh-CN"), "zh-CN");
  EXPECT_EQ(current_language(), "zh-CN");
}

TEST_F(UiTextTest, PlaceholderFilling) {
  init_language("en-US");
  EXPECT_EQ(ui_text_args("slash_session_line", {{"id", "a"}, {"updated", "b"}, {"cwd", "c"}}),
            "  a  updated=b  cwd=c");
  EXPECT_EQ(ui_text_args("greeting", {}), "Hello, {name}!");
  // The first pair fills every occurrence; a second pair for the same name finds nothing.
  EXPECT_EQ(ui_text_args("greeting", {{"name", "A"}, {"name", "B"}}), "Hello, A!");
  // A value is not rescanned by its own pair, but a later pair fills it.
  EXPECT_EQ(ui_text_args("tui_chat_title", {{"provider", "{model}"}, {"model", "m"}, {"cwd", "/"}}),
            " Kavro | m / m | cwd: / ");
  EXPECT_EQ(ui_text_args("tui_chat_title", {{"model", "m"}, {"provider", "{model}"}}),
            " Kavro | {model} / m | cwd: {cwd} ");
  EXPECT_EQ(ui_text_args("greeting", {{"name", "{name}{name}"}}), "Hello, {name}{name}!");
  EXPECT_EQ(ui_text_args("greeting", {{"unused", "x"}}), "Hello, {name}!");
}

TEST_F(UiTextTest, StatusBarInBothLanguages) {
  init_language("zh-CN");
  EXPECT_EQ(
      ui_text_args(
          "tui_status_bar",
          {{"status", "空闲"}, {"session", "?"}, {"input_tokens", "10"}, {"output_tokens", "20"}}),
      "状态: 空闲 | 会话: ? | tokens: ↑10 ↓20");
  init_language("en-US");
  EXPECT_EQ(
      ui_text_args(
          "tui_status_bar",
          {{"status", "idle"}, {"session", "?"}, {"input_tokens", "10"}, {"output_tokens", "20"}}),
      "status: idle | session: ? | tokens: in=10 out=20");
  const std::string report = ui_text("slash_tokens_report");
  ASSERT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
  EXPECT_TRUE(report.substr(report.find('\n') + 1).starts_with("Last turn: "));
}

TEST_F(UiTextTest, ConcurrentSwitchNeverMixesLanguages) {
  init_language("en-US");
  std::latch start(2);
  std::jthread switcher([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 2000; ++i) set_locale(i % 2 ? "en-US" : "zh-CN");
  });
  start.arrive_and_wait();
  for (int i = 0; i < 2000; ++i) {
    const std::string text = ui_text("tui_status_idle");
    ASSERT_TRUE(text == "idle" || text == "空闲") << text;
  }
}

// --- the tables themselves ---

std::set<std::string> placeholders(std::string_view text) {
  static const std::regex kPlaceholder(R"(\{[a-z_]+\})");
  std::set<std::string> found;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kPlaceholder);
       it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST(UiTextTables, BothLanguagesHoldTheSameKeysInByteOrder) {
  const auto& en = detail::kEnUsTexts;
  const auto& zh = detail::kZhCnTexts;
  for (const auto* table : {&en, &zh}) {
    EXPECT_TRUE(std::is_sorted(table->begin(), table->end(),
                               [](const auto& a, const auto& b) { return a.key < b.key; }));
    EXPECT_EQ(std::adjacent_find(table->begin(), table->end(),
                                 [](const auto& a, const auto& b) { return a.key == b.key; }),
              table->end());
  }
  std::map<std::string, int> prefixes;
  for (std::size_t i = 0; i < en.size(); ++i) {
    ASSERT_EQ(en[i].key, zh[i].key);
    EXPECT_EQ(placeholders(en[i].text), placeholders(zh[i].text)) << en[i].key;
    const std::string key(en[i].key);
    ++prefixes[key.substr(0, key.find('_'))];
    // Only one key reads the same in both languages.
    if (key != "slash_skill_line") {
      EXPECT_NE(en[i].text, zh[i].text) << key;
    }
  }
  // "tui" includes the approval popup's notice of hidden arguments.
  const std::map<std::string, int> expected{{"app", 1},      {"config", 9}, {"error", 1},
                                            {"greeting", 1}, {"slash", 50}, {"tui", 26}};
  EXPECT_EQ(prefixes, expected);
}

TEST_F(UiTextTest, EveryKeyAnswersInItsOwnLanguage) {
  for (const char* language : {"en-US", "zh-CN"}) {
    init_language(language);
    const auto& table =
        std::string_view(language) == "en-US" ? detail::kEnUsTexts : detail::kZhCnTexts;
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(UiKey::at(i).name(), table[i].key);
      EXPECT_EQ(ui_text(UiKey::at(i)), table[i].text) << table[i].key;
    }
  }
}

TEST(UiTextTables, HelpLinesAlignAndTitlesStandOffTheBorder) {
  for (const auto* table : {&detail::kEnUsTexts, &detail::kZhCnTexts}) {
    for (const auto& [key, text] : *table) {
      if (key.starts_with("slash_help_") && key != "slash_help_title" && key != "slash_help_desc") {
        // Two spaces, the command padded to 19 ASCII columns, then the description.
        ASSERT_GT(text.size(), 21u) << key;
        EXPECT_TRUE(text.starts_with("  /")) << key;
        EXPECT_EQ(text[20], ' ') << key;
        EXPECT_NE(text[21], ' ') << key;
      }
      if (key.ends_with("_title") && key.starts_with("tui_")) {
        EXPECT_TRUE(text.starts_with(' ') && text.ends_with(' ')) << key;
      }
      if (key.starts_with("tui_input_")) {
        EXPECT_TRUE(text.starts_with(' ') && text.ends_with(' ')) << key;
      }
    }
  }
}

}  // namespace
}  // namespace kavro::texts
