// Pseudo-terminals for tests that watch a program from the terminal's side: the bytes it writes,
// the terminal modes it leaves behind, and a child that has the terminal as its controlling
// terminal, as a program started from a shell has.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kavro/support/unique_fd.hpp"

namespace kavro::testsupport {

struct Pty {
  support::UniqueFd master;  // the test's side: what the program writes is read here
  support::UniqueFd slave;   // the program's terminal; kept open so its modes can be read later
};

// A new pair; with a size, the terminal reports `columns` x `rows` (else 0 x 0). A failure is a
// test failure and leaves both descriptors invalid.
[[nodiscard]] Pty open_pty(unsigned short columns = 0, unsigned short rows = 0);

// What the full-screen interface writes on entering (bracketed paste, the alternate screen, the
// keyboard flags pushed), on leaving (each switched off; the alternate screen left twice), and
// from its signal hook (everything switched off, and the cursor shown in any case).
inline const std::string kFullScreenSetUp = "\x1b[?2004h\x1b[?1049h\x1b[>1u";
inline const std::string kFullScreenLeave = "\x1b[?2004l\x1b[<1u\x1b[?1049l\x1b[?1049l";
inline const std::string kFullScreenHookRestore = "\x1b[?2004l\x1b[<1u\x1b[?1049l\x1b[?25h";

[[nodiscard]] termios modes_of(int fd);
// The flags and the two read settings that raw mode changes.
void expect_same_modes(const termios& actual, const termios& expected);
void expect_raw(const termios& t);

// Whatever is readable on `fd` until `done` holds of all read so far, the other side is gone, or
// `limit` has passed.
[[nodiscard]] std::string read_until(
    int fd, const std::function<bool(const std::string&)>& done,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

// Starts `argv` (argv[0] is the program's path) with exactly the environment `env`, in a new
// session whose controlling terminal is the slave of `pty`, which is also its standard input,
// output and error; with `stdin_null`, standard input is /dev/null instead. No core file is
// written if it crashes. Returns the child's pid, or -1 after a test failure.
[[nodiscard]] pid_t spawn_on_pty(const Pty& pty, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, bool stdin_null = false);

// This process's environment ("NAME=value" entries) with ASAN_OPTIONS extended by `asan_extra`
// (options separated by ':') when that is not empty.
[[nodiscard]] std::vector<std::string> current_environment(const std::string& asan_extra = {});

}  // namespace kavro::testsupport
