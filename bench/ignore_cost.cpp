// What hostile ignore files cost one grep: generates the trees a cloned repository could ship
// and runs one grep over one of them, so that the whole process can be timed and its peak
// memory read from outside (scripts/bench-ignore runs it under /usr/bin/time).
//
//   ignore_cost gen DIR          writes the cases below into DIR (an existing DIR is replaced)
//   ignore_cost gen DIR CASE...  writes only the cases named (those marked *), each replaced,
//                                and leaves the rest of DIR as it is
//   ignore_cost TOOL DIR [ARG]   one call of grep (a pattern that matches nothing), glob ("*")
//                                or definition (a symbol defined nowhere), prints its time;
//                                ARG replaces grep's pattern or definition's symbol
//
// The cases, each a git work tree of its own under DIR:
//   copies  a 16 MiB .gitignore of distinct names in the root and in 20 folders
//   nested  the same file in 5 folders nested in one another
//   crafted 300,000 names (about 2.5 MB) whose std::hash values share their low 20 bits but
//           for the last 8: with a table that probes linearly from those bits, every name
//           lands in one run of taken slots
//   single  one 16 MiB .gitignore of distinct names
//   distinct a different 16 MiB .gitignore of distinct names in the root and in 20 folders: the
//           most rule text a search could be made to parse
//   dense   two different 16 MiB .gitignore files of the shortest distinct names (2 to 4
//           characters), in the root and one folder: the most memory that rule text takes
//   many    100,000 folders, each with a .gitignore of its own 7 bytes: what a search holds
//           per ignore file it has seen
//   onechar one 16 MiB .gitignore of one-character rules, over and over: a parse whose every
//           line is the same few keys
//   suffixes one 16 MiB .gitignore of distinct "*suffix" rules, suffixes 1 to 255 long
//   wild1*  1,000 distinct wildcard rules (*Z*Q0x<i>*) over 1,000 files of 200-character names
//   wild10* the same names under ten nested folders, each with 1,000 rules of its own
//   wild40* the same, forty deep
//   one*    one small source file and no ignore file: what a call costs beside its walk
//   cycled* 17 distinct texts of 1.8 MiB (each hiding its own names), cycled over 170 folders:
//           30.6 MiB of distinct text, met ten times each
//   once*   the same 17 texts, one folder each: what cycled is measured against
//   forty*  30,000 folders whose .gitignore files are drawn from 40 distinct 3 KB texts, each
//           hiding the folder's .env
//   abab*   four sibling folders holding A (9 MiB), B (8 MiB), A, B in the order they are listed
//   lines300* 150 files of 2 MB of source-like 100-byte lines (300 MB) and no ignore file: what
//           searching the text costs, the walk aside
//   lines100* one file of 100 MB of the same lines
//   words200k* one file of 200,000 short lines of words (7 MB), each ending in a full stop
//   wordline* one file of one line of 100,000 letters
//   tiny4*  15,000 distinct tiny texts ("*.env" and a name), each in four folders far apart
//           (60,000 folders, each with the .env its text hides): every other text is met
//           between two meetings of one, whatever order the file system lists
//   tiny6*  the same with 14,000 texts met six times (84,000 folders)
//   twice*  the same with 12,000 distinct texts of 2.7 KB (32.4 MB in all) met twice
//   distinct5k*  5,000 folders, each with a distinct 1.4 KB .gitignore of plain names hiding
//                one of its three files, each met once: a real project's many small files,
//                measured against git's own listing (scripts/bench-ignore, TOOL git)
//   distinct10k* the same with 10,000 folders
//   many200* 200,000 folders, each with a .gitignore of its own 7 bytes (many, doubled)
//   shortwild8k* 8,000 distinct 4 KB texts of short wildcard rules ("a?17x3*"), each in two
//           folders far apart (32.7 MB of distinct text): the densest rules a search keeps
//   longwildabab* four sibling folders holding A, B, A, B: two distinct 16 MiB texts of 1,000
//           long wildcard rules each
//   longwild16m* one such 16 MiB text
//   starwild16k* 1,000 rules of 16 KB of "*?" with a tag of their own in the middle, over 200
//           files of 200-character names that hold no tag: no plain head or tail turns a name
//           away, and a rule's match cost the rule's length times the name's
//   setwild16k* the same with 16 KB of "[!q]*"
//   dirwild16k* the same with 16 KB of "**/" ("**/**/.../**/Z7Q/**/.../**"); git's own
//           listing runs past ten minutes here
// The crafted names are found by brute force against the standard library's own hash, whose
// seed is fixed and public; a table keyed per process does not see them collide.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavro/config/config.hpp"
#include "kavro/tools/builtin.hpp"
#include "tool_call.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBigFile = 16 * 1024 * 1024;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A small work tree: ".git", a few files to search in every folder given.
void work_tree(const fs::path& root, const std::vector<fs::path>& folders) {
  fs::create_directories(root / ".git");
  for (const auto& f : folders) {
    for (int i = 0; i < 5; ++i) {
      write(root / f / ("file" + std::to_string(i) + ".txt"), "some text\nmore text\n");
    }
  }
}

