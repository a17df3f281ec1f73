// The workspace path resolver against a small workspace full of links that lead in, out,
// up and round in circles. Oracle: an accepted path is a plain path below the workspace root
// whose existing part holds no link, so its real location is where it says; and the file
// tools' open reaches exactly that file, or fails because it does not exist. The oracle walks
// the answer one folder handle at a time, so a name or path the file system finds too long is
// an ordinary "does not exist" there, not a finding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_input.hpp"
#include "kavro/support/unique_fd.hpp"
#include "kavro/tools/workspace_path.hpp"
#include "workspace_open.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path base;
  fs::path root;
  kavro::support::UniqueFd root_fd;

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
    fs::create_symlink("missing/../link_out", root / "sneaky");
    fs::create_symlink("/", root / "slash");
    root_fd.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// Where a resolved path ends up when walked from the root without following anything.
struct Walk {
  bool exists = false;  // every component is there; `st` describes the last one
  struct stat st {};
};

// Walks `relative` below `root_fd` component by component. Aborts on a link (the resolver
// must have followed it) and on any error but the ones that say the rest does not exist.
Walk walk(int root_fd, const fs::path& relative) {
  Walk out;
  if (::fstat(root_fd, &out.st) != 0) std::abort();
  kavro::support::UniqueFd held;
  int at = root_fd;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const std::string name = it->native();
    if (name.empty() || name == "." || name == "..") std::abort();  // not a plain path
    if (::fstatat(at, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return out;
      std::abort();
    }
    if (S_ISLNK(out.st.st_mode)) std::abort();
    if (std::next(it) == relative.end()) break;
    // Below anything but a folder nothing exists.
    if (!S_ISDIR(out.st.st_mode)) return out;
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) std::abort();
    held.reset(fd);
    at = fd;
  }
  out.exists = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::quiet_logging();
  static const Fixture fixture;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto resolved = kavro::tools::resolve_workspace_path(fixture.root, path);
  if (!resolved) return 0;
  // Below the root by its components, not only by its text ("ws2" is not under "ws").
  const fs::path relative = resolved->lexically_relative(fixture.root);
  if (relative.empty() || *relative.begin() == "..") std::abort();
  const Walk found = walk(fixture.root_fd.get(), relative == "." ? fs::path() : relative);

  auto fd = kavro::tools::open_workspace_file(fixture.root, path, O_PATH);
  if (fd) {
    struct stat st {};
    if (!found.exists || ::fstat(fd->get(), &st) != 0) std::abort();
    if (st.st_dev != found.st.st_dev || st.st_ino != found.st.st_ino) std::abort();
  } else if (found.exists) {
    std::abort();  // the tools could not open what the resolver says is there
  }
  return 0;
}
