// How the file manager answers the viewer: replies (kind 6) on the file outgoing queue, and the
// texts a failed operation shows there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"
#include "remote/protocol/protocol.h"

namespace remote {

// Transfers one session may run at once in each direction; each download has a thread of its
// own, so a viewer must not be able to start them without bound.
inline constexpr size_t kMaxTransfers = 16;
// The reply text of a transfer refused for kMaxTransfers.
inline constexpr std::string_view kTooManyTransfers = "Zu viele gleichzeitige Übertragungen";

// The text the viewer shows for a failure: fixed German words for missing permission, a missing
// file and an existing one (judged by the innermost errno), else the error's own message.
std::string errText(const base::Error& err);
std::string errText(const base::Status& st);

// Queues replies on the file outgoing queue until the session ends. Any thread: the worker task
// and every download task reply through the same Replier. `out` must outlive it.
class Replier {
 public:
  Replier(base::BoundedQueue<Message>& out, std::stop_token session)
      : out_(out), session_(std::move(session)) {}

  // Encodes `members` as a reply (keys in byte order; nested values as given) and queues it,
  // waiting for room. False when the session ended first and the reply was dropped.
  bool reply(const base::json::Record& members);
  // A reply of operation `op` for transfer `id` that carries only `error`.
  void replyError(std::string_view op, uint32_t id, const std::string& text);

 private:
  base::BoundedQueue<Message>& out_;
  std::stop_token session_;
};

}  // namespace remote
