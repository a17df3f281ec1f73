// The input parser against the bytes real terminals send. Every case is also fed split at every
// byte and one byte at a time: a terminal's sequence may arrive in any number of reads.
#include "kavro/term/input_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/support/utf8.hpp"

namespace kavro::term {
namespace {

// Turns an event into the text the cases compare against: a paste as Paste[text], a key as its
// modifiers in the fixed order Ctrl, Shift, Alt, Super and then the key, so "\x1b[1;6F" reads
// "Ctrl+Shift+End".
std::string describe(const Event& event) {
  if (const auto* paste = std::get_if<PasteEvent>(&event)) return "Paste[" + paste->text + "]";
  const auto& key = std::get<KeyEvent>(event);
  std::string out;
  if (key.ctrl()) out += "Ctrl+";
  if (key.shift()) out += "Shift+";
  if (key.alt()) out += "Alt+";
  if (has(key.modifiers, KeyModifiers::kSuper)) out += "Super+";
  switch (key.code) {
    case KeyCode::kChar:
      out += "'";
      support::append_utf8(out, key.ch);
      out += "'";
      break;
    case KeyCode::kF:
      out += "F" + std::to_string(key.f);
      break;
    default: {
      // Indexed by the numeric value of key.code, so the entries must stay in the order of
      // KeyCode's values; kChar and kF never reach this table.
      static const char* const kNames[] = {
          "",   "Enter", "Tab",  "BackTab", "Backspace", "Esc",      "Left",   "Right",
          "Up", "Down",  "Home", "End",     "PageUp",    "PageDown", "Insert", "Delete"};
      out += kNames[static_cast<int>(key.code)];
    }
  }
  return out;
}

// Pulls events until next() gives none, so every event the parser has finished is collected in
// order.
std::vector<std::string> drain(InputParser& parser) {
  std::vector<std::string> out;
  while (auto e = parser.next()) out.push_back(describe(*e));
  return out;
}

// Feeds the chunks, then lets the lone-Esc wait run out.
std::vector<std::string> parse_chunks(const std::vector<std::string_view>& chunks) {
  // A fresh parser for each run, so nothing held from one split leaks into the next.
  InputParser parser;
  for (const auto chunk : chunks) parser.feed(chunk);
  // Called only after every chunk is in, so bytes still held (a lone Esc) become keys; the checks
  // below prove nothing stays held or inside a paste.
  parser.flush();
  auto out = drain(parser);
  EXPECT_FALSE(parser.has_pending());
  EXPECT_FALSE(parser.in_paste());
  return out;
}

// name labels the trace, bytes are what the terminal sends, events are the expected descriptions
// in order.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
};

// Parses the bytes whole, cut in two at every position, and one byte per chunk: for the 3-byte
// "\x1b[A" that is one whole run, cuts at 1 and 2, and three single-byte chunks, each of which
// must give the same events.
void check_all_splits(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string_view bytes = c.bytes;
  EXPECT_EQ(parse_chunks({bytes}), c.events) << "whole";
  // Cuts run from 1 to size - 1, so neither part is ever empty.
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    EXPECT_EQ(parse_chunks({bytes.substr(0, cut), bytes.substr(cut)}), c.events)
        << "split at byte " << cut;
  }
  std::vector<std::string_view> single;
  // The views point into c.bytes, which outlives every parse here.
  for (std::size_t i = 0; i < bytes.size(); ++i) single.push_back(bytes.substr(i, 1));
  EXPECT_EQ(parse_chunks(single), c.events) << "one byte at a time";
}

using V = std::vector<std::string>;

TEST(InputParser, PlainBytesAndControlKeys) {
  // Ctrl+Space builds its byte with an explicit length, since a string made from the literal alone
  // would stop at the NUL and be empty; literals are split after a hex escape such as "\xff" so
  // the next letter is not read as more hex digits.
  const std::vector<Case> cases = {
      {"ascii", "aZ ~", V{"'a'", "'Z'", "' '", "'~'"}},
      {"two-byte utf-8", "\xc3\xa9", V{"'\xc3\xa9'"}},
      {"three-byte utf-8", "\xe4\xb8\xad", V{"'\xe4\xb8\xad'"}},
      {"four-byte utf-8", "\xf0\x9f\x98\x80", V{"'\xf0\x9f\x98\x80'"}},
      {"enter is CR in raw mode", "\r", V{"Enter"}},
      {"tab", "\t", V{"Tab"}},
      {"backspace sends DEL", "\x7f", V{"Backspace"}},
      {"Ctrl+C", "\x03", V{"Ctrl+'c'"}},
      {"Ctrl+H or an old Backspace", "\x08", V{"Ctrl+'h'"}},
      {"Ctrl+J is a line feed", "\n", V{"Ctrl+'j'"}},
      {"Ctrl+Space", std::string("\0", 1), V{"Ctrl+' '"}},
      {"Ctrl+backslash", "\x1c", V{"Ctrl+'\\'"}},
      {"invalid byte dropped",
       "a\xff"
       "b",
       V{"'a'", "'b'"}},
      {"cut-off character dropped", "\xc3(", V{"'('"}},
      {"C1 control from UTF-8 dropped",
       "\xc2\x9b"
       "x",
       V{"'x'"}},
  };
  for (const auto& c : cases) check_all_splits(c);
}

