// libFuzzer target: what a viewer's file messages go through before any file is touched. The first
// byte picks a file request (kind 23) or an upload chunk (kind 24). A request's texts then pass
// the path rules, whose results must be canonical. Nothing here reaches the file system.
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/files/paths.h"
#include "remote/protocol/protocol.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Canonical: cleaning it again changes nothing.
void checkCanonical(const std::string& p) {
  check(remote::cleanPath(p) == p);
}

void paths(const remote::FileReq& r) {
  for (const std::string* text : {&r.path, &r.dir, &r.name}) {
    const std::string clean = remote::cleanPath(*text);
    checkCanonical(clean);
    checkCanonical(remote::joinPath(clean, r.name));
    // Empty stands for "no parent".
    if (const std::string parent = remote::parentPath(clean); !parent.empty()) {
      checkCanonical(parent);
    }
    const std::string last = remote::lastElement(*text);
    check(last == "/" || last.find('/') == std::string::npos);
    (void)remote::resolvePath(*text);
    (void)remote::hiddenEntry(clean, last);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const remote::Bytes payload(data + 1, size - 1);
  if (data[0] & 1) {
    auto chunk = remote::decodeUploadChunk(payload);
    if (chunk) check(chunk->data.size() + remote::kChunkHeaderSize == payload.size());
    return 0;
  }
  if (auto req = remote::decodeFileReq(payload)) paths(*req);
  return 0;
}
