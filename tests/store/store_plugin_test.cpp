/*
 * Tests the store plugin through a test backend, with no real windows or IPC. Each test starts a
 * fresh application that holds only the store plugin and keeps its files in a private temporary
 * folder. It sends "plugin:store|<command>" calls through the backend and checks the answers, the
 * files on disk and the captured log records. The StoreTest fixture owns the temporary root and
 * the running application; `start` must come before any call, and `stop` destroys the plugin,
 * which writes unsaved changes. Parameterized suites cover damaged files, refused paths, unknown
 * resource ids and malformed arguments.
 */
#include "framework/plugins/store/store_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "framework/log.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/text_file.hpp"

namespace harvelo::fw {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

// Truncates and writes the bytes unchanged (binary, so no newline translation). Tests use it to
// plant store files, and also to put a plain file where the data folder should be.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects bare file names, not full paths, into a sorted set, so comparisons ignore directory
// order. The non-error_code iterator throws if `dir` does not exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Mixes a fraction with integers. The compact-output checks expect its keys written in sorted
// order: height, width, x, y.
const Json kGeometry = {{"x", 1200.5}, {"y", 40}, {"width", 360}, {"height", 520}};

// Every test gets its own mkdtemp root, so tests cannot see each other's files or stores.
class StoreTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is passed. dir_ is only a
  // path and is not created here; the path tests rely on it staying absent unless the plugin makes
  // it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "harvelo-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "data";
  }

  // Stopping first lets the plugin's exit-time write finish before the folder is deleted. The
  // error_code overload keeps a missing or half-removed folder from throwing in teardown.
  void TearDown() override {
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh application with only the store plugin, storing in `dir` (empty: the data folder).
  void start(std::optional<fs::path> dir = std::nullopt) {
    // The acl lambda allows every call, so permission checks never hide the store's own answers.
    Context context;
    context.identifier = "com.harvelo.storetest";
    context.acl = [](std::string_view, std::string_view, bool) { return true; };
    // With no argument the store uses dir_. Any given path is passed as is, so `fs::path()`
    // selects the default data folder described above.
    ASSERT_TRUE(testing::start_test_app(
        std::move(context),
        [&](fw::Builder& builder) { builder.plugin(dir ? store_plugin(*dir) : store_plugin(dir_)); }, app_, backend_));
  }

  // Ends the application as at exit: the plugin is destroyed.
  void stop() {
    // The backend belongs to the application, so the raw pointer is cleared with it. Calling
    // `call` after `stop` without a new `start` would dereference null.
    testing::stop_test_app(app_);
    backend_ = nullptr;
  }

  // Every command goes to the "pip" target under the plugin's "plugin:store|" prefix.
  InvokeAnswer call(const std::string& command, Json args) {
    return backend_->invoke("pip", "plugin:store|" + command, std::move(args));
  }

  // Uses EXPECT rather than ASSERT, so a failed load still returns its value and the test goes on;
  // resource ids are unsigned numbers.
  Json load(const std::string& path = "pip-state.json") {
    auto answer = call("load", {{"path", path}});
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_number_unsigned()) << answer.value;
    return answer.value;
  }

  // Returns the answer's value even when `ok` is false; the failure is only recorded.
  Json ok(const std::string& command, Json args) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
    return answer.value;
  }

  // Holds the log records for the fixture's lifetime; the damaged-file test searches them for the
  // warning.
  log::Capture logs_;
  fs::path root_;
  fs::path dir_;
  // Non-owning; set by start_test_app and cleared by stop.
  test::TestBackend* backend_ = nullptr;
  // Optional, so one test can end the application and build a new one, as a restart of the process
  // would.
  std::optional<App> app_;
};

// `get` answers a [value, found] pair, so a missing key gives [null, false]. The second start
// builds a new plugin instance that can only see what reached the file.
TEST_F(StoreTest, GeometryPersistsAcrossPluginInstances) {
  start();
  Json rid = load();
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "geometry"}}), Json::array({nullptr, false}));
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  EXPECT_EQ(ok("save", {{"rid", rid}}), nullptr);
  stop();

  const std::string text = read_text(dir_ / "pip-state.json");
  EXPECT_EQ(Json::parse(text), Json({{"geometry", kGeometry}}));
  EXPECT_EQ(text, R"({"geometry":{"height":520,"width":360,"x":1200.5,"y":40}})"
                  "\n");  // compact

  start();
  Json again = load();
  EXPECT_EQ(ok("get", {{"rid", again}, {"key", "geometry"}}), Json::array({kGeometry, true}));
}