// What xterm, VTE (GNOME Terminal), rxvt and the Linux console send in their default modes.
TEST(InputParser, LegacyEscapeSequences) {
  // In the CSI 1;m forms the modifier parameter m is the sum of 1 and the modifier bits, as the
  // cases show: 2 Shift, 3 Alt, 5 Ctrl, 6 Ctrl+Shift.
  const std::vector<Case> cases = {
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", V{"Up", "Down", "Right", "Left"}},
      {"arrows in application mode", "\x1bOA\x1bOD", V{"Up", "Left"}},
      {"xterm Home End", "\x1b[H\x1b[F", V{"Home", "End"}},
      {"application Home End", "\x1bOH\x1bOF", V{"Home", "End"}},
      {"Ctrl+Left", "\x1b[1;5D", V{"Ctrl+Left"}},
      {"Shift+Up", "\x1b[1;2A", V{"Shift+Up"}},
      {"Alt+Right", "\x1b[1;3C", V{"Alt+Right"}},
      {"Ctrl+Shift+End", "\x1b[1;6F", V{"Ctrl+Shift+End"}},
      {"Insert Delete PageUp PageDown", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       V{"Insert", "Delete", "PageUp", "PageDown"}},
      {"Ctrl+Delete", "\x1b[3;5~", V{"Ctrl+Delete"}},
      {"rxvt Home End", "\x1b[7~\x1b[8~", V{"Home", "End"}},
      {"F1-F4 as SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", V{"F1", "F2", "F3", "F4"}},
      {"Shift+F1", "\x1b[1;2P", V{"Shift+F1"}},
      {"F5 F12", "\x1b[15~\x1b[24~", V{"F5", "F12"}},
      {"rxvt F1", "\x1b[11~", V{"F1"}},
      {"Linux console F1", "\x1b[[A", V{"F1"}},
      {"Shift+Tab", "\x1b[Z", V{"BackTab"}},
      {"keypad Enter in application mode", "\x1bOM", V{"Enter"}},
      {"Alt+letter",
       "\x1b"
       "a\x1bZ",
       V{"Alt+'a'", "Alt+'Z'"}},
      {"Alt+Enter", "\x1b\r", V{"Alt+Enter"}},
      {"Alt+Backspace", "\x1b\x7f", V{"Alt+Backspace"}},
      {"Ctrl+Alt+C", "\x1b\x03", V{"Ctrl+Alt+'c'"}},
      {"Alt+wide character", "\x1b\xe4\xb8\xad", V{"Alt+'\xe4\xb8\xad'"}},
      {"rxvt Alt+Up", "\x1b\x1b[A", V{"Alt+Up"}},
      {"keys between text", "ab\x1b[Ac", V{"'a'", "'b'", "Up", "'c'"}},
  };
  for (const auto& c : cases) check_all_splits(c);
}

// With the keyboard-enhancement flag "disambiguate" (kitty, foot, WezTerm, Ghostty, recent
// Alacritty): keys that the legacy bytes cannot tell apart come as CSI ... u.
TEST(InputParser, KeyboardEnhancementForm) {
  // The form is code[:shifted];modifiers[:event]u: 99;5u is 'c' with Ctrl; 69 is Ctrl's 5 plus 64
  // for Caps Lock, which is dropped; event 2 (repeat) counts as a press and 3 (release) is
  // dropped.
  const std::vector<Case> cases = {
      {"Esc", "\x1b[27u", V{"Esc"}},
      {"Ctrl+C", "\x1b[99;5u", V{"Ctrl+'c'"}},
      {"Ctrl+Shift+Y", "\x1b[121;6u", V{"Ctrl+Shift+'Y'"}},
      {"Ctrl+Shift+L", "\x1b[108;6u", V{"Ctrl+Shift+'L'"}},
      {"shifted key given", "\x1b[108:76;6u", V{"Ctrl+Shift+'L'"}},
      {"Shift+Enter", "\x1b[13;2u", V{"Shift+Enter"}},
      {"Ctrl+Enter", "\x1b[13;5u", V{"Ctrl+Enter"}},
      {"Alt+Enter", "\x1b[13;3u", V{"Alt+Enter"}},
      {"Alt+a", "\x1b[97;3u", V{"Alt+'a'"}},
      {"Ctrl+Backspace", "\x1b[127;5u", V{"Ctrl+Backspace"}},
      {"Shift+Tab", "\x1b[9;2u", V{"Shift+BackTab"}},
      {"Ctrl+non-ASCII", "\x1b[233;5u", V{"Ctrl+'\xc3\xa9'"}},
      {"Super+a", "\x1b[97;9u", V{"Super+'a'"}},
      {"Caps Lock in the modifiers is ignored", "\x1b[99;69u", V{"Ctrl+'c'"}},
      {"repeat counts as a press", "\x1b[97;1:2u", V{"'a'"}},
      {"release dropped", "\x1b[97;1:3ux", V{"'x'"}},
      {"arrow release dropped", "\x1b[1;1:3Ax", V{"'x'"}},
      {"lone modifier key dropped", "\x1b[57441;2ux", V{"'x'"}},
      {"keypad digit", "\x1b[57399u", V{"'0'"}},
      {"keypad Enter", "\x1b[57414u", V{"Enter"}},
      {"F13", "\x1b[57376u", V{"F13"}},
      {"F3 without the R clash", "\x1b[13~", V{"F3"}},
  };
  for (const auto& c : cases) check_all_splits(c);
}

