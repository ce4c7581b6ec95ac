#include "framework/plugins/path/posix_path.hpp"

#include <gtest/gtest.h>

namespace harvelo::fw::posix_path {
namespace {

struct OneCase {
  const char* path;
  const char* want;
};

TEST(PosixPath, Normalize) {
  const OneCase cases[] = {
      {"", "."},
      {".", "."},
      {"./", "./"},
      {"/", "/"},
      {"//", "/"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/", "/a/b/"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../", "./"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/a/b/c/../../..", "/"},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.path), c.want) << '"' << c.path << '"';
}

TEST(PosixPath, Join) {
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  };
  const Case cases[] = {
      {{}, "."},
      {{"", ""}, "."},
      {{"a", "", "b"}, "a/b"},
      {{"/a", "b/", "c"}, "/a/b/c"},
      {{"a/", "/b"}, "a/b"},
      {{"a", "/b"}, "a/b"},
      {{"/", "a"}, "/a"},
      {{"a", ".."}, "."},
      {{"a", "..", ".."}, ".."},
      {{"/a", "../../.."}, "/"},
      {{"a", "b/"}, "a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.parts), c.want) << ::testing::PrintToString(c.parts);
}

TEST(PosixPath, Resolve) {
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  };
  const Case cases[] = {
      {{}, "/work"},           {{""}, "/work"},      {{"a/b"}, "/work/a/b"}, {{"a", "/b", "c"}, "/b/c"},
      {{"/x/", "y/"}, "/x/y"}, {{"/a", "/b"}, "/b"}, {{"../.."}, "/"},       {{"a//b", "..", "./c"}, "/work/a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve("/work", c.parts), c.want) << ::testing::PrintToString(c.parts);
  EXPECT_EQ(resolve("/", {"a"}), "/a");
  // Many parts are joined in one pass (prepending each to the rest was quadratic).
  std::vector<std::string> many(320'000, "ab");
  many[1000] = "/root";
  std::string want = "/root";
  for (size_t i = 1001; i < many.size(); ++i) want += "/ab";
  EXPECT_EQ(resolve("/work", many), want);
}

TEST(PosixPath, DirnameBasenameExtname) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
  };
  const Case cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"//", "/", "/", ""},
      {"a", ".", "a", ""},
      {"a/", ".", "a", ""},
      {"/a", "/", "a", ""},
      {"/a/b", "/a", "b", ""},
      {"/a/b/", "/a", "b", ""},
      {"/a//b", "/a", "b", ""},
      {"a/b.txt", "a", "b.txt", ".txt"},
      {"a/b.tar.gz", "a", "b.tar.gz", ".gz"},
      {"a/.bashrc", "a", ".bashrc", ""},
      {"a/.bashrc.bak", "a", ".bashrc.bak", ".bak"},
      {"a/b.", "a", "b.", "."},
      {"a/..", "a", "..", ""},
      {"a.d/b", "a.d", "b", ""},
      {"../x.log/", "..", "x.log", ".log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirname(c.path), c.dir) << '"' << c.path << '"';
    EXPECT_EQ(basename(c.path), c.base) << '"' << c.path << '"';
    EXPECT_EQ(extname(c.path), c.ext) << '"' << c.path << '"';
  }
}

TEST(PosixPath, BasenameSuffix) {
  EXPECT_EQ(basename("/a/b.html", ".html"), "b");
  EXPECT_EQ(basename("/a/b.html/", ".html"), "b");
  EXPECT_EQ(basename("/a/.html", ".html"), ".html") << "the whole name is never cut away";
  EXPECT_EQ(basename("/a/b.html", ".htm"), "b.html");
  EXPECT_EQ(basename("/a/b.html", "b.html"), "b.html");
}

TEST(PosixPath, IsAbsolute) {
  EXPECT_TRUE(is_absolute("/"));
  EXPECT_TRUE(is_absolute("//a"));
  EXPECT_FALSE(is_absolute(""));
  EXPECT_FALSE(is_absolute("a/b"));
  EXPECT_FALSE(is_absolute("./a"));
  EXPECT_FALSE(is_absolute("~/a"));
}

}  // namespace
}  // namespace harvelo::fw::posix_path