// XDG_DATA_HOME is pointed into the temporary root so the default folder lands there, at
// <XDG_DATA_HOME>/<identifier>.
TEST_F(StoreTest, DefaultFolderIsTheApplicationDataFolderCreatedPrivate) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  start(fs::path());
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  ok("save", {{"rid", rid}});
  // The old value is restored before any ASSERT can end the test early, so later tests see the
  // environment unchanged.
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }

  const fs::path folder = root_ / "xdg" / "com.harvelo.storetest";
  ASSERT_TRUE(fs::exists(folder / "pip-state.json"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder must be exactly 0700, while the file only needs no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "pip-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // not readable by others
}

// The planted "old" key survives every save. Five saves of x = 0..4 leave x = 4 and no temporary
// file beside the store.
TEST_F(StoreTest, SavingReplacesTheFileAndLeavesNoTemporaryFiles) {
  fs::create_directories(dir_);
  write_text(dir_ / "pip-state.json", R"({"old": 1})");
  start();
  Json rid = load();
  for (int i = 0; i < 5; ++i) {
    ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", {{"x", i}}}});
    ok("save", {{"rid", rid}});
  }
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"pip-state.json"});
  EXPECT_EQ(Json::parse(read_text(dir_ / "pip-state.json")), Json({{"old", 1}, {"geometry", {{"x", 4}}}}));
}

TEST_F(StoreTest, FailedReplaceIsReportedAndLeavesNoTemporaryFiles) {
  start();
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  // A non-empty directory now holds the store's name, so replacing it by rename cannot succeed.
  fs::create_directories(dir_ / "pip-state.json" / "inside");  // the rename over it must fail
  auto answer = call("save", {{"rid", rid}});
  ASSERT_FALSE(answer.ok);
  // Only the prefix is compared, because the system's error text follows it.
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("failed to save store pip-state.json: rename failed: "))
      << answer.value;
  // The only entry left is the blocking directory, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"pip-state.json"});
  EXPECT_TRUE(fs::is_directory(dir_ / "pip-state.json" / "inside"));
}

// The plugin cannot create its folder where a regular file already stands, and the save must leave
// that file untouched.
TEST_F(StoreTest, SaveIntoABlockedFolderIsAnError) {
  start();
  Json rid = load();
  write_text(dir_, "not a folder");  // a file where the data folder should be
  auto answer = call("save", {{"rid", rid}});
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("failed to save store pip-state.json: ")) << answer.value;
  EXPECT_EQ(read_text(dir_), "not a folder");
}

// Builds depth opening brackets then depth closing ones, 2 × depth bytes in all; depth 3 gives
// "[[[]]]".
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A damaged or hostile "pip-state.json": how it is put in place, and what the log says of it.
struct DamagedCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string reason_part;
};