// xterm's modifyOtherKeys form, and what tmux sends with extended keys on (xterm format, the
// default, or csi-u format) and off (the legacy bytes of TERM=tmux-256color).
TEST(InputParser, XtermModifyOtherKeysAndTmux) {
  // xterm's form puts the key last, 27;modifiers;code~, so 27;6;89~ is Ctrl+Shift with code 89,
  // 'Y'; the csi-u form puts the code first.
  const std::vector<Case> cases = {
      {"xterm Shift+Enter", "\x1b[27;2;13~", V{"Shift+Enter"}},
      {"xterm Ctrl+Enter", "\x1b[27;5;13~", V{"Ctrl+Enter"}},
      {"xterm Ctrl+Shift+Y", "\x1b[27;6;89~", V{"Ctrl+Shift+'Y'"}},
      {"xterm Ctrl+Shift+L", "\x1b[27;6;76~", V{"Ctrl+Shift+'L'"}},
      {"xterm Ctrl+semicolon", "\x1b[27;5;59~", V{"Ctrl+';'"}},
      {"tmux on, xterm format, Alt+Enter", "\x1b[27;3;13~", V{"Alt+Enter"}},
      {"tmux on, csi-u format, Shift+Enter", "\x1b[13;2u", V{"Shift+Enter"}},
      {"tmux on, csi-u format, Ctrl+Shift+Y", "\x1b[89;6u", V{"Ctrl+Shift+'Y'"}},
      {"tmux on, Ctrl+C stays legacy", "\x03", V{"Ctrl+'c'"}},
      {"tmux off Home End", "\x1b[1~\x1b[4~", V{"Home", "End"}},
      {"tmux off Ctrl+Right", "\x1b[1;5C", V{"Ctrl+Right"}},
      {"tmux off Shift+Enter is plain Enter", "\r", V{"Enter"}},
      {"tmux off Ctrl+Shift+Y is Ctrl+Y", "\x19", V{"Ctrl+'y'"}},
      {"tmux off Alt+Enter", "\x1b\r", V{"Alt+Enter"}},
      {"tmux off F1 Shift+F5", "\x1bOP\x1b[15;2~", V{"F1", "Shift+F5"}},
      {"tmux off Shift+Tab", "\x1b[Z", V{"BackTab"}},
      {"tmux off PageUp Delete", "\x1b[5~\x1b[3~", V{"PageUp", "Delete"}},
  };
  for (const auto& c : cases) check_all_splits(c);
}

// Inside a paste everything up to the end marker is text, escape bytes included, and invalid UTF-8
// becomes the three bytes of U+FFFD.
TEST(InputParser, BracketedPaste) {
  const std::vector<Case> cases = {
      {"text", "\x1b[200~hello\r\nworld\x1b[201~", V{"Paste[hello\r\nworld]"}},
      {"empty", "\x1b[200~\x1b[201~", V{"Paste[]"}},
      {"escape sequences inside are text", "\x1b[200~a\x1b[Ab\x1b\x1b[20\x1b[201~",
       V{"Paste[a\x1b[Ab\x1b\x1b[20]"}},
      {"keys around it", "x\x1b[200~\xe4\xb8\xad\x1b[201~\x1b[A",
       V{"'x'", "Paste[\xe4\xb8\xad]", "Up"}},
      {"invalid UTF-8 replaced", "\x1b[200~a\xff\x1b[201~", V{"Paste[a\xef\xbf\xbd]"}},
      {"stray end marker dropped", "\x1b[201~a", V{"'a'"}},
  };
  for (const auto& c : cases) check_all_splits(c);
}