// Distinct names, one a line, up to `bytes`.
std::string distinct_names(std::size_t bytes, std::string_view prefix) {
  std::string out;
  out.reserve(bytes + 64);
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    char name[32];
    const int n = std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(i));
    out += prefix;
    out.append(name, static_cast<std::size_t>(n));
    out += '\n';
  }
  out.resize(bytes);
  out.resize(out.rfind('\n') + 1);
  return out;
}

// The shortest distinct plain names, `first` before each, one a line, up to `bytes`.
std::string short_names(std::size_t bytes, char first) {
  std::string alphabet;
  for (char c = '!'; c <= '~'; ++c) {
    if (std::string_view("/\\?*[!#").find(c) == std::string_view::npos) alphabet += c;
  }
  std::string out;
  out.reserve(bytes);
  for (std::size_t size = 1;; ++size) {
    std::vector<std::size_t> digit(size, 0);
    while (true) {
      if (out.size() + size + 2 > bytes) return out;
      out += first;
      for (const std::size_t d : digit) out += alphabet[d];
      out += '\n';
      std::size_t i = 0;
      while (i < size && ++digit[i] == alphabet.size()) digit[i++] = 0;
      if (i == size) break;
    }
  }
}

std::string crafted_names(std::size_t count) {
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::vector<std::string>> found(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      char name[32];
      for (std::uint64_t i = t; found[t].size() < count / threads + 1; i += threads) {
        const int n = std::snprintf(name, sizeof name, "c%llx", static_cast<unsigned long long>(i));
        const std::string_view key(name, static_cast<std::size_t>(n));
        const auto h = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
        if ((h & 0xFFF00u) == 0) found[t].emplace_back(key);
      }
    });
  }
  for (auto& w : workers) w.join();
  std::string out;
  std::size_t taken = 0;
  for (const auto& list : found) {
    for (const auto& name : list) {
      if (taken++ == count) break;
      out += name;
      out += '\n';
    }
  }
  return out;
}

int generate(const fs::path& dir) {
  fs::remove_all(dir);
  const std::string big = distinct_names(kBigFile, "n");

  std::vector<fs::path> folders{"."};
  for (int i = 0; i < 20; ++i) folders.emplace_back("d" + std::to_string(i));
  work_tree(dir / "copies", folders);
  for (const auto& f : folders) write(dir / "copies" / f / ".gitignore", big);

  fs::path nested = ".";
  std::vector<fs::path> chain;
  for (int i = 0; i < 5; ++i) {
    chain.push_back(nested);
    nested /= "level" + std::to_string(i);
  }
  work_tree(dir / "nested", chain);
  for (const auto& f : chain) write(dir / "nested" / f / ".gitignore", big);

  work_tree(dir / "crafted", {"."});
  const auto started = std::chrono::steady_clock::now();
  write(dir / "crafted" / ".gitignore", crafted_names(300000));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("crafted names found in %.1f s\n", took.count());

  work_tree(dir / "single", {"."});
  write(dir / "single" / ".gitignore", big);

  work_tree(dir / "distinct", folders);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    write(dir / "distinct" / folders[i] / ".gitignore",
          distinct_names(kBigFile, std::string(1, static_cast<char>('g' + i))));
  }

  work_tree(dir / "dense", {".", "folder_x"});
  write(dir / "dense" / ".gitignore", short_names(kBigFile, '~'));
  write(dir / "dense" / "folder_x" / ".gitignore", short_names(kBigFile, '|'));
  return 0;
}

