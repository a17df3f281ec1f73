// A disk that fails in the middle of a save (a write or a flush refused with an I/O error or
// "disk full") must leave the previous save complete and be reported. SQLite does its own
// I/O, so the faults come from a shim VFS that passes every call to the default one and fails
// the chosen call; the store itself is not changed for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <optional>

#include "kavro/session/store.hpp"
#include "kavro/testsupport/temp_env.hpp"
#include "numbered_session.hpp"

namespace kavro::session {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

enum class FileCall { kWrite, kSync };

// The fault to inject: the `nth` call of `call` on any file of the database (main file,
// write-ahead log, journal) since it was armed fails with `code`.
struct Fault {
  FileCall call;
  int nth;
  int code;
  int seen = 0;
  bool fired = false;
};

class FaultVfs {
 public:
  // Installs the shim as the default VFS, so every connection the store opens uses it.
  FaultVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "kavro-fault";
    vfs_.xOpen = &open;
    vfs_.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
      return real_->xDelete(real_, name, sync);
    };
    vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return real_->xAccess(real_, name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      return real_->xFullPathname(real_, name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs*, const char* name) { return real_->xDlOpen(real_, name); };
    vfs_.xDlError = [](sqlite3_vfs*, int n, char* out) { real_->xDlError(real_, n, out); };
    vfs_.xDlSym = [](sqlite3_vfs*, void* lib, const char* sym) {
      return real_->xDlSym(real_, lib, sym);
    };
    vfs_.xDlClose = [](sqlite3_vfs*, void* lib) { real_->xDlClose(real_, lib); };
    vfs_.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return real_->xRandomness(real_, n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs*, int us) { return real_->xSleep(real_, us); };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* out) { return real_->xCurrentTime(real_, out); };
    vfs_.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return real_->xGetLastError(real_, n, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return real_->xCurrentTimeInt64(real_, out);
    };
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~FaultVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  static void arm(Fault fault) { fault_ = fault; }
  // The fault armed last, and disarms it.
  static Fault disarm() { return std::exchange(fault_, std::nullopt).value(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, in the same allocation right after this
  };

  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static bool fails(FileCall call, int& code) {
    if (!fault_ || fault_->call != call || fault_->fired) return false;
    if (++fault_->seen < fault_->nth) return false;
    fault_->fired = true;
    code = fault_->code;
    return true;
  }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = real_->xOpen(real_, name, f->real, flags, out_flags);
    // SQLite calls xClose only when pMethods is set, so it mirrors the real file's.
    f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xRead(real(f), out, n, at);
      },
      [](sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
        int code = 0;
        if (fails(FileCall::kWrite, code)) return code;
        return real(f)->pMethods->xWrite(real(f), data, n, at);
      },
      [](sqlite3_file* f, sqlite3_int64 size) {
        return real(f)->pMethods->xTruncate(real(f), size);
      },
      [](sqlite3_file* f, int flags) {
        int code = 0;
        if (fails(FileCall::kSync, code)) return code;
        return real(f)->pMethods->xSync(real(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* size) {
        return real(f)->pMethods->xFileSize(real(f), size);
      },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
      },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return real(f)->pMethods->xFetch(real(f), at, n, out);
      },
      [](sqlite3_file* f, sqlite3_int64 at, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), at, p);
      },
  };

  static inline sqlite3_vfs* real_ = nullptr;
  static inline std::optional<Fault> fault_;
  sqlite3_vfs vfs_{};
};

Session session_with(std::size_t n) {
  // Large enough that a save spans several pages, so there are several writes to fail.
  Session s = fixture::numbered_session("s1", n, 3000);
  s.title = "title " + std::to_string(n);
  return s;
}

class StoreFaultTest : public testsupport::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    path_ = root() / "sessions.db";
  }

  // What a new connection finds in the file.
  Session load_fresh() {
    auto fresh = SessionStore::open(path_);
    EXPECT_TRUE(fresh.has_value());
    if (!fresh) return {};
    auto loaded = (*fresh)->load("s1");
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded ? *loaded : Session{};
  }

  FaultVfs vfs_;
  std::filesystem::path path_;
};

// Every write and every flush of the save is failed in turn, each with an I/O error and with
// "disk full"; the store stays usable, so the save that follows without a fault must still
// write everything (it must not take the failed rows for saved).
TEST_F(StoreFaultTest, FailedWriteOrFlushKeepsThePreviousSaveAndIsReported) {
  struct Case {
    FileCall call;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {FileCall::kWrite, SQLITE_IOERR_WRITE, "disk I/O error"},
      {FileCall::kWrite, SQLITE_FULL, "database or disk is full"},
      {FileCall::kSync, SQLITE_IOERR_FSYNC, "disk I/O error"},
      {FileCall::kSync, SQLITE_FULL, "database or disk is full"},
  };
  std::size_t n = 4;
  for (const Case& c : cases) {
    auto store = SessionStore::open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    const Session before = session_with(n);
    ASSERT_TRUE((*store)->save(before).has_value());
    // Appending, rewriting and shortening take different paths through a save.
    const Session changes[] = {session_with(n + 3), session_with(n - 2)};
    for (const Session& after : changes) {
      int failures = 0;
      for (int nth = 1;; ++nth) {
        FaultVfs::arm({c.call, nth, c.code});
        const auto saved = (*store)->save(after);
        const Fault fault = FaultVfs::disarm();
        const std::string where = "call " + std::to_string(nth) + " failing with " + c.text;
        if (!fault.fired) {
          ASSERT_TRUE(saved.has_value()) << where << ": " << saved.error().message();
          break;
        }
        ++failures;
        ASSERT_FALSE(saved.has_value()) << where;
        EXPECT_EQ(saved.error().kind(), SessionError::Kind::kDatabase) << where;
        EXPECT_THAT(saved.error().message(), StartsWith("database error: ")) << where;
        EXPECT_THAT(saved.error().message(), HasSubstr(c.text)) << where;
        EXPECT_EQ(load_fresh(), before) << where;
        EXPECT_EQ((*store)->load("s1"), before) << where;
      }
      if (c.call == FileCall::kWrite) {
        EXPECT_GT(failures, 1) << c.text;
      }
      EXPECT_EQ(load_fresh(), after) << c.text;
      // The next round starts from the saved state.
      ASSERT_TRUE((*store)->save(before).has_value());
    }
    ++n;
  }
}

}  // namespace
}  // namespace kavro::session