// Each case ends in 'x' to show parsing resumes right after the dropped sequence; in the last one
// the control byte ends the broken sequence and is itself a key.
TEST(InputParser, ReportsAndUnknownSequencesAreDropped) {
  const std::vector<Case> cases = {
      {"SGR mouse press and release", "\x1b[<0;10;5M\x1b[<0;10;5mx", V{"'x'"}},
      {"old mouse report", "\x1b[M !!x", V{"'x'"}},
      {"urxvt mouse", "\x1b[32;10;5Mx", V{"'x'"}},
      {"focus in and out", "\x1b[I\x1b[Ox", V{"'x'"}},
      {"unknown final", "\x1b[99Xx", V{"'x'"}},
      {"unknown tilde key", "\x1b[99~x", V{"'x'"}},
      {"intermediate byte", "\x1b[1 qx", V{"'x'"}},
      {"flags answer", "\x1b[?1ux", V{"'x'"}},
      {"cursor position report", "\x1b[12;40Rx", V{"'x'"}},
      {"OSC answer ended by ST", "\x1b]11;rgb:0000/0000/0000\x1b\\x", V{"'x'"}},
      {"OSC answer ended by BEL", "\x1b]10;rgb:ffff/ffff/ffff\x07x", V{"'x'"}},
      {"DCS answer", "\x1bP1$r0m\x1b\\x", V{"'x'"}},
      {"sequence broken by a control byte", "\x1b[1;\x03", V{"Ctrl+'c'"}},
  };
  for (const auto& c : cases) check_all_splits(c);
}

// Bytes that may still grow into a sequence are held; when the wait runs out (flush) they are
// the keys typed.
TEST(InputParser, HeldBytesBecomeKeysWhenTheWaitEnds) {
  // Run without splitting: these cases check the state between feed and flush, which a split would
  // not change.
  struct Held {
    const char* name;
    std::string bytes;
    V events;
  };
  // A held prefix that never completes falls apart into keys: "\x1b[1;" gives Alt+'[' and then '1'
  // and ';', while a cut-off character gives nothing.
  const std::vector<Held> cases = {
      {"lone Esc", "\x1b", V{"Esc"}},
      {"Alt+[", "\x1b[", V{"Alt+'['"}},
      {"Alt+O", "\x1bO", V{"Alt+'O'"}},
      {"Alt+Esc", "\x1b\x1b", V{"Alt+Esc"}},
      {"cut-off parameters", "\x1b[1;", V{"Alt+'['", "'1'", "';'"}},
      {"Alt+] without a string end", "\x1b]", V{"Alt+']'"}},
      {"cut-off character", "\xe4\xb8", V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputParser parser;
    parser.feed(c.bytes);
    // Nothing is an event yet: all the bytes are held, waiting for more.
    EXPECT_FALSE(parser.has_event());
    EXPECT_TRUE(parser.has_pending());
    parser.flush();
    EXPECT_EQ(drain(parser), c.events);
    EXPECT_FALSE(parser.has_pending());
  }

  // The wait does not cut a paste short: it lasts until its end marker.
  InputParser parser;
  // The paste is open and its end marker half in; those bytes do not count as pending, so flush
  // leaves the paste open.
  parser.feed("\x1b[200~abc\x1b[20");
  EXPECT_FALSE(parser.has_pending());
  EXPECT_TRUE(parser.in_paste());
  parser.flush();
  EXPECT_FALSE(parser.has_event());
  // The rest of the end marker completes "\x1b[201~", and the paste comes out with only "abc".
  parser.feed("1~");
  EXPECT_EQ(drain(parser), V{"Paste[abc]"});

  // Esc typed, the wait ended, then an arrow key: two keys, not Alt+Up.
  parser.feed("\x1b");
  // The flush ends the Esc on its own, so the later arrow cannot join it into Alt+Up.
  parser.flush();
  parser.feed("\x1b[A");
  EXPECT_EQ(drain(parser), (V{"Esc", "Up"}));
}

TEST(InputParser, LargePasteAcrossManyReadsIsOneEvent) {
  std::string body;
  // Each line is 10 bytes, so the body is 200,000 bytes and the input 200,012 with both markers.
  for (int i = 0; i < 20000; ++i) body += "line \xe4\xb8\xad\r\n";
  const std::string bytes = "\x1b[200~" + body + "\x1b[201~";
  InputParser parser;
  // 4093 is not a multiple of the 10-byte line, so the 49 cuts fall at varied places, some inside
  // the three-byte character and some inside a marker.
  for (std::size_t i = 0; i < bytes.size(); i += 4093) {
    parser.feed(std::string_view(bytes).substr(i, 4093));
  }
  // No flush is needed: the end marker alone completes the paste, which arrives as one event
  // holding the whole body.
  const auto e = parser.next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(std::get<PasteEvent>(*e).text, body);
  EXPECT_FALSE(parser.has_event());
}

}  // namespace
}  // namespace kavro::term
