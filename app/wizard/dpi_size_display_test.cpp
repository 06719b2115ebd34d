/*
 * Each case stores "AppliedDPI" in a temporary registry store as missing, a REG_SZ, zero, too
 * large or 144. It expects AppliedDpi to give 96 for every case except 144. It then sizes a
 * 100x700 frame at 200x100 and checks the scaled minimum, the grown size and the unchanged
 * position.
 */
#include <gtest/gtest.h>
#include <wx/frame.h>

#include <optional>

#include "app/wizard/dpi_size.h"
#include "app/wizard/testing/display_test.h"
#include "core/registry/registry.h"
#include "platform/registry.h"
#include "platform/testing/registry_testing.h"

namespace vrl {
namespace {

constexpr wchar_t kMetrics[] = L"Control Panel\\Desktop\\WindowMetrics";

using DpiSizeTest = testing::DisplayTest;

TEST_F(DpiSizeTest, AppliedDpiScalesTheMinimumAndOddValuesCountAsDefault) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> dword;  // none: no value
    bool asText;                         // the value "144" as REG_SZ instead
    int expectedDpi;
  };
  // 0x80000000 is above the 9600 limit, so it falls back to 96 like the others.
  const Case cases[] = {
      {"missing", std::nullopt, false, 96},
      {"a string", std::nullopt, true, 96},
      {"zero", 0u, false, 96},
      {"beyond any screen", 0x80000000u, false, 96},
      {"144", 144u, false, 144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_store::temporary_store store;
    if (c.dword) registry::key(win::HKEY_CURRENT_USER, kMetrics).set_dword(L"AppliedDPI", *c.dword);
    if (c.asText) {
      win::HKEY key{};
      ASSERT_EQ(win::reg_create_key(win::HKEY_CURRENT_USER, kMetrics, 0, win::KEY_SET_VALUE, &key),
                0);
      const std::u16string data = u"144";
      // The length is in bytes and includes the terminator: four UTF-16 units times two is 8.
      win::reg_set_value(key, L"AppliedDPI", win::REG_SZ, data.c_str(),
                         static_cast<win::DWORD>((data.size() + 1) * 2));
      win::reg_close_key(key);
    }
    EXPECT_EQ(AppliedDpi(), c.expectedDpi);

    auto* frame = new wxFrame(nullptr, wxID_ANY, "dpi", wxPoint(40, 30), wxSize(100, 700));
    SetDpiScaledSize(frame, 200, 100);
    // Integer division here gives the same result as the truncated double factor; at 144 it is
    // 300x150.
    const int w = 200 * c.expectedDpi / 96;
    const int h = 100 * c.expectedDpi / 96;
    EXPECT_EQ(frame->GetMinSize(), wxSize(w, h));
    // Grows where it is too small, keeps what is larger, stays in place.
    EXPECT_EQ(frame->GetSize(), wxSize(w, 700));
    EXPECT_EQ(frame->GetPosition(), wxPoint(40, 30));
    frame->Destroy();
    // Destroy only schedules the deletion; running pending events finishes it before the next
    // case's store replaces this one.
    testing::RunPendingEvents();
  }
}

}  // namespace
}  // namespace vrl
