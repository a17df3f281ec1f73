// The command definition of `kavro` on CLI11, and the few rules CLI11 does not express itself:
// repeated options, the `--limit` number, the trailing command of `mcp add`, the `help`
// subcommands, and a missing subcommand of `config`, `session` or `mcp`.
#include "kavro/cli/cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include "kavro/version.hpp"

namespace kavro::cli {
namespace {

constexpr const char* kHelpHelp = "Print help";
constexpr const char* kVersionHelp = "Print version";
constexpr const char* kHelpCommandHelp =
    "Print this message or the help of the given subcommand(s)";

// Raised inside CLI11 when it reaches `mcp add` or a `help` subcommand: the words after those
// are read by our own rules (a trailing command; a subcommand path), which CLI11 cannot express.
struct TailReached {
  const CLI::App* app;
  std::size_t remaining;
};

// Where CLI11 writes what it parsed.
struct Storage {
  std::string prompt, resume, cwd, model, provider, language;
  bool print = false, continue_ = false, yes = false, no_tui = false, verbose = false;
  std::string limit = "20";
  std::string delete_id, export_id, export_format = "jsonl";
  std::string add_name;
  std::vector<std::string> add_command;
};

struct Definition {
  std::unique_ptr<CLI::App> root;
  CLI::App* config = nullptr;
  CLI::App* config_show = nullptr;
  CLI::App* config_init = nullptr;
  CLI::App* session = nullptr;
  CLI::App* session_list = nullptr;
  CLI::App* session_delete = nullptr;
  CLI::App* session_export = nullptr;
  CLI::App* mcp = nullptr;
  CLI::App* mcp_list = nullptr;
  CLI::App* mcp_init = nullptr;
  CLI::App* mcp_add = nullptr;
  CLI::App* version = nullptr;
  std::vector<CLI::App*> help_commands;
};

std::string full_name(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) names.push_back(app->get_name());
  std::string joined;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!joined.empty()) joined += ' ';
    joined += *it;
  }
  return joined;
}

