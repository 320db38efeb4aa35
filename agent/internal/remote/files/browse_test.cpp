/*
 * Sends list and mkdir requests as JSON text through the fixture and checks the replies against
 * files and folders created on disk. Listing tests cover order, hiding, symbolic links, the top
 * level and error replies; the mkdir test runs a table of names and then looks at what the folder
 * holds. Paths are built from the fixture's `dir_` and `home_`, so expected replies are put
 * together at run time.
 */
#include "remote/files/browse.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/remote/files/files_fixture.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace filetest;

TEST_F(FilesTest, ListSortsFoldersFirstAndHidesDotAndPartFiles) {
  const fs::path d = dir_ / "sorted";
  fs::create_directories(d / "B");
  fs::create_directories(d / "c");
  writeFile(d / "a", "12345");
  // Unicode lower case: "\u00c4b" sorts as "\u00e4b", after "\u00e4a".
  writeFile(d / "\xC3\x84"
                "b",
            "");
  writeFile(d / "\xC3\xA4"
                "a",
            "");
  writeFile(d / ".hidden", "x");
  writeFile(d / "x.quorvane-teil", "x");
  // One link leads to a folder and must be listed among the folders; the other leads nowhere and
  // must be listed as a file.
  fs::create_directory_symlink(d / "B", d / "Link");
  fs::create_symlink(d / "missing", d / "dangling");
  // Fixed times make the whole reply comparable byte for byte.
  for (const char* n : {"a", "B", "c",
                        "\xC3\x84"
                        "b",
                        "\xC3\xA4"
                        "a"}) {
    // The second entry is the modification time. Its 999999999 nanoseconds must be dropped:
    // rounding would give 1700000001.
    struct timespec ts[2] = {{1000, 0}, {1700000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / n).c_str(), ts, 0), 0);
  }
  for (const char* n : {"Link", "dangling"}) {
    struct timespec ts[2] = {{1000, 0}, {1600000000, 0}};
    // Sets the time of the link itself. Following it would change "B" through "Link" and fail for
    // "dangling", which has no target.
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / n).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  // A link's size is the length of its target path, which varies with the test folder.
  const auto linkSize = std::to_string(fs::read_symlink(d / "Link").string().size());
  const auto danglingSize = std::to_string(fs::read_symlink(d / "dangling").string().size());

  // There is no entry "x" in the folder, so the path leads back to `d` by its text alone.
  send(R"({"op":"list","path":")" + d.string() + R"(/x/../"})");
  const std::string h = home_.string();
  // Folders come first as b, c, link, then files as a, dangling, äa, äb. The umlauts follow
  // "dangling" because their first UTF-8 byte, 0xC3, is above the ASCII letters. The dot file and
  // the part file are absent.
  EXPECT_EQ(nextReply(), R"({"entries":[{"name":"B","dir":true,"size":0,"mtime":1700000000},)"
                         R"({"name":"c","dir":true,"size":0,"mtime":1700000000},)"
                         R"({"name":"Link","dir":true,"size":)" +
                             linkSize +
                             R"(,"mtime":1600000000},)"
                             R"({"name":"a","dir":false,"size":5,"mtime":1700000000},)"
                             R"({"name":"dangling","dir":false,"size":)" +
                             danglingSize +
                             R"(,"mtime":1600000000},)"
                             "{\"name\":\"\xC3\xA4"
                             "a\",\"dir\":false,\"size\":0,\"mtime\":1700000000},"
                             "{\"name\":\"\xC3\x84"
                             "b\",\"dir\":false,\"size\":0,\"mtime\":1700000000}],"
                             R"("op":"list","parent":")" +
                             dir_.string() + R"(","path":")" + d.string() +
                             R"(","places":[{"name":"Benutzerordner","path":")" + h +
                             R"("},{"name":"Schreibtisch","path":")" + h +
                             R"(/Desktop"},{"name":"Downloads","path":")" + h +
                             R"(/Downloads"},{"name":"Dokumente","path":")" + h +
                             R"(/Documents"}]})");
}