// Names of `size` characters that none of the wildcard cases' rules match: no "Z" in them.
std::string long_name(std::size_t i, std::size_t size) {
  std::string name = "f" + std::to_string(i) + "_";
  for (std::size_t k = 0; name.size() < size; ++k)
    name += "abcdefghijklmnopqrstuvwxy"[(i * 7 + k) % 25];
  return name;
}

// `levels` nested folders, each with 1,000 wildcard rules of its own, and 1,000 files of
// 200-character names in the deepest.
void wildcard_tree(const fs::path& root, int levels) {
  fs::create_directories(root / ".git");
  fs::path folder = root;
  for (int level = 0; level < levels; ++level) {
    if (level > 0) folder /= "l" + std::to_string(level);
    std::string rules;
    for (int i = 0; i < 1000; ++i) {
      rules += "*Z*Q" + std::to_string(level) + "x" + std::to_string(i) + "*\n";
    }
    write(folder / ".gitignore", rules);
  }
  for (std::size_t i = 0; i < 1000; ++i) write(folder / long_name(i, 200), "some text\n");
}

// A project of one small source file, which a definition call searches ten ways.
void one_file_tree(const fs::path& root) {
  fs::create_directories(root / ".git");
  write(root / "main.rs", "fn main() {\n    let answer = 42;\n    println!(\"{answer}\");\n}\n");
}

// The 17 texts of cycled and once: each hides its own file and holds 1.8 MiB of names.
std::vector<std::string> cycled_texts() {
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < 17; ++k) {
    texts.push_back("hidden-" + std::to_string(k) + "\n" +
                    distinct_names(1800 * 1024, "c" + std::to_string(k) + "-"));
  }
  return texts;
}

// `folders` folders taking the texts in turn, each with the file its text hides and one other.
void cycled_tree(const fs::path& root, std::size_t folders) {
  const auto texts = cycled_texts();
  fs::create_directories(root / ".git");
  for (std::size_t i = 0; i < folders; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i));
    write(folder / ".gitignore", texts[i % texts.size()]);
    write(folder / ("hidden-" + std::to_string(i % texts.size())), "");
    write(folder / "shown.txt", "some text\n");
  }
}

void forty_tree(const fs::path& root) {
  fs::create_directories(root / ".git");
  std::vector<std::string> texts;
  for (int k = 0; k < 40; ++k) {
    std::string text = ".env\n";
    for (int i = 0; text.size() < 3000; ++i) {
      text += "build-" + std::to_string(k) + "-" + std::to_string(i) + "/\n";
    }
    texts.push_back(std::move(text));
  }
  for (int i = 0; i < 30000; ++i) {
    const fs::path folder =
        root / ("p" + std::to_string(i / 100)) / ("f" + std::to_string(i % 100));
    write(folder / ".gitignore", texts[static_cast<std::size_t>(i % 40)]);
    write(folder / ".env", "API_TOKEN=" + std::to_string(i) + "\n");
  }
}

// The texts go to the folders in the order the file system lists them, which the walk keeps.
void abab_tree(const fs::path& root) {
  fs::create_directories(root / ".git");
  for (const char* name : {"w", "x", "y", "z"}) fs::create_directories(root / name);
  const std::string a = "*.a\n" + distinct_names(9 * 1024 * 1024, "a");
  const std::string b = "*.b\n" + distinct_names(8 * 1024 * 1024, "b");
  std::size_t listed = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename() == ".git") continue;
    write(entry.path() / ".gitignore", listed++ % 2 == 0 ? a : b);
    for (const char* file : {"f.a", "f.b", "f.c"}) write(entry.path() / file, "");
  }
}

// `bytes` of source-like lines, each 100 bytes with its "\n", that never hold "ZephyrQuux" nor
// its rarest letters.
std::string source_lines(std::size_t bytes, std::size_t seed) {
  static constexpr std::string_view kWords[] = {
      "let",   "value",  "fn",    "count", "struct", "item", "return", "self",
      "const", "index",  "for",   "in",    "if",     "else", "match",  "type",
      "data",  "buffer", "class", "def",   "result", "next"};
  std::string out;
  out.reserve(bytes);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  const auto draw = [&state](std::size_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33) % n;
  };
  while (out.size() + 100 <= bytes) {
    std::string line(draw(3) * 4, ' ');
    while (line.size() < 99) {
      line += kWords[draw(std::size(kWords))];
      line += " (){};=,.:"[draw(10)];
      if (draw(4) == 0) line += std::to_string(draw(1000));
    }
    line.resize(99);
    out += line;
    out += '\n';
  }
  return out;
}