// Each case is named through `name`, which becomes the test's suffix.
const DamagedCase kDamaged[] = {
    {"Truncated", [](const fs::path& f) { write_text(f, "{\"geometry\": {\"x\": 1"); }, "parse error"},
    {"Empty", [](const fs::path& f) { write_text(f, ""); }, "parse error"},
    {"Array", [](const fs::path& f) { write_text(f, "[1, 2]"); }, "expected a JSON object, found array"},
    {"Null", [](const fs::path& f) { write_text(f, "null"); }, "expected a JSON object, found null"},
    // 60,000 nested arrays (120 KB): used to overflow the stack when copied.
    {"DeepArrays", [](const fs::path& f) { write_text(f, nested_arrays(60'000)); }, "nested too deeply"},
    // 20,000 levels under a key (40 KB): used to be saved back pretty printed as 800 MB.
    {"DeepUnderAKey", [](const fs::path& f) { write_text(f, "{\"geometry\":" + nested_arrays(20'000) + "}"); },
     "nested too deeply"},
    {"NestedOneTooDeep", [](const fs::path& f) { write_text(f, "{\"geometry\":" + nested_arrays(128) + "}"); },
     "nested too deeply"},
    // Larger than the cap: not read at all (sparse, so the test writes nothing).
    {"TooLarge",
     [](const fs::path& f) {
       // Grows the two-byte file to 200,000,000 bytes, far above the 4194304-byte cap (4 × 1024 ×
       // 1024) the message names.
       write_text(f, "{}");
       fs::resize_file(f, 200'000'000);
     },
     "larger than 4194304 bytes"},
    // Opened blocking, a FIFO would freeze the event loop until a writer came.
    {"NamedPipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
    {"Folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
    {"SymbolicLink",
     [](const fs::path& f) {
       // The link points at a valid store, so the refusal comes from the link itself and not from
       // its content.
       write_text(f.parent_path() / "elsewhere.json", "{\"geometry\": 1}");
       fs::create_symlink("elsewhere.json", f);
     },
     "symbolic link"},
};

// Combines the fixture with a DamagedCase parameter.
class DamagedStoreTest : public StoreTest, public ::testing::WithParamInterface<DamagedCase> {};

// The file is moved aside whole, the store starts empty, and the next save writes a good file.
TEST_P(DamagedStoreTest, IsMovedAsideAndTheStoreStartsEmpty) {
  // The damaged file is planted before start, so the first load meets it.
  fs::create_directories(dir_);
  const fs::path file = dir_ / "pip-state.json";
  GetParam().make(file);
  // symlink_status does not follow a link, so the FIFO, the folder and the link count as not
  // regular and take size 0.
  const bool regular = fs::is_regular_file(fs::symlink_status(file));
  const auto size = regular ? fs::file_size(file) : 0;
  // Content is read only below 1,000,000 bytes, so the 200 MB sparse file is checked by size
  // alone.
  const std::string content = regular && size < 1'000'000 ? read_text(file) : "";
  start();
  Json rid = load();
  // Recovery gives an empty store rather than an error answer.
  EXPECT_EQ(ok("length", {{"rid", rid}}), 0);

  std::string aside;
  // With names in sorted order, the last match wins; exactly one is expected.
  for (const auto& name : names_in(dir_))
    if (name.starts_with("pip-state.json.corrupt-")) aside = name;
  ASSERT_FALSE(aside.empty());
  // "<name>.corrupt-YYYYMMDDTHHMMSSZ"
  EXPECT_EQ(aside.size(), std::string("pip-state.json.corrupt-20261216T143512Z").size()) << aside;
  // The original name must be gone entirely, not left behind even as a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  if (regular) {
    // Equal size, and equal bytes where they were read, show the file was moved whole rather than
    // rewritten.
    EXPECT_EQ(fs::file_size(dir_ / aside), size);
    if (size < 1'000'000) {
      EXPECT_EQ(read_text(dir_ / aside), content);
    }
  }
  // The warning has to carry three things together: the fixed phrase, the case's reason and the
  // name of the moved-aside file.
  bool warned = false;
  for (const auto& r : logs_.records()) {
    if (r.level == log::Level::Warn && r.message.find("store pip-state.json was unusable") != std::string::npos &&
        r.message.find(GetParam().reason_part) != std::string::npos && r.message.find(aside) != std::string::npos)
      warned = true;
  }
  EXPECT_TRUE(warned);

  // After recovery a normal save and a restart must round-trip the new data.
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  ok("save", {{"rid", rid}});
  stop();
  EXPECT_EQ(Json::parse(read_text(file)), Json({{"geometry", kGeometry}}));
  start();
  Json again = load();
  EXPECT_EQ(ok("get", {{"rid", again}, {"key", "geometry"}}), Json::array({kGeometry, true}));
}

// Names the generated tests from each case's `name` field.
INSTANTIATE_TEST_SUITE_P(Files, DamagedStoreTest, ::testing::ValuesIn(kDamaged),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The value is set but never saved, so the failed reload must keep in-memory data, not fall back
// to the file.
TEST_F(StoreTest, ReloadOfACorruptFileKeepsTheLoadedValues) {
  start();
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  fs::create_directories(dir_);
  write_text(dir_ / "pip-state.json", "{broken");
  auto answer = call("reload", {{"rid", rid}});
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("failed to reload store pip-state.json: ")) << answer.value;
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "geometry"}}), Json::array({kGeometry, true}));
}

// `reason` is the text expected after the final ": " of the refusal.
struct PathCase {
  const char* name;
  std::string path;
  std::string reason;
};

class StorePathTest : public StoreTest, public ::testing::WithParamInterface<PathCase> {};

// Both `load` and `get_store` validate the path and must refuse with the same reason.
TEST_P(StorePathTest, UnsafePathsAreRefused) {
  start();
  for (const char* command : {"load", "get_store"}) {
    auto answer = call(command, {{"path", GetParam().path}});
    ASSERT_FALSE(answer.ok) << command;
    const std::string text = answer.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("invalid store path ")) << text;
    EXPECT_TRUE(text.ends_with(": " + GetParam().reason)) << text;
  }
  EXPECT_FALSE(fs::exists(dir_));
  // An empty root shows nothing was written above the data folder; "../evil.json" resolved from
  // dir_ would have landed here.
  EXPECT_EQ(names_in(root_), std::set<std::string>{});
}

// "./" and ".." are refused like any parent step. Reserved names are refused both as folders and
// as the first part of a path.
INSTANTIATE_TEST_SUITE_P(
    Paths, StorePathTest,
    ::testing::Values(
        PathCase{"Empty", "", "the path is empty"},
        PathCase{"Parent", "../evil.json", "the path must stay inside the application data folder"},
        PathCase{"DotDot", "..", "the path must stay inside the application data folder"},
        PathCase{"NestedParent", "a/../../evil.json", "the path must stay inside the application data folder"},
        PathCase{"Dot", "./pip-state.json", "the path must stay inside the application data folder"},
        PathCase{"Absolute", "/tmp/evil.json", "absolute paths are not allowed"},
        PathCase{"DoubleSlash", "a//b.json", "the path has an empty component"},
        PathCase{"TrailingSlash", "sub/", "the path has an empty component"},
        PathCase{"Nul", std::string("pip\0.json", 9), "the path contains a NUL character"},
        PathCase{"Logs", "logs/harvelo.log", "\"logs\" is a folder of the application's own"},
        PathCase{"LogsFolder", "logs", "\"logs\" is a folder of the application's own"},
        PathCase{"WebView", "webview/x.json", "\"webview\" is a folder of the application's own"},
        PathCase{"CrashReports", "crash-reports/db.json", "\"crash-reports\" is a folder of the application's own"},
        PathCase{"Deep", "a/b/c/d/e.json", "the path has more than 4 components"},
        PathCase{"VeryDeep",
                 [] {
                   // 1000 "d/" parts plus "x.json" make 1001 components, far past the limit of 4.
                   std::string p;
                   for (int i = 0; i < 1000; ++i) p += "d/";
                   return p + "x.json";
                 }(),
                 "the path has more than 4 components"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// One plain subfolder level is accepted, and the plugin creates that folder under dir_.
TEST_F(StoreTest, PlainSubfoldersStayInsideTheDataFolder) {
  start();
  Json rid = load("windows/pip-state.json");
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  ok("save", {{"rid", rid}});
  EXPECT_EQ(Json::parse(read_text(dir_ / "windows" / "pip-state.json")), Json({{"geometry", kGeometry}}));
}

TEST_F(StoreTest, DataTooLargeToLoadBackIsNotSavedAndTheFileStays) {
  start();
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  ok("save", {{"rid", rid}});
  const std::string before = read_text(dir_ / "pip-state.json");
  // The string alone is as large as the cap, so with quotes and the other key the file would
  // exceed it.
  ok("set", {{"rid", rid}, {"key", "big"}, {"value", std::string(kMaxStoreFileBytes, 'x')}});
  auto answer = call("save", {{"rid", rid}});
  EXPECT_FALSE(answer.ok);
  // The size check runs before anything is written, so the earlier file is unchanged.
  EXPECT_EQ(answer.value, "failed to save store pip-state.json: its data is larger than 4194304 bytes");
  EXPECT_EQ(read_text(dir_ / "pip-state.json"), before);
  // Just under the cap saves, and loads back.
  ok("set", {{"rid", rid}, {"key", "big"}, {"value", std::string(kMaxStoreFileBytes - 200, 'x')}});
  ok("save", {{"rid", rid}});
  EXPECT_LE(fs::file_size(dir_ / "pip-state.json"), kMaxStoreFileBytes);
  // Reloading shows a file this close to the cap is still accepted; both keys are back.
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
  // Deeply nested data is written without indentation, about as long as the data itself.
  ok("set", {{"rid", rid}, {"key", "big"}, {"value", Json::array({Json::array({Json::array({1, 2, 3})})})}});
  ok("set", {{"rid", rid}, {"key", "nested"}, {"value", Json::array({Json::array({Json::array({})})})}});
  ok("save", {{"rid", rid}});
  EXPECT_EQ(read_text(dir_ / "pip-state.json"),
            R"({"big":[[[1,2,3]]],"geometry":{"height":520,"width":360,"x":1200.5,"y":40},"nested":[[[]]]})"
            "\n");
}

// `get_store` answers null for a path that has not been loaded. Loading the same path again reuses
// the first id and its unsaved contents.
TEST_F(StoreTest, LoadingTheSamePathTwiceGivesTheSameStore) {
  start();
  EXPECT_EQ(ok("get_store", {{"path", "pip-state.json"}}), nullptr);
  Json first = load();
  ok("set", {{"rid", first}, {"key", "geometry"}, {"value", kGeometry}});
  Json second = load();
  EXPECT_EQ(first, second);
  EXPECT_EQ(ok("get_store", {{"path", "pip-state.json"}}), first);
  EXPECT_EQ(ok("get", {{"rid", second}, {"key", "geometry"}}), Json::array({kGeometry, true}));
  Json other = load("other.json");
  EXPECT_NE(other, first);
}

// The keys come back as a then b even though b was set first, so listing order follows the sorted
// keys.
TEST_F(StoreTest, MapCommands) {
  start();
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", nullptr}});
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "a"}}), true);  // a stored null is still a value
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "a"}}), Json::array({nullptr, true}));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "c"}}), false);
  EXPECT_EQ(ok("length", {{"rid", rid}}), 2);
  EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::array({"a", "b"}));
  EXPECT_EQ(ok("values", {{"rid", rid}}), Json::array({nullptr, 2}));
  EXPECT_EQ(ok("entries", {{"rid", rid}}), Json::parse(R"([["a", null], ["b", 2]])"));
  // `delete` reports whether the key was there, so a second delete of the same key answers false.
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), true);
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "a"}}), false);
  EXPECT_EQ(ok("length", {{"rid", rid}}), 1);
  ok("clear", {{"rid", rid}});
  EXPECT_EQ(ok("length", {{"rid", rid}}), 0);
  EXPECT_EQ(ok("entries", {{"rid", rid}}), Json::array());
}