// The help of `app` itself, even when one of its subcommands (such as `help`) was selected.
std::string help_of(const CLI::App* app) {
  return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

void add_standard_flags(CLI::App* app) {
  app->set_help_flag("-h,--help", kHelpHelp);
  std::string name = full_name(app);
  for (auto& c : name) {
    if (c == ' ') c = '-';
  }
  app->set_version_flag("-V,--version", fmt::format("{} {}", name, kVersion), kVersionHelp);
}

CLI::App* add_command(CLI::App* parent, const std::string& name, const std::string& about) {
  CLI::App* app = parent->add_subcommand(name, about);
  add_standard_flags(app);
  return app;
}

void add_help_command(Definition& def, CLI::App* parent, bool intercept) {
  CLI::App* help = add_command(parent, "help", kHelpCommandHelp);
  if (intercept) {
    help->preparse_callback([help](std::size_t remaining) { throw TailReached{help, remaining}; });
  }
  def.help_commands.push_back(help);
}

Definition make_definition(Storage& s, bool intercept) {
  Definition def;
  def.root = std::make_unique<CLI::App>(std::string(kAbout), "kavro");
  CLI::App* root = def.root.get();
  // A flag takes no value: "--yes=false" is a usage error, not a way to turn it off. Subcommands
  // inherit this.
  root->option_defaults()->disable_flag_override();
  add_standard_flags(root);
  root->add_option("PROMPT", s.prompt, "Optional one-shot prompt (print or agent mode)");
  root->add_flag("-p,--print", s.print, "Print mode: stream response to stdout (implies non-TUI)");
  root->add_flag("-c,--continue", s.continue_, "Continue the most recent session");
  root->add_option("-r,--resume", s.resume, "Resume a specific session by ID")->type_name("RESUME");
  root->add_flag("-y,--yes", s.yes, "Auto-approve tool calls");
  root->add_flag("--no-tui", s.no_tui, "Disable full-screen TUI; use line-based REPL");
  root->add_option("--cwd", s.cwd, "Working directory for project discovery and relative paths")
      ->type_name("CWD");
  root->add_option("--model", s.model, "Default LLM model (overrides config)")->type_name("MODEL");
  root->add_option("--provider", s.provider, "LLM provider name (overrides config)")
      ->type_name("PROVIDER");
  root->add_option("--language", s.language, "UI language: zh-CN or en-US (overrides config)")
      ->type_name("LANGUAGE");
  root->add_flag("-v,--verbose", s.verbose, "Enable debug logging");

  def.config = add_command(root, "config", "Manage configuration");
  def.config_show = add_command(def.config, "show", "Show merged configuration");
  def.config_init = add_command(def.config, "init", "Create the user config file with defaults");
  add_help_command(def, def.config, intercept);

  def.session = add_command(root, "session", "Manage chat sessions");
  def.session_list = add_command(def.session, "list", "List saved sessions");
  def.session_list->add_option("--limit", s.limit)->type_name("LIMIT")->default_str("20");
  def.session_delete = add_command(def.session, "delete", "Delete a session");
  def.session_delete->add_option("ID", s.delete_id)->required();
  def.session_export = add_command(def.session, "export", "Export session messages as JSONL");
  def.session_export->add_option("ID", s.export_id)->required();
  def.session_export->add_option("--format", s.export_format)
      ->type_name("FORMAT")
      ->default_str("jsonl");
  add_help_command(def, def.session, intercept);

  def.mcp = add_command(root, "mcp", "Manage MCP servers");
  def.mcp_list = add_command(def.mcp, "list", "List configured MCP servers");
  def.mcp_init = add_command(def.mcp, "init", "Create default MCP config file");
  def.mcp_add =
      add_command(def.mcp, "add", "Add an MCP server (`kavro mcp add myserver -- node server.js`)");
  def.mcp_add->add_option("NAME", s.add_name, "Server name")->required();
  if (intercept) {
    CLI::App* add = def.mcp_add;
    add->preparse_callback([add](std::size_t remaining) { throw TailReached{add, remaining}; });
  } else {
    // Never filled by CLI11 (the words are read by `read_mcp_add_tail`); declared for the help.
    def.mcp_add->add_option("COMMAND", s.add_command, "Command and arguments after `--`");
  }
  add_help_command(def, def.mcp, intercept);

  def.version = add_command(root, "version", "Print version information");
  add_help_command(def, root, intercept);
  return def;
}

ParseExit usage_error(const std::string& message, const std::string& command) {
  return ParseExit{
      2, "",
      fmt::format("error: {}\n\nFor more information, try '{} --help'.\n", message, command)};
}

ParseExit usage_error(const std::string& message, const CLI::App* app) {
  return usage_error(message, full_name(app));
}

// The command whose own -h was given: the first along the selected path, since a -h belongs to
// the command whose words were being read (CLI11 itself answers with the deepest one).
const CLI::App* help_requested(const CLI::App* app) {
  while (true) {
    if (const CLI::Option* help = app->get_help_ptr(); help != nullptr && help->count() > 0) {
      return app;
    }
    const auto selected = app->get_subcommands();
    if (selected.empty()) return app;
    app = selected.front();
  }
}

const CLI::App* deepest_selected(const CLI::App* app) {
  while (true) {
    const auto selected = app->get_subcommands();
    if (selected.empty()) return app;
    app = selected.front();
  }
}

// The words after `mcp add`: options of `mcp add` until its NAME and the first command word;
// from the first command word on, every word belongs to the command. A "--" before the first
// command word ends option reading and is dropped.
struct McpAddTail {
  enum class Outcome { kWords, kHelp, kVersion, kError } outcome = Outcome::kWords;
  std::optional<std::string> name;
  std::vector<std::string> command;
  std::string bad_word;
};

McpAddTail read_mcp_add_tail(std::span<const std::string> words) {
  McpAddTail tail;
  bool options_ended = false;
  for (const auto& word : words) {
    if (!tail.command.empty() || options_ended || word.size() < 2 || word[0] != '-') {
      if (!tail.name) {
        tail.name = word;
      } else {
        tail.command.push_back(word);
      }
      continue;
    }
    if (word == "--") {
      options_ended = true;
    } else if (word == "-h" || word == "--help") {
      tail.outcome = McpAddTail::Outcome::kHelp;
      return tail;
    } else if (word == "-V" || word == "--version") {
      tail.outcome = McpAddTail::Outcome::kVersion;
      return tail;
    } else {
      tail.outcome = McpAddTail::Outcome::kError;
      tail.bad_word = word;
      return tail;
    }
  }
  return tail;
}

std::optional<std::size_t> parse_limit(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> repeated_option(const CLI::App* app) {
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->count() > 1) return opt->get_name();
  }
  for (const CLI::App* sub : app->get_subcommands()) {
    if (auto name = repeated_option(sub)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> optional_value(const CLI::App* app, const std::string& name,
                                          const std::string& value) {
  if (app->get_option(name)->count() == 0) return std::nullopt;
  return value;
}

// `help PATH...`: the command that owns the `help` and the words after it.
struct HelpRequest {
  std::string owner;
  std::vector<std::string> path;
};

// What the first pass found after `mcp add` or `help`; those words are taken out of (or, for
// `mcp add`, rewritten in) the word list that CLI11 then parses for real.
struct Tails {
  std::optional<McpAddTail> add;
  std::optional<HelpRequest> help;
};

// The first pass: a throwaway definition whose `mcp add` and `help` commands stop CLI11 where
// they start, so their words can be read by our own rules. The app names are the same as those
// of the real definition. Its parse errors are left to the real parse.
std::expected<Tails, ParseExit> split_tails(std::vector<std::string>& words) {
  Tails tails;
  // Only a word naming `add` or `help` can stop the first pass; without one, it would parse
  // exactly as the real pass does, so building its definition is skipped (it is most of the
  // start-up work of a short command such as `kavro version`).
  if (std::ranges::none_of(words, [](const std::string& w) { return w == "add" || w == "help"; })) {
    return tails;
  }
  Storage probe;
  Definition def = make_definition(probe, true);
  try {
    def.root->parse(std::vector<std::string>(words.rbegin(), words.rend()));
    return tails;
  } catch (const TailReached& reached) {
    const std::size_t head = words.size() - reached.remaining;
    const std::span<const std::string> tail = std::span(words).subspan(head);
    if (reached.app != def.mcp_add) {
      tails.help = HelpRequest{full_name(reached.app->get_parent()),
                               std::vector<std::string>(tail.begin(), tail.end())};
      words.resize(head - 1);
      return tails;
    }
    tails.add = read_mcp_add_tail(tail);
    words.resize(head);
    switch (tails.add->outcome) {
      case McpAddTail::Outcome::kHelp:
        words.emplace_back("--help");
        break;
      case McpAddTail::Outcome::kVersion:
        words.emplace_back("--version");
        break;
      case McpAddTail::Outcome::kError:
        return std::unexpected(usage_error(
            fmt::format("unexpected argument '{}' found", tails.add->bad_word), "kavro mcp add"));
      case McpAddTail::Outcome::kWords:
        if (tails.add->name) {
          words.emplace_back("--");
          words.push_back(*tails.add->name);
        }
        break;
    }
  } catch (const CLI::ParseError&) {
  }
  return tails;
}

// The real parse; CLI11 reports help, version and usage errors by throwing, which ends here.
std::optional<ParseExit> run_parser(CLI::App& root, const std::vector<std::string>& words) {
  try {
    root.parse(std::vector<std::string>(words.rbegin(), words.rend()));
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_of(help_requested(&root)), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, root.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& version) {
    return ParseExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ExtrasError&) {
    // CLI11 lists the unexpected words back to front; name them in the order given.
    const std::vector<std::string> extras = root.remaining(true);
    return usage_error(fmt::format("unexpected argument{} '{}' found", extras.size() > 1 ? "s" : "",
                                   fmt::join(extras, "' '")),
                       deepest_selected(&root));
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what(), deepest_selected(&root));
  }
  if (auto repeated = repeated_option(&root)) {
    return usage_error(fmt::format("the argument '{}' cannot be used multiple times", *repeated),
                       deepest_selected(&root));
  }
  return std::nullopt;
}

const CLI::App* subcommand_named(const CLI::App* app, std::string_view name) {
  const CLI::App* found = nullptr;
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) found = sub;
  }
  return found;
}