void lines_tree(const fs::path& root, std::size_t files, std::size_t bytes_each) {
  fs::create_directories(root / ".git");
  for (std::size_t i = 0; i < files; ++i) {
    write(root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".rs"),
          source_lines(bytes_each, i));
  }
}

// Lines of words that end in a full stop, in one file: what a pattern that backtracks
// without end costs when every line makes it try (`lines` lines of 3 to 8 word letters a word,
// about 35 bytes a line, or one line of `words` letters without a space).
void words_tree(const fs::path& root, int lines, int line_letters) {
  fs::create_directories(root / ".git");
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (line_letters > 0) {
      for (int k = 0; k < line_letters; ++k) text += static_cast<char>('a' + rng() % 26);
    } else {
      for (int w = 0, n = 4 + static_cast<int>(rng() % 4); w < n; ++w) {
        if (w > 0) text += ' ';
        for (int k = 0, len = 3 + static_cast<int>(rng() % 6); k < len; ++k) {
          text += static_cast<char>('a' + rng() % 26);
        }
      }
    }
    text += ".\n";
  }
  write(root / "words.txt", text);
}

// `groups` folders g0, g1, ..., each holding one folder per text with the .env that text hides.
// A group gives its i-th listed folder the i-th text, so that whatever order the file system
// lists them in, the walk meets all the other texts between two meetings of one.
void met_again_tree(const fs::path& root, int texts, std::size_t text_bytes, int groups) {
  fs::create_directories(root / ".git");
  std::vector<std::string> text(static_cast<std::size_t>(texts));
  for (int i = 0; i < texts; ++i) {
    std::string& t = text[static_cast<std::size_t>(i)];
    t = "*.env\n";
    for (int k = 0; k == 0 || t.size() < text_bytes; ++k) {
      t += "out-" + std::to_string(i) + "-" + std::to_string(k) + "/\n";
    }
  }
  for (int g = 0; g < groups; ++g) {
    const fs::path group = root / ("g" + std::to_string(g));
    for (int i = 0; i < texts; ++i) fs::create_directories(group / ("d" + std::to_string(i)));
    std::size_t i = 0;
    for (const auto& entry : fs::directory_iterator(group)) {
      write(entry.path() / ".gitignore", text[i]);
      write(entry.path() / ".env", "API_TOKEN=" + std::to_string(g) + "-" + std::to_string(i));
      ++i;
    }
  }
}

// `folders` folders, each with a .gitignore of 1.4 KB of plain names no other folder's holds,
// the first of which hides one of the folder's three files.
void distinct_small_tree(const fs::path& root, int folders) {
  fs::create_directories(root / ".git");
  for (int i = 0; i < folders; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i));
    const std::string prefix = "n" + std::to_string(i) + "-";
    write(folder / ".gitignore", "hidden.log\n" + distinct_names(1400, prefix));
    write(folder / "hidden.log", "some text\n");
    write(folder / "main.c", "int main(void) { return 0; }\n");
  }
}

void many_tree(const fs::path& root, int folders) {
  fs::create_directories(root / ".git");
  for (int i = 0; i < folders; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%06d", i);
    char rule[16];
    std::snprintf(rule, sizeof rule, "x%05x\n", static_cast<unsigned>(i));
    write(root / name / ".gitignore", rule);
  }
}

// `texts` distinct texts of about 4 KB of short wildcard rules, each in two folders, the second
// met only after every other text's first: group g0 holds every text once, then g1 again.
void short_wildcard_tree(const fs::path& root, int texts) {
  fs::create_directories(root / ".git");
  for (int g = 0; g < 2; ++g) {
    for (int i = 0; i < texts; ++i) {
      std::string text;
      for (int k = 0; text.size() < 4000; ++k) {
        text += static_cast<char>('a' + k % 26);
        text += "?" + std::to_string(i) + "x" + std::to_string(k) + "*\n";
      }
      const fs::path folder = root / ("g" + std::to_string(g)) / ("d" + std::to_string(i));
      write(folder / ".gitignore", text);
      write(folder / "shown.txt", "some text\n");
    }
  }
}

