// What only the Qt toolkit has: widgets laid out from the layouts, fonts, tab order, keys typed
// into the combo box, option buttons drawn as push buttons, the Escape key.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontInfo>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <thread>

#include "command/modGlobals.h"
#include "field_display/frmTblPropPg.h"
#include "platform/forms/qt/fonts.h"
#include "search_dialog/frmBiologySearch.h"
#include "tests/desktop/desktop_fixture.h"

namespace desktoptest {
namespace {

using qtforms::FormDialog;

const char* const kGroupButtons[] = {"btnAllGeneral", "btnAllStatus", "btnAllMonths",
                                     "btnLifeStages", "btnClrAll"};

class QtToolkitTest : public DesktopTest {
 protected:
  std::string ComboText(FormDialog& d) {
    auto* combo = qobject_cast<QComboBox*>(d.Widget("cmbxSelectLayer"));
    const auto value = d.Model().ComboBox("cmbxSelectLayer").Value();
    // The widget shows what the model holds.
    EXPECT_EQ(combo->currentText().toStdString(), value.value_or(""));
    return value.value_or("(none)");
  }
};

TEST_F(QtToolkitTest, TypeAheadRefinesByPrefixAndStartsOverAfterAPause) {
  Atlas a = BuildAtlas();
  a.map.Layer(a.birds, "Bison");
  a.map.Layer(a.birds, "Fish");
  std::vector<std::string> seen;
  auto look = [&](FormDialog& d) { seen.push_back(ComboText(d)); };
  Say("type b").Then(look, "type is").Then(look, "type x").Then(look, "pause");
  Then(look, "type F").Then(look, "close");
  Click();
  // "b", "bis", "bisx" (no entry: the choice stays), a pause, then "F" ignoring case.
  EXPECT_EQ(seen, (std::vector<std::string>{"Birds", "Bison", "Bison", "Bison", "Fish"}));
}

TEST_F(QtToolkitTest, TypingWithAPauseLongerThanTheKeyIntervalStartsANewSearch) {
  Atlas a = BuildAtlas();
  a.map.Layer(a.birds, "Fish");
  std::string after;
  Say("type f");
  Then(
      [&](FormDialog& d) {
        // A person who waits longer than the interval between keys before typing "b".
        std::this_thread::sleep_for(
            std::chrono::milliseconds(QApplication::keyboardInputInterval() + 100));
        QKeyEvent key(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
        QCoreApplication::sendEvent(d.Widget("cmbxSelectLayer"), &key);
        after = ComboText(d);
      },
      "close");
  Click();
  EXPECT_EQ(after, "Birds");
}

TEST_F(QtToolkitTest, GroupButtonsLeaveNoOptionButtonSelected) {
  BuildAtlas();
  int looks = 0;
  auto none_selected = [&](FormDialog& d) {
    ++looks;
    for (const char* name : kGroupButtons) {
      auto* button = qobject_cast<QPushButton*>(d.Widget(name));
      ASSERT_TRUE(button);
      EXPECT_TRUE(button->isCheckable());
      EXPECT_FALSE(button->isChecked()) << name;
      EXPECT_FALSE(d.Model().OptionButton(name).Value()) << name;
    }
    for (const auto& c : d.Model().Layout().controls) {
      if (c.kind != host::ControlKind::kCheckBox) continue;
      auto* box = qobject_cast<QCheckBox*>(d.Widget(c.name));
      EXPECT_EQ(box->isChecked(), d.Model().CheckBox(c.name).Value()) << c.name;
    }
  };
  Say("choose Birds").Say("press Select the fields to display");
  Say("press btnClrAll").Then(none_selected, "press btnAllGeneral");
  Then(none_selected, "press btnAllMonths").Then(none_selected, "press btnAllMonths");
  Then(none_selected, "uncheck bxJan").Then(none_selected, "press btnAllMonths");
  Then(none_selected, "close").Say("close");
  Click();
  EXPECT_EQ(looks, 6);
}

TEST_F(QtToolkitTest, GroupButtonClicksCheckTheirBoxesOnScreen) {
  BuildAtlas();
  std::set<std::string> on_screen;
  Say("choose Birds").Say("press Select the fields to display");
  Say("press Clear All Checkboxes").Say("press Select All General Info");
  Then(
      [&](FormDialog& d) {
        for (const auto& c : d.Model().Layout().controls)
          if (auto* box = qobject_cast<QCheckBox*>(d.Widget(c.name)); box && box->isChecked())
            on_screen.insert(c.name);
      },
      "close");
  Say("close");
  Click();
  EXPECT_EQ(on_screen,
            (std::set<std::string>{"bxElement", "bxSubelement", "bxGen_Spec", "bxSeasonalitySum",
                                   "bxConc", "bxT_E", "bxS_F", "bxName"}));
}

TEST_F(QtToolkitTest, EscapeIsTheCloseBox) {
  Atlas a = BuildAtlas();
  QPointer<FormDialog> window;
  Say("choose Birds");
  Then(
      [&](FormDialog& d) {
        window = &d;
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&d, &escape);
      },
      "pause");
  Click();
  EXPECT_TRUE(modGlobals::g_bCancel);
  EXPECT_TRUE(a.roads_layer->Selectable());
  EXPECT_TRUE(qt_->Model().UnattendedCloses().empty());
  // The closed dialog's window is gone at once: no event loop may ever run again to delete it.
  EXPECT_TRUE(window.isNull());
}

// A window closed by its own button cannot go while its click runs; it goes with the toolkit at
// the latest, while the window system is still there.
TEST_F(QtToolkitTest, AWindowClosedFromItsOwnClickGoesWithTheToolkit) {
  host::FormLayout layout{"frmOwnClose", "Own close", 2000, 1000, {}};
  layout.controls.push_back(
      {host::ControlKind::kCommandButton, "cmdDone", "Done", 100, 100, 900, 400});
  auto form = qt_->CreateForm(layout);
  form->SetClickHandler("cmdDone", [&form] { form->Close(); });
  QPointer<FormDialog> window;
  Then([&](FormDialog& d) { window = &d; }, "press Done");
  form->ShowModal();
  EXPECT_FALSE(form->IsLoaded());
  EXPECT_TRUE(window.isNull() || !window->isVisible());
  form.reset();
  qt_.reset();
  EXPECT_TRUE(window.isNull());
}

// Enter on the list does nothing (no button is a hidden default); on a button it presses that one.
TEST_F(QtToolkitTest, EnterPressesOnlyTheFocusedButton) {
  Atlas a = BuildAtlas();
  bool open_after_enter_on_list = false;
  Say("choose Birds");
  Then(
      [&](FormDialog& d) {
        for (QWidget* w : d.TabOrder()) {
          if (auto* b = qobject_cast<QPushButton*>(w)) {
            EXPECT_FALSE(b->isDefault()) << b->objectName().toStdString();
          }
        }
        auto enter_on = [&](const char* name) {
          d.Widget(name)->setFocus(Qt::TabFocusReason);
          QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
          QCoreApplication::sendEvent(d.Widget(name), &enter);
        };
        enter_on("cmbxSelectLayer");
        open_after_enter_on_list = d.Model().IsShown();
        enter_on("cmdCancel");
      },
      "pause");
  Click();
  EXPECT_TRUE(open_after_enter_on_list);
  EXPECT_TRUE(modGlobals::g_bCancel);  // Cancel, not the OK a default would have pressed
  EXPECT_TRUE(a.roads_layer->Selectable());
  EXPECT_TRUE(qt_->Model().UnattendedCloses().empty());
}

// OK closes its own dialog inside the dialog's turn; events run before the turn ends (a progress
// line pumping them, a script) must not take the window from under it.
TEST_F(QtToolkitTest, ADialogClosedByItsOwnButtonKeepsItsWindowUntilTheTurnEnds) {
  Atlas a = BuildAtlas();
  bool alive_in_turn = false;
  Say("choose Birds");
  Then(
      [&](FormDialog& d) {
        QPointer<FormDialog> window(&d);
        qobject_cast<QPushButton*>(d.Widget("cmdOK"))->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        alive_in_turn = !window.isNull();
      },
      "pause");
  Click();
  EXPECT_TRUE(alive_in_turn);
  EXPECT_FALSE(modGlobals::g_bCancel);
  EXPECT_TRUE(host::SameObject(modGlobals::g_pSelOrig, a.birds_layer));
}

// The combo box's value is the entry it holds, whoever set it there: a program (a script, an
// accessibility tool) as much as a click on the list.
TEST_F(QtToolkitTest, AnEntrySetThroughTheWidgetIsWhatOkLinks) {
  Atlas a = BuildAtlas();
  Then(
      [](FormDialog& d) {
        auto* combo = qobject_cast<QComboBox*>(d.Widget("cmbxSelectLayer"));
        combo->setCurrentIndex(combo->findText("Birds"));
      },
      "press OK");
  Click();
  EXPECT_FALSE(modGlobals::g_bCancel);
  EXPECT_TRUE(host::SameObject(modGlobals::g_pSelOrig, a.birds_layer));
  EXPECT_FALSE(a.roads_layer->Selectable());
}

TEST_F(QtToolkitTest, DialogsAreDrawnFromTheirLayouts) {
  BuildAtlas();
  const double dpi = qtforms::ScreenDpi();
  auto px = [dpi](int32_t twips) { return qtforms::TwipsToPixels(twips, dpi); };

  FormDialog& search = qt_->Window(modGlobals::g_frmBiologySearch().Form());
  EXPECT_EQ(search.windowTitle(), QStringLiteral("Biology Search"));
  EXPECT_EQ(search.size(), QSize(px(7260), px(4140)));
  QWidget* ok = search.Widget("cmdOK");
  EXPECT_EQ(ok->geometry(), QRect(px(2160), px(2880), px(1215), px(675)));
  EXPECT_DOUBLE_EQ(ok->font().pointSizeF(), 12);
  EXPECT_TRUE(ok->font().bold());
  const QString serif = QFontInfo(ok->font()).family();
  EXPECT_TRUE(serif == QStringLiteral("Times New Roman") ||
              serif == QStringLiteral("Liberation Serif"))
      << serif.toStdString();
  EXPECT_EQ(search.Widget("cmbxSelectLayer")->toolTip(),
            QStringLiteral("Select the biology layer to query"));
  std::vector<std::string> order;
  for (QWidget* w : search.TabOrder()) order.push_back(w->objectName().toStdString());
  EXPECT_EQ(order,
            (std::vector<std::string>{"cmbxSelectLayer", "cmdSetFields", "cmdOK", "cmdCancel"}));

  FormDialog& fields = qt_->Window(modGlobals::g_frmTblPropPg().Form());
  EXPECT_EQ(fields.size(), QSize(px(8100), px(5430)));
  if (QFile::exists(qtforms::DialogFontFolder() + QStringLiteral("/tahoma.ttf"))) {
    EXPECT_EQ(QFontInfo(fields.Widget("bxElement")->font()).family(), QStringLiteral("Tahoma"));
  }
  order.clear();
  for (QWidget* w : fields.TabOrder()) order.push_back(w->objectName().toStdString());
  ASSERT_EQ(order.size(), 38u);  // 31 boxes, 5 group buttons, OK and Cancel
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"bxElement", "bxSubelement", "bxGen_Spec"}));
  EXPECT_EQ(std::vector<std::string>(order.end() - 8, order.end()),
            (std::vector<std::string>{"cmdOK", "cmdCancel", "btnAllGeneral", "btnAllStatus",
                                      "btnAllMonths", "btnLifeStages", "btnClrAll", "bxName"}));
  // Made for looking only: neither dialog was shown.
  EXPECT_FALSE(search.isVisible());
  EXPECT_FALSE(modGlobals::g_frmTblPropPg().Form().IsShown());
}

}  // namespace
}  // namespace desktoptest
