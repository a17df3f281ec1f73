// The workspace path resolver against a small workspace full of links that lead in, out,
// up and round in circles. Oracle: every accepted path's real location (all existing links
// followed) is inside the workspace, and so is whatever the file tools' open reaches.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_input.hpp"
#include "kavro/tools/workspace_path.hpp"
#include "workspace_open.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path base;
  fs::path root;

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "kavro-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    base = fs::canonical(templ);
    root = base / "ws";
    const fs::path outside = base / "outside";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(outside / "dir");
    std::ofstream(root / "file.txt") << "x";
    std::ofstream(root / "sub" / "inner.txt") << "x";
    std::ofstream(outside / "secret.txt") << "x";
    fs::create_directory_symlink("../outside", root / "link_out");
    fs::create_directory_symlink(outside, root / "link_out_abs");
    fs::create_directory_symlink("sub", root / "link_in");
    fs::create_directory_symlink(root / "sub", root / "link_abs_in");
    fs::create_directory_symlink("..", root / "link_up");
    fs::create_directory_symlink("../..", root / "sub" / "up2");
    fs::create_directory_symlink("../ws/sub", root / "sub" / "round");
    fs::create_symlink("../outside/none", root / "dangling_out");
    fs::create_symlink("sub/new.txt", root / "dangling_in");
    fs::create_symlink("missing/../../outside", root / "dangling_up");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("/", root / "slash");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

bool is_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  static const Fixture fixture;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto resolved = kavro::tools::resolve_workspace_path(fixture.root, path);
  if (!resolved) return 0;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(*resolved, ec);
  if (ec || !is_under(real, fixture.root)) std::abort();

  auto fd = kavro::tools::open_workspace_file(fixture.root, path, O_PATH);
  if (fd) {
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), ec);
    if (ec || !is_under(opened, fixture.root)) std::abort();
  }
  return 0;
}