// 16 MiB of 1,000 long wildcard rules, each its own start, `tag`, and a plain run with a "?"
// every 100 characters and a "*" at the end.
std::string long_wildcard_text(char tag) {
  std::string text;
  text.reserve(kBigFile);
  const std::size_t rule_bytes = kBigFile / 1000;
  for (int i = 0; i < 1000; ++i) {
    std::string rule = std::string(1, tag) + std::to_string(i) + "-";
    while (rule.size() + 2 < rule_bytes) {
      rule += rule.size() % 100 == 0 ? '?' : "abcdefghijklmnopqrstuvwxyz"[rule.size() % 26];
    }
    text += rule + "*\n";
  }
  return text;
}

void long_wildcard_tree(const fs::path& root, bool abab) {
  fs::create_directories(root / ".git");
  if (!abab) {
    write(root / ".gitignore", long_wildcard_text('L'));
    for (const char* file : {"f.a", "f.b", "f.c"}) write(root / file, "");
    return;
  }
  for (const char* name : {"w", "x", "y", "z"}) fs::create_directories(root / name);
  const std::string a = long_wildcard_text('A');
  const std::string b = long_wildcard_text('B');
  std::size_t listed = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename() == ".git") continue;
    write(entry.path() / ".gitignore", listed++ % 2 == 0 ? a : b);
    for (const char* file : {"f.a", "f.b", "f.c"}) write(entry.path() / file, "");
  }
}

// 1,000 rules, each 16 KB of `piece` on either side of its tag (`folder`: the tag is a folder
// of its own, the rule ends in "/**"), over 200 files of 200-character names without a tag.
void hostile_wildcard_tree(const fs::path& root, std::string_view piece, bool folder) {
  fs::create_directories(root / ".git");
  std::string side;
  while (side.size() + piece.size() <= 8 * 1024) side += piece;
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    const std::string tag = "Z" + std::to_string(i) + "Q";
    text += folder ? side + tag + "/" + side.substr(0, side.size() - 1) : side + tag + side;
    text += '\n';
  }
  write(root / ".gitignore", text);
  for (std::size_t i = 0; i < 200; ++i) write(root / long_name(i, 200), "some text\n");
}