// Values from the file and the defaults option appear together in one listing.
TEST_F(StoreTest, ResetRestoresTheDefaultsAndReloadDropsUnsavedChanges) {
  fs::create_directories(dir_);
  write_text(dir_ / "pip-state.json", R"({"geometry": {"x": 5}})");
  start();
  auto answer = call("load", {{"path", "pip-state.json"}, {"options", {{"defaults", {{"theme", "dark"}}}}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  Json rid = answer.value;
  EXPECT_EQ(ok("entries", {{"rid", rid}}), Json::parse(R"([["geometry", {"x": 5}], ["theme", "dark"]])"));

  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  // Reload rereads the file, so the unsaved kGeometry gives way to the file's x = 5.
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "geometry"}}), Json::array({{{"x", 5}}, true}));

  // Reset keeps only the defaults, dropping geometry even though the file holds it.
  ok("reset", {{"rid", rid}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}), Json::parse(R"([["theme", "dark"]])"));
}

// `set` alone writes nothing; the write happens when the plugin is destroyed at stop.
TEST_F(StoreTest, UnsavedChangesAreWrittenAtExit) {
  start();
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  EXPECT_FALSE(fs::exists(dir_ / "pip-state.json"));
  stop();
  EXPECT_EQ(Json::parse(read_text(dir_ / "pip-state.json")), Json({{"geometry", kGeometry}}));
}