// `help` is a command like the others: its own -h and -V answer as everywhere; otherwise it
// shows the help of the command its words name, walking from the command that owns it.
ParseExit answer_help_request(const CLI::App& root, const HelpRequest& request) {
  const CLI::App* target = &root;
  while (full_name(target) != request.owner) target = target->get_subcommands().front();
  for (const auto& word : request.path) {
    const CLI::App* help = subcommand_named(target, "help");
    if (word == "-h" || word == "--help") return ParseExit{0, help_of(help), ""};
    if (word == "-V" || word == "--version") {
      std::string name = full_name(help);
      std::replace(name.begin(), name.end(), ' ', '-');
      return ParseExit{0, fmt::format("{} {}\n", name, kVersion), ""};
    }
  }
  for (const auto& word : request.path) {
    const CLI::App* next = subcommand_named(target, word);
    if (next == nullptr) {
      return usage_error(fmt::format("unrecognized subcommand '{}'", word),
                         request.owner + " help");
    }
    target = next;
  }
  return ParseExit{0, help_of(target), ""};
}

// Shapes CLI11 accepts but kavro does not: a command group without its subcommand, and a
// prompt together with a subcommand.
std::optional<ParseExit> check_shape(const Definition& def) {
  for (const CLI::App* group : {def.config, def.session, def.mcp}) {
    if (group->parsed() && group->get_subcommands().empty()) {
      return ParseExit{2, "", help_of(group)};
    }
  }
  const CLI::App& root = *def.root;
  if (root.get_option("PROMPT")->count() > 0 && !root.get_subcommands().empty()) {
    return usage_error(
        fmt::format("unexpected argument '{}' found", root.get_subcommands().front()->get_name()),
        "kavro");
  }
  return std::nullopt;
}

