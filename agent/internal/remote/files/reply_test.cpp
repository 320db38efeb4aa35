/*
 * Covers the error texts as a table, then sends a real listing request to see how awkward file
 * names are encoded in a reply.
 */
#include "remote/files/reply.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testing/remote/files/files_fixture.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using namespace filetest;

TEST(ErrText, Table) {
  struct Case {
    base::Status st;
    std::string want;
  };
  // The wrapped error shows that the errno is found beneath an outer message, and EIO that an
  // errno without a fixed text falls back to the error's own message.
  const Case cases[] = {
      {base::Status(), ""},
      {base::Error::sys(EACCES, "open /x"), "Zugriff verweigert"},
      {base::Error::sys(EPERM, "open /x"), "Zugriff verweigert"},
      {base::Error::sys(ENOENT, "open /x"), "Nicht gefunden"},
      {base::Error::sys(EEXIST, "mkdir /x"), "Existiert bereits"},
      {base::Error::sys(ENOTEMPTY, "rename /x /y"), "Existiert bereits"},
      {base::Error::wrap("outer: inner", base::Error::sys(ENOENT, "open /x")), "Nicht gefunden"},
      {base::Error::sys(EIO, "read /x"), "read /x: Input/output error"},
      {base::Error("ungültiger Name"), "ungültiger Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(c.st), c.want);
}

TEST_F(FilesTest, RepliesEscapeMarkupAndReplaceInvalidUtf8) {
  fs::create_directory(dir_ / "a<b>&c");
  // The byte 0xFF cannot occur in valid UTF-8, yet it is a legal byte in a Linux file name.
  writeFile(dir_ / "a<b>&c" / "bad\xff.txt", "");
  send(R"({"op":"list","path":")" + (dir_ / "a<b>&c").string() + R"("})");
  const std::string reply = nextReply();
  EXPECT_NE(reply.find(R"(a\u003cb\u003e\u0026c)"), std::string::npos) << reply;
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character that stands in for the invalid
  // byte.
  EXPECT_NE(reply.find("\"name\":\"bad\xEF\xBF\xBD.txt\""), std::string::npos) << reply;
  EXPECT_EQ(reply.find('<'), std::string::npos);
}

}  // namespace
}  // namespace remote
