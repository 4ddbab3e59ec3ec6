// Accessibility of the class library's windows and controls: what a screen reader or a
// magnifier learns of them through the toolkit's accessibility bridge.
//
// Windowed controls are toolkit widgets and mostly describe themselves; the class library adds
// what the toolkit cannot know (which window is the main frame, the radio-button groups of the
// old library) and gives every drawn control an accessible object of its own, built from the
// control's AccessibleRole / AccessibleName / AccessibleState (control.h). Which drawn control
// has the focus, the tab order and the focus mark belong to the controls (control.h); the keys
// that move it to the forms (InstallKeyboard, forms.h).
#pragma once

#include <string>

#include "control.h"

// Installs the accessible objects and the hooks of control.h that tell assistive technology of
// changes (once, at program start).
void InstallAccessibility();

// Names the group of the radio buttons whose parent is `parent` by what it chooses; without
// a name the group takes the parent's name, else its window's caption.
void SetAccessibleGroupName(const TWinControl* parent, const std::string& name);
