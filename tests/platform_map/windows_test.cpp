/*
 * Checks the platform's windowing pieces once a Builder's platform is installed: table windows
 * bound one per standalone table and held by the window manager, z-order changes through
 * SetWindowPos, message boxes, beeps and call-stack windows recorded as notices, and pictures read
 * from device-independent bitmap bytes built by Dib.
 */
#include <gtest/gtest.h>

#include "host/error.h"
#include "host/platform.h"
#include "platform/map/builder.h"

namespace tolvane::map {
namespace {

class TableWindows : public ::testing::Test {
 protected:
  Builder b;
  host::Ref<Table> biofile = b.Workspace("atlas").Table("biofile", {{"rarnum", kInteger}});
  MapBuilder m = b.Map();
  host::Ref<StandaloneTable> table = m.Table(biofile);
  // A second standalone table over the same data, named "copy".
  host::Ref<StandaloneTable> other = m.Table(biofile, "copy");
  // Declared last, so it is constructed after the tables exist and destroyed before them;
  // host::Objects() and host::Windows() reach this builder's platform while it lives.
  PlatformScope scope = b.Install();
};

TEST_F(TableWindows, OneWindowPerTableFoundThroughAnyTableWindowObject) {
  // An unbound window used only to search; nothing is bound to the table yet.
  auto probe = host::Objects().NewTableWindow();
  EXPECT_FALSE(probe->FindViaStandaloneTable(table));
  auto win = host::Objects().NewTableWindow();
  win->SetStandaloneTable(table);
  win->SetApplication(b.App());
  win->SetTableSelectionAction(2);
  win->SetShowSelected(false);
  win->SetShowAliasNamesInColumnHeadings(true);
  EXPECT_FALSE(win->IsVisible());
  // Only Show(true) makes it visible; its positive handle differs from the probe's, so even the
  // unbound probe has a handle.
  win->Show(true);
  EXPECT_TRUE(win->IsVisible());
  EXPECT_GT(win->WindowHandle(), 0);
  EXPECT_NE(win->WindowHandle(), probe->WindowHandle());

  // A fresh table window object finds the bound window by its table and returns that very object,
  // settings included.
  auto found = host::Objects().NewTableWindow()->FindViaStandaloneTable(table);
  EXPECT_TRUE(host::SameObject(found, win));
  EXPECT_EQ(found->TableSelectionAction(), 2);
  EXPECT_TRUE(found->ShowAliasNamesInColumnHeadings());
  // Lookup goes by standalone table, so "copy" finds nothing although it shares biofile.
  EXPECT_FALSE(probe->FindViaStandaloneTable(other));  // another table, even on the same data

  // A second window for the same table is refused; the first stays the table's window.
  EXPECT_THROW(probe->SetStandaloneTable(table), host::Error);
  // Both refreshes are counted on the one window object behind either reference.
  found->Refresh();
  found->Refresh();
  EXPECT_EQ(host::As<TableWindow>(win)->RefreshCount(), 2);
  // The refused binding added no second table window to the manager.
  EXPECT_EQ(b.Windows()->TableWindows().size(), 1u);

  // Dropping every reference leaves the open window with the window manager.
  const int64_t handle = win->WindowHandle();
  // With both references dropped the manager still keeps the window, so the probe finds it under
  // the same handle.
  win.Reset();
  found.Reset();
  EXPECT_EQ(probe->FindViaStandaloneTable(table)->WindowHandle(), handle);
}

TEST_F(TableWindows, SetWindowPosBringsAWindowToTheFront) {
  auto& wm = *b.Windows();
  auto win = host::Objects().NewTableWindow();
  win->SetStandaloneTable(table);
  win->Show(true);
  const int64_t t = win->WindowHandle();
  const int64_t a = wm.OpenWindow("A");
  const int64_t c = wm.OpenWindow("C");
  // ZOrder lists front first: C, opened last, is in front.
  EXPECT_EQ(wm.ZOrder(), (std::vector<int64_t>{c, a, t}));
  win->Show(true);  // already visible: stays where it is
  EXPECT_EQ(wm.Front(), c);
  // Through the host interface, to the top with neither size nor position changed.
  EXPECT_TRUE(host::Windows().SetWindowPos(t, host::kHwndTop, 0, 0, 0, 0,
                                           host::kSwpNoSize | host::kSwpNoMove));
  EXPECT_EQ(wm.ZOrder(), (std::vector<int64_t>{t, c, a}));
  // Placing t after a puts it behind a, the back of three windows.
  EXPECT_TRUE(wm.SetWindowPos(t, a, 0, 0, 0, 0, 3));  // after a: to the back here
  EXPECT_EQ(wm.ZOrder(), (std::vector<int64_t>{c, a, t}));
  // An unknown handle fails and changes nothing.
  EXPECT_FALSE(wm.SetWindowPos(987654321, host::kHwndTop, 0, 0, 0, 0, 3));
  win->Show(false);
  // Hiding removes the window from the z-order, and moving it then fails.
  EXPECT_FALSE(wm.SetWindowPos(t, host::kHwndTop, 0, 0, 0, 0, 3));  // hidden
  EXPECT_EQ(wm.ZOrder(), (std::vector<int64_t>{c, a}));
}

TEST_F(TableWindows, MessagesBeepsAndCallStacksAreRecordedAndAnnounced) {
  std::vector<std::string> live;
  // The listener gets each notice's text as the notice is made.
  b.Windows()->SetNoticeListener([&](const Notice& n) { live.push_back(n.text); });
  // The message box returns OK without waiting for anyone.
  EXPECT_EQ(host::Windows().MessageBox("You must", "Error!", host::kMbIconCritical),
            host::kMbAnswerOk);
  host::Windows().Beep();
  auto stack = host::Objects().NewCallStackWindow();
  stack->SetText("Record Call Stack Sequence");
  stack->Show(true);
  // Notices are kept in the order they happened, each with its kind, title and style.
  const auto& n = b.Windows()->Notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].kind, Notice::Kind::kMessageBox);
  EXPECT_EQ(n[0].title, "Error!");
  EXPECT_EQ(n[0].style, host::kMbIconCritical);
  EXPECT_EQ(n[1].kind, Notice::Kind::kBeep);
  EXPECT_EQ(n[2].kind, Notice::Kind::kCallStack);
  // The beep carries no text, so its live entry is empty.
  EXPECT_EQ(live, (std::vector<std::string>{"You must", "", "Record Call Stack Sequence"}));
}