// The backend only records restarts, yet the file must already exist when the restart returns.
TEST_F(StoreTest, UnsavedChangesAreWrittenBeforeARestart) {
  start();
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  ASSERT_TRUE(app_->handle().restart().ok());
  EXPECT_EQ(backend_->restarts().size(), 1u);
  ASSERT_TRUE(fs::exists(dir_ / "pip-state.json")) << "written before the process is replaced";
  EXPECT_EQ(Json::parse(read_text(dir_ / "pip-state.json")), Json({{"geometry", kGeometry}}));
}

// After `close` the id is unknown to every command, and `get_store` no longer finds the path.
TEST_F(StoreTest, CloseWritesUnsavedChangesAndReleasesTheId) {
  start();
  Json rid = load();
  ok("set", {{"rid", rid}, {"key", "geometry"}, {"value", kGeometry}});
  EXPECT_EQ(ok("close", {{"rid", rid}}), nullptr);
  EXPECT_EQ(Json::parse(read_text(dir_ / "pip-state.json")), Json({{"geometry", kGeometry}}));
  auto answer = call("get", {{"rid", rid}, {"key", "geometry"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, fmt::format("resource id {} is invalid", rid.get<unsigned>()));
  EXPECT_EQ(ok("get_store", {{"path", "pip-state.json"}}), nullptr);
}

// Parameter is a command name that takes a resource id.
class InvalidRidTest : public StoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InvalidRidTest, IsAnError) {
  start();
  load();
  // 4242 was never handed out. Extra keys are passed so every command has its other arguments, and
  // only the id can fail.
  auto answer = call(GetParam(), {{"rid", 4242}, {"key", "geometry"}, {"value", 1}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "resource id 4242 is invalid");
}

INSTANTIATE_TEST_SUITE_P(Commands, InvalidRidTest,
                         ::testing::Values("get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries",
                                           "length", "reload", "save", "close"));

// `error` is the whole expected answer text.
struct ArgCase {
  const char* name;
  const char* command;
  Json args;  // "RID" stands for the loaded store's id
  std::string error;
};

class StoreArgsTest : public StoreTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(StoreArgsTest, AreRejectedWithTheKeyAndCommand) {
  start();
  Json rid = load();
  Json args = GetParam().args;
  // Swaps the placeholder for the real id, so only the argument under test is wrong.
  if (args.is_object() && args.contains("rid") && args["rid"] == "RID") args["rid"] = rid;
  auto answer = call(GetParam().command, args);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, GetParam().error);
  // A refused call must leave the store empty.
  EXPECT_EQ(ok("length", {{"rid", rid}}), 0);  // nothing was stored
}

// Each error names the offending key and command, followed by the decoder's own message.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreArgsTest,
    ::testing::Values(
        ArgCase{"LoadWithoutPath", "load", Json::object(),
                "invalid args `path` for command `load`: command load missing required key path"},
        ArgCase{"LoadPathNotText",
                "load",
                {{"path", 7}},
                "invalid args `path` for command `load`: invalid type: integer `7`, expected a string"},
        ArgCase{"LoadBadOptions",
                "load",
                {{"path", "x.json"}, {"options", "yes"}},
                "invalid args `options` for command `load`: invalid type: string \"yes\", expected a map"},
        ArgCase{"GetWithoutKey",
                "get",
                {{"rid", "RID"}},
                "invalid args `key` for command `get`: command get missing required key key"},
        ArgCase{"GetWithoutRid",
                "get",
                {{"key", "geometry"}},
                "invalid args `rid` for command `get`: command get missing required key rid"},
        ArgCase{"SetWithoutValue",
                "set",
                {{"rid", "RID"}, {"key", "geometry"}},
                "invalid args `value` for command `set`: command set missing required key value"},
        ArgCase{"SetKeyNotText",
                "set",
                {{"rid", "RID"}, {"key", nullptr}, {"value", 1}},
                "invalid args `key` for command `set`: invalid type: null, expected a string"},
        ArgCase{"RidAsText",
                "has",
                {{"rid", "1"}, {"key", "geometry"}},
                "invalid args `rid` for command `has`: invalid type: string \"1\", expected u32"},
        ArgCase{"RidNegative",
                "save",
                {{"rid", -1}},
                "invalid args `rid` for command `save`: invalid value: integer `-1`, expected u32"},
        ArgCase{"RidFraction",
                "keys",
                {{"rid", 1.5}},
                "invalid args `rid` for command `keys`: invalid type: floating point `1.5`, expected u32"},
        ArgCase{"NotAnObject", "length", Json::array({1}),
                "invalid args `rid` for command `length`: command length missing required key rid"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A raw bytes payload cannot supply the named keys a command needs, so `path` is reported as
// missing its value.
TEST_F(StoreTest, BytesPayloadIsAnArgumentError) {
  start();
  auto answer = backend_->invoke_bytes("pip", "plugin:store|load", {1, 2, 3});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            "invalid args `path` for command `load`: command load expected a value for key path but the IPC call "
            "used a bytes payload");
}

// A command the plugin does not define fails with the not-available message, not an argument
// error.
TEST_F(StoreTest, UnknownCommandIsNotFound) {
  start();
  auto answer = call("compact", Json::object());
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Command plugin:store|compact is not available on this platform");
}

}  // namespace
}  // namespace harvelo::fw
