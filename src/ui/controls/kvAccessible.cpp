/*
 * Describes the custom buttons, sliders and labels to assistive tools through Qt's accessibility
 * interfaces. Once EnsureControlsAccessibility has installed the factory, Qt calls it with an
 * object's class names and gets back a matching wrapper. The wrappers keep no copies of control
 * state: they read the live widget on each query and pass actions and value changes back to it. A
 * shared base settles where name and description come from, and the subclasses supply their own
 * fallback name, role or value.
 */
#include "ui/controls/kvAccessible.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QAction>

#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"
#include "ui/controls/kvControls.h"

namespace {

// Name and description as the controls give them; no child interfaces, as the
// slider's thumb is part of the slider.
class TkvControlAccessible : public QAccessibleWidget {
 public:
  TkvControlAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name:
        // A name set explicitly on the widget wins; the virtual Name() is only the fallback, so
        // subclasses override that and not text().
        return widget()->accessibleName().isEmpty() ? Name() : widget()->accessibleName();
      case QAccessible::Description:
        return widget()->accessibleDescription().isEmpty() ? widget()->toolTip()
                                                           : widget()->accessibleDescription();
      default:
        return QAccessibleWidget::text(t);
    }
  }
  // These three must agree: with a count of 0 there is no child to fetch and no index to find.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }

 protected:
  virtual QString Name() const { return widget()->toolTip(); }
};

// Serves plain and toggling buttons alike. Whether a button toggles is asked anew on each call, so
// role, state and action name follow a change of CanToggle().
class TkvButtonAccessible : public TkvControlAccessible {
 public:
  explicit TkvButtonAccessible(TkvCustomButton* button)
      : TkvControlAccessible(button, QAccessible::Button) {}

  QAccessible::Role role() const override {
    return Toggling() ? QAccessible::CheckBox : QAccessible::Button;
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.pressed = Button()->Pressed();
    if (Toggling()) {
      s.checkable = true;
      // The static cast holds because Toggling() is true only after a successful qobject_cast to
      // this type.
      s.checked = static_cast<const TkvTextSpeedButton*>(Button())->IsToggled();
    }
    return s;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    // Put first, ahead of the general widget actions. A disabled button does not offer it, in line
    // with doAction, which then does nothing.
    if (widget()->isEnabled()) names.prepend(Toggling() ? toggleAction() : pressAction());
    return names;
  }

  void doAction(const QString& name) override {
    if (!widget()->isEnabled()) return;
    // Either name leads to the same click, so a client that still holds the name from before a
    // change of mode gets through.
    if (name == pressAction() || name == toggleAction())
      Button()->Click();
    else
      QAccessibleWidget::doAction(name);
  }

 protected:
  QString Name() const override {
    // Tries the action's text, then the button's own caption, then the tool tip. A caption that
    // IsSymbolCaption reports is passed over, and an action text that is empty once its marks are
    // stripped falls through as well.
    if (const QAction* action = Button()->Action()) {
      const QString caption = StripAccelerator(action->text());
      if (!caption.isEmpty()) return caption;
    }
    if (const auto* text = qobject_cast<const TkvTextSpeedButton*>(Button())) {
      if (!IsSymbolCaption(text->Caption(), text->font())) return StripAccelerator(text->Caption());
    }
    return TkvControlAccessible::Name();
  }

 private:
  TkvCustomButton* Button() const { return static_cast<TkvCustomButton*>(widget()); }
  bool Toggling() const {
    const auto* text = qobject_cast<const TkvTextSpeedButton*>(Button());
    return text && text->CanToggle();
  }
};

class TkvSliderAccessible : public TkvControlAccessible, public QAccessibleValueInterface {
 public:
  explicit TkvSliderAccessible(TkvSlider* slider) : TkvControlAccessible(slider, QAccessible::Slider) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    // The class has two bases, so the cast must name the value interface: it adjusts the pointer
    // to that part of the object. A plain this in the void pointer would give Qt the wrong
    // address.
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return TkvControlAccessible::interface_cast(t);
  }

  QVariant currentValue() const override { return Slider()->Position(); }
  void setCurrentValue(const QVariant& value) override {
    // A read-only or disabled slider ignores the request without any notice. A value that cannot
    // be converted arrives as 0.
    if (!Slider()->ReadOnly() && Slider()->isEnabled()) Slider()->SetPosition(value.toInt());
  }
  // Min may be the larger of the two: a slider from 100 to 0 still reports 0 as its minimum and
  // 100 as its maximum.
  QVariant maximumValue() const override { return std::max(Slider()->Min(), Slider()->Max()); }
  QVariant minimumValue() const override { return std::min(Slider()->Min(), Slider()->Max()); }
  QVariant minimumStepSize() const override { return 1; }

 private:
  TkvSlider* Slider() const { return static_cast<TkvSlider*>(widget()); }
};

class TkvLabelAccessible : public TkvControlAccessible {
 public:
  explicit TkvLabelAccessible(TkvLabel* label) : TkvControlAccessible(label, QAccessible::StaticText) {}

 protected:
  // The whole text, also where the label shows it cut short.
  QString Name() const override {
    const auto* label = static_cast<const TkvLabel*>(widget());
    // With a buddy, "&" marks the shortcut key and is stripped; without one it is ordinary text
    // and stays.
    return label->buddy() ? StripAccelerator(label->text()) : label->text();
  }
};

// Qt asks once per class of the object's hierarchy, most derived first, and
// owns what it is given.
QAccessibleInterface* ControlsFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("TkvTextSpeedButton") || className == QLatin1String("TkvThumbButton") ||
      className == QLatin1String("TkvCustomButton")) {
    // The cast guards against a class name that does not fit the object; the result is then null,
    // as for any other class.
    if (auto* button = qobject_cast<TkvCustomButton*>(object)) return new TkvButtonAccessible(button);
  } else if (className == QLatin1String("TkvSlider")) {
    if (auto* slider = qobject_cast<TkvSlider*>(object)) return new TkvSliderAccessible(slider);
  } else if (className == QLatin1String("TkvLabel")) {
    if (auto* label = qobject_cast<TkvLabel*>(object)) return new TkvLabelAccessible(label);
  }
  // Null tells Qt to go on looking, so a class derived from TkvSlider is passed over under its own
  // name and matched when Qt asks for "TkvSlider".
  return nullptr;
}

}  // namespace

void EnsureControlsAccessibility() {
  // The static initialiser runs once, so this can be called from several places and still installs
  // the factory a single time.
  static const bool installed = [] {
    QAccessible::installFactory(&ControlsFactory);
    return true;
  }();
  Q_UNUSED(installed);
}

QString StripAccelerator(const QString& caption) {
  QString plain;
  plain.reserve(caption.size());
  // "&File" gives "File" and "Save && Exit" gives "Save & Exit". A lone "&" at the end is dropped:
  // the increment in the condition reaches the end and stops the loop before at() would read past
  // it.
  for (qsizetype i = 0; i < caption.size(); ++i) {
    // The mark is dropped and the character after it kept, so "&&" gives "&".
    if (caption.at(i) == QLatin1Char('&') && ++i >= caption.size()) break;
    plain += caption.at(i);
  }
  return plain;
}