// By raw bytes every capital would come first (Straße before straßburg, Ωmega before ωa, Борис
// before бабушка); the order must not depend on any locale's data either.
TEST_F(FilesTest, ListSortsNamesByTheirUnicodeLowerCase) {
  const fs::path d = dir_ / "names";
  fs::create_directories(d);
  // Keys compare by code point, not by dictionary: "strasse" precedes "straßburg" because s is
  // below ß, and "Öl" follows "Éclair" because ö (U+00F6) is above é (U+00E9).
  const std::vector<std::string> want = {
      "STRASSE", "straßburg", "Straße", "äa",    "Äb",      "éa",    "Éclair",
      "Öl",      "über",      "ωa",     "Ωmega", "бабушка", "Борис",
  };
  for (const auto& n : want) writeFile(d / n, "");
  send(R"({"op":"list","path":")" + d.string() + R"("})");
  auto reply = json(*next());
  std::vector<std::string> got;
  for (const auto& e : reply["entries"]) got.push_back(e["name"].get<std::string>());
  EXPECT_EQ(got, want);
}

TEST_F(FilesTest, ListTopLevelRootAndErrors) {
  send(R"({"op":"list","path":""})");
  auto top = json(*next());
  ASSERT_TRUE(top["entries"].is_array());
  ASSERT_GE(top["entries"].size(), 1u);
  // Roots are listed without asking for their status, hence size and time 0.
  EXPECT_EQ(top["entries"][0].dump(), R"({"name":"/","dir":true,"size":0,"mtime":0})");
  for (const auto& e : top["entries"]) EXPECT_TRUE(e["dir"].get<bool>());
  EXPECT_EQ(top["parent"], "");

  send(R"({"op":"list","path":"/"})");
  // The parent of "/" is the top level, so a viewer can go up from a root to the list of roots.
  EXPECT_EQ(json(*next())["parent"], "");
  send(R"({"op":"list","path":")" + dir_.string() + R"("})");
  EXPECT_EQ(json(*next())["parent"], dir_.parent_path().string());

  fs::create_directory(dir_ / "empty");
  send(R"({"op":"list","path":")" + (dir_ / "empty").string() + R"("})");
  EXPECT_EQ(json(*next())["entries"].dump(), "[]");

  send(R"({"op":"list","path":")" + (dir_ / "nope").string() + R"("})");
  auto missing = json(*next());
  EXPECT_EQ(missing["error"], "Nicht gefunden");
  EXPECT_TRUE(missing["places"].is_array());
  EXPECT_FALSE(missing.contains("entries"));
  EXPECT_FALSE(missing.contains("parent"));

  writeFile(dir_ / "file", "x");
  send(R"({"op":"list","path":")" + (dir_ / "file").string() + R"("})");
  // Unlike a missing folder, this error has no German text and shows the operation, the path and
  // the system's message.
  EXPECT_EQ(json(*next())["error"], "open " + (dir_ / "file").string() + ": Not a directory");

  ::unsetenv("HOME");
  // Without a home folder "~downloads" resolves to the empty path, so the reply lists the roots.
  // This comes last because HOME stays unset for the rest of the test.
  send(R"({"op":"list","path":"~downloads"})");
  auto noHome = json(*next());
  EXPECT_TRUE(noHome["places"].is_null());
  EXPECT_EQ(noHome["path"], "");
  EXPECT_EQ(noHome["entries"][0]["name"], "/");
}

TEST_F(FilesTest, MakeDir) {
  const std::string desk = (home_ / "Desktop").string();
  struct Case {
    std::string path, name, wantPath, wantError;
  };
  // The order matters: the second "Neu" fails because the first one made it. "///" ends up naming
  // the Desktop folder itself, which exists. The top level in the "x" case is no real folder, so
  // nothing can be made there.
  const Case cases[] = {
      {"~desktop", "  Neu  ", desk, ""},
      {"~desktop", "Neu", desk, "Existiert bereits"},
      {"~desktop", "..", desk, "ungültiger Name"},
      {"~desktop", "", desk, "ungültiger Name"},
      {"~desktop", "outer/inner", desk, ""},
      {"~desktop", "///", desk, "Existiert bereits"},
      {"~desktop", "../escape/", desk, ""},
      {"", "x", "", "ungültiger Name"},
      {dir_.string() + "/missing", "x", dir_.string() + "/missing", "Nicht gefunden"},
  };
  for (const auto& c : cases) {
    send(R"({"op":"mkdir","path":")" + c.path + R"(","name":")" + c.name + R"("})");
    auto r = json(*next());
    EXPECT_EQ(r["path"], c.wantPath) << c.name;
    EXPECT_EQ(r["error"], c.wantError) << c.name;
    EXPECT_FALSE(r.contains("id"));
  }
  // The exact list also shows that "outer" was not created and that "escape" landed inside
  // Desktop, not beside it.
  EXPECT_EQ(names(home_ / "Desktop"), (std::vector<std::string>{"Neu", "escape", "inner"}));
}

}  // namespace
}  // namespace remote
