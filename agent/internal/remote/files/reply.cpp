/*
 * Turns failures into the text the viewer reads and puts replies on the outgoing queue. Both
 * errText() overloads end in one switch over the errno, and replyError() goes through reply(), so
 * error replies get the same key order and waiting behaviour.
 */
#include "remote/files/reply.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace remote {

std::string errText(const base::Error& err) {
  switch (err.sysErrno()) {
    case EACCES:
    case EPERM:
      return "Zugriff verweigert";
    case ENOENT:
      return "Nicht gefunden";
    case EEXIST:
    case ENOTEMPTY:
      return "Existiert bereits";
    default:
      return err.message();
  }
}

std::string errText(const base::Status& st) {
  return st ? std::string() : errText(st.error());
}

bool Replier::reply(const base::json::Record& members) {
  // Replies are key/value objects with their keys in byte order; nested records (listing
  // entries) keep the member order they were built with.
  std::vector<std::pair<std::string, const base::json::Record*>> items;
  // Only pointers to the values are sorted; `members` outlives the call, so they stay valid until
  // the values are copied below.
  for (auto it = members.begin(); it != members.end(); ++it) items.emplace_back(it.key(), &*it);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  base::json::Record sorted = base::json::Record::object();
  for (const auto& [k, v] : items) sorted[k] = *v;
  return out_.push(makeFileReply(base::json::compact(sorted)), session_);
}

void Replier::replyError(std::string_view op, uint32_t id, const std::string& text) {
  // The order of insertion does not matter here: the encoded reply reads error, id, op.
  base::json::Record r = base::json::Record::object();
  r["op"] = op;
  r["id"] = id;
  r["error"] = text;
  (void)reply(r);
}

}  // namespace remote
