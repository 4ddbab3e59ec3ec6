// Accessibility of the class library's windows and controls: what a screen reader or a
// magnifier learns of them through the toolkit's accessibility bridge, and the keyboard focus
// of drawn (windowless) controls.
//
// Windowed controls are toolkit widgets and mostly describe themselves; the class library adds
// what the toolkit cannot know (which window is the main frame, the radio-button groups of the
// old library) and gives every drawn control an accessible object of its own, built from the
// control's AccessibleRole / AccessibleName / AccessibleState (control.h). Drawn controls with
// TabStop take part in the old library's tab order; their parent window holds the toolkit's
// focus for them and draws the focus mark.
#pragma once

#include <string>

#include "graphics.h"

class QImage;
class TControl;
class TForm;
class TWinControl;

// Installs the accessible objects and the keyboard handling (once, at program start).
void InstallAccessibility();

// "&Baud && Rate\r\nX" -> "Baud & Rate X": access-key ampersands removed, line breaks as blanks.
std::string AccessibleText(const std::string& caption);

// Names the group of the radio buttons whose parent is `parent` by what it chooses; without
// a name the group takes the parent's name, else its window's caption.
void SetAccessibleGroupName(const TWinControl* parent, const std::string& name);

// Notifications from the class library; components call TControl's methods instead.
void AccessibleStateChanged(TControl* control);
// Says `text` through the control that has the focus now (a menu that opens, say).
void AccessibleAnnounce(const std::string& text);
// A windowed control now shows `value`, set by the program: when another control of the
// window has the focus, a listener hears what changed through it.
void AccessibleValueChanged(TControl* control, const std::string& value);
void AccessibleNameChanged(TControl* control);
void AccessibleControlGone(TControl* control);

// The drawn child of `parent` that takes the keys while `parent`'s window has the focus.
TControl* FocusedDrawnChild(const TWinControl* parent);
// Tab (forward) or Shift+Tab from the focus in `form`, in the old library's order: windowed
// controls by TabOrder, each followed by its own children, then the parent's drawn tab stops.
// False when no control can take the focus.
bool SelectNextTabStop(TForm* form, bool forward);
// Paints the focus mark of `parent`'s focused drawn child onto the parent's surface.
void PaintDrawnFocus(TWinControl* parent, QImage* surface, TPoint origin, const TRect& clip);
