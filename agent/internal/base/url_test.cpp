/*
 * Checks webSocketUrl against a table of bases, each joined with the same path "/api/x".
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(WebSocketUrl, Table) {
  struct Case {
    const char* base;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"https://relay.example:8443", "wss://relay.example:8443/api/x"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/x"},
      {"HTTPS://Relay.Example", "wss://Relay.Example/api/x"},
      {"wss://already", "wss://already/api/x"},
      {"ws://already", "ws://already/api/x"},
      {"https://relay.example/", "wss://relay.example/api/x"},
      {"https://relay.example/prefix//", "wss://relay.example/prefix/api/x"},
      {"https://a/https://b", "wss://a/https://b/api/x"},
      {"https://[::1]:9/", "wss://[::1]:9/api/x"},
      {"https://h?q=1#f", "wss://h/api/x?q=1#f"},
      {"relay.example", nullptr},
      {"ftp://relay.example", nullptr},
      {"https://", nullptr},
      {"https:relay", nullptr},
      {"", nullptr},
      {"https://bad host", nullptr},
  };
  for (const auto& c : cases) {
    auto got = webSocketUrl(c.base, "/api/x");
    if (c.want) {
      // ASSERT ends the test here on an error, so the next line never dereferences a result
      // without a value.
      ASSERT_TRUE(got) << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      // The message is evaluated only on failure, when got does hold a value.
      EXPECT_FALSE(got) << c.base << " -> " << *got;
    }
  }
}

}  // namespace
}  // namespace base