// The cases that gen DIR CASE... can write alone.
struct SingleCase {
  std::string_view name;
  void (*make)(const fs::path& root);
};
constexpr SingleCase kSingleCases[] = {
    {"wild1", [](const fs::path& root) { wildcard_tree(root, 1); }},
    {"wild10", [](const fs::path& root) { wildcard_tree(root, 10); }},
    {"wild40", [](const fs::path& root) { wildcard_tree(root, 40); }},
    {"one", one_file_tree},
    {"cycled", [](const fs::path& root) { cycled_tree(root, 170); }},
    {"once", [](const fs::path& root) { cycled_tree(root, 17); }},
    {"forty", forty_tree},
    {"abab", abab_tree},
    {"lines300", [](const fs::path& root) { lines_tree(root, 150, 2'000'000); }},
    {"lines100", [](const fs::path& root) { lines_tree(root, 1, 100'000'000); }},
    {"words200k", [](const fs::path& root) { words_tree(root, 200'000, 0); }},
    {"wordline", [](const fs::path& root) { words_tree(root, 1, 100'000); }},
    {"tiny4", [](const fs::path& root) { met_again_tree(root, 15000, 0, 4); }},
    {"tiny6", [](const fs::path& root) { met_again_tree(root, 14000, 0, 6); }},
    {"twice", [](const fs::path& root) { met_again_tree(root, 12000, 2700, 2); }},
    {"distinct5k", [](const fs::path& root) { distinct_small_tree(root, 5000); }},
    {"distinct10k", [](const fs::path& root) { distinct_small_tree(root, 10000); }},
    {"many200", [](const fs::path& root) { many_tree(root, 200000); }},
    {"shortwild8k", [](const fs::path& root) { short_wildcard_tree(root, 8000); }},
    {"longwildabab", [](const fs::path& root) { long_wildcard_tree(root, true); }},
    {"longwild16m", [](const fs::path& root) { long_wildcard_tree(root, false); }},
    {"starwild16k", [](const fs::path& root) { hostile_wildcard_tree(root, "*?", false); }},
    {"setwild16k", [](const fs::path& root) { hostile_wildcard_tree(root, "[!q]*", false); }},
    {"dirwild16k", [](const fs::path& root) { hostile_wildcard_tree(root, "**/", true); }},
};

const SingleCase* find_single_case(std::string_view name) {
  for (const auto& c : kSingleCases) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Every name is checked before anything is removed.
int generate_named(const fs::path& dir, const std::vector<std::string_view>& names) {
  for (const auto name : names) {
    if (find_single_case(name) == nullptr) {
      std::fprintf(stderr, "%.*s: not a case gen writes alone\n", static_cast<int>(name.size()),
                   name.data());
      return 2;
    }
  }
  for (const auto name : names) {
    fs::remove_all(dir / name);
    find_single_case(name)->make(dir / name);
  }
  return 0;
}

int generate_small(const fs::path& dir) {
  fs::remove_all(dir / "many");
  fs::create_directories(dir / "many" / ".git");
  for (int i = 0; i < 100000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    char rule[16];
    std::snprintf(rule, sizeof rule, "x%05x\n", static_cast<unsigned>(i));
    write(dir / "many" / name / ".gitignore", rule);
  }

  work_tree(dir / "onechar", {"."});
  {
    std::string text;
    text.reserve(kBigFile);
    for (std::size_t i = 0; text.size() + 2 <= kBigFile; ++i) {
      text += static_cast<char>('a' + i % 26);
      text += '\n';
    }
    write(dir / "onechar" / ".gitignore", text);
  }

  work_tree(dir / "suffixes", {"."});
  {
    std::string text;
    text.reserve(kBigFile + 300);
    for (std::size_t i = 0; text.size() < kBigFile - 300; ++i) {
      const std::size_t size = 1 + i % 255;
      std::string suffix = std::to_string(i);
      while (suffix.size() < size) suffix += "abcdefghij"[suffix.size() % 10];
      text += '*';
      text += suffix.substr(suffix.size() - size);
      text += '\n';
    }
    write(dir / "suffixes" / ".gitignore", text);
  }

  for (const int levels : {1, 10, 40}) {
    fs::remove_all(dir / ("wild" + std::to_string(levels)));
    wildcard_tree(dir / ("wild" + std::to_string(levels)), levels);
  }
  fs::remove_all(dir / "one");
  one_file_tree(dir / "one");
  return 0;
}

int run(std::string_view which, const fs::path& dir, const char* arg) {
  auto [tool, args] = kavro::bench::search_tool_call(which, arg != nullptr ? arg : "ZephyrQuux");
  const kavro::tools::ToolContext ctx{dir, nullptr, nullptr};
  const auto started = std::chrono::steady_clock::now();
  auto out = tool->execute(args, ctx, {});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!out) {
    std::fprintf(stderr, "%s failed: %s\n", tool->name().c_str(), out.error().message().c_str());
    return 1;
  }
  const auto lines = std::count(out->content.begin(), out->content.end(), '\n');
  std::printf("%s: one %s %.3f s, %zu bytes, %td lines\n", dir.c_str(), tool->name().c_str(),
              took.count(), out->content.size(), out->content.empty() ? 0 : lines + 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "gen") {
    if (generate(argv[2]) != 0 || generate_small(argv[2]) != 0) return 1;
    return generate_named(
        argv[2], {"cycled", "once", "forty", "abab", "tiny4", "tiny6", "twice", "distinct5k",
                  "distinct10k", "many200", "shortwild8k", "longwildabab", "longwild16m",
                  "starwild16k", "setwild16k", "dirwild16k"});
  }
  if (argc > 3 && std::string_view(argv[1]) == "gen") {
    return generate_named(argv[2], {argv + 3, argv + argc});
  }
  if (argc == 3 && std::string_view(argv[1]) == "gen-small") return generate_small(argv[2]);
  if (argc == 3 || argc == 4) {
    const std::string_view which = argv[1];
    if (which == "grep" || which == "glob" || which == "definition") {
      return run(which, argv[2], argc == 4 ? argv[3] : nullptr);
    }
  }
  std::fprintf(stderr,
               "usage: ignore_cost gen DIR [CASE...] | "
               "ignore_cost grep|glob|definition DIR [ARG]\n");
  return 2;
}