// Builds a 40-byte little-endian BITMAPINFOHEADER: header size at 0, width at 4, height at 8,
// plane count at 12, bits per pixel at 14, everything else zero.
std::vector<uint8_t> Dib(int32_t width, int32_t height, uint16_t bits, size_t pixel_bytes) {
  std::vector<uint8_t> d(40, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  // The casts keep a negative height's two's complement bits.
  put32(4, static_cast<uint32_t>(width));
  put32(8, static_cast<uint32_t>(height));
  d[12] = 1;
  d[14] = static_cast<uint8_t>(bits);
  // Up to 8 bits per pixel adds a color table of 2^bits four-byte entries, 1024 bytes for 8 bits,
  // before the pixel bytes.
  if (bits <= 8) d.resize(d.size() + (size_t{4} << bits), 0);
  d.resize(d.size() + pixel_bytes, 0);
  return d;
}

TEST(Picture, ReadsTheBitmapHeaderAndRefusesBadData) {
  // 16 one-byte pixels make 16-byte rows, already a multiple of 4, so 256 pixel bytes fill the
  // image.
  auto p1 = PictureFromBitmap(Dib(16, 16, 8, 16 * 16));
  EXPECT_EQ(p1->Width(), 16);
  EXPECT_EQ(p1->Height(), 16);
  EXPECT_EQ(p1->BitsPerPixel(), 8);
  // 3 × 3 = 9 bytes per row round up to 12, so two rows need 24; Height reports 2 for a height of
  // -2.
  auto p2 = PictureFromBitmap(Dib(3, -2, 24, 2 * 12));  // top-down, rows padded to 4 bytes
  EXPECT_EQ(p2->Height(), 2);
  EXPECT_GT(p1->Handle(), 0);
  EXPECT_NE(p1->Handle(), p2->Handle());

  auto bad_planes = Dib(4, 4, 8, 16);
  bad_planes[12] = 2;
  // Refused: no bytes, 11 bytes (shorter than the header), zero width, 7 bits per pixel, 100 pixel
  // bytes where 16 rows of 48 need 768, and a plane count of 2.
  const std::vector<std::vector<uint8_t>> bad = {{},
                                                 std::vector<uint8_t>(11, 0),
                                                 Dib(0, 4, 8, 16),
                                                 Dib(4, 4, 7, 16),
                                                 Dib(16, 16, 24, 100),
                                                 bad_planes};
  for (size_t i = 0; i < bad.size(); ++i)
    EXPECT_THROW(PictureFromBitmap(bad[i]), host::Error) << "case " << i;
}

}  // namespace
}  // namespace tolvane::map
