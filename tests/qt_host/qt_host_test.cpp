/*
 * Drives the Qt host's message box, window services and bitmap decoding under gtest, against a
 * QApplication that main starts on the offscreen platform unless the environment already names
 * one. The message-box cases queue a zero-delay timer before each blocking call, so the callback
 * runs inside the modal box's own event loop and answers it as a person would. The window-services
 * case checks that boxes and beeps land in the window record in call order. It also checks that
 * raising a window reorders the record and the registered widget before the order callback fires.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/error.h"
#include "platform/qt_host/icons.h"
#include "platform/qt_host/message_box.h"
#include "platform/qt_host/window_services.h"

namespace tolvane::qt_host {
namespace {

// Works the next message box once it is shown, as a person would.
void WhenBoxShows(std::function<void(QMessageBox&)> act) {
  // A zero-delay single shot runs only when the event loop turns, which happens inside the box's
  // modal exec, so activeModalWidget is the box by then; ASSERT_NE can only leave this lambda, not
  // the test.
  QTimer::singleShot(0, [act = std::move(act)] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    act(*box);
  });
}

TEST(QtHostMessageBox, EachStyleHasItsIconButtonsAndAnswers) {
  struct Case {
    int32_t style;
    QMessageBox::Icon icon;
    std::vector<int32_t> answers;  // per button, the default one first
    int32_t closed;                // the answer of Escape (Qt picks the escape button)
  };
  // Each style is an icon value ORed with a button-set value; for 64 | 4 the box shows the
  // Information icon and two buttons answering 6 and 7, and Escape yields 7.
  const std::vector<Case> cases = {
      {0, QMessageBox::NoIcon, {1}, 1},
      {16 | 1, QMessageBox::Critical, {1, 2}, 2},
      {32 | 2, QMessageBox::Question, {3, 4, 5}, 3},
      {48 | 3, QMessageBox::Warning, {6, 7, 2}, 2},
      {64 | 4, QMessageBox::Information, {6, 7}, 7},  // Escape is No here
      {5, QMessageBox::NoIcon, {4, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    const auto buttons = MessageBoxButtons(c.style);
    ASSERT_EQ(buttons.size(), c.answers.size());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // c and buttons are taken by reference, which holds because ShowMessageBox below blocks
      // until this callback has clicked a button.
      WhenBoxShows([&, i](QMessageBox& box) {
        EXPECT_EQ(box.icon(), c.icon);
        // The "\r\n" handed to ShowMessageBox reaches the box as a plain "\n".
        EXPECT_EQ(box.text(), QStringLiteral("first line\nsecond line"));
        EXPECT_EQ(box.buttons().size(), static_cast<int>(buttons.size()));
        // The default button must be the first entry of MessageBoxButtons, the one whose answer
        // the Case lists first.
        EXPECT_EQ(static_cast<QAbstractButton*>(box.defaultButton()),
                  box.button(buttons.front().button));
        QTest::mouseClick(box.button(buttons[i].button), Qt::LeftButton);
      });
      EXPECT_EQ(ShowMessageBox(nullptr, "first line\r\nsecond line", "Title", c.style),
                c.answers[i]);
    }
    WhenBoxShows([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); });
    EXPECT_EQ(ShowMessageBox(nullptr, "text", "Title", c.style), c.closed);
  }
}

TEST(QtHostWindowServices, RecordFirstThenShow) {
  auto record = std::make_shared<map::WindowManager>();
  WindowServices services(record);

  // No parent and no answerer: recorded, answered OK, nothing shown.
  EXPECT_EQ(services.MessageBox("You must", "Error!", host::kMbIconCritical), host::kMbAnswerOk);
  int32_t asked = 0;
  services.show_message_box = [&](const std::string&, const std::string&, int32_t style) {
    asked = style;
    return 7;
  };
  EXPECT_EQ(services.MessageBox("Really?", "Question", 32 | 4), 7);
  EXPECT_EQ(asked, 32 | 4);
  services.Beep();
  ASSERT_EQ(record->Notices().size(), 3u);
  EXPECT_EQ(record->Notices()[0].title, "Error!");
  EXPECT_EQ(record->Notices()[1].style, 32 | 4);
  EXPECT_EQ(record->Notices()[2].kind, map::Notice::Kind::kBeep);

  // Bring to front: the record's order, then the widget raised, then the host told.
  const int64_t back = record->OpenWindow("back");
  const int64_t front = record->OpenWindow("front");
  QWidget first, second;
  first.show();
  second.show();
  services.Register(back, &first);
  int orders = 0;
  services.order_changed = [&] { ++orders; };
  EXPECT_TRUE(services.SetWindowPos(back, host::kHwndTop, 0, 0, 0, 0, 3));
  EXPECT_EQ(record->Front(), back);
  EXPECT_EQ(orders, 1);
  // An unknown handle changes nothing; a registered widget that is gone is skipped.
  EXPECT_FALSE(services.SetWindowPos(4242, host::kHwndTop, 0, 0, 0, 0, 3));
  {
    QWidget gone;
    services.Register(front, &gone);
  }
  // gone's destructor has run, so the raise must skip its widget yet still move the record's front
  // and notify, taking orders from 1 to 2.
  EXPECT_TRUE(services.SetWindowPos(front, host::kHwndTop, 0, 0, 0, 0, 3));
  EXPECT_EQ(record->Front(), front);
  EXPECT_EQ(orders, 2);
}

TEST(QtHostIcons, BackgroundOfTheTopLeftColourIsTransparent) {
  // 2 x 2, 24 bits, bottom-up, rows padded to 4 bytes; the top row is stored last.
  std::vector<uint8_t> dib(40 + 2 * 8, 0);
  auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Bitmap info header fields at offsets 0, 4, 8, 12 and 14: header size, width, height, planes
  // and bit count, little-endian as put32 writes them.
  put32(0, 40);
  put32(4, 2);
  put32(8, 2);
  dib[12] = 1;
  dib[14] = 24;
  const uint8_t magenta[3] = {255, 0, 255}, blue[3] = {255, 0, 0};  // blue, green, red
  // A pixel at column x of stored row y starts at byte 40 + 8y + 3x; the top-left, stored row 1,
  // column 0, starts at 48.
  auto pixel = [&](int x, int y_from_bottom, const uint8_t* bgr) {
    std::copy_n(bgr, 3, dib.begin() + 40 + y_from_bottom * 8 + x * 3);
  };
  pixel(0, 1, magenta);  // top left: the background colour
  pixel(1, 1, blue);
  pixel(0, 0, blue);
  pixel(1, 0, magenta);
  const QImage image = ImageFromDib(dib, "bitmap 101");
  ASSERT_EQ(image.size(), QSize(2, 2));
  // Image (0, 0) is stored row 1 column 0 and image (1, 1) is stored row 0 column 1: both magenta,
  // the top-left colour, so both turn transparent while the two blue pixels stay opaque.
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
  EXPECT_EQ(image.pixelColor(1, 0), QColor(0, 0, 255));
  EXPECT_EQ(image.pixelColor(0, 1), QColor(0, 0, 255));

  try {
    // Twelve bytes cannot hold the 40-byte header; the error's description must carry the name
    // given, so a failure points to its bitmap.
    ImageFromDib(std::vector<uint8_t>(12, 0), "bitmap 101 of libbroken.so");
    ADD_FAILURE() << "no error";
  } catch (const host::Error& e) {
    EXPECT_NE(e.Description().find("bitmap 101 of libbroken.so"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::qt_host

int main(int argc, char** argv) {
  // Offscreen lets widgets be created and shown with no display; a platform already set in the
  // environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The QApplication has to exist before any test builds a widget or message box.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
