/*
 * Runs a real client against a device file in a temporary directory and compares the bytes, modes
 * and names left on disk. Each fixture test starts with an empty directory, and creating a client
 * is what reads the file and, when the key is missing, makes and saves one. Tests therefore plant
 * a file first, create the client, then look at the disk. The last two tests need no client and
 * check the password generator and the default path directly.
 */
#include "velkor/client/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "velkor/client/client.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("identity-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process ID may have left, since an old key would
    // change the result.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only dir_ exists at this point, so a first save has to create cfg and the levels below it.
    path_ = (dir_ / "cfg" / "Quorvane" / "Handreach" / "device.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Client> client() {
    ClientOptions o;
    o.devicePath = path_;
    return newClient(nullptr, o);
  }
  void writeFile(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string readFile() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t modeOf(const fs::path& p) {
    // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path dir_;
  std::string path_;
};

// The mask removes only group and other write bits, so 0600 and 0700 must come from the modes the
// code itself asks for.
TEST_F(IdentityTest, FirstStartMakesAKeyAndSavesItPrivately) {
  ::umask(022);
  auto c = client();
  std::string text = readFile();
  // The empty object is 30 characters and 32 key bytes encode to 43, 73 in all; the key starts at
  // 14 and ends before 57.
  ASSERT_EQ(text.size(), std::string(R"({"deviceKey":"","deviceId":""})").size() + 43) << text;
  EXPECT_EQ(text.substr(0, 14), R"({"deviceKey":")");
  EXPECT_EQ(text.substr(57), R"(","deviceId":""})");
  std::string key = text.substr(14, 43);
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(fs::path(path_).parent_path()), 0700u);
  EXPECT_EQ(modeOf(dir_ / "cfg" / "Quorvane"), 0700u);

  // The key stays across starts.
  auto again = client();
  EXPECT_EQ(readFile(), text);
}

TEST_F(IdentityTest, ReadingTheFile) {
  struct Case {
    const char* file;
    bool newKey;         // a key must be made (and saved with the ID)
    const char* wantID;  // device ID after creation
  } cases[] = {
      {R"({"deviceKey":"kkk","deviceId":"123456789"})", false, "123456789"},
      {R"({"deviceKey":"","deviceId":"123456789"})", true, "123456789"},
      {R"({"deviceId":"123456789"})", true, "123456789"},
      {R"({"DEVICEKEY":"kkk","deviceid":"1"})", false, "1"},
      {R"({"deviceKey":7,"deviceId":"5"})", true, "5"},
      {R"(not json)", true, ""},
      {R"(["deviceKey"])", true, ""},
  };
  // A usable key leaves the file byte for byte as it was, even with differently cased member
  // names. An empty, absent or non-text key is replaced while a readable ID is kept.
  for (const auto& tc : cases) {
    writeFile(tc.file);
    auto c = client();
    EXPECT_EQ(c->state().deviceId, tc.wantID) << tc.file;
    std::string after = readFile();
    if (tc.newKey) {
      EXPECT_NE(after, tc.file);
      EXPECT_NE(after.find(std::string(R"("deviceId":")") + tc.wantID + "\"}"), std::string::npos)
          << after;
    } else {
      EXPECT_EQ(after, tc.file) << "a complete file is not rewritten";
    }
  }
}

TEST_F(IdentityTest, SaveReplacesTheFileWholeAndPrivately) {
  writeFile(R"({"deviceKey":"kkk","deviceId":"1","extra":true})");
  ::chmod(path_.c_str(), 0644);
  // A second name for the old file shows whether it was rewritten in place or replaced.
  fs::path old = dir_ / "old.json";
  // Renaming over path_ leaves the old contents reachable through this link, while writing in
  // place would change both names.
  fs::create_hard_link(path_, old);
  auto c = client();
  c->save("kkk", "222333444");
  EXPECT_EQ(readFile(), R"({"deviceKey":"kkk","deviceId":"222333444"})");
  EXPECT_EQ(modeOf(path_), 0600u);
  std::ifstream in(old, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"deviceKey":"kkk","deviceId":"1","extra":true})");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"device.json"}) << "no temporary file is left";
}

TEST_F(IdentityTest, UnwritableLocationIsSilent) {
  writeFile("");
  // Makes a regular file serve as a parent directory. mkdir on it reports EEXIST, which is
  // tolerated, but the next level fails and the save returns before making a temporary file.
  path_ = (fs::path(path_) / "below-a-file" / "device.json").string();
  auto c = client();  // no crash, no file
  EXPECT_FALSE(fs::exists(path_));
}

TEST(Password, EightCharactersFromTheAlphabetWithEveryCharacterUsed) {
  const std::string alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  std::set<char> seen;
  // 16000 draws over 31 characters average about 516 each, so a character never seen means it
  // cannot be drawn.
  for (int i = 0; i < 2000; ++i) {
    std::string pw = newPassword();
    ASSERT_EQ(pw.size(), 8u);
    for (char ch : pw) {
      ASSERT_NE(alphabet.find(ch), std::string::npos) << pw;
      seen.insert(ch);
    }
  }
  EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(StorePath, UnderTheConfigurationDirectory) {
  std::string p = storePath();
  EXPECT_TRUE(p.ends_with("Quorvane/Handreach/device.json")) << p;
}

}  // namespace
}  // namespace velkor
