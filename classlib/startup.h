// The start of the class library: above every other unit, it starts them in order from the
// bottom up, as a program's run-time starts its units before the program's own code.
#pragma once

class TApplication;

// Starts the toolkit through `application`, then the units that need a start: the JPEG picture
// format, the classes that layouts may name (standard controls, menus), the keys that move the
// focus, accessibility (its accessible objects and notification hooks), and a word on stderr
// about the window system where that is needed. False, after saying so on stderr, when there
// is no display to show on.
bool StartClassLibrary(TApplication& application, int& argc, char** argv);
