/*
 * Checks the pure functions that turn a State into the window's texts, colour and button settings.
 * Tables of cases cover the grouping of ID and password at and around the one length that is
 * split, then viewOf() for each mix of technician and error.
 */
#include "velkor/window/view_model.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(ViewModel, DeviceIDText) {
  struct Case {
    // The literal with "ä" is in two pieces because a hex escape would otherwise swallow the "def"
    // after it.
    const char* id;
    const char* shown;
  } cases[] = {
      {"123456789", "123 456 789"},
      {"", "– – –"},
      {"12345678", "12345678"},
      {"1234567890", "1234567890"},
      {"1", "1"},
      // Nine bytes but eight characters: left whole rather than cut inside the "ä".
      {"ab\xc3\xa4"
       "defgh",
       "ab\xc3\xa4"
       "defgh"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceIDText(c.id), c.shown) << c.id;
}

// The last case has eight bytes but seven characters; a cut after byte four would fall inside the
// "ä".
TEST(ViewModel, PasswordText) {
  struct Case {
    const char* password;
    const char* shown;
  } cases[] = {
      {"abcd1234", "abcd 1234"},
      {"", ""},
      {"abc1234", "abc1234"},
      {"abcd12345", "abcd12345"},
      {"123456789", "123456789"},
      {"abc\xc3\xa4"
       "123",
       "abc\xc3\xa4"
       "123"},
  };
  for (const auto& c : cases) EXPECT_EQ(passwordText(c.password), c.shown) << c.password;
}

// An error decides the colour even during a session, while title and button follow the technician
// alone. Colours are written out, so changing a constant in the header fails here.
TEST(ViewModel, StatusColourTitleAndButton) {
  struct Case {
    const char* technician;
    bool error;
    uint32_t colour;
    const char* endTitle;
    bool newPassword;
  } cases[] = {
      {"", false, 0x475569, "Beenden", true},
      {"", true, 0xB91C1C, "Beenden", true},
      {"Anna", false, 0x1E3A8A, "Sitzung beenden", false},
      {"Anna", true, 0xB91C1C, "Sitzung beenden", false},
  };
  for (const auto& c : cases) {
    State st{.deviceId = "987654321",
             .password = "k3p9x2m7",
             .status = "Anna ist mit Ihrem Mac verbunden.",
             .technician = c.technician,
             .error = c.error};
    View v = viewOf(st);
    SCOPED_TRACE(std::string(c.technician) + (c.error ? " error" : ""));
    EXPECT_EQ(v.idText, "987 654 321");
    EXPECT_EQ(v.passwordText, "k3p9 x2m7");
    EXPECT_EQ(v.statusText, "Anna ist mit Ihrem Mac verbunden.");
    EXPECT_EQ(v.statusColor, c.colour);
    EXPECT_EQ(v.endTitle, c.endTitle);
    EXPECT_EQ(v.newPasswordEnabled, c.newPassword);
  }
}

}  // namespace
}  // namespace velkor