std::expected<Cli, ParseExit> make_record(const Definition& def, const Storage& storage,
                                          std::optional<McpAddTail> add_tail) {
  const CLI::App* root = def.root.get();
  Cli cli;
  cli.prompt = optional_value(root, "PROMPT", storage.prompt);
  cli.print = storage.print;
  cli.continue_ = storage.continue_;
  cli.resume = optional_value(root, "--resume", storage.resume);
  cli.yes = storage.yes;
  cli.no_tui = storage.no_tui;
  if (auto cwd = optional_value(root, "--cwd", storage.cwd)) cli.cwd = std::filesystem::path(*cwd);
  cli.model = optional_value(root, "--model", storage.model);
  cli.provider = optional_value(root, "--provider", storage.provider);
  cli.language = optional_value(root, "--language", storage.language);
  cli.verbose = storage.verbose;

  if (def.config_show->parsed()) {
    cli.command = ConfigCommand::kShow;
  } else if (def.config_init->parsed()) {
    cli.command = ConfigCommand::kInit;
  } else if (def.session_list->parsed()) {
    const auto limit = parse_limit(storage.limit);
    if (!limit) {
      return std::unexpected(usage_error(
          fmt::format("invalid value '{}' for '--limit <LIMIT>': expected a whole number "
                      "from 0 to {}",
                      storage.limit, std::numeric_limits<std::size_t>::max()),
          def.session_list));
    }
    cli.command = SessionCommand{SessionList{*limit}};
  } else if (def.session_delete->parsed()) {
    cli.command = SessionCommand{SessionDelete{storage.delete_id}};
  } else if (def.session_export->parsed()) {
    cli.command = SessionCommand{SessionExport{storage.export_id, storage.export_format}};
  } else if (def.mcp_list->parsed()) {
    cli.command = McpCommand{McpList{}};
  } else if (def.mcp_init->parsed()) {
    cli.command = McpCommand{McpInit{}};
  } else if (def.mcp_add->parsed()) {
    McpAdd add{storage.add_name, {}};
    if (add_tail) add.command = std::move(add_tail->command);
    cli.command = McpCommand{std::move(add)};
  } else if (def.version->parsed()) {
    cli.command = VersionCommand{};
  }
  return cli;
}

}  // namespace

bool may_be_a_run(std::span<const char* const> args) {
  // A subcommand, `help` or a help or version flag needs its word among the arguments, whatever
  // their order; anything else parses as a run or fails to parse.
  static constexpr std::array<std::string_view, 9> kNotARun = {
      "config", "session", "mcp", "version", "help", "-h", "--help", "-V", "--version"};
  return std::ranges::none_of(args, [](const char* arg) {
    return std::ranges::find(kNotARun, std::string_view(arg)) != kNotARun.end();
  });
}

std::expected<Cli, ParseExit> Cli::parse(std::span<const std::string> args) {
  std::vector<std::string> words(args.begin(), args.end());
  auto tails = split_tails(words);
  if (!tails) return std::unexpected(std::move(tails.error()));

  Storage storage;
  Definition def = make_definition(storage, false);
  if (auto exit = run_parser(*def.root, words)) return std::unexpected(std::move(*exit));
  if (tails->help) return std::unexpected(answer_help_request(*def.root, *tails->help));
  if (auto exit = check_shape(def)) return std::unexpected(std::move(*exit));
  return make_record(def, storage, std::move(tails->add));
}

std::expected<Cli, ParseExit> Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

}  // namespace kavro::cli
