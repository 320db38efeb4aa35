// A file manager wired to a test outgoing queue, a fake clock and a scratch folder that also
// serves as HOME.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/queue.h"
#include "remote/files/file_mgr.h"
#include "testing/base/fake_clock.h"

namespace remote::filetest {

// Open descriptors of this process.
int openFds();

void writeFile(const std::filesystem::path& p, const std::string& content);
std::string readFile(const std::filesystem::path& p);
// Names in `dir`, sorted.
std::vector<std::string> names(const std::filesystem::path& dir);

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Queues a request (kind 23) or an upload chunk (kind 24) for the manager.
  void send(const std::string& json);
  void sendChunk(uint32_t id, const std::string& data);
  void sendRaw(uint8_t kind, std::vector<uint8_t> payload);

  // The next outgoing message; fails the test (nullopt) when none arrives within a generous
  // real-time limit, which only a broken manager ever reaches.
  std::optional<Message> next();
  // The next message, which must be a reply: its JSON text.
  std::string nextReply();
  // Sends a request that always gets a reply and returns every message queued before that
  // reply; the worker handles events in order, so earlier requests are then fully handled.
  std::vector<Message> sync();
  // Ends the session and waits for every task of the manager to stop.
  void endSession();

  static std::string text(const Message& m);
  static base::json::Value json(const Message& m);

  std::filesystem::path dir_;   // scratch folder, removed afterwards
  std::filesystem::path home_;  // dir_/home with Desktop, Downloads, Documents
  base::FakeClock clock_;
  std::stop_source session_;
  base::BoundedQueue<Message> out_{4};
  std::shared_ptr<base::WaitSet> outWait_ = std::make_shared<base::WaitSet>();
  std::unique_ptr<FileMgr> mgr_;
  std::optional<std::string> oldHome_;
};

}  // namespace remote::filetest
